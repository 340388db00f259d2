// hv_ticket_create.h - the one way a ticket is born (SupportStore::CreateTicket,
// declared with the store): its request and outcome records, the process-wide
// requester lock, and the removal of a ticket whose creation failed half-way.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/hv_text_buffer.h"
#include "db/hv_dbu.h"
#include "db/hv_row_types.h"

class SupportStore;

// Input of SupportStore::CreateTicket.  The caller owns every text and list;
// the operation copies what it keeps.  A required text must be present
// (non-null); an empty one is accepted.
struct NewTicketRequest {
    uint32_t deptid;
    uint32_t priorityid;
    const TextBuffer* firstname;   // required; cut to 624 bytes
    const TextBuffer* lastname;    // required; cut to 624 bytes
    const TextBuffer* loginemail;  // required; the requester key, looked up in lower case
    const TextBuffer* phone;       // stored for a new requester when not empty
    const TextBuffer* address;     // stored for a new requester when not empty (fulladdr)
    const TextBuffer* subject;     // required; cut to 1,248 bytes
    const TextBuffer* plaintext;   // required; textcontent, and content unless richcontent applies
    const QueryCFieldRowList* cfields;
    AttachmentPartList* attachparts;
    TextBuffer* outtag;             // required; receives the 16-character number
    int32_t channeltype;            // ChannelKind: 1 web form, 2 e-mail, 3 chat, 4 social
    int32_t format;                 // first message's format
    const TextBuffer* richcontent;  // content for formats 2, 4 and 5 when not empty
    uint64_t* outfirstmid;          // 0 on entry, the first message's id on success
    struct StoreOutcome* outcome;
};

// The detailed result of a creation, copied back to the caller at every exit.
struct StoreOutcome {
    int32_t requireallfiles;  // in: non-zero demands every attachment; out: 1 or 0
    uint64_t askerid;         // found or created requester; 0 whenever the operation fails
    int32_t filesgiven;
    int32_t filesstored;
    int32_t cfgiven;
    int32_t cffailed;
    int32_t contactfailed;  // e-mail, phone and address rows not stored
    int32_t eventrecorded;
    int32_t reason;  // StoreFailureReason
};

// Serialises the requester step of every creation of every thread and store,
// so two tickets arriving at once from a new address make one requester.
// A caller that creates a ticket inside a transaction of its own on a shared
// connection takes it before that transaction begins (the creation then takes
// it again): taken inside, it would wait on a creator that waits for the
// connection.
std::recursive_mutex& RequesterLock();
// Time creators have spent waiting for it since the process started.
uint64_t RequesterLockWaitNanoseconds();

// A ticket's qflags bit while its creation runs: set with its number, ended
// with its created event.  A ticket without a number, or with this bit, is one
// whose creation has not finished.
inline constexpr uint32_t kTicketFlagCreating = 1;

// Ends a creation: records the created event (when recordEvent) with the
// snapshot (the ticket's flags included) and the requester as actor, and
// clears the creating flag, in one transaction unless the caller holds one.
// 1 done; -1 not (nothing of it kept when the transaction was its own).
int32_t FinishTicketCreation(SupportStore* store, const QueryRow* snapshot, int64_t time, const char* firstname,
                             const char* lastname, const char* email, bool recordEvent);

// Deletes a ticket with every row of it, children first; 1 when all are gone
// (qid 0 too), 0 at the first failed delete.
int32_t RemoveIncompleteTicket(CDBU* connection, uint64_t qid);
// The AUDIT line naming a ticket left partly stored.
void AuditIncompleteTicket(uint64_t qid);
