// Knowledge folder listing: which entries are accepted or refused and why, the
// shown names, the limits of the walk, and the name keys.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "knowledge/hv_knowledge_listing.h"
#include "knowledge/hv_knowledge_names.h"
#include "tests/knowledge/hv_knowledge_test_folder.h"

namespace {

// Checks the listing of a knowledge folder against real entries on disk, then the name helpers it
// is sorted and keyed with. A test fills a temporary folder, runs the walk through List and
// compares the accepted files, the refused entries and the counters. The reason texts are compared
// word for word, so a changed wording in the listing code has to be changed here too.
const char kOnly[] = "only .txt, .md, .html and .htm files are read";
const char kPdf[] = "PDF files are not read yet - save the text as .txt, .md or .html";
const char kEnds[] = "the name starts or ends with a dot or a space";
const char kDevice[] = "the name is a reserved device name";
const char kLink[] = "it is a link or junction - not followed";
const char kNotPlain[] = "it is not a plain file";
const char kCharacter[] = "the name has a character other than A-Z, a-z, 0-9, '.', '_', '-' or a single space";

int List(const hvtest::KnowledgeTestFolder& f, KnowledgeListing* out, KnowledgeWalkCounters* c)
{
    return ListKnowledgeFolder(f.Held(), f.Path(), out, c);
}

}  // namespace

TEST(KnowledgeListing, EntriesAcceptedOrRefusedWithTheirReasons)
{
    hvtest::KnowledgeTestFolder f;
    // 60 + 4 = 64 bytes is the longest name accepted; the next one, at 65 bytes, is refused. Its
    // shown form keeps the first 64 bytes (61 letters and ".tx") and adds "...".
    std::string name64 = std::string(60, 'a') + ".txt";
    std::string name65 = std::string(61, 'a') + ".txt";
    // Accepted files are looked up by their real name, so their shown text stays empty. Refused
    // ones are looked up by the shown name, where characters outside ASCII turn into '?': the
    // two-byte e-acute gives one mark and the four-byte emoji gives two, which fits one mark per
    // UTF-16 unit.
    struct Case {
        std::string name;  // created as a small file
        int kind;          // -1 refused
        std::string shown;
        const char* reason;
    } cases[] = {
        {"Guide.TXT", 0, "", nullptr},
        {"doc.md", 1, "", nullptr},
        {"page.htm", 2, "", nullptr},
        {"site.html", 2, "", nullptr},
        {"name .txt", 0, "", nullptr},
        {"com10.txt", 0, "", nullptr},
        {name64, 0, "", nullptr},
        {"notes.markdown", -1, "notes.markdown", kOnly},
        {"manual.PDF", -1, "manual.PDF", kPdf},
        {"README", -1, "README", kOnly},
        {"two  spaces.txt", -1, "two  spaces.txt", "the name has two spaces in a row"},
        {"a..b.txt", -1, "a..b.txt", "the name has '..' in it"},
        {"notes.txt.", -1, "notes.txt.", kEnds},
        {"con.txt", -1, "con.txt", kDevice},
        {"Com1.md", -1, "Com1.md", kDevice},
        {"lpt0.txt", -1, "lpt0.txt", kDevice},
        {"nul .txt", -1, "nul .txt", kDevice},
        {name65, -1, std::string(61, 'a') + ".tx...", "the name is longer than 64 bytes"},
        {"caf\xC3\xA9.txt", -1, "caf?.txt", kCharacter},
        {"smile\xF0\x9F\x98\x80.txt", -1, "smile??.txt", kCharacter},
        {"bad\xFF.txt", -1, "bad?.txt", kCharacter},
    };
    for (const Case& c : cases) f.Write(c.name, "text");
    // 4 * 1024 * 1024 = 4194304 bytes is still accepted; one byte more is refused.
    f.Sized("big-exact.txt", 4194304);
    f.Sized("big-over.txt", 4194305);
    f.Folder("sub");
    f.Write("sub/inner.md", "# x\n");
    // The second-level folder is refused as one entry, and the file inside it must not turn up
    // among the accepted ones.
    f.Folder("sub/deeper");
    f.Write("sub/deeper/hidden.txt", "x");
    f.Folder("bad..folder");
    f.Link("link.txt", "/etc/passwd");
    f.Link("linkdir", f.Outside());
    f.Fifo("pipe.txt");
    f.Socket("sock.txt");

    KnowledgeListing out;
    KnowledgeWalkCounters counters;
    ASSERT_EQ(0, List(f, &out, &counters));
    ASSERT_EQ(0, out.failed);
    std::map<std::string, KnowledgeFileItem> accepted;
    for (const auto& item : out.files) accepted[item.name] = item;
    // Keyed by shown name, so two refused entries with the same shown name would collapse into
    // one; the names in this test are chosen to differ.
    std::map<std::string, std::string> refused;
    for (const auto& r : out.refused) refused[r.shownName] = r.reason;

    for (const Case& c : cases) {
        if (c.kind >= 0) {
            ASSERT_TRUE(accepted.count(c.name)) << c.name;
            EXPECT_EQ(c.kind, accepted[c.name].kind) << c.name;
            EXPECT_EQ(4u, accepted[c.name].size);
        } else {
            ASSERT_TRUE(refused.count(c.shown)) << c.shown;
            EXPECT_EQ(c.reason, refused[c.shown]) << c.shown;
        }
    }
    EXPECT_TRUE(accepted.count("big-exact.txt"));
    // Indexing with a name that is not there yields an empty string, so a missing refusal fails
    // the comparison instead of crashing.
    EXPECT_EQ("it is larger than 4 MB", refused["big-over.txt"]);
    EXPECT_TRUE(accepted.count("sub/inner.md"));
    EXPECT_EQ("only one level of subfolders is read", refused["sub/deeper"]);
    EXPECT_EQ("the name has '..' in it", refused["bad..folder"]);
    EXPECT_EQ(kLink, refused["link.txt"]);
    EXPECT_EQ(kLink, refused["linkdir"]);
    EXPECT_EQ(kNotPlain, refused["pipe.txt"]);
    EXPECT_EQ(kNotPlain, refused["sock.txt"]);
    EXPECT_EQ(0u, accepted.count("sub/deeper/hidden.txt"));

    // Both lists come sorted by name with letters folded.
    for (size_t i = 1; i < out.files.size(); i++)
        EXPECT_LT(CompareKnowledgeNames(out.files[i - 1].name, out.files[i].name), 0);
    // Equal neighbours are allowed here, unlike for files: different real names can have the same
    // shown name once characters are replaced or the end is cut.
    for (size_t i = 1; i < out.refused.size(); i++)
        EXPECT_LE(CompareKnowledgeNames(out.refused[i - 1].shownName, out.refused[i].shownName), 0);
    EXPECT_EQ(counters.acceptedOut, out.files.size());
    EXPECT_EQ(counters.refusedOut, out.refused.size());
}

