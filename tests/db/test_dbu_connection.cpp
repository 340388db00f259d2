// CDBU over real SQLite files: statement results, bound kinds, UTF-8 repair on a
// private copy, marker/value mismatches, failure recording (connection, thread,
// history) without statement texts or values, and many threads on one connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/hv_db_failure.h"
#include "db/hv_dbu.h"
#include "db/hv_param_list.h"
#include "db/hv_sqlite_backend.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

using Row = std::vector<std::string>;

// Row callback: every column as bytes ("NULL" for a null value).
int CollectRows(void* context, void* rowSource, int32_t, int32_t columnCount)
{
    // The select must be given a std::vector<Row> as its context, because the cast is unchecked.
    // Rows are appended, so one vector can gather the results of several selects in order.
    auto* rows = static_cast<std::vector<Row>*>(context);
    auto* statement = static_cast<sqlite3_stmt*>(rowSource);
    Row row;
    for (int i = 0; i < columnCount; i++) {
        // The type is asked for before the value is read, since reading a column as a blob may
        // convert it. A text holding the word NULL looks the same as a null value in the result.
        if (sqlite3_column_type(statement, i) == SQLITE_NULL) {
            row.push_back("NULL");
            continue;
        }
        // SQLite turns a number into its decimal text here, so the integer 10 arrives as "10". The
        // length is fetched after the pointer so that it describes the converted bytes.
        const void* bytes = sqlite3_column_blob(statement, i);
        int length = sqlite3_column_bytes(statement, i);
        row.push_back(std::string(static_cast<const char*>(bytes), static_cast<size_t>(length)));
    }
    rows->push_back(row);
    return 0;
}

// Gives the text of the newest history entry, or an empty string when there is none. Entries run
// from oldest at index 0 to newest at count - 1. The history is not tied to one connection, so
// call this right after the failure being checked.
std::string LatestHistoryText()
{
    int32_t count = DBErrorHistoryCount();
    char text[HV_DB_ERROR_TEXT_SIZE] = {0};
    if (count > 0) DBErrorHistoryEntryAt(count - 1, nullptr, nullptr, text);
    return text;
}

// Each test gets its own folder, database file and empty table t. The UNIQUE on n is what the
// constraint test relies on, and id counts from 1 because it is the integer primary key.
class DbuConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder.Path().empty());
        db = std::make_unique<CDBU>(DBBackEndSQLite);
        db->repairUtf8 = 1;
        ASSERT_EQ(db->Connect(folder.File("helvn.db").c_str()), 0) << db->lastErrorText;
        ASSERT_EQ(db->Update("CREATE TABLE t (id INTEGER PRIMARY KEY, txt TEXT, bin BLOB, n INTEGER UNIQUE)", -1,
                             nullptr, nullptr),
                  0);
    }
    void TearDown() override { db->Shutdown(); }

    // A failed select is a non-fatal expectation, as ASSERT macros cannot be used in a function
    // that returns a value. The caller then gets the rows collected up to that point, possibly
    // none.
    std::vector<Row> SelectAll(const char* sql, ParamList* params = nullptr)
    {
        std::vector<Row> rows;
        EXPECT_GE(db->Select(sql, -1, params, CollectRows, &rows), 0) << db->lastErrorText;
        return rows;
    }

    // Declared before db so that the connection object is destroyed first and the folder
    // afterwards.
    hvtest::DbuTestFolder folder;
    std::unique_ptr<CDBU> db;
};

