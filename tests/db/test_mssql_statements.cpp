// The SQL Server back end on a scripted db-lib: login settings, what reaches
// the wire for each statement (sp_executesql texts, declarations and typed
// values), row counts and new ids, the history texts of the db-lib handlers,
// failure classes from server and db-lib codes, the lost connection and its
// reopen with the 3 s window, and table creation.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "db/hv_db_failure.h"
#include "db/hv_dbu.h"
#include "db/hv_param_list.h"
#include "db/mssql/hv_mssql_backend.h"
#include "tests/db/test_mssql_scripted_dblib.h"

namespace {

using hvtest::FakeRaise;
using hvtest::FakeResponse;
using hvtest::FakeValue;

// Drives the SQL Server side of CDBU against a scripted db-lib, so that statements run without a
// server. A test queues responses in fake_.queue, runs a statement through db_, then compares what
// the script recorded as sent with the return value, the last error and the error history. The
// db-lib handlers are also called directly where a certain message text or severity is wanted. The
// reopen stamp and the error history live outside the connections, so the fixture resets the stamp
// around each test, and tests that depend on an empty history free it themselves.
struct HistoryEntry {
    int32_t level;
    int32_t code;
    std::string text;
};

// Reads the entry at count - 1, the one recorded last. Call it after something that records: with
// an empty history the index would be -1. The text goes through a buffer of HV_DB_ERROR_TEXT_SIZE,
// the size the history call writes into.
HistoryEntry NewestHistory()
{
    HistoryEntry e{0, 0, ""};
    char text[HV_DB_ERROR_TEXT_SIZE] = "";
    DBErrorHistoryEntryAt(DBErrorHistoryCount() - 1, &e.level, &e.code, text);
    e.text = text;
    return e;
}

// Gives each test one open connection on its own scripted library. The stamp is set to 0 on both
// sides, because one left by a failed reopen would make the first statements of a later test fail
// inside the window.
class MssqlStatements : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetMSSQLReopenStampMs(0);
        db_ = Open();
    }
    // Closes the connection while the scripted library is still in place, and only then clears the
    // stamp.
    void TearDown() override
    {
        db_.reset();
        SetMSSQLReopenStampMs(0);
    }

    // Connects with the settings that the first test checks one by one, so a changed value here
    // has to be changed there too. A failed connect is reported with EXPECT, since ASSERT cannot
    // be used in a function that returns a value. The caller still gets the object and must hold
    // it for as long as it needs the connection.
    std::unique_ptr<CDBU> Open()
    {
        std::unique_ptr<CDBU> db(new CDBU(DBBackEndMSSQL));
        db->repairUtf8 = 1;
        db->port = 1500;
        CopyServerAddress(db->userName, "agent");
        CopyServerAddress(db->password, "pw");
        CopyServerAddress(db->databaseName, "support");
        EXPECT_EQ(0, db->Connect("db1\\SQLEXPRESS"));
        return db;
    }

    // Looks the process up from the current dbproc on each call. A reopen replaces that handle and
    // a failed reopen leaves it null, so a result kept from before a fault must not be used after
    // it.
    hvtest::FakeProc* Proc() { return fake_.Proc(MSSQLStateOf(*db_)->dbproc); }

    // Declared before db_ and therefore destroyed after it: the connection still has its library
    // when it goes.
    hvtest::ScriptedDblib fake_;
    std::unique_ptr<CDBU> db_;
};