// Dot names are hidden files here: counted as seen, but neither accepted nor
// refused (a refusal would be a register row at every scan), at either level.
TEST(KnowledgeListing, HiddenEntriesAreSkippedSilently)
{
    hvtest::KnowledgeTestFolder f;
    f.Write("guide.txt", "text");
    f.Write(".notes.txt", "text");
    f.Write(".guide.txt.swp", "x");
    f.Write(".directory", "[Desktop Entry]\n");
    f.Write(".DS_Store", "x");
    f.Folder(".git");
    f.Write(".git/HEAD.txt", "x");
    f.Link(".lock", "/etc/passwd");
    f.Folder("sub");
    f.Write("sub/inner.md", "# x\n");
    f.Write("sub/.inner.md.swp", "x");
    f.Folder("sub/.cache");
    f.Write("trailing.", "x");  // a dot at the end is still refused

    KnowledgeListing out;
    KnowledgeWalkCounters counters;
    ASSERT_EQ(0, List(f, &out, &counters));
    ASSERT_EQ(2u, out.files.size());
    EXPECT_STREQ("guide.txt", out.files[0].name);
    EXPECT_STREQ("sub/inner.md", out.files[1].name);
    ASSERT_EQ(1u, out.refused.size());
    EXPECT_STREQ("trailing.", out.refused[0].shownName);
    EXPECT_STREQ(kEnds, out.refused[0].reason);
    // Nine entries at the top (guide.txt, four dot files, .git, .lock, sub, trailing.) and three
    // in sub make 12. .git/HEAD.txt would be the 13th, so the count also proves that a hidden
    // folder is not entered.
    EXPECT_EQ(12u, counters.seen);
}

TEST(KnowledgeListing, TimesComeFromTheFileInTicks)
{
    hvtest::KnowledgeTestFolder f;
    f.Write("a.txt", "x");
    // The first element is the access time and the second the modification time. A tick is 100 ns,
    // so 123456789 ns becomes 1234567 ticks and the last 89 ns are dropped.
    struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, f.At("a.txt").c_str(), times, 0));
    KnowledgeListing out;
    KnowledgeWalkCounters counters;
    ASSERT_EQ(0, List(f, &out, &counters));
    ASSERT_EQ(1u, out.files.size());
    EXPECT_EQ(1700000000ull * 10000000ull + 1234567ull + kUnixEpochTicks, out.files[0].lastWrite);
    EXPECT_EQ(1700000000ull, FileTimeToUnixSeconds(out.files[0].lastWrite));
    // A time before 1970 gives 0 instead of wrapping round to a huge unsigned number.
    EXPECT_EQ(0ull, FileTimeToUnixSeconds(kUnixEpochTicks - 1));
}

