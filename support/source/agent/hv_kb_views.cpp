// hv_kb_views.cpp - the knowledge-base panel's views. Lists, counts, search
// and the top-4 choices are scans over the in-memory article list.
#include "agent/hv_kb_views.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/hv_html_escape.h"
#include "db/hv_support_store.h"
#include "web/hv_web_request.h"

// Turns a filled KbPanel into HTML appended to the caller's buffer, without changing the panel.
// The tree, home page and lists work from the panel's categories and articles, while the read view
// and the editor fetch one full article by id through panel->store and free its strings before
// returning. Stored or typed text goes through Esc or EscC; markup, class names and numbers are
// appended raw. The page moves on through data-kbnav values (empty, cat=, kbid=, edit=) and
// data-kbform forms whose checkaction field names the change. One listable rule feeds counts,
// search and lists, so their numbers agree.
KbPostedArticle::~KbPostedArticle()
{
    title.Release();
    summary.Release();
    tags.Release();
    content.Release();
}

// Frees the typed name once the refused form has been drawn. RenderKbCategoryTree only reads the
// struct through a pointer, so it must outlive that call.
KbPostedCategory::~KbPostedCategory()
{
    name.Release();
}

namespace {

// Null and empty buffers add nothing, so callers can pass optional fields without a check of their
// own.
void Esc(TextBuffer* out, const TextBuffer* text)
{
    if (text && text->length > 0) AppendHtmlEscaped(out, text->data, text->length);
}

// The same for a zero-terminated string; the search text and the title suggested for a new article
// come this way.
void EscC(TextBuffer* out, const char* text)
{
    if (text && *text) AppendHtmlEscaped(out, text, static_cast<int32_t>(strlen(text)));
}

// Formats into a fixed buffer, so a result longer than 511 bytes is cut. That is enough for short
// markup with numbers; article or category text belongs in Esc instead. The caller owns the
// va_list and must end it.
void VNum(TextBuffer* out, const char* format, va_list values)
{
    char text[512];
    vsnprintf(text, sizeof text, format, values);
    out->AppendCStr(text);
}

// Ids and counts travel as unsigned long long with %llu. The compiler checks
// every format against its value, and this file is built with -Werror=format:
// a %u, %d or %lu would print only part of a 64-bit id on some platforms.
__attribute__((format(printf, 2, 3))) void Num(TextBuffer* out, const char* format, ...)
{
    va_list values;
    va_start(values, format);
    VNum(out, format, values);
    va_end(values);
}

// Leaves the link open: the caller adds the escaped link text and then the closing tag. cls and
// the formatted nav value are written unescaped, so pass only constants and numbers.
__attribute__((format(printf, 3, 4))) void NavLink(TextBuffer* out, const char* cls, const char* nav, ...)
{
    out->AppendCStr("<a href=\"#\" class=\"");
    out->AppendCStr(cls);
    out->AppendCStr("\" data-kbnav=\"");
    va_list values;
    va_start(values, nav);
    VNum(out, nav, values);
    va_end(values);
    out->AppendCStr("\">");
}

// Gives an empty string for an unknown id, so an article without a listed category simply shows no
// name. The pointer belongs to the category list and must not be freed.
const char* CategoryName(const KbPanel* panel, uint32_t kbcatid)
{
    const KBCategoryRowNode* c = FindKbCategory(panel->categories, kbcatid);
    return c ? c->name.CStr() : "";
}

// Looks one level up only, not through grandparents. The test for parent 0 matters because
// top-level categories carry parentid 0: without it, every one of them would count as a child of
// "no category".
bool IsChildOf(const KbPanel* panel, uint32_t kbcatid, uint32_t parent)
{
    const KBCategoryRowNode* c = FindKbCategory(panel->categories, kbcatid);
    return c && c->parentid == parent && parent != 0;
}

// Scans the whole list, as children are linked only by their parentid and may stand anywhere in
// it.
bool HasChildren(const KbPanel* panel, uint32_t kbcatid)
{
    for (const KBCategoryRowNode* c = panel->categories ? panel->categories->first : nullptr; c; c = c->next)
        if (c->parentid == kbcatid) return true;
    return false;
}

// Each action is a small form of its own, posting checkaction and kbid. action and label are
// appended unescaped, so they must be constants as in RenderKbArticleView.
void ActionForm(TextBuffer* out, const char* action, uint64_t kbid, const char* label)
{
    out->AppendCStr("<form class=\"kb-act\" data-kbform><input type=\"hidden\" name=\"checkaction\" value=\"");
    out->AppendCStr(action);
    out->AppendCStr("\"><input type=\"hidden\" name=\"kbid\" value=\"");
    Num(out, "%llu", (unsigned long long)kbid);
    out->AppendCStr("\"><button type=\"submit\" class=\"om-btn\">");
    out->AppendCStr(label);
    out->AppendCStr("</button></form>");
}

// The empty data-kbnav is the same value the "All articles" link carries. The label is written
// raw, which also lets it hold entities.
void BackLink(TextBuffer* out, const char* label)
{
    out->AppendCStr("<p><a href=\"#\" class=\"kb-back\" data-kbnav=\"\">");
    out->AppendCStr(label);
    out->AppendCStr("</a></p>");
}

// The not yet chosen listable article with the highest key (viewcount or
// lastupdated), the earlier in list order on ties.
const KBArticleRowNode* PickTop(const KbPanel* panel, const KBArticleRowNode** chosen, int chosenCount, bool byViews)
{
    const KBArticleRowNode* best = nullptr;
    for (const KBArticleRowNode* a = panel->articles ? panel->articles->first : nullptr; a; a = a->next) {
        if (!IsListableKbArticle(a, panel->sid)) continue;
        bool taken = false;
        // chosen holds list pointers, so comparing addresses is enough to tell articles apart.
        // With at most four entries this inner loop stays short.
        for (int i = 0; i < chosenCount; ++i) taken = taken || chosen[i] == a;
        if (taken) continue;
        // The strict comparison is what keeps the earlier article on a tie; with >= the later one
        // would win.
        if (!best || (byViews ? a->viewcount > best->viewcount : a->lastupdated > best->lastupdated)) best = a;
    }
    return best;
}

}  // namespace

