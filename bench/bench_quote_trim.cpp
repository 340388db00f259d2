// bench_quote_trim.cpp - quote trimming of a plain-text reply with 12 priors next to a
// baseline that only splits the same texts into words and hashes them, at two sizes;
// and HTML quote detection plus the rebuilding sanitizer next to one plain sanitizer
// pass over the same reply.
#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_quote_shingles.h"
#include "mail/hv_quote_trim.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Deterministic words from a small vocabulary, so that priors and reply share shingles.
class WordSource {
public:
    explicit WordSource(uint32_t seed) : state_(seed) {}
    const char* Next()
    {
        // The two entries with escaped bytes are UTF-8, so the texts also hold words that are not
        // plain ASCII. A hex escape takes in every hex digit after it; \xBC ends here because "l"
        // is not one, so a new word that goes on with a letter from a to f would need its literal
        // split.
        static const char* const kWords[] = {
            "the",     "server",   "restart", "password",    "mail",          "ticket", "please",  "error",
            "log",     "service",  "thanks",  "again",       "works",         "folder", "sign",    "in",
            "today",   "tomorrow", "we",      "have",        "checked",       "your",   "account", "and",
            "it",      "looks",    "fine",    "caf\xC3\xA9", "M\xC3\xBCller", "update", "version", "install",
            "network", "printer",  "office",  "phone"};
        // One step of a linear congruential generator; the unsigned product wraps modulo 2^32.
        // From seed 7 the state becomes 3429651764, the shift by 8 below gives 13397077, and
        // modulo the 36 words that is 1, so the first word is "server".
        state_ = state_ * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the index comes from the
        // bits above the lowest eight. The divisor follows the table when words are added.
        return kWords[(state_ >> 8) % (sizeof kWords / sizeof kWords[0])];
    }
    // Puts one space between words and nothing after the last, so callers add their own line ends.
    // Zero words give an empty string.
    std::string Line(int words)
    {
        std::string line;
        for (int i = 0; i < words; i++) {
            if (i) line += ' ';
            line += Next();
        }
        return line;
    }

private:
    uint32_t state_;
};

// Fills 12 texts of total / 12 bytes each from one word source, so a given total yields the same
// bytes in each benchmark. The division drops a rest: 1048576 gives 12 texts of 87381 bytes, 4
// bytes less in sum. A total of 0 gives 12 empty texts, which BM_DetectHtmlOnly uses.
std::vector<std::string> MakePriors(size_t total)
{
    std::vector<std::string> priors(12);
    WordSource words(7);
    for (std::string& p : priors) {
        while (p.size() < total / 12) p += words.Line(12) + ".\n";
        // The last line overshoots the share, so the cut may fall inside a line, a word or a
        // two-byte character.
        p.resize(total / 12);
    }
    return priors;
}

// A reply that answers between quoted passages, repeats prior text unquoted below
// an "On ... wrote:" line, and ends with a header block and more quoted text.
std::string MakeTextReply(size_t size, const std::vector<std::string>& priors)
{
    std::string reply;
    WordSource words(99);
    // p picks the prior and, by its parity, the quoting style. offset is kept when p moves on, so
    // successive passages come from successive places in different priors. priors must not be
    // empty because of the modulo below.
    size_t p = 0, offset = 0;
    while (reply.size() < size) {
        reply += words.Line(14) + "\n" + words.Line(9) + "\n\n";
        const std::string& prior = priors[p % priors.size()];
        // A passage ends at the first line break at least 400 bytes after its start. Past the end
        // of the prior find returns npos; the reading position then starts over in the next prior.
        // The loop still ends, since the answer lines above have already made the reply longer.
        size_t end = prior.find('\n', offset + 400);
        if (end == std::string::npos) {
            p++;
            offset = 0;
            continue;
        }
        std::string passage = prior.substr(offset, end - offset);
        offset = end + 1;
        // Odd rounds mark each copied line with "> "; even rounds put the passage unmarked below
        // an attribution line, so that both forms occur in one reply.
        if (p % 2) {
            size_t start = 0;
            for (size_t lf; (lf = passage.find('\n', start)) != std::string::npos; start = lf + 1)
                reply += "> " + passage.substr(start, lf - start) + "\n";
        } else {
            reply += "On Monday, Support wrote:\n" + passage + "\n";
        }
        reply += "\n";
        p++;
    }
    // The last round overshoots; the cut makes the reply exactly size bytes, which keeps the byte
    // rates of a given scale comparable.
    reply.resize(size);
    return reply;
}

