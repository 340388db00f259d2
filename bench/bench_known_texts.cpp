// The known texts of a reply on a three-ticket merge chain (C merged into B,
// B into A; four texts each, 12 texts, about 1 MiB) through the store, against
// raw SQLite reading the same rows with the same cutting, in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/hv_param_builders.h"
#include "db/hv_schema_sql.h"
#include "db/hv_support_store.h"
#include "platform/hv_malloc_tuning.h"
#include "store/hv_mail_records.h"
#include "store/hv_message_text.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

// 12 * 87,000 is 1,044,000 bytes, which leaves 4,576 bytes of the 1,048,576. Raising it by 400
// would already go over, and the last text would be cut.
const int kTextBytes = 87000;  // 12 of them stay under the 1 MiB budget

// Builds the INSERT and its parameters from the table description of the row type. The parameters
// and the SQL text are freed on success and failure alike. The new row id is not passed back.
template <class Row> bool InsertRow(CDBU* db, const Row* row)
{
    TextBuffer sql = {};
    BuildRowInsertSql(TableDescOf<Row>(), &sql);
    ParamList params;
    InitRowList(&params);
    int64_t id = 0;
    bool ok = BuildInsertParamsOf<Row>(&params, row) == 0 && db->Insert(sql.CStr(), -1, &params, &id) >= 0;
    ParamListFree(&params);
    sql.Release();
    return ok;
}

// Builds three tickets, each with two messages and two sent mails, so 12 texts in all. The store
// writes them, and raw is opened afterwards for the comparison. When a step fails ok is false and
// the benchmarks skip.
struct Chain {
    hvtest::DbuTestFolder folder;
    std::string path;
    SupportStore store;
    sqlite3* raw = nullptr;
    bool ok = false;

    Chain()
    {
        TuneMallocForService();  // as the service's start does
        path = folder.File("helvn.db");
        store.Open(DBBackEndSQLite);
        CDBU* db = store.connection;
        ok = db && db->Connect(path.c_str()) == 0 && store.CreateSchema(nullptr, nullptr) == 0;
        db->Update("BEGIN", -1, nullptr, nullptr);
        // The loop relies on the new table numbering its tickets 1, 2 and 3. The messages, the
        // sent mails and the merge update all use these numbers.
        for (uint64_t qid = 1; ok && qid <= 3; qid++) {
            QueryRow ticket;
            ClearQueryRow(&ticket);
            ticket.adddate = 1000;
            ok = InsertRow(db, &ticket);
            for (int i = 0; ok && i < 2; i++) {
                // Each pass uses another letter: c and d for ticket 1, e and f for ticket 2, g and
                // h for ticket 3.
                std::string text(kTextBytes, static_cast<char>('a' + qid * 2 + i));
                MessageRow m;
                ClearMessageRow(&m);
                m.qid = qid;
                m.adddate = 1000 + i * 10;
                // Both types are among those that the raw message select reads, so neither message
                // is filtered out.
                m.msgtype = i == 0 ? 100 : 200;
                m.textcontent.Assign(text.data(), kTextBytes);
                ok = InsertRow(db, &m);
                FreeMessageRowStrings(&m);
                TextBuffer sent = {};
                sent.Assign(text.data(), kTextBytes);
                // The changed first byte makes the sent mail differ from the message with the same
                // filling, so the two are not equal texts.
                sent.data[0] = 'S';
                ok = ok && store.RecordSentMail(qid, 0, 0, &sent, nullptr) != 0;
                sent.Release();
            }
        }
        // The chain: C merged into B, B into A (the caller follows it).
        ok = ok && db->Update("UPDATE helvn_s_query SET mergedto = qid - 1 WHERE qid > 1", -1, nullptr, nullptr) >= 0;
        // Must come before the second connection reads, since it sees only committed rows.
        db->Update("COMMIT", -1, nullptr, nullptr);
        ok = ok && sqlite3_open(path.c_str(), &raw) == SQLITE_OK;
    }
    ~Chain()
    {
        if (raw) sqlite3_close(raw);
        store.Close();
    }
};

