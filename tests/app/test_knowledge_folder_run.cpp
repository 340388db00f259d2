// The knowledge folder inside helvnd -console on SQLite: a Markdown and an
// HTML file copied into "aiknowledge" are indexed by the background indexer
// with the summary line, and their register rows are written.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_web_test_client.h"

namespace {

const char kStarted[] = "Successfully started Web interface";

int CountRows(const std::string& dbPath, const char* sql)
{
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open(dbPath.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

TEST(KnowledgeFolderRun, CopiedFilesAreIndexedWithTheSummaryLine)
{
    hvtest::WebTempDir dir;
    hvtest::HelvndProcess proc(dir.Path());
    mkdir(proc.Data().c_str(), 0700);
    mkdir((dir.Path() + "/run").c_str(), 0700);
    setenv("HELVN_RUNDIR", (dir.Path() + "/run").c_str(), 1);
    int port = hvtest::FreeLoopbackPort();
    std::ofstream(proc.Data() + "/helvnd.cnf", std::ios::binary)
        << hvtest::CnfLines({"httpisen = 1", "httpport = " + std::to_string(port), "httpsisen = 0"});
    ASSERT_TRUE(proc.Start(HELVND_PATH, {"-console"}));
    ASSERT_TRUE(proc.WaitForText(proc.LogPath(), kStarted)) << hvtest::SlurpFile(proc.Output());

    std::string folder = proc.Data() + "/aiknowledge";
    std::ofstream(folder + "/Guide.md", std::ios::binary)
        << "# Install\nSteps to install the printer driver.\n\n# Reset\nHold the reset button.\n";
    std::ofstream(folder + "/page.html", std::ios::binary)
        << "<html><body><h1>Billing</h1><p>Invoices are sent monthly.</p></body></html>";
    EXPECT_TRUE(proc.WaitForText(proc.Output(), "Search: knowledge files indexed: 2 added or changed, 0 removed, "))
        << hvtest::SlurpFile(proc.Output());
    EXPECT_TRUE(proc.WaitForText(proc.LogPath(), "Search: knowledge files indexed: 2 added or changed"));
    ASSERT_EQ(0, proc.Stop());
    EXPECT_EQ(2, CountRows(proc.Data() + "/helvn.db", "SELECT COUNT(*) FROM helvn_s_aiknowfile WHERE status = 0"));
    unsetenv("HELVN_RUNDIR");
}

}  // namespace
