// The visitor chat's poll: saturated polls per second of one visitor whose chat
// has a ticket and no new rows (the common answer), through the portal in this
// process on SQLite, beside a bare civetweb handler answering a body of the same
// size to the same client in the same run; and the same poll once the session
// table holds 100,000 old sessions (the token look-up has no index of its own).
#include <benchmark/benchmark.h>
#include <civetweb.h>
#include <curl/curl.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>

#include "bench/hv_bench_store.h"
#include "core/hv_service_config.h"
#include "portal/hv_portal_controller.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_raw_http.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_server.h"

namespace {

using hvbench::Exec;
using hvbench::StoreFixture;

// The registered handlers keep pointers into this object (the portal and the answer text), so it
// has to outlive both servers.
struct ChatServers {
    ServiceConfig config;
    std::unique_ptr<CWGUIModelViewControllerHV_Index> portal;
    WebServer web;
    mg_context* bare = nullptr;
    int port = 0, barePort = 0;
    // The body each measured poll sends, and the exact reply it must get back.
    std::string pollBody, answer;
    StoreFixture* store = nullptr;
    bool oldSessions = false;
};

bool PrepareRows(StoreFixture* f)
{
    return Exec(f->store.connection, "INSERT OR IGNORE INTO helvn_s_dept (deptid, adddate, isnotactive, deptname, "
                                     "deptdesc, displayorder, deptflags) VALUES (1, 0, 0, 'Support', '', 1, 0)") &&
           f->store.LoadConfiguration() == 0;
}

int AnswerBare(mg_connection* conn, void* user)
{
    const std::string& body = *static_cast<std::string*>(user);
    // The length is that of the portal's recorded answer, so both servers send bodies of the same
    // size.
    mg_send_http_ok(conn, "text/html; charset=utf-8", (long long)body.size());
    mg_write(conn, body.data(), body.size());
    return 200;
}

std::string Post(int port, const std::string& body)
{
    hvtest::RawReply r = hvtest::RawHttp(
        port, hvtest::RawRequest("POST", "/?oid=45", {"Content-Type: application/x-www-form-urlencoded"}, body));
    return r.body;
}

// The first caller sets everything up while other benchmark threads wait in call_once. After a
// failed step the pointer stays null, and later calls return null without trying again.
ChatServers* Servers()
{
    static std::once_flag once;
    static ChatServers* servers = nullptr;
    std::call_once(once, [] {
        std::unique_ptr<ChatServers> s(new ChatServers);
        s->store = hvbench::OpenBenchStore(DBBackEndSQLite, &PrepareRows);
        if (!s->store) return;
        s->config.Init();
        InstallPortal(false);
        s->portal.reset(new CWGUIModelViewControllerHV_Index(&s->store->store, &s->config, 0, 0));
        s->port = hvtest::FreeLoopbackPort();
        s->web.Init();
        s->web.AddListeningPort("127.0.0.1", s->port, 0);
        if (s->web.Start() != 0) return;
        s->web.RegisterHandler("/", DispatchToController, s->portal.get());
        std::string started = Post(s->port, "act=start&visname=Ann+Lee&visemail=ann%40example.test");
        if (started.compare(0, 8, "CHAT-OK\n") != 0) return;
        std::string token = started.substr(8);
        // The message gives the chat something to report, so the poll from 0 that follows can
        // return a cursor beyond it.
        if (Post(s->port, "act=send&tok=" + token + "&msg=My+printer+prints+blank+pages") != "CHAT-OK") return;
        std::string first = Post(s->port, "act=poll&tok=" + token + "&since=0");
        // Takes the text between the 8 characters of "CHAT-OK\n" and the first bar: "CHAT-OK\n7|"
        // gives "7".
        std::string cursor = first.substr(8, first.find('|') - 8);
        s->pollBody = "act=poll&tok=" + token + "&since=" + cursor;
        // Polling again from that cursor records the answer with no new rows. The loops compare
        // each reply with it, so nothing may be added to this chat afterwards.
        s->answer = Post(s->port, s->pollBody);
        s->barePort = hvtest::FreeLoopbackPort();
        std::string ports = "127.0.0.1:" + std::to_string(s->barePort);
        const char* options[] = {"listening_ports", ports.c_str(), nullptr};
        mg_callbacks callbacks;
        memset(&callbacks, 0, sizeof callbacks);
        s->bare = mg_start(&callbacks, nullptr, options);
        if (!s->bare) return;
        // civetweb keeps the address of the answer, not its text, so the string must stay where it
        // is and unchanged while the server runs.
        mg_set_request_handler(s->bare, "/", AnswerBare, &s->answer);
        // Published only once every step has worked. Giving up ownership here leaves the object in
        // place until the process ends.
        servers = s.release();
    });
    return servers;
}

size_t Collect(char* data, size_t size, size_t n, void* user)
{
    // libcurl may deliver one body in several pieces, hence the append. Returning anything but the
    // full byte count would abort the transfer.
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

void PollLoop(benchmark::State& state, bool bare)
{
    ChatServers* s = Servers();
    if (!s) {
        state.SkipWithError("the chat servers did not start");
        return;
    }
    // A handle may not be used by two threads at once, so each benchmark thread makes its own.
    CURL* curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(bare ? s->barePort : s->port) + "/?oid=45", body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl doesn't copy this text, so it must outlive the transfers, which pollBody does.
    // Setting it also makes the request a form POST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, s->pollBody.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        body.clear();
        curl_easy_perform(curl);
        // The transfer's return code isn't looked at: a failed or cut-off poll shows up as a body
        // that differs from the recorded one, and ends the loop.
        if (body != s->answer) {
            state.SkipWithError(("unexpected answer: " + body.substr(0, 80)).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    curl_easy_cleanup(curl);
}

void BM_PollBareCivetweb(benchmark::State& state)
{
    PollLoop(state, true);
}
void BM_PollThroughThePortal(benchmark::State& state)
{
    PollLoop(state, false);
}

// The same poll with 100,000 ended sessions of other visitors in the table.
void BM_PollWith100kOldSessions(benchmark::State& state)
{
    ChatServers* s = Servers();
    // The library may call this function several times while it settles the iteration count. The
    // flag keeps the rows from being inserted again, and the insert runs before the timed loop.
    if (s && !s->oldSessions && state.thread_index() == 0) {
        // The recursive query counts from 1 to 100,000 in one statement. The format pads each
        // number to 40 hex digits, so x = 255 gives 38 zeros and "ff" and no two rows share a
        // token.
        Exec(s->store->store.connection,
             "INSERT INTO helvn_s_chatsession (adddate, lastactive, vistoken, aid, qid, deptid, claimedsid, state, "
             "visname, visemail, botturnat) WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < "
             "100000) SELECT 1, 1, printf('%040x', x), 0, 0, 1, 0, 3, 'Old', 'old@example.test', 0 FROM n");
        s->oldSessions = true;
    }
    PollLoop(state, false);
}

BENCHMARK(BM_PollBareCivetweb)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PollThroughThePortal)->Threads(1)->Threads(8)->UseRealTime();
// Registered last because its rows stay in the store that the polls above also use.
BENCHMARK(BM_PollWith100kOldSessions)->Threads(1)->UseRealTime();

}  // namespace
