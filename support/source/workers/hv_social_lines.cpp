// hv_social_lines.cpp - the social worker's line writers.
#include "workers/hv_social_lines.h"

#include <stdio.h>

#include "core/hv_log.h"

// Progress lines are flushed to standard output before they reach the log sink; audit lines skip
// standard output.
void PrintSocialLine(const char* text)
{
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
    WriteLogSinkLine(text);
}

void WriteSocialAudit(const char* text)
{
    WriteLogSinkLine(text);
}
