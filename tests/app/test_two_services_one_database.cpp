// Two helvnd -console on one private MariaDB database, each with its own data
// folder and port, as a service being moved or a copied helvnd.cnf leaves
// them. The first one's REST create is held by the test half-way (its ticket
// row numbered and marked as being created, its first message waiting on a
// row lock the test holds), and the second one starts meanwhile: it settles
// nothing, says why in a WARN line, and the first one's ticket is answered 201
// and stands whole. Once the first has stopped, the second's next start holds
// the database's claim and repairs as usual.
#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/hv_password.h"
#include "core/hv_sealing.h"
#include "core/hv_text_buffer.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_mariadb_server.h"
#include "tests/support/hv_web_test_client.h"

namespace {

const char kStarted[] = "Successfully started Web interface";
const char kToken[] = "two-services-token";
const char kSkipped[] =
    "Another running Helvane Support Service uses this database - the repair of writes cut short by "
    "a crash was skipped (one database serves one running service); it runs at the next start";

uint64_t NowMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

class TwoServicesOneDatabase : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!hvtest::MariaDbAvailable()) GTEST_SKIP() << "mariadbd absent";
        std::string error;
        ASSERT_TRUE(server.Start(&error)) << error;
        // The held insert waits on the test's lock for as long as the second start takes.
        ASSERT_EQ("", Sql("SET GLOBAL innodb_lock_wait_timeout = 1200"));
    }

    // The database's answer to statements, tab-separated rows.
    std::string Sql(const std::string& statements)
    {
        std::string out;
        EXPECT_EQ(0, server.RunAdminSql("USE `" + server.Settings().database + "`; " + statements, &out)) << statements;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    // A service's data folder with HTTP on its own port and the shared database.
    std::unique_ptr<hvtest::HelvndProcess> Service(hvtest::WebTempDir& root, int port)
    {
        const hvtest::MariaDbSettings& s = server.Settings();
        TextBuffer sealed = {};
        sealed.Assign(s.password.data(), static_cast<int32_t>(s.password.size()));
        const std::string pass = SealSecret(&sealed) == 0 ? sealed.CStr() : "";
        sealed.Release();
        EXPECT_FALSE(pass.empty());
        std::unique_ptr<hvtest::HelvndProcess> proc(new hvtest::HelvndProcess(root.Path()));
        mkdir(proc->Data().c_str(), 0700);
        std::string cnf;
        for (const std::string& l :
             {std::string("httpisen = 1"), "httpport = " + std::to_string(port), std::string("httpsisen = 0"),
              std::string("dbtype = 2"), "dbaddr = " + s.host, "dbport = " + std::to_string(s.port),
              "dbuser = " + s.user, "dbpass = " + pass, "dbname = " + s.database})
            cnf += hvtest::CnfLines({l});
        std::ofstream(proc->Data() + "/helvnd.cnf", std::ios::binary) << cnf;
        return proc;
    }

    bool Run(hvtest::HelvndProcess* proc, size_t* logStart)
    {
        *logStart = access(proc->LogPath().c_str(), F_OK) == 0 ? hvtest::SlurpFile(proc->LogPath()).size() : 0;
        return proc->Start(HELVND_PATH, {"-console"}) &&
               proc->WaitForText(proc->LogPath(), kStarted, 300000, *logStart);
    }

    hvtest::MariaDbServer server;
};

