// The built-in picker in the panel's own window: the real helvngui under
// Xvfb, driven by xdotool clicks and keys as a user would. The panel's PATH
// holds no zenity, so it falls back to the built-in picker. What the screen
// shows is read back through Xlib; a close request is the client message a
// window manager sends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_shell_process.h"
#include "tests/support/hv_xvfb.h"

// Xlib last: its macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Deadlines for a loaded two-core machine.
const int kStepMs = 60000;
const int kStartMs = 300000;

struct Pixel {
    int r, g, b;
};

class PanelScreen {
public:
    explicit PanelScreen(const std::string& display) { x_ = XOpenDisplay(display.c_str()); }
    ~PanelScreen()
    {
        if (x_) XCloseDisplay(x_);
    }
    bool ok() const { return x_ != nullptr; }

    Pixel At(int x, int y)
    {
        XImage* image = XGetImage(x_, DefaultRootWindow(x_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return Pixel{-1, -1, -1};
        const unsigned long p = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return Pixel{(int)((p >> 16) & 255), (int)((p >> 8) & 255), (int)(p & 255)};
    }

    // The pixels of a region, to see it change.
    std::vector<unsigned long> Region(int x, int y, int w, int h)
    {
        std::vector<unsigned long> out;
        XImage* image = XGetImage(x_, DefaultRootWindow(x_), x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
        if (!image) return out;
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) out.push_back(XGetPixel(image, i, j));
        XDestroyImage(image);
        return out;
    }

    // The panel's top-level window, by its title.
    Window PanelWindow()
    {
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count)) return 0;
        for (unsigned i = 0; i < count && !found; i++) {
            char* name = nullptr;
            if (XFetchName(x_, children[i], &name) && name) {
                if (std::string(name) == "Helvane Support Server Control Panel") found = children[i];
                XFree(name);
            }
        }
        if (children) XFree(children);
        return found;
    }

    // What a window manager sends when the user closes the window.
    void AskToClose(Window w)
    {
        XEvent e = {};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = (long)XInternAtom(x_, "WM_DELETE_WINDOW", False);
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(x_, w, False, NoEventMask, &e);
        XFlush(x_);
    }

private:
    Display* x_ = nullptr;
};

// The panel's primary buttons ("Get started", "Next", "Save", "Select Folder")
// are blue; the points tested lie on them beside their labels.
bool IsPrimaryBlue(Pixel p)
{
    return p.b > 140 && p.r < 80 && p.b - p.r > 80;
}

// The blue line under the General Settings tab being shown. The panel draws
// it once the tab's page has been drawn: a tab strip that merely changed may
// still be a step of the change before (its colours and this line move a
// frame apart), and a click sent then can fall in the same frame as the one
// before it, where the two count as one.
bool IsTabUnderline(Pixel p)
{
    return p.r < 30 && p.g > 80 && p.g < 110 && p.b > 175 && p.b < 200;
}

bool WaitFor(const std::function<bool()>& condition, int limitMs)
{
    for (uint64_t end = hvtest::NowMs() + (uint64_t)limitMs; hvtest::NowMs() < end; usleep(30 * 1000))
        if (condition()) return true;
    return false;
}

class PanelPickerWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(StartXvfb(&xvfb_, 800, 700), 0);
        // An empty folder for PATH: no zenity, so the panel falls back to its own picker.
        noPrograms_ = dir_.root + "/no-programs";
        picked_ = dir_.root + "/picked";
        ASSERT_EQ(mkdir(noPrograms_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(picked_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((picked_ + "/inside").c_str(), 0755), 0);
        std::vector<std::string> env = dir_.Environment({{"PATH", noPrograms_}});
        env.push_back("DISPLAY=" + xvfb_.Name());
        panel_ = StartProgram(HELVNGUI_PATH, {HELVNGUI_PATH}, env);
        ASSERT_GT(panel_.pid, 0);
        screen_.reset(new PanelScreen(xvfb_.Name()));
        ASSERT_TRUE(screen_->ok());
    }
    void TearDown() override
    {
        if (panel_.pid > 0) KillChild(&panel_);
        screen_.reset();
        StopXvfb(&xvfb_);
    }

    void Xdotool(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string output;
        ASSERT_EQ(RunProgram("/usr/bin/xdotool", argv, {"DISPLAY=" + xvfb_.Name()}, &output, kStepMs), 0) << output;
    }
    void Click(int x, int y) { Xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}); }
    bool BlueAt(int x, int y) { return IsPrimaryBlue(screen_->At(x, y)); }
    bool PanelRuns()
    {
        ReadAvailable(&panel_);
        return WaitForExit(&panel_, 0) == -1;
    }

    XvfbServer xvfb_;
    ShellTestFolder dir_;
    std::string noPrograms_;
    std::string picked_;
    ChildProcess panel_;
    std::unique_ptr<PanelScreen> screen_;
};

