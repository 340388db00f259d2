// hv_predefined_save.cpp - page 59: the reply box's text saved as a predefined
// reply, answered to the workspace script with "OMPREDEF-OK" or "OMPREDEF-ERR".
#include <stdio.h>
#include <string.h>

#include <string>

#include "agent/hv_agent_permissions.h"
#include "agent/hv_agent_text.h"
#include "agent/hv_predefined_pages.h"
#include "agent/hv_predefined_rules.h"
#include "agent/hv_ticket_detail.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_html_to_text.h"
#include "mail/hv_mail_counters.h"
#include "mail/hv_visible_text.h"
#include "web/hv_agent_session.h"
#include "web/hv_web_request.h"

namespace {

const char kErr[] = "OMPREDEF-ERR";
const char kNotSaved[] = "The reply could not be saved - please try again.";
// Worded like the length refusal in ValidatePredefinedReply, so the agent reads the same text
// whichever check stops the reply.
const char kTooLong[] = "The reply text is too long to save - keep it under 60,000 characters.";
const char kInvalid[] = "Invalid request.";

// Releases the text on each of the handler's many early returns.
struct Buffer {
    TextBuffer text = {};
    ~Buffer() { text.Release(); }
};

struct Ticket {
    QueryRow row;
    // The row is cleared before any lookup so that the destructor can free its strings even when
    // no ticket was found.
    Ticket() { ClearQueryRow(&row); }
    ~Ticket() { FreeQueryRowStrings(&row); }
};

struct Replies {
    CannedReplyRowList list;
    ~Replies() { FreeCannedReplyRowList(&list); }
};

}  // namespace

