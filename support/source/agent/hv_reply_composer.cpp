// hv_reply_composer.cpp - the reply composer below the conversation of a ticket
// that is not read-only. It holds no state on the server: the page script
// drives it through its class names and data attributes and posts the reply.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "agent/hv_agent_permissions.h"
#include "agent/hv_agent_text.h"
#include "agent/hv_ai_grounding.h"
#include "agent/hv_reply_folder_order.h"
#include "agent/hv_ticket_detail.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "mail/hv_sending_channel.h"
#include "web/hv_page_answers.h"

namespace {

// All strings are written without escaping, so they must already be valid HTML, entities included.
// Buttons with richOnly set are sent hidden and tagged for the rich editor.
struct ToolButton {
    const char* kind;
    const char* label;
    const char* title;
    const char* pressed;  // null: no aria-pressed
    const char* keys;     // null: no data-omkeys
    bool richOnly;
    const char* markup;
};

// The order here is the order on screen. The kind ends up in data-ommd, so renaming one also needs
// a change in the page script. Link, picture and clear have no pressed state because they act once
// instead of switching a style on or off.
const ToolButton kToolbar[] = {
    {"bold", "Bold", "Bold", "false", "Control+B", false, "<strong>B</strong>"},
    {"italic", "Italic", "Italic", "false", "Control+I", false, "<em>I</em>"},
    {"underline", "Underline", "Underline", "false", "Control+U", true, "<u>U</u>"},
    {"code", "Code", "Code", "false", nullptr, false, "&lt;/&gt;"},
    {"link", "Insert link", "Link", nullptr, "Control+K", false, "Link"},
    {"list", "Bulleted list", "Bulleted list", "false", "Control+Shift+8", false, "&bull; List"},
    {"olist", "Numbered list", "Numbered list", "false", "Control+Shift+7", false, "1. List"},
    {"quote", "Quote", "Quote", "false", nullptr, false, "&ldquo; Quote"},
    {"image", "Insert picture", "Insert picture", nullptr, nullptr, true, "Picture"},
    {"clear", "Clear formatting", "Clear formatting", nullptr, nullptr, true, "Clear"},
};

// For names, titles and other stored text. Anything that did not come from a literal in this code
// should go through here, not through Raw.
void Text(TextBuffer* out, const char* text)
{
    AppendHtmlEscaped(out, text);
}

// Joins up to three pieces without escaping, so that an attribute with its value and closing quote
// fits in one call. A null b or c is skipped.
void Raw(TextBuffer* out, const char* a, const char* b = nullptr, const char* c = nullptr)
{
    out->AppendCStr(a);
    if (b) out->AppendCStr(b);
    if (c) out->AppendCStr(c);
}

// The alert has two parts: first what the agent should expect for this ticket, then the cause and
// where an administrator can change it.
void OutgoingMailWarning(const TicketView* v)
{
    int state = DeptOutgoingMailState(v->store, v->ticket->deptid);
    // State 1 is the one state that needs no warning. Of the others, -1 and -2 have their own text
    // below and any further value is reported as a missing server.
    if (state == 1) return;
    TextBuffer* out = v->out;
    out->AppendCStr("<div class=\"om-alert om-alert--warn\">");
    // For channel type 4 the reply still goes out through the social channel, so just the agents'
    // notifications are affected and the text must not say that the requester gets nothing.
    out->AppendCStr(v->ticket->openchtype == 4
                        ? "Replies to this social ticket still reach the requester through the social channel, but "
                          "agents get no email notifications for this department's tickets. "
                        : "This reply will not be emailed to the requester, and agents get no email notifications "
                          "for this ticket - the reply is still saved and visible online. ");
    if (state == -1)
        out->AppendCStr("This department's outgoing email is missing a sender address - an administrator can set "
                        "Sender/Reply Email on its Email Send tab in the control panel.");
    else if (state == -2)
        out->AppendCStr("Outgoing email is switched off for this department - an administrator can enable it on its "
                        "Email Send tab in the control panel.");
    else
        out->AppendCStr("This department has no outgoing email server - an administrator can set one on its Email "
                        "Send tab in the control panel.");
    out->AppendCStr("</div>");
}

// Writes the table buttons first, then a spacer, the formatting switch and the preview button.
void Toolbar(TextBuffer* out)
{
    out->AppendCStr("<div class=\"om-mdbar\" role=\"toolbar\" aria-label=\"Text formatting\" data-hvedbar>");
    for (const ToolButton& b : kToolbar) {
        Raw(out, "<button type=\"button\" class=\"om-btn om-btn--sm\" data-ommd=\"", b.kind);
        Raw(out, "\" aria-label=\"", b.label);
        Raw(out, "\" title=\"", b.title, "\"");
        // The attribute is left out entirely when there is no value. Even aria-pressed="false"
        // would announce a plain action as a toggle.
        if (b.pressed) Raw(out, " aria-pressed=\"", b.pressed, "\"");
        if (b.keys) Raw(out, " data-omkeys=\"", b.keys, "\"");
        if (b.richOnly) out->AppendCStr(" data-hvedonly=\"rich\" hidden");
        Raw(out, ">", b.markup, "</button>");
    }
    // The formatting switch starts hidden like the rich buttons, while the preview button starts
    // visible. The markup as sent is thus the plain text box, and the richer editor has to be
    // switched on in the page.
    out->AppendCStr("<span class=\"om-composer-spacer\"></span><button type=\"button\" class=\"om-btn om-btn--sm\" "
                    "data-ommd=\"richtoggle\" aria-label=\"Formatting\" title=\"Formatting on or off - off gives the "
                    "plain text box with markdown\" aria-pressed=\"false\" data-hvedonly=\"editor\" "
                    "hidden>Formatting</button><button type=\"button\" class=\"om-btn om-btn--sm\" data-ompreview "
                    "data-hvedonly=\"plain\">Preview</button></div>");
}

void StatusOnSend(const TicketView* v)
{
    TextBuffer* out = v->out;
    // A result of 0 is treated as no such status, and then nothing is preselected.
    uint32_t awaiting = v->store->FindStatusIdByCode(500);
    out->AppendCStr("<label class=\"om-composer-statuslabel\">On send: <select class=\"om-select\" data-omstatus>"
                    "<option value=\"0\">Keep status</option>");
    // Inactive statuses are not offered. If the preselected one is inactive it is skipped as well,
    // and the select falls back to its first option.
    for (const StatusRowNode* s = v->store->statusList.first; s; s = s->next) {
        if (s->isnotactive != 0) continue;
        char head[64];
        // The return value of snprintf serves as the length to append, so the buffer must hold the
        // whole text. The 16 fixed characters and at most 20 digits fit in 64.
        out->Append(head, snprintf(head, sizeof head, "<option value=\"%lu\"", (unsigned long)s->statusid));
        // Preselects the status found by code 500 unless the ticket is already in it. Otherwise no
        // option is marked, so the browser picks the first one, "Keep status", and sending leaves
        // the status alone.
        if (awaiting != 0 && s->statusid == awaiting && v->ticket->statusid != awaiting) out->AppendCStr(" selected");
        out->AppendCStr(">Set: ");
        Text(out, s->name.CStr());
        out->AppendCStr("</option>");
    }
    out->AppendCStr("</select></label>");
}

// The ids end in the ticket's qidText so that each label finds its own field even if a page holds
// more than one composer.
void SavePredefinedBox(const TicketView* v)
{
    TextBuffer* out = v->out;
    const char* q = v->qidText;
    Raw(out,
        "<details class=\"om-splitbox om-predefbox\" data-ompredefbox><summary>Save this reply as a predefined "
        "reply&hellip;</summary><label class=\"om-splitlbl\" for=\"om-predef-title-",
        q, "\">Title</label>");
    Raw(out, "<input type=\"text\" class=\"om-splitinput\" id=\"om-predef-title-", q,
        "\" maxlength=\"200\" autocomplete=\"off\" data-ompredeftitle>");
    uint32_t dept = v->ticket->deptid;
    // Department 0 asks for the right to share with all departments, as the next line does. A
    // ticket without a department must therefore be kept out here, or it would get a department
    // option with the value "d0".
    bool withDept = dept != 0 && CanShareReplyWithDept(v->store, v->agentId, dept);
    bool withAll = CanShareReplyWithDept(v->store, v->agentId, 0) != 0;
    // An agent without either right gets no choice at all, so a script reading this field has to
    // cope with its absence.
    if (withDept || withAll) {
        Raw(out, "<label class=\"om-splitlbl\" for=\"om-predef-vis-", q, "\">Who can use it</label>");
        Raw(out, "<select class=\"om-select\" id=\"om-predef-vis-", q,
            "\" data-ompredefvis><option value=\"me\" selected>Only me</option>");
        if (withDept) {
            char head[64];
            // The value is "me", "all" or a "d" followed by the department number, such as "d7".
            // The prefix lets the receiver tell a department from the two fixed words.
            out->Append(head, snprintf(head, sizeof head, "<option value=\"d%lu\">Everyone in ", (unsigned long)dept));
            // The department row can be absent or have an empty name, and the option still needs
            // readable text.
            Text(out, v->dept && v->dept->deptname.Length() > 0 ? v->dept->deptname.CStr() : "this department");
            out->AppendCStr("</option>");
        }
        if (withAll) out->AppendCStr("<option value=\"all\">Everyone, in every department</option>");
        out->AppendCStr("</select>");
    }
    out->AppendCStr("<p class=\"om-hint\">Saves the text that is in the reply box now. Change or remove saved replies "
                    "under Replies.</p><button type=\"button\" class=\"om-btn om-btn--sm\" data-ompredefsave>Save "
                    "predefined reply</button><div class=\"om-composer-msg\" data-ompredefmsg></div></details>");
}

// Asked before a group is opened, so that a folder without replies of its own leaves no empty
// heading in the select.
bool HasRepliesIn(const CannedReplyRowList* replies, uint32_t folderId)
{
    for (const CannedReplyRowNode* r = replies->first; r; r = r->next)
        if (r->crfolderid == folderId) return true;
    return false;
}

void AppendPredefinedPicker(const TicketView* v)
{
    CannedReplyRowList replies;
    // With no replies, or on a failed read, nothing is written and the surrounding span stays
    // empty. The list is freed below on both paths.
    if (v->store->ListCannedRepliesForAgent(v->ticket->deptid, v->agentId, &replies) > 0)
        AppendPredefinedReplySelect(v->out, v->store, &replies, v->qidText);
    FreeCannedReplyRowList(&replies);
}

}  // namespace

