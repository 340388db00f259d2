// hv_ai_draft_pages.cpp - pages 42 (reply draft) and 43 (summary). Every
// refusal before the hook call is a two-line "-ERR" answer and nothing
// reaches the hook before its step; nothing is stored.
#include <stdio.h>
#include <string.h>

#include "agent/hv_agent_permissions.h"
#include "agent/hv_agent_text.h"
#include "agent/hv_ai_grounding.h"
#include "agent/hv_ai_pages.h"
#include "mail/hv_markdown.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "mail/hv_html_sanitizer.h"
#include "outbound/hv_ai_hook_run.h"
#include "search/hv_ticket_prompt.h"
#include "web/hv_agent_session.h"
#include "web/hv_page_dispatch.h"
#include "web/hv_web_request.h"

// Answers two agent requests that put a ticket through an AI hook, one for a reply draft and one
// for a summary. Both begin in ReadHookAndTicket, which fills one AIScope with the hook, the
// ticket and its messages; then they build a prompt, run it through CallHook and send the result
// behind an OK line. The draft path also adds instructions, reference material and, when asked,
// sanitised HTML and a source list. A helper that returns false has already sent its answer, so
// the handler must return at once.
const char kSummaryTask[] =
    "Summarize this support ticket for an agent taking it over: 3-6 short bullet lines covering the request, what "
    "has been tried, current state, and any commitment made. Plain text only.";