// A null article is not visible. Only drafts depend on the author: published and agents-only
// articles are open to every sid. Removed articles pass too, which lets RenderKbArticleView show
// them with a restore button.
bool IsVisibleKbArticle(const KBArticleRow* article, uint64_t sid)
{
    return article && (!article->isdraft || article->authorid == sid);
}

// The stricter rule for everything that counts or lists. Use it, not IsVisibleKbArticle, in any
// new scan, or the figures in the tree and on the home page would no longer match the lists.
bool IsListableKbArticle(const KBArticleRow* article, uint64_t sid)
{
    return IsVisibleKbArticle(article, sid) && !article->ishidden;
}

// Counts UTF-16 units because the maxlength of an HTML input does too. An accented letter of two
// UTF-8 bytes is one unit, an emoji of four bytes is two. A text exactly at the limit is accepted,
// and null is never over it.
bool IsOverUtf16Limit(const char* text, int32_t length, int32_t limit)
{
    return text && Utf16Length(text, length) > limit;
}

// Compares byte by byte at every start position. Only A to Z in the text are folded, so accented
// letters match only in the same case, and a needle holding a capital can never match. "VPN Setup"
// contains "n s", found at offset 2. An empty needle matches nothing.
bool ContainsFolded(const TextBuffer* text, const char* needle, int32_t needleLength)
{
    if (!needle || needleLength <= 0 || !text || text->length < needleLength) return false;
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text->data);
    // The bound keeps t[i + k] inside the text: with 9 bytes and a needle of 5, the last start is
    // 4.
    for (int32_t i = 0; i + needleLength <= text->length; ++i) {
        int32_t k = 0;
        while (k < needleLength) {
            unsigned char c = t[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
            // Both sides are compared as unsigned char, so bytes from 0x80 up compare alike
            // whether or not plain char is signed.
            if (c != static_cast<unsigned char>(needle[k])) break;
            ++k;
        }
        if (k == needleLength) return true;
    }
    return false;
}

// Gives a form like "Mar 05" for earlier days, without the year, and "today 02:07 PM" from
// todayStart on; a time in the future also reads as today. The clock uses the process's local time
// zone, so todayStart must be the start of the day in that same zone.
void FormatKbUpdatedTime(TextBuffer* out, int64_t seconds, int64_t todayStart)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm local;
    // A time that cannot be converted adds nothing, leaving the surrounding words to stand alone.
    if (!localtime_r(&t, &local)) return;
    char text[64];
    size_t n;
    if (seconds < todayStart) {
        n = strftime(text, sizeof text, "%b %d", &local);
    } else {
        char clock[32];
        strftime(clock, sizeof clock, "%I:%M %p", &local);
        n = static_cast<size_t>(snprintf(text, sizeof text, "today %s", clock));
    }
    // strftime gives 0 when its text does not fit, while snprintf gives the length it would have
    // needed. The two tests cover both cases, so Append never gets a length beyond the buffer.
    if (n > 0 && n < sizeof text) out->Append(text, static_cast<int32_t>(n));
}

// A null list or an unknown id gives null, and callers rely on both. The node returned belongs to
// the list, so it is valid only as long as the list is.
const KBCategoryRowNode* FindKbCategory(const KBCategoryRowList* categories, uint32_t kbcatid)
{
    for (const KBCategoryRowNode* c = categories ? categories->first : nullptr; c; c = c->next)
        if (c->kbcatid == kbcatid) return c;
    return nullptr;
}

// The order of the tests is the rule: removed articles get no chip, and draft wins over internal.
// An article with both isdraft and isinternal set shows "Draft", just as the editor preselects
// "Save as draft" for it.
void AppendKbVisibilityChip(TextBuffer* out, const KBArticleRow* article)
{
    if (!article || article->ishidden) return;
    if (article->isdraft)
        out->AppendCStr("<span class=\"kb-chip kb-chip--draft\">Draft</span>");
    else if (article->isinternal)
        out->AppendCStr("<span class=\"kb-chip kb-chip--int\">Agents only</span>");
    else
        out->AppendCStr("<span class=\"kb-chip kb-chip--pub\">Published</span>");
}

