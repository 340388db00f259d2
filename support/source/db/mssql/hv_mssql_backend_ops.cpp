// hv_mssql_backend_ops.cpp - the SQL Server entry of CDBU's back-end table:
// db-lib start (with the two handlers) and end, Connect, Disconnect, the
// reopen step, table creation and the four statements.
#include <sybdb.h>

#include <new>

#include "db/hv_select_retry.h"
#include "db/mssql/hv_dblib_seam.h"
#include "db/mssql/hv_mssql_backend.h"
#include "db/mssql/hv_mssql_readers.h"

namespace {

int LibraryStart(CDBU* connection)
{
    // Runs under the seam's process-wide lock when the first SQL Server
    // connection of the process (or the first after the last one ended) is made.
    const DblibCalls* api = DblibApi();
    if (api->dbinit() == FAIL) {
        connection->SetLastErrorOnly(-1, HV_MSSQL_TEXT_DBINIT);
        return -1;
    }
    // db-lib would otherwise end the process on some errors; both handlers
    // answer so that it never does.
    api->dberrhandle(DblibErrorHandler);
    api->dbmsghandle(DblibMessageHandler);
    return 0;
}

void LibraryEnd()
{
    DblibApi()->dbexit();
}

void CloseForShutdown(CDBU* connection)
{
    if (MSSQLStateOf(*connection)->login || MSSQLStateOf(*connection)->dbproc) DisconnectFromDBServer_mssql(connection);
}

int CreateTableIfMissing(CDBU* connection, const char* createSql, int32_t, const char* existsSql, int32_t)
{
    return CreateTable_mssql(connection, createSql, existsSql);
}

// Statement texts are always read up to their NUL on this back end.
int Insert(CDBU* connection, const char* sql, int32_t, ParamList* params, int64_t* newId)
{
    return InsertPrepared_mssql(connection, sql, params, newId);
}

int Update(CDBU* connection, const char* sql, int32_t, ParamList* params, int64_t* newId)
{
    if (newId) return InsertPrepared_mssql(connection, sql, params, newId);
    return UpdatePrepared_mssql(connection, sql, params);
}

int Delete(CDBU* connection, const char* sql, int32_t, ParamList* params)
{
    return DeletePrepared_mssql(connection, sql, params);
}

int Select(CDBU* connection, const char* sql, int32_t, ParamList* params, querypostrowcopyfunc rowCallback,
           void* context)
{
    return SelectPrepared_mssql(connection, sql, params, rowCallback, context);
}

int DescReader(const TableDesc* table, void* list, void* rowSource, int32_t columnCount)
{
    return ReadRowByDesc_mssql(*table, list, rowSource, columnCount);
}

void* CreateState()
{
    return new (std::nothrow) MSSQLConnectionState;
}

void DestroyState(void* state)
{
    delete static_cast<MSSQLConnectionState*>(state);
}

const DBBackendOps kMSSQLOps = {
    DBBackEndMSSQL,
    "Microsoft SQL Server",
    LibraryStart,
    LibraryEnd,
    ConnectToDBServer_mssql,
    DisconnectFromDBServer_mssql,
    CloseForShutdown,
    mssql_reopen_if_faulted,
    CreateTableIfMissing,
    Insert,
    Update,
    Delete,
    Select,
    CreateState,
    DestroyState,
};

}  // namespace

MSSQLConnectionState* MSSQLStateOf(const CDBU& connection)
{
    return static_cast<MSSQLConnectionState*>(connection.backendState);
}

const DBBackendOps* MSSQLBackendOps()
{
    // Every connection of this type is made through here, so the whole-table
    // reads find this back end's reader before its first select.
    if (RegisteredDescRowReader(DBBackEndMSSQL) != DescReader) RegisterDescRowReader(DBBackEndMSSQL, DescReader);
    return &kMSSQLOps;
}
