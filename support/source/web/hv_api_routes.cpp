// hv_api_routes.cpp - REST API entry: token check, body read, route table.
//
// Order of the checks: the token (401 before anything else), the path, the
// body bound, then per route the segment checks ("unknown endpoint"), the
// method (405 with Allow), the write permission (403) and the ticket number
// (404) before the handler runs.
#include "web/hv_api_routes.h"

#include <civetweb.h>
#include <string.h>
#include <strings.h>

#include "core/hv_password.h"
#include "core/hv_text_buffer.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "web/hv_api_answers.h"
#include "web/hv_api_resources.h"
#include "web/hv_page_controllers.h"
#include "web/hv_request_body_reader.h"
#include "web/hv_web_request.h"

namespace {

const char kMalformedAuthorization[] = "missing or malformed Authorization header (expected: Bearer <token>)";
const size_t kTagSegmentLimit = 127;
const size_t kIdSegmentLimit = 31;
const int32_t kBodyPiece = 8192;

// What a route's path segment holds.
enum class Segment {
    None,  // the route is the whole path
    Tag,   // a ticket number, then the route's tail
    Id,    // an attachment id of 1 to 31 digits, then nothing or "/"
};

// The values a handler may need; each route's adapter picks its own.
struct ApiCall {
    WebRequest* request;
    SupportStore* store;
    uint32_t scope;
    const char* value;  // tag or id text
    const char* body;
};

typedef int (*ApiHandler)(const ApiCall& call);

// One route: the text after "/api/v1" it answers, what follows a segment,
// the handler of each method, the 405 Allow text and whether POST needs a
// token that may write.
struct ApiRoute {
    const char* path;  // equal (Segment::None) or the prefix before the segment, compared without case
    Segment segment;
    const char* tail;  // after a tag: "" (nothing or "/"), "/replies", "/attachments" (case-sensitive)
    ApiHandler get;
    ApiHandler post;
    const char* allow;
    bool postWrites;
};

const ApiRoute kRoutes[] = {
    {"/tickets", Segment::None, nullptr,
     [](const ApiCall& c) { return HandleApiListTickets(c.request, c.store, c.scope); },
     [](const ApiCall& c) { return HandleApiCreateTicket(c.request, c.store, c.scope, c.body); }, "GET, POST", true},
    {"/tickets/", Segment::Tag, "",
     [](const ApiCall& c) { return HandleApiGetTicket(c.request, c.store, c.scope, c.value); }, nullptr, "GET", false},
    {"/tickets/", Segment::Tag, "/replies", nullptr,
     [](const ApiCall& c) { return HandleApiAddReply(c.request, c.store, c.scope, c.value, c.body); }, "POST", true},
    {"/tickets/", Segment::Tag, "/attachments",
     [](const ApiCall& c) { return HandleApiListTicketAttachments(c.request, c.store, c.scope, c.value); }, nullptr,
     "GET", false},
    {"/attachments/", Segment::Id, nullptr,
     [](const ApiCall& c) { return HandleApiGetAttachment(c.request, c.store, c.scope, c.value); }, nullptr, "GET",
     false},
    {"/events", Segment::None, nullptr,
     [](const ApiCall& c) { return HandleApiListEvents(c.request, c.store, c.scope); }, nullptr, "GET", false},
};

struct ApiToken {
    uint32_t deptid;
    bool canWrite;
};

// 1 matched (token filled), 0 no active token matches, -1 the table could not be read.
int CheckToken(SupportStore* store, const char* text, size_t length, ApiToken* token)
{
    TextBuffer sql = {};
    BuildRowSelectSql(TableDescOf<APITokenRow>(), &sql);
    sql.AppendCStr(" WHERE isnotactive = 0;");
    APITokenRowList rows;
    int32_t read = sql.Failed() ? -1 : SelectRowsWithRetry<APITokenRow>(store->connection, &sql, nullptr, &rows);
    sql.Release();
    int result = read < 0 ? -1 : 0;
    for (APITokenRowNode* row = read < 0 ? nullptr : rows.first; row; row = row->next) {
        if (row->tokenhash.Failed()) {
            result = -1;
            break;
        }
        if (row->tokenhash.length == 0) continue;
        if (VerifyPassword(text, (int)length, row->tokenhash.CStr()) == 1) {
            token->deptid = row->deptid;
            token->canWrite = row->canwrite != 0;
            result = 1;
            break;
        }
    }
    FreeAPITokenRowList(&rows);
    return result;
}

enum class BodyRead {
    Whole,
    TooLarge,
    Short
};

// The POST body into body. Short: it stopped before its declared length (the
// connection closed or was cut for a stalled body): nothing of it is used.
BodyRead ReadBody(WebRequest* request, TextBuffer* body)
{
    if (request->method != HV_WEB_METHOD_POST) return BodyRead::Whole;
    if (request->contentLength > kApiBodyLimit) return BodyRead::TooLarge;
    if (request->contentLength <= 0 || !request->connection) return BodyRead::Whole;
    char piece[kBodyPiece];
    while (body->length < request->contentLength) {
        int64_t want = request->contentLength - body->length;
        int n = ReadRequestBody(request->connection, piece, (size_t)(want < kBodyPiece ? want : kBodyPiece));
        if (n <= 0) return BodyRead::Short;
        body->Append(piece, n);
        if (body->length > kApiBodyLimit) return BodyRead::TooLarge;
    }
    return BodyRead::Whole;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsTagLetter(char c)
{
    return c && strchr("CFHMPRTWXY", c) != nullptr;
}

bool IsTagCode(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U');
}

// The route's answer for a path after "/api/v1".
int Route(const ApiCall& base, const char* route, const ApiToken& token)
{
    WebRequest* request = base.request;
    const ApiRoute* picked = nullptr;
    const char* segment = nullptr;
    size_t segmentLength = 0;
    for (const ApiRoute& r : kRoutes) {
        size_t n = strlen(r.path);
        if (r.segment == Segment::None) {
            if (strcmp(route, r.path) == 0) picked = &r;
        } else if (strncasecmp(route, r.path, n) == 0) {
            segment = route + n;
            if (r.segment == Segment::Id) {
                segmentLength = strspn(segment, "0123456789");
                const char* after = segment + segmentLength;
                if (segmentLength == 0 || segmentLength > kIdSegmentLimit || (*after && strcmp(after, "/") != 0))
                    return SendApiError(request, 404, kApiUnknownEndpoint);
                picked = &r;
            } else {
                segmentLength = strcspn(segment, "/");
                if (segmentLength > kTagSegmentLimit) segmentLength = kTagSegmentLimit;
                const char* after = segment + segmentLength;
                if (segmentLength == 0) return SendApiError(request, 404, kApiUnknownEndpoint);
                bool tailMatches = r.tail[0] ? strcmp(after, r.tail) == 0 : (!*after || strcmp(after, "/") == 0);
                if (!tailMatches) continue;  // the next route of the same prefix may take it
                picked = &r;
            }
        }
        if (picked) break;
    }
    if (!picked) return SendApiError(request, 404, kApiUnknownEndpoint);

    ApiHandler handler = request->method == HV_WEB_METHOD_GET    ? picked->get
                         : request->method == HV_WEB_METHOD_POST ? picked->post
                                                                 : nullptr;
    if (!handler) return SendApiMethodNotAllowed(request, picked->allow);
    if (request->method == HV_WEB_METHOD_POST && picked->postWrites && !token.canWrite)
        return SendApiError(request, 403, kApiReadOnly);

    ApiCall call = base;
    char value[kTagSegmentLimit + 1];
    if (picked->segment == Segment::Tag) {
        if (!ParseApiTicketTag(segment, segmentLength, value)) return SendApiError(request, 404, kApiTicketNotFound);
        call.value = value;
    } else if (picked->segment == Segment::Id) {
        memcpy(value, segment, segmentLength);
        value[segmentLength] = 0;
        call.value = value;
    }
    return handler(call);
}

}  // namespace

int ParseApiTicketTag(const char* segment, size_t length, char tag[17])
{
    size_t i = 0;
    while (i < length && (segment[i] == ' ' || segment[i] == '\t')) ++i;
    if (length - i < 16) return 0;
    char folded[17];
    for (int k = 0; k < 16; ++k) {
        char c = segment[i + k];
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
        if (c == 'O') c = '0';
        if (c == 'I' || c == 'L') c = '1';
        folded[k] = c;
    }
    folded[16] = 0;
    for (int k = 0; k < 16; ++k) {
        char c = folded[k];
        bool ok = k < 3                ? IsTagLetter(c)
                  : (k == 3 || k == 9) ? c == '-'
                  : k < 9              ? IsTagCode(c)
                                       : (c >= '0' && c <= '9');
        if (!ok) return 0;
    }
    for (size_t k = i + 16; k < length; ++k)
        if (!IsBlank(segment[k])) return 0;
    memcpy(tag, folded, 17);
    return 1;
}

int HandleApiRequest(WebRequest* request, void* user)
{
    if (!request) return 0;
    CWGUIModelViewControllerHV_Index* portal = static_cast<CWGUIModelViewControllerHV_Index*>(user);
    if (!portal || !portal->store) return SendApiError(request, 500, "server misconfiguration");

    const char* authorization = request->GetHeader("Authorization");
    if (!authorization || strncasecmp(authorization, "Bearer ", 7) != 0)
        return SendApiError(request, 401, kMalformedAuthorization, "WWW-Authenticate", "Bearer");
    const char* token = authorization + 7;
    while (*token == ' ' || *token == '\t') ++token;
    size_t tokenLength = strlen(token);
    if (tokenLength == 0 || tokenLength > kApiTokenLimit)
        return SendApiError(request, 401, "invalid token", "WWW-Authenticate", "Bearer");
    ApiToken caller = {0, false};
    int checked = CheckToken(portal->store, token, tokenLength, &caller);
    if (checked < 0) return SendApiUnavailable(request);
    if (checked == 0) return SendApiError(request, 401, "invalid token", "WWW-Authenticate", "Bearer");

    if (strncasecmp(request->path, "/api/v1", 7) != 0) return SendApiError(request, 404, kApiUnknownEndpoint);
    const char* route = request->path[7] ? request->path + 7 : "/";

    TextBuffer body = {};
    int status;
    BodyRead read = ReadBody(request, &body);
    if (read == BodyRead::TooLarge) {
        status = SendApiError(request, 413, kApiTooLarge);
    } else if (read == BodyRead::Short) {
        status = request->status = 400;  // nothing is written: the client is gone or cut
    } else if (body.Failed()) {
        status = SendApiError(request, 500, "could not read the request body");
    } else {
        ApiCall call = {request, portal->store, caller.deptid, nullptr, body.CStr()};
        status = Route(call, route, caller);
    }
    body.Release();
    return status;
}
