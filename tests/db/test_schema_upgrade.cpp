// Upgrades of older databases on SQLite files and on MariaDB: missing columns
// are added with their defaults, the data steps move tickets to a department
// and remove duplicate custom-field options (only while no other process holds
// the configuration-edit lock). The copy of the old SLA description is shown
// on SQLite, where the old column's name needs quoting.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "db/hv_row_types.h"
#include "platform/hv_named_objects.h"
#include "tests/support/hv_schema_test_db.h"
#include "tests/support/hv_store_backends.h"

namespace {

using hvtest::SchemaTestDb;
using Rows = std::vector<std::vector<std::string>>;

// Builds databases as they looked before certain columns existed, runs the schema pass over them
// and checks what the rows hold afterwards. OlderRow uses the same table descriptions as the
// schema to write a row without the later columns, so the column test follows the descriptions by
// itself. The typed tests run once for each back end, and the plain test uses SQLite alone. The
// data steps are tested on a current schema: rows are changed by SQL and RunSchemaUpgrades is
// called again.
std::string OlderRow(const TableDesc& t)
{
    std::string cols, values;
    // Starts at 1 so that the first column is left for the database to fill.
    for (int32_t i = 1; i < t.columnCount; i++) {
        const ColumnDesc& c = t.columns[i];
        // A column with an upgrade step does not exist yet in the older table, so naming it would
        // make the insert fail.
        if (c.upgradeStep) continue;
        if (!cols.empty()) cols += ", ", values += ", ";
        cols += c.name;
        // Neither 'x' nor 5 equals an expected default (empty, 0 or 1), so old values cannot pass
        // for the defaults of added columns.
        values += IsTextColumn(c.type) ? "'x'" : "5";
    }
    return std::string("INSERT INTO ") + t.name + " (" + cols + ") VALUES (" + values + ")";
}

// The older table of each back end is made in its own dialect's types.
template <class B> class SchemaUpgrade : public hvtest::StoreBackendTest<B> {
};
TYPED_TEST_SUITE(SchemaUpgrade, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(SchemaUpgrade, OlderTablesGainTheirMissingColumnsWithDefaults)
{
    auto& db = this->Db();
    std::vector<const TableDesc*> older;
    for (const TableDesc& t : kHvTables)
        for (int32_t i = 0; i < t.columnCount; i++)
            if (t.columns[i].upgradeStep) {
                // One such column is enough; the break keeps a table with several of them from
                // being listed twice.
                older.push_back(&t);
                break;
            }
    // A fixed count, which must be raised when another table gets its first column with an upgrade
    // step.
    ASSERT_EQ(older.size(), 12u);
    for (const TableDesc* t : older) {
        ASSERT_TRUE(db.Exec(TypeParam::OlderTableCreateSql(*t))) << t->name;
        // The row has to be there before the upgrade, because the defaults are checked in rows
        // that already existed.
        ASSERT_TRUE(db.Exec(OlderRow(*t))) << t->name;
    }
    int32_t failures = -1;
    ASSERT_EQ(db.Store()->CreateSchema(nullptr, &failures), 0);
    EXPECT_EQ(failures, 0);
    for (const TableDesc* t : older) {
        auto columns = db.Query(TypeParam::ColumnNamesSql(t->name));
        ASSERT_EQ(static_cast<int32_t>(columns.size()), t->columnCount) << t->name;
        for (int32_t i = 0; i < t->columnCount; i++) {
            const ColumnDesc& c = t->columns[i];
            if (!c.upgradeStep) continue;
            std::string expected = c.modifier == ColumnModDefault1 ? "1" : (IsTextColumn(c.type) ? "" : "0");
            // Sorting by the selected value and taking one row gives a definite answer, the
            // smallest value, even if the table holds more than the older row.
            EXPECT_EQ(db.Value(std::string("SELECT ") + c.name + " FROM " + t->name + " ORDER BY 1 LIMIT 1"), expected)
                << t->name << "." << c.name;
        }
    }
    // Brought up to date: a further pass finds every column.
    EXPECT_EQ(db.Store()->RunSchemaUpgrades(), 0);
}

TEST(SchemaUpgrade, OldSlaDescriptionsAreCopiedOnlyWhereTheOldColumnExists)
{
    {
        SchemaTestDb db;
        ASSERT_TRUE(db.Ok());
        // The table has no sladesc column yet. One row has an old description and one has none, so
        // both the copy and the empty case are covered.
        ASSERT_TRUE(db.Exec(
            "CREATE TABLE helvn_s_slalot (   slalotid INTEGER PRIMARY KEY AUTOINCREMENT,   adddate INTEGER "
            "NOT NULL,   isnotactive INTEGER NOT NULL,   displayorder INTEGER NOT NULL,   name TEXT NOT "
            "NULL,   \"desc\" TEXT NOT NULL );"
            "INSERT INTO helvn_s_slalot VALUES (1, 0, 0, 1, 'Gold', 'Four hours'), (2, 0, 0, 2, 'Bronze', '')"));
        ASSERT_EQ(db.Store()->CreateSchema(nullptr, nullptr), 0);
        EXPECT_EQ(db.Query("SELECT name, sladesc FROM helvn_s_slalot ORDER BY slalotid"),
                  (Rows{{"Gold", "Four hours"}, {"Bronze", ""}}));
    }
    {
        // A current table: an empty description stays empty.
        SchemaTestDb db;
        ASSERT_TRUE(db.Ok());
        ASSERT_EQ(db.Store()->CreateSchema(nullptr, nullptr), 0);
        // SQLite can read a double-quoted name that matches no column as plain text. An unguarded
        // copy from "desc" could therefore write the word desc into this empty field, which is
        // what the check below would catch.
        ASSERT_TRUE(db.Exec("UPDATE helvn_s_slalot SET sladesc = ''"));
        ASSERT_EQ(db.Store()->RunSchemaUpgrades(), 0);
        EXPECT_EQ(db.Value("SELECT sladesc FROM helvn_s_slalot"), "");
    }
}

TYPED_TEST(SchemaUpgrade, TicketsWithoutDepartmentMoveToTheLowestActiveOne)
{
    auto& db = this->Db();
    ASSERT_EQ(db.Store()->CreateSchema(nullptr, nullptr), 0);
    // The existing departments are made inactive, which leaves 20 and 30 as the active ones.
    // Ticket A has department 0 and must move to 20, the lower id; ticket B already has 30 and
    // must keep it.
    ASSERT_TRUE(
        db.Exec("UPDATE helvn_s_dept SET isnotactive = 1;"
                "INSERT INTO helvn_s_dept VALUES (20, 0, 0, 'B', '', 1, 0), (30, 0, 0, 'C', '', 1, 0);"
                "INSERT INTO helvn_s_query (qtag, adddate, aid, subject, deptid, priorityid, statusid, "
                "escalationlevel, slalotid, sid, prevsid, lastupdated, updatertype, updaterid, updaterfirstname, "
                "updaterlastname, updateremail, reopencount, rating, ratingtext, openchtype, openchid, qflags, "
                "mergedto) VALUES ('A', 0, 0, '', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, '', '', '', 0, 0, '', 0, 0, 0, "
                "0), ('B', 0, 0, '', 30, 0, 0, 0, 0, 0, 0, 0, 1, 0, '', '', '', 0, 0, '', 0, 0, 0, 0)"));
    ASSERT_EQ(db.Store()->RunSchemaUpgrades(), 0);
    EXPECT_EQ(db.Query("SELECT qtag, deptid FROM helvn_s_query ORDER BY qtag"), (Rows{{"A", "20"}, {"B", "30"}}));

    // With no active department there is nowhere to move the tickets, so both must stay at 0 and
    // the pass must still succeed.
    ASSERT_TRUE(db.Exec("UPDATE helvn_s_dept SET isnotactive = 1; UPDATE helvn_s_query SET deptid = 0"));
    ASSERT_EQ(db.Store()->RunSchemaUpgrades(), 0);
    EXPECT_EQ(db.Query("SELECT qtag, deptid FROM helvn_s_query ORDER BY qtag"), (Rows{{"A", "0"}, {"B", "0"}}));
}

// Rows 5 and 3 agree in their third value, 1, and in the name 'Red', so one of them is a
// duplicate. Row 4 differs in case, row 6 in the third value and row 7 by a trailing space. The
// DELETE first makes the row counts in the tests exact.
const char kOptions[] =
    "DELETE FROM helvn_s_cfield_seloptdef;"
    "INSERT INTO helvn_s_cfield_seloptdef VALUES (5, 0, 1, 'Red', 'r1', 1, 0), (3, 0, 1, 'Red', 'r2', 2, 0),"
    " (4, 0, 1, 'red', 'r3', 3, 0), (6, 0, 2, 'Red', 'r4', 1, 0), (7, 0, 1, 'Red ', 'r5', 1, 0)";
// 'Red ' differs from 'Red' by its bytes, though a pad-space collation
// (utf8mb4_bin) compares the two as equal.

TYPED_TEST(SchemaUpgrade, DuplicateOptionsAreRemovedByteForByte)
{
    auto& db = this->Db();
    ASSERT_EQ(db.Store()->CreateSchema(nullptr, nullptr), 0);
    ASSERT_TRUE(db.Exec(kOptions));
    ASSERT_EQ(db.Store()->RunSchemaUpgrades(), 0);
    // Of the pair 5 and 3 the lower id stays, although 5 was inserted first. The second column
    // tells which row survived: r2, not r1.
    EXPECT_EQ(db.Query("SELECT cfieldoptid, optdisplayname FROM helvn_s_cfield_seloptdef ORDER BY cfieldoptid"),
              (Rows{{"3", "r2"}, {"4", "r3"}, {"6", "r4"}, {"7", "r5"}}));
}

TYPED_TEST(SchemaUpgrade, OptionCleanUpWaitsForTheConfigurationEditor)
{
    auto& db = this->Db();
    ASSERT_EQ(db.Store()->CreateSchema(nullptr, nullptr), 0);
    ASSERT_TRUE(db.Exec(kOptions));

    // Another process (the control panel) holds the lock.
    int ready[2], release[2];
    // Two pipes put the processes in step: the child reports on ready whether it got the lock, and
    // the parent tells it on release when to let go.
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ConfigEditLock* lock = TryLockConfigEdit();
        // A refused lock is reported as 'n', so the parent fails on that answer instead of waiting
        // for one.
        char c = lock ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        // Blocks until the parent writes its byte, which keeps the lock held during the whole
        // first pass.
        if (read(release[0], &c, 1) < 0) _exit(2);
        UnlockConfigEdit(lock);
        // _exit ends the child at once, without running exit handlers or flushing output buffers
        // copied from the parent, and keeps it from going on with the tests.
        _exit(0);
    }
    char held = 0;
    // This read returns only after the child has tried the lock, so the pass below cannot start
    // too early.
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 'y');
    // A held lock is not an error: the pass returns 0 and leaves the five rows for a later pass.
    EXPECT_EQ(db.Store()->RunSchemaUpgrades(), 0);
    EXPECT_EQ(db.Count("helvn_s_cfield_seloptdef"), 5);

    char go = 'x';
    ASSERT_EQ(write(release[1], &go, 1), 1);
    int status = 0;
    // Waiting for the child to end ensures that the lock is released before the second pass, and
    // leaves no zombie process.
    waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);

    EXPECT_EQ(db.Store()->RunSchemaUpgrades(), 0);
    // Only row 5, the duplicate of row 3, is gone.
    EXPECT_EQ(db.Count("helvn_s_cfield_seloptdef"), 4);
}

}  // namespace
