// Page 39 posting an internal note on a ticket of 200 messages, through the
// agent gate of an in-process web server on SQLite (one kept-alive libcurl
// connection), against the two calls the page cannot do without - storing the
// note with SupportStore::AddAgentReply and rendering the ticket detail with
// RenderTicketDetail - made directly, in the same run; the floor of the
// connection and gate alone; and a requester's reply stored directly. The notes an iteration adds are removed between
// iterations (outside the timing), so every iteration sees the same 200
// messages. p50 and p99 in ms are counters.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/hv_agent_rows.h"
#include "agent/hv_agent_workspace.h"
#include "agent/hv_session_standing.h"
#include "agent/hv_ticket_detail.h"
#include "core/hv_log.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
#include "store/hv_ticket_updates.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_free_port.h"
#include "web/hv_agent_session.h"
#include "web/hv_page_controllers.h"
#include "web/hv_session_store.h"
#include "web/hv_web_server.h"

namespace {

// Measures replies to one seeded ticket at several depths against a single fixture built on first
// use. TheBench creates and seeds the SQLite database, registers an agent session and starts the
// web server; the benchmarks then reach the ticket over HTTP with that session's cookie or through
// the store directly. Those that store something record their own steady_clock time, then pause
// the benchmark clock and call Reset, so the thread stays the same length. The samples go through
// Report, which picks the percentiles. The user-agent text here goes into both the session's
// fingerprint and the HTTP requests.
const char kAgent[] = "bench-browser/1";
// Goes into the form body unescaped and between paragraph tags as it stands, so it must hold no
// '&', '+', '%' or '<'.
const char kNoteText[] = "Checked the logs: the printer queue stalls after the driver update. Rolling back.";
const char kRequesterText[] = "Thanks - the printer works again after the rollback.";

// Installed as the log sink before the store is opened, so lines logged during setup and during
// the timed calls are both discarded here.
int DropLine(const char*)
{
    return 1;
}

// Runs several statements separated by semicolons, which Reset relies on, and stops at the first
// that fails. Result rows and the error text are dropped.
bool Exec(sqlite3* db, const std::string& sql)
{
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The folder is declared first and therefore destroyed last, after the destructor body has closed
// both connections to the database file inside it.
struct ReplyBench {
    hvtest::DbuTestFolder folder;
    SupportStore store;
    // A second connection to the store's database file, used for seeding and cleanup without going
    // through the store.
    sqlite3* raw = nullptr;
    std::unique_ptr<CWGUIModelViewControllerHV_Solver> controller;
    // A copy of the registered session, handed to RenderTicketDetail where no request supplies
    // one.
    AgentSession direct;
    WebServer web;
    // Stays 0 until setup reaches the server step, so it also tells the destructor whether there
    // is a server to stop.
    int port = 0;
    std::string cookie;
    bool ok = false;

    ~ReplyBench()
    {
        // The server stops before any member is destroyed, because its handler holds a plain
        // pointer to the controller.
        if (port) web.Stop();
        web.Release();
        if (raw) sqlite3_close(raw);
        store.Close();
    }

    // The && chain ends at the first failing statement, so true means that COMMIT succeeded too.
    // In the messages, x = 2 gives type 200, author 1, format 4 and HTML content, while x = 1
    // gives type 100, author 0, format 1 and empty content.
    bool Fill()
    {
        // This is an SQL expression, not finished text: the inner quotes and || splice in the row
        // number, so message 2 reads "the report of 2 is attached."
        std::string html = "'<p>Hello,</p><p>the report of ' || x || ' is attached. <b>Totals</b> below.</p>"
                           "<blockquote>earlier mail text</blockquote>'";
        return Exec(raw, "BEGIN") &&
               Exec(raw, "INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, "
                         "loginemail, password, displayorder, sflags, authsource) VALUES (1, 0, 0, 'Ann', 'Lee', '', "
                         "'ann@x.org', '', 1, 0, 0)") &&
               Exec(raw, "INSERT INTO helvn_s_asker (aid, adddate, isnotactive, firstname, lastname, adesc, "
                         "loginemail, displayorder, aflags) VALUES (1, 0, 0, 'Rita', 'Req', '', 'rita@example.org', "
                         "0, 0)") &&
               Exec(raw, "INSERT INTO helvn_s_query (qid, qtag, adddate, aid, subject, deptid, priorityid, statusid, "
                         "escalationlevel, slalotid, sid, prevsid, lastupdated, updatertype, updaterid, "
                         "updaterfirstname, updaterlastname, updateremail, reopencount, rating, ratingtext, "
                         "openchtype, openchid, qflags, mergedto) VALUES (1, 'ABC-1-261213', 1765000000, 1, "
                         "'Long thread', 1, 2, 1, 0, 0, 1, 0, 1765000000, 2, 1, 'Ann', 'Lee', 'ann@x.org', 0, 0, '', "
                         "2, 0, 0, 0)") &&
               Exec(raw, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200) "
                         "INSERT INTO helvn_s_message (mid, qid, adddate, msgtype, authorid, firstname, lastname, "
                         "email, chtype, chid, langid, subject, format, content, textcontent, attachcount, "
                         "overflowmid) SELECT x, 1, 1765000000 + x, CASE WHEN x % 2 = 0 THEN 200 ELSE 100 END, "
                         "CASE WHEN x % 2 = 0 THEN 1 ELSE 0 END, 'Name' || x, '', 'n' || x || '@example.org', 2, 0, "
                         "0, '', CASE WHEN x % 2 = 0 THEN 4 ELSE 1 END, CASE WHEN x % 2 = 0 THEN " +
                             html + " ELSE '' END, 'Hello, the report of ' || x || ' is attached.', 0, 0 FROM c") &&
               Exec(raw, "COMMIT");
    }

    // Back to the seeded 200 messages and no events.
    bool Reset() { return Exec(raw, "DELETE FROM helvn_s_message WHERE mid > 200; DELETE FROM helvn_s_queryevent;"); }
};

// Setup runs once, on the first call. The pointer comes back even when setup failed, so callers
// must test ok before using anything else.
ReplyBench* TheBench()
{
    static std::once_flag once;
    static std::unique_ptr<ReplyBench> b;
    std::call_once(once, [] {
        b.reset(new ReplyBench);
        SetLogSink(&DropLine);
        std::string path = b->folder.File("helvn.db");
        b->store.Open(DBBackEndSQLite);
        // The order matters: the tables must exist before Fill inserts through the second
        // connection, and the configuration is loaded once the seeded rows are committed.
        b->ok = b->store.connection && b->store.connection->Connect(path.c_str()) == 0 &&
                b->store.CreateSchema(nullptr, nullptr) == 0 && sqlite3_open(path.c_str(), &b->raw) == SQLITE_OK &&
                b->Fill() && b->store.LoadConfiguration() == 0;
        // Leaves the port at 0 and the controller null; the benchmarks see ok as false and skip.
        if (!b->ok) return;
        // Waits up to 10 seconds for a lock held by the store's connection. Without it Reset could
        // fail at once with a busy error and end the benchmark.
        sqlite3_busy_timeout(b->raw, 10000);
        InstallAgentWorkspace(false);
        b->controller.reset(new CWGUIModelViewControllerHV_Solver(&b->store, nullptr, 43200, 0));
        char id[41];
        b->controller->sessions.Create(id);
        AgentSession* session = static_cast<AgentSession*>(b->controller->sessions.Find(id));
        snprintf(session->sessionId, sizeof session->sessionId, "%s", id);
        // Agent and address are joined without a separator, giving "bench-browser/1127.0.0.1"; the
        // address is the loopback one the requests come from.
        snprintf(session->fingerprint, sizeof session->fingerprint, "%s127.0.0.1", kAgent);
        snprintf(session->loginName, sizeof session->loginName, "ann@x.org");
        snprintf(session->firstName, sizeof session->firstName, "Ann");
        snprintf(session->lastName, sizeof session->lastName, "Lee");
        session->agentId = 1;
        session->startTime = LocalFileTimeNow();
        session->passwordStamp = PasswordStamp("");  // the seeded agent's stored password
        // Copied only after the fields above are set, since later changes to the registered
        // session would not reach the copy.
        b->direct = *session;
        b->direct.owner = b->controller.get();
        // A complete header line, passed to libcurl as it is.
        b->cookie = std::string("Cookie: helvn_ses=") + id;
        b->port = hvtest::FreeLoopbackPort();
        b->web.Init();
        b->web.AddListeningPort("127.0.0.1", b->port, 0);
        // The handler is registered after the start, but no benchmark can send a request before
        // call_once returns.
        b->ok = b->web.Start() == 0;
        b->web.RegisterHandler("/agent", DispatchToController, b->controller.get());
    });
    return b.get();
}

// The libcurl write callback, which may run several times for one answer, so it appends. Returning
// less than size * n would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user)
{
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// Takes its own copy because it sorts. The rank is rounded to the nearest index: with 5 values,
// p50 gives 0.5 * 4 + 0.5 = 2.5, index 2, the median, and p99 gives 4.46, index 4, the largest. In
// short runs p99 is therefore simply the maximum.
double Percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t at = (size_t)((p / 100.0) * (double)(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// Also called after a loop that broke off; with no samples both counters are 0.
void Report(benchmark::State& state, const std::vector<double>& ms)
{
    state.counters["p50_ms"] = Percentile(ms, 50);
    state.counters["p99_ms"] = Percentile(ms, 99);
}

void BM_Page39Note(benchmark::State& state)
{
    ReplyBench* b = TheBench();
    if (!b->ok) return state.SkipWithError("the ticket or the server could not be prepared");
    CURL* curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(b->port) + "/agent/39", body;
    std::string form = std::string("qid=1&isnote=1&body=") + kNoteText;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kAgent);
    // Turns off proxies for all hosts, so a proxy set in the environment cannot take the loopback
    // request.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // libcurl keeps only the pointer, so the form string must live until the last transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    curl_slist* headers = curl_slist_append(nullptr, b->cookie.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    std::vector<double> ms;
    for (auto _ : state) {
        body.clear();
        auto start = std::chrono::steady_clock::now();
        // The return code is not looked at; a transfer that brings no body is caught by the search
        // for the notice below.
        curl_easy_perform(curl);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        bool noted = body.find("Internal note added.") != std::string::npos;
        bool reset = b->Reset();
        state.ResumeTiming();
        // A failed reset also ends the run, since leftover notes would make later iterations
        // render a longer thread.
        if (!noted || !reset) {
            state.SkipWithError(("not the detail with the note: " + body.substr(0, 120)).c_str());
            break;
        }
    }
    Report(state, ms);
    // The size of the last answer only, because the body is cleared at the start of each
    // iteration.
    state.counters["answer_bytes"] = (double)body.size();
    // The handle refers to this list without copying it, so it is freed only after the loop.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_Page39Note)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same note stored and the same detail rendered by direct calls.
void BM_AddAgentReplyAndRenderDetail(benchmark::State& state)
{
    ReplyBench* b = TheBench();
    if (!b->ok) return state.SkipWithError("the ticket or the server could not be prepared");
    // Filled once and reused by all iterations, then released by hand after the loop.
    TextBuffer html = {}, text = {};
    html.AppendCStr("<p>");
    html.AppendCStr(kNoteText);
    html.AppendCStr("</p>");
    text.AppendCStr(kNoteText);
    std::vector<double> ms;
    size_t bytes = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // The ticket is looked up afresh in each iteration, and that lookup is part of the
        // measured time.
        ScopedRow<QueryRow> ticket;
        int32_t stored = 0, updated = 0;
        uint64_t mid = 0;
        // If the ticket is not found, mid stays 0 and the check after the timing ends the run.
        if (b->store.FindTicketById(1, &ticket.row) == 1)
            mid = b->store.AddAgentReply(&ticket.row, 1, "Ann", "Lee", "ann@x.org", &html, &text, 1, 0, nullptr,
                                         &stored, &updated);
        TextBuffer out = {};
        out.flags |= TextBuffer::kKeepStorage;
        // The 64 KiB reservation falls inside the timed span, as does the release.
        out.Reserve(65536);
        RenderTicketDetail(&b->store, &out, &ticket.row, &b->direct, "Internal note added.", "om-alert--success");
        // The length has to be read before the buffer is released.
        bytes = (size_t)out.Length();
        out.Release();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        bool reset = b->Reset();
        state.ResumeTiming();
        if (mid == 0 || !reset) {
            state.SkipWithError("the note was not stored");
            break;
        }
    }
    Report(state, ms);
    state.counters["answer_bytes"] = (double)bytes;
    html.Release();
    text.Release();
}
BENCHMARK(BM_AddAgentReplyAndRenderDetail)->Unit(benchmark::kMillisecond)->UseRealTime();

// A requester's reply on the same ticket stored by SupportStore::AddRequesterReply
// (the message, the updater stamp and its event); replies per second.
void BM_AddRequesterReply(benchmark::State& state)
{
    ReplyBench* b = TheBench();
    if (!b->ok) return state.SkipWithError("the ticket or the server could not be prepared");
    TextBuffer text = {};
    text.AppendCStr(kRequesterText);
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        ScopedRow<QueryRow> ticket;
        uint64_t mid = 0;
        ReplyOutcome outcome = {};
        if (b->store.FindTicketById(1, &ticket.row) == 1)
            mid = b->store.AddRequesterReply(&ticket.row, 1, "Rita", "Req", "rita@example.org", &text, &text, 1,
                                             nullptr, nullptr, &outcome);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        bool reset = b->Reset();
        state.ResumeTiming();
        // A message id alone is not enough: a reply without its event would be less work than this
        // benchmark means to measure.
        if (mid == 0 || !outcome.eventrecorded || !reset) {
            state.SkipWithError("the reply was not stored with its event");
            break;
        }
    }
    Report(state, ms);
    // Yields the replies-per-second figure; with UseRealTime it is based on wall time.
    state.SetItemsProcessed(state.iterations());
    text.Release();
}
BENCHMARK(BM_AddRequesterReply)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of the page: the same connection and gate, refused at once (a GET).
void BM_Page39GateFloor(benchmark::State& state)
{
    ReplyBench* b = TheBench();
    if (!b->ok) return state.SkipWithError("the ticket or the server could not be prepared");
    CURL* curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(b->port) + "/agent/39?qid=1", body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kAgent);
    curl_slist* headers = curl_slist_append(nullptr, b->cookie.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    std::vector<double> ms;
    for (auto _ : state) {
        body.clear();
        auto start = std::chrono::steady_clock::now();
        curl_easy_perform(curl);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    Report(state, ms);
    // Compares the whole body, but only that of the last iteration, after the timings are
    // reported.
    if (body != "OMREPLY-ERR\nInvalid request.") state.SkipWithError("not the refusal");
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_Page39GateFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
