// Failure classes, the single retry of inserts and updates, and the failure lines.
//
// Lost connections and server codes cannot happen on SQLite, so the retry rules
// run against a scripted back end plugged into the MySQL and SQL Server seams;
// the busy conflict runs on real SQLite files with a second connection holding
// an exclusive transaction.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/hv_db_backend.h"
#include "db/hv_db_failure.h"
#include "db/hv_dbu.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

// ---- captured log lines and retry sleeps ----

std::mutex g_captureLock;
// SetUp empties this, so a test can compare the whole vector, and one extra, missing or reordered
// line fails it.
std::vector<std::string> g_lines;
std::vector<uint32_t> g_sleeps;
// Borrowed handle: the busy test opens and closes it. CaptureLine sets it back to null after the
// commit, so one assignment gives one commit.
sqlite3* g_commitOnConflict = nullptr;  // committed by the sink when a conflict line arrives

// Stores the line first and then commits the holder inside the same call. The database is
// therefore already unlocked when the code that logged the conflict gets control back and tries
// again.
int CaptureLine(const char* text)
{
    std::lock_guard<std::mutex> guard(g_captureLock);
    g_lines.push_back(text);
    // The fragment ends in "(error" on purpose. The refusal line contains it, while "retried once
    // after a transient conflict - succeeded" does not.
    if (g_commitOnConflict && strstr(text, "transient conflict (error")) {
        sqlite3_exec(g_commitOnConflict, "COMMIT", nullptr, nullptr, nullptr);
        g_commitOnConflict = nullptr;
    }
    return 1;
}

// Stands in for the real wait, so the conflict cases run without pausing and the tests can check
// how many sleeps were asked for and how long each was.
void RecordSleep(uint32_t ms)
{
    g_sleeps.push_back(ms);
}

// ---- scripted back end ----

struct Outcome {
    // Zero or more means the statement ran, and the value is returned as its row count. A negative
    // value makes RunScripted read the other four fields as the failure to report.
    int result;
    int lost;
    int transient;
    // Goes both to the connection's last failure and to the thread's failure record, as the driver
    // code.
    int32_t code;
    const char* text;
};

Outcome Ok(int rows)
{
    return {rows, 0, 0, 0, nullptr};
}
Outcome Lost(int32_t code)
{
    return {-1, 1, 0, code,
            "mysql: the connection to the database server was lost; it is reopened before the next statement"};
}
Outcome Conflict(int32_t code)
{
    return {-1, 0, 1, code, "Deadlock found when trying to get lock"};
}
Outcome Fail(int32_t code, const char* text)
{
    return {-1, 0, 0, code, text};
}

// One outcome is taken from the front for each attempt, and leftovers are not checked. Cases that
// must not retry put an Ok behind the failure: with {Lost(2013), Ok(1)} a wrong second attempt
// would return 1 and raise g_attempts to 2.
std::deque<Outcome> g_script;
int g_attempts = 0;

// All scripted statement kinds end up here, so g_attempts counts statements that reached the back
// end, not connects. A null newId, as passed by delete and select, skips the id.
int RunScripted(CDBU* connection, int64_t* newId)
{
    g_attempts++;
    // An attempt beyond the script becomes an ordinary failure with code 1, because calling
    // front() on an empty deque is undefined.
    Outcome o = g_script.empty() ? Fail(1, "script ran out") : g_script.front();
    if (!g_script.empty()) g_script.pop_front();
    if (o.result >= 0) {
        // A fixed id that RetryRules looks for after a stored insert, to show that the id is
        // passed up through the retry wrapper.
        if (newId) *newId = 77;
        return o.result;
    }
    // Both records are needed. The connection keeps the code and text, and the thread state
    // carries the lost and transient flags, which cannot be told from the code alone.
    connection->SetLastFailure(o.code, o.text);
    SetDBThreadFailure(connection, o.code, o.transient, o.lost);
    return -1;
}

// Reports success without a server, so a reopen after a lost connection works and the next
// scripted outcome is reached.
int ScriptedConnect(CDBU*, const char*)
{
    return 0;
}
int ScriptedDisconnect(CDBU*)
{
    return 0;
}
int ScriptedInsert(CDBU* c, const char*, int32_t, ParamList*, int64_t* newId)
{
    return RunScripted(c, newId);
}
int ScriptedDelete(CDBU* c, const char*, int32_t, ParamList*)
{
    return RunScripted(c, nullptr);
}
int ScriptedSelect(CDBU* c, const char*, int32_t, ParamList*, querypostrowcopyfunc, void*)
{
    return RunScripted(c, nullptr);
}

