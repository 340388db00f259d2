// The mail self-test as a user runs it: the checked-in fixture folder (with the
// large messages generated beside it) passes whole, and each answer of the run
// (missing messages, prior sidecars, assertion failures) reads as documented.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/hv_shell_process.h"

namespace {

const char kPlain[] = "From: a@example.com\r\nSubject: plain\r\nContent-Type: text/plain\r\n\r\nHello there\r\n";

std::string ReadFixture(const std::string& name)
{
    return ReadFileText(std::string(HV_SOURCE_DIR) + "/tests/mailcheck/" + name);
}

// Returns what the run printed and leaves its exit code in *rc. The default limit of 20 seconds
// suits the small folders; the fixture run passes ten minutes instead.
std::string RunCheck(const ShellTestFolder& dir, const std::string& folder, int* rc, int limitMs = 20000)
{
    std::string output;
    *rc = RunProgram(HELVND_PATH, {HELVND_PATH, "-mailcheck", folder}, dir.Environment(), &output, limitMs);
    return output;
}

// Works on a copy of the fixtures, as the check writes its .got files beside the messages. Old
// .got files are not copied, so the plain.got read at the end can only come from this run.
TEST(MailCheck, FixtureFolderPassesWithGeneratedMessages)
{
    ShellTestFolder dir;
    std::string folder = dir.root + "/fixtures";
    std::string source = std::string(HV_SOURCE_DIR) + "/tests/mailcheck";
    int emls = 0;
    DIR* d = opendir(source.c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // The size test must come before compare: for a name under four characters, size() - 4
        // would wrap around and compare would throw.
        if (name == "." || name == ".." || name.size() > 4 && name.compare(name.size() - 4, 4, ".got") == 0) continue;
        WriteFileText(folder + "/" + name, ReadFileText(source + "/" + name));
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".eml") == 0) emls++;
    }
    closedir(d);
    std::string out;
    // About 120 MB written: a loaded machine can take minutes over it.
    ASSERT_EQ(RunProgram("/usr/bin/python3",
                         {"python3", std::string(HV_SOURCE_DIR) + "/scripts/mailcheck-generate", folder},
                         dir.Environment(), &out, 600000),
              0)
        << out;
    // The generator's three messages are not in the source folder, so the loop above did not count
    // them.
    emls += 3;
    int rc = -1;
    std::string output = RunCheck(dir, folder, &rc, 600000);
    std::string total = "MAILCHECK " + std::to_string(emls) + "/" + std::to_string(emls) + "\n";
    EXPECT_EQ(rc, 0) << output;
    // An exact match: a single MAILCHECK-FAIL line would break it, even with the right total.
    EXPECT_EQ(output, total);
    EXPECT_NE(ReadFileText(folder + "/plain.got").find("MAILCHECK-GOT 1\nfile: plain.eml\nkind: NEWTICKET\n"),
              std::string::npos);
}

