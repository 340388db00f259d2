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
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "core/hv_log.h"
#include "core/hv_service_config.h"
#include "db/hv_dbu.h"
#include "db/hv_param_list.h"
#include "db/hv_row_types.h"
#include "db/hv_select_retry.h"
#include "db/hv_sqlite_open_files.h"
#include "platform/hv_clock.h"
#include "platform/hv_test_setting.h"
#include "store/hv_store_open.h"
#include "store/hv_store_statements.h"

namespace {

// An idle session ends after the server's wait_timeout (8 hours by default),
// and its lock with it: the claim's session asks for the longest one.
const char kKeepSession[] = "SET SESSION wait_timeout = 31536000;";
// Five numbers, read through a row type of five 64-bit columns. The start's
// wait lets the server finish with the session of a holder that was just
// killed (a restart after a crash); a live holder keeps a second start
// waiting no longer. A later look waits less: it may hold up a request whose
// connection was reopened. A session that holds the lock takes it again at
// once (the server counts it twice; ending the session ends both).
const char kTakeLockAtStart[] = "SELECT GET_LOCK(LEFT(CONCAT('helvnd.', DATABASE()), 64), 10), 0, 0, 0, 0;";
const char kTakeLockLater[] = "SELECT GET_LOCK(LEFT(CONCAT('helvnd.', DATABASE()), 64), 2), 0, 0, 0, 0;";
// The claim's session gives up sooner than a request's: a look must not keep
// the service's stop waiting for long.
const uint32_t kClaimConnectSec = 10;
const int32_t kClaimReadSec = 20;
const uint64_t kWarnAgainMs = 3600u * 1000u;

// A look under way on this thread: a reopen of the claim's own session must
// not start another.
thread_local bool t_looking = false;

std::mutex g_watchLock;
DatabaseClaim* g_watched = nullptr;

const char kLapsedText[] =
    "This service holds its claim on the database again - it had lapsed (the claim's session on the database server "
    "ended: a server restart or a KILL)";
const char kBackText[] = "This service holds its claim on the database again";
const char kNowText[] =
    "This service now holds the claim on the database (the service that held it has stopped) - the repair of writes "
    "cut short by a crash runs at its next start";
const char kOtherText[] =
    "Another running Helvane Support Service holds the claim on this database (one database serves one running "
    "service) - this service runs without it, and a repair at its next start is skipped while the other one runs";
const char kLostToOtherText[] =
    "This service lost its claim on the database (its session on the database server ended) and another running "
    "Helvane Support Service took it meanwhile - one database serves one running service; this service takes the "
    "claim again once the other one lets go";
const char kUnknownText[] =
    "This service could not look at its claim on the database (the database server did not answer) - until it "
    "can, a second service started on this database could repair over this one's writes in progress; it tries "
    "again within a minute";

void DropConnection(DatabaseClaim* claim)
{
    if (!claim->connection) return;
    // Ending the session releases its lock.
    claim->connection->Shutdown();
    delete claim->connection;
    claim->connection = nullptr;
}

// A session of the claim's own: 0 connected, -1 not.
int OpenClaimSession(DatabaseClaim* claim)
{
    if (claim->connection) return 0;
    CDBU* connection = new (std::nothrow) CDBU(DBBackEndMySQL);
    if (!connection) return -1;
    DBSettings settings = DatabaseSettingsFromConfig(claim->config);
    settings.connectTimeoutSec = kClaimConnectSec;
    connection->ioTimeoutSec = kClaimReadSec;
    if (connection->Connect(settings) != 0) {
        delete connection;
        return -1;
    }
    connection->Update(kKeepSession, -1, nullptr, nullptr);
    claim->connection = connection;
    return 0;
}

// GET_LOCK on the claim's session, once: 1 held, 0 held by another session,
// -1 the session failed (it is dropped: its lock, if any, went with it).
int TakeServerLock(DatabaseClaim* claim, const char* sql)
{
    ScopedTextBuffer text(sql);
    ScopedParamList none;
    RowList<QueryLinkTagRowNode> answer = {};
    int32_t n = text.text.Failed()
                    ? -1
                    : SelectRowsAttempt<QueryLinkTagRow>(&answer, 0, DBBackEndMySQL, claim->connection, text.get(),
                                                         none.get(), DefaultRowReaders<QueryLinkTagRow>());
    // GET_LOCK answers 1 taken, 0 held by another session, NULL on an error.
    const uint64_t taken = n == 1 && answer.first ? answer.first->qlinkid : 0;
    FreeRowList<QueryLinkTagRow>(&answer);
    if (n == 1) return taken == 1 ? 1 : 0;
    DropConnection(claim);
    return -1;
}

DatabaseClaimResult Verdict(int taken)
{
    return taken == 1 ? kClaimHeld : taken == 0 ? kClaimTakenByOther : kClaimUnknown;
}

DatabaseClaimResult ClaimServerDatabase(DatabaseClaim* claim)
{
    if (OpenClaimSession(claim) != 0) return kClaimUnknown;
    return Verdict(TakeServerLock(claim, kTakeLockAtStart));
}

// Looks again: the kept session answers for a claim it holds; a session that
// failed is replaced once. *lapsed is set when the held claim's session had
// ended.
DatabaseClaimResult LookAtServerClaim(DatabaseClaim* claim, bool* lapsed)
{
    *lapsed = false;
    if (claim->connection) {
        int taken = TakeServerLock(claim, kTakeLockLater);
        if (taken >= 0) return Verdict(taken);
        *lapsed = claim->held;
    } else {
        *lapsed = claim->held;
    }
    if (OpenClaimSession(claim) != 0) return kClaimUnknown;
    return Verdict(TakeServerLock(claim, kTakeLockLater));
}

// The database file itself, following symbolic links, as SQLite does.
DatabaseClaimResult ClaimDatabaseFile(DatabaseClaim* claim)
{
    const ServiceConfig* config = claim->config;
    if (claim->lockFile < 0) {
        if (config->dbpath.Length() == 0) return kClaimUnknown;
        int fd = open(config->dbpath.CStr(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return kClaimUnknown;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            // Not the file a connection opened: closing it drops no lock of theirs.
            close(fd);
            return kClaimUnknown;
        }
        claim->lockFile = fd;
    }
    if (flock(claim->lockFile, LOCK_EX | LOCK_NB) == 0) return kClaimHeld;
    return errno == EWOULDBLOCK ? kClaimTakenByOther : kClaimUnknown;
}

void LogClaimChange(DatabaseClaim* claim, DatabaseClaimResult result, bool lapsed)
{
    const uint64_t now = MillisecondClock();
    if (result == kClaimHeld) {
        if (!claim->held || lapsed) LogAtLevel(kLogNote, lapsed ? kLapsedText : claim->everHeld ? kBackText : kNowText);
        claim->held = claim->everHeld = true;
        claim->warnedMs = 0;
        return;
    }
    const bool wasHeld = claim->held || lapsed;
    claim->held = false;
    if (!wasHeld && claim->warnedMs != 0 && now - claim->warnedMs < kWarnAgainMs) return;
    claim->warnedMs = now ? now : 1;
    LogAtLevel(kLogWarn, result == kClaimUnknown ? kUnknownText : claim->everHeld ? kLostToOtherText : kOtherText);
}

DatabaseClaimResult LookAtClaimLocked(DatabaseClaim* claim)
{
    if (!claim->config) return kClaimNotAvailable;
    claim->lookedAtMs = MillisecondClock();
    bool lapsed = false;
    DatabaseClaimResult result = kClaimNotAvailable;
    t_looking = true;
    switch (claim->config->dbtype) {
    case DBBackEndSQLite: result = ClaimDatabaseFile(claim); break;
    case DBBackEndMySQL: result = LookAtServerClaim(claim, &lapsed); break;
    default: break;
    }
    t_looking = false;
    if (result != kClaimNotAvailable) LogClaimChange(claim, result, lapsed);
    return result;
}

// The reopen watch: a look, unless one began since this reopen ended.
void LookAfterReopen(CDBU*)
{
    if (t_looking) return;
    const uint64_t reopened = MillisecondClock();
    std::lock_guard<std::mutex> watch(g_watchLock);
    DatabaseClaim* claim = g_watched;
    if (!claim) return;
    std::lock_guard<std::mutex> guard(claim->lock);
    if (claim->lookedAtMs >= reopened) return;
    LookAtClaimLocked(claim);
}

}  // namespace

uint64_t DatabaseClaimCheckIntervalMs()
{
    return TestBuildSetting("HV_TEST_CLAIM_CHECK_MS", HV_DATABASE_CLAIM_CHECK_MS);
}

DatabaseClaimResult ClaimDatabase(const ServiceConfig* config, DatabaseClaim* claim)
{
    if (!config || !claim) return kClaimUnknown;
    ReleaseDatabaseClaim(claim);
    std::lock_guard<std::mutex> guard(claim->lock);
    claim->config = config;
    claim->lookedAtMs = MillisecondClock();
    DatabaseClaimResult result = kClaimNotAvailable;
    t_looking = true;
    switch (config->dbtype) {
    case DBBackEndSQLite: result = ClaimDatabaseFile(claim); break;
    case DBBackEndMySQL: result = ClaimServerDatabase(claim); break;
    default: claim->config = nullptr; break;
    }
    t_looking = false;
    claim->held = claim->everHeld = result == kClaimHeld;
    // The caller's line about the skipped repair is this run's first WARN.
    if (result == kClaimTakenByOther || result == kClaimUnknown) {
        const uint64_t now = MillisecondClock();
        claim->warnedMs = now ? now : 1;
    }
    return result;
}

DatabaseClaimResult KeepDatabaseClaim(DatabaseClaim* claim)
{
    if (!claim) return kClaimNotAvailable;
    std::lock_guard<std::mutex> guard(claim->lock);
    return LookAtClaimLocked(claim);
}

void WatchDatabaseClaim(DatabaseClaim* claim)
{
    {
        std::lock_guard<std::mutex> watch(g_watchLock);
        g_watched = claim;
    }
    SetDBReopenWatch(LookAfterReopen);
}

void RemoveDatabaseClaimWatch()
{
    SetDBReopenWatch(nullptr);
    std::lock_guard<std::mutex> watch(g_watchLock);
    g_watched = nullptr;
}

void ReleaseDatabaseClaim(DatabaseClaim* claim)
{
    if (!claim) return;
    std::lock_guard<std::mutex> guard(claim->lock);
    DropConnection(claim);
    if (claim->lockFile >= 0) {
        // The claim ends now; the descriptor stays while a connection has the
        // file open (closing it would drop SQLite's own locks).
        flock(claim->lockFile, LOCK_UN);
        CloseWhenNoSQLiteConnection(claim->lockFile);
        claim->lockFile = -1;
    }
    claim->held = false;
    claim->config = nullptr;
}

DatabaseClaim::~DatabaseClaim()
{
    ReleaseDatabaseClaim(this);
}

uint64_t DatabaseFileLinkCount(const ServiceConfig* config)
{
    if (!config || config->dbtype != DBBackEndSQLite || config->dbpath.Length() == 0) return 0;
    struct stat st;
    if (stat(config->dbpath.CStr(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_nlink);
}
