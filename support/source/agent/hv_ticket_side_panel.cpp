// hv_ticket_side_panel.cpp - the right-hand column of the ticket view: details
// with the actions the agent may take, SLA targets, related tickets, split,
// knowledge-base drafting and the submitted custom fields. A merged ticket
// shows the panels without any action control.
#include <stdio.h>
#include <string.h>

#include "agent/hv_agent_permissions.h"
#include "agent/hv_agent_rows.h"
#include "agent/hv_agent_text.h"
#include "agent/hv_duration_text.h"
#include "agent/hv_kb_category_options.h"
#include "agent/hv_ticket_detail.h"
#include "agent/hv_ticket_list.h"
#include "core/hv_text_buffer.h"
#include "db/hv_config_cache.h"
#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
#include "store/hv_store_statements.h"
#include "web/hv_page_answers.h"

namespace {

// Writes the side column of a ticket as one stream of HTML into the view's shared output buffer.
// RenderTicketSidePanel calls the panels in a fixed order; the first opens the column and the last
// append closes it. Each panel decides from the TicketView, the store and the agent's rights
// whether it appears and which controls it offers, and readOnly removes the controls. Within the
// details list an entry leaves its last cell open and the next entry closes it, so entries cannot
// be moved or dropped freely. Controls carry ticket ids and action names in data attributes.
const int kRelatedLimit = 10;

void AppendKnowledgeBaseCategoryOptions(const TicketView* v)
{
    ScopedRows<KBCategoryRow> categories;
    v->store->ListKBCategoriesOrEmpty(&categories.list);
    AppendKBCategoryOptions(v->out, &categories.list, 0);
}

// Text that comes from tickets, agents or configuration goes through here; AppendCStr is kept for
// fixed markup and ready-made pieces such as qidText.
void Text(TextBuffer* out, const char* text)
{
    AppendHtmlEscaped(out, text);
}

// The result is limited to 255 characters. snprintf returns the length it would have needed, so a
// longer result is clamped to what the array really holds; its closing markup would then be lost,
// which is why formats passed here have to stay short.
void Num(TextBuffer* out, const char* format, unsigned long long value)
{
    char text[256];
    int n = snprintf(text, sizeof text, format, value);
    if (n > 0) out->Append(text, n < (int)sizeof text ? n : (int)sizeof text - 1);
}

// Opens the box that ties the controls inside it to a ticket and an action kind. The caller writes
// the closing div after its last control.
void ActionBox(TextBuffer* out, const char* qid, const char* kind)
{
    out->AppendCStr("<div class=\"om-assign\" data-omactionqid=\"");
    out->AppendCStr(qid);
    out->AppendCStr("\" data-omactionkind=\"");
    out->AppendCStr(kind);
    out->AppendCStr("\">");
}

// Leaves the select open for the caller's options. The label is written without escaping, so it
// has to be a fixed string.
void SelectOpen(TextBuffer* out, const char* label)
{
    out->AppendCStr("<select class=\"om-select\" data-omactionsel aria-label=\"");
    out->AppendCStr(label);
    out->AppendCStr("\">");
}

// text is escaped but suffix is not, so suffix is for fixed wording such as " (retired)".
void Option(TextBuffer* out, unsigned long long value, bool selected, const char* text, const char* suffix = "")
{
    Num(out, "<option value=\"%llu\"", value);
    if (selected) out->AppendCStr(" selected");
    out->AppendChar('>');
    Text(out, text);
    out->AppendCStr(suffix);
    out->AppendCStr("</option>");
}

// A null status is allowed and shows as "Unknown" with the badge class for code 0.
void StatusBadge(TextBuffer* out, const StatusRow* status)
{
    out->AppendCStr("<span class=\"om-badge ");
    out->AppendCStr(StatusBadgeClass(status ? status->code : 0));
    out->AppendCStr("\"><span class=\"om-badge-dot\"></span>");
    Text(out, status ? status->name.CStr() : "Unknown");
    out->AppendCStr("</span>");
}

// The opening message is the first source for the name. Without one, the ticket's last updater is
// used, but only when updatertype is 1. The cell is left open on every path, including the early
// return, for DepartmentEntry to close.
void RequesterEntry(const TicketView* v)
{
    TextBuffer* out = v->out;
    out->AppendCStr("<dt>Requester</dt><dd>");
    const char *first = nullptr, *last = nullptr, *email = nullptr;
    if (v->opening) {
        first = v->opening->firstname.CStr(), last = v->opening->lastname.CStr(), email = v->opening->email.CStr();
    } else if (v->ticket->updatertype == 1) {
        first = v->ticket->updaterfirstname.CStr(), last = v->ticket->updaterlastname.CStr();
        email = v->ticket->updateremail.CStr();
    }
    // A null first means that neither source applied. A source with an empty name is a different
    // case and goes on to AppendMessageAuthorName.
    if (!first) {
        out->AppendCStr("(unknown)");
        return;
    }
    AppendMessageAuthorName(out, first, last);
    if (email && *email) {
        out->AppendCStr("<br><span class=\"om-side-sub\">");
        Text(out, email);
        out->AppendCStr("</span>");
    }
}

// Closes the requester's cell first, then leaves its own open. The early returns are harmless to
// the markup because StatusEntry begins with the closing tag.
void DepartmentEntry(const TicketView* v)
{
    TextBuffer* out = v->out;
    out->AppendCStr("</dd><dt>Department</dt><dd>");
    if (v->dept) Text(out, v->dept->deptname.CStr());
    if (v->readOnly || !AllowChangeDept(v->store, v->ticket->deptid, v->agentId)) return;
    // Looks for at least one active department other than the current one before any control is
    // written, so the agent never gets a transfer list with nothing in it. With two departments,
    // one of them retired, only the name is shown.
    bool other = false;
    for (const DeptRowNode* d = v->store->deptList.first; d && !other; d = d->next)
        other = d->isnotactive == 0 && d->deptid != v->ticket->deptid;
    if (!other) return;
    ActionBox(out, v->qidText, "transfer");
    SelectOpen(out, "Transfer to department");
    out->AppendCStr("<option value=\"0\" selected>Transfer to&hellip;</option>");
    for (const DeptRowNode* d = v->store->deptList.first; d; d = d->next)
        if (d->isnotactive == 0 && d->deptid != v->ticket->deptid) Option(out, d->deptid, false, d->deptname.CStr());
    out->AppendCStr("</select> <button type=\"button\" class=\"om-btn om-btn--sm\" data-omaction=\"transfer\">"
                    "Transfer</button></div>");
}

void StatusEntry(const TicketView* v)
{
    TextBuffer* out = v->out;
    out->AppendCStr("</dd><dt>Status</dt><dd>");
    StatusBadge(out, v->status);
    if (v->readOnly || !AllowChangeStatus(v->store, v->ticket->deptid, v->agentId)) return;
    ActionBox(out, v->qidText, "status");
    SelectOpen(out, "Change status");
    // The loop below lists active statuses only, so a retired or unknown current status is added
    // here as the selected option. Without it the browser would preselect the first active status,
    // and pressing Set would change the ticket unintentionally.
    if (!v->status || v->status->isnotactive)
        Option(out, v->ticket->statusid, true, v->status ? v->status->name.CStr() : "Unknown", " (retired)");
    for (const StatusRowNode* s = v->store->statusList.first; s; s = s->next)
        if (s->isnotactive == 0) Option(out, s->statusid, s->statusid == v->ticket->statusid, s->name.CStr());
    out->AppendCStr("</select> <button type=\"button\" class=\"om-btn om-btn--sm\" data-omaction=\"status\" "
                    "aria-label=\"Set status\">Set</button></div>");
}

void PriorityEntry(const TicketView* v)
{
    TextBuffer* out = v->out;
    out->AppendCStr("</dd><dt>Priority</dt><dd><span class=\"om-pill ");
    out->AppendCStr(v->priority ? PriorityPillClass(v->priority->weight) : "om-pill--low");
    out->AppendCStr("\">");
    if (v->priority) Text(out, v->priority->name.CStr());
    out->AppendCStr("</span>");
    if (v->readOnly || !AllowChangePriority(v->store, v->ticket->deptid, v->agentId)) return;
    ActionBox(out, v->qidText, "priority");
    SelectOpen(out, "Change priority");
    // Keeps the current priority selected when the active list lacks it, as StatusEntry does. The
    // label depends on what is known: a retired row with a name shows that name, priorityid 7
    // without a row shows "Unknown (retired)", and priorityid 0 without a row shows "(none)".
    if (!v->priority || v->priority->isnotactive) {
        if (v->priority && v->priority->name.Length() > 0)
            Option(out, v->ticket->priorityid, true, v->priority->name.CStr(), " (retired)");
        else
            Option(out, v->ticket->priorityid, true, v->ticket->priorityid ? "Unknown (retired)" : "(none)");
    }
    for (const PriorityRowNode* p = v->store->priorityList.first; p; p = p->next)
        if (p->isnotactive == 0) Option(out, p->priorityid, p->priorityid == v->ticket->priorityid, p->name.CStr());
    out->AppendCStr("</select> <button type=\"button\" class=\"om-btn om-btn--sm\" data-omaction=\"priority\" "
                    "aria-label=\"Set priority\">Set</button></div>");
}

void EscalationEntry(const TicketView* v)
{
    TextBuffer* out = v->out;
    bool may = !v->readOnly && AllowEscalate(v->store, v->ticket->deptid, v->agentId);
    int32_t level = v->ticket->escalationlevel;
    // Returns before writing anything, so the priority cell simply stays open and AssigneeEntry
    // closes it instead. An agent without the right still sees a level that has been set.
    if (level == 0 && !may) return;
    out->AppendCStr("</dd><dt>Escalation</dt><dd>");
    if (level == 0)
        out->AppendCStr("None");
    else
        Num(out, "Level %ld", (unsigned long long)(long)level);
    if (!may) return;
    ActionBox(out, v->qidText, "escalate");
    out->AppendCStr("<button type=\"button\" class=\"om-btn om-btn--sm\" data-omaction=\"escalate\">Escalate</button>");
    // Clearing is offered only when there is a level to clear.
    if (level != 0)
        out->AppendCStr(" <button type=\"button\" class=\"om-btn om-btn--sm om-btn--outline\" "
                        "data-omaction=\"clearesc\">Clear</button>");
    out->AppendCStr("</div>");
}

// One name part is enough; the login address is shown only when both are empty, so that no option
// is blank.
void AgentOptionText(TextBuffer* out, const SolverRow* a)
{
    bool first = a->firstname.Length() > 0, last = a->lastname.Length() > 0;
    if (first) Text(out, a->firstname.CStr());
    if (first && last) out->AppendChar(' ');
    if (last) Text(out, a->lastname.CStr());
    if (!first && !last) Text(out, a->loginemail.CStr());
}

// Offers one of two controls: a full agent list with the assign right, or a single claim button
// when the ticket is unassigned and that right is missing. A ticket held by somebody else shows
// just the name to agents without the right.
void AssigneeEntry(const TicketView* v)
{
    TextBuffer* out = v->out;
    SupportStore* store = v->store;
    uint64_t assignee = v->ticket->sid;
    uint32_t dept = v->ticket->deptid;
    out->AppendCStr("</dd><dt>Assigned to</dt><dd>");
    ScopedTextBuffer name;
    AgentDisplayName(name.get(), store, assignee);
    Text(out, name.CStr());
    if (assignee != 0 && assignee == v->agentId) out->AppendCStr(" <span class=\"om-side-sub\">(you)</span>");
    if (!v->readOnly && AllowAssign(store, dept, v->agentId)) {
        out->AppendCStr("<div class=\"om-assign\" data-omassignqid=\"");
        out->AppendCStr(v->qidText);
        out->AppendCStr("\"><select class=\"om-select\" data-omassignsel aria-label=\"Assign to agent\">"
                        "<option value=\"0\"");
        if (assignee == 0) out->AppendCStr(" selected");
        out->AppendCStr(">Unassigned</option>");
        if (assignee != 0) {
            bool active = IsActiveAgent(store, assignee) != 0;
            // Exactly the assignees that the loop below skips are added here, so the holder is
            // listed once and stays selected. Otherwise the browser would fall back to
            // "Unassigned", and Save would take the ticket away from the agent. An inactive agent
            // is marked as inactive even if the department does not fit either.
            if (!active || !CanViewDept(store, dept, assignee))
                Option(out, assignee, true, name.CStr(), active ? " (not in department)" : " (inactive)");
        }
        for (const SolverRowNode* a = store->solverList.first; a; a = a->next) {
            // Only agents who can view the ticket's department are offered, so a ticket is not
            // handed to somebody who could not open it.
            if (a->isnotactive != 0 || !CanViewDept(store, dept, a->sid)) continue;
            // Written out instead of using Option because the label is put together from several
            // fields.
            Num(out, "<option value=\"%llu\"", (unsigned long long)a->sid);
            if (a->sid == assignee) out->AppendCStr(" selected");
            out->AppendChar('>');
            AgentOptionText(out, a);
            out->AppendCStr("</option>");
        }
        out->AppendCStr("</select> <button type=\"button\" class=\"om-btn om-btn--sm\" data-omassign=\"assign\" "
                        "aria-label=\"Save assignment\">Save</button></div>");
    } else if (assignee == 0 && !v->readOnly) {
        out->AppendCStr("<div class=\"om-assign\" data-omassignqid=\"");
        out->AppendCStr(v->qidText);
        out->AppendCStr("\"><button type=\"button\" class=\"om-btn om-btn--sm\" data-omassign=\"claim\">Assign to "
                        "me</button></div>");
    }
}

// Opens the aside that RenderTicketSidePanel closes. The entry calls depend on their order:
// RequesterEntry starts without a closing tag because nothing precedes it, and the later ones
// begin by closing the cell before them.
void DetailsPanel(const TicketView* v)
{
    TextBuffer* out = v->out;
    const QueryRow* t = v->ticket;
    out->AppendCStr("<aside class=\"om-detail-side\"><div class=\"om-side-panel\"><h2>Details</h2><dl "
                    "class=\"om-side-dl\">");
    RequesterEntry(v);
    DepartmentEntry(v);
    StatusEntry(v);
    PriorityEntry(v);
    EscalationEntry(v);
    AssigneeEntry(v);
    out->AppendCStr("</dd><dt>Channel</dt><dd>");
    // Chat and social tickets show "Other": vague, not wrong.
    out->AppendCStr(t->openchtype == 2 ? "Email" : (t->openchtype == 1 ? "Web form" : "Other"));
    out->AppendCStr("</dd><dt>Opened</dt><dd>");
    Text(out, v->openedText);
    out->AppendCStr("</dd><dt>Last updated</dt><dd>");
    Text(out, v->updatedText);
    out->AppendCStr("</dd>");
    // A count of 1 gives "1 time" and 2 gives "2 times"; 0 leaves the row out. Using snprintf's
    // result as the length is correct only while the text fits: with a ten-digit count it is 42
    // characters, well under 80.
    if (t->reopencount != 0) {
        char text[80];
        out->Append(text, snprintf(text, sizeof text, "<dt>Reopened</dt><dd>%u time%s</dd>", (unsigned)t->reopencount,
                                   t->reopencount == 1 ? "" : "s"));
    }
    // 0 stands for not rated. As above, the text must fit its array; a ten-digit rating makes 51
    // characters. The closing dd is written separately because the requester's comment may come in
    // between.
    if (t->rating != 0) {
        char text[80];
        out->Append(
            text, snprintf(text, sizeof text, "<dt>Requester rating</dt><dd><b>%u / %d</b>", (unsigned)t->rating, 10));
        if (t->ratingtext.Length() > 0) {
            out->AppendCStr("<div class=\"om-side-ratetext\">&ldquo;");
            Text(out, t->ratingtext.CStr());
            out->AppendCStr("&rdquo;</div>");
        }
        out->AppendCStr("</dd>");
    }
    out->AppendCStr("</dl></div>");
}

// Nothing is shown for a ticket without an agreement or for a read-only one.
void SlaPanel(const TicketView* v)
{
    if (v->ticket->slalotid == 0 || v->readOnly) return;
    TextBuffer* out = v->out;
    out->AppendCStr("<div class=\"om-side-panel\"><h2>SLA</h2><dl class=\"om-side-dl\"><dt>Agreement</dt><dd>");
    const SLALotRow* lot = FindCachedSlaLot(v->store, v->ticket->slalotid);
    // A ticket can still carry the id of an agreement that is gone from the cache or has no name,
    // so the row falls back to fixed wording.
    Text(out, lot && lot->name.Length() > 0 ? lot->name.CStr() : "(no longer configured)");
    out->AppendCStr("</dd>");
    ScopedRow<SLAStateRow> sla;
    // Only a result of 1 means that sla.row was filled; the targets are not touched otherwise.
    if (v->store->HasSlaState(v->ticket->qid, &sla.row) != 1) {
        out->AppendCStr("<dt>Tracking</dt><dd>Starts shortly</dd>");
    } else {
        int resolved = StatusBucketOf(v->store, v->ticket->statusid) == kStatusBucketResolved;
        // The time is read once so that all lines of the panel are measured against the same
        // moment.
        int64_t now = WallClockNow();
        const SLAStateRow& s = sla.row;
        AppendSlaTargetLine(out, "First response", s.firstrespat, s.firstrespdue, resolved, now);
        AppendSlaTargetLine(out, "Resolution", s.resolvedat, s.resolvedue, resolved, now);
        // Both deadlines need to be armed and to have a due time. They are dropped once the ticket
        // is resolved, because nobody is waited on any more.
        if (!resolved && s.nextresparmed > 0 && s.nextrespdue > 0) {
            out->AppendCStr("<dt>Reply due</dt><dd>");
            om_sla_chip(out, s.nextrespdue, now);
            out->AppendCStr("</dd>");
        }
        if (!resolved && s.statresparmed > 0 && s.statrespdue > 0) {
            out->AppendCStr("<dt>Update due</dt><dd>");
            om_sla_chip(out, s.statrespdue, now);
            out->AppendCStr("</dd>");
        }
    }
    out->AppendCStr("</dl></div>");
}

// Reads the ticket and appends its button when the agent may see it; 1 shown.
int ShowRelated(const TicketView* v, uint64_t qid, TextBuffer* into)
{
    ScopedRow<QueryRow> t;
    // The order of the tests matters: CanViewTicket needs the row that FindTicketById fills. A
    // ticket that is missing or hidden from the agent gives 0 and writes nothing, so callers can
    // add up the results to count what is really shown.
    if (qid == 0 || v->store->FindTicketById(qid, &t.row) != 1 || !CanViewTicket(v->store, &t.row, v->agentId))
        return 0;
    AppendRelatedTicketButton(into, &t.row);
    return 1;
}

void RelatedPanel(const TicketView* v)
{
    SupportStore* store = v->store;
    uint64_t qid = v->ticket->qid;
    ScopedRows<LinkTagRow> tags;
    ScopedRows<QuerySplitTagRow> splits;
    ScopedRows<QueryRow> merged;
    ScopedRow<QuerySplitTagRow> origin;
    // All relations are read before any output, since the panel is left out when there are none
    // and the agent may neither link nor merge.
    store->ListTicketLinkTags(qid, &tags.list);
    bool hasOrigin = store->ListSplitOrigin(qid, &origin.row) == 1;
    store->ListSplitsFromTicket(qid, &splits.list);
    store->ListMergedInto(qid, &merged.list);
    bool mayLink = !v->readOnly && AllowLink(store, v->ticket->deptid, v->agentId);
    bool mayMerge = !v->readOnly && AllowMerge(store, v->ticket->deptid, v->agentId);
    if (!tags.list.first && !hasOrigin && !splits.list.first && !merged.list.first && !mayLink && !mayMerge) return;
    TextBuffer* out = v->out;
    // The ticket id sits on the panel itself because the Unlink buttons inside carry only the id
    // of the tag.
    out->AppendCStr("<div class=\"om-side-panel\" data-omactionqid=\"");
    out->AppendCStr(v->qidText);
    out->AppendCStr("\"><h2>Related</h2><dl class=\"om-side-dl\">");
    // Collects the buttons apart from the page, so a heading is written only when at least one
    // ticket behind it can be shown. Free empties it before each new group; otherwise buttons of
    // one group would turn up again in the next.
    ScopedTextBuffer buttons;
    // The split record names the ticket it came from in splitid.
    if (hasOrigin && ShowRelated(v, origin.row.splitid, buttons.get())) {
        out->AppendCStr("<dt>Split from</dt><dd>");
        out->Append(buttons.CStr(), buttons.text.Length());
        out->AppendCStr("</dd>");
    }
    buttons.text.Free();
    int shown = 0;
    // The limit counts tickets shown, not rows examined. With 15 splits of which the first 3 are
    // hidden from the agent, the loop passes those and stops after the 13th row with 10 buttons.
    for (const QuerySplitTagRowNode* s = splits.list.first; s && shown < kRelatedLimit; s = s->next)
        shown += ShowRelated(v, s->qid, buttons.get());
    if (shown > 0) {
        out->AppendCStr("<dt>Split into</dt><dd>");
        out->Append(buttons.CStr(), buttons.text.Length());
        out->AppendCStr("</dd>");
    }
    buttons.text.Free();
    shown = 0;
    // These rows are complete tickets already, so they are checked and shown directly, without the
    // extra read in ShowRelated. kRelatedLimit is not applied here.
    for (const QueryRowNode* m = merged.list.first; m; m = m->next) {
        if (!CanViewTicket(store, m, v->agentId)) continue;
        AppendRelatedTicketButton(buttons.get(), m);
        shown++;
    }
    if (shown > 0) {
        out->AppendCStr("<dt>Merged in</dt><dd>");
        out->Append(buttons.CStr(), buttons.text.Length());
        out->AppendCStr("</dd>");
    }
    for (const LinkTagRowNode* tag = tags.list.first; tag; tag = tag->next) {
        out->AppendCStr("<dt>");
        Text(out, tag->linktag.CStr());
        out->AppendCStr("</dt><dd>");
        ScopedRows<QueryLinkTagRow> members;
        store->ListLinkTagMembers(tag->linkid, &members.list);
        buttons.text.Free();
        shown = 0;
        // The ticket may be listed among the tag's members itself and is skipped, so it does not
        // appear as related to itself or use up one of the ten places.
        for (const QueryLinkTagRowNode* m = members.list.first; m && shown < kRelatedLimit; m = m->next)
            if (m->qid != qid) shown += ShowRelated(v, m->qid, buttons.get());
        // A tag keeps its row even when no member can be shown, so that it can still be seen and
        // unlinked.
        if (shown > 0)
            out->Append(buttons.CStr(), buttons.text.Length());
        else
            out->AppendCStr("<span class=\"om-side-sub\">(no other tickets you can view)</span>");
        if (mayLink) {
            Num(out,
                " <button type=\"button\" class=\"om-btn om-btn--sm om-btn--outline\" data-omaction=\"unlink\" "
                "data-omactionval=\"%llu\">Unlink</button>",
                (unsigned long long)tag->linkid);
        }
        out->AppendCStr("</dd>");
    }
    out->AppendCStr("</dl>");
    // One button serves both actions, so either right is enough to show it.
    if (mayMerge || mayLink) {
        out->AppendCStr("<button type=\"button\" class=\"om-btn om-btn--sm\" data-ommergelink data-qid=\"");
        out->AppendCStr(v->qidText);
        out->AppendCStr("\" data-qtag=\"");
        Text(out, v->ticket->qtag.CStr());
        out->AppendCStr("\">Merge or link with another ticket&hellip;</button><p class=\"om-hint "
                        "om-mergelink-hint\">Open the other ticket in a tab first, then choose it here. Dragging one "
                        "ticket tab onto another does the same.</p>");
    }
    out->AppendCStr("</div>");
}

// Cuts at most limit bytes of text without splitting a UTF-8 character.
int32_t Utf8CutLength(const char* text, int32_t length, int32_t limit)
{
    if (length <= limit) return length;
    // text[n] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
    // fall inside a character, so n moves back to that character's lead byte. With the bytes 61 C3
    // A9 and a limit of 2, text[2] is A9, n becomes 1, C3 stops the loop and only the "a" is kept.
    // Reading text[limit] is within bounds because shorter texts have returned already.
    int32_t n = limit;
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    return n;
}

// Builds a form filled in from the ticket: its subject, and an opening message that quotes the
// original. The element ids end in the ticket id, which keeps each label tied to its own field
// when several tickets are open in tabs.
void SplitPanel(const TicketView* v)
{
    if (v->readOnly || !AllowSplit(v->store, v->ticket->deptid, v->agentId)) return;
    TextBuffer* out = v->out;
    const char* q = v->qidText;
    out->AppendCStr("<div class=\"om-side-panel\"><h2>Split</h2>");
    ActionBox(out, q, "split");
    out->AppendCStr("<details class=\"om-splitbox\"><summary>Split off a new ticket&hellip;</summary><label "
                    "class=\"om-splitlbl\" for=\"om-split-subj-");
    out->AppendCStr(q);
    out->AppendCStr("\">New ticket subject</label><input type=\"text\" class=\"om-splitinput\" id=\"om-split-subj-");
    out->AppendCStr(q);
    out->AppendCStr("\" data-omtext1 maxlength=\"200\" value=\"");
    Text(out, v->ticket->subject.CStr());
    out->AppendCStr("\"><label class=\"om-splitlbl\" for=\"om-split-seed-");
    out->AppendCStr(q);
    out->AppendCStr("\">Opening message</label><textarea class=\"om-textarea om-splitseed\" id=\"om-split-seed-");
    out->AppendCStr(q);
    out->AppendCStr("\" data-omtext2 rows=\"5\">Split from ticket ");
    Text(out, v->ticket->qtag.CStr());
    if (v->opening && v->opening->textcontent.Length() > 0) {
        out->AppendCStr(":\n\n");
        const TextBuffer& t = v->opening->textcontent;
        ScopedTextBuffer cut;
        // The quote is limited to 2000 bytes before it is escaped; cutting afterwards could leave
        // half an HTML entity at the end.
        cut.text.Assign(t.CStr(), Utf8CutLength(t.CStr(), t.Length(), 2000));
        Text(out, cut.CStr());
    }
    // The closing tags end the details element, then the box from ActionBox, then the panel.
    out->AppendCStr("</textarea><button type=\"button\" class=\"om-btn om-btn--sm om-btn--primary\" "
                    "data-omaction=\"split\">Create split ticket</button></details></div></div>");
}

// Shown only when an AI hook exists, the ticket is resolved and the agent may use the article
// editor. The hook test also guarantees that the form has at least one button.
void KnowledgeBasePanel(const TicketView* v)
{
    if (v->readOnly || !v->hooks->first || StatusBucketOf(v->store, v->ticket->statusid) != kStatusBucketResolved ||
        !CanUseKbEditor(v->store, v->agentId))
        return;
    TextBuffer* out = v->out;
    const char* q = v->qidText;
    out->AppendCStr("<div class=\"om-side-panel\"><h2>Knowledge base</h2><div class=\"om-assign\" data-omkbqid=\"");
    out->AppendCStr(q);
    out->AppendCStr("\"><details class=\"om-splitbox\"><summary>Draft an article from this ticket&hellip;</summary>"
                    "<label class=\"om-splitlbl\" for=\"om-kb-cat-");
    out->AppendCStr(q);
    out->AppendCStr("\">Category</label><select class=\"om-select\" id=\"om-kb-cat-");
    out->AppendCStr(q);
    out->AppendCStr("\" data-omkbcat><option value=\"0\" selected>Uncategorized</option>");
    AppendKnowledgeBaseCategoryOptions(v);
    out->AppendCStr("</select>");
    // Each hook gets its own button carrying its id, and all of them share the category list
    // above.
    for (const AIHookRowNode* h = v->hooks->first; h; h = h->next) {
        Num(out, "<button type=\"button\" class=\"om-btn om-btn--sm om-btn--ai\" data-omkbhook=\"%llu\"",
            (unsigned long long)h->hookid);
        out->AppendCStr(" title=\"Creates a private draft only you can see until published\">Draft article with ");
        Text(out, h->name.CStr());
        out->AppendCStr("</button>");
    }
    out->AppendCStr("</details></div></div>");
}

void CustomFieldsPanel(const TicketView* v)
{
    ScopedRows<QueryCFieldRow> fields;
    // A failed read is treated like a ticket without fields: the panel is left out.
    if (v->store->ListTicketCustomFields(v->ticket->qid, &fields.list) <= 0) return;
    TextBuffer* out = v->out;
    out->AppendCStr("<div class=\"om-side-panel\"><h2>Submitted details</h2><dl class=\"om-side-dl\">");
    for (const QueryCFieldRowNode* f = fields.list.first; f; f = f->next) {
        out->AppendCStr("<dt>");
        Text(out, f->name.CStr());
        out->AppendCStr("</dt><dd>");
        Text(out, f->value.CStr());
        out->AppendCStr("</dd>");
    }
    out->AppendCStr("</dl></div>");
}

}  // namespace