DBBackendOps MakeScriptedOps(int32_t type)
{
    // Empty initialisation keeps the entries that are not assigned below from holding stray
    // values.
    DBBackendOps ops = {};
    ops.backEnd = type;
    ops.name = "scripted";
    ops.Connect = ScriptedConnect;
    ops.Disconnect = ScriptedDisconnect;
    ops.Insert = ScriptedInsert;
    // Update shares the insert function, since both entries have the same signature and the script
    // alone decides the outcome.
    ops.Update = ScriptedInsert;
    ops.Delete = ScriptedDelete;
    ops.Select = ScriptedSelect;
    return ops;
}

// These live at namespace scope because OverrideDBBackend is given their addresses. A table local
// to SetUp would be gone by the time a statement ran.
const DBBackendOps kScriptedMySQL = MakeScriptedOps(DBBackEndMySQL);
const DBBackendOps kScriptedMSSQL = MakeScriptedOps(DBBackEndMSSQL);

class DbuFailure : public ::testing::Test {
protected:
    // Runs before each test, and the table-driven tests also call it by hand for each case. It
    // must therefore stay repeatable and reset everything a case can change.
    void SetUp() override
    {
        OverrideDBBackend(DBBackEndMySQL, &kScriptedMySQL);
        OverrideDBBackend(DBBackEndMSSQL, &kScriptedMSSQL);
        SetDBLogSink(CaptureLine);
        SetDBRetrySleep(RecordSleep);
        // Moves the line window to another minute, so this test's first real line
        // starts a fresh count of 30.
        AllowDBFailureLineAt(0);
        // Cleared after the window call above, so a line written by that call would not be counted
        // against the test.
        g_lines.clear();
        g_sleeps.clear();
        g_script.clear();
        g_attempts = 0;
        // The thread state outlives a test, so a noRetry of 1 left by an earlier case would
        // silently turn off the retries expected here.
        GetDBThreadState()->noRetry = 0;
    }
    void TearDown() override
    {
        SetDBLogSink(nullptr);
        SetDBRetrySleep(nullptr);
        GetDBThreadState()->noRetry = 0;
    }
};

// ---- retry rules ----

struct RetryCase {
    const char* name;
    bool update;
    // In the cases below, mode 1 repeats an update after a lost connection, mode 0 repeats it only
    // after a conflict, and mode 3 does not repeat it after a conflict.
    int32_t mode;           // update mode
    int32_t callNoRetry;    // insert argument
    int32_t threadNoRetry;  // DBThreadState::noRetry
    std::vector<Outcome> script;
    int result;
    // Expected class of the last attempt: 0 after success, 1 lost connection, 2 transient
    // conflict, 3 other, 4 value too long.
    int32_t failureClass;
    // Tells why the update was repeated: 0 not repeated, 1 after a lost connection, 2 after a
    // conflict. It stays 2 when the second attempt fails as well.
    int32_t retried;  // update only
    int attempts;
    // A conflict retry on this back end sleeps once, while a retry after a lost connection follows
    // at once and leaves this at 0.
    size_t sleeps;
    std::vector<std::string> lines;
};

// Only the number comes from the failure. The scripted text "Deadlock found when trying to get
// lock" must not show up in the line.
const char kConflict1213[] =
    "DB insert refused: the database reported a transient conflict (error 1213) - nothing stored";
const char kInsertLost[] =
    "DB insert failed: the connection to the database server was lost (driver code 2013) - it is reopened before the "
    "next statement";
const char kUpdateLost[] =
    "DB update failed: the connection to the database server was lost (driver code 2006) - it is reopened before the "
    "next statement";
const char kUpdateConflict[] =
    "DB update refused: the database reported a transient conflict (error 1205) - nothing stored";

