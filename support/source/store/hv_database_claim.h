// hv_database_claim.h - a running service's claim on its database.
//
// One database serves one running service. A second service started on the
// same database (an overlap while moving a service, a copied helvnd.cnf) must
// not settle the first one's writes in progress as if a crash had left them,
// so the start-up repair runs only under this claim, and the claim is held
// until the service ends. The database's own means hold it, so a crashed
// holder lets go with its process:
//   * MySQL/MariaDB: the named lock "helvnd.<database>" (GET_LOCK) on a
//     connection of the claim's own, kept open for the run;
//   * SQLite: an exclusive flock on the file "<dbpath>-service" beside the
//     database (SQLite's own locks on the database file stay untouched);
//   * SQL Server: no claim is taken.
#pragma once

#include <cstdint>

class CDBU;
struct ServiceConfig;

struct DatabaseClaim {
    CDBU* connection = nullptr;  // MySQL/MariaDB: the session holding the lock
    int lockFile = -1;           // SQLite: the flocked file
    DatabaseClaim() = default;
    ~DatabaseClaim();
    DatabaseClaim(const DatabaseClaim&) = delete;
    DatabaseClaim& operator=(const DatabaseClaim&) = delete;
};

enum DatabaseClaimResult {
    kClaimHeld = 1,          // this service is the database's only one
    kClaimTakenByOther = 0,  // another running service holds it
    kClaimUnknown = -1,      // the claim could not be asked for (connection, file)
    kClaimNotAvailable = 2,  // the back end has no claim (SQL Server)
};

// Takes the claim for the configured database; kClaimHeld keeps it in claim
// until ReleaseDatabaseClaim.
DatabaseClaimResult ClaimDatabase(const ServiceConfig* config, DatabaseClaim* claim);
// Lets go of a held claim (harmless when none is held).
void ReleaseDatabaseClaim(DatabaseClaim* claim);
