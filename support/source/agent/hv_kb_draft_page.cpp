// hv_kb_draft_page.cpp - page 44: a resolved ticket becomes a draft
// knowledge-base article written by an AI hook. Every refusal is a two-line
// "OMKB-ERR" answer; nothing is stored before the hook has answered.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/hv_agent_permissions.h"
#include "agent/hv_agent_text.h"
#include "agent/hv_kb_pages.h"
#include "agent/hv_kb_views.h"
#include "core/hv_utf8_repair.h"
#include "db/hv_support_store.h"
#include "outbound/hv_ai_hook_run.h"
#include "platform/hv_clock.h"
#include "search/hv_ticket_prompt.h"
#include "web/hv_agent_session.h"
#include "web/hv_web_request.h"

// Takes a posted ticket, hook and category through a chain of checks, sends the ticket's text to
// the hook and stores the answer as an article. The checks on hook, ticket, permission, status and
// category come before RunAIHook, so a refusal there sends nothing out. The answer then goes
// through SplitKbDraftAnswer, whose title and body the article row borrows. DraftScope owns the
// rows, lists and buffers along the way, which lets the handler return at any step without its own
// cleanup.
const char kKbDraftTask[] =
    "Write a reusable knowledge-base article that generalizes this ticket's problem and its solution. The article "
    "MUST NOT contain names, e-mail addresses, phone numbers, account identifiers, or any detail identifying the "
    "requester or their organization. First line: the article title (plain text, no markup). Then a blank line, then "
    "the article body in simple markdown (headings, lists, bold).";

namespace {

// Counted in bytes, not characters, so a title in a multi-byte script is cut after fewer than 200
// characters.
constexpr int32_t kDraftTitleMax = 200;

// Holds what one draft request reads and builds. The handler leaves through many early returns,
// and the destructor frees everything on each of them.
struct DraftScope {
    AIHookRow hook;
    QueryRow ticket;
    MessageRowList messages;
    KBCategoryRowList categories;
    TextBuffer prompt = {}, answer = {}, message = {}, title = {}, body = {};
    DraftScope()
    {
        // Both rows are cleared up front because the destructor frees their strings even when a
        // request is refused before either row was read.
        ClearAIHookRow(&hook);
        ClearQueryRow(&ticket);
    }
    ~DraftScope()
    {
        FreeAIHookRowStrings(&hook);
        FreeQueryRowStrings(&ticket);
        FreeMessageRowList(&messages);
        FreeKBCategoryRowList(&categories);
        for (TextBuffer* t : {&prompt, &answer, &message, &title, &body}) t->Release();
    }
};

// A status id that is no longer found counts as not resolved, so such a ticket is refused instead
// of drafted. The test is on the group name of the status code, so different codes in the resolved
// group pass alike.
bool IsResolvedStatus(SupportStore* store, uint32_t statusid)
{
    const StatusRow* status = store->FindStatusById(statusid);
    return status && strcmp(StatusGroupName(status->code), "resolved") == 0;
}

}  // namespace

