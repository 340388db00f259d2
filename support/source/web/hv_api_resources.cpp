// hv_api_resources.cpp - REST API resource handlers: tickets, replies,
// attachments and the event stream, over the main store's operations.
#include "web/hv_api_resources.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/hv_email_address.h"
#include "core/hv_json_text.h"
#include "core/hv_text_buffer.h"
#include "db/hv_config_cache.h"
#include "db/hv_support_store.h"
#include "store/hv_ticket_create.h"
#include "store/hv_ticket_event_codes.h"
#include "store/hv_ticket_updates.h"
#include "web/hv_api_answers.h"
#include "web/hv_api_reads.h"
#include "web/hv_web_request.h"

namespace {

// A row whose texts are freed at the end of its scope.
template <class Row> struct ScopedRow {
    Row row;
    ScopedRow() { ClearRowFields(TableDescOf<Row>(), &row); }
    ~ScopedRow() { FreeRowFieldStrings(TableDescOf<Row>(), &row); }
    // A copy would hold the same text pointers, and both destructors would free them.
    ScopedRow(const ScopedRow&) = delete;
    ScopedRow& operator=(const ScopedRow&) = delete;
};

// Frees the rows on each return path, which lets the handlers leave early on an error without
// cleaning up.
template <class Row> struct ScopedList {
    RowList<typename RowTraits<Row>::Node> list;
    ~ScopedList() { FreeRowList<Row>(&list); }
};

// The same for one text. Pointers taken with CStr() or get() must not outlive the scope.
struct ScopedText {
    TextBuffer text = {};
    ~ScopedText() { text.Release(); }
    TextBuffer* get() { return &text; }
};

// Both sides of the address comparison in HandleApiAddReply are cut at this length, so equal
// addresses stay equal.
const int32_t kAddressCopyLimit = 511;

// Scope 0 sees tickets of all departments; another scope sees those of its own department. A
// merged ticket is hidden from both.
bool IsVisible(const QueryRow* ticket, uint32_t scope)
{
    return ticket->mergedto == 0 && (scope == 0 || ticket->deptid == scope);
}

// The ticket by its tag: 1 visible (in row), 0 missing or not visible, -1 the read failed.
int32_t FindVisibleTicket(SupportStore* store, const char* tag, uint32_t scope, QueryRow* row)
{
    // The row may be filled even when the result is 0, so callers use it on 1 alone. A ticket
    // outside the scope gives the same 0 as a missing one, and the client gets the same 404.
    int32_t found = store->ReadTicketByTag(tag, row);
    if (found < 0) return -1;
    return found == 1 && IsVisible(row, scope) ? 1 : 0;
}

// A JSON text field into text; false when it is missing or empty.
bool GetText(const char* body, const char* name, TextBuffer* text)
{
    // A copy that failed also counts as missing, so the handlers need no separate test for it.
    return JsonGetString(body, name, text) == 1 && text->length > 0 && !text->Failed();
}

// Cut in place; false when the buffer failed.
bool Cut(TextBuffer* text, int32_t limit)
{
    // The limit is in bytes, and the cut falls on a character boundary so that no half UTF-8
    // sequence is stored.
    return !text->Failed() && TruncateTextAtUtf8Boundary(text, limit) >= 0;
}

// An active cached row: department and priority checks of a create.
// The mail servers that later carry replies to the requester refuse a local
// part over 64 octets (RFC 5321) and dots that open or close it or stand
// twice (RFC 5322 dot-atom): refused here, the client hears why at once
// instead of its requester's replies failing later.
bool IsDeliverableLocalPart(const char* address)
{
    const char* at = strchr(address, '@');
    size_t local = at ? (size_t)(at - address) : strlen(address);
    return local >= 1 && local <= 64 && address[0] != '.' && address[local - 1] != '.' && !strstr(address, "..");
}

bool IsActiveDepartment(SupportStore* store, uint64_t deptid)
{
    // The number arrives from JSON with 64 bits. Without the range test the cast below would turn
    // 4294967297 into department 1. A missing field arrives as 0 and is refused here too.
    if (deptid == 0 || deptid > UINT32_MAX) return false;
    const DeptRow* dept = FindCachedDepartment(store, (uint32_t)deptid);
    return dept && dept->isnotactive == 0;
}

bool IsActivePriority(SupportStore* store, uint64_t priorityid)
{
    // The same range rule as for departments, before the value is narrowed to 32 bits.
    if (priorityid == 0 || priorityid > UINT32_MAX) return false;
    const PriorityRow* priority = store->FindPriorityById((uint32_t)priorityid);
    return priority && priority->isnotactive == 0;
}

// At most 511 bytes of an address with A-Z folded to a-z.
void FoldAddress(TextBuffer* out, const char* text, int32_t length)
{
    if (length > kAddressCopyLimit) length = kAddressCopyLimit;
    out->Assign(text, length);
    for (int32_t i = 0; i < out->length; ++i)
        if (out->data[i] >= 'A' && out->data[i] <= 'Z') out->data[i] = (char)(out->data[i] - 'A' + 'a');
}

int SendCreated(WebRequest* request, const TextBuffer* body, const char* tag)
{
    char location[64];
    // The path takes 16 characters and the tag at most 20, so the result fits in the 64 bytes.
    snprintf(location, sizeof location, "/api/v1/tickets/%.20s", tag);
    return SendApiJson(request, 201, body->CStr(), body->length, "Location", location);
}

}  // namespace

