// test_kb_pages.cpp - the knowledge-base editor panel and the article draft
// from a ticket, end to end: helvnd -console on SQLite with seeded agents,
// tickets and hooks, a fake AI provider on a loopback address of its own.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/hv_kb_pages.h"
#include "core/hv_password.h"
#include "core/hv_sealing.h"
#include "core/hv_text_buffer.h"
#include "tests/support/hv_browser_script.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_fake_http.h"
#include "tests/support/hv_form_encode.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_web_test_client.h"

namespace {

// libcurl hands over response bytes in pieces, so each piece is appended to the std::string behind
// user. The return value has to equal size * n, because libcurl treats a different count as a
// write error and aborts the transfer. Fetch installs it for both the body and the header lines.
size_t Collect(char* data, size_t size, size_t n, void* user)
{
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// Builds a password column value for a seeded agent: the marker $hvs1$ followed by the digest. The
// buffer holds 81 bytes because the digest is 80 characters and needs a terminating NUL before it
// can be appended as a C string.
std::string StoredPassword(const std::string& password)
{
    char digest[81];
    EXPECT_EQ(80, HashPasswordTo(password.data(), (int)password.size(), digest));
    return std::string("$hvs1$") + digest;
}

using hvtest::UrlEncode;

// SealSecret works in place, so the buffer goes in with the plain text and comes out with the
// sealed form. The result is copied with the length read after sealing, and the copy must be made
// before Release gives the buffer up.
std::string Sealed(const std::string& plain)
{
    TextBuffer t{};
    t.Assign(plain.data(), static_cast<int32_t>(plain.size()));
    EXPECT_EQ(0, SealSecret(&t));
    std::string out(t.CStr(), static_cast<size_t>(t.Length()));
    t.Release();
    return out;
}

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'. Insert pastes
// values into the statement as raw SQL, so text has to pass through here, while numbers can go in
// bare.
std::string Quote(const std::string& v)
{
    std::string out = "'";
    for (char c : v) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Expected closing section of the prompt, compared byte for byte including the final newline. A
// change to the wording the server sends has to be repeated here, or the HTTP and the command hook
// tests both fail.
const char kTask[] =
    "=== TASK ===\nWrite a reusable knowledge-base article that generalizes this ticket's problem and its solution. "
    "The article MUST NOT contain names, e-mail addresses, phone numbers, account identifiers, or any detail "
    "identifying the requester or their organization. First line: the article title (plain text, no markup). Then a "
    "blank line, then the article body in simple markdown (headings, lists, bold).\n";

// The tests share one server process, one database and one fake provider, set up once for the
// suite. Rows written by one test therefore stay visible to the later ones, which is why the tests
// use distinctive titles, look ids up through NewId and compare counts taken within the same test
// instead of fixed totals. Requests go through Panel, Act and Draft, stored results are read
// directly with Value, and audit lines are read through Log.
class KbPages : public ::testing::Test {
protected:
    // The server is started twice. The first run creates the database tables, then it is stopped,
    // Seed fills the tables, and the second run serves the tests. The fake provider has to be up
    // before Seed, because the hook rows store its URLs.
    static void SetUpTestSuite()
    {
        dir_ = new hvtest::WebTempDir;
        fake_ = new hvtest::FakeHttpServer;
        std::string error;
        ASSERT_TRUE(fake_->Start("", "", false, "", &error)) << error;
        proc_ = new hvtest::HelvndProcess(dir_->Path());
        mkdir(proc_->Data().c_str(), 0700);
        port_ = hvtest::FreeLoopbackPort();
        std::string cnf = hvtest::CnfLines({"httpisen = 1", "httpport = " + std::to_string(port_), "httpsisen = 0",
                                            "[dbinfo]", "dbpath = " + DbPath()});
        std::ofstream(proc_->Data() + "/helvnd.cnf", std::ios::binary) << cnf;
        ASSERT_TRUE(proc_->Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(proc_->WaitForText(proc_->LogPath(), kStarted)) << hvtest::SlurpFile(proc_->Output());
        ASSERT_EQ(0, proc_->Stop(SIGINT));
        Seed();
        // Remembers where the first run's log ends. The second run adds to the same file, so
        // without this offset the wait below would match the first run's start line and return
        // before the new process is listening.
        logStart_ = hvtest::SlurpFile(proc_->LogPath()).size();
        delete proc_;
        // The new process object gets the same directory, so the second run finds the
        // configuration and the seeded database of the first.
        proc_ = new hvtest::HelvndProcess(dir_->Path());
        ASSERT_TRUE(proc_->Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(proc_->WaitForText(proc_->LogPath(), kStarted, 300000, logStart_));
        // The sessions are shared by the whole suite. SignIn reports failure as an empty string,
        // so the asserts below stop the suite here instead of letting each test fail on a sign-in
        // page.
        ann_ = SignIn("ann@x.org");
        bob_ = SignIn("bob@x.org");
        cid_ = SignIn("cid@x.org");
        ASSERT_FALSE(ann_.empty());
        ASSERT_FALSE(bob_.empty());
        ASSERT_FALSE(cid_.empty());
    }
    static void TearDownTestSuite()
    {
        // proc_ is still null when setup failed before creating it. The server is stopped first,
        // so it is gone before the fake provider and the directory holding its files are deleted.
        if (proc_) proc_->Stop(SIGINT);
        delete proc_;
        delete fake_;
        delete dir_;
        proc_ = nullptr;
    }

    static std::string DbPath() { return dir_->Path() + "/hv.db"; }
    // Runs one or more statements separated by semicolons on a connection of its own. The
    // statement text is added to the failure message, because callers build it from pieces.
    // sqlite3_free accepts the null pointer left when there was no error.
    static void Sql(const std::string& sql)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(DbPath().c_str(), &db));
        char* err = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err)) << (err ? err : "") << sql;
        sqlite3_free(err);
        sqlite3_close(db);
    }
    // Inserts a row; every NOT NULL column not given is 0 or ''.
    static void Insert(const std::string& table, const std::map<std::string, std::string>& values)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(DbPath().c_str(), &db));
        sqlite3_stmt* st = nullptr;
        std::string names, list;
        // The column list comes from the live table, so a column added to the schema gets a filler
        // value without a change to the seed. In each result row, field 1 is the name, 2 the
        // declared type and 5 the primary key flag.
        sqlite3_prepare_v2(db, ("PRAGMA table_info(" + table + ")").c_str(), -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string name = (const char*)sqlite3_column_text(st, 1);
            std::string type = (const char*)sqlite3_column_text(st, 2);
            auto given = values.find(name);
            // A given value wins. A primary key column that was not given yields an empty string
            // and is left out below, so SQLite handles it by its own rules. Other columns get ''
            // when the declared type contains TEXT, otherwise 0.
            std::string value = given != values.end()                    ? given->second
                                : sqlite3_column_int(st, 5)              ? ""
                                : type.find("TEXT") != std::string::npos ? "''"
                                                                         : "0";
            if (value.empty()) continue;
            names += (names.empty() ? "" : ", ") + name;
            list += (list.empty() ? "" : ", ") + value;
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        Sql("INSERT INTO " + table + " (" + names + ") VALUES (" + list + ")");
    }
    // Returns the first column of the first row as raw bytes, with the length from SQLite so that
    // bytes after a NUL are kept. A failed statement, no row, NULL and empty text all give an
    // empty string, so an expected "" proves absence only when the query itself is valid.
    static std::string Value(const std::string& sql)
    {
        sqlite3* db = nullptr;
        sqlite3_open(DbPath().c_str(), &db);
        sqlite3_stmt* st = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
            sqlite3_column_blob(st, 0))
            out.assign((const char*)sqlite3_column_blob(st, 0), (size_t)sqlite3_column_bytes(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    // Fills the tables between the two server runs. The ids are fixed on purpose: the tests refer
    // to agents, tickets, hooks and categories by the numbers given here.
    static void Seed()
    {
        // A fresh database comes with sample hooks and knowledge-base rows: the tests own theirs.
        Sql("DELETE FROM helvn_s_aihook; DELETE FROM helvn_s_kbcategory; DELETE FROM helvn_s_kbarticle;");
        // Ids follow the order of the list: ann is 1, bob 2, cid 3. The permission rows below and
        // the expected authorid of 1 in the article checks depend on that order.
        int sid = 1;
        for (const char* who : {"ann", "bob", "cid"}) {
            Insert("helvn_s_solver", {{"sid", std::to_string(sid)},
                                      {"firstname", Quote(who)},
                                      {"loginemail", Quote(std::string(who) + "@x.org")},
                                      {"password", Quote(StoredPassword("secret123"))},
                                      {"displayorder", std::to_string(sid)}});
            ++sid;
        }
        // Ann may add, edit and publish; Bob may only add; Cid has no row at all.
        Insert(
            "helvn_s_permissions",
            {{"sid", "1"}, {"deptid", "1"}, {"allowview", "1"}, {"addkb", "1"}, {"editkb", "1"}, {"publishkb", "1"}});
        // Flags not named here are filled with 0 by Insert, so Bob ends up with editkb and
        // publishkb off.
        Insert("helvn_s_permissions", {{"sid", "2"}, {"deptid", "1"}, {"allowview", "1"}, {"addkb", "1"}});
        // Ticket 42 resolved with a hostile-looking conversation, 43 open, 44 merged into 42.
        Insert("helvn_s_query", {{"qid", "42"},
                                 {"qtag", "'HV-42'"},
                                 {"subject", "'Payroll taken twice'"},
                                 {"deptid", "1"},
                                 {"priorityid", "2"},
                                 {"statusid", "6"}});
        Insert("helvn_s_query", {{"qid", "43"},
                                 {"qtag", "'HV-43'"},
                                 {"subject", "'Open one'"},
                                 {"deptid", "1"},
                                 {"priorityid", "2"},
                                 {"statusid", "1"}});
        Insert("helvn_s_query", {{"qid", "44"},
                                 {"qtag", "'HV-44'"},
                                 {"subject", "'Merged'"},
                                 {"deptid", "1"},
                                 {"priorityid", "2"},
                                 {"statusid", "6"},
                                 {"mergedto", "42"}});
        // The two messages are 100 seconds apart so that their order is fixed: the prompt test
        // expects the older one first. msgtype 100 is expected to appear as [Requester] and 200 as
        // [Agent]. Rita has no last name, which is why the expected prompt has two spaces after
        // her name.
        Insert("helvn_s_message", {{"qid", "42"},
                                   {"adddate", "1700000000"},
                                   {"msgtype", "100"},
                                   {"firstname", "'Rita'"},
                                   {"textcontent", Quote(RequesterText())}});
        Insert("helvn_s_message", {{"qid", "42"},
                                   {"adddate", "1700000100"},
                                   {"msgtype", "200"},
                                   {"firstname", "'Ann'"},
                                   {"lastname", "'Lee'"},
                                   {"textcontent", "'Refund issued.'"}});
        // Stored sealed, yet the provider test expects the plain sk-test in the request headers,
        // so the server has to open it before calling out. Only the hooks with a nonzero provider
        // get a key.
        std::string key = Sealed("sk-test");
        // Type 1 calls an HTTP endpoint and type 2 runs a command line. Provider 0 gets the prompt
        // as plain text, while 1 and 2 each get their own JSON shape. Hooks 4 and 6 to 9 exist to
        // be refused: for instance 4 answers with status 204, 6 is inactive, 8 has a type the
        // server does not know and 9 exits with code 3.
        struct Hook {
            int id, type, provider;
            std::string endpoint, instructions;
            int inactive;
        } hooks[] = {
            {1, 1, 0, fake_->Url("/r/plain"), "Be brief.", 0},
            {2, 1, 1, fake_->Url("/r/claude"), "Be kind.", 0},
            {3, 1, 2, fake_->Url("/r/chat"), "", 0},
            {4, 1, 0, fake_->Url("/r/s204"), "", 0},
            {5, 2, 0, CommandLine(), "", 0},
            {6, 1, 0, fake_->Url("/r/plain"), "", 1},
            {7, 1, 0, "", "", 0},
            {8, 3, 0, "x", "", 0},
            {9, 2, 0, "sh -c \"exit 3\"", "", 0},
        };
        for (const Hook& h : hooks)
            Insert("helvn_s_aihook", {{"hookid", std::to_string(h.id)},
                                      {"isnotactive", std::to_string(h.inactive)},
                                      {"displayorder", std::to_string(h.id)},
                                      {"name", Quote("hook " + std::to_string(h.id))},
                                      {"hooktype", std::to_string(h.type)},
                                      {"endpoint", Quote(h.endpoint)},
                                      {"instructions", Quote(h.instructions)},
                                      {"providertype", std::to_string(h.provider)},
                                      {"apikey", Quote(h.provider ? key : "")}});
        Insert("helvn_s_kbcategory", {{"kbcatid", "1"}, {"name", "'Payroll'"}, {"displayorder", "1"}});
        // Child of category 1, so the editor has to list it with its path as "Payroll / Refunds".
        // Category 3 below is inactive, and the tests use it as a category that must be turned
        // down both for a draft and as a parent.
        Insert("helvn_s_kbcategory",
               {{"kbcatid", "2"}, {"name", "'Refunds'"}, {"parentid", "1"}, {"displayorder", "2"}});
        Insert("helvn_s_kbcategory",
               {{"kbcatid", "3"}, {"name", "'Retired'"}, {"isnotactive", "1"}, {"displayorder", "3"}});
        std::ofstream(Script(), std::ios::binary)
            << "#!/bin/sh\nd=\"" << dir_->Path()
            << "\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args\"\n"
            << "cat > \"$d/stdin\"\nprintf 'Command title\\n\\nCommand body\\n'\n";
        chmod(Script().c_str(), 0700);
    }
    // Conversation text full of shell syntax: if a shell ever expanded it, the file y would appear
    // in the test directory. The mixed quotes and the line break also have to reach the prompt
    // unchanged.
    static std::string RequesterText() { return "It said $(touch " + dir_->Path() + "/y) and \"quotes\" 'too'\nline2"; }
    static std::string Script() { return dir_->Path() + "/hook.sh"; }
    // A shell would run the part after the semicolon and create the file x. The server is expected
    // to split the line into words itself, honouring the double quotes, so that ;touch and the
    // path arrive as two more arguments.
    static std::string CommandLine() { return Script() + " one \"two three\" ;touch " + dir_->Path() + "/x"; }

    // Posts the sign-in form and cuts the session value out of the response headers. The name with
    // its equals sign is 10 characters long, so helvn_ses=abc; gives the 3 characters between
    // offset 10 and the semicolon at 13. No such cookie means the sign-in failed and gives an
    // empty string.
    static std::string SignIn(const std::string& user)
    {
        std::string head, body;
        Fetch("/agent/27", "user=" + user + "&pass=secret123", "", &head, true);
        size_t at = head.find("helvn_ses=");
        if (at == std::string::npos) return "";
        return head.substr(at + 10, head.find(';', at) - at - 10);
    }
    // Sends a GET when post is empty and isPost is false, otherwise a POST. The session travels in
    // a request header, not as a cookie. A transfer error is not reported: the caller gets
    // whatever arrived, often an empty string, and its text check fails on that.
    static std::string Fetch(const std::string& path, const std::string& post, const std::string& session,
                             std::string* head = nullptr, bool isPost = false)
    {
        std::string body, heads;
        CURL* curl = curl_easy_init();
        std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &heads);
        // Keeps proxy settings from the environment away from the loopback address.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        // Setting the post fields turns the request into a POST; isPost covers a POST with an
        // empty body. libcurl keeps only the pointer, so post has to outlive curl_easy_perform,
        // and it takes the length with strlen, so NUL bytes have to be URL-encoded.
        if (!post.empty() || isPost) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.c_str());
        curl_slist* list = curl_slist_append(nullptr, "User-Agent: test-browser/1");
        if (!session.empty()) list = curl_slist_append(list, ("X-Helvn-Session: " + session).c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
        curl_easy_perform(curl);
        curl_slist_free_all(list);
        curl_easy_cleanup(curl);
        if (head) *head = heads;
        return body;
    }
    static std::string Panel(const std::string& session, const std::string& query = "")
    {
        return Fetch("/agent/35" + query, "", session);
    }
    // Posts to the same address that Panel reads. The server answers an action with the panel
    // itself, so the notice and the resulting view can be checked on one string.
    static std::string Act(const std::string& session, const std::string& form)
    {
        return Fetch("/agent/35", form, session, nullptr, true);
    }
    static std::string Draft(const std::string& session, const std::string& form)
    {
        return Fetch("/agent/44", form, session, nullptr, true);
    }
    // Cuts off the first run's part, so an audit check can only match lines written after the
    // seeding.
    static std::string Log() { return hvtest::SlurpFile(proc_->LogPath()).substr(logStart_); }
    // Id of the newest article with exactly this title, since Value reads only the first row. An
    // empty result means there is none, which the tests use to show that a refused save left
    // nothing behind.
    static std::string NewId(const std::string& title)
    {
        return Value("SELECT kbid FROM helvn_s_kbarticle WHERE title = " + Quote(title) + " ORDER BY kbid DESC");
    }
    static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
    // Takes the number between the "All articles" label and the next tag. It returns an empty
    // string when the markup differs, and std::stoi in the hide check would throw on that.
    static std::string AllCount(const std::string& panel)
    {
        size_t at = panel.find("<span>All articles</span> <span class=\"kb-count\">");
        if (at == std::string::npos) return "";
        at += strlen("<span>All articles</span> <span class=\"kb-count\">");
        return panel.substr(at, panel.find('<', at) - at);
    }

    static constexpr const char* kStarted = "Successfully started Web interface";
    // Static because GoogleTest builds a new fixture object for each test, while the server, the
    // directory and the sessions have to last for the whole suite.
    static hvtest::WebTempDir* dir_;
    static hvtest::FakeHttpServer* fake_;
    static hvtest::HelvndProcess* proc_;
    static int port_;
    static size_t logStart_;
    static std::string ann_, bob_, cid_;
};
hvtest::WebTempDir* KbPages::dir_ = nullptr;
hvtest::FakeHttpServer* KbPages::fake_ = nullptr;
hvtest::HelvndProcess* KbPages::proc_ = nullptr;
int KbPages::port_ = 0;
size_t KbPages::logStart_ = 0;
std::string KbPages::ann_, KbPages::bob_, KbPages::cid_;

const char kNoPermission[] = "You do not have permission to make that change.";
const char kNotChangeable[] =
    "That article could not be changed - it has been removed, or it belongs to another agent.";

// Viewing the panel needs no knowledge-base right, while each change does. Cid can open the page
// but is offered no create buttons, and posting the actions by hand, even an unknown one, has to
// end in the same refusal.
TEST_F(KbPages, PermissionsDecideEveryAction)
{
    std::string panel = Panel(cid_);
    EXPECT_TRUE(Has(panel, "Knowledge base")) << panel.substr(0, 400);
    EXPECT_FALSE(Has(panel, "+ New article"));
    EXPECT_FALSE(Has(panel, "+ New category"));
    EXPECT_TRUE(Has(Panel(ann_), "+ New article"));
    EXPECT_TRUE(Has(Panel(ann_), "+ New category"));
    Act(ann_, "checkaction=save&editid=0&kbtitle=Perm+probe&kbvis=int&kbcontent=x");
    std::string probe = NewId("Perm probe");
    ASSERT_FALSE(probe.empty());
    for (const std::string& action :
         {"save", "publish", "agentsonly", "flagupdate", "clearupdate", "hide", "unhide", "addcat", "bogus"}) {
        // One form carries the fields of all the actions together, so an action that slipped
        // through would leave a trace in the article, the title or the category checked below.
        std::string answer = Act(cid_, "checkaction=" + action + "&kbid=" + probe + "&editid=0&kbtitle=Cid+was+here" +
                                           "&catname=CidCat");
        EXPECT_TRUE(Has(answer, std::string("om-notice--err\" data-omnotice>") + kNoPermission)) << action;
    }
    EXPECT_EQ("", NewId("Cid was here"));
    EXPECT_EQ("", Value("SELECT kbcatid FROM helvn_s_kbcategory WHERE name = 'CidCat'"));
    // In SQLite || binds tighter than the minus, so the three flags are joined first: 0, 0 and 1
    // give '001', and 001 - 1 is 0. A hidden article would give '101' and 100, a published one
    // '000' and -1, so a single comparison covers all three.
    EXPECT_EQ("0",
              Value("SELECT ishidden || needsupdate || isinternal - 1 FROM helvn_s_kbarticle WHERE kbid = " + probe));
    // Bob may add but not publish: "pub" stores agents only and says "saved"; publish itself is refused.
    std::string saved = Act(bob_, "checkaction=save&editid=0&kbtitle=Bob+pub&kbvis=pub&kbcontent=Body");
    EXPECT_TRUE(Has(saved, "om-notice--ok\" data-omnotice>Article saved.")) << saved.substr(0, 300);
    std::string bobId = NewId("Bob pub");
    // isinternal 1 shows that the requested public visibility was lowered to agents only.
    EXPECT_EQ("1", Value("SELECT isinternal FROM helvn_s_kbarticle WHERE kbid = " + bobId));
    EXPECT_TRUE(Has(Act(bob_, "checkaction=publish&kbid=" + bobId), kNoPermission));
    // An empty action changes nothing and shows the home view.
    std::string empty = Act(ann_, "checkaction=");
    EXPECT_FALSE(Has(empty, "om-notice"));
    EXPECT_TRUE(Has(empty, "Needs attention"));
}

TEST_F(KbPages, LimitsKeepThePostedValues)
{
    std::string four = "\xF0\x9F\x98\x80";  // two UTF-16 units
    // 623 four-byte characters count 1,246 units: two letters make 1,248.
    std::string title1248;
    for (int i = 0; i < 623; ++i) title1248 += four;
    title1248 += "ab";
    // 1,249 UTF-16 units are only 626 characters but 2,495 bytes. A limit counted in characters
    // would let this title through, and one counted in bytes would already have refused the
    // 1,248-unit title, so the pair pins the unit of counting.
    std::string title1249 = title1248 + "c";
    std::string ok = Act(ann_, "checkaction=save&editid=0&kbvis=int&kbcontent=c&kbtitle=" + UrlEncode(title1248));
    EXPECT_TRUE(Has(ok, "Article saved.")) << ok.substr(0, 300);
    // A refused save must not cost the agent any typing: every posted field has to come back in
    // the form. The summary and the body contain < and & to check that the values are escaped on
    // the way back.
    std::string refused =
        Act(ann_, "checkaction=save&editid=0&kbvis=draft&kbcatid=2&kbsummary=S%3Cum&kbtags=t1&kbcontent=Body+%26+more"
                  "&kbtitle=" +
                      UrlEncode(title1249));
    EXPECT_TRUE(Has(refused, "om-notice--err\" data-omnotice>The article was not saved: the title is longer than 1248 "
                             "characters - shorten it and save again."));
    EXPECT_TRUE(Has(refused, "value=\"" + title1249 + "\""));
    EXPECT_TRUE(Has(refused, "value=\"S&lt;um\""));
    EXPECT_TRUE(Has(refused, "name=\"kbtags\" maxlength=\"1248\" value=\"t1\""));
    EXPECT_TRUE(Has(refused, ">Body &amp; more</textarea>"));
    EXPECT_TRUE(Has(refused, "value=\"draft\" checked"));
    EXPECT_TRUE(Has(refused, "<option value=\"2\" selected>Payroll / Refunds</option>"));
    EXPECT_TRUE(Has(Act(ann_, "checkaction=save&editid=0&kbtitle="), "Enter a title before saving the article."));

    // One character over the limit of 624. The category form has to come back unfolded, with the
    // chosen parent and the tick box kept.
    std::string name625(625, 'n');
    std::string cat = Act(ann_, "checkaction=addcat&catname=" + name625 + "&catparent=1&catinternal=1");
    EXPECT_TRUE(Has(cat, "The category was not created: the name is longer than 624 characters - shorten it and try "
                         "again."));
    EXPECT_TRUE(Has(cat, "<details class=\"kb-newcat\" open>"));
    EXPECT_TRUE(Has(cat, "<option value=\"1\" selected>Under: Payroll</option>"));
    EXPECT_TRUE(Has(cat, "name=\"catinternal\" value=\"1\" checked"));
    // A parent that is not an active category gives a top-level category.
    EXPECT_TRUE(Has(Act(ann_, "checkaction=addcat&catname=Loose&catparent=3"), "Category created."));
    // Category 3 exists but is inactive, so the new category is stored with parent 0 instead of
    // being refused.
    EXPECT_EQ("0", Value("SELECT parentid FROM helvn_s_kbcategory WHERE name = 'Loose'"));
    EXPECT_TRUE(Has(Act(ann_, "checkaction=addcat&catname=Child&catparent=1&catinternal=on"), "Category created."));
    // The tick box counts as set for the value on as well as for 1. The display order of 10 was
    // not posted; the server supplies it.
    EXPECT_EQ("1|1|10", Value("SELECT parentid || '|' || isinternal || '|' || displayorder FROM helvn_s_kbcategory "
                              "WHERE name = 'Child'"));
}

// Follows one article through its life: Ann's private draft, published, edited, hidden, restored
// and flagged. At each stage Bob's view is compared with Ann's, so the steps build on each other
// and cannot be reordered.
TEST_F(KbPages, DraftsOfOthersDoNotExistAndHiddenArticlesAreCountedNowhere)
{
    // Taken before the draft exists. Bob's total must stay the same afterwards, because a changed
    // count alone would reveal that somebody is writing something.
    std::string before = AllCount(Panel(bob_));
    std::string made = Act(ann_, "checkaction=save&editid=0&kbvis=draft&kbcatid=1&kbtitle=Secret+zebra+draft"
                                 "&kbcontent=zebra+body");
    EXPECT_TRUE(Has(made, "Article saved.")) << made.substr(0, 300);
    std::string id = NewId("Secret zebra draft");
    // A draft is stored as internal too, so both flags are set; publishing has to clear both.
    EXPECT_EQ("1|1", Value("SELECT isdraft || '|' || isinternal FROM helvn_s_kbarticle WHERE kbid = " + id));
    EXPECT_TRUE(Has(Panel(ann_, "?q=ZEBRA"), "Secret zebra draft"));
    std::string bobHome = Panel(bob_);
    EXPECT_EQ(before, AllCount(bobHome));
    EXPECT_FALSE(Has(bobHome, "Secret zebra"));
    EXPECT_FALSE(Has(Panel(bob_, "?cat=1"), "Secret zebra"));
    EXPECT_TRUE(Has(Panel(bob_, "?q=zebra"), "0 results for &ldquo;zebra&rdquo;"));
    EXPECT_TRUE(Has(Panel(bob_, "?kbid=" + id), "Article not found."));
    EXPECT_TRUE(Has(Panel(ann_, "?kbid=" + id), "<b>Draft</b> &mdash; visible only to you until published."));
    // Both kbid and editid are sent because save names its article with editid and the other
    // actions with kbid. Bob lacks the edit right, yet the expected answer is the one for a
    // removed article, not the permission message, so it does not confirm that the draft exists.
    for (const char* action : {"hide", "flagupdate", "save"})
        EXPECT_TRUE(
            Has(Act(bob_, std::string("checkaction=") + action + "&kbid=" + id + "&editid=" + id + "&kbtitle=Stolen"),
                std::string(action) == "save"
                    ? "That article could not be saved - it has been removed, or it belongs to another agent."
                    : kNotChangeable))
            << action;
    // Bob may not publish at all; Ann's own publish works and the audit line says so.
    std::string pub = Act(ann_, "checkaction=publish&kbid=" + id);
    EXPECT_TRUE(Has(pub, "Article published."));
    EXPECT_EQ("0|0", Value("SELECT isdraft || '|' || isinternal FROM helvn_s_kbarticle WHERE kbid = " + id));
    EXPECT_TRUE(Has(Log(), "AUDIT kb visibility change by ann@x.org: published kb article " + id));

    // Search folds ASCII case over title, summary, tags, content and the category's name.
    Act(ann_, "checkaction=save&editid=" + id +
                  "&kbvis=pub&kbcatid=2&kbtitle=Secret+zebra+draft&kbsummary=SumWORD&kbtags=TagWord&kbcontent=zebra+"
                  "BODYword");
    // Each word occurs in a different field: title, summary, tags, content and, for REFUNDS, only
    // the name of category 2, into which the save above moved the article.
    for (const char* q : {"secret+ZEBRA", "sumword", "TAGWORD", "bodyWORD", "REFUNDS"})
        EXPECT_TRUE(Has(Panel(bob_, std::string("?q=") + q), "Secret zebra draft")) << q;
    EXPECT_TRUE(Has(Log(), "AUDIT kb article change by ann@x.org: saved kb article " + id + " (pub)"));

    // Hide: the read view, the Removed banner, counted nowhere; restore brings it back.
    std::string counted = AllCount(Panel(bob_));
    std::string hidden = Act(ann_, "checkaction=hide&kbid=" + id);
    EXPECT_TRUE(Has(hidden, "om-notice--ok\" data-omnotice>Article hidden."));
    EXPECT_TRUE(Has(hidden, "<b>Removed</b> &mdash; hidden from every list. "));
    EXPECT_TRUE(Has(hidden, "Restore it"));
    EXPECT_FALSE(Has(hidden, "Edit article"));
    EXPECT_EQ(std::to_string(std::stoi(counted) - 1), AllCount(Panel(bob_)));
    EXPECT_FALSE(Has(Panel(bob_, "?q=zebra"), "Secret zebra draft"));
    EXPECT_TRUE(Has(Log(), "AUDIT kb visibility change by ann@x.org: removed kb article " + id));
    EXPECT_TRUE(Has(Act(ann_, "checkaction=unhide&kbid=" + id), "Article restored."));
    EXPECT_EQ(counted, AllCount(Panel(bob_)));
    std::string flagged = Act(ann_, "checkaction=flagupdate&kbid=" + id);
    EXPECT_TRUE(Has(flagged, "Article flagged as outdated."));
    EXPECT_TRUE(Has(flagged, "<b>May be outdated</b>"));
    EXPECT_TRUE(Has(Panel(bob_), "Flagged as possibly outdated &mdash; review and update it."));
}

// Each case has one answer, compared in full. The case of Cid with ticket 44 has two reasons for
// refusal, no add right and a merged ticket, and pins that the merge is reported first; with
// ticket 42 the same agent gets the permission message.
TEST_F(KbPages, DraftChecksInOrder)
{
    // A reply is registered under the last part of the hook's URL: plain here serves the endpoint
    // /r/plain.
    fake_->SetReply("plain", 200, "Title\n\nBody");
    struct Case {
        std::string session, form, answer;
    } cases[] = {
        // Without a session the agent gate answers before the page.
        {"", "qid=42&hookid=1", "OMAUTH-EXPIRED"},
        {ann_, "", "OMKB-ERR\nInvalid request."},  // a GET
        {ann_, "qid=42&hookid=0", "OMKB-ERR\nThis AI hook is not available."},
        {ann_, "qid=42&hookid=6", "OMKB-ERR\nThis AI hook is not available."},
        {ann_, "qid=42&hookid=7", "OMKB-ERR\nThe hook has no endpoint configured."},
        {ann_, "qid=0&hookid=1", "OMKB-ERR\nThis ticket no longer exists."},
        {ann_, "qid=999&hookid=1", "OMKB-ERR\nThis ticket no longer exists."},
        {cid_, "qid=44&hookid=1",
         "OMKB-ERR\nThis ticket was merged into another ticket - draft from the surviving ticket instead."},
        {cid_, "qid=42&hookid=1", "OMKB-ERR\nYou do not have permission to add knowledge base articles."},
        {ann_, "qid=43&hookid=1", "OMKB-ERR\nOnly a resolved ticket can become an article - resolve the ticket first."},
        {ann_, "qid=42&hookid=1&kbcatid=3", "OMKB-ERR\nThat category is not available."},
        {ann_, "qid=42&hookid=8", "OMKB-ERR\nThe hook has an unknown type."},
        {ann_, "qid=42&hookid=4", "OMKB-ERR\nThe hook endpoint answered with status 204."},
        {ann_, "qid=42&hookid=9", "OMKB-ERR\nThe hook command exited with an error."},
    };
    fake_->SetReply("s204", 204, "");
    std::string count = Value("SELECT COUNT(*) FROM helvn_s_kbarticle");
    for (const Case& c : cases) {
        // An empty form stands for a GET, so it calls Fetch directly; Draft would turn it into a
        // POST.
        std::string answer = c.form.empty() ? Fetch("/agent/44", "", c.session) : Draft(c.session, c.form);
        EXPECT_EQ(c.answer, answer) << c.form;
    }
    // No refusal may leave a half-made article behind, including those where the hook had already
    // been called.
    EXPECT_EQ(count, Value("SELECT COUNT(*) FROM helvn_s_kbarticle"));
}

TEST_F(KbPages, DraftFromHttpHooksAndAnswerRepair)
{
    // The fake provider keeps the requests of earlier tests, so the count before the call tells
    // which request is new. Waiting for seen + 1 makes sure that the last entry is the one just
    // caused.
    size_t seen = fake_->Requests().size();
    // Untidy on purpose: tabs, a CRLF, a blank line, leading spaces and trailing newlines around
    // the text. The title and body have to come out trimmed, while the line break inside the body
    // stays.
    fake_->SetReply("plain", 200, "  \t Printer \"jam\" fix  \r\n\r\n   Step one\n- Step two   \n\n");
    std::string answer = Draft(ann_, "qid=42&hookid=1&kbcatid=2");
    ASSERT_EQ(0u, answer.find("OMKB-OK\n")) << answer;
    // The reply is OMKB-OK, a newline and the new article's id; the first two take 8 characters.
    std::string id = answer.substr(8);
    EXPECT_EQ("Printer \"jam\" fix|Step one\n- Step two|2|1|1|1|0|0|0|",
              Value("SELECT title || '|' || content || '|' || kbcatid || '|' || authorid || '|' || isdraft || '|' "
                    "|| isinternal || '|' || ishidden || '|' || isfeatured || '|' || viewcount || '|' || summary FROM "
                    "helvn_s_kbarticle WHERE kbid = " +
                    id));
    EXPECT_TRUE(Has(Log(), "AUDIT kb article change by ann@x.org: AI-drafted kb article " + id +
                               " from ticket 42 "
                               "(draft)"));
    // The plain hook gets the prompt as text: instructions, the ticket block, the conversation, the task.
    ASSERT_TRUE(fake_->WaitForRequests(seen + 1, 120000));
    std::string raw = fake_->Requests().back();
    std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
    EXPECT_EQ(0u, body.find("Be brief.\n\n=== TICKET ===\nTag: HV-42\nSubject: Payroll taken twice\nStatus: Resolved\n"
                            "Priority: Medium\nDepartment: Default Dept\n\n=== CONVERSATION (oldest first) ===\n"
                            "[Requester] Rita  - "))
        << body;
    EXPECT_TRUE(Has(body, "\n" + RequesterText() + "\n\n[Agent] Ann Lee - "));
    EXPECT_TRUE(Has(body, "Refund issued.\n\n" + std::string(kTask)));
    // The task text has to be the very end of the prompt: its last occurrence starts exactly its
    // own length before the end.
    EXPECT_EQ(body.size() - strlen(kTask), body.rfind(kTask));
    // Bob never sees Ann's draft.
    EXPECT_TRUE(Has(Panel(bob_, "?kbid=" + id), "Article not found."));

    // Providers: the JSON with the default model, max_tokens 1024, the system text only with instructions.
    fake_->SetReply("claude", 200, "{\"content\":[{\"type\":\"text\",\"text\":\"Claude title\\n\\nClaude body\"}]}");
    fake_->SetReply("chat", 200, "{\"choices\":[{\"message\":{\"content\":\"Chat title\\nChat body\"}}]}");
    // Hook 2 has instructions, so its JSON carries a system field; hook 3 has none and the field
    // must be missing altogether. The checks compare the start of the body, so the order of the
    // JSON keys matters as well.
    for (int hook : {2, 3}) {
        seen = fake_->Requests().size();
        EXPECT_EQ(0u, Draft(ann_, "qid=42&hookid=" + std::to_string(hook)).find("OMKB-OK\n"));
        ASSERT_TRUE(fake_->WaitForRequests(seen + 1, 120000));
        raw = fake_->Requests().back();
        std::string head = raw.substr(0, raw.find("\r\n\r\n") + 4);
        body = raw.substr(raw.find("\r\n\r\n") + 4);
        EXPECT_TRUE(Has(head, "Content-Type: application/json\r\n"));
        if (hook == 2) {
            EXPECT_EQ(0u, body.find("{\"model\":\"claude-sonnet-5\",\"max_tokens\":1024,\"system\":\"Be kind.\","
                                    "\"messages\":[{\"role\":\"user\",\"content\":\"=== TICKET ===\\nTag: HV-42"))
                << body.substr(0, 300);
            EXPECT_TRUE(Has(head, "x-api-key: sk-test\r\nanthropic-version: 2023-06-01\r\n"));
        } else {
            EXPECT_EQ(0u, body.find("{\"model\":\"gpt-4o\",\"max_tokens\":1024,\"messages\":[{\"role\":\"user\","
                                    "\"content\":\"=== TICKET ===\\nTag: HV-42"))
                << body.substr(0, 300);
            EXPECT_TRUE(Has(head, "Authorization: Bearer sk-test\r\n"));
        }
    }
    EXPECT_FALSE(NewId("Claude title").empty());
    // One line break is enough to separate title and body; the blank line asked for in the prompt
    // is not required.
    EXPECT_EQ("Chat body", Value("SELECT content FROM helvn_s_kbarticle WHERE title = 'Chat title'"));

    // Splitting and repair.
    static const char kDirty[] = "Bad \xFF byte\nNul\0here \xC3";
    std::string twoByte;
    // A stored title is cut at 200 bytes. With two bytes to a character that keeps 100 whole
    // characters out of 125, and the article is saved, not refused.
    for (int i = 0; i < 125; ++i) twoByte += "\xC3\xA9";  // 250 bytes
    struct Split {
        std::string reply, answer, title, content;
    } splits[] = {
        {twoByte + "\nBody", "OMKB-OK", twoByte.substr(0, 200), "Body"},
        {"Only a title line   \n  \n", "OMKB-ERR\nThe hook did not return an article body.", "", ""},
        {" \r\n \n", "OMKB-ERR\nThe hook did not return an article title.", "", ""},
        // The transport keeps an answer piece up to its first NUL; the invalid bytes are repaired.
        {std::string(kDirty, sizeof kDirty - 1), "OMKB-OK", "Bad \xEF\xBF\xBD byte", "Nul"},
        {"Cut \xE2\x82\nBody \xC3", "OMKB-OK", "Cut \xEF\xBF\xBD", "Body \xEF\xBF\xBD"},
    };
    for (const Split& s : splits) {
        fake_->SetReply("plain", 200, s.reply);
        std::string got = Draft(ann_, "qid=42&hookid=1");
        if (s.answer == "OMKB-OK") {
            ASSERT_EQ(0u, got.find("OMKB-OK\n")) << got;
            EXPECT_EQ(s.title + "|" + s.content, Value("SELECT title || '|' || content FROM helvn_s_kbarticle WHERE "
                                                       "kbid = " +
                                                       got.substr(8)));
        } else {
            EXPECT_EQ(s.answer, got);
        }
    }
}

// The command line reaches the program as separate words and the ticket text only through standard
// input, so neither may be interpreted by a shell. The files x and y would exist if one of them
// had been.
TEST_F(KbPages, CommandHookGetsWordsAndThePromptOnStandardInputOnly)
{
    std::string answer = Draft(ann_, "qid=42&hookid=5");
    ASSERT_EQ(0u, answer.find("OMKB-OK\n")) << answer;
    EXPECT_EQ("Command title|Command body",
              Value("SELECT title || '|' || content FROM helvn_s_kbarticle WHERE kbid = " + answer.substr(8)));
    // Four arguments, one to a line: the quoted pair stays together and loses its quotes, and the
    // semicolon is an ordinary character at the start of the third.
    EXPECT_EQ("one\ntwo three\n;touch\n" + dir_->Path() + "/x\n", hvtest::SlurpFile(dir_->Path() + "/args"));
    std::string input = hvtest::SlurpFile(dir_->Path() + "/stdin");
    EXPECT_TRUE(Has(input, "\n" + RequesterText() + "\n\n"));
    EXPECT_TRUE(Has(input, kTask));
    struct stat st;
    EXPECT_NE(0, stat((dir_->Path() + "/x").c_str(), &st));
    EXPECT_NE(0, stat((dir_->Path() + "/y").c_str(), &st));
}

// Debian's chromium through puppeteer-core under Node's test runner, clicking
// through the workspace as an agent does; skipped when either is missing
// (scripts/test installs both).
TEST_F(KbPages, BrowserWritesPublishesFindsAndDraftsFromATicket)
{
    struct stat st;
    if (hvtest::BrowserScriptFolder().empty())
        GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
    // The title set here is the one the draft is looked up by after the browser run.
    fake_->SetReply("plain", 200, "Quokka feeding schedule\n\nFeed twice a day.\n- Fresh leaves\n");
    std::string shots = hvtest::ScreenshotFolder();
    std::string url = "HV_AGENT_URL=http://127.0.0.1:" + std::to_string(port_);
    std::string out = dir_->Path() + "/node.txt";
    // An empty string means that the script passed; otherwise the returned text shows up in the
    // failure message.
    EXPECT_EQ("", hvtest::RunBrowserScript("kb.test.mjs", {url}, dir_->Path(), out));
    for (const char* shot : {"agent-kb-search.png", "agent-kb-article.png", "portal-kb-article.png",
                             "agent-kb-draft-refused.png", "agent-kb-drafted-published.png"})
        EXPECT_EQ(0, stat((shots + "/" + shot).c_str(), &st)) << shot;
    // This category is not seeded. The browser script creates it, so its id has to be looked up
    // before the article made in it can be checked.
    std::string quokka = Value("SELECT kbcatid FROM helvn_s_kbcategory WHERE name = 'Quokka care'");
    ASSERT_FALSE(quokka.empty());
    EXPECT_EQ("0|0|1|" + quokka + "|When the quokka stops",
              Value("SELECT isinternal || '|' || isdraft || '|' || authorid || '|' || kbcatid || '|' || summary FROM "
                    "helvn_s_kbarticle WHERE title = 'Browser made article'"));
    // The drafted article kept the category chosen on the ticket and was published from the editor.
    EXPECT_EQ("0|0|1|2|Feed twice a day.\n- Fresh leaves",
              Value("SELECT isinternal || '|' || isdraft || '|' || authorid || '|' || kbcatid || '|' || content FROM "
                    "helvn_s_kbarticle WHERE title = 'Quokka feeding schedule'"));
    EXPECT_TRUE(Has(Log(), "AI-drafted kb article " + NewId("Quokka feeding schedule") + " from ticket 42 (draft)"));
}

// The split itself, on answers no transport would hand over (NUL bytes inside).
TEST(KbDraftAnswer, RepairsThenSplits)
{
    struct Case {
        std::string answer;
        int result;
        std::string title, body;
    } cases[] = {
        {std::string("T\0itle\xFF\r\n\r\n  B\0ody \xC3\n", 21), 0, "Title\xEF\xBF\xBD", "Body \xEF\xBF\xBD"},
        {std::string("\0\0 \n", 4), 1, "", ""},
        {"Title only  ", 2, "Title only", ""},
        {"", 1, "", ""},
    };
    for (const Case& c : cases) {
        TextBuffer answer{}, title{}, body{};
        answer.Assign(c.answer.data(), (int32_t)c.answer.size());
        EXPECT_EQ(c.result, SplitKbDraftAnswer(&answer, &title, &body)) << c.answer;
        EXPECT_EQ(c.title, std::string(title.CStr(), (size_t)title.Length()));
        EXPECT_EQ(c.body, std::string(body.CStr(), (size_t)body.Length()));
        // The buffers are released by hand in each round, and only after their contents have been
        // copied into strings for the comparison.
        answer.Release();
        title.Release();
        body.Release();
    }
}

}  // namespace
