// hv_html_tokenizer.h - the forgiving HTML tokenizer shared by the converter's passes.
//
// It never fails: text comes out as clean code points (UTF-8 repaired, references
// decoded, line ends normalised, controls removed), tags as parsed records with raw
// attribute values, and markup that is not a tag is dropped and counted. An
// unterminated tag or comment ends the input. Every search is a forward scan, so a
// pass is linear in the input.
#pragma once

#include "mail/hv_html_buffers.h"
#include "mail/hv_mail_counters.h"

#include <cstddef>
#include <cstdint>

struct HtmlAttribute {
    char name[12];  // lower-cased, cut to 11 characters
    size_t nameLength;
    const char* value;  // raw, points into the input
    size_t valueLength;
};

struct HtmlTag {
    static constexpr int kMaxAttributes = 16;
    bool end;
    bool selfClosing;
    char name[33];  // lower-cased ASCII letters, cut to 32 characters
    size_t nameLength;
    HtmlAttribute attributes[kMaxAttributes];
    int count;
    int extra;  // attributes beyond the kept ones

    // The first attribute with exactly this (lower-case) name, or null.
    const HtmlAttribute* Find(const char* attributeName, size_t nameLength) const;
    template <size_t N> const HtmlAttribute* Find(const char (&attributeName)[N]) const
    {
        return Find(attributeName, N - 1);
    }
};

// The converter's side of the tokenizer.
class HtmlTokenHandler {
public:
    virtual ~HtmlTokenHandler() = default;
    virtual void OnText(const uint32_t* text, size_t length) = 0;
    virtual void OnStartTag(const HtmlTag& tag) = 0;
    virtual void OnEndTag(const HtmlTag& tag) = 0;
};

// Runs the tokenizer; the pending-text buffer's failure is reported through *failed.
void TokenizeHtml(const char* html, size_t length, bool rich, HtmlTokenHandler* handler, hvmail_rich_counters* counters,
                  bool* failed);

// Parses a tag at html[pos] == '<'; returns the position after its '>' or -1.
long long ParseHtmlTag(const char* html, size_t length, size_t pos, HtmlTag* tag);

// Decodes a text or attribute span to code points (references, line ends, controls).
void DecodeHtmlSpan(const char* bytes, size_t length, CodePoints* out, hvmail_rich_counters* counters);

// Attribute operations.
constexpr size_t kAttributeValueMax = 16384;
constexpr size_t kLongValueMax = 7340032;
// The decoded value as UTF-8; false (nothing written) when the raw value is too long.
bool DecodeAttributeValue(const HtmlAttribute& attribute, HtmlBytes* out, hvmail_rich_counters* counters);
// The data-URI case: references decoded, CR LF and lone CR made LF, other controls dropped.
bool DecodeLongAttributeValue(const HtmlAttribute& attribute, HtmlBytes* out);
// Leading blanks, then digits; stops growing above 999,999; -1 when there is no digit.
long ReadPlainInteger(const char* bytes, size_t length);
bool ContainsNoCase(const char* bytes, size_t length, const char* needle);
bool IsHtmlBlank(uint32_t c);
void TrimHtmlBlanks(const char** bytes, size_t* length);
// Alt text: controls skipped, words joined by one space, at most 250 code points.
void NormaliseAltText(const uint32_t* text, size_t length, CodePoints* out);
// True for 0-8, 11-31 and 127-159: code points never written.
inline bool IsRemovedControl(uint32_t c)
{
    return c <= 8 || (c >= 11 && c <= 31) || (c >= 127 && c <= 159);
}
