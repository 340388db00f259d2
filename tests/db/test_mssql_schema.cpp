// The schema pass on a SQL Server store over a scripted db-lib (an empty
// database): which texts reach the server - the SQL Server existence queries,
// CREATE TABLE texts free of the other dialects' words, the ADD upgrades and
// column tests, the sys.indexes checks, the binary-collation clean-up, and the
// seed inserts sent through sp_executesql.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/hv_dbu.h"
#include "db/hv_support_store.h"
#include "db/mssql/hv_mssql_backend.h"
#include "tests/db/test_mssql_scripted_dblib.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

using hvtest::FakeResponse;
using hvtest::FakeValue;

// A text shorter than the prefix compares unequal, so it gives false without a length check.
bool StartsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Matches a whole text, including its closing semicolon; a longer batch that merely contains it
// does not count.
bool Sent(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Runs CreateSchema against a script that finds nothing in place, then judges the pass by the
// recorded statement texts alone. They are searched without regard to order, except that the
// CREATE TABLE texts are also counted.
TEST(MssqlSchema, EmptyDatabaseGetsTheSqlServerDialect)
{
    hvtest::DbuTestFolder run;
    ASSERT_FALSE(run.Path().empty());
    setenv("HELVN_RUNDIR", run.Path().c_str(), 1);  // the configuration-edit lock lives here

    hvtest::ScriptedDblib fake;
    int64_t nextId = 1;
    // Answers by the kind of statement. The identity test comes first because an insert batch
    // carries its own SELECT and needs two results. nextId is captured by reference, so it has to
    // outlive the responder.
    fake.responder = [&nextId](const std::string& text) -> FakeResponse {
        if (text.find("SCOPE_IDENTITY()") != std::string::npos) {
            // The insert reports one changed row, then a second result set brings the new id and a
            // 1. The id is a NUMERIC, the type SCOPE_IDENTITY() has on SQL Server, and counts 1,
            // 2, 3 over the inserts.
            FakeResponse r = hvtest::CountResponse(1);
            r.results.push_back(
                hvtest::RowsResponse({{FakeValue::Numeric(std::to_string(nextId++).c_str()), FakeValue::Int4(1)}})
                    .results[0]);
            return r;
        }
        // No rows with one column tells every existence query that the table, column or index is
        // absent, so the pass goes on to create it.
        if (StartsWith(text, "SELECT") || StartsWith(text, "PRAGMA")) return hvtest::RowsResponse({}, 1);
        return hvtest::CountResponse(0);
    };

    SupportStore store;
    store.Open(DBBackEndMSSQL);
    ASSERT_EQ(0, store.connection->Connect("db1"));
    // Both start at -1, so a count that CreateSchema never wrote would fail the checks below.
    int32_t created = -1, failures = -1;
    EXPECT_EQ(0, store.CreateSchema(&created, &failures));
    EXPECT_EQ(67, created);
    EXPECT_EQ(0, failures);
    std::vector<std::string> texts = fake.Texts();
    store.Close();
    unsetenv("HELVN_RUNDIR");

    EXPECT_TRUE(Sent(texts, "SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'helvn_s_dept';"));
    // Counted from the sent texts and compared with 67 as well, so the reported number is checked
    // against what really went out.
    int creates = 0;
    for (const std::string& t : texts) {
        if (!StartsWith(t, "CREATE TABLE ")) continue;
        ++creates;
        SCOPED_TRACE(t.substr(0, 40));
        // The search is case-sensitive and TEXT has a space on each side, so lower-case names and
        // longer words that contain these letters do not trip it.
        for (const char* foreign : {"AUTOINCREMENT", "AUTO_INCREMENT", "UNSIGNED", "SIGNED", "MEDIUMTEXT", "MEDIUMBLOB",
                                    "CHARSET", "INTEGER", " TEXT ", "BLOB"})
            EXPECT_EQ(std::string::npos, t.find(foreign)) << foreign;
        EXPECT_NE(std::string::npos, t.find("NOT NULL IDENTITY PRIMARY KEY"));
        EXPECT_EQ(';', t.back());
    }
    EXPECT_EQ(67, creates);
    // Each piece has to occur in at least one CREATE TABLE text; which table holds it does not
    // matter.
    for (const char* piece :
         {"VARBINARY(MAX) NOT NULL", "NVARCHAR(MAX) NOT NULL", "VARCHAR(MAX) NOT NULL", "NVARCHAR (624) NOT NULL",
          "BIGINT NOT NULL IDENTITY PRIMARY KEY", "INT NOT NULL IDENTITY PRIMARY KEY"}) {
        bool found = false;
        for (const std::string& t : texts)
            found = found || (StartsWith(t, "CREATE TABLE ") && t.find(piece) != std::string::npos);
        EXPECT_TRUE(found) << piece;
    }

    // Upgrades: the column test, then ADD (never ADD COLUMN) with the default.
    EXPECT_TRUE(Sent(texts, "SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME='helvn_s_solver' AND "
                            "COLUMN_NAME='authsource';"));
    // The default is needed with NOT NULL: SQL Server refuses to add such a column to a table that
    // has rows unless it can fill them.
    EXPECT_TRUE(Sent(texts, "ALTER TABLE helvn_s_solver ADD authsource INT NOT NULL DEFAULT 0;"));
    EXPECT_TRUE(Sent(texts, "ALTER TABLE helvn_s_branding ADD themeprimary NVARCHAR (16) NOT NULL DEFAULT '';"));
    EXPECT_TRUE(Sent(texts, "ALTER TABLE helvn_s_branding ADD customheadhtml NVARCHAR(MAX) NOT NULL DEFAULT '';"));
    for (const std::string& t : texts) EXPECT_EQ(std::string::npos, t.find("ADD COLUMN")) << t;
    // Grouping under a binary collation keeps option names that differ only in case apart, where a
    // case-insensitive database collation would take them for duplicates.
    bool cleanup = false;
    for (const std::string& t : texts)
        cleanup = cleanup || (StartsWith(t, "DELETE FROM helvn_s_cfield_seloptdef") &&
                              t.find("GROUP BY cfieldid, optname COLLATE Latin1_General_BIN2") != std::string::npos);
    EXPECT_TRUE(cleanup);

    // Indexes: sys.indexes check, then the common CREATE INDEX.
    EXPECT_TRUE(Sent(texts, "SELECT * FROM sys.indexes WHERE name = 'helvn_ix_attachment_qid' AND object_id = "
                            "OBJECT_ID('helvn_s_attachment');"));
    EXPECT_TRUE(Sent(texts, "CREATE INDEX helvn_ix_attachment_qid ON helvn_s_attachment (qid);"));

    // Seeds: bound values through sp_executesql, an empty text through ISNULL.
    bool priority = false;
    // Only the start is compared, since the batch may go on after the VALUES list. For an RPC,
    // Texts() gives the statement parameter, so the rewritten SQL is seen here and not the
    // procedure name.
    for (const std::string& t : texts)
        priority = priority || StartsWith(t, "INSERT INTO helvn_s_priority (adddate, isnotactive, displayorder, name, "
                                             "weight, colorcode) VALUES (@P1, @P2, @P3, @P4, @P5, ISNULL(@P6,''))");
    EXPECT_TRUE(priority);
}

}  // namespace
