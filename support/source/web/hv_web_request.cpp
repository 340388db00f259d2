// hv_web_request.cpp - WebRequest's query pairs, form store and answer writers.
#include "web/hv_web_request.h"

#include <civetweb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "web/hv_connection_limits.h"
#include "web/hv_form_parser.h"
#include "web/hv_long_answer.h"
#include "web/hv_request_body_reader.h"

namespace {

// The form whose parse last stalled on this thread (none after progress).
thread_local const FormFields* t_stalledForm = nullptr;

// Sent by SendPayloadTooLarge with a length taken from sizeof, less the closing zero, so the text
// can change without a second edit.
const char kTooLargeBody[] = "{\"ok\":false,\"error\":\"payload_too_large\"}";

// State shared between ParseForm and the read callbacks: the callbacks lower remaining and set the
// flags, and ParseForm reads the flags once the parser returns.
struct BodySource {
    struct mg_connection* conn;
    int64_t remaining;  // bytes still allowed, one past the cap for chunked bodies
    // Set when a chunked body goes past the cap; ParseForm then discards the form and answers 413.
    int overflow;
    int chunked;
    int broken;  // a declared body ended early: closed, or cut for stalling
};

// Reads the body in pieces, never past the declared length or the 32 MiB cap.
int64_t ReadBody(void* source, char* buffer, size_t size)
{
    // Returns the bytes read, 0 at the end of the body and -1 on failure. The request is trimmed
    // to what remains, so bytes after a declared body stay unread on the connection.
    BodySource* s = static_cast<BodySource*>(source);
    if (s->remaining <= 0) return 0;
    size_t want = size;
    if ((int64_t)want > s->remaining) want = (size_t)s->remaining;
    if (want == 0) return 0;
    int n = ReadRequestBody(s->conn, buffer, want);
    // Zero bytes is the normal end of a chunked body, but with a declared length it means the body
    // stopped while bytes were still owed.
    if (n < 0 || (n == 0 && !s->chunked)) {
        s->broken = 1;
        return -1;
    }
    if (n == 0) return 0;
    s->remaining -= n;
    return n;
}

int64_t ReadChunkedBody(void* source, char* buffer, size_t size)
{
    // The allowance starts at the cap plus one, 33554433, so that excess can be told from an exact
    // fit. A body of 33554432 bytes leaves 1 and ends normally; one more byte brings it to 0 and
    // counts as overflow.
    BodySource* s = static_cast<BodySource*>(source);
    if (s->remaining <= 0) {
        s->overflow = 1;  // a byte past the cap arrived
        return -1;
    }
    int64_t n = ReadBody(source, buffer, size);
    if (s->remaining <= 0 && n > 0) {
        s->overflow = 1;
        return -1;
    }
    return n;
}

// Copies as much of the text as fits and always ends it with a zero. The room must be at least 1:
// with 391, a text of 400 bytes is cut to 390.
void CopyLimited(char* out, const char* text, size_t room)
{
    size_t n = strlen(text);
    if (n >= room) n = room - 1;
    memcpy(out, text, n);
    out[n] = 0;
}

}  // namespace

// The name must not be null, because the map lookup builds a std::string from it; callers test it
// first.
FormField* FormFields::Find(const char* name) const
{
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : it->second;
}

FormField* FormFields::At(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= inOrder.size()) return nullptr;
    return inOrder[static_cast<size_t>(index)];
}

// Frees each field through inOrder alone, since byName points at the same objects and deleting
// through both would free them twice. Emptying the lists and streamTarget afterwards makes a
// second call harmless, which matters because both destructors and ParseForm's error paths come
// here.
void FormFields::Clear()
{
    for (UploadedFile* f : uploads) {
        f->content.Free();
        delete f;
    }
    for (FormField* f : inOrder) {
        f->value.Free();
        delete f;
    }
    uploads.clear();
    inOrder.clear();
    byName.clear();
    currentField.clear();
    streamTarget = nullptr;
}

