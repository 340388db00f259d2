// hv_held_mail.cpp - held mail: storing a held mail with its HTML body and
// files, the reads of the mail screening page and the mail worker, and moving
// the parts to a re-held copy.  Releases and the age purge are in
// hv_held_mail_release.cpp.
//
// A held file is kept like a ticket attachment, as Base64 text cut into
// blocks, but without content hash or sharing; its size is checked on reading.
// No file row is ever left without its complete blocks.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/hv_log.h"
#include "core/hv_text_convert.h"
#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_param_builders.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_held_mail.h"
#include "store/hv_mail_records.h"
#include "store/hv_store_statements.h"

namespace {

// A multiple of 4, so each full block holds whole Base64 groups: 786432 characters stand for
// 589824 bytes of the file. Reading joins the blocks before decoding and does not rely on this
// size, so blocks stored with another size remain readable.
constexpr int32_t kHeldBlockChars = 786432;
// A longer Content-ID is dropped and not cut, since a shortened one would no longer match the
// reference in the HTML.
constexpr int32_t kHeldCidLimit = 256;
constexpr int32_t kRuleLabelLimit = 624;
// Sender, subject, file name and file type are cut to this length. A message id over it is treated
// as absent instead, because a cut id would not equal the real one in a lookup.
constexpr int32_t kHeldTextLimit = 1248;
// The same number stands as LIMIT 500 in the text of the ListHeldMail query; change both together.
constexpr int32_t kHeldListLimit = 500;

// The parameter builders take signed 64-bit values. The cast is paired with ParamKindUInt64 where
// the value is bound, and it serves file sizes as well as ids.
int64_t Id(uint64_t id)
{
    return static_cast<int64_t>(id);
}

struct ScopedHeldRows {
    HeldMailRowList list;
    ~ScopedHeldRows() { FreeHeldMailRowList(&list); }
};
struct ScopedAttachRows {
    HeldAttachRowList list;
    ~ScopedAttachRows() { FreeHeldAttachRowList(&list); }
};
struct ScopedBlockRows {
    HeldAttachBlockRowList list;
    ~ScopedBlockRows() { FreeHeldAttachBlockRowList(&list); }
};

// The suffix follows the generated select directly, so it has to begin with a space. params may be
// null when the suffix has no placeholder, as in ListHeldMail.
template <class Row>
int32_t SelectHeld(CDBU* connection, const char* suffix, ParamList* params,
                   RowList<typename RowTraits<Row>::Node>* rows)
{
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<Row>(), sql.get());
    sql.text.AppendCStr(suffix);
    return SelectRowsWithRetry<Row>(connection, sql.get(), params, rows);
}

// A text buffer records a failed allocation instead of reporting it at once, so a row can look
// complete while a text is missing. ReadHeldMailById asks this of the row it read and again of the
// copy it hands out.
bool HeldTextsIntact(const HeldMailRow* row)
{
    return !row->fromemail.Failed() && !row->fromname.Failed() && !row->subject.Failed() && !row->msgid.Failed() &&
           !row->rulelabel.Failed() && !row->body.Failed();
}

// These texts come from the received mail, so control characters are replaced: a line break in a
// subject must not start a log line of its own. Each part is also limited in length.
void WriteHeldLine(const TextBuffer& from, const TextBuffer& label, const TextBuffer& subject)
{
    ScopedTextBuffer line("AUDIT mail screening held a message for review from ");
    AppendTextReplacingControls(line.get(), from.CStr(), 128);
    line.text.AppendCStr(" - ");
    AppendTextReplacingControls(line.get(), label.CStr(), 120);
    line.text.AppendCStr("  \"");
    AppendTextReplacingControls(line.get(), subject.CStr(), 120);
    line.text.AppendChar('"');
    // A line that ran out of memory while being built is dropped rather than written in part.
    if (!line.text.Failed()) WriteLogSinkLine(line.CStr());
}