// Writes one row and tests the cases in a deliberate order. A recorded time comes first, so a
// resolved ticket still shows whether its target was met; a missing target comes next; a resolved
// ticket without a recorded time gets a dash in place of a running countdown. Only an open ticket
// with a pending target reaches the chip.
void AppendSlaTargetLine(TextBuffer* out, const char* label, int64_t met, int64_t target, int resolved, int64_t now)
{
    out->AppendCStr("<dt>");
    out->AppendCStr(label);
    out->AppendCStr("</dt><dd>");
    ScopedTextBuffer when;
    if (met != 0) {
        FormatShortDateTime(when.get(), met);
        // Meeting the target exactly still counts as met. With a target of 1000 and a time of 1600
        // the row says "Missed" and 600 is formatted as the delay; with a time of 1000 it says
        // "Met". Without a target, a recorded time is also shown as met.
        if (target > 0 && met > target) {
            out->AppendCStr("<span class=\"om-dsla om-dsla--over\">Missed</span> ");
            Text(out, when.CStr());
            char late[48];
            FormatDuration(late, sizeof late, met - target);
            out->AppendCStr("<div class=\"om-side-sub\">");
            Text(out, late);
            out->AppendCStr(" past target</div>");
        } else {
            out->AppendCStr("Met &middot; ");
            Text(out, when.CStr());
        }
    } else if (target <= 0) {
        out->AppendCStr("No target");
    } else if (resolved) {
        out->AppendCStr("&mdash;");
    } else {
        om_sla_chip(out, target, now);
        FormatShortDateTime(when.get(), target);
        out->AppendCStr("<div class=\"om-side-sub\">due ");
        Text(out, when.CStr());
        out->AppendCStr("</div>");
    }
    out->AppendCStr("</dd>");
}

