// hv_chat_records.cpp - live-chat sessions and agent presence rows.
//
// Many request threads act on one session at once (visitor polls, agent
// claims and closes); the guarded updates settle who won, never a lock.  After
// a lost connection the claim, the end and the assistant turn read the session
// back to learn whether their statement took effect, and say -2 where they
// cannot tell.  Only the chat ticket's creation is serialised, by
// ChatTicketLock, which is taken outside RequesterLock; the ticket and the
// session's link to it are one transaction.
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "core/hv_log.h"
#include "db/hv_config_cache.h"
#include "db/hv_db_failure.h"
#include "db/hv_param_builders.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "db/hv_write_transaction.h"
#include "platform/hv_clock.h"
#include "platform/hv_kill_point.h"
#include "store/hv_chat_records.h"
#include "store/hv_creation_locks.h"
#include "store/hv_indexer_wake.h"
#include "store/hv_store_statements.h"
#include "store/hv_ticket_create.h"

namespace {

// Limits what ListSessions hands to its caller, not what the statement reads.
constexpr int32_t kChatListLimit = 200;
// How long an assistant turn may stay open before ExpireChatSessions passes the session to the
// waiting queue.
constexpr int64_t kBotTurnLimitSeconds = 120;
// Oldest presence stamp that still counts as online, the limit included: at time 1000 a stamp of
// 955 is online and 954 is not.
constexpr int64_t kPresenceOnlineSeconds = 45;

struct ScopedSessions {
    ChatSessionRowList list;
    ~ScopedSessions() { FreeChatSessionRowList(&list); }
};
// The constructor clears the row so that the destructor can free its strings even if no read ever
// filled it.
struct ScopedSession {
    ChatSessionRow row;
    ScopedSession() { ClearChatSessionRow(&row); }
    ~ScopedSession() { FreeChatSessionRowStrings(&row); }
};
struct ScopedPresence {
    AgentPresenceRowList list;
    ~ScopedPresence() { FreeAgentPresenceRowList(&list); }
};

// The parameter list takes signed numbers; the ParamKindUInt64 given beside the value keeps it
// unsigned.
int64_t Id(uint64_t id)
{
    return static_cast<int64_t>(id);
}

// The suffix follows the generated SELECT directly, so it starts with a space and ends the
// statement itself.
int32_t SelectSessions(CDBU* connection, const char* suffix, ParamList* params, ChatSessionRowList* rows)
{
    ScopedTextBuffer sql;
    BuildRowSelectSql(TableDescOf<ChatSessionRow>(), sql.get());
    sql.text.AppendCStr(suffix);
    return SelectRowsWithRetry<ChatSessionRow>(connection, sql.get(), params, rows);
}

// The first row of a one-session select into out: 1, 0 none, -1 failed or a
// token text that did not survive.
int32_t ReadOneSession(CDBU* connection, const char* suffix, ParamList* params, ChatSessionRow* out)
{
    ScopedSessions rows;
    int32_t n = SelectSessions(connection, suffix, params, &rows.list);
    if (n < 0) return -1;
    if (n == 0 || !rows.list.first) return 0;
    // A damaged token is reported as a failed read and not as 0, since callers take 0 to mean that
    // the session does not exist.
    if (rows.list.first->vistoken.Failed()) return -1;
    if (out) {
        // Out may still hold strings from an earlier read; they are freed before the copy
        // overwrites them.
        FreeChatSessionRowStrings(out);
        CopyChatSessionRow(out, rows.list.first);
        // The copy makes its own token text and can fail where the read did not, so it is tested
        // again.
        if (out->vistoken.Failed()) return -1;
    }
    return 1;
}

// Hands at most 200 rows of the select to out (emptied first); the count.
int32_t ListSessions(CDBU* connection, const char* suffix, ParamList* params, ChatSessionRowList* out)
{
    if (!out) return 0;
    // Emptied before the read, so after a failure the caller holds an empty list that matches the
    // returned 0.
    FreeChatSessionRowList(out);
    ScopedSessions rows;
    if (SelectSessions(connection, suffix, params, &rows.list) < 0) return 0;
    // Both callers sort by sessid descending, so when there are more than 200 rows the cut falls
    // on the older sessions.
    MoveRowNodes(&rows.list, out, kChatListLimit);
    return out->count;
}

// Binds the values in the order given, which must be that of the question marks. The mode decides
// whether the statement may be repeated after a lost connection, and failureClass must not be null
// because it is reset here.
int UpdateValues(CDBU* connection, const char* sql, std::initializer_list<std::pair<int32_t, int64_t>> values,
                 int32_t mode, int32_t* failureClass)
{
    ScopedParamList params;
    for (const auto& v : values) ParamListAppendNumber(params.get(), v.first, v.second);
    int32_t retried = 0;
    *failureClass = 0;
    return UpdateWithRetryCString(connection, sql, params.get(), mode, failureClass, &retried);
}

// 1 changed, 0 no row, -1 failed (a safe-to-repeat update).
int32_t SafeUpdate(CDBU* connection, const char* sql, std::initializer_list<std::pair<int32_t, int64_t>> values)
{
    int32_t failureClass = 0;
    // Repeating is harmless for statements that write fixed values to a row chosen by its id. The
    // claim, the end and the assistant turn must not use this: if the first run took effect and
    // its answer was lost, the repeat would match no row and report 0 for a success.
    int changed = UpdateValues(connection, sql, values, HV_DB_RETRY_AFTER_LOST, &failureClass);
    return changed < 0 ? -1 : changed > 0 ? 1 : 0;
}

// The state condition lets just one of several closing requests change the row; the others get 0.
const char kEndSql[] = "UPDATE helvn_s_chatsession SET state = ? WHERE sessid = ? AND state <> ?;";
// An ended chat is never claimed: a stale pick-up would turn it into a live chat nobody is in.
const char kClaimSql[] =
    "UPDATE helvn_s_chatsession SET claimedsid = ?, state = ? WHERE sessid = ? AND claimedsid = 0 AND state <> ?;";
// Moves the session on only from the state it is expected in, so of several requests for the same
// turn one gets a row and the rest get 0.
const char kBotTurnSql[] = "UPDATE helvn_s_chatsession SET state = ?, botturnat = ? WHERE sessid = ? AND state = ?;";

}  // namespace

