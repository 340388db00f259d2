// The project's scripts as a new user meets them: scripts/bench lists every
// benchmark with what it measures and refuses an unknown name, scripts/panel
// without a display says so, all three before any set-up or build; a second
// scripts/run goes from set-up to its build at once; and scripts/run's server
// (run_console_server of scripts/data-env) stops once on Ctrl-C or a SIGTERM
// sent to the script, does not outlive the script however it dies, ends with
// 1 when its HTTPS port is held, and when the control panel's restart puts
// another server on the data folder, the script says so and names its log.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/hv_named_objects.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_shell_process.h"

namespace {

const std::string kSource = HV_SOURCE_DIR;

std::vector<std::string> BenchNames()
{
    std::vector<std::string> names;
    DIR* d = opendir((kSource + "/bench").c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind("bench_", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".cpp") == 0)
            names.push_back(name.substr(0, name.size() - 4));
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The first line of a bench file's header comment, without the "// ".
std::string FirstCommentLine(const std::string& name)
{
    const std::string text = ReadFileText(kSource + "/bench/" + name + ".cpp");
    if (text.rfind("// ", 0) != 0) return std::string();
    return text.substr(3, text.find('\n') - 3);
}

// A checkout of its own with copies of the scripts under test and the bench
// sources, and a scripts/setup that only leaves a mark: a script that went on
// to set up or build shows it, and changes nothing of the real checkout.
struct ScriptTree {
    ShellTestFolder dir;
    std::string root;

    explicit ScriptTree(const std::vector<std::string>& scripts)
    {
        root = dir.root + "/checkout";
        for (const char* folder : {"", "/scripts", "/bench"}) mkdir((root + folder).c_str(), 0700);
        for (const std::string& s : scripts)
            WriteFileText(root + "/scripts/" + s, ReadFileText(kSource + "/scripts/" + s), 0755);
        for (const std::string& b : BenchNames())
            WriteFileText(root + "/bench/" + b + ".cpp", ReadFileText(kSource + "/bench/" + b + ".cpp"));
        WriteFileText(root + "/scripts/setup", "#!/bin/sh\ntouch \"$(dirname \"$0\")/../setup-ran\"\n", 0755);
    }
    int Run(const std::string& script, const std::vector<std::string>& args, std::string* output)
    {
        std::vector<std::string> argv = {"bash", root + "/scripts/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram("/bin/bash", argv, dir.Environment(), output, 120000);
    }
    bool SetupRan() const { return access((root + "/setup-ran").c_str(), F_OK) == 0; }
};

// scripts/fuzz run alone installs what is missing first; run by scripts/test,
// which has just done so, it does not again. (This checkout has no sources:
// the script stops at its configuration either way.)
TEST(FuzzScript, SetsUpAloneButNotAgainAfterTheTestScript)
{
    for (const bool afterTests : {false, true}) {
        SCOPED_TRACE(afterTests ? "after scripts/test" : "alone");
        ScriptTree tree({"fuzz"});
        std::vector<std::string> argv = {"env"};
        if (afterTests) argv.push_back("HELVN_SETUP_DONE=1");
        argv.insert(argv.end(), {"bash", tree.root + "/scripts/fuzz"});
        std::string output;
        EXPECT_NE(RunProgram("/usr/bin/env", argv, tree.dir.Environment(), &output, 120000), 0) << output;
        EXPECT_EQ(!afterTests, tree.SetupRan()) << output;
    }
}

TEST(BenchScript, ListsEveryBenchmarkAndRefusesAnUnknownNameBeforeSetup)
{
    const std::vector<std::string> names = BenchNames();
    ASSERT_GT(names.size(), 10u);
    ScriptTree tree({"bench"});
    for (const char* option : {"--list", "--help"}) {
        SCOPED_TRACE(option);
        std::string output;
        ASSERT_EQ(tree.Run("bench", {option}, &output), 0) << output;
        for (const std::string& name : names) {
            const std::string description = FirstCommentLine(name);
            EXPECT_FALSE(description.empty()) << "bench/" << name << ".cpp has no header comment";
            EXPECT_NE(output.find(name + "\n    " + description + "\n"), std::string::npos) << name << "\n" << output;
        }
    }
    EXPECT_FALSE(tree.SetupRan());

    // One unknown name among known ones refuses them all, with the list.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"no_such_bench"}, {names[0], "--frobnicate"}}) {
        SCOPED_TRACE(args.back());
        std::string output;
        EXPECT_EQ(tree.Run("bench", args, &output), 1) << output;
        EXPECT_NE(output.find("no benchmark is named " + args.back()), std::string::npos) << output;
        EXPECT_NE(output.find(names.back() + "\n    "), std::string::npos) << output;
    }
    EXPECT_FALSE(tree.SetupRan());
}

TEST(PanelScript, WithoutADisplaySaysSoBeforeSetup)
{
    ScriptTree tree({"panel", "data-env"});
    std::string output;
    EXPECT_EQ(tree.Run("panel", {}, &output), 1) << output;
    EXPECT_NE(output.find("scripts/panel: no display (DISPLAY is not set)"), std::string::npos) << output;
    EXPECT_FALSE(tree.SetupRan());
}

// run_console_server of scripts/data-env on the build's helvnd -console.
ChildProcess StartRunConsoleServer(const std::vector<std::string>& env, bool ownGroup = false)
{
    return StartProgram("/bin/bash",
                        {"bash", "-c", "ROOT=\"$0\"; . \"$0/scripts/data-env\"; run_console_server \"$1\" -console",
                         kSource, HELVND_PATH},
                        env, ownGroup);
}

// The lines of helvnd.cnf; the loader completes the rest.
void WriteCnf(const std::string& data, const std::vector<std::string>& lines)
{
    std::string text = "[wwwinfo]\x0f\r\n";
    for (const std::string& line : lines) text += line + "\x0f\r\n";
    text += "[runinfo]\x0f\r\nshowquickstart = 0\x0f\r\n";
    mkdir(data.c_str(), 0700);
    WriteFileText(data + "/helvnd.cnf", text, 0600);
}

// How often the data folder's log says the server stopped in order.
int OrderlyStops(const std::string& data)
{
    const std::string text = ReadFileText(data + "/logs/helvnd.log");
    const std::string line = "] Helvane Support Service stopped\r\n";
    int seen = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) seen++;
    return seen;
}

// Waits for the child's end without reading its output to the end: a server
// it left behind keeps the pipe open. Its code as WaitForExit, -1 on time-out.
int WaitForEndOnly(ChildProcess* child, int limitMs)
{
    for (uint64_t end = hvtest::NowMs() + (uint64_t)limitMs; hvtest::NowMs() < end; usleep(20000)) {
        ReadAvailable(child);
        int status = 0;
        if (waitpid(child->pid, &status, WNOHANG) != child->pid) continue;
        child->pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return -1;
}

// A child that a failed check would leave running is killed at the end.
struct KilledAtEnd {
    ChildProcess* child;
    ~KilledAtEnd() { KillChild(child); }
};

class RunScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteCnf(dir.data, {"httpaddr = 127.0.0.1", "httpport = " + std::to_string(hvtest::FreeLoopbackPort()),
                            "httpisen = 1", "httpsisen = 0"});
        env = dir.Environment();
    }
    // A server left running by a failed check would hold the folder: killed.
    void TearDown() override
    {
        for (int i = 0; i < 3; i++) {
            const std::string holder = Holder();
            if (holder.empty()) break;
            kill(atoi(holder.c_str()), SIGKILL);
            usleep(200000);
        }
        if (run.pid > 0) KillChild(&run);
        if (other.pid > 0) KillChild(&other);
    }
    // scripts/run's last step, on the build's helvnd; with ownGroup the
    // script leads its process group, as a terminal's foreground job.
    void StartRun(bool ownGroup = false)
    {
        run = StartRunConsoleServer(env, ownGroup);
        ASSERT_GT(run.pid, 0);
    }
    // Until the log says the server's web interface started (a fresh one has
    // the whole line once per start).
    bool WaitForStarts(int starts)
    {
        const std::string log = dir.data + "/logs/helvnd.log";
        for (uint64_t end = hvtest::NowMs() + 300000; hvtest::NowMs() < end; usleep(50000)) {
            const std::string text = ReadFileText(log);
            int seen = 0;
            for (size_t at = text.find("Successfully started Web interface"); at != std::string::npos;
                 at = text.find("Successfully started Web interface", at + 1))
                seen++;
            if (seen >= starts) return true;
            ReadAvailable(&run);
        }
        return false;
    }
    // The data folder's lock holder, as the script finds it.
    std::string Holder()
    {
        std::string output;
        RunProgram("/bin/bash", {"bash", "-c", "ROOT=\"$0\"; . \"$0/scripts/data-env\"; data_folder_holder", kSource},
                   env, &output, 60000);
        while (!output.empty() && output.back() == '\n') output.pop_back();
        return output;
    }
    ShellTestFolder dir;
    std::vector<std::string> env;
    ChildProcess run, other;
};

