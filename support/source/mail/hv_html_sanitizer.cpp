// hv_html_sanitizer.cpp - the sanitizer's pass: open-element stack, deferred start tags,
// context repair, links, pictures and the rich table and style rules.
//
// The stack is a fixed array (the base entry plus at most 64), so every search down
// the stack is bounded by its depth and the pass stays linear in the input.
#include "mail/hv_html_sanitizer.h"

#include "core/hv_text_buffer.h"
#include "mail/hv_html_buffers.h"
#include "mail/hv_html_references.h"
#include "mail/hv_html_style.h"
#include "mail/hv_html_tokenizer.h"
#include "mail/hv_html_vocabulary.h"
#include "mail/hv_html_writer.h"
#include "mail/hv_link_scheme.h"
#include "mail/hv_picture_id.h"
#include "mail/hv_quote_context.h"
#include "mail/hv_reply_recorder.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kStackSize = 65;
constexpr int32_t kElementBudget = 20000;

struct StackEntry {
    HtmlElement element;
    bool opened;
    unsigned char variant;  // P: 1 a table-row paragraph; Span and Wrapper: 1 from font
    int32_t cells;
    int32_t fg;
    int32_t bg;
    AttributeText attrs;
};

bool IsInline(HtmlElement e)
{
    return e == HtmlElement::Strong || e == HtmlElement::Em || e == HtmlElement::U || e == HtmlElement::S ||
           e == HtmlElement::Code || e == HtmlElement::A || e == HtmlElement::Span || e == HtmlElement::Wrapper;
}

bool IsHeading(HtmlElement e)
{
    return e == HtmlElement::H3 || e == HtmlElement::H4 || e == HtmlElement::H5;
}

bool IsTablePart(HtmlElement e)
{
    return e == HtmlElement::Table || e == HtmlElement::Tr || e == HtmlElement::Td || e == HtmlElement::Th ||
           e == HtmlElement::Caption;
}

// Where a reply unit may end: blocks, items, cells, rows, rules and breaks.
bool IsUnitBoundary(TagClass c)
{
    switch (c) {
    case TagClass::Paragraph:
    case TagClass::Heading3:
    case TagClass::Heading4:
    case TagClass::Heading5:
    case TagClass::UnorderedList:
    case TagClass::OrderedList:
    case TagClass::ListItem:
    case TagClass::Quote:
    case TagClass::Preformatted:
    case TagClass::Rule:
    case TagClass::LineBreak:
    case TagClass::Row:
    case TagClass::Cell:
    case TagClass::RichTable:
    case TagClass::RichCaption:
    case TagClass::RichCenter: return true;
    default: return false;
    }
}

bool IsWhitespaceOnly(const uint32_t* text, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (text[i] != '\t' && text[i] != '\n' && text[i] != ' ') return false;
    return true;
}

bool StartsWithNoCase(const char* s, size_t n, const char* prefix)
{
    size_t p = strlen(prefix);
    if (n < p) return false;
    for (size_t i = 0; i < p; i++) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != prefix[i]) return false;
    }
    return true;
}

void AppendUtf8Text(CodePoints* out, const char* bytes, size_t length)
{
    const unsigned char* u = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < length) out->Append(DecodeUtf8At(u, length, &i, nullptr));
}

class SanitizePass : public HtmlTokenHandler {
public:
    SanitizePass(const hvmail_html_opts& opts, HtmlWriter* writer, hvmail_rich_counters* counters)
        : opts_(opts), writer_(writer), c_(counters)
    {
        rich_ = (opts.flags & HVMAIL_HTML_RICH) && (opts.mode == 1 || opts.mode == 2 || opts.mode == 4);
        maxDepth_ = rich_ ? 64 : 32;
        correct_ = rich_ && !(opts.flags & HVMAIL_HTML_NOSTYLE);
        noStyle_ = (opts.flags & HVMAIL_HTML_NOSTYLE) != 0;
        StackEntry& base = stack_[0];
        base.element = HtmlElement::Bottom;
        base.opened = true;
        base.variant = 0;
        base.cells = 0;
        base.fg = kDefaultText;
        base.bg = kDefaultBackground;
        writer_->Attach(&depth_, &preCount_);
    }

    bool rich() const { return rich_; }
    int maxDepth() const { return maxDepth_; }
    bool failed() const { return failed_ || held_.failed || scratch_.failed; }

    void OnText(const uint32_t* text, size_t n) override;
    void OnStartTag(const HtmlTag& tag) override;
    void OnEndTag(const HtmlTag& tag) override;
    void Finish() { CloseTo(1); }

private:
    // Writing.
    void WriteStart(StackEntry& e);
    void WriteVoid(HtmlElement element, const char* attrs, size_t n);
    void WriteText(const uint32_t* text, size_t n);
    void OpenAll();
    void PlaceText(const uint32_t* text, size_t n);

    // Stack.
    bool CanPush(int n) const { return depth_ + n <= maxDepth_ && budget_ + n <= kElementBudget; }
    StackEntry& Push(HtmlElement element, unsigned char variant);
    void Pop();
    void CloseTo(int index)
    {
        while (depth_ >= index && depth_ > 0) Pop();
    }
    bool RepairContext(bool whitespaceOnly);
    int FindBelowInline(bool alsoBlocksOfText) const;

    // Start tags.
    void StartBlock(const HtmlTag& tag, HtmlElement element, unsigned char variant, TagClass cls);
    void StartListItem(const HtmlTag& tag);
    void StartRule();
    void StartBreak();
    void StartInline(HtmlElement element);
    void StartLink(const HtmlTag& tag);
    void StartCellSeparator();
    void StartRichRow(const HtmlTag& tag);
    void StartRichCell(const HtmlTag& tag);
    void StartCaption();
    void StartSpan(const HtmlTag& tag, bool font);
    void StartSkip(const HtmlTag& tag, TagClass cls);
    void PictureBasic(const HtmlTag& tag);
    void PictureFull(const HtmlTag& tag);
    void PlacePlaceholder(const char* label, const CodePoints& alt);
    void WritePicture(const char* src, size_t srcLength, const CodePoints& alt, int width, int height);
    void CountDroppedAttributes(const HtmlTag& tag, TagClass cls);
    void BuildBlockAttributes(const HtmlTag& tag, TagClass cls, StackEntry& entry, const StyleRecord& base);

    // End tags.
    void EndInline(HtmlElement element, int origin);
    void EndSkip(const HtmlTag& tag);

    bool InPre() const { return preCount_ > 0; }

    const hvmail_html_opts& opts_;
    HtmlWriter* writer_;
    hvmail_rich_counters* c_;
    bool rich_ = false;
    bool correct_ = false;
    bool noStyle_ = false;
    int maxDepth_ = 32;
    bool failed_ = false;

