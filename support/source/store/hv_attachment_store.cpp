// hv_attachment_store.cpp - one attachment written as row, blocks, digest;
// reuse of an earlier copy; clean-up of what a failure left half-stored.
//
// Order: the row first, then its blocks, the digest last, so a row that owns
// blocks shows an empty digest until they are all written.  Attachment and
// block inserts have no re-check select: a lost insert is cleaned up instead.
// What a crash or a failed clean-up leaves (a row without a digest whose
// blocks do not add up, blocks without a row) goes at the next start
// (hv_incomplete_writes.h).
#include "store/hv_attachment_store.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/hv_log.h"
#include "db/hv_db_failure.h"
#include "db/hv_param_builders.h"
#include "db/hv_schema_sql.h"
#include "db/hv_support_store.h"
#include "platform/hv_kill_point.h"
#include "store/hv_attachment_blocks.h"
#include "store/hv_store_statements.h"
#include "store/hv_store_types.h"

namespace {

// Stores the files of a message and takes back what a failed attempt left behind. For each part
// StoreAttachment refuses an oversized file, decides whether the blocks of an earlier copy can
// serve, inserts the row and then has the blocks written under the id that insert returned. A
// digest is used only when it is 64 lowercase hex characters; without one there is no reuse. The
// id of the last stored file is carried from part to part and bounds the clean-up after a lost
// insert. Deletes take blocks before rows, because blocks are found through their row.
bool IsLowerHexDigest(const TextBuffer& digest)
{
    if (digest.length != 64 || !digest.data) return false;
    for (int32_t i = 0; i < 64; i++) {
        char c = digest.data[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Two empty digests do not count as equal, so files without a digest are never taken for copies of
// each other.
bool SameDigest(const TextBuffer& a, const TextBuffer& b)
{
    return a.length == b.length && a.length > 0 && memcmp(a.data, b.data, static_cast<size_t>(a.length)) == 0;
}

// The candidate holds these exact bytes completely and owns them.
bool CanReuse(SupportStore* store, CDBU* connection, uint64_t candidate, uint64_t qid, uint64_t size,
              const TextBuffer& digest)
{
    AttachmentRow row;
    ClearAttachmentRow(&row);
    // The candidate must have blobid 0, so a reference leads straight to the owner of the blocks
    // and never to another reference. A failed block check (-1) counts as no, and the bytes are
    // then written anew.
    bool reuse = store->ReadAttachmentById(candidate, &row) == 1 && row.qid == qid && row.blobid == 0 &&
                 row.attrole == 0 && row.filesize == size && row.sha256.length == 64 &&
                 SameDigest(row.sha256, digest) && CheckAttachmentBlocks(connection, candidate, size) == 1;
    FreeAttachmentRowStrings(&row);
    return reuse;
}

// The limit is spelled out in the text, so a change of kAttachmentSizeLimit has to be made here as
// well.
void LogTooLarge(uint64_t qid, int64_t size)
{
    char line[200];
    snprintf(line, sizeof line,
             "AUDIT ticket %llu: a file of %lld bytes was not stored - files over 27262976 bytes cannot be read back",
             static_cast<unsigned long long>(qid), static_cast<long long>(size));
    WriteLogSinkLine(line);
}

// Binds the ids to the question marks in the order given; a parameter that cannot be added gives
// -1, like a failed delete.
int DeleteByIds(CDBU* connection, const char* sql, std::initializer_list<uint64_t> ids)
{
    ScopedParamList params;
    for (uint64_t id : ids)
        if (!ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(id))) return -1;
    return DeleteWithRetry(connection, sql, params.get());
}

}  // namespace

// lastAttachId goes in as the lower bound for clean-up and comes out as the new id; on failure it
// keeps its old value.
int32_t StoreAttachment(SupportStore* store, CDBU* connection, uint64_t mid, uint64_t qid, int64_t adddate,
                        const AttachmentPart* part, uint64_t* lastAttachId, uint64_t* newId)
{
    uint64_t unusedId = 0;
    if (!newId) newId = &unusedId;
    *newId = 0;
    if (!store || !connection || !part) return 0;
    // A part without data is stored as an empty file: a row with size 0 and no blocks.
    const int64_t size = part->content.data ? part->content.length : 0;
    if (size > kAttachmentSizeLimit) {
        LogTooLarge(qid, size);
        return 0;
    }
    const bool digestKept = IsLowerHexDigest(part->sha256);
    uint64_t blob = 0;
    // The part's blobid is only a proposal. If a condition fails, the file is not refused but
    // stored with blocks of its own.
    if (part->blobid != 0 && size > 0 && digestKept && part->isinline == 0 &&
        CanReuse(store, connection, part->blobid, qid, static_cast<uint64_t>(size), part->sha256))
        blob = part->blobid;
    const bool writeBlocks = size > 0 && blob == 0;

    AttachmentRow row;
    ClearAttachmentRow(&row);
    row.mid = mid;
    row.qid = qid;
    row.adddate = static_cast<uint64_t>(adddate);
    row.filesize = static_cast<uint64_t>(size);
    row.blobid = blob;
    row.attrole = static_cast<uint32_t>(part->role);
    // The row's copy of the name is also what RemovePartialAttachments compares with, so that it
    // matches the name as inserted.
    CopyTextCut(&row.filename, &part->filename, kStoreFileNameLimit);
    CopyTextCut(&row.filetype, &part->contenttype, kStoreFileNameLimit);
    row.contentid.Assign(part->contentid.data, part->contentid.length);
    // Bytes written here get their digest only once all blocks are in.
    if (digestKept && !writeBlocks) row.sha256.Assign(part->sha256.data, 64);

    ScopedTextBuffer sql;
    BuildRowInsertSql(TableDescOf<AttachmentRow>(), sql.get());
    sql.text.AppendChar(';');
    ScopedParamList params;
    int64_t id = 0;
    // Stays at this value when the insert is never reached, so a failure while building the row or
    // its parameters starts no clean-up.
    int32_t failureClass = DBFailureOther;
    int result = -1;
    if (!row.contentid.Failed() && !row.sha256.Failed() && !sql.text.Failed() &&
        BuildInsertParamsOf(params.get(), &row) == 0)
        result = InsertWithRetry(connection, sql.CStr(), -1, params.get(), &id, &failureClass, 0);
    int32_t stored = 0;
    // Success without an id is not enough, as the blocks need one; that case goes to the clean-up
    // below.
    if (result >= 0 && id != 0) {
        stored = 1;
        KillPoint("file-row");
        if (writeBlocks &&
            WriteAttachmentBlocks(connection, static_cast<uint64_t>(id), part, static_cast<int32_t>(size),
                                  digestKept ? &part->sha256 : nullptr) != 1) {
            // The row goes too, or the message would list a file whose bytes are not there.
            DeleteAttachmentWithBlocks(connection, static_cast<uint64_t>(id));
            stored = 0;
        }
    } else if ((result < 0 && failureClass == DBFailureLost) || result >= 0) {
        // The row may exist without its id being known: remove any such row.
        RemovePartialAttachments(connection, mid, static_cast<uint64_t>(size), &row.filename,
                                 lastAttachId ? *lastAttachId : 0);
    }
    FreeAttachmentRowStrings(&row);
    if (!stored) return 0;
    if (lastAttachId) *lastAttachId = static_cast<uint64_t>(id);
    *newId = static_cast<uint64_t>(id);
    return 1;
}

// A part that fails is skipped and the rest go on: if the second of three fails, the result is 2.
// firstId is the first file stored, not necessarily the first part.
int32_t SupportStore::StoreMessageAttachments(uint64_t mid, uint64_t qid, int64_t adddate, AttachmentPartList* parts,
                                              uint64_t* firstId)
{
    if (firstId) *firstId = 0;
    if (mid == 0 || qid == 0 || !parts) return 0;
    int32_t stored = 0;
    uint64_t lastId = 0;
    for (AttachmentPartNode* part = parts->first; part; part = part->next) {
        uint64_t id = 0;
        if (StoreAttachment(this, connection, mid, qid, adddate, part, &lastId, &id) != 1) continue;
        if (stored == 0 && firstId) *firstId = id;
        stored++;
    }
    return stored;
}

// The lower bound protects equal files stored earlier for the message: if a first file got id 41
// and the insert of a second with the same name and size is lost, only ids above 41 are removed.
void RemovePartialAttachments(CDBU* connection, uint64_t mid, uint64_t size, const TextBuffer* filename,
                              uint64_t lastAttachId)
{
    if (mid == 0 || !connection) return;
    const char* kBlocks =
        "DELETE FROM helvn_s_attachmentblock WHERE attachid IN (SELECT attachid FROM helvn_s_attachment WHERE mid = ? "
        "AND filesize = ? AND filename = ? AND attachid > ?);";
    const char* kRows =
        "DELETE FROM helvn_s_attachment WHERE mid = ? AND filesize = ? AND filename = ? AND attachid > ?;";
    // Both statements have the same four placeholders in the same order, so one list serves both.
    ScopedParamList params;
    TextBuffer empty = {};
    if (!ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(mid)) ||
        !ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(size)) ||
        !ParamListAppendText(params.get(), filename ? filename : &empty) ||
        !ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(lastAttachId)))
        return;
    // The rows must stay if this fails, since the blocks can only be found through them.
    if (DeleteWithRetry(connection, kBlocks, params.get()) < 0) return;
    DeleteWithRetry(connection, kRows, params.get());
}

