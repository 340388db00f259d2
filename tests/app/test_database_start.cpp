// Tests of the database start: the run's attempt loop with the main store's
// steps (first start, second start, a dropped table made again) and the move of
// the legacy [mailsend] settings into the default department's channel on
// SQLite and on MariaDB; the failures (unsupported type, a database that never
// opens, an unreadable configuration table, a stop during the wait) and the
// background workers' own store opening on SQLite; and the same through
// helvnd -console on a temporary data folder, its first and second start on
// both back ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/hv_database_start.h"
#include "core/hv_log.h"
#include "core/hv_sealing.h"
#include "core/hv_service_config.h"
#include "mail/hv_smtp_migration.h"
#include "platform/hv_named_objects.h"
#include "platform/hv_wakeup.h"
#include "store/hv_store_open.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_manual_clock.h"
#include "tests/support/hv_schema_test_db.h"
#include "tests/support/hv_store_backends.h"
#include "workers/hv_worker_supervisor.h"

namespace {

// Each expected line starts with the level word, the form that both CapturedLog and LogLines
// produce. The same constants therefore serve the in-process tests and the helvnd runs.
const char* kAccessed = "NOTE Successfully accessed support server database";
const char* kInitialized = "NOTE Initialized support server database";
const char* kChecked = "NOTE Support server database check succeeded";
const char* kLoaded = "NOTE Successfully loaded configuration from support server database";
// A failure line names SQLite's generic text of its code, never the driver's
// own message (which, for the load below, names the column it missed).
const char* kLoadFailed =
    "FAIL Failed to load configuration from support server database: SQL logic error (SQLite result code 1)";
const char* kAccessFailed =
    "FAIL Failed to access support server database: unable to open database file (SQLite result code 14)";
// The text says 5 s even in the in-process tests, where StartOnce passes a wait of 10 ms. The
// seconds in this line do not follow the wait argument.
const char* kRetry1 = "WARN Database startup step failed (attempt 1 of 3) - retrying in 5 s";
const char* kRetry2 = "WARN Database startup step failed (attempt 2 of 3) - retrying in 5 s";

// Collects the lines the start writes through the installed service log.
class CapturedLog {
public:
    // The installed log keeps the address of log_ and of this object, so a CapturedLog has to stay
    // where it was built for as long as it is installed.
    CapturedLog()
    {
        // A level other than fail or warn is written as NOTE, so a new level would show up in the
        // expected lines under that word.
        log_.callback = [](const char* text, int level, int, void* user) {
            const char* name = level == kLogFail ? "FAIL" : level == kLogWarn ? "WARN" : "NOTE";
            static_cast<CapturedLog*>(user)->lines_.push_back(std::string(name) + " " + text);
        };
        log_.user = this;
        InstallServiceLog(&log_);
    }
    // The service log is taken out before lines_ is destroyed; otherwise a later log call would
    // write into a dead vector.
    ~CapturedLog() { InstallServiceLog(nullptr); }
    const std::vector<std::string>& Lines() const { return lines_; }

private:
    ServiceLog log_;
    std::vector<std::string> lines_;
};

// One run's database start: open, attempts with 10 ms waits, close.
struct StartResult {
    // The tests expect 0 for a store that opened, 1 for an unsupported type and -1 for a failed
    // open.
    int firstConnect;
    int outcome;
    std::vector<std::string> lines;
    int statuses;  // rows in the main store's cache after the start
};
// The first open happens before the attempt loop, and its result is handed to RunDatabaseStart.
// The retry lines still count to 3 in total, so a database that never opens gives three access
// failures, not four. A null stop leaves the waits without an event that could end them.
StartResult StartOnce(ServiceConfig* config, NamedEvent* stop = nullptr)
{
    CapturedLog log;
    MainDatabase db;
    StartResult r;
    r.firstConnect = OpenMainStore(&db, config);
    DatabaseStartSteps steps = MainDatabaseSteps(&db);
    int incomplete = 0, errors = 0;
    r.outcome = RunDatabaseStart(&steps, config, stop, 10, r.firstConnect, &incomplete, &errors);
    // The count has to be read here because closing the store drops the lists it loaded.
    r.statuses = db.store.statusList.count;
    CloseMainStore(&db);
    // The lines are copied after the close, so anything logged while closing would also break the
    // exact comparisons in the tests.
    r.lines = log.Lines();
    return r;
}

void Set(TextBuffer* t, const std::string& v)
{
    t->Assign(v.data(), static_cast<int32_t>(v.size()));
}

// Points a run's settings at a back end's test database.
void UseDatabase(ServiceConfig* config, hvtest::SchemaTestDb& db)
{
    // Type 1 selects SQLite, which needs no more than a file path.
    config->dbtype = 1;
    Set(&config->dbpath, db.Path());
}
// The overload is picked by the static type of the test database, so the typed tests need no
// branch on the back end.
void UseDatabase(ServiceConfig* config, hvtest::MariaDbSchemaTestDb& db)
{
    const hvtest::MariaDbSettings& s = *db.Settings();
    config->dbtype = 2;
    Set(&config->dbaddr, s.host);
    config->dbport = s.port;
    Set(&config->dbuser, s.user);
    Set(&config->dbpass, s.password);
    Set(&config->dbname, s.database);
}

// SQLite-only fixture for the cases that need a broken path or a direct hand on the database file.
// Folder and settings are made anew for each test.
class DatabaseStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder.Path().empty());
        std::string run = folder.File("run");
        mkdir(run.c_str(), 0700);
        // The environment belongs to the whole process and is not restored in TearDown. The
        // overwrite flag 1 makes each test replace the folder that an earlier one left there.
        setenv("HELVN_RUNDIR", run.c_str(), 1);
        setenv("HELVN_APPDATA", folder.Path().c_str(), 1);
        config.Init();
        config.dbtype = 1;
        SetPath(folder.File("helvn.db"));
    }
    void TearDown() override { config.Release(); }
    void SetPath(const std::string& path) { config.dbpath.Assign(path.data(), static_cast<int32_t>(path.size())); }

    using Result = StartResult;
    Result Start(NamedEvent* stop = nullptr) { return StartOnce(&config, stop); }

    // Uses a connection of its own, next to the store's code, so a test can damage the file
    // between two starts. sqlite3_exec runs all statements of a text separated by semicolons. The
    // handle is closed on failure too, since sqlite3_open can leave one behind, and closing a null
    // handle does nothing.
    bool ExecOnFile(const std::string& sql)
    {
        sqlite3* h = nullptr;
        bool ok = sqlite3_open(config.dbpath.CStr(), &h) == SQLITE_OK &&
                  sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(h);
        return ok;
    }

    hvtest::DbuTestFolder folder;
    ServiceConfig config;
};

