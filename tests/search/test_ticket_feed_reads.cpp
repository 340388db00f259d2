// The ticket feed's two reads on SQLite files and MariaDB (SQL Server's
// statement as text): ticket info found, absent and failed, and the next
// message id.
#include <gtest/gtest.h>

#include "db/hv_support_store.h"
#include "search/hv_ticket_feed_reads.h"
#include "store/hv_store_statements.h"
#include "tests/search/hv_search_store_test.h"

namespace {

// Runs the feed's two database reads on each store backend and compares the SQL they are built
// from as text. A read answers 1 for a row, 0 for none and -1 for a failure, and hands its result
// back through an output argument. Tickets and messages go in before the reads that expect them,
// and each injected fault is cleared before later steps.
template <class B> class FeedReads : public hvtest::SearchStoreTest<B> {
};
TYPED_TEST_SUITE(FeedReads, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(FeedReads, TicketInfoAndNextMessage)
{
    this->AddTicket(5, "ABC-123", "Printer on fire", 4);
    this->AddTicket(6, "ABC-124", "", 2);
    TicketIndexInfo info;
    EXPECT_EQ(1, ReadTicketIndexInfo(this->Store(), &info, 5));
    EXPECT_EQ("ABC-123", info.qtag);
    EXPECT_EQ("Printer on fire", info.subject);
    EXPECT_EQ(4u, info.deptid);
    EXPECT_EQ(1, ReadTicketIndexInfo(this->Store(), &info, 6));
    EXPECT_EQ("", info.subject);
    // info still holds ticket 6 here, so the empty qtag below shows that a miss clears the
    // previous ticket's values.
    EXPECT_EQ(0, ReadTicketIndexInfo(this->Store(), &info, 99));
    EXPECT_EQ("", info.qtag);
    this->Faults().Add(hvtest::SelectFault(1, 1, "SELECT qid"));
    EXPECT_EQ(-1, ReadTicketIndexInfo(this->Store(), &info, 5));  // one attempt, no retry
    this->Faults().Clear();

    this->AddMessage(10, 5, 100);
    this->AddMessage(12, 5, 101);
    uint64_t next = 7;
    EXPECT_EQ(1, ReadNextMessageId(this->Store(), &next, 0));
    EXPECT_EQ(10u, next);
    EXPECT_EQ(1, ReadNextMessageId(this->Store(), &next, 10));
    EXPECT_EQ(12u, next);
    // The lower bound is exclusive: after 12, the highest id, nothing is left, and next goes from
    // 12 to 0.
    EXPECT_EQ(0, ReadNextMessageId(this->Store(), &next, 12));
    EXPECT_EQ(0u, next);
    this->Faults().Add(hvtest::SelectFault(1, 1, "SELECT mid"));
    EXPECT_EQ(-1, ReadNextMessageId(this->Store(), &next, 0));
    this->Faults().Clear();
    EXPECT_EQ(-1, ReadNextMessageId(nullptr, &next, 0));
}

TEST(FeedReadStatements, SqlServerTakesTopOne)
{
    ScopedTextBuffer sql;
    BuildNextMessageIdSelect(sql.get(), 3);
    EXPECT_STREQ("SELECT TOP 1 mid, qid, adddate, msgtype, authorid, '' AS firstname, '' AS lastname, '' AS email, "
                 "chtype, chid, langid, '' AS subject, format, '' AS content, '' AS textcontent, attachcount, "
                 "overflowmid FROM helvn_s_message WHERE mid > ? ORDER BY mid ASC;",
                 sql.CStr());
    // 3 gave the TOP form above, 2 gives the LIMIT form. Only the tail is compared: 26 is the
    // length of the expected ending.
    BuildNextMessageIdSelect(sql.get(), 2);
    std::string other = sql.CStr();
    EXPECT_EQ(" ORDER BY mid ASC LIMIT 1;", other.substr(other.size() - 26));
    BuildTicketIndexInfoSelect(sql.get());
    std::string info = sql.CStr();
    EXPECT_EQ(" FROM helvn_s_query WHERE qid = ?;", info.substr(info.size() - 34));
}

}  // namespace
