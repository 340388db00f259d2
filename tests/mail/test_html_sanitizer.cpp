// test_html_sanitizer.cpp - the sanitizer's output bytes and counters for the edge cases
// of its tokenizer, vocabulary, styles, tables, links, pictures and limits.
#include "core/hv_text_buffer.h"
#include "mail/hv_html_sanitizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs small HTML inputs through hvmail_sanitize_html and compares the output bytes, and in places
// the return code and counters, with expectations written out in full. Sanitize sets up the buffer
// and options for one call and copies the outcome into a Result, so the tests hold plain values
// with nothing to release. Out narrows that to the text for the table-driven cases, which name a
// mode and flags per row. The callbacks supply picture addresses and are passed only where a case
// needs them. The tests share no mutable state, so they can run alone or in any order.
struct Result {
    int rc;
    std::string out;
    hvmail_rich_counters c;
};

// Writes a path built from the id and returns 1, after which the tests expect src as the picture's
// address: cid:a@x comes out as /att/a@x. The size pointers are not written, so a width or height
// in the output comes from the markup.
int CidToAttachment(void*, const char* id, TextBuffer* src, int*, int*, TextBuffer*)
{
    src->AppendCStr("/att/");
    src->AppendCStr(id);
    return 1;
}

// The id arrives without its scheme, so the prefix has to be written back; the result for cid:a@x
// is cid:a@x again.
int CidKeep(void*, const char* id, TextBuffer* src, int*, int*, TextBuffer*)
{
    src->AppendCStr("cid:");
    src->AppendCStr(id);
    return 1;
}

// Kind 1 hands over a content id as a counted byte range, which is appended by length. For another
// kind the bytes are ignored and one fixed address is written, so a test can recognise a data:
// picture that went through this callback.
int SourceKeep(void*, int kind, const char* bytes, int64_t n, TextBuffer* src, int*, int*, TextBuffer*)
{
    if (kind == 1) {
        src->AppendCStr("cid:");
        src->Append(bytes, static_cast<int32_t>(n));
    } else {
        src->AppendCStr("cid:data.1@x");
    }
    return 1;
}

// The defaults are a mode 1 call with no flags and no callbacks; a case that passes a callback
// must also spell out mode and flags.
Result Sanitize(const std::string& html, int mode = 1, uint32_t flags = 0, hvmail_resolve_cid_fn cid = nullptr,
                hvmail_resolve_source_fn source = nullptr)
{
    TextBuffer out;
    out.Init();
    hvmail_html_opts opts;
    hvmail_html_opts_init(&opts, mode);
    opts.flags = flags;
    opts.resolve_cid = cid;
    opts.resolve_source = source;
    Result r;
    r.rc = hvmail_sanitize_html(&out, html.data(), static_cast<int64_t>(html.size()), &opts, &r.c);
    // The text is copied by length and before Release, because the Result outlives the buffer.
    r.out.assign(out.CStr(), static_cast<size_t>(out.Length()));
    out.Release();
    return r;
}

// Drops the return code and counters, so a test that needs either must call Sanitize instead.
std::string Out(const std::string& html, int mode = 1, uint32_t flags = 0)
{
    return Sanitize(html, mode, flags).out;
}

// One row of a table test. Being plain C strings, html and expected end at their first NUL, so an
// input with an embedded NUL cannot be written as a row.
struct Case {
    const char* html;
    int mode;
    uint32_t flags;
    const char* expected;
};

