// hv_ticket_index_start.cpp - the start check and the ticket index opening.
#include "search/hv_ticket_index_start.h"

#include <stdio.h>

#include <string>

#include "db/hv_support_store.h"
#include "search/hv_search_service.h"

namespace {

// Opening the ticket index reads its progress record, has RunStartCheck compare that record with
// the database, and turns the outcome into a choice between keeping and rebuilding. The repository
// is then opened under the ticket lock, and a new or adopted index gets a fresh record. The feed's
// state is filled from that record and the newest id the check read, and the index state is set
// last. RunStartCheck itself only decides and reports; logging and rebuilding are left to
// OpenTicketIndex.
const size_t kMismatchLineCut = 319;

void LogCut(const char* text, size_t limit)
{
    std::string line(text);
    if (line.size() > limit) line.resize(limit);
    LogSearchLine(line.c_str());
}

// Whether the index may be used as it is, and its record when so; a failure
// while looking makes the record "not valid".
int ReadUsableMark(const char* folder, bool* usable, TicketIndexMark* mark)
{
    *usable = RepositoryExists(folder) && !HasInnerRebuildRequest(folder) && !HasBesideRebuildRequest(folder);
    // The mark is left untouched here; the caller resets it because the result is not 2.
    if (!*usable) return 0;
    try {
        return ReadTicketIndexMark(folder, mark);
    } catch (...) {
        *mark = TicketIndexMark();
        // The folder still counts as usable, so a 1 leads RunStartCheck to Adopt instead of a
        // rebuild.
        return 1;
    }
}

}  // namespace

int hv_search_chvdb_start::NewestMessageId(uint64_t* id)
{
    *id = 0;
    if (!store_) return -1;
    int r = store_->GetNewestMessageId(id);
    // Zeroed again, because the store may have written to the id before it failed.
    if (r < 0) {
        *id = 0;
        return -1;
    }
    return r;
}

int hv_search_chvdb_start::MessageIdentity(uint64_t mid, uint64_t* qid, uint64_t* adddate)
{
    *qid = 0;
    *adddate = 0;
    if (!store_) return -1;
    MessageRow row;
    ClearMessageRow(&row);
    // The row's strings are freed whatever the result; only the two numbers leave this method, and
    // they stay 0 when no message is found.
    int r = store_->ReadMessageById(mid, &row);
    if (r > 0) {
        *qid = row.qid;
        *adddate = row.adddate;
    }
    FreeMessageRowStrings(&row);
    return r < 0 ? -1 : r;
}

TicketIndexContents ReadTicketIndexContents(const char* folder)
{
    TicketIndexContents contents;
    contents.exists = RepositoryExists(folder);
    if (!contents.exists) return contents;
    SearchIndexReader reader;
    SearchEngineError error;
    // When the engine cannot open the index, counted stays false and HoldsMessages falls back to
    // the record's top.
    if (reader.Open(folder, kTicketForwardFields, &error) == 0) {
        contents.counted = true;
        contents.documents = reader.DocumentCount();
        reader.Close();
    }
    TicketIndexMark mark;
    // Read even when the count succeeded, though HoldsMessages then ignores it. An exception
    // leaves recordTop at 0.
    try {
        if (ReadTicketIndexMark(folder, &mark) == 2) contents.recordTop = mark.hwm > mark.scan ? mark.hwm : mark.scan;
    } catch (...) {
    }
    return contents;
}

const char* StartCheckOutcomeName(int outcome)
{
    switch (outcome) {
    case kStartCheckNone: return "NONE";
    case kStartCheckCatchup: return "CATCHUP";
    case kStartCheckRebuildBehind: return "REBUILD_BEHIND";
    case kStartCheckRebuildIdentity: return "REBUILD_IDENTITY";
    case kStartCheckAdopt: return "ADOPT";
    case kStartCheckSkip: return "SKIPCHECK";
    default: return "UNKNOWN";
    }
}

