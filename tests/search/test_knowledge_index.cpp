// test_knowledge_index.cpp - the knowledge-file index on real files, a real
// Xapian folder and the register on SQLite: opening, scans, batches, rows,
// passage search and crash safety with killed child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "db/hv_row_types.h"
#include "db/hv_support_store.h"
#include "knowledge/hv_knowledge_names.h"
#include "knowledge/hv_knowledge_read.h"
#include "platform/hv_clock.h"
#include "search/hv_feed_host.h"
#include "search/hv_knowledge_cache.h"
#include "search/hv_knowledge_index.h"
#include "search/hv_knowledge_rows.h"
#include "search/hv_knowledge_scan.h"
#include "search/hv_searches.h"
#include "tests/search/hv_knowledge_test_env.h"
#include "tests/support/hv_fault_store_test.h"
#include "tests/support/hv_manual_clock.h"
#include "tests/support/hv_stdout_capture.h"

namespace {

using hvtest::KnowledgeData;
using hvtest::WriteKnowledgeFile;

// The key is what the record, the register rows and the extracted-text file names are looked up
// by, so tests go through this instead of using the file name. The local buffer is copied into the
// returned string.
std::string KeyOf(const char* relative)
{
    char key[HV_KNOWLEDGE_KEY_SIZE];
    KnowledgeNameKey(relative, key);
    return key;
}

// Two headings give two sections, which the tests count as two documents. "printer" stands only in
// the first section and "reset" only in the second, so a query for both words shows whether both
// sections are still there.
const char kGuide[] = "# Install\nSteps to install the printer driver on a laptop.\n\n"
                      "# Reset\nHold the reset button for ten seconds until the lamp blinks.\n";

// Shared by the SQLite-only tests and by those that run on each store backend. Close() followed by
// Open() plays a restart: the files stay, while everything held in memory is read anew.
template <class B> class KnowledgeIndexBase : public hvtest::FaultStoreTest<B> {
protected:
    void SetUp() override
    {
        hvtest::FaultStoreTest<B>::SetUp();
        // A skip or a failed ASSERT in the base SetUp leaves only that function, so it has to be
        // asked for here before the store is used.
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        ASSERT_TRUE(KnowledgeData::Get().ready);
        // The data folder is reached through one shared object, so it is reset before Open() reads
        // what an earlier test may have left in it.
        KnowledgeData::Get().Reset();
        Open();
    }
    void TearDown() override
    {
        // The host was built on the store, so it has to go before the base class takes the store
        // down.
        Close();
        hvtest::FaultStoreTest<B>::TearDown();
    }
    void Open()
    {
        service_.reset(new SearchService);
        InitSearchService(service_.get());
        OpenKnowledgeFileIndex(service_.get(), &SearchIndexStatusMonitor);
        host_.reset(new hv_search_feedhost(service_.get(), this->Store()));
    }
    // The host goes first because it was built with a pointer to the service. The null check lets
    // TearDown run after a SetUp that returned before Open().
    void Close()
    {
        host_.reset();
        if (service_) DestroySearchService(service_.get());
        service_.reset();
    }
    // The result steers the tests: 0 means the folder is fully taken in, 1 that a batch was done
    // and more is left, and -1 that the scan was stopped or failed.
    int Scan() { return ScanKnowledgeFolder(host_.get()); }
    // This refers into the current service, so a reference kept across Close() would dangle; call
    // it again after Open().
    KnowledgeScanState& Record() { return service_->knowledgeScan; }
    // Reads the rows from the database and not from the scan's memory, so a row that was never
    // saved is missing here. A negative load result fails the test.
    std::map<std::string, KnowledgeRegisterRow> Rows()
    {
        std::map<std::string, KnowledgeRegisterRow> rows;
        EXPECT_GE(LoadKnowledgeFileRows(this->Store(), &rows), 0);
        return rows;
    }
    // Copies name and text into strings before the hit list goes out of scope, and keeps the order
    // of the search, so element 0 is the first hit.
    std::vector<std::pair<std::string, std::string>> Passages(const char* query)
    {
        PassageHitList hits;
        SearchDocs(service_.get(), query, &hits);
        std::vector<std::pair<std::string, std::string>> out;
        for (PassageHit* h = hits.first; h; h = h->next) out.emplace_back(h->name.CStr(), h->text.CStr());
        return out;
    }
    std::unique_ptr<SearchService> service_;
    std::unique_ptr<hv_search_feedhost> host_;
};

class KnowledgeIndexTest : public KnowledgeIndexBase<hvtest::SqliteBackend> {};

// Takes one file through its whole life and after each step compares the index, the register row
// and the record of held files, which have to agree.
TEST_F(KnowledgeIndexTest, NewTouchedEditedAndDeletedFile)
{
    hvtest::StdoutCapture out;
    EXPECT_EQ(kKnowledgeIndexFilling, service_->knowledgeFileIndexState.load());
    EXPECT_EQ(0u, Passages("printer").size());  // building: no passages yet
    // The fixed modification time lets the later touch differ by exactly 500 seconds and lets the
    // register row be compared with a known number.
    WriteKnowledgeFile("Guide.md", kGuide, 1700000000);
    ASSERT_EQ(0, Scan());
    EXPECT_EQ(kKnowledgeIndexReady, service_->knowledgeFileIndexState.load());
    std::string key = KeyOf("Guide.md");
    ASSERT_EQ(1u, Record().held.files.count(key));
    EXPECT_EQ(2, Record().held.files[key].sectionCount);
    EXPECT_EQ(2, hvtest::KnowledgeDocumentsOf(key));
    EXPECT_EQ(1u, out.LinesWith("Search: knowledge files indexed: 1 added or changed, 0 removed, 2 section(s) in "
                                "the index")
                      .size())
        << out.Text();
    auto rows = Rows();
    ASSERT_EQ(1u, rows.count(key));
    EXPECT_EQ(0, rows[key].status);
    EXPECT_EQ("Guide.md", rows[key].name);
    EXPECT_EQ(2, rows[key].sections);
    EXPECT_EQ(1700000000, rows[key].modified);
    HeldChunkState onDisk;
    // 2 is the result for a record that could be read. After a completed scan it says built and
    // has nothing pending; a key left in pending would be done again at the next start.
    ASSERT_EQ(2, ReadHeldChunkState(KnowledgeData::Get().Index().c_str(), &onDisk));
    EXPECT_EQ(1, onDisk.built);
    EXPECT_EQ(1u, onDisk.files.count(key));
    EXPECT_TRUE(onDisk.pending.empty());

    auto found = Passages("reset button");
    ASSERT_GE(found.size(), 1u);
    EXPECT_EQ("Reset", found[0].first);
    EXPECT_NE(std::string::npos, found[0].second.find("ten seconds"));

    // Touch: same bytes, new time - recorded, nothing rewritten.
    uint32_t docs = hvtest::KnowledgeDocumentCount();
    WriteKnowledgeFile("Guide.md", kGuide, 1700000500);
    ASSERT_EQ(0, Scan());
    EXPECT_EQ(docs, hvtest::KnowledgeDocumentCount());
    // Still the one line of the first scan: a touch alone is not reported as a change.
    EXPECT_EQ(1u, out.LinesWith("Search: knowledge files indexed").size());
    EXPECT_EQ(1700000500, Rows()[key].modified);
    // The same moment is kept in two units, Unix seconds in the register row and file ticks in the
    // record, and both have to follow the touch.
    EXPECT_EQ(UnixTimeToFileTicks(1700000500, 0), Record().held.files[key].lastWrite);

    // Edit: replaced.
    WriteKnowledgeFile("Guide.md", "# Toner\nShake the toner cartridge gently.\n", 1700001000);
    ASSERT_EQ(0, Scan());
    // The new text has one heading, so the count falls from 2 to 1; a higher count would mean that
    // documents of the old text were left behind.
    EXPECT_EQ(1, hvtest::KnowledgeDocumentsOf(key));
    EXPECT_EQ(0u, Passages("reset button").size());
    ASSERT_EQ(1u, Passages("toner").size());
    EXPECT_EQ("Toner", Passages("toner")[0].first);

    // Delete: documents, cache file and row go.
    unlink((KnowledgeData::Get().Knowledge() + "/Guide.md").c_str());
    ASSERT_EQ(0, Scan());
    EXPECT_EQ(0, hvtest::KnowledgeDocumentsOf(key));
    struct stat st;
    // stat has to fail here, which shows that the extracted text was removed together with the
    // documents.
    EXPECT_NE(0, stat(ExtractedTextFilePath(KnowledgeData::Get().Index().c_str(), key.c_str()).c_str(), &st));
    EXPECT_EQ(0u, Rows().count(key));
    EXPECT_EQ(1u, out.LinesWith("Search: knowledge files indexed: 0 added or changed, 1 removed, 0 section(s)").size())
        << out.Text();
}

// 500 files of 5 sections make 2500 documents, more than one scan takes in, so the work is split
// over two scans.
TEST_F(KnowledgeIndexTest, BatchesOfTwoThousandDocumentsAndSameNameInOtherCase)
{
    hvtest::StdoutCapture out;
    std::string body;
    for (int s = 0; s < 5; s++) body += "# Part " + std::to_string(s) + "\nwidget text " + std::to_string(s) + "\n\n";
    for (int i = 0; i < 500; i++) {
        char name[32];
        snprintf(name, sizeof name, "f%03d.md", i);
        WriteKnowledgeFile(name, body);
    }
    ASSERT_EQ(1, Scan());
    // Files of 5 sections fill 2000 after 400 files. The lower bound of 1995 allows the batch to
    // end one file earlier.
    uint32_t first = hvtest::KnowledgeDocumentCount();
    EXPECT_LE(first, 2000u);
    EXPECT_GE(first, 1995u);
    // A part of the folder is not served as if it were the whole: the state stays at filling and
    // the summary line waits until the last batch is in.
    EXPECT_EQ(kKnowledgeIndexFilling, service_->knowledgeFileIndexState.load());
    EXPECT_EQ(0u, out.LinesWith("Search: knowledge files indexed").size());
    ASSERT_EQ(0, Scan());
    EXPECT_EQ(2500u, hvtest::KnowledgeDocumentCount());
    // The summary adds up both scans: it reports 500 files and not just those of the second batch.
    EXPECT_EQ(1u,
              out.LinesWith("Search: knowledge files indexed: 500 added or changed, 0 removed, 2500 section(s)").size())
        << out.Text();
    EXPECT_EQ(kKnowledgeIndexReady, service_->knowledgeFileIndexState.load());
    auto rows = Rows();
    EXPECT_EQ(500u, rows.size());
    for (auto& r : rows) EXPECT_EQ(0, r.second.status) << r.second.name;
}

// The first two names differ only in case and share one key, so one of them is refused. b.md has
// 4097 sections, one more than the 4096 named in its note.
TEST_F(KnowledgeIndexTest, RefusalsByNameSectionsAndBudget)
{
    hvtest::StdoutCapture out;
    WriteKnowledgeFile("a.md", "# A\nalpha\n");
    WriteKnowledgeFile("A.MD", "# B\nbeta\n");
    std::string many;
    for (int i = 0; i < 4097; i++) many += "# H" + std::to_string(i) + "\nx\n";
    WriteKnowledgeFile("b.md", many);
    ASSERT_EQ(0, Scan());
    EXPECT_EQ(1u, out.LinesWith("is not indexed - another file has the same name").size()) << out.Text();
    auto rows = Rows();
    std::string big = KeyOf("b.md");
    ASSERT_EQ(1u, rows.count(big));
    // Status 3 marks a refused file; an indexed one has 0 and a busy one 2. The row is kept so
    // that the note can give the reason.
    EXPECT_EQ(3, rows[big].status);
    EXPECT_NE(std::string::npos, rows[big].note.find("4096")) << rows[big].note;
    // Not read again while unchanged: no new line, still refused.
    ASSERT_EQ(0, Scan());
    EXPECT_EQ(1u, out.LinesWith("knowledge file b.md is not indexed").size());
    EXPECT_EQ(3, Rows()[big].status);
}

TEST_F(KnowledgeIndexTest, OpeningReasonsAndMissingCacheFile)
{
    WriteKnowledgeFile("Guide.md", kGuide);
    ASSERT_EQ(0, Scan());
    std::string key = KeyOf("Guide.md");
    std::string index = KnowledgeData::Get().Index();
    // Each case below starts from a copy of this valid record, so a case differs from it in one
    // point only.
    HeldChunkState good;
    ASSERT_EQ(2, ReadHeldChunkState(index.c_str(), &good));
    Close();

    struct Case {
        const char* reason;
        int textFormat, sectionFormat;
        bool remove;
    } cases[] = {
        {"it has no valid record of the files it holds", 2, 1, true},
        {"it was made with a different text format", 1, 1, false},
        {"its sections were cut by a different version", 2, 2, false},
    };
    // Each case changes the record between a stop and a start, expects its own reason in the log,
    // and ends with a full scan, so the next case again meets a complete index.
    for (const Case& c : cases) {
        hvtest::StdoutCapture out;
        HeldChunkState state = good;
        state.sectionFormat = c.sectionFormat;
        std::string text = FormatHeldChunkState(state);  // written as this version writes it, then aged
        // The text format is changed in the finished text: the 9 characters "textfmt=2" become
        // "textfmt=1" in the second case. The section format is a field and was set before
        // formatting.
        if (c.textFormat != 2) text.replace(text.find("textfmt=2"), 9, "textfmt=" + std::to_string(c.textFormat));
        if (c.remove)
            ASSERT_EQ(0, unlink(HeldStatePath(index.c_str()).c_str()));
        else
            std::ofstream(HeldStatePath(index.c_str()), std::ios::binary | std::ios::trunc) << text;
        Open();
        EXPECT_EQ(1u, out.LinesWith(std::string("Search: the knowledge-file index is rebuilt from the knowledge "
                                                "folder (") +
                                    c.reason + ")")
                          .size())
            << out.Text();
        EXPECT_EQ(kKnowledgeIndexFilling, service_->knowledgeFileIndexState.load());
        // Opening already dropped the old documents; the scan below brings back the two sections
        // from the file in the folder.
        EXPECT_EQ(0, hvtest::KnowledgeDocumentsOf(key));
        ASSERT_EQ(0, Scan());
        EXPECT_EQ(2, hvtest::KnowledgeDocumentsOf(key));
        Close();
    }

    // A missing cache file: the file is read again, its documents stay whole.
    unlink(ExtractedTextFilePath(index.c_str(), key.c_str()).c_str());
    Open();
    EXPECT_EQ(kKnowledgeIndexReady, service_->knowledgeFileIndexState.load());
    // Unlike the three cases above, this does not cause a rebuild: the index stays ready and only
    // this file is marked to be read again.
    EXPECT_EQ(1u, Record().pendingKeys.count(key));
    ASSERT_EQ(0, Scan());
    EXPECT_EQ(2, hvtest::KnowledgeDocumentsOf(key));
    EXPECT_EQ(2u, Passages("printer reset").size());

    // Built 0: state 1 and no passages until a scan completes.
    HeldChunkState unbuilt;
    // Only built is changed, so the rest of the record is as valid as before; that one value
    // decides whether the opened index may answer.
    ASSERT_EQ(2, ReadHeldChunkState(index.c_str(), &unbuilt));
    unbuilt.built = 0;
    std::string why;
    ASSERT_TRUE(WriteHeldChunkState(index.c_str(), unbuilt, &why));
    Close();
    Open();
    EXPECT_EQ(kKnowledgeIndexFilling, service_->knowledgeFileIndexState.load());
    EXPECT_EQ(0u, Passages("printer").size());
}

TEST_F(KnowledgeIndexTest, SearchDocsLimitsChecksumsAndPunctuation)
{
    std::string body;
    for (int s = 0; s < 40; s++) body += "# Topic " + std::to_string(s) + "\ncommon gadget words here\n\n";
    WriteKnowledgeFile("one.md", body);
    WriteKnowledgeFile("two.md", body);
    ASSERT_EQ(0, Scan());
    // 80 sections match, 40 in each file, and 16 is the most that one search returns.
    EXPECT_EQ(16u, Passages("gadget").size());

    // A cache file whose bytes changed: the changed sections are skipped, the
    // others still come.
    std::string index = KnowledgeData::Get().Index();
    std::string cache = ExtractedTextFilePath(index.c_str(), KeyOf("one.md").c_str());
    std::string text;
    {
        std::ifstream in(cache, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (char& c : text)
        if (c == 'g') c = 'G';
    // Only the extracted text changes, not the index, so the search still finds these documents.
    // Each letter is replaced by one of the same length, which leaves the section positions as
    // they were; just the content no longer fits its checksum.
    std::ofstream(cache, std::ios::binary | std::ios::trunc) << text;
    auto found = Passages("gadget");
    // The 40 sections of two.md are enough for 16 hits, so skipped sections must not use up places
    // in the result.
    EXPECT_EQ(16u, found.size());
    PassageHitList hits;
    SearchDocs(service_.get(), "gadget", &hits);
    for (PassageHit* h = hits.first; h; h = h->next) EXPECT_EQ(KeyOf("two.md"), h->fkey);

    // Punctuation only: 0 at once, although a writer holds the lock.
    service_->knowledgeFileLock.LockWrite();
    // A search that waited for the lock would hang here, since this same thread holds it. A query
    // without words therefore has to return before locking.
    EXPECT_EQ(0, SearchDocs(service_.get(), "!!! ...", &hits));
    service_->knowledgeFileLock.UnlockWrite();
}

// One file is new and one is deleted, so a scan that did not heed the stop flag would have both an
// addition and a removal to write.
TEST_F(KnowledgeIndexTest, StopDuringScanChangesNothing)
{
    WriteKnowledgeFile("Guide.md", kGuide);
    ASSERT_EQ(0, Scan());
    WriteKnowledgeFile("Other.md", "# Other\nmore words\n");
    unlink((KnowledgeData::Get().Knowledge() + "/Guide.md").c_str());
    HeldChunkState before;
    ASSERT_EQ(2, ReadHeldChunkState(KnowledgeData::Get().Index().c_str(), &before));
    auto rowsBefore = Rows();
    uint32_t docs = hvtest::KnowledgeDocumentCount();
    service_->stopFlag.store(1);
    // A stop gives the same -1 as a failure. Record, documents and rows are compared afterwards
    // because a scan writes to each of them.
    EXPECT_EQ(-1, Scan());
    service_->stopFlag.store(0);
    HeldChunkState after;
    ASSERT_EQ(2, ReadHeldChunkState(KnowledgeData::Get().Index().c_str(), &after));
    EXPECT_TRUE(before == after);
    EXPECT_EQ(docs, hvtest::KnowledgeDocumentCount());
    EXPECT_EQ(rowsBefore.size(), Rows().size());
}

template <class B> class KnowledgeRows : public KnowledgeIndexBase<B> {
};
TYPED_TEST_SUITE(KnowledgeRows, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(KnowledgeRows, RowEdgeCases)
{
    // A note of 700 bytes keeps 600.
    EXPECT_EQ(600u, CutStatusNote(std::string(700, 'n')).size());
    EXPECT_EQ("short", CutStatusNote("short"));

    // Two rows with one key: the higher fileid wins; a bad key is ignored and kept.
    ASSERT_TRUE(
        this->Db().Exec("INSERT INTO helvn_s_aiknowfile (fileid, adddate, lastupdated, namekey, name, filesize, "
                        "mtime, sha256, nchunks, lastseen, status, statusnote) VALUES "
                        "(1, 1, 1, '00000000000000aa', 'old.md', 1, 1, '', 0, 1, 3, 'old'),"
                        "(2, 1, 1, '00000000000000aa', 'new.md', 1, 1, '', 0, 1, 3, 'new'),"
                        "(3, 1, 1, 'NOT-A-KEY', 'bad.md', 1, 1, '', 0, 1, 3, 'bad')"));
    // Three rows go in and one comes out: fileid 2 replaces fileid 1 under the shared key, and
    // fileid 3 is passed over for its key.
    auto rows = this->Rows();
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("new.md", rows["00000000000000aa"].name);
    // The folder holds no file for the shared key, so the scan deletes both of its rows. The row
    // with the bad key belongs to no known file and is left alone.
    ASSERT_EQ(0, this->Scan());
    AIKnowFileRowList all;
    InitRowList(&all);
    ASSERT_EQ(1, this->Store()->ListKnowledgeFiles(&all));  // the old key went, the bad one stays
    EXPECT_STREQ("NOT-A-KEY", all.first->namekey.CStr());
    FreeRowList<AIKnowFileRow>(&all);

    // Refresh rule: unchanged rows are rewritten only from 240 s on, and
    // always when last seen lies in the future. The clock stands still, so a
    // scan that takes a second on a loaded machine does not move a case
    // across the bound.
    WriteKnowledgeFile("Guide.md", kGuide);
    ASSERT_EQ(0, this->Scan());
    hvtest::ManualClock clock(WallClockNow());
    std::string key = KeyOf("Guide.md");
    struct Case {
        int64_t lastSeenAgo;
        bool rewritten;
    } cases[] = {{10, false}, {239, false}, {240, true}, {-100, true}};
    // The last-seen time is set in memory and compared after the scan: a rewrite sets it to the
    // present, so it differs from the value set here. With -100 it lies 100 seconds ahead, which
    // must not keep the row from being refreshed.
    for (const Case& c : cases) {
        int64_t seen = WallClockNow() - c.lastSeenAgo;
        this->Record().registerRows[key].lastSeen = seen;
        ASSERT_EQ(0, this->Scan());
        EXPECT_EQ(c.rewritten, this->Record().registerRows[key].lastSeen != seen) << c.lastSeenAgo;
    }
}

TYPED_TEST(KnowledgeRows, RowSaveFailuresAreWrittenAtTheNextScan)
{
    hvtest::StdoutCapture out;
    ASSERT_EQ(0, this->Scan());  // rows loaded
    WriteKnowledgeFile("Guide.md", kGuide);
    WriteKnowledgeFile("More.md", "# More\nwords\n");
    // From the first matching insert on, 1000 inserts are lost without being run, far more than
    // the two files need.
    hvtest::FaultRule rule;
    rule.kind = hvtest::FaultKind::Insert;
    rule.sqlPrefix = "INSERT INTO helvn_s_aiknowfile";
    rule.action = hvtest::FaultAction::LoseUnrun;
    rule.occurrence = 1;
    rule.times = 1000;
    this->Faults().Add(rule);
    // The scan still succeeds: the files are indexed, and only their register rows are owed.
    ASSERT_EQ(0, this->Scan());
    EXPECT_EQ(
        1u, out.LinesWith("Search: 2 knowledge-file row(s) could not be written - tried again at the next scan").size())
        << out.Text();
    EXPECT_EQ(0u, this->Rows().size());
    this->Faults().Clear();
    // The files have not changed since, so these rows are written only because the scan remembered
    // that they failed.
    ASSERT_EQ(0, this->Scan());
    EXPECT_EQ(2u, this->Rows().size());
}

TEST_F(KnowledgeIndexTest, BusyFileKeepsItsPassagesAndIsRetriedSoon)
{
    WriteKnowledgeFile("Guide.md", kGuide, 1700000000);
    ASSERT_EQ(0, Scan());
    WriteKnowledgeFile("Guide.md", "# Changed\nnew words\n", 1700000100);
    std::string path = KnowledgeData::Get().Knowledge() + "/Guide.md";
    // The pipe makes the parent wait until the child holds the lease; without it the first scan
    // could read the file before it is busy.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGIO, SIG_IGN);  // the lease-break notice must not end the holder
        int fd = open(path.c_str(), O_RDONLY);
        // While another process holds a write lease, opening the file conflicts with it, which
        // makes the file look in use to the scan. The lease lasts until the child is killed.
        char ok = (fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0) ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        pause();
        // _exit skips the exit handlers and stream buffers inherited from the test process.
        _exit(0);
    }
    // With the parent's write end closed, the read below ends with 0 bytes if the child dies
    // early, instead of waiting forever.
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(1, read(ready[0], &ok, 1));
    close(ready[0]);
    ASSERT_EQ('y', ok);

    hvtest::StdoutCapture out;
    hvtest::SinkLines::Start();
    std::string key = KeyOf("Guide.md");
    // A busy file does not make the scan fail, so each attempt returns 0 and the file is simply
    // tried again.
    for (int attempt = 1; attempt <= 60; attempt++) ASSERT_EQ(0, Scan()) << attempt;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    SetLogSink(nullptr);
    const char* busy = "Search: knowledge file Guide.md could not be read (in use?) - tried again later";
    EXPECT_EQ(3u, out.LinesWith(busy).size()) << out.Text();  // 1st, 2nd and 60th
    EXPECT_EQ(2, hvtest::SinkLines::Count(busy));             // 2nd and 60th
    auto rows = Rows();
    EXPECT_EQ(2, rows[key].status);
    // The row still counts the two sections of the old text, because the new text with its one
    // section could not be read yet.
    EXPECT_EQ(2, rows[key].sections);
    EXPECT_EQ(2u, Passages("printer reset").size());  // the old passages stay
    Record().scannedOnce = 1;                         // as the tick leaves it
    // Asked at the moment the scan started, the answer is the short retry wait and not the
    // periodic interval.
    EXPECT_EQ(kKnowledgeBusyRetryMs, KnowledgeScanDueIn(service_.get(), 0, Record().scanStart));
    ASSERT_EQ(0, Scan());
    EXPECT_EQ(0, Rows()[key].status);
    EXPECT_EQ(1u, Passages("new words").size());
}

TEST_F(KnowledgeIndexTest, EngineWriteFailureRequestsRebuildAndBacksOff)
{
    WriteKnowledgeFile("Guide.md", kGuide);
    ASSERT_EQ(0, Scan());
    std::string index = KnowledgeData::Get().Index();
    // iamglass is the version file of a Xapian glass database; with other bytes in it, the engine
    // refuses the folder and the next write fails.
    std::ofstream(index + "/iamglass", std::ios::binary | std::ios::trunc) << "not an index";
    hvtest::StdoutCapture out;
    hvtest::SinkLines::Start();
    // The wait doubles with each failure in a row, 60, 120 and 240 seconds, and is then held at
    // 300 seconds, where doubling would give 480.
    uint32_t expected[] = {60000, 120000, 240000, 300000, 300000};
    for (int round = 0; round < 5; round++) {
        // New text and a new time in each round give the scan something to write, so it reaches
        // the broken index again.
        WriteKnowledgeFile("Guide.md", "# Round\nround " + std::to_string(round) + "\n", 1700000000 + round);
        EXPECT_EQ(-1, Scan());
        EXPECT_EQ(expected[round], Record().backOff) << round;
        // nextDue less the wait is the moment of the failure, and from there the full wait has to
        // be left.
        EXPECT_EQ(Record().backOff, KnowledgeScanDueIn(service_.get(), 0, Record().nextDue - Record().backOff));
    }
    SetLogSink(nullptr);
    EXPECT_EQ(5, hvtest::SinkLines::Count("Search: indexing knowledge files failed: ")) << out.Text();
    // The request may lie inside the index folder or beside it; either one makes the next opening
    // start over.
    EXPECT_TRUE(HasInnerRebuildRequest(index.c_str()) || HasBesideRebuildRequest(index.c_str()));
    HeldChunkState onDisk;
    ASSERT_EQ(2, ReadHeldChunkState(index.c_str(), &onDisk));
    EXPECT_EQ(1u, onDisk.pending.count(KeyOf("Guide.md")));  // the next start redoes it
    Close();
    Open();
    EXPECT_EQ(kKnowledgeIndexFilling, service_->knowledgeFileIndexState.load());
    ASSERT_EQ(0, Scan());
    EXPECT_EQ(1u, Passages("round").size());
}

// Times are in milliseconds and passed in, so nothing here waits. The second argument tells
// whether the last run left work over.
TEST_F(KnowledgeIndexTest, DueRuleAfterFolderChanges)
{
    KnowledgeScanState& r = Record();
    EXPECT_EQ(0u, KnowledgeScanDueIn(service_.get(), 0, 1000));  // no scan yet
    r.scannedOnce = 1;
    r.scanStart = 1000;
    // due is what is left from now to the earliest reason. First row: 1000 + 300000 - 2000 =
    // 299000. Third: 5000 + 2000 - 6000 = 1000. Fifth: the quiet time would end at 36000, but the
    // limit of 30 seconds after the first change comes earlier, so 35000 - 34500 = 500.
    struct Case {
        uint64_t first, last, retry, now, due;
    } cases[] = {
        {0, 0, 0, 2000, 299000},       // only the periodic scan
        {0, 0, 0, 301000, 0},          // periodic scan reached
        {5000, 5000, 0, 6000, 1000},   // 2 s of quiet after the change
        {5000, 5000, 0, 7000, 0},      //
        {5000, 34000, 0, 34500, 500},  // changes every second: 30 s after the first
        {5000, 34900, 0, 35000, 0},    //
        {0, 0, 9000, 8000, 1000},      // busy retry
    };
    for (const Case& c : cases) {
        r.firstChange = c.first;
        r.lastChange = c.last;
        r.retryAt = c.retry;
        EXPECT_EQ(c.due, KnowledgeScanDueIn(service_.get(), 0, c.now)) << c.now;
    }
    EXPECT_EQ(0u, KnowledgeScanDueIn(service_.get(), 1, 2000));  // the last run asked for more
    r.nextDue = 70000;                                           // held off after a failure
    // The hold after a failure outranks the work left over and the retry time already passed:
    // 70000 - 10000 = 60000.
    EXPECT_EQ(60000u, KnowledgeScanDueIn(service_.get(), 1, 10000));
}

TEST_F(KnowledgeIndexTest, WatchSeesChangesAndNewSubfolders)
{
    int fd = -1;
    WatchKnowledgeFolder(service_.get(), &fd);
    ASSERT_GE(fd, 0);
    // fd is captured by reference because noting a change may replace the descriptor. The wait of
    // up to 2 seconds leaves time for the event to arrive.
    auto readable = [&fd] {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 2000) == 1;
    };
    mkdir((KnowledgeData::Get().Knowledge() + "/sub").c_str(), 0700);
    ASSERT_TRUE(readable());
    NoteKnowledgeFolderChange(service_.get(), &fd, 4242);
    EXPECT_EQ(4242u, Record().firstChange);
    ASSERT_GE(fd, 0);
    struct pollfd quiet = {fd, POLLIN, 0};
    EXPECT_EQ(0, poll(&quiet, 1, 0));               // re-armed: the old events are gone
    // This event can arrive only if re-arming also took in the subfolder made a moment ago.
    WriteKnowledgeFile("sub/page.md", "# P\nq\n");  // inside the new subfolder
    EXPECT_TRUE(readable());
    NoteKnowledgeFolderChange(service_.get(), &fd, 5000);
    // The first time stays and only the last one moves, because the due rule measures its
    // 30-second limit from the first change and its quiet time from the last.
    EXPECT_EQ(4242u, Record().firstChange);
    EXPECT_EQ(5000u, Record().lastChange);
    close(fd);
}

// Counts file reads through the read hook, which takes a plain function, so the counter stands
// outside the test.
int ReadsSeen = 0;
void CountRead(void*, int)
{
    ReadsSeen++;
}

TEST_F(KnowledgeIndexTest, TextBudgetRefusesLaterFilesWithoutRereadingThem)
{
    hvtest::StdoutCapture out;
    WriteKnowledgeFile("a.md", kGuide);
    ASSERT_EQ(0, Scan());
    // a.md stands for nearly 64 MiB of text: what follows by name does not fit.
    Record().textSizes[KeyOf("a.md")] = kKnowledgeTextBudget - 100;
    // 100 bytes of the budget are left, and each of these files has more than 200.
    WriteKnowledgeFile("b.md", "# B\n" + std::string(200, 'b') + "\n");
    WriteKnowledgeFile("c.md", "# C\n" + std::string(200, 'c') + "\n");
    ASSERT_EQ(0, Scan());
    const char* reason =
        "the knowledge folder holds more than 64 MB of text - the files after it by name are not indexed";
    for (const char* name : {"b.md", "c.md"}) {
        EXPECT_EQ(1u,
                  out.LinesWith(std::string("Search: knowledge file ") + name + " is not indexed - " + reason).size())
            << out.Text();
        EXPECT_EQ(3, Rows()[KeyOf(name)].status);
    }
    // The file that came first by name keeps its place; going over the budget costs only the files
    // after it.
    EXPECT_EQ(2, hvtest::KnowledgeDocumentsOf(KeyOf("a.md")));
    EXPECT_EQ(0, Rows()[KeyOf("a.md")].status);
    ReadsSeen = 0;
    SetKnowledgeReadHook(&CountRead, nullptr);
    ASSERT_EQ(0, Scan());
    // The hook is taken out again at once because it is not part of the service and would go on
    // counting in later tests.
    SetKnowledgeReadHook(nullptr, nullptr);
    EXPECT_EQ(0, ReadsSeen);  // unchanged files, refused or not, are not read again
    EXPECT_EQ(3, Rows()[KeyOf("b.md")].status);
}

// Crash safety: a child scans and is killed after the write-ahead record
// (before the index write), after the additions (before the commit), or at a
// random moment; after each the next start repairs everything.
int KillStage = 0;
// SIGKILL cannot be caught, so no destructor or flush runs and the files stay as they were at that
// step. Stage 0 is used for the round that is killed from outside.
void KillAt(int stage)
{
    if (stage == KillStage) raise(SIGKILL);
}

TEST_F(KnowledgeIndexTest, KilledScansAreRepairedAtTheNextStart)
{
    std::string body;
    for (int s = 0; s < 8; s++) body += "# Step " + std::to_string(s) + "\nfolding ladder words\n\n";
    // 300 files of 8 sections make 2400 documents, more than one batch, so a repair may need
    // several scans.
    for (int i = 0; i < 300; i++) WriteKnowledgeFile("doc" + std::to_string(i) + ".md", body);
    for (int round = 0; round < 5; round++) {
        if (round >= 2) {  // later rounds replace a third of what is indexed
            // Starting at the round number with steps of 3 picks a different third each time: 2,
            // 5, 8 in round 2 and 3, 6, 9 in round 3. The added heading makes 9 sections, so
            // leftovers of the old 8 would show in the count.
            for (int i = round; i < 300; i += 3)
                WriteKnowledgeFile("doc" + std::to_string(i) + ".md",
                                   body + "# End " + std::to_string(round) + "\nx\n");
        }
        Close();
        Open();
        // Text still in the buffer would be copied into the child by fork and could be printed
        // twice.
        fflush(stdout);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Rounds 0 and 2 use stage 1, rounds 1 and 3 stage 2, and round 4 uses 0, which leaves
            // the kill to the parent.
            KillStage = round < 4 ? 1 + round % 2 : 0;
            SetKnowledgeCommitHook(&KillAt);
            // The child gets no store, so it stays off the database connection it shares with the
            // parent after the fork.
            hv_search_feedhost host(service_.get(), nullptr);
            ScanKnowledgeFolder(&host);
            _exit(0);
        }
        if (round == 4) {
            // Waits between 0.2 and just under 0.6 seconds. A child that has already ended remains
            // until waitpid, so the kill cannot hit another process.
            usleep(200000 + (unsigned)(rand() % 400000));
            kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        // The service opened before the fork knows nothing of what the child wrote, so it is
        // replaced by a fresh start that reads the files as the child left them.
        Close();
        Open();
        while (Scan() == 1) {}
        ASSERT_EQ(kKnowledgeIndexReady, service_->knowledgeFileIndexState.load());
        ASSERT_EQ(300u, Record().held.files.size()) << round;
        // Compares the recorded section count with the documents really in the index, file by
        // file, so both lost and doubled documents are found.
        for (const auto& file : Record().held.files)
            ASSERT_EQ(file.second.sectionCount, hvtest::KnowledgeDocumentsOf(file.first)) << round;
        EXPECT_EQ(16u, Passages("ladder").size());
        auto rows = Rows();
        EXPECT_EQ(300u, rows.size());
        for (auto& r : rows) EXPECT_EQ(0, r.second.status) << r.second.name;
    }
}

}  // namespace