TEST(HtmlSanitizer, TokenizerAndReferences)
{
    // Named references need their semicolon and exact case, so &amp without one is escaped as
    // text, while numeric ones work without it: &#65 gives A. Number 150 is read as Windows-1252
    // and becomes 8211, 129 has no character there and vanishes, and 0 or a surrogate becomes
    // 65533. Malformed UTF-8 yields one 65533 per byte here, two for C0 80. A > inside a quoted
    // attribute does not end the tag. One line feed right after <pre> is dropped but two stay two,
    // so output parsed again gives the same text.
    const Case cases[] = {
        {"a &amp b", 1, 0, "a &amp;amp b"},
        {"&amp;", 1, 0, "&amp;"},
        {"&AMP;", 1, 0, "&amp;AMP;"},
        {"&#x41;&#65", 1, 0, "AA"},
        {"&#0;&#xD800;", 1, 0, "&#65533;&#65533;"},
        {"&#150;", 1, 0, "&#8211;"},
        {"x&#129;y", 1, 0, "xy"},
        {"\xC0\x80", 1, 0, "&#65533;&#65533;"},
        {"\xED\xA0\x80", 1, 0, "&#65533;&#65533;&#65533;"},
        {"x < y <3", 1, 0, "x &lt; y &lt;3"},
        {"a<!-- open", 1, 0, "a"},
        {"a<!-->b<!--->c<!-- x --!>d", 1, 0, "abcd"},
        {"a<![CDATA[<b>]]>b<?php x?>c<!DOCTYPE html>d", 1, 0, "abcd"},
        {"a</>b</ x>c</", 1, 0, "abc&lt;/"},
        {"<a href='x>y'>t</a>", 1, 0, "t"},
        {"<a href='http://x>y'>t</a>", 1, 0, "<a href=\"http://x&gt;y\" rel=\"noreferrer\">t</a>"},
        {"a<a href=\"x>b", 1, 0, "a"},
        {"<pre>\nabc</pre>", 1, 0, "<pre>abc</pre>"},
        {"<pre>\n\nabc</pre>", 1, 0, "<pre>\n\nabc</pre>"},
        {"<textarea><b>x</b></textarea>y", 1, 0, "y"},
        {"<script>if(a</p>b)</script>z", 1, 0, "z"},
        {"&eacute; \xC3\xA9", 1, 0, "&#233; &#233;"},
        {"a\r\nb\rc", 1, 0, "a\nb\nc"},
        {"\"'<>&", 1, 0, "&quot;&#39;&lt;&gt;&amp;"},
        {"&apos;&Tab;&check;&lang;", 1, 0, "&#39;\t&#10003;&#9001;"},
    };
    // The rows share one assertion, so the input is printed to tell which of them failed.
    for (const Case& c : cases) EXPECT_EQ(Out(c.html, c.mode, c.flags), c.expected) << c.html;
}

TEST(HtmlSanitizer, StructureAndNesting)
{
    // A space counts as paragraph content but a lone line feed does not. Closing b while i is
    // still open closes both and reopens i, giving <strong>x<em>y</em></strong><em>z</em>. Bare
    // text in a list gains an li, and an li outside a list becomes a paragraph. Three br shrink to
    // two. Inside pre, bold is dropped, code stays and br turns into a line feed. Without the rich
    // flag a table row becomes a paragraph with its cells joined by " | ". A link inside a link
    // loses its own tag but keeps its text.
    const Case cases[] = {
        {"<p></p><b></b>", 1, 0, ""},
        {"<p> </p>", 1, 0, "<p> </p>"},
        {"<p>\n</p>", 1, 0, ""},
        {"<ul>text</ul>", 1, 0, "<ul><li>text</li></ul>"},
        {"<ul>\n <li>a</li>\n <li>b</li>\n</ul>", 1, 0, "<ul><li>a</li><li>b</li></ul>"},
        {"<b>x<i>y</b>z</i>", 1, 0, "<strong>x<em>y</em></strong><em>z</em>"},
        {"a<br><br><br>b", 1, 0, "a<br><br>b"},
        {"<div>a<div>b</div></div>", 1, 0, "<p>a</p><p>b</p>"},
        {"<h1>t</h1><h6>u</h6>", 1, 0, "<h3>t</h3><h5>u</h5>"},
        {"<li>a<li>b", 1, 0, "<p>a</p><p>b</p>"},
        {"<ol><li>a<li>b</ol>", 1, 0, "<ol><li>a</li><li>b</li></ol>"},
        {"<pre>a<b>b</b><code>c</code><br>d</pre>", 1, 0, "<pre>ab<code>c</code>\nd</pre>"},
        {"<code><b>x</b></code>", 1, 0, "<code>x</code>"},
        {"<table><tr><td>a</td><td>b</td></tr></table>", 1, 0, "<p>a | b</p>"},
        {"<p>a<hr>b", 1, 0, "<p>a</p><hr>b"},
        {"<span>x</span><font color=red>y</font>", 1, 0, "xy"},
        {"<svg/>a<svg><p>b</p></svg>c", 1, 0, "ac"},
        {"<head><title>t</title></head><body>x</body>", 1, 0, "x"},
        {"<head>h<body>x", 1, 0, "x"},
        {"<select><option>a<option>b</select>c", 1, 0, "c"},
        {"a<plaintext><b>x", 1, 0, "a"},
        {"<blockquote>q<p>p</p></blockquote>", 1, 0, "<blockquote>q<p>p</p></blockquote>"},
        {"<a href=\"https://x\">a<a href=\"https://y\">b</a></a>", 1, 0,
         "<a href=\"https://x\" rel=\"noreferrer\">ab</a>"},
    };
    for (const Case& c : cases) EXPECT_EQ(Out(c.html, c.mode, c.flags), c.expected) << c.html;
}