// Deletes one held file's blocks, then (when that worked) its row.
void DeleteHeldFile(CDBU* connection, uint64_t haid)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(haid));
    int32_t lost = 0;
    // When the blocks cannot be deleted the row stays, because DeleteHeldAttachments finds blocks
    // through their file row. Blocks without a row would be out of its reach.
    if (RunHeldStatement(connection, true, "DELETE FROM helvn_s_heldattachblock WHERE haid = ?;", params.get(), &lost) <
        0)
        return;
    RunHeldStatement(connection, true, "DELETE FROM helvn_s_heldattach WHERE haid = ?;", params.get(), &lost);
}

// After a row insert whose outcome is unknown: every row of this held mail,
// size and name newer than the last file stored here goes, blocks first.
void DeleteUnknownHeldFiles(CDBU* connection, uint64_t heldid, uint64_t size, const TextBuffer& name, uint64_t lastHaid)
{
    // The new row's id is not known, so the row is found by what was inserted. The lower bound on
    // haid protects an equal file stored before: if two parts are both a.txt with 10 bytes and the
    // first became 41, only rows above 41 are removed. Both statements use the same four values in
    // the same order.
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(heldid));
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(size));
    ParamListAppendText(params.get(), &name);
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(lastHaid));
    int32_t lost = 0;
    // The blocks go first because the subquery needs the file rows to find them.
    if (RunHeldStatement(connection, true,
                         "DELETE FROM helvn_s_heldattachblock WHERE haid IN (SELECT haid FROM helvn_s_heldattach WHERE "
                         "heldid = ? AND filesize = ? AND filename = ? AND haid > ?);",
                         params.get(), &lost) < 0)
        return;
    RunHeldStatement(connection, true,
                     "DELETE FROM helvn_s_heldattach WHERE heldid = ? AND filesize = ? AND filename = ? AND haid > ?;",
                     params.get(), &lost);
}

// Stores the Base64 text of one file in blocks: 0, or the failure class of
// the block that failed (3 when the buffer could not be had).
int32_t StoreHeldBlocks(CDBU* connection, uint64_t haid, const TextBuffer& bytes)
{
    // An empty file has a row but no blocks; ReadHeldAttachmentsWithContent accepts that for a
    // filesize of 0.
    if (bytes.length <= 0) return 0;
    // Base64 makes 4 characters of every 3 bytes begun, and 4 more are kept as room: 10 bytes need
    // 16 characters, so 20 are allocated. The sum is done in 64 bits because a large length would
    // overflow 32 before the check below.
    int64_t size = (static_cast<int64_t>(bytes.length) + 2) / 3 * 4 + 4;
    // Held files have no size cap, but their text must fit a buffer length.
    if (size > INT32_MAX) return StoreFailureOther;
    char* encoded = static_cast<char*>(malloc(static_cast<size_t>(size)));
    if (!encoded) return StoreFailureOther;
    int32_t encodedLength = 0;
    Base64Encode(bytes.data, bytes.length, encoded, &encodedLength);
    int32_t failure = 0;
    // Sequence numbers start at 0 and give the order for joining the text again. A file of 1000000
    // bytes becomes 1333336 characters, stored as block 0 with 786432 and block 1 with the
    // remaining 546904.
    for (int32_t offset = 0, sequence = 0; offset < encodedLength; offset += kHeldBlockChars, sequence++) {
        int32_t n = encodedLength - offset < kHeldBlockChars ? encodedLength - offset : kHeldBlockChars;
        ScopedParamList params;
        ParamListAppendNumber(params.get(), ParamKindUInt64, Id(haid));
        ParamListAppendNumber(params.get(), ParamKindUInt32, sequence);
        ParamListAppendBytes(params.get(), ParamKindText, encoded + offset, n);
        int64_t newId = 0;
        int32_t failureClass = 0;
        const char sql[] = "INSERT INTO helvn_s_heldattachblock (haid, sequence, attachblock) VALUES (?, ?, ?);";
        if (InsertWithRetry(connection, sql, -1, params.get(), &newId, &failureClass, 0) < 0) {
            // A failure without a class must still give a value other than 0, since the caller
            // takes 0 for success. Blocks already stored are left here; StoreHeldAttachments
            // removes them together with the row.
            failure = failureClass ? StoreReasonOfFailureClass(failureClass) : StoreFailureOther;
            break;
        }
    }
    free(encoded);
    return failure;
}

}  // namespace

