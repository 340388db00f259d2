// hv_json_text.cpp - JSON string escaping, unescaping and field picking
// (see hv_json_text.h). Works straight on the text; no document tree is built.
#include "core/hv_json_text.h"

#include <cstdio>
#include <cstring>

#include "core/hv_text_buffer.h"

namespace {

// Sizes the search pattern in JsonGetString: 61 bytes of name, two quotes and the NUL make 64.
constexpr int32_t kMaxNameLength = 61;

// NUL is not a space, so the skipping loops in JsonGetString stop at the end of the text.
bool IsJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Gives -1 for every other byte, NUL included, which lets ParseHex4 stop at the end of a short
// string.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The three bytes are U+FFFD, the replacement character, in UTF-8.
void AppendReplacement(TextBuffer* target)
{
    target->Append("\xEF\xBF\xBD", 3);
}

// End of a string value that starts at p: the next double quote not escaped by a
// backslash, or the end of the text (a backslash as the last character ends it too).
const char* StringValueEnd(const char* p)
{
    while (*p && *p != '"') {
        if (*p == '\\') {
            if (!p[1]) return p;
            p += 2;
        } else {
            p++;
        }
    }
    return p;
}

}  // namespace

// Writes only the content; the caller adds the surrounding quotes. Bytes from 0x80 up pass
// unchanged, so UTF-8 text stays as it is.
void JsonEscapeAppend(TextBuffer* target, const void* bytes, int32_t length)
{
    if (!target || !bytes || length <= 0) return;
    // Unsigned matters here: as signed chars, bytes from 0x80 up would be negative and fall under
    // the 0x20 test.
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    int32_t runStart = 0;  // bytes that pass unchanged are appended as one run
    for (int32_t i = 0; i < length; i++) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        target->Append(p + runStart, i - runStart);
        runStart = i + 1;
        switch (c) {
        case '\b': target->Append("\\b", 2); break;
        case '\t': target->Append("\\t", 2); break;
        case '\n': target->Append("\\n", 2); break;
        case '\f': target->Append("\\f", 2); break;
        case '\r': target->Append("\\r", 2); break;
        case '"': target->Append("\\\"", 2); break;
        case '\\': target->Append("\\\\", 2); break;
        default: {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            target->Append(escape, 6);
        }
        }
    }
    target->Append(p + runStart, length - runStart);
}

// Encodes one code point as UTF-8, six bits to each continuation byte: U+20AC takes the three-byte
// branch and gives E2 82 AC. Surrogates are not refused here; JsonUnescapeAppend sorts them out
// before it calls.
void JsonAppendCodePoint(TextBuffer* target, uint32_t cp)
{
    if (!target) return;
    unsigned char out[4];
    int32_t n;
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp <= 0xFFFF) {
        out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        out[0] = static_cast<unsigned char>(0xF0 | ((cp >> 18) & 0x07));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    target->Append(out, n);
}

// Takes digits of either case, "00e9" giving 233, and returns -1 at the first other byte. It knows
// no end, so a caller with bounded text checks that four bytes are left.
int32_t ParseHex4(const char* four)
{
    if (!four) return -1;
    int32_t value = 0;
    for (int i = 0; i < 4; i++) {
        const int h = HexDigit(four[i]);
        if (h < 0) return -1;
        value = value * 16 + h;
    }
    return value;
}

// Decodes the raw bytes between the quotes into target, after what it already holds. Plain
// stretches are copied whole up to the next backslash; each pass of the loop then consumes one
// escape.
void JsonUnescapeAppend(TextBuffer* target, const char* start, const char* end)
{
    if (!target || !start || !end) return;
    const char* p = start;
    while (p < end) {
        const char* slash = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
        if (!slash) {
            target->Append(p, static_cast<int32_t>(end - p));
            return;
        }
        target->Append(p, static_cast<int32_t>(slash - p));
        p = slash;
        if (p + 1 >= end) return;  // a lone backslash at the end is dropped
        const char kind = p[1];
        switch (kind) {
        case 'b':
            target->AppendChar('\b');
            p += 2;
            continue;
        case 'f':
            target->AppendChar('\f');
            p += 2;
            continue;
        case 'n':
            target->AppendChar('\n');
            p += 2;
            continue;
        case 'r':
            target->AppendChar('\r');
            p += 2;
            continue;
        case 't':
            target->AppendChar('\t');
            p += 2;
            continue;
        case 'u': break;
        // Covers the quote, backslash and slash escapes, which stand for themselves; an unknown
        // escape likewise keeps its letter and loses the backslash.
        default:
            target->AppendChar(kind);
            p += 2;
            continue;
        }
        if (end - p < 6) {  // too short for four digits: drop the "\u"
            p += 2;
            continue;
        }
        const int32_t value = ParseHex4(p + 2);
        if (value < 0) {
            target->AppendChar('?');
            p += 2;
            continue;
        }
        if (value >= 0xD800 && value <= 0xDBFF && end - p >= 12 && p[6] == '\\' && p[7] == 'u') {
            const int32_t low = ParseHex4(p + 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                JsonAppendCodePoint(target, 0x10000u + ((static_cast<uint32_t>(value) - 0xD800u) << 10) +
                                                (static_cast<uint32_t>(low) - 0xDC00u));
                p += 12;
                continue;
            }
        }
        // An escaped zero is replaced too, since as a real NUL it would cut the text short for
        // anyone reading it as a C string. Unpaired surrogates have no valid UTF-8 form.
        if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) {
            AppendReplacement(target);
        } else {
            JsonAppendCodePoint(target, static_cast<uint32_t>(value));
        }
        p += 6;
    }
}

