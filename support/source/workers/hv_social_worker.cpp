// hv_social_worker.cpp - the social sweep and its two pollers.
//
// An answer is read only when it is one complete JSON object: a cut answer
// would hand over the newest messages and move the cursor past the ones it
// lost. Fields are read at their object's own top level, so a key of a nested
// or a following object never stands in for a missing one.
#include "workers/hv_social_worker.h"

#include <stdio.h>
#include <string.h>

#include "core/hv_json_members.h"
#include "core/hv_json_text.h"
#include "core/hv_sealing.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "outbound/hv_social_http.h"
#include "platform/hv_clock.h"
#include "platform/hv_kill_point.h"
#include "store/hv_worker_frame.h"
#include "workers/hv_scoped_row.h"
#include "workers/hv_social_abort.h"
#include "workers/hv_social_failures.h"
#include "workers/hv_social_intake.h"
#include "workers/hv_social_lines.h"
#include "workers/hv_social_routing.h"

namespace {

// Reads the inboxes of due channels and passes customer messages on, walking each list from its
// end so that older messages go first. SweepSocialChannels refills the AI budget, opens each
// channel's token and chooses a poller. PollXChannel keeps one cursor for the channel and saves it
// after the walk; PollGraphChannel keeps one per conversation and saves it as messages are
// handled. Both break off a walk when the intake defers a message, so the cursor stops before it.
// A poll that ends before SaveSocialPollState leaves the old poll time, so the channel is due
// again at the next sweep.
constexpr int32_t kMessagesPerPoll = 200;
constexpr int32_t kObjectsPerList = 200;
constexpr int32_t kTextLimit = 4000;
constexpr int32_t kDefaultPollSeconds = 120;

// Releases its buffer when the scope ends, which covers the early returns and continues below.
// Declared inside a loop it starts empty on each pass, so no field carries over from the previous
// message.
struct Text {
    TextBuffer text{};
    ~Text() { text.Release(); }
    TextBuffer* get() { return &text; }
    const char* c() const { return text.CStr(); }
};

// Borrowed pointers into the answer buffer, good only while that answer is alive and unchanged.
struct Bounds {
    const char* start;
    const char* end;
};

void Line(const char* text)
{
    PrintSocialLine(text);
}

// The objects of the array [arrayStart, arrayEnd), at most kObjectsPerList.
int32_t CollectObjects(const char* arrayStart, const char* arrayEnd, Bounds* out)
{
    int32_t n = 0;
    // The scan starts one byte past the opening bracket; out must have room for kObjectsPerList
    // entries.
    const char* cursor = arrayStart + 1;
    const char* start = nullptr;
    const char* end = nullptr;
    while (n < kObjectsPerList && JsonNextObject(&cursor, arrayEnd, &start, &end)) out[n++] = Bounds{start, end};
    return n;
}

// The array under "data" of the whole answer: 1, or 0 (no complete answer or
// no such array).
int FindDataArray(const TextBuffer* answer, const char** start, const char** end)
{
    const char* objectStart = nullptr;
    const char* objectEnd = nullptr;
    if (!JsonWholeObject(answer->CStr(), answer->CStr() + answer->Length(), &objectStart, &objectEnd)) return 0;
    return JsonMemberObject(objectStart, objectEnd, "data", '[', start, end);
}

void CutText(TextBuffer* text)
{
    // Length and terminator are set by hand, which stays inside the buffer because the text is
    // longer than the limit: 4100 bytes become 4000, with the zero at index 4000.
    if (text->Length() > kTextLimit) text->length = kTextLimit, text->data[kTextLimit] = 0;
}

// "Authorization: Bearer <token>", wiped by the caller.
void BearerLine(const TextBuffer* token, TextBuffer* out)
{
    out->AppendCStr("Authorization: Bearer ");
    out->Append(token->CStr(), token->Length());
}

int StopNow(WorkerSupervisor* record)
{
    return SocialAbortRequested() || (record && IsWorkerStopRequested(record));
}

}  // namespace

