// hv_data_folder.h - where helvnd keeps its files: HELVN_APPDATA, else the
// AppDataPath value of the registry stand-in file, else
// /var/lib/helvane/support. Every path below the data folder starts here;
// the sources are read afresh on every call.
#pragma once
#include <stddef.h>

#define HV_DATA_FOLDER_LIMIT    326  // longest path taken from env or registry
#define HV_DATA_FOLDER_SIZE     327  // smallest destination buffer
#define HV_DATA_FOLDER_FALLBACK "/var/lib/helvane/support"

// Writes the data folder path (NUL-terminated, one trailing '/' of an
// environment or registry value removed) into dest of at least
// HV_DATA_FOLDER_SIZE bytes and returns dest; an empty text when no folder
// could be determined.
char* GetDataFolder(char* dest);

// The length of HELVN_APPDATA when it is set and longer than
// HV_DATA_FOLDER_LIMIT, else 0. GetDataFolder passes over such a value; a
// service start must not, or it would run on another folder.
size_t OverlongDataFolderVariable(void);

// Creates the data folder (with missing parents), its "logs" and "certs"
// sub-folders when they are missing (mode 0750). 0 when all exist
// afterwards, -1 otherwise (errno tells why).
int CreateDataFolderTree(const char* dataFolder);
// The same; on failure failedPath (of failedSize bytes) names the folder that
// could not be created, which may be one of the sub-folders.
int CreateDataFolderTreeAt(const char* dataFolder, char* failedPath, size_t failedSize);

// Takes group-write and every "other" right off the data folder when this
// process owns it, so that an older, wider folder becomes private. 0 done or
// nothing to do, -1 the change failed (errno tells why).
int MakeDataFolderPrivate(const char* dataFolder);

// Sets path to mode 0600 when it exists, is a regular file this process owns,
// and is wider. 0 done or nothing to do, -1 the change failed.
int MakeFilePrivate(const char* path);