TEST_F(DbuFailure, RetryRules)
{
    // The initialisers are positional, in the field order of RetryCase. In the first case
    // Conflict(1213) fails, one sleep follows and Ok(1) is taken: result 1, class 0, two attempts,
    // one sleep, and a refusal line followed by a success line.
    const RetryCase cases[] = {
        {"insert conflict, then stored",
         false,
         0,
         0,
         0,
         {Conflict(1213), Ok(1)},
         1,
         0,
         0,
         2,
         1,
         {kConflict1213, "DB insert retried once after a transient conflict - succeeded"}},
        {"insert conflict twice",
         false,
         0,
         0,
         0,
         {Conflict(1213), Conflict(1213)},
         -1,
         2,
         0,
         2,
         1,
         {kConflict1213, kConflict1213}},
        {"insert lost is never repeated", false, 0, 0, 0, {Lost(2013), Ok(1)}, -1, 1, 0, 1, 0, {kInsertLost}},
        {"insert conflict, call forbids retry",
         false,
         0,
         1,
         0,
         {Conflict(1213), Ok(1)},
         -1,
         2,
         0,
         1,
         0,
         {kConflict1213}},
        {"insert conflict, thread forbids retry",
         false,
         0,
         0,
         1,
         {Conflict(1213), Ok(1)},
         -1,
         2,
         0,
         1,
         0,
         {kConflict1213}},
        {"update lost, mode 1: again at once",
         true,
         1,
         0,
         0,
         {Lost(2006), Ok(3)},
         3,
         0,
         1,
         2,
         0,
         {kUpdateLost, "DB update retried once after a lost connection - succeeded"}},
        {"update lost, other mode", true, 0, 0, 0, {Lost(2006), Ok(3)}, -1, 1, 0, 1, 0, {kUpdateLost}},
        {"update conflict, mode 3 never retries",
         true,
         3,
         0,
         0,
         {Conflict(1205), Ok(1)},
         -1,
         2,
         0,
         1,
         0,
         {kUpdateConflict}},
        {"update conflict, then stored",
         true,
         0,
         0,
         0,
         {Conflict(1205), Ok(0)},
         0,
         0,
         2,
         2,
         1,
         {kUpdateConflict, "DB update retried once after a transient conflict - succeeded"}},
        {"update conflict, thread forbids retry",
         true,
         1,
         0,
         1,
         {Conflict(1205), Ok(0)},
         -1,
         2,
         0,
         1,
         0,
         {kUpdateConflict}},
        {"update conflict twice",
         true,
         0,
         0,
         0,
         {Conflict(1205), Conflict(1205)},
         -1,
         2,
         2,
         2,
         1,
         {kUpdateConflict, kUpdateConflict}},
        {"update value too long",
         true,
         1,
         0,
         0,
         {Fail(1406, "Data too long for column 'x' at row 1")},
         -1,
         4,
         0,
         1,
         0,
         {"DB update refused: a value was longer than its column - nothing stored"}},
        {"update other failure",
         true,
         1,
         0,
         0,
         {Fail(1064, "syntax error near 'hunter2'")},
         -1,
         3,
         0,
         1,
         0,
         {"DB update failed: code 1064 (driver text not logged)"}},
    };
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework runs SetUp once for the whole test, so each case calls it again. It has to
        // come before the script and noRetry are set, because it clears both.
        SetUp();
        CDBU db(DBBackEndMySQL);
        g_script.assign(c.script.begin(), c.script.end());
        GetDBThreadState()->noRetry = c.threadNoRetry;
        // -5 is neither a class nor a retried value, so the checks below also prove that the
        // wrapper wrote its outputs.
        int32_t cls = -5, retried = -5;
        int result;
        if (c.update) {
            result = UpdateWithRetry(&db, "UPDATE x SET a = ?", -1, nullptr, c.mode, &cls, &retried);
            EXPECT_EQ(retried, c.retried);
        } else {
            int64_t id = -5;
            result = InsertWithRetry(&db, "INSERT INTO x VALUES (?)", -1, nullptr, &id, &cls, c.callNoRetry);
            // The id starts at -5, so a failed insert has to overwrite it with 0, not just leave
            // it alone.
            EXPECT_EQ(id, result >= 0 ? 77 : 0);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(cls, c.failureClass);
        EXPECT_EQ(g_attempts, c.attempts);
        EXPECT_EQ(g_sleeps.size(), c.sleeps);
        for (uint32_t ms : g_sleeps) {
            // The length is random, so only the range is checked. Both ends are allowed, as in the
            // jitter test further down.
            EXPECT_GE(ms, 50u);
            EXPECT_LE(ms, 250u);
        }
        EXPECT_EQ(g_lines, c.lines);
        db.Shutdown();
    }
}

