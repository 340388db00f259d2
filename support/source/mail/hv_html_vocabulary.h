// hv_html_vocabulary.h - the sanitizer's fixed vocabulary: tag classes and output elements.
//
// Every recognised source tag maps to one class; the output uses only the elements
// of HtmlElement, rebuilt from scratch. The plain-text converter shares the classes.
#pragma once

#include <cstddef>

enum class TagClass : unsigned char {
    Unknown,
    Paragraph,
    Heading3,
    Heading4,
    Heading5,
    UnorderedList,
    OrderedList,
    ListItem,
    Quote,
    Preformatted,
    Rule,
    Strong,
    Emphasis,
    Underline,
    Strike,
    Code,
    Link,
    LineBreak,
    Picture,
    Row,
    Cell,
    DropRawText,    // content not parsed: the tokenizer jumps to the end tag
    DropPlaintext,  // everything after it dropped
    Drop,
    DropForeign,  // svg, math: the self-closing form drops nothing more
    DropHead,
    DropOption,
    DropVoid,
    Unwrap,
    // Looked up first in the rich state only.
    RichTable,
    RichCaption,
    RichColumn,
    RichCenter,
    RichSpan,
    RichFont,
};

enum class HtmlElement : unsigned char {
    Bottom,  // the stack's base entry, never written
    P,
    H3,
    H4,
    H5,
    Ul,
    Ol,
    Li,
    Blockquote,
    Pre,
    Hr,
    Strong,
    Em,
    U,
    S,
    Code,
    A,
    Br,
    Img,
    Table,
    Tr,
    Td,
    Th,
    Caption,
    Span,
    Wrapper,  // stands for a span or font whose style came out empty; never written
};

// Classifies a lower-cased tag name (nameLength is the full length; names over 32
// characters are unknown). `rich` looks up the rich table tags first.
TagClass ClassifyTag(const char* name, size_t nameLength, bool rich);

// The output tag name of an element ("" for Bottom and Wrapper).
const char* ElementName(HtmlElement element);

inline bool IsDropWithContent(TagClass c)
{
    return c == TagClass::DropRawText || c == TagClass::DropPlaintext || c == TagClass::Drop ||
           c == TagClass::DropForeign || c == TagClass::DropHead || c == TagClass::DropOption;
}
