// Session tokens on a replaced clock: lifetime to the second, removal on an
// expired lookup, sweeping every 3,600th call, and the agent session record.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>

#include "web/hv_agent_session.h"
#include "web/hv_session_store.h"

namespace {

uint64_t g_now = 0;
uint64_t TestClock()
{
    return g_now;
}
int g_expired = 0;
// Counts, then frees the session's data as the store's expiry callback must.
void CountExpiry(SessionStore* store, SessionNode* node)
{
    ++g_expired;
    DeleteSessionData(store, node);
}

class SessionStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 133000000000000000ull;
        g_expired = 0;
        SetFileTimeClock(TestClock);
        store.create = CreateAgentSessionData;
        store.expire = CountExpiry;
        store.limit = 43200;
    }
    void TearDown() override { SetFileTimeClock(nullptr); }
    // The clock counts units of 100 ns, so one second is 10,000,000 of them.
    static void Advance(uint64_t seconds) { g_now += seconds * 10000000ull; }
    SessionStore store;
};

TEST_F(SessionStoreTest, AliveForTheLimitThenGone)
{
    char id[41];
    ASSERT_NE(nullptr, store.Create(id));
    EXPECT_EQ(40u, strlen(id));
    EXPECT_EQ(strlen(id), strspn(id, "0123456789abcdef"));
    AgentSession* s = static_cast<AgentSession*>(store.Find(id));
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(10, s->extensionsLeft);
    // A session exactly 43,200 s old is still alive, and one second more ends it. The lookup in
    // between does not renew it.
    Advance(43200);
    EXPECT_EQ(s, store.Find(id));
    Advance(1);
    EXPECT_EQ(nullptr, store.Find(id));
    // The first late lookup already removed the token, so this one finds nothing and the expiry
    // count stays at 1.
    EXPECT_EQ(nullptr, store.Find(id));
    EXPECT_EQ(1, g_expired);
    EXPECT_EQ(0u, store.tree.Count());
    EXPECT_EQ(1, store.tree.Remove(id));
}

TEST_F(SessionStoreTest, SweepsEveryThreeThousandSixHundredCalls)
{
    char id[41];
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.insert(store.Create(id));  // one clock tick: the salt still differs
    EXPECT_EQ(3u, ids.size());
    Advance(43201);
    store.Create(id);  // alive
    // One call short of the interval: the three expired tokens stay in the tree beside the live
    // one until the next call.
    for (int i = 0; i < kSessionSweepInterval - 1; ++i) store.Sweep();
    EXPECT_EQ(4u, store.tree.Count());
    EXPECT_EQ(0, g_expired);
    store.Sweep();
    EXPECT_EQ(1u, store.tree.Count());
    EXPECT_EQ(3, g_expired);
    EXPECT_NE(nullptr, store.Find(id));
}

TEST_F(SessionStoreTest, ClearEndsEveryToken)
{
    char id[41];
    store.Create(id);
    store.Create(id);
    store.Clear();
    EXPECT_EQ(2, g_expired);
    EXPECT_EQ(0u, store.tree.Count());
}

TEST(FileTime, CountsUtcInHundredNanoseconds)
{
    uint64_t now = LocalFileTimeNow();
    uint64_t unixSeconds = now / 10000000ull - 11644473600ull;
    // Adding 1 to the unsigned difference accepts -1, 0 and 1 second: -1 becomes 0, while -2 wraps
    // to a huge number and fails.
    EXPECT_LE(unixSeconds - (uint64_t)time(nullptr) + 1, 2u);
}

}  // namespace
