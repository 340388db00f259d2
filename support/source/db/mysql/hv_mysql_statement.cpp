// hv_mysql_statement.cpp - plain and prepared statements on a MySQL/MariaDB
// connection. Prepared statements bind every ParamList node by its kind and
// fetch result rows through bindings without buffers: the row callback (a row
// reader) points each non-NULL binding at its row field, then every column is
// fetched straight into it, so each value is copied once.
#include <mysql.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "db/mysql/hv_mysql_backend.h"

namespace {

// Row counts arrive as unsigned 64-bit numbers, but the senders return int and use -1 for failure.
// A larger count is held at the maximum: 3000000000 becomes 2147483647 instead of wrapping to a
// negative number.
int CapRowCount(unsigned long long n)
{
    return n > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

// A positive length is taken as given, so the text may contain NUL bytes. Zero or a negative
// length falls back to strlen and needs a terminated string.
size_t SqlBytes(const char* sql, int32_t sqlLength)
{
    return sqlLength > 0 ? static_cast<size_t>(sqlLength) : strlen(sql);
}

// Has to follow the failing library call directly, because a later call on the same handle can
// replace the error number and text.
void RecordConnectionFailure(CDBU* connection, MYSQL* handle)
{
    RecordAndSetFailure_mysql(connection, static_cast<int32_t>(mysql_errno(handle)), mysql_error(handle));
}

// Prepared calls keep their error in the statement object, so it is read here while
// StatementHandle still holds the statement open.
void RecordStatementFailure(CDBU* connection, MYSQL_STMT* stmt)
{
    RecordAndSetFailure_mysql(connection, static_cast<int32_t>(mysql_stmt_errno(stmt)), mysql_stmt_error(stmt));
}

// Closes the statement on every return path.
struct StatementHandle {
    MYSQL_STMT* stmt;
    explicit StatementHandle(MYSQL_STMT* s) : stmt(s) {}
    // Closing also discards unread rows, so leaving the fetch loop early does not leave a
    // half-read result on the connection.
    ~StatementHandle()
    {
        if (stmt) mysql_stmt_close(stmt);
    }
    // A copy would close the same statement a second time.
    StatementHandle(const StatementHandle&) = delete;
    StatementHandle& operator=(const StatementHandle&) = delete;
};

// calloc'ed arrays released on every return path.
template <typename T> struct CArray {
    T* p = nullptr;
    // The zero fill matters: a MYSQL_BIND has to start cleared, and the callers set just the
    // fields they need. For n = 0 one element is allocated, since calloc may return null for an
    // empty request and that would look like a failure.
    bool Allocate(size_t n)
    {
        p = static_cast<T*>(calloc(n ? n : 1, sizeof(T)));
        return p != nullptr;
    }
    ~CArray() { free(p); }
};

// Storage of one bound value: the number in the width the binding names.
union BoundNumber {
    int32_t i32;
    int64_t i64;
};

char g_emptyText[1] = {0};

}  // namespace

// Returns -1 on failure. With a row callback the result is the number of rows handed over; without
// one it is the affected-row count.
int mysql_mariadbc_send_statement(CDBU* connection, const char* sql, int32_t sqlLength, MySQLPlainRowFunc rowCallback,
                                  void* context)
{
    MYSQL* handle = static_cast<MYSQL*>(MySQLStateOf(*connection)->handle);
    if (!handle) {
        connection->SetLastFailure(-1, HV_MYSQL_TEXT_NOT_CONNECTED);
        return -1;
    }
    if (mysql_real_query(handle, sql, SqlBytes(sql, sqlLength)) != 0) {
        RecordConnectionFailure(connection, handle);
        return -1;
    }
    if (rowCallback) {
        // Rows are streamed rather than stored, so they must be read to the end before the
        // connection can take another command; the callback cannot send one on this connection.
        MYSQL_RES* result = mysql_use_result(handle);
        if (!result) {
            // No result and no error means the statement produced no result set. An UPDATE sent
            // with a callback therefore returns 0, not its affected count.
            if (mysql_errno(handle) == 0) return 0;  // a statement without rows
            RecordConnectionFailure(connection, handle);
            return -1;
        }
        int32_t columns = static_cast<int32_t>(mysql_num_fields(result));
        unsigned long long rows = 0;
        MYSQL_ROW row;
        // The row and its lengths are valid only until the next fetch, so a callback that keeps
        // values has to copy them.
        while ((row = mysql_fetch_row(result)) != nullptr) {
            rowCallback(context, row, mysql_fetch_lengths(result), columns);
            ++rows;
        }
        // The fetch returns null both at the end of the rows and on a broken stream; only the
        // error number tells the two apart.
        if (mysql_errno(handle) != 0) {
            RecordConnectionFailure(connection, handle);
            mysql_free_result(result);
            return -1;
        }
        mysql_free_result(result);
        return CapRowCount(rows);
    }
    my_ulonglong affected = mysql_affected_rows(handle);
    // The library signals failure as -1 in an unsigned type. It is tested before the cap, which
    // would otherwise report it as INT_MAX rows.
    if (affected == static_cast<my_ulonglong>(~0ULL)) {
        RecordConnectionFailure(connection, handle);
        return -1;
    }
    return CapRowCount(affected);
}

// Prepares, binds and executes, then either returns the affected count or loops over rows. newId
// is written only after a successful run without a row callback.
int mysql_mariadbc_send_statement_prepared(CDBU* connection, const char* sql, int32_t sqlLength, ParamList* params,
                                           int64_t* newId, querypostrowcopyfunc rowCallback, void* context)
{
    MYSQL* handle = static_cast<MYSQL*>(MySQLStateOf(*connection)->handle);
    if (!handle) {
        connection->SetLastFailure(-1, HV_MYSQL_TEXT_NOT_CONNECTED);
        return -1;
    }
    StatementHandle statement(mysql_stmt_init(handle));
    MYSQL_STMT* stmt = statement.stmt;
    if (!stmt) {
        RecordAndSetFailure_mysql(connection, MySQLCodeOutOfMemory, "Client run out of memory");
        return -1;
    }
    if (mysql_stmt_prepare(stmt, sql, SqlBytes(sql, sqlLength)) != 0) {
        RecordStatementFailure(connection, stmt);
        return -1;
    }

    // Values.
    unsigned long markers = mysql_stmt_param_count(stmt);
    int32_t nodes = params ? params->count : 0;
    if (nodes > 0 && static_cast<unsigned long>(nodes) != markers) {
        connection->SetLastFailure(-1, HV_MYSQL_TEXT_MARKER_COUNT);
        return -1;
    }
    if (nodes == 0 && markers > 0) return -1;
    CArray<MYSQL_BIND> binds;
    // The bindings store addresses into lengths and numbers, and the library reads through them
    // when the statement executes. These arrays must therefore outlive mysql_stmt_execute and not
    // be reallocated after binding.
    CArray<unsigned long> lengths;
    CArray<BoundNumber> numbers;
    if (nodes > 0) {
        if (!binds.Allocate(nodes) || !lengths.Allocate(nodes) || !numbers.Allocate(nodes)) {
            RecordAndSetFailure_mysql(connection, MySQLCodeOutOfMemory, "Client run out of memory");
            return -1;
        }
        int32_t i = 0;
        for (ParamNode* node = params->first; node && i < nodes; node = node->next, ++i) {
            MYSQL_BIND& b = binds.p[i];
            switch (node->kind) {
            case ParamKindText:
            case ParamKindBinary:
                b.buffer_type = node->kind == ParamKindText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
                // Null text is sent as an empty value, not as SQL NULL: the buffer is replaced,
                // the length is 0 and is_null stays cleared.
                b.buffer = node->text.data ? node->text.data : g_emptyText;
                lengths.p[i] =
                    node->text.data && node->text.length > 0 ? static_cast<unsigned long>(node->text.length) : 0;
                b.buffer_length = lengths.p[i];
                b.length = &lengths.p[i];
                break;
            case ParamKindInt64:
            case ParamKindUInt64:
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                // Both kinds send the same 64 bits and the flag decides how they are read: a
                // stored -1 goes out as 18446744073709551615 for ParamKindUInt64.
                b.is_unsigned = node->kind == ParamKindUInt64;
                numbers.p[i].i64 = node->number;
                b.buffer = &numbers.p[i].i64;
                break;
            default:  // 3, 4 and unknown kinds: the low 32 bits
                b.buffer_type = MYSQL_TYPE_LONG;
                b.is_unsigned = node->kind == ParamKindUInt32;
                // Going through unsigned types keeps the low 32 bits: 4294967295 is stored as -1
                // and, with is_unsigned set, still reaches the server as 4294967295.
                numbers.p[i].i32 = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(node->number)));
                b.buffer = &numbers.p[i].i32;
                break;
            }
        }
        if (mysql_stmt_bind_param(stmt, binds.p) != 0) {
            RecordStatementFailure(connection, stmt);
            return -1;
        }
    }
    if (mysql_stmt_execute(stmt) != 0) {
        RecordStatementFailure(connection, stmt);
        return -1;
    }

    if (!rowCallback) {
        my_ulonglong affected = mysql_stmt_affected_rows(stmt);
        if (affected == static_cast<my_ulonglong>(~0ULL)) {
            RecordStatementFailure(connection, stmt);
            return -1;
        }
        // The id is 0 when the statement generated no AUTO_INCREMENT value.
        if (newId) *newId = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
        return CapRowCount(affected);
    }

    // Rows.
    unsigned int columns = mysql_stmt_field_count(stmt);
    if (columns == 0) return 0;
    CArray<MYSQL_BIND> results;
    CArray<unsigned long> resultLengths;
    CArray<my_bool> resultNulls;
    if (!results.Allocate(columns) || !resultLengths.Allocate(columns) || !resultNulls.Allocate(columns)) {
        RecordAndSetFailure_mysql(connection, MySQLCodeOutOfMemory, "Client run out of memory");
        return -1;
    }
    for (unsigned int c = 0; c < columns; ++c) {
        // Only length and null flag are bound. With no buffer, the row fetch fills in these two,
        // which lets the callback see sizes before it chooses destinations.
        results.p[c].length = &resultLengths.p[c];
        results.p[c].is_null = &resultNulls.p[c];
    }
    if (mysql_stmt_bind_result(stmt, results.p) != 0) {
        RecordStatementFailure(connection, stmt);
        return -1;
    }
    for (;;) {
        int fetched = mysql_stmt_fetch(stmt);
        // Truncation is expected here, since the bindings have no buffers during the fetch; it
        // counts as a row like plain success.
        if (fetched == 0 || fetched == MYSQL_DATA_TRUNCATED) {
            rowCallback(context, results.p, 0, static_cast<int32_t>(columns));
            // Runs after the callback because the callback sets the buffers that these column
            // fetches fill. The values are not in place until this loop ends.
            for (unsigned int c = 0; c < columns; ++c) {
                if (mysql_stmt_fetch_column(stmt, &results.p[c], c, 0) != 0) {
                    RecordStatementFailure(connection, stmt);
                    return -1;
                }
            }
            continue;
        }
        if (fetched == MYSQL_NO_DATA) return CapRowCount(mysql_stmt_num_rows(stmt));
        // A failed fetch may leave its error on the statement or only on the connection, so the
        // statement is asked first.
        if (mysql_stmt_errno(stmt) != 0)
            RecordStatementFailure(connection, stmt);
        else
            RecordConnectionFailure(connection, handle);
        return -1;
    }
}
