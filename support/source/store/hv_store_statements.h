// hv_store_statements.h - the statement rules the store adds to the database
// layer: the insert that re-checks after a lost connection, the delete with
// the select retry rule, and texts cut at a character boundary.
#pragma once

#include <cstdint>

#include "db/hv_dbu.h"
#include "db/hv_param_list.h"
#include "db/hv_row_types.h"
#include "store/hv_store_types.h"

// Inserts one record row.  recheck (optional) holds the select, built before
// the insert, that finds the newest row with the insert's key columns, and its
// stored-row check.  The insert runs with one transient retry; after a lost
// connection the re-check decides: a row found means the first insert took
// effect (one line says so, its id is the answer), no row means one more
// insert without the transient retry.  Returns the new id, or 0 with *reason
// (StoreFailureReason, may be null) telling why.
uint64_t InsertWithRecheck(CDBU* connection, const char* sql, ParamList* params, SelectContext* recheck,
                           int32_t* reason);

// The reason of a failure class of the database layer (1-4 map to themselves).
int32_t StoreReasonOfFailureClass(int32_t failureClass);

// Frees the statement text and the parameters of a re-check select.
void FreeSelectContext(SelectContext* context);

// One DELETE with the select retry rule: a lost connection is tried once more
// at once, a transient conflict once after the jitter (no wait on SQLite, no
// retry under the thread's no-retry flag).  Failures are logged as "delete".
// Rows deleted, or negative.
int DeleteWithRetry(CDBU* connection, const char* sql, ParamList* params);

// out becomes a copy of text cut to at most limit bytes without splitting a
// UTF-8 character.  1 cut, 0 copied whole; an allocation failure leaves out
// empty (not failed) and answers -1.
int32_t CopyTextCut(TextBuffer* out, const TextBuffer* text, int32_t limit);
int32_t CopyCStringCut(TextBuffer* out, const char* text, int32_t limit);

// A TextBuffer released when it goes out of scope.
struct ScopedTextBuffer {
    TextBuffer text = {};
    ScopedTextBuffer() = default;
    explicit ScopedTextBuffer(const char* value) { text.AppendCStr(value); }
    ~ScopedTextBuffer() { text.Release(); }
    ScopedTextBuffer(const ScopedTextBuffer&) = delete;
    ScopedTextBuffer& operator=(const ScopedTextBuffer&) = delete;
    TextBuffer* get() { return &text; }
    const char* CStr() const { return text.CStr(); }
};

// Inserts one row (every non-key column bound by build, in column order) with
// the re-check select "SELECT every column FROM table" + recheckSuffix, bound
// by recheckParams (taken over and freed).  The new id, or 0 with *reason.
uint64_t InsertRowWithRecheckErased(CDBU* connection, const TableDesc& table, ParamList* insertParams,
                                    const char* recheckSuffix, ParamList* recheckParams, StoredRowCheckFunc check,
                                    int32_t* reason);

template <class Row>
uint64_t InsertRowWithRecheck(CDBU* connection, const Row* row, int (*build)(ParamList*, const Row*),
                              const char* recheckSuffix, ParamList* recheckParams, StoredRowCheckFunc check,
                              int32_t* reason)
{
    ScopedParamList params;
    if (build(params.get(), row) != 0) {
        ParamListFree(recheckParams);
        if (reason) *reason = StoreFailureOther;
        return 0;
    }
    return InsertRowWithRecheckErased(connection, TableDescOf<Row>(), params.get(), recheckSuffix, recheckParams, check,
                                      reason);
}

// Holds the connection's sequence lock (the statement-group lock that keeps a
// read-check-write sequence of one thread apart from the others on the same
// connection) for its scope.  A connection without one is not locked.
class SequenceLockGuard {
public:
    explicit SequenceLockGuard(CDBU* connection) : lock_(connection ? connection->statementGroupLock : nullptr)
    {
        if (lock_) lock_->lock();
    }
    ~SequenceLockGuard() { Release(); }
    void Release()
    {
        if (lock_) lock_->unlock();
        lock_ = nullptr;
    }
    SequenceLockGuard(const SequenceLockGuard&) = delete;
    SequenceLockGuard& operator=(const SequenceLockGuard&) = delete;

private:
    std::recursive_mutex* lock_;
};