    StackEntry stack_[kStackSize];
    int depth_ = 0;
    int unopened_ = 0;
    int32_t budget_ = 0;
    int preCount_ = 0;
    int codeCount_ = 0;
    int linkCount_ = 0;
    int brCount_ = 0;
    bool afterPreStart_ = false;

    CodePoints held_;  // whitespace waiting for the unopened paragraph at heldIndex_
    int heldIndex_ = -1;

    bool skipping_ = false;
    TagClass skipClass_ = TagClass::Unknown;
    char skipName_[33] = {0};
    int skipCount_ = 0;

    HtmlBytes scratch_;
};

void SanitizePass::WriteStart(StackEntry& e)
{
    e.opened = true;
    unopened_--;
    if (e.element == HtmlElement::Wrapper) return;
    writer_->StartTag(e.element, e.attrs.text, e.attrs.length);
    c_->elements++;
    if (e.element == HtmlElement::Table) c_->tables++;
    brCount_ = 0;
    afterPreStart_ = e.element == HtmlElement::Pre;
}

void SanitizePass::WriteVoid(HtmlElement element, const char* attrs, size_t n)
{
    writer_->StartTag(element, attrs, n);
    c_->elements++;
    budget_++;
    afterPreStart_ = false;
}

void SanitizePass::WriteText(const uint32_t* text, size_t n)
{
    if (n == 0) return;
    if (afterPreStart_ && text[0] == '\n') {
        static const uint32_t lf = '\n';
        writer_->Text(&lf, 1);
    }
    writer_->Text(text, n);
    afterPreStart_ = false;
    brCount_ = 0;
}

void SanitizePass::OpenAll()
{
    if (unopened_ == 0) return;
    for (int i = 1; i <= depth_; i++) {
        if (stack_[i].opened) continue;
        WriteStart(stack_[i]);
        if (i == heldIndex_) {
            WriteText(held_.data, held_.length);
            held_.Clear();
            heldIndex_ = -1;
        }
    }
}

StackEntry& SanitizePass::Push(HtmlElement element, unsigned char variant)
{
    StackEntry& parent = stack_[depth_];
    StackEntry& e = stack_[++depth_];
    e.element = element;
    e.opened = false;
    e.variant = variant;
    e.cells = 0;
    e.fg = parent.fg;
    e.bg = parent.bg;
    e.attrs.length = 0;
    e.attrs.text[0] = 0;
    unopened_++;
    if (element != HtmlElement::Wrapper) budget_++;
    if (element == HtmlElement::Pre) preCount_++;
    if (element == HtmlElement::Code) codeCount_++;
    if (element == HtmlElement::A) linkCount_++;
    return e;
}

void SanitizePass::Pop()
{
    StackEntry& e = stack_[depth_];
    if (depth_ == heldIndex_) {
        // A paragraph of blanks survives; one of line breaks does not.
        bool keep = true;
        for (size_t i = 0; i < held_.length; i++)
            if (held_.data[i] == '\n') keep = false;
        if (keep && !e.opened) OpenAll();  // writes the held blanks right after the start tag
        held_.Clear();
        heldIndex_ = -1;
    }
    if (e.opened) {
        if (e.element != HtmlElement::Wrapper) {
            writer_->EndTag(e.element);
            brCount_ = 0;
            afterPreStart_ = false;
        }
    } else {
        unopened_--;
    }
    if (e.element == HtmlElement::Pre) preCount_--;
    if (e.element == HtmlElement::Code) codeCount_--;
    if (e.element == HtmlElement::A) linkCount_--;
    depth_--;
    writer_->StackClosed(depth_);
}

// Index of the nearest entry below the inline entries (and, when asked, below open
// paragraphs and headings); 0 is the base.
int SanitizePass::FindBelowInline(bool alsoBlocksOfText) const
{
    int i = depth_;
    while (i > 0) {
        HtmlElement e = stack_[i].element;
        if (IsInline(e) || (alsoBlocksOfText && (e == HtmlElement::P || IsHeading(e)))) {
            i--;
            continue;
        }
        break;
    }
    return i;
}

// Returns true when whitespace-only text is to be dropped here.
bool SanitizePass::RepairContext(bool whitespaceOnly)
{
    HtmlElement top = stack_[depth_].element;
    if (top == HtmlElement::Ul || top == HtmlElement::Ol) {
        if (whitespaceOnly) return true;
        if (CanPush(1)) {
            Push(HtmlElement::Li, 0);
            OpenAll();
        }
        return false;
    }
    if (rich_ && (top == HtmlElement::Table || top == HtmlElement::Tr)) {
        if (whitespaceOnly) return true;
        int need = top == HtmlElement::Table ? 2 : 1;
        if (CanPush(need)) {
            if (top == HtmlElement::Table) Push(HtmlElement::Tr, 0);
            Push(HtmlElement::Td, 0);
            OpenAll();
        }
    }
    return false;
}

void SanitizePass::OnText(const uint32_t* text, size_t n)
{
    if (skipping_ || n == 0) return;
    if (InPre()) {
        OpenAll();
        WriteText(text, n);
        return;
    }
    bool blank = IsWhitespaceOnly(text, n);
    if (RepairContext(blank)) return;
    PlaceText(text, n);
}

void SanitizePass::PlaceText(const uint32_t* text, size_t n)
{
    if (IsWhitespaceOnly(text, n)) {
        int i = depth_;
        while (i > 0 && stack_[i].element == HtmlElement::Wrapper) i--;
        if (i > 0 && stack_[i].element == HtmlElement::P && !stack_[i].opened) {
            for (size_t k = 0; k < n; k++) held_.Append(text[k]);
            heldIndex_ = i;
            return;
        }
    }
    OpenAll();
    WriteText(text, n);
}

void SanitizePass::CountDroppedAttributes(const HtmlTag& tag, TagClass cls)
{
    int dropped = tag.extra;
    for (int i = 0; i < tag.count; i++) {
        const char* n = tag.attributes[i].name;
        size_t len = tag.attributes[i].nameLength;
        auto is = [&](const auto& w) { return len == sizeof(w) - 1 && memcmp(n, w, sizeof(w) - 1) == 0; };
        bool kept = false;
        switch (cls) {
        case TagClass::Link: kept = is("href"); break;
        case TagClass::Picture: kept = is("src") || is("alt") || is("width") || is("height"); break;
        default:
            if (!rich_) break;
            switch (cls) {
            case TagClass::RichTable:
                kept = is("width") || is("border") || is("cellpadding") || is("cellspacing") || is("align") ||
                       is("bgcolor") || is("style");
                break;
            case TagClass::Cell:
                kept = is("colspan") || is("rowspan") || is("width") || is("align") || is("valign") || is("bgcolor") ||
                       is("style");
                break;
            case TagClass::Paragraph:
            case TagClass::Heading3:
            case TagClass::Heading4:
            case TagClass::Heading5:
            case TagClass::ListItem:
            case TagClass::Quote:
            case TagClass::RichCenter: kept = is("align") || is("bgcolor") || is("style"); break;
            case TagClass::RichSpan: kept = is("style"); break;
            case TagClass::RichFont: kept = is("color") || is("style"); break;
            default: break;
            }
        }
        if (!kept) dropped++;
    }
    c_->attrs_dropped += dropped;
}

