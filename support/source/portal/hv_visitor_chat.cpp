// hv_visitor_chat.cpp - the visitor chat endpoint.
//
// No limit is put on starts or sends: visitors behind one address (an office,
// a carrier's NAT) must all be able to chat.  The e-mail address is not checked
// at start; the transcript checks it before any mail goes out.
#include "portal/hv_visitor_chat.h"

#include <civetweb.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "core/hv_password.h"
#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"
#include "db/hv_config_cache.h"
#include "db/hv_support_store.h"
#include "mail/hv_content_ids.h"
#include "platform/hv_clock.h"
#include "portal/hv_chat_assistant.h"
#include "portal/hv_chat_transcript.h"
#include "portal/hv_form_checks.h"
#include "portal/hv_portal_download.h"
#include "portal/hv_support_form.h"
#include "portal/hv_visitor_chat_rows.h"
#include "store/hv_chat_records.h"
#include "store/hv_chat_turns.h"
#include "store/hv_store_statements.h"
#include "web/hv_api_answers.h"
#include "web/hv_download_names.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_request.h"

namespace {

// Runs the visitor's side of a live chat over one POST endpoint, where the act field picks the
// handler. Starting a chat stores a session row and hands out a random token; the other actions
// find that row again by its token. The ticket comes only with the first message, and sends and
// uploads first follow ticket merges, so that new turns land on the surviving ticket. Polls return
// the rows past the caller's cursor, downloads check the file against the chat's ticket, and
// ending a chat can mail the transcript.
constexpr int32_t kNameBytes = 200;
constexpr int32_t kEmailBytes = 300;
constexpr int32_t kMessageBytes = 4000;
// Bounds both merge walks below, so tickets merged in a circle cannot keep a request looping.
constexpr int kMaxMergeSteps = 8;
constexpr int kMaxChatFiles = 10;
// 50 MiB over the whole chat: two files of the full 25 MiB already fill it, long before the count
// of ten does.
constexpr uint64_t kMaxChatBytes = 52428800;
// 48 hours, counted from the session's lastactive time.
constexpr int64_t kEndedFileSeconds = 172800;
// Seconds between 1601-01-01, where FILETIME starts, and the Unix epoch.
constexpr int64_t kFiletimeEpochOffset = 11644473600LL;

const char kTooLarge[] = "That file is too large. The limit is 25 MB per file.";
const char kNotActive[] = "This chat is not active.";
const char kNotSent[] = "Your message could not be sent. Please try again.";
const char kNotAttached[] = "We could not attach that file right now. Please try again.";
const char kNotEnded[] = "The chat could not be ended - please try again.";
const char kFileLimit[] = "You have reached the file limit for this chat.";
const char kTotalLimit[] = "This chat has reached its total attachment limit.";
// 42 bytes: 8 for CHAT-ERR, 1 for the line feed and 33 for the sentence. SendFileGone states that
// length as a literal, so both must change together.
const char kFileGone[] = "CHAT-ERR\nThat file is no longer available.";

// Clears the row before use and frees its strings on every return path, which lets the handlers
// leave early. Copying is forbidden because two copies would free the same strings.
struct ScopedSession {
    ChatSessionRow row;
    ScopedSession() { ClearChatSessionRow(&row); }
    ~ScopedSession() { FreeChatSessionRowStrings(&row); }
    ScopedSession(const ScopedSession&) = delete;
    ScopedSession& operator=(const ScopedSession&) = delete;
};

// A null data pointer gives the bare status word; otherwise the data starts on the second line.
// The data is sent as it stands, so the caller must have made it fit for the widget.
void AnswerOk(WebRequest* request, const char* data)
{
    ScopedTextBuffer body("CHAT-OK");
    if (data) {
        body.text.AppendChar('\n');
        body.text.AppendCStr(data);
    }
    request->SendHtml(body.CStr(), body.text.Length());
}

// Returns void so that a handler can answer and leave in one return statement.
void Refuse(WebRequest* request, const char* sentence)
{
    ScopedTextBuffer body("CHAT-ERR\n");
    body.text.AppendCStr(sentence);
    request->SendHtml(body.CStr(), body.text.Length());
}

// A form value as text (empty when absent).
void FormText(WebRequest* request, const char* name, TextBuffer* out)
{
    // Freeing drops whatever the buffer held, so an absent field cannot leave an older value
    // behind.
    if (request->GetFormText(name, out) != 0) out->Free();
}

// An unsigned decimal number of at most 20 digits; false otherwise.
bool ParseDecimal(const char* text, uint64_t* value)
{
    *value = 0;
    // The largest 64-bit value has 20 digits, so longer text is refused even when it is only
    // padded with zeros.
    if (!text || !*text || strlen(text) > 20) return false;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (!isdigit((unsigned char)*p)) return false;
        uint64_t next = v * 10 + (uint64_t)(*p - '0');
        // Dividing back finds the wrap. 18446744073709551615 passes, but with a final 6 the sum
        // wraps to 0, and 0 / 10 is not the previous v.
        if (next / 10 != v) return false;
        v = next;
    }
    *value = v;
    return true;
}

