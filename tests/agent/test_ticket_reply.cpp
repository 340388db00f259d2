// Page 39 end to end: helvnd -console on SQLite with department 1 sending to
// an SMTP sink on its own loopback address; the mails are read back as the
// sink received them.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/hv_sealing.h"
#include "tests/agent/hv_agent_server.h"
#include "tests/support/hv_browser_script.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_fake_http.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_smtp_sink.h"
#include "tests/support/hv_test_ca.h"
#include "tests/support/hv_test_pictures.h"

namespace {

// Plain substring test that most checks below rest on. It is case-sensitive, and an empty text is
// found in any body, so an expectation must hold at least one character to prove anything.
bool Has(const std::string& body, const std::string& text)
{
    return body.find(text) != std::string::npos;
}

// The decoded text/<subtype> part of a received message, as GMime reads it back.
std::string TextPartOf(const std::string& data, const char* subtype)
{
    // GMime has to be initialised before its first object is made. The static runs g_mime_init
    // once, on the first call, and the comma expression only gives the variable a value to hold.
    static bool ready = (g_mime_init(), true);
    (void)ready;
    // The memory stream takes a copy of the bytes, with an explicit length, so NUL bytes in the
    // mail do not cut it short.
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(data.data(), data.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    // The message keeps its own references to what it still needs, so parser and stream can be
    // released here, before the null check, and neither is left behind when parsing fails.
    g_object_unref(parser);
    g_object_unref(stream);
    if (!message) return "";
    std::string out;
    GMimePartIter* iter = g_mime_part_iter_new(GMIME_OBJECT(message));
    // Borrowed pointer: it belongs to the message and is not released here, unlike iter and
    // message at the end.
    GMimeObject* first = g_mime_message_get_mime_part(message);
    // Keeps the first part of type text/<subtype> that has content. Once out is filled every later
    // call returns at once, and containers such as multipart/related are not parts and are passed
    // over.
    auto take = [&](GMimeObject* o) {
        if (!out.empty() || !GMIME_IS_PART(o)) return;
        GMimeContentType* t = g_mime_object_get_content_type(o);
        if (!g_mime_content_type_is_type(t, "text", subtype)) return;
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(o));
        GMimeStream* mem = g_mime_stream_mem_new();
        // Writing the wrapper to a stream undoes the transfer encoding, so out holds the text
        // itself and not quoted-printable or base64.
        g_mime_data_wrapper_write_to_stream(content, mem);
        // The byte array belongs to the memory stream, so its bytes are copied into out before mem
        // is released.
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
        out.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
        g_object_unref(mem);
    };
    // Covers a message whose whole body is a single part. For a multipart message this call does
    // nothing and the loop finds the text. Meeting the same part twice is harmless, because take
    // stops after its first hit.
    take(first);
    // The iterator already stands on its first position, so that one is looked at before moving
    // on, and the current object may be null.
    do {
        GMimeObject* o = g_mime_part_iter_get_current(iter);
        if (o) take(o);
    } while (g_mime_part_iter_next(iter));
    g_mime_part_iter_free(iter);
    g_object_unref(message);
    return out;
}

std::string PlainPartOf(const std::string& data)
{
    return TextPartOf(data, "plain");
}

// Fixture for page 39. SetUp starts the SMTP sink, then each test calls Start, which points
// department 1's mail channel at that sink, starts the server and signs Ann in. After that Post39
// sends the form, sink holds the mails that arrived, and Count and Value read what was stored.
class TicketReply : public AgentServer {
protected:
    using Values = std::vector<std::pair<std::string, std::string>>;
    // Starts the sink alone. The server waits for Start, because the channel row needs the sink's
    // address and port, which exist only once the sink is up.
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
        // An override replaces the default column of the same name and any other is appended, so
        // no column appears twice in the INSERT. With {"deptid", "2"} the default 1 is gone, while
        // {"mergedto", "1"} adds a column.
        for (const auto& m : more) {
            bool replaced = false;
            for (auto& x : v)
                if (x.first == m.first) x.second = m.second, replaced = true;
            if (!replaced) v.push_back(m);
        }
        Insert("helvn_s_query", v);
    }
    // Makes an SQL string literal by doubling each single quote: O'Hara becomes 'O''Hara'. An
    // empty text gives '', which is a valid empty string.
    static std::string Quote(const std::string& text)
    {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }
    // The channel row and the test's own rows are written in the StartServer callback, since the
    // sending channel is read when the service starts. A row changed after Start would come too
    // late for that.
    void Start(std::function<void()> more = nullptr, std::vector<std::string> cnf = {})
    {
        StartServer(cnf, {}, [&] {
            Sql("UPDATE helvn_s_channel_email SET issend = 1, sendmethod = 0, sendaddr = '" + sink.Address() +
                "', sendport = " + std::to_string(sink.Port()) +
                ", sendemail = 'help@example.org', senduser = '', sendname = '' WHERE deptid = 1");
            // Runs after the channel update, so a test can override the sink's address, the sender
            // name or anything else that was just set.
            if (more) more();
        });
        // CookieOf gives a complete header line, which Post39 adds to its headers as it stands.
        // The bare name with no value after it means the sign-in brought no session.
        cookie = CookieOf(SignIn("ann@x.org", "secret123"));
        ASSERT_NE("Cookie: helvn_ses=", cookie);
    }
    // Posts a form to page 39 as Ann. The body must already be percent-encoded, and the headers of
    // the test case come before the cookie.
    Reply Post39(const std::string& body, std::vector<std::string> headers = {})
    {
        headers.push_back(cookie);
        return Send("/agent/39", body, headers, true);
    }
    // The count comes back as text, as Value reads it, so the tests compare it with "1" and not
    // with 1. Without a condition the whole table is counted.
    std::string Count(const std::string& table, const std::string& where = "1=1")
    {
        return Value("SELECT COUNT(*) FROM " + table + " WHERE " + where);
    }
    // Collects mails until ClearMessages or the end of the test, so a test that checks mails per
    // case empties it first.
    hvtest::SmtpSink sink;
    std::string cookie;
};

TEST_F(TicketReply, PlainReplyIsMailedThreadedAndRecorded)
{
    // Two inbound ids are on record, old first and new second. The reply has to name the newer one
    // in both thread headers, which shows that the last inbound mail is picked and not the first.
    Start([&] {
        AddTicket(1);
        Insert("helvn_s_emailmsgid",
               {{"qid", "1"}, {"mid", "0"}, {"direction", "1"}, {"msgid", "'old@client.example'"}});
        Insert("helvn_s_emailmsgid",
               {{"qid", "1"}, {"mid", "0"}, {"direction", "1"}, {"msgid", "'new@client.example'"}});
    });
    // %0A is a bare line feed. The mail is expected to carry it as CR LF, the line ending SMTP
    // needs.
    Reply r = Post39("qid=1&body=Hello%20there%0Asecond%20line");
    ASSERT_EQ(200, r.status);
    EXPECT_TRUE(Has(r.body, "Reply saved and emailed to req1@example.org.")) << r.body.substr(0, 400);
    std::vector<hvtest::SinkMessage> mails = sink.Messages();
    ASSERT_EQ(1u, mails.size());
    const std::string& m = mails[0].data;
    EXPECT_EQ(std::vector<std::string>{"req1@example.org"}, mails[0].rcptTo);
    EXPECT_TRUE(Has(m, "Subject: Re: Subject 1 [ABC-00001-261213]\r\n")) << m;
    EXPECT_TRUE(Has(m, "From: Support Center <help@example.org>")) << m;
    // The id is hv, the ticket's qid, two runs of digits and the domain of the sending address.
    // The character class accepts both Message-ID and Message-Id, as header names ignore case.
    EXPECT_TRUE(std::regex_search(m, std::regex("Message-I[Dd]: <hv\\.1\\.[0-9]+\\.[0-9]+@example\\.org>"))) << m;
    EXPECT_TRUE(Has(m, "In-Reply-To: <new@client.example>")) << m;
    EXPECT_TRUE(Has(m, "References: <new@client.example>")) << m;
    EXPECT_TRUE(Has(m, "Hello there\r\nsecond line\r\n\r\n--\r\nTicket number: ABC-00001-261213\r\nYou can check the "
                       "status of your request online at any time using this ticket number.\r\n"))
        << m;
    // No statusid was posted, so the ticket stays open and the mail carries no request for a
    // rating. The empty csatinvite table below says the same of the database.
    EXPECT_FALSE(Has(m, "How did we do?"));
    // The outgoing id is kept with direction 2 and without its angle brackets, since the LIKE
    // pattern has to match the value from its first character to its last.
    EXPECT_EQ("1", Count("helvn_s_emailmsgid", "direction = 2 AND qid = 1 AND msgid LIKE 'hv.1.%@example.org'"));
    EXPECT_EQ("1", Count("helvn_s_emailsent", "qid = 1"));
    EXPECT_EQ("0", Count("helvn_s_csatinvite"));
}