// Returns the number of rows changed, or a negative value on failure. An update may be repeated
// after a lost connection, so it has to set absolute values and not count up. retriedLost tells
// the caller that such a repeat happened: the first run may have changed the rows already, and the
// returned count may then be too low.
int RunHeldStatement(CDBU* connection, bool isDelete, const char* sql, ParamList* params, int32_t* retriedLost)
{
    int32_t retried = 0;
    int result = isDelete ? DeleteWithRetry(connection, sql, -1, params, &retried)
                          : UpdateWithRetryCString(connection, sql, params, HV_DB_RETRY_AFTER_LOST, nullptr, &retried);
    if (retriedLost) *retriedLost = retried == DBFailureLost ? 1 : 0;
    return result;
}

// Returns 1 when the statement ran, even if the mail had no HTML to delete, and 0 when it failed.
int32_t DeleteHeldMailHtml(CDBU* connection, uint64_t heldid)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(heldid));
    int32_t lost = 0;
    return RunHeldStatement(connection, true, "DELETE FROM helvn_s_heldmailhtml WHERE heldid = ?;", params.get(),
                            &lost) >= 0
               ? 1
               : 0;
}

// Returns the new id, or 0 with the failure in reason. The mail row is stored first and decides
// the result; HTML that is too long or cannot be stored costs only the formatting and is noted in
// the log, so the caller still gets an id. Attachments are stored separately under that id by
// StoreHeldAttachments.
uint64_t SupportStore::StoreHeldMail(int64_t adddate, uint64_t mrid, int32_t risklevel, uint32_t deptid,
                                     uint32_t priorityid, const char* fromemail, const char* fromname,
                                     const char* subject, const char* msgid, const char* rulelabel,
                                     const TextBuffer* body, const TextBuffer* bodyhtml, int32_t* reason)
{
    int32_t unused = 0;
    if (!reason) reason = &unused;
    *reason = 0;
    bool storeHtml = bodyhtml && bodyhtml->length > 0;
    bool withoutFormatting = false;
    // HTML over the limit is left out entirely rather than cut, which could break its markup. The
    // plain body is kept.
    if (storeHtml && bodyhtml->length > kHeldHtmlLimit) {
        storeHtml = false;
        withoutFormatting = true;
    }

    ScopedTextBuffer from, name, subj, mid, label, text;
    // The mail is held without its message id then. FindHeldMailByMessageId refuses ids of the
    // same length, so storing and looking up agree.
    if (msgid && strlen(msgid) > static_cast<size_t>(kHeldTextLimit)) {
        AuditOverlongMessageId(0);
        msgid = "";
    }
    // The short fields are cut to their limits, while the body's limit of INT32_MAX leaves it
    // whole. One failed copy stops the chain and nothing is stored.
    bool copied = CopyCStringCut(label.get(), rulelabel, kRuleLabelLimit) >= 0 &&
                  CopyCStringCut(from.get(), fromemail, kHeldTextLimit) >= 0 &&
                  CopyCStringCut(name.get(), fromname, kHeldTextLimit) >= 0 &&
                  CopyCStringCut(subj.get(), subject, kHeldTextLimit) >= 0 &&
                  CopyCStringCut(mid.get(), msgid, kHeldTextLimit) >= 0 &&
                  CopyTextCut(text.get(), body, INT32_MAX) >= 0;
    if (!copied) {
        *reason = StoreFailureOther;
        return 0;
    }

    HeldMailRow row = {};  // borrows the scoped texts
    row.adddate = adddate;
    row.mrid = mrid;
    row.risklevel = risklevel;
    row.deptid = deptid;
    row.priorityid = priorityid;
    row.fromemail = from.text;
    row.fromname = name.text;
    row.subject = subj.text;
    row.msgid = mid.text;
    row.rulelabel = label.text;
    row.body = text.text;
    // The values follow the order of the recheck's WHERE clause. They must be the cut texts that
    // go into the row and not the arguments: a shortened sender compared in full length would not
    // find the row.
    ScopedParamList recheck;
    ParamListAppendNumber(recheck.get(), ParamKindInt64, adddate);
    ParamListAppendText(recheck.get(), &from.text);
    ParamListAppendText(recheck.get(), &mid.text);
    ParamListAppendNumber(recheck.get(), ParamKindUInt64, Id(mrid));
    int32_t insertReason = 0;
    uint64_t heldid = InsertRowWithRecheck<HeldMailRow>(
        connection, &row, &BuildInsertParamsOf<HeldMailRow>,
        " WHERE adddate = ? AND fromemail = ? AND msgid = ? AND mrid = ? ORDER BY heldid DESC;", recheck.get(),
        &RecheckHeldMailRow, &insertReason);
    if (heldid == 0) {
        *reason = insertReason ? insertReason : StoreFailureOther;
        return 0;
    }

    if (storeHtml) {
        ScopedParamList params;
        ParamListAppendNumber(params.get(), ParamKindUInt64, Id(heldid));
        ParamListAppendText(params.get(), bodyhtml);
        int64_t newId = 0;
        int32_t failureClass = 0;
        if (InsertWithRetry(connection, "INSERT INTO helvn_s_heldmailhtml (heldid, bodyhtml) VALUES (?, ?);", -1,
                            params.get(), &newId, &failureClass, 0) < 0) {
            // A failed insert may still have reached the database. Deleting by held id makes the
            // stored state agree with the log line that says the formatting is missing.
            DeleteHeldMailHtml(connection, heldid);
            withoutFormatting = true;
        }
    }
    // Written only now, when the row exists, so the log does not report a held mail that could not
    // be stored.
    WriteHeldLine(from.text, label.text, subj.text);
    if (withoutFormatting) {
        char line[200];
        snprintf(line, sizeof line,
                 "AUDIT mail screening held mail %llu without its formatting (its html, %d bytes, could not be stored)",
                 static_cast<unsigned long long>(heldid), bodyhtml ? bodyhtml->length : 0);
        WriteLogSinkLine(line);
    }
    return heldid;
}