TEST_F(DbuConnection, InsertUpdateDeleteAndSelectResults)
{
    ScopedParamList p;
    ParamListAppendCStr(p.get(), "first");
    ParamListAppendNumber(p.get(), ParamKindInt64, 10);
    // No insert into the new table would report -7, so finding 1 afterwards shows that Insert
    // wrote the id.
    int64_t id = -7;
    EXPECT_EQ(db->Insert("INSERT INTO t (txt, n) VALUES (?, ?)", -1, p.get(), &id), 1);
    EXPECT_EQ(id, 1);

    ScopedParamList p2;
    ParamListAppendCStr(p2.get(), "second");
    ParamListAppendNumber(p2.get(), ParamKindInt64, 20);
    // The statement length is passed explicitly this time, while -1 above means that the text is
    // NUL-terminated.
    const char insert[] = "INSERT INTO t (txt, n) VALUES (?, ?)";
    EXPECT_EQ(db->Insert(insert, static_cast<int32_t>(strlen(insert)), p2.get(), &id), 1);
    EXPECT_EQ(id, 2);

    // A statement that matches no row gives 0, which is distinct from the -1 of a failure. The
    // same list is bound again for the DELETE further down.
    ScopedParamList none;
    ParamListAppendNumber(none.get(), ParamKindInt64, 999);
    EXPECT_EQ(db->Update("UPDATE t SET txt = 'x' WHERE n = ?", -1, none.get(), nullptr), 0);
    EXPECT_EQ(db->Update("UPDATE t SET txt = 'y'", -1, nullptr, nullptr), 2);

    std::vector<Row> rows = SelectAll("SELECT id, txt, n FROM t ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (Row{"1", "y", "10"}));
    EXPECT_EQ(rows[1], (Row{"2", "y", "20"}));

    EXPECT_EQ(db->Delete("DELETE FROM t WHERE n = ?", -1, none.get()), 0);
    EXPECT_EQ(db->Delete("DELETE FROM t", -1, nullptr), 2);
    // The delete just before changed 2 rows, so 0 shows that a select with a row callback reports
    // the rows it delivered. The vector still holds the two older rows, hence only the return
    // value is checked.
    EXPECT_EQ(db->Select("SELECT id FROM t", -1, nullptr, CollectRows, &rows), 0);
}

TEST_F(DbuConnection, EveryKindIsBoundAsStated)
{
    // The number always travels as 64 bits and the kind decides how many of them count. For
    // 0x1234567880000000 as Int32 the low half is 0x80000000, which reads as -2147483648; -1 as
    // UInt32 keeps 0xFFFFFFFF, which is 4294967295.
    struct Case {
        int32_t kind;
        int64_t number;
        const char* stored;
    } cases[] = {
        {ParamKindInt32, 0xFFFFFFFFll, "-1"},                   // low 32 bits, sign-extended
        {ParamKindInt32, 0x1234567880000000ll, "-2147483648"},  // high bits ignored
        {ParamKindUInt32, -1, "4294967295"},                    // zero-extended
        {ParamKindInt64, -5000000000ll, "-5000000000"},
        {ParamKindUInt64, -1, "-1"},  // same bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ScopedParamList p;
        ParamListAppendNumber(p.get(), c.kind, c.number);
        // A bare marker has no column type, so SQLite applies no column conversion and the result
        // shows the value exactly as it was bound.
        std::vector<Row> rows = SelectAll("SELECT ?", p.get());
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], c.stored);
    }

    // Text and binary keep embedded NUL bytes; an empty binary value is an empty blob, not NULL.
    ScopedParamList p;
    ParamListAppendBytes(p.get(), ParamKindText, "a\0b", 3);
    ParamListAppendBytes(p.get(), ParamKindBinary, "\xFF\0\x01", 3);
    // CollectRows would return the same empty string for an empty text and an empty blob, so
    // typeof is selected for this value instead.
    ParamListAppendBytes(p.get(), ParamKindBinary, "", 0);
    std::vector<Row> rows = SelectAll("SELECT ?, ?, typeof(?)", p.get());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (Row{std::string("a\0b", 3), std::string("\xFF\0\x01", 3), "blob"}));
}

