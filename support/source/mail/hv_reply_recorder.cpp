// hv_reply_recorder.cpp - unit recording in front of the sanitizer's writer, quote
// markers, and the replay that rebuilds the output with units removed or quoted.
#include "mail/hv_reply_recorder.h"

#include "mail/hv_html_tokenizer.h"

#include <cstring>

namespace {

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
    if (strcmp(tag.name, "blockquote") == 0 && (AttributeIs(tag, "type", 4, "cite") || HasClass(tag, "gmail_quote")))
        return 1;
    if (HasClass(tag, "gmail_attr") || HasClass(tag, "moz-cite-prefix") || AttributeIs(tag, "id", 2, "divrplyfwdmsg"))
        return 2;
    return 0;
}

}  // namespace

ReplyUnitRecorder::ReplyUnitRecorder(HtmlWriter* inner, const HtmlBytes* out, bool recordEvents, int32_t unitLimit,
                                     const unsigned char* states, int32_t stateCount)
    : inner_(inner), out_(out), recordEvents_(recordEvents), unitLimit_(unitLimit), states_(states),
      stateCount_(stateCount)
{
}

bool ReplyUnitRecorder::Failed() const
{
    return (inner_ && inner_->Failed()) || units.failed || events.failed || text.failed;
}

void ReplyUnitRecorder::Attach(const int* depth, const int* preCount)
{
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
    e->unit = EventUnit();
    e->offset = static_cast<uint32_t>(before);
    e->length = static_cast<uint32_t>(out_->length - before);
}

void ReplyUnitRecorder::StartTag(HtmlElement element, const char* attributes, size_t length)
{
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
            end = j < length ? j + 1 : length;
        }
        size_t before = out_ ? out_->length : 0;
        if (inner_) inner_->Text(cps + i, end - i);
        Record(RichEventType::Text, HtmlElement::P, before);
        AddRun(cps + i, end - i);
        if (inPre && cps[end - 1] == '\n') UnitBoundary(static_cast<size_t>(lastOffset_));
        i = end;
    }
}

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
    if (text.length + 5 * n + 1 >= text.capacity && !text.Grow(5 * n + 1)) return;
    char* out = text.data + text.length;
    bool hasContent = hasContent_, pendingSpace = pendingSpace_, inWord = inWord_;
    int32_t words = current_.words;
    for (size_t i = 0; i < n; i++) {
        uint32_t cp = cps[i];
        if (IsUnitBlank(cp)) {
            pendingSpace = hasContent;
            inWord = false;
            continue;
        }
        if (!hasContent) {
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
            wordChar = (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
        } else {
            out += PutUtf8(out, cp);
            wordChar = true;
        }
        words += wordChar && !inWord;
        inWord = wordChar;
    }
    if (hasContent_ || hasContent) current_.words = words;
    pendingSpace_ = pendingSpace;
    inWord_ = inWord;
    text.length = static_cast<size_t>(out - text.data);
    text.data[text.length] = 0;
}

void ReplyUnitRecorder::FinishUnit()
{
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
    if (static_cast<int64_t>(sourceOffset) > start_) start_ = static_cast<int64_t>(sourceOffset);
}

void ReplyUnitRecorder::SourceStartTag(const HtmlTag& tag, int blockDepth)
{
    if (static_cast<int64_t>(tag.position) > lastOffset_) lastOffset_ = static_cast<int64_t>(tag.position);
    if (IsVoidName(tag.name)) return;
    for (int m = 0; m < markerCount_; m++)
        if (strcmp(markers_[m].name, tag.name) == 0) markers_[m].count++;
    if (markerCount_ >= 32) return;
    unsigned char type = QuoteMarkerType(tag);
    if (!type) return;
    QuoteMarker& q = markers_[markerCount_++];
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
        if (strcmp(markers_[m].name, tag.name) == 0 && --markers_[m].count <= 0) continue;
        markers_[kept++] = markers_[m];
    }
    markerCount_ = kept;
}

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
    AddRun(kOpen, 6);
    if (length) {
        AddRun(kColon, 2);
        AddRun(alt, length);
    }
    AddRun(kClose, 1);
}

int ReplyUnitRecorder::CurrentUnitState() const
{
    size_t index = units.length;
    if (!states_ || index >= static_cast<size_t>(stateCount_ > 0 ? stateCount_ : 0)) return 0;
    int s = states_[index];
    return s > 2 ? 0 : s;
}

void ReplyUnitRecorder::Finish()
{
    if (!stopped_ && hasContent_) FinishUnit();
}

