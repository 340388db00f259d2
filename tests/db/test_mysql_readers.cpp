// MySQL/MariaDB row readers against a private MariaDB server: the reader rule on
// literal results (limits, NULL, empty, NUL bytes, column count), and a round
// trip of one row through every table of the description, created with its
// MySQL/MariaDB CREATE text and filled to the limits of its column types.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "db/hv_dbu.h"
#include "db/hv_param_builders.h"
#include "db/hv_row_types.h"
#include "db/hv_schema_sql.h"
#include "db/hv_select_retry.h"
#include "db/mysql/hv_mysql_backend.h"
#include "db/mysql/hv_mysql_readers.h"
#include "tests/support/hv_mariadb_server.h"

namespace {

// Returns the object whether or not the connection succeeded. The result of Connect is not looked
// at here, so the caller has to test the handle, as SetUp does. The port, account and database go
// into the object first because Connect itself is given only the host.
std::unique_ptr<CDBU> Connected(const hvtest::MariaDbSettings& s)
{
    std::unique_ptr<CDBU> db(new CDBU(DBBackEndMySQL));
    db->port = s.port;
    CopyServerAddress(db->userName, s.user.c_str());
    CopyServerAddress(db->password, s.password.c_str());
    CopyServerAddress(db->databaseName, s.database.c_str());
    db->repairUtf8 = 1;
    db->Connect(s.host.c_str());
    return db;
}

// Copies by stored length instead of stopping at the first NUL, so texts with embedded NUL bytes
// compare in full. Null data also yields an empty string, so a test that must tell missing storage
// from empty storage has to look at data itself.
std::string Text(const TextBuffer& t)
{
    return t.data ? std::string(t.data, static_cast<size_t>(t.length)) : "";
}

// googletest builds a new fixture object for each test, so each one opens its own connection, and
// db_ deletes it when the fixture goes away.
class MySQLReaders : public ::testing::Test {
protected:
    void SetUp() override
    {
        HV_SHARED_MARIADB_OR_SKIP(settings);
        db_ = Connected(*settings);
        // A fatal failure in SetUp keeps the test body from running, so the bodies use db_ without
        // checking the connection again.
        ASSERT_NE(MySQLStateOf(*db_)->handle, nullptr) << db_->lastErrorText;
    }
    std::unique_ptr<CDBU> db_;
};

// AskerRow has fields of all five kinds: UIiTTTTiu.
TEST_F(MySQLReaders, FieldsArriveWholeInTheirWidthAndSignedness)
{
    AskerRowList list;
    // Columns reach the fields by position, not by name. The integers are the extremes of the
    // 64-bit and 32-bit fields, so a reader with the wrong width or sign would change them.
    const char* sql = "SELECT CAST(18446744073709551615 AS UNSIGNED), -9223372036854775808, -2147483648, "
                      "CONCAT('a', CHAR(0 USING utf8mb4), 'b'), _utf8mb4 x'F09F9880', '', NULL, 2147483647, 4294967295";
    ASSERT_EQ(db_->Select(sql, -1, nullptr, &ReadAskerRow_mysql, &list), 1) << db_->lastErrorText;
    ASSERT_EQ(list.count, 1);
    AskerRow* r = list.first;
    EXPECT_EQ(r->aid, 18446744073709551615ull);
    EXPECT_EQ(r->adddate, INT64_MIN);
    EXPECT_EQ(r->isnotactive, INT32_MIN);
    // The explicit length 3 is needed: built from the literal alone, the expected string would end
    // at the NUL and be just "a".
    EXPECT_EQ(Text(r->firstname), std::string("a\0b", 3));
    ASSERT_NE(r->firstname.data, nullptr);
    EXPECT_EQ(r->firstname.data[3], '\0');  // a NUL follows the last byte
    EXPECT_EQ(Text(r->lastname), "\xF0\x9F\x98\x80");
    EXPECT_EQ(r->displayorder, INT32_MAX);
    EXPECT_EQ(r->aflags, 4294967295u);
    // An empty text and a NULL give the same field: empty, without storage.
    for (const TextBuffer* t : {&r->adesc, &r->loginemail}) {
        EXPECT_EQ(t->length, 0);
        EXPECT_EQ(t->data, nullptr);
    }
    FreeAskerRowList(&list);
}

// Rows a and b are NULL in opposite text columns, and c is NULL everywhere except its key. A value
// left over from the previous row would therefore show up in the next one, and a NULL that cleared
// shared storage would damage the row before it.
TEST_F(MySQLReaders, ANullInOneRowLeavesTheNextRowsValueAlone)
{
    AskerRowList list;
    // UNION ALL promises no row order, so the ORDER BY is what lets the checks treat the first,
    // second and third nodes as keys 1, 2 and 3.
    const char* sql = "SELECT 1, NULL, NULL, NULL, 'x', 'y', 'z', NULL, NULL "
                      "UNION ALL SELECT 2, 5, -6, 'second', NULL, NULL, NULL, 7, 8 "
                      "UNION ALL SELECT 3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL ORDER BY 1";
    ASSERT_EQ(db_->Select(sql, -1, nullptr, &ReadAskerRow_mysql, &list), 3) << db_->lastErrorText;
    ASSERT_EQ(list.count, 3);
    AskerRowNode* a = list.first;
    AskerRowNode* b = a->next;
    AskerRowNode* c = b->next;
    EXPECT_EQ(a->adddate, 0);
    EXPECT_EQ(Text(a->firstname), "");
    EXPECT_EQ(Text(a->lastname), "x");
    EXPECT_EQ(b->adddate, 5);
    EXPECT_EQ(b->isnotactive, -6);
    EXPECT_EQ(Text(b->firstname), "second");
    EXPECT_EQ(Text(b->lastname), "");
    EXPECT_EQ(b->aflags, 8u);
    EXPECT_EQ(c->aid, 3u);
    EXPECT_EQ(c->adddate, 0);
    EXPECT_EQ(Text(c->firstname), "");  // the binding still points at b's storage: untouched
    EXPECT_EQ(Text(b->firstname), "second");
    FreeAskerRowList(&list);
}

TEST_F(MySQLReaders, AnotherColumnCountAddsNoRowAndIsNoFailure)
{
    // AskerRow takes nine columns; these results miss that by one on either side.
    for (const char* sql : {"SELECT 1, 2, 3, 4, 5, 6, 7, 8", "SELECT 1, 2, 3, 4, 5, 6, 7, 8, 9, 10"}) {
        AskerRowList list;
        // Select still returns 1, the number of rows in the result, although the reader added
        // nothing. The return value alone does not prove that the list has a row.
        EXPECT_EQ(db_->Select(sql, -1, nullptr, &ReadAskerRow_mysql, &list), 1) << sql;
        EXPECT_EQ(list.count, 0) << sql;
        EXPECT_EQ(list.first, nullptr);
    }
}

// Distinct values at the limits of each column type; texts of exactly their
// declared length in four-byte characters, long texts and blobs with NUL bytes.
void FillRow(const TableDesc& t, void* row)
{
    // Column 0 is the key the server generates, so filling starts at 1. RoundTrip checks the key
    // separately.
    for (int32_t c = 1; c < t.columnCount; ++c) {
        const ColumnDesc& col = t.columns[c];
        void* f = FieldAt(row, col);
        switch (col.type) {
        // Subtracting the column index keeps neighbours apart: column 1 gets 18446744073709551614
        // and column 2 gets 18446744073709551613, so two swapped columns are noticed.
        case ColumnTypeU64: *static_cast<uint64_t*>(f) = 18446744073709551615ull - c; break;
        case ColumnTypeI64: *static_cast<int64_t*>(f) = INT64_MIN + c; break;
        case ColumnTypeU32: *static_cast<uint32_t*>(f) = 4294967295u - c; break;
        case ColumnTypeI32: *static_cast<int32_t*>(f) = INT32_MIN + c; break;
        case ColumnTypeText: {
            std::string s;
            // The declared length counts characters, not bytes. A column of length 50 gets 50
            // four-byte characters, 200 bytes in all.
            for (int32_t i = 0; i < col.length; ++i) s += "\xF0\x9F\x98\x80";
            static_cast<TextBuffer*>(f)->Assign(s.data(), static_cast<int32_t>(s.size()));
            break;
        }
        case ColumnTypeAscii: {
            std::string s(static_cast<size_t>(col.length), static_cast<char>('a' + c % 26));
            static_cast<TextBuffer*>(f)->Assign(s.data(), static_cast<int32_t>(s.size()));
            break;
        }
        case ColumnTypeLongText:
        case ColumnTypeAsciiLong: {
            // The length 3 keeps the leading NUL in the middle piece. The 70000 letters push the
            // value past 65535 bytes, the most a plain TEXT column holds, and the column name
            // makes each value different.
            std::string s = std::string(col.name) + std::string("\0\xC3\xA9", 3) + std::string(70000, 'L');
            static_cast<TextBuffer*>(f)->Assign(s.data(), static_cast<int32_t>(s.size()));
            break;
        }
        case ColumnTypeBlob: {
            std::string s;
            // 1000 bytes run through all 256 byte values more than three times, including NUL and
            // sequences that are not valid UTF-8.
            for (int i = 0; i < 1000; ++i) s += static_cast<char>(i % 256);
            static_cast<TextBuffer*>(f)->Assign(s.data(), static_cast<int32_t>(s.size()));
            break;
        }
        default: break;
        }
    }
}

// Compares by field kind, since several column types share one kind of storage. Integers are
// compared as raw bytes of their width, texts by length and content. Column 0 is left out because
// the wanted row never receives the generated key.
void ExpectSameFields(const TableDesc& t, const void* want, const void* got)
{
    for (int32_t c = 1; c < t.columnCount; ++c) {
        const ColumnDesc& col = t.columns[c];
        const void* w = FieldAt(want, col);
        const void* g = FieldAt(got, col);
        switch (FieldKindOf(col.type)) {
        case FieldKindU64:
        case FieldKindI64: EXPECT_EQ(memcmp(w, g, 8), 0) << t.name << "." << col.name; break;
        case FieldKindU32:
        case FieldKindI32: EXPECT_EQ(memcmp(w, g, 4), 0) << t.name << "." << col.name; break;
        case FieldKindText:
            EXPECT_EQ(Text(*static_cast<const TextBuffer*>(w)), Text(*static_cast<const TextBuffer*>(g)))
                << t.name << "." << col.name;
            break;
        }
    }
}

// An ASSERT here returns from this function only, so the remaining tables still run after one has
// failed.
template <class Row> void RoundTrip(CDBU* db)
{
    using Node = typename RowTraits<Row>::Node;
    const TableDesc& t = TableDescOf<Row>();
    TextBuffer create{}, exists{}, insert{}, select{};
    BuildCreateTableSql(t, SqlDialectMySql, &create);
    BuildTableExistsSql(t.name, SqlDialectMySql, &exists);
    BuildRowInsertSql(t, &insert);
    BuildRowSelectSql(t, &select);
    EXPECT_EQ(db->CreateTableIfMissing(create.CStr(), -1, exists.CStr(), -1), 0) << t.name << ": " << db->lastErrorText;

    Row want{};
    FillRow(t, &want);
    ScopedParamList params;
    ASSERT_EQ(BuildRowInsertParams(params.get(), t, &want), 0);
    int64_t id = 0;
    EXPECT_EQ(db->Insert(insert.CStr(), -1, params.get(), &id), 1) << t.name << ": " << db->lastErrorText;
    EXPECT_GT(id, 0) << t.name;

    RowList<Node> list;
    EXPECT_EQ(db->Select(select.CStr(), -1, nullptr, MySQLRowReader<Row>(), &list), 1) << t.name;
    // Must be fatal, since the lines below dereference list.first.
    ASSERT_EQ(list.count, 1) << t.name;
    const Row* got = list.first;
    // The key is read at its own width; reading eight bytes from a 32-bit field would take in
    // whatever lies next to it.
    if (FieldKindOf(t.columns[0].type) == FieldKindU64)
        EXPECT_EQ(*static_cast<const uint64_t*>(FieldAt(got, t.columns[0])), static_cast<uint64_t>(id)) << t.name;
    else
        EXPECT_EQ(*static_cast<const uint32_t*>(FieldAt(got, t.columns[0])), static_cast<uint32_t>(id)) << t.name;
    ExpectSameFields(t, &want, got);

    // The select layer reads through the registered reader as well.
    RowList<Node> viaLayer;
    EXPECT_EQ(SelectAllRows<Row>(db, ";", &viaLayer), 1) << t.name;
    // The count check above is not fatal, so this guard avoids a null row while still letting the
    // cleanup below run.
    if (viaLayer.count == 1) ExpectSameFields(t, &want, viaLayer.first);

    FreeRowList<Row>(&list);
    FreeRowList<Row>(&viaLayer);
    // The texts in want were allocated by FillRow and belong to no list, so freeing the lists does
    // not release them.
    FreeRowFieldStrings(t, &want);
    create.Release();
    exists.Release();
    insert.Release();
    select.Release();
}

TEST_F(MySQLReaders, EveryTableRoundTripsOneRowAtTheLimitsOfItsColumns)
{
// The included list expands this macro once per table, so a table added there is tested too. A
// column type that FillRow does not handle keeps its zero value.
#define HV_TABLE(Row, table) RoundTrip<Row>(db_.get());
#include "db/hv_tables.def"
}

// Callers read computed columns through ordinary readers by position.
TEST_F(MySQLReaders, ComputedColumnsFillTheFieldsByPosition)
{
    ASSERT_EQ(db_->Update("CREATE TABLE hvt_blocks (attachblockid BIGINT UNSIGNED NOT NULL PRIMARY KEY AUTO_INCREMENT, "
                          "attachid BIGINT UNSIGNED NOT NULL, sequence INT UNSIGNED NOT NULL, "
                          "attachblock MEDIUMBLOB NOT NULL)",
                          -1, nullptr, nullptr),
              0);
    ScopedParamList p;
    ParamListAppendNumber(p.get(), ParamKindUInt64, 77);
    ParamListAppendNumber(p.get(), ParamKindUInt32, 1);
    // The length is passed explicitly because the value starts and ends with NUL bytes.
    ParamListAppendBytes(p.get(), ParamKindBinary, "\0\0x\0", 4);
    ASSERT_EQ(
        db_->Insert("INSERT INTO hvt_blocks (attachid, sequence, attachblock) VALUES (?, ?, ?)", -1, p.get(), nullptr),
        1);
    AttachmentBlockRowList lengths;
    ScopedParamList key;
    ParamListAppendNumber(key.get(), ParamKindUInt64, 77);
    // LENGTH lands in attachblockid, the first field, which is why that field is expected to be 4
    // and not the row's key. The empty literal fills the blob's place, so the content itself is
    // not fetched.
    ASSERT_EQ(db_->Select("SELECT LENGTH(attachblock), attachid, sequence, '' FROM hvt_blocks WHERE attachid = ? "
                          "ORDER BY sequence;",
                          -1, key.get(), &ReadAttachmentBlockRow_mysql, &lengths),
              1);
    ASSERT_EQ(lengths.count, 1);
    EXPECT_EQ(lengths.first->attachblockid, 4u);
    EXPECT_EQ(lengths.first->attachid, 77u);
    EXPECT_EQ(lengths.first->attachblock.length, 0);
    FreeAttachmentBlockRowList(&lengths);

    QueryListenerRowList signature;
    // No row has attachid 0, yet an aggregate without GROUP BY still returns one row. The subquery
    // has its own FROM without that filter, so it sees the inserted block and gives its key, 1.
    ASSERT_EQ(db_->Select("SELECT COUNT(*), MAX(sequence), MAX(attachid), (SELECT MAX(attachblockid) FROM hvt_blocks) "
                          "FROM hvt_blocks WHERE attachid = 0;",
                          -1, nullptr, &ReadQueryListenerRow_mysql, &signature),
              1);
    ASSERT_EQ(signature.count, 1);
    EXPECT_EQ(signature.first->qlid, 0u);    // COUNT(*) of no rows
    EXPECT_EQ(signature.first->adddate, 0);  // MAX of no rows is NULL
    EXPECT_EQ(signature.first->aid, 1u);
    FreeQueryListenerRowList(&signature);
}

}  // namespace
