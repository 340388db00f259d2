// The REST API through helvnd -console, on SQLite and on a private MariaDB
// server: the path matching of the real registration ("/api/v1" among "/agent"
// and "/"), a ticket created and read back, the department scope, and the 503
// answer once the database server is stopped by PID.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "core/hv_password.h"
#include "core/hv_sealing.h"
#include "core/hv_text_buffer.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_mariadb_server.h"
#include "tests/support/hv_raw_http.h"
#include "tests/support/hv_sqlite_file.h"
#include "tests/support/hv_web_test_client.h"

namespace {

// Runs the same test against a real helvnd process once per database backend. The fixture writes
// helvnd.cnf, starts the server so that it makes its tables, stops it, adds a department and two
// tokens straight to the database, and starts it again. The test then sends raw HTTP to the
// loopback port and checks the answers, reading some stored columns through Value. Whether the
// mariadb pointer is set decides which database the helpers talk to.
const char kStarted[] = "Successfully started Web interface";
const char kToken[] = "t0ken-for-the-api";
const char kDept2[] = "t0ken-of-department-two";

class ApiServer : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (GetParam()) {
            // Skipping returns from SetUp before proc exists. googletest still calls TearDown,
            // which is why that checks proc for null.
            if (!hvtest::MariaDbAvailable()) GTEST_SKIP() << "mariadbd absent";
            mariadb.reset(new hvtest::MariaDbServer());
            std::string error;
            ASSERT_TRUE(mariadb->Start(&error)) << error;
        }
        proc.reset(new hvtest::HelvndProcess(dir.Path()));
        // The directory has to exist before helvnd.cnf is written, since an ofstream creates no
        // directories.
        mkdir(proc->Data().c_str(), 0700);
        port = hvtest::FreeLoopbackPort();
        std::vector<std::string> lines = {"httpisen = 1", "httpport = " + std::to_string(port), "httpsisen = 0",
                                          "[dbinfo]"};
        if (mariadb) {
            const hvtest::MariaDbSettings& m = mariadb->Settings();
            TextBuffer sealed = {};
            sealed.Assign(m.password.data(), (int32_t)m.password.size());
            // SealSecret works in place: the buffer goes in with the plain password, and its
            // sealed text becomes the dbpass value.
            ASSERT_EQ(0, SealSecret(&sealed));
            // The first element is spelled as std::string because a braced list in a range-for
            // needs a single type, and a bare literal would be a const char array among strings.
            for (const std::string& l :
                 {std::string("dbtype = 2"), "dbaddr = " + m.host, "dbport = " + std::to_string(m.port),
                  "dbuser = " + m.user, "dbpass = " + std::string(sealed.CStr()), "dbname = " + m.database})
                lines.push_back(l);
            // Released only after the loop, when lines holds its own copy of the sealed text.
            sealed.Release();
        } else {
            // Sql and Value open this same path, so the three have to agree.
            lines.push_back("dbpath = " + dir.Path() + "/hv.db");
        }
        std::string cnf;
        for (const std::string& l : lines) cnf += hvtest::CnfLines({l});
        // The temporary stream closes at the end of the statement, so the file is written out
        // before helvnd starts and reads it.
        std::ofstream(proc->Data() + "/helvnd.cnf", std::ios::binary) << cnf;
        // The first start makes the database; the departments are cached, so
        // the second start sees the one added here.
        ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted)) << hvtest::SlurpFile(proc->Output());
        ASSERT_EQ(0, proc->Stop(SIGINT));
        // The token kDept2 is bound to id 2, so this row has to be the second department: it
        // relies on the new database holding exactly one.
        Sql("INSERT INTO helvn_s_dept (adddate, isnotactive, deptname, deptdesc, displayorder, deptflags) VALUES (0, "
            "0, 'Field', '', 2, 0)");
        AddToken(kToken, 0);
        AddToken(kDept2, 2);
        // Both runs write to the same log, and the first has already left kStarted there. Waiting
        // from this size on keeps that old line from ending the second wait before the server is
        // up.
        size_t logStart = hvtest::SlurpFile(proc->LogPath()).size();
        proc.reset(new hvtest::HelvndProcess(dir.Path()));
        ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted, 300000, logStart));
    }
    void TearDown() override
    {
        // The server stops before its database does, so it never runs on without one while it
        // shuts down.
        if (proc) proc->Stop(SIGINT);
        proc.reset();
        mariadb.reset();
    }
    // Stores only the hash; requests carry the plain token. Both tokens get canwrite 1 because the
    // test creates a ticket with each.
    void AddToken(const std::string& token, int deptid)
    {
        // Room for the 80 characters of the hash and the terminator that the concatenation below
        // depends on.
        char digest[81];
        ASSERT_EQ(80, HashPasswordTo(token.data(), (int)token.size(), digest));
        Sql(std::string("INSERT INTO helvn_s_apitoken (adddate, isnotactive, name, tokenhash, canwrite, deptid) "
                        "VALUES (0, 0, 'test', '") +
            digest + "', 1, " + std::to_string(deptid) + ")");
    }
    void Sql(const std::string& sql)
    {
        if (mariadb) {
            std::string out;
            // ASSERT returns from this helper only, so the caller carries on after a failure.
            ASSERT_EQ(0, mariadb->RunAdminSql("USE `" + mariadb->Settings().database + "`; " + sql + ";", &out));
            return;
        }
        EXPECT_TRUE(hvtest::ExecSqliteFile(dir.Path() + "/hv.db", sql));
    }
    std::string Value(const std::string& sql)
    {
        if (mariadb) {
            std::string out;
            // EXPECT rather than ASSERT, which can't be used in a function that returns a value.
            EXPECT_EQ(0, mariadb->RunAdminSql("USE `" + mariadb->Settings().database + "`; " + sql + ";", &out));
            // Output "17\n" gives "17", and output without a newline is kept whole. The cut is at
            // the line end only, so a query should select a single column.
            return out.substr(0, out.find('\n'));  // the first row's first column
        }
        return hvtest::SqliteFileValue(dir.Path() + "/hv.db", sql);
    }
    // The authorization argument is the whole header value, scheme included, so a test can vary
    // the scheme's spelling as well as the token.
    hvtest::RawReply Call(const std::string& method, const std::string& path, const std::string& body = "",
                          const std::string& authorization = std::string("Bearer ") + kToken)
    {
        return hvtest::RawHttp(port, hvtest::RawRequest(method, path, {"Authorization: " + authorization}, body));
    }

    // Declared first and so destroyed last: the directory outlasts the process that works in it.
    hvtest::WebTempDir dir;
    // Stays null on SQLite.
    std::unique_ptr<hvtest::MariaDbServer> mariadb;
    std::unique_ptr<hvtest::HelvndProcess> proc;
    int port = 0;
};