// The whole body travels in data-body, so the script can insert the reply without asking the
// server again. It has to be escaped, since a quote in the body would otherwise end the attribute.
void AppendPredefinedReplyOption(TextBuffer* out, const CannedReplyRow* reply)
{
    char head[48];
    out->Append(head, snprintf(head, sizeof head, "<option value=\"%lu\" data-body=\"", (unsigned long)reply->crid));
    Text(out, reply->body.CStr());
    out->AppendCStr("\">");
    Text(out, reply->title.CStr());
    out->AppendCStr("</option>");
}

// HTML does not allow an optgroup inside another, so the tree is flattened: each group is labeled
// with its full path. "Refunds" under "Billing" becomes "Billing / Refunds". levelLabel is null or
// empty at the top level.
void AppendPredefinedFolderGroups(const ReplyFolderList& level, TextBuffer* out, const char* levelLabel,
                                  const CannedReplyRowList* replies)
{
    for (const ReplyFolderNode* folder : level) {
        const char* name = folder->name.empty() ? "(unnamed)" : folder->name.c_str();
        std::string path = levelLabel && *levelLabel ? std::string(levelLabel) + " / " + name : std::string(name);
        if (HasRepliesIn(replies, folder->crfolderid)) {
            out->AppendCStr("<optgroup label=\"");
            Text(out, path.c_str());
            out->AppendCStr("\">");
            for (const CannedReplyRowNode* r = replies->first; r; r = r->next)
                if (r->crfolderid == folder->crfolderid) AppendPredefinedReplyOption(out, r);
            out->AppendCStr("</optgroup>");
        }
        // Outside the test above on purpose: a folder without replies gets no group, but its
        // subfolders may have some. The path string lives until the call returns, so passing its
        // pointer is fine.
        AppendPredefinedFolderGroups(folder->children, out, path.c_str(), replies);
    }
}

