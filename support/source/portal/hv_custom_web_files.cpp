// hv_custom_web_files.cpp - the name check, the refusal log rate and the answer
// of one custom web file.
#include "portal/hv_custom_web_files.h"

#include <civetweb.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "core/hv_log.h"
#include "platform/hv_clock.h"
#include "portal/hv_custom_web_folder.h"
#include "web/hv_static_assets.h"
#include "web/hv_web_request.h"

namespace {

// One row of the list of served types. The extension is compared without regard to case, and
// withPolicy marks a type whose answer must carry kSvgPolicy.
struct ServedType {
    const char* extension;
    const char* contentType;
    int withPolicy;
};

// This table is the allow-list as well as the content-type map: a name whose last extension has no
// row here is refused, so adding a row is what makes a new type public.
const ServedType kServedTypes[] = {
    {"png", "image/png", 0},
    {"jpg", "image/jpeg", 0},
    {"jpeg", "image/jpeg", 0},
    {"gif", "image/gif", 0},
    {"webp", "image/webp", 0},
    {"svg", "image/svg+xml", 1},
    {"ico", "image/x-icon", 0},
    {"css", "text/css; charset=utf-8", 0},
    {"js", "text/javascript; charset=utf-8", 0},
    {"woff2", "font/woff2", 0},
    {"woff", "font/woff", 0},
    {"ttf", "font/ttf", 0},
    {"otf", "font/otf", 0},
    {"eot", "application/vnd.ms-fontobject", 0},
};

// A picture may carry script: an SVG is shown only as an inert document.
const char kSvgPolicy[] = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

// Minute of the latest refusal, counted from the epoch. The start value -1 equals no current
// minute, so the first refusal starts its count at zero.
std::atomic<int64_t> g_refusalMinute{-1};
std::atomic<int32_t> g_refusalCount{0};

void WriteRefusalLine(const char* line)
{
    WriteLogSinkLine(line);
}

// Looks at the n bytes before the first dot, which are not terminated there. The length test must
// come before the copy because upper holds four characters and a NUL. "com1" is reserved, while
// "com10" has five characters and is not.
bool IsReservedDeviceName(const char* base, size_t n)
{
    char upper[5] = {0};
    if (n != 3 && n != 4) return false;
    for (size_t i = 0; i < n; ++i) upper[i] = (char)toupper((unsigned char)base[i]);
    if (n == 3)
        return strcmp(upper, "CON") == 0 || strcmp(upper, "PRN") == 0 || strcmp(upper, "AUX") == 0 ||
               strcmp(upper, "NUL") == 0;
    return isdigit((unsigned char)upper[3]) && (strncmp(upper, "COM", 3) == 0 || strncmp(upper, "LPT", 3) == 0);
}

// Whether an If-None-Match header names the file's tag.
bool MatchesTag(WebRequest* request, const char* etag)
{
    const char* match = request->GetHeader("If-None-Match");
    return match && IfNoneMatchHolds(match, etag);
}

// Closes the descriptor on every path.
struct FileCloser {
    // A negative descriptor means the open failed, and there is nothing to close.
    int fd;
    ~FileCloser()
    {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

// The out parameters may be null and are written only on success. "logo.PNG" gives image/png,
// while "logo" (no dot) and "logo.html" (no row) give 0.
int CheckCustomWebFileName(const char* name, const char** contentType, int* withPolicy)
{
    if (!name) return 0;
    size_t n = strlen(name);
    if (n < 1 || n > HV_CUSTOM_FILE_NAME_LIMIT) return 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)name[i];
        // Neither a slash nor a percent sign is in the accepted set, so a name is a single path
        // component and goes into the log lines as it is.
        if (!isalnum(c) && c != '_' && c != '-' && c != '.') return 0;
    }
    if (strstr(name, "..") || name[0] == '.' || name[n - 1] == '.') return 0;
    const char* firstDot = strchr(name, '.');
    // The device check takes the part before the first dot, the type the part after the last:
    // "nul.min.css" is refused for "nul" although "css" is served.
    if (!firstDot || IsReservedDeviceName(name, (size_t)(firstDot - name))) return 0;
    const char* extension = strrchr(name, '.') + 1;
    for (const ServedType& t : kServedTypes) {
        if (strcasecmp(extension, t.extension) != 0) continue;
        if (contentType) *contentType = t.contentType;
        if (withPolicy) *withPolicy = t.withPolicy;
        return 1;
    }
    return 0;
}

int AllowRefusalLogLine(void)
{
    int64_t minute = WallClockNow() / 60;
    // The exchange lets one thread see the minute change, and that thread restarts the count.
    if (g_refusalMinute.exchange(minute) != minute) g_refusalCount.store(0);
    int32_t count = g_refusalCount.fetch_add(1) + 1;
    if (count <= HV_CUSTOM_REFUSAL_LINES_PER_MINUTE) return 1;
    // fetch_add hands each caller a different number, so the suppression line comes from the one
    // caller that gets 11, and later ones stay silent.
    if (count == HV_CUSTOM_REFUSAL_LINES_PER_MINUTE + 1)
        WriteRefusalLine("Custom web files: more than 10 refused files in one minute - further lines suppressed until "
                         "the next minute");
    return 0;
}

void ResetCustomWebFileLogRate(void)
{
    g_refusalMinute.store(-1);
    g_refusalCount.store(0);
}

void LogNotPlainFile(const char* name)
{
    if (!AllowRefusalLogLine()) return;
    char line[160];
    snprintf(line, sizeof line, "Custom web file %s is not a plain file - not served", name);
    WriteRefusalLine(line);
}

// Each return before BeginAnswer leaves the request unanswered. The file is opened first and then
// judged through its descriptor, so the checks and the bytes sent concern the same file even if
// the name is replaced meanwhile.
void ServeCustomWebFile(WebRequest* request, const char* name)
{
    if (!request) return;
    const HeldFolder* folder = GetCustomWebFolder();
    if (!folder || folder->handle < 0 || folder->length <= 0) return;
    const struct mg_request_info* info = request->connection ? mg_get_request_info(request->connection) : nullptr;
    bool head = info && info->request_method && strcmp(info->request_method, "HEAD") == 0;
    if (request->method != HV_WEB_METHOD_GET && request->method != HV_WEB_METHOD_POST && !head) return;
    const char* contentType = nullptr;
    int withPolicy = 0;
    if (!CheckCustomWebFileName(name, &contentType, &withPolicy)) return;

    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open from waiting on a
    // pipe that has no writer.
    FileCloser file = {openat(folder->handle, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) {
        // A link where the file should be, or something that is no file at all.
        if (errno == ELOOP || errno == ENXIO || errno == ENODEV || errno == EISDIR) LogNotPlainFile(name);
        return;
    }
    struct stat st;
    if (fstat(file.fd, &st) != 0) return;
    // A directory opens for reading without an error and is caught here. A link count other than 1
    // means the same file also has a name elsewhere, or none any more.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        LogNotPlainFile(name);
        return;
    }
    // The opened file must lie directly in the held folder.
    char procPath[64], finalPath[HV_FOLDER_FINAL_PATH_UNITS + HV_CUSTOM_FILE_NAME_LIMIT + 2];
    snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", file.fd);
    ssize_t n = readlink(procPath, finalPath, sizeof finalPath - 1);
    // readlink adds no terminator and cuts silently, so a result that fills the buffer is refused
    // as possibly cut.
    if (n <= folder->length + 1 || n >= (ssize_t)sizeof finalPath - 1) return;
    finalPath[n] = 0;
    // With the folder "/srv/data/www" (13 bytes) and the name "a.css", byte 13 must be the slash
    // and the rest exactly "a.css". A file in a subfolder fails the last comparison.
    if (memcmp(finalPath, folder->finalPath, (size_t)folder->length) != 0 || finalPath[folder->length] != '/' ||
        strcmp(finalPath + folder->length + 1, name) != 0)
        return;
    uint64_t size = (uint64_t)st.st_size;
    if (size > HV_CUSTOM_FILE_SIZE_LIMIT) {
        if (AllowRefusalLogLine()) {
            char line[200];
            snprintf(line, sizeof line, "Custom web file %s is %llu bytes - files above %lu bytes are not served", name,
                     (unsigned long long)size, (unsigned long)HV_CUSTOM_FILE_SIZE_LIMIT);
            WriteRefusalLine(line);
        }
        return;
    }

    // Entity tag over the size and the last-write time in 100-ns units since 1601.
    uint64_t written =
        (uint64_t)st.st_mtim.tv_sec * 10000000ull + (uint64_t)st.st_mtim.tv_nsec / 100 + 116444736000000000ull;
    // The words are hashed byte by byte, lowest byte first (64-bit FNV-1a), so the tag does not
    // depend on the machine's byte order.
    uint32_t words[3] = {(uint32_t)size, (uint32_t)(written >> 32), (uint32_t)written};
    uint64_t hash = 0xcbf29ce484222325ull;
    for (uint32_t w : words)
        for (int b = 0; b < 4; ++b) {
            hash ^= (w >> (8 * b)) & 0xffu;
            hash *= 0x100000001b3ull;
        }
    char etag[32];
    snprintf(etag, sizeof etag, "\"cw-%08x%08x\"", (unsigned)(hash >> 32), (unsigned)hash);
    const char* v = request->GetQueryValue("v");
    // A non-empty "v" lets clients keep the file for the whole max-age without asking, so a page
    // that uses it must change the value when the file changes. Without it clients revalidate by
    // tag.
    int maxAge = v && v[0] ? HV_CUSTOM_FILE_MAX_AGE : 0;

    if (request->method != HV_WEB_METHOD_POST && MatchesTag(request, etag)) {
        request->SendNotModified(etag, maxAge);
        return;
    }
    // Once the answer has begun the status is settled, and a later failure can only end the body
    // early.
    if (!request->BeginAnswer(200)) return;
    struct mg_connection* conn = request->connection;
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %lu\r\nETag: %s\r\n", contentType,
              (unsigned long)size, etag);
    if (maxAge > 0)
        mg_printf(conn, "Cache-Control: public, max-age=%d, immutable\r\n", maxAge);
    else
        mg_printf(conn, "Cache-Control: no-cache\r\n");
    mg_printf(conn, "X-Content-Type-Options: nosniff\r\n");
    if (withPolicy) mg_printf(conn, "Content-Security-Policy: %s\r\n", kSvgPolicy);
    mg_write(conn, "\r\n", 2);
    // HEAD ends here with the same headers as GET, Content-Length included.
    if (head || size == 0) return;
    char* piece = static_cast<char*>(malloc(HV_CUSTOM_FILE_PIECE));
    if (!piece) return;
    uint64_t left = size;
    // want never exceeds what is left, so a file that grows still sends size bytes, and one that
    // shrinks ends the loop at read's 0. 150000 bytes go out as 65536, 65536 and 18928.
    while (left > 0) {
        size_t want = left < HV_CUSTOM_FILE_PIECE ? (size_t)left : (size_t)HV_CUSTOM_FILE_PIECE;
        ssize_t got = read(file.fd, piece, want);
        if (got <= 0) break;
        if (mg_write(conn, piece, (size_t)got) != (int)got) break;
        left -= (uint64_t)got;
    }
    free(piece);
}
