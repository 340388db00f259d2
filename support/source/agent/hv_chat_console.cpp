// hv_chat_console.cpp - HandleAgentChat, agent page 46: the live-chat console's
// acts (heartbeat, list, claim, send, poll, close) on the chat sessions that
// the visitor side opens.
//
// The session row is shared with the visitor's requests, so every change is a
// guarded store update: a claim wins only on an unclaimed chat that has not
// ended, and an end only once. Agent turns are stored through the visitor
// side's writer (StoreChatTurn), so both sides see one order of message ids.
#include "agent/hv_chat_console.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/hv_agent_rows.h"
#include "agent/hv_agent_text.h"
#include "core/hv_text_buffer.h"
#include "core/hv_utf8_truncate.h"
#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
#include "store/hv_chat_records.h"
#include "store/hv_chat_turns.h"
#include "store/hv_store_statements.h"
#include "web/hv_agent_session.h"
#include "web/hv_web_request.h"

namespace {

const char kOk[] = "CHAT-OK";
const char kErr[] = "CHAT-ERR";
const char kPickedUp[] = "That chat was already picked up.";
const char kNotHandling[] = "You are not handling this chat.";
const char kNotSent[] = "Your message could not be sent. Please try again.";
const char kNotEnded[] = "The chat could not be ended - please try again.";

constexpr int32_t kPollReserve = 16384;

struct Act {
    WebRequest* request;
    SupportStore* store;
    const AgentSession* session;
    int64_t now;
};

void AnswerOk(WebRequest* request)
{
    request->SendHtml(kOk, (int)sizeof kOk - 1);
}

void AnswerError(WebRequest* request, const char* sentence)
{
    AnswerStatusCode(request, kErr, sentence);
}

void AnswerOkWith(WebRequest* request, const TextBuffer* data)
{
    request->SendHtml(data->CStr(), data->Length());
}

// An unsigned decimal form value; 0 when absent, empty or not all digits.
uint64_t FormNumber(WebRequest* request, const char* name)
{
    ScopedTextBuffer text;
    if (request->GetFormText(name, text.get()) != 0) return 0;
    const char* s = text.CStr();
    for (const char* p = s; *p; ++p)
        if (*p < '0' || *p > '9') return 0;
    errno = 0;
    unsigned long long value = strtoull(s, nullptr, 10);
    return errno ? 0 : (uint64_t)value;
}

// The presence status the console sends: 0, 1 or 2 as a decimal number;
// absent, empty, not a number or out of range is online (1).
int32_t HeartbeatStatus(WebRequest* request)
{
    ScopedTextBuffer text;
    request->GetFormText("status", text.get());
    const char* s = text.CStr();
    if (!*s || strspn(s, "0123456789") != strlen(s)) return 1;
    while (s[0] == '0' && s[1]) s++;
    return (s[1] == 0 && s[0] <= '2') ? s[0] - '0' : 1;
}

void Heartbeat(const Act& act)
{
    int32_t visible = RecordAgentHeartbeat(act.store, act.session->agentId, HeartbeatStatus(act.request), act.now);
    char answer[32];
    int n = snprintf(answer, sizeof answer, "%s\n%d", kOk, visible);
    act.request->SendHtml(answer, n);
}

void List(const Act& act)
{
    ScopedTextBuffer out("CHAT-OK\n");
    RenderAgentChatLists(act.store, out.get(), act.session->agentId, act.now);
    if (out.get()->Failed()) return SendPageBuildFailure(act.request, "chat list");
    AnswerOkWith(act.request, out.get());
}

void Claim(const Act& act, uint64_t sessid)
{
    ScopedRow<ChatSessionRow> chat;
    if (act.store->ReadChatSessionById(sessid, &chat.row) != 1) return AnswerError(act.request, kPickedUp);
    if (!ChatVisibleToAgent(act.store, chat.row.deptid, act.session->agentId))
        return AnswerError(act.request, "That chat is for another department.");
    // A stale "Pick up" must not bring an ended chat back to life.
    if (chat.row.state == ChatStateEnded) return AnswerError(act.request, "That chat has ended.");
    if (act.store->ClaimChatSession(sessid, act.session->agentId) != 1) return AnswerError(act.request, kPickedUp);
    AnswerOk(act.request);
}

// "First Last" split at the first blank; without one it is all first name.
void SplitDisplayName(const TextBuffer* name, TextBuffer* first, TextBuffer* last)
{
    const char* text = name->CStr();
    const char* blank = strchr(text, ' ');
    if (!blank) {
        first->AppendCStr(text);
        return;
    }
    first->Append(text, (int32_t)(blank - text));
    last->AppendCStr(blank + 1);
}

void Send(const Act& act, uint64_t sessid)
{
    ScopedTextBuffer msg;
    act.request->GetFormText("msg", msg.get());
    TruncateUtf8(msg.get(), kChatReplyLimit);
    ScopedRow<ChatSessionRow> chat;
    int32_t read = act.store->ReadChatSessionById(sessid, &chat.row);
    if (read < 0) return AnswerError(act.request, kNotSent);
    if (read == 0 || chat.row.claimedsid != act.session->agentId || chat.row.qid == 0 ||
        chat.row.state == ChatStateEnded)
        return AnswerError(act.request, kNotHandling);
    if (msg.get()->Length() == 0) return AnswerOk(act.request);
    if (msg.get()->Failed()) return AnswerError(act.request, kNotSent);

    ScopedTextBuffer display, first, last;
    AgentDisplayName(display.get(), act.store, act.session->agentId);
    SplitDisplayName(display.get(), first.get(), last.get());
    uint64_t mid = StoreChatTurn(act.store, chat.row.qid, 200, act.session->agentId, first.CStr(), last.CStr(),
                                 act.session->loginName, msg.get(), 0, act.now);
    if (mid == 0) return AnswerError(act.request, kNotSent);
    act.store->TouchChatSession(sessid, act.now);
    AnswerOk(act.request);
}

void Poll(const Act& act, uint64_t sessid)
{
    ScopedTextBuffer out;
    if (!RenderAgentChatPoll(act.store, act.session->agentId, sessid, FormNumber(act.request, "since"), out.get()))
        return AnswerError(act.request, "Unknown chat.");
    if (out.get()->Failed()) return SendPageBuildFailure(act.request, "chat conversation");
    AnswerOkWith(act.request, out.get());
}

void Close(const Act& act, uint64_t sessid)
{
    ScopedRow<ChatSessionRow> chat;
    int32_t read = act.store->ReadChatSessionById(sessid, &chat.row);
    if (read < 0) return AnswerError(act.request, kNotEnded);
    // Another agent's chat, or none: nothing to do here, and nothing to tell.
    if (read == 0 || chat.row.claimedsid != act.session->agentId) return AnswerOk(act.request);
    int32_t ended = act.store->ChangeChatSessionState(sessid);
    if (ended >= 0 || ended == -2) return AnswerOk(act.request);
    AnswerError(act.request, kNotEnded);
}

}  // namespace

