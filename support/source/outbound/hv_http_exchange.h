// hv_http_exchange.h - one HTTP/1.1 request over libcurl with a byte-exact
// head: the common step under PostHttpOnce (hooks, AI providers, webhooks) and
// the social API requests. Safe from any thread.
#pragma once

#include <stdint.h>

struct TextBuffer;

struct HttpExchange {
    const char* method = "POST";  // "GET" or "POST"
    const char* host = nullptr;   // letters, digits, '-', '.', '_' only
    int port = 443;
    int secure = 1;
    const char* path = "/";
    // Head lines after Host, in order, each ending "\r\n"; may carry a key and
    // is not copied anywhere that outlives the request.
    const TextBuffer* headLines = nullptr;
    const TextBuffer* body = nullptr;   // POST only
    int32_t headLimitMs = 20000;        // for the head once connected, and again for the body
    int32_t answerLimit = 1;            // bytes of body wanted
    int cutExactly = 0;                 // 1: the answer holds at most answerLimit bytes
    int bodyLateFails = 0;              // 1: a body not complete in time is a failure
    int (*abortCheck)(void) = nullptr;  // non-zero: give up at once
};

enum HttpExchangeFailure {
    kHttpExchangeOk = 0,
    kHttpExchangeConnect = 1,  // reason holds the cause (may be empty)
    kHttpExchangeLate = 2,     // no head (or with bodyLateFails no whole body) in time
    kHttpExchangeAborted = 3,
};

// 1 when an answer came (status set, answer filled when given), else 0 with
// *failure (and reason for a connect failure). answer null: the body is not
// read.
int ExchangeHttpOnce(const HttpExchange* x, int32_t* status, TextBuffer* answer, int* failure, TextBuffer* reason);