// Searches the NUL-terminated text for the quoted name followed by a colon and a string. Hits that
// are values, or whose value is no string, are passed over: {"id":5,"x":{"id":"7"}} gives "7" for
// id. On 0 target is unchanged. json must not lie in target's storage, which is overwritten while
// the value is read.
int32_t JsonGetString(const char* json, const char* name, TextBuffer* target)
{
    if (!json || !name || !target) return 0;
    const size_t nameLength = std::strlen(name);
    if (nameLength > static_cast<size_t>(kMaxNameLength)) return 0;
    char pattern[kMaxNameLength + 3];
    pattern[0] = '"';
    std::memcpy(pattern + 1, name, nameLength);
    pattern[nameLength + 1] = '"';
    pattern[nameLength + 2] = 0;

    const char* from = json;
    while (const char* hit = std::strstr(from, pattern)) {
        const char* p = hit + nameLength + 2;
        from = p;  // a failed match searches on from just after this occurrence
        while (IsJsonSpace(*p)) p++;
        if (*p != ':') continue;
        p++;
        while (IsJsonSpace(*p)) p++;
        if (*p != '"') continue;
        const char* value = p + 1;
        // The end is found on the raw text, before decoding, so an escaped quote does not end the
        // value. A string without a closing quote runs to the end of the text and still counts as
        // found.
        const char* valueEnd = StringValueEnd(value);
        // Empty the target but keep its storage; a failed target starts afresh.
        if (target->data) {
            target->length = 0;
            target->data[0] = 0;
            target->flags &= ~TextBuffer::kFailed;
        } else {
            target->Free();
        }
        JsonUnescapeAppend(target, value, valueEnd);
        return 1;
    }
    return 0;
}

// Call it repeatedly to walk the objects of an array: for [{"a":1},{"b":2}] the first call leaves
// the cursor on the comma, the second finds {"b":2}. What stands before the next '{' is skipped
// unread, and nested objects stay inside the one returned.
int32_t JsonNextObject(const char** cursor, const char* end, const char** objectStart, const char** objectEnd)
{
    if (!cursor || !*cursor || !end) return 0;
    const char* p = *cursor;
    if (p >= end) {
        *cursor = end;
        return 0;
    }
    const char* open = static_cast<const char*>(std::memchr(p, '{', static_cast<size_t>(end - p)));
    if (!open) {
        *cursor = end;
        return 0;
    }
    int32_t depth = 0;
    // Braces inside strings must not change the depth, so "}" in a value does not end the object.
    bool inString = false;
    for (p = open; p < end; p++) {
        const char c = *p;
        if (inString) {
            if (c == '\\') {
                p++;  // skips the escaped character
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{') {
            depth++;
        } else if (c == '}') {
            // The scan starts on the opening brace, so depth is at least 1 here, and 1 means this
            // brace closes the outermost object.
            if (depth == 1) {
                if (objectStart) *objectStart = open;
                if (objectEnd) *objectEnd = p + 1;
                *cursor = p + 1;
                return 1;
            }
            depth--;
        }
    }
    *cursor = end;  // a backslash as the last character may have stepped past end
    return 0;
}

// target must have room for kErrorTextSize bytes. A longer message is cut by bytes to leave space
// for the NUL, and a null message leaves the old text standing.
void CopyErrorText(char* target, const char* message)
{
    if (!target || !message) return;
    const size_t n = strnlen(message, kErrorTextSize - 1);
    std::memcpy(target, message, n);
    target[n] = 0;
}