TEST_F(RunScript, SigtermReachesHelvndOnceAndItsCodeIsTheScripts)
{
    StartRun();
    ASSERT_TRUE(WaitForStarts(1)) << run.output;
    const std::string holder = Holder();
    ASSERT_FALSE(holder.empty());
    EXPECT_NE(atoi(holder.c_str()), run.pid) << "helvnd runs as a child, not in the script's place";
    kill(run.pid, SIGTERM);
    EXPECT_EQ(WaitForExit(&run, 300000), 0) << run.output;
    run.pid = -1;
    EXPECT_EQ(Holder(), "");
    EXPECT_EQ(run.output.find("scripts/run:"), std::string::npos) << run.output;
}

// The control panel's restart: it sets the run's stop event, and once the
// run is gone starts a helvnd of its own on the same folders.
TEST_F(RunScript, SaysWhenTheControlPanelsRestartTookTheDataFolder)
{
    StartRun();
    ASSERT_TRUE(WaitForStarts(1)) << run.output;
    dir.ApplyToThisProcess();
    NamedEvent* event = OpenNamedStopEvent();
    ASSERT_TRUE(event);
    ASSERT_EQ(SetNamedEvent(event), 0);
    CloseNamedEvent(event);
    for (uint64_t end = hvtest::NowMs() + 300000; NamedStopEventExists() && hvtest::NowMs() < end;) usleep(50000);
    ASSERT_FALSE(NamedStopEventExists()) << run.output;
    other = StartProgram(HELVND_PATH, {HELVND_PATH, "-console"}, env);
    ASSERT_GT(other.pid, 0);

    EXPECT_EQ(WaitForExit(&run, 300000), 0) << run.output;
    run.pid = -1;
    EXPECT_NE(run.output.find("scripts/run: another helvnd (pid " + std::to_string(other.pid) +
                              ") now runs on the data folder " + dir.data),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("it logs to " + dir.data + "/logs/helvnd.log"), std::string::npos) << run.output;
    ASSERT_TRUE(WaitForStarts(2)) << other.output;
    kill(other.pid, SIGINT);
    EXPECT_EQ(WaitForExit(&other, 300000), 0) << other.output;
    other.pid = -1;
}

