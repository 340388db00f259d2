/*
 * hv_tls_failure.cpp - the log line of a failed TLS handshake (see
 * hv_tls_failure.h). civetweb reports one as "sslize error: " followed by
 * OpenSSL's error string ("error:<code>:<library>:<function>:<reason>"), or
 * nothing when OpenSSL queued no error (a client's close_notify), or as "SSL
 * syscall error <errno>".
 */
#include "web/hv_tls_failure.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char kLibraryError[] = "sslize error: ";
const char kSystemError[] = "SSL syscall error ";
const char kClientClosed[] = "client closed during the handshake";
/* OpenSSL's reason when the connection ended before the handshake did. */
const char kEofReason[] = "unexpected eof while reading";

bool StartsWith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

/* The reason of an OpenSSL error string: what follows its fourth colon. */
const char* ReasonOf(const char* text)
{
    if (!StartsWith(text, "error:")) return text;
    const char* at = text;
    for (int colons = 0; colons < 4; ++colons) {
        at = strchr(at, ':');
        if (!at) return text;
        ++at;
    }
    return *at ? at : text;
}

}  // namespace

bool IsTlsHandshakeFailure(const char* message)
{
    return message && (StartsWith(message, kLibraryError) || StartsWith(message, kSystemError));
}

int DescribeTlsHandshakeFailure(const char* message, const char* address, int end, char* out, size_t size)
{
    if (!IsTlsHandshakeFailure(message)) return -1;
    if (end == HV_HANDSHAKE_END_CUT) return 0;
    char system[128];
    const char* reason = nullptr;
    if (StartsWith(message, kSystemError)) {
        int code = atoi(message + sizeof kSystemError - 1);
        if (code == 0 || code == ECONNRESET || code == EPIPE || end == HV_HANDSHAKE_END_PEER_CLOSED) {
            reason = kClientClosed;
        } else {
            snprintf(system, sizeof system, "%s", strerror(code));
            reason = system;
        }
    } else {
        const char* text = message + sizeof kLibraryError - 1;
        while (*text == ' ') ++text;
        if (*text)
            reason = strcmp(ReasonOf(text), kEofReason) == 0 ? kClientClosed : ReasonOf(text);
        else
            reason = end == HV_HANDSHAKE_END_PEER_CLOSED ? kClientClosed : "no reason given";
    }
    snprintf(out, size, "TLS handshake from %s failed: %s", address && address[0] ? address : "an unknown address",
             reason);
    return 1;
}
