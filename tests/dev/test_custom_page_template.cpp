// The check of an organisation's full-page portal template: problems,
// warnings, splice positions and the style-rule reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dev/source/hv_custom_page_template.h"

namespace {

// Builds small pages in memory, runs the template analysis on them and compares the codes, byte
// offsets and flags it fills in. Page puts a body behind this head, which causes no problem or
// warning itself, so a reported code comes from what the case adds. The code tables compare whole
// lists, so an extra code fails as well as a missing one. Later tests cover style rules, charset
// placement, broken markup and code texts.
const char kHead[] = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                     "<meta name=\"viewport\" content=\"width=device-width\"></head>";

// Passing another head also drops the lang and viewport of kHead, so such a case must bring its
// own or get warnings 101 and 102.
std::string Page(const std::string& body, const std::string& head = kHead)
{
    return head + "<body>" + body + "</body></html>";
}

std::vector<int> Problems(const CustomPageAnalysis& a)
{
    return std::vector<int>(a.problems, a.problems + a.problemcount);
}

std::vector<int> Warnings(const CustomPageAnalysis& a)
{
    return std::vector<int>(a.warnings, a.warnings + a.warningcount);
}

// Drops the return value, so tests that check acceptance itself call the analysis directly.
CustomPageAnalysis Analyse(const std::string& text)
{
    CustomPageAnalysis a;
    AnalyseCustomPageTemplate(text.data(), (int32_t)text.size(), &a);
    return a;
}

}  // namespace

TEST(CustomPageTemplate, MinimalPageIsAcceptedWithItsPositions)
{
    std::string page = Page("<!--hv:content-->");
    CustomPageAnalysis a;
    EXPECT_EQ(0, AnalyseCustomPageTemplate(page.data(), (int32_t)page.size(), &a));
    EXPECT_EQ(std::vector<int>{}, Problems(a));
    EXPECT_EQ(std::vector<int>{}, Warnings(a));
    // For this page the offsets are 37 just past the head tag, 110 at the head's end tag, 123 just
    // past the body tag and also at the marker, and 140 at the body's end tag, as the marker is 17
    // bytes long.
    EXPECT_EQ((int32_t)page.find("<head>") + 6, a.headinsert);
    EXPECT_EQ((int32_t)page.find("</head>"), a.headend);
    EXPECT_EQ((int32_t)page.find("<body>") + 6, a.bodyopen);
    EXPECT_EQ((int32_t)page.find("<!--hv:content-->"), a.contentmarker);
    EXPECT_EQ((int32_t)page.find("</body>"), a.bodyclose);
    EXPECT_EQ(-1, a.headmarker);
    EXPECT_EQ(1, a.hascharset);
    EXPECT_EQ(1, a.utf8charset);
    EXPECT_EQ((int32_t)page.size(), a.length);
}

