// hv_reply_units.h - SegmentReplyUnits: an HTML reply cut into paragraph-sized units,
// each tagged when it looks like a quote banner, a reply header block or our footer.
//
// Quote trimming works on the units as plain text, one line each; the sanitizer later
// rebuilds the HTML from the actions chosen per unit.
#pragma once

#include <cstdint>

struct TextBuffer;

constexpr int32_t HVMAIL_REPLY_UNITS_MAX = 8192;

// Banner flags of one unit's text (first 256 bytes, ASCII case ignored).
enum : uint32_t {
    HVMAIL_BANNER_ORIGINAL = 0x001,     // starts "-----original message-----"
    HVMAIL_BANNER_TICKET = 0x002,       // starts with the footer's ticket label
    HVMAIL_BANNER_UNDERSCORES = 0x004,  // 20 or more "_", nothing but "_" and spaces
    HVMAIL_BANNER_ON = 0x008,           // starts "on "
    HVMAIL_BANNER_WROTE = 0x010,        // holds "wrote:"
    HVMAIL_BANNER_FROM = 0x020,         // starts "from:"
    HVMAIL_BANNER_HOLDS_SENT = 0x040,   // holds "sent:" or "date:"
    HVMAIL_BANNER_HEADER = 0x080,       // starts with a reply header name
    HVMAIL_BANNER_SENT = 0x100,         // starts "sent:" or "date:"
    HVMAIL_BANNER_STATUS = 0x200,       // starts with the footer's status sentence
    HVMAIL_BANNER_DEVICE = 0x400,       // starts "sent from my "
    HVMAIL_BANNER_DASHES = 0x800,       // exactly "--"
    HVMAIL_BANNER_HEADER_BLOCK = 0x1000,
    HVMAIL_BANNER_PAIR_DASHES = 0x2000,
    HVMAIL_BANNER_PAIR_TICKET = 0x4000,
};

// Nine signed 32-bit fields per unit, in this order.
struct ReplyUnitInfo {
    int32_t start;       // source offset
    int32_t end;         // the next unit's start, or where reading ended
    int32_t depth;       // stack depth at the unit's first content
    int32_t quoted;      // inside a cited blockquote
    int32_t classified;  // kind is not 0
    int32_t words;
    int32_t strength;  // 1 structural, 2 textual (to be confirmed)
    int32_t group;     // 1 reply header, 2 footer or banner
    int32_t kind;      // 1 attribution ... 9 "sent from my"
};
static_assert(sizeof(ReplyUnitInfo) == 9 * sizeof(int32_t), "nine ints");

uint32_t ClassifyBannerLine(const char* text, int64_t length);

// `units` holds at most HVMAIL_REPLY_UNITS_MAX records; `unitText` (may be null)
// receives one line per unit. Returns the unit count, -1 for bad arguments, -2 for
// more than HVMAIL_REPLY_UNITS_MAX units (the records describe the first ones), -3
// when memory ran out (unitText emptied).
int SegmentReplyUnits(const char* html, int64_t length, ReplyUnitInfo* units, TextBuffer* unitText);
