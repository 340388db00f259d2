// hv_portal_kb.cpp - the knowledge-base pages and suggestions of the portal.
#include "portal/hv_portal_kb.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "portal/hv_form_checks.h"
#include "portal/hv_kb_text.h"
#include "portal/hv_portal_content_page.h"
#include "portal/hv_portal_frame.h"
#include "search/hv_search_service.h"
#include "search/hv_searches.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_request.h"

namespace {

constexpr int kPageKb = 17;
constexpr int kListHits = 50;
constexpr int kSuggestHits = 8;
// Lower than kSuggestHits because hits can be dropped when their article is gone or not public;
// the surplus gives the links a chance to be filled anyway.
constexpr int kSuggestLinks = 3;
// Used twice: as the number of characters HasSearchableRun looks at, and as the limit for cutting
// the text before the search.
constexpr int32_t kSuggestQueryMax = 300;
constexpr int32_t kExcerptMax = 160;

// One answer for a malformed id, an unknown article, one that is not public, and a missing store.
// The visitor cannot tell from it whether a withheld article exists.
const char kUnavailable[] =
    "<div class=\"sv-status-head\"><h1>That article isn't available</h1><p class=\"sv-muted-text\">The link may be "
    "out of date, or the article may have been withdrawn.</p></div><div class=\"sv-card\"><p><a "
    "href=\"/?oid=17\">&larr; Back to the knowledge base</a></p><p>Still stuck? <a href=\"/?oid=14\">Submit a "
    "request</a> and our team will help.</p></div>";
const char kNoMatch[] =
    "<div class=\"sv-card sv-empty\"><h3>No articles match</h3><p>Send us the question directly and we'll reply "
    "soon.</p><a class=\"sv-btn sv-btn--primary\" href=\"/?oid=14\">Submit a request</a></div>";

struct ScopedKb {
    KBCategoryRowList categories = {};
    KBArticleRowList articles = {};
    ~ScopedKb()
    {
        FreeKBCategoryRowList(&categories);
        FreeKBArticleRowList(&articles);
    }
};
// The row is cleared before any read, because the destructor frees its strings even when the read
// failed or never happened.
struct ScopedArticle {
    KBArticleRow row;
    ScopedArticle() { ClearKBArticleRow(&row); }
    ~ScopedArticle() { FreeKBArticleRowStrings(&row); }
};

// Must hold for every article shown here. Rows read by id are not filtered by the store call, so
// each such read in this code is followed by this test.
bool IsPublic(const KBArticleRow* a)
{
    return a->isinternal == 0 && a->ishidden == 0 && a->isdraft == 0;
}

// Digits only (at most 20), saturating; 0 for anything else.
uint64_t ParseUnsigned(const char* text, uint64_t max)
{
    // Zero doubles as "no id" for the callers, so an empty, overlong or non-numeric value behaves
    // like an absent one. Leading zeros count towards the 20 characters.
    if (!text || !*text || strlen(text) > 20) return 0;
    uint64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (!isdigit((unsigned char)*p)) return 0;
        unsigned d = (unsigned)(*p - '0');
        // Tests before multiplying, so value cannot wrap. With max 4294967295 and value 429496729,
        // a digit 5 passes and gives exactly max, while a digit 6 is over the limit and returns
        // max.
        if (value > (max - d) / 10) return max;
        value = value * 10 + d;
    }
    return value;
}

// The category's name when it is listed and shown; else null.
const char* ShownCategoryName(const KBCategoryRowList* categories, uint32_t id)
{
    // The first entry with this id decides. Callers hand the null on to AppendHtmlEscapedText,
    // which writes nothing for it, so an internal category leaves its label empty.
    for (const KBCategoryRowNode* c = categories->first; c; c = c->next)
        if (c->kbcatid == id) return c->isinternal == 0 ? c->name.CStr() : nullptr;
    return nullptr;
}

// Accepts a null store or a store without a search service. Callers must ask this before SearchKB,
// since they pass the service on unchecked.
bool SearchReady(SupportStore* store)
{
    return store && store->searchService && store->searchService->kbIndexState.load() == kSearchIndexReady;
}

