// The agent notification worker on SQLite files and MariaDB with the test
// clock and the aiosmtpd sink (STARTTLS with the test CA, AUTH): the mail as
// composed and as received, the skips, the retry schedule against a stopped
// sink, a password that does not open, no usable channel, stale claims,
// retention, and a failing channel's other rows.
#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/hv_sealing.h"
#include "core/hv_service_config.h"
#include "db/hv_support_store.h"
#include "mail/hv_mail_stream.h"
#include "tests/store/hv_ticket_test_input.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_manual_clock.h"
#include "tests/support/hv_smtp_sink.h"
#include "tests/support/hv_test_ca.h"
#include "workers/hv_notify_worker.h"

namespace {

// Start of the test time line. Row and Sweep take offsets in seconds from here and Outcome
// subtracts it again, so expected strings carry small numbers: a nextattempt of kT0 + 60 reads as
// 60.
constexpr int64_t kT0 = 1767225600;

// Seals through one buffer that holds the plain text before SealSecret and the sealed text after
// it, then copies by length before the buffer is released. A failed seal is recorded with EXPECT
// because ASSERT cannot be used in a function that returns a value.
std::string Sealed(const std::string& plain)
{
    TextBuffer t = {};
    t.Assign(plain.data(), static_cast<int32_t>(plain.size()));
    EXPECT_EQ(SealSecret(&t), 0);
    std::string out(t.CStr(), t.length);
    t.Release();
    return out;
}

// Runs the composer on a row holding just an event code, tag and subject, with no store or sink
// involved. Part 0 returns the subject, 1 the plain text and any other value the HTML.
std::string Composed(int32_t code, const char* tag, const char* subject, const char* base, int part)
{
    AgentNotifyRow row;
    ClearAgentNotifyRow(&row);
    row.eventcode = code;
    AssignCStringToBuffer(&row.qtag, tag);
    AssignCStringToBuffer(&row.subject, subject);
    ScopedTextBuffer s, t, h;
    ComposeNotificationMail(&row, base, s.get(), t.get(), h.get());
    FreeAgentNotifyRowStrings(&row);
    // The std::string result is built before the scoped buffers are destroyed, so the caller gets
    // its own copy. The row's strings are already freed here, so the composed texts must not point
    // into them.
    return part == 0 ? s.CStr() : part == 1 ? t.CStr() : h.CStr();
}

TEST(NotifyMail, ComposedTextsAreExact)
{
    EXPECT_EQ("[T] Ticket assigned to you", Composed(500, "T", "S", "https://h/x/", 0));
    EXPECT_EQ("Ticket T - S\r\n\r\nThis ticket was assigned to you.\r\n\r\nOpen the agent workspace: "
              "https://h/x/agent/28\r\n",
              Composed(500, "T", "S", "https://h/x/", 1));
    EXPECT_EQ("<p><b>Ticket T</b> &mdash; S</p><p>This ticket was assigned to you.</p><p><a "
              "href=\"https://h/x/agent/28\">Open the agent workspace</a></p>",
              Composed(500, "T", "S", "https://h/x/", 2));
    // An empty subject also drops the " - " separator, and an empty base replaces the link with a
    // sign-in sentence. The HTML case below passes a null base and expects the same fallback.
    EXPECT_EQ("Ticket T\r\n\r\nThis ticket has breached its first-response deadline.\r\n\r\nSign in to the agent "
              "workspace to view it.\r\n",
              Composed(800, "T", "", "", 1));
    EXPECT_EQ("<p><b>Ticket T</b></p><p>This ticket has breached its first-response deadline.</p><p>Sign in to the "
              "agent workspace to view it.</p>",
              Composed(800, "T", "", nullptr, 2));
    // Markup and ampersands escaped in HTML only; the apostrophe stays.
    EXPECT_EQ("[A&B] SLA breach: reply overdue", Composed(810, "A&B", "<b>Tom's & Co</b>", "", 0));
    EXPECT_EQ("Ticket A&B - <b>Tom's & Co</b>\r\n\r\nThis ticket has breached its reply deadline.\r\n\r\nSign in to "
              "the agent workspace to view it.\r\n",
              Composed(810, "A&B", "<b>Tom's & Co</b>", "", 1));
    EXPECT_EQ("<p><b>Ticket A&amp;B</b> &mdash; &lt;b&gt;Tom's &amp; Co&lt;/b&gt;</p><p>This ticket has breached its "
              "reply deadline.</p><p>Sign in to the agent workspace to view it.</p>",
              Composed(810, "A&B", "<b>Tom's & Co</b>", "", 2));
    // Code 123 stands for an event the composer has no wording for: the mail still gets a generic
    // subject, and NotifyPhrase returns a general phrase instead of null.
    const std::pair<int, const char*> kinds[] = {{820, "SLA breach: status update overdue"},
                                                 {850, "SLA breach: resolution overdue"},
                                                 {123, "Ticket notification"}};
    for (auto& k : kinds) EXPECT_EQ(std::string("[T] ") + k.second, Composed(k.first, "T", "", "", 0));
    EXPECT_STREQ("has activity", NotifyPhrase(123));
}

// One sink with STARTTLS and a certificate of the test CA, for the program.
struct Sink {
    // Declared first and so destroyed last: the CA is created in this folder, which must outlast
    // the CA and the sink declared after it.
    hvtest::DbuTestFolder folder;
    hvtest::TestCa ca;
    hvtest::SmtpSink sink;
    hvtest::TestCertificate cert;
    std::string error;
    // Stays false unless the CA, the certificate and the sink start all succeeded. SetUp checks it
    // and prints error otherwise.
    bool ok = false;
};
// Null outside a running suite: SetUpTestSuite creates it for each backend's suite and
// TearDownTestSuite deletes it. Tests of one suite share it, so a test that stops the sink has to
// start it again.
Sink* g_sink = nullptr;

// Each test queues rows with Row, runs one worker pass at a chosen time with Sweep, and reads the
// result back from the table with Outcome. Mail that got through is read from the shared sink.
template <class B> class NotifyWorker : public hvtest::TicketStoreTest<B> {
protected:
    static void SetUpTestSuite()
    {
        g_mime_init();
        if (g_sink || !hvtest::SmtpSinkAvailable()) return;
        g_sink = new Sink();
        std::string address = hvtest::PickLoopbackAddress({});
        hvtest::TestCertificate& cert = g_sink->cert;
        // The chain stops at the first failing step, so error describes that step. The certificate
        // is issued for the same IP address the sink listens on, because the worker connects by
        // address and the name in the certificate has to match it.
        g_sink->ok =
            g_sink->ca.Create(g_sink->folder.Path(), &g_sink->error) &&
            g_sink->ca.Issue("notify-sink", "IP:" + address, false, &cert, &g_sink->error) &&
            g_sink->sink.Start(hvtest::SmtpSink::kStartTls, cert.certFile, cert.keyFile, address, &g_sink->error);
        // Points the program's mail code at the test CA, without which the sink's certificate
        // would not verify. It must be set before the first sweep.
        setenv(HV_MAIL_CA_FILE_ENV, g_sink->ca.CaFile().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete g_sink;
        g_sink = nullptr;
    }
    void SetUp() override
    {
        if (!hvtest::SmtpSinkAvailable()) GTEST_SKIP() << "python3-aiosmtpd absent";
        ASSERT_TRUE(g_sink && g_sink->ok) << (g_sink ? g_sink->error : "");
        hvtest::TicketStoreTest<B>::SetUp();
        // A skip or fatal failure inside the base SetUp returns from that function alone, so it is
        // checked here before the database is used.
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        // The sink outlives a single test, so mail from the previous one is dropped to keep
        // message counts exact.
        g_sink->sink.ClearMessages();
        memset(&config_, 0, sizeof config_);
        // Departments: 3 sends through the sink; 4 no sender address; 5
        // sending off; 6 no channel.
        ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_channel_email"));
        ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_dept"));
        ASSERT_TRUE(this->Db().Exec(
            "INSERT INTO helvn_s_dept (deptid, adddate, isnotactive, deptname, deptdesc, displayorder, deptflags) "
            "VALUES (3,0,0,'C','',1,0), (4,0,0,'D','',2,0), (5,0,0,'E','',3,0), (6,0,0,'F','',4,0)"));
        Channel(3, 1, "notify@example.test", Sealed(g_sink->sink.Password()));
        // Department 4 has neither a sender address nor a login containing an at sign, so the
        // login cannot serve as the sender either. The skip test expects "no sender address" for
        // it.
        Channel(4, 1, "", Sealed(g_sink->sink.Password()), "login-without-at");
        Channel(5, 0, "e@example.test", Sealed(g_sink->sink.Password()));
        ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_solver"));
        // Agent 5 is the deliverable one. Each other agent differs in one respect: 6 is inactive,
        // 7 has flag value 8 set, which the skip test expects to mean opted out, 8 has no address,
        // and 9 has a directory name where the address belongs.
        ASSERT_TRUE(this->Db().Exec(
            "INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, password, "
            "displayorder, sflags, authsource) VALUES (5,0,0,'Ann','A','','ann@example.test','',1,0,0), "
            "(6,0,1,'Bo','B','','bo@example.test','',2,0,0), (7,0,0,'Cy','C','','cy@example.test','',3,8,0), "
            "(8,0,0,'Di','D','','','',4,0,0), (9,0,0,'Al','E','','cn=alice','',5,0,0)"));
        // Loads the departments, channels and agents inserted above into the store. A test that
        // changes a channel later has to call this again before sweeping.
        ASSERT_EQ(0, this->Store()->LoadConfiguration());
        ticket_ = this->CreateSimple();
        // Clears whatever creating the ticket may have queued, so that a sweep sees just the rows
        // a test adds through Row.
        ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_agentnotify"));
    }
    void TearDown() override
    {
        config_.wwwbaseurl.Release();
        hvtest::TicketStoreTest<B>::TearDown();
    }
    // Adds an outgoing channel aimed at the sink's current address and port, with retrieval off.
    // An empty user means the sink's own login.
    void Channel(int dept, int issend, const std::string& email, const std::string& sealedPass,
                 const std::string& user = "")
    {
        ASSERT_TRUE(this->Db().Exec(
            "INSERT INTO helvn_s_channel_email (adddate, deptid, isretrieve, retrievemethod, defaultpriorityid, "
            "retrieveaddr, retrieveport, retrieveuser, retrievepass, issend, sendmethod, sendemail, sendname, "
            "sendaddr, sendport, senduser, sendpass, emailchflags) VALUES (0, " +
            std::to_string(dept) + ", 0, 0, 0, '', 0, '', '', " + std::to_string(issend) + ", 2, '" + email +
            "', '', '" + g_sink->sink.Address() + "', " + std::to_string(g_sink->sink.Port()) + ", '" +
            (user.empty() ? g_sink->sink.User() : user) + "', '" + sealedPass + "', 0)"));
    }
    // A waiting row for agent sid on the ticket (or none), queued at kT0 + at.
    uint64_t Row(uint64_t sid, int64_t at = 0, uint64_t qid = ~0ull, int code = 500)
    {
        // A non-static member cannot be a default argument, so the all-ones value stands for the
        // fixture's ticket. Zero remains free for a row without a ticket.
        if (qid == ~0ull) qid = ticket_;
        // The queue time and the next attempt are the same moment, so the row is due in any sweep
        // at or after it. The subject contains markup and an ampersand so that a sent mail also
        // exercises the HTML escaping.
        EXPECT_TRUE(this->Db().Exec("INSERT INTO helvn_s_agentnotify (adddate, qid, sid, eventcode, nstatus, attempts, "
                                    "nextattempt, lasterr, qtag, subject) VALUES (" +
                                    std::to_string(kT0 + at) + ", " + std::to_string(qid) + ", " + std::to_string(sid) +
                                    ", " + std::to_string(code) + ", 0, 0, " + std::to_string(kT0 + at) +
                                    ", '', 'T', '<b>S</b> & more')"));
        // The highest id is the row just inserted, as nothing else adds rows between the two
        // statements.
        return std::stoull(this->Db().Value("SELECT MAX(anid) FROM helvn_s_agentnotify"));
    }
    // "nstatus|attempts|nextattempt offset|lasterr"
    std::string Outcome(uint64_t anid)
    {
        // In the expected strings, status 0 is waiting, 1 is claimed by a worker, 2 is finished,
        // whether sent or skipped with a reason in lasterr, and 3 is given up.
        auto rows = this->Db().Query("SELECT nstatus, attempts, nextattempt, lasterr FROM helvn_s_agentnotify WHERE "
                                     "anid = " +
                                     std::to_string(anid));
        if (rows.empty()) return "gone";
        return rows[0][0] + "|" + rows[0][1] + "|" + std::to_string(std::stoll(rows[0][2]) - kT0) + "|" + rows[0][3];
    }
    int32_t Sweep(int64_t at)
    {
        // Moves the wall clock to the given offset and the millisecond clock one second on from
        // its last value, so both have advanced before the worker runs. The result is the number
        // of mails sent: the tests expect 1 for a delivery and 0 after a failed attempt.
        clock_.Set(kT0 + at, clock_.Ms() + 1000);
        return SweepAgentNotifications(nullptr, this->Store(), &config_);
    }
    // Moves the ticket to another department, which decides the channel its notifications go
    // through.
    void SetDept(uint32_t dept)
    {
        ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET deptid = " + std::to_string(dept) +
                                    " WHERE qid = " + std::to_string(ticket_)));
    }