TEST_F(DbuConnection, InvalidUtf8IsRepairedOnAPrivateCopy)
{
    ScopedParamList p;
    // The single byte FF becomes the three bytes EF BF BD, so the stored text grows from 4 to 6
    // bytes. A repair in place would not fit the caller's 4 bytes.
    ParamListAppendBytes(p.get(), ParamKindText, "ok\xFF!", 4);
    ParamListAppendBytes(p.get(), ParamKindBinary, "\xFF\xFE", 2);  // binary stays as it is
    ParamListAppendNumber(p.get(), ParamKindInt64, 1);
    int64_t id = 0;
    ASSERT_EQ(db->Insert("INSERT INTO t (txt, bin, n) VALUES (?, ?, ?)", -1, p.get(), &id), 1);

    std::vector<Row> rows = SelectAll("SELECT txt, bin FROM t");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "ok\xEF\xBF\xBD!");
    EXPECT_EQ(rows[0][1], "\xFF\xFE");

    // The caller's list still holds the original bytes.
    ParamNode* text = ParamListAt(p.get(), 0);
    EXPECT_EQ(std::string(text->text.data, text->text.length), "ok\xFF!");

    // A statement text with an invalid sequence, NUL-terminated (length -1) and with its length.
    const char sql[] = "SELECT 'a\xC0\x80z'";
    for (int32_t length : {-1, static_cast<int32_t>(strlen(sql))}) {
        SCOPED_TRACE(length);
        std::vector<Row> out;
        ASSERT_EQ(db->Select(sql, length, nullptr, CollectRows, &out), 1);
        EXPECT_EQ(out[0][0], "a\xEF\xBF\xBD\xEF\xBF\xBDz");
    }

    // Without the repair flag the bytes go through unchanged.
    db->repairUtf8 = 0;
    ScopedParamList raw;
    ParamListAppendBytes(raw.get(), ParamKindText, "\xFF", 1);
    // The cast hands the text back as raw bytes, so the lone FF can be compared directly.
    rows = SelectAll("SELECT CAST(? AS BLOB)", raw.get());
    EXPECT_EQ(rows[0][0], "\xFF");
}

TEST_F(DbuConnection, MarkerAndValueCountsMustMatch)
{
    // A known text is planted first, so finding it unchanged after the refused inserts proves that
    // they recorded no text of their own.
    db->SetLastFailure(-1, "earlier failure");
    // Markers but no values at all: -1 without a failure text.
    for (bool emptyList : {false, true}) {
        ScopedParamList empty;
        EXPECT_EQ(db->Insert("INSERT INTO t (txt, n) VALUES (?, ?)", -1, emptyList ? empty.get() : nullptr, nullptr),
                  -1);
        EXPECT_STREQ(db->lastErrorText, "earlier failure");
    }

    // Fewer values than markers: refused rather than storing NULL for the missing one.
    ScopedParamList one;
    ParamListAppendCStr(one.get(), "only");
    EXPECT_EQ(db->Insert("INSERT INTO t (txt, n) VALUES (?, ?)", -1, one.get(), nullptr), -1);
    EXPECT_STREQ(db->lastErrorText,
                 "sqlite_send_statement_prepared(): parameter data count does not match statement marker count");

    // More values than markers: each extra value is a failed bind, the statement is not stepped.
    ScopedParamList three;
    ParamListAppendCStr(three.get(), "a");
    ParamListAppendCStr(three.get(), "b");
    ParamListAppendCStr(three.get(), "c");
    // The first value fits the only marker; b and c each fail with SQLITE_RANGE. Binding goes on
    // after the first failure, so two history entries are expected, not one.
    EXPECT_EQ(db->Insert("INSERT INTO t (txt) VALUES (?)", -1, three.get(), nullptr), -1);
    EXPECT_EQ(db->lastErrorCode, SQLITE_RANGE);
    int32_t count = DBErrorHistoryCount();
    char text[HV_DB_ERROR_TEXT_SIZE];
    for (int32_t back : {1, 2}) {  // one entry per value that found no marker
        ASSERT_EQ(DBErrorHistoryEntryAt(count - back, nullptr, nullptr, text), 1);
        EXPECT_STREQ(text, "column index out of range; column index out of range");
    }
    // The third newest entry must differ, which fixes the number of new entries at exactly two.
    ASSERT_EQ(DBErrorHistoryEntryAt(count - 3, nullptr, nullptr, text), 1);
    EXPECT_STRNE(text, "column index out of range; column index out of range");
    // None of the refused inserts above may have left a row behind.
    EXPECT_EQ(SelectAll("SELECT COUNT(*) FROM t")[0][0], "0");
}