// Writes nothing at all for a null or empty list. Otherwise replies without a listed folder come
// first, then the groups in tree order. The caller keeps ownership of the replies; the folder list
// and the tree are released here.
void AppendPredefinedReplySelect(TextBuffer* out, SupportStore* store, const CannedReplyRowList* replies,
                                 const char* qidText)
{
    if (!replies || !replies->first) return;
    Raw(out,
        "<select class=\"om-select\" data-omcanned aria-label=\"Predefined replies\" "
        "aria-describedby=\"om-cannedhelp-",
        qidText, "\"><option value=\"\">Add a predefined reply...</option>");
    CannedReplyFolderRowList folders;
    // A failed folder read does not end the select, because the replies can still be offered. The
    // list is walked and freed again below, so it must be left empty and valid here.
    if (store->ListCannedReplyFolders(&folders) < 0) FreeCannedReplyFolderRowList(&folders);
    ReplyFolderTree tree;
    tree.Init();
    // Numbers the folders 1, 2, 3 in the order the store returned them and hands that to the tree
    // as their position.
    int32_t position = 1;
    for (const CannedReplyFolderRowNode* f = folders.first; f; f = f->next) {
        ReplyFolderNode* node = tree.Insert(f->parentid, f->crfolderid, position++);
        // Insert can return null, and that folder then gets no name. A null name is stored as an
        // empty string, which the group label later shows as "(unnamed)".
        if (node) node->name = f->name.CStr() ? f->name.CStr() : "";
    }
    // Must come after the last Insert, as a parent can be listed later than its child, and before
    // the tree is walked for output.
    tree.AdoptOrphans();
    for (const CannedReplyRowNode* r = replies->first; r; r = r->next) {
        bool inFolder = false;
        // A reply counts as filed only if its folder is in the list. With folders 3 and 5, a reply
        // pointing to folder 9 would match no group and vanish from the select, so it is listed
        // loose along with those that have folder 0.
        for (const CannedReplyFolderRowNode* f = folders.first; f && !inFolder; f = f->next)
            inFolder = r->crfolderid != 0 && f->crfolderid == r->crfolderid;
        if (!inFolder) AppendPredefinedReplyOption(out, r);
    }
    AppendPredefinedFolderGroups(tree.root, out, nullptr, replies);
    out->AppendCStr("</select>");
    tree.Destroy();
    FreeCannedReplyFolderRowList(&folders);
}