// Checks no rights itself: both callers here test CanViewTicket first, and a new caller has to do
// the same, because the button shows the ticket's tag and subject.
void AppendRelatedTicketButton(TextBuffer* out, const QueryRow* ticket)
{
    Num(out, "<button type=\"button\" class=\"om-btn om-btn--sm om-relbtn\" data-omdashopen data-qid=\"%llu\"",
        (unsigned long long)ticket->qid);
    out->AppendCStr(" data-qtag=\"");
    Text(out, ticket->qtag.CStr());
    out->AppendCStr("\" data-subject=\"");
    Text(out, ticket->subject.CStr());
    out->AppendCStr("\" title=\"");
    Text(out, ticket->subject.CStr());
    out->AppendCStr("\">");
    Text(out, ticket->qtag.CStr());
    out->AppendCStr("</button>");
}

// DetailsPanel has to run first because it opens the aside. The other panels are balanced blocks
// inside it and may write nothing at all. The two extra closing divs belong to elements opened
// before this call, so the side column has to be the last part of the ticket view.
void RenderTicketSidePanel(const TicketView* v)
{
    DetailsPanel(v);
    SlaPanel(v);
    RelatedPanel(v);
    SplitPanel(v);
    KnowledgeBasePanel(v);
    CustomFieldsPanel(v);
    v->out->AppendCStr("</aside></div></div>");
}