int PollXChannel(const ServiceConfig* config, SupportStore* store, const SocialChannelRow* channel,
                 const TextBuffer* token, const char* cursor, int32_t* counter)
{
    char line[600];
    Text header, answer, error;
    BearerLine(token, header.get());
    int32_t status =
        SocialHttpGet(kXApiHost,
                      "/2/dm_events?event_types=MessageCreate&dm_event.fields=id,text,created_at,sender_id,"
                      "dm_conversation_id&max_results=100",
                      header.get(), answer.get(), error.get(), &SocialAbortRequested);
    // Wiped ahead of the status test, so each return below leaves no bearer token in this buffer.
    WipeSecretText(header.get());
    if (status != 200) {
        snprintf(line, sizeof line, "Social(X %u): dm poll status %d%s%.300s", channel->chanid, status,
                 error.text.Length() > 0 ? " - " : "", error.c());
        Line(line);
        return 0;
    }
    const char* arrayStart = nullptr;
    const char* arrayEnd = nullptr;
    if (!FindDataArray(answer.get(), &arrayStart, &arrayEnd)) {
        const char* s = nullptr;
        const char* e = nullptr;
        // The second parse tells the two failures apart: an incomplete answer is reported, while a
        // complete object without a data array returns quietly.
        if (!JsonWholeObject(answer.c(), answer.c() + answer.text.Length(), &s, &e)) {
            snprintf(line, sizeof line, "Social(X %u): the dm poll answer is not complete JSON - nothing stored",
                     channel->chanid);
            Line(line);
        }
        return 0;
    }
    // Reused by later polls of this thread; only the first count entries belong to this answer.
    static thread_local Bounds events[kObjectsPerList];
    int32_t count = CollectObjects(arrayStart, arrayEnd, events);
    Text newCursor;
    newCursor.get()->AppendCStr(cursor);
    const char* accountid = channel->accountid.CStr();
    // With ids 105, 104 and 103 in the list and a deferral at 104, only 103 has moved the cursor,
    // so 104 and 105 come again. In list order 105 would move the cursor past 104 before 104 was
    // handled.
    for (int32_t i = count - 1; i >= 0 && *counter < kMessagesPerPoll && !SocialAbortRequested(); i--) {
        Text id, sender, conversation, created, text;
        const char* s = events[i].start;
        const char* e = events[i].end;
        JsonMemberString(s, e, "id", id.get());
        JsonMemberString(s, e, "sender_id", sender.get());
        JsonMemberString(s, e, "dm_conversation_id", conversation.get());
        JsonMemberString(s, e, "created_at", created.get());
        JsonMemberString(s, e, "text", text.get());
        if (id.text.Length() == 0 || conversation.text.Length() == 0) continue;
        // The account's own messages must not be taken for a customer's. An empty account id turns
        // this test off.
        if (*accountid && strcmp(accountid, sender.c()) == 0) continue;
        CutText(text.get());
        SocialMessage m;
        m.channel = channel;
        m.threadId = conversation.c();
        m.senderId = sender.c();
        m.senderName = sender.c();
        m.messageId = id.c();
        m.timeText = created.c();
        m.text = text.get();
        // The cursor from the start of the poll, not newCursor, so it is the same for each message
        // of the walk.
        m.cursor = cursor;
        m.counter = counter;
        int result = IngestSocialMessage(&m, store, config);
        if (result == 0) break;
        // Result 2 leaves the cursor alone. The numeric comparison matters when lengths differ:
        // 1000 is newer than 999, though a byte comparison would say the opposite.
        if (result == 1 && IsNewerSocialId(id.c(), newCursor.c(), 1)) newCursor.get()->Assign(id.c(), id.text.Length());
    }
    KillPoint("social-cursor");
    // Saved even when nothing was stored, because the poll time starts the channel's next
    // interval.
    if (store->SaveSocialPollState(channel->chanid, newCursor.c(), WallClockNow()) < 0) {
        snprintf(line, sizeof line,
                 "Social(X %u): the poll cursor could not be saved - the next sweep offers these messages again "
                 "(stored ones are skipped)",
                 channel->chanid);
        Line(line);
    }
    return 1;
}