TEST(HtmlSanitizer, LinksByMode)
{
    // An accepted address is written as it was given, leading space and upper case included, with
    // only its special characters escaped again. In these rows NEWTAB adds a target in mode 2 and
    // has no effect in mode 3.
    const Case cases[] = {
        {"<a href=\"javascript:alert(1)\">t</a>", 1, 0, "t"},
        {"<a href=\"mailto:a@b\">m</a>", 1, 0, "<a href=\"mailto:a@b\" rel=\"noreferrer\">m</a>"},
        {"<a href=\" HTTPS://x\">t</a>", 1, 0, "<a href=\" HTTPS://x\" rel=\"noreferrer\">t</a>"},
        {"<a href=\"https://x\">t</a>", 2, HVMAIL_HTML_NEWTAB,
         "<a href=\"https://x\" rel=\"noreferrer\" target=\"_blank\">t</a>"},
        {"<a href=\"https://x\">t</a>", 3, HVMAIL_HTML_NEWTAB, "<a href=\"https://x\" rel=\"noreferrer\">t</a>"},
        {"<a href=\"https://x?a=1&amp;b='2'\">t</a>", 1, 0,
         "<a href=\"https://x?a=1&amp;b=&#39;2&#39;\" rel=\"noreferrer\">t</a>"},
    };
    for (const Case& c : cases) EXPECT_EQ(Out(c.html, c.mode, c.flags), c.expected) << c.html;
    // The reference decodes to a tab in the middle of the scheme. The link is refused while its
    // text stays, and the counter has to show it, which is why this case is not a table row.
    Result r = Sanitize("<a href=\"jav&#x09;ascript:x\">t</a>");
    EXPECT_EQ(r.out, "t");
    EXPECT_EQ(r.c.links_refused, 1);
}