// Returns how many files were stored completely. A file that fails is removed again and the loop
// goes on with the next, so a result above 0 can come with a failure; the caller has to look at
// reason or compare the count with the parts it passed.
int32_t SupportStore::StoreHeldAttachments(uint64_t heldid, const AttachmentPartList* parts, int32_t* reason)
{
    int32_t unused = 0;
    if (!reason) reason = &unused;
    *reason = 0;
    if (heldid == 0 || !parts) return 0;
    const int64_t now = CurrentUnixTime();
    int32_t stored = 0;
    uint64_t lastHaid = 0;
    auto fail = [&](int32_t why) {
        // Keeps the first failure; later ones do not replace it. An unknown cause of 0 becomes
        // StoreFailureOther, because 0 in reason means that nothing failed.
        if (*reason == 0) *reason = why ? why : StoreFailureOther;
    };
    for (const AttachmentPartNode* p = parts->first; p; p = p->next) {
        // The Content-ID the part arrived with (the stored HTML is the received one).
        const TextBuffer& cid = p->srccid.length > 0 ? p->srccid : p->contentid;
        ScopedTextBuffer name, type, keptCid;
        CopyTextCut(name.get(), &p->filename, kHeldTextLimit);
        CopyTextCut(type.get(), &p->contenttype, kHeldTextLimit);
        if (cid.length >= 1 && cid.length <= kHeldCidLimit) keptCid.text.Assign(cid.data, cid.length);
        // The size of the decoded content, not of its Base64 text. Reading compares the decoded
        // length with it.
        const uint64_t size = p->content.length > 0 ? static_cast<uint64_t>(p->content.length) : 0;

        ScopedParamList params;
        ParamListAppendNumber(params.get(), ParamKindUInt64, Id(heldid));
        ParamListAppendNumber(params.get(), ParamKindInt64, now);
        ParamListAppendText(params.get(), &name.text);
        ParamListAppendNumber(params.get(), ParamKindUInt64, Id(size));
        ParamListAppendText(params.get(), &type.text);
        ParamListAppendText(params.get(), &keptCid.text);
        ParamListAppendNumber(params.get(), ParamKindInt32, p->isinline ? 1 : 0);
        int64_t haid = 0;
        int32_t failureClass = 0;
        int rc = InsertWithRetry(connection,
                                 "INSERT INTO helvn_s_heldattach (heldid, adddate, filename, filesize, filetype, "
                                 "srccid, isinline) VALUES (?, ?, ?, ?, ?, ?, ?);",
                                 -1, params.get(), &haid, &failureClass, 0);
        if (rc < 0 || haid == 0) {
            // In two cases a row may exist under an id that is not known here: the connection was
            // lost during the insert, or the insert succeeded without returning an id. Other
            // failures need no search.
            if ((rc < 0 && failureClass == DBFailureLost) || (rc >= 0 && haid == 0))
                DeleteUnknownHeldFiles(connection, heldid, size, name.text, lastHaid);
            fail(rc < 0 ? StoreReasonOfFailureClass(failureClass) : StoreFailureOther);
            continue;
        }
        // The row has to come before the blocks, as they refer to its haid. Until the last block
        // is stored the file is incomplete, hence the removal below on failure.
        int32_t blockFailure = StoreHeldBlocks(connection, static_cast<uint64_t>(haid), p->content);
        if (blockFailure != 0) {
            DeleteHeldFile(connection, static_cast<uint64_t>(haid));
            fail(blockFailure);
            continue;
        }
        // Moves on only after a complete file, so DeleteUnknownHeldFiles does not reach the files
        // this call has already finished.
        lastHaid = static_cast<uint64_t>(haid);
        stored++;
    }
    return stored;
}

