// hv_files.cpp - whole-file reads, safe replacement and parent-folder creation.
#include "platform/hv_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/hv_write_all.h"

// Reads files whole under a size cap, and writes them so that a path never shows partial content.
// Both writers fill and sync a temporary file beside the target, then put it in place by rename,
// which replaces, or by link, which refuses an existing name; the folder is synced last. Folders
// are created from the top down. Cleanup calls can change errno, so it is saved around them.
int ReadWholeFile(const char* path, size_t maxBytes, std::string* out)
{
    out->clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    // An early refusal only: a file that reports size 0, as many under /proc do, passes here and
    // is capped in the loop.
    if (st.st_size > 0 && (unsigned long long)st.st_size > maxBytes) {
        close(fd);
        errno = EFBIG;
        return -1;
    }
    out->reserve((size_t)st.st_size);
    // The size may change while reading (a growing log); the cap still holds.
    char block[16384];
    for (;;) {
        ssize_t got = read(fd, block, sizeof block);
        if (got < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            close(fd);
            out->clear();
            errno = saved;
            return -1;
        }
        if (got == 0) break;
        // Tested before the append, so *out never exceeds the cap. With a cap of 20000, blocks of
        // 16384 and 4000 bytes make 20384 and are refused; exactly 20000 would pass.
        if (out->size() + (size_t)got > maxBytes) {
            close(fd);
            out->clear();
            errno = EFBIG;
            return -1;
        }
        out->append(block, (size_t)got);
    }
    close(fd);
    return 0;
}

int SyncParentFolder(const char* path)
{
    std::string folder(path);
    size_t slash = folder.rfind('/');
    // "data/a.txt" gives "data" and "/a.txt" gives "/"; cutting the latter at its slash would
    // leave an empty name, which cannot be opened.
    if (slash == std::string::npos)
        folder = ".";
    else if (slash == 0)
        folder = "/";
    else
        folder.resize(slash);
    int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return -1;
    int result = fsync(dirFd);
    int saved = errno;
    close(dirFd);
    errno = saved;
    return result;
}

// Writes the parts to a new temporary file beside path; its name in *temp.
static int WriteTemporaryBeside(const char* path, const FilePart* parts, size_t count, mode_t mode, std::string* temp)
{
    *temp = path;
    *temp += ".tmpXXXXXX";
    // Fills in the X's in place, so the caller gets the real name. The file must share the
    // target's folder because rename and link do not cross file systems.
    int fd = mkostemp(&(*temp)[0], O_CLOEXEC);
    if (fd < 0) return -1;
    // Sets the mode exactly, whatever the umask, and before any content is written.
    bool ok = fchmod(fd, mode) == 0;
    for (size_t i = 0; ok && i < count; ++i)
        if (parts[i].length) ok = WriteAllBytes(fd, parts[i].bytes, parts[i].length) == (ssize_t)parts[i].length;
    if (ok) ok = fsync(fd) == 0;
    int saved = errno;
    // A close can still report a write error; its errno is taken only when no earlier step failed,
    // so the first cause is the one reported.
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok) return 0;
    unlink(temp->c_str());
    errno = saved ? saved : EIO;
    return -1;
}

int ReplaceFileSafelyParts(const char* path, const FilePart* parts, size_t count, mode_t mode)
{
    std::string temp;
    if (WriteTemporaryBeside(path, parts, count, mode, &temp) != 0) return -1;
    if (rename(temp.c_str(), path) != 0) {
        int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        return -1;
    }
    // The rename is in place; a folder that will not sync is still reported.
    return SyncParentFolder(path);
}

int ReplaceFileSafely(const char* path, const void* bytes, size_t length, mode_t mode)
{
    FilePart part = {bytes, length};
    return ReplaceFileSafelyParts(path, &part, 1, mode);
}

int CreateFileWhole(const char* path, const void* bytes, size_t length, mode_t mode)
{
    FilePart part = {bytes, length};
    std::string temp;
    if (WriteTemporaryBeside(path, &part, 1, mode, &temp) != 0) return -1;
    // link() never replaces an existing file.
    int rc = link(temp.c_str(), path);
    int saved = errno;
    // Removed on both outcomes: after a successful link the file lives on under path.
    unlink(temp.c_str());
    if (rc != 0) {
        errno = saved;
        return -1;
    }
    return SyncParentFolder(path);
}

static int MakeOneFolder(const std::string& folder, mode_t mode)
{
    if (mkdir(folder.c_str(), mode) == 0) return 0;
    // Creating first and looking afterwards lets two callers make the same folder at once. stat
    // follows symbolic links, so a link to a folder is accepted.
    if (errno != EEXIST) return -1;
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

int CreateFolderPath(const char* path, mode_t mode)
{
    std::string whole(path);
    while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
    if (whole.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Each prefix that ends before a slash, then the whole path.
    for (size_t at = whole.find('/', 1); at != std::string::npos; at = whole.find('/', at + 1)) {
        // Skips the empty component of a doubled slash: "/a//b" makes "/a" at index 2, skips index
        // 3, and the last line makes "/a//b".
        if (whole[at - 1] == '/') continue;
        if (MakeOneFolder(whole.substr(0, at), mode) != 0) return -1;
    }
    return whole == "/" ? 0 : MakeOneFolder(whole, mode);
}

int CreateParentFolders(const char* path, mode_t mode)
{
    const char* slash = strrchr(path, '/');
    // A bare name or a file directly under the root has no parent to create.
    if (!slash || slash == path) return 0;
    std::string parent(path, (size_t)(slash - path));
    return CreateFolderPath(parent.c_str(), mode);
}
