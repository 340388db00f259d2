// hv_log.h - the service log: one file of timestamped, level-tagged lines
// with optional size-limited rollover (LogFile), the service's writer over it
// (ServiceLog), and the process-wide entry points every part writes through:
// the installed service log, the LogSink, LogNote, LogAtLevel and the FAIL
// counter. The run sequence creates, installs and closes the log; everything
// else only writes.
//
// Line format: "MM/DD/YYYY hh:mm:ss AM: [LEVEL] text\r\n" in local time.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <mutex>

enum LogLevel {
    kLogNote = 101,
    kLogWarn = 102,
    kLogFail = 103,
    kLogEvnt = 106,
};

#define HV_LOG_PATH_MAX      390
#define HV_LOG_PREFIX_SIZE   48        // room for FormatLogPrefix
#define HV_LOG_ROLL_KEEP_MAX 1024000u  // most old bytes a rollover keeps

// Open modes of LogFile::Open.
enum LogOpenMode {
    kLogOpenRead = 1,
    kLogOpenEmpty = 2,
    kLogOpenAppend = 3,
    kLogOpenEmptyWriteThrough = 4,
    kLogOpenAppendWriteThrough = 5,
};

struct LogFile {
    char path[HV_LOG_PATH_MAX + 1] = {0};
    int handle = -1;            // file descriptor, -1 when closed
    int append = 0;             // set by modes 3 and 5
    int writeThrough = 0;       // set by modes 4 and 5
    uint32_t rolloverSize = 0;  // 0 = no rollover
    int32_t size = 0;           // bytes known to be in the file (kept only with rollover)

    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    int SetPath(const char* newPath);
    int Open(int mode);
    int Close();
    int Write(const void* bytes, size_t count);
    int WriteLine(const char* text);
    int SeekEnd();
    int64_t GetSize();
    int SetRolloverSize(uint32_t bytes);
    // Past the rollover size: the old file becomes "<path>.1" (replacing an
    // older one) and the new file begins with the rolled line and the old tail.
    int CheckRollover();
};

typedef void (*LogWriteCallback)(const char* text, int level, int mode, void* user);

class ServiceLog {
public:
    int enabled = 1;
    LogWriteCallback callback = nullptr;
    void* user = nullptr;
    std::mutex lock;
    LogFile file;

    ServiceLog();
    ~ServiceLog();
    ServiceLog(const ServiceLog&) = delete;
    ServiceLog& operator=(const ServiceLog&) = delete;

    int Close();
    // Passes the text to the callback as one line (mode 1) when enabled.
    void Write(const char* text, int level);
    // Mode 1 writes the text as a line; any other mode writes its bytes as
    // they are, without a line end.
    void WriteLine(const char* text, int level, int mode);
};

// Writes "MM/DD/YYYY hh:mm:ss AM: [NOTE] " for now into out (at least
// HV_LOG_PREFIX_SIZE bytes); returns its length.
int FormatLogPrefix(char* out, int level);
// The same for a given local time, so tests can pin the clock.
struct tm;
int FormatLogPrefixAt(char* out, int level, const struct tm* localTime);

// The process-wide line writer of every part (database layer, store, web,
// workers): one finished line, written at NOTE. None outside a run.
typedef int (*LogSinkFn)(const char* text);
void SetLogSink(LogSinkFn sink);
LogSinkFn GetLogSink(void);
// Hands the text to the sink when one is set; the sink's result, or 0.
int WriteLogSinkLine(const char* text);

// The installed service log of the run; none outside a run.
void InstallServiceLog(ServiceLog* log);
ServiceLog* GetInstalledServiceLog(void);

// Writes the text at NOTE through the installed log (the LogSink target).
int LogNote(const char* text);
// Counts a FAIL line (always, even with logging off), then writes like
// LogNote at the given level. The web server's log callback.
int LogAtLevel(int level, const char* text);
// The FAIL counter, read atomically.
uint32_t GetLogFailCount(void);