void SanitizePass::OnStartTag(const HtmlTag& tag)
{
    if (skipping_) {
        bool same = strcmp(tag.name, skipName_) == 0;
        if (skipClass_ == TagClass::DropHead && strcmp(tag.name, "body") == 0) {
            skipping_ = false;
        } else if (skipClass_ == TagClass::DropOption && strcmp(tag.name, "optgroup") == 0) {
            skipping_ = false;
        } else {
            if (same && skipClass_ != TagClass::DropOption && !(skipClass_ == TagClass::DropForeign && tag.selfClosing))
                skipCount_++;
            return;
        }
    }
    TagClass cls = ClassifyTag(tag.name, tag.nameLength, rich_);
    CountDroppedAttributes(tag, cls);
    if (IsUnitBoundary(cls)) writer_->UnitBoundary(tag.position);
    if (!IsDropWithContent(cls)) writer_->SourceStartTag(tag, FindBelowInline(true));
    switch (cls) {
    case TagClass::Paragraph: StartBlock(tag, HtmlElement::P, 0, cls); break;
    case TagClass::Heading3: StartBlock(tag, HtmlElement::H3, 0, cls); break;
    case TagClass::Heading4: StartBlock(tag, HtmlElement::H4, 0, cls); break;
    case TagClass::Heading5: StartBlock(tag, HtmlElement::H5, 0, cls); break;
    case TagClass::UnorderedList: StartBlock(tag, HtmlElement::Ul, 0, cls); break;
    case TagClass::OrderedList: StartBlock(tag, HtmlElement::Ol, 0, cls); break;
    case TagClass::Quote: StartBlock(tag, HtmlElement::Blockquote, 0, cls); break;
    case TagClass::Preformatted: StartBlock(tag, HtmlElement::Pre, 0, cls); break;
    case TagClass::RichTable: StartBlock(tag, HtmlElement::Table, 0, cls); break;
    case TagClass::RichCenter: StartBlock(tag, HtmlElement::P, 0, cls); break;
    case TagClass::ListItem: StartListItem(tag); break;
    case TagClass::Rule: StartRule(); break;
    case TagClass::LineBreak: StartBreak(); break;
    case TagClass::Strong: StartInline(HtmlElement::Strong); break;
    case TagClass::Emphasis: StartInline(HtmlElement::Em); break;
    case TagClass::Underline: StartInline(HtmlElement::U); break;
    case TagClass::Strike: StartInline(HtmlElement::S); break;
    case TagClass::Code: StartInline(HtmlElement::Code); break;
    case TagClass::Link: StartLink(tag); break;
    case TagClass::Picture:
        if (rich_)
            PictureFull(tag);
        else
            PictureBasic(tag);
        break;
    case TagClass::Row:
        if (rich_)
            StartRichRow(tag);
        else
            StartBlock(tag, HtmlElement::P, 1, TagClass::Row);
        break;
    case TagClass::Cell:
        if (rich_)
            StartRichCell(tag);
        else
            StartCellSeparator();
        break;
    case TagClass::RichCaption: StartCaption(); break;
    case TagClass::RichColumn: c_->dropped++; break;
    case TagClass::RichSpan: StartSpan(tag, false); break;
    case TagClass::RichFont: StartSpan(tag, true); break;
    case TagClass::DropRawText:
    case TagClass::DropPlaintext:
    case TagClass::Drop:
    case TagClass::DropForeign:
    case TagClass::DropHead:
    case TagClass::DropOption: StartSkip(tag, cls); break;
    case TagClass::DropVoid: c_->dropped++; break;
    case TagClass::Unwrap:
    case TagClass::Unknown: c_->unwrapped++; break;
    }
}

void SanitizePass::StartSkip(const HtmlTag& tag, TagClass cls)
{
    c_->dropped++;
    if (cls == TagClass::DropForeign && tag.selfClosing) return;
    if (cls == TagClass::DropPlaintext) return;  // the tokenizer ignores the rest of the input
    skipping_ = true;
    skipClass_ = cls;
    memcpy(skipName_, tag.name, sizeof skipName_);
    skipCount_ = 1;
}

void SanitizePass::EndSkip(const HtmlTag& tag)
{
    if (strcmp(tag.name, skipName_) == 0) {
        if (--skipCount_ <= 0) skipping_ = false;
    } else if (skipClass_ == TagClass::DropOption && strcmp(tag.name, "select") == 0) {
        skipping_ = false;
    }
}

