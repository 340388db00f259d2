// hv_api_answers.cpp - REST API answer writers and JSON documents.
#include "web/hv_api_answers.h"

#include <civetweb.h>
#include <stdio.h>
#include <string.h>

#include "core/hv_json_text.h"
#include "core/hv_text_buffer.h"
#include "db/hv_config_cache.h"
#include "db/hv_support_store.h"
#include "mail/hv_content_ids.h"
#include "store/hv_ticket_event_codes.h"
#include "web/hv_connection_limits.h"
#include "web/hv_download_names.h"
#include "web/hv_long_answer.h"
#include "web/hv_web_request.h"

namespace {

// Sent as it stands by SendApiUnavailable, so it must stay valid JSON with nothing left to escape.
const char kUnavailableBody[] = "{\"error\":\"the database is temporarily unavailable - retry later\"}";

// The key is written unescaped and must be a plain literal. A 20-digit value, two quotes, the
// colon and the NUL leave 24 of the 48 bytes for the key; snprintf returns the length it wanted,
// so a longer key would make Append read past the array.
void AppendNumber(TextBuffer* out, const char* key, uint64_t value)
{
    char text[48];
    int n = snprintf(text, sizeof text, "\"%s\":%llu", key, (unsigned long long)value);
    out->Append(text, n);
}

void AppendSigned(TextBuffer* out, const char* key, int64_t value)
{
    // The same room as in AppendNumber: the lowest int64_t value also takes 20 characters with its
    // sign.
    char text[48];
    int n = snprintf(text, sizeof text, "\"%s\":%lld", key, (long long)value);
    out->Append(text, n);
}

// The other two overloads end here. Null or empty bytes still write the key with an empty string,
// so a document keeps its full set of keys; the value is escaped, the key is not.
void AppendString(TextBuffer* out, const char* key, const char* bytes, int32_t length)
{
    out->AppendChar('"');
    out->AppendCStr(key);
    out->Append("\":\"", 3);
    if (bytes && length > 0) JsonEscapeAppend(out, bytes, length);
    out->AppendChar('"');
}

void AppendString(TextBuffer* out, const char* key, const TextBuffer* text)
{
    AppendString(out, key, text->data, text->length);
}

void AppendString(TextBuffer* out, const char* key, const char* text)
{
    AppendString(out, key, text, text ? (int32_t)strlen(text) : 0);
}

// A kind outside 1 to 4 becomes "other", so the ticket document has a channel name for any stored
// number.
const char* ChannelName(int32_t kind)
{
    switch (kind) {
    case 1: return "webform";
    case 2: return "email";
    case 3: return "chat";
    case 4: return "social";
    default: return "other";
    }
}

// "first last" with one space only when both are present.
void AppendPersonName(TextBuffer* out, const TextBuffer* first, const TextBuffer* last)
{
    out->Append("\"name\":\"", 8);
    if (first->length > 0) JsonEscapeAppend(out, first->data, first->length);
    if (first->length > 0 && last->length > 0) out->AppendChar(' ');
    if (last->length > 0) JsonEscapeAppend(out, last->data, last->length);
    out->AppendChar('"');
}

// ,"requester":{"name":"..","email":".."}; -1 when a read failed.
int32_t AppendRequester(TextBuffer* out, SupportStore* store, uint64_t aid)
{
    TextBuffer email = {};
    // The address is read before anything is appended, so a failure here leaves out as it was.
    int32_t found = store->GetAskerLoginEmail(aid, &email);
    if (found < 0) {
        email.Release();
        return -1;
    }
    AskerRow asker;
    ClearAskerRow(&asker);
    int32_t read = store->ReadAskerById(&asker, nullptr, aid);
    // A name whose copy failed counts as a failed read; otherwise the document would show a wrong
    // name as if it were stored.
    bool ok = read >= 0 && !asker.firstname.Failed() && !asker.lastname.Failed();
    if (ok) {
        TextBuffer none = {};
        out->Append(",\"requester\":{", 14);
        // A requester row that was not found (read is 0) is no error: the object is still written,
        // with an empty name.
        AppendPersonName(out, read == 1 ? &asker.firstname : &none, read == 1 ? &asker.lastname : &none);
        out->AppendChar(',');
        AppendString(out, "email", &email);
        out->AppendChar('}');
    }
    FreeAskerRowStrings(&asker);
    email.Release();
    return ok ? 1 : -1;
}

}  // namespace

int SendApiJson(WebRequest* request, int status, const char* body, int32_t length, const char* extraName,
                const char* extraValue)
{
    if (!request) return status;
    // When BeginAnswer declines, nothing is written and the caller gets the status the request
    // already holds.
    if (!request->BeginAnswer(status)) return request->status;
    struct mg_connection* conn = request->connection;
    mg_printf(conn, "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n", status,
              HttpStatusText(status));
    if (extraName && extraName[0] && extraValue) mg_printf(conn, "%s: %s\r\n", extraName, extraValue);
    // The web server keeps no connection open; saying so spares clients a
    // request sent into a closed socket.
    mg_printf(conn, "Content-Length: %d\r\nConnection: close\r\n\r\n", (int)length);
    if (body && length > 0) mg_write(conn, body, (size_t)length);
    return status;
}

