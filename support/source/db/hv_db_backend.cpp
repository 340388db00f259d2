// hv_db_backend.cpp - finds the DBBackendOps table of a database type.
//
// SQLite is always linked.  The MySQL/MariaDB and SQL Server back ends join by
// defining their accessor, announced by the build's macros (see
// hv_db_backend.h); the direct call below is what pulls their objects out of
// the static library, so no registration code has to run before main.
#include "db/hv_db_backend.h"

#include <atomic>

namespace {
std::atomic<const DBBackendOps*> g_overrides[4];
}

void OverrideDBBackend(int32_t backEnd, const DBBackendOps* ops)
{
    if (backEnd < DBBackEndSQLite || backEnd > DBBackEndMSSQL) return;
    g_overrides[backEnd].store(ops);
}

const DBBackendOps* FindDBBackend(int32_t backEnd)
{
    if (backEnd < DBBackEndSQLite || backEnd > DBBackEndMSSQL) return nullptr;
    if (const DBBackendOps* ops = g_overrides[backEnd].load()) return ops;
    switch (backEnd) {
    case DBBackEndSQLite: return SQLiteBackendOps();
    case DBBackEndMySQL:
#ifdef HV_MYSQL_BACKEND_OPS
        return MySQLBackendOps();
#else
        return nullptr;
#endif
    case DBBackEndMSSQL:
#ifdef HV_MSSQL_BACKEND_OPS
        return MSSQLBackendOps();
#else
        return nullptr;
#endif
    }
    return nullptr;
}
