// Service control: the systemctl calls against a recording stand-in, and the
// path without systemd with the real helvnd started detached from the panel.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "guisource/panelcore/hv_service_control.h"
#include "platform/hv_named_objects.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_shell_process.h"

namespace {

// A systemctl that records its argument vectors and answers "show" with the
// text of $HV_SHOW; it exits with $HV_EXIT for every other verb.
struct RecordingSystemctl {
    // Declared before the paths so that its root exists when the constructor builds them, and
    // destroyed after them.
    ShellTestFolder dir;
    std::string script, record, show;
    RecordingSystemctl()
    {
        script = dir.root + "/systemctl";
        record = dir.root + "/calls";
        show = dir.root + "/show";
        // Brackets around each argument keep the boundaries visible: an argument with a space
        // stays one [..] group, and echo ends the line, so one call is one line. The show branch
        // exits 0 before HV_EXIT is looked at, so a refusal set by a test hits the verb that
        // follows the state query, not the query itself.
        WriteFileText(script,
                      "#!/bin/sh\n"
                      "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$HV_RECORD\"; done\n"
                      "echo >> \"$HV_RECORD\"\n"
                      "if [ \"$1\" = show ]; then cat \"$HV_SHOW\"; exit 0; fi\n"
                      "exit ${HV_EXIT:-0}\n",
                      0755);
        dir.ApplyToThisProcess();
        setenv("HELVN_SERVICE_MANAGER", "systemd", 1);
        setenv("HELVN_SYSTEMCTL", script.c_str(), 1);
        setenv("HV_RECORD", record.c_str(), 1);
        setenv("HV_SHOW", show.c_str(), 1);
        // A value left in the environment would make the verbs fail; without it the script falls
        // back to 0.
        unsetenv("HV_EXIT");
    }
    // The overrides hold for the whole process, so they are taken back here, also when an ASSERT
    // leaves the test early.
    ~RecordingSystemctl()
    {
        unsetenv("HELVN_SERVICE_MANAGER");
        unsetenv("HELVN_SYSTEMCTL");
        unsetenv("HV_EXIT");
    }
    // Reading also deletes the record. The script appends with >>, so without the unlink a case
    // would see the calls of the cases before it.
    std::string Calls()
    {
        std::string calls = ReadFileText(record);
        unlink(record.c_str());
        return calls;
    }
};

// The state query as the script records it. The expected calls in the table begin with it, because
// the operations look at the unit before they act.
const char* const kShow = "[show][--property=LoadState,ActiveState,UnitFileState][HelvaneSupportService.service]\n";

TEST(ServiceControlSystemd, ArgumentVectorsAndResults)
{
    RecordingSystemctl systemctl;
    const std::string running = "LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n";
    const std::string stopped = "LoadState=loaded\nActiveState=inactive\nUnitFileState=disabled\n";
    const std::string missing = "LoadState=not-found\nActiveState=inactive\nUnitFileState=\n";
    struct Case {
        const char* what;
        const std::string& show;
        // The meaning of the result depends on the function: the running query answers 1 for yes
        // and 0 for no, while the four actions return 0 for success and 1 for failure.
        int (*op)(void);
        int result;
        int32_t error;
        std::string calls;
    } cases[] = {
        {"running", running, IsSupportServiceRunning, 1, 0, kShow},
        {"stopped", stopped, IsSupportServiceRunning, 0, 0, kShow},
        {"start", stopped, StartSupportService, 0, 0,
         std::string(kShow) + "[start][--no-block][--no-ask-password][HelvaneSupportService.service]\n"},
        {"stop", running, StopSupportService, 0, 0,
         std::string(kShow) + "[stop][--no-block][--no-ask-password][HelvaneSupportService.service]\n"},
        {"enabled unit gets no enable", running, EnableServiceAutoStart, 0, 0, kShow},
        {"enable", stopped, EnableServiceAutoStart, 0, 0,
         std::string(kShow) + "[enable][--no-ask-password][HelvaneSupportService.service]\n"},
        {"disabled unit gets no disable", stopped, DisableServiceAutoStart, 0, 0, kShow},
        {"disable", running, DisableServiceAutoStart, 0, 0,
         std::string(kShow) + "[disable][--no-ask-password][HelvaneSupportService.service]\n"},
        {"not installed: running", missing, IsSupportServiceRunning, 0, 1060, kShow},
        {"not installed: start", missing, StartSupportService, 1, 1060, kShow},
        {"not installed: stop", missing, StopSupportService, 1, 1060, kShow},
        {"not installed: enable", missing, EnableServiceAutoStart, 1, 1060, kShow},
        {"not installed: disable", missing, DisableServiceAutoStart, 1, 1060, kShow},
    };
    // The show file has to be written before the operation, and the error and the calls are read
    // after it. With the enabled unit, for example, EnableServiceAutoStart returns 0 with error 0
    // and the record holds the show line alone.
    for (const Case& c : cases) {
        WriteFileText(systemctl.show, c.show);
        EXPECT_EQ(c.op(), c.result) << c.what;
        EXPECT_EQ(LastServiceError(), c.error) << c.what;
        EXPECT_EQ(systemctl.Calls(), c.calls) << c.what;
    }

    // systemctl refusing: its exit status is the error; a missing systemctl gives errno.
    WriteFileText(systemctl.show, stopped);
    // The query still succeeds and says stopped, so the start verb is run; it exits with 5, which
    // comes back as result 1 and error 5.
    setenv("HV_EXIT", "5", 1);
    EXPECT_EQ(StartSupportService(), 1);
    EXPECT_EQ(LastServiceError(), 5);
    // No program at this path: the stop fails with 127 instead of passing for a service that is
    // already stopped.
    setenv("HELVN_SYSTEMCTL", (systemctl.dir.root + "/nothing-here").c_str(), 1);
    EXPECT_EQ(StopSupportService(), 1);
    EXPECT_EQ(LastServiceError(), 127);
    ServiceState state;
    WriteFileText(systemctl.show, running);
    setenv("HELVN_SYSTEMCTL", systemctl.script.c_str(), 1);
    unsetenv("HV_EXIT");
    ASSERT_EQ(QueryServiceState(&state), 0);
    // One sum for three flags: it is 3 when each of them is 1.
    EXPECT_EQ(state.exists + state.running + state.autoStart, 3);
}

// ---- without systemd ---------------------------------------------------------------------

std::string LinkTarget(const std::string& path)
{
    char buf[PATH_MAX];
    // readlink adds no NUL, so the string is built from the returned length. A link that cannot be
    // read gives an empty string, which equals no program path.
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// The helvnd process whose environment names this run folder; -1 when none.
pid_t FindServiceProcess(const std::string& helvnd, const std::string& runFolder)
{
    DIR* proc = opendir("/proc");
    pid_t found = -1;
    while (struct dirent* entry = readdir(proc)) {
        pid_t pid = (pid_t)atoi(entry->d_name);
        // atoi gives 0 for names that are not numbers, such as "self" or "meminfo", so process
        // folders alone go on.
        if (pid <= 0) continue;
        std::string base = std::string("/proc/") + entry->d_name;
        if (LinkTarget(base + "/exe") != helvnd) continue;
        std::string env = ReadFileText(base + "/environ");
        // Entries in environ end with a NUL. Including it in the search makes the folder match to
        // its end: /tmp/a is not found in HELVN_RUNDIR=/tmp/ab.
        if (env.find("HELVN_RUNDIR=" + runFolder + '\0') != std::string::npos) found = pid;
    }
    closedir(proc);
    return found;
}

// The parent pid from /proc/<pid>/stat (the field after the name in parentheses).
pid_t ParentOf(pid_t pid)
{
    std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    // The name may itself hold spaces and parentheses, so the last ')' is the one to count from:
    // "12 (a) b) S 1 ..." gives state S and parent 1. A process that is gone has no stat text and
    // gives -1.
    size_t close = stat.rfind(')');
    char state = 0;
    int parent = -1;
    if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return -1;
    return parent;
}

// Polls until the probe gives the wanted value. The limit counts the sleeps alone: 60000 ms are
// 1200 probes 50 ms apart, plus the time the probes take themselves.
bool WaitFor(int (*probe)(void), int wanted, int limitMs = 60000)
{
    for (int waited = 0; waited < limitMs; waited += 50) {
        if (probe() == wanted) return true;
        usleep(50 * 1000);
    }
    return false;
}

TEST(ServiceControlConsole, StartsDetachedHelvndAndStopsIt)
{
    ShellTestFolder dir;
    dir.ApplyToThisProcess();
    setenv("HELVN_SERVICE_MANAGER", "none", 1);
    std::string eol = "\x0f\r\n";
    // A free port keeps the real helvnd from colliding with another server on this machine.
    WriteFileText(dir.data + "/helvnd.cnf",
                  "[wwwinfo]" + eol + "httpport = " + std::to_string(hvtest::FreeLoopbackPort()) + eol +
                      "httpisen = 1" + eol + "httpsisen = 0" + eol,
                  0600);
    // /proc/<pid>/exe shows the path with links resolved, and FindServiceProcess compares text, so
    // the path has to be canonical here too.
    std::string helvnd = std::filesystem::canonical(HELVND_PATH).string();
    std::string folder = std::filesystem::path(helvnd).parent_path().string();
    SetPanelProgramFolderForTest(folder.c_str());

    // Started from another folder, with a descriptor the panel does not mark close-on-exec.
    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.root.c_str()), 0);
    std::string marker = dir.root + "/panel-descriptor";
    // Opened without O_CLOEXEC, a descriptor passes through fork and exec. It stays open across
    // the start so that the listing of the service's descriptors can look for its file name.
    int held = open(marker.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(held, 0);

    // Not running beforehand, so the 1 waited for below comes from this start.
    EXPECT_EQ(IsSupportServiceRunning(), 0);
    EXPECT_EQ(StartSupportService(), 0);
    EXPECT_EQ(LastServiceError(), 0);
    EXPECT_EQ(chdir(previous), 0);
    // A start that returned 0 may still be coming up, hence the wait before the process is looked
    // for.
    ASSERT_TRUE(WaitFor(IsSupportServiceRunning, 1));

    pid_t pid = FindServiceProcess(helvnd, dir.run);
    ASSERT_GT(pid, 0);
    // A failed check below must not leave the detached service running.
    struct KillOnExit {
        pid_t pid;
        ~KillOnExit()
        {
            // Signal 0 sends nothing and just tells whether the pid exists.
            if (kill(pid, 0) == 0) kill(pid, SIGKILL);
        }
    } cleanup{pid};
    EXPECT_NE(getsid(pid), getsid(0));  // a session of its own
    EXPECT_NE(ParentOf(pid), getpid());
    // With WNOHANG, 0 would mean a child still running and a pid one that had ended unreaped; -1
    // with ECHILD means there is no child at all.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child of ours left, not even a zombie
    EXPECT_EQ(errno, ECHILD);
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int fd = 0; fd < 3; fd++) EXPECT_EQ(LinkTarget(fds + "/" + std::to_string(fd)), "/dev/null") << fd;
    // Compared by link target, because an inherited file could have any number in the service.
    for (const auto& entry : std::filesystem::directory_iterator(fds))
        EXPECT_NE(LinkTarget(entry.path().string()), marker) << entry.path();
    close(held);

