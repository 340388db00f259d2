// hv_scoped_row.h - one row record of any table that frees its texts when it
// goes out of scope; the workers read single rows into these.
#pragma once

#include "db/hv_row_types.h"

template <class Row> struct ScopedRow {
    Row row;
    ScopedRow() { ClearRowFields(TableDescOf<Row>(), &row); }
    ~ScopedRow() { FreeRowFieldStrings(TableDescOf<Row>(), &row); }
    ScopedRow(const ScopedRow&) = delete;
    ScopedRow& operator=(const ScopedRow&) = delete;
    // Frees the texts and zeroes the row for the next read.
    void Reset()
    {
        FreeRowFieldStrings(TableDescOf<Row>(), &row);
        ClearRowFields(TableDescOf<Row>(), &row);
    }
    Row* operator->() { return &row; }
    Row* get() { return &row; }
};
