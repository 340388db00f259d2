// SQL Server row readers through CDBU::Select on a scripted db-lib connection:
// every numeric kind from db-lib's character form (negative BIGINT into
// unsigned fields, INT minimum into unsigned 32-bit, the 64-bit extremes),
// NULL and empty values, texts and byte blocks copied whole, refused column
// counts, result order, and the whole-table read path of the select layer.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "db/hv_dbu.h"
#include "db/hv_row_blocks.h"
#include "db/hv_row_types.h"
#include "db/hv_select_retry.h"
#include "db/mssql/hv_mssql_backend.h"
#include "db/mssql/hv_mssql_readers.h"
#include "tests/db/test_mssql_scripted_dblib.h"

namespace {

using hvtest::FakeRow;
using hvtest::FakeValue;

// Gives each test a connection to the scripted db-lib. A test queues one response, runs one select
// with the reader under test, then checks the list and frees it.
class MssqlReaders : public ::testing::Test {
protected:
    void SetUp() override
    {
        // fake_ is already built and installed when SetUp runs, so Connect reaches the script and
        // needs no server.
        db_.reset(new CDBU(DBBackEndMSSQL));
        db_->repairUtf8 = 1;
        ASSERT_EQ(0, db_->Connect("db1"));
    }
    // Drops the connection while fake_ is still installed, so any db-lib call made by the
    // destructor still lands in the script.
    void TearDown() override { db_.reset(); }

    // Queues the rows as the next response and selects them with the reader for Row. The SQL text
    // is arbitrary, because the queue answers regardless of it. With columns at -1 the width comes
    // from the first row. The caller owns the filled list and must free it.
    template <class Row>
    int Select(RowList<typename RowTraits<Row>::Node>* list, const std::vector<FakeRow>& rows, int columns = -1)
    {
        fake_.queue.push_back(hvtest::RowsResponse(rows, columns));
        return db_->Select("SELECT x FROM t", -1, nullptr, MSSQLRowReader<Row>(), list);
    }