TEST(CustomPageTemplate, ProblemTable)
{
    std::string deep;
    // An open div alone does not refuse the marker, so code 3 for this page comes from depth: once
    // the stack overflows, the marker is refused because what encloses it is no longer known.
    for (int i = 0; i < 257; i++) deep += "<div>";
    // Code 3 depends on what is still open at the marker: a div start closes the p, so a marker
    // inside that div is accepted. Two markers ahead of the body give 2 and not 1. The last case
    // gives only 1, because its body tag was read before the broken div and the missing body end
    // tag adds no code.
    struct Case {
        const char* name;
        std::string page;
        std::vector<int> problems;
    } cases[] = {
        {"marker in an open p", Page("<p>text <!--hv:content-->"), {3}},
        {"marker after the p closed", Page("<p>text</p><!--hv:content-->"), {}},
        {"p closed by a div start", Page("<p>text<div><!--hv:content--></div>"), {}},
        {"marker only in a script", Page("<script>var x='<!--hv:content-->';</script>"), {1}},
        {"marker only in a style", Page("<style>/*<!--hv:content-->*/</style>"), {1}},
        {"marker with blanks is a comment", Page("<!-- hv:content -->"), {1}},
        {"marker in a form", Page("<form><!--hv:content--></form>"), {3}},
        {"marker after the form", Page("<form></form><!--hv:content-->"), {}},
        {"marker in a link", Page("<a href=x><!--hv:content--></a>"), {3}},
        {"marker in a button", Page("<button><!--hv:content--></button>"), {3}},
        {"marker in a table", Page("<table><tr><td><!--hv:content--></td></tr></table>"), {3}},
        {"marker after the table", Page("<table></table><!--hv:content-->"), {}},
        {"overflowed stack", Page(deep + "<!--hv:content-->"), {3}},
        {"two markers", Page("<!--hv:content--><!--hv:content-->"), {2}},
        {"two markers before the body", std::string(kHead) + "<!--hv:content--><!--hv:content--><body></body>", {2}},
        {"marker before the body only", std::string(kHead) + "<!--hv:content--><body></body>", {1}},
        {"no head end", "<html lang=en><head><meta name=viewport><body><!--hv:content--></body>", {4}},
        {"no body", std::string(kHead) + "<!--hv:content-->", {5}},
        {"two head markers",
         Page("<!--hv:content-->", "<html lang=en><head><meta name=viewport><!--hv:head--><!--hv:head--></head>"),
         {6}},
        {"iso charset after utf-8",
         Page("<!--hv:content-->", "<html lang=en><head><meta charset=utf-8><meta name=viewport>"
                                   "<meta http-equiv=Content-Type content=\"text/html; charset=ISO-8859-1\"></head>"),
         {7}},
        {"base tag", Page("<!--hv:content-->", "<html lang=en><head><base href=/x/><meta name=viewport></head>"), {8}},
        {"unterminated tag ends the scan", std::string(kHead) + "<body><div class=\"x", {1}},
    };
    for (const Case& c : cases) {
        CustomPageAnalysis a = Analyse(c.page);
        EXPECT_EQ(c.problems, Problems(a)) << c.name;
    }
}

TEST(CustomPageTemplate, TooLongIsAnalysedInFullThenRefused)
{
    std::string page = Page("<!--hv:content-->");
    // The blanks go after the html end tag, so only the length changes: 154 bytes plus 130919
    // blanks make 131073, one more than the limit, which itself still passes.
    page += std::string(HV_TEMPLATE_MAX_BYTES + 1 - page.size(), ' ');
    ASSERT_EQ(131073u, page.size());
    CustomPageAnalysis a = Analyse(page);
    EXPECT_EQ(std::vector<int>{9}, Problems(a));
    // The marker is still found, so excess length does not cut the analysis short.
    EXPECT_GE(a.contentmarker, 0);
    page.pop_back();
    EXPECT_EQ(std::vector<int>{}, Problems(Analyse(page)));
}

TEST(CustomPageTemplate, WarningTable)
{
    // The blank lang case expects only 102, so the viewport name matches despite its capital and
    // the blanks around it. Offset 37 in the title cases is just past the head tag of kHead: 15
    // bytes of doctype, 16 of html tag and 6 of head tag.
    struct Case {
        const char* name;
        std::string page;
        std::vector<int> warnings;
    } cases[] = {
        {"no viewport, no lang", "<html><head></head><body><!--hv:content--></body>", {101, 102}},
        {"blank lang", "<html lang=\"  \"><head><meta name=' Viewport '></head><body><!--hv:content--></body>", {102}},
        {"main element", Page("<main><!--hv:content--></main>"), {103}},
        {"document.write", Page("<script>document.write('x')</script><!--hv:content-->"), {104}},
        {"title without marker",
         Page("<!--hv:content-->", std::string(kHead).insert(37, "<title>Acme</title>")),
         {105}},
        {"title with marker",
         Page("<!--hv:content-->", std::string(kHead).insert(37, "<title><!--hv:title--> - Acme</title>")),
         {}},
        {"bare rule in media", Page("<style>@media{a{}}</style><!--hv:content-->"), {106}},
    };
    for (const Case& c : cases) {
        CustomPageAnalysis a = Analyse(c.page);
        // Warnings alone must not refuse a page.
        EXPECT_EQ(std::vector<int>{}, Problems(a)) << c.name;
        EXPECT_EQ(c.warnings, Warnings(a)) << c.name;
    }
}

