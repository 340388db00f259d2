// test_html_xss.cpp - hostile markup through every mode, with and without the rich state:
// each output must pass the content checker, and some must come out byte for byte.
// The cases are this project's own, written in the manner of the public filter-evasion
// lists: script in disguise, event attributes, hostile link schemes, style tricks,
// navigation and embedding elements, comment and raw-text breakouts, encoding tricks.
#include "core/hv_text_buffer.h"
#include "mail/hv_content_check.h"
#include "mail/hv_html_sanitizer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Sends hostile markup through the sanitizer in modes 1 to 5, each with and without the rich flag,
// and has hvmail_check_content judge every output. That checker returns a bit mask of failed
// checks and writes a message per fault. Mode 1 without flags is also compared byte for byte with
// the row's expected text. Two further tests exercise the checker itself, once with content made
// to fail chosen checks and once with sanitizer output that must pass them all.
int CidToPath(void*, const char* id, TextBuffer* src, int*, int*, TextBuffer*)
{
    src->AppendCStr("/att/");
    src->AppendCStr(id);
    return 1;
}

// Puts the scheme back in front of the bare id, so the address comes out in its cid form.
int CidKeep(void*, const char* id, TextBuffer* src, int*, int*, TextBuffer*)
{
    src->AppendCStr("cid:");
    src->AppendCStr(id);
    return 1;
}

// Accepts content ids only. Returning 0 for other kinds declines the source, so a data: picture
// gets no address from here.
int SourceKeep(void*, int kind, const char* bytes, int64_t n, TextBuffer* src, int*, int*, TextBuffer*)
{
    if (kind != 1) return 0;
    src->AppendCStr("cid:");
    src->Append(bytes, static_cast<int32_t>(n));
    return 1;
}

// html is a std::string so that rows can carry NUL bytes; those are built with an explicit length,
// as a bare literal would end at the first NUL. An empty expected text is a real expectation:
// nothing may come out.
struct XssCase {
    std::string html;
    const char* expectedMode1;  // exact output in mode 1 without flags, or null
};

