// Ticket and message reads on SQLite files and MariaDB, the chat turn's
// message and stamp, the indexer feed's text cap per back end (SQL Server's
// statement checked as text), and the small text functions that finish it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/hv_support_store.h"
#include "store/hv_message_text.h"
#include "tests/store/hv_ticket_test_input.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;

// Bytes go in and out with an explicit length, so broken UTF-8 passes through unchanged, and the
// result is copied before the buffer is released. The limit is used only for the cut (which 0).
std::string Cut(std::string text, int32_t limit, int which)
{
    TextBuffer t = {};
    t.Assign(text.data(), static_cast<int32_t>(text.size()));
    if (which == 0) CutTextAtCharBoundary(&t, limit);
    if (which == 1) DropIncompleteLastChar(&t);
    std::string out(t.CStr(), static_cast<size_t>(t.length));
    t.Release();
    return out;
}

TEST(MessageText, CutDropAndFoldedSearch)
{
    const std::string euro = "\xE2\x82\xAC";
    struct Case {
        int which;  // 0 cut, 1 drop
        std::string in;
        int32_t limit;
        std::string out;
    } cases[] = {
        {0, "abc" + euro, 4, "abc"},                         // the cut falls inside the euro sign
        {0, "abc" + euro, 6, "abc" + euro},                  // short enough
        {0, "\x82\xAC\x82\xAC\x82", 3, ""},                  // nothing but continuation bytes
        {0, "ab", 0, ""},                                    // a zero limit
        {1, "ab\xE2\x82", 0, "ab"},                          // a three-byte sequence missing its last byte
        {1, "ab" + euro, 0, "ab" + euro},                    // whole
        {1, "ab\xF0\x9F\x98", 0, "ab"},                      // a four-byte sequence cut short
        {1, "ab\x82\x82\x82\x82", 0, "ab\x82\x82\x82\x82"},  // no lead byte within three
        {1, "ab\xFF\x82", 0, "ab\xFF\x82"},                  // not a lead byte
    };
    // For "abc" and a euro sign with limit 4, the cut would keep the first byte of the three-byte
    // character, so it moves back to 3. Dropping works on the end alone: it looks for a lead byte
    // among the last bytes and leaves the text as it is when it finds none.
    for (const Case& c : cases) EXPECT_EQ(c.out, Cut(c.in, c.limit, c.which)) << c.which << " " << c.in;

    TextBuffer text = {}, needle = {};
    text.Assign("Printer JAMS daily", 18);
    // Only the text is folded, so the needle must already be in lower case: "jams" finds "JAMS",
    // while "JAMS" finds nothing although the text contains it. An empty needle matches.
    struct Find {
        const char* needle;
        int32_t found;
    } finds[] = {{"jams", 1}, {"", 1}, {"JAMS", 0}, {"daily!", 0}};
    for (const Find& f : finds) {
        needle.Assign(f.needle, static_cast<int32_t>(strlen(f.needle)));
        EXPECT_EQ(f.found, ContainsFoldedText(&text, &needle)) << f.needle;
    }
    TextBuffer empty = {};
    // The needle still holds "daily!" from the last pass; with an empty one this would not test a
    // missing match.
    EXPECT_EQ(0, ContainsFoldedText(&empty, &needle));
    text.Release();
    needle.Release();
}

TEST(MessageText, SqlServerFeedSelect)
{
    TextBuffer sql = {};
    // SQL Server counts UTF-16 units here. 55296 to 56319 are the high surrogates, so when unit
    // 262144 is one of them, the cut takes 262143 and does not split a pair.
    BuildMessageListSelect(&sql, 3, 50, 262144, " WHERE mid > ? ORDER BY mid ASC");
    EXPECT_STREQ("SELECT TOP 50 mid, qid, adddate, msgtype, authorid, firstname, lastname, email, chtype, chid, "
                 "langid, subject, format, CAST('' AS NVARCHAR(MAX)) AS content, SUBSTRING(textcontent, 1, CASE WHEN "
                 "UNICODE(SUBSTRING(textcontent, 262144, 1)) BETWEEN 55296 AND 56319 THEN 262143 ELSE 262144 END) AS "
                 "textcontent, attachcount, overflowmid FROM helvn_s_message WHERE mid > ? ORDER BY mid ASC;",
                 sql.CStr());
    // With a limit of 0 there is no last unit to inspect, so the CASE is left out and the text
    // comes back empty. The same buffer is used again, so building must replace its old text, not
    // add to it.
    BuildMessageListSelect(&sql, 3, 1, 0, " ORDER BY mid DESC");
    EXPECT_STREQ("SELECT TOP 1 mid, qid, adddate, msgtype, authorid, firstname, lastname, email, chtype, chid, langid, "
                 "subject, format, CAST('' AS NVARCHAR(MAX)) AS content, SUBSTRING(textcontent, 1, 0) AS textcontent, "
                 "attachcount, overflowmid FROM helvn_s_message ORDER BY mid DESC;",
                 sql.CStr());
    // The cast to BLOB makes substr count bytes, not characters, so the 8 may fall inside a
    // character, which then has to be trimmed after the read. COALESCE turns a NULL text into an
    // empty one.
    BuildMessageListSelect(&sql, 1, 5, 8, " WHERE mid > ? ORDER BY mid ASC");
    EXPECT_STREQ("SELECT mid, qid, adddate, msgtype, authorid, firstname, lastname, email, chtype, chid, langid, "
                 "subject, format, '' AS content, COALESCE(substr(CAST(textcontent AS BLOB), 1, 8), '') AS "
                 "textcontent, attachcount, overflowmid FROM helvn_s_message WHERE mid > ? ORDER BY mid ASC LIMIT 5;",
                 sql.CStr());
    sql.Release();
}

