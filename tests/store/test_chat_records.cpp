// Live-chat sessions and agent presence on SQLite files and MariaDB: guarded
// claims and ends under a race and after lost connections, assistant turns,
// expiry, one ticket per chat, and the online count.
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "db/hv_support_store.h"
#include "store/hv_chat_records.h"
#include "tests/store/hv_store_race.h"
#include "tests/store/hv_ticket_test_input.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;

// Typed fixture whose tests run once for each back end in StoreBackends. Rows are put in and read
// back with plain SQL through Db(), while the code under test goes through Store(), so a store
// method is never checked by another store method's answer.
template <class B> class ChatRecords : public hvtest::TicketStoreTest<B> {
protected:
    // Writes the row directly, so a test can start from any state and any age, such as a bot turn
    // begun 121 seconds ago. aid and qid start at 0, which means no ticket is linked yet. The new
    // id is read back as the highest sessid, so call this only while no other thread inserts
    // sessions, that is, before a race starts.
    uint64_t AddSession(int state, int64_t lastactive, uint64_t claimedsid = 0, int64_t botturnat = 0,
                        const std::string& token = "tok")
    {
        EXPECT_TRUE(this->Db().Exec(
            "INSERT INTO helvn_s_chatsession (adddate, lastactive, vistoken, aid, qid, deptid, claimedsid, state, "
            "visname, visemail, botturnat) VALUES (1, " +
            std::to_string(lastactive) + ", '" + token + "', 0, 0, 3, " + std::to_string(claimedsid) + ", " +
            std::to_string(state) + ", 'Vi', 'vi@x.org', " + std::to_string(botturnat) + ")"));
        return std::stoull(this->Db().Value("SELECT MAX(sessid) FROM helvn_s_chatsession"));
    }
    std::string Session(uint64_t sessid, const std::string& column)
    {
        return this->Column("helvn_s_chatsession", column, "sessid = " + std::to_string(sessid));
    }
    // Each call sends the same visitor, text and department, so a different outcome can only come
    // from what the session row already holds. The text buffer is local to the call, which gives
    // each racing thread its own.
    uint64_t Ensure(SupportStore* store, uint64_t sessid, uint64_t* aid, int32_t* created)
    {
        ScopedTextBuffer text("Hello, is anyone there?");
        return store->EnsureChatTicket(sessid, "Vi", "Sitor", "vi@x.org", text.get(), 3, aid, created);
    }
};
TYPED_TEST_SUITE(ChatRecords, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(ChatRecords, TwoAgentsClaimOneWaitingSession)
{
    uint64_t sessid = this->AddSession(ChatStateWaiting, time(nullptr));
    // -9 is a result no claim is expected to give, so a call that never ran cannot pass as a 0 or
    // a 1. Each thread writes only its own slot, so no lock is needed.
    int results[2] = {-9, -9};
    ASSERT_TRUE(hvtest::RaceTwoStores(&this->Db(), this->kBackEnd, [&](SupportStore* store, int i) {
        results[i] = store->ClaimChatSession(sessid, 70 + i);
    }));
    // The sum alone would also accept a pair such as 3 and -2; together with the next check it
    // leaves only one 1 and one 0.
    EXPECT_EQ(1, results[0] + results[1]);
    EXPECT_TRUE(results[0] == 0 || results[1] == 0);
    // The row must name the agent whose call returned 1. If call 0 won, claimedsid is 70,
    // otherwise 71; the loser must not overwrite it.
    int winner = results[0] == 1 ? 70 : 71;
    EXPECT_EQ(std::to_string(winner), this->Session(sessid, "claimedsid"));
    EXPECT_EQ("1", this->Session(sessid, "state"));
}

// A late pick-up (a list seconds old) must not bring an ended chat back as a
// live one: neither directly nor by the retry after a lost connection.
TYPED_TEST(ChatRecords, AnEndedSessionIsNeverClaimed)
{
    uint64_t ended = this->AddSession(ChatStateEnded, time(nullptr));
    EXPECT_EQ(0, this->Store()->ClaimChatSession(ended, 70));
    // The UPDATE is dropped before it runs, so the store has to send it again. The second try must
    // carry the same state guard as the first, or it would claim the ended chat.
    this->Faults().Add(
        MakeRule(FaultKind::Update, "UPDATE helvn_s_chatsession SET claimedsid", FaultAction::LoseUnrun));
    EXPECT_EQ(0, this->Store()->ClaimChatSession(ended, 70));
    // Shows that the claim really reached its UPDATE and met the fault; without this the 0 above
    // could come from a path that never tried the retry.
    EXPECT_EQ(1, this->Faults().Fired());
    EXPECT_EQ("3", this->Session(ended, "state"));
    EXPECT_EQ("0", this->Session(ended, "claimedsid"));
}

TYPED_TEST(ChatRecords, GuardedChangesAfterLostAnswers)
{
    // After a lost answer the row has changed, but the store cannot know this from the reply. A
    // claim can still return 1, because claimedsid shows that agent 70 holds the chat. An end or a
    // bot turn leaves no name in the row, so the result is -2: the state is reached, but not
    // provably by this call.
    struct Case {
        const char* name;
        int state;
        const char* prefix;
        int expected;
        const char* stateAfter;
    } cases[] = {
        {"claim applied, answer lost", ChatStateWaiting, "UPDATE helvn_s_chatsession SET claimedsid", 1, "1"},
        {"end applied, answer lost", ChatStateWithAgent,
         "UPDATE helvn_s_chatsession SET state = ? WHERE sessid = ? AND", -2, "3"},
        {"bot turn applied, answer lost", ChatStateWithBot, "UPDATE helvn_s_chatsession SET state = ?, botturnat", -2,
         "4"},
    };
    for (const Case& c : cases) {
        uint64_t sessid = this->AddSession(c.state, time(nullptr));
        // Clearing first makes Fired() count this pass alone, so the expected 1 holds for each
        // case and not just for the first.
        this->Faults().Clear();
        this->Faults().Add(MakeRule(FaultKind::Update, c.prefix, FaultAction::RunThenLose));
        // The start state picks the call: waiting is claimed, with the bot starts a bot turn, and
        // with an agent is ended. A new case with another start state would fall through to the
        // end call.
        int result = c.state == ChatStateWaiting   ? this->Store()->ClaimChatSession(sessid, 70)
                     : c.state == ChatStateWithBot ? this->Store()->SetChatBotTurn(sessid)
                                                   : this->Store()->ChangeChatSessionState(sessid);
        EXPECT_EQ(c.expected, result) << c.name;
        EXPECT_EQ(1, this->Faults().Fired()) << c.name;
        EXPECT_EQ(c.stateAfter, this->Session(sessid, "state")) << c.name;
    }
    // Lost before running: the statement is tried once more and takes effect.
    uint64_t sessid = this->AddSession(ChatStateWithAgent, time(nullptr));
    this->Faults().Clear();
    this->Faults().Add(MakeRule(FaultKind::Update, "UPDATE helvn_s_chatsession SET state", FaultAction::LoseUnrun));
    // Here the result is a plain 1 and not -2, since the first try changed nothing and the second
    // one got its answer.
    EXPECT_EQ(1, this->Store()->ChangeChatSessionState(sessid));
    EXPECT_EQ(0, this->Store()->ChangeChatSessionState(sessid));  // already ended
    EXPECT_EQ(0, this->Store()->ChangeChatSessionState(0));
}

TYPED_TEST(ChatRecords, BotTurnsAndExpiry)
{
    const int64_t now = time(nullptr);
    uint64_t withBot = this->AddSession(ChatStateWithBot, now);
    uint64_t waiting = this->AddSession(ChatStateWaiting, now);
    // Only state 2 may go to 4. The waiting session stays at 0, which the last check of this test
    // confirms after the expiry has run as well.
    EXPECT_EQ(1, this->Store()->SetChatBotTurn(withBot));
    EXPECT_EQ("4", this->Session(withBot, "state"));
    EXPECT_EQ(0, this->Store()->SetChatBotTurn(waiting));  // not with the assistant

    // Both bot turns belong to sessions active right now, so only botturnat can tell them apart.
    // The 121 second old turn is given up and the 119 second old one is kept, which puts the limit
    // between them, apart from the 300 second idle cutoff passed in.
    uint64_t stale = this->AddSession(ChatStateBotAnswering, now, 0, now - 121);
    uint64_t fresh = this->AddSession(ChatStateBotAnswering, now, 0, now - 119);
    uint64_t idle = this->AddSession(ChatStateWaiting, now - 1000);
    // Far older than the cutoff but held by agent 70: idle time alone must not end a chat that an
    // agent has claimed.
    uint64_t claimedIdle = this->AddSession(ChatStateWithAgent, now - 100000, 70);
    // The result counts ended sessions only. The idle one makes it 1; the stale bot turn goes back
    // to waiting and is not counted, though the same call changes it.
    EXPECT_EQ(1, this->Store()->ExpireChatSessions(now - 300));
    EXPECT_EQ("0", this->Session(stale, "state"));
    EXPECT_EQ("4", this->Session(fresh, "state"));
    EXPECT_EQ("3", this->Session(idle, "state"));
    EXPECT_EQ("1", this->Session(claimedIdle, "state"));
    EXPECT_EQ("0", this->Session(waiting, "state"));
}

TYPED_TEST(ChatRecords, ReadsAndLists)
{
    const int64_t now = time(nullptr);
    // Two sessions share one token, so the lookup has to choose; it must return the later one,
    // with the higher sessid.
    this->AddSession(ChatStateWaiting, now, 0, 0, "shared");
    uint64_t newer = this->AddSession(ChatStateWaiting, now, 0, 0, "shared");
    this->AddSession(ChatStateWaiting, now - 400);
    uint64_t mine = this->AddSession(ChatStateWithAgent, now, 70);
    ChatSessionRow row;
    ClearChatSessionRow(&row);
    EXPECT_EQ(1, this->Store()->FindChatSessionByToken("shared", &row));
    EXPECT_EQ(newer, row.sessid);
    EXPECT_STREQ("vi@x.org", row.visemail.CStr());
    // The row's strings belong to the caller once the lookup has filled them, so they are freed
    // here after the last read.
    FreeChatSessionRowStrings(&row);
    // An empty token and id 0 give 0 even with a null row pointer, so neither may get as far as
    // filling a row.
    EXPECT_EQ(0, this->Store()->FindChatSessionByToken("", nullptr));
    EXPECT_EQ(0, this->Store()->ReadChatSessionById(0, nullptr));
    ChatSessionRowList list;
    // Three sessions wait, but the one last active 400 seconds ago is behind the cutoff of 300,
    // which leaves 2. The two left have equal times, and the newer id comes first.
    EXPECT_EQ(2, this->Store()->ListWaitingChatSessions(&list, now - 300));
    EXPECT_EQ(newer, list.first->sessid);
    // The same list is used again: the call replaces the waiting rows, so first is now the agent's
    // own session.
    EXPECT_EQ(1, this->Store()->ListAgentChatSessions(&list, 70));
    EXPECT_EQ(mine, list.first->sessid);
    FreeChatSessionRowList(&list);
    EXPECT_EQ(1, this->Store()->TouchChatSession(mine, now + 5));
    EXPECT_EQ(std::to_string(now + 5), this->Session(mine, "lastactive"));
    EXPECT_EQ(0, this->Store()->TouchChatSession(999999, now));
}

TYPED_TEST(ChatRecords, TwoFirstVisitorMessagesMakeOneTicket)
{
    uint64_t sessid = this->AddSession(ChatStateWaiting, time(nullptr));
    uint64_t qids[2] = {0, 0};
    // Starting from -1 makes a call that never sets its flag break the sum below: 1 and -1 give 0,
    // not 1.
    int32_t created[2] = {-1, -1};
    ASSERT_TRUE(hvtest::RaceTwoStores(&this->Db(), this->kBackEnd, [&](SupportStore* store, int i) {
        uint64_t aid = 0;
        qids[i] = this->Ensure(store, sessid, &aid, &created[i]);
    }));
    EXPECT_NE(0u, qids[0]);
    // The loser of the race must still get the winner's ticket id, so both visitor messages can go
    // to one ticket.
    EXPECT_EQ(qids[0], qids[1]);
    EXPECT_EQ(1, created[0] + created[1]);
    EXPECT_EQ(1, this->Db().Count("helvn_s_query"));
    EXPECT_EQ(std::to_string(qids[0]), this->Session(sessid, "qid"));
    EXPECT_EQ("Live chat", this->TicketColumn(qids[0], "subject"));
    EXPECT_EQ("3", this->TicketColumn(qids[0], "openchtype"));
    // Later messages find it.
    uint64_t aid = 0;
    int32_t again = -1;
    EXPECT_EQ(qids[0], this->Ensure(this->Store(), sessid, &aid, &again));
    EXPECT_EQ(0, again);
    // A call that finds the ticket also has to fill aid, with the value the session row stores.
    EXPECT_EQ(this->Session(sessid, "aid"), std::to_string(aid));
}

// The ticket and the session's link to it commit together: a link that
// cannot be stored keeps no ticket, and the next message makes the one ticket.
TYPED_TEST(ChatRecords, ATicketThatCannotBeLinkedIsNotKept)
{
    uint64_t sessid = this->AddSession(ChatStateWaiting, time(nullptr));
    this->Faults().Add(MakeRule(FaultKind::Update, "UPDATE helvn_s_chatsession SET qid", FaultAction::LoseUnrun));
    // 7 stands for leftovers from an earlier call; the failed call must reset both outputs to 0,
    // so a caller never reads an old id as the new one.
    uint64_t aid = 7;
    int32_t created = 7;
    // Unlike a single guarded UPDATE, the link is not simply sent again: the lost connection takes
    // the uncommitted ticket and message with it, so a retry of the link alone would point at
    // nothing.
    EXPECT_EQ(0u, this->Ensure(this->Store(), sessid, &aid, &created));
    EXPECT_EQ(0u, aid);
    EXPECT_EQ(0, created);
    EXPECT_EQ(0, this->Db().Count("helvn_s_query"));
    EXPECT_EQ(0, this->Db().Count("helvn_s_message"));
    EXPECT_EQ("0", this->Session(sessid, "qid"));
    // No Clear() is needed before this call: the fault has been used up, and the link now goes
    // through.
    uint64_t qid = this->Ensure(this->Store(), sessid, &aid, &created);
    EXPECT_NE(0u, qid);
    EXPECT_EQ(1, created);
    EXPECT_EQ(1, this->Db().Count("helvn_s_query"));
    EXPECT_EQ(std::to_string(qid), this->Session(sessid, "qid"));
}

TYPED_TEST(ChatRecords, PresenceAndOnlineCount)
{
    // A fixed time works because both the heartbeats and the count take their time as an argument,
    // so the limits below do not depend on the clock.
    const int64_t now = 1800000000;
    EXPECT_EQ(1, this->Store()->UpdateAgentPresence(70, 1, now - 100));
    EXPECT_EQ(1, this->Store()->UpdateAgentPresence(70, 1, now - 45));  // the same row moves
    EXPECT_EQ(1, this->Store()->UpdateAgentPresence(71, 1, now - 46));
    EXPECT_EQ(1, this->Store()->UpdateAgentPresence(72, 2, now));  // away never counts
    EXPECT_EQ(0, this->Store()->UpdateAgentPresence(0, 1, now));
    EXPECT_EQ(3, this->Db().Count("helvn_s_agentpresence"));
    // Only agent 70 counts: a heartbeat 45 seconds old is still online, 46 seconds is too old for
    // agent 71, and agent 72 is fresh but has status 2.
    EXPECT_EQ(1, this->Store()->CountOnlineAgents(now));
    AgentPresenceRowList list;
    EXPECT_EQ(3, this->Store()->ListAgentPresence(&list));
    FreeAgentPresenceRowList(&list);
    // A first heartbeat whose insert answer was lost is not stored twice.
    this->Faults().Add(MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_agentpresence", FaultAction::RunThenLose));
    // Agent 73 has no row yet, which is what sends the call to the INSERT; an agent with a row
    // would never meet this fault.
    EXPECT_EQ(1, this->Store()->UpdateAgentPresence(73, 1, now));
    EXPECT_EQ("1", this->Db().Value("SELECT COUNT(*) FROM helvn_s_agentpresence WHERE sid = 73"));
}

}  // namespace
