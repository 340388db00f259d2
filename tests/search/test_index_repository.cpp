// Index folders on the real engine: text in and found again, values and
// reverse fields, rebuild requests, recreation and the recovery check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/hv_files.h"
#include "search/hv_index_repository.h"
#include "search/hv_mark_files.h"
#include "search/hv_search_text.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

bool Exists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone. The test with the planted link relies on that.
    return lstat(path.c_str(), &st) == 0;
}

// Returns nothing because ASSERT_EQ needs a void function. A failure leaves only this helper, not
// the calling test. The document is not committed here.
void AddDoc(SearchIndexEnvironment* env, const std::string& text, const std::string& docno, const char* qid = "1")
{
    IndexMetadataPair pairs[] = {{"docno", docno}, {"qid", qid},        {"deptid", "2"},
                                 {"kbid", "0"},    {"isinternal", "0"}, {"ishidden", "0"}};
    SearchEngineError error;
    ASSERT_EQ(0, AddIndexText(env, text, pairs, 6, &error)) << error.text;
}

// The docnos a query finds, best first.
std::vector<std::string> Find(const std::string& folder, const char* words)
{
    std::vector<std::string> found;
    SearchIndexReader reader;
    SearchEngineError error;
    // The reader opens the folder by itself and sees committed documents only, so a caller closes
    // its writer first.
    EXPECT_EQ(0, reader.Open(folder.c_str(), kTicketForwardFields, &error)) << error.text;
    std::vector<SearchEngineHit> hits;
    std::string query = BuildSearchQuery(words);
    // Words that leave nothing to search for give an empty query, which is not run and counts as
    // no hits.
    if (query.empty()) return found;
    EXPECT_EQ(0, reader.RunQuery(query, 10, &hits, &error)) << error.text;
    for (const SearchEngineHit& hit : hits) {
        std::string docno;
        reader.ReadValue(hit.document, "docno", &docno, &error);
        found.push_back(docno);
    }
    return found;
}

// Returns 1 when the index was created or recreated and 0 when an existing one was opened as it
// is. With force even a healthy index is recreated. A negative result fails the test here, with
// the engine's text.
int CreateIndex(const std::string& folder, SearchIndexEnvironment* env, RepositoryOpenReport* report,
                bool force = false)
{
    ConfigureTicketIndexEnvironment(env, HV_INDEX_MEMORY_BYTES);
    SearchEngineError error;
    int r = OpenOrCreateRepository(env, folder.c_str(), SearchIndexStatusMonitor, report, force, &error);
    EXPECT_GE(r, 0) << error.text;
    return r;
}

}  // namespace

TEST(IndexRepository, RepairReplacesOnlyBrokenBytes)
{
    EXPECT_EQ("plain", RepairIndexText("plain"));
    // The length is passed because a plain C string would end at the zero byte. In each of these
    // cases one broken byte becomes one space, so the text keeps its length in bytes.
    EXPECT_EQ("a b", RepairIndexText(std::string("a\0b", 3)));
    EXPECT_EQ("end  ", RepairIndexText("end\xE6\x9D"));  // cut three-byte sequence: two spaces
    EXPECT_EQ("x y", RepairIndexText("x\xC3y"));         // lead byte before ASCII: one space, ASCII kept
    EXPECT_EQ("é 東", RepairIndexText("é\xFF東"));
}

TEST(IndexRepository, EachTextFindsItsDocument)
{
    const char* texts[] = {"Printer won't start (Error 0x1F)",
                           "Straße",
                           "\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93",
                           "naïve café",
                           "Ἀθῆναι",
                           "й, and д\xCC\x81",
                           "東京都",
                           "R&D and e-mail",
                           "ABC東京都DEF"};
    hvtest::DbuTestFolder dir;
    std::string folder = dir.File("hvtindex");
    {
        SearchIndexEnvironment env;
        RepositoryOpenReport report;
        ASSERT_EQ(1, CreateIndex(folder, &env, &report));
        for (size_t i = 0; i < sizeof texts / sizeof *texts; i++) AddDoc(&env, texts[i], "a" + std::to_string(i + 1));
        // Holds 京都 and 東京, the two pairs of neighbours in 東京都, but not the three characters in a
        // row. A search for 東京都 must respect their order and leave a100 out.
        AddDoc(&env, "京都東京", "a100");
        AddDoc(&env, "unrelated words about a mouse", "a101");
        SearchEngineError error;
        // Nothing was committed before this, so the searches below also show that Close commits
        // what is pending.
        ASSERT_EQ(0, env.Close(&error)) << error.text;
    }
    for (size_t i = 0; i < sizeof texts / sizeof *texts; i++) {
        std::vector<std::string> found = Find(folder, texts[i]);
        std::string own = "a" + std::to_string(i + 1);
        EXPECT_NE(found.end(), std::find(found.begin(), found.end(), own)) << texts[i];
    }
    EXPECT_EQ(std::vector<std::string>({"a7", "a9"}), Find(folder, "東京都"));  // not 京都東京
    EXPECT_EQ(std::vector<std::string>({"a2"}), Find(folder, "STRASSE"));
    EXPECT_EQ(std::vector<std::string>({"a101"}), Find(folder, "mice mouses"));  // stems on both sides
}