// Absent, malformed and overflowing values all give 0. For the poll cursor that means listing from
// the beginning.
uint64_t FormNumber(WebRequest* request, const char* name)
{
    ScopedTextBuffer text;
    FormText(request, name, text.get());
    uint64_t value = 0;
    ParseDecimal(text.CStr(), &value);
    return value;
}

// The session of the form's token: 1 found, 0 unknown, -1 read failure.
int FindSession(SupportStore* store, WebRequest* request, ChatSessionRow* out)
{
    ScopedTextBuffer token;
    FormText(request, "tok", token.get());
    // A malformed token counts as unknown and never reaches the store.
    if (!IsChatToken(token.CStr())) return 0;
    int32_t read = store->FindChatSessionByToken(token.CStr(), out);
    return read < 0 ? -1 : read == 1 ? 1 : 0;
}

// The pointer is either a literal or points into the row, so it must not outlive the row.
const char* VisitorName(const ChatSessionRow* s)
{
    return s->visname.Length() > 0 ? s->visname.CStr() : "Visitor";
}

// Walks the store's department list; an id that is not in it counts as inactive.
bool IsActiveDepartment(SupportStore* store, uint32_t deptid)
{
    for (DeptRowNode* d = store->deptList.first; d; d = d->next)
        if (d->deptid == deptid) return d->isnotactive == 0;
    return false;
}

// The tag ends up empty when there is no ticket or it cannot be read, and is cut to 31 characters.
// Callers can print it without looking at a result.
void ReadTicketTag(SupportStore* store, uint64_t qid, char tag[32])
{
    tag[0] = 0;
    if (qid == 0) return;
    QueryRow ticket;
    ClearQueryRow(&ticket);
    if (store->FindTicketById(qid, &ticket) == 1) snprintf(tag, 32, "%s", ticket.qtag.CStr());
    FreeQueryRowStrings(&ticket);
}

