// test_social_worker.cpp - the social sweep on SQLite against a loopback HTTPS
// fake speaking like the X and Graph APIs (certificates for the real host
// names from a test CA, reached through the outbound connect-to map), with
// the test clock: what is stored and how, cursors, routing, transport and
// database failures, and replies sent back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/hv_sealing.h"
#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "outbound/hv_outbound_route.h"
#include "outbound/hv_outbound_tls.h"
#include "outbound/hv_social_http.h"
#include "outbound/hv_social_reply.h"
#include "store/hv_worker_frame.h"
#include "tests/store/hv_store_race.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_fake_http.h"
#include "tests/support/hv_fault_store_test.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_manual_clock.h"
#include "tests/support/hv_stdout_capture.h"
#include "tests/support/hv_test_ca.h"
#include "workers/hv_scoped_row.h"
#include "workers/hv_social_abort.h"
#include "workers/hv_social_failures.h"
#include "workers/hv_social_intake.h"
#include "workers/hv_social_worker.h"
#include "workers/hv_worker_supervisor.h"

namespace {

using Backends = ::testing::Types<hvtest::SqliteBackend>;

// The exact path and query the X poll has to send. XPageBecomesTicketsOnce compares the whole
// request head with it, so even another order of the parameters or fields fails that test.
const char kXPath[] =
    "/2/dm_events?event_types=MessageCreate&dm_event.fields=id,text,created_at,sender_id,dm_conversation_id&max_"
    "results=100";

// SealSecret works in place: the buffer goes in with the plain text and comes out with the sealed
// form, which is copied out by length before Release. A failed seal is only an EXPECT, so the
// caller still gets a string back and the test goes on.
std::string Sealed(const std::string& plain)
{
    TextBuffer t{};
    t.Assign(plain.data(), static_cast<int32_t>(plain.size()));
    EXPECT_EQ(0, SealSecret(&t));
    std::string out(t.CStr(), static_cast<size_t>(t.Length()));
    t.Release();
    return out;
}

// Makes an SQL string literal by doubling each single quote, so it's becomes 'it''s'. The row
// helpers build their SQL by joining strings, so text from a test has to pass through here.
std::string Quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The text is pasted into the JSON as it is, so a caller that wants a quote or an accent writes
// the JSON escape itself. Every event has the same created_at, which leaves the id as the only
// thing that tells older from newer.
std::string XEvent(const std::string& id, const std::string& sender, const std::string& conversation,
                   const std::string& text)
{
    return "{\"id\":\"" + id + "\",\"event_type\":\"MessageCreate\",\"text\":\"" + text +
           "\",\"created_at\":\"2026-01-01T00:00:00.000Z\",\"sender_id\":\"" + sender + "\",\"dm_conversation_id\":\"" +
           conversation + "\"}";
}

// Joins the events in the order given, with a comma before all but the first. The tests list them
// newest first, so a page also checks that the sweep stores them the other way round.
std::string XPage(const std::vector<std::string>& events)
{
    std::string out = "{\"data\":[";
    for (size_t i = 0; i < events.size(); i++) out += (i ? "," : "") + events[i];
    return out + "],\"meta\":{\"result_count\":" + std::to_string(events.size()) + "}}";
}

// Here the time matters, unlike in XEvent: the Graph cursor expected in the tests is a
// created_time, not an id. The other arguments are pasted in without escaping too.
std::string GraphMessage(const std::string& id, const std::string& text, const std::string& from,
                         const std::string& name, const std::string& time)
{
    return "{\"id\":\"" + id + "\",\"message\":\"" + text + "\",\"from\":{\"id\":\"" + from + "\",\"name\":\"" + name +
           "\"},\"created_time\":\"" + time + "\"}";
}

// A conversation object with its id after its messages, so only a read at the
// object's own level finds it.
std::string GraphConversation(const std::string& id, const std::vector<std::string>& messages)
{
    std::string out = "{\"messages\":{\"data\":[";
    for (size_t i = 0; i < messages.size(); i++) out += (i ? "," : "") + messages[i];
    return out + "]},\"id\":\"" + id + "\"}";
}

// Wraps the conversations in one page with an empty paging object, so the page names no further
// one to fetch.
std::string GraphPage(const std::vector<std::string>& conversations)
{
    std::string out = "{\"data\":[";
    for (size_t i = 0; i < conversations.size(); i++) out += (i ? "," : "") + conversations[i];
    return out + "],\"paging\":{}}";
}

// The process trusts the CA file it first saw, so every suite shares one CA.
struct Certificates {
    // Declared before the CA and the certificates, so it is built before them and destroyed after
    // them. The servers are started with the paths of files made from it.
    hvtest::DbuTestFolder folder;
    hvtest::TestCa ca;
    hvtest::TestCertificate real, other;
    std::string error;
    bool ok = false;
    Certificates()
    {
        // The chain stops at the first step that fails, so error keeps that step's message and ok
        // stays false. The first certificate covers both real API hosts, the second a host that no
        // channel uses.
        ok = ca.Create(folder.Path(), &error) &&
             ca.Issue("social", "DNS:api.x.com,DNS:graph.facebook.com", false, &real, &error) &&
             ca.Issue("other", "DNS:other.example", false, &other, &error);
        // Set while the shared certificates are built, which SetUpTestSuite asks for before it
        // starts a server, so the path is in place before the first outbound connection of these
        // suites.
        setenv(HV_OUTBOUND_CA_FILE_ENV, ca.CaFile().c_str(), 1);
    }
};
const Certificates& Shared()
{
    // Built on the first call and kept until the process ends, so the second suite gets the same
    // CA and the certificate files stay on disk between suites.
    static Certificates certificates;
    return certificates;
}

// The full bytes expected for a reply, header order included. Content-Length comes from size(),
// which counts bytes and not characters: an e with an acute accent in UTF-8 adds two.
std::string Post(const std::string& path, const std::string& host, const std::string& token, const std::string& body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n" + body;
}

// The fixture for both suites. Three fake servers live as long as a suite, while the database, the
// clock, the configuration and the routes of api_ start afresh with each test. SocialRace derives
// from it and so uses the same static server pointers for the same backend; this works because
// suites run one after another and each one's set-up assigns them anew.
template <class B> class SocialWorker : public hvtest::FaultStoreTest<B> {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        const Certificates& c = Shared();
        ASSERT_TRUE(c.ok) << c.error;
        const hvtest::TestCertificate& real = c.real;
        const hvtest::TestCertificate& other = c.other;
        api_ = new hvtest::FakeHttpServer;
        ASSERT_TRUE(api_->Start(real.certFile, real.keyFile, false, "", &error)) << error;
        // Its certificate names only other.example, so a client that expects api.x.com has to
        // refuse it in the handshake. TokensHostsAndStops points the map here to show that.
        wrongName_ = new hvtest::FakeHttpServer;
        ASSERT_TRUE(wrongName_->Start(other.certFile, other.keyFile, false, "", &error)) << error;
        // Reached through the endpoint column of the AI hook row and not through the connect-to
        // map, so it needs no certificate for a real host name.
        ai_ = new hvtest::FakeHttpServer;
        ASSERT_TRUE(ai_->Start("", "", false, "", &error)) << error;
    }
    static void TearDownTestSuite()
    {
        // The variable belongs to the whole process. Left set, it would send later suites to the
        // port of a server deleted just below.
        unsetenv(HV_OUTBOUND_CONNECT_TO_ENV);
        delete api_;
        delete wrongName_;
        delete ai_;
    }
    static void MapTo(const hvtest::FakeHttpServer* server)
    {
        std::string target = server->Address() + ":" + std::to_string(server->Port());
        std::string map = std::string("api.x.com:443:") + target + ",graph.facebook.com:443:" + target;
        setenv(HV_OUTBOUND_CONNECT_TO_ENV, map.c_str(), 1);
    }
    void SetUp() override
    {
        hvtest::FaultStoreTest<B>::SetUp();
        // A failed ASSERT in the base class only leaves the base SetUp. Without this check the
        // lines below would go on to use a database that may not be open.
        if (this->HasFatalFailure()) return;
        MapTo(api_);
        api_->ClearRoutes();
        // One second keeps the transport failure cases short: a head that comes after 4000 ms is
        // already past the limit. Tests that need a patient client raise it themselves.
        SetSocialHttpHeadLimitMs(1000);
        // TokensHostsAndStops leaves the abort flag set through StopSocialWorker, and a set flag
        // would end the polls of the next test.
        SetSocialAbort(0);
        // Failed sweeps are counted per message up to ten. Counts left from an earlier test would
        // make a message be given up too soon.
        ResetIngestFailures();
        config_ = ServiceConfig{};
        // The sweep gets its configuration through this pointer, so a test can change config_
        // between two sweeps, as the routing test does with aisocroute.
        record_.context = &config_;
        support_ = AddDept("Support", 0);
    }
    void TearDown() override
    {
        SetSocialHttpHeadLimitMs(0);
        hvtest::FaultStoreTest<B>::TearDown();
    }

