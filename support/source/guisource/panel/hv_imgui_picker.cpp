// hv_imgui_picker.cpp - the built-in picker: a folder listing with a name
// field, drawn as one window filling the panel's window, in a library
// context made for each pick and destroyed after it. The panel's context is
// in the middle of its frame meanwhile, which a nested NewFrame of its own
// would break; the picker's context leaves it untouched.
#include "guisource/panel/hv_imgui_picker.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <imgui.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "guisource/hv_gl_window.h"
#include "guisource/hv_list_view.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/hv_ui_probe.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panelcore/hv_file_pickers.h"

struct PickerEntry {
    std::string name;
    bool folder;
    long long size;
};

struct ImGuiPicker {
    bool foldersOnly = false;
    std::string title;
    std::vector<FileFilterPair> filters;
    int32_t filterIndex = 0;
    std::string folder;  // the folder listed
    int generation = 0;  // counts the folders entered: a new listing starts at its top
    std::vector<PickerEntry> entries;
    int32_t selected = -1;
    char folderText[HV_PICKED_PATH_SIZE] = "";
    char name[HV_PICKED_PATH_SIZE] = "";
    std::string problem;
    int answer = -1;  // -1 still open, 0 nothing chosen, 1 chosen
    std::string chosen;
};

namespace {

const ImVec4 kAmber(176 / 255.f, 108 / 255.f, 0, 1);

const PickerHost* g_host = nullptr;

bool IsFolder(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string Join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// "~" and "~/..." name the home folder; a relative text is taken from folder.
std::string ResolveTyped(const char* typed, const std::string& folder)
{
    std::string text = typed;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const char* home = getenv("HOME");
    if (home && *home && (text == "~" || text.rfind("~/", 0) == 0)) return std::string(home) + text.substr(1);
    if (text.empty() || text[0] == '/') return text;
    return Join(folder, text);
}

std::string HomeOrRoot()
{
    const char* home = getenv("HOME");
    return home && IsFolder(home) ? std::string(home) : std::string("/");
}

// A file matches when it matches one of the filter's ";"-separated patterns
// (letter case ignored, as on the system the patterns come from).
bool MatchesFilter(const ImGuiPicker& p, const char* name)
{
    if (p.filters.empty() || p.filterIndex < 0 || p.filterIndex >= (int32_t)p.filters.size()) return true;
    const std::string& patterns = p.filters[(size_t)p.filterIndex].pattern;
    size_t at = 0;
    while (at <= patterns.size()) {
        size_t end = patterns.find(';', at);
        if (end == std::string::npos) end = patterns.size();
        const std::string one = patterns.substr(at, end - at);
        if (!one.empty() && fnmatch(one.c_str(), name, FNM_CASEFOLD) == 0) return true;
        at = end + 1;
    }
    return false;
}

// Lists folder (hidden entries left out, folders first); false with errno
// when it cannot be read.
bool ReadFolder(const ImGuiPicker& p, const std::string& folder, std::vector<PickerEntry>* entries)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir) return false;
    entries->clear();
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        struct stat st;
        if (stat(Join(folder, e->d_name).c_str(), &st) != 0) continue;
        const bool isFolder = S_ISDIR(st.st_mode);
        if (!isFolder && (p.foldersOnly || !MatchesFilter(p, e->d_name))) continue;
        entries->push_back(PickerEntry{e->d_name, isFolder, (long long)st.st_size});
    }
    closedir(dir);
    std::sort(entries->begin(), entries->end(), [](const PickerEntry& a, const PickerEntry& b) {
        if (a.folder != b.folder) return a.folder;
        const int folded = strcasecmp(a.name.c_str(), b.name.c_str());
        return folded != 0 ? folded < 0 : a.name < b.name;
    });
    return true;
}

// Lists path in place of the current folder; on failure the current listing
// stays and the problem says why.
void EnterFolder(ImGuiPicker* p, const std::string& path)
{
    char real[PATH_MAX];
    const std::string folder = realpath(path.c_str(), real) ? std::string(real) : path;
    std::vector<PickerEntry> entries;
    if (!IsFolder(folder)) {
        p->problem = "Not a folder: " + path;
        return;
    }
    if (!ReadFolder(*p, folder, &entries)) {
        p->problem = "The folder could not be opened: " + folder + " (" + strerror(errno) + ")";
        return;
    }
    p->folder = folder;
    p->entries.swap(entries);
    p->selected = -1;
    p->generation++;
    p->problem.clear();
    snprintf(p->folderText, sizeof p->folderText, "%s", folder.c_str());
}

