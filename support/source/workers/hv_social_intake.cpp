// hv_social_intake.cpp - the intake of inbound social messages.
//
// Claiming the message key, storing the message (or opening its ticket),
// linking the conversation and marking the key commit in one transaction on
// the worker's connection: a process ending between those steps would
// otherwise store the message again or open a second ticket. The department
// of a new conversation is chosen before the transaction opens, so an AI call
// never holds the database's write lock.
#include "workers/hv_social_intake.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "core/hv_text_buffer.h"
#include "db/hv_dbu.h"
#include "db/hv_support_store.h"
#include "db/hv_write_transaction.h"
#include "platform/hv_kill_point.h"
#include "store/hv_indexer_wake.h"
#include "store/hv_ticket_create.h"
#include "workers/hv_scoped_row.h"
#include "workers/hv_social_failures.h"
#include "workers/hv_social_lines.h"
#include "workers/hv_social_routing.h"

namespace {

constexpr int kMergeChainLimit = 8;

struct ScopedText {
    TextBuffer text{};
    ~ScopedText() { text.Release(); }
    TextBuffer* get() { return &text; }
};

// Cut to limit bytes, stepping back up to 3 bytes to keep a UTF-8 character whole.
void CopyNameCut(const char* name, TextBuffer* out)
{
    size_t n = strlen(name);
    if (n > static_cast<size_t>(kSocialIdLimit)) {
        size_t cut = kSocialIdLimit;
        for (size_t back = 0; back <= 3 && cut - back > 0; back++) {
            unsigned char c = static_cast<unsigned char>(name[cut - back]);
            if ((c & 0xC0) != 0x80) {
                cut -= back;
                break;
            }
        }
        n = cut;
    }
    out->Assign(name, static_cast<int32_t>(n));
}

void SplitName(const char* name, TextBuffer* first, TextBuffer* last)
{
    const char* blank = strchr(name, ' ');
    if (!blank) {
        first->AppendCStr(name);
        return;
    }
    first->Append(name, static_cast<int32_t>(blank - name));
    while (*blank == ' ') blank++;
    last->AppendCStr(blank);
}

// The ticket a thread's conversation continues in, following merges; the
// thread is pointed at the surviving ticket. 1, or 0 on a failed read.
int FollowThreadTicket(SupportStore* store, const SocialThreadRow* thread, uint64_t* qid)
{
    *qid = thread->qid;
    ScopedRow<QueryRow> ticket;
    int got = store->ReadTicketById(thread->qid, ticket.get());
    if (got < 0) return 0;
    if (got == 0 || ticket->mergedto == 0) return 1;
    uint64_t at = ticket->mergedto;
    for (int i = 0; i < kMergeChainLimit; i++) {
        ticket.Reset();
        got = store->ReadTicketById(at, ticket.get());
        if (got < 0) return 0;
        if (got == 0) return 1;
        if (ticket->mergedto == 0) {
            *qid = at;
            if (at != thread->qid && store->SetSocialThreadTicket(thread->stid, at) < 0) return 0;
            return 1;
        }
        at = ticket->mergedto;
    }
    return 1;
}

// Inside the transaction: the ticket for the message and whether it was
// opened for it (then *firstMid names the message). 1 ready, 0 deferred, -1
// failed.
int EnsureConversationTicket(SupportStore* store, const SocialMessage* m, uint32_t deptid, const char* senderName,
                             const TextBuffer* address, uint64_t* qid, int* created, uint64_t* firstMid)
{
    *created = 0;
    ScopedRow<SocialThreadRow> thread;
    int found = store->FindSocialThread(m->channel->chanid, m->threadId, thread.get());
    if (found < 0) return -1;
    if (found == 1) {
        if (m->threadCache) *m->threadCache = thread->stid;
        return FollowThreadTicket(store, thread.get(), qid) ? 1 : -1;
    }
    if (deptid == 0) return 0;  // the conversation's thread went away since the department was chosen
    // A key of the conversation itself, claimed before its ticket is opened:
    // a second service on the same database opening the same conversation
    // waits on it and then fails its unit, so a conversation never gets two
    // tickets. It stays unmarked: it only orders the openings.
    std::string conversationKey = std::string("\nconversation:") + m->threadId;
    uint64_t keySmid = 0, keyQid = 0, keyMid = 0;
    if (store->ClaimSocialMessageKey(m->channel->chanid, conversationKey.c_str(), &keySmid, &keyQid, &keyMid) < 0)
        return -1;
    ScopedText first, last, empty, subject, tag;
    SplitName(senderName, first.get(), last.get());
    subject.get()->AppendCStr("Social message");
    StoreOutcome outcome = {};
    NewTicketRequest request = {};
    request.deptid = deptid;
    request.priorityid = 0;
    request.firstname = first.get();
    request.lastname = last.get();
    request.loginemail = address;
    request.phone = empty.get();
    request.address = empty.get();
    request.subject = subject.get();
    request.plaintext = m->text;
    request.outtag = tag.get();
    request.channeltype = 4;
    request.format = 1;
    request.outfirstmid = firstMid;
    request.outcome = &outcome;
    if (first.text.Failed() || last.text.Failed() || subject.text.Failed()) return -1;
    *qid = store->CreateTicket(&request);
    if (*qid == 0) return -1;
    uint64_t stid = store->FindOrCreateSocialThread(m->channel->chanid, *qid, m->threadId, m->senderId);
    if (stid == 0) return -1;
    if (m->threadCache) *m->threadCache = stid;
    *created = 1;
    return 1;
}

int Deferred(const SocialMessage* m)
{
    return CountIngestFailure(m->channel->chanid, m->messageId);
}

}  // namespace