int PollGraphChannel(const ServiceConfig* config, SupportStore* store, const SocialChannelRow* channel,
                     const TextBuffer* token, const char* cursor, int32_t* counter)
{
    char line[600];
    const char* accountid = channel->accountid.CStr();
    // The id becomes part of the request path, so it is tested before the path is built.
    if (!IsSafeSocialId(accountid)) {
        snprintf(line, sizeof line, "Social(Meta %u): the channel's account id is not a valid id; skipping",
                 channel->chanid);
        Line(line);
        return 0;
    }
    char path[400];
    // Channel type 3 asks for instagram, other types for messenger, with at most 25 messages per
    // conversation.
    snprintf(path, sizeof path,
             "/v19.0/%s/conversations?platform=%s&fields=id,messages.limit(25){id,message,from,created_time}",
             accountid, channel->chantype == 3 ? "instagram" : "messenger");
    Text header, answer, error;
    BearerLine(token, header.get());
    int32_t status = SocialHttpGet(kGraphApiHost, path, header.get(), answer.get(), error.get(), &SocialAbortRequested);
    WipeSecretText(header.get());
    if (status != 200) {
        snprintf(line, sizeof line, "Social(Meta %u): conv poll status %d%s%.300s", channel->chanid, status,
                 error.text.Length() > 0 ? " - " : "", error.c());
        Line(line);
        return 0;
    }
    const char* arrayStart = nullptr;
    const char* arrayEnd = nullptr;
    if (!FindDataArray(answer.get(), &arrayStart, &arrayEnd)) {
        const char* s = nullptr;
        const char* e = nullptr;
        if (!JsonWholeObject(answer.c(), answer.c() + answer.text.Length(), &s, &e)) {
            snprintf(line, sizeof line,
                     "Social(Meta %u): the conversation answer is not complete JSON - nothing stored", channel->chanid);
            Line(line);
        }
        return 0;
    }
    const char* walk = arrayStart + 1;
    const char* convStart = nullptr;
    const char* convEnd = nullptr;
    static thread_local Bounds messages[kObjectsPerList];
    // The limit of 200 stored messages is shared by the conversations: if the first stores 150,
    // the others have 50 left.
    while (*counter < kMessagesPerPoll && !SocialAbortRequested() &&
           JsonNextObject(&walk, arrayEnd, &convStart, &convEnd)) {
        Text conversation;
        JsonMemberString(convStart, convEnd, "id", conversation.get());
        if (conversation.text.Length() == 0) continue;
        // An id of 624 bytes still passes, one of 625 does not.
        if (conversation.text.Length() > kSocialIdLimit) {
            SkipOverlongId('c', conversation.c(), channel->chanid);
            continue;
        }
        ScopedRow<SocialThreadRow> thread;
        int found = store->FindSocialThread(channel->chanid, conversation.c(), thread.get());
        // Going on with an empty cursor would make old messages look new, so a failed read drops
        // this conversation and leaves the others.
        if (found < 0) {
            snprintf(line, sizeof line,
                     "Social(Meta %u): a conversation's dedup cursor could not be read - the conversation is skipped "
                     "this sweep",
                     channel->chanid);
            Line(line);
            continue;
        }
        Text convCursor;
        uint64_t stid = 0;
        // lastseenmsgid holds a creation time here, as the save below shows. Without a row the
        // cursor stays empty and stid stays 0.
        if (found == 1) {
            convCursor.get()->Assign(thread->lastseenmsgid.CStr(), thread->lastseenmsgid.Length());
            stid = thread->stid;
        }
        // newCursor is the newest time handled and saved is the value last written; comparing them
        // avoids a write when the time has not moved.
        Text saved, newCursor;
        saved.get()->AppendCStr(convCursor.c());
        newCursor.get()->AppendCStr(convCursor.c());
        const char* box = nullptr;
        const char* boxEnd = nullptr;
        const char* list = nullptr;
        const char* listEnd = nullptr;
        if (!JsonMemberObject(convStart, convEnd, "messages", '{', &box, &boxEnd) ||
            !JsonMemberObject(box, boxEnd, "data", '[', &list, &listEnd))
            continue;
        int32_t count = CollectObjects(list, listEnd, messages);
        // Same backward walk as in PollXChannel, but a break here ends only this conversation.
        for (int32_t i = count - 1; i >= 0 && *counter < kMessagesPerPoll && !SocialAbortRequested(); i--) {
            const char* s = messages[i].start;
            const char* e = messages[i].end;
            Text id, text, created, sender, name;
            JsonMemberString(s, e, "id", id.get());
            JsonMemberString(s, e, "message", text.get());
            JsonMemberString(s, e, "created_time", created.get());
            const char* from = nullptr;
            const char* fromEnd = nullptr;
            if (JsonMemberObject(s, e, "from", '{', &from, &fromEnd)) {
                JsonMemberString(from, fromEnd, "id", sender.get());
                JsonMemberString(from, fromEnd, "name", name.get());
            }
            if (id.text.Length() == 0) continue;
            if (*accountid && strcmp(accountid, sender.c()) == 0) continue;
            CutText(text.get());
            SocialMessage m;
            m.channel = channel;
            m.threadId = conversation.c();
            m.senderId = sender.c();
            m.senderName = name.c();
            m.messageId = id.c();
            m.timeText = created.c();
            m.text = text.get();
            m.cursor = convCursor.c();
            m.counter = counter;
            // The conversation's messages share stid through this pointer, so an id filled in
            // during one call is there for the next and for the save below.
            m.threadCache = &stid;
            int result = IngestSocialMessage(&m, store, config);
            if (result == 0) break;
            if (result == 2) continue;
            // Times are compared as bytes, which follows time order while they share one format
            // and offset: T10:00:05 comes after T10:00:00 on the same day.
            if (IsNewerSocialId(created.c(), newCursor.c(), 0))
                newCursor.get()->Assign(created.c(), created.text.Length());
            // Written after each message that moved it, so a stop in the middle keeps what was
            // handled. A stid of 0 names no row to write to.
            if (stid != 0 && newCursor.text.Length() > 0 && strcmp(newCursor.c(), saved.c()) != 0) {
                if (store->SetSocialThreadLastSeen(stid, newCursor.c()) < 0) {
                    snprintf(line, sizeof line,
                             "Social(Meta %u): a conversation's dedup cursor could not be saved - the conversation "
                             "stops for this sweep",
                             channel->chanid);
                    Line(line);
                    break;
                }
                saved.get()->Assign(newCursor.c(), newCursor.text.Length());
            }
        }
    }
    // The channel cursor goes back as it came, since progress is kept per conversation; the call
    // matters for the poll time.
    if (store->SaveSocialPollState(channel->chanid, cursor, WallClockNow()) < 0) {
        snprintf(line, sizeof line, "Social(Meta %u): the poll state could not be saved", channel->chanid);
        Line(line);
    }
    return 1;
}

