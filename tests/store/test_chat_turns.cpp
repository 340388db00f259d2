// Chat turns, new chat sessions and guarded chat state moves on SQLite files
// and MariaDB: the insert's re-check after a lost connection, each guarded move
// with its refusals and lost answers, and turns of two threads keeping one
// ordering of message ids with their ticket events.
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "db/hv_support_store.h"
#include "store/hv_chat_records.h"
#include "store/hv_chat_turns.h"
#include "tests/store/hv_store_race.h"
#include "tests/store/hv_ticket_test_input.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;

// Here sessions are made by the store's own insert, so each test also depends on
// InsertChatSession; the results are read back from the table with plain SQL.
template <class B> class ChatTurns : public hvtest::TicketStoreTest<B> {
protected:
    // The row owns its strings, so they are freed once the insert has returned, whether or not it
    // worked. A return of 0 means nothing was stored. Tests that count or find rows by token must
    // pass a different token for each session.
    uint64_t NewSession(int state, const char* token)
    {
        ChatSessionRow row;
        ClearChatSessionRow(&row);
        row.adddate = row.lastactive = time(nullptr);
        row.deptid = 3;
        row.state = state;
        row.vistoken.AppendCStr(token);
        row.visname.AppendCStr("Vi Sitor");
        row.visemail.AppendCStr("vi@x.org");
        uint64_t sessid = this->Store()->InsertChatSession(&row);
        FreeChatSessionRowStrings(&row);
        return sessid;
    }
    std::string Session(uint64_t sessid, const std::string& column)
    {
        return this->Column("helvn_s_chatsession", column, "sessid = " + std::to_string(sessid));
    }
};
TYPED_TEST_SUITE(ChatTurns, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(ChatTurns, NewSessionsAndTheirRecheck)
{
    uint64_t first = this->NewSession(ChatStateWithBot, "0123456789abcdef0123456789abcdef01234567");
    ASSERT_NE(0u, first);
    EXPECT_EQ("2", this->Session(first, "state"));
    EXPECT_EQ("Vi Sitor", this->Session(first, "visname"));
    // The insert ran but its answer was lost: the row is found again, not doubled.
    this->Faults().Clear();
    this->Faults().Add(MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_chatsession", FaultAction::RunThenLose));
    // The token differs from the first session's, so the count of 1 below can only mean this row,
    // stored once.
    uint64_t again = this->NewSession(ChatStateWaiting, "fedcba9876543210fedcba9876543210fedcba98");
    EXPECT_EQ(1, this->Faults().Fired());
    EXPECT_NE(0u, again);
    EXPECT_EQ("1", this->Db().Value("SELECT COUNT(*) FROM helvn_s_chatsession WHERE vistoken = "
                                    "'fedcba9876543210fedcba9876543210fedcba98'"));
    // A cleared row has an empty token, and without one a lost insert could not be found again, so
    // the store refuses it with 0.
    ChatSessionRow empty;
    ClearChatSessionRow(&empty);
    EXPECT_EQ(0u, this->Store()->InsertChatSession(&empty));  // no token
}

TYPED_TEST(ChatTurns, GuardedStateMoves)
{
    // fromA and fromB are the two states a move may start from; giving the same one twice allows
    // just that one. An agent's claim (1) with 4, 4 to 0 returns 0 and stays 1, so a late expiry
    // cannot take the chat from the agent. With 2, 4 to 0 both bot states go back to waiting.
    struct Case {
        const char* name;
        int state, fromA, fromB, to;
        int expected;
        const char* after;
    } cases[] = {
        {"answer done", ChatStateBotAnswering, 4, 4, 2, 1, "2"},
        {"ended during the answer", ChatStateEnded, 4, 4, 2, 0, "3"},
        {"claimed after the expiry", ChatStateWithAgent, 4, 4, 0, 0, "1"},
        {"send's error branch from 2", ChatStateWithBot, 2, 4, 0, 1, "0"},
        {"send's error branch from 4", ChatStateBotAnswering, 2, 4, 0, 1, "0"},
    };
    for (const Case& c : cases) {
        // The case name doubles as the visitor token, so names must stay unique and not empty.
        uint64_t sessid = this->NewSession(c.state, c.name);
        EXPECT_EQ(c.expected, this->Store()->MoveChatSessionState(sessid, c.fromA, c.fromB, c.to)) << c.name;
        EXPECT_EQ(c.after, this->Session(sessid, "state")) << c.name;
    }
    // Id 0 and an unknown id give the same 0 as a refused move, so the caller cannot tell a
    // missing session from one in another state.
    EXPECT_EQ(0, this->Store()->MoveChatSessionState(0, 4, 4, 2));
    EXPECT_EQ(0, this->Store()->MoveChatSessionState(999999, 4, 4, 2));

    // A lost answer: the re-read tells -2 (moved) from a state nobody moved.
    uint64_t sessid = this->NewSession(ChatStateBotAnswering, "lost");
    this->Faults().Clear();
    this->Faults().Add(MakeRule(FaultKind::Update, "UPDATE helvn_s_chatsession SET state", FaultAction::RunThenLose));
    // The row went from 4 to 2, but the reply was lost. The re-read sees the target state without
    // knowing who set it, so the result is -2 and not 1.
    EXPECT_EQ(-2, this->Store()->MoveChatSessionState(sessid, 4, 4, 2));
    EXPECT_EQ("2", this->Session(sessid, "state"));
    // Lost before it ran: tried once more.
    this->Faults().Clear();
    this->Faults().Add(MakeRule(FaultKind::Update, "UPDATE helvn_s_chatsession SET state", FaultAction::LoseUnrun));
    // Starts from state 2, which the move above left behind, so these two steps must keep their
    // order.
    EXPECT_EQ(1, this->Store()->MoveChatSessionState(sessid, 2, 2, 0));
    EXPECT_EQ("0", this->Session(sessid, "state"));
}

TYPED_TEST(ChatTurns, TurnsOfBothSidesKeepOneOrder)
{
    uint64_t sessid = this->NewSession(ChatStateWithAgent, "order");
    uint64_t aid = 0;
    int32_t created = 0;
    ScopedTextBuffer first("Hello");
    // The ticket is made before the race, so both threads only add turns to it. Its first message
    // is already stored and counts in the total below.
    uint64_t qid = this->Store()->EnsureChatTicket(sessid, "Vi", "Sitor", "vi@x.org", first.get(), 3, &aid, &created);
    ASSERT_NE(0u, qid);
    // Taken after the ticket exists, so the events of its creation are left out and only those of
    // the turns are measured.
    const long long eventsBefore = this->Db().Count("helvn_s_queryevent");
    std::vector<uint64_t> mids[2];
    // Side 0 writes visitor turns with type 100 and the ticket's aid, side 1 agent turns with type
    // 200 and sender 70. Each thread appends only to its own vector, so the vectors need no lock.
    ASSERT_TRUE(hvtest::RaceTwoStores(&this->Db(), this->kBackEnd, [&](SupportStore* store, int side) {
        for (int i = 0; i < 10; ++i) {
            ScopedTextBuffer text(side ? "agent turn" : "visitor turn");
            mids[side].push_back(StoreChatTurn(store, qid, side ? 200 : 100, side ? 70 : aid, side ? "Bo" : "Vi", "",
                                               "x@x.org", text.get(), 0, 1000 + i));
        }
    }));
    for (const std::vector<uint64_t>& side : mids)
        for (size_t i = 0; i < side.size(); ++i) {
            EXPECT_NE(0u, side[i]);
            // Ids must rise within one side, in the order its turns were sent. How the two sides
            // mix is left open, since that depends on the race.
            if (i) EXPECT_LT(side[i - 1], side[i]);
        }
    // 1 first message and 2 times 10 turns make 21; a lost or doubled turn would change the
    // number.
    EXPECT_EQ("21", this->Db().Value("SELECT COUNT(*) FROM helvn_s_message WHERE qid = " + std::to_string(qid)));
    EXPECT_EQ("10", this->Db().Value("SELECT COUNT(*) FROM helvn_s_message WHERE chtype = 3 AND msgtype = 200"));
    // Each turn adds exactly one ticket event, 20 in all, so a message without its event, or an
    // event without its message, shows up here.
    EXPECT_EQ(eventsBefore + 20, this->Db().Count("helvn_s_queryevent"));
    ScopedTextBuffer text("x");
    // Ticket id 0 is refused with message id 0, the same value that marks a failed turn in the
    // loop above.
    EXPECT_EQ(0u, StoreChatTurn(this->Store(), 0, 100, 1, "a", "", "", text.get(), 0, 1));
}

}  // namespace