// Returns the number of mails in out, newest first, or -1 with out emptied when the read failed.
int32_t SupportStore::ListHeldMail(HeldMailRowList* out)
{
    if (!out) return 0;
    FreeHeldMailRowList(out);
    ScopedHeldRows rows;
    // Only the newest 500 are kept, so only they are read: the bodies of a
    // long queue would otherwise be copied and thrown away on every call.
    // (SQL Server has no LIMIT: it reads them all and keeps 500 as before.)
    const char* order = backEndType == DBBackEndMSSQL ? " ORDER BY heldid DESC;" : " ORDER BY heldid DESC LIMIT 500;";
    if (SelectHeld<HeldMailRow>(connection, order, nullptr, &rows.list) < 0) return -1;
    // Up to 500 nodes change over to the caller's list; what remains in rows is freed on return.
    MoveRowNodes(&rows.list, out, kHeldListLimit);
    return out->count;
}

// Returns 1 when found, 0 when there is no such mail and -1 when it could not be read or a text is
// incomplete. A null out makes it a pure check.
int32_t SupportStore::ReadHeldMailById(uint64_t heldid, HeldMailRow* out)
{
    if (heldid == 0) return 0;
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(heldid));
    ScopedHeldRows rows;
    int32_t n = SelectHeld<HeldMailRow>(connection, " WHERE heldid = ?;", params.get(), &rows.list);
    if (n < 0) return -1;
    if (n == 0 || !rows.list.first) return 0;
    if (!HeldTextsIntact(rows.list.first)) return -1;
    if (out) {
        // Frees the strings out already holds before they are overwritten, so out must be an
        // initialised row, not raw memory.
        FreeHeldMailRowStrings(out);
        CopyHeldMailRow(out, rows.list.first);
        if (!HeldTextsIntact(out)) return -1;
    }
    return 1;
}

