// hv_html_style.h - the rich state's style rules: declarations, colours, contrast, and
// the attribute text of styled elements.
//
// Styles are never copied: a style attribute is parsed into a StyleRecord and a new
// one is written from the parsed values, so only fixed property names, hex colours
// and fixed keywords can appear in the output.
#pragma once

#include <cstddef>
#include <cstdint>

struct StyleRecord {
    int32_t fg = -1;  // 24-bit RGB or -1
    int32_t bg = -1;
    unsigned char align = 0;  // 0 not set, 1 left, 2 center, 3 right, 4 justify
    bool bold = false;
    bool italic = false;
    unsigned char decoration = 0;  // 0 not set, 1 underline, 2 line-through, 3 none
    bool hidden = false;
    int32_t width = -1;  // pixels, -1 not set
    int32_t height = -1;
    int32_t seen = 0;  // declarations seen
};

constexpr int32_t kDefaultText = 0x1b1b1b;
constexpr int32_t kDefaultBackground = 0xffffff;
constexpr int32_t kLinkColour = 0x0000ee;

// Adds the declarations of a style attribute's decoded value to the record.
void ParseStyleAttribute(const char* value, size_t length, StyleRecord* record);
// A colour value (trimmed): #rgb, #rrggbb, rgb(r,g,b) or a named colour.
bool ParseColour(const char* value, size_t length, int32_t* rgb);
double ContrastRatio(int32_t a, int32_t b);
// Black or white, whichever reads better on the background.
int32_t ReadableOn(int32_t background);
// Alignment keyword (left, center, right, justify) to the record's code, 0 when none.
unsigned char ParseAlignment(const char* value, size_t length);

// Appends text to a fixed attribute buffer of at most 191 characters.
struct AttributeText {
    char text[192];
    size_t length = 0;
    AttributeText() { text[0] = 0; }
    void Append(const char* s);
    void AppendNumber(const char* name, long value, bool percent);
    void AppendKeyword(const char* name, const char* value);
};

// The outcome of writing an element's style.
struct StyleOutcome {
    int written = 0;
    bool adjusted = false;
    int32_t childFg;
    int32_t childBg;
};

// Writes ` style="..."` for the record into attrs (nothing with noStyle), applying the
// contrast correction when `correct` is set; returns what the children inherit.
StyleOutcome WriteStyle(const StyleRecord& record, int32_t inheritedFg, int32_t inheritedBg, bool correct, bool noStyle,
                        AttributeText* attrs);
