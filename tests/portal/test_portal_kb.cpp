// The public knowledge base over a real web server and SQLite store: the
// highlighting of search words, the list by category and search (with and
// without a ready index), one article with its view count, and the
// suggestions page; articles that are not public never appear anywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hv_text_buffer.h"
#include "portal/hv_kb_text.h"
#include "search/hv_search_service.h"
#include "search/hv_search_start.h"
#include "tests/portal/hv_portal_fixture.h"

namespace {

using hvtest::CountOf;

// SplitHighlightWords fills the slots from the front and returns how many it used;
// AppendHighlighted is given that count, so the other slots may stay uninitialised. The text is
// copied out by length before Release gives the buffer back.
std::string Highlight(const std::string& query, const std::string& text)
{
    KbHighlightSlot words[HV_KB_HIGHLIGHT_WORDS];
    int n = SplitHighlightWords(query.c_str(), words);
    TextBuffer out;
    out.Init();
    AppendHighlighted(&out, text.c_str(), words, n);
    std::string s(out.CStr(), (size_t)out.Length());
    out.Release();
    return s;
}

// The table pins which words are marked. A plain word matches whole words by stem and in either
// case: printers marks printer and Printers, but not printing, whose stem is print. A word with a
// digit, win10, is marked inside longer words too. One-letter words are dropped, so "a b c" marks
// nothing. The text around the marks is escaped in each case.
TEST(KbText, HighlightWordsStemsAndJoins)
{
    struct {
        const char* query;
        const char* text;
        const char* expected;
    } cases[] = {
        {"printers", "A printer, two Printers, printing.",
         "A <mark>printer</mark>, two <mark>Printers</mark>, printing."},
        {"ab", "ab abs abc", "<mark>ab</mark> <mark>abs</mark> abc"},
        {"win10", "Win10pro and xwin10", "<mark>Win10</mark>pro and x<mark>win10</mark>"},
        {"a b c", "a b c <x>", "a b c &lt;x&gt;"},
        {"studies", "study studies", "<mark>study</mark> <mark>studies</mark>"},
        {"<b>", "<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, Highlight(c.query, c.text)) << c.query;

    KbHighlightSlot words[HV_KB_HIGHLIGHT_WORDS];
    EXPECT_EQ(0, SplitHighlightWords("a b c d", words));
    // Ten words go in and the first eight are kept; the others are dropped without an error, which
    // is why nine stays unmarked in the Highlight check below.
    ASSERT_EQ(8, SplitHighlightWords("one two three four five six seven eight nine ten", words));
    EXPECT_STREQ("eight", words[7]);
    char joined[HV_KB_HIGHLIGHT_JOINED];
    JoinHighlightWords(words, 8, joined);
    EXPECT_STREQ("one+two+three+four+five+six+seven+eight", joined);
    EXPECT_EQ("<mark>eight</mark> nine", Highlight("one two three four five six seven eight nine ten", "eight nine"));

    // Long words keep 47 characters; the join stops before 280 bytes.
    std::string many;
    for (int i = 0; i < 8; ++i) many += std::string(60, (char)('a' + i)) + " ";
    ASSERT_EQ(8, SplitHighlightWords(many.c_str(), words));
    EXPECT_EQ(47u, strlen(words[0]));
    // The join takes whole words while they fit. Five words and four plus signs make 5 * 47 + 4 =
    // 239 characters; a sixth word with its plus sign would make 287, past the 280 bytes.
    JoinHighlightWords(words, 8, joined);
    EXPECT_EQ(5u * 47 + 4, strlen(joined));

    char stem[HV_KB_HIGHLIGHT_SLOT];
    // The pairs pin the edges of stemming: ponies turns its ies into y, while the shorter lies
    // loses just es, and the two-letter words is and as stay whole instead of shrinking to one
    // letter.
    for (auto c : std::vector<std::pair<const char*, const char*>>{{"ponies", "pony"},
                                                                   {"lies", "li"},
                                                                   {"printing", "print"},
                                                                   {"boxes", "box"},
                                                                   {"fixed", "fix"},
                                                                   {"quickly", "quick"},
                                                                   {"cats", "cat"},
                                                                   {"is", "is"},
                                                                   {"as", "as"}}) {
        StemHighlightWord(c.first, (int32_t)strlen(c.first), stem);
        EXPECT_STREQ(c.second, stem) << c.first;
    }
}

// One server and one store serve the whole suite. SetUp therefore empties both tables and switches
// branding off, which the article test turns on; rows left over would change the counts and the
// order checked on the pages.
class PortalKb : public hvtest::PortalServer {
protected:
    static void SetUpTestSuite()
    {
        PortalServer::SetUpTestSuite();
        RegisterPortal();
    }
    void SetUp() override
    {
        ASSERT_TRUE(Exec("DELETE FROM helvn_s_kbarticle; DELETE FROM helvn_s_kbcategory"));
        ASSERT_TRUE(Exec("UPDATE helvn_s_branding SET isenabled = 0"));
    }
    // The id doubles as the display order. A failed ASSERT_TRUE leaves this helper but not the
    // calling test, which goes on with the failure recorded.
    static void AddCategory(int id, const std::string& name, int internal)
    {
        ASSERT_TRUE(Exec("INSERT INTO helvn_s_kbcategory (kbcatid, adddate, parentid, displayorder, name, isinternal, "
                         "isnotactive) VALUES (" +
                         std::to_string(id) + ", 1, 0, " + std::to_string(id) + ", '" + name + "', " +
                         std::to_string(internal) + ", 0)"));
    }
    // internal, hidden, draft as "i", "h", "d" in flags.
    static void AddArticle(int id, int cat, const std::string& title, const std::string& summary,
                           const std::string& content, const std::string& flags = "", int64_t updated = 1780000000)
    {
        // Each letter is looked for on its own, so "ih" would make an article both internal and
        // hidden; the empty default gives three zeros, a public article.
        auto f = [&](char c) { return std::string(flags.find(c) != std::string::npos ? "1" : "0"); };
        ASSERT_TRUE(Exec("INSERT INTO helvn_s_kbarticle (kbid, adddate, lastupdated, kbcatid, authorid, title, "
                         "summary, tags, content, isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, "
                         "needsupdate) VALUES (" +
                         std::to_string(id) + ", 1, " + std::to_string(updated) + ", " + std::to_string(cat) +
                         ", 1, '" + title + "', '" + summary + "', '', '" + content + "', " + f('i') + ", 0, " +
                         f('h') + ", 0, 0, " + f('d') + ", 0)"));
    }
    // Read from the table and not through a page, because opening the article would raise the
    // count. It comes back as text, hence the comparisons with "1" and not 1.
    static std::string Views(int id)
    {
        return db_->Value("SELECT viewcount FROM helvn_s_kbarticle WHERE kbid = " + std::to_string(id));
    }
    // Articles 1 and 2 are public; the other three are each held back by a different flag. All
    // five hold the word printer, so a search for it would bring up the wrong ones if a filter
    // failed.
    void SeedBase()
    {
        AddCategory(1, "Printing", 0);
        AddCategory(2, "Staff only", 1);
        AddArticle(1, 1, "Printer jams", "Clear a jam", "Open the tray.\n\nPull printers gently.\r\n\r\nNot printing?");
        // A public article in an internal category: the article is listed, the category's name is
        // not. Its empty summary makes the list fall back to the content, and a time 100 seconds
        // after the default puts it first.
        AddArticle(2, 2, "Badge printer", "", "Paper for badge printers in the storeroom", "", 1780000100);
        AddArticle(3, 1, "Printer keys", "Agents", "printer secrets", "i");
        AddArticle(4, 1, "Printer old", "Hidden", "printer old", "h");
        AddArticle(5, 1, "Printer draft", "Draft", "printer draft", "d");
    }
};

TEST_F(PortalKb, ListCountsCategoriesAndTextFallback)
{
    hvtest::WebAnswer empty = Fetch("/?oid=17");
    ASSERT_EQ(200, empty.status);
    EXPECT_NE(std::string::npos, empty.body.find("All articles &middot; <strong>0</strong>"));
    EXPECT_NE(std::string::npos, empty.body.find("<h3>No articles match</h3>"));
    EXPECT_NE(std::string::npos, empty.body.find("<title>Knowledge base &middot; "));
    EXPECT_NE(std::string::npos, empty.body.find("Back to help home"));

    SeedBase();
    hvtest::WebAnswer all = Fetch("/?oid=17");
    EXPECT_NE(std::string::npos, all.body.find("All articles &middot; <strong>2</strong>"));
    EXPECT_LT(all.body.find("kbid=2\""), all.body.find("kbid=1\"")) << "most recently updated first";
    for (const char* hidden : {"Printer keys", "Printer old", "Printer draft", "Staff only"})
        EXPECT_EQ(std::string::npos, all.body.find(hidden)) << hidden;
    EXPECT_NE(std::string::npos, all.body.find("href=\"/?oid=17&amp;cat=1\">Printing</a>"));
    EXPECT_NE(std::string::npos, all.body.find("Paper for badge printers in the storeroom</div>"))
        << "content as the excerpt without a summary";

    hvtest::WebAnswer cat = Fetch("/?oid=17&cat=1");
    EXPECT_NE(std::string::npos, cat.body.find("Printing &middot; <strong>1</strong> article<"));
    // An internal category can be asked for by number and its public article is counted, but the
    // heading says Category in place of the name.
    EXPECT_NE(std::string::npos, Fetch("/?oid=17&cat=2").body.find("Category &middot; <strong>1</strong> article<"));
    EXPECT_NE(std::string::npos, cat.body.find("Back to the knowledge base"));

    // Without an index the stored list is narrowed by the search text.
    hvtest::WebAnswer zzz = Fetch("/?oid=17&q=zzz");
    EXPECT_NE(std::string::npos, zzz.body.find("<strong>0</strong> results for &ldquo;zzz&rdquo;"));
    EXPECT_NE(std::string::npos, zzz.body.find("No articles match"));
    // TRAY finds tray in the content of article 1. The heading repeats the search as typed, while
    // the link carries the split words in lower case for the article's page to highlight.
    hvtest::WebAnswer tray = Fetch("/?oid=17&q=TRAY");
    EXPECT_NE(std::string::npos, tray.body.find("<strong>1</strong> result for &ldquo;TRAY&rdquo;"));
    EXPECT_NE(std::string::npos, tray.body.find("href=\"/?oid=17&amp;kbid=1&amp;q=tray\""));
    EXPECT_EQ(0, CountOf(Fetch("/?oid=17&q=secrets").body, "kbid="));
    hvtest::WebAnswer oneLetter = Fetch("/?oid=17&q=a%20b");
    EXPECT_EQ(std::string::npos, oneLetter.body.find("&amp;q=")) << "no highlight words, no q in links";
    hvtest::WebAnswer escaped = Fetch("/?oid=17&q=%3Cscript%3E");
    EXPECT_EQ(std::string::npos, escaped.body.find("<script>"));
    EXPECT_NE(std::string::npos, escaped.body.find("value=\"&lt;script&gt;\""));
}

TEST_F(PortalKb, ArticleViewHighlightsCountsAndNavigates)
{
    SeedBase();
    // The word is marked in the title and in the content. Each part between blank lines gets its
    // own paragraph, whether the lines end in \n or \r\n.
    hvtest::WebAnswer a = Fetch("/?oid=17&kbid=1&q=printers");
    ASSERT_EQ(200, a.status);
    EXPECT_NE(std::string::npos, a.body.find("<p style=\"white-space:pre-line;\">Open the tray.</p>"));
    EXPECT_NE(std::string::npos, a.body.find("Pull <mark>printers</mark> gently."));
    EXPECT_NE(std::string::npos, a.body.find("Not printing?")) << "printing keeps its own stem";
    EXPECT_NE(std::string::npos, a.body.find("<h1><mark>Printer</mark> jams</h1>"));
    EXPECT_NE(std::string::npos, a.body.find("aria-current=\"page\">Printer jams</li>")) << "breadcrumb on";
    EXPECT_EQ("1", Views(1));
    Fetch("/?oid=17&kbid=1");
    EXPECT_EQ("2", Views(1)) << "every view counts";

    // Articles 3, 4 and 5 exist but are internal, hidden and draft; 99 does not exist. All four
    // get the same page with status 200, and the counts checked after the loop show that a refused
    // request is not a view.
    for (int id : {3, 4, 5, 99}) {
        hvtest::WebAnswer gone = Fetch("/?oid=17&kbid=" + std::to_string(id));
        EXPECT_EQ(200, gone.status);
        EXPECT_NE(std::string::npos, gone.body.find("<title>Article not available &middot; Knowledge base"));
        EXPECT_NE(std::string::npos, gone.body.find("That article isn't available"));
        EXPECT_EQ(std::string::npos, gone.body.find("Printer keys"));
    }
    EXPECT_EQ("0", Views(3));
    EXPECT_EQ("0", Views(4));
    EXPECT_EQ("0", Views(5));
    EXPECT_NE(std::string::npos, Fetch("/?oid=17&kbid=abc").body.find("That article isn't available"));

    // With the breadcrumb off, the article shows a back link. Its target is the search when the
    // address carries one, as with Jam TRAY for article 1, otherwise the category if it is public,
    // otherwise the knowledge base's start page.
    ASSERT_TRUE(Exec("UPDATE helvn_s_branding SET isenabled = 1, showbreadcrumb = 0"));
    EXPECT_NE(std::string::npos,
              Fetch("/?oid=17&kbid=1").body.find("href=\"/?oid=17&amp;cat=1\">&larr; Back to Printing"));
    EXPECT_NE(std::string::npos,
              Fetch("/?oid=17&kbid=2").body.find("href=\"/?oid=17\">&larr; Back to the knowledge base"))
        << "an internal category is never named";
    EXPECT_EQ(std::string::npos, Fetch("/?oid=17&kbid=2").body.find("Staff only"));
    EXPECT_NE(std::string::npos, Fetch("/?oid=17&kbid=1&q=Jam%20TRAY")
                                     .body.find("href=\"/?oid=17&amp;q=jam+tray\">&larr; Back to search results"));
}

TEST_F(PortalKb, SearchIndexResultsAndSuggestions)
{
    SeedBase();
    AddArticle(6, 1, "Toner refill", "", "Replace the toner cartridge");
    SearchService service;
    InitSearchService(&service);
    // The articles have to be in the store before this call: the index is expected to be ready as
    // soon as it returns, and nothing later in the test adds to it.
    StartSearchService(&service, Store());
    ASSERT_EQ(kSearchIndexReady, service.kbIndexState.load());
    // The pages reach the index through this pointer. The service is a local object, so the
    // pointer must be cleared before the test ends.
    Store()->searchService = &service;

    hvtest::WebAnswer list = Fetch("/?oid=17&q=printer");
    EXPECT_NE(std::string::npos, list.body.find("<strong>2</strong> results for &ldquo;printer&rdquo;")) << list.body;
    EXPECT_EQ(std::string::npos, list.body.find("kbid=3")) << "an internal article is not found";
    hvtest::WebAnswer cat = Fetch("/?oid=17&q=printer&cat=2");
    EXPECT_NE(std::string::npos, cat.body.find("<strong>1</strong> result for"));

    EXPECT_EQ("", Fetch("/?oid=56&q=ton").body) << "three letters";
    // Five letters in all, but in words of one letter each, so they do not add up to a search.
    EXPECT_EQ("", Fetch("/?oid=56&q=t%20o%20n%20e%20r").body);
    hvtest::WebAnswer four = Fetch("/?oid=56&q=tone%20toner");
    EXPECT_EQ(200, four.status);
    EXPECT_NE(std::string::npos, four.body.find("href=\"/?oid=17&amp;kbid=6\" target=\"_blank\" rel=\"noopener\""))
        << four.body;
    EXPECT_NE(std::string::npos, four.body.find("Toner refill &rarr;</a>"));
    hvtest::WebAnswer many = Fetch("/?oid=56&q=printer");
    EXPECT_LE(CountOf(many.body, "<a "), 3);
    EXPECT_EQ(2, CountOf(many.body, "<a ")) << many.body;
    EXPECT_EQ(std::string::npos, many.body.find("kbid=3"));

    // The service is detached first, so that no new request picks up an index that is being shut
    // down; the indexes go next and the service itself last. Without it the list page can still
    // search the stored text, but the suggestions stay empty.
    Store()->searchService = nullptr;
    ShutdownSearchIndexes(&service, Store());
    DestroySearchService(&service);
    EXPECT_EQ("", Fetch("/?oid=56&q=toner").body) << "no index, no suggestions";
}

// The article holding every word of the search comes first, in the list and
// in the suggestions, whatever its place in the index.
TEST_F(PortalKb, ArticleHoldingAllTheWordsComesFirst)
{
    AddCategory(1, "Printing", 0);
    AddArticle(1, 1, "Toner level", "", "Check the toner level on the settings page");
    AddArticle(2, 1, "Cartridge recycling", "", "Return an empty cartridge in its box");
    AddArticle(3, 1, "Replace the fuser", "", "Replace the fuser when the printer asks");
    // Articles 1, 2 and 3 hold one word of the search each: toner, cartridge and replace. This one
    // holds all three and is added last, so the order of adding cannot be what puts it first.
    AddArticle(4, 1, "Swapping cartridges", "", "Replace the toner cartridge behind the front door");
    SearchService service;
    InitSearchService(&service);
    StartSearchService(&service, Store());
    ASSERT_EQ(kSearchIndexReady, service.kbIndexState.load());
    Store()->searchService = &service;

    for (const char* page : {"/?oid=17&q=replace%20toner%20cartridge", "/?oid=56&q=replace%20toner%20cartridge"}) {
        std::string body = Fetch(page).body;
        size_t best = body.find("kbid=4");
        ASSERT_NE(std::string::npos, best) << page << body;
        EXPECT_EQ(body.find("kbid="), best) << page << body;
    }
    std::string list = Fetch("/?oid=17&q=replace%20toner%20cartridge").body;
    // Holding all the words affects the order, not the selection: the three articles with a single
    // word still count as results.
    EXPECT_NE(std::string::npos, list.find("<strong>4</strong> results for")) << list;
    Store()->searchService = nullptr;
    ShutdownSearchIndexes(&service, Store());
    DestroySearchService(&service);
}

}  // namespace