TEST(IndexRepository, ValuesReverseFieldsAndDeletion)
{
    hvtest::DbuTestFolder dir;
    std::string folder = dir.File("hvtindex");
    SearchIndexEnvironment env;
    RepositoryOpenReport report;
    ASSERT_EQ(1, CreateIndex(folder, &env, &report));
    AddDoc(&env, "first text", "a10", "77");
    AddDoc(&env, "second text", "s11", "78");
    SearchEngineError error;
    std::vector<uint32_t> docs;
    // The writer finds its own document before any commit, unlike a separate reader.
    ASSERT_EQ(0, env.FindByTerm("docno", "s11", &docs, &error));
    ASSERT_EQ(1u, docs.size());
    std::string qid;
    ASSERT_EQ(0, env.ReadValue(docs[0], "qid", &qid, &error));
    EXPECT_EQ("78", qid);
    EXPECT_NE(0, env.ReadValue(docs[0], "nosuchfield", &qid, &error));
    ASSERT_EQ(0, env.DeleteByTerm("docno", "a10", &error));
    ASSERT_EQ(0, env.Commit(&error));
    EXPECT_EQ(1u, env.DocumentCount());
    // A term without documents is a success with an empty list, not an error, and the call clears
    // the one document docs still held.
    ASSERT_EQ(0, env.FindByTerm("docno", "a10", &docs, &error));
    EXPECT_TRUE(docs.empty());

    // A very long token is left out instead of failing the document.
    AddDoc(&env, std::string(300, 'x') + " short", "a12");
    ASSERT_EQ(0, env.Close(&error));

    uint64_t id = 0;
    // The first argument chooses the letter, the second is the number after it. On the way back, n
    // is accepted, while k and a letter without digits are refused.
    EXPECT_EQ("s5", TicketDocno(200, 5));
    EXPECT_EQ("a6", TicketDocno(100, 6));
    EXPECT_TRUE(MessageIdFromTicketDocno("n42", &id));
    EXPECT_EQ(42u, id);
    EXPECT_FALSE(MessageIdFromTicketDocno("k42", &id));
    EXPECT_FALSE(MessageIdFromTicketDocno("a", &id));
}

TEST(IndexRepository, RebuildRequestsRecreateAHealthyIndex)
{
    hvtest::DbuTestFolder dir;
    std::string folder = dir.File("hvtindex");
    {
        // Each writer here has its own block, since Xapian allows one writer at a time per index
        // and the next open needs the lock released. Leaving the block also commits: the next open
        // counts one document.
        SearchIndexEnvironment env;
        RepositoryOpenReport report;
        ASSERT_EQ(1, CreateIndex(folder, &env, &report));
        AddDoc(&env, "kept", "a1");
    }
    TicketIndexMark mark;
    std::string error;
    ASSERT_TRUE(WriteTicketIndexMark(folder.c_str(), mark, &error));
    {
        SearchIndexEnvironment env;
        RepositoryOpenReport report;
        EXPECT_EQ(0, CreateIndex(folder, &env, &report));  // opened as it is
        EXPECT_EQ(1, report.checked);
        EXPECT_EQ(1u, env.DocumentCount());
    }

    int code = -1;
    // Code 1 means the request was put inside the index folder. It must go with the recreation, or
    // each later open would rebuild again.
    ASSERT_TRUE(RequestRepositoryRebuild(folder.c_str(), &code));
    EXPECT_EQ(1, code);
    {
        SearchIndexEnvironment env;
        RepositoryOpenReport report;
        EXPECT_EQ(1, CreateIndex(folder, &env, &report));
        EXPECT_EQ(1, report.rebuildRequested);
        EXPECT_EQ(0u, env.DocumentCount());
        EXPECT_FALSE(HasInnerRebuildRequest(folder.c_str()));
        EXPECT_FALSE(Exists(folder + "/hvhwm"));  // our files go with the folder
        AddDoc(&env, "again", "a2");
    }

    std::string beside = dir.File("hvrebuild-hvtindex");
    // The request beside the index is named hvrebuild- plus the folder's name and lies in the
    // parent folder. Trailing slashes are dropped first, so hvtindex// gives hvrebuild-hvtindex.
    EXPECT_EQ(beside, BesideRebuildRequestPath((folder + "//").c_str()));
    ASSERT_EQ(0, ReplaceFileSafely(beside.c_str(), "", 0, 0644));
    {
        SearchIndexEnvironment env;
        RepositoryOpenReport report;
        EXPECT_EQ(1, CreateIndex(folder, &env, &report));
        EXPECT_EQ(1, report.besideRequestFound);
        EXPECT_EQ(0, report.besideRequestNotDeleted);
        EXPECT_FALSE(Exists(beside));
        EXPECT_EQ(0u, env.DocumentCount());
    }
    {
        SearchIndexEnvironment env;
        RepositoryOpenReport report;
        EXPECT_EQ(1, CreateIndex(folder, &env, &report, true));
        EXPECT_EQ(1, report.forcedRebuild);
    }
}

