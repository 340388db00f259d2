// The reports in Debian's chromium through puppeteer-core under Node's test
// runner, against helvnd -console on SQLite with a seeded team: the Reports tab
// of the workspace, there and back and from the dashboard, and the printable
// report it opens, printed to PDF (poppler's tools check the pages). Skipped
// when chromium, puppeteer-core or poppler is missing (scripts/test installs
// them).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/hv_password.h"
#include "tests/agent/hv_report_fixture.h"
#include "tests/support/hv_browser_script.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_web_test_client.h"

namespace {

const char kStarted[] = "Successfully started Web interface";

std::string StoredPassword(const std::string& password)
{
    char digest[81];
    EXPECT_EQ(80, HashPasswordTo(password.data(), (int)password.size(), digest));
    return std::string("$hvs1$") + digest;
}

class ReportBrowser : public ::testing::Test {
protected:
    void Sql(const std::string& sql)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((proc->Data() + "/hv.db").c_str(), &db));
        char* err = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err)) << (err ? err : "") << sql;
        sqlite3_free(err);
        sqlite3_close(db);
    }
    void StartServer(const std::vector<std::string>& extraCnf = {})
    {
        proc.reset(new hvtest::HelvndProcess(dir.Path()));
        mkdir(proc->Data().c_str(), 0700);
        port = hvtest::FreeLoopbackPort();
        std::vector<std::string> lines = {"httpisen = 1", "httpport = " + std::to_string(port), "httpsisen = 0"};
        lines.insert(lines.end(), extraCnf.begin(), extraCnf.end());
        lines.push_back("[dbinfo]");
        lines.push_back("dbpath = " + proc->Data() + "/hv.db");
        std::string cnf;
        for (const std::string& l : lines) cnf += hvtest::CnfLines({l});
        std::ofstream(proc->Data() + "/helvnd.cnf", std::ios::binary) << cnf;
        ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted)) << hvtest::SlurpFile(proc->Output());
        ASSERT_EQ(0, proc->Stop(SIGINT));
        // Ann holds ten open tickets (the working limit), Max two; Max resolved one.
        Sql("INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, password, "
            "displayorder, sflags, authsource) VALUES (1, 0, 0, 'Ann', 'Lee', '', 'ann@x.org', '" +
            StoredPassword("secret123") + "', 1, 0, 0), (2, 0, 0, 'Max', 'Ray', '', 'max@x.org', '', 2, 0, 0)");
        int64_t now = time(nullptr);
        std::string sql = hvtest::SupervisionSql(1, 2, 1);
        for (int i = 1; i <= 13; ++i) {
            hvtest::TicketSeed t{.qid = (uint64_t)i, .adddate = now - i * 20000};
            t.sid = i <= 10 ? 1 : 2;
            t.statusid = i == 13 ? 6 : 1;
            sql += hvtest::TicketSql(t);
            sql += hvtest::EventSql(t.qid, t.adddate + 1800, 300, t.sid);
        }
        sql += hvtest::EventSql(13, now - 3600, 400, 2, 6);
        sql += hvtest::EventSql(13, now - 1800, 280, 0, 0, 9);
        Sql(sql);
        logStart = hvtest::SlurpFile(proc->LogPath()).size();
        proc.reset(new hvtest::HelvndProcess(dir.Path()));
        ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted, 300000, logStart));
    }
    void TearDown() override
    {
        if (proc) proc->Stop(SIGINT);
    }
    hvtest::WebTempDir dir;
    std::unique_ptr<hvtest::HelvndProcess> proc;
    int port = 0;
    size_t logStart = 0;
};

TEST_F(ReportBrowser, ReportsPanelAndPrintedReport)
{
    std::string folder = std::string(HV_SOURCE_DIR) + "/tests/agent/browser";
    struct stat st;
    if (stat("/usr/bin/chromium", &st) != 0 || stat((folder + "/node_modules/puppeteer-core").c_str(), &st) != 0 ||
        stat("/usr/bin/pdftotext", &st) != 0)
        GTEST_SKIP() << "chromium, puppeteer-core (npm ci in tests/agent/browser) or poppler-utils missing";
    StartServer();
    std::string shots = hvtest::ScreenshotFolder();
    std::string url = "HV_AGENT_URL=http://127.0.0.1:" + std::to_string(port);
    std::string out = dir.Path() + "/node.txt";
    EXPECT_EQ("",
              hvtest::RunBrowserScript("reports.test.mjs", {url, "TZ=UTC", "HV_WALKS=panel,print"}, dir.Path(), out));
    for (const char* shot : {"reports-team-just-me.png", "reports-overview.png", "reports-back-in-workspace.png"})
        EXPECT_EQ(0, stat((shots + "/" + shot).c_str(), &st)) << shot;
    // pdftoppm pads page numbers to the width of the page count.
    EXPECT_TRUE(stat((shots + "/report-90d-page-1.png").c_str(), &st) == 0 ||
                stat((shots + "/report-90d-page-01.png").c_str(), &st) == 0);
}

// The session travels in a header: "Export CSV" saves the report's CSV and "Print to PDF" shows the
// printable report in a new tab, both fetched with the header.
TEST_F(ReportBrowser, HeaderModeExportAndPrint)
{
    if (hvtest::BrowserScriptFolder().empty())
        GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
    StartServer({"wwwsescookie = 0"});
    std::string url = "HV_AGENT_URL=http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ("", hvtest::RunBrowserScript("reports.test.mjs", {url, "TZ=UTC", "HV_WALKS=header-links"}, dir.Path(),
                                           dir.Path() + "/node-header.txt"));
}

}  // namespace
