// Crash reporting as helvnd sets it up: the crash self-test leaves a report
// whose dump lacks the scrubbed sentinel but has the control text; stop
// signals end a console run without a report; without the sender beside the
// program the service warns and still runs; old reports are pruned at start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>

#include <string>
#include <vector>

#include "tests/crash/hv_crash_test_util.h"
#include "tests/support/hv_free_port.h"

namespace {

// status is the raw value from waitpid, to be read with the W macros. Output is the text the
// program left in its output file.
struct ProgramRun {
    int status = 0;
    std::string output;
};

// Gives each test its own data, run and registry paths under one temporary folder, which the
// environment passes to the program. Helvnd runs a program to its end, while Start and Wait are
// used apart when a signal must be sent in between.
class HelvndCrash : public ::testing::Test {
protected:
    CrashTempDir tmp;
    std::string data, queue;

    void SetUp() override
    {
        data = tmp / "data";
        // Only the path is set here. Some tests rely on the folder not existing yet and check
        // whether the program creates it.
        queue = data + "/crashreports";
        mkdir(data.c_str(), 0700);
        mkdir((tmp / "run").c_str(), 0700);
        // Console runs listen on a port of their own, HTTPS off.
        const std::string eol = "\x0f\r\n";
        const std::string port = std::to_string(hvtest::FreeLoopbackPort());
        WriteFileText(data + "/helvnd.cnf",
                      "[wwwinfo]" + eol + "httpport = " + port + eol + "httpisen = 1" + eol + "httpsisen = 0" + eol);
        chmod((data + "/helvnd.cnf").c_str(), 0600);
    }

    std::vector<std::string> Environment()
    {
        // The slash binds tighter than the plus, so tmp / "run" is joined into a path before the
        // variable name is put in front.
        return {"HELVN_APPDATA=" + data, "HELVN_RUNDIR=" + tmp / "run", "HELVN_REGISTRY=" + tmp / "registry.ini",
                "HOME=" + tmp.path, "PATH=/usr/bin:/bin",
                // Our handler, not the sanitizer's, must see the faults.
                "ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"};
    }

    // Starts a program with arguments; output goes to a file in the folder.
    pid_t Start(const std::string& program, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        return StartProgram(argv, Environment(), tmp / "output.txt");
    }

    ProgramRun Wait(pid_t pid)
    {
        ProgramRun run;
        // Waiting comes first, so that the output is read only after the program has finished
        // writing it.
        waitpid(pid, &run.status, 0);
        run.output = ReadFileText(tmp / "output.txt");
        return run;
    }

