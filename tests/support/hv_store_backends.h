// hv_store_backends.h - the back ends the shared store suites run on, for gtest
// typed tests: SQLite (a file in a temporary folder) and MariaDB (the test
// program's private server). Each back end names its test database class
// (SchemaTestDb / MariaDbSchemaTestDb, same members) and the few statements that
// differ by dialect: listing tables, indexes and columns, making a table as an
// older version did, and emptying a table with its key counter.
//
//   template <class B> class MySuite : public hvtest::StoreBackendTest<B> {};
//   TYPED_TEST_SUITE(MySuite, hvtest::StoreBackends, hvtest::StoreBackendNames);
//   TYPED_TEST(MySuite, Case) { auto& db = this->Db(); ... }
//
// Header-only: include it only in programs that link hv_db.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/hv_text_buffer.h"
#include "db/hv_column_types.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_mariadb_schema_db.h"
#include "tests/support/hv_schema_test_db.h"

namespace hvtest {

// "CREATE TABLE t (   key ...,   col TYPE, ... )" with every column except those
// a later upgrade adds, in the dialect's types and without modifiers: the table
// as an older version made it.
inline std::string OlderTableSql(const TableDesc& t, SqlDialect dialect, const char* tableOptions)
{
    std::string sql = std::string("CREATE TABLE ") + t.name + " (";
    bool first = true;
    for (int32_t i = 0; i < t.columnCount; i++) {
        const ColumnDesc& c = t.columns[i];
        if (c.upgradeStep) continue;
        TextBuffer type = {};
        AppendColumnTypeText(&type, c, dialect);
        sql += std::string(first ? "   " : ",   ") + c.name + " " + type.CStr();
        type.Release();
        first = false;
    }
    return sql + " )" + tableOptions;
}

struct SqliteBackend {
    using Db = SchemaTestDb;
    static constexpr const char* kName = "SQLite";
    static constexpr SqlDialect kDialect = SqlDialectSqlite;
    static constexpr bool kEnforcesTextLengths = false;

    static bool Available(std::string*) { return true; }
    static std::string Error(const Db&) { return "SQLite file did not open"; }

    static std::string ProductTableCountSql()
    {
        return "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name LIKE 'helvn\\_s\\_%' ESCAPE '\\'";
    }
    static std::string IndexNamesSql()
    {
        return "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'helvn\\_ix\\_%' ESCAPE '\\' ORDER BY "
               "name";
    }
    static std::string ColumnNamesSql(const std::string& table)
    {
        return "SELECT name FROM pragma_table_info('" + table + "')";
    }
    static std::string OlderTableCreateSql(const TableDesc& t) { return OlderTableSql(t, kDialect, ""); }
    // Rows gone and the next key 1 again.
    static std::string EmptyTableSql(const std::string& table)
    {
        return "DELETE FROM " + table + "; DELETE FROM sqlite_sequence WHERE name = '" + table + "'";
    }
};

struct MariaDbBackend {
    using Db = MariaDbSchemaTestDb;
    static constexpr const char* kName = "MariaDB";
    static constexpr SqlDialect kDialect = SqlDialectMySql;
    static constexpr bool kEnforcesTextLengths = true;  // VARCHAR (n) holds n characters

    static bool Available(std::string* why)
    {
        if (MariaDbAvailable()) return true;
        *why = "mariadbd absent";
        return false;
    }
    static std::string Error(const Db& db) { return db.Error(); }

    // Only tables in the character set and collation the store asks for count.
    static std::string ProductTableCountSql()
    {
        return "SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE "
               "TABLE' AND TABLE_NAME LIKE 'helvn\\_s\\_%' AND TABLE_COLLATION = 'utf8mb4_bin'";
    }
    static std::string IndexNamesSql()
    {
        return "SELECT DISTINCT INDEX_NAME FROM INFORMATION_SCHEMA.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
               "INDEX_NAME LIKE 'helvn\\_ix\\_%' ORDER BY BINARY INDEX_NAME";
    }
    static std::string ColumnNamesSql(const std::string& table)
    {
        return "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" +
               table + "'";
    }
    static std::string OlderTableCreateSql(const TableDesc& t)
    {
        return OlderTableSql(t, kDialect, " DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin");
    }
    static std::string EmptyTableSql(const std::string& table) { return "TRUNCATE TABLE " + table; }
};

using StoreBackends = ::testing::Types<SqliteBackend, MariaDbBackend>;

struct StoreBackendNames {
    template <class B> static std::string GetName(int) { return B::kName; }
};

// A fresh database of the back end for each test (skipped where the back end is
// not installed), with the configuration-edit lock's run folder in a temporary
// folder. NewDb() gives a further fresh one (on MariaDB: the same database
// emptied, so the earlier one must be gone first).
template <class B> class StoreBackendTest : public ::testing::Test {
protected:
    using Backend = B;
    void SetUp() override
    {
        std::string why;
        if (!B::Available(&why)) GTEST_SKIP() << why;
        std::string run = runFolder_.File("run");
        mkdir(run.c_str(), 0700);
        setenv("HELVN_RUNDIR", run.c_str(), 1);
        db_.reset(new typename B::Db());
        ASSERT_TRUE(db_->Ok()) << B::Error(*db_);
    }
    void TearDown() override { db_.reset(); }

    typename B::Db& Db() { return *db_; }
    typename B::Db& NewDb()
    {
        db_.reset();
        db_.reset(new typename B::Db());
        EXPECT_TRUE(db_->Ok()) << B::Error(*db_);
        return *db_;
    }

private:
    DbuTestFolder runFolder_;
    std::unique_ptr<typename B::Db> db_;
};

}  // namespace hvtest
