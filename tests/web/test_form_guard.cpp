// test_form_guard.cpp - the public-form guard with an injected clock: token
// age limits, single use, quiz binding, token form, a restart's new key, the
// submission window, the network keys, the public mails counted per network
// and per recipient, the count tables that keep capped entries, and many
// threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "web/hv_form_guard.h"
#include "web/hv_network_key.h"
#include "web/hv_window_counts.h"

namespace {

std::atomic<int64_t> g_now{1700000000};
int64_t TestClock(void)
{
    return g_now.load();
}

class FormGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(InitFormGuardKey(), 1);
        SetFormGuardClock(TestClock);
        ResetFormGuardTables();
        g_now = 1700000000;
    }
    void TearDown() override { SetFormGuardClock(nullptr); }

    // A token issued at the current test time.
    static std::string Issue(int quizOn = 0, int32_t answer = 0)
    {
        char token[HV_FORM_TOKEN_MAX + 1];
        EXPECT_EQ(MakeFormToken(quizOn, answer, token, sizeof token), 1);
        return token;
    }
};

TEST_F(FormGuardTest, AgeLimits)
{
    struct {
        int64_t age;
        int result;
    } cases[] = {{-5, 1}, {3, 1}, {4, 0}, {86400, 0}, {86401, 1}};
    for (const auto& c : cases) {
        g_now = 1700000000;
        std::string token = Issue();
        g_now += c.age;
        EXPECT_EQ(CheckFormToken(token.c_str(), 0, 0), c.result) << "age " << c.age;
    }
}

TEST_F(FormGuardTest, SingleUseAndQuiz)
{
    std::string token = Issue();
    g_now += 10;
    EXPECT_EQ(CheckFormToken(token.c_str(), 0, 0), FORM_TOKEN_ACCEPTED);
    EXPECT_EQ(CheckFormToken(token.c_str(), 0, 0), FORM_TOKEN_REFUSED);

    g_now = 1700000000;
    std::string quiz = Issue(1, 7);
    std::string plain = Issue();
    g_now += 10;
    EXPECT_EQ(CheckFormToken(quiz.c_str(), 0, 7), FORM_TOKEN_REFUSED);   // quiz token, quiz off
    EXPECT_EQ(CheckFormToken(plain.c_str(), 1, 7), FORM_TOKEN_REFUSED);  // plain token, quiz on
    EXPECT_EQ(CheckFormToken(quiz.c_str(), 1, 8), FORM_TOKEN_WRONG_ANSWER);
    EXPECT_EQ(CheckFormToken(quiz.c_str(), 1, 7), FORM_TOKEN_REFUSED);  // spent by the wrong answer
    g_now = 1700000000;
    std::string again = Issue(1, 7);
    g_now += 10;
    EXPECT_EQ(CheckFormToken(again.c_str(), 1, 7), FORM_TOKEN_ACCEPTED);
}

TEST_F(FormGuardTest, TokenForm)
{
    std::string token = Issue();
    g_now += 10;
    std::string upper = token;
    for (char& c : upper)
        if (c >= 'a' && c <= 'f') c = (char)(c - 32);
    EXPECT_EQ(CheckFormToken(upper.c_str(), 0, 0), FORM_TOKEN_REFUSED);
    std::string tampered = token;
    tampered[tampered.size() - 1] = tampered.back() == '0' ? '1' : '0';
    EXPECT_EQ(CheckFormToken(tampered.c_str(), 0, 0), FORM_TOKEN_REFUSED);
    std::string longToken = token + "." + std::string(64, 'a') + std::string(225 - token.size() - 65, 'a');
    ASSERT_EQ(longToken.size(), 225u);
    EXPECT_EQ(CheckFormToken(longToken.c_str(), 1, 0), FORM_TOKEN_REFUSED);
    for (const char* bad : {"", "abc", "1.2", "..", "1.2.3.4.5"})
        EXPECT_EQ(CheckFormToken(bad, 0, 0), FORM_TOKEN_REFUSED) << bad;
    EXPECT_EQ(CheckFormToken(nullptr, 0, 0), FORM_TOKEN_REFUSED);
    EXPECT_EQ(CheckFormToken(token.c_str(), 0, 0), FORM_TOKEN_ACCEPTED);  // none of the above spent it
}

TEST_F(FormGuardTest, RestartRefusesOldTokens)
{
    std::string token = Issue();
    g_now += 10;
    ASSERT_EQ(InitFormGuardKey(), 1);
    EXPECT_EQ(CheckFormToken(token.c_str(), 0, 0), FORM_TOKEN_REFUSED);
}

