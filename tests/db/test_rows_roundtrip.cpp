// Row types over SQLite files, MariaDB and in memory: every row type survives
// insert -> select with extreme values in every field on both back ends, and
// the row, node and list operations keep their links, counts and texts right.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "db/hv_param_builders.h"
#include "db/hv_row_types.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "tests/support/hv_schema_test_db.h"
#include "tests/support/hv_store_backends.h"

namespace {

// A long UTF-8 text (characters of two to four bytes throughout, a NUL, longer
// than a 64 KiB text column holds), a binary block with every byte value and
// embedded NULs.
std::string LongText()
{
    // The explicit length of 4 keeps the NUL. Built from the bare literal, the string would end at
    // "Nul" and no text field would be tested with an embedded NUL.
    std::string s = std::string("Nul\0", 4);
    while (s.size() < 70000) s += "Grüße – 日本語 ✓ \xF0\x9F\x98\x80 ";
    return s;
}
std::string Binary()
{
    // Eight rounds of 256 values give 2048 bytes, with a NUL at offsets 0, 256, 512 and so on, so
    // a reader that stops at the first NUL would return an empty block.
    std::string b;
    for (int round = 0; round < 8; round++)
        for (int v = 0; v < 256; v++) b += static_cast<char>(v);
    return b;
}

// The first n characters of a UTF-8 text.
std::string FirstCharacters(const std::string& s, int32_t n)
{
    // Only bytes that start a character are counted; continuation bytes (10xxxxxx) are passed
    // over. The loop stops at the start of character n + 1, so the cut never splits a character.
    // For "aüb" and n = 2, 'a' and the first byte of 'ü' are counted, the second byte of 'ü' is
    // skipped, and 'b' ends the loop at offset 3. A text with n characters or fewer comes back
    // whole.
    size_t end = 0;
    for (int32_t seen = 0; end < s.size(); end++)
        if ((static_cast<unsigned char>(s[end]) & 0xC0) != 0x80 && seen++ == n) break;
    return s.substr(0, end);
}

// RoundTrip casts its loop counter to this type and uses the same number as index into its array
// of written rows, so the values must stay 0, 1, 2 without gaps.
enum Variant {
    kExtremes,
    kZeros,
    kNegatives
};

// Fills every non-key field of a row of the table by the variant. Where the
// back end holds text(n) to n characters, such texts are exactly n long.
void FillRow(const TableDesc& t, void* row, Variant v, bool limitedTexts)
{
    // Built on the first call and shared by all later ones, as the same texts go into every table.
    static const std::string longText = LongText(), binary = Binary();
    // Column 0 is the key. It is left out because the database assigns it; RoundTrip checks it
    // separately.
    for (int32_t i = 1; i < t.columnCount; i++) {
        const ColumnDesc& c = t.columns[i];
        void* f = FieldAt(row, c);
        // The field kind, not the column type, decides how many bytes are copied. A copy wider
        // than the field would run into the next field of the row.
        switch (FieldKindOf(c.type)) {
        case FieldKindU64: {
            // Unsigned fields have no negative values, so kNegatives gives them 3000000000
            // instead, which is above the signed 32-bit maximum of 2147483647. UINT64_MAX has the
            // same bits as a signed -1, so a back end that mixes up the sign shows it here.
            uint64_t x = v == kExtremes ? UINT64_MAX : (v == kNegatives ? 3000000000ull : 0);
            memcpy(f, &x, 8);
            break;
        }
        case FieldKindI64: {
            int64_t x = v == kExtremes ? INT64_MAX : (v == kNegatives ? INT64_MIN : 0);
            memcpy(f, &x, 8);
            break;
        }
        case FieldKindU32: {
            // 2147483648 is 2^31, the first value that turns negative when it passes through a
            // signed 32-bit integer.
            uint32_t x = v == kExtremes ? UINT32_MAX : (v == kNegatives ? 2147483648u : 0);
            memcpy(f, &x, 4);
            break;
        }
        case FieldKindI32: {
            // Written as a subtraction because 2147483648 does not fit an int, so the literal
            // -2147483648 would have a wider type.
            int32_t x = v == kExtremes ? INT32_MAX : (v == kNegatives ? -2147483647 - 1 : 0);
            memcpy(f, &x, 4);
            break;
        }
        case FieldKindText: {
            // Blob columns get the binary block in every variant, kZeros included. Other texts are
            // empty for kZeros and long for the two other variants.
            std::string s = c.type == ColumnTypeBlob ? binary : (v == kZeros ? std::string() : longText);
            // The column length counts characters, not bytes, so the text has to be cut by
            // characters to fill the column exactly.
            if (limitedTexts && c.length > 0) s = FirstCharacters(s, c.length);
            // The size is passed along because both source texts contain NULs.
            static_cast<TextBuffer*>(f)->Assign(s.data(), static_cast<int32_t>(s.size()));
            break;
        }
        }
    }
}

std::string FieldText(const TableDesc& t, const void* row, int32_t i)
{
    // Both sides of the comparison in RoundTrip go through this function, so numbers, texts and
    // blobs can all be compared as strings, and a mismatch prints readable values.
    const ColumnDesc& c = t.columns[i];
    const void* f = FieldAt(row, c);
    switch (FieldKindOf(c.type)) {
    case FieldKindU64: {
        uint64_t x;
        memcpy(&x, f, 8);
        return std::to_string(x);
    }
    case FieldKindI64: {
        int64_t x;
        memcpy(&x, f, 8);
        return std::to_string(x);
    }
    case FieldKindU32: {
        uint32_t x;
        // Read back with the width and sign that FillRow wrote: UINT32_MAX has to print as
        // 4294967295, not as -1.
        memcpy(&x, f, 4);
        return std::to_string(x);
    }
    case FieldKindI32: {
        int32_t x;
        memcpy(&x, f, 4);
        return std::to_string(x);
    }
    default: {
        const TextBuffer* b = static_cast<const TextBuffer*>(f);
        // A buffer without data reads as an empty text. A field that was assigned "" and one that
        // was never allocated therefore compare equal. The stored length is used so that bytes
        // after a NUL are compared as well.
        return b->data ? std::string(b->data, static_cast<size_t>(b->length)) : std::string();
    }
    }
}

// Inserts one row of every variant into every table and reads them back.
template <class Row, class Backend, class Db> void RoundTrip(Db& db)
{
    // The table must be empty and its key counter at the start, since the keys are expected to be
    // 1, 2 and 3. A failed ASSERT leaves only this function, so the calling test goes on with the
    // next table.
    const TableDesc& t = TableDescOf<Row>();
    TextBuffer sql = {};
    BuildRowInsertSql(t, &sql);
    Row written[3];
    for (int v = 0; v < 3; v++) {
        // The row is a plain local variable, so its text buffers need a defined empty state before
        // FillRow assigns to them.
        ClearRowFields(t, &written[v]);
        // On a back end that enforces text lengths the long texts are cut to the column; elsewhere
        // the full text of at least 70000 bytes is stored.
        FillRow(t, &written[v], static_cast<Variant>(v), Backend::kEnforcesTextLengths);
        ScopedParamList params;
        ASSERT_EQ(BuildRowInsertParams(params.get(), t, &written[v]), 0);
        int64_t id = 0;
        ASSERT_EQ(db.Db()->Insert(sql.CStr(), sql.length, params.get(), &id), 1)
            << t.name << " variant " << v << ": " << db.Db()->lastErrorText;
        ASSERT_GT(id, 0);
    }
    sql.Release();

    typename RowTraits<Row>::Node* node = nullptr;
    RowList<typename RowTraits<Row>::Node> list;
    // Sorting by the key column returns the rows in insertion order, so that the node at position
    // v can be compared with written[v].
    ASSERT_EQ(SelectAllRows<Row>(db.Db(), (std::string(" ORDER BY ") + t.columns[0].name + ";").c_str(), &list), 3)
        << t.name;
    node = list.first;
    for (int v = 0; v < 3; v++, node = node->next) {
        ASSERT_NE(node, nullptr);
        // Variant 0 was inserted first and has key 1, variant 2 has key 3.
        EXPECT_EQ(FieldText(t, static_cast<Row*>(node), 0), std::to_string(v + 1)) << t.name;
        for (int32_t i = 1; i < t.columnCount; i++)
            EXPECT_EQ(FieldText(t, static_cast<Row*>(node), i), FieldText(t, &written[v], i))
                << t.name << "." << t.columns[i].name << " variant " << v;
        // The written row owns its texts separately from the node that was read, so both sides
        // have to be freed.
        FreeRowFieldStrings(t, &written[v]);
    }
    FreeRowList<Row>(&list);
}

template <class B> class RowsRoundTrip : public hvtest::StoreBackendTest<B> {
};
// Each TYPED_TEST below runs once per back end in this list. Inside a test, TypeParam is the back
// end and supplies the SQL that differs between them.
TYPED_TEST_SUITE(RowsRoundTrip, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(RowsRoundTrip, EveryRowTypeKeepsExtremeValuesThroughTheDatabase)
{
    auto& db = this->Db();
    ASSERT_EQ(db.Store()->CreateSchema(nullptr, nullptr), 0);
    // The schema pass also adds seed rows. They have to go, as RoundTrip expects exactly three
    // rows per table with keys from 1.
    for (const TableDesc& t : kHvTables) ASSERT_TRUE(db.Exec(TypeParam::EmptyTableSql(t.name)));
    // UNIQUE columns cannot hold one value three times: drop the constraint here.
    for (const char* t : {"helvn_s_slastate", "helvn_s_agentgame", "helvn_s_socialmsgid"}) {
        TextBuffer create = {};
        // The normal CREATE statement is built for the dialect of the back end and changed as
        // text, so the rest of the table stays just as the schema pass makes it.
        BuildCreateTableSql(*FindTableDesc(t), TypeParam::kDialect, &create);
        std::string sql(create.CStr());
        create.Release();
        // Removes the first " UNIQUE", which is 7 characters with its leading space. A table in
        // the list above must have such a column: without a match, find returns npos and replace
        // throws std::out_of_range.
        sql.replace(sql.find(" UNIQUE"), 7, "");
        ASSERT_TRUE(db.Exec(std::string("DROP TABLE ") + t + "; " + sql));
    }
// The included file expands this macro once per table entry, so a row type added there is tested
// here without any change to this test.
#define HV_TABLE(Row, table) RoundTrip<Row, TypeParam>(db);
#include "db/hv_tables.def"
}

TYPED_TEST(RowsRoundTrip, ReadersRefuseOtherColumnCountsAndReadNullsAsEmpty)
{
    auto& db = this->Db();
    ASSERT_EQ(db.Store()->CreateSchema(nullptr, nullptr), 0);
    TextBuffer statement = {};
    ScopedParamList none;
    // 24 columns into a 25-column row type: rows counted, nothing appended.
    ASSERT_TRUE(
        db.Exec("INSERT INTO helvn_s_query (qtag, adddate, aid, subject, deptid, priorityid, statusid, "
                "escalationlevel, slalotid, sid, prevsid, lastupdated, updatertype, updaterid, updaterfirstname, "
                "updaterlastname, updateremail, reopencount, rating, ratingtext, openchtype, openchid, qflags, "
                "mergedto) VALUES ('T1', 0, 3000000000, 's', 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, '', '', '', 0, 0, '', "
                "0, 0, 0, 0)"));
    // The select below leaves out the last column, mergedto. A reader that filled the row anyway
    // would leave that field without a value from the database.
    QueryRowList queries;
    AssignCStringToBuffer(&statement,
                          "SELECT qid, qtag, adddate, aid, subject, deptid, priorityid, statusid, "
                          "escalationlevel, slalotid, sid, prevsid, lastupdated, updatertype, updaterid, "
                          "updaterfirstname, updaterlastname, updateremail, reopencount, rating, ratingtext, "
                          "openchtype, openchid, qflags FROM helvn_s_query;");
    // The result still counts the one row that was read, so only the list count tells a caller
    // that no row was taken over.
    EXPECT_EQ(SelectQueryRows(db.Db(), &statement, none.get(), &queries), 1);
    EXPECT_EQ(queries.count, 0);
    // NULL columns read as 0 and empty; a 64-bit id above 2^31 survives.
    LinkTagRowList tags;
    // The columns are matched by position: linkid and linktag receive NULL, and sid receives
    // 3000000000.
    AssignCStringToBuffer(&statement, "SELECT NULL, adddate, NULL, 3000000000 FROM helvn_s_query;");
    EXPECT_EQ(SelectRowsWithRetry<LinkTagRow>(db.Db(), &statement, none.get(), &tags), 1);
    ASSERT_EQ(tags.count, 1);
    EXPECT_EQ(tags.last->linkid, 0u);
    EXPECT_EQ(tags.last->linktag.length, 0);
    // A NULL text leaves the buffer without any allocation, which is why readers such as FieldText
    // check the data pointer first.
    EXPECT_EQ(tags.last->linktag.data, nullptr);
    EXPECT_EQ(tags.last->sid, 3000000000u);
    FreeLinkTagRowList(&tags);
    statement.Release();
}

// The rows of a select sit in shared blocks with their texts; callers still
// remove nodes one by one, move them to other lists, change their texts and copy
// them out, in any order, and the last node to go frees each block (ASan and
// LeakSanitizer watch every step).
TYPED_TEST(RowsRoundTrip, RowsOfOneSelectShareBlocksThatOutliveTheirList)
{
    auto& db = this->Db();
    ASSERT_EQ(db.Store()->CreateSchema(nullptr, nullptr), 0);
    ASSERT_TRUE(db.Exec(TypeParam::EmptyTableSql("helvn_s_linktag")));
    const int kRows = 3000;  // several blocks
    // Sixty characters plus the row number make every text different, so a row that ends up with a
    // neighbour's bytes is noticed.
    std::string tag(60, 't');
    for (int i = 0; i < kRows; i++) {
        ScopedParamList params;
        std::string text = tag + std::to_string(i);
        ParamListAppendNumber(params.get(), ParamKindInt64, 1700000000 + i);
        ParamListAppendCStr(params.get(), text.c_str());
        // sid repeats the number at the end of the text. The expected text can thus be rebuilt
        // from the row alone, whichever list it has moved to.
        ParamListAppendNumber(params.get(), ParamKindUInt64, static_cast<int64_t>(i));
        ASSERT_EQ(db.Db()->Insert("INSERT INTO helvn_s_linktag (adddate, linktag, sid) VALUES (?, ?, ?);", -1,
                                  params.get(), nullptr),
                  1);
    }
    auto expected = [&](const LinkTagRow* row) { return tag + std::to_string(row->sid); };
    LinkTagRowList rows, kept;
    ASSERT_EQ(SelectAllRows<LinkTagRow>(db.Db(), " ORDER BY linkid;", &rows), kRows);
    int placed = 0;
    for (LinkTagRowNode* n = rows.first; n; n = n->next) {
        // Counts the rows that point to a shared block; the check after the loop wants this for
        // all 3000.
        placed += n->rowBlock != nullptr;
        ASSERT_EQ(std::string(n->linktag.CStr()), expected(n));
        // The borrowed flag marks a text whose bytes lie in the block and not in an allocation of
        // its own.
        EXPECT_TRUE(n->linktag.flags & TextBuffer::kBorrowed);
    }
    EXPECT_EQ(placed, kRows);

    // Every third row moves to another list, every third is removed, and the
    // rest have their texts changed in place or grown.
    LinkTagRow copy;
    ClearLinkTagRow(&copy);
    // Taken before the loop below moves the first row away. The copy must not borrow, because it
    // is read again after both lists and their blocks are gone.
    CopyLinkTagRow(&copy, rows.first);
    EXPECT_FALSE(copy.linktag.flags & TextBuffer::kBorrowed);
    int i = 0;
    for (LinkTagRowNode* n = rows.first; n; i++) {
        // Read before anything happens to n: unlinking changes its links and removal frees it.
        LinkTagRowNode* next = n->next;
        // With 3000 rows, 1000 move, 1000 are removed and 1000 stay. Of those that stay, even
        // positions grow and odd ones are replaced: row 2 becomes its old text plus " grown", row
        // 5 becomes "replaced".
        if (i % 3 == 0) {
            RowListUnlink(&rows, n);
            RowListLinkLast(&kept, n);
        } else if (i % 3 == 1) {
            RemoveLinkTagRowNode(&rows, n);
        } else if (i % 2 == 0) {
            n->linktag.AppendCStr(" grown");
        } else {
            AssignCStringToBuffer(&n->linktag, "replaced");
        }
        n = next;
    }
    // 1000 rows left in the first list and 1000 in the other make 2000, which is 3000 less the
    // removed third.
    EXPECT_EQ(rows.count + kept.count, kRows - kRows / 3);
    // "replaced" is 8 characters long, while a grown text has at least 67, so the length tells the
    // two cases apart.
    for (LinkTagRowNode* n = rows.first; n; n = n->next)
        EXPECT_TRUE(n->linktag.length == 8 || std::string(n->linktag.CStr()) == expected(n) + " grown");
    FreeLinkTagRowList(&rows);
    // The moved rows keep their blocks, and their texts, alive.
    for (LinkTagRowNode* n = kept.first; n; n = n->next) ASSERT_EQ(std::string(n->linktag.CStr()), expected(n));
    // The moved rows are the last users of the blocks, so this call has to free the blocks too.
    FreeLinkTagRowList(&kept);
    // The copy owns its texts.
    EXPECT_EQ(std::string(copy.linktag.CStr()), tag + "0");
    FreeLinkTagRowStrings(&copy);

    // Rows appended by hand to a list that holds read rows stay heap rows.
    ASSERT_EQ(SelectAllRows<LinkTagRow>(db.Db(), " WHERE sid < 2;", &rows), 2);
    // The list now holds two rows from a block and one from the heap.
    LinkTagRowNode* own = AppendLinkTagRow(&rows);
    EXPECT_EQ(own->rowBlock, nullptr);
    AssignCStringToBuffer(&own->linktag, "by hand");
    // Cutting three rows to one removes two, so at least one block row goes here. This call and
    // the final free together have to release both kinds correctly.
    TrimRowList<LinkTagRow>(&rows, 1);
    EXPECT_EQ(rows.count, 1);
    FreeLinkTagRowList(&rows);
}

TEST(RowLists, AppendRemoveAndFreeKeepLinksAndCounts)
{
    DeptRowList list;
    DeptRowNode* a = AppendDeptRow(&list);
    EXPECT_EQ(list.first, a);
    EXPECT_EQ(list.last, a);
    EXPECT_EQ(a->previous, nullptr);
    EXPECT_EQ(a->next, nullptr);
    EXPECT_EQ(RowListCount(&list), 1);
    EXPECT_EQ(a->deptid, 0u);
    EXPECT_EQ(a->deptname.data, nullptr);

    DeptRowNode* b = AppendDeptRow(&list);
    DeptRowNode* c = AppendDeptRow(&list);
    AssignCStringToBuffer(&b->deptname, "middle");
    // Positions count from 0, so 2 is the third node. The lookup also fills the cached count,
    // which the removals below depend on.
    ASSERT_EQ(RowListAt(&list, 2), c);
    EXPECT_EQ(list.cachedCount, 3);

    int32_t cached = list.cachedCount;
    // Removing null is refused with 1 and must leave the cache valid, since the list has not
    // changed.
    EXPECT_EQ(RemoveDeptRowNode(&list, nullptr), 1);
    EXPECT_EQ(list.count, 3);
    EXPECT_EQ(list.cachedCount, cached);

    EXPECT_EQ(RemoveDeptRowNode(&list, a), 0);  // the first
    EXPECT_EQ(list.first, b);
    EXPECT_EQ(b->previous, nullptr);
    // A removal sets the cached count to -1. An index kept from before would still lead to the
    // freed node.
    EXPECT_EQ(list.cachedCount, -1);
    EXPECT_EQ(RemoveDeptRowNode(&list, c), 0);  // the last
    EXPECT_EQ(list.last, b);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(DeptRowNext(b), nullptr);
    EXPECT_EQ(RemoveDeptRowNode(&list, b), 0);  // the only one
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(list.count, 0);

    for (int i = 0; i < 4; i++) AssignCStringToBuffer(&AppendDeptRow(&list)->deptdesc, "text");
    // Fills the index cache again, so that the checks after the free show that it is dropped
    // together with the nodes.
    ASSERT_NE(RowListAt(&list, 1), nullptr);
    EXPECT_EQ(FreeDeptRowList(&list), 0);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.indexCache, nullptr);
    EXPECT_EQ(list.cachedCount, -1);
    // Freeing an empty list succeeds, and the list can be filled again afterwards.
    EXPECT_EQ(FreeDeptRowList(&list), 0);
    AppendDeptRow(&list);
    EXPECT_EQ(list.count, 1);
    DestroyDeptRowList(&list);
    EXPECT_EQ(list.count, 0);
}

TEST(RowLists, CopyKeepsBytesAndTheDestinationsPlace)
{
    AttachmentBlockRow source;
    ClearAttachmentBlockRow(&source);
    source.attachblockid = 9;
    source.sequence = 2;
    // The five bytes are a, NUL, b, NUL, c; a copy made with string functions would end after the
    // first.
    source.attachblock.Assign("a\0b\0c", 5);

    AttachmentBlockRowList list;
    AttachmentBlockRowNode* first = AppendAttachmentBlockRow(&list);
    AttachmentBlockRowNode* second = AppendAttachmentBlockRow(&list);
    AssignCStringToBuffer(&first->attachblock, "old content to be replaced");
    CopyAttachmentBlockRow(first, &source);
    EXPECT_EQ(first->attachblockid, 9u);
    EXPECT_EQ(first->sequence, 2u);
    ASSERT_EQ(first->attachblock.length, 5);
    EXPECT_EQ(memcmp(first->attachblock.data, "a\0b\0c", 5), 0);
    // A node is also a row, so it can be the destination of a copy. Only the row's fields may
    // change: if the links were overwritten too, the list would lose its second node.
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(list.first, first);

    AttachmentBlockRow empty;
    ClearAttachmentBlockRow(&empty);
    // Copying an empty row has to clear the old bytes, not leave them in place.
    CopyAttachmentBlockRow(first, &empty);
    EXPECT_EQ(first->attachblock.length, 0);
    // A null on either side must be tolerated.
    CopyAttachmentBlockRow(nullptr, &source);
    CopyAttachmentBlockRow(first, nullptr);

    FreeAttachmentBlockRowStrings(&source);
    FreeAttachmentBlockRowList(&list);
}

TEST(RowLists, AttachmentPartsAndTextItemsUseTheSameMachinery)
{
    AttachmentPartList parts;
    AttachmentPartNode* p = AppendAttachmentPart(&parts);
    AssignCStringToBuffer(&p->filename, "a.png");
    // The terminating byte given here counts as content, so the length has to come through the
    // copy as 5.
    p->content.Assign("\x89PNG\0", 5);
    p->blobid = UINT64_MAX;
    AttachmentPart copy;
    ClearAttachmentPart(&copy);
    CopyAttachmentPart(&copy, p);
    EXPECT_EQ(copy.content.length, 5);
    EXPECT_EQ(copy.blobid, UINT64_MAX);
    EXPECT_STREQ(copy.filename.CStr(), "a.png");
    FreeAttachmentPartStrings(&copy);
    EXPECT_EQ(RemoveAttachmentPartNode(&parts, p), 0);
    EXPECT_EQ(parts.count, 0);
    // Gives the following free a node to release, as the list was empty after the removal.
    AppendAttachmentPart(&parts);
    EXPECT_EQ(FreeAttachmentPartList(&parts), 0);

    TextItemList items;
    TextItemNode* t = AppendTextItem(&items);
    EXPECT_EQ(t->code, 0);
    EXPECT_EQ(t->flag, 0);
    AssignCStringToBuffer(&t->text, "x");
    EXPECT_EQ(FreeTextItemList(&items), 0);
    EXPECT_EQ(items.first, nullptr);
}

TEST(RowLists, NodeAllocationFailureIsFatalNotANullNode)
{
    // The call runs in a child process, which has to end with this message on its error output.
    // Code that appends rows relies on this and need not check for a null node.
    EXPECT_DEATH(RowNodeAllocationFailed("QueryRow", 512), "out of memory for a QueryRow list node");
}

}  // namespace