void SanitizePass::BuildBlockAttributes(const HtmlTag& tag, TagClass cls, StackEntry& entry, const StyleRecord& base)
{
    StyleRecord record = base;
    const HtmlAttribute* a;
    scratch_.Clear();
    bool table = cls == TagClass::RichTable;
    bool cell = cls == TagClass::Cell;
    if (table || cell) {
        auto number = [&](const char* name, long* value, bool* percent) {
            const HtmlAttribute* at = tag.Find(name, strlen(name));
            if (!at) return false;
            const char* v = at->value;
            size_t n = at->valueLength;
            TrimHtmlBlanks(&v, &n);
            size_t i = 0;
            long x = 0;
            for (; i < n && v[i] >= '0' && v[i] <= '9'; i++)
                if (x <= 999999) x = x * 10 + (v[i] - '0');
            if (i == 0) return false;
            if (i < n && v[i] == '.') {
                i++;
                while (i < n && v[i] >= '0' && v[i] <= '9') i++;
            }
            while (i < n && IsHtmlBlank(static_cast<unsigned char>(v[i]))) i++;
            *percent = i < n && v[i] == '%';
            if (*percent) i++;
            if (i != n) return false;
            *value = x;
            return true;
        };
        long v;
        bool pct;
        auto width = [&]() {
            if (number("width", &v, &pct) && v > 0) {
                if (pct && v > 100) v = 100;
                if (!pct && v > 2000) v = 2000;
                entry.attrs.AppendNumber("width", v, pct);
            }
        };
        auto keyword = [&](const char* name, const char* const* words) {
            const HtmlAttribute* at = tag.Find(name, strlen(name));
            if (!at) return;
            const char* s = at->value;
            size_t n = at->valueLength;
            TrimHtmlBlanks(&s, &n);
            for (int w = 0; words[w]; w++) {
                if (n == strlen(words[w]) && StartsWithNoCase(s, n, words[w])) {
                    entry.attrs.AppendKeyword(name, words[w]);
                    return;
                }
            }
        };
        if (table) {
            static const char* const kAlign[] = {"left", "center", "right", nullptr};
            width();
            if (number("border", &v, &pct)) entry.attrs.AppendNumber("border", v > 4 ? 4 : v, false);
            if (number("cellpadding", &v, &pct)) entry.attrs.AppendNumber("cellpadding", v > 20 ? 20 : v, false);
            if (number("cellspacing", &v, &pct)) entry.attrs.AppendNumber("cellspacing", v > 20 ? 20 : v, false);
            keyword("align", kAlign);
        } else {
            static const char* const kAlign[] = {"left", "center", "right", "justify", nullptr};
            static const char* const kValign[] = {"top", "middle", "bottom", nullptr};
            if (number("colspan", &v, &pct) && v > 0) entry.attrs.AppendNumber("colspan", v > 100 ? 100 : v, false);
            if (number("rowspan", &v, &pct) && v > 0) entry.attrs.AppendNumber("rowspan", v > 100 ? 100 : v, false);
            width();
            keyword("align", kAlign);
            keyword("valign", kValign);
        }
    } else if ((a = tag.Find("align")) != nullptr) {
        record.seen++;
        unsigned char al = ParseAlignment(a->value, a->valueLength);
        if (al) record.align = al;
    }
    if ((a = tag.Find("bgcolor")) != nullptr) {
        record.seen++;
        scratch_.Clear();
        int32_t rgb;
        if (DecodeAttributeValue(*a, &scratch_, c_) && ParseColour(scratch_.data, scratch_.length, &rgb))
            record.bg = rgb;
    }
    if ((a = tag.Find("style")) != nullptr) {
        scratch_.Clear();
        if (DecodeAttributeValue(*a, &scratch_, c_)) ParseStyleAttribute(scratch_.data, scratch_.length, &record);
    }
    StackEntry& parent = stack_[depth_ - 1];
    StyleOutcome o = WriteStyle(record, parent.fg, parent.bg, correct_, noStyle_, &entry.attrs);
    entry.fg = o.childFg;
    entry.bg = o.childBg;
    c_->styles_kept += o.written;
    int dropped = record.seen - (o.written - (o.adjusted ? 1 : 0));
    if (dropped > 0) c_->styles_dropped += dropped;
}

void SanitizePass::StartBlock(const HtmlTag& tag, HtmlElement element, unsigned char variant, TagClass cls)
{
    if (InPre()) {
        c_->unwrapped++;
        return;
    }
    while (depth_ > 0) {
        HtmlElement top = stack_[depth_].element;
        if (top == HtmlElement::P || IsHeading(top) || IsInline(top))
            Pop();
        else
            break;
    }
    RepairContext(false);
    if (!CanPush(element == HtmlElement::Table ? 3 : 1)) {
        c_->capped++;
        return;
    }
    StackEntry& e = Push(element, variant);
    if (rich_ && cls != TagClass::UnorderedList && cls != TagClass::OrderedList && cls != TagClass::Preformatted &&
        cls != TagClass::Row) {
        StyleRecord base;
        if (cls == TagClass::RichCenter) {
            base.align = 2;
            base.seen = 1;
        }
        BuildBlockAttributes(tag, cls, e, base);
    }
    if (element != HtmlElement::P) OpenAll();
}

void SanitizePass::StartListItem(const HtmlTag& tag)
{
    if (InPre()) {
        c_->unwrapped++;
        return;
    }
    int i = FindBelowInline(true);
    HtmlElement e = stack_[i].element;
    if (e == HtmlElement::Ul || e == HtmlElement::Ol) {
        CloseTo(i + 1);
    } else if (e == HtmlElement::Li) {
        CloseTo(i);
    } else {
        StartBlock(tag, HtmlElement::P, 0, TagClass::ListItem);
        return;
    }
    if (!CanPush(1)) {
        c_->capped++;
        return;
    }
    StackEntry& item = Push(HtmlElement::Li, 0);
    if (rich_) BuildBlockAttributes(tag, TagClass::ListItem, item, StyleRecord());
    OpenAll();
}

void SanitizePass::StartRule()
{
    if (InPre()) {
        c_->unwrapped++;
        return;
    }
    while (depth_ > 0) {
        HtmlElement top = stack_[depth_].element;
        if (top == HtmlElement::P || IsHeading(top) || IsInline(top))
            Pop();
        else
            break;
    }
    RepairContext(false);
    if (budget_ >= kElementBudget) {
        c_->capped++;
        return;
    }
    OpenAll();
    WriteVoid(HtmlElement::Hr, "", 0);
    brCount_ = 0;
}

void SanitizePass::StartBreak()
{
    if (InPre()) {
        static const uint32_t lf = '\n';
        OpenAll();
        WriteText(&lf, 1);
        return;
    }
    RepairContext(false);
    if (brCount_ >= 2) return;
    if (budget_ >= kElementBudget) {
        c_->capped++;
        return;
    }
    OpenAll();
    int count = brCount_;
    WriteVoid(HtmlElement::Br, "", 0);
    brCount_ = count + 1;
}

void SanitizePass::StartInline(HtmlElement element)
{
    if (codeCount_ > 0 || (InPre() && element != HtmlElement::Code)) {
        c_->unwrapped++;
        return;
    }
    if (!CanPush(1)) {
        c_->capped++;
        return;
    }
    Push(element, 0);
    if (InPre()) OpenAll();
}

void SanitizePass::StartLink(const HtmlTag& tag)
{
    if (InPre() || codeCount_ > 0 || linkCount_ > 0) {
        c_->unwrapped++;
        return;
    }
    const HtmlAttribute* href = tag.Find("href");
    long limit = (opts_.mode == 2 && (opts_.flags & HVMAIL_HTML_LONGLINKS)) ? 8192 : 2048;
    scratch_.Clear();
    if (!href || !DecodeAttributeValue(*href, &scratch_, c_) ||
        !hvmail_link_scheme_ok(nullptr, scratch_.data, static_cast<int64_t>(scratch_.length), limit)) {
        c_->links_refused++;
        return;
    }
    if (!CanPush(1)) {
        c_->capped++;
        return;
    }
    int32_t colour = -1;
    int32_t bg = stack_[depth_].bg;
    if (correct_ && ContrastRatio(kLinkColour, bg) < 2.0) colour = ReadableOn(bg);
    HtmlBytes attrs;
    attrs.Append(" href=\"", 7);
    AppendEscapedUtf8(&attrs, scratch_.data, scratch_.length);
    attrs.AppendStr("\" rel=\"noreferrer\"");
    if (colour >= 0) {
        char style[40];
        snprintf(style, sizeof style, " style=\"color:#%06x\"", static_cast<unsigned>(colour));
        attrs.AppendStr(style);
    }
    if (opts_.mode == 2 && (opts_.flags & HVMAIL_HTML_NEWTAB)) attrs.AppendStr(" target=\"_blank\"");
    if (attrs.failed) {
        failed_ = true;
        return;
    }
    // Links are written at once and never reopened, so their attribute text (which may
    // be longer than a stack entry holds) goes straight to the writer.
    OpenAll();
    StackEntry& e = Push(HtmlElement::A, 0);
    e.fg = colour >= 0 ? colour : kLinkColour;
    e.opened = true;
    unopened_--;
    writer_->StartTag(HtmlElement::A, attrs.data, attrs.length);
    c_->elements++;
    brCount_ = 0;
    afterPreStart_ = false;
}

