// hv_ai_hook_call.h - turning a prompt into text through an AI hook: the
// provider request formats, the reading of their answers, and the call of an
// HTTP hook. Command hooks are in hv_hook_command.h. Every call blocks its
// thread and owns its buffers; the messages are shown to agents as they are.
#pragma once

#include <stdint.h>

struct AIHookRow;
struct TextBuffer;

// Answer limit of a hook call, and the time limit when the caller gives none.
constexpr int32_t kHookAnswerLimit = 262144;
constexpr int32_t kHookDefaultLimitMs = 60000;

// The provider type's model when the row names none.
const char* DefaultProviderModel(int32_t providertype);

// Fills content type, body and header lines for the hook. maxTokens <= 0 means
// 1,024. The sealed apikey / authheader are opened only here; the header
// lines then hold the key and must be wiped by the caller (WipeSecretText).
// 0 built; 1 the credentials could not be opened (or would break the
// request head) - nothing must be sent, *message says so.
int BuildProviderRequest(const AIHookRow* hook, const TextBuffer* prompt, TextBuffer* body, const char** contentType,
                         TextBuffer* headerLines, int32_t maxTokens, TextBuffer* message);

// Judges an answer; for a provider the answer is replaced by the generated
// text. 1 success, 0 failure with *message.
int ParseProviderResponse(int32_t providertype, int32_t status, TextBuffer* answer, TextBuffer* message);

// Runs a type-1 hook: 1 with the hook's text in answer, 0 with *message.
// limitMs < 1 means 60,000.
int CallHookEndpoint(const AIHookRow* hook, const TextBuffer* prompt, TextBuffer* answer, TextBuffer* message,
                     int32_t limitMs);

// The message for a credential that does not open.
extern const char kHookCredentialsNotOpened[];