// Owns the linked list that the trim and detect calls take. The benchmarks declare it after the
// strings it is filled from, so it is destroyed before them.
struct PriorList {
    TextItemList list;
    explicit PriorList(const std::vector<std::string>& priors)
    {
        list = TextItemList();
        list.cachedCount = -1;
        for (const std::string& p : priors) {
            TextItemNode* node = AppendTextItem(&list);
            // The length is passed as int32_t, so one prior has to stay below 2 GiB.
            node->text.Assign(p.data(), static_cast<int32_t>(p.size()));
        }
    }
    ~PriorList() { FreeTextItemList(&list); }
};

// Texts and list are built before the loop and so are not timed; out is reused from one iteration
// to the next.
void BM_TrimTextQuotes(benchmark::State& state)
{
    size_t scale = static_cast<size_t>(state.range(0));
    std::vector<std::string> priors = MakePriors(scale * 1048576 / 2);
    std::string reply = MakeTextReply(scale * 262144 / 2, priors);
    PriorList list(priors);
    TextBuffer out;
    out.Init();
    int removed = 0;
    hvmail_counters c;
    for (auto _ : state) {
        removed = hvmail_trim_text_quotes(reply.c_str(), &list.list, &out, &c);
        if (removed < 0) state.SkipWithError("trim failed");
        benchmark::DoNotOptimize(out.data);
    }
    // Counts the whole of the priors, also the part that matching leaves unread at the largest
    // size, so the byte rate there is not a rate of bytes read.
    size_t bytes = reply.size();
    for (const std::string& p : priors) bytes += p.size();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    // The counters come from the last iteration; reply and priors are the same in each one.
    state.counters["removed_lines"] = removed;
    state.counters["out_bytes"] = out.Length();
    state.counters["context_lines"] = c.tail.quote_units_context;
    out.Release();
}
// Arg 1: 128 KiB reply, 512 KiB priors; arg 2: 256 KiB reply, 1 MiB priors; arg 4:
// 512 KiB reply, 2 MiB priors of which matching reads the first 1 MiB.
BENCHMARK(BM_TrimTextQuotes)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

// The yardstick: split reply and priors into the same words and hash each one.
void BM_SplitAndHashBaseline(benchmark::State& state)
{
    size_t scale = static_cast<size_t>(state.range(0));
    std::vector<std::string> priors = MakePriors(scale * 1048576 / 2);
    std::string reply = MakeTextReply(scale * 262144 / 2, priors);
    for (auto _ : state) {
        uint64_t sum = 0;
        // Only the hash is used. Adding it to sum, which DoNotOptimize then takes, keeps the
        // compiler from dropping the work; overflow merely wraps.
        auto add = [&](size_t, size_t, uint64_t h) { sum += h; };
        ForEachQuoteWord(reply.data(), reply.size(), add);
        for (const std::string& p : priors) ForEachQuoteWord(p.data(), p.size(), add);
        benchmark::DoNotOptimize(sum);
    }
    // The same byte count as in BM_TrimTextQuotes, so the two rates can be set side by side.
    size_t bytes = reply.size();
    for (const std::string& p : priors) bytes += p.size();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SplitAndHashBaseline)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

// A 1 MiB HTML reply: answers, a Gmail-style quote of earlier mail, our footer.
std::string MakeHtmlReply(const std::vector<std::string>& priors)
{
    std::string html = "<html><body>";
    WordSource words(5);
    size_t p = 0;
    // One round adds less than 4096 bytes, so the finished reply stays below 1 MiB.
    while (html.size() < 1048576 - 4096) {
        html += "<div dir=\"ltr\">" + words.Line(20) + "<br>" + words.Line(8) + "</div><br>";
        html += "<div class=\"gmail_quote\"><div class=\"gmail_attr\">On Mon, Support &lt;s@example.com&gt; "
                "wrote:<br></div><blockquote class=\"gmail_quote\" style=\"margin:0 0 0 .8ex\">";
        const std::string& prior = priors[p++ % priors.size()];
        // p has already been raised, so the first round starts from 977 and later rounds quote
        // other places. The unsigned subtraction needs priors longer than 2000 bytes: a shorter
        // one wraps and exactly 2000 divides by zero. The 2000 bytes kept free also leave room for
        // both line searches below, so neither runs off the end.
        size_t start = (p * 977) % (prior.size() - 2000);
        start = prior.find('\n', start) + 1;
        size_t end = prior.find('\n', start + 1200);
        std::string passage = prior.substr(start, end - start);
        // Paragraphs of four prior lines each keep the reply within the unit limit.
        size_t from = 0;
        int line = 0;
        html += "<p>";
        for (size_t lf; (lf = passage.find('\n', from)) != std::string::npos; from = lf + 1) {
            // The prior's text goes in unescaped, which works because kWords holds no markup
            // characters.
            html += passage.substr(from, lf - from);
            html += ++line % 4 ? " " : "</p><p>";
        }
        html += "</p>";
        html += "<hr><p>Ticket number: QX-1042<br>You can check the status of your request online at any time "
                "using this ticket number.</p></blockquote></div>";
    }
    html += "</body></html>";
    return html;
}