// Declared separately to carry the attribute, which lets the compiler check the arguments against
// the format string.
void AppendLink(TextBuffer* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// For short markup with numbers and already joined words. Text is cut at 511 bytes, so names and
// titles of free length are appended separately, through the escaping function.
void AppendLink(TextBuffer* out, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so a cut text must be appended
    // with the buffer's size instead.
    if (n > 0) out->Append(text, n < (int)sizeof text ? n : (int)sizeof text - 1);
}

// The address and the label are written as they stand and must already be valid HTML. The last
// argument is the opposite: it is passed raw and escaped here, and null leaves it out.
void AppendBackRow(TextBuffer* out, const char* href, const char* label, const char* escapedName)
{
    out->AppendCStr("<div class=\"sv-container sv-backrow\"><a class=\"sv-btn sv-btn--ghost sv-back\" href=\"");
    out->AppendCStr(href);
    out->AppendCStr("\">&larr; ");
    out->AppendCStr(label);
    if (escapedName) AppendHtmlEscapedText(out, escapedName);
    out->AppendCStr("</a></div>");
}

// Paragraphs end at a line feed followed (after carriage returns) by another.
void AppendParagraphs(TextBuffer* out, const char* text, const KbHighlightSlot* words, int count)
{
    // Single line feeds stay inside a paragraph, where the pre-line style shows them as breaks.
    // "a\nb\n\nc" gives two paragraphs, "a\nb" and "c".
    const char* p = text ? text : "";
    TextBuffer piece;
    piece.Init();
    piece.flags |= TextBuffer::kKeepStorage;  // reused for every paragraph
    while (*p) {
        while (*p == '\r' || *p == '\n') ++p;
        if (!*p) break;
        const char* end = p;
        for (;;) {
            const char* lf = strchr(end, '\n');
            if (!lf) {
                // No further line feed: the rest of the text is the last paragraph.
                end = p + strlen(p);
                break;
            }
            const char* after = lf + 1;
            while (*after == '\r') ++after;
            // A line feed at the very end of the text closes the paragraph too, so no empty line
            // is shown after it.
            if (*after == '\n' || !*after) {
                end = lf;
                break;
            }
            // A single line feed: the search goes on behind it, still within the same paragraph.
            end = lf + 1;
        }
        piece.Assign(p, (int32_t)(end - p));
        out->AppendCStr("<p style=\"white-space:pre-line;\">");
        AppendHighlighted(out, piece.CStr(), words, count);
        out->AppendCStr("</p>");
        // The loop moves on each time, because p stood on a character other than a line break and
        // end lies behind it. The line breaks left at end are skipped at the top.
        p = end;
    }
    piece.Release();
}

void RenderArticle(SupportStore* store, WebRequest* request, const KBCategoryRowList* categories, int breadcrumb,
                   TextBuffer* out, PortalContentPage* page)
{
    uint64_t kbid = ParseUnsigned(request->GetQueryValue("kbid"), UINT64_MAX);
    ScopedArticle article;
    // The order matters: an id of 0 is not looked up, and the row is tested for being public only
    // after a successful read.
    if (kbid == 0 || store->ReadKBArticleById(kbid, &article.row) != 1 || !IsPublic(&article.row)) {
        out->AppendCStr(kUnavailable);
        // Written as HTML with an entity in it, unlike article titles, which are stored as plain
        // text and escaped on output.
        page->titlePrefix = "Article not available &middot; ";
        return;
    }
    // Placed after the public test, so requests for withheld or unknown articles do not raise a
    // view count.
    store->CountKBArticleView(kbid);
    KbHighlightSlot words[HV_KB_HIGHLIGHT_WORDS];
    const char* q = request->GetQueryValue("q");
    // Without a q the words stay unset and count is 0, so the highlighting calls below must be
    // given count along with them.
    int count = q ? SplitHighlightWords(q, words) : 0;
    const char* category = ShownCategoryName(categories, article.row.kbcatid);
    const KBArticleRow& a = article.row;

    // One way back is shown, by precedence: the breadcrumb if the branding asks for it, then the
    // search the visitor came from, then the article's category, then the whole knowledge base.
    if (breadcrumb) {
        out->AppendCStr("<nav class=\"sv-breadcrumb\" aria-label=\"Breadcrumb\"><ol><li><a href=\"/\">Home</a></li>"
                        "<li><a href=\"/?oid=17\">Knowledge base</a></li><li aria-current=\"page\">");
        AppendHtmlEscapedText(out, a.title.CStr());
        out->AppendCStr("</li></ol></nav>");
    } else if (count > 0) {
        // The link is rebuilt from the split words, not from the raw query, so it may differ from
        // what the visitor typed.
        char joined[HV_KB_HIGHLIGHT_JOINED], href[400];
        JoinHighlightWords(words, count, joined);
        snprintf(href, sizeof href, "/?oid=%d&amp;q=%s", kPageKb, joined);
        AppendBackRow(out, href, "Back to search results", nullptr);
    } else if (category && *category) {
        // Reached only for a category that may be shown; an internal one yields null and falls
        // through to the general link.
        char href[64];
        snprintf(href, sizeof href, "/?oid=%d&amp;cat=%u", kPageKb, (unsigned)a.kbcatid);
        AppendBackRow(out, href, "Back to ", category);
    } else {
        AppendBackRow(out, "/?oid=17", "Back to the knowledge base", nullptr);
    }

    out->AppendCStr("<article class=\"sv-card sv-article\"><p class=\"sv-eyebrow\">");
    AppendHtmlEscapedText(out, category);
    out->AppendCStr("</p><h1>");
    AppendHighlighted(out, a.title.CStr(), words, count);
    out->AppendCStr("</h1><div class=\"sv-article-meta\"><span>");
    AppendHtmlEscapedText(out, category);
    out->AppendCStr("</span><span>&middot;</span><span>Updated ");
    FormatShortDate(out, a.lastupdated);
    out->AppendCStr("</span></div><p class=\"sv-muted-text\">");
    AppendHighlighted(out, a.summary.CStr(), words, count);
    out->AppendCStr("</p><hr class=\"sv-divider\" /><div class=\"sv-article-body\">");
    AppendParagraphs(out, a.content.CStr(), words, count);
    out->AppendCStr("</div><div class=\"sv-article-cta\"><span class=\"sv-muted-text\">Didn't answer your "
                    "question?</span><a class=\"sv-btn sv-btn--primary\" href=\"/?oid=14\">Submit a request</a>"
                    "</div></article><p><a href=\"/?oid=17\">&larr; Back to knowledge base</a></p>");
}

// The articles of the list: search hits in hit order when the search is ready
// and finds a public one, else the stored list narrowed by the search text.
void CollectArticles(SupportStore* store, uint32_t cat, const char* q, KBArticleRowList* out)
{
    // The index supplies only ids and their order. Each hit is read again from the store, so an
    // article deleted or withdrawn since it was indexed is dropped here.
    if (q[0] && SearchReady(store)) {
        SearchHitList hits;
        SearchKB(store->searchService, q, 0, kListHits, &hits);
        for (const SearchHit* hit = hits.first; hit; hit = hit->next) {
            ScopedArticle a;
            if (store->ReadKBArticleById(hit->id, &a.row) != 1 || !IsPublic(&a.row)) continue;
            // The category is applied after the search has been limited to kListHits. A search
            // within a category can therefore show fewer articles than the category has matches.
            if (cat != 0 && a.row.kbcatid != cat) continue;
            // A node that cannot be allocated is skipped, and the remaining hits are still tried.
            if (KBArticleRowNode* node = AppendKBArticleRow(out)) CopyKBArticleRow(node, &a.row);
        }
        // Hits that were all filtered out count as no result, and the stored list is asked
        // instead. The list is still empty at that point, so the two sources are not mixed.
        if (out->count > 0) return;
    }
    // No usable search: the stored list, narrowed by the text so that a text
    // that matches nothing lists nothing.
    store->ListPublicKBArticles(cat, q, out);
}

void RenderList(SupportStore* store, WebRequest* request, const KBCategoryRowList* categories, TextBuffer* out)
{
    // Saturating at UINT32_MAX keeps the cast from turning a large number into another category's
    // id. A value such as "abc" becomes 0, which means all categories.
    uint32_t cat = (uint32_t)ParseUnsigned(request->GetQueryValue("cat"), UINT32_MAX);
    const char* q = request->GetQueryValue("q");
    if (!q) q = "";
    if (q[0] || cat != 0)
        AppendBackRow(out, "/?oid=17", "Back to the knowledge base", nullptr);
    else
        AppendBackRow(out, "/", "Back to help home", nullptr);
    out->AppendCStr("<div class=\"sv-status-head\"><h1>Knowledge base</h1><p class=\"sv-muted-text\">Search our help "
                    "articles or browse by category.</p></div>");
    out->AppendCStr("<form class=\"sv-kb-search\" action=\"/\" method=\"get\" role=\"search\"><input type=\"hidden\" "
                    "name=\"oid\" value=\"17\"><label class=\"sv-visually-hidden\" for=\"sv-kbsearch\">Search help "
                    "articles</label><input class=\"sv-input\" id=\"sv-kbsearch\" type=\"search\" name=\"q\" value=\"");
    // The query is put back into the search box, inside a quoted attribute, so quotes in it have
    // to be escaped as well.
    AppendHtmlEscapedText(out, q);
    out->AppendCStr("\" placeholder=\"Search help articles...\"><button class=\"sv-btn sv-btn--primary\" "
                    "type=\"submit\">Search</button></form>");
    out->AppendCStr("<div class=\"sv-kb-cats\"><a class=\"sv-btn sv-btn--secondary\" href=\"/?oid=17\">All</a>");
    for (const KBCategoryRowNode* c = categories->first; c; c = c->next) {
        if (c->isinternal != 0) continue;
        AppendLink(out, "<a class=\"sv-btn sv-btn--secondary\" href=\"/?oid=%d&amp;cat=%u\">", kPageKb,
                   (unsigned)c->kbcatid);
        AppendHtmlEscapedText(out, c->name.CStr());
        out->AppendCStr("</a>");
    }
    out->AppendCStr("</div>");

    KBArticleRowList articles = {};
    // The list is collected before the heading is written, because the heading states its count.
    CollectArticles(store, cat, q, &articles);
    int count = articles.count;
    out->AppendCStr("<div class=\"sv-kb-results-head\"><h2 class=\"sv-kb-count\" aria-live=\"polite\">");
    const char* plural = count == 1 ? "" : "s";
    // A search text takes precedence over a category: with both given, the articles are narrowed
    // by both but the heading names only the text.
    if (q[0]) {
        AppendLink(out, "<strong>%d</strong> result%s for &ldquo;", count, plural);
        AppendHtmlEscapedText(out, q);
        out->AppendCStr("&rdquo;");
    } else if (cat != 0) {
        // An unknown or internal category gets the neutral word instead of its name.
        const char* name = ShownCategoryName(categories, cat);
        if (name)
            AppendHtmlEscapedText(out, name);
        else
            out->AppendCStr("Category");
        AppendLink(out, " &middot; <strong>%d</strong> article%s", count, plural);
    } else {
        AppendLink(out, "All articles &middot; <strong>%d</strong>", count);
    }
    out->AppendCStr("</h2></div>");

    // Joined once for all cards, so that every article link carries the words to highlight and
    // RenderArticle can offer the way back to these results. It stays empty without a query, and
    // the links then leave q out.
    char joined[HV_KB_HIGHLIGHT_JOINED] = {0};
    if (q[0]) {
        KbHighlightSlot words[HV_KB_HIGHLIGHT_WORDS];
        JoinHighlightWords(words, SplitHighlightWords(q, words), joined);
    }
    out->AppendCStr("<div class=\"sv-kb-list\">");
    for (const KBArticleRowNode* a = articles.first; a; a = a->next) {
        if (joined[0])
            AppendLink(out, "<a class=\"sv-card\" href=\"/?oid=%d&amp;kbid=%llu&amp;q=%s\">", kPageKb,
                       (unsigned long long)a->kbid, joined);
        else
            AppendLink(out, "<a class=\"sv-card\" href=\"/?oid=%d&amp;kbid=%llu\">", kPageKb,
                       (unsigned long long)a->kbid);
        out->AppendCStr("<span class=\"sv-card-title\">");
        AppendHtmlEscapedText(out, a->title.CStr());
        out->AppendCStr("</span><div class=\"sv-kb-card-meta\"><span>");
        AppendHtmlEscapedText(out, ShownCategoryName(categories, a->kbcatid));
        out->AppendCStr("</span><span>&middot;</span><span>Updated ");
        FormatShortDate(out, a->lastupdated);
        out->AppendCStr("</span></div><div class=\"sv-kb-card-excerpt\">");
        // The summary is preferred; the start of the content is used only when there is none, and
        // an article with neither gets an empty excerpt.
        if (a->summary.Length() > 0) {
            AppendHtmlEscapedText(out, a->summary.CStr());
        } else if (a->content.Length() > 0) {
            // Cut at a character boundary, so that a multi-byte character is not split. The
            // ellipsis follows only if something was left out.
            int32_t keep = CharBoundaryLength(a->content.CStr(), a->content.Length(), kExcerptMax);
            TextBuffer excerpt;
            excerpt.Init();
            excerpt.Assign(a->content.CStr(), keep);
            AppendHtmlEscapedText(out, excerpt.CStr());
            excerpt.Release();
            if (keep < a->content.Length()) out->AppendCStr("&hellip;");
        }
        out->AppendCStr("</div></a>");
    }
    out->AppendCStr("</div>");
    if (count == 0) out->AppendCStr(kNoMatch);
    // This list has no scoped owner as the categories do, so a return added above this line would
    // leak it.
    FreeKBArticleRowList(&articles);
}

// A run of four ASCII letters or digits within the first 300 characters.
bool HasSearchableRun(const char* q)
{
    int chars = 0, run = 0;
    for (const unsigned char* p = (const unsigned char*)q; *p; ++p) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the limit
        // applies to characters rather than bytes. Scanning stops when character 301 begins.
        if ((*p & 0xC0) != 0x80 && ++chars > kSuggestQueryMax) break;
        // Any byte outside ASCII letters and digits resets the run. "vpn1" qualifies, but "abc
        // def" reaches only 3, and so does "café", whose last letter is not ASCII.
        run = *p < 0x80 && isalnum(*p) ? run + 1 : 0;
        if (run >= 4) return true;
    }
    return false;
}

}  // namespace