// Ctrl-C goes to the terminal's whole foreground group, which is the script:
// helvnd, in a group of its own, gets it once, through the script, and stops
// in order (a second SIGINT would end its stop at once, with 130).
TEST_F(RunScript, CtrlCToTheForegroundGroupStopsHelvndOnce)
{
    StartRun(true);
    ASSERT_TRUE(WaitForStarts(1)) << run.output;
    ASSERT_EQ(kill(-run.pid, SIGINT), 0);
    EXPECT_EQ(WaitForExit(&run, 300000), 0) << run.output;
    run.pid = -1;
    EXPECT_EQ(Holder(), "");
    EXPECT_EQ(OrderlyStops(dir.data), 1);
}

// However the script dies, no helvnd is left holding the data folder and its
// ports. Ctrl-\ (SIGQUIT, which bash itself ignores) stops helvnd in order and
// the script ends with its code; a SIGKILL, which no trap sees, reaches
// helvnd as its parent-death signal.
TEST_F(RunScript, TheScriptsDeathLeavesNoHelvndBehind)
{
    const struct {
        int signal;
        int scriptCode;
    } cases[] = {{SIGQUIT, 0}, {SIGKILL, 128 + SIGKILL}};
    int starts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        StartRun();
        ASSERT_TRUE(WaitForStarts(++starts)) << run.output;
        ASSERT_FALSE(Holder().empty());
        kill(run.pid, c.signal);
        EXPECT_EQ(WaitForEndOnly(&run, 300000), c.scriptCode) << run.output;
        for (uint64_t end = hvtest::NowMs() + 300000; !Holder().empty() && hvtest::NowMs() < end;) usleep(100000);
        EXPECT_EQ(Holder(), "");
        EXPECT_EQ(OrderlyStops(dir.data), starts);
        KillChild(&run);
    }
}

