// test_form_guard.cpp - the public-form guard with an injected clock: token
// age limits, single use, quiz binding, token form, a restart's new key, the
// per-network window and table replacement, the public mails counted per
// network and per recipient, and many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "web/hv_form_guard.h"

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

// Mails to one recipient from many networks, from one network to many
// recipients, and a network that used its form submissions: each stops at six.
TEST_F(FormGuardTest, PublicMailsCountPerNetworkAndPerRecipient)
{
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(1, CountPublicMail(("198.51.100." + std::to_string(i)).c_str(), "Victim@Example.test")) << i;
    EXPECT_EQ(0, CountPublicMail("198.51.100.99", "victim@example.TEST"));  // the address, in any case
    EXPECT_EQ(1, CountPublicMail("198.51.100.99", "other@example.test"));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(1, CountPublicMail("203.0.113.5", ("p" + std::to_string(i) + "@x.test").c_str())) << i;
    EXPECT_EQ(0, CountPublicMail("203.0.113.5", "fresh@x.test"));  // the network's seventh
    for (int i = 0; i < 6; ++i) CountNetworkSubmission("203.0.113.6");
    EXPECT_EQ(0, CountPublicMail("203.0.113.6", "new@x.test"));  // the same count as the support form
    // Long addresses that share their first 60 characters count apart.
    std::string stem(70, 'a');
    for (int i = 0; i < 6; ++i) CountPublicMail(("192.0.2." + std::to_string(i)).c_str(), (stem + "1@x.test").c_str());
    EXPECT_EQ(1, CountPublicMail("192.0.2.50", (stem + "2@x.test").c_str()));
    EXPECT_EQ(0, CountPublicMail("192.0.2.51", (stem + "1@x.test").c_str()));
    // A network over its count asking for fresh addresses, more than the table
    // holds, pushes neither the recipient's count nor its own out (the
    // earlier counts are the earliest windows, the first to go).
    g_now += 1;
    for (int i = 0; i < HV_FORM_GUARD_TABLE_ENTRIES + 100; ++i)
        CountPublicMail("203.0.113.7", ("fresh" + std::to_string(i) + "@x.test").c_str());
    EXPECT_EQ(0, CountPublicMail("198.51.100.101", "victim@example.test"));
    EXPECT_EQ(0, CountPublicMail("203.0.113.7", "victim2@example.test"));
    g_now += 601;
    EXPECT_EQ(1, CountPublicMail("198.51.100.100", "victim@example.test"));  // a new window
}

TEST_F(FormGuardTest, The513thNetworkReplacesTheEarliestWindow)
{
    for (int i = 0; i < HV_FORM_GUARD_TABLE_ENTRIES; ++i) {
        g_now = 1700000000 + i;
        std::string key = "net-" + std::to_string(i);
        for (int k = 0; k < 6; ++k) CountNetworkSubmission(key.c_str());
    }
    g_now = 1700000000 + 600;
    EXPECT_EQ(CountNetworkSubmission("net-new"), 1);  // takes net-0's entry
    EXPECT_EQ(CountNetworkSubmission("net-1"), 0);    // still held, over its limit
    EXPECT_EQ(CountNetworkSubmission("net-0"), 1);    // forgotten: starts again (and replaces net-2)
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
