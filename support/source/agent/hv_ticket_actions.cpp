// hv_ticket_actions.cpp - pages 40 and 41. Refusals come before any store
// call; the store operations are given what the page saw (department, merge
// and assignee state) and refuse when the ticket changed meanwhile.
#include "agent/hv_ticket_actions.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "agent/hv_agent_permissions.h"
#include "agent/hv_agent_rows.h"
#include "agent/hv_agent_text.h"
#include "agent/hv_ticket_detail.h"
#include "db/hv_config_cache.h"
#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"
#include "web/hv_agent_session.h"
#include "web/hv_page_answers.h"
#include "web/hv_web_request.h"

namespace {

// Runs the ticket changes an agent posts from the side panel. Both pages begin with the same
// routine, which checks the session and reads the ticket, so later steps can rely on a visible,
// unmerged row. Each page then checks the agent's rights and the form values and makes one store
// call that changes data. Negative store results mean failure, 0 not saved, 1 changed and 2
// already set; 3 is a refusal that its own branch must answer. After a change the ticket is read
// again, because the change may have taken it out of the agent's sight, and the answer is built
// from that fresh row.
const char kHandedOff[] = "<div class=\"om-detail\"><div class=\"om-empty\" data-omnotice>Ticket handed off. It is no "
                          "longer visible to you.</div></div>";
const char kTransferred[] =
    "<div class=\"om-detail\"><div class=\"om-empty\" data-omnotice>Ticket transferred. It now belongs to a "
    "department you do not have access to, so it has been removed from your queue.</div></div>";
const char kNoChange[] = "No change - already set.";
const char kNotSaved[] =
    "The change could not be saved - the ticket may have just been modified. Refresh and try again.";
// A read or write that failed (the database is unreachable) is not a lost
// race: the agent is told to try again, not that the ticket changed or went.
const char kAssignFailed[] = "The assignment could not be saved - please try again.";
const char kChangeFailed[] = "The change could not be saved - please try again.";
const char kSplitFailed[] = "The split could not be saved - please try again.";

// Reads a form field as a decimal number and gives 0 for anything that is not plain digits, so
// "12a", "-5" and an empty field all come back as 0. Callers therefore use 0 as "no valid value",
// and a typed 0 looks the same.
uint64_t FormNumber(const WebRequest* request, const char* name)
{
    ScopedTextBuffer text;
    request->GetFormText(name, text.get());
    const char* s = text.CStr();
    // The empty test has to come first: strspn and strlen are both 0 for an empty string and would
    // agree. Twenty characters is the length of the largest 64-bit value; a larger number of that
    // same length is held at the maximum by strtoull.
    if (!*s || strspn(s, "0123456789") != strlen(s) || strlen(s) > 20) return 0;
    return strtoull(s, nullptr, 10);
}

// The common start of both pages: 1 with the ticket read, or 0 answered.
int StartTicketPage(WebRequest* request, const char* code, const char* failed, QueryRow* ticket)
{
    AgentSession* session = request->context.session;
    SupportStore* store = request->context.store;
    // Checked before the method and the form, so an agent whose session ended is told to sign in
    // rather than that the request was invalid. The handlers use session and store without testing
    // them again.
    if (!session || !session->owner || !store) {
        AnswerStatusCode(request, code, "Your session expired - sign in again.");
        return 0;
    }
    if (request->method != HV_WEB_METHOD_POST) {
        AnswerStatusCode(request, code, "Invalid request.");
        return 0;
    }
    // Comes before the first form field is read; the handlers rely on this call for their own
    // fields too.
    request->ParseForm();
    uint64_t qid = FormNumber(request, "qid");
    if (qid == 0) {
        AnswerStatusCode(request, code, "Unknown ticket.");
        return 0;
    }
    // A negative read is a failure and gets the page's own "try again" text, while 0 means there
    // is no such ticket. Keep the two apart, or an outage would be reported as a missing ticket.
    int32_t read = store->ReadTicketById(qid, ticket);
    if (read < 0) {
        AnswerStatusCode(request, code, failed);
        return 0;
    }
    // A ticket the agent may not view gets the same answer as one that does not exist, so the
    // reply does not reveal which it is.
    if (read == 0 || !CanViewTicket(store, ticket, session->agentId)) {
        AnswerStatusCode(request, code, "This ticket no longer exists.");
        return 0;
    }
    // Past this point mergedto is 0 in the caller's row; the handlers do not test it again for
    // their own ticket.
    if (ticket->mergedto != 0) {
        AnswerStatusCode(request, code, "This ticket was merged into another ticket.");
        return 0;
    }
    return 1;
}

// Appends the ticket detail to out and sends it. Text already in out stays in front, which the
// split action uses for its marker. Failure is tested once, after all the appends, so a page that
// ran out of memory halfway is answered as a build failure and not sent cut short.
void SendDetail(WebRequest* request, const QueryRow* ticket, const char* line, const char* alert, TextBuffer* out)
{
    RenderTicketDetail(request->context.store, out, ticket, request->context.session, line, alert);
    if (out->Failed())
        SendPageBuildFailure(request, "ticket detail");
    else
        request->SendHtml(out->CStr(), out->Length());
}

// Owns the storage of one answer page. The destructor releases it on each way out of a handler, so
// the object must stay in scope until the send call has returned.
struct AnswerBuffer {
    TextBuffer text = {};
    AnswerBuffer()
    {
        text.flags |= TextBuffer::kKeepStorage;
        text.Reserve(65536);
    }
    ~AnswerBuffer() { text.Release(); }
};

// A cut at most limit bytes long that does not split a UTF-8 character.
std::string CutText(const WebRequest* request, const char* name, size_t limit)
{
    ScopedTextBuffer text;
    request->GetFormText(name, text.get());
    std::string s = text.CStr();
    if (s.size() <= limit) return s;
    // s[n] is the first byte to be dropped. While it is a continuation byte (binary 10xxxxxx) the
    // cut lies inside a character, so it moves back. With limit 200 and a three-byte character at
    // bytes 199 to 201, s[200] is a continuation byte, n becomes 199, and the whole character is
    // left out.
    size_t n = limit;
    while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80) n--;
    return s.substr(0, n);
}

}  // namespace