    hvtest::ManualClock clock_{kT0};
    ServiceConfig config_;
    uint64_t ticket_ = 0;
};
TYPED_TEST_SUITE(NotifyWorker, hvtest::StoreBackends, hvtest::StoreBackendNames);

// Returns a message the caller must unref, or null if the data does not parse. The parser and
// stream references can be dropped here because the message holds its own on what it still needs.
GMimeMessage* Parse(const std::string& data)
{
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(data.data(), data.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    return message;
}

// Applied to both sides of a body comparison, so CRLF and LF line ends count as equal and the rest
// must still match exactly.
std::string NoCr(std::string s)
{
    std::string out;
    for (char c : s)
        if (c != '\r') out += c;
    return out;
}

// The received mail: subject, From (the branding's organisation unless the
// channel names a sender), both bodies as composed, HTML escaped, logged in.
TYPED_TEST(NotifyWorker, SentMailParsesBackWithBothBodies)
{
    this->config_.wwwbaseurl.Assign("https://h/x/", 12);
    ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_branding"));
    ASSERT_TRUE(this->Db().Exec(
        "INSERT INTO helvn_s_branding (adddate, isenabled, orgname, tagline, footertext, contactline, svtheme, "
        "agentprimary, agentnav, logofiletype, logodata, themeprimary, themeaccent, themebg, themeband, "
        "customheadhtml, customheaderhtml, customfooterhtml, custompagemode, custompagehtml, showbreadcrumb, showchat) "
        "VALUES (0, 1, 'Acme', '', '', '', '', '', '', '', '', '', '', '', '', '', '', '', 0, '', 0, 0)"));
    const struct {
        const char* sendname;
        const char* expectedName;
    } senders[] = {{"", "Acme"}, {"Desk", "Desk"}};
    for (const auto& s : senders) {
        SCOPED_TRACE(s.expectedName);
        ASSERT_TRUE(this->Db().Exec(std::string("UPDATE helvn_s_channel_email SET sendname = '") + s.sendname + "'"));
        // The sender name was changed directly in the table, so the configuration is loaded again
        // before the worker can use it.
        ASSERT_EQ(0, this->Store()->LoadConfiguration());
        g_sink->sink.ClearMessages();
        uint64_t anid = this->Row(5);
        EXPECT_EQ(1, this->Sweep(10));
        // Queued at 0 and swept at 10: finished on the first attempt, with nextattempt set to the
        // time of the sweep and no error text.
        EXPECT_EQ("2|1|10|", this->Outcome(anid));
        auto messages = g_sink->sink.Messages();
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ("notify@example.test", messages[0].mailFrom);
        EXPECT_EQ(std::vector<std::string>{"ann@example.test"}, messages[0].rcptTo);
        GMimeMessage* m = Parse(messages[0].data);
        ASSERT_NE(nullptr, m);
        EXPECT_STREQ("[T] Ticket assigned to you", g_mime_message_get_subject(m));
        // The address list belongs to the message and is not freed here, unlike the two body
        // strings further down, which are allocated for the caller.
        InternetAddressList* from = g_mime_message_get_from(m);
        ASSERT_EQ(1, internet_address_list_length(from));
        EXPECT_STREQ(s.expectedName, internet_address_get_name(internet_address_list_get_address(from, 0)));
        GMimeObject* top = g_mime_message_get_mime_part(m);
        ASSERT_TRUE(GMIME_IS_MULTIPART(top));
        GMimeMultipart* alt = GMIME_MULTIPART(top);
        // Plain text has to come first and HTML second, since in a multipart/alternative mail
        // readers prefer the last part they can show.
        ASSERT_EQ(2, g_mime_multipart_get_count(alt));
        char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(g_mime_multipart_get_part(alt, 0)));
        char* html = g_mime_text_part_get_text(GMIME_TEXT_PART(g_mime_multipart_get_part(alt, 1)));
        // Composes the expected bodies again from the tag, subject and event code that Row
        // inserts, so changing those values in Row means changing them here too.
        EXPECT_EQ(NoCr(Composed(500, "T", "<b>S</b> & more", "https://h/x/", 1)), NoCr(text));
        EXPECT_EQ(NoCr(Composed(500, "T", "<b>S</b> & more", "https://h/x/", 2)), NoCr(html));
        g_free(text);
        g_free(html);
        g_object_unref(m);
        ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_agentnotify"));
    }
    EXPECT_NE(std::string::npos, g_sink->sink.Log().find("sender@example.test")) << "logged in";
}

