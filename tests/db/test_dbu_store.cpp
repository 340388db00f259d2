// Store opening and closing: the connection each store owns, the client
// library started by the first connection and ended with the last, and the
// database password kept in the crash-scrub table only while a connection holds it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/hv_scrub_table.h"
#include "db/hv_db_backend.h"
#include "db/hv_dbu.h"
#include "db/hv_support_store.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

// Same leading fields as the crash handler's callback record.
struct CallbackRecord {
    int32_t recordSize;
    int32_t stage;
    void* rest[4];
};

void CrashPrepareStage()
{
    CallbackRecord record = {static_cast<int32_t>(sizeof(CallbackRecord)), HV_SCRUB_STAGE_PREPARE, {}};
    ScrubSecretsOnCrash(reinterpret_cast<CrashCallbackInfo*>(&record));
}

TEST(DbuStore, OpenGivesAConnectionWithRepairAndTheDefaultPort)
{
    struct Case {
        int32_t type;
        uint32_t port;
    } cases[] = {{DBBackEndSQLite, 0}, {DBBackEndMySQL, 3306}, {DBBackEndMSSQL, 1433}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        SupportStore store;
        EXPECT_EQ(store.Open(c.type), &store);
        ASSERT_NE(store.connection, nullptr);
        EXPECT_EQ(store.connection->GetBackEndType(), c.type);
        EXPECT_EQ(store.connection->repairUtf8, 1u);
        EXPECT_EQ(store.connection->port, c.port);
        EXPECT_EQ(store.connection->connectTimeoutSec, 29u);
        EXPECT_EQ(store.connection->statementTimeoutSec, 59u);
        EXPECT_EQ(store.connection->ioTimeoutSec, 120);
        EXPECT_EQ(store.searchService, nullptr);
        store.Close();
        EXPECT_EQ(store.connection, nullptr);
    }
}

TEST(DbuStore, LibraryRunsFromTheFirstConnectionToTheLast)
{
    hvtest::DbuTestFolder folder;
    ASSERT_EQ(IsDBLibraryStarted(DBBackEndSQLite), 0);
    SupportStore a, b;
    a.Open(DBBackEndSQLite);
    EXPECT_EQ(IsDBLibraryStarted(DBBackEndSQLite), 1);
    b.Open(DBBackEndSQLite);
    ASSERT_EQ(a.connection->Connect(folder.File("a.db").c_str()), 0);
    ASSERT_EQ(b.connection->Connect(folder.File("b.db").c_str()), 0);
    a.Close();
    EXPECT_EQ(IsDBLibraryStarted(DBBackEndSQLite), 1);  // b still uses it
    EXPECT_EQ(b.connection->Update("CREATE TABLE t (a INTEGER)", -1, nullptr, nullptr), 0);
    b.Close();
    EXPECT_EQ(IsDBLibraryStarted(DBBackEndSQLite), 0);

    // A later store starts it again.
    a.Open(DBBackEndSQLite);
    EXPECT_EQ(IsDBLibraryStarted(DBBackEndSQLite), 1);
    ASSERT_EQ(a.connection->Connect(folder.File("b.db").c_str()), 0);
    EXPECT_EQ(a.connection->Update("INSERT INTO t VALUES (1)", -1, nullptr, nullptr), 1);
    a.Close();
    EXPECT_EQ(IsDBLibraryStarted(DBBackEndSQLite), 0);
}

TEST(DbuStore, CloseWithoutConnectionAndTwice)
{
    SupportStore store;
    store.Close();  // never opened: only the lists
    EXPECT_EQ(store.connection, nullptr);
    store.Open(DBBackEndSQLite);
    store.Close();
    store.Close();
    EXPECT_EQ(store.connection, nullptr);
}

TEST(DbuStore, UnsupportedAndUnlinkedTypesFailCleanly)
{
    SupportStore store;
    store.Open(9);
    ASSERT_NE(store.connection, nullptr);
    EXPECT_EQ(store.connection->Connect("x"), -1);
    EXPECT_EQ(store.connection->Update("UPDATE t SET a = 1", -1, nullptr, nullptr), -1);
    EXPECT_EQ(store.connection->Disconnect(), -1);
    store.Close();

    // A back end that is not linked into the program reports itself as such.
    OverrideDBBackend(DBBackEndMSSQL, nullptr);
    if (FindDBBackend(DBBackEndMSSQL) == nullptr) {
        CDBU db(DBBackEndMSSQL);
        EXPECT_STREQ(db.lastErrorText, "CDBU: the Microsoft SQL Server back end is not part of this build");
        db.lastErrorText[0] = '\0';
        EXPECT_EQ(db.Connect("server"), -1);
        EXPECT_STREQ(db.lastErrorText, "CDBU: the Microsoft SQL Server back end is not part of this build");
        EXPECT_EQ(db.Select("SELECT 1", -1, nullptr, nullptr, nullptr), -1);
    }
}

TEST(DbuStore, PasswordIsScrubbedOnCrashOnlyWhileTheConnectionHoldsIt)
{
    hvtest::DbuTestFolder folder;
    SupportStore store;
    store.Open(DBBackEndSQLite);
    CDBU* db = store.connection;
    ASSERT_EQ(CopyServerAddress(db->password, "db-pass-123"), 1);
    ASSERT_EQ(db->Connect(folder.File("helvn.db").c_str()), 0);

    CrashPrepareStage();
    EXPECT_EQ(std::string(db->password, 11), "XXXXXXXXXXX");

    // After shutdown the copy is wiped and no longer in the table.
    CopyServerAddress(db->password, "db-pass-123");
    db->Shutdown();
    char zeros[HV_DB_SETTING_SIZE] = {0};
    EXPECT_EQ(memcmp(db->password, zeros, sizeof zeros), 0);
    CrashPrepareStage();
    EXPECT_EQ(memcmp(db->password, zeros, sizeof zeros), 0);
    store.Close();
}

}  // namespace
