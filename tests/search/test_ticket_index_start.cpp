// The ticket index's check against the database at start, on SQLite files and
// MariaDB with the fault seam: the outcomes of the record against the
// messages, and what the opening does with each (lines, rebuild, record
// written, feed record set up), ending in an index that searches find; and
// what an index holds, read without writing to it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "db/hv_support_store.h"
#include "search/hv_search_start.h"
#include "search/hv_searches.h"
#include "search/hv_ticket_index_start.h"
#include "tests/search/hv_index_damage.h"
#include "tests/search/hv_search_store_test.h"
#include "tests/support/hv_stdout_capture.h"

namespace {

// Checks how a ticket index's progress record is judged against the message table and what a
// service start then does with the index. Check feeds a hand-made record straight to the start
// check, without an index on disk. Start runs the whole opening on the fixture's store and data
// folder, so a test prepares the rows, the index folder and its record first. The opening tests
// share one folder from block to block, each altering what the last one left. The remaining test
// reads an index's contents and compares the folder's files before and after.
template <class B> class TicketStart : public hvtest::SearchStoreTest<B> {
protected:
    // markRead is the result of reading the record: 2 for a complete one, 0 for none. The check
    // gets it apart from the mark.
    StartCheckReport Check(const TicketIndexMark& mark, int markRead = 2)
    {
        hv_search_chvdb_start db(this->Store());
        StartCheckReport report;
        RunStartCheck(markRead, mark, &db, &report);
        return report;
    }
    // Two identities in the same order, id, ticket, date: first the confirmed position, then the
    // scan position. built is set to 1, as for a finished index.
    static TicketIndexMark Mark(uint64_t hwm, uint64_t qid, uint64_t date, uint64_t scan, uint64_t scanqid,
                                uint64_t scandate)
    {
        TicketIndexMark m;
        m.hwm = hwm;
        m.anchorqid = qid;
        m.anchoradddate = date;
        m.scan = scan;
        m.scanqid = scanqid;
        m.scanadddate = scandate;
        m.built = 1;
        return m;
    }
    // Starts a service on the fixture's store and data folder.
    void Start(SearchService* service)
    {
        // Initialisation comes before the start, and the caller ends each service with
        // DestroySearchService before the next block reuses the folder.
        InitSearchService(service);
        StartSearchService(service, this->Store());
    }
    // The path the service opens under the data folder; an index built here beforehand is the one
    // that Start finds.
    std::string Folder() { return this->Data().File("hvtindex"); }
};
TYPED_TEST_SUITE(TicketStart, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(TicketStart, OutcomesOfTheRecordAgainstTheMessages)
{
    // Empty database, empty record: nothing to do; one message: catch up.
    StartCheckReport r = this->Check(this->Mark(0, 0, 0, 0, 0, 0));
    EXPECT_EQ(kStartCheckNone, r.outcome);
    this->AddMessage(1, 1, 1000);
    EXPECT_EQ(kStartCheckCatchup, this->Check(this->Mark(0, 0, 0, 0, 0, 0)).outcome);
    // Leaves 100 and 150 as the only messages for the cases below.
    ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_message"));

    this->AddMessage(100, 7, 1000);
    this->AddMessage(150, 8, 1500);
    // differing is the id whose ticket or date does not match the table, or 0 if none was found.
    // With 150 as the newest id, a scan at 120 finds no row and gives 120, while a top of 200 is
    // already beyond the end.
    struct Case {
        const char* what;
        TicketIndexMark mark;
        int outcome;
        uint64_t differing;
    } cases[] = {
        {"hwm confirmed, scan 120 deleted", this->Mark(100, 7, 1000, 120, 7, 1200), kStartCheckRebuildIdentity, 120},
        {"hwm names another ticket", this->Mark(100, 9, 1000, 150, 8, 1500), kStartCheckRebuildIdentity, 100},
        {"hwm confirmed, scan confirmed", this->Mark(100, 7, 1000, 150, 8, 1500), kStartCheckCatchup, 0},
        {"hwm is the newest", this->Mark(150, 8, 1500, 150, 8, 1500), kStartCheckNone, 0},
        {"top beyond the newest", this->Mark(100, 7, 1000, 200, 9, 2000), kStartCheckRebuildBehind, 0},
        {"top beyond, identities wrong too", this->Mark(200, 1, 1, 200, 1, 1), kStartCheckRebuildBehind, 0},
    };
    for (const Case& c : cases) {
        // The last case has a wrong ticket and date as well, yet expects the "behind" outcome with
        // differing 0: the top is compared with the newest id before any identity counts.
        r = this->Check(c.mark);
        EXPECT_EQ(c.outcome, r.outcome) << c.what;
        EXPECT_EQ(c.differing, r.differingId) << c.what;
        EXPECT_EQ(150u, r.newest) << c.what;
    }
    EXPECT_EQ(kStartCheckAdopt, this->Check(TicketIndexMark(), 0).outcome);

    // Failed reads: the newest id, then the identity of hwm (not "not found").
    this->Faults().Add(hvtest::SelectFault(1, 0));
    r = this->Check(this->Mark(100, 7, 1000, 100, 7, 1000));
    EXPECT_EQ(kStartCheckSkip, r.outcome);
    EXPECT_EQ(0u, r.newest);
    // The negative result tells a failed read from an empty table, since newest is 0 in both.
    EXPECT_LT(r.newestReadResult, 0);
    this->Faults().Clear();
    // The 2 lets the newest-id read through, so newest is still 150 below, and fails the identity
    // read after it. Taking that failure for a missing message would rebuild a good index.
    this->Faults().Add(hvtest::SelectFault(2, 0));
    r = this->Check(this->Mark(100, 7, 1000, 100, 7, 1000));
    EXPECT_EQ(kStartCheckSkip, r.outcome);
    EXPECT_EQ(150u, r.newest);
    this->Faults().Clear();

    hvtest::StdoutCapture out;
    this->ClearLines();
    ReportTicketIndexMismatch(kStartCheckRebuildBehind, 200, 150, 0);
    EXPECT_EQ(1, this->LinesEqual("Search: the ticket index is ahead of the database (it holds messages up to 200, the "
                                  "database ends at 150) - restored from a backup? It is rebuilt from the database"));
    // This outcome's line uses only the differing id, so the top and the newest id are passed as
    // 0.
    ReportTicketIndexMismatch(kStartCheckRebuildIdentity, 0, 0, 120);
    EXPECT_EQ(1, this->LinesEqual("Search: the ticket index does not belong to this database (message 120 differs) - "
                                  "it is rebuilt from the database"));
}

TYPED_TEST(TicketStart, OpeningActsOnTheOutcome)
{
    this->AddMessage(100, 7, 1000, "printer jams");
    this->AddMessage(150, 8, 1500, "printer smokes");
    std::string folder = this->Folder();
    // The record names message 150 with ticket 8 and date 1500, exactly as in the table, so the
    // first start has no reason to rebuild.
    hvtest::BuildTicketIndex(folder, 150, 8, 1500, [](SearchIndexEnvironment* env) {
        hvtest::AddMessageDoc(env, 100, 7, "printer jams");
        hvtest::AddMessageDoc(env, 150, 8, "printer smokes");
    });

    {  // Matching record: ready, searchable, nothing to catch up.
        SearchService s;
        this->Start(&s);
        EXPECT_EQ(kSearchIndexReady, s.ticketIndexState.load());
        EXPECT_EQ(1, s.CatchingUp);
        // Messages up to 150 may already be in the index, so the feed has to ask before adding one
        // of them; reading resumes after 150.
        EXPECT_EQ(150u, s.ticketFeed.presenceBound);
        EXPECT_EQ(150u, s.ticketFeed.readPosition);
        EXPECT_EQ(8388608, s.ticketFeed.ReadByteBudget);
        SearchHitList hits;
        EXPECT_EQ(2, SearchTickets(&s, "printer", 10, &hits));
        EXPECT_EQ(0, SearchTickets(&s, "zzz", 10, &hits));
        DestroySearchService(&s);
    }
    {  // The newest-id read fails: used as it is, checked again by the feed.
        // The fault is aimed at the statement text of the newest-id read, and it is cleared right
        // after the start so that nothing later fails.
        this->Faults().Add(hvtest::SelectFault(1, 0, "SELECT mid"));
        this->ClearLines();
        SearchService s;
        this->Start(&s);
        this->Faults().Clear();
        EXPECT_EQ(1, this->LinesEqual("Search: the ticket index could not be checked against the database (a read "
                                      "failed) - it is used as it is"));
        EXPECT_EQ(kSearchIndexReady, s.ticketIndexState.load());
        EXPECT_EQ(1, s.ticketFeed.recheck);
        // Without a newest id there is no upper limit for what the index may hold, so the bound
        // covers every id and the feed asks about each message it reads.
        EXPECT_EQ(UINT64_MAX, s.ticketFeed.presenceBound);
        EXPECT_EQ(0u, s.ticketFeed.newestAtStart);
        SearchHitList hits;
        EXPECT_EQ(2, SearchTickets(&s, "printer", 10, &hits));  // unchanged
        DestroySearchService(&s);
    }
    {  // No record: adopted, searchable, a built record with marks 0 written.
        // Only the record goes; the two documents stay in the index.
        ASSERT_EQ(0, unlink((folder + "/hvhwm").c_str()));
        this->ClearLines();
        SearchService s;
        this->Start(&s);
        EXPECT_EQ(1, this->LinesEqual("Search: the ticket index has no progress record (made by an earlier version) - "
                                      "it is checked against the database and completed in the background"));
        EXPECT_EQ(kSearchIndexReady, s.ticketIndexState.load());
        TicketIndexMark mark;
        ASSERT_EQ(2, ReadTicketIndexMark(folder.c_str(), &mark));
        EXPECT_EQ(1, mark.built);
        // Adding the four marks checks them in one go. They claim no confirmed progress, although
        // the index already holds messages 100 and 150.
        EXPECT_EQ(0u, mark.hwm + mark.scan + mark.anchorqid + mark.scanqid);
        DestroySearchService(&s);
    }
    {  // A version-2 record: another text format, rebuilt.
        // Ids, tickets and dates all agree with the table, so only the version in the first line
        // can cause the rebuild.
        FILE* f = fopen((folder + "/hvhwm").c_str(), "w");
        fputs("hvhwm 2\nhwm=150\nanchorqid=8\nanchoradddate=1500\nbuilt=1\nscan=150\nscanqid=8\nscanadddate=1500\n", f);
        fclose(f);
        this->ClearLines();
        SearchService s;
        this->Start(&s);
        EXPECT_EQ(1, this->LinesEqual("Search: the ticket index was made with a different text format (format 1, this "
                                      "version uses 2) - it is rebuilt from the database"));
        EXPECT_EQ(kSearchIndexBuilding, s.ticketIndexState.load());
        // A new index holds nothing, so no message needs a presence check before it is added.
        EXPECT_EQ(0u, s.ticketFeed.presenceBound);
        SearchHitList hits;
        EXPECT_EQ(0, SearchTickets(&s, "printer", 10, &hits));
        DestroySearchService(&s);
    }
    {  // A rebuild request beside the folder: created, building, nothing present.
        // An empty index with a matching record is built aside and moved into place. The record
        // alone would let the start use it as it is, so the Building state below comes from the
        // request.
        hvtest::BuildTicketIndex(folder + "x", 150, 8, 1500, [](SearchIndexEnvironment*) {});
        ASSERT_EQ(0, system(("rm -rf '" + folder + "' && mv '" + folder + "x' '" + folder + "'").c_str()));
        // The file stays empty: its presence beside the folder is the request.
        FILE* f = fopen(this->Data().File("hvrebuild-hvtindex").c_str(), "w");
        fclose(f);
        SearchService s;
        this->Start(&s);
        EXPECT_EQ(kSearchIndexBuilding, s.ticketIndexState.load());
        EXPECT_EQ(0u, s.ticketFeed.presenceBound);
        EXPECT_EQ(150u, s.ticketFeed.newestAtStart);
        EXPECT_EQ(0, s.ticketFeed.recheck);
        struct stat st;
        // The start removes the request; if it stayed, the next start would rebuild again.
        EXPECT_NE(0, stat(this->Data().File("hvrebuild-hvtindex").c_str(), &st));
        DestroySearchService(&s);
    }
    {  // Damaged posting lists: the start's check finds them and rebuilds.
        ASSERT_EQ(0, system(("rm -rf '" + folder + "'").c_str()));
        hvtest::BuildTicketIndex(folder, 150, 8, 1500, [](SearchIndexEnvironment* env) {
            // Integer division spreads the messages over tickets 0 to 7, for example 19 to 0, 20
            // to 1 and 150 to 7. The record still matches row 150, which leaves the damage as the
            // only ground for a rebuild.
            for (uint64_t mid = 1; mid <= 150; mid++) hvtest::AddMessageDoc(env, mid, mid / 20, "printer jams");
        });
        hvtest::DamagePostingLists(folder);
        SearchEngineError damage;
        ASSERT_NE(0, CheckIndexStructure(folder.c_str(), &damage));  // the damage is on pages in use
        this->ClearLines();
        SearchService s;
        this->Start(&s);
        // Only the start of the line is compared, because the engine's own error text follows the
        // bracket.
        auto lines = this->LinesStarting("Search: search repository " + folder +
                                         " could not be recovered and is rebuilt: its posting lists are damaged (");
        EXPECT_EQ(1u, lines.size());
        EXPECT_EQ(kSearchIndexBuilding, s.ticketIndexState.load());
        EXPECT_EQ(0u, s.ticketFeed.presenceBound);
        SearchHitList hits;
        EXPECT_EQ(0, SearchTickets(&s, "printer", 10, &hits));
        SearchEngineError error;
        // The same check that failed before the start now passes, so the folder really holds a new
        // index and was not just marked as building.
        EXPECT_EQ(0, CheckIndexStructure(folder.c_str(), &error)) << error.text;
        DestroySearchService(&s);
    }
}

// What the start asks before it may take an empty database for a new one:
// the engine's count, else the record's top, never a byte written.
TEST(TicketIndexContents, CountedOrFromTheRecordWithoutAByteWritten)
{
    hvtest::SearchDataFolder data;
    std::string folder = data.File("hvtindex");
    // No folder exists yet: the read reports that and does not create one.
    TicketIndexContents c = ReadTicketIndexContents(folder.c_str());
    EXPECT_FALSE(c.exists || c.HoldsMessages());

    hvtest::BuildTicketIndex(folder, 0, 0, 0, [](SearchIndexEnvironment*) {});
    c = ReadTicketIndexContents(folder.c_str());
    EXPECT_TRUE(c.exists && c.counted);
    EXPECT_FALSE(c.HoldsMessages());

    ASSERT_EQ(0, system(("rm -rf '" + folder + "'").c_str()));
    // Three documents but a record top of 120, so that the count and the record's figure cannot be
    // mistaken for each other below.
    hvtest::BuildTicketIndex(folder, 120, 7, 977, [](SearchIndexEnvironment* env) {
        for (uint64_t mid = 1; mid <= 3; mid++) hvtest::AddMessageDoc(env, mid, 7, "printer");
    });
    auto before = hvtest::FolderFiles(folder);
    c = ReadTicketIndexContents(folder.c_str());
    EXPECT_TRUE(c.counted && c.HoldsMessages());
    EXPECT_EQ(3u, c.documents);
    EXPECT_EQ(120u, c.recordTop);
    EXPECT_EQ(before, hvtest::FolderFiles(folder));

    // The engine cannot open it: the record tells, and without one nothing does.
    FILE* f = fopen((folder + "/iamglass").c_str(), "w");
    // Spoils the engine's version file and leaves the record alone, so the count fails and the top
    // of 120 has to answer.
    fputs("not a version file", f);
    fclose(f);
    // Taken again after the test's own change, so that a difference can only come from the read.
    before = hvtest::FolderFiles(folder);
    c = ReadTicketIndexContents(folder.c_str());
    EXPECT_TRUE(c.exists && !c.counted && c.HoldsMessages());
    EXPECT_EQ(before, hvtest::FolderFiles(folder));
    ASSERT_EQ(0, unlink((folder + "/hvhwm").c_str()));
    // False here means that nothing could tell, not that the index is empty: the three documents'
    // files are still in the folder.
    EXPECT_FALSE(ReadTicketIndexContents(folder.c_str()).HoldsMessages());
}

}  // namespace