namespace {

const char kDraftCode[] = "OMDRAFT-ERR";
const char kSummaryCode[] = "OMSUM-ERR";
const char kNotPrepared[] = "The draft could not be prepared - please try again.";

// Owns what one request allocates, so the many early returns in the handlers need no cleanup of
// their own. The rows are cleared on construction because the destructor frees their strings even
// when nothing was read into them.
struct AIScope {
    AIHookRow hook;
    QueryRow ticket;
    MessageRowList messages;
    TextBuffer ownInstructions = {}, ownBrief = {}, instructions = {}, context = {}, sources = {}, prompt = {},
               answer = {}, message = {}, html = {}, clean = {}, out = {};
    AIScope()
    {
        ClearAIHookRow(&hook);
        ClearQueryRow(&ticket);
    }
    ~AIScope()
    {
        FreeAIHookRowStrings(&hook);
        FreeQueryRowStrings(&ticket);
        FreeMessageRowList(&messages);
        // A buffer added to the struct must be added to this list too, or its memory is not
        // released.
        for (TextBuffer* t : {&ownInstructions, &ownBrief, &instructions, &context, &sources, &prompt, &answer,
                              &message, &html, &clean, &out})
            t->Release();
    }
};

// An empty text counts as blank. Just these four ASCII characters are tested, so a no-break space
// counts as content.
bool IsBlank(const TextBuffer* text)
{
    for (int32_t i = 0; i < text->length; ++i) {
        char c = text->data[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

// Steps shared by both pages up to the ticket's messages; false when an
// answer was sent.
bool ReadHookAndTicket(WebRequest* request, const char* code, bool draft, AIScope* s)
{
    AgentSession* session = request->context.session;
    SupportStore* store = request->context.store;
    if (!session || !store) {
        AnswerStatusCode(request, code, "Your session expired - sign in again.");
        return false;
    }
    if (request->method != HV_WEB_METHOD_POST) {
        AnswerStatusCode(request, code, "Invalid request.");
        return false;
    }
    request->ParseForm();
    uint64_t qid = ReadFormDecimal(request, "qid");
    uint64_t hookid = ReadFormDecimal(request, "hookid");
    uint64_t sid = session->agentId;
    // The form number has 64 bits and hook ids have 32. Without the range test, 4294967297 would
    // be cut to 1 by the cast and would select hook 1.
    if (hookid == 0 || hookid > 0xFFFFFFFFull || store->ReadAIHookById(static_cast<uint32_t>(hookid), &s->hook) != 1) {
        AnswerStatusCode(request, code, "This AI hook is not available.");
        return false;
    }
    if (s->hook.endpoint.length == 0) {
        AnswerStatusCode(request, code, "The hook has no endpoint configured.");
        return false;
    }
    if (draft) {
        int32_t got = store->GetAgentAIPrompt(sid, s->hook.hookid, s->hook.adddate, &s->ownInstructions, &s->ownBrief);
        // The agent's own instructions win over the hook's when there are some. The choice is
        // copied into a working buffer because ApplyDraftInstructions appends to it later. The
        // summary skips this block and uses the hook's instructions directly.
        const TextBuffer* chosen = s->ownInstructions.length > 0 ? &s->ownInstructions : &s->hook.instructions;
        s->instructions.Assign(chosen->data, chosen->length);
        if (got < 0 || s->ownInstructions.Failed() || s->ownBrief.Failed() || s->instructions.Failed()) {
            AnswerStatusCode(request, code,
                             "Your saved AI instructions could not be read - nothing was sent to the AI provider.");
            return false;
        }
    }
    // A missing ticket and one the agent may not view get the same answer, so the reply does not
    // reveal that the ticket exists. The order matters, as CanViewTicket needs the row that
    // FindTicketById loads.
    if (qid == 0 || store->FindTicketById(qid, &s->ticket) != 1 || !CanViewTicket(store, &s->ticket, sid)) {
        AnswerStatusCode(request, code, "This ticket no longer exists.");
        return false;
    }
    // Only a negative result stops the request; a ticket without messages goes on.
    if (store->ListTicketMessages(qid, &s->messages) < 0) {
        AnswerStatusCode(request, code,
                         "The ticket's messages could not be read - nothing was sent to the AI provider. Please try "
                         "again.");
        return false;
    }
    return true;
}

// Runs the hook; false when a failure answer was sent.
bool CallHook(WebRequest* request, const char* code, AIScope* s)
{
    if (RunAIHook(&s->hook, &s->prompt, &s->answer, &s->message)) return true;
    AnswerStatusCode(request, code, s->message.length > 0 ? s->message.CStr() : "The hook failed.");
    return false;
}

// The draft as sanitised HTML; false when a failure answer was sent.
bool RenderRichDraft(WebRequest* request, AIScope* s)
{
    RenderMarkdown(&s->html, s->answer.CStr());
    hvmail_html_opts opts;
    hvmail_html_opts_init(&opts, 4);
    // The answer comes from a model, so the HTML made from it is sanitised before it is sent. A
    // failure at either step drops the draft instead of sending part of it.
    if (s->html.Failed() || hvmail_sanitize_html(&s->clean, s->html.CStr(), s->html.length, &opts, nullptr) < 0 ||
        s->clean.Failed()) {
        AnswerStatusCode(request, kDraftCode, kNotPrepared);
        return false;
    }
    // The raw answer has passed IsBlank by now, but sanitising can still leave nothing of it.
    if (s->clean.length == 0) {
        AnswerStatusCode(request, kDraftCode, "The hook returned an empty draft.");
        return false;
    }
    return true;
}

const char* GroundingName(int32_t result)
{
    return result == kGroundingOn ? "on" : result == kGroundingNotReady ? "notready" : "off";
}

}  // namespace

// Gathers reference material first, then completes the instructions, then builds the prompt,
// because each step needs the result of the one before. The buffers are checked for failure before
// the hook runs, so a cut prompt is not sent.
void HandleAIDraftRequest(uint32_t /*pageId*/, WebRequest* request)
{
    if (!request) return;
    AIScope s;
    if (!ReadHookAndTicket(request, kDraftCode, true, &s)) return;
    SupportStore* store = request->context.store;
    // Stays off for a hook with groundctx 0, and the sources line then reports it that way.
    int32_t grounding = kGroundingOff;
    if (s.hook.groundctx != 0)
        grounding = RetrieveGroundingContext(&s.context, store, request->context.session->agentId, &s.ticket,
                                             &s.messages, &s.sources);
    // Runs after the retrieval because the guidance on reference material is added when there is
    // context, even if there is no brief.
    int32_t brief =
        ApplyDraftInstructions(&s.instructions, s.hook.hookid, &s.ownBrief, &s.hook.productbrief, s.context.length > 0);
    if (s.instructions.Failed()) return AnswerStatusCode(request, kDraftCode, kNotPrepared);

    // A provider hook sends the instructions as its system text; the others
    // read them at the head of the prompt.
    bool system = HookSendsSystemText(&s.hook);
    // With system text the leading part stays empty here, otherwise the model would get the
    // instructions twice.
    BuildTicketPrompt(&s.prompt, store, &s.ticket, &s.messages, system ? "" : s.instructions.CStr(), nullptr,
                      s.context.length > 0 ? s.context.CStr() : nullptr);
    if (system) {
        // The two buffers trade places because a plain assignment copies only the pointer. After a
        // one-way copy, hook and scope would free the same memory and the hook's old text would be
        // lost; this way each buffer is still freed once.
        TextBuffer swap = s.hook.instructions;
        s.hook.instructions = s.instructions;
        s.instructions = swap;
    }
    if (s.prompt.Failed()) return AnswerStatusCode(request, kDraftCode, kNotPrepared);
    if (!CallHook(request, kDraftCode, &s)) return;
    if (IsBlank(&s.answer)) return AnswerStatusCode(request, kDraftCode, "The hook returned an empty draft.");
    bool rich = false;
    {
        TextBuffer fmt = {};
        // The comparison is finished before the release, since CStr points into the buffer. A
        // missing field or a value other than "rich" gives the answer as plain text.
        rich = request->GetFormText("fmt", &fmt) == 0 && strcmp(fmt.CStr(), "rich") == 0;
        fmt.Release();
    }
    if (rich && !RenderRichDraft(request, &s)) return;
    const TextBuffer* draft = rich ? &s.clean : &s.answer;

    s.out.AppendCStr("OMDRAFT-OK\n");
    s.out.Append(draft->data, draft->length);
    TextBuffer src = {};
    bool sources = request->GetFormText("src", &src) == 0 && strcmp(src.CStr(), "1") == 0;
    src.Release();
    if (sources) {
        // The trailer follows the draft only when src is "1": a marker line, then a line such as
        // "brief=own grounding=on", then one line for each source used.
        s.out.AppendCStr("\n--OMDRAFT-SOURCES--\nbrief=");
        s.out.AppendCStr(BriefKindName(brief));
        s.out.AppendCStr(" grounding=");
        s.out.AppendCStr(GroundingName(grounding));
        s.out.AppendChar('\n');
        s.out.Append(s.sources.data, s.sources.length);
    }
    // One check covers the appends above, so a reply that lost text is refused instead of sent.
    if (s.out.Failed()) return AnswerStatusCode(request, kDraftCode, kNotPrepared);
    request->SendHtml(s.out.CStr(), s.out.length);
}

// Works without reference material and without the agent's own instructions. The hook's
// instructions lead the prompt unless the hook sends them as system text, and kSummaryTask states
// the job.
void HandleAISummaryRequest(uint32_t /*pageId*/, WebRequest* request)
{
    if (!request) return;
    AIScope s;
    if (!ReadHookAndTicket(request, kSummaryCode, false, &s)) return;
    const char* leading = HookSendsSystemText(&s.hook) ? "" : s.hook.instructions.CStr();
    BuildTicketPrompt(&s.prompt, request->context.store, &s.ticket, &s.messages, leading, kSummaryTask, nullptr);
    if (s.prompt.Failed()) return AnswerStatusCode(request, kSummaryCode, "The hook failed.");
    if (!CallHook(request, kSummaryCode, &s)) return;
    // A reply of nothing but blanks and line breaks is refused, so an OK line is always followed
    // by some text.
    if (IsBlank(&s.answer)) return AnswerStatusCode(request, kSummaryCode, "The hook returned an empty summary.");
    s.out.AppendCStr("OMSUM-OK\n");
    s.out.Append(s.answer.data, s.answer.length);
    if (s.out.Failed()) return AnswerStatusCode(request, kSummaryCode, "The hook failed.");
    request->SendHtml(s.out.CStr(), s.out.length);
}

void InstallAIPages()
{
    SetPageHandler(42, HandleAIDraftRequest);
    SetPageHandler(43, HandleAISummaryRequest);
    SetPageHandler(60, HandleAIPromptRequest);
}