// Options keep the order of the list, and a child is shown as "Parent / Child". If its parent is
// not in the list, the slash stays and only the parent's name is left out. Nothing is marked when
// selected is not found, so the caller must handle that case.
void RenderKbCategoryOptions(TextBuffer* out, const KBCategoryRowList* categories, uint32_t selected)
{
    for (const KBCategoryRowNode* c = categories ? categories->first : nullptr; c; c = c->next) {
        Num(out, "<option value=\"%llu\"", (unsigned long long)c->kbcatid);
        if (c->kbcatid == selected) out->AppendCStr(" selected");
        out->AppendChar('>');
        if (c->parentid != 0) {
            const KBCategoryRowNode* p = FindKbCategory(categories, c->parentid);
            if (p) Esc(out, &p->name);
            out->AppendCStr(" / ");
        }
        Esc(out, &c->name);
        out->AppendCStr("</option>");
    }
}

// Counts direct members only; children are added by CountKbArticlesUnder.
int CountKbArticlesInCategory(const KbPanel* panel, uint32_t kbcatid)
{
    int n = 0;
    for (const KBArticleRowNode* a = panel->articles ? panel->articles->first : nullptr; a; a = a->next)
        if (a->kbcatid == kbcatid && IsListableKbArticle(a, panel->sid)) ++n;
    return n;
}

// Adds the direct children's articles to the category's own: 3 of its own and children with 2 and
// 4 give 9. Leaving out a category that names itself as parent keeps its articles from being
// counted twice. RenderKbArticleList picks by the same one-level rule, so its heading shows the
// same number.
int CountKbArticlesUnder(const KbPanel* panel, uint32_t kbcatid)
{
    int n = CountKbArticlesInCategory(panel, kbcatid);
    for (const KBCategoryRowNode* c = panel->categories ? panel->categories->first : nullptr; c; c = c->next)
        if (c->parentid == kbcatid && c->kbcatid != kbcatid) n += CountKbArticlesInCategory(panel, c->kbcatid);
    return n;
}

// Draws two levels: top-level categories and their direct children. A category whose parent is
// itself a child, or is not listed, gets no line. The search box and the new-category form belong
// to this column as well.
void RenderKbCategoryTree(TextBuffer* out, const KbPanel* panel, uint32_t selectedCat, const char* q,
                          const KbPostedCategory* posted)
{
    bool searching = q && *q;
    out->AppendCStr("<div class=\"kb-left\"><div class=\"kb-search\"><input type=\"search\" class=\"kb-searchbox\" "
                    "data-kbsearch placeholder=\"Search articles...\" aria-label=\"Search articles\" value=\"");
    if (searching) EscC(out, q);
    out->AppendCStr("\">");
    if (searching) out->AppendCStr("<a href=\"#\" class=\"kb-clear\" data-kbnav=\"\">Clear search</a>");
    out->AppendCStr("</div><nav class=\"kb-tree\">");
    int listable = 0;
    for (const KBArticleRowNode* a = panel->articles ? panel->articles->first : nullptr; a; a = a->next)
        if (IsListableKbArticle(a, panel->sid)) ++listable;
    // While a search is shown, "All articles" must not look selected, although no category is
    // chosen then either.
    bool allSel = selectedCat == 0 && !searching;
    out->AppendCStr(allSel ? "<a href=\"#\" class=\"kb-cat is-sel\" aria-current=\"true\" data-kbnav=\"\">"
                           : "<a href=\"#\" class=\"kb-cat\" data-kbnav=\"\">");
    Num(out, "<span>All articles</span> <span class=\"kb-count\">%llu</span></a>", (unsigned long long)listable);
    // Says so when the list failed to load, since an empty tree would otherwise look like a
    // knowledge base without categories.
    if (!panel->categoriesLoaded)
        out->AppendCStr("<p class=\"om-notice om-notice--err\">The categories could not be loaded - reload to try "
                        "again.</p>");
    for (const KBCategoryRowNode* c = panel->categories ? panel->categories->first : nullptr; c; c = c->next) {
        if (c->parentid != 0) continue;
        bool children = HasChildren(panel, c->kbcatid);
        // A group opens when it or one of its children is selected, so the selected line is never
        // inside a closed group. A category without children never counts as expanded and gets a
        // plain spacer for its toggle.
        bool expanded = children && (selectedCat == c->kbcatid || IsChildOf(panel, selectedCat, c->kbcatid));
        out->AppendCStr(expanded ? "<div class=\"kb-catgroup is-expanded\">" : "<div class=\"kb-catgroup\">");
        if (children)
            out->AppendCStr(expanded ? "<button type=\"button\" class=\"kb-chev\" data-kbchev aria-expanded=\"true\" "
                                       "aria-label=\"Toggle category\"></button>"
                                     : "<button type=\"button\" class=\"kb-chev\" data-kbchev aria-expanded=\"false\" "
                                       "aria-label=\"Toggle category\"></button>");
        else
            out->AppendCStr("<span class=\"kb-chev kb-chev--none\"></span>");
        bool sel = selectedCat == c->kbcatid;
        out->AppendCStr(sel ? "<a href=\"#\" class=\"kb-cat is-sel\" aria-current=\"true\" "
                            : "<a href=\"#\" "
                              "class=\"kb-cat\" ");
        Num(out, "data-kbnav=\"cat=%llu\"><span>", (unsigned long long)c->kbcatid);
        Esc(out, &c->name);
        // The parent's figure includes its children, while each child line below shows only its
        // own articles.
        Num(out, "</span> <span class=\"kb-count\">%llu</span></a>",
            (unsigned long long)(CountKbArticlesUnder(panel, c->kbcatid)));
        if (children) {
            out->AppendCStr("<div class=\"kb-children\">");
            for (const KBCategoryRowNode* k = panel->categories->first; k; k = k->next) {
                if (k->parentid != c->kbcatid) continue;
                bool ksel = selectedCat == k->kbcatid;
                out->AppendCStr(ksel ? "<a href=\"#\" class=\"kb-cat kb-cat--child is-sel\" aria-current=\"true\" "
                                     : "<a href=\"#\" class=\"kb-cat kb-cat--child\" ");
                Num(out, "data-kbnav=\"cat=%llu\"><span>", (unsigned long long)k->kbcatid);
                Esc(out, &k->name);
                Num(out, "</span> <span class=\"kb-count\">%llu</span></a>",
                    (unsigned long long)(CountKbArticlesInCategory(panel, k->kbcatid)));
            }
            out->AppendCStr("</div>");
        }
        out->AppendCStr("</div>");
    }
    out->AppendCStr("</nav>");
    if (panel->mayEdit) {
        // After a refused save the form starts open, so the agent sees the values again instead of
        // a closed summary line.
        out->AppendCStr(posted ? "<details class=\"kb-newcat\" open>" : "<details class=\"kb-newcat\">");
        out->AppendCStr("<summary>+ New category</summary><form data-kbform><input type=\"hidden\" "
                        "name=\"checkaction\" value=\"addcat\"><label>Name <input type=\"text\" name=\"catname\" "
                        "required maxlength=\"624\" value=\"");
        if (posted) Esc(out, &posted->name);
        out->AppendCStr("\"></label><label>Parent <select name=\"catparent\"><option value=\"0\">Top level</option>");
        uint32_t parent = posted ? posted->parent : 0;
        if (parent != 0 && !FindKbCategory(panel->categories, parent) && !panel->categoriesLoaded)
            Num(out,
                "<option value=\"%llu\" selected>Under: the category chosen before (the list could not be "
                "loaded)</option>",
                (unsigned long long)parent);
        for (const KBCategoryRowNode* c = panel->categories ? panel->categories->first : nullptr; c; c = c->next) {
            // Only top-level categories are offered as parent, which keeps new categories within
            // the two levels the tree can draw.
            if (c->parentid != 0) continue;
            Num(out, "<option value=\"%llu\"", (unsigned long long)c->kbcatid);
            if (c->kbcatid == parent) out->AppendCStr(" selected");
            out->AppendCStr(">Under: ");
            Esc(out, &c->name);
            out->AppendCStr("</option>");
        }
        out->AppendCStr("</select></label><label><input type=\"checkbox\" name=\"catinternal\" value=\"1\"");
        if (posted && posted->internal) out->AppendCStr(" checked");
        out->AppendCStr("> Agents-only category</label><button type=\"submit\" class=\"om-btn\">Create "
                        "category</button></form></details>");
    }
    out->AppendCStr("</div>");
}

