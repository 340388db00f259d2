// The Message-ID register, sent copies, the known texts of a conversation,
// the screening rules and the dropped-mail log on SQLite files and MariaDB;
// the SQL Server statement texts checked offline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/hv_db_types.h"
#include "db/hv_support_store.h"
#include "store/hv_mail_records.h"
#include "tests/store/hv_ticket_test_input.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;
using hvtest::SetText;
using hvtest::TicketInput;

// Each test in this suite runs once per backend in StoreBackends. The base depends on B, so
// inherited members such as Store(), Db() and Faults() are not found by plain name lookup and must
// be reached through this->.
template <class B> class MailRecords : public hvtest::TicketStoreTest<B> {
protected:
    // Records one sent copy and returns its esid, or 0 when the store refuses it, as it does for
    // ticket 0. An html left out goes in as an empty body, not as a null one.
    uint64_t Sent(uint64_t qid, uint64_t mid, const std::string& text, const std::string& html = "")
    {
        ScopedTextBuffer t, h;
        SetText(&t, text);
        SetText(&h, html);
        return this->Store()->RecordSentMail(qid, mid, 0, t.get(), h.get());
    }
    // The id of the first message is taken from the input after Create has run.
    // KnownTextsTakeTheFirstTicketThenTheMergedOnes needs it to tie a sent copy to that message.
    uint64_t Ticket(const std::string& plain, uint64_t* firstMid = nullptr)
    {
        TicketInput in;
        SetText(&in.plain, plain);
        uint64_t qid = this->Create(&in);
        if (firstMid) *firstMid = in.firstMid;
        return qid;
    }
    // "code flag text" of every item.
    static std::vector<std::string> Items(const TextItemList* list)
    {
        std::vector<std::string> out;
        // The text is built from its stored length, so a zero byte inside it would show in the
        // comparison instead of ending it early.
        for (TextItemNode* n = list->first; n; n = n->next)
            out.push_back(std::to_string(n->code) + " " + std::to_string(n->flag) + " " +
                          std::string(n->text.CStr(), static_cast<size_t>(n->text.length)));
        return out;
    }
};
TYPED_TEST_SUITE(MailRecords, hvtest::StoreBackends, hvtest::StoreBackendNames);

