// hv_quote_match.cpp - matching a reply's units against the ticket's earlier texts by
// five-word shingles, and the signature block left out of a requester's own texts.
#include "mail/hv_quote_shingles.h"
#include "mail/hv_quote_trim.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Finds which words of a reply already stand in earlier texts, the priors. hvmail_match_priors
// puts the priors' five-word shingles into one set, then walks the reply one line per unit and
// hands its words to a ReplyMatcher, which looks shingles up in batches and writes match counts
// into the units and byte offsets into a parallel span array. The partial flags come last, since
// they need counts that are final only after the last Flush. PriorLengthWithoutSignature shortens
// priors whose flag is 1 before their words are hashed.
bool IsSignatureBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

int32_t CountWords(const char* s, size_t n)
{
    int32_t words = 0;
    ForEachQuoteWord<false>(s, n, [&](size_t, size_t, uint64_t) { words++; });
    return words;
}

bool HoldsLinkText(const char* s, size_t n)
{
    // The needles must be lower case, since only the text's letters are folded before the
    // comparison.
    static const char* const kNeedles[] = {"://", "www.", "mailto:", "cid:"};
    for (const char* needle : kNeedles) {
        size_t k = strlen(needle);
        for (size_t i = 0; i + k <= n; i++) {
            size_t j = 0;
            while (j < k) {
                char c = s[i + j];
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
                if (c != needle[j]) break;
                j++;
            }
            if (j == k) return true;
        }
    }
    return false;
}

// Byte offsets into the reply text, ends exclusive. Without a match, firstStart and lastEnd both
// stay at the unit's start.
struct UnitSpan {
    size_t start;
    size_t end;
    size_t firstStart;  // where the first matched word begins
    size_t lastEnd;     // where the last matched word ends
};

struct ReplyWord {
    uint64_t hash;
    uint64_t shingle;  // of this word and the four before it; 0 before the fifth word
    int32_t unit;
    int32_t ordinal;
    size_t start;
    size_t end;
    bool counted;
};

constexpr size_t kWordBatch = 1024;

// The reply's words in batches: shingles are computed and prefetched for a whole
// batch before they are looked up; the last four words carry into the next batch.
class ReplyMatcher {
public:
    ReplyMatcher(const ShingleSet& set, hvmail_quote_unit* units, UnitSpan* spans)
        : set_(set), units_(units), spans_(spans)
    {
    }

    void Add(uint64_t hash, int32_t unit, int32_t ordinal, size_t start, size_t end)
    {
        ReplyWord& w = words_[count_++];
        w.hash = hash;
        w.unit = unit;
        w.ordinal = ordinal;
        w.start = start;
        w.end = end;
        w.counted = false;
        w.shingle = 0;
        // The fifth word of the reply completes the first shingle. After a flush four words are
        // carried over, so count_ is again at least 5 here and count_ - 5 cannot wrap.
        if (++total_ >= 5) {
            uint64_t h5[5];
            for (int k = 0; k < 5; k++) h5[k] = words_[count_ - 5 + static_cast<size_t>(k)].hash;
            w.shingle = CombineShingle(h5);
            set_.Prefetch(w.shingle);
        }
        // The first batch takes 1028 words, later ones 1024, because four places then hold carried
        // words.
        if (count_ == kWordBatch + 4) Flush();
    }

    void Flush()
    {
        // Carried words were looked up in the previous flush; they stay only as the left part of
        // later shingles.
        for (size_t i = carried_; i < count_; i++)
            if (words_[i].shingle && set_.Contains(words_[i].shingle)) Hit(i);
        size_t keep = count_ < 4 ? count_ : 4;
        memmove(words_, words_ + count_ - keep, keep * sizeof(ReplyWord));
        count_ = keep;
        carried_ = keep;
    }

private:
    // The index is that of a shingle's fifth word, so last - 4 is in range. Overlapping shingles
    // hit the same words again: hits on words 0-4 and 1-5 must give 6 matched words, not 10. The
    // counted flag sees to that, also across batches, as it moves along with the word.
    void Hit(size_t last)
    {
        ReplyWord* s = words_ + last - 4;
        // A found shingle that crosses into a later unit shows that the quote runs on past the
        // line end; the planning step reads this to judge short lines.
        for (int k = 0; k < 4; k++)
            if (s[k].unit != s[k + 1].unit) units_[s[k].unit].continues = 1;
        for (int k = 0; k < 5; k++) {
            ReplyWord& m = s[k];
            if (m.counted) continue;
            m.counted = true;
            hvmail_quote_unit& u = units_[m.unit];
            u.matched++;
            // Hits come in text order, so the first word counted has the lowest ordinal and the
            // last one the highest.
            if (u.firstmatch < 0) {
                u.firstmatch = m.ordinal;
                spans_[m.unit].firstStart = m.start;
            }
            u.lastmatch = m.ordinal;
            spans_[m.unit].lastEnd = m.end;
        }
    }

