// Two helvnd -console on one database, each with its own data folder and
// port, as a service being moved or a copied helvnd.cnf leaves them.
//
// On a private MariaDB: the first one's REST create is held by the test
// half-way (its ticket row numbered and marked as being created, its first
// message waiting on a row lock the test holds), and the second one starts
// meanwhile: it settles nothing, says why in a WARN line, and the first one's
// ticket is answered 201 and stands whole. Once the first has stopped, the
// second's next start holds the database's claim and repairs as usual.
//
// The claim outlives what ends it: the database server restarted, and apart
// from that the claim's session killed from outside, while the first service
// runs; it says it lost the claim and took it again, and a second service
// started afterwards, while the first one's REST create and support form
// (with a file) are held at test points, removes nothing. The same on SQLite
// with the second service reaching the first one's file through a symbolic
// link; a hard link to the file is refused at the start, and the first one's
// file stays whole.
#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/hv_password.h"
#include "core/hv_sealing.h"
#include "core/hv_text_buffer.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_mariadb_server.h"
#include "tests/support/hv_multipart_post.h"
#include "tests/support/hv_noise_bytes.h"
#include "tests/support/hv_web_test_client.h"

namespace {

const char kStarted[] = "Successfully started Web interface";
const char kToken[] = "two-services-token";
const char kSkipped[] =
    "Another running Helvane Support Service uses this database - the repair of writes cut short by "
    "a crash was skipped (one database serves one running service); it runs at the next start";
const char kClaimBack[] = "This service holds its claim on the database again";

uint64_t NowMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// What the first service's held writes answer once they are let go.
struct HeldWrites {
    std::future<hvtest::WebAnswer> created, form;
    std::string pointDir;
    void LetGo()
    {
        for (const char* point : {"create-number", "file-row"})
            std::ofstream(pointDir + "/" + point + ".go", std::ios::binary) << "";
    }
};

// Helpers of both back ends: services, their starts, and the first one's
// writes held at test points and checked afterwards.
class TwoServices : public ::testing::Test {
protected:
    // The database's answer to statements, tab-separated rows.
    virtual std::string Sql(const std::string& statements) = 0;

    // A service's data folder with HTTP on its own port and the given [dbinfo] lines.
    std::unique_ptr<hvtest::HelvndProcess> Service(hvtest::WebTempDir& root, int port,
                                                   const std::vector<std::string>& database)
    {
        std::unique_ptr<hvtest::HelvndProcess> proc(new hvtest::HelvndProcess(root.Path()));
        mkdir(proc->Data().c_str(), 0700);
        std::string cnf;
        for (const std::string& l :
             {std::string("httpisen = 1"), "httpport = " + std::to_string(port), std::string("httpsisen = 0")})
            cnf += hvtest::CnfLines({l});
        for (const std::string& l : database) cnf += hvtest::CnfLines({l});
        std::ofstream(proc->Data() + "/helvnd.cnf", std::ios::binary) << cnf;
        return proc;
    }

    bool Run(hvtest::HelvndProcess* proc, size_t* logStart)
    {
        *logStart = access(proc->LogPath().c_str(), F_OK) == 0 ? hvtest::SlurpFile(proc->LogPath()).size() : 0;
        return proc->Start(HELVND_PATH, {"-console"}) &&
               proc->WaitForText(proc->LogPath(), kStarted, 300000, *logStart);
    }

    // The first start makes the schema; the API token is seeded for the next.
    void MakeSchemaAndToken(hvtest::HelvndProcess* first)
    {
        size_t from = 0;
        ASSERT_TRUE(Run(first, &from)) << hvtest::SlurpFile(first->Output());
        ASSERT_EQ(0, first->Stop(SIGINT));
        char digest[81];
        ASSERT_EQ(80, HashPasswordTo(kToken, static_cast<int>(strlen(kToken)), digest));
        Sql("INSERT INTO helvn_s_apitoken (adddate, isnotactive, name, tokenhash, canwrite, deptid) VALUES (0, 0, "
            "'two', '" +
            std::string(digest) + "', 1, 0)");
    }

    // The first service's next start holds a REST create at its numbered
    // ticket (no message yet) and a support form at its file's row (no block
    // yet), each at the first pass of its test point; the claim is looked at
    // every second.
    void ArmHoldPoints(hvtest::HelvndProcess* first, const std::string& pointDir)
    {
        first->AddEnv("HV_TEST_POINT_DIR=" + pointDir);
        first->AddEnv("HV_TEST_HOLD_AT=create-number,file-row");
        first->AddEnv("HV_TEST_CLAIM_CHECK_MS=1000");
    }