TEST_F(TwoServicesOneDatabase, ASecondStartRemovesNothingTheFirstIsWriting)
{
    hvtest::WebTempDir rootA, rootB;
    const int portA = hvtest::FreeLoopbackPort(), portB = hvtest::FreeLoopbackPort();
    std::unique_ptr<hvtest::HelvndProcess> first = Service(rootA, portA), second = Service(rootB, portB);
    size_t fromA = 0, fromB = 0;

    // The first start makes the schema; the API token is seeded for the next.
    ASSERT_TRUE(Run(first.get(), &fromA)) << hvtest::SlurpFile(first->Output());
    ASSERT_EQ(0, first->Stop(SIGINT));
    char digest[81];
    ASSERT_EQ(80, HashPasswordTo(kToken, static_cast<int>(strlen(kToken)), digest));
    Sql("INSERT INTO helvn_s_apitoken (adddate, isnotactive, name, tokenhash, canwrite, deptid) VALUES (0, 0, "
        "'two', '" +
        std::string(digest) + "', 1, 0)");
    ASSERT_TRUE(Run(first.get(), &fromA)) << hvtest::SlurpFile(first->Output());
    EXPECT_EQ(std::string::npos, hvtest::SlurpFile(first->LogPath()).find(kSkipped, fromA));

    // A session of the test's own locks every message row and the gap after
    // them: the first service's creation waits at its first message.
    const hvtest::MariaDbSettings& s = server.Settings();
    MYSQL* hold = mysql_init(nullptr);
    ASSERT_NE(nullptr, hold);
    struct Close {
        MYSQL* m;
        ~Close() { mysql_close(m); }
    } closeHold{hold};
    ASSERT_NE(nullptr, mysql_real_connect(hold, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.database.c_str(),
                                          s.port, nullptr, 0))
        << mysql_error(hold);
    ASSERT_EQ(0, mysql_query(hold, "START TRANSACTION")) << mysql_error(hold);
    ASSERT_EQ(0, mysql_query(hold, "SELECT mid FROM helvn_s_message FOR UPDATE")) << mysql_error(hold);
    mysql_free_result(mysql_store_result(hold));

    const std::string body = "{\"email\":\"asker@example.test\",\"name\":\"Ann Lee\",\"subject\":\"Held while a second "
                             "service starts\",\"description\":\"Help.\",\"deptid\":1,\"priorityid\":1}";
    std::future<hvtest::WebAnswer> created = std::async(std::launch::async, [&] {
        return hvtest::WebFetch(portA, "POST", "/api/v1/tickets", {std::string("Authorization: Bearer ") + kToken},
                                body);
    });
    // Half-way: the numbered ticket, marked as being created, and its message waiting.
    std::string marked, waiting;
    for (uint64_t until = NowMs() + 120000; NowMs() < until; usleep(100000)) {
        marked = Sql("SELECT COUNT(*) FROM helvn_s_query WHERE qtag <> '' AND (qflags & 1) <> 0");
        waiting = Sql("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'");
        if (marked == "1" && waiting == "1") break;
    }
    if (marked != "1" || waiting != "1") {
        std::string why = Sql("SELECT qid, qtag, qflags FROM helvn_s_query") + "\n" +
                          Sql("SELECT ID, STATE, LEFT(INFO, 120) FROM information_schema.PROCESSLIST");
        if (created.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            hvtest::WebAnswer early = created.get();
            why += "\nanswered " + std::to_string(early.status) + ": " + early.body;
        }
        FAIL() << "the creation was not held half-way: " << why;
    }
    const std::string qid = Sql("SELECT qid FROM helvn_s_query WHERE (qflags & 1) <> 0");

    // The second service starts over the write in progress and leaves it.
    ASSERT_TRUE(Run(second.get(), &fromB)) << hvtest::SlurpFile(second->Output());
    const std::string secondLog = hvtest::SlurpFile(second->LogPath()).substr(fromB);
    EXPECT_NE(std::string::npos, secondLog.find("[WARN] " + std::string(kSkipped))) << secondLog;
    EXPECT_EQ(std::string::npos, secondLog.find("at start")) << secondLog;
    EXPECT_EQ("1", Sql("SELECT COUNT(*) FROM helvn_s_query WHERE qid = " + qid));

    // Let go: the first one's creation finishes, and its answer stands.
    ASSERT_EQ(0, mysql_query(hold, "ROLLBACK")) << mysql_error(hold);
    hvtest::WebAnswer answer = created.get();
    EXPECT_EQ(201, answer.status) << answer.body;
    EXPECT_EQ("0", Sql("SELECT qflags FROM helvn_s_query WHERE qid = " + qid));
    EXPECT_EQ("1", Sql("SELECT COUNT(*) FROM helvn_s_message WHERE qid = " + qid));
    EXPECT_EQ("1", Sql("SELECT COUNT(*) FROM helvn_s_queryevent WHERE eventcode = 100 AND qid = " + qid));

    // The claim goes with the service that held it: alone, the second one
    // repairs (and finds nothing to settle).
    EXPECT_EQ(0, second->Stop(SIGINT));
    EXPECT_EQ(0, first->Stop(SIGINT));
    ASSERT_TRUE(Run(second.get(), &fromB)) << hvtest::SlurpFile(second->Output());
    const std::string alone = hvtest::SlurpFile(second->LogPath()).substr(fromB);
    EXPECT_EQ(std::string::npos, alone.find(kSkipped)) << alone;
    EXPECT_EQ(std::string::npos, alone.find("The start-up repair could not read")) << alone;
    EXPECT_EQ(0, second->Stop(SIGINT));
}

}  // namespace
