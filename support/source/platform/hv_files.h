// hv_files.h - the file work every subsystem shares: read a whole file with a
// size cap, replace a file safely, create missing parent folders.
//
// One return convention: 0 success, -1 failure with errno set (EFBIG when a
// file is over the caller's cap). Paths are NUL-terminated; nothing here logs.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>

// Reads the whole file into *out (replacing its contents). A file larger than
// maxBytes is refused with EFBIG and *out is left empty. The room for the
// file's size is reserved first, so a file holding secrets is not left behind
// in freed blocks when the caller wipes *out.
int ReadWholeFile(const char* path, size_t maxBytes, std::string* out);

// Replaces path with the given bytes so that a reader sees the old file or the
// new one, never a part: a temporary file in the same folder is written whole,
// given mode, fsynced and renamed over path, then the folder is fsynced. On
// failure path is untouched and the temporary file is removed.
int ReplaceFileSafely(const char* path, const void* bytes, size_t length, mode_t mode);

// The same for bytes held in several blocks, written in order.
struct FilePart {
    const void* bytes;
    size_t length;
};
int ReplaceFileSafelyParts(const char* path, const FilePart* parts, size_t count, mode_t mode);

// Creates path with the bytes, whole or not at all, and never over an existing
// file (-1 with EEXIST then): a temporary file in the same folder is written,
// fsynced and linked to path, then the folder is fsynced.
int CreateFileWhole(const char* path, const void* bytes, size_t length, mode_t mode);

// fsyncs the folder that holds path ("." when path has no slash), so that a
// rename into it survives a power loss.
int SyncParentFolder(const char* path);

// Creates every missing folder above path's last component with mode (an
// existing folder is left as it is). "/a/b/c.txt" creates /a and /a/b.
int CreateParentFolders(const char* path, mode_t mode);

// Creates the folder path itself and every missing folder above it with mode.
int CreateFolderPath(const char* path, mode_t mode);
