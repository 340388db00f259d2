// hv_link_scheme.h - the one test of a link target written into converted content.
#pragma once

#include <cstdint>

struct TextBuffer;

// 1 when the target is an http, https or mailto link of 1 to limit bytes (limit 0
// or less means 2,048), else 0. Blanks and controls around and inside the scheme are
// ignored for the test, so "jav\tascript:" is still seen as javascript. `out`
// (optional) is emptied and, on success, receives the whole target unchanged.
int hvmail_link_scheme_ok(TextBuffer* out, const char* target, int64_t length, int64_t limit);
