// hv_knowledge_decode.cpp - encoding recognition and the strict decoders of knowledge files.
#include "knowledge/hv_knowledge_decode.h"

#include <string.h>

#include "core/hv_text_buffer.h"

namespace {

const char kOutOfMemory[] = "out of memory - tried again later";

// Writes one to four bytes at the sink's end with neither a bounds check nor a NUL; the caller has
// reserved the room. U+20AC, for example, takes the third branch and becomes E2 82 AC.
void PutUtf8(CodePointSink* sink, uint32_t cp)
{
    char* o = sink->data + sink->length;
    if (cp < 0x80) {
        o[0] = (char)cp;
        sink->length += 1;
    } else if (cp < 0x800) {
        o[0] = (char)(0xC0 | (cp >> 6));
        o[1] = (char)(0x80 | (cp & 0x3F));
        sink->length += 2;
    } else if (cp < 0x10000) {
        o[0] = (char)(0xE0 | (cp >> 12));
        o[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        o[2] = (char)(0x80 | (cp & 0x3F));
        sink->length += 3;
    } else {
        o[0] = (char)(0xF0 | (cp >> 18));
        o[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
        o[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
        o[3] = (char)(0x80 | (cp & 0x3F));
        sink->length += 4;
    }
}

bool InRange(unsigned char c, unsigned char lo, unsigned char hi)
{
    return c >= lo && c <= hi;
}

// Going through AppendCodePointUtf8 also clears the CR state, so an LF that follows a CR and a bad
// byte is kept as a line end of its own.
void ReplaceInvalid(CodePointSink* sink)
{
    sink->replaced = 1;
    AppendCodePointUtf8(sink, 0xFFFD);
}

// Tests eight bytes at once: subtracting 1 sets the top bit of a zero byte, and ~v rules out bytes
// that had it already. A borrow can mark a neighbouring 01 as well, but only next to a real zero,
// so the yes or no is exact.
bool HasZeroByte(uint64_t v)
{
    return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0;
}

void DecodeUtf8(const unsigned char* p, size_t n, CodePointSink* sink)
{
    char* out = sink->data;
    size_t length = sink->length;
    size_t i = 0;
    while (i < n) {
        // Eight plain ASCII bytes without CR or NUL at a time: they pass unchanged.
        if (!sink->afterCarriageReturn) {
            // The block copy is skipped while a CR is pending, because a leading LF would then
            // have to be dropped.
            while (i + 8 <= n) {
                uint64_t v;
                memcpy(&v, p + i, 8);
                // Leaves the block to the byte-wise path when it holds a non-ASCII byte, a NUL or
                // a CR; the XOR turns each CR into zero so that the same test finds it.
                if ((v & 0x8080808080808080ull) || HasZeroByte(v) || HasZeroByte(v ^ 0x0D0D0D0D0D0D0D0Dull)) break;
                memcpy(out + length, &v, 8);
                length += 8;
                i += 8;
            }
            // The block loop may have used up the input, and p[i] would then lie past its end.
            if (i >= n) break;
        }
        unsigned char c = p[i];
        if (c < 0x80 && c != '\r' && c != 0) {
            // Only the first LF after a CR is dropped, since the flag is cleared either way: CR LF
            // LF comes out as two LFs.
            if (!(sink->afterCarriageReturn && c == '\n')) out[length++] = (char)c;
            sink->afterCarriageReturn = 0;
            i++;
            continue;
        }
        uint32_t cp;
        // Plain ASCII was handled above, so a length of 1 here means CR or NUL, and 0 means an
        // invalid byte.
        size_t used = DecodeUtf8Sequence(p + i, n - i, &cp);
        if (used > 1) {
            // A well-formed sequence is its own UTF-8.
            for (size_t k = 0; k < used; k++) out[length++] = (char)p[i + k];
            sink->afterCarriageReturn = 0;
            i += used;
            continue;
        }
        // The helpers append at sink->length, so the local count is written back before the call
        // and read again after it.
        sink->length = length;
        if (used == 0)
            ReplaceInvalid(sink);
        else
            AppendCodePointUtf8(sink, cp);
        length = sink->length;
        // An invalid byte advances by one only, so decoding resumes at the very next byte: E2 82
        // 41 gives two U+FFFD and then "A". Three output bytes per input byte is thus the worst
        // case, and the buffer is sized for it.
        i += used ? used : 1;
    }
    sink->length = length;
}

void DecodeUtf16(const unsigned char* p, size_t n, bool bigEndian, CodePointSink* sink)
{
    auto unit = [&](size_t at) -> uint32_t {
        return bigEndian ? (uint32_t)(p[at] << 8 | p[at + 1]) : (uint32_t)(p[at + 1] << 8 | p[at]);
    };
    size_t i = 0;
    while (i + 1 < n) {
        uint32_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < n) {
                // The second unit is read without advancing. If it isn't a low surrogate, only the
                // first unit is replaced and the second is decoded on its own in the next round.
                uint32_t low = unit(i);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    i += 2;
                    // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
                    // U+1F600.
                    AppendCodePointUtf8(sink, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                    continue;
                }
            }
            ReplaceInvalid(sink);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            ReplaceInvalid(sink);
        } else {
            AppendCodePointUtf8(sink, u);
        }
    }
    // An odd byte at the end can't form a unit and is shown as one replacement.
    if (i < n) ReplaceInvalid(sink);
}

}  // namespace

void AppendCodePointUtf8(CodePointSink* sink, uint32_t cp)
{
    if (cp == '\r') {
        // The LF is written at once and the flag remembers the CR, so no look-ahead is needed and
        // a lone CR still ends a line.
        sink->data[sink->length++] = '\n';
        sink->afterCarriageReturn = 1;
        return;
    }
    if (cp == '\n' && sink->afterCarriageReturn) {
        sink->afterCarriageReturn = 0;
        return;
    }
    sink->afterCarriageReturn = 0;
    if (cp == 0) {
        sink->replaced = 1;
        cp = 0xFFFD;
    }
    PutUtf8(sink, cp);
}

size_t DecodeUtf8Sequence(const unsigned char* p, size_t n, uint32_t* codePoint)
{
    if (n == 0) return 0;
    unsigned char c = p[0];
    if (c < 0x80) {
        *codePoint = c;
        return 1;
    }
    size_t need;
    // The bounds for the second byte are narrowed for some lead bytes: E0 and F0 to exclude
    // overlong forms, ED to exclude surrogates, F4 to stay within U+10FFFF. Lead bytes C0, C1 and
    // F5 upwards match no branch.
    unsigned char lo = 0x80, hi = 0xBF;
    uint32_t cp;
    if (InRange(c, 0xC2, 0xDF))
        need = 1, cp = c & 0x1F;
    else if (c == 0xE0)
        need = 2, lo = 0xA0, cp = c & 0x0F;
    else if (InRange(c, 0xE1, 0xEC) || InRange(c, 0xEE, 0xEF))
        need = 2, cp = c & 0x0F;
    else if (c == 0xED)
        need = 2, hi = 0x9F, cp = c & 0x0F;
    else if (c == 0xF0)
        need = 3, lo = 0x90, cp = c & 0x07;
    else if (InRange(c, 0xF1, 0xF3))
        need = 3, cp = c & 0x07;
    else if (c == 0xF4)
        need = 3, hi = 0x8F, cp = c & 0x07;
    else
        return 0;
    // A sequence cut off by the end of the input counts as invalid, and *codePoint stays unset.
    if (n < need + 1) return 0;
    for (size_t k = 1; k <= need; k++) {
        unsigned char b = p[k];
        if (k == 1 ? !InRange(b, lo, hi) : !InRange(b, 0x80, 0xBF)) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    *codePoint = cp;
    return need + 1;
}

int RecognizeKnowledgeEncoding(const unsigned char* p, size_t size, size_t* skip)
{
    *skip = 0;
    if (size > 2 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        *skip = 3;
        return kKnowledgeUtf8;
    }
    if (size < 2) return kKnowledgeUtf8;
    if (p[0] == 0xFF && p[1] == 0xFE) {
        // The UTF-32 mark FF FE 00 00 begins with the UTF-16 one, so it has to be tested before
        // UTF-16 is accepted.
        if (size >= 4 && p[2] == 0 && p[3] == 0) return kKnowledgeUtf32Refused;
        *skip = 2;
        return kKnowledgeUtf16Le;
    }
    if (p[0] == 0xFE && p[1] == 0xFF) {
        *skip = 2;
        return kKnowledgeUtf16Be;
    }
    if (size >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0xFE && p[3] == 0xFF) return kKnowledgeUtf32Refused;
    size_t sample = size < 4096 ? size : 4096;
    size_t nuls = 0;
    for (size_t i = 0; i < sample; i++) nuls += p[i] == 0;
    // More than a tenth of the sample must be NUL: of 4096 bytes, 409 still pass as UTF-8 and 410
    // are refused. ASCII text stored as UTF-16 is about half NULs.
    return nuls * 10 > sample ? kKnowledgeBinaryRefused : kKnowledgeUtf8;
}

const char* DecodeKnowledgeText(const unsigned char* bytes, size_t size, TextBuffer* text, int* replaced,
                                int32_t* textClass)
{
    *replaced = 0;
    size_t skip;
    int encoding = RecognizeKnowledgeEncoding(bytes, size, &skip);
    if (encoding == kKnowledgeUtf32Refused) {
        *textClass = 3;
        return "UTF-32 text is not read - save it as UTF-8";
    }
    if (encoding == kKnowledgeBinaryRefused) {
        *textClass = 3;
        return "it looks like UTF-16 without a byte order mark, or binary data - save it as UTF-8";
    }
    size_t n = size - skip;
    // Dividing the limit, rather than multiplying n, keeps the test free of overflow and makes the
    // 3 * n casts below fit an int32_t.
    if (n > (size_t)TextBuffer::kMaxLength / 3) {
        *textClass = 3;
        return "it is larger than 4 MB";
    }
    // Decoded straight into the caller's buffer, which keeps its storage: a
    // scan reading file after file then allocates once instead of per file.
    if (text->data) {
        text->length = 0;
        text->data[0] = 0;
    }
    text->flags &= ~TextBuffer::kFailed;
    // An empty file, or one with only a byte order mark, succeeds here with empty text; text->data
    // may still be null in that case.
    if (n == 0) return nullptr;
    text->Reserve((int32_t)(3 * n));
    // Storage and capacity are checked directly, because the decoders write without any bounds
    // check of their own.
    if (!text->data || text->capacity < (int32_t)(3 * n)) {
        *textClass = 2;
        return kOutOfMemory;
    }
    CodePointSink sink = {text->data, 0, 0, 0};
    if (encoding == kKnowledgeUtf8)
        DecodeUtf8(bytes + skip, n, &sink);
    else
        DecodeUtf16(bytes + skip, n, encoding == kKnowledgeUtf16Be, &sink);
    sink.data[sink.length] = 0;
    text->length = (int32_t)sink.length;
    *replaced = sink.replaced;
    return nullptr;
}
