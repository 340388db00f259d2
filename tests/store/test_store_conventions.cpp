// Store conventions on SQLite files and MariaDB: texts cut at a character
// boundary, the insert that re-checks after a lost connection (every reason it
// can give, through the fault seam), and the requester reads.
#include <gtest/gtest.h>

#include <string>

#include "db/hv_param_builders.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "store/hv_store_statements.h"
#include "store/hv_store_types.h"
#include "tests/support/hv_fault_store_test.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::FaultRule;

// Counted with LinesEqual as a whole line, so a change to the wording of the store's log line has
// to be made here too.
const char kAlreadyStored[] =
    "DB insert: the row was already stored before the connection was lost - not inserted again";

TEST(StoreText, NamesCutAtACharacterBoundary)
{
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct Case {
        const char* name;
        std::string text;
        // Bytes kept out of the text when the limit is 624. With 622 letters in front, the euro
        // sign fills bytes 623 to 625 and would be split, so the cut falls back to 622. With 621
        // in front it ends exactly at 624 and stays.
        size_t expected;
    } cases[] = {
        {"byte 624 inside a 3-byte character", std::string(622, 'a') + euro + std::string(75, 'b'), 622},
        {"byte 624 ends a 3-byte character", std::string(621, 'a') + euro + std::string(76, 'b'), 624},
        {"byte 624 an ASCII letter", std::string(700, 'a'), 624},
        {"short enough", std::string(624, 'a'), 624},
    };
    for (const Case& c : cases) {
        TextBuffer source = {}, out = {};
        source.Assign(c.text.data(), static_cast<int32_t>(c.text.size()));
        CopyTextCut(&out, &source, kStoreNameLimit);
        // Building the result from out.length as well as the bytes makes a wrong length fail even
        // when the text in front of the terminator is right.
        EXPECT_EQ(c.text.substr(0, c.expected), std::string(out.CStr(), static_cast<size_t>(out.length))) << c.name;
        source.Release();
        out.Release();
    }
}

template <class B> class StoreConventions : public hvtest::FaultStoreTest<B> {
protected:
    // Inserts one event row of ticket 42 through InsertWithRecheck; check null
    // means "no re-check select".
    uint64_t InsertEvent(int32_t* reason, StoredRowCheckFunc check = &RecheckQueryEventRow)
    {
        // The row carries the same qid and adddate that the re-check select below filters on. That
        // pair is how a row stored before the connection was lost is recognised.
        QueryEventRow row;
        ClearQueryEventRow(&row);
        row.qid = 42;
        row.adddate = 1773617400;
        row.eventcode = 100;
        ScopedTextBuffer sql;
        BuildRowInsertSql(TableDescOf<QueryEventRow>(), sql.get());
        ScopedParamList params;
        EXPECT_EQ(0, BuildInsertParamsOf(params.get(), &row));
        // The re-check is prepared before the insert and handed over with it, so InsertWithRecheck
        // can run it by itself after a loss. The two numbers are added in the order of the
        // question marks: qid, then adddate.
        SelectContext recheck;
        InitSelectContext(&recheck);
        BuildRowSelectSql(TableDescOf<QueryEventRow>(), &recheck.statement);
        recheck.statement.AppendCStr(" WHERE qid = ? AND adddate = ? ORDER BY qeid DESC;");
        ParamListAppendNumber(&recheck.params, ParamKindUInt64, 42);
        ParamListAppendNumber(&recheck.params, ParamKindUInt64, 1773617400);
        // The select is built in either case; a null pointer here is what tells InsertWithRecheck
        // that there is no re-check.
        recheck.storedRowCheck = check;
        uint64_t id = InsertWithRecheck(this->Connection(), sql.CStr(), params.get(), &recheck, reason);
        // The id is a plain number and the reason was written through the caller's pointer, so
        // neither depends on the context freed here.
        FreeSelectContext(&recheck);
        return id;
    }
};
TYPED_TEST_SUITE(StoreConventions, hvtest::StoreBackends, hvtest::StoreBackendNames);

