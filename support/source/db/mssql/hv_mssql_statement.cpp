// hv_mssql_statement.cpp - the statement half of the SQL Server back end.
//
// A statement with values is sent as an RPC of sp_executesql: its '?' markers
// become @P1.. (an empty text or byte value is read through ISNULL so that it
// arrives empty, not NULL), the declaration list types every value by its
// ParamKind, and the values follow as positional RPC parameters.  In UTF-8
// mode text literals holding non-ASCII bytes are marked N'...' first, so the
// server does not squeeze them through a code page.  Results are drained into
// a row count (and, for inserts that ask, SCOPE_IDENTITY() and @@ROWCOUNT);
// selects hand every regular row to the row callback.
#include <sybdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "db/mssql/hv_dblib_seam.h"
#include "db/mssql/hv_mssql_backend.h"

namespace {

// The leading newline ends a "--" comment that may close the caller's SQL, which would otherwise
// swallow the appended select. Reading @@ROWCOUNT in the statement right after the insert gives
// that insert's row count; DrainResults_mssql takes column 0 as the id and column 1 as the count.
const char kNewIdSuffix[] = "\n;SELECT SCOPE_IDENTITY(), @@ROWCOUNT";
// Makes SCOPE_IDENTITY() of a batch whose insert stored nothing NULL rather
// than an id left from an earlier statement of the session.
const char kScopeReset[] =
    "DECLARE @ot_db_scope_reset TABLE (n INT); INSERT INTO @ot_db_scope_reset (n) SELECT 0 WHERE 1 = 0; ";
// Text values above this many bytes are sent as NTEXT.
const int32_t kLongTextBytes = 4000;
// Gives dbrpcparam a non-null address for a text or byte value that has no storage, sent with
// length 0.
const char kEmptyValue[1] = {0};

// Releases its buffer on every return path of the senders. A pointer taken from t.data, such as
// the marked SQL, is valid only while the object lives.
struct ScopedText {
    TextBuffer t = {};
    ~ScopedText() { t.Release(); }
};

// Null when the connection holds no open DBPROCESS. Both send functions test for that, so code
// that runs after a successful send uses the result unchecked.
DBPROCESS* DbprocOf(CDBU* connection)
{
    return static_cast<DBPROCESS*>(MSSQLStateOf(*connection)->dbproc);
}

// Decides whether a byte next to a quote belongs to a name. Bytes from 0x80 up count as name
// bytes, so a name ending in a UTF-8 letter is recognised as well.
bool IsIdentifierByte(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '#' || c == '$' ||
           c == '@' || c == '_' || c >= 0x80;
}

bool HasHighByte(const char* text)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p >= 0x80) return true;
    return false;
}

// Copies bytes to the output when there is one, and counts them either way.
struct MarkWriter {
    // Null in a measuring pass: Put then copies nothing, but used still grows, so both passes
    // arrive at the same length.
    char* out;
    int32_t used;
    void Put(const char* p, int32_t n)
    {
        if (out) memcpy(out + used, p, static_cast<size_t>(n));
        used += n;
    }
    void Put(char c) { Put(&c, 1); }
};

// The error fields belong to the thread, not to a connection, so an error counts only when it was
// recorded for this very dbproc. Without the comparison, a failure on one connection would be
// blamed on another one used by the same thread.
bool CapturedFor(DBPROCESS* dbproc)
{
    DBThreadState* state = GetDBThreadState();
    return dbproc && state->mssqlErrorRecorded && state->mssqlErrorConnection == dbproc;
}

// Clears the thread's statement fields for a new statement on dbproc.
void StartStatement(DBPROCESS* dbproc)
{
    DBThreadState* state = GetDBThreadState();
    // dbcmd appends to the command buffer, so text left there would be sent in front of the new
    // statement.
    DblibApi()->dbfreebuf(dbproc);
    state->mssqlConversionError = 0;
    state->mssqlConnectionFault = 0;
    BeginStatement_mssql(dbproc);
}

// A statement on a connection that was never opened.
int NotConnected(CDBU* connection)
{
    connection->SetLastFailure(-1, HV_MSSQL_TEXT_NOT_CONNECTED);
    SetDBThreadFailure(connection, 0, 0, 0);
    return 1;
}

