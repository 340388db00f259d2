// hv_attachment_reads.cpp - reads of attachment rows and bytes, the requester's
// file count, and the search for an earlier copy of the same bytes.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_attachment_blocks.h"
#include "store/hv_store_statements.h"

namespace {

struct ScopedAttachments {
    AttachmentRowList list;
    ~ScopedAttachments() { FreeAttachmentRowList(&list); }
};

// The attachment select with a suffix and its rows; row count or -1.
int32_t SelectAttachments(CDBU* connection, const char* suffix, ParamList* params, AttachmentRowList* out)
{
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<AttachmentRow>(), sql.get());
    sql.text.AppendCStr(suffix);
    return SelectRowsWithRetry<AttachmentRow>(connection, sql.get(), params, out);
}

bool AppendIds(ParamList* params, std::initializer_list<uint64_t> ids)
{
    for (uint64_t id : ids)
        if (!ParamListAppendNumber(params, ParamKindUInt64, static_cast<int64_t>(id))) return false;
    return true;
}

bool SameText(const TextBuffer& a, const TextBuffer& b)
{
    return a.length == b.length && (a.length <= 0 || memcmp(a.data, b.data, static_cast<size_t>(a.length)) == 0);
}

}  // namespace

int32_t SupportStore::ReadAttachmentById(uint64_t attachid, AttachmentRow* out)
{
    if (attachid == 0) return 0;
    ScopedParamList params;
    if (!AppendIds(params.get(), {attachid})) return -1;
    ScopedAttachments rows;
    int32_t n = SelectAttachments(connection, " WHERE attachid = ?;", params.get(), &rows.list);
    if (n < 0) return -1;
    if (n == 0 || !rows.list.first) return 0;
    if (out) CopyAttachmentRow(out, rows.list.first);
    return 1;
}

namespace {

// The attachment's row and the attachment whose blocks hold its bytes (itself,
// or the earlier copy its blobid names when that reference still holds).
int32_t ReadAttachmentAndOwner(SupportStore* store, uint64_t attachid, AttachmentRow* row, uint64_t* owner)
{
    int32_t result = store->ReadAttachmentById(attachid, row);
    *owner = row->attachid;
    if (result == 1 && row->blobid != 0) {
        // A reference holds only when the row it names still owns these bytes.
        AttachmentRow blob;
        ClearAttachmentRow(&blob);
        bool sound = store->ReadAttachmentById(row->blobid, &blob) == 1 && blob.qid == row->qid &&
                     blob.blobid == 0 && blob.attrole == 0 && blob.filesize == row->filesize &&
                     row->sha256.length > 0 && SameText(blob.sha256, row->sha256);
        FreeAttachmentRowStrings(&blob);
        if (!sound) result = -1;
        *owner = row->blobid;
    }
    return result;
}

}  // namespace

int32_t SupportStore::ReadAttachmentContent(uint64_t attachid, AttachmentRow* out, TextBuffer* bytes)
{
    TextBuffer unused = {};
    if (!bytes) bytes = &unused;
    bytes->Free();
    AttachmentRow row;
    ClearAttachmentRow(&row);
    uint64_t owner = 0;
    int32_t result = ReadAttachmentAndOwner(this, attachid, &row, &owner);
    if (result == 1) result = ReadAttachmentBlocks(connection, owner, row.filesize, bytes);
    if (result == 1 && out) CopyAttachmentRow(out, &row);
    FreeAttachmentRowStrings(&row);
    unused.Release();
    return result;
}

int32_t SupportStore::SendAttachmentContent(uint64_t attachid, AttachmentReceiver* receiver)
{
    if (!receiver) return -1;
    AttachmentRow row;
    ClearAttachmentRow(&row);
    uint64_t owner = 0;
    int32_t result = ReadAttachmentAndOwner(this, attachid, &row, &owner);
    // Whatever ReadAttachmentContent would refuse is refused before the first
    // byte: the size ceiling and blocks that do not add up.
    if (result == 1 && row.filesize > static_cast<uint64_t>(kAttachmentSizeLimit)) result = -1;
    if (result == 1 && CheckAttachmentBlocks(connection, owner, row.filesize) != 1) result = -1;
    if (result == 1) {
        if (!receiver->Begin(&row, row.filesize))
            result = 0;
        else if (StreamAttachmentBlocks(connection, owner, row.filesize, receiver) != 1)
            result = -2;
    }
    FreeAttachmentRowStrings(&row);
    return result;
}