    const ShingleSet& set_;
    hvmail_quote_unit* units_;
    UnitSpan* spans_;
    ReplyWord words_[kWordBatch + 4];
    size_t count_ = 0;
    size_t carried_ = 0;
    size_t total_ = 0;
};

}  // namespace

size_t PriorLengthWithoutSignature(const char* s, size_t n)
{
    // Walks the lines upwards from the end and collects short ones. A blank line above them, a
    // "--" line or a line of more than 48 bytes or 6 words ends the block, and top is the start of
    // its highest line.
    int collected = 0;
    int32_t words = 0;
    size_t top = n;
    size_t lineEnd = n;
    for (;;) {
        size_t lineStart = lineEnd;
        while (lineStart > 0 && s[lineStart - 1] != '\n') lineStart--;
        size_t a = lineStart, b = lineEnd;
        while (a < b && IsSignatureBlank(s[a])) a++;
        while (b > a && IsSignatureBlank(s[b - 1])) b--;
        if (a == b) {
            if (collected) break;
        } else if (b - a == 2 && s[a] == '-' && s[a + 1] == '-') {
            break;
        } else {
            int32_t w = CountWords(s + a, b - a);
            if (b - a > 48 || w > 6) break;
            // A seventh short line, or more than 40 words together, means a text made of short
            // lines rather than a signature, so nothing is cut.
            if (collected == 6 || words + w > 40) return n;
            collected++;
            words += w;
            top = lineStart;
            if (lineStart == 0) return n;  // the whole text would go
        }
        if (lineStart == 0) break;
        lineEnd = lineStart - 1;
    }
    if (!collected) return n;
    // Cuts only if something other than blanks remains above the block.
    for (size_t i = 0; i < top; i++)
        if (s[i] != '\n' && !IsSignatureBlank(s[i])) return top;
    return n;
}

