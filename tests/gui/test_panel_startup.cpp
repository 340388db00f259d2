// The panel's start-up: one panel per run folder, helvnd.cnf restored from
// its ".bak" without replacing anything, the seal key checked as helvnd
// checks it, and no display reported. helvngui runs as a real process.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <string>

#include "core/hv_config_file.h"
#include "guisource/panel/hv_general_settings_pages.h"
#include "guisource/panel/hv_panel_session.h"
#include "guisource/panelcore/hv_panel_instance.h"
#include "tests/gui/hv_panel_harness.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_shell_process.h"
#include "tests/support/hv_xvfb.h"

namespace {

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A test folder whose data folder exists already.
void MakeDataFolder(const ShellTestFolder& dir)
{
    mkdir(dir.data.c_str(), 0750);
}

std::vector<std::string> WithDisplay(const ShellTestFolder& dir, const std::string& display)
{
    std::vector<std::string> env = dir.Environment();
    env.push_back("DISPLAY=" + display);
    return env;
}

// Waits until a process has bound the panel name of dir's run folder (an
// abstract unix socket, listed in /proc/net/unix with a leading "@").
bool WaitForPanelName(const ShellTestFolder& dir, int limitMs)
{
    dir.ApplyToThisProcess();
    char name[256];
    if (GetPanelInstanceName(name, sizeof name) != 0) return false;
    for (uint64_t end = hvtest::NowMs() + (uint64_t)limitMs; hvtest::NowMs() < end; usleep(20 * 1000)) {
        std::ifstream in("/proc/net/unix");
        for (std::string line; std::getline(in, line);) {
            size_t at = line.rfind(" @");
            if (at != std::string::npos && line.compare(at + 2, std::string::npos, name) == 0) return true;
        }
    }
    return false;
}

// A message box's text with its line breaks taken out: a break after a '/'
// was inside a path, any other stood for a blank.
std::string Unbroken(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c != '\n')
            out += c;
        else if (out.empty() || out.back() != '/')
            out += ' ';
    }
    return out;
}

}  // namespace

TEST(PanelStartup, ASecondPanelLeavesAtOnceAndTheFirstRunsOn)
{
    XvfbServer xvfb;
    ASSERT_EQ(StartXvfb(&xvfb, 800, 700), 0);
    ShellTestFolder dir;
    ChildProcess first = StartProgram(HELVNGUI_PATH, {HELVNGUI_PATH}, WithDisplay(dir, xvfb.Name()));
    ASSERT_GT(first.pid, 0);
    // The first panel holds its name once it is up.
    ASSERT_TRUE(WaitForPanelName(dir, 300000));
    ReadAvailable(&first);
    ASSERT_EQ(WaitForExit(&first, 0), -1) << first.output;

    std::string output;
    EXPECT_EQ(RunProgram(HELVNGUI_PATH, {HELVNGUI_PATH}, WithDisplay(dir, xvfb.Name()), &output, 120000), 0);
    EXPECT_EQ(output, "");
    EXPECT_EQ(WaitForExit(&first, 500), -1);  // still running

    // A panel of another run folder is not a second instance.
    ShellTestFolder other;
    std::vector<std::string> env = WithDisplay(other, xvfb.Name());
    ChildProcess beside = StartProgram(HELVNGUI_PATH, {HELVNGUI_PATH}, env);
    EXPECT_TRUE(WaitForPanelName(other, 300000));
    EXPECT_EQ(WaitForExit(&beside, 0), -1);
    KillChild(&beside);
    KillChild(&first);
    StopXvfb(&xvfb);
}

TEST(PanelStartup, WithoutADisplayItSaysWhyAndExitsOne)
{
    ShellTestFolder dir;
    std::vector<std::string> env = dir.Environment();
    std::string output;
    EXPECT_EQ(RunProgram(HELVNGUI_PATH, {HELVNGUI_PATH}, env, &output, 120000), 1);
    EXPECT_NE(output.find("helvngui: the window could not be opened: "), std::string::npos) << output;
    EXPECT_NE(output.find("DISPLAY"), std::string::npos) << output;
}