    std::string Value(const std::string& sql) { return this->Db().Value(sql); }
    // Returns the new id as text, ready to be joined into SQL. MAX(deptid) is the row just added
    // because the helper runs on the test's own thread, with no other insert in between.
    std::string AddDept(const std::string& name, int inactive)
    {
        EXPECT_TRUE(this->Db().Exec(
            "INSERT INTO helvn_s_dept (adddate, isnotactive, deptname, deptdesc, displayorder, deptflags) VALUES (1, " +
            std::to_string(inactive) + ", " + Quote(name) + ", '', 100, 0)"));
        return Value("SELECT MAX(deptid) FROM helvn_s_dept");
    }
    // Type 1 is polled at X, 2 at Messenger and 3 at Instagram. The token is stored just as given:
    // callers pass Sealed(...) for a working channel and plain text to get one whose token cannot
    // be opened.
    std::string AddChannel(int type, const std::string& account, const std::string& token, const std::string& deptid,
                           int interval = 0)
    {
        EXPECT_TRUE(this->Db().Exec(
            "INSERT INTO helvn_s_socialchannel (adddate, isnotactive, displayorder, chantype, name, accountid, "
            "accesstoken, accesssecret, extraconfig, pollintervalsecs, deptid) VALUES (1, 0, 0, " +
            std::to_string(type) + ", 'c', " + Quote(account) + ", " + Quote(token) + ", '', '', " +
            std::to_string(interval) + ", " + deptid + ")"));
        return Value("SELECT MAX(chanid) FROM helvn_s_socialchannel");
    }
    // Keywords are one comma-separated list, and all routes share displayorder 0. The tests
    // therefore use lists that do not overlap, so that no result depends on which route is tried
    // first.
    std::string AddRoute(const std::string& keywords, const std::string& deptid)
    {
        EXPECT_TRUE(this->Db().Exec(
            "INSERT INTO helvn_s_socialroute (adddate, isnotactive, displayorder, keywords, deptid) VALUES (1, 0, 0, " +
            Quote(keywords) + ", " + deptid + ")"));
        return Value("SELECT MAX(srid) FROM helvn_s_socialroute");
    }
    // A sweep a poll interval (120 s) after the last.
    int32_t Sweep()
    {
        // 121 s is just over the 120 s interval, so every call finds the channels due again.
        // Without the step a second sweep would have nothing to poll, and a 0 from it would prove
        // nothing.
        clock_.Advance(121000);
        return SweepSocialChannels(&record_, this->Store());
    }
    // The count comes back as text, like every Value, so tests compare it with "3" and not 3.
    // Without a condition, 1 = 1 counts the whole table.
    std::string Count(const std::string& table, const std::string& where = "1 = 1")
    {
        return Value("SELECT COUNT(*) FROM " + table + " WHERE " + where);
    }
    size_t AuditLines() { return this->LinesStarting("AUDIT social ingest").size(); }

