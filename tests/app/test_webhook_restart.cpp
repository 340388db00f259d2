// test_webhook_restart.cpp - webhook deliveries across service restarts:
// helvnd -console stopped with due rows delivers them at its next start, and
// a service killed while the receiver holds a request leaves a claim that the
// next run takes up once it is 10 minutes old, with the same delivery id.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <string>

#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_fake_http.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_web_test_client.h"

namespace {

// Matches the exact spelling and case, with the CRLF before the name, so neither the request line
// nor the tail of a longer header name can match. An absent header gives an empty string.
std::string Header(const std::string& raw, const std::string& name)
{
    size_t at = raw.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // The 4 is the CRLF in front of the name plus the colon and space after it: for the 16 letters
    // of X-Helvn-Delivery the value starts 20 characters on.
    at += name.size() + 4;
    return raw.substr(at, raw.find("\r\n", at) - at);
}

// Each test starts with the service stopped and its database already made. Rows are written and
// read only between runs; the receiver stays up across them, so its request list spans every start
// of the service.
class WebhookRestartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        proc.reset(new hvtest::HelvndProcess(dir.Path()));
        mkdir(proc->Data().c_str(), 0700);
        setenv("HELVN_RUNDIR", (dir.Path() + "/run").c_str(), 1);
        std::ofstream(proc->Data() + "/helvnd.cnf", std::ios::binary) << hvtest::CnfLines(
            {"httpisen = 1", "httpport = " + std::to_string(hvtest::FreeLoopbackPort()), "httpsisen = 0"});
        std::string error;
        ASSERT_TRUE(receiver.Start("", "", false, "", &error)) << error;
        // A first run makes the database.
        ASSERT_TRUE(StartService());
        proc->Stop();
    }
    void TearDown() override
    {
        // The process goes first, while the receiver and the folder still exist: left to the
        // destructors, the receiver, declared last, would go before it.
        proc.reset();
        unsetenv("HELVN_RUNDIR");
    }
    bool StartService()
    {
        return proc->Start(HELVND_PATH, {"-console"}) && proc->WaitForText(proc->LogPath(), "eb interface");
    }
    // Runs SQL on the service's database file while the service is stopped.
    bool Sql(const std::string& sql, std::string* value = nullptr)
    {
        sqlite3* db = nullptr;
        if (sqlite3_open((proc->Data() + "/helvn.db").c_str(), &db) != SQLITE_OK) return false;
        sqlite3_stmt* st = nullptr;
        bool ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
        // A single step is enough: an INSERT or UPDATE ends with SQLITE_DONE, and a SELECT gives
        // its first row, the only one read.
        int rc = ok ? sqlite3_step(st) : SQLITE_ERROR;
        if (value && rc == SQLITE_ROW) {
            // The text belongs to the statement, so it is copied before the finalize; an SQL NULL
            // becomes an empty string.
            const unsigned char* t = sqlite3_column_text(st, 0);
            *value = t ? reinterpret_cast<const char*>(t) : "";
        }
        ok = ok && (rc == SQLITE_ROW || rc == SQLITE_DONE);
        // Finalized before the close, since sqlite3_close refuses a connection that still has a
        // statement; a failed prepare leaves a null one, which is a no-op here.
        sqlite3_finalize(st);
        sqlite3_close(db);
        return ok;
    }
    std::string Value(const std::string& sql)
    {
        std::string v;
        EXPECT_TRUE(Sql(sql, &v)) << sql;
        return v;
    }
    std::string AddWebhook(const std::string& url)
    {
        EXPECT_TRUE(Sql("INSERT INTO helvn_s_webhook (adddate, isnotactive, name, url, secret, eventmask, deptid) "
                        "VALUES (1, 0, 'w', '" +
                        url + "', '', 127, 0)"));
        // Every Sql call opens its own connection, so last_insert_rowid() would not carry over;
        // the highest id is the new row's as nothing else writes while the service is stopped.
        return Value("SELECT MAX(whid) FROM helvn_s_webhook");
    }
    // A nextattempt of 0 lies in the past, which makes the row due as soon as the service runs.
    std::string AddDelivery(const std::string& whid)
    {
        EXPECT_TRUE(Sql("INSERT INTO helvn_s_webhookdelivery (adddate, whid, qid, eventcode, wstatus, attempts, "
                        "nextattempt, lastcode, lasterr, payload) VALUES (" +
                        std::to_string(time(nullptr)) + ", " + whid + ", 9, 100, 0, 0, 0, 0, '', '{}')"));
        return Value("SELECT MAX(wdid) FROM helvn_s_webhookdelivery");
    }

    hvtest::WebTempDir dir;
    std::unique_ptr<hvtest::HelvndProcess> proc;
    hvtest::FakeHttpServer receiver;
};

TEST_F(WebhookRestartTest, DueRowsLeftAtAStopGoAtTheNextStart)
{
    std::string whid = AddWebhook(receiver.Url("/in"));
    std::string a = AddDelivery(whid), b = AddDelivery(whid);
    ASSERT_TRUE(StartService());
    ASSERT_TRUE(receiver.WaitForRequests(2, 120000));
    proc->Stop();
    EXPECT_EQ("2", Value("SELECT wstatus FROM helvn_s_webhookdelivery WHERE wdid = " + a));
    EXPECT_EQ("2", Value("SELECT wstatus FROM helvn_s_webhookdelivery WHERE wdid = " + b));
    // Exactly two requests for two rows: neither was sent twice before the stop.
    EXPECT_EQ(2u, receiver.Requests().size());
}

TEST_F(WebhookRestartTest, KilledMidSendIsDeliveredAfterTenMinutesWithTheSameId)
{
    std::string whid = AddWebhook(receiver.Url("/hold"));
    std::string wdid = AddDelivery(whid);
    ASSERT_TRUE(StartService());
    ASSERT_TRUE(receiver.WaitForRequests(1, 120000));
    // The request is still unanswered at this point, so the row stays at wstatus 1, with no result
    // recorded.
    proc->Kill();
    EXPECT_EQ("1", Value("SELECT wstatus FROM helvn_s_webhookdelivery WHERE wdid = " + wdid));
    // 601 seconds on: the claim is put back with one attempt spent and sent again.
    ASSERT_TRUE(Sql("UPDATE helvn_s_webhookdelivery SET nextattempt = nextattempt - 601"));
    // The second send needs a path that answers; on /hold it would hang like the first.
    ASSERT_TRUE(Sql("UPDATE helvn_s_webhook SET url = '" + receiver.Url("/in") + "'"));
    ASSERT_TRUE(StartService());
    ASSERT_TRUE(receiver.WaitForRequests(2, 120000));
    proc->Stop();
    auto requests = receiver.Requests();
    EXPECT_EQ(wdid, Header(requests[0], "X-Helvn-Delivery"));
    EXPECT_EQ(wdid, Header(requests[1], "X-Helvn-Delivery"));
    EXPECT_EQ("2", Value("SELECT wstatus FROM helvn_s_webhookdelivery WHERE wdid = " + wdid));
    // One attempt is the send cut off by the kill, the other the one that got through.
    EXPECT_EQ("2", Value("SELECT attempts FROM helvn_s_webhookdelivery WHERE wdid = " + wdid));
    EXPECT_NE(std::string::npos, hvtest::SlurpFile(proc->Output()).find("Webhook handler: requeued 1 delivery(ies)"));
}

}  // namespace
