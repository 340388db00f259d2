// fuzz_markdown.cpp - the Markdown subset over any text: the output must never hold
// a tag the subset does not write, a quote inside a link target, or a link whose
// scheme the mail converter refuses.
// links: hv_mail
#include "mail/hv_markdown.h"
#include "core/hv_text_buffer.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const kTags[] = {"p",  "br", "ul", "ol", "li",     "blockquote", "pre", "code",
                             "h3", "h4", "h5", "hr", "strong", "em",         "a"};

bool KnownTag(const char* at, const char* end)
{
    const char* p = at + 1;
    if (p < end && *p == '/') p++;
    for (const char* tag : kTags) {
        size_t n = strlen(tag);
        if ((size_t)(end - p) > n && memcmp(p, tag, n) == 0 && (p[n] == '>' || p[n] == ' ')) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the renderer takes a NUL-terminated text
    TextBuffer out;
    out.Init();
    RenderMarkdown(&out, text.c_str());
    if (out.Failed()) abort();
    const char* s = out.CStr();
    const char* end = s + out.Length();
    for (const char* p = s; p < end; p++) {
        if (*p != '<') continue;
        if (!KnownTag(p, end)) abort();
        if (strncmp(p, "<a href=\"", 9) == 0) {
            const char* q = p + 9;
            const char* close = strchr(q, '"');
            if (!close) abort();
            std::string target(q, (size_t)(close - q));
            std::string lower;
            for (char c : target)
                if ((unsigned char)c > ' ') lower += (char)tolower((unsigned char)c);
            // The scheme decides what a link can do ("https:/x" is an https link too).
            if (lower.rfind("http:", 0) != 0 && lower.rfind("https:", 0) != 0 && lower.rfind("mailto:", 0) != 0)
                abort();
        }
    }
    out.Release();
    return 0;
}