// A null connection and a null statement are tried in turn. Both must fill in every output, and
// the attempt count of 0 at the end shows that neither call reached the back end.
TEST_F(DbuFailure, MissingInputsAreClassOther)
{
    int32_t cls = -5, retried = -5;
    int64_t id = 9;
    EXPECT_EQ(InsertWithRetry(nullptr, "INSERT", -1, nullptr, &id, &cls, 0), -1);
    EXPECT_EQ(cls, DBFailureOther);
    EXPECT_EQ(id, 0);
    CDBU db(DBBackEndMySQL);
    EXPECT_EQ(UpdateWithRetryCString(&db, nullptr, nullptr, 1, &cls, &retried), -1);
    EXPECT_EQ(cls, DBFailureOther);
    EXPECT_EQ(retried, 0);
    EXPECT_EQ(ClassifyDBFailure(nullptr), DBFailureOther);
    EXPECT_EQ(g_attempts, 0);
}

// ---- classes and line forms ----

struct LineCase {
    // 1 is SQLite, 2 MySQL and 3 SQL Server. The same code can mean different things on each, so
    // it takes part in choosing the class and the line.
    int32_t backEnd;
    const char* lastText;
    // Used in the line when driverCode is 0: the row with 2006 here and 0 there still prints
    // "driver code 2006". The SQL Server rows hold -1 here and print driverCode.
    int32_t lastCode;
    int lost;
    int transient;
    int32_t driverCode;
    // Appears in the line and also picks its ending: a full disk says "nothing removed" for a
    // delete and "nothing stored" for an insert or update.
    const char* operation;
    int result;
    int32_t failureClass;
    const char* line;
};

TEST_F(DbuFailure, ClassesAndLineForms)
{
    // Class and wording are decided separately. The row with the lost-connection text but no lost
    // flag is class 3, yet its line uses the lost-connection words. Messages in the layer's own
    // fixed words may pass through, while unrecognised driver text is replaced by its code because
    // it can quote stored values.
    const LineCase cases[] = {
        {3,
         "mssql: statement failed on a character-conversion or RPC-stream error (dblib 2402 / server 8009); the "
         "connection is reopened before the next statement; SQL text and values not logged",
         -1, 1, 0, 2402, "select", -1, 1,
         "DB select failed: mssql: statement failed on a character-conversion or RPC-stream error (dblib 2402 / server "
         "8009); the connection is reopened before the next statement; SQL text and values not logged"},
        {2, "anything", 2013, 1, 0, 2013, "insert", -1, 1,
         "DB insert failed: the connection to the database server was lost (driver code 2013) - it is reopened before "
         "the next statement"},
        {3,
         "mssql: reopening the connection after a character-conversion or RPC-stream error failed - statement not "
         "sent",
         -1, 0, 0, 0, "update", -1, 3,
         "DB update failed: mssql: reopening the connection after a character-conversion or RPC-stream error failed - "
         "statement not sent"},
        {2, "mysql: reopening the lost connection failed - statement not sent (another attempt follows after 3 s)", -1,
         0, 0, 0, "delete", -1, 3,
         "DB delete failed: the lost database connection could not be reopened - another attempt follows after 3 s"},
        {3, "mssql: reopening the lost connection failed - statement not sent (another attempt follows after 3 s)", -1,
         0, 0, 0, "select", -1, 3,
         "DB select failed: the lost database connection could not be reopened - another attempt follows after 3 s"},
        {3, "Transaction was deadlocked", -1, 0, 1, 1205, "insert", -1, 2,
         "DB insert refused: the database reported a transient conflict (error 1205) - nothing stored"},
        {3, "String or binary data would be truncated", -1, 0, 0, 8152, "update", -1, 4,
         "DB update refused: a value was longer than its column - nothing stored"},
        {3, "String or binary data would be truncated in column", -1, 0, 0, 2628, "insert", -1, 4,
         "DB insert refused: a value was longer than its column - nothing stored"},
        {2, "Data too long", -1, 0, 0, 1406, "insert", -1, 4,
         "DB insert refused: a value was longer than its column - nothing stored"},
        {3, "Data too long", -1, 0, 0, 1406, "insert", -1, 3,  // 1406 means nothing on SQL Server
         "DB insert failed: code 1406 (driver text not logged)"},
        {2, "CDBU: out of memory while repairing a non-UTF-8 value before binding - statement not sent", -1, 0, 0, 0,
         "insert", -1, 3, "DB insert failed: CDBU: out of memory while preparing the statement - statement not sent"},
        {2, "mysql: the connection to the database server was lost; it is reopened before the next statement", 2006, 0,
         0, 0, "select", -1, 3,
         "DB select failed: the connection to the database server was lost (driver code 2006) - it is reopened before "
         "the next statement"},
        {2, "Duplicate entry 'private@example.org' for key 'email'", 1062, 0, 0, 1062, "insert", -1, 3,
         "DB insert failed: code 1062 (driver text not logged)"},
        {2, "no driver code", -1, 0, 0, 0, "update", -1, 3, "DB update failed: code -1 (driver text not logged)"},
        // A full disk in fixed words, never the driver's (which names files and tables).
        {1, "database or disk is full", 13, 0, 0, 13, "insert", -1, 3,
         "DB insert failed: the database or disk is full (code 13) - nothing stored"},
        {2, "The table 'helvn_s_attachmentblock' is full", 1114, 0, 0, 1114, "update", -1, 3,
         "DB update failed: the database or disk is full (code 1114) - nothing stored"},
        {2, "Disk full (/var/lib/mysql/x); waiting for someone to free some space", 1021, 0, 0, 1021, "delete", -1, 3,
         "DB delete failed: the database or disk is full (code 1021) - nothing removed"},
        {3, "Could not allocate space for object in database because the 'PRIMARY' filegroup is full", -1, 0, 0, 1105,
         "insert", -1, 3, "DB insert failed: the database or disk is full (code 1105) - nothing stored"},
        {3, "The transaction log for database 'helvn' is full", -1, 0, 0, 9002, "update", -1, 3,
         "DB update failed: the database or disk is full (code 9002) - nothing stored"},
        {1, "database or disk is full", 1114, 0, 0, 1114, "insert", -1, 3,  // 1114 means nothing on SQLite
         "DB insert failed: code 1114 (driver text not logged)"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        SetUp();
        CDBU db(c.backEnd);
        db.SetLastFailure(c.lastCode, c.lastText);
        // The thread record survives the previous case's connection, so it is cleared first. It is
        // then filled only if the case has a flag or driver code, which also covers classifying
        // with no thread record.
        ClearDBThreadFailure(GetDBThreadState());
        if (c.lost || c.transient || c.driverCode) SetDBThreadFailure(&db, c.driverCode, c.transient, c.lost);
        EXPECT_EQ(ClassifyDBFailure(&db), c.failureClass);
        EXPECT_EQ(LogDBFailure(&db, c.operation, c.result), 1);
        // Stops the test here if no line was written, because the next check indexes the vector.
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0], c.line);
        db.Shutdown();
    }
}