void SanitizePass::StartCellSeparator()
{
    int i = FindBelowInline(false);
    StackEntry& row = stack_[i];
    if (i > 0 && row.element == HtmlElement::P && row.variant == 1) {
        CloseTo(i + 1);
        row.cells++;
        if (row.cells >= 2) {
            static const uint32_t sep[3] = {' ', '|', ' '};
            OnText(sep, 3);
        }
        return;
    }
    c_->unwrapped++;
}

void SanitizePass::StartRichRow(const HtmlTag& tag)
{
    if (InPre()) {
        c_->unwrapped++;
        return;
    }
    int t = depth_;
    while (t > 0 && stack_[t].element != HtmlElement::Table) t--;
    if (t == 0) {
        StartBlock(tag, HtmlElement::P, 1, TagClass::Row);
        return;
    }
    if (budget_ + 2 > kElementBudget) {
        c_->capped++;
        return;
    }
    CloseTo(t + 1);
    if (!CanPush(1)) {
        c_->capped++;
        return;
    }
    Push(HtmlElement::Tr, 0);
    OpenAll();
}

void SanitizePass::StartRichCell(const HtmlTag& tag)
{
    if (InPre()) {
        c_->unwrapped++;
        return;
    }
    int t = depth_;
    while (t > 0 && stack_[t].element != HtmlElement::Tr && stack_[t].element != HtmlElement::Table) t--;
    if (t == 0) {
        StartCellSeparator();
        return;
    }
    bool needRow = stack_[t].element == HtmlElement::Table;
    int need = needRow ? 2 : 1;
    if (t + need > maxDepth_ || budget_ + need > kElementBudget) {
        c_->capped++;
        return;
    }
    CloseTo(t + 1);
    if (needRow) Push(HtmlElement::Tr, 0);
    HtmlElement cellElement = strcmp(tag.name, "th") == 0 ? HtmlElement::Th : HtmlElement::Td;
    StackEntry& cell = Push(cellElement, 0);
    BuildBlockAttributes(tag, TagClass::Cell, cell, StyleRecord());
    OpenAll();
}

void SanitizePass::StartCaption()
{
    if (InPre() || depth_ < 1 || stack_[depth_].element != HtmlElement::Table) {
        c_->unwrapped++;
        return;
    }
    int32_t around = stack_[depth_ - 1].bg;
    int32_t tableFg = stack_[depth_].fg;
    if ((correct_ && ContrastRatio(tableFg, around) < 2.0) || !CanPush(1)) {
        c_->unwrapped++;
        return;
    }
    StackEntry& e = Push(HtmlElement::Caption, 0);
    e.bg = around;
    OpenAll();
}

void SanitizePass::StartSpan(const HtmlTag& tag, bool font)
{
    if (InPre() || codeCount_ > 0) {
        c_->unwrapped++;
        return;
    }
    StyleRecord record;
    const HtmlAttribute* a;
    if (font && (a = tag.Find("color")) != nullptr) {
        record.seen++;
        scratch_.Clear();
        int32_t rgb;
        if (DecodeAttributeValue(*a, &scratch_, c_) && ParseColour(scratch_.data, scratch_.length, &rgb))
            record.fg = rgb;
    }
    if ((a = tag.Find("style")) != nullptr) {
        scratch_.Clear();
        if (DecodeAttributeValue(*a, &scratch_, c_)) ParseStyleAttribute(scratch_.data, scratch_.length, &record);
    }
    AttributeText attrs;
    StackEntry& parent = stack_[depth_];
    StyleOutcome o = WriteStyle(record, parent.fg, parent.bg, correct_, noStyle_, &attrs);
    if (o.written == 0) {
        c_->unwrapped++;
        if (record.seen > 0) c_->styles_dropped += record.seen;
        HtmlElement top = stack_[depth_].element;
        if (top != HtmlElement::Ul && top != HtmlElement::Ol && top != HtmlElement::Table && top != HtmlElement::Tr &&
            depth_ < maxDepth_)
            Push(HtmlElement::Wrapper, font ? 1 : 0);
        return;
    }
    if (!CanPush(1)) {
        c_->capped++;
        return;
    }
    StackEntry& e = Push(HtmlElement::Span, font ? 1 : 0);
    e.attrs = attrs;
    e.fg = o.childFg;
    e.bg = o.childBg;
    c_->styles_kept += o.written;
    int dropped = record.seen - (o.written - (o.adjusted ? 1 : 0));
    if (dropped > 0) c_->styles_dropped += dropped;
}

void SanitizePass::PlacePlaceholder(const char* label, const CodePoints& alt)
{
    CodePoints text;
    text.Append('[');
    for (const char* p = label; *p; p++) text.Append(static_cast<unsigned char>(*p));
    if (alt.length) {
        text.Append(':');
        text.Append(' ');
        for (size_t i = 0; i < alt.length; i++) text.Append(alt.data[i]);
    }
    text.Append(']');
    if (text.failed) {
        failed_ = true;
        return;
    }
    OnText(text.data, text.length);
}

void SanitizePass::WritePicture(const char* src, size_t srcLength, const CodePoints& alt, int width, int height)
{
    HtmlBytes attrs;
    attrs.Append(" src=\"", 6);
    AppendEscapedUtf8(&attrs, src, srcLength);
    attrs.Append("\" alt=\"", 7);
    for (size_t i = 0; i < alt.length; i++) AppendEscapedCodePoint(&attrs, alt.data[i]);
    attrs.AppendByte('"');
    if (width > 0 && height > 0) {
        char size[64];
        snprintf(size, sizeof size, " width=\"%d\" height=\"%d\"", width, height);
        attrs.AppendStr(size);
    }
    if (opts_.mode == 2 && !(rich_ && (opts_.flags & HVMAIL_HTML_NOLAZY))) attrs.AppendStr(" loading=\"lazy\"");
    if (opts_.mode == 3) attrs.AppendStr(" style=\"max-width:100%;height:auto\"");
    if (attrs.failed) {
        failed_ = true;
        return;
    }
    RepairContext(false);
    if (budget_ >= kElementBudget) {
        c_->capped++;
        c_->img_dropped++;
        return;
    }
    OpenAll();
    writer_->PictureText(alt.data, alt.length);
    WriteVoid(HtmlElement::Img, attrs.data, attrs.length);
    brCount_ = 0;
    c_->images++;
}

