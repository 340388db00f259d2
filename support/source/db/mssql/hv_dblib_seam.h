// hv_dblib_seam.h - the one table through which the SQL Server back end calls
// FreeTDS db-lib.
//
// Every db-lib call of the back end (connection, statements, row readers) goes
// through DblibApi() instead of naming dbxxx directly.  The real table forwards
// each entry to db-lib; a test may install a scripted table with
// SetDblibApiForTesting to drive readers, handlers and failure paths without a
// server, since no SQL Server can run where the tests run.  The table is read
// once per call; install a replacement before any connection uses it.
#pragma once

#include <sybdb.h>

struct DblibCalls {
    RETCODE (*dbinit)(void);
    void (*dbexit)(void);
    EHANDLEFUNC (*dberrhandle)(EHANDLEFUNC handler);
    MHANDLEFUNC (*dbmsghandle)(MHANDLEFUNC handler);

    LOGINREC* (*dblogin)(void);
    void (*dbloginfree)(LOGINREC* login);
    RETCODE (*dbsetlname)(LOGINREC* login, const char* value, int which);  // DBSETLUSER and friends
    RETCODE (*dbsetlversion)(LOGINREC* login, BYTE version);
    RETCODE (*dbsetlogintime)(int seconds);
    RETCODE (*dbsettime)(int seconds);
    DBPROCESS* (*dbopenServer)(LOGINREC* login, const char* server);  // dbopen is a macro
    void (*dbclose)(DBPROCESS* dbproc);
    DBBOOL (*dbdead)(DBPROCESS* dbproc);
    void (*dbsetuserdata)(DBPROCESS* dbproc, BYTE* ptr);
    BYTE* (*dbgetuserdata)(DBPROCESS* dbproc);
    RETCODE (*dbsetopt)(DBPROCESS* dbproc, int option, const char* charParam, int intParam);

    void (*dbfreebuf)(DBPROCESS* dbproc);
    RETCODE (*dbcmd)(DBPROCESS* dbproc, const char* cmd);
    RETCODE (*dbsqlexec)(DBPROCESS* dbproc);
    RETCODE (*dbsqlsend)(DBPROCESS* dbproc);
    RETCODE (*dbsqlok)(DBPROCESS* dbproc);
    RETCODE (*dbresults)(DBPROCESS* dbproc);
    STATUS (*dbnextrow)(DBPROCESS* dbproc);
    RETCODE (*dbcancel)(DBPROCESS* dbproc);
    DBINT (*dbcount)(DBPROCESS* dbproc);
    DBBOOL (*dbhasretstat)(DBPROCESS* dbproc);
    DBINT (*dbretstatus)(DBPROCESS* dbproc);

    int (*dbnumcols)(DBPROCESS* dbproc);
    BYTE* (*dbdata)(DBPROCESS* dbproc, int column);
    DBINT (*dbdatlen)(DBPROCESS* dbproc, int column);
    int (*dbcoltype)(DBPROCESS* dbproc, int column);
    DBINT (*dbconvert)
    (DBPROCESS* dbproc, int srcType, const BYTE* src, DBINT srcLen, int destType, BYTE* dest, DBINT destLen);

    RETCODE (*dbrpcinit)(DBPROCESS* dbproc, const char* rpcName, DBSMALLINT options);
    RETCODE (*dbrpcparam)
    (DBPROCESS* dbproc, const char* paramName, BYTE status, int type, DBINT maxLen, DBINT dataLen, BYTE* value);
    RETCODE (*dbrpcsend)(DBPROCESS* dbproc);
};

// The table in use (never null).
const DblibCalls* DblibApi();
// The table that forwards to FreeTDS db-lib.
const DblibCalls* RealDblibCalls();
// Replaces the table for this process; null restores the real one.
void SetDblibApiForTesting(const DblibCalls* calls);