using Lines = std::vector<std::string>;

// The same steps on each back end's own test database.
template <class B> class MainDatabaseStart : public hvtest::StoreBackendTest<B> {
protected:
    void SetUp() override
    {
        // Init comes before the base SetUp because GoogleTest calls TearDown even after a skip or
        // a fatal failure, and Release there needs an initialized record.
        config.Init();
        hvtest::StoreBackendTest<B>::SetUp();
        // A skip or a failed ASSERT in the base SetUp returns only from that function, so it has
        // to be asked for here before Db() is used.
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        setenv("HELVN_APPDATA", folder.Path().c_str(), 1);
        UseDatabase(&config, this->Db());
    }
    void TearDown() override
    {
        config.Release();
        hvtest::StoreBackendTest<B>::TearDown();
    }
    StartResult Start() { return StartOnce(&config); }

    hvtest::DbuTestFolder folder;
    ServiceConfig config;
};
TYPED_TEST_SUITE(MainDatabaseStart, hvtest::StoreBackends, hvtest::StoreBackendNames);

// Runs two starts on the same database. The first finds no tables and logs the initialization; the
// second finds them complete and logs the check instead.
TYPED_TEST(MainDatabaseStart, FirstStartInitializesAndSecondStartChecks)
{
    StartResult first = this->Start();
    EXPECT_EQ(first.firstConnect, 0);
    EXPECT_EQ(first.outcome, kDatabaseOpened);
    EXPECT_EQ(first.lines, (Lines{kAccessed, kInitialized, kLoaded}));
    EXPECT_EQ(first.statuses, 10);

    // Db().Value gives the result as text, hence the quoted number. The query comes from the back
    // end type because each lists its tables in its own way.
    EXPECT_EQ(this->Db().Value(TypeParam::ProductTableCountSql()), "67");

    StartResult second = this->Start();
    EXPECT_EQ(second.outcome, kDatabaseOpened);
    EXPECT_EQ(second.lines, (Lines{kAccessed, kChecked, kLoaded}));
    EXPECT_EQ(second.statuses, 10);
    // Counts the rows in the table itself, not in the cache: still 10 after two starts means the
    // second one did not insert the initial statuses again.
    EXPECT_EQ(this->Db().Count("helvn_s_status"), 10);
}

// Each row of the table is one way to fail, with the exact log it leaves. An unsupported type ends
// at once without a line from these steps; the other two failures use up all three attempts.
TEST_F(DatabaseStart, FailuresRetryTwiceAndUnsupportedTypeNeverConnects)
{
    struct Case {
        const char* name;
        int dbtype;
        bool unopenable;
        bool unreadableTable;
        int firstConnect;
        int outcome;
        Lines lines;
        int statuses;  // the lists that did load stay until the store closes
    };
    // Three attempts with a retry line after the first two make 3 + 2 = 5 lines. The last failure
    // has no retry line, as nothing follows it.
    const Lines neverOpens = {kAccessFailed, kRetry1, kAccessFailed, kRetry2, kAccessFailed};
    // A failed load repeats the whole attempt from the connect on, not just the load: 3 attempts
    // of 3 lines plus 2 retry lines make 11.
    const Lines neverLoads = {kAccessed,   kChecked, kLoadFailed, kRetry1,  kAccessed,  kChecked,
                              kLoadFailed, kRetry2,  kAccessed,   kChecked, kLoadFailed};
    // The last case expects 10 statuses although the start failed: the status list was read before
    // the load reached the damaged table, and it stays until the close.
    const std::vector<Case> cases = {
        {"unsupported dbtype", 7, false, false, 1, kDatabaseUnsupportedType, {}, 0},
        {"database cannot open", 1, true, false, -1, kDatabaseFailed, neverOpens, 0},
        {"configuration table unreadable", 1, false, true, 0, kDatabaseFailed, neverLoads, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config.dbtype = static_cast<uint32_t>(c.dbtype);
        // The path is set again for each case because the unopenable case leaves it pointing into
        // the missing folder.
        SetPath(folder.File("helvn.db"));
        if (c.unreadableTable) {
            // A good start first creates the full schema, so that the replaced table below is the
            // only thing wrong with the database.
            ASSERT_EQ(Start().outcome, kDatabaseOpened);
            // Present (so the schema pass keeps it) but without the columns the cache reads.
            ASSERT_TRUE(
                ExecOnFile("DROP TABLE helvn_s_supervision; CREATE TABLE helvn_s_supervision (superid INTEGER)"));
        }
        // SQLite creates a missing file but not a missing folder, so this path fails with result
        // code 14, the one in kAccessFailed.
        if (c.unopenable) SetPath(folder.File("missing-folder/helvn.db"));
        Result r = Start();
        EXPECT_EQ(r.firstConnect, c.firstConnect);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.lines, c.lines);
        EXPECT_EQ(r.statuses, c.statuses);
    }
    // Nothing was created for the unsupported type or the unopenable path.
    EXPECT_NE(access(folder.File("missing-folder").c_str(), F_OK), 0);
}