TEST_F(DbuConnection, SelectWithoutRowCallbackReturnsTheChangeCount)
{
    ASSERT_EQ(db->Update("INSERT INTO t (n) VALUES (1), (2), (3)", -1, nullptr, nullptr), 3);
    // A SELECT does not alter SQLite's change count, so the 3 from the preceding insert is still
    // there. The return value is not negative even though a failure is recorded, so a caller sees
    // the problem only in lastErrorCode and lastErrorText.
    EXPECT_EQ(db->Select("SELECT n FROM t", -1, nullptr, nullptr, nullptr), 3);
    EXPECT_EQ(db->lastErrorCode, -1);
    EXPECT_STREQ(db->lastErrorText, "Row data returned from prepared statement but no querypostrowcopyfunc to save it");
    EXPECT_EQ(LatestHistoryText(), db->lastErrorText);
}

TEST_F(DbuConnection, FailuresKeepStatementTextsAndValuesOut)
{
    ScopedParamList p;
    // Both values are distinctive enough that finding them in a failure text could only mean that
    // a bound value leaked into it.
    ParamListAppendCStr(p.get(), "s3cr3t-value");
    ParamListAppendNumber(p.get(), ParamKindInt64, 424242);
    ASSERT_EQ(db->Insert("INSERT INTO t (txt, n) VALUES (?, ?)", -1, p.get(), nullptr), 1);
    // The same unique value again: constraint failure (19), not transient.
    EXPECT_EQ(db->Insert("INSERT INTO t (txt, n) VALUES (?, ?)", -1, p.get(), nullptr), -1);
    // The failure record belongs to the calling thread and names the connection that failed, so it
    // has to be read on the thread that ran the statement.
    DBThreadState* state = GetDBThreadState();
    EXPECT_EQ(state->failedConnection, db.get());
    EXPECT_EQ(state->failureDriverCode, SQLITE_CONSTRAINT);
    EXPECT_EQ(state->transientFailure, 0);
    EXPECT_EQ(state->lostConnection, nullptr);
    EXPECT_EQ(ClassifyDBFailure(db.get()), DBFailureOther);
    EXPECT_EQ(db->LastFailureDriverCode(), SQLITE_CONSTRAINT);

    std::string history = LatestHistoryText();
    EXPECT_NE(history.find("; constraint failed"), std::string::npos) << history;
    // The history text and the connection's own text are recorded separately, so each is searched
    // for the values and for the statement's keyword.
    for (const std::string& text : {history, std::string(db->lastErrorText)}) {
        EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
        EXPECT_EQ(text.find("424242"), std::string::npos);
        EXPECT_EQ(text.find("INSERT"), std::string::npos);
    }

    // A later successful statement by this thread on another connection clears the record.
    CDBU other(DBBackEndSQLite);
    ASSERT_EQ(other.Connect(folder.File("other.db").c_str()), 0);
    std::vector<Row> rows;
    EXPECT_EQ(other.Select("SELECT 1", -1, nullptr, CollectRows, &rows), 1);
    // No statement ran on db in between, yet its code went from 19 to 0. The code therefore
    // depends on the thread's record, and must be read before the thread runs another statement on
    // any connection.
    EXPECT_EQ(db->LastFailureDriverCode(), 0);
    other.Shutdown();
}

