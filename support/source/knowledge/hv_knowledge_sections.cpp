// hv_knowledge_sections.cpp - headings, fences, paragraph packing and long-line splitting.
#include "knowledge/hv_knowledge_sections.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

// A fixed ASCII set, independent of the locale. Bytes of 0x80 and above are not blank, so a UTF-8
// no-break space counts as text.
bool IsBlank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True for the second and later bytes of a UTF-8 character. A text may be cut in front of any byte
// for which this is false.
bool IsContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// The state of one cutting run. The first error stays set and makes the helpers stop early.
// countBefore allows the list to hold sections of earlier texts, so ordinals and the section limit
// count this text alone.
struct CutContext {
    const char* text;
    size_t length;
    int kind;
    KnowledgeSectionList* list;
    int32_t countBefore;
    int error;
};

// Records a piece as offset and length into the caller's text, without copying it. The title stays
// empty until PackParagraphsIntoSections knows how many pieces its run gave.
void AddSection(CutContext* c, size_t start, size_t end)
{
    if (c->error) return;
    size_t p = start;
    while (p < end && IsBlank((unsigned char)c->text[p])) p++;
    // A blank piece adds nothing. Otherwise the start moves back to the beginning of its line to
    // keep the indentation: for "\n  code" the section starts at the first space, offset 1.
    if (p == end) return;
    while (p > start && c->text[p - 1] != '\n') p--;
    while (end > p && IsBlank((unsigned char)c->text[end - 1])) end--;
    KnowledgeSectionList* list = c->list;
    if (list->count - c->countBefore >= HV_SECTION_COUNT_MAX) {
        c->error = -2;
        return;
    }
    if (list->count == list->capacity) {
        int32_t next = list->capacity ? list->capacity * 2 : 16;
        KnowledgeSection* grown = (KnowledgeSection*)realloc(list->items, (size_t)next * sizeof(KnowledgeSection));
        // A failed realloc leaves the old array valid and owned by the list, so the caller can
        // still free it.
        if (!grown) {
            c->error = -1;
            return;
        }
        list->items = grown;
        list->capacity = next;
    }
    KnowledgeSection* s = &list->items[list->count];
    s->ordinal = list->count - c->countBefore;
    s->offset = (uint32_t)p;
    s->length = (uint32_t)(end - p);
    s->title[0] = 0;
    list->count++;
}

// Gives the limit when no line feed is left. Callers step on with the result plus one, which can
// pass the limit, so their loops must compare with "<".
size_t LineEnd(const CutContext* c, size_t from, size_t limit)
{
    const void* lf = memchr(c->text + from, '\n', limit - from);
    return lf ? (size_t)((const char*)lf - c->text) : limit;
}

// Also drops the CR of a CRLF line. A result equal to start means a blank line, and the paragraph
// loops depend on that.
size_t TrimEnd(const CutContext* c, size_t start, size_t end)
{
    while (end > start && IsBlank((unsigned char)c->text[end - 1])) end--;
    return end;
}

void SplitLongLine(CutContext* c, size_t start, size_t end)
{
    size_t pos = start;
    while (pos < end && !c->error) {
        size_t cut = end;
        if (end - pos > HV_SECTION_BODY_MAX) {
            cut = pos + HV_SECTION_BODY_MAX;
            // Steps back at most three bytes so that no UTF-8 character is split. If the cut falls
            // on the last byte of a three-byte character, it moves back two and the whole
            // character goes to the next piece. Malformed text with no boundary in reach is cut at
            // the limit.
            for (size_t back = 0; back <= 3; back++) {
                if (!IsContinuation((unsigned char)c->text[cut - back])) {
                    cut -= back;
                    break;
                }
            }
        }
        AddSection(c, pos, cut);
        pos = cut;
    }
}