int HandleApiListTickets(WebRequest* request, SupportStore* store, uint32_t scope)
{
    ScopedList<QueryRow> rows;
    // Starts as failed, so an address that could not be copied ends in the same error answer as a
    // failed read.
    int32_t read = -1;
    const char* email = request->GetQueryValue("email");
    if (email && *email) {
        ScopedText folded;
        FoldAddress(folded.get(), email, (int32_t)strlen(email));
        if (!folded.text.Failed()) read = store->ListTicketsOfRequesterEmail(folded.text.CStr(), &rows.list);
    } else {
        read = ReadApiTicketList(store, &rows.list);
    }
    if (read < 0) return SendApiError(request, 500, "could not list the tickets");

    ScopedText body;
    body.text.Reserve(65536);
    body.text.AppendCStr("{\"tickets\":[");
    int written = 0;
    for (QueryRowNode* row = rows.list.first; row && written < kApiTicketListRows; row = row->next) {
        // Both reads pass through this test, and rows it leaves out do not count toward the limit
        // of the answer.
        if (!IsVisible(row, scope)) continue;
        if (written > 0) body.text.AppendChar(',');
        AppendApiTicketJson(body.get(), store, row, false);
        ++written;
    }
    char tail[64];
    int n = snprintf(tail, sizeof tail, "],\"count\":%d,\"capped\":%s}", written,
                     written >= kApiTicketListRows ? "true" : "false");
    body.text.Append(tail, n);
    // The appends are not checked one by one; the buffer is asked once, before anything is sent,
    // while an error status is still possible.
    if (body.text.Failed()) return SendApiError(request, 500, "could not list the tickets");
    return SendApiJson(request, 200, body.text.CStr(), body.text.length);
}