TEST_F(DbuConnection, CreateTableIfMissingLeavesNoFailureClass)
{
    // The second statement yields a row once table u exists. The three results are 0 for a table
    // just created, -1 for one already there, and 1 when creation failed and the table is still
    // absent.
    const char exists[] = "SELECT name FROM sqlite_master WHERE type='table' AND name='u'";
    EXPECT_EQ(db->CreateTableIfMissing("CREATE TABLE u (a INTEGER)", -1, exists, -1), 0);
    EXPECT_EQ(db->CreateTableIfMissing("CREATE TABLE u (a INTEGER)", -1, exists, -1), -1);
    EXPECT_EQ(
        db->CreateTableIfMissing("CREATE TABLE broken (", -1, "SELECT name FROM sqlite_master WHERE name='broken'", -1),
        1);
    // The last call failed to create its table, and still the thread's record must name no
    // connection.
    DBThreadState* state = GetDBThreadState();
    EXPECT_EQ(state->failedConnection, nullptr);
    EXPECT_EQ(state->lostConnection, nullptr);
}

TEST(DbuSQLiteOpen, MissingFolderFailsWithTheHistoryText)
{
    hvtest::DbuTestFolder folder;
    CDBU db(DBBackEndSQLite);
    // SQLite creates a missing database file but not the folders above it, so the open fails with
    // SQLITE_CANTOPEN.
    EXPECT_EQ(db.Connect(folder.File("no/such/folder/helvn.db").c_str()), -1);
    // SQLite usually hands out a handle even when opening fails. The state must not keep it, so
    // that later calls can tell that the connection is not open.
    EXPECT_EQ(SQLiteStateOf(db)->handle, nullptr);
    EXPECT_EQ(db.lastErrorCode, SQLITE_CANTOPEN);
    EXPECT_STREQ(db.lastErrorText, "unable to open database file");
    // The history entry joins two texts with a semicolon, which are identical here, while
    // lastErrorText holds just one.
    EXPECT_EQ(LatestHistoryText(), "unable to open database file; unable to open database file");
    // Statements on the unopened connection fail cleanly.
    EXPECT_EQ(db.Select("SELECT 1", -1, nullptr, CollectRows, nullptr), -1);
    EXPECT_EQ(db.Disconnect(), 0);
}

TEST(DbuSQLiteOpen, WalAndNormalSynchronousAreSet)
{
    hvtest::DbuTestFolder folder;
    CDBU db(DBBackEndSQLite);
    ASSERT_EQ(db.Connect(folder.File("helvn.db").c_str()), 0);
    std::vector<Row> rows;
    // Both results go into the same vector, so rows[0] is the journal mode and rows[1] the
    // synchronous level. The latter is a per-connection setting and has to be asked on this very
    // connection.
    ASSERT_EQ(db.Select("PRAGMA journal_mode", -1, nullptr, CollectRows, &rows), 1);
    ASSERT_EQ(db.Select("PRAGMA synchronous", -1, nullptr, CollectRows, &rows), 1);
    EXPECT_EQ(rows[0][0], "wal");
    EXPECT_EQ(rows[1][0], "1");  // NORMAL
}

TEST(DbuServerAddress, LongestAcceptedIs390)
{
    char target[HV_DB_SETTING_SIZE];
    std::string ok(390, 'a'), tooLong(391, 'a');
    EXPECT_EQ(CopyServerAddress(target, ok.c_str()), 1);
    EXPECT_EQ(std::string(target), ok);
    // The target still holds the 390 characters accepted before, so an empty string shows that a
    // refusal clears it instead of leaving the old address.
    EXPECT_EQ(CopyServerAddress(target, tooLong.c_str()), 0);
    EXPECT_STREQ(target, "");
    // Filled again so that the null source is also seen to clear the target.
    strcpy(target, "x");
    EXPECT_EQ(CopyServerAddress(target, nullptr), 0);
    EXPECT_STREQ(target, "");
}