    static bool WaitForFile(const std::string& path, const std::future<hvtest::WebAnswer>& answer)
    {
        for (uint64_t until = NowMs() + 120000; NowMs() < until; usleep(20000)) {
            if (access(path.c_str(), F_OK) == 0) return true;
            if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
        }
        return access(path.c_str(), F_OK) == 0;
    }

    // The REST create, then the support form, each held half-way.
    HeldWrites HoldTwoWrites(int port, const std::string& pointDir)
    {
        HeldWrites held;
        held.pointDir = pointDir;
        hvtest::WebAnswer page = hvtest::WebFetch(port, "GET", "/?oid=14&did=1");
        const uint64_t tokenTaken = NowMs();
        std::smatch m;
        EXPECT_TRUE(std::regex_search(page.body, m, std::regex("name=\"ftok\" value=\"([^\"]*)\""))) << page.body;
        const std::string formToken = m.size() > 1 ? m[1].str() : "";
        const std::string body = "{\"email\":\"asker@example.test\",\"name\":\"Ann Lee\",\"subject\":\"Held while a "
                                 "second service starts\",\"description\":\"Help.\",\"deptid\":1,\"priorityid\":1}";
        held.created = std::async(std::launch::async, [port, body] {
            return hvtest::WebFetch(port, "POST", "/api/v1/tickets", {std::string("Authorization: Bearer ") + kToken},
                                    body);
        });
        EXPECT_TRUE(WaitForFile(pointDir + "/create-number.held", held.created)) << "the REST create was not held";
        // The form guard takes a token from its fourth second on.
        const uint64_t due = tokenTaken + 5000;
        if (NowMs() < due) std::this_thread::sleep_for(std::chrono::milliseconds(due - NowMs()));
        held.form = std::async(std::launch::async, [port, formToken] {
            return hvtest::WebPostParts(port, "/?oid=14", {},
                                        {{"oid", "14"},
                                         {"deptid", "1"},
                                         {"embed", "0"},
                                         {"ftok", formToken},
                                         {"req_website", ""},
                                         {"req_name", "Ada Lovelace"},
                                         {"req_email", "ada@example.test"},
                                         {"req_subject", "A form held while a second service starts"},
                                         {"req_priority", "1"},
                                         {"req_description", "It smokes."}},
                                        {{"scan.bin", FormFile()}}, "req_attachments");
        });
        EXPECT_TRUE(WaitForFile(pointDir + "/file-row.held", held.form)) << "the support form was not held";
        return held;
    }

    static std::string FormFile() { return hvtest::NoiseBytes(1000000, 3); }

    // The service answers a read of its API again: after a database restart
    // its connections wait out a failed reopen's pause first.
    static bool ServesAgain(int port)
    {
        for (uint64_t until = NowMs() + 120000; NowMs() < until; usleep(200000))
            if (hvtest::WebFetch(port, "GET", "/api/v1/tickets", {std::string("Authorization: Bearer ") + kToken})
                    .status == 200)
                return true;
        return false;
    }

    // The second service's start left both writes alone and said why.
    void ExpectSecondStartLeftThem(const std::string& secondLog)
    {
        EXPECT_NE(std::string::npos, secondLog.find("[WARN] " + std::string(kSkipped))) << secondLog;
        EXPECT_EQ(std::string::npos, secondLog.find("at start")) << secondLog;
        EXPECT_EQ("2", Sql("SELECT COUNT(*) FROM helvn_s_query WHERE (qflags & 1) <> 0"));
        EXPECT_EQ("1", Sql("SELECT COUNT(*) FROM helvn_s_attachment WHERE filename = 'scan.bin'"));
    }