TEST(PanelStartup, ASealKeyFileHelvndWouldRefuseStopsThePanel)
{
    XvfbServer xvfb;
    ASSERT_EQ(StartXvfb(&xvfb, 800, 700), 0);
    ShellTestFolder dir;
    MakeDataFolder(dir);
    WriteFile(dir.data + "/helvnd.sealkey", std::string(31, 'k'));
    std::string output;
    EXPECT_EQ(RunProgram(HELVNGUI_PATH, {HELVNGUI_PATH}, WithDisplay(dir, xvfb.Name()), &output, 120000), 1);
    EXPECT_NE(output.find("helvngui: "), std::string::npos);
    EXPECT_NE(output.find("32"), std::string::npos) << output;
    EXPECT_FALSE(std::ifstream(dir.data + "/helvnd.cnf").good());  // nothing was written
    StopXvfb(&xvfb);
}

class PanelConfigRestore : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.ApplyToThisProcess();
        MakeDataFolder(dir);
    }
    int StartSession()
    {
        char message[512];
        int result = StartPanelSession(&session, message, sizeof message);
        if (result == 0) started = true;
        return result;
    }
    void TearDown() override
    {
        if (started) EndPanelSession(&session);
    }
    ShellTestFolder dir;
    PanelSession session;
    bool started = false;
    const std::string eol = "\x0f\r\n";
};

