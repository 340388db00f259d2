// The knowledge folder inside helvnd -console on SQLite: a Markdown and an
// HTML file copied into "aiknowledge" are indexed by the background indexer
// with the summary line, and their register rows are written.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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

// The summary lines of a text: each must have the whole form; the counts are
// added up, as the watcher may see files copied one after the other in one
// scan or in several.
struct Summaries {
    int lines = 0;
    int added = 0;
    int removed = 0;
    long long lastSections = -1;
    std::vector<std::string> malformed;
};

Summaries SummariesIn(const std::string& text)
{
    static const std::regex kLine("Search: knowledge files indexed: ([0-9]+) added or changed, ([0-9]+) removed, "
                                  "([0-9]+) section\\(s\\) in the index");
    Summaries s;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find("Search: knowledge files indexed");
        if (at == std::string::npos) continue;
        std::smatch m;
        std::string rest = line.substr(at);
        if (!rest.empty() && rest.back() == '\r') rest.pop_back();  // the log's lines end in CR LF
        if (!std::regex_match(rest, m, kLine)) {
            s.malformed.push_back(rest);
            continue;
        }
        s.lines++;
        s.added += std::stoi(m[1]);
        s.removed += std::stoi(m[2]);
        s.lastSections = std::stoll(m[3]);
    }
    return s;
}

class KnowledgeFolderRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir(proc.Data().c_str(), 0700);
        int port = hvtest::FreeLoopbackPort();
        std::ofstream(proc.Data() + "/helvnd.cnf", std::ios::binary)
            << hvtest::CnfLines({"httpisen = 1", "httpport = " + std::to_string(port), "httpsisen = 0"});
        ASSERT_TRUE(proc.Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(proc.WaitForText(proc.LogPath(), kStarted)) << hvtest::SlurpFile(proc.Output());
        folder = proc.Data() + "/aiknowledge";
    }
    void WriteGuide()
    {
        std::ofstream(folder + "/Guide.md", std::ios::binary)
            << "# Install\nSteps to install the printer driver.\n\n# Reset\nHold the reset button.\n";
    }
    void WritePage()
    {
        std::ofstream(folder + "/page.html", std::ios::binary)
            << "<html><body><h1>Billing</h1><p>Invoices are sent monthly.</p></body></html>";
    }
    // The summary lines of the file once their counts add up to `added` files
    // (or the deadline passed, or helvnd ended).
    Summaries WaitForAdded(const std::string& path, int added)
    {
        uint64_t end = hvtest::NowMs() + 300000;
        Summaries s = SummariesIn(hvtest::SlurpFile(path));
        while (s.added < added && hvtest::NowMs() < end && !proc.Exited()) {
            usleep(50000);
            s = SummariesIn(hvtest::SlurpFile(path));
        }
        return s;
    }
    // Both files indexed: the console and the log say so in lines of the
    // whole form, and their register rows are there.
    void ExpectBothIndexed(int atMostLines)
    {
        for (const std::string& path : {proc.Output(), proc.LogPath()}) {
            Summaries s = WaitForAdded(path, 2);
            EXPECT_EQ(2, s.added) << path << "\n" << hvtest::SlurpFile(path);
            EXPECT_EQ(0, s.removed) << path;
            EXPECT_LE(s.lines, atMostLines) << path << "\n" << hvtest::SlurpFile(path);
            EXPECT_EQ(3, s.lastSections) << "two sections of the guide, one of the page";
            EXPECT_TRUE(s.malformed.empty()) << s.malformed.front();
        }
        ASSERT_EQ(0, proc.Stop());
        EXPECT_EQ(2, CountRows(proc.Data() + "/helvn.db", "SELECT COUNT(*) FROM helvn_s_aiknowfile WHERE status = 0"));
    }

    hvtest::WebTempDir dir;
    hvtest::HelvndProcess proc{dir.Path()};
    std::string folder;
};

// Copied one right after the other: one summary line or two, as the watcher
// saw them (a line of the first index build, with nothing added, may come before).
TEST_F(KnowledgeFolderRun, CopiedFilesAreIndexedWithTheSummaryLine)
{
    WriteGuide();
    WritePage();
    ExpectBothIndexed(3);
}

// The second file copied only after the first one's line: a line of its own
// that counts it alone, and the index's sections of both.
TEST_F(KnowledgeFolderRun, AFileCopiedAfterTheFirstsLineHasALineOfItsOwn)
{
    WriteGuide();
    Summaries first = WaitForAdded(proc.Output(), 1);
    ASSERT_EQ(1, first.added) << hvtest::SlurpFile(proc.Output());
    EXPECT_EQ(2, first.lastSections);
    WritePage();
    ExpectBothIndexed(3);
    std::string out = hvtest::SlurpFile(proc.Output());
    EXPECT_NE(std::string::npos,
              out.find("Search: knowledge files indexed: 1 added or changed, 0 removed, 3 section(s) in the index"))
        << out;
}

}  // namespace
