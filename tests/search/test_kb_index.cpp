// The knowledge-base index on SQLite files and MariaDB: fingerprints, the
// opening against the database's articles, saving articles into the index,
// the article search's filters, and the proof at stop that writes or deletes
// the index's record.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>

#include <new>
#include <string>
#include <vector>

#include "db/hv_support_store.h"
#include "search/hv_kb_index.h"
#include "search/hv_search_engine.h"
#include "search/hv_search_start.h"
#include "search/hv_searches.h"
#include "tests/search/hv_search_store_test.h"
#include "tests/support/hv_stdout_capture.h"

namespace {

KbTextView T(const char* text)
{
    return {text, strlen(text)};
}

TEST(KbFingerprint, StandardFnvOverTextsLengthsAndFlags)
{
    // FNV-1a by hand: "abc", its length, three empty texts' lengths, flags 0.
    uint64_t h = 14695981039346656037ull;
    std::vector<unsigned char> bytes = {'a', 'b', 'c', 3, 0, 0, 0, 0, 0, 0, 0};
    bytes.resize(bytes.size() + 24 + 1, 0);
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    EXPECT_EQ(h, ComputeKbFingerprint(T("abc"), T(""), T(""), T(""), 0, 0));
    EXPECT_NE(ComputeKbFingerprint(T("ab"), T("c"), T(""), T(""), 0, 0),
              ComputeKbFingerprint(T("a"), T("bc"), T(""), T(""), 0, 0));
    EXPECT_NE(ComputeKbFingerprint(T("abc"), T(""), T(""), T(""), 0, 1),
              ComputeKbFingerprint(T("abc"), T(""), T(""), T(""), 0, 0));
    EXPECT_EQ(" ", KbDocumentText(T(""), T(""), T(""), T("")));
    EXPECT_EQ("Paper jam printer", KbDocumentText(T("Paper"), T(""), T("jam"), T("printer")));
}

template <class B> class KbIndex : public hvtest::SearchStoreTest<B> {
protected:
    void Start(SearchService* service)
    {
        InitSearchService(service);
        StartSearchService(service, this->Store());
        this->Store()->searchService = service;
    }
    void Stop(SearchService* service)
    {
        ShutdownSearchIndexes(service, this->Store());
        DestroySearchService(service);
        this->Store()->searchService = nullptr;
    }
    std::string Folder() { return this->Data().File("hvkbindex"); }
    int DocumentsOf(uint64_t kbid)
    {
        SearchIndexReader reader;
        SearchEngineError error;
        std::vector<uint32_t> docs;
        EXPECT_EQ(0, reader.Open(Folder().c_str(), kTicketForwardFields, &error)) << error.text;
        EXPECT_EQ(0, reader.FindByTerm("kbid", std::to_string(kbid), &docs, &error)) << error.text;
        return (int)docs.size();
    }
    std::vector<uint64_t> Find(SearchService* s, const char* words, int internal)
    {
        SearchHitList hits;
        SearchKB(s, words, internal, 50, &hits);
        std::vector<uint64_t> ids;
        for (SearchHit* h = hits.first; h; h = h->next) ids.push_back(h->id);
        return ids;
    }
    bool SyncMarkExists()
    {
        struct stat st;
        return stat((Folder() + "/hvkbsync").c_str(), &st) == 0;
    }
};
TYPED_TEST_SUITE(KbIndex, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(KbIndex, BuiltAtStartSearchedAndProvenAtStop)
{
    this->AddArticle("Printer jam", "Open the tray", 0, 0);  // 1
    this->AddArticle("Printer keys", "Agents only", 1, 0);   // 2
    this->AddArticle("Printer old", "Hidden away", 0, 1);    // 3
    SearchService s;
    this->Start(&s);
    EXPECT_EQ(kSearchIndexReady, s.kbIndexState.load());
    EXPECT_EQ(3u, s.KbFingerprintMap.size());
    EXPECT_EQ(1, s.KbFingerprintsValid);
    EXPECT_EQ((std::vector<uint64_t>{1}), this->Find(&s, "printer", 0));
    std::vector<uint64_t> withInternal = this->Find(&s, "printer", 1);
    EXPECT_EQ(2u, withInternal.size());
    EXPECT_EQ(0u, std::count(withInternal.begin(), withInternal.end(), 3u));

    // An empty article is a document " ": found by id, by no query.
    KBArticleDoc empty = {9, "", "", "", "", 0, 0};
    EXPECT_EQ(0, IndexKBArticle(&s, &empty));
    EXPECT_EQ(1, this->DocumentsOf(9));
    // Saving twice leaves one document for the article.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_kbarticle SET content = 'Lift the lid' WHERE kbid = 1"));
    this->Store()->ReindexKBArticle(1);
    this->Store()->ReindexKBArticle(1);
    EXPECT_EQ(1, this->DocumentsOf(1));
    EXPECT_EQ((std::vector<uint64_t>{1}), this->Find(&s, "lid", 0));
    EXPECT_TRUE(this->Find(&s, "tray", 0).empty());
    // Article 9 is in the index but not in the database: not proven.
    hvtest::StdoutCapture out;
    this->Stop(&s);
    EXPECT_EQ(1u, out.LinesWith("Search: the knowledge-base index does not hold 0 article(s) as they are now in the "
                                "database (1 more in the index) - it is rebuilt at the next start")
                      .size());
    EXPECT_FALSE(this->SyncMarkExists());
}

TYPED_TEST(KbIndex, StartAndStopAgainstTheDatabase)
{
    this->AddArticle("Printer jam", "Open the tray", 0, 0);
    SearchService s;
    this->Start(&s);
    this->Stop(&s);
    EXPECT_TRUE(this->SyncMarkExists());  // proven at a clean stop

    this->Start(&s);  // matches: no rebuild line
    EXPECT_EQ(0u, this->LinesStarting("Search: the knowledge-base index does not match").size());
    // Edited behind the service's back: the stop finds it.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_kbarticle SET title = 'Scanner' WHERE kbid = 1"));
    hvtest::StdoutCapture out;
    this->Stop(&s);
    EXPECT_EQ(1u, out.LinesWith("Search: the knowledge-base index does not hold 1 article(s) as they are now in the "
                                "database (0 more in the index) - it is rebuilt at the next start")
                      .size());
    EXPECT_FALSE(this->SyncMarkExists());
    this->ClearLines();
    this->Start(&s);
    EXPECT_EQ(1, this->LinesEqual("Search: the knowledge-base index does not match the database (no record of its last "
                                  "update) - it is rebuilt from the database"));
    this->Stop(&s);

    // Added while stopped.
    this->AddArticle("Router", "Restart it", 0, 0, 20);
    this->ClearLines();
    this->Start(&s);
    EXPECT_EQ(1, this->LinesEqual("Search: the knowledge-base index does not match the database (articles changed "
                                  "while it was not running) - it is rebuilt from the database"));
    EXPECT_EQ((std::vector<uint64_t>{2}), this->Find(&s, "router", 0));
    this->Stop(&s);

    // A version-1 record.
    FILE* f = fopen((this->Folder() + "/hvkbsync").c_str(), "w");
    fputs("hvkbsync 1\ncount=2\nmaxkbid=2\nsumlu=30\nsumkblu=50\n", f);
    fclose(f);
    this->ClearLines();
    this->Start(&s);
    EXPECT_EQ(1, this->LinesEqual("Search: the knowledge-base index was made with a different text format (format 1, "
                                  "this version uses 2) - it is rebuilt from the database"));
    this->Stop(&s);
}

// The stop swallows every failure: a throw while the articles are read for the
// comparison leaves no proof, so the record goes and the next start rebuilds.
TYPED_TEST(KbIndex, AThrowWhileReadingAtStopStaysInsideTheStop)
{
    this->AddArticle("Printer jam", "Open the tray", 0, 0);
    SearchService s;
    this->Start(&s);
    this->Stop(&s);
    ASSERT_TRUE(this->SyncMarkExists());
    this->Start(&s);
    hvtest::FaultRule rule = hvtest::SelectFault(1, 1, "SELECT kbid");
    rule.action = hvtest::FaultAction::CallbackFirst;
    rule.callback = [] { throw std::bad_alloc(); };
    this->Faults().Add(rule);
    EXPECT_NO_THROW(ShutdownSearchIndexes(&s, this->Store()));
    EXPECT_EQ(1, this->Faults().Fired());
    this->Faults().Clear();
    DestroySearchService(&s);
    this->Store()->searchService = nullptr;
    EXPECT_FALSE(this->SyncMarkExists());
}

TYPED_TEST(KbIndex, ArticlesThatCannotBeWrittenMarkTheIndex)
{
    this->AddArticle("Printer jam", "Open the tray", 0, 0);
    SearchService s;
    this->Start(&s);
    // Building: nothing written, the index marked stale.
    s.kbIndexState.exchange(kSearchIndexBuilding);
    s.KbIndexStale.exchange(0);
    uint64_t writes = KbWriteCount.load();
    KBArticleDoc doc = {5, "Modem", "", "", "", 0, 0};
    EXPECT_EQ(1, IndexKBArticle(&s, &doc));
    EXPECT_EQ(writes + 1, KbWriteCount.load());
    EXPECT_EQ(1, s.KbIndexStale.load());
    EXPECT_EQ(0, this->DocumentsOf(5));
    s.kbIndexState.exchange(kSearchIndexReady);
    // A stale index is not proven at stop: its record goes.
    this->Stop(&s);
    EXPECT_FALSE(this->SyncMarkExists());

    // The articles cannot be read at start: a new index waits for them.
    ASSERT_EQ(0, system(("rm -rf '" + this->Folder() + "'").c_str()));
    this->Faults().Add(hvtest::SelectFault(1, 0, "SELECT kbid"));
    this->ClearLines();
    this->Start(&s);
    this->Faults().Clear();
    EXPECT_EQ(1, this->LinesEqual("Search: the knowledge-base articles could not be read from the database - the "
                                  "knowledge-base index is built in the background as soon as they can be read"));
    EXPECT_EQ(kSearchIndexBuilding, s.kbIndexState.load());
    EXPECT_EQ(1, KbBackgroundTask.load());
    EXPECT_EQ(1, s.KbIndexStale.load());
    this->Stop(&s);
}

}  // namespace
