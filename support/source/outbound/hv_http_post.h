// hv_http_post.h - outbound/ holds the service's outgoing HTTP(S) (AI
// providers, HTTP hooks, webhooks) and the AI hook calls; it sits on core and
// the row types only, so the control panel links it as well.
//
// This file: one HTTP/1.1 POST over libcurl with a byte-exact head, and the
// URL parser it goes through. Both are stateless and safe from any thread;
// the only shared state is the trusted certificate store, loaded once.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct TextBuffer;

// Longest host and path (without the NUL) the parser gives.
constexpr int kHttpHostMax = 255;
constexpr int kHttpPathMax = 1023;
// Connect time limit of every outbound request.
constexpr int kHttpConnectLimitMs = 10000;

// Once per process before any thread posts (later calls do nothing): libcurl's
// global set-up, and SIGPIPE ignored process-wide so a peer that hangs up
// never ends the process.
void InitOutboundHttp(void);

// Splits an http:// or https:// URL. host gets at most 255 bytes + NUL, path at
// most 1,023 + NUL (longer paths are cut). A host is letters, digits, '-', '.'
// and '_' only, so the parts always name the host the text shows. 1 usable, 0
// refused.
int SplitHttpUrl(const char* url, char host[kHttpHostMax + 1], int* port, int* secure, char path[kHttpPathMax + 1]);

// Posts body to url and waits up to limitMs for the answer head after the
// connection stands. extraHeaders: complete lines, each ending "\r\n".
// status (may be null) is 0 until a head arrived. answer (may be null: the
// body is then not read) gets the body, read until its end, answerLimit bytes
// or limitMs after the head, whichever comes first (a piece may pass the limit
// by up to 4,095 bytes). error (may be null) gets "not a valid http(s) url",
// "could not connect[ - reason]" or "no answer in time". Returns 1 when an
// answer head arrived (any status), else 0.
int PostHttpOnce(const char* url, const char* contentType, const TextBuffer* extraHeaders, const TextBuffer* body,
                 int32_t limitMs, int32_t answerLimit, int32_t* status, TextBuffer* answer, TextBuffer* error);