    // Let go: both writes finish, their answers stand, and each ticket is
    // whole: one message, one created event, the form's file whole.
    void LetGoAndExpectWhole(HeldWrites* held)
    {
        held->LetGo();
        hvtest::WebAnswer created = held->created.get();
        EXPECT_EQ(201, created.status) << created.body;
        hvtest::WebAnswer form = held->form.get();
        EXPECT_EQ(200, form.status);
        EXPECT_NE(std::string::npos, form.body.find("Your request was sent")) << form.body.substr(0, 600);
        for (const char* subject :
             {"Held while a second service starts", "A form held while a second service starts"}) {
            SCOPED_TRACE(subject);
            const std::string qid = Sql("SELECT qid FROM helvn_s_query WHERE subject = '" + std::string(subject) + "'");
            ASSERT_FALSE(qid.empty()) << "the ticket is gone";
            EXPECT_EQ("0", Sql("SELECT qflags FROM helvn_s_query WHERE qid = " + qid));
            EXPECT_EQ("1", Sql("SELECT COUNT(*) FROM helvn_s_message WHERE qid = " + qid));
            EXPECT_EQ("1", Sql("SELECT COUNT(*) FROM helvn_s_queryevent WHERE eventcode = 100 AND qid = " + qid));
        }
        const std::string size = std::to_string(FormFile().size());
        const std::string attachment = Sql("SELECT attachid FROM helvn_s_attachment WHERE filename = 'scan.bin' AND "
                                           "filesize = " +
                                           size + " AND LENGTH(sha256) = 64");
        ASSERT_FALSE(attachment.empty()) << "the form's file is not stored whole";
        EXPECT_EQ(std::to_string(4 * ((FormFile().size() + 2) / 3)),
                  Sql("SELECT SUM(LENGTH(attachblock)) FROM helvn_s_attachmentblock WHERE attachid = " + attachment));
    }
};

class TwoServicesOneDatabase : public TwoServices {
protected:
    void SetUp() override
    {
        if (!hvtest::MariaDbAvailable()) GTEST_SKIP() << "mariadbd absent";
        std::string error;
        ASSERT_TRUE(server.Start(&error)) << error;
        // The held insert waits on the test's lock for as long as the second start takes.
        ASSERT_EQ("", Sql("SET GLOBAL innodb_lock_wait_timeout = 1200"));
    }

    std::string Sql(const std::string& statements) override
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
        return TwoServices::Service(root, port,
                                    {"dbtype = 2", "dbaddr = " + s.host, "dbport = " + std::to_string(s.port),
                                     "dbuser = " + s.user, "dbpass = " + pass, "dbname = " + s.database});
    }

    // The session that holds the first service's claim ("NULL" when none does).
    std::string ClaimSession() { return Sql("SELECT IS_USED_LOCK('helvnd." + server.Settings().database + "')"); }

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

// The database server restarted while the first service runs, then, apart,
// the claim's session killed from outside: each time the first service says
// it took the claim again, and a second service started afterwards, while
// the first one's REST create and support form are held half-way, removes
// nothing.
TEST_F(TwoServicesOneDatabase, AClaimEndedByARestartOrAKillIsTakenAgainBeforeASecondStart)
{
    hvtest::WebTempDir rootA, rootB, points;
    const int portA = hvtest::FreeLoopbackPort(), portB = hvtest::FreeLoopbackPort();
    std::unique_ptr<hvtest::HelvndProcess> first = Service(rootA, portA), second = Service(rootB, portB);
    ASSERT_NO_FATAL_FAILURE(MakeSchemaAndToken(first.get()));
    ArmHoldPoints(first.get(), points.Path());
    size_t fromA = 0, fromB = 0;
    ASSERT_TRUE(Run(first.get(), &fromA)) << hvtest::SlurpFile(first->Output());
    const std::string firstHolder = ClaimSession();
    ASSERT_NE("NULL", firstHolder);

    std::string error;
    ASSERT_TRUE(server.StopServer());
    ASSERT_TRUE(server.StartServer(&error)) << error;
    EXPECT_TRUE(first->WaitForText(first->LogPath(), std::string("[NOTE] ") + kClaimBack, 120000, fromA))
        << hvtest::SlurpFile(first->LogPath()).substr(fromA);
    EXPECT_NE("NULL", ClaimSession()) << "no session holds the claim after the restart";

    fromA = hvtest::SlurpFile(first->LogPath()).size();
    const std::string holder = ClaimSession();
    EXPECT_NE("NULL", holder);
    if (holder != "NULL") Sql("KILL " + holder);
    EXPECT_TRUE(first->WaitForText(first->LogPath(), std::string("[NOTE] ") + kClaimBack, 120000, fromA))
        << hvtest::SlurpFile(first->LogPath()).substr(fromA);
    const std::string taken = ClaimSession();
    EXPECT_NE("NULL", taken);
    EXPECT_NE(holder, taken);

    ASSERT_TRUE(ServesAgain(portA));
    HeldWrites held = HoldTwoWrites(portA, points.Path());
    ASSERT_TRUE(Run(second.get(), &fromB)) << hvtest::SlurpFile(second->Output());
    ExpectSecondStartLeftThem(hvtest::SlurpFile(second->LogPath()).substr(fromB));
    LetGoAndExpectWhole(&held);
    EXPECT_EQ(0, second->Stop(SIGINT));
    EXPECT_EQ(0, first->Stop(SIGINT));
    if (HasFailure()) printf("first service's log:\n%s\n", hvtest::SlurpFile(first->LogPath()).c_str());
}

// Two services on one SQLite file, the second reaching it by another path.
class TwoServicesOneSqliteFile : public TwoServices {
protected:
    void SetUp() override
    {
        file = rootA.Path() + "/data/helvn.db";
        mkdir((rootA.Path() + "/data").c_str(), 0700);
    }