// References are decoded before the scheme is judged, so &#106;avascript is refused like the plain
// spelling. <!--> closes at once, which leaves the later --> as text. Raw text ends at its first
// end tag even inside quotes, so the noscript row leaves "> behind. In <<script>script> the first
// < is text, the raw part up to </script> goes, and the tail /script> remains. C0 BC is not
// decoded to < but becomes two replacement characters, and the full-width sign U+FF1C stays a
// character of its own. An unclosed quote swallows the rest of the input.
const XssCase kCases[] = {
    {"<ScRiPt>alert(1)</sCrIpT>ok", "ok"},
    {std::string("<scr\0ipt>alert(1)</scr\0ipt>x", 29), "alert(1)x"},
    {std::string("<script\0>alert(1)</script>y", 27), "alert(1)y"},
    {"<svg><script>alert(1)</script><p>in</p></svg>out", "out"},
    {"<math><mtext><script>alert(1)</script></mtext></math>out", "out"},
    {"<svg/onload=alert(1)>t", ""},
    {"<img src=x onerror=\"alert(1)\">", ""},
    {"<img src=\"cid:a@x\" onerror=alert(1)>", "<img src=\"cid:a@x\" alt=\"picture\">"},
    {"<img/src=\"cid:a@x\"/onerror=alert(1)>", "<img src=\"cid:a@x\" alt=\"picture\">"},
    {"<b/onmouseover=alert(1)>x</b>", "<strong>x</strong>"},
    {"<p onclick='alert(1)' style=\"color:red\">p</p>", "<p>p</p>"},
    {"<a href=\"&#106;avascript:alert(1)\">a</a>", "a"},
    {"<a href=\"jav&#x09;ascript:x\">t</a>", "t"},
    {"<a href=\"java\tscript:x\">t</a>", "t"},
    {"<a href=\"java&#10;script:x\">t</a>", "t"},
    {"<a href=\"\x01\x02 javascript:x\">t</a>", "t"},
    {"<a href=\"   javascript:x\">t</a>", "t"},
    {"<a href=\"javascript&colon;x\">t</a>", "t"},
    {"<a href=\"vbscript:msgbox(1)\">t</a>", "t"},
    {"<a href=\"data:text/html;base64,PHNjcmlwdD4=\">t</a>", "t"},
    {"<img src=\"data:text/html,&lt;script&gt;\" alt=\"d\">", ""},
    {"<p style=\"width:expression(alert(1))\">e</p>", "<p>e</p>"},
    {"<p style=\"background:url(javascript:alert(1))\">u</p>", "<p>u</p>"},
    {"<p style=\"behavior:url(x.htc)\">b</p>", "<p>b</p>"},
    {"<p style=\"@import 'x.css'\">i</p>", "<p>i</p>"},
    {"<p style=\"color:re\\64\">s</p>", "<p>s</p>"},
    {"<p style=\"color:/**/red\">c</p>", "<p>c</p>"},
    {"<p style=\"color:red;x:expr/**/ession(1)\">c</p>", "<p>c</p>"},
    {"<span style=\"background-image:url(&quot;javascript:x&quot;)\">s</span>", "s"},
    {"<style>@import url(x); p{color:red}</style>z", "z"},
    {"<meta http-equiv=\"refresh\" content=\"0;url=javascript:x\">m", "m"},
    {"<base href=\"javascript:/\">b", "b"},
    {"<form action=\"https://x\"><button formaction=\"javascript:x\">b</button></form>f", "f"},
    {"<iframe srcdoc=\"&lt;script&gt;alert(1)&lt;/script&gt;\"></iframe>i", "i"},
    {"<object data=\"x.swf\"><param name=x></object>o", "o"},
    {"<embed src=\"x.swf\">e", "e"},
    {"<link rel=stylesheet href=\"https://x/a.css\">l", "l"},
    {"<!--><script>alert(1)</script>-->", "--&gt;"},
    {"<!-- --!><script>alert(1)</script>x", "x"},
    {"a<!-- unclosed <script>alert(1)</script>", "a"},
    {"<![CDATA[<script>alert(1)</script>]]>c", "c"},
    {"<title></title><script>alert(1)</script>t", "t"},
    {"<textarea><script>alert(1)</script></textarea>t", "t"},
    {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>n", "&quot;&gt;n"},
    {"<xmp><script>alert(1)</xmp>x", "x"},
    {"<a href=\"https://x>t</a>rest", ""},
    {"<img src='x onerror=alert(1)>", ""},
    {"\xC0\xBCscript\xC0\xBE", "&#65533;&#65533;script&#65533;&#65533;"},
    {"\xEF\xBC\x9C"
     "script\xEF\xBC\x9E",
     "&#65308;script&#65310;"},
    {"<a href=\"https://x\" onmouseover=\"alert(1)\">t</a>", "<a href=\"https://x\" rel=\"noreferrer\">t</a>"},
    {"<<script>script>alert(1)<</script>/script>", "&lt;/script&gt;"},
    {"<table background=\"javascript:x\"><tr><td style=\"color:red\">c</td></tr></table>", "<p>c</p>"},
    {"<ul><li onclick=x><a href=\"http://x\" style=\"color:red\">l</a></ul>",
     "<ul><li><a href=\"http://x\" rel=\"noreferrer\">l</a></li></ul>"},
    {"<font color=\"red\" face=\"x\" onmouseover=\"x\">f</font>", "f"},
};

TEST(HtmlXss, EveryModePassesTheContentChecker)
{
    for (const XssCase& c : kCases) {
        for (int mode = 1; mode <= 5; mode++) {
            // Two flag sets in five modes make ten runs per row.
            for (uint32_t flags : {0u, static_cast<uint32_t>(HVMAIL_HTML_RICH)}) {
                TextBuffer out, messages;
                out.Init();
                messages.Init();
                hvmail_html_opts opts;
                hvmail_html_opts_init(&opts, mode);
                opts.flags = flags;
                // Mode 2 gets path addresses and the other modes cid ones, so both address forms
                // pass the checker.
                opts.resolve_cid = mode == 2 ? CidToPath : CidKeep;
                opts.resolve_source = SourceKeep;
                int rc = hvmail_sanitize_html(&out, c.html.data(), static_cast<int64_t>(c.html.size()), &opts, nullptr);
                // Any value from 0 up is success, since the return code counts pictures; only a
                // negative one means refusal.
                ASSERT_GE(rc, 0) << c.html;
                // The idempotence check runs the content through the sanitizer again and compares,
                // so it is asked of mode 1 output only, with or without the rich flag.
                uint32_t checks = HVMAIL_CHECK_7BIT | HVMAIL_CHECK_TAGS_CLOSED | HVMAIL_CHECK_FORBIDDEN |
                                  HVMAIL_CHECK_ON_ATTR | (mode == 1 ? HVMAIL_CHECK_IDEMPOTENT : 0u);
                EXPECT_EQ(hvmail_check_content(out.CStr(), out.Length(), checks, &messages), 0u)
                    << c.html << " mode " << mode << " flags " << flags << "\n"
                    << out.CStr() << "\n"
                    << messages.CStr();
                // The rich flag keeps colours and adds placeholders, so the exact texts hold only
                // without it; color:red, for example, is gone from the expected paragraph.
                if (mode == 1 && flags == 0 && c.expectedMode1) {
                    EXPECT_STREQ(out.CStr(), c.expectedMode1) << c.html;
                }
                out.Release();
                messages.Release();
            }
        }
    }
}

TEST(ContentCheck, ReportsEachFaultWithItsMessage)
{
    // failed holds all the bits expected together, and a null messages skips the text comparison.
    // The accented letter is 2 bytes at offset 3 and is rewritten as the 6 byte &#233;, hence byte
    // 3 of 5/9. The unclosed paragraph has 12 bytes and gains a 4 byte end tag, hence 12/16. A
    // blank before the equals sign does not hide an event attribute, while the same words in
    // running text are no fault.
    struct {
        const char* content;
        uint32_t failed;
        const char* messages;
    } cases[] = {
        {"<p>ok</p>", 0, ""},
        {"caf\xC3\xA9", HVMAIL_CHECK_7BIT | HVMAIL_CHECK_IDEMPOTENT,
         "invariant: content is 7-bit\ninvariant: STORE+F_MAIL is idempotent over the content (first difference at "
         "byte 3 of 5/9)\n"},
        {"<p>x</p><b", HVMAIL_CHECK_TAGS_CLOSED | HVMAIL_CHECK_IDEMPOTENT, nullptr},
        {"<a href=\"javascript:x\" rel=\"noreferrer\">t</a>", HVMAIL_CHECK_FORBIDDEN | HVMAIL_CHECK_IDEMPOTENT,
         nullptr},
        {"<p onclick =x>t</p>", HVMAIL_CHECK_ON_ATTR | HVMAIL_CHECK_IDEMPOTENT, nullptr},
        {"<img src=\"http://x\">", HVMAIL_CHECK_FORBIDDEN | HVMAIL_CHECK_IDEMPOTENT, nullptr},
        {"<p>a</p><p>b", HVMAIL_CHECK_IDEMPOTENT,
         "invariant: STORE+F_MAIL is idempotent over the content (first difference at byte 12 of 12/16)\n"},
        {"<p>on x=1 <em>onload=</em></p>", 0, ""},
    };
    for (const auto& c : cases) {
        TextBuffer messages;
        messages.Init();
        // The whole mask is compared, so an extra failed check is caught as well as a missing one.
        EXPECT_EQ(hvmail_check_content(c.content, static_cast<int64_t>(strlen(c.content)), HVMAIL_CHECK_ALL, &messages),
                  c.failed)
            << c.content << "\n"
            << messages.CStr();
        if (c.messages) {
            EXPECT_STREQ(messages.CStr(), c.messages) << c.content;
        }
        messages.Release();
    }
    TextBuffer messages;
    messages.Init();
    const char* both = "<a href=\"data:x\" style=\"url(\">";
    // Two forbidden strings inside one tag share a single result bit but give a message each,
    // which only the text can show.
    hvmail_check_content(both, static_cast<int64_t>(strlen(both)), HVMAIL_CHECK_FORBIDDEN, &messages);
    EXPECT_STREQ(messages.CStr(), "invariant: no 'data:' inside a tag\ninvariant: no 'url(' inside a tag\n");
    messages.Release();
}

TEST(ContentCheck, StoredContentOfEveryPictureKindIsAFixedPoint)
{
    // Each part needs rewriting on the first pass: %40 becomes @, navy becomes #000080, and the
    // cell and its link gain a white text colour.
    const char* html = "<p>a<img src=\"cid:x%40y\" alt=\"A &amp; B\" width=\"9\" height=\"7\"> b</p>"
                       "<table><tr><td bgcolor=\"navy\"><a href=\"https://x\">l</a></td></tr></table>";
    TextBuffer out;
    out.Init();
    hvmail_html_opts opts;
    hvmail_html_opts_init(&opts, 1);
    // SIZES is what lets width and height stay on the stored picture.
    opts.flags = HVMAIL_HTML_RICH | HVMAIL_HTML_SIZES;
    opts.resolve_source = SourceKeep;
    // The expected 1 is the number of pictures kept, not a plain success value.
    ASSERT_EQ(hvmail_sanitize_html(&out, html, static_cast<int64_t>(strlen(html)), &opts, nullptr), 1);
    EXPECT_STREQ(out.CStr(), "<p>a<img src=\"cid:x@y\" alt=\"A &amp; B\" width=\"9\" height=\"7\"> b</p>"
                             "<table><tr><td style=\"color:#ffffff;background-color:#000080\"><a href=\"https://x\" "
                             "rel=\"noreferrer\" style=\"color:#ffffff\">l</a></td></tr></table>");
    // With every check on, the output must also come back unchanged from a second pass. The
    // message buffer is optional and left out here.
    EXPECT_EQ(hvmail_check_content(out.CStr(), out.Length(), HVMAIL_CHECK_ALL, nullptr), 0u);
    out.Release();
}

}  // namespace