// The login fields are read from the login that SetUp's Connect filled, so nothing may connect
// before these checks: lastLogin and the server list would then describe the later connection as
// well.
TEST_F(MssqlStatements, ConnectLogsInWithTheSettingsAndRunsTheSettingsBatch)
{
    ASSERT_NE(nullptr, fake_.lastLogin);
    auto& names = fake_.lastLogin->names;
    EXPECT_EQ("agent", names[DBSETUSER]);
    EXPECT_EQ("pw", names[DBSETPWD]);
    EXPECT_EQ("support", names[DBSETDBNAME]);
    EXPECT_EQ("_CDBU_", names[DBSETAPP]);
    EXPECT_EQ("UTF-8", names[DBSETCHARSET]);
    EXPECT_FALSE(names[DBSETHOST].empty());
    EXPECT_EQ(DBVERSION_74, fake_.lastLogin->version);
    EXPECT_EQ(29, fake_.loginTime);
    EXPECT_EQ(120, fake_.queryTime);
    // The instance name is dropped once a port is set: "db1\SQLEXPRESS" with port 1500 is opened
    // as "db1:1500". A single entry also shows that the connect took one attempt.
    EXPECT_EQ((std::vector<std::string>{"db1:1500"}), fake_.servers);
    EXPECT_EQ(1, MSSQLStateOf(*db_)->utf8Active);
    EXPECT_EQ(Utf8ConnectionMarker(), Proc()->userData);
    EXPECT_EQ("SET TEXTSIZE 2147483647; SET ANSI_WARNINGS ON", Proc()->cmd);

    // A failing settings batch closes the new connection again.
    fake_.settingsFail = true;
    // A connection of its own, so that db_ stays open. The open itself works and only the batch
    // after it fails, which is why both dbproc and login must be null again afterwards.
    CDBU other(DBBackEndMSSQL);
    EXPECT_EQ(-1, other.Connect("db2"));
    EXPECT_STREQ(HV_MSSQL_TEXT_CONNECT_SETTINGS, other.lastErrorText);
    EXPECT_EQ(nullptr, MSSQLStateOf(other)->dbproc);
    EXPECT_EQ(nullptr, MSSQLStateOf(other)->login);
}

// Sends one value for each way of binding and checks the type, length and bytes of what arrives.
// The two long texts sit on either side of the limit: 4000 characters still go as SYBVARCHAR, 4001
// go as SYBNTEXT.
TEST_F(MssqlStatements, ValuesAreSentTypedThroughSpExecutesql)
{
    ScopedParamList params;
    ParamListAppendCStr(params.get(), std::string(4000, 'a').c_str());
    ParamListAppendCStr(params.get(), std::string(4001, 'b').c_str());
    ParamListAppendCStr(params.get(), "");
    ParamListAppendNumber(params.get(), ParamKindInt32, 0x1234567880000000LL);  // low half only
    ParamListAppendNumber(params.get(), ParamKindUInt32, 0xffffffff);
    // An unsigned 64-bit value travels as BIGINT with its bits unchanged, so 18446744073709551614
    // is given, and later read back, as -2.
    ParamListAppendNumber(params.get(), ParamKindUInt64, -2);
    ParamListAppendBytes(params.get(), ParamKindBinary, "\x00\x01", 2);
    fake_.queue.push_back(hvtest::CountResponse(1));
    ASSERT_EQ(1, db_->Update("UPDATE t SET a = ?, b = ?, c = ?, d = ?, e = ? WHERE f = ? AND g = ?", -1, params.get(),
                             nullptr));
    const hvtest::FakeSent& s = fake_.sent.back();
    ASSERT_TRUE(s.rpc);
    EXPECT_EQ("sp_executesql", s.text);
    // Seven values plus the two leading parameters of sp_executesql, the statement text and the
    // declarations. Value i is therefore found at s.params[i + 2].
    ASSERT_EQ(9u, s.params.size());
    // Only the empty text is wrapped. db-lib takes a length of 0 as NULL, so ISNULL(@P3,'') turns
    // it back into an empty string, which a NOT NULL column accepts.
    EXPECT_EQ("UPDATE t SET a = @P1, b = @P2, c = ISNULL(@P3,''), d = @P4, e = @P5 WHERE f = @P6 AND g = @P7",
              s.params[0].bytes);
    EXPECT_EQ("@P1 NVARCHAR(MAX), @P2 NVARCHAR(MAX), @P3 NVARCHAR(MAX), @P4 INT, @P5 BIGINT, @P6 BIGINT, "
              "@P7 VARBINARY(MAX)",
              s.params[1].bytes);
    struct Want {
        int type;
        DBINT length;
    } want[] = {{SYBVARCHAR, 4000}, {SYBNTEXT, 4001}, {SYBVARCHAR, 0}, {SYBINT4, -1},
                {SYBINT8, -1},      {SYBINT8, -1},    {SYBIMAGE, 2}};
    // The fixed-size numbers carry length -1, as db-lib expects for types whose size is known from
    // the type. Texts and binary values carry their byte count.
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(want[i].type, s.params[i + 2].type) << i;
        EXPECT_EQ(want[i].length, s.params[i + 2].dataLen) << i;
        EXPECT_EQ(-1, s.params[i + 2].maxLen) << i;
    }
    int32_t i32;
    memcpy(&i32, s.params[5].bytes.data(), 4);
    // The low half of 0x1234567880000000 is 0x80000000, which as a signed 32-bit number is
    // -2147483648. The upper half must not leak into the INT.
    EXPECT_EQ(static_cast<int32_t>(0x80000000u), i32);
    int64_t i64;
    memcpy(&i64, s.params[6].bytes.data(), 8);
    EXPECT_EQ(0xffffffffLL, i64);  // unsigned 32-bit widened with a zero high half
    memcpy(&i64, s.params[7].bytes.data(), 8);
    EXPECT_EQ(-2, i64);
    // The length is given explicitly because the first byte is zero; a plain C string would
    // compare as empty.
    EXPECT_EQ(std::string("\x00\x01", 2), s.params[8].bytes);
}

