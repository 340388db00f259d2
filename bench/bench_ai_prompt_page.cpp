// Page 60 loads of an agent's own AI instructions (1 KB, saved for the hook
// version) through the agent gate of an in-process web server on SQLite,
// against a bare civetweb handler answering the same head and body to the
// same client in the same run.
#include <benchmark/benchmark.h>
#include <civetweb.h>
#include <curl/curl.h>
#include <sqlite3.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>

#include "agent/hv_agent_workspace.h"
#include "agent/hv_session_standing.h"
#include "core/hv_log.h"
#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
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

const char kAgent[] = "bench-browser/1";

// Built once by StartServers and never deleted. While ok is false, the ports may still be 0 and
// the cookie and body empty, so LoadLoop tests ok before using them.
struct Servers {
    hvtest::DbuTestFolder folder;
    SupportStore store;
    std::unique_ptr<CWGUIModelViewControllerHV_Solver> controller;
    WebServer web;
    mg_context* bare = nullptr;
    int pagePort = 0, barePort = 0;
    // The cookie is a whole header line, name included. The body is both what the bare server
    // sends and what LoadLoop expects from either server.
    std::string cookie, body;
    bool ok = false;
};

// Installed as the log sink, it ignores the line it is given, so log output neither mixes with the
// results nor costs terminal writes.
int DropLine(const char*)
{
    return 1;
}

// The user pointer is the address of Servers::body, set at registration. The length in the head is
// taken from that same string, so the two cannot drift apart. A nonzero return tells civetweb that
// the request has been answered.
int AnswerBare(mg_connection* conn, void* user)
{
    const std::string& body = *static_cast<std::string*>(user);
    mg_printf(conn,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
              "Cache-Control: no-cache, no-store, must-revalidate\r\nX-Content-Type-Options: nosniff\r\n\r\n",
              (int)body.size());
    mg_write(conn, body.data(), body.size());
    return 200;
}

