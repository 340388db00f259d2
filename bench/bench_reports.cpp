// The reports page (90 days) and the CSV export over a loopback web server on a
// SQLite store of 20,000 tickets, 200,000 events over 180 days, their SLA
// states and 500 articles, against the same selects (tickets twice, SLA states,
// events since the prior start, articles) run straight through the SQLite C API.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>
#include <string.h>

#include <string>

#include "agent/hv_report_pages.h"
#include "core/hv_log.h"
#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_free_port.h"
#include "web/hv_agent_session.h"
#include "web/hv_page_dispatch.h"
#include "web/hv_web_request.h"
#include "web/hv_web_server.h"

namespace {

const int kTickets = 20000;
// Ten for each ticket, one per entry of kCodes in Fill; change the three together.
const int kEvents = 200000;
const int kArticles = 500;
const int kAgents = 20;
const int64_t kDay = 86400;

// Installed as log sink before the store is opened, so that log lines neither reach the
// benchmark's output nor cost time there.
int DropLine(const char*)
{
    return 1;
}

bool Run(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Holds one database file open twice: store serves the web pages, raw fills the tables and runs
// the comparison selects. folder is the first member and so is destroyed last, after the
// destructor body has closed both connections.
struct ReportStore {
    hvtest::DbuTestFolder folder;
    std::string path;
    SupportStore store;
    sqlite3* raw = nullptr;
    AgentSession session;
    WebServer web;
    int port = 0;
    int64_t now = 0;
    bool ok = false;

    // Each step runs only if the ones before it succeeded, and ok tells the benchmarks whether the
    // whole chain did. The store creates the schema first, because Fill writes into its tables
    // through the raw connection.
    ReportStore()
    {
        SetLogSink(&DropLine);
        path = folder.File("helvn.db");
        store.Open(DBBackEndSQLite);
        ok = store.connection && store.connection->Connect(path.c_str()) == 0 &&
             store.CreateSchema(nullptr, nullptr) == 0 && sqlite3_open(path.c_str(), &raw) == SQLITE_OK && Fill();
        // Loaded only now, because Fill inserts agents and supervision rows past the store, which
        // would not know them otherwise.
        ok = ok && store.LoadConfiguration() == 0;
        if (!ok) return;
        session.Init();
        // Agent 1 is the one for whom Fill writes supervision rows over agents 2 to 20.
        session.agentId = 1;
        InstallReportPages();
        port = hvtest::FreeLoopbackPort();
        web.Init();
        web.AddListeningPort("127.0.0.1", port, 0);
        ok = web.Start() == 0;
        web.RegisterHandler("/agent/", Serve, this);
    }
    // The server is stopped before the store is closed, since its handler passes the store to the
    // pages.
    ~ReportStore()
    {
        if (ok) web.Stop();
        web.Release();
        if (raw) sqlite3_close(raw);
        store.Close();
    }

    // Turns the number after "/agent/" into the page id: "/agent/49" dispatches page 49. strtoul
    // stops at the first character that is not a digit and gives 0 when there is none. The session
    // is set here for each request, so no login takes place.
    static int Serve(WebRequest* request, void* user)
    {
        ReportStore* self = static_cast<ReportStore*>(user);
        request->context = {kSurfaceAgent, &self->session, nullptr, &self->store};
        DispatchPage((uint32_t)strtoul(request->path + strlen("/agent/"), nullptr, 10), request);
        return 1;
    }

    // Writes all rows in one transaction, which spares a commit for each of the more than 200,000
    // inserts. good carries the first failure on to the end, where it decides between commit and
    // rollback.
    bool Fill()
    {
        // Kept as a member, because the raw selects compute their start from the same moment the
        // rows were spread from.
        now = WallClockNow();
        bool good = Run(raw, "BEGIN");
        for (int a = 1; a <= kAgents; ++a) {
            std::string sql = "INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, "
                              "loginemail, password, displayorder, sflags, authsource) VALUES (" +
                              std::to_string(a) + ", 0, 0, 'Agent', 'No" + std::to_string(a) + "', 'Tier', 'a" +
                              std::to_string(a) + "@x.org', '', " + std::to_string(a) + ", 0, 0);";
            good = good && Run(raw, sql.c_str());
            if (a > 1)
                good =
                    good && Run(raw, ("INSERT INTO helvn_s_supervision (adddate, isnotactive, displayorder, deptid, "
                                      "sid, supervisedsid, canassign, viewmetrics, svperms) VALUES (0, 0, 1, 1, 1, " +
                                      std::to_string(a) + ", 1, 1, 0);")
                                         .c_str());
        }
        // A failed prepare leaves the pointer null. sqlite3_step then returns SQLITE_MISUSE, so
        // good turns false at the first ticket.
        sqlite3_stmt* ticket = nullptr;
        sqlite3_stmt* sla = nullptr;
        sqlite3_stmt* event = nullptr;
        sqlite3_prepare_v2(raw,
                           "INSERT INTO helvn_s_query (qid, qtag, adddate, aid, subject, deptid, priorityid, statusid, "
                           "escalationlevel, slalotid, sid, prevsid, lastupdated, updatertype, updaterid, "
                           "updaterfirstname, updaterlastname, updateremail, reopencount, rating, ratingtext, "
                           "openchtype, openchid, qflags, mergedto) VALUES (?, ?, ?, 1, 'Subject', 1, ?, ?, 0, 0, ?, "
                           "0, ?, 0, 0, '', '', '', ?, 0, '', ?, 0, 0, 0)",
                           -1, &ticket, nullptr);
        sqlite3_prepare_v2(raw,
                           "INSERT INTO helvn_s_slastate (adddate, qid, slalotid, prioweight, firstrespdue, "
                           "firstrespat, firstrespbreach, resolvedue, resolvedat, resolvebreach, resolvestart, "
                           "nextresparmed, nextrespdue, nextrespbreach, statresparmed, statrespdue, statrespbreach, "
                           "lastcalc) VALUES (0, ?, 0, 0, ?, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)",
                           -1, &sla, nullptr);
        sqlite3_prepare_v2(raw,
                           "INSERT INTO helvn_s_queryevent (qid, adddate, eventcode, status, priority, "
                           "escalationlevel, rating, deptid, solverid, sfirstname, slastname, semail, askerid, "
                           "afirstname, alastname, aemail) VALUES (?, ?, ?, ?, 0, 0, ?, 1, ?, 'Agent', 'X', "
                           "'a@x.org', 1, 'Req', 'Y', 'r@x.org')",
                           -1, &event, nullptr);
        // Ten events per ticket: assigned, three replies, requester replies, a status change
        // to resolved, a rating, an escalation now and then.
        static const int kCodes[10] = {500, 300, 200, 300, 200, 300, 400, 280, 650, 350};
        int events = 0;
        for (int i = 0; good && i < kTickets; ++i) {
            // Spreads the tickets evenly from 180 days ago to a little over an hour ago: 15548400
            // seconds over 20000 tickets is one every 777 seconds or so. The product reaches about
            // 3.1e11, hence the 64-bit arithmetic.
            int64_t created = now - 180 * kDay + (int64_t)i * (180 * kDay - 3600) / kTickets;
            int agent = 1 + i % kAgents;
            // Every fifth ticket stays open. The priority below uses the same modulo, so the open
            // tickets are just those with priority 1.
            bool resolved = i % 5 != 0;
            sqlite3_bind_int64(ticket, 1, i + 1);
            std::string tag = "HV-" + std::to_string(100000 + i);
            // tag dies at the end of this pass while the statement lives on, so SQLite is told to
            // take its own copy.
            sqlite3_bind_text(ticket, 2, tag.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(ticket, 3, created);
            sqlite3_bind_int(ticket, 4, 1 + i % 5);
            sqlite3_bind_int(ticket, 5, resolved ? 6 : 1);
            sqlite3_bind_int64(ticket, 6, agent);
            sqlite3_bind_int64(ticket, 7, created + 3 * 3600);
            sqlite3_bind_int(ticket, 8, i % 17 == 0);
            sqlite3_bind_int(ticket, 9, i % 3 == 0 ? 2 : 1);
            good = sqlite3_step(ticket) == SQLITE_DONE;
            // A statement that has been stepped must be reset before it accepts new bindings for
            // the next ticket.
            sqlite3_reset(ticket);
            sqlite3_bind_int64(sla, 1, i + 1);
            sqlite3_bind_int64(sla, 2, created + 4 * 3600);
            good = good && sqlite3_step(sla) == SQLITE_DONE;
            sqlite3_reset(sla);
            for (int k = 0; good && k < 10 && events < kEvents; ++k, ++events) {
                sqlite3_bind_int64(event, 1, i + 1);
                // Events lie 15 minutes apart, shifted by up to an hour from ticket to ticket. For
                // i = 3 the first comes 900 + 1800 = 2700 seconds after creation.
                sqlite3_bind_int64(event, 2, created + (int64_t)(k + 1) * 900 + (i % 7) * 600);
                sqlite3_bind_int(event, 3, kCodes[k]);
                // Only the status change carries a status and only the rating event a rating; the
                // other events store 0 there.
                sqlite3_bind_int(event, 4, kCodes[k] == 400 ? (resolved ? 6 : 3) : 0);
                sqlite3_bind_int(event, 5, kCodes[k] == 280 ? 1 + i % 10 : 0);
                // Code 200 is the requester's reply, so it names no agent. The others move through
                // the 20 agents with ticket and position.
                sqlite3_bind_int64(event, 6, kCodes[k] == 200 ? 0 : 1 + (i + k) % kAgents);
                good = sqlite3_step(event) == SQLITE_DONE;
                sqlite3_reset(event);
            }
        }
        sqlite3_finalize(ticket);
        sqlite3_finalize(sla);
        sqlite3_finalize(event);
        for (int i = 0; good && i < kArticles; ++i) {
            std::string sql = "INSERT INTO helvn_s_kbarticle (adddate, lastupdated, kbcatid, authorid, title, summary, "
                              "tags, content, isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, "
                              "needsupdate) VALUES (1000, " +
                              std::to_string(1000 + i % 3) + ", 1, " + std::to_string(1 + i % kAgents) + ", 'Article " +
                              std::to_string(i) +
                              "', 'Summary', 'tags', 'Steps to follow when the device does not respond.', 0, 0, 0, " +
                              std::to_string(i * 37 % 1000) + ", 0, 0, 0);";
            good = Run(raw, sql.c_str());
        }
        // The transaction is ended either way. The && good keeps a successful rollback from being
        // returned as success.
        return Run(raw, good ? "COMMIT" : "ROLLBACK") && good;
    }
};

// Built by the first benchmark that asks and shared by the rest. The calls stand before the timed
// loops, so filling the store is not measured.
ReportStore& TheStore()
{
    static ReportStore store;
    return store;
}

// libcurl treats any other return value than the number of bytes offered as a write error, so the
// full count is returned although the data is only counted.
size_t Collect(char* data, size_t size, size_t n, void* user)
{
    *static_cast<size_t*>(user) += size * n;
    return size * n;
}

void FetchPage(benchmark::State& state, const char* path)
{
    ReportStore& s = TheStore();
    if (!s.ok) {
        state.SkipWithError("the store could not be filled");
        return;
    }
    // One handle serves all iterations, so libcurl can reuse the connection when the server keeps
    // it open.
    CURL* curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(s.port) + path;
    size_t bytes = 0;
    long status = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps proxy settings in the environment from diverting the loopback requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
    for (auto _ : state) {
        bytes = 0;
        if (curl_easy_perform(curl) != CURLE_OK) {
            state.SkipWithError("request failed");
            break;
        }
    }
    // curl_easy_perform also succeeds for HTTP error answers, since CURLOPT_FAILONERROR is not
    // set. The status counter is what shows whether the page itself was served. It needs a long,
    // as libcurl writes one.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    state.counters["status"] = (double)status;
    state.counters["bytes"] = (double)bytes;
}

void BM_ReportsPage90Days(benchmark::State& state)
{
    FetchPage(state, "/agent/49?days=90");
}
BENCHMARK(BM_ReportsPage90Days)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CsvExport90Days(benchmark::State& state)
{
    FetchPage(state, "/agent/55?days=90");
}
BENCHMARK(BM_CsvExport90Days)->Unit(benchmark::kMillisecond)->UseRealTime();

// The statements the store sends for the reports (text columns it does not show
// selected as empty constants).
const char kTicketSelect[] =
    "SELECT qid, qtag, adddate, aid, '' AS subject, deptid, priorityid, statusid, escalationlevel, slalotid, sid, "
    "prevsid, lastupdated, updatertype, updaterid, '' AS updaterfirstname, '' AS updaterlastname, '' AS "
    "updateremail, reopencount, rating, '' AS ratingtext, openchtype, openchid, qflags, mergedto FROM helvn_s_query "
    "WHERE mergedto = 0 ORDER BY lastupdated DESC;";
// Of the ten events Fill writes per ticket this takes seven; the two with code 200 and the one
// with code 350 are left out.
const char kEventSelect[] =
    "SELECT qeid, qid, adddate, eventcode, status, priority, escalationlevel, rating, deptid, solverid, '' AS "
    "sfirstname, '' AS slastname, '' AS semail, askerid, '' AS afirstname, '' AS alastname, '' AS aemail FROM "
    "helvn_s_queryevent WHERE adddate >= ? AND eventcode IN (280, 300, 400, 500, 650) ORDER BY adddate ASC, qeid "
    "ASC;";

// Steps a select to its end, touching every column the way a row reader does.
int64_t ReadAll(sqlite3* db, const char* sql, int64_t bind)
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return -1;
    // A negative value means that the statement has no parameter.
    if (bind >= 0) sqlite3_bind_int64(st, 1, bind);
    int64_t rows = 0, sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        int n = sqlite3_column_count(st);
        for (int c = 0; c < n; ++c) {
            // The type has to be asked before the value is read, because reading may convert it.
            // NULL takes the other branch and counts as 0.
            if (sqlite3_column_type(st, c) == SQLITE_TEXT)
                sum += sqlite3_column_bytes(st, c) + (sqlite3_column_text(st, c) ? 1 : 0);
            else
                sum += sqlite3_column_int64(st, c);
        }
        ++rows;
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(sum);
    return rows;
}

void BM_RawSqliteSameSelects(benchmark::State& state)
{
    ReportStore& s = TheStore();
    if (!s.ok) {
        state.SkipWithError("the store could not be filled");
        return;
    }
    // The 90 days shown plus the 90 days before them.
    int64_t priorStart = s.now - 180 * kDay;
    int64_t rows = 0;
    for (auto _ : state) {
        // From the rows Fill writes one round reads 2 x 20,000 tickets, 20,000 SLA states, 140,000
        // events and 500 articles, 200,500 in all. A select that cannot be prepared adds -1.
        rows = 0;
        for (int twice = 0; twice < 2; ++twice) rows += ReadAll(s.raw, kTicketSelect, -1);
        rows += ReadAll(s.raw, "SELECT * FROM helvn_s_slastate", -1);
        rows += ReadAll(s.raw, kEventSelect, priorStart);
        rows += ReadAll(s.raw, "SELECT * FROM helvn_s_kbarticle ORDER BY lastupdated DESC", -1);
    }
    state.counters["rows"] = (double)rows;
}
BENCHMARK(BM_RawSqliteSameSelects)->Unit(benchmark::kMillisecond)->UseRealTime();

// The CSV export's own reads: the tickets once, the SLA states and the events.
void BM_RawSqliteCsvSelects(benchmark::State& state)
{
    ReportStore& s = TheStore();
    if (!s.ok) {
        state.SkipWithError("the store could not be filled");
        return;
    }
    int64_t rows = 0;
    for (auto _ : state) {
        // An assignment, not an addition, so the counter holds one round: 20,000 tickets, 20,000
        // SLA states and 140,000 events, 180,000 rows from Fill.
        rows = ReadAll(s.raw, kTicketSelect, -1);
        rows += ReadAll(s.raw, "SELECT * FROM helvn_s_slastate", -1);
        rows += ReadAll(s.raw, kEventSelect, s.now - 180 * kDay);
    }
    state.counters["rows"] = (double)rows;
}
BENCHMARK(BM_RawSqliteCsvSelects)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