TEST(HtmlSanitizer, RichStylesAndTables)
{
    const uint32_t R = HVMAIL_HTML_RICH;
    // Text colours are set against their background: #abc alone turns black, the same colour on
    // black is kept, and a black cell without a text colour gets white, as do links in a navy
    // table. Numbers are clamped, width 150% to 100% and border 9 to 4, and a colspan of 0 is left
    // out. A cell without a row gains a tr. NOSTYLE removes the colours but keeps the table, and
    // mode 3 flattens the table even with the rich flag.
    const Case cases[] = {
        {"<p style=\"color: RED !important\">x</p>", 1, R, "<p style=\"color:#ff0000\">x</p>"},
        {"<p style=\"background:url(x.png)\">x</p>", 1, R, "<p>x</p>"},
        {"<p style=\"color:expression(1)\">x</p>", 1, R, "<p>x</p>"},
        {"<p style=\"color:rgb(1,2,3)\">x</p>", 1, R, "<p style=\"color:#010203\">x</p>"},
        {"<p style=\"color:#abc;background:#000\">x</p>", 1, R,
         "<p style=\"color:#aabbcc;background-color:#000000\">x</p>"},
        {"<p style=\"color:#abc\">x</p>", 1, R, "<p style=\"color:#000000\">x</p>"},
        {"<table><tr><td bgcolor=\"#000000\">x</td></tr></table>", 1, R,
         "<table><tr><td style=\"color:#ffffff;background-color:#000000\">x</td></tr></table>"},
        {"<span style=\"font-family:Arial\">x<b>y</b></span>z", 1, R, "x<strong>y</strong>z"},
        {"<p style=\"color:red;background:blue;text-align:center;font-weight:bold;font-style:italic\">x</p>", 1, R,
         "<p style=\"color:#ff0000;background-color:#0000ff;text-align:center;font-weight:bold\">x</p>"},
        {"<table border=9 width=150%><tr><td colspan=0>x</td></tr></table>", 1, R,
         "<table width=\"100%\" border=\"4\"><tr><td>x</td></tr></table>"},
        {"<table><td>x</td></table>", 1, R, "<table><tr><td>x</td></tr></table>"},
        {"<center>c</center>", 1, R, "<p style=\"text-align:center\">c</p>"},
        {"<font color=\"#ff0000\">r</font>", 1, R, "<span style=\"color:#ff0000\">r</span>"},
        {"<table bgcolor=\"navy\"><tr><td><a href=\"https://x\">l</a></td></tr></table>", 1, R,
         "<table style=\"color:#ffffff;background-color:#000080\"><tr><td><a href=\"https://x\" rel=\"noreferrer\" "
         "style=\"color:#ffffff\">l</a></td></tr></table>"},
        {"<table bgcolor=\"#000000\"><tr><td>x</td></tr></table>", 1, R | HVMAIL_HTML_NOSTYLE,
         "<table><tr><td>x</td></tr></table>"},
        {"<table><caption>c</caption><tr><td>x</td></tr></table>", 1, R,
         "<table><caption>c</caption><tr><td>x</td></tr></table>"},
        {"<table><tr><td>x</td></tr></table>", 3, R, "<p>x</p>"},
        // A wrapper closed and reopened by a misnested end tag never hides the table from the context repair.
        {"<table><a href=\"https://x\"><span style=\"font-family:x\">a</a>b</table>", 1, R,
         "<table><a href=\"https://x\" rel=\"noreferrer\">a</a><tr><td>b</td></tr></table>"},
    };
    for (const Case& c : cases) EXPECT_EQ(Out(c.html, c.mode, c.flags), c.expected) << c.html;
    // Same input as a row above, run again for the counters: of five declarations the first four
    // are kept and the fifth, the italic one, is dropped.
    Result r = Sanitize(
        "<p style=\"color:red;background:blue;text-align:center;font-weight:bold;font-style:italic\">x</p>", 1, R);
    EXPECT_EQ(r.c.styles_kept, 4);
    EXPECT_EQ(r.c.styles_dropped, 1);
}