// The alt text of a picture: its normalised alt attribute, or "picture" without one.
void ReadAltText(const HtmlTag& tag, CodePoints* alt, hvmail_rich_counters* c)
{
    const HtmlAttribute* a = tag.Find("alt");
    if (!a) {
        for (const char* p = "picture"; *p; p++) alt->Append(static_cast<unsigned char>(*p));
        return;
    }
    CodePoints raw;
    if (a->valueLength <= kAttributeValueMax) DecodeHtmlSpan(a->value, a->valueLength, &raw, c);
    NormaliseAltText(raw.data, raw.length, alt);
    if (raw.failed) alt->failed = true;
}

void NormaliseReturnedAlt(TextBuffer* alt, CodePoints* out)
{
    CodePoints raw;
    AppendUtf8Text(&raw, alt->CStr(), static_cast<size_t>(alt->Length()));
    out->Clear();
    NormaliseAltText(raw.data, raw.length, out);
    if (raw.failed) out->failed = true;
}

void AltToUtf8(const CodePoints& alt, TextBuffer* out)
{
    HtmlBytes b;
    for (size_t i = 0; i < alt.length; i++) AppendUtf8(&b, alt.data[i]);
    out->Assign(b.data ? b.data : "", static_cast<int32_t>(b.length));
}

int ReadSize(const HtmlTag& tag, const char* name)
{
    const HtmlAttribute* a = tag.Find(name, strlen(name));
    if (!a) return 0;
    long v = ReadPlainInteger(a->value, a->valueLength);
    return v < 0 ? 0 : static_cast<int>(v);
}

bool PassesModeTest(int mode, const char* src, size_t n)
{
    if (mode == 2) return IsSitePath(src, n);
    return n > 4 && StartsWithNoCase(src, n, "cid:") && IsPictureContentId(src + 4, n - 4);
}

void ClampSize(int* width, int* height, bool cap600)
{
    if (*width < 1 || *height < 1) {
        *width = *height = 0;
        return;
    }
    if (*width > 10000) *width = 10000;
    if (*height > 10000) *height = 10000;
    if (cap600 && *width > 600) {
        long h = static_cast<long>(*height) * 600 / *width;
        *height = h < 1 ? 1 : static_cast<int>(h);
        *width = 600;
    }
}

void SanitizePass::PictureBasic(const HtmlTag& tag)
{
    if (InPre()) {
        c_->img_dropped++;
        return;
    }
    if (depth_ >= maxDepth_ || budget_ >= kElementBudget) {
        c_->img_dropped++;
        c_->capped++;
        return;
    }
    const HtmlAttribute* srcAttr = tag.Find("src");
    HtmlBytes src;
    if (!srcAttr || !DecodeAttributeValue(*srcAttr, &src, c_)) {
        c_->img_dropped++;
        return;
    }
    const char* s = src.data;
    size_t n = src.length;
    TrimHtmlBlanks(&s, &n);
    if (n <= 4 || !StartsWithNoCase(s, n, "cid:") || !IsPictureContentId(s + 4, n - 4)) {
        c_->img_dropped++;
        return;
    }
    char id[129];
    memcpy(id, s + 4, n - 4);
    id[n - 4] = 0;
    CodePoints alt;
    ReadAltText(tag, &alt, c_);
    int width = 0, height = 0;
    if (opts_.mode == 2 || opts_.mode == 3 || (opts_.flags & HVMAIL_HTML_SIZES)) {
        width = ReadSize(tag, "width");
        height = ReadSize(tag, "height");
    }
    TextBuffer outSrc, outAlt;
    outSrc.Init();
    outAlt.Init();
    bool resolved = false;
    int unitState = writer_->CurrentUnitState();
    if (opts_.resolve_cid && unitState != 1 && unitState != 2) {
        AltToUtf8(alt, &outAlt);
        if (opts_.resolve_cid(opts_.resolver_ctx, id, &outSrc, &width, &height, &outAlt)) {
            resolved = true;
            NormaliseReturnedAlt(&outAlt, &alt);
        }
    } else if (opts_.mode == 5) {
        outSrc.AppendCStr("cid:");
        outSrc.AppendCStr(id);
        resolved = true;
    }
    if (outSrc.Failed() || outAlt.Failed() || alt.failed) failed_ = true;
    if (resolved && !PassesModeTest(opts_.mode, outSrc.CStr(), static_cast<size_t>(outSrc.Length()))) resolved = false;
    if (!resolved) {
        if (opts_.mode == 2 || opts_.mode == 3 || opts_.mode == kTextMode) {
            c_->img_placeholder++;
            PlacePlaceholder("image", alt);
        } else {
            c_->img_dropped++;
        }
    } else {
        ClampSize(&width, &height, opts_.mode == 3);
        if (opts_.mode == 5 && !(opts_.flags & HVMAIL_HTML_SIZES)) width = height = 0;
        WritePicture(outSrc.CStr(), static_cast<size_t>(outSrc.Length()), alt, width, height);
    }
    outSrc.Release();
    outAlt.Release();
}

