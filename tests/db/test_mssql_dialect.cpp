// SQL Server texts made before anything is sent: the server name for dbopen,
// N'...' marking of non-ASCII literals, and the sp_executesql rewrite with its
// declaration list.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/hv_dbu.h"
#include "db/hv_param_list.h"
#include "db/mssql/hv_mssql_backend.h"

namespace {

// The port is appended after a colon unless the address already carries one, so db1 with 1433
// gives db1:1433 while db1:1500 with 2000 stays db1:1500. Port 0 adds nothing. Bare IPv6 gets
// brackets first, because its own colons could not be told from the one before the port.
TEST(MssqlServerName, AddsThePortOnlyWhereTheAddressDoesNotNameOne)
{
    struct Case {
        const char* address;
        uint32_t port;
        const char* expected;
    } cases[] = {
        {"db1\\SQLEXPRESS", 1433, "db1\\SQLEXPRESS"},  // named instance on the default port
        {"db1\\SQLEXPRESS", 1500, "db1:1500"},         // instance cut off for an explicit port
        {"fe80::1", 1433, "[fe80::1]:1433"},           // bare IPv6
        {"db1:1500", 1433, "db1:1500"},
        {"db1:1500", 2000, "db1:1500"},
        {"[fe80::1]:1600", 1433, "[fe80::1]:1600"},
        {"[fe80::1]", 1433, "[fe80::1]:1433"},
        {"db1", 1433, "db1:1433"},
        {"127.0.0.1", 14330, "127.0.0.1:14330"},
        {"db1", 0, "db1"},
        {"\\inst", 1500, "\\inst:1500"},  // a backslash in first place is not an instance part
    };
    for (const Case& c : cases) {
        char buffer[HV_MSSQL_SERVER_NAME_SIZE];
        FormatServerName_mssql(buffer, c.address, c.port);
        EXPECT_STREQ(c.expected, buffer) << c.address << " port " << c.port;
    }
}

// Runs the marker twice, as its callers can: the first pass has no output buffer and only
// measures, the second writes into a string of exactly that length. Both passes must report the
// same number of marked literals, or the measured size could not be relied on.
std::string Mark(const std::string& text, int32_t* count)
{
    int32_t length = 0;
    *count = MarkNonAsciiLiterals_mssql(text.data(), static_cast<int32_t>(text.size()), nullptr, &length);
    std::string out(static_cast<size_t>(length), '\0');
    int32_t second = MarkNonAsciiLiterals_mssql(text.data(), static_cast<int32_t>(text.size()), &out[0], nullptr);
    EXPECT_EQ(*count, second);
    return out;
}

// The rows walk the scanner through its states. An N or n prefix counts only when it stands alone,
// and a space goes in where the new N would otherwise join an identifier: col'é' must become col
// N'é', not colN'é'. A doubled quote does not end a literal, and ]] does not end a bracketed name.
// Quoted names, line comments up to the newline and nested block comments pass through untouched.
TEST(MssqlMarkLiterals, MarksClosedUnprefixedNonAsciiLiteralsOnly)
{
    struct Case {
        const char* in;
        const char* out;
        int32_t count;
    } cases[] = {
        {"SELECT 'caf\xc3\xa9'", "SELECT N'caf\xc3\xa9'", 1},
        {"SELECT N'caf\xc3\xa9'", "SELECT N'caf\xc3\xa9'", 0},
        {"SELECT n'caf\xc3\xa9'", "SELECT n'caf\xc3\xa9'", 0},
        {"SELECT x'ab'", "SELECT x'ab'", 0},
        {"WHERE a='\xc3\xa9'", "WHERE a=N'\xc3\xa9'", 1},
        {"WHERE col'\xc3\xa9'", "WHERE col N'\xc3\xa9'", 1},
        {"WHERE colN'\xc3\xa9'", "WHERE colN N'\xc3\xa9'", 1},  // N inside an identifier is no prefix
        {"SELECT 'it''s \xc3\xa9', '\xc3\xa9'", "SELECT N'it''s \xc3\xa9', N'\xc3\xa9'", 2},
        {"SELECT '\xc3\xa9", "SELECT '\xc3\xa9", 0},  // not closed
        {"SELECT \"a'\xc3\xa9'\" FROM [b'\xc3\xa9']]'] WHERE c = '\xc3\xa9'",
         "SELECT \"a'\xc3\xa9'\" FROM [b'\xc3\xa9']]'] WHERE c = N'\xc3\xa9'", 1},
        {"SELECT 1 -- '\xc3\xa9'\nWHERE d = '\xc3\xa9'", "SELECT 1 -- '\xc3\xa9'\nWHERE d = N'\xc3\xa9'", 1},
        {"/* a /* '\xc3\xa9' */ '\xc3\xa9' */ SELECT '\xc3\xa9'",
         "/* a /* '\xc3\xa9' */ '\xc3\xa9' */ SELECT N'\xc3\xa9'", 1},
    };
    for (const Case& c : cases) {
        int32_t count = -1;
        EXPECT_EQ(c.out, Mark(c.in, &count)) << c.in;
        EXPECT_EQ(c.count, count) << c.in;
    }
}

// An answer of 0 also means that the buffer was never filled: data stays null, so a caller has to
// go on with its original text. The lengths passed are sizeof minus 1, which leaves the closing
// NUL out of the scan.
TEST(MssqlMarkLiterals, BufferFormAnswersZeroWhenNothingNeedsMarking)
{
    TextBuffer out = {};
    // The first literal needs marking; the N'x' after it lies in a comment and must neither count
    // nor change.
    const char plain[] = "SELECT '\xc3\xa9' -- only in N'x'";
    const char marked[] = "SELECT N'\xc3\xa9'";
    EXPECT_EQ(0, MarkNonAsciiLiteralsToBuffer_mssql(marked, sizeof marked - 1, &out));
    EXPECT_EQ(nullptr, out.data);
    EXPECT_EQ(1, MarkNonAsciiLiteralsToBuffer_mssql(plain, sizeof plain - 1, &out));
    EXPECT_STREQ("SELECT N'\xc3\xa9' -- only in N'x'", out.CStr());
    out.Release();
}

// Holds its own copies of both texts, so a test can compare them after the buffers they came from
// are released.
struct Rewritten {
    std::string statement;
    std::string declarations;
    int32_t markers;
};

// The strings are built from CStr() before Release() gives the storage back; the other order would
// read freed memory.
Rewritten Rewrite(CDBU* db, const char* sql, ParamList* params)
{
    TextBuffer statement = {}, declarations = {};
    int32_t markers = RewriteForExecuteSql_mssql(db, sql, params, &statement, &declarations);
    Rewritten r{statement.CStr(), declarations.CStr(), markers};
    statement.Release();
    declarations.Release();
    return r;
}

// The value decides the marker's text and the kind decides the declaration. The zero-length binary
// turns its marker into ISNULL(@P2,0x), while the numbering runs on from @P1 to @P3 in marker
// order.
TEST(MssqlRewrite, MarkersBecomeNumberedParametersWithIsnullForEmptyValues)
{
    std::unique_ptr<CDBU> db(new CDBU(DBBackEndMSSQL));
    // Nothing connects in this test, so the mode is set by hand; it selects NVARCHAR over VARCHAR
    // for texts.
    MSSQLStateOf(*db)->utf8Active = 1;
    ScopedParamList params;
    ParamListAppendCStr(params.get(), "x");
    ParamListAppendBytes(params.get(), ParamKindBinary, nullptr, 0);
    ParamListAppendNumber(params.get(), ParamKindUInt64, 7);
    Rewritten r = Rewrite(db.get(), "UPDATE t SET a = ?, b = ? WHERE id = ?", params.get());
    EXPECT_EQ("UPDATE t SET a = @P1, b = ISNULL(@P2,0x) WHERE id = @P3", r.statement);
    EXPECT_EQ("@P1 NVARCHAR(MAX), @P2 VARBINARY(MAX), @P3 BIGINT", r.declarations);
    EXPECT_EQ(3, r.markers);
}

// Question marks inside literals, also after a doubled quote, are not markers and use up no
// number. The unsigned 32-bit value is declared BIGINT, since INT ends at 2147483647. Six markers
// meet five values, so the declaration list stops at @P5.
TEST(MssqlRewrite, KindsLiteralsAndMissingNodes)
{
    std::unique_ptr<CDBU> db(new CDBU(DBBackEndMSSQL));
    MSSQLStateOf(*db)->utf8Active = 1;
    ScopedParamList params;
    ParamListAppendCStr(params.get(), "");                   // empty text
    ParamListAppendNumber(params.get(), ParamKindInt32, 0);  // a zero number is no empty value
    ParamListAppendNumber(params.get(), ParamKindUInt32, 1);
    ParamListAppendNumber(params.get(), ParamKindInt64, -1);
    // The length is passed explicitly because the value begins with a zero byte.
    ParamListAppendBytes(params.get(), ParamKindBinary, "\x00\x01", 2);
    Rewritten r = Rewrite(db.get(), "SELECT 'what?', ? , 'it''s?', ?, ?, ?, ?, ?", params.get());
    EXPECT_EQ("SELECT 'what?', ISNULL(@P1,'') , 'it''s?', @P2, @P3, @P4, @P5, @P6", r.statement);
    EXPECT_EQ("@P1 NVARCHAR(MAX), @P2 INT, @P3 BIGINT, @P4 BIGINT, @P5 VARBINARY(MAX)", r.declarations);
    EXPECT_EQ(6, r.markers);  // the sixth marker has no value and stays a plain parameter

    MSSQLStateOf(*db)->utf8Active = 0;  // without UTF-8 mode texts are declared VARCHAR
    ScopedParamList one;
    ParamListAppendCStr(one.get(), "a");
    EXPECT_EQ("@P1 VARCHAR(MAX)", Rewrite(db.get(), "SELECT ?", one.get()).declarations);
}

}  // namespace
