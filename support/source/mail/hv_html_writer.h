// hv_html_writer.h - the one interface through which the sanitizer's pass writes.
//
// The pass decides structure; a writer turns it into bytes. HtmlOutputWriter writes
// the 7-bit HTML subset; other outputs (plain text, recording) implement the same
// calls instead of copying the pass's rules.
#pragma once

#include "mail/hv_html_buffers.h"
#include "mail/hv_html_vocabulary.h"

#include <cstddef>
#include <cstdint>

class HtmlWriter {
public:
    virtual ~HtmlWriter() = default;
    // A start tag (or a void element) with its ready-escaped attribute text.
    virtual void StartTag(HtmlElement element, const char* attributes, size_t length) = 0;
    virtual void EndTag(HtmlElement element) = 0;
    virtual void Text(const uint32_t* text, size_t length) = 0;
    virtual bool Failed() const = 0;
};

class HtmlOutputWriter : public HtmlWriter {
public:
    explicit HtmlOutputWriter(HtmlBytes* out) : out_(out) {}
    void StartTag(HtmlElement element, const char* attributes, size_t length) override;
    void EndTag(HtmlElement element) override;
    void Text(const uint32_t* text, size_t length) override;
    bool Failed() const override { return out_->failed; }

private:
    HtmlBytes* out_;
};

// Appends one code point escaped for HTML: the five specials as entities, TAB, LF and
// printable ASCII as themselves, other characters as "&#N;", removed controls not at all.
void AppendEscapedCodePoint(HtmlBytes* out, uint32_t cp);
// Appends UTF-8 bytes (repaired as they are read) escaped code point by code point.
void AppendEscapedUtf8(HtmlBytes* out, const char* bytes, size_t length);