// Counterpart to the unreadable table above: a table that is missing altogether is created again,
// and the start then logs the initialization line instead of the check line.
TYPED_TEST(MainDatabaseStart, DroppedConfigurationTableIsMadeAgainByTheSchemaCheck)
{
    ASSERT_EQ(this->Start().outcome, kDatabaseOpened);
    ASSERT_TRUE(this->Db().Exec("DROP TABLE helvn_s_webhook"));
    StartResult r = this->Start();
    EXPECT_EQ(r.outcome, kDatabaseOpened);
    EXPECT_EQ(r.lines, (Lines{kAccessed, kInitialized, kLoaded}));
}

// The event is set before the start, so the first wait ends at once. The log stops after one
// failure and one retry line; a second access failure would mean that another attempt ran in spite
// of the stop.
TEST_F(DatabaseStart, StopDuringTheWaitEndsTheAttempts)
{
    SetPath(folder.File("missing-folder/helvn.db"));
    NamedEvent* stop = CreateNamedStopEvent();
    ASSERT_NE(stop, nullptr);
    ASSERT_EQ(SetNamedEvent(stop), 0);
    Result r = Start(stop);
    CloseNamedEvent(stop);
    EXPECT_EQ(r.outcome, kDatabaseStopDuringWait);
    EXPECT_EQ(r.lines, (Lines{kAccessFailed, kRetry1}));
}

// A worker whose sweep opens its store the way every worker thread does.
struct WorkerProbe {
    const ServiceConfig* config;
    // 1 makes the worker's store read its configuration lists, 0 asks for the connection alone.
    int loadCache;
    // Guards result, statuses and connected, which the worker thread writes while the test polls.
    std::mutex lock;
    // -1 means that the sweep has not reported yet. The polling loop takes any value from 0 up as
    // finished, so an outcome code below 0 would look like a worker that never answered.
    int result = -1;
    int statuses = -1;
    bool connected = false;
    SupportStore store;
};

// The sweep is handed only its supervisor record, so the probe reaches it through this pointer. It
// is set before the worker starts and cleared after the worker has been stopped.
WorkerProbe* g_probe = nullptr;

int OpenStoreSweep(WorkerSupervisor* record)
{
    WorkerProbe* p = g_probe;
    // The check is tied to this worker's record, which is how RequestWorkerStop can end the
    // back-off inside OpenWorkerStore.
    StoreStopCheck stop = WorkerStoreStopCheck(record);
    int rc = OpenWorkerStore(&stop, p->config, &p->store, p->loadCache, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> guard(p->lock);
        p->result = rc;
        // Taken before CloseWorkerStore. After a failed load the expected count is 0 and the
        // connection is gone, unlike the main store, which keeps the lists that did load.
        p->statuses = p->store.statusList.count;
        p->connected = p->store.connection != nullptr;
    }
    CloseWorkerStore(&p->store);
    return 1;  // one open per test
}

