// hv_form_encode.h - the body of a form a test posts as
// application/x-www-form-urlencoded: every byte but the unreserved ones
// percent-encoded, so a value's spaces, ampersands and UTF-8 arrive as typed.
#pragma once

#include <ctype.h>

#include <string>
#include <utility>
#include <vector>

namespace hvtest {

inline std::string UrlEncode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// name=value pairs joined by "&", in the given order, each value encoded.
inline std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string body;
    for (const auto& f : fields) body += (body.empty() ? "" : "&") + f.first + "=" + UrlEncode(f.second);
    return body;
}

}  // namespace hvtest