// One lock for the whole process, created on first use, which C++ makes thread-safe for a local
// static. Ticket creations of different chats therefore wait for each other too. It is not
// recursive: a thread holding it must not call EnsureChatTicket.
std::mutex& ChatTicketLock()
{
    static std::mutex lock;
    return lock;
}

int32_t SupportStore::ReadChatSessionById(uint64_t sessid, ChatSessionRow* out)
{
    if (sessid == 0) return 0;
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(sessid));
    return ReadOneSession(connection, " WHERE sessid = ?;", params.get(), out);
}

int32_t SupportStore::FindChatSessionByToken(const char* vistoken, ChatSessionRow* out)
{
    if (!vistoken || !*vistoken) return 0;
    ScopedParamList params;
    ParamListAppendCStr(params.get(), vistoken);
    // If several sessions carry the token, the one with the highest sessid is used.
    return ReadOneSession(connection, " WHERE vistoken = ? ORDER BY sessid DESC;", params.get(), out);
}

int32_t SupportStore::ListAgentChatSessions(ChatSessionRowList* out, uint64_t sid)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindUInt64, Id(sid));
    ParamListAppendNumber(params.get(), ParamKindInt32, ChatStateWithAgent);
    return ListSessions(connection, " WHERE claimedsid = ? AND state = ? ORDER BY sessid DESC;", params.get(), out);
}

// Lists waiting sessions that nobody has claimed and that were active at activeSince or later.
int32_t SupportStore::ListWaitingChatSessions(ChatSessionRowList* out, int64_t activeSince)
{
    ScopedParamList params;
    ParamListAppendNumber(params.get(), ParamKindInt32, ChatStateWaiting);
    ParamListAppendNumber(params.get(), ParamKindInt64, activeSince);
    return ListSessions(connection, " WHERE state = ? AND claimedsid = 0 AND lastactive >= ? ORDER BY sessid DESC;",
                        params.get(), out);
}

