// test_reply_units.cpp - reply units of HTML bodies: segmentation and banner kinds, the
// rebuild with removed and context units, and the unit limits.
#include "core/hv_text_buffer.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_quote_trim.h"
#include "mail/hv_reply_footer.h"
#include "mail/hv_reply_units.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Splits into three units: the new text, the attribution line and the quoted text. The attribution
// line stands inside the outer div but before the blockquote, so it is a banner without being
// quoted.
const char kGmail[] = "<p>Thanks!</p><div class=\"gmail_quote\"><div class=\"gmail_attr\">On Mon, X wrote:</div>"
                      "<blockquote type=\"cite\">Old text</blockquote></div>";

// rc is the number of units or a negative error. text holds the plain words of the units, each
// ended by a line feed.
struct Segmented {
    int rc;
    std::vector<ReplyUnitInfo> units;
    std::string text;
};

// The segmenter takes no capacity, so the array is given the largest size before the call and
// shrunk to the real count after it. On an error it keeps full size with empty entries, so check
// rc before using units.
Segmented Segment(const std::string& html)
{
    Segmented s;
    s.units.resize(HVMAIL_REPLY_UNITS_MAX);
    TextBuffer text;
    text.Init();
    s.rc = SegmentReplyUnits(html.data(), static_cast<int64_t>(html.size()), s.units.data(), &text);
    s.text.assign(text.CStr(), static_cast<size_t>(text.Length()));
    text.Release();
    if (s.rc >= 0) s.units.resize(static_cast<size_t>(s.rc));
    return s;
}

// Reduces the units to their kinds, so that a whole reply can be compared in one line.
std::vector<int> Kinds(const Segmented& s)
{
    std::vector<int> kinds;
    for (const ReplyUnitInfo& u : s.units) kinds.push_back(u.kind);
    return kinds;
}

struct Rebuilt {
    int rc;
    std::string out;
    hvmail_rich_counters c;
};

// Runs the sanitizer with one state per unit: 0 keeps it, 1 removes it and 2 keeps it as quoted
// context within the byte budget. An empty list means no states at all.
Rebuilt Rebuild(const std::string& html, const std::vector<unsigned char>& states, int32_t budget = 600)
{
    TextBuffer out;
    out.Init();
    hvmail_html_opts opts;
    hvmail_html_opts_init(&opts, 1);
    opts.flags = HVMAIL_HTML_RICH;
    opts.unit_states = states.data();
    opts.unit_count = static_cast<int32_t>(states.size());
    opts.context_budget = budget;
    Rebuilt r;
    r.rc = hvmail_sanitize_html(&out, html.data(), static_cast<int64_t>(html.size()), &opts, &r.c);
    r.out.assign(out.CStr(), static_cast<size_t>(out.Length()));
    out.Release();
    return r;
}

