// hv_crash_queue.cpp - upkeep of the crash-report queue before the handler is
// installed: adopting minidumps left in "wer" as queued reports, and the 6-hour
// delivery throttle that holds a report back by renaming its description.
//
// Every file operation works relative to an open folder descriptor and never
// follows a symbolic link, so a link planted in the queue cannot redirect a
// rename, a stamp or a time change elsewhere.
#include "crashrpt/include/hv_crash_queue.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crashrpt/include/hv_crash_handler.h"
#include "crashrpt/include/hv_crash_types.h"
#include "platform/hv_run_folder.h"

// Turns dump files into queued report folders and decides which reports may be sent now.
// AdoptWerDumps moves a settled dump into a new folder named by a crash id and writes an XML
// description beside it from the dump's exception record, name and write time.
// ThrottleCrashDelivery later walks such folders, compares the stamp in them with the clock and
// renames the description between its queued and held names. The state lives on disk, in file
// names, stamps and write times, not in globals. Times are counts of 100 ns units, so the
// conversions here serve both passes.
uint64_t CrashFileTimeFromUnix(int64_t seconds, int64_t nanoseconds)
{
    return HV_FILETIME_UNIX_EPOCH + (uint64_t)seconds * HV_FILETIME_SECOND + (uint64_t)(nanoseconds / 100);
}

uint64_t CrashFileTimeNow(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return CrashFileTimeFromUnix(now.tv_sec, now.tv_nsec);
}

// Inverse of CrashFileTimeFromUnix. A value before the Unix epoch is clamped to 1970, since the
// unsigned subtraction would otherwise wrap to a huge time.
static struct timespec UnixFromFileTime(uint64_t fileTime)
{
    struct timespec ts;
    uint64_t units = fileTime > HV_FILETIME_UNIX_EPOCH ? fileTime - HV_FILETIME_UNIX_EPOCH : 0;
    ts.tv_sec = (time_t)(units / HV_FILETIME_SECOND);
    ts.tv_nsec = (long)(units % HV_FILETIME_SECOND) * 100;
    return ts;
}