int HandleApiCreateTicket(WebRequest* request, SupportStore* store, uint32_t scope, const char* body)
{
    ScopedText email, first, last, name, subject, description;
    bool hasEmail = GetText(body, "email", email.get());
    GetText(body, "firstname", first.get());
    GetText(body, "lastname", last.get());
    // "name" is a fallback for clients that send neither part: {"name":"Ann Lee"} stores "Ann Lee"
    // as the first name and leaves the last name empty. If either part is given, "name" is
    // ignored.
    if (GetText(body, "name", name.get()) && first.text.length == 0 && last.text.length == 0)
        first.text.Assign(name.text.data, name.text.length);
    bool hasSubject = GetText(body, "subject", subject.get());
    bool hasDescription = GetText(body, "description", description.get());
    uint64_t deptid = 0, priorityid = 0;
    // Neither result is tested: a missing or malformed number leaves 0, which the active checks
    // further down refuse with a 400.
    JsonGetUnsigned("deptid", body, &deptid);
    JsonGetUnsigned("priorityid", body, &priorityid);
    // A token bound to a department creates its tickets there, whatever deptid the body names.
    // That department must still be active.
    if (scope != 0) deptid = scope;

    if (!hasEmail) return SendApiError(request, 400, "email is required");
    // The address goes into mail headers later: one the public forms would
    // refuse (a line break, a NUL, two "@") is refused here too, and so is one
    // longer than is kept, since its cut would be another address.
    if (strlen(email.text.CStr()) != (size_t)email.text.length || email.text.length > kApiEmailLimit ||
        !IsValidEmailAddress(email.text.CStr(), 1) || !IsDeliverableLocalPart(email.text.CStr()))
        return SendApiError(request, 400, "email is not a valid address");
    if (!hasSubject) return SendApiError(request, 400, "subject is required");
    if (!hasDescription) return SendApiError(request, 400, "description is required");
    // An e-mail over the limit was refused above, so it is the names and the subject that may
    // really be shortened here.
    if (!Cut(email.get(), kApiEmailLimit) || !Cut(first.get(), kApiNameLimit) || !Cut(last.get(), kApiNameLimit) ||
        !Cut(subject.get(), kApiSubjectLimit))
        return SendApiError(request, 500, "could not create the ticket");
    if (!IsActiveDepartment(store, deptid))
        return SendApiError(request, 400, "deptid is required and must be an active department");
    if (!IsActivePriority(store, priorityid))
        return SendApiError(request, 400, "priorityid is required and must be an active priority");

    ScopedText none, none2, none3, tag;
    // Members not set below stay zero. The request holds pointers to the local texts, which
    // therefore have to live until CreateTicket has returned; phone, address and rich content each
    // get an empty buffer of their own.
    NewTicketRequest ticket = {};
    ticket.deptid = (uint32_t)deptid;
    ticket.priorityid = (uint32_t)priorityid;
    ticket.firstname = first.get();
    ticket.lastname = last.get();
    ticket.loginemail = email.get();
    ticket.phone = none.get();
    ticket.address = none2.get();
    ticket.subject = subject.get();
    ticket.plaintext = description.get();
    ticket.outtag = tag.get();
    ticket.channeltype = 1;  // web form
    ticket.format = 1;       // plain text
    ticket.richcontent = none3.get();
    uint64_t qid = store->CreateTicket(&ticket);
    if (qid == 0) return SendApiError(request, 500, "could not create the ticket");

    ScopedText answer;
    answer.text.Reserve(16384);
    ScopedRow<QueryRow> created;
    // The ticket exists from here on, so a failed read-back must not become an error status: a
    // client that tried again would create a second ticket. The answer shrinks to qid and tag
    // instead.
    bool full = store->ReadTicketById(qid, &created.row) == 1 &&
                AppendApiTicketJson(answer.get(), store, &created.row, true) == 1 && !answer.text.Failed();
    if (!full) {
        // Drops whatever part of the full document was already written, so the short one starts in
        // an empty buffer.
        answer.text.Free();
        char head[48];
        int n = snprintf(head, sizeof head, "{\"qid\":%llu,\"tag\":\"", (unsigned long long)qid);
        answer.text.Append(head, n);
        JsonEscapeAppend(answer.get(), tag.text.data, tag.text.length);
        answer.text.Append("\"}", 2);
    }
    return SendCreated(request, answer.get(), tag.text.CStr());
}

int HandleApiGetTicket(WebRequest* request, SupportStore* store, uint32_t scope, const char* tag)
{
    ScopedRow<QueryRow> ticket;
    int32_t found = FindVisibleTicket(store, tag, scope, &ticket.row);
    if (found < 0) return SendApiUnavailable(request);
    if (found == 0) return SendApiError(request, 404, kApiTicketNotFound);
    ScopedText body;
    body.text.Reserve(16384);
    // A failed requester read leaves half an object in the buffer; it is discarded here and an
    // error is sent in its place.
    if (AppendApiTicketJson(body.get(), store, &ticket.row, true) != 1 || body.text.Failed())
        return SendApiError(request, 500, "could not read the ticket");
    return SendApiJson(request, 200, body.text.CStr(), body.text.length);
}