    // Only this clock decides when a channel is due. Network limits run in real time, which is why
    // the stop test measures with steady_clock instead.
    hvtest::ManualClock clock_;
    ServiceConfig config_{};
    // Passed to the sweep directly; no worker thread is started on it in these tests, so every
    // sweep runs when the test calls for it.
    WorkerSupervisor record_;
    std::string support_;
    static hvtest::FakeHttpServer* api_;
    static hvtest::FakeHttpServer* wrongName_;
    static hvtest::FakeHttpServer* ai_;
};
// Static members of a class template need a definition outside the class. Each backend type gets
// its own three pointers, null until SetUpTestSuite fills them.
template <class B> hvtest::FakeHttpServer* SocialWorker<B>::api_ = nullptr;
template <class B> hvtest::FakeHttpServer* SocialWorker<B>::wrongName_ = nullptr;
template <class B> hvtest::FakeHttpServer* SocialWorker<B>::ai_ = nullptr;
TYPED_TEST_SUITE(SocialWorker, Backends);

TYPED_TEST(SocialWorker, XPageBecomesTicketsOnce)
{
    // An id of 700 digits, far longer than a real one. Its event is not stored and leaves one
    // audit line, while the older events after it on the page still come through.
    std::string longId(700, '7');
    // The newest DM has no text: the next event's text must not stand in.
    std::string page = XPage({
        "{\"id\":\"1700000000000000070\",\"event_type\":\"MessageCreate\",\"sender_id\":\"u3\","
        "\"dm_conversation_id\":\"c3\"}",
        XEvent("1700000000000000060", "u3", "c3", "third conversation"),
        XEvent("1700000000000000050", "9000", "c1", "our own answer"),
        XEvent("1700000000000000040", "u2", "c2", "Hello \\\"quoted\\\" \\u00e9"),
        XEvent(longId, "u1", "c1", "long id"),
        XEvent("1700000000000000020", "u1", "c1", "second dm"),
        XEvent("1700000000000000010", "u1", "c1", "first dm"),
    });
    this->api_->SetReply("xpage", 200, page);
    this->api_->SetRoute("GET", "/2/dm_events", "xpage");
    // The account id 9000 is also the sender of the event "our own answer". That is how the sweep
    // knows the channel's own messages and leaves them out.
    std::string chanid = this->AddChannel(1, "9000", Sealed("tok-X1"), this->support_);
    size_t before = this->api_->Requests().size();
    // Seven events are on the page. The account's own answer and the one with the long id drop
    // out, which leaves five.
    EXPECT_EQ(5, this->Sweep());
    // The same page is served again twice. Nothing may be stored a second time, although each
    // sweep does ask the API, as the three requests counted below show.
    EXPECT_EQ(0, this->Sweep());
    EXPECT_EQ(0, this->Sweep());

    EXPECT_EQ("3", this->Count("helvn_s_query"));
    // One ticket per conversation and not per message: c1, c2 and c3 give three tickets for five
    // messages. The second count pins the subject, channel type and department on all of them.
    EXPECT_EQ("3", this->Count("helvn_s_query",
                               "subject = 'Social message' AND openchtype = 4 AND deptid = " + this->support_));
    EXPECT_EQ("5", this->Count("helvn_s_message"));
    EXPECT_EQ("1", this->Count("helvn_s_message", "textcontent = 'third conversation'"));
    EXPECT_EQ("1", this->Count("helvn_s_message", "textcontent = ''"));
    std::string c1 = this->Value("SELECT qid FROM helvn_s_socialthread WHERE platformthreadid = 'c1'");
    auto messages =
        this->Db().Query("SELECT msgtype, textcontent, email FROM helvn_s_message WHERE qid = " + c1 + " ORDER BY mid");
    ASSERT_EQ(2u, messages.size());
    // The page lists "second dm" before "first dm", but ordered by mid they come out oldest first,
    // so a ticket reads in the order it was written. The address is made from the sender id and
    // the platform.
    EXPECT_EQ(std::vector<std::string>({"100", "first dm", "social.u1@x.invalid"}), messages[0]);
    EXPECT_EQ(std::vector<std::string>({"100", "second dm", "social.u1@x.invalid"}), messages[1]);
    EXPECT_EQ("Hello \"quoted\" \xc3\xa9",
              this->Value("SELECT m.textcontent FROM helvn_s_message m JOIN helvn_s_socialthread t ON t.qid = m.qid "
                          "WHERE t.platformthreadid = 'c2'"));
    EXPECT_EQ("social.u3@x.invalid",
              this->Value("SELECT a.loginemail FROM helvn_s_asker a JOIN helvn_s_query q ON q.aid = a.aid JOIN "
                          "helvn_s_socialthread t ON t.qid = q.qid WHERE t.platformthreadid = 'c3'"));
    // The cursor is the newest normal id, although that event came first on the page and was
    // stored last. The 700-digit id is the larger number, yet it must not become the cursor, or
    // later messages would all look old.
    EXPECT_EQ("1700000000000000070",
              this->Value("SELECT pollcursor FROM helvn_s_socialpollstate WHERE chanid = " + chanid));
    EXPECT_EQ("0", this->Count("helvn_s_message", "textcontent = 'our own answer'"));
    EXPECT_EQ(1u, this->AuditLines());

    auto requests = this->api_->Requests();
    ASSERT_EQ(before + 3, requests.size());
    EXPECT_EQ(std::string("GET ") + kXPath +
                  " HTTP/1.1\r\nHost: api.x.com\r\nAccept: application/json\r\nAuthorization: Bearer "
                  "tok-X1\r\nConnection: close\r\n\r\n",
              requests[before]);
    EXPECT_EQ(1u, this->LinesStarting("Social(" + chanid + "): ingested 5 message(s)").size());
}