int hvmail_match_priors(const TextItemList* priors, const char* text, int64_t length, hvmail_quote_unit* units,
                        int32_t unitCount)
{
    // Returns the number of priors used, or -1 for bad arguments or failed allocations. A null
    // text is accepted only with length 0.
    if (unitCount < 0 || (!units && unitCount > 0) || length < 0 || (!text && length > 0)) return -1;
    for (int32_t i = 0; i < unitCount; i++) {
        units[i].words = units[i].matched = units[i].continues = units[i].partial = 0;
        units[i].firstmatch = units[i].lastmatch = -1;
    }
    // The priors within their count and byte limits.
    const char* taken[HVMAIL_PRIOR_MAX_COUNT];
    size_t takenLength[HVMAIL_PRIOR_MAX_COUNT];
    int used = 0;
    size_t budget = HVMAIL_PRIOR_MAX_BYTES;
    for (const TextItemNode* node = priors ? priors->first : nullptr;
         node && used < HVMAIL_PRIOR_MAX_COUNT && budget > 0; node = node->next) {
        const char* s = node->text.CStr();
        size_t n = static_cast<size_t>(node->text.Length());
        // The prior that crosses the byte limit is shortened, backing up over continuation bytes
        // so that no UTF-8 character is split.
        if (n > budget) {
            n = budget;
            while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
        }
        // Charged before the signature is cut, so the limit covers signature bytes too.
        budget -= n;
        if (node->flag == 1) n = PriorLengthWithoutSignature(s, n);
        taken[used] = s;
        takenLength[used] = n;
        used++;
    }
    // Counted first so that the set is sized once; then hashed and inserted in one
    // walk, each insert a few shingles behind its prefetch.
    size_t shingles = 0;
    for (int p = 0; p < used; p++) {
        size_t words = 0;
        ForEachQuoteWord<false>(taken[p], takenLength[p], [&](size_t, size_t, uint64_t) { words++; });
        // Ten words give 6 shingles. Repeated shingles are counted again, so the sum is an upper
        // bound.
        if (words >= 5) shingles += words - 4;
    }
    ShingleSet set;
    if (!set.Init(shingles, QuoteShingleKey())) return -1;
    constexpr size_t kAhead = 32;
    uint64_t pending[kAhead];
    size_t queued = 0;
    for (int p = 0; p < used; p++) {
        uint64_t last5[5];
        // Starting again at 0 for each prior keeps shingles from spanning two texts.
        size_t seen = 0;
        ForEachQuoteWord(taken[p], takenLength[p], [&](size_t, size_t, uint64_t h) {
            if (seen < 5) {
                last5[seen++] = h;
                if (seen < 5) return;
            } else {
                memmove(last5, last5 + 1, 4 * sizeof(uint64_t));
                last5[4] = h;
            }
            uint64_t key = CombineShingle(last5);
            set.Prefetch(key);
            // The ring holds the last 32 keys; the slot about to be reused holds the key
            // prefetched 32 steps ago.
            size_t slot = queued % kAhead;
            if (queued >= kAhead) set.Insert(pending[slot]);
            pending[slot] = key;
            queued++;
        });
    }
    // Inserts what the ring still holds: with 40 keys queued, 0 to 7 went in above and 8 to 39 go
    // in here.
    for (size_t k = queued > kAhead ? queued - kAhead : 0; k < queued; k++) set.Insert(pending[k % kAhead]);
    PodArray<UnitSpan> spans;
    if (!spans.Reserve(static_cast<size_t>(unitCount) + 1)) return -1;
    // The reply's words, numbered through the whole text: shingles span units.
    bool haveShingles = set.size() > 0;
    // The matcher's word batch is large: it lives on the heap, only when there is
    // something to match.
    std::unique_ptr<void, void (*)(void*)> matcherSlot(nullptr, free);
    ReplyMatcher* matcher = nullptr;
    if (haveShingles) {
        matcherSlot.reset(malloc(sizeof(ReplyMatcher)));
        if (!matcherSlot) return -1;
        // The matcher has nothing to destroy, so free alone ends it. It refers to set, units and
        // spans, which must stay in place until the last Flush.
        matcher = new (matcherSlot.get()) ReplyMatcher(set, units, spans.data);
    }
    size_t lineStart = 0;
    size_t n = static_cast<size_t>(length);
    for (int32_t unit = 0; unit < unitCount && lineStart <= n; unit++) {
        const char* lf =
            lineStart < n ? static_cast<const char*>(memchr(text + lineStart, '\n', n - lineStart)) : nullptr;
        size_t lineEnd = lf ? static_cast<size_t>(lf - text) : n;
        UnitSpan& span = spans.data[unit];
        span.start = lineStart;
        span.end = lineEnd;
        span.firstStart = span.lastEnd = lineStart;
        hvmail_quote_unit& u = units[unit];
        if (matcher)
            ForEachQuoteWord(text + lineStart, lineEnd - lineStart, [&](size_t a, size_t b, uint64_t h) {
                // The old value of u.words is the word's ordinal within its unit, counted from 0.
                matcher->Add(h, unit, u.words++, lineStart + a, lineStart + b);
            });
        else
            ForEachQuoteWord<false>(text + lineStart, lineEnd - lineStart,
                                    [&](size_t, size_t, uint64_t) { u.words++; });
        if (!lf) {
            // With fewer lines than units, the remaining units get empty spans at the end of the
            // text.
            for (int32_t rest = unit + 1; rest < unitCount; rest++) spans.data[rest] = UnitSpan{n, n, n, n};
            break;
        }
        lineStart = lineEnd + 1;
    }
    if (matcher) matcher->Flush();
    if (!haveShingles) return used;
    for (int32_t i = 0; i < unitCount; i++) {
        hvmail_quote_unit& u = units[i];
        // Partial means one unbroken matched stretch of five or more words at one end of the unit
        // and unmatched words at the other. Of 10 words, 0 to 7 matched gives 7 - 0 + 1 = 8, so
        // the unit qualifies; a hole in the stretch would make the sum differ.
        if (u.matched <= 4 || u.matched >= u.words || u.lastmatch - u.firstmatch + 1 != u.matched) continue;
        const UnitSpan& span = spans.data[i];
        bool prefix = u.firstmatch == 0;
        bool suffix = u.lastmatch == u.words - 1 && u.firstmatch > 0;
        // Only the unmatched remainder is searched; link text there leaves partial at 0.
        if (prefix && !HoldsLinkText(text + span.lastEnd, span.end - span.lastEnd)) u.partial = 1;
        if (suffix && !HoldsLinkText(text + span.start, span.firstStart - span.start)) u.partial = 1;
    }
    return used;
}