// Creates the session row only. The token is answered after the insert has succeeded, so the
// visitor never holds a token for a chat that was not stored.
void HandleStart(CWGUIModelViewControllerHV_Index* controller, WebRequest* request)
{
    SupportStore* store = controller->store;
    ScopedTextBuffer name, email, dept;
    FormText(request, "visname", name.get());
    FormText(request, "visemail", email.get());
    FormText(request, "dept", dept.get());
    // Overlong values are shortened rather than refused, and the cut falls between UTF-8
    // characters so that none is left half stored.
    TruncateTextAtUtf8Boundary(name.get(), kNameBytes);
    TruncateTextAtUtf8Boundary(email.get(), kEmailBytes);
    uint64_t wanted = 0;
    uint32_t deptid = 0;
    // The range test must come before the cast: 4294967297 would otherwise turn into department 1.
    if (ParseDecimal(dept.CStr(), &wanted) && wanted != 0 && wanted <= 0xffffffffu &&
        IsActiveDepartment(store, (uint32_t)wanted))
        deptid = (uint32_t)wanted;
    // A missing, malformed or inactive choice falls back to the first active department; the chat
    // is refused only when there is none.
    if (deptid == 0) deptid = FirstActiveDeptId(store);
    if (deptid == 0) return Refuse(request, "Live chat is unavailable right now. Please try another channel.");
    // The transcript mail checks the address as a C string: a NUL would hide
    // what follows it there, so neither field may hold control bytes.
    if (HoldsControlByte(name.CStr(), name.text.Length(), 0) || HoldsControlByte(email.CStr(), email.text.Length(), 0))
        return Refuse(request, "Could not start the chat. Please try again.");

    char token[41];
    const int64_t now = WallClockNow();
    ScopedSession session;
    ChatSessionRow& row = session.row;
    row.adddate = now;
    row.lastactive = now;
    row.deptid = deptid;
    // The assistant takes the chat only when it is enabled in the configuration and its hook is
    // available. Otherwise the chat begins waiting for an agent.
    bool withAssistant =
        controller->config && controller->config->chatboten && ChatAssistantHookAvailable(store, nullptr);
    row.state = withAssistant ? ChatStateWithBot : ChatStateWaiting;
    // When minting fails the token stays empty, which the length test below turns into a refusal.
    if (MintChatToken(token)) row.vistoken.AppendCStr(token);
    row.visname.Append(name.text.CStr(), name.text.Length());
    row.visemail.Append(email.text.CStr(), email.text.Length());
    if (row.vistoken.Length() != 40 || row.visname.Failed() || row.visemail.Failed() ||
        store->InsertChatSession(&row) == 0)
        return Refuse(request, "Could not start the chat. Please try again.");
    AnswerOk(request, token);
}

// The session's ticket, made with the first message when there is none yet.
// The stored message's mid (the ticket's first message when it was made now).
uint64_t StoreVisitorTurn(SupportStore* store, ChatSessionRow* s, const TextBuffer* message, int64_t now,
                          bool* noTicket)
{
    *noTicket = false;
    // With a ticket at hand the turn is simply added to it; the rest of the method deals with a
    // chat that has none.
    if (s->qid != 0)
        return StoreChatTurn(store, s->qid, 100, s->aid, VisitorName(s), "", s->visemail.CStr(), message, 0, now);
    std::string full(s->visname.CStr(), (size_t)s->visname.Length()), first = full, last;
    // Splits at the first blank: "Anna  Maria Lopez" gives "Anna" and "Maria Lopez". A name
    // without a blank becomes the first name, with an empty last name.
    size_t blank = full.find(' ');
    if (blank != std::string::npos) {
        first = full.substr(0, blank);
        size_t rest = full.find_first_not_of(' ', blank);
        last = rest == std::string::npos ? "" : full.substr(rest);
    }
    // The ticket needs some address, so a visitor who left none gets one built from the session
    // id, such as chat.57@ and the visitor domain for session 57. The chat turns still carry the
    // address as entered, even when it is empty.
    char synthetic[96];
    snprintf(synthetic, sizeof synthetic, "chat.%llu@" HV_CHAT_VISITOR_DOMAIN, (unsigned long long)s->sessid);
    const char* email = s->visemail.Length() > 0 ? s->visemail.CStr() : synthetic;
    uint64_t aid = 0;
    int32_t created = 0;
    uint64_t qid =
        store->EnsureChatTicket(s->sessid, first.c_str(), last.c_str(), email, message, s->deptid, &aid, &created);
    if (qid == 0) {
        *noTicket = true;
        return 0;
    }
    // The caller's row is updated too, because HandleSend passes its qid on to the assistant and
    // the handover message.
    s->qid = qid;
    s->aid = aid;
    // Storing the turn again here would show the message twice. The 1 only signals success, since
    // HandleSend tests the result against 0 alone. With created at 0 the ticket was there already
    // and does not hold this message yet.
    if (created) return 1;  // the ticket's first message is this one
    return StoreChatTurn(store, qid, 100, aid, VisitorName(s), "", s->visemail.CStr(), message, 0, now);
}

