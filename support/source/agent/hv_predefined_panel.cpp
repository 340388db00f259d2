// hv_predefined_panel.cpp - page 58, the Replies panel: the agent's predefined
// replies by class, the editor with its version guard, delete and moves. Every
// answer is the whole panel with the outcome notice first.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/hv_agent_permissions.h"
#include "agent/hv_agent_text.h"
#include "agent/hv_predefined_pages.h"
#include "agent/hv_predefined_rules.h"
#include "agent/hv_reply_folder_order.h"
#include "core/hv_digits_token.h"
#include "core/hv_html_escape.h"
#include "core/hv_text_buffer.h"
#include "db/hv_dbu.h"
#include "db/hv_param_builders.h"
#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"
#include "web/hv_agent_session.h"
#include "web/hv_web_request.h"

namespace {

// Shows and changes an agent's predefined replies, answering each request with a whole panel.
// HandlePredefinedRepliesPanel fills one Panel, which OpenEditor, Save, Delete or Move then
// updates with a notice and, where needed, the editor's fields; Answer renders the editor or the
// list from it. Rights are checked again on each change, whatever buttons were shown. Changes also
// hand the store the owner and department read earlier, so that a change made by someone else in
// between is noticed and reported instead of overwritten.
const char kChangedElsewhere[] = "That reply was changed or removed by someone else - check it and try again.";
const char kGone[] = "That reply no longer exists.";
const char kNoRight[] = "You do not have permission to change shared replies in that department.";
const char kNotLoaded[] = "That reply could not be loaded - please try again.";
const char kNotSaved[] = "The reply could not be saved - please try again.";
const char kOtherVersion[] =
    "Someone else changed this reply after you opened it. Your text is still here - saving again will replace "
    "their version with yours.";
const char kNoShare[] = "You do not have permission to share replies there.";
const char kNotMoved[] = "The reply could not be moved - please try again.";

// Releases its text on scope exit, so the many early returns here need no cleanup.
struct Buffer {
    TextBuffer text = {};
    ~Buffer() { text.Release(); }
};

// Owns the strings of one row. Pointers taken from the row are valid only while this object lives,
// so values needed later are copied.
struct Reply {
    CannedReplyRow row;
    Reply() { ClearCannedReplyRow(&row); }
    ~Reply() { FreeCannedReplyRowStrings(&row); }
};

// Frees the loaded rows on scope exit, including the early returns after a failed load.
struct Replies {
    CannedReplyRowList list;
    ~Replies() { FreeCannedReplyRowList(&list); }
};

void Esc(TextBuffer* out, const char* text)
{
    // Null is treated as empty text in both places, since strlen must not be given null.
    AppendHtmlEscaped(out, text ? text : "", (int32_t)strlen(text ? text : ""));
}

void Num(TextBuffer* out, uint64_t n)
{
    // The largest 64-bit number has 20 digits, so 24 bytes hold it with its terminator.
    char t[24];
    out->Append(t, snprintf(t, sizeof t, "%llu", (unsigned long long)n));
}

const char* Str(const TextBuffer& t)
{
    return t.CStr() ? t.CStr() : "";
}

// The state of one request, shared by the action that runs and the rendering after it. An editor
// with editId 0 creates a reply when saved; any other id changes that one.
struct Panel {
    WebRequest* request;
    SupportStore* store;
    const AgentSession* session;
    uint64_t agentId;
    std::string message;
    bool ok = true;
    // The editor, when shown.
    bool editor = false;
    uint32_t editId = 0;
    std::string title, body, scope;
    ReplyVersionGuard guard = {};
    // Set when the guard holds values the form should carry. The editor writes them out only for
    // an existing reply.
    bool withGuard = false;
    // Carries the scope as a hidden field instead of a choice; set when the stored reply could not
    // be read, so the posted choice survives a retry.
    bool scopeHidden = false;
    // True only while base is a reply being edited. It can be false although base was filled, as
    // when the agent may not change that reply.
    bool haveBase = false;
    Reply base;

