// bench_mail_text.cpp - the text conversion against one store-mode sanitizer pass over
// the same mail-like HTML in the same run.
#include "bench/hv_bench_mail_html.h"
#include "core/hv_text_buffer.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_html_to_text.h"

#include <benchmark/benchmark.h>

namespace {

// The first benchmark argument sets the size asked of the HTML generator, the second goes
// unchanged into the conversion call, so both of its values are timed on equal input.
void BM_HtmlToText(benchmark::State& state)
{
    std::string html = hvbench::MakeNewsletter(static_cast<size_t>(state.range(0)));
    TextBuffer out;
    // Set up once before the loop and released once after it, so neither step is timed.
    out.Init();
    for (auto _ : state) {
        int cut = 0;
        if (hvmail_html_to_text(&out, html.data(), static_cast<int64_t>(html.size()), static_cast<int>(state.range(1)),
                                8388608, &cut) < 0)
            state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(out.data);
    }
    // The rate counts the bytes of HTML really generated, not the size asked for or the text
    // produced, which keeps it comparable with the sanitizer's rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
    state.counters["out_bytes"] = out.Length();
    out.Release();
}

void BM_SanitizeStoreMode(benchmark::State& state)
{
    std::string html = hvbench::MakeNewsletter(static_cast<size_t>(state.range(0)));
    TextBuffer out;
    out.Init();
    hvmail_html_opts opts;
    hvmail_html_opts_init(&opts, 1);
    for (auto _ : state) {
        if (hvmail_sanitize_html(&out, html.data(), static_cast<int64_t>(html.size()), &opts, nullptr) < 0)
            state.SkipWithError("sanitizer failed");
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
    out.Release();
}

}  // namespace

// Both benchmarks run at 65536 and 1048576, so results can be compared size by size.
BENCHMARK(BM_SanitizeStoreMode)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_HtmlToText)->Args({65536, 0})->Args({65536, 1})->Args({1 << 20, 0})->Args({1 << 20, 1});
