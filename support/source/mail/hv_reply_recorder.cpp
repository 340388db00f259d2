// hv_reply_recorder.cpp - unit recording in front of the sanitizer's writer: unit
// boundaries, unit text, quote markers and the events a rebuild replays.
#include "mail/hv_reply_recorder.h"

#include "mail/hv_html_tokenizer.h"

#include <cstring>

namespace {

// Control characters count as blank, and so do invisible characters such as U+200B and U+FEFF. A
// paragraph holding nothing else therefore makes no unit.
inline bool IsUnitBlank(uint32_t cp)
{
    if (cp < 0xA0) return cp <= 32;
    return cp == 0xA0 || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

// Writes cp as UTF-8 at out (room for 4 bytes); returns the byte count.
inline size_t PutUtf8(char* out, uint32_t cp)
{
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    // For example U+20AC becomes E2 82 AC: the top 4 bits go into the first byte and 6 bits into
    // each of the next two.
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// The comparison is exact, so names are expected in lower case.
bool IsVoidName(const char* name)
{
    static const char* const kVoid[] = {"br",   "img", "hr",    "wbr",    "input", "meta",  "link",  "area",
                                        "base", "col", "embed", "source", "track", "param", "frame", "keygen"};
    for (const char* v : kVoid)
        if (strcmp(name, v) == 0) return true;
    return false;
}

bool EqualsNoCase(const char* s, size_t n, const char* word)
{
    // Only s is folded; word must be given in lower case.
    size_t w = strlen(word);
    if (n != w) return false;
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != word[i]) return false;
    }
    return true;
}

// Whole-word, case-insensitive search of a class list.
bool HasClass(const HtmlTag& tag, const char* word)
{
    const HtmlAttribute* a = tag.Find("class");
    if (!a) return false;
    size_t i = 0;
    while (i < a->valueLength) {
        while (i < a->valueLength && IsHtmlBlank(static_cast<unsigned char>(a->value[i]))) i++;
        size_t from = i;
        while (i < a->valueLength && !IsHtmlBlank(static_cast<unsigned char>(a->value[i]))) i++;
        // The whole entry must match, so "gmail_quote_container" is not taken for "gmail_quote".
        if (i > from && EqualsNoCase(a->value + from, i - from, word)) return true;
    }
    return false;
}

bool AttributeIs(const HtmlTag& tag, const char* name, size_t nameLength, const char* word)
{
    const HtmlAttribute* a = tag.Find(name, nameLength);
    if (!a) return false;
    const char* v = a->value;
    size_t n = a->valueLength;
    TrimHtmlBlanks(&v, &n);
    return EqualsNoCase(v, n, word);
}

// Type 1: a cited blockquote; type 2: an attribution line or reply header block.
// These are the class names and ids other mail programs write.
unsigned char QuoteMarkerType(const HtmlTag& tag)
{
    // A cited quote has to be a blockquote; the same class on another element is not type 1. The
    // type 2 names are accepted on any element.
    if (strcmp(tag.name, "blockquote") == 0 && (AttributeIs(tag, "type", 4, "cite") || HasClass(tag, "gmail_quote")))
        return 1;
    if (HasClass(tag, "gmail_attr") || HasClass(tag, "moz-cite-prefix") || AttributeIs(tag, "id", 2, "divrplyfwdmsg"))
        return 2;
    return 0;
}

}  // namespace

// The pointers are kept, not copied, so writer, output and states must outlive the recorder.
// Writer and output may be null; then units and text are still collected.
ReplyUnitRecorder::ReplyUnitRecorder(HtmlWriter* inner, const HtmlBytes* out, bool recordEvents, int32_t unitLimit,
                                     const unsigned char* states, int32_t stateCount)
    : inner_(inner), out_(out), recordEvents_(recordEvents), unitLimit_(unitLimit), states_(states),
      stateCount_(stateCount)
{
}

bool ReplyUnitRecorder::Failed() const
{
    // Combines the real writer's state with the three buffers here, so that a caller asking the
    // recorder also learns of units, events or text that were lost.
    return (inner_ && inner_->Failed()) || units.failed || events.failed || text.failed;
}

void ReplyUnitRecorder::Attach(const int* depth, const int* preCount)
{
    // The addresses are kept and read when needed, so they must stay valid and show the current
    // depth and pre count throughout the pass.
    depth_ = depth;
    preCount_ = preCount;
}

void ReplyUnitRecorder::Record(RichEventType type, HtmlElement element, size_t before)
{
    if (!recordEvents_ || !out_) return;
    RichEvent* e = events.Append();
    if (!e) return;
    e->type = type;
    e->element = element;
    // The number of finished units is the index of the one being filled. A tag written between two
    // units thus belongs to the following one.
    e->unit = EventUnit();
    e->offset = static_cast<uint32_t>(before);
    e->length = static_cast<uint32_t>(out_->length - before);
}

