// Quick Start's Finish on a fresh SQLite file (tables and indexes made, the
// settings file written, department, mail channel, agent and permission
// stored) against the same statements run through raw SQLite on a fresh
// file in one transaction, with the agent's password hashed there too. The time of one Finish is
// the time the control panel's frame blocks.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/hv_config_file.h"
#include "core/hv_password.h"
#include "core/hv_service_config.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

struct Session {
    hvtest::DbuTestFolder folder;
    ServiceConfig config;
    PanelModel model;
    int files = 0;
    Session()
    {
        setenv("HELVN_SERVICE_MANAGER", "none", 1);
        setenv("HELVN_REGISTRY", folder.File("registry").c_str(), 1);
        setenv("HELVN_APPDATA", folder.File("").c_str(), 1);
        setenv("HELVN_RUNDIR", folder.File("").c_str(), 1);
        config.Init();
        const std::string cnf = folder.File("helvnd.cnf");
        config.cnfpath.Assign(cnf.data(), (int32_t)cnf.size());
        LoadConfigFile(&config);
        model.Init();
        model.copy.config = &config;
    }
    ~Session()
    {
        model.Release();
        config.Release();
    }
    // Opens the Quick Start and types a first set-up onto a new file.
    std::string Prepare()
    {
        const std::string file = folder.File(("finish" + std::to_string(files++) + ".db").c_str());
        model.BeginQuickStart();
        snprintf(model.general.dbPath, sizeof model.general.dbPath, "%s", file.c_str());
        model.departmentChoice = 1;
        snprintf(model.department.name, sizeof model.department.name, "Sales");
        snprintf(model.department.sendAddr, sizeof model.department.sendAddr, "smtp.example.test");
        snprintf(model.department.sendEmail, sizeof model.department.sendEmail, "desk@example.test");
        snprintf(model.department.sendPassword, sizeof model.department.sendPassword, "send-secret");
        model.outgoingEdited = 1;
        snprintf(model.agentEditor.loginEmail, sizeof model.agentEditor.loginEmail, "ada@example.test");
        snprintf(model.agentEditor.newPassword, sizeof model.agentEditor.newPassword, "Agent-Pass-68");
        return file;
    }
};

void BM_FinishQuickStart(benchmark::State& state)
{
    Session s;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string file = s.Prepare();
        state.ResumeTiming();
        s.model.FinishQuickStart();
        state.PauseTiming();
        if (!s.model.finishSucceeded) return state.SkipWithError(s.model.finishMessage);
        s.model.EndQuickStart();
        unlink(file.c_str());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FinishQuickStart)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every statement that leaves a Finish's file as it is: the schema in the
// order it was made, then each row as an INSERT of its stored values.
std::vector<std::string> StatementsOf(const std::string& file)
{
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    std::vector<std::string> tables;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db,
        "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite%' ORDER BY rowid",
        -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        out.push_back((const char*)sqlite3_column_text(st, 2));
        if (strcmp((const char*)sqlite3_column_text(st, 0), "table") == 0)
            tables.push_back((const char*)sqlite3_column_text(st, 1));
    }
    sqlite3_finalize(st);
    for (const std::string& t : tables) {
        // The insert text is built by SQLite itself with quote() of every column.
        std::string columns;
        sqlite3_prepare_v2(db, ("SELECT name FROM pragma_table_info('" + t + "')").c_str(), -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW)
            columns += std::string(columns.empty() ? "" : " || ',' || ") + "quote(\"" +
                       (const char*)sqlite3_column_text(st, 0) + "\")";
        sqlite3_finalize(st);
        const std::string build =
            "SELECT 'INSERT INTO \"" + t + "\" VALUES(' || " + columns + " || ')' FROM \"" + t + "\"";
        sqlite3_prepare_v2(db, build.c_str(), -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) out.push_back((const char*)sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

void BM_RawSqliteSameStatements(benchmark::State& state)
{
    Session s;
    const std::string reference = s.Prepare();
    s.model.FinishQuickStart();
    if (!s.model.finishSucceeded) return state.SkipWithError(s.model.finishMessage);
    s.model.EndQuickStart();
    const std::vector<std::string> statements = StatementsOf(reference);
    int n = 0;
    for (auto _ : state) {
        const std::string file = s.folder.File(("raw" + std::to_string(n++) + ".db").c_str());
        sqlite3* db = nullptr;
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return state.SkipWithError("open failed");
        // The fastest raw form: one transaction for everything.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (const std::string& sql : statements)
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
                return state.SkipWithError(sqlite3_errmsg(db));
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            return state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_close(db);
        char digest[HV_PASSWORD_DIGEST_CHARS + 1];
        HashPasswordTo("Agent-Pass-68", 13, digest);
        benchmark::DoNotOptimize(digest);
        state.PauseTiming();
        unlink(file.c_str());
        state.ResumeTiming();
    }
    state.counters["statements"] = (double)statements.size();
}
BENCHMARK(BM_RawSqliteSameStatements)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