TYPED_TEST(SocialWorker, GraphConversationsFollowCursorsAndMerges)
{
    // The page's own message m3 is the newest, and m2 has no text and its keys in another order.
    // So m2 shows both that fields are found by name and that a missing text is not borrowed from
    // a neighbour.
    std::string page = GraphPage({GraphConversation(
        "t_1", {GraphMessage("m3", "from the page", "page1", "Page", "2026-01-01T10:00:03+0000"),
                "{\"from\":{\"name\":\"Ann Lee\",\"id\":\"u9\"},\"id\":\"m2\",\"created_time\":\"2026-01-01T10:00:"
                "02+0000\"}",
                GraphMessage("m1", "first", "u9", "Ann Lee", "2026-01-01T10:00:01+0000")})});
    this->api_->SetReply("gpage", 200, page);
    this->api_->SetRoute("GET", "/v19.0/page1/conversations", "gpage");
    this->api_->SetReply(
        "gig", 200,
        GraphPage({GraphConversation("t_9", {GraphMessage("i1", "insta", "u7", "Solo", "2026-01-01T09:00:00+0000")})}));
    this->api_->SetRoute("GET", "/v19.0/ig1/conversations", "gig");
    std::string messenger = this->AddChannel(2, "page1", Sealed("tok-M"), this->support_);
    std::string instagram = this->AddChannel(3, "ig1", Sealed("tok-I"), this->support_);
    size_t before = this->api_->Requests().size();
    // m1 and m2 from the first channel and i1 from the second. m3 was sent by page1, the channel's
    // own account, and is left out.
    EXPECT_EQ(3, this->Sweep());

    auto requests = this->api_->Requests();
    ASSERT_EQ(before + 2, requests.size());
    // Joined into one string because the test does not care which of the two channels is polled
    // first.
    std::string both = requests[before] + requests[before + 1];
    EXPECT_NE(std::string::npos,
              both.find("GET /v19.0/page1/conversations?platform=messenger&fields=id,messages.limit(25){id,message,"
                        "from,created_time} HTTP/1.1\r\nHost: graph.facebook.com\r\n"));
    EXPECT_NE(std::string::npos, both.find("GET /v19.0/ig1/conversations?platform=instagram&"));
    std::string t1 = this->Value("SELECT qid FROM helvn_s_socialthread WHERE platformthreadid = 't_1'");
    std::string t9 = this->Value("SELECT qid FROM helvn_s_socialthread WHERE platformthreadid = 't_9'");
    auto rows = this->Db().Query(
        "SELECT textcontent, firstname, lastname, email FROM helvn_s_message WHERE qid = " + t1 + " ORDER BY mid");
    ASSERT_EQ(2u, rows.size());
    // The message that opens the ticket has the name split into first and last, unlike the one
    // added after it.
    EXPECT_EQ(std::vector<std::string>({"first", "Ann", "Lee", "social.u9@messenger.invalid"}), rows[0]);
    // The message without text is stored without one: no other message's text
    // stands in. An added message carries the sender's name whole.
    EXPECT_EQ(std::vector<std::string>({"", "Ann Lee", "", "social.u9@messenger.invalid"}), rows[1]);
    // The cursor stands at m2's time, 10:00:02, and not at 10:00:03 of the page's own m3: a
    // message that is left out does not move it.
    EXPECT_EQ("2026-01-01T10:00:02+0000",
              this->Value("SELECT lastseenmsgid FROM helvn_s_socialthread WHERE platformthreadid = 't_1'"));
    EXPECT_EQ("social.u7@instagram.invalid", this->Value("SELECT email FROM helvn_s_message WHERE qid = " + t9));
    // A name of one word goes into the first name and leaves the last name empty.
    EXPECT_EQ("Solo", this->Value("SELECT firstname FROM helvn_s_message WHERE qid = " + t9));
    EXPECT_EQ("", this->Value("SELECT lastname FROM helvn_s_message WHERE qid = " + t9));
    EXPECT_EQ("1", this->Count("helvn_s_socialpollstate", "chanid = " + messenger));
    EXPECT_EQ("1", this->Count("helvn_s_socialpollstate", "chanid = " + instagram));

    // t_1's ticket merged into t_9's: later messages go to the survivor, and
    // a second message of the cursor's own second is not lost.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET mergedto = " + t9 + " WHERE qid = " + t1));
    this->api_->SetReply("gpage", 200,
                         GraphPage({GraphConversation(
                             "t_1", {GraphMessage("m4", "after merge", "u9", "Ann Lee", "2026-01-01T10:00:04+0000"),
                                     GraphMessage("m2", "", "u9", "Ann Lee", "2026-01-01T10:00:02+0000")})}));
    // m2 is offered again with exactly the cursor's time and must be known as already stored, so
    // only m4 counts.
    EXPECT_EQ(1, this->Sweep());
    this->api_->SetReply(
        "gpage", 200,
        GraphPage({GraphConversation(
            "t_1", {GraphMessage("m5", "same second", "u9", "Ann Lee", "2026-01-01T10:00:04+0000"),
                    GraphMessage("m4", "after merge", "u9", "Ann Lee", "2026-01-01T10:00:04+0000")})}));
    // m4 and m5 share the second 10:00:04. Time alone would either lose m5 or store m4 twice, so
    // the message id has to decide.
    EXPECT_EQ(1, this->Sweep());
    // The thread row itself now points to the surviving ticket, so the merge does not have to be
    // followed anew for each message.
    EXPECT_EQ(t9, this->Value("SELECT qid FROM helvn_s_socialthread WHERE platformthreadid = 't_1'"));
    // i1 from the first sweep, then m4 and m5, which arrived in t_1 after the merge. The two older
    // messages of t_1 stay with their own ticket.
    EXPECT_EQ("3", this->Count("helvn_s_message", "qid = " + t9));
    EXPECT_EQ("1", this->Count("helvn_s_message", "textcontent = 'after merge'"));
    EXPECT_EQ("1", this->Count("helvn_s_message", "textcontent = 'same second'"));
    EXPECT_EQ("2", this->Count("helvn_s_query"));
}