// Every part applies the listable rule on its own scan, so removed articles and other agents'
// drafts add neither to the figures nor to the sections.
void RenderKbHome(TextBuffer* out, const KbPanel* panel)
{
    int total = 0, published = 0;
    unsigned long views = 0;
    for (const KBArticleRowNode* a = panel->articles ? panel->articles->first : nullptr; a; a = a->next) {
        if (!IsListableKbArticle(a, panel->sid)) continue;
        ++total;
        // Agents-only articles count in the total but not as published to members.
        if (!a->isdraft && !a->isinternal) ++published;
        views += a->viewcount;
    }
    out->AppendCStr("<div class=\"kb-home\"><p class=\"kb-health\">");
    Num(out, "<b class=\"om-tnum\">%llu</b> articles &middot; ", (unsigned long long)total);
    Num(out, "<b class=\"om-tnum\">%llu</b> published to members &middot; ", (unsigned long long)published);
    Num(out, "<b class=\"om-tnum\">%llu</b> total views</p>", (unsigned long long)views);

    out->AppendCStr("<section class=\"kb-sec\"><h3>Needs attention</h3>");
    int attention = 0;
    for (const KBArticleRowNode* a = panel->articles ? panel->articles->first : nullptr; a; a = a->next) {
        // Takes drafts and flagged articles. Because the list rule already drops foreign drafts,
        // the drafts named here are the agent's own.
        if (!IsListableKbArticle(a, panel->sid) || (!a->isdraft && !a->needsupdate)) continue;
        ++attention;
        out->AppendCStr("<div class=\"kb-attn\">");
        // An article that is both a draft and flagged appears once, with the update tag and the
        // matching hint.
        if (a->needsupdate)
            out->AppendCStr("<span class=\"kb-tag-update kb-tag--wide\">needs update</span> ");
        else
            out->AppendCStr("<span class=\"kb-chip kb-chip--draft\">Draft</span> ");
        NavLink(out, "kb-title", "kbid=%llu", (unsigned long long)a->kbid);
        Esc(out, &a->title);
        out->AppendCStr("</a> <span class=\"om-muted\">");
        out->AppendCStr(a->needsupdate ? "Flagged as possibly outdated &mdash; review and update it."
                                       : "Draft &mdash; finish it and publish so members can see it.");
        out->AppendCStr("</span></div>");
    }
    if (attention == 0)
        out->AppendCStr("<p class=\"om-empty\">Nothing needs attention &mdash; no drafts or flagged articles.</p>");
    out->AppendCStr("</section>");

    for (int pass = 0; pass < 2; ++pass) {
        bool byViews = pass == 0;
        out->AppendCStr(byViews ? "<section class=\"kb-sec\"><h3>Most used</h3>"
                                : "<section class=\"kb-sec\"><h3>Recently updated</h3>");
        const KBArticleRowNode* chosen[4] = {nullptr, nullptr, nullptr, nullptr};
        int n = 0;
        // Each round picks the best article left, so the rows come out in falling order without
        // sorting the shared list. View counts 7, 9, 9, 2 give the second, third, first and fourth
        // article. With fewer than four listable articles PickTop returns null and the loop ends
        // early.
        while (n < 4) {
            const KBArticleRowNode* a = PickTop(panel, chosen, n, byViews);
            if (!a) break;
            chosen[n++] = a;
            out->AppendCStr("<div class=\"kb-top\">");
            NavLink(out, "kb-title", "kbid=%llu", (unsigned long long)a->kbid);
            Esc(out, &a->title);
            out->AppendCStr("</a> <span class=\"om-muted\">");
            if (byViews) {
                Num(out, "%llu views", (unsigned long long)a->viewcount);
            } else {
                out->AppendCStr("updated ");
                FormatKbUpdatedTime(out, a->lastupdated, panel->todayStart);
            }
            out->AppendCStr("</span></div>");
        }
        // Both passes choose from the same articles, so they are empty together; the message is
        // printed for the first one only.
        if (n == 0 && byViews) out->AppendCStr("<p class=\"om-empty\">No articles yet.</p>");
        out->AppendCStr("</section>");
    }

    out->AppendCStr("<section class=\"kb-sec\"><h3>Browse by category</h3><div class=\"kb-cards\">");
    for (const KBCategoryRowNode* c = panel->categories ? panel->categories->first : nullptr; c; c = c->next) {
        if (c->parentid != 0) continue;
        Num(out, "<a href=\"#\" class=\"kb-card\" data-kbnav=\"cat=%llu\"><b>", (unsigned long long)c->kbcatid);
        Esc(out, &c->name);
        int count = CountKbArticlesUnder(panel, c->kbcatid);
        char text[64];
        snprintf(text, sizeof text, "</b> <span>%d article%s</span>", count, count == 1 ? "" : "s");
        out->AppendCStr(text);
        // Finds the most viewed article of the category and its direct children, the same set the
        // count covers. It starts at null rather than at a view count of 0, so an article nobody
        // has viewed can still be the top one.
        const KBArticleRowNode* top = nullptr;
        for (const KBArticleRowNode* a = panel->articles ? panel->articles->first : nullptr; a; a = a->next) {
            if (!IsListableKbArticle(a, panel->sid)) continue;
            if (a->kbcatid != c->kbcatid && !IsChildOf(panel, a->kbcatid, c->kbcatid)) continue;
            if (!top || a->viewcount > top->viewcount) top = a;
        }
        if (top) {
            out->AppendCStr(" <span class=\"kb-cardtop\">Top: ");
            Esc(out, &top->title);
            out->AppendCStr("</span>");
        }
        out->AppendCStr("</a>");
    }
    out->AppendCStr("</div></section></div>");
}

