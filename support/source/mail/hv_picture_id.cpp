// hv_picture_id.cpp - content id and site path tests for picture sources.
#include "mail/hv_picture_id.h"

// Tests a picture reference byte by byte, as a content id or a path on the same site, without
// changing or copying it; null and empty input fail both tests.
bool IsPictureContentId(const char* id, size_t length)
{
    if (!id || length < 1 || length > 128) return false;
    for (size_t i = 0; i < length; i++) {
        char c = id[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '@' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool IsSitePath(const char* path, size_t length)
{
    if (!path || length < 1 || length > 2048 || path[0] != '/') return false;
    // Browsers read "//host/x" and "/\host/x" as an address on another host.
    if (length > 1 && (path[1] == '/' || path[1] == '\\')) return false;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == '`')
            return false;
    }
    return true;
}
