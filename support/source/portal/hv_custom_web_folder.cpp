// portal/ - the customer portal over the web core: its pages and the custom web files.
//
// hv_custom_web_folder.cpp - preparing the custom web files folder.
#include "portal/hv_custom_web_folder.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "core/hv_data_folder.h"

namespace {

// Serialises preparation, so two callers cannot both open the folder.
std::mutex g_lock;
HeldFolder g_folder = {-1, {0}, 0, 0, 0};
char g_path[HV_KNOWLEDGE_PATH_LIMIT + 1];
bool g_held = false;

}  // namespace

int PrepareCustomWebFolder(char* message)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // Once held, a repeated call only writes the message again. After a failure g_held stays
    // false, and the next call tries anew.
    if (!g_held) {
        char data[HV_DATA_FOLDER_SIZE];
        GetDataFolder(data);
        uint32_t error = 0;
        int err = 0;
        if (!data[0]) {
            g_path[0] = 0;
            error = HV_FOLDER_ERROR_PATH_NOT_FOUND;
            // error decides the outcome, while err only supplies the number and text of the
            // message.
            err = ENOENT;
        } else if (snprintf(g_path, sizeof g_path, "%s/www", data) >= (int)sizeof g_path) {
            error = HV_FOLDER_ERROR_FILENAME_TOO_LONG;
            err = ENAMETOOLONG;
        } else {
            // Reached only with a complete path: snprintf returns the length it needed, so a cut
            // path was turned away above.
            error = OpenFolderNoReparse(g_path, &g_folder);
            err = g_folder.lastErrno;
        }
        if (error != 0) {
            if (message)
                snprintf(message, HV_FOLDER_MESSAGE_SIZE,
                         "Custom web files folder could not be created (%s, error %d: %s) - /custom/ answers 404",
                         g_path[0] ? g_path : "(no data folder)", err, strerror(err));
            return 1;
        }
        g_held = true;
    }
    if (message)
        snprintf(message, HV_FOLDER_MESSAGE_SIZE, "Custom web files folder: %s %s", g_path, "(served at /custom/)");
    return 0;
}

const HeldFolder* GetCustomWebFolder(void)
{
    // Points at static storage, so it is never null and need not be freed. Callers test the
    // handle.
    return &g_folder;
}