int HandleApiAddReply(WebRequest* request, SupportStore* store, uint32_t scope, const char* tag, const char* body)
{
    ScopedText email, text;
    // The body is checked before the ticket is looked up, so an incomplete request gets its 400
    // even when the tag is unknown.
    if (!GetText(body, "email", email.get())) return SendApiError(request, 400, "email is required");
    if (!GetText(body, "text", text.get())) return SendApiError(request, 400, "text is required");

    ScopedRow<QueryRow> ticket;
    int32_t found = FindVisibleTicket(store, tag, scope, &ticket.row);
    if (found < 0) return SendApiUnavailable(request);
    if (found == 0) return SendApiError(request, 404, kApiTicketNotFound);

    ScopedText login, given, stored;
    if (store->GetAskerLoginEmail(ticket.row.aid, login.get()) < 0) return SendApiUnavailable(request);
    FoldAddress(stored.get(), login.text.data, login.text.length);
    FoldAddress(given.get(), email.text.data, email.text.length);
    if (stored.text.Failed() || given.text.Failed()) return SendApiError(request, 500, "could not add the reply");
    // A requester without a stored address matches nothing. Lengths are compared before memcmp,
    // which keeps the comparison inside both buffers.
    if (stored.text.length == 0 || stored.text.length != given.text.length ||
        memcmp(stored.text.data, given.text.data, (size_t)given.text.length) != 0)
        return SendApiError(request, 403, "email does not match this ticket's requester");

    ScopedRow<AskerRow> asker;
    // Here a missing requester row is a failure, unlike in AppendRequester, because the reply is
    // stored under this name.
    if (store->ReadAskerById(&asker.row, nullptr, ticket.row.aid) != 1 || asker.row.firstname.Failed() ||
        asker.row.lastname.Failed())
        return SendApiError(request, 500, "could not add the reply");

    uint64_t mid = 0;
    ReplyOutcome outcome = {};
    // Success is judged by mid, which stays 0 unless a message was stored; outcome tells
    // separately what became of the ticket's status.
    store->AddRequesterReply(&ticket.row, ticket.row.aid, asker.row.firstname.CStr(), asker.row.lastname.CStr(),
                             email.text.CStr(), text.get(), text.get(), 1, nullptr, &mid, &outcome);
    if (mid == 0) return SendApiError(request, 500, "could not add the reply");

    // The reply stays stored when the reopen it called for failed: the
    // caller learns it from the warning, not from a failure status.
    const bool reopenLost = outcome.statuschanged && !outcome.reopened;
    // Two 20-digit ids and the warning come to fewer than 170 characters, so the answer is not cut
    // and n is its true length.
    char answer[256];
    int n =
        snprintf(answer, sizeof answer, "{\"qid\":%llu,\"messageid\":%llu,\"status\":\"accepted\",\"reopened\":%s%s}",
                 (unsigned long long)ticket.row.qid, (unsigned long long)mid, outcome.reopened ? "true" : "false",
                 reopenLost ? ",\"warning\":\"the reply was added but the ticket could not be reopened\"" : "");
    TextBuffer body201 = {};
    body201.Append(answer, n);
    // Location names the ticket, not the message, as a reply is read through its ticket.
    int status = SendCreated(request, &body201, ticket.row.qtag.CStr());
    body201.Release();
    return status;
}

int HandleApiListTicketAttachments(WebRequest* request, SupportStore* store, uint32_t scope, const char* tag)
{
    ScopedRow<QueryRow> ticket;
    int32_t found = FindVisibleTicket(store, tag, scope, &ticket.row);
    if (found < 0) return SendApiUnavailable(request);
    if (found == 0) return SendApiError(request, 404, kApiTicketNotFound);
    ScopedList<MessageRow> messages;
    // The whole messages are needed, not just their ids: their type decides whether files are
    // listed, and their format and content decide the inline flag.
    if (store->ListTicketMessages(ticket.row.qid, &messages.list) < 0)
        return SendApiError(request, 500, "could not read the attachment list");

    ScopedText body;
    char head[48];
    int n = snprintf(head, sizeof head, "{\"qid\":%llu,\"tag\":\"", (unsigned long long)ticket.row.qid);
    body.text.Append(head, n);
    JsonEscapeAppend(body.get(), ticket.row.qtag.data, ticket.row.qtag.length);
    body.text.AppendCStr("\",\"attachments\":[");
    int written = 0;
    for (MessageRowNode* message = messages.list.first; message; message = message->next) {
        // Skipping messages without files also saves one attachment query for each of them.
        if (message->msgtype == 300 || message->attachcount == 0) continue;  // internal notes keep their files
        ScopedList<AttachmentRow> files;
        // Nothing has been sent yet, so a failure in the middle drops the partial list and can
        // still answer 500.
        if (store->ListMessageAttachments(message->mid, &files.list) < 0)
            return SendApiError(request, 500, "could not read the attachment list");
        for (AttachmentRowNode* file = files.list.first; file; file = file->next) {
            // The same attrole rule as in HandleApiGetAttachment, so the list does not offer a
            // file that the download would refuse.
            if (file->attrole != 0) continue;
            if (written > 0) body.text.AppendChar(',');
            AppendApiAttachmentJson(body.get(), file, message);
            ++written;
        }
    }
    char tail[32];
    n = snprintf(tail, sizeof tail, "],\"count\":%d}", written);
    body.text.Append(tail, n);
    if (body.text.Failed()) return SendApiError(request, 500, "could not read the attachment list");
    return SendApiJson(request, 200, body.text.CStr(), body.text.length);
}

