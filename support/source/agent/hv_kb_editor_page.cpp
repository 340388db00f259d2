// hv_kb_editor_page.cpp - page 35, the knowledge-base editor panel: runs the
// posted action, then answers the whole panel with the outcome notice first.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "agent/hv_agent_permissions.h"
#include "agent/hv_agent_text.h"
#include "agent/hv_kb_pages.h"
#include "agent/hv_kb_views.h"
#include "core/hv_html_escape.h"
#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
#include "web/hv_agent_session.h"
#include "web/hv_page_dispatch.h"
#include "web/hv_web_request.h"

namespace {

// Serves both the reading and the changing of articles through one handler, HandleKbEditor. On a
// POST, RunAction picks one Run function by the posted action and the agent's permissions; that
// function changes the store and records in Outcome the notice and the view to show next. The
// category and article lists are read only after that, so the panel reflects the change. The view
// is rendered into its own buffer before the page around it, because rendering can set the
// category that the tree, which comes earlier in the page, has to mark.
const char kNoPermission[] = "You do not have permission to make that change.";
const char kNotChangeable[] =
    "That article could not be changed - it has been removed, or it belongs to another agent.";
const char kChangeFailed[] = "The article could not be changed - please try again.";
const char kNotSavable[] = "That article could not be saved - it has been removed, or it belongs to another agent.";
const char kSaveFailed[] = "The article could not be saved - please try again.";
const char kCategoryFailed[] = "The category could not be created - please try again.";

// Frees the list when the scope ends, so the early returns in RunAddCategory and the handler need
// no cleanup of their own.
struct ScopedCategories {
    KBCategoryRowList list;
    ~ScopedCategories() { FreeKBCategoryRowList(&list); }
};
struct ScopedArticles {
    KBArticleRowList list;
    ~ScopedArticles() { FreeKBArticleRowList(&list); }
};

// What the handler renders after an action. kViewNone leaves the choice to the query values, as on
// a plain GET.
enum ViewChoice {
    kViewNone,
    kViewEditorPosted,
    kViewArticle,
    kViewHome
};

// The defaults describe a request without an action: no message means no notice, and the query
// values pick the view. While refusedCategory is set, the handler gives the posted category back
// to the tree so the typed values aren't lost.
struct Outcome {
    const char* message = nullptr;
    bool ok = false;
    uint64_t kbid = 0;
    ViewChoice view = kViewNone;
    bool refusedCategory = false;
};

// The first character must be a digit because strtoull alone would accept leading blanks and a
// sign, turning "-1" into a huge number. "12abc" gives 12; null, empty or other text gives 0,
// which the callers treat as no id.
uint64_t ParseUnsigned(const char* text)
{
    if (!text || *text < '0' || *text > '9') return 0;
    return strtoull(text, nullptr, 10);
}

uint64_t FormNumber(WebRequest* request, const char* name)
{
    TextBuffer text = {};
    request->GetFormText(name, &text);
    uint64_t value = ParseUnsigned(text.CStr());
    text.Release();
    return value;
}

// One active row for the agent with publishkb set is enough; inactive rows are passed over, even
// if they carry the right.
int MayPublishKb(SupportStore* store, uint64_t sid)
{
    for (const PermissionsRowNode* p = store->permissionsList.first; p; p = p->next)
        if (p->isnotactive == 0 && p->sid == sid && p->publishkb) return 1;
    return 0;
}

// Midnight in the server's local time zone, or now itself when either conversion fails.
int64_t StartOfToday(int64_t now)
{
    time_t t = static_cast<time_t>(now);
    struct tm local;
    if (!localtime_r(&t, &local)) return now;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // -1 lets mktime work out whether daylight saving applies at midnight. On a day the clocks
    // change, the flag copied from now could be wrong for midnight and move the result by an hour.
    local.tm_isdst = -1;
    time_t start = mktime(&local);
    return start == static_cast<time_t>(-1) ? now : static_cast<int64_t>(start);
}

void Audit(const AgentSession* session, const char* action, const char* detail)
{
    WriteAuditLine(action, session->loginName, detail);
}

// With an id the article view is shown beneath the notice; with 0 there is nothing to show and the
// panel falls back to its home view.
void Fail(Outcome* out, const char* message, uint64_t kbid)
{
    out->message = message;
    out->ok = false;
    out->kbid = kbid;
    out->view = kbid ? kViewArticle : kViewHome;
}

void Succeed(Outcome* out, const char* message, uint64_t kbid)
{
    out->message = message;
    out->ok = true;
    out->kbid = kbid;
    out->view = kViewArticle;
}

// Reads kbid and the article; 1 open to the agent, else the outcome is set.
int OpenArticleForChange(SupportStore* store, uint64_t sid, uint64_t kbid, Outcome* out)
{
    if (kbid == 0) {
        Fail(out, kNotChangeable, 0);
        return 0;
    }
    KBArticleRow row;
    ClearKBArticleRow(&row);
    int32_t found = store->ReadKBArticleById(kbid, &row);
    bool open = found == 1 && IsVisibleKbArticle(&row, sid);
    // Visibility is worked out above, before the strings go, so nothing reads the row after this.
    // Below, a negative result asks the agent to try again, while a missing article and one not
    // open to the agent share one message.
    FreeKBArticleRowStrings(&row);
    if (found < 0) {
        Fail(out, kChangeFailed, kbid);
        return 0;
    }
    if (!open) {
        Fail(out, kNotChangeable, kbid);
        return 0;
    }
    return 1;
}

// Copies the form into posted before checking anything, so a refusal can redraw the editor with
// what the agent typed. editid 0 inserts a new article; any other id updates that article once it
// proves open to the agent.
void RunSave(WebRequest* request, SupportStore* store, const AgentSession* session, int mayPublish,
             KbPostedArticle* posted, Outcome* out)
{
    TextBuffer vis = {};
    request->GetFormText("kbvis", &vis);
    request->GetFormText("kbtitle", &posted->title);
    request->GetFormText("kbsummary", &posted->summary);
    request->GetFormText("kbtags", &posted->tags);
    request->GetFormText("kbcontent", &posted->content);
    posted->editid = FormNumber(request, "editid");
    posted->kbcatid = static_cast<uint32_t>(FormNumber(request, "kbcatid"));
    int32_t internal = 1, draft = 0;
    if (strcmp(vis.CStr(), "pub") == 0) {
        // Without the publish right the article is still saved, but as internal. The posted
        // visibility keeps the agent's choice for a redrawn editor.
        internal = mayPublish ? 0 : 1;
        posted->visibility = 0;
    } else if (strcmp(vis.CStr(), "draft") == 0) {
        draft = 1;
        posted->visibility = 2;
    } else {
        // A missing or unknown value lands here and is saved as agents-only, so an unexpected
        // value can't publish an article.
        posted->visibility = 1;
    }
    // Set in advance for the refusals below, which add only a message and return to the editor.
    // Fail and Succeed replace this view with the article.
    out->view = kViewEditorPosted;
    out->ok = false;
    struct {
        const TextBuffer* text;
        const char* message;
    } const limits[] = {
        {&posted->title, "The article was not saved: the title is longer than 1248 characters - shorten it and save "
                         "again."},
        {&posted->summary, "The article was not saved: the summary is longer than 1248 characters - shorten it and "
                           "save again."},
        {&posted->tags, "The article was not saved: the tags is longer than 1248 characters - shorten it and save "
                        "again."},
    };
    if (posted->title.length == 0) {
        out->message = "Enter a title before saving the article.";
        vis.Release();
        return;
    }
    for (const auto& limit : limits) {
        if (IsOverUtf16Limit(limit.text->CStr(), limit.text->length, kKbTextLimit)) {
            out->message = limit.message;
            vis.Release();
            return;
        }
    }
    int64_t now = WallClockNow();
    KBArticleRow row;
    ClearKBArticleRow(&row);
    row.lastupdated = now;
    row.kbcatid = posted->kbcatid;
    row.authorid = session->agentId;
    // The row borrows the posted texts; they are not freed through it.
    row.title = posted->title;
    row.summary = posted->summary;
    row.tags = posted->tags;
    row.content = posted->content;
    row.isinternal = internal;
    row.isdraft = draft;
    uint64_t kbid = 0;
    // Only a new article gets its add date here.
    if (posted->editid == 0) {
        row.adddate = now;
        kbid = store->InsertKBArticle(&row);
        if (kbid == 0) {
            out->message = kSaveFailed;
            vis.Release();
            return;
        }
    } else {
        KBArticleRow stored;
        ClearKBArticleRow(&stored);
        int32_t found = store->ReadKBArticleById(posted->editid, &stored);
        bool open = found == 1 && IsVisibleKbArticle(&stored, session->agentId);
        // The form read here has no featured field and the new row starts cleared, so the stored
        // flag is carried over. Without this, saving a featured article would pass 0 for it.
        row.isfeatured = stored.isfeatured ? 1 : 0;
        FreeKBArticleRowStrings(&stored);
        if (found < 0) {
            out->message = kSaveFailed;
            vis.Release();
            return;
        }
        if (!open) {
            // Unlike a failed read, which keeps the editor open for another try, this leaves the
            // editor: saving again could not succeed while the article is closed to the agent.
            Fail(out, kNotSavable, posted->editid);
            vis.Release();
            return;
        }
        row.kbid = posted->editid;
        int32_t changed = store->UpdateKBArticle(&row);
        if (changed < 0) {
            out->message = kSaveFailed;
            vis.Release();
            return;
        }
        // The article was found a moment ago but the update touched no row, for instance because
        // it was removed in between. It is answered like an article that isn't open.
        if (changed == 0) {
            Fail(out, kNotSavable, posted->editid);
            vis.Release();
            return;
        }
        kbid = posted->editid;
    }
    store->ReindexKBArticle(kbid);
    char detail[96];
    // The visibility text comes from the form, so it is capped at 40 bytes. At its longest the
    // line takes 17 + 20 + 2 + 40 + 1 = 80 bytes plus the terminator, which fits the buffer.
    snprintf(detail, sizeof detail, "saved kb article %llu (%.40s)", static_cast<unsigned long long>(kbid), vis.CStr());
    Audit(session, "kb article change", detail);
    // The wording follows what was stored, not what was asked: a publish request from an agent
    // without that right reads "Article saved."
    Succeed(out, internal ? "Article saved." : "Article published.", kbid);
    vis.Release();
}

// Publishing passes 0 and withdrawing passes 1, the same sense as isinternal in RunSave. Access is
// checked first, and the audit line is written only after the store reports a change.
void RunVisibility(SupportStore* store, const AgentSession* session, uint64_t kbid, bool publish, Outcome* out)
{
    if (!OpenArticleForChange(store, session->agentId, kbid, out)) return;
    int32_t result = store->SetKBArticleFlags(kbid, publish ? 0 : 1);
    if (result < 0) return Fail(out, kChangeFailed, kbid);
    if (result == 0) return Fail(out, kNotChangeable, kbid);
    char detail[80];
    snprintf(detail, sizeof detail, "%s kb article %llu", publish ? "published" : "unpublished",
             static_cast<unsigned long long>(kbid));
    Audit(session, "kb visibility change", detail);
    Succeed(out, publish ? "Article published." : "Article unpublished - it is now visible to agents only.", kbid);
}

// Hiding and restoring share this path, and the row stays in the store, which is what makes
// restoring possible.
void RunHide(SupportStore* store, const AgentSession* session, uint64_t kbid, bool hide, Outcome* out)
{
    if (!OpenArticleForChange(store, session->agentId, kbid, out)) return;
    int32_t changed = store->SetKBArticleHidden(kbid, hide ? 1 : 0, WallClockNow());
    if (changed < 0) return Fail(out, kChangeFailed, kbid);
    if (changed == 0) return Fail(out, kNotChangeable, kbid);
    // Has to follow the flag change, so that the index is rebuilt from the article's new state.
    store->ReindexKBArticle(kbid);
    char detail[64];
    snprintf(detail, sizeof detail, "%s kb article %llu", hide ? "removed" : "restored",
             static_cast<unsigned long long>(kbid));
    Audit(session, "kb visibility change", detail);
    Succeed(out, hide ? "Article hidden." : "Article restored.", kbid);
}

// Follows the same steps as RunHide: check access, change the flag, then tell a failed write
// (negative) from a row that wasn't changed (0).
void RunFlag(SupportStore* store, const AgentSession* session, uint64_t kbid, bool flag, Outcome* out)
{
    if (!OpenArticleForChange(store, session->agentId, kbid, out)) return;
    int32_t changed = store->SetKBArticleNeedsUpdate(kbid, flag ? 1 : 0);
    if (changed < 0) return Fail(out, kChangeFailed, kbid);
    if (changed == 0) return Fail(out, kNotChangeable, kbid);
    Succeed(out, flag ? "Article flagged as outdated." : "Outdated flag cleared.", kbid);
}

void RunAddCategory(WebRequest* request, SupportStore* store, KbPostedCategory* posted, Outcome* out)
{
    request->GetFormText("catname", &posted->name);
    posted->parent = static_cast<uint32_t>(FormNumber(request, "catparent"));
    TextBuffer internal = {};
    request->GetFormText("catinternal", &internal);
    // Any text in the field counts as ticked, even "0"; an empty or absent field means not
    // internal.
    posted->internal = internal.length > 0 ? 1 : 0;
    internal.Release();
    out->view = kViewHome;
    out->ok = false;
    // Assumed refused until the insert succeeds, so each early return below hands the typed
    // category back to the form.
    out->refusedCategory = true;
    if (posted->name.length == 0) {
        out->message = "Enter a category name.";
        return;
    }
    if (IsOverUtf16Limit(posted->name.CStr(), posted->name.length, kKbCategoryLimit)) {
        out->message = "The category was not created: the name is longer than 624 characters - shorten it and try "
                       "again.";
        return;
    }
    // A local copy is changed when the parent isn't found, so posted->parent still holds the
    // agent's choice if the form is shown again.
    uint32_t parent = posted->parent;
    if (parent != 0) {
        ScopedCategories cats;
        if (store->ListKBCategories(&cats.list) < 0) {
            out->message = kCategoryFailed;
            return;
        }
        if (!FindKbCategory(&cats.list, parent)) parent = 0;  // not an active category: top level
    }
    KBCategoryRow row;
    ClearKBCategoryRow(&row);
    row.adddate = WallClockNow();
    row.parentid = parent;
    row.displayorder = 10;
    row.name = posted->name;  // borrowed
    row.isinternal = posted->internal;
    // The store answers with the new id, and 0 means nothing was inserted. The view stays on the
    // home page either way.
    if (store->InsertKBCategory(&row) == 0) {
        out->message = kCategoryFailed;
        return;
    }
    out->message = "Category created.";
    out->ok = true;
    out->refusedCategory = false;
}

// Picks the action by its posted name together with the right it needs: publish for the two
// visibility actions, edit for the rest. The rights come from the caller, not from the form.
void RunAction(WebRequest* request, SupportStore* store, const AgentSession* session, int mayEdit, int mayPublish,
               KbPostedArticle* postedArticle, KbPostedCategory* postedCategory, Outcome* out)
{
    // The form has to be parsed before the field reads here and in the Run functions.
    request->ParseForm();
    TextBuffer action = {};
    request->GetFormText("checkaction", &action);
    const char* a = action.CStr();
    uint64_t kbid = FormNumber(request, "kbid");
    // A POST without an action shows the home view, since the handler ignores query values on a
    // POST.
    if (*a == 0) {
        out->view = kViewNone;
    } else if (strcmp(a, "save") == 0 && mayEdit) {
        RunSave(request, store, session, mayPublish, postedArticle, out);
    } else if ((strcmp(a, "publish") == 0 || strcmp(a, "agentsonly") == 0) && mayPublish) {
        RunVisibility(store, session, kbid, strcmp(a, "publish") == 0, out);
    } else if ((strcmp(a, "hide") == 0 || strcmp(a, "unhide") == 0) && mayEdit) {
        RunHide(store, session, kbid, strcmp(a, "hide") == 0, out);
    } else if ((strcmp(a, "flagupdate") == 0 || strcmp(a, "clearupdate") == 0) && mayEdit) {
        RunFlag(store, session, kbid, strcmp(a, "flagupdate") == 0, out);
    } else if (strcmp(a, "addcat") == 0 && mayEdit) {
        RunAddCategory(request, store, postedCategory, out);
    } else {
        // Reached both by an unknown action and by a known one whose right is missing, with the
        // same answer for both.
        out->message = kNoPermission;
        out->ok = false;
        out->view = kViewHome;
    }
    // a points into this buffer, so it is released only after the last comparison.
    action.Release();
}

}  // namespace

