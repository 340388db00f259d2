// werhost with the real crash handler, faultpost and werbridge: an abort the
// program does not catch is handed over and reported from outside the
// program; a hooked abort is reported by the program itself; stop signals
// reach the program; an uncaught segmentation fault is left to the system;
// registration happens only under werhost and only for werhost's own library.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crashrpt/faultpost/hv_faultpost_dump.h"
#include "tests/crash/hv_crash_test_util.h"

namespace {

struct ProgramRun {
    int status = 0;
    std::string output;
    // Gives -1 for a program that a signal ended, so such an end cannot pass for an exit code like
    // 134.
    int ExitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

std::string FolderOf(const std::string& path)
{
    // For "/a/b" this is "/a". A path without a slash comes back whole, because substr then gets
    // npos as its length.
    return path.substr(0, path.rfind('/'));
}

// The number after a word in the program's output, or 0.
unsigned long long NumberAfter(const std::string& text, const std::string& word)
{
    size_t at = text.find(word + " ");
    // Skips the word and one space and lets strtoull choose the base, so "block 0x4000" gives
    // 16384. The first match counts, and a caller cannot tell a printed 0 from a missing word.
    return at == std::string::npos ? 0 : strtoull(text.c_str() + at + word.size() + 1, nullptr, 0);
}

// The bytes at address in a dump's memory records, or "" when not there.
std::string DumpBytes(const std::string& dump, uint64_t address, size_t size)
{
    if (dump.size() < sizeof(DumpFileHeader)) return std::string();
    DumpFileHeader h;
    memcpy(&h, dump.data(), sizeof h);
    // The memory records follow the header and three parts whose sizes it holds. Each record is a
    // 64-bit address, a 64-bit size and then that many bytes; a pair of zeros ends the list.
    size_t at = sizeof h + h.signalInfoSize + h.contextSize + h.mapsSize;
    while (at + 16 <= dump.size()) {
        uint64_t record[2];
        memcpy(record, dump.data() + at, 16);
        at += 16;
        if (record[0] == 0 && record[1] == 0) break;
        // The whole range must lie in one record whose bytes are all in the file. For a record at
        // 0x1000 of size 0x100, address 0x1010 is read 0x10 bytes into its data. A range that
        // spans two records is not found.
        if (address >= record[0] && address + size <= record[0] + record[1] && at + record[1] <= dump.size())
            return dump.substr(at + (address - record[0]), size);
        at += record[1];
    }
    return std::string();
}

uint32_t U32(const std::string& bytes, size_t offset)
{
    uint32_t v = 0;
    // Copies the bytes because the offset need not be aligned. Too short a text gives 0, so
    // callers check the size first.
    if (bytes.size() >= offset + 4) memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// Start launches a program, Wait collects its status and output, and Hosted joins the two for a
// run under werhost. All of a test's runs share one output file and one report queue in its
// temporary folder.
class WerHost : public ::testing::Test {
protected:
    CrashTempDir tmp;
    // The initial values here use tmp, so tmp has to stay declared before them.
    std::string queue = tmp / "reports";
    std::string senderFolder = FolderOf(FAULTPOST_PATH);

    // Starts a program; its output goes to a file.  notSocket puts a plain
    // file where the registration socket would be.
    pid_t Start(const std::vector<std::string>& args, bool notSocket = false)
    {
        std::vector<std::string> env = {
            "HOME=" + tmp.path, "PATH=/usr/bin:/bin",
            // Our handlers and werhost must see the faults; LeakSanitizer cannot
            // trace a program that werhost traces.
            "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"};
        if (notSocket) env.push_back("HELVN_WERHOST_FD=9");
        std::string plain = tmp / "plain";
        // The hook puts the plain file at descriptor 9, the number named in the environment above.
        // It refers to this call's locals and must not be kept after the call.
        return StartProgram(args, env, tmp / "output.txt", [&] {
            if (notSocket) dup2(open(plain.c_str(), O_RDWR | O_CREAT, 0600), 9);
        });
    }

    ProgramRun Wait(pid_t pid)
    {
        ProgramRun run;
        // The output is read after the program has ended, so it holds what was written up to the
        // exit.
        waitpid(pid, &run.status, 0);
        run.output = ReadFileText(tmp / "output.txt");
        return run;
    }

    ProgramRun Hosted(const std::string& mode, const std::string& sender = "")
    {
        return Wait(Start({WERHOST_PATH, WERHOST_PROGRAM, mode, queue, sender.empty() ? senderFolder : sender}));
    }

    std::string OnlyReport()
    {
        std::vector<std::string> reports = ListReports(queue);
        // No report and several reports both give "", so one check for a non-empty name proves
        // there is exactly one.
        return reports.size() == 1 ? reports[0] : std::string();
    }
};

TEST_F(WerHost, AnUncaughtAbortIsHandedOverAndReported)
{
    ProgramRun run = Hosted("abort-thread");
    // 134 is 128 + 6, the shell's way to express an end by SIGABRT.
    EXPECT_EQ(run.ExitCode(), 134) << run.output;
    pid_t pid = (pid_t)NumberAfter(run.output, "pid");
    uint64_t block = NumberAfter(run.output, "block");
    unsigned long long thread = NumberAfter(run.output, "thread");
    // The check at the end needs a real pid, since kill with 0 would address the test's own group
    // and succeed.
    ASSERT_GT(pid, 0) << run.output;
    EXPECT_NE(run.output.find("registered 1"), std::string::npos) << run.output;
    // The program prints this word when it ends in order, as the SIGTERM case below shows; an
    // abort must not get that far.
    EXPECT_EQ(run.output.find("stopped"), std::string::npos);

    std::string id = OnlyReport();
    ASSERT_FALSE(id.empty()) << run.output;
    std::string xml = ReadFileText(queue + "/" + id + "/crashrpt.xml");
    // This is 0xC0000409, the code found in the dump below, read as a signed 32-bit number.
    EXPECT_NE(xml.find("<ExceptionCode>-1073740791</ExceptionCode>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<ExceptionType>0</ExceptionType>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("\"CrashedProcessId\" value=\"" + std::to_string(pid) + "\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("\"CrashedThreadId\" value=\"" + std::to_string(thread) + "\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("\"Signal\" value=\"6\""), std::string::npos) << xml;

    std::string dump = ReadFileText(queue + "/" + id + "/crashdump.dmp");
    DumpFileHeader header;
    ASSERT_GE(dump.size(), sizeof header);
    memcpy(&header, dump.data(), sizeof header);
    EXPECT_EQ(header.signalInfoSize + header.contextSize, 0u) << "no signal context: only the record names the crash";
    EXPECT_EQ(header.signalNumber, SIGABRT);
    // Twelve bytes from 664 cover the two 32-bit pointers and, at 672, the first field of the
    // record, its code. The pointers must therefore be block + 672 and block + 752.
    std::string copy = DumpBytes(dump, block + 664, 12);
    ASSERT_EQ(copy.size(), 12u) << "the block is in the dump";
    EXPECT_EQ(U32(copy, 0), block + 672);
    EXPECT_EQ(U32(copy, 4), block + 752);
    EXPECT_EQ(U32(copy, 8), 0xC0000409u);

    // Nothing is left behind: the program, its description and its event.
    EXPECT_NE(kill(pid, 0), 0);
    // Linux keeps shared memory under /dev/shm by its name, and named semaphores there with "sem."
    // in front.
    EXPECT_FALSE(PathExists("/dev/shm/" + id));
    EXPECT_FALSE(PathExists("/dev/shm/sem.CrashRptEvent_" + id));
}

TEST_F(WerHost, AHookedAbortIsReportedByTheProgram)
{
    ProgramRun run = Hosted("abort-hooked");
    // The program ends through an ordinary exit with 1, not through the signal, which would have
    // given 134 as in the test above.
    EXPECT_EQ(run.ExitCode(), 1) << run.output;
    std::string id = OnlyReport();
    ASSERT_FALSE(id.empty()) << run.output;
    std::string xml = ReadFileText(queue + "/" + id + "/crashrpt.xml");
    // A report made from outside has kind 0, so the 7 shows who wrote this one.
    EXPECT_NE(xml.find("<ExceptionType>7</ExceptionType>"), std::string::npos) << "the program's own kind\n" << xml;
}

TEST_F(WerHost, AnUncaughtSegmentationFaultIsLeftToTheSystem)
{
    ProgramRun run = Hosted("segv-unhandled");
    // 139 is 128 + 11, the end by SIGSEGV. The check for "registered 1" makes sure the empty queue
    // is not just the result of a failed registration.
    EXPECT_EQ(run.ExitCode(), 139) << run.output;
    EXPECT_NE(run.output.find("registered 1"), std::string::npos) << run.output;
    EXPECT_TRUE(ListReports(queue).empty());
}

TEST_F(WerHost, StopSignalsReachTheProgram)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        pid_t host = Start({WERHOST_PATH, WERHOST_PROGRAM, "wait-term", queue, senderFolder});
        // Waits up to 400 times 25 ms, ten seconds, for the program to say it is ready; a signal
        // sent earlier could arrive before its handler is in place.
        for (int i = 0; i < 400 && ReadFileText(tmp / "output.txt").find("ready") == std::string::npos; ++i)
            usleep(25000);
        // The signal goes to werhost, not to the program, so the outcome depends on werhost
        // passing it on.
        kill(host, sig);
        ProgramRun run = Wait(host);
        if (sig == SIGTERM) {
            // The program's own handler runs: it uninstalls and ends in order.
            EXPECT_EQ(run.ExitCode(), 0) << run.output;
            EXPECT_NE(run.output.find("stopped"), std::string::npos) << run.output;
        } else {
            // The program ends by the signal itself: 130 for SIGINT and 129 for SIGHUP.
            EXPECT_EQ(run.ExitCode(), 128 + sig) << run.output;
        }
    }
    EXPECT_TRUE(ListReports(queue).empty());
}

TEST_F(WerHost, RegistrationOnlyUnderWerHostAndForItsOwnLibrary)
{
    ProgramRun hosted = Hosted("register");
    EXPECT_EQ(hosted.ExitCode(), 0) << hosted.output;
    EXPECT_NE(hosted.output.find("registered 1"), std::string::npos) << hosted.output;
    uint64_t block = NumberAfter(hosted.output, "block");
    EXPECT_GT(block, 0u);
    // 1468 is the end of the context record, 752 + 716, so the last byte of the block must also
    // lie below 4 GiB, not just its start.
    EXPECT_LE(block + 1468, 0x100000000ull) << "the block's pointers are 32-bit";

    ProgramRun direct = Wait(Start({WERHOST_PROGRAM, "register", queue, senderFolder}));
    EXPECT_NE(direct.output.find("registered 0"), std::string::npos) << direct.output;
    // The environment names a descriptor that is open but is a plain file, so the program has to
    // notice that it cannot register there.
    ProgramRun plain = Wait(Start({WERHOST_PROGRAM, "register", queue, senderFolder}, true));
    EXPECT_NE(plain.output.find("registered 0"), std::string::npos) << plain.output;
    EXPECT_EQ(ReadFileText(tmp / "plain"), "") << "nothing is sent to a descriptor that is not a socket";

    // A sender folder elsewhere names another werbridge: werhost refuses it.
    std::string other = tmp / "other";
    mkdir(other.c_str(), 0700);
    // The other folder gets the sender, its settings and the library, so that the refusal comes
    // from where they are and not from a missing file.
    WriteFileText(other + "/faultpost", ReadFileText(FAULTPOST_PATH));
    chmod((other + "/faultpost").c_str(), 0700);
    WriteFileText(other + "/faultpost.ini", ReadFileText(senderFolder + "/faultpost.ini"));
    WriteFileText(other + "/werbridge.so", ReadFileText(WERBRIDGE_PATH));
    ProgramRun refused = Hosted("register", other);
    // A refused registration is no error for the program, which still ends with 0.
    EXPECT_EQ(refused.ExitCode(), 0) << refused.output;
    EXPECT_NE(refused.output.find("registered 0"), std::string::npos) << refused.output;
}

}  // namespace
