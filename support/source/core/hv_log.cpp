// hv_log.cpp - log file with rollover, the service log writer, and the
// process-wide entry points (installed log, LogSink, LogNote, LogAtLevel,
// FAIL counter).
#include "core/hv_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/hv_write_all.h"

// Writes timestamped lines to a file that rolls over past a size limit, and routes process-wide
// log calls to one installed log. LogNote and LogAtLevel call that log's callback, by default a
// trampoline into ServiceLog::WriteLine, which holds the mutex while it builds the prefix and
// writes through LogFile. LogFile takes no lock itself and tracks its size as a running count. The
// installed log is held as a bare atomic pointer, so it has to outlive its installation.
LogFile::~LogFile()
{
    Close();
}

int LogFile::SetPath(const char* newPath)
{
    Close();
    // A path over 390 bytes is cut, and null becomes the empty path, which Open refuses.
    size_t len = newPath ? strnlen(newPath, HV_LOG_PATH_MAX) : 0;
    memcpy(path, newPath ? newPath : "", len);
    path[len] = 0;
    return 0;
}

int LogFile::Open(int mode)
{
    Close();
    if (!path[0] || mode < kLogOpenRead || mode > kLogOpenAppendWriteThrough) return -1;
    int flags = O_CLOEXEC;
    switch (mode) {
    case kLogOpenRead: flags |= O_RDONLY; break;
    case kLogOpenEmpty: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case kLogOpenAppend: flags |= O_RDWR | O_CREAT; break;
    case kLogOpenEmptyWriteThrough: flags |= O_RDWR | O_CREAT | O_TRUNC | O_DSYNC; break;
    case kLogOpenAppendWriteThrough: flags |= O_RDWR | O_CREAT | O_DSYNC; break;
    }
    int fd = open(path, flags, 0640);
    if (fd < 0) return -1;
    handle = fd;
    append = (mode == kLogOpenAppend || mode == kLogOpenAppendWriteThrough) ? 1 : 0;
    writeThrough = (mode == kLogOpenEmptyWriteThrough || mode == kLogOpenAppendWriteThrough) ? 1 : 0;
    // The append modes do not use O_APPEND; without this seek, writing would start at byte 0, over
    // the old lines.
    if (append) SeekEnd();
    if (rolloverSize) {
        int64_t fileSize = append ? GetSize() : 0;
        size = (int32_t)(fileSize < 0 ? 0 : (fileSize > INT32_MAX ? INT32_MAX : fileSize));
    }
    return 0;
}

int LogFile::Close()
{
    if (handle >= 0) {
        close(handle);
        handle = -1;
    }
    return 0;
}

int LogFile::Write(const void* bytes, size_t count)
{
    if (handle < 0) return -1;
    int written = (int)WriteAllBytes(handle, bytes, count);
    if (written > 0 && rolloverSize) {
        // Added in 64 bits and capped, because a wrapped negative size would make CheckRollover
        // return without rolling.
        int64_t grown = (int64_t)size + written;
        size = (int32_t)(grown > INT32_MAX ? INT32_MAX : grown);
        CheckRollover();
    }
    return written;
}

int LogFile::WriteLine(const char* text)
{
    size_t len = text ? strlen(text) : 0;
    int result = 0;
    if (len) {
        result = Write(text, len);
        // Text that ends its own line gets no second line end; empty or null text still produces a
        // bare CRLF.
        if (text[len - 1] == '\r' || text[len - 1] == '\n') return result;
    }
    return Write("\r\n", 2);
}

int LogFile::SeekEnd()
{
    if (handle < 0) return -1;
    return lseek(handle, 0, SEEK_END) < 0 ? -1 : 0;
}

int64_t LogFile::GetSize()
{
    struct stat st;
    if (handle < 0 || fstat(handle, &st) != 0) return -1;
    return (int64_t)st.st_size;
}

int LogFile::SetRolloverSize(uint32_t bytes)
{
    rolloverSize = bytes;
    int64_t fileSize = GetSize();
    // With the file closed GetSize gives -1, which keeps CheckRollover idle; a later Open sets the
    // real count, since rolloverSize is already stored.
    size = (int32_t)(fileSize > INT32_MAX ? INT32_MAX : fileSize);
    return 0;
}