// A stop signal that arrives as the server ends, before or after the script
// reaped it, leaves the server's own code as the script's.
TEST_F(RunScript, ASignalAsTheServerEndsKeepsItsCode)
{
    for (int round = 0; round < 10; round++) {
        std::string output;
        int rc = RunProgram("/bin/bash",
                            {"bash", "-c",
                             "ROOT=\"$0\"; . \"$0/scripts/data-env\"; run_console_server sh -c 'trap \"\" TERM; kill "
                             "-TERM $PPID; exit 3'",
                             kSource},
                            env, &output, 60000);
        ASSERT_EQ(rc, 3) << "round " << round << "\n" << output;
    }
}

// A new data folder with HTTPS alone, on a port that something else holds: a
// plain socket, then (as a new user met it) the helvnd of another data
// folder. The console says that the port could not be bound and names it, and
// the run ends with 1 soon after the failed start, run directly and through
// the script.
TEST_F(RunScript, HttpsStartOnAHeldPortEndsWith1)
{
    const std::string port = std::to_string(hvtest::FreeLoopbackPort());
    const std::vector<std::string> httpsOnly = {"httpisen = 0", "httpsisen = 1", "httpsport = " + port};
    int socketHolder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons((uint16_t)atoi(port.c_str()));
    ASSERT_EQ(bind(socketHolder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(socketHolder, 1), 0);

    ShellTestFolder otherFolder;
    ChildProcess other;
    KilledAtEnd otherGuard{&other};
    for (const char* holder : {"a plain socket", "another data folder's helvnd"}) {
        SCOPED_TRACE(holder);
        if (holder != std::string("a plain socket")) {
            close(socketHolder);
            WriteCnf(otherFolder.data, httpsOnly);
            other = StartProgram(HELVND_PATH, {HELVND_PATH, "-console"}, otherFolder.Environment());
            bool started = false;
            for (uint64_t end = hvtest::NowMs() + 300000; !started && hvtest::NowMs() < end; usleep(50000)) {
                ReadAvailable(&other);
                started =
                    ReadFileText(otherFolder.data + "/logs/helvnd.log").find("Successfully started Web interface") !=
                    std::string::npos;
            }
            ASSERT_TRUE(started) << other.output;
        }
        for (bool throughScript : {false, true}) {
            SCOPED_TRACE(throughScript ? "through run_console_server" : "helvnd -console");
            ShellTestFolder fresh;
            WriteCnf(fresh.data, httpsOnly);
            ChildProcess child = throughScript
                                     ? StartRunConsoleServer(fresh.Environment())
                                     : StartProgram(HELVND_PATH, {HELVND_PATH, "-console"}, fresh.Environment());
            KilledAtEnd childGuard{&child};
            ASSERT_GT(child.pid, 0);
            bool failed = false;
            for (uint64_t end = hvtest::NowMs() + 300000; !failed && child.outFd >= 0 && hvtest::NowMs() < end;
                 usleep(20000)) {
                ReadAvailable(&child);
                failed = child.output.find("[web] mg_start FAILED.") != std::string::npos;
            }
            ASSERT_TRUE(failed) << child.output;
            EXPECT_EQ(WaitForEndOnly(&child, 10000), 1) << child.output;
            ReadAvailable(&child);
            EXPECT_NE(child.output.find("cannot bind to " + port + "s: 98"), std::string::npos) << child.output;
            EXPECT_NE(child.output.find("mg_start FAILED. listening_ports=\"" + port + "s\""), std::string::npos)
                << child.output;
        }
    }
    kill(other.pid, SIGINT);
    EXPECT_EQ(WaitForExit(&other, 300000), 0) << other.output;
}

// The second scripts/run finds every package there: set-up asks dpkg once,
// installs nothing and the build starts within 3 s. Stubs first on PATH stand
// for the build (it leaves a mark and fails, so the script ends there) and
// for every installer, so that this never installs anything; dpkg-query is
// the real one, counted. A moment of load on a shared machine can stretch
// one run, so the time is taken over a few runs: a set-up that makes every
// run slow fails them all.
TEST(RunScriptSecondRun, ReachesItsBuildStepWithin3sOfSetup)
{
    ScriptTree tree({"run", "data-env"});
    WriteFileText(tree.root + "/scripts/setup", ReadFileText(kSource + "/scripts/setup"), 0755);
    DIR* lists = opendir((kSource + "/scripts/packages.d").c_str());
    ASSERT_TRUE(lists);
    while (dirent* e = readdir(lists))
        if (e->d_name[0] != '.')
            WriteFileText(tree.root + "/scripts/packages.d/" + e->d_name,
                          ReadFileText(kSource + "/scripts/packages.d/" + e->d_name));
    closedir(lists);
    const std::string stubs = tree.dir.root + "/stubs", built = tree.root + "/build-reached",
                      installed = tree.root + "/install-tried", asked = tree.root + "/dpkg-asked";
    WriteFileText(stubs + "/cmake", "#!/bin/sh\ntouch '" + built + "'\nexit 1\n", 0755);
    for (const char* installer : {"apt-get", "sudo", "npm"})
        WriteFileText(stubs + "/" + installer, "#!/bin/sh\necho \"$0 $*\" >> '" + installed + "'\nexit 1\n", 0755);
    WriteFileText(stubs + "/dpkg-query", "#!/bin/sh\necho >> '" + asked + "'\nexec /usr/bin/dpkg-query \"$@\"\n", 0755);
    const std::vector<std::string> env = tree.dir.Environment({{"PATH", stubs + ":/usr/bin:/bin"}});
    uint64_t fastest = UINT64_MAX;
    for (int run = 1; run <= 6 && fastest > 3000; run++) {
        SCOPED_TRACE(run);
        unlink(built.c_str());
        unlink(asked.c_str());
        std::string output;
        const uint64_t start = hvtest::NowMs();
        EXPECT_EQ(RunProgram("/bin/bash", {"bash", tree.root + "/scripts/run"}, env, &output, 300000), 1) << output;
        const uint64_t elapsed = hvtest::NowMs() - start;
        ASSERT_EQ(ReadFileText(installed), "") << "packages are missing here: run scripts/setup first\n" << output;
        ASSERT_EQ(access(built.c_str(), F_OK), 0) << output;
        EXPECT_EQ(ReadFileText(asked), "\n") << "dpkg-query runs once";
        EXPECT_NE(output.find("setup: all "), std::string::npos) << output;
        if (run > 1) fastest = std::min(fastest, elapsed);
    }
    EXPECT_LE(fastest, 3000u);
}

}  // namespace
