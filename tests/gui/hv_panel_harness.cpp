// hv_panel_harness.cpp - the panel session driven frame by frame for tests.
#include "tests/gui/hv_panel_harness.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "guisource/hv_gl_window.h"
#include "guisource/panel/hv_panel_style.h"
#include "guisource/panelcore/hv_service_control.h"
#include "platform/hv_named_objects.h"
#include "tests/support/hv_free_port.h"

namespace {

// Runs a panel session for tests one frame at a time and plays the user with synthetic input.
// Start comes first: it prepares the folder, the UI context, the optional real window and the
// session, and Stop takes them down again. Each Frame clears the probe, draws, and shows the
// result if there is a window; FindItem, ShowsText, Click and the other helpers work from the
// items that frame recorded. While a built-in picker is open, Frame draws the picker in its own
// context instead of the panel.
double Now()
{
    struct timespec ts;
    // Changes to the system time do not move this clock, so the deadlines built on it keep their
    // length.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool Contains(const std::string& haystack, const char* needle)
{
    return haystack.find(needle) != std::string::npos;
}

}  // namespace

// Returns 0, or -1 with the reason in error_. A failure takes nothing down here, so what was
// already set up stays until Stop.
int PanelHarness::Start(const Options& options)
{
    folder_.ApplyToThisProcess();
    mkdir(folder_.data.c_str(), 0750);
    mkdir(folder_.run.c_str(), 0750);
    outFolder_ = options.outFolder.empty() ? folder_.root : options.outFolder;
    // helvnd is started from the folder it was built in.
    std::string helvnd = std::filesystem::canonical(HELVND_PATH).string();
    SetPanelProgramFolderForTest(std::filesystem::path(helvnd).parent_path().c_str());
    if (options.writeConfig) {
        const std::string eol = "\x0f\r\n";
        WriteText(folder_.data + "/helvnd.cnf", "[wwwinfo]" + eol + "httpaddr = 127.0.0.1" + eol +
                                                    "httpport = " + std::to_string(hvtest::FreeLoopbackPort()) + eol +
                                                    "httpisen = 1" + eol + "httpsisen = 0" + eol + "[runinfo]" + eol +
                                                    "showquickstart = 0" + eol);
        chmod((folder_.data + "/helvnd.cnf").c_str(), 0600);
    }
    // Pickers opened by the panel are answered from pickerAnswers_ without a dialog. The override
    // holds a pointer to this harness, so the harness must stay in place until Stop removes it.
    picker_ = FilePicker{this, PickFolder, PickFile};
    SetFilePickerOverride(&picker_);

    if (ui_.Start(800, 700) != 0) {
        error_ = "no library context";
        return -1;
    }
    // The window needs ui_ to be started already, because the OpenGL3 renderer stores its state in
    // the current ImGui context.
    if (options.window && OpenWindow() != 0) return -1;
    LoadEmbeddedFonts();
    ApplyThemeToStyle(GetPanelTheme());
    AttachUiProbe(&probe_);
    session_ = new PanelSession();
    if (options.startSession) {
        char message[512];
        if (StartPanelSession(session_, message, sizeof message) != 0) {
            error_ = message;
            return -1;
        }
        // Set only after a successful start: Frame draws the panel, and Stop ends the session,
        // only when this is true.
        sessionStarted_ = true;
    }
    frameStart_ = Now();
    return 0;
}

int PanelHarness::OpenWindow()
{
    if (StartXvfb(&xvfb_, 800, 700) != 0) {
        error_ = "Xvfb could not be started";
        return -1;
    }
    xvfbStarted_ = true;
    // Both variables must be set before glfwInit, which connects to the display named here.
    setenv("DISPLAY", xvfb_.Name().c_str(), 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // Mesa's software driver keeps two small blocks only its own globals point
    // to; unloaded at glfwTerminate they would look leaked, so it stays loaded.
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
    if (!glfwInit()) {
        error_ = "GLFW could not start on " + xvfb_.Name();
        return -1;
    }
    // OpenGL 3.0 is the version that goes with the "#version 130" shaders requested from the
    // renderer below.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glWindow_ = glfwCreateWindow(800, 700, "Helvane Support Server Control Panel", nullptr, nullptr);
    if (!glWindow_) {
        error_ = "no window on " + xvfb_.Name();
        return -1;
    }
    glfwMakeContextCurrent(glWindow_);
    glfwSwapInterval(1);
    // Input stays synthetic (as headless); only the renderer is real.
    if (!ImGui_ImplOpenGL3_Init("#version 130")) {
        error_ = "the OpenGL3 renderer could not start";
        return -1;
    }
    return 0;
}

// The order follows what depends on what: the session first, then the renderer, the UI context,
// the window, and the X server last. Flags and pointers are reset on the way, so a second call
// skips those parts.
void PanelHarness::Stop()
{
    if (session_) {
        if (sessionStarted_) {
            if (IsSupportServiceRunning()) StopSupportService();
            // A server asked to stop no longer counts as running; the test's
            // folder goes only when it has let its stop event go.
            const double end = Now() + 300;
            while (NamedStopEventExists() && Now() < end) usleep(50 * 1000);
            EndPanelSession(session_);
        }
        delete session_;
        session_ = nullptr;
        sessionStarted_ = false;
    }
    AttachUiProbe(nullptr);
    SetFilePickerOverride(nullptr);
    if (builtInPicker_) {
        UninstallFilePickers();
        setenv("PATH", savedPath_.c_str(), 1);
        setenv("HOME", savedHome_.c_str(), 1);
        builtInPicker_ = false;
    }
    if (glWindow_) {
        // The renderer's shutdown works on the current ImGui context and deletes GL objects. It
        // therefore needs the panel's context and has to run before both that context and the
        // window are gone.
        ImGui::SetCurrentContext(ui_.context());
        ImGui_ImplOpenGL3_Shutdown();
    }
    ui_.Stop();
    if (glWindow_) {
        glfwDestroyWindow(glWindow_);
        glWindow_ = nullptr;
        glfwTerminate();
    }
    if (xvfbStarted_) {
        StopXvfb(&xvfb_);
        xvfbStarted_ = false;
    }
}

void PanelHarness::Frame()
{
    // openPicker_ is set only while RunPicker is on the call stack, so frames asked for by the
    // picker's driver arrive here. Once the picker has its answer, further frames draw nothing and
    // the probe keeps its last items.
    if (openPicker_) {
        // The panel's frame waits inside the picker's call until the driver is back.
        if (ImGuiPickerAnswered(openPicker_)) return;
        ui_.FrameOf(pickerContext_, [this] {
            probe_.Clear();
            DrawImGuiPicker(openPicker_);
        });
        Present();
        if (checkLayout_) NoteLayoutFaults();
        return;
    }
    if (glWindow_) ImGui_ImplOpenGL3_NewFrame();
    ui_.Frame([this] {
        probe_.Clear();
        // Without a started session the frame is still drawn, with just the test's own extraDraw_
        // in it.
        if (sessionStarted_) DrawPanelFrame(session_);
        if (extraDraw_) extraDraw_();
    });
    Present();
    if (checkLayout_) NoteLayoutFaults();
}

void PanelHarness::Present()
{
    if (!glWindow_) return;
    // GetDrawData reads the current context, so the data is fetched before the switch. For a
    // picker's frame that context is the picker's, and it is made current again after rendering.
    ImDrawData* data = ImGui::GetDrawData();
    // The renderer's objects belong to the panel's context, also for the picker's frames.
    ImGuiContext* drawn = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(ui_.context());
    glViewport(0, 0, 800, 700);
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(bg.x, bg.y, bg.z, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(data);
    ImGui::SetCurrentContext(drawn);
    if (!pendingShot_.empty()) {
        // Read before the swap: afterwards the back buffer is undefined.
        std::vector<unsigned char>& rgba = shotPixels_;
        rgba.assign((size_t)800 * 700 * 4, 0);
        ReadBackBuffer(800, 700, rgba.data());
        // The picture counts as flat while each pixel has the same red, green and blue as the
        // first one; alpha is ignored, and the search ends at the first difference.
        shotFlat_ = true;
        for (size_t i = 4; i < rgba.size() && shotFlat_; i += 4) shotFlat_ = memcmp(&rgba[i], &rgba[0], 3) == 0;
        shotSaved_ = SaveBackBufferPng(pendingShot_.c_str(), 800, 700) == 0;
        // Clearing the path makes one request give one picture.
        pendingShot_.clear();
    }
    glfwSwapBuffers(glWindow_);
    glfwPollEvents();
}

// Replaces the queued answers with the program's own picker, drawn through RunPicker. PATH leads
// to a newly made folder, so programs from the usual folders are not found by name. A second call
// must return early, or it would save the replaced PATH and HOME as the ones to restore.
void PanelHarness::UseBuiltInPicker()
{
    if (builtInPicker_) return;
    builtInPicker_ = true;
    savedPath_ = getenv("PATH") ? getenv("PATH") : "";
    savedHome_ = getenv("HOME") ? getenv("HOME") : "";
    const std::string bin = folder_.root + "/no-zenity-bin";
    mkdir(bin.c_str(), 0700);
    setenv("PATH", bin.c_str(), 1);
    setenv("HOME", folder_.root.c_str(), 1);
    SetFilePickerOverride(nullptr);
    pickerHost_ = PickerHost{this, RunPicker};
    InstallImGuiFilePickerHost(&pickerHost_);
}

// Called while the panel's frame is still being drawn, and returns only when the picker has an
// answer. The driver uses the same Frame, Click and Type as for the panel; with openPicker_ set
// they act on the picker.
void PanelHarness::RunPicker(void* self, ImGuiPicker* picker)
{
    PanelHarness* h = static_cast<PanelHarness*>(self);
    h->ui_.PrepareContext(800, 700);
    h->pickerContext_ = ImGui::GetCurrentContext();
    h->openPicker_ = picker;
    // The panel's frame goes on with what it had reported before the picker.
    std::vector<UiProbeItem> panelItems;
    panelItems.swap(h->probe_.items);
    h->Frame();  // the driver starts on a drawn picker, as a person does
    if (h->pickerDriver_) h->pickerDriver_();
    // A driver that leaves the picker unanswered is counted for the test, and the picker is
    // cancelled so that the panel's waiting call can finish.
    if (!ImGuiPickerAnswered(picker)) {
        h->pickersLeftOpen_++;
        CancelImGuiPicker(picker);
    }
    h->probe_.items.swap(panelItems);
    h->openPicker_ = nullptr;
    h->pickerContext_ = nullptr;
}

int PanelHarness::WriteTestFile(const char* relative, int bytes)
{
    const std::filesystem::path path = std::filesystem::path(folder_.root) / relative;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A negative size is taken as 0 and gives an empty file.
    out << std::string((size_t)(bytes < 0 ? 0 : bytes), 'x');
    out.close();
    // Checked after close, since buffered bytes may fail to reach the disk only then. A folder
    // that could not be made also shows up here, because the file did not open.
    return out ? 0 : -1;
}

// Looks at the visible items of the last frame for two faults: an item that ends beyond its
// content region, and a button whose label is wider than its frame.
void PanelHarness::NoteLayoutFaults()
{
    static const char* const kinds[] = {"text", "button", "input", "link", "combo", "radio", "checkbox"};
    for (const UiProbeItem& item : probe_.items) {
        if (!item.visible) continue;
        bool checked = false;
        for (const char* kind : kinds) checked = checked || item.kind == kind;
        if (!checked) continue;
        char fault[160];
        // Half a pixel for rounding of scaled positions.
        if (item.max.x > item.contentRight + 0.5f) {
            snprintf(fault, sizeof fault, "ends %.1f px past the content region", item.max.x - item.contentRight);
            layoutFaults_.insert(item.kind + " \"" + item.idPath + "\" " + fault);
        }
        // The padding counts on both sides: a button 100 px wide with padding 8 has room for 84,
        // so a label of 84.4 passes and one of 85 is noted.
        const float room = item.max.x - item.min.x - 2 * item.padding;
        if (item.kind == "button" && item.labelWidth > room + 0.5f) {
            snprintf(fault, sizeof fault, "label %.1f px wide in a frame that holds %.1f", item.labelWidth, room);
            layoutFaults_.insert(item.kind + " \"" + item.idPath + "\" " + fault);
        }
    }
}

// Reads from the pixels of the last screenshot and returns false when there are none or the point
// is outside. The point (10, 2) is found at byte (2 * 800 + 10) * 4 = 6440.
bool PanelHarness::ShotPixel(float x, float y, unsigned char rgb[3]) const
{
    const int px = (int)x, py = (int)y;
    if (shotPixels_.empty() || px < 0 || py < 0 || px >= 800 || py >= 700) return false;
    memcpy(rgb, &shotPixels_[((size_t)py * 800 + px) * 4], 3);
    return true;
}

void PanelHarness::Frames(int count)
{
    for (int i = 0; i < count; i++) Frame();
}

bool PanelHarness::WaitForText(const char* text, double seconds)
{
    // A deadline, not a duration: a loaded machine may need many times what
    // a test names, and a wait that is met ends early.
    if (seconds < 300) seconds = 300;
    const double end = Now() + seconds;
    // At least one frame is drawn before the first look, so the answer does not come from an older
    // frame.
    do {
        Frame();
        if (ShowsText(text)) return true;
        usleep(1000000 / 60);
    } while (Now() < end);
    return false;
}

// The first visible match in the probe's order wins. The pointer leads into the probe's items and
// is no longer valid once another frame is drawn.
const UiProbeItem* PanelHarness::FindItem(const char* label) const
{
    for (const UiProbeItem& item : probe_.items) {
        if (!item.visible) continue;
        const size_t n = strlen(label);
        // For the label "Close" and the path "Firewall/Close", 14 characters long, the last 5 are
        // compared and the character at index 8 must be the slash. The size test makes sure that
        // there is a character before the label.
        const bool pathEnd = item.idPath.size() > n && item.idPath.compare(item.idPath.size() - n, n, label) == 0 &&
                             item.idPath[item.idPath.size() - n - 1] == '/';
        // A window-qualified name ("Firewall/Close") picks one of several same-named buttons.
        if (item.label == label || pathEnd || item.idPath == label) return &item;
    }
    return nullptr;
}

// Finds the text as a part of a visible item's label or value; upper and lower case must match.
bool PanelHarness::ShowsText(const char* text) const
{
    for (const UiProbeItem& item : probe_.items)
        if (item.visible && (Contains(item.label, text) || Contains(item.value, text))) return true;
    return false;
}

std::string PanelHarness::VisibleTexts() const
{
    std::string all;
    for (const UiProbeItem& item : probe_.items) {
        if (!item.visible) continue;
        all += "  [" + item.kind + (item.enabled ? "" : ", disabled") + "] " +
               (item.value.empty() ? item.label : item.value) + "\n";
    }
    return all;
}

// Returns -1 when no visible item matches and -2 when the item is disabled. Press and release need
// a frame each for the panel to see both, and the item pointer must not be used after the first of
// them.
int PanelHarness::Click(const char* label)
{
    const UiProbeItem* item = FindItem(label);
    if (!item) return -1;
    if (!item->enabled) return -2;
    ui_.MoveMouse((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
    ui_.SetMouseButton(0, true);
    Frame();
    ui_.SetMouseButton(0, false);
    Frame();
    Frame();  // what the click changed shows in this frame
    return 0;
}

// Unlike Click, this also accepts a disabled item.
int PanelHarness::Hover(const char* label)
{
    const UiProbeItem* item = FindItem(label);
    if (!item) return -1;
    ui_.MoveMouse((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
    Frame();
    return 0;
}

// The click gives the field the focus, so the text typed next goes there. A failed click returns
// its own code and nothing is typed.
int PanelHarness::Type(const char* label, const char* text)
{
    int clicked = Click(label);
    if (clicked != 0) return clicked;
    ui_.TypeText(text);
    Frame();
    return 0;
}

// Opens the list with a click and picks the visible entry number n, counted from 0; -1 also means
// that there are too few entries.
int PanelHarness::Select(const char* label, int n)
{
    int clicked = Click(label);
    if (clicked != 0) return clicked;
    int seen = 0;
    for (const UiProbeItem& item : probe_.items) {
        if (item.kind != "item" || !item.visible) continue;
        if (seen++ == n) {
            // Copied because the frames drawn by Click rebuild the items this one belongs to.
            std::string itemLabel = item.label;
            return Click(itemLabel.c_str());
        }
    }
    return -1;
}

// Only places the request; Present takes the picture within the next frame. Without a window the
// result is an empty path. A returned path does not prove that the file was written, which
// shotSaved_ tells.
std::string PanelHarness::Screenshot(const char* name)
{
    shotSaved_ = false;
    shotFlat_ = true;
    if (!glWindow_) return std::string();
    pendingShot_ = outFolder_ + "/" + name + ".png";
    std::string path = pendingShot_;
    Frame();
    return path;
}

int PanelHarness::WriteSealKey(int bytes)
{
    std::string key((size_t)bytes, '\0');
    std::random_device random;
    for (char& c : key) c = (char)(random() & 0xff);
    const std::string path = folder_.data + "/helvnd.sealkey";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return -1;
    ssize_t written = write(fd, key.data(), key.size());
    close(fd);
    // A short write counts as a failure too.
    return written == (ssize_t)key.size() ? 0 : -1;
}

// Answers are used up in the order they were queued. An empty queue or an empty answer gives 0 and
// an empty result.
int PanelHarness::TakeAnswer(char* result)
{
    result[0] = 0;
    if (pickerAnswers_.empty()) return 0;
    std::string answer = pickerAnswers_.front();
    pickerAnswers_.pop_front();
    // The closing NUL needs a place too, so the longest path that fits has HV_PICKED_PATH_SIZE - 1
    // characters. A longer one is dropped from the queue and also gives 0.
    if (answer.empty() || answer.size() + 1 > HV_PICKED_PATH_SIZE) return 0;
    memcpy(result, answer.c_str(), answer.size() + 1);
    return 1;
}

int PanelHarness::PickFolder(void* self, const char*, const char*, char* result)
{
    return static_cast<PanelHarness*>(self)->TakeAnswer(result);
}

int PanelHarness::PickFile(void* self, const char*, const char*, const std::vector<FileFilterPair>&, char* result)
{
    return static_cast<PanelHarness*>(self)->TakeAnswer(result);
}
