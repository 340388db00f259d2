// hv_held_mail_approval.cpp - a held mail made into a ticket exactly as if it
// had arrived, or stored again under a new id when that fails.
#include "agent/hv_held_mail_approval.h"

#include <stdio.h>
#include <string.h>

#include "core/hv_log.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "mail/hv_converter_input.h"
#include "mail/hv_converter_records.h"
#include "mail/hv_ticket_content.h"
#include "store/hv_ticket_create.h"

namespace {

// Turns a held mail into a ticket, or stores it again as a new held mail, and writes the outcome
// to the log. Approval first looks for the Message-ID among existing tickets, then converts the
// body and files and creates the ticket from the result. A failed approval returns 0 with the
// reason in the result and does not store the mail again itself; that is the separate re-hold
// step, whose new id and moved file count are what the outcome loggers take.
const int32_t kSubjectLimit = 1248;
const char kOutOfMemory[] =
    "Mail admin: a held email could not be prepared for approval (out of memory) - it stays held";

// The arguments reach snprintf in a fixed order of types, so a format must use %llu, %lld, %lld,
// %llu, %lld in that order and may stop early. Text past 399 characters is cut.
void Audit(const char* format, unsigned long long a, long long b = 0, long long c = 0, unsigned long long d = 0,
           long long e = 0)
{
    char line[400];
    snprintf(line, sizeof line, format, a, b, c, d, e);
    WriteLogSinkLine(line);
}

}  // namespace

// Flushes at once so the line shows even when stdout is buffered, then writes the same text to the
// log.
void SayMailAdmin(const char* text)
{
    printf("%s\n", text);
    fflush(stdout);
    WriteLogSinkLine(text);
}

// Splits at the first blank and skips the run after it: "Ann  Mary Lee" gives "Ann" and "Mary
// Lee". Without a blank the whole name goes to first and last stays empty.
void SplitRequesterName(const char* name, TextBuffer* first, TextBuffer* last)
{
    const char* blank = strchr(name, ' ');
    if (!blank) {
        first->AppendCStr(name);
        return;
    }
    first->Append(name, (int32_t)(blank - name));
    while (*blank == ' ') ++blank;
    last->AppendCStr(blank);
}

// The limit counts bytes, not characters, so the kept text may be a few bytes shorter than the
// limit. A failed buffer is left alone for the caller to detect.
void CutTextAtCharacter(TextBuffer* text, int32_t limit)
{
    if (text->Failed() || text->Length() <= limit) return;
    const unsigned char* bytes = (const unsigned char*)text->CStr();
    int32_t cut = limit;
    // Step back over continuation bytes to the lead byte; a sequence that would
    // not fit before the limit goes whole.
    int32_t start = cut;
    while (start > 0 && (bytes[start] & 0xC0) == 0x80) --start;
    // With limit 4 and a two-byte character at bytes 3 and 4, byte 4 is a continuation byte, so
    // the cut moves back to 3 and the character is dropped whole.
    if (start < cut || (bytes[cut] & 0xC0) == 0x80) cut = start;
    TextBuffer kept = {};
    kept.Append(text->CStr(), cut);
    // The old bytes are released only after the copy is made from them; the buffer of kept then
    // passes to text, so kept is not released here.
    text->Release();
    *text = kept;
}

void LogHeldMailApproveOutcome(uint64_t oldId, uint64_t newId, int32_t moved, int32_t filesRead)
{
    // Silent when every file moved along; with 3 files read and 2 moved it logs "kept 2 of 3".
    if (newId != 0) {
        if (moved < filesRead)
            Audit("AUDIT mail approve: held mail %llu kept %lld of %lld file(s)", (unsigned long long)newId,
                  moved < 0 ? 0 : moved, filesRead);
    } else {
        Audit("AUDIT mail approve: held mail %llu could not be re-held after a failed ticket create - the email is "
              "lost (%lld file(s))",
              (unsigned long long)oldId, filesRead);
    }
}