// Falls back to a label with the number, such as "AI connection 12", so that a button or option is
// never blank when the name is empty.
void AppendAIHookLabel(TextBuffer* out, const AIHookRow* hook)
{
    if (hook->name.Length() > 0) {
        Text(out, hook->name.CStr());
        return;
    }
    char text[48];
    out->Append(text, snprintf(text, sizeof text, "AI connection %u", (unsigned)hook->hookid));
}

// Draws one of three forms: a disabled button with the reason, a single button, or a menu. The
// last two are followed by the box for instructions and product brief. hooks may be null and then
// counts as empty.
void RenderAIDraftControl(TextBuffer* out, const AIHookRowList* hooks, const char* qidText, bool unavailable)
{
    int count = hooks ? hooks->count : 0;
    // A failed load wins over the count, because an empty list would then wrongly tell the agent
    // that no connection is set up.
    const char* state = unavailable ? "unavailable" : (count == 0 ? "none" : (count == 1 ? "one" : "many"));
    Raw(out, "<span class=\"om-aictl\" data-omaictl data-omaistate=\"", state, "\">");
    if (unavailable || count == 0) {
        const char* reason = unavailable ? "The AI connections could not be loaded - reload the ticket and try again."
                                         : "No AI connection is set up. An administrator can add one on the "
                                           "Integrations tab of the control panel.";
        // The reason is given twice: as a tooltip for the mouse and as hidden text for screen
        // readers, tied to the button by aria-describedby. Both ids must stay the same.
        Raw(out,
            "<button type=\"button\" class=\"om-btn om-btn--sm om-btn--ai\" data-omaioff disabled "
            "aria-disabled=\"true\" aria-describedby=\"om-aioff-",
            qidText, "\" title=\"");
        Raw(out, reason, "\">Draft with AI</button><span class=\"om-sr-only\" id=\"om-aioff-", qidText);
        Raw(out, "\">", reason, "</span></span>");
        // The span is already closed, and without a usable connection there is nothing to send
        // instructions to, so that box is left out.
        return;
    }
    // Used for three different openings below, the longest of which stays under 100 characters
    // with a ten-digit id. The snprintf result is taken as the length, so longer markup needs a
    // larger buffer.
    char head[128];
    if (count == 1) {
        const AIHookRowNode* h = hooks->first;
        out->Append(head, snprintf(head, sizeof head,
                                   "<button type=\"button\" class=\"om-btn om-btn--sm om-btn--ai\" "
                                   "data-omaihook=\"%u\">Draft with ",
                                   (unsigned)h->hookid));
        Text(out, h->name.CStr());
        out->AppendCStr("</button>");
    } else {
        out->AppendCStr("<details class=\"om-aimenu\" data-omaimenu><summary class=\"om-btn om-btn--sm om-btn--ai\" "
                        "data-omaimenubtn>Draft with AI</summary><div class=\"om-aimenu-list\" role=\"group\" "
                        "aria-label=\"Draft a reply with\">");
        for (const AIHookRowNode* h = hooks->first; h; h = h->next) {
            out->Append(head, snprintf(head, sizeof head,
                                       "<button type=\"button\" class=\"om-btn om-btn--sm om-btn--ai\" "
                                       "data-omaihook=\"%u\">",
                                       (unsigned)h->hookid));
            AppendAIHookLabel(out, h);
            out->AppendCStr("</button>");
        }
        out->AppendCStr("</div></details>");
    }
    // Closes the control's span first, so the instructions box is its sibling. It carries its own
    // data-omqid because it cannot take the ticket from the span.
    Raw(out, "</span><details class=\"om-splitbox om-aiinsbox\" data-omaiinsbox data-omqid=\"", qidText,
        "\"><summary class=\"om-btn om-btn--sm\" data-omaiinsbtn>AI instructions</summary><div "
        "class=\"om-aiinsbody\">");
    // With a single connection there is nothing to choose, so the select is missing and the script
    // must take the hook id from the one draft button.
    if (count >= 2) {
        Raw(out, "<label class=\"om-splitlbl\" for=\"om-aiins-hook-", qidText, "\">For</label>");
        Raw(out, "<select class=\"om-select\" id=\"om-aiins-hook-", qidText, "\" data-omaiinshook>");
        for (const AIHookRowNode* h = hooks->first; h; h = h->next) {
            out->Append(head, snprintf(head, sizeof head, "<option value=\"%u\">", (unsigned)h->hookid));
            AppendAIHookLabel(out, h);
            out->AppendCStr("</option>");
        }
        out->AppendCStr("</select>");
    }
    Raw(out, "<label class=\"om-splitlbl\" for=\"om-aiins-text-", qidText,
        "\">Instructions sent with your drafts</label>");
    // The text area and the state line are sent empty; no instructions are read from the store
    // here. The same holds for the product brief below, which has a limit of 4096 characters
    // instead of 8192.
    Raw(out, "<textarea class=\"om-textarea om-aiinstext\" id=\"om-aiins-text-", qidText,
        "\" data-omaiinstext maxlength=\"8192\" rows=\"8\"></textarea><p class=\"om-hint\" data-omaiinsstate></p>"
        "<div class=\"om-splitactions\"><button type=\"button\" class=\"om-btn om-btn--sm om-btn--primary\" "
        "data-omaiinssave>Save</button><button type=\"button\" class=\"om-btn om-btn--sm\" data-omaiinsreset>Reset "
        "to default</button><button type=\"button\" class=\"om-btn om-btn--sm\" data-omaiinscancel>Cancel</button>"
        "</div><p class=\"om-splitmsg\" data-omaiinsmsg aria-live=\"polite\"></p>");
    Raw(out, "<div class=\"om-aibriefgrp\" data-omaibrief><label class=\"om-splitlbl\" for=\"om-aibrief-text-", qidText,
        "\">Product brief sent with your drafts</label>");
    Raw(out, "<textarea class=\"om-textarea om-aiinstext\" id=\"om-aibrief-text-", qidText,
        "\" data-omaibrieftext maxlength=\"4096\" rows=\"8\"></textarea><p class=\"om-hint\" data-omaibriefstate></p>"
        "<div class=\"om-splitactions\"><button type=\"button\" class=\"om-btn om-btn--sm om-btn--primary\" "
        "data-omaibriefsave>Save brief</button><button type=\"button\" class=\"om-btn om-btn--sm\" "
        "data-omaibriefreset>Reset to standard</button><button type=\"button\" class=\"om-btn om-btn--sm\" "
        "data-omaibriefcancel>Cancel</button></div><p class=\"om-splitmsg\" data-omaibriefmsg aria-live=\"polite\">"
        "</p></div>");
    // Shown for reading only, in a pre element. The inline style keeps the line breaks of the text
    // but wraps long lines, which a pre would otherwise let run out of the box.
    out->AppendCStr("<details class=\"om-splitbox om-airules\" data-omairules><summary class=\"om-btn om-btn--sm\">"
                    "Always added when reference material is sent</summary><pre class=\"om-airules-text\" "
                    "style=\"white-space:pre-wrap;word-wrap:break-word;overflow-wrap:anywhere;margin:8px 0 0;\">");
    Text(out, kReferenceGuidance);
    // Closes, from the inside out, the text, the rules box, the body div and the instructions box.
    out->AppendCStr("</pre></details></div></details>");
}