TEST(CustomPageTemplate, BareStyleRules)
{
    // A rule is bare when a selector has no class or id and does not name html, body or :root.
    // Selectors in a list are judged one by one, so the p makes ".acme a, p" bare. Braces in
    // strings and comments are ignored, the dot in '.pdf' is no class, and @media and @supports
    // are looked into but @font-face is not.
    struct Case {
        const char* css;
        int bare;
    } cases[] = {
        {"@media{a{}}", 1},
        {"a{color:red}", 1},
        {"*{margin:0}", 1},
        {"[hidden]{display:none}", 1},
        {".x a{color:red}", 0},
        {":root{--c:red}", 0},
        {"html{margin:0}", 0},
        {"body{margin:0}", 0},
        {"html:hover{color:red}", 0},
        {".acme-body a, #top p{x:y}", 0},
        {".acme a, p{x:y}", 1},
        {"@font-face{a{b:c}}", 0},
        {"@supports (display:grid){.x{}}", 0},
        {"@supports (display:grid){div>span{}}", 1},
        {".x{content:\"}a{\"}", 0},
        {"/* a{} */ .x{}", 0},
        {".x{}/* } a{ */", 0},
        {"a[href$='.pdf']{x:y}", 1},
        {"div.x{}", 0},
    };
    for (const Case& c : cases) {
        std::string page = Page(std::string("<style>") + c.css + "</style><!--hv:content-->");
        EXPECT_EQ(c.bare, Analyse(page).barestyle) << c.css;
    }
}

TEST(CustomPageTemplate, CharsetDeclarationPlacement)
{
    // The 20 bytes of tags and 1100 blanks put the charset at byte 1120, past the first 1024 bytes
    // where HTML wants it. It then counts as undeclared, without refusing the page.
    std::string late = "<html lang=en><head>" + std::string(1100, ' ') +
                       "<meta charset=utf-8><meta name=viewport></head><body><!--hv:content--></body>";
    CustomPageAnalysis a = Analyse(late);
    EXPECT_EQ(0, a.problemcount);
    EXPECT_EQ(0, a.hascharset);

    CustomPageAnalysis none = Analyse("<html lang=en><head><meta name=viewport></head><body><!--hv:content--></body>");
    EXPECT_EQ(0, none.hascharset);
    EXPECT_EQ(0, none.utf8charset);

    // A declaration after the accepted head marker cannot stay.
    CustomPageAnalysis after =
        Analyse("<html lang=en><head><!--hv:head--><meta charset=utf-8></head><body><!--hv:content--></body>");
    EXPECT_GE(after.headmarker, 0);
    EXPECT_EQ(0, after.hascharset);

    CustomPageAnalysis content = Analyse("<html lang=en><head><meta http-equiv=\"content-type\" "
                                         "content='text/html; charset = \"UTF8\"'></head><body><!--hv:content-->");
    EXPECT_EQ(1, content.hascharset);
    EXPECT_EQ(1, content.utf8charset);
}

TEST(CustomPageTemplate, PositionsStayInsideTheText)
{
    const char* texts[] = {"",
                           "<",
                           "<!--",
                           "<!-->",
                           "</",
                           "</>",
                           "<a",
                           "<a href='",
                           "<!doctype",
                           "<body",
                           "<html><head></head><body><!--hv:content-->",
                           "<script>",
                           "<style>a{",
                           "<title>x"};
    for (const char* text : texts) {
        CustomPageAnalysis a = Analyse(text);
        for (int32_t p : {a.headinsert, a.headmarker, a.headend, a.bodyopen, a.contentmarker, a.bodyclose}) {
            EXPECT_GE(p, -1) << text;
            // The length itself is allowed, because a position may lie right after the last byte.
            EXPECT_LE(p, a.length) << text;
        }
    }
    CustomPageAnalysis empty;
    // A null text or a negative length is refused like an empty text, and the reported length is
    // 0, not the value passed in.
    EXPECT_EQ(1, AnalyseCustomPageTemplate(nullptr, 5, &empty));
    EXPECT_EQ(0, empty.length);
    EXPECT_EQ(1, AnalyseCustomPageTemplate("abc", -1, &empty));
    EXPECT_EQ(0, empty.length);
}

TEST(CustomPageTemplate, CodeTexts)
{
    EXPECT_STREQ("no </head>", CustomPageCodeText(4));
    EXPECT_STREQ("longer than 128 KB", CustomPageCodeText(9));
    EXPECT_STREQ("no <meta name=\"viewport\"> - the page will not fit phones", CustomPageCodeText(101));
    // Problem codes end at 9 and warnings start higher, so 10 and 0 test the fallback on both
    // sides of the problem range.
    EXPECT_STREQ("unknown template problem", CustomPageCodeText(10));
    EXPECT_STREQ("unknown template problem", CustomPageCodeText(0));
}
