// hv_quote_context.cpp - the rebuild after a recorded pass: removed units vanish with
// the elements that held only them, quoted-context units come back as plain
// paragraphs in one blockquote within the depth, element and byte budgets.
#include "mail/hv_quote_context.h"

#include "mail/hv_html_writer.h"

#include <cstring>

namespace {

// Replays the events recorded in a first pass and copies the matching byte ranges of that pass's
// output, leaving out what the unit states say to drop. State 0 keeps a unit, 1 removes it, and 2
// rewrites its plain text as an escaped paragraph in a blockquote. Start tags can wait on a stack
// until kept content needs them, which is how an element left with nothing vanishes. Kept opens
// the waiting tags, WriteContextUnit may close some again, and Pop copies an end tag only for an
// element open in the output. The event offsets fit only the first pass they were recorded from.
constexpr int kReplayStack = 66;

// Elements not listed count as blocks, whose tags already separate the text around them.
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

// Serves a single Run. The recorder, first pass, states, output and counters are borrowed and must
// outlive it.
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
    // A recorded element that has not ended yet. offset and length locate its start tag in the
    // first pass; written says whether it is open in the output right now, and can go back to
    // false when a context quote closes it.
    struct Entry {
        HtmlElement element;
        uint32_t offset;
        uint32_t length;
        bool written;
    };

    // Events numbered past the last unit take the last unit's state. Without a state, or with one
    // above 2, a unit is kept, so bad input loses no text.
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

    // Entries 1 to depth_ are in use and slot 0 stays empty, so index 0 can mean "no element".
    Entry stack_[kReplayStack];
    int depth_ = 0;
    HtmlBytes held_;  // blanks waiting for the unwritten paragraph at heldIndex_
    int heldIndex_ = -1;
    bool contextOpen_ = false;
    bool contextDone_ = false;  // the budget is used up
    // Counted in bytes of unit text before escaping.
    int64_t contextUsed_ = 0;
    int32_t lastContextUnit_ = -1;
    int32_t lastKept_ = -1;
    // Something was dropped or moved to the context since the last kept content.
    bool leftOut_ = false;
    // A block's tag was written since the last kept content, so no separator is needed.
    bool blockSinceKept_ = false;
    int brRun_ = 0;
};

// Writes the waiting start tags, outermost first, and returns whether one of them was a block.
bool Rebuilder::OpenAll()
{
    bool block = false;
    for (int i = 1; i <= depth_; i++) {
        if (stack_[i].written) continue;
        WriteEntry(stack_[i]);
        if (!IsInlineElement(stack_[i].element)) block = true;
        // The held blanks belong directly behind their paragraph's start tag, before any inline
        // element inside it opens.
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
    // Worked out after CloseContext, which may set blockSinceKept_, and before OpenAll, which sets
    // it too. Without a separator, "Hi" and "Bye" from two units with a removed one between them
    // in the same block would run together as "HiBye".
    bool separate = text && lastKept_ >= 0 && unit != lastKept_ && leftOut_ && !blockSinceKept_;
    bool block = OpenAll();
    if (separate && !block) {
        if (InPre()) {
            out_->AppendByte('\n');
        } else if (elementsLeft_ > 0) {
            // Costs one element; once none are left, a blank does the job.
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
            // The quote goes in at level i + 1 and its paragraph at i + 2. With no such element
            // the anchor stays 0 and the quote is written at the top level.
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
        // Each element closed here may have to be opened again later, so it is paid for now. With
        // a written li, p and strong, the li is the anchor and two are closed: quote, two
        // reopenings and paragraph need 4 elements.
        if (1 + closed + 1 > elementsLeft_) {
            c_->units_removed++;
            return;
        }
        for (int i = depth_; i > anchor; i--) {
            if (!stack_[i].written) continue;
            WriteEnd(stack_[i]);
            // Lets OpenAll write the start tag again when kept content follows, and keeps Pop from
            // closing the element twice.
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
    // A budget of 0 or less means no limit. Otherwise contextUsed_ is below budget_ here, since
    // contextDone_ ends the function earlier.
    if (budget_ > 0 && contextUsed_ + static_cast<int64_t>(n) > budget_) {
        // The cut must not split a UTF-8 character, so k moves back to where one starts. With 2
        // bytes left and "aé" (3 bytes), k goes from 2 to 1 and "a [...]" is written.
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
        // A text that fits exactly gets no "[...]"; later context units are then counted as
        // removed.
        if (budget_ > 0 && contextUsed_ >= budget_) contextDone_ = true;
    }
    out_->Append("</p>", 4);
    elementsLeft_--;
    c_->units_context++;
}

// An element that is not open in the output leaves without a trace, either because it never held
// kept content or because a context quote already closed it.
void Rebuilder::Pop(const RichEvent& ev)
{
    if (depth_ == 0) return;
    Entry& e = stack_[depth_];
    if (depth_ == heldIndex_) {
        // A paragraph of blanks survives; one of line breaks does not.
        if (!e.written && !memchr(held_.data, '\n', held_.length)) {
            CloseContext();
            // Sets e.written through the reference, so the end tag is copied below.
            OpenAll();
        }
        held_.Clear();
        heldIndex_ = -1;
    }
    if (e.written) {
        // The open quote lies inside this element and has to end first.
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
    // Counted up front, as state 1 units need no other handling; context units that find no room
    // are added during the replay.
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
            // Paragraphs and inline elements wait for kept content. Links, inline elements in pre
            // and the remaining blocks are written at once if their unit is kept, so an empty
            // table cell, for one, survives.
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
                // A unit can have many events but its text is written once, at the first. The last
                // test is needed because StateOf also answers for numbers past the last unit,
                // which have no text to look up.
                if (state == 2 && ev.unit != lastContextUnit_ && ev.unit < units) {
                    lastContextUnit_ = ev.unit;
                    WriteContextUnit(ev.unit);
                }
                break;
            }
            // Blanks alone don't open a paragraph yet: OpenAll writes them if content follows, and
            // Pop decides if none does.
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
            // At most two line breaks in a row are kept; text, a picture, a rule or a written end
            // tag starts the count again.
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
    // Elements without a recorded end have no end tag to copy, so it is made from the element's
    // name.
    while (depth_ > 0) {
        if (stack_[depth_].written) WriteEnd(stack_[depth_]);
        depth_--;
    }
    // Blanks lost in the side buffer must make the whole output count as failed.
    if (held_.failed) out_->failed = true;
}

}  // namespace

// Appends to out without clearing it. Null states keep every unit.
void RebuildWithQuoteContext(const ReplyUnitRecorder& recorder, const HtmlBytes& firstPass, const unsigned char* states,
                             int32_t stateCount, int32_t contextBudget, int maxDepth, int32_t elementsLeft,
                             HtmlBytes* out, hvmail_rich_counters* counters)
{
    Rebuilder r(recorder, firstPass, states, stateCount, contextBudget, maxDepth, elementsLeft, out, counters);
    r.Run();
}