// Whole seconds only: the fraction of the file time is dropped, not rounded.
std::string CrashUtcText(uint64_t fileTime)
{
    struct timespec ts = UnixFromFileTime(fileTime);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

static uint64_t MtimeOf(const struct stat& st)
{
    return CrashFileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Sets only the last-write time of an entry of dirfd (never through a link).
static void SetWriteTime(int dirfd, const char* name, uint64_t fileTime)
{
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT keeps the access time as it is; only times[1], the write time, is applied. The
    // result is not checked, so a failure leaves the old time in place.
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = UnixFromFileTime(fileTime);
    utimensat(dirfd, name, times, AT_SYMLINK_NOFOLLOW);
}

// ---- the description file's text ------------------------------------------

void EscapeXmlText(FILE* out, const char* text)
{
    // Null is written as empty text. The apostrophe passes unchanged, which is valid because
    // WriteXmlProp puts its attributes in double quotes.
    for (const char* p = text ? text : ""; *p; ++p) {
        switch (*p) {
        case '"': fputs("&quot;", out); break;
        case '&': fputs("&amp;", out); break;
        case '<': fputs("&lt;", out); break;
        case '>': fputs("&gt;", out); break;
        default: fputc(*p, out); break;
        }
    }
}

// The value is escaped but the element name is not, so name must already be a valid XML tag.
void WriteXmlElement(FILE* out, const char* name, const char* value)
{
    fprintf(out, "<%s>", name);
    EscapeXmlText(out, value);
    fprintf(out, "</%s>\n", name);
}

void WriteXmlProp(FILE* out, const char* name, const char* value)
{
    fputs("<Prop name=\"", out);
    EscapeXmlText(out, name);
    fputs("\" value=\"", out);
    EscapeXmlText(out, value);
    fputs("\" />\n", out);
}

// ---- minidumps ----------------------------------------------------------------

static bool ReadAt(int fd, uint64_t offset, void* buffer, size_t size)
{
    // pread leaves the descriptor's offset alone, and a short read counts as failure, so callers
    // never parse a partly filled buffer.
    ssize_t n = pread(fd, buffer, size, (off_t)offset);
    return n == (ssize_t)size;
}

// Walks the minidump's stream directory to the first entry of type 6 and takes the thread id and
// exception code from it. Returns 0, with *threadId 0, when the signature, the directory or that
// stream cannot be read. The descriptor stays open for the caller.
static uint32_t ReadMinidumpExceptionFd(int fd, uint32_t* threadId)
{
    if (threadId) *threadId = 0;
    uint32_t code = 0;
    unsigned char head[32];
    if (ReadAt(fd, 0, head, sizeof head) && memcmp(head, "MDMP", 4) == 0) {
        uint32_t count, directory;
        memcpy(&count, head + 8, 4);
        memcpy(&directory, head + 12, 4);
        // The count comes from the file, so it is bounded before it drives the loop; a directory
        // of more than 256 entries is treated as having no exception.
        if (count >= 1 && count <= 256) {
            for (uint32_t i = 0; i < count; ++i) {
                unsigned char entry[12];
                // Entries are 12 bytes: type, size, position. With the directory at 32, entry 2 is
                // read at 32 + 24 = 56. The 64-bit arithmetic keeps a large 32-bit offset from
                // wrapping.
                if (!ReadAt(fd, (uint64_t)directory + 12ull * i, entry, sizeof entry)) break;
                uint32_t type, size, position;
                memcpy(&type, entry, 4);
                memcpy(&size, entry + 4, 4);
                memcpy(&position, entry + 8, 4);
                if (type != 6) continue;
                unsigned char stream[168];
                // The thread id is at offset 0 of the stream and the code at offset 8. The search
                // ends at this entry even if it is too short or unreadable.
                if (size >= 168 && ReadAt(fd, position, stream, sizeof stream)) {
                    uint32_t tid;
                    memcpy(&tid, stream, 4);
                    memcpy(&code, stream + 8, 4);
                    if (threadId) *threadId = tid;
                }
                break;
            }
        }
    }
    return code;
}

// A result of 0 can mean that the file did not open as well as that no exception was found.
uint32_t ReadMinidumpException(const char* path, uint32_t* threadId)
{
    if (threadId) *threadId = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    uint32_t code = ReadMinidumpExceptionFd(fd, threadId);
    close(fd);
    return code;
}

// ---- adoption of "wer" dumps -------------------------------------------------

static void WriteAdoptedDescription(FILE* out, const std::string& id, const std::string& image,
                                    const std::string& processId, const std::string& time, uint32_t code,
                                    uint32_t threadId, const std::string& dumpName)
{
    fprintf(out, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<CrashRpt version=\"%d\">\n", HV_CRASHRPT_VERSION);
    char number[32];
    WriteXmlElement(out, "CrashGUID", id.c_str());
    WriteXmlElement(out, "AppName", "Helvane Support");
    WriteXmlElement(out, "AppVersion", "2.45");
    WriteXmlElement(out, "ImageName", image.c_str());
    WriteXmlElement(out, "SystemTimeUTC", time.c_str());
    WriteXmlElement(out, "ExceptionType", "0");
    // The same code appears twice: here as signed decimal and below as hex. For example 0xC0000005
    // gives -1073741819 here and 0xC0000005 in ExceptionCodeHex.
    snprintf(number, sizeof number, "%d", (int32_t)code);
    WriteXmlElement(out, "ExceptionCode", number);
    fputs("<CustomProps>\n", out);
    WriteXmlProp(out, "Source", "WER LocalDumps");
    WriteXmlProp(out, "WerDumpFile", dumpName.c_str());
    WriteXmlProp(out, "CrashedProcessId", processId.c_str());
    snprintf(number, sizeof number, "%lu", (unsigned long)threadId);
    WriteXmlProp(out, "CrashedThreadId", number);
    snprintf(number, sizeof number, "0x%08lX", (unsigned long)code);
    WriteXmlProp(out, "ExceptionCodeHex", number);
    WriteXmlProp(out, "AdoptedByVersion", "2.45");
    fputs("</CustomProps>\n<FileList>\n", out);
    // The file names in this list are literals, while AdoptWerDumps creates the files through
    // HV_CRASH_DUMP_FILE and HV_CRASH_DESCRIPTION_FILE; a change to one must be made to the other.
    fputs("<FileItem name=\"crashdump.dmp\" description=\"Windows Error Reporting minidump - the crash bypassed the "
          "in-process handler (fail-fast or heap-corruption class)\" />\n",
          out);
    fputs("<FileItem name=\"crashrpt.xml\" description=\"Crash description\" />\n", out);
    fputs("</FileList>\n</CrashRpt>\n", out);
}

static bool EndsWithNoCase(const std::string& text, const char* tail)
{
    size_t n = strlen(tail);
    // The length test comes first so that the pointer cannot land before the start of a short
    // text.
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, tail) == 0;
}

// Returns the number of dumps adopted, 0 also when a folder cannot be opened. A dump whose
// adoption fails is skipped and the loop goes on with the next.
int AdoptWerDumps(const char* reportFolder)
{
    int queue = open(reportFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (queue < 0) return 0;
    int wer = openat(queue, "wer", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (wer < 0) {
        close(queue);
        return 0;
    }
    // closedir closes the descriptor it was given, so the stream gets a duplicate and wer stays
    // usable for the renames below.
    DIR* dir = fdopendir(dup(wer));
    if (!dir) {
        close(wer);
        close(queue);
        return 0;
    }
    // Names are gathered before anything is moved, because the loop below takes entries out of the
    // very folder being listed.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() > 259 || !EndsWithNoCase(name, ".dmp")) continue;
        names.push_back(name);
    }
    closedir(dir);
    uint64_t now = CrashFileTimeNow();
    int adopted = 0;
    for (const std::string& name : names) {
        struct stat st;
        if (fstatat(wer, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // Taken before the move: this time serves as the crash time in the description and is put
        // back on the new file and folder.
        uint64_t written = MtimeOf(st);
        // A dump younger than 15 seconds may still be being written.
        if (written <= now && now - written < 15ull * HV_FILETIME_SECOND) continue;

        // Splits the name into image and process id: "app.exe.1234.dmp" gives "app.exe" and
        // "1234". For "app.exe.dmp" the tail "exe" is not numeric, so the image stays "app.exe"
        // and the id "0".
        std::string image = name.substr(0, name.size() - 4);
        std::string processId = "0";
        size_t dot = image.rfind('.');
        if (dot != std::string::npos) {
            std::string digits = image.substr(dot + 1);
            bool allDigits = !digits.empty() && digits.size() <= 15;
            for (char c : digits) allDigits = allDigits && isdigit((unsigned char)c);
            if (allDigits) {
                processId = digits;
                image.resize(dot);
            }
        }
        std::string id = NewCrashId();
        if (id.empty()) continue;
        // mkdirat fails if the name exists, so a repeated id never mixes two reports; the dump
        // stays in "wer" for a later run.
        if (mkdirat(queue, id.c_str(), 0700) != 0) continue;
        int report = openat(queue, id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (report < 0) {
            unlinkat(queue, id.c_str(), AT_REMOVEDIR);
            continue;
        }
        // The dump is moved before the description exists. Until the description is there,
        // ThrottleCrashDelivery passes over the folder, so a half-built report is not counted.
        if (renameat2(wer, name.c_str(), report, HV_CRASH_DUMP_FILE, RENAME_NOREPLACE) != 0) {
            close(report);
            unlinkat(queue, id.c_str(), AT_REMOVEDIR);
            continue;
        }
        // Both stay 0 if the dump cannot be opened or holds no exception stream; the report is
        // adopted all the same.
        uint32_t threadId = 0;
        uint32_t code = 0;
        {
            int dump = openat(report, HV_CRASH_DUMP_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (dump >= 0) {
                code = ReadMinidumpExceptionFd(dump, &threadId);
                close(dump);
            }
        }
        std::string crashTime = CrashUtcText(written);
        int xfd = openat(report, HV_CRASH_DESCRIPTION_FILE, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        FILE* out = xfd >= 0 ? fdopen(xfd, "wb") : nullptr;
        if (!out) {
            if (xfd >= 0) close(xfd);
            // Undo: the dump goes back under its old name, without replacing a newer dump of that
            // name. If this fails, the folder is not empty, so the unlinkat below cannot remove it
            // and the dump is kept.
            renameat2(report, HV_CRASH_DUMP_FILE, wer, name.c_str(), RENAME_NOREPLACE);
            close(report);
            unlinkat(queue, id.c_str(), AT_REMOVEDIR);
            continue;
        }
        WriteAdoptedDescription(out, id, image, processId, crashTime, code, threadId, name);
        fclose(out);
        // Must follow fclose, whose flush would set the write time to now again.
        SetWriteTime(report, HV_CRASH_DESCRIPTION_FILE, written);
        close(report);
        // Done last, because moving the dump in and creating the description both changed the
        // folder's own write time.
        SetWriteTime(queue, id.c_str(), written);
        ++adopted;
        printf("crash reporting: adopted the Windows error dump %s (exception 0x%08lX) as queued report %s\n",
               name.c_str(), (unsigned long)code, id.c_str());
    }
    fflush(stdout);
    close(wer);
    close(queue);
    return adopted;
}

// ---- delivery stamps ------------------------------------------------------

uint64_t ReadLastSendStamp(FILE* file)
{
    if (!file) return 0;
    char text[64];
    size_t n = fread(text, 1, 63, file);
    fclose(file);
    if (n < 1 || !isdigit((unsigned char)text[0])) return 0;
    uint64_t value = 0;
    for (size_t i = 0; i < n && isdigit((unsigned char)text[i]); ++i) {
        uint64_t digit = (uint64_t)(text[i] - '0');
        // Tests before multiplying, so value never wraps. A number too large saturates, and the
        // throttle then sees a stamp far in the future and treats the report as due.
        if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

void WriteLastSendStamp(const char* path, uint64_t fileTime)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    FILE* out = fdopen(fd, "wb");
    if (!out) {
        close(fd);
        return;
    }
    // The number must come first and be followed by a non-digit, since ReadLastSendStamp reads
    // only the leading digits.
    fprintf(out,
            "%llu %s - last delivery attempt by the Helvane service; a report it could not deliver is retried at "
            "most once every 6 hours\r\n",
            (unsigned long long)fileTime, CrashUtcText(fileTime).c_str());
    fclose(out);
}

// Returns an empty string when the path cannot be built; QueueGuardHeld takes that as not held.
std::string CrashQueueGuardPath(void)
{
    char path[512];
    if (BuildRunFolderPath("43773530-129a-4298-88f2-20eea3e4a59b", path, sizeof path) != 0) return std::string();
    return path;
}

// Another tool working on the queue holds this lock file; the throttle then
// leaves the queue alone.
static bool QueueGuardHeld(void)
{
    std::string path = CrashQueueGuardPath();
    if (path.empty()) return false;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A lock file we may not open counts as held; other failures, such as a file that does not
    // exist, count as free.
    if (fd < 0) return errno == EACCES;
    // A shared, non-blocking request fails with EWOULDBLOCK only while another holder has an
    // exclusive lock. If it succeeds, the close below gives the lock up again.
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

static bool ExistsAt(int dirfd, const char* name)
{
    struct stat st;
    // Only a regular file counts: a link or folder of that name is treated as absent.
    return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Returns how many reports are left under the queued name, 0 also when the guard is held or the
// folder cannot be opened. Modes other than HV_THROTTLE_NORMAL skip the guard and the stamps, so
// held reports are released whatever their age.
int ThrottleCrashDelivery(const char* reportFolder, int mode)
{
    if (mode == HV_THROTTLE_NORMAL && QueueGuardHeld()) return 0;
    int queue = open(reportFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (queue < 0) return 0;
    DIR* dir = fdopendir(dup(queue));
    if (!dir) {
        close(queue);
        return 0;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir)) {
        const char* n = e->d_name;
        if (!strcmp(n, ".") || !strcmp(n, "..") || !strcasecmp(n, "Logs") || !strcasecmp(n, "wer")) continue;
        names.push_back(n);
    }
    closedir(dir);
    uint64_t now = CrashFileTimeNow();
    int queued = 0;
    for (const std::string& name : names) {
        struct stat st;
        if (fstatat(queue, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        // Remembered because renames and new files inside the folder change its write time; it is
        // put back after them so the report keeps its original age.
        uint64_t folderTime = MtimeOf(st);
        int report = openat(queue, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (report < 0) continue;
        bool queuedFile = ExistsAt(report, HV_CRASH_DESCRIPTION_FILE);
        bool heldFile = ExistsAt(report, HV_CRASH_HELD_FILE);
        if (!queuedFile && !heldFile) {
            close(report);
            continue;
        }
        bool due = true;
        if (mode == HV_THROTTLE_NORMAL) {
            int sfd = openat(report, HV_CRASH_STAMP_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            FILE* stamp = sfd >= 0 ? fdopen(sfd, "rb") : nullptr;
            if (!stamp && sfd >= 0) close(sfd);
            uint64_t last = stamp ? ReadLastSendStamp(stamp) : 0;
            // Due without a usable stamp, or once the interval has passed: a stamp of 10:00 holds
            // the report at 15:59 and releases it at 16:00. A stamp slightly ahead of the clock
            // still holds, but one more than an interval ahead is disregarded, so a clock set back
            // cannot block a report for long.
            due = last == 0 || (now >= last && now - last >= HV_THROTTLE_INTERVAL) ||
                  (last > now && last - now > HV_THROTTLE_INTERVAL);
        }
        if (!due) {
            if (queuedFile) {
                // A plain rename, so an older held file is replaced if both exist. If it fails,
                // the description keeps its queued name and is therefore counted.
                if (renameat(report, HV_CRASH_DESCRIPTION_FILE, report, HV_CRASH_HELD_FILE) == 0)
                    SetWriteTime(queue, name.c_str(), folderTime);
                else
                    ++queued;
            }
            close(report);
            continue;
        }
        bool renamed = false;
        // Only a held description needs renaming back. If both names exist, the queued file is
        // used and the held one stays as it is.
        if (!queuedFile) {
            if (renameat2(report, HV_CRASH_HELD_FILE, report, HV_CRASH_DESCRIPTION_FILE, RENAME_NOREPLACE) != 0) {
                close(report);
                continue;
            }
            renamed = true;
        }
        if (mode == HV_THROTTLE_NORMAL) {
            // The stamp is written through the folder descriptor's path so that
            // a link named like the stamp is not followed (O_NOFOLLOW).
            char stampPath[64];
            // O_NOFOLLOW applies to the last path component only, so the /proc link to the open
            // folder still resolves while the stamp itself may not be a link.
            snprintf(stampPath, sizeof stampPath, "/proc/self/fd/%d/%s", report, HV_CRASH_STAMP_FILE);
            // Stamped when the report is released, not when it is delivered, so a further normal
            // pass within the interval holds it back even if sending failed.
            WriteLastSendStamp(stampPath, now);
            SetWriteTime(queue, name.c_str(), folderTime);
        } else if (renamed) {
            // Without a stamp, the rename is the only change made to the folder, so an untouched
            // folder needs no time restored.
            SetWriteTime(queue, name.c_str(), folderTime);
        }
        ++queued;
        close(report);
    }
    close(queue);
    return queued;
}