// The caller decides whether the article may be listed; nothing is checked here. The whole row is
// one button, which is why it holds only spans.
void RenderKbArticleRow(TextBuffer* out, const KbPanel* panel, const KBArticleRow* a)
{
    Num(out, "<button type=\"button\" class=\"kb-row\" data-kbnav=\"kbid=%llu\"><span class=\"kb-rowtitle\">",
        (unsigned long long)a->kbid);
    Esc(out, &a->title);
    out->AppendCStr("</span> ");
    AppendKbVisibilityChip(out, a);
    if (a->needsupdate) out->AppendCStr(" <span class=\"kb-tag-update\">needs update</span>");
    out->AppendCStr("<span class=\"kb-snippet\">");
    // Snippet: from the first non-blank byte, at most 120 bytes, up to an empty line.
    const char* c = a->content.CStr();
    int32_t n = a->content.length, i = 0;
    while (i < n && (c[i] == ' ' || c[i] == '\t' || c[i] == '\r' || c[i] == '\n')) ++i;
    int32_t from = i;
    // Room for 120 bytes of text and three dots, 123 in all. It is not zero-terminated; k carries
    // the length.
    char snippet[124];
    int32_t k = 0;
    for (; i < n && k < 120; ++i) {
        // The first line break has already been copied as a space when the second one ends the
        // snippet: "Ab", an empty line, then "Cd" gives "Ab ...". The test on from keeps c[i - 1]
        // inside the copied part.
        if (c[i] == '\n' && i > from && c[i - 1] == '\n') break;
        unsigned char b = static_cast<unsigned char>(c[i]);
        // Control bytes such as tabs and line breaks become spaces, so the snippet stays on one
        // line.
        snippet[k++] = b < 0x20 ? ' ' : static_cast<char>(b);
    }
    // Cut at a character start: a lead byte without its continuation bytes is no text.
    if (i < n)
        while (k > 0 && i > from && (static_cast<unsigned char>(c[i]) & 0xc0) == 0x80) {
            --i;
            --k;
        }
    // Text is left over, whether the byte limit or an empty line ended the loop. An article that
    // fits completely gets no dots.
    if (i < n) {
        snippet[k++] = '.';
        snippet[k++] = '.';
        snippet[k++] = '.';
    }
    // Escaping comes after cutting, so the limit counts bytes of the article and an entity is
    // never cut in half.
    AppendHtmlEscaped(out, snippet, k);
    out->AppendCStr("</span><span class=\"kb-meta\">");
    EscC(out, CategoryName(panel, a->kbcatid));
    Num(out, " &middot; %llu views &middot; updated ", (unsigned long long)a->viewcount);
    FormatKbUpdatedTime(out, a->lastupdated, panel->todayStart);
    out->AppendCStr("</span></button>");
}