// Follows an insert through its three forms: with values, without values, and without a wanted id.
// Each form is checked by its statement text and by the count and id it returns.
TEST_F(MssqlStatements, InsertsReturnRowCountAndScopeIdentity)
{
    // With values: the batch ends with the id row; SCOPE_IDENTITY() is a numeric.
    ScopedParamList params;
    ParamListAppendCStr(params.get(), "caf\xc3\xa9");
    FakeResponse r = hvtest::CountResponse(1);
    // The script holds two results: the insert's own count, then a row with the new id and
    // @@ROWCOUNT. The id 9000000001 is above 4294967295, so a path that cut it to 32 bits would
    // show.
    r.results.push_back(hvtest::RowsResponse({{FakeValue::Numeric("9000000001"), FakeValue::Int4(1)}}).results[0]);
    fake_.queue.push_back(r);
    int64_t newId = -1;
    EXPECT_EQ(1, db_->Insert("INSERT INTO t (a, b) VALUES (?, 'caf\xc3\xa9')", -1, params.get(), &newId));
    EXPECT_EQ(9000000001, newId);
    // The literal with a non-ASCII letter gets an N prefix, without which SQL Server would read it
    // in the database's code page. The value itself needs none, as it is declared NVARCHAR.
    EXPECT_EQ("INSERT INTO t (a, b) VALUES (@P1, N'caf\xc3\xa9')\n;SELECT SCOPE_IDENTITY(), @@ROWCOUNT",
              fake_.Texts().back());

    // Without values: a plain batch with the scope reset in front.
    r = hvtest::CountResponse(1);
    r.results.push_back(hvtest::RowsResponse({{FakeValue::Int8(77), FakeValue::Int4(1)}}).results[0]);
    fake_.queue.push_back(r);
    EXPECT_EQ(1, db_->Insert("INSERT INTO t (a) VALUES (1)", -1, nullptr, &newId));
    EXPECT_EQ(77, newId);
    EXPECT_EQ("DECLARE @ot_db_scope_reset TABLE (n INT); INSERT INTO @ot_db_scope_reset (n) SELECT 0 WHERE 1 = 0; "
              "INSERT INTO t (a) VALUES (1)\n;SELECT SCOPE_IDENTITY(), @@ROWCOUNT",
              fake_.Texts().back());

    // Without newId: the first result's count, nothing appended.
    fake_.queue.push_back(hvtest::CountResponse(3));
    // The count of 3 comes straight from the first result. With a null newId there is no id row to
    // read, so the statement must reach the wire without the SELECT behind it.
    EXPECT_EQ(3, db_->Insert("INSERT INTO t (a) VALUES (?)", -1, params.get(), nullptr));
    EXPECT_EQ("INSERT INTO t (a) VALUES (@P1)", fake_.Texts().back());

    // A non-zero return status of the procedure is a failure.  Its text is the
    // newest history text, or the step's own text when the history is empty.
    FakeResponse bad = hvtest::CountResponse(1);
    bad.retStatus = 1;
    fake_.queue.push_back(bad);
    // Emptied so that the delete has no earlier text to take over and must use its own.
    FreeDBErrorHistory();
    EXPECT_EQ(-1, db_->Delete("DELETE FROM t WHERE a = ?", -1, params.get()));
    EXPECT_STREQ("DeletePrepared_mssql(): failed while draining results", db_->lastErrorText);
    fake_.queue.push_back(bad);
    // The delete's text is now the newest history entry, so the update reports that text although
    // it names another step. This is the other branch of the rule, not a mix-up in the expected
    // string.
    EXPECT_EQ(-1, db_->Update("UPDATE t SET a = ?", -1, params.get(), nullptr));
    EXPECT_STREQ("DeletePrepared_mssql(): failed while draining results", db_->lastErrorText);
}

