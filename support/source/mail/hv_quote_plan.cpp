// hv_quote_plan.cpp - from per-unit evidence to one action per unit: quoted regions are
// removed, quoted text between answers is kept as short context, lonely markers are
// taken for ordinary text.
#include "mail/hv_html_buffers.h"
#include "mail/hv_quote_trim.h"

#include <cstring>

namespace {

// Turns the evidence gathered for each unit into an action: 0 keep, 1 remove, 2 context.
// hvmail_plan_quote_actions gives units their states through Work, whose passes run in a fixed
// order, each reading what the one before left; dropping a marker changes the input of the first
// pass, so the passes repeat in rounds. The settled states are then grouped into quoted regions
// parted by new text. A region can become context only if new text follows it and there is another
// region; otherwise it is removed.
enum : unsigned char {
    kNew = 0,
    kQuoted = 1,
    kMarker = 2,
    kBlank = 3,
    kWeak = 4,
    kGap = 5
};
// Why a unit is kQuoted; units in other states carry kNoReason.
enum : unsigned char {
    kNoReason = 0,
    kByAngle = 1,
    kByPrior = 2
};

// One planning run over n units. Classify rebuilds state and reason in each round, while marker
// and confirmed last through the rounds and are only cleared after setup, so a dropped marker
// stays dropped.
struct Work {
    const hvmail_quote_unit* u;
    int32_t n;
    unsigned char* state;
    unsigned char* reason;
    unsigned char* marker;     // still counts as a marker
    unsigned char* confirmed;  // a confirmed (strength 2) marker
    int32_t lastWithWords;

    bool Words(int32_t i) const { return u[i].words > 0; }

    void Classify()
    {
        // The order of the tests is the precedence: marker, then angle, then matched words. A
        // match needs four fifths of at least three words: 10 words need 8 (40 >= 40), while 3
        // words need all 3, since two give 10 < 12. A partial unit fails this test whatever its
        // share, so the new words at its end are not lost with the quote.
        for (int32_t i = 0; i < n; i++) {
            const hvmail_quote_unit& x = u[i];
            reason[i] = kNoReason;
            if (marker[i])
                state[i] = kMarker;
            else if (x.angled) {
                state[i] = kQuoted;
                reason[i] = kByAngle;
            } else if (x.words >= 3 && !x.partial && x.matched * 5 >= x.words * 4) {
                state[i] = kQuoted;
                reason[i] = kByPrior;
            } else if (x.words == 0)
                state[i] = kBlank;
            else if (x.words <= 2 && x.matched == x.words)
                state[i] = kWeak;
            else
                state[i] = kNew;
        }
    }

    // Short lines right after a quote that ends there are taken for new text.
    void ResetShortAfterQuote()
    {
        // The nearest earlier unit with words, so blank lines do not part a short line from the
        // quote above it.
        int32_t previous = -1;
        for (int32_t i = 0; i < n; i++) {
            const hvmail_quote_unit& x = u[i];
            // Without a matched shingle running on from the quote above, a short match may be
            // chance. The loop sees its own changes: once a matched "Thanks" below a quote turns
            // kNew, a weak line after it no longer follows a quote and is left to DecideWeakRuns.
            if (x.words >= 1 && x.words <= 4 && !x.angled &&
                (state[i] == kWeak || (state[i] == kQuoted && reason[i] == kByPrior)) && previous >= 0 &&
                state[previous] == kQuoted && !u[previous].continues) {
                state[i] = kNew;
                reason[i] = kNoReason;
            }
            if (Words(i)) previous = i;
        }
    }

    int32_t FirstWithWordsAfter(int32_t i) const
    {
        // The search includes i itself; i may be n, which gives -1.
        for (int32_t k = i; k < n; k++)
            if (Words(k)) return k;
        return -1;
    }

    int32_t LastWithWordsBefore(int32_t i) const
    {
        // Here i may be -1, for a run at the very start, and the result is -1 too.
        for (int32_t k = i; k >= 0; k--)
            if (Words(k)) return k;
        return -1;
    }