// A stored-row check that finds a row whose id reads 0.
int32_t RowWithIdZero(CDBU*, TextBuffer*, ParamList*, uint64_t* id)
{
    *id = 0;
    // The same answer as a successful check, but with an id that cannot be used. The case below
    // expects reason 6 after one insert: the store may not take this for "no row" and insert
    // again.
    return 0;
}

TYPED_TEST(StoreConventions, InsertWithRecheckReasons)
{
    // These prefixes select the statements that the fault rules hit. The second has to match the
    // start of the select that BuildRowSelectSql makes for the event table, or the re-check faults
    // would not fire.
    const std::string insert = "INSERT INTO helvn_s_queryevent";
    const std::string recheck = "SELECT qeid";
    struct Case {
        const char* name;
        std::vector<FaultRule> rules;
        StoredRowCheckFunc check;
        bool stored;      // an id comes back
        int32_t reason;   // when not
        int rows;         // event rows afterwards
        int inserts;      // insert statements sent
        int alreadyLine;  // the "already stored" line
    };
    // The defaults hit the first matching statement once. Occurrence 2 leaves the first insert to
    // another rule and hits the repeat; times 2 hits two matching statements in a row.
    auto rule = [](FaultKind kind, const std::string& prefix, FaultAction action, int occurrence = 1, int times = 1,
                   int32_t code = 0) {
        FaultRule r;
        r.kind = kind;
        r.sqlPrefix = prefix;
        r.action = action;
        r.occurrence = occurrence;
        r.times = times;
        r.driverCode = code;
        return r;
    };
    // The inserts column counts statements sent, including those that a fault kept from running.
    // "Lost before storing" therefore has 2 inserts but 1 row. Reason 6 is expected where a lost
    // connection leaves no usable answer, 2 where the last attempt met a conflict, and 3 where the
    // insert was refused.
    const Case cases[] = {
        {"no fault", {}, &RecheckQueryEventRow, true, 0, 1, 1, 0},
        {"lost after the row was stored: the re-check finds it",
         {rule(FaultKind::Insert, insert, FaultAction::RunThenLose)},
         &RecheckQueryEventRow,
         true,
         0,
         1,
         1,
         1},
        {"lost before storing: one more insert",
         {rule(FaultKind::Insert, insert, FaultAction::LoseUnrun)},
         &RecheckQueryEventRow,
         true,
         0,
         1,
         2,
         0},
        {"lost, no re-check select",
         {rule(FaultKind::Insert, insert, FaultAction::LoseUnrun)},
         nullptr,
         false,
         6,
         0,
         1,
         0},
        {"lost, the re-check fails twice",
         {rule(FaultKind::Insert, insert, FaultAction::LoseUnrun),
          rule(FaultKind::Select, recheck, FaultAction::LoseUnrun, 1, 2)},
         &RecheckQueryEventRow,
         false,
         6,
         0,
         1,
         0},
        {"lost, the re-check finds a row whose id reads 0",
         {rule(FaultKind::Insert, insert, FaultAction::LoseUnrun)},
         &RowWithIdZero,
         false,
         6,
         0,
         1,
         0},
        {"lost twice",
         {rule(FaultKind::Insert, insert, FaultAction::LoseUnrun, 1, 2)},
         &RecheckQueryEventRow,
         false,
         6,
         0,
         2,
         0},
        {"lost, then a conflict on the repeat (no second retry)",
         {rule(FaultKind::Insert, insert, FaultAction::LoseUnrun),
          rule(FaultKind::Insert, insert, FaultAction::Transient, 2)},
         &RecheckQueryEventRow,
         false,
         2,
         0,
         2,
         0},
        {"conflict twice",
         {rule(FaultKind::Insert, insert, FaultAction::Transient, 1, 2)},
         &RecheckQueryEventRow,
         false,
         2,
         0,
         2,
         0},
        {"conflict once, stored on the retry",
         {rule(FaultKind::Insert, insert, FaultAction::Transient)},
         &RecheckQueryEventRow,
         true,
         0,
         1,
         2,
         0},
        {"refused",
         {rule(FaultKind::Insert, insert, FaultAction::DriverCode, 1, 1, 1062)},
         &RecheckQueryEventRow,
         false,
         3,
         0,
         1,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases insert the same qid and adddate. A row left by an earlier case would be found
        // by the next re-check and make a lost insert look stored.
        ASSERT_TRUE(this->Db().Exec(TypeParam::EmptyTableSql("helvn_s_queryevent")));
        this->Faults().Clear();
        this->ClearLines();
        for (const FaultRule& r : c.rules) this->Faults().Add(r);
        // Starts at a value that no case expects, so a success has to write 0 and not merely leave
        // the reason alone.
        int32_t reason = -1;
        uint64_t id = this->InsertEvent(&reason, c.check);
        EXPECT_EQ(c.stored, id != 0);
        EXPECT_EQ(c.stored ? 0 : c.reason, reason);
        EXPECT_EQ(c.rows, this->Db().Count("helvn_s_queryevent"));
        // The table holds one row at this point, so MAX(qeid) is its id. In the case that runs and
        // then loses the connection, this proves that the re-check returned the id of the stored
        // row.
        if (c.stored) EXPECT_EQ(std::to_string(id), this->Db().Value("SELECT MAX(qeid) FROM helvn_s_queryevent"));
        EXPECT_EQ(c.inserts, this->Faults().Count(FaultKind::Insert, insert));
        EXPECT_EQ(c.alreadyLine, this->LinesEqual(kAlreadyStored));
    }
}

TYPED_TEST(StoreConventions, RequesterReads)
{
    // Written with plain SQL and not through ticket creation, which would store the login address
    // in lower case. The mixed-case address is what makes the next two lookups differ.
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_asker (adddate, isnotactive, firstname, lastname, adesc, "
                                "loginemail, displayorder, aflags) "
                                "VALUES (1, 0, 'Ann', 'Lee', '', 'Ann@X.org', 0, 0)"));
    uint64_t aid = 0;
    EXPECT_EQ(1, this->Store()->ListAskersByLoginEmail("Ann@X.org", &aid));
    EXPECT_NE(0u, aid);

    // Nothing is folded to lower case: another letter case finds nothing.
    uint64_t other = 99;
    EXPECT_EQ(0, this->Store()->ListAskersByLoginEmail("ann@x.org", &other));
    // The variable started at 99, so a miss has to write 0 over it and not leave the old value.
    EXPECT_EQ(0u, other);

    AskerRow row;
    ClearAskerRow(&row);
    EXPECT_EQ(1, this->Store()->ReadAskerById(&row, nullptr, aid));
    EXPECT_STREQ("Lee", row.lastname.CStr());
    // The row is passed to ReadAskerById again further down, so its strings are released first.
    FreeAskerRowStrings(&row);
    TextBuffer email = {};
    EXPECT_EQ(1, this->Store()->GetAskerLoginEmail(aid, &email));
    EXPECT_STREQ("Ann@X.org", email.CStr());
    EXPECT_EQ(0, this->Store()->GetAskerLoginEmail(aid + 1, &email));
    email.Release();

    // Id 0 and an empty address answer 0 without a statement.
    this->Faults().Clear();
    EXPECT_EQ(0, this->Store()->ReadAskerById(&row, nullptr, 0));
    EXPECT_EQ(0, this->Store()->ListAskersByLoginEmail("", &aid));
    // The counters were cleared just before the two calls, so a statement from either of them
    // would show here.
    EXPECT_EQ(0, this->Faults().Count(FaultKind::Any, ""));

    // A failed read answers -1.
    FaultRule fail;
    fail.kind = FaultKind::Select;
    fail.action = FaultAction::DriverCode;
    fail.driverCode = 1146;
    // With 0 the rule is not used up by its first hit; both reads below have to fail.
    fail.times = 0;
    this->Faults().Add(fail);
    // The id must not be 0 here, because 0 is answered without a statement and the fault would
    // never be reached. The result -1 keeps a failed read apart from 0, which means that no row
    // was found.
    EXPECT_EQ(-1, this->Store()->ReadAskerById(&row, nullptr, 1));
    EXPECT_EQ(-1, this->Store()->ListAskersByLoginEmail("Ann@X.org", &aid));
}

}  // namespace
