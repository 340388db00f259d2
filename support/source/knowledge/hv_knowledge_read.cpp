// hv_knowledge_read.cpp - the guarded read of a knowledge file and its conversion to text.
#include "knowledge/hv_knowledge_read.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/hv_knowledge_folder.h"
#include "core/hv_text_buffer.h"
#include "knowledge/hv_knowledge_decode.h"
#include "knowledge/hv_knowledge_listing.h"
#include "knowledge/hv_knowledge_names.h"
#include "mail/hv_content_ids.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_html_to_text.h"

namespace {

const char kOutOfMemory[] = "out of memory - tried again later";
const char kInUse[] = "it is in use by another program - tried again later";
const char kNotPlain[] = "it is not a plain file";
const char kGone[] = "the file is not there any more";
const char kNotConverted[] = "the page could not be converted to text";
// This limit applies to the decoded page, not the raw file: decoding can lengthen a text, as one
// U+FFFD takes three bytes in UTF-8.
const int64_t kHtmlInputMax = 8388608;
const int32_t kPageTextLimit = 4194304;

// One hook serves the whole process, and null means that no call is made.
KnowledgeReadHook g_hook = nullptr;
void* g_hookContext = nullptr;

// Closes the descriptor on every early return of ReadKnowledgeFileText. A value of -1 means
// nothing is held, so code that closes by hand must set it back to -1.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
};

// Sets class and reason together so that a refusal fits in one return statement. The default
// result 1 is a plain failure; a file that is gone passes 2. The text goes through "%s", so a
// percent sign in it is harmless, and long text is cut to the reason's size.
int Fail(int32_t* textClass, char* reason, int32_t cls, const char* text, int result = 1)
{
    *textClass = cls;
    snprintf(reason, HV_KNOWLEDGE_REASON_SIZE, "%s", text);
    return result;
}

// The format must take the error number as %d and then its text as %s, in that order.
int FailErrno(int32_t* textClass, char* reason, int32_t cls, const char* format, int err)
{
    *textClass = cls;
    snprintf(reason, HV_KNOWLEDGE_REASON_SIZE, format, err, strerror(err));
    return 1;
}

// These errors are expected to pass, so callers give them class 2 and the file is tried again;
// open errors not listed here or handled as gone get class 3.
bool IsBusy(int err)
{
    return err == EWOULDBLOCK || err == EAGAIN || err == EBUSY || err == ETXTBSY;
}

// The opened file's path must be the held folder's path, "/", and one or two
// non-empty parts: anything else was reached some other way.
bool IsInsideFolder(const HeldFolder* root, int fd)
{
    if (root->length <= 0) return false;
    char link[64], path[HV_FOLDER_FINAL_PATH_UNITS];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // The kernel's own name for the open descriptor is used, so the answer concerns the file
    // actually opened and not the name asked for. readlink adds no NUL, and a result that fills
    // the buffer may have been cut, so it is refused.
    ssize_t n = readlink(link, path, sizeof path);
    if (n <= 0 || n >= (ssize_t)sizeof path || n <= root->length + 1) return false;
    path[n] = 0;
    // The slash test stops a sibling with the same beginning: for a held folder "/srv/k", the path
    // "/srv/kb/a.txt" matches six bytes but has "b" where the slash must be.
    if (memcmp(path, root->finalPath, (size_t)root->length) != 0 || path[root->length] != '/') return false;
    const char* rest = path + root->length + 1;
    int parts = 1;
    // Each slash after the folder adds a part, so "sub/a.txt" counts 2 and passes while
    // "x/y/a.txt" counts 3 and fails. Empty parts and a trailing slash fail at once.
    for (const char* p = rest; *p; p++) {
        if (*p != '/') continue;
        if (p == rest || p[-1] == '/' || p[1] == 0) return false;
        parts++;
    }
    return parts <= 2;
}

// An empty string fails on its length, which is how ReadKnowledgeFile notices that no checksum was
// made.
bool IsLowerHex(const char* text, size_t length)
{
    if (strlen(text) != length) return false;
    for (size_t i = 0; i < length; i++)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
    return true;
}