Chain& TheChain()
{
    static Chain chain;
    return chain;
}

// Raw SQLite: the same selects and cuts, texts into strings.
struct RawReader {
    sqlite3* db;
    sqlite3_stmt* sent = nullptr;
    sqlite3_stmt* messages = nullptr;
    // The bytes that may still be taken. The caller sets it before a read, and Take lowers it.
    int64_t budget = 0;
    int texts = 0;
    std::vector<std::string> out;

    bool prepareEachRead = false;

    explicit RawReader(sqlite3* d) : db(d) { Prepare(); }
    void Prepare()
    {
        // Finalizing a null statement does nothing, so the same code serves the first call from
        // the constructor and each later renewal.
        sqlite3_finalize(sent);
        sqlite3_finalize(messages);
        sqlite3_prepare_v2(db,
                           "SELECT esid, adddate, mid, textbody, htmltext FROM helvn_s_emailsent WHERE qid = ? "
                           "ORDER BY esid DESC LIMIT ?",
                           -1, &sent, nullptr);
        // The cast to BLOB makes substr count bytes and not characters, so the cut matches the
        // byte budget.
        sqlite3_prepare_v2(db,
                           "SELECT mid, adddate, msgtype, substr(CAST(textcontent AS BLOB), 1, ?) FROM "
                           "helvn_s_message WHERE qid = ? AND msgtype IN (100, 200, 400) ORDER BY mid DESC LIMIT ?",
                           -1, &messages, nullptr);
    }
    ~RawReader()
    {
        sqlite3_finalize(sent);
        sqlite3_finalize(messages);
    }
    // Takes as much of the text as the budget allows. With 100 bytes left, a text of 60 leaves 40,
    // while a text of 150 is cut to 100 and sets the budget to 0, which ends the caller's loop.
    void Take(const char* text, int length)
    {
        int n = static_cast<int>(std::min<int64_t>(length, budget));
        out.emplace_back(text, static_cast<size_t>(n));
        budget = n < length ? 0 : budget - n;
        texts++;
    }
    // Reads the sent mails and, unless sentOnly is set, the messages of one ticket, then merges
    // both newest first until the limit or the budget is used up. Returns the id of the first sent
    // mail taken, or 0 if there was none.
    int64_t Read(int64_t qid, int sentOnly, int limit, int64_t excluded)
    {
        struct Sent {
            int64_t esid, adddate;
            std::string text;
        };
        struct Msg {
            int64_t adddate;
            std::string text;
        };
        std::vector<Sent> s;
        std::vector<Msg> m;
        if (prepareEachRead) Prepare();
        sqlite3_bind_int64(sent, 1, qid);
        // One more row is fetched when a mail is to be left out, so that skipping it still leaves
        // enough to fill the limit.
        sqlite3_bind_int(sent, 2, limit + (excluded ? 1 : 0));
        while (sqlite3_step(sent) == SQLITE_ROW)
            s.push_back({sqlite3_column_int64(sent, 0), sqlite3_column_int64(sent, 1),
                         std::string(reinterpret_cast<const char*>(sqlite3_column_text(sent, 3)),
                                     static_cast<size_t>(sqlite3_column_bytes(sent, 3)))});
        sqlite3_reset(sent);
        // Lets SQLite cut each message before handing it over, as no more than the remaining
        // budget could be used anyway.
        int cap = static_cast<int>(std::min<int64_t>(budget, kSentMailTextLimit));
        if (!sentOnly) {
            sqlite3_bind_int(messages, 1, cap);
            sqlite3_bind_int64(messages, 2, qid);
            sqlite3_bind_int(messages, 3, limit);
            while (sqlite3_step(messages) == SQLITE_ROW)
                m.push_back({sqlite3_column_int64(messages, 1),
                             std::string(static_cast<const char*>(sqlite3_column_blob(messages, 3)),
                                         static_cast<size_t>(sqlite3_column_bytes(messages, 3)))});
            sqlite3_reset(messages);
        }
        size_t i = 0, j = 0;
        int taken = 0;
        int64_t first = 0;
        while (budget > 0 && taken < limit && (i < s.size() || j < m.size())) {
            // On equal dates the sent mail goes first. Mails dated 30 and 10 with messages dated
            // 20 and 10 come out as mail 30, message 20, mail 10, message 10.
            if (i < s.size() && (j >= m.size() || s[i].adddate >= m[j].adddate)) {
                // The excluded mail is passed over without using up the limit or the budget.
                if (s[i].esid != excluded) {
                    Take(s[i].text.data(), static_cast<int>(s[i].text.size()));
                    if (!first) first = s[i].esid;
                    taken++;
                }
                i++;
            } else {
                Take(m[j].text.data(), static_cast<int>(m[j].text.size()));
                taken++;
                j++;
            }
        }
        return first;
    }
};

