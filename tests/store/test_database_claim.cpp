// The running service's claim on its database, on a SQLite file and on the
// test program's MariaDB: one holder at a time, taken again once let go; two
// databases on one MariaDB server are claimed apart; SQL Server has none.
#include <gtest/gtest.h>

#include <string>

#include "core/hv_service_config.h"
#include "db/hv_db_types.h"
#include "store/hv_database_claim.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_mariadb_server.h"

namespace {

struct Config {
    ServiceConfig c;
    Config() { c.Init(); }
    ~Config() { c.Release(); }
    void Set(TextBuffer ServiceConfig::*field, const std::string& value)
    {
        (c.*field).Assign(value.data(), static_cast<int32_t>(value.size()));
    }
};

// Two claims on one database: the second waits for the first to let go.
void ExpectOneHolderAtATime(const ServiceConfig* config)
{
    DatabaseClaim first, second;
    ASSERT_EQ(kClaimHeld, ClaimDatabase(config, &first));
    EXPECT_EQ(kClaimTakenByOther, ClaimDatabase(config, &second));
    EXPECT_EQ(kClaimTakenByOther, ClaimDatabase(config, &second));
    ReleaseDatabaseClaim(&first);
    EXPECT_EQ(kClaimHeld, ClaimDatabase(config, &second));
    EXPECT_EQ(kClaimTakenByOther, ClaimDatabase(config, &first));
}

TEST(DatabaseClaim, SqliteFileHasOneHolderAtATime)
{
    hvtest::DbuTestFolder folder;
    Config config;
    config.c.dbtype = DBBackEndSQLite;
    config.Set(&ServiceConfig::dbpath, folder.Path() + "/helvn.db");
    ExpectOneHolderAtATime(&config.c);
    // A folder that cannot hold the lock file: nobody can tell, nobody holds it.
    config.Set(&ServiceConfig::dbpath, folder.Path() + "/missing/helvn.db");
    DatabaseClaim claim;
    EXPECT_EQ(kClaimUnknown, ClaimDatabase(&config.c, &claim));
}

TEST(DatabaseClaim, MariaDbDatabaseHasOneHolderAtATime)
{
    HV_SHARED_MARIADB_OR_SKIP(m);
    Config config;
    config.c.dbtype = DBBackEndMySQL;
    config.Set(&ServiceConfig::dbaddr, m->host);
    config.c.dbport = m->port;
    config.Set(&ServiceConfig::dbuser, m->user);
    config.Set(&ServiceConfig::dbpass, m->password);
    config.Set(&ServiceConfig::dbname, m->database);
    ExpectOneHolderAtATime(&config.c);

    // Another database on the same server is claimed apart.
    std::string host;
    ASSERT_EQ(0, hvtest::SharedMariaDbAdminSql("SELECT Host FROM mysql.user WHERE User = '" + m->user + "';", &host));
    while (!host.empty() && (host.back() == '\n' || host.back() == '\r')) host.pop_back();
    ASSERT_FALSE(host.empty());
    std::string out;
    ASSERT_EQ(0, hvtest::SharedMariaDbAdminSql("CREATE DATABASE IF NOT EXISTS `" + m->database +
                                                   "_other`; GRANT ALL ON `" + m->database + "_other`.* TO '" +
                                                   m->user + "'@'" + host + "';",
                                               &out))
        << out;
    Config other;
    other.c.dbtype = DBBackEndMySQL;
    other.Set(&ServiceConfig::dbaddr, m->host);
    other.c.dbport = m->port;
    other.Set(&ServiceConfig::dbuser, m->user);
    other.Set(&ServiceConfig::dbpass, m->password);
    other.Set(&ServiceConfig::dbname, m->database + "_other");
    DatabaseClaim mine, theirs;
    ASSERT_EQ(kClaimHeld, ClaimDatabase(&config.c, &mine));
    EXPECT_EQ(kClaimHeld, ClaimDatabase(&other.c, &theirs));

    // A server that cannot be reached: nobody can tell.
    config.c.dbport = 1;
    DatabaseClaim unreachable;
    EXPECT_EQ(kClaimUnknown, ClaimDatabase(&config.c, &unreachable));
}

TEST(DatabaseClaim, SqlServerHasNone)
{
    Config config;
    config.c.dbtype = DBBackEndMSSQL;
    DatabaseClaim claim;
    EXPECT_EQ(kClaimNotAvailable, ClaimDatabase(&config.c, &claim));
}

}  // namespace