namespace {

constexpr int kReplayStack = 66;

bool IsInlineElement(HtmlElement e)
{
    return e == HtmlElement::Strong || e == HtmlElement::Em || e == HtmlElement::U || e == HtmlElement::S ||
           e == HtmlElement::Code || e == HtmlElement::A || e == HtmlElement::Span;
}

bool IsOnlyBlanks(const char* bytes, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (bytes[i] != ' ' && bytes[i] != '\t' && bytes[i] != '\n') return false;
    return true;
}

class Rebuilder {
public:
    Rebuilder(const ReplyUnitRecorder& rec, const HtmlBytes& first, const unsigned char* states, int32_t stateCount,
              int32_t budget, int maxDepth, int32_t elementsLeft, HtmlBytes* out, hvmail_rich_counters* c)
        : rec_(rec), first_(first), states_(states), stateCount_(stateCount), budget_(budget), maxDepth_(maxDepth),
          elementsLeft_(elementsLeft), out_(out), c_(c)
    {
    }

    void Run();

private:
    struct Entry {
        HtmlElement element;
        uint32_t offset;
        uint32_t length;
        bool written;
    };

    int StateOf(int32_t unit) const
    {
        int32_t n = static_cast<int32_t>(rec_.units.length);
        if (n == 0) return 0;
        if (unit >= n) unit = n - 1;
        if (!states_ || unit >= stateCount_) return 0;
        int s = states_[unit];
        return s > 2 ? 0 : s;
    }
    bool InPre() const
    {
        for (int i = 1; i <= depth_; i++)
            if (stack_[i].element == HtmlElement::Pre) return true;
        return false;
    }
    void Copy(uint32_t offset, uint32_t length) { out_->Append(first_.data + offset, length); }
    void WriteEntry(Entry& e)
    {
        Copy(e.offset, e.length);
        e.written = true;
        if (!IsInlineElement(e.element)) blockSinceKept_ = true;
    }
    void WriteEnd(const Entry& e)
    {
        out_->Append("</", 2);
        out_->AppendStr(ElementName(e.element));
        out_->AppendByte('>');
        if (!IsInlineElement(e.element)) blockSinceKept_ = true;
    }
    bool OpenAll();
    void CloseContext();
    void Kept(int32_t unit, bool text);
    void WriteContextUnit(int32_t unit);
    void Pop(const RichEvent& ev);

    const ReplyUnitRecorder& rec_;
    const HtmlBytes& first_;
    const unsigned char* states_;
    int32_t stateCount_;
    int32_t budget_;
    int maxDepth_;
    int32_t elementsLeft_;
    HtmlBytes* out_;
    hvmail_rich_counters* c_;

    Entry stack_[kReplayStack];
    int depth_ = 0;
    HtmlBytes held_;  // blanks waiting for the unwritten paragraph at heldIndex_
    int heldIndex_ = -1;
    bool contextOpen_ = false;
    bool contextDone_ = false;  // the budget is used up
    int64_t contextUsed_ = 0;
    int32_t lastContextUnit_ = -1;
    int32_t lastKept_ = -1;
    bool leftOut_ = false;
    bool blockSinceKept_ = false;
    int brRun_ = 0;
};

bool Rebuilder::OpenAll()
{
    bool block = false;
    for (int i = 1; i <= depth_; i++) {
        if (stack_[i].written) continue;
        WriteEntry(stack_[i]);
        if (!IsInlineElement(stack_[i].element)) block = true;
        if (i == heldIndex_) {
            out_->Append(held_.data, held_.length);
            held_.Clear();
            heldIndex_ = -1;
        }
    }
    return block;
}

void Rebuilder::CloseContext()
{
    if (!contextOpen_) return;
    out_->AppendStr("</blockquote>");
    contextOpen_ = false;
    blockSinceKept_ = true;
}

void Rebuilder::Kept(int32_t unit, bool text)
{
    CloseContext();
    bool separate = text && lastKept_ >= 0 && unit != lastKept_ && leftOut_ && !blockSinceKept_;
    bool block = OpenAll();
    if (separate && !block) {
        if (InPre()) {
            out_->AppendByte('\n');
        } else if (elementsLeft_ > 0) {
            out_->Append("<br>", 4);
            elementsLeft_--;
            brRun_++;
        } else {
            out_->AppendByte(' ');
        }
    }
    lastKept_ = unit;
    leftOut_ = false;
    blockSinceKept_ = false;
}

void Rebuilder::WriteContextUnit(int32_t unit)
{
    if (contextDone_) {
        c_->units_removed++;
        return;
    }
    if (!contextOpen_) {
        // Inside the innermost written item, quote or cell with room for two levels.
        int anchor = 0;
        for (int i = depth_; i >= 1; i--) {
            HtmlElement e = stack_[i].element;
            if (stack_[i].written &&
                (e == HtmlElement::Li || e == HtmlElement::Blockquote || e == HtmlElement::Td ||
                 e == HtmlElement::Th) &&
                i + 2 <= maxDepth_) {
                anchor = i;
                break;
            }
        }
        int closed = 0;
        for (int i = depth_; i > anchor; i--)
            if (stack_[i].written) closed++;
        if (1 + closed + 1 > elementsLeft_) {
            c_->units_removed++;
            return;
        }
        for (int i = depth_; i > anchor; i--) {
            if (!stack_[i].written) continue;
            WriteEnd(stack_[i]);
            stack_[i].written = false;
        }
        elementsLeft_ -= 1 + closed;
        out_->AppendStr("<blockquote>");
        contextOpen_ = true;
        c_->ctx_blocks++;
    } else if (elementsLeft_ < 1) {
        c_->units_removed++;
        return;
    }
    const ReplyUnit& u = rec_.units.data[unit];
    const char* text = rec_.text.data + u.textOffset;
    size_t n = u.textLength;
    out_->Append("<p>", 3);
    if (budget_ > 0 && contextUsed_ + static_cast<int64_t>(n) > budget_) {
        size_t k = static_cast<size_t>(budget_ - contextUsed_);
        while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) k--;
        while (k > 0 && text[k - 1] == ' ') k--;
        AppendEscapedUtf8(out_, text, k);
        out_->AppendStr(k ? " [...]" : "[...]");
        c_->ctx_capped++;
        contextDone_ = true;
        contextUsed_ = budget_;
    } else {
        AppendEscapedUtf8(out_, text, n);
        contextUsed_ += static_cast<int64_t>(n);
        if (budget_ > 0 && contextUsed_ >= budget_) contextDone_ = true;
    }
    out_->Append("</p>", 4);
    elementsLeft_--;
    c_->units_context++;
}

