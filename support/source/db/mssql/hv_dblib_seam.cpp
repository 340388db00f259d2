// db/mssql/ - the Microsoft SQL Server back end of CDBU over FreeTDS db-lib.
//
// hv_dblib_seam.cpp - the real db-lib table (plain forwarders; DBSETLUSER and
// dbopen are macros, so each entry is a small function) and the switch a test
// uses to put a scripted table in its place.
#include "db/mssql/hv_dblib_seam.h"

#include <atomic>

namespace {

DBPROCESS* OpenForward(LOGINREC* login, const char* server)
{
    return dbopen(login, server);
}

// db-lib's prototypes take char* in a few places where they only read.
RETCODE CmdForward(DBPROCESS* p, const char* cmd)
{
    return dbcmd(p, cmd);
}
RETCODE RpcInitForward(DBPROCESS* p, const char* name, DBSMALLINT options)
{
    return dbrpcinit(p, name, options);
}
RETCODE RpcParamForward(DBPROCESS* p, const char* name, BYTE status, int type, DBINT maxLen, DBINT dataLen, BYTE* value)
{
    return dbrpcparam(p, name, status, type, maxLen, dataLen, value);
}

const DblibCalls kReal = {
    dbinit,        dbexit,         dberrhandle, dbmsghandle, dblogin,        dbloginfree,     dbsetlname,
    dbsetlversion, dbsetlogintime, dbsettime,   OpenForward, dbclose,        dbdead,          dbsetuserdata,
    dbgetuserdata, dbsetopt,       dbfreebuf,   CmdForward,  dbsqlexec,      dbsqlsend,       dbsqlok,
    dbresults,     dbnextrow,      dbcancel,    dbcount,     dbhasretstat,   dbretstatus,     dbnumcols,
    dbdata,        dbdatlen,       dbcoltype,   dbconvert,   RpcInitForward, RpcParamForward, dbrpcsend,
};

std::atomic<const DblibCalls*> g_calls{&kReal};

}  // namespace

const DblibCalls* DblibApi()
{
    return g_calls.load(std::memory_order_acquire);
}

const DblibCalls* RealDblibCalls()
{
    return &kReal;
}

void SetDblibApiForTesting(const DblibCalls* calls)
{
    g_calls.store(calls ? calls : &kReal, std::memory_order_release);
}