void HandleTicketAssign(uint32_t pageId, WebRequest* request)
{
    // A wrong page id or a null request returns without any answer being sent.
    if (pageId != 40 || !request) return;
    const char* code = "OMASSIGN-ERR";
    ScopedRow<QueryRow> ticket;
    if (!StartTicketPage(request, code, kAssignFailed, &ticket.row)) return;
    AgentSession* session = request->context.session;
    SupportStore* store = request->context.store;
    ScopedTextBuffer action;
    request->GetFormText("assignaction", action.get());
    // Target 0 stands for nobody, so the same store call both assigns and unassigns.
    uint64_t target = 0;
    bool claim = false;
    if (strcmp(action.CStr(), "claim") == 0)
        target = session->agentId, claim = true;
    else if (strcmp(action.CStr(), "unassign") == 0)
        target = 0;
    else if (strcmp(action.CStr(), "assign") == 0)
        target = FormNumber(request, "tosid");
    else
        return AnswerStatusCode(request, code, "Unknown action.");
    uint32_t dept = ticket.row.deptid;
    // Only a ticket that would end up with neither a department nor an assignee is refused here.
    // One without a department may still go on to the agent checks below.
    if (target == 0 && dept == 0)
        return AnswerStatusCode(request, code,
                                "This ticket has no department; assign it to an agent instead of unassigning.");
    if (target != 0) {
        // These checks cover a claim as well, where the target is the signed-in agent: a session
        // that outlives the agent's active state cannot take tickets.
        if (!IsActiveAgent(store, target)) return AnswerStatusCode(request, code, "That agent is not available.");
        if (!CanViewDept(store, dept, target))
            return AnswerStatusCode(request, code, "That agent is not in this ticket's department.");
    }
    bool mayAssign = AllowAssign(store, dept, session->agentId) != 0;
    bool guarded = false;
    // An agent without the assign right may still claim a ticket nobody holds. That permission
    // rests on sid being 0 when the row was read, so the store is told to guard it. If a colleague
    // claims the ticket in between, the store answers 0 instead of taking it away from them. With
    // the assign right the claim is unguarded and may replace the current assignee.
    if (claim && ticket.row.sid == 0 && !mayAssign)
        guarded = true;
    else if (!mayAssign)
        return AnswerStatusCode(request, code, "You do not have permission to reassign tickets.");
    int32_t result = store->AssignTicket(ticket.row.qid, target, session->agentId, session->firstName,
                                         session->lastName, session->loginName, guarded ? 1 : 0);
    if (result < 0) return AnswerStatusCode(request, code, kAssignFailed);
    if (result == 0)
        return AnswerStatusCode(request, code,
                                guarded ? "This ticket was just assigned by someone else - refresh and try again."
                                        : "The assignment could not be saved.");
    // Compares agents, not actions, so choosing oneself through "assign" is worded and audited as
    // a claim.
    bool self = target == session->agentId;
    // Result 2 means the ticket already had this assignee; nothing changed, so no audit line is
    // written.
    if (result == 1)
        WriteAuditLine("ticket assignment", session->loginName,
                       self     ? "claimed a ticket"
                       : target ? "assigned a ticket to an agent"
                                : "unassigned a ticket");
    const char* line = result == 2 ? kNoChange
                       : self      ? "Ticket assigned to you."
                       : target    ? "Ticket reassigned."
                                   : "Ticket unassigned.";
    ScopedRow<QueryRow> again;
    // The assignment is already saved and audited here. This answer is about the reload only, and
    // it covers both a failed read and a ticket that is gone.
    if (store->FindTicketById(ticket.row.qid, &again.row) != 1)
        return AnswerStatusCode(request, code, "The ticket could not be reloaded.");
    // Giving a ticket away can end the agent's own access to it, so the right to view is tested on
    // the new row before any of its content is sent.
    if (!CanViewTicket(store, &again.row, session->agentId))
        return (void)request->SendHtml(kHandedOff, (int)strlen(kHandedOff));
    AnswerBuffer out;
    SendDetail(request, &again.row, line, "om-alert--success", &out.text);
}

