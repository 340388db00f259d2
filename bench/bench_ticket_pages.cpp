// The agent ticket pages' own work against the raw reads they cannot avoid,
// on SQLite, same run:
// - page 33's rows for 10,000 and 50,000 visible tickets (each with an SLA
//   state) against stepping the same rows with the list's raw statement;
// - the unchanged-list poll (signature: summary select, SLA run state,
//   permission hash) against the raw summary select plus run-state read;
// - page 38 for a ticket of 200 messages (formats 1, 4 and 5) with 50
//   attachments against raw reads of those message and attachment rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/hv_ticket_detail.h"
#include "agent/hv_ticket_list.h"
#include "bench/hv_bench_store.h"
#include "db/hv_row_types.h"
#include "db/hv_schema_sql.h"
#include "platform/hv_malloc_tuning.h"
#include "web/hv_agent_session.h"

namespace {

// Chosen together with the SLA rows in QueueStore: ticket x has its first response due at
// 1765550000 + x, so ticket 1 is 49,999 seconds late and ticket 50,000 is due exactly now. All
// resolve times lie in the future.
const int64_t kNow = 1765600000;

// "INSERT INTO table (every column) SELECT ... FROM c", each column given or 0 / ''.
std::string InsertSelect(const TableDesc& table, const std::map<std::string, std::string>& values)
{
    // The values are SQL expressions, not plain data: x is the counter's number, and constant text
    // needs its own quotes, as in 'Person'. Columns come from the table's description, so a column
    // added there is filled with 0 or '' without a change here. A key that matches no column is
    // never looked up and has no effect.
    std::string cols, exprs;
    for (int32_t i = 0; i < table.columnCount; i++) {
        const ColumnDesc& c = table.columns[i];
        auto v = values.find(c.name);
        std::string e = v != values.end() ? v->second : (FieldKindOf(c.type) == FieldKindText ? "''" : "0");
        cols += (i ? ", " : "") + std::string(c.name);
        exprs += (i ? ", " : "") + e;
    }
    // The statement selects from c and so works only behind the WITH clause that Counter returns.
    return "INSERT INTO " + std::string(table.name) + " (" + cols + ") SELECT " + exprs + " FROM c";
}

// Runs a whole batch of statements on a connection of its own. If one fails after BEGIN, the close
// rolls the open transaction back and nothing of the batch stays. The close also runs after a
// failed open, since SQLite may hand out a handle even then.
bool RunSql(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Yields the numbers 1 to n, one row each: Counter(3) gives 1, 2, 3. A WITH clause belongs to one
// statement, so the callers repeat it before each INSERT. The first row doesn't depend on n, so
// even 0 gives one row.
std::string Counter(int n)
{
    return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(n) + ") ";
}

// A store of its own per ticket count (the shared bench store holds one schema).
hvbench::StoreFixture* QueueStore(int tickets)
{
    // Stores are kept for the life of the program, so the page, raw and store benchmarks with the
    // same count share one seeding. The entry exists as soon as the build begins; later calls go
    // by its ok flag and never build a second time.
    static std::map<int, std::unique_ptr<hvbench::StoreFixture>> stores;
    auto& f = stores[tickets];
    if (f) return f->ok ? f.get() : nullptr;
    TuneMallocForService();  // as the service's start does
    f.reset(new hvbench::StoreFixture);
    SetLogSink(&hvbench::DropLine);
    f->store.Open(DBBackEndSQLite);
    // mkdtemp writes the final name into this array, so it can't be a string literal.
    char pattern[] = "/tmp/hv_bench_tickets_XXXXXX";
    if (!mkdtemp(pattern)) return nullptr;
    f->folder = pattern;
    f->path = f->folder + "/helvn.db";
    // The schema has to be in place before RunSql, whose separate connection inserts into these
    // tables.
    if (f->store.connection->Connect(f->path.c_str()) != 0 || f->store.CreateSchema(nullptr, nullptr) != 0)
        return nullptr;
    std::string n = Counter(tickets);
    // Asker, ticket and SLA state with the same number belong together, and all three inserts
    // share one transaction. Ticket 7, for example, gets priority 3, status 8 and sid 1. mergedto
    // isn't given and so becomes 0, which keeps each ticket in the raw statement's result, and
    // lastupdated rises with the id, so the highest id is listed first.
    std::string sql = "BEGIN;" + n +
                      InsertSelect(TableDescOf<AskerRow>(), {{"aid", "x"},
                                                             {"firstname", "'Req' || x"},
                                                             {"lastname", "'Person'"},
                                                             {"loginemail", "'req' || x || '@example.org'"}}) +
                      ";" + n +
                      InsertSelect(TableDescOf<QueryRow>(), {{"qid", "x"},
                                                             {"qtag", "'ABC-' || x || '-261213'"},
                                                             {"adddate", "1765000000"},
                                                             {"aid", "x"},
                                                             {"subject", "'Printer on floor ' || x || ' jams'"},
                                                             {"deptid", "1"},
                                                             {"priorityid", "1 + x % 5"},
                                                             {"statusid", "1 + x % 10"},
                                                             {"sid", "x % 3"},
                                                             {"lastupdated", "1765000000 + x"},
                                                             {"updatertype", "1"},
                                                             {"updaterfirstname", "'Req' || x"},
                                                             {"updaterlastname", "'Person'"},
                                                             {"updateremail", "'req' || x || '@example.org'"},
                                                             {"openchtype", "2"}}) +
                      ";" + n +
                      InsertSelect(TableDescOf<SLAStateRow>(), {{"slastateid", "x"},
                                                                {"qid", "x"},
                                                                {"firstrespdue", "1765600000 + (x % 200000) - 50000"},
                                                                {"resolvedue", "1765900000 + x"}}) +
                      ";COMMIT;";
    // The configuration is loaded after the rows are committed, and the store counts as usable
    // only if both steps succeed.
    f->ok = RunSql(f->path, sql) && f->store.LoadConfiguration() == 0;
    return f->ok ? f.get() : nullptr;
}

void BM_TicketListPage(benchmark::State& state)
{
    hvbench::StoreFixture* f = QueueStore((int)state.range(0));
    if (!f) return state.SkipWithError("store");
    TextBuffer body = {};
    int rows = 0;
    // The peak from here on, not the seeding's (VmHWM set back to the resident set now).
    bool reset = hvbench::ResetPeakRss();
    // If the peak can't be reset, this stays 0 as a sign that peak_rss_MB covers the whole life of
    // the process, seeding included.
    long before = reset ? hvbench::CurrentRssKb() : 0;
    for (auto _ : state) {
        // The signature is passed by a pointer the call can write through, so each pass starts
        // from the same "x" and not from what the pass before left there.
        std::string sig = "x";
        rows = BuildTicketList(&f->store, 1, kNow, &body, &sig);
        benchmark::DoNotOptimize(body.data);
    }
    state.counters["rows"] = rows;
    // The size has to be read before body is released.
    state.counters["bytes"] = body.Length();
    state.counters["peak_rss_MB"] = (double)hvbench::PeakRssKb() / 1024.0;  // VmHWM
    state.counters["rss_before_MB"] = (double)before / 1024.0;                // 0: the peak is the process's
    body.Release();
}
BENCHMARK(BM_TicketListPage)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Steps ListUnmergedTickets' statement and reads every column of every row.
void BM_TicketListRawSelect(benchmark::State& state)
{
    hvbench::StoreFixture* f = QueueStore((int)state.range(0));
    if (!f) return state.SkipWithError("store");
    sqlite3* db = nullptr;
    sqlite3_open(f->path.c_str(), &db);
    TextBuffer sql = {};
    // The column list comes from the same table description the row structs use, so the raw read
    // covers the same columns as the store's.
    BuildRowSelectSql(TableDescOf<QueryRow>(), &sql);
    sql.AppendCStr(" WHERE mergedto = 0 ORDER BY lastupdated DESC;");
    int rows = 0;
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        // Prepare and finalize are inside the loop, so their cost is part of the raw time.
        sqlite3_prepare_v2(db, sql.CStr(), -1, &st, nullptr);
        rows = 0;
        int64_t sum = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            // Each value is fetched by its type and added to sum, which goes to DoNotOptimize.
            // Stepping alone would leave out the cost of reading the columns.
            for (int i = 0; i < sqlite3_column_count(st); i++) {
                if (sqlite3_column_type(st, i) == SQLITE_TEXT)
                    sum += sqlite3_column_bytes(st, i) + (sqlite3_column_text(st, i) != nullptr);
                else
                    sum += sqlite3_column_int64(st, i);
            }
            rows++;
        }
        sqlite3_finalize(st);
        benchmark::DoNotOptimize(sum);
    }
    sql.Release();
    sqlite3_close(db);
    state.counters["rows"] = rows;
}
BENCHMARK(BM_TicketListRawSelect)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The store's read the page starts from (rows into row structs), for comparison.
void BM_TicketListStoreRead(benchmark::State& state)
{
    // The second argument adds the read of the SLA states, so the 50,000 row runs with 0 and 1
    // show what that read costs. Both lists are freed in the timed loop, and states is freed even
    // when it was never filled.
    hvbench::StoreFixture* f = QueueStore((int)state.range(0));
    if (!f) return state.SkipWithError("store");
    for (auto _ : state) {
        QueryRowList rows;
        SLAStateRowList states;
        benchmark::DoNotOptimize(f->store.ListUnmergedTickets(&rows));
        if (state.range(1)) benchmark::DoNotOptimize(f->store.ListSlaStates(&states));
        FreeQueryRowList(&rows);
        FreeSLAStateRowList(&states);
    }
}
BENCHMARK(BM_TicketListStoreRead)->Args({10000, 0})->Args({50000, 0})->Args({50000, 1})->Unit(benchmark::kMillisecond);

