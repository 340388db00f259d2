// The schema pass on MariaDB: the 67 tables in utf8mb4 with the binary
// collation, seed rows once, indexes, the long-text upgrades without a default,
// and the byte-for-byte duplicate option clean-up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "hv_dbu_test_folder.h"
#include "hv_mariadb_schema_db.h"
#include "hv_row_types.h"

namespace {

class MySQLSchema : public ::testing::Test {
 protected:
  void SetUp() override {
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

struct SeedCount {
  const char* table;
  long long rows;
};
const SeedCount kSeeds[] = {
    {"helvn_s_dept", 1},      {"helvn_s_priority", 5},          {"helvn_s_status", 10},
    {"helvn_s_cfield_groupname", 1}, {"helvn_s_channel_email", 1}, {"helvn_s_autoreply", 1},
    {"helvn_s_slalot", 1},    {"helvn_s_slacond", 5},           {"helvn_s_slasched", 1},
    {"helvn_s_dept_sla", 1},  {"helvn_s_kbcategory", 1},        {"helvn_s_kbarticle", 1},
    {"helvn_s_cannedreplyfolder", 1}, {"helvn_s_cannedreply", 3}, {"helvn_s_aihook", 3},
    {"helvn_s_authconf", 1},  {"helvn_s_branding", 1},          {"helvn_s_query", 0},
};

TEST_F(MySQLSchema, CreatesEveryTableInUtf8mb4BinaryAndSeedsItOnce) {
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
  EXPECT_EQ(db_->Value("SELECT COUNT(DISTINCT INDEX_NAME) FROM INFORMATION_SCHEMA.STATISTICS "
                       "WHERE TABLE_SCHEMA = DATABASE() AND INDEX_NAME LIKE 'helvn\\_ix\\_%'"),
            "5");
  for (const SeedCount& s : kSeeds) EXPECT_EQ(db_->Count(s.table), s.rows) << s.table;
  EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM helvn_s_aihook WHERE isnotactive = 1 AND apikey = ''"), "3");

  EXPECT_EQ(db_->Store()->CreateSchema(&created, &failures), 0);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(failures, 0);
  for (const SeedCount& s : kSeeds) EXPECT_EQ(db_->Count(s.table), s.rows) << s.table << " after the second pass";
}

TEST_F(MySQLSchema, UpgradesAddLongTextsWithoutADefaultAndKeepExistingRows) {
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
    auto rows = db_->Query(std::string("SELECT DATA_TYPE, IFNULL(COLUMN_DEFAULT, 'NULL'), IS_NULLABLE FROM "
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

TEST_F(MySQLSchema, DuplicateOptionsAreComparedByteForByte) {
  ASSERT_EQ(db_->Store()->CreateSchema(nullptr, nullptr), 0);
  // Under utf8mb4_bin 'Red' and 'Red ' compare equal (pad space); bytes differ.
  const char* options[] = {"Red", "red", "Red", "Red ", "Blue"};
  for (const char* o : options)
    ASSERT_TRUE(db_->Exec(std::string("INSERT INTO helvn_s_cfield_seloptdef (adddate, cfieldid, optname, optdisplayname, "
                                      "optdisplayorder, isdefault) VALUES (1, 9, '") +
                          o + "', '', 1, 0)"));
  EXPECT_EQ(db_->Store()->RunSchemaUpgrades(), 0) << db_->Db()->lastErrorText;
  auto rows = db_->Query("SELECT cfieldoptid, CONCAT('[', optname, ']') FROM helvn_s_cfield_seloptdef "
                         "WHERE cfieldid = 9 ORDER BY cfieldoptid");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][1], "[Red]");
  EXPECT_EQ(rows[1][1], "[red]");
  EXPECT_EQ(rows[2][1], "[Red ]");
  EXPECT_EQ(rows[3][1], "[Blue]");
  EXPECT_EQ(rows[0][0], db_->Value("SELECT MIN(cfieldoptid) FROM helvn_s_cfield_seloptdef WHERE cfieldid = 9"));
}

}  // namespace

namespace {

std::string Text(const TextBuffer& t) { return t.data ? std::string(t.data, static_cast<size_t>(t.length)) : ""; }

// The store's configuration cache reads the seeded tables through the readers.
TEST_F(MySQLSchema, ConfigurationCacheLoadsTheSeededTables) {
  ASSERT_EQ(db_->Store()->CreateSchema(nullptr, nullptr), 0);
  SupportStore* store = db_->Store();
  ASSERT_EQ(store->LoadConfiguration(), 0) << store->connection->lastErrorText;
  ASSERT_EQ(store->deptList.count, 1);
  EXPECT_EQ(Text(store->deptList.first->deptname), "Default Dept");
  EXPECT_EQ(Text(store->deptList.first->deptdesc), "A department combines together specific\ntypes of support requests.");
  EXPECT_EQ(store->priorityList.count, 5);
  EXPECT_EQ(store->statusList.count, 10);
  EXPECT_NE(store->FindStatusIdByCode(850), 0u);
  EXPECT_EQ(store->slaCondList.count, 5);
  ASSERT_EQ(store->aiHookList.count, 3);
  EXPECT_EQ(Text(store->aiHookList.first->name), "Claude (Anthropic)");
  ASSERT_EQ(store->brandingList.count, 1);
  EXPECT_EQ(Text(store->brandingList.first->svtheme), "theme-mist");
  EXPECT_EQ(store->brandingList.first->showchat, 1);
  BrandingRow branding{};
  EXPECT_EQ(store->ReadBranding(&branding), 1);
  EXPECT_EQ(Text(branding.themeprimary), "#2a5d8f");
  FreeBrandingRowStrings(&branding);
}

}  // namespace
