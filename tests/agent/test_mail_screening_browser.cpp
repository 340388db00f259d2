// The mail screening tab in Debian's chromium through puppeteer-core under
// Node's test runner, against helvnd -console on SQLite with held mail seeded:
// two rows selected, bulk approve, the result banner leading to the queue that
// now holds them, the last one deleted. Skipped when chromium or puppeteer-core
// is missing (scripts/test installs them).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/hv_password.h"
#include "tests/agent/hv_report_fixture.h"
#include "tests/support/hv_browser_script.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_web_test_client.h"

namespace {

// Runs the server twice over one temporary directory and then lets a Node script drive the page.
// The first run leaves a database with its tables and is stopped, the seed rows are inserted while
// no server runs, and the second run serves them. StartServer does all of this and must finish
// before the script gets the address built from port. The test then opens the same database file
// itself, so it checks what was stored as well as what the browser showed.
const char kStarted[] = "Successfully started Web interface";

// Builds the value for the password column: the 6 characters of the prefix and an 80-character
// digest, 86 in all. The buffer has one byte more because the digest is appended as a C string.
std::string StoredPassword(const std::string& password)
{
    char digest[81];
    EXPECT_EQ(80, HashPasswordTo(password.data(), (int)password.size(), digest));
    return std::string("$hvs1$") + digest;
}

class ScreeningBrowser : public ::testing::Test {
protected:
    // Opens and closes its own connection per call, so no handle stays open on the file while a
    // server runs. The SQL text is printed with a failure, as the statements are put together at
    // run time.
    void Sql(const std::string& sql)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((proc->Data() + "/hv.db").c_str(), &db));
        char* err = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err)) << (err ? err : "") << sql;
        sqlite3_free(err);
        sqlite3_close(db);
    }
    void StartServer()
    {
        proc.reset(new hvtest::HelvndProcess(dir.Path()));
        mkdir(proc->Data().c_str(), 0700);
        port = hvtest::FreeLoopbackPort();
        std::string cnf = hvtest::CnfLines({"httpisen = 1", "httpport = " + std::to_string(port), "httpsisen = 0",
                                            "[dbinfo]", "dbpath = " + proc->Data() + "/hv.db"});
        // The stream is a temporary that is destroyed at the end of this statement, so the file is
        // written out and closed before the server starts and reads it.
        std::ofstream(proc->Data() + "/helvnd.cnf", std::ios::binary) << cnf;
        ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted)) << hvtest::SlurpFile(proc->Output());
        // The start line must have been seen before this stop, since the inserts below need the
        // tables that the first run creates.
        ASSERT_EQ(0, proc->Stop(SIGINT));
        Sql("INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, password, "
            "displayorder, sflags, authsource) VALUES (1, 0, 0, 'Ann', 'Lee', '', 'ann@x.org', '" +
            StoredPassword("secret123") + "', 1, 0, 0), (2, 0, 0, 'Max', 'Ray', '', 'max@x.org', '', 2, 0, 0)");
        int64_t now = time(nullptr);
        std::string sql = hvtest::PermissionSql(1, 1, 1, 0);
        // Each mail is one hour older than the one before it: Invoice 1 is an hour old, Invoice 3
        // three hours.
        for (int i = 1; i <= 3; ++i)
            sql += "INSERT INTO helvn_s_heldmail (adddate, mrid, risklevel, deptid, priorityid, fromemail, fromname, "
                   "subject, msgid, rulelabel, body) VALUES (" +
                   std::to_string(now - i * 3600) + ", 1, 1, 1, 2, 'p" + std::to_string(i) +
                   "@example.org', 'Pat Sender" + std::to_string(i) + "', 'Invoice " + std::to_string(i) + "', 'inv" +
                   std::to_string(i) + "@example.org', 'Invoice words', 'Please pay the invoice.');";
        Sql(sql);
        // The log already holds the start line of the first run. Searching from its present length
        // makes the last wait answer to the second run only.
        logStart = hvtest::SlurpFile(proc->LogPath()).size();
        proc.reset(new hvtest::HelvndProcess(dir.Path()));
        ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted, 300000, logStart));
    }
    void TearDown() override
    {
        // Also runs after a skipped test, where StartServer was not called and proc is still null.
        if (proc) proc->Stop(SIGINT);
    }
    hvtest::WebTempDir dir;
    std::unique_ptr<hvtest::HelvndProcess> proc;
    int port = 0;
    size_t logStart = 0;
};

TEST_F(ScreeningBrowser, BulkApproveInTheWorkspace)
{
    struct stat st;
    // Checked before StartServer, so a skipped test starts no process.
    if (hvtest::BrowserScriptFolder().empty())
        GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
    StartServer();
    std::string shots = hvtest::ScreenshotFolder();
    std::string url = "HV_AGENT_URL=http://127.0.0.1:" + std::to_string(port);
    std::string out = dir.Path() + "/node.txt";
    // An empty result means success; any other text is shown by the failed comparison.
    EXPECT_EQ("", hvtest::RunBrowserScript("screening.test.mjs", {url, "TZ=UTC"}, dir.Path(), out));
    for (const char* shot :
         {"mail-screening-bulk-approved.png", "mail-screening-approved-in-queue.png", "mail-screening-emptied.png"})
        EXPECT_EQ(0, stat((shots + "/" + shot).c_str(), &st)) << shot;
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((proc->Data() + "/hv.db").c_str(), &db));
    sqlite3_stmt* q = nullptr;
    // One row with two numbers: tickets, then mail still held. Of the three seeded mails two were
    // approved and one deleted, which gives 2 and 0.
    sqlite3_prepare_v2(db, "SELECT (SELECT COUNT(*) FROM helvn_s_query), (SELECT COUNT(*) FROM helvn_s_heldmail);", -1,
                       &q, nullptr);
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
    EXPECT_EQ(2, sqlite3_column_int(q, 0));
    EXPECT_EQ(0, sqlite3_column_int(q, 1));
    sqlite3_finalize(q);
    sqlite3_close(db);
}

}  // namespace