// The 204 poll's work: the signature, compared with the one the page holds.
void BM_ListPollUnchanged(benchmark::State& state)
{
    hvbench::StoreFixture* f = QueueStore(10000);
    if (!f) return state.SkipWithError("store");
    // Made once before the loop as the signature the page would hold. An empty string means it
    // couldn't be made, and the run stops there instead of comparing empty strings.
    std::string held = MakeTicketListSignature(&f->store, 1);
    if (held.empty()) return state.SkipWithError("signature");
    for (auto _ : state) {
        std::string sig = MakeTicketListSignature(&f->store, 1);
        // Nothing writes to the store during the loop, so a difference means the signature depends
        // on something other than the stored data.
        if (sig != held) state.SkipWithError("changed");
    }
}
BENCHMARK(BM_ListPollUnchanged);

void BM_ListPollRawReads(benchmark::State& state)
{
    hvbench::StoreFixture* f = QueueStore(10000);
    if (!f) return state.SkipWithError("store");
    sqlite3* db = nullptr;
    sqlite3_open(f->path.c_str(), &db);
    // Always gives one row of four numbers. MAX over an empty table is NULL, which
    // sqlite3_column_int64 reads as 0, so the sum needs no special case.
    const char* summary = "SELECT COUNT(*), MAX(lastupdated), MAX(qid), (SELECT MAX(qeid) FROM helvn_s_queryevent) "
                          "FROM helvn_s_query;";
    const char* run = "SELECT srsid, adddate, lastqeid FROM helvn_s_slarunstate ORDER BY srsid ASC;";
    for (auto _ : state) {
        int64_t sum = 0;
        // Both statements are prepared, stepped to the end and finalized in each pass, so the raw
        // time includes compiling them.
        for (const char* sql : {summary, run}) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
            while (sqlite3_step(st) == SQLITE_ROW)
                for (int i = 0; i < sqlite3_column_count(st); i++) sum += sqlite3_column_int64(st, i);
            sqlite3_finalize(st);
        }
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_close(db);
}
BENCHMARK(BM_ListPollRawReads);