void HandleTicketAction(uint32_t pageId, WebRequest* request)
{
    if (pageId != 41 || !request) return;
    const char* code = "OMACTION-ERR";
    ScopedRow<QueryRow> ticket;
    if (!StartTicketPage(request, code, kChangeFailed, &ticket.row)) return;
    AgentSession* session = request->context.session;
    SupportStore* store = request->context.store;
    const uint64_t me = session->agentId;
    const char *first = session->firstName, *last = session->lastName, *login = session->loginName;
    // The row as it was read at the start. Its department goes into most store calls below as the
    // state the agent acted on, so it must not be refreshed halfway through.
    const QueryRow& t = ticket.row;
    const uint32_t dept = t.deptid;
    ScopedTextBuffer actionText;
    request->GetFormText("taction", actionText.get());
    const std::string action = actionText.CStr();
    // What the number means depends on the action: a status, priority, department, other ticket or
    // link. It is 0 when missing or malformed.
    const uint64_t value = FormNumber(request, "tvalue");

    // Each branch that reaches the end sets result, line, audit and detail, and the common code
    // after the chain turns them into the answer. A new action must set all four or return by
    // itself, as split does.
    int32_t result = 0;
    const char* line = nullptr;
    const char* alert = "om-alert--success";
    const char* audit = nullptr;
    const char* detail = nullptr;
    if (action == "status") {
        if (!AllowChangeStatus(store, dept, me))
            return AnswerStatusCode(request, code, "You do not have permission to change the status.");
        // Compared before the status is looked up, so a ticket that already has a status since
        // switched off is answered as "no change" and not as a refusal.
        if (value == t.statusid)
            result = 2;
        else {
            // The range is tested before the value is narrowed to 32 bits. Without that,
            // 4294967297 would become 1 and select a different status.
            const StatusRow* s = value <= 0xffffffffu ? store->FindStatusById((uint32_t)value) : nullptr;
            if (!s || s->isnotactive != 0) return AnswerStatusCode(request, code, "That status is not available.");
            result = store->SetTicketStatus(t.qid, (uint32_t)value, dept, me, first, last, login);
        }
        line = "Status updated.", audit = "ticket status change", detail = "changed a ticket's status";
    } else if (action == "priority") {
        if (!AllowChangePriority(store, dept, me))
            return AnswerStatusCode(request, code, "You do not have permission to change the priority.");
        // Follows the same order as the status action: the unchanged value first, then range,
        // existence and active state.
        if (value == t.priorityid)
            result = 2;
        else {
            const PriorityRow* p = value <= 0xffffffffu ? store->FindPriorityById((uint32_t)value) : nullptr;
            if (!p || p->isnotactive != 0) return AnswerStatusCode(request, code, "That priority is not available.");
            result = store->SetTicketPriority(t.qid, (uint32_t)value, dept, me, first, last, login);
        }
        line = "Priority updated.", audit = "ticket priority change", detail = "changed a ticket's priority";
    } else if (action == "escalate" || action == "clearesc") {
        if (!AllowEscalate(store, dept, me))
            return AnswerStatusCode(request, code, "You do not have permission to escalate tickets.");
        bool clear = action == "clearesc";
        result = store->SetTicketEscalation(t.qid, clear ? 1 : 0, dept, me, first, last, login);
        // Has to be caught here, because the common code below treats every result above 1 as
        // "already set".
        if (result == 3)
            return AnswerStatusCode(request, code, "This ticket is already at the highest escalation level.");
        line = clear ? "Escalation cleared." : "Ticket escalated.", audit = "ticket escalation change";
        detail = clear ? "cleared a ticket's escalation" : "escalated a ticket";
    } else if (action == "transfer") {
        if (!AllowChangeDept(store, dept, me))
            return AnswerStatusCode(request, code, "You do not have permission to transfer tickets.");
        // Zero and values beyond 32 bits count as unknown departments and are not looked up. The
        // agent need not have access to the destination; the check after the reload deals with a
        // ticket that leaves their view.
        const DeptRow* d = value && value <= 0xffffffffu ? FindCachedDepartment(store, (uint32_t)value) : nullptr;
        if (!d || d->isnotactive != 0) return AnswerStatusCode(request, code, "That department is not available.");
        if (value == dept) return AnswerStatusCode(request, code, "The ticket is already in that department.");
        result = store->TransferTicketDepartment(t.qid, (uint32_t)value, dept, me, first, last, login);
        line = "Ticket transferred.", audit = "ticket department transfer";
        detail = "transferred a ticket to another department";
    } else if (action == "merge" || action == "link") {
        bool merge = action == "merge";
        // The right is needed on both sides: here for the open ticket's department, and further
        // down for the other ticket's.
        if (!(merge ? AllowMerge(store, dept, me) : AllowLink(store, dept, me)))
            return AnswerStatusCode(request, code,
                                    merge ? "You do not have permission to merge tickets."
                                          : "You do not have permission to link tickets.");
        ScopedRow<QueryRow> other;
        // The ticket itself is treated as not found without a read, so it cannot be merged into or
        // linked with itself.
        int32_t read = value == 0 || value == t.qid ? 0 : store->ReadTicketById(value, &other.row);
        if (read < 0) return AnswerStatusCode(request, code, kChangeFailed);
        if (read == 0 || !CanViewTicket(store, &other.row, me))
            return AnswerStatusCode(request, code,
                                    merge ? "The ticket to merge into no longer exists."
                                          : "The ticket to link with no longer exists.");
        // Comes after the visibility test, so an agent who cannot see the other ticket learns only
        // that it "no longer exists".
        if (!(merge ? AllowMerge(store, other.row.deptid, me) : AllowLink(store, other.row.deptid, me)))
            return AnswerStatusCode(request, code,
                                    merge ? "You do not have permission to merge into that ticket."
                                          : "You do not have permission to link that ticket.");
        // Refusing a ticket that was itself merged keeps merges from forming a chain: the target
        // is one that still stands on its own.
        if (other.row.mergedto != 0)
            return AnswerStatusCode(request, code,
                                    merge ? "That ticket was itself merged - open its surviving ticket and merge there."
                                          : "That ticket was merged away and cannot be linked.");
        if (merge) {
            // Applies to merging only; a link may join tickets of different requesters.
            if (other.row.aid != t.aid)
                return AnswerStatusCode(request, code, "Only tickets from the same requester can be merged.");
            // The limits are in bytes, not characters. An empty field is passed to the store as
            // null.
            std::string subject = CutText(request, "ttext1", 200), note = CutText(request, "ttext2", 60000);
            int32_t partly = 0;
            result = store->MergeTicket(t.qid, value, subject.empty() ? nullptr : subject.c_str(),
                                        note.empty() ? nullptr : note.c_str(), dept, other.row.deptid, me, first, last,
                                        login, &partly);
            // The store can reach the same verdict at the moment of writing. Left to the common
            // code, 3 would be shown as "No change".
            if (result == 3)
                return AnswerStatusCode(request, code, "Only tickets from the same requester can be merged.");
            line = "Ticket merged.";
            // The merge itself stands, so it is still audited as done. Only the wording and the
            // alert class change, to say that the extra text was lost.
            if (result == 1 && partly) {
                line = "Ticket merged, but the subject change or the merge note could not be saved.";
                alert = "om-alert--warn";
            }
            audit = "ticket merge", detail = "merged a ticket into another ticket";
        } else {
            std::string name = CutText(request, "ttext1", 78);
            if (name.empty()) return AnswerStatusCode(request, code, "Give the link a name first.");
            result = store->LinkTickets(t.qid, value, name.c_str(), dept, other.row.deptid, me, first, last, login);
            line = "Tickets linked.", audit = "ticket link", detail = "linked tickets under a shared tag";
        }
    } else if (action == "unlink") {
        if (!AllowLink(store, dept, me))
            return AnswerStatusCode(request, code, "You do not have permission to unlink tickets.");
        if (value == 0) return AnswerStatusCode(request, code, "Unknown link.");
        // The link id comes first and the ticket second, unlike the other calls, and no department
        // is passed.
        result = store->UnlinkTicket(value, t.qid, me, first, last, login);
        line = "Link removed.", audit = "ticket unlink", detail = "removed a ticket from a link tag";
    } else if (action == "split") {
        if (!AllowSplit(store, dept, me))
            return AnswerStatusCode(request, code, "You do not have permission to split tickets.");
        if (dept == 0) return AnswerStatusCode(request, code, "Move this ticket to a department before splitting it.");
        std::string subject = CutText(request, "ttext1", 200), text = CutText(request, "ttext2", 60000);
        if (subject.empty()) return AnswerStatusCode(request, code, "Give the split-off ticket a subject first.");
        ScopedTextBuffer tag;
        // Returns the new ticket's id instead of a result code, so this branch answers by itself
        // and skips the common code. The new ticket's tag is returned through the last argument.
        uint64_t newQid = store->SplitTicket(t.qid, subject.c_str(), text.empty() ? nullptr : text.c_str(), dept, me,
                                             first, last, login, tag.get());
        if (newQid == 0) {
            // Only a source that moved or was merged meanwhile is a lost race.
            ScopedRow<QueryRow> now;
            // The 0 does not say why the split failed, so the source is read again. If that read
            // fails too, moved stays false and the agent gets the plain "could not be saved" text.
            bool moved =
                store->ReadTicketById(t.qid, &now.row) == 1 && (now.row.mergedto != 0 || now.row.deptid != dept);
            return AnswerStatusCode(request, code,
                                    moved ? "The split could not be saved - the ticket may have just been modified. "
                                            "Refresh and try again."
                                          : kSplitFailed);
        }
        // Written before the page is built, so the split is on record even if rendering fails.
        WriteAuditLine("ticket split", login, "split a new ticket off an existing one");
        AnswerBuffer out;
        char number[24];
        snprintf(number, sizeof number, "%llu", (unsigned long long)newQid);
        out.text.AppendCStr("<div data-omsplitnew data-qid=\"");
        out.text.AppendCStr(number);
        out.text.AppendCStr("\" data-qtag=\"");
        // Tag and subject land inside quoted attributes; unescaped, a quote in the typed subject
        // would end the attribute early.
        AppendHtmlEscaped(&out.text, tag.CStr());
        out.text.AppendCStr("\" data-subject=\"");
        AppendHtmlEscaped(&out.text, subject.c_str());
        out.text.AppendCStr("\" style=\"display:none;\"></div>");
        ScopedRow<QueryRow> again;
        // The buffer already holds the hidden marker, so the marker and the refreshed detail go
        // out as one answer.
        if (store->ReadTicketById(t.qid, &again.row) == 1)
            return SendDetail(request, &again.row, "Ticket split - the new ticket opened in its own tab.",
                              "om-alert--success", &out.text);
        // The split has succeeded even though the source cannot be read again. The marker is still
        // sent, with a short notice in place of the detail.
        out.text.AppendCStr("<div class=\"om-detail\"><div class=\"om-empty\" data-omnotice>Ticket split - reopen this "
                            "tab to refresh</div></div>");
        if (out.text.Failed()) return SendPageBuildFailure(request, "ticket detail");
        request->SendHtml(out.text.CStr(), out.text.Length());
        return;
    } else {
        return AnswerStatusCode(request, code, "Unknown action.");
    }

    if (result < 0) return AnswerStatusCode(request, code, kChangeFailed);
    if (result == 0) return AnswerStatusCode(request, code, kNotSaved);
    // A result of 1 is a real change and is audited. What is left here is "already set", which
    // replaces the branch's success line and writes no audit line.
    if (result == 1)
        WriteAuditLine(audit, login, detail);
    else
        line = kNoChange;
    ScopedRow<QueryRow> again;
    int32_t read = store->ReadTicketById(t.qid, &again.row);
    if (read == 1 && CanViewTicket(store, &again.row, me)) {
        AnswerBuffer out;
        return SendDetail(request, &again.row, line, alert, &out.text);
    }
    // The row exists but the agent may no longer view it, so the notice carries nothing from the
    // ticket.
    if (read == 1) return (void)request->SendHtml(kTransferred, (int)strlen(kTransferred));
    // Reached when the reload failed or the ticket is gone. The store call had already answered,
    // so its outcome is still reported, without the detail.
    AnswerBuffer out;
    out.text.AppendCStr("<div class=\"om-detail\"><div class=\"om-empty\" data-omnotice>");
    AppendHtmlEscaped(&out.text, line);
    out.text.AppendCStr(" Reopen this tab to refresh it.</div></div>");
    if (out.text.Failed()) return SendPageBuildFailure(request, "ticket detail");
    request->SendHtml(out.text.CStr(), out.text.Length());
}