// Returns 1 with the id of the newest matching mail, 0 when none matches and -1 when the read
// failed. heldid is 0 unless a mail was found.
int32_t SupportStore::FindHeldMailByMessageId(const char* msgid, uint64_t* heldid)
{
    uint64_t unused = 0;
    if (!heldid) heldid = &unused;
    *heldid = 0;
    // Mails without a message id, or with one that was too long, are stored with an empty one.
    // Searching for the empty text would match all of those.
    if (!msgid || !*msgid) return 0;
    if (strlen(msgid) > static_cast<size_t>(kHeldTextLimit)) {
        AuditOverlongMessageId(0);
        return 0;
    }
    ScopedParamList params;
    ParamListAppendCStr(params.get(), msgid);
    ScopedHeldRows rows;
    int32_t n = SelectHeld<HeldMailRow>(connection, " WHERE msgid = ? ORDER BY heldid DESC;", params.get(), &rows.list);
    if (n < 0) return -1;
    if (n == 0 || !rows.list.first) return 0;
    *heldid = rows.list.first->heldid;
    return *heldid != 0 ? 1 : 0;
}

// Returns 1 when the mail has HTML that is not empty, 0 when it has none and -1 when the question
// failed. The empty literal in the select fills the place of bodyhtml, so that the row still has
// its three columns.
int32_t SupportStore::FindHeldMailHtml(uint64_t heldid)
{
    if (heldid == 0) return 0;
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(heldid));
    // The length is measured in the database: the body itself is never read.
    ScopedTextBuffer sql(backEndType == DBBackEndMSSQL
                             ? "SELECT hhid, heldid, '' FROM helvn_s_heldmailhtml WHERE heldid = ? AND "
                               "DATALENGTH(bodyhtml) > 0;"
                             : "SELECT hhid, heldid, '' FROM helvn_s_heldmailhtml WHERE heldid = ? AND "
                               "LENGTH(bodyhtml) > 0;");
    HeldMailHtmlRowList rows;
    int32_t n = SelectRowsWithRetry<HeldMailHtmlRow>(connection, sql.get(), params.get(), &rows);
    FreeHeldMailHtmlRowList(&rows);
    if (n < 0) return -1;
    return n > 0 ? 1 : 0;
}

// Only counts the files, or returns -1 on failure; despite the name no list is handed out.
int32_t SupportStore::ListHeldAttachments(uint64_t heldid)
{
    if (heldid == 0) return 0;
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(heldid));
    ScopedAttachRows rows;
    int32_t n = SelectHeld<HeldAttachRow>(connection, " WHERE heldid = ?;", params.get(), &rows.list);
    return n < 0 ? -1 : n;
}

// Hands out either all files with their content or nothing: one unreadable or incomplete file
// empties the list and returns -1, so a mail cannot go on with some of its files missing. Files
// come in the order in which they were stored.
int32_t SupportStore::ReadHeldAttachmentsWithContent(uint64_t heldid, AttachmentPartList* out)
{
    if (!out) return -1;
    FreeAttachmentPartList(out);
    if (heldid == 0) return 0;
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(heldid));
    ScopedAttachRows files;
    if (SelectHeld<HeldAttachRow>(connection, " WHERE heldid = ? ORDER BY haid;", params.get(), &files.list) < 0)
        return -1;
    bool ok = true;
    for (HeldAttachRowNode* f = files.list.first; f && ok; f = f->next) {
        AttachmentPartNode* part = AppendAttachmentPart(out);
        part->filename.Assign(f->filename.data, f->filename.length);
        part->contenttype.Assign(f->filetype.data, f->filetype.length);
        // Only one Content-ID is stored per file, so it fills both fields of the part.
        part->srccid.Assign(f->srccid.data, f->srccid.length);
        part->contentid.Assign(f->srccid.data, f->srccid.length);
        part->isinline = f->isinline != 0 ? 1 : 0;
        ScopedParamList blockParams;
        ParamListAppendNumber(blockParams.get(), ParamKindUInt64, Id(f->haid));
        ScopedBlockRows blocks;
        if (SelectHeld<HeldAttachBlockRow>(connection, " WHERE haid = ? ORDER BY sequence;", blockParams.get(),
                                           &blocks.list) < 0) {
            ok = false;
            break;
        }
        // A file with a size must have blocks; without this check a file whose blocks are gone
        // would have no text to decode.
        if (f->filesize > 0 && !blocks.list.first) {
            ok = false;
            break;
        }
        for (HeldAttachBlockRowNode* b = blocks.list.first; b; b = b->next)
            part->content.Append(b->attachblock.data, b->attachblock.length);
        int32_t decoded = 0;
        // The blocks are joined completely before decoding. Decoding in place works because Base64
        // text is longer than the bytes it stands for.
        if (part->content.length > 0) decoded = Base64DecodeInPlace(part->content.data, part->content.length);
        // The stored size reveals a missing block: if the second block of a file of 1000000 bytes
        // were gone, only 589824 bytes would be decoded.
        if (part->content.Failed() || decoded < 0 || static_cast<uint64_t>(decoded) != f->filesize) {
            ok = false;
            break;
        }
        // Until here the buffer still has the length of the Base64 text; without this the content
        // would end in leftover characters.
        part->content.length = decoded;
    }
    if (!ok) {
        FreeAttachmentPartList(out);
        return -1;
    }
    return out->count;
}