TEST(HtmlSanitizer, PicturesBasicRules)
{
    // With no callback in mode 2 a cid picture becomes a placeholder, and the next three calls
    // separate the alt cases: text is shown, a missing alt reads "picture", and an empty alt
    // leaves a bare [image].
    EXPECT_EQ(Sanitize("<img src=\"cid:logo@x\" alt=\"Logo\">", 2).out, "[image: Logo]");
    EXPECT_EQ(Sanitize("<img src=\"cid:logo@x\">", 2).out, "[image: picture]");
    EXPECT_EQ(Sanitize("<img src=\"cid:logo@x\" alt=\"\">", 2).out, "[image]");
    // Without the rich flag a web picture disappears from the text and only the counter records
    // it; with the flag a placeholder names it.
    Result web = Sanitize("<img src=\"https://x/a.png\" alt=\"Logo\">", 2);
    EXPECT_EQ(web.out, "");
    EXPECT_EQ(web.c.img_dropped, 1);
    EXPECT_EQ(Sanitize("<img src=\"https://x/a.png\" alt=\"Logo\">", 2, HVMAIL_HTML_RICH).out, "[remote image: Logo]");
    // Both sides are scaled by the same factor: 1200 by 800 becomes 600 by 400, so the proportions
    // hold.
    EXPECT_EQ(Sanitize("<img src=\"cid:a@x\" alt=\"A\" width=\"1200\" height=\"800\">", 3, 0, CidKeep).out,
              "<img src=\"cid:a@x\" alt=\"A\" width=\"600\" height=\"400\" style=\"max-width:100%;height:auto\">");
    EXPECT_EQ(Sanitize("<img src=\"cid:a@x\" alt=\"A\" width=\"10px\" height=\"20\">", 2, 0, CidToAttachment).out,
              "<img src=\"/att/a@x\" alt=\"A\" width=\"10\" height=\"20\" loading=\"lazy\">");
    // Mode 5 keeps the cid address without any callback, and writes the sizes only when
    // HVMAIL_HTML_SIZES is set.
    EXPECT_EQ(Sanitize("<img src=\"cid:a@x\" width=5 height=5>", 5).out, "<img src=\"cid:a@x\" alt=\"picture\">");
    EXPECT_EQ(Sanitize("<img src=\"cid:a@x\" width=5 height=5>", 5, HVMAIL_HTML_SIZES).out,
              "<img src=\"cid:a@x\" alt=\"picture\" width=\"5\" height=\"5\">");
    Result mode1 = Sanitize("<img src=\"cid:a@x\">", 1);
    EXPECT_EQ(mode1.out, "");
    EXPECT_EQ(mode1.c.img_dropped, 1);
}

TEST(HtmlSanitizer, PicturesFullRules)
{
    const uint32_t R = HVMAIL_HTML_RICH;
    // A web picture counts as tracking when it is 1 by 1 or hidden by its style. A width of 100%
    // is not a tiny pixel size, so that picture below still gets the remote placeholder.
    EXPECT_EQ(Sanitize("<img src=\"https://t/p.gif\" width=1 height=1>", 1, R).c.tracking_dropped, 1);
    EXPECT_EQ(Sanitize("<img src=\"https://t/p.gif\" style=\"display:none\">", 1, R).c.tracking_dropped, 1);
    EXPECT_EQ(Sanitize("<img src=\"http://t/p.gif\" width=\"100%\" alt=\"\">", 1, R).out, "[remote image]");
    // The id is percent-decoded before the callback sees it: SourceKeep appends its bytes
    // unchanged, yet %40 comes out as @.
    EXPECT_EQ(Sanitize("<img src=\"cid:a%40x\" alt=\"A\">", 1, R, nullptr, SourceKeep).out,
              "<img src=\"cid:a@x\" alt=\"A\">");
    // An image/png data address reaches the callback and is replaced by its fixed cid. The
    // text/html one further down ends as a placeholder although the same callback would have
    // accepted it.
    Result data = Sanitize("<img src=\"data:image/png;base64,AAAA\" alt=\"D\">", 1, R, nullptr, SourceKeep);
    EXPECT_EQ(data.out, "<img src=\"cid:data.1@x\" alt=\"D\">");
    EXPECT_EQ(data.c.data_images, 1);
    EXPECT_EQ(Sanitize("<img src=\"data:text/html;base64,AAAA\" alt=\"D\">", 1, R, nullptr, SourceKeep).out,
              "[image: D]");
    EXPECT_EQ(Sanitize("<img src=\"cid:a@x\" alt=\"A\">", 2, R | HVMAIL_HTML_NOLAZY, CidToAttachment).out,
              "<img src=\"/att/a@x\" alt=\"A\">");
    // A picture inside pre is dropped and counted even though the callback accepts cid sources.
    EXPECT_EQ(Sanitize("<pre><img src=\"cid:a@x\"></pre>", 1, R, nullptr, SourceKeep).c.img_dropped, 1);
}