// The recorded-failure rule of the table-creation steps.
int CreateTableFailure(CDBU* connection, DBPROCESS* dbproc, const char* text)
{
    // The text is looked up before dbcancel, which then drops the pending results so that the
    // connection can take another statement.
    connection->SetLastFailure(-1, LatestDBErrorHistoryText(text));
    DblibApi()->dbcancel(dbproc);
    return 1;
}

// Reads every row of the current result; 1 when a regular row came, 0 none,
// -1 when dbnextrow failed.
int ReadRows(DBPROCESS* dbproc)
{
    const DblibCalls* api = DblibApi();
    int sawRow = 0;
    for (;;) {
        STATUS row = api->dbnextrow(dbproc);
        if (row == NO_MORE_ROWS) return sawRow;
        // Nothing here buffers or clears rows, so BUF_FULL could not be resolved by calling
        // dbnextrow again; treating it as a failure keeps the loop from spinning.
        if (row == FAIL || row == BUF_FULL) return -1;
        if (row == REG_ROW) sawRow = 1;
    }
}

}  // namespace

// ---- literal marking ----

int32_t MarkNonAsciiLiterals_mssql(const char* source, int32_t length, char* output, int32_t* outLength)
{
    // Walks the SQL token by token, so that a quote inside a quoted identifier or a comment does
    // not start a literal. Each token is copied unchanged; the only additions are an N, and
    // sometimes a space, in front of a literal. Unsigned bytes are needed for the comparisons with
    // 0x80, which a signed char could never satisfy.
    const unsigned char* s = reinterpret_cast<const unsigned char*>(source);
    MarkWriter w{output, 0};
    int32_t marked = 0;
    int32_t i = 0;
    while (i < length) {
        unsigned char c = s[i];
        if (c == '"' || c == '[') {  // quoted identifier; a doubled closer stays inside
            unsigned char close = c == '"' ? '"' : ']';
            int32_t j = i + 1;
            while (j < length) {
                if (s[j] == close) {
                    // In "a""b" the doubled quote is one character of the name, so the scan steps
                    // over both bytes and goes on to the real closer.
                    if (j + 1 < length && s[j + 1] == close) {
                        j += 2;
                        continue;
                    }
                    ++j;
                    break;
                }
                ++j;
            }
            w.Put(source + i, j - i);
            i = j;
        } else if (c == '\'') {
            int32_t j = i + 1;
            // Only a literal with its closing quote is marked. One that runs to the end of the
            // input is copied as it stands.
            bool high = false, closed = false;
            while (j < length) {
                if (s[j] == '\'') {
                    if (j + 1 < length && s[j + 1] == '\'') {
                        j += 2;
                        continue;
                    }
                    ++j;
                    closed = true;
                    break;
                }
                if (s[j] >= 0x80) high = true;
                ++j;
            }
            // An N directly before the quote is a prefix only when it does not end a longer name.
            // N'é' after a space is therefore left alone, while the N in COLUMN'é' belongs to the
            // word and the literal still gets its own prefix.
            bool prefixed = i >= 1 && (s[i - 1] == 'N' || s[i - 1] == 'n') && !(i >= 2 && IsIdentifierByte(s[i - 2]));
            if (high && closed && !prefixed) {
                // Keeps the added N from joining the word before it: SELECT'é' becomes SELECT
                // N'é', whereas without the space the server would read the name SELECTN.
                if (i >= 1 && IsIdentifierByte(s[i - 1])) w.Put(' ');
                w.Put('N');
                ++marked;
            }
            w.Put(source + i, j - i);
            i = j;
        } else if (c == '-' && i + 1 < length && s[i + 1] == '-') {
            int32_t j = i + 2;
            while (j < length && s[j] != '\n') ++j;  // the line end goes with the next token
            w.Put(source + i, j - i);
            i = j;
        } else if (c == '/' && i + 1 < length && s[i + 1] == '*') {
            int32_t j = i + 2, depth = 1;
            while (j < length && depth > 0) {
                if (s[j] == '/' && j + 1 < length && s[j + 1] == '*') {
                    ++depth;
                    j += 2;
                } else if (s[j] == '*' && j + 1 < length && s[j + 1] == '/') {
                    --depth;
                    j += 2;
                } else {
                    ++j;
                }
            }
            w.Put(source + i, j - i);
            i = j;
        } else {
            w.Put(source + i, 1);
            ++i;
        }
    }
    if (outLength) *outLength = w.used;
    return marked;
}

