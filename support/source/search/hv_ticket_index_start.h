// hv_ticket_index_start.h - the ticket index's check against the database at
// start (is the index this database's, complete, behind, ahead?), the database
// interface the check reads through, and the opening of the ticket index that
// acts on the outcome and prepares the feed's record.
#pragma once

#include <stdint.h>

#include "search/hv_index_repository.h"
#include "search/hv_mark_files.h"

class SupportStore;
struct SearchService;

// What the check reads of the database.
class hv_search_start_db {
public:
    virtual ~hv_search_start_db() {}
    // Negative on failure (id 0), otherwise success.
    virtual int NewestMessageId(uint64_t* id) = 0;
    // Negative on failure, 0 no such message, positive found.
    virtual int MessageIdentity(uint64_t mid, uint64_t* qid, uint64_t* adddate) = 0;
};

// The check's reads through one store.
class hv_search_chvdb_start : public hv_search_start_db {
public:
    explicit hv_search_chvdb_start(SupportStore* store) : store_(store) {}
    int NewestMessageId(uint64_t* id) override;
    int MessageIdentity(uint64_t mid, uint64_t* qid, uint64_t* adddate) override;

private:
    SupportStore* store_;
};

enum StartCheckOutcome {
    kStartCheckNone = 0,             // complete: hwm is the newest message
    kStartCheckCatchup = 1,          // this database's, behind it
    kStartCheckRebuildBehind = 2,    // holds messages beyond the database's newest
    kStartCheckRebuildIdentity = 3,  // a message it names is missing or another one
    kStartCheckAdopt = 4,            // no valid progress record
    kStartCheckSkip = 5,             // a read failed: cannot decide
};

// "NONE", "CATCHUP", "REBUILD_BEHIND", ... as the indexer prints them.
const char* StartCheckOutcomeName(int outcome);

struct StartCheckReport {
    int outcome = 0;
    int newestReadResult = 0;
    uint64_t newest = 0;
    uint64_t top = 0;
    uint64_t differingId = 0;
};

// markReadResult is ReadTicketIndexMark's (2 = valid record).
StartCheckOutcome RunStartCheck(int markReadResult, const TicketIndexMark& mark, hv_search_start_db* db,
                                StartCheckReport* report);
// The logged line of REBUILD_BEHIND or REBUILD_IDENTITY.
void ReportTicketIndexMismatch(int outcome, uint64_t top, uint64_t newest, uint64_t differingId);
// The ticket index step of the service's start.
void OpenTicketIndex(SearchService* service, SupportStore* store, SearchStatusMonitor monitor);

// What the ticket index in folder holds, looked at without writing a byte
// (the service's start asks before it may take an empty database for a new
// one): the engine's document count, or, when the engine cannot open the
// index, the highest message its progress record names.
struct TicketIndexContents {
    bool exists = false;
    bool counted = false;  // documents is the engine's count
    uint64_t documents = 0;
    uint64_t recordTop = 0;  // the record's greater of hwm and scan, 0 without one
    bool HoldsMessages() const { return counted ? documents > 0 : recordTop > 0; }
};
TicketIndexContents ReadTicketIndexContents(const char* folder);
