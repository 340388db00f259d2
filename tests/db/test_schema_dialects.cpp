// Statement texts of the schema in the three dialects, compared as text: the
// CREATE TABLE form, type words and modifiers, existence queries, the column
// upgrades with their defaults, the column tests and the index statements.
#include <gtest/gtest.h>

#include <string>

#include "db/hv_row_types.h"
#include "db/hv_schema_sql.h"
#include "db/hv_schema_upgrade.h"

namespace {

// Runs one table-level statement builder and returns its text. The table must be part of the
// description, because the lookup result is dereferenced directly.
std::string Text(void (*build)(const TableDesc&, SqlDialect, TextBuffer*), const char* table, SqlDialect d)
{
    TextBuffer t = {};
    build(*FindTableDesc(table), d, &t);
    // Copies by length and not up to the first zero byte, so a stray zero inside the text would
    // show up as a difference. The copy has to be made before Release gives up the buffer it reads
    // from.
    std::string s(t.CStr(), static_cast<size_t>(t.length));
    t.Release();
    return s;
}

std::string Create(const char* table, SqlDialect d)
{
    return Text(&BuildCreateTableSql, table, d);
}

// Builds the ALTER TABLE text for one column, which is found by its name within the table's
// description.
std::string AddColumn(const char* table, const char* column, SqlDialect d)
{
    const TableDesc* t = FindTableDesc(table);
    for (int32_t i = 0; i < t->columnCount; i++)
        if (std::string(t->columns[i].name) == column) {
            TextBuffer b = {};
            BuildAddColumnSql(*t, t->columns[i], d, &b);
            std::string s(b.CStr());
            b.Release();
            return s;
        }
    // An unknown column yields a text that matches no expected statement, so a misspelled name in
    // a case fails its comparison.
    return "no such column";
}

TEST(SchemaDialects, CreateTableTextsOfTheThreeDialects)
{
    // The texts are compared exactly, spaces included. Names are padded to the longest one in the
    // table plus a space: displayorder has 12 letters, so deptid with 6 is followed by 7 spaces.
    // Adding a longer column name therefore shifts every line of that table. The closing bracket
    // is followed by a space, which ends the SQLite and SQL Server texts and precedes the MySQL
    // table options.
    struct Case {
        const char* table;
        SqlDialect dialect;
        const char* text;
    } cases[] = {
        {"helvn_s_dept", SqlDialectSqlite,
         "CREATE TABLE helvn_s_dept (   deptid       INTEGER PRIMARY KEY AUTOINCREMENT,   adddate      INTEGER NOT "
         "NULL,   isnotactive  INTEGER NOT NULL,   deptname     TEXT NOT NULL,   deptdesc     TEXT NOT NULL,   "
         "displayorder INTEGER NOT NULL,   deptflags    INTEGER NOT NULL ) "},
        {"helvn_s_dept", SqlDialectMySql,
         "CREATE TABLE helvn_s_dept (   deptid       INT UNSIGNED NOT NULL PRIMARY KEY AUTO_INCREMENT,   adddate    "
         "  BIGINT SIGNED NOT NULL,   isnotactive  INT SIGNED NOT NULL,   deptname     VARCHAR (624) NOT NULL,   "
         "deptdesc     VARCHAR (1248) NOT NULL,   displayorder INT SIGNED NOT NULL,   deptflags    INT UNSIGNED NOT "
         "NULL )  DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin"},
        {"helvn_s_dept", SqlDialectMsSql,
         "CREATE TABLE helvn_s_dept (   deptid       INT NOT NULL IDENTITY PRIMARY KEY,   adddate      BIGINT NOT "
         "NULL,   isnotactive  INT NOT NULL,   deptname     NVARCHAR (624) NOT NULL,   deptdesc     NVARCHAR (1248) "
         "NOT NULL,   displayorder INT NOT NULL,   deptflags    INT NOT NULL ) "},
        // key64, u64 UNIQUE, ascii(64) UNIQUE, plain text
        {"helvn_s_socialmsgid", SqlDialectMySql,
         "CREATE TABLE helvn_s_socialmsgid (   smid          BIGINT UNSIGNED NOT NULL PRIMARY KEY AUTO_INCREMENT,   "
         "adddate       BIGINT SIGNED NOT NULL,   chanid        INT UNSIGNED NOT NULL,   qid           BIGINT "
         "UNSIGNED NOT NULL,   mid           BIGINT UNSIGNED NOT NULL,   msgkey        VARCHAR (64) NOT NULL UNIQUE,  "
         " platformmsgid VARCHAR (624) NOT NULL )  DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin"},
        {"helvn_s_socialmsgid", SqlDialectMsSql,
         "CREATE TABLE helvn_s_socialmsgid (   smid          BIGINT NOT NULL IDENTITY PRIMARY KEY,   adddate       "
         "BIGINT NOT NULL,   chanid        INT NOT NULL,   qid           BIGINT NOT NULL,   mid           BIGINT NOT "
         "NULL,   msgkey        VARCHAR (64) NOT NULL UNIQUE,   platformmsgid NVARCHAR (624) NOT NULL ) "},
        // blob
        {"helvn_s_attachmentblock", SqlDialectMsSql,
         "CREATE TABLE helvn_s_attachmentblock (   attachblockid BIGINT NOT NULL IDENTITY PRIMARY KEY,   attachid    "
         "  BIGINT NOT NULL,   sequence      INT NOT NULL,   attachblock   VARBINARY(MAX) NOT NULL ) "},
        {"helvn_s_attachmentblock", SqlDialectMySql,
         "CREATE TABLE helvn_s_attachmentblock (   attachblockid BIGINT UNSIGNED NOT NULL PRIMARY KEY "
         "AUTO_INCREMENT,   attachid      BIGINT UNSIGNED NOT NULL,   sequence      INT UNSIGNED NOT NULL,   "
         "attachblock   MEDIUMBLOB NOT NULL )  DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin"},
        // asciilong, text(n)
        {"helvn_s_heldattachblock", SqlDialectMsSql,
         "CREATE TABLE helvn_s_heldattachblock (   hablockid   BIGINT NOT NULL IDENTITY PRIMARY KEY,   haid        "
         "BIGINT NOT NULL,   sequence    INT NOT NULL,   attachblock VARCHAR(MAX) NOT NULL ) "},
        // DEFAULT '' and DEFAULT 0 on upgrade columns, longtext without default
        {"helvn_s_heldattach", SqlDialectMySql,
         "CREATE TABLE helvn_s_heldattach (   haid     BIGINT UNSIGNED NOT NULL PRIMARY KEY AUTO_INCREMENT,   heldid "
         "  BIGINT UNSIGNED NOT NULL,   adddate  BIGINT SIGNED NOT NULL,   filename VARCHAR (1248) NOT NULL,   "
         "filesize BIGINT UNSIGNED NOT NULL,   filetype VARCHAR (1248) NOT NULL,   srccid   VARCHAR (256) NOT NULL "
         "DEFAULT '',   isinline INT SIGNED NOT NULL DEFAULT 0 )  DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin"},
        {"helvn_s_solveraiprompt", SqlDialectMsSql,
         "CREATE TABLE helvn_s_solveraiprompt (   spid         BIGINT NOT NULL IDENTITY PRIMARY KEY,   adddate      "
         "BIGINT NOT NULL,   lastupdated  BIGINT NOT NULL,   sid          BIGINT NOT NULL,   aihookid     INT NOT "
         "NULL,   hookadddate  BIGINT NOT NULL,   instructions NVARCHAR(MAX) NOT NULL,   productbrief NVARCHAR(MAX) "
         "NOT NULL ) "},
    };
    // The same description gives different words by dialect. The 32-bit unsigned deptflags becomes
    // INTEGER, INT UNSIGNED and INT, since SQL Server has no unsigned INT. Text with a length is
    // NVARCHAR on SQL Server, but VARCHAR where the column is ASCII only, as with msgkey.
    for (const Case& c : cases) EXPECT_EQ(Create(c.table, c.dialect), c.text) << c.table << " " << c.dialect;
}

TEST(SchemaDialects, PermissionsRestrictionFlagsAreSignedOnSqliteOnly)
{
    std::string sqlite = Create("helvn_s_permissions", SqlDialectSqlite);
    // These two columns carry the extra word SIGNED on SQLite, while viewonlyassigned does not.
    // SQLite gives both spellings integer affinity, so only the text of the statement differs. The
    // padding reaches 17 characters, one more than the length of viewonlyassigned.
    EXPECT_NE(sqlite.find(" viewonlyorg      INTEGER SIGNED NOT NULL,"), std::string::npos) << sqlite;
    EXPECT_NE(sqlite.find(" viewonlycf       INTEGER SIGNED NOT NULL,"), std::string::npos) << sqlite;
    EXPECT_NE(sqlite.find(" viewonlyassigned INTEGER NOT NULL,"), std::string::npos) << sqlite;
    std::string mysql = Create("helvn_s_permissions", SqlDialectMySql);
    // MySQL writes SIGNED for signed integers in general, so nothing is special about the column
    // here.
    EXPECT_NE(mysql.find(" viewonlyorg      INT SIGNED NOT NULL,"), std::string::npos) << mysql;
    // SQL Server has no such keyword and would reject the statement, so the word must not occur
    // anywhere in the table's text, "UNSIGNED" included.
    EXPECT_EQ(Create("helvn_s_permissions", SqlDialectMsSql).find("SIGNED"), std::string::npos);
}

TEST(SchemaDialects, EveryColumnNameStandsBetweenSpaces)
{
    // The SQLite column test finds a column by " name " in the stored CREATE text.
    for (const TableDesc& t : kHvTables) {
        // The first name gets its leading space from the indent after the opening bracket, and the
        // longest name its trailing space from the padding. A name followed directly by a comma or
        // a line break would make the SQLite column test report an existing column as absent.
        std::string sql = Create(t.name, SqlDialectSqlite);
        for (int32_t i = 0; i < t.columnCount; i++)
            EXPECT_NE(sql.find(std::string(" ") + t.columns[i].name + " "), std::string::npos) << t.name;
    }
}

TEST(SchemaDialects, ColumnUpgradeStatements)
{
    // One column with its statement in each dialect. The cases cover a signed integer, sized, long
    // and ASCII text, a 64-bit unsigned integer, and a default of 1 as well as 0 and the empty
    // text.
    struct Case {
        const char* table;
        const char* column;
        const char* sqlite;
        const char* mysql;
        const char* mssql;
    } cases[] = {
        {"helvn_s_solver", "authsource", "ALTER TABLE helvn_s_solver ADD COLUMN authsource INTEGER NOT NULL DEFAULT 0",
         "ALTER TABLE helvn_s_solver ADD COLUMN authsource INT SIGNED NOT NULL DEFAULT 0",
         "ALTER TABLE helvn_s_solver ADD authsource INT NOT NULL DEFAULT 0"},
        {"helvn_s_slalot", "sladesc", "ALTER TABLE helvn_s_slalot ADD COLUMN sladesc TEXT NOT NULL DEFAULT ''",
         "ALTER TABLE helvn_s_slalot ADD COLUMN sladesc VARCHAR (1248) NOT NULL DEFAULT ''",
         "ALTER TABLE helvn_s_slalot ADD sladesc NVARCHAR (1248) NOT NULL DEFAULT ''"},
        {"helvn_s_branding", "themeprimary",
         "ALTER TABLE helvn_s_branding ADD COLUMN themeprimary TEXT NOT NULL DEFAULT ''",
         "ALTER TABLE helvn_s_branding ADD COLUMN themeprimary VARCHAR (16) NOT NULL DEFAULT ''",
         "ALTER TABLE helvn_s_branding ADD themeprimary NVARCHAR (16) NOT NULL DEFAULT ''"},
        {"helvn_s_branding", "customheadhtml",
         "ALTER TABLE helvn_s_branding ADD COLUMN customheadhtml TEXT NOT NULL DEFAULT ''",
         "ALTER TABLE helvn_s_branding ADD COLUMN customheadhtml MEDIUMTEXT NOT NULL",
         "ALTER TABLE helvn_s_branding ADD customheadhtml NVARCHAR(MAX) NOT NULL DEFAULT ''"},
        {"helvn_s_solveraiprompt", "productbrief",
         "ALTER TABLE helvn_s_solveraiprompt ADD COLUMN productbrief TEXT NOT NULL DEFAULT ''",
         "ALTER TABLE helvn_s_solveraiprompt ADD COLUMN productbrief MEDIUMTEXT NOT NULL",
         "ALTER TABLE helvn_s_solveraiprompt ADD productbrief NVARCHAR(MAX) NOT NULL DEFAULT ''"},
        {"helvn_s_attachment", "sha256", "ALTER TABLE helvn_s_attachment ADD COLUMN sha256 TEXT NOT NULL DEFAULT ''",
         "ALTER TABLE helvn_s_attachment ADD COLUMN sha256 VARCHAR (64) NOT NULL DEFAULT ''",
         "ALTER TABLE helvn_s_attachment ADD sha256 VARCHAR (64) NOT NULL DEFAULT ''"},
        {"helvn_s_agentgame", "foldqeid",
         "ALTER TABLE helvn_s_agentgame ADD COLUMN foldqeid INTEGER NOT NULL DEFAULT 0",
         "ALTER TABLE helvn_s_agentgame ADD COLUMN foldqeid BIGINT UNSIGNED NOT NULL DEFAULT 0",
         "ALTER TABLE helvn_s_agentgame ADD foldqeid BIGINT NOT NULL DEFAULT 0"},
        {"helvn_s_branding", "showchat", "ALTER TABLE helvn_s_branding ADD COLUMN showchat INTEGER NOT NULL DEFAULT 1",
         "ALTER TABLE helvn_s_branding ADD COLUMN showchat INT SIGNED NOT NULL DEFAULT 1",
         "ALTER TABLE helvn_s_branding ADD showchat INT NOT NULL DEFAULT 1"},
    };
    // The default matters because these columns are NOT NULL and the table may already hold rows:
    // SQLite refuses such an addition without one, and SQL Server does so once rows exist. MySQL
    // does not accept a literal default on MEDIUMTEXT, so customheadhtml and productbrief go
    // without it there and existing rows get the empty text.
    for (const Case& c : cases) {
        EXPECT_EQ(AddColumn(c.table, c.column, SqlDialectSqlite), c.sqlite);
        EXPECT_EQ(AddColumn(c.table, c.column, SqlDialectMySql), c.mysql);
        // SQL Server takes ADD without the word COLUMN and rejects the form the other two use.
        EXPECT_EQ(AddColumn(c.table, c.column, SqlDialectMsSql), c.mssql);
    }
}

TEST(SchemaDialects, ExistenceQueriesColumnTestsAndIndexes)
{
    TextBuffer b = {};
    // Hands over the text built last and empties the shared buffer for the next builder. The
    // string is copied first, because CStr points into the memory that Free gives back.
    auto take = [&b]() {
        std::string s(b.CStr());
        b.Free();
        return s;
    };
    BuildTableExistsSql("helvn_s_dept", SqlDialectSqlite, &b);
    EXPECT_EQ(take(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'helvn_s_dept'");
    // INFORMATION_SCHEMA on MySQL lists the tables of all databases on the server, so the query is
    // limited to DATABASE(). Without that, a table of the same name in another database would
    // count as present. On SQL Server the view covers only the current database, so the name is
    // enough.
    BuildTableExistsSql("helvn_s_dept", SqlDialectMySql, &b);
    EXPECT_EQ(
        take(),
        "SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'helvn_s_dept'");
    BuildTableExistsSql("helvn_s_dept", SqlDialectMsSql, &b);
    EXPECT_EQ(take(), "SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'helvn_s_dept'");

    // SQLite is asked through the stored CREATE text, in which the name must stand between spaces.
    // The spaces in the LIKE pattern keep a longer name that merely contains "authsource" from
    // matching.
    BuildColumnTestSql("helvn_s_solver", "authsource", SqlDialectSqlite, &b);
    EXPECT_EQ(take(), "SELECT 1 FROM sqlite_master WHERE type='table' AND name='helvn_s_solver' AND sql LIKE '% "
                      "authsource %';");
    BuildColumnTestSql("helvn_s_solver", "authsource", SqlDialectMySql, &b);
    EXPECT_EQ(take(), "SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                      "TABLE_NAME='helvn_s_solver' AND COLUMN_NAME='authsource';");
    BuildColumnTestSql("helvn_s_solver", "authsource", SqlDialectMsSql, &b);
    EXPECT_EQ(
        take(),
        "SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME='helvn_s_solver' AND COLUMN_NAME='authsource';");

    // The expected texts below belong to the first entry of kHvIndexes, so reordering that array
    // fails this test even when the indexes are unchanged.
    const IndexDesc& first = kHvIndexes[0];
    // Takes no dialect, as the same CREATE INDEX text serves all three databases.
    BuildCreateIndexSql(first, &b);
    EXPECT_EQ(take(), "CREATE INDEX helvn_ix_attachment_qid ON helvn_s_attachment (qid)");
    BuildIndexExistsSql(first, SqlDialectSqlite, &b);
    EXPECT_EQ(take(), "SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'helvn_ix_attachment_qid'");
    // Index names on MySQL and SQL Server are unique only within a table, so both queries name the
    // table too. In SQLite they are unique within the database, and the name alone decides.
    BuildIndexExistsSql(first, SqlDialectMySql, &b);
    EXPECT_EQ(take(), "SELECT * FROM INFORMATION_SCHEMA.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
                      "'helvn_s_attachment' AND INDEX_NAME = 'helvn_ix_attachment_qid'");
    BuildIndexExistsSql(first, SqlDialectMsSql, &b);
    EXPECT_EQ(take(), "SELECT * FROM sys.indexes WHERE name = 'helvn_ix_attachment_qid' AND object_id = "
                      "OBJECT_ID('helvn_s_attachment')");
    // An index over two columns. The order is part of the check, because with attachid first the
    // index can find the blocks of one attachment and return them in sequence.
    BuildCreateIndexSql(kHvIndexes[1], &b);
    EXPECT_EQ(take(), "CREATE INDEX helvn_ix_attachmentblock_attachid ON helvn_s_attachmentblock (attachid, sequence)");
    b.Release();

    // Option names are grouped by their binary value in both dialects. Under a case-insensitive
    // collation "Red" and "red" would fall into one group and be treated as duplicates. Only this
    // end of the statement is compared, so the rest can change without failing here.
    EXPECT_NE(std::string(DuplicateOptionCleanupSql(SqlDialectMySql)).find("GROUP BY cfieldid, BINARY optname) qk);"),
              std::string::npos);
    EXPECT_NE(std::string(DuplicateOptionCleanupSql(SqlDialectMsSql))
                  .find("GROUP BY cfieldid, optname COLLATE Latin1_General_BIN2) qk);"),
              std::string::npos);
}

TEST(SchemaDialects, InsertAndUpdateStatementsNameEveryNonKeyColumn)
{
    TextBuffer b = {};
    // The key priorityid's place is left to the database, which numbers the row itself. The six
    // columns and six markers line up with the six values that BuildPriorityRowInsertParams binds,
    // so columns and parameters have to change together.
    BuildRowInsertSql(*FindTableDesc("helvn_s_priority"), &b);
    EXPECT_STREQ(b.CStr(), "INSERT INTO helvn_s_priority (adddate, isnotactive, displayorder, name, weight, colorcode) "
                           "VALUES (?, ?, ?, ?, ?, ?)");
    // The buffer still holds the INSERT text here, and the comparison below expects the UPDATE
    // alone, so the builder must replace the contents and not append.
    BuildRowUpdateSql(*FindTableDesc("helvn_s_agentgame"), &b);
    // The 26 columns of the SET list come first and the key stands last, in the WHERE clause.
    // BuildAgentGameRowUpdateParams binds its 27 values in that order; with the key in first place
    // every value would land one column off and the wrong row would be matched.
    EXPECT_STREQ(b.CStr(),
                 "UPDATE helvn_s_agentgame SET adddate = ?, sid = ?, streak_current = ?, streak_best = ?, "
                 "streak_lastday = ?, rec_fastest_fr_secs = ?, rec_fastest_fr_date = ?, rec_bestday_n = ?, "
                 "rec_bestday_date = ?, day_epochday = ?, day_fr_total = ?, day_fr_missed = ?, day_resolutions = ?, "
                 "hist_worked = ?, hist_missed = ?, badges = ?, badge_newest = ?, badge_newest_date = ?, csat_n = ?, "
                 "csat_sum = ?, res_total = ?, reply_total = ?, kb_total = ?, chmask = ?, lastcalc = ?, foldqeid = ? "
                 "WHERE agid = ?");
    b.Release();
}

}  // namespace