int SendApiError(WebRequest* request, int status, const char* message, const char* extraName, const char* extraValue)
{
    TextBuffer body = {};
    body.AppendCStr("{\"error\":\"");
    JsonEscapeAppend(&body, message, (int32_t)strlen(message));
    body.Append("\"}", 2);
    // The body is built in memory first because Content-Length must give the length after
    // escaping, which can exceed that of the message.
    int answered = SendApiJson(request, status, body.CStr(), body.length, extraName, extraValue);
    body.Release();
    return answered;
}

int SendApiUnavailable(WebRequest* request)
{
    // sizeof counts the closing NUL, which must not go out, hence the minus one.
    return SendApiJson(request, 503, kUnavailableBody, (int32_t)sizeof kUnavailableBody - 1, "Retry-After", "5");
}

int SendApiMethodNotAllowed(WebRequest* request, const char* allowed)
{
    return SendApiError(request, 405, "method not allowed", "Allow", allowed);
}

namespace {

/* A stored file's head, once the answer is begun. */
void WriteAttachmentHead(WebRequest* request, const AttachmentRow* attachment, uint64_t length)
{
    TextBuffer type = {}, disposition = {};
    // The type and name come from the stored row, so both pass through their helpers before they
    // are placed in header lines.
    SafeDownloadContentType(&type, attachment->filetype.CStr());
    BuildContentDisposition(&disposition, attachment->filename.CStr());
    // Content-Length is printed as an int; AttachmentDownloadAnswer::Begin turns away sizes above
    // INT32_MAX before it gets here.
    mg_printf(request->connection,
              "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Disposition: %s\r\nX-Content-Type-Options: "
              "nosniff\r\nContent-Security-Policy: default-src 'none'; sandbox\r\nCache-Control: "
              "no-store\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
              type.CStr(), disposition.CStr(), (int)length);
    type.Release();
    disposition.Release();
}

}  // namespace

int SendApiAttachmentHead(WebRequest* request, const AttachmentRow* attachment, uint64_t length)
{
    // Asked before BeginAnswer(200), since a begun answer could no longer become a 503. It is
    // skipped when the request already has a status or has no connection.
    if (request->status == 0 && request->connection && LongAnswerRefused(request->connection, length)) {
        char retry[16];
        snprintf(retry, sizeof retry, "%d", (int)HV_BUSY_RETRY_SECONDS);
        return SendApiError(request, 503, kApiBusy, "Retry-After", retry);
    }
    if (!request->BeginAnswer(200)) return request->status;
    WriteAttachmentHead(request, attachment, length);
    return 200;
}

bool AttachmentDownloadAnswer::Begin(const AttachmentRow* row, uint64_t size)
{
    // The row is checked as the store delivers it, before any head goes out: it must belong to the
    // expected ticket, be an ordinary file and have a size that fits Content-Length.
    if (row->qid != qid_ || row->attrole != 0 || size > (uint64_t)INT32_MAX) return false;
    // Without a connection the head call can still return 200, as the status is recorded; the
    // second test then stops the store from decoding blocks nobody receives.
    if (api_) return SendApiAttachmentHead(request_, row, size) == 200 && request_->connection;
    // For a page's link BeginDownload both makes the busy decision and begins the answer, so just
    // the head is left to write.
    if (!request_->BeginDownload(size)) return false;
    WriteAttachmentHead(request_, row, size);
    return true;
}

bool AttachmentDownloadAnswer::Take(const char* bytes, size_t n)
{
    // The result of the write goes back to the store, which drives the transfer.
    return WriteInPieces(request_->connection, bytes, n);
}

// On -1 the buffer holds an unfinished object, so the caller must drop its content;
// HandleApiCreateTicket frees it and HandleApiGetTicket answers with an error instead.
int32_t AppendApiTicketJson(TextBuffer* out, SupportStore* store, const QueryRow* ticket, bool withRequester)
{
    const StatusRow* status = store->FindStatusById(ticket->statusid);
    const DeptRow* dept = FindCachedDepartment(store, ticket->deptid);
    out->AppendChar('{');
    AppendNumber(out, "qid", ticket->qid);
    out->AppendChar(',');
    AppendString(out, "tag", &ticket->qtag);
    out->AppendChar(',');
    AppendString(out, "subject", &ticket->subject);
    out->AppendChar(',');
    // A status that cannot be found gives an empty name and code 0, while statusid below still
    // shows the number stored in the ticket.
    AppendString(out, "status", status ? status->name.CStr() : "");
    out->AppendChar(',');
    AppendSigned(out, "statuscode", status ? status->code : 0);
    out->AppendChar(',');
    AppendNumber(out, "statusid", ticket->statusid);
    out->AppendChar(',');
    AppendNumber(out, "priorityid", ticket->priorityid);
    out->AppendChar(',');
    AppendNumber(out, "deptid", ticket->deptid);
    out->AppendChar(',');
    AppendString(out, "department", dept ? dept->deptname.CStr() : "");
    out->AppendChar(',');
    AppendString(out, "channel", ChannelName(ticket->openchtype));
    out->AppendChar(',');
    AppendNumber(out, "rating", ticket->rating);
    out->AppendChar(',');
    AppendSigned(out, "created", ticket->adddate);
    out->AppendChar(',');
    AppendSigned(out, "updated", ticket->lastupdated);
    // No comma is written before this call because AppendRequester starts with its own.
    if (withRequester && AppendRequester(out, store, ticket->aid) < 0) return -1;
    out->AppendChar('}');
    return 1;
}