void Answer(ImGuiPicker* p, const std::string& path)
{
    // A path longer than the callers' buffers counts as nothing chosen.
    p->answer = path.size() + 1 > HV_PICKED_PATH_SIZE ? 0 : 1;
    p->chosen = p->answer == 1 ? path : std::string();
}

void AcceptFile(ImGuiPicker* p)
{
    if (!p->name[0]) {
        if (p->selected >= 0 && p->entries[(size_t)p->selected].folder)
            EnterFolder(p, Join(p->folder, p->entries[(size_t)p->selected].name));
        return;
    }
    const std::string path = ResolveTyped(p->name, p->folder);
    if (IsFolder(path)) {
        p->name[0] = 0;
        EnterFolder(p, path);
    } else if (IsFile(path)) {
        Answer(p, path);
    } else {
        p->problem = "No such file: " + path;
    }
}

void AcceptFolder(ImGuiPicker* p)
{
    if (p->selected >= 0)
        Answer(p, Join(p->folder, p->entries[(size_t)p->selected].name));
    else
        Answer(p, p->folder);
}

// A double-clicked row: a folder is entered, a file chosen.
void ActivateRow(ImGuiPicker* p, int32_t row)
{
    const PickerEntry& e = p->entries[(size_t)row];
    if (e.folder) {
        p->name[0] = 0;
        EnterFolder(p, Join(p->folder, e.name));
    } else if (!p->foldersOnly) {
        Answer(p, Join(p->folder, e.name));
    }
}

const char* EntryCell(int32_t row, int32_t column, char* out, void* context)
{
    const ImGuiPicker* p = static_cast<const ImGuiPicker*>(context);
    if (column < 0) return "0;1";
    const PickerEntry& e = p->entries[(size_t)row];
    if (column == 0) return e.name.c_str();
    if (e.folder) return "Folder";
    if (e.size < 1024)
        snprintf(out, 391, "%lld bytes", e.size);
    else
        snprintf(out, 391, "%lld KB", (e.size + 1023) / 1024);
    return out;
}

// The window as a modal, and its title bar's close button, for an attached
// probe (the library draws both without one).
void ReportPickerWindow(const ImGuiPicker* p)
{
    UiProbe* probe = AttachedUiProbe();
    if (!probe) return;
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 pos = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    UiProbeItem* window =
        ReportProbeItem(probe, "modal", p->title.c_str(), pos, ImVec2(pos.x + size.x, pos.y + size.y));
    window->open = true;
    // Where the library puts it: the font size square, framed, inside the right padding.
    const float font = ImGui::GetFontSize();
    const ImVec2 min(pos.x + size.x - 2 * style.FramePadding.x - font, pos.y);
    const ImVec2 max(min.x + font + 2 * style.FramePadding.x, min.y + font + 2 * style.FramePadding.y);
    UiProbeItem* close = ReportProbeItem(probe, "button", "Close##picker_window", min, max);
    close->contentRight = max.x;
}

void LabelColumn(const char* label, float column)
{
    ImGui::AlignTextToFramePadding();
    DrawPanelText(label);
    ImGui::SameLine(column);
}

int Button(const char* label, float width, bool primary)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(width, 0);
    return ThemedButton(label, &size, primary ? &theme->primaryButton : &theme->secondaryButton, theme);
}

void StartPicker(ImGuiPicker* p, bool foldersOnly, const char* title, const char* start,
                 const std::vector<FileFilterPair>& filters)
{
    p->foldersOnly = foldersOnly;
    p->title = title && *title ? title : (foldersOnly ? "Select Folder" : "Open");
    p->filters = filters;
    const std::string path = start ? start : "";
    std::string parent = ParentFolderOf(path.c_str());
    if (parent.empty() && !path.empty() && path[0] == '/') parent = "/";
    if (IsFolder(path)) {
        EnterFolder(p, path);
    } else {
        // A start file opens its folder with its name filled in.
        if (!foldersOnly && IsFile(path) && !parent.empty())
            snprintf(p->name, sizeof p->name, "%s", path.c_str() + path.rfind('/') + 1);
        EnterFolder(p, IsFolder(parent) ? parent : HomeOrRoot());
    }
    if (p->folder.empty()) EnterFolder(p, "/");
}