TYPED_TEST(SocialWorker, TransportFailuresStoreNothingUntilAGoodAnswer)
{
    std::string page =
        XPage({XEvent("1700000000000000200", "u2", "c2", "two"), XEvent("1700000000000000100", "u1", "c1", "one")});
    this->api_->SetRoute("GET", "/2/dm_events", "xpage");
    std::string chanid = this->AddChannel(1, "9000", Sealed("tok-secret-77"), this->support_);
    // Each case spoils the answer in one way, by status, timing, a cut body or the JSON itself. An
    // empty line means that no log line is checked for that case.
    struct Case {
        int status;
        std::string body, mode, line;
    } cases[] = {
        {500, page, "", "Social(X " + chanid + "): dm poll status 500"},
        {200, page, "late=4000", "Social(X " + chanid + "): dm poll status 0 - no response"},
        {200, page, "stall", "Social(X " + chanid + "): dm poll status 0 - no response"},
        {200, page, "cut", "Social(X " + chanid + "): the dm poll answer is not complete JSON - nothing stored"},
        {200, page.substr(0, page.size() - 3), "", "Social(X " + chanid + "): the dm poll answer is not complete JSON"},
        {401, "{\"title\":\"Unauthorized\",\"status\":401}", "", "Social(X " + chanid + "): dm poll status 401"},
        {200, "{\"errors\":[{\"id\":\"1\",\"text\":\"x\",\"dm_conversation_id\":\"c\"}]}", "", ""},
    };
    hvtest::StdoutCapture out;
    for (auto& c : cases) {
        SCOPED_TRACE(c.mode + " " + std::to_string(c.status));
        // Two cases log the same "no response" line. Clearing first makes the count of one hold
        // for the current case alone.
        this->ClearLines();
        this->api_->SetReply("xpage", c.status, c.body, c.mode);
        // The broken answers hold whole events, for instance the page without its last three
        // characters. Storing those and moving the cursor could lose the rest, so an answer counts
        // only when all of it is there.
        EXPECT_EQ(0, this->Sweep());
        EXPECT_EQ("0", this->Count("helvn_s_message"));
        EXPECT_EQ("0", this->Count("helvn_s_socialmsgid"));
        if (!c.line.empty()) EXPECT_EQ(1u, this->LinesStarting(c.line).size());
    }
    this->api_->SetReply("xpage", 200, page);
    // Both messages arrive now, which shows that none of the failed polls moved the cursor past
    // them.
    EXPECT_EQ(2, this->Sweep());
    EXPECT_EQ("2", this->Count("helvn_s_message"));
    // A key row with a mid other than 0 is a claim that was finished with its message. Two such
    // rows match the two stored messages.
    EXPECT_EQ("2", this->Count("helvn_s_socialmsgid", "mid <> 0"));
    // The token never reaches a line.
    EXPECT_EQ(std::string::npos, out.Text().find("tok-secret-77"));
    for (auto& line : this->Lines()) EXPECT_EQ(std::string::npos, line.find("tok-secret-77"));
}

TYPED_TEST(SocialWorker, TokensHostsAndStops)
{
    this->api_->SetReply("xpage", 200, XPage({XEvent("1700000000000000001", "u1", "c1", "hi")}));
    this->api_->SetRoute("GET", "/2/dm_events", "xpage");
    size_t before = this->api_->Requests().size();
    std::string unsealed = this->AddChannel(1, "9000", "NOT-SEALED-TOKEN", this->support_);
    std::string empty = this->AddChannel(1, "9000", "", this->support_);
    EXPECT_EQ(0, this->Sweep());
    // Both channels are skipped before any connection is made, so a token that cannot be opened is
    // not sent as it stands.
    EXPECT_EQ(before, this->api_->Requests().size());
    EXPECT_EQ(1u,
              this->LinesStarting("Social(" + unsealed + "): the access token could not be opened; skipping").size());
    EXPECT_EQ(1u, this->LinesStarting("Social(" + empty + "): no access token configured; skipping").size());
    // The two skipped channels go, so the sweeps below deal with a single channel.
    ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_socialchannel"));

    // A certificate for another host: nothing is read.
    std::string chanid = this->AddChannel(1, "9000", Sealed("tok"), this->support_);
    this->MapTo(this->wrongName_);
    this->ClearLines();
    EXPECT_EQ(0, this->Sweep());
    EXPECT_EQ("0", this->Count("helvn_s_message"));
    EXPECT_EQ(1u, this->LinesStarting("Social(X " + chanid + "): dm poll status 0 - connect failed - ").size());
    this->MapTo(this->api_);

    // A stop while the head is late ends the poll at once, not when the head comes.
    SetSocialHttpHeadLimitMs(20000);
    // The head comes after 10 s and the client would wait up to 20 s. A sweep that ends within the
    // 5 s checked below can therefore only have been ended by the stop, not by the answer or the
    // limit.
    this->api_->SetReply("xpage", 200, XPage({XEvent("1700000000000000001", "u1", "c1", "hi")}), "late=10000");
    // The clock is moved here because the thread calls SweepSocialChannels directly and not Sweep.
    this->clock_.Advance(121000);
    auto started = std::chrono::steady_clock::now();
    std::thread sweep([this] { SweepSocialChannels(&this->record_, this->Store()); });
    ASSERT_TRUE(this->api_->WaitForRequests(this->api_->Requests().size() + 1, 120000));
    WorkerSupervisor never;
    StopSocialWorker(&never);  // sets the social abort flag
    sweep.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ("0", this->Count("helvn_s_message"));
}