// Nanoseconds are compared as well, so a rewrite of the same size within one second can still be
// noticed.
bool SameTime(const struct stat& a, const struct stat& b)
{
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

void SetKnowledgeReadHook(KnowledgeReadHook hook, void* context)
{
    g_hook = hook;
    g_hookContext = context;
}

// Text and Markdown are decoded straight into the caller's buffer; HTML goes through a decoded
// page and a sanitized page first. The caller must have cleared info, because cut and headingLimit
// are read at the end but set only for HTML. On a refusal the text is freed.
int32_t ConvertKnowledgeBytes(const unsigned char* bytes, size_t size, int32_t kind, TextBuffer* text,
                              char reason[HV_KNOWLEDGE_REASON_SIZE], KnowledgeReadInfo* info)
{
    reason[0] = 0;
    int replaced = 0;
    int32_t cls = 0;
    TextBuffer decoded;
    decoded.Init();
    const char* refusal = DecodeKnowledgeText(bytes, size, kind == kKnowledgeHtml ? &decoded : text, &replaced, &cls);
    if (refusal) {
        decoded.Release();
        text->Free();
        Fail(&cls, reason, cls, refusal);
        return cls;
    }
    info->replaced = replaced;
    if (kind == kKnowledgeHtml) {
        // A page whose text is too long is refused until it changes; only a
        // failed allocation is worth another try.
        if (decoded.Length() > kHtmlInputMax) {
            decoded.Release();
            text->Free();
            Fail(&cls, reason, 3, kNotConverted);
            return cls;
        }
        hvmail_html_opts opts;
        hvmail_html_opts_init(&opts, 4);
        hvmail_rich_counters counters;
        memset(&counters, 0, sizeof counters);
        TextBuffer clean;
        clean.Init();
        int rc = hvmail_sanitize_html(&clean, decoded.CStr(), decoded.Length(), &opts, &counters);
        bool outOfMemory = clean.Failed();
        decoded.Release();
        int cut = 0;
        if (rc >= 0) {
            rc = hvmail_html_to_text(text, clean.CStr(), clean.Length(), 1, kPageTextLimit, &cut);
            outOfMemory = text->Failed();
        }
        clean.Release();
        if (rc < 0 || outOfMemory) {
            text->Free();
            // Running out of memory gives class 2, so the page is tried again; a conversion that
            // failed otherwise gives class 3 and waits for the file to change.
            Fail(&cls, reason, outOfMemory ? 2 : 3, outOfMemory ? kOutOfMemory : kNotConverted);
            return cls;
        }
        info->cut = cut != 0;
        info->headingLimit = counters.capped > 0;
    }
    // There is room for one note, so a cut text is named before lost headings, and those before
    // replaced bytes. The class still becomes 4 whenever bytes were replaced, and info keeps all
    // three facts.
    if (info->cut)
        snprintf(reason, HV_KNOWLEDGE_REASON_SIZE, "the page's text is longer than 4 MB and was cut");
    else if (info->headingLimit)
        snprintf(reason, HV_KNOWLEDGE_REASON_SIZE, "a very large page: headings past the element limit are not used");
    else if (replaced)
        snprintf(reason, HV_KNOWLEDGE_REASON_SIZE, "some bytes were not valid text and were replaced");
    return replaced ? 4 : 0;
}

// Checks the name, opens the file step by step below the held folder, checks what was opened,
// reads it whole and looks for changes before converting. The outputs are reset first, so a
// failure at any later step leaves no values from an earlier file.
int ReadKnowledgeFileText(const HeldFolder* root, const char* folderPath, const char* relative, TextBuffer* text,
                          int32_t* textClass, char reason[HV_KNOWLEDGE_REASON_SIZE], KnowledgeReadInfo* info)
{
    memset(info, 0, sizeof *info);
    info->kind = -1;
    reason[0] = 0;
    *textClass = 0;
    if (!text) return Fail(textClass, reason, 3, "bad arguments");
    if (text->data) {
        text->length = 0;  // the storage stays for the next file
        text->data[0] = 0;
    }
    if (!folderPath || !folderPath[0] || !relative || !relative[0] || !root || root->handle < 0)
        return Fail(textClass, reason, 3, "bad arguments");
    int32_t kind = -1;
    // This must precede the opens: it leaves at most one slash and refuses parts that start with a
    // dot, so "." and ".." never reach openat.
    const char* nameReason = CheckKnowledgeRelativeName(relative, &kind);
    if (nameReason) return Fail(textClass, reason, 3, nameReason);
    info->kind = kind;
    if (strlen(folderPath) + 1 + strlen(relative) > HV_KNOWLEDGE_FULL_PATH_MAX)
        return Fail(textClass, reason, 3, "the full path is longer than 259 characters");

    // Each step opens below the one before, never following a link: a link
    // swapped in after the listing gives ELOOP, a FIFO cannot block the open.
    Fd folder, file;
    int parent = root->handle;
    const char* name = relative;
    const char* slash = strchr(relative, '/');
    if (slash) {
        std::string sub(relative, (size_t)(slash - relative));
        folder.fd = openat(root->handle, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder.fd < 0) {
            // The error is saved because fstatat below may overwrite errno. Opening a link with
            // O_DIRECTORY and O_NOFOLLOW can give ENOTDIR rather than ELOOP, so the entry itself
            // is looked at to tell a link from a folder that was replaced by a file.
            int err = errno;
            struct stat st;
            if (err == ELOOP || (err == ENOTDIR && fstatat(root->handle, sub.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 S_ISLNK(st.st_mode)))
                return Fail(textClass, reason, 3, kNotPlain);
            if (err == ENOENT || err == ENOTDIR) return Fail(textClass, reason, 2, kGone, 2);
            if (IsBusy(err)) return Fail(textClass, reason, 2, kInUse);
            return FailErrno(textClass, reason, 3, "it could not be opened (error %d: %s)", err);
        }
        parent = folder.fd;
        name = slash + 1;
    }
    file.fd = openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file.fd < 0) {
        int err = errno;
        if (err == ELOOP) return Fail(textClass, reason, 3, kNotPlain);
        if (err == ENOENT || err == ENOTDIR) return Fail(textClass, reason, 2, kGone, 2);
        if (IsBusy(err)) return Fail(textClass, reason, 2, kInUse);
        return FailErrno(textClass, reason, 3, "it could not be opened (error %d: %s)", err);
    }
    struct stat first;
    if (fstat(file.fd, &first) != 0)
        return FailErrno(textClass, reason, 2, "it could not be read (error %d: %s)", errno);
    // The non-blocking open also succeeds on a FIFO and on some devices, so the type is checked
    // before the first read.
    if (!S_ISREG(first.st_mode)) return Fail(textClass, reason, 3, kNotPlain);
    if (!IsInsideFolder(root, file.fd))
        return Fail(textClass, reason, 3, "it is not inside the knowledge sources folder");
    // A hard link may have its other name outside the folder, and the path check above cannot see
    // that.
    if (first.st_nlink > 1) return Fail(textClass, reason, 3, "it has more than one link (a hard link)");
    if ((uint64_t)first.st_size > kKnowledgeFileMaxBytes) return Fail(textClass, reason, 3, "it is larger than 4 MB");

    size_t size = (size_t)first.st_size;
    // The extra byte gives an empty file a non-zero allocation and leaves room for the growth
    // probe below. The size limit above keeps the sum from overflowing.
    unsigned char* bytes = (unsigned char*)malloc(size + 1);
    if (!bytes) return Fail(textClass, reason, 2, kOutOfMemory);
    size_t got = 0;
    int readError = 0;
    // One read may return less than asked, so the loop goes on until the first size is reached. An
    // early end of file leaves got below size, which is judged later as a change.
    while (got < size) {
        ssize_t r = read(file.fd, bytes + got, size - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            readError = errno;
            break;
        }
        if (r == 0) break;
        got += (size_t)r;
    }
    ssize_t extra = 0;
    if (!readError) {
        // Tries for one byte past the expected end. If a file of 100 bytes grew to 120 during the
        // read, this returns 1 and the read is thrown away.
        do extra = read(file.fd, bytes + got, 1);
        while (extra < 0 && errno == EINTR);
        if (extra < 0) readError = errno;
    }
    if (g_hook) g_hook(g_hookContext, file.fd);
    struct stat second;
    int secondFailed = fstat(file.fd, &second) != 0;
    close(file.fd);
    // Without this the destructor would close the same number again, which another thread may have
    // been given by then.
    file.fd = -1;
    if (readError) {
        free(bytes);
        if (IsBusy(readError)) return Fail(textClass, reason, 2, kInUse);
        return FailErrno(textClass, reason, 2, "it could not be read (error %d: %s) - tried again later", readError);
    }
    // Any sign of change drops the bytes, since they could mix an old and a new state of the file.
    // Class 2 lets a later scan read it again.
    if (secondFailed || got < size || extra > 0 || second.st_size != first.st_size || !SameTime(first, second)) {
        free(bytes);
        return Fail(textClass, reason, 2, "it changed while it was read - tried again later");
    }
    info->size = size;
    info->lastWrite = UnixTimeToFileTicks(first.st_mtim.tv_sec, first.st_mtim.tv_nsec);
    // A failed hash does not stop this read; it leaves the checksum empty and the caller decides.
    if (Sha256Hex(bytes, (int64_t)size, info->sha256) != 64) info->sha256[0] = 0;
    *textClass = ConvertKnowledgeBytes(bytes, size, kind, text, reason, info);
    free(bytes);
    return (*textClass == 0 || *textClass == 4) ? 0 : 1;
}

int ReadKnowledgeFile(const KnowledgeFileItem& entry, TextBuffer* text, char sha256[65], int* replaced, uint64_t* size,
                      uint64_t* lastWrite, char reason[HV_KNOWLEDGE_REASON_SIZE])
{
    sha256[0] = 0;
    *replaced = 0;
    *size = 0;
    *lastWrite = 0;
    const char* folderPath = nullptr;
    if (!GetKnowledgeFolderPath(&folderPath)) {
        snprintf(reason, HV_KNOWLEDGE_REASON_SIZE, "the knowledge sources folder is not available");
        return 1;
    }
    int32_t cls = 0;
    KnowledgeReadInfo info;
    int rc =
        ReadKnowledgeFileText(&GetKnowledgeFolderState()->folder, folderPath, entry.name, text, &cls, reason, &info);
    // A vanished file also has class 2, so it must be picked out by its result before the class is
    // looked at. Otherwise it would be reported as 1, try again later.
    if (rc == 2) return 3;
    if (rc != 0) {
        if (!reason[0]) snprintf(reason, HV_KNOWLEDGE_REASON_SIZE, "it could not be read");
        return cls == 2 ? 1 : 2;
    }
    if (!IsLowerHex(info.sha256, 64)) {
        snprintf(reason, HV_KNOWLEDGE_REASON_SIZE, "its checksum could not be computed");
        return 2;
    }
    // 65 bytes take the 64 digits together with the NUL.
    memcpy(sha256, info.sha256, 65);
    *replaced = cls == 4;
    *size = info.size;
    *lastWrite = info.lastWrite;
    return 0;
}
