// bench_html_sanitizer.cpp - sanitizer throughput on generated mail-like HTML (store mode
// with a picture resolver, display mode) next to libxml2's HTML parser on the same
// bytes, and the sanitizer's time on hostile inputs of 1 to 8 MiB.
#include "bench/hv_bench_mail_html.h"
#include "core/hv_text_buffer.h"
#include "mail/hv_html_sanitizer.h"

#include <benchmark/benchmark.h>
#include <libxml/HTMLparser.h>

#include <cstdio>
#include <string>

namespace {

// Times hvmail_sanitize_html through RunSanitizer, which the store, display and hostile benchmarks
// share, differing only in the HTML, mode and flags they pass. The libxml2 benchmark parses the
// same newsletters as a yardstick. Both resolver callbacks build their answer from the arguments
// alone, so no lookup is mixed into the figures. Inputs are generated before the timed loops.
int ResolveSource(void*, int kind, const char* bytes, int64_t length, TextBuffer* src, int*, int*, TextBuffer*)
{
    // Other kinds get 0 and leave src untouched.
    if (kind != 1) return 0;
    src->AppendCStr("cid:");
    src->Append(bytes, static_cast<int32_t>(length));
    return 1;
}

// Appends the id to a fixed path and accepts every id: "abc" gives "/agent/57?qid=1&attid=abc".
int ResolveCid(void*, const char* id, TextBuffer* src, int*, int*, TextBuffer*)
{
    src->AppendCStr("/agent/57?qid=1&attid=");
    src->AppendCStr(id);
    return 1;
}

void RunSanitizer(benchmark::State& state, const std::string& html, int mode, uint32_t flags)
{
    TextBuffer out;
    out.Init();
    hvmail_html_opts opts;
    // Runs before the assignments below, so that they replace whatever it set.
    hvmail_html_opts_init(&opts, mode);
    opts.flags = flags;
    opts.resolve_source = ResolveSource;
    opts.resolve_cid = ResolveCid;
    for (auto _ : state) {
        int rc = hvmail_sanitize_html(&out, html.data(), static_cast<int64_t>(html.size()), &opts, nullptr);
        if (rc < 0) state.SkipWithError("sanitizer failed");
        benchmark::DoNotOptimize(out.data);
    }
    // Counts input bytes, not output, which makes the rate comparable with the libxml2 one.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
    state.counters["out_bytes"] = out.Length();
    out.Release();
}

void BM_StoreRich(benchmark::State& state)
{
    std::string html = hvbench::MakeNewsletter(static_cast<size_t>(state.range(0)));
    RunSanitizer(state, html, 1, HVMAIL_HTML_RICH);
}

void BM_Display(benchmark::State& state)
{
    std::string html = hvbench::MakeNewsletter(static_cast<size_t>(state.range(0)));
    RunSanitizer(state, html, 2, 0);
}

void BM_Libxml2Parse(benchmark::State& state)
{
    std::string html = hvbench::MakeNewsletter(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Parsing and freeing the tree are both timed. The options silence messages about bad
        // markup and forbid network access.
        htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                        HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}

// The sizes are 65,536 and 2,097,152 bytes.
BENCHMARK(BM_StoreRich)->Arg(64 << 10)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Display)->Arg(64 << 10)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libxml2Parse)->Arg(64 << 10)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

// Hostile inputs: a unit repeated to the size, then an optional tail.
std::string Repeat(const std::string& head, const std::string& unit, size_t size, const std::string& tail = "")
{
    // Adds whole units only and reserves room for the tail, so the result stays within size. Kind
    // 0 has a 28-byte unit: 1 MiB takes 37,449 of them, 1,048,572 bytes, and leaves 187,245 tags
    // open.
    std::string s = head;
    while (s.size() + unit.size() + tail.size() <= size) s += unit;
    s += tail;
    return s;
}

// Kind 5 is handled by the default branch, as is any number outside 0 to 4.
std::string MakeHostile(int kind, size_t size)
{
    switch (kind) {
    case 0: return Repeat("", "<blockquote><div><ul><li><b>", size);                      // deep nesting
    case 1: return Repeat("", "<b>x</b><p>y</p>", size);                                  // far past 20,000 elements
    case 2: return Repeat("", "&amp;&#x1F600;&eacute caf&eacute;&#150;", size);           // entity flood
    case 3: return Repeat("", "<b><i><u></b>x", size);                                    // misnested formatting
    // With a one-byte unit the length comes out exact: 1 MiB gives 1,048,566 bytes.
    case 4: return Repeat("<a href=\"https://example.com/", "a", size - 10, "\">t</a>");  // one huge attribute
    default: return Repeat("<p>", "text text ", size - 20, "<!-- unclosed");              // comment open at the end
    }
}

void BM_Hostile(benchmark::State& state)
{
    // The second argument is in MiB, so 8 << 20 asks for 8,388,608 bytes.
    std::string html = MakeHostile(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)) << 20);
    RunSanitizer(state, html, 1, HVMAIL_HTML_RICH);
}

// Six kinds at four sizes make 24 runs. Within a kind each size doubles the last, so time that
// grows in step with the input should double too.
BENCHMARK(BM_Hostile)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1, 2, 4, 8}})
    ->ArgNames({"kind", "MiB"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