// Several helpers write into elements that are opened and closed here, so moving a call also moves
// its output into another block. v->ticket and v->store are used without a null check and must be
// set.
void RenderReplyComposer(const TicketView* v)
{
    TextBuffer* out = v->out;
    const char* q = v->qidText;
    Raw(out, "<div class=\"om-composer\" data-omqid=\"", q, "\">");
    if (v->notice && *v->notice) {
        // A notice without a class is shown in the info style.
        Raw(out, "<div class=\"om-alert ", v->noticeClass && *v->noticeClass ? v->noticeClass : "om-alert--info",
            "\" data-omnotice>");
        Text(out, v->notice);
        out->AppendCStr("</div>");
    }
    OutgoingMailWarning(v);
    out->AppendCStr("<h2 class=\"om-composer-hd\">Reply</h2><div class=\"om-composer-tools\" data-ompredeftools>"
                    "<span class=\"om-cannedpick\" data-ompredefpick>");
    AppendPredefinedPicker(v);
    // This id is what aria-describedby on the predefined reply select points to. The help is
    // written even when the picker wrote no select.
    Raw(out, "</span><div class=\"om-sr-only\" id=\"om-cannedhelp-", q,
        "\">Arrow keys browse the list; Enter or a mouse pick adds the reply to your draft.</div>");
    RenderAIDraftControl(out, v->hooks, q, v->hooksUnavailable);
    out->AppendCStr("</div>");
    Toolbar(out);
    // The preview pane starts hidden, and the markdown hint is tagged for the plain editor. The
    // actions div is still open at the end of this string, so the status select and the send
    // button land in it.
    out->AppendCStr(
        "<textarea class=\"om-textarea\" data-ombody aria-label=\"Reply to the requester\" placeholder=\"Type your "
        "reply to the requester...\"></textarea><div class=\"om-preview-pane om-msg-rich\" data-ompreviewpane "
        "style=\"display:none;\"></div><div class=\"om-mdhint\" data-hvedonly=\"plain\">Formatting: **bold** "
        "&nbsp;*italic* &nbsp;`code` &nbsp;[link](https://...) &nbsp;\"- \" list &nbsp;\"1. \" numbered list "
        "&nbsp;\"&gt; \" quote &mdash; sent as rich text with a plain-text version for mail clients that need "
        "it.</div><div class=\"om-composer-actions\"><label class=\"om-check\"><input type=\"checkbox\" data-omnote> "
        "Internal note (kept private, no email is sent)</label><span class=\"om-composer-spacer\"></span>");
    StatusOnSend(v);
    out->AppendCStr("<button type=\"button\" class=\"om-btn om-btn--primary\" data-omsend>Send reply</button></div>"
                    "<div class=\"om-composer-msg\" data-omcomposermsg></div>");
    // Comes after the actions div is closed, so the box gets its own row below the send button and
    // the message line.
    SavePredefinedBox(v);
    out->AppendCStr("</div>");
}