    EXPECT_EQ(StopSupportService(), 0);
    EXPECT_TRUE(WaitFor(IsSupportServiceRunning, 0));
    // The service stops counting as running before its process has ended, so this waits up to 30
    // seconds for the process itself. A zombie still answers signal 0, which is why state Z ends
    // the loop as well.
    for (int waited = 0; waited < 30000 && kill(pid, 0) == 0 && ParentOf(pid) > 0; waited += 50) {
        std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
        if (stat.empty() || stat.find(") Z") != std::string::npos) break;
        usleep(50 * 1000);
    }
    // Nothing to stop now.
    EXPECT_EQ(StopSupportService(), 1);

    // Automatic start: the RunServices value names helvnd in the panel's folder.
    ServiceState state;
    EXPECT_EQ(EnableServiceAutoStart(), 0);
    EXPECT_EQ(ReadFileText(dir.registry),
              "[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices]\nHelvaneSupportService=" + helvnd + "\n");
    ASSERT_EQ(QueryServiceState(&state), 0);
    EXPECT_EQ(state.autoStart, 1);
    EXPECT_EQ(DisableServiceAutoStart(), 0);
    EXPECT_EQ(ReadFileText(dir.registry), "[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices]\n");
    // Disabling again finds no value to remove and still succeeds.
    EXPECT_EQ(DisableServiceAutoStart(), 0);
    ASSERT_EQ(QueryServiceState(&state), 0);
    EXPECT_EQ(state.autoStart, 0);

