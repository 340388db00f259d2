// The request form's speed: web-form submissions per second turned into
// tickets by the portal answering in this process (form token fetched by GET
// and aged beforehand, a configured proxy with distinct X-Forwarded-For values
// so the network limit stays out, no mail channel, the confirmation page
// rendered), beside the same ticket written directly through SQLite (WAL,
// synchronous NORMAL; requester, ticket, number, first message, custom field,
// event; one transaction per ticket) in paired rounds of the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <stdio.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "bench/hv_bench_process.h"
#include "bench/hv_bench_store.h"
#include "bench/hv_bench_ticket_sql.h"
#include "core/hv_service_config.h"
#include "portal/hv_portal_controller.h"
#include "store/hv_ticket_tag.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_raw_http.h"
#include "web/hv_form_guard.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_server.h"

namespace {

using namespace hvbench::ticketsql;
using hvbench::Exec;
using hvbench::StoreFixture;

// Tickets in one timed round. Both ways use the same number, so their round times can be compared
// directly.
constexpr int kRound = 20;
// Only the date and the ticket number are bound. The fixed value 3 is what the form posts for its
// custom field.
const char kCFieldInsert[] =
    "INSERT INTO helvn_s_query_cfield (adddate, queryid, name, value, displayorder) VALUES (?, ?, 'Seats', '3', 1)";
// Shared by both ways of writing, so no number is used twice and each ticket comes from a new
// address within the run.
std::atomic<uint64_t> gSerial{0};
// The form guard's clock, in seconds. It moves only when a round advances it, so tokens can age
// without a real wait. It is atomic because the server's threads read it while the benchmark
// changes it.
std::atomic<int64_t> gNow{0};
int64_t BenchNow()
{
    return gNow.load();
}

const std::string& Body()
{
    // Plain letters need no form encoding, so the same text can go into the POST body and straight
    // into SQLite. Being static, it also stays valid for the statements that bind it without a
    // copy.
    static const std::string body(2048, 'b');
    return body;
}

// Department 3 asks one custom number, as the raw path stores one value.
bool PrepareRows(StoreFixture* f)
{
    // The order matters: the insert leaves an existing department 3 as it is, so the update makes
    // sure it is active. The field definition copies its group's id from the group row, which must
    // exist by then, and the configuration is loaded last to see all of it.
    return Exec(f->store.connection, "INSERT OR IGNORE INTO helvn_s_dept (deptid, adddate, isnotactive, deptname, "
                                     "deptdesc, displayorder, deptflags) VALUES (3, 0, 0, 'Bench', '', 3, 0)") &&
           Exec(f->store.connection, "UPDATE helvn_s_dept SET isnotactive = 0 WHERE deptid = 3") &&
           Exec(f->store.connection, "INSERT INTO helvn_s_cfield_groupname (adddate, groupname, groupdesc, "
                                     "isfirstlastname, isphone, isphonereq, isresidence, isresidencereq, isenablecf, "
                                     "displayorder, deptid) VALUES (0, 'b', '', 0, 0, 0, 0, 0, 1, 1, 3)") &&
           Exec(f->store.connection, "INSERT INTO helvn_s_cfield_def (adddate, cfieldgroupnameid, name, displayname, "
                                     "displayorder, helpdesc, type, size, position, isrequired) SELECT 0, "
                                     "cfieldgroupnameid, 's', 'Seats', 1, '', 3, 0, 0, 0 FROM "
                                     "helvn_s_cfield_groupname WHERE deptid = 3") &&
           f->store.LoadConfiguration() == 0;
}

struct FormServer {
    ServiceConfig config;
    std::unique_ptr<CWGUIModelViewControllerHV_Index> portal;
    WebServer web;
    int port = 0;
    // The name under which the form posts the custom field, such as "cf_7" for field id 7.
    std::string cfield;
};

FormServer* Server()
{
    static std::unique_ptr<FormServer> s;
    // The object exists from the first call on, but its port is set only after the last step. A
    // port of 0 therefore marks a failed setup, and later calls return null instead of trying
    // again.
    if (s) return s->port ? s.get() : nullptr;
    s.reset(new FormServer);
    StoreFixture* f = hvbench::OpenBenchStore(DBBackEndSQLite, &PrepareRows);
    if (!f || !InitFormGuardKey()) return nullptr;
    // Set before the guard is given this clock, which would otherwise start at 0.
    gNow = time(nullptr);
    SetFormGuardClock(BenchNow);
    s->config.Init();
    s->config.httpsisen = 0;
    // The posts come from loopback, so this makes their X-Forwarded-For value count as the
    // sender's address.
    s->config.webformproxy.AppendCStr("127.0.0.1");
    InstallPortal(false);
    s->portal.reset(new CWGUIModelViewControllerHV_Index(&f->store, &s->config, 0, 0));
    // The last definition in the list decides the name, so a further field added in PrepareRows
    // would change which one is posted.
    for (CFieldDefRowNode* d = f->store.cfieldDefList.first; d; d = d->next)
        s->cfield = "cf_" + std::to_string(d->cfieldid);
    int port = hvtest::FreeLoopbackPort();
    s->web.Init();
    s->web.AddListeningPort("", port, 0);
    if (s->web.Start() != 0) return nullptr;
    s->web.RegisterHandler("/", DispatchToController, s->portal.get());
    s->port = port;
    return s.get();
}

std::string FetchToken(FormServer* s)
{
    // Asks for department 3, the same one the POST names, and takes the hidden field's value from
    // the page. An empty result means the page had no token, and the caller gives up the round.
    hvtest::RawReply r = hvtest::RawHttp(s->port, hvtest::RawRequest("GET", "/?oid=14&did=3"));
    std::smatch m;
    static const std::regex re("name=\"ftok\" value=\"([^\"]*)\"");
    if (std::regex_search(r.body, m, re)) return m[1].str();
    fprintf(stderr, "no form token (%d): %.300s\n", r.status, r.body.c_str());
    return "";
}

std::string PostRequest(FormServer* s, const std::string& token)
{
    uint64_t n = gSerial.fetch_add(1);
    // The low 24 bits of the serial number become the address: 70,000 gives 10.1.17.112. Addresses
    // repeat only after 16,777,216 requests.
    std::string forwarded =
        "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
    // The body is already form-encoded: "+" stands for a space and "%40" for "@". The serial
    // number in the mail address makes each post a new requester.
    std::string body = "oid=14&deptid=3&embed=0&req_website=&ftok=" + token + "&req_name=Ann+Lee&req_email=form" +
                       std::to_string(n) +
                       "%40x.org&req_subject=Printer+prints+blank+pages&req_priority=2&req_description=" + Body() +
                       "&" + s->cfield + "=3";
    return hvtest::RawRequest(
        "POST", "/?oid=14", {"Content-Type: application/x-www-form-urlencoded", "X-Forwarded-For: " + forwarded}, body);
}

// Seconds for one round of form posts (tokens fetched and aged first), or -1.
double TimeFormRound(FormServer* s)
{
    // All requests are built before the clock starts, so the page fetches and token searches stay
    // out of the measured time.
    std::vector<std::string> requests;
    for (int i = 0; i < kRound; ++i) {
        std::string token = FetchToken(s);
        if (token.empty()) return -1;
        requests.push_back(PostRequest(s, token));
    }
    // Ages the whole batch by five seconds at once. It has to come after the last fetch and before
    // the first post, or some tokens would be posted with no age.
    gNow += 5;
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (const std::string& r : requests) {
        hvtest::RawReply reply = hvtest::RawHttp(s->port, r);
        // Status 200 alone doesn't prove success, so the confirmation page's ticket number must be
        // there too. One refusal voids the round, because its time would cover fewer than 20
        // tickets.
        if (reply.status != 200 || reply.body.find("id=\"sv-ticketnum\"") == std::string::npos) {
            // Prints from the error summary when the page has one, otherwise from the start of the
            // page.
            size_t at = reply.body.find("sv-errsummary\"");
            fprintf(stderr, "submission refused (%d): %.400s\n", reply.status,
                    reply.body.c_str() + (at == std::string::npos ? 0 : at));
            return -1;
        }
    }
    return SecondsSince(t0);
}

// A connection of its own to the database file, with each statement prepared once and reused, so a
// round measures the writes and not the parsing of SQL.
struct RawSqlite {
    sqlite3* db = nullptr;
    sqlite3_stmt *askerSelect = nullptr, *askerInsert = nullptr, *ticketInsert = nullptr, *tagUpdate = nullptr,
                 *messageInsert = nullptr, *cfieldInsert = nullptr, *eventInsert = nullptr;
    explicit RawSqlite(const std::string& path)
    {
        sqlite3_open(path.c_str(), &db);
        // The portal's store may hold the write lock on the same database, so wait up to five
        // seconds instead of failing at once.
        sqlite3_busy_timeout(db, 5000);
        // WAL is a property of the database file, but the synchronous level belongs to the
        // connection and has to be set on this one.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
        sqlite3_stmt** all[] = {&askerSelect,   &askerInsert,  &ticketInsert, &tagUpdate,
                                &messageInsert, &cfieldInsert, &eventInsert};
        // Paired with the array above by position: a statement added or moved in one must be added
        // or moved in the other, and the count of 7 in the loop adjusted.
        const char* sql[] = {kAskerSelect,   kAskerInsert,  kTicketInsert, kTagUpdate,
                             kMessageInsert, kCFieldInsert, kEventInsert};
        for (size_t i = 0; i < 7; i++) sqlite3_prepare_v2(db, sql[i], -1, all[i], nullptr);
    }
    ~RawSqlite()
    {
        // Statements go before the connection, since sqlite3_close refuses to close while any are
        // left. Finalizing a null pointer does nothing.
        for (sqlite3_stmt* s :
             {askerSelect, askerInsert, ticketInsert, tagUpdate, messageInsert, cfieldInsert, eventInsert})
            sqlite3_finalize(s);
        sqlite3_close(db);
    }
    static bool Step(sqlite3_stmt* s)
    {
        int rc = sqlite3_step(s);
        // Resetting at once makes the statement ready for the next ticket's values. The result was
        // saved first, so the caller still learns how the step went.
        sqlite3_reset(s);
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }
    // Writes one ticket in one transaction. The ids chain the rows together: the requester's goes
    // into the ticket, and the ticket's into the tag, message, custom field and event, so the
    // steps can't be reordered.
    bool Create(const std::string& address)
    {
        const int64_t now = time(nullptr);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        // SQLITE_STATIC makes SQLite keep the pointer instead of a copy. That works here because
        // the caller's string outlives each step that reads it.
        sqlite3_bind_text(askerSelect, 1, address.c_str(), -1, SQLITE_STATIC);
        int64_t aid = 0;
        // Reads through all rows but keeps the first id. Zero means that the address is unknown
        // and a requester has to be inserted.
        while (sqlite3_step(askerSelect) == SQLITE_ROW)
            if (!aid) aid = sqlite3_column_int64(askerSelect, 0);
        sqlite3_reset(askerSelect);
        if (!aid) {
            sqlite3_bind_int64(askerInsert, 1, now);
            sqlite3_bind_text(askerInsert, 2, "Ann", -1, SQLITE_STATIC);
            sqlite3_bind_text(askerInsert, 3, "Lee", -1, SQLITE_STATIC);
            sqlite3_bind_text(askerInsert, 4, address.c_str(), -1, SQLITE_STATIC);
            if (!Step(askerInsert)) return false;
            // Must be read before the next insert on this connection, which replaces the value.
            aid = sqlite3_last_insert_rowid(db);
        }
        sqlite3_bind_int64(ticketInsert, 1, now);
        sqlite3_bind_int64(ticketInsert, 2, aid);
        sqlite3_bind_text(ticketInsert, 3, kSubject, -1, SQLITE_STATIC);
        sqlite3_bind_int64(ticketInsert, 4, now);
        sqlite3_bind_int64(ticketInsert, 5, aid);
        sqlite3_bind_text(ticketInsert, 6, address.c_str(), -1, SQLITE_STATIC);
        if (!Step(ticketInsert)) return false;
        int64_t qid = sqlite3_last_insert_rowid(db);
        char tag[kTicketTagSize];
        // The tag is made from the ticket's own number, which exists only after the insert, hence
        // the separate update.
        MakeTicketTag(tag, std::to_string(qid).c_str(), now);
        sqlite3_bind_text(tagUpdate, 1, tag, -1, SQLITE_STATIC);
        sqlite3_bind_int64(tagUpdate, 2, qid);
        if (!Step(tagUpdate)) return false;
        sqlite3_bind_int64(messageInsert, 1, qid);
        sqlite3_bind_int64(messageInsert, 2, now);
        sqlite3_bind_int64(messageInsert, 3, aid);
        sqlite3_bind_text(messageInsert, 4, address.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(messageInsert, 5, kSubject, -1, SQLITE_STATIC);
        sqlite3_bind_text(messageInsert, 6, Body().c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(messageInsert, 7, Body().c_str(), -1, SQLITE_STATIC);
        if (!Step(messageInsert)) return false;
        sqlite3_bind_int64(cfieldInsert, 1, now);
        sqlite3_bind_int64(cfieldInsert, 2, qid);
        if (!Step(cfieldInsert)) return false;
        sqlite3_bind_int64(eventInsert, 1, qid);
        sqlite3_bind_int64(eventInsert, 2, now);
        sqlite3_bind_int64(eventInsert, 3, aid);
        sqlite3_bind_text(eventInsert, 4, address.c_str(), -1, SQLITE_STATIC);
        if (!Step(eventInsert)) return false;
        // The commit is part of the measured time, and the ticket counts as written only if it
        // succeeds.
        return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
};

// Returns the seconds for 20 tickets, or -1 as soon as one fails, the same convention as
// TimeFormRound.
double TimeRawRound(RawSqlite* raw)
{
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < kRound; ++i)
        if (!raw->Create("raw" + std::to_string(gSerial.fetch_add(1)) + "@x.org")) return -1;
    return SecondsSince(t0);
}

// Form submissions as a share of raw inserts, round by round.
void BM_FormVersusRawSqlite(benchmark::State& state)
{
    FormServer* s = Server();
    if (!s) return state.SkipWithError("portal not available");
    // Server() has to run first: its call opens the store with PrepareRows, while this one names
    // no preparation and only needs the path.
    RawSqlite raw(hvbench::OpenBenchStore(DBBackEndSQLite)->path);
    CompareTwoWays(
        state, "raw_round_ms", [&] { return TimeRawRound(&raw); }, "form_round_ms", [&] { return TimeFormRound(s); },
        "form_as_pct_of_raw");
    state.counters["per_round"] = kRound;
}
BENCHMARK(BM_FormVersusRawSqlite)->Iterations(15)->Unit(benchmark::kMillisecond);

// Form submissions per second on their own.
void BM_FormSubmit(benchmark::State& state)
{
    FormServer* s = Server();
    if (!s) return state.SkipWithError("portal not available");
    double seconds = 0;
    for (auto _ : state) {
        double t = TimeFormRound(s);
        if (t < 0) return state.SkipWithError("a submission was not stored");
        // Adds up only the time of the posts. The library's own figure for an iteration also
        // includes fetching the 20 tokens, so the two differ.
        seconds += t;
    }
    // With 10 iterations of 20 posts, 4 seconds in total would give 50 submissions per second.
    state.counters["submissions_per_s"] = seconds > 0 ? kRound * (double)state.iterations() / seconds : 0;
}
BENCHMARK(BM_FormSubmit)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
