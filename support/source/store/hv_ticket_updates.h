// hv_ticket_updates.h - changes of a stored ticket: agent replies and notes,
// assignment, priority, escalation, status and department, and requester
// replies with the reopening of a finished ticket.  The operations themselves
// are SupportStore methods (db/hv_support_store.h); this header holds their
// records and the two steps the portal's reply with files calls directly.
//
// Every change ends in its ticket event and commits with it: a reply in one
// transaction around its message, files, ticket change and events, the
// single-step updates through store/hv_ticket_change_commit.h.  The
// assignment, priority, status and department updates carry no guard: the
// connection's sequence lock keeps request threads sharing the main
// connection apart, and no worker calls them.
#pragma once

#include <cstdint>

#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"

class SupportStore;
class CDBU;

// Who last updated a ticket (updatertype).
enum UpdaterType : int32_t {
    UpdaterRequester = 1,
    UpdaterAgent = 2,
};

// Detailed result of a requester reply (eight 32-bit words).
struct ReplyOutcome {
    int32_t requireallfiles;  // in: non-zero demands every attachment; handed on as 1 or 0
    int32_t ticketupdated;    // the ticket row was updated (reopened or stamped)
    int32_t statuschanged;    // the reply was to move the ticket to another status
    int32_t reopened;         // updated and reopened
    int32_t filesgiven;
    int32_t filesstored;
    int32_t eventrecorded;  // event 200 was recorded (StoreRequesterReply leaves 0)
    int32_t reason;         // StoreFailureReason
};

struct RequesterReplyResult {
    int64_t replytime;  // the message's time
    uint64_t mid;
    int32_t ticketupdated;
    int32_t reopened;
};

// Stores a requester's reply, its files and the ticket change (reopen or
// updater stamp) without recording events or opening a transaction; meant to
// run inside one, whose commit settles a lost connection.  The ticket is read
// again inside that transaction (its row locked until the end) and ticket
// takes the stored row: the reopen and the events follow the ticket as it
// stands, not the caller's copy.  The new mid, or 0.
uint64_t StoreRequesterReply(SupportStore* store, QueryRow* ticket, uint64_t aid, const char* firstname,
                             const char* lastname, const char* email, const TextBuffer* content,
                             const TextBuffer* plaintext, int32_t format, AttachmentPartList* parts, uint64_t* outMid,
                             ReplyOutcome* outcome, RequesterReplyResult* result);

// A requester's reply whole: under the connection's sequence lock, in a
// transaction of its own unless the caller holds one, StoreRequesterReply and
// the events (200, and 400 when it reopened the ticket), committed together.
// A run that the database took back (a lost connection, a conflict, a lost
// commit whose message is not stored) runs once more unless the thread's
// no-retry flag is set.  On success ticket is brought up to date and the
// search indexer woken.  outcome (may be null) keeps its requireallfiles and
// receives the rest.  The new mid, or 0.
uint64_t CommitRequesterReply(SupportStore* store, QueryRow* ticket, uint64_t aid, const char* firstname,
                              const char* lastname, const char* email, const TextBuffer* content,
                              const TextBuffer* plaintext, int32_t format, AttachmentPartList* parts, uint64_t* outMid,
                              ReplyOutcome* outcome);

// Sets the ticket's updater stamp to the requester (updatertype 1), with one
// retry.  Rows changed, negative on failure.
int StampTicketUpdater(CDBU* connection, int64_t time, uint64_t aid, const char* firstname, const char* lastname,
                       const char* email, uint64_t qid);