TEST(IndexRepository, RequestCodes)
{
    hvtest::DbuTestFolder dir;
    std::string folder = dir.File("hvkbindex");
    int code = -1;
    // Without an index folder there is nothing to rebuild, so this is a success with code 3 that
    // creates neither folder nor request.
    EXPECT_TRUE(RequestRepositoryRebuild(folder.c_str(), &code));
    EXPECT_EQ(3, code);
    EXPECT_FALSE(Exists(folder));
    EXPECT_FALSE(Exists(dir.File("hvrebuild-hvkbindex")));

    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    // A folder under the inner request's name blocks that file, so the request falls back to the
    // one beside the index, code 2. The blocking folder itself does not count as a request.
    ASSERT_EQ(0, mkdir((folder + "/hvrebuild").c_str(), 0755));
    EXPECT_TRUE(RequestRepositoryRebuild(folder.c_str(), &code));
    EXPECT_EQ(2, code);
    EXPECT_TRUE(HasBesideRebuildRequest(folder.c_str()));
    EXPECT_FALSE(HasInnerRebuildRequest(folder.c_str()));

    ASSERT_EQ(0, unlink(dir.File("hvrebuild-hvkbindex").c_str()));
    // With both names blocked the call fails, and code is set to 0 in place of the earlier 2.
    ASSERT_EQ(0, mkdir(dir.File("hvrebuild-hvkbindex").c_str(), 0755));
    EXPECT_FALSE(RequestRepositoryRebuild(folder.c_str(), &code));
    EXPECT_EQ(0, code);
}

TEST(IndexRepository, RecreationRemovesALinkNotItsTarget)
{
    hvtest::DbuTestFolder dir;
    std::string folder = dir.File("hvaiindex");
    std::string outside = dir.File("outside");
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    ASSERT_EQ(0, ReplaceFileSafely((outside + "/precious").c_str(), "x", 1, 0644));
    {
        SearchIndexEnvironment env;
        RepositoryOpenReport report;
        ASSERT_EQ(1, CreateIndex(folder, &env, &report));
    }
    // Recreation has to remove the link itself, as following it would delete files outside the
    // index. The rebuild request below is needed because a healthy index would be opened as it is.
    ASSERT_EQ(0, symlink(outside.c_str(), (folder + "/planted").c_str()));
    int code;
    ASSERT_TRUE(RequestRepositoryRebuild(folder.c_str(), &code));
    SearchIndexEnvironment env;
    RepositoryOpenReport report;
    ASSERT_EQ(1, CreateIndex(folder, &env, &report));
    EXPECT_FALSE(Exists(folder + "/planted"));
    EXPECT_TRUE(Exists(outside + "/precious"));
}

TEST(IndexRepository, DamagedTableFailsRecoveryWithItsText)
{
    hvtest::DbuTestFolder dir;
    std::string folder = dir.File("hvtindex");
    {
        SearchIndexEnvironment env;
        RepositoryOpenReport report;
        ASSERT_EQ(1, CreateIndex(folder, &env, &report));
        for (int i = 0; i < 200; i++)
            AddDoc(&env, "some words to fill the tables " + std::to_string(i), "a" + std::to_string(i));
    }
    // Cuts the posting-list table of Xapian's glass backend to less than a single block. The
    // writer is already out of scope, so its documents are on disk.
    ASSERT_EQ(0, truncate((folder + "/postlist.glass").c_str(), 100));
    RepositoryOpenReport report;
    EXPECT_FALSE(RecoverRepository(folder.c_str(), &report));
    EXPECT_FALSE(report.message.empty());
    EXPECT_NE(std::string::npos, report.message.find("Error")) << report.message;

    // Opening then recreates it.
    SearchIndexEnvironment env;
    RepositoryOpenReport again;
    // Opening runs the same check, gets the same message and starts over empty: the 200 documents
    // are gone and would have to be added again.
    EXPECT_EQ(1, CreateIndex(folder, &env, &again));
    EXPECT_EQ(again.message, report.message);
    EXPECT_EQ(0u, env.DocumentCount());
}

TEST(IndexRepository, StorageFailureInACommitIsPrintedAndReturned)
{
    hvtest::DbuTestFolder dir;
    std::string folder = dir.File("hvtindex");
    SearchIndexEnvironment env;
    RepositoryOpenReport report;
    ASSERT_EQ(1, CreateIndex(folder, &env, &report));
    // Left uncommitted, so that Commit has something to write once the folder is gone.
    AddDoc(&env, "pending words", "a1");
    ASSERT_EQ(0, hvtest::RemoveTree(folder));  // the folder goes under the open index
    SearchEngineError error;
    testing::internal::CaptureStdout();
    EXPECT_NE(0, env.Commit(&error));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_GE(error.kind, kEngineErrorDatabase) << error.text;  // a storage failure of any kind
    // Compared whole: the monitor must print one line, with the folder and the same text the
    // caller gets.
    EXPECT_EQ("Search index error in " + folder + ": " + error.text + "\n", printed);

    testing::internal::CaptureStdout();
    SearchIndexStatusMonitor(1, "x", "ignored");
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}
