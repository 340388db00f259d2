// A full disk under a support form's files: the data folder of a real helvnd
// -console (SQLite) is a small tmpfs in this test's own mount namespace, filled
// until the form's second file fails half-way. Its clean-up is made to fail
// too (a trigger of the test's own refuses the half file's row delete, as a
// full disk may), so the half file is still listed when helvnd stops. The
// room is freed, the trigger dropped and helvnd started again: the start
// removes the half file with its AUDIT line, the ticket and its whole file
// stay and download whole, nothing is left without its row, and the log named
// the full disk. The log file lives outside the full folder, where its lines
// can still be written.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/hv_password.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_multipart_post.h"
#include "tests/support/hv_noise_bytes.h"
#include "tests/support/hv_web_test_client.h"

namespace {

const char kStarted[] = "Successfully started Web interface";

// Rows of a statement on the SQLite file, columns as text.
std::vector<std::vector<std::string>> Query(const std::string& path, const std::string& sql)
{
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 30000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); i++) {
                const unsigned char* text = sqlite3_column_text(st, i);
                row.push_back(text ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

std::string Value(const std::string& path, const std::string& sql)
{
    auto rows = Query(path, sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// Bytes free to this process in the folder's file system.
long long FreeBytes(const std::string& folder)
{
    struct statvfs fs;
    if (statvfs(folder.c_str(), &fs) != 0) return -1;
    return static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
}

TEST(FullDiskFiles, AHalfStoredFileIsGoneAfterTheNextStartAndTheTicketStays)
{
    hvtest::DbuTestFolder folder;
    const std::string data = folder.Path() + "/data", log = folder.Path() + "/helvnd.log";
    const std::string dbPath = data + "/helvn.db";
    mkdir(data.c_str(), 0700);
    // A mount namespace of this thread's own (helvnd, forked from it, shares
    // it), so the tmpfs is seen nowhere else and goes with the test.
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "a mount namespace of its own was refused: " << strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "the mounts could not be made private: " << strerror(errno);
    if (mount("tmpfs", data.c_str(), "tmpfs", 0, "size=48m,mode=0700") != 0)
        GTEST_SKIP() << "a tmpfs could not be mounted: " << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{data};

    const int port = hvtest::FreeLoopbackPort();
    std::string cnf;
    for (const std::string& l :
         {std::string("httpisen = 1"), "httpport = " + std::to_string(port), std::string("httpsisen = 0"),
          std::string("[dbinfo]"), "dbpath = " + dbPath, std::string("[loginfo]"), "logpath = " + log})
        cnf += hvtest::CnfLines({l});
    std::ofstream(data + "/helvnd.cnf", std::ios::binary) << cnf;
    {
        hvtest::HelvndProcess first(folder.Path());
        ASSERT_TRUE(first.Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(first.WaitForText(log, kStarted)) << hvtest::SlurpFile(first.Output());
        ASSERT_EQ(0, first.Stop(SIGINT));
    }
    char digest[81];
    ASSERT_EQ(80, HashPasswordTo("secret123", 9, digest));
    Query(dbPath, "INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, "
                  "password, displayorder, sflags, authsource) VALUES (1, 0, 0, 'Ann', 'Lee', '', 'ann@x.org', "
                  "'$hvs1$" +
                      std::string(digest) + "', 1, 0, 0)");
    ASSERT_EQ("1", Value(dbPath, "SELECT COUNT(*) FROM helvn_s_solver"));
    Query(dbPath, "CREATE TRIGGER test_keeps_the_half_file BEFORE DELETE ON helvn_s_attachment WHEN old.filename = "
                  "'big.bin' BEGIN SELECT RAISE(ABORT, 'the test keeps the half file'); END");
    ASSERT_EQ("1", Value(dbPath, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"));

    size_t logStart = hvtest::SlurpFile(log).size();
    std::unique_ptr<hvtest::HelvndProcess> proc(new hvtest::HelvndProcess(folder.Path()));
    ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
    ASSERT_TRUE(proc->WaitForText(log, kStarted, 300000, logStart)) << hvtest::SlurpFile(proc->Output());
    hvtest::WebAnswer form = hvtest::WebFetch(port, "GET", "/?oid=14&did=1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(form.body, m, std::regex("name=\"ftok\" value=\"([^\"]*)\""))) << form.body;
    const std::string token = m[1].str();

    // Room for the request's rows and its small file, and about a third of
    // the second file's blocks.
    const std::string notes = "the first of two files", big = hvtest::NoiseBytes(8 * 1024 * 1024, 5);
    const std::string filler = data + "/filler";
    {
        long long spare = FreeBytes(data) - 3 * 1024 * 1024;
        ASSERT_GT(spare, 0);
        std::ofstream out(filler, std::ios::binary);
        const std::string chunk(1 << 20, 'z');
        for (; spare >= static_cast<long long>(chunk.size()); spare -= chunk.size())
            out.write(chunk.data(), chunk.size());
        out.write(chunk.data(), spare);
    }
    sleep(5);  // the form guard takes a token from its fourth second on
    hvtest::WebAnswer posted = hvtest::WebPostParts(port, "/?oid=14", {},
                                                    {{"oid", "14"},
                                                     {"deptid", "1"},
                                                     {"embed", "0"},
                                                     {"ftok", token},
                                                     {"req_website", ""},
                                                     {"req_name", "Ada Lovelace"},
                                                     {"req_email", "ada@example.test"},
                                                     {"req_subject", "Printer on a full disk"},
                                                     {"req_priority", "1"},
                                                     {"req_description", "It smokes."}},
                                                    {{"notes.txt", notes}, {"big.bin", big}}, "req_attachments");
    printf("the form answered %ld while the disk was full\n", posted.status);

    // Room again; the next start settles what the full disk left.
    ASSERT_EQ(0, unlink(filler.c_str()));
    EXPECT_EQ(0, proc->Stop(SIGINT)) << hvtest::SlurpFile(proc->Output());
    const std::string fullRun = hvtest::SlurpFile(log).substr(logStart);
    EXPECT_NE(std::string::npos,
              fullRun.find("DB insert failed: the database or disk is full (code 13) - nothing stored"))
        << fullRun;
    // The clean-up failed: the half file is still listed, for the start to settle.
    EXPECT_NE(std::string::npos, fullRun.find("DB delete failed")) << fullRun;
    ASSERT_EQ("1", Value(dbPath, "SELECT COUNT(*) FROM helvn_s_attachment WHERE filename = 'big.bin'"));
    Query(dbPath, "DROP TRIGGER test_keeps_the_half_file");
    ASSERT_EQ("0", Value(dbPath, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"));

    logStart = hvtest::SlurpFile(log).size();
    proc.reset(new hvtest::HelvndProcess(folder.Path()));
    ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
    ASSERT_TRUE(proc->WaitForText(log, kStarted, 300000, logStart)) << hvtest::SlurpFile(proc->Output());
    const std::string nextStart = hvtest::SlurpFile(log).substr(logStart);
    // What the log said of the full disk and of the settling, for the record.
    std::istringstream lines(fullRun + nextStart);
    for (std::string line; std::getline(lines, line);)
        if (line.find("full (code") != std::string::npos || line.find("at start") != std::string::npos)
            printf("%s\n", line.c_str());

    const std::string qid = Value(dbPath, "SELECT qid FROM helvn_s_query WHERE subject = 'Printer on a full disk'");
    ASSERT_NE("", qid) << "the ticket is gone";
    EXPECT_EQ("1", Value(dbPath, "SELECT COUNT(*) FROM helvn_s_message WHERE qid = " + qid));
    EXPECT_EQ("1", Value(dbPath, "SELECT COUNT(*) FROM helvn_s_queryevent WHERE eventcode = 100 AND qid = " + qid));
    auto files = Query(dbPath, "SELECT attachid, filename FROM helvn_s_attachment WHERE qid = " + qid);
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ("notes.txt", files[0][1]);
    EXPECT_EQ("0", Value(dbPath, "SELECT COUNT(*) FROM helvn_s_attachmentblock b WHERE NOT EXISTS (SELECT 1 FROM "
                                 "helvn_s_attachment a WHERE a.attachid = b.attachid)"));
    EXPECT_TRUE(std::regex_search(nextStart, std::regex("AUDIT ticket " + qid +
                                                        ": the file \"big\\.bin\" \\(attachment \\d+, 8388608 "
                                                        "bytes\\) was stored only in part - removed at start")))
        << nextStart;
    // The whole file downloads as it was sent.
    const std::string agent = "User-Agent: test-browser/1";
    hvtest::WebAnswer signin = hvtest::WebFetch(port, "POST", "/agent/27", {agent}, "user=ann@x.org&pass=secret123");
    std::smatch session;
    ASSERT_TRUE(std::regex_search(signin.headers, session, std::regex("helvn_ses=([0-9a-f]{40})"))) << signin.headers;
    hvtest::WebAnswer file = hvtest::WebFetch(port, "GET", "/agent/57?qid=" + qid + "&attid=" + files[0][0],
                                              {agent, "Cookie: helvn_ses=" + session[1].str()});
    EXPECT_EQ(200, file.status);
    EXPECT_TRUE(file.body == notes) << file.body.substr(0, 200);
    EXPECT_EQ(0, proc->Stop(SIGINT));
}

}  // namespace