int32_t SweepSocialChannels(WorkerSupervisor* record, SupportStore* store)
{
    if (!store) return 0;
    const ServiceConfig* config = record ? static_cast<const ServiceConfig*>(record->context) : nullptr;
    // The channels share this one refill, so an early channel can use up the calls.
    SetSocialRoutingBudget(kSocialRoutingBudget);
    store->DeleteOrphanSocialPollStates();
    if (StopNow(record)) return 0;
    SocialChannelRowList channels;
    InitRowList(&channels);
    store->ListActiveSocialChannels(&channels);
    int64_t now = WallClockNow();
    int32_t total = 0;
    char line[300];
    for (SocialChannelRowNode* c = channels.first; c && !StopNow(record); c = c->next) {
        ScopedRow<SocialPollStateRow> state;
        int read = store->ReadSocialPollState(c->chanid, state.get());
        if (read < 0) {
            snprintf(line, sizeof line,
                     "Social(%u): the channel's poll state could not be read - the channel is skipped this sweep",
                     c->chanid);
            Line(line);
            continue;
        }
        // Without a state row lastpolled is 0, so a new channel is due at once.
        int64_t lastpolled = read == 1 ? state->lastpolled : 0;
        // An interval of 0 or less means 120 seconds: a channel polled 119 seconds ago waits, one
        // polled 120 seconds ago is due.
        int64_t interval = c->pollintervalsecs > 0 ? c->pollintervalsecs : kDefaultPollSeconds;
        if (lastpolled > now || now - lastpolled < interval) continue;
        // The token is opened in this copy, so the listed row keeps its stored text.
        TextBuffer token{};
        token.Append(c->accesstoken.CStr(), c->accesstoken.Length());
        if (token.Length() == 0) {
            snprintf(line, sizeof line, "Social(%u): no access token configured; skipping", c->chanid);
            Line(line);
            token.Release();
            continue;
        }
        // A token that does not open is never sent: its decoded bytes are no token.
        if (OpenSealedSecret(&token) != 0 || token.Failed() || token.Length() == 0) {
            snprintf(line, sizeof line, "Social(%u): the access token could not be opened; skipping", c->chanid);
            Line(line);
            WipeSecretText(&token);
            token.Release();
            continue;
        }
        int32_t counter = 0;
        // The pollers' return values are not used; counter alone tells what was stored.
        if (c->chantype == 1) {
            PollXChannel(config, store, c, &token, state->pollcursor.CStr(), &counter);
        } else {
            PollGraphChannel(config, store, c, &token, state->pollcursor.CStr(), &counter);
        }
        // The pollers only borrow the token, so it is wiped here once, whatever they return.
        WipeSecretText(&token);
        token.Release();
        if (counter > 0) {
            snprintf(line, sizeof line, "Social(%u): ingested %d message(s)", c->chanid, counter);
            Line(line);
        }
        total += counter;
    }
    FreeSocialChannelRowList(&channels);
    return total;
}

int RunSocialWorkerSweep(WorkerSupervisor* record)
{
    SweepSocialChannels(record, record->store);
    return 0;
}