// Calls both handlers directly, as db-lib would, and reads each resulting history entry. The error
// handler has to return INT_CANCEL, so that db-lib gives up the call and reports failure to its
// caller.
TEST_F(MssqlStatements, HandlersWriteTheirHistoryTexts)
{
    DBPROCESS* proc = static_cast<DBPROCESS*>(MSSQLStateOf(*db_)->dbproc);
    char text[] = "Read from the server failed";
    char os[] = "Connection reset by peer";
    EXPECT_EQ(INT_CANCEL, DblibErrorHandler(proc, 9, 20004, 104, text, os));
    HistoryEntry e = NewestHistory();
    EXPECT_EQ(kLogFail, e.level);
    EXPECT_EQ(20004, e.code);
    EXPECT_EQ("20004 Read from the server failed (OS 104: Connection reset by peer) [sev: 9]", e.text);
    // The handler leaves its mark in the process's user data, which previously held the UTF-8
    // marker.
    EXPECT_EQ(FaultedMarker(), Proc()->userData);

    struct MessageCase {
        int number;
        const char* server;
        const char* procedure;
        int line;
        int32_t level;
        const char* expected;
    } cases[] = {
        {5701, "db1", "", 1, kLogNote, "5701 text [Server: db1 Line: 1]"},
        {5703, "", "", 0, kLogNote, "5703 text"},
        {547, "", "trg", 0, kLogWarn, "547 text [ Procedure: trg]"},
        {50000, "db1", "p", 12, kLogWarn, "50000 text [Server: db1 Procedure: p Line: 12]"},
    };
    for (const MessageCase& c : cases) {
        char msg[] = "text";
        EXPECT_EQ(0, DblibMessageHandler(proc, c.number, 1, 0, msg, const_cast<char*>(c.server),
                                         const_cast<char*>(c.procedure), c.line));
        e = NewestHistory();
        EXPECT_EQ(c.expected, e.text);
        EXPECT_EQ(c.level, e.level);
        EXPECT_EQ(c.number, e.code);
    }

    // Long texts are cut (error text 532 bytes without a partial UTF-8 tail,
    // OS text 159, server name 40, message text 636).
    std::string longText = std::string(531, 'e') + "\xc3\xa9" + std::string(100, 'f');
    // The error text is 531 letters, then a two-byte character, so a cut at 532 bytes would keep
    // half of that character. Both its bytes go, and 531 letters remain.
    std::string longOs(300, 'o');
    DblibErrorHandler(nullptr, 2, 20050, 5, &longText[0], &longOs[0]);
    EXPECT_EQ("20050 " + std::string(531, 'e') + " (OS 5: " + std::string(159, 'o') + ") [sev: 2]",
              NewestHistory().text);
    std::string longMsg(700, 'm');
    std::string longServer(60, 's');
    DblibMessageHandler(nullptr, 1, 1, 0, &longMsg[0], &longServer[0], nullptr, 0);
    EXPECT_EQ("1 " + std::string(636, 'm') + " [Server: " + std::string(40, 's') + "]", NewestHistory().text);
}

