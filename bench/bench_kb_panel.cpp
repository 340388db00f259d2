// The knowledge-base panel (page 35) over 5,000 articles of 4 KB: its home
// view and a search, fetched through the agent gate of an in-process web
// server on SQLite, against the article and category selects the page needs,
// run straight through the SQLite C API on the same file in the same run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>

#include "agent/hv_agent_workspace.h"
#include "agent/hv_session_standing.h"
#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
#include "platform/hv_malloc_tuning.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_free_port.h"
#include "web/hv_agent_session.h"
#include "web/hv_page_controllers.h"
#include "web/hv_session_store.h"
#include "web/hv_web_server.h"

namespace {

// The agent of the bench session: the gate ends a session whose agent has no row.
const char kBenchAgentSql[] =
    "INSERT OR IGNORE INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, "
    "password, displayorder, sflags, authsource) VALUES (1, 0, 0, 'Ann', 'Lee', '', 'ann@x.org', '', 1, 0, 0)";

const int kArticles = 5000;
// The same text goes into the seeded session's fingerprint and into the User-Agent header of the
// requests, so both sides agree.
const char kAgent[] = "bench-browser/1";

// The store backs the controller, the web server passes requests to the controller, and raw is a
// second connection to the same file for the fill and the comparison. The object is never deleted,
// so all of it lasts until the process ends.
struct Panel {
    hvtest::DbuTestFolder folder;
    std::string path, cookie;
    SupportStore store;
    std::unique_ptr<CWGUIModelViewControllerHV_Solver> controller;
    WebServer web;
    sqlite3* raw = nullptr;
    int port = 0;
    bool ok = false;
};

// Fills 20 categories and 5,000 articles in one transaction and returns true only after the
// COMMIT. It expects both tables to be empty, since the counters and the search count on these
// rows alone.
bool FillArticles(sqlite3* raw)
{
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    for (int c = 1; c <= 20; c++) {
        // The first five categories have parent 0 and the others a parent from 1 to 5: category 7
        // gets 1 + 7 % 5 = 3, category 10 gets 1.
        std::string sql = "INSERT INTO helvn_s_kbcategory (adddate, parentid, displayorder, name, isinternal, "
                          "isnotactive) VALUES (1, " +
                          std::to_string(c > 5 ? 1 + c % 5 : 0) + ", " + std::to_string(c) + ", 'Category " +
                          std::to_string(c) + "', 0, 0)";
        if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    }
    sqlite3_stmt* st = nullptr;
    // The SQL derives author, flags and view count from the article number, so the same i is bound
    // several times. For i = 22 the author is 1 + 22 % 3 = 2, the view count is 22, isdraft is 1
    // and isinternal is 0.
    sqlite3_prepare_v2(raw,
                       "INSERT INTO helvn_s_kbarticle (adddate, lastupdated, kbcatid, authorid, title, summary, tags, "
                       "content, isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, needsupdate) "
                       "VALUES (1, ?, ?, 1 + ? % 3, ?, 'How to fix a common problem', ?, ?, ? % 7 = 0, 0, ? % 97 = 0, "
                       "? % 500, 0, ? % 11 = 0, ? % 13 = 0)",
                       -1, &st, nullptr);
    std::string body;
    while (body.size() < 4096) body += "Steps to follow when the device does not respond as expected. ";
    // The loop stops at 67 copies of the 62-byte sentence, which is 4,154 bytes, so the body is
    // cut back to exactly 4 KB.
    body.resize(4096);
    bool ok = true;
    for (int i = 0; ok && i < kArticles; i++) {
        std::string title = "Article " + std::to_string(i);
        sqlite3_bind_int64(st, 1, 1700000000 + i);
        sqlite3_bind_int(st, 2, 1 + i % 20);
        sqlite3_bind_int(st, 3, i);
        sqlite3_bind_text(st, 4, title.c_str(), -1, SQLITE_TRANSIENT);
        // Both tag texts are literals that outlive the statement, so SQLite needs no copy. One
        // article in ten carries the word the search benchmark asks for.
        sqlite3_bind_text(st, 5, i % 10 == 0 ? "printer, paper" : "network, login", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 6, body.c_str(), -1, SQLITE_STATIC);
        // Parameters 7 to 11 are the left sides of the five remainders in the SQL, in the order
        // isinternal, ishidden, viewcount, isdraft, needsupdate.
        for (int k = 7; k <= 11; k++) sqlite3_bind_int(st, k, i);
        ok = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return ok && sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

Panel* ThePanel()
{
    static Panel* panel = nullptr;
    static std::once_flag once;
    // The setup runs once, on the first call, and later calls return the same panel. A failed step
    // leaves ok false and returns early, before the server is started, so callers must test ok
    // first.
    std::call_once(once, [] {
        TuneMallocForService();  // as the service's start does
        Panel* p = new Panel;
        // Set before any step that can fail, so that callers get a panel to test and not a null
        // pointer.
        panel = p;
        p->path = p->folder.File("helvn.db");
        p->store.Open(DBBackEndSQLite);
        p->ok = p->store.connection && p->store.connection->Connect(p->path.c_str()) == 0 &&
                p->store.CreateSchema(nullptr, nullptr) == 0 && sqlite3_open(p->path.c_str(), &p->raw) == SQLITE_OK;
        if (p->ok)
            sqlite3_exec(p->raw, "DELETE FROM helvn_s_kbarticle; DELETE FROM helvn_s_kbcategory;", nullptr, nullptr,
                         nullptr);
        // The agent row goes in after the articles are committed, as a statement of its own.
        // Without it the gate would end the session set up below.
        p->ok = p->ok && FillArticles(p->raw) &&
                sqlite3_exec(p->raw, kBenchAgentSql, nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!p->ok) return;
        InstallAgentWorkspace(false);
        p->controller.reset(new CWGUIModelViewControllerHV_Solver(&p->store, nullptr, 43200, 0));
        char id[41];
        p->controller->sessions.Create(id);
        // The session is filled in directly, so the benchmark needs no login request. The
        // fingerprint joins the browser text and the loopback address that the requests will come
        // from.
        AgentSession* session = static_cast<AgentSession*>(p->controller->sessions.Find(id));
        snprintf(session->sessionId, sizeof session->sessionId, "%s", id);
        snprintf(session->fingerprint, sizeof session->fingerprint, "%s127.0.0.1", kAgent);
        snprintf(session->loginName, sizeof session->loginName, "ann@x.org");
        // This is the sid of the row in kBenchAgentSql, and the login name above is that row's
        // loginemail.
        session->agentId = 1;
        session->startTime = LocalFileTimeNow();
        session->passwordStamp = PasswordStamp("");  // the seeded agent's stored password
        p->cookie = std::string("Cookie: helvn_ses=") + id;
        p->port = hvtest::FreeLoopbackPort();
        p->web.Init();
        p->web.AddListeningPort("127.0.0.1", p->port, 0);
        p->web.Start();
        // The handler is registered after the start, which is harmless here because no request is
        // sent until this function has returned.
        p->web.RegisterHandler("/agent", DispatchToController, p->controller.get());
    });
    return panel;
}

// Counts the body bytes and throws them away, so that storing the page does not add to the time.
// curl treats a return value other than the full size as a write error and aborts the transfer.
size_t Count(char*, size_t size, size_t n, void* user)
{
    *static_cast<size_t*>(user) += size * n;
    return size * n;
}

// Sends the same request in each pass over one curl handle, which lets curl keep the connection
// open between passes if the server allows it. The setup of panel, handle and headers stays
// outside the timed loop.
void FetchPanel(benchmark::State& state, const char* query)
{
    Panel* p = ThePanel();
    if (!p->ok) return state.SkipWithError("the articles could not be stored");
    CURL* curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(p->port) + "/agent/35" + query;
    size_t bytes = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Count);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kAgent);
    // The star turns off proxies for all hosts, so a proxy set in the environment cannot come
    // between curl and the loopback server.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_slist* headers = curl_slist_append(nullptr, p->cookie.c_str());
    // curl keeps only the pointer to this list, so it must not be freed before the last transfer.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    long status = 0;
    for (auto _ : state) {
        // Without the reset the count would grow over the passes, and an empty answer would slip
        // past the size check below.
        bytes = 0;
        curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200 || bytes < 1000) state.SkipWithError("no panel");
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

void BM_Page35Home(benchmark::State& state)
{
    FetchPanel(state, "");
}
// The page is made on the server's side while this thread waits in curl. Its own CPU time would
// leave that work out, so wall-clock time is used.
BENCHMARK(BM_Page35Home)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Page35Search(benchmark::State& state)
{
    FetchPanel(state, "?q=Printer");
}
BENCHMARK(BM_Page35Search)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two selects the page runs, every column read and its text copied.
void BM_RawArticleAndCategorySelects(benchmark::State& state)
{
    Panel* p = ThePanel();
    if (!p->ok) return state.SkipWithError("the articles could not be stored");
    const char* sqls[] = {
        "SELECT kbid, adddate, lastupdated, kbcatid, authorid, title, summary, tags, content, isinternal, isfeatured, "
        "ishidden, viewcount, helpfulcount, isdraft, needsupdate FROM helvn_s_kbarticle ORDER BY lastupdated DESC",
        "SELECT kbcatid, adddate, parentid, displayorder, name, isinternal, isnotactive FROM helvn_s_kbcategory WHERE "
        "isnotactive = 0 ORDER BY displayorder ASC"};
    size_t rows = 0;
    for (auto _ : state) {
        rows = 0;
        for (const char* sql : sqls) {
            sqlite3_stmt* st = nullptr;
            // Preparing is inside the timed loop, so each pass pays for parsing both statements.
            sqlite3_prepare_v2(p->raw, sql, -1, &st, nullptr);
            while (sqlite3_step(st) == SQLITE_ROW) {
                for (int c = 0; c < sqlite3_column_count(st); c++) {
                    if (sqlite3_column_type(st, c) == SQLITE_TEXT) {
                        // Copying the text stands for the least a page must do to keep it, as
                        // SQLite's pointer is gone after the next step.
                        std::string copy(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                         static_cast<size_t>(sqlite3_column_bytes(st, c)));
                        benchmark::DoNotOptimize(copy);
                    } else {
                        benchmark::DoNotOptimize(sqlite3_column_int64(st, c));
                    }
                }
                ++rows;
            }
            sqlite3_finalize(st);
        }
    }
    // The last pass should count 5,020 rows: 5,000 articles and 20 categories, all of them active.
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_RawArticleAndCategorySelects)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The page's own article read through the store, for the breakdown.
void BM_StoreListKBArticles(benchmark::State& state)
{
    Panel* p = ThePanel();
    if (!p->ok) return state.SkipWithError("the articles could not be stored");
    KBArticleRowList list;
    for (auto _ : state) {
        // Argument 1 times the listing by id, argument 0 the general listing without a search
        // text.
        benchmark::DoNotOptimize(state.range(0) ? p->store.ListKBArticlesById(&list)
                                                : p->store.ListKBArticles(0, 1, 1, nullptr, &list));
        // Freeing happens in each pass, so its cost is part of the measured time.
        FreeKBArticleRowList(&list);
    }
}
BENCHMARK(BM_StoreListKBArticles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