// Stores the visitor's turn before the assistant is involved, so an assistant that cannot answer
// does not cost the visitor the message.
void HandleSend(WebRequest* request, SupportStore* store)
{
    ScopedTextBuffer message;
    FormText(request, "msg", message.get());
    TruncateTextAtUtf8Boundary(message.get(), kMessageBytes);
    ScopedSession session;
    int found = FindSession(store, request, &session.row);
    if (found < 0) return Refuse(request, kNotSent);
    if (found == 0 || session.row.state == ChatStateEnded) return Refuse(request, kNotActive);
    // Must run before the turn is stored: it can replace the row's qid with that of the surviving
    // ticket.
    int follow = FollowChatTicketMerges(store, &session.row);
    if (follow < 0) return Refuse(request, kNotSent);
    if (follow == 0) return Refuse(request, kNotActive);
    // An empty message is acknowledged without being stored, so it never opens a ticket.
    if (message.text.Length() == 0) return AnswerOk(request, nullptr);

    const int64_t now = WallClockNow();
    bool noTicket = false;
    uint64_t stored = StoreVisitorTurn(store, &session.row, message.get(), now, &noTicket);
    if (noTicket) return Refuse(request, "Could not open the chat.");
    if (stored == 0) return Refuse(request, kNotSent);

    const uint64_t sessid = session.row.sessid;
    if (session.row.state == ChatStateWithBot) {
        // Only a result of 1 gives this request the assistant's turn. On 0 the message stays
        // stored and no assistant is run for it; on a failure the chat is handed to the agents.
        int32_t turn = store->SetChatBotTurn(sessid);
        if (turn == 1) {
            RunChatAssistant(message.get(), store, sessid, session.row.qid);
        } else if (turn < 0) {
            // Only a chat still with the assistant goes to the agents here.
            if (store->MoveChatSessionState(sessid, ChatStateWithBot, ChatStateBotAnswering, ChatStateWaiting) == 1)
                PostHandoverMessage(store, session.row.qid);
        }
    }
    // Reads the clock again because the assistant may have run since the earlier reading.
    store->TouchChatSession(sessid, WallClockNow());
    AnswerOk(request, nullptr);
}

// Checks state, ticket, size and quota before the content is copied. The file becomes a turn of
// its own, with a text such as "Sent a file: report.pdf".
void HandleUpload(WebRequest* request, SupportStore* store)
{
    ScopedSession session;
    int found = FindSession(store, request, &session.row);
    if (found < 0) return Refuse(request, kNotAttached);
    if (found == 0 || session.row.state == ChatStateEnded) return Refuse(request, kNotActive);
    int follow = FollowChatTicketMerges(store, &session.row);
    if (follow < 0) return Refuse(request, kNotAttached);
    if (follow == 0) return Refuse(request, kNotActive);
    const ChatSessionRow& s = session.row;
    if (s.state == ChatStateWithBot || s.state == ChatStateBotAnswering)
        return Refuse(request, "Files can be sent once you are connected to an agent.");
    if (s.qid == 0) return Refuse(request, "Please send a message first, then attach your file.");

    const UploadedFile* file = nullptr;
    // Takes the first file that has content. Browsers send an empty part for a file input left
    // blank, and further files in the same request are ignored.
    for (int i = 0; const UploadedFile* f = request->GetUploadedFile(i); ++i)
        if (f->size > 0) {
            file = f;
            break;
        }
    if (!file) return Refuse(request, "No file was received. Please choose a file and try again.");
    // This limit also keeps the size within int32_t for the casts further down.
    if (file->size > kChatMaxFileBytes) return Refuse(request, kTooLarge);

    uint64_t total = 0;
    int32_t files = store->CountRequesterFiles(s.qid, &total);
    if (files < 0) return Refuse(request, kNotAttached);
    if (files >= kMaxChatFiles) return Refuse(request, kFileLimit);
    // Reaching the total exactly is allowed: 25 MiB stored plus 25 MiB passes, one byte more does
    // not.
    if (total + file->size > kMaxChatBytes) return Refuse(request, kTotalLimit);

    AttachmentPartList parts = {};
    InitRowList(&parts);
    AttachmentPartNode* part = AppendAttachmentPart(&parts);
    ScopedTextBuffer safeName, text("Sent a file: "), size;
    // Matches none of the results tested below, so a failed allocation ends in the general
    // refusal.
    int32_t result = -4;
    uint64_t mid = 0, attid = 0;
    if (part) {
        part->filename.AppendCStr(file->fileName);
        part->contenttype.AppendCStr(file->contentType);
        part->content.ResizeZeroed((int32_t)file->size);
        if (!part->content.Failed()) file->content.CopyOut(part->content.data, (int32_t)file->size);
        // Has to follow the copy, since it works on the part's content.
        ComputeAttachmentSha256(part);
        // The message text and the answer use the sanitized name, while the part keeps the name as
        // it was uploaded.
        SanitizeDownloadName(safeName.get(), file->fileName);
        text.text.AppendCStr(safeName.CStr());
        if (!part->content.Failed() && !part->filename.Failed() && !text.text.Failed())
            result = store->AddChatFileTurn(s.qid, s.aid, VisitorName(&s), s.visemail.CStr(), text.get(),
                                            WallClockNow(), &parts, file->size, &mid, &attid);
    }
    FreeAttachmentPartList(&parts);
    store->TouchChatSession(s.sessid, WallClockNow());
    // The store reports the count and total limits as well, so they get the same sentences as the
    // checks made before the copy.
    if (result == -2) return Refuse(request, kFileLimit);
    if (result == -3) return Refuse(request, kTotalLimit);
    if (result != 1) return Refuse(request, kNotAttached);
    FormatByteSize(size.get(), file->size);
    // Answers attid|mid|size|name. The name goes last and through a growing buffer, because its
    // length is not bounded by this array.
    char head[96];
    snprintf(head, sizeof head, "%llu|%llu|%s|", (unsigned long long)attid, (unsigned long long)mid, size.CStr());
    ScopedTextBuffer data(head);
    data.text.AppendCStr(safeName.CStr());
    AnswerOk(request, data.CStr());
}

