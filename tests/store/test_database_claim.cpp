// The running service's claim on its database, on a SQLite file and on the
// test program's MariaDB: one holder at a time, taken again once let go; two
// databases on one MariaDB server are claimed apart; SQL Server has none. The
// SQLite claim is met through a symbolic link, and its descriptor outlives
// the claim while a connection has the file open; a hard link is counted. A
// MariaDB claim whose session was killed is taken again by the next look, or
// before the next statement of a reopened connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/hv_service_config.h"
#include "db/hv_db_types.h"
#include "db/hv_dbu.h"
#include "db/mysql/hv_mysql_backend.h"
#include "store/hv_database_claim.h"
#include "store/hv_store_open.h"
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
    const std::string file = folder.Path() + "/helvn.db";
    config.Set(&ServiceConfig::dbpath, file);
    // The service claims a file its store has open.
    CDBU store(DBBackEndSQLite);
    ASSERT_EQ(0, store.Connect(file.c_str()));
    ASSERT_EQ(0, store.Update("CREATE TABLE t (v INTEGER);", -1, nullptr, nullptr));
    ExpectOneHolderAtATime(&config.c);

    // Another name of the same file meets the claim.
    const std::string link = folder.Path() + "/by-link.db";
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    Config linked;
    linked.c.dbtype = DBBackEndSQLite;
    linked.Set(&ServiceConfig::dbpath, link);
    DatabaseClaim holder, other;
    ASSERT_EQ(kClaimHeld, ClaimDatabase(&config.c, &holder));
    EXPECT_EQ(kClaimTakenByOther, ClaimDatabase(&linked.c, &other));

    // Released, the claim ends at once, but its descriptor of the file stays
    // open until the store's connection closes: closing it before would drop
    // the connection's own locks on the file.
    const int fd = holder.lockFile;
    ReleaseDatabaseClaim(&holder);
    EXPECT_EQ(kClaimHeld, KeepDatabaseClaim(&other));
    EXPECT_NE(-1, fcntl(fd, F_GETFD)) << "closed while a connection has the file open";
    ReleaseDatabaseClaim(&other);
    store.Disconnect();
    EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << "still open after the last connection closed";

    // A file that cannot be opened: nobody can tell, nobody holds it.
    config.Set(&ServiceConfig::dbpath, folder.Path() + "/missing/helvn.db");
    DatabaseClaim claim;
    EXPECT_EQ(kClaimUnknown, ClaimDatabase(&config.c, &claim));
}

TEST(DatabaseClaim, SqliteFileNamesAreCounted)
{
    hvtest::DbuTestFolder folder;
    Config config;
    config.c.dbtype = DBBackEndSQLite;
    const std::string file = folder.Path() + "/helvn.db", second = folder.Path() + "/second.db";
    config.Set(&ServiceConfig::dbpath, file);
    EXPECT_EQ(0u, DatabaseFileLinkCount(&config.c)) << "no file yet";
    close(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(1u, DatabaseFileLinkCount(&config.c));
    ASSERT_EQ(0, link(file.c_str(), second.c_str()));
    EXPECT_EQ(2u, DatabaseFileLinkCount(&config.c));
    config.c.dbtype = DBBackEndMySQL;
    EXPECT_EQ(0u, DatabaseFileLinkCount(&config.c));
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

// The claim's session killed from outside: the next look takes the lock on
// a new session unless another claim took it meanwhile; then it says so,
// and takes it once the other lets go.
TEST(DatabaseClaim, MariaDbClaimWhoseSessionEndedIsTakenAgain)
{
    HV_SHARED_MARIADB_OR_SKIP(m);
    Config config;
    config.c.dbtype = DBBackEndMySQL;
    config.Set(&ServiceConfig::dbaddr, m->host);
    config.c.dbport = m->port;
    config.Set(&ServiceConfig::dbuser, m->user);
    config.Set(&ServiceConfig::dbpass, m->password);
    config.Set(&ServiceConfig::dbname, m->database);
    const std::string holderSql = "SELECT IS_USED_LOCK('helvnd." + m->database + "');";
    auto holder = [&] {
        std::string out;
        hvtest::SharedMariaDbAdminSql(holderSql, &out);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    };
    std::string out;

    DatabaseClaim first, second;
    ASSERT_EQ(kClaimHeld, ClaimDatabase(&config.c, &first));
    const std::string killed = holder();
    ASSERT_EQ(0, hvtest::SharedMariaDbAdminSql("KILL " + killed + ";", &out)) << out;
    EXPECT_EQ(kClaimHeld, KeepDatabaseClaim(&first));
    EXPECT_NE(killed, holder());
    EXPECT_NE("NULL", holder());

    ASSERT_EQ(0, hvtest::SharedMariaDbAdminSql("KILL " + holder() + ";", &out)) << out;
    ASSERT_EQ(kClaimHeld, ClaimDatabase(&config.c, &second));
    EXPECT_EQ(kClaimTakenByOther, KeepDatabaseClaim(&first));
    ReleaseDatabaseClaim(&second);
    EXPECT_EQ(kClaimHeld, KeepDatabaseClaim(&first));

    // Watched: a connection of the process reopened after a loss looks at the
    // claim before its statement runs.
    WatchDatabaseClaim(&first);
    CDBU connection(DBBackEndMySQL);
    ASSERT_EQ(0, connection.Connect(DatabaseSettingsFromConfig(&config.c))) << connection.lastErrorText;
    const std::string own = std::to_string(MySQLStateOf(connection)->sessionId);
    const std::string claimSession = holder();
    ASSERT_EQ(0, hvtest::SharedMariaDbAdminSql("KILL " + claimSession + "; KILL " + own + ";", &out)) << out;
    EXPECT_EQ(-1, connection.Update("DO 1", -1, nullptr, nullptr));  // finds it lost
    EXPECT_EQ(0, connection.Update("DO 1", -1, nullptr, nullptr)) << connection.lastErrorText;
    RemoveDatabaseClaimWatch();
    EXPECT_NE("NULL", holder());
    EXPECT_NE(claimSession, holder());
}

TEST(DatabaseClaim, SqlServerHasNone)
{
    Config config;
    config.c.dbtype = DBBackEndMSSQL;
    DatabaseClaim claim;
    EXPECT_EQ(kClaimNotAvailable, ClaimDatabase(&config.c, &claim));
}

}  // namespace
