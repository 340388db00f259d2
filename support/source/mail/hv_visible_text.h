// hv_visible_text.h - whether a text shows anything to a reader.
#pragma once

// 1 when the NUL-terminated UTF-8 text holds a visible character; 0 for null,
// empty, or only blanks, controls and the Unicode spaces. Malformed bytes count
// as visible.
int HasVisibleText(const char* text);
