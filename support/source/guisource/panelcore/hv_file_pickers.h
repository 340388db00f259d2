// hv_file_pickers.h - choosing a folder or a file for the panel's pages. All
// pickers sit behind one interface: zenity when it is on PATH, else a picker
// the window layer installs (drawn in frames of a library context of its
// own), and in tests a picker with queued answers. Every picker blocks until
// it has an answer.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

// Longest accepted path with its terminator; a longer choice counts as none.
#define HV_PICKED_PATH_SIZE 390

// One entry of a file picker's type list, for example "All Files" and "*.*".
struct FileFilterPair {
    std::string description;
    std::string pattern;
};
FileFilterPair MakeFileFilter(const char* description, const char* pattern);

struct FilePicker {
    void* context;
    // Each fills result (HV_PICKED_PATH_SIZE bytes) and returns 1 when
    // something was chosen, else 0 with result empty.
    int (*chooseFolder)(void* context, const char* caption, const char* startFolder, char* result);
    int (*chooseFile)(void* context, const char* title, const char* startPath,
                      const std::vector<FileFilterPair>& filters, char* result);
};

// Installs the picker used when zenity is absent (the window layer's own).
void SetFallbackFilePicker(const FilePicker* picker);
// Installs a picker that replaces every other (tests); null removes it.
void SetFilePickerOverride(const FilePicker* picker);

// 1 when a folder was chosen (its path in result, HV_PICKED_PATH_SIZE bytes),
// else 0 with result empty. owner is unused on this system.
int ChooseFolder(void* owner, const char* caption, const char* startFolder, char* result);
int ChooseFile(void* owner, const char* title, const char* startPath, const std::vector<FileFilterPair>& filters,
               char* result);

// The text before the last "/" (empty when there is none).
std::string ParentFolderOf(const char* path);
// The full path of an executable named name on PATH, or empty.
std::string FindProgramOnPath(const char* name);