TEST_F(PanelConfigRestore, AMissingFileComesBackFromItsBackupAsPrivate)
{
    const std::string cnf = dir.data + "/helvnd.cnf";
    WriteFile(cnf + ".bak", "[wwwinfo]" + eol + "httpport = 8123" + eol + "httpsisen = 0" + eol);
    chmod((cnf + ".bak").c_str(), 0644);
    ASSERT_EQ(StartSession(), 0);
    struct stat st;
    ASSERT_EQ(stat(cnf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(session.config.httpport, 8123u);
}

TEST_F(PanelConfigRestore, AnExistingFileIsNeverReplaced)
{
    const std::string cnf = dir.data + "/helvnd.cnf";
    WriteFile(cnf, "[wwwinfo]" + eol + "httpport = 8001" + eol);
    WriteFile(cnf + ".bak", "[wwwinfo]" + eol + "httpport = 8002" + eol);
    ASSERT_EQ(StartSession(), 0);
    EXPECT_EQ(session.config.httpport, 8001u);
}

TEST_F(PanelConfigRestore, AFolderInItsPlaceGivesTheDefaultsAndNothingIsWritten)
{
    const std::string cnf = dir.data + "/helvnd.cnf";
    ASSERT_EQ(mkdir(cnf.c_str(), 0700), 0);
    WriteFile(cnf + ".bak", "[wwwinfo]" + eol + "httpport = 8002" + eol);
    ServiceConfig defaults;
    defaults.Init();
    ASSERT_EQ(StartSession(), 0);
    EXPECT_NE(session.configLoad, 0);
    EXPECT_EQ(session.config.httpport, defaults.httpport);
    defaults.Release();
    struct stat st;
    ASSERT_EQ(stat(cnf.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(hvtest::SlurpFile(cnf + ".bak"), "[wwwinfo]" + eol + "httpport = 8002" + eol);
}

// A helvnd.cnf of which no line can be read: the panel says so as it opens,
// shows the defaults, and no save of the settings writes over the file or its
// ".bak".
TEST(PanelStartup, ADamagedSettingsFileIsNeverSavedOver)
{
    PanelHarness h;
    const std::string cnf = h.folder().data + "/helvnd.cnf";
    mkdir(h.folder().data.c_str(), 0750);
    std::mt19937 random(100);
    std::string damaged(4000, 'x');
    for (char& c : damaged) c = (char)(1 + random() % 255);
    const std::string good = "[wwwinfo]\x0f\r\nhttpport = 8002\x0f\r\n";
    WriteFile(cnf, damaged);
    WriteFile(cnf + ".bak", good);
    PanelHarness::Options options;
    options.writeConfig = false;
    ASSERT_EQ(h.Start(options), 0) << h.Error();
    EXPECT_EQ(h.session()->configLoad, HV_CNF_DAMAGED_NO_SETTING);
    ASSERT_TRUE(h.WaitForText("helvnd.cnf is damaged (no line of it can be read as a setting).", 60))
        << h.VisibleTexts();
    EXPECT_TRUE(h.ShowsText("does not save over it")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Ok"), 0) << h.VisibleTexts();
    h.Frames(2);
    ASSERT_EQ(h.Click("General Settings ..."), 0) << h.VisibleTexts();
    h.Frames(3);
    GetGeneralSettingsDialogState()->tabRequest = 4;
    h.Frames(3);
    ASSERT_EQ(h.Click("Save"), 0) << h.VisibleTexts();
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("Settings not saved")) << h.VisibleTexts();
    // The panel's other saves of the file meet the same refusal.
    errno = 0;
    EXPECT_EQ(SaveConfigFile(&h.session()->config), -1);
    EXPECT_EQ(errno, HV_CNF_DAMAGED_ERRNO);
    EXPECT_TRUE(hvtest::SlurpFile(cnf) == damaged);
    EXPECT_EQ(hvtest::SlurpFile(cnf + ".bak"), good);
}

// First tries at a settings file by hand, each in a fresh folder no service
// has started on, opened by the panel in a window under Xvfb and left alone:
// a misspelt or unknown key is named as damage and the file left as it is; a
// file of only a comment is kept whole before the panel's start rewrites it
// (as helvnd.cnf.bak, or under a dated name beside an existing one), and the
// panel names the copy.
TEST(PanelStartup, HandWrittenSettingsAreKeptOrRefusedAsThePanelOpens)
{
    const std::string older = "[wwwinfo]\x0f\r\nhttpport = 8002\x0f\r\n";
    struct {
        const char* what;
        std::string bytes;
        bool refused, bakBefore;
    } cases[] = {
        {"a typo after [wwwinfo] and LF", "[wwwinfo]\nhttport = 8300", true, false},
        {"the same typo with the file's own line ends", "[wwwinfo]\x0f\r\nhttport = 8300\x0f\r\n", true, false},
        {"unknown keys after [wwwinfo] and LF", "[wwwinfo]\nfoo = 1\nbar = 2", true, false},
        {"a comment", "# settings go here later", false, false},
        {"a comment beside a .bak", "# settings go here later\n", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PanelHarness h;
        const std::string cnf = h.folder().data + "/helvnd.cnf";
        mkdir(h.folder().data.c_str(), 0750);
        WriteFile(cnf, c.bytes);
        if (c.bakBefore) WriteFile(cnf + ".bak", older);
        PanelHarness::Options options = PanelHarness::DrawnOptions();
        options.writeConfig = false;
        ASSERT_EQ(h.Start(options), 0) << h.Error();
        ASSERT_TRUE(h.windowed());
        if (c.refused) {
            ASSERT_TRUE(h.WaitForText("helvnd.cnf is damaged (no line of it can be read as a setting).", 60))
                << h.VisibleTexts();
            EXPECT_TRUE(hvtest::SlurpFile(cnf) == c.bytes);
            EXPECT_FALSE(std::ifstream(cnf + ".bak").good());
            continue;
        }
        const std::vector<std::string> dated = hvtest::DatedConfigCopies(cnf);
        ASSERT_EQ(c.bakBefore ? 1u : 0u, dated.size());
        const std::string kept = c.bakBefore ? dated[0] : cnf + ".bak";
        ASSERT_TRUE(h.WaitForText("was kept as", 60)) << h.VisibleTexts();
        h.Frames(3);  // the box has settled at its size
        const UiProbeItem* box = nullptr;
        for (const UiProbeItem& item : h.Items())
            if (item.kind == "messagebox" && item.visible) box = &item;
        ASSERT_NE(box, nullptr) << h.VisibleTexts();
        EXPECT_NE(
            Unbroken(box->wholeText).find("The whole of helvnd.cnf was kept as " + kept + " before it was rewritten"),
            std::string::npos)
            << box->wholeText;
        // The box fits the window.
        EXPECT_GE(box->min.x, 0) << box->max.x;
        EXPECT_LE(box->max.x, 800) << box->min.x;
        if (!c.bakBefore) {
            h.Screenshot("settings-file-kept");
            h.Frame();
            EXPECT_TRUE(h.ShotSaved());
        }
        EXPECT_TRUE(hvtest::SlurpFile(kept) == c.bytes);
        if (c.bakBefore) {
            EXPECT_EQ(hvtest::SlurpFile(cnf + ".bak"), older);
        }
        EXPECT_NE(hvtest::SlurpFile(cnf).find("cnfver = 2\x0f\r\n"), std::string::npos);
    }
}
