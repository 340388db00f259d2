// hv_bench_store.h - the store a store benchmark runs on: one SupportStore per
// back end for the whole program, on a SQLite file in a temporary folder
// (removed at exit) or on the private MariaDB server started for the run, with
// the current schema and its log lines dropped.
#pragma once

#include <ftw.h>
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/hv_log.h"
#include "db/hv_support_store.h"

// The benchmark programs do not link the test support library.
#include "tests/support/hv_mariadb_server.cpp"

namespace hvbench {

inline int DropLine(const char* line)
{
    // HV_BENCH_LOG=1 shows the lines (failures of a run that stopped early).
    static const bool show = getenv("HV_BENCH_LOG") != nullptr;
    if (show && line) fprintf(stderr, "%s\n", line);
    return 1;
}

struct StoreFixture {
    SupportStore store;
    std::string folder, path, error;
    bool ok = false;
    ~StoreFixture()
    {
        store.Close();
        if (!folder.empty())
            nftw(
                folder.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
    }
};

// The program's store of the back end, made on first use: the schema, then
// prepare (may be null) for the program's own rows.  Null when it failed.
inline StoreFixture* OpenBenchStore(int backEnd, bool (*prepare)(StoreFixture*) = nullptr)
{
    static std::mutex lock;
    static std::unique_ptr<StoreFixture> fixtures[3];
    std::lock_guard<std::mutex> guard(lock);
    std::unique_ptr<StoreFixture>& f = fixtures[backEnd];
    if (f) return f->ok ? f.get() : nullptr;
    f.reset(new StoreFixture);
    SetLogSink(&DropLine);  // lines are built and handed on, not written
    f->store.Open(backEnd);
    CDBU* db = f->store.connection;
    if (backEnd == DBBackEndSQLite) {
        char pattern[] = "/tmp/hv_bench_store_XXXXXX";
        if (!mkdtemp(pattern)) return nullptr;
        f->folder = pattern;
        f->path = f->folder + "/helvn.db";
        if (db->Connect(f->path.c_str()) != 0) return nullptr;
    } else {
        const hvtest::MariaDbSettings* s = hvtest::SharedMariaDb(&f->error);
        if (!s) return nullptr;
        db->port = s->port;
        CopyServerAddress(db->userName, s->user.c_str());
        CopyServerAddress(db->password, s->password.c_str());
        CopyServerAddress(db->databaseName, s->database.c_str());
        if (db->Connect(s->host.c_str()) != 0) return nullptr;
    }
    f->ok = f->store.CreateSchema(nullptr, nullptr) == 0 && (!prepare || prepare(f.get()));
    return f->ok ? f.get() : nullptr;
}

// A statement without rows on the store's connection; true when it ran.
inline bool Exec(CDBU* db, const std::string& sql)
{
    return db->Update(sql.c_str(), -1, nullptr, nullptr) >= 0;
}

// Parameters of a prepared MariaDB statement, bound by position.
struct MyBinds {
    std::vector<MYSQL_BIND> binds;
    std::vector<long long> numbers;
    std::vector<std::string> texts;
    std::vector<unsigned long> lengths;
    explicit MyBinds(size_t n) : binds(n), numbers(n), texts(n), lengths(n) {}
    void Number(size_t i, long long v)
    {
        numbers[i] = v;
        binds[i] = MYSQL_BIND{};
        binds[i].buffer_type = MYSQL_TYPE_LONGLONG;
        binds[i].buffer = &numbers[i];
    }
    void Text(size_t i, const std::string& v)
    {
        texts[i] = v;
        lengths[i] = v.size();
        binds[i] = MYSQL_BIND{};
        binds[i].buffer_type = MYSQL_TYPE_STRING;
        binds[i].buffer = &texts[i][0];
        binds[i].buffer_length = v.size();
        binds[i].length = &lengths[i];
    }
};

// A "Vm...:" figure of /proc/self/status, in KiB (0 when not found).
inline long ProcStatusKb(const char* field)
{
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0 && line[n] == ':') kb = atol(line + n + 1);
    fclose(f);
    return kb;
}

// The process's resident-set high-water mark (VmHWM) in KiB.
inline long PeakRssKb()
{
    return ProcStatusKb("VmHWM");
}

// Resident set now (VmRSS), in KiB.
inline long CurrentRssKb()
{
    return ProcStatusKb("VmRSS");
}

// Sets VmHWM back to the resident set now, so a later PeakRssKb is the peak of
// what ran since; false when the kernel refuses (the peak then stays the process's).
inline bool ResetPeakRss()
{
    FILE* f = fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    bool ok = fputs("5", f) >= 0;
    return fclose(f) == 0 && ok;
}

}  // namespace hvbench
