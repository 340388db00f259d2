// The schema pass against a real MariaDB server on loopback: the MySQL dialect
// texts create all tables and indexes, the seeds are read back through the
// back end's readers, a second pass changes nothing, older tables are upgraded
// (long texts without a default) and a row of every kind of field round-trips.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "hv_dbu_test_folder.h"
#include "hv_mariadb_server.h"
#include "hv_param_builders.h"
#include "hv_row_types.h"
#include "hv_schema_sql.h"
#include "hv_select_retry.h"
#include "hv_support_store.h"

namespace {

// Gives each test a newly created database on a shared MariaDB server, lets the store build or
// upgrade its tables there and checks the result. SetUp has to run in its order: recreate the
// database, open the store, fill in the connection fields, then connect. Schema results are
// checked through Admin, which does not use the store's connection, while the round-trip test
// writes and reads through that connection. Where MariaDB is not installed, the tests are skipped.
class SchemaMySql : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hvtest::MariaDbAvailable()) GTEST_SKIP() << "MariaDB is not installed";
    std::string error;
    const hvtest::MariaDbSettings* s = hvtest::SharedMariaDb(&error);
    ASSERT_NE(s, nullptr) << error;
    std::string run = folder_.File("run");
    mkdir(run.c_str(), 0700);
    // The variable belongs to the whole process and the last argument replaces an older value, so
    // each test points it at its own folder before the store opens.
    setenv("HELVN_RUNDIR", run.c_str(), 1);
    // A clean database for each test.
    std::string out;
    ASSERT_EQ(hvtest::SharedMariaDbAdminSql("DROP DATABASE IF EXISTS `" + s->database + "`; CREATE DATABASE `" +
                                                s->database + "`; GRANT ALL ON `" + s->database + "`.* TO '" +
                                                s->user + "'@'%';",
                                            &out),
              0)
        << out;
    store_.Open(2);
    CDBU* db = store_.connection;
    ASSERT_NE(db, nullptr);
    // Connect is given only the host, so the port, user, password and database name must be in the
    // connection's fields before the call.
    db->port = s->port;
    CopyServerAddress(db->userName, s->user.c_str());
    CopyServerAddress(db->password, s->password.c_str());
    CopyServerAddress(db->databaseName, s->database.c_str());
    ASSERT_EQ(db->Connect(s->host.c_str()), 0) << db->lastErrorText;
    database_ = s->database;
  }
  // GoogleTest runs TearDown even when SetUp skipped or failed, so Close is also called on a store
  // that was never opened.
  void TearDown() override { store_.Close(); }

  // Runs the statements with the test's database selected, which is what DATABASE() in the queries
  // refers to. Several SELECTs give one line each, and the trailing line breaks are cut, so three
  // counts read like "5\n1\n3". A failing statement marks the test as failed but does not stop it.
  std::string Admin(const std::string& sql) {
    std::string out;
    EXPECT_EQ(hvtest::SharedMariaDbAdminSql("USE `" + database_ + "`; " + sql, &out), 0) << sql << ": " << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  hvtest::DbuTestFolder folder_;
  SupportStore store_;
  std::string database_;
};

TEST_F(SchemaMySql, FreshDatabaseGetsTablesIndexesAndSeedsAndASecondPassAddsNothing) {
  // Starting at -1 makes a result that was never written fail the checks for 67 and 0.
  int32_t created = -1, failures = -1;
  EXPECT_EQ(store_.CreateSchema(&created, &failures), 0);
  EXPECT_EQ(created, 67);
  EXPECT_EQ(failures, 0);
  // The backslashes make the underscores literal; a bare underscore in LIKE matches any one
  // character.
  EXPECT_EQ(Admin("SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME "
                  "LIKE 'helvn\\_s\\_%';"),
            "67");
  // STATISTICS has one row for each column of an index, so DISTINCT is needed to count an index
  // over two columns once.
  EXPECT_EQ(Admin("SELECT COUNT(DISTINCT INDEX_NAME) FROM INFORMATION_SCHEMA.STATISTICS WHERE TABLE_SCHEMA = "
                  "DATABASE() AND INDEX_NAME LIKE 'helvn\\_ix\\_%';"),
            "5");
  EXPECT_EQ(Admin("SELECT COUNT(*) FROM helvn_s_priority; SELECT COUNT(*) FROM helvn_s_status; SELECT COUNT(*) FROM "
                  "helvn_s_slacond; SELECT COUNT(*) FROM helvn_s_aihook; SELECT showchat FROM helvn_s_branding;"),
            "5\n10\n5\n3\n1");

  // The same variables are passed again, so created must go from 67 back to 0. Seeds inserted
  // twice would show below as 10 priorities instead of 5.
  EXPECT_EQ(store_.CreateSchema(&created, &failures), 0);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Admin("SELECT COUNT(*) FROM helvn_s_priority; SELECT COUNT(*) FROM helvn_s_dept; SELECT COUNT(*) FROM "
                  "helvn_s_cannedreply;"),
            "5\n1\n3");
}

