// hv_ticket_feed.cpp - one pass of the ticket index feed, its reads with
// retries, its presence check, its batch write, the confirmation of ranges
// read above the newest message at start, the re-check after a start that
// could not read the database, and the remaking of an index found damaged.
#include "search/hv_ticket_feed.h"

#include <algorithm>

namespace {

// One message's place in the feed: its id, with the qid and adddate that later show whether the id
// still names the same message. Places built with zeros in both are used for their id alone.
struct Position {
    uint64_t id = 0;
    uint64_t qid = 0;
    uint64_t adddate = 0;
};

void EngineText(TicketFeedReport* report, const SearchEngineError& error)
{
    report->errorText = error.text.empty() ? "unknown error" : error.text;
}

void NoteDamage(hv_search_indexer_host* host, TicketFeedReport* report)
{
    report->damageFound = 1;
    host->ReportTicketIndexDamage(report->errorText);
}

// Puts the new scan position on disk before the documents up to it are written, so that after a
// break the recorded scan is not below what the index may hold. The mark in memory changes only
// once the write succeeded.
bool AdvanceScan(TicketFeedState* state, const Position& message, TicketFeedReport* report)
{
    if (state->mark.scan >= message.id) return true;
    TicketIndexMark next = state->mark;
    next.scan = message.id;
    next.scanqid = message.qid;
    next.scanadddate = message.adddate;
    std::string why;
    if (!WriteTicketIndexMark(state->indexPath.c_str(), next, &why)) {
        report->markWriteError = why;
        return false;
    }
    state->mark = next;
    return true;
}

// Finds which of docs are already in the index. Messages with qid 0 are left out because the feed
// does not index them, and so are ids above bound; a bound of 0 skips every id from 1 up. After a
// false return the empty set says nothing about the index.
bool FindIndexedMessages(TicketFeedState* state, hv_search_indexer_host* host, const std::vector<MessageDoc>& docs,
                         uint64_t bound, std::set<uint64_t>* present, TicketFeedReport* report)
{
    present->clear();
    std::vector<uint64_t> ids;
    for (const MessageDoc& doc : docs)
        if (doc.qid != 0 && (bound == HV_ALL_IDS || doc.mid <= bound)) ids.push_back(doc.mid);
    if (ids.empty()) return true;
    SearchEngineError error;
    bool ok;
    host->LockTicketShared();
    try {
        ok = LookUpIndexedMessages(present, ids, state->indexPath.c_str(), &error);
    } catch (...) {
        // Caught here so that the shared lock is released below; the cleared text makes the report
        // say "unknown error".
        ok = false;
        error.text.clear();
    }
    host->UnlockTicketShared();
    if (!ok) {
        EngineText(report, error);
        if (IsIndexDamage(error))
            NoteDamage(host, report);
        else
            report->presenceCheckFailed = 1;
        present->clear();
    }
    return ok;
}

// A true return does not mean that all of docs were written: a stop can end the batch early, so
// callers compare *handled with the number of documents they passed.
bool WriteMessageDocuments(TicketFeedState* state, hv_search_indexer_host* host, const std::vector<MessageDoc>& docs,
                           TicketFeedReport* report, int* handled)
{
    // Taken before the lock is asked for, so the time spent waiting for it counts as exclusive
    // time too.
    uint64_t started = host->NowMilliseconds();
    int refused = 0;
    SearchEngineError error;
    int added;
    host->LockTicketExclusive();
    try {
        added = AddMessageDocuments(state->indexPath.c_str(), docs, state->WriteMemory, state->statusMonitor, &refused,
                                    handled, host, &error);
    } catch (...) {
        added = -1;
    }
    host->UnlockTicketExclusive();
    uint64_t now = host->NowMilliseconds();
    report->exclusiveMilliseconds += now > started ? now - started : 0;
    if (added < 0) {
        *handled = 0;
        EngineText(report, error);
        if (IsIndexDamage(error)) NoteDamage(host, report);
        return false;
    }
    report->documentsAdded += added;
    report->documentsFailed += refused;
    return true;
}

void WriteMark(TicketFeedState* state, TicketFeedReport* report)
{
    NormaliseTicketIndexMark(&state->mark);
    std::string why;
    if (WriteTicketIndexMark(state->indexPath.c_str(), state->mark, &why)) {
        report->markWritten = 1;
    } else {
        report->markWriteFailed = 1;
        report->markWriteError = why;
    }
}

// Reads each range that has rested long enough a second time, adds the messages the index lacks,
// and then moves hwm to the range's end. Ranges go oldest first, and each early return leaves the
// unfinished one at the front, so hwm does not jump over it and the next try starts again at
// range.from.
void ConfirmPendingRanges(TicketFeedState* state, hv_search_indexer_host* host, TicketFeedReport* report, bool* dirty)
{
    while (!state->pendingRanges.empty()) {
        PendingRange range = state->pendingRanges.front();
        uint64_t now = host->NowMilliseconds();
        // The first test avoids an unsigned wrap when the clock reads earlier than touched.
        // Returning, not moving on to the next range, keeps the ranges in order.
        if (now < range.touched || now - range.touched < state->ConfirmAfterMs) return;
        if (host->StopRequested()) {
            report->stopped = 1;
            return;
        }
        uint64_t position = range.from;
        for (;;) {
            std::vector<MessageDoc> read;
            // Kept aside because AdaptReadBatch may change ReadBatch before n is compared with the
            // number asked for.
            int asked = state->ReadBatch;
            int n = ReadFeedMessages(state, host, position, asked, &read, report);
            if (n < 0) {
                report->readFailed = 1;
                state->ReadBatch = std::max(1, state->ReadBatch / 2);
                return;
            }
            AdaptReadBatch(state, read);
            std::vector<MessageDoc> collected;
            bool passed = false;
            for (MessageDoc& doc : read) {
                if (doc.mid > range.to) {
                    passed = true;
                    break;
                }
                if (doc.mid > position) {
                    position = doc.mid;
                    collected.push_back(std::move(doc));
                }
            }
            if (!collected.empty()) {
                std::set<uint64_t> present;
                // Looks up every id whatever presenceBound is, because this range has been through
                // the feed once and its documents must not be added twice.
                if (!FindIndexedMessages(state, host, collected, HV_ALL_IDS, &present, report)) return;
                std::vector<MessageDoc> late;
                for (MessageDoc& doc : collected)
                    if (doc.qid != 0 && !present.count(doc.mid)) late.push_back(std::move(doc));
                if (!late.empty()) {
                    Position last{late.back().mid, late.back().qid, late.back().adddate};
                    if (!AdvanceScan(state, last, report)) {
                        report->scanWriteFailed = 1;
                        return;
                    }
                    state->writeInProgress = position;
                    int handled = 0;
                    int addedBefore = report->documentsAdded;
                    bool ok = WriteMessageDocuments(state, host, late, report, &handled);
                    state->writeInProgress = 0;
                    if (!ok) {
                        if (report->damageFound) return;
                        report->writeFailed = 1;
                        report->failedFrom = late.front().mid;
                        report->failedTo = late.back().mid;
                        return;
                    }
                    report->lateDocumentsAdded += report->documentsAdded - addedBefore;
                    if ((size_t)handled < late.size()) {
                        report->stopped = 1;
                        report->stopEndedBatch = 1;
                        return;
                    }
                }
            }
            // The range is done when a message beyond it turned up, when the database had no more,
            // or when its last id was reached.
            if (passed || n < asked || position >= range.to) break;
        }
        state->pendingRanges.pop_front();
        TicketIndexMark& mark = state->mark;
        mark.hwm = range.to;
        mark.anchorqid = range.toqid;
        mark.anchoradddate = range.toadddate;
        // Keeps scan from falling behind hwm. Scan follows only messages with a nonzero qid, so
        // with scan at 118 and a range ending at message 120 whose qid is 0, scan is lifted to 120
        // here.
        if (mark.hwm >= mark.scan) {
            mark.scan = mark.hwm;
            mark.scanqid = mark.anchorqid;
            mark.scanadddate = mark.anchoradddate;
        }
        *dirty = true;
    }
}

// Makes the index anew, empty, under the exclusive lock, and starts the
// feed over from the first message.
bool RecreateTicketIndex(TicketFeedState* state, hv_search_indexer_host* host, TicketFeedReport* report)
{
    uint64_t started = host->NowMilliseconds();
    host->LockTicketExclusive();
    host->MarkTicketBuilding();
    SearchEngineError error;
    int r;
    try {
        SearchIndexEnvironment environment;
        ConfigureTicketIndexEnvironment(&environment, state->WriteMemory);
        RepositoryOpenReport opened;
        r = OpenOrCreateRepository(&environment, state->indexPath.c_str(), state->statusMonitor, &opened, true, &error);
        if (r >= 0 && environment.Close(&error) != 0) r = -1;
    } catch (...) {
        r = -1;
    }
    // Whatever was found damaged is gone with the old index.
    if (r >= 0) host->ClearTicketIndexDamage();
    host->UnlockTicketExclusive();
    uint64_t now = host->NowMilliseconds();
    report->exclusiveMilliseconds += now > started ? now - started : 0;
    if (r < 0) {
        EngineText(report, error);
        report->recreateFailed = 1;
        return false;
    }
    report->recreated = 1;
    // Reached only once the new index exists; a failure above leaves the feed's state as it was.
    // On an empty index a presenceBound of 0 saves pointless lookups, and a newestAtStart of 0
    // sends the messages read from now on through a pending range before hwm covers them.
    state->mark = TicketIndexMark();
    state->readPosition = 0;
    state->presenceBound = 0;
    state->newestAtStart = 0;
    state->writeInProgress = 0;
    state->caughtUp = 0;
    state->recheck = 0;
    state->pendingRanges.clear();
    std::string why;
    if (!WriteTicketIndexMark(state->indexPath.c_str(), state->mark, &why)) {
        report->markWriteFailed = 1;
        report->markWriteError = why;
    }
    return true;
}

// Checks the mark against the database. With hwm 100 and scan 120, a newest id of 110 means the
// index may hold messages the database lacks, so it is made anew. With newest 150 the messages 100
// and 120 are compared by qid and adddate: both matching gives a catch-up, any difference a
// rebuild.
bool RecheckTicketIndex(TicketFeedState* state, hv_search_indexer_host* host, TicketFeedReport* report)
{
    const TicketIndexMark& mark = state->mark;
    bool readFailed = false;
    uint64_t newest = 0;
    if (host->NewestMessageId(&newest) < 0) {
        newest = 0;
        readFailed = true;
    }
    uint64_t top = std::max(mark.hwm, mark.scan);
    bool hwmMatches = true, topMatches = true;
    if (!readFailed && top <= newest) {
        if (mark.hwm != 0) {
            uint64_t qid = 0, adddate = 0;
            int r = host->MessageIdentity(mark.hwm, &qid, &adddate);
            if (r < 0) readFailed = true;
            hwmMatches = r > 0 && qid == mark.anchorqid && adddate == mark.anchoradddate;
        }
        if (!readFailed && top > mark.hwm) {
            uint64_t qid = 0, adddate = 0;
            int r = host->MessageIdentity(top, &qid, &adddate);
            if (r < 0) readFailed = true;
            topMatches = r > 0 && qid == mark.scanqid && adddate == mark.scanadddate;
        }
    }
    // recheck is still set at this point, so the next pass tries the comparison again.
    if (readFailed) {
        report->readFailed = 1;
        return false;
    }
    int outcome;
    uint64_t differing = 0;
    if (top > newest) {
        outcome = kStartCheckRebuildBehind;
    } else if (hwmMatches && topMatches) {
        outcome = mark.hwm == newest ? kStartCheckNone : kStartCheckCatchup;
    } else {
        outcome = kStartCheckRebuildIdentity;
        differing = hwmMatches ? top : mark.hwm;
    }
    report->recheckOutcome = outcome;
    report->recheckNewest = newest;
    report->recheckTop = top;
    report->recheckDifferingId = differing;
    state->recheck = 0;
    if (outcome == kStartCheckNone || outcome == kStartCheckCatchup) return true;
    return RecreateTicketIndex(state, host, report);
}

// A damaged index is made anew (and built from the first message by the
// passes that follow), up to the run's limit.
bool RecreateDamagedTicketIndex(TicketFeedState* state, hv_search_indexer_host* host, TicketFeedReport* report)
{
    report->damageRecreate = 1;
    // The count includes failed attempts and a recreation does not reset it: with a limit of 2,
    // the third time damage is found ends in recreateFailed.
    if (state->damageRecreates >= state->DamageRecreateLimit) {
        report->recreateFailed = 1;
        report->errorText = "it was found damaged again after it had been made anew " +
                            std::to_string(state->damageRecreates) + " time(s) in this run";
        return false;
    }
    state->damageRecreates++;
    return RecreateTicketIndex(state, host, report);
}

}  // namespace

