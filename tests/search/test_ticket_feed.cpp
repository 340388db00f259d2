// The ticket feed's passes against a scripted host (the host interface is the
// seam: messages, read failures, stops, the clock, damage reports) writing a
// real index, and the real host over the store on SQLite files and MariaDB.
#include <gtest/gtest.h>

#include <map>

#include "db/hv_support_store.h"
#include "search/hv_feed_host.h"
#include "search/hv_ticket_feed.h"
#include "tests/search/hv_index_damage.h"
#include "tests/search/hv_search_store_test.h"
#include "tests/support/hv_manual_clock.h"

namespace {

class ScriptedHost : public hv_search_indexer_host {
public:
    std::map<uint64_t, MessageDoc> messages;
    std::set<uint64_t> unreadable;                      // a read that includes one of these fails
    std::vector<std::pair<uint64_t, int>> failedReads;  // after id, count asked
    int newestResult = 1;
    int stopAfterChecks = -1;  // StopRequested answers true after this many calls
    int stopChecks = 0;
    hvtest::ManualClock* clock = nullptr;

    void Add(uint64_t mid, uint64_t qid, const std::string& text = "words", uint32_t type = 100)
    {
        MessageDoc doc;
        doc.mid = mid;
        doc.qid = qid;
        doc.adddate = 1000 + mid;
        doc.letter = MessageDocLetter(type);
        doc.deptid = 1;
        doc.text = qid ? text : "";
        messages[mid] = doc;
    }
    int NewestMessageId(uint64_t* id) override
    {
        *id = messages.empty() ? 0 : messages.rbegin()->first;
        return newestResult < 0 ? -1 : 1;
    }
    int MessageIdentity(uint64_t mid, uint64_t* qid, uint64_t* adddate) override
    {
        auto found = messages.find(mid);
        if (found == messages.end()) return 0;
        *qid = found->second.qid;
        *adddate = found->second.adddate;
        return 1;
    }
    int ReadMessageDocs(uint64_t afterId, int count, std::vector<MessageDoc>* out) override
    {
        out->clear();
        for (auto it = messages.upper_bound(afterId); it != messages.end() && (int)out->size() < count; ++it) {
            if (unreadable.count(it->first)) {
                out->clear();
                failedReads.emplace_back(afterId, count);
                return -1;
            }
            out->push_back(it->second);
        }
        return (int)out->size();
    }
    uint64_t NowMilliseconds() override { return clock ? clock->Ms() : 0; }
    bool StopRequested() override
    {
        stopChecks++;
        return stopAfterChecks >= 0 && stopChecks > stopAfterChecks;
    }
    int presenceChecks = 0;  // the index is asked under the shared lock
    void LockTicketShared() override { presenceChecks++; }
    void UnlockTicketShared() override {}
    void LockTicketExclusive() override {}
    void UnlockTicketExclusive() override {}
    void MarkTicketBuilding() override {}
    int NextMessageId(uint64_t afterId, uint64_t* id) override
    {
        auto it = messages.upper_bound(afterId);
        *id = it == messages.end() ? 0 : it->first;
        return it == messages.end() ? 0 : 1;
    }
    bool damaged = false;
    std::vector<std::string> damageReports;
    bool TicketIndexDamaged() override { return damaged; }
    void ReportTicketIndexDamage(const std::string& text) override
    {
        damaged = true;
        damageReports.push_back(text);
    }
    void ClearTicketIndexDamage() override { damaged = false; }
};

class TicketFeed : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.clock = &clock;
        state.indexPath = data.File("hvtindex");
        SearchIndexEnvironment env;
        ConfigureTicketIndexEnvironment(&env, HV_INDEX_MEMORY_BYTES);
        SearchEngineError error;
        ASSERT_EQ(0, env.Create(state.indexPath.c_str(), &error)) << error.text;
        ASSERT_EQ(0, env.Close(&error));
    }
    std::set<uint64_t> Indexed(std::vector<uint64_t> ids)
    {
        std::set<uint64_t> present;
        SearchEngineError error;
        EXPECT_TRUE(LookUpIndexedMessages(&present, ids, state.indexPath.c_str(), &error)) << error.text;
        return present;
    }
    hvtest::SearchDataFolder data;
    hvtest::ManualClock clock;
    ScriptedHost host;
    TicketFeedState state;
};

