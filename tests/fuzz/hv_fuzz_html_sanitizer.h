// hv_fuzz_html_sanitizer.h - the properties every sanitizer output must have, shared by
// the libFuzzer target and the GoogleTest replay of its corpus.
//
// The first input byte picks the mode and flags, the rest is the HTML. The output must
// be 7-bit with closed tags; outside attribute values no tag may carry a forbidden text
// or an event attribute (values are escaped and quoted, so only our own markup counts);
// stored content (mode 1) must be a fixed point of the store-mode sanitizer; every link
// target must pass the link test and every picture source the mode's test.
#pragma once

#include "core/hv_text_buffer.h"
#include "mail/hv_content_check.h"
#include "mail/hv_html_buffers.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_html_tokenizer.h"
#include "mail/hv_link_scheme.h"
#include "mail/hv_picture_id.h"
#include "mail/hv_visible_text.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace hvfuzz {

inline int PassThroughCid(void* ctx, const char* id, TextBuffer* src, int*, int*, TextBuffer*)
{
    src->AppendCStr(*static_cast<int*>(ctx) == 2 ? "/att/" : "cid:");
    src->AppendCStr(id);
    return 1;
}

inline int PassThroughSource(void*, int kind, const char* bytes, int64_t n, TextBuffer* src, int*, int*, TextBuffer*)
{
    if (kind == 2) {
        src->AppendCStr("cid:data.1@fuzz");
        return 1;
    }
    src->AppendCStr("cid:");
    src->Append(bytes, static_cast<int32_t>(n));
    return 1;
}

inline void ModeAndFlags(uint8_t b, int* mode, uint32_t* flags)
{
    *mode = 1 + (b & 7) % 5;
    *flags = 0;
    if (b & 0x08) *flags |= HVMAIL_HTML_NEWTAB;
    if (b & 0x10) *flags |= HVMAIL_HTML_SIZES;
    if (b & 0x20) *flags |= HVMAIL_HTML_LONGLINKS;
    if (b & 0x40) *flags |= HVMAIL_HTML_RICH;
    if (b & 0x80) *flags |= HVMAIL_HTML_NOSTYLE;
    if ((b & 7) >= 5) *flags |= HVMAIL_HTML_NOLAZY;
}

// The decoded value of every `name="..."` attribute of the output's tags (text inside
// other attribute values is skipped: it is escaped data, not markup).
template <typename Visit> void ForEachAttribute(const std::string& html, const char* name, Visit visit)
{
    std::string needle = std::string(" ") + name + "=\"";
    bool inTag = false;
    for (size_t i = 0; i < html.size(); i++) {
        char c = html[i];
        if (!inTag) {
            inTag = c == '<';
            continue;
        }
        if (c == '>') {
            inTag = false;
            continue;
        }
        bool match = html.compare(i, needle.size(), needle) == 0;
        if (!match && c != '"') continue;
        size_t start = match ? i + needle.size() : i + 1;
        size_t end = html.find('"', start);
        if (end == std::string::npos) return;
        if (match) {
            CodePoints cps;
            DecodeHtmlSpan(html.data() + start, end - start, &cps, nullptr);
            HtmlBytes value;
            for (size_t k = 0; k < cps.length; k++) AppendUtf8(&value, cps.data[k]);
            visit(std::string(value.data ? value.data : "", value.length));
        }
        i = end;
    }
}

// Empty string when the input holds every property, else what failed.
inline std::string CheckSanitizerProperties(const uint8_t* data, size_t size)
{
    if (size == 0) return "";
    int mode;
    uint32_t flags;
    ModeAndFlags(data[0], &mode, &flags);
    const char* html = reinterpret_cast<const char*>(data + 1);
    int64_t length = static_cast<int64_t>(size - 1);

    std::string raw(html, static_cast<size_t>(length));
    HasVisibleText(raw.c_str());
    hvmail_link_scheme_ok(nullptr, html, length, 0);

    TextBuffer out;
    out.Init();
    hvmail_html_opts opts;
    hvmail_html_opts_init(&opts, mode);
    opts.flags = flags;
    opts.resolve_cid = PassThroughCid;
    opts.resolver_ctx = &mode;
    opts.resolve_source = PassThroughSource;
    int rc = hvmail_sanitize_html(&out, html, length, &opts, nullptr);
    std::string result(out.CStr(), static_cast<size_t>(out.Length()));
    out.Release();
    if (rc < 0) return "the sanitizer failed";

    std::string problems;
    TextBuffer messages;
    messages.Init();
    uint32_t checks = HVMAIL_CHECK_7BIT | HVMAIL_CHECK_TAGS_CLOSED | (mode == 1 ? HVMAIL_CHECK_IDEMPOTENT : 0u);
    if (hvmail_check_content(result.data(), static_cast<int64_t>(result.size()), checks, &messages))
        problems += messages.CStr();
    // Our own markup, with the escaped attribute values taken out.
    std::string skeleton;
    bool inTag = false, inValue = false;
    for (char c : result) {
        if (inValue) {
            if (c == '"') {
                inValue = false;
                skeleton += c;
            }
            continue;
        }
        if (c == '<') inTag = true;
        if (c == '>') inTag = false;
        if (inTag && c == '"') inValue = true;
        skeleton += c;
    }
    messages.Free();
    if (hvmail_check_content(skeleton.data(), static_cast<int64_t>(skeleton.size()),
                             HVMAIL_CHECK_FORBIDDEN | HVMAIL_CHECK_ON_ATTR, &messages))
        problems += messages.CStr();
    messages.Release();

    ForEachAttribute(result, "href", [&](const std::string& v) {
        if (!hvmail_link_scheme_ok(nullptr, v.data(), static_cast<int64_t>(v.size()), 8192))
            problems += "href refused by the link test: " + v + "\n";
    });
    ForEachAttribute(result, "src", [&](const std::string& v) {
        bool ok = mode == 2
                      ? IsSitePath(v.data(), v.size())
                      : v.size() > 4 && v.compare(0, 4, "cid:") == 0 && IsPictureContentId(v.data() + 4, v.size() - 4);
        if (!ok) problems += "src fails the mode's test: " + v + "\n";
    });
    return problems;
}

}  // namespace hvfuzz