    SetPanelProgramFolderForTest(nullptr);
    unsetenv("HELVN_SERVICE_MANAGER");
}

}  // namespace

// The overload taking an int returns the state code and stores existence separately. That tells
// the -1 results apart: exists 1 is an installed unit in an unlisted state, 0 a unit that is not
// installed, -1 a query that could not run.
TEST(ServiceControlSystemd, StateCodesFromTheUnitsActiveState)
{
    RecordingSystemctl systemctl;
    struct Case {
        const char* show;
        int state;
        int exists;
    } const cases[] = {
        {"LoadState=loaded\nActiveState=active\n", HV_SERVICE_RUNNING, 1},
        {"LoadState=loaded\nActiveState=reloading\n", HV_SERVICE_RUNNING, 1},
        {"LoadState=loaded\nActiveState=activating\n", HV_SERVICE_START_PENDING, 1},
        {"LoadState=loaded\nActiveState=deactivating\n", HV_SERVICE_STOP_PENDING, 1},
        {"LoadState=loaded\nActiveState=inactive\n", HV_SERVICE_STOPPED, 1},
        {"LoadState=loaded\nActiveState=failed\n", HV_SERVICE_STOPPED, 1},
        {"LoadState=loaded\nActiveState=maintenance\n", -1, 1},
        {"LoadState=not-found\nActiveState=inactive\n", -1, 0},
    };
    for (const Case& c : cases) {
        WriteFileText(systemctl.show, c.show, 0600);
        // 99 is no expected value, so a call that leaves exists unwritten is noticed.
        int exists = 99;
        EXPECT_EQ(QueryServiceState(&exists), c.state) << c.show;
        EXPECT_EQ(exists, c.exists) << c.show;
    }
    // systemctl that cannot run: neither state nor existence is known.
    setenv("HELVN_SYSTEMCTL", (systemctl.dir.root + "/nothing-here").c_str(), 1);
    int exists = 99;
    EXPECT_EQ(QueryServiceState(&exists), -1);
    EXPECT_EQ(exists, -1);
}

