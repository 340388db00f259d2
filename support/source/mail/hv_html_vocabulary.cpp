// hv_html_vocabulary.cpp - tag classification through one hashed name table per state.
#include "mail/hv_html_vocabulary.h"

#include "mail/hv_name_table.h"

#include <cstring>

namespace {

using TagName = NameEntry<TagClass>;

// Tag names become classes here, and output elements become names. Two constant arrays list the
// recognised names; each is loaded once into a hashed table on first use and only read afterwards.
// A lookup tries the rich table first when the caller asks for it, then the common one, and a miss
// in both gives Unknown. Several names share a class, which is how the output stays small: h1, h2
// and h3 all become Heading3, and h6 joins h5. The way back to text is a plain array indexed by
// the element's enumerator.
const TagName kTags[] = {
    {"a", TagClass::Link},
    {"address", TagClass::Paragraph},
    {"applet", TagClass::Drop},
    {"article", TagClass::Paragraph},
    {"audio", TagClass::Drop},
    {"b", TagClass::Strong},
    {"base", TagClass::DropVoid},
    {"blockquote", TagClass::Quote},
    {"body", TagClass::Unwrap},
    {"br", TagClass::LineBreak},
    {"button", TagClass::Drop},
    {"canvas", TagClass::Drop},
    {"code", TagClass::Code},
    {"dd", TagClass::Paragraph},
    {"del", TagClass::Strike},
    {"div", TagClass::Paragraph},
    {"dt", TagClass::Paragraph},
    {"em", TagClass::Emphasis},
    {"embed", TagClass::DropVoid},
    {"figcaption", TagClass::Paragraph},
    {"figure", TagClass::Paragraph},
    {"footer", TagClass::Paragraph},
    {"form", TagClass::Drop},
    {"frame", TagClass::DropVoid},
    {"frameset", TagClass::Drop},
    {"h1", TagClass::Heading3},
    {"h2", TagClass::Heading3},
    {"h3", TagClass::Heading3},
    {"h4", TagClass::Heading4},
    {"h5", TagClass::Heading5},
    {"h6", TagClass::Heading5},
    {"head", TagClass::DropHead},
    {"header", TagClass::Paragraph},
    {"hr", TagClass::Rule},
    {"html", TagClass::Unwrap},
    {"i", TagClass::Emphasis},
    {"iframe", TagClass::DropRawText},
    {"img", TagClass::Picture},
    {"input", TagClass::DropVoid},
    {"li", TagClass::ListItem},
    {"link", TagClass::DropVoid},
    {"map", TagClass::Drop},
    {"math", TagClass::DropForeign},
    {"meta", TagClass::DropVoid},
    {"noembed", TagClass::DropRawText},
    {"noframes", TagClass::DropRawText},
    {"noscript", TagClass::DropRawText},
    {"object", TagClass::Drop},
    {"ol", TagClass::OrderedList},
    {"option", TagClass::DropOption},
    {"p", TagClass::Paragraph},
    {"plaintext", TagClass::DropPlaintext},
    {"pre", TagClass::Preformatted},
    {"s", TagClass::Strike},
    {"script", TagClass::DropRawText},
    {"section", TagClass::Paragraph},
    {"select", TagClass::Drop},
    {"strike", TagClass::Strike},
    {"strong", TagClass::Strong},
    {"style", TagClass::DropRawText},
    {"svg", TagClass::DropForeign},
    {"table", TagClass::Unwrap},
    {"tbody", TagClass::Unwrap},
    {"td", TagClass::Cell},
    {"template", TagClass::Drop},
    {"textarea", TagClass::DropRawText},
    {"th", TagClass::Cell},
    {"thead", TagClass::Unwrap},
    {"title", TagClass::DropRawText},
    {"tr", TagClass::Row},
    {"u", TagClass::Underline},
    {"ul", TagClass::UnorderedList},
    {"video", TagClass::Drop},
    {"xmp", TagClass::DropRawText},
};
// Adding or removing a name means changing this number too, so the list cannot grow or shrink
// unnoticed.
static_assert(sizeof(kTags) / sizeof(kTags[0]) == 74, "74 classified names");

// Entries here override kTags in the rich state: "table" is Unwrap there but RichTable here. A
// name missing here, such as "p", still gets its class from kTags.
const TagName kRichTags[] = {
    {"caption", TagClass::RichCaption},
    {"center", TagClass::RichCenter},
    {"col", TagClass::RichColumn},
    {"colgroup", TagClass::RichColumn},
    {"font", TagClass::RichFont},
    {"span", TagClass::RichSpan},
    {"table", TagClass::RichTable},
    {"td", TagClass::Cell},
    {"th", TagClass::Cell},
    {"tr", TagClass::Row},
};

const NameTable<TagClass, 256>& Tags()
{
    // A function-local static is built on the first call, and C++ guarantees that concurrent first
    // calls build it once.
    static const NameTable<TagClass, 256> table(kTags, sizeof(kTags) / sizeof(kTags[0]));
    return table;
}

const NameTable<TagClass, 32>& RichTags()
{
    static const NameTable<TagClass, 32> table(kRichTags, sizeof(kRichTags) / sizeof(kRichTags[0]));
    return table;
}

}  // namespace

TagClass ClassifyTag(const char* name, size_t nameLength, bool rich)
{
    // The length is that of the full source name while HtmlTag keeps only 32 characters, so a
    // longer name must stop here before the lookup reads past the stored text.
    if (nameLength == 0 || nameLength > 32) return TagClass::Unknown;
    TagClass c;
    // A rich miss falls through to the common table. "span" is therefore RichSpan when rich is
    // true and Unknown otherwise.
    if (rich && RichTags().Find(name, nameLength, &c)) return c;
    return Tags().Find(name, nameLength, &c) ? c : TagClass::Unknown;
}

const char* ElementName(HtmlElement element)
{
    // The order must follow HtmlElement exactly: Td has value 21 and kNames[21] is "td". The
    // assertion below compares only the counts, so two swapped names would still compile.
    static const char* const kNames[] = {"",    "p",     "h3",     "h4", "h5", "ul",      "ol",   "li", "blockquote",
                                         "pre", "hr",    "strong", "em", "u",  "s",       "code", "a",  "br",
                                         "img", "table", "tr",     "td", "th", "caption", "span", ""};
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(HtmlElement::Wrapper) + 1, "names");
    return kNames[static_cast<size_t>(element)];
}