TEST(TicketFeedReadSize, HalvesAboveBudgetAndGrowsBack)
{
    struct Case {
        int batch, docs;
        size_t bytesEach;
        int expected;
    } cases[] = {
        {200, 200, 9 * 1048576 / 200 + 1, 100},  // 9 MiB in 200 messages
        {100, 100, 1048576 / 100, 200},          // 1 MiB: at or below a quarter of 8 MiB
        {150, 150, 100, 200},                    // above half of 200: straight to 200
        {40, 40, 100, 80},                       // below half: doubled
        {1, 1, 9 * 1048576, 1},                  // never below one
    };
    for (const Case& c : cases) {
        TicketFeedState state;
        state.ReadByteBudget = 8388608;
        state.ReadBatch = c.batch;
        std::vector<MessageDoc> docs((size_t)c.docs);
        for (MessageDoc& d : docs) d.text.assign(c.bytesEach, 'x');
        AdaptReadBatch(&state, docs);
        EXPECT_EQ(c.expected, state.ReadBatch) << c.batch;
    }
}

TEST_F(TicketFeed, FreshIndexAddsEveryTicketMessageAndMovesHwmOverQidZero)
{
    for (uint64_t mid = 1; mid <= 10; mid++) host.Add(mid, mid == 4 ? 0 : 7);
    state.newestAtStart = 10;
    TicketFeedReport report;
    RunTicketIndexPass(&state, &host, &report);
    EXPECT_EQ(10, report.messagesRead);
    EXPECT_EQ(9, report.documentsAdded);
    EXPECT_TRUE(report.endReached && report.caughtUp && report.built && report.markWritten);
    EXPECT_EQ(10u, state.mark.hwm);
    EXPECT_EQ(0u, state.presenceBound);
    EXPECT_EQ(0, host.presenceChecks);  // nothing was asked of the fresh index
    EXPECT_EQ(std::set<uint64_t>({3, 5}), Indexed({3, 4, 5}));
    TicketIndexMark onDisk;
    ASSERT_EQ(2, ReadTicketIndexMark(state.indexPath.c_str(), &onDisk));
    EXPECT_EQ(10u, onDisk.hwm);
    EXPECT_EQ(1, onDisk.built);
}

TEST_F(TicketFeed, MessageThatAlwaysFailsIsSkippedAfterFifthSingleRead)
{
    for (uint64_t mid = 1; mid <= 10; mid++) host.Add(mid, 3);
    host.unreadable.insert(6);
    state.newestAtStart = 10;
    state.ReadBatch = 8;
    TicketFeedReport report;
    int passes = 0;
    std::vector<std::pair<uint64_t, int>> skipped;
    while (!report.endReached && passes < 20) {
        RunTicketIndexPass(&state, &host, &report);
        skipped.insert(skipped.end(), report.skipped.begin(), report.skipped.end());
        passes++;
    }
    ASSERT_EQ(1u, skipped.size());
    EXPECT_EQ(6u, skipped[0].first);
    EXPECT_EQ(5, skipped[0].second);
    // The reads that failed shrank to one message; five single reads of 6 came
    // before the skip.
    ASSERT_GE(host.failedReads.size(), 6u);
    EXPECT_EQ(8, host.failedReads.front().second);
    size_t n = host.failedReads.size();
    for (size_t i = n - 5; i < n; i++) EXPECT_EQ(std::make_pair(uint64_t(5), 1), host.failedReads[i]) << i;
    EXPECT_GT(host.failedReads[n - 6].second, 1);
    EXPECT_EQ(10u, state.readPosition);  // the pass went on after it
    EXPECT_EQ(std::set<uint64_t>({5, 7, 10}), Indexed({5, 6, 7, 10}));
}

TEST_F(TicketFeed, RangeAboveNewestAtStartIsConfirmedLaterWithLateMessage)
{
    for (uint64_t mid = 1001; mid <= 1010; mid++)
        if (mid != 1007) host.Add(mid, 2);
    state.readPosition = state.mark.hwm = 1000;
    state.newestAtStart = 1005;
    state.mark.built = 1;
    state.caughtUp = 1;
    TicketFeedReport report;
    RunTicketIndexPass(&state, &host, &report);
    EXPECT_EQ(1005u, state.mark.hwm);
    ASSERT_EQ(1u, state.pendingRanges.size());
    EXPECT_EQ(1005u, state.pendingRanges[0].from);
    EXPECT_EQ(1010u, state.pendingRanges[0].to);

    host.Add(1007, 2, "saved late");  // committed after 1010 was read
    clock.Advance(30000);
    RunTicketIndexPass(&state, &host, &report);
    EXPECT_EQ(1, report.lateDocumentsAdded);
    EXPECT_EQ(1010u, state.mark.hwm);
    EXPECT_TRUE(state.pendingRanges.empty());
    EXPECT_EQ(std::set<uint64_t>({1007}), Indexed({1007}));

    // Two passes within the merge window give one range.
    host.Add(1011, 2);
    RunTicketIndexPass(&state, &host, &report);
    clock.Advance(500);
    host.Add(1012, 2);
    RunTicketIndexPass(&state, &host, &report);
    ASSERT_EQ(1u, state.pendingRanges.size());
    EXPECT_EQ(1010u, state.pendingRanges[0].from);
    EXPECT_EQ(1012u, state.pendingRanges[0].to);
}