// BeginStatement_mssql names the running connection and starts a fresh capture in the thread
// state. Of what the handlers then receive, the capture takes only real errors, and the first one
// wins over those that follow.
TEST_F(MssqlStatements, OnlyStatementErrorsOfTheRunningConnectionAreCaptured)
{
    DBPROCESS* proc = static_cast<DBPROCESS*>(MSSQLStateOf(*db_)->dbproc);
    BeginStatement_mssql(proc);
    DBThreadState* st = GetDBThreadState();
    char msg[] = "informational";
    DblibMessageHandler(proc, 5701, 1, 10, msg, nullptr, nullptr, 0);  // severity 10: history only
    char err[] = "info";
    DblibErrorHandler(proc, 1, 20099, 0, err, nullptr);  // severity 1
    DblibErrorHandler(proc, 5, 2401, 0, err, nullptr);   // a character-set notice
    EXPECT_EQ(0, st->mssqlErrorRecorded);
    EXPECT_EQ(0, st->mssqlServerMessage);
    EXPECT_EQ(0, st->mssqlDblibError);
    char bad[] = "Violation of constraint";
    DblibMessageHandler(proc, 547, 1, 16, bad, nullptr, nullptr, 0);
    char later[] = "later";
    DblibMessageHandler(proc, 2627, 1, 14, later, nullptr, nullptr, 0);
    EXPECT_EQ(1, st->mssqlErrorRecorded);
    EXPECT_STREQ("547 Violation of constraint", st->mssqlErrorText);  // the first one stays
    EXPECT_EQ(547, st->mssqlServerMessage);
}

// Runs each code through a whole statement: the scripted failure is raised, the update returns -1,
// and class, driver code and stored text are compared. A following good statement shows whether
// the connection was reopened.
TEST_F(MssqlStatements, FailureClassesFollowTheServerAndDblibCodes)
{
    struct Case {
        FakeRaise raise;
        int32_t failureClass;
        int32_t driverCode;
        int32_t lastCode;
        const char* lastText;  // null: the captured statement text
    } cases[] = {
        {{true, 1205, 13, "Transaction was deadlocked"}, DBFailureTransient, 1205, -1, nullptr},
        {{true, 1222, 16, "Lock request time out period exceeded."}, DBFailureTransient, 1222, -1, nullptr},
        {{true, 547, 16, "The INSERT statement conflicted"}, DBFailureOther, 547, -1, nullptr},
        {{true, 2628, 16, "String or binary data would be truncated"}, DBFailureValueTooLong, 2628, -1, nullptr},
        {{true, 8152, 16, "String or binary data would be truncated."}, DBFailureValueTooLong, 8152, -1, nullptr},
        {{false, 20004, 9, "Read from the server failed"}, DBFailureLost, 20004, 20004, HV_MSSQL_TEXT_LOST},
        {{false, 20006, 9, "Write to the server failed"}, DBFailureLost, 20006, 20006, HV_MSSQL_TEXT_LOST},
        {{false, 2402, 16, "Error converting characters"}, DBFailureLost, 2402, -1, HV_MSSQL_TEXT_CONVERSION},
        {{true, 8009, 16, "The incoming RPC stream is incorrect"}, DBFailureLost, 8009, -1, HV_MSSQL_TEXT_CONVERSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raise.number);
        // A stamp left by an earlier case would refuse this case's statement before it reached the
        // script.
        SetMSSQLReopenStampMs(0);
        fake_.queue.push_back(hvtest::FailResponse(c.raise));
        ScopedParamList params;
        ParamListAppendNumber(params.get(), ParamKindInt32, 1);
        EXPECT_EQ(-1, db_->Update("UPDATE t SET a = ?", -1, params.get(), nullptr));
        EXPECT_EQ(c.failureClass, ClassifyDBFailure(db_.get()));
        EXPECT_EQ(c.driverCode, db_->LastFailureDriverCode());
        // Three outcomes: server errors store -1 with the captured text, lost connections store
        // the db-lib code with a fixed text, and conversion faults store -1 with a text of their
        // own while still counting as lost.
        EXPECT_EQ(c.lastCode, db_->lastErrorCode);
        if (c.lastText)
            EXPECT_STREQ(c.lastText, db_->lastErrorText);
        else
            EXPECT_EQ(std::to_string(c.raise.number) + " " + c.raise.text, db_->lastErrorText);
        EXPECT_EQ(std::string(db_->lastErrorText), NewestHistory().text);
        // Any fault makes the next statement reopen first; then it runs.
        size_t opens = fake_.servers.size();
        EXPECT_EQ(0, db_->Update("UPDATE t SET a = 2", -1, nullptr, nullptr));
        // Only the lost class adds an open. After 1205 the server list keeps its length, while
        // after 20004 or 8009 it grows by one.
        EXPECT_EQ(opens + (c.failureClass == DBFailureLost ? 1 : 0), fake_.servers.size());
        EXPECT_EQ(DBFailureOther, ClassifyDBFailure(db_.get()));  // cleared by the good statement
    }
}

