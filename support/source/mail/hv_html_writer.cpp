// hv_html_writer.cpp - the HTML output writer and the escaping every written text goes through.
#include "mail/hv_html_writer.h"

#include "mail/hv_html_references.h"
#include "mail/hv_html_tokenizer.h"

#include <cstring>

// Output text is reduced to 7-bit HTML here. Code points from the tokenizer or from UTF-8 bytes
// meet in one escaping routine, which appends to the caller's buffer; tags are written around them
// from the fixed element names. Attribute text is copied as it comes, so callers must escape it
// first.
void AppendEscapedCodePoint(HtmlBytes* out, uint32_t cp)
{
    switch (cp) {
    case '"': out->Append("&quot;", 6); return;
    case '&': out->Append("&amp;", 5); return;
    case '\'': out->Append("&#39;", 5); return;
    case '<': out->Append("&lt;", 4); return;
    case '>': out->Append("&gt;", 4); return;
    default: break;
    }
    if (cp == '\t' || cp == '\n' || (cp >= 0x20 && cp <= 0x7E)) {
        out->AppendByte(static_cast<char>(cp));
        return;
    }
    if (IsRemovedControl(cp)) return;
    char ref[16];
    // Digits come out lowest first, so the reference is built backwards from the end: 8364 gives
    // "&#8364;". Even a ten-digit value needs only 13 of the 16 bytes.
    char* p = ref + sizeof ref;
    *--p = ';';
    do {
        *--p = static_cast<char>('0' + cp % 10);
        cp /= 10;
    } while (cp);
    *--p = '#';
    *--p = '&';
    out->Append(p, static_cast<size_t>(ref + sizeof ref - p));
}

void AppendEscapedUtf8(HtmlBytes* out, const char* bytes, size_t length)
{
    const unsigned char* u = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < length) AppendEscapedCodePoint(out, DecodeUtf8At(u, length, &i, nullptr));
}

void HtmlOutputWriter::StartTag(HtmlElement element, const char* attributes, size_t length)
{
    const char* name = ElementName(element);
    out_->AppendByte('<');
    out_->AppendStr(name);
    out_->Append(attributes, length);
    out_->AppendByte('>');
}

void HtmlOutputWriter::EndTag(HtmlElement element)
{
    const char* name = ElementName(element);
    out_->Append("</", 2);
    out_->AppendStr(name);
    out_->AppendByte('>');
}

void HtmlOutputWriter::Text(const uint32_t* text, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        uint32_t cp = text[i];
        // Plain characters skip the call; this test must exclude the same five specials that
        // AppendEscapedCodePoint replaces.
        if (cp >= 0x20 && cp <= 0x7E && cp != '"' && cp != '&' && cp != '\'' && cp != '<' && cp != '>')
            out_->AppendByte(static_cast<char>(cp));
        else
            AppendEscapedCodePoint(out_, cp);
    }
}
