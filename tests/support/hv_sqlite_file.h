// hv_sqlite_file.h - statements on the SQLite file of a helvnd the test runs,
// through a handle of their own that waits for the service's writers' lock.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace hvtest {

// Runs the statements (several may be given, ";"-separated); true on
// success, a test failure naming the statements otherwise.
inline bool ExecSqliteFile(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
    if (ok) sqlite3_busy_timeout(db, 60000);
    char* err = nullptr;
    ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
    if (err) ADD_FAILURE() << sql << ": " << err;
    sqlite3_free(err);
    sqlite3_close(db);
    return ok;
}

// The first column of the first row as text; "" when there is none.
inline std::string SqliteFileValue(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 60000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
            sqlite3_column_text(st, 0))
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

}  // namespace hvtest
