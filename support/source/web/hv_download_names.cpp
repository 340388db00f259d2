// hv_download_names.cpp - download names, types, sizes and day numbers.
#include "web/hv_download_names.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "core/hv_local_day.h"
#include "core/hv_text_buffer.h"

namespace {

// Cleans file names and content types for a download's headers, checks tokens, and formats sizes
// and day numbers. BuildContentDisposition relies on SanitizeDownloadName to take out quotes,
// backslashes and control characters before it writes the header value; the other public functions
// work alone. No state is kept between calls, and unusable names or types fall back to "file" or
// "application/octet-stream".
constexpr size_t kNameLimit = 200;

bool IsTrimmed(char c)
{
    return c == ' ' || c == '.';
}

}  // namespace

void SanitizeDownloadName(TextBuffer* out, const char* name)
{
    const char* base = name ? name : "";
    for (const char* p = base; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    std::string kept;
    for (const char* p = base; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20 || c == 0x7f) continue;
        if (kept.size() == kNameLimit) {
            // Cut: a character split by the limit goes as a whole.
            size_t end = kept.size();
            // With 198 plain bytes and two bytes of a three-byte character kept, lead stops at 199
            // and the resize leaves 198.
            size_t lead = end;
            while (lead > 0 && ((unsigned char)kept[lead - 1] & 0xC0) == 0x80) --lead;
            if (lead > 0 && (unsigned char)kept[lead - 1] >= 0x80) kept.resize(lead - 1);
            break;
        }
        kept += strchr("\"*/:<>?\\|", (char)c) ? '_' : (char)c;
    }
    // Trimming comes after the cut, which may itself leave a space or dot at the end. A name of
    // dots alone becomes "file".
    size_t first = 0, last = kept.size();
    while (first < last && IsTrimmed(kept[first])) ++first;
    while (last > first && IsTrimmed(kept[last - 1])) --last;
    kept = kept.substr(first, last - first);
    if (kept.empty()) kept = "file";
    out->Assign(kept.data(), (int32_t)kept.size());
}

void SafeDownloadContentType(TextBuffer* out, const char* type)
{
    std::string t;
    bool tooLong = false;
    for (const char* p = type ? type : ""; *p && *p != ';'; ++p) {
        char c = *p;
        if (c == ' ' || c == '\t') continue;
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        // A 64th character rejects the whole type, as a shortened one could pass for an allowed
        // type.
        if (t.size() == 63) {
            tooLong = true;
            break;
        }
        t += c;
    }
    if (tooLong) t.clear();
    const char* result = "application/octet-stream";
    bool clean = !t.empty() && t.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789/.+-_") == std::string::npos;
    // image/svg+xml would pass the image/ test below, yet SVG can carry script that a browser
    // runs.
    bool risky = t.find("script") != std::string::npos || t.find("html") != std::string::npos ||
                 t.find("xml") != std::string::npos || t.find("svg") != std::string::npos;
    if (clean && !risky &&
        ((t.compare(0, 6, "image/") == 0 && t.size() >= 7) || t == "text/plain" || t == "application/pdf" ||
         t == "application/zip" || t == "application/octet-stream"))
        result = t.c_str();
    out->Assign(result, (int32_t)strlen(result));
}

void BuildContentDisposition(TextBuffer* out, const char* name)
{
    TextBuffer safe;
    safe.Init();
    SanitizeDownloadName(&safe, name);
    std::string v = "attachment; filename=\"";
    // The plain form gets one underscore per non-ASCII byte, while filename* keeps the real name:
    // "é.txt" gives "__.txt" and "%C3%A9.txt".
    for (int32_t i = 0; i < safe.length; ++i) v += (unsigned char)safe.data[i] >= 0x80 ? '_' : safe.data[i];
    v += "\"; filename*=UTF-8''";
    char hex[4];
    for (int32_t i = 0; i < safe.length; ++i) {
        unsigned char c = (unsigned char)safe.data[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || strchr("-._~", c)) {
            v += (char)c;
        } else {
            snprintf(hex, sizeof hex, "%%%02X", c);
            v += hex;
        }
    }
    safe.Release();
    out->Assign(v.data(), (int32_t)v.size());
}

int IsPrintableToken(const char* text)
{
    if (!text) return 0;
    size_t n = 0;
    // Bytes from 0x80 up fail whether char is signed or not; a 65th character fails on n.
    for (const char* p = text; *p; ++p, ++n)
        if (*p < '!' || *p > '~' || n >= 64) return 0;
    return n >= 1 ? 1 : 0;
}

void FormatByteSize(TextBuffer* out, uint64_t size)
{
    char text[48];
    if (size < 1024) {
        snprintf(text, sizeof text, "%lu B", (unsigned long)size);
    } else {
        uint64_t unit = size >= 1073741824ull ? 1073741824ull : size >= 1048576ull ? 1048576ull : 1024ull;
        const char* name = unit == 1073741824ull ? "GB" : unit == 1048576ull ? "MB" : "KB";
        // Half a unit is added to round: 1536 gives 15872 / 1024 = 15, shown as 1.5 KB. The unit
        // is picked before rounding, so 1048575 shows as 1024.0 KB.
        uint64_t tenths = (size * 10 + unit / 2) / unit;
        snprintf(text, sizeof text, "%lu.%lu %s", (unsigned long)(tenths / 10), (unsigned long)(tenths % 10), name);
    }
    out->Assign(text, (int32_t)strlen(text));
}

int64_t DaysFromCivil(int64_t time)
{
    if (time < 0) return 0;
    time_t t = (time_t)time;
    struct tm d;
    if (!gmtime_r(&t, &d)) return 0;
    // The day is the UTC one; struct tm counts years from 1900 and months from 0, hence the two
    // corrections.
    return DaysFromCivilDate((int64_t)d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
}
