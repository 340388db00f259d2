// The schema pass on SQLite files and on MariaDB: a fresh database gets every
// table, index and seed row; a second pass changes nothing; missing seed rows
// come back by their identifying values. Where failures are counted is shown
// on SQLite, whose blocking statements are its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hv_sealing.h"
#include "db/hv_row_types.h"
#include "db/hv_schema_upgrade.h"
#include "tests/support/hv_schema_test_db.h"
#include "tests/support/hv_store_backends.h"

namespace {

using hvtest::SchemaTestDb;
using Rows = std::vector<std::vector<std::string>>;

// Both counts are always requested and only handed on when the caller wants them. They start at
// -1, so a pass that fails to set them cannot look like a pass with 0 tables or 0 failures.
template <class Db> int32_t RunPass(Db& db, int32_t* created = nullptr, int32_t* failures = nullptr)
{
    int32_t c = -1, f = -1;
    int32_t rc = db.Store()->CreateSchema(&c, &f);
    if (created) *created = c;
    if (failures) *failures = f;
    return rc;
}

template <class Db> long long TotalRows(Db& db)
{
    // Covers the tables of kHvTables only; a table outside that list does not show up in the sum.
    long long n = 0;
    for (const TableDesc& t : kHvTables) n += db.Count(t.name);
    return n;
}

template <class B> class SchemaCreate : public hvtest::StoreBackendTest<B> {
};
// Runs the typed tests on each back end. The plain TEST further down uses SQLite directly, because
// its blocking statements work only there.
TYPED_TEST_SUITE(SchemaCreate, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(SchemaCreate, FreshDatabaseGetsTablesIndexesAndSeedRows)
{
    auto& db = this->Db();
    int32_t created, failures;
    EXPECT_EQ(RunPass(db, &created, &failures), 0);
    // The number is written out on purpose: adding a table means changing it here and in the tests
    // below that expect 66 and 62.
    EXPECT_EQ(created, 67);
    EXPECT_EQ(failures, 0);
    // Asks the database itself, so the result does not depend on the count that the pass reports.
    EXPECT_EQ(db.Value(TypeParam::ProductTableCountSql()), "67");
    // The whole list is compared, so an extra index fails the test just as a missing one does.
    EXPECT_EQ(db.Query(TypeParam::IndexNamesSql()), (Rows{{"helvn_ix_attachment_qid"},
                                                          {"helvn_ix_attachmentblock_attachid"},
                                                          {"helvn_ix_chatsession_vistoken"},
                                                          {"helvn_ix_emailsent_qid"},
                                                          {"helvn_ix_message_qid"},
                                                          {"helvn_ix_queryevent_qid"}}));

    struct Seeded {
        const char* table;
        long long rows;
    } seeded[] = {
        {"helvn_s_dept", 1},
        {"helvn_s_priority", 5},
        {"helvn_s_status", 10},
        {"helvn_s_cfield_groupname", 1},
        {"helvn_s_channel_email", 1},
        {"helvn_s_autoreply", 1},
        {"helvn_s_slalot", 1},
        {"helvn_s_slacond", 5},
        {"helvn_s_slasched", 1},
        {"helvn_s_dept_sla", 1},
        {"helvn_s_kbcategory", 1},
        {"helvn_s_kbarticle", 1},
        {"helvn_s_cannedreplyfolder", 1},
        {"helvn_s_cannedreply", 3},
        {"helvn_s_aihook", 3},
        {"helvn_s_authconf", 1},
        {"helvn_s_branding", 1},
    };
    // The list adds up to 38 rows. Comparing that with the total over all tables also catches
    // seeds in tables that are not listed, without naming each empty table.
    long long seededTotal = 0;
    for (const Seeded& s : seeded) {
        EXPECT_EQ(db.Count(s.table), s.rows) << s.table;
        seededTotal += s.rows;
    }
    EXPECT_EQ(TotalRows(db), seededTotal) << "rows in a table that has no seeds";

    EXPECT_EQ(
        db.Query("SELECT name, displayorder, weight, isnotactive, colorcode FROM helvn_s_priority ORDER BY weight"),
        (Rows{{"Low", "1", "10", "0", ""},
              {"Medium", "2", "20", "0", ""},
              {"High", "3", "30", "0", ""},
              {"Urgent", "4", "40", "0", ""},
              {"Emergency", "5", "50", "0", ""}}));
    // Sorted by code because displayorder is not unique: 6 and 7 each occur twice, which would
    // leave the order of those rows open.
    EXPECT_EQ(db.Query("SELECT name, displayorder, code FROM helvn_s_status ORDER BY code"),
              (Rows{{"Opened", "1", "100"},
                    {"Assigned", "2", "200"},
                    {"In Progress", "3", "300"},
                    {"On Hold", "4", "400"},
                    {"Awaiting Reply", "5", "500"},
                    {"Resolved", "6", "600"},
                    {"Abandoned", "6", "700"},
                    {"Closed (Resolved)", "7", "800"},
                    {"Closed (Abandoned)", "7", "850"},
                    {"Reopened", "8", "900"}}));
    // The id is read, not assumed to be 1, and then used to check that the dependent rows belong
    // to this department.
    std::string dept = db.Value("SELECT deptid FROM helvn_s_dept");
    EXPECT_EQ(
        db.Query("SELECT deptname, deptdesc, isnotactive, displayorder, deptflags FROM helvn_s_dept"),
        (Rows{{"Default Dept", "A department combines together specific\ntypes of support requests.", "0", "1", "0"}}));
    EXPECT_EQ(db.Query("SELECT groupname, displayorder, isenablecf FROM helvn_s_cfield_groupname WHERE deptid=" + dept),
              (Rows{{"defaultdept_cfieldgroup", "1", "0"}}));
    EXPECT_EQ(db.Query("SELECT isretrieve, issend, retrieveport, sendport, sendpass FROM helvn_s_channel_email WHERE "
                       "deptid=" +
                       dept),
              (Rows{{"0", "0", "0", "0", ""}}));
    EXPECT_EQ(
        db.Query("SELECT isconfirm, isclose, israting, isremind, confirmtext FROM helvn_s_autoreply WHERE deptid=" +
                 dept),
        (Rows{{"1", "1", "1", "0",
               "We have received your support request.\nOne of our experts will reach out to you shortly."}}));
    std::string sla = db.Value("SELECT slalotid FROM helvn_s_slalot");
    EXPECT_EQ(db.Query("SELECT name, sladesc FROM helvn_s_slalot"),
              (Rows{{"Default SLA", "Default Service Level Agreement specification."}}));
    // The seconds and the display values must agree. Unit 45 goes with 86400 seconds and unit 35
    // with 3600: 172800 is 2 x 86400, and 28800 is 8 x 3600. The priorities 10 to 50 are the
    // weights of the priority rows checked above.
    EXPECT_EQ(db.Query("SELECT priority, firstrespsecs, firstrespdispval, firstrespdispunit, solvrespsecs, "
                       "statrespsecs, statrespdispval, statrespdispunit FROM helvn_s_slacond WHERE slalotid=" +
                       sla + " ORDER BY priority"),
              (Rows{{"10", "172800", "2", "45", "604800", "345600", "4", "45"},
                    {"20", "86400", "1", "45", "345600", "172800", "2", "45"},
                    {"30", "28800", "8", "35", "172800", "86400", "1", "45"},
                    {"40", "14400", "4", "35", "28800", "14400", "4", "35"},
                    {"50", "3600", "1", "35", "14400", "7200", "2", "35"}}));
    EXPECT_EQ(
        db.Query("SELECT isutc, is24x7, isexclude, monsched1start, wedsched2end, sunsched2end FROM helvn_s_slasched "
                 "WHERE slalotid=" +
                 sla),
        (Rows{{"1", "1", "0", "-1", "-1", "-1"}}));
    // The one rule must join the two ids read above, which shows that the pass hands on the keys
    // of the rows it has just inserted.
    EXPECT_EQ(db.Query("SELECT deptid, slalotid, matchcond, displayorder FROM helvn_s_dept_sla"),
              (Rows{{dept, sla, "1", "1"}}));
    // There is no join condition, as each table holds a single row. The third column compares the
    // keys and is 1 when the article lies in the seeded category.
    EXPECT_EQ(
        db.Query("SELECT a.title, a.isfeatured, a.kbcatid = c.kbcatid, c.name, c.displayorder FROM helvn_s_kbarticle "
                 "a, helvn_s_kbcategory c"),
        (Rows{{"Welcome to the knowledge base", "1", "1", "General", "10"}}));
    // The single folder row is paired with each of the three replies, and the comparison has to
    // give 1 for all of them.
    EXPECT_EQ(db.Query("SELECT r.displayorder, r.title, r.crfolderid = f.crfolderid FROM helvn_s_cannedreply r, "
                       "helvn_s_cannedreplyfolder f ORDER BY r.displayorder"),
              (Rows{{"10", "Acknowledge / working on it", "1"},
                    {"20", "Request more information", "1"},
                    {"30", "Resolved / closing", "1"}}));
    EXPECT_EQ(
        db.Query("SELECT name, isnotactive, hooktype, providertype, model, apikey, groundctx, substr(endpoint,1,8) "
                 "FROM helvn_s_aihook ORDER BY displayorder"),
        (Rows{{"Claude (Anthropic)", "1", "1", "1", "claude-sonnet-5", "", "0", "https://"},
              {"ChatGPT (OpenAI)", "1", "1", "2", "gpt-4o", "", "0", "https://"},
              {"Grok (xAI)", "1", "1", "3", "grok-2-latest", "", "0", "https://"}}));
    EXPECT_EQ(db.Query("SELECT isenabled, ldapport, usessl FROM helvn_s_authconf"), (Rows{{"0", "0", "1"}}));
    EXPECT_EQ(db.Query("SELECT isenabled, svtheme, themeprimary, themeaccent, themebg, themeband, custompagemode, "
                       "showbreadcrumb, showchat FROM helvn_s_branding"),
              (Rows{{"0", "theme-mist", "#2a5d8f", "#157a73", "#f2f5f8", "#eef3f7", "0", "1", "1"}}));
}

TYPED_TEST(SchemaCreate, SecondPassCreatesAndAddsNothing)
{
    auto& db = this->Db();
    ASSERT_EQ(RunPass(db), 0);
    std::vector<long long> before;
    // Counts are kept per table and not as one total, so that a row lost in one table cannot hide
    // a row added in another.
    for (const TableDesc& t : kHvTables) before.push_back(db.Count(t.name));
    int32_t created, failures;
    EXPECT_EQ(RunPass(db, &created, &failures), 0);
    // On an existing schema the pass reports 0 created tables, not the number of tables it found.
    EXPECT_EQ(created, 0);
    EXPECT_EQ(failures, 0);
    size_t i = 0;
    for (const TableDesc& t : kHvTables) EXPECT_EQ(db.Count(t.name), before[i++]) << t.name;
}

TYPED_TEST(SchemaCreate, MissingSeedRowsReturnByTheirIdentifyingValues)
{
    auto& db = this->Db();
    ASSERT_EQ(RunPass(db), 0);
    // A deleted seeded weight comes back; a renamed one is left alone.
    ASSERT_TRUE(db.Exec("DELETE FROM helvn_s_priority WHERE weight = 30; UPDATE helvn_s_priority SET name = 'Later' "
                        "WHERE weight = 10; DELETE FROM helvn_s_status WHERE code = 850;"));
    // A stored SLA keeps its own description (an earlier build seeded a shorter one).
    ASSERT_TRUE(db.Exec("UPDATE helvn_s_slalot SET sladesc = 'Default Service Level Agreement.'"));
    // The weight identifies a priority and the code a status; the name plays no part in the match.
    ASSERT_EQ(RunPass(db), 0);
    EXPECT_EQ(db.Value("SELECT sladesc FROM helvn_s_slalot"), "Default Service Level Agreement.");
    // Weight 10 still exists, so its new name stays. Weight 30 was missing and returns with its
    // seeded name and display order.
    EXPECT_EQ(db.Query("SELECT name, displayorder FROM helvn_s_priority WHERE weight IN (10, 30) ORDER BY weight"),
              (Rows{{"Later", "1"}, {"High", "3"}}));
    // Six rows would mean that the renamed priority had been seeded a second time.
    EXPECT_EQ(db.Count("helvn_s_priority"), 5);
    EXPECT_EQ(db.Value("SELECT name FROM helvn_s_status WHERE code = 850"), "Closed (Abandoned)");

    // Without any department a new default department gets its group, channel
    // and auto-reply; no department-to-SLA rule while SLAs exist.
    std::string oldDept = db.Value("SELECT deptid FROM helvn_s_dept");
    // Only the department goes. The rows that refer to it are not deleted here, so the pass meets
    // references to a department that no longer exists.
    ASSERT_TRUE(db.Exec("DELETE FROM helvn_s_dept"));
    ASSERT_EQ(RunPass(db), 0);
    std::string newDept = db.Value("SELECT deptid FROM helvn_s_dept");
    // If the id were used again, rows left from the old department would pass the checks below
    // without any new ones being made.
    EXPECT_NE(newDept, oldDept);
    EXPECT_EQ(db.Value("SELECT deptname FROM helvn_s_dept"), "Default Dept");
    for (const char* t : {"helvn_s_cfield_groupname", "helvn_s_channel_email", "helvn_s_autoreply"})
        EXPECT_EQ(db.Value(std::string("SELECT COUNT(*) FROM ") + t + " WHERE deptid = " + newDept), "1") << t;
    // The rule that is left still names the removed department. An administrator's rules are not
    // completed for a new department once an SLA exists.
    EXPECT_EQ(db.Count("helvn_s_dept_sla"), 1);
    EXPECT_EQ(db.Value("SELECT deptid FROM helvn_s_dept_sla"), oldDept);
}

TYPED_TEST(SchemaCreate, LowestDepartmentIsDefaultEvenWhenInactive)
{
    auto& db = this->Db();
    ASSERT_EQ(CreateDescribedTableIfMissing(db.Db(), *FindTableDesc("helvn_s_dept")), 0);
    // The values follow the column order of the table. Department 7 is inactive with display order
    // 5, department 9 is active with display order 1. Only the lowest id points to 7, so a choice
    // by activity or display order would give 9.
    ASSERT_TRUE(db.Exec("INSERT INTO helvn_s_dept VALUES (7, 0, 1, 'Old', '', 5, 0), (9, 0, 0, 'Live', '', 1, 0)"));
    int32_t created;
    ASSERT_EQ(RunPass(db, &created), 0);
    // One of the 67 tables was there already, so the pass creates 66. The existing departments
    // also keep it from adding a default one.
    EXPECT_EQ(created, 66);
    EXPECT_EQ(db.Count("helvn_s_dept"), 2);
    for (const char* t : {"helvn_s_cfield_groupname", "helvn_s_channel_email", "helvn_s_autoreply", "helvn_s_dept_sla"})
        EXPECT_EQ(db.Value(std::string("SELECT deptid FROM ") + t), "7") << t;
}

TYPED_TEST(SchemaCreate, ExistingContentTablesGetNoSeeds)
{
    auto& db = this->Db();
    // The tables are created empty before the pass. An empty table must not count as a new one, or
    // content that was deleted on purpose would return at the next start.
    for (const char* t : {"helvn_s_kbcategory", "helvn_s_kbarticle", "helvn_s_cannedreplyfolder", "helvn_s_cannedreply",
                          "helvn_s_aihook"})
        ASSERT_EQ(CreateDescribedTableIfMissing(db.Db(), *FindTableDesc(t)), 0) << t;
    int32_t created;
    ASSERT_EQ(RunPass(db, &created), 0);
    // 67 tables less the 5 created above.
    EXPECT_EQ(created, 62);
    for (const char* t : {"helvn_s_kbcategory", "helvn_s_kbarticle", "helvn_s_cannedreplyfolder", "helvn_s_cannedreply",
                          "helvn_s_aihook"})
        EXPECT_EQ(db.Count(t), 0) << t;
    // Priorities still get their rows: their table was created by this pass.
    EXPECT_EQ(db.Count("helvn_s_priority"), 5);
}

TEST(SchemaCreate, FailedStepsAreCountedWhereTheyBelong)
{
    // The result and the failure count are checked separately from the SLA rows, as the three
    // cases differ in what a failure stops. A missing table also holds back the default SLA, while
    // a failed index or upgrade does not.
    struct Case {
        const char* blocker;  // statement run before the pass
        int32_t result;
        int32_t failures;
        long long slaRows;
    } cases[] = {
        // A view in the table's place: its CREATE fails, the default SLA is not made.
        {"CREATE VIEW helvn_s_slaschedexc AS SELECT 1 AS x", 1, 1, 0},
        // A view in an index's place: the index fails, the result does not.
        {"CREATE VIEW helvn_ix_message_qid AS SELECT 1 AS x", 0, 0, 1},
        // An older table whose column the test cannot see: the ALTER fails.
        {"CREATE TABLE helvn_s_webhook (whid INTEGER PRIMARY KEY AUTOINCREMENT, adddate INTEGER NOT NULL, isnotactive "
         "INTEGER NOT NULL, name TEXT NOT NULL, url TEXT NOT NULL, secret TEXT NOT NULL, eventmask INTEGER NOT "
         "NULL,deptid INTEGER NOT NULL DEFAULT 0)",
         1, 1, 1},
    };
    for (const Case& c : cases) {
        // Every case needs a new database, otherwise the blocker of the case before would still be
        // in place.
        SchemaTestDb db;
        ASSERT_TRUE(db.Ok());
        ASSERT_TRUE(db.Exec(c.blocker));
        int32_t failures;
        EXPECT_EQ(RunPass(db, nullptr, &failures), c.result) << c.blocker;
        EXPECT_EQ(failures, c.failures) << c.blocker;
        EXPECT_EQ(db.Count("helvn_s_slalot"), c.slaRows) << c.blocker;
    }
}

TYPED_TEST(SchemaCreate, AIConnectionKeysAreStoredSealed)
{
    auto& db = this->Db();
    ASSERT_EQ(RunPass(db), 0);
    // The key goes in as plain text; sealing it is the job of the insert. The return value is the
    // new row's id, with 0 for failure.
    uint64_t id = db.Store()->InsertAIHook(1, 40, "Local", 1, "https://ai.example.test/v1", "", "Be brief.", 2, "m1",
                                           "sk-secret-123");
    ASSERT_NE(id, 0u);
    auto rows =
        db.Query("SELECT apikey, isnotactive, hooktype, groundctx, productbrief FROM helvn_s_aihook WHERE hookid=" +
                 std::to_string(id));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], "1");
    EXPECT_EQ(rows[0][2], "1");
    EXPECT_EQ(rows[0][3], "0");
    EXPECT_EQ(rows[0][4], "");
    // Has to come before the opening below, which alone would not show that the stored value
    // differs from the plain key.
    ASSERT_NE(rows[0][0], "sk-secret-123");
    TextBuffer key = {};
    key.Assign(rows[0][0].data(), static_cast<int32_t>(rows[0][0].size()));
    // The buffer is opened in place and must hold the original key again. This shows that the
    // stored value can be recovered and is not merely different.
    ASSERT_EQ(OpenSealedSecret(&key), 0);
    EXPECT_EQ(std::string(key.CStr(), key.length), "sk-secret-123");
    key.Release();

    // Without a connection nothing is stored.
    SupportStore closed;
    // 0 is never a valid id here, so a caller can tell that no row was written.
    EXPECT_EQ(closed.InsertAIHook(1, 1, "x", 1, "y", "", "", 1, "m", ""), 0u);
}

}  // namespace
