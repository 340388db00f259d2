// hv_link_scheme.cpp - hvmail_link_scheme_ok.
#include "mail/hv_link_scheme.h"

#include "core/hv_text_buffer.h"

#include <cstring>

// Collects up to six non-blank bytes before the first colon of the target, lowercased, and accepts
// the target only when they spell http, https or mailto.
int hvmail_link_scheme_ok(TextBuffer* out, const char* target, int64_t length, int64_t limit)
{
    if (out) out->Free();
    if (limit <= 0) limit = 2048;
    if (!target || length < 1 || length > limit) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(target);
    int64_t begin = 0, end = length;
    while (begin < end && p[begin] <= 0x20) begin++;
    while (end > begin && p[end - 1] <= 0x20) end--;
    if (begin == end) return 0;
    char scheme[8];
    int n = 0;
    int64_t i = begin;
    for (; i < end && p[i] != ':'; i++) {
        if (p[i] <= 0x20) continue;
        // Six is the length of mailto, the longest accepted scheme, so a seventh non-blank byte
        // before the colon already refuses the target and the buffer cannot overflow.
        if (n == 6) return 0;
        unsigned char c = p[i];
        scheme[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    if (i == end) return 0;
    scheme[n] = 0;
    if (strcmp(scheme, "http") != 0 && strcmp(scheme, "https") != 0 && strcmp(scheme, "mailto") != 0) return 0;
    if (out) {
        out->Assign(target, static_cast<int32_t>(length));
        if (out->Failed()) return 0;
    }
    return 1;
}
