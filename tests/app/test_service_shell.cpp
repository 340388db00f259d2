// Service shell: status transitions, the console handler's second Ctrl-C,
// console runs stopped by SIGINT, SIGTERM and "helvnd -remove" from a second
// process, a systemd service run reporting over its notify socket, and
// install/remove against a redirected unit folder with a recording
// systemctl.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/hv_service_shell.h"
#include "platform/hv_named_objects.h"
#include "platform/hv_wakeup.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_shell_process.h"

namespace {

// ---- in-process: the status record ------------------------------------------------

struct Step {
    // Printed when an expectation fails, since the rows share the same few checks.
    const char* what;
    ServiceTransition transition;
    uint32_t pendingState;  // for TransitionPending
    // Expected refusal flag: 1 when the record turns the transition down, 0 when it takes it.
    int refused;
    // The record expected after the step. A refused step must leave the values of the row before
    // it.
    uint32_t state, checkPoint, waitHint;
};

// Plays the rows in order against the one record of this process, so what a row expects depends on
// the rows above it; moving or dropping one changes the checkpoints after it.
void RunSteps(const std::vector<Step>& steps)
{
    for (const Step& s : steps) {
        ServiceTransitionData data{};
        data.state = s.pendingState;
        // Rows with a pending state ask for 10000; the rest pass 0, so the 7000 they may expect
        // comes from UpdateServiceStatus itself.
        data.waitHint = s.pendingState ? 10000 : 0;
        // Neither 0 nor 1, so a call that leaves the flag unwritten fails the comparison below.
        int refused = -1;
        UpdateServiceStatus(s.transition, &data, &refused);
        ServiceStatusRecord r = GetServiceStatus();
        EXPECT_EQ(refused, s.refused) << s.what;
        EXPECT_EQ(r.currentState, s.state) << s.what;
        EXPECT_EQ(r.checkPoint, s.checkPoint) << s.what;
        EXPECT_EQ(r.waitHint, s.waitHint) << s.what;
    }
}

TEST(ServiceStatus, OrderlyRunAndStopPendingCheckpoints)
{
    // The record outlives a test, so it is put back before the first checkpoint is counted.
    ResetServiceStateForTest();
    // Checkpoints count within one pending phase: start goes 1, 2, running sets 0, and the stop
    // control begins again at 1, followed by 2 and 3. Once stopping, the refused rows leave
    // checkpoint 3 and hint 10000 in place, and after the stop a further pending report is refused
    // as well.
    RunSteps({
        {"start pending", TransitionStartPending, 0, 0, kServiceStartPending, 1, 7000},
        {"start pending again", TransitionPending, kServiceStartPending, 0, kServiceStartPending, 2, 10000},
        {"running", TransitionRunning, 0, 0, kServiceRunning, 0, 0},
        {"interrogate", TransitionInterrogate, 0, 0, kServiceRunning, 0, 0},
        {"bad pending state", TransitionPending, kServiceRunning, 1, kServiceRunning, 0, 0},
        {"stop control", TransitionStopPendingOnControl, 0, 0, kServiceStopPending, 1, 7000},
        {"second stop control", TransitionStopPendingOnControl, 0, 1, kServiceStopPending, 1, 7000},
        {"stop step", TransitionPending, kServiceStopPending, 0, kServiceStopPending, 2, 10000},
        {"stop step", TransitionPending, kServiceStopPending, 0, kServiceStopPending, 3, 10000},
        {"start pending while stopping", TransitionPending, kServiceStartPending, 1, kServiceStopPending, 3, 10000},
        {"running while stopping", TransitionRunning, 0, 1, kServiceStopPending, 3, 10000},
        {"stopped", TransitionStopped, 0, 0, kServiceStopped, 0, 0},
        {"pending after stop", TransitionPending, kServiceStopPending, 1, kServiceStopped, 0, 0},
    });
    ServiceStatusRecord r = GetServiceStatus();
    EXPECT_EQ(r.serviceType, 16u);
    EXPECT_EQ(r.controlsAccepted, 5u);
    EXPECT_EQ(r.win32ExitCode, 0u);
    // The result 1 concerns the reporting; both exit codes still reach the record, as the next
    // reads show.
    EXPECT_EQ(ReportServiceStoppedWithExitCodes(1066, 1), 1);  // console: nothing reported
    r = GetServiceStatus();
    EXPECT_EQ(r.win32ExitCode, 1066u);
    EXPECT_EQ(r.serviceSpecificExitCode, 1u);
    EXPECT_EQ(r.serviceType, 16u);
}

// The stop arrives between start pending and running. The late running report must be refused, or
// the record would show a running service that is already on its way down.
TEST(ServiceStatus, StopBeforeRunningKeepsRunningFromBeingReported)
{
    ResetServiceStateForTest();
    // Needed ahead of the stop, which queues a wake-up call that the wait at the end of the test
    // takes up.
    ASSERT_EQ(InitWakeup(), 0);
    UpdateServiceStatus(TransitionStartPending, nullptr, nullptr);
    ServiceControlStop();
    EXPECT_EQ(ServiceStopRequested(), 1);
    EXPECT_EQ(GetServiceStatus().currentState, (uint32_t)kServiceStopPending);
    int refused = 0;
    UpdateServiceStatus(TransitionRunning, nullptr, &refused);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(GetServiceStatus().currentState, (uint32_t)kServiceStopPending);
    EXPECT_EQ(WaitForStopRequest(nullptr, 10000), 1);  // the wake-up call was queued
    ResetServiceStateForTest();
}

// Calls the handler as a plain function without raising a signal, so the result -1 can be checked
// while the test process lives on.
TEST(ServiceStatus, ConsoleHandlerSecondInterruptEndsTheProcess)
{
    ResetServiceStateForTest();
    ASSERT_EQ(InitWakeup(), 0);
    struct Case {
        int signalNumber, result;
    } cases[] = {{SIGINT, 0}, {SIGTERM, 0}, {SIGINT, -1}, {SIGHUP, -1}};
    // The order matters: the same SIGINT gives 0 the first time and -1 the second, with a SIGTERM
    // between them that still gives 0.
    for (const Case& c : cases) EXPECT_EQ(ConsoleCtrlHandler(c.signalNumber), c.result) << c.signalNumber;
    // The accepted stops left a wake-up call queued, so even a wait of 0 ends as woken up.
    EXPECT_EQ(AlertableWait(nullptr, 0), kWaitWokenUp);
    ResetServiceStateForTest();
    // Takes up a wake-up call that may still be queued, so that it cannot end a wait in a later
    // test of this process.
    AlertableWait(nullptr, 0);
}

// ---- helvnd runs -----------------------------------------------------------------

// A configuration with the web interface on free high ports.
void WriteConfig(const ShellTestFolder& dir, int httpPort, int httpsPort)
{
    // Lines of this file end in the byte 0x0F ahead of CR LF.
    std::string eol = "\x0f\r\n";
    // An httpsPort of 0 also switches HTTPS off through httpsisen; HTTP is on in either case.
    std::string text = "[wwwinfo]" + eol + "httpport = " + std::to_string(httpPort) + eol + "httpisen = 1" + eol +
                       "httpsport = " + std::to_string(httpsPort) + eol + "httpsisen = " + (httpsPort ? "1" : "0") +
                       eol;
    WriteFileText(dir.data + "/helvnd.cnf", text, 0600);
}

// Waits until the log shows the start finished; false when it did not.
bool WaitForLogLine(const ShellTestFolder& dir, const std::string& line, ChildProcess* child, int limitMs = 60000)
{
    // Counts the sleeps alone, so reading the log comes on top of limitMs. The default of 60000
    // gives 1200 looks at the file.
    for (int waited = 0; waited < limitMs; waited += 50) {
        if (ReadFileText(dir.data + "/logs/helvnd.log").find(line) != std::string::npos) return true;
        // Takes up the child's output at each turn, so callers can show child.output when the line
        // never comes.
        ReadAvailable(child);
        usleep(50 * 1000);
    }
    return false;
}

// The last line with its CR LF still on it, or "" for a log shorter than two characters.
std::string LastLogLine(const ShellTestFolder& dir)
{
    std::string log = ReadFileText(dir.data + "/logs/helvnd.log");
    if (log.size() < 2) return "";
    // Starts the backward search one character before the closing CR LF, which would otherwise be
    // the match. For "a\r\nb\r\n", size 6, the search starts at 3, finds the break at 1 and
    // returns "b\r\n" from 3. A log of one line has no earlier break and is returned whole.
    size_t start = log.rfind("\r\n", log.size() - 3);
    return log.substr(start == std::string::npos ? 0 : start + 2);
}

TEST(ConsoleRun, StopsOnInterruptAndTerminate)
{
    // Each signal gets its own folder and ports, so the log lines of the first run cannot satisfy
    // the waits of the second.
    for (int signalNumber : {SIGINT, SIGTERM}) {
        ShellTestFolder dir;
        int httpsPort = hvtest::FreeLoopbackPort();
        WriteConfig(dir, hvtest::FreeLoopbackPort(), httpsPort);
        ChildProcess child = StartProgram(HELVND_PATH, {HELVND_PATH, "-console"}, dir.Environment());
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(WaitForLogLine(dir, "Successfully started Web interface", &child)) << child.output;

        // The status section of this run, read from here.
        dir.ApplyToThisProcess();
        uint32_t words[3] = {0, 0, 0};
        // Gives 0 while the run holds its section and 1 after it has closed it, which the end of
        // the loop checks. The folder's environment has to be applied to this process first.
        ASSERT_EQ(ReadStatusSection(words), 0);
        EXPECT_EQ(words[0], 12u);
        EXPECT_EQ(words[1], (uint32_t)httpsPort);
        EXPECT_EQ(words[2], 1u);
        EXPECT_EQ(NamedStopEventExists(), 1);

        kill(child.pid, signalNumber);
        int rc = WaitForExit(&child, 60000);
        // -1 means the child was still running at the limit; it is killed so that it does not
        // outlive the test.
        if (rc == -1) KillChild(&child);
        EXPECT_EQ(rc, 0) << signalNumber << child.output;
        // Being the last line is part of the check: anything logged after the stop note fails it.
        EXPECT_NE(LastLogLine(dir).find("[NOTE] Helvane Support Service stopped\r\n"), std::string::npos)
            << LastLogLine(dir);
        // A stop request is not a crash: no report was made.
        std::error_code ec;
        // The error code forms do not throw: a folder that cannot be opened, or an entry that
        // fails on the way, ends the walk.
        for (auto it = std::filesystem::recursive_directory_iterator(dir.data, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().string();
            EXPECT_TRUE(name != "crashrpt.xml" && name != "crashdump.dmp") << it->path();
        }
        // The run closed its objects.
        EXPECT_EQ(NamedStopEventExists(), 0);
        EXPECT_EQ(ReadStatusSection(words), 1);
    }
}

TEST(ConsoleRun, RemoveFromSecondProcessStopsItThroughTheStopEvent)
{
    ShellTestFolder dir;
    WriteConfig(dir, hvtest::FreeLoopbackPort(), 0);
    std::string output;
    // Gives -remove a value to delete. Without one it returns 1, as the last check of this test
    // shows. No service manager is named in this environment, and the install goes to the registry
    // file.
    ASSERT_EQ(RunProgram(HELVND_PATH, {HELVND_PATH, "-installauto"}, dir.Environment(), &output), 0);
    EXPECT_EQ(ReadFileText(dir.registry),
              "[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices]\nHelvaneSupportService=" +
                  std::filesystem::canonical(HELVND_PATH).string() + "\n");

    ChildProcess child = StartProgram(HELVND_PATH, {HELVND_PATH, "-console"}, dir.Environment());
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(WaitForLogLine(dir, "Successfully started Web interface", &child)) << child.output;
    dir.ApplyToThisProcess();
    uint32_t words[3];
    ASSERT_EQ(ReadStatusSection(words), 0);
    EXPECT_EQ(words[1], 0u);  // HTTPS off

    // -remove returns once the run has closed its stop event.
    EXPECT_EQ(RunProgram(HELVND_PATH, {HELVND_PATH, "-remove"}, dir.Environment(), &output), 0);
    EXPECT_EQ(NamedStopEventExists(), 0);
    // The closed stop event does not mean the process has ended, so its exit is awaited
    // separately.
    int rc = WaitForExit(&child, 120000);
    if (rc == -1) KillChild(&child);
    EXPECT_EQ(rc, 0) << child.output;
    // Only the value line goes; the section header stays behind.
    EXPECT_EQ(ReadFileText(dir.registry), "[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices]\n");
    // Nothing left to remove: the value is gone.
    EXPECT_EQ(RunProgram(HELVND_PATH, {HELVND_PATH, "-remove"}, dir.Environment(), &output), 1);
}

// The control panel takes the stop event for a run that started: a start
// that is refused (here a seal key of the wrong length) never shows it, at
// any moment of its short life and however slowly it gets there.
TEST(ConsoleRun, RefusedStartNeverShowsTheStopEvent)
{
    ShellTestFolder dir;
    WriteConfig(dir, hvtest::FreeLoopbackPort(), 0);
    WriteFileText(dir.data + "/helvnd.sealkey", std::string(31, 'k'), 0600);
    // Applied before the child starts, so the polling below can look for the event from the first
    // moment.
    dir.ApplyToThisProcess();
    ChildProcess child = StartProgram(HELVND_PATH, {HELVND_PATH, "-console"}, dir.Environment());
    ASSERT_GT(child.pid, 0);
    int seen = 0, rc = -1;
    // At 500 microseconds a turn, 600000 turns allow at least 300 seconds of sleep for a slow
    // start.
    for (int i = 0; i < 600000 && rc == -1; i++) {
        // Looks for the event before asking for the exit, so there is at least one look even when
        // the child ends at once. The wait of 0 below only polls.
        seen += NamedStopEventExists();
        rc = WaitForExit(&child, 0);
        if (rc == -1) usleep(500);
    }
    if (rc == -1) KillChild(&child);
    // 1 is the refusal itself; -1 would mean the child never ended and was killed above.
    EXPECT_EQ(rc, 1) << child.output;
    EXPECT_EQ(seen, 0);
}

// A datagram socket standing in for systemd's notify socket.
struct NotifySocket {
    int fd = -1;
    std::string path;
    // Binds at once, so the object must exist before the child that reports to its path is
    // started.
    explicit NotifySocket(const std::string& where) : path(where)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        // sun_path is a short fixed array and a longer path would be cut, so the test folder's
        // path has to stay short.
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        bind(fd, (struct sockaddr*)&addr, sizeof addr);
        // The same 50 ms that Next adds for a receive without data; change the two together or its
        // limit no longer fits.
        struct timeval tv = {0, 50 * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NotifySocket() { close(fd); }
    // The next datagram, or "" when none came within limitMs.
    std::string Next(int limitMs = 60000)
    {
        char buf[512];
        for (int waited = 0; waited < limitMs; waited += 50) {
            // One receive returns one datagram, so a report arrives whole and can be compared as a
            // single string. Anything past 512 bytes would be cut off.
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) return std::string(buf, (size_t)n);
        }
        return "";
    }
};

TEST(ServiceRun, ReportsToSystemdAndStopsOnTerminate)
{
    ShellTestFolder dir;
    WriteConfig(dir, hvtest::FreeLoopbackPort(), 0);
    NotifySocket notify(dir.root + "/notify");
    ChildProcess child =
        StartProgram(HELVND_PATH, {HELVND_PATH},
                     dir.Environment({{"HELVN_SERVICE_MANAGER", "systemd"}, {"NOTIFY_SOCKET", notify.path}}));
    ASSERT_GT(child.pid, 0);
    // The same first step as in the status table: checkpoint 1 with a hint of 7000 ms, written
    // here as 7000000 microseconds.
    EXPECT_EQ(notify.Next(), "STATUS=Starting (step 1)\nEXTEND_TIMEOUT_USEC=7000000");
    EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=Running");
    ASSERT_TRUE(WaitForLogLine(dir, "Successfully started Web interface", &child)) << child.output;
    kill(child.pid, SIGTERM);
    EXPECT_EQ(notify.Next(), "STOPPING=1\nSTATUS=Stopping (step 1)\nEXTEND_TIMEOUT_USEC=7000000");
    // Each stop step advances the checkpoint; the last report is the stop.
    std::string last, message;
    // The report just read was step 1, so the first one in the loop has to be step 2.
    uint32_t step = 1;
    // An empty message means a minute without a report; the loop then ends and the check of the
    // last message fails.
    while (!(message = notify.Next()).empty()) {
        last = message;
        if (message.rfind("STOPPING=1", 0) == 0) {
            step++;
            EXPECT_EQ(message,
                      "STOPPING=1\nSTATUS=Stopping (step " + std::to_string(step) + ")\nEXTEND_TIMEOUT_USEC=10000000");
        }
        // Leaves at the final report; another Next would sit out its full limit.
        if (message.rfind("STATUS=Stopped", 0) == 0) break;
    }
    EXPECT_EQ(last, "STATUS=Stopped (exit code 0, service exit code 0)");
    // At least one further stop step was reported between the stop request and the end.
    EXPECT_GT(step, 1u);
    int rc = WaitForExit(&child, 60000);
    if (rc == -1) KillChild(&child);
    EXPECT_EQ(rc, 0) << child.output;
}

// ---- install and remove with systemd -------------------------------------------------

struct RecordingSystemctl {
    std::string script, record, active;
    // The exit code applies to the commands other than is-active, which answers 0 or 3 by itself.
    explicit RecordingSystemctl(const ShellTestFolder& dir, int exitCode = 0)
    {
        script = dir.root + "/bin/systemctl";
        record = dir.root + "/systemctl.calls";
        active = dir.root + "/service.active";
        // Writes one line per call with every argument in brackets, so "enable x" is recorded as
        // "[enable][x]". The service counts as active while the HV_ACTIVE file exists, and stop
        // deletes that file, so a later is-active sees the service gone.
        WriteFileText(script,
                      "#!/bin/sh\n"
                      "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$HV_RECORD\"; done\n"
                      "echo >> \"$HV_RECORD\"\n"
                      "case \"$1\" in\n"
                      "  is-active) [ -e \"$HV_ACTIVE\" ] && exit 0; exit 3;;\n"
                      "  stop) rm -f \"$HV_ACTIVE\";;\n"
                      "esac\n"
                      "exit " +
                          std::to_string(exitCode) + "\n",
                      0755);
    }
    std::vector<std::string> Env(const ShellTestFolder& dir) const
    {
        // helvnd uses the first two; the HV_ names are for the script, which gets them through the
        // environment helvnd runs it with.
        return dir.Environment({{"HELVN_SERVICE_MANAGER", "systemd"},
                                {"HELVN_SYSTEMCTL", script},
                                {"HV_RECORD", record},
                                {"HV_ACTIVE", active}});
    }
    // Empties the record as it reads it, so a check sees the calls made since the one before.
    std::string Calls()
    {
        std::string calls = ReadFileText(record);
        unlink(record.c_str());
        return calls;
    }
};

// The whole unit file as expected. execStart goes in unchanged, so callers pass it already quoted
// and escaped.
std::string UnitText(const std::string& execStart)
{
    return "[Unit]\nDescription=Helvane Support Service\n\n[Service]\nType=notify\nExecStart=" + execStart +
           "\nRestart=on-failure\nRestartSec=60\nRestartPreventExitStatus=2\nNoNewPrivileges=yes\nPrivateTmp=yes\n\n["
           "Install]\n"
           "WantedBy=multi-user.target\n";
}

TEST(SystemdInstall, UnitFileAndSystemctlCalls)
{
    ShellTestFolder dir;
    RecordingSystemctl systemctl(dir);
    std::string unit = dir.units + "/HelvaneSupportService.service";
    std::string program = std::filesystem::canonical(HELVND_PATH).string();
    std::string output;
    // The rows build on each other. With the unit in place a second install makes no systemctl
    // call, even though it asks for manual instead of automatic, and removing a missing unit gives
    // 1 without a call. A manual install differs from an automatic one by leaving out enable.
    struct Case {
        const char* what;
        const char* arg;
        int exitCode;
        const char* calls;
        bool unitAfter;
    } cases[] = {
        {"install, automatic", "-installauto", 0, "[daemon-reload]\n[enable][HelvaneSupportService.service]\n", true},
        {"install again changes nothing", "-installman", 0, "", true},
        {"remove a stopped service", "-remove", 0,
         "[is-active][--quiet][HelvaneSupportService.service]\n[disable][HelvaneSupportService.service]\n"
         "[daemon-reload]\n",
         false},
        {"remove what is not there", "-remove", 1, "", false},
        {"install, manual", "-installman", 0, "[daemon-reload]\n", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RunProgram(HELVND_PATH, {HELVND_PATH, c.arg}, systemctl.Env(dir), &output), c.exitCode) << c.what;
        EXPECT_EQ(systemctl.Calls(), c.calls) << c.what;
        EXPECT_EQ(access(unit.c_str(), F_OK) == 0, c.unitAfter) << c.what;
        if (c.unitAfter) {
            EXPECT_EQ(ReadFileText(unit), UnitText("\"" + program + "\"")) << c.what;
        }
    }
    struct stat st;
    ASSERT_EQ(stat(unit.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A running service is stopped first, then removed.
    WriteFileText(systemctl.active, "");
    // The active file makes the first is-active answer 0, so a stop follows. The script deletes
    // the file there, the second is-active answers 3, and the removal goes on to disable.
    EXPECT_EQ(RunProgram(HELVND_PATH, {HELVND_PATH, "-remove"}, systemctl.Env(dir), &output), 0);
    EXPECT_EQ(systemctl.Calls(), "[is-active][--quiet][HelvaneSupportService.service]\n"
                                 "[stop][--no-block][HelvaneSupportService.service]\n"
                                 "[is-active][--quiet][HelvaneSupportService.service]\n"
                                 "[disable][HelvaneSupportService.service]\n[daemon-reload]\n");
}

TEST(SystemdInstall, FailuresGiveOne)
{
    ShellTestFolder dir;
    RecordingSystemctl failing(dir, 1);
    std::string output;
    // systemctl refuses: the install reports failure.
    EXPECT_EQ(RunProgram(HELVND_PATH, {HELVND_PATH, "-installauto"}, failing.Env(dir), &output), 1);
    // The failed reload ends the install: enable is not tried.
    EXPECT_EQ(failing.Calls(), "[daemon-reload]\n");
    // No unit folder to write into.
    auto env = failing.Env(dir);
    // The environment is a list of NAME=value strings, so the entry is replaced in place rather
    // than added a second time.
    for (auto& e : env)
        if (e.rfind("HELVN_UNITDIR=", 0) == 0) e = "HELVN_UNITDIR=" + dir.root + "/missing";
    EXPECT_EQ(RunProgram(HELVND_PATH, {HELVND_PATH, "-installman"}, env, &output), 1);
    // The unit file could not be written, so systemctl was not called at all.
    EXPECT_EQ(failing.Calls(), "");
}

// Runs systemd-analyze verify on a unit file; 0 when systemd accepts it.
int VerifyUnit(const std::string& unit, std::string* output)
{
    // The arguments include the program's own name as the first one, as in the helvnd runs. The
    // environment is just a PATH, without the test folder's settings.
    return RunProgram("/usr/bin/systemd-analyze", {"systemd-analyze", "verify", "--man=no", unit},
                      {"PATH=/usr/bin:/bin"}, output);
}

TEST(SystemdInstall, OddProgramPathsGiveUnitsSystemdAcceptsOrNoUnit)
{
    ShellTestFolder dir;
    RecordingSystemctl systemctl(dir);
    std::string unit = dir.units + "/HelvaneSupportService.service";
    // A percent sign starts a specifier in a unit file, so "50%n" has to be written "50%%n";
    // blanks and dollar signs stay as they are inside the quotes. A quote, a backslash or a line
    // break in the path makes the install refuse.
    struct Case {
        const char* folder;
        const char* execStartFolder;  // nullptr: refused
    } cases[] = {
        {"with blank", "with blank"},
        {"cost$HOME", "cost$HOME"},
        {"50%n", "50%%n"},
        {"all of $ % and blanks", "all of $ %% and blanks"},
        {"say \"hi\"", nullptr},
        {"back\\slash", nullptr},
        {"line\nbreak", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        std::string folder = dir.root + "/" + c.folder;
        std::filesystem::create_directories(folder);
        std::string copy = folder + "/helvnd";
        // The unit names the program that was run, so a real copy has to run from the odd folder.
        // It is still there when systemd checks the unit.
        std::filesystem::copy_file(HELVND_PATH, copy, std::filesystem::copy_options::overwrite_existing);
        chmod(copy.c_str(), 0755);
        // A unit left from the row before would make this install a repeat, which changes nothing
        // and calls nothing.
        unlink(unit.c_str());
        std::string output;
        int result = RunProgram(copy, {copy, "-installman"}, systemctl.Env(dir), &output);
        // A refusal comes before any effect: result 1, no unit file and no systemctl call.
        if (!c.execStartFolder) {
            EXPECT_EQ(1, result) << output;
            EXPECT_NE(0, access(unit.c_str(), F_OK));
            EXPECT_EQ("", systemctl.Calls());
            continue;
        }
        ASSERT_EQ(0, result) << output;
        EXPECT_EQ("[daemon-reload]\n", systemctl.Calls());
        EXPECT_EQ(ReadFileText(unit), UnitText("\"" + dir.root + "/" + c.execStartFolder + "/helvnd\""));
        std::string verify;
        // The text comparison shows what was written; this shows that systemd itself accepts it.
        EXPECT_EQ(0, VerifyUnit(unit, &verify)) << verify;
    }
}

}  // namespace