TEST(HtmlSanitizer, Limits)
{
    // 8388608 bytes, 8 MiB, is the largest input accepted; one byte more returns -1 with empty
    // output.
    std::string big(8388608, 'a');
    EXPECT_EQ(Sanitize(big).rc, 0);
    big.push_back('a');
    Result over = Sanitize(big);
    EXPECT_EQ(over.rc, -1);
    EXPECT_TRUE(over.out.empty());

    std::string quotes;
    // Only 32 quotes are written. The 33rd loses its tag but not its text, so "deep" sits directly
    // in the innermost quote that was kept.
    for (int i = 0; i < 33; i++) quotes += "<blockquote>";
    quotes += "deep";
    Result q = Sanitize(quotes);
    EXPECT_EQ(q.c.capped, 1);
    EXPECT_NE(q.out.find("<blockquote>deep</blockquote>"), std::string::npos);
    EXPECT_EQ(q.c.elements, 32);

    std::string many;
    // One element more than the 20000 that may be written.
    for (int i = 0; i < 20001; i++) many += "<b>x</b>";
    Result m = Sanitize(many);
    EXPECT_EQ(m.c.capped, 1);
    EXPECT_EQ(m.c.elements, 20000);

    // Long text runs reach the pass in pieces; a run is still one run to it.
    std::string spaces(200000, ' ');
    // Blanks between list tags are dropped, yet the next call keeps the same 200000 blanks because
    // an x follows them. They can therefore be judged only when the whole run is known, not piece
    // by piece.
    EXPECT_EQ(Sanitize("<ul>" + spaces + "</ul>").out, "<ul></ul>");
    EXPECT_EQ(Sanitize("<ul>" + spaces + "x</ul>").out, "<ul><li>" + spaces + "x</li></ul>");
    EXPECT_EQ(Sanitize("<p>" + spaces + "</p>").out, "<p>" + spaces + "</p>");
    std::string lines(150000, '\n');
    EXPECT_EQ(Sanitize("<p>" + lines + "</p>").out, "");

    std::string target = "https://x/" + std::string(2049 - 10, 'a');
    std::string link = "<a href=\"" + target + "\">t</a>";
    EXPECT_EQ(Sanitize(link, 1).c.links_refused, 1);
    EXPECT_EQ(Sanitize(link, 2).c.links_refused, 1);
    EXPECT_EQ(Sanitize(link, 2, HVMAIL_HTML_LONGLINKS).c.links_refused, 0);
    EXPECT_EQ(Sanitize(link, 3, HVMAIL_HTML_LONGLINKS).c.links_refused, 1);
}

TEST(HtmlSanitizer, CompositeInputFillsTheCountersInOrder)
{
    // One input touches nearly every counter. The cid and data:image pictures are the two kept;
    // the others end as tracking, remote, placeholder or dropped.
    std::string html = "<p style=\"color:red;font-family:x\" onclick=\"x\">A\xFF\x01</p>"
                       "<!-- c --><script>x</script><blink>B</blink>"
                       "<a href=\"javascript:x\">L</a><a href=\"https://x\">M</a>"
                       "<img src=\"cid:a@x\" alt=\"i\"><img src=\"https://t/p.gif\" width=1 height=1>"
                       "<img src=\"https://r/x.png\" alt=\"r\"><img src=\"data:image/png;base64,AA\" alt=\"d\">"
                       "<img src=\"data:text/html,x\" alt=\"h\"><pre><img src=\"cid:b@x\"></pre>"
                       "<table bgcolor=\"#000000\" foo=1><tr><td>T</td></tr></table>";
    // One more quote than the nesting allowed here, which sets capped to 1.
    for (int i = 0; i < 65; i++) html += "<blockquote>";
    html += "Q";
    Result r = Sanitize(html, 1, HVMAIL_HTML_RICH, nullptr, SourceKeep);
    // The return code equals the number of pictures kept, the same 2 as in the images counter.
    ASSERT_EQ(r.rc, 2);
    // The two dropped attributes are onclick and foo. The three kept styles are the paragraph's
    // red and the table's black background with the white text colour added for it; font-family is
    // the one dropped.
    const int32_t expected[26] = {
        72,  // elements
        2,   // images
        1,   // img_dropped
        1,   // img_placeholder
        1,   // links_refused
        1,   // dropped
        1,   // unwrapped
        2,   // attrs_dropped
        1,   // capped
        1,   // bad_utf8
        1,   // controls
        1,   // markup_dropped
        1,   // remote_blocked
        1,   // tracking_dropped
        1,   // data_images
        3,   // styles_kept
        1,   // styles_dropped
        0,   // never written
        1,   // tables
        0,  0, 0, 0, 0, 0, 0,
    };
    // Reads the struct as 26 consecutive int32_t values, so a counter that is added, removed or
    // moved shifts the positions and the list above must change with it.
    const int32_t* got = reinterpret_cast<const int32_t*>(&r.c);
    for (int i = 0; i < 26; i++) EXPECT_EQ(got[i], expected[i]) << "counter " << i + 1;
}