    void Notice(const char* text, bool isOk)
    {
        message = text;
        ok = isOk;
    }
};

void AppendNotice(TextBuffer* out, const Panel& p)
{
    // No message means no notice, which is the case for a plain view of the list.
    if (p.message.empty()) return;
    out->AppendCStr(p.ok ? "<div class=\"om-notice om-notice--ok\" data-omnotice role=\"status\">"
                         : "<div class=\"om-notice om-notice--err\" data-omnotice role=\"alert\">");
    Esc(out, p.message.c_str());
    out->AppendCStr("</div>");
}

using ClassEntry = ReplyClassEntry;

void AppendReplySnippet(TextBuffer* out, const char* body)
{
    // Cuts at 160 bytes, then steps back while the first dropped byte continues a UTF-8 character.
    // If a two-byte character starts at index 159, take goes from 160 to 159 and the character is
    // left out whole.
    size_t n = strlen(body), take = n > 160 ? 160 : n;
    while (take > 0 && take < n && ((unsigned char)body[take] & 0xC0) == 0x80) --take;
    std::string s(body, take);
    // Line breaks and tabs become spaces for the one-paragraph snippet; bytes of multi-byte
    // characters are 0x80 or above and stay as they are.
    for (char& c : s)
        if ((unsigned char)c < 0x20) c = ' ';
    Esc(out, s.c_str());
    if (n > 160) out->AppendCStr("&hellip;");
}

void AppendMoveControl(TextBuffer* out, const CannedReplyRow* r, bool up, bool inert)
{
    const char* label = up ? "Up" : "Down";
    // An end of the run gets a span without a form, which keeps the buttons aligned but has
    // nothing to submit. Move still checks the limits itself.
    if (inert) {
        out->AppendCStr("<span class=\"om-btn om-btn--sm om-btn--inert\" aria-hidden=\"true\">");
        out->AppendCStr(label);
        out->AppendCStr("</span>");
        return;
    }
    out->AppendCStr("<form class=\"om-inline\" data-ompredefform><input type=\"hidden\" name=\"checkaction\" value=\"");
    out->AppendCStr(up ? "moveup" : "movedown");
    out->AppendCStr("\"><input type=\"hidden\" name=\"crid\" value=\"");
    Num(out, r->crid);
    out->AppendCStr("\"><button type=\"submit\" class=\"om-btn om-btn--sm\" data-ompredefact=\"");
    out->AppendCStr(up ? "up-" : "down-");
    Num(out, r->crid);
    out->AppendCStr("\" aria-label=\"Move ");
    Esc(out, Str(r->title));
    out->AppendCStr(up ? " up\">" : " down\">");
    out->AppendCStr(label);
    out->AppendCStr("</button></form>");
}

void RenderPredefinedReplyRow(TextBuffer* out, Panel& p, const ReplyFolderOrder& order, const ClassEntry& e, int cls,
                              bool first, bool last)
{
    const CannedReplyRow* r = e.reply;
    out->AppendCStr("<li class=\"om-predef-row\"><div class=\"om-predef-head\"><strong class=\"om-predef-title\">");
    Esc(out, Str(r->title));
    out->AppendCStr("</strong> <span class=\"om-predef-scope\">");
    AppendReplyScopeText(out, p.store, r);
    out->AppendCStr("</span>");
    // The position counts from 1, with 0 for no folder: position 1 is order[0].
    if (e.position > 0) {
        const std::string& name = order[(size_t)e.position - 1].name;
        out->AppendCStr(" <span class=\"om-predef-folder\">Folder: ");
        if (name.empty())
            out->AppendCStr("(unnamed)");
        else
            Esc(out, name.c_str());
        out->AppendCStr("</span>");
    }
    out->AppendCStr("</div><p class=\"om-predef-snippet\">");
    AppendReplySnippet(out, Str(r->body));
    out->AppendCStr("</p>");
    // Replies the agent may only use get no controls. This only shapes the page; ReadChangeable
    // makes the same decision again for a posted action.
    if (cls == kReplyOwn || cls == kReplySharedChangeable) {
        out->AppendCStr("<div class=\"om-predef-actions\">");
        AppendMoveControl(out, r, true, first);
        AppendMoveControl(out, r, false, last);
        out->AppendCStr("<button type=\"button\" class=\"om-btn om-btn--sm\" data-ompredefnav=\"edit=");
        Num(out, r->crid);
        out->AppendCStr("\">Edit</button><form class=\"om-inline\" data-ompredefform><input type=\"hidden\" "
                        "name=\"checkaction\" value=\"delete\"><input type=\"hidden\" name=\"crid\" value=\"");
        Num(out, r->crid);
        out->AppendCStr(
            "\"><button type=\"submit\" class=\"om-btn om-btn--sm om-btn--danger\" data-ompredefact=\"del-");
        Num(out, r->crid);
        out->AppendCStr("\" data-ompredefconfirm=\"");
        Esc(out, Str(r->title));
        // A reply with owner 0 is shared, so its delete button is marked for the confirmation to
        // tell the two apart.
        out->AppendCStr(r->sid == 0 ? "\" data-ompredefshared=\"1\">Delete</button></form>"
                                    : "\">Delete</button></form>");
        out->AppendCStr("</div>");
    }
    out->AppendCStr("</li>");
}

void RenderPredefinedReplySection(TextBuffer* out, Panel& p, const CannedReplyRowList* replies,
                                  const ReplyFolderOrder& order, int cls, const char* empty)
{
    std::vector<ClassEntry> entries;
    // A failure gets its own warning, so it is not mistaken for an empty list.
    if (CollectRepliesOfClass(p.store, p.agentId, replies, order, cls, &entries) < 0) {
        out->AppendCStr("<p class=\"om-warning\">This list could not be shown - please try again.</p>");
        return;
    }
    if (entries.empty()) {
        out->AppendCStr("<p class=\"om-predef-empty\">");
        out->AppendCStr(empty);
        out->AppendCStr("</p>");
        return;
    }
    out->AppendCStr("<ul class=\"om-predef-list\">");
    for (size_t i = 0; i < entries.size(); ++i) {
        // Moves stay within a folder, so first and last are those of a run of equal positions. For
        // positions 0, 0, 2 the first entry cannot go up, the second cannot go down, and the third
        // can do neither. This relies on a folder's replies being adjacent.
        bool first = i == 0 || entries[i - 1].position != entries[i].position;
        bool last = i + 1 == entries.size() || entries[i + 1].position != entries[i].position;
        RenderPredefinedReplyRow(out, p, order, entries[i], cls, first, last);
    }
    out->AppendCStr("</ul>");
}

void RenderPredefinedReplyList(TextBuffer* out, Panel& p)
{
    out->AppendCStr("<section class=\"om-page om-predef\">");
    AppendNotice(out, p);
    out->AppendCStr("<div class=\"om-predef-headrow\"><h2>Predefined replies</h2><button type=\"button\" "
                    "class=\"om-btn\" data-ompredefnav=\"edit=0\">New reply</button></div><p class=\"om-lead\">Text "
                    "you can insert into a reply from the list above the reply box. Save one from a ticket with "
                    "<strong>Save this reply as a predefined reply</strong> under the reply box, or create one "
                    "here.</p>");
    Replies replies;
    if (p.store->ListActiveCannedReplies(&replies.list) < 0) {
        out->AppendCStr("<p class=\"om-warning\">The replies could not be loaded - please try again.</p></section>");
        return;
    }
    ReplyFolderOrder order;
    BuildReplyFolderOrder(p.store, &order);  // a failed load: no reply has a folder
    out->AppendCStr("<h3>Your replies</h3>");
    RenderPredefinedReplySection(out, p, &replies.list, order, kReplyOwn, "You have no replies of your own yet.");
    // The flags decide which shared sections appear at all; a reply may set at most one of them,
    // as it has a single class.
    bool changeable = false, usable = false;
    for (const CannedReplyRowNode* r = replies.list.first; r; r = r->next) {
        int cls = PredefinedReplyClassOf(p.store, p.agentId, r);
        changeable = changeable || cls == kReplySharedChangeable;
        usable = usable || cls == kReplySharedUsable;
    }
    // With no changeable reply yet, the section still appears for an agent who could publish one:
    // first department 0 is tried, then the active departments until one allows it. The section
    // then shows its empty text.
    if (!changeable) changeable = AllowPublishPredefined(p.store, 0, p.agentId) != 0;
    for (const DeptRowNode* d = p.store->deptList.first; d && !changeable; d = d->next)
        changeable = d->isnotactive == 0 && AllowPublishPredefined(p.store, d->deptid, p.agentId);
    if (changeable) {
        out->AppendCStr("<h3>Shared replies you can change</h3>");
        RenderPredefinedReplySection(out, p, &replies.list, order, kReplySharedChangeable,
                                     "No shared replies yet. Choose who can use a reply when you save it.");
    }
    // The empty text is blank here because usable was set by a reply of this very class.
    if (usable) {
        out->AppendCStr("<h3>Shared with you</h3><p class=\"om-hint\">Only agents allowed to share replies with that "
                        "department can change these.</p>");
        RenderPredefinedReplySection(out, p, &replies.list, order, kReplySharedUsable, "");
    }
    out->AppendCStr("</section>");
}

void RenderPredefinedReplyEditor(TextBuffer* out, Panel& p)
{
    out->AppendCStr("<section class=\"om-page om-predef\">");
    AppendNotice(out, p);
    out->AppendCStr(p.editId ? "<h2>Edit predefined reply</h2>" : "<h2>New predefined reply</h2>");
    out->AppendCStr("<form class=\"om-predef-form\" data-ompredefform data-ompredefeditor><input type=\"hidden\" "
                    "name=\"checkaction\" value=\"save\"><input type=\"hidden\" name=\"editid\" value=\"");
    Num(out, p.editId);
    out->AppendCStr("\">");
    // The guard travels through the form as hidden fields and comes back to Save, which compares
    // it with the stored reply. A new reply has no earlier version to compare.
    if (p.editId && p.withGuard) {
        out->AppendCStr("<input type=\"hidden\" name=\"expsid\" value=\"");
        Esc(out, p.guard.expsid);
        out->AppendCStr("\"><input type=\"hidden\" name=\"expdept\" value=\"");
        Esc(out, p.guard.expdept);
        out->AppendCStr("\"><input type=\"hidden\" name=\"exptok\" value=\"");
        Esc(out, p.guard.exptok);
        out->AppendCStr("\">");
    }
    out->AppendCStr("<label class=\"om-label\" for=\"om-predef-title\">Title</label><input type=\"text\" "
                    "id=\"om-predef-title\" name=\"predeftitle\" maxlength=\"200\" autocomplete=\"off\" value=\"");
    Esc(out, p.title.c_str());
    // HTML drops one newline directly after the opening textarea tag, so this one is written to be
    // dropped; otherwise a text that begins with an empty line would lose it.
    out->AppendCStr("\"><label class=\"om-label\" for=\"om-predef-body\">Text</label><textarea id=\"om-predef-body\" "
                    "name=\"predefbody\" rows=\"10\">\n");
    Esc(out, p.body.c_str());
    out->AppendCStr("</textarea><p class=\"om-hint\">Formatting works as in the reply box: **bold**, *italic*, "
                    "`code`, [a link](https://example.com) and \"- \" for a list item.</p>");
    if (p.scopeHidden) {
        out->AppendCStr("<input type=\"hidden\" name=\"predefscope\" value=\"");
        Esc(out, p.scope.c_str());
        out->AppendCStr("\">");
    } else {
        Buffer options;
        // A single option is no choice, so the select is left out. The form then posts no scope,
        // which Save takes as keeping the present owner and department, or as the agent's own for
        // a new reply.
        int n = AppendReplyScopeOptions(&options.text, p.store, p.agentId, p.scope.c_str(),
                                        p.haveBase ? &p.base.row : nullptr);
        if (n > 1) {
            out->AppendCStr("<label class=\"om-label\" for=\"om-predef-scope\">Who can use it</label><select "
                            "class=\"om-select\" id=\"om-predef-scope\" name=\"predefscope\">");
            // The options are already markup, so they are appended without escaping.
            out->Append(Str(options.text), options.text.Length());
            out->AppendCStr("</select>");
        }
    }
    out->AppendCStr("<div class=\"om-predef-actions\"><button type=\"submit\" class=\"om-btn\" "
                    "data-ompredefact=\"save\">Save reply</button><button type=\"button\" class=\"om-btn "
                    "om-btn--ghost\" data-ompredefnav=\"\">Cancel</button></div></form></section>");
}

void Answer(Panel& p)
{
    Buffer page;
    page.text.Reserve(65536);  // grows by doubling: hundreds of rows are appended piece by piece
    if (p.editor)
        RenderPredefinedReplyEditor(&page.text, p);
    else
        RenderPredefinedReplyList(&page.text, p);
    // Checked before sending, so a page that ran out of room is replaced by an error answer, not
    // sent cut off.
    if (page.text.Failed()) return SendPageBuildFailure(p.request, "predefined replies panel");
    p.request->SendHtml(page.text.CStr(), (int)page.text.Length());
}

uint32_t ParseId(const char* text)
{
    // Returns 0 for anything that is not a usable id. Ten digits are enough for 4294967295 and
    // cannot overflow strtoull; 4294967296 also has ten but is over the 32-bit range, so it gives
    // 0 instead of wrapping to another id.
    if (!text || !*text || strlen(text) > 10) return 0;
    // strtoull alone would accept leading spaces, a sign or trailing text.
    for (const char* c = text; *c; ++c)
        if (*c < '0' || *c > '9') return 0;
    unsigned long long n = strtoull(text, nullptr, 10);
    return n > 0xffffffffULL ? 0 : (uint32_t)n;
}

std::string FormValue(WebRequest* request, const char* name)
{
    // A missing field and an empty one both come back as an empty string, so callers cannot tell
    // them apart.
    Buffer b;
    request->GetFormText(name, &b.text);
    return Str(b.text);
}

// Shows the editor for the new reply the agent's text becomes.
void AsNewReply(Panel& p, const char* message)
{
    // Title, body and scope are left untouched. With editId 0 the next save inserts a new reply
    // instead of looking for the old one.
    p.editor = true;
    p.editId = 0;
    p.withGuard = false;
    p.haveBase = false;
    p.scopeHidden = false;
    p.Notice(message, false);
}

void OpenEditor(Panel& p, uint32_t crid)
{
    // ParseId gives 0 for unreadable ids too, so "edit=abc" opens an empty editor just as "edit=0"
    // does.
    if (crid == 0) {
        p.editor = true;
        p.scope = "me";
        return;
    }
    int32_t read = p.store->ReadCannedReplyById(crid, &p.base.row);
    if (read < 0) return p.Notice(kNotLoaded, false);
    // A reply the agent may not even use gets the same answer as a missing one; only one that is
    // visible but not changeable gets the message about rights.
    if (read == 0 || !CanUsePredefinedReply(p.store, p.agentId, &p.base.row)) return p.Notice(kGone, false);
    if (!CanChangePredefinedReply(p.store, p.agentId, &p.base.row)) return p.Notice(kNoRight, false);
    p.editor = true;
    p.haveBase = true;
    p.editId = crid;
    p.title = Str(p.base.row.title);
    p.body = Str(p.base.row.body);
    p.scope = ReplyScopeValueOf(&p.base.row);
    // Taken from the same read as the shown text, so the guard describes exactly the version the
    // agent is editing.
    MakeReplyVersionGuard(&p.base.row, &p.guard);
    p.withGuard = true;
}

bool ScopeLooksValid(const std::string& s)
{
    // Checks only the form of the value, so it can be shown again in the editor. Whether it names
    // a department the agent may share with is decided later in Save.
    if (s.empty() || s.size() > 23) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

void Save(Panel& p)
{
    WebRequest* rq = p.request;
    // Kept apart from p.scope: an empty posted value has a meaning of its own below, while p.scope
    // gets a fallback to display.
    std::string postedScope = FormValue(rq, "predefscope");
    p.editId = ParseId(FormValue(rq, "editid").c_str());
    p.title = NormalizeReplyTitle(FormValue(rq, "predeftitle").c_str());
    p.body = FormValue(rq, "predefbody");
    ReplyVersionGuard posted;
    CopyDigitsToken(posted.expsid, sizeof posted.expsid, FormValue(rq, "expsid").c_str(), false);
    CopyDigitsToken(posted.expdept, sizeof posted.expdept, FormValue(rq, "expdept").c_str(), false);
    CopyDigitsToken(posted.exptok, sizeof posted.exptok, FormValue(rq, "exptok").c_str(), true);
    // Set before the first check, so each refusal below returns to the editor with the agent's
    // text. The paths that finish the save turn it off again.
    p.editor = true;
    p.guard = posted;
    p.withGuard = true;
    if (p.editId) {
        int32_t read = p.store->ReadCannedReplyById(p.editId, &p.base.row);
        if (read < 0) {
            // Without the stored reply the options cannot be built for it, so the scope is carried
            // along unseen until a retry can read it.
            p.scope = ScopeLooksValid(postedScope) ? postedScope : "me";
            p.scopeHidden = true;
            return p.Notice(kNotSaved, false);
        }
        if (read == 0 || !CanUsePredefinedReply(p.store, p.agentId, &p.base.row)) {
            p.scope = ScopeLooksValid(postedScope) ? postedScope : "me";
            return AsNewReply(p, "That reply no longer exists. Your text is still here - save it again to keep it as "
                                 "a new reply.");
        }
        p.haveBase = true;
        p.scope = ScopeLooksValid(postedScope) ? postedScope : ReplyScopeValueOf(&p.base.row);
        if (!CanChangePredefinedReply(p.store, p.agentId, &p.base.row)) {
            p.haveBase = false;
            return AsNewReply(p, "You do not have permission to change shared replies in that department. Your text "
                                 "is still here - save it again to keep it as a new reply.");
        }
        ReplyVersionGuard stored;
        MakeReplyVersionGuard(&p.base.row, &stored);
        // Nothing is written on a mismatch. The form gets the stored guard instead, so a second
        // save goes through unless the reply has changed yet again; that is the agent's consent to
        // replace the other version.
        if (!SameReplyVersionGuard(posted, stored)) {
            p.guard = stored;
            return p.Notice(kOtherVersion, false);
        }
    } else {
        p.scope = ScopeLooksValid(postedScope) ? postedScope : "me";
    }
    // A null result means the texts are acceptable; otherwise it is the message to show. The title
    // was normalized before, so the check sees what would be stored.
    if (const char* refusal = ValidatePredefinedReply(p.title.c_str(), p.body.c_str())) return p.Notice(refusal, false);

    const CannedReplyRow* was = p.haveBase ? &p.base.row : nullptr;
    uint64_t sid = 0;
    uint32_t deptid = 0;
    // Turns the scope into an owner and a department, where owner 0 means shared. An empty scope
    // keeps both. "me" keeps the department only if the reply was already personal: with agent 9,
    // a reply of owner 9 in department 4 stays there, while a shared one in department 4 becomes
    // owner 9, department 0. "all" is 0 and 0, and a department scope leaves the owner at 0.
    if (postedScope.empty()) {
        sid = was ? was->sid : p.agentId;
        deptid = was ? was->deptid : 0;
    } else if (postedScope == "me") {
        sid = p.agentId;
        deptid = was && was->sid != 0 ? was->deptid : 0;
    } else if (postedScope == "all") {
        sid = 0;
        deptid = 0;
    } else if (!ParseDeptScope(postedScope.c_str(), &deptid)) {
        return p.Notice(kNoShare, false);
    }
    // The right to share is needed when a reply is new to sharing or goes to another department. A
    // shared reply that stays where it is passed CanChangePredefinedReply above.
    if (sid == 0 && (!was || was->sid != 0 || was->deptid != deptid) &&
        !CanShareReplyWithDept(p.store, p.agentId, deptid))
        return p.Notice(kNoShare, false);
    int32_t limit = PredefinedReplyLimitOf(sid);
    char detail[120];
    if (was) {
        // The old owner, department, title and text go along as the expected state, followed by
        // the new values, because the reply may have changed since it was read above. The result
        // is negative for a failure, 1 for saved, 2 for no difference and 3 for the limit;
        // anything else falls through to the second read.
        int32_t done = p.store->UpdateCannedReply(p.editId, was->sid, was->deptid, Str(was->title), Str(was->body), sid,
                                                  deptid, p.title.c_str(), p.body.c_str(), limit);
        if (done < 0) return p.Notice(kNotSaved, false);
        if (done == 1) {
            snprintf(detail, sizeof detail, "changed predefined reply %lu (%s)", (unsigned long)p.editId,
                     ReplyScopeAuditText(sid, deptid).c_str());
            WriteAuditLine("predefined reply change", p.session->loginName, detail);
            p.editor = false;
            return p.Notice("Reply saved.", true);
        }
        if (done == 2) {
            p.editor = false;
            return p.Notice("Nothing had changed - the reply is as it was.", true);
        }
        if (done == 3) return p.Notice(PredefinedReplyLimitMessage(sid), false);
        // The update did not apply, so the reply is read again to see why. If the agent can still
        // change it, the form gets a fresh guard and another save can replace it; otherwise the
        // text is offered as a new reply.
        Reply again;
        int32_t read = p.store->ReadCannedReplyById(p.editId, &again.row);
        if (read < 0) return p.Notice(kNotSaved, false);
        if (read == 1 && CanChangePredefinedReply(p.store, p.agentId, &again.row)) {
            MakeReplyVersionGuard(&again.row, &p.guard);
            return p.Notice(kOtherVersion, false);
        }
        p.haveBase = false;
        return AsNewReply(p, "That reply was removed, or you can no longer change it. Your text is still here - save "
                             "it again to keep it as a new reply.");
    }
    int32_t limitReached = 0;
    uint32_t crid = p.store->InsertCannedReply(deptid, sid, p.title.c_str(), p.body.c_str(), limit, &limitReached);
    // Tested before the id, so a reached limit gives its own message and not the general one.
    if (limitReached) return p.Notice(PredefinedReplyLimitMessage(sid), false);
    if (crid == 0) return p.Notice(kNotSaved, false);
    // Written only after the insert has succeeded, so the audit log holds no attempts that failed.
    snprintf(detail, sizeof detail, "created predefined reply %lu (%s)", (unsigned long)crid,
             ReplyScopeAuditText(sid, deptid).c_str());
    WriteAuditLine("predefined reply change", p.session->loginName, detail);
    p.editor = false;
    p.Notice("Reply saved.", true);
}

// Reads the reply an action names; false with the notice set when it cannot be used.
bool ReadChangeable(Panel& p, uint32_t crid, Reply* reply)
{
    if (crid == 0) {
        p.Notice(kGone, false);
        return false;
    }
    // On success the row stays with the caller, which uses its owner and department as the
    // expected state for the change that follows.
    int32_t read = p.store->ReadCannedReplyById(crid, &reply->row);
    if (read < 0) {
        p.Notice(kNotLoaded, false);
        return false;
    }
    if (read == 0 || !CanUsePredefinedReply(p.store, p.agentId, &reply->row)) {
        p.Notice(kGone, false);
        return false;
    }
    if (!CanChangePredefinedReply(p.store, p.agentId, &reply->row)) {
        p.Notice(kNoRight, false);
        return false;
    }
    return true;
}

void Delete(Panel& p, uint32_t crid)
{
    Reply reply;
    // Rights are judged on this first read, taken outside the lock; the notice is already set when
    // it fails.
    if (!ReadChangeable(p, crid, &reply)) return;
    CDBU* connection = p.store->connection;
    if (!connection || !connection->statementGroupLock)
        return p.Notice("The reply could not be deleted - please try again.", false);
    int changed = 0;
    {
        // Held over the second read and the update, so statements from others using this lock
        // cannot come between them. It is released before the audit line is written.
        std::lock_guard<std::recursive_mutex> sequence(*connection->statementGroupLock);
        Reply again;
        int32_t read = p.store->ReadCannedReplyById(crid, &again.row);
        if (read < 0) return p.Notice("The reply could not be deleted - please try again.", false);
        // The rights were judged for this owner and department, so if either has changed, the
        // earlier decision no longer holds and the delete is refused.
        if (read == 0 || again.row.isnotactive != 0 || again.row.sid != reply.row.sid ||
            again.row.deptid != reply.row.deptid)
            return p.Notice(kChangedElsewhere, false);
        // The values are bound in the order of the question marks: crid, sid, deptid.
        ScopedParamList params;
        ParamListAppendNumber(params.get(), ParamKindUInt32, crid);
        ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(reply.row.sid));
        ParamListAppendNumber(params.get(), ParamKindUInt32, reply.row.deptid);
        // The row is kept and only marked inactive. The conditions repeat what was checked, so a
        // change from outside the lock matches no row and gives 0 instead of deleting a reply that
        // has become someone else's.
        changed = connection->Update(
            "UPDATE helvn_s_cannedreply SET isnotactive = 1 WHERE crid = ? AND sid = ? AND deptid = ? AND "
            "isnotactive = 0;",
            0, params.get(), nullptr);
    }
    if (changed < 0) return p.Notice("The reply could not be deleted - please try again.", false);
    // No row changed: someone else changed or removed it after our re-read.
    if (changed == 0) return p.Notice(kChangedElsewhere, false);
    char detail[80];
    snprintf(detail, sizeof detail, "deleted predefined reply %lu", (unsigned long)crid);
    WriteAuditLine("predefined reply change", p.session->loginName, detail);
    p.Notice("Reply deleted.", true);
}

void Move(Panel& p, uint32_t crid, bool up)
{
    Reply reply;
    if (!ReadChangeable(p, crid, &reply)) return;
    // The class selects the same section the agent saw, so the neighbour found below is the one
    // shown next to the reply.
    int cls = PredefinedReplyClassOf(p.store, p.agentId, &reply.row);
    Replies replies;
    ReplyFolderOrder order;
    // The list can be shown without folders, but a move cannot go on without them: the neighbour
    // might belong to another folder.
    if (p.store->ListActiveCannedReplies(&replies.list) < 0 || BuildReplyFolderOrder(p.store, &order) < 0)
        return p.Notice(kNotMoved, false);
    std::vector<ClassEntry> entries;
    if (CollectRepliesOfClass(p.store, p.agentId, &replies.list, order, cls, &entries) < 0)
        return p.Notice(kNotMoved, false);
    int at = -1;
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].reply->crid == crid) at = (int)i;
    // The reply was read a moment ago but is no longer in its section, so it was changed or
    // removed in between.
    if (at < 0) return p.Notice(kChangedElsewhere, false);
    int other = up ? at - 1 : at + 1;
    // A neighbour counts only within the same folder. For positions 0, 0, 2, moving the second
    // entry down is refused because the next one has position 2. This is shown as a normal notice,
    // since nothing went wrong.
    if (other < 0 || other >= (int)entries.size() || entries[(size_t)other].position != entries[(size_t)at].position)
        return p.Notice(up ? "That reply cannot move further up." : "That reply cannot move further down.", true);
    // The later entry is always a and the earlier one b: moving index 3 up and moving index 2 down
    // both give a = 3 and b = 2.
    const CannedReplyRow* a = entries[(size_t)(up ? at : other)].reply;
    const CannedReplyRow* b = entries[(size_t)(up ? other : at)].reply;
    // Owner, department and order as read are passed for both rows; a result of 0 is reported as a
    // change made elsewhere, and the agent has to try again.
    int32_t done = p.store->SwapCannedReplyOrder(a->crid, a->sid, a->deptid, a->displayorder, b->crid, b->sid,
                                                 b->deptid, b->displayorder);
    if (done < 0) return p.Notice(kNotMoved, false);
    if (done == 0) return p.Notice(kChangedElsewhere, false);
    p.Notice(up ? "Reply moved up." : "Reply moved down.", true);
}

}  // namespace

