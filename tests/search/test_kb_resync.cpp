// The knowledge-base resync step of the indexer on a SQLite file: nothing to
// do, a check that matches, the reasons for a rebuild, a build of no
// articles, an article saved during every build, and articles that stay
// unreadable.
#include <gtest/gtest.h>

#include "db/hv_support_store.h"
#include "search/hv_feed_host.h"
#include "search/hv_kb_index.h"
#include "search/hv_kb_resync.h"
#include "search/hv_knowledge_cache.h"
#include "search/hv_searches.h"
#include "tests/search/hv_search_store_test.h"
#include "tests/support/hv_stdout_capture.h"

namespace {

const char kMatches[] = "it matches";
const char kBuilt[] = "Search: the knowledge-base index was built from the database in the background with ";

class KbResync : public hvtest::SearchStoreTest<hvtest::SqliteBackend> {
protected:
    void SetUp() override
    {
        hvtest::SearchStoreTest<hvtest::SqliteBackend>::SetUp();
        InitSearchService(&service);
        KbWriteCount.store(0);
        KbResyncFailures.store(0);
        hvtest::SinkLines::Start();
    }
    void TearDown() override
    {
        KbBackgroundTask.store(0);
        SetLogSink(nullptr);
        DestroySearchService(&service);
        hvtest::SearchStoreTest<hvtest::SqliteBackend>::TearDown();
    }
    std::string Folder() { return DataFolderItemPath(HV_KB_INDEX_FOLDER); }
    SearchService service;
};

TEST_F(KbResync, TaskTableFromNothingToDoToRebuild)
{
    hvtest::StdoutCapture out;
    hv_search_feedhost host(&service, Store());
    KbBackgroundTask.store(0);
    Faults().Add(hvtest::SelectFault(1, 100));  // a read would fail and say so
    ResyncKbIndex(&host);
    Faults().Clear();
    EXPECT_EQ("", out.Text());

    // Task 1 with no articles: an empty index and a mark of count 0.
    KbBackgroundTask.store(1);
    ResyncKbIndex(&host);
    EXPECT_EQ(1u, out.LinesWith(std::string(kBuilt) + "0 article documents").size());
    EXPECT_EQ(0, KbBackgroundTask.load());
    EXPECT_EQ(kSearchIndexReady, service.kbIndexState.load());
    KBSyncMark mark;
    ASSERT_EQ(2, ReadKBSyncMark(Folder().c_str(), &mark));
    EXPECT_EQ(0u, mark.count);
    EXPECT_EQ(0u, mark.maxkbid);

    AddArticle("Printer", "Turn it off and on", 0, 0, 50);
    AddArticle("Toner", "Shake it", 0, 0, 60);
    KbBackgroundTask.store(1);
    ResyncKbIndex(&host);
    EXPECT_EQ(1u, out.LinesWith(std::string(kBuilt) + "2 article documents").size());

    // Task 2 against a matching record: no rebuild.
    KbBackgroundTask.store(2);
    ResyncKbIndex(&host);
    EXPECT_EQ(1u, out.LinesWith(kMatches).size());
    EXPECT_EQ(1, hvtest::SinkLines::Count(kMatches));
    EXPECT_EQ(2u, out.LinesWith(kBuilt).size());  // not rebuilt
    EXPECT_EQ(2u, service.KbFingerprintMap.size());
    EXPECT_EQ(0, KbBackgroundTask.load());

    struct Case {
        const char* reason;
        void (*arrange)(const std::string& folder);
    } cases[] = {
        {"articles were changed meanwhile", [](const std::string&) { KbWriteCount.store(1); }},
        {"it was made with a different text format",
         [](const std::string& folder) {
             KbWriteCount.store(0);
             const char* const keys[] = {"count", "maxkbid", "sumlu", "sumkblu"};
             KBSyncMark now;
             ReadKBSyncMark(folder.c_str(), &now);
             uint64_t values[] = {now.count, now.maxkbid, now.sumlu, now.sumkblu};
             std::string why;
             WriteMarkFile((folder + "/" HV_KB_SYNC_MARK_FILE).c_str(), HV_KB_SYNC_MARK_FILE, keys, 4, values, &why, 1);
         }},
        {"no record of its last update",
         [](const std::string& folder) { unlink((folder + "/" HV_KB_SYNC_MARK_FILE).c_str()); }},
    };
    for (const Case& c : cases) {
        c.arrange(Folder());
        size_t builds = out.LinesWith(kBuilt).size();
        KbBackgroundTask.store(2);
        ResyncKbIndex(&host);
        EXPECT_EQ(1u, out.LinesWith(std::string("does not match the database (") + c.reason + ")").size()) << c.reason;
        EXPECT_EQ(builds + 1, out.LinesWith(kBuilt).size()) << c.reason;
        EXPECT_EQ(0, KbBackgroundTask.load()) << c.reason;
    }
    KbWriteCount.store(0);
}

TEST_F(KbResync, UnreadableArticlesTenCyclesOneLineNoLog)
{
    hvtest::StdoutCapture out;
    hv_search_feedhost host(&service, Store());
    KbBackgroundTask.store(2);
    Faults().Add(hvtest::SelectFault(1, 1000));
    for (int cycle = 0; cycle < 10; cycle++) ResyncKbIndex(&host);
    Faults().Clear();
    EXPECT_EQ(1u, out.LinesWith("knowledge-base articles still could not be read").size());
    EXPECT_EQ(0, hvtest::SinkLines::Count("knowledge-base articles"));
    EXPECT_EQ(2, KbBackgroundTask.load());
}

// An article saved during every build (through the store's save path, right
// after the step noted the save count): each build is overtaken and done again
// in the next cycle; the fifth drops the task, leaves the index marked stale
// without a record (the next start rebuilds), and holds the last saved text.
TEST_F(KbResync, ArticleSavedDuringEveryBuildFiveBuildsThenStale)
{
    hvtest::StdoutCapture out;
    AddArticle("Printer", "Turn it off and on", 0, 0, 50);
    AddArticle("Toner", "Shake it", 0, 0, 60);
    hv_search_feedhost host(&service, Store());
    Store()->searchService = &service;
    IndexKBArticleFunc before = IndexKBArticleTarget.exchange(&IndexKBArticleInIndex);
    service.kbIndexState.exchange(kSearchIndexBuilding);  // a start that left the build to the indexer
    int saves = 0;
    hvtest::FaultRule save;
    save.kind = hvtest::FaultKind::Select;
    save.sqlPrefix = "SELECT kbid";  // the resync's article read
    save.times = 0;
    save.action = hvtest::FaultAction::CallbackFirst;
    save.callback = [&] {
        saves++;
        KBArticleRow row;
        ClearKBArticleRow(&row);
        ASSERT_EQ(1, Store()->ReadKBArticleById(1, &row));
        std::string content = "round" + std::to_string(saves);
        row.content.Assign(content.data(), (int32_t)content.size());
        row.lastupdated = 100 + saves;
        EXPECT_EQ(1, Store()->UpdateKBArticle(&row));
        Store()->ReindexKBArticle(1);
        FreeKBArticleRowStrings(&row);
    };
    Faults().Add(save);
    KbBackgroundTask.store(1);
    for (int cycle = 1; cycle <= 5; cycle++) {
        ResyncKbIndex(&host);
        EXPECT_EQ(cycle, saves);
        EXPECT_EQ(cycle < 5 ? 1 : 0, KbBackgroundTask.load()) << cycle;
        EXPECT_EQ(cycle < 5 ? cycle : 0, KbResyncFailures.load()) << cycle;
        EXPECT_EQ(1, service.KbIndexStale.load()) << cycle;
        EXPECT_EQ(kSearchIndexReady, service.kbIndexState.load()) << cycle;
    }
    ResyncKbIndex(&host);  // the task was dropped: nothing is read
    Faults().Clear();
    IndexKBArticleTarget.store(before);
    Store()->searchService = nullptr;
    EXPECT_EQ(5, saves);
    EXPECT_EQ(out.LinesWith(kBuilt), (std::vector<std::string>{std::string(kBuilt) + "2 article documents"}));
    EXPECT_EQ(1, hvtest::SinkLines::Count(kBuilt));
    KBSyncMark mark;
    EXPECT_NE(2, ReadKBSyncMark(Folder().c_str(), &mark));
    SearchHitList hits;
    ASSERT_EQ(1, SearchKB(&service, "round5", 1, 10, &hits));
    EXPECT_EQ(1u, hits.first->id);
}

}  // namespace