// Confirms that the messages the record names are still the same ones in the database, by ticket
// id and date. With hwm 100 and scan 120, top is 120: a newest id of 110 gives RebuildBehind
// without an identity read, while a newest id of 150 needs both 100 and 120 to match and then
// gives Catchup. With hwm, scan and newest all at 100, one match is enough for None.
StartCheckOutcome RunStartCheck(int markReadResult, const TicketIndexMark& mark, hv_search_start_db* db,
                                StartCheckReport* report)
{
    *report = StartCheckReport();
    bool valid = markReadResult == 2;
    uint64_t newest = 0;
    int readResult = db ? db->NewestMessageId(&newest) : -1;
    if (readResult < 0) newest = 0;
    bool failed = readResult < 0;

    uint64_t hwm = valid ? mark.hwm : 0;
    uint64_t top = valid ? (mark.hwm > mark.scan ? mark.hwm : mark.scan) : 0;
    bool hwmConfirmed = false, topConfirmed = false;
    // Below top the outcome is already settled, so the identity reads are spared.
    if (valid && !failed && newest >= top) {
        uint64_t qid = 0, adddate = 0;
        // An hwm of 0 names no message, so there is nothing to confirm and the decision below
        // accepts it as it is.
        if (hwm != 0) {
            int r = db->MessageIdentity(hwm, &qid, &adddate);
            if (r < 0) {
                failed = true;
                readResult = r;
            } else if (r > 0 && qid == mark.anchorqid && adddate == mark.anchoradddate) {
                hwmConfirmed = true;
            }
        }
        // Needed only when scan lies beyond hwm; otherwise top is hwm and the first read has
        // covered it.
        if (!failed && top > hwm) {
            int r = db->MessageIdentity(top, &qid, &adddate);
            if (r < 0) {
                failed = true;
                readResult = r;
            } else if (r > 0 && qid == mark.scanqid && adddate == mark.scanadddate) {
                topConfirmed = true;
            }
        }
    }

    StartCheckOutcome outcome;
    uint64_t differing = 0;
    // The order of these tests matters. A missing record means Adopt even if the database read
    // failed, and a failure must be caught before newest is compared, because a failed newest-id
    // read leaves newest at 0, which would look like an index ahead of its database and cause a
    // rebuild.
    if (!valid)
        outcome = kStartCheckAdopt;
    else if (failed)
        outcome = kStartCheckSkip;
    else if (newest < top)
        outcome = kStartCheckRebuildBehind;
    else if ((hwm == 0 || hwmConfirmed) && (top == hwm || topConfirmed))
        outcome = hwm == newest ? kStartCheckNone : kStartCheckCatchup;
    else {
        outcome = kStartCheckRebuildIdentity;
        // Names hwm if that one did not match, otherwise top. With hwm 100 confirmed and scan 120
        // differing, the id is 120.
        differing = hwm != 0 && !hwmConfirmed ? hwm : top;
    }
    report->outcome = outcome;
    report->newestReadResult = readResult;
    report->newest = newest;
    report->top = top;
    report->differingId = differing;
    return outcome;
}

// Outcomes other than the two mismatches log nothing, so a caller may pass any outcome.
void ReportTicketIndexMismatch(int outcome, uint64_t top, uint64_t newest, uint64_t differingId)
{
    char line[512];
    if (outcome == kStartCheckRebuildBehind)
        snprintf(line, sizeof line,
                 "Search: the ticket index is ahead of the database (it holds messages up to %llu, the database ends "
                 "at %llu) - restored from a backup? It is rebuilt from the database",
                 (unsigned long long)top, (unsigned long long)newest);
    else if (outcome == kStartCheckRebuildIdentity)
        snprintf(line, sizeof line,
                 "Search: the ticket index does not belong to this database (message %llu differs) - it is rebuilt "
                 "from the database",
                 (unsigned long long)differingId);
    else
        return;
    LogCut(line, kMismatchLineCut);
}

