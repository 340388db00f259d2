// The organisation's full-page template check on a realistic page, against
// libxml2's HTML parser reading the same bytes, at 32, 64, 128 and 256 KB.
#include <benchmark/benchmark.h>
#include <libxml/HTMLparser.h>

#include <string>

#include "dev/source/hv_custom_page_template.h"

namespace {

// A page shaped like an organisation's site: head with styles and scripts,
// navigation, repeated article sections with links, lists and tables, and the
// content marker half way down.
std::string OrganisationPage(size_t bytes)
{
    std::string page = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                       "<title><!--hv:title--> | Acme Corporation</title>"
                       "<style>.acme-body a{color:#0a58ca}.acme-nav li{display:inline-block;margin:0 8px}"
                       "@media (max-width:600px){.acme-nav{display:none}}</style><!--hv:head--></head>"
                       "<body class=\"acme-body\"><header class=\"acme-header\"><nav class=\"acme-nav\"><ul>";
    for (int i = 0; i < 12; i++)
        page += "<li><a href=\"/section/" + std::to_string(i) + "\">Section " + std::to_string(i) + "</a></li>";
    page += "</ul></nav></header>";
    std::string section = "<section class=\"acme-news\"><h2>Company news and service updates</h2><div class=\"row\">"
                          "<p>Our support team answers requests around the clock. Read the <a href=\"/kb\">knowledge "
                          "base</a> or <a href=\"/contact\">contact us</a> for help with orders &amp; invoices.</p>"
                          "<ul><li>Order status</li><li>Returns</li><li>Billing</li></ul><table><tr><td>Mon-Fri</td>"
                          "<td>7am-7pm</td></tr></table><!-- a comment about the layout --></div></section>\n";
    // The closing part is prepared before the sections so that the loop can count its length
    // towards the requested size.
    std::string tail = "<footer class=\"acme-footer\"><p>&copy; Acme</p><script>window.acme={ready:true};</script>"
                       "</footer></body></html>";
    bool marker = false;
    // Whole sections are added until page and tail together reach the requested size, so the
    // result is never shorter than asked and usually a little longer. A request for 128 KB thus
    // gives at least 131,072 bytes.
    while (page.size() + tail.size() < bytes) {
        // The flag keeps the marker to a single copy. For 32 KB it goes in at the first pass where
        // the page has grown beyond 16,384 bytes.
        if (!marker && page.size() > bytes / 2) {
            page += "<div class=\"acme-content\"><!--hv:content--></div>";
            marker = true;
        }
        page += section;
    }
    // A size too small for the loop to get past the half-way point would leave the page without a
    // marker, so it is added here. Each page therefore has exactly one.
    if (!marker) page += "<!--hv:content-->";
    return page + tail;
}

void BM_AnalyseCustomPageTemplate(benchmark::State& state)
{
    std::string page = OrganisationPage((size_t)state.range(0) * 1024);
    // The result is declared outside the loop because the check after it reads the problems found
    // by the last analysis. That also keeps the check out of the measured time.
    CustomPageAnalysis a;
    for (auto _ : state) {
        AnalyseCustomPageTemplate(page.data(), (int32_t)page.size(), &a);
        benchmark::DoNotOptimize(a.contentmarker);
    }
    // Pages over 128 KB are refused for their size alone, after the full analysis.
    for (int32_t i = 0; i < a.problemcount; i++)
        if (a.problems[i] != kTemplateTooLong) state.SkipWithError("the realistic page was refused");
    // Throughput uses the real page length, which can exceed the nominal size, so the rates of the
    // two parsers stay comparable.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)page.size());
}

void BM_Libxml2HtmlReadMemory(benchmark::State& state)
{
    std::string page = OrganisationPage((size_t)state.range(0) * 1024);
    for (auto _ : state) {
        // The options silence error and warning messages, whose output would distort the timing,
        // and forbid network access while parsing.
        htmlDocPtr doc = htmlReadMemory(page.data(), (int)page.size(), "page.html", "UTF-8",
                                        HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
        benchmark::DoNotOptimize(doc);
        // Freeing inside the loop stops memory from growing with the iteration count, and makes
        // releasing the tree part of the measured cost.
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)page.size());
}

}  // namespace

// The arguments are kilobytes, which both functions multiply by 1024. The two lists must match for
// the results to be compared size by size.
BENCHMARK(BM_AnalyseCustomPageTemplate)->Arg(32)->Arg(64)->Arg(128)->Arg(256);
BENCHMARK(BM_Libxml2HtmlReadMemory)->Arg(32)->Arg(64)->Arg(128)->Arg(256);