// Decides what the parser does with the part it has just met: collect it as a field, stream it as
// a file, skip it, or abort the whole form. Reaching a new part counts as progress and clears the
// stall mark.
int FormFieldFound(const char* key, const char* fileName, void* user)
{
    FormFields* form = static_cast<FormFields*>(user);
    t_stalledForm = nullptr;
    if (!fileName || !fileName[0]) {
        form->currentField.clear();
        size_t n = key ? strlen(key) : 0;
        if (n == 0) return HV_FORM_ABORT;
        if (n > HV_WEB_TEXT_LIMIT) {
            printf("field_found(): refusing a POST with a %d-byte field name (limit %d)\n", (int)n, HV_WEB_TEXT_LIMIT);
            return HV_FORM_ABORT;
        }
        return HV_FORM_GET;
    }
    printf("key value passed in for file is : -%s-\n", key ? key : "");
    const char* base = fileName;
    // Both separators are cut in turn, so "C:\docs/a\b.txt" becomes "a\b.txt" and then "b.txt".
    if (const char* slash = strrchr(base, '/')) base = slash + 1;
    if (const char* back = strrchr(base, '\\')) base = back + 1;
    size_t n = strlen(base);
    if (n > HV_WEB_TEXT_LIMIT) {
        printf("field_found(): dropping an uploaded file whose name is %d bytes long (limit %d)\n", (int)n,
               HV_WEB_TEXT_LIMIT);
        // An overlong file name costs only that file, while an overlong field name or too many
        // uploads ends the whole parse.
        return HV_FORM_SKIP;
    }
    if (form->uploads.size() >= HV_WEB_UPLOAD_LIMIT) {
        printf("field_found(): refusing a POST with more than %d uploaded files\n", HV_WEB_UPLOAD_LIMIT);
        return HV_FORM_ABORT;
    }
    UploadedFile* file = new UploadedFile();
    memcpy(file->fileName, base, n + 1);
    size_t keyLength = key ? strlen(key) : 0;
    // A key of 1 to 390 bytes is stored as the content type; without a usable one the file name's
    // extension decides.
    const char* type = keyLength >= 1 && keyLength <= HV_WEB_TEXT_LIMIT ? key : mg_get_builtin_mime_type(base);
    CopyLimited(file->contentType, type ? type : "text/plain", sizeof file->contentType);
    file->size = 0;
    file->content.Init();
    // From here the uploads list owns the file and Clear will free it; streamTarget only borrows
    // it.
    form->uploads.push_back(file);
    form->streamTarget = file;
    return HV_FORM_STREAM;
}

// Receives a value in one or more pieces. A piece with a key finds or creates the field and makes
// it current; a piece without one continues the current field. A repeated name reuses its field,
// so a=1&a=2 ends as one field holding "12".
int FormFieldGet(const char* key, const char* value, size_t length, void* user)
{
    FormFields* form = static_cast<FormFields*>(user);
    if ((!key || !key[0]) && length == 0) {
        if (!form) return HV_FORM_ABORT;
        // A call with neither key nor bytes is tolerated once while a field is open. A second one
        // with no progress between them aborts, so a parser that cannot advance does not loop
        // forever.
        if (!form->currentField.empty() && t_stalledForm != form) {
            t_stalledForm = form;
            return 1;
        }
        if (t_stalledForm == form)
            printf("field_get(): refusing a form whose value stopped making progress (a stray %% at the end of the "
                   "body?)\n");
        return HV_FORM_ABORT;
    }
    if (length > 0 && (!value || !value[0])) return HV_FORM_ABORT;
    t_stalledForm = nullptr;
    FormField* field = nullptr;
    if (key && key[0]) {
        if (strlen(key) > HV_WEB_TEXT_LIMIT) return HV_FORM_ABORT;
        field = form->Find(key);
        if (!field) {
            if (form->inOrder.size() >= HV_WEB_FORM_FIELD_LIMIT) {
                printf("field_get(): refusing a POST with more than %d fields\n", HV_WEB_FORM_FIELD_LIMIT);
                return HV_FORM_ABORT;
            }
            field = new FormField();
            field->name = key;
            field->value.Init();
            // Both containers get the same pointer: byName for lookup and inOrder for position and
            // ownership.
            form->byName[field->name] = field;
            form->inOrder.push_back(field);
        }
        form->currentField = key;
    }
    // The field is created before this return, so a name with an empty value still counts as
    // present in HasFormField.
    if (length == 0) return 1;
    if (!field) {
        if (form->currentField.empty()) return 1;
        field = form->Find(form->currentField.c_str());
        if (!field) return 1;
    }
    field->value.Append(value, (int32_t)length);
    return 1;
}