void SanitizePass::PictureFull(const HtmlTag& tag)
{
    if (InPre()) {
        c_->img_dropped++;
        return;
    }
    if (depth_ >= maxDepth_ || budget_ >= kElementBudget) {
        c_->img_dropped++;
        c_->capped++;
        return;
    }
    CodePoints alt;
    ReadAltText(tag, &alt, c_);
    HtmlBytes src;
    const HtmlAttribute* srcAttr = tag.Find("src");
    bool haveSrc = false;
    if (srcAttr) {
        if (srcAttr->valueLength <= kAttributeValueMax) {
            haveSrc = DecodeAttributeValue(*srcAttr, &src, c_);
        } else if (srcAttr->valueLength <= kLongValueMax) {
            haveSrc = DecodeLongAttributeValue(*srcAttr, &src);
            if (haveSrc) {
                const char* s = src.data;
                size_t n = src.length;
                TrimHtmlBlanks(&s, &n);
                haveSrc = StartsWithNoCase(s, n, "data:");
            }
        }
    }
    if (src.failed) failed_ = true;
    const char* s = haveSrc ? src.data : "";
    size_t n = haveSrc ? src.length : 0;
    TrimHtmlBlanks(&s, &n);
    enum {
        kOther,
        kCid,
        kData,
        kRemote
    } kind = kOther;
    if (StartsWithNoCase(s, n, "cid:")) {
        kind = kCid;
    } else if (StartsWithNoCase(s, n, "data:")) {
        kind = kData;
    } else {
        size_t k = 0;
        while (k < n && k < 6 && ((s[k] >= 'a' && s[k] <= 'z') || (s[k] >= 'A' && s[k] <= 'Z'))) k++;
        if (k < n && s[k] == ':' && (k == 4 || k == 5) &&
            ((k == 4 && StartsWithNoCase(s, n, "http")) || (k == 5 && StartsWithNoCase(s, n, "https"))))
            kind = kRemote;
    }
    if (kind == kRemote) {
        StyleRecord style;
        const HtmlAttribute* st = tag.Find("style");
        if (st) {
            scratch_.Clear();
            if (DecodeAttributeValue(*st, &scratch_, c_)) ParseStyleAttribute(scratch_.data, scratch_.length, &style);
        }
        if (style.hidden) {
            c_->tracking_dropped++;
            return;
        }
        auto attrSize = [&](const char* name) -> long {
            const HtmlAttribute* a = tag.Find(name, strlen(name));
            if (!a || memchr(a->value, '%', a->valueLength)) return -1;
            return ReadPlainInteger(a->value, a->valueLength);
        };
        long w = style.width >= 0 ? style.width : attrSize("width");
        long h = style.height >= 0 ? style.height : attrSize("height");
        if (w == 0 || h == 0 || (w >= 1 && w <= 2 && h >= 1 && h <= 2)) {
            c_->tracking_dropped++;
            return;
        }
        c_->remote_blocked++;
        PlacePlaceholder("remote image", alt);
        return;
    }
    int width = 0, height = 0;
    if (opts_.mode == 2 || (opts_.flags & HVMAIL_HTML_SIZES)) {
        width = ReadSize(tag, "width");
        height = ReadSize(tag, "height");
    }
    TextBuffer outSrc, outAlt;
    outSrc.Init();
    outAlt.Init();
    bool resolved = false;
    int unitState = writer_->CurrentUnitState();
    if (unitState == 1 || unitState == 2) {
        // Quoted pictures are never taken in: they go with their unit.
    } else if (kind == kCid) {
        const char* id = s + 4;
        size_t idn = n - 4;
        if (opts_.mode == 1 && opts_.resolve_source) {
            char decoded[257];
            size_t dn = 0;
            bool ok = true;
            auto hex = [](char h) {
                return h >= '0' && h <= '9'   ? h - '0'
                       : h >= 'a' && h <= 'f' ? h - 'a' + 10
                       : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                              : -1;
            };
            for (size_t i = 0; i < idn && ok; i++) {
                char c = id[i];
                if (c == '%' && i + 2 < idn && hex(id[i + 1]) >= 0 && hex(id[i + 2]) >= 0) {
                    c = static_cast<char>(hex(id[i + 1]) * 16 + hex(id[i + 2]));
                    i += 2;
                }
                if (dn == 256) {
                    if (!IsHtmlBlank(static_cast<unsigned char>(c))) ok = false;
                    continue;
                }
                decoded[dn++] = c;
            }
            const char* d = decoded;
            TrimHtmlBlanks(&d, &dn);
            if (dn == 0) ok = false;
            for (size_t i = 0; i < dn && ok; i++)
                if (static_cast<unsigned char>(d[i]) < 33 || static_cast<unsigned char>(d[i]) > 126) ok = false;
            if (ok) {
                AltToUtf8(alt, &outAlt);
                if (opts_.resolve_source(opts_.resolver_ctx, 1, d, static_cast<int64_t>(dn), &outSrc, &width, &height,
                                         &outAlt)) {
                    resolved = true;
                    NormaliseReturnedAlt(&outAlt, &alt);
                }
            }
        } else if (opts_.resolve_cid && IsPictureContentId(id, idn)) {
            char cid[129];
            memcpy(cid, id, idn);
            cid[idn] = 0;
            AltToUtf8(alt, &outAlt);
            if (opts_.resolve_cid(opts_.resolver_ctx, cid, &outSrc, &width, &height, &outAlt)) {
                resolved = true;
                NormaliseReturnedAlt(&outAlt, &alt);
            }
        }
    } else if (kind == kData && opts_.mode == 1 && opts_.resolve_source) {
        size_t p = 11;
        bool ok = StartsWithNoCase(s, n, "data:image/");
        if (ok) {
            if (StartsWithNoCase(s + p, n - p, "png") || StartsWithNoCase(s + p, n - p, "gif"))
                p += 3;
            else if (StartsWithNoCase(s + p, n - p, "jpeg") || StartsWithNoCase(s + p, n - p, "webp"))
                p += 4;
            else
                ok = false;
        }
        if (ok && StartsWithNoCase(s + p, n - p, ";base64,")) {
            c_->data_images++;
            AltToUtf8(alt, &outAlt);
            if (opts_.resolve_source(opts_.resolver_ctx, 2, s, static_cast<int64_t>(n), &outSrc, &width, &height,
                                     &outAlt)) {
                resolved = true;
                NormaliseReturnedAlt(&outAlt, &alt);
            }
        }
    }
    if (outSrc.Failed() || outAlt.Failed() || alt.failed) failed_ = true;
    if (resolved && !PassesModeTest(opts_.mode, outSrc.CStr(), static_cast<size_t>(outSrc.Length()))) resolved = false;
    if (!resolved) {
        c_->img_placeholder++;
        PlacePlaceholder("image", alt);
    } else {
        ClampSize(&width, &height, false);
        WritePicture(outSrc.CStr(), static_cast<size_t>(outSrc.Length()), alt, width, height);
    }
    outSrc.Release();
    outAlt.Release();
}

void SanitizePass::EndInline(HtmlElement element, int origin)
{
    int i = depth_;
    int found = 0;
    while (i > 0 && IsInline(stack_[i].element)) {
        HtmlElement e = stack_[i].element;
        bool match = origin < 0
                         ? e == element
                         : ((e == HtmlElement::Span || e == HtmlElement::Wrapper) && stack_[i].variant == origin);
        if (match) {
            found = i;
            break;
        }
        i--;
    }
    if (!found) return;
    if (found == depth_) {
        Pop();
        return;
    }
    // Misnested formatting: close down to the match and reopen what was above it.
    StackEntry above[kStackSize];
    int count = 0;
    for (int k = found + 1; k <= depth_; k++)
        if (stack_[k].element != HtmlElement::A) above[count++] = stack_[k];
    CloseTo(found);
    for (int k = 0; k < count; k++) {
        bool wrapper = above[k].element == HtmlElement::Wrapper;
        if (wrapper) {
            // A wrapper is reopened only where one may be pushed: an invisible entry on
            // top of a list, table or row would hide them from the context repair.
            HtmlElement top = stack_[depth_].element;
            if (top == HtmlElement::Ul || top == HtmlElement::Ol || top == HtmlElement::Table ||
                top == HtmlElement::Tr || depth_ >= maxDepth_)
                continue;
        } else if (!CanPush(1)) {
            c_->capped++;
            continue;
        }
        StackEntry& e = Push(above[k].element, above[k].variant);
        e.attrs = above[k].attrs;
        e.fg = above[k].fg;
        e.bg = above[k].bg;
    }
}

