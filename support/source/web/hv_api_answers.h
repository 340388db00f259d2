// hv_api_answers.h - the answer writers every REST API answer goes through, and
// the three JSON documents the API writes (ticket, attachment, event).
//
// Documents are one object each, keys in a fixed order, no white space, string
// values escaped with JsonEscapeAppend. Every writer records its status on the
// request and returns it; without a connection only the status is recorded.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"
#include "store/hv_attachment_blocks.h"

struct WebRequest;
struct TextBuffer;
class SupportStore;

// The API's fixed answer texts that more than one place writes.
inline constexpr const char* kApiUnknownEndpoint = "unknown endpoint";
inline constexpr const char* kApiTicketNotFound = "ticket not found";
inline constexpr const char* kApiAttachmentNotFound = "attachment not found";
inline constexpr const char* kApiReadOnly = "this token is read-only";
inline constexpr const char* kApiTooLarge = "request body too large";
inline constexpr const char* kApiBusy = "the server is busy - retry later";

// Status line, "Content-Type: application/json", "Cache-Control: no-store", the
// extra header when both its name and value are given, "Content-Length", body.
int SendApiJson(WebRequest* request, int status, const char* body, int32_t length, const char* extraName = nullptr,
                const char* extraValue = nullptr);
// {"error":"<message escaped>"} with the status (and the extra header).
int SendApiError(WebRequest* request, int status, const char* message, const char* extraName = nullptr,
                 const char* extraValue = nullptr);
// 503, the database message and "Retry-After: 5".
int SendApiUnavailable(WebRequest* request);
// 405 "method not allowed" with "Allow" set to the route's methods.
int SendApiMethodNotAllowed(WebRequest* request, const char* allowed);
// The head of a stored file's answer: 200 with Content-Type, Content-Disposition,
// X-Content-Type-Options, Content-Security-Policy, Cache-Control, Content-Length
// (length) in this order and "Connection: close"; the bytes follow. A large
// file whose network must wait its turn among the long requests is answered
// 503 "the server is busy - retry later" with Retry-After instead
// (hv_long_answer.h), and nothing of it goes out.
int SendApiAttachmentHead(WebRequest* request, const AttachmentRow* attachment, uint64_t length);

// A stored file sent as a download while the store reads it block by block
// (SupportStore::SendAttachmentContent): the head goes out when the row arrives,
// if the row still belongs to ticket qid as an ordinary file (attrole 0), and
// every block is written as it is decoded. When a block fails after the head,
// the answer stops short and the connection closes ("Connection: close"), so
// the client sees an incomplete download rather than a wrong one. A large
// file whose network must wait its turn is refused before its head: for the
// REST API (api) with the JSON 503 of SendApiAttachmentHead, for a page's
// link with WebRequest::BeginDownload's.
class AttachmentDownloadAnswer final : public AttachmentReceiver {
public:
    AttachmentDownloadAnswer(WebRequest* request, uint64_t qid, bool api = false)
        : request_(request), qid_(qid), api_(api)
    {
    }
    bool Begin(const AttachmentRow* row, uint64_t size) override;
    bool Take(const char* bytes, size_t n) override;

private:
    WebRequest* request_;
    uint64_t qid_;
    bool api_;
};

// The ticket document. withRequester adds the requester object (single-ticket
// answers), which reads the requester row and login e-mail: -1 when either
// read failed or a copy did not fit in memory, else 1.
int32_t AppendApiTicketJson(TextBuffer* out, SupportStore* store, const QueryRow* ticket, bool withRequester);
// The attachment document; message is the row the listing walks (the inline test).
void AppendApiAttachmentJson(TextBuffer* out, const AttachmentRow* attachment, const MessageRow* message);
// The event document.
void AppendApiEventJson(TextBuffer* out, const QueryEventRow* event);

// The first "key" in the JSON text, then ':' and an unsigned decimal of at most
// 19 digits (quotes around it are skipped; a sign, point or other character
// ends it). 1 with *value set, else 0 with *value unchanged.
int32_t JsonGetUnsigned(const char* key, const char* json, uint64_t* value);