// A post that another site made the agent's browser send is refused with
// nothing stored: by the browser's Sec-Fetch-Site, else by an Origin that
// names another scheme, host or port. Clients that send neither pass.
TEST_F(TicketReply, PostsFromAnotherSiteAreRefusedAndChangeNothing)
{
    Start([&] { AddTicket(1); });
    // The server's own origin, scheme, host and port together. The refused Origin values below
    // differ from it in one of the three or name nothing comparable.
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        std::vector<std::string> headers;
        bool refused;
    } cases[] = {
        {{"Origin: http://127.0.0.1:" + std::to_string(port + 1)}, true},
        {{"Origin: https://127.0.0.1:" + std::to_string(port)}, true},
        {{"Origin: http://localhost:" + std::to_string(port)}, true},
        {{"Origin: http://evil.example"}, true},
        {{"Origin: null"}, true},
        {{"Sec-Fetch-Site: same-site"}, true},
        {{"Sec-Fetch-Site: cross-site"}, true},
        {{"Sec-Fetch-Site: none"}, true},
        {{"Sec-Fetch-Site: cross-site", "Origin: " + self}, true},
        {{"Sec-Fetch-Site: same-origin", "Origin: http://evil.example"}, false},
        {{"Origin: " + self}, false},
        {{"Origin: HTTP://127.0.0.1:" + std::to_string(port)}, false},
        {{}, false},
    };
    // Running total of the notes that should exist. It grows only on accepted posts, so the count
    // after each case shows that a refused post stored nothing. Four of the thirteen cases pass,
    // which leaves it at 4.
    int stored = 0;
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& h : c.headers) what += h + "; ";
        SCOPED_TRACE(what);
        // An internal note is enough to show whether the post took effect, and it sends no mail.
        Reply r = Post39("qid=1&isnote=1&body=note", c.headers);
        if (c.refused) {
            EXPECT_EQ(403, r.status);
            EXPECT_EQ("This request came from another site and was refused.", r.body);
        } else {
            EXPECT_EQ(200, r.status) << r.body.substr(0, 300);
            stored++;
        }
        EXPECT_EQ(std::to_string(stored), Count("helvn_s_message", "qid = 1 AND textcontent = 'note'"));
    }
    // The sign-in is a post too.
    Reply signin = Send("/agent/27", "user=ann@x.org&pass=secret123", {"Origin: http://evil.example"});
    // The right password does not help a sign-in post from a foreign origin: the answer is 403 and
    // sets no cookie, so no session reaches the browser.
    EXPECT_EQ(403, signin.status);
    EXPECT_EQ("", signin.Header("Set-Cookie"));

    // In Chromium: a form on another port of this host submits itself to page 39.
    if (!hvtest::BrowserScriptFolder().empty()) {
        // Notes from the cases above are already stored, so the browser part compares with the
        // count taken here and not with zero.
        const std::string before = Count("helvn_s_message", "qid = 1");
        // RunBrowserScript gives an empty string when the script passes. Otherwise the text it
        // returns shows up in the failed comparison.
        EXPECT_EQ("", hvtest::RunBrowserScript("crosssite.test.mjs", {"HV_AGENT_URL=" + self}, dir.Path(),
                                               dir.Path() + "/node-crosssite.txt"));
        EXPECT_EQ(before, Count("helvn_s_message", "qid = 1"));
        EXPECT_EQ("0", Count("helvn_s_message", "textcontent LIKE 'Forged%'"));
    }
}

TEST_F(TicketReply, ResolvingReplyCarriesARatingLinkOnlyForThisServersHost)
{
    // One ticket per case, so that an invitation or a status change of one case cannot affect the
    // next. Ticket 5 already has a rating and ticket 7 is kept for the overlong status id.
    Start([&] {
        for (uint64_t q = 1; q <= 7; q++) AddTicket(q);
        Sql("UPDATE helvn_s_query SET rating = 7 WHERE qid = 5");
    });
    // The resolved status is looked up by its code, because the forms need its row id. The
    // assertion stops the test if there is none, as an empty statusid would make the later cases
    // meaningless.
    std::string resolved = Value("SELECT statusid FROM helvn_s_status WHERE code = 600");
    ASSERT_FALSE(resolved.empty());
    // An empty host leaves the Host header to curl. Only the first case expects a link: it
    // resolves an unrated ticket under the server's own host and port. Case 4 puts a user part
    // before the right address and is not taken for it.
    struct Case {
        uint64_t qid;
        std::string host;
        bool link;
    } cases[] = {{1, "", true},  // curl's own Host: 127.0.0.1:<port>
                 {2, "Host: evil.example", false},
                 {3, "Host: evil.example/x", false},
                 {4, "Host: a@127.0.0.1", false},
                 {5, "", false},   // already rated
                 {6, "", false}};  // left open
    for (const Case& c : cases) {
        // Emptied for each case, so the single mail found below is the one this reply caused.
        sink.ClearMessages();
        std::vector<std::string> h;
        if (!c.host.empty()) h.push_back(c.host);
        // Ticket 6 is answered without a statusid and so stays open. The other tickets are set to
        // resolved by the same post that carries the reply.
        Reply r =
            Post39("qid=" + std::to_string(c.qid) + "&body=Done" + (c.qid == 6 ? "" : "&statusid=" + resolved), h);
        ASSERT_TRUE(Has(r.body, "Reply saved and emailed to")) << c.qid;
        std::vector<hvtest::SinkMessage> mails = sink.Messages();
        ASSERT_EQ(1u, mails.size()) << c.qid;
        // The invitation row and the sentence in the mail must agree. A row without the sentence,
        // or the sentence without a row, fails one of the two checks that follow.
        std::string invites = Count("helvn_s_csatinvite", "qid = " + std::to_string(c.qid));
        EXPECT_EQ(c.link ? "1" : "0", invites) << c.qid;
        EXPECT_EQ(c.link, Has(mails[0].data, "How did we do?")) << c.qid;
        if (c.link) {
            // Case 1 is the only one with a link, so the fixed qid fits. The token read from the
            // database must be exactly the one in the mail.
            std::string token = Value("SELECT ratetoken FROM helvn_s_csatinvite WHERE qid = 1");
            EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{40}"))) << token;
            // Both bodies carry the sentence and the link.
            std::string link = "http://127.0.0.1:" + std::to_string(port) + "/?oid=18&rtk=" + token;
            // Both parts are read back decoded, so a long link that was broken up by the transfer
            // encoding is whole again before it is compared.
            std::string plain = PlainPartOf(mails[0].data), html = TextPartOf(mails[0].data, "html");
            // The CR LF straight after the link shows that it ends its line, with no punctuation a
            // mail program could take as part of the address.
            EXPECT_TRUE(Has(plain, "How did we do? Please rate your experience from 1 (poor) to 10 (excellent) - it "
                                   "takes a few seconds and you can add a comment:\r\n" +
                                       link + "\r\n"))
                << plain;
            // Inside the href attribute the ampersand must be written as &amp;, so the expected
            // link is converted first. An & in the replacement text is literal here, since only $
            // starts a special sequence.
            EXPECT_TRUE(Has(html, "<b>How did we do?</b> Please <a href=\"" +
                                      std::regex_replace(link, std::regex("&"), "&amp;") +
                                      "\">rate your experience</a>"))
                << html;
        }
    }
    // A status id past 32 bits does not wrap onto the resolved one.
    Reply wrapped = Post39("qid=7&body=Done&statusid=" + std::to_string(4294967296ull + std::stoull(resolved)));
    // 4294967296 is 2 to the 32nd. Were the sum cut to 32 bits, just the resolved id would be
    // left: with id 4, 4294967300 would turn into 4. The reply goes out all the same, but the
    // status stays 1 and no invitation is made.
    EXPECT_TRUE(Has(wrapped.body, "Reply saved and emailed to req7@example.org.")) << wrapped.body.substr(0, 300);
    EXPECT_EQ("1", Value("SELECT statusid FROM helvn_s_query WHERE qid = 7"));
    EXPECT_EQ("0", Count("helvn_s_csatinvite", "qid = 7"));
}

TEST_F(TicketReply, BaseUrlWinsOverTheHostHeader)
{
    // With a configured base URL the link does not depend on the request, so even the Host value
    // that suppresses the link in the test above yields one here, under the configured address.
    Start([&] { AddTicket(1); }, {"wwwbaseurl = https://help.example.com"});
    std::string resolved = Value("SELECT statusid FROM helvn_s_status WHERE code = 600");
    Reply r = Post39("qid=1&body=Done&statusid=" + resolved, {"Host: evil.example"});
    ASSERT_EQ(1u, sink.Messages().size()) << r.body.substr(0, 300);
    std::string token = Value("SELECT ratetoken FROM helvn_s_csatinvite WHERE qid = 1");
    EXPECT_TRUE(Has(sink.Messages()[0].data, "https://help.example.com/?oid=18&rtk=" + token));
}

TEST_F(TicketReply, RefusalsStoreNothing)
{
    // Ticket 2 is already merged into ticket 1. Pat may view department 1 and has no right beyond
    // that, which separates seeing a ticket from answering it or adding a note.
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
    // 65537 is 65536 plus one. The letters need no percent-encoding, so the field has the same
    // length before and after decoding.
    std::string big(65537, 'a');
    // An empty cookie means no session, an empty form means a GET, and an empty message on a
    // signed-in row means the reply is accepted. The rich rows need bodyend=1: without that
    // closing field the post counts as cut off and is refused.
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
    // Rows with a message must be answered by that message alone. The two other kinds, no session
    // and accepted, are dealt with first and leave the loop early.
    for (const Case& c : cases) {
        std::vector<std::string> h;
        if (!c.cookie.empty()) h.push_back(c.cookie);
        Reply r = c.form.empty() ? Send("/agent/39?qid=1", "", h) : Send("/agent/39", c.form, h, true);
        // Without a session the answer comes from the agent gate, so it has another marker than
        // page 39's own OMREPLY-ERR.
        if (c.cookie.empty()) {
            EXPECT_EQ("OMAUTH-EXPIRED", r.body);
            continue;
        }
        if (c.message.empty()) {
            EXPECT_TRUE(Has(r.body, "Reply saved and emailed")) << r.body.substr(0, 300);
            // The accepted reply is removed again, so that the final count can demand zero for the
            // whole table.
            Sql("DELETE FROM helvn_s_message WHERE msgtype = 200");
            continue;
        }
        // The whole body is compared, so a refusal consists of the marker line and the message
        // with no page fragment around it. The form is shortened in the output because one of them
        // is over 64 KB.
        EXPECT_EQ("OMREPLY-ERR\n" + c.message, r.body) << c.form.substr(0, 80);
    }
    // 200 is the type of a stored reply and 300 that of an internal note. One leftover of either
    // kind means that some refusal came after the message was stored.
    EXPECT_EQ("0", Count("helvn_s_message", "msgtype IN (200, 300)"));
}