void BM_ReadKnownTicketTexts(benchmark::State& state)
{
    Chain& chain = TheChain();
    if (!chain.ok) {
        state.SkipWithError("the chain could not be made");
        return;
    }
    const uint64_t ids[] = {1, 2, 3};
    TextItemList list;
    InitRowList(&list);
    int64_t bytes = 0;
    for (auto _ : state) {
        // The ids run from the ticket that the others were merged into down the chain. The store
        // is given the chain and does not have to follow it.
        int32_t n = chain.store.ReadKnownTicketTexts(ids, 3, &list);
        if (n != 12) state.SkipWithError("not 12 texts");
        bytes = 0;
        for (TextItemNode* t = list.first; t; t = t->next) bytes += t->text.length;
        benchmark::DoNotOptimize(bytes);
    }
    FreeTextItemList(&list);
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReadKnownTicketTexts)->Unit(benchmark::kMicrosecond);

// Repeats the store's selection by hand in three steps: the newest sent mail of tickets 2 and 3,
// then ticket 1 in full, then the rest of tickets 2 and 3. The texts taken are 2, then 4, then 3
// and 3, which makes 12.
void RunRaw(benchmark::State& state, bool prepareEachRead)
{
    Chain& chain = TheChain();
    if (!chain.ok) {
        state.SkipWithError("the chain could not be made");
        return;
    }
    RawReader reader(chain.raw);
    reader.prepareEachRead = prepareEachRead;
    for (auto _ : state) {
        reader.out.clear();
        reader.budget = kKnownTextBudget;
        reader.texts = 0;
        int64_t share = kKnownTextBudget / 4;
        int64_t excluded[2];
        // Each merged ticket first gets its newest sent mail under a quarter of the budget, so a
        // long ticket 1 cannot crowd these out.
        for (int k = 0; k < 2; k++) {
            int64_t before = reader.budget;
            reader.budget = std::min(share, before);
            int64_t allowed = reader.budget;
            excluded[k] = reader.Read(2 + k, 1, 1, 0);
            // Charges the whole budget only for what was taken from the share. If 87,000 bytes of
            // a 262,144 share are used, 1,048,576 becomes 961,576.
            reader.budget = before - (allowed - reader.budget);
        }
        reader.Read(1, 0, kKnownTextCount - reader.texts, 0);
        // The ids kept from the first step stop those two mails from being taken twice.
        for (int k = 0; k < 2; k++) reader.Read(2 + k, 0, kKnownTextCount - reader.texts, excluded[k]);
        if (reader.texts != 12) state.SkipWithError("not 12 texts");
        benchmark::DoNotOptimize(reader.out.data());
    }
}
void BM_RawSqliteSameRows(benchmark::State& state)
{
    RunRaw(state, false);
}
BENCHMARK(BM_RawSqliteSameRows)->Unit(benchmark::kMicrosecond);

// The same with each select prepared for its read, as the database layer does.
void BM_RawSqliteSameRowsPreparedPerRead(benchmark::State& state)
{
    // Each pass makes five reads, and each read prepares both statements again, so the difference
    // to the benchmark above is the cost of ten prepares.
    RunRaw(state, true);
}
BENCHMARK(BM_RawSqliteSameRowsPreparedPerRead)->Unit(benchmark::kMicrosecond);

}  // namespace