    std::string Sql(const std::string& statements) override
    {
        sqlite3* db = nullptr;
        std::string out;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << file;
            sqlite3_close(db);
            return out;
        }
        sqlite3_busy_timeout(db, 30000);
        char* failure = nullptr;
        auto row = [](void* text, int columns, char** values, char**) {
            std::string* o = static_cast<std::string*>(text);
            if (!o->empty()) *o += "\n";
            for (int i = 0; i < columns; ++i) *o += (i ? "\t" : "") + std::string(values[i] ? values[i] : "NULL");
            return 0;
        };
        if (sqlite3_exec(db, statements.c_str(), row, &out, &failure) != SQLITE_OK)
            ADD_FAILURE() << statements << ": " << (failure ? failure : "");
        sqlite3_free(failure);
        sqlite3_close(db);
        return out;
    }

    hvtest::WebTempDir rootA, rootB, points;
    std::string file;
};

// The second service's dbpath is a symbolic link to the first one's file:
// it meets the first one's claim and removes nothing. A hard link is refused
// before the file is opened, and the first one's file stays whole.
TEST_F(TwoServicesOneSqliteFile, ASymbolicLinkMeetsTheClaimAndAHardLinkIsRefused)
{
    const int portA = hvtest::FreeLoopbackPort(), portB = hvtest::FreeLoopbackPort();
    const std::string symbolic = rootB.Path() + "/reached-by-link.db", hard = rootB.Path() + "/second-name.db";
    ASSERT_EQ(0, symlink(file.c_str(), symbolic.c_str()));
    std::unique_ptr<hvtest::HelvndProcess> first = Service(rootA, portA, {"dbtype = 1", "dbpath = " + file});
    std::unique_ptr<hvtest::HelvndProcess> second = Service(rootB, portB, {"dbtype = 1", "dbpath = " + symbolic});
    ASSERT_NO_FATAL_FAILURE(MakeSchemaAndToken(first.get()));
    ArmHoldPoints(first.get(), points.Path());
    size_t fromA = 0, fromB = 0;
    ASSERT_TRUE(Run(first.get(), &fromA)) << hvtest::SlurpFile(first->Output());

    HeldWrites held = HoldTwoWrites(portA, points.Path());
    ASSERT_TRUE(Run(second.get(), &fromB)) << hvtest::SlurpFile(second->Output());
    ExpectSecondStartLeftThem(hvtest::SlurpFile(second->LogPath()).substr(fromB));
    LetGoAndExpectWhole(&held);
    EXPECT_EQ(0, second->Stop(SIGINT));

    ASSERT_EQ(0, link(file.c_str(), hard.c_str()));
    std::unique_ptr<hvtest::HelvndProcess> linked = Service(rootB, portB, {"dbtype = 1", "dbpath = " + hard});
    ASSERT_TRUE(linked->Start(HELVND_PATH, {"-console"}));
    EXPECT_EQ(1, linked->Wait(120000));  // a console run's refused start
    const std::string refusal =
        "[FAIL] Helvane Support Service stopped: its SQLite database file " + hard + " has 2 names (hard links).";
    EXPECT_NE(std::string::npos, hvtest::SlurpFile(linked->LogPath()).find(refusal))
        << hvtest::SlurpFile(linked->LogPath());
    EXPECT_EQ(-1, access((hard + "-wal").c_str(), F_OK)) << "the refused service opened the file";
    EXPECT_EQ(0, first->Stop(SIGINT));
    EXPECT_EQ("2", Sql("SELECT COUNT(*) FROM helvn_s_query WHERE qflags = 0"));
    EXPECT_EQ("ok", Sql("PRAGMA integrity_check"));
}

}  // namespace
