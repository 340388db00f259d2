// hv_knowledge_folder.cpp - the held knowledge sources folder and the
// no-link folder opener behind it.
#include "core/hv_knowledge_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/hv_data_folder.h"

namespace {

// Holds one folder open by descriptor and records its resolved path, refusing a symbolic link as
// the last path component. PrepareKnowledgeFolder builds the path below the data folder, passes it
// to OpenFolderNoReparse and keeps the outcome in the static state that GetKnowledgeFolderState
// exposes. Once the folder is held, later calls only write the message again; after a failure
// available stays 0, so the next call tries from the start.
KnowledgeFolderState g_knowledge = {0, {0}, {-1, {0}, 0, 0, 0}, 0};

// Puts out into its no-folder state and returns code, so a caller can fail in one statement. The
// errno comes in as an argument, read before close could change it. A descriptor already stored in
// out is overwritten, not closed.
uint32_t Fail(HeldFolder* out, int fd, uint32_t code, int err)
{
    if (fd >= 0) close(fd);
    out->handle = -1;
    out->finalPath[0] = 0;
    out->length = 0;
    out->form = 0;
    out->lastErrno = err;
    return code;
}

}  // namespace

uint32_t FolderErrorFromErrno(int err)
{
    switch (err) {
    case 0: return 0;
    case ENOENT: return HV_FOLDER_ERROR_PATH_NOT_FOUND;
    case ENOTDIR: return HV_FOLDER_ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return HV_FOLDER_ERROR_ACCESS_DENIED;
    case ENAMETOOLONG: return HV_FOLDER_ERROR_FILENAME_TOO_LONG;
    case ELOOP: return HV_FOLDER_ERROR_NOT_A_REPARSE_POINT_FOLDER;
    case ENOSPC: return 112;  // disk full
    case EROFS: return 19;    // write protected
    case EEXIST: return 183;  // already exists
    case EMFILE:
    case ENFILE: return 4;  // too many open files
    case ENOMEM: return 8;  // not enough memory
    default: return 31;     // device not functioning
    }
}

uint32_t OpenFolderNoReparse(const char* path, HeldFolder* out)
{
    if (!out) return HV_FOLDER_ERROR_INVALID_PARAMETER;
    Fail(out, -1, 0, 0);
    if (!path || !path[0]) return Fail(out, -1, HV_FOLDER_ERROR_PATH_NOT_FOUND, ENOENT);
    // Any existing entry passes here, whatever its type; the checks on the descriptor decide. Only
    // the last component is created, so a missing parent gives ENOENT and code 3.
    if (mkdir(path, 0750) != 0 && errno != EEXIST) return Fail(out, -1, FolderErrorFromErrno(errno), errno);
    // O_NOFOLLOW refuses a symbolic link in the folder's place (ELOOP).
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP) return Fail(out, -1, HV_FOLDER_ERROR_NOT_A_REPARSE_POINT_FOLDER, err);
        return Fail(out, -1, FolderErrorFromErrno(err), err);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return Fail(out, fd, FolderErrorFromErrno(errno), errno);
    // Testing the descriptor rather than the path means the object checked is the one kept open.
    // O_NONBLOCK let open return at once even for a FIFO, which is then refused here.
    if (!S_ISDIR(st.st_mode)) return Fail(out, fd, HV_FOLDER_ERROR_DIRECTORY, ENOTDIR);
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out->finalPath, sizeof out->finalPath - 1);
    if (n < 0) return Fail(out, fd, FolderErrorFromErrno(errno), errno);
    // readlink cuts a long path silently and adds no NUL. Demanding 130 spare bytes also rejects a
    // cut path: the longest accepted is 893 bytes, as 893 + 130 = 1023.
    if (n + HV_FOLDER_NAME_ROOM >= HV_FOLDER_FINAL_PATH_UNITS)
        return Fail(out, fd, HV_FOLDER_ERROR_FILENAME_TOO_LONG, ENAMETOOLONG);
    out->finalPath[n] = 0;
    out->handle = fd;
    out->length = (int32_t)n;
    out->form = 2;
    out->lastErrno = 0;
    return 0;
}

int PrepareKnowledgeFolder(char* message)
{
    KnowledgeFolderState& k = g_knowledge;
    if (!k.available) {
        char data[HV_DATA_FOLDER_SIZE];
        GetDataFolder(data);
        uint32_t error;
        int err = 0;
        if (!data[0]) {
            k.path[0] = 0;
            error = HV_FOLDER_ERROR_PATH_NOT_FOUND;
            err = ENOENT;
        } else if (snprintf(k.path, sizeof k.path, "%s/aiknowledge", data) >= (int)sizeof k.path) {
            error = HV_FOLDER_ERROR_FILENAME_TOO_LONG;
            err = ENAMETOOLONG;
        } else {
            error = OpenFolderNoReparse(k.path, &k.folder);
            err = k.folder.lastErrno;
        }
        if (error != 0) {
            k.lastError = error;
            if (message)
                snprintf(
                    message, HV_FOLDER_MESSAGE_SIZE,
                    "Knowledge sources folder could not be created (%s, error %d: %s) - it is not read in this run",
                    k.path[0] ? k.path : "(no data folder)", err, strerror(err));
            return 1;
        }
        k.lastError = 0;
        k.available = 1;
    }
    if (message)
        snprintf(message, HV_FOLDER_MESSAGE_SIZE, "Knowledge sources folder: %s %s", k.path,
                 "(read for AI draft passages)");
    return 0;
}

const KnowledgeFolderState* GetKnowledgeFolderState(void)
{
    return &g_knowledge;
}
