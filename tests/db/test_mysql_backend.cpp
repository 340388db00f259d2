// MySQL/MariaDB back end against a private MariaDB server on loopback: connect,
// prepared statements and their values, failure codes and classes, the lost
// connection (KILL, server stop) and the reopen window, deadlock retry.
#include <gtest/gtest.h>
#include <mysql.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/hv_db_failure.h"
#include "db/hv_dbu.h"
#include "db/hv_param_list.h"
#include "db/hv_row_types.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/mysql/hv_mysql_backend.h"
#include "tests/support/hv_mariadb_server.h"
#include "tests/support/hv_tcp_relay.h"

namespace {

// Runs the MySQL side of CDBU against a real MariaDB server, mostly one shared by the fixture's
// tests and, where a server has to stop or be replaced, private ones. Connected builds a store,
// Exec and SelectU64 run short statements on it, and the tests then compare results, last errors,
// failure classes and captured log lines. Connections are lost by killing the session through a
// separate admin connection, by stopping the server or by cutting a relay. The captured lines, the
// reopen stamp and the table of lost handles outlive a single connection, so tests clear what they
// rely on or leave behind. The last two tests need no server and check the same-server rules on
// plain values.
std::mutex g_linesLock;
std::vector<std::string> g_lines;

// Installed as the log sink. It copies the text under the lock, because a statement on a second
// thread can log at the same moment, as in the deadlock test.
int CaptureLine(const char* text)
{
    std::lock_guard<std::mutex> guard(g_linesLock);
    g_lines.push_back(text);
    return 0;
}

// Compares whole lines, so an expected text has to match the log wording exactly, including its
// numbers.
bool LogHas(const std::string& line)
{
    std::lock_guard<std::mutex> guard(g_linesLock);
    for (const auto& l : g_lines)
        if (l == line) return true;
    return false;
}

// Ignores the result of Connect and returns the object either way, which lets a test look at a
// refused connect. Tests that need the connection check the handle first. A password given here
// replaces the one from the settings.
std::unique_ptr<CDBU> Connected(const hvtest::MariaDbSettings& s, const char* password = nullptr)
{
    std::unique_ptr<CDBU> db(new CDBU(DBBackEndMySQL));
    db->port = s.port;
    CopyServerAddress(db->userName, s.user.c_str());
    CopyServerAddress(db->password, password ? password : s.password.c_str());
    CopyServerAddress(db->databaseName, s.database.c_str());
    db->repairUtf8 = 1;
    db->Connect(s.host.c_str());
    return db;
}

// Uses the stored length, so zero bytes inside survive, and turns a null buffer into an empty
// string.
std::string Text(const TextBuffer& t)
{
    return t.data ? std::string(t.data, static_cast<size_t>(t.length)) : "";
}

// Row callback for tests that only need to know whether rows came; the context must point to an
// int.
int CountRows(void* context, void*, int32_t, int32_t)
{
    ++*static_cast<int*>(context);
    return 0;
}

// Runs one statement without values; rows affected or -1.
int Exec(CDBU* db, const std::string& sql)
{
    return db->Update(sql.c_str(), -1, nullptr, nullptr);
}

// First column of the first row as unsigned 64-bit (for small checks).
// 0 when the select fails.
uint64_t SelectU64(CDBU* db, const std::string& sql, ParamList* params = nullptr)
{
    struct Ctx {
        uint64_t value = 0;
    } ctx;
    // Copies no value itself. It points the first column's bind at ctx.value as an unsigned 64-bit
    // number, and the value is there once Select returns. A missing or NULL first column is
    // answered with -1.
    auto read = [](void* c, void* source, int32_t, int32_t columns) -> int {
        MYSQL_BIND* b = static_cast<MYSQL_BIND*>(source);
        if (columns < 1 || *b[0].is_null) return -1;
        b[0].buffer_type = MYSQL_TYPE_LONGLONG;
        b[0].is_unsigned = 1;
        b[0].buffer = &static_cast<Ctx*>(c)->value;
        return 0;
    };
    // A failed select and a stored 0 look the same to the caller, so checks built on this expect a
    // non-zero value, or use 0 just where failure is expected.
    return db->Select(sql.c_str(), -1, params, read, &ctx) < 0 ? 0 : ctx.value;
}

// Takes the shared server's settings and starts each test with no captured lines and no reopen
// window. Tables stay on the shared server, so each test uses table names of its own.
class MySQLBackend : public ::testing::Test {
protected:
    void SetUp() override
    {
        HV_SHARED_MARIADB_OR_SKIP(settings);
        s_ = settings;
        {
            std::lock_guard<std::mutex> guard(g_linesLock);
            g_lines.clear();
        }
        SetDBLogSink(CaptureLine);
        // A stamp left by an earlier test would make the first statement after a lost connection
        // fail without trying to reopen.
        SetMySQLReopenStampMs(0);
    }
    void TearDown() override { SetDBLogSink(nullptr); }
    const hvtest::MariaDbSettings* s_ = nullptr;
};

// The id kept at connect has to be the server's own, since other tests pass it to KILL. Disconnect
// returns 0 when it closed something and -1 when there was nothing to close.
TEST_F(MySQLBackend, ConnectsInUtf8mb4AndKeepsTheServerConnectionId)
{
    auto db = Connected(*s_);
    ASSERT_NE(MySQLStateOf(*db)->handle, nullptr) << db->lastErrorText;
    EXPECT_STREQ(mysql_character_set_name(static_cast<MYSQL*>(MySQLStateOf(*db)->handle)), "utf8mb4");
    EXPECT_EQ(SelectU64(db.get(), "SELECT CONNECTION_ID()"), MySQLStateOf(*db)->connectionId);
    EXPECT_EQ(db->Disconnect(), 0);
    EXPECT_EQ(MySQLStateOf(*db)->handle, nullptr);
    EXPECT_EQ(db->Disconnect(), -1);  // nothing left to close
}

// Covers a refusal by the server and one made before any server is asked. For the first, the
// stored text is a fixed one with code -1, not the server's own words.
TEST_F(MySQLBackend, RefusedConnectsReportTheirCause)
{
    auto wrong = Connected(*s_, "not-the-password");
    EXPECT_EQ(MySQLStateOf(*wrong)->handle, nullptr);
    EXPECT_EQ(wrong->lastErrorCode, -1);
    EXPECT_STREQ(wrong->lastErrorText, "mysql_real_connect() failed");

    std::unique_ptr<CDBU> db(new CDBU(DBBackEndMySQL));
    // 391 characters is over the supported length, so the address is refused as a whole and not
    // cut to fit.
    std::string tooLong(391, 'h');
    EXPECT_EQ(db->Connect(tooLong.c_str()), -1);
    EXPECT_STREQ(db->lastErrorText, "database server address is missing or longer than the supported maximum");
}

TEST_F(MySQLBackend, StatementsWithoutAConnectionFail)
{
    std::unique_ptr<CDBU> db(new CDBU(DBBackEndMySQL));
    EXPECT_EQ(Exec(db.get(), "DO 1"), -1);
    EXPECT_EQ(db->lastErrorCode, -1);
    EXPECT_STREQ(db->lastErrorText, "mysql: not connected");
}

// Walks through the three results: 0 for a table made, -1 for one already present and 1 for a
// failure, whether the create or the check before it failed.
TEST_F(MySQLBackend, CreateTableIfMissingTellsMadeFromPresentFromFailed)
{
    auto db = Connected(*s_);
    const char* exists =
        "SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'hvt_made';";
    const char* create = "CREATE TABLE hvt_made (   id INT UNSIGNED NOT NULL PRIMARY KEY AUTO_INCREMENT ) ;";
    EXPECT_EQ(db->CreateTableIfMissing(create, -1, exists, -1), 0);
    EXPECT_EQ(db->CreateTableIfMissing(create, -1, exists, -1), -1);
    EXPECT_EQ(db->CreateTableIfMissing("CREATE TABLE hvt_bad (;", -1,
                                       "SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'hvt_bad';", -1),
              1);
    // The table exists by now, but a check that cannot run must not be taken for either answer.
    EXPECT_EQ(db->CreateTableIfMissing(create, -1, "SELEKT nothing;", -1), 1);
    // None of the failures above may leave a failed connection in the thread state, or a later
    // classification would pick it up.
    EXPECT_EQ(GetDBThreadState()->failedConnection, nullptr);
}

// Every kind of bound value arrives whole and comes back through a prepared select.
TEST_F(MySQLBackend, BoundValuesRoundTripAtTheirLimits)
{
    // Each case is inserted with bound values and read back by its new id, so both directions of
    // the binding are tested with the same data.
    auto db = Connected(*s_);
    ASSERT_EQ(Exec(db.get(), "CREATE TABLE hvt_kinds (id BIGINT UNSIGNED NOT NULL PRIMARY KEY AUTO_INCREMENT, "
                             "u64 BIGINT UNSIGNED NOT NULL, i64 BIGINT SIGNED NOT NULL, u32 INT UNSIGNED NOT NULL, "
                             "i32 INT SIGNED NOT NULL, t VARCHAR(64) NOT NULL, b MEDIUMBLOB NOT NULL) "
                             "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin"),
              0)
        << db->lastErrorText;
    struct Case {
        uint64_t u64;
        int64_t i64;
        uint32_t u32;
        int32_t i32;
        std::string text;
        std::string blob;
    };
    // The numbers are the ends of each type and the points where the sign bit flips, such as
    // 2147483648 for 32 bits. The texts and blobs cover zero bytes inside, a four-byte character,
    // and empty values.
    const Case cases[] = {
        {18446744073709551615ull, INT64_MIN, 4294967295u, INT32_MIN, std::string("a\0b", 3), std::string("\0\1\0", 3)},
        {9223372036854775808ull, -1, 2147483648u, -1, "\xF0\x9F\x98\x80 \xC3\xA9", ""},
        {0, INT64_MAX, 0, INT32_MAX, "", std::string(1, '\0')},
    };
    const char* insert = "INSERT INTO hvt_kinds (u64, i64, u32, i32, t, b) VALUES (?, ?, ?, ?, ?, ?)";
    int64_t previousId = 0;
    for (const Case& c : cases) {
        ScopedParamList p;
        // The list stores numbers as signed 64-bit, so 18446744073709551615 goes in as -1. The
        // kind, not the number, tells the server to read it as unsigned.
        ParamListAppendNumber(p.get(), ParamKindUInt64, static_cast<int64_t>(c.u64));
        ParamListAppendNumber(p.get(), ParamKindInt64, c.i64);
        ParamListAppendNumber(p.get(), ParamKindUInt32, c.u32);
        ParamListAppendNumber(p.get(), ParamKindInt32, c.i32);
        // The length is passed because "a\0b" is three bytes; a C string would end after the
        // first.
        ParamListAppendBytes(p.get(), ParamKindText, c.text.data(), static_cast<int32_t>(c.text.size()));
        ParamListAppendBytes(p.get(), ParamKindBinary, c.blob.data(), static_cast<int32_t>(c.blob.size()));
        int64_t id = 0;
        ASSERT_EQ(db->Insert(insert, -1, p.get(), &id), 1) << db->lastErrorText;
        EXPECT_GT(id, previousId);
        previousId = id;

        // Receives one row. The buffers are larger than the longest case, and the real lengths are
        // kept beside them because a zero byte does not mark the end.
        struct Row {
            uint64_t u64 = 0;
            int64_t i64 = 0;
            uint32_t u32 = 0;
            int32_t i32 = 0;
            char text[80] = {0};
            char blob[16] = {0};
            unsigned long textLength = 0, blobLength = 0;
        } row;
        // Describes to the select where each column goes, by filling in its binds. The lengths are
        // read from the binds first, since they already hold the size of this row's values.
        auto read = [](void* ctx, void* source, int32_t, int32_t columns) -> int {
            Row* r = static_cast<Row*>(ctx);
            MYSQL_BIND* b = static_cast<MYSQL_BIND*>(source);
            EXPECT_EQ(columns, 6);
            // Starts the first column from an empty bind, so that it works only with what
            // bindNumber sets on it.
            b[0] = MYSQL_BIND{};
            auto bindNumber = [&](int i, enum_field_types type, bool isUnsigned, void* field) {
                b[i].buffer_type = type;
                b[i].is_unsigned = isUnsigned;
                b[i].buffer = field;
            };
            bindNumber(0, MYSQL_TYPE_LONGLONG, true, &r->u64);
            bindNumber(1, MYSQL_TYPE_LONGLONG, false, &r->i64);
            bindNumber(2, MYSQL_TYPE_LONG, true, &r->u32);
            bindNumber(3, MYSQL_TYPE_LONG, false, &r->i32);
            r->textLength = *b[4].length;
            r->blobLength = *b[5].length;
            b[4].buffer_type = MYSQL_TYPE_VAR_STRING;
            b[4].buffer = r->text;
            b[4].buffer_length = sizeof(r->text);
            b[5].buffer_type = MYSQL_TYPE_MEDIUM_BLOB;
            b[5].buffer = r->blob;
            b[5].buffer_length = sizeof(r->blob);
            return 0;
        };
        ScopedParamList key;
        ParamListAppendNumber(key.get(), ParamKindUInt64, id);
        ASSERT_EQ(db->Select("SELECT u64, i64, u32, i32, t, b FROM hvt_kinds WHERE id = ?", -1, key.get(), read, &row),
                  1)
            << db->lastErrorText;
        EXPECT_EQ(row.u64, c.u64);
        EXPECT_EQ(row.i64, c.i64);
        EXPECT_EQ(row.u32, c.u32);
        EXPECT_EQ(row.i32, c.i32);
        // Built from pointer and length, so a value with a zero byte inside is compared in full.
        EXPECT_EQ(std::string(row.text, row.textLength), c.text);
        EXPECT_EQ(std::string(row.blob, row.blobLength), c.blob);
    }
}

// The server refuses bytes that are not UTF-8; the connection repairs them first.
TEST_F(MySQLBackend, InvalidUtf8IsStoredAsReplacementCharacters)
{
    auto db = Connected(*s_);
    ASSERT_EQ(Exec(db.get(),
                   "CREATE TABLE hvt_utf8 (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, t VARCHAR (20) NOT NULL) "
                   "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin"),
              0);
    ScopedParamList p;
    // Written as two literals because a hex escape takes as many hex digits as follow, and "b" is
    // one of them.
    ParamListAppendBytes(p.get(), ParamKindText,
                         "a\xFF"
                         "b",
                         3);
    ASSERT_EQ(db->Insert("INSERT INTO hvt_utf8 (t) VALUES (?)", -1, p.get(), nullptr), 1) << db->lastErrorText;
    // The byte FF can never occur in UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD.
    // The comparison is made on the server, so it sees what was really stored.
    EXPECT_EQ(SelectU64(db.get(), "SELECT COUNT(*) FROM hvt_utf8 WHERE t = CONCAT('a', _utf8mb4 x'EFBFBD', 'b')"), 1u);
    EXPECT_EQ(std::string(p.get()->first->text.data, 3), "a\xFF"
                                                         "b");  // the caller's value is unchanged
}

// Callers read 0 as "no such row". If only changed rows were counted, saving a row with the values
// it already has would look like a missing row.
TEST_F(MySQLBackend, UpdateCountsMatchedRowsEvenWhenNothingChanges)
{
    auto db = Connected(*s_);
    ASSERT_EQ(Exec(db.get(), "CREATE TABLE hvt_found (id INT NOT NULL PRIMARY KEY, v INT NOT NULL)"), 0);
    ASSERT_EQ(Exec(db.get(), "INSERT INTO hvt_found VALUES (1, 5), (2, 5), (3, 6)"), 3);
    // Rows 1 and 2 already hold 5, so nothing changes, yet both are counted.
    EXPECT_EQ(Exec(db.get(), "UPDATE hvt_found SET v = 5 WHERE v = 5"), 2);
    ScopedParamList p;
    ParamListAppendNumber(p.get(), ParamKindInt32, 6);
    EXPECT_EQ(db->Delete("DELETE FROM hvt_found WHERE v = ?", -1, p.get()), 1);
}

// Three markers with two values fail with a text of their own, and one marker without a value list
// fails without any. In neither case may the row callback run.
TEST_F(MySQLBackend, MarkerAndValueCountsMustAgree)
{
    auto db = Connected(*s_);
    ScopedParamList two;
    ParamListAppendNumber(two.get(), ParamKindInt32, 1);
    ParamListAppendNumber(two.get(), ParamKindInt32, 2);
    int rows = 0;
    EXPECT_EQ(db->Select("SELECT ?, ?, ?", -1, two.get(), CountRows, &rows), -1);
    EXPECT_EQ(db->lastErrorCode, -1);
    EXPECT_STREQ(db->lastErrorText, HV_MYSQL_TEXT_MARKER_COUNT);

    // Clears the text of the first refusal; otherwise the check below would find that one.
    db->SetLastFailure(0, "");
    EXPECT_EQ(db->Select("SELECT ?", -1, nullptr, CountRows, &rows), -1);
    EXPECT_STREQ(db->lastErrorText, "");  // refused without a failure text
    EXPECT_EQ(rows, 0);
}

// Depends on the server refusing a value that is too long instead of cutting it. The limit counts
// characters, not bytes.
TEST_F(MySQLBackend, ValueLongerThanItsColumnIsClassFour)
{
    auto db = Connected(*s_);
    ASSERT_EQ(Exec(db.get(),
                   "CREATE TABLE hvt_short (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, t VARCHAR (5) NOT NULL) "
                   "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin"),
              0);
    ScopedParamList p;
    ParamListAppendCStr(p.get(), "123456");
    int32_t cls = -1;
    // Starts at 99 so that the 0 expected below proves the failed insert wrote to it.
    int64_t id = 99;
    EXPECT_EQ(InsertWithRetry(db.get(), "INSERT INTO hvt_short (t) VALUES (?)", -1, p.get(), &id, &cls, 0), -1);
    EXPECT_EQ(cls, DBFailureValueTooLong);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(db->lastErrorCode, MySQLCodeValueTooLong);
    EXPECT_TRUE(LogHas("DB insert refused: a value was longer than its column - nothing stored"));
    // Five four-byte characters fit a VARCHAR (5) in utf8mb4.
    ScopedParamList fits;
    // Twenty bytes but five characters, exactly the column's limit.
    ParamListAppendCStr(fits.get(), "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
    EXPECT_EQ(db->Insert("INSERT INTO hvt_short (t) VALUES (?)", -1, fits.get(), nullptr), 1) << db->lastErrorText;
}

// Server texts quote values and statement pieces; the stored text keeps neither.
TEST_F(MySQLBackend, FailureTextsCarryNoValuesOrStatementPieces)
{
    // A failure text can end up in the log, so it must not carry a customer's data. One case fails
    // on a duplicate value, the other on a syntax error, and in both the server quotes part of
    // what it was sent.
    auto db = Connected(*s_);
    ASSERT_EQ(Exec(db.get(), "CREATE TABLE hvt_unique (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
                             "email VARCHAR (100) NOT NULL UNIQUE) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin"),
              0);
    ScopedParamList p;
    ParamListAppendCStr(p.get(), "private.person@example.org");
    ASSERT_EQ(db->Insert("INSERT INTO hvt_unique (email) VALUES (?)", -1, p.get(), nullptr), 1);
    struct Case {
        const char* sql;
        ParamList* params;
        int32_t code;
        const char* secret;
    } cases[] = {
        {"INSERT INTO hvt_unique (email) VALUES (?)", p.get(), 1062, "private.person"},
        {"SELECT secret_column FROM hvt_unique WHERE email = 'x' ORDER BY", nullptr, 1064, "secret_column"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(db->Insert(c.sql, -1, c.params, nullptr), -1);
        EXPECT_EQ(db->lastErrorCode, c.code);
        EXPECT_EQ(std::string(db->lastErrorText).find(c.secret), std::string::npos) << db->lastErrorText;
        // The marker text must be there as well: a text that was merely empty would pass the check
        // above it.
        EXPECT_NE(std::string(db->lastErrorText).find("(quoted part not kept)"), std::string::npos)
            << db->lastErrorText;
    }
}

// Driver codes: class, lost mark and stored text. 4031 counts as lost only from
// a MySQL server; this one is MariaDB.
TEST_F(MySQLBackend, DriverCodesMapToTheirClasses)
{
    auto db = Connected(*s_);
    ASSERT_NE(MySQLStateOf(*db)->handle, nullptr);
    // The client codes 2006, 2013 and 2055 give the lost class but no entry in the lost table. The
    // server codes 1053 and 1927 give both.
    struct Case {
        int32_t code;
        int32_t cls;
        bool inLostTable;
        const char* text;
    } cases[] = {
        {2006, DBFailureLost, false, HV_MYSQL_TEXT_LOST},     {2013, DBFailureLost, false, HV_MYSQL_TEXT_LOST},
        {2055, DBFailureLost, false, HV_MYSQL_TEXT_LOST},     {1053, DBFailureLost, true, HV_MYSQL_TEXT_LOST},
        {1927, DBFailureLost, true, HV_MYSQL_TEXT_LOST},      {4031, DBFailureOther, false, "driver words"},
        {1205, DBFailureTransient, false, "driver words"},    {1213, DBFailureTransient, false, "driver words"},
        {1406, DBFailureValueTooLong, false, "driver words"}, {1064, DBFailureOther, false, "driver words"},
    };
    for (const Case& c : cases) {
        // The class is read from the thread state, so the previous case's record has to go first.
        ClearDBThreadFailure(GetDBThreadState());
        EXPECT_STREQ(RecordFailure_mysql(db.get(), c.code, "driver words"), c.text) << c.code;
        EXPECT_EQ(ClassifyDBFailure(db.get()), c.cls) << c.code;
        EXPECT_EQ(MySQLLostTableContains(MySQLStateOf(*db)->handle), c.inLostTable ? 1 : 0) << c.code;
        // All cases use the same live handle, so an entry left from 1053 would make the following
        // cases look marked too.
        MySQLLostTableRemove(MySQLStateOf(*db)->handle);
    }
}

// Only the addresses of the array elements are used, as made-up handles, so no server is involved.
// The 257th finds the table full: it is not entered, but its failure is still classed as lost.
TEST_F(MySQLBackend, LostTableHoldsAtMost256Handles)
{
    std::unique_ptr<CDBU> db(new CDBU(DBBackEndMySQL));
    static char handles[257];
    for (int i = 0; i < 257; ++i) {
        MySQLStateOf(*db)->handle = &handles[i];
        RecordFailure_mysql(db.get(), MySQLCodeConnectionKilled, "killed");
        EXPECT_EQ(ClassifyDBFailure(db.get()), DBFailureLost);
    }
    EXPECT_EQ(MySQLLostTableCount(), 256);
    EXPECT_EQ(MySQLLostTableContains(&handles[256]), 0);
    EXPECT_EQ(MySQLLostTableContains(&handles[255]), 1);
    // Empties the table again, as it is shared by the whole program and a later test expects a
    // count of 0. The loop also asks for the handle that was never entered, which changes nothing.
    for (int i = 0; i < 257; ++i) MySQLLostTableRemove(&handles[i]);
    EXPECT_EQ(MySQLLostTableCount(), 0);
    // The last made-up handle is taken out before the object is destroyed, because it is no
    // connection that could be closed.
    MySQLStateOf(*db)->handle = nullptr;
}

// Waits until the server has finished ending a killed session.
void WaitUntilGone(uint32_t id)
{
    // KILL returns before the session has ended, so the process list is polled up to 200 times, 20
    // ms apart, about 4 s at most. When that runs out it returns without an error, and the test's
    // own checks then decide.
    for (int i = 0; i < 200; ++i) {
        std::string out;
        hvtest::SharedMariaDbAdminSql(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(id), &out);
        if (out.rfind("0", 0) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The first statement after the kill fails and records the loss; the reopen is left to the next
// one. The statement that failed is not repeated at this level, that is up to the retry functions.
TEST_F(MySQLBackend, KilledConnectionIsRecordedAndReopenedByTheNextStatement)
{
    auto db = Connected(*s_);
    ASSERT_NE(MySQLStateOf(*db)->handle, nullptr);
    // Read before the kill, because the reopen overwrites it with the new session's id.
    uint32_t oldId = MySQLStateOf(*db)->connectionId;
    ASSERT_EQ(hvtest::SharedMariaDbAdminSql("KILL " + std::to_string(oldId), nullptr), 0);
    WaitUntilGone(oldId);

    EXPECT_EQ(SelectU64(db.get(), "SELECT 7"), 0u);  // fails: the session was killed
    EXPECT_EQ(ClassifyDBFailure(db.get()), DBFailureLost);
    EXPECT_STREQ(db->lastErrorText, HV_MYSQL_TEXT_LOST);
    EXPECT_EQ(db->lastErrorCode, MySQLCodeConnectionLost);

    EXPECT_EQ(SelectU64(db.get(), "SELECT 7"), 7u) << db->lastErrorText;
    EXPECT_STREQ(db->lastErrorText, HV_MYSQL_TEXT_LOST);  // closing the old handle recorded nothing
    EXPECT_NE(MySQLStateOf(*db)->connectionId, oldId);
    EXPECT_EQ(SelectU64(db.get(), "SELECT CONNECTION_ID()"), MySQLStateOf(*db)->connectionId);
    EXPECT_STREQ(mysql_character_set_name(static_cast<MYSQL*>(MySQLStateOf(*db)->handle)), "utf8mb4");
    // A handle left in the table after being closed could match a later connection that gets the
    // same address.
    EXPECT_EQ(MySQLLostTableCount(), 0);
}

// The select layer retries a select at once after a lost connection.
TEST_F(MySQLBackend, SelectAfterAKillIsRetriedAtOnceAndSucceeds)
{
    // Sets up the real department table through the schema functions, since SelectAllRows builds
    // its statement from the same description.
    auto db = Connected(*s_);
    const TableDesc& dept = TableDescOf<DeptRow>();
    TextBuffer create{}, exists{};
    BuildCreateTableSql(dept, SqlDialectMySql, &create);
    BuildTableExistsSql(dept.name, SqlDialectMySql, &exists);
    ASSERT_EQ(db->CreateTableIfMissing(create.CStr(), -1, exists.CStr(), -1), 0) << db->lastErrorText;
    create.Release();
    exists.Release();
    // One row is enough: the list must hold exactly it, which also shows that the failed first try
    // left nothing in the list.
    ASSERT_EQ(Exec(db.get(), "INSERT INTO helvn_s_dept (adddate, isnotactive, deptname, deptdesc, displayorder, "
                             "deptflags) VALUES (1, 0, 'Default Dept', '', 1, 0)"),
              1);
    uint32_t oldId = MySQLStateOf(*db)->connectionId;
    ASSERT_EQ(hvtest::SharedMariaDbAdminSql("KILL " + std::to_string(oldId), nullptr), 0);
    WaitUntilGone(oldId);

    DeptRowList list;
    EXPECT_EQ(SelectAllRows<DeptRow>(db.get(), " ORDER BY deptid ASC;", &list), 1) << db->lastErrorText;
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(Text(list.first->deptname), "Default Dept");
    // A new id proves that the rows came over a reopened connection and not over the old one.
    EXPECT_NE(MySQLStateOf(*db)->connectionId, oldId);
    EXPECT_TRUE(LogHas("DB select failed: the connection to the database server was lost (driver code 2013) - it is "
                       "reopened before the next statement"));
    EXPECT_TRUE(LogHas("DB select retried once after a lost connection - succeeded"));
    FreeDeptRowList(&list);
}

// After a lost connection nobody can tell whether the update had already run, and this one adds 1
// each time. Repeating it is therefore something the caller has to ask for by mode.
TEST_F(MySQLBackend, UpdateAfterALostConnectionIsRetriedAtOnceInModeOne)
{
    auto db = Connected(*s_);
    ASSERT_EQ(Exec(db.get(), "CREATE TABLE hvt_mode1 (id INT NOT NULL PRIMARY KEY, v INT NOT NULL)"), 0);
    ASSERT_EQ(Exec(db.get(), "INSERT INTO hvt_mode1 VALUES (1, 0)"), 1);
    struct Case {
        int32_t mode;
        int expectRows;
        int32_t expectClass;
        int32_t expectRetried;
    } cases[] = {{HV_DB_RETRY_AFTER_LOST, 1, DBFailureNone, DBFailureLost},
                 {0, -1, DBFailureLost, 0},
                 {HV_DB_RETRY_NEVER, -1, DBFailureLost, 0}};
    for (const Case& c : cases) {
        // Read again on each pass, because the previous pass ended on a new session.
        uint32_t id = MySQLStateOf(*db)->connectionId;
        ASSERT_EQ(hvtest::SharedMariaDbAdminSql("KILL " + std::to_string(id), nullptr), 0);
        WaitUntilGone(id);
        int32_t cls = -1, retried = -1;
        EXPECT_EQ(UpdateWithRetryCString(db.get(), "UPDATE hvt_mode1 SET v = v + 1", nullptr, c.mode, &cls, &retried),
                  c.expectRows)
            << c.mode;
        // The two outputs say different things: cls is the final state and is none after a
        // successful retry, while retried names the failure that caused the retry.
        EXPECT_EQ(cls, c.expectClass) << c.mode;
        EXPECT_EQ(retried, c.expectRetried) << c.mode;
        EXPECT_EQ(Exec(db.get(), "DO 1"), 0) << db->lastErrorText;  // reconnected either way
    }
    EXPECT_TRUE(LogHas("DB update retried once after a lost connection - succeeded"));
}

TEST_F(MySQLBackend, DeadlockIsRetriedOnceAfterTheJitter)
{
    auto victim = Connected(*s_);
    auto winner = Connected(*s_);
    // InnoDB is named explicitly because the test needs row locks, transactions and deadlock
    // detection.
    ASSERT_EQ(Exec(victim.get(), "CREATE TABLE hvt_dead (id INT NOT NULL PRIMARY KEY, v INT NOT NULL) ENGINE=InnoDB"),
              0);
    ASSERT_EQ(Exec(victim.get(), "INSERT INTO hvt_dead VALUES (1,0),(2,0),(3,0),(4,0),(5,0),(6,0)"), 6);

    // The winner holds many row locks, so the server picks the victim's single
    // row when the two wait for each other.
    ASSERT_EQ(Exec(winner.get(), "START TRANSACTION"), 0);
    // Locks rows 2 to 6. The victim then locks row 1, so each side holds what the other asks for
    // next.
    ASSERT_EQ(Exec(winner.get(), "UPDATE hvt_dead SET v = v + 1 WHERE id >= 2"), 5);
    ASSERT_EQ(Exec(victim.get(), "START TRANSACTION"), 0);
    ASSERT_EQ(Exec(victim.get(), "UPDATE hvt_dead SET v = v + 10 WHERE id = 1"), 1);
    // Starts at -2, which is neither a row count nor the -1 of a failure, so a thread that never
    // stored its result is noticed.
    std::atomic<int> winnerResult{-2};
    std::thread t([&] {
        winnerResult = Exec(winner.get(), "UPDATE hvt_dead SET v = v + 1 WHERE id = 1");  // waits for the victim
        Exec(winner.get(), "COMMIT");
    });
    // Give the winner's statement time to start waiting on the victim's lock
    // (its own session's: the server may serve other test programs too).
    const std::string winnerId = std::to_string(MySQLStateOf(*winner)->connectionId);
    // Waits for up to about 2 s until the server lists the winner as waiting. If the victim's
    // update came first, the roles could be swapped and the winner could be the one to fail.
    for (int i = 0; i < 200; ++i) {
        std::string out;
        const std::string sql =
            "SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_mysql_thread_id = " + winnerId +
            " AND trx_state = 'LOCK WAIT'";
        hvtest::SharedMariaDbAdminSql(sql, &out);
        if (out.rfind("1", 0) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int32_t cls = -1, retried = -1;
    // Row 2 is held by the winner, which closes the circle. Mode 0 does not repeat after a lost
    // connection, but a deadlock is still retried, as the server has undone the work.
    int rows = UpdateWithRetryCString(victim.get(), "UPDATE hvt_dead SET v = v + 100 WHERE id = 2", nullptr, 0, &cls,
                                      &retried);
    // Joined before the results are read, so the winner's commit is done and both sums are final.
    t.join();
    EXPECT_EQ(rows, 1) << victim->lastErrorText;
    EXPECT_EQ(cls, DBFailureNone);
    EXPECT_EQ(retried, DBFailureTransient);
    EXPECT_EQ(winnerResult.load(), 1);
    EXPECT_TRUE(LogHas("DB update refused: the database reported a transient conflict (error 1213) - nothing stored"));
    EXPECT_TRUE(LogHas("DB update retried once after a transient conflict - succeeded"));
    // The deadlock rolled the victim's transaction back; its retry ran on its own.
    EXPECT_EQ(SelectU64(victim.get(), "SELECT v FROM hvt_dead WHERE id = 1"), 1u);
    // 101 is the winner's 1 plus the retry's 100. Row 1 shows only the winner's 1, because the
    // victim's earlier 10 was rolled back.
    EXPECT_EQ(SelectU64(victim.get(), "SELECT v FROM hvt_dead WHERE id = 2"), 101u);
}

// A server of this test's own, stopped and started again.
TEST(MySQLBackendServerStop, StatementsFailInTheReopenWindowAndRecoverWhenTheServerIsBack)
{
    // Uses a private server, as stopping the shared one would break other tests that use it.
    if (!hvtest::MariaDbAvailable()) GTEST_SKIP() << "mariadbd absent";
    hvtest::MariaDbServer server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    SetMySQLReopenStampMs(0);
    auto db = Connected(server.Settings());
    ASSERT_NE(MySQLStateOf(*db)->handle, nullptr) << db->lastErrorText;
    uint32_t oldId = MySQLStateOf(*db)->connectionId;

    ASSERT_TRUE(server.StopServer());
    // This failure only records the loss. No reopen has been tried yet, so it opens no window.
    EXPECT_EQ(Exec(db.get(), "DO 1"), -1);
    EXPECT_EQ(ClassifyDBFailure(db.get()), DBFailureLost);

    // The next statement tries to reopen, fails and opens the 3 s window.
    EXPECT_EQ(Exec(db.get(), "DO 1"), -1);
    EXPECT_STREQ(db->lastErrorText, HV_MYSQL_TEXT_REOPEN_FAILED);
    // Kept so that it can be compared after the next statement. A new attempt would have written a
    // later time.
    uint64_t stamp = MySQLReopenStampMs();
    EXPECT_NE(stamp, 0u);
    // Inside the window nothing is tried: the stamp stays.
    EXPECT_EQ(Exec(db.get(), "DO 1"), -1);
    EXPECT_STREQ(db->lastErrorText, HV_MYSQL_TEXT_REOPEN_FAILED);
    EXPECT_EQ(MySQLReopenStampMs(), stamp);

    ASSERT_TRUE(server.StartServer(&error)) << error;
    // Inside a window: refused although the server is back. The server's start
    // may itself outlast 3 s on a busy machine, so the window is opened anew.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Milliseconds on the monotonic clock, so 12 s and 345000000 ns give 12345. The stamp has to
    // be on the clock the store measures the window with.
    uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    SetMySQLReopenStampMs(now);
    EXPECT_EQ(Exec(db.get(), "DO 1"), -1);
    // Once the window has passed, the store reconnects by itself.
    SetMySQLReopenStampMs(now - HV_MYSQL_REOPEN_WINDOW_MS - 1);
    // The stamp now lies one millisecond more than the window in the past, so this statement may
    // reopen. Success sets the stamp back to 0.
    EXPECT_EQ(Exec(db.get(), "DO 1"), 0) << db->lastErrorText;
    EXPECT_EQ(MySQLReopenStampMs(), 0u);
    EXPECT_NE(MySQLStateOf(*db)->connectionId, oldId);
}

// A session of the test's own over TCP as the test user; null with the
// reason in *error when it does not connect.
MYSQL* RawSession(const hvtest::MariaDbSettings& s, unsigned port, std::string* error)
{
    // Goes straight to the client library, past the store and its reopen logic, so that the test
    // alone decides when a session begins and ends. The caller closes the result. On failure the
    // message is copied out before the handle that owns it is closed.
    MYSQL* m = mysql_init(nullptr);
    if (m &&
        mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.database.c_str(), port, nullptr, 0))
        return m;
    *error = m ? mysql_error(m) : "mysql_init failed";
    if (m) mysql_close(m);
    return nullptr;
}

uint64_t SessionId(MYSQL* m)
{
    return static_cast<uint64_t>(mysql_thread_id(m));
}

// An address that fails over to another server: the connection runs through
// a relay that the test moves from the primary to a standby (a server id of
// its own, started first so that its uptime is the longer one) where a
// session of the same user has the lost session's id. The reopen reaches the
// standby: it ends nothing there, this one statement fails, and the next one
// runs on the standby.
TEST(MySQLBackendFailOver, AReopenOnAnotherServerEndsNoSessionThere)
{
    if (!hvtest::MariaDbAvailable()) GTEST_SKIP() << "mariadbd absent";
    std::string error, out;
    hvtest::MariaDbServer standby, primary;
    // The primary keeps server id 1, which is checked below, so the two can be told apart by id.
    standby.AddServerArgument("--server-id=2");
    ASSERT_TRUE(standby.Start(&error)) << error;
    ASSERT_TRUE(primary.Start(&error)) << error;
    const hvtest::MariaDbSettings& s = primary.Settings();
    // The same account on both, as a fail-over pair has.
    ASSERT_EQ(0, standby.RunAdminSql("ALTER USER 'hvtest'@'127.0.0.1' IDENTIFIED BY '" + s.password + "'", &out))
        << out;
    // The store only ever knows the relay's address, so moving the relay looks to it like the same
    // address answering from another server.
    hvtest::TcpRelay relay("127.0.0.1", s.port);
    ASSERT_TRUE(relay.Start(&error)) << error;

    // Session ids count up from each server's start: the primary's are taken
    // past the standby's before the store connects.
    MYSQL* probe = RawSession(s, standby.Settings().port, &error);
    ASSERT_NE(nullptr, probe) << error;
    // Opening and closing one session shows where the standby's counter stands. If the probe had
    // id 10, the next session there would get 11.
    const uint64_t standbyNext = SessionId(probe) + 1;
    mysql_close(probe);
    // Opens and closes sessions on the primary until its ids pass that number. The store's id is
    // then one that the standby has yet to hand out.
    for (uint64_t id = 0; id <= standbyNext;) {
        MYSQL* m = RawSession(s, s.port, &error);
        ASSERT_NE(nullptr, m) << error;
        id = SessionId(m);
        mysql_close(m);
    }
    SetMySQLReopenStampMs(0);
    hvtest::MariaDbSettings viaRelay = s;
    viaRelay.port = relay.Port();
    auto db = Connected(viaRelay);
    ASSERT_NE(MySQLStateOf(*db)->handle, nullptr) << db->lastErrorText;
    const uint64_t lostId = MySQLStateOf(*db)->sessionId;
    ASSERT_NE(0u, lostId);
    EXPECT_EQ(1, MySQLStateOf(*db)->serverKnown);
    EXPECT_EQ(1u, MySQLStateOf(*db)->serverId);

    // The standby's session with that id: nothing else connects to it meanwhile.
    MYSQL* bystander = nullptr;
    // Uses up the standby's ids until one session gets exactly the lost id, and keeps that one
    // open. The loop also ends if the counter jumps past it, in which case bystander stays null
    // and the test stops.
    for (uint64_t id = 0; id < lostId;) {
        MYSQL* m = RawSession(s, standby.Settings().port, &error);
        ASSERT_NE(nullptr, m) << error;
        id = SessionId(m);
        if (id == lostId)
            bystander = m;
        else
            mysql_close(m);
    }
    ASSERT_NE(nullptr, bystander) << "the standby's session ids went past " << lostId;
    // Closes the bystander however the test is left, including by a failed ASSERT.
    struct Close {
        MYSQL* m;
        ~Close() { mysql_close(m); }
    } closeBystander{bystander};

    // Moved before the cut, so that a reopen right after the cut can only reach the standby.
    relay.MoveTo("127.0.0.1", standby.Settings().port);
    relay.CutClientSides();
    EXPECT_EQ(-1, Exec(db.get(), "DO 1"));
    EXPECT_EQ(ClassifyDBFailure(db.get()), DBFailureLost);
    // This statement reopens and finds another server behind the address. It fails with a text of
    // its own and not as a lost connection, so that it is not retried as one.
    EXPECT_EQ(-1, Exec(db.get(), "DO 1"));
    EXPECT_STREQ(HV_MYSQL_TEXT_OTHER_SERVER, db->lastErrorText);
    EXPECT_NE(ClassifyDBFailure(db.get()), DBFailureLost);
    // The bystander holds the very id a clean-up of the old session would have ended. That it
    // still answers shows that nothing was killed on the standby.
    EXPECT_EQ(0, mysql_query(bystander, "DO 1"))
        << "the standby's session " << lostId << " was ended: " << mysql_error(bystander);
    EXPECT_EQ(0, Exec(db.get(), "DO 1")) << db->lastErrorText;
    EXPECT_EQ(2u, MySQLStateOf(*db)->serverId);
}

}  // namespace

// Only a server id, host name and port that were read and agree name the
// same server.
TEST(MySQLSameServer, NameReadAndEqualInEveryPart)
{
    // Starts from a fully read name and changes one part per case. A difference in any one part
    // has to be enough to say no.
    MySQLConnectionState a;
    a.serverKnown = 1;
    a.serverId = 1;
    a.serverPort = 3306;
    strcpy(a.serverHost, "db1");
    struct Case {
        const char* what;
        void (*change)(MySQLConnectionState*);
        bool same;
    } cases[] = {
        {"all equal", [](MySQLConnectionState*) {}, true},
        {"another server id", [](MySQLConnectionState* b) { b->serverId = 2; }, false},
        {"another port", [](MySQLConnectionState* b) { b->serverPort = 3307; }, false},
        {"another host name", [](MySQLConnectionState* b) { strcpy(b->serverHost, "db2"); }, false},
        {"the later name unread", [](MySQLConnectionState* b) { b->serverKnown = 0; }, false},
    };
    for (const Case& c : cases) {
        // Copied anew in each pass, so that a case carries only its own change.
        MySQLConnectionState b = a;
        c.change(&b);
        EXPECT_EQ(c.same, SameServerName(a, b)) << c.what;
    }
    // Two states that were never filled agree in every field, yet must not count as the same
    // server: without a reading there is nothing to compare.
    MySQLConnectionState unread;
    EXPECT_FALSE(SameServerName(unread, unread));
}

// A reopen ends the old session only on the server that gave its id: the
// server's uptime must have grown by at least the time this process saw pass
// between the two readings, however long either statement waited on a loaded
// machine; a restarted server's uptime has not.
TEST(MySQLSameServer, UptimeGrownByTheTimeBetweenTheReadings)
{
    // Time passed is counted from the earlier answer to the later question, the shortest it can
    // have been. In the second case that is 31000 - 3500 = 27500 ms, and the uptime grew by 27 s,
    // which passes because uptimes are whole seconds. Counted from the earlier question it would
    // be 30 s, and the same server would be turned down.
    struct Case {
        const char* what;
        int64_t earlierUptime;
        uint64_t earlierAsked, earlierAnswered;
        int64_t laterUptime;
        uint64_t laterAsked;
        bool same;
    } cases[] = {
        {"30 s later, quick readings", 100, 1000, 1010, 130, 31010, true},
        {"the earlier reading waited 2.5 s for its answer", 100, 1000, 3500, 127, 31000, true},
        {"the later reading was read 3 s after it was asked", 100, 1000, 1010, 133, 31010, true},
        {"the same second, whole seconds truncated", 100, 1000, 1001, 100, 1900, true},
        {"restarted 25 s later", 100, 1000, 1010, 5, 31010, false},
        {"restarted at once, read a second and a half later", 2, 1000, 1010, 1, 2510, false},
        {"first read in the server's first second", 0, 1000, 1010, 2, 2900, true},
        {"restarted, the later read in its first second", 100, 1000, 1010, 0, 31010, false},
        {"earlier uptime unknown", -1, 1000, 1010, 130, 31010, false},
        {"later uptime unknown", 100, 1000, 1010, -1, 31010, false},
    };
    for (const Case& c : cases) {
        // Built anew for each case; an uptime of -1 stands for a reading that was not obtained and
        // must give false on either side.
        MySQLConnectionState earlier, later;
        earlier.uptime = c.earlierUptime;
        earlier.uptimeAskedMs = c.earlierAsked;
        earlier.uptimeAnsweredMs = c.earlierAnswered;
        later.uptime = c.laterUptime;
        later.uptimeAskedMs = c.laterAsked;
        later.uptimeAnsweredMs = c.laterAsked + 5;
        EXPECT_EQ(c.same, SameServerSince(earlier, later)) << c.what;
    }
}
