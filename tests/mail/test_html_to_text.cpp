// test_html_to_text.cpp - plain and markdown text from HTML: markers, lists, quotes,
// fences, tables, links, pictures, the tidy and the cut.
#include "core/hv_text_buffer.h"
#include "mail/hv_html_to_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Converts HTML with hvmail_html_to_text and compares the result, as plain text or as markdown,
// with exact strings. ToText handles the buffer for one call and, on success, also checks that the
// return value equals the number of bytes written, so each test that uses it covers that rule too.
// Style rows run once per output form, while the cut tests pass a limit and read back the cut
// flag. Refused arguments are tested by calling the function directly.
std::string ToText(const std::string& html, int markdown, int32_t limit = 0, int* cut = nullptr, int* rc = nullptr)
{
    TextBuffer out;
    out.Init();
    int r = hvmail_html_to_text(&out, html.data(), static_cast<int64_t>(html.size()), markdown, limit, cut);
    if (rc) *rc = r;
    std::string s(out.CStr(), static_cast<size_t>(out.Length()));
    if (r >= 0) {
        EXPECT_EQ(r, static_cast<int>(s.size()));
    }
    out.Release();
    return s;
}

// One input with both expected forms; the same html is converted twice.
struct Case {
    const char* html;
    const char* plain;
    const char* markdown;
};