TYPED_TEST(NotifyWorker, SkipsEndTheRowWithoutMail)
{
    // One row per case, swept at 90000. Skips end with status 2 and a reason. The two failures
    // stay at status 0 and are due again 60 seconds later, at 90060: an agent that cannot be
    // looked up, and a non-empty address that cannot be mailed.
    struct Case {
        const char* name;
        uint64_t sid;
        int64_t queuedAt;
        uint32_t dept;
        const char* outcome;
    };
    const Case cases[] = {
        {"inactive", 6, 0, 3, "2|1|90000|skipped: recipient deactivated"},
        {"opted out", 7, 0, 3, "2|1|90000|skipped: recipient opted out"},
        {"no address", 8, 0, 3, "2|1|90000|skipped: recipient has no email address"},
        {"no such agent", 77, 0, 3, "0|1|90060|recipient lookup failed"},
        {"a directory name is no address", 9, 0, 3, "0|1|90060|smtp send failed"},
        {"25 hours old", 5, 0 - 3600, 3, "2|1|90000|skipped: notification expired unsent"},
        {"no sender address", 5, 0, 4, "2|1|90000|skipped: department's outgoing email has no sender address"},
        {"sending off", 5, 0, 5, "2|1|90000|skipped: department's outgoing email is switched off"},
        {"no channel", 5, 0, 6, "2|1|90000|skipped: department has no outgoing email server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        this->SetDept(c.dept);
        // Zero selects a row queued 60 seconds before the sweep, at 89940, so that expiry cannot
        // hide the reason under test.
        uint64_t anid = this->Row(c.sid, c.queuedAt == 0 ? 90000 - 60 : c.queuedAt);
        this->Sweep(90000);
        EXPECT_EQ(c.outcome, this->Outcome(anid));
        EXPECT_EQ(0u, g_sink->sink.Messages().size());
        ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_agentnotify"));
    }
}

TYPED_TEST(NotifyWorker, StoppedSinkRetriesThenGivesUp)
{
    uint64_t anid = this->Row(5);
    uint64_t other = this->Row(5);  // the failing channel's other row waits
    g_sink->sink.Stop();
    // Due times after each failure, as running totals of the delays 60, 300, 1800, 7200 and 21600
    // seconds: 60, then 60 + 300 = 360, then 360 + 1800 = 2160, and so on to 30960.
    const int64_t expected[] = {60, 360, 2160, 9360, 30960};
    int64_t at = 0;
    for (int attempt = 0; attempt < 5; attempt++) {
        this->Sweep(at);
        EXPECT_EQ("0|" + std::to_string(attempt + 1) + "|" + std::to_string(expected[attempt]) + "|smtp send failed",
                  this->Outcome(anid));
        // Both rows were due, but after the first failed the second was not tried in the same
        // sweep and used up no attempt.
        if (attempt == 0) EXPECT_EQ("0|0|0|", this->Outcome(other));
        at = expected[attempt];
        // One second early the row must stay untouched. The other row can be due in this sweep and
        // may be tried, so just this row's attempts are read.
        this->Sweep(at - 1);  // not due yet
        EXPECT_EQ(std::to_string(attempt + 1),
                  this->Db().Value("SELECT attempts FROM helvn_s_agentnotify WHERE anid = " + std::to_string(anid)));
    }
    this->ClearLines();
    this->Sweep(at);
    // The sixth failure is final: the status becomes 3 and nextattempt keeps the time of this last
    // try. The log was cleared just before, so the audit line counted below comes from this sweep.
    EXPECT_EQ("3|6|30960|smtp send failed", this->Outcome(anid));
    EXPECT_EQ(1,
              this->LinesEqual("AUDIT agent notification " + std::to_string(anid) + " (ticket " +
                               std::to_string(this->ticket_) + ", agent sid 5) failed permanently after 6 attempts"));
    std::string error;
    // Later tests in the suite need the sink running. It restarts on the same address because the
    // certificate was issued for it. The loop above uses EXPECT, so a failed check there does not
    // leave the test before this point.
    ASSERT_TRUE(g_sink->sink.Start(hvtest::SmtpSink::kStartTls, g_sink->cert.certFile, g_sink->cert.keyFile,
                                   g_sink->sink.Address(), &error))
        << error;
}

TYPED_TEST(NotifyWorker, UnopenablePasswordNeverReachesTheSink)
{
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_channel_email SET sendpass = 'NOTASEALEDVALUE' WHERE deptid = 3"));
    ASSERT_EQ(0, this->Store()->LoadConfiguration());
    // The log is compared with its own state before the sweep, so entries left by earlier tests do
    // not matter.
    std::string before = g_sink->sink.Log();
    uint64_t anid = this->Row(5);
    EXPECT_EQ(0, this->Sweep(10));
    // A password that cannot be opened counts as an ordinary failed attempt and is retried: swept
    // at 10, due again at 70.
    EXPECT_EQ("0|1|70|smtp send failed", this->Outcome(anid));
    EXPECT_EQ(before, g_sink->sink.Log()) << "no connection reached the sink";
}

TYPED_TEST(NotifyWorker, WithoutAnyUsableChannelRowsWait)
{
    // With sending off on every channel the row is left alone and no attempt is counted. This
    // differs from the "sending off" skip case, where other departments still have a usable
    // channel and the row is ended.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_channel_email SET issend = 0"));
    ASSERT_EQ(0, this->Store()->LoadConfiguration());
    uint64_t anid = this->Row(5);
    EXPECT_EQ(0, this->Sweep(10));
    EXPECT_EQ("0|0|0|", this->Outcome(anid));
    // The worker's next start loads the channel again.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_channel_email SET issend = 1 WHERE deptid = 3"));
    ASSERT_EQ(0, this->Store()->LoadConfiguration());
    EXPECT_EQ(1, this->Sweep(20));
    EXPECT_EQ("2|1|20|", this->Outcome(anid));
    EXPECT_EQ(1u, g_sink->sink.Messages().size());
}

TYPED_TEST(NotifyWorker, StaleClaimsAndRetention)
{
    uint64_t stale = this->Row(5);
    uint64_t last = this->Row(5);
    uint64_t fresh = this->Row(5);
    // 604800 seconds are seven days, so this row is past that age already at kT0. It is still
    // waiting and due, yet the sweep is expected to delete it, not send it or mark it expired.
    uint64_t old = this->Row(5, -604801);
    // Makes three rows look claimed by a worker that never finished. For a claimed row nextattempt
    // serves as the time from which the claim's age is measured.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_agentnotify SET nstatus = 1, nextattempt = " + std::to_string(kT0) +
                                " WHERE anid IN (" + std::to_string(stale) + ", " + std::to_string(last) + ", " +
                                std::to_string(fresh) + ")"));
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_agentnotify SET attempts = 5 WHERE anid = " + std::to_string(last)));
    // At the sweep at 650 this claim is 550 seconds old and is left alone, while the other two are
    // 650 seconds old and are taken back. The limit lies between those ages.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_agentnotify SET nextattempt = " + std::to_string(kT0 + 100) +
                                " WHERE anid = " + std::to_string(fresh)));
    EXPECT_EQ(1, this->Sweep(650));
    // Taking back the claim counts as one attempt and the successful send as the second, hence 2
    // attempts.
    EXPECT_EQ("2|2|650|", this->Outcome(stale));
    // This row had 5 attempts, so taking back the claim makes 6 and it is given up without another
    // send. Its nextattempt stays at 0, and the sweep's result of 1 counts just the stale row.
    EXPECT_EQ("3|6|0|the service stopped while sending this notification on every attempt (crash or restart "
              "mid-send) - given up",
              this->Outcome(last));
    EXPECT_EQ("1|0|100|", this->Outcome(fresh));
    EXPECT_EQ("gone", this->Outcome(old));
    EXPECT_EQ(1, this->LinesEqual("AUDIT gave up on 1 agent notification(s): the service stopped mid-send on every one "
                                  "of its 6 attempts (crash or restart) - see lasterr in helvn_s_agentnotify"));
}

}  // namespace
