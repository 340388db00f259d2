// hv_schema_test_db.h - a SupportStore on a fresh SQLite file in a temporary
// folder, plus a second, plain sqlite3 handle on the same file for checking
// what the store wrote.  Everything goes away with the object.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "db/hv_support_store.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace hvtest {

class SchemaTestDb {
public:
    SchemaTestDb()
    {
        // The configuration-edit lock lives in the run folder: keep it in ours.
        std::string run = folder_.File("run");
        mkdir(run.c_str(), 0700);
        setenv("HELVN_RUNDIR", run.c_str(), 1);
        path_ = folder_.File("helvn.db");
        store_.Open(1);
        ok_ = store_.connection && store_.connection->Connect(path_.c_str()) == 0 &&
              sqlite3_open(path_.c_str(), &check_) == SQLITE_OK;
        if (check_) sqlite3_busy_timeout(check_, 60000);
    }
    ~SchemaTestDb()
    {
        if (check_) sqlite3_close(check_);
        store_.Close();
    }
    SchemaTestDb(const SchemaTestDb&) = delete;
    SchemaTestDb& operator=(const SchemaTestDb&) = delete;

    bool Ok() const { return ok_; }
    SupportStore* Store() { return &store_; }
    CDBU* Db() { return store_.connection; }
    const std::string& Path() const { return path_; }
    const DbuTestFolder& Folder() const { return folder_; }

    // Runs a statement on the checking handle; true on success.
    bool Exec(const std::string& sql)
    {
        char* err = nullptr;
        int rc = sqlite3_exec(check_, sql.c_str(), nullptr, nullptr, &err);
        if (err) {
            ADD_FAILURE() << sql << ": " << err;
            sqlite3_free(err);
        }
        return rc == SQLITE_OK;
    }

    // Every row of a query, columns as text ("NULL" for null).
    std::vector<std::vector<std::string>> Query(const std::string& sql)
    {
        std::vector<std::vector<std::string>> rows;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(check_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(check_);
            return rows;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); i++) {
                const unsigned char* t = sqlite3_column_text(st, i);
                row.push_back(t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, i)) : "NULL");
            }
            rows.push_back(row);
        }
        sqlite3_finalize(st);
        return rows;
    }

    // The single value of a one-row, one-column query ("" when none).
    std::string Value(const std::string& sql)
    {
        auto rows = Query(sql);
        return rows.empty() || rows[0].empty() ? "" : rows[0][0];
    }
    long long Count(const std::string& table) { return std::stoll("0" + Value("SELECT COUNT(*) FROM " + table)); }

private:
    DbuTestFolder folder_;
    std::string path_;
    SupportStore store_;
    sqlite3* check_ = nullptr;
    bool ok_ = false;
};

}  // namespace hvtest
