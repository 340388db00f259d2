// hv_schema_upgrade.cpp - bringing an older database up to the current
// schema: the column upgrades (every column the description marks with an
// upgrade step), the data steps between them, and the secondary indexes.
#include <sqlite3.h>

#include <cstring>

#include "db/hv_db_failure.h"
#include "db/hv_row_types.h"
#include "db/hv_schema_sql.h"
#include "db/hv_schema_upgrade.h"
#include "db/hv_support_store.h"
#include "platform/hv_named_objects.h"

namespace {

// Owns a statement text for the duration of one step.
struct ScopedText {
    TextBuffer t = {};
    // Release runs on every way out of the enclosing scope, so the functions below can return as
    // soon as a text has failed.
    ~ScopedText() { t.Release(); }
};

// These three numbers are reserved for data steps. RunSchemaUpgrades does not scan the tables at
// them, so a column whose upgradeStep is 5, 7 or 30 would not be added.
const int kStepDeptFill = 5;
const int kStepSlaDescCopy = 7;
// Also the upper bound of the upgrade loop: a column step above 30 would not be reached.
const int kStepOptionCleanup = 30;

// Moves rows with deptid 0 to the active department with the lowest id. Without the EXISTS test,
// MIN over no active departments would yield NULL and overwrite the 0.
const char kDeptFillSql[] =
    "UPDATE helvn_s_query SET deptid = (SELECT MIN(deptid) FROM helvn_s_dept WHERE isnotactive = 0) "
    "WHERE deptid = 0 AND EXISTS (SELECT 1 FROM helvn_s_dept WHERE isnotactive = 0);";
// Fills only empty descriptions, so a repeated run leaves a sladesc that already has text alone.
const char kSlaDescCopySql[] = "UPDATE helvn_s_slalot SET sladesc = \"desc\" WHERE sladesc = '' AND \"desc\" <> '';";

// Row callback of PRAGMA table_info: notes whether a column named "desc" exists.
int FindDescColumn(void* context, void* rowSource, int32_t, int32_t columnCount)
{
    if (columnCount < 2) return 0;
    const unsigned char* name = sqlite3_column_text(static_cast<sqlite3_stmt*>(rowSource), 1);
    // The flag is only set, not cleared, so the caller must start it at 0.
    if (name && strcmp(reinterpret_cast<const char*>(name), "desc") == 0) *static_cast<int*>(context) = 1;
    return 0;
}
}  // namespace

int CreateDescribedTableIfMissing(CDBU* connection, const TableDesc& table)
{
    if (!connection) return 1;
    SqlDialect d = DialectOfBackEnd(connection->GetBackEndType());
    ScopedText create, exists;
    BuildCreateTableSql(table, d, &create.t);
    create.t.AppendChar(';');
    BuildTableExistsSql(table.name, d, &exists.t);
    exists.t.AppendChar(';');
    // A text that failed to build is not sent, as it could be an incomplete statement.
    if (create.t.Failed() || exists.t.Failed()) return 1;
    return connection->CreateTableIfMissing(create.t.CStr(), create.t.length, exists.t.CStr(), exists.t.length);
}

int AddColumnIfMissing(CDBU* connection, const char* table, const char* column, const char* sqliteSql,
                       const char* mysqlSql, const char* mssqlSql)
{
    if (!connection || !table || !column) return 1;
    SqlDialect d = DialectOfBackEnd(connection->GetBackEndType());
    ScopedText test, alter;
    // Unlike the ALTER below, no semicolon is appended to the column test.
    BuildColumnTestSql(table, column, d, &test.t);
    // Any dialect other than SQLite and SQL Server takes the MySQL text.
    const char* a = d == SqlDialectSqlite ? sqliteSql : (d == SqlDialectMsSql ? mssqlSql : mysqlSql);
    alter.t.AppendCStr(a ? a : "");
    alter.t.AppendChar(';');
    if (test.t.Failed() || alter.t.Failed()) return 1;
    // CreateTableIfMissing serves any pair of test and change: the ALTER takes the place of CREATE
    // TABLE and runs only when the test finds no row.
    int rc = connection->CreateTableIfMissing(alter.t.CStr(), alter.t.length, test.t.CStr(), test.t.length);
    // Both 0 (added) and -1 (already there) become 0, so callers can treat any nonzero result as a
    // failure.
    return rc == 1 ? 1 : 0;
}

int AddDescribedColumnIfMissing(CDBU* connection, const TableDesc& table, const ColumnDesc& column)
{
    ScopedText s, m, q;
    BuildAddColumnSql(table, column, SqlDialectSqlite, &s.t);
    BuildAddColumnSql(table, column, SqlDialectMySql, &m.t);
    BuildAddColumnSql(table, column, SqlDialectMsSql, &q.t);
    // All three texts must build, even though the connection will use just one of them.
    if (s.t.Failed() || m.t.Failed() || q.t.Failed()) return 1;
    return AddColumnIfMissing(connection, table.name, column.name, s.t.CStr(), m.t.CStr(), q.t.CStr());
}