// Keys the panel's context saw go down may have come up while the picker's
// context had the input: the panel would keep them held.
void ReleaseKeys(ImGuiIO& io)
{
    for (bool& down : io.KeysDown) down = false;
    io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
}

// Runs the picker in a context of its own and puts the caller's back.
int RunPicker(ImGuiPicker* p, char* result)
{
    ImGuiContext* panel = ImGui::GetCurrentContext();
    if (!g_host || !panel) return 0;
    ImGuiIO& panelIo = ImGui::GetIO();
    const ImGuiStyle style = ImGui::GetStyle();
    ImFontAtlas* atlas = panelIo.Fonts;
    const bool atlasLocked = atlas->Locked;
    ImGuiContext* own = ImGui::CreateContext(atlas);
    ImGui::SetCurrentContext(own);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.FontDefault = panelIo.FontDefault;
    io.FontGlobalScale = panelIo.FontGlobalScale;
    io.ConfigFlags = panelIo.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard;
    io.BackendFlags = panelIo.BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset;
    ImGui::GetStyle() = style;
    g_host->run(g_host->context, p);
    ImGui::SetCurrentContext(panel);
    ImGui::DestroyContext(own);
    // The picker's frames unlocked the shared atlas; the panel's frame still runs.
    atlas->Locked = atlasLocked;
    ReleaseKeys(panelIo);
    if (p->answer != 1) return 0;
    memcpy(result, p->chosen.c_str(), p->chosen.size() + 1);
    return 1;
}

int PickFolder(void*, const char* caption, const char* startFolder, char* result)
{
    ImGuiPicker picker;
    StartPicker(&picker, true, caption && *caption ? caption : "Select Folder", startFolder, {});
    return RunPicker(&picker, result);
}

int PickFile(void*, const char* title, const char* startPath, const std::vector<FileFilterPair>& filters, char* result)
{
    ImGuiPicker picker;
    StartPicker(&picker, false, title, startPath, filters);
    return RunPicker(&picker, result);
}

const FilePicker kImGuiPicker = {nullptr, PickFolder, PickFile};

// The panel's own window: its events, its renderer, its frame pace.
void RunInPanelWindow(void* context, ImGuiPicker* picker)
{
    GlPanelWindow* w = static_cast<GlPanelWindow*>(context);
    if (AttachSideContext(w) != 0) {
        CancelImGuiPicker(picker);
        return;
    }
    while (!ImGuiPickerAnswered(picker)) {
        if (glfwWindowShouldClose(w->window)) {
            // Closing the window closes the picker; the panel and its open dialogs stay.
            glfwSetWindowShouldClose(w->window, GLFW_FALSE);
            CancelImGuiPicker(picker);
            break;
        }
        if (glfwGetWindowAttrib(w->window, GLFW_ICONIFIED)) {
            glfwPollEvents();
            usleep(10 * 1000);
            continue;
        }
        BeginSideFrame(w);
        DrawImGuiPicker(picker);
        ShowSideFrame(w);
        PacePanelFrame(w);
    }
    DetachSideContext(w);
}

PickerHost g_windowHost = {nullptr, RunInPanelWindow};

}  // namespace

