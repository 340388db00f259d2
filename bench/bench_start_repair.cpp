// The start-up repair of interrupted writes (RepairIncompleteWrites) on a
// database of 50,000 tickets, each with its first message, its created event
// and two more events; every tenth ticket has a file in one block, a tenth of
// those without a digest (checked block by block at every start).  Nothing is
// left to settle, which is what nearly every start meets: the figure is the
// cost of looking.  SQLite (WAL, synchronous NORMAL) and the private MariaDB
// server on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/hv_bench_store.h"
#include "store/hv_incomplete_writes.h"

namespace {

const int kTickets = 50000;
const int kBatch = 500;

using hvbench::Exec;
using hvbench::StoreFixture;

// Multi-row inserts of count rows, kBatch to a statement; row(i) gives the
// values of row i (1-based) in parentheses.
template <class RowText> bool InsertRows(CDBU* db, const char* head, int count, RowText row)
{
    for (int first = 1; first <= count; first += kBatch) {
        std::string sql = head;
        for (int i = first; i < first + kBatch && i <= count; i++) sql += (i == first ? "" : ", ") + row(i);
        if (!Exec(db, sql)) return false;
    }
    return true;
}

bool PrepareRows(StoreFixture* f)
{
    CDBU* db = f->store.connection;
    const std::string text(480, 't'), block(1000, 'A');
    auto n = [](int i) { return std::to_string(i); };
    if (db->BeginTransaction() != 0) return false;
    bool ok =
        InsertRows(db,
                   "INSERT INTO helvn_s_query (qid, qtag, adddate, aid, subject, deptid, priorityid, statusid, "
                   "escalationlevel, slalotid, sid, prevsid, lastupdated, updatertype, updaterid, updaterfirstname, "
                   "updaterlastname, updateremail, reopencount, rating, ratingtext, openchtype, openchid, qflags, "
                   "mergedto) VALUES ",
                   kTickets,
                   [&](int i) {
                       return "(" + n(i) + ", 'TAG-" + n(i) + "', 1765000000, " + n(i % 5000 + 1) +
                              ", 'Printer ticket " + n(i) +
                              "', 1, 1, 1, 0, 0, 0, 0, 1765000000, 1, 1, 'Ann', 'Lee', 'ann@x.org', 0, 0, '', 1, 0, "
                              "0, 0)";
                   }) &&
        InsertRows(db,
                   "INSERT INTO helvn_s_message (mid, qid, adddate, msgtype, authorid, firstname, lastname, email, "
                   "chtype, chid, langid, subject, format, content, textcontent, attachcount, overflowmid) VALUES ",
                   kTickets,
                   [&](int i) {
                       return "(" + n(i) + ", " + n(i) +
                              ", 1765000000, 100, 1, 'Ann', 'Lee', 'ann@x.org', 1, 0, 0, "
                              "'Printer', 1, '" +
                              text + "', '" + text + "', " + (i % 10 == 0 ? "1" : "0") + ", 0)";
                   }) &&
        InsertRows(db,
                   "INSERT INTO helvn_s_queryevent (qeid, qid, adddate, eventcode, status, priority, "
                   "escalationlevel, rating, deptid, solverid, sfirstname, slastname, semail, askerid, afirstname, "
                   "alastname, aemail) VALUES ",
                   3 * kTickets,
                   [&](int i) {
                       const int codes[] = {100, 300, 400};
                       return "(" + n(i) + ", " + n((i - 1) / 3 + 1) + ", 1765000000, " + n(codes[(i - 1) % 3]) +
                              ", 1, 1, 0, 0, 1, 0, '', '', '', 1, 'Ann', 'Lee', 'ann@x.org')";
                   }) &&
        InsertRows(db,
                   "INSERT INTO helvn_s_attachment (attachid, mid, qid, adddate, filename, filesize, filetype, "
                   "contentid, sha256, blobid, attrole) VALUES ",
                   kTickets / 10,
                   [&](int i) {
                       return "(" + n(i) + ", " + n(i * 10) + ", " + n(i * 10) +
                              ", 1765000000, 'scan.pdf', 750, 'application/pdf', '', '" +
                              (i % 10 == 0 ? std::string() : std::string(64, 'a')) + "', 0, 0)";
                   }) &&
        InsertRows(db, "INSERT INTO helvn_s_attachmentblock (attachid, sequence, attachblock) VALUES ", kTickets / 10,
                   [&](int i) { return "(" + n(i) + ", 0, '" + block + "')"; });
    if (!ok || db->CommitTransaction() != 0) {
        db->RollbackTransaction();
        return false;
    }
    return true;
}

// The private MariaDB server dies with the thread that started it: start it
// on the main thread, before any run.
const bool gServerStarted = [] {
    std::string error;
    return hvtest::SharedMariaDb(&error) != nullptr;
}();

void BM_StartRepair(benchmark::State& state)
{
    StoreFixture* f = hvbench::OpenBenchStore(static_cast<int>(state.range(0)), &PrepareRows);
    if (!f) return state.SkipWithError("database not available");
    for (auto _ : state)
        if (RepairIncompleteWrites(&f->store) != 0) return state.SkipWithError("the repair found work or failed");
    state.counters["tickets"] = kTickets;
}

}  // namespace

BENCHMARK(BM_StartRepair)
    ->ArgNames({"dbtype"})
    ->Arg(DBBackEndSQLite)
    ->Arg(DBBackEndMySQL)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
