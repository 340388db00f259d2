// The REST API's pure parts: ticket numbers typed in paths, unsigned numbers in
// JSON bodies, the list and event statements of each dialect, and the event
// document.
#include <gtest/gtest.h>

#include <string>

#include "core/hv_text_buffer.h"
#include "db/hv_db_types.h"
#include "web/hv_api_answers.h"
#include "web/hv_api_reads.h"
#include "web/hv_api_routes.h"

namespace {

// Calls the API's parsing and text-building functions directly, with no server or database. The
// two parsers run through tables of inputs, where each row carries the expected result and a trace
// names the row that failed. The SQL builders and the event document are compared as whole
// strings, so a changed column, blank or member order fails here. The builders replace what their
// buffer holds, while the event function appends to it, which decides whether a test has to empty
// the buffer between calls.
TEST(ApiTicketTag, FoldsAndChecksTheShape)
{
    struct Case {
        std::string segment;
        const char* tag;  // null: not valid
    };
    // A valid tag has 16 characters: 3 letters, a dash, 5 code characters, a dash and 6 digits.
    // Folding comes before the check, so a digit typed as I, l or O still passes, while X among
    // the digits doesn't.
    const Case cases[] = {
        {"CFH-2ABZ9-261213", "CFH-2ABZ9-261213"},
        {"cfh-2abz9-261213", "CFH-2ABZ9-261213"},
        {"CFH-2ABZ9-26I2l3", "CFH-2ABZ9-261213"},          // I and l read as 1
        {"CFH-OABZ9-2612O3", "CFH-0ABZ9-261203"},          // O read as 0
        {" \tCFH-2ABZ9-261213 \r\n", "CFH-2ABZ9-261213"},  // blanks around
        {"CFH-2ABZ9-26121", nullptr},                      // 15 characters
        {"CFH-2ABZ9-2612134", nullptr},                    // a 17th character
        {"CFA-2ABZ9-261213", nullptr},                     // A is no prefix letter
        {"CFH-2ABU9-261213", nullptr},                     // U is no code letter
        {"CFH_2ABZ9-261213", nullptr},
        {"CFH-2ABZ9-26121X", nullptr},
        {"\nCFH-2ABZ9-261213", nullptr},  // only spaces and tabs lead
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.segment);
        // Holds 16 characters and the terminator. The starting text makes a call that returns 1
        // without writing a tag fail the comparison.
        char tag[17] = "unchanged";
        int ok = ParseApiTicketTag(c.segment.data(), c.segment.size(), tag);
        EXPECT_EQ(c.tag ? 1 : 0, ok);
        // After a refusal the buffer's content is left unchecked.
        if (c.tag) EXPECT_STREQ(c.tag, tag);
    }
}

TEST(ApiJsonUnsigned, ReadsDigitsQuotedOrNotAndRefusesTwentyDigits)
{
    struct Case {
        const char* json;
        int32_t result;
        uint64_t value;
    };
    // The limit counts digits, not the value: 12345678901234567890 would fit in 64 bits but is
    // refused for its 20 digits, while nineteen nines pass, though they exceed the signed maximum
    // of 9223372036854775807. Reading stops at the first character that is no digit, so 7.9 gives
    // 7.
    const Case cases[] = {
        {"{\"deptid\":7}", 1, 7},
        {"{\"deptid\" :\n \"7\"}", 1, 7},
        {"{\"deptid\":7.9}", 1, 7},
        {"{\"deptid\":9223372036854775807}", 1, 9223372036854775807ull},
        {"{\"deptid\":9999999999999999999}", 1, 9999999999999999999ull},
        {"{\"deptid\":12345678901234567890}", 0, 42},  // 20 digits
        {"{\"deptid\":-3}", 0, 42},
        {"{\"deptid\":null}", 0, 42},
        {"{\"name\":\"x\"}", 0, 42},
        {"{\"xdeptid\":5,\"deptid\":6}", 1, 6},  // the key in quotes, not a longer one
        {"{\"deptid\" \"5\"}", 0, 42},           // no colon: no further search
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The rows with result 0 expect 42 again, which shows that a refused number leaves the
        // caller's value untouched.
        uint64_t value = 42;
        EXPECT_EQ(c.result, JsonGetUnsigned("deptid", c.json, &value));
        EXPECT_EQ(c.value, value);
    }
}