// Joins whole lines for as long as they fit and breaks inside a line only when that line alone is
// over the limit.
void SplitLongParagraph(CutContext* c, size_t start, size_t end)
{
    bool open = false;
    size_t pieceStart = 0, pieceEnd = 0;
    for (size_t line = start; line < end && !c->error;) {
        size_t lineEnd = LineEnd(c, line, end);
        size_t trimmed = TrimEnd(c, line, lineEnd);
        if (trimmed - line > HV_SECTION_BODY_MAX) {
            // The open piece is written out before the long line is split, or the sections would
            // leave text order.
            if (open) AddSection(c, pieceStart, pieceEnd);
            open = false;
            SplitLongLine(c, line, trimmed);
        } else if (!open) {
            open = true;
            pieceStart = line;
            pieceEnd = trimmed;
        } else if (trimmed - pieceStart > HV_SECTION_BODY_MAX) {
            AddSection(c, pieceStart, pieceEnd);
            pieceStart = line;
            pieceEnd = trimmed;
        } else {
            pieceEnd = trimmed;
        }
        line = lineEnd + 1;
    }
    if (open) AddSection(c, pieceStart, pieceEnd);
}

// Joins neighbouring paragraphs of one run, the text under one heading, into sections up to the
// size limit. If A and B fit together but C does not, the result is A with B, then C. A paragraph
// that is too long on its own is split by lines.
void PackParagraphsIntoSections(CutContext* c, const char* title, size_t runStart, size_t runEnd)
{
    if (c->error) return;
    // An index and not a pointer, because AddSection may move the array when it grows.
    int32_t before = c->list->count;
    bool pending = false;
    size_t pendingStart = 0, pendingEnd = 0;
    size_t line = runStart;
    while (line < runEnd && !c->error) {
        // Skip blank lines, then take the paragraph's lines.
        size_t lineEnd = LineEnd(c, line, runEnd);
        if (TrimEnd(c, line, lineEnd) == line) {
            line = lineEnd + 1;
            continue;
        }
        size_t paraStart = line, paraEnd = line;
        while (line < runEnd) {
            lineEnd = LineEnd(c, line, runEnd);
            size_t trimmed = TrimEnd(c, line, lineEnd);
            // The blank line is left for the outer loop, which skips it before the next paragraph.
            if (trimmed == line) break;
            paraEnd = trimmed;
            line = lineEnd + 1;
        }
        if (paraEnd - paraStart > HV_SECTION_BODY_MAX) {
            if (pending) AddSection(c, pendingStart, pendingEnd);
            pending = false;
            SplitLongParagraph(c, paraStart, paraEnd);
        } else if (!pending) {
            pending = true;
            pendingStart = paraStart;
            pendingEnd = paraEnd;
        } else if (paraEnd - pendingStart > HV_SECTION_BODY_MAX) {
            AddSection(c, pendingStart, pendingEnd);
            pendingStart = paraStart;
            pendingEnd = paraEnd;
        } else {
            pendingEnd = paraEnd;
        }
    }
    if (pending) AddSection(c, pendingStart, pendingEnd);
    int32_t added = c->list->count - before;
    // Titles are skipped after an error, as the caller then reports a failure instead of a count.
    if (c->error || added <= 0) return;
    for (int32_t i = 0; i < added; i++) {
        char* t = c->list->items[before + i].title;
        // A single section keeps the plain title. Two sections under "Setup" become "Setup (part
        // 1)" and "Setup (part 2)"; with no title only the part number is shown.
        if (added == 1)
            snprintf(t, HV_SECTION_TITLE_SIZE, "%s", title);
        else if (title[0])
            snprintf(t, HV_SECTION_TITLE_SIZE, "%s (part %d)", title, i + 1);
        else
            snprintf(t, HV_SECTION_TITLE_SIZE, "(part %d)", i + 1);
    }
}

}  // namespace

// The fields are reset, so the list can be filled again and a second call does nothing.
void FreeKnowledgeSections(KnowledgeSectionList* list)
{
    if (!list) return;
    free(list->items);
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
}

void MakeSectionTitle(const char* source, size_t length, char title[HV_SECTION_TITLE_SIZE])
{
    size_t start = 0;
    while (start < length && (source[start] == ' ' || source[start] == '\t')) start++;
    size_t n = length - start;
    // The byte at start + n exists here because the source is longer than the limit, so it shows
    // whether the cut falls inside a character.
    if (n > HV_SECTION_TITLE_SOURCE_MAX) {
        n = HV_SECTION_TITLE_SOURCE_MAX;
        for (int back = 0; back < 3 && n > 0 && IsContinuation((unsigned char)source[start + n]); back++) n--;
    }
    for (size_t i = 0; i < n; i++) {
        // Control bytes, tabs among them, become spaces to keep the title on one line. Trailing
        // spaces go afterwards, so a source of only such bytes gives an empty title.
        unsigned char b = (unsigned char)source[start + i];
        title[i] = (b < 0x20 || b == 0x7F) ? ' ' : (char)b;
    }
    while (n > 0 && title[n - 1] == ' ') n--;
    title[n] = 0;
}