void ReplyUnitRecorder::StartTag(HtmlElement element, const char* attributes, size_t length)
{
    // The output length is taken before the inner writer runs; the difference afterwards is what
    // this tag wrote, and may be 0.
    size_t before = out_ ? out_->length : 0;
    if (inner_) inner_->StartTag(element, attributes, length);
    RichEventType type = element == HtmlElement::Br    ? RichEventType::Br
                         : element == HtmlElement::Hr  ? RichEventType::Hr
                         : element == HtmlElement::Img ? RichEventType::Img
                                                       : RichEventType::Start;
    Record(type, element, before);
}

void ReplyUnitRecorder::EndTag(HtmlElement element)
{
    size_t before = out_ ? out_->length : 0;
    if (inner_) inner_->EndTag(element);
    Record(RichEventType::End, element, before);
}

void ReplyUnitRecorder::Text(const uint32_t* cps, size_t length)
{
    bool inPre = preCount_ && *preCount_ > 0;
    size_t i = 0;
    while (i < length) {
        size_t end = length;
        if (inPre) {
            // Inside pre every line is a unit of its own.
            size_t j = i;
            while (j < length && cps[j] != '\n') j++;
            // The line feed stays with the line it ends, so "a\nb" is passed on as "a\n" and "b",
            // each with its own event.
            end = j < length ? j + 1 : length;
        }
        size_t before = out_ ? out_->length : 0;
        if (inner_) inner_->Text(cps + i, end - i);
        // A text run has no element of its own, so P merely fills the field. The event comes
        // before AddRun and the boundary below, so it carries the index of the unit the run
        // belongs to.
        Record(RichEventType::Text, HtmlElement::P, before);
        AddRun(cps + i, end - i);
        // Text arrives without a source position, so the last tag's position serves as the
        // boundary. Several lines under one pre tag can therefore share the same start.
        if (inPre && cps[end - 1] == '\n') UnitBoundary(static_cast<size_t>(lastOffset_));
        i = end;
    }
}

// Called at the first visible character, so empty blocks use up no unit numbers. Once the limit is
// reached, the next unit is refused and its start becomes stopOffset; the inner writer still gets
// its content.
bool ReplyUnitRecorder::StartUnit()
{
    if (unitLimit_ > 0 && units.length >= static_cast<size_t>(unitLimit_)) {
        overflow = true;
        stopped_ = true;
        stopOffset = start_;
        return false;
    }
    hasContent_ = true;
    current_ = ReplyUnit();
    current_.start = start_;
    current_.depth = depth_ ? *depth_ : 0;
    // Markers are read once, as the unit begins; one opened later in the same unit does not change
    // its flags.
    for (int m = 0; m < markerCount_; m++) {
        if (markers_[m].type == 1) current_.quoteCite = true;
        if (markers_[m].type == 2) current_.quoteAttribution = true;
    }
    current_.textOffset = static_cast<uint32_t>(text.length);
    return true;
}

