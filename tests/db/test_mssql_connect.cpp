// The SQL Server back end over the real db-lib where no server listens: a
// store opened with dbtype 3 against a closed loopback port fails to connect
// with the dbopen text, the reasons db-lib gave stay in the error history, and
// an address that is too long never reaches db-lib.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "db/hv_dbu.h"
#include "db/hv_support_store.h"
#include "db/mssql/hv_mssql_backend.h"

namespace {

// A loopback port that nobody listens on: bound once to learn a free number,
// then closed again.
uint16_t ClosedLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        if (fd >= 0) close(fd);
        return 0;
    }
    close(fd);
    return ntohs(a.sin_port);
}

bool HistoryHasCode(int32_t wanted)
{
    for (int32_t i = 0; i < DBErrorHistoryCount(); ++i) {
        int32_t level = 0, code = 0;
        char text[HV_DB_ERROR_TEXT_SIZE];
        if (DBErrorHistoryEntryAt(i, &level, &code, text) && code == wanted) return true;
    }
    return false;
}

TEST(MssqlConnect, ClosedLoopbackPortFailsWithTheDbopenText)
{
    uint16_t port = ClosedLoopbackPort();
    ASSERT_NE(0, port);
    SupportStore store;
    store.Open(DBBackEndMSSQL);
    ASSERT_NE(nullptr, store.connection);
    CDBU* db = store.connection;
    EXPECT_EQ(1u, db->repairUtf8);
    EXPECT_EQ(1433u, db->port);
    EXPECT_EQ(1, IsDBLibraryStarted(DBBackEndMSSQL));

    db->port = port;
    CopyServerAddress(db->userName, "helvane");
    CopyServerAddress(db->password, "not-a-real-secret");
    CopyServerAddress(db->databaseName, "helvane_support");
    db->connectTimeoutSec = 29;
    db->statementTimeoutSec = 59;
    EXPECT_EQ(-1, db->Connect("127.0.0.1"));
    EXPECT_EQ(-1, db->lastErrorCode);
    EXPECT_STREQ(HV_MSSQL_TEXT_DBOPEN, db->lastErrorText);
    EXPECT_EQ(nullptr, MSSQLStateOf(*db)->dbproc);
    EXPECT_EQ(nullptr, MSSQLStateOf(*db)->login);
    EXPECT_EQ(0, MSSQLStateOf(*db)->utf8Active);
    // db-lib's own reason (server unavailable) went to the history.
    EXPECT_TRUE(HistoryHasCode(20009));

    // A statement on the never-opened connection is refused, not sent.
    EXPECT_EQ(-1, db->Update("UPDATE t SET a = 1", -1, nullptr, nullptr));
    EXPECT_STREQ(HV_MSSQL_TEXT_NOT_CONNECTED, db->lastErrorText);

    store.Close();
    EXPECT_EQ(0, IsDBLibraryStarted(DBBackEndMSSQL));
}

TEST(MssqlConnect, AddressLongerThanTheLimitIsRefusedBeforeLogin)
{
    CDBU db(DBBackEndMSSQL);
    int32_t before = DBErrorHistoryCount();
    EXPECT_EQ(-1, db.Connect(std::string(391, 'a').c_str()));
    EXPECT_STREQ(HV_MSSQL_TEXT_ADDRESS, db.lastErrorText);
    EXPECT_EQ(before, DBErrorHistoryCount());  // no history entry for this one
    EXPECT_EQ(nullptr, MSSQLStateOf(db)->login);
}

}  // namespace
