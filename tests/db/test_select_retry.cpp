// The select retry rule on a real SQLite connection.  Failures are produced
// inside SQLite itself: a SQL function registered on the store's connection
// fails a row with a chosen result code (5 busy is a transient conflict, 1 an
// ordinary error) after the first rows were appended.  The whole-table reads
// and stored-row checks run on SQLite and on MariaDB.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "db/hv_db_failure.h"
#include "db/hv_row_types.h"
#include "db/hv_select_retry.h"
#include "db/hv_sqlite_backend.h"
#include "tests/support/hv_schema_test_db.h"
#include "tests/support/hv_store_backends.h"

namespace {

using hvtest::SchemaTestDb;

// Makes a select fail partway through its rows and checks what the retry code returns, logs and
// leaves in the caller's list. A test sets the plan, FailAfter reads it for each row SQLite
// evaluates and counts it down, and CollectLine gathers the log lines in a global list. The
// SelectRetry fixture connects these parts and starts with a list that already holds rows, so
// leftovers of a failed attempt would be seen. The SelectRows tests need no injected failures and
// run on each store back end.
struct FailPlan {
    int code = SQLITE_BUSY;
    int failuresLeft = 0;  // rows past the limit fail while this is above 0
    // Counts calls that succeed as well as those that fail, so 0 proves that the statement never
    // got as far as a row.
    int calls = 0;
};

// hv_fail_after(x, n): x, or a failure with the plan's code when x > n.
void FailAfter(sqlite3_context* ctx, int, sqlite3_value** args)
{
    FailPlan* plan = static_cast<FailPlan*>(sqlite3_user_data(ctx));
    plan->calls++;
    if (sqlite3_value_int(args[0]) > sqlite3_value_int(args[1]) && plan->failuresLeft > 0) {
        // Counts one failure for each failed statement, since the error ends it. The tests read
        // the number of attempts from this: 2 falling to 1 means a single attempt.
        plan->failuresLeft--;
        sqlite3_result_error(ctx, "injected", -1);
        // Must come after sqlite3_result_error, which sets the code to SQLITE_ERROR; in the other
        // order the chosen code would be lost.
        sqlite3_result_error_code(ctx, plan->code);
        return;
    }
    sqlite3_result_int(ctx, sqlite3_value_int(args[0]));
}

// Global because the log sink is a plain function pointer and has no argument through which a test
// object could be passed.
std::vector<std::string> g_lines;
int CollectLine(const char* text)
{
    g_lines.push_back(text);
    return 0;
}

class SelectRetry : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(db_.Ok());
        ASSERT_EQ(db_.Store()->CreateSchema(nullptr, nullptr), 0);
        // The display order runs against the ids, from 4 down to 1, so the two orders cannot be
        // confused.
        ASSERT_TRUE(db_.Exec("DELETE FROM helvn_s_dept; INSERT INTO helvn_s_dept VALUES (1, 0, 0, 'a', '', 4, 0), "
                             "(2, 0, 0, 'b', '', 3, 0), (3, 0, 0, 'c', '', 2, 0), (4, 0, 0, 'd', '', 1, 0)"));
        // SQLite keeps the address of plan_, so a test can change the plan after the registration.
        // The function exists only on this connection, which is the one the selects must use.
        ASSERT_EQ(sqlite3_create_function(static_cast<sqlite3*>(SQLiteStateOf(*db_.Db())->handle), "hv_fail_after", 2,
                                          SQLITE_UTF8, &plan_, &FailAfter, nullptr, nullptr),
                  SQLITE_OK);
        // Rows 1 and 2 arrive, row 3 fails.
        AssignCStringToBuffer(&statement_,
                              "SELECT deptid, adddate, isnotactive, deptname, deptdesc, displayorder, "
                              "deptflags FROM helvn_s_dept WHERE hv_fail_after(deptid, 2) > 0 ORDER BY deptid;");
        // Five rows are in the list before a select runs; a failed one must leave exactly these.
        for (int i = 0; i < 5; i++)
            AssignCStringToBuffer(&AppendDeptRow(&list_)->deptname, ("kept" + std::to_string(i)).c_str());
        // Lines of an earlier test are dropped, and the sink is set last so that messages from
        // creating the schema are not counted.
        g_lines.clear();
        SetDBLogSink(&CollectLine);
    }
    void TearDown() override
    {
        SetDBLogSink(nullptr);
        // The flag lives in the thread's state, not in the fixture, so a value left at 1 would
        // turn off retries in later tests.
        GetDBThreadState()->noRetry = 0;
        FreeDeptRowList(&list_);
        statement_.Release();
    }

    // Gives a negative number on failure, otherwise the number of rows this select appended, not
    // the length of the list.
    int32_t Select() { return SelectRowsWithRetry<DeptRow>(db_.Db(), &statement_, none_.get(), &list_); }
    std::vector<std::string> Names()
    {
        std::vector<std::string> n;
        for (DeptRowNode* r = list_.first; r; r = r->next) n.push_back(r->deptname.CStr());
        return n;
    }

    SchemaTestDb db_;
    FailPlan plan_;
    TextBuffer statement_ = {};
    ScopedParamList none_;
    DeptRowList list_;
    const std::vector<std::string> kept_ = {"kept0", "kept1", "kept2", "kept3", "kept4"};
};