int32_t RecordAgentHeartbeat(SupportStore* store, uint64_t agentId, int32_t status, int64_t now)
{
    store->UpdateAgentPresence(agentId, status, now);
    store->ExpireChatSessions(now - kChatWaitingSeconds);  // its failures only delay the expiry
    ScopedRows<ChatSessionRow> waiting;
    store->ListWaitingChatSessions(&waiting.list, now - kChatWaitingSeconds);
    int32_t visible = 0;
    for (ChatSessionRowNode* c = waiting.list.first; c; c = c->next)
        visible += ChatVisibleToAgent(store, c->deptid, agentId);
    return visible;
}

int32_t RenderAgentChatPoll(SupportStore* store, uint64_t agentId, uint64_t sessid, uint64_t since, TextBuffer* out)
{
    ScopedRow<ChatSessionRow> chat;
    if (store->ReadChatSessionById(sessid, &chat.row) != 1 || chat.row.claimedsid != agentId) return 0;
    ScopedRows<MessageRow> messages;
    if (chat.row.qid != 0) store->ListTicketMessagesAfter(chat.row.qid, since, &messages.list);
    uint64_t cursor = since;
    bool withFiles = false;
    for (MessageRowNode* m = messages.list.first; m; m = m->next) {
        if (m->mid > cursor) cursor = m->mid;
        withFiles = withFiles || m->attachcount > 0;
    }
    // The chips of the whole poll in one read.
    ScopedRows<AttachmentRow> files;
    bool listed = withFiles && store->ListMessageAttachmentsAfter(chat.row.qid, since, &files.list) >= 0;
    out->Free();
    out->Reserve(kPollReserve);
    char head[64];
    snprintf(head, sizeof head, "%s\n%" PRIu64 "|%d\n", kOk, cursor, chat.row.state);
    out->AppendCStr(head);
    for (MessageRowNode* m = messages.list.first; m; m = m->next)
        AppendAgentChatRow(out, store, chat.row.qid, m, listed ? &files.list : nullptr);
    // Never a cut conversation: without its rows the cursor stays, and the next poll asks again.
    if (out->Failed()) {
        out->Free();
        snprintf(head, sizeof head, "%s\n%" PRIu64 "|%d\n", kOk, since, chat.row.state);
        out->AppendCStr(head);
    }
    return 1;
}

void HandleAgentChat(uint32_t pageId, WebRequest* request)
{
    (void)pageId;
    if (!request) return;
    const AgentSession* session = request->context.session;
    SupportStore* store = request->context.store;
    if (!session || session->agentId == 0 || !store) return AnswerError(request, "Session expired.");
    ScopedTextBuffer action;
    if (request->method == HV_WEB_METHOD_POST) {
        request->ParseForm();
        request->GetFormText("act", action.get());
    }
    const Act act = {request, store, session, WallClockNow()};
    const char* a = action.CStr();
    if (strcmp(a, "heartbeat") == 0) return Heartbeat(act);
    if (strcmp(a, "list") == 0) return List(act);
    uint64_t sessid = FormNumber(request, "sessid");
    if (strcmp(a, "claim") == 0) return Claim(act, sessid);
    if (strcmp(a, "send") == 0) return Send(act, sessid);
    if (strcmp(a, "poll") == 0) return Poll(act, sessid);
    if (strcmp(a, "close") == 0) return Close(act, sessid);
    AnswerError(request, "Unknown action.");
}