// Bytes go to the file that FormFieldFound opened last; with no open target they are dropped.
int FormStreamBytes(const char* bytes, size_t length, void* user)
{
    FormFields* form = static_cast<FormFields*>(user);
    if (form->streamTarget) form->streamTarget->content.Append(bytes, (int32_t)length);
    return 0;
}

// Closes the current upload. Its size goes to the last list entry, so this must run before the
// next file is added, and clearing the target stops later bytes from landing in a finished file.
int FormNoteUploadSize(uint64_t size, void* user)
{
    FormFields* form = static_cast<FormFields*>(user);
    if (!form->uploads.empty()) form->uploads.back()->size = (uint32_t)size;
    form->streamTarget = nullptr;
    return 1;
}

WebRequest::~WebRequest()
{
    form.Clear();
    free(queryCopy);
}

// The stored names and values point into queryCopy, which the split edits in place, so they live
// only until the next SetQuery or the destructor. The count stays 0 until the end, so a failed
// copy or split leaves no pairs visible.
void WebRequest::SetQuery(const char* query)
{
    free(queryCopy);
    queryCopy = nullptr;
    queryCount = 0;
    if (!query) return;
    queryCopy = strdup(query);
    if (!queryCopy) return;
    struct mg_header pairs[HV_WEB_QUERY_PAIRS];
    int n = mg_split_form_urlencoded(queryCopy, pairs, HV_WEB_QUERY_PAIRS);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
        queryNames[i] = pairs[i].name;
        queryValues[i] = pairs[i].value;
    }
    queryCount = n;
}

// The first pair with the name wins: v=1&v=2 gives "1". The comparison is case-sensitive.
const char* WebRequest::GetQueryValue(const char* name) const
{
    if (!name) return nullptr;
    for (int i = 0; i < queryCount; ++i)
        if (queryNames[i] && strcmp(queryNames[i], name) == 0) return queryValues[i];
    return nullptr;
}

const char* WebRequest::GetHeader(const char* name) const
{
    return connection ? mg_get_header(connection, name) : nullptr;
}

const char* WebRequest::RemoteAddress() const
{
    const struct mg_request_info* info = connection ? mg_get_request_info(connection) : nullptr;
    return info ? info->remote_addr : "";
}

int WebRequest::ParseForm()
{
    // A second call returns 1 here but leaves the stored fields in place, so a result of 1 does
    // not mean the form is empty.
    if (formParsed || method != HV_WEB_METHOD_POST || (contentLength == 0 && !chunked)) return 1;
    if (contentLength > kMaxRequestBody) {
        formParsed = 1;
        SendPayloadTooLarge();
        return 1;
    }
    BodySource source = {connection, chunked ? kMaxRequestBody + 1 : contentLength, 0, chunked ? 1 : 0, 0};
    FormParseCallbacks callbacks = {FormFieldFound, FormFieldGet, FormStreamBytes, FormNoteUploadSize, &form};
    // Cleared before and after the parse because the mark is only an address: a later form at the
    // same address on this thread must not inherit an old stall.
    t_stalledForm = nullptr;
    ParseFormBody(GetHeader("Content-Type"), chunked ? ReadChunkedBody : ReadBody, &source, &callbacks);
    t_stalledForm = nullptr;
    formParsed = 1;
    if (source.broken) {
        // What came of a body that stopped short is not used, and nothing is
        // answered: its connection is closed.
        form.Clear();
        // Recording a status without writing makes BeginAnswer turn away any later writer.
        status = 400;
        return 1;
    }
    if (source.overflow) {
        // A chunked body passed the cap: nothing of it is kept.
        form.Clear();
        SendPayloadTooLarge();
        return 1;
    }
    return 0;
}

