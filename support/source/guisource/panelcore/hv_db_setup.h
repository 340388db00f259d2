// hv_db_setup.h - the result of the control panel's last database step
// (connect, table set-up, load, save), the log capture that feeds it, and
// the message that words a failed table set-up.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define HV_SETUP_TEXT_SIZE 256

// Problem kinds of a failed table set-up.
#define HV_SETUP_OK            0
#define HV_SETUP_TABLE_MISSING 1  // a table could not be created
#define HV_SETUP_COLUMNS       2  // a table exists, its columns not all there
#define HV_SETUP_UNCHECKED     3  // a table could not be checked (connection lost)
#define HV_SETUP_NOTHING_FOUND 4  // every table and column is there

struct DbSetupReport {
    int busy;                          // 1 while a step runs (the log capture works only then)
    int tablesCreated;                 // by the last table set-up
    int problemKind;                   // HV_SETUP_*
    char logLine[HV_SETUP_TEXT_SIZE];  // first non-success line of the database layer in the step
    char note[HV_SETUP_TEXT_SIZE];     // the table check's sentence
    char indexNote[HV_SETUP_TEXT_SIZE];
};

// The process-wide report (user-interface thread only).
DbSetupReport* GetDbSetupReport();
// busy 1, kind 0, created 0, texts empty.
void ResetDbSetupReport(DbSetupReport* report);

// The failure text of the current report; valid until the next call.
const char* DescribeDbSetupFailure();
// The panel's log sink: keeps the first line of a busy step that is not a
// success after retry ("- succeeded") or an insert found stored ("not
// inserted again"), cut to 255 characters. Always 0.
int CaptureSetupLogLine(const char* line);
// 1 when text (length) ends with suffix (suffixLength).
int EndsWith(const char* text, size_t length, const char* suffix, size_t suffixLength);
