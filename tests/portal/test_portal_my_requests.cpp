// "View my requests" over a real web server and SQLite store, the SMTP sink on
// loopback and a test clock for the token's age: the link request and its
// refusals, the mailed link (its host from wwwbaseurl or only a Host header
// that names this server), the list of a token in headless Chromium, and the
// token's 24 hours. The status page owns the form; a small stand-in page here
// shows what the two branches hand back to it.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "core/hv_service_config.h"
#include "portal/hv_portal_controller.h"
#include "portal/hv_portal_my_requests.h"
#include "tests/portal/hv_portal_fixture.h"
#include "tests/support/hv_browser_script.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_smtp_sink.h"
#include "tests/support/hv_test_ca.h"
#include "web/hv_form_guard.h"
#include "web/hv_request_host.h"
#include "web/hv_session_store.h"
#include "web/hv_web_request.h"

namespace {

using hvtest::CountOf;

std::atomic<uint64_t> g_fileTime{0};
// The clock stands still until a test adds to it, so a token's age is exact however long the
// requests take.
uint64_t FakeFileTime()
{
    return g_fileTime.load();
}
// One unit is 100 nanoseconds, so ten million of them make a second.
constexpr uint64_t kSecond = 10000000ull;  // file-time units

// Stands in for the status page: the branches' results as plain lines.
void StandInStatusPage(CWGUIModelViewControllerHV_Index* controller, WebRequest* request)
{
    RequestsLinkOutcome outcome;
    if (request->method == HV_WEB_METHOD_POST) {
        request->ParseForm();
        char action[32] = {0};
        request->GetFormValue("checkaction", action, sizeof action);
        if (strcmp(action, "maillink") == 0) HandleRequestsLinkRequest(controller, request, &outcome);
    } else if (request->GetQueryValue("tok")) {
        // True means that the branch has already sent the list page, so a second answer must not
        // follow. False leaves the reason in the outcome, such as the error for an expired token,
        // and the lines below show it.
        if (AnswerRequestsLinkPage(controller, request, &outcome)) return;
    }
    // One value to a line lets a test pin an empty or exact value by matching up to the line
    // break. The null checks are needed because a std::string must not be built from a null
    // pointer.
    std::string page = "<title>Check request status</title>\nERROR=" + std::string(outcome.error ? outcome.error : "") +
                       "\nFIELD=" + (outcome.linkEmailError ? outcome.linkEmailError : "") +
                       "\nREFILL=" + outcome.linkEmail.CStr() + "\nFLAG=" + std::to_string(outcome.errorFlag) +
                       "\nMAIL=" + std::to_string(outcome.mailAvailable) + "\nSUCCESS=" + outcome.success.CStr();
    request->SendHtml(page.data(), (int)page.size());
}

// Server, configuration, department and tickets are set up once for the suite. The tests read the
// tickets without changing them; the mail channel and the fields of config_ do change, so a test
// sets what it relies on and puts config_ back.
class MyRequests : public hvtest::PortalServer {
protected:
    static void SetUpTestSuite()
    {
        PortalServer::SetUpTestSuite();
        RegisterPortal();
        SetPortalPageHandler(16, StandInStatusPage);
        config_.Init();
        config_.httpsisen = 0;
        config_.httpisen = 1;
        config_.httpport = port_;
        portal_->config = &config_;
        // File time counts from 1601 and Unix time from 1970, with 11644473600 seconds between
        // them. The start, 1780000000, lies close to the tickets' times. It is stored before the
        // clock is installed, so that no reader gets 0.
        g_fileTime = (1780000000ull + 11644473600ull) * kSecond;
        SetFileTimeClock(FakeFileTime);
        ASSERT_TRUE(Exec("DELETE FROM helvn_s_dept; DELETE FROM helvn_s_channel_email"));
        ASSERT_TRUE(Exec("INSERT INTO helvn_s_dept (deptid, adddate, isnotactive, deptname, deptdesc, displayorder, "
                         "deptflags) VALUES (1, 1, 0, 'Support', '', 1, 0)"));
        // The store works from a configuration read out of the tables, so it is read again once
        // the department is in; changes to the mail channel are followed by the same call.
        Store()->LoadConfiguration();
        Seed();
    }
    void SetUp() override { ResetFormGuardTables(); }  // the public mails' counts start afresh
    // The portal must let go of config_ before it is released, and the base class comes last
    // because portal_ is still needed here.
    static void TearDownTestSuite()
    {
        SetFileTimeClock(nullptr);
        SetPortalPageHandler(16, nullptr);
        portal_->config = nullptr;
        config_.Release();
        PortalServer::TearDownTestSuite();
    }
    // code is a status code, which the store turns into the row id that the table holds. updated
    // decides the place in the list, and a non-zero mergedto names the ticket this one was merged
    // into. The subject has the tag in angle brackets to show that the page escapes it.
    static void Ticket(int qid, const std::string& tag, int aid, int code, int64_t updated, int mergedto = 0)
    {
        uint32_t status = Store()->FindStatusIdByCode(code);
        ASSERT_TRUE(Exec(
            "INSERT INTO helvn_s_query (qid, qtag, adddate, aid, subject, deptid, priorityid, statusid, "
            "escalationlevel, slalotid, sid, prevsid, lastupdated, updatertype, updaterid, updaterfirstname, "
            "updaterlastname, updateremail, reopencount, rating, ratingtext, openchtype, openchid, qflags, mergedto) "
            "VALUES (" +
            std::to_string(qid) + ", '" + tag + "', 1, " + std::to_string(aid) + ", 'Subject <" + tag + ">', 1, 1, " +
            std::to_string(status) + ", 0, 0, 0, 0, " + std::to_string(updated) +
            ", 0, 0, '', '', '', 0, 0, '', 1, 0, 0, " + std::to_string(mergedto) + ")"));
    }
    static void Seed()
    {
        ASSERT_TRUE(Exec("INSERT INTO helvn_s_asker (aid, adddate, isnotactive, firstname, lastname, adesc, "
                         "loginemail, displayorder, aflags) VALUES (1, 1, 0, 'Ada', '', '', 'ada@example.test', 0, 0), "
                         "(2, 1, 0, 'Bo', '', '', 'bo@example.test', 0, 0)"));
        // The times put Ada's tickets in the order 4, 1, 2. Ticket 3 would fall between 1 and 2 if
        // merged tickets were listed, and ticket 5, the newest, would come first if Bo's were.
        // Code 900 shows as In progress, 500 as Waiting on you and 800 as Solved.
        Ticket(1, "CAA-11111-260101", 1, 500, 1780000300);
        Ticket(2, "CAA-22222-260101", 1, 800, 1780000100);
        Ticket(3, "CAA-33333-260101", 1, 850, 1780000200, 1);  // merged into 1
        Ticket(4, "CAA-44444-260101", 1, 900, 1780000400);
        Ticket(5, "CAA-55555-260101", 2, 900, 1780000500);
    }
    // Everything but letters and digits is percent-encoded, @ as %40, so that spaces, NUL and
    // bytes outside ASCII survive the form. The bytes are read as unsigned char because isalnum
    // does not allow negative values and %02X would print them with eight digits.
    static hvtest::WebAnswer LinkRequest(const std::string& address, std::vector<std::string> headers = {})
    {
        headers.push_back("Content-Type: application/x-www-form-urlencoded");
        std::string encoded;
        for (unsigned char c : address) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += isalnum(c) ? std::string(1, (char)c) : std::string(hex);
        }
        return Fetch("/?oid=16", headers, "POST", "checkaction=maillink&magic_email=" + encoded);
    }
    // Replaces all channels with a single one that sends but does not retrieve, pointed at the
    // given sink. Each test starts its own sink and so has to call this again. sendname stays
    // empty, which makes the mail show the organisation's name.
    void UseChannel(const hvtest::SmtpSink& sink)
    {
        ASSERT_TRUE(Exec("DELETE FROM helvn_s_channel_email"));
        ASSERT_TRUE(Exec("INSERT INTO helvn_s_channel_email (adddate, deptid, isretrieve, retrievemethod, "
                         "defaultpriorityid, retrieveaddr, retrieveport, retrieveuser, retrievepass, issend, "
                         "sendmethod, sendemail, sendname, sendaddr, sendport, senduser, sendpass, emailchflags) "
                         "VALUES (0, 1, 0, 0, 0, '', 0, '', '', 1, 0, 'help@acme.test', '', '" +
                         sink.Address() + "', " + std::to_string(sink.Port()) + ", '', '', 0)"));
        Store()->LoadConfiguration();
    }
    // Returns the first href as it stands in the HTML, the ampersand still an entity, or an empty
    // string when there is none.
    static std::string LinkIn(const std::string& mail)
    {
        std::smatch m;
        return std::regex_search(mail, m, std::regex("href=\"([^\"]*)\"")) ? m[1].str() : "";
    }