TEST_F(TicketFeed, StopAfterFirstDocumentOfTen)
{
    std::vector<MessageDoc> docs;
    for (uint64_t mid = 1; mid <= 10; mid++) {
        host.Add(mid, 4);
        docs.push_back(host.messages[mid]);
    }
    host.stopAfterChecks = 1;  // the check before the batch passes, the next one stops
    int refused = 0, handled = 0;
    SearchEngineError error;
    EXPECT_EQ(1, AddMessageDocuments(state.indexPath.c_str(), docs, HV_INDEX_MEMORY_BYTES, nullptr, &refused, &handled,
                                     &host, &error));
    EXPECT_EQ(1, handled);

    // Within a pass: the read position stops at the last handled document.
    host.stopChecks = 0;
    host.stopAfterChecks = 3;  // read loop, batch start, first document
    state.newestAtStart = 10;
    TicketFeedReport report;
    RunTicketIndexPass(&state, &host, &report);
    EXPECT_TRUE(report.stopped && report.stopEndedBatch);
    EXPECT_EQ(0, report.endReached);
    EXPECT_EQ(state.readPosition, state.mark.hwm);
    EXPECT_LT(state.readPosition, 10u);
}

TEST_F(TicketFeed, FailedBatchRaisesPresenceBoundAndNextPassAsksTheIndex)
{
    for (uint64_t mid = 1; mid <= 5; mid++) host.Add(mid, 4);
    state.newestAtStart = 5;
    std::string good = state.indexPath;
    state.indexPath = data.File("missing/hvtindex");
    TicketFeedReport report;
    RunTicketIndexPass(&state, &host, &report);
    EXPECT_TRUE(report.writeFailed || report.scanWriteFailed);
    state.indexPath = good;
    state.presenceBound = 0;
    state.writeInProgress = 5;  // a batch that ended while being added
    host.presenceChecks = 0;
    RunTicketIndexPass(&state, &host, &report);
    EXPECT_EQ(5u, state.presenceBound);
    EXPECT_GE(host.presenceChecks, 1);
    EXPECT_EQ(5, report.documentsAdded);

    // The same write failing inside an existing folder.
    ScriptedHost other;
    other.clock = &clock;
    for (uint64_t mid = 1; mid <= 3; mid++) other.Add(mid, 4);
    TicketFeedState broken;
    broken.indexPath = data.File("plain");
    mkdir(broken.indexPath.c_str(), 0700);  // no index inside
    broken.newestAtStart = 3;
    RunTicketIndexPass(&broken, &other, &report);
    EXPECT_TRUE(report.writeFailed);
    EXPECT_EQ(1u, report.failedFrom);
    EXPECT_EQ(3u, report.failedTo);
    EXPECT_EQ(3u, broken.presenceBound);
    EXPECT_FALSE(report.errorText.empty());
}

TEST_F(TicketFeed, RecheckWithUnreadableDatabaseReadsNothing)
{
    host.Add(1, 1);
    host.newestResult = -1;
    state.recheck = 1;
    TicketFeedReport report;
    EXPECT_FALSE(RunTicketIndexPass(&state, &host, &report));
    EXPECT_TRUE(report.readFailed);
    EXPECT_EQ(0, report.messagesRead);
    EXPECT_EQ(1, state.recheck);
    host.newestResult = 1;
    RunTicketIndexPass(&state, &host, &report);
    EXPECT_EQ(kStartCheckCatchup, report.recheckOutcome);
    EXPECT_EQ(0, state.recheck);
}