void DrawImGuiPicker(ImGuiPicker* p)
{
    PanelTheme* theme = GetPanelTheme();
    const float s = theme->scale;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    bool open = true;
    const std::string caption = p->title + "###hv_picker";
    ImGui::Begin(caption.c_str(), &open,
                 ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoSavedSettings);
    ReportPickerWindow(p);
    const float column = ImGui::CalcTextSize("Files of type: ").x + ImGui::GetStyle().ItemSpacing.x;
    const float upWidth = ThemedButtonWidth("Up##picker", 80, theme);

    LabelColumn("Look in:", column);
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - upWidth - ImGui::GetStyle().ItemSpacing.x);
    if (ThemedTextInput("##picker_folder", p->folderText, sizeof p->folderText, ImGuiInputTextFlags_EnterReturnsTrue, 0,
                        0, nullptr))
        EnterFolder(p, ResolveTyped(p->folderText, p->folder));
    ImGui::SameLine();
    if (Button("Up##picker", 80, false) && p->folder != "/") {
        const std::string parent = ParentFolderOf(p->folder.c_str());
        EnterFolder(p, parent.empty() ? "/" : parent);
    }

    // Below the list: the name and type rows (or the hint), the problem line,
    // the separator and the button row.
    const float line = ImGui::GetFrameHeightWithSpacing();
    const float buttonRow = 2 * theme->buttonPadding.y * s + ImGui::GetFontSize();
    const float below = (p->foldersOnly ? ImGui::GetTextLineHeightWithSpacing() : 2 * line) +
                        ImGui::GetTextLineHeightWithSpacing() + theme->separatorGap * s + buttonRow +
                        theme->bottomMargin * s + ImGui::GetStyle().ItemSpacing.y;
    const float height = ImGui::GetContentRegionAvail().y - below;
    const char* const titles[2] = {"Name", "Size"};
    const int32_t widths[1] = {(int32_t)(ImGui::GetContentRegionAvail().x - 140 * s)};
    const int32_t before = p->selected;
    ImGui::PushID(p->generation);
    DrawListView(2, "hv_picker_entries", (int32_t)p->entries.size(), EntryCell, p, titles, widths, &p->selected,
                 nullptr, 0, height, 0, 0, 0, nullptr);
    ImGui::PopID();
    // The list's rows are child windows' items: the list counts as hovered
    // when the mouse is over its box and no popup lies above it.
    const bool listHovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) &&
                             ImGui::IsMouseHoveringRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    if (p->selected != before && p->selected >= 0 && !p->foldersOnly && !p->entries[(size_t)p->selected].folder)
        snprintf(p->name, sizeof p->name, "%s", p->entries[(size_t)p->selected].name.c_str());
    if (listHovered && p->selected >= 0 && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
        ActivateRow(p, p->selected);

    if (p->foldersOnly) {
        DrawHintText("Select Folder takes the selected folder, or the folder shown when none is selected.");
    } else {
        LabelColumn("File name:", column);
        ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
        if (ThemedTextInput("##picker_name", p->name, sizeof p->name, ImGuiInputTextFlags_EnterReturnsTrue, 0, 0,
                            nullptr))
            AcceptFile(p);
        if (!p->filters.empty()) {
            LabelColumn("Files of type:", column);
            std::vector<const char*> names;
            for (const FileFilterPair& f : p->filters) names.push_back(f.description.c_str());
            ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
            const int32_t was = p->filterIndex;
            ThemedCombo("##picker_type", names[(size_t)p->filterIndex], names.data(), (int32_t)names.size(),
                        &p->filterIndex, 0, 0);
            if (p->filterIndex != was) EnterFolder(p, p->folder);
        }
    }
    if (!p->problem.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, kAmber);
        DrawWrappedText(p->problem.c_str(), theme, 0);
        ImGui::PopStyleColor();
    }

    PlaceDialogButtonRow(2, 120, theme);
    if (Button(p->foldersOnly ? "Select Folder##picker" : "Open##picker", 120, true)) {
        if (p->foldersOnly)
            AcceptFolder(p);
        else
            AcceptFile(p);
    }
    SameLineInButtonRow();
    if (Button("Cancel##picker", 120, false)) p->answer = 0;
    if (!ImGui::IsAnyItemActive() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) p->answer = 0;
    ImGui::End();
    if (!open) p->answer = 0;
}

bool ImGuiPickerAnswered(const ImGuiPicker* picker)
{
    return picker->answer >= 0;
}

void CancelImGuiPicker(ImGuiPicker* picker)
{
    picker->answer = 0;
    picker->chosen.clear();
}

void InstallImGuiFilePicker(GlPanelWindow* window)
{
    g_windowHost.context = window;
    InstallImGuiFilePickerHost(&g_windowHost);
}

void InstallImGuiFilePickerHost(const PickerHost* host)
{
    g_host = host;
    SetFallbackFilePicker(&kImGuiPicker);
}

void UninstallFilePickers()
{
    SetFallbackFilePicker(nullptr);
    g_host = nullptr;
}
