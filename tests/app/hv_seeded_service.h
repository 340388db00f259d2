// hv_seeded_service.h - a helvnd -console on SQLite in a data folder of its
// own, whose first run has made the database: rows written straight into the
// SQLite file (tickets, an agent and a REST token) and the agent signed in
// over HTTP, for the tests that drive the indexer and the agent search.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/hv_password.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_web_test_client.h"

namespace hvtest {

const char kServiceStarted[] = "Successfully started Web interface";

class SeededService : public ::testing::Test {
public:
    void SetUp() override
    {
        proc.reset(new HelvndProcess(dir.Path()));
        mkdir(proc->Data().c_str(), 0700);
        mkdir((dir.Path() + "/run").c_str(), 0700);
        setenv("HELVN_RUNDIR", (dir.Path() + "/run").c_str(), 1);
        port = FreeLoopbackPort();
        std::ofstream(proc->Data() + "/helvnd.cnf", std::ios::binary)
            << CnfLines({"httpisen = 1", "httpport = " + std::to_string(port), "httpsisen = 0"});
        // A first run makes the database.
        ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kServiceStarted)) << SlurpFile(proc->Output());
        ASSERT_EQ(0, proc->Stop());
    }
    void TearDown() override { unsetenv("HELVN_RUNDIR"); }

    std::string DbPath() const { return proc->Data() + "/helvn.db"; }

    // Runs statements on the database file; false (with the error) on failure.
    bool Exec(const std::string& sql)
    {
        sqlite3* db = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_open(DbPath().c_str(), &db));
        char* err = nullptr;
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
        EXPECT_EQ(SQLITE_OK, rc) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
        return rc == SQLITE_OK;
    }

    // The first column of the first row, as a number.
    int64_t Scalar(const std::string& sql)
    {
        sqlite3* db = nullptr;
        sqlite3_open(DbPath().c_str(), &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
        int64_t value = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        sqlite3_close(db);
        return value;
    }

    // Tickets firstQid .. firstQid + count - 1 in department 1, tagged "T<n>"
    // from 0 on, with the subject given.
    void InsertTickets(sqlite3* db, int64_t firstQid, int count, const std::string& subject)
    {
        for (int q = 0; q < count; q++) {
            std::string sql = "INSERT INTO helvn_s_query (qid, qtag, adddate, aid, subject, deptid, priorityid, "
                              "statusid, escalationlevel, slalotid, sid, prevsid, lastupdated, updatertype, updaterid, "
                              "updaterfirstname, updaterlastname, updateremail, reopencount, rating, ratingtext, "
                              "openchtype, openchid, qflags, mergedto) VALUES (" +
                              std::to_string(firstQid + q) + ", 'T" + std::to_string(q) + "', 1, 0, '" + subject +
                              "', 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, '', '', '', 0, 0, '', 1, 0, 0, 0)";
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        }
    }

    // A statement that inserts one message: ?1 qid, ?2 adddate, ?3 msgtype,
    // ?4 text.
    static sqlite3_stmt* PrepareMessageInsert(sqlite3* db)
    {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO helvn_s_message (qid, adddate, msgtype, authorid, firstname, lastname, email, "
                           "chtype, chid, langid, subject, format, content, textcontent, attachcount, overflowmid) "
                           "VALUES (?, ?, ?, 0, 'A', 'B', 'a@b.c', 1, 0, 0, 'S', 1, '', ?, 0, 0)",
                           -1, &st, nullptr);
        return st;
    }

    // An agent (ann@x.org / secret123) and a REST token that may write.
    void AddAgentAndToken(const std::string& token)
    {
        char agent[81], api[81];
        ASSERT_EQ(80, HashPasswordTo("secret123", 9, agent));
        ASSERT_EQ(80, HashPasswordTo(token.data(), (int)token.size(), api));
        Exec("INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, password, "
             "displayorder, sflags, authsource) VALUES (1, 0, 0, 'Ann', 'Lee', '', 'ann@x.org', '$hvs1$" +
             std::string(agent) +
             "', 1, 0, 0); INSERT INTO helvn_s_apitoken (adddate, isnotactive, name, tokenhash, canwrite, deptid) "
             "VALUES (0, 0, 'search', '" +
             std::string(api) + "', 1, 0)");
    }

    // The header lines of a request as the signed-in agent.
    std::vector<std::string> SignIn()
    {
        WebAnswer signin =
            WebFetch(port, "POST", "/agent/27", {"User-Agent: test-browser/1"}, "user=ann@x.org&pass=secret123");
        std::string cookie = HeaderValue(signin.headers, "Set-Cookie");
        EXPECT_EQ(0u, cookie.rfind("helvn_ses=", 0)) << signin.headers;
        return {"User-Agent: test-browser/1", "Cookie: " + cookie.substr(0, cookie.find(';'))};
    }

    WebTempDir dir;
    std::unique_ptr<HelvndProcess> proc;
    int port = 0;
};

}  // namespace hvtest