// Gives 1 only if a row was changed; a failed update and an unknown session both give 0.
int32_t SupportStore::TouchChatSession(uint64_t sessid, int64_t time)
{
    return SafeUpdate(connection, "UPDATE helvn_s_chatsession SET lastactive = ? WHERE sessid = ?;",
                      {{ParamKindInt64, time}, {ParamKindUInt64, Id(sessid)}}) == 1
               ? 1
               : 0;
}

// Keeps 1, 0 and -1 apart. EnsureChatTicket runs it inside its transaction and rolls the ticket
// back on anything but 1.
int32_t SupportStore::LinkChatSessionTicket(uint64_t sessid, uint64_t qid, uint64_t aid)
{
    return SafeUpdate(connection, "UPDATE helvn_s_chatsession SET qid = ?, aid = ? WHERE sessid = ?;",
                      {{ParamKindUInt64, Id(qid)}, {ParamKindUInt64, Id(aid)}, {ParamKindUInt64, Id(sessid)}});
}

// Sets the state whatever it was before, so it cannot tell who changed it first. Ending a chat
// where that matters goes through ChangeChatSessionState.
int32_t SupportStore::SetChatSessionState(uint64_t sessid, int32_t state)
{
    return SafeUpdate(connection, "UPDATE helvn_s_chatsession SET state = ? WHERE sessid = ?;",
                      {{ParamKindInt32, state}, {ParamKindUInt64, Id(sessid)}});
}

// Ends the session. Result: 1 ended by this call, 0 already ended or not there, -1 failed, -2 the
// session is ended but a lost answer hides whether this call did it.
int32_t SupportStore::ChangeChatSessionState(uint64_t sessid)
{
    if (sessid == 0) return 0;
    const std::initializer_list<std::pair<int32_t, int64_t>> values = {
        {ParamKindInt32, ChatStateEnded}, {ParamKindUInt64, Id(sessid)}, {ParamKindInt32, ChatStateEnded}};
    int32_t failureClass = 0;
    int changed = UpdateValues(connection, kEndSql, values, 0, &failureClass);
    if (changed >= 0) return changed > 0 ? 1 : 0;
    // Only a lost connection leaves the outcome open and makes reading the session back
    // worthwhile.
    if (failureClass != DBFailureLost) return -1;
    {
        ScopedSession now;
        int32_t read = ReadChatSessionById(sessid, &now.row);
        if (read < 0) return -1;
        if (read == 0) return 0;
        // The row does not record who ended the chat: it may have been this statement or another
        // request.
        if (now.row.state == ChatStateEnded) return -2;
    }
    // The session was read as still open, so the statement is sent once more. HV_DB_RETRY_NEVER
    // rules out a hidden repeat, after which a 0 could mean either "already ended" or "ended by my
    // first try".
    changed = UpdateValues(connection, kEndSql, values, HV_DB_RETRY_NEVER, &failureClass);
    if (changed >= 0) return changed > 0 ? 1 : 0;
    if (failureClass != DBFailureLost) return -1;
    ScopedSession again;
    int32_t read = ReadChatSessionById(sessid, &again.row);
    // The second statement may have run, and the session cannot be read to find out.
    if (read < 0) return -2;
    if (read == 0) return 0;
    // A session that is still open shows that the statement had no effect, hence a plain failure.
    return again.row.state == ChatStateEnded ? -2 : -1;
}