int HandleApiGetAttachment(WebRequest* request, SupportStore* store, uint32_t scope, const char* idText)
{
    uint64_t attachid = strtoull(idText, nullptr, 10);
    // strtoull gives 0 for text without a number, and that is answered like an unknown id.
    if (attachid == 0) return SendApiError(request, 404, kApiAttachmentNotFound);
    ScopedRow<AttachmentRow> attachment;
    int32_t found = store->ReadAttachmentById(attachid, &attachment.row);
    if (found < 0) return SendApiUnavailable(request);
    if (found == 0 || attachment.row.attrole != 0) return SendApiError(request, 404, kApiAttachmentNotFound);

    ScopedRow<QueryRow> ticket;
    // The scope belongs to tickets, so the file is traced to its ticket before access is decided.
    // A hidden ticket gives the same 404 text as a missing file, which does not reveal that the id
    // exists.
    found = store->ReadTicketById(attachment.row.qid, &ticket.row);
    if (found < 0) return SendApiUnavailable(request);
    if (found == 0 || !IsVisible(&ticket.row, scope)) return SendApiError(request, 404, kApiAttachmentNotFound);

    ScopedList<MessageRow> messages;
    if (store->ListTicketMessages(ticket.row.qid, &messages.list) < 0)
        return SendApiError(request, 500, "could not read the attachment list");
    // The owning message must be found among the ticket's messages and must not be an internal
    // note (300), the rule the attachment list follows. The walk ends with null when no message
    // has the file's mid.
    const MessageRowNode* owner = messages.list.first;
    while (owner && owner->mid != attachment.row.mid) owner = owner->next;
    if (!owner || owner->msgtype == 300) return SendApiError(request, 404, kApiAttachmentNotFound);

    // The file goes out block by block; once its head is written (1, or -2 cut
    // short) nothing else may be.
    AttachmentDownloadAnswer answer(request, ticket.row.qid, true);
    found = store->SendAttachmentContent(attachid, &answer);
    if (found == -1) return SendApiError(request, 500, "could not read the attachment");
    if (found == 0) return SendApiError(request, 404, kApiAttachmentNotFound);
    // Not a fixed 200, because Begin may have answered 503 for a large file that has to wait.
    return request->status;
}

int HandleApiListEvents(WebRequest* request, SupportStore* store, uint32_t scope)
{
    // since matters just when after_qeid is 0 or absent; ReadApiEventPage prefers the id. A
    // negative time is raised to 0.
    int64_t since = 0;
    uint64_t afterQeid = 0;
    const char* sinceText = request->GetQueryValue("since");
    if (sinceText && *sinceText) since = strtoll(sinceText, nullptr, 10);
    if (since < 0) since = 0;
    const char* afterText = request->GetQueryValue("after_qeid");
    if (afterText && *afterText) afterQeid = strtoull(afterText, nullptr, 10);

    ScopedList<QueryEventRow> events;
    int32_t read = ReadApiEventPage(store, since, afterQeid, &events.list);
    if (read < 0) return SendApiUnavailable(request);

    ScopedText body;
    body.text.Reserve(16384);
    body.text.AppendCStr("{\"events\":[");
    int written = 0;
    // An empty page returns the caller's own cursor, so the next poll asks the same question
    // again.
    int64_t nextSince = since;
    uint64_t nextQeid = afterQeid;
    for (QueryEventRowNode* event = events.list.first; event; event = event->next) {
        // The cursor moves before the filter below. If a full page ends at qeid 540 and all its
        // events belong to other departments, the answer has count 0 but next_qeid 540; moving it
        // after the filter would make the client read that same page forever.
        nextSince = event->adddate;
        nextQeid = event->qeid;
        // Events whose code has no webhook bit are left out for all tokens, other departments'
        // events for a scoped one.
        if (WebhookEventBitOf(event->eventcode) == 0 || (scope != 0 && event->deptid != scope)) continue;
        if (written > 0) body.text.AppendChar(',');
        AppendApiEventJson(body.get(), event);
        ++written;
    }
    char tail[160];
    // capped looks at the rows read, not at those written: 500 rows read with 12 passing the
    // filter give count 12 and capped true, which tells the client to ask for the next page at
    // once.
    int n = snprintf(tail, sizeof tail, "],\"count\":%d,\"capped\":%s,\"next_since\":%lld,\"next_qeid\":%llu}", written,
                     read >= kApiEventPageRows ? "true" : "false", (long long)nextSince, (unsigned long long)nextQeid);
    body.text.Append(tail, n);
    if (body.text.Failed()) return SendApiUnavailable(request);
    return SendApiJson(request, 200, body.text.CStr(), body.text.length);
}