// The first caller does all the setup inside call_once; later callers get the same object. Both
// benchmarks therefore run against one database, one session and one pair of servers.
Servers* StartServers()
{
    static Servers* servers = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        Servers* s = new Servers;  // for the whole run
        // The Servers object is never deleted, so no member destructor runs for it; removal of the
        // folder is registered for process exit instead.
        hvtest::RemoveTreeAtExit(s->folder.Path());
        // Published before any step that can fail, so that after an early return callers find an
        // object with ok false and not a null pointer.
        servers = s;
        SetLogSink(&DropLine);
        std::string path = s->folder.File("helvn.db");
        s->store.Open(DBBackEndSQLite);
        // Each step runs only if those before it succeeded, and the later assignments start with
        // s->ok, so one failure carries through to the end.
        s->ok = s->store.connection && s->store.connection->Connect(path.c_str()) == 0 &&
                s->store.CreateSchema(nullptr, nullptr) == 0;
        std::string own;
        while (own.size() < 1024) own += "Answer in short sentences and name the next step. ";
        // The sentence is 50 characters long, so the loop stops at 21 copies, 1,050 characters,
        // and this cuts them to exactly 1,024. It has no apostrophe, which lets the text go
        // straight into the SQL literal below.
        own.resize(1024);
        sqlite3* raw = nullptr;
        // The rows go in over a second, raw connection to the same file. The saved prompt's
        // aihookid 1 and hookadddate 1000 repeat the hook row's hookid and adddate, which ties the
        // text to that version of the hook; change them together.
        s->ok = s->ok && sqlite3_open(path.c_str(), &raw) == SQLITE_OK &&
                sqlite3_exec(raw,
                             ("DELETE FROM helvn_s_aihook; INSERT INTO helvn_s_aihook (hookid, adddate, isnotactive, "
                              "displayorder, name, hooktype, endpoint, authheader, instructions, providertype, model, "
                              "apikey, groundctx, productbrief) VALUES (1, 1000, 0, 1, 'Hook', 1, "
                              "'http://127.0.0.1:9/', '', 'Be brief.', 0, '', '', 0, ''); INSERT INTO "
                              "helvn_s_solveraiprompt (adddate, lastupdated, sid, aihookid, hookadddate, instructions, "
                              "productbrief) VALUES (1, 1, 1, 1, 1000, '" +
                              own + "', '')")
                                 .c_str(),
                             nullptr, nullptr, nullptr) == SQLITE_OK &&
                sqlite3_exec(raw, kBenchAgentSql, nullptr, nullptr, nullptr) == SQLITE_OK;
        // Reached on failure too: closing a null handle does nothing, and a handle from a failed
        // open still has to be closed.
        sqlite3_close(raw);
        // Has to follow the inserts, because the store reads its configuration into memory here.
        s->ok = s->ok && s->store.LoadConfiguration() == 0;
        // A plain return counts as completion for call_once, so a failed setup is not tried again
        // by the second benchmark.
        if (!s->ok) return;
        InstallAgentWorkspace(false);
        s->controller.reset(new CWGUIModelViewControllerHV_Solver(&s->store, nullptr, 43200, 0));
        char id[41];
        s->controller->sessions.Create(id);
        // The session is filled in by hand in place of a login. The cast is unchecked and relies
        // on this controller's store holding AgentSession objects.
        AgentSession* session = static_cast<AgentSession*>(s->controller->sessions.Find(id));
        snprintf(session->sessionId, sizeof session->sessionId, "%s", id);
        snprintf(session->fingerprint, sizeof session->fingerprint, "%s127.0.0.1", kAgent);
        snprintf(session->loginName, sizeof session->loginName, "ann@x.org");
        // The same sid as the row inserted by kBenchAgentSql; the login name above matches that
        // row's loginemail as well.
        session->agentId = 1;
        session->startTime = LocalFileTimeNow();
        session->passwordStamp = PasswordStamp("");  // the seeded agent's stored password
        s->cookie = std::string("Cookie: helvn_ses=") + id;
        s->pagePort = hvtest::FreeLoopbackPort();
        s->web.Init();
        s->web.AddListeningPort("127.0.0.1", s->pagePort, 0);
        s->web.Start();
        s->web.RegisterHandler("/agent", DispatchToController, s->controller.get());
        // Looked up only after the page server has been started, so that its port is already taken
        // and is not handed out twice.
        s->barePort = hvtest::FreeLoopbackPort();
        std::string ports = "127.0.0.1:" + std::to_string(s->barePort);
        // civetweb reads options as name and value pairs up to the closing null.
        const char* options[] = {"listening_ports", ports.c_str(), nullptr};
        mg_callbacks callbacks;
        memset(&callbacks, 0, sizeof callbacks);
        s->bare = mg_start(&callbacks, nullptr, options);
        // The bare handler answers what the page answers.
        char token[17];
        uint64_t hash = 1469598103934665603ull;
        // Xors in one byte, then multiplies, wrapping modulo 2^64. The page must arrive at the
        // same token for the same text, or LoadLoop rejects its answer, so the constants and the
        // order of the two operations matter.
        for (unsigned char c : own) hash = (hash ^ c) * 1099511628211ull;
        // Zero padding keeps the token at 16 digits even for a small hash; the 17th byte holds the
        // terminator.
        snprintf(token, sizeof token, "%016llx", (unsigned long long)hash);
        // 14 bytes of first line, 2 before the token, 16 of token, a newline and 1,024 of text
        // make 1,057 bytes.
        s->body = "OMAIPROMPT-OK\n1 " + std::string(token) + "\n" + own;
        // Hands over the address of the string, not a copy, so the body must be complete by now
        // and stay unchanged while the server runs.
        mg_set_request_handler(s->bare, "/agent", AnswerBare, &s->body);
    });
    return servers;
}

// libcurl may deliver one answer in several pieces, hence the append. Returning anything but the
// full byte count would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user)
{
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// Runs the same client code for both servers, with only the port differing, so the gap between the
// two results comes from the server side.
void LoadLoop(benchmark::State& state, bool page)
{
    Servers* s = StartServers();
    if (!s->ok) return state.SkipWithError("the store could not be prepared");
    CURL* curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(page ? s->pagePort : s->barePort) + "/agent/60";
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kAgent);
    // Keeps proxy settings in the environment from diverting the loopback requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Both servers close after each answer: every request gets a fresh connection.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    // Setting the fields turns the request into a POST. libcurl keeps only the pointer, which is
    // fine for a literal.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "checkaction=load&hookid=1");
    curl_slist* headers = curl_slist_append(nullptr, s->cookie.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    long status = 0;
    for (auto _ : state) {
        body.clear();
        CURLcode rc = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // A transfer that got no answer leaves status 0, and one cut short leaves a shorter body,
        // so this comparison catches both; rc only serves the message.
        if (status != 200 || body != s->body) {
            state.SkipWithError(("not the expected answer: " + std::string(curl_easy_strerror(rc)) + " " +
                                 std::to_string(status) + " " + body.substr(0, 80))
                                    .c_str());
            // SkipWithError does not leave the loop by itself.
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

void BM_BareCivetwebSameBody(benchmark::State& state)
{
    LoadLoop(state, false);
}
void BM_Page60Load(benchmark::State& state)
{
    LoadLoop(state, true);
}
// The servers work on their own threads while the client waits, so the client thread's CPU time
// would miss most of the cost; wall time includes it.
BENCHMARK(BM_BareCivetwebSameBody)->UseRealTime();
BENCHMARK(BM_Page60Load)->UseRealTime();

}  // namespace
