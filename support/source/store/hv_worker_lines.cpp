// hv_worker_lines.cpp - writing a worker's frame lines to standard output and
// the LogSink.
#include "store/hv_worker_lines.h"

#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/hv_log.h"
#include "platform/hv_clock.h"

void WriteWorkerLine(const char* text, int alsoToLog)
{
    if (!text) return;
    // One writev, so lines of several threads never interleave.
    struct iovec parts[2] = {{const_cast<char*>(text), strlen(text)}, {const_cast<char*>("\n"), 1}};
    ssize_t written = writev(STDOUT_FILENO, parts, 2);
    (void)written;  // a closed standard output loses the line, nothing more
    if (alsoToLog) WriteLogSinkLine(text);
}

void WriteWorkerRestartLine(const WorkerLines* lines, uint32_t* lastLogTick)
{
    if (!lines) return;
    int toLog = lines->log == kWorkerLinesAlsoToLog;
    if (lines->log == kWorkerRestartLogLimited) {
        uint32_t tick = (uint32_t)MillisecondClock();
        if (*lastLogTick == 0 || tick - *lastLogTick >= HV_WORKER_RESTART_LOG_MS) {
            *lastLogTick = tick ? tick : 1;
            toLog = 1;
        }
    }
    WriteWorkerLine(lines->restart, toLog);
}