const char* DuplicateOptionCleanupSql(SqlDialect dialect)
{
    // One statement per dialect, each keeping the lowest cfieldoptid of every
    // (cfieldid, optname) pair with the option values compared byte for byte.
    switch (dialect) {
    // MySQL refuses a DELETE whose subquery reads the target table directly; the derived table qk
    // gets round that. BINARY keeps "Red" and "red" in separate groups.
    case SqlDialectMySql:
        return "DELETE FROM helvn_s_cfield_seloptdef WHERE cfieldoptid NOT IN (SELECT keepid FROM (SELECT "
               "MIN(cfieldoptid) AS keepid FROM helvn_s_cfield_seloptdef GROUP BY cfieldid, BINARY optname) qk);";
    // The BIN2 collation makes the grouping case-sensitive whatever the column's own collation is.
    // With ids 4 and 9 both "Red" and 11 "red" in one field, 9 is deleted.
    case SqlDialectMsSql:
        return "DELETE FROM helvn_s_cfield_seloptdef WHERE cfieldoptid NOT IN (SELECT keepid FROM (SELECT "
               "MIN(cfieldoptid) AS keepid FROM helvn_s_cfield_seloptdef GROUP BY cfieldid, optname COLLATE "
               "Latin1_General_BIN2) qk);";
    default:
        return "DELETE FROM helvn_s_cfield_seloptdef WHERE cfieldoptid NOT IN (SELECT keepid FROM (SELECT "
               "MIN(cfieldoptid) AS keepid FROM helvn_s_cfield_seloptdef GROUP BY cfieldid, optname) qk);";
    }
}

// No schema version is read: every step is tried on each run, and column tests and WHERE
// conditions make repeats harmless. A failed step is counted and the later ones still run.
int32_t SupportStore::RunSchemaUpgrades()
{
    CDBU* db = connection;
    if (!db) return 1;
    SqlDialect dialect = DialectOfBackEnd(db->GetBackEndType());
    int failures = 0;
    for (int step = 1; step <= kStepOptionCleanup; step++) {
        if (step == kStepDeptFill) {
            ScopedParamList none;
            if (db->Update(kDeptFillSql, -1, none.get(), nullptr) < 0) failures++;
        } else if (step == kStepSlaDescCopy) {
            // Only where the old column still exists: SQLite would read a missing
            // "desc" as the text 'desc' and write it into every empty sladesc.
            if (dialect != SqlDialectSqlite) continue;
            ScopedParamList none;
            int hasDesc = 0;
            if (db->Select("PRAGMA table_info(helvn_s_slalot);", -1, none.get(), &FindDescColumn, &hasDesc) >= 0 &&
                hasDesc)
                db->Update(kSlaDescCopySql, -1, none.get(), nullptr);  // not counted
        } else if (step == kStepOptionCleanup) {
            ConfigEditLock* lock = TryLockConfigEdit();
            // Skipping is not a failure; the duplicates remain until a later run gets the lock.
            if (!lock) continue;  // another process is editing the configuration
            ScopedParamList none;
            int rc = db->Update(DuplicateOptionCleanupSql(dialect), -1, none.get(), nullptr);
            // Unlocked before rc is looked at, so a failed DELETE does not keep the lock.
            UnlockConfigEdit(lock);
            if (rc < 0) failures++;
        } else {
            // Each step scans all tables, so columns are added in step order across tables rather
            // than table by table.
            for (const TableDesc& t : kHvTables)
                for (int32_t c = 0; c < t.columnCount; c++)
                    if (t.columns[c].upgradeStep == step && AddDescribedColumnIfMissing(db, t, t.columns[c]) != 0)
                        failures++;
        }
    }
    return failures ? 1 : 0;
}

int32_t SupportStore::CreateIndexes()
{
    CDBU* db = connection;
    // Without a connection every index counts as failed.
    if (!db) return kHvIndexCount;
    SqlDialect dialect = DialectOfBackEnd(db->GetBackEndType());
    int32_t failed = 0;
    for (int32_t i = 0; i < kHvIndexCount; i++) {
        ScopedText create, exists;
        BuildCreateIndexSql(kHvIndexes[i], &create.t);
        create.t.AppendChar(';');
        BuildIndexExistsSql(kHvIndexes[i], dialect, &exists.t);
        exists.t.AppendChar(';');
        if (create.t.Failed() || exists.t.Failed()) {
            failed++;
            continue;
        }
        int rc = db->CreateTableIfMissing(create.t.CStr(), create.t.length, exists.t.CStr(), exists.t.length);
        // -1 means the index already exists, which is the normal result on an up-to-date database.
        if (rc != 0 && rc != -1) failed++;
    }
    return failed;
}