TEST(KnowledgeListing, EmptyFolderAndFolderFailures)
{
    hvtest::KnowledgeTestFolder f;
    KnowledgeListing out;
    KnowledgeWalkCounters counters;
    EXPECT_EQ(0, List(f, &out, &counters));
    EXPECT_TRUE(out.files.empty());
    EXPECT_TRUE(out.refused.empty());

    // The held handle is still good in both calls below, so the failure comes from the path text
    // alone.
    EXPECT_EQ(1, ListKnowledgeFolder(f.Held(), "", &out, &counters));
    EXPECT_EQ(87u, counters.error);
    // 258 characters and a separator make 259, the longest full path the reader takes, which
    // leaves no room for a file name.
    std::string longPath(258, 'p');
    EXPECT_EQ(1, ListKnowledgeFolder(f.Held(), longPath.c_str(), &out, &counters));
    EXPECT_EQ(206u, counters.error);
}

TEST(KnowledgeListing, FileAndEntryLimits)
{
    hvtest::KnowledgeTestFolder f;
    // Counting from 1000 keeps the numbers four digits wide, so name order is number order. Of
    // f1000 to f1500 the last by name is the one left out, whatever order the directory returns
    // them in.
    for (int i = 0; i < 501; i++) f.Write("f" + std::to_string(1000 + i) + ".txt", "");
    KnowledgeListing out;
    KnowledgeWalkCounters counters;
    ASSERT_EQ(0, List(f, &out, &counters));
    ASSERT_EQ(500u, out.files.size());
    EXPECT_EQ(1u, counters.overLimit);
    EXPECT_STREQ("f1000.txt", out.files.front().name);
    EXPECT_STREQ("f1499.txt", out.files.back().name);

    // 20,000 entries are walked; one more ends the listing.
    f.Folder("many");
    // 501 files and the folder "many" are 502 entries, so 19,498 more bring the total to exactly
    // 20,000. These have no extension and can't be accepted, yet they count towards the walk.
    for (int i = 0; i < 20000 - 502; i++) {
        int fd = open(f.At("many/x" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    ASSERT_EQ(0, List(f, &out, &counters));
    // Exactly 20,000 although the same counters were used for the first listing, so each call has
    // to start them from zero.
    EXPECT_EQ(20000u, counters.seen);
    f.Write("one-more.txt", "");
    EXPECT_EQ(254, List(f, &out, &counters));
    EXPECT_EQ(1, counters.aborted);
}

TEST(KnowledgeNames, KeysFoldLettersAndHashTheRelativeName)
{
    char a[HV_KNOWLEDGE_KEY_SIZE], b[HV_KNOWLEDGE_KEY_SIZE], c[HV_KNOWLEDGE_KEY_SIZE];
    KnowledgeNameKey("Guide.txt", a);
    KnowledgeNameKey("guide.TXT", b);
    // The subfolder is part of the hashed name, so files with the same name in different folders
    // get different keys.
    KnowledgeNameKey("sub/guide.txt", c);
    EXPECT_STREQ("8c0d0526ef0d2d0f", a);
    EXPECT_STREQ(a, b);
    EXPECT_STREQ("d993cc4eebd94406", c);
    // Reuses the buffer of the first key: a checksum has the same form, 16 lower-case hex digits,
    // and the upper-case spelling is not taken as a key.
    KnowledgeTextChecksum("abc", 3, a);
    EXPECT_STREQ("e16801510db89efd", a);
    EXPECT_TRUE(IsKnowledgeKeyText(a, 16));
    EXPECT_FALSE(IsKnowledgeKeyText("E16801510DB89EFD", 16));
    // By raw bytes 'B' (0x42) would come before 'a' (0x61); folding puts apple first.
    EXPECT_EQ(-1, CompareKnowledgeNames("apple.txt", "Banana.txt"));
    // Names equal after folding are ordered by their raw bytes, 'A' (0x41) before 'a' (0x61). Two
    // files differing only in case therefore never compare equal, which the strict order check on
    // the listing relies on.
    EXPECT_EQ(-1, CompareKnowledgeNames("A.txt", "a.txt"));
    EXPECT_EQ(0, CompareKnowledgeNames("a.txt", "a.txt"));
}