TEST_F(DatabaseStart, WorkerStoreConnectsLoadsItsOwnCacheOrStopsWhileRetrying)
{
    // A normal start creates the schema; the cases below then open stores on that finished
    // database.
    ASSERT_EQ(Start().outcome, kDatabaseOpened);
    struct Case {
        const char* name;
        int loadCache;
        bool unopenable;
        bool unreadableTable;
        int result;
        int statuses;
        bool connected;
    };
    // The order matters: all cases share one database file, and the last one replaces a table that
    // the cache needs. A case that loads the cache has to stand before it.
    const std::vector<Case> cases = {
        {"cache loaded", 1, false, false, kWorkerStoreReady, 10, true},
        {"webhook worker: no cache", 0, false, false, kWorkerStoreReady, 0, true},
        {"connection failed, back-off cut by the stop", 1, true, false, kWorkerStoreConnectFailed, 0, false},
        {"table unreadable, back-off cut by the stop", 1, false, true, kWorkerStoreLoadFailed, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetPath(folder.File(c.unopenable ? "missing-folder/helvn.db" : "helvn.db"));
        if (c.unreadableTable) {
            ASSERT_TRUE(ExecOnFile("DROP TABLE helvn_s_mailrule; CREATE TABLE helvn_s_mailrule (mrid INTEGER)"));
        }
        WorkerProbe probe;
        probe.config = &config;
        probe.loadCache = c.loadCache;
        g_probe = &probe;
        hvtest::ManualClock clock;  // the back-off lasts until the stop ends it
        WorkerSupervisor record;
        record.restartDelayMs = 60000;  // one worker run is enough
        ASSERT_EQ(StartSupervisedWorker(&record, "probe", &config, 1, OpenStoreSweep), 0);
        if (c.unopenable || c.unreadableTable) {
            // The stop comes once the worker is in its back-off, however slow the machine.
            EXPECT_TRUE(clock.WaitForWaiterAt(clock.Ms() + HV_WORKER_BACKOFF_MS));
            RequestWorkerStop(&record);
        }
        // Polls in real time for at most 2000 x 10 ms = 20 s. A worker that hangs shows up as
        // result -1 in the checks below instead of an endless test.
        for (int i = 0; i < 2000; i++) {
            {
                // The guard ends with its block, before the sleep, so the worker is not kept from
                // storing its result.
                std::lock_guard<std::mutex> guard(probe.lock);
                if (probe.result >= 0) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The sweep uses the probe and the record, both locals of this loop pass, so the worker
        // has to be stopped before they go out of scope. After that the results are read without
        // the lock.
        StopWorker(&record);
        g_probe = nullptr;
        EXPECT_EQ(probe.result, c.result);
        EXPECT_EQ(probe.statuses, c.statuses);
        EXPECT_EQ(probe.connected, c.connected);
    }
}

// ---- moving the legacy [mailsend] settings into the default department ----

template <class B> class SmtpMigration : public hvtest::StoreBackendTest<B> {
protected:
    void SetUp() override
    {
        config.Init();
        hvtest::StoreBackendTest<B>::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        // Only the schema is made here. These tests call the migration directly, without the
        // attempt loop around it.
        ASSERT_EQ(this->Db().Store()->CreateSchema(nullptr, nullptr), 0);
        Set(&config.mailsendaddr, "smtp.example.net");
        config.mailsendport = 587;
        Set(&config.mailsenduser, "desk@example.net");
        Set(&config.mailsendpass, "s3cret pass");
        config.mailsendprot = 1;
    }
    void TearDown() override
    {
        config.Release();
        hvtest::StoreBackendTest<B>::TearDown();
    }
    // issend, sendmethod, sendemail, sendname, sendaddr, sendport, senduser, sendpass of the channel the
    // schema pass made for the default department.
    std::vector<std::string> Channel()
    {
        auto rows =
            this->Db().Query("SELECT issend, sendmethod, sendemail, sendname, sendaddr, sendport, senduser, sendpass "
                             "FROM helvn_s_channel_email ORDER BY emailchid LIMIT 1");
        // No row gives an empty vector, so callers that index into the result check its size
        // first.
        return rows.empty() ? std::vector<std::string>() : rows[0];
    }
    // Opening replaces the buffer's content in place, so it works on a copy and the caller's
    // sealed text stays intact. A failure returns a marker that matches no expected password.
    static std::string Opened(const std::string& sealed)
    {
        TextBuffer t = {};
        t.Assign(sealed.data(), static_cast<int32_t>(sealed.size()));
        std::string plain = OpenSealedSecret(&t) == 0 ? std::string(t.CStr(), t.length) : "<not opened>";
        t.Release();
        return plain;
    }
    ServiceConfig config;
};
TYPED_TEST_SUITE(SmtpMigration, hvtest::StoreBackends, hvtest::StoreBackendNames);

// Shows how the old settings map onto the channel: mailsendprot 0, 1 and 2 become sendmethod 0, 2
// and 1. A user name that is an address also becomes sendemail and turns sending on; plain "desk"
// leaves sendemail empty and issend at 0.
TYPED_TEST(SmtpMigration, MovesOnceWithTheMappedValuesAndASealedPassword)
{
    auto& db = this->Db();
    ServiceConfig& config = this->config;
    struct Case {
        const char* name;
        const char* user;
        uint32_t prot;
        const char* pass;
        std::vector<std::string> channel;  // without sendpass
        std::string opened;
    };
    const std::vector<Case> cases = {
        {"address as user, STARTTLS",
         "desk@example.net",
         1,
         "s3cret pass",
         {"1", "2", "desk@example.net", "", "smtp.example.net", "587", "desk@example.net"},
         "s3cret pass"},
        {"plain user name, TLS: sending stays off",
         "desk",
         2,
         "pw",
         {"0", "1", "", "", "smtp.example.net", "587", "desk"},
         "pw"},
        {"clear text, no password",
         "desk@example.net",
         0,
         "",
         {"1", "0", "desk@example.net", "", "smtp.example.net", "587", "desk@example.net"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the channel back to unconfigured; with the previous case's sendaddr still in place
        // the migration would leave it alone and return 0.
        ASSERT_TRUE(
            db.Exec("UPDATE helvn_s_channel_email SET issend = 0, sendmethod = 0, sendemail = '', sendaddr = '', "
                    "sendport = 0, senduser = '', sendpass = ''"));
        Set(&config.mailsenduser, c.user);
        Set(&config.mailsendpass, c.pass);
        config.mailsendprot = c.prot;
        // The result is 1 when the settings were moved, 0 when there was nothing to do and -1 when
        // the move could not be made.
        EXPECT_EQ(MigrateSmtpSettingsToDefaultDept(db.Store(), &config), 1);
        std::vector<std::string> row = this->Channel();
        ASSERT_EQ(row.size(), 8u);
        std::string sealed = row[7];
        // The sealed password is taken off the row because its stored text is not known in
        // advance; it is checked separately by opening it.
        row.pop_back();
        EXPECT_EQ(row, c.channel);
        // Searching for an empty text finds it at position 0, so without this condition the case
        // with no password would fail.
        if (*c.pass) {
            EXPECT_EQ(sealed.find(c.pass), std::string::npos);  // never in the clear
        }
        // An empty password is stored as an empty text and not sealed, so in that case the column
        // itself is compared.
        EXPECT_EQ(*c.pass ? TestFixture::Opened(sealed) : sealed, c.opened);
        // The second start finds the channel configured and leaves it alone.
        EXPECT_EQ(MigrateSmtpSettingsToDefaultDept(db.Store(), &config), 0);
        std::vector<std::string> again = this->Channel();
        ASSERT_EQ(again.size(), 8u);
        EXPECT_EQ(again[7], sealed);
    }
    // The [mailsend] settings themselves are untouched in the record.
    EXPECT_EQ(std::string(config.mailsendaddr.CStr()), "smtp.example.net");
}

// Each case must leave the channel row exactly as it was. The result tells the two kinds apart: 0
// for nothing to move, -1 for a move that was wanted but not possible.
TYPED_TEST(SmtpMigration, LeavesTheChannelAloneWhenThereIsNothingToMoveOrItCannot)
{
    auto& db = this->Db();
    ServiceConfig& config = this->config;
    struct Case {
        const char* name;
        const char* setup;  // SQL run first, or ""
        bool noServer;
        bool lockHeld;
        bool passUnreadable;
        int result;
    };
    // The case that drops the department table has to stay last, since nothing here creates that
    // table again.
    const std::vector<Case> cases = {
        {"no legacy server", "", true, false, false, 0},
        {"channel set by an administrator", "UPDATE helvn_s_channel_email SET sendaddr = 'own.smtp'", false, false,
         false, 0},
        {"settings being edited", "", false, true, false, -1},
        {"password did not open", "", false, false, true, -1},
        {"departments unreadable", "DROP TABLE helvn_s_dept", false, false, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> before = this->Channel();
        if (*c.setup) {
            ASSERT_TRUE(db.Exec(c.setup));
            // Read again after the setup SQL, so that the administrator's own server counts as the
            // state to be kept.
            before = this->Channel();
        }
        if (c.noServer) config.mailsendaddr.Free();
        config.mailsendpassUnreadable = c.passUnreadable ? 1 : 0;
        // The lock is re-entrant within a thread: another thread holds it here, as
        // the control panel's process would.
        std::promise<bool> taken;
        // Two promises put the threads in step: taken reports whether the holder got the lock, and
        // release keeps it waiting until the migration has returned.
        std::promise<void> release;
        std::thread holder;
        if (c.lockHeld) {
            holder = std::thread([&] {
                ConfigEditLock* held = TryLockConfigEdit();
                taken.set_value(held != nullptr);
                release.get_future().wait();
                // Unlocked by the thread that took the lock, which is why the holder waits here
                // and does not hand the lock over.
                UnlockConfigEdit(held);
            });
            // Waits until the lock is really held; without this the migration could run first and
            // succeed.
            ASSERT_TRUE(taken.get_future().get());
        }
        EXPECT_EQ(MigrateSmtpSettingsToDefaultDept(db.Store(), &config), c.result);
        if (c.lockHeld) {
            release.set_value();
            holder.join();
        }
        EXPECT_EQ(this->Channel(), before);
        // Undoes what the case changed in the settings and the channel, so the next one starts
        // again with a legacy server and an unconfigured channel.
        Set(&config.mailsendaddr, "smtp.example.net");
        config.mailsendpassUnreadable = 0;
        ASSERT_TRUE(db.Exec("UPDATE helvn_s_channel_email SET sendaddr = ''"));
    }
}

TYPED_TEST(SmtpMigration, TheDefaultDepartmentIsTheFirstActiveOneInDisplayOrder)
{
    auto& db = this->Db();
    ServiceConfig& config = this->config;
    // Closed sorts first with -2 but is inactive, so Front with -1 has to win, also over the
    // department from the schema pass, which was inserted earlier. The second statement gives both
    // a channel and takes their ids from the table instead of assuming numbers.
    ASSERT_TRUE(db.Exec(
        "INSERT INTO helvn_s_dept (adddate, isnotactive, deptname, deptdesc, displayorder, deptflags) VALUES "
        "(0, 1, 'Closed', '', -2, 0), (0, 0, 'Front', '', -1, 0);"
        "INSERT INTO helvn_s_channel_email (adddate, deptid, isretrieve, retrievemethod, defaultpriorityid, "
        "retrieveaddr, retrieveport, retrieveuser, retrievepass, issend, sendmethod, sendemail, sendname, sendaddr, "
        "sendport, senduser, sendpass, emailchflags) SELECT 0, deptid, 0, 0, 0, '', 0, '', '', 0, 0, '', '', '', 0, "
        "'', "
        "'', 0 FROM helvn_s_dept WHERE deptname IN ('Closed', 'Front')"));
    EXPECT_EQ(MigrateSmtpSettingsToDefaultDept(db.Store(), &config), 1);
    auto moved = db.Query("SELECT d.deptname FROM helvn_s_channel_email c JOIN helvn_s_dept d ON d.deptid = c.deptid "
                          "WHERE c.sendaddr <> ''");
    // Exactly one channel may have a server now; a second row would mean that the settings were
    // copied to more than one department.
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0][0], "Front");
}

// ---- the same through helvnd -console ----

class HelvndDatabaseStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder.Path().empty());
        mkdir((folder.Path() + "/data").c_str(), 0700);
        port = hvtest::FreeLoopbackPort();
    }
    std::string Data() const { return folder.Path() + "/data"; }
    // Replaces the whole file and puts the web interface's lines before those of the caller. The
    // temporary stream is closed at the end of its statement, so the text is written out before a
    // run starts.
    void WriteCnf(const std::vector<std::string>& more)
    {
        std::string text = hvtest::CnfLines({"httpisen = 1", "httpport = " + std::to_string(port), "httpsisen = 0"});
        for (const std::string& l : more) text += hvtest::CnfLines({l});
        std::ofstream(Data() + "/helvnd.cnf", std::ios::binary) << text;
    }
    // Starts helvnd -console; stops it with SIGINT once this run logged `until`
    // (or lets it end by itself when until is empty); the exit code.
    int Run(const std::string& until)
    {
        const std::string log = Data() + "/logs/helvnd.log";
        const size_t before = hvtest::SlurpFile(log).size();  // the log is appended to across runs
        hvtest::HelvndProcess proc(folder.Path());
        // -2 stands for a program that could not be started, apart from the exit codes 0 and 1
        // that the tests expect.
        if (!proc.Start(HELVND_PATH, {"-console"})) return -2;
        if (until.empty()) return proc.Wait(60000);
        uint64_t end = hvtest::NowMs() + 60000;
        bool seen = false;
        // Ends on the awaited line, after 60 s, or as soon as the process has exited, so an early
        // failure does not cost the full wait.
        while (!seen && hvtest::NowMs() < end && !proc.Exited()) {
            std::string text = hvtest::SlurpFile(log);
            // The search begins at the log's old length; otherwise the same line from an earlier
            // run would end the wait at once.
            seen = text.size() > before && text.find(until, before) != std::string::npos;
            if (!seen) usleep(20000);
        }
        EXPECT_TRUE(seen) << until;
        // The process is stopped even when the line never came, so that it does not outlive the
        // test. A bad exit code adds the program's own output to the failure.
        int rc = proc.Stop(SIGINT);
        if (rc != 0) ADD_FAILURE() << hvtest::SlurpFile(proc.Output());
        return rc;
    }
    // The log's lines without their time stamps ("NOTE text"), from `from` on.
    Lines LogLines(size_t from = 0)
    {
        std::string text = hvtest::SlurpFile(Data() + "/logs/helvnd.log");
        Lines lines;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            // A last line without a line feed is still taken; pos then moves past the end and the
            // loop finishes.
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // In ": [NOTE] text" the level starts 3 characters after the colon and is 4 long, and
            // the text starts at 3 + 4 + 2 = 9. The result is "NOTE text". Lines without this
            // mark, or with nothing behind it, are left out.
            size_t open = line.find(": [");
            if (open != std::string::npos && line.size() > open + 9)
                lines.push_back(line.substr(open + 3, 4) + " " + line.substr(open + 9));
            pos = end + 1;
        }
        // The start is capped at the number of lines, so a log shorter than expected gives an
        // empty list instead of an invalid range.
        return Lines(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end());
    }
    // Whether want appears in lines in this order (other lines may lie between).
    static bool InOrder(const Lines& lines, const Lines& want)
    {
        // Counts the wanted lines matched so far. Each log line can match only one of them, so a
        // line wanted twice has to be logged twice.
        size_t i = 0;
        for (const std::string& l : lines)
            if (i < want.size() && l == want[i]) i++;
        return i == want.size();
    }

    hvtest::DbuTestFolder folder;
    int port = 0;
};

