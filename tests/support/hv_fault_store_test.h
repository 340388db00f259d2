// hv_fault_store_test.h - the typed store fixture with the fault seam: each
// test gets a fresh database of its back end (hv_store_backends.h) with the
// current schema and configuration cache, a FaultBackend installed before
// the store opened and aimed at the store's connection, and the log lines of
// the test captured.
//
//   template <class B> class MySuite : public hvtest::FaultStoreTest<B> {};
//   TYPED_TEST_SUITE(MySuite, hvtest::StoreBackends, hvtest::StoreBackendNames);
//   TYPED_TEST(MySuite, Case) { this->Faults().Add({...}); this->Store()->...; this->Lines(); }
//
// Header-only; the program links hv_db and the fault seam (hv_fault_backend.cpp).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "core/hv_log.h"
#include "db/hv_db_failure.h"
#include "tests/support/hv_fault_backend.h"
#include "tests/support/hv_store_backends.h"

namespace hvtest {

// Lines written through the LogSink while a fixture runs.
struct CapturedLines {
    static std::mutex& Lock()
    {
        static std::mutex lock;
        return lock;
    }
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    static int Sink(const char* text)
    {
        std::lock_guard<std::mutex> guard(Lock());
        Lines().push_back(text ? text : "");
        return 1;
    }
};

template <class B> class FaultStoreTest : public StoreBackendTest<B> {
protected:
    static constexpr int32_t kBackEnd = std::is_same<B, SqliteBackend>::value ? DBBackEndSQLite : DBBackEndMySQL;

    void SetUp() override
    {
        faults_.reset(new FaultBackend(kBackEnd));
        StoreBackendTest<B>::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        ASSERT_EQ(0, this->Db().Store()->CreateSchema(nullptr, nullptr));
        ASSERT_EQ(0, this->Db().Store()->LoadConfiguration());
        faults_->Target(this->Db().Db());
        faults_->Clear();
        ClearLines();
        SetLogSink(&CapturedLines::Sink);
    }
    void TearDown() override
    {
        SetLogSink(nullptr);
        StoreBackendTest<B>::TearDown();
        faults_.reset();
    }

    SupportStore* Store() { return this->Db().Store(); }
    CDBU* Connection() { return this->Db().Db(); }
    FaultBackend& Faults() { return *faults_; }

    void ClearLines()
    {
        std::lock_guard<std::mutex> guard(CapturedLines::Lock());
        CapturedLines::Lines().clear();
        AllowDBFailureLineAt(0);  // a fresh minute of failure lines
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> guard(CapturedLines::Lock());
        return CapturedLines::Lines();
    }
    // Captured lines equal to text.
    int LinesEqual(const std::string& text)
    {
        auto lines = Lines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), text));
    }
    // Captured lines that start with prefix.
    std::vector<std::string> LinesStarting(const std::string& prefix)
    {
        std::vector<std::string> out;
        for (auto& line : Lines())
            if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
        return out;
    }

private:
    std::unique_ptr<FaultBackend> faults_;
};

}  // namespace hvtest
