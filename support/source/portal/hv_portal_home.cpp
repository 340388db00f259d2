// hv_portal_home.cpp - the portal home page and its knowledge-base rows.
#include "portal/hv_portal_home.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "portal/hv_branding.h"
#include "portal/hv_portal_frame.h"
#include "web/hv_page_template.h"
#include "web/hv_web_request.h"
#include "web/hv_web_resources.h"

namespace {

// Sizes the array of chosen articles as well as limiting the passes over the list, so both change
// together.
constexpr int kPopularArticles = 5;

// These two stand in for an empty half of the knowledge-base block while the other half has rows.
// When both are empty the block is not switched on.
const char kNoCategories[] = "<p class=\"sv-muted-text\">No categories yet.</p>";
const char kNoArticles[] = "<p class=\"sv-muted-text\">No articles yet.</p>";
// A document icon, then the opening of the title span.
const char kPopularIcon[] =
    "\"><span class=\"sv-pop-icon\" aria-hidden=\"true\"><svg viewBox=\"0 0 24 24\" width=\"20\" height=\"20\" "
    "focusable=\"false\"><path fill=\"none\" stroke=\"currentColor\" stroke-width=\"1.8\" stroke-linejoin=\"round\" "
    "d=\"M6 2.5h8l4.5 4.5v14.5H6zM14 2.5V7h4.5M9 12h6M9 16h6\"/></svg></span><span class=\"sv-pop-body\"><span "
    "class=\"sv-pop-title\">";

// All three flags must be clear. Both the category counts and the popular list use this test, so
// an article left out of one is left out of the other.
bool IsPublicArticle(const KBArticleRowNode* a)
{
    return a->isinternal == 0 && a->ishidden == 0 && a->isdraft == 0;
}

// Null means either that the id is not listed or that its category is internal; the caller treats
// the two alike and shows no name.
const KBCategoryRowNode* FindPublicCategory(const KBCategoryRowList* categories, uint32_t id)
{
    for (const KBCategoryRowNode* c = categories ? categories->first : nullptr; c; c = c->next)
        if (c->kbcatid == id) return c->isinternal == 0 ? c : nullptr;
    return nullptr;
}

// Starts with empty lists and frees both when the scope ends. Rows built from the nodes must
// therefore be finished while this object is alive.
struct ScopedKnowledgeBase {
    KBCategoryRowList categories = {};
    KBArticleRowList articles = {};
    ~ScopedKnowledgeBase()
    {
        FreeKBCategoryRowList(&categories);
        FreeKBArticleRowList(&articles);
    }
};

}  // namespace

void BuildHomeCategoryRows(const KBCategoryRowList* categories, const KBArticleRowList* articles, TextBuffer* out)
{
    char line[96];
    for (const KBCategoryRowNode* c = categories ? categories->first : nullptr; c; c = c->next) {
        if (c->isinternal != 0) continue;
        int count = 0;
        // Walks the whole article list once per public category, so the cost grows with categories
        // times articles. Only articles present in the given list are counted.
        for (const KBArticleRowNode* a = articles ? articles->first : nullptr; a; a = a->next)
            if (a->kbcatid == c->kbcatid && IsPublicArticle(a)) ++count;
        // A category with nothing public in it is left out, so a row never says "0 articles".
        if (count == 0) continue;
        out->AppendCStr("<a class=\"sv-cat-row\" href=\"");
        // The ampersand is written as an entity because the text goes into an href attribute.
        snprintf(line, sizeof line, "/?oid=%d&amp;cat=%u", 17, (unsigned)c->kbcatid);
        out->AppendCStr(line);
        out->AppendCStr("\"><span class=\"sv-cat-row-name\">");
        AppendHtmlEscapedText(out, c->name.CStr());
        out->AppendCStr("</span><span class=\"sv-cat-row-count\">");
        snprintf(line, sizeof line, "%d article%s", count, count == 1 ? "" : "s");
        out->AppendCStr(line);
        out->AppendCStr("</span></a>\n");
    }
}

