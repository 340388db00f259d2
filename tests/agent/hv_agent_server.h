// The agent pages' test server: helvnd -console on SQLite (or a MariaDB server
// when one is given) with seeded agents, and a libcurl client that keeps the
// answer's head. Header-only; each test program gets its own copy.
#pragma once

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/hv_password.h"
#include "core/hv_sealing.h"
#include "core/hv_text_buffer.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_mariadb_server.h"
#include "tests/support/hv_web_test_client.h"

namespace {

// Runs the real server as a child process over a temporary folder and talks to it by HTTP and
// directly through its database. StartServer runs it twice: the first run creates the tables, the
// rows are seeded while it is down, and the second run is the one under test. Send makes the
// requests and returns a Reply, whose header lookup SignIn uses to find the session cookie. The
// log grows across runs, so logStart marks where the current one begins. Sql follows the mariadb
// pointer, while Insert reads its columns from the SQLite file and Value queries that file.
struct Reply {
    long status = 0;
    std::string head;
    std::string body;
    // Looks a header up without regard to case and returns the first match, or "" when there is
    // none. The key is "\nname:", so "Cookie" cannot match inside "Set-Cookie"; Send puts a
    // newline before the head so that its first line can match too.
    std::string Header(const std::string& name) const
    {
        std::string lower = head;
        for (char& c : lower) c = (char)tolower((unsigned char)c);
        std::string key = "\n";
        for (char c : name) key += (char)tolower((unsigned char)c);
        key += ":";
        size_t at = lower.find(key);
        if (at == std::string::npos) return "";
        // The lowered copy has the same length as head, so a position found in it also holds in
        // the original, whose case is kept in the value.
        size_t start = head.find_first_not_of(' ', at + key.size());
        return head.substr(start, head.find('\r', start) - start);
    }
};

// Serves both the body and the header callback. The data has no terminator, hence the explicit
// length, and libcurl aborts the transfer if the returned count differs from what it passed.
size_t Collect(char* data, size_t size, size_t n, void* user)
{
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// The digest is 80 characters, and the 81st byte holds the terminator that the concatenation
// relies on.
std::string StoredPassword(const std::string& password)
{
    char digest[81];
    EXPECT_EQ(80, HashPasswordTo(password.data(), (int)password.size(), digest));
    return std::string("$hvs1$") + digest;
}

// There is no SetUp: a test sets mariadb and extraEnv as needed and then calls StartServer itself.
// A failed ASSERT in a helper leaves that helper but not the calling test.
class AgentServer : public ::testing::Test {
protected:
    // Starts helvnd once to make the database, seeds the agents, starts it again.
    void StartServer(std::vector<std::string> extraCnf = {}, std::vector<std::string> seedSql = {},
                     std::function<void()> seed = nullptr)
    {
        proc.reset(new hvtest::HelvndProcess(dir.Path()));
        mkdir(proc->Data().c_str(), 0700);
        // The port is chosen once and written to the configuration, so the later runs listen on it
        // as well.
        port = hvtest::FreeLoopbackPort();
        std::vector<std::string> lines = {"httpisen = 1", "httpport = " + std::to_string(port), "httpsisen = 0"};
        // The extra lines go in before "[dbinfo]"; after it they would belong to that section.
        lines.insert(lines.end(), extraCnf.begin(), extraCnf.end());
        lines.push_back("[dbinfo]");
        if (mariadb) {
            const hvtest::MariaDbSettings& m = mariadb->Settings();
            // The configuration carries the password sealed. Its text is copied into the lines
            // before the buffer is released.
            TextBuffer sealed = {};
            sealed.Assign(m.password.data(), (int32_t)m.password.size());
            ASSERT_EQ(0, SealSecret(&sealed));
            for (std::string l : std::vector<std::string>{
                     "dbtype = 2", "dbaddr = " + m.host, "dbport = " + std::to_string(m.port), "dbuser = " + m.user,
                     "dbpass = " + std::string(sealed.CStr()), "dbname = " + m.database})
                lines.push_back(l);
            sealed.Release();
        } else {
            lines.push_back("dbpath = " + DbPath());
        }
        std::string cnf;
        for (const std::string& l : lines) cnf += hvtest::CnfLines({l});
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the server starts.
        std::ofstream(proc->Data() + "/helvnd.cnf", std::ios::binary) << cnf;
        ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted)) << hvtest::SlurpFile(proc->Output());
        ASSERT_EQ(0, proc->Stop(SIGINT));
        // Agent 1 (Ann) and agent 2 (Max, sflags 2) are active, agent 3 (Old) has isnotactive set.
        // Ann and Old share the password secret123, Max has changeme1.
        Sql("INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, "
            "password, displayorder, sflags, authsource) VALUES (1, 0, 0, 'Ann', 'Lee', '', 'ann@x.org', '" +
            StoredPassword("secret123") + "', 1, 0, 0), (2, 0, 0, 'Max', '', '', 'max@x.org', '" +
            StoredPassword("changeme1") + "', 2, 2, 0), (3, 0, 1, 'Old', '', '', 'old@x.org', '" +
            StoredPassword("secret123") + "', 3, 0, 0)");
        // The statements run before the callback, so the callback can build on their rows. The
        // server is down during both.
        for (const std::string& s : seedSql) Sql(s);
        if (seed) seed();
        // The first run has already logged the start text. Waiting from the beginning of the log
        // would succeed at once, before the second run is ready.
        logStart = hvtest::SlurpFile(proc->LogPath()).size();
        proc.reset(new hvtest::HelvndProcess(dir.Path()));
        for (const std::string& e : extraEnv) proc->AddEnv(e);
        ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
        std::string log = proc->LogPath();
        ASSERT_TRUE(proc->WaitForText(log, kStarted, 300000, logStart));
    }
    // Starts the stopped server again over the same data folder.
    void Restart()
    {
        // Taken from the old process object before it is replaced. From here on Log() leaves out
        // what the earlier runs wrote.
        logStart = hvtest::SlurpFile(proc->LogPath()).size();
        proc.reset(new hvtest::HelvndProcess(dir.Path()));
        ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted, 300000, logStart));
    }
    void TearDown() override
    {
        // proc is null when the test never got as far as starting a server.
        if (proc) proc->Stop(SIGINT);
    }
    std::string DbPath() const { return dir.Path() + "/hv.db"; }
    void Sql(const std::string& sql)
    {
        // The admin connection has to be told the database, so USE goes ahead of the statement.
        if (mariadb) {
            std::string out;
            EXPECT_EQ(0, mariadb->RunAdminSql("USE `" + mariadb->Settings().database + "`; " + sql + ";", &out));
            return;
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(DbPath().c_str(), &db));
        // The running service's workers write too: wait for their lock.
        sqlite3_busy_timeout(db, 30000);
        char* err = nullptr;
        // err stays null on success, and sqlite3_free accepts null. The message is streamed before
        // it is freed.
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err)) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }
    // Inserts one row into a SQLite table: the given columns, every other one 0 or ''.
    void Insert(const std::string& table, const std::vector<std::pair<std::string, std::string>>& values)
    {
        // The given values are raw SQL, so text needs its own quotes. For a table with id INTEGER
        // PRIMARY KEY, name TEXT and n INTEGER, giving name as 'x' builds INSERT INTO t (name, n)
        // VALUES ('x', 0).
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(DbPath().c_str(), &db));
        sqlite3_busy_timeout(db, 30000);
        sqlite3_stmt* st = nullptr;
        std::string cols, vals;
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, ("PRAGMA table_info(" + table + ")").c_str(), -1, &st, nullptr));
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
            std::string type = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
            // Matches any declared type containing INT, such as BIGINT; columns of other types get
            // an empty string.
            std::string value = type.find("INT") != std::string::npos ? "0" : "''";
            bool given = false;
            for (const auto& v : values)
                if (v.first == name) {
                    value = v.second;
                    given = true;
                }
            // Column 5 of table_info is nonzero for primary key columns. A key the caller gave is
            // kept.
            if (!given && sqlite3_column_int(st, 5) != 0) continue;  // the key is numbered by SQLite
            cols += (cols.empty() ? "" : ", ") + name;
            vals += (vals.empty() ? "" : ", ") + value;
        }
        // The statement is finalized first because sqlite3_close refuses a connection with open
        // statements. Both end before Sql opens its own connection to write.
        sqlite3_finalize(st);
        sqlite3_close(db);
        Sql("INSERT INTO " + table + " (" + cols + ") VALUES (" + vals + ")");
    }
    // The first column of the first row as text. No row, a NULL and a statement that fails to
    // prepare all give "".
    std::string Value(const std::string& sql)
    {
        sqlite3* db = nullptr;
        sqlite3_open(DbPath().c_str(), &db);
        sqlite3_busy_timeout(db, 30000);
        sqlite3_stmt* st = nullptr;
        std::string out;
        // The text belongs to the statement, so it is copied into out before the finalize.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0) ? sqlite3_column_text(st, 0)
                                                                           : (const unsigned char*)"");
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }
    std::string Log() { return hvtest::SlurpFile(proc->LogPath()).substr(logStart); }

    Reply Send(const std::string& path, const std::string& post = "", std::vector<std::string> headers = {},
               bool isPost = false)
    {
        // status stays 0 when the transfer fails, which tells that apart from an HTTP error.
        Reply reply;
        CURL* curl = curl_easy_init();
        std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.head);
        // Without this libcurl would resolve "/../" and "/./" itself and the server would never
        // see them.
        curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
        // Setting the fields makes the request a POST, so isPost is needed for one with an empty
        // body. libcurl does not copy the text; post outlives the transfer.
        if (!post.empty() || isPost) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.c_str());
        bool hasAgent = false;
        // A caller's own User-Agent line replaces the default one. The prefix test is
        // case-sensitive.
        for (const std::string& h : headers) hasAgent = hasAgent || h.rfind("User-Agent:", 0) == 0;
        if (!hasAgent) headers.push_back("User-Agent: test-browser/1");
        struct curl_slist* list = nullptr;
        for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
        if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        // libcurl reads the list during the transfer, so it is freed afterwards.
        curl_slist_free_all(list);
        curl_easy_cleanup(curl);
        reply.head = "\n" + reply.head;
        return reply;
    }
    // Signs in and answers the session id from the cookie (cookie mode).
    std::string SignIn(const std::string& user, const std::string& pass)
    {
        // The values go into the form as they are, so a caller must already have encoded
        // characters such as & or +.
        Reply r = Send("/agent/27", "user=" + user + "&pass=" + pass);
        std::string cookie = r.Header("Set-Cookie");
        if (cookie.rfind("helvn_ses=", 0) != 0) return "";
        // "helvn_ses=" is 10 characters long. In "helvn_ses=abc; Path=/" the semicolon is at 13,
        // so 13 - 10 = 3 characters, "abc", are returned.
        return cookie.substr(10, cookie.find(';') - 10);
    }
    std::string CookieOf(const std::string& id) { return "Cookie: helvn_ses=" + id; }

    static constexpr const char* kStarted = "Successfully started Web interface";
    hvtest::WebTempDir dir;
    std::unique_ptr<hvtest::HelvndProcess> proc;
    // "NAME=value" entries the seeded server runs with (after StartServer's first run).
    std::vector<std::string> extraEnv;
    int port = 0;
    size_t logStart = 0;
    // Not owned: the server must outlive the fixture's use of it, and the pointer must be set
    // before StartServer writes the configuration.
    hvtest::MariaDbServer* mariadb = nullptr;  // the database when set, else SQLite
};

}  // namespace
