// hv_reply_recorder.h - reply units recorded during the sanitizer's pass.
//
// The recorder is an HtmlWriter placed in front of the real output writer: it cuts the
// written content into units at block boundaries, keeps each unit's plain text (blank
// runs folded, pictures as "[image: alt]"), tracks the quote markers other mail
// programs put around quoted text, and, when a rebuild will follow, records every
// start tag, end tag, text run and void element with its unit and output position.
#pragma once

#include "mail/hv_html_buffers.h"
#include "mail/hv_html_vocabulary.h"
#include "mail/hv_html_writer.h"
#include "mail/hv_mail_counters.h"

#include <cstddef>
#include <cstdint>

struct ReplyUnit {
    int64_t start;          // source offset; never below the previous unit's
    int32_t depth;          // stack depth when the first content arrived
    bool quoteCite;         // a type 1 marker (cited blockquote) was open then
    bool quoteAttribution;  // a type 2 marker (attribution line, reply header) was open then
    int32_t words;
    uint32_t textOffset;  // the unit's text in ReplyUnitRecorder::text
    uint32_t textLength;
};

struct QuoteMarker {
    char name[33];
    int32_t count;
    int32_t depth;
    unsigned char type;  // 1 cited blockquote, 2 attribution or reply header
};

enum class RichEventType : unsigned char {
    Start = 1,
    End = 2,
    Text = 3,
    Br = 4,
    Hr = 5,
    Img = 6
};

struct RichEvent {
    RichEventType type;
    HtmlElement element;
    int32_t unit;
    uint32_t offset;  // what the first pass wrote for it
    uint32_t length;
};

class ReplyUnitRecorder : public HtmlWriter {
public:
    // `inner` writes into `out`; events are recorded only with `recordEvents`;
    // `unitLimit` (0 for none) stops recording at that many units.
    ReplyUnitRecorder(HtmlWriter* inner, const HtmlBytes* out, bool recordEvents, int32_t unitLimit,
                      const unsigned char* states, int32_t stateCount);

    void StartTag(HtmlElement element, const char* attributes, size_t length) override;
    void EndTag(HtmlElement element) override;
    void Text(const uint32_t* text, size_t length) override;
    bool Failed() const override;
    void Attach(const int* depth, const int* preCount) override;
    void UnitBoundary(size_t sourceOffset) override;
    void SourceStartTag(const HtmlTag& tag, int blockDepth) override;
    void SourceEndTag(const HtmlTag& tag) override;
    void StackClosed(int depth) override;
    void PictureText(const uint32_t* alt, size_t length) override;
    int CurrentUnitState() const override;

    // Finishes the last unit (call once after the pass).
    void Finish();

    PodArray<ReplyUnit> units;
    PodArray<RichEvent> events;
    HtmlBytes text;           // each unit's text followed by LF
    bool overflow = false;    // the unit limit was passed
    int64_t stopOffset = -1;  // where recording stopped

private:
    bool StartUnit();
    void AddRun(const uint32_t* cps, size_t n);
    void FinishUnit();
    void Record(RichEventType type, HtmlElement element, size_t before);
    int32_t EventUnit() const { return static_cast<int32_t>(units.length); }

    HtmlWriter* inner_;
    const HtmlBytes* out_;
    bool recordEvents_;
    int32_t unitLimit_;
    const unsigned char* states_;
    int32_t stateCount_;
    const int* depth_ = nullptr;
    const int* preCount_ = nullptr;
    bool stopped_ = false;

    // The unit being filled.
    bool hasContent_ = false;
    bool pendingSpace_ = false;
    bool inWord_ = false;
    int64_t start_ = 0;
    int64_t lastOffset_ = 0;
    ReplyUnit current_ = {};

    QuoteMarker markers_[32];
    int markerCount_ = 0;
};