// A null request is dropped silently, as there is nothing to answer on. An expired session gets a
// short panel fragment instead of the knowledge base.
void HandleKbEditor(uint32_t /*pageId*/, WebRequest* request)
{
    AgentSession* session = request ? request->context.session : nullptr;
    SupportStore* store = request ? request->context.store : nullptr;
    if (!session || !store) {
        static const char kExpired[] = "<p class=\"om-empty\">Session expired.</p>";
        if (request) request->SendHtml(kExpired, static_cast<int>(sizeof kExpired - 1));
        return;
    }
    uint64_t sid = session->agentId;
    int mayEdit = CanUseKbEditor(store, sid);
    int mayPublish = MayPublishKb(store, sid);
    int64_t now = WallClockNow();

    KbPostedArticle postedArticle;
    KbPostedCategory postedCategory;
    Outcome outcome;
    bool isPost = request->method == HV_WEB_METHOD_POST;
    if (isPost) RunAction(request, store, session, mayEdit, mayPublish, &postedArticle, &postedCategory, &outcome);

    ScopedCategories cats;
    // Kept apart from the list itself, because an empty list can mean either no categories or a
    // failed read.
    int categoriesLoaded = store->ListKBCategories(&cats.list) >= 0;
    ScopedArticles articles;
    store->ListKBArticles(0, 1, 1, nullptr, &articles.list);
    KbPanel panel = {store,          sid, mayEdit,          mayPublish, &cats.list, categoriesLoaded,
                     &articles.list, now, StartOfToday(now)};

    // Query values count only on a GET. After a POST the outcome alone picks the view, so an old
    // query string can't override it.
    const char* q = isPost ? nullptr : request->GetQueryValue("q");
    const char* edit = isPost ? nullptr : request->GetQueryValue("edit");
    const char* kbidText = isPost ? nullptr : request->GetQueryValue("kbid");
    const char* catText = isPost ? nullptr : request->GetQueryValue("cat");

    TextBuffer view = {};
    view.Reserve(65536);
    uint32_t selectedCat = 0;
    bool showSearch = false;
    if (outcome.view == kViewEditorPosted) {
        RenderKbArticleEditor(&view, &panel, 0, nullptr, &postedArticle);
    } else if (outcome.view == kViewArticle && outcome.kbid != 0) {
        // Also sets selectedCat, which the tree uses further down to mark the article's category.
        RenderKbArticleView(&view, &panel, outcome.kbid, &selectedCat);
    } else if (outcome.view == kViewHome || outcome.view == kViewArticle) {
        RenderKbHome(&view, &panel);
    } else if (mayEdit && edit) {
        // edit=0, sent by the "New article" button, opens an empty editor. Without the edit right
        // the value is ignored and the later choices apply.
        RenderKbArticleEditor(&view, &panel, ParseUnsigned(edit), request->GetQueryValue("title"), nullptr);
    } else if (q && *q) {
        showSearch = true;
        RenderKbArticleList(&view, &panel, q, 0);
    } else if (kbidText) {
        RenderKbArticleView(&view, &panel, ParseUnsigned(kbidText), &selectedCat);
    } else if (catText) {
        selectedCat = static_cast<uint32_t>(ParseUnsigned(catText));
        RenderKbArticleList(&view, &panel, nullptr, selectedCat);
    } else {
        RenderKbHome(&view, &panel);
    }

    TextBuffer page = {};
    page.Reserve(65536 + view.length);
    if (outcome.message) {
        page.AppendCStr(outcome.ok ? "<div class=\"om-notice om-notice--ok\" data-omnotice>"
                                   : "<div class=\"om-notice om-notice--err\" data-omnotice>");
        AppendHtmlEscaped(&page, outcome.message, static_cast<int32_t>(strlen(outcome.message)));
        page.AppendCStr("</div>");
    }
    page.AppendCStr("<div class=\"kb\"><div class=\"kb-head\"><div class=\"kb-head-l\"><h2>Knowledge base</h2>"
                    "<p class=\"om-muted\">Published articles appear in the member help center; Agents-only and "
                    "Drafts stay internal.</p></div>");
    if (mayEdit)
        page.AppendCStr("<button type=\"button\" class=\"om-btn om-btn--primary\" data-kbnav=\"edit=0\">+ New "
                        "article</button>");
    page.AppendCStr("</div><div class=\"kb-grid\">");
    // Needs selectedCat, so it can't move above the view rendering even though the tree comes
    // first in the page.
    RenderKbCategoryTree(&page, &panel, selectedCat, showSearch ? q : nullptr,
                         outcome.refusedCategory ? &postedCategory : nullptr);
    page.AppendCStr("<div class=\"kb-right\">");
    page.Append(view.data, view.length);
    page.AppendCStr("</div></div></div>");
    // Both buffers are checked: a view that ran out of memory would otherwise be sent as a page
    // cut short.
    if (page.Failed() || view.Failed())
        SendPageBuildFailure(request, "knowledge base panel");
    else
        request->SendHtml(page.CStr(), page.Length());
    page.Release();
    view.Release();
}

void InstallKnowledgeBasePages(void)
{
    // Binds both page numbers; the draft handler lives in its own source but is installed here
    // with the editor.
    SetPageHandler(35, HandleKbEditor);
    SetPageHandler(44, HandleKbDraftFromTicket);
}