void Rebuilder::Pop(const RichEvent& ev)
{
    if (depth_ == 0) return;
    Entry& e = stack_[depth_];
    if (depth_ == heldIndex_) {
        // A paragraph of blanks survives; one of line breaks does not.
        if (!e.written && !memchr(held_.data, '\n', held_.length)) {
            CloseContext();
            OpenAll();
        }
        held_.Clear();
        heldIndex_ = -1;
    }
    if (e.written) {
        CloseContext();
        Copy(ev.offset, ev.length);
        if (!IsInlineElement(e.element)) blockSinceKept_ = true;
        brRun_ = 0;
    }
    depth_--;
}

void Rebuilder::Run()
{
    int32_t units = static_cast<int32_t>(rec_.units.length);
    c_->units = units;
    for (int32_t u = 0; u < units; u++)
        if (StateOf(u) == 1) c_->units_removed++;
    for (size_t k = 0; k < rec_.events.length; k++) {
        const RichEvent& ev = rec_.events.data[k];
        int state = StateOf(ev.unit);
        switch (ev.type) {
        case RichEventType::Start: {
            if (depth_ + 1 >= kReplayStack) break;
            Entry& e = stack_[++depth_];
            e.element = ev.element;
            e.offset = ev.offset;
            e.length = ev.length;
            e.written = false;
            bool deferred = ev.element == HtmlElement::P ||
                            (IsInlineElement(ev.element) && ev.element != HtmlElement::A && !InPre());
            if (state == 0 && !deferred) {
                CloseContext();
                OpenAll();
                brRun_ = 0;
            }
            break;
        }
        case RichEventType::End: Pop(ev); break;
        case RichEventType::Text:
        case RichEventType::Img:
            if (state != 0) {
                leftOut_ = true;
                if (state == 2 && ev.unit != lastContextUnit_ && ev.unit < units) {
                    lastContextUnit_ = ev.unit;
                    WriteContextUnit(ev.unit);
                }
                break;
            }
            if (ev.type == RichEventType::Text && depth_ > 0 && stack_[depth_].element == HtmlElement::P &&
                !stack_[depth_].written && IsOnlyBlanks(first_.data + ev.offset, ev.length)) {
                held_.Append(first_.data + ev.offset, ev.length);
                heldIndex_ = depth_;
                break;
            }
            Kept(ev.unit, ev.type == RichEventType::Text);
            Copy(ev.offset, ev.length);
            brRun_ = 0;
            break;
        case RichEventType::Br:
            if (state != 0) {
                leftOut_ = true;
                break;
            }
            if (brRun_ >= 2) break;
            Kept(ev.unit, false);
            Copy(ev.offset, ev.length);
            brRun_++;
            break;
        case RichEventType::Hr:
            if (state != 0) {
                leftOut_ = true;
                break;
            }
            Kept(ev.unit, false);
            Copy(ev.offset, ev.length);
            brRun_ = 0;
            break;
        }
    }
    CloseContext();
    while (depth_ > 0) {
        if (stack_[depth_].written) WriteEnd(stack_[depth_]);
        depth_--;
    }
    if (held_.failed) out_->failed = true;
}

}  // namespace

void RebuildWithQuoteContext(const ReplyUnitRecorder& recorder, const HtmlBytes& firstPass, const unsigned char* states,
                             int32_t stateCount, int32_t contextBudget, int maxDepth, int32_t elementsLeft,
                             HtmlBytes* out, hvmail_rich_counters* counters)
{
    Rebuilder r(recorder, firstPass, states, stateCount, contextBudget, maxDepth, elementsLeft, out, counters);
    r.Run();
}
