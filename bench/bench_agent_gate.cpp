// The agent gate's cost: GET /agent/51 with a session cookie through the gate
// against a bare civetweb handler sending the same JSON (same client, same
// run, 1, 8 and 50 client threads) and from a plain handler through the gate,
// and page 27 sign-ins against what a sign-in cannot avoid (VerifyPassword
// and SessionStore::Create). The gate's
// store is SQLite with the session's agent in it, since the gate reads the
// agent's row (at most a few seconds old) to end the sessions of a changed agent.
#include <benchmark/benchmark.h>
#include <civetweb.h>
#include <curl/curl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "agent/hv_agent_workspace.h"
#include "agent/hv_session_standing.h"
#include "core/hv_password.h"
#include "db/hv_support_store.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "web/hv_agent_session.h"
#include "web/hv_page_controllers.h"
#include "web/hv_session_store.h"
#include "web/hv_web_request.h"
#include "web/hv_web_server.h"

namespace {

const char kAgent[] = "bench-browser/1";

struct Servers {
    hvtest::DbuTestFolder folder;
    SupportStore store;
    std::unique_ptr<CWGUIModelViewControllerHV_Solver> controller;
    WebServer web;
    mg_context* bare = nullptr;
    int gatePort = 0, barePort = 0;
    std::string cookie, json;
};

Servers* g_servers = nullptr;

int AnswerBare(mg_connection* conn, void* user)
{
    const std::string& json = *static_cast<std::string*>(user);
    mg_send_http_ok(conn, "application/json", (long long)json.size());
    mg_write(conn, json.data(), json.size());
    return 200;
}

// The same JSON through the web server's own handler, without the agent
// workspace: what the gate and the request adapter cost on their own.
int AnswerPlain(WebRequest* request, void* user)
{
    const std::string& json = *static_cast<std::string*>(user);
    return request->SendJson(json.c_str(), (int)json.size());
}

Servers* StartServers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Servers* s = new Servers;  // for the whole run
        hvtest::RemoveTreeAtExit(s->folder.Path());
        std::string path = s->folder.File("helvn.db");
        s->store.Open(DBBackEndSQLite);
        if (!s->store.connection || s->store.connection->Connect(path.c_str()) != 0 ||
            s->store.CreateSchema(nullptr, nullptr) != 0)
            abort();
        sqlite3* raw = nullptr;
        if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK ||
            sqlite3_exec(raw,
                         "INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, "
                         "loginemail, password, displayorder, sflags, authsource) VALUES (1, 0, 0, 'Ann', 'Lee', '', "
                         "'ann@x.org', '$hvs1$stored', 1, 0, 0)",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            abort();
        sqlite3_close(raw);
        InstallAgentWorkspace(false);
        s->controller.reset(new CWGUIModelViewControllerHV_Solver(&s->store, nullptr, 43200, 0));
        char id[41];
        s->controller->sessions.Create(id);
        AgentSession* session = static_cast<AgentSession*>(s->controller->sessions.Find(id));
        snprintf(session->sessionId, sizeof session->sessionId, "%s", id);
        snprintf(session->fingerprint, sizeof session->fingerprint, "%s127.0.0.1", kAgent);
        snprintf(session->firstName, sizeof session->firstName, "Ann");
        snprintf(session->lastName, sizeof session->lastName, "Lee");
        session->agentId = 1;
        session->startTime = LocalFileTimeNow();
        session->passwordStamp = PasswordStamp("$hvs1$stored");
        s->cookie = std::string("Cookie: helvn_ses=") + id;
        s->json = "{\"auth\":true,\"first\":\"Ann\",\"name\":\"Ann Lee\",\"initials\":\"AL\",\"sessionsecsleft\":43200,"
                  "\"sessionextendsleft\":10}";
        s->gatePort = hvtest::FreeLoopbackPort();
        s->web.Init();
        s->web.AddListeningPort("127.0.0.1", s->gatePort, 0);
        s->web.Start();
        s->web.RegisterHandler("/agent", DispatchToController, s->controller.get());
        s->web.RegisterHandler("/plain", AnswerPlain, &s->json);
        s->barePort = hvtest::FreeLoopbackPort();
        std::string ports = "127.0.0.1:" + std::to_string(s->barePort);
        const char* options[] = {"listening_ports", ports.c_str(), nullptr};
        mg_callbacks callbacks;
        memset(&callbacks, 0, sizeof callbacks);
        s->bare = mg_start(&callbacks, nullptr, options);
        mg_set_request_handler(s->bare, "/agent", AnswerBare, &s->json);
        g_servers = s;
    });
    return g_servers;
}

size_t Count(char*, size_t size, size_t n, void* user)
{
    *static_cast<size_t*>(user) += size * n;
    return size * n;
}