TEST_F(SelectRetry, FailingTwiceLeavesTheListAsItWas)
{
    // Both attempts fail at row 3, taking the count from 2 to 0. A third attempt would find no
    // failure left and return 4.
    plan_.failuresLeft = 2;
    DeptRowNode* first = list_.first;
    EXPECT_LT(Select(), 0);
    EXPECT_EQ(plan_.failuresLeft, 0) << "the transient conflict was retried once";
    EXPECT_EQ(Names(), kept_);
    // The same first node shows that the list was left in place, not emptied and rebuilt with
    // equal names.
    EXPECT_EQ(list_.first, first);
    EXPECT_EQ(list_.count, 5);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_NE(g_lines[0].find("DB select refused: the database reported a transient conflict (error 5)"),
              std::string::npos)
        << g_lines[0];
}

TEST_F(SelectRetry, SuccessfulRetryAppendsOnlyItsOwnRows)
{
    // The first attempt fails after rows 1 and 2, and the retry reads all four. The result is 4
    // and the list grows from 5 to 9; rows kept from the first attempt would make a and b appear
    // twice.
    plan_.failuresLeft = 1;
    EXPECT_EQ(Select(), 4);
    std::vector<std::string> expected = kept_;
    for (const char* n : {"a", "b", "c", "d"}) expected.push_back(n);
    EXPECT_EQ(Names(), expected);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[1], "DB select retried once after a transient conflict - succeeded");
}

TEST_F(SelectRetry, OnlyTransientConflictsAreRetriedAndNotUnderNoRetry)
{
    struct Case {
        int code;
        int noRetry;
    } cases[] = {{SQLITE_BUSY, 1}, {SQLITE_ERROR, 0}, {SQLITE_CONSTRAINT, 0}};
    // The first case is a transient code with retries turned off; the other two are codes that are
    // not retried even when retries are allowed.
    for (const Case& c : cases) {
        plan_.code = c.code;
        // Two failures are allowed each time, so a wrong retry would use up the second one and
        // leave 0 instead of 1.
        plan_.failuresLeft = 2;
        GetDBThreadState()->noRetry = c.noRetry;
        EXPECT_LT(Select(), 0) << c.code;
        EXPECT_EQ(plan_.failuresLeft, 1) << "one attempt only for code " << c.code;
        EXPECT_EQ(Names(), kept_);
    }
}