    static ServiceConfig config_;
};
ServiceConfig MyRequests::config_;

// The success text from the end of the address on. The same words answer a mail that was sent, one
// over the limit, one without a usable host and one the mail server did not take, so the page does
// not tell these apart.
const char kSent[] = "</strong> has any requests, a secure link is on its way. It works for 24 hours. Delivery can "
                     "take a few minutes &mdash; check your spam folder too.";

TEST_F(MyRequests, RefusalsAndNoChannel)
{
    // This part needs no mail server, so it runs before the check that may skip the rest.
    ASSERT_TRUE(Exec("DELETE FROM helvn_s_channel_email"));
    Store()->LoadConfiguration();
    hvtest::WebAnswer off = LinkRequest("ada@example.test");
    EXPECT_NE(std::string::npos, off.body.find("ERROR=This help desk isn't set up to send email right now"));
    EXPECT_NE(std::string::npos, off.body.find("MAIL=0"));
    // FLAG marks a fault in the address itself: 0 here, where the channel is missing, and 1 for
    // the refused addresses below.
    EXPECT_NE(std::string::npos, off.body.find("FLAG=0"));

    if (!hvtest::SmtpSinkAvailable()) GTEST_SKIP() << "python3-aiosmtpd absent";
    hvtest::SmtpSink sink;
    std::string error;
    ASSERT_TRUE(sink.Start(hvtest::SmtpSink::kPlain, "", "", "", &error)) << error;
    UseChannel(sink);
    // The refill is cut at 254 bytes but not inside a character: after 253 letters, byte 254 is
    // the first of the two that make é, so both go and 253 letters stay.
    std::string longAddress = std::string(253, 'a') + "\xc3\xa9@x.test";  // 254 falls inside the é
    // The last row gives its length, 16 characters, the NUL and 4 more, 21 in all. Without it the
    // string would end at the NUL and be a valid address.
    struct {
        std::string address, field, refill;
    } cases[] = {
        {"", "Enter the email address your requests were sent from.", ""},
        {"not-an-address", "Enter an email address in the form name@example.com - the secure link is sent there.",
         "not-an-address"},
        {"a b@x.test", "Enter an email address in the form", "a b@x.test"},
        {longAddress, "Enter an email address in the form", std::string(253, 'a')},
        // The check reads a C string: what a NUL would hide from it is refused.
        {std::string("ada@example.test\0junk", 21), "Enter an email address in the form", "ada@example.test"},
    };
    for (const auto& c : cases) {
        hvtest::WebAnswer a = LinkRequest(c.address);
        EXPECT_NE(std::string::npos,
                  a.body.find("ERROR=We could not send the link - please correct the email address below and try "
                              "again."))
            << c.address;
        EXPECT_NE(std::string::npos, a.body.find("FIELD=" + c.field)) << c.address;
        EXPECT_NE(std::string::npos, a.body.find("REFILL=" + c.refill + "\n")) << c.address;
        EXPECT_NE(std::string::npos, a.body.find("FLAG=1"));
    }
    EXPECT_TRUE(sink.Messages().empty());
}

