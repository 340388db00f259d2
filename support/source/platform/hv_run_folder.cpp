// hv_run_folder.cpp - the run folder path and its creation.
#include "platform/hv_run_folder.h"

#include "platform/hv_files.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

// Works out the run folder from HELVN_RUNDIR or the default afresh on each call; the other two
// functions build on that result and fail when it does.
int GetRunFolder(char* out, size_t outSize)
{
    const char* env = getenv("HELVN_RUNDIR");
    const char* folder = (env && *env) ? env : "/run/helvane";
    size_t len = strlen(folder);
    while (len > 1 && folder[len - 1] == '/') len--;
    if (len > HV_RUN_FOLDER_MAX || len + 1 > outSize) {
        if (outSize) out[0] = 0;
        return -1;
    }
    // Copies by length because trailing slashes are cut only by count: "/run/x//" becomes
    // "/run/x", while "/" stays.
    memcpy(out, folder, len);
    out[len] = 0;
    return 0;
}

int BuildRunFolderPath(const char* name, char* out, size_t outSize)
{
    char folder[HV_RUN_FOLDER_MAX + 1];
    if (GetRunFolder(folder, sizeof folder) != 0) return -1;
    int n = snprintf(out, outSize, "%s/%s", folder, name);
    // snprintf returns the length it needed, so a cut path is emptied rather than passed on.
    if (n < 0 || (size_t)n >= outSize) {
        if (outSize) out[0] = 0;
        return -1;
    }
    return 0;
}

int EnsureRunFolder(void)
{
    char folder[HV_RUN_FOLDER_MAX + 1];
    if (GetRunFolder(folder, sizeof folder) != 0) return -1;
    // Each missing level is made; an existing folder is left as it is.
    return CreateFolderPath(folder, 0755);
}