// Points on the 800 x 700 window.
const int kQuickStartCancel[2] = {100, 586};
const int kQuickStartGo[2] = {700, 575};
const int kGeneralSettings[2] = {275, 328};
const int kMySql[2] = {440, 198};
const int kAddress[2] = {386, 237};
const int kNextOrSave[2] = {529, 614};
const int kNextOrSaveFace[2] = {486, 605};
const int kTabUnderline[4][2] = {{149, 126}, {252, 126}, {348, 126}, {426, 126}};  // Database .. Logging
const int kLogBrowse[2] = {588, 210};
const int kLookInEnd[2] = {650, 56};  // right of the shown path: the cursor lands after it
const int kSelectFolder[2] = {594, 674};
const int kSelectFolderFace[2] = {541, 664};
const int kPickerCancel[2] = {725, 674};

TEST_F(PanelPickerWindow, PicksCancelsAndClosesOnARequestWhileTheDialogKeepsItsText)
{
    // A first start opens Quick Start; leave it.
    ASSERT_TRUE(WaitFor([&] { return BlueAt(kQuickStartGo[0], kQuickStartGo[1]); }, kStartMs)) << panel_.output;
    Click(kQuickStartCancel[0], kQuickStartCancel[1]);
    ASSERT_TRUE(WaitFor([&] { return !BlueAt(kQuickStartGo[0], kQuickStartGo[1]); }, kStepMs));

    // General Settings: a database address typed, then on to Logging.
    Click(kGeneralSettings[0], kGeneralSettings[1]);
    ASSERT_TRUE(WaitFor([&] { return BlueAt(kNextOrSaveFace[0], kNextOrSaveFace[1]); }, kStepMs));
    auto tabShown = [&](int tab) { return IsTabUnderline(screen_->At(kTabUnderline[tab][0], kTabUnderline[tab][1])); };
    ASSERT_TRUE(WaitFor([&] { return tabShown(0); }, kStepMs));
    // The address row is greyed out until MySQL is chosen.
    const std::vector<unsigned long> greyedAddress = screen_->Region(105, 222, 410, 32);
    Click(kMySql[0], kMySql[1]);
    ASSERT_TRUE(WaitFor([&] { return screen_->Region(105, 222, 410, 32) != greyedAddress; }, kStepMs));
    Click(kAddress[0], kAddress[1]);
    Xdotool({"type", "127.0.0.9"});
    // Each Next only once the page it led to is shown.
    for (int tab = 1; tab < 4; tab++) {
        Click(kNextOrSave[0], kNextOrSave[1]);
        ASSERT_TRUE(WaitFor([&] { return tabShown(tab); }, kStepMs)) << tab;
    }

    auto openPicker = [&] {
        Click(kLogBrowse[0], kLogBrowse[1]);
        return WaitFor([&] { return BlueAt(kSelectFolderFace[0], kSelectFolderFace[1]); }, kStepMs);
    };
    auto pickerClosed = [&] {
        return WaitFor(
            [&] {
                return !BlueAt(kSelectFolderFace[0], kSelectFolderFace[1]) &&
                       BlueAt(kNextOrSaveFace[0], kNextOrSaveFace[1]);
            },
            kStepMs);
    };

    // A folder typed into "Look in:" and entered with Return, then taken.
    ASSERT_TRUE(openPicker());
    Click(kLookInEnd[0], kLookInEnd[1]);
    // Enough ".." to reach "/" from wherever it starts, then the folder wanted.
    std::string climb;
    for (int i = 0; i < 32; i++) climb += "/..";
    Xdotool({"type", climb + picked_});
    // The panel reads keys once a frame: Return stays down until the listing shows the folder entered.
    const std::vector<unsigned long> listing = screen_->Region(20, 112, 760, 60);
    Xdotool({"keydown", "Return"});
    const bool entered = WaitFor([&] { return screen_->Region(20, 112, 760, 60) != listing; }, kStepMs);
    Xdotool({"keyup", "Return"});
    ASSERT_TRUE(entered);
    Click(kSelectFolder[0], kSelectFolder[1]);
    ASSERT_TRUE(pickerClosed());

    // Cancel leaves the chosen path.
    ASSERT_TRUE(openPicker());
    Click(kPickerCancel[0], kPickerCancel[1]);
    ASSERT_TRUE(pickerClosed());

    // Closing the window while the picker is open closes the picker only.
    ASSERT_TRUE(openPicker());
    const Window panelWindow = screen_->PanelWindow();
    ASSERT_NE(panelWindow, 0u);
    screen_->AskToClose(panelWindow);
    ASSERT_TRUE(pickerClosed());
    ASSERT_TRUE(PanelRuns()) << panel_.output;

    // The dialog kept the address and the picked folder: Save writes both.
    const std::string cnf = dir_.data + "/helvnd.cnf";
    Click(kNextOrSave[0], kNextOrSave[1]);
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string text = hvtest::SlurpFile(cnf);
            return text.find("dbaddr = 127.0.0.9") != std::string::npos &&
                   text.find("logpath = " + picked_ + "/helvnd.log") != std::string::npos;
        },
        kStepMs))
        << hvtest::SlurpFile(cnf);
    EXPECT_TRUE(PanelRuns()) << panel_.output;
}

}  // namespace