// Anyone may ask for a link to any address: ten requests mail at most the
// window's six links, whether they come from one network for one address,
// from ten networks for one address or from one network for ten; every
// answer is the one a sent link gets.
TEST_F(MyRequests, LinkFloodsMailAtMostTheWindowsNumber)
{
    if (!hvtest::SmtpSinkAvailable()) GTEST_SKIP() << "python3-aiosmtpd absent";
    hvtest::SmtpSink sink;
    std::string error;
    ASSERT_TRUE(sink.Start(hvtest::SmtpSink::kPlain, "", "", "", &error)) << error;
    UseChannel(sink);
    config_.wwwbaseurl.Assign("https://help.acme.test", 22);
    // The requests come from loopback, so naming it as the proxy makes the server go by the
    // header, and one machine can stand for ten networks.
    config_.webformproxy.Assign("127.0.0.1", 9);  // X-Forwarded-For names the visitor's network
    auto flood = [&](bool networks, bool recipients) {
        // Without this, the second round, to the same address as the first, would begin with its
        // six mails already used up.
        ResetFormGuardTables();
        sink.ClearMessages();
        for (int i = 0; i < 10; ++i) {
            std::string to = recipients ? "victim" + std::to_string(i) + "@example.test" : "victim@example.test";
            std::string from = networks ? "10.7." + std::to_string(i + 1) + ".1" : "10.8.0.1";
            hvtest::WebAnswer a = LinkRequest(to, {"X-Forwarded-For: " + from});
            EXPECT_NE(std::string::npos, a.body.find("SUCCESS=If <strong>" + to + kSent)) << i;
            EXPECT_NE(std::string::npos, a.body.find("FLAG=0")) << i;
        }
        return sink.Messages().size();
    };
    // In the first round both limits apply. The second can be stopped just by the count for the
    // address, the third just by the count for the network, and each lets six of the ten through.
    EXPECT_EQ(6u, flood(false, false)) << "one network, one address";
    EXPECT_EQ(6u, flood(true, false)) << "ten networks, one address";
    EXPECT_EQ(6u, flood(false, true)) << "one network, ten addresses";
    bool logged = false;
    for (const std::string& line : TakeLines())
        logged = logged || line.find("Portal: a requests link mail was not sent - more than six mails") == 0;
    EXPECT_TRUE(logged);
    // config_ is shared by the suite, so a base address left here would decide the links of later
    // tests.
    config_.wwwbaseurl.Assign("", 0);
    config_.webformproxy.Assign("", 0);
    ASSERT_TRUE(Exec("DELETE FROM helvn_s_channel_email"));
    Store()->LoadConfiguration();
}