void LogHeldMailChanged(uint64_t oldId, uint64_t newId, int32_t filesRead, int32_t filesNow, int32_t moved)
{
    // An unchanged id means the mail was never stored anew, so this case must come before the
    // plain non-zero test.
    if (newId == oldId)
        Audit("AUDIT mail approve: held mail %llu changed while it was being approved (%lld file(s) read, %lld now) - "
              "not approved, it stays held",
              (unsigned long long)oldId, filesRead, filesNow);
    else if (newId != 0)
        Audit("AUDIT mail approve: held mail %llu changed while it was being approved (%lld file(s) read, %lld now) - "
              "not approved, re-held as %llu with %lld file(s)",
              (unsigned long long)oldId, filesRead, filesNow, (unsigned long long)newId, moved);
    else
        Audit("AUDIT mail approve: held mail %llu changed while it was being approved (%lld file(s) read, %lld now) - "
              "not approved and could not be re-held",
              (unsigned long long)oldId, filesRead, filesNow);
}

// Returns the new held id, or 0 when nothing was stored. A non-zero id does not mean that all
// files came along: the caller has to compare *moved with the number it read.
uint64_t ReholdHeldMail(SupportStore* store, const HeldMailRow* held, const char* html, int32_t* moved)
{
    *moved = 0;
    TextBuffer bodyhtml = {};
    bodyhtml.AppendCStr(html ? html : "");
    int32_t reason = 0;
    uint64_t newId =
        bodyhtml.Failed()
            ? 0
            : store->StoreHeldMail(held->adddate, held->mrid, held->risklevel, held->deptid, held->priorityid,
                                   held->fromemail.CStr(), held->fromname.CStr(), held->subject.CStr(),
                                   held->msgid.CStr(), held->rulelabel.CStr(), &held->body, &bodyhtml, &reason);
    bodyhtml.Release();
    if (newId == 0) return 0;
    // The files can move only once the new row has given its id; a negative result is reported as
    // 0 moved.
    int32_t n = store->MoveHeldMailParts(held->heldid, newId);
    *moved = n > 0 ? n : 0;
    return newId;
}