    // Runs of blank and weak units are decided as a whole by what surrounds them.
    void DecideWeakRuns()
    {
        for (int32_t i = 0; i < n;) {
            if (state[i] != kBlank && state[i] != kWeak) {
                i++;
                continue;
            }
            int32_t j = i;
            bool weak = false;
            while (j < n && (state[j] == kBlank || state[j] == kWeak)) weak |= state[j++] == kWeak;
            if (!weak) {
                i = j;
                continue;
            }
            // Here -1 stands for the edge of the text. A real neighbour is never blank or weak,
            // because the run has taken in all of those.
            int before = i > 0 ? state[i - 1] : -1;
            int after = j < n ? state[j] : -1;
            auto quoteOrMarker = [](int s) { return s == kQuoted || s == kMarker || s == -1; };
            bool quoted;
            int32_t lastWords = -1;
            bool brokenChain = false;
            // The chain is broken when a unit with words does not continue into the next such unit
            // of the same run.
            for (int32_t k = i; k < j; k++) {
                if (!Words(k)) continue;
                if (lastWords >= 0 && !u[lastWords].continues) brokenChain = true;
                lastWords = k;
            }
            // A run shut in by quotes, markers or text edges is quoted if at least one side is a
            // real quote; a marker on each side is not enough.
            if (quoteOrMarker(before) && quoteOrMarker(after) && (before == kQuoted || after == kQuoted)) {
                quoted = true;
            } else if (brokenChain) {
                quoted = false;
            } else {
                quoted = false;
                // The direct neighbour may have no words, as with an angled empty line, so the
                // nearest unit with words must be quote or marker as well. The run is then quoted
                // if matched words lead out of its last worded unit or into it from above.
                int32_t next = FirstWithWordsAfter(j);
                int32_t prev = LastWithWordsBefore(i - 1);
                if (lastWords >= 0 && u[lastWords].continues && (after == kQuoted || after == kMarker) && next >= 0 &&
                    (state[next] == kQuoted || state[next] == kMarker))
                    quoted = true;
                else if ((before == kQuoted || before == kMarker) && prev >= 0 &&
                         (state[prev] == kQuoted || state[prev] == kMarker) && u[prev].continues)
                    quoted = true;
            }
            for (int32_t k = i; k < j; k++) {
                // Blank units keep their state; the regions built later decide about them.
                if (state[k] != kWeak) continue;
                state[k] = quoted ? kQuoted : kNew;
                reason[k] = quoted ? kByPrior : kNoReason;
            }
            i = j;
        }
    }

    // A confirmed marker with no quote near it is ordinary text; returns true when one changed.
    bool DropLonelyMarkers()
    {
        bool changed = false;
        for (int32_t i = 0; i < n;) {
            if (state[i] != kMarker && state[i] != kBlank) {
                i++;
                continue;
            }
            int32_t j = i;
            bool anyConfirmed = false;
            while (j < n && (state[j] == kMarker || state[j] == kBlank)) {
                if (state[j] == kMarker && confirmed[j]) anyConfirmed = true;
                j++;
            }
            if (anyConfirmed) {
                bool nearQuote = false;
                int found = 0;
                // The two nearest units with words on each side of the run decide; one quoted unit
                // among these four keeps the markers.
                for (int32_t k = j; k < n && found < 2; k++)
                    if (Words(k)) {
                        found++;
                        if (state[k] == kQuoted) nearQuote = true;
                    }
                found = 0;
                for (int32_t k = i - 1; k >= 0 && found < 2; k--)
                    if (Words(k)) {
                        found++;
                        if (state[k] == kQuoted) nearQuote = true;
                    }
                if (!nearQuote) {
                    for (int32_t k = i; k < j; k++) {
                        // Markers that are not confirmed stay markers even with no quote near.
                        if (state[k] != kMarker || !confirmed[k]) continue;
                        // A kind 9 marker in the last unit with words stays a marker without any
                        // quote near it.
                        if (u[k].kind == 9 && k == lastWithWords) continue;
                        marker[k] = 0;
                        confirmed[k] = 0;
                        changed = true;
                    }
                }
            }
            i = j;
        }
        return changed;
    }

