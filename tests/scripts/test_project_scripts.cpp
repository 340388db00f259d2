// The project's scripts as a new user meets them: scripts/bench lists every
// benchmark with what it measures and refuses an unknown name, scripts/panel
// without a display says so, all three before any set-up or build; and
// scripts/run's server (run_console_server of scripts/data-env) stops on a
// SIGTERM sent to the script, and when the control panel's restart puts
// another server on the data folder, the script says so and names its log.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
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

class RunScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir(dir.data.c_str(), 0700);
        WriteFileText(
            dir.data + "/helvnd.cnf",
            "[wwwinfo]\x0f\r\nhttpaddr = 127.0.0.1\x0f\r\nhttpport = " + std::to_string(hvtest::FreeLoopbackPort()) +
                "\x0f\r\nhttpisen = 1\x0f\r\nhttpsisen = 0\x0f\r\n[runinfo]\x0f\r\nshowquickstart = 0\x0f\r\n",
            0600);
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
    // scripts/run's last step, on the build's helvnd.
    void StartRun()
    {
        run = StartProgram("/bin/bash",
                           {"bash", "-c", "ROOT=\"$0\"; . \"$0/scripts/data-env\"; run_console_server \"$1\" -console",
                            kSource, HELVND_PATH},
                           env);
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

}  // namespace