// Measures first, then writes into a buffer of exactly that size: SELECT 'é' is 11 bytes in UTF-8
// and comes out as 12. Returns the number of literals marked, or -1 when the buffer cannot be had.
// On 0 the output is left untouched, and the caller goes on using its source text.
int32_t MarkNonAsciiLiteralsToBuffer_mssql(const char* source, int32_t length, TextBuffer* out)
{
    int32_t markedLength = 0;
    int32_t count = MarkNonAsciiLiterals_mssql(source, length, nullptr, &markedLength);
    if (count == 0) return 0;
    out->Free();
    out->ResizeZeroed(markedLength);
    if (out->Failed() || !out->data || out->length != markedLength) return -1;
    MarkNonAsciiLiterals_mssql(source, length, out->data, nullptr);
    return count;
}

// ---- sp_executesql rewrite ----

int32_t RewriteForExecuteSql_mssql(CDBU* connection, const char* sql, ParamList* params, TextBuffer* statement,
                                   TextBuffer* declarations)
{
    int32_t values = params ? params->count : 0;
    int32_t length = static_cast<int32_t>(strnlen(sql, TextBuffer::kMaxLength));
    // Reserves for the longest replacement: ISNULL(@P1,'') puts 14 characters in place of one, and
    // 16 extra per value still covers four-digit parameter numbers.
    statement->Reserve(length + 16 * values);
    declarations->Reserve(24 * values);
    char piece[64];
    int32_t marker = 0;
    bool inLiteral = false;
    for (int32_t i = 0; i < length; ++i) {
        char c = sql[i];
        // A '?' inside a literal is data and stays. A doubled quote needs no case of its own: in
        // 'it''s ?' the first of the pair ends the literal and the second opens it again at once,
        // so the '?' is still seen as inside.
        if (inLiteral) {
            statement->AppendChar(c);
            if (c == '\'') inLiteral = false;
            continue;
        }
        if (c == '\'') {
            inLiteral = true;
            statement->AppendChar(c);
            continue;
        }
        if (c != '?') {
            statement->AppendChar(c);
            continue;
        }
        // Markers are matched to values by position: the marker with index 0 takes the first node
        // and becomes @P1. The declaration loop below and the order of the RPC values must keep
        // this same numbering.
        ParamNode* node = params ? ParamListAt(params, marker) : nullptr;
        int n = marker + 1;
        // The range test relies on the numeric kinds standing together in the enum, from
        // ParamKindInt32 to ParamKindUInt64. A number has no text, so without this test it would
        // be taken for an empty value.
        bool numeric = node && node->kind >= ParamKindInt32 && node->kind <= ParamKindUInt64;
        // With the values 5, an empty text and an empty byte value, "a=? AND b=? AND c=?" becomes
        // "a=@P1 AND b=ISNULL(@P2,'') AND c=ISNULL(@P3,0x)".
        if (!node || numeric || node->text.length > 0)
            snprintf(piece, sizeof piece, "@P%d", n);
        else
            snprintf(piece, sizeof piece, "ISNULL(@P%d,%s)", n, node->kind == ParamKindBinary ? "0x" : "''");
        statement->AppendCStr(piece);
        ++marker;
    }
    int n = 0;
    for (ParamNode* node = params ? params->first : nullptr; node; node = node->next) {
        const char* type;
        switch (node->kind) {
        case ParamKindBinary: type = "VARBINARY(MAX)"; break;
        case ParamKindInt32: type = "INT"; break;
        // INT ends at 2147483647, so an unsigned 32-bit value such as 4294967295 needs BIGINT.
        // These types must agree with the ones the values are sent as in
        // mssql_dblib_send_statement_prepared.
        case ParamKindUInt32:
        case ParamKindInt64:
        case ParamKindUInt64: type = "BIGINT"; break;
        default: type = connection && MSSQLStateOf(*connection)->utf8Active ? "NVARCHAR(MAX)" : "VARCHAR(MAX)"; break;
        }
        ++n;
        snprintf(piece, sizeof piece, "%s@P%d %s", n == 1 ? "" : ", ", n, type);
        declarations->AppendCStr(piece);
    }
    // A statement without any character still has storage for the RPC call.
    if (!statement->data) statement->Reserve(1);
    if (!declarations->data) declarations->Reserve(1);
    return marker;
}

// ---- sending ----