TEST_F(TicketReply, WarningsAfterTheReplyIsStored)
{
    Start([&] {
        AddTicket(1);
        AddTicket(2, {{"openchtype", "4"}});
        // Its conversation's channel was deleted.
        Sql("INSERT INTO helvn_s_socialthread (adddate, chanid, qid, platformthreadid, platformuserid, lastseenmsgid) "
            "VALUES (1, 999, 2, 'c2', 'u2', '')");
        // A single blank keeps AddTicket from filling in its default address. The update below
        // then empties the field of requester 103, that is ticket 3 plus 100.
        AddTicket(3, {}, " ");
        Sql("UPDATE helvn_s_asker SET loginemail = '' WHERE aid = 103");
        // A line break inside the subject would start a header line of its own if it were copied
        // into the mail unchanged.
        AddTicket(4, {{"subject", "'x\r\nBcc: e@x.org'"}});
        // One address field that holds two addresses. The expected result is no mail at all, not a
        // mail to either of them.
        AddTicket(5, {}, "a@x.org, b@y.org");
    });
    // Ticket 4 comes last on purpose. The sink is emptied before each case, so the only mail left
    // after the loop is the one the checks below take apart.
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
        // Each of these replies is accepted and stored. Only the notice differs, telling the agent
        // whether the message also left the house.
        EXPECT_TRUE(Has(r.body, c.line)) << c.form.substr(0, 40) << "\n" << r.body.substr(0, 300);
        EXPECT_EQ(c.mails, sink.Messages().size()) << c.form.substr(0, 40);
    }
    std::vector<hvtest::SinkMessage> mails = sink.Messages();
    ASSERT_EQ(1u, mails.size());
    EXPECT_EQ(std::vector<std::string>{"req4@example.org"}, mails[0].rcptTo);
    // Only the header block is searched, up to the first empty line. The leading line feed in the
    // pattern finds a Bcc line of its own and lets the same letters pass inside the Subject.
    std::string head = mails[0].data.substr(0, mails[0].data.find("\r\n\r\n"));
    EXPECT_FALSE(Has(head, "\nBcc:")) << head;
    // The stored text arrives whole: the "." line, the bare CR and the long line end no message early.
    std::string stored = Value("SELECT textcontent FROM helvn_s_message WHERE qid = 4 AND msgtype = 200"), crlf;
    // Brings the stored text to the line ends of a mail: a line feed without a CR before it gets
    // one, and existing CR LF pairs and bare CRs stay. "a\nb\rc" becomes "a\r\nb\rc".
    for (size_t i = 0; i < stored.size(); i++) {
        if (stored[i] == '\n' && (i == 0 || stored[i - 1] != '\r')) crlf += '\r';
        crlf += stored[i];
    }
    std::string plain = PlainPartOf(mails[0].data);
    // Position 0 means the plain part begins with the full reply. A lone dot ends the data phase
    // in SMTP, so text that stops at the "." line would show that the dot was sent without its
    // extra one.
    EXPECT_EQ(0u, plain.find(crlf)) << plain.substr(0, 200);
    EXPECT_TRUE(Has(plain, std::string(2000, 'z')));
    EXPECT_TRUE(Has(plain, "\r\n--\r\nTicket number: ABC-00004-261213\r\n"));
    // Of the five cases only ticket 4's mail went out, so a single row shows that the failed
    // attempts left no record of a sent mail.
    EXPECT_EQ("1", Count("helvn_s_emailsent"));

    // The sending server gone: the reply stays, the agent is told.
    sink.Stop();
    // With the sink stopped nothing answers on its port any more. The count below stays at the 1
    // from ticket 4.
    Reply r = Post39("qid=1&body=Hi");
    EXPECT_TRUE(Has(r.body, "Reply saved. The email notification could not be sent (check the outgoing mail "
                            "settings)."));
    EXPECT_EQ("1", Count("helvn_s_emailsent"));
}

// A multipart post of the rich composer: fields, then the picture files.
Reply PostRich(int port, const std::string& cookie, const std::vector<std::pair<std::string, std::string>>& fields,
               const std::vector<std::pair<std::string, std::string>>& files)
{
    // Filled in two steps: the body while the transfer runs, the status only after it has
    // succeeded. A failed transfer therefore leaves the status as Reply sets it up.
    Reply reply;
    CURL* curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/agent/39";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_mime* mime = curl_mime_init(curl);
    // Names and values go in as parts of their own with explicit lengths, so no percent-encoding
    // is needed, unlike in the forms given to Post39.
    for (const auto& f : fields) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, f.first.c_str());
        curl_mime_data(part, f.second.data(), f.second.size());
    }
    // All pictures share the field name "file". The file name carries the key that the HTML refers
    // to, so hvinline-0a1b2c3d-1.png belongs to cid:hvinline-0a1b2c3d-1.
    for (const auto& f : files) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, "file");
        curl_mime_filename(part, f.first.c_str());
        curl_mime_data(part, f.second.data(), f.second.size());
    }
    // Must stay the last part. It tells page 39 that everything before it arrived, and a rich post
    // without it is refused as incomplete.
    curl_mimepart* end = curl_mime_addpart(mime);
    curl_mime_name(end, "bodyend");
    curl_mime_data(end, "1", 1);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    // The cookie is already a whole header line. curl_slist_append may return a new head, so list
    // is assigned again with each call.
    struct curl_slist* list = curl_slist_append(nullptr, cookie.c_str());
    list = curl_slist_append(list, "User-Agent: test-browser/1");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // The handle uses the header list and the form during the transfer without owning them, so
    // both are freed here, after the transfer is over.
    curl_slist_free_all(list);
    curl_mime_free(mime);
    curl_easy_cleanup(curl);
    return reply;
}

TEST_F(TicketReply, RichReplyMailsItsPicturesAsRelatedParts)
{
    Start([&] { AddTicket(1); });
    // Two picture types, so that the reply does not depend on one format. The generated pictures
    // are a few pixels wide and keep the post small.
    std::string png = hvtest::MakePng(4, 4), gif = hvtest::MakeGif(3, 3);
    // Refers to keys 1 and 2 only. The third upload has no place in the text, and so neither the
    // mail nor the attachment table may contain it.
    std::string html = "<p>See <img src=\"cid:hvinline-0a1b2c3d-1\"> and <img src=\"cid:hvinline-0a1b2c3d-2\"></p>";
    Reply r = PostRich(port, cookie, {{"qid", "1"}, {"bodyhtml", html}},
                       {{"hvinline-0a1b2c3d-1.png", png},
                        {"hvinline-0a1b2c3d-2.gif", gif},
                        {"hvinline-0a1b2c3d-3.png", png}});  // uploaded, never referenced
    ASSERT_TRUE(Has(r.body, "Reply saved and emailed to req1@example.org.")) << r.body.substr(0, 300);
    ASSERT_EQ(1u, sink.Messages().size());
    const std::string m = sink.Messages()[0].data;
    EXPECT_TRUE(Has(m, "multipart/related")) << m.substr(0, 2000);
    EXPECT_TRUE(Has(m, "multipart/alternative"));
    std::smatch found;
    std::string rest = m;
    std::vector<std::string> cids;
    // Each round takes the next Content-ID and goes on with the text behind it, until none is
    // left. Two must be found, one for each picture in the text.
    while (std::regex_search(rest, found, std::regex("Content-I[Dd]: <([^>]+)>"))) {
        cids.push_back(found[1]);
        rest = found.suffix();
    }
    ASSERT_EQ(2u, cids.size()) << m.substr(0, 3000);
    // An id in a part header is useful only if the HTML names the same id, otherwise the mail
    // program shows no picture in its place.
    for (const std::string& cid : cids) EXPECT_TRUE(Has(m, "cid:" + cid)) << cid;
    EXPECT_EQ("2", Count("helvn_s_attachment", "qid = 1"));

    // Refused before anything is stored: an eleventh picture, one over 5 MB.
    struct Case {
        int pictures;
        size_t padding;
        std::string message;
    } cases[] = {
        {11, 0,
         "OMREPLY-ERR\nThe picture hvinline-0a1b2c3d-11.png is one too many - a reply can carry at most 10 pictures. "
         "Remove one, then send again."},
        {1, 6 * 1024 * 1024,
         "OMREPLY-ERR\nThe picture hvinline-0a1b2c3d-1.png is larger than 5 MB - remove it or add a smaller copy, then "
         "send again."},
    };
    for (const Case& c : cases) {
        std::string body;
        std::vector<std::pair<std::string, std::string>> files;
        std::string picture = hvtest::MakePng(4, 4, 8, 6, true, c.padding);
        // Counts from 1 so that the eleventh picture has a key ending in -11, the name the message
        // quotes. Each one is also referred to in the text, as unreferenced uploads are dropped
        // and would not test the limit.
        for (int i = 1; i <= c.pictures; i++) {
            std::string key = "hvinline-0a1b2c3d-" + std::to_string(i);
            body += "<img src=\"cid:" + key + "\">";
            files.push_back({key + ".png", picture});
        }
        Reply refused = PostRich(port, cookie, {{"qid", "1"}, {"bodyhtml", "<p>x" + body + "</p>"}}, files);
        EXPECT_EQ(c.message, refused.body) << c.pictures;
    }
    // Only the reply from the start of the test is stored, so both refusals came before anything
    // was written.
    EXPECT_EQ("1", Count("helvn_s_message", "msgtype = 200"));
}

// The notice above the composer: its class and its line, as the fragment writes them.
std::string NoticeOf(const std::string& body)
{
    std::smatch m;
    // The text is taken as it stands in the HTML, so an apostrophe is still &#39; in the result.
    // No notice gives an empty string, which none of the expected answers equals.
    if (!std::regex_search(body, m,
                           std::regex("<div class=\"om-alert (om-alert--[a-z]+)\" data-omnotice>([^<]*)</div>")))
        return "";
    return m[1].str() + " " + m[2].str();
}

