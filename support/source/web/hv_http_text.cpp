// hv_http_text.cpp - the small texts of an HTTP answer: reason phrases, the Date
// header, and the UTF-16 length that form limits are counted in.
#include <civetweb.h>
#include <stdio.h>
#include <time.h>

#include "core/hv_text_convert.h"
#include "web/hv_web_request.h"

namespace {

// Supplies small pieces of text for HTTP answers, and one length count. A status code is looked up
// in a fixed table of phrases and falls back to a general word for its class. The Date line is
// built from the current UTC time and written straight to the connection. The functions share no
// changing state and can be called in any order.
struct ReasonPhrase {
    int code;
    const char* text;
};

// RFC 9110 and the IANA registry, current wording.
const ReasonPhrase kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

const char* HttpStatusText(int code)
{
    for (const ReasonPhrase& r : kReasons)
        if (r.code == code) return r.text;
    // Reached only by codes the table lacks, so each range starts after the last listed code that
    // would make it pointless: 299 gives "Success", 418 "Client Error", 600 "Unknown". The result
    // is a string literal, never null and not to be freed.
    if (code >= 102 && code <= 199) return "Informational";
    if (code >= 207 && code <= 299) return "Success";
    if (code >= 306 && code <= 399) return "Redirection";
    if (code >= 418 && code <= 499) return "Client Error";
    if (code >= 500 && code <= 599) return "Server Error";
    return "Unknown";
}

void WriteDateHeader(struct mg_connection* conn)
{
    // Fixed English names, since strftime would follow the process locale while HTTP requires
    // these spellings.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm t;
    if (!conn || !gmtime_r(&now, &t)) return;
    char line[64];
    int n = snprintf(line, sizeof line, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n", kDays[t.tm_wday], t.tm_mday,
                     kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    // The line ends in a single CRLF, so the caller must still be inside the header block and end
    // it itself.
    if (n > 0 && n < (int)sizeof line) mg_write(conn, line, (size_t)n);
}

int32_t Utf16Length(const char* text, int32_t length)
{
    if (!text || length <= 0) return 0;
    // Text that is not valid UTF-8 counts as one unit per byte.
    if (CountInvalidUtf8(text, length, nullptr) > 0) return length;
    int32_t units = 0;
    for (int32_t i = 0; i < length; ++i) {
        unsigned char b = (unsigned char)text[i];
        // Continuation bytes (0x80 to 0xBF) add nothing and a lead byte adds one. A lead byte
        // above 0xEF starts a four-byte character, which needs a surrogate pair, hence the second
        // unit: 1 + 3 + 4 bytes give 1 + 1 + 2 = 4 units.
        if (b < 0x80 || b >= 0xC0) ++units;
        if (b > 0xEF) ++units;
    }
    return units;
}
