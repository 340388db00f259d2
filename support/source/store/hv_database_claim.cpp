// hv_database_claim.cpp - the running service's claim on its database.
//
// The lock name is made by the server from its own DATABASE(), so no setting
// is ever formatted into the statement; names are cut to MariaDB's 64
// characters (two databases sharing their first 57 characters share a claim,
// which only keeps a repair from running).
#include "store/hv_database_claim.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <new>
#include <string>

#include "core/hv_service_config.h"
#include "db/hv_dbu.h"
#include "db/hv_param_list.h"
#include "db/hv_row_types.h"
#include "db/hv_select_retry.h"
#include "store/hv_store_open.h"
#include "store/hv_store_statements.h"

namespace {

// An idle session ends after the server's wait_timeout (8 hours by default),
// and its lock with it: the claim's session asks for the longest one.
const char kKeepSession[] = "SET SESSION wait_timeout = 31536000;";
// Five numbers, read through a row type of five 64-bit columns. The wait lets
// the server finish with the session of a holder that was just killed (a
// restart after a crash); a live holder keeps a second start waiting no longer.
const char kTakeLock[] = "SELECT GET_LOCK(LEFT(CONCAT('helvnd.', DATABASE()), 64), 10), 0, 0, 0, 0;";

DatabaseClaimResult ClaimServerDatabase(const ServiceConfig* config, DatabaseClaim* claim)
{
    CDBU* connection = new (std::nothrow) CDBU(DBBackEndMySQL);
    if (!connection) return kClaimUnknown;
    if (connection->Connect(DatabaseSettingsFromConfig(config)) != 0) {
        delete connection;
        return kClaimUnknown;
    }
    connection->Update(kKeepSession, -1, nullptr, nullptr);
    ScopedTextBuffer sql(kTakeLock);
    ScopedParamList none;
    RowList<QueryLinkTagRowNode> answer = {};
    int32_t n =
        sql.text.Failed() ? -1 : SelectRowsWithRetry<QueryLinkTagRow>(connection, sql.get(), none.get(), &answer);
    // GET_LOCK answers 1 taken, 0 held by another session, NULL on an error.
    const uint64_t taken = n == 1 && answer.first ? answer.first->qlinkid : 0;
    FreeRowList<QueryLinkTagRow>(&answer);
    if (n == 1 && taken == 1) {
        claim->connection = connection;
        return kClaimHeld;
    }
    connection->Shutdown();
    delete connection;
    return n == 1 ? kClaimTakenByOther : kClaimUnknown;
}

DatabaseClaimResult ClaimDatabaseFile(const ServiceConfig* config, DatabaseClaim* claim)
{
    if (config->dbpath.Length() == 0) return kClaimUnknown;
    const std::string path = std::string(config->dbpath.CStr()) + "-service";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return kClaimUnknown;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        return error == EWOULDBLOCK ? kClaimTakenByOther : kClaimUnknown;
    }
    claim->lockFile = fd;
    return kClaimHeld;
}

}  // namespace

DatabaseClaimResult ClaimDatabase(const ServiceConfig* config, DatabaseClaim* claim)
{
    if (!config || !claim) return kClaimUnknown;
    ReleaseDatabaseClaim(claim);
    switch (config->dbtype) {
    case DBBackEndSQLite: return ClaimDatabaseFile(config, claim);
    case DBBackEndMySQL: return ClaimServerDatabase(config, claim);
    default: return kClaimNotAvailable;
    }
}

void ReleaseDatabaseClaim(DatabaseClaim* claim)
{
    if (!claim) return;
    if (claim->connection) {
        // Ending the session releases its lock.
        claim->connection->Shutdown();
        delete claim->connection;
        claim->connection = nullptr;
    }
    if (claim->lockFile >= 0) {
        close(claim->lockFile);
        claim->lockFile = -1;
    }
}

DatabaseClaim::~DatabaseClaim()
{
    ReleaseDatabaseClaim(this);
}