int32_t SupportStore::ListMessageAttachments(uint64_t mid, AttachmentRowList* out)
{
    if (!out) return -1;
    FreeAttachmentRowList(out);
    if (mid == 0) return 0;
    ScopedParamList params;
    if (!AppendIds(params.get(), {mid})) return -1;
    int32_t n = SelectAttachments(connection, " WHERE mid = ? ORDER BY attachid;", params.get(), out);
    return n < 0 ? -1 : n;
}

int32_t SupportStore::ListMessageAttachmentsAfter(uint64_t qid, uint64_t afterMid, AttachmentRowList* out)
{
    if (!out) return -1;
    FreeAttachmentRowList(out);
    if (qid == 0) return 0;
    ScopedParamList params;
    if (!AppendIds(params.get(), {qid, afterMid})) return -1;
    // By the messages' ticket, not the attachments' own qid: a chip belongs to the message it came with.
    int32_t n = SelectAttachments(
        connection, " WHERE mid IN (SELECT mid FROM helvn_s_message WHERE qid = ? AND mid > ?) ORDER BY mid, attachid;",
        params.get(), out);
    return n < 0 ? -1 : n;
}

int32_t SupportStore::CountRequesterFiles(uint64_t qid, uint64_t* totalBytes)
{
    if (totalBytes) *totalBytes = 0;
    if (qid == 0) return 0;
    char suffix[200];
    // Agent replies (200) and notes (300) carry the agents' files, not the requester's.
    snprintf(suffix, sizeof suffix,
             " WHERE qid = ? AND attrole = 0 AND mid NOT IN (SELECT mid FROM helvn_s_message WHERE qid = ? AND msgtype "
             "IN (%d, %d));",
             200, 300);
    ScopedParamList params;
    if (!AppendIds(params.get(), {qid, qid})) return -1;
    ScopedAttachments rows;
    int32_t n = SelectAttachments(connection, suffix, params.get(), &rows.list);
    if (n < 0) return -1;
    uint64_t total = 0;
    for (AttachmentRowNode* row = rows.list.first; row; row = row->next) total += row->filesize;
    if (totalBytes) *totalBytes = total;
    return n;
}

int32_t SupportStore::FindTicketAttachmentBySha256(uint64_t qid, const char* sha256, uint64_t size, uint64_t* attachid)
{
    if (attachid) *attachid = 0;
    if (qid == 0 || !sha256 || !*sha256 || size == 0) return 0;
    ScopedParamList params;
    if (!AppendIds(params.get(), {qid}) || !ParamListAppendCStr(params.get(), sha256) ||
        !AppendIds(params.get(), {size}))
        return -1;
    ScopedAttachments rows;
    int32_t n = SelectAttachments(
        connection, " WHERE qid = ? AND sha256 = ? AND filesize = ? AND blobid = 0 AND attrole = 0 ORDER BY attachid;",
        params.get(), &rows.list);
    if (n < 0) return -1;
    // The rows come in id order: the first 8 that match again are the 8 smallest.
    const size_t digestLength = strlen(sha256);
    uint64_t candidates[8];
    int32_t count = 0;
    for (AttachmentRowNode* row = rows.list.first; row && count < 8; row = row->next) {
        if (row->qid != qid || row->blobid != 0 || row->attrole != 0 || row->filesize != size ||
            static_cast<size_t>(row->sha256.length) != digestLength ||
            memcmp(row->sha256.data, sha256, digestLength) != 0)
            continue;
        candidates[count++] = row->attachid;
    }
    for (int32_t i = 0; i < count; i++) {
        int32_t check = CheckAttachmentBlocks(connection, candidates[i], size);
        if (check < 0) return -1;
        if (check == 1) {
            if (attachid) *attachid = candidates[i];
            return 1;
        }
    }
    return 0;
}