// Answers a line of cursor|state|online|tag followed by the HTML of the new rows. Ended chats are
// served too, which is how the widget learns of the end and gets the ticket tag.
void HandlePoll(WebRequest* request, SupportStore* store)
{
    ScopedSession session;
    if (FindSession(store, request, &session.row) != 1) return Refuse(request, kNotActive);
    const ChatSessionRow& s = session.row;
    const int64_t now = WallClockNow();
    store->TouchChatSession(s.sessid, now);
    // The cursor starts at the caller's own value, so a poll that finds nothing hands the same
    // value back.
    uint64_t since = FormNumber(request, "since"), cursor = since;
    ScopedTextBuffer rows;
    if (s.qid != 0) {
        rows.text.Reserve(16384);
        MessageRowList messages = {};
        InitRowList(&messages);
        store->ListTicketMessagesAfter(s.qid, since, &messages);
        // Takes the highest mid whatever the order of the list: since 40 with rows 41, 43 and 42
        // gives 43. Rows the renderer leaves out count as well, otherwise each poll would fetch
        // them again.
        for (MessageRowNode* m = messages.first; m; m = m->next)
            if (m->mid > cursor) cursor = m->mid;
        RenderVisitorChatRows(rows.get(), store, &messages);
        FreeMessageRowList(&messages);
    }
    char tag[32] = {0};
    if (s.state == ChatStateEnded) ReadTicketTag(store, s.qid, tag);
    char head[96];
    snprintf(head, sizeof head, "CHAT-OK\n%llu|%d|%d|%s\n", (unsigned long long)cursor, s.state,
             store->CountOnlineAgents(now) > 0 ? 1 : 0, tag);
    ScopedTextBuffer body(head);
    body.text.Append(rows.text.CStr(), rows.text.Length());
    // An incomplete body must not go out: its cursor would already be past the lost rows, and the
    // widget would never ask for them again.
    if (body.text.Failed() || rows.text.Failed()) return Refuse(request, kNotActive);
    request->SendHtml(body.CStr(), body.text.Length());
}

