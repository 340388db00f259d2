// hv_social_http.cpp - SocialHttpGet and SocialHttpPost over ExchangeHttpOnce.
#include "outbound/hv_social_http.h"

#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "core/hv_text_buffer.h"
#include "outbound/hv_http_exchange.h"

// Composes the head lines of one HTTPS request to port 443, runs it through ExchangeHttpOnce and
// reduces the outcome to a status and a short error text. SocialHttpGet and SocialHttpPost only
// choose the method; Exchange does the work for both. The head limit is the one value shared
// between calls, atomic because it may be set while requests run.
const char kXApiHost[] = "api.x.com";
const char kGraphApiHost[] = "graph.facebook.com";

namespace {

std::atomic<int32_t> g_headLimitMs{kSocialHeadLimitMs};

// A CR or LF would end the line early and turn the rest into further header lines. The unsigned
// cast lets bytes from 0x80 up pass; as negative chars they would compare below 0x20.
bool HasControlByte(const char* text, int32_t length)
{
    for (int32_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

void SetText(TextBuffer* target, const char* text)
{
    if (target) target->Assign(text, static_cast<int32_t>(strlen(text)));
}

int32_t Exchange(const char* method, const char* host, const char* path, const TextBuffer* headerLine,
                 const TextBuffer* body, TextBuffer* answer, TextBuffer* error, int (*abortCheck)(void))
{
    if (answer) answer->Free();
    if (error) error->Free();
    if (!host || !path || HasControlByte(path, static_cast<int32_t>(strlen(path))) ||
        (headerLine && HasControlByte(headerLine->CStr(), headerLine->Length()))) {
        SetText(error, "invalid request");
        return 0;
    }
    TextBuffer lines{};
    if (strcmp(method, "GET") == 0) {
        lines.AppendCStr("Accept: application/json\r\n");
    } else {
        // At most 60 characters with a ten-digit length, so it fits. A null body is announced as
        // length 0.
        char length[80];
        snprintf(length, sizeof length, "Content-Type: application/json\r\nContent-Length: %d\r\n",
                 body ? body->Length() : 0);
        lines.AppendCStr(length);
    }
    if (headerLine && headerLine->Length() > 0) {
        lines.Append(headerLine->CStr(), headerLine->Length());
        lines.AppendCStr("\r\n");
    }
    int32_t status = 0;
    if (lines.Failed()) {
        SetText(error, "connect failed - out of memory");
    } else {
        HttpExchange x;
        x.method = method;
        x.host = host;
        x.port = 443;
        x.secure = 1;
        x.path = path;
        x.headLines = &lines;
        x.body = body;
        x.headLimitMs = g_headLimitMs.load();
        x.answerLimit = kSocialAnswerLimit;
        x.cutExactly = 1;
        x.bodyLateFails = 1;
        x.abortCheck = abortCheck;
        // Receives the body when the caller passes no answer buffer, since the exchange needs
        // somewhere to write.
        TextBuffer scratch{};
        // Grown by doubling: a long answer is not copied again at every piece.
        (answer ? answer : &scratch)->Reserve(16384);
        int failure = 0;
        TextBuffer reason{};
        if (!ExchangeHttpOnce(&x, &status, answer ? answer : &scratch, &failure, &reason)) {
            // A status that arrived before the exchange failed is dropped, so 0 means no complete
            // answer.
            status = 0;
            if (failure == kHttpExchangeConnect) {
                TextBuffer text{};
                text.AppendCStr("connect failed");
                if (reason.Length() > 0) {
                    text.AppendCStr(" - ");
                    text.Append(reason.CStr(), reason.Length());
                }
                if (error) error->Assign(text.CStr(), text.Length());
                text.Release();
            } else {
                SetText(error, "no response");
            }
        }
        reason.Release();
        scratch.Release();
    }
    // The lines hold the caller's token. The whole capacity is wiped, not just the length, and
    // this must happen before Release gives the memory back.
    if (lines.data) OPENSSL_cleanse(lines.data, static_cast<size_t>(lines.capacity));
    lines.Release();
    return status;
}

}  // namespace

void SetSocialHttpHeadLimitMs(int32_t ms)
{
    // Exchange loads the limit once per request, so a change affects only requests that have not
    // reached that load.
    g_headLimitMs.store(ms > 0 ? ms : kSocialHeadLimitMs);
}

int IsSafeSocialId(const char* id)
{
    if (!id) return 0;
    size_t n = 0;
    for (; id[n]; n++) {
        unsigned char c = static_cast<unsigned char>(id[n]);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.';
        // n is the index of the current byte: the 200th has index 199 and passes, a 201st fails.
        // Slash, question mark and percent are refused too.
        if (!ok || n >= 200) return 0;
    }
    return n > 0 ? 1 : 0;
}

int32_t SocialHttpGet(const char* host, const char* path, const TextBuffer* headerLine, TextBuffer* answer,
                      TextBuffer* error, int (*abortCheck)(void))
{
    return Exchange("GET", host, path, headerLine, nullptr, answer, error, abortCheck);
}

int32_t SocialHttpPost(const char* host, const char* path, const TextBuffer* headerLine, const TextBuffer* body,
                       TextBuffer* answer, TextBuffer* error, int (*abortCheck)(void))
{
    return Exchange("POST", host, path, headerLine, body, answer, error, abortCheck);
}