// Deletes blocks, file rows and the HTML in that order, and returns the number of file rows. After
// -1 a part may already be gone; the call can be repeated, since each step deletes whatever is
// still there.
int32_t SupportStore::DeleteHeldAttachments(uint64_t heldid)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(heldid));
    int32_t lost = 0;
    if (RunHeldStatement(connection, true,
                         "DELETE FROM helvn_s_heldattachblock WHERE haid IN (SELECT haid FROM helvn_s_heldattach WHERE "
                         "heldid = ?);",
                         params.get(), &lost) < 0)
        return -1;
    int files =
        RunHeldStatement(connection, true, "DELETE FROM helvn_s_heldattach WHERE heldid = ?;", params.get(), &lost);
    if (files < 0) return -1;
    if (DeleteHeldMailHtml(connection, heldid) != 1) return -1;
    return files;
}

// For callers that need just a count: a failure reads as 0 files deleted.
int32_t SupportStore::DeleteHeldAttachmentsOrZero(uint64_t heldid)
{
    int32_t n = DeleteHeldAttachments(heldid);
    return n < 0 ? 0 : n;
}

// Returns the number of files the target has afterwards, or -1. Only the file rows change their
// held id; the blocks hang on haid and follow without being touched.
int32_t SupportStore::MoveHeldMailParts(uint64_t fromHeldid, uint64_t toHeldid)
{
    if (fromHeldid == 0 || toHeldid == 0) return 0;
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(toHeldid));
    // Target first, then source: both updates below use this one list in the order of their
    // placeholders.
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(fromHeldid));
    int32_t lost = 0;
    int moved = RunHeldStatement(connection, false, "UPDATE helvn_s_heldattach SET heldid = ? WHERE heldid = ?;",
                                 params.get(), &lost);
    // A target that already has HTML keeps it and the source's copy is deleted; otherwise the
    // source's HTML moves over. When the lookup fails with -1 neither is done, so the source's
    // HTML is not lost on an uncertain answer.
    int32_t targetHtml = FindHeldMailHtml(toHeldid);
    if (targetHtml == 1)
        DeleteHeldMailHtml(connection, fromHeldid);
    else if (targetHtml == 0)
        RunHeldStatement(connection, false, "UPDATE helvn_s_heldmailhtml SET heldid = ? WHERE heldid = ?;",
                         params.get(), &lost);
    // Reported only here, so the HTML is dealt with even when moving the files failed.
    if (moved < 0) return -1;
    // The files are counted afresh at the target instead of using moved, which may be too low when
    // the update was repeated after a lost connection. Files the target had before are included.
    return ListHeldAttachments(toHeldid);
}