TEST_P(ApiServer, TicketsThroughTheServiceAndTheDatabaseStopped)
{
    hvtest::RawReply created = Call("POST", "/api/v1/tickets",
                                    "{\"email\":\"ann@x.org\",\"name\":\"Ann\",\"subject\":\"Printer\",\"description\":"
                                    "\"Jam\",\"deptid\":1,\"priorityid\":1}");
    ASSERT_EQ(201, created.status) << created.body;
    // The searched text is 7 characters long, so at lands on the first character of the tag, which
    // is 16 long, as in CFH-2ABZ9-261213.
    size_t at = created.body.find("\"tag\":\"") + 7;
    std::string tag = created.body.substr(at, 16);
    EXPECT_EQ("/api/v1/tickets/" + tag, created.Header("Location"));
    // The two closing braces also pin the requester as the last member of the document.
    EXPECT_NE(std::string::npos, created.body.find(",\"requester\":{\"name\":\"Ann\",\"email\":\"ann@x.org\"}}"));
    // The answer names the ticket by tag, while the message table is searched by qid.
    std::string qid = Value("SELECT qid FROM helvn_s_query WHERE qtag = '" + tag + "'");
    EXPECT_EQ("1", Value("SELECT openchtype FROM helvn_s_query WHERE qid = " + qid));
    EXPECT_EQ("1", Value("SELECT format FROM helvn_s_message WHERE qid = " + qid));

    // The registration's path matching: the prefix in any case reaches the API,
    // the route itself is case-sensitive.
    struct Case {
        std::string path;
        int status;
        std::string part;
    };
    // The count of 1 holds only while Ann's ticket is the sole one, so these cases have to run
    // before the second ticket is created.
    const std::vector<Case> cases = {
        {"/API/V1/tickets", 200, "\"count\":1,\"capped\":false}"},
        {"/api/v1/Tickets", 404, "{\"error\":\"unknown endpoint\"}"},
        {"/api/v1", 404, "{\"error\":\"unknown endpoint\"}"},
        {"/api/v1/", 404, "{\"error\":\"unknown endpoint\"}"},
        {"/api/v1/tickets/" + tag, 200, "\"tag\":\"" + tag + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        hvtest::RawReply r = Call("GET", c.path);
        EXPECT_EQ(c.status, r.status);
        EXPECT_NE(std::string::npos, r.body.find(c.part)) << r.body;
    }
    // The scheme is accepted in lower case and with several blanks before the token.
    EXPECT_EQ(200, Call("GET", "/api/v1/tickets", "", std::string("bearer   ") + kToken).status);
    // Built by hand because Call always adds an Authorization header.
    hvtest::RawReply none = hvtest::RawHttp(port, hvtest::RawRequest("GET", "/api/v1/tickets"));
    EXPECT_EQ(401, none.status);
    EXPECT_EQ("Bearer", none.Header("WWW-Authenticate"));

    // A department-two token creates there whatever the body says and sees only its own.
    hvtest::RawReply scoped = Call("POST", "/api/v1/tickets",
                                   "{\"email\":\"bo@x.org\",\"subject\":\"S\",\"description\":\"D\",\"deptid\":1,"
                                   "\"priorityid\":1}",
                                   std::string("Bearer ") + kDept2);
    EXPECT_NE(std::string::npos, scoped.body.find("\"deptid\":2,\"department\":\"Field\"")) << scoped.body;
    hvtest::RawReply mine = Call("GET", "/api/v1/tickets", "", std::string("Bearer ") + kDept2);
    // Two tickets exist by now, so a count of 1 shows the list being narrowed to the token's
    // department.
    EXPECT_NE(std::string::npos, mine.body.find("\"count\":1,")) << mine.body;
    // Another department's ticket is answered as not found, the same tag that kToken read with 200
    // above.
    EXPECT_EQ("{\"error\":\"ticket not found\"}",
              Call("GET", "/api/v1/tickets/" + tag, "", std::string("Bearer ") + kDept2).body);

    // Only MariaDB has a server to stop. This part comes last because nothing after it could reach
    // the database.
    if (!mariadb) return;
    ASSERT_TRUE(mariadb->StopServer());
    // The same request gave 200 in the cases above; only the stopped database differs.
    hvtest::RawReply down = Call("GET", "/api/v1/tickets/" + tag);
    EXPECT_EQ(503, down.status);
    EXPECT_EQ("{\"error\":\"the database is temporarily unavailable - retry later\"}", down.body);
    EXPECT_EQ("5", down.Header("Retry-After"));
    EXPECT_EQ("no-store", down.Header("Cache-Control"));
}

// The parameter's name ends the test's name, as in
// Backends/ApiServer.TicketsThroughTheServiceAndTheDatabaseStopped/SQLite; googletest allows only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Backends, ApiServer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "MariaDB" : "SQLite");
                         });

}  // namespace