template <class B> class TicketReads : public hvtest::TicketStoreTest<B> {
protected:
    // Stores one chat message and returns its id, 0 being treated as failure by the tests. It
    // neither stamps the ticket nor records an event; StampChatTurn does that separately.
    uint64_t Turn(uint64_t qid, int32_t msgtype, int64_t when, const std::string& text)
    {
        ScopedTextBuffer body(text.c_str());
        return this->Store()->InsertTicketMessage(qid, msgtype, msgtype == 200 ? 0 : 1, "Ann", "Lee", "ann@x.org",
                                                  body.get(), 0, 0, when);
    }
};
TYPED_TEST_SUITE(TicketReads, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(TicketReads, TicketReadsByIdNumberAndRequester)
{
    QueryRow row;
    ClearQueryRow(&row);
    // Id 0 is answered without a query, which the count of 0 proves; FindTicketById does send its
    // SELECT for the same id, so the count rises to 1.
    EXPECT_EQ(0, this->Store()->ReadTicketById(0, &row));
    EXPECT_EQ(0, this->Faults().Count(FaultKind::Select, "SELECT qid"));
    EXPECT_EQ(0, this->Store()->FindTicketById(0, &row));
    EXPECT_EQ(1, this->Faults().Count(FaultKind::Select, "SELECT qid"));

    uint64_t qid = this->CreateSimple("Ann@X.org");
    uint64_t other = this->CreateSimple("bo@x.org");
    ASSERT_NE(0u, other);
    EXPECT_EQ(1, this->Store()->ReadTicketById(qid, &row));
    EXPECT_EQ(qid, row.qid);
    EXPECT_STREQ("Printer", row.subject.CStr());
    EXPECT_EQ(1, this->Store()->ReadTicketByTag(row.qtag.CStr(), nullptr));
    EXPECT_EQ(0, this->Store()->ReadTicketById(qid + 100, &row));

    // The same refused read gives -1 from ReadTicketById but 0 from FindTicketById, which does not
    // tell a failure from a missing ticket. Each rule fires once, hence the second Add.
    this->Faults().Add(MakeRule(FaultKind::Select, "SELECT qid", FaultAction::DriverCode, 1, 1146));
    EXPECT_EQ(-1, this->Store()->ReadTicketById(qid, &row));
    this->Faults().Add(MakeRule(FaultKind::Select, "SELECT qid", FaultAction::DriverCode, 1, 1146));
    EXPECT_EQ(0, this->Store()->FindTicketById(qid, &row));

    // Makes the first ticket the least recently updated, so it must come last although it was
    // created before the other one. The three spellings of the address differ in case alone and
    // have to match.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET lastupdated = 5 WHERE qid = " + std::to_string(qid)));
    this->CreateSimple("ANN@x.org");
    QueryRowList list;
    EXPECT_EQ(2, this->Store()->ListTicketsOfRequesterEmail("aNN@X.ORG", &list));
    ASSERT_EQ(2, list.count);
    EXPECT_EQ(qid, list.last->qid);  // newest update first
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET mergedto = " + std::to_string(other) +
                                " WHERE qid = " + std::to_string(qid)));
    // Three tickets exist and one is now merged, which leaves two.
    EXPECT_EQ(2, this->Store()->ListUnmergedTickets(&list));
    FreeQueryRowList(&list);
    FreeQueryRowStrings(&row);
}