TYPED_TEST(SocialWorker, DatabaseStepFailuresKeepMessagesExactlyOnce)
{
    this->api_->SetReply("xpage", 200, XPage({XEvent("1700000000000000001", "u1", "c1", "hello")}));
    this->api_->SetRoute("GET", "/2/dm_events", "xpage");
    std::string chanid = this->AddChannel(1, "9000", Sealed("tok"), this->support_);
    // The key mark fails once, after the ticket was created in the same
    // transaction: nothing of it stays, the next sweep stores it once.
    hvtest::FaultRule mark;
    // The key is inserted first and updated with the message's mid at the end. Failing that update
    // breaks the transaction at its last step, when the ticket, thread and key rows all exist and
    // have to be rolled back together.
    mark.kind = hvtest::FaultKind::Update;
    mark.sqlPrefix = "UPDATE helvn_s_socialmsgid";
    mark.action = hvtest::FaultAction::Transient;
    this->Faults().Add(mark);
    EXPECT_EQ(0, this->Sweep());
    EXPECT_EQ("0", this->Count("helvn_s_query"));
    EXPECT_EQ("0", this->Count("helvn_s_socialthread"));
    EXPECT_EQ("0", this->Count("helvn_s_socialmsgid"));
    EXPECT_EQ(1u, this->LinesStarting("Social(" + chanid +
                                      "): a database step failed for an inbound message - it is "
                                      "offered again next sweep (1 of 10)")
                      .size());
    EXPECT_EQ(1, this->Sweep());
    EXPECT_EQ("1", this->Count("helvn_s_query"));
    EXPECT_EQ("1", this->Count("helvn_s_message"));

    // A step that always fails: nine sweeps defer, the tenth gives up.
    this->Faults().Clear();
    this->api_->SetReply("xpage", 200, XPage({XEvent("1700000000000000009", "u5", "c5", "stuck")}));
    hvtest::FaultRule claim;
    claim.kind = hvtest::FaultKind::Insert;
    claim.sqlPrefix = "INSERT INTO helvn_s_socialmsgid";
    // Zero sets no limit on how often the rule fires, so it holds for all ten sweeps below.
    claim.times = 0;
    claim.action = hvtest::FaultAction::Transient;
    this->Faults().Add(claim);
    for (int i = 1; i <= 9; i++) {
        EXPECT_EQ(0, this->Sweep());
        // The cursor has to stay at the older id while the message is deferred; moved on, the next
        // sweep would not be offered it again.
        EXPECT_EQ("1700000000000000001",
                  this->Value("SELECT pollcursor FROM helvn_s_socialpollstate WHERE chanid = " + chanid));
    }
    EXPECT_EQ(0u, this->AuditLines());
    // The tenth failure still stores nothing, but now the cursor passes the message and an audit
    // line records the skip. Otherwise one message that cannot be stored would hold up its channel
    // for good.
    EXPECT_EQ(0, this->Sweep());
    EXPECT_EQ(1u, this->LinesStarting("AUDIT social ingest: a message on channel " + chanid +
                                      " failed 10 sweeps in a row - skipped")
                      .size());
    EXPECT_EQ("1700000000000000009",
              this->Value("SELECT pollcursor FROM helvn_s_socialpollstate WHERE chanid = " + chanid));
    EXPECT_EQ("1", this->Count("helvn_s_query"));
}

TYPED_TEST(SocialWorker, RoutingByKeywordsAiAndDefault)
{
    std::string billing = this->AddDept("Billing", 0);
    std::string sales = this->AddDept("Sales", 0);
    std::string old = this->AddDept("Old", 1);
    // This keyword belongs to an inactive department. Conversation k2 contains the word, yet has
    // to end in Support, the channel's own department.
    this->AddRoute(" legacy ,\t", old);
    this->AddRoute("refund, Invoice", billing);
    ASSERT_TRUE(this->Db().Exec(
        "INSERT INTO helvn_s_aihook (adddate, isnotactive, displayorder, name, hooktype, endpoint, authheader, "
        "instructions, providertype, model, apikey, groundctx, productbrief) VALUES (1, 0, 0, 'r', 1, " +
        Quote(this->ai_->Url("/r/ai")) + ", '', 'ignored', 2, '', " + Quote(Sealed("sk-1")) + ", 0, '')"));
    std::string chanid = this->AddChannel(1, "", Sealed("tok"), this->support_);
    this->api_->SetRoute("GET", "/2/dm_events", "xpage");
    auto answer = [](const std::string& text) {
        return "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":\"" + text + "\"}}]}";
    };
    // Finds the department through the thread row, so it also shows that the conversation is tied
    // to the ticket that was routed.
    auto deptOf = [this](const std::string& conversation) {
        return this->Value("SELECT q.deptid FROM helvn_s_query q JOIN helvn_s_socialthread t ON t.qid = q.qid WHERE "
                           "t.platformthreadid = " +
                           Quote(conversation));
    };
    // With ai 0 only keywords count: INVOICE matches the keyword Invoice whatever the case. With
    // ai 1 the reply "billing." still finds Billing despite the small letter and the full stop,
    // while " none " and "Nobody" both fall back to Support.
    struct Case {
        int ai;
        std::string reply, conversation, text, dept;
    } cases[] = {
        {0, "", "k1", "Need an INVOICE copy", billing},      {0, "", "k2", "a Legacy question", this->support_},
        {1, "billing.", "a1", "where is my money", billing}, {1, " none ", "a2", "hello there", this->support_},
        {1, "Nobody", "a3", "hello again", this->support_},
    };
    // Raised before each event, so every message is newer than the channel's cursor. An id at or
    // below it would be taken as already seen and the sweep would return 0.
    int64_t id = 1700000000000000000;
    for (auto& c : cases) {
        SCOPED_TRACE(c.conversation);
        this->config_.aisocroute = static_cast<uint32_t>(c.ai);
        this->ai_->SetReply("ai", 200, answer(c.reply));
        this->api_->SetReply("xpage", 200,
                             XPage({XEvent(std::to_string(++id), "s" + c.conversation, c.conversation, c.text)}));
        EXPECT_EQ(1, this->Sweep());
        EXPECT_EQ(c.dept, deptOf(c.conversation));
    }
    // A reply of none is a proper answer and logs nothing; a name that fits no department is
    // logged once.
    EXPECT_EQ(0u, this->LinesStarting("Social: AI routing reply matched no active department (\" none").size());
    EXPECT_EQ(1u, this->LinesStarting("Social: AI routing reply matched no active department (\"Nobody\")").size());

    // Eight AI calls per sweep; the ninth new conversation takes the channel's default.
    this->config_.aisocroute = 1;
    this->ai_->SetReply("ai", 200, answer("Sales"));
    std::vector<std::string> events;
    // Listed newest first, so b1 has the lowest id and is handled first. The AI calls therefore go
    // to b1 up to b8, and b9 and b10 are the ones left over.
    for (int i = 10; i >= 1; i--)
        events.push_back(XEvent(std::to_string(id + i), "b" + std::to_string(i), "b" + std::to_string(i), "route me"));
    this->api_->SetReply("xpage", 200, XPage(events));
    size_t calls = this->ai_->Requests().size();
    EXPECT_EQ(10, this->Sweep());
    EXPECT_EQ(calls + 8, this->ai_->Requests().size());
    // Sales comes only from the AI reply and Support only from the channel, so the department
    // shows which way each conversation was routed.
    for (int i = 1; i <= 10; i++) EXPECT_EQ(i <= 8 ? sales : this->support_, deptOf("b" + std::to_string(i))) << i;
    (void)chanid;
}