// Rows are drawn into a buffer of their own because the heading, which comes first, needs the
// number of matches. A search covers all listable articles and ignores cat.
void RenderKbArticleList(TextBuffer* out, const KbPanel* panel, const char* q, uint32_t cat)
{
    char needle[kKbSearchNeedleMax + 1];
    int32_t needleLength = 0;
    bool search = q && *q;
    if (search) {
        // Folds the needle as ContainsFolded requires and cuts it at 255 bytes. The heading still
        // shows q as it was typed.
        for (; q[needleLength] && needleLength < kKbSearchNeedleMax; ++needleLength) {
            char b = q[needleLength];
            needle[needleLength] = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : b;
        }
    }
    int matches = 0;
    TextBuffer rows = {};
    for (const KBArticleRowNode* a = panel->articles ? panel->articles->first : nullptr; a; a = a->next) {
        if (!IsListableKbArticle(a, panel->sid)) continue;
        bool hit;
        if (search) {
            const KBCategoryRowNode* c = FindKbCategory(panel->categories, a->kbcatid);
            // One hit in title, summary, tags, content or category name is enough. The text is
            // searched as one run of bytes, not word by word, so "reset password" does not find
            // "password reset".
            hit = ContainsFolded(&a->title, needle, needleLength) ||
                  ContainsFolded(&a->summary, needle, needleLength) || ContainsFolded(&a->tags, needle, needleLength) ||
                  ContainsFolded(&a->content, needle, needleLength) ||
                  (c && ContainsFolded(&c->name, needle, needleLength));
        } else {
            // Includes the direct children of cat. With cat 0 this lists the articles that have no
            // category, because IsChildOf never accepts parent 0.
            hit = a->kbcatid == cat || IsChildOf(panel, a->kbcatid, cat);
        }
        if (!hit) continue;
        ++matches;
        RenderKbArticleRow(&rows, panel, a);
    }
    out->AppendCStr("<div class=\"kb-list\"><h3 class=\"kb-listhd\" aria-live=\"polite\">");
    char text[64];
    if (search) {
        snprintf(text, sizeof text, "%d result%s for &ldquo;", matches, matches == 1 ? "" : "s");
        out->AppendCStr(text);
        EscC(out, q);
        out->AppendCStr("&rdquo;");
    } else {
        EscC(out, CategoryName(panel, cat));
        snprintf(text, sizeof text, " &middot; %d article%s", matches, matches == 1 ? "" : "s");
        out->AppendCStr(text);
    }
    out->AppendCStr("</h3>");
    if (matches == 0) {
        out->AppendCStr("<p class=\"om-empty\">No articles here.</p>");
        if (panel->mayEdit)
            out->AppendCStr("<button type=\"button\" class=\"om-btn\" data-kbnav=\"edit=0\">Write the missing "
                            "article</button>");
    } else {
        out->Append(rows.data, rows.length);
        // If the rows ran out of memory, the page buffer is made to fail as well, so a cut list is
        // not sent under a heading with the full count.
        if (rows.Failed()) out->FailAndFree();
    }
    // Needed on both branches, as this local buffer is released by hand.
    rows.Release();
    out->AppendCStr("</div>");
}

