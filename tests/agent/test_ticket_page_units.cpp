// The pure pieces of the ticket pages: the Markdown subset, the duration text,
// If-None-Match matching, the SLA due time and its chip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/hv_attachment_download.h"
#include "agent/hv_duration_text.h"
#include "agent/hv_kb_category_options.h"
#include "mail/hv_markdown.h"
#include "agent/hv_markdown_preview.h"
#include "agent/hv_ticket_list.h"
#include "core/hv_text_buffer.h"
#include "web/hv_static_assets.h"

namespace {

// The bytes are copied out with their explicit length before Release, because CStr points into the
// buffer. A null text is passed on unchanged, which one check below relies on.
std::string Markdown(const char* text)
{
    TextBuffer out = {};
    RenderMarkdown(&out, text);
    std::string s(out.CStr(), (size_t)out.Length());
    out.Release();
    return s;
}

TEST(Markdown, SubsetCases)
{
    // Each pair fixes the whole output, so a stray tag or space fails. Headings shift down two
    // levels: one hash gives h3, three give h5, and four stay plain text. Markers that are
    // incomplete also stay literal: "3.x" lacks the space a list item needs, and "**x" lacks its
    // closing pair.
    const struct {
        const char* in;
        const char* out;
    } kCases[] = {
        {"", ""},
        {"one\ntwo", "<p>one<br>two</p>"},
        {"one\n\ntwo", "<p>one</p><p>two</p>"},
        {"one\r\ntwo\r\n", "<p>one<br>two</p>"},
        {"- a\n* b\n1. c", "<ul><li>a</li><li>b</li></ul><ol><li>c</li></ol>"},
        {"12. twelve\n3.x", "<ol><li>twelve</li></ol><p>3.x</p>"},
        {"# h\n## h\n### h", "<h3>h</h3><h4>h</h4><h5>h</h5>"},
        {"#### four", "<p>#### four</p>"},
        {"#tag", "<p>#tag</p>"},
        {"text\n#tag", "<p>text<br>#tag</p>"},
        {"---", "<hr>"},
        {"-----", "<hr>"},
        {"***", "<hr>"},
        {"****", "<p>****</p>"},
        {"---x", "<p>---x</p>"},
        {"```js\na < b\n```", "<pre><code>a &lt; b\n</code></pre>"},
        {"```\nopen", "<pre><code>open\n</code></pre>"},
        {"> a\n> b\n> c", "<blockquote>a<br>b<br>c</blockquote>"},
        {"**bold *it* x**", "<p><strong>bold <em>it</em> x</strong></p>"},
        {"a * b * c", "<p>a * b * c</p>"},
        {"****x", "<p>****x</p>"},
        {"**x", "<p>**x</p>"},
        {"`a<b>` and ``", "<p><code>a&lt;b&gt;</code> and ``</p>"},
        {"[x](javascript:alert(1))", "<p>[x](javascript:alert(1))</p>"},
        {"[x](jav\tascript:alert(1))", "<p>[x](jav\tascript:alert(1))</p>"},
        {"[site](https://x.org/?a=1&b=\"2\")",
         "<p><a href=\"https://x.org/?a=1&amp;b=&quot;2&quot;\" rel=\"noreferrer\">site</a></p>"},
        {"[mail](mailto:a@b.org)", "<p><a href=\"mailto:a@b.org\" rel=\"noreferrer\">mail</a></p>"},
        {"see (https://x.org/a).", "<p>see (<a href=\"https://x.org/a\" rel=\"noreferrer\">https://x.org/a</a>).</p>"},
        {"xhttps://x.org", "<p>xhttps://x.org</p>"},
        {"HTTP://X.ORG/p, ok", "<p><a href=\"HTTP://X.ORG/p\" rel=\"noreferrer\">HTTP://X.ORG/p</a>, ok</p>"},
        {"http://", "<p>http://</p>"},
        {"<script>alert('x')</script>", "<p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</p>"},
        {"caf\xc3\xa9", "<p>caf\xc3\xa9</p>"},
    };
    for (const auto& c : kCases) EXPECT_EQ(c.out, Markdown(c.in)) << c.in;
    EXPECT_EQ("", Markdown(nullptr));
    // Escaping crosses the 512-byte staging buffer intact.
    std::string many(700, '&');
    // 700 ampersands grow to 3500 bytes. 512 is not a multiple of the 5 bytes in one entity, so
    // the output cannot split into full 512-byte pieces without cutting through one.
    std::string expected;
    for (int i = 0; i < 700; i++) expected += "&amp;";
    EXPECT_EQ("<p>" + expected + "</p>", Markdown(many.c_str()));
}

TEST(TicketPageText, DurationsMatchesAndSlaChips)
{
    // At most the two largest units are shown and the rest is cut off, not rounded. 90061 seconds
    // is 86400 + 3600 + 61, which gives "1d 1h" and drops the last minute. Negative input counts
    // as zero.
    const struct {
        int64_t seconds;
        const char* text;
    } kDurations[] = {{-5, "0m"},         {59, "0m"},       {3599, "59m"},   {3600, "1h 0m"},
                      {86399, "23h 59m"}, {86400, "1d 0h"}, {90061, "1d 1h"}};
    for (const auto& d : kDurations) {
        char out[48];
        FormatDuration(out, sizeof out, d.seconds);
        EXPECT_STREQ(d.text, out) << d.seconds;
    }
    EXPECT_EQ(0, StatusBucketOf(nullptr, 5));

    // The quotes belong to the tag, so they are compared too. A match may stand anywhere in a
    // comma-separated list, with blanks or tabs around it or a W/ prefix before it. Text directly
    // after the closing quote, or a missing digit, makes the entry a different tag.
    const char* tag = "\"hvc-0123456789abcdef\"";
    const struct {
        const char* header;
        int match;
    } kMatches[] = {{"\"hvc-0123456789abcdef\"", 1},
                    {"\"a\", \"hvc-0123456789abcdef\"", 1},
                    {"W/\"hvc-0123456789abcdef\"", 1},
                    {"*", 1},
                    {" \t\"hvc-0123456789abcdef\"\t, \"b\"", 1},
                    {"\"hvc-0123456789abcdef\"x", 0},
                    {"\"hvc-0123456789abcde\"", 0},
                    {"", 0}};
    for (const auto& m : kMatches) EXPECT_EQ(m.match != 0, IfNoneMatchHolds(m.header, tag)) << m.header;

    SLAStateRow sla = {};
    sla.firstrespdue = 500;
    sla.resolvedue = 400;
    sla.nextrespdue = 100;  // not armed: ignored
    // The earliest open due time wins: 400 for the resolution beats 500 for the first response.
    // With 1 as the second argument the same row has no due time at all.
    EXPECT_EQ(400, TicketSlaDue(&sla, 0));
    EXPECT_EQ(0, TicketSlaDue(&sla, 1));
    // A set resolvedat takes the 400 out of the running. The armed status response at 450 then
    // comes before the first response at 500.
    sla.resolvedat = 450;
    sla.statresparmed = 1;
    sla.statrespdue = 450;
    EXPECT_EQ(450, TicketSlaDue(&sla, 0));
    // The first response is now given, the resolution is done and the status response is disarmed.
    // Nothing is left to wait for, so the answer is 0, the same as for a null row.
    sla.firstrespat = 1;
    sla.statresparmed = 0;
    EXPECT_EQ(0, TicketSlaDue(&sla, 0));
    EXPECT_EQ(0, TicketSlaDue(nullptr, 0));

    // The clock stands at 1000 for each case. A due time equal to it already counts as over, and
    // an overrun shows at least one minute: 3 seconds gives 1m, 125 seconds gives 2m. Less than
    // 3600 seconds ahead is at risk. From an hour up the chip is plain and pads its minutes, "1h
    // 00m" where FormatDuration writes "1h 0m".
    const struct {
        int64_t due;
        const char* chip;
    } kChips[] = {{0, "<span class=\"om-dsla\">&mdash;</span>"},
                  {1000, "<span class=\"om-dsla om-dsla--over\">1m over</span>"},
                  {1000 - 3, "<span class=\"om-dsla om-dsla--over\">1m over</span>"},
                  {1000 - 125, "<span class=\"om-dsla om-dsla--over\">2m over</span>"},
                  {1000 + 59, "<span class=\"om-dsla om-dsla--risk\">0m left</span>"},
                  {1000 + 3599, "<span class=\"om-dsla om-dsla--risk\">59m left</span>"},
                  {1000 + 3600, "<span class=\"om-dsla\">1h 00m</span>"},
                  {1000 + 86399, "<span class=\"om-dsla\">23h 59m</span>"},
                  {1000 + 90000, "<span class=\"om-dsla\">1d 1h</span>"}};
    for (const auto& c : kChips) {
        TextBuffer chip = {};
        om_sla_chip(&chip, c.due, 1000);
        EXPECT_STREQ(c.chip, chip.CStr()) << c.due;
        chip.Release();
    }
}

TEST(KBCategoryOptions, NamesThePathAndLeavesOutInactive)
{
    KBCategoryRowList categories;
    const struct {
        uint32_t id, parent;
        const char* name;
        int32_t inactive;
    } kCategories[] = {{1, 0, "Billing", 0}, {2, 1, "Refunds & <credits>", 0}, {3, 0, "Old", 1}};
    for (const auto& c : kCategories) {
        // The append call links an empty row into the list and hands it back to be filled in
        // place, so the list keeps the row and frees it at the end.
        KBCategoryRowNode* row = AppendKBCategoryRow(&categories);
        row->kbcatid = c.id;
        row->parentid = c.parent;
        row->name.AppendCStr(c.name);
        row->isnotactive = c.inactive;
    }
    TextBuffer out = {};
    // Category 2 is the selected one. Its label is built from its parent's name and its own, and
    // the markup in the name is escaped while the separator stays plain.
    AppendKBCategoryOptions(&out, &categories, 2);
    EXPECT_STREQ("<option value=\"1\">Billing</option><option value=\"2\" selected>Billing / Refunds &amp; "
                 "&lt;credits&gt;</option>",
                 out.CStr());
    out.Release();
    FreeKBCategoryRowList(&categories);
}

}  // namespace
