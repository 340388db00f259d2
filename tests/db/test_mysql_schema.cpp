// What the schema pass does only on MariaDB: every table and text column in
// utf8mb4 with the binary collation, and the long texts an upgrade adds without
// a default. The passes themselves (tables, indexes, seeds, upgrades, option
// clean-up, configuration load) run on both back ends in the shared suites.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "db/hv_row_types.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_mariadb_schema_db.h"

namespace {

class MySQLSchema : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!hvtest::MariaDbAvailable()) GTEST_SKIP() << "mariadbd absent";
        // The configuration-edit lock of the clean-up step lives in the run folder.
        setenv("HELVN_RUNDIR", runFolder_.Path().c_str(), 1);
        db_.reset(new hvtest::MariaDbSchemaTestDb());
        ASSERT_TRUE(db_->Ok()) << db_->Error();
    }
    void TearDown() override { db_.reset(); }
    hvtest::DbuTestFolder runFolder_;
    std::unique_ptr<hvtest::MariaDbSchemaTestDb> db_;
};

TEST_F(MySQLSchema, EveryTableAndTextColumnIsUtf8mb4WithTheBinaryCollation)
{
    int32_t created = -1, failures = -1;
    EXPECT_EQ(db_->Store()->CreateSchema(&created, &failures), 0) << db_->Db()->lastErrorText;
    EXPECT_EQ(created, HvTableCount);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                         "AND TABLE_NAME LIKE 'helvn\\_s\\_%' AND TABLE_COLLATION = 'utf8mb4_bin'"),
              std::to_string(HvTableCount));
    EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                         "AND CHARACTER_SET_NAME IS NOT NULL AND CHARACTER_SET_NAME <> 'utf8mb4'"),
              "0");
    EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                         "AND COLLATION_NAME IS NOT NULL AND COLLATION_NAME <> 'utf8mb4_bin'"),
              "0");
}

TEST_F(MySQLSchema, UpgradesAddLongTextsWithoutADefaultAndKeepExistingRows)
{
    ASSERT_EQ(db_->Store()->CreateSchema(nullptr, nullptr), 0);
    ASSERT_TRUE(db_->Exec("ALTER TABLE helvn_s_branding DROP COLUMN customheadhtml, DROP COLUMN showchat, "
                          "DROP COLUMN themebg"));
    ASSERT_TRUE(db_->Exec("ALTER TABLE helvn_s_aihook DROP COLUMN productbrief"));
    EXPECT_EQ(db_->Store()->RunSchemaUpgrades(), 0) << db_->Db()->lastErrorText;

    struct Case {
        const char* table;
        const char* column;
        const char* type;
        const char* columnDefault;
        const char* stored;
    } cases[] = {
        {"helvn_s_branding", "customheadhtml", "mediumtext", "NULL", ""},
        {"helvn_s_branding", "showchat", "int", "1", "1"},
        {"helvn_s_branding", "themebg", "varchar", "''", ""},
        {"helvn_s_aihook", "productbrief", "mediumtext", "NULL", ""},
    };
    for (const Case& c : cases) {
        auto rows =
            db_->Query(std::string("SELECT DATA_TYPE, IFNULL(COLUMN_DEFAULT, 'NULL'), IS_NULLABLE FROM "
                                   "INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '") +
                       c.table + "' AND COLUMN_NAME = '" + c.column + "'");
        ASSERT_EQ(rows.size(), 1u) << c.column;
        EXPECT_EQ(rows[0][0], c.type) << c.column;
        EXPECT_EQ(rows[0][1], c.columnDefault) << c.column;
        EXPECT_EQ(rows[0][2], "NO") << c.column;
        EXPECT_EQ(db_->Value(std::string("SELECT MIN(") + c.column + ") FROM " + c.table), c.stored) << c.column;
    }
    EXPECT_EQ(db_->Store()->RunSchemaUpgrades(), 0);  // nothing left to add
}

}  // namespace