void FetchLoop(benchmark::State& state, int port, bool sendCookie, const char* path = "/agent/51")
{
    Servers* s = StartServers();
    CURL* curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    size_t bytes = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The client threads share a process with the servers' worker threads:
    // libcurl's SIGPIPE guard would change the signal's action twice a request,
    // and the kernel visits every thread of the process for each change.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Count);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kAgent);
    struct curl_slist* headers = curl_slist_append(nullptr, s->cookie.c_str());
    if (sendCookie) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    long status = 0;
    for (auto _ : state) {
        curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) state.SkipWithError("not 200");
    }
    if (bytes / (state.iterations() ? state.iterations() : 1) != s->json.size()) state.SkipWithError("wrong body");
    state.SetItemsProcessed(state.iterations());
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

void BM_Page51ThroughTheGate(benchmark::State& state)
{
    FetchLoop(state, StartServers()->gatePort, true);
}
void BM_Page51BareCivetweb(benchmark::State& state)
{
    FetchLoop(state, StartServers()->barePort, true);
}
void BM_PlainThroughTheGate(benchmark::State& state)
{
    FetchLoop(state, StartServers()->gatePort, true, "/plain");
}
BENCHMARK(BM_PlainThroughTheGate)->Threads(1)->Threads(8)->Threads(50)->UseRealTime();
BENCHMARK(BM_Page51BareCivetweb)->Threads(1)->Threads(8)->Threads(50)->UseRealTime();
BENCHMARK(BM_Page51ThroughTheGate)->Threads(1)->Threads(8)->Threads(50)->UseRealTime();

// The gate's check that the session's agent still stands: the cached answer
// (every request within a few seconds of the last read) and the read of the
// agent's row from SQLite (one request per agent every few seconds).
void BM_AgentStandingCached(benchmark::State& state)
{
    Servers* s = StartServers();
    AgentSession copy = *static_cast<AgentSession*>(s->controller->sessions.Find(s->cookie.c_str() + 18));
    for (auto _ : state)
        if (!AgentSessionStands(s->controller.get(), copy)) state.SkipWithError("ended");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AgentStandingCached);

void BM_AgentStandingRead(benchmark::State& state)
{
    Servers* s = StartServers();
    AgentSession copy = *static_cast<AgentSession*>(s->controller->sessions.Find(s->cookie.c_str() + 18));
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> hold(s->controller->lock);
            s->controller->agentStanding.clear();
        }
        if (!AgentSessionStands(s->controller.get(), copy)) state.SkipWithError("ended");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AgentStandingRead);

// What every sign-in must do at least: check the password, make a session.
void BM_VerifyPasswordAndCreateSession(benchmark::State& state)
{
    char digest[81];
    HashPasswordTo("secret123", 9, digest);
    SessionStore store;
    store.create = CreateAgentSessionData;
    store.expire = DeleteSessionData;
    store.limit = 43200;
    char id[41];
    for (auto _ : state) {
        if (VerifyPassword("secret123", 9, digest) != 1) state.SkipWithError("no match");
        store.Create(id);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyPasswordAndCreateSession);

// Page 27 of a running helvnd on SQLite: form, attempt table, database read, hash, session.
void BM_Page27SignIn(benchmark::State& state)
{
    hvtest::DbuTestFolder folder;
    std::string root = folder.Path();
    std::unique_ptr<hvtest::HelvndProcess> proc(new hvtest::HelvndProcess(root));
    mkdir(proc->Data().c_str(), 0700);
    int port = hvtest::FreeLoopbackPort();
    std::string db = root + "/hv.db";
    std::ofstream(proc->Data() + "/helvnd.cnf", std::ios::binary) << hvtest::CnfLines(
        {"httpisen = 1", "httpport = " + std::to_string(port), "httpsisen = 0", "[dbinfo]", "dbpath = " + db});
    proc->Start(HELVND_PATH, {"-console"});
    proc->WaitForText(proc->LogPath(), "Successfully started Web interface");
    proc->Stop(SIGINT);
    char digest[81];
    HashPasswordTo("secret123", 9, digest);
    sqlite3* handle = nullptr;
    sqlite3_open(db.c_str(), &handle);
    std::string sql = "INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, "
                      "password, displayorder, sflags, authsource) VALUES (1, 0, 0, 'Ann', 'Lee', '', 'ann@x.org', "
                      "'$hvs1$" +
                      std::string(digest) + "', 1, 0, 0)";
    sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(handle);
    proc.reset(new hvtest::HelvndProcess(root));
    proc->Start(HELVND_PATH, {"-console"});
    uint64_t end = hvtest::NowMs() + 60000;
    CURL* curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/agent/27";
    size_t bytes = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // as above
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Count);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "user=ann@x.org&pass=secret123");
    long status = 0;
    while (hvtest::NowMs() < end && (curl_easy_perform(curl) != CURLE_OK || bytes != 9)) {
        bytes = 0;
        usleep(50000);
    }
    int64_t failed = 0;
    for (auto _ : state) {
        bytes = 0;
        CURLcode rc = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK || status != 200 || bytes != 9) {
            if (++failed == 1) fprintf(stderr, "sign-in failed: curl %d, status %ld\n", (int)rc, status);
        }
    }
    state.counters["failed"] = (double)failed;
    state.SetItemsProcessed(state.iterations());
    curl_easy_cleanup(curl);
    proc->Stop(SIGINT);
    proc.reset();
}
BENCHMARK(BM_Page27SignIn)->UseRealTime();

}  // namespace