int LogFile::CheckRollover()
{
    if (!rolloverSize || size < 0 || (uint32_t)size <= rolloverSize) return 0;
    const uint32_t limit = rolloverSize;
    // Keeping at most half leaves the new file room before the next rollover. A limit of 1,000,000
    // keeps 500,000 bytes; a limit of 10,000,000 is held to 1,024,000.
    uint32_t keep = limit / 2;
    if (keep > HV_LOG_ROLL_KEEP_MAX) keep = HV_LOG_ROLL_KEEP_MAX;
    int64_t fileSize = GetSize();
    if (fileSize < 0) return -1;
    if ((int64_t)keep > fileSize) keep = (uint32_t)fileSize;

    // The kept part must be in memory before the file is emptied: when it
    // cannot be read, the file stays as it is and the next write tries again.
    char* block = keep ? (char*)malloc(keep) : nullptr;
    if (keep && !block) return -1;
    size_t got = 0;
    while (got < keep) {
        // pread leaves the write position alone, so giving up after a failed read does not disturb
        // later writes. The tail is cut by byte count and may begin in the middle of a line.
        ssize_t n = pread(handle, block + got, keep - got, (off_t)(fileSize - keep + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    if (got != keep) {
        free(block);
        return -1;
    }

    // Rollover is off while the new file is filled, so the writes below cannot re-enter
    // CheckRollover.
    rolloverSize = 0;
    size = 0;
    // The whole old file stays beside the new one, so that what the rollover
    // cuts (audit lines among it) can still be read until the next rollover.
    char kept[HV_LOG_PATH_MAX + 3];
    snprintf(kept, sizeof kept, "%s.1", path);
    // The open descriptor follows the renamed file; Open closes it and creates a new file at path.
    rename(path, kept);
    if (Open(kLogOpenEmpty) != 0) {
        free(block);
        return -1;  // closed: later lines are dropped
    }
    char line[96];
    snprintf(line, sizeof line, "Rolled file (rollover size was set to %d bytes)", (int)limit);
    WriteLine(line);
    if (keep) Write(block, keep);
    free(block);
    rolloverSize = limit;
    // The writes above were not counted, so the size is read back from the file.
    fileSize = GetSize();
    size = (int32_t)(fileSize < 0 ? 0 : (fileSize > INT32_MAX ? INT32_MAX : fileSize));
    return 0;
}

static void ServiceLogTrampoline(const char* text, int level, int mode, void* user)
{
    static_cast<ServiceLog*>(user)->WriteLine(text, level, mode);
}

ServiceLog::ServiceLog()
{
    callback = ServiceLogTrampoline;
    user = this;
}

ServiceLog::~ServiceLog()
{
    Close();
}

int ServiceLog::Close()
{
    std::lock_guard<std::mutex> guard(lock);
    return file.Close();
}

void ServiceLog::Write(const char* text, int level)
{
    // The lock is not taken here because the default callback takes it in WriteLine, and
    // std::mutex is not recursive.
    if (enabled == 1 && callback) callback(text, level, 1, user);
}

// Writes the pieces with as few system calls as the OS allows; the bytes
// written, or -1 when nothing was.
static ssize_t WriteAllVector(int fd, struct iovec* parts, int count)
{
    ssize_t total = 0;
    while (count > 0) {
        ssize_t n = writev(fd, parts, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return total ? total : -1;
        total += n;
        // Skips finished pieces and trims the one cut short. With pieces of 31, 100 and 2 bytes
        // and 50 written, 81 and 2 remain. The caller's array is changed.
        while (count > 0 && (size_t)n >= parts->iov_len) {
            n -= (ssize_t)parts->iov_len;
            parts++;
            count--;
        }
        if (count > 0) {
            parts->iov_base = (char*)parts->iov_base + n;
            parts->iov_len -= (size_t)n;
        }
    }
    return total;
}

void ServiceLog::WriteLine(const char* text, int level, int mode)
{
    std::lock_guard<std::mutex> guard(lock);
    char prefix[HV_LOG_PREFIX_SIZE];
    // The time is read under the lock, so threads cannot write their lines in a different order
    // from their clock readings.
    int prefixLength = FormatLogPrefix(prefix, level);
    if (file.handle < 0) return;
    size_t textLength = text ? strlen(text) : 0;
    int lineEnd = mode == 1 && (textLength == 0 || (text[textLength - 1] != '\r' && text[textLength - 1] != '\n'));
    size_t total = (size_t)prefixLength + textLength + (lineEnd ? 2 : 0);
    // A line that cannot reach the rollover size goes out in one system call;
    // otherwise the pieces are written one by one so that a rollover lands
    // exactly where it would between them.
    if (!file.rolloverSize || (int64_t)file.size + (int64_t)total <= (int64_t)file.rolloverSize) {
        struct iovec parts[3] = {{prefix, (size_t)prefixLength}, {(void*)text, textLength}, {(void*)"\r\n", 2}};
        ssize_t written = WriteAllVector(file.handle, parts, lineEnd ? 3 : 2);
        if (written > 0 && file.rolloverSize) {
            int64_t grown = (int64_t)file.size + written;
            file.size = (int32_t)(grown > INT32_MAX ? INT32_MAX : grown);
        }
        return;
    }
    file.Write(prefix, (size_t)prefixLength);
    if (mode == 1)
        file.WriteLine(text);
    else if (text)
        file.Write(text, textLength);
}

static const char* LevelTag(int level)
{
    switch (level) {
    case kLogWarn: return " [WARN] ";
    case kLogFail: return " [FAIL] ";
    case kLogEvnt: return " [EVNT] ";
    default: return " [NOTE] ";
    }
}

int FormatLogPrefixAt(char* out, int level, const struct tm* t)
{
    int hour = t->tm_hour % 12;
    // Hour 0 becomes 12 AM, 12 stays 12 PM and 15 becomes 03 PM.
    if (hour == 0) hour = 12;
    int n = snprintf(out, HV_LOG_PREFIX_SIZE, "%02d/%02d/%d %02d:%02d:%02d %s:%s", t->tm_mon + 1, t->tm_mday,
                     t->tm_year + 1900, hour, t->tm_min, t->tm_sec, t->tm_hour < 12 ? "AM" : "PM", LevelTag(level));
    if (n < 0) {
        out[0] = 0;
        return 0;
    }
    // snprintf returns the length it wanted, so a cut prefix is reported as the 47 characters
    // actually in the buffer.
    return n < HV_LOG_PREFIX_SIZE ? n : HV_LOG_PREFIX_SIZE - 1;
}

int FormatLogPrefix(char* out, int level)
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    return FormatLogPrefixAt(out, level, &t);
}

static std::atomic<LogSinkFn> g_logSink{nullptr};
static std::atomic<ServiceLog*> g_installedLog{nullptr};
static std::atomic<uint32_t> g_failCount{0};

void SetLogSink(LogSinkFn sink)
{
    g_logSink.store(sink);
}

LogSinkFn GetLogSink(void)
{
    return g_logSink.load();
}

int WriteLogSinkLine(const char* text)
{
    // One load serves both the test and the call, so a concurrent SetLogSink cannot put a null
    // between them.
    LogSinkFn sink = g_logSink.load();
    return (sink && text) ? sink(text) : 0;
}

void InstallServiceLog(ServiceLog* log)
{
    g_installedLog.store(log);
}

ServiceLog* GetInstalledServiceLog(void)
{
    return g_installedLog.load();
}

static int WriteInstalled(int level, const char* text)
{
    ServiceLog* log = g_installedLog.load();
    // The callback is called directly, bypassing ServiceLog::Write, so the enabled test is
    // repeated here.
    if (!log || !text || log->enabled != 1 || !log->callback) return 0;
    log->callback(text, level, 1, log->user);
    return 0;
}

int LogNote(const char* text)
{
    return WriteInstalled(kLogNote, text);
}

int LogAtLevel(int level, const char* text)
{
    if (level == kLogFail) g_failCount.fetch_add(1);
    return WriteInstalled(level, text);
}

uint32_t GetLogFailCount(void)
{
    return g_failCount.load();
}