TEST_F(MyRequests, MailedLinkListsTicketsForADay)
{
    if (!hvtest::SmtpSinkAvailable()) GTEST_SKIP() << "python3-aiosmtpd absent";
    hvtest::SmtpSink sink;
    std::string error;
    ASSERT_TRUE(sink.Start(hvtest::SmtpSink::kPlain, "", "", "", &error)) << error;
    UseChannel(sink);
    // Set for this one request, so that the mailed link takes its host from here; the pages are
    // then fetched from the test server with the token alone.
    config_.wwwbaseurl.Assign("https://help.acme.test", 22);
    hvtest::WebAnswer a = LinkRequest("ADA@Example.TEST");
    config_.wwwbaseurl.Assign("", 0);
    EXPECT_NE(std::string::npos, a.body.find("SUCCESS=If <strong>ADA@Example.TEST" + std::string(kSent)));
    EXPECT_NE(std::string::npos, a.body.find("ERROR=\n"));
    auto sent = sink.Messages();
    ASSERT_EQ(1u, sent.size());
    const std::string& mail = sent[0].data;
    EXPECT_EQ(std::vector<std::string>{"ADA@Example.TEST"}, sent[0].rcptTo);
    EXPECT_NE(std::string::npos, mail.find("Subject: Your support requests"));
    EXPECT_NE(std::string::npos, mail.find("text/html"));
    EXPECT_EQ(std::string::npos, mail.find("text/plain"));
    std::string link = LinkIn(mail);
    ASSERT_TRUE(std::regex_match(link, std::regex("https://help\\.acme\\.test/\\?oid=16&amp;tok=[0-9a-f]{40}")))
        << mail;
    EXPECT_EQ(2, CountOf(mail, link)) << "as href and as text";
    std::string token = link.substr(link.size() - 40);
    EXPECT_NE(std::string::npos, mail.find("Support Center")) << "the organisation's name without sendname";

    hvtest::WebAnswer list = Fetch("/?oid=16&tok=" + token);
    ASSERT_EQ(200, list.status);
    // The token is part of the page's address, and this header keeps the browser from passing that
    // address on to the next site.
    EXPECT_NE(std::string::npos, list.headers.find("Referrer-Policy: no-referrer"));
    EXPECT_NE(std::string::npos, list.body.find("Viewing via secure link for <strong>ADA@Example.TEST</strong>"));
    size_t t4 = list.body.find("CAA-44444"), t1 = list.body.find("CAA-11111"), t2 = list.body.find("CAA-22222");
    ASSERT_NE(std::string::npos, t4);
    EXPECT_LT(t4, t1);
    EXPECT_LT(t1, t2);
    EXPECT_EQ(std::string::npos, list.body.find("CAA-33333")) << "merged";
    EXPECT_EQ(std::string::npos, list.body.find("CAA-55555")) << "another requester";
    EXPECT_NE(std::string::npos, list.body.find("<b>Subject &lt;CAA-11111-260101&gt;</b>"));
    EXPECT_NE(std::string::npos, list.body.find("sv-badge--warn\">Waiting on you"));
    EXPECT_NE(std::string::npos, list.body.find("sv-badge--success\">Solved"));
    EXPECT_NE(std::string::npos, list.body.find("We asked you for more information"));
    EXPECT_NE(std::string::npos, list.body.find("href=\"/?oid=14\">Submit a request</a>"));
    EXPECT_NE(std::string::npos, Fetch("/?oid=16&tok=" + token + "&embed=1").body.find("/?oid=14&amp;embed=1"));

    // Headless Chromium opens the mailed link (with the entity decoded).
    struct stat st;
    std::string folder = std::string(HV_SOURCE_DIR) + "/tests/agent/browser";
    // Without Chromium or the puppeteer-core module this part is left out and the test goes on.
    if (stat("/usr/bin/chromium", &st) == 0 && stat((folder + "/node_modules/puppeteer-core").c_str(), &st) == 0) {
        std::string shots = std::string(HV_BINARY_DIR) + "/tests/screenshots", out = data_->Path() + "/node.txt";
        mkdir(shots.c_str(), 0755);
        // The mailed host is not the test server, so the script gets the token with the loopback
        // address. It travels through the environment and not in HTML, hence the plain ampersand.
        std::string linkEnv = "HV_LINK=http://127.0.0.1:" + std::to_string(port_) + "/?oid=16&tok=" + token;
        ASSERT_EQ("", hvtest::RunBrowserScript("myrequests.test.mjs", {linkEnv}, data_->Path(), out));
        std::string output = hvtest::SlurpFile(out);
        EXPECT_NE(std::string::npos, output.find("CARDS=CAA-44444-260101,CAA-11111-260101,CAA-22222-260101")) << output;
        EXPECT_NE(std::string::npos, output.find("BADGES=In progress,Waiting on you,Solved")) << output;
    }

    // The token works again within the day, not a second after it.
    g_fileTime += 86399 * kSecond;
    EXPECT_NE(std::string::npos, Fetch("/?oid=16&tok=" + token).body.find("Your requests"));
    g_fileTime += 2 * kSecond;
    hvtest::WebAnswer expired = Fetch("/?oid=16&tok=" + token);
    EXPECT_NE(std::string::npos,
              expired.body.find("ERROR=That link has expired or is not valid. Please request a new one below."));
    EXPECT_NE(std::string::npos, expired.body.find("FLAG=0"));
    // Forty times f has the form of a token but was not mailed to anyone; it gets the same error
    // as an expired one.
    EXPECT_NE(std::string::npos, Fetch("/?oid=16&tok=" + std::string(40, 'f')).body.find("ERROR=That link has"));

    // An address without tickets still gets its mail and an empty list.
    sink.ClearMessages();
    // This address belongs to neither requester. wwwbaseurl is empty again, so the link's host
    // comes from the request, and just the token is taken from it.
    LinkRequest("nobody@example.test");
    sent = sink.Messages();
    ASSERT_EQ(1u, sent.size());
    link = LinkIn(sent[0].data);
    hvtest::WebAnswer none = Fetch("/?oid=16&tok=" + link.substr(link.size() - 40));
    EXPECT_NE(std::string::npos, none.body.find("No requests found for this email address."));
    EXPECT_EQ(0, CountOf(none.body, "sv-req-card"));
}