// Kind 1 takes three or more backticks or tildes after up to three spaces, with text allowed
// behind them. Kind 2 takes only a line of exactly three backticks at its start. The outputs are
// set only on a match.
bool MatchCodeFence(const char* line, size_t length, int kind, char* fence, size_t* run, bool* restBlank)
{
    size_t i = 0;
    if (kind == 1) {
        while (i < length && i < 3 && line[i] == ' ') i++;
        if (i >= length || (line[i] != '`' && line[i] != '~')) return false;
    } else if (kind == 2) {
        if (length < 3 || line[0] != '`') return false;
    } else {
        return false;
    }
    char ch = line[i];
    size_t n = 0;
    while (i + n < length && line[i + n] == ch) n++;
    if (n < 3) return false;
    bool blank = true;
    // "```cpp" matches with restBlank false, so it can open a fence but not close one. A CR at the
    // line end counts as blank.
    for (size_t k = i + n; k < length; k++)
        if (!IsBlank((unsigned char)line[k])) blank = false;
    if (kind == 2 && (n != 3 || !blank)) return false;
    *fence = ch;
    *run = n;
    *restBlank = blank;
    return true;
}

// Kind 1 takes one to three "#" after up to three spaces, so "#### Notes" stays ordinary text.
// Kind 2 takes a single "#" at the very start of the line. A heading without a title still
// matches, with length 0.
bool MatchHeadingLine(const char* line, size_t length, int kind, size_t* titleStart, size_t* titleLength)
{
    if (kind != 1 && kind != 2) return false;
    size_t i = 0;
    if (kind == 1)
        while (i < length && i < 3 && line[i] == ' ') i++;
    size_t hashes = 0;
    while (i + hashes < length && line[i + hashes] == '#') hashes++;
    if (hashes == 0 || (kind == 1 && hashes > 3) || (kind == 2 && hashes != 1)) return false;
    i += hashes;
    // A space, a tab or the line's end must follow the marks, so "#tag" is not a heading.
    if (i < length && line[i] != ' ' && line[i] != '\t') return false;
    while (i < length && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t end = length;
    while (end > i && IsBlank((unsigned char)line[end - 1])) end--;
    // Closing marks are dropped only when a blank stands before them: "## Setup ##" gives "Setup",
    // while "# C#" keeps "C#". For "# ##" nothing but marks is left and the title is empty.
    if (kind == 1 && end > i && line[end - 1] == '#') {
        size_t k = end;
        while (k > i && line[k - 1] == '#') k--;
        if (k == i) {
            end = i;
        } else if (line[k - 1] == ' ' || line[k - 1] == '\t') {
            end = k;
            while (end > i && (line[end - 1] == ' ' || line[end - 1] == '\t')) end--;
        }
    }
    *titleStart = i;
    *titleLength = end - i;
    return true;
}

// Adds the text's sections to the list and returns their count, or -1 for memory, -2 for too many
// sections and -3 for bad arguments. After -1 or -2 the sections made so far stay in the list,
// which the caller must free. The length limit exists because offsets are kept in 32 bits.
int CutTextIntoSections(const char* text, size_t length, int kind, const char* defaultTitle, KnowledgeSectionList* out)
{
    if (!out || (!text && length > 0) || kind < 0 || kind > 2 || length > 0xFFFFFFFFu) return -3;
    CutContext c = {text, length, kind, out, out->count, 0};
    char fallback[HV_SECTION_TITLE_SIZE], current[HV_SECTION_TITLE_SIZE];
    MakeSectionTitle(defaultTitle ? defaultTitle : "", defaultTitle ? strlen(defaultTitle) : 0, fallback);
    memcpy(current, fallback, sizeof current);
    size_t runStart = 0;
    // Kind 0 has no headings, so the whole text goes as one run to the final call below.
    if (kind != 0) {
        bool inFence = false;
        char fenceChar = 0;
        size_t fenceRun = 0;
        for (size_t line = 0; line < length;) {
            if (c.error) break;
            size_t lineEnd = LineEnd(&c, line, length);
            const char* l = text + line;
            size_t n = lineEnd - line;
            char ch;
            size_t run, titleStart, titleLength;
            bool restBlank;
            // Headings are not looked for inside a fence, so a "# comment" line in a code sample
            // starts no section. The fence closes only on the same character, in a run at least as
            // long, with nothing behind it; left open, it lasts to the end of the text.
            if (inFence) {
                if (MatchCodeFence(l, n, kind, &ch, &run, &restBlank) && ch == fenceChar && run >= fenceRun &&
                    restBlank)
                    inFence = false;
            } else if (MatchCodeFence(l, n, kind, &ch, &run, &restBlank)) {
                inFence = true;
                fenceChar = ch;
                fenceRun = run;
            } else if (MatchHeadingLine(l, n, kind, &titleStart, &titleLength)) {
                // The run before this heading must be packed while current still holds its title,
                // as the next line overwrites it. A heading with no text below it gives no
                // section.
                PackParagraphsIntoSections(&c, current, runStart, line);
                MakeSectionTitle(l + titleStart, titleLength, current);
                if (!current[0]) memcpy(current, fallback, sizeof current);
                runStart = lineEnd < length ? lineEnd + 1 : length;
            }
            line = lineEnd + 1;
        }
    }
    // Packs the text after the last heading, or all of it when there was none. After an error this
    // call returns at once.
    PackParagraphsIntoSections(&c, current, runStart, length);
    return c.error ? c.error : out->count - c.countBefore;
}

int SplitKnowledgeText(const char* text, size_t length, int kind, const char* baseTitle, KnowledgeSectionList* out)
{
    return CutTextIntoSections(text, length, kind, baseTitle, out);
}

// Returns 1 with the sections, 0 when the text is refused and -1 when memory ran out; errorText is
// filled for the last two. A text with nothing but blanks gives 1 and no sections.
int CutKnowledgeFile(const char* relativeName, int kind, const char* text, size_t length,
                     std::vector<KnowledgeSectionText>* sections, std::string* errorText)
{
    sections->clear();
    errorText->clear();
    const char* base = relativeName ? relativeName : "";
    const char* slash = strrchr(base, '/');
    if (slash) base = slash + 1;
    // Only the last extension is dropped, so "guides/setup.v2.md" gives the default title
    // "setup.v2".
    const char* dot = strrchr(base, '.');
    size_t n = dot ? (size_t)(dot - base) : strlen(base);
    // Keeps the copy and its NUL inside the 65-byte title.
    if (n > 64) n = 64;
    char title[65];
    memcpy(title, base, n);
    title[n] = 0;
    KnowledgeSectionList list = {nullptr, 0, 0};
    int rc = CutTextIntoSections(text, length, kind, title, &list);
    if (rc == -1) {
        FreeKnowledgeSections(&list);
        *errorText = "out of memory - tried again later";
        return -1;
    }
    if (rc < 0) {
        FreeKnowledgeSections(&list);
        *errorText = rc == -2 ? "it has more than 4096 sections" : "the text could not be cut into sections";
        return 0;
    }
    // The list holds malloc memory that no destructor frees, so a failed allocation is caught here
    // to release it. The sections copied so far are cleared, so the caller never sees half a file.
    try {
        for (int32_t i = 0; i < list.count; i++) {
            const KnowledgeSection& s = list.items[i];
            if ((size_t)s.offset + s.length > length) continue;
            // The body is copied into its own string, so the result does not depend on how long
            // the caller keeps the text.
            sections->push_back({s.title, std::string(text + s.offset, s.length)});
        }
    } catch (const std::bad_alloc&) {
        FreeKnowledgeSections(&list);
        sections->clear();
        *errorText = "out of memory - tried again later";
        return -1;
    }
    FreeKnowledgeSections(&list);
    return 1;
}
