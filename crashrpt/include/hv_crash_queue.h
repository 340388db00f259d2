// hv_crash_queue.h - the crash-report queue in <data>/crashreports.
//
// One sub-folder per report, named by its crash identifier, holding
// "crashrpt.xml" (queued) or "crashrpt.xml.hvheld" (held back by the 6-hour
// delivery throttle), the dump "crashdump.dmp" and the delivery stamp
// "hvlastsend.txt".  These operations run before the handler is installed.
// Nothing here follows a symbolic link: links are skipped or removed as links.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#define HV_CRASH_DESCRIPTION_FILE "crashrpt.xml"
#define HV_CRASH_HELD_FILE        "crashrpt.xml.hvheld"
#define HV_CRASH_STAMP_FILE       "hvlastsend.txt"
#define HV_CRASH_DUMP_FILE        "crashdump.dmp"
#define HV_CRASH_KEEP_REPORTS     6

// 100-nanosecond units since 1601-01-01 UTC.
#define HV_FILETIME_UNIX_EPOCH 116444736000000000ull
#define HV_FILETIME_SECOND     10000000ull
#define HV_THROTTLE_INTERVAL   (6ull * 3600ull * HV_FILETIME_SECOND)

#define HV_THROTTLE_NORMAL      0
#define HV_THROTTLE_DELIVER_NOW 1

uint64_t CrashFileTimeNow(void);
uint64_t CrashFileTimeFromUnix(int64_t seconds, int64_t nanoseconds);
// "%04d-%02d-%02dT%02d:%02d:%02dZ" of a file time.
std::string CrashUtcText(uint64_t fileTime);

// Moves minidumps left in "<folder>/wer" (15 s or older) into queued reports;
// returns how many.
int AdoptWerDumps(const char* reportFolder);
// Holds or releases reports by the 6-hour rule (mode 0) or releases all
// (mode 1); returns the number left queued.
int ThrottleCrashDelivery(const char* reportFolder, int mode);
// Keeps the six newest reports.
void CleanCrashReportFolder(const char* reportFolder);

// Exception code of a minidump's exception stream (0 when none; *threadId too).
uint32_t ReadMinidumpException(const char* path, uint32_t* threadId);
// Reads the leading number of a stamp file and closes it; 0 when none.
uint64_t ReadLastSendStamp(FILE* file);
void WriteLastSendStamp(const char* path, uint64_t fileTime);

// The description file's text output.
void EscapeXmlText(FILE* out, const char* text);
void WriteXmlElement(FILE* out, const char* name, const char* value);
void WriteXmlProp(FILE* out, const char* name, const char* value);

// The run folder's lock file whose holder asks the throttle to stay away
// (another tool working on the queue).
std::string CrashQueueGuardPath(void);