TEST_F(SchemaMySql, OlderBrandingTableGainsItsColumns) {
  // The table has 12 columns and the row gives its values by position; the NULL lets
  // AUTO_INCREMENT choose the key.
  Admin("CREATE TABLE helvn_s_branding (brandingid BIGINT UNSIGNED NOT NULL PRIMARY KEY AUTO_INCREMENT, adddate "
        "BIGINT SIGNED NOT NULL, isenabled INT SIGNED NOT NULL, orgname VARCHAR (160) NOT NULL, tagline VARCHAR (624) "
        "NOT NULL, footertext VARCHAR (624) NOT NULL, contactline VARCHAR (160) NOT NULL, svtheme VARCHAR (40) NOT "
        "NULL, agentprimary VARCHAR (16) NOT NULL, agentnav VARCHAR (16) NOT NULL, logofiletype VARCHAR (40) NOT "
        "NULL, logodata MEDIUMTEXT NOT NULL) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin; INSERT INTO "
        "helvn_s_branding VALUES (NULL, 1, 1, 'Org', '', '', '', 'theme-old', '', '', '', '');");
  int32_t failures = -1;
  EXPECT_EQ(store_.CreateSchema(nullptr, &failures), 0);
  EXPECT_EQ(failures, 0);
  // The 12 old columns plus 11 added ones make 23.
  EXPECT_EQ(Admin("SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
                  "'helvn_s_branding';"),
            "23");
  // CONCAT yields NULL as soon as one argument is NULL, so this match also proves that the added
  // columns it names hold real values. The two empty texts leave the three bars in a row.
  EXPECT_EQ(Admin("SELECT CONCAT(svtheme, '|', themeprimary, '|', customheadhtml, '|', custompagemode, '|', "
                  "showbreadcrumb, '|', showchat) FROM helvn_s_branding;"),
            "theme-old|||0|1|1");
  // A result of 1 means the long text column has no declared default after the upgrade, although
  // the existing row reads as empty text.
  EXPECT_EQ(Admin("SELECT COLUMN_DEFAULT IS NULL FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                  "TABLE_NAME = 'helvn_s_branding' AND COLUMN_NAME = 'customheadhtml';"),
            "1");
}

TEST_F(SchemaMySql, ExtremeValuesRoundTripThroughTheServer) {
  ASSERT_EQ(store_.CreateSchema(nullptr, nullptr), 0);
  AgentGameRow g;
  ClearAgentGameRow(&g);
  g.adddate = INT64_MIN;
  g.sid = UINT64_MAX;
  // This is the lowest 32-bit value. It is written as a subtraction because 2147483648 does not
  // fit an int before the minus sign is applied.
  g.streak_current = -2147483647 - 1;
  g.hist_worked = UINT32_MAX;
  // Too large for a signed 32-bit number, whose limit is 2147483647, so a signed conversion on the
  // way would change it.
  g.badges = 3000000000ull;
  // One less than sid, so exchanged columns would be noticed, as would a detour through a double,
  // which cannot tell the two values apart.
  g.foldqeid = UINT64_MAX - 1;
  ScopedParamList params;
  ASSERT_EQ(BuildAgentGameRowInsertParams(params.get(), &g), 0);
  TextBuffer sql = {};
  BuildRowInsertSql(TableDescOf<AgentGameRow>(), &sql);
  int64_t id = 0;
  ASSERT_EQ(store_.connection->Insert(sql.CStr(), sql.length, params.get(), &id), 1) << store_.connection->lastErrorText;

  AttachmentBlockRow b;
  ClearAttachmentBlockRow(&b);
  b.attachid = 7;
  // The length is given because the first byte is zero and a C string would end there. The nine
  // bytes are 0, 1, 255, a space and the five letters; 255 never occurs in valid UTF-8, so
  // treating the block as text would show.
  b.attachblock.Assign("\0\x01\xff bytes", 9);
  ASSERT_EQ(BuildInsertParamsOf(params.get(), &b), 0);
  BuildRowInsertSql(TableDescOf<AttachmentBlockRow>(), &sql);
  ASSERT_EQ(store_.connection->Insert(sql.CStr(), sql.length, params.get(), &id), 1) << store_.connection->lastErrorText;
  sql.Release();

  AgentGameRowList games;
  // The result is the number of rows read. The test must stop unless it is 1, since the next lines
  // use the first node without a check.
  ASSERT_EQ(SelectAllRows<AgentGameRow>(store_.connection, ";", &games), 1);
  EXPECT_EQ(games.first->adddate, INT64_MIN);
  EXPECT_EQ(games.first->sid, UINT64_MAX);
  EXPECT_EQ(games.first->streak_current, -2147483647 - 1);
  EXPECT_EQ(games.first->hist_worked, UINT32_MAX);
  EXPECT_EQ(games.first->badges, 3000000000ull);
  EXPECT_EQ(games.first->foldqeid, UINT64_MAX - 1);
  FreeAgentGameRowList(&games);

  AttachmentBlockRowList blocks;
  ASSERT_EQ(SelectAllRows<AttachmentBlockRow>(store_.connection, ";", &blocks), 1);
  // The length is asserted first because the comparison below reads exactly nine bytes from the
  // block.
  ASSERT_EQ(blocks.first->attachblock.length, 9);
  EXPECT_EQ(std::string(blocks.first->attachblock.data, 9), std::string("\0\x01\xff bytes", 9));
  FreeAttachmentBlockRowList(&blocks);
  // The row b owns its block separately from the list that was read back, so each is freed on its
  // own.
  FreeAttachmentBlockRowStrings(&b);
}

}  // namespace