TYPED_TEST(TicketReads, MessagesInStoredOrderAndByType)
{
    uint64_t qid = this->CreateSimple();
    const int64_t t = 1800000000;
    uint64_t a = this->Turn(qid, 100, t, "first");
    uint64_t b = this->Turn(qid, 200, t, "second");
    uint64_t c = this->Turn(qid, 100, t - 1, "earlier");
    ASSERT_TRUE(a && b && c);
    MessageRowList list;
    EXPECT_EQ(4, this->Store()->ListTicketMessages(qid, &list));
    std::vector<uint64_t> order;
    for (MessageRowNode* m = list.first; m; m = m->next) order.push_back(m->mid);
    // Sorted by time, then by id: c was stored last but is one second older than a and b, which
    // share a time. The fourth message is the one CreateSimple stored; its id is not known here,
    // so order[0] is compared with itself.
    EXPECT_EQ((std::vector<uint64_t>{order[0], c, a, b}), order);
    // This read follows the ids instead: b and c lie above b - 1, and b comes first although c has
    // the earlier time. The filled list is passed again, and its old rows must be replaced.
    EXPECT_EQ(2, this->Store()->ListTicketMessagesAfter(qid, b - 1, &list));
    EXPECT_STREQ("second", list.first->textcontent.CStr());
    EXPECT_EQ(3u, list.first->chtype);
    FreeMessageRowList(&list);

    uint64_t owner = 0;
    int32_t type = 0;
    EXPECT_EQ(1, this->Store()->GetMessageTicketAndType(b, &owner, &type));
    EXPECT_EQ(qid, owner);
    EXPECT_EQ(200, type);
    EXPECT_EQ(0, this->Store()->GetMessageTicketAndType(b + 50, &owner, &type));
    EXPECT_EQ(0u, owner);
}

TYPED_TEST(TicketReads, IndexerFeedCapsTextOnAWholeCharacter)
{
    // Starts at a value other than 0 to show that an empty table resets it.
    uint64_t newest = 7;
    EXPECT_EQ(0, this->Store()->GetNewestMessageId(&newest));
    EXPECT_EQ(0u, newest);

    uint64_t qid = this->CreateSimple();
    std::string big;
    for (int i = 0; i < 100000; i++) big += "\xE2\x82\xAC";  // 300,000 bytes
    uint64_t mid = this->Turn(qid, 100, 1800000000, big);
    ASSERT_NE(0u, mid);
    MessageRowList list;
    EXPECT_EQ(2, this->Store()->ListMessagesAfterId(0, 10, &list));
    ASSERT_EQ(2, list.count);
    const TextBuffer& text = list.last->textcontent;
    // The cap of 262144 bytes is 87381 * 3 + 1, so it falls one byte into a character, and that
    // byte is dropped: 262143 remain.
    EXPECT_EQ(262143, text.length);
    EXPECT_EQ(0, text.length % 3);
    EXPECT_EQ(big.substr(0, 262143), std::string(text.data, text.length));
    EXPECT_EQ(0, list.last->content.length);
    // The id is an exclusive bound, so a feed can pass the last id it has seen without getting
    // that message again.
    EXPECT_EQ(1, this->Store()->ListMessagesAfterId(list.first->mid, 10, &list));
    EXPECT_EQ(0, this->Store()->ListMessagesAfterId(0, 0, &list));
    FreeMessageRowList(&list);
    EXPECT_EQ(1, this->Store()->GetNewestMessageId(&newest));
    EXPECT_EQ(mid, newest);
}

TYPED_TEST(TicketReads, ChatTurnsStampTheTicketAndRecordTheirEvent)
{
    uint64_t qid = this->CreateSimple();
    // Removes the event of the ticket's creation, so that the lists below hold only chat events.
    this->ClearEvents();
    const int64_t t = 1800000000;
    ASSERT_NE(0u, this->Turn(qid, 200, t, "Try turning it off and on."));
    EXPECT_EQ(std::vector<int>{}, this->Events(qid));  // the message alone records nothing
    // Message types and event codes overlap in number but not in meaning: a message of type 200
    // records event 300 and sets updatertype 2, a message of type 100 records event 200 and sets
    // updatertype 1.
    this->Store()->StampChatTurn(qid, 200, 0, t);
    EXPECT_EQ(
        (std::vector<std::string>{std::to_string(t), "2"}),
        this->Db().Query("SELECT lastupdated, updatertype FROM helvn_s_query WHERE qid = " + std::to_string(qid))[0]);
    EXPECT_EQ(
        (std::vector<std::string>{"300", "0"}),
        this->Db().Query("SELECT eventcode, solverid FROM helvn_s_queryevent WHERE qid = " + std::to_string(qid))[0]);
    this->Store()->StampChatTurn(qid, 100, 1, t + 1);
    EXPECT_EQ("1", this->TicketColumn(qid, "updatertype"));
    EXPECT_EQ((std::vector<int>{300, 200}), this->Events(qid));

    // A ticket that cannot be read: its AUDIT line instead of the event.
    this->Faults().Add(MakeRule(FaultKind::Select, "SELECT qid", FaultAction::DriverCode, 1, 1146));
    this->Store()->StampChatTurn(qid, 100, 1, t + 2);
    EXPECT_EQ(1, this->LinesEqual("AUDIT ticket event 200 for ticket " + std::to_string(qid) +
                                  " was not stored - the ticket could not be read"));
    // The failed read adds no event, so the two from before remain.
    EXPECT_EQ(2u, this->Events(qid).size());
}

}  // namespace