// Reads the article afresh by id instead of taking it from the panel's list. Removed articles are
// shown too, so they can be restored.
void RenderKbArticleView(TextBuffer* out, const KbPanel* panel, uint64_t kbid, uint32_t* openCat)
{
    KBArticleRow a;
    // Must come before the first exit: with kbid 0 nothing is read, yet the strings are still
    // freed.
    ClearKBArticleRow(&a);
    int32_t found = kbid ? panel->store->ReadKBArticleById(kbid, &a) : 0;
    // Another agent's draft gets the same answer as an id that does not exist, so the page does
    // not reveal that it is there.
    if (found != 1 || !IsVisibleKbArticle(&a, panel->sid)) {
        FreeKBArticleRowStrings(&a);
        out->AppendCStr("<p class=\"om-empty\">Article not found.</p>");
        BackLink(out, "Back to all articles");
        return;
    }
    // Written only on success. On the early return the caller's value stays as it was, so it has
    // to be set beforehand.
    if (openCat) *openCat = a.kbcatid;
    out->AppendCStr("<article class=\"kb-article\"><nav class=\"kb-crumb\"><a href=\"#\" data-kbnav=\"\">All "
                    "articles</a>");
    const KBCategoryRowNode* cat = FindKbCategory(panel->categories, a.kbcatid);
    if (cat) {
        const KBCategoryRowNode* parent = cat->parentid ? FindKbCategory(panel->categories, cat->parentid) : nullptr;
        // Prints the parent before the category. A top-level category, or one whose parent is not
        // listed, has a null parent and gives a single step.
        for (const KBCategoryRowNode* c : {parent, cat}) {
            if (!c) continue;
            Num(out, " / <a href=\"#\" data-kbnav=\"cat=%llu\">", (unsigned long long)c->kbcatid);
            Esc(out, &c->name);
            out->AppendCStr("</a>");
        }
    }
    out->AppendCStr("</nav><h2 class=\"kb-arttitle\">");
    Esc(out, &a.title);
    out->AppendCStr("</h2><p class=\"kb-artmeta\">");
    AppendKbVisibilityChip(out, &a);
    out->AppendCStr(" <span>updated ");
    FormatKbUpdatedTime(out, a.lastupdated, panel->todayStart);
    Num(out, " &middot; %llu views</span></p>", (unsigned long long)a.viewcount);
    // A removed article offers none of these buttons; its one action, restoring it, stands in the
    // banner below.
    if (!a.ishidden) {
        out->AppendCStr("<div class=\"kb-actions\">");
        if (panel->mayEdit)
            Num(out, "<button type=\"button\" class=\"om-btn\" data-kbnav=\"edit=%llu\">Edit article</button>",
                (unsigned long long)a.kbid);
        if (panel->mayPublish) {
            // Drafts and agents-only articles both go straight to published. Only an article that
            // is already published gets "Unpublish", which sends agentsonly and not a return to
            // draft.
            if (a.isdraft || a.isinternal)
                ActionForm(out, "publish", a.kbid, "Publish to requestors");
            else
                ActionForm(out, "agentsonly", a.kbid, "Unpublish");
        }
        if (panel->mayEdit) {
            if (a.needsupdate)
                ActionForm(out, "clearupdate", a.kbid, "Clear outdated flag");
            else
                ActionForm(out, "flagupdate", a.kbid, "Flag as outdated");
            ActionForm(out, "hide", a.kbid, "Remove");
        }
        out->AppendCStr("</div>");
    }
    // Tests the flags in the order removed, draft, internal, published, so the banner agrees with
    // the chip. "Only to you" holds because a draft gets this far only for its author.
    out->AppendCStr("<div class=\"kb-banner\">");
    if (a.ishidden) {
        out->AppendCStr("<b>Removed</b> &mdash; hidden from every list. ");
        if (panel->mayEdit) ActionForm(out, "unhide", a.kbid, "Restore it");
    } else if (a.isdraft) {
        out->AppendCStr("<b>Draft</b> &mdash; visible only to you until published.");
    } else if (a.isinternal) {
        out->AppendCStr("<b>Agents only</b> &mdash; not visible to requestors in the member help center.");
    } else {
        out->AppendCStr("<b>Published</b> &mdash; requestors can see this article in the member help center.");
    }
    out->AppendCStr("</div>");
    if (a.needsupdate && !a.ishidden)
        out->AppendCStr("<div class=\"kb-banner kb-banner--warn\"><b>May be outdated</b> &mdash; an agent flagged "
                        "this article for review.</div>");
    out->AppendCStr("<div class=\"kb-body\">");
    // The content is escaped, so markup typed into an article shows as plain text.
    Esc(out, &a.content);
    out->AppendCStr("</div><p><a href=\"#\" class=\"kb-back\" data-kbnav=\"\">&larr; Back to all articles</a></p>"
                    "</article>");
    FreeKBArticleRowStrings(&a);
}