namespace {

// In UTF-8 mode points *sql at a copy with its non-ASCII literals marked N'...'
// (kept in marked); false, with the failure recorded, when the copy cannot be
// made.
bool MarkLiteralsForSend(CDBU* connection, const char** sql, ScopedText* marked)
{
    // Leaves *sql on the caller's text when there is nothing to mark; the scan for high bytes
    // spares plain ASCII statements the two marking passes.
    if (!MSSQLStateOf(*connection)->utf8Active || !HasHighByte(*sql)) return true;
    int32_t rc = MarkNonAsciiLiteralsToBuffer_mssql(*sql, static_cast<int32_t>(strnlen(*sql, TextBuffer::kMaxLength)),
                                                    &marked->t);
    if (rc < 0) {
        connection->SetLastFailure(-1, HV_MSSQL_TEXT_MARK_OOM);
        return false;
    }
    // From here on *sql points into marked, so the caller has to keep that object alive until the
    // statement is sent.
    if (rc > 0) *sql = marked->t.data;
    return true;
}

}  // namespace

// On 0 the server has accepted the statement and its results are still pending; the caller must
// read them to the end or cancel before sending again. On 1 the failure is recorded on the
// connection and nothing is left to read.
int mssql_dblib_send_statement(CDBU* connection, const char* sql)
{
    DBPROCESS* dbproc = DbprocOf(connection);
    if (!dbproc) return NotConnected(connection);
    const DblibCalls* api = DblibApi();
    ScopedText marked;
    if (!MarkLiteralsForSend(connection, &sql, &marked)) return 1;
    StartStatement(dbproc);
    const char* text = nullptr;
    bool cancel = true;
    // When dbcmd fails nothing has gone to the server, so there is nothing to cancel.
    if (api->dbcmd(dbproc, sql) != SUCCEED) {
        text = LatestDBErrorHistoryText("mssql_dblib_send_statement(): dbcmd() failed (insufficient memory)");
        cancel = false;
    } else if (api->dbsqlsend(dbproc) != SUCCEED) {
        text = LatestDBErrorHistoryText("mssql_dblib_send_statement(): dbsqlsend() failed");
    } else if (api->dbsqlok(dbproc) != SUCCEED) {
        // An error captured for this connection tells more than the general text for the failed
        // step, so it is preferred.
        text = CapturedFor(dbproc)
                   ? GetDBThreadState()->mssqlErrorText
                   : LatestDBErrorHistoryText("mssql_dblib_send_statement(): dbsqlok() failed (statement error)");
    } else {
        return 0;
    }
    // The text may point into the thread's error buffer, so it is handed over before the cancel
    // and the failure record touch that state.
    connection->SetLastFailure(-1, text);
    if (cancel) api->dbcancel(dbproc);
    RecordStatementFailure_mssql(connection, dbproc, nullptr);
    return 1;
}