TEST(DbuHistory, KeepsTheNewest256)
{
    // 300 entries exceed the limit of 256, so whatever earlier tests left is pushed out and 300 -
    // 256 = 44 of these are dropped too. Index 0 then holds number 44 and index 255 number 299.
    for (int i = 0; i < 300; i++) AppendDBErrorHistory(kLogWarn, 100000 + i, "entry");
    ASSERT_EQ(DBErrorHistoryCount(), 256);
    int32_t code = 0, level = 0;
    char text[HV_DB_ERROR_TEXT_SIZE];
    ASSERT_EQ(DBErrorHistoryEntryAt(0, &level, &code, text), 1);
    EXPECT_EQ(code, 100000 + 44);
    ASSERT_EQ(DBErrorHistoryEntryAt(255, &level, &code, text), 1);
    EXPECT_EQ(code, 100000 + 299);
    EXPECT_EQ(level, kLogWarn);
    EXPECT_EQ(DBErrorHistoryEntryAt(256, &level, &code, text), 0);

    // A long text is cut to 780 bytes without leaving half a character.
    std::string longText = std::string(779, 'a') + "\xE2\x82\xAC";
    CDBU db(DBBackEndSQLite);
    // Works without Connect, and adds the same shortened text to the history as well as to the
    // connection.
    db.SetLastFailure(-1, longText.c_str());
    EXPECT_EQ(std::string(db.lastErrorText), std::string(779, 'a'));
    EXPECT_EQ(LatestHistoryText(), std::string(779, 'a'));
    EXPECT_EQ(std::string(LatestDBErrorHistoryText("fallback")), std::string(779, 'a'));
}

// Threads sharing one connection: each statement runs whole, so the id an insert
// reports belongs to the row that thread stored.
TEST(DbuSharedConnection, StatementsOfManyThreadsDoNotInterleave)
{
    hvtest::DbuTestFolder folder;
    CDBU db(DBBackEndSQLite);
    db.repairUtf8 = 1;
    ASSERT_EQ(db.Connect(folder.File("shared.db").c_str()), 0);
    ASSERT_EQ(db.Update("CREATE TABLE s (id INTEGER PRIMARY KEY, owner INTEGER, seq INTEGER, tag TEXT)", -1, nullptr,
                        nullptr),
              0);

    const int threads = 8, perThread = 150;
    // Each worker writes only its own element, so the counters need no lock; they are read after
    // all threads have been joined.
    std::vector<int> failures(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        // t is captured by value because the loop changes it while workers run. Everything else is
        // captured by reference and outlives the threads thanks to the join below.
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; i++) {
                // Text with an invalid byte makes every statement take the repair copy too.
                std::string tag = std::to_string(t) + "\xFF" + std::to_string(i);
                ScopedParamList p;
                ParamListAppendNumber(p.get(), ParamKindInt32, t);
                ParamListAppendNumber(p.get(), ParamKindInt32, i);
                ParamListAppendBytes(p.get(), ParamKindText, tag.data(), static_cast<int32_t>(tag.size()));
                int64_t id = 0;
                // If another thread's insert could slip in between storing the row and reading its
                // id, id would name that thread's row and the select below would find a different
                // owner or seq.
                if (db.Insert("INSERT INTO s (owner, seq, tag) VALUES (?, ?, ?)", -1, p.get(), &id) != 1) {
                    failures[t]++;
                    continue;
                }
                ScopedParamList q;
                ParamListAppendNumber(q.get(), ParamKindInt64, id);
                std::vector<Row> rows;
                std::string repaired = std::to_string(t) + "\xEF\xBF\xBD" + std::to_string(i);
                // rows[0] is evaluated only when exactly one row was reported, so a failed select
                // counts as a failure without touching an empty vector.
                if (db.Select("SELECT owner, seq, tag FROM s WHERE id = ?", -1, q.get(), CollectRows, &rows) != 1 ||
                    rows[0] != Row{std::to_string(t), std::to_string(i), repaired})
                    failures[t]++;
            }
        });
    }
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
    std::vector<Row> rows;
    ASSERT_EQ(db.Select("SELECT COUNT(*) FROM s", -1, nullptr, CollectRows, &rows), 1);
    // 8 threads with 150 inserts each must leave 1200 rows, so no insert was lost or stored twice.
    EXPECT_EQ(rows[0][0], std::to_string(threads * perThread));
}

}  // namespace
