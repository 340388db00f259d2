// hv_file_pickers.cpp - the picker switch and the zenity picker. zenity gets
// every value as an argument of its own, so a start folder with blanks or
// quotes reaches it intact; its answer ends in a newline that is trimmed.
#include "guisource/panelcore/hv_file_pickers.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/hv_child_process.h"

namespace {

// Chooses a folder or file through one of three pickers, tried in a fixed order: the installed
// override, zenity if it is found on PATH, then the installed fallback. The choice of picker is
// made anew on each call from these two shared pointers and the environment. Whichever picker
// answers, the result is checked for length and emptied when nothing usable was chosen. If no
// picker is available the call simply counts as no choice.
const FilePicker* g_fallback = nullptr;
const FilePicker* g_override = nullptr;

// zenity's answer: 1 and the path when it exited 0 with a path that fits.
int RunZenity(const std::string& zenity, std::vector<std::string> args, char* result)
{
    // Holds pointers into args, so args must stay unchanged until the program has ended. The list
    // ends in a null pointer, as argument vectors require.
    std::vector<const char*> argv;
    argv.push_back("zenity");
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::string out;
    int status = RunProgramCaptured(zenity.c_str(), argv.data(), &out);
    // zenity exits with a nonzero status when the dialog is cancelled, which counts as no choice.
    if (status != 0) return 0;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // The limit of 390 includes the terminator, so a path of 389 bytes fits and one of 390 is
    // refused. A newline left inside the answer is refused too.
    if (out.empty() || out.size() + 1 > HV_PICKED_PATH_SIZE || out.find('\n') != std::string::npos) return 0;
    memcpy(result, out.c_str(), out.size() + 1);
    return 1;
}

bool IsFolder(const char* path)
{
    struct stat st;
    return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Accepts whatever exists and is not a folder. stat follows symbolic links, so a link to a folder
// does not count as a file.
bool IsFile(const char* path)
{
    struct stat st;
    return path && *path && stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

FileFilterPair MakeFileFilter(const char* description, const char* pattern)
{
    return FileFilterPair{description ? description : "", pattern ? pattern : ""};
}

void SetFallbackFilePicker(const FilePicker* picker)
{
    // Only the pointer is kept, so the picker must outlive its use here. The same holds for the
    // override.
    g_fallback = picker;
}

void SetFilePickerOverride(const FilePicker* picker)
{
    g_override = picker;
}

// "/a/b.txt" gives "/a", while "/b" gives an empty text because nothing stands before its slash.
std::string ParentFolderOf(const char* path)
{
    const char* slash = path ? strrchr(path, '/') : nullptr;
    return slash ? std::string(path, (size_t)(slash - path)) : std::string();
}

std::string FindProgramOnPath(const char* name)
{
    const char* path = getenv("PATH");
    if (!path || !*path || strchr(name, '/')) return std::string();
    std::string list = path;
    size_t at = 0;
    // For "/a:/b", five characters long, at goes 0, 3, 6 and the loop ends. Moving past the end
    // after the last entry is what stops it.
    while (at <= list.size()) {
        size_t end = list.find(':', at);
        if (end == std::string::npos) end = list.size();
        std::string folder = list.substr(at, end - at);
        at = end + 1;
        if (folder.empty()) continue;  // an empty entry would mean the current folder: not searched
        std::string candidate = folder + "/" + name;
        struct stat st;
        // Folders often carry the execute bit too, so the candidate must also be a regular file.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

int ChooseFolder(void* owner, const char* caption, const char* startFolder, char* result)
{
    result[0] = 0;
    int chosen = 0;
    if (g_override) {
        chosen = g_override->chooseFolder(g_override->context, caption, startFolder, result);
    } else if (std::string zenity = FindProgramOnPath("zenity"); !zenity.empty()) {
        std::vector<std::string> args = {"--file-selection", "--directory"};
        args.push_back("--title");
        args.push_back(caption && *caption ? caption : "Select Folder");
        if (IsFolder(startFolder)) {
            args.push_back("--filename");
            // The closing slash makes zenity open inside the folder instead of selecting it in its
            // parent.
            args.push_back(std::string(startFolder) + "/");
        }
        chosen = RunZenity(zenity, args, result);
    } else if (g_fallback) {
        chosen = g_fallback->chooseFolder(g_fallback->context, caption, startFolder, result);
    }
    // Also covers installed pickers that fill the buffer without a terminator, so callers get a
    // terminated path or an empty one.
    if (!chosen || strnlen(result, HV_PICKED_PATH_SIZE) >= HV_PICKED_PATH_SIZE) {
        result[0] = 0;
        return 0;
    }
    return 1;
}

int ChooseFile(void* owner, const char* title, const char* startPath, const std::vector<FileFilterPair>& filters,
               char* result)
{
    result[0] = 0;
    int chosen = 0;
    if (g_override) {
        chosen = g_override->chooseFile(g_override->context, title, startPath, filters, result);
    } else if (std::string zenity = FindProgramOnPath("zenity"); !zenity.empty()) {
        std::vector<std::string> args = {"--file-selection"};
        if (title && *title) {
            args.push_back("--title");
            args.push_back(title);
        }
        // An existing file is preselected, a folder is opened, and a start path that does not
        // exist is left out.
        if (IsFile(startPath)) {
            args.push_back("--filename");
            args.push_back(startPath);
        } else if (IsFolder(startPath)) {
            args.push_back("--filename");
            args.push_back(std::string(startPath) + "/");
        }
        for (const FileFilterPair& f : filters) {
            args.push_back("--file-filter");
            // zenity separates the patterns of one filter with spaces.
            std::string patterns = f.pattern;
            for (char& c : patterns)
                if (c == ';') c = ' ';
            // Description "Images" with pattern "*.png;*.jpg" becomes "Images | *.png *.jpg".
            args.push_back(f.description + " | " + patterns);
        }
        chosen = RunZenity(zenity, args, result);
    } else if (g_fallback) {
        chosen = g_fallback->chooseFile(g_fallback->context, title, startPath, filters, result);
    }
    if (!chosen || strnlen(result, HV_PICKED_PATH_SIZE) >= HV_PICKED_PATH_SIZE) {
        result[0] = 0;
        return 0;
    }
    return 1;
}