// Counts entries in fake_.servers to tell a refused statement from a failed attempt, as both
// return -1 with the same text. The stamp is shared, so a failure on db_ also holds back the
// second connection.
TEST_F(MssqlStatements, FailedReopenBlocksEveryConnectionForThreeSeconds)
{
    std::unique_ptr<CDBU> second = Open();
    fake_.Proc(MSSQLStateOf(*db_)->dbproc)->dead = true;
    fake_.Proc(MSSQLStateOf(*second)->dbproc)->dead = true;
    fake_.openFails = true;
    size_t opens = fake_.servers.size();
    EXPECT_EQ(-1, db_->Update("UPDATE t SET a = 1", -1, nullptr, nullptr));
    EXPECT_STREQ(HV_MSSQL_TEXT_REOPEN_FAILED, db_->lastErrorText);
    EXPECT_EQ(opens + 1, fake_.servers.size());
    EXPECT_NE(0u, MSSQLReopenStampMs());
    EXPECT_EQ(nullptr, MSSQLStateOf(*db_)->dbproc);

    // Within the window neither connection tries again.
    fake_.openFails = false;
    // The library would accept an open again by now, so these two failures can only come from the
    // stamp.
    EXPECT_EQ(-1, second->Update("UPDATE t SET a = 1", -1, nullptr, nullptr));
    EXPECT_EQ(-1, db_->Update("UPDATE t SET a = 1", -1, nullptr, nullptr));
    EXPECT_STREQ(HV_MSSQL_TEXT_REOPEN_FAILED, second->lastErrorText);
    EXPECT_EQ(opens + 1, fake_.servers.size());

    // Once the window has passed the reopen succeeds and clears the stamp.
    SetMSSQLReopenStampMs(MSSQLReopenStampMs() - HV_MSSQL_REOPEN_WINDOW_MS);
    EXPECT_EQ(0, db_->Update("UPDATE t SET a = 1", -1, nullptr, nullptr));
    EXPECT_EQ(0u, MSSQLReopenStampMs());
    // One more open, made by db_ alone. The second connection has not been used since and is still
    // closed or dead.
    EXPECT_EQ(opens + 2, fake_.servers.size());
    EXPECT_EQ(Utf8ConnectionMarker(), Proc()->userData);

    // A conversion fault reopens too, with its own text when that fails.
    fake_.queue.push_back(hvtest::FailResponse({true, 8009, 16, "bad stream"}));
    EXPECT_EQ(-1, db_->Update("UPDATE t SET a = 1", -1, nullptr, nullptr));
    // The mark tells the next reopen which fault came before it, and so which text to store if
    // that reopen fails.
    EXPECT_EQ(ConversionFaultMarker(), Proc()->userData);
    fake_.openFails = true;
    EXPECT_EQ(-1, db_->Update("UPDATE t SET a = 1", -1, nullptr, nullptr));
    EXPECT_STREQ(HV_MSSQL_TEXT_REOPEN_CONVERSION_FAILED, db_->lastErrorText);
}