// Selection by repeated passes: each pass takes the most viewed public article not chosen yet.
// With views 3, 9, 9, 1 in list order, the picks are the second, third, first and fourth, and the
// fifth pass finds nothing. The input lists are not reordered.
void BuildPopularArticleRows(const KBCategoryRowList* categories, const KBArticleRowList* articles, TextBuffer* out)
{
    const KBArticleRowNode* chosen[kPopularArticles] = {nullptr};
    int taken = 0;
    for (; taken < kPopularArticles; ++taken) {
        const KBArticleRowNode* best = nullptr;
        for (const KBArticleRowNode* a = articles ? articles->first : nullptr; a; a = a->next) {
            if (!IsPublicArticle(a)) continue;
            bool used = false;
            // Compares node addresses, not ids, to tell whether this list entry was already taken.
            for (int i = 0; i < taken; ++i) used = used || chosen[i] == a;
            // Strictly more views: on equal counts the earlier listed stays.
            if (!used && (!best || (uint32_t)a->viewcount > (uint32_t)best->viewcount)) best = a;
        }
        // Fewer public articles than places: taken then holds the real number, and the unused
        // slots are not read.
        if (!best) break;
        chosen[taken] = best;
    }
    char link[64];
    for (int i = 0; i < taken; ++i) {
        const KBArticleRowNode* a = chosen[i];
        out->AppendCStr("<a class=\"sv-pop-item\" href=\"");
        snprintf(link, sizeof link, "/?oid=%d&amp;kbid=%llu", 17, (unsigned long long)a->kbid);
        out->AppendCStr(link);
        out->AppendCStr(kPopularIcon);
        AppendHtmlEscapedText(out, a->title.CStr());
        out->AppendCStr("</span><span class=\"sv-pop-meta\">");
        // An article whose category is internal or not listed still appears, with an empty
        // category line, so the internal name does not reach the page.
        if (const KBCategoryRowNode* c = FindPublicCategory(categories, a->kbcatid))
            AppendHtmlEscapedText(out, c->name.CStr());
        out->AppendCStr("</span></span></a>\n");
    }
}

// Ignores any other page id without answering. Otherwise the rows are built first, the template is
// filled, and the page is sent before anything it uses is released.
void HandlePortalHome(uint32_t pageId, WebRequest* request)
{
    if (pageId != 11 || !request) return;
    SupportStore* store = request->context.store;
    ScopedKnowledgeBase kb;
    if (store) {
        // A failed read leaves its list empty: the page shows no knowledge base.
        store->ListKBCategories(&kb.categories);
        store->ListKBArticles(0, 0, 0, nullptr, &kb.articles);
    }
    TextBuffer catrows, poplist;
    catrows.Init();
    poplist.Init();
    BuildHomeCategoryRows(&kb.categories, &kb.articles, &catrows);
    BuildPopularArticleRows(&kb.categories, &kb.articles, &poplist);

    const char* text = nullptr;
    LoadWebResource("WEB_HVASKER_MAINSUPPORT_PAGE_ALL", &text);
    PageTemplate* page = ParsePageTemplate(nullptr, text, strlen(text));
    // Filled by ApplyPortalBranding, then read twice: showchat decides about the launcher, and
    // SendPortalPage uses the rest to wrap the page. Branding must come before both.
    CustomPageFrame frame;
    frame.Init();
    ApplyPortalBranding(page, store, 0, &frame);
    SetChatPresence(page, store, frame.showchat);
    // Popular rows can exist without category rows, for example when the only public article lies
    // in an internal category. The filler text then takes the place of the missing half.
    if (catrows.Length() > 0 || poplist.Length() > 0) {
        page->Set("homekb", "");
        if (catrows.Length() == 0) catrows.AppendCStr(kNoCategories);
        if (poplist.Length() == 0) poplist.AppendCStr(kNoArticles);
    }
    page->Set("catrows", catrows.CStr());
    page->Set("poplist", poplist.CStr());
    size_t length = 0;
    // Checked after the fillers are appended, so a failure there counts too. Rendering is skipped
    // in that case, and the null result leads to the out-of-memory answer.
    char* html = catrows.Failed() || poplist.Failed() ? nullptr : page->Render(&length);
    // A list cut short by a failed allocation is never shown as if complete.
    if (!html || length > (size_t)TextBuffer::kMaxLength)
        SendOutOfMemoryPage(request, "portal home page");
    else
        SendPortalPage(request, html, (int32_t)length, &frame);
    // Also reached with null after a skipped or failed rendering, which free accepts.
    free(html);
    FreePageTemplate(page);
    frame.Free();
    catrows.Release();
    poplist.Release();
}
