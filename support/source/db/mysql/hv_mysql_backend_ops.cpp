// hv_mysql_backend_ops.cpp - the MySQL/MariaDB entry of CDBU's back-end table:
// client library start and end, Connect, Disconnect, the reopen step, table
// creation through plain statements, and the four statements as prepared ones.
#include <mysql.h>

#include <new>

#include "db/hv_select_retry.h"
#include "db/mysql/hv_mysql_backend.h"
#include "db/mysql/hv_mysql_readers.h"

namespace {

int LibraryStart(CDBU* connection)
{
    // Runs under the seam's process-wide lock whenever the first MySQL connection
    // of the process (or the first after the last one ended) is constructed.
    // From here on the selects of every row type read through our readers.
    RegisterDescRowReader(DBBackEndMySQL, &ReadRowByDescPtr_mysql);
    if (mysql_library_init(0, nullptr, nullptr) != 0) {
        connection->SetLastFailure(-1, "mysql_library_init() failed");
        return -1;
    }
    return 0;
}

void LibraryEnd()
{
    mysql_library_end();
}

int Connect(CDBU* connection, const char* target)
{
    if (MySQLStateOf(*connection)->handle) DisconnectFromDBServer_mysql(connection);
    if (!CopyServerAddress(connection->serverAddress, target)) {
        connection->SetLastErrorOnly(-1, "database server address is missing or longer than the supported maximum");
        return -1;
    }
    const char* failure = "mysql_real_connect() failed";
    st_mysql* handle =
        ConnectToDBServer_mysql(connection->serverAddress, connection->userName, connection->password,
                                connection->databaseName, connection->port, connection->connectTimeoutSec,
                                connection->ioTimeoutSec, connection->repairUtf8 ? 1 : 0, &failure);
    if (!handle) {
        connection->SetLastFailure(-1, failure);
        return -1;
    }
    MySQLStateOf(*connection)->handle = handle;
    MySQLStateOf(*connection)->connectionId = static_cast<uint32_t>(mysql_thread_id(handle));
    ReadSession_mysql(connection);
    return 0;
}

int Disconnect(CDBU* connection)
{
    return DisconnectFromDBServer_mysql(connection);
}

void CloseForShutdown(CDBU* connection)
{
    if (MySQLStateOf(*connection)->handle) DisconnectFromDBServer_mysql(connection);
}

int CountRow(void* context, char**, unsigned long*, int32_t)
{
    ++*static_cast<int32_t*>(context);
    return 0;
}

int CreateTableIfMissing(CDBU* connection, const char* createSql, int32_t createLength, const char* existsSql,
                         int32_t existsLength)
{
    int32_t rows = 0;
    if (mysql_mariadbc_send_statement(connection, existsSql, existsLength, CountRow, &rows) < 0) return 1;
    if (rows > 0) return -1;
    if (mysql_mariadbc_send_statement(connection, createSql, createLength, nullptr, nullptr) < 0) return 1;
    return 0;
}

int Insert(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params, int64_t* newId)
{
    return mysql_mariadbc_send_statement_prepared(connection, sql, sqlLength, params, newId, nullptr, nullptr);
}

int Delete(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params)
{
    return mysql_mariadbc_send_statement_prepared(connection, sql, sqlLength, params, nullptr, nullptr, nullptr);
}

int Select(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params, querypostrowcopyfunc rowCallback,
           void* context)
{
    return mysql_mariadbc_send_statement_prepared(connection, sql, sqlLength, params, nullptr, rowCallback, context);
}

void* CreateState()
{
    return new (std::nothrow) MySQLConnectionState;
}

void DestroyState(void* state)
{
    delete static_cast<MySQLConnectionState*>(state);
}

const DBBackendOps kMySQLOps = {
    DBBackEndMySQL, "MySQL/MariaDB",  LibraryStart,         LibraryEnd,           Connect,
    Disconnect,     CloseForShutdown, mysql_reopen_if_lost, CreateTableIfMissing, Insert,
    Insert,  // an UPDATE runs exactly like an INSERT, new id included
    Delete,         Select,           CreateState,          DestroyState,
};

}  // namespace

MySQLConnectionState* MySQLStateOf(const CDBU& connection)
{
    return static_cast<MySQLConnectionState*>(connection.backendState);
}

const DBBackendOps* MySQLBackendOps()
{
    return &kMySQLOps;
}
