// hv_panel_harness.h - the control panel under test: a panel session in its
// own temporary data, run and registry folders (helvnd from the build, no
// service manager, free loopback ports), drawn frame by frame either headless
// or into a real window on a private Xvfb, with the widgets' probe attached
// and input written between frames. Pickers answer from a queue, or the
// built-in picker runs for real, its frames drawn by the harness while a
// driver clicks and types in it. The script runner and the GUI tests of
// every panel dialog drive the panel through this one class.
#pragma once

#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "guisource/hv_headless_ui.h"
#include "guisource/hv_ui_probe.h"
#include "guisource/panel/hv_imgui_picker.h"
#include "guisource/panel/hv_panel_session.h"
#include "guisource/panelcore/hv_file_pickers.h"
#include "tests/support/hv_shell_process.h"
#include "tests/support/hv_xvfb.h"

struct GLFWwindow;

class PanelHarness {
public:
    struct Options {
        bool window = false;       // draw into a real window on a private Xvfb
        bool writeConfig = true;   // a helvnd.cnf on free loopback ports, Quick Start off
        bool startSession = true;  // run the panel's start-up (seal key, helvnd.cnf, store)
        std::string outFolder;     // where screenshots go (default: the temporary folder)
    };
    // Drawn into a real window, the screenshots kept in the build tree's panel-shots/.
    static Options DrawnOptions()
    {
        Options options;
        options.window = true;
        options.outFolder = std::string(HV_BINARY_DIR) + "/panel-shots";
        return options;
    }

    PanelHarness() = default;
    ~PanelHarness() { Stop(); }
    // 0 ready; -1 with Error() telling why.
    int Start(const Options& options);
    // Stops a service the panel started, closes the window and the session.
    void Stop();

    // Drawing added after the panel in every frame (a dialog under test on
    // its own, a popup); an empty function removes it.
    void SetExtraDraw(std::function<void()> draw) { extraDraw_ = std::move(draw); }

    // One frame of the whole panel (with the real frame pace in window mode).
    void Frame();
    void Frames(int count);
    // Frames until a visible text contains text, up to seconds of real time.
    bool WaitForText(const char* text, double seconds);

    // The first visible probe item whose label (or id path end) is label, of
    // any kind; null when there is none in the last frame.
    const UiProbeItem* FindItem(const char* label) const;
    // Any visible text, button or link of the last frame containing text.
    bool ShowsText(const char* text) const;
    // The visible texts of the last frame, one per line (for failure messages).
    std::string VisibleTexts() const;
    // Every report of the last frame, in drawing order.
    const std::vector<UiProbeItem>& Items() const { return probe_.items; }

    // Mouse to the item's centre, a frame pressed, a frame released. 0 done,
    // -1 no such item, -2 it is disabled.
    int Click(const char* label);
    int Hover(const char* label);
    // Clicks the input and types text into it.
    int Type(const char* label, const char* text);
    // Opens the combo and clicks its n-th item.
    int Select(const char* label, int n);

    // Answers for the next pickers, in order ("" = cancel).
    void QueuePickerAnswer(const std::string& path) { pickerAnswers_.push_back(path); }
    // From now on no zenity on PATH (PATH is an empty folder of the test's,
    // HOME the test's folder) and no queued answers: the built-in picker
    // runs. While it is open, Frame draws its frames instead of the panel's,
    // and the driver (set below) acts in it with the calls of this class.
    void UseBuiltInPicker();
    // Runs each time the built-in picker opens, until it has its answer or
    // the driver returns; one left open is then cancelled, and counted.
    void SetPickerDriver(std::function<void()> driver) { pickerDriver_ = std::move(driver); }
    bool PickerOpen() const { return openPicker_ && !ImGuiPickerAnswered(openPicker_); }
    // Pickers the driver returned from while they were still open.
    int PickersLeftOpen() const { return pickersLeftOpen_; }
    // Writes a file of bytes bytes (and its folders) at relative, under the
    // test's folder; 0 on success.
    int WriteTestFile(const char* relative, int bytes);
    // Writes the back buffer of the next frame to outFolder/name.png (window
    // mode only; headless it does nothing). The path, or "" headless.
    std::string Screenshot(const char* name);
    // Whether the last screenshot was written, and whether it was one flat colour.
    bool ShotSaved() const { return shotSaved_; }
    bool ShotFlat() const { return shotFlat_; }
    // The RGB of the last screenshot at a screen point; false outside it or headless.
    bool ShotPixel(float x, float y, unsigned char rgb[3]) const;

    // From now on, every frame's texts, buttons, inputs and other widgets are
    // checked against their window's content region: one ending past its right
    // edge, or a button whose label is wider than its frame less the padding,
    // is a fault. Each fault is one line naming the window and the item.
    void CheckLayout(bool on) { checkLayout_ = on; }
    const std::set<std::string>& LayoutFaults() const { return layoutFaults_; }

    PanelSession* session() { return session_; }
    HeadlessUi& ui() { return ui_; }
    const ShellTestFolder& folder() const { return folder_; }
    const std::string& Error() const { return error_; }
    bool windowed() const { return glWindow_ != nullptr; }
    // Writes helvnd.sealkey of bytes random bytes into the data folder.
    int WriteSealKey(int bytes);

private:
    static int PickFolder(void* self, const char* caption, const char* start, char* result);
    static int PickFile(void* self, const char* title, const char* start, const std::vector<FileFilterPair>& filters,
                        char* result);
    int TakeAnswer(char* result);
    int OpenWindow();
    static void RunPicker(void* self, ImGuiPicker* picker);
    // Draws the frame's draw data into the window, with a pending screenshot.
    void Present();

    ShellTestFolder folder_;
    XvfbServer xvfb_;
    bool xvfbStarted_ = false;
    GLFWwindow* glWindow_ = nullptr;
    HeadlessUi ui_;
    UiProbe probe_;
    PanelSession* session_ = nullptr;
    bool sessionStarted_ = false;
    std::deque<std::string> pickerAnswers_;
    FilePicker picker_{};
    PickerHost pickerHost_{};
    ImGuiPicker* openPicker_ = nullptr;
    ImGuiContext* pickerContext_ = nullptr;
    std::function<void()> pickerDriver_;
    int pickersLeftOpen_ = 0;
    bool builtInPicker_ = false;
    std::string savedPath_, savedHome_;
    std::string error_;
    std::string outFolder_;
    std::string pendingShot_;
    std::function<void()> extraDraw_;
    double frameStart_ = 0;
    bool shotSaved_ = false;
    bool shotFlat_ = true;
    std::vector<unsigned char> shotPixels_;
    bool checkLayout_ = false;
    std::set<std::string> layoutFaults_;
    void NoteLayoutFaults();
};