TEST(HtmlSanitizer, OutputOverTheCapFailsWhole)
{
    // Exactly 8 MiB of quotes expand to exactly the 48 MiB cap.
    std::string quotes(8388608, '"');
    Result at = Sanitize(quotes);
    EXPECT_EQ(at.rc, 0);
    EXPECT_EQ(at.out.size(), 50331648u);
    EXPECT_EQ(at.out.compare(0, 12, "&quot;&quot;"), 0);
    // Rich elements with long attribute texts and bytes repaired to U+FFFD (each
    // written as 8 bytes) push the same input size past it: refused, never cut.
    std::string html = "<table width=\"100%\" border=\"4\" cellpadding=\"20\" cellspacing=\"20\" align=\"center\" "
                       "bgcolor=\"navy\" style=\"text-align:justify;font-weight:bold;font-style:italic\"><tr><td "
                       "bgcolor=\"#000\" colspan=\"99\" rowspan=\"99\" valign=\"middle\">";
    // These 4096 bytes grow to 32768 instead of the 24576 that as many quotes would give. The 8192
    // extra outweigh what is lost on the tags above, which grow less than quotes do.
    html += std::string(4096, '\xFF');
    // Fills the input to exactly 8 MiB, so that the refusal comes from the output size and not
    // from the input limit.
    html += std::string(8388608 - html.size(), '"');
    Result over = Sanitize(html, 1, HVMAIL_HTML_RICH);
    EXPECT_EQ(over.rc, -1);
    EXPECT_TRUE(over.out.empty());
    EXPECT_EQ(over.c.tables, 1);  // counters are still copied out
}

TEST(HtmlSanitizer, RefusedCalls)
{
    TextBuffer out;
    out.Init();
    // Old text is put in first so that the length of 0 after the refused call proves the buffer
    // was cleared.
    out.AppendCStr("old");
    hvmail_html_opts opts;
    hvmail_html_opts_init(&opts, 6);
    EXPECT_EQ(hvmail_sanitize_html(&out, "x", 1, &opts, nullptr), -1);
    EXPECT_EQ(out.Length(), 0);
    // Back to a valid mode, so that each following refusal has a single cause: null input with a
    // length, a negative length, no output buffer, no options.
    hvmail_html_opts_init(&opts, 1);
    EXPECT_EQ(hvmail_sanitize_html(&out, nullptr, 1, &opts, nullptr), -1);
    EXPECT_EQ(hvmail_sanitize_html(&out, "x", -1, &opts, nullptr), -1);
    EXPECT_EQ(hvmail_sanitize_html(nullptr, "x", 1, &opts, nullptr), -1);
    EXPECT_EQ(hvmail_sanitize_html(&out, "x", 1, nullptr, nullptr), -1);
    // A null pointer is accepted when the length is 0, and counts as empty input.
    EXPECT_EQ(hvmail_sanitize_html(&out, nullptr, 0, &opts, nullptr), 0);
    EXPECT_EQ(out.Length(), 0);
    out.Release();
}

}  // namespace