// Returns -1 for an absent field and 0 for a present one, even if its value is empty. A null
// buffer or zero size makes this a pure presence test.
int WebRequest::GetFormValue(const char* name, char* buffer, size_t size) const
{
    FormField* field = name ? form.Find(name) : nullptr;
    if (!field) return -1;
    if (!buffer || size == 0) return 0;
    // One byte is held back for the closing zero and the rest capped to what an int32_t can carry,
    // so a 10-byte buffer takes at most 9 bytes of the value.
    size_t room = size - 1 < (size_t)INT32_MAX ? size - 1 : (size_t)INT32_MAX;
    int32_t n = field->value.CopyOut(buffer, (int32_t)room);
    buffer[n] = 0;
    return 0;
}

// Copies the whole value into the caller's TextBuffer. Unlike GetFormValue, it returns -1 for an
// empty value as well as for a missing field.
int WebRequest::GetFormText(const char* name, TextBuffer* text) const
{
    if (!text) return -1;
    FormField* field = name ? form.Find(name) : nullptr;
    if (!field || field->value.total <= 0) {
        text->Free();
        text->flags &= ~TextBuffer::kFailed;
        return -1;
    }
    int32_t n = field->value.total;
    // Storage is reused only when the buffer asks to keep it and it is large enough: a kept
    // capacity of 100 takes a 60-byte value as is, while 200 bytes needs a new block. Capacity
    // leaves out the closing zero, hence the extra byte allocated.
    if (!(text->flags & TextBuffer::kKeepStorage) || text->capacity < n) {
        text->Release();
        text->data = nullptr;
        text->length = text->capacity = 0;
        char* storage = static_cast<char*>(malloc((size_t)n + 1));
        if (!storage) {
            text->FailAndFree();
            return -1;
        }
        text->data = storage;
        text->capacity = n;
    }
    field->value.CopyOut(text->data, n);
    text->data[n] = 0;
    text->length = n;
    text->flags &= ~TextBuffer::kFailed;
    return 0;
}

bool WebRequest::HasFormField(const char* name) const
{
    return name && form.Find(name) != nullptr;
}

const UploadedFile* WebRequest::GetUploadedFile(int index) const
{
    if (index < 0 || (size_t)index >= form.uploads.size()) return nullptr;
    return form.uploads[(size_t)index];
}

// The status is recorded even without a connection, so the request counts as answered although the
// caller is told to write nothing.
bool WebRequest::BeginAnswer(int answerStatus)
{
    if (status != 0) return false;
    status = answerStatus;
    return connection != nullptr;
}

int WebRequest::SendHtml(const char* body, int length)
{
    if (!BeginAnswer(200)) return 0;
    mg_send_http_ok(connection, "text/html", length);
    return mg_write(connection, body, (size_t)length);
}

int WebRequest::SendJson(const char* body, int length)
{
    if (!BeginAnswer(200)) return 0;
    mg_send_http_ok(connection, "application/json", length);
    return mg_write(connection, body, (size_t)length);
}

// The extra text is one or more header lines without a final line break, which is added here;
// several lines need their own breaks between them. The empty line that follows ends the headers.
int WebRequest::SendHtmlStatus(const char* body, int length, int answerStatus, const char* extra)
{
    if (!BeginAnswer(answerStatus)) return 0;
    mg_printf(connection,
              "HTTP/1.1 %d %s\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
              "Cache-Control: no-cache, no-store, must-revalidate\r\n",
              answerStatus, HttpStatusText(answerStatus), length);
    if (extra && extra[0]) mg_printf(connection, "%s\r\n", extra);
    mg_write(connection, "\r\n", 2);
    return mg_write(connection, body, (size_t)length);
}

bool WebRequest::BeginDownload(uint64_t length)
{
    if (status != 0) return false;
    // An answered request has already left, so the gate is asked only for a download that could
    // start. Without a connection the gate is skipped and BeginAnswer returns false.
    if (!connection || !LongAnswerRefused(connection, length)) return BeginAnswer(200);
    static const char kBusy[] = "The server is busy. Please try again in a moment.";
    BeginAnswer(503);
    mg_printf(connection,
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: "
              "no-store\r\nRetry-After: %d\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
              (int)HV_BUSY_RETRY_SECONDS, (int)sizeof kBusy - 1, kBusy);
    return false;
}

