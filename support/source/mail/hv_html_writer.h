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

struct HtmlTag;

class HtmlWriter {
public:
    virtual ~HtmlWriter() = default;
    // A start tag (or a void element) with its ready-escaped attribute text.
    virtual void StartTag(HtmlElement element, const char* attributes, size_t length) = 0;
    virtual void EndTag(HtmlElement element) = 0;
    virtual void Text(const uint32_t* text, size_t length) = 0;
    virtual bool Failed() const = 0;

    // What the pass tells a writer that records reply units; plain outputs ignore it.
    // The pass's stack depth and open pre count, read while content is written.
    virtual void Attach(const int* /*depth*/, const int* /*preCount*/) {}
    // A block boundary at this source offset (block, item, cell, row, rule, break).
    virtual void UnitBoundary(size_t /*sourceOffset*/) {}
    // Every source tag the pass acts on; blockDepth is the nearest stack entry that is
    // not a paragraph, heading, inline element or wrapper.
    virtual void SourceStartTag(const HtmlTag& /*tag*/, int /*blockDepth*/) {}
    virtual void SourceEndTag(const HtmlTag& /*tag*/) {}
    // The stack was closed down to this depth.
    virtual void StackClosed(int /*depth*/) {}
    // A picture is about to be written with this alt text.
    virtual void PictureText(const uint32_t* /*alt*/, size_t /*length*/) {}
    // The state the caller gave the unit now being written (0 keep, 1 remove, 2 context).
    virtual int CurrentUnitState() const { return 0; }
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
