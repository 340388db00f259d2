// hv_atomic_write.cpp - the temporary file is locked (flock) from its opening to
// after the rename, so a second writer can never truncate bytes that are about
// to become the target.
#include "search/hv_atomic_write.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/hv_files.h"

namespace {

const uint32_t kWriteChunk = 1048576;
const int kReplaceAttempts = 40;
const useconds_t kReplacePauseUs = 25000;

// Opens, locks and empties the temporary file; the open descriptor or -1 with
// errno. The name must still point at the locked file: a writer that finished
// in between has renamed it onto the target, and emptying that would lose data.
int OpenTemporary(const std::string& temp)
{
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat held, named;
    int err = 0;
    if (fstat(fd, &held) != 0)
        err = errno;
    else if (!S_ISREG(held.st_mode))
        err = EINVAL;
    else if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        err = errno;
    else if (lstat(temp.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
        err = EAGAIN;
    else if (ftruncate(fd, 0) != 0)
        err = errno;
    if (err) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// A read-only file or a folder at the target: rename would replace the first
// (permissions do not guard a rename on Linux) and fail on the second, so
// both are refused before trying.
int RefusedTarget(const std::string& target)
{
    struct stat st;
    if (lstat(target.c_str(), &st) != 0) return 0;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return EACCES;
    return 0;
}

}  // namespace

std::string Path::failureText(const std::string& prefix, const std::string& target, int32_t error,
                              const std::string& detail)
{
    std::string text = prefix + " (error " + std::to_string(error) + ")";
    if (!detail.empty()) text += " - " + detail;
    text += "; '" + target + "' was left as it was.";
    return text;
}

int Path::writeAtomically(const std::string& target, const void* data, uint32_t length, std::string* errorText)
{
    std::string temp = target + ".tmp";
    int fd = OpenTemporary(temp);
    if (fd < 0) {
        *errorText = failureText("Couldn't create the temporary file '" + temp + "'", target, errno, "");
        return -1;
    }

    int error = 0;
    const char* step = nullptr;
    std::string detail;
    const char* bytes = (const char*)data;
    uint32_t written = 0;
    while (written < length) {
        uint32_t ask = length - written < kWriteChunk ? length - written : kWriteChunk;
        ssize_t got = write(fd, bytes + written, ask);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            step = "writing";
            break;
        }
        if ((uint32_t)got < ask) {
            step = "writing";
            detail = "only " + std::to_string(got) + " of " + std::to_string(ask) + " bytes were written";
            break;
        }
        written += (uint32_t)got;
    }
    if (!step && fsync(fd) != 0) {
        error = errno;
        step = "flushing";
    }
    if (!step) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            error = errno;
            step = "checking the size of";
        } else if ((uint64_t)st.st_size != length) {
            step = "checking the size of";
            detail = "it holds " + std::to_string((long long)st.st_size) + " bytes, not " + std::to_string(length);
        }
    }
    if (step) {
        unlink(temp.c_str());
        close(fd);
        *errorText =
            failureText(std::string("Failed ") + step + " the temporary file '" + temp + "'", target, error, detail);
        return -1;
    }

    for (int attempt = 1;; attempt++) {
        error = RefusedTarget(target);
        if (!error && rename(temp.c_str(), target.c_str()) == 0) break;
        if (!error) error = errno;
        bool busy = error == EBUSY || error == ETXTBSY;
        if (!busy || attempt >= kReplaceAttempts) {
            unlink(temp.c_str());
            close(fd);
            *errorText = failureText("Couldn't replace '" + target + "' with '" + temp + "'", target, error, "");
            return -1;
        }
        usleep(kReplacePauseUs);
    }
    // The data was synced before the rename; closing cannot lose it.
    close(fd);
    if (SyncParentFolder(target.c_str()) != 0) {
        int saved = errno;
        std::string folder = target.substr(0, target.rfind('/') == std::string::npos ? 0 : target.rfind('/'));
        *errorText = "Couldn't flush '" + (folder.empty() ? std::string(".") : folder) + "' to the disk (error " +
                     std::to_string(saved) + ")";
        return -1;
    }
    return 0;
}