// Sends the statement as an RPC with its values; without values it falls back to the plain send.
// The return values and the duty to drain the results are the same as there.
int mssql_dblib_send_statement_prepared(CDBU* connection, const char* sql, ParamList* params)
{
    if (!params || params->count == 0) return mssql_dblib_send_statement(connection, sql);
    DBPROCESS* dbproc = DbprocOf(connection);
    if (!dbproc) return NotConnected(connection);
    const DblibCalls* api = DblibApi();

    ScopedText marked;
    if (!MarkLiteralsForSend(connection, &sql, &marked)) return 1;
    ScopedText statement, declarations;
    RewriteForExecuteSql_mssql(connection, sql, params, &statement.t, &declarations.t);
    // One 64-bit scratch slot per value: db-lib reads the values only at send.
    int64_t* scratch = static_cast<int64_t*>(calloc(static_cast<size_t>(params->count), sizeof(int64_t)));
    // The appends are not checked one by one: a failed buffer shows here, before anything has been
    // sent. A null scratch may be passed to free.
    if (statement.t.Failed() || declarations.t.Failed() || !statement.t.data || !declarations.t.data || !scratch) {
        free(scratch);
        connection->SetLastFailure(-1, HV_MSSQL_TEXT_REWRITE_OOM);
        return 1;
    }

    StartStatement(dbproc);
    const char* step = nullptr;
    // All parameters are passed without a name, so the order of the dbrpcparam calls binds them:
    // statement, declarations, then the values for @P1, @P2 and so on.
    if (api->dbrpcinit(dbproc, "sp_executesql", 0) != SUCCEED) {
        step = "mssql_dblib_send_statement_prepared(): dbrpcinit() failed";
    } else if (api->dbrpcparam(dbproc, nullptr, 0, SYBVARCHAR, -1, statement.t.length,
                               reinterpret_cast<BYTE*>(statement.t.data)) != SUCCEED) {
        step = "mssql_dblib_send_statement_prepared(): dbrpcparam(@stmt) failed";
    } else if (api->dbrpcparam(dbproc, nullptr, 0, SYBVARCHAR, -1, declarations.t.length,
                               reinterpret_cast<BYTE*>(declarations.t.data)) != SUCCEED) {
        step = "mssql_dblib_send_statement_prepared(): dbrpcparam(@params) failed";
    } else {
        int32_t i = 0;
        // i moves along with node, so each value keeps a slot of its own until the send. The first
        // failed step ends the loop.
        for (ParamNode* node = params->first; node && !step; node = node->next, ++i) {
            int type;
            // -1 is the length for fixed-size types; the text and byte cases replace it with their
            // byte count.
            DBINT dataLength = -1;
            BYTE* value = reinterpret_cast<BYTE*>(&scratch[i]);
            switch (node->kind) {
            case ParamKindBinary:
                type = SYBIMAGE;
                dataLength = node->text.length > 0 ? node->text.length : 0;
                value = reinterpret_cast<BYTE*>(node->text.data ? node->text.data : const_cast<char*>(kEmptyValue));
                break;
            case ParamKindInt32: {
                type = SYBINT4;
                // Narrowed first and then copied to the start of the slot, because SYBINT4 makes
                // db-lib read four bytes at that address, whatever the byte order of the machine.
                int32_t low = static_cast<int32_t>(node->number);
                memcpy(&scratch[i], &low, sizeof low);
                break;
            }
            case ParamKindUInt32:
                type = SYBINT8;
                // The step through uint32_t fills the upper half with zeros: a number held as -1
                // is sent as 4294967295, not as -1.
                scratch[i] = static_cast<int64_t>(static_cast<uint32_t>(node->number));
                break;
            case ParamKindInt64:
            case ParamKindUInt64:
                type = SYBINT8;
                // The 64 bits travel unchanged, so an unsigned value from 9223372036854775808 up
                // is stored as a negative BIGINT; the row readers' parse turns it back in an
                // unsigned field.
                scratch[i] = node->number;
                break;
            default:
                dataLength = node->text.length > 0 ? node->text.length : 0;
                // A text of 4000 bytes still goes as SYBVARCHAR, one of 4001 as SYBNTEXT. The
                // limit counts bytes, not characters.
                type = dataLength > kLongTextBytes ? SYBNTEXT : SYBVARCHAR;
                value = reinterpret_cast<BYTE*>(node->text.data ? node->text.data : const_cast<char*>(kEmptyValue));
                break;
            }
            if (api->dbrpcparam(dbproc, nullptr, 0, type, -1, dataLength, value) != SUCCEED)
                step = "mssql_dblib_send_statement_prepared(): dbrpcparam(value) failed";
        }
        if (!step && api->dbrpcsend(dbproc) != SUCCEED)
            step = "mssql_dblib_send_statement_prepared(): dbrpcsend() failed";
        else if (!step && api->dbsqlok(dbproc) != SUCCEED)
            step = "mssql_dblib_send_statement_prepared(): dbsqlok() failed (statement error)";
    }
    free(scratch);
    if (!step) return 0;

    DBThreadState* state = GetDBThreadState();
    // After a conversion error the connection's last failure is left as it is, instead of being
    // replaced by the text for the step.
    if (!state->mssqlConversionError)
        connection->SetLastFailure(-1, CapturedFor(dbproc) ? state->mssqlErrorText : LatestDBErrorHistoryText(step));
    // Discards the parameters collected so far; a call given up halfway would otherwise stay
    // pending in the DBPROCESS.
    api->dbrpcinit(dbproc, "", DBRPCRESET);
    api->dbcancel(dbproc);
    RecordStatementFailure_mssql(connection, dbproc, nullptr);
    return 1;
}

// ---- results ----

