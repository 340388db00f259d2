// hv_picture_id.h - the tests a picture reference must pass before it is written.
#pragma once

#include <cstddef>

// 1 to 128 characters of letters, digits, "-", ".", "@" and "_".
bool IsPictureContentId(const char* id, size_t length);
// A site-relative path: "/" but not "//" or "/\", 1 to 2,048 bytes, printable
// ASCII without blanks, quotes, "<", ">", "\" or backquote.
bool IsSitePath(const char* path, size_t length);