    // Finds up to two worded units of new text, 50 words at most, wedged between a marker of class
    // 1 and a quote. If no word in them matched a prior, they become kGap and are removed along
    // with the marker. For example, marker, 12 new words, blank, quote: the 12-word unit turns
    // kGap and the blank stays kBlank.
    void MarkHeaderGaps()
    {
        for (int32_t i = 0; i < n;) {
            if (state[i] != kNew && state[i] != kBlank) {
                i++;
                continue;
            }
            int32_t j = i;
            bool hasNew = false, matched = false;
            int32_t withWords = 0, words = 0;
            while (j < n && (state[j] == kNew || state[j] == kBlank)) {
                if (state[j] == kNew) hasNew = true;
                if (u[j].matched) matched = true;
                if (Words(j)) withWords++;
                words += u[j].words;
                j++;
            }
            if (hasNew && !matched && i > 0 && state[i - 1] == kMarker && u[i - 1].unit_class == 1 && j < n &&
                state[j] == kQuoted && withWords <= 2 && words <= 50)
                for (int32_t k = i; k < j; k++)
                    if (state[k] == kNew) state[k] = kGap;
            i = j;
        }
    }
};

void ZeroPlanCounters(hvmail_counters* c)
{
    if (!c) return;
    c->stats.quote_cut = 0;
    c->tail.quote_units_removed = c->tail.quote_units_context = c->tail.quote_regions = 0;
    c->tail.quote_interleaved = c->tail.quote_known = c->tail.quote_struct = 0;
    c->tail.quote_units_header = c->tail.quote_units_banner = 0;
}

}  // namespace