// The [dbinfo] lines of helvnd.cnf for a back end's test database; the
// MariaDB password is stored sealed, as the configuration program writes it.
std::vector<std::string> DatabaseCnf(hvtest::SchemaTestDb& db)
{
    // No dbtype is written, so these runs also depend on SQLite being the type used when the
    // setting is absent.
    return {"[dbinfo]", "dbpath = " + db.Path()};
}
std::vector<std::string> DatabaseCnf(hvtest::MariaDbSchemaTestDb& db)
{
    const hvtest::MariaDbSettings& s = *db.Settings();
    TextBuffer sealed = {};
    sealed.Assign(s.password.data(), static_cast<int32_t>(s.password.size()));
    // SealSecret works in place, and the result is copied out before the buffer is released.
    std::string pass = SealSecret(&sealed) == 0 ? sealed.CStr() : "";
    sealed.Release();
    // An EXPECT, because GoogleTest's ASSERT macros return without a value and so cannot be used
    // in a function that returns one.
    EXPECT_FALSE(pass.empty());
    return {"[dbinfo]",           "dbtype = 2",       "dbaddr = " + s.host,    "dbport = " + std::to_string(s.port),
            "dbuser = " + s.user, "dbpass = " + pass, "dbname = " + s.database};
}

// helvnd -console on each back end's own test database.
template <class B> class HelvndConsoleStart : public HelvndDatabaseStart {
protected:
    void SetUp() override
    {
        std::string why;
        // Asked first, so a back end that is not available is skipped before a folder, a port or a
        // database is set up for it.
        if (!B::Available(&why)) GTEST_SKIP() << why;
        HelvndDatabaseStart::SetUp();
        if (HasFatalFailure()) return;
        db.reset(new typename B::Db());
        ASSERT_TRUE(db->Ok()) << B::Error(*db);
    }
    // After a skip db is still null, and reset does nothing then.
    void TearDown() override { db.reset(); }
    std::unique_ptr<typename B::Db> db;
};
TYPED_TEST_SUITE(HelvndConsoleStart, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(HelvndConsoleStart, FirstStartInitializesSecondStartChecksBothLoadBeforeTheWebInterface)
{
    this->WriteCnf(DatabaseCnf(*this->db));
    const std::string started = "Successfully started Web interface";
    ASSERT_EQ(this->Run(started), 0);
    Lines first = this->LogLines();
    // The order is the point here: the configuration is loaded before the worker threads start,
    // and the web interface comes last. Other lines may lie between, so InOrder is used and not an
    // exact comparison.
    EXPECT_TRUE(this->InOrder(first, {kAccessed, kInitialized, kLoaded, "NOTE Email ingestion thread started",
                                      "NOTE Agent progress thread started", "NOTE " + started}));
    EXPECT_EQ(this->db->Value(TypeParam::ProductTableCountSql()), "67");
    ASSERT_EQ(this->Run(started), 0);
    // Both runs append to one log, so the second run's lines begin where the first run's ended.
    Lines second = this->LogLines(first.size());
    EXPECT_TRUE(this->InOrder(second, {kAccessed, kChecked, kLoaded, "NOTE " + started}));
    EXPECT_FALSE(this->InOrder(second, {kInitialized}));
    EXPECT_EQ(this->db->Count("helvn_s_status"), 10);
}

// Compares the complete log, so a worker or web interface that started in spite of the failure
// would show as an extra line. Giving up ends with exit code 1, a stop asked for during the wait
// with 0.
TEST_F(HelvndDatabaseStart, DatabaseThatDoesNotOpenStopsTheStart)
{
    const std::string failedAfter3 = "FAIL Database startup failed after 3 attempts - the service stops (exit code 1)";
    struct Case {
        const char* name;
        std::string cnf;
        std::string stopAfter;  // SIGINT once logged; empty: runs to its end
        int exitCode;
        Lines lines;  // the log from the first line on, stamps removed
    };
    const std::string missing = "dbpath = " + folder.Path() + "/missing/helvn.db";
    // In the interrupted case SIGINT is sent once the first retry line is in the log. Run looks
    // every 20 ms, well within the 5 s wait that the line announces.
    const std::vector<Case> cases = {
        {"unsupported type",
         "dbtype = 7",
         "",
         1,
         {"NOTE Initializing Helvane Support Service",
          "FAIL Unsupported database type in the configuration (dbtype = 7; 1 = SQLite, 2 = MySQL or MariaDB, 3 = "
          "Microsoft SQL Server) - the service stops without retrying. Choose the database on the Database page of "
          "General Settings in the Helvane configuration program, then start the service again",
          "NOTE Helvane Support Service stopped"}},
        {"cannot open",
         missing,
         "",
         1,
         {"NOTE Initializing Helvane Support Service", kAccessFailed, kRetry1, kAccessFailed, kRetry2, kAccessFailed,
          failedAfter3, "NOTE Helvane Support Service stopped"}},
        {"interrupted while waiting",
         missing,
         "attempt 1 of 3",
         0,
         {"NOTE Initializing Helvane Support Service", kAccessFailed, kRetry1,
          "NOTE Stop requested while waiting to repeat the database startup step - the service stops",
          "NOTE Helvane Support Service stopped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the old log removed, LogLines returns this case's run alone and can be compared as
        // a whole.
        unlink((Data() + "/logs/helvnd.log").c_str());
        unlink((Data() + "/helvnd.cnf").c_str());
        WriteCnf({c.cnf});
        EXPECT_EQ(Run(c.stopAfter), c.exitCode);
        EXPECT_EQ(LogLines(), c.lines);
        EXPECT_NE(access((Data() + "/helvn.db").c_str(), F_OK), 0);  // nothing was opened
    }
}

// A setting one byte longer than its field is never cut: the start stops and
// names the setting, not its value.
TEST_F(HelvndDatabaseStart, DatabaseSettingLongerThanItsFieldStopsTheStartNamingIt)
{
    // One byte over the limit of 390 that the expected message names.
    const std::string tooLong(391, 'p');
    TextBuffer sealed = {};
    sealed.Assign(tooLong.data(), static_cast<int32_t>(tooLong.size()));
    ASSERT_EQ(SealSecret(&sealed), 0);
    const std::string sealedPass = sealed.CStr();
    sealed.Release();
    struct Case {
        std::string line;
        const char* named;
        bool secret;  // the configuration echo shows the other settings
    };
    // The last case repeats dbaddr after the valid address that WriteCnf gets below, so it relies
    // on the later line of the two taking effect.
    const std::vector<Case> cases = {
        {"dbpass = " + sealedPass, "database password (dbpass)", true},
        {"dbuser = " + tooLong, "database user name (dbuser)", false},
        {"dbaddr = " + tooLong, "database server address (dbaddr)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        unlink((Data() + "/logs/helvnd.log").c_str());
        unlink((Data() + "/helvnd.cnf").c_str());
        // No server has to listen on this port: the exact log below has no database access line,
        // so the start ends before it tries to connect.
        WriteCnf({"[dbinfo]", "dbtype = 2", "dbaddr = 127.0.0.1", "dbport = " + std::to_string(port), c.line});
        const std::string line = std::string("Helvane Support Service stopped: the configured ") + c.named +
                                 " is longer than 390 bytes, so the service cannot connect with it. Shorten it on "
                                 "the Database page of General Settings in the Helvane configuration program, then "
                                 "start the service again.";
        // Started directly and not through Run, because the test also needs what the program
        // printed.
        hvtest::HelvndProcess proc(folder.Path());
        ASSERT_TRUE(proc.Start(HELVND_PATH, {"-console"}));
        EXPECT_EQ(proc.Wait(60000), 1);
        std::string printed = hvtest::SlurpFile(proc.Output());
        EXPECT_NE(printed.find(line), std::string::npos) << printed;
        EXPECT_EQ(LogLines(), (Lines{"NOTE Initializing Helvane Support Service", "FAIL " + line,
                                     "NOTE Helvane Support Service stopped"}));
        if (c.secret) {
            EXPECT_EQ(printed.find(tooLong), std::string::npos);
        }
        // The log must not contain the overlong value in any of the cases, even where the printed
        // configuration may show it.
        EXPECT_EQ(hvtest::SlurpFile(Data() + "/logs/helvnd.log").find(tooLong), std::string::npos);
    }
}

TEST_F(HelvndDatabaseStart, LegacyMailSettingsMoveIntoTheDefaultDepartmentOnce)
{
    TextBuffer sealed = {};
    // 10 is the length of the text in bytes, without the closing zero.
    sealed.Assign("Legacy pw!", 10);
    ASSERT_EQ(SealSecret(&sealed), 0);
    WriteCnf({"[mailsend]", "mailsendaddr = smtp.legacy.example", "mailsendport = 587",
              "mailsenduser = desk@legacy.example", std::string("mailsendpass = ") + sealed.CStr(), "mailsendprot = 1",
              "cnfver = 2"});
    sealed.Release();
    const std::string moved =
        "NOTE AUDIT system-wide SMTP settings migrated to the default department (deptid 1, email channel 1); outgoing "
        "mail is now configured per department";
    // The first run creates the database and moves the settings; the second finds the channel
    // configured and must not move them again.
    ASSERT_EQ(Run("Successfully started Web interface"), 0);
    ASSERT_EQ(Run("Successfully started Web interface"), 0);
    Lines lines = LogLines();
    // The move lies between the initialization and the load, so the configuration that the service
    // reads already contains the moved values.
    EXPECT_TRUE(InOrder(lines, {kInitialized, moved, kLoaded, kChecked, kLoaded}));
    // Fails if the audit line was logged twice, that is, if the second run repeated the move.
    EXPECT_FALSE(InOrder(lines, {moved, moved}));

    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((Data() + "/helvn.db").c_str(), &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h,
                                 "SELECT issend, sendmethod, sendaddr, sendport, sendpass FROM helvn_s_channel_email",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    // mailsendprot 1 becomes sendmethod 2, the same mapping as in the SmtpMigration cases.
    EXPECT_EQ(sqlite3_column_int(st, 1), 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)), "smtp.legacy.example");
    EXPECT_EQ(sqlite3_column_int(st, 3), 587);
    // Copied into a string here because the pointer from SQLite is no longer valid once the
    // statement is finalized.
    std::string stored = reinterpret_cast<const char*>(sqlite3_column_text(st, 4));
    sqlite3_finalize(st);
    sqlite3_close(h);
    EXPECT_EQ(stored.find("Legacy"), std::string::npos);
    TextBuffer opened = {};
    opened.Assign(stored.data(), static_cast<int32_t>(stored.size()));
    ASSERT_EQ(OpenSealedSecret(&opened), 0);
    EXPECT_EQ(std::string(opened.CStr()), "Legacy pw!");
    opened.Release();
}

}  // namespace