void AppendApiAttachmentJson(TextBuffer* out, const AttachmentRow* attachment, const MessageRow* message)
{
    TextBuffer name = {}, type = {};
    SanitizeDownloadName(&name, attachment->filename.CStr());
    SafeDownloadContentType(&type, attachment->filetype.CStr());
    // Inline means the message body really refers to the file by its content id. The cheap tests
    // come first and the text search last; a null message, or one that is not the file's own,
    // gives false.
    bool isInline =
        attachment->contentid.length > 0 && message && message->mid == attachment->mid &&
        (message->format == 4 || message->format == 5) && attachment->attrole == 0 &&
        ContentReferencesCid(message->content.CStr(), message->content.length, attachment->contentid.CStr()) == 1;
    // The path takes 20 characters and the id at most 20 digits, so 64 bytes are enough.
    char url[64];
    snprintf(url, sizeof url, "/api/v1/attachments/%llu", (unsigned long long)attachment->attachid);
    out->AppendChar('{');
    AppendNumber(out, "attachid", attachment->attachid);
    out->AppendChar(',');
    AppendNumber(out, "messageid", attachment->mid);
    out->AppendChar(',');
    AppendNumber(out, "size", attachment->filesize);
    out->AppendChar(',');
    AppendSigned(out, "created", (int64_t)attachment->adddate);
    out->AppendChar(',');
    AppendString(out, "url", url);
    out->AppendChar(',');
    AppendString(out, "filename", &name);
    out->AppendChar(',');
    AppendString(out, "contenttype", &type);
    out->AppendChar(',');
    AppendString(out, "contentid", &attachment->contentid);
    out->AppendCStr(isInline ? ",\"inline\":true}" : ",\"inline\":false}");
    name.Release();
    type.Release();
}

void AppendApiEventJson(TextBuffer* out, const QueryEventRow* event)
{
    // A solverid of 0 means the requester acted. This one flag picks the kind, the name and the
    // e-mail together, so the actor never mixes columns of two people.
    const bool agent = event->solverid != 0;
    out->AppendChar('{');
    AppendNumber(out, "qeid", event->qeid);
    out->AppendChar(',');
    AppendNumber(out, "qid", event->qid);
    out->AppendChar(',');
    AppendString(out, "event", TicketEventName(event->eventcode));
    out->AppendChar(',');
    AppendSigned(out, "eventcode", event->eventcode);
    out->AppendChar(',');
    AppendSigned(out, "timestamp", event->adddate);
    out->AppendChar(',');
    AppendSigned(out, "statusid", event->status);
    out->AppendChar(',');
    AppendSigned(out, "priorityid", event->priority);
    out->AppendChar(',');
    AppendNumber(out, "deptid", event->deptid);
    out->AppendChar(',');
    AppendNumber(out, "solverid", event->solverid);
    out->AppendCStr(agent ? ",\"actor\":{\"kind\":\"agent\"," : ",\"actor\":{\"kind\":\"requester\",");
    AppendPersonName(out, agent ? &event->sfirstname : &event->afirstname,
                     agent ? &event->slastname : &event->alastname);
    out->AppendChar(',');
    AppendString(out, "email", agent ? &event->semail : &event->aemail);
    out->Append("}}", 2);
}

// A text scan, not a JSON parse. With key deptid, both {"deptid":12} and {"deptid":"12"} give 12,
// {"deptid":-1} gives 0 with the value untouched, and 12.5 is read as 12.
int32_t JsonGetUnsigned(const char* key, const char* json, uint64_t* value)
{
    if (!key || !json || !value) return 0;
    size_t keyLength = strlen(key);
    const char* at = json;
    for (;;) {
        at = strchr(at, '"');
        if (!at) return 0;
        // The closing quote is tested so that a key does not match a longer name it begins.
        // Reading at[1 + keyLength] stays inside the text because strncmp has just matched that
        // many characters.
        if (strncmp(at + 1, key, keyLength) == 0 && at[1 + keyLength] == '"') break;
        ++at;
    }
    // Steps over the opening quote, the key and the closing quote.
    const char* p = at + keyLength + 2;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (*p != ':') return 0;
    ++p;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '"') ++p;
    if (*p < '0' || *p > '9') return 0;
    uint64_t number = 0;
    int digits = 0;
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the sum cannot
    // overflow.
    while (*p >= '0' && *p <= '9' && digits < 19) {
        number = number * 10 + (uint64_t)(*p - '0');
        ++p;
        ++digits;
    }
    // A twentieth digit refuses the number instead of returning its first nineteen digits as
    // another value.
    if (*p >= '0' && *p <= '9') return 0;
    *value = number;
    return 1;
}