TEST(HtmlToText, BothStyles)
{
    // In plain text a link's address is added in brackets unless the link text already names it:
    // "site" gets one, h.example does not. Markdown protects its own syntax, so brackets in link
    // text become parentheses, and a blank or closing parenthesis in the address becomes %20 or
    // %29. For bold around italic only the outer marker is written. Headings h4 and h5 give two
    // and three marks. Three br leave at most one blank line.
    const Case cases[] = {
        {"<p>Hello <b>world</b></p><p>Bye</p>", "Hello world\n\nBye", "Hello **world**\n\nBye"},
        {"<ol><li>a</li><li>b</li></ol>", "1. a\n2. b", "1. a\n2. b"},
        {"<ul><li>a<p>more</p></li><li>b</li></ul>", "- a\n  more\n- b", "- a\n  more\n- b"},
        {"<h1>T</h1>", "T", "# T"},
        {"<h4>T</h4><h5>U</h5>", "T\n\nU", "## T\n\n### U"},
        {"<b><i>x</i></b>", "x", "**x**"},
        {"<i>a</i> <code>c</code>", "a c", "*a* `c`"},
        {"<b></b>x", "x", "x"},
        {"<pre>x\ny</pre>", "x\ny", "```\nx\ny\n```"},
        {"<p>a</p><pre>  k = 1;</pre><p>b</p>", "a\n\n  k = 1;\n\nb", "a\n\n```\n  k = 1;\n```\n\nb"},
        {"a<br><br><br>b", "a\n\nb", "a\n\nb"},
        {"a<hr>b", "a\n\n----\n\nb", "a\n\n---\n\nb"},
        {"<blockquote><p>q1</p><p>q2</p></blockquote>", "> q1\n>\n> q2", "> q1\n> q2"},
        {"<blockquote>quoted <a href=\"https://x.example/a\">site</a></blockquote>",
         "> quoted site (https://x.example/a)", "> quoted [site](https://x.example/a)"},
        {"<ul><li>see <a href=\"http://h.example/\">h.example</a></li></ul>", "- see h.example",
         "- see [h.example](http://h.example/)"},
        {"<a href=\"https://docs.example/x\">https://docs.example/x</a>", "https://docs.example/x",
         "https://docs.example/x"},
        {"<a href=\"https://docs.example/x\">Docs</a>", "Docs (https://docs.example/x)",
         "[Docs](https://docs.example/x)"},
        {"<a href=\"https://e.example/a b)\">[t]</a>", "[t] (https://e.example/a b))",
         "[(t)](https://e.example/a%20b%29)"},
        {"<a href=\"mailto:m@x.example\">m@x.example</a>", "m@x.example", "[m@x.example](mailto:m@x.example)"},
        {"<a href=\"https://e.example/x\"></a>", "https://e.example/x", "https://e.example/x"},
        {"<a href=\"javascript:alert(1)\">no</a>", "no", "no"},
        {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>", "a | b\n\nc | d",
         "a | b\n\nc | d"},
        {"x <img src=\"cid:p1@h\" alt=\"a  cat\"> <img src=\"cid:p2@h\" alt=\"\">", "x [image: a cat] [image]",
         "x [image: a cat] [image]"},
        {"<script>bad()</script><p>  ok\t\n  text  </p>", "ok text", "ok text"},
        {"caf\xc3\xa9 &amp; &lt;b&gt;", "caf\xc3\xa9 & <b>", "caf\xc3\xa9 & <b>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToText(c.html, 0), c.plain) << c.html;
        EXPECT_EQ(ToText(c.html, 1), c.markdown) << c.html;
    }
}

TEST(HtmlToText, ArgumentsAndEmptyInput)
{
    int rc = 0;
    EXPECT_EQ(ToText("", 0, 0, nullptr, &rc), "");
    EXPECT_EQ(rc, 0);
    // A missing output buffer is refused with -1 instead of being written to.
    EXPECT_EQ(hvmail_html_to_text(nullptr, "x", 1, 0, 0, nullptr), -1);
    TextBuffer out;
    out.Init();
    EXPECT_EQ(hvmail_html_to_text(&out, "x", -1, 0, 0, nullptr), -1);
    EXPECT_EQ(hvmail_html_to_text(&out, nullptr, 3, 0, 0, nullptr), -1);
    // The text is one character long but is declared as 8 MiB plus one byte, so the length has to
    // be refused before any of it is read.
    EXPECT_EQ(hvmail_html_to_text(&out, "x", 8388609, 0, 0, nullptr), -1);
    out.Release();
}

TEST(HtmlToText, CutsWithinTheLimit)
{
    // Twenty words of five bytes, 100 in total. At the raised limit of 64 the closing " [...]"
    // takes 6, which leaves at most 58 for words.
    std::string words;
    while (words.size() < 100) words += "word ";
    int cut = 0;
    // A limit of 10 is raised to 64.
    std::string s = ToText(words, 0, 10, &cut);
    EXPECT_EQ(cut, 1);
    EXPECT_LE(s.size(), 64u);
    EXPECT_GT(s.size(), 50u);
    EXPECT_EQ(s.substr(s.size() - 6), " [...]");
    EXPECT_EQ(s.substr(0, 10), "word word ");

    // Multi-byte text without blanks is cut on a character boundary.
    std::string wide;
    for (int i = 0; i < 200; i++) wide += "\xe2\x82\xac";  // U+20AC, 3 bytes
    // Less the 6 byte ending, these limits leave 58, 59, 60 and 94 bytes, which covers every
    // remainder of a division by 3. A cut that ignored character boundaries would fail for at
    // least one of them.
    for (int limit : {64, 65, 66, 100}) {
        s = ToText(wide, 1, limit, &cut);
        EXPECT_EQ(cut, 1);
        EXPECT_LE(s.size(), static_cast<size_t>(limit));
        // Has to stop the test here, since the unsigned subtraction on the next line would wrap
        // around for a shorter string.
        ASSERT_GE(s.size(), 6u);
        std::string body = s.substr(0, s.size() - 6);
        EXPECT_EQ(body.size() % 3, 0u) << limit;
        EXPECT_EQ(s.substr(s.size() - 6), " [...]");
    }

    // A cut at a paragraph break keeps the line feed as separator.
    std::string paras = "<p>" + std::string(50, 'a') + "</p><p>" + std::string(40, 'b') + "</p>";
    s = ToText(paras, 0, 64, &cut);
    EXPECT_EQ(s, std::string(50, 'a') + "\n[...]");

    // Short text is not cut.
    s = ToText("<p>short</p>", 0, 64, &cut);
    // The flag still held 1 from the call before, so this also shows that an uncut call resets it.
    EXPECT_EQ(cut, 0);
    EXPECT_EQ(s, "short");
}

}  // namespace
