// test_webhook_delivery.cpp - the webhook sweep on SQLite against the fake
// receiver, with the test clock: headers and signature, the retry schedule,
// the states and texts of each outcome, stale claims and failed reads.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/hv_sealing.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "outbound/hv_outbound_tls.h"
#include "outbound/hv_webhook_request.h"
#include "tests/support/hv_fake_http.h"
#include "tests/support/hv_fault_store_test.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_manual_clock.h"
#include "tests/support/hv_shell_process.h"
#include "tests/support/hv_stdout_capture.h"
#include "tests/support/hv_test_ca.h"
#include "workers/hv_webhook_delivery.h"

namespace {

using Backends = ::testing::Types<hvtest::SqliteBackend>;

// Seals in place: SealSecret turns the buffer's plain text into the form the secret column holds,
// and the result is copied out by length before Release.
std::string Sealed(const std::string& plain)
{
    TextBuffer t{};
    t.Assign(plain.data(), static_cast<int32_t>(plain.size()));
    EXPECT_EQ(0, SealSecret(&t));
    std::string out(t.CStr(), static_cast<size_t>(t.Length()));
    t.Release();
    return out;
}

// Takes one header's value out of a raw request. The match needs the line break before the name,
// so the request line and longer names with the same ending do not count. A missing header and an
// empty one both give an empty string.
std::string Header(const std::string& raw, const std::string& name)
{
    size_t at = raw.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // The 4 is the line break before the name plus the colon and space after it: for
    // X-Helvn-Event, 13 characters long, the value starts 17 past the match.
    at += name.size() + 4;
    return raw.substr(at, raw.find("\r\n", at) - at);
}

template <class B> class WebhookDelivery : public hvtest::FaultStoreTest<B> {
protected:
    // Receiver and test CA are made once and shared by the suite, so request counts carry over and
    // tests compare with a count taken before their sweep. An ASSERT that fails here leaves later
    // pointers null, which the deletes in TearDownTestSuite accept.
    static void SetUpTestSuite()
    {
        server_ = new hvtest::FakeHttpServer;
        std::string error;
        ASSERT_TRUE(server_->Start("", "", false, "", &error)) << error;
        // The test CA is trusted from the first secure connection on.
        caFolder_ = new hvtest::DbuTestFolder;
        ca_ = new hvtest::TestCa;
        ASSERT_TRUE(ca_->Create(caFolder_->Path(), &error)) << error;
        setenv(HV_OUTBOUND_CA_FILE_ENV, ca_->CaFile().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete server_;
        delete ca_;
        delete caFolder_;
    }
    void SetUp() override
    {
        hvtest::FaultStoreTest<B>::SetUp();
        // The count of failed webhook reads lives outside the store and would carry over from an
        // earlier test; the read-failure test needs it at zero to see the change at the eleventh
        // sweep.
        ResetWebhookReadFailures();
    }
    // url and secret are pasted into the SQL as they are, so they must hold no single quote. The
    // id comes back as text, ready for further statements.
    std::string AddWebhook(const std::string& url, const std::string& secret, int inactive = 0)
    {
        EXPECT_TRUE(this->Db().Exec("INSERT INTO helvn_s_webhook (adddate, isnotactive, name, url, secret, eventmask, "
                                    "deptid) VALUES (1, " +
                                    std::to_string(inactive) + ", 'w', '" + url + "', '" + secret + "', 127, 0)"));
        return this->Db().Value("SELECT MAX(whid) FROM helvn_s_webhook");
    }
    // The defaults make a fresh waiting row. The states the tests meet are 0 waiting, 1 claimed by
    // a sweep, 2 delivered and 3 given up. The fixed qid and eventcode come back as ticket 9 in
    // the audit line and ticket.created in the event header.
    std::string AddDelivery(const std::string& whid, const std::string& payload, long long nextattempt, int state = 0,
                            int attempts = 0)
    {
        EXPECT_TRUE(this->Db().Exec(
            "INSERT INTO helvn_s_webhookdelivery (adddate, whid, qid, eventcode, wstatus, attempts, nextattempt, "
            "lastcode, lasterr, payload) VALUES (" +
            std::to_string(clock_.Wall()) + ", " + whid + ", 9, 100, " + std::to_string(state) + ", " +
            std::to_string(attempts) + ", " + std::to_string(nextattempt) + ", 0, '', '" + payload + "')"));
        return this->Db().Value("SELECT MAX(wdid) FROM helvn_s_webhookdelivery");
    }
    // wstatus, attempts, nextattempt, lastcode, lasterr
    std::vector<std::string> Row(const std::string& wdid)
    {
        auto rows = this->Db().Query(
            "SELECT wstatus, attempts, nextattempt, lastcode, lasterr FROM helvn_s_webhookdelivery WHERE wdid = " +
            wdid);
        // A deleted row gives an empty vector, which the clean-up test relies on; tests that index
        // the result need the row to exist.
        return rows.empty() ? std::vector<std::string>() : rows[0];
    }
    // Runs one whole sweep on the test's own thread, so the rows can be read as soon as it
    // returns.
    int32_t Sweep() { return SweepWebhookDeliveries(nullptr, this->Store()); }
    size_t Received() { return server_->Requests().size(); }

    hvtest::ManualClock clock_;
    static hvtest::FakeHttpServer* server_;
    static hvtest::DbuTestFolder* caFolder_;
    static hvtest::TestCa* ca_;
};
template <class B> hvtest::FakeHttpServer* WebhookDelivery<B>::server_ = nullptr;
template <class B> hvtest::DbuTestFolder* WebhookDelivery<B>::caFolder_ = nullptr;
template <class B> hvtest::TestCa* WebhookDelivery<B>::ca_ = nullptr;
TYPED_TEST_SUITE(WebhookDelivery, Backends);

TYPED_TEST(WebhookDelivery, SignedHeadersMatchOpensslHmac)
{
    // The table holds the sealed secret while openssl below gets the plain one, so the signatures
    // agree only if the sweep opens the secret before signing.
    std::string whid = this->AddWebhook(this->server_->Url("/hook?a=1"), Sealed("s3cret key"));
    std::string payload = "{\"event\":\"ticket.created\",\"n\":\"\xc3\xa9\"}";
    std::string wdid = this->AddDelivery(whid, payload, this->clock_.Wall());
    size_t before = this->Received();
    EXPECT_EQ(1, this->Sweep());
    ASSERT_TRUE(this->server_->WaitForRequests(before + 1, 120000));
    std::string raw = this->server_->Requests().back();
    EXPECT_EQ(std::vector<std::string>({"2", "1", std::to_string(this->clock_.Wall()), "200", ""}), this->Row(wdid));
    EXPECT_EQ("ticket.created", Header(raw, "X-Helvn-Event"));
    EXPECT_EQ(wdid, Header(raw, "X-Helvn-Delivery"));
    std::string stamp = Header(raw, "X-Helvn-Timestamp");
    EXPECT_EQ(std::to_string(this->clock_.Wall()), stamp);
    EXPECT_NE(std::string::npos, raw.find("Content-Type: application/json\r\n"));
    EXPECT_EQ(payload, raw.substr(raw.find("\r\n\r\n") + 4));

    // The receiver's check, done with the openssl command line.
    hvtest::DbuTestFolder folder;
    std::string signed_ = folder.Path() + "/signed";
    // The signed text is timestamp, delivery id and payload joined by dots: stamp 1000 and
    // delivery 7 would give 1000.7. and then the JSON. Using the received stamp ties the signed
    // time to the one sent.
    WriteFileText(signed_, stamp + "." + wdid + "." + payload);
    std::string out;
    ASSERT_EQ(0, RunProgram(hvtest::OpenSslProgram(),
                            {hvtest::OpenSslProgram(), "dgst", "-sha256", "-hmac", "s3cret key", signed_}, {}, &out,
                            30000));
    // openssl prints a label and then the digest, so cutting at the last space works even when the
    // folder path holds spaces.
    std::string hex = out.substr(out.rfind(' ') + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    EXPECT_EQ("sha256=" + hex, Header(raw, "X-Helvn-Signature"));
}

TYPED_TEST(WebhookDelivery, OutcomeTable)
{
    auto& s = *this->server_;
    // The receiver answers a path under /r/ with the reply set for that name. 299 and 300 are the
    // two sides of the success limit.
    s.SetReply("s299", 299, "");
    s.SetReply("s300", 300, "");
    s.SetReply("s500", 500, "");
    std::string now = std::to_string(this->clock_.Wall());
    std::string in60 = std::to_string(this->clock_.Wall() + 60);
    // row is the expected result in the order of Row, posted says whether a request may leave at
    // all, and signedLine whether it carries a signature, which takes a webhook with a secret.
    struct Case {
        std::string path, secret;
        int inactive;
        std::vector<std::string> row;
        bool posted;
        bool signedLine;
    } cases[] = {
        {"/r/s299", "", 0, {"2", "1", now, "299", ""}, true, false},
        {"/r/s300", Sealed("k"), 0, {"0", "1", in60, "300", "endpoint answered with status 300"}, true, true},
        {"/r/s500", "", 0, {"0", "1", in60, "500", "endpoint answered with status 500"}, true, false},
        {"/r/s299",
         "NOTASEALEDVALUENOTASEALEDVALUEXX",
         0,
         {"0", "1", in60, "0", kWebhookSecretNotOpened},
         false,
         false},
        {"/r/s299", "", 1, {"0", "1", in60, "0", "webhook removed or disabled"}, false, false},
    };
    // A secret that cannot be opened and a disabled webhook both spend an attempt like a refused
    // delivery, but nothing is sent: no unsigned request goes out in place of a signed one.
    for (const Case& c : cases) {
        std::string whid = this->AddWebhook(s.Url(c.path), c.secret, c.inactive);
        std::string wdid = this->AddDelivery(whid, "{}", this->clock_.Wall());
        size_t before = this->Received();
        this->Sweep();
        EXPECT_EQ(c.row, this->Row(wdid)) << c.path << " " << c.secret;
        if (c.posted) {
            ASSERT_TRUE(s.WaitForRequests(before + 1, 120000));
            EXPECT_EQ(c.signedLine, !Header(s.Requests().back(), "X-Helvn-Signature").empty());
            EXPECT_FALSE(Header(s.Requests().back(), "X-Helvn-Timestamp").empty());
        } else {
            // There is no event to wait for when nothing should come, so a stray request gets 200
            // ms of real time to show up.
            usleep(200000);
            EXPECT_EQ(before, this->Received()) << c.path;
        }
        this->Db().Exec("DELETE FROM helvn_s_webhookdelivery");
    }

    // Two deliveries of one failing webhook: the second waits for the next sweep.
    std::string whid = this->AddWebhook(s.Url("/r/s500"), "");
    std::string first = this->AddDelivery(whid, "{}", this->clock_.Wall());
    std::string second = this->AddDelivery(whid, "{}", this->clock_.Wall());
    this->Sweep();
    EXPECT_EQ("1", this->Row(first)[1]);
    // The second row is untouched, with no attempt spent and its due time unchanged: a failing
    // webhook costs one request per sweep, not one per queued delivery.
    EXPECT_EQ(std::vector<std::string>({"0", "0", now, "0", ""}), this->Row(second));

    // A TLS failure's text lands in lasterr.
    this->Db().Exec("DELETE FROM helvn_s_webhookdelivery");
    std::string tlsHook = this->AddWebhook("https://127.0.0.1:1/x", "");
    std::string wd = this->AddDelivery(tlsHook, "{}", this->clock_.Wall());
    this->Sweep();
    EXPECT_EQ(0u, this->Row(wd)[4].find("could not connect")) << this->Row(wd)[4];
}

TYPED_TEST(WebhookDelivery, TlsFailuresAreTheAttemptsText)
{
    std::string address = hvtest::PickLoopbackAddress({});
    ASSERT_FALSE(address.empty());
    // right names the address and comes from the test CA, other comes from the same CA for a
    // foreign host name, and self names the address but has no CA behind it.
    hvtest::TestCertificate right, other, self;
    std::string error;
    ASSERT_TRUE(this->ca_->Issue("right", "IP:" + address, false, &right, &error)) << error;
    ASSERT_TRUE(this->ca_->Issue("other", "DNS:other.example.test", false, &other, &error)) << error;
    ASSERT_TRUE(this->ca_->SelfSigned("self", "IP:" + address, &self, &error)) << error;
    struct Case {
        hvtest::TestCertificate* cert;
        bool tls11;
        std::string row0, lasterr;  // state; lasterr prefix
    } cases[] = {
        {&right, false, "2", ""},
        {&other, false, "0", "could not connect - TLS certificate does not match host " + address},
        {&self, false, "0", "could not connect - SSL connection error: "},
        {&right, true, "0", "could not connect - SSL connection error: "},
    };
    for (const Case& c : cases) {
        hvtest::FakeHttpServer server;
        ASSERT_TRUE(server.Start(c.cert->certFile, c.cert->keyFile, c.tls11, address, &error)) << error;
        std::string wdid = this->AddDelivery(this->AddWebhook(server.Url("/in"), ""), "{}", this->clock_.Wall());
        this->Sweep();
        auto row = this->Row(wdid);
        EXPECT_EQ(c.row0, row[0]) << row[4];
        // The success case has an empty prefix, which any text starts with, so there the state
        // alone decides.
        EXPECT_EQ(0u, row[4].find(c.lasterr)) << row[4];
        if (c.cert == &self) {
            // Verification switched off: the self-signed peer gets the delivery.
            SetOutboundTlsVerify(0);
            // The failed attempt set the next one 60 s ahead, so the clock must move that far
            // before the delivery is due again.
            this->clock_.Advance(60000);
            this->Sweep();
            // The switch is not tied to one connection: without this line the TLS 1.1 case would
            // run unverified. No ASSERT may stand between the two calls, as it would return before
            // this one.
            SetOutboundTlsVerify(1);
            EXPECT_EQ("2", this->Row(wdid)[0]) << this->Row(wdid)[4];
        }
    }
}

TYPED_TEST(WebhookDelivery, AlwaysFailingReceiverFollowsTheScheduleThenGivesUp)
{
    this->server_->SetReply("down", 500, "");
    std::string whid = this->AddWebhook(this->server_->Url("/r/down"), "");
    std::string wdid = this->AddDelivery(whid, "{}", this->clock_.Wall());
    // Five waits in seconds lie between six attempts. They add up to 30960, so a receiver that
    // stays down is given up 8 hours and 36 minutes after the first attempt.
    const int64_t waits[] = {60, 300, 1800, 7200, 21600};
    size_t before = this->Received();
    for (int attempt = 0; attempt < 6; attempt++) {
        if (attempt > 0) {
            // One second early: nothing; at the due time: one attempt.
            this->clock_.Advance((waits[attempt - 1] - 1) * 1000);
            // In the round for attempt 1 the clock has moved 59 s and the count must still be 1;
            // one more second lets the sweep below spend the second attempt.
            this->Sweep();
            EXPECT_EQ(std::to_string(attempt), this->Row(wdid)[1]);
            this->clock_.Advance(1000);
        }
        this->Sweep();
        EXPECT_EQ(std::to_string(attempt + 1), this->Row(wdid)[1]);
    }
    EXPECT_EQ(std::vector<std::string>(
                  {"3", "6", std::to_string(this->clock_.Wall()), "500", "endpoint answered with status 500"}),
              this->Row(wdid));
    EXPECT_TRUE(this->server_->WaitForRequests(before + 6, 120000));
    EXPECT_EQ(before + 6, this->Received());
    auto lines = this->Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("AUDIT webhook delivery " + wdid + " (webhook " + whid +
                  ", ticket 9) failed permanently after 6 attempts",
              lines[0]);
    this->clock_.Advance(86400 * 1000LL);
    this->Sweep();
    EXPECT_EQ(before + 6, this->Received());
}

TYPED_TEST(WebhookDelivery, StaleClaimsAndAReceiverDownTwoHours)
{
    this->server_->SetReply("flaky", 500, "");
    std::string whid = this->AddWebhook(this->server_->Url("/r/flaky"), "");
    int64_t claimedAt = this->clock_.Wall();
    // Both rows are claims that were never finished, and losing a claim costs an attempt: five
    // goes from 5 to the limit of 6 and is given up unsent, while two goes from 2 to 3, is sent in
    // the same sweep and ends at 4.
    std::string five = this->AddDelivery(whid, "{}", claimedAt, 1, 5);
    std::string two = this->AddDelivery(whid, "{\"same\":1}", claimedAt, 1, 2);
    this->clock_.Advance(600 * 1000);
    hvtest::StdoutCapture* out = new hvtest::StdoutCapture;
    this->Sweep();  // not yet past 10 minutes
    EXPECT_EQ("1", this->Row(five)[0]);
    this->clock_.Advance(1000);
    this->server_->SetReply("flaky", 200, "");
    size_t before = this->Received();
    this->Sweep();
    std::string printed = out->Text();
    delete out;
    EXPECT_EQ("3", this->Row(five)[0]);
    EXPECT_EQ("6", this->Row(five)[1]);
    // Put back with one more attempt and delivered at once, with its own id.
    EXPECT_EQ("2", this->Row(two)[0]);
    EXPECT_EQ("4", this->Row(two)[1]);
    ASSERT_TRUE(this->server_->WaitForRequests(before + 1, 120000));
    EXPECT_EQ(two, Header(this->server_->Requests().back(), "X-Helvn-Delivery"));
    EXPECT_NE(std::string::npos,
              printed.find("Webhook handler: requeued 1 delivery(ies) orphaned by a previous shutdown"));
    auto lines = this->Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].find("AUDIT gave up on 1 webhook delivery(ies): the service stopped mid-send on every one "
                                "of its 6 attempts"));

    // Down two hours, then up: every delivery arrives once.
    this->Db().Exec("DELETE FROM helvn_s_webhookdelivery");
    this->server_->SetReply("flaky", 503, "");
    std::vector<std::string> ids;
    for (int i = 0; i < 3; i++)
        ids.push_back(this->AddDelivery(whid, "{\"i\":" + std::to_string(i) + "}", this->clock_.Wall()));
    before = this->Received();
    int64_t upAt = this->clock_.Wall() + 7200;
    // Sweeping every 15 s for 36000 s makes 2400 sweeps. The first delivery tried fails at 0, 60,
    // 360 and 2160 s; the next wait is 7200 s, so it arrives at 9360 s on the fifth attempt. The
    // others trail by a sweep or two, as one failure holds back the rest of the webhook.
    while (this->clock_.Wall() < upAt + 7200 + 21600) {
        if (this->clock_.Wall() >= upAt) this->server_->SetReply("flaky", 200, "");
        this->Sweep();
        this->clock_.Advance(15000);
    }
    // Every attempt is one request; the attempt that succeeded is the last.
    std::map<std::string, int> requests;
    auto all = this->server_->Requests();
    for (size_t i = before; i < all.size(); i++) requests[Header(all[i], "X-Helvn-Delivery")]++;
    for (const std::string& id : ids) {
        auto row = this->Row(id);
        EXPECT_EQ("2", row[0]) << id;
        // An attempt count equal to the request count rules out both a repeated send and an
        // attempt spent without one.
        EXPECT_EQ(row[1], std::to_string(requests[id])) << id;
        EXPECT_GE(std::stoll(row[2]), upAt) << id;
        EXPECT_LT(std::stoll(row[2]), upAt + 21600) << id;
    }
}

TYPED_TEST(WebhookDelivery, ReadFailuresSpendAttemptsFromTheEleventh)
{
    std::string whid = this->AddWebhook(this->server_->Url("/r/x"), "");
    std::string wdid = this->AddDelivery(whid, "{}", this->clock_.Wall());
    hvtest::FaultRule rule;
    // Fails each read of the webhook row while the queue itself stays readable; times 0 keeps the
    // rule in force for all twelve sweeps.
    rule.kind = hvtest::FaultKind::Select;
    rule.sqlPrefix = "SELECT whid";
    rule.action = hvtest::FaultAction::DriverCode;
    rule.driverCode = 1146;
    rule.times = 0;
    this->Faults().Add(rule);
    hvtest::StdoutCapture out;
    for (int i = 1; i <= 12; i++) {
        this->Sweep();
        auto row = this->Row(wdid);
        // Sweeps 1 to 10 leave the attempt count at 0, and the row is due again within 60 s. Even
        // after the tenth the warning must not be out yet.
        if (i <= 10) {
            EXPECT_EQ("0", row[1]) << i;
            EXPECT_EQ("webhook lookup failed (database) - will retry", row[4]);
            EXPECT_EQ(std::string::npos, out.Text().find("could not be read")) << i;
            this->clock_.Advance(60000);
        } else {
            EXPECT_EQ(std::to_string(i - 10), row[1]) << i;
            EXPECT_EQ("webhook lookup failed repeatedly (database) - backing off", row[4]);
            // From here the ordinary schedule applies, its index starting at 0: sweep 11 leads to
            // WebhookRetryDelay(0), sweep 12 to WebhookRetryDelay(1).
            this->clock_.Advance(WebhookRetryDelay(i - 11) * 1000);
        }
    }
    std::string text = out.Text();
    std::string warning = "Webhook handler: delivery " + wdid + " - webhook " + whid +
                          " could not be read 10 times in a row (database); each further failed read now spends one of "
                          "its 6 attempts";
    EXPECT_NE(std::string::npos, text.find(warning));
    EXPECT_EQ(text.find(warning), text.rfind(warning));
}

// The queue's clean-up: retention with the store's single retry after a lost
// connection, orphans once without one (the next sweep takes what it missed),
// and a store without a connection answers -1 instead of crashing.
TYPED_TEST(WebhookDelivery, UpkeepDeletesRetentionAndOrphansByTheirRetryRules)
{
    // Four rows for the two clean-ups: orphan and finished lose their webhook below, old gets a
    // date under the cut-off, and kept qualifies for neither.
    std::string live = this->AddWebhook(this->server_->Url("/r/x"), "");
    std::string gone = this->AddWebhook(this->server_->Url("/r/y"), "");
    std::string kept = this->AddDelivery(live, "{}", this->clock_.Wall());
    std::string orphan = this->AddDelivery(gone, "{}", this->clock_.Wall());
    std::string finished = this->AddDelivery(gone, "{}", this->clock_.Wall(), 2);
    std::string old = this->AddDelivery(live, "{}", this->clock_.Wall());
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_webhookdelivery SET adddate = 5 WHERE wdid = " + old));
    ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_webhook WHERE whid = " + gone));

    const std::string retention = "DELETE FROM helvn_s_webhookdelivery WHERE adddate";
    const std::string orphans = "DELETE FROM helvn_s_webhookdelivery WHERE wstatus";
    hvtest::FaultRule lose;
    lose.kind = hvtest::FaultKind::Delete;
    lose.action = hvtest::FaultAction::LoseUnrun;
    lose.sqlPrefix = retention;
    this->Faults().Add(lose);
    EXPECT_EQ(1, this->Store()->DeleteOldWebhookDeliveries(10));
    EXPECT_EQ(2, this->Faults().Count(hvtest::FaultKind::Delete, retention));
    EXPECT_TRUE(this->Row(old).empty());

    lose.sqlPrefix = orphans;
    this->Faults().Clear();
    this->Faults().Add(lose);
    // No second try here: -1 tells of the failure, the count stays at 1 and the orphan is still
    // there for the next call.
    EXPECT_EQ(-1, this->Store()->DeleteOrphanWebhookDeliveries());
    EXPECT_EQ(1, this->Faults().Count(hvtest::FaultKind::Delete, orphans));
    EXPECT_FALSE(this->Row(orphan).empty());
    EXPECT_EQ(1, this->Store()->DeleteOrphanWebhookDeliveries());
    EXPECT_TRUE(this->Row(orphan).empty());
    // A delivered row outlives its webhook: the orphan clean-up also goes by state and leaves this
    // one alone.
    EXPECT_FALSE(this->Row(finished).empty());
    EXPECT_FALSE(this->Row(kept).empty());

    SupportStore unopened;
    EXPECT_EQ(-1, unopened.DeleteOrphanWebhookDeliveries());
    EXPECT_EQ(-1, unopened.DeleteOldWebhookDeliveries(10));
}

}  // namespace