int64_t ColumnAsInt64_mssql(DblibConnection dbproc, int column)
{
    // column counts from 0 here, while db-lib counts from 1. NULL and empty values give 0, so a
    // caller cannot tell them from a stored zero.
    const DblibCalls* api = DblibApi();
    BYTE* data = api->dbdata(dbproc, column + 1);
    DBINT length = api->dbdatlen(dbproc, column + 1);
    if (!data || length <= 0) return 0;
    int type = api->dbcoltype(dbproc, column + 1);
    // The value is copied out with memcpy because the row buffer gives no promise of alignment.
    if (type == SYBINT8 && length == 8) {
        int64_t v;
        memcpy(&v, data, sizeof v);
        return v;
    }
    if (type == SYBINT4 && length == 4) {
        int32_t v;
        memcpy(&v, data, sizeof v);
        return v;
    }
    if (type == SYBINT2 && length == 2) {
        int16_t v;
        memcpy(&v, data, sizeof v);
        return v;
    }
    if (type == SYBINT1 && length == 1) return *data;
    // Any other type (SCOPE_IDENTITY() is a numeric) through its text form.
    char text[64];
    // 63 characters leave room for the terminator and hold any 38-digit numeric with its sign.
    // strtoll stops at a decimal point, so only the whole part counts.
    DBINT n = api->dbconvert(dbproc, type, data, length, SYBCHAR, reinterpret_cast<BYTE*>(text), 63);
    if (n < 0) return 0;
    text[n < 63 ? n : 63] = '\0';
    return strtoll(text, nullptr, 10);
}

// Reads every result up to NO_MORE_RESULTS, since the connection cannot take another statement
// while results are pending. Returns the row count, or -1 after a failure, in which case *newId is
// 0.
int DrainResults_mssql(DblibConnection dbproc, int64_t* newId)
{
    const DblibCalls* api = DblibApi();
    if (newId) *newId = 0;
    int64_t count = 0;
    int64_t idRowCount = 0;
    bool idRowRead = false;
    bool firstResult = true;
    for (;;) {
        RETCODE rc = api->dbresults(dbproc);
        if (rc == NO_MORE_RESULTS) break;
        if (rc != SUCCEED) {
            api->dbcancel(dbproc);
            if (newId) *newId = 0;
            return -1;
        }
        for (;;) {
            STATUS row = api->dbnextrow(dbproc);
            if (row == NO_MORE_ROWS) break;
            if (row == FAIL || row == BUF_FULL) {
                api->dbcancel(dbproc);
                if (newId) *newId = 0;
                return -1;
            }
            if (row != REG_ROW || !newId) continue;
            int columns = api->dbnumcols(dbproc);
            // Each regular row overwrites the id and the count, so the last one wins; that is the
            // row of kNewIdSuffix, because the suffix ends the batch.
            if (columns >= 1) *newId = ColumnAsInt64_mssql(dbproc, 0);
            if (columns >= 2) {
                idRowCount = ColumnAsInt64_mssql(dbproc, 1);
                idRowRead = true;
            }
        }
        if (firstResult) {
            DBINT n = api->dbcount(dbproc);
            // dbcount gives -1 when a result has no count, and the total then stays 0.
            if (n >= 0) count = n;
            firstResult = false;
        }
    }
    // An error can arrive although each dbresults call succeeded, and a failed RPC may show only
    // in its return status, so both are checked once everything has been read.
    if (CapturedFor(dbproc) || (api->dbhasretstat(dbproc) && api->dbretstatus(dbproc) != 0)) {
        if (newId) *newId = 0;
        return -1;
    }
    // The count from the id row goes before that of the first result, which in the batch of
    // Insert_mssql need not belong to the caller's insert, as kScopeReset runs an insert of its
    // own that stores nothing.
    int64_t result = idRowRead ? (idRowCount < 0 ? 0 : idRowCount) : count;
    // The return type is int, so a count of 3000000000 is reported as 2147483647.
    return result > 0x7fffffff ? 0x7fffffff : static_cast<int>(result);
}

// ---- the statements CDBU dispatches ----

