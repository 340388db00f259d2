// hv_held_file_name.h - the safe file name a received or held attachment is stored
// under.
#pragma once

struct TextBuffer;

// The text after the last "/" or "\", at most 255 bytes, without control bytes and
// DEL, whole well-formed UTF-8 sequences kept and any other high byte as "_", blanks
// trimmed; "." and ".." become empty. Empties out first.
void SanitizeHeldFileName(const char* name, TextBuffer* out);