// Can be repeated: a chat that has already ended answers with its tag and 0, and no second
// transcript is mailed.
void HandleEnd(CWGUIModelViewControllerHV_Index* controller, WebRequest* request)
{
    SupportStore* store = controller->store;
    ScopedSession session;
    int found = FindSession(store, request, &session.row);
    if (found < 0) return Refuse(request, kNotEnded);
    if (found == 0) return Refuse(request, kNotActive);
    int32_t ended = 0;
    if (session.row.state != ChatStateEnded) {
        ended = store->ChangeChatSessionState(session.row.sessid);
        // A result of -2 is not treated as a failure; it goes on to the transcript just as 1 does.
        if (ended < 0 && ended != -2) return Refuse(request, kNotEnded);
    }
    char tag[32];
    ReadTicketTag(store, session.row.qid, tag);
    int mailed = (ended == 1 || ended == -2) ? SendChatTranscript(request, controller, &session.row, tag) : 0;
    char data[48];
    // The second field is 1 when the transcript call reported success, so tag T gives T|1 or T|0.
    snprintf(data, sizeof data, "%s|%d", tag, mailed ? 1 : 0);
    AnswerOk(request, data);
}

void SendFileGone(WebRequest* request)
{
    // Writes nothing when the answer cannot be begun.
    if (!request->BeginAnswer(404)) return;
    mg_printf(request->connection,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Length: 42\r\n\r\n%s",
              kFileGone);
}

// The attachment may be served in this chat: an ordinary file (no picture of
// a message body) of the chat's ticket or one merged into it, on a visitor,
// agent or assistant turn.
bool ChatMayServe(SupportStore* store, const AttachmentRow* a, uint64_t chatQid)
{
    // The merge test starts at the attachment's ticket, because a file keeps the qid it was stored
    // under when that ticket is merged into the chat's.
    if (a->attrole != 0 || a->contentid.Length() > 0 || !TicketMergedInto(store, a->qid, chatQid)) return false;
    uint64_t messageQid = 0;
    int32_t msgtype = 0;
    // The message must belong to the same ticket as the attachment. Type 300 is barred here just
    // as RenderVisitorChatRows leaves it out, so a guessed attachment id does not open a file of a
    // row the visitor is not shown.
    return store->GetMessageTicketAndType(a->mid, &messageQid, &msgtype) == 1 && messageQid == a->qid && msgtype != 300;
}

}  // namespace

int IsChatToken(const char* text)
{
    if (!text) return 0;
    int n = 0;
    // Stops at the 41st character, so overlong input is not read to its end. Uppercase hex is
    // refused.
    for (; text[n]; ++n)
        if (n >= 40 || !((text[n] >= '0' && text[n] <= '9') || (text[n] >= 'a' && text[n] <= 'f'))) return 0;
    return n == 40 ? 1 : 0;
}

int MintChatToken(char token[41])
{
    // Makes the token an empty string on the failure return below.
    token[0] = 0;
    // The time is only the digest's input: the random salt makes the token.
    uint64_t filetime =
        (uint64_t)(WallClockNow() + kFiletimeEpochOffset) * 10000000ULL + MillisecondClock() % 1000 * 10000;
    // Holds the 16 hex digits of the time, high half first. The time counts units of 100 ns, so
    // 250 ms adds 2,500,000.
    char text[24];
    int n = snprintf(text, sizeof text, "%08lx%08lx", (unsigned long)(filetime >> 32),
                     (unsigned long)(filetime & 0xffffffffu));
    char digest[HV_PASSWORD_DIGEST_CHARS + 1];
    if (HashPasswordTo(text, n, digest) != HV_PASSWORD_DIGEST_CHARS) return 0;
    // Keeps the last 40 characters of the digest.
    memcpy(token, digest + HV_PASSWORD_DIGEST_CHARS - 40, 40);
    token[40] = 0;
    // IsChatToken accepts lowercase only, so without this step a digest in uppercase would fail
    // the closing check.
    for (int i = 0; i < 40; ++i) token[i] = (char)tolower((unsigned char)token[i]);
    return IsChatToken(token);
}

