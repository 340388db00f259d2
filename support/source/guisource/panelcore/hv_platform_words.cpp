// hv_platform_words.cpp - the Windows-only words and their counterparts.
#include "guisource/panelcore/hv_platform_words.h"

#include <stdio.h>
#include <string.h>

namespace {

// Replaces Windows-only words and formats system errors for display. LinuxWordFor compares whole
// words with case, which is why "Windows service" and "Windows Service" each have a row;
// FormatSystemError does not use the table.
const struct {
    const char* windows;
    const char* linux;
} kWords[] = {
    {"helvnd.exe", "helvnd"},
    {"helvngui.exe", "helvngui"},
    {"faultpost.exe", "faultpost"},
    {"Windows service", "system service"},
    {"Windows Service", "system service"},
    {"wf.msc", "nft"},
    {"Windows Firewall", "the firewall (nftables)"},
    {"Windows Defender Firewall", "the firewall (nftables)"},
};

}  // namespace

const char* LinuxWordFor(const char* word)
{
    if (!word) return "";
    for (const auto& w : kWords)
        if (strcmp(w.windows, word) == 0) return w.linux;
    return word;
}

int FormatSystemError(char* out, size_t size, int error)
{
    if (!out || size == 0) return 0;
    char reason[256];
    const char* text = strerror_r(error, reason, sizeof reason);  // GNU form: may return a static text
    int n = snprintf(out, size, "error %d: %s", error, text);
    if (n < 0) {
        out[0] = 0;
        return 0;
    }
    // snprintf returns the length the full text needs, not what was written: with size 16 and a
    // need of 40, the result here is 15.
    return (size_t)n < size ? n : (int)size - 1;
}
