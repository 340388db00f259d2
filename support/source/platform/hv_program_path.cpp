// hv_program_path.cpp - the running program's path from /proc/self/exe.
#include "platform/hv_program_path.h"

#include <unistd.h>

int GetProgramPath(char* out, size_t outSize)
{
    if (!out || outSize < 2) return -1;
    ssize_t n = readlink("/proc/self/exe", out, outSize);
    if (n <= 0 || (size_t)n >= outSize) {
        out[0] = 0;
        return -1;
    }
    out[n] = 0;
    return 0;
}