int Insert_mssql(CDBU* connection, const char* sql, int64_t* newId)
{
    if (!newId) {
        if (mssql_dblib_send_statement(connection, sql) != 0) return -1;
        int rows = DrainResults_mssql(DbprocOf(connection), nullptr);
        if (rows < 0)
            RecordStatementFailure_mssql(connection, DbprocOf(connection),
                                         "Insert_mssql(): failed while draining results");
        return rows;
    }
    ScopedText batch;
    // All three parts must go in one batch, because SCOPE_IDENTITY() sees only inserts of its own
    // scope. The reset has to come first, or it would wipe out the id of the caller's insert.
    batch.t.AppendCStr(kScopeReset);
    batch.t.AppendCStr(sql);
    batch.t.AppendCStr(kNewIdSuffix);
    if (batch.t.Failed()) {
        *newId = 0;
        connection->SetLastFailure(-1, HV_MSSQL_TEXT_REWRITE_OOM);
        return -1;
    }
    if (mssql_dblib_send_statement(connection, batch.t.data) != 0) {
        *newId = 0;
        return -1;
    }
    int rows = DrainResults_mssql(DbprocOf(connection), newId);
    if (rows < 0)
        RecordStatementFailure_mssql(connection, DbprocOf(connection), "Insert_mssql(): failed while draining results");
    return rows;
}

int InsertPrepared_mssql(CDBU* connection, const char* sql, ParamList* params, int64_t* newId)
{
    const char* drainText = "InsertPrepared_mssql(): failed while draining results";
    if (!newId) {
        if (mssql_dblib_send_statement_prepared(connection, sql, params) != 0) return -1;
        int rows = DrainResults_mssql(DbprocOf(connection), nullptr);
        if (rows < 0) RecordStatementFailure_mssql(connection, DbprocOf(connection), drainText);
        return rows;
    }
    // Without values the statement would go out as a plain batch, which needs the scope reset that
    // Insert_mssql adds.
    if (!params || params->count == 0) return Insert_mssql(connection, sql, newId);
    ScopedText batch;
    // The suffix belongs inside the text run by sp_executesql: that text has a scope of its own,
    // and a select sent afterwards would not see its identity. It holds no '?', so the numbering
    // of the markers is unchanged.
    batch.t.AppendCStr(sql);
    batch.t.AppendCStr(kNewIdSuffix);
    if (batch.t.Failed()) {
        *newId = 0;
        connection->SetLastFailure(-1, HV_MSSQL_TEXT_REWRITE_OOM);
        return -1;
    }
    if (mssql_dblib_send_statement_prepared(connection, batch.t.data, params) != 0) {
        *newId = 0;
        return -1;
    }
    int rows = DrainResults_mssql(DbprocOf(connection), newId);
    if (rows < 0) RecordStatementFailure_mssql(connection, DbprocOf(connection), drainText);
    return rows;
}

// Common path of update and delete: returns the affected rows or -1, and drainText names the
// caller in a failure that comes after the send.
static int SendAndDrain(CDBU* connection, const char* sql, ParamList* params, const char* drainText)
{
    if (mssql_dblib_send_statement_prepared(connection, sql, params) != 0) return -1;
    int rows = DrainResults_mssql(DbprocOf(connection), nullptr);
    if (rows < 0) RecordStatementFailure_mssql(connection, DbprocOf(connection), drainText);
    return rows;
}

int UpdatePrepared_mssql(CDBU* connection, const char* sql, ParamList* params)
{
    return SendAndDrain(connection, sql, params, "UpdatePrepared_mssql(): failed while draining results");
}

int DeletePrepared_mssql(CDBU* connection, const char* sql, ParamList* params)
{
    return SendAndDrain(connection, sql, params, "DeletePrepared_mssql(): failed while draining results");
}

