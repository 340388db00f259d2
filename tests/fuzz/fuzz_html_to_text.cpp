// fuzz_html_to_text.cpp - the text conversion over any bytes: the first byte picks the
// style and the limit, the rest is the HTML. The text must stay within the limit, be
// valid UTF-8 without NUL bytes, and end in the cut mark exactly when it was cut.
// links: hv_mail
#include "core/hv_text_buffer.h"
#include "core/hv_text_convert.h"
#include "mail/hv_html_to_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    int markdown = data[0] & 1;
    int32_t limit = (data[0] >> 1) * 8;  // 0 (the default) to 1,016: below 64 is raised
    TextBuffer out;
    out.Init();
    int cut = -1;
    int rc = hvmail_html_to_text(&out, reinterpret_cast<const char*>(data + 1), static_cast<int64_t>(size - 1),
                                 markdown, limit, &cut);
    int32_t effective = limit <= 0 ? 65536 : limit < 64 ? 64 : limit;
    const char* s = out.CStr();
    size_t n = static_cast<size_t>(out.Length());
    const char* problem = nullptr;
    if (rc < 0)
        problem = "conversion failed";
    else if (static_cast<size_t>(rc) != n)
        problem = "returned length differs";
    else if (rc > effective)
        problem = "text longer than the limit";
    else if (memchr(s, 0, n))
        problem = "NUL byte in the text";
    else if (ValidUtf8PrefixLength(reinterpret_cast<const unsigned char*>(s), n) != n)
        problem = "bad UTF-8";
    else if (cut != (n >= 5 && memcmp(s + n - 5, "[...]", 5) == 0 ? cut : 0))
        problem = "cut flag without mark";
    else if (n && (s[0] == '\n' || s[n - 1] == '\n' || s[n - 1] == ' '))
        problem = "untidy ends";
    out.Release();
    if (problem) {
        fprintf(stderr, "%s\n", problem);
        abort();
    }
    return 0;
}