// Three sources feed one form: the values of a refused save, a stored article, or an empty new
// one. Posted values win and carry their own editid; the store is not read then, so what the agent
// typed is not replaced by the older text.
void RenderKbArticleEditor(TextBuffer* out, const KbPanel* panel, uint64_t editid, const char* initialTitle,
                           const KbPostedArticle* posted)
{
    KBArticleRow a;
    ClearKBArticleRow(&a);
    bool stored = false;
    if (posted) editid = posted->editid;
    if (editid != 0 && !posted) {
        int32_t found = panel->store->ReadKBArticleById(editid, &a);
        // A failed read is told apart from a missing article, because trying again can help only
        // in the first case.
        if (found < 0) {
            FreeKBArticleRowStrings(&a);
            out->AppendCStr("<p class=\"om-notice om-notice--err\">The article could not be loaded - please try "
                            "again.</p>");
            BackLink(out, "Back to all articles");
            return;
        }
        if (found == 0 || !IsVisibleKbArticle(&a, panel->sid)) {
            FreeKBArticleRowStrings(&a);
            out->AppendCStr("<p class=\"om-empty\">Article not found.</p>");
            BackLink(out, "Back to all articles");
            return;
        }
        stored = true;
    }
    // The pointers refer to posted or to the local row and stay valid until that row is freed at
    // the end. For a new article they are null and the fields stay empty.
    const TextBuffer* title = posted ? &posted->title : stored ? &a.title : nullptr;
    const TextBuffer* summary = posted ? &posted->summary : stored ? &a.summary : nullptr;
    const TextBuffer* tags = posted ? &posted->tags : stored ? &a.tags : nullptr;
    const TextBuffer* content = posted ? &posted->content : stored ? &a.content : nullptr;
    uint32_t kbcatid = posted ? posted->kbcatid : stored ? a.kbcatid : 0;
    // The values index kVis below: 0 publish, 1 agents only, 2 draft. Draft is tested first, so a
    // row with both flags gives 2. A new article starts at 1, so it is not published unless the
    // agent chooses that.
    int32_t vis = posted ? posted->visibility : stored ? (a.isdraft ? 2 : a.isinternal ? 1 : 0) : 1;

    out->AppendCStr("<div class=\"kb-editor\"><h2>");
    out->AppendCStr(editid != 0 ? "Edit article" : "New article");
    out->AppendCStr("</h2><p class=\"om-muted\">Keep it short: what the member sees, then the steps to fix it.</p>"
                    "<form data-kbform><input type=\"hidden\" name=\"checkaction\" value=\"save\">");
    Num(out, "<input type=\"hidden\" name=\"editid\" value=\"%llu\">", (unsigned long long)editid);
    out->AppendCStr("<label for=\"kb-f-title\">Title</label><input type=\"text\" id=\"kb-f-title\" name=\"kbtitle\" "
                    "required maxlength=\"1248\" placeholder=\"e.g. Payroll double-deduction refunds\" value=\"");
    // initialTitle fills the field only for a new article with no posted values. A refused title
    // is shown as sent, even when it was empty.
    if (title)
        Esc(out, title);
    else if (editid == 0)
        EscC(out, initialTitle);
    out->AppendCStr("\"><label for=\"kb-f-cat\">Category</label><select id=\"kb-f-cat\" name=\"kbcatid\"");
    if (!panel->categoriesLoaded) out->AppendCStr(" aria-describedby=\"kb-f-catnote\"");
    out->AppendChar('>');
    // If the article's category has no option, the browser would fall back to "(none)" and the
    // next save would send 0. The extra option keeps the id, and its wording tells a category that
    // has gone from a list that did not load.
    bool listed = kbcatid == 0 || FindKbCategory(panel->categories, kbcatid);
    if (!listed) {
        Num(out, "<option value=\"%llu\" selected>", (unsigned long long)kbcatid);
        out->AppendCStr(panel->categoriesLoaded ? "The current category (no longer listed)"
                                                : "The current category (the category list could not be loaded)");
        out->AppendCStr("</option>");
    }
    // Never marked as selected: with kbcatid 0 it is the first option, which the browser shows by
    // default.
    out->AppendCStr("<option value=\"0\">(none)</option>");
    RenderKbCategoryOptions(out, panel->categories, kbcatid);
    out->AppendCStr("</select>");
    if (!panel->categoriesLoaded)
        out->AppendCStr(kbcatid != 0 ? "<p id=\"kb-f-catnote\" class=\"om-muted\">The category list could not be "
                                       "loaded - the article keeps its category. Reload to choose a different one.</p>"
                                     : "<p id=\"kb-f-catnote\" class=\"om-muted\">The category list could not be "
                                       "loaded - reload to choose a category.</p>");
    out->AppendCStr("<label for=\"kb-f-summary\">Summary</label><input type=\"text\" id=\"kb-f-summary\" "
                    "name=\"kbsummary\" maxlength=\"1248\" placeholder=\"One line members see in search results\" "
                    "value=\"");
    if (summary) Esc(out, summary);
    out->AppendCStr("\"><fieldset class=\"kb-vis\">");
    static const char* const kVis[3][2] = {
        {"pub", "Publish to requestors"}, {"int", "Agents only"}, {"draft", "Save as draft"}};
    // The position in kVis is the visibility number, so the entries must keep their order; the
    // form itself sends the short word.
    for (int v = 0; v < 3; ++v) {
        out->AppendCStr("<label><input type=\"radio\" name=\"kbvis\" value=\"");
        out->AppendCStr(kVis[v][0]);
        out->AppendChar('"');
        if (v == vis) out->AppendCStr(" checked");
        out->AppendCStr("> ");
        out->AppendCStr(kVis[v][1]);
        out->AppendCStr("</label>");
    }
    out->AppendCStr("</fieldset><label for=\"kb-f-content\">Article</label><textarea id=\"kb-f-content\" "
                    "name=\"kbcontent\" rows=\"9\">");
    if (content) Esc(out, content);
    // The form has no visible field for tags. They travel hidden so that a save sends back the
    // article's present tags instead of leaving them out.
    out->AppendCStr("</textarea><input type=\"hidden\" name=\"kbtags\" maxlength=\"1248\" value=\"");
    if (tags) Esc(out, tags);
    out->AppendCStr("\"><div class=\"kb-formbtns\"><button type=\"submit\" class=\"om-btn om-btn--primary\">Save "
                    "article</button> ");
    // Cancel returns to the article being edited, or to the start page when there is none yet.
    if (editid != 0)
        Num(out, "<button type=\"button\" class=\"om-btn\" data-kbnav=\"kbid=%llu\">Cancel</button>",
            (unsigned long long)editid);
    else
        out->AppendCStr("<button type=\"button\" class=\"om-btn\" data-kbnav=\"\">Cancel</button>");
    out->AppendCStr("</div><p class=\"om-muted\">Title is required. You can change visibility later from the article "
                    "page.</p></form></div>");
    // Also reached with posted values or a new article, where the row is still as
    // ClearKBArticleRow left it.
    FreeKBArticleRowStrings(&a);
}