// Gives the session to agent sid: 1 if the agent has it, otherwise 0, failures included. When
// agents 7 and 9 claim together, the first update stores 7 in claimedsid, and the second finds it
// no longer 0 and changes no row.
int32_t SupportStore::ClaimChatSession(uint64_t sessid, uint64_t sid)
{
    if (sessid == 0) return 0;
    const std::initializer_list<std::pair<int32_t, int64_t>> values = {{ParamKindUInt64, Id(sid)},
                                                                       {ParamKindInt32, ChatStateWithAgent},
                                                                       {ParamKindUInt64, Id(sessid)},
                                                                       {ParamKindInt32, ChatStateEnded}};
    int32_t failureClass = 0;
    int changed = UpdateValues(connection, kClaimSql, values, 0, &failureClass);
    if (changed >= 0) return changed > 0 ? 1 : 0;
    if (failureClass != DBFailureLost) return 0;
    {
        ScopedSession now;
        if (ReadChatSessionById(sessid, &now.row) != 1) return 0;
        // Unlike the end of a chat, a claim names its owner, so the row itself settles a lost
        // answer. The agent's own id counts as success even if another request of the same agent
        // put it there.
        if (now.row.claimedsid == sid) return 1;
        // Another agent has it or the chat has ended; a second attempt could not match the row.
        if (now.row.claimedsid != 0 || now.row.state == ChatStateEnded) return 0;
    }
    changed = UpdateValues(connection, kClaimSql, values, HV_DB_RETRY_NEVER, &failureClass);
    if (changed >= 0) return changed > 0 ? 1 : 0;
    if (failureClass != DBFailureLost) return 0;
    ScopedSession again;
    // After a second lost answer the stored owner decides again; if the session cannot be read,
    // the claim counts as not made.
    return ReadChatSessionById(sessid, &again.row) == 1 && again.row.claimedsid == sid ? 1 : 0;
}

// Takes the assistant's turn by moving the session from ChatStateWithBot to ChatStateBotAnswering.
// Result: 1 taken, 0 not available, -1 failed, -2 a turn is open but it is unknown whether this
// call opened it.
int32_t SupportStore::SetChatBotTurn(uint64_t sessid)
{
    if (sessid == 0) return 0;
    // The time goes into botturnat, which ExpireChatSessions uses to find turns that were never
    // finished.
    const std::initializer_list<std::pair<int32_t, int64_t>> values = {{ParamKindInt32, ChatStateBotAnswering},
                                                                       {ParamKindInt64, CurrentUnixTime()},
                                                                       {ParamKindUInt64, Id(sessid)},
                                                                       {ParamKindInt32, ChatStateWithBot}};
    int32_t failureClass = 0;
    int changed = UpdateValues(connection, kBotTurnSql, values, 0, &failureClass);
    if (changed >= 0) return changed > 0 ? 1 : 0;
    if (failureClass != DBFailureLost) return -1;
    {
        ScopedSession now;
        int32_t read = ReadChatSessionById(sessid, &now.row);
        if (read < 0) return -1;
        if (read == 0) return 0;
        // The state shows that a turn is running, not which request started it. Reporting 1 here
        // could make two requests answer the same message.
        if (now.row.state == ChatStateBotAnswering) return -2;
        // The session has left the assistant meanwhile, for example through an agent's claim, so
        // there is no turn to take.
        if (now.row.state != ChatStateWithBot) return 0;
    }
    changed = UpdateValues(connection, kBotTurnSql, values, HV_DB_RETRY_NEVER, &failureClass);
    if (changed >= 0) return changed > 0 ? 1 : 0;
    if (failureClass != DBFailureLost) return -1;
    ScopedSession again;
    int32_t read = ReadChatSessionById(sessid, &again.row);
    if (read < 0) return -2;
    if (read == 1 && again.row.state == ChatStateBotAnswering) return -2;
    // Still waiting for the assistant, so neither statement took effect.
    if (read == 1 && again.row.state == ChatStateWithBot) return -1;
    return 0;
}