TEST(ReplyUnits, SegmentsAndKinds)
{
    Segmented g = Segment(kGmail);
    ASSERT_EQ(g.rc, 3);
    EXPECT_EQ(g.text, "Thanks!\nOn Mon, X wrote:\nOld text\n");
    EXPECT_EQ(Kinds(g), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(g.units[0].quoted, 0);
    EXPECT_EQ(g.units[1].quoted, 0);
    EXPECT_EQ(g.units[2].quoted, 1);
    EXPECT_EQ(g.units[1].classified, 1);
    EXPECT_EQ(g.units[2].words, 2);
    EXPECT_EQ(g.units[0].start, 0);
    // Units follow each other without a gap: the first starts at 0 and the last ends with the
    // HTML, so markup between the words belongs to a unit too.
    EXPECT_EQ(g.units[0].end, g.units[1].start);
    EXPECT_EQ(g.units[2].end, static_cast<int32_t>(strlen(kGmail)));

    Segmented on = Segment("<p>New</p><p>On Tuesday, Y wrote:</p>");
    ASSERT_EQ(on.rc, 2);
    // The same sort of sentence had kind 1 above, where the class of its div marked it. Here the
    // words alone decide, which gives kind 7.
    EXPECT_EQ(on.units[1].kind, 7);
    EXPECT_EQ(on.units[1].strength, 2);
    EXPECT_EQ(on.units[1].group, 1);

    Segmented header = Segment("<p>From: A</p><p>Sent: Monday</p><p>To: B</p><p>Subject: C</p>");
    EXPECT_EQ(Kinds(header), (std::vector<int>{2, 2, 2, 2}));
    // From and To without a Sent line are not taken for a mail header, since people write such
    // lines themselves.
    EXPECT_EQ(Kinds(Segment("<p>From: A</p><p>To: B</p>")), (std::vector<int>{0, 0}));

    std::string footer = std::string("<p>") + kReplyFooterSeparator + "</p><p>" + kReplyFooterTicketLabel +
                         "QX-1042</p><p>" + kReplyFooterStatusSentence + "</p>";
    Segmented f = Segment(footer);
    EXPECT_EQ(Kinds(f), (std::vector<int>{5, 6, 8}));
    EXPECT_EQ(f.units[0].strength, 1);
    EXPECT_EQ(f.units[1].strength, 1);
    EXPECT_EQ(f.units[1].group, 2);
    // The full sentence gets a higher strength than the separator and the ticket line, which can
    // easily occur in other text.
    EXPECT_EQ(f.units[2].strength, 2);

    // Blank runs fold to one space; pictures and breaks; pre lines are units.
    Segmented mixed = Segment("<p>a&nbsp;&nbsp; b\xE2\x80\x83"
                              "c <img src=\"cid:x@y\" alt=\"Logo\"></p>"
                              "x<br>y<pre>one\ntwo</pre><div id=\"divRplyFwdMsg\"><p>From: Z</p></div>");
    // In the input the literal is split before "c" because that letter is a hex digit and would be
    // read as part of the \x83 escape.
    EXPECT_EQ(mixed.text, "a b c [image: Logo]\nx\ny\none\ntwo\nFrom: Z\n");
    // The last unit is a lone From line and gets kind 1 from the id of its div.
    EXPECT_EQ(Kinds(mixed), (std::vector<int>{0, 0, 0, 0, 0, 1}));
}

TEST(ReplyUnits, BannerFlags)
{
    // Flags add up. "From: a Sent: b" holds a Sent field but does not start with one, so it lacks
    // the SENT flag that "Date: x" gets. The upper-case IMPORTANCE and the lower-case status line
    // show that case is ignored, while the blank in "-- " is enough to lose the dashes flag.
    struct Case {
        const char* text;
        uint32_t flags;
    } cases[] = {
        {"-----Original Message-----", HVMAIL_BANNER_ORIGINAL},
        {"________________________________", HVMAIL_BANNER_UNDERSCORES},
        {"___________________ _", 0},  // 19 before the space
        {"On Mon wrote:", HVMAIL_BANNER_ON | HVMAIL_BANNER_WROTE},
        {"From: a Sent: b", HVMAIL_BANNER_FROM | HVMAIL_BANNER_HOLDS_SENT | HVMAIL_BANNER_HEADER},
        {"Date: x", HVMAIL_BANNER_HOLDS_SENT | HVMAIL_BANNER_HEADER | HVMAIL_BANNER_SENT},
        {"IMPORTANCE: high", HVMAIL_BANNER_HEADER},
        {"Sent from my iPhone", HVMAIL_BANNER_DEVICE},
        {"--", HVMAIL_BANNER_DASHES},
        {"-- ", 0},
        {"you can check the status of your request", HVMAIL_BANNER_STATUS},
    };
    for (const Case& c : cases) EXPECT_EQ(ClassifyBannerLine(c.text, strlen(c.text)), c.flags) << c.text;
    // Here "wrote:" begins 300 bytes into the line and sets no flag.
    std::string late(300, 'x');
    late += "wrote:";
    EXPECT_EQ(ClassifyBannerLine(late.data(), static_cast<int64_t>(late.size())), 0u);
}

TEST(ReplyUnits, RebuildRemovesAndQuotes)
{
    Rebuilt removed = Rebuild(kGmail, {0, 1, 1});
    ASSERT_GE(removed.rc, 0);
    // The divs and the blockquote around the removed units go too, leaving no empty elements.
    EXPECT_EQ(removed.out, "<p>Thanks!</p>");
    EXPECT_EQ(removed.c.units, 3);
    EXPECT_EQ(removed.c.units_removed, 2);

    Rebuilt context = Rebuild(kGmail, {0, 2, 2});
    EXPECT_EQ(context.out, "<p>Thanks!</p><blockquote><p>On Mon, X wrote:</p><p>Old text</p></blockquote>");
    // Both context units are neighbours and share one blockquote, hence two units but one block.
    EXPECT_EQ(context.c.units_context, 2);
    EXPECT_EQ(context.c.ctx_blocks, 1);
    EXPECT_EQ(context.c.units_removed, 0);

    // Kept units of one paragraph stay together; states beyond the array keep.
    Rebuilt lines = Rebuild("<p>one<br>two &amp; <b>three</b><br>four</p><ul><li>item</li></ul>", {0, 1});
    // The HTML has four units and two states: "two & three" is removed, while "four" and "item"
    // have no state and stay. One of the two breaks goes with the removed line.
    EXPECT_EQ(lines.out, "<p>one<br>four</p><ul><li>item</li></ul>");

    // Context inside a list item opens its blockquote there.
    Rebuilt inItem = Rebuild("<ul><li>answer<br>quoted line</li></ul>", {0, 2});
    EXPECT_EQ(inItem.out, "<ul><li>answer<blockquote><p>quoted line</p></blockquote></li></ul>");

    // Without states the output is the plain sanitizer's.
    EXPECT_EQ(Rebuild(kGmail, {}).out.substr(0, 14), "<p>Thanks!</p>");
}

TEST(ReplyUnits, ContextBudgetCuts)
{
    std::string longText;
    while (longText.size() < 700) longText += "quoted words here ";
    // 33 copies of the 18-byte phrase make 594 bytes and "quoted" fills the rest, so the cut at
    // 600 ends on a whole word.
    longText.resize(700);
    std::string html = "<p>Answer</p><p>" + longText + "</p><p>Later quote</p>";
    Rebuilt r = Rebuild(html, {0, 2, 2});
    std::string expectCut = longText.substr(0, 600);
    while (!expectCut.empty() && expectCut.back() == ' ') expectCut.pop_back();
    EXPECT_EQ(r.out, "<p>Answer</p><blockquote><p>" + expectCut + " [...]</p></blockquote>");
    EXPECT_EQ(r.c.ctx_capped, 1);
    EXPECT_EQ(r.c.units_context, 1);
    // "Later quote" was marked as context, but the budget was already spent, so it is dropped and
    // counted as removed.
    EXPECT_EQ(r.c.units_removed, 1);

    // The cut never splits a UTF-8 character; it is written as a reference.
    std::string wide;
    for (int i = 0; i < 400; i++) wide += "\xC3\xA9";
    Rebuilt w = Rebuild("<p>A</p><p>" + wide + "</p>", {0, 2});
    EXPECT_NE(w.out.find("&#233; [...]</p>"), std::string::npos);
    size_t refs = 0;
    // Each search starts one byte after the previous hit; without the step the loop would find the
    // same reference forever.
    for (size_t p = 0; (p = w.out.find("&#233;", p)) != std::string::npos; p++) refs++;
    // 600 bytes hold 300 two-byte characters. The budget counts the bytes of the text, not the six
    // characters of each written reference.
    EXPECT_EQ(refs, 300u);
}

TEST(ReplyUnits, Limits)
{
    std::string many;
    for (int i = 0; i < HVMAIL_REPLY_UNITS_MAX + 1; i++) many += "<p>x</p>";
    Segmented over = Segment(many);
    EXPECT_EQ(over.rc, -2);
    // Both outputs start with wrong values to show that the call resets them even when it gives
    // up. The made-up pointer must never be freed or read.
    unsigned char* actions = reinterpret_cast<unsigned char*>(1);
    int32_t count = 7;
    hvmail_counters c;
    // Too many units is an error for the segmenter but not for the detector, which returns 0 so
    // that the reply stays whole.
    EXPECT_EQ(hvmail_detect_html_quotes(many.data(), static_cast<int64_t>(many.size()), nullptr, &actions, &count, &c),
              0);
    EXPECT_EQ(actions, nullptr);
    EXPECT_EQ(count, 0);

    // Four entries are enough here, because none of these calls yields a unit.
    std::vector<ReplyUnitInfo> units(4);
    EXPECT_EQ(SegmentReplyUnits(nullptr, 3, units.data(), nullptr), -1);
    EXPECT_EQ(SegmentReplyUnits("x", -1, units.data(), nullptr), -1);
    EXPECT_EQ(SegmentReplyUnits("x", 1, nullptr, nullptr), -1);
    // Empty input is valid and has no units, and the text buffer may be null.
    EXPECT_EQ(SegmentReplyUnits("", 0, units.data(), nullptr), 0);

    // 8 MiB of reply in 8,192 units: new text on top, the rest quoted with a header.
    std::string big =
        "<p>Here is my answer to your question.</p><p>On Monday, Support wrote:</p><blockquote type=\"cite\">";
    std::string line(1000, 'q');
    // Starts at 2 because the answer and the attribution line are already units 0 and 1, which
    // brings the total to exactly the limit.
    for (int i = 2; i < HVMAIL_REPLY_UNITS_MAX; i++) big += "<p>" + line + " " + std::to_string(i) + "</p>";
    big += "</blockquote>";
    while (big.size() < 8388608 - 16) big.insert(big.size() - 13, "&#32;");
    // The padding goes in before the 13 bytes of the closing tag, 5 bytes at a time. It stops
    // within 16 bytes of 8 MiB, so the last step cannot pass the limit, and the encoded blanks
    // must not add a unit.
    ASSERT_LE(big.size(), 8388608u);
    Segmented all = Segment(big);
    ASSERT_EQ(all.rc, HVMAIL_REPLY_UNITS_MAX);
    // No priors are given, so the attribution line and the blockquote alone have to reveal the
    // quote.
    int acted = hvmail_detect_html_quotes(big.data(), static_cast<int64_t>(big.size()), nullptr, &actions, &count, &c);
    ASSERT_GT(acted, 0);
    ASSERT_EQ(count, HVMAIL_REPLY_UNITS_MAX);
    EXPECT_EQ(actions[0], 0);
    EXPECT_EQ(actions[1], 1);
    EXPECT_EQ(actions[count - 1], 1);
    // Copied first because the array belongs to the caller and is freed on the next line.
    std::vector<unsigned char> states(actions, actions + count);
    free(actions);
    Rebuilt r = Rebuild(big, states);
    EXPECT_EQ(r.out, "<p>Here is my answer to your question.</p>");
    EXPECT_EQ(r.c.units, HVMAIL_REPLY_UNITS_MAX);
}

}  // namespace
