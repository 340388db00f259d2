// hv_social_http.h - the two small HTTPS requests of the social channels: a
// GET of a provider's inbox and a POST of a reply, to the X API or the Graph
// API, on port 443 with the outbound TLS rules. The head carries only the
// lines named here (no libcurl Accept, no Expect).
#pragma once

#include <stdint.h>

struct TextBuffer;

extern const char kXApiHost[];      // "api.x.com"
extern const char kGraphApiHost[];  // "graph.facebook.com"

// Body bytes kept of an answer; the rest is cut off, the status kept.
constexpr int32_t kSocialAnswerLimit = 1048575;
constexpr int32_t kSocialHeadLimitMs = 20000;

// The time allowed for the answer head (and again for the body); tests
// shorten it. ms < 1 restores 20,000.
void SetSocialHttpHeadLimitMs(int32_t ms);

// 1 when id is 1-200 bytes of letters, digits, '-', '_' and '.': the only
// provider ids that go into a request path.
int IsSafeSocialId(const char* id);

// headerLine: one header line without its line end (it carries the token; the
// copies made here are wiped). Return the answer's status, or 0 when none
// came, with error set to "connect failed[ - reason]" or "no response" (also
// for a body that does not arrive in time, or an abortCheck answering
// non-zero). A path or header line with a control byte is never sent
// ("invalid request").
int32_t SocialHttpGet(const char* host, const char* path, const TextBuffer* headerLine, TextBuffer* answer,
                      TextBuffer* error, int (*abortCheck)(void));
int32_t SocialHttpPost(const char* host, const char* path, const TextBuffer* headerLine, const TextBuffer* body,
                       TextBuffer* answer, TextBuffer* error, int (*abortCheck)(void));