TEST_F(FormGuardTest, NetworkWindow)
{
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(CountNetworkSubmission("192.0.2.7"), 1) << i;
    EXPECT_EQ(CountNetworkSubmission("192.0.2.7"), 0);
    EXPECT_EQ(CountNetworkSubmission("192.0.2.8"), 1);  // another network counts apart
    g_now += 600;
    EXPECT_EQ(CountNetworkSubmission("192.0.2.7"), 0);  // still the same window
    g_now += 1;
    EXPECT_EQ(CountNetworkSubmission("192.0.2.7"), 1);  // 601 s after it began
    EXPECT_EQ(CountNetworkSubmission(nullptr), 1);
    EXPECT_EQ(CountNetworkSubmission(""), 1);  // counts with the null one, as "?"
    for (int i = 0; i < 4; ++i) CountNetworkSubmission("?");
    EXPECT_EQ(CountNetworkSubmission(nullptr), 0);
}

// The key a client is counted under: the public mails count an IPv4 /24, the
// support form a whole IPv4 address; both count an IPv6 /64.
TEST(NetworkKey, IPv4By24AndIPv6By64)
{
    struct Case {
        const char* address;
        const char* mailKey;
        const char* formKey;
    } cases[] = {
        {"192.0.2.7", "192.0.2.0/24", "192.0.2.7"},
        {"192.0.2.255", "192.0.2.0/24", "192.0.2.255"},
        {"192.0.3.7", "192.0.3.0/24", "192.0.3.7"},
        {"127.0.0.1", "127.0.0.0/24", "127.0.0.1"},
        {"::ffff:192.0.2.9", "192.0.2.0/24", "192.0.2.9"},  // an IPv4 client on a dual-stack socket
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2::1", "2001:db8:1:2::/64", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64", "2001:db8:1:3::/64"},
        {"fe80::1%lo", "fe80::/64", "fe80::/64"},
        {"::1", "::/64", "::/64"},
        {"", "?", "?"},
        {nullptr, "?", "?"},
        {"proxy-said-this", "proxy-said-this", "proxy-said-this"},
    };
    for (const Case& c : cases) {
        char key[HV_NETWORK_KEY_MAX + 1];
        EXPECT_STREQ(c.mailKey, PublicMailNetworkKey(c.address, key)) << (c.address ? c.address : "null");
        EXPECT_STREQ(c.formKey, SubmissionAddressKey(c.address, key)) << (c.address ? c.address : "null");
    }
}

// Mails to one recipient from many networks, from one network to many
// recipients: each stops at six. A /24 is one network for the mails; the
// support form's own count is apart and keeps single IPv4 addresses, but an
// IPv6 /64 is one address to it.
TEST_F(FormGuardTest, PublicMailsCountPerNetworkAndPerRecipient)
{
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(1, CountPublicMail(("198.51." + std::to_string(i) + ".1").c_str(), "Victim@Example.test")) << i;
    EXPECT_EQ(0, CountPublicMail("198.51.99.1", "victim@example.TEST"));  // the address, in any case
    EXPECT_EQ(1, CountPublicMail("198.51.99.1", "other@example.test"));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(1, CountPublicMail(("203.0.113." + std::to_string(i + 1)).c_str(),
                                     ("p" + std::to_string(i) + "@x.test").c_str()))
            << i;
    EXPECT_EQ(0, CountPublicMail("203.0.113.200", "fresh@x.test"));  // the /24's seventh
    EXPECT_EQ(1, CountPublicMail("203.0.114.1", "fresh@x.test"));    // the next /24 counts apart
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(1, CountPublicMail(("2001:db8:5:6::" + std::to_string(i + 1)).c_str(),
                                     ("v6-" + std::to_string(i) + "@x.test").c_str()))
            << i;
    EXPECT_EQ(0, CountPublicMail("2001:db8:5:6:ffff::9", "v6-new@x.test"));  // the /64's seventh
    // The submissions are a table of their own: the mails above used none of them.
    EXPECT_EQ(1, CountNetworkSubmission("203.0.113.1"));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(1, CountNetworkSubmission(("192.0.2." + std::to_string(i + 1)).c_str()));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(1, CountNetworkSubmission(("2001:db8:9:9::" + std::to_string(i + 1)).c_str()));
    EXPECT_EQ(1, CountNetworkSubmission("192.0.2.100"));        // one office behind its NAT address each
    EXPECT_EQ(0, CountNetworkSubmission("2001:db8:9:9:1::1"));  // but one /64 is one client
    EXPECT_EQ(1, CountPublicMail("192.0.2.7", "new@x.test"));   // the form's count is not the mails'
    // Long addresses that share their first 60 characters count apart.
    std::string stem(70, 'a');
    for (int i = 0; i < 6; ++i)
        CountPublicMail(("192.1." + std::to_string(i) + ".1").c_str(), (stem + "1@x.test").c_str());
    EXPECT_EQ(1, CountPublicMail("192.1.50.1", (stem + "2@x.test").c_str()));
    EXPECT_EQ(0, CountPublicMail("192.1.51.1", (stem + "1@x.test").c_str()));
}

