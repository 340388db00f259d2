// Knowledge-base editor views rendered without a server: the article row's
// snippet cut and the numbers of the home view.
#include <gtest/gtest.h>

#include <string>

#include "agent/hv_kb_views.h"
#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"

namespace {

// KbPanel is given pointers to the two lists, so lists and panel live in one object and end
// together. A copy of this struct would still point at the first one's lists, so it is passed by
// pointer.
struct Panel {
    KBCategoryRowList categories;
    KBArticleRowList articles;
    KbPanel panel = {};
    Panel()
    {
        InitRowList(&categories);
        InitRowList(&articles);
        panel.sid = 1;
        panel.categories = &categories;
        panel.categoriesLoaded = 1;
        panel.articles = &articles;
    }
    ~Panel()
    {
        FreeKBCategoryRowList(&categories);
        FreeKBArticleRowList(&articles);
    }
    // The returned node stays owned by the articles list: it is valid until that list is freed and
    // must not be freed by the caller.
    KBArticleRowNode* Add(uint64_t kbid, const std::string& content, uint32_t views = 0)
    {
        KBArticleRowNode* a = AppendKBArticleRow(&articles);
        a->kbid = kbid;
        a->title.AppendCStr("Title");
        a->content.Append(content.data(), (int32_t)content.size());
        a->viewcount = views;
        return a;
    }
};

// Gives "(none)" when the page has no snippet span, so a missing snippet reads differently from an
// empty one.
std::string Snippet(const std::string& page)
{
    const std::string open = "<span class=\"kb-snippet\">";
    size_t from = page.find(open);
    if (from == std::string::npos) return "(none)";
    from += open.size();
    return page.substr(from, page.find("</span>", from) - from);
}

std::string Render(Panel* p, const KBArticleRow* a)
{
    TextBuffer out = {};
    RenderKbArticleRow(&out, &p->panel, a);
    std::string page(out.CStr(), (size_t)out.Length());
    out.Release();
    return page;
}

// The snippet keeps at most 120 bytes and never ends inside a character: a
// character that would cross the edge is left out whole.
TEST(KbArticleRow, SnippetCutsAtACharacterStart)
{
    // UTF-8 characters of two, three and four bytes. After 118 letters e2 fills bytes 119 and 120
    // and stays; after 119 letters it would reach byte 121 and is dropped.
    const std::string e2 = "\xc3\xa9", e3 = "\xe2\x82\xac", e4 = "\xf0\x9f\x98\x80";
    struct Case {
        const char* what;
        std::string content, snippet;
    } cases[] = {
        {"two-byte at 119", std::string(119, 'a') + e2 + "tail", std::string(119, 'a') + "..."},
        {"two-byte ending at 120", std::string(118, 'a') + e2 + "tail", std::string(118, 'a') + e2 + "..."},
        {"three-byte at 118", std::string(118, 'a') + e3 + "tail", std::string(118, 'a') + "..."},
        {"four-byte at 117", std::string(117, 'a') + e4 + "tail", std::string(117, 'a') + "..."},
        {"four-byte at 119", std::string(119, 'a') + e4, std::string(119, 'a') + "..."},
        {"all multi-byte",
         [&] {
             // 50 characters of three bytes make 150 bytes; the edge at 120 falls exactly after
             // the 40th, so 40 are expected.
             std::string s;
             for (int i = 0; i < 50; ++i) s += e3;
             return s;
         }(),
         [&] {
             std::string s;
             for (int i = 0; i < 40; ++i) s += e3;
             return s + "...";
         }()},
        {"short text whole", "  \n" + e4 + " ok", e4 + " ok"},
        {"exactly 120", std::string(118, 'a') + e2, std::string(118, 'a') + e2},
    };
    Panel p;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KBArticleRowNode* a = p.Add(1, c.content);
        EXPECT_EQ(c.snippet, Snippet(Render(&p, a)));
        // Each case renders a list of one row. The next Add and the destructor use the same list
        // again, so freeing has to leave it empty and usable.
        FreeKBArticleRowList(&p.articles);
    }
}

// Numbers of every width print as themselves (they travel as 64-bit values).
TEST(KbArticleRow, IdsAndCountsPrintWhole)
{
    Panel p;
    // The largest 64-bit and 32-bit unsigned values: read as signed numbers of their width, both
    // would print as -1.
    KBArticleRowNode* a = p.Add(18446744073709551615ull, "x", 4294967295u);
    a->kbcatid = 4294967295u;
    std::string row = Render(&p, a);
    EXPECT_NE(std::string::npos, row.find("data-kbnav=\"kbid=18446744073709551615\""));
    EXPECT_NE(std::string::npos, row.find(" &middot; 4294967295 views &middot; updated "));

    KBCategoryRowNode* c = AppendKBCategoryRow(&p.categories);
    c->kbcatid = 4294967295u;
    c->name.AppendCStr("Printers");
    TextBuffer out = {};
    RenderKbHome(&out, &p.panel);
    std::string home(out.CStr(), (size_t)out.Length());
    out.Release();
    // The list still holds the one article from above, so the total of views equals that article's
    // own count.
    EXPECT_NE(std::string::npos, home.find("<b class=\"om-tnum\">1</b> articles &middot; ")) << home;
    EXPECT_NE(std::string::npos, home.find("<b class=\"om-tnum\">4294967295</b> total views")) << home;
    EXPECT_NE(std::string::npos, home.find("data-kbnav=\"cat=4294967295\"")) << home;
}

}  // namespace
