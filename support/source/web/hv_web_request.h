// hv_web_request.h - WebRequest, one HTTP request as the page code sees it, and
// its answer writers.
//
// The adapter (HandleCivetwebRequest) builds a WebRequest for every request the
// web server routes to a registered path, calls the registration's callback and
// frees it. The request carries what the web server parsed (path, method, length,
// query pairs), a form store filled on demand from the body, and a typed page
// context the controllers set before dispatch. Every answer goes through one
// guard: the first writer records its status, any later writer does nothing, so
// a connection never carries two status lines.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "core/hv_chunk_buffer.h"
#include "core/hv_text_buffer.h"

struct mg_connection;
struct AgentSession;
class CWGUIModelViewController;
class SupportStore;

enum {
    HV_WEB_TEXT_LIMIT = 390,         // field names, file names, content types, paths
    HV_WEB_QUERY_PAIRS = 64,         // query pairs kept
    HV_WEB_FORM_FIELD_LIMIT = 4096,  // distinct fields of one body
    HV_WEB_UPLOAD_LIMIT = 1000,      // uploaded files of one body
    HV_WEB_METHOD_GET = 1,
    HV_WEB_METHOD_POST = 2,
};

// Largest request body read: 32 MiB.
constexpr int64_t kMaxRequestBody = 33554432;

// Which web surface a request was dispatched from.
enum WebSurface {
    kSurfaceNone = 0,
    kSurfacePortal = 1,
    kSurfaceAgent = 2,
};

// What a controller hands the page handlers: its surface, the request's own copy
// of the agent's session (agent pages only), the controller and the main store.
struct PageContext {
    int surface;
    AgentSession* session;
    CWGUIModelViewController* controller;
    SupportStore* store;
};

struct FormField {
    std::string name;
    ChunkBuffer value;
};

struct UploadedFile {
    char fileName[HV_WEB_TEXT_LIMIT + 1];     // last component of the name the client sent
    char contentType[HV_WEB_TEXT_LIMIT + 1];  // the part's type, else by extension
    uint32_t size;                            // bytes received
    ChunkBuffer content;
};

// Fields in order of first appearance with a lookup by name; uploads in order of
// arrival. Owns everything; freed with the request.
struct FormFields {
    std::map<std::string, FormField*> byName;
    std::vector<FormField*> inOrder;
    std::vector<UploadedFile*> uploads;
    std::string currentField;  // the field later pieces of a value continue
    UploadedFile* streamTarget = nullptr;

    FormField* Find(const char* name) const;
    // The field at a position in order of first appearance, or null when out of range.
    // The order is kept as fields arrive, so an index is current after every addition.
    FormField* At(int index) const;
    void Clear();
    ~FormFields() { Clear(); }
};

struct WebRequest {
    PageContext context = {kSurfaceNone, nullptr, nullptr, nullptr};
    char path[HV_WEB_TEXT_LIMIT] = {0};  // URL-decoded, without the query; empty when 390 bytes or longer
    const char* localUriRaw = nullptr;   // the web server's own views of the local path
    const char* localUri = nullptr;
    uint32_t method = 0;
    int64_t contentLength = 0;  // 0 when none was given
    int chunked = 0;            // Transfer-Encoding: chunked
    int32_t headerCount = 0;
    int32_t queryCount = 0;
    const char* queryNames[HV_WEB_QUERY_PAIRS] = {nullptr};
    const char* queryValues[HV_WEB_QUERY_PAIRS] = {nullptr};
    char* queryCopy = nullptr;
    struct mg_connection* connection = nullptr;
    int32_t status = 0;
    FormFields form;
    int formParsed = 0;

    WebRequest() = default;
    ~WebRequest();
    WebRequest(const WebRequest&) = delete;
    WebRequest& operator=(const WebRequest&) = delete;

    // Splits a query string (copied) into at most 64 URL-decoded pairs.
    void SetQuery(const char* query);

    const char* GetQueryValue(const char* name) const;
    const char* GetHeader(const char* name) const;
    const char* RemoteAddress() const;

    // 0 when this call parsed the body; 1 when nothing was parsed (parsed before,
    // not a POST, no body, or too large: then the 413 answer has been written).
    int ParseForm();
    int GetFormValue(const char* name, char* buffer, size_t size) const;
    int GetFormText(const char* name, TextBuffer* text) const;
    bool HasFormField(const char* name) const;
    const UploadedFile* GetUploadedFile(int index) const;

    // The one guard of every answer: records the status and answers true for the
    // first writer of this request, false (write nothing) for any later one.
    bool BeginAnswer(int answerStatus);
    // BeginAnswer(200) for a download of length bytes, unless its network
    // must wait for its turn among the long requests (hv_long_answer.h):
    // then it is answered 503 with Retry-After, and false.
    bool BeginDownload(uint64_t length);

    int SendHtml(const char* body, int length);
    int SendJson(const char* body, int length);
    int SendHtmlStatus(const char* body, int length, int answerStatus, const char* extra);
    int SendContent(const void* body, int length, const char* type, const char* extra);
    // SendContent's status line and headers for a body of length bytes that
    // the caller writes next; false (nothing more to write) when already
    // answered, or refused as BeginDownload refuses.
    bool SendContentHead(int length, const char* type, const char* extra);
    int SendCachedContent(const void* body, int length, const char* type, const char* etag, int maxAge);
    int SendNotModified(const char* etag, int maxAge);
    // Answers 413 with {"ok":false,"error":"payload_too_large"}.
    int SendPayloadTooLarge();
    // Answers 301 to the location.
    int SendRedirect(const char* location);
};

// The reason phrase of an HTTP status.
const char* HttpStatusText(int code);
// Writes the "Date: ... GMT" header line for now; nothing when the time cannot be converted.
void WriteDateHeader(struct mg_connection* conn);
// Writes a large body in pieces that each show progress on their own, so a
// slow reader who keeps reading is not cut; false when a piece did not go out.
bool WriteInPieces(struct mg_connection* conn, const char* bytes, size_t n);
// Length of UTF-8 text in UTF-16 code units; the byte length when it is not valid UTF-8.
int32_t Utf16Length(const char* text, int32_t length);

// The form store's callbacks, public so the fuzz target and the tests reach them.
int FormFieldFound(const char* key, const char* fileName, void* form);
int FormFieldGet(const char* key, const char* value, size_t length, void* form);
int FormStreamBytes(const char* bytes, size_t length, void* form);
int FormNoteUploadSize(uint64_t size, void* form);
