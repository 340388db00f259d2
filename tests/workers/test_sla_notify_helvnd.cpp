// helvnd -console end to end on SQLite: a ticket under a one-minute
// first-response policy, assigned to an agent; once the minute passed the SLA
// worker raises event 800 with its webhook delivery, and the notification
// worker mails "[<tag>] SLA breach: first response overdue" to the sink.
// The service runs on the real clock; the ticket and its events are dated two
// minutes back, so the minute has already passed when the service starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/hv_sealing.h"
#include "db/hv_support_store.h"
#include "store/hv_ticket_create.h"
#include "tests/store/hv_ticket_test_input.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_smtp_sink.h"
#include "tests/support/hv_sqlite_file.h"

namespace {

// The text awaited in the first run's log before the service is stopped again.
const char kStarted[] = "Successfully started Web interface";

TEST(SlaNotifyHelvnd, BreachReachesTheSink)
{
    // The sink needs a Python package; where it is absent the test is skipped, not failed.
    if (!hvtest::SmtpSinkAvailable()) GTEST_SKIP() << "python3-aiosmtpd absent";
    hvtest::SmtpSink sink;
    std::string error;
    ASSERT_TRUE(sink.Start(hvtest::SmtpSink::kPlain, "", "", "", &error)) << error;
    hvtest::DbuTestFolder dir;
    const std::string dbPath = dir.Path() + "/hv.db";
    // Held by pointer so that a new process object on the same folder can replace it for the
    // second run.
    auto proc = std::make_unique<hvtest::HelvndProcess>(dir.Path());
    // The data folder must exist before the configuration file is written into it, and the file
    // before the service starts.
    mkdir(proc->Data().c_str(), 0700);
    int port = hvtest::FreeLoopbackPort();
    std::string cnf = hvtest::CnfLines(
        {"httpisen = 1", "httpport = " + std::to_string(port), "httpsisen = 0", "[dbinfo]", "dbpath = " + dbPath});
    std::ofstream(proc->Data() + "/helvnd.cnf", std::ios::binary) << cnf;
    // The first run makes the database.
    ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
    ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted)) << hvtest::SlurpFile(proc->Output());
    // The service has to be down before the test writes to its database file directly.
    ASSERT_EQ(0, proc->Stop(SIGINT));

    TextBuffer pass = {};
    pass.Assign(sink.Password().data(), static_cast<int32_t>(sink.Password().size()));
    // The mail channel row holds the password sealed. SealSecret replaces the buffer's content in
    // place, and the result is copied out before the buffer is released.
    ASSERT_EQ(0, SealSecret(&pass));
    std::string sealed(pass.CStr(), pass.length);
    pass.Release();
    // With the existing policy, schedule and mail channel rows gone, the rows below alone decide
    // the outcome. Without a schedule, the target runs in elapsed time.
    std::string seed = "DELETE FROM helvn_s_slacond; DELETE FROM helvn_s_slasched; DELETE FROM helvn_s_channel_email;";
    // One row for each of five priority weights, so the test need not know which weight the new
    // ticket gets. The first response is due after 60 seconds; the zeros leave the other three
    // clocks without a target.
    for (int w : {10, 20, 30, 40, 50})
        seed += "INSERT INTO helvn_s_slacond (adddate, slalotid, priority, firstrespsecs, firstrespdispval, "
                "firstrespdispunit, solvrespsecs, solvrespdispval, solvrespdispunit, nextrespsecs, nextrespdispval, "
                "nextrespdispunit, statrespsecs, statrespdispval, statrespdispunit) VALUES (0, 1, " +
                std::to_string(w) + ", 60, 1, 25, 0, 0, 0, 0, 0, 0, 0, 0, 0);";
    seed += "INSERT INTO helvn_s_channel_email (adddate, deptid, isretrieve, retrievemethod, defaultpriorityid, "
            "retrieveaddr, retrieveport, retrieveuser, retrievepass, issend, sendmethod, sendemail, sendname, "
            "sendaddr, sendport, senduser, sendpass, emailchflags) VALUES (0, 3, 0, 0, 0, '', 0, '', '', 1, 0, "
            "'notify@example.test', '', '" +
            sink.Address() + "', " + std::to_string(sink.Port()) + ", '" + sink.User() + "', '" + sealed + "', 0);";
    // Agent 5 is the one the ticket is assigned to below, so the notification goes to this
    // address.
    seed += "INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, password, "
            "displayorder, sflags, authsource) VALUES (5, 0, 0, 'Ann', 'A', '', 'ann@example.test', '', 9, 0, 0);";
    // The mask has all 32 bits set, so it also covers the breach event. The test counts the queued
    // delivery row, not whether the address answers.
    seed += "INSERT INTO helvn_s_webhook (adddate, isnotactive, name, url, secret, eventmask, deptid) VALUES (0, 0, "
            "'all', 'http://127.0.0.1:9/h', '', 4294967295, 0);";
    ASSERT_TRUE(hvtest::ExecSqliteFile(dbPath, seed));

    // The ticket, made through the store and assigned to agent 5.
    uint64_t qid = 0;
    {
        // The block ends with the store closed, before the service opens the same file.
        SupportStore store;
        store.Open(DBBackEndSQLite);
        ASSERT_EQ(0, store.connection->Connect(dbPath.c_str()));
        ASSERT_EQ(0, store.LoadConfiguration());
        hvtest::TicketInput in;
        qid = store.CreateTicket(in.Get());
        store.Close();
    }
    ASSERT_NE(0u, qid);
    // Moving the ticket and its events back 120 seconds puts the one-minute due time 60 seconds
    // into the past. The ids tie the ticket to policy 1, agent 5 and the mail channel of
    // department 3.
    ASSERT_TRUE(hvtest::ExecSqliteFile(
        dbPath, "UPDATE helvn_s_query SET slalotid = 1, sid = 5, deptid = 3, adddate = adddate - 120 WHERE qid = " +
                    std::to_string(qid) +
                    "; UPDATE helvn_s_queryevent SET adddate = adddate - 120 WHERE qid = " + std::to_string(qid)));
    // The tag is made when the ticket is created, so it is read back to build the expected
    // subject.
    std::string tag =
        hvtest::SqliteFileValue(dbPath, "SELECT qtag FROM helvn_s_query WHERE qid = " + std::to_string(qid));

    proc = std::make_unique<hvtest::HelvndProcess>(dir.Path());
    ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
    const std::string expected = "Subject: [" + tag + "] SLA breach: first response overdue";
    // Three minutes at most. The workers sweep on their own schedule, so the test polls and ends
    // as soon as the mail is there.
    uint64_t end = hvtest::NowMs() + 180000;
    bool mailed = false;
    while (!mailed && hvtest::NowMs() < end) {
        for (const hvtest::SinkMessage& m : sink.Messages())
            if (m.data.find(expected) != std::string::npos) mailed = true;
        if (!mailed) usleep(500000);
    }
    // Not an ASSERT: when no mail came, the row counts below still show how far the breach got,
    // and the service is still stopped.
    EXPECT_TRUE(mailed) << hvtest::SlurpFile(proc->Output());
    // One event however many sweeps ran during the wait; the delivery count below follows from the
    // one webhook.
    EXPECT_EQ("1", hvtest::SqliteFileValue(dbPath,
                                           "SELECT COUNT(*) FROM helvn_s_queryevent WHERE eventcode = 800 AND qid = " +
                                               std::to_string(qid)));
    EXPECT_EQ("1",
              hvtest::SqliteFileValue(dbPath, "SELECT COUNT(*) FROM helvn_s_webhookdelivery WHERE eventcode = 800"));
    // The service must also end cleanly on SIGINT, with exit code 0.
    EXPECT_EQ(0, proc->Stop(SIGINT));
}

}  // namespace