// Returns how many units got an action other than 0, or -1 on bad arguments or when memory runs
// out.
int hvmail_plan_quote_actions(const hvmail_quote_unit* units, int32_t unitCount, unsigned char* actions,
                              hvmail_counters* counters)
{
    // Done before the argument checks, so that a given counters struct holds zeros on each early
    // return.
    ZeroPlanCounters(counters);
    if (unitCount < 0 || (unitCount > 0 && (!units || !actions))) return -1;
    if (unitCount == 0) return 0;
    memset(actions, 0, static_cast<size_t>(unitCount));
    PodArray<unsigned char> scratch;
    // One block holds the four byte arrays of Work, unitCount bytes each, so they are released
    // together.
    if (!scratch.Reserve(static_cast<size_t>(unitCount) * 4)) return -1;
    Work w;
    w.u = units;
    w.n = unitCount;
    w.state = scratch.data;
    w.reason = scratch.data + unitCount;
    w.marker = scratch.data + 2 * static_cast<size_t>(unitCount);
    w.confirmed = scratch.data + 3 * static_cast<size_t>(unitCount);
    w.lastWithWords = -1;
    for (int32_t i = 0; i < unitCount; i++) {
        // A kind 9 unit of strength 2 counts as a marker up to 8 words; with 9 it is judged by its
        // text.
        bool tooLongDevice = units[i].kind == 9 && units[i].strength == 2 && units[i].words > 8;
        w.marker[i] = units[i].marker && !tooLongDevice;
        // A confirmed unit is always a marker too; DropLonelyMarkers keeps this by clearing both.
        w.confirmed[i] = w.marker[i] && units[i].strength == 2;
        if (units[i].words > 0) w.lastWithWords = i;
    }
    bool changed = true;
    // A dropped marker may turn into new text or quote and so change what its neighbours see,
    // hence another round. The limit of four bounds the work on long replies.
    for (int round = 0; round < 4 && changed; round++) {
        w.Classify();
        w.ResetShortAfterQuote();
        w.DecideWeakRuns();
        changed = w.DropLonelyMarkers();
    }
    // The last round still dropped markers, so the states are computed once more to agree with the
    // flags.
    if (changed) {
        w.Classify();
        w.ResetShortAfterQuote();
        w.DecideWeakRuns();
    }
    // Runs before the search for new text: if gaps were the only new text, the reply counts as
    // nothing but quote.
    w.MarkHeaderGaps();
    unsigned char* state = w.state;
    bool anyNew = false;
    for (int32_t i = 0; i < unitCount; i++)
        if (state[i] == kNew) anyNew = true;
    if (!anyNew) return 0;  // nothing but quote: the reply is stored whole

    for (int32_t i = 0; i < unitCount; i++)
        if (state[i] == kMarker || state[i] == kGap) actions[i] = 1;
    // Regions: from a quoted unit to its last quoted unit before new text.
    struct Region {
        int32_t start, end;
    };
    PodArray<Region> regions;
    // Markers, gaps and blanks between quoted units belong to the region, those after its last
    // quoted unit do not. Two regions therefore always have new text between them.
    for (int32_t i = 0; i < unitCount;) {
        if (state[i] != kQuoted) {
            i++;
            continue;
        }
        int32_t end = i;
        int32_t k = i;
        while (k < unitCount && state[k] != kNew) {
            if (state[k] == kQuoted) end = k;
            k++;
        }
        Region* r = regions.Append();
        if (!r) return -1;
        r->start = i;
        r->end = end;
        i = end + 1;
    }
    bool known = false, byAngle = false, cut = false;
    for (size_t r = 0; r < regions.length; r++) {
        Region reg = regions.data[r];
        int32_t after = reg.end + 1;
        while (after < unitCount && state[after] != kNew && state[after] != kQuoted) after++;
        // With Q for quote and N for new text, Q N Q N Q has three regions: the first two may
        // become context, the last is removed since no new text follows. In N Q N the single
        // region is removed.
        bool interleaved = regions.length >= 2 && after < unitCount && state[after] == kNew;
        int32_t cutAt = reg.end + 1;
        if (interleaved) {
            // Our own footer inside a quoted answer: what stands from it on goes, with the
            // few short quoted lines (a greeting, a name) right above it.
            int32_t footer = -1;
            // The search runs on past reg.end up to the next new text, so a footer right below the
            // last quoted unit is found too.
            for (int32_t k = reg.start; k < unitCount && state[k] != kNew; k++)
                if (state[k] == kMarker && units[k].unit_class == 2 && units[k].kind != 9) {
                    footer = k;
                    break;
                }
            if (footer >= 0) {
                cutAt = footer;
                int moved = 0;
                // Climbs over at most four quoted units of up to 4 words, passing markers, gaps
                // and wordless units. With 12, 2 and 1 words in units 0 to 2 and the footer at 3,
                // cutAt goes from 3 to 2 to 1, and unit 0 remains context.
                for (int32_t k = footer - 1; k >= reg.start && moved < 4; k--) {
                    if (state[k] == kQuoted && units[k].words > 0) {
                        if (units[k].words > 4) break;
                        cutAt = k;
                        moved++;
                    } else if (!(state[k] == kMarker || state[k] == kGap || units[k].words == 0)) {
                        break;
                    }
                }
            }
        }
        for (int32_t k = reg.start; k <= reg.end; k++) {
            if (state[k] == kMarker || state[k] == kGap) continue;
            // Wordless units inside a region are never context and are removed even where the
            // quote around them is kept.
            bool context = interleaved && k < cutAt && state[k] == kQuoted && units[k].words > 0;
            actions[k] = context ? 2 : 1;
            if (state[k] == kQuoted) {
                if (w.reason[k] == kByPrior) known = true;
                if (w.reason[k] == kByAngle) byAngle = true;
            }
            // Removing wordless units or markers alone does not count as a cut; losing words of a
            // quote or a gap does.
            if (!context && units[k].words > 0) cut = true;
        }
    }
    int32_t acted = 0;
    hvmail_counters local;
    // Without a caller's struct the counts go into a local one that is dropped at the end.
    hvmail_counters* c = counters ? counters : &local;
    for (int32_t i = 0; i < unitCount; i++) {
        // Markers and gaps are counted here by state and again below by action, so these counters
        // overlap with quote_units_removed.
        if (state[i] == kMarker) c->tail.quote_units_header++;
        if (state[i] == kGap) {
            c->tail.quote_units_banner++;
            cut = true;
        }
        if (actions[i] == 1) c->tail.quote_units_removed++;
        if (actions[i] == 2) c->tail.quote_units_context++;
        if (actions[i]) acted++;
    }
    if (acted) {
        c->tail.quote_regions = static_cast<int32_t>(regions.length);
        c->tail.quote_interleaved = regions.length >= 2 ? 1 : 0;
        c->tail.quote_known = known ? 1 : 0;
        c->tail.quote_struct = byAngle ? 1 : 0;
    }
    c->stats.quote_cut = cut ? 1 : 0;
    return acted;
}