// This is a wider question than the immediate retry: class 1 counts as retryable here, yet
// RetryRules expects an insert that lost its connection not to be repeated.
TEST_F(DbuFailure, RetryableClasses)
{
    for (int32_t cls = 0; cls <= 7; cls++)
        EXPECT_EQ(IsRetryableFailureClass(cls), cls == 1 || cls == 2 || cls == 6) << cls;
}

// ---- the line window ----

TEST_F(DbuFailure, ThirtyLinesAMinuteThenOneNotice)
{
    // A multiple of 60, so offsets 0 to 59 fall in one clock minute. A start in mid-minute would
    // split the 30 calls over two windows.
    const uint64_t minute = 29000000ull * 60;
    for (int i = 0; i < 30; i++) EXPECT_EQ(AllowDBFailureLineAt(minute + i), 1) << i;
    EXPECT_TRUE(g_lines.empty());
    // The 31st request is refused, and this refusal writes the notice. The five refusals after it
    // must stay silent.
    EXPECT_EQ(AllowDBFailureLineAt(minute + 40), 0);
    EXPECT_EQ(g_lines, (std::vector<std::string>{"DB statement failures: more than 30 in one minute - further lines "
                                                 "suppressed until the next minute"}));
    for (int i = 0; i < 5; i++) EXPECT_EQ(AllowDBFailureLineAt(minute + 59), 0);
    EXPECT_EQ(g_lines.size(), 1u);
    // Allowed although the first refusal was only 20 seconds earlier: the window is the clock
    // minute, not a sliding 60 seconds.
    EXPECT_EQ(AllowDBFailureLineAt(minute + 60), 1);  // next minute

    // Through the real clock: a failure line while the minute is used up writes nothing.
    while (time(nullptr) % 60 > 55) usleep(200000);  // keep clear of a minute boundary
    uint64_t now = static_cast<uint64_t>(time(nullptr));
    // Thirty calls use up the current minute and the 31st triggers the notice. The notice is then
    // cleared, so anything found in g_lines later came from the two log calls.
    for (int i = 0; i < 31; i++) AllowDBFailureLineAt(now);
    g_lines.clear();
    CDBU db(DBBackEndMySQL);
    db.SetLastFailure(1062, "x");
    EXPECT_EQ(LogDBFailure(&db, "insert", -1), 0);
    // Success lines draw on the same allowance as failure lines, so this one is dropped too.
    EXPECT_EQ(LogDBRetrySucceeded("insert", 2), 0);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(DbuFailure, JitterStaysWithin50To250)
{
    auto check = [] {
        // Zero stands for a seed not yet set. The final check that it is non-zero shows that
        // drawing a value seeded this thread's state.
        GetDBThreadState()->retryJitterSeed = 0;
        for (int i = 0; i < 20000; i++) {
            uint32_t ms = DBRetryJitterMs();
            if (ms < 50 || ms > 250) return false;
        }
        return GetDBThreadState()->retryJitterSeed != 0;
    };
    EXPECT_TRUE(check());
    bool other = false;
    // The state belongs to a thread, so a new thread has to seed itself. The join comes before the
    // result is read, and the false start value means the lambda must really have run.
    std::thread([&] { other = check(); }).join();
    EXPECT_TRUE(other);
}

TEST_F(DbuFailure, AppendTextReplacingControls)
{
    TextBuffer out = {};
    // Length 5 covers a, tab, b, CR and LF. Each control character becomes one space, giving two
    // at the end, and the c lies beyond the length.
    AppendTextReplacingControls(&out, "a\tb\r\nc", 5);
    EXPECT_EQ(std::string(out.CStr()), "a b  ");
    AppendTextReplacingControls(&out, "xy", 10);  // stops at the NUL
    EXPECT_EQ(std::string(out.CStr()), "a b  xy");
    out.Release();
}

// ---- busy SQLite: a second connection holds an exclusive transaction ----

TEST_F(DbuFailure, BusySQLiteIsATransientConflictRetriedAtOnce)
{
    // Declared before the connection, so it is destroyed after it.
    hvtest::DbuTestFolder folder;
    std::string path = folder.File("helvn.db");
    CDBU db(DBBackEndSQLite);
    ASSERT_EQ(db.Connect(path.c_str()), 0);
    ASSERT_EQ(db.Update("CREATE TABLE t (a INTEGER)", -1, nullptr, nullptr), 0);

    sqlite3* holder = nullptr;
    // Opened without the create flag, so a wrong path fails here and does not make a second,
    // unlocked database.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);

    // A plain statement waits out the busy timeout and fails as a transient conflict.
    ScopedParamList p;
    ParamListAppendNumber(p.get(), ParamKindInt32, 2);
    int64_t id = -1;
    EXPECT_EQ(db.Insert("INSERT INTO t VALUES (?)", -1, p.get(), &id), -1);
    EXPECT_EQ(ClassifyDBFailure(&db), DBFailureTransient);
    EXPECT_EQ(db.LastFailureDriverCode(), SQLITE_BUSY);
    EXPECT_EQ(db.lastErrorCode, SQLITE_BUSY);

    // With retry: the holder commits when the conflict line is written, and the
    // single retry follows at once (no sleep on SQLite) and stores the row.
    g_commitOnConflict = holder;
    int32_t cls = -5;
    // The first attempt waits out the timeout and fails, its line makes the sink commit the
    // holder, and the second attempt stores one row.
    EXPECT_EQ(InsertWithRetry(&db, "INSERT INTO t VALUES (?)", -1, p.get(), &id, &cls, 0), 1);
    // Dropped before the holder is closed, in case no conflict line arrived to reset it.
    g_commitOnConflict = nullptr;
    EXPECT_EQ(cls, DBFailureNone);
    EXPECT_GT(id, 0);
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_EQ(g_lines, (std::vector<std::string>{
                           "DB insert refused: the database reported a transient conflict (error 5) - nothing stored",
                           "DB insert retried once after a transient conflict - succeeded"}));
    sqlite3_close(holder);
    db.Shutdown();
}

}  // namespace