// One ticket of 200 messages (formats 1, 4 and 5 in turn) with 50 attachments.
hvbench::StoreFixture* DetailStore()
{
    // Works like QueueStore with a single fixture: the first call builds it, later calls return it
    // or null by its ok flag.
    static std::unique_ptr<hvbench::StoreFixture> f;
    if (f) return f->ok ? f.get() : nullptr;
    f.reset(new hvbench::StoreFixture);
    SetLogSink(&hvbench::DropLine);
    f->store.Open(DBBackEndSQLite);
    char pattern[] = "/tmp/hv_bench_detail_XXXXXX";
    if (!mkdtemp(pattern)) return nullptr;
    f->folder = pattern;
    f->path = f->folder + "/helvn.db";
    if (f->store.connection->Connect(f->path.c_str()) != 0 || f->store.CreateSchema(nullptr, nullptr) != 0)
        return nullptr;
    // This is an SQL expression that is spliced into the content column below. Messages 1, 5, 9
    // and so on up to 197 also get an inline image whose cid holds their own id.
    std::string body = "'<p>Hello,</p><p>the report of ' || x || ' is attached. <b>Totals</b> below.</p>"
                       "<table><tr><td>a</td><td>b</td></tr></table><blockquote>earlier mail text</blockquote>' || "
                       "CASE WHEN x % 4 = 1 THEN '<img src=\"cid:hvm.' || x || '@helvane\">' ELSE '' END";
    // The attachments must land on the messages that carry an image: attachment x goes to message
    // x * 4 - 3, which hits 1, 5, ... 197, just the 50 ids with x % 4 = 1. Attachment 2 thus
    // belongs to message 5, with content id hvm.5@helvane and format 5. Message 9 has an
    // attachment as well, but its format is 1 and its content empty, so no body refers to that
    // image.
    std::string sql =
        "BEGIN;" + Counter(1) +
        InsertSelect(TableDescOf<QueryRow>(), {{"qid", "1"},
                                               {"qtag", "'ABC-1-261213'"},
                                               {"aid", "1"},
                                               {"subject", "'Long thread'"},
                                               {"deptid", "1"},
                                               {"priorityid", "2"},
                                               {"statusid", "1"},
                                               {"openchtype", "2"}}) +
        ";" + Counter(200) +
        InsertSelect(TableDescOf<MessageRow>(), {{"mid", "x"},
                                                 {"qid", "1"},
                                                 {"adddate", "1765000000 + x"},
                                                 {"msgtype", "CASE WHEN x % 2 = 0 THEN 200 ELSE 100 END"},
                                                 {"firstname", "'Name' || x"},
                                                 {"email", "'n' || x || '@example.org'"},
                                                 {"format", "CASE x % 3 WHEN 0 THEN 1 WHEN 1 THEN 4 ELSE 5 END"},
                                                 {"content", "CASE WHEN x % 3 = 0 THEN '' ELSE " + body + " END"},
                                                 {"textcontent", "'Hello, the report of ' || x || ' is attached.'"},
                                                 {"attachcount", "CASE WHEN x % 4 = 1 THEN 1 ELSE 0 END"}}) +
        ";" + Counter(50) +
        InsertSelect(TableDescOf<AttachmentRow>(), {{"attachid", "x"},
                                                    {"mid", "x * 4 - 3"},
                                                    {"qid", "1"},
                                                    {"filename", "'image' || x || '.png'"},
                                                    {"filesize", "1024 * x"},
                                                    {"filetype", "'image/png'"},
                                                    {"contentid", "'hvm.' || (x * 4 - 3) || '@helvane'"}}) +
        ";COMMIT;";
    f->ok = RunSql(f->path, sql) && f->store.LoadConfiguration() == 0;
    return f->ok ? f.get() : nullptr;
}