int32_t SupportStore::ExpireChatSessions(int64_t idleBefore)
{
    int32_t failureClass = 0;
    // Ends unclaimed waiting sessions last active before idleBefore; one active exactly at that
    // time stays.
    int ended = UpdateValues(
        connection, "UPDATE helvn_s_chatsession SET state = ? WHERE state = ? AND claimedsid = 0 AND lastactive < ?;",
        {{ParamKindInt32, ChatStateEnded}, {ParamKindInt32, ChatStateWaiting}, {ParamKindInt64, idleBefore}},
        HV_DB_RETRY_AFTER_LOST, &failureClass);
    // Passes turns open for more than 120 seconds to the waiting queue: at time 1000 the cutoff is
    // 880, so a turn from 879 is moved and one from 880 is not. A botturnat of 0 means no time was
    // stored. Running this second keeps a session moved here from being ended by the same call.
    UpdateValues(connection,
                 "UPDATE helvn_s_chatsession SET state = ? WHERE state = ? AND botturnat > 0 AND botturnat < ?;",
                 {{ParamKindInt32, ChatStateWaiting},
                  {ParamKindInt32, ChatStateBotAnswering},
                  {ParamKindInt64, WallClockNow() - kBotTurnLimitSeconds}},
                 HV_DB_RETRY_AFTER_LOST, &failureClass);
    // Counts the ended sessions only, not the turns passed on; a failed first update gives 0.
    return ended > 0 ? ended : 0;
}

// Returns the session's ticket, creating it on first need. *created is 1 only for a ticket made by
// this call, and *aid receives the asker's id. A result of 0 means there is no ticket to use.
uint64_t SupportStore::EnsureChatTicket(uint64_t sessid, const char* firstname, const char* lastname, const char* email,
                                        const TextBuffer* firstText, uint32_t deptid, uint64_t* aid, int32_t* created)
{
    uint64_t unusedAid = 0;
    int32_t unusedCreated = 0;
    // Null outputs are pointed at locals so that the code below can write to them without testing.
    if (!aid) aid = &unusedAid;
    if (!created) created = &unusedCreated;
    *aid = 0;
    *created = 0;
    if (!firstname || !lastname || !email || !firstText) return 0;
    // Taken before the session is read: of two first messages arriving together, the second waits
    // here and then finds the qid stored by the first.
    std::lock_guard<std::mutex> chatGuard(ChatTicketLock());

    ScopedSession session;
    // Without a readable session it is unknown whether a ticket exists, so none is created.
    if (ReadChatSessionById(sessid, &session.row) != 1) return 0;
    if (session.row.qid != 0) {
        *aid = session.row.aid;
        return session.row.qid;
    }

    // The request holds pointers to these buffers, so they have to live until CreateTicket has
    // returned.
    ScopedTextBuffer first(firstname), last(lastname), mail(email), empty, subject("Live chat"), tag;
    StoreOutcome outcome = {};
    uint64_t firstMid = 0;
    NewTicketRequest request = {};
    request.deptid = deptid;
    request.priorityid = 0;
    request.firstname = first.get();
    request.lastname = last.get();
    request.loginemail = mail.get();
    request.phone = empty.get();
    request.address = empty.get();
    request.subject = subject.get();
    request.plaintext = firstText;
    request.richcontent = nullptr;
    request.outtag = tag.get();
    request.channeltype = 3;
    request.format = 1;
    request.outfirstmid = &firstMid;
    request.outcome = &outcome;
    // The ticket and its link to the session commit together: a ticket left
    // without the link would make the visitor's next message a second one.
    uint64_t qid = 0;
    {
        // Declared before the transaction and therefore destroyed after it, so the creation locks
        // are held until the transaction object is gone.
        TicketCreationLocks locks(connection);
        WriteTransaction tx;
        if (BeginWriteTransaction(connection, &tx) != 0) return 0;
        qid = CreateTicket(&request);
        if (qid != 0) KillPoint("chat-ticket");
        // CreateTicket fills outcome.askerid through request.outcome, so it must run before the
        // link is written. If the link fails, the rollback takes the new ticket with it.
        if (qid == 0 || LinkChatSessionTicket(sessid, qid, outcome.askerid) != 1) {
            RollbackWriteTransaction(&tx);
            return 0;
        }
        if (CommitWriteTransaction(&tx) != 0) {
            if (tx.commitFailureClass != DBFailureLost) return 0;
            // The commit's answer was lost, not necessarily the commit: the
            // session's link tells.
            ScopedSession again;
            const int32_t read = ReadChatSessionById(sessid, &again.row);
            if (read < 0) {
                char line[220];
                snprintf(line, sizeof line,
                         "AUDIT chat ticket %llu: the link to its chat session could not be confirmed (the session "
                         "could not be read) - the ticket was left open",
                         static_cast<unsigned long long>(qid));
                WriteLogSinkLine(line);
            }
            // The link was part of the same transaction, so finding this qid in the session proves
            // that the commit went through, and the method goes on as after a normal commit. Any
            // other value, or no readable session, gives 0.
            if (read != 1 || again.row.qid != qid) return 0;
        }
        KillPoint("chat-commit");
    }
    // Called after the block, when the ticket is committed and the creation locks are released.
    WakeSearchIndexer(this);
    *aid = outcome.askerid;
    *created = 1;
    return qid;
}