// Returns the number of regular rows over all results, or -1. Rows handed to the callback before a
// failure are not taken back, so on -1 the context may hold part of the result.
int SelectPrepared_mssql(CDBU* connection, const char* sql, ParamList* params, querypostrowcopyfunc rowCallback,
                         void* context)
{
    if (mssql_dblib_send_statement_prepared(connection, sql, params) != 0) return -1;
    DBPROCESS* dbproc = DbprocOf(connection);
    const DblibCalls* api = DblibApi();
    DBThreadState* state = GetDBThreadState();
    const char* readFailure = "SelectPrepared_mssql(): dbresults()/dbnextrow() failed while retrieving rows";
    int rows = 0;
    for (;;) {
        RETCODE rc = api->dbresults(dbproc);
        if (rc == NO_MORE_RESULTS) break;
        if (rc != SUCCEED) {
            api->dbcancel(dbproc);
            RecordStatementFailure_mssql(connection, dbproc, readFailure);
            return -1;
        }
        // Read anew for each result, since the row readers refuse a row whose column count differs
        // from their table's.
        int columns = api->dbnumcols(dbproc);
        for (;;) {
            STATUS row = api->dbnextrow(dbproc);
            if (row == NO_MORE_ROWS) break;
            if (row == FAIL || row == BUF_FULL) {
                api->dbcancel(dbproc);
                RecordStatementFailure_mssql(connection, dbproc, readFailure);
                return -1;
            }
            if (row != REG_ROW) continue;
            // A callback may run statements of its own on this thread; the select's
            // captured error state must survive them.
            int32_t recorded = state->mssqlErrorRecorded;
            void* errorConnection = state->mssqlErrorConnection;
            void* running = state->mssqlRunningConnection;
            int32_t serverMessage = state->mssqlServerMessage;
            int32_t dblibError = state->mssqlDblibError;
            char errorText[HV_DB_ERROR_TEXT_SIZE];
            memcpy(errorText, state->mssqlErrorText, sizeof errorText);
            // The callback's return value is not looked at: a row that a reader refuses with -1
            // still counts. The DBPROCESS has rows pending at this point, so statements run by the
            // callback need another connection.
            if (rowCallback) rowCallback(context, dbproc, 0, columns);
            ++rows;
            if (recorded != state->mssqlErrorRecorded || errorConnection != state->mssqlErrorConnection ||
                running != state->mssqlRunningConnection || serverMessage != state->mssqlServerMessage ||
                dblibError != state->mssqlDblibError ||
                memcmp(errorText, state->mssqlErrorText, sizeof errorText) != 0) {
                // Putting the connection and the recorded flag back lets the CapturedFor test
                // after the loop still find an error of this select that came before the callback
                // ran.
                state->mssqlErrorRecorded = recorded;
                state->mssqlErrorConnection = errorConnection;
                state->mssqlRunningConnection = running;
                state->mssqlServerMessage = serverMessage;
                state->mssqlDblibError = dblibError;
                memcpy(state->mssqlErrorText, errorText, sizeof errorText);
            }
        }
    }
    // A server error raised between or after rows need not make dbresults or dbnextrow fail, so
    // the rows count as complete only after this test.
    if (CapturedFor(dbproc)) {
        RecordStatementFailure_mssql(connection, dbproc,
                                     "SelectPrepared_mssql(): the server raised an error while the rows were read");
        return -1;
    }
    return rows;
}

// Returns 0 when the table was created, -1 when the existence check found a row and nothing was
// created, and 1 on failure.
int CreateTable_mssql(CDBU* connection, const char* createSql, const char* existsSql)
{
    if (mssql_dblib_send_statement(connection, existsSql) != 0) return 1;
    DBPROCESS* dbproc = DbprocOf(connection);
    const DblibCalls* api = DblibApi();
    RETCODE rc = api->dbresults(dbproc);
    if (rc == NO_MORE_RESULTS) {
        api->dbcancel(dbproc);
        return 1;
    }
    if (rc != SUCCEED)
        return CreateTableFailure(connection, dbproc, "CreateTable_mssql(): dbresults() failed on the existence check");
    int exists = ReadRows(dbproc);
    if (exists < 0)
        return CreateTableFailure(connection, dbproc, "CreateTable_mssql(): dbnextrow() failed on the existence check");
    // The check's remaining results must be read before createSql can go out on the same
    // connection. Only the first result decides whether the table exists.
    for (;;) {
        rc = api->dbresults(dbproc);
        if (rc == NO_MORE_RESULTS) break;
        if (rc != SUCCEED)
            return CreateTableFailure(connection, dbproc,
                                      "CreateTable_mssql(): dbresults() failed while draining the existence check");
        if (ReadRows(dbproc) < 0)
            return CreateTableFailure(connection, dbproc,
                                      "CreateTable_mssql(): dbnextrow() failed while draining the existence check");
    }
    if (exists) return -1;
    if (mssql_dblib_send_statement(connection, createSql) != 0) return 1;
    // The two calls run in order: the first must deliver the result of the CREATE, the second must
    // report that nothing follows. Any other outcome, an extra result included, counts as failure.
    if (api->dbresults(dbproc) == SUCCEED && api->dbresults(dbproc) == NO_MORE_RESULTS) return 0;
    return CreateTableFailure(connection, dbproc, "CreateTable_mssql(): CREATE TABLE did not complete");
}