// Returns 0 with both parts filled, 1 when there is no title, 2 when there is a title but no body,
// and -1 when memory or the repair failed. The first line that isn't blank is the title; the rest,
// trimmed at both ends, is the body. For example "\n My title \r\n\r\nText\n" gives "My title" and
// "Text".
int SplitKbDraftAnswer(const TextBuffer* answer, TextBuffer* title, TextBuffer* body)
{
    // Emptied before the first return, so a caller that reuses its buffers can't find an earlier
    // answer's text in them.
    title->Free();
    body->Free();
    if (!answer || answer->length <= 0) return 1;
    // Outside bytes: NUL bytes go and invalid sequences become U+FFFD before anything is split.
    TextBuffer noNul = {};
    noNul.Reserve(answer->length);
    for (int32_t i = 0; i < answer->length; ++i)
        if (answer->data[i] != 0) noNul.AppendChar(answer->data[i]);
    TextBuffer clean = {};
    // A buffer that failed to grow may hold only part of the answer, so it counts as a failed
    // repair and is never split.
    int32_t replaced = noNul.Failed() ? -1 : RepairUtf8(noNul.data, noNul.length, &clean);
    if (replaced == 0) {
        clean.Release();
        // With nothing replaced, the NUL-free copy is the text to use. The struct copy hands its
        // memory to clean, and noNul is then reset so that the Release below doesn't free memory
        // clean still uses.
        clean = noNul;
        noNul = TextBuffer{};
    }
    noNul.Release();
    if (replaced < 0 || clean.Failed()) {
        clean.Release();
        return -1;
    }
    // Read as unsigned because bytes from 0x80 up would be negative in a signed char, pass the <=
    // 0x20 tests below and be trimmed away as blanks.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(clean.data);
    int32_t n = clean.length, i = 0;
    while (i < n && b[i] <= 0x20) ++i;
    int32_t start = i;
    while (i < n && b[i] != '\n' && b[i] != '\r') ++i;
    int32_t end = i;
    while (end > start && b[end - 1] <= 0x20) --end;
    int32_t length = end - start;
    // The loop steps back while the first byte left out is a continuation byte, so no character is
    // split. With a three-byte character at offsets 199 to 201, the byte at 200 is a continuation,
    // length drops to 199, the byte there is a lead byte, and the title keeps 199 bytes. Reading
    // at start + length stays in range because the title was longer than the limit.
    if (length > kDraftTitleMax) {
        length = kDraftTitleMax;
        while (length > 0 && (b[start + length] & 0xC0) == 0x80) --length;
    }
    int result = 0;
    if (length == 0) {
        result = 1;
    } else {
        title->Assign(clean.data + start, length);
        if (i < n && b[i] == '\r' && i + 1 < n && b[i + 1] == '\n')
            i += 2;
        else if (i < n)
            ++i;
        while (i < n && b[i] <= 0x20) ++i;
        int32_t bodyEnd = n;
        while (bodyEnd > i && b[bodyEnd - 1] <= 0x20) --bodyEnd;
        if (bodyEnd <= i)
            result = 2;
        else
            body->Assign(clean.data + i, bodyEnd - i);
        // An allocation failure replaces result 0 or 2, so a shortened title or body isn't taken
        // for a good split.
        if (title->Failed() || body->Failed()) result = -1;
    }
    clean.Release();
    return result;
}