TYPED_TEST(SocialWorker, RepliesGoBackThroughTheChannel)
{
    std::string x = this->AddChannel(1, "9000", Sealed("tok-x"), this->support_);
    std::string graph = this->AddChannel(2, "page1", Sealed("tok-g"), this->support_);
    std::string unsealed = this->AddChannel(1, "9000", "NOT-SEALED", this->support_);
    std::string badAccount = this->AddChannel(2, "a/b", Sealed("tok"), this->support_);
    // Writes only the thread row, with no ticket behind it: for the reply the qid just has to lead
    // to a channel, a conversation and a user.
    auto thread = [this](const std::string& chanid, int qid, const std::string& conversation, const std::string& user) {
        EXPECT_TRUE(this->Db().Exec("INSERT INTO helvn_s_socialthread (adddate, chanid, qid, platformthreadid, "
                                    "platformuserid, lastseenmsgid) VALUES (1, " +
                                    chanid + ", " + std::to_string(qid) + ", " + Quote(conversation) + ", " +
                                    Quote(user) + ", '')"));
    };
    thread(x, 1, "c201", "u1");
    thread(graph, 2, "t_2", "u1");
    thread(graph, 3, "t_3", "u1");
    thread(x, 4, "c500", "u1");
    thread(x, 5, "c-closed", "u1");
    // No channel has the id 999, so this thread stands for one whose channel is gone.
    thread("999", 6, "c6", "u1");
    thread(unsealed, 7, "c7", "u1");
    // The conversation id becomes part of the request path, where a slash would change which
    // resource is addressed. The reply must be refused instead; the account id a/b covers the same
    // for Graph.
    thread(x, 8, "a/b", "u1");
    thread(badAccount, 9, "t_9", "u1");
    auto& api = *this->api_;
    api.SetReply("x201", 201, "{\"data\":{\"dm_event_id\":\"1\"}}");
    api.SetReply("g200", 200, "{\"recipient_id\":\"u1\",\"message_id\":\"mid.1\"}");
    api.SetReply("g400", 400, "{\"error\":{\"message\":\"(#100) No matching user\",\"type\":\"OAuthException\"}}");
    api.SetReply("x500", 500, "{\"detail\":\"oops\"}");
    api.SetRoute("POST", "/2/dm_conversations/c201/", "x201");
    api.SetRoute("POST", "/2/dm_conversations/c500/", "x500");
    api.SetRoute("POST", "/v19.0/page1/messages", "g200");

    // Holds what JSON must escape, a quote, a backslash, CR and LF, and two multi-byte characters
    // that go out as plain UTF-8. The expected Content-Length counts their bytes.
    std::string tricky = "Say \"hi\" \\ now\r\nline two \xc3\xa9\xe2\x82\xac";
    struct Case {
        int qid;
        // An empty result means the reply is expected to succeed; otherwise it is the beginning of
        // the expected reason. An empty request means the sent bytes are not compared.
        std::string text, result, request;
        bool closedPort = false;
        std::string route;
    } cases[] = {
        {1, tricky, "",
         Post("/2/dm_conversations/c201/messages", "api.x.com", "tok-x",
              "{\"text\":\"Say \\\"hi\\\" \\\\ now\\r\\nline two \xc3\xa9\xe2\x82\xac\"}")},
        {2, "hi", "",
         Post("/v19.0/page1/messages", "graph.facebook.com", "tok-g",
              "{\"recipient\":{\"id\":\"u1\"},\"message\":{\"text\":\"hi\"}}")},
        {3, "hi", "provider error: (#100) No matching user", "", false, "g400"},
        {4, "hi", "send failed (status 500)", ""},
        {5, "hi", "send failed - connect failed - ", "", true},
        {6, "hi", "channel not found", ""},
        {7, "hi", "channel access token could not be opened", ""},
        {8, "hi", "send failed - invalid conversation or account id", ""},
        {9, "hi", "send failed - invalid conversation or account id", ""},
        {10, "hi", "no social thread for this ticket", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.qid);
        // Cases 2 and 3 use the same account and so the same path. Changing the route between them
        // gives first a success and then an error, so the order of the cases matters.
        if (!c.route.empty()) api.SetRoute("POST", "/v19.0/page1/messages", c.route);
        if (c.closedPort) {
            // Nothing listens on a port that was just found free, so the connection itself fails.
            // The map names only the X host, which is enough because case 5 replies through an X
            // channel.
            std::string map = "api.x.com:443:127.0.0.1:" + std::to_string(hvtest::FreeLoopbackPort());
            setenv(HV_OUTBOUND_CONNECT_TO_ENV, map.c_str(), 1);
        }
        TextBuffer text{}, reason{};
        text.AppendCStr(c.text.c_str());
        size_t before = api.Requests().size();
        int sent = SendSocialReply(this->Store(), &text, static_cast<uint64_t>(c.qid), &reason);
        std::string why = reason.CStr();
        text.Release();
        reason.Release();
        // Undoes the closed port. The cases after it must fail for their own reasons and not
        // because the server cannot be reached.
        this->MapTo(this->api_);
        EXPECT_EQ(c.result.empty() ? 1 : 0, sent) << why;
        // Only the beginning is compared, because the end of a connect failure depends on the
        // system. For a success both sides are empty, and the check of sent above does the work.
        EXPECT_EQ(c.result, why.substr(0, c.result.size()));
        if (!c.request.empty()) {
            ASSERT_EQ(before + 1, api.Requests().size());
            EXPECT_EQ(c.request, api.Requests().back());
        }
        // Case 5 cannot connect, and the cases after it are refused before anything is sent, so
        // the server's count must not move.
        if (c.qid >= 5) EXPECT_EQ(before, api.Requests().size());
    }
    TextBuffer reason{};
    EXPECT_EQ(0, SendSocialReply(this->Store(), nullptr, 1, &reason));
    EXPECT_STREQ("bad args", reason.CStr());
    reason.Release();
}