// The mailed link's host: a name of the served certificate, the machine's
// name and this server's address are taken from the Host header; a foreign
// name sends no mail at all (never a link without a host), with one line in
// the log that says to set wwwbaseurl; wwwbaseurl wins over any Host.
TEST_F(MyRequests, LinkHostAndFailedMail)
{
    if (!hvtest::SmtpSinkAvailable()) GTEST_SKIP() << "python3-aiosmtpd absent";
    hvtest::SmtpSink sink;
    std::string error;
    ASSERT_TRUE(sink.Start(hvtest::SmtpSink::kPlain, "", "", "", &error)) << error;
    UseChannel(sink);
    // The server serves a certificate for support.acme.test (the portal's
    // fixture speaks plain HTTP: the web server would remember it at start).
    hvtest::TestCa ca;
    hvtest::TestCertificate served;
    ASSERT_TRUE(ca.Create(data_->Path(), &error)) << error;
    ASSERT_TRUE(ca.Issue("support.acme.test", "DNS:support.acme.test", false, &served, &error)) << error;
    FILE* f = fopen(served.certFile.c_str(), "r");
    ASSERT_NE(nullptr, f);
    X509* certificate = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    // From here until the call with nullptr, the certificate's name counts as one of this
    // server's. The test frees its own certificate right after.
    RememberServedCertificate(certificate);
    X509_free(certificate);
    char machine[256] = {0};
    // gethostname need not write a NUL when it cuts a long name, so the last byte of the zeroed
    // buffer is kept out of its reach.
    ASSERT_EQ(0, gethostname(machine, sizeof machine - 1));
    std::string port = ":" + std::to_string(port_);
    struct {
        std::string host, base, prefix;  // prefix empty: no mail
    } cases[] = {
        {"support.acme.test" + port, "", "http://support.acme.test" + port + "/?oid=16&amp;tok="},  // certificate
        {machine + port, "", "http://" + std::string(machine) + port + "/?oid=16&amp;tok="},        // machine
        {"evil.example", "", ""},                                                                   // foreign
        {"127.0.0.1" + port, "", "http://127.0.0.1" + port + "/?oid=16&amp;tok="},
        {"evil.example", "https://help.acme.test", "https://help.acme.test/?oid=16&amp;tok="},
    };
    // Clears what earlier tests caused, so that the one warning counted after the loop is that of
    // the foreign host without wwwbaseurl.
    ResetMailedLinkWarning();
    TakeLines();
    // The five rows and the request after the sink stops ask six times for one address, just
    // within the limit the flood test shows; a further row could run into it unless the counts are
    // reset.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + c.base);
        sink.ClearMessages();
        config_.wwwbaseurl.Assign(c.base.data(), (int32_t)c.base.size());
        hvtest::WebAnswer a = LinkRequest("ada@example.test", {"Host: " + c.host});
        EXPECT_NE(std::string::npos, a.body.find("SUCCESS=If <strong>ada@example.test" + std::string(kSent)));
        auto sent = sink.Messages();
        ASSERT_EQ(c.prefix.empty() ? 0u : 1u, sent.size());
        if (sent.empty()) continue;
        std::string link = LinkIn(sent[0].data);
        // Without the 40 characters of the token, what remains is the scheme, host, port and
        // query.
        EXPECT_EQ(c.prefix, link.substr(0, link.size() - 40)) << link;
    }
    config_.wwwbaseurl.Assign("", 0);
    RememberServedCertificate(nullptr);
    int warnings = 0;
    for (const std::string& line : TakeLines()) warnings += line.find("set wwwbaseurl") != std::string::npos;
    EXPECT_EQ(1, warnings);

    // A mail server that is gone: the same success text, one line in the log.
    sink.Stop();
    // The channel stays configured and just the server behind it is gone, so this is a failed
    // delivery, unlike the missing channel of the first test. Older log lines are dropped to count
    // from zero.
    TakeLines();
    hvtest::WebAnswer a = LinkRequest("ada@example.test");
    EXPECT_NE(std::string::npos, a.body.find("SUCCESS=If <strong>ada@example.test" + std::string(kSent)));
    EXPECT_NE(std::string::npos, a.body.find("FLAG=0"));
    int lines = 0;
    for (const std::string& line : TakeLines())
        lines += line.find("Portal: the requests link mail could not be sent (") == 0;
    EXPECT_EQ(1, lines);
    ASSERT_TRUE(Exec("DELETE FROM helvn_s_channel_email"));
    Store()->LoadConfiguration();
}

}  // namespace
