// hv_email_address.cpp - the e-mail address check.
#include "core/hv_email_address.h"

#include <string.h>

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
    if (ats != 1 || at == 0 || at == n - 1) return 0;
    if (needDot) {
        // The domain has two or more labels: a dot, none first, last or next to another.
        const char* domain = text + at + 1;
        if (!strchr(domain, '.') || domain[0] == '.' || text[n - 1] == '.' || strstr(domain, "..")) return 0;
    }
    return 1;
}