// The capture belongs to the thread, not to the connection, so the callback's update starts a
// capture of its own while the select is still running. The select must have put its error aside
// or it would end without one.
TEST_F(MssqlStatements, SelectKeepsItsCapturedErrorAcrossCallbackStatements)
{
    std::unique_ptr<CDBU> other = Open();
    // The server reports an error but still delivers rows; the callback runs a
    // statement of its own on another connection of the same thread.
    FakeResponse rows = hvtest::RowsResponse({{FakeValue::Int4(1)}, {FakeValue::Int4(2)}});
    rows.raise.push_back({true, 245, 16, "Conversion failed"});
    fake_.queue.push_back(rows);
    struct Context {
        CDBU* other;
        int calls;
    } context{other.get(), 0};
    auto callback = [](void* c, void*, int32_t, int32_t) -> int {
        auto* ctx = static_cast<Context*>(c);
        ctx->calls++;
        ctx->other->Update("UPDATE u SET b = 1", -1, nullptr, nullptr);
        return 0;
    };
    // The result is -1 although both rows were delivered: an error raised during the select
    // outweighs its rows.
    EXPECT_EQ(-1, db_->Select("SELECT a FROM t", -1, nullptr, callback, &context));
    EXPECT_EQ(2, context.calls);
    EXPECT_EQ("245 Conversion failed", std::string(db_->lastErrorText));
    EXPECT_EQ(245, db_->LastFailureDriverCode());
}

// The three results are -1 for a table that is already there, 0 for one just made and 1 for a
// failure. Callers therefore cannot treat a negative result as an error here.
TEST_F(MssqlStatements, CreateTableChecksExistenceFirst)
{
    const char* create = "CREATE TABLE helvn_s_x (   xid  BIGINT NOT NULL IDENTITY PRIMARY KEY ) ;";
    const char* exists = "SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'helvn_s_x';";
    fake_.queue.push_back(hvtest::RowsResponse({{FakeValue::Text("helvn_s_x")}}));
    size_t sent = fake_.sent.size();
    EXPECT_EQ(-1, db_->CreateTableIfMissing(create, -1, exists, -1));
    // One statement was sent, the check. The create must not follow when the check returns a row.
    EXPECT_EQ(sent + 1, fake_.sent.size());

    fake_.queue.push_back(hvtest::RowsResponse({}));
    fake_.queue.push_back(hvtest::CountResponse(-1));
    EXPECT_EQ(0, db_->CreateTableIfMissing(create, -1, exists, -1));
    EXPECT_EQ(create, fake_.Texts().back());

    fake_.queue.push_back(hvtest::RowsResponse({}));
    // The check finds nothing and the create then meets an existing table, as happens when another
    // client makes it in between. That counts as a failure, not as "already there".
    fake_.queue.push_back(hvtest::FailResponse({true, 2714, 16, "There is already an object named 'helvn_s_x'"}));
    EXPECT_EQ(1, db_->CreateTableIfMissing(create, -1, exists, -1));
    EXPECT_STREQ("2714 There is already an object named 'helvn_s_x'", db_->lastErrorText);
    EXPECT_EQ(DBFailureOther, ClassifyDBFailure(db_.get()));  // no failure class left behind
    EXPECT_EQ(nullptr, GetDBThreadState()->failedConnection);

    // The existence check itself failing.
    FakeResponse broken = hvtest::RowsResponse({});
    broken.resultsFailAt = 0;
    fake_.queue.push_back(broken);
    // With the history empty, the stored text has to be the step's own.
    FreeDBErrorHistory();
    EXPECT_EQ(1, db_->CreateTableIfMissing(create, -1, exists, -1));
    EXPECT_STREQ("CreateTable_mssql(): dbresults() failed on the existence check", db_->lastErrorText);
}

// Does not use the fixture, whose SetUp would connect first. A copy of the call table gets a
// failing dbinit, and the constructor alone must report the failure while still setting the
// default port.
TEST(MssqlLibrary, FailedDbinitLeavesItsTextAndNoStartedLibrary)
{
    hvtest::ScriptedDblib fake;
    DblibCalls calls = *DblibApi();
    calls.dbinit = []() -> RETCODE { return FAIL; };
    SetDblibApiForTesting(&calls);
    {
        CDBU db(DBBackEndMSSQL);
        EXPECT_STREQ(HV_MSSQL_TEXT_DBINIT, db.lastErrorText);
        EXPECT_EQ(-1, db.lastErrorCode);
        EXPECT_EQ(1433u, db.port);
        EXPECT_EQ(0, IsDBLibraryStarted(DBBackEndMSSQL));
    }
    // Comes after the inner block, so that db is destroyed while the call table it was made with
    // is still installed.
    SetDblibApiForTesting(nullptr);
}

}  // namespace