TEST(ApiReads, StatementsOfEachDialect)
{
    // The order of the columns is part of the check, so a column added to the statement has to be
    // added at the same place here.
    const std::string ticketColumns =
        "qid, qtag, adddate, aid, subject, deptid, priorityid, statusid, escalationlevel, slalotid, sid, prevsid, "
        "lastupdated, updatertype, updaterid, updaterfirstname, updaterlastname, updateremail, reopencount, rating, "
        "ratingtext, openchtype, openchid, qflags, mergedto FROM helvn_s_query";
    const std::string eventColumns =
        "qeid, qid, adddate, eventcode, status, priority, escalationlevel, rating, deptid, solverid, sfirstname, "
        "slastname, semail, askerid, afirstname, alastname, aemail FROM helvn_s_queryevent";
    TextBuffer sql = {};
    // SQL Server takes the row limit as TOP ahead of the columns; the other two take it as LIMIT
    // after the ORDER BY.
    BuildApiTicketListSql(&sql, DBBackEndMSSQL, 100);
    EXPECT_EQ("SELECT TOP 100 " + ticketColumns + " WHERE mergedto = 0 ORDER BY lastupdated DESC;", sql.CStr());
    for (int32_t backEnd : {DBBackEndSQLite, DBBackEndMySQL}) {
        BuildApiTicketListSql(&sql, backEnd, 100);
        EXPECT_EQ("SELECT " + ticketColumns + " WHERE mergedto = 0 ORDER BY lastupdated DESC LIMIT 100;", sql.CStr());
    }
    // The last argument picks where a page starts. With true it follows an event id, which is
    // itself left out (qeid > ?); with false it starts at a time, which is included (adddate >=
    // ?). Either way the rows come in qeid order, and the limit is written into the text while the
    // start is a bound parameter.
    BuildApiEventPageSql(&sql, DBBackEndMSSQL, 500, true);
    EXPECT_EQ("SELECT TOP 500 " + eventColumns + " WHERE qeid > ? ORDER BY qeid ASC;", sql.CStr());
    BuildApiEventPageSql(&sql, DBBackEndMSSQL, 500, false);
    EXPECT_EQ("SELECT TOP 500 " + eventColumns + " WHERE adddate >= ? ORDER BY qeid ASC;", sql.CStr());
    BuildApiEventPageSql(&sql, DBBackEndSQLite, 500, true);
    EXPECT_EQ("SELECT " + eventColumns + " WHERE qeid > ? ORDER BY qeid ASC LIMIT 500;", sql.CStr());
    BuildApiEventPageSql(&sql, DBBackEndMySQL, 500, false);
    EXPECT_EQ("SELECT " + eventColumns + " WHERE adddate >= ? ORDER BY qeid ASC LIMIT 500;", sql.CStr());
    sql.Release();
}

TEST(ApiDocuments, EventIsToldFromTheAgentOrTheRequester)
{
    QueryEventRow e;
    // Clears the row first, because the test sets only some of its fields. The last name of the
    // agent stays empty, and the expected name is "Max" with no trailing blank.
    ClearQueryEventRow(&e);
    e.qeid = 9;
    e.qid = 4;
    e.eventcode = 300;
    e.adddate = 1700000000;
    e.status = 2;
    e.priority = 3;
    e.deptid = 1;
    // A solverid other than 0 makes the agent the actor, although the requester's fields are
    // filled as well.
    e.solverid = 5;
    e.sfirstname.Assign("Max", 3);
    e.semail.Assign("max@x.org", 9);
    e.afirstname.Assign("Ann", 3);
    // The quotes count towards the 7 characters and have to come out escaped in the JSON.
    e.alastname.Assign("Lee \"A\"", 7);
    e.aemail.Assign("ann@x.org", 9);
    TextBuffer out = {};
    AppendApiEventJson(&out, &e);
    EXPECT_STREQ("{\"qeid\":9,\"qid\":4,\"event\":\"ticket.agent_reply\",\"eventcode\":300,\"timestamp\":1700000000,"
                 "\"statusid\":2,\"priorityid\":3,\"deptid\":1,\"solverid\":5,\"actor\":{\"kind\":\"agent\",\"name\":"
                 "\"Max\",\"email\":\"max@x.org\"}}",
                 out.CStr());
    // The next call appends, so without this the second document would follow the first and the
    // comparison would fail.
    out.Free();
    // With solverid 0 the same row is told from the requester's fields, first and last name joined
    // by a blank. The eventcode alone changes the event's name, here from ticket.agent_reply to
    // ticket.created.
    e.solverid = 0;
    e.eventcode = 100;
    AppendApiEventJson(&out, &e);
    EXPECT_STREQ("{\"qeid\":9,\"qid\":4,\"event\":\"ticket.created\",\"eventcode\":100,\"timestamp\":1700000000,"
                 "\"statusid\":2,\"priorityid\":3,\"deptid\":1,\"solverid\":0,\"actor\":{\"kind\":\"requester\","
                 "\"name\":\"Ann Lee \\\"A\\\"\",\"email\":\"ann@x.org\"}}",
                 out.CStr());
    out.Release();
    // The row's strings are freed separately from the output buffer.
    FreeQueryEventRowStrings(&e);
}

}  // namespace