TYPED_TEST(SocialWorker, LongAnswersAreCutWithTheirStatus)
{
    // The body is larger than kSocialAnswerLimit. The answer must be cut to exactly the limit and
    // the call still return 404, not be turned into a transport failure.
    this->api_->SetReply("big", 404, std::string(1100000, 'b'));
    this->api_->SetRoute("GET", "/big", "big");
    SetSocialHttpHeadLimitMs(20000);
    TextBuffer header{}, answer{}, error{};
    header.AppendCStr("Authorization: Bearer t");
    EXPECT_EQ(404, SocialHttpGet(kXApiHost, "/big", &header, &answer, &error, nullptr)) << error.CStr();
    EXPECT_EQ(kSocialAnswerLimit, answer.Length());
    // A control byte never reaches the request head.
    size_t before = this->api_->Requests().size();
    // The line break in the path would start a header line of its own. The call returns 0 without
    // sending a request, and reuses the same buffers, so error now holds only the new reason.
    EXPECT_EQ(0, SocialHttpGet(kXApiHost, "/big\r\nX: y", &header, &answer, &error, nullptr));
    EXPECT_STREQ("invalid request", error.CStr());
    EXPECT_EQ(before, this->api_->Requests().size());
    for (TextBuffer* t : {&header, &answer, &error}) t->Release();
}

// Two services on one database sweep the same inbox at the same moment.
template <class B> class SocialRace : public SocialWorker<B> {
};
// Takes the store tests' own list of backends, not the SQLite-only list of SocialWorker, because
// how two connections collide depends on the database.
TYPED_TEST_SUITE(SocialRace, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(SocialRace, TwoSweepsStoreEachMessageOnce)
{
    std::vector<std::string> events;
    // (i + 1) / 2 pairs the messages: 1 and 2 go to c1, 19 and 20 to c10. Twenty messages
    // therefore make ten tickets, with two messages competing for each.
    for (int i = 20; i >= 1; i--)
        events.push_back(XEvent(std::to_string(1700000000000000000LL + i), "u" + std::to_string((i + 1) / 2),
                                "c" + std::to_string((i + 1) / 2), "dm " + std::to_string(i)));
    this->api_->SetReply("xpage", 200, XPage(events));
    this->api_->SetRoute("GET", "/2/dm_events", "xpage");
    this->AddChannel(1, "9000", Sealed("tok"), this->support_);
    hvtest::SecondStore second(&this->Db(), hvtest::FaultStoreTest<TypeParam>::kBackEnd);
    ASSERT_TRUE(second.Ok());
    ASSERT_EQ(0, second.get()->LoadConfiguration());
    // Moved once, before the threads start, so both sweeps find the channel due at the same time.
    // Sweep would move the shared clock from each thread.
    this->clock_.Advance(121000);
    WorkerSupervisor other;
    other.context = &this->config_;
    // The return values are ignored, since timing decides which sweep stores which message. Only
    // the totals after the further sweeps are fixed.
    hvtest::RunTogether([&] { SweepSocialChannels(&this->record_, this->Store()); },
                        [&] { SweepSocialChannels(&other, second.get()); });
    // What one of them deferred is taken up by the next sweeps.
    for (int i = 0; i < 3; i++) this->Sweep();
    EXPECT_EQ("20", this->Count("helvn_s_message"));
    EXPECT_EQ("10", this->Count("helvn_s_query"));
    EXPECT_EQ("10", this->Count("helvn_s_socialthread"));
    EXPECT_EQ("20", this->Count("helvn_s_socialmsgid", "mid <> 0"));
    // Every text is different, so a text found twice is a message stored twice. This catches a
    // duplicate that a lost message would hide in the plain count of 20.
    EXPECT_EQ("0", this->Value("SELECT COUNT(*) FROM (SELECT textcontent FROM helvn_s_message GROUP BY textcontent "
                               "HAVING COUNT(*) > 1) d"));
}

// Two services each take a different first message of one new conversation
// at the same moment: the conversation still gets one ticket.
TYPED_TEST(SocialRace, OneNewConversationGetsOneTicket)
{
    std::string chanid = this->AddChannel(1, "9000", Sealed("tok"), this->support_);
    hvtest::SecondStore second(&this->Db(), hvtest::FaultStoreTest<TypeParam>::kBackEnd);
    ASSERT_TRUE(second.Ok());
    ASSERT_EQ(0, second.get()->LoadConfiguration());
    ScopedRow<SocialChannelRow> channel;
    ASSERT_EQ(1, this->Store()->ReadSocialChannelById(static_cast<uint32_t>(std::stoul(chanid)), channel.get()));
    TextBuffer text{};
    text.AppendCStr("race");
    // Skips the poll and offers one message directly, so both threads meet at the creation of the
    // ticket. The message only borrows its pointers: the strings, the row and the text must
    // outlive the call. Each call has its own counter, so the threads do not share it.
    auto offer = [&](SupportStore* store, const std::string& conversation, const std::string& id) {
        int32_t counter = 0;
        SocialMessage m;
        m.channel = channel.get();
        m.threadId = conversation.c_str();
        m.senderId = "u1";
        m.senderName = "u1";
        m.messageId = id.c_str();
        m.timeText = "2026-01-01T00:00:00.000Z";
        m.text = &text;
        m.counter = &counter;
        return IngestSocialMessage(&m, store, &this->config_);
    };
    for (int i = 1; i <= 10; i++) {
        std::string conversation = "r" + std::to_string(i);
        // In round 1 the ids are 1001 and 2001. Because they differ, the message key cannot settle
        // the race, and the two can only collide over the thread and its ticket.
        std::string a = std::to_string(1000 + i), b = std::to_string(2000 + i);
        int first = -1, other = -1;
        hvtest::RunTogether([&] { first = offer(this->Store(), conversation, a); },
                            [&] { other = offer(second.get(), conversation, b); });
        // A deferred one is offered again, as the next sweep would.
        if (first == 0) EXPECT_EQ(1, offer(this->Store(), conversation, a));
        if (other == 0) EXPECT_EQ(1, offer(this->Store(), conversation, b));
    }
    text.Release();
    // Ten rounds with two messages each: one ticket and one thread per conversation, and all
    // twenty messages kept.
    EXPECT_EQ("10", this->Count("helvn_s_query"));
    EXPECT_EQ("10", this->Count("helvn_s_socialthread"));
    EXPECT_EQ("20", this->Count("helvn_s_message"));
}

}  // namespace