// The unit text of a written run: blank runs become one space between visible
// characters; words are counted on the way. Written straight into reserved room,
// with the state in locals (stores through the char pointer would reload members).
void ReplyUnitRecorder::AddRun(const uint32_t* cps, size_t n)
{
    if (stopped_ || n == 0) return;
    // The worst case per code point is 5 bytes, a pending space and 4 bytes of UTF-8, plus one for
    // the terminator. The loop writes without further checks and relies on this.
    if (text.length + 5 * n + 1 >= text.capacity && !text.Grow(5 * n + 1)) return;
    char* out = text.data + text.length;
    bool hasContent = hasContent_, pendingSpace = pendingSpace_, inWord = inWord_;
    int32_t words = current_.words;
    for (size_t i = 0; i < n; i++) {
        uint32_t cp = cps[i];
        if (IsUnitBlank(cp)) {
            // The space is only noted here and written before the next visible character, so
            // leading and trailing blanks leave no trace in the unit.
            pendingSpace = hasContent;
            inWord = false;
            continue;
        }
        if (!hasContent) {
            // StartUnit takes the unit's textOffset from text.length, so the length must be
            // current before the call.
            text.length = static_cast<size_t>(out - text.data);
            if (!StartUnit()) break;
            hasContent = true;
            words = 0;
        }
        if (pendingSpace) {
            *out++ = ' ';
            pendingSpace = false;
        }
        bool wordChar;
        if (cp < 0x80) {
            *out++ = static_cast<char>(cp);
            // ASCII punctuation ends a word, while any non-blank character beyond ASCII counts as
            // part of one. "it's 5" therefore gives three words.
            wordChar = (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
        } else {
            out += PutUtf8(out, cp);
            wordChar = true;
        }
        // A word is counted at its first character. Because inWord_ survives the call, a word
        // split over two runs, such as "re" and "ply" around a tag, counts once.
        words += wordChar && !inWord;
        inWord = wordChar;
    }
    if (hasContent_ || hasContent) current_.words = words;
    pendingSpace_ = pendingSpace;
    inWord_ = inWord;
    text.length = static_cast<size_t>(out - text.data);
    // The terminator is not part of the length, so the next run overwrites it.
    text.data[text.length] = 0;
}

void ReplyUnitRecorder::FinishUnit()
{
    // The length is taken before the line feed is added. Line feeds inside a unit were folded as
    // blanks, so the text holds exactly one line per unit and can be walked in step with them.
    current_.textLength = static_cast<uint32_t>(text.length - current_.textOffset);
    text.AppendByte('\n');
    ReplyUnit* u = units.Append();
    if (u) *u = current_;
    hasContent_ = false;
    pendingSpace_ = false;
    inWord_ = false;
}

void ReplyUnitRecorder::UnitBoundary(size_t sourceOffset)
{
    if (stopped_) return;
    if (hasContent_) FinishUnit();
    // The start only moves forward, which keeps unit offsets in order. A boundary without content
    // just moves the start of the unit to come.
    if (static_cast<int64_t>(sourceOffset) > start_) start_ = static_cast<int64_t>(sourceOffset);
}

void ReplyUnitRecorder::SourceStartTag(const HtmlTag& tag, int blockDepth)
{
    if (static_cast<int64_t>(tag.position) > lastOffset_) lastOffset_ = static_cast<int64_t>(tag.position);
    // Void elements have no end tag, so counting them would leave a marker open.
    if (IsVoidName(tag.name)) return;
    // Nested elements of the marker's name are counted so that the right end tag closes it: for a
    // marked div holding a plain div the count goes 1, 2, 1, 0. This happens before the limit of
    // 32 is tested, so open markers stay correct when no new one fits.
    for (int m = 0; m < markerCount_; m++)
        if (strcmp(markers_[m].name, tag.name) == 0) markers_[m].count++;
    if (markerCount_ >= 32) return;
    unsigned char type = QuoteMarkerType(tag);
    if (!type) return;
    QuoteMarker& q = markers_[markerCount_++];
    // Copies the full 33 bytes of the field, so tag.name must be an array of at least that size.
    memcpy(q.name, tag.name, sizeof q.name);
    q.count = 1;
    q.depth = blockDepth;
    q.type = type;
}

void ReplyUnitRecorder::SourceEndTag(const HtmlTag& tag)
{
    if (static_cast<int64_t>(tag.position) > lastOffset_) lastOffset_ = static_cast<int64_t>(tag.position);
    int kept = 0;
    for (int m = 0; m < markerCount_; m++) {
        // The end tag counts against each open marker of that name, and those reaching 0 are
        // dropped. The others move up in their order.
        if (strcmp(markers_[m].name, tag.name) == 0 && --markers_[m].count <= 0) continue;
        markers_[kept++] = markers_[m];
    }
    markerCount_ = kept;
}

// Covers elements closed without an end tag of their own. Closing down to depth 3 drops markers
// opened at 4 or deeper and keeps those at 3.
void ReplyUnitRecorder::StackClosed(int depth)
{
    int kept = 0;
    for (int m = 0; m < markerCount_; m++)
        if (markers_[m].depth <= depth) markers_[kept++] = markers_[m];
    markerCount_ = kept;
}

void ReplyUnitRecorder::PictureText(const uint32_t* alt, size_t length)
{
    static const uint32_t kOpen[] = {'[', 'i', 'm', 'a', 'g', 'e'};
    static const uint32_t kColon[] = {':', ' '};
    static const uint32_t kClose[] = {']'};
    // Going through AddRun lets a picture alone start a unit, with "[image]" as its text when
    // there is no alternative text. Nothing is sent to the inner writer here.
    AddRun(kOpen, 6);
    if (length) {
        AddRun(kColon, 2);
        AddRun(alt, length);
    }
    AddRun(kClose, 1);
}

int ReplyUnitRecorder::CurrentUnitState() const
{
    // The index is that of the unit being filled or about to start. Without states, beyond their
    // end, or for a value above 2 the answer is 0, which keeps the content.
    size_t index = units.length;
    if (!states_ || index >= static_cast<size_t>(stateCount_ > 0 ? stateCount_ : 0)) return 0;
    int s = states_[index];
    return s > 2 ? 0 : s;
}

void ReplyUnitRecorder::Finish()
{
    // The last unit has no boundary after it and would be lost without this call. After the limit
    // was passed there is nothing left to close.
    if (!stopped_ && hasContent_) FinishUnit();
}