bool WebRequest::SendContentHead(int length, const char* type, const char* extra)
{
    // A negative length counts as 0 for the gate, since converting it to unsigned would make it
    // look enormous.
    if (!BeginDownload(length > 0 ? (uint64_t)length : 0)) return false;
    mg_printf(connection,
              "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
              "Cache-Control: no-cache, no-store, must-revalidate\r\n",
              type ? type : "application/octet-stream", length);
    if (extra && extra[0]) mg_printf(connection, "%s\r\n", extra);
    mg_write(connection, "\r\n", 2);
    return true;
}

int WebRequest::SendContent(const void* body, int length, const char* type, const char* extra)
{
    if (!SendContentHead(length, type, extra)) return 0;
    return mg_write(connection, body, (size_t)length);
}

int WebRequest::SendPayloadTooLarge()
{
    if (!BeginAnswer(413)) return 0;
    mg_printf(connection,
              "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
              "Cache-Control: no-cache, no-store, must-revalidate\r\n\r\n",
              413, HttpStatusText(413), (int)sizeof kTooLargeBody - 1);
    return mg_write(connection, kTooLargeBody, sizeof kTooLargeBody - 1);
}

// Goes straight to BeginAnswer, so unlike SendContent it is not subject to the gate in
// BeginDownload. A lifetime of 0 or less becomes no-cache, which lets browsers store the answer
// but makes them revalidate it.
int WebRequest::SendCachedContent(const void* body, int length, const char* type, const char* etag, int maxAge)
{
    if (!BeginAnswer(200)) return 0;
    mg_printf(connection,
              "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\nX-Content-Type-Options: nosniff\r\n",
              type ? type : "application/octet-stream", length);
    WriteDateHeader(connection);
    if (maxAge <= 0)
        mg_write(connection, "Cache-Control: no-cache\r\n", 25);
    else
        mg_printf(connection, "Cache-Control: public, max-age=%d, immutable\r\n", maxAge);
    if (etag && etag[0]) mg_printf(connection, "ETag: %s\r\n", etag);
    mg_write(connection, "\r\n", 2);
    return mg_write(connection, body, (size_t)length);
}

// Sends the same cache and tag headers as SendCachedContent but no body, and returns 0 whether or
// not it wrote.
int WebRequest::SendNotModified(const char* etag, int maxAge)
{
    if (!BeginAnswer(304)) return 0;
    mg_write(connection, "HTTP/1.1 304 Not Modified\r\n", 27);
    WriteDateHeader(connection);
    if (maxAge < 1)
        mg_write(connection, "Cache-Control: no-cache\r\n", 25);
    else
        mg_printf(connection, "Cache-Control: public, max-age=%d, immutable\r\n", maxAge);
    if (etag && etag[0]) mg_printf(connection, "ETag: %s\r\n", etag);
    mg_write(connection, "\r\n", 2);
    return 0;
}

int WebRequest::SendRedirect(const char* location)
{
    if (!BeginAnswer(301)) return 0;
    return mg_send_http_redirect(connection, location, 301);
}

bool WriteInPieces(struct mg_connection* conn, const char* bytes, size_t n)
{
    // civetweb's write limit counts from the start of one write, and over TLS
    // a write shows no progress until all of it is out: a large body written
    // at once could cut a slow reader who still reads. A piece is one TLS
    // record's worth, which a reader taking 1 KB a second clears in 16 s of
    // the 30 s limit. (With pieces of 64 KB, one took over 30 s for a reader
    // taking 2 KB a second over TLS once the socket's buffer had filled, and
    // its download was ended while it still read; smaller pieces than a
    // record cost a fast download's throughput for nothing.)
    constexpr size_t kPiece = 16384;
    // The last piece carries the remainder: 40000 bytes go out as 16384, 16384 and 7232. With n at
    // 0 nothing is written and the result is true.
    for (size_t at = 0; at < n; at += kPiece) {
        size_t piece = n - at < kPiece ? n - at : kPiece;
        // A short write ends the loop at once, so on false the client may hold only the beginning
        // of the body.
        if (mg_write(conn, bytes + at, piece) != (int)piece) return false;
    }
    return true;
}
