// hv_requester_quota.cpp - files a requester adds outside the mail (a file
// sent in a live chat, a portal reply with files), stored under a per-ticket
// quota.
//
// AttachmentQuotaLock is held from the quota count to the end of the writes of
// one upload, so two uploads to one ticket cannot both pass the quota; it is
// taken outside the connection's sequence lock.  Both paths measure a file by
// the larger of the size the client declared and the bytes that arrived: a
// client cannot slip past the byte limit by declaring less.
#include <mutex>

#include "db/hv_config_cache.h"
#include "db/hv_support_store.h"
#include "db/hv_write_transaction.h"
#include "store/hv_indexer_wake.h"
#include "store/hv_store_statements.h"
#include "store/hv_ticket_updates.h"

namespace {

constexpr int32_t kChatFileCountLimit = 10;
constexpr uint64_t kChatByteLimit = 52428800;  // 50 MiB
constexpr int32_t kReplyFileCountLimit = 50;
constexpr uint64_t kReplyByteLimit = 104857600;  // 100 MiB

std::mutex& AttachmentQuotaLock()
{
    static std::mutex lock;
    return lock;
}

// The larger of the declared size and the bytes of the parts.
uint64_t SizeToCount(const AttachmentPartList* parts, uint64_t declared)
{
    uint64_t actual = 0;
    for (const AttachmentPartNode* p = parts ? parts->first : nullptr; p; p = p->next)
        if (p->content.length > 0) actual += static_cast<uint64_t>(p->content.length);
    return actual > declared ? actual : declared;
}

}  // namespace

int32_t SupportStore::AddChatFileTurn(uint64_t qid, uint64_t authorid, const char* firstname, const char* email,
                                      const TextBuffer* text, int64_t filesAdddate, AttachmentPartList* parts,
                                      uint64_t declaredSize, uint64_t* mid, uint64_t* attachid)
{
    uint64_t unusedMid = 0, unusedAttach = 0;
    if (!mid) mid = &unusedMid;
    if (!attachid) attachid = &unusedAttach;
    *mid = 0;
    *attachid = 0;
    std::lock_guard<std::mutex> quota(AttachmentQuotaLock());
    uint64_t totalBytes = 0;
    int32_t files = CountRequesterFiles(qid, &totalBytes);
    if (files < 0) return -1;
    if (files >= kChatFileCountLimit) return -2;
    if (totalBytes + SizeToCount(parts, declaredSize) > kChatByteLimit) return -3;

    // The message, its files and the chat's turn stamp commit together. A chat
    // poll's cursor passes every message it reads, so a file turn read before
    // its files were in would never show them.
    const int64_t now = CurrentUnixTime();
    SequenceLockGuard sequence(connection);
    WriteTransaction tx;
    if (BeginWriteTransaction(connection, &tx) != 0) return -4;
    uint64_t newMid = InsertTicketMessage(qid, 100, authorid, firstname, "", email, text, 0, 1, now);
    uint64_t firstId = 0;
    int32_t stored = newMid != 0 ? StoreMessageAttachments(newMid, qid, filesAdddate, parts, &firstId) : 0;
    if (stored >= 1 && parts && stored >= parts->count && firstId != 0) {
        StampChatTurn(qid, 100, authorid, now);
        if (CommitWriteTransaction(&tx) == 0) {
            sequence.Release();
            WakeSearchIndexer(this);
            *mid = newMid;
            *attachid = firstId;
            return 1;
        }
    }
    RollbackWriteTransaction(&tx);
    return -4;
}

int32_t SupportStore::AddRequesterReplyWithFiles(QueryRow* ticket, uint64_t aid, const char* firstname,
                                                 const char* lastname, const char* email, const TextBuffer* text,
                                                 const TextBuffer* richContent, AttachmentPartList* parts,
                                                 uint64_t declaredTotal, uint64_t* mid, ReplyOutcome* outcome)
{
    uint64_t unusedMid = 0;
    if (!mid) mid = &unusedMid;
    *mid = 0;
    ReplyOutcome local = {};
    local.requireallfiles = outcome && outcome->requireallfiles ? 1 : 0;
    if (!ticket) {
        local.reason = StoreFailureOther;
        if (outcome) *outcome = local;
        return -4;
    }
    if (!parts || parts->count == 0) {
        uint64_t newMid =
            AddRequesterReply(ticket, aid, firstname, lastname, email, richContent, text, 4, parts, mid, &local);
        if (outcome) *outcome = local;
        if (newMid == 0) return -4;
        *mid = newMid;
        return 1;
    }

    // The quota stays taken until the reply is committed or given up.
    std::lock_guard<std::mutex> quota(AttachmentQuotaLock());
    uint64_t totalBytes = 0;
    int32_t files = CountRequesterFiles(ticket->qid, &totalBytes);
    int32_t refusal = 0;
    if (files < 0) {
        local.reason = StoreFailureOther;
        refusal = -1;
    } else if (files + parts->count > kReplyFileCountLimit) {
        refusal = -2;
    } else if (totalBytes + SizeToCount(parts, declaredTotal) > kReplyByteLimit) {
        refusal = -3;
    }
    if (refusal != 0) {
        if (outcome) *outcome = local;
        return refusal;
    }
    uint64_t newMid =
        CommitRequesterReply(this, ticket, aid, firstname, lastname, email, richContent, text, 4, parts, mid, &local);
    if (outcome) *outcome = local;
    return newMid != 0 ? 1 : -4;
}
