// hv_fault_backend.h - a fault seam for store tests: a DBBackendOps table that
// forwards every statement to the linked SQLite or MariaDB table and, for the
// statements a rule picks (by kind, SQL prefix and occurrence), fails them the
// way a real server would be seen to fail:
//   * RunThenLose   - the statement runs, then a lost connection is reported
//                     (the row exists but the caller cannot know);
//   * LoseUnrun     - a lost connection is reported and nothing runs;
//   * Transient     - a transient conflict (deadlock / busy) is reported;
//   * DriverCode    - the given driver code is reported (1406 on MariaDB is a
//                     value too long, 1062 a duplicate key ...);
//   * CallbackFirst - a test callback runs first (say, another connection's
//                     write for a guard race), then the statement.
// Unlike a scripted table, every statement that is not failed really runs.
//
// A CDBU takes its back end's table when it is built, so the seam is installed
// (the constructor calls OverrideDBBackend) before the store opens, and the
// store's connection is then named with Target() so that a checking
// connection of the test is never counted or failed.  One seam at a time.
//
// Links against hv_db (tests/<folder>/build.cmake names it after the support
// library for the programs that use the seam).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "db/hv_db_backend.h"
#include "db/hv_dbu.h"

namespace hvtest {

enum class FaultKind {
    Any,
    Insert,
    Update,
    Delete,
    Select
};

enum class FaultAction {
    RunThenLose,
    LoseUnrun,
    Transient,
    DriverCode,
    CallbackFirst
};

struct FaultRule {
    FaultKind kind = FaultKind::Any;
    std::string sqlPrefix;  // the statement text starts with this ("" = any)
    int occurrence = 1;     // the first matching statement this rule fails (1-based)
    int times = 1;          // how many matching statements from there on (0 = all)
    FaultAction action = FaultAction::LoseUnrun;
    int32_t driverCode = 0;          // for DriverCode (0: the back end's lost or conflict code)
    std::function<void()> callback;  // for CallbackFirst
    int seen = 0;                    // matching statements so far (kept by the seam)
};

class FaultBackend {
public:
    explicit FaultBackend(int32_t backEnd);  // installs itself for that type
    ~FaultBackend();                         // restores the linked table
    FaultBackend(const FaultBackend&) = delete;
    FaultBackend& operator=(const FaultBackend&) = delete;

    // Only statements on this connection are counted and failed (null: all).
    void Target(CDBU* connection);
    void Add(FaultRule rule);
    void Clear();  // rules and counts

    // Statements of a kind whose text starts with the prefix that reached the
    // seam on the target connection (failed ones included).
    int Count(FaultKind kind, const std::string& sqlPrefix) const;
    // Rules that fired so far.
    int Fired() const;

    // Used by the forwarding functions.
    static FaultBackend* Current();
    int Run(FaultKind kind, CDBU* connection, const char* sql, const std::function<int()>& forward);
    const DBBackendOps* Linked() const { return linked_; }

private:
    int32_t backEnd_;
    const DBBackendOps* linked_;
    DBBackendOps ops_;
    CDBU* target_ = nullptr;
    mutable std::recursive_mutex lock_;
    std::vector<FaultRule> rules_;
    std::vector<std::pair<FaultKind, std::string>> statements_;
    int fired_ = 0;
    bool inCallback_ = false;
};

}  // namespace hvtest
