// hv_content_check.cpp - hvmail_check_content: plain forward scans, no regular expressions.
#include "mail/hv_content_check.h"

#include "core/hv_text_buffer.h"
#include "mail/hv_html_sanitizer.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Compared as plain substrings of a tag already turned to lower case, so a new entry has to be in
// lower case to match. No word boundary is tested: "<frame" also hits "<frameset".
const char* const kForbidden[] = {
    "javascript:", "vbscript:", "data:",   "src=\"http", "expression", "url(",    "behavior",  "@import",
    "<script",     "<style",    "<iframe", "<object",    "<embed",     "<svg",    "<math",     "<form",
    "<meta",       "<base",     "<link",   "<input",     "<frame",     "<button", "<textarea", "<select",
};
constexpr size_t kForbiddenCount = sizeof(kForbidden) / sizeof(kForbidden[0]);

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whitespace, "on", one or more letters a-z, optional whitespace, "=".
bool HasEventAttribute(const std::string& tag)
{
    size_t n = tag.size();
    // The bound keeps the reads at i + 1 and i + 2 inside the tag and leaves a byte for the first
    // letter.
    for (size_t i = 0; i + 3 < n; i++) {
        if (!IsSpace(tag[i]) || tag[i + 1] != 'o' || tag[i + 2] != 'n') continue;
        size_t k = i + 3;
        size_t letters = k;
        while (k < n && tag[k] >= 'a' && tag[k] <= 'z') k++;
        if (k == letters) continue;
        // Backtracking over the letters cannot help: "=" and whitespace are not letters.
        while (k < n && IsSpace(tag[k])) k++;
        if (k < n && tag[k] == '=') return true;
    }
    return false;
}

// The store-mode resolver the stored content was written with: "cid:" + the reference.
int PassThroughSource(void*, int kind, const char* bytes, int64_t length, TextBuffer* src, int*, int*, TextBuffer*)
{
    if (kind != 1 || length < 1 || length > 128) return 0;
    for (int64_t i = 0; i < length; i++) {
        char c = bytes[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return 0;
    }
    src->AppendCStr("cid:");
    src->Append(bytes, static_cast<int32_t>(length));
    return 1;
}

void Report(TextBuffer* messages, const char* text)
{
    if (!messages) return;
    messages->AppendCStr(text);
    messages->AppendChar('\n');
}

}  // namespace

uint32_t hvmail_check_content(const char* content, int64_t length, uint32_t checks, TextBuffer* messages)
{
    uint32_t failed = 0;
    // Null content is treated as empty text, so the scans below get neither a null pointer nor a
    // negative count.
    if (!content || length < 0) length = 0;
    if (!content) content = "";
    if (checks & HVMAIL_CHECK_7BIT) {
        for (int64_t i = 0; i < length; i++) {
            unsigned char c = static_cast<unsigned char>(content[i]);
            // Tab and line feed are the control characters let through; a carriage return fails,
            // and so does 127. The scan stops at the first bad byte, which gives one message
            // however many follow.
            if (c != '\t' && c != '\n' && (c < 32 || c > 126)) {
                failed |= HVMAIL_CHECK_7BIT;
                Report(messages, "invariant: content is 7-bit");
                break;
            }
        }
    }
    if (checks & (HVMAIL_CHECK_TAGS_CLOSED | HVMAIL_CHECK_FORBIDDEN | HVMAIL_CHECK_ON_ATTR)) {
        // found[k] belongs to kForbidden[k]. Collecting during the scan and reporting after it
        // gives one message per forbidden text, in table order, however many tags contain it.
        bool found[kForbiddenCount] = {false};
        bool onAttr = false;
        std::string tag;
        int64_t i = 0;
        while (i < length) {
            const char* lt = static_cast<const char*>(memchr(content + i, '<', static_cast<size_t>(length - i)));
            if (!lt) break;
            int64_t start = lt - content;
            const char* gt =
                static_cast<const char*>(memchr(content + start, '>', static_cast<size_t>(length - start)));
            if (!gt) {
                if (checks & HVMAIL_CHECK_TAGS_CLOSED) {
                    failed |= HVMAIL_CHECK_TAGS_CLOSED;
                    Report(messages, "invariant: content tags are closed");
                }
                // An unclosed "<" ends the pass for all three checks; what earlier tags contained
                // is still reported below.
                break;
            }
            // One past the ">": in "a<b>" start is 1 and end is 4, so the tag is "<b>" and the
            // scan resumes after it. Text between tags is not examined.
            int64_t end = gt - content + 1;
            tag.assign(content + start, static_cast<size_t>(end - start));
            for (char& c : tag)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            for (size_t k = 0; k < kForbiddenCount; k++)
                if (!found[k] && tag.find(kForbidden[k]) != std::string::npos) found[k] = true;
            if (!onAttr && HasEventAttribute(tag)) onAttr = true;
            i = end;
        }
        if (checks & HVMAIL_CHECK_FORBIDDEN) {
            for (size_t k = 0; k < kForbiddenCount; k++) {
                if (!found[k]) continue;
                failed |= HVMAIL_CHECK_FORBIDDEN;
                std::string m = std::string("invariant: no '") + kForbidden[k] + "' inside a tag";
                Report(messages, m.c_str());
            }
        }
        if ((checks & HVMAIL_CHECK_ON_ATTR) && onAttr) {
            failed |= HVMAIL_CHECK_ON_ATTR;
            Report(messages, "invariant: no on*= attribute");
        }
    }
    if (checks & HVMAIL_CHECK_IDEMPOTENT) {
        TextBuffer again;
        again.Init();
        hvmail_html_opts opts;
        hvmail_html_opts_init(&opts, 1);
        // A fixed point holds for one set of options: these flags and the resolver must agree with
        // those used when storing, or unchanged content would be reported as different.
        opts.flags = HVMAIL_HTML_RICH | HVMAIL_HTML_SIZES;
        opts.resolve_source = PassThroughSource;
        int rc = hvmail_sanitize_html(&again, content, length, &opts, nullptr);
        int64_t newLength = rc < 0 ? 0 : again.Length();
        // The lengths are compared first, so memcmp runs only when the output has as many bytes as
        // the content.
        if (rc < 0 || newLength != length || memcmp(again.CStr(), content, static_cast<size_t>(length)) != 0) {
            int64_t at = 0;
            // A failed sanitizer run is compared as empty text, which puts the difference at byte
            // 0. When one text is the beginning of the other, the position is the shorter length.
            const char* a = rc < 0 ? "" : again.CStr();
            while (at < length && at < newLength && a[at] == content[at]) at++;
            failed |= HVMAIL_CHECK_IDEMPOTENT;
            char m[200];
            snprintf(m, sizeof m,
                     "invariant: STORE+F_MAIL is idempotent over the content (first difference at byte %lld of "
                     "%lld/%lld)",
                     static_cast<long long>(at), static_cast<long long>(length), static_cast<long long>(newLength));
            Report(messages, m);
        }
        again.Release();
    }
    return failed;
}
