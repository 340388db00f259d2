// hv_write_all.cpp - the write() loop every whole-block writer shares.
#include "platform/hv_write_all.h"

#include <errno.h>
#include <unistd.h>

// Advances by what each write() took: a block of 10 bytes taken as 4 and 6 needs two calls, and an
// empty block returns 0 without any.
ssize_t WriteAllBytes(int fd, const void* bytes, size_t count)
{
    const char* p = (const char*)bytes;
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(fd, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done ? (ssize_t)done : -1;
        done += (size_t)n;
    }
    return (ssize_t)done;
}