void HandleKbDraftFromTicket(uint32_t /*pageId*/, WebRequest* request)
{
    if (!request) return;
    AgentSession* session = request->context.session;
    SupportStore* store = request->context.store;
    if (!session || !store) return AnswerStatusCode(request, "OMKB-ERR", "Your session expired - sign in again.");
    if (request->method != HV_WEB_METHOD_POST) return AnswerStatusCode(request, "OMKB-ERR", "Invalid request.");
    request->ParseForm();
    uint64_t qid = ReadFormDecimal(request, "qid");
    uint64_t hookid = ReadFormDecimal(request, "hookid");
    uint64_t kbcatidValue = ReadFormDecimal(request, "kbcatid");
    // Larger values are pinned to the top of the range instead of being truncated: 4294967297
    // would otherwise become category 1, a different category from the one posted.
    uint32_t kbcatid = kbcatidValue > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(kbcatidValue);
    uint64_t sid = session->agentId;

    DraftScope s;
    // The range is tested before the cast for the same reason: a hook id above 32 bits must not
    // wrap round to another hook.
    if (hookid == 0 || hookid > 0xFFFFFFFFull || store->ReadAIHookById(static_cast<uint32_t>(hookid), &s.hook) != 1)
        return AnswerStatusCode(request, "OMKB-ERR", "This AI hook is not available.");
    if (s.hook.endpoint.length == 0)
        return AnswerStatusCode(request, "OMKB-ERR", "The hook has no endpoint configured.");
    // A ticket the agent may not view gets the same answer as one that doesn't exist, so the reply
    // doesn't tell the two apart.
    if (qid == 0 || store->FindTicketById(qid, &s.ticket) != 1 || !CanViewTicket(store, &s.ticket, sid))
        return AnswerStatusCode(request, "OMKB-ERR", "This ticket no longer exists.");
    if (s.ticket.mergedto != 0)
        return AnswerStatusCode(request, "OMKB-ERR",
                                "This ticket was merged into another ticket - draft from the surviving ticket "
                                "instead.");
    if (!CanUseKbEditor(store, sid))
        return AnswerStatusCode(request, "OMKB-ERR", "You do not have permission to add knowledge base articles.");
    if (!IsResolvedStatus(store, s.ticket.statusid))
        return AnswerStatusCode(request, "OMKB-ERR",
                                "Only a resolved ticket can become an article - resolve the ticket first.");
    // Category 0 means no category was chosen and skips the lookup. Anything else has to be found
    // in the list, and a failed read is reported apart from an unknown category.
    if (kbcatid != 0) {
        if (store->ListKBCategories(&s.categories) < 0)
            return AnswerStatusCode(request, "OMKB-ERR", "The categories could not be read - please try again.");
        if (!FindKbCategory(&s.categories, kbcatid))
            return AnswerStatusCode(request, "OMKB-ERR", "That category is not available.");
    }
    if (store->ListTicketMessages(qid, &s.messages) < 0)
        return AnswerStatusCode(request, "OMKB-ERR",
                                "The ticket's messages could not be read - nothing was sent to the AI provider. "
                                "Please try again.");
    if (s.hook.hooktype != 1 && s.hook.hooktype != 2)
        return AnswerStatusCode(request, "OMKB-ERR", "The hook has an unknown type.");

    // A provider hook sends its instructions with the provider request itself.
    const char* leading = HookSendsSystemText(&s.hook) ? "" : s.hook.instructions.CStr();
    // leading may point into s.hook, which stays alive until the handler returns, so the pointer
    // holds while the prompt is built.
    BuildTicketPrompt(&s.prompt, store, &s.ticket, &s.messages, leading, kKbDraftTask, nullptr);
    if (s.prompt.Failed()) return AnswerStatusCode(request, "OMKB-ERR", "The hook failed.");
    if (!RunAIHook(&s.hook, &s.prompt, &s.answer, &s.message))
        return AnswerStatusCode(request, "OMKB-ERR", s.message.length > 0 ? s.message.CStr() : "The hook failed.");

    int split = SplitKbDraftAnswer(&s.answer, &s.title, &s.body);
    if (split == 1) return AnswerStatusCode(request, "OMKB-ERR", "The hook did not return an article title.");
    if (split == 2) return AnswerStatusCode(request, "OMKB-ERR", "The hook did not return an article body.");
    if (split < 0) return AnswerStatusCode(request, "OMKB-ERR", "The draft could not be saved - please try again.");

    int64_t now = WallClockNow();
    KBArticleRow row;
    ClearKBArticleRow(&row);
    row.adddate = now;
    row.lastupdated = now;
    row.kbcatid = kbcatid;
    row.authorid = sid;
    // The row shares the memory of s.title and s.body, which DraftScope frees. Freeing the row's
    // strings as well would release the same memory twice.
    row.title = s.title;  // borrowed
    row.content = s.body;
    // Stored as both internal and draft, so the hook's text isn't published by this request.
    row.isinternal = 1;
    row.isdraft = 1;
    uint64_t kbid = store->InsertKBArticle(&row);
    if (kbid == 0) return AnswerStatusCode(request, "OMKB-ERR", "The draft could not be saved - please try again.");
    // Runs after the insert because it needs the new article's id.
    store->ReindexKBArticle(kbid);
    char detail[112];
    snprintf(detail, sizeof detail, "AI-drafted kb article %llu from ticket %llu (draft)",
             static_cast<unsigned long long>(kbid), static_cast<unsigned long long>(qid));
    WriteAuditLine("kb article change", session->loginName, detail);
    char answer[48];
    int length = snprintf(answer, sizeof answer, "OMKB-OK\n%llu", static_cast<unsigned long long>(kbid));
    request->SendHtml(answer, length);
}