// Updates the agent's presence row, or inserts one if there is none. 1 stored, 0 failed or sid 0.
int32_t SupportStore::UpdateAgentPresence(uint64_t sid, int32_t status, int64_t time)
{
    if (sid == 0) return 0;
    ScopedPresence rows;
    {
        ScopedParamList params;
        ParamListAppendNumber(params.get(), ParamKindUInt64, Id(sid));
        ScopedTextBuffer sql;
        BuildRowSelectSql(TableDescOf<AgentPresenceRow>(), sql.get());
        sql.text.AppendCStr(" WHERE sid = ? ORDER BY presid ASC;");
        // A failed read must not lead to the insert below, which could add a second row for the
        // same agent.
        if (SelectRowsWithRetry<AgentPresenceRow>(connection, sql.get(), params.get(), &rows.list) < 0) return 0;
    }
    // If the agent has several rows, the one with the lowest presid is updated, so repeated calls
    // keep to the same row.
    if (rows.list.first)
        return SafeUpdate(connection, "UPDATE helvn_s_agentpresence SET laststamp = ?, status = ? WHERE presid = ?;",
                          {{ParamKindInt64, time},
                           {ParamKindInt32, status},
                           {ParamKindUInt64, Id(rows.list.first->presid)}}) == 1
                   ? 1
                   : 0;
    AgentPresenceRow row = {};
    row.adddate = time;
    row.sid = sid;
    row.laststamp = time;
    row.status = status;
    // These parameters belong to the recheck select, which looks the row up by sid in the same
    // order as the read above.
    ScopedParamList recheck;
    ParamListAppendNumber(recheck.get(), ParamKindUInt64, Id(sid));
    int32_t reason = 0;
    return InsertRowWithRecheck<AgentPresenceRow>(connection, &row, &BuildInsertParamsOf<AgentPresenceRow>,
                                                  " WHERE sid = ? ORDER BY presid ASC;", recheck.get(),
                                                  &RecheckAgentPresenceRow, &reason) != 0
               ? 1
               : 0;
}

int32_t SupportStore::ListAgentPresence(AgentPresenceRowList* out)
{
    if (!out) return 0;
    FreeAgentPresenceRowList(out);
    if (SelectAllRows<AgentPresenceRow>(connection, "", out) < 0) {
        // Drops rows that arrived before the failure, so the caller never sees part of the list.
        FreeAgentPresenceRowList(out);
        return 0;
    }
    return out->count;
}

// Counts rows with status 1 and a recent enough stamp. If the presence rows cannot be read, the
// list stays empty and the result is 0.
int32_t SupportStore::CountOnlineAgents(int64_t now)
{
    ScopedPresence rows;
    ListAgentPresence(&rows.list);
    int32_t online = 0;
    for (AgentPresenceRowNode* n = rows.list.first; n; n = n->next)
        if (n->status == 1 && n->laststamp >= now - kPresenceOnlineSeconds) online++;
    return online;
}