// An index whose posting lists were damaged: the presence check finds it and
// reports it (no read failure to count, no more work); the next pass makes the
// index anew and builds it from the first message. Damage that keeps coming
// back is made anew only up to the run's limit.
TEST_F(TicketFeed, DamagedIndexIsMadeAnewByTheNextPassUpToTheLimit)
{
    for (uint64_t mid = 1; mid <= 300; mid++) host.Add(mid, mid, "printer toner jam " + std::to_string(mid));
    state.newestAtStart = 300;
    TicketFeedReport report;
    RunTicketIndexPass(&state, &host, &report);
    ASSERT_TRUE(report.built);
    hvtest::DamagePostingListsRoot(state.indexPath);

    // As after a start that could not read the newest id: every message may
    // be in the index, so the pass asks it.
    state.readPosition = 0;
    state.presenceBound = HV_ALL_IDS;
    EXPECT_FALSE(RunTicketIndexPass(&state, &host, &report));
    EXPECT_TRUE(report.damageFound);
    EXPECT_FALSE(report.presenceCheckFailed || report.writeFailed || report.recreated);
    ASSERT_EQ(1u, host.damageReports.size());
    EXPECT_FALSE(host.damageReports[0].empty());

    state.DamageRecreateLimit = 1;
    RunTicketIndexPass(&state, &host, &report);
    EXPECT_TRUE(report.damageRecreate && report.recreated);
    EXPECT_FALSE(host.damaged);
    while (report.moreWork) RunTicketIndexPass(&state, &host, &report);
    EXPECT_EQ(1, state.mark.built);
    // As after any recreation, the record reaches the messages once their
    // range is confirmed.
    clock.Advance(30000);
    RunTicketIndexPass(&state, &host, &report);
    EXPECT_EQ(300u, state.mark.hwm);
    std::vector<uint64_t> all;
    for (uint64_t mid = 1; mid <= 300; mid++) all.push_back(mid);
    EXPECT_EQ(300u, Indexed(all).size());

    // Found damaged again: beyond the limit it is left to the next start.
    host.damaged = true;
    EXPECT_FALSE(RunTicketIndexPass(&state, &host, &report));
    EXPECT_TRUE(report.damageRecreate && report.recreateFailed);
    EXPECT_FALSE(report.recreated);
    EXPECT_NE(std::string::npos, report.errorText.find("found damaged again")) << report.errorText;
    EXPECT_EQ(300u, Indexed(all).size());  // not made anew
}

// The real host over the store.
template <class B> class FeedHost : public hvtest::SearchStoreTest<B> {
};
TYPED_TEST_SUITE(FeedHost, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(FeedHost, DocumentsFromStoredMessages)
{
    this->AddTicket(5, "HV-5", "Printer", 3);
    std::string big(262142, 'x');
    big += "\xe2\x82\xac";  // a three-byte character across byte 262,144
    big += std::string(300000 - big.size(), 'y');
    this->AddMessage(7, 5, 10, "hello");
    this->AddMessage(8, 99, 11, "orphan text");  // its ticket is missing
    this->AddMessage(9, 5, 12, "");
    this->AddMessage(10, 0, 13, "no ticket");
    this->AddMessage(11, 5, 14, big);
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_message SET msgtype = 200 WHERE mid = 7"));
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_message SET msgtype = 300 WHERE mid = 9"));
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_message SET msgtype = 400 WHERE mid = 10"));
    SearchService service;
    InitSearchService(&service);
    hv_search_feedhost host(&service, this->Store());
    std::vector<MessageDoc> docs;
    ASSERT_EQ(5, host.ReadMessageDocs(0, 10, &docs));
    EXPECT_EQ('s', docs[0].letter);
    EXPECT_EQ("HV-5 Printer A B a@b.c hello", docs[0].text);
    EXPECT_EQ(3u, docs[0].deptid);
    EXPECT_EQ("A B a@b.c orphan text", docs[1].text);
    EXPECT_EQ(0u, docs[1].deptid);
    EXPECT_EQ('n', docs[2].letter);
    EXPECT_EQ('l', docs[3].letter);
    EXPECT_EQ("", docs[3].text);
    EXPECT_EQ('a', docs[4].letter);
    std::string tail = docs[4].text.substr(docs[4].text.size() - 3);
    EXPECT_EQ("xxx", tail);  // cut before the character at byte 262,144
    uint64_t next = 0;
    EXPECT_EQ(1, host.NextMessageId(8, &next));
    EXPECT_EQ(9u, next);

    // Added: no text gives " "; the lookup of 7 and 9 knows the documents.
    std::string path = this->Data().File("hvtindex");
    {
        SearchIndexEnvironment env;
        ConfigureTicketIndexEnvironment(&env, HV_INDEX_MEMORY_BYTES);
        SearchEngineError error;
        ASSERT_EQ(0, env.Create(path.c_str(), &error));
        ASSERT_EQ(0, env.Close(&error));
    }
    int refused = 0, handled = 0;
    SearchEngineError error;
    std::vector<MessageDoc> one{docs[2]};
    EXPECT_EQ(
        1, AddMessageDocuments(path.c_str(), one, HV_INDEX_MEMORY_BYTES, nullptr, &refused, &handled, &host, &error));
    std::set<uint64_t> present;
    ASSERT_TRUE(LookUpIndexedMessages(&present, {7, 9}, path.c_str(), &error));
    EXPECT_EQ(std::set<uint64_t>({9}), present);
    DestroySearchService(&service);
}

}  // namespace
