// Ticket searches on real index folders built through the adapter: one hit per
// ticket with its best score, the 1,000-hit cap, the widening passes counted
// at the adapter, no hits while building, no lock taken for an empty query,
// an engine failure that gives its line and -1, and a damaged index that is
// turned to building and marked to be made anew.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "search/hv_search_engine.h"
#include "search/hv_search_service.h"
#include "search/hv_searches.h"
#include "tests/search/hv_index_damage.h"
#include "tests/search/hv_search_test_env.h"
#include "tests/support/hv_stdout_capture.h"

namespace {

std::vector<int> g_passes;
void CountPass(int maxResults)
{
    g_passes.push_back(maxResults);
}

// A service over an index folder the test fills; ready without a start.
struct ReadyTickets {
    hvtest::SearchDataFolder data;
    SearchService service;
    template <typename Add> explicit ReadyTickets(Add add)
    {
        InitSearchService(&service);
        hvtest::BuildTicketIndex(data.File("hvtindex"), 1, 1, 1, add);
        service.ticketIndexState.exchange(kSearchIndexReady);
    }
    ~ReadyTickets() { DestroySearchService(&service); }
};

TEST(SearchTickets, OneHitPerTicketWithItsBestScore)
{
    ReadyTickets t([](SearchIndexEnvironment* env) {
        for (int i = 1; i <= 30; i++) {
            std::string text = "printer";
            for (int k = 0; k < i; k++) text += " filler";  // longer texts score lower
            hvtest::AddMessageDoc(env, (uint64_t)i, 42, text);
        }
        hvtest::AddMessageDoc(env, 31, 43, "printer toner printer");
        hvtest::AddMessageDoc(env, 32, 0, "printer");  // no ticket: never a hit
    });
    SearchHitList hits;
    ASSERT_EQ(2, SearchTickets(&t.service, "printer", 10, &hits));
    // The best score of ticket 42 is that of its best document.
    SearchIndexReader reader;
    SearchEngineError error;
    ASSERT_EQ(0, reader.Open(t.data.File("hvtindex").c_str(), kTicketForwardFields, &error));
    std::vector<SearchEngineHit> raw;
    ASSERT_EQ(0, reader.RunQuery("#combine( printer )", 100, &raw, &error));
    double best42 = 0;
    for (auto& h : raw) {
        std::string qid;
        reader.ReadValue(h.document, "qid", &qid, &error);
        if (qid == "42" && h.score > best42) best42 = h.score;
    }
    for (SearchHit* h = hits.first; h; h = h->next)
        if (h->id == 42) EXPECT_DOUBLE_EQ(best42, h->score);
    EXPECT_GE(hits.first->score, hits.last->score);

    // Building, or punctuation only: no hits.
    EXPECT_EQ(0, SearchTickets(&t.service, "!!! ...", 10, &hits));
    t.service.ticketIndexState.exchange(kSearchIndexBuilding);
    EXPECT_EQ(0, SearchTickets(&t.service, "printer", 10, &hits));
    EXPECT_EQ(0, hits.count);
}

TEST(SearchTickets, PunctuationReturnsWithoutWaitingForAWriter)
{
    ReadyTickets t([](SearchIndexEnvironment* env) { hvtest::AddMessageDoc(env, 1, 1, "printer"); });
    t.service.ticketLock.LockWrite();
    auto searched = std::async(std::launch::async, [&] {
        SearchHitList hits;
        return SearchTickets(&t.service, "?!", 10, &hits);
    });
    bool returned = searched.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    t.service.ticketLock.UnlockWrite();
    EXPECT_TRUE(returned);
    EXPECT_EQ(0, searched.get());
}

TEST(SearchTickets, AtMostAThousandHits)
{
    ReadyTickets t([](SearchIndexEnvironment* env) {
        for (uint64_t i = 1; i <= 1100; i++) hvtest::AddMessageDoc(env, i, i, "printer");
    });
    SearchHitList hits;
    EXPECT_EQ(1000, SearchTickets(&t.service, "printer", 2000, &hits));
}

TEST(SearchTickets, FewTicketsWidenThePasses)
{
    ReadyTickets t([](SearchIndexEnvironment* env) {
        for (uint64_t i = 1; i <= 21000; i++) hvtest::AddMessageDoc(env, i, 1 + i % 7, "printer");
    });
    g_passes.clear();
    SetSearchQueryObserver(&CountPass);
    SearchHitList hits;
    EXPECT_EQ(7, SearchTickets(&t.service, "printer", 500, &hits));
    SetSearchQueryObserver(nullptr);
    EXPECT_EQ((std::vector<int>{3000, 12000, 20000}), g_passes);
}

TEST(SearchTickets, AnEngineFailureGivesItsLineAndNoHits)
{
    hvtest::SearchDataFolder data;
    SearchService service;
    InitSearchService(&service);
    service.ticketIndexState.exchange(kSearchIndexReady);  // but there is no index
    hvtest::StdoutCapture out;
    SearchHitList hits;
    EXPECT_EQ(-1, SearchTickets(&service, "printer", 10, &hits));
    EXPECT_EQ(1u, out.LinesWith("Search: SearchTickets failed: ").size());
    // A missing index is no damage: nothing is to be made anew.
    EXPECT_EQ(kSearchIndexReady, service.ticketIndexState.load());
    EXPECT_EQ(0, service.ticketIndexDamaged.load());
    service.kbIndexState.exchange(kSearchIndexReady);
    EXPECT_EQ(0, SearchKB(&service, "printer", 1, 10, &hits));
    EXPECT_EQ(1u, out.LinesWith("Search: SearchKB failed: ").size());
    // The locks were let go.
    EXPECT_TRUE(service.ticketLock.TryLockWrite());
    service.ticketLock.UnlockWrite();
    EXPECT_TRUE(service.kbLock.TryLockWrite());
    service.kbLock.UnlockWrite();
    DestroySearchService(&service);
}

// A page of the posting lists found damaged while the index is ready: the
// search fails (never "no hits"), the index turns to building with its
// rebuild request written and one logged line, and the indexer is woken to
// make it anew; later searches find it building.
TEST(SearchTickets, DamagedIndexTurnsToBuildingAndIsMarkedForARebuild)
{
    ReadyTickets t([](SearchIndexEnvironment* env) {
        for (uint64_t i = 1; i <= 300; i++) hvtest::AddMessageDoc(env, i, i, "printer toner jam " + std::to_string(i));
    });
    std::string folder = t.data.File("hvtindex");
    hvtest::DamagePostingListsRoot(folder);
    hvtest::SinkLines::Start();
    hvtest::StdoutCapture out;
    t.service.indexerWake.TakeIfSet();
    SearchHitList hits;
    EXPECT_EQ(-1, SearchTickets(&t.service, "printer", 150, &hits));
    EXPECT_EQ(0, hits.count);
    EXPECT_EQ(kSearchIndexBuilding, t.service.ticketIndexState.load());
    EXPECT_EQ(1, t.service.ticketIndexDamaged.load());
    EXPECT_TRUE(HasInnerRebuildRequest(folder.c_str()));
    EXPECT_TRUE(t.service.indexerWake.TakeIfSet());
    EXPECT_EQ(1, hvtest::SinkLines::Count("Search: the ticket index is damaged ("));
    EXPECT_EQ(1, hvtest::SinkLines::Count("it is made anew and filled from the database in the background"));
    EXPECT_EQ(0, SearchTickets(&t.service, "printer", 150, &hits));  // building: no engine call
    SetLogSink(nullptr);
}

}  // namespace