void OpenTicketIndex(SearchService* service, SupportStore* store, SearchStatusMonitor monitor)
{
    std::string folder = SearchIndexFolderPath(HV_TICKET_INDEX_FOLDER);
    // Leaves before the feed or the index state is touched.
    if (!CheckIndexPathLength(folder.c_str(), "ticket", HV_TICKET_INDEX_FOLDER)) return;

    TicketIndexMark mark;
    bool usable = false;
    int markRead = ReadUsableMark(folder.c_str(), &usable, &mark);
    if (markRead != 2) mark = TicketIndexMark();

    hv_search_chvdb_start db(store);
    StartCheckReport report;
    // The check runs even for an index that cannot be used, because its newest id is needed for
    // the feed further down; its outcome is then replaced by None, so no mismatch is reported for
    // it.
    StartCheckOutcome checked = RunStartCheck(usable ? markRead : 0, mark, &db, &report);
    StartCheckOutcome outcome = usable ? checked : kStartCheckNone;

    bool rebuild = false;
    // Tested ahead of the outcome: a record in another text format forces the rebuild even when
    // the check found the index complete.
    if (usable && markRead == 2 && mark.textfmt != 2) {
        char line[256];
        snprintf(line, sizeof line,
                 "Search: the ticket index was made with a different text format (format %d, this version uses %d) - "
                 "it is rebuilt from the database",
                 mark.textfmt, 2);
        LogSearchLine(line);
        rebuild = true;
    } else if (outcome == kStartCheckRebuildBehind || outcome == kStartCheckRebuildIdentity) {
        ReportTicketIndexMismatch(outcome, report.top, report.newest, report.differingId);
        rebuild = true;
    } else if (outcome == kStartCheckAdopt) {
        LogSearchLine("Search: the ticket index has no progress record (made by an earlier version) - it is checked "
                      "against the database and completed in the background");
    } else if (outcome == kStartCheckSkip) {
        LogSearchLine("Search: the ticket index could not be checked against the database (a read failed) - it is "
                      "used as it is");
    }

    int opened;
    {
        // The block ends the hold as soon as the repository has been opened and closed again; the
        // feed is prepared without the lock.
        WriteLockHold hold(service->ticketLock);
        SearchIndexEnvironment environment;
        SearchEngineError error;
        opened = OpenIndexRepository(&environment, folder.c_str(), monitor, rebuild, false, &error);
        // A failed close counts as a failed opening, so the index is then marked unavailable.
        if (opened >= 0 && environment.Close(&error) != 0) opened = -1;
        if (opened < 0) {
            std::string line = "Search: ticket index init failed: " + error.text;
            PrintSearchLine(error.text.empty() ? "Search: ticket index init failed (unknown)" : line.c_str());
        }
    }
    if (opened < 0) {
        ReportMissedIndexWrite(folder.c_str(), "ticket");
        service->ticketIndexState.exchange(kSearchIndexUnavailable);
        return;
    }

    // Identity reads happen only after a newest id above 0 was read, so a
    // failure with a newest id of 0 is the newest-id read's.
    bool newestKnown = report.newestReadResult >= 0 || report.newest != 0;
    uint64_t newestAtStart = newestKnown ? report.newest : 0;
    // With the newest id unknown, any message may already be in the index, so the bound covers all
    // ids. With a known newest id of 150, messages above 150 lie outside it.
    uint64_t presenceBound = newestKnown ? report.newest : UINT64_MAX;

    int state = kSearchIndexReady;
    bool created = opened == 1;
    if (created) {
        mark = TicketIndexMark();
        std::string why;
        // A failed write does not stop the start, as the feed works from the copy of the mark in
        // memory.
        if (!WriteTicketIndexMark(folder.c_str(), mark, &why)) {
            std::string line = "Search: the ticket index progress record could not be written (" + why +
                               ") - the indexer writes it with its first batch";
            PrintSearchLine(line.c_str());
        }
        LogSearchLine("Search: the ticket index is being built from the database in the background - agent search is "
                      "available when it finishes");
        // A new index holds no messages yet, so none can already be present.
        presenceBound = 0;
        state = kSearchIndexBuilding;
    } else if (outcome == kStartCheckAdopt) {
        mark = TicketIndexMark();
        // The adopted index is searchable at once, while its hwm of 0 makes the feed read from the
        // first message again; presenceBound keeps its value so that messages already held can be
        // recognised.
        mark.built = 1;
        std::string why;
        if (!WriteTicketIndexMark(folder.c_str(), mark, &why)) {
            std::string line = "Search: the ticket index progress record could not be written (" + why +
                               ") - the indexer writes it with its first batch";
            PrintSearchLine(line.c_str());
        }
    } else {
        // A record whose built is not 1 belongs to a build that has not finished, so the index
        // goes on as building after a restart.
        state = mark.built == 1 ? kSearchIndexReady : kSearchIndexBuilding;
    }

    TicketFeedState& feed = service->ticketFeed;
    // Starts from a fresh record, so no queued ranges, skipped messages or failure counts survive
    // from an earlier opening.
    feed = TicketFeedState();
    feed.indexPath = folder;
    feed.mark = mark;
    // Reading resumes after hwm, not after scan: with hwm 100 and scan 120, messages 101 to 120
    // are read again.
    feed.readPosition = mark.hwm;
    feed.presenceBound = presenceBound;
    feed.newestAtStart = newestAtStart;
    feed.writeInProgress = 0;
    feed.caughtUp = 0;
    // Only a kept index that could not be checked needs the check repeated; a newly created one
    // has nothing to compare.
    feed.recheck = !created && outcome == kStartCheckSkip ? 1 : 0;
    feed.MaxReadBatch = 200;
    feed.ReadByteBudget = 8388608;
    feed.PassDocsBuilt = 2000;
    feed.PassDocsCap = 50000;
    feed.PassBytes = 16777216;
    feed.ConfirmAfterMs = 30000;
    feed.MergeWindowMs = 1000;
    feed.WriteMemory = 67108864;
    feed.statusMonitor = &SearchIndexStatusMonitor;
    feed.ReadFailureLimit = 5;
    // Kept at 1 or more, so a read always asks for at least one message.
    feed.ReadBatch = feed.MaxReadBatch > 0 ? feed.MaxReadBatch : 1;

    service->CatchingUp = state == kSearchIndexReady ? 1 : 0;
    service->messagesAdded = 0;
    // Set last, once the feed record above is complete.
    service->ticketIndexState.exchange(state);
}