    // Declared before db_ so that it is destroyed after it.
    hvtest::ScriptedDblib fake_;
    std::unique_ptr<CDBU> db_;
};

// Builds the string from the stored length, so zero bytes inside a block survive the comparison.
// Null data and empty text look alike here; tests that care about storage check data itself.
std::string Text(const TextBuffer& t)
{
    return std::string(t.data ? t.data : "", static_cast<size_t>(t.length));
}

// Each number goes through its decimal text and is then stored in the width of the field. A BIGINT
// of -1 in an unsigned 64-bit field thus becomes 18446744073709551615, and an INT of -2147483648
// in an unsigned 32-bit field becomes 2147483648.
TEST_F(MssqlReaders, NumbersArriveThroughTheirCharacterFormInTheFieldsKindAndWidth)
{
    // AskerRow: U I i T T T T i u.
    struct Case {
        FakeValue aid, adddate, isnotactive, aflags;
        uint64_t wantAid;
        int64_t wantAdddate;
        int32_t wantIsnotactive;
        uint32_t wantAflags;
    } cases[] = {
        {FakeValue::Int8(-1), FakeValue::Int8(INT64_MIN), FakeValue::Int4(-5), FakeValue::Int4(INT32_MIN), UINT64_MAX,
         INT64_MIN, -5, 2147483648u},
        {FakeValue::Int8(INT64_MIN), FakeValue::Int8(INT64_MAX), FakeValue::Int4(INT32_MIN), FakeValue::Int4(-1),
         9223372036854775808ull, INT64_MAX, INT32_MIN, 4294967295u},
        // A count arrives as INT; a key held as NUMERIC goes through its text too.
        {FakeValue::Numeric("18446744073709551615"), FakeValue::Int4(7), FakeValue::Int4(INT32_MAX),
         FakeValue::Int4(INT32_MAX), UINT64_MAX, 7, INT32_MAX, 2147483647u},
        // NULL numbers stay zero.
        {FakeValue::Null(SYBINT8), FakeValue::Null(SYBINT8), FakeValue::Null(SYBINT4), FakeValue::Null(SYBINT4), 0, 0,
         0, 0},
    };
    for (const Case& c : cases) {
        AskerRowList list = {};
        // The cells follow the letter order noted above; only the four numeric cells under test
        // change from case to case.
        FakeRow row = {c.aid,
                       c.adddate,
                       c.isnotactive,
                       FakeValue::Text("Ann"),
                       FakeValue::Text("Lee"),
                       FakeValue::Text(""),
                       FakeValue::Null(SYBVARCHAR),
                       FakeValue::Int4(3),
                       c.aflags};
        ASSERT_EQ(1, Select<AskerRow>(&list, {row}));
        ASSERT_EQ(1, list.count);
        AskerRow* r = list.first;
        EXPECT_EQ(c.wantAid, r->aid);
        EXPECT_EQ(c.wantAdddate, r->adddate);
        EXPECT_EQ(c.wantIsnotactive, r->isnotactive);
        EXPECT_EQ(c.wantAflags, r->aflags);
        EXPECT_EQ("Ann", Text(r->firstname));
        // An empty text and a NULL text end the same way, with no storage at all.
        EXPECT_EQ(nullptr, r->adesc.data);
        EXPECT_EQ(nullptr, r->loginemail.data);
        EXPECT_EQ(3, r->displayorder);
        FreeAskerRowList(&list);
    }
}

// Twenty characters are just enough for the 64-bit extremes: -9223372036854775808 and
// 18446744073709551615 both take exactly twenty. A longer value leaves only its own field at zero;
// the columns after it are still read, as -7 and 12 show. The first assertion makes sure that
// db-lib really built the 21-digit NUMERIC, so the zero comes from the reader and not from an
// empty cell.
TEST_F(MssqlReaders, ACharacterFormLongerThanTwentyCharactersGivesZero)
{
    // 21 digits do not fit the conversion area; db-lib refuses the conversion.
    ASSERT_FALSE(FakeValue::Numeric("123456789012345678901").bytes.empty());
    LinkTagRowList list = {};
    ASSERT_EQ(1, Select<LinkTagRow>(&list, {{FakeValue::Numeric("123456789012345678901"), FakeValue::Int8(-7),
                                             FakeValue::Text("tag"), FakeValue::Numeric("12")}}));
    EXPECT_EQ(0u, list.first->linkid);
    EXPECT_EQ(-7, list.first->adddate);
    EXPECT_EQ(12u, list.first->sid);
    FreeLinkTagRowList(&list);
}

TEST_F(MssqlReaders, TextsAndBlocksAreCopiedWholeAndNullOrEmptyLeaveNoStorage)
{
    std::string longText(300000, 'x');
    // Puts one two-byte character deep inside the long text, so the copy must keep non-ASCII bytes
    // unchanged as well as the full length.
    longText[123456] = '\xc3';
    longText[123457] = '\xa9';
    // The length of 5 is given because the zero bytes would otherwise end the string at once.
    std::string block("\x00\x01\x00\xff\x00", 5);
    AttachmentBlockRowList blocks = {};
    ASSERT_EQ(2,
              Select<AttachmentBlockRow>(
                  &blocks, {{FakeValue::Int8(1), FakeValue::Int8(2), FakeValue::Int4(0), FakeValue::Binary(block)},
                            {FakeValue::Int8(3), FakeValue::Int8(2), FakeValue::Int4(1), FakeValue::Text(longText)}}));
    AttachmentBlockRowNode* first = blocks.first;
    EXPECT_EQ(block, Text(first->attachblock));
    // The copy carries a NUL just past its counted length, which lets C string functions read it.
    EXPECT_EQ('\0', first->attachblock.data[first->attachblock.length]);
    EXPECT_EQ(longText, Text(first->next->attachblock));
    FreeAttachmentBlockRowList(&blocks);

    // The held-mail HTML probe reads '' in the text position: no storage.
    HeldMailHtmlRowList probe = {};
    ASSERT_EQ(1, Select<HeldMailHtmlRow>(&probe, {{FakeValue::Int8(5), FakeValue::Int8(6), FakeValue::Text("")}}));
    EXPECT_EQ(nullptr, probe.first->bodyhtml.data);
    EXPECT_EQ(0, probe.first->bodyhtml.length);
    FreeHeldMailHtmlRowList(&probe);
}

// Inside a select attempt (its row block scope) each row and its texts share a
// block: the same bytes arrive, every text ends with a NUL, empty values take
// no room, and freeing the list frees the blocks.
TEST_F(MssqlReaders, RowsOfASelectAttemptArePlacedInBlocksWithTheirTexts)
{
    std::string longText(300000, 'x');
    std::string block("\x00\x01\x00\xff\x00", 5);
    AttachmentBlockRowList blocks = {};
    {
        // The scope closes before the rows are looked at, so the blocks have to live on with the
        // list through each node's rowBlock.
        RowBlockScope scope;
        ASSERT_EQ(3, Select<AttachmentBlockRow>(
                         &blocks, {{FakeValue::Int8(1), FakeValue::Int8(2), FakeValue::Int4(0), FakeValue::Binary(block)},
                                   {FakeValue::Int8(3), FakeValue::Int8(2), FakeValue::Int4(1), FakeValue::Text(longText)},
                                   {FakeValue::Int8(4), FakeValue::Int8(2), FakeValue::Int4(2), FakeValue::Text("")}}));
    }
    int i = 0;
    for (AttachmentBlockRowNode* n = blocks.first; n; n = n->next, i++) {
        EXPECT_NE(nullptr, n->rowBlock);
        // Rows come back in the order sent: the binary block, the long text, then the empty value.
        EXPECT_EQ(i == 0 ? block : (i == 1 ? longText : std::string()), Text(n->attachblock));
        if (i < 2) {
            // The flag marks a text whose bytes lie in the row's block, so it has no separate
            // allocation of its own to free.
            EXPECT_TRUE(n->attachblock.flags & TextBuffer::kBorrowed);
            EXPECT_EQ('\0', n->attachblock.data[n->attachblock.length]);
        } else {
            EXPECT_EQ(nullptr, n->attachblock.data);
        }
    }
    EXPECT_EQ(3, i);
    FreeAttachmentBlockRowList(&blocks);
}

// A reader accepts only the column count its row type expects. With any other count it skips the
// row, yet the select still returns the number of rows that were handed over, so a caller must
// look at list.count and not at the return value alone.
TEST_F(MssqlReaders, OtherColumnCountsAddNothingAndTheSelectStillSucceeds)
{
    FakeRow eight = {FakeValue::Int8(1), FakeValue::Int8(2), FakeValue::Int8(3),   FakeValue::Int4(0),
                     FakeValue::Int4(1), FakeValue::Int4(1), FakeValue::Text("d"), FakeValue::Text("a@b")};
    // A drop of -1 adds a ninth cell and a drop of 1 removes the eighth, giving one width on each
    // side of the right one.
    for (int drop : {-1, 1}) {
        FakeRow row = eight;
        if (drop > 0)
            row.pop_back();
        else
            row.push_back(FakeValue::Int4(9));
        SolverEmailRowList list = {};
        EXPECT_EQ(2, Select<SolverEmailRow>(&list, {row, row}));  // rows handed over, none kept
        EXPECT_EQ(0, list.count);
        EXPECT_EQ(nullptr, list.first);
    }
    // The same row with its eight cells is accepted, which shows that the width alone caused the
    // refusals.
    SolverEmailRowList list = {};
    ASSERT_EQ(1, Select<SolverEmailRow>(&list, {eight}));
    EXPECT_EQ(3, list.first->adddate);
    EXPECT_EQ("a@b", Text(list.first->emailaddr));
    FreeSolverEmailRowList(&list);
}

// An aggregate query over no rows still answers with one row, here a count of 0 and NULLs. The
// reader must turn that into one node of zeros, not into an empty list.
TEST_F(MssqlReaders, SignatureQueryOnAnEmptyTicketTableAndResultOrder)
{
    QueryListenerRowList sig = {};
    ASSERT_EQ(1, Select<QueryListenerRow>(&sig, {{FakeValue::Int4(0), FakeValue::Null(SYBINT8),
                                                  FakeValue::Null(SYBINT8), FakeValue::Null(SYBINT8)}}));
    EXPECT_EQ(0u, sig.first->qlid);
    EXPECT_EQ(0, sig.first->adddate);
    EXPECT_EQ(0u, sig.first->qid);
    EXPECT_EQ(0u, sig.first->aid);
    FreeQueryListenerRowList(&sig);

    LinkTagRowList tags = {};
    std::vector<FakeRow> rows;
    // Descending ids tell appending apart from both sorting and inserting at the head, since
    // either of those would give 1, 4, 9.
    for (int id : {9, 4, 1})
        rows.push_back({FakeValue::Int8(id), FakeValue::Int8(0), FakeValue::Text("t"), FakeValue::Int8(0)});
    ASSERT_EQ(3, Select<LinkTagRow>(&tags, rows));
    std::vector<uint64_t> order;
    for (LinkTagRowNode* n = tags.first; n; n = n->next) order.push_back(n->linkid);
    EXPECT_EQ((std::vector<uint64_t>{9, 4, 1}), order);
    FreeLinkTagRowList(&tags);
}

TEST_F(MssqlReaders, WholeTableReadsFindTheRegisteredReader)
{
    // The select layer reaches this back end's reader through its registration.
    ASSERT_NE(nullptr, RegisteredDescRowReader(DBBackEndMSSQL));
    // The response is queued directly here because the reader comes from DefaultRowReaders and not
    // from the fixture's Select. The last cell, an INT of -1, must arrive as 4294967295 in the
    // unsigned deptflags.
    DeptRowList list = {};
    fake_.queue.push_back(
        hvtest::RowsResponse({{FakeValue::Int4(3), FakeValue::Int8(100), FakeValue::Int4(0), FakeValue::Text("Support"),
                               FakeValue::Text(""), FakeValue::Int4(1), FakeValue::Int4(-1)}}));
    RowReaders readers = DefaultRowReaders<DeptRow>();
    ASSERT_EQ(1, db_->Select("SELECT * FROM helvn_s_dept", -1, nullptr, readers.mssql, &list));
    EXPECT_EQ(3u, list.first->deptid);
    EXPECT_EQ("Support", Text(list.first->deptname));
    EXPECT_EQ(4294967295u, list.first->deptflags);
    FreeDeptRowList(&list);
}

}  // namespace
