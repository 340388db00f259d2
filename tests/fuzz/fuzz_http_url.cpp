// The outbound URL parser and the provider answer reader on any bytes. An
// accepted URL gives a host of allowed bytes only (so the request goes where
// the text says), a port in range and a path that starts with '/'.
// links: hv_outbound
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/hv_text_buffer.h"
#include "outbound/hv_ai_hook_call.h"
#include "outbound/hv_http_post.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 16)) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    char host[kHttpHostMax + 1], path[kHttpPathMax + 1];
    int port = 0, secure = 0;
    if (SplitHttpUrl(text.c_str(), host, &port, &secure, path)) {
        size_t n = strlen(host);
        if (n == 0 || n > kHttpHostMax || port < 1 || port > 65535 || path[0] != '/') abort();
        for (size_t i = 0; i < n; i++)
            if (!strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._", host[i])) abort();
    }
    for (int32_t type = 0; type < 3; type++) {
        TextBuffer answer{}, message{};
        answer.Assign(text.data(), static_cast<int32_t>(text.size()));
        ParseProviderResponse(type, size % 2 ? 200 : 400, &answer, &message);
        answer.Release();
        message.Release();
    }
    return 0;
}