TEST_F(TicketReply, PictureRemarksAndPicturesThatCouldNotBeUsed)
{
    // The triggers make a single statement fail while the rest of the post goes on. That shows
    // what is kept and what the agent is told when part of a reply cannot be written.
    Start([&] {
        for (uint64_t q = 1; q <= 4; q++) AddTicket(q);
        // The database refuses ticket 3's pictures and any change of ticket 4.
        Sql("CREATE TRIGGER refuse_pictures BEFORE INSERT ON helvn_s_attachment WHEN NEW.qid = 3 "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        Sql("CREATE TRIGGER refuse_update BEFORE UPDATE ON helvn_s_query WHEN OLD.qid = 4 "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    std::string resolved = Value("SELECT statusid FROM helvn_s_status WHERE code = 600");
    std::string png = hvtest::MakePng(4, 4);
    const std::string remote = "<img src=\"https://pictures.example/a.png\">";
    const std::string pasted = "<img src=\"cid:hvinline-0a1b2c3d-1\">";
    // Begins with a blank because each expected notice puts the number of pictures in front of it.
    const std::string leftOut = " picture was left out - only pictures added with Insert picture, paste or drop can be "
                                "sent.";
    // An answer that starts with OMREPLY-ERR is compared with the whole body, any other with the
    // notice. A reply made of pictures that cannot be used, or of blanks alone, counts as empty,
    // but the two get different messages.
    struct Case {
        std::string qid, html, note, status;
        bool withFile;
        std::string answer;  // the refusal, or the notice's class and line
    } cases[] = {
        {"1", "<p>Hi " + remote + "</p>", "", "", false,
         "om-alert--warn Reply saved and emailed to req1@example.org. 1" + leftOut},
        {"2", "<p>Hi " + remote + remote + "</p>", "", "", false,
         "om-alert--warn Reply saved and emailed to req2@example.org. 2 pictures were left out - only pictures added "
         "with Insert picture, paste or drop can be sent."},
        {"3", "<p>Hi " + pasted + "</p>", "", "", true,
         "om-alert--warn Reply saved and emailed to req3@example.org. 1 picture could not be stored - the ticket "
         "shows its description instead."},
        {"4", "<p>Hi " + remote + "</p>", "1", resolved, false,
         "om-alert--warn Internal note added, but the ticket&#39;s status could not be updated - check the status and "
         "set it again. 1" +
             leftOut},
        {"1", "<p>" + remote + " " + remote + "</p>", "", "", false,
         "OMREPLY-ERR\nThe pictures in this reply could not be used - add them with Insert picture, paste or drop, or "
         "type a reply."},
        {"1", "<p> &nbsp; </p>", "", "", false, "OMREPLY-ERR\nType a reply first."},
    };
    for (const Case& c : cases) {
        // Note flag and status are sent only where the case sets them, since an absent field is
        // the ordinary form of a plain reply.
        std::vector<std::pair<std::string, std::string>> fields = {{"qid", c.qid}, {"bodyhtml", c.html}};
        if (!c.note.empty()) fields.push_back({"isnote", c.note});
        if (!c.status.empty()) fields.push_back({"statusid", c.status});
        std::vector<std::pair<std::string, std::string>> files;
        if (c.withFile) files.push_back({"hvinline-0a1b2c3d-1.png", png});
        // Taken before each post, because earlier cases have stored messages and a refusal must
        // leave this number as it was.
        std::string messages = Count("helvn_s_message", "msgtype IN (200, 300)");
        Reply r = PostRich(port, cookie, fields, files);
        if (c.answer.rfind("OMREPLY-ERR", 0) == 0) {
            EXPECT_EQ(c.answer, r.body) << c.html;
            EXPECT_EQ(messages, Count("helvn_s_message", "msgtype IN (200, 300)")) << c.html;
        } else {
            EXPECT_EQ(c.answer, NoticeOf(r.body)) << c.html << "\n" << r.body.substr(0, 400);
        }
    }
    // The picture the database refused is not mailed either; the note changed nothing.
    EXPECT_EQ("0", Count("helvn_s_attachment"));
    // The note was written although the status change in the same post failed. The status below is
    // still 1, as the notice told the agent.
    EXPECT_EQ("1", Count("helvn_s_message", "qid = 4 AND msgtype = 300"));
    EXPECT_EQ("1", Value("SELECT statusid FROM helvn_s_query WHERE qid = 4"));
    // One mail each for tickets 1, 2 and 3. The internal note and the two refusals sent none.
    EXPECT_EQ(3u, sink.Messages().size());
}

// The sending channel is read when the service starts: one department per channel.
TEST_F(TicketReply, SenderNameMessageIdDomainAndThreadHeaders)
{
    // Row d - 1 belongs to department d. The first has a sender name of its own, and the second
    // leaves it empty, so the organisation's name from the branding takes its place.
    struct Case {
        std::string channel, from, idDomain;
    } cases[] = {
        {"sendname = 'Help Desk', sendemail = 'help@example.org'", "From: Help Desk <help@example.org>",
         "@example.org>"},
        {"sendname = '', sendemail = 'help@example.org'", "From: Acme Ltd <help@example.org>", "@example.org>"},
    };
    Start([&] {
        // The update that follows changes existing rows only, so a row is added first if the table
        // is empty.
        if (Value("SELECT COUNT(*) FROM helvn_s_branding") == "0") Insert("helvn_s_branding", {{"isenabled", "1"}});
        Sql("UPDATE helvn_s_branding SET isenabled = 1, orgname = 'Acme Ltd'");
        for (int d = 1; d <= 2; d++) {
            std::string dept = std::to_string(d);
            if (d > 1) {
                Insert("helvn_s_dept", {{"deptid", dept}, {"deptname", "'D" + dept + "'"}, {"displayorder", dept}});
                // Copies department 1's channel with the sink's address in it. The NULL id makes
                // SQLite assign a new one on insert, where the copied id would clash with the
                // original row.
                Sql("CREATE TEMP TABLE c AS SELECT * FROM helvn_s_channel_email WHERE deptid = 1; UPDATE c SET "
                    "emailchid = NULL, deptid = " +
                    dept + "; INSERT INTO helvn_s_channel_email SELECT * FROM c");
            }
            Sql("UPDATE helvn_s_channel_email SET " + cases[d - 1].channel + " WHERE deptid = " + dept);
            AddTicket(d, {{"deptid", dept}});
        }
    });
    for (int d = 1; d <= 2; d++) {
        const Case& c = cases[d - 1];
        sink.ClearMessages();
        std::string q = std::to_string(d);
        Reply r = Post39("qid=" + q + "&body=Hi");
        ASSERT_TRUE(Has(r.body, "Reply saved and emailed to req" + q + "@example.org."))
            << c.channel << r.body.substr(0, 300);
        ASSERT_EQ(1u, sink.Messages().size());
        const std::string m = sink.Messages()[0].data;
        // The two extra characters keep the line end of the last header, so each header line in
        // head is complete.
        std::string head = m.substr(0, m.find("\r\n\r\n") + 2);
        EXPECT_TRUE(Has(head, c.from)) << head;
        // The domain goes into a regular expression, where a bare dot matches any character.
        // "@example.org>" becomes "@example\.org>" and so matches only itself.
        std::string domain = std::regex_replace(c.idDomain, std::regex("\\."), "\\.");
        EXPECT_TRUE(std::regex_search(head, std::regex("Message-I[Dd]: <hv\\." + q + "\\.[0-9]+\\.[0-9]+" + domain)))
            << head;
        // No inbound Message-ID on record: no thread headers.
        EXPECT_FALSE(Has(head, "In-Reply-To:")) << head;
        EXPECT_FALSE(Has(head, "References:")) << head;
    }
}

// A mail server that takes the connection and never says a word: the reply
// is stored, the agent is warned once the 30-second time limit has passed,
// and nothing about the mail is recorded.
TEST_F(TicketReply, SilentMailServerEndsInTheWarningAfterTheTimeLimit)
{
    // A listening socket that is not accepted from. The connection succeeds, so the sender is left
    // waiting for a greeting, which is another path than the refused connection of a stopped sink.
    int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // The port in the zeroed address is 0, so the kernel picks a free one. getsockname below reads
    // back which one it was.
    ASSERT_EQ(0, bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(silent, 8));  // the kernel completes the handshake; nobody ever accepts
    socklen_t length = sizeof a;
    ASSERT_EQ(0, getsockname(silent, reinterpret_cast<sockaddr*>(&a), &length));
    int silentPort = ntohs(a.sin_port);
    // Runs after Start has entered the sink's address and replaces it with the silent socket's.
    Start([&] {
        AddTicket(1);
        Sql("UPDATE helvn_s_channel_email SET sendaddr = '127.0.0.1', sendport = " + std::to_string(silentPort) +
            " WHERE deptid = 1");
    });
    // The steady clock is not moved by changes of the system time, so the measured span is the
    // real waiting time.
    auto begin = std::chrono::steady_clock::now();
    Reply r = Post39("qid=1&body=Hi");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Closed only after the answer is in. If it were closed earlier, the connection would fail at
    // once and the time limit would not be tested.
    close(silent);
    EXPECT_EQ("om-alert--warn Reply saved. The email notification could not be sent (check the outgoing mail "
              "settings).",
              NoticeOf(r.body))
        << r.status << " after " << seconds << " s\n"
        << r.body.substr(0, 300);
    // The answer came from the time limit, not from a refused connection, and did not wait past it.
    EXPECT_GE(seconds, 29.0);
    // Lies below twice the limit, so a second full wait of 30 seconds would fail the test while a
    // slow machine still passes.
    EXPECT_LT(seconds, 55.0);
    // The message is there in spite of the failed mail. The two counts below show that neither a
    // message id nor a sent mail was recorded for it.
    EXPECT_EQ("1", Count("helvn_s_message", "qid = 1 AND msgtype = 200"));
    EXPECT_EQ("0", Count("helvn_s_emailmsgid", "direction = 2"));
    EXPECT_EQ("0", Count("helvn_s_emailsent"));
    EXPECT_EQ(0u, sink.Messages().size());
}

// The composer in Debian's chromium through puppeteer-core: a plain reply, a
// rich one with a pasted picture, a reassignment, an escalation and a split.
// Skipped when chromium or puppeteer-core is missing (scripts/test installs them).
TEST_F(TicketReply, BrowserRepliesAssignsAndActs)
{
    struct stat st;
    if (hvtest::BrowserScriptFolder().empty())
        GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
    Start([&] { AddTicket(1); });
    std::string shots = hvtest::ScreenshotFolder();
    std::string url = "HV_AGENT_URL=http://127.0.0.1:" + std::to_string(port);
    std::string out = dir.Path() + "/node.txt";
    // The script does the clicking and has its own checks. What follows looks only at the traces
    // it left: screenshots, mails and database rows.
    EXPECT_EQ("", hvtest::RunBrowserScript("reply.test.mjs", {url}, dir.Path(), out));
    for (const char* shot : {"agent-reply-plain.png", "agent-reply-rich-sent.png", "agent-ticket-split.png"})
        EXPECT_EQ(0, stat((shots + "/" + shot).c_str(), &st)) << shot;

    // The sink holds both mails; the second carries the pasted picture under the content id its HTML names.
    // (Other mails, such as the new assignee's notice, may be there too.)
    std::vector<hvtest::SinkMessage> mails;
    // Chosen by the subject that replies to ticket 1 carry, in the order they arrived, so the
    // plain reply comes first and the rich one second.
    for (const hvtest::SinkMessage& m : sink.Messages())
        if (Has(m.data, "Subject: Re: Subject 1 [ABC-00001-261213]\r\n")) mails.push_back(m);
    ASSERT_EQ(2u, mails.size());
    EXPECT_TRUE(Has(PlainPartOf(mails[0].data), "Hello from the browser.")) << mails[0].data;
    const std::string& rich = mails[1].data;
    EXPECT_TRUE(Has(rich, "multipart/related")) << rich.substr(0, 2000);
    std::smatch cid;
    ASSERT_TRUE(std::regex_search(rich, cid, std::regex("Content-I[Dd]: <([^>]+)>"))) << rich;
    EXPECT_TRUE(Has(rich, "cid:" + cid[1].str()));
    EXPECT_EQ("1", Count("helvn_s_attachment", "qid = 1"));
    // The last three checks each belong to one action in the browser: the reassignment to agent 2,
    // one escalation step, and the ticket that was split off.
    EXPECT_EQ("2", Value("SELECT sid FROM helvn_s_query WHERE qid = 1"));
    EXPECT_EQ("1", Value("SELECT escalationlevel FROM helvn_s_query WHERE qid = 1"));
    EXPECT_EQ("1", Count("helvn_s_query", "subject = 'Split part'"));
}

// Whether the lines of text (CR dropped, line ends trimmed) hold want as one run.
bool HoldsRun(const std::string& text, const std::vector<std::string>& want)
{
    // Starts with one empty line, so text without a line feed is still a line. "a\r\n\r\nb" gives
    // "a", "" and "b".
    std::vector<std::string> lines(1);
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n')
            lines.emplace_back();
        else
            lines.back() += c;
    }
    // For a line of blanks only, find_last_not_of returns npos, and npos plus 1 is 0, so the whole
    // line is erased and compares equal to an empty one.
    for (std::string& l : lines) l.erase(l.find_last_not_of(" \t\xa0") + 1);
    // The sum on the left avoids an unsigned subtraction, which would wrap when want is longer
    // than the text. With 5 lines and a run of 3, the starts 0 to 2 are tried.
    for (size_t i = 0; i + want.size() <= lines.size(); i++)
        if (std::equal(want.begin(), want.end(), lines.begin() + (long)i)) return true;
    return false;
}

// The composer in chromium keeps what the agent typed: lines and blank lines
// through "Formatting" on and off, an edit, a picture pasted into the plain
// box, and one blank line typed in the rich box. The browser script checks
// the ticket view and the portal; here the stored bodies and both parts of
// each mail, the HTML part as chromium shows it.
TEST_F(TicketReply, BrowserComposerKeepsLinesEverywhere)
{
    if (hvtest::BrowserScriptFolder().empty())
        GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
    Start([&] { AddTicket(1, {{"qtag", "'CFH-00001-261213'"}}); });  // a number the status page takes
    std::string base = "http://127.0.0.1:" + std::to_string(port), out = dir.Path() + "/node.txt";
    // Everything after this depends on the replies the script sends, so a failed script ends the
    // test here.
    ASSERT_EQ("", hvtest::RunBrowserScript("composer.test.mjs",
                                           {"HV_AGENT_URL=" + base, "HV_PORTAL_URL=" + base, "HV_TAG=CFH-00001-261213",
                                            "HV_EMAIL=req1@example.org"},
                                           dir.Path(), out));
    // The lines of the first reply as text: a paragraph break shows as one blank line, a line
    // break within a paragraph as none. The same list is held against the stored text, the plain
    // part and the HTML part as displayed.
    const std::vector<std::string> shown = {
        "Hello,", "", "thanks for the picture.", "Please switch the scanner off and on again.", "", "Regards", "Ann"};
    const std::vector<std::string> blank = {"a", "", "b"};
    // The lowest mid is the first reply and the highest is the second.
    std::string first =
        Value("SELECT content FROM helvn_s_message WHERE qid = 1 AND msgtype = 200 ORDER BY mid LIMIT 1");
    std::string second =
        Value("SELECT content FROM helvn_s_message WHERE qid = 1 AND msgtype = 200 ORDER BY mid DESC LIMIT 1");
    // The bold words were formatted in the rich box and the picture stands right after the last
    // line, in the same paragraph. The pattern stops at the img tag, as what follows it is not
    // fixed here.
    EXPECT_TRUE(Has(first,
                    "<p>Hello,</p><p>thanks for the picture.<br>Please switch the scanner <strong>off and on</strong> "
                    "again.</p><p>Regards<br>Ann<br><img"))
        << first;
    // Two paragraphs with no empty one between them. One blank line typed must not be stored as an
    // extra paragraph, or it would show as a larger gap.
    EXPECT_TRUE(Has(second, "<p>a</p><p>b</p>")) << second;
    EXPECT_TRUE(HoldsRun(
        Value("SELECT textcontent FROM helvn_s_message WHERE qid = 1 AND msgtype = 200 ORDER BY mid LIMIT 1"), shown));
    EXPECT_EQ("1", Count("helvn_s_attachment", "qid = 1"));

    std::vector<hvtest::SinkMessage> mails;
    for (const hvtest::SinkMessage& m : sink.Messages())
        if (Has(m.data, "Subject: Re: Subject 1 [CFH-00001-261213]\r\n")) mails.push_back(m);
    ASSERT_EQ(2u, mails.size());
    std::string files;
    for (size_t i = 0; i < 2; i++) {
        std::string plain = PlainPartOf(mails[i].data), html = TextPartOf(mails[i].data, "html");
        // The first mail belongs to the long reply and the second to the short one, which relies
        // on the sink keeping its mails in order of arrival.
        EXPECT_TRUE(HoldsRun(plain, i == 0 ? shown : blank)) << plain;
        std::string file = dir.Path() + "/mail" + std::to_string(i) + ".html";
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the browser opens it. Binary mode keeps its line ends unchanged.
        std::ofstream(file, std::ios::binary) << html;
        files += (i ? ":" : "") + file;
    }
    ASSERT_EQ("", hvtest::RunBrowserScript("mailhtml.test.mjs", {"HV_HTML_FILES=" + files}, dir.Path(), out));
    for (size_t i = 0; i < 2; i++) {
        std::string text = hvtest::SlurpFile(dir.Path() + "/mail" + std::to_string(i) + ".html.txt");
        EXPECT_TRUE(HoldsRun(text, i == 0 ? shown : blank)) << text;
    }
}

// What the agent and the requester typed survives, in chromium
// (tests/agent/browser/drafts.test.mjs): a reply kept at the session's end, a
// redraw of the ticket, the Formatting switch, and the requester's rich boxes.
// The browser script checks the boxes and the views; here the stored bodies and
// both parts of each mail.
class ReplyDrafts : public TicketReply {
protected:
    // The browser is checked first, so no mail sink is started for a test that is going to be
    // skipped.
    void SetUp() override
    {
        if (hvtest::BrowserScriptFolder().empty())
            GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
        TicketReply::SetUp();
    }
    // The ticket exists before more runs, so rows added there may refer to it. Its number replaces
    // the default tag through AddTicket's override.
    void StartWithTicket(std::function<void()> more = nullptr)
    {
        Start([&] {
            AddTicket(1, {{"qtag", "'CFH-00001-261213'"}});  // a number the status page takes
            if (more) more();
        });
    }
    // Runs one named walk of the drafts script and returns an empty string if it passed. The name
    // also goes into the output file, so several walks in one test keep their logs apart. The
    // caller's variables stand before the common ones.
    std::string Walk(const std::string& name, std::vector<std::string> env = {})
    {
        std::string base = "http://127.0.0.1:" + std::to_string(port);
        env.insert(env.end(), {"HV_AGENT_URL=" + base, "HV_PORTAL_URL=" + base, "HV_TAG=CFH-00001-261213",
                               "HV_EMAIL=req1@example.org", "HV_WALKS=" + name});
        return hvtest::RunBrowserScript("drafts.test.mjs", env, dir.Path(), dir.Path() + "/node-" + name + ".txt");
    }
    // The agent's replies to ticket 1, oldest first: the stored HTML and text.
    std::vector<std::pair<std::string, std::string>> Replies()
    {
        std::vector<std::pair<std::string, std::string>> out;
        // Counted first because Value reads one value per query. Each reply is then fetched by its
        // place in mid order, with OFFSET 0 as the oldest.
        int n = std::stoi(Count("helvn_s_message", "qid = 1 AND msgtype = 200"));
        for (int i = 0; i < n; i++) {
            std::string pick = " FROM helvn_s_message WHERE qid = 1 AND msgtype = 200 ORDER BY mid LIMIT 1 OFFSET " +
                               std::to_string(i);
            out.emplace_back(Value("SELECT content" + pick), Value("SELECT textcontent" + pick));
        }
        return out;
    }
    // The mails of ticket 1's replies: their plain and HTML parts.
    std::vector<std::pair<std::string, std::string>> Mails()
    {
        std::vector<std::pair<std::string, std::string>> out;
        // The split into parts is done here, so tests compare decoded text and HTML. Other mails,
        // such as notices to agents, are left out by their subject.
        for (const hvtest::SinkMessage& m : sink.Messages())
            if (Has(m.data, "Subject: Re: Subject 1 [CFH-00001-261213]\r\n"))
                out.emplace_back(PlainPartOf(m.data), TextPartOf(m.data, "html"));
        return out;
    }
};

// A reply written with Formatting on, its session ended by a restart of the
// service: with the ticket's tab in front, and in the background with a pasted
// picture beside the text. Each comes back after the next sign-in in the shape
// typed and is sent from there.
TEST_F(ReplyDrafts, BrowserKeptDraftComesBackInTheShapeTyped)
{
    if (IsSkipped()) return;
    StartWithTicket();
    // Both rounds use the same server and ticket, so two replies have to be on record in the end.
    for (bool back : {false, true}) {
        // Each round has flag files of its own. With a shared name the second round would find the
        // first one's .ready file and restart the service too early.
        std::string flag = dir.Path() + (back ? "/back" : "/front");
        // Set by the browser thread and polled by this one, hence atomic. The plain string result
        // is read only after join, when the other thread has ended.
        std::atomic<bool> walked{false};
        std::string result;
        // The script has to keep running while the service is stopped and started under it, so it
        // gets its own thread and this one handles the service.
        std::thread walk([&] {
            result = Walk("kept", {"HV_FLAG=" + flag, std::string("HV_BACK=") + (back ? "1" : "0")});
            walked = true;
        });
        struct stat st;
        // Waits for the script's .ready file, looking ten times a second. A script that ends early
        // also ends the wait, so a failure there does not hang the test.
        while (!walked && stat((flag + ".ready").c_str(), &st) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!walked) {
            // The service must end by itself with exit code 0 on SIGINT, so the session is ended
            // by an orderly stop and not by a crash.
            EXPECT_EQ(0, proc->Stop(SIGINT));
            Restart();
            // Written after Restart has returned. It tells the waiting script that the service is
            // back and that it can go on with the next sign-in.
            std::ofstream(flag + ".restarted") << "";
        }
        walk.join();
        EXPECT_EQ("", result) << (back ? "background" : "front");
    }
    const std::string markup = "<p>Hello,</p><p>please check:</p><ul><li>the <strong>fuser</strong> unit</li>"
                               "<li>the paper tray</li></ul><p>Regards</p>";
    // The markup above as text: list items become lines starting with "- " without blank lines
    // between them, while the list as a whole is set off by one on either side.
    const std::vector<std::string> text = {"Hello,",           "", "please check:", "", "- the fuser unit",
                                           "- the paper tray", "", "Regards"};
    auto replies = Replies();
    ASSERT_EQ(2u, replies.size());
    for (const auto& r : replies) {
        EXPECT_TRUE(Has(r.first, markup)) << r.first;
        EXPECT_TRUE(HoldsRun(r.second, text)) << r.second;
    }
    EXPECT_EQ("0", Count("helvn_s_attachment", "qid = 1"));  // the picture was not kept
    auto mails = Mails();
    // Both drafts were also sent, and each mail must hold the list in both of its parts, so the
    // shape survived the restart as well as the mailing.
    ASSERT_EQ(2u, mails.size());
    for (const auto& m : mails) {
        EXPECT_TRUE(HoldsRun(m.first, text)) << m.first;
        EXPECT_TRUE(Has(m.second, markup)) << m.second;
    }
}

// ↻ with the requester's replies arriving meanwhile keeps a plain draft, a rich
// one with a picture (sent afterwards with it) and an AI draft; a priority change
// and an assignment from the side panel keep a plain draft.
TEST_F(ReplyDrafts, BrowserRedrawKeepsTheReplyBeingTyped)
{
    if (IsSkipped()) return;
    // Stands in for the AI service, so the draft has a known text and no request leaves the
    // machine. Its lines and list give the redraw something to lose.
    hvtest::FakeHttpServer ai;
    std::string error;
    ASSERT_TRUE(ai.Start("", "", false, "", &error)) << error;
    ai.SetReply("steps", 200, "Try these steps:\n- one\n- two\n\nRegards");
    StartWithTicket([&] {
        // Clearing the table first leaves hook 1, which points at the fake server, as the only one
        // the composer can use.
        Sql("DELETE FROM helvn_s_aihook");  // the new database's own hooks
        Insert("helvn_s_aihook", {{"hookid", "1"},
                                  {"adddate", "1000"},
                                  {"displayorder", "1"},
                                  {"name", "'Helper'"},
                                  {"hooktype", "1"},
                                  {"endpoint", Quote(ai.Url("/r/steps"))},
                                  {"providertype", "0"}});
    });
    EXPECT_EQ("", Walk("redraw"));
    EXPECT_EQ("", Walk("ai"));
    auto replies = Replies();
    // Only one reply is stored over both walks, the rich one with its picture. The other drafts
    // are checked on the page and not sent.
    ASSERT_EQ(1u, replies.size());
    EXPECT_TRUE(Has(replies[0].first, "<p>Thanks for the details.</p><p>I will look at the tray.<br>Here it is:"))
        << replies[0].first;
    EXPECT_TRUE(Has(replies[0].first, "<img src=\"cid:")) << replies[0].first;
    EXPECT_EQ("1", Count("helvn_s_attachment", "qid = 1"));
    EXPECT_EQ("2", Value("SELECT sid FROM helvn_s_query WHERE qid = 1"));
    // The three texts are the requester's replies that came in between. All of them must be
    // stored, so keeping the draft did not cost an incoming message.
    EXPECT_EQ("3", Count("helvn_s_message", "qid = 1 AND (textcontent LIKE '%still stuck%' OR textcontent LIKE "
                                            "'%noise too%' OR textcontent LIKE '%Nothing changed%')"));
}

// A line with a list right below it through Formatting on, off and on, with
// words typed while the switch was on its way; and a paste of text beside a
// picture into the plain box.
TEST_F(ReplyDrafts, BrowserListRightBelowItsLineAndTypingDuringTheSwitch)
{
    if (IsSkipped()) return;
    StartWithTicket();
    EXPECT_EQ("", Walk("lists"));
    EXPECT_EQ("", Walk("paste"));
    const std::string markup = "<p>Please try these steps:</p><ul><li>one</li><li>two</li></ul><p>Thanks<br>Ann</p>";
    // The list follows its line directly in the markup, yet its text form has a blank line before
    // and after it. Switching Formatting back and forth must not add to or remove from these.
    const std::vector<std::string> text = {"Please try these steps:", "", "- one", "- two", "", "Thanks", "Ann"};
    auto replies = Replies();
    // Over the two walks exactly one reply is stored, so the checks on replies[0] and mails[0]
    // cannot pick up another one.
    ASSERT_EQ(1u, replies.size());
    EXPECT_TRUE(Has(replies[0].first, markup)) << replies[0].first;
    EXPECT_TRUE(HoldsRun(replies[0].second, text)) << replies[0].second;
    auto mails = Mails();
    ASSERT_EQ(1u, mails.size());
    EXPECT_TRUE(HoldsRun(mails[0].first, text)) << mails[0].first;
    EXPECT_TRUE(Has(mails[0].second, markup)) << mails[0].second;
}

// The support form's description and the portal's reply, typed with Enter,
// Enter Enter and a pasted picture: stored in the paragraph form, their text
// with the lines as typed.
TEST_F(ReplyDrafts, BrowserRequesterBoxesKeepLines)
{
    if (IsSkipped()) return;
    StartWithTicket();
    EXPECT_EQ("", Walk("requester"));
    // The form makes a new ticket whose id is not known beforehand, so it is found by the subject
    // the script typed.
    std::string qid = Value("SELECT qid FROM helvn_s_query WHERE subject = 'Grey line'");
    ASSERT_NE("", qid);
    std::string first = " FROM helvn_s_message WHERE qid = " + qid + " ORDER BY mid LIMIT 1";
    std::string last = " FROM helvn_s_message WHERE qid = " + qid + " ORDER BY mid DESC LIMIT 1";
    // Exactly two messages, so the first and the last by mid are different ones: the description
    // and the portal reply.
    EXPECT_EQ("2", Count("helvn_s_message", "qid = " + qid));
    std::string asked = Value("SELECT content" + first), answered = Value("SELECT content" + last);
    // The picture follows the last line's words (a blank typed before it is kept as a no-break space).
    EXPECT_TRUE(Has(asked, "<p>Hello,</p><p>every copy has a grey line,<br>It started on Monday.</p><p>One more thing:"))
        << asked;
    EXPECT_TRUE(Has(answered, "<p>It is the tray.<br>The left one.</p><p>Thanks")) << answered;
    for (const std::string* html : {&asked, &answered}) EXPECT_TRUE(Has(*html, "<img src=\"cid:")) << *html;
    std::string askedText = Value("SELECT textcontent" + first), answeredText = Value("SELECT textcontent" + last);
    // Ends with an empty line, which shows the paragraph break before the next words. Those are
    // checked separately, because a picture follows them on the same line.
    EXPECT_TRUE(HoldsRun(askedText, {"Hello,", "", "every copy has a grey line,", "It started on Monday.", ""}))
        << askedText;
    EXPECT_TRUE(Has(askedText, "\nOne more thing:")) << askedText;
    EXPECT_TRUE(HoldsRun(answeredText, {"It is the tray.", "The left one.", ""})) << answeredText;
    EXPECT_TRUE(Has(answeredText, "\nThanks")) << answeredText;
    // One picture from the support form and one from the portal reply, both stored under the same
    // ticket.
    EXPECT_EQ("2", Count("helvn_s_attachment", "qid = " + qid));
}

// Pages 40 and 41: Pat sees department 1 only and may not reassign there;
// Quinn likewise; Ann is unrestricted.
class TicketActions : public TicketReply {
protected:
    // Pat becomes agent 4 and Quinn agent 5. Both may view department 1 and transfer its tickets,
    // with no right to reassign or change the priority. The seven tickets differ in owner,
    // department or escalation, so that each refusal below has one that causes it.
    void StartWithAgents()
    {
        Start([&] {
            Insert("helvn_s_dept", {{"deptid", "2"}, {"deptname", "'Billing'"}, {"displayorder", "2"}});
            int sid = 4;
            for (std::string name : {"pat", "quinn"}) {
                Insert("helvn_s_solver", {{"sid", std::to_string(sid)},
                                          {"firstname", Quote(name)},
                                          {"loginemail", Quote(name + "@x.org")},
                                          {"password", "'" + StoredPassword("secret123") + "'"},
                                          {"displayorder", std::to_string(sid)}});
                Insert("helvn_s_permissions", {{"permid", std::to_string(sid)},
                                               {"sid", std::to_string(sid)},
                                               {"deptid", "1"},
                                               {"allowview", "1"},
                                               {"changedept", "1"}});
                sid++;
            }
            AddTicket(1);
            // Agent 1 is Ann, so her claim on this ticket changes nothing, while Pat's is refused
            // because the ticket already has an owner.
            AddTicket(2, {{"sid", "1"}});
            AddTicket(3, {{"deptid", "2"}});
            AddTicket(4, {{"deptid", "0"}, {"sid", "1"}});
            // At the highest level from the start, so a single escalation attempt meets the limit.
            AddTicket(5, {{"escalationlevel", "9"}});
            AddTicket(6);
            AddTicket(7);
        });
        pat = CookieOf(SignIn("pat@x.org", "secret123"));
        quinn = CookieOf(SignIn("quinn@x.org", "secret123"));
    }
    // Posts to the given page as the given agent. The first argument is a cookie header line such
    // as pat or quinn, not an agent's name.
    Reply As(const std::string& who, const std::string& page, const std::string& form)
    {
        return Send("/agent/" + page, form, {who}, true);
    }
    std::string pat, quinn;
};

TEST_F(TicketActions, AssignmentAndActions)
{
    StartWithAgents();
    Sql("UPDATE helvn_s_query SET deptid = 0 WHERE qid = 4");  // start-up files such tickets under a department
    // The order matters where a case changes a ticket that another one uses: Ann's claim of ticket
    // 2 has to run before she unassigns it. An empty audit means that no audit line may appear.
    struct Case {
        std::string who, page, form, answer, audit;  // answer: the refusal, or text in the fragment
    } cases[] = {
        {"ann", "40", "qid=2&assignaction=assign&tosid=3", "OMASSIGN-ERR\nThat agent is not available.", ""},
        {"ann", "40", "qid=3&assignaction=assign&tosid=4",
         "OMASSIGN-ERR\nThat agent is not in this ticket's department.", ""},
        {"ann", "40", "qid=4&assignaction=unassign",
         "OMASSIGN-ERR\nThis ticket has no department; assign it to an agent instead of unassigning.", ""},
        {"ann", "40", "qid=2&assignaction=take", "OMASSIGN-ERR\nUnknown action.", ""},
        {"pat", "40", "qid=2&assignaction=claim", "OMASSIGN-ERR\nYou do not have permission to reassign tickets.", ""},
        {"ann", "40", "qid=2&assignaction=claim", "No change - already set.", ""},
        {"ann", "40", "qid=2&assignaction=assign&tosid=0", "Ticket unassigned.",
         "AUDIT ticket assignment by ann@x.org: unassigned a ticket"},
        {"ann", "41", "qid=1&taction=Status&tvalue=1", "OMACTION-ERR\nUnknown action.", ""},
        {"ann", "41", "qid=1&taction=status&tvalue=1", "No change - already set.", ""},
        {"ann", "41", "qid=1&taction=merge&tvalue=1", "OMACTION-ERR\nThe ticket to merge into no longer exists.", ""},
        {"ann", "41", "qid=5&taction=escalate", "OMACTION-ERR\nThis ticket is already at the highest escalation level.",
         ""},
        {"ann", "41", "qid=6&taction=clearesc", "No change - already set.", ""},
        {"ann", "41", "qid=6&taction=escalate", "Ticket escalated.",
         "AUDIT ticket escalation change by ann@x.org: escalated a ticket"},
        {"ann", "41", "qid=6&taction=transfer&tvalue=1", "OMACTION-ERR\nThe ticket is already in that department.", ""},
        {"ann", "41", "qid=6&taction=link&tvalue=7", "OMACTION-ERR\nGive the link a name first.", ""},
        {"pat", "41", "qid=7&taction=priority&tvalue=1",
         "OMACTION-ERR\nYou do not have permission to change the priority.", ""},
        {"pat", "41", "qid=7&taction=transfer&tvalue=2",
         "<div class=\"om-detail\"><div class=\"om-empty\" data-omnotice>Ticket transferred. It now belongs to a "
         "department you do not have access to, so it has been removed from your queue.</div></div>",
         "AUDIT ticket department transfer by pat@x.org: transferred a ticket to another department"},
    };
    for (const Case& c : cases) {
        // The log grows over the whole test, so its length before the post marks where this case's
        // lines begin.
        size_t before = Log().size();
        std::string who = c.who == "ann" ? cookie : pat;
        Reply r = As(who, c.page, c.form);
        // Refusals and the notice that replaces a ticket are whole answers and must match exactly.
        // Other answers are a large fragment in which only the notice text is looked for.
        if (c.answer.rfind("OM", 0) == 0 || c.answer.rfind("<div", 0) == 0)
            EXPECT_EQ(c.answer, r.body) << c.form;
        else
            EXPECT_TRUE(Has(r.body, c.answer)) << c.form << "\n" << r.body.substr(0, 300);
        // Gives the service a tenth of a second to get its line into the log, since the answer can
        // arrive before the log is read.
        usleep(100000);
        std::string added = Log().substr(before);
        if (c.audit.empty())
            EXPECT_FALSE(Has(added, "AUDIT ticket")) << c.form << added;
        else
            EXPECT_TRUE(Has(added, c.audit)) << c.form << added;
    }
    // The refused and unchanged requests left no trace: ticket 2 ends unassigned by Ann's last
    // request, and ticket 7 is in department 2 through Pat's transfer.
    EXPECT_EQ("0", Value("SELECT sid FROM helvn_s_query WHERE qid = 2"));
    EXPECT_EQ("2", Value("SELECT deptid FROM helvn_s_query WHERE qid = 7"));

    // A link name of 100 two-byte characters keeps its first 39 (78 bytes).
    std::string name;
    // %C3%A9 is one letter of two bytes in UTF-8, so the full name has 200 bytes. A cut at an odd
    // number of bytes would split a letter.
    for (int i = 0; i < 100; i++) name += "%C3%A9";
    Reply link = As(cookie, "41", "qid=1&taction=link&tvalue=6&ttext1=" + name);
    EXPECT_TRUE(Has(link.body, "Tickets linked.")) << link.body.substr(0, 200);
    // The cast to BLOB makes LENGTH count bytes. On text it counts characters and would give 39
    // for the same value.
    EXPECT_EQ("78", Value("SELECT LENGTH(CAST(linktag AS BLOB)) FROM helvn_s_linktag"));

    // The split answer starts with the hidden marker of the new ticket.
    Reply split = As(cookie, "41", "qid=1&taction=split&ttext1=New%20%3Cone%3E");
    // Ids grow, so the highest one is the ticket just split off. The marker in the answer must
    // carry the same id.
    std::string newQid = Value("SELECT MAX(qid) FROM helvn_s_query");
    EXPECT_EQ(0u, split.body.find("<div data-omsplitnew data-qid=\"" + newQid + "\" data-qtag=\""))
        << split.body.substr(0, 200);
    // The subject New <one> stands inside an attribute and must be escaped there, or its brackets
    // and quotes could end the tag.
    EXPECT_TRUE(Has(split.body, "data-subject=\"New &lt;one&gt;\" style=\"display:none;\"></div>"));
    EXPECT_TRUE(Has(split.body, "Ticket split - the new ticket opened in its own tab."));
}

// Each change that took effect writes its one audit line; the same change again writes none.
TEST_F(TicketActions, EveryChangeWritesItsAuditLine)
{
    StartWithAgents();
    Sql("UPDATE helvn_s_query SET aid = 106 WHERE qid = 7");  // 6 and 7 share a requester
    // A status the ticket does not have yet, since choosing status 1 again would count as no
    // change. It is looked up so the test does not depend on fixed ids.
    std::string other = Value("SELECT MIN(statusid) FROM helvn_s_status WHERE isnotactive = 0 AND statusid <> 1");
    // The cases are one sequence and each builds on those before it: ticket 1 is claimed, passed
    // on and released, the link is made before it is removed, and ticket 7 is merged before its
    // status change is refused. Reordering them changes the expected outcomes.
    struct Case {
        std::string page, form, outcome, audit;
    } cases[] = {
        {"40", "qid=1&assignaction=claim", "Ticket assigned to you.",
         "ticket assignment by ann@x.org: claimed a ticket"},
        {"40", "qid=1&assignaction=assign&tosid=4", "Ticket reassigned.",
         "ticket assignment by ann@x.org: assigned a ticket to an agent"},
        {"40", "qid=1&assignaction=unassign", "Ticket unassigned.",
         "ticket assignment by ann@x.org: unassigned a ticket"},
        {"40", "qid=1&assignaction=unassign", "No change - already set.", ""},
        {"41", "qid=1&taction=status&tvalue=" + other, "Status updated.",
         "ticket status change by ann@x.org: changed a ticket's status"},
        {"41", "qid=1&taction=priority&tvalue=1", "Priority updated.",
         "ticket priority change by ann@x.org: changed a ticket's priority"},
        {"41", "qid=1&taction=priority&tvalue=1", "No change - already set.", ""},
        {"41", "qid=1&taction=escalate", "Ticket escalated.",
         "ticket escalation change by ann@x.org: escalated a ticket"},
        {"41", "qid=1&taction=clearesc", "Escalation cleared.",
         "ticket escalation change by ann@x.org: cleared a ticket's escalation"},
        {"41", "qid=1&taction=link&tvalue=6&ttext1=Pair", "Tickets linked.",
         "ticket link by ann@x.org: linked tickets under a shared tag"},
        {"41", "qid=1&taction=unlink&tvalue=LINK", "Link removed.",
         "ticket unlink by ann@x.org: removed a ticket from a link tag"},
        {"41", "qid=1&taction=unlink&tvalue=0", "OMACTION-ERR\nUnknown link.", ""},
        {"41", "qid=6&taction=merge&tvalue=1", "OMACTION-ERR\nOnly tickets from the same requester can be merged.", ""},
        {"41", "qid=7&taction=merge&tvalue=6", "Ticket merged.",
         "ticket merge by ann@x.org: merged a ticket into another ticket"},
        {"41", "qid=7&taction=status&tvalue=1", "OMACTION-ERR\nThis ticket was merged into another ticket.", ""},
        {"41", "qid=6&taction=transfer&tvalue=2", "Ticket transferred.",
         "ticket department transfer by ann@x.org: transferred a ticket to another department"},
        {"41", "qid=1&taction=split&ttext1=Part", "Ticket split - the new ticket opened in its own tab.",
         "ticket split by ann@x.org: split a new ticket off an existing one"},
        {"41", "qid=1&taction=split", "OMACTION-ERR\nGive the split-off ticket a subject first.", ""},
    };
    // Taken by value because the form may be altered below. The id of the link exists only after
    // the link case has run, so LINK is replaced at the last moment.
    for (Case c : cases) {
        // The search is case-sensitive, so taction=link and taction=unlink are left alone and only
        // the capital placeholder is found.
        size_t at = c.form.find("LINK");
        if (at != std::string::npos) c.form.replace(at, 4, Value("SELECT MAX(linkid) FROM helvn_s_linktag"));
        size_t before = Log().size();
        Reply r = As(cookie, c.page, c.form);
        if (c.outcome.rfind("OM", 0) == 0)
            EXPECT_EQ(c.outcome, r.body) << c.form;
        else
            EXPECT_TRUE(Has(r.body, c.outcome)) << c.form << "\n" << r.body.substr(0, 300);
        usleep(100000);
        std::string added = Log().substr(before);
        // The change's own line; the ticket event lines ("AUDIT ticket <tag> ...") are not counted.
        std::regex own("AUDIT ticket [a-z ]+ by [^ ]+: ");
        // Counts the matches in the new part of the log. The pattern allows only small letters and
        // blanks between "ticket" and "by", so a line with a ticket number there does not match.
        size_t lines = std::distance(std::sregex_iterator(added.begin(), added.end(), own), std::sregex_iterator());
        // Exactly one line for a change, none for a refusal or a repeated change. A change logged
        // twice fails here even if its text is right.
        EXPECT_EQ(c.audit.empty() ? 0u : 1u, lines) << c.form << "\n" << added;
        if (!c.audit.empty()) {
            EXPECT_TRUE(Has(added, "AUDIT " + c.audit)) << c.form << "\n" << added;
        }
    }
    // Ticket 7 now points at 6, and 6 was moved to department 2 afterwards, so the later transfer
    // did not undo the merge.
    EXPECT_EQ("6", Value("SELECT mergedto FROM helvn_s_query WHERE qid = 7"));
    EXPECT_EQ("2", Value("SELECT deptid FROM helvn_s_query WHERE qid = 6"));
}

TEST_F(TicketActions, TwoClaimsOfOneTicketOneWins)
{
    StartWithAgents();
    Reply a, b;
    // Both requests run at the same time with different sessions. Each thread writes only its own
    // reply, and both are read after the joins, so no lock is needed.
    std::thread first([&] { a = As(pat, "40", "qid=1&assignaction=claim"); });
    std::thread second([&] { b = As(quinn, "40", "qid=1&assignaction=claim"); });
    first.join();
    second.join();
    // Adds two truth values. 0 would mean that nobody got the ticket, and 2 that both agents were
    // told it is theirs.
    int won = Has(a.body, "Ticket assigned to you.") + Has(b.body, "Ticket assigned to you.");
    EXPECT_EQ(1, won) << a.body.substr(0, 100) << "\n" << b.body.substr(0, 100);
    const Reply& lost = Has(a.body, "Ticket assigned to you.") ? b : a;
    // Lost at the store (both saw it unassigned), or after the winner's change was already visible.
    EXPECT_TRUE(lost.body == "OMASSIGN-ERR\nThis ticket was just assigned by someone else - refresh and try again." ||
                lost.body == "OMASSIGN-ERR\nYou do not have permission to reassign tickets.")
        << lost.body;
    // The owner must be Pat (4) or Quinn (5). Which of them wins depends on timing, so either is
    // accepted.
    std::string sid = Value("SELECT sid FROM helvn_s_query WHERE qid = 1");
    EXPECT_TRUE(sid == "4" || sid == "5") << sid;
}

TEST_F(TicketReply, SocialReplyIsSentIntoTheConversation)
{
    // The X API is a loopback fake with a certificate for its real name.
    hvtest::DbuTestFolder folder;
    hvtest::TestCa ca;
    std::string error;
    ASSERT_TRUE(ca.Create(folder.Path(), &error)) << error;
    hvtest::TestCertificate cert;
    // The certificate carries the real host name, so the service can check it as usual although
    // the connection ends at a local server.
    ASSERT_TRUE(ca.Issue("x", "DNS:api.x.com", false, &cert, &error)) << error;
    hvtest::FakeHttpServer api;
    ASSERT_TRUE(api.Start(cert.certFile, cert.keyFile, false, "", &error)) << error;
    api.SetReply("sent", 201, "{\"data\":{\"dm_event_id\":\"1\"}}");
    // The path holds the conversation id c7 from the socialthread row below. A message for another
    // conversation would not match this route.
    api.SetRoute("POST", "/2/dm_conversations/c7/messages", "sent");
    // Has to be set before Start, as the environment is handed over when the process starts. The
    // first entry sends connections for the real host and port to the fake server, and the second
    // names the test CA as trusted.
    extraEnv = {"HELVN_OUTBOUND_CONNECT_TO=api.x.com:443:" + api.Address() + ":" + std::to_string(api.Port()),
                "HELVN_MAIL_CAFILE=" + ca.CaFile()};
    TextBuffer token = {};
    token.AppendCStr("tok-agent");
    // Seals the text in place and returns 0 on success. The database gets only the sealed form,
    // which the service has to open before it can use the token.
    ASSERT_EQ(0, SealSecret(&token));
    // Copied out before Release gives the buffer back.
    std::string sealed = token.CStr();
    token.Release();
    Start([&] {
        AddTicket(7, {{"openchtype", "4"}});
        Sql("INSERT INTO helvn_s_socialchannel (chanid, adddate, isnotactive, displayorder, chantype, name, accountid, "
            "accesstoken, accesssecret, extraconfig, pollintervalsecs, deptid) VALUES (5, 1, 1, 0, 1, 'x', '9000', '" +
            sealed + "', '', '', 3600, 1)");
        // Ties ticket 7 to conversation c7 on channel 5. In the test with warnings the same kind
        // of row names a channel that does not exist, and sending fails.
        Sql("INSERT INTO helvn_s_socialthread (adddate, chanid, qid, platformthreadid, platformuserid, lastseenmsgid) "
            "VALUES (1, 5, 7, 'c7', 'u7', '')");
    });
    // The channel is marked inactive: a reply still goes through it.
    Reply r = Post39("qid=7&body=Thanks%20%22a%22");
    EXPECT_TRUE(Has(r.body, "Reply saved and sent to the social channel.")) << r.body.substr(0, 300);
    // A single request in total, so the reply was sent once and not repeated.
    ASSERT_EQ(1u, api.Requests().size());
    std::string raw = api.Requests()[0];
    EXPECT_TRUE(Has(raw, "Authorization: Bearer tok-agent\r\n")) << raw;
    // Everything after the empty line is the JSON body. The quotes the agent typed must arrive
    // escaped, or they would end the string early.
    EXPECT_EQ("{\"text\":\"Thanks \\\"a\\\"\"}", raw.substr(raw.find("\r\n\r\n") + 4));
    EXPECT_EQ(0u, sink.Messages().size());
    // The token travels in the request header only. The service's log must not contain it in the
    // clear, even though the call was made with it.
    EXPECT_FALSE(Has(hvtest::SlurpFile(proc->LogPath()), "tok-agent"));
}

}  // namespace
