// hv_email_address.cpp - the e-mail address check.
#include "core/hv_email_address.h"

#include <string.h>

namespace {

bool IsLabelByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Host-name labels: an address a reply can later be sent to.
int IsMailDomain(const char* domain)
{
    size_t n = strlen(domain);
    if (n == 0 || n > 253 || !strchr(domain, '.')) return 0;
    bool allDigits = true;
    for (const char* label = domain;; ++label) {
        const char* end = label;
        allDigits = true;
        while (*end && *end != '.') {
            if (!IsLabelByte(*end)) return 0;
            if (*end < '0' || *end > '9') allDigits = false;
            ++end;
        }
        size_t length = (size_t)(end - label);
        // The zero length test must come first, since end[-1] and label[0] need a non-empty label.
        // It also refuses "a..b" and a trailing dot.
        if (length == 0 || length > 63 || label[0] == '-' || end[-1] == '-') return 0;
        if (!*end) break;
        // Leaves label on the dot; the loop's ++label then steps to the next label.
        label = end;
    }
    return allDigits ? 0 : 1;
}

}  // namespace

int IsValidEmailAddress(const char* text, int needDot)
{
    if (!text) return 0;
    size_t n = strlen(text);
    if (n < 3 || n > 254) return 0;
    size_t at = 0, ats = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x21 || c > 0x7e) return 0;
        if (strchr("\"(),;<>\\", c)) return 0;
        if (c == '@') {
            ++ats;
            at = i;
        }
    }
    // With exactly one "@", at is its index, so both sides are non-empty.
    if (ats != 1 || at == 0 || at == n - 1) return 0;
    return !needDot || IsMailDomain(text + at + 1);
}