TEST(MailCheck, AnswersOfTheRun)
{
    // One byte over 1 MiB. As reply_c.prior it makes its message fail; as reply_b.prior13 it would
    // do the same if it were read, so the 2/2 of that case shows that reading stops at prior12.
    std::string big(1048577, 'p');
    std::string twoCids = ReadFixture("two_cids.eml");
    // One folder and its answer: files maps a file name to its content. The total also counts an
    // .expect without its .eml, so the first case ends at 1/3 with only a.eml present. Failed
    // assertions each get a line, but a message counts once: seven lines for a.eml and one each
    // for b.eml and c.eml still give 0/3.
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        int exitCode;
        std::string output;  // exact
    } cases[] = {
        {"missing generated message and missing fixture",
         {{"oversize.expect", "rc = 1\n"}, {"lost.expect", "rc = 1\n"}, {"a.eml", kPlain}, {"a.expect", "rc = 1\n"}},
         1,
         "MAILCHECK-FAIL lost.eml: missing (the .expect exists; restore it)\n"
         "MAILCHECK-FAIL oversize.eml: missing (the .expect exists; generate it first: scripts/mailcheck-generate "
         "@/)\nMAILCHECK 1/3\n"},
        {"prior3 without prior2 gives one prior; prior13 is never read",
         {{"reply_a.eml", kPlain},
          {"reply_a.prior", "one"},
          {"reply_a.prior3", "three"},
          {"reply_a.expect", "input.priors = 1\n"},
          {"reply_b.eml", kPlain},
          {"reply_b.prior", "1"},
          {"reply_b.prior2", "2"},
          {"reply_b.prior3", "3"},
          {"reply_b.prior4", "4"},
          {"reply_b.prior5", "5"},
          {"reply_b.prior6", "6"},
          {"reply_b.prior7", "7"},
          {"reply_b.prior8", "8"},
          {"reply_b.prior9", "9"},
          {"reply_b.prior10", "10"},
          {"reply_b.prior11", "11"},
          {"reply_b.prior12", "12"},
          {"reply_b.prior13", big},
          {"reply_b.expect", "input.priors = 12\n"}},
         0,
         "MAILCHECK 2/2\n"},
        {"a prior over the limit",
         {{"reply_c.eml", kPlain}, {"reply_c.prior", big}, {"reply_c.expect", "rc = 1\n"}},
         1,
         "MAILCHECK-FAIL reply_c.eml: a .prior sidecar could not be read (or is over HVMAIL_PRIOR_MAX_BYTES)\n"
         "MAILCHECK 0/1\n"},
        {"assertion failures, each message counted once",
         {{"a.eml", kPlain},
          {"a.expect", "# comment\n  format = 5  \r\ntext ~ Hello\natt[3] ~ x\ntext ~~ (\nnokey = 1\n"
                       "text ?? x\njustoneword\ntext !~ Hello\n"},
          {"b.eml", kPlain},
          {"b.expect", "# only a comment\n\n"},
          {"c.eml", kPlain}},
         1,
         "MAILCHECK-FAIL a.eml: format = 5   (got 1)\n"
         "MAILCHECK-FAIL a.eml: att[3] ~ x   (unknown key or row out of range)\n"
         "MAILCHECK-FAIL a.eml: text ~~ (   (bad regex)\n"
         "MAILCHECK-FAIL a.eml: nokey = 1   (unknown integer key)\n"
         "MAILCHECK-FAIL a.eml: text ?? x   (unknown operator)\n"
         "MAILCHECK-FAIL a.eml: justoneword   (unparsable)\n"
         "MAILCHECK-FAIL a.eml: text !~ Hello\n"
         "MAILCHECK-FAIL b.eml: the .expect holds no assertion\n"
         "MAILCHECK-FAIL c.eml: no c.expect\n"
         "MAILCHECK 0/3\n"},
        {"row assertions over a picture message",
         {{"pics.eml", twoCids},
          {"pics.expect", "att[*] ~ |inline|\natt[1] ~~ ^image1\\.png\\|\natt[3] ~ x\natts# = 2\n"}},
         1,
         "MAILCHECK-FAIL pics.eml: att[3] ~ x   (unknown key or row out of range)\n"
         "MAILCHECK 0/1\n"},
        {"empty message",
         {{"e.eml", ""}, {"e.expect", "rc = 0\n"}},
         1,
         "MAILCHECK-FAIL e.eml: cannot read the .eml\nMAILCHECK 0/1\n"},
    };
    // A new folder for each case, so no sidecar or .got of one case reaches the next.
    for (const Case& c : cases) {
        ShellTestFolder dir;
        std::string folder = dir.root + "/m";
        for (const auto& f : c.files) WriteFileText(folder + "/" + f.first, f.second);
        int rc = -1;
        std::string output = RunCheck(dir, folder, &rc);
        std::string expected = c.output;
        // The folder's path is known only at run time, so an expected text marks its place with
        // '@'. Only the first one is replaced, so a text can name the folder once.
        size_t at = expected.find('@');
        if (at != std::string::npos) expected.replace(at, 1, folder);
        EXPECT_EQ(rc, c.exitCode) << c.what;
        EXPECT_EQ(output, expected) << c.what;
    }
}

// The message starts with the text of kPlain, which meets "rc = 1" in the table's first case, so
// here it is the size that makes it fail. The answer is the same line as for an empty message.
TEST(MailCheck, EmlOverTheReadLimitIsRefused)
{
    ShellTestFolder dir;
    std::string folder = dir.root + "/m";
    WriteFileText(folder + "/huge.expect", "rc = 1\n");
    WriteFileText(folder + "/huge.eml", kPlain);
    // Sparse: one byte past 200 MiB without writing the bytes.
    ASSERT_EQ(truncate((folder + "/huge.eml").c_str(), 209715201), 0);
    int rc = -1;
    std::string output = RunCheck(dir, folder, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(output, "MAILCHECK-FAIL huge.eml: cannot read the .eml\nMAILCHECK 0/1\n");
}

}  // namespace
