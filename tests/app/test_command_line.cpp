// helvnd's command line as a user meets it: switch words in any case with
// "-" or "/", the exit code of each action, and the printed answers of the
// self-tests. Every run gets its own temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/hv_command_line.h"
#include "tests/support/hv_shell_process.h"

namespace {

// lstat does not follow links, so a symlink whose target is gone still counts as existing, and the
// absence checks below would catch it.
bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Only the first argument decides: "debug" behind "-" or "/", in any case, gives 2, an empty
// command line gives 0, and any other first word gives 1, even "debug" without its prefix.
TEST(CommandLine, CrashReportingModeFromTheFirstArgument)
{
    struct Case {
        std::vector<const char*> args;
        int mode;
    } cases[] = {
        {{}, 0},          {{"-debug"}, 2}, {{"/DEBUG", "x"}, 2}, {{"-console"}, 1},
        {{"--debug"}, 1}, {{"debug"}, 1},  {{"notaswitch"}, 1},  {{"-crashtest", "2"}, 1},
    };
    for (const Case& c : cases) {
        // Built like main's argv, with the program name first and a null pointer last. The count
        // passed leaves out that null, so {"/DEBUG", "x"} makes four entries and an argc of 3.
        std::vector<char*> argv = {const_cast<char*>("helvnd")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        EXPECT_EQ(ChooseCrashReportingMode((int)argv.size() - 1, argv.data()), c.mode)
            << (c.args.empty() ? "(none)" : c.args[0]);
    }
    // A missing mode means 1. Leading digits count and the rest is dropped, so "2x" is 2 while
    // "x2" and "" are 0; a number too large for 32 bits is held at 0xFFFFFFFF.
    struct ModeCase {
        const char* text;
        unsigned long mode;
    } modes[] = {{nullptr, 1}, {"2", 2}, {"2x", 2}, {"x2", 0}, {"", 0}, {"007", 7}, {"99999999999", 0xFFFFFFFFul}};
    for (const ModeCase& m : modes) EXPECT_EQ(ParseCrashTestMode(m.text), m.mode) << (m.text ? m.text : "(none)");
}

TEST(CommandLine, ExitCodesAndAnswers)
{
    ShellTestFolder dir;
    std::string emptyFolder = dir.root + "/fixtures";
    mkdir(emptyFolder.c_str(), 0755);
    const std::string modeMessage = "crashtest: mode must be 1 (this thread) or 2 (a new thread)\n";
    // An unknown word behind a switch prefix exits 1 without output, while a first word without a
    // prefix exits 0, even with -remove after it. The 23-digit crashtest mode ends in 001, so a
    // parser that wrapped or kept only the low digits could take it for a valid mode.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string output;  // exact output, or "*" for any
    } cases[] = {
        {{"-bogus"}, 1, ""},
        {{"-"}, 1, ""},
        {{"/"}, 1, ""},
        {{"--console"}, 1, ""},
        {{"-consoles"}, 1, ""},
        {{"notaswitch"}, 0, ""},
        {{"install", "-remove"}, 0, ""},
        {{"-MAILCHECK"}, 1, "usage: helvnd /mailcheck <folder of .eml files>\n"},
        {{"/MailCheck", emptyFolder}, 1, "MAILCHECK-FAIL " + emptyFolder + ": no .eml files\nMAILCHECK 0/0\n"},
        {{"-crashtest", "3"}, 1, modeMessage},
        {{"/CRASHTEST", "0"}, 1, modeMessage},
        {{"-crashtest", "x1"}, 1, modeMessage},
        {{"-crashtest", "-1"}, 1, modeMessage},
        {{"-crashtest", "99999999999999999999001"}, 1, modeMessage},
        {{"-installman"}, 0, ""},  // no service manager: manual start does nothing
    };
    for (const Case& c : cases) {
        // The argument list includes argv[0], so the program path goes in ahead of the case's own
        // words.
        std::vector<std::string> args = {HELVND_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string output;
        int rc = RunProgram(HELVND_PATH, args, dir.Environment(), &output);
        EXPECT_EQ(rc, c.exitCode) << c.args[0];
        EXPECT_EQ(output, c.output) << c.args[0];
    }
    // None of these installed, registered or started anything.
    EXPECT_FALSE(Exists(dir.registry));
    EXPECT_FALSE(Exists(dir.run));
    EXPECT_FALSE(Exists(dir.units + "/HelvaneSupportService.service"));
}

TEST(CommandLine, MailCheckCountsFixtures)
{
    // Two mails count, as the extension matches in any case and notes.txt is passed over. a.eml
    // meets its a.expect and prints nothing; b.EML has none and fails, which gives 1/2 and exit
    // code 1.
    ShellTestFolder dir;
    std::string folder = dir.root + "/mails";
    WriteFileText(folder + "/a.eml", "Subject: a\r\n\r\nx\r\n");
    WriteFileText(folder + "/b.EML", "Subject: b\r\n\r\ny\r\n");
    WriteFileText(folder + "/a.expect", "text ~ x\nformat = 1\n");
    WriteFileText(folder + "/notes.txt", "not a fixture");
    std::string output;
    int rc = RunProgram(HELVND_PATH, {HELVND_PATH, "-mailcheck", folder}, dir.Environment(), &output);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(output, "MAILCHECK-FAIL b.EML: no b.expect\nMAILCHECK 1/2\n");
}

TEST(CommandLine, NoSwitchOutsideSystemdServiceGivesOne)
{
    // systemd runs here, but this process was not started by it.
    ShellTestFolder dir;
    std::string output;
    // Both variables are blanked because systemd sets them for services it starts; values
    // inherited from a test run under systemd could make this process look like one.
    int rc = RunProgram(
        HELVND_PATH, {HELVND_PATH},
        dir.Environment({{"HELVN_SERVICE_MANAGER", "systemd"}, {"NOTIFY_SOCKET", ""}, {"INVOCATION_ID", ""}}), &output);
    EXPECT_EQ(rc, 1);
    EXPECT_FALSE(Exists(dir.run + "/HelvaneSupport_event_"));
}

}  // namespace