// Each iteration detects first and hands the resulting per-unit actions to the sanitizer through
// opts, so the time covers both halves.
void BM_DetectAndRebuildHtml(benchmark::State& state)
{
    std::vector<std::string> priors = MakePriors(1048576);
    std::string html = MakeHtmlReply(priors);
    PriorList list(priors);
    TextBuffer out;
    out.Init();
    hvmail_counters c;
    int acted = 0;
    for (auto _ : state) {
        unsigned char* actions = nullptr;
        int32_t count = 0;
        acted =
            hvmail_detect_html_quotes(html.data(), static_cast<int64_t>(html.size()), &list.list, &actions, &count, &c);
        hvmail_html_opts opts;
        hvmail_html_opts_init(&opts, 1);
        opts.flags = HVMAIL_HTML_RICH;
        opts.unit_states = actions;
        opts.unit_count = count;
        opts.context_budget = HVMAIL_QUOTE_CONTEXT_BYTES;
        if (hvmail_sanitize_html(&out, html.data(), static_cast<int64_t>(html.size()), &opts, nullptr) < 0)
            state.SkipWithError("sanitizer failed");
        // The sanitizer reads the array through opts.unit_states, so it is freed only after that
        // call, and once per iteration because each detection hands out a new one.
        free(actions);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
    state.counters["acted_units"] = acted;
    state.counters["out_bytes"] = out.Length();
    out.Release();
}
BENCHMARK(BM_DetectAndRebuildHtml)->Unit(benchmark::kMillisecond);

// The plain pass: the same reply and the same flags, but no unit_states and no context budget are
// set.
void BM_RichSanitizerPass(benchmark::State& state)
{
    std::vector<std::string> priors = MakePriors(1048576);
    std::string html = MakeHtmlReply(priors);
    TextBuffer out;
    out.Init();
    hvmail_html_opts opts;
    hvmail_html_opts_init(&opts, 1);
    opts.flags = HVMAIL_HTML_RICH;
    for (auto _ : state) {
        if (hvmail_sanitize_html(&out, html.data(), static_cast<int64_t>(html.size()), &opts, nullptr) < 0)
            state.SkipWithError("sanitizer failed");
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
    out.Release();
}
BENCHMARK(BM_RichSanitizerPass)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The two halves of BM_DetectAndRebuildHtml apart.
void BM_DetectHtmlOnly(benchmark::State& state)
{
    std::vector<std::string> priors = MakePriors(static_cast<size_t>(state.range(0)));
    // The reply is built from full-size priors whatever the argument is. MakeHtmlReply cannot take
    // the empty texts of argument 0, and both arguments have to scan the same HTML for their times
    // to differ by the prior work alone.
    std::string html = MakeHtmlReply(MakePriors(1048576));
    PriorList list(priors);
    hvmail_counters c;
    for (auto _ : state) {
        unsigned char* actions = nullptr;
        int32_t count = 0;
        benchmark::DoNotOptimize(hvmail_detect_html_quotes(html.data(), static_cast<int64_t>(html.size()), &list.list,
                                                           &actions, &count, &c));
        free(actions);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_DetectHtmlOnly)->Arg(0)->Arg(1048576)->Unit(benchmark::kMillisecond);

// Detection runs once before the loop, untimed, and its actions serve every pass; they are freed
// after the last one.
void BM_RebuildHtmlOnly(benchmark::State& state)
{
    std::vector<std::string> priors = MakePriors(1048576);
    std::string html = MakeHtmlReply(priors);
    PriorList list(priors);
    hvmail_counters c;
    unsigned char* actions = nullptr;
    int32_t count = 0;
    hvmail_detect_html_quotes(html.data(), static_cast<int64_t>(html.size()), &list.list, &actions, &count, &c);
    hvmail_html_opts opts;
    hvmail_html_opts_init(&opts, 1);
    opts.flags = HVMAIL_HTML_RICH;
    opts.unit_states = actions;
    opts.unit_count = count;
    opts.context_budget = HVMAIL_QUOTE_CONTEXT_BYTES;
    TextBuffer out;
    out.Init();
    for (auto _ : state) {
        if (hvmail_sanitize_html(&out, html.data(), static_cast<int64_t>(html.size()), &opts, nullptr) < 0)
            state.SkipWithError("sanitizer failed");
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
    free(actions);
    out.Release();
}
BENCHMARK(BM_RebuildHtmlOnly)->Unit(benchmark::kMillisecond);

}  // namespace