// A recipient's local part counts up to its first "+": "v+1@" and "v+2@" share
// the count of "v@", and a "+" in the domain is not cut.
TEST_F(FormGuardTest, PlusAddressesCountAsTheirMailbox)
{
    const char* recipients[] = {"v@plus.test",  "V+1@plus.test", "v+2+x@Plus.test",
                                "v+@plus.test", "v@plus.test",   "v+3@plus.test"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(1, CountPublicMail(("198.18." + std::to_string(i) + ".1").c_str(), recipients[i])) << i;
    EXPECT_EQ(0, CountPublicMail("198.18.50.1", "v+7@plus.test"));
    EXPECT_EQ(0, CountPublicMail("198.18.51.1", "v@plus.test"));
    EXPECT_EQ(1, CountPublicMail("198.18.52.1", "vv@plus.test"));   // another mailbox
    EXPECT_EQ(1, CountPublicMail("198.18.53.1", "v@plus+1.test"));  // not a local part
    EXPECT_EQ(1, CountPublicMail("198.18.54.1", "+1@plus.test"));   // an empty stem is its own
}

// A capped recipient stays capped while 660 fresh addresses pass, sent from
// 110 networks that each use up their own six: the table gives up its oldest
// uncapped entries, never a capped one. A network over its count asking for
// more fresh addresses adds none of them. A new window lets the victim's mail go.
TEST_F(FormGuardTest, CappedCountsStayWhileFreshAddressesPass)
{
    for (int i = 0; i < 6; ++i) CountPublicMail(("198.18." + std::to_string(i) + ".1").c_str(), "victim@example.test");
    for (int n = 0; n < 110; ++n) {
        g_now += 1;
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(1, CountPublicMail(("10." + std::to_string(n) + ".0." + std::to_string(k + 1)).c_str(),
                                         ("fresh" + std::to_string(n * 6 + k) + "@x.test").c_str()));
    }
    EXPECT_EQ((size_t)HV_FORM_GUARD_TABLE_ENTRIES, FormGuardCountEntries(1));  // full, but no more
    EXPECT_EQ(0, CountPublicMail("198.19.0.1", "victim@example.test"));
    EXPECT_EQ(0, CountPublicMail("10.0.0.77", "someone@x.test"));  // the first of the networks, still capped
    for (int i = 0; i < 600; ++i) CountPublicMail("10.0.0.77", ("more" + std::to_string(i) + "@x.test").c_str());
    EXPECT_EQ(0, CountPublicMail("198.19.0.2", "victim@example.test"));
    g_now = 1700000000 + 601;
    EXPECT_EQ(1, CountPublicMail("198.19.0.3", "victim@example.test"));  // its window began at the start
}

// With every entry uncapped, the 513th network takes the place of the earliest
// window. With every entry capped the table grows instead, up to its bound;
// beyond it the earliest capped window goes.
TEST_F(FormGuardTest, FullTableGivesUpTheEarliestUncappedWindowFirst)
{
    for (int i = 0; i < HV_FORM_GUARD_TABLE_ENTRIES; ++i) {
        g_now = 1700000000 + i;
        CountNetworkSubmission(("net-" + std::to_string(i)).c_str());
    }
    g_now = 1700000000 + 600;
    EXPECT_EQ(CountNetworkSubmission("net-new"), 1);  // takes net-0's entry
    for (int k = 0; k < 5; ++k) CountNetworkSubmission("net-1");
    EXPECT_EQ(CountNetworkSubmission("net-1"), 0);  // still held, over its limit
    EXPECT_EQ((size_t)HV_FORM_GUARD_TABLE_ENTRIES, FormGuardCountEntries(0));

    ResetFormGuardTables();
    for (int i = 0; i < HV_FORM_GUARD_TABLE_ENTRIES + 10; ++i) {
        g_now = 1700000000 + i / 100;
        for (int k = 0; k < 6; ++k) CountNetworkSubmission(("capped-" + std::to_string(i)).c_str());
    }
    EXPECT_EQ((size_t)HV_FORM_GUARD_TABLE_ENTRIES + 10, FormGuardCountEntries(0));
    EXPECT_EQ(CountNetworkSubmission("capped-0"), 0);  // the earliest of them is still counted
    EXPECT_EQ(CountNetworkSubmission("visitor"), 1);   // and a client under no attack still gets in
}

// The table itself, small: the oldest uncapped entry goes first, a full table
// of capped entries grows to its bound, and past it the oldest capped goes.
TEST(WindowCounts, KeepsCappedEntriesUpToItsBound)
{
    WindowCountTable table(3, 5, 2, 600);
    int64_t t = 1000;
    EXPECT_EQ(1, table.Count("a", t++));
    EXPECT_EQ(2, table.Count("a", t++));  // a is capped
    EXPECT_EQ(1, table.Count("b", t++));
    EXPECT_EQ(1, table.Count("c", t++));
    EXPECT_EQ(1, table.Count("d", t++));  // full: b, the oldest uncapped, goes
    EXPECT_EQ(3u, table.Size());
    EXPECT_EQ(1, table.Count("b", t++));  // b starts again; c goes
    EXPECT_EQ(3, table.Count("a", t++));
    EXPECT_EQ(2, table.Count("d", t++));
    EXPECT_EQ(2, table.Count("b", t++));  // a, d and b capped
    EXPECT_EQ(1, table.Count("e", t++));  // grows
    EXPECT_EQ(2, table.Count("e", t++));
    EXPECT_EQ(1, table.Count("f", t++));
    EXPECT_EQ(2, table.Count("f", t++));
    EXPECT_EQ(5u, table.Size());
    EXPECT_EQ(1, table.Count("g", t++));  // past the bound: a, the oldest capped, goes
    EXPECT_EQ(5u, table.Size());
    EXPECT_EQ(1, table.Count("a", t++));
    EXPECT_EQ(3, table.Count("f", t++));
    t += 601;
    EXPECT_EQ(1, table.Count("f", t));  // a new window
    EXPECT_EQ(1, table.Count("h", t));  // an entry whose window ran out is free again
    EXPECT_EQ(5u, table.Size());
}

TEST_F(FormGuardTest, Helpers)
{
    EXPECT_STREQ(QuizNumberWord(1), "one");
    EXPECT_STREQ(QuizNumberWord(9), "nine");
    EXPECT_STREQ(QuizNumberWord(0), "");
    EXPECT_STREQ(QuizNumberWord(10), "");
    char hex[9];
    const unsigned char bytes[] = {0x00, 0xAB, 0x9F, 0xFF};
    HexEncodeLower(bytes, 4, hex);
    EXPECT_STREQ(hex, "00ab9fff");
    EXPECT_EQ(IsLowerHexOfLength("00ab", 1, 4), 1);
    EXPECT_EQ(IsLowerHexOfLength("00ab", 5, 8), 0);
    EXPECT_EQ(IsLowerHexOfLength("00abc", 1, 4), 0);
    EXPECT_EQ(IsLowerHexOfLength("00aB", 1, 4), 0);
    EXPECT_EQ(IsLowerHexOfLength(nullptr, 0, 4), 0);
    char a[64], b[64];
    memset(a, 'x', sizeof a);
    memcpy(b, a, sizeof b);
    EXPECT_EQ(EqualConstantTime64(a, b), 1);
    b[63] = 'y';
    EXPECT_EQ(EqualConstantTime64(a, b), 0);
}

TEST_F(FormGuardTest, FiftyThreadsCheckingAtOnce)
{
    enum {
        kThreads = 50,
        kPerThread = 8
    };
    std::vector<std::vector<std::string>> tokens(kThreads);
    for (auto& list : tokens)
        for (int i = 0; i < kPerThread; ++i) list.push_back(Issue(i & 1, 5));
    g_now += 10;
    std::atomic<int> accepted{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Each token is tried by its own thread and by a neighbour: exactly one wins.
                for (const std::string* token : {&tokens[t][i], &tokens[(t + 1) % kThreads][i]}) {
                    if (CheckFormToken(token->c_str(), i & 1, 5) == FORM_TOKEN_ACCEPTED)
                        accepted++;
                    else
                        refused++;
                }
                CountNetworkSubmission(t % 2 ? "198.51.100.1" : "198.51.100.2");
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(accepted.load(), kThreads * kPerThread);  // each token exactly once
    EXPECT_EQ(refused.load(), kThreads * kPerThread);
}

}  // namespace
