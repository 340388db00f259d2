// hv_imgui_picker.cpp - a plain list-and-name picker in a nested frame loop.
#include "guisource/panel/hv_imgui_picker.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <dirent.h>
#include <imgui.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "guisource/hv_gl_window.h"
#include "guisource/panelcore/hv_file_pickers.h"

namespace {

GlPanelWindow* g_window = nullptr;

struct Entry {
    std::string name;
    bool folder;
};

bool IsFolder(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<Entry> ReadFolder(const std::string& folder, bool foldersOnly)
{
    std::vector<Entry> entries;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return entries;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const bool isFolder = IsFolder(folder + "/" + e->d_name);
        if (foldersOnly && !isFolder) continue;
        entries.push_back(Entry{e->d_name, isFolder});
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.folder != b.folder ? a.folder : a.name < b.name; });
    return entries;
}

std::string Join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// 1 with the chosen path in result, 0 on Cancel, a closed window or a path too long.
int RunPicker(bool foldersOnly, const char* title, const char* start, char* result)
{
    if (!g_window) return 0;
    std::string folder = start && *start ? start : "/";
    char name[HV_PICKED_PATH_SIZE] = "";
    if (!IsFolder(folder)) {
        const std::string parent = ParentFolderOf(folder.c_str());
        const size_t slash = folder.rfind('/');
        if (!foldersOnly && slash != std::string::npos) snprintf(name, sizeof name, "%s", folder.c_str() + slash + 1);
        folder = IsFolder(parent) ? parent : "/";
    }
    std::vector<Entry> entries = ReadFolder(folder, foldersOnly);
    const std::string caption = std::string(title && *title ? title : "Select") + "###hv_picker";
    int answer = -1;
    std::string chosen;
    while (answer < 0) {
        if (glfwWindowShouldClose(g_window->window)) {
            answer = 0;
            break;
        }
        BeginPanelFrame(g_window);
        ImGui::SetNextWindowPos(ImVec2(20, 20));
        ImGui::SetNextWindowSize(ImVec2(760, 660));
        ImGui::Begin(caption.c_str(), nullptr,
                     ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                         ImGuiWindowFlags_NoSavedSettings);
        ImGui::TextUnformatted(folder.c_str());
        std::string enter;
        if (ImGui::Button("Up") && folder != "/") {
            enter = ParentFolderOf(folder.c_str());
            if (enter.empty()) enter = "/";
        }
        ImGui::BeginChild("entries", ImVec2(0, -90), true);
        for (const Entry& e : entries) {
            const std::string label = (e.folder ? "[" + e.name + "]" : e.name);
            if (ImGui::Selectable(label.c_str(), !e.folder && e.name == name, ImGuiSelectableFlags_AllowDoubleClick)) {
                if (e.folder && ImGui::IsMouseDoubleClicked(0))
                    enter = Join(folder, e.name);
                else if (!e.folder)
                    snprintf(name, sizeof name, "%s", e.name.c_str());
            }
        }
        ImGui::EndChild();
        if (!foldersOnly) ImGui::InputText("File name", name, sizeof name);
        if (ImGui::Button("OK")) {
            chosen = foldersOnly ? folder : (name[0] ? Join(folder, name) : std::string());
            answer = chosen.empty() ? -1 : 1;
        }
        ImGui::SameLine();
        if (ImGui::Button("Cancel")) answer = 0;
        ImGui::End();
        RenderPanelFrame(g_window);
        SwapPanelWindow(g_window);
        if (!enter.empty()) {
            folder = enter;
            entries = ReadFolder(folder, foldersOnly);
        }
    }
    if (answer != 1 || chosen.size() + 1 > HV_PICKED_PATH_SIZE) return 0;
    memcpy(result, chosen.c_str(), chosen.size() + 1);
    return 1;
}

int PickFolder(void*, const char* caption, const char* startFolder, char* result)
{
    return RunPicker(true, caption && *caption ? caption : "Select Folder", startFolder, result);
}

int PickFile(void*, const char* title, const char* startPath, const std::vector<FileFilterPair>&, char* result)
{
    return RunPicker(false, title, startPath, result);
}

const FilePicker kImGuiPicker = {nullptr, PickFolder, PickFile};

}  // namespace

void InstallImGuiFilePicker(GlPanelWindow* window)
{
    g_window = window;
    SetFallbackFilePicker(&kImGuiPicker);
}

void UninstallFilePickers()
{
    SetFallbackFilePicker(nullptr);
    g_window = nullptr;
}