    ProgramRun Helvnd(const std::vector<std::string>& args) { return Wait(Start(HELVND_PATH, args)); }
};

TEST_F(HelvndCrash, CrashTestLeavesAReportWithoutTheSentinel)
{
    for (const char* mode : {"1", "2"}) {
        // Both modes use the same queue, so the second pass already finds the first report.
        // Comparing the lists before and after picks out the new one.
        std::vector<std::string> before = ListReports(queue);
        ProgramRun run = Helvnd({"-crashtest", mode});
        ASSERT_TRUE(WIFEXITED(run.status)) << mode << ": signal " << WTERMSIG(run.status) << "\n" << run.output;
        EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.output;
        EXPECT_NE(run.output.find("crashtest: registered sentinel at "), std::string::npos);
        std::vector<std::string> after = ListReports(queue);
        ASSERT_EQ(after.size(), before.size() + 1) << mode;
        std::string report;
        for (const std::string& r : after)
            if (std::find(before.begin(), before.end(), r) == before.end()) report = queue + "/" + r;
        std::string xml = ReadFileText(report + "/crashrpt.xml");
        EXPECT_NE(xml.find("<ExceptionType>11</ExceptionType>"), std::string::npos) << xml;
        EXPECT_NE(xml.find("<ImageName>helvnd</ImageName>"), std::string::npos);
        EXPECT_NE(xml.find("\"InstallFlags\" value=\"0x0008BBEF\""), std::string::npos) << "commands store only";
        std::string dump = ReadFileText(report + "/crashdump.dmp");
        // An empty dump would pass the search for the sentinel without proving anything.
        ASSERT_FALSE(dump.empty());
        EXPECT_EQ(dump.find("JURJH-LNJZOU-UZJUNB-4r9v5y"), std::string::npos) << mode;
        // The control text was not scrubbed and must be found. This shows that such memory does
        // reach the dump, so the missing sentinel was really removed.
        EXPECT_NE(dump.find("HELVN-CONTROL-UNSCRUBBED-9b"), std::string::npos) << mode;
    }
}

TEST_F(HelvndCrash, StopSignalsEndAConsoleRunWithoutAReport)
{
    for (int sig : {SIGINT, SIGTERM}) {
        pid_t pid = Start(HELVND_PATH, {"-console"});
        // Up once the console run holds its stop event in the run folder.
        for (int i = 0; i < 600 && !PathExists(tmp / "run/HelvaneSupport_event_"); ++i) usleep(50000);
        ASSERT_TRUE(PathExists(tmp / "run/HelvaneSupport_event_"));
        kill(pid, sig);
        ProgramRun run = Wait(pid);
        // Unlike the bare handler in the crash path tests, where the signal kills the child, the
        // console run must stop by itself and exit with 0.
        ASSERT_TRUE(WIFEXITED(run.status)) << sig << ": signal " << WTERMSIG(run.status) << "\n" << run.output;
        EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
        EXPECT_TRUE(ListReports(queue).empty()) << sig;
    }
}

TEST_F(HelvndCrash, WithoutTheSenderTheServiceWarnsAndRuns)
{
    // A copy of the program in a folder of its own, with no sender beside it.
    std::string folder = tmp / "bin";
    mkdir(folder.c_str(), 0700);
    std::string program = folder + "/helvnd";
    WriteFileText(program, ReadFileText(HELVND_PATH));
    // The copy is written as an ordinary file, so it needs the execute permission before it can be
    // started.
    chmod(program.c_str(), 0700);
    pid_t pid = Start(program, {"-console"});
    for (int i = 0; i < 600 && !PathExists(tmp / "run/HelvaneSupport_event_"); ++i) usleep(50000);
    ASSERT_TRUE(PathExists(tmp / "run/HelvaneSupport_event_")) << ReadFileText(tmp / "output.txt");
    // The run folder already shows that the service came up without the sender. Stopping it now
    // lets the test read the whole output and look for the warning.
    kill(pid, SIGTERM);
    ProgramRun run = Wait(pid);
    EXPECT_NE(run.output.find("crash reporting is NOT active: faultpost is not found in the specified path. "
                              "(report directory: " +
                              queue + ")"),
              std::string::npos)
        << run.output;
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
}

TEST_F(HelvndCrash, StartKeepsTheSixNewestReports)
{
    mkdir(queue.c_str(), 0700);
    time_t now = time(nullptr);
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) {
        char id[40];
        // The counter fills the last twelve digits, so 3 gives 000000000003. The identifier is 36
        // characters long and fits the buffer with its closing zero.
        snprintf(id, sizeof id, "0b6c2f7e-0000-4000-8000-%012d", i);
        ids.push_back(id);
        std::string r = queue + "/" + id;
        mkdir(r.c_str(), 0700);
        WriteFileText(r + "/crashrpt.xml", "<CrashRpt/>");
        // The ages run from 10 hours for the first report down to 3 for the last, so a higher
        // index is newer.
        SetModTime(r, now - (10 - i) * 3600);
    }
    ProgramRun run = Helvnd({"-crashtest", "3"});  // a bad mode: set-up runs, nothing crashes
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    // Eight reports less the six kept leaves two to remove, so indexes 0 and 1 must be gone and 2
    // to 7 still there.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(PathExists(queue + "/" + ids[i]), i >= 2) << ids[i];
}

TEST_F(HelvndCrash, ACrashLeavesTheSixNewestReports)
{
    mkdir(queue.c_str(), 0700);
    mkdir((queue + "/Logs").c_str(), 0700);
    time_t now = time(nullptr);
    std::vector<std::string> ids;
    // The queue is exactly full before the crash, so the new report is the seventh and must push
    // out index 0, which is 10 hours old.
    for (int i = 0; i < 6; ++i) {
        char id[40];
        snprintf(id, sizeof id, "0b6c2f7e-0000-4000-8000-%012d", i);
        ids.push_back(id);
        std::string r = queue + "/" + id;
        mkdir(r.c_str(), 0700);
        WriteFileText(r + "/crashrpt.xml", "<CrashRpt/>");
        SetModTime(r, now - (10 - i) * 3600);
    }
    ProgramRun run = Helvnd({"-crashtest", "1"});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    // The report sender may still be making room when helvnd has gone.
    std::vector<std::string> after = ListReports(queue);
    // Waits up to five minutes, as 3000 steps of 100 ms. Both conditions are needed, because a
    // count of six is also true before the new report has been added.
    for (int i = 0; i < 3000 && (after.size() != 6u || PathExists(queue + "/" + ids[0])); ++i) {
        usleep(100 * 1000);
        after = ListReports(queue);
    }
    EXPECT_EQ(after.size(), 6u);
    EXPECT_FALSE(PathExists(queue + "/" + ids[0])) << "the oldest report makes room for the new one";
    for (int i = 1; i < 6; ++i) EXPECT_TRUE(PathExists(queue + "/" + ids[i])) << ids[i];
}

TEST_F(HelvndCrash, CommandsThatDoNotRunLeaveNoQueueBehind)
{
    for (const char* command : {"-installauto", "-remove", "-nosuchswitch"}) {
        ProgramRun run = Helvnd({command});
        ASSERT_TRUE(WIFEXITED(run.status)) << command;
        // Set-up of crash reporting would create the queue folder, so its absence shows that these
        // commands end without it. The next check makes sure they print no warning about it
        // either.
        EXPECT_FALSE(PathExists(queue)) << command;
        EXPECT_EQ(run.output.find("crash reporting"), std::string::npos) << command << ": " << run.output;
    }
}

}  // namespace
