// hv_charset_decode.cpp - iconv conversion with U+FFFD for bad bytes, ICU charset
// detection, and the fixed table of mail charset names.
#include "mail/hv_charset_decode.h"

#include "core/hv_text_buffer.h"
#include "core/hv_text_convert.h"

#include <errno.h>
#include <iconv.h>
#include <strings.h>
#include <unicode/ucsdet.h>

#include <cstring>

namespace {

// The names mail carries, in the order they are searched, with the iconv name of the
// code page each stands for.
struct CharsetRow {
    // Matched byte for byte with strcmp, so a row answers to the lower-case spelling it holds and
    // to no other.
    const char* name;
    const char* iconvName;
};
// Some older names lead to a wider code page than they denote: gb2312 goes to CP936, shift_jis to
// CP932 and euc-kr to CP949, so characters outside the named standard but within the wider page
// still convert.
const CharsetRow kCharsetTable[] = {
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-jp-2", "ISO-2022-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-kr", "ISO-2022-KR"},
    {"shift_jis", "CP932"},
    {"shift-jis", "CP932"},
    {"sjis", "CP932"},
    {"x-sjis", "CP932"},
    {"windows-31j", "CP932"},
    {"cp932", "CP932"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"gb2312", "CP936"},
    {"gbk", "CP936"},
    {"cp936", "CP936"},
    {"x-gbk", "CP936"},
    {"euc-cn", "CP936"},
    {"gb18030", "GB18030"},
    {"big5", "CP950"},
    {"big5-hkscs", "CP950"},
    {"cp950", "CP950"},
    {"euc-kr", "CP949"},
    {"euckr", "CP949"},
    {"ks_c_5601-1987", "CP949"},
    {"cp949", "CP949"},
    {"koi8-r", "KOI8-R"},
    {"koi8-u", "KOI8-U"},
    {"ibm866", "CP866"},
    {"cp866", "CP866"},
    {"tis-620", "CP874"},
    {"windows-874", "CP874"},
    {"windows-1250", "CP1250"},
    {"windows-1251", "CP1251"},
    {"windows-1252", "CP1252"},
    {"windows-1253", "CP1253"},
    {"windows-1254", "CP1254"},
    {"windows-1255", "CP1255"},
    {"windows-1256", "CP1256"},
    {"windows-1257", "CP1257"},
    {"windows-1258", "CP1258"},
    {"cp1250", "CP1250"},
    {"cp1251", "CP1251"},
    {"cp1252", "CP1252"},
    {"iso-8859-1", "ISO-8859-1"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-9", "ISO-8859-9"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-15", "ISO-8859-15"},
    {"utf-8", "UTF-8"},
    {"us-ascii", "ASCII"},
};
// Adding or removing a row fails the build here until the count is changed too; the header's text
// names the same 56.
static_assert(sizeof(kCharsetTable) / sizeof(kCharsetTable[0]) == 56, "56 charset names");

// 2^31 - 16. A length at this limit plus the 16 spare bytes reserved in ConvertCharsetLenient
// makes 2147483648, one past INT32_MAX, so that sum has to be formed in 64 bits and capped before
// the cast.
constexpr int64_t kMaxConvertBytes = 2147483632;
const char kReplacement[] = "\xEF\xBF\xBD";

bool IsUtf8Name(const char* name)
{
    return strcasecmp(name, "utf-8") == 0 || strcasecmp(name, "utf8") == 0;
}

// Lenient UTF-8 to UTF-8: valid sequences copied, each bad byte one U+FFFD, an
// incomplete sequence at the end dropped.
int CopyUtf8Lenient(const char* data, int64_t length, TextBuffer* out, int64_t* invalid)
{
    // For the bytes 41 FF 42, the first run copies 41, FF becomes one U+FFFD and adds 1 to the
    // count, and the next run copies 42.
    int64_t i = 0;
    while (i < length) {
        int64_t left = length - i;
        int32_t avail = left > 8 ? 8 : static_cast<int32_t>(left);
        // The remainder is capped so that the run fits the int32_t that Append takes; bytes beyond
        // the cap are left to the next turn.
        size_t run = ValidUtf8PrefixLength(reinterpret_cast<const unsigned char*>(data + i),
                                           static_cast<size_t>(left > INT32_MAX ? INT32_MAX : left));
        if (run > 0) {
            out->Append(data + i, static_cast<int32_t>(run));
            i += static_cast<int64_t>(run);
            continue;
        }
        int32_t consumed = 0;
        int32_t rc = CheckUtf8Sequence(data + i, avail, &consumed);
        (void)rc;
        // A lead byte whose continuation was cut off by the end of the data.
        unsigned char c = static_cast<unsigned char>(data[i]);
        int need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        // With E2 82 as the last two bytes, need is 3, left is 2 and 82 is a continuation byte, so
        // the loop ends with no replacement and no count. With E2 41 the second byte is no
        // continuation, so E2 is replaced and 41 is copied on the next turn.
        if (need && left < need) {
            bool prefix = true;
            for (int64_t k = 1; k < left; k++)
                if ((static_cast<unsigned char>(data[i + k]) & 0xC0) != 0x80) prefix = false;
            if (prefix) break;
        }
        out->Append(kReplacement, 3);
        if (invalid) (*invalid)++;
        // Moving on by a single byte keeps a valid character that starts right after the bad one.
        i++;
    }
    return out->Failed() ? -1 : 1;
}

// The charset ICU judges most likely for the bytes, or null.
bool DetectCharset(const char* data, int64_t length, char* name, size_t nameSize)
{
    UErrorCode status = U_ZERO_ERROR;
    UCharsetDetector* det = ucsdet_open(&status);
    if (U_FAILURE(status)) return false;
    bool found = false;
    // Detection reads a sample; a few hundred KiB decide as well as megabytes.
    int32_t sample = length > 262144 ? 262144 : static_cast<int32_t>(length);
    ucsdet_setText(det, data, sample, &status);
    const UCharsetMatch* match = U_SUCCESS(status) ? ucsdet_detect(det, &status) : nullptr;
    if (U_SUCCESS(status) && match) {
        const char* n = ucsdet_getName(match, &status);
        int32_t confidence = ucsdet_getConfidence(match, &status);
        // A confidence below 10 on ICU's scale of 100 counts as no result. The length test leaves
        // room for the terminating zero, which strcpy does not check.
        if (U_SUCCESS(status) && n && confidence >= 10 && strlen(n) < nameSize) {
            // The name belongs to the detector's match, so it must be copied before ucsdet_close.
            strcpy(name, n);
            found = true;
        }
    }
    ucsdet_close(det);
    return found;
}

// ESC (0x1B) rules a text out because the ISO-2022 charsets use 7-bit bytes and switch character
// sets by escape sequences; without this test ISO-2022-JP mail would pass as ASCII and come
// through undecoded.
bool IsPlainAscii(const char* data, int64_t length)
{
    for (int64_t i = 0; i < length; i++)
        if (static_cast<unsigned char>(data[i]) >= 0x80 || data[i] == 0x1B) return false;
    return true;
}

}  // namespace

