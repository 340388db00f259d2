// hv_agent_rows.h - row lists and single rows that the agent pages free on every
// return path, and the ticket's cached status, priority and department rows.
#pragma once

#include "db/hv_row_types.h"

// A row list freed when it goes out of scope.
template <class Row> struct ScopedRows {
    RowList<typename RowTraits<Row>::Node> list;
    ScopedRows() = default;
    ~ScopedRows() { FreeRowList<Row>(&list); }
    ScopedRows(const ScopedRows&) = delete;
    ScopedRows& operator=(const ScopedRows&) = delete;
};

// One row whose texts are freed when it goes out of scope.
template <class Row> struct ScopedRow {
    Row row = {};
    ScopedRow() = default;
    ~ScopedRow() { FreeRowFieldStrings(TableDescOf<Row>(), &row); }
    ScopedRow(const ScopedRow&) = delete;
    ScopedRow& operator=(const ScopedRow&) = delete;
};