// Callers must go on with the row's qid as it is after this call, not with a copy taken before it.
int FollowChatTicketMerges(SupportStore* store, ChatSessionRow* session)
{
    if (!store || !session) return -1;
    if (session->qid == 0) return 1;
    QueryRow ticket;
    ClearQueryRow(&ticket);
    int32_t read = store->ReadTicketById(session->qid, &ticket);
    int steps = 0;
    // Each round frees the ticket's strings before reading the next one into the same row. Eight
    // merges can be followed; a ninth leaves mergedto set, which gives 0 below.
    while (read == 1 && ticket.mergedto != 0 && steps < kMaxMergeSteps) {
        uint64_t next = ticket.mergedto;
        FreeQueryRowStrings(&ticket);
        ClearQueryRow(&ticket);
        read = store->ReadTicketById(next, &ticket);
        ++steps;
    }
    uint64_t finalQid = ticket.qid, stillMerged = ticket.mergedto;
    FreeQueryRowStrings(&ticket);
    if (read < 0) return -1;
    if (read == 0 || stillMerged != 0) return 0;
    // Storing the link spares later requests the walk. The session's aid stays as it was.
    if (finalQid != session->qid) {
        store->LinkChatSessionTicket(session->sessid, finalQid, session->aid);
        session->qid = finalQid;
    }
    return 1;
}

// Walks forward from a, so the order of the arguments matters: a ticket merged into b matches, one
// that b was merged into does not.
int TicketMergedInto(SupportStore* store, uint64_t a, uint64_t b)
{
    if (a == b) return 1;
    uint64_t at = a;
    for (int step = 0; step < kMaxMergeSteps && at != 0; ++step) {
        QueryRow ticket;
        ClearQueryRow(&ticket);
        int found = store->FindTicketById(at, &ticket);
        // A missing ticket and a failed read both end the walk, and the answer is then 0.
        at = found == 1 ? ticket.mergedto : 0;
        FreeQueryRowStrings(&ticket);
        if (at == b && at != 0) return 1;
    }
    return 0;
}

// Every refusal is the same 404, so the caller cannot tell an unknown file from one that belongs
// to another chat.
void HandleChatFileDownload(SupportStore* store, WebRequest* request)
{
    ScopedTextBuffer token, attText;
    FormText(request, "tok", token.get());
    FormText(request, "attid", attText.get());
    uint64_t attid = 0;
    if (!IsChatToken(token.CStr()) || !ParseDecimal(attText.CStr(), &attid) || attid == 0) return SendFileGone(request);
    ScopedSession session;
    if (store->FindChatSessionByToken(token.CStr(), &session.row) != 1 || session.row.qid == 0)
        return SendFileGone(request);
    // Files of an ended chat stay available for 48 hours, the last second included; an open chat
    // has no such limit.
    if (session.row.state == ChatStateEnded && WallClockNow() - session.row.lastactive > kEndedFileSeconds)
        return SendFileGone(request);
    AttachmentRow row;
    ClearAttachmentRow(&row);
    bool allowed = store->ReadAttachmentById(attid, &row) == 1 && ChatMayServe(store, &row, session.row.qid);
    uint64_t firstQid = row.qid;
    FreeAttachmentRowStrings(&row);
    if (!allowed) return SendFileGone(request);
    // Passes the attachment's own ticket, which can differ from the chat's after a merge.
    int sent = SendAttachmentDownload(request, store, attid, firstQid);
    // Results 1 and -2 get no further answer here; any other gets the 404.
    if (sent != 1 && sent != -2) SendFileGone(request);
}

// The form must be parsed before any field is read, so the method and length checks come first and
// the handlers run last.
void HandleVisitorChat(CWGUIModelViewControllerHV_Index* controller, WebRequest* request)
{
    if (!controller || !controller->store || !request) return;
    if (request->method != HV_WEB_METHOD_POST) return Refuse(request, "POST required.");
    // The body may be 1 MiB larger than the largest file, which leaves room for the other fields
    // and the multipart framing.
    if (request->contentLength > kChatMaxRequestBody) return Refuse(request, kTooLarge);
    request->ParseForm();
    if (request->status != 0) return;  // the parser answered (a body over its own limit)
    ScopedTextBuffer actText;
    FormText(request, "act", actText.get());
    // Compared with its length: a value with a NUL byte in it names no action.
    std::string act(actText.text.CStr(), (size_t)actText.text.Length());
    SupportStore* store = controller->store;
    if (act == "start") return HandleStart(controller, request);
    if (act == "send") return HandleSend(request, store);
    if (act == "upload") return HandleUpload(request, store);
    if (act == "filedl") return HandleChatFileDownload(store, request);
    if (act == "poll") return HandlePoll(request, store);
    if (act == "end") return HandleEnd(controller, request);
    Refuse(request, "Unknown action.");
}
