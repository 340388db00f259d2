// The SQLite back end keeps prepared statements for reuse: a kept statement is
// reset with its values cleared after every use, so a later use never sees an
// earlier value and no read stays open; a statement of the same text run from
// inside a row callback gets its own; past the cache's size the least recently
// used one goes and every text still runs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "db/hv_dbu.h"
#include "db/hv_param_list.h"
#include "db/hv_sqlite_backend.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

int CollectFirstColumn(void* context, void* rowSource, int32_t, int32_t)
{
    auto* statement = static_cast<sqlite3_stmt*>(rowSource);
    const unsigned char* text = sqlite3_column_text(statement, 0);
    static_cast<std::vector<std::string>*>(context)->push_back(text ? (const char*)text : "NULL");
    return 0;
}

class SqliteStatementCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = std::make_unique<CDBU>(DBBackEndSQLite);
        ASSERT_EQ(0, db->Connect(folder.File("cache.db").c_str())) << db->lastErrorText;
        ASSERT_EQ(0, db->Update("CREATE TABLE t (id INTEGER PRIMARY KEY, txt TEXT)", -1, nullptr, nullptr));
        for (const char* v : {"a", "b", "c"}) {
            ScopedParamList params;
            ParamListAppendCStr(&params.list, v);
            ASSERT_EQ(1, db->Insert("INSERT INTO t (txt) VALUES (?)", -1, &params.list, nullptr));
        }
    }
    std::vector<std::string> SelectWhere(const char* sql, const char* value)
    {
        std::vector<std::string> rows;
        ScopedParamList params;
        if (value) ParamListAppendCStr(&params.list, value);
        EXPECT_LE(0, db->Select(sql, -1, value ? &params.list : nullptr, CollectFirstColumn, &rows));
        return rows;
    }
    hvtest::DbuTestFolder folder;
    std::unique_ptr<CDBU> db;
};

TEST_F(SqliteStatementCache, ReusedStatementTakesEachUsesOwnValues)
{
    const char sql[] = "SELECT txt FROM t WHERE txt = ?";
    EXPECT_EQ(std::vector<std::string>{"a"}, SelectWhere(sql, "a"));
    EXPECT_EQ(std::vector<std::string>{"c"}, SelectWhere(sql, "c"));
    EXPECT_TRUE(SelectWhere(sql, "zz").empty());
    // Without values a kept statement with a marker runs nothing: its earlier
    // value was cleared rather than reused.
    std::vector<std::string> rows;
    EXPECT_EQ(-1, db->Select(sql, -1, nullptr, CollectFirstColumn, &rows));
    EXPECT_TRUE(rows.empty());
}

struct Nested {
    CDBU* db;
    std::vector<std::string> inner;
    int outerRows = 0;
};

int RunSameTextInside(void* context, void* rowSource, int32_t, int32_t)
{
    auto* nested = static_cast<Nested*>(context);
    nested->outerRows++;
    ScopedParamList params;
    ParamListAppendCStr(&params.list, "b");
    nested->db->Select("SELECT txt FROM t WHERE txt >= ? ORDER BY txt", -1, &params.list, CollectFirstColumn,
                       &nested->inner);
    return 0;
}

TEST_F(SqliteStatementCache, SameTextInsideARowCallbackGetsItsOwnStatement)
{
    Nested nested{db.get()};
    ScopedParamList params;
    ParamListAppendCStr(&params.list, "a");
    ASSERT_EQ(
        3, db->Select("SELECT txt FROM t WHERE txt >= ? ORDER BY txt", -1, &params.list, RunSameTextInside, &nested));
    EXPECT_EQ(3, nested.outerRows);
    EXPECT_EQ((std::vector<std::string>{"b", "c", "b", "c", "b", "c"}), nested.inner);
    // The kept statement is free again and still right.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}),
              SelectWhere("SELECT txt FROM t WHERE txt >= ? ORDER BY txt", "a"));
}

TEST_F(SqliteStatementCache, NoReadStaysOpenAfterAStatement)
{
    EXPECT_EQ(1u, SelectWhere("SELECT txt FROM t WHERE txt = ?", "a").size());
    // A statement still reading would make the table locked for DROP.
    ASSERT_LE(0, db->Update("CREATE TABLE u (x)", -1, nullptr, nullptr));
    EXPECT_EQ(0u, SelectWhere("SELECT x FROM u", nullptr).size());
    EXPECT_LE(0, db->Update("DROP TABLE u", -1, nullptr, nullptr)) << db->lastErrorText;
    // A kept statement over a dropped table fails cleanly; made again, it runs.
    std::vector<std::string> rows;
    EXPECT_EQ(-1, db->Select("SELECT x FROM u", -1, nullptr, CollectFirstColumn, &rows));
    ASSERT_LE(0, db->Update("CREATE TABLE u (x)", -1, nullptr, nullptr));
    ASSERT_EQ(1, db->Insert("INSERT INTO u (x) VALUES (7)", -1, nullptr, nullptr));
    EXPECT_EQ(std::vector<std::string>{"7"}, SelectWhere("SELECT x FROM u", nullptr));
}

TEST_F(SqliteStatementCache, MoreTextsThanTheCacheHoldsAllRunAndCloseCleanly)
{
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < HV_SQLITE_STATEMENT_CACHE_SIZE * 2 + 5; i++) {
            std::string sql = "SELECT txt FROM t WHERE id = " + std::to_string(i % 3 + 1) + " AND " +
                              std::to_string(i) + " = " + std::to_string(i);
            std::vector<std::string> rows;
            ASSERT_EQ(1, db->Select(sql.c_str(), -1, nullptr, CollectFirstColumn, &rows)) << sql;
            EXPECT_EQ(std::string(1, (char)('a' + i % 3)), rows[0]);
        }
    EXPECT_EQ(0, db->Disconnect());
    // Reopened, the connection prepares afresh.
    ASSERT_EQ(0, db->Connect(folder.File("cache.db").c_str()));
    EXPECT_EQ(std::vector<std::string>{"b"}, SelectWhere("SELECT txt FROM t WHERE txt = ?", "b"));
}

}  // namespace
