// hv_database_claim.h - a running service's claim on its database.
//
// One database serves one running service. A second service started on the
// same database (an overlap while moving a service, a copied helvnd.cnf) must
// not settle the first one's writes in progress as if a crash had left them,
// so the start-up repair runs only under this claim, and the claim is held
// for the whole run. The database's own means hold it, so a crashed holder
// lets go with its process:
//   * MySQL/MariaDB: the named lock "helvnd.<database>" (GET_LOCK) on a
//     session of the claim's own. A server restart or a KILL of that session
//     ends it; the claim is therefore looked at whenever a connection of this
//     process is reopened (before the reopened connection's first statement)
//     and at least once a minute, and taken again when it lapsed;
//   * SQLite: an exclusive flock on the database file itself, so that every
//     name that reaches the file (a symbolic link) meets it. The descriptor is
//     kept open until the process's last SQLite connection to the file has
//     closed (hv_sqlite_open_files.h). A file with a second hard link is
//     refused before it is opened: SQLite names its write-ahead log after the
//     name it opened, so two names mean two logs and a damaged database;
//   * SQL Server: no claim is taken.
// A service that does not hold the claim (another one does, or it lapsed)
// keeps trying: a WARN line once, then at most hourly, and a NOTE line once it
// holds the claim again.
//
// Locking: the claim's own mutex around every look; the reopen watch runs on
// the thread of the reopened connection, with that connection's lock held,
// and takes only the claim's mutex and its own connection's lock.
#pragma once

#include <cstdint>
#include <mutex>

class CDBU;
struct ServiceConfig;

struct DatabaseClaim {
    const ServiceConfig* config = nullptr;  // the run's; outlives the claim
    CDBU* connection = nullptr;             // MySQL/MariaDB: the claim's session (kept while another holds the lock)
    int lockFile = -1;                      // SQLite: a descriptor of the database file, flocked while held
    bool held = false;
    bool everHeld = false;    // this run held the claim before (the NOTE's wording)
    uint64_t warnedMs = 0;    // MillisecondClock of the last WARN while not held; 0 none
    uint64_t lookedAtMs = 0;  // MillisecondClock when the newest look began; 0 none
    std::mutex lock;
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

// The longest time between two looks at the claim.
#define HV_DATABASE_CLAIM_CHECK_MS 60000u
// HV_DATABASE_CLAIM_CHECK_MS, or a shorter time a test build was given.
uint64_t DatabaseClaimCheckIntervalMs();

// Takes the claim for the configured database at the start (the caller logs
// what a result other than kClaimHeld means; it counts as this run's first
// WARN). The claim keeps the configuration's address until released.
DatabaseClaimResult ClaimDatabase(const ServiceConfig* config, DatabaseClaim* claim);

// Looks at the claim and takes it when this service does not hold it (it
// lapsed, or another service let go), writing the WARN and NOTE lines.
// kClaimNotAvailable when there is nothing to look at.
DatabaseClaimResult KeepDatabaseClaim(DatabaseClaim* claim);

// From now on every reopened MySQL/MariaDB connection of this process looks
// at the claim before its first statement, until RemoveDatabaseClaimWatch
// (which waits for a look under way).
void WatchDatabaseClaim(DatabaseClaim* claim);
void RemoveDatabaseClaimWatch();

// Lets go of a held claim (harmless when none is held). An SQLite claim's
// flock ends at once; its descriptor closes once no SQLite connection of this
// process has the file open.
void ReleaseDatabaseClaim(DatabaseClaim* claim);

// The number of names (hard links) of the configured SQLite database file;
// 0 when it is another type, has no file yet, or cannot be looked at.
uint64_t DatabaseFileLinkCount(const ServiceConfig* config);
