// hv_html_sanitizer.h - hvmail_sanitize_html: untrusted HTML to the closed 7-bit subset.
//
// One pass with a fixed open-element stack: elements of the subset are rebuilt from
// scratch, everything else is unwrapped or dropped with its content, text is
// re-escaped and non-ASCII written as numeric references. Every decision is counted.
// Modes: 1 store, 2 display on agent and portal pages, 3 outgoing mail, 4 AI and
// knowledge text, 5 portal form input. No state survives a call.
#pragma once

#include "mail/hv_mail_counters.h"

#include <cstddef>
#include <cstdint>

struct TextBuffer;
class HtmlWriter;

enum : uint32_t {
    HVMAIL_HTML_NEWTAB = 1,
    HVMAIL_HTML_SIZES = 2,
    HVMAIL_HTML_LONGLINKS = 4,
    HVMAIL_HTML_RICH = 8,
    HVMAIL_HTML_NOSTYLE = 16,
    HVMAIL_HTML_NOLAZY = 64,
};

constexpr int64_t HVMAIL_SANITIZE_INPUT_MAX = 8388608;
// The mode of the plain-text conversion: the pass writes through a text writer and
// unresolved pictures become their bracketed text.
constexpr int32_t kTextMode = 100;

// Picture resolver for "cid:" pictures: gets the content id; may set src, width,
// height and alt (pre-filled); nonzero when it resolved the picture.
typedef int (*hvmail_resolve_cid_fn)(void* ctx, const char* contentId, TextBuffer* src, int* width, int* height,
                                     TextBuffer* alt);
// Intake resolver (mode 1): kind 1 a content id, 2 a whole data URI.
typedef int (*hvmail_resolve_source_fn)(void* ctx, int kind, const char* bytes, int64_t length, TextBuffer* src,
                                        int* width, int* height, TextBuffer* alt);

struct hvmail_html_opts {
    int32_t mode;
    uint32_t flags;
    hvmail_resolve_cid_fn resolve_cid;
    void* resolver_ctx;
    hvmail_resolve_source_fn resolve_source;
    const unsigned char* unit_states;
    int32_t unit_count;
    int32_t context_budget;
};

// Sets `mode` and clears every other field.
void hvmail_html_opts_init(hvmail_html_opts* opts, int32_t mode);

// Empties `out` and writes the sanitized HTML. Returns the number of pictures
// written, or -1 with `out` empty (null out/opts, bad mode, length negative or over
// 8 MiB, null html with a positive length, or a buffer failure). `counters` (may be
// null) receives the 26 counters, also on failure.
int hvmail_sanitize_html(TextBuffer* out, const char* html, int64_t length, const hvmail_html_opts* opts,
                         hvmail_rich_counters* counters);

class HtmlWriter;
// The pass itself over a checked input, writing through `writer` (reply-unit
// segmentation runs it with its own recorder). `maxDepth` (may be null) receives the
// stack limit used. False when a buffer failed.
bool RunSanitizerPass(const char* html, size_t length, const hvmail_html_opts& opts, HtmlWriter* writer,
                      hvmail_rich_counters* counters, int* maxDepth);