TEST_F(SelectRetry, MissingInputsSendNothing)
{
    TextBuffer failed = {};
    // Puts the buffer into its failed state, as a statement that could not be built would be; it
    // must be refused just like a null one.
    failed.FailAndFree();
    EXPECT_EQ(SelectRowsWithRetry<DeptRow>(db_.Db(), &failed, none_.get(), &list_), -1);
    EXPECT_EQ(SelectRowsWithRetry<DeptRow>(nullptr, &statement_, none_.get(), &list_), -1);
    EXPECT_EQ(SelectRowsWithRetry<DeptRow>(db_.Db(), nullptr, none_.get(), &list_), -1);
    EXPECT_EQ(SelectRowsWithRetry<DeptRow>(db_.Db(), &statement_, none_.get(), nullptr), -1);
    // The table has rows, so running the statement even once would have called the function.
    EXPECT_EQ(plan_.calls, 0);
    EXPECT_TRUE(g_lines.empty());
    EXPECT_EQ(list_.count, 5);
}

template <class B> class SelectRows : public hvtest::StoreBackendTest<B> {
protected:
    void SetUp() override
    {
        hvtest::StoreBackendTest<B>::SetUp();
        // A skip or a failed assertion in the base SetUp only returns from that function, so it
        // has to be checked here before the database is used.
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        ASSERT_EQ(this->Db().Store()->CreateSchema(nullptr, nullptr), 0);
        ASSERT_TRUE(
            this->Db().Exec("DELETE FROM helvn_s_dept; INSERT INTO helvn_s_dept VALUES (1, 0, 0, 'a', '', 4, 0), "
                            "(2, 0, 0, 'b', '', 3, 0), (3, 0, 0, 'c', '', 2, 0), (4, 0, 0, 'd', '', 1, 0)"));
    }
};
TYPED_TEST_SUITE(SelectRows, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(SelectRows, WholeTableReadsComeInKeyOrder)
{
    DeptRowList list;
    EXPECT_EQ(SelectAllRows<DeptRow>(this->Db().Db(), " ORDER BY deptid ASC;", &list), 4);
    std::vector<std::string> names;
    for (DeptRowNode* r = list.first; r; r = r->next) names.push_back(r->deptname.CStr());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
    ASSERT_NE(list.first, nullptr);
    // Department a has the highest display order, so this also shows that the rows came by key;
    // sorting by display order would put d first.
    EXPECT_EQ(list.first->displayorder, 4);
    FreeDeptRowList(&list);
}

TYPED_TEST(SelectRows, StoredRowChecksReportTheFirstId)
{
    auto& db = this->Db();
    ScopedParamList params;
    TextBuffer s = {};
    // 77 is a marker that shows whether a call wrote to the id.
    uint64_t id = 77;

    AssignCStringToBuffer(&s, "SELECT kbcatid, adddate, parentid, displayorder, name, isinternal, isnotactive FROM "
                              "helvn_s_kbcategory WHERE name = ?;");
    ParamListAppendCStr(params.get(), "General");
    EXPECT_EQ(RecheckKBCategoryRow(db.Db(), &s, params.get(), &id), 1);
    EXPECT_EQ(id, std::stoull(db.Value("SELECT kbcatid FROM helvn_s_kbcategory")));

    id = 77;
    // The statement has one placeholder, so the old value must go before the next is appended.
    ParamListFree(params.get());
    ParamListAppendCStr(params.get(), "No such category");
    EXPECT_EQ(RecheckKBCategoryRow(db.Db(), &s, params.get(), &id), 0);
    // When no row matches, the id keeps the caller's value.
    EXPECT_EQ(id, 77u);

    // A first row whose id reads 0.
    AssignCStringToBuffer(&s, "SELECT 0, 0, 0, 0, '', 0, 0;");
    // The result is 0, as for no match, but the id was overwritten: 77 became 0. A caller can
    // therefore not rely on the id being unchanged when the result is 0.
    EXPECT_EQ(RecheckKBCategoryRow(db.Db(), &s, nullptr, &id), 0);
    EXPECT_EQ(id, 0u);

    AssignCStringToBuffer(&s, "SELECT nothing FROM nowhere;");
    // A statement the database rejects and a missing connection both give -1, which keeps errors
    // apart from the 0 for no match.
    EXPECT_EQ(RecheckQueryRow(db.Db(), &s, nullptr, &id), -1);
    EXPECT_EQ(RecheckQueryRow(nullptr, &s, nullptr, &id), -1);
    s.Release();
}

}  // namespace