int64_t CountUtf8Characters(const char* text, int64_t length)
{
    // Continuation bytes have the form 10xxxxxx and are skipped, so the three bytes E2 82 AC count
    // as one character.
    int64_t n = 0;
    for (int64_t i = 0; i < length; i++)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) n++;
    return n;
}

int ConvertCharsetLenient(const char* data, int64_t length, const char* charset, TextBuffer* out, int64_t* invalid)
{
    // Emptied before the arguments are judged, so a refusal leaves no earlier text behind; data
    // must therefore not point into out.
    out->Free();
    if (invalid) *invalid = 0;
    if (!charset || !*charset || length < 0 || length > kMaxConvertBytes) return 0;
    // Empty input succeeds before the charset name is looked up, so even an unknown name gives 1
    // here.
    if (length == 0) return 1;
    // Room for the usual size; growth doubles from there.
    out->Reserve(length + 16 > TextBuffer::kMaxLength ? TextBuffer::kMaxLength : static_cast<int32_t>(length + 16));
    if (IsUtf8Name(charset)) return CopyUtf8Lenient(data, length, out, invalid);
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
    char chunk[16384];
    char* in = const_cast<char*>(data);
    size_t inLeft = static_cast<size_t>(length);
    while (inLeft > 0 && !out->Failed()) {
        char* o = chunk;
        size_t oLeft = sizeof chunk;
        // iconv advances the pointers and lowers the counters even when it stops with an error, so
        // the part converted before the fault is appended first and the error is judged
        // afterwards.
        size_t rc = iconv(cd, &in, &inLeft, &o, &oLeft);
        out->Append(chunk, static_cast<int32_t>(o - chunk));
        if (rc != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        if (errno == EINVAL) break;  // cut inside a character at the end
        // EILSEQ: one byte the charset cannot map.
        out->Append(kReplacement, 3);
        if (invalid) (*invalid)++;
        // iconv leaves the input pointer at the offending byte; without this step the next call
        // would stop there again and the loop would not end.
        in++;
        inLeft--;
    }
    // Flush the shift state of stateful charsets.
    char* o = chunk;
    size_t oLeft = sizeof chunk;
    iconv(cd, nullptr, nullptr, &o, &oLeft);
    out->Append(chunk, static_cast<int32_t>(o - chunk));
    iconv_close(cd);
    return out->Failed() ? -1 : 1;
}

int DecodeWithCharsetTable(const char* data, int64_t length, const char* declaredCharset, int64_t limit,
                           TextBuffer* out)
{
    out->Free();
    if (!declaredCharset || length > kMaxConvertBytes) return 0;
    for (const CharsetRow& row : kCharsetTable) {
        if (strcmp(row.name, declaredCharset) != 0) continue;
        // No count of replaced bytes is asked for, so text containing U+FFFD is accepted as well.
        int rc = ConvertCharsetLenient(data, length, row.iconvName, out, nullptr);
        if (rc != 1) return rc < 0 ? -1 : 0;
        // The limit is in characters, not bytes, and text above it is dropped whole, not
        // shortened.
        int64_t chars = CountUtf8Characters(out->CStr(), out->Length());
        if (chars >= 1 && chars <= limit) return 1;
        out->Free();
        return 0;
    }
    return 0;
}

int DecodeTextToUtf8(const char* data, int64_t length, const char* declaredCharset, TextBuffer* out)
{
    out->Free();
    if (!data || length <= 0) return 0;
    const char* declared = declaredCharset && *declaredCharset ? declaredCharset : nullptr;
    int64_t invalid = 0;
    // Plain ASCII reads the same in every charset mail uses.
    if (IsPlainAscii(data, length)) {
        out->Assign(data, static_cast<int32_t>(length));
        return out->Failed() ? -1 : 1;
    }
    if (declared) {
        int rc = ConvertCharsetLenient(data, length, declared, out, &invalid);
        if (rc < 0) return -1;
        if (rc == 1 && invalid == 0 && out->Length() > 0) return 1;
    } else {
        int rc = CopyUtf8Lenient(data, length, out, &invalid);
        if (rc < 0) return -1;
        // The length test matters as well: a lone E2 is dropped as an incomplete sequence, which
        // leaves invalid at 0 with no text, and the later attempts must still run.
        if (invalid == 0 && out->Length() > 0) return 1;
    }
    char detected[64];
    if (DetectCharset(data, length, detected, sizeof detected)) {
        int rc = ConvertCharsetLenient(data, length, detected, out, &invalid);
        if (rc < 0) return -1;
        // Replaced bytes are tolerated here, unlike in the first attempt. A detected name that
        // iconv does not know gives 0 and falls through to the table.
        if (rc == 1 && out->Length() > 0) return 1;
    }
    // INT64_MAX switches the character limit off; without a declared charset the call returns 0 at
    // once.
    int rc = DecodeWithCharsetTable(data, length, declared, INT64_MAX, out);
    if (rc != 0) return rc;
    rc = ConvertCharsetLenient(data, length, declared ? declared : "UTF-8", out, nullptr);
    if (rc < 0) return -1;
    // A declared name unknown to iconv gives 0, and the bytes are then read as UTF-8, which does
    // not depend on iconv.
    if (rc == 0) rc = ConvertCharsetLenient(data, length, "UTF-8", out, nullptr);
    if (rc < 0) return -1;
    return out->Length() > 0 ? 1 : 0;
}