void SanitizePass::OnEndTag(const HtmlTag& tag)
{
    if (skipping_) {
        EndSkip(tag);
        return;
    }
    TagClass cls = ClassifyTag(tag.name, tag.nameLength, rich_);
    if (IsUnitBoundary(cls) && cls != TagClass::LineBreak && cls != TagClass::Rule) writer_->UnitBoundary(tag.position);
    writer_->SourceEndTag(tag);
    auto findBelowInline = [&](bool heading) {
        int i = FindBelowInline(false);
        if (i == 0) return;
        HtmlElement e = stack_[i].element;
        if (heading ? IsHeading(e) : e == HtmlElement::P) CloseTo(i);
    };
    auto findSame = [&](HtmlElement element, bool stopAtLists) {
        for (int i = depth_; i > 0; i--) {
            HtmlElement e = stack_[i].element;
            if (e == element) {
                CloseTo(i);
                return;
            }
            if (IsTablePart(e)) return;
            if (stopAtLists && (e == HtmlElement::Ul || e == HtmlElement::Ol)) return;
        }
    };
    switch (cls) {
    case TagClass::Paragraph:
    case TagClass::RichCenter: findBelowInline(false); break;
    case TagClass::Row:
        if (!rich_) {
            findBelowInline(false);
            break;
        }
        for (int i = depth_; i > 0; i--) {
            HtmlElement e = stack_[i].element;
            if (e == HtmlElement::Tr) {
                CloseTo(i);
                break;
            }
            if (e == HtmlElement::Table || e == HtmlElement::Caption) break;
        }
        break;
    case TagClass::Heading3:
    case TagClass::Heading4:
    case TagClass::Heading5: findBelowInline(true); break;
    case TagClass::UnorderedList: findSame(HtmlElement::Ul, false); break;
    case TagClass::OrderedList: findSame(HtmlElement::Ol, false); break;
    case TagClass::Quote: findSame(HtmlElement::Blockquote, false); break;
    case TagClass::Preformatted: findSame(HtmlElement::Pre, false); break;
    case TagClass::ListItem: findSame(HtmlElement::Li, true); break;
    case TagClass::Strong: EndInline(HtmlElement::Strong, -1); break;
    case TagClass::Emphasis: EndInline(HtmlElement::Em, -1); break;
    case TagClass::Underline: EndInline(HtmlElement::U, -1); break;
    case TagClass::Strike: EndInline(HtmlElement::S, -1); break;
    case TagClass::Code: EndInline(HtmlElement::Code, -1); break;
    case TagClass::Link: EndInline(HtmlElement::A, -1); break;
    case TagClass::RichSpan: EndInline(HtmlElement::Span, 0); break;
    case TagClass::RichFont: EndInline(HtmlElement::Span, 1); break;
    case TagClass::Cell:
        if (rich_) {
            for (int i = depth_; i > 0; i--) {
                HtmlElement e = stack_[i].element;
                if (e == HtmlElement::Td || e == HtmlElement::Th) {
                    CloseTo(i);
                    return;
                }
                if (e == HtmlElement::Table || e == HtmlElement::Tr || e == HtmlElement::Caption) break;
            }
            // A cell that fell back to the separator closes like one.
        }
        {
            int i = FindBelowInline(false);
            if (i > 0 && stack_[i].element == HtmlElement::P && stack_[i].variant == 1) CloseTo(i + 1);
        }
        break;
    case TagClass::RichTable:
        for (int i = depth_; i > 0; i--) {
            if (stack_[i].element == HtmlElement::Table) {
                CloseTo(i);
                break;
            }
        }
        break;
    case TagClass::RichCaption:
        for (int i = depth_; i > 0; i--) {
            HtmlElement e = stack_[i].element;
            if (e == HtmlElement::Caption) {
                CloseTo(i);
                break;
            }
            if (e == HtmlElement::Table || e == HtmlElement::Tr || e == HtmlElement::Td || e == HtmlElement::Th) break;
        }
        break;
    default: break;
    }
}

}  // namespace

void hvmail_html_opts_init(hvmail_html_opts* opts, int32_t mode)
{
    if (!opts) return;
    memset(opts, 0, sizeof(*opts));
    opts->mode = mode;
}

bool RunSanitizerPass(const char* html, size_t length, const hvmail_html_opts& opts, HtmlWriter* writer,
                      hvmail_rich_counters* counters, int* maxDepth)
{
    SanitizePass pass(opts, writer, counters);
    bool tokenFailed = false;
    TokenizeHtml(html, length, pass.rich(), &pass, counters, &tokenFailed);
    pass.Finish();
    if (maxDepth) *maxDepth = pass.maxDepth();
    return !tokenFailed && !pass.failed() && !writer->Failed();
}

int hvmail_sanitize_html(TextBuffer* out, const char* html, int64_t length, const hvmail_html_opts* opts,
                         hvmail_rich_counters* counters)
{
    hvmail_rich_counters c;
    memset(&c, 0, sizeof c);
    if (counters) *counters = c;
    if (!out || !opts) {
        if (out) out->Free();
        return -1;
    }
    out->Free();
    if (length < 0 || length > HVMAIL_SANITIZE_INPUT_MAX || (!html && length > 0) || opts->mode < 1 || opts->mode > 5)
        return -1;
    if (length == 0) return 0;
    HtmlBytes bytes;
    HtmlOutputWriter writer(&bytes);
    // In store mode, unit states switch on unit recording and the quote rebuild.
    bool units = opts->mode == 1 && opts->unit_states;
    ReplyUnitRecorder recorder(&writer, &bytes, true, 0, opts->unit_states, opts->unit_count);
    int maxDepth = 0;
    bool ok = RunSanitizerPass(html, static_cast<size_t>(length), *opts,
                               units ? &recorder : static_cast<HtmlWriter*>(&writer), &c, &maxDepth);
    const HtmlBytes* result = &bytes;
    HtmlBytes rebuilt;
    if (units) {
        recorder.Finish();
        ok = ok && !recorder.Failed();
        if (ok) {
            RebuildWithQuoteContext(recorder, bytes, opts->unit_states, opts->unit_count, opts->context_budget,
                                    maxDepth, kElementBudget - c.elements, &rebuilt, &c);
            ok = !rebuilt.failed;
            result = &rebuilt;
        }
    }
    if (counters) *counters = c;
    if (!ok) return -1;
    if (result->length) {
        out->Assign(result->data, static_cast<int32_t>(result->length));
        if (out->Failed()) {
            out->Free();
            return -1;
        }
    }
    return c.images;
}