// Every check comes before the insert, so a refused request stores nothing. The order is session,
// method, ticket, text, title and scope; after the insert come the audit line and the answer,
// which carries the new id and, where possible, a fresh reply select.
void HandleSavePredefinedReply(uint32_t, WebRequest* request)
{
    if (!request) return;
    if (!request->context.session || !request->context.store)
        return AnswerStatusCode(request, kErr, "Your session expired - sign in again.");
    if (request->method != HV_WEB_METHOD_POST) return AnswerStatusCode(request, kErr, kInvalid);
    request->ParseForm();  // may have been parsed already by the request trace
    SupportStore* store = request->context.store;
    const AgentSession* session = request->context.session;
    uint64_t agentId = session->agentId;

    Buffer qidText, title, body, scope;
    request->GetFormText("qid", &qidText.text);
    request->GetFormText("predeftitle", &title.text);
    request->GetFormText("predefbody", &body.text);
    request->GetFormText("predefscope", &scope.text);
    const char* qidValue = TextOrEmpty(&qidText.text);
    uint64_t qid = 0;
    // Nineteen digits at most, so strtoull cannot overflow: 9999999999999999999 is still below
    // 2^64. Any other input leaves qid at 0 and is answered like a missing ticket.
    bool qidDigits = *qidValue != 0 && strlen(qidValue) <= 19;
    for (const char* p = qidValue; *p && qidDigits; ++p) qidDigits = *p >= '0' && *p <= '9';
    if (qidDigits) qid = strtoull(qidValue, nullptr, 10);
    Ticket ticket;
    // A ticket the agent may not view gets the same answer as one that does not exist, so the two
    // cannot be told apart.
    if (qid == 0 || store->FindTicketById(qid, &ticket.row) != 1 || !CanViewTicket(store, &ticket.row, agentId))
        return AnswerStatusCode(request, kErr, "This ticket no longer exists.");

    std::string text = TextOrEmpty(&body.text);
    int picturesLeftOut = 0;
    // When predefhtml is posted, its converted text replaces predefbody entirely, even if it is
    // empty.
    if (request->HasFormField("predefhtml")) {
        Buffer html, clean, markdown;
        request->GetFormText("predefhtml", &html.text);
        if (html.text.Length() > 262144) return AnswerStatusCode(request, kErr, kTooLong);
        hvmail_html_opts opts;
        hvmail_html_opts_init(&opts, 4);
        hvmail_rich_counters counters = {};
        // The converter below reads only the sanitized copy, so this step has to come first. It
        // also fills the count of dropped pictures.
        if (html.text.Failed() ||
            hvmail_sanitize_html(&clean.text, TextOrEmpty(&html.text), html.text.Length(), &opts, &counters) < 0)
            return AnswerStatusCode(request, kErr, kNotSaved);
        int cut = 0;
        if (hvmail_html_to_text(&markdown.text, TextOrEmpty(&clean.text), clean.text.Length(), 1, 65536, &cut) < 0)
            return AnswerStatusCode(request, kErr, kNotSaved);
        // A text that was cut is refused rather than stored incomplete. One that fits the 65536
        // cap but exceeds 60000 bytes is caught by ValidatePredefinedReply.
        if (cut) return AnswerStatusCode(request, kErr, kTooLong);
        text = TextOrEmpty(&markdown.text);
        picturesLeftOut = counters.img_dropped;
        // Has to precede the general validation, which would only call the text empty and not
        // mention the pictures. If visible text remains, the reply is saved and the count is
        // reported in the answer.
        if (picturesLeftOut > 0 && !HasVisibleText(text.c_str()))
            return AnswerStatusCode(request, kErr,
                                    "Pictures cannot be saved in a predefined reply - type some text to save.");
    }
    if (const char* refusal = ValidatePredefinedReply(TextOrEmpty(&title.text), text.c_str()))
        return AnswerStatusCode(request, kErr, refusal);
    // The script sends the scope last: a post cut short is refused, never stored as personal.
    if (!request->HasFormField("predefscope"))
        return AnswerStatusCode(request, kErr, "The reply did not arrive complete - please save it again.");

    const char* scopeValue = TextOrEmpty(&scope.text);
    // The pair encodes the scope: sid set means personal, deptid set means one department, and
    // both 0 means every department.
    uint64_t sid = 0;
    uint32_t deptid = 0;
    // A scope field that arrived empty counts as personal; a field that is absent was refused
    // above.
    if (!*scopeValue || strcmp(scopeValue, "me") == 0) {
        sid = agentId;
    } else if (scopeValue[0] == 'd' && scopeValue[1] >= '1' && scopeValue[1] <= '9') {
        if (!ParseDeptScope(scopeValue, &deptid)) return AnswerStatusCode(request, kErr, kInvalid);
        // Only the ticket's current department is accepted. If the form offered "d5" and the
        // ticket is now in department 7, the agent must choose again; a ticket with deptid 0
        // accepts no department scope.
        if (ticket.row.deptid == 0 || deptid != ticket.row.deptid)
            return AnswerStatusCode(request, kErr,
                                    "This ticket moved to another department - choose who can use the reply again.");
        if (!CanShareReplyWithDept(store, agentId, deptid))
            return AnswerStatusCode(request, kErr,
                                    "You do not have permission to share predefined replies with this department.");
    } else if (strcmp(scopeValue, "all") == 0) {
        if (!AllowPublishPredefined(store, 0, agentId))
            return AnswerStatusCode(request, kErr,
                                    "You do not have permission to share predefined replies with every department.");
    } else {
        return AnswerStatusCode(request, kErr, kInvalid);
    }

    // Validation judged this same normalised form, so the title stored is the one that was
    // checked.
    std::string cleanTitle = NormalizeReplyTitle(TextOrEmpty(&title.text));
    int32_t limitReached = 0;
    uint32_t crid = store->InsertCannedReply(deptid, sid, cleanTitle.c_str(), text.c_str(), PredefinedReplyLimitOf(sid),
                                             &limitReached);
    // Tested before crid so that a full scope gets its own message instead of the general one.
    if (limitReached) return AnswerStatusCode(request, kErr, PredefinedReplyLimitMessage(sid));
    if (crid == 0) return AnswerStatusCode(request, kErr, kNotSaved);

    // The longest line, with a department scope and a 19-digit ticket id, is 99 characters and
    // fits.
    char detail[120];
    snprintf(detail, sizeof detail, "created predefined reply %lu (%s) from ticket %llu", (unsigned long)crid,
             ReplyScopeAuditText(sid, deptid).c_str(), (unsigned long long)qid);
    WriteAuditLine("predefined reply change", session->loginName, detail);

    Buffer answer;
    answer.text.Reserve(16384);  // grows by doubling: a select of hundreds of replies is built append by append
    // The value snprintf returns is used as the length to append, so the line must never be
    // truncated; the longer form needs at most 50 characters.
    char head[96];
    if (picturesLeftOut > 0)
        answer.text.Append(head, snprintf(head, sizeof head, "OMPREDEF-OK\n%lu picturesleftout=%d\n",
                                          (unsigned long)crid, picturesLeftOut));
    else
        answer.text.Append(head, snprintf(head, sizeof head, "OMPREDEF-OK\n%lu\n", (unsigned long)crid));
    Replies replies;
    // Read after the insert so that the new reply can be in the list.
    store->ListCannedRepliesForAgent(ticket.row.deptid, agentId, &replies.list);
    bool listed = false;
    for (const CannedReplyRowNode* r = replies.list.first; r && !listed; r = r->next) listed = r->crid == crid;
    // If the new reply is not among those listed for this ticket's department, the answer ends
    // after the id line, without a select.
    if (listed) {
        char qidShown[24];
        snprintf(qidShown, sizeof qidShown, "%llu", (unsigned long long)qid);
        AppendPredefinedReplySelect(&answer.text, store, &replies.list, qidShown);
    }
    // One test here covers all the appends above. The reply is already stored and audited by now,
    // so a failure concerns only the answer.
    if (answer.text.Failed()) return SendPageBuildFailure(request, "predefined reply answer");
    request->SendHtml(answer.text.CStr(), (int)answer.text.Length());
}