void BM_TicketDetailPage(benchmark::State& state)
{
    hvbench::StoreFixture* f = DetailStore();
    if (!f) return state.SkipWithError("store");
    QueryRow ticket = {};
    // The ticket is read once before the loop, so its look-up isn't part of the page's time, while
    // the raw benchmark reads the ticket row in each pass.
    if (f->store.FindTicketById(1, &ticket) != 1) return state.SkipWithError("ticket");
    AgentSession session;
    session.Init();
    session.agentId = 1;
    TextBuffer out = {};
    for (auto _ : state) {
        // The buffer is emptied and reserved again in each pass, so every render starts from the
        // same state and the allocation is timed with it.
        out.Free();
        out.Reserve(65536);
        RenderTicketDetail(&f->store, &out, &ticket, &session, nullptr, nullptr);
        benchmark::DoNotOptimize(out.data);
    }
    state.counters["bytes"] = out.Length();
    out.Release();
    // The ticket's strings belong to this function and are released through the table description,
    // after the last render that reads them.
    FreeRowFieldStrings(TableDescOf<QueryRow>(), &ticket);
}
BENCHMARK(BM_TicketDetailPage)->Unit(benchmark::kMillisecond);

// The rows page 38 cannot do without: the ticket, its messages, each message's attachments.
void BM_TicketDetailRawReads(benchmark::State& state)
{
    hvbench::StoreFixture* f = DetailStore();
    if (!f) return state.SkipWithError("store");
    sqlite3* db = nullptr;
    sqlite3_open(f->path.c_str(), &db);
    TextBuffer tq = {}, mq = {}, aq = {};
    // All three statements take their columns from the table descriptions. Only the last has a
    // parameter, the message id, as it runs once per message with attachments.
    BuildRowSelectSql(TableDescOf<QueryRow>(), &tq);
    tq.AppendCStr(" WHERE qid = 1;");
    BuildRowSelectSql(TableDescOf<MessageRow>(), &mq);
    mq.AppendCStr(" WHERE qid = 1 ORDER BY adddate ASC, mid ASC;");
    BuildRowSelectSql(TableDescOf<AttachmentRow>(), &aq);
    aq.AppendCStr(" WHERE mid = ? ORDER BY attachid;");
    for (auto _ : state) {
        int64_t sum = 0;
        std::vector<int64_t> withFiles;
        // The ticket and message statements share this loop, and only the message rows are
        // searched for attachments.
        for (const TextBuffer* q : {&tq, &mq}) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, q->CStr(), -1, &st, nullptr);
            while (sqlite3_step(st) == SQLITE_ROW) {
                // sqlite3_column_bytes turns numbers into text to measure them, so numeric columns
                // are read as well.
                for (int i = 0; i < sqlite3_column_count(st); i++) sum += sqlite3_column_bytes(st, i);
                // Takes column 0 as the message id wherever column 15, the attachment count, is
                // above zero. Both positions depend on the column order in MessageRow's
                // description; a column put in before them would shift them.
                if (q == &mq && sqlite3_column_int64(st, 15) > 0) withFiles.push_back(sqlite3_column_int64(st, 0));
            }
            sqlite3_finalize(st);
        }
        // With the seeded ticket this makes 50 separate selects, one per message with an
        // attachment, and each is prepared anew.
        for (int64_t mid : withFiles) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, aq.CStr(), -1, &st, nullptr);
            sqlite3_bind_int64(st, 1, mid);
            while (sqlite3_step(st) == SQLITE_ROW)
                for (int i = 0; i < sqlite3_column_count(st); i++) sum += sqlite3_column_bytes(st, i);
            sqlite3_finalize(st);
        }
        benchmark::DoNotOptimize(sum);
    }
    // The statement texts are used in every pass, so they are released only after the loop.
    tq.Release();
    mq.Release();
    aq.Release();
    sqlite3_close(db);
}
BENCHMARK(BM_TicketDetailRawReads)->Unit(benchmark::kMillisecond);

}  // namespace