// Covers the length limit, lookup when one id sits on several tickets, the listing of a ticket's
// inbound ids, and an insert whose connection is lost after it ran.
TYPED_TEST(MailRecords, MessageIdsThreadByTheNewestRecordEitherWay)
{
    SupportStore* s = this->Store();
    const std::string longest(kMessageIdLimit, 'm'), over(kMessageIdLimit + 1, 'm');
    EXPECT_NE(0u, s->RecordMessageId(5, 1, MailDirectionInbound, longest.c_str()));
    EXPECT_EQ(0u, s->RecordMessageId(6, 1, MailDirectionInbound, over.c_str()));
    EXPECT_EQ(
        1, this->LinesEqual("AUDIT mail threading: a Message-ID longer than 1248 bytes was not recorded (ticket 6)"));
    // Starts at 9 so that the check for 0 proves a failed lookup clears the caller's ticket id.
    // The lookup has no ticket to name, hence "ticket 0" in its log line.
    uint64_t qid = 9;
    EXPECT_EQ(0, s->FindMessageIdRows(over.c_str(), &qid));
    EXPECT_EQ(0u, qid);
    EXPECT_EQ(
        1, this->LinesEqual("AUDIT mail threading: a Message-ID longer than 1248 bytes was not recorded (ticket 0)"));
    EXPECT_EQ(0u, s->RecordMessageId(5, 1, MailDirectionInbound, ""));
    EXPECT_EQ(1, s->FindMessageIdRows(longest.c_str(), &qid));
    EXPECT_EQ(5u, qid);

    // One id on two tickets: the newer record decides; outbound ids match too.
    s->RecordMessageId(10, 1, MailDirectionInbound, "a@x");
    s->RecordMessageId(11, 2, MailDirectionInbound, "a@x");
    s->RecordMessageId(12, 3, MailDirectionOutbound, "hv.1.2.3@helvane");
    EXPECT_EQ(1, s->FindMessageIdRows("a@x", &qid));
    EXPECT_EQ(11u, qid);
    EXPECT_EQ(1, s->FindMessageIdRows("hv.1.2.3@helvane", &qid));
    EXPECT_EQ(12u, qid);
    EXPECT_EQ(0, s->FindMessageIdRows("nobody@x", &qid));

    // The buffer starts filled: ticket 12 has only an outbound id, so the call must return 0 and
    // also empty what was there.
    ScopedTextBuffer text;
    SetText(&text, "left over");
    EXPECT_EQ(0, s->ListTicketMessageIds(12, text.get()));  // outbound only
    EXPECT_EQ(0, text.text.length);
    s->RecordMessageId(11, 4, MailDirectionInbound, "b@x");
    s->RecordMessageId(11, 5, MailDirectionOutbound, "hv.9@helvane");
    // Ticket 11 now has a@x and b@x inbound and hv.9@helvane outbound. Read as a C string, the
    // result is b@x, the newer inbound id.
    EXPECT_EQ(1, s->ListTicketMessageIds(11, text.get()));
    EXPECT_STREQ("b@x", text.CStr());

    // Stored, then the connection was lost: found again, not stored twice.
    this->Faults().Add(MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_emailmsgid", FaultAction::RunThenLose));
    uint64_t emid = s->RecordMessageId(20, 1, MailDirectionInbound, "c@x");
    EXPECT_NE(0u, emid);
    EXPECT_EQ("1", this->Db().Value("SELECT COUNT(*) FROM helvn_s_emailmsgid WHERE msgid = 'c@x'"));
    // The id returned after the loss must be that of the row that stood, not just any nonzero
    // value.
    EXPECT_EQ(std::to_string(emid), this->Db().Value("SELECT emid FROM helvn_s_emailmsgid WHERE msgid = 'c@x'"));
}

TYPED_TEST(MailRecords, SentBodiesAreCutBeforeAPartCharacter)
{
    const std::string euro = "\xE2\x82\xAC";
    const std::string whole(kSentMailTextLimit, 'a');
    // The three-byte euro sign starts on the last byte that fits. A plain cut at the limit would
    // keep one byte of it, so the stored body must end one byte earlier, after the last b.
    const std::string split = std::string(kSentMailTextLimit - 1, 'b') + euro + "tail";
    EXPECT_EQ(0u, this->Sent(0, 0, "no ticket"));
    uint64_t a = this->Sent(7, 0, whole, split);
    ASSERT_NE(0u, a);
    auto row = this->Db().Query("SELECT textbody, htmltext FROM helvn_s_emailsent WHERE esid = " + std::to_string(a));
    ASSERT_EQ(1u, row.size());
    EXPECT_EQ(whole, row[0][0]);
    EXPECT_EQ(std::string(kSentMailTextLimit - 1, 'b'), row[0][1]);
    EXPECT_NE(0u, this->Store()->RecordSentMail(7, 0, 0, nullptr, nullptr));  // missing bodies count as empty

    // With a limit of 3, "ab" plus the euro sign would end in one byte of it and goes back to 2;
    // "a" plus the sign would end in two and goes back to 1. In the last case the bytes after
    // "abc" continue no character begun before the cut, so all 3 stay.
    struct Case {
        std::string in;
        int32_t kept;
    } cases[] = {{"abc", 3}, {"ab" + euro, 2}, {"a" + euro, 1}, {"abc\x82\x82\x82\x82", 3}};
    for (const Case& c : cases)
        EXPECT_EQ(c.kept, SentBodyKeptLength(c.in.data(), static_cast<int32_t>(c.in.size()), 3)) << c.in;
}

// Sent copies show up as code 1 and a ticket's own message as code 3. The expected lists fix the
// order of tickets, the order within a ticket and how the two bodies of a copy are joined.
TYPED_TEST(MailRecords, KnownTextsTakeTheFirstTicketThenTheMergedOnes)
{
    uint64_t midA = 0;
    uint64_t a = this->Ticket("asked A", &midA), b = this->Ticket("asked B"), c = this->Ticket("asked C");
    ASSERT_TRUE(a && b && c);
    this->Sent(a, midA, "mailed A");  // the first message was mailed: only its sent copy counts
    // Text and html are equal here, so the item holds "same" once. Ticket c's differing bodies are
    // joined by a newline, and b's empty text leaves only the html.
    this->Sent(a, 0, "same", "same");
    this->Sent(b, 0, "", "html B");
    this->Sent(c, 0, "text C", "html C");

    TextItemList list;
    InitRowList(&list);
    // Repeated ids and the later 0 add nothing: a, b and c give two items each, so 6 in all.
    const uint64_t ids[] = {a, b, b, a, 0, c};
    EXPECT_EQ(6, this->Store()->ReadKnownTicketTexts(ids, 6, &list));
    EXPECT_EQ((std::vector<std::string>{"1 0 same", "1 0 mailed A", "1 0 html B", "3 1 asked B", "1 0 text C\nhtml C",
                                        "3 1 asked C"}),
              this->Items(&list))
        << "a sent copy and its message are of one second: the copy comes first";
    FreeTextItemList(&list);
    // A 0 in first place is different from one further on: nothing is read, even though a real
    // ticket follows.
    const uint64_t none[] = {0, a};
    EXPECT_EQ(0, this->Store()->ReadKnownTicketTexts(none, 2, &list));
    EXPECT_EQ(-1, this->Store()->ReadKnownTicketTexts(nullptr, 2, &list));

    // The budget ends inside a text: that text is kept cut, nothing follows.
    int64_t budget = 5;
    uint64_t firstEsid = 0;
    EXPECT_EQ(1, ReadRecentTicketTexts(this->Connection(), 0, c, 0, 12, &budget, &list, &firstEsid));
    EXPECT_EQ((std::vector<std::string>{"1 0 text "}), this->Items(&list));
    EXPECT_EQ(0, budget);
    EXPECT_NE(0u, firstEsid);
    FreeTextItemList(&list);

    // A failing read leaves the caller nothing.
    this->Faults().Add(MakeRule(FaultKind::Select, "SELECT esid", FaultAction::LoseUnrun, 1));
    this->Faults().Add(MakeRule(FaultKind::Select, "SELECT esid", FaultAction::LoseUnrun, 2));
    EXPECT_EQ(-1, this->Store()->ReadKnownTicketTexts(ids, 6, &list));
    EXPECT_EQ(0, list.count);
}

TYPED_TEST(MailRecords, KnownTextsOfOneTicketStopAtTwelveOrOneMebibyte)
{
    uint64_t a = this->Ticket("first"), b = this->Ticket("second");
    // Fourteen copies and the ticket's own message make 15 candidates. The count limit keeps the
    // newest, so "short 13" leads and the oldest fall away.
    for (int i = 0; i < 14; i++) this->Sent(a, 0, "short " + std::to_string(i));
    for (int i = 0; i < 5; i++) this->Sent(b, 0, std::string(kSentMailTextLimit, static_cast<char>('a' + i)));
    TextItemList list;
    InitRowList(&list);
    EXPECT_EQ(kKnownTextCount, this->Store()->ReadKnownTicketTexts(&a, 1, &list));
    EXPECT_EQ("1 0 short 13", this->Items(&list).front());
    EXPECT_EQ(4, this->Store()->ReadKnownTicketTexts(&b, 1, &list));  // four whole texts fill the budget
    // The sum equals the budget exactly, so the fifth copy and the message "second" are left out
    // without a cut or empty item. It also shows that the second read replaced the twelve short
    // texts in the list instead of adding to them.
    int64_t bytes = 0;
    for (TextItemNode* n = list.first; n; n = n->next) bytes += n->text.length;
    EXPECT_EQ(kKnownTextBudget, bytes);
    FreeTextItemList(&list);
}

TYPED_TEST(MailRecords, RulesAndDroppedMail)
{
    std::string values;
    // Display orders run from 100 down to 89 and the first ten rules are inactive. Only the last
    // two, with orders 90 and 89, are loaded, and 89 comes first although it was inserted last;
    // the full listing returns all 12.
    for (int i = 0; i < 12; i++)
        values += std::string(i ? "," : "") + "(1, " + (i < 10 ? "1" : "0") + ", " + std::to_string(100 - i) +
                  ", 1, 1, 'p', 0)";
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_mailrule (adddate, isnotactive, displayorder, matchfield, action, "
                                "pattern, risklevel) VALUES " +
                                values));
    MailRuleRowList rules;
    InitRowList(&rules);
    EXPECT_EQ(2, this->Store()->LoadMailRules(&rules));
    EXPECT_EQ(89, rules.first->displayorder);
    EXPECT_EQ(12, this->Store()->ListMailRules(&rules));
    FreeMailRuleRowList(&rules);

    std::string rows;
    // These 249 rows take ids 1 to 249, so the message recorded next must get 250.
    for (int i = 0; i < 249; i++) rows += std::string(i ? "," : "") + "(1, 'f@x', 's" + std::to_string(i) + "', 'r')";
    ASSERT_TRUE(
        this->Db().Exec("INSERT INTO helvn_s_droppedmail (adddate, fromemail, subject, reason) VALUES " + rows));
    this->ClearLines();
    uint64_t dmid = this->Store()->RecordDroppedMail("spam@x\r", "Win\tbig\nnow", "blocked by rule");
    EXPECT_EQ(250u, dmid);
    // In the log line the carriage return, tab and newline each become a space, which keeps the
    // entry on one line and explains the two spaces after spam@x. The stored subject keeps its
    // original characters.
    EXPECT_EQ(1, this->LinesEqual(
                     "AUDIT mail screening dropped a message from spam@x  - reason: blocked by rule  \"Win big now\""));
    EXPECT_EQ("Win\tbig\nnow", this->Db().Value("SELECT subject FROM helvn_s_droppedmail WHERE dmid = 250"));
    DroppedMailRowList dropped;
    InitRowList(&dropped);
    // The listing stops at 200 rows, newest first: ids 250 down to 51.
    EXPECT_EQ(200, this->Store()->ListDroppedMail(&dropped));
    EXPECT_EQ(250u, dropped.first->dmid);
    EXPECT_EQ(51u, dropped.last->dmid);
    FreeDroppedMailRowList(&dropped);

    // Depends on the backend because SQLite does not enforce a declared column length and would
    // store all 700 characters.
    if (TypeParam::kEnforcesTextLengths) {  // the column refuses an over-long reason: no row, no line
        this->ClearLines();
        EXPECT_EQ(0u, this->Store()->RecordDroppedMail("f@x", "s", std::string(700, 'r').c_str()));
        EXPECT_EQ(0u, this->LinesStarting("AUDIT mail screening").size());
    }
}

// Needs no server, since only the statement text is built. The row limit is written into the text,
// as TOP for SQL Server and LIMIT for MySQL, while the ticket id stays a bound parameter.
TEST(MailRecordStatements, SqlServerReadsTheNewestSentCopiesWithTop)
{
    TextBuffer sql = {};
    BuildRecentSentMailSql(&sql, DBBackEndMSSQL, 3);
    EXPECT_STREQ("SELECT TOP 3 esid, adddate, qid, mid, emid, textbody, htmltext FROM helvn_s_emailsent WHERE qid = ? "
                 "ORDER BY esid DESC;",
                 sql.CStr());
    // The same buffer is used again: the second build must replace the first statement, not append
    // to it.
    BuildRecentSentMailSql(&sql, DBBackEndMySQL, 13);
    EXPECT_STREQ("SELECT esid, adddate, qid, mid, emid, textbody, htmltext FROM helvn_s_emailsent WHERE qid = ? "
                 "ORDER BY esid DESC LIMIT 13;",
                 sql.CStr());
    // A plain TextBuffer, unlike the ScopedTextBuffer used above, is released by hand.
    sql.Release();
}

}  // namespace
