// hv_ai_prompt_page.cpp - page 60: an agent's own AI instructions and product
// brief per hook, read, saved and reset. A save or reset must name the token
// of the text the agent's window last loaded, so a change made in another
// window is never overwritten unseen. Nothing is locked.
#include <stdio.h>
#include <string.h>

#include "agent/hv_agent_text.h"
#include "agent/hv_ai_pages.h"
#include "core/hv_digits_token.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "mail/hv_visible_text.h"
#include "store/hv_ai_records.h"
#include "web/hv_agent_session.h"
#include "web/hv_web_request.h"

namespace {

// Answers load, save and reset of one agent's text for one hook. The entry handler checks session,
// method, action, field and hook, then passes a table entry for the chosen text to one shared
// routine. That routine reads the agent's own text, falls back to the hook's text when there is
// none, and hashes whichever is in force. A load returns that text with its token; a save or reset
// goes on only if the posted token equals it, and answers with the new one. The request's buffers
// live in one scope object until the handler returns.
const char kCode[] = "OMAIPROMPT-ERR";

// What differs between the two texts a page 60 request works on.
struct PromptKind {
    // Selects the read path and the hook's default text, and tells the store which of the two
    // texts to save or reset.
    int32_t part;
    const char* field;  // the form field of a save
    int32_t limit;      // UTF-16 code units
    const char* loadFailed;
    const char* saveFailed;
    const char* incomplete;
    const char* changed;
    const char* empty;
    const char* resetAction;
    const char* changeAction;
};

// Entries are positional and mostly strings, so two swapped messages would still compile.
const PromptKind kInstructions = {
    AgentPromptInstructions,
    "aiprompt",
    8192,
    "Your AI instructions could not be loaded - please try again.",
    "Your AI instructions could not be saved - please try again.",
    "Your instructions did not arrive complete - please save them again.",
    "Your instructions changed in another window - reload the ticket and try again.",
    "Enter the instructions, or use Reset to default.",
    "AI instructions reset",
    "AI instructions change",
};

// The limit equals kProductBriefLimit, where drafts cut a brief; raising it here alone would
// accept text that drafts then drop.
const PromptKind kBrief = {
    AgentPromptProductBrief,
    "aibrief",
    4096,
    "Your product brief could not be loaded - please try again.",
    "Your product brief could not be saved - please try again.",
    "Your brief did not arrive complete - please save it again.",
    "Your brief changed in another window - reload the ticket and try again.",
    "Enter the brief, or use Reset to standard.",
    "AI brief reset",
    "AI brief change",
};

// Owns the hook row and buffers of one request, so the many early returns need no clean-up. The
// row is cleared first because the destructor frees its strings even when no hook was read.
struct PromptScope {
    AIHookRow hook;
    TextBuffer own = {}, posted = {}, body = {}, field = {};
    PromptScope() { ClearAIHookRow(&hook); }
    ~PromptScope()
    {
        FreeAIHookRowStrings(&hook);
        for (TextBuffer* t : {&own, &posted, &body, &field}) t->Release();
    }
};

bool FormIs(const WebRequest* request, const char* name, const char* value)
{
    TextBuffer text = {};
    request->GetFormText(name, &text);
    bool same = strcmp(text.CStr(), value) == 0;
    text.Release();
    return same;
}

// The status-line answer: head written as one piece, so the web server adds
// no header of its own.
void SendAIPromptAnswer(WebRequest* request, TextBuffer* body, const char* status, const TextBuffer* text)
{
    body->Free();
    // The text follows the second newline unescaped and may hold newlines itself, so a reader must
    // split off only the first two lines.
    body->AppendCStr("OMAIPROMPT-OK\n");
    body->AppendCStr(status);
    body->AppendChar('\n');
    body->Append(text->data, text->length);
    if (body->Failed())
        return AnswerStatusCode(request, kCode, "The answer could not be prepared - reload the ticket and try again.");
    request->SendContent(body->data, body->length, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff");
}

// Reads the agent's own text of the kind; false on a failed read.
bool ReadOwnText(SupportStore* store, uint64_t sid, const PromptKind& kind, PromptScope* s)
{
    // Both paths leave own empty and return true when the agent has no text, which the caller
    // takes as "use the hook's default".
    if (kind.part == AgentPromptInstructions) {
        if (sid == 0) return true;
        SolverAIPromptRowList rows;
        int32_t n = FindAgentAIPromptRow(store->GetConnection(), s->hook.hookid, sid, s->hook.adddate, &rows);
        bool ok = n >= 0;
        if (ok && rows.first && rows.first->instructions.length > 0) {
            s->own.Assign(rows.first->instructions.data, rows.first->instructions.length);
            // The copy is checked before the rows are freed; a short copy would otherwise be
            // hashed and shown as the agent's text.
            ok = !s->own.Failed() && !rows.first->instructions.Failed();
        }
        FreeSolverAIPromptRowList(&rows);
        return ok;
    }
    int32_t got = store->GetAgentAIPrompt(sid, s->hook.hookid, s->hook.adddate, nullptr, &s->own);
    return got >= 0 && !s->own.Failed();
}

// Carries out action 0 (load), 1 (save) or 2 (reset). The own text is read first in all three,
// since even a save or reset needs the token of what is in force now.
void HandleKind(WebRequest* request, const PromptKind& kind, int action, PromptScope* s)
{
    SupportStore* store = request->context.store;
    AgentSession* session = request->context.session;
    uint64_t sid = session->agentId;
    const TextBuffer* standard = kind.part == AgentPromptInstructions ? &s->hook.instructions : &s->hook.productbrief;
    if (!ReadOwnText(store, sid, kind, s))
        return AnswerStatusCode(request, kCode, action == 0 ? kind.loadFailed : kind.saveFailed);
    bool own = s->own.length > 0;
    // With no own text the token covers the hook's default, so a changed default also makes an
    // older window's save be refused.
    const TextBuffer* current = own ? &s->own : standard;
    char token[17];
    TextChangeToken(current->data, current->length, token);
    char status[64];
    if (action == 0) {
        snprintf(status, sizeof status, "%d %s", own ? 1 : 0, token);
        return SendAIPromptAnswer(request, &s->body, status, current);
    }
    // A save without end=1 counts as cut off and is refused before anything is compared or stored.
    // A reset carries no text and needs no such mark.
    if (action == 1 && !FormIs(request, "end", "1")) return AnswerStatusCode(request, kCode, kind.incomplete);
    TextBuffer posted = {};
    request->GetFormText("exptok", &posted);
    char expected[24];
    CopyDigitsToken(expected, sizeof expected, posted.CStr(), true);
    posted.Release();
    // The computed token is 16 digits long, so an empty expected value can't match it.
    if (strcmp(expected, token) != 0) return AnswerStatusCode(request, kCode, kind.changed);
    char detail[64];
    if (action == 2) {
        // Only a negative result is a failure, so resetting when nothing was stored still
        // succeeds.
        if (store->ResetAgentAIPrompt(sid, s->hook.hookid, kind.part) < 0)
            return AnswerStatusCode(request, kCode, kind.saveFailed);
        snprintf(detail, sizeof detail, "hook %u", s->hook.hookid);
        WriteAuditLine(kind.resetAction, session->loginName, detail);
        // The window now shows the default, so it gets that text's token to name in its next
        // request.
        TextChangeToken(standard->data, standard->length, token);
        snprintf(status, sizeof status, "reset %s", token);
        return SendAIPromptAnswer(request, &s->body, status, standard);
    }
    request->GetFormText(kind.field, &s->posted);
    const TextBuffer* text = &s->posted;
    // An empty own text means "none" when read back, so saving one would act as a silent reset.
    if (text->length == 0 || !HasVisibleText(text->CStr())) return AnswerStatusCode(request, kCode, kind.empty);
    // The visible-text check above works on a C string and stops at the first NUL; text with one
    // inside is refused rather than stored partly unchecked.
    if (memchr(text->data, 0, static_cast<size_t>(text->length)))
        return AnswerStatusCode(request, kCode, "Invalid request.");
    // Counted in UTF-16 units, not bytes: 2,048 emoji of four UTF-8 bytes each take 8,192 bytes
    // but 4,096 units, and just fit the brief's limit.
    int32_t units = Utf16Length(text->data, text->length);
    if (units > kind.limit) {
        char tooLong[64];
        snprintf(tooLong, sizeof tooLong, "Shorten this to %d characters or fewer.", kind.limit);
        return AnswerStatusCode(request, kCode, tooLong);
    }
    if (store->SaveAgentAIPrompt(sid, s->hook.hookid, s->hook.adddate, text->data, text->length, kind.part) != 1)
        return AnswerStatusCode(request, kCode, kind.saveFailed);
    // The audit line records the hook and the length, not the text itself, and is written only
    // after the store reported success.
    snprintf(detail, sizeof detail, "hook %u, %d chars", s->hook.hookid, units);
    WriteAuditLine(kind.changeAction, session->loginName, detail);
    TextChangeToken(text->data, text->length, token);
    snprintf(status, sizeof status, "saved %s", token);
    SendAIPromptAnswer(request, &s->body, status, text);
}

}  // namespace

void TextChangeToken(const char* text, int32_t length, char out[17])
{
    // Null or empty text leaves the basis unchanged and gives 14650fb0739d0383. Changing the basis
    // or prime would make tokens held by open windows stop matching.
    uint64_t hash = 1469598103934665603ull;
    for (int32_t i = 0; text && i < length; ++i) {
        // The unsigned cast keeps bytes from 0x80 up from being sign-extended, which would flip
        // the upper bits of the hash where char is signed.
        hash ^= static_cast<unsigned char>(text[i]);
        hash *= 1099511628211ull;
    }
    snprintf(out, 17, "%016llx", static_cast<unsigned long long>(hash));
}

void HandleAIPromptRequest(uint32_t /*pageId*/, WebRequest* request)
{
    if (!request) return;
    if (!request->context.session || !request->context.store)
        return AnswerStatusCode(request, kCode, "Your session expired - sign in again.");
    if (request->method != HV_WEB_METHOD_POST) return AnswerStatusCode(request, kCode, "Invalid request.");
    request->ParseForm();
    int action = FormIs(request, "checkaction", "load")    ? 0
                 : FormIs(request, "checkaction", "save")  ? 1
                 : FormIs(request, "checkaction", "reset") ? 2
                                                           : -1;
    PromptScope s;
    request->GetFormText("field", &s.field);
    const char* field = s.field.CStr();
    bool brief = strcmp(field, "brief") == 0;
    // An empty field means the instructions, the same as "ins"; other unknown values are refused.
    if (action < 0 || (!brief && *field && strcmp(field, "ins") != 0))
        return AnswerStatusCode(request, kCode, "Invalid request.");
    uint64_t hookid = ReadFormDecimal(request, "hookid");
    // The range is checked before the cast to 32 bits, or 4294967297 would be taken for hook 1.
    if (hookid == 0 || hookid > 0xFFFFFFFFull ||
        request->context.store->ReadAIHookById(static_cast<uint32_t>(hookid), &s.hook) != 1)
        return AnswerStatusCode(request, kCode, "This AI hook is not available.");
    HandleKind(request, brief ? kBrief : kInstructions, action, &s);
}
