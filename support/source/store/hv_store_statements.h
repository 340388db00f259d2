// hv_store_statements.h - the statement rules the store adds to the database
// layer: the insert that re-checks after a lost connection, the delete with
// the select retry rule, and texts cut at a character boundary.
#pragma once

#include <cstdint>

#include "db/hv_dbu.h"
#include "db/hv_param_list.h"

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