// Steers ReadBatch by the text size of the last read. With a budget of 8000 bytes, 9000 halve the
// batch and 2000 or fewer double it; sizes between leave it alone, so it does not swing back and
// forth. A budget of 0 lets it grow to MaxReadBatch.
void AdaptReadBatch(TicketFeedState* state, const std::vector<MessageDoc>& docs)
{
    uint64_t total = 0;
    for (const MessageDoc& doc : docs) total += doc.text.size();
    uint64_t budget = (uint64_t)(state->ReadByteBudget > 0 ? state->ReadByteBudget : 0);
    if (budget != 0 && total > budget) {
        if (state->ReadBatch > 1) state->ReadBatch /= 2;
    } else if (state->ReadBatch < state->MaxReadBatch && (budget == 0 || total <= budget / 4)) {
        state->ReadBatch = state->ReadBatch > state->MaxReadBatch / 2 ? state->MaxReadBatch : state->ReadBatch * 2;
    }
    if (state->ReadBatch < 1) state->ReadBatch = 1;
}

// Reads messages after afterId and steps over one that keeps failing. A failed read of several
// returns -1, and the callers halve ReadBatch until a read of one fails, which points at the next
// id. With a ReadFailureLimit of 3, its third such failure puts it on the skip list and reading
// goes on behind it. A successful read erases the counts of the messages it returned.
int ReadFeedMessages(TicketFeedState* state, hv_search_indexer_host* host, uint64_t afterId, int count,
                     std::vector<MessageDoc>* docs, TicketFeedReport* report)
{
    size_t skips = 0;
    for (;;) {
        int n = host->ReadMessageDocs(afterId, count, docs);
        if (n >= 0) {
            for (const MessageDoc& doc : *docs) state->readFailures.erase(doc.mid);
            return n;
        }
        if (state->ReadFailureLimit < 1) return -1;
        uint64_t next = 0;
        // When not even the next id can be had, the failure is not held against a single message,
        // so the counts start again.
        if (host->NextMessageId(afterId, &next) != 1 || next <= afterId) {
            state->readFailures.clear();
            return -1;
        }
        if (state->skippedMessages.count(next)) {
            // Ends the walk once as many messages were passed over in this call as the skip list
            // holds.
            if (skips >= state->skippedMessages.size()) return -1;
            skips++;
            afterId = next;
            continue;
        }
        if (count > 1) return -1;
        if (state->readFailures.size() > 63) state->readFailures.clear();
        int failures = ++state->readFailures[next];
        if (failures < state->ReadFailureLimit) return -1;
        state->readFailures.erase(next);
        state->skippedMessages.insert(next);
        report->skipped.emplace_back(next, failures);
        skips++;
        afterId = next;
    }
}

