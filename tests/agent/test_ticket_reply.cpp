// Page 39 end to end: helvnd -console on SQLite with department 1 sending to
// an SMTP sink on its own loopback address; the mails are read back as the
// sink received them.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/agent/hv_agent_server.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_smtp_sink.h"

namespace {

bool Has(const std::string& body, const std::string& text)
{
    return body.find(text) != std::string::npos;
}

class TicketReply : public AgentServer {
protected:
    using Values = std::vector<std::pair<std::string, std::string>>;
    void SetUp() override
    {
        if (!hvtest::SmtpSinkAvailable()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
        std::string error;
        ASSERT_TRUE(sink.Start(hvtest::SmtpSink::kPlain, "", "", "", &error)) << error;
    }
    void AddTicket(uint64_t qid, const Values& more = {}, const std::string& email = "")
    {
        std::string id = std::to_string(qid), aid = std::to_string(qid + 100);
        Insert("helvn_s_asker", {{"aid", aid},
                                 {"firstname", "'Req" + id + "'"},
                                 {"loginemail", Quote(email.empty() ? "req" + id + "@example.org" : email)}});
        Values v = {{"qid", id},
                    {"qtag", "'ABC-0000" + id + "-261213'"},
                    {"adddate", "1765000000"},
                    {"aid", aid},
                    {"subject", "'Subject " + id + "'"},
                    {"deptid", "1"},
                    {"priorityid", "2"},
                    {"statusid", "1"},
                    {"lastupdated", "1765000000"},
                    {"openchtype", "2"}};
        for (const auto& m : more) {
            bool replaced = false;
            for (auto& x : v)
                if (x.first == m.first) x.second = m.second, replaced = true;
            if (!replaced) v.push_back(m);
        }
        Insert("helvn_s_query", v);
    }
    static std::string Quote(const std::string& text)
    {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }
    void Start(std::function<void()> more = nullptr, std::vector<std::string> cnf = {})
    {
        StartServer(cnf, {}, [&] {
            Sql("UPDATE helvn_s_channel_email SET issend = 1, sendmethod = 0, sendaddr = '" + sink.Address() +
                "', sendport = " + std::to_string(sink.Port()) +
                ", sendemail = 'help@example.org', senduser = '', sendname = '' WHERE deptid = 1");
            if (more) more();
        });
        cookie = CookieOf(SignIn("ann@x.org", "secret123"));
        ASSERT_NE("Cookie: helvn_ses=", cookie);
    }
    Reply Post39(const std::string& body, std::vector<std::string> headers = {})
    {
        headers.push_back(cookie);
        return Send("/agent/39", body, headers, true);
    }
    std::string Count(const std::string& table, const std::string& where = "1=1")
    {
        return Value("SELECT COUNT(*) FROM " + table + " WHERE " + where);
    }
    hvtest::SmtpSink sink;
    std::string cookie;
};

TEST_F(TicketReply, PlainReplyIsMailedThreadedAndRecorded)
{
    Start([&] {
        AddTicket(1);
        Insert("helvn_s_emailmsgid",
               {{"qid", "1"}, {"mid", "0"}, {"direction", "1"}, {"msgid", "'old@client.example'"}});
        Insert("helvn_s_emailmsgid",
               {{"qid", "1"}, {"mid", "0"}, {"direction", "1"}, {"msgid", "'new@client.example'"}});
    });
    Reply r = Post39("qid=1&body=Hello%20there%0Asecond%20line");
    ASSERT_EQ(200, r.status);
    EXPECT_TRUE(Has(r.body, "Reply saved and emailed to req1@example.org.")) << r.body.substr(0, 400);
    std::vector<hvtest::SinkMessage> mails = sink.Messages();
    ASSERT_EQ(1u, mails.size());
    const std::string& m = mails[0].data;
    EXPECT_EQ(std::vector<std::string>{"req1@example.org"}, mails[0].rcptTo);
    EXPECT_TRUE(Has(m, "Subject: Re: Subject 1 [ABC-00001-261213]\r\n")) << m;
    EXPECT_TRUE(Has(m, "From: Support Center <help@example.org>")) << m;
    EXPECT_TRUE(std::regex_search(m, std::regex("Message-I[Dd]: <hv\\.1\\.[0-9]+\\.[0-9]+@example\\.org>"))) << m;
    EXPECT_TRUE(Has(m, "In-Reply-To: <new@client.example>")) << m;
    EXPECT_TRUE(Has(m, "References: <new@client.example>")) << m;
    EXPECT_TRUE(Has(m, "Hello there\r\nsecond line\r\n\r\n--\r\nTicket number: ABC-00001-261213\r\nYou can check the "
                       "status of your request online at any time using this ticket number.\r\n"))
        << m;
    EXPECT_FALSE(Has(m, "How did we do?"));
    EXPECT_EQ("1", Count("helvn_s_emailmsgid", "direction = 2 AND qid = 1 AND msgid LIKE 'hv.1.%@example.org'"));
    EXPECT_EQ("1", Count("helvn_s_emailsent", "qid = 1"));
    EXPECT_EQ("0", Count("helvn_s_csatinvite"));
}

TEST_F(TicketReply, ResolvingReplyCarriesARatingLinkOnlyForThisServersHost)
{
    Start([&] {
        for (uint64_t q = 1; q <= 5; q++) AddTicket(q);
        Sql("UPDATE helvn_s_query SET rating = 7 WHERE qid = 5");
    });
    std::string resolved = Value("SELECT statusid FROM helvn_s_status WHERE code = 600");
    ASSERT_FALSE(resolved.empty());
    struct Case {
        uint64_t qid;
        std::string host;
        bool link;
    } cases[] = {{1, "", true},  // curl's own Host: 127.0.0.1:<port>
                 {2, "Host: evil.example", false},
                 {3, "Host: evil.example/x", false},
                 {4, "Host: a@127.0.0.1", false},
                 {5, "", false}};  // already rated
    for (const Case& c : cases) {
        sink.ClearMessages();
        std::vector<std::string> h;
        if (!c.host.empty()) h.push_back(c.host);
        Reply r = Post39("qid=" + std::to_string(c.qid) + "&body=Done&statusid=" + resolved, h);
        ASSERT_TRUE(Has(r.body, "Reply saved and emailed to")) << c.qid;
        std::vector<hvtest::SinkMessage> mails = sink.Messages();
        ASSERT_EQ(1u, mails.size()) << c.qid;
        std::string invites = Count("helvn_s_csatinvite", "qid = " + std::to_string(c.qid));
        EXPECT_EQ(c.link ? "1" : "0", invites) << c.qid;
        EXPECT_EQ(c.link, Has(mails[0].data, "How did we do?")) << c.qid;
        if (c.link) {
            std::string token = Value("SELECT ratetoken FROM helvn_s_csatinvite WHERE qid = 1");
            EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{40}"))) << token;
            EXPECT_TRUE(Has(mails[0].data, "http://127.0.0.1:" + std::to_string(port) + "/?oid=18&rtk=" + token))
                << mails[0].data;
        }
    }
}

TEST_F(TicketReply, BaseUrlWinsOverTheHostHeader)
{
    Start([&] { AddTicket(1); }, {"wwwbaseurl = https://help.example.com"});
    std::string resolved = Value("SELECT statusid FROM helvn_s_status WHERE code = 600");
    Reply r = Post39("qid=1&body=Done&statusid=" + resolved, {"Host: evil.example"});
    ASSERT_EQ(1u, sink.Messages().size()) << r.body.substr(0, 300);
    std::string token = Value("SELECT ratetoken FROM helvn_s_csatinvite WHERE qid = 1");
    EXPECT_TRUE(Has(sink.Messages()[0].data, "https://help.example.com/?oid=18&rtk=" + token));
}

TEST_F(TicketReply, RefusalsStoreNothing)
{
    Start([&] {
        AddTicket(1);
        AddTicket(2, {{"mergedto", "1"}});
        Insert("helvn_s_solver", {{"sid", "4"},
                                  {"firstname", "'Pat'"},
                                  {"loginemail", "'pat@x.org'"},
                                  {"password", "'" + StoredPassword("secret123") + "'"},
                                  {"displayorder", "4"}});
        Insert("helvn_s_permissions", {{"permid", "1"}, {"sid", "4"}, {"deptid", "1"}, {"allowview", "1"}});
    });
    std::string pat = CookieOf(SignIn("pat@x.org", "secret123"));
    std::string big(65537, 'a');
    struct Case {
        std::string cookie;
        std::string form;  // empty: a GET
        std::string message;
    } cases[] = {
        {"", "qid=1&body=Hi", ""},  // the agent gate answers first
        {cookie, "", "Invalid request."},
        {cookie, "body=Hi", "Type a reply first."},
        {cookie, "bodyhtml=%3Cp%3EHi%3C%2Fp%3E&bodyend=1", "This ticket no longer exists."},
        {cookie, "qid=1&body=" + big, "The reply is too long - shorten it and send again."},
        {pat, "qid=1&body=Hi", "You do not have permission to reply to this ticket."},
        {pat, "qid=1&body=Hi&isnote=1", "You do not have permission to add notes on this ticket."},
        {cookie, "qid=2&body=Hi", "This ticket was merged into another ticket - reply there instead."},
        {cookie, "qid=1&bodyhtml=%3Cp%3EHi%3C%2Fp%3E", "The reply did not arrive complete - please send it again."},
        {cookie, "qid=1&body=Hi%20%5BCHECK%3A%20price%5D",
         "The draft still holds a [CHECK: ...] note from the AI - resolve it before sending."},
        {cookie, "qid=1&bodyhtml=%3Cp%3E%5BCHECK%3A%20x%5D%3C%2Fp%3E&bodyend=1",
         "The draft still holds a [CHECK: ...] note from the AI - resolve it before sending."},
        {cookie, "qid=1&bodyhtml=%3Cp%3Eok%3C%2Fp%3E&bodyend=1&body=%5BCHECK%3A", ""},  // body ignored on the rich path
        {cookie, "qid=99&body=Hi", "This ticket no longer exists."},
    };
    for (const Case& c : cases) {
        std::vector<std::string> h;
        if (!c.cookie.empty()) h.push_back(c.cookie);
        Reply r = c.form.empty() ? Send("/agent/39?qid=1", "", h) : Send("/agent/39", c.form, h, true);
        if (c.cookie.empty()) {
            EXPECT_EQ("OMAUTH-EXPIRED", r.body);
            continue;
        }
        if (c.message.empty()) {
            EXPECT_TRUE(Has(r.body, "Reply saved and emailed")) << r.body.substr(0, 300);
            Sql("DELETE FROM helvn_s_message WHERE msgtype = 200");
            continue;
        }
        EXPECT_EQ("OMREPLY-ERR\n" + c.message, r.body) << c.form.substr(0, 80);
    }
    EXPECT_EQ("0", Count("helvn_s_message", "msgtype IN (200, 300)"));
}

TEST_F(TicketReply, WarningsAfterTheReplyIsStored)
{
    Start([&] {
        AddTicket(1);
        AddTicket(2, {{"openchtype", "4"}});
        AddTicket(3, {}, " ");
        Sql("UPDATE helvn_s_asker SET loginemail = '' WHERE aid = 103");
        AddTicket(4, {{"subject", "'x\r\nBcc: e@x.org'"}});
        AddTicket(5, {}, "a@x.org, b@y.org");
    });
    struct Case {
        std::string form;
        std::string line;
        size_t mails;
    } cases[] = {
        {"qid=1&body=A%20note&isnote=1", "Internal note added.", 0},
        {"qid=2&body=Hi", "Reply saved, but sending to the social channel failed (channel not found).", 0},
        {"qid=3&body=Hi", "Reply saved. No email address is on file for the requester.", 0},
        {"qid=5&body=Hi", "Reply saved. The email notification could not be sent (check the outgoing mail settings).",
         0},
        {"qid=4&body=Line%0A.%0Aafter%20dot%0Dbare%20cr%0A" + std::string(2000, 'z'), "Reply saved and emailed", 1},
    };
    for (const Case& c : cases) {
        sink.ClearMessages();
        Reply r = Post39(c.form);
        EXPECT_TRUE(Has(r.body, c.line)) << c.form.substr(0, 40) << "\n" << r.body.substr(0, 300);
        EXPECT_EQ(c.mails, sink.Messages().size()) << c.form.substr(0, 40);
    }
    std::vector<hvtest::SinkMessage> mails = sink.Messages();
    ASSERT_EQ(1u, mails.size());
    EXPECT_EQ(std::vector<std::string>{"req4@example.org"}, mails[0].rcptTo);
    std::string head = mails[0].data.substr(0, mails[0].data.find("\r\n\r\n"));
    EXPECT_FALSE(Has(head, "\nBcc:")) << head;
    EXPECT_EQ("1", Count("helvn_s_emailsent"));

    // The sending server gone: the reply stays, the agent is told.
    sink.Stop();
    Reply r = Post39("qid=1&body=Hi");
    EXPECT_TRUE(Has(r.body, "Reply saved. The email notification could not be sent (check the outgoing mail "
                            "settings)."));
    EXPECT_EQ("1", Count("helvn_s_emailsent"));
}

}  // namespace