void HandlePredefinedRepliesPanel(uint32_t, WebRequest* request)
{
    if (!request) return;
    if (!request->context.session || !request->context.store) {
        static const char kExpired[] = "<p class=\"om-empty\">Session expired.</p>";
        request->SendHtml(kExpired, (int)sizeof kExpired - 1);
        return;
    }
    Panel p;
    p.request = request;
    p.store = request->context.store;
    p.session = request->context.session;
    p.agentId = p.session->agentId;
    // Requests other than POST only read: "edit" opens the editor, and without it the list is
    // shown.
    if (request->method != HV_WEB_METHOD_POST) {
        const char* edit = request->GetQueryValue("edit");
        if (edit) OpenEditor(p, ParseId(edit));
        return Answer(p);
    }
    request->ParseForm();  // may have been parsed already by the request trace
    std::string action = FormValue(request, "checkaction");
    uint32_t crid = ParseId(FormValue(request, "crid").c_str());
    // Save takes its target from "editid", so crid matters only to delete and the moves. A post
    // with an empty action simply shows the list.
    if (action == "save")
        Save(p);
    else if (action == "delete")
        Delete(p, crid);
    else if (action == "moveup" || action == "movedown")
        Move(p, crid, action == "moveup");
    else if (!action.empty())
        p.Notice("That change is not available.", false);
    Answer(p);
}

void RenderPredefinedRepliesList(TextBuffer* out, SupportStore* store, uint64_t agentId)
{
    Panel p;
    // Request and session stay null here, so the list rendering must use nothing but the store and
    // the agent id. The message is empty, which leaves out the notice.
    p.request = nullptr;
    p.store = store;
    p.session = nullptr;
    p.agentId = agentId;
    // Reserved on top of the present length, because the caller's buffer may already hold text
    // that the list is appended to.
    out->Reserve(out->Length() + 65536);
    RenderPredefinedReplyList(out, p);
}
