// hv_webhook_request.h - one signed webhook POST: the X-Helvn headers, the
// HMAC-SHA256 signature over "<timestamp>.<delivery id>." + payload keyed by
// the webhook's opened secret, and the outcome of the attempt.
#pragma once

#include <stdint.h>

struct TextBuffer;
struct WebhookRow;

constexpr int32_t kWebhookLimitMs = 20000;
constexpr int32_t kWebhookAnswerLimit = 65536;

// The failure text of a stored secret that does not open: nothing is posted.
extern const char kWebhookSecretNotOpened[];

// Appends the four header lines (the signature only with a non-empty secret).
void BuildWebhookHeaders(TextBuffer* out, const char* eventName, uint64_t wdid, int64_t timestamp,
                         const TextBuffer* secret, const TextBuffer* payload);

// One attempt: 1 for a 2xx answer, else 0 with *error ("endpoint answered with
// status N", the transport's text, or the secret text above). *status is the
// answer's code, 0 without one. timestamp: seconds since 1970.
int PostWebhookRequest(const WebhookRow* webhook, const char* eventName, uint64_t wdid, const TextBuffer* payload,
                       int64_t timestamp, int32_t* status, TextBuffer* error);
