// hv_mark_files.h - the small progress records kept inside index folders: the
// ticket index's high-water mark "hvhwm" and the knowledge-base sync mark
// "hvkbsync". A mark file is a header line "<name> <version>" and one
// "<key>=<unsigned decimal>" line per key, each ending in a line feed.
//
// Readers answer 0 (no file), 1 (there but not a valid record: the caller
// treats it as absent) or 2 (valid; only then is the output filled).
#pragma once

#include <stdint.h>

#include <string>

#define HV_TICKET_MARK_FILE  "hvhwm"
#define HV_KB_SYNC_MARK_FILE "hvkbsync"

int ReadMarkFile(const char* path, const char* name, const char* const keys[], int keyCount, uint64_t values[],
                 int version);
// Stores the whole file through the atomic writer; false with *errorText.
bool WriteMarkFile(const char* path, const char* name, const char* const keys[], int keyCount, const uint64_t values[],
                   std::string* errorText, int version);

struct TicketIndexMark {
    uint64_t hwm = 0;  // every message id up to this one has been handled
    uint64_t anchorqid = 0;
    uint64_t anchoradddate = 0;
    int built = 0;      // the first complete build has finished
    uint64_t scan = 0;  // highest message id read; documents up to it may be in the index
    uint64_t scanqid = 0;
    uint64_t scanadddate = 0;
    int version = 3;
    int textfmt = 2;
};

struct KBSyncMark {
    uint64_t count = 0;
    uint64_t maxkbid = 0;
    uint64_t sumlu = 0;
    uint64_t sumkblu = 0;
    int textfmt = 2;
};

int ReadTicketIndexMark(const char* folder, TicketIndexMark* mark);
bool WriteTicketIndexMark(const char* folder, const TicketIndexMark& mark, std::string* errorText);
// When hwm is not below scan, scan and its ticket and date follow hwm.
void NormaliseTicketIndexMark(TicketIndexMark* mark);

int ReadKBSyncMark(const char* folder, KBSyncMark* mark);
bool WriteKBSyncMark(const char* folder, const KBSyncMark& mark, std::string* errorText);
// True when no "hvkbsync" is left in folder.
bool DeleteKBSyncMark(const char* folder);
// count, maxkbid, sumlu and sumkblu; textfmt is the callers' own comparison.
bool KBSyncMarksEqual(const KBSyncMark& a, const KBSyncMark& b);
