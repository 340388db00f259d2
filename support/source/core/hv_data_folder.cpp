// hv_data_folder.cpp - finds the data folder and creates its tree.
#include "core/hv_data_folder.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/hv_files.h"
#include "platform/hv_registry_file.h"

// Copies a path and removes one trailing '/' (a lone "/" stays).
static char* CopyWithoutTrailingSlash(char* dest, const char* path, size_t len)
{
    memcpy(dest, path, len);
    // At most one slash goes: "/data/" (6 bytes) becomes "/data", while "/data//" keeps one. The
    // NUL lands at index len, so dest needs len + 1 bytes.
    if (len > 1 && dest[len - 1] == '/') len--;
    dest[len] = 0;
    return dest;
}

// Tries the environment, then the registry value, then the fixed fallback. An empty or overlong
// value counts as not set, so the next source is asked.
char* GetDataFolder(char* dest)
{
    dest[0] = 0;
    const char* env = getenv("HELVN_APPDATA");
    if (env && *env) {
        size_t len = strlen(env);
        if (len <= HV_DATA_FOLDER_LIMIT) return CopyWithoutTrailingSlash(dest, env, len);
        printf("HELVN_APPDATA is %d bytes long (limit %d) - ignored\n", (int)len, HV_DATA_FOLDER_LIMIT);
        fflush(stdout);
    }

    char value[390];
    uint32_t type = kRegNone;
    size_t bytesRead = 0;
    if (RegistryReadValue(HV_REG_KEY_SUPPORT, "AppDataPath", value, sizeof value, &type, &bytesRead) == kRegOk &&
        type == kRegSz) {
        // The reported byte count sets where the text ends, capped so that the NUL stays inside
        // value.
        value[bytesRead < sizeof value ? bytesRead : sizeof value - 1] = 0;
        size_t len = strlen(value);
        if (len > HV_DATA_FOLDER_LIMIT) {
            printf("the registry AppDataPath is %d bytes long (limit %d) - ignored\n", (int)len, HV_DATA_FOLDER_LIMIT);
            fflush(stdout);
            len = 0;
        }
        if (len) return CopyWithoutTrailingSlash(dest, value, len);
    }

    memcpy(dest, HV_DATA_FOLDER_FALLBACK, sizeof HV_DATA_FOLDER_FALLBACK);
    return dest;
}

size_t OverlongDataFolderVariable(void)
{
    const char* env = getenv("HELVN_APPDATA");
    size_t len = env ? strlen(env) : 0;
    return len > HV_DATA_FOLDER_LIMIT ? len : 0;
}

int CreateDataFolderTree(const char* dataFolder)
{
    char ignored[HV_DATA_FOLDER_SIZE + 16];
    return CreateDataFolderTreeAt(dataFolder, ignored, sizeof ignored);
}

int CreateDataFolderTreeAt(const char* dataFolder, char* failedPath, size_t failedSize)
{
    // Names the data folder up front, so the early returns below need not; only a failing
    // sub-folder overwrites it.
    if (failedSize) snprintf(failedPath, failedSize, "%s", dataFolder ? dataFolder : "");
    if (!dataFolder || !*dataFolder) {
        errno = ENOENT;
        return -1;
    }
    char path[HV_DATA_FOLDER_SIZE + 16];
    size_t len = strlen(dataFolder);
    if (len > HV_DATA_FOLDER_LIMIT) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (CreateFolderPath(dataFolder, 0750) != 0) return -1;
    static const char* const kSubFolders[] = {"logs", "certs"};
    for (const char* sub : kSubFolders) {
        snprintf(path, sizeof path, "%s/%s", dataFolder, sub);
        if (CreateFolderPath(path, 0750) != 0) {
            // snprintf may change errno, and the caller reads errno for the reason.
            int saved = errno;
            if (failedSize) snprintf(failedPath, failedSize, "%s", path);
            errno = saved;
            return -1;
        }
    }
    return 0;
}

int MakeDataFolderPrivate(const char* dataFolder)
{
    struct stat st;
    // lstat does not follow a symbolic link, so a link at this path is left alone, as is a missing
    // folder; both count as nothing to do.
    if (!dataFolder || !*dataFolder || lstat(dataFolder, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    if (st.st_uid != geteuid() || (st.st_mode & 0027) == 0) return 0;
    // Clears bits only: 0775 becomes 0750, 0700 stays, and setuid, setgid and sticky bits survive
    // the mask.
    return chmod(dataFolder, st.st_mode & 07750) == 0 ? 0 : -1;
}

int MakeFilePrivate(const char* path)
{
    struct stat st;
    if (!path || !*path || lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    // 0177 covers owner execute and all group and other bits: 0644 is narrowed to 0600, but a
    // stricter 0400 is not widened.
    if (st.st_uid != geteuid() || (st.st_mode & 0177) == 0) return 0;
    return chmod(path, 0600) == 0 ? 0 : -1;
}
