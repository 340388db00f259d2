// hv_mariadb_schema_db.h - a SupportStore on an empty database of the shared
// MariaDB test server, plus a second connection for checking what the store
// wrote. It offers the same members as SchemaTestDb (hv_schema_test_db.h), so a
// typed test can run one suite over SQLite and MariaDB:
//   Ok(), Store(), Db(), Exec(sql), Query(sql), Value(sql), Count(table).
// Every table and view of the database is dropped first, so each object starts
// empty.
// Header-only: include it only in programs that link hv_db.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>

#include <memory>
#include <string>
#include <vector>

#include "db/hv_support_store.h"
#include "tests/support/hv_mariadb_server.h"

namespace hvtest {

class MariaDbSchemaTestDb {
public:
    static constexpr int32_t kBackEnd = 2;

    MariaDbSchemaTestDb()
    {
        std::string error;
        settings_ = MariaDbAvailable() ? SharedMariaDb(&error) : nullptr;
        if (!settings_) {
            error_ = error.empty() ? "mariadbd absent" : error;
            return;
        }
        check_.reset(new CDBU(kBackEnd));
        if (!Configure(check_.get()) || check_->Connect(settings_->host.c_str()) != 0) {
            error_ = std::string("check connection: ") + check_->lastErrorText;
            return;
        }
        for (const auto& row :
             Query("SELECT TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = DATABASE()"))
            if (row.size() == 2) Exec((row[1] == "VIEW" ? "DROP VIEW `" : "DROP TABLE `") + row[0] + "`");
        store_.Open(kBackEnd);
        ok_ = store_.connection && Configure(store_.connection) &&
              store_.connection->Connect(settings_->host.c_str()) == 0;
        if (!ok_ && store_.connection) error_ = std::string("store connection: ") + store_.connection->lastErrorText;
    }
    ~MariaDbSchemaTestDb()
    {
        store_.Close();
        if (check_) check_->Shutdown();
    }
    MariaDbSchemaTestDb(const MariaDbSchemaTestDb&) = delete;
    MariaDbSchemaTestDb& operator=(const MariaDbSchemaTestDb&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }
    const MariaDbSettings* Settings() const { return settings_; }
    SupportStore* Store() { return &store_; }
    CDBU* Db() { return store_.connection; }

    // Runs statements without rows on the checking connection, one by one when
    // several are separated by ";" (as sqlite3_exec does); true when all succeed.
    bool Exec(const std::string& sql)
    {
        bool ok = true;
        std::string one;
        char quote = 0;
        for (size_t i = 0; i <= sql.size(); ++i) {
            char ch = i < sql.size() ? sql[i] : ';';
            if (quote) {
                if (ch == quote) quote = 0;
            } else if (ch == '\'' || ch == '"' || ch == '`') {
                quote = ch;
            } else if (ch == ';') {
                if (one.find_first_not_of(" \t\r\n") != std::string::npos &&
                    check_->Update(one.c_str(), -1, nullptr, nullptr) < 0) {
                    ADD_FAILURE() << one << ": " << check_->lastErrorText;
                    ok = false;
                }
                one.clear();
                continue;
            }
            one += ch;
        }
        return ok;
    }

    // Every row of a query, columns as text ("NULL" for null).
    std::vector<std::vector<std::string>> Query(const std::string& sql)
    {
        QueryContext ctx;
        if (check_->Select(sql.c_str(), -1, nullptr, &ReadAsText, &ctx) < 0)
            ADD_FAILURE() << sql << ": " << check_->lastErrorText;
        std::vector<std::vector<std::string>> rows;
        for (auto& row : ctx.rows) {
            std::vector<std::string> out;
            for (auto& cell : *row) out.push_back(cell.isNull ? "NULL" : cell.text.substr(0, cell.length));
            rows.push_back(out);
        }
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
    struct Cell {
        std::string text;
        unsigned long length = 0;
        bool isNull = false;
    };
    struct QueryContext {
        std::vector<std::unique_ptr<std::vector<Cell>>> rows;
        std::vector<unsigned long*> lengthSlots;  // the back end's, filled by each fetch
    };

    // Binds every column of the row as text into cells that outlive the fetch.
    // The column fetch writes each value's real length into the cell, so the
    // back end's own length slots are remembered from the first row.
    static int ReadAsText(void* context, void* rowSource, int32_t, int32_t columnCount)
    {
        auto* ctx = static_cast<QueryContext*>(context);
        MYSQL_BIND* b = static_cast<MYSQL_BIND*>(rowSource);
        if (ctx->lengthSlots.empty())
            for (int32_t c = 0; c < columnCount; ++c) ctx->lengthSlots.push_back(b[c].length);
        ctx->rows.emplace_back(new std::vector<Cell>(static_cast<size_t>(columnCount)));
        std::vector<Cell>& row = *ctx->rows.back();
        for (int32_t c = 0; c < columnCount; ++c) {
            if (*b[c].is_null) {
                row[c].isNull = true;
                continue;
            }
            row[c].text.assign(*ctx->lengthSlots[c] + 64, '\0');
            b[c].buffer_type = MYSQL_TYPE_STRING;
            b[c].buffer = &row[c].text[0];
            b[c].buffer_length = row[c].text.size();
            b[c].length = &row[c].length;
        }
        return 0;
    }

    bool Configure(CDBU* db)
    {
        db->port = settings_->port;
        return CopyServerAddress(db->userName, settings_->user.c_str()) &&
               CopyServerAddress(db->password, settings_->password.c_str()) &&
               CopyServerAddress(db->databaseName, settings_->database.c_str());
    }

    const MariaDbSettings* settings_ = nullptr;
    std::unique_ptr<CDBU> check_;
    SupportStore store_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace hvtest