void HandleKbArticlePage(CWGUIModelViewControllerHV_Index* controller, WebRequest* request)
{
    if (!controller || !request) return;
    SupportStore* store = controller->store;
    ScopedKb kb;
    // A failed read leaves no category buttons and no category names.
    if (store && store->ListKBCategories(&kb.categories) < 0) FreeKBCategoryRowList(&kb.categories);
    TextBuffer body;
    body.Init();
    body.flags |= TextBuffer::kKeepStorage;
    body.Reserve(65536);
    PortalContentPage page("WEB_HVASKER_KB_PAGE_ALL", "knowledge base page");
    // Has to come before the body is built, because RenderArticle is given the frame's breadcrumb
    // setting.
    BeginPortalContentPage(&page, store);
    if (!store)
        body.AppendCStr(kUnavailable);
    else if (request->GetQueryValue("kbid"))
        RenderArticle(store, request, &kb.categories, page.frame.showbreadcrumb, &body, &page);
    else
        RenderList(store, request, &kb.categories, &body);
    // Takes the finished body, which therefore stays allocated until this call has returned.
    FinishPortalContentPage(request, store, &page, &body);
    body.Release();
}

void HandleKbSuggestions(CWGUIModelViewControllerHV_Index* controller, WebRequest* request)
{
    if (!controller || !request) return;
    SupportStore* store = controller->store;
    const char* q = request->GetQueryValue("q");
    TextBuffer links;
    links.Init();
    links.flags |= TextBuffer::kKeepStorage;
    // Cheapest test first: a missing or too short query does not touch the search service. In each
    // of these cases links stays empty and an empty 200 answer follows, which means no
    // suggestions.
    if (q && HasSearchableRun(q) && SearchReady(store)) {
        // The query is copied up to the limit, at a character boundary, because SearchKB is given
        // a terminated string. The copy can be released as soon as the search returns.
        int32_t keep = CharBoundaryLength(q, (int32_t)strlen(q), kSuggestQueryMax);
        TextBuffer query;
        query.Init();
        query.Assign(q, keep);
        SearchHitList hits;
        SearchKB(store->searchService, query.CStr(), 0, kSuggestHits, &hits);
        query.Release();
        int made = 0;
        // Counts links made, not hits seen, so a dropped hit is replaced by the next one while
        // hits remain.
        for (const SearchHit* hit = hits.first; hit && made < kSuggestLinks; hit = hit->next) {
            // Declared inside the loop, so each article's strings are freed before the next hit is
            // read, including when the hit is skipped.
            ScopedArticle a;
            if (store->ReadKBArticleById(hit->id, &a.row) != 1 || !IsPublic(&a.row)) continue;
            AppendLink(&links,
                       "<a class=\"sv-suggest-link\" href=\"/?oid=%d&amp;kbid=%llu\" target=\"_blank\" "
                       "rel=\"noopener\">",
                       kPageKb, (unsigned long long)a.row.kbid);
            AppendHtmlEscapedText(&links, a.row.title.CStr());
            links.AppendCStr(" &rarr;</a>");
            ++made;
        }
    }
    // An incomplete list could end in the middle of a tag, so it is replaced by the 500 answer.
    if (links.Failed())
        SendOutOfMemoryPage(request, "knowledge base suggestions");
    else
        request->SendHtml(links.CStr(), links.Length());
    links.Release();
}