// Gathers messages after readPosition, writes those the index lacks, moves the positions over what
// was written, confirms older ranges and saves the mark. False covers an end that was reached as
// well as stops and failures; the report's flags tell them apart.
bool RunTicketIndexPass(TicketFeedState* state, hv_search_indexer_host* host, TicketFeedReport* report)
{
    *report = TicketFeedReport();
    // A value left here means the last pass was cut off inside a write, as by an exception, so
    // some of its documents may be in the index. Raising presenceBound has them looked up before
    // they are added again.
    if (state->writeInProgress != 0) {
        if (state->presenceBound != HV_ALL_IDS && state->writeInProgress > state->presenceBound)
            state->presenceBound = state->writeInProgress;
        state->writeInProgress = 0;
    }
    if (host->TicketIndexDamaged()) {
        if (host->StopRequested()) {
            report->stopped = 1;
            return false;
        }
        if (!RecreateDamagedTicketIndex(state, host, report)) return false;
    }
    if (state->recheck) {
        if (host->StopRequested()) {
            report->stopped = 1;
            return false;
        }
        if (!RecheckTicketIndex(state, host, report)) return false;
    }
    Position position{state->readPosition, 0, 0};
    int64_t limit = state->PassDocsBuilt;
    // During the first build a pass grows with the position. With PassDocsBuilt 500 and
    // PassDocsCap 8000, a readPosition of 100 gives a limit of 500, 3000 gives 3000 and 50000
    // gives 8000.
    if (!state->mark.built && state->PassDocsCap > state->PassDocsBuilt)
        limit = (int64_t)std::min<uint64_t>(std::max<uint64_t>(state->readPosition, (uint64_t)state->PassDocsBuilt),
                                            (uint64_t)state->PassDocsCap);
    // candidate follows the last message read at or below newestAtStart; lastTicket follows the
    // last one with a nonzero qid, whether or not it still needs writing.
    Position candidate, lastTicket;
    std::vector<MessageDoc> list;
    uint64_t textBytes = 0;

    for (;;) {
        if (host->StopRequested()) {
            report->stopped = 1;
            break;
        }
        std::vector<MessageDoc> read;
        int asked = state->ReadBatch;
        int n = ReadFeedMessages(state, host, position.id, asked, &read, report);
        if (n < 0) {
            report->readFailed = 1;
            state->ReadBatch = std::max(1, state->ReadBatch / 2);
            break;
        }
        AdaptReadBatch(state, read);
        if (read.empty()) {
            report->endReached = 1;
            break;
        }
        std::set<uint64_t> present;
        // A failed lookup leaves position before this batch, so the batch will be read again;
        // documents from earlier batches of the pass still go on to the write below.
        if (!FindIndexedMessages(state, host, read, state->presenceBound, &present, report)) break;
        for (MessageDoc& doc : read) {
            if (doc.mid <= position.id) continue;
            report->messagesRead++;
            position = Position{doc.mid, doc.qid, doc.adddate};
            if (doc.mid <= state->newestAtStart) candidate = position;
            if (doc.qid != 0) {
                lastTicket = position;
                if (!present.count(doc.mid)) {
                    textBytes += doc.text.size();
                    list.push_back(std::move(doc));
                }
            }
        }
        if (n < asked) {
            report->endReached = 1;
            break;
        }
        if ((int64_t)list.size() >= limit || textBytes >= (uint64_t)state->PassBytes) break;
    }

    bool dirty = false;
    if (list.empty()) {
        if (lastTicket.id > state->mark.scan) {
            state->mark.scan = lastTicket.id;
            state->mark.scanqid = lastTicket.qid;
            state->mark.scanadddate = lastTicket.adddate;
            dirty = true;
        }
    } else {
        if (!AdvanceScan(state, lastTicket, report)) {
            report->scanWriteFailed = 1;
            report->endReached = 0;
            return false;
        }
        state->writeInProgress = position.id;
        int handled = 0;
        bool ok = WriteMessageDocuments(state, host, list, report, &handled);
        state->writeInProgress = 0;
        if (!ok) {
            // A failed write may have left some documents behind. readPosition has not moved, so
            // the same messages are read again, and the raised bound has them looked up first.
            if (state->presenceBound != HV_ALL_IDS && position.id > state->presenceBound)
                state->presenceBound = position.id;
            report->endReached = 0;
            if (report->damageFound) return false;
            report->writeFailed = 1;
            report->failedFrom = list.front().mid;
            report->failedTo = list.back().mid;
            report->endReached = 0;
            return false;
        }
        if ((size_t)handled < list.size()) {
            report->stopped = 1;
            report->stopEndedBatch = 1;
            report->endReached = 0;
            // With ids 101 to 110 in the list and 4 handled, position goes back to 104 and a
            // candidate of 108 is cut to 104, so hwm does not pass a message that was not handled.
            if (handled > 0) {
                const MessageDoc& last = list[(size_t)handled - 1];
                position = Position{last.mid, last.qid, last.adddate};
            } else {
                position = Position{state->readPosition, 0, 0};
            }
            if (candidate.id > position.id) candidate = position;
        }
    }

    if (position.id > state->readPosition) {
        // Messages up to newestAtStart move hwm at once; later ones wait in a pending range. With
        // newestAtStart 100 and a pass that read up to 120, hwm becomes 100 and the range runs
        // from 100, itself not included, to 120.
        if (candidate.id > state->readPosition) {
            state->mark.hwm = candidate.id;
            state->mark.anchorqid = candidate.qid;
            state->mark.anchoradddate = candidate.adddate;
            dirty = true;
        } else {
            candidate = Position{state->readPosition, 0, 0};
        }
        if (position.id > candidate.id) {
            uint64_t now = host->NowMilliseconds();
            PendingRange* last = state->pendingRanges.empty() ? nullptr : &state->pendingRanges.back();
            // A following pass that reads up to 130 extends that range instead of opening another.
            // started stays, so MergeWindowMs limits how long a range can grow, while touched
            // moves, so the wait before confirmation counts from the latest extension.
            if (last && last->to == candidate.id && now >= last->started &&
                now - last->started < state->MergeWindowMs) {
                last->to = position.id;
                last->toqid = position.qid;
                last->toadddate = position.adddate;
                last->touched = now;
            } else {
                PendingRange range;
                range.from = candidate.id;
                range.to = position.id;
                range.toqid = position.qid;
                range.toadddate = position.adddate;
                range.started = range.touched = now;
                state->pendingRanges.push_back(range);
            }
        }
        state->readPosition = position.id;
    }
    if (report->endReached && !state->caughtUp) {
        state->caughtUp = 1;
        report->caughtUp = 1;
        // Once the end has been reached for the first time, only ids up to readPosition still need
        // a lookup; newer messages are added without one.
        if (state->presenceBound == HV_ALL_IDS) state->presenceBound = state->readPosition;
        if (!state->mark.built) {
            state->mark.built = 1;
            report->built = 1;
            dirty = true;
        }
    }
    if (!report->stopped) ConfirmPendingRanges(state, host, report, &dirty);
    if (dirty) WriteMark(state, report);
    // At least one message must have been read, so a pass that found nothing does not ask for
    // another straight away.
    report->moreWork = report->messagesRead >= 1 && !report->endReached && !report->readFailed &&
                       !report->presenceCheckFailed && !report->writeFailed && !report->scanWriteFailed &&
                       !report->stopped && !report->damageFound;
    return report->moreWork != 0;
}
