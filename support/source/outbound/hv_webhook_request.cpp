// hv_webhook_request.cpp - webhook headers, signature and the POST. The
// secret is opened into its own buffer only for the signature and wiped
// right after; a secret that does not open sends nothing at all.
#include "outbound/hv_webhook_request.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <stdio.h>
#include <string.h>

#include "core/hv_sealing.h"
#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "outbound/hv_http_post.h"

// Builds the headers of one webhook delivery, signs it when a secret is stored, posts it once and
// judges the answer by its status. PostWebhookRequest opens a copy of the secret, hands it to
// BuildWebhookHeaders and wipes it before the network call. BuildWebhookHeaders returns nothing:
// it reports trouble through the failed state of out, which has to be checked before sending.
const char kWebhookSecretNotOpened[] = "webhook secret could not be opened - not sent";

void BuildWebhookHeaders(TextBuffer* out, const char* eventName, uint64_t wdid, int64_t timestamp,
                         const TextBuffer* secret, const TextBuffer* payload)
{
    char line[160];
    out->AppendCStr("X-Helvn-Event: ");
    out->AppendCStr(eventName ? eventName : "");
    snprintf(line, sizeof line, "\r\nX-Helvn-Delivery: %llu\r\nX-Helvn-Timestamp: %lld\r\n",
             static_cast<unsigned long long>(wdid), static_cast<long long>(timestamp));
    out->AppendCStr(line);
    // Without a secret the three lines above are the complete, valid result.
    if (!secret || secret->Length() == 0) return;
    unsigned char mac[EVP_MAX_MD_SIZE];
    // The signed text starts with the same numbers as the header lines, so a receiver can rebuild
    // it: timestamp 1700000000 and wdid 42 give the 14 bytes "1700000000.42." ahead of the
    // payload.
    int prefixLength = snprintf(line, sizeof line, "%lld.%llu.", static_cast<long long>(timestamp),
                                static_cast<unsigned long long>(wdid));
    // Fetched once: a fetch walks the provider tables under their locks.
    static EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    // The fetch runs once per process; if it gave null, every later signed delivery fails here
    // too.
    EVP_MAC_CTX* ctx = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    size_t macLength = 0;
    // The chain stops at the first failing step. An empty payload skips its update, leaving the
    // signature over the prefix alone.
    bool ok =
        ctx &&
        EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(secret->CStr()), static_cast<size_t>(secret->Length()),
                     params) == 1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(line), static_cast<size_t>(prefixLength)) == 1 &&
        (!payload || payload->Length() == 0 ||
         EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(payload->CStr()),
                        static_cast<size_t>(payload->Length())) == 1) &&
        EVP_MAC_final(ctx, mac, &macLength, sizeof mac) == 1;
    EVP_MAC_CTX_free(ctx);
    if (!ok) {
        out->FailAndFree();  // never sent unsigned
        return;
    }
    static const char kHex[] = "0123456789abcdef";
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    // High half first: byte 0xaf becomes "af", and the 32 bytes of SHA-256 become 64 digits.
    for (size_t i = 0; i < macLength; i++) {
        hex[2 * i] = kHex[mac[i] >> 4];
        hex[2 * i + 1] = kHex[mac[i] & 15];
    }
    hex[2 * macLength] = 0;
    OPENSSL_cleanse(mac, sizeof mac);
    out->AppendCStr("X-Helvn-Signature: sha256=");
    out->AppendCStr(hex);
    out->AppendCStr("\r\n");
}

int PostWebhookRequest(const WebhookRow* webhook, const char* eventName, uint64_t wdid, const TextBuffer* payload,
                       int64_t timestamp, int32_t* status, TextBuffer* error)
{
    *status = 0;
    TextBuffer secret{}, headers{};
    // A webhook with no stored secret is posted unsigned; one whose secret does not open is not
    // posted.
    if (webhook->secret.Length() > 0) {
        secret.Assign(webhook->secret.CStr(), webhook->secret.Length());
        if (secret.Failed() || OpenSealedSecret(&secret) != 0) {
            WipeSecretText(&secret);
            error->AssignGetLength(kWebhookSecretNotOpened, static_cast<int32_t>(strlen(kWebhookSecretNotOpened)));
            return 0;
        }
    }
    BuildWebhookHeaders(&headers, eventName, wdid, timestamp, &secret, payload);
    // Wiped before the headers are checked, so it covers the failure return and the secret is gone
    // during the post.
    WipeSecretText(&secret);
    if (headers.Failed()) {
        // 33 is the length of this literal and must change with it.
        error->AssignGetLength("could not connect - out of memory", 33);
        return 0;
    }
    // The answer body is not wanted: the status decides.
    int answered = PostHttpOnce(webhook->url.CStr(), "application/json", &headers, payload, kWebhookLimitMs,
                                kWebhookAnswerLimit, status, nullptr, error);
    headers.Release();
    // No answer came; error keeps what the transport put there.
    if (!answered) return 0;
    // A 204 succeeds and clears error; a 404 returns 0 with "endpoint answered with status 404"
    // and leaves 404 in *status.
    if (*status >= 200 && *status <= 299) {
        error->Free();
        return 1;
    }
    char text[64];
    snprintf(text, sizeof text, "endpoint answered with status %d", *status);
    error->AssignGetLength(text, static_cast<int32_t>(strlen(text)));
    return 0;
}