// Takes over parts and frees the list on every path, so the caller must not use it afterwards.
// Returns the ticket id, new or existing, or 0 with the reason in result->failure. The tag is
// appended to result->tag, which the caller supplies.
uint64_t ApproveHeldMailIntoTicket(SupportStore* store, const HeldMailRow* held, const char* html,
                                   AttachmentPartList* parts, HeldApproveResult* result)
{
    result->alreadyTicket = 0;
    result->failure = kHeldApproveOk;
    result->filesDropped = 0;
    const char* msgid = held->msgid.CStr();
    if (msgid[0]) {
        uint64_t qid = 0;
        int32_t found = store->FindMessageIdRows(msgid, &qid);
        // A failed lookup must not count as "not found", or a mail that is already a ticket could
        // become a second one.
        if (found < 0) {
            SayMailAdmin("Mail admin: a held email could not be checked for an existing ticket (database) - it is put "
                         "back in the queue");
            FreeAttachmentPartList(parts);
            result->failure = kHeldApproveCheckFailed;
            return 0;
        }
        if (found == 1 && qid != 0) {
            store->DeleteHeldAttachments(held->heldid);
            QueryRow ticket = {};
            if (store->FindTicketById(qid, &ticket) == 1) result->tag->AppendCStr(ticket.qtag.CStr());
            FreeQueryRowStrings(&ticket);
            SayMailAdmin("Mail admin: a held email was already a ticket - its held copy was removed instead of "
                         "creating a duplicate");
            FreeAttachmentPartList(parts);
            result->alreadyTicket = 1;
            return qid;
        }
    }

    TextBuffer first = {}, last = {}, email = {}, subject = {}, empty = {};
    SplitRequesterName(held->fromname.CStr(), &first, &last);
    email.AppendCStr(held->fromemail.CStr());
    subject.AppendCStr(held->subject.CStr());
    CutTextAtCharacter(&subject, kSubjectLimit);
    if (!subject.Failed() && subject.Length() == 0) subject.AppendCStr("(no subject)");
    uint64_t qid = 0;
    hvmail_input in;
    hvmail_input_init(&in);
    hvmail_result converted;
    hvmail_result_init(&converted);
    AttachmentPartList rows = {};
    // Buffer failures are checked once here, after all the appends, instead of after each one.
    bool ready = !first.Failed() && !last.Failed() && !email.Failed() && !subject.Failed();
    if (!ready) SayMailAdmin(kOutOfMemory);
    if (ready) {
        int taken = hvmail_input_from_held(html, held->body.CStr(), parts, &in);
        FreeAttachmentPartList(parts);
        int built = -1;
        if (taken >= 0) {
            hvmail_input_sync_view(&in);
            built = hvmail_build_ticket_content(&in.view, HVMAIL_NEWTICKET, &converted);
        }
        // Read before the input is freed, since the log line below adds it to the files the
        // converter skipped.
        int32_t skipped = in.partsskipped;
        hvmail_input_free(&in);
        if (taken < 0 || built < 0) {
            SayMailAdmin(kOutOfMemory);
            ready = false;
        } else if (AppendResultRowsAsAttachmentParts(&converted, &rows) < 0) {
            SayMailAdmin("Mail admin: a held email's files could not be prepared for approval (out of memory) - it "
                         "stays held");
            ready = false;
        } else {
            const hvmail_stats_head& stats = converted.counters.stats;
            char line[200];
            snprintf(line, sizeof line,
                     "Mail admin: approving a held email as format %d (%d picture(s), %d file(s), %d part(s) over the "
                     "limits)",
                     converted.format, stats.pictures, stats.files, skipped + stats.files_skipped);
            SayMailAdmin(line);
        }
    } else {
        FreeAttachmentPartList(parts);
    }

    uint64_t firstMid = 0;
    StoreOutcome outcome = {};
    if (ready) {
        NewTicketRequest request = {};
        request.deptid = held->deptid;
        request.priorityid = held->priorityid;
        request.firstname = &first;
        request.lastname = &last;
        request.loginemail = &email;
        request.phone = &empty;
        request.address = &empty;
        request.subject = &subject;
        request.plaintext = &converted.text;
        request.attachparts = rows.first ? &rows : nullptr;
        request.outtag = result->tag;
        request.channeltype = 2;
        request.format = converted.format;
        request.richcontent = converted.format == 5 ? &converted.content : nullptr;
        request.outfirstmid = &firstMid;
        request.outcome = &outcome;
        qid = store->CreateTicket(&request);
    }
    int32_t given = outcome.filesgiven;
    // The request only points at these rows, texts and buffers, so they are freed after
    // CreateTicket has returned, and also when it was not called.
    FreeAttachmentPartList(&rows);
    hvmail_result_free(&converted);
    first.Release();
    last.Release();
    email.Release();
    subject.Release();
    // Both ids are needed: the first message's id is what the Message-ID is recorded against
    // below.
    if (qid == 0 || firstMid == 0) {
        result->failure = kHeldApproveFailed;
        return 0;
    }
    // This record is what the lookup at the top finds if the same mail is approved again. A
    // failure is only logged, as the ticket already exists.
    if (msgid[0] && store->RecordMessageId(qid, firstMid, 1, msgid) == 0)
        Audit("AUDIT mail threading: the Message-ID of ticket %llu could not be recorded - replies without the ticket "
              "tag will not thread",
              (unsigned long long)qid);
    // The held files are deleted only when all were stored. With 3 given and 2 stored,
    // filesDropped is 1 and the held copies are not removed here.
    if (outcome.filesstored < given) {
        Audit("AUDIT mail approve: held mail %llu kept %lld of %lld file(s)", (unsigned long long)held->heldid,
              outcome.filesstored, given);
        result->filesDropped = given - outcome.filesstored;
    } else {
        store->DeleteHeldAttachmentsOrZero(held->heldid);
    }
    return qid;
}