int IsNewerSocialId(const char* candidate, const char* cursor, int numeric)
{
    if (!candidate || !*candidate) return 0;
    if (!cursor || !*cursor) return 1;
    if (numeric) return strtoull(candidate, nullptr, 10) > strtoull(cursor, nullptr, 10) ? 1 : 0;
    return strcmp(candidate, cursor) > 0 ? 1 : 0;
}

void SocialRequesterAddress(int32_t chantype, const char* senderId, TextBuffer* out)
{
    out->Free();
    out->AppendCStr("social.");
    if (senderId && *senderId) {
        size_t n = strlen(senderId);
        out->Append(senderId, static_cast<int32_t>(n > 180 ? 180 : n));
    } else {
        out->AppendCStr("unknown");
    }
    out->AppendCStr(chantype == 1 ? "@x.invalid" : chantype == 2 ? "@messenger.invalid" : "@instagram.invalid");
}

int IngestSocialMessage(const SocialMessage* m, SupportStore* store, const ServiceConfig* config)
{
    const SocialChannelRow* channel = m->channel;
    uint32_t chanid = channel->chanid;
    bool x = channel->chantype == 1;
    // Newness. A Graph message of the cursor's own second is offered again:
    // its key decides, so a second message of that second is not lost.
    if (x) {
        if (!IsNewerSocialId(m->messageId, m->cursor, 1)) return 1;
    } else {
        if (!m->timeText || !*m->timeText) return 1;
        if (m->cursor && *m->cursor && strcmp(m->timeText, m->cursor) < 0) return 1;
    }
    if (const IngestFailure* known = FindIngestFailure('m', m->messageId, chanid)) {
        if (known->state == 1) return 1;
        if (known->state == 2) return 2;
    }
    if (strlen(m->messageId) > static_cast<size_t>(kSocialIdLimit) ||
        strlen(m->threadId) > static_cast<size_t>(kSocialIdLimit) ||
        strlen(m->senderId) > static_cast<size_t>(kSocialIdLimit) ||
        (!x && strlen(m->timeText) > static_cast<size_t>(kSocialIdLimit)))
        return SkipOverlongId('m', m->messageId, chanid);
    ScopedText name, address;
    CopyNameCut(m->senderName ? m->senderName : "", name.get());
    SocialRequesterAddress(channel->chantype, m->senderId, address.get());
    if (name.text.Failed() || address.text.Failed()) return Deferred(m);

    // A new conversation's department, chosen outside the transaction.
    uint32_t deptid = 0;
    {
        int found = store->FindSocialThread(chanid, m->threadId, nullptr);
        if (found < 0) return Deferred(m);
        if (found == 0) {
            int64_t picked = PickSocialDepartment(store, config, channel, m->text);
            if (picked < 0) return Deferred(m);
            if (picked == 0) {
                char line[900];
                snprintf(line, sizeof line,
                         "Social(%u): no active department configured; deferring ticket creation for thread %s", chanid,
                         m->threadId);
                PrintSocialLine(line);
                return 0;
            }
            deptid = static_cast<uint32_t>(picked);
        }
    }

    std::recursive_mutex* group = store->connection ? store->connection->statementGroupLock : nullptr;
    std::unique_lock<std::recursive_mutex> held;
    if (group) held = std::unique_lock<std::recursive_mutex>(*group);
    WriteTransaction tx;
    if (BeginWriteTransaction(store->connection, &tx) != 0) return Deferred(m);
    uint64_t smid = 0, storedQid = 0, storedMid = 0;
    int claim = store->ClaimSocialMessageKey(chanid, m->messageId, &smid, &storedQid, &storedMid);
    if (claim < 0) {
        RollbackWriteTransaction(&tx);
        return Deferred(m);
    }
    if (claim == 0) {
        // Stored before: the conversation's thread came with it.
        RollbackWriteTransaction(&tx);
        held = {};
        if (m->threadCache && *m->threadCache == 0) {
            ScopedRow<SocialThreadRow> thread;
            if (store->FindSocialThread(chanid, m->threadId, thread.get()) == 1) *m->threadCache = thread->stid;
        }
        ClearIngestFailure('m', m->messageId, chanid);
        return 1;
    }
    KillPoint("social-claim");
    uint64_t qid = 0, mid = 0;
    int created = 0;
    int ready = EnsureConversationTicket(store, m, deptid, name.text.CStr(), address.get(), &qid, &created, &mid);
    if (ready <= 0) {
        RollbackWriteTransaction(&tx);
        return ready == 0 ? 0 : Deferred(m);
    }
    if (!created) mid = store->AddSocialMessage(qid, name.text.CStr(), address.text.CStr(), m->text);
    bool ok = mid != 0 && (smid == 0 || store->SetSocialMessageTicket(smid, qid, mid) > 0);
    if (ok) KillPoint("social-transaction");
    if (!ok || CommitWriteTransaction(&tx) != 0) {
        RollbackWriteTransaction(&tx);
        if (m->threadCache && created) *m->threadCache = 0;
        return Deferred(m);
    }
    held = {};
    KillPoint("social-commit");
    WakeSearchIndexer(store);
    ClearIngestFailure('m', m->messageId, chanid);
    if (m->counter) (*m->counter)++;
    return 1;
}
