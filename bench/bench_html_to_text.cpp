// bench_html_to_text.cpp - the control panel's HTML-to-text step for knowledge
// files next to libxml2's HTML parser on the same generated pages of 1 to 4
// MiB (headings, paragraphs with references, lists, tables, scripts and
// comments). Bytes per second should hold level across the sizes.
#include <benchmark/benchmark.h>
#include <libxml/HTMLparser.h>
#include <stdlib.h>

#include <string>

#include "guisource/panelcore/hv_knowledge_compile.h"

namespace {

// Builds one synthetic page per run and times HtmlToText and htmlReadMemory over it. Both
// benchmarks call MakePage with the same size and get identical bytes, since its text depends only
// on the section counter.
std::string MakePage(size_t bytes)
{
    std::string html = "<!DOCTYPE html><html><head><title>Guide</title><style>p{color:red}</style></head><body>";
    int n = 0;
    // Checked once per section, so the page passes the requested size by less than one section
    // plus the closing tags.
    while (html.size() < bytes) {
        html += "<h2>Section " + std::to_string(n) + "</h2>\n<!-- note " + std::to_string(n) + " -->";
        html += "<p class=\"body\">Our product&nbsp;supports import &amp; export of tickets, &lt;tags&gt; and "
                "&#8364;&#x20AC; prices. Read the <a href=\"/kb/" +
                std::to_string(n) + "\">article</a> for more.</p>\n";
        html += "<ul><li>First point</li><li>Second point with <b>bold</b> text</li></ul>";
        html += "<table><tr><th>Plan</th><th>Price</th></tr><tr><td>Basic</td><td>10</td></tr></table>";
        // Sections 0, 10, 20 and so on carry a script whose quoted '<p>' is script text, not a
        // tag.
        if (n % 10 == 0) html += "<script>var x = '<p>' + 1;</script>";
        // Indentation and a line break inside pre, where white space matters.
        html += "<pre>  code line\n  more code</pre>\n";
        n++;
    }
    html += "</body></html>";
    return html;
}

void HtmlToTextRun(benchmark::State& state)
{
    // The argument is in MiB: 4 << 20 is 4,194,304 bytes.
    const std::string html = MakePage((size_t)state.range(0) << 20);
    for (auto _ : state) {
        size_t n = 0;
        char* text = HtmlToText(html.data(), html.size(), &n);
        benchmark::DoNotOptimize(text);
        // The caller owns the returned block and releases it with free, inside the timing, just as
        // the parser's tree is freed below.
        free(text);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)html.size());
}

void LibXml2HtmlRead(benchmark::State& state)
{
    const std::string html = MakePage((size_t)state.range(0) << 20);
    for (auto _ : state) {
        htmlDocPtr doc = htmlReadMemory(html.data(), (int)html.size(), nullptr, "UTF-8",
                                        HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    // Input bytes again, so the two rates can be set side by side.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)html.size());
}

}  // namespace

BENCHMARK(HtmlToTextRun)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(LibXml2HtmlRead)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