int32_t DeleteAttachmentWithBlocks(CDBU* connection, uint64_t attachid)
{
    if (attachid == 0) return 1;
    // If this delete fails the row is kept, so the remaining blocks still have their owner.
    if (DeleteByIds(connection, "DELETE FROM helvn_s_attachmentblock WHERE attachid = ?;", {attachid}) < 0) return 0;
    return DeleteByIds(connection, "DELETE FROM helvn_s_attachment WHERE attachid = ?;", {attachid}) < 0 ? 0 : 1;
}

// Removes a message from the inside out: blocks, attachment rows, then the message. It stops at
// the first failure, which leaves the rows that the remaining steps need, so a later call can
// start over.
int32_t RemoveIncompleteMessage(CDBU* connection, uint64_t mid)
{
    if (mid == 0) return 1;
    const char* steps[] = {
        "DELETE FROM helvn_s_attachmentblock WHERE attachid IN (SELECT attachid FROM helvn_s_attachment WHERE mid = "
        "?);",
        "DELETE FROM helvn_s_attachment WHERE mid = ?;",
        "DELETE FROM helvn_s_message WHERE mid = ?;",
    };
    for (const char* sql : steps)
        if (DeleteByIds(connection, sql, {mid}) < 0) return 0;
    return 1;
}