// No helvnd runs here: the test plays the service by holding the named stop event, from which the
// state is worked out. No event means stopped, an event that is not set means running, and a set
// one means stop pending.
TEST(ServiceControlConsole, StateCodeFollowsTheStopEvent)
{
    ShellTestFolder dir;
    dir.ApplyToThisProcess();
    setenv("HELVN_SERVICE_MANAGER", "none", 1);
    int exists = 99;
    EXPECT_EQ(QueryServiceState(&exists), HV_SERVICE_STOPPED);
    // Without systemd there is no unit to look up, and the service counts as existing even while
    // stopped.
    EXPECT_EQ(exists, 1);

    // A run holds the event: running. Asked to stop, it is stopping until it
    // lets the event go: no longer running, and not yet stopped.
    NamedEvent* run = CreateNamedStopEvent();
    ASSERT_NE(run, nullptr);
    ServiceState state;
    EXPECT_EQ(QueryServiceState(&exists), HV_SERVICE_RUNNING);
    ASSERT_EQ(QueryServiceState(&state), 0);
    EXPECT_EQ(state.running, 1);
    EXPECT_EQ(IsSupportServiceRunning(), 1);

    // Stopping sets the event and does not wait for the holder to finish, so the event is still
    // there and set in the checks below.
    EXPECT_EQ(StopSupportService(), 0);
    EXPECT_EQ(QueryServiceState(&exists), HV_SERVICE_STOP_PENDING);
    ASSERT_EQ(QueryServiceState(&state), 0);
    EXPECT_EQ(state.running, 0);
    EXPECT_EQ(IsSupportServiceRunning(), 0);
    EXPECT_EQ(NamedStopEventExists(), 1);
    EXPECT_EQ(IsNamedEventSet(run), 1);

    // Closing the handle stands for the service ending: the event goes with its holder, and the
    // state moves from stop pending to stopped.
    CloseNamedEvent(run);
    EXPECT_EQ(QueryServiceState(&exists), HV_SERVICE_STOPPED);
    EXPECT_EQ(IsSupportServiceRunning(), 0);
    unsetenv("HELVN_SERVICE_MANAGER");
}
