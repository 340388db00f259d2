// test_html_vocabulary.cpp - tag classes by state and the named reference tables.
#include "core/hv_text_buffer.h"
#include "mail/hv_html_references.h"
#include "mail/hv_html_vocabulary.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Pins down two lookups used on HTML names: the class ClassifyTag gives a tag, and the code point
// and end position ParseCharReference finds for a character reference. Both take an explicit
// length, and the helper here measures a C string for the first and defaults to the non-rich
// state. Some names are looked up in both states, because the rich flag changes their class.
TagClass Classify(const char* name, bool rich = false)
{
    return ClassifyTag(name, strlen(name), rich);
}

TEST(HtmlVocabulary, ClassesAndRichLookups)
{
    // The lists in this test are checked without the rich flag, and each failure prints the name
    // concerned.
    const char* paragraphs[] = {"p",       "div",    "section",    "article", "header", "footer",
                                "address", "figure", "figcaption", "dd",      "dt"};
    for (const char* n : paragraphs) EXPECT_EQ(Classify(n), TagClass::Paragraph) << n;
    const char* raw[] = {"script", "style", "iframe", "noscript", "noembed", "noframes", "xmp", "title", "textarea"};
    for (const char* n : raw) EXPECT_EQ(Classify(n), TagClass::DropRawText) << n;
    const char* drop[] = {"frameset", "object", "applet", "template", "select", "button",
                          "form",     "audio",  "video",  "canvas",   "map"};
    for (const char* n : drop) EXPECT_EQ(Classify(n), TagClass::Drop) << n;
    const char* voids[] = {"frame", "embed", "input", "meta", "link", "base"};
    for (const char* n : voids) EXPECT_EQ(Classify(n), TagClass::DropVoid) << n;
    EXPECT_EQ(Classify("h2"), TagClass::Heading3);
    EXPECT_EQ(Classify("h6"), TagClass::Heading5);
    EXPECT_EQ(Classify("del"), TagClass::Strike);
    EXPECT_EQ(Classify("plaintext"), TagClass::DropPlaintext);
    EXPECT_EQ(Classify("svg"), TagClass::DropForeign);
    EXPECT_EQ(Classify("option"), TagClass::DropOption);
    EXPECT_EQ(Classify("tbody"), TagClass::Unwrap);
    // The same name in both states: table is unwrapped normally and becomes a class of its own
    // when rich. Likewise font moves from Unknown to RichFont.
    EXPECT_EQ(Classify("table"), TagClass::Unwrap);
    EXPECT_EQ(Classify("table", true), TagClass::RichTable);
    EXPECT_EQ(Classify("font"), TagClass::Unknown);
    EXPECT_EQ(Classify("font", true), TagClass::RichFont);
    EXPECT_EQ(Classify("center", true), TagClass::RichCenter);
    EXPECT_EQ(Classify("colgroup", true), TagClass::RichColumn);
    EXPECT_EQ(Classify("td", true), TagClass::Cell);
    EXPECT_EQ(Classify("tfoot"), TagClass::Unknown);
    // Length 4 takes in the terminator of the literal, so the lookup must compare the full length
    // and not stop at a NUL.
    EXPECT_EQ(ClassifyTag("pre", 4, false), TagClass::Unknown);  // a NUL inside the name
    EXPECT_EQ(ClassifyTag("", 0, false), TagClass::Unknown);
}

TEST(HtmlReferences, BothTablesAndNumericForms)
{
    // used is the number of bytes consumed, semicolon included if there is one: &#X41 has none and
    // uses 5. 1114112 is one past the last code point, and the eleven-digit number would overflow
    // 32 bits; both give U+FFFD. 128 maps through Windows-1252 to U+20AC, while 141 has no mapping
    // there and is returned as it is.
    struct {
        const char* text;
        uint32_t cp;
        size_t used;
    } cases[] = {
        {"&nbsp;", 0xA0, 6},
        {"&yuml;", 0xFF, 6},
        {"&Yuml;", 0x178, 6},
        {"&diams;", 0x2666, 7},
        {"&rbrace;", 0x7D, 8},
        {"&lang;", 0x2329, 6},
        {"&NewLine;", 0x0A, 9},
        {"&#x1F600;", 0x1F600, 9},
        {"&#X41", 0x41, 5},
        {"&#1114112;", 0xFFFD, 10},
        {"&#128;", 0x20AC, 6},
        {"&#141;", 141, 6},
        {"&#99999999999;", 0xFFFD, 14},
    };
    for (const auto& c : cases) {
        uint32_t cp = 0;
        size_t next = 0;
        // A failed parse must end the test, because cp and next are compared right after it.
        ASSERT_TRUE(ParseCharReference(c.text, strlen(c.text), 0, &cp, &next)) << c.text;
        EXPECT_EQ(cp, c.cp) << c.text;
        // Parsing starts at 0, so the position after the reference equals its length.
        EXPECT_EQ(next, c.used) << c.text;
    }
    // These stay plain text: wrong case, no semicolon on a named reference, no digits after # or
    // x, a lone ampersand, an unlisted name, and a blank inside the name.
    const char* notReferences[] = {"&AMP;", "&amp", "&#;", "&#x;", "&", "&unknown;", "&a b;"};
    for (const char* t : notReferences) {
        uint32_t cp;
        size_t next;
        EXPECT_FALSE(ParseCharReference(t, strlen(t), 0, &cp, &next)) << t;
    }
}

}  // namespace
