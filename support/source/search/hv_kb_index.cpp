// hv_kb_index.cpp - knowledge-base documents, fingerprints, the opening at
// start, single-article writes, the build and the comparison at stop.
#include "search/hv_kb_index.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "db/hv_support_store.h"
#include "search/hv_search_service.h"

// Keeps the knowledge-base index in step with the articles in the database. At start a summary
// mark stored in the index folder is compared with one computed from the articles, and the index
// is kept, rebuilt or left for a background check. While running, single articles are replaced and
// their fingerprints updated under kbLock. At stop the fingerprints are compared with the
// database, and the mark is written only when they agree; otherwise it is deleted, which makes the
// next start rebuild. The stale flag carries earlier failures to that comparison.
std::atomic<int32_t> KbBackgroundTask{0};
std::atomic<int32_t> KbResyncFailures{0};

namespace {

const uint64_t kFnvOffset = 14695981039346656037ull;
const uint64_t kFnvPrime = 1099511628211ull;

// FNV-1a: the byte is mixed in before the multiplication. The result can be passed in again as the
// start value, which is how several fields are chained into one hash.
uint64_t FnvBytes(uint64_t hash, const void* data, size_t length)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length; i++) {
        hash ^= p[i];
        hash *= kFnvPrime;
    }
    return hash;
}

// Adds the length after the bytes so that field borders count: "ab" followed by "c" hashes
// differently from "a" followed by "bc". The length always takes eight bytes, lowest first, so the
// result does not depend on the machine's byte order.
uint64_t FnvText(uint64_t hash, KbTextView text)
{
    hash = FnvBytes(hash, text.data, text.length);
    unsigned char length[8];
    uint64_t n = text.length;
    for (int i = 0; i < 8; i++) length[i] = (unsigned char)(n >> (8 * i));
    return FnvBytes(hash, length, 8);
}

KbTextView View(const TextBuffer& text)
{
    // A negative length is taken as empty instead of turning into a huge size_t.
    return {text.CStr(), text.length > 0 ? (size_t)text.length : 0};
}

KbTextView View(const char* text)
{
    return {text ? text : "", text ? strlen(text) : 0};
}

struct KbDocument {
    std::string text;
    IndexMetadataPair pairs[4];
};

// The document and its four metadata pairs; the values are counted with
// their terminating zero, as the engine's metadata has always been stored.
void BuildKbDocument(uint64_t kbid, KbTextView title, KbTextView summary, KbTextView tags, KbTextView content,
                     int isinternal, int ishidden, KbDocument* doc)
{
    doc->text = KbDocumentText(title, summary, tags, content);
    char number[24];
    snprintf(number, sizeof number, "%llu", (unsigned long long)kbid);
    doc->pairs[0] = {"docno", std::string("k") + number};
    // Must stay the same plain decimal text that IndexKBArticleInIndex searches for, or an
    // article's old document would not be found and removed.
    doc->pairs[1] = {"kbid", number};
    doc->pairs[2] = {"isinternal", isinternal ? "1" : "0"};
    doc->pairs[3] = {"ishidden", ishidden ? "1" : "0"};
}

// Has to run before Open, as both writers here do; it uses the same field set as the ticket
// indexes.
void PrepareWriter(SearchIndexEnvironment* environment)
{
    ConfigureTicketIndexEnvironment(environment, HV_INDEX_MEMORY_BYTES);
    environment->SetStatusMonitor(&SearchIndexStatusMonitor);
}

// Replaces the whole map, so it may be called only when the index holds exactly these rows. The
// caller holds kbLock.
void FillFingerprints(SearchService* service, const KBArticleRowList& rows)
{
    service->KbFingerprintMap.clear();
    for (const KBArticleRowNode* row = rows.first; row; row = row->next)
        service->KbFingerprintMap[row->kbid] = KBArticleRowFingerprint(*row);
    service->KbFingerprintsValid = 1;
}

std::string KbFolder()
{
    return SearchIndexFolderPath(HV_KB_INDEX_FOLDER);
}

}  // namespace

uint64_t ComputeKbFingerprint(KbTextView title, KbTextView summary, KbTextView tags, KbTextView content, int isinternal,
                              int ishidden)
{
    uint64_t hash = kFnvOffset;
    hash = FnvText(hash, title);
    hash = FnvText(hash, summary);
    hash = FnvText(hash, tags);
    hash = FnvText(hash, content);
    // Internal sets 1 and hidden sets 2, so an article that is both gives 3. Any non-zero input
    // counts as set, which makes callers with different integer values agree.
    unsigned char flags = (unsigned char)((isinternal ? 1 : 0) | (ishidden ? 2 : 0));
    return FnvBytes(hash, &flags, 1);
}

// Must give the same value as the fingerprint IndexKBArticleInIndex stores for the same content,
// because the comparison at stop matches one against the other.
uint64_t KBArticleRowFingerprint(const KBArticleRow& row)
{
    return ComputeKbFingerprint(View(row.title), View(row.summary), View(row.tags), View(row.content),
                                row.isinternal != 0, row.ishidden != 0);
}

KBSyncMark ComputeKbSyncMark(const KBArticleRowList& rows)
{
    KBSyncMark mark;
    for (const KBArticleRowNode* row = rows.first; row; row = row->next) {
        mark.count++;
        if (row->kbid > mark.maxkbid) mark.maxkbid = row->kbid;
        uint64_t lu = (uint64_t)row->lastupdated;
        mark.sumlu += lu;
        // Ties each time to its article. Articles 1 and 2 with times 10 and 20 give sumlu 30 and
        // sumkblu 50; with the times swapped sumlu is still 30 but sumkblu is 40.
        mark.sumkblu += row->kbid * lu;
    }
    // The same number OpenKbIndex expects in the stored mark; a stored mark with another value
    // causes a rebuild.
    mark.textfmt = 2;
    return mark;
}

std::string KbDocumentText(KbTextView title, KbTextView summary, KbTextView tags, KbTextView content)
{
    std::string text;
    for (KbTextView part : {title, summary, tags, content}) {
        // Empty parts are skipped, so no double space arises: title "A" and content "B" alone give
        // "A B".
        if (!part.length) continue;
        if (!text.empty()) text += ' ';
        text.append(part.data, part.length);
    }
    // An article without any text still yields one space, so the document text is never empty.
    return text.empty() ? std::string(" ") : text;
}

// Adds all rows to the index in folder, which the caller must have created and closed. Returns the
// number added, or -1 when the index cannot be opened or closed. A refused article sets *failed
// but does not stop the others, so a count of 0 or more can come with *failed set.
int BuildKBIndexFromDB(const char* folder, const KBArticleRowList& rows, int* failed)
{
    *failed = 0;
    SearchIndexEnvironment environment;
    PrepareWriter(&environment);
    SearchEngineError error;
    int added = 0;
    if (environment.Open(folder, &error) == 0) {
        for (const KBArticleRowNode* row = rows.first; row; row = row->next) {
            KbDocument doc;
            BuildKbDocument(row->kbid, View(row->title), View(row->summary), View(row->tags), View(row->content),
                            row->isinternal != 0, row->ishidden != 0, &doc);
            SearchEngineError one;
            if (AddIndexText(&environment, doc.text, doc.pairs, 4, &one) == 0)
                added++;
            else
                *failed = 1;
        }
        // The count is returned only after a successful close; a failed close shares the error
        // path below with a failed open.
        if (environment.Close(&error) == 0) {
            char line[96];
            snprintf(line, sizeof line, "Search: built kb index with %d article documents", added);
            PrintSearchLine(line);
            return added;
        }
    }
    std::string line = error.text.empty() ? std::string("Search: BuildKBIndexFromDB failed (unknown)")
                                          : "Search: BuildKBIndexFromDB failed: " + error.text;
    PrintSearchLine(line.c_str());
    *failed = 1;
    ReportMissedIndexWrite(folder, "knowledge-base");
    return -1;
}

void OpenKbIndex(SearchService* service, SupportStore* store, SearchStatusMonitor monitor)
{
    std::string folder = KbFolder();
    if (!CheckIndexPathLength(folder.c_str(), "knowledge-base", HV_KB_INDEX_FOLDER)) return;
    KbBackgroundTask.exchange(0);
    KbWriteCount.store(0);
    KbResyncFailures.exchange(0);
    // Background work is handed over only if the ticket index state is non-zero; otherwise the
    // messages point to the next start.
    bool indexerRuns = service->ticketIndexState.load() != 0;

    KBArticleRowList rows;
    InitRowList(&rows);
    // Without a store, or when the query fails, rows cannot be relied on; the mark computed from
    // them is then neither compared nor written.
    bool read = store && store->ListKBArticlesById(&rows) >= 0;
    KBSyncMark database = ComputeKbSyncMark(rows);

    // An index that is absent or has a rebuild request is not compared, as its stored mark would
    // say nothing useful.
    bool usable = RepositoryExists(folder.c_str()) && !HasInnerRebuildRequest(folder.c_str()) &&
                  !HasBesideRebuildRequest(folder.c_str());
    bool rebuild = false, matches = false;
    if (usable && read) {
        KBSyncMark onDisk;
        int r = ReadKBSyncMark(folder.c_str(), &onDisk);
        char line[256];
        // Tested before the general comparison, so that a format change gets its own message
        // instead of being reported as changed articles.
        if (r == 2 && onDisk.textfmt != 2) {
            snprintf(line, sizeof line,
                     "Search: the knowledge-base index was made with a different text format (format %d, this version "
                     "uses %d) - it is rebuilt from the database",
                     onDisk.textfmt, 2);
            LogSearchLine(line);
            rebuild = true;
        } else if (r == 2 && KBSyncMarksEqual(onDisk, database)) {
            matches = true;
        } else {
            snprintf(line, sizeof line,
                     "Search: the knowledge-base index does not match the database (%s) - it is rebuilt from the "
                     "database",
                     r == 2 ? "articles changed while it was not running" : "no record of its last update");
            LogSearchLine(line);
            rebuild = true;
        }
    }

    int state = kSearchIndexUnavailable;
    bool engineFailed = false;
    {
        // Held until the new state is set, so a single-article write, which takes the same lock,
        // cannot fall between the build and the filling of the fingerprints.
        WriteLockHold hold(service->kbLock);
        service->KbFingerprintMap.clear();
        service->KbFingerprintsValid = 0;
        SearchIndexEnvironment environment;
        SearchEngineError error;
        int opened = OpenIndexRepository(&environment, folder.c_str(), monitor, rebuild, false, &error);
        // Closed at once because BuildKBIndexFromDB and the single-article writes open the folder
        // with an environment of their own.
        if (opened >= 0 && environment.Close(&error) != 0) opened = -1;
        if (opened < 0) {
            std::string line = error.text.empty() ? std::string("Search: kb index init failed (unknown)")
                                                  : "Search: kb index init failed: " + error.text;
            PrintSearchLine(line.c_str());
        } else if (opened == 1 && !read) {
            // The index is new and empty here and there are no articles to fill it with, so it is
            // not made ready: it is either marked as building with background task 1 or stays
            // unavailable.
            service->KbIndexStale.exchange(1);
            if (indexerRuns) {
                LogSearchLine("Search: the knowledge-base articles could not be read from the database - the "
                              "knowledge-base index is built in the background as soon as they can be read");
                KbBackgroundTask.exchange(1);
                state = kSearchIndexBuilding;
            } else {
                LogSearchLine("Search: the knowledge-base articles could not be read from the database - the "
                              "knowledge-base index is unavailable until the next start");
            }
        } else if (opened == 1) {
            int failed = 0;
            int added = BuildKBIndexFromDB(folder.c_str(), rows, &failed);
            if (added < 0 || failed) {
                // The index is still put to use, but no mark is written and the fingerprints stay
                // invalid. The stop comparison therefore cannot confirm it and deletes the mark.
                service->KbIndexStale.exchange(1);
            } else {
                std::string why;
                if (!WriteKBSyncMark(folder.c_str(), database, &why)) {
                    std::string line = "Search: the knowledge-base index record could not be written (" + why +
                                       ") - the index is checked again at the next start";
                    PrintSearchLine(line.c_str());
                }
                // Done even if the mark could not be written: the index itself is complete, and
                // the comparison at stop can write the mark later.
                FillFingerprints(service, rows);
            }
            state = kSearchIndexReady;
        } else if (matches) {
            // The marks agree, so the fingerprints of the database rows are taken as those of the
            // documents in the index.
            FillFingerprints(service, rows);
            state = kSearchIndexReady;
        } else {
            // The existing index was opened but not confirmed against the database. It stays
            // usable and is flagged stale, with background task 2 requested when possible.
            if (indexerRuns) {
                LogSearchLine("Search: the knowledge-base index could not be checked against the database - it is "
                              "used as it is and checked in the background as soon as the articles can be read");
                KbBackgroundTask.exchange(2);
            } else {
                LogSearchLine("Search: the knowledge-base index could not be checked against the database - it is "
                              "used as it is and checked again at the next start");
            }
            service->KbIndexStale.exchange(1);
            state = kSearchIndexReady;
        }
        if (opened < 0) {
            engineFailed = true;
            state = kSearchIndexUnavailable;
        }
        service->kbIndexState.exchange(state);
    }
    // Called after the block above has released kbLock.
    if (engineFailed) ReportMissedIndexWrite(folder.c_str(), "knowledge-base");
    FreeKBArticleRowList(&rows);
}

// Replaces one article's document: the old one is looked up and deleted, the new one added, and
// the fingerprint updated once the index has closed. Returns 0 when the new text is in the index
// and 1 otherwise. The open, change and close run under kbLock.
int IndexKBArticleInIndex(SearchService* service, const KBArticleDoc* doc)
{
    // Counted before any check, so attempts that fail or are turned away count too.
    KbWriteCount.fetch_add(1);
    if (!service || service->kbIndexState.load() != kSearchIndexReady) {
        KbIndexStaleWord.exchange(1);
        return 1;
    }
    std::string folder = KbFolder();
    WriteLockHold hold(service->kbLock);
    char number[24];
    snprintf(number, sizeof number, "%llu", (unsigned long long)doc->kbid);
    KbDocument built;
    BuildKbDocument(doc->kbid, View(doc->title), View(doc->summary), View(doc->tags), View(doc->content),
                    doc->isinternal, doc->ishidden, &built);

    SearchIndexEnvironment environment;
    PrepareWriter(&environment);
    SearchEngineError error;
    bool deletionFailed = false;
    int r = environment.Open(folder.c_str(), &error);
    if (r == 0) {
        std::vector<uint32_t> found;
        // Lookup and deletion have error objects of their own, so the message below reports only
        // the failure that made the write fail.
        SearchEngineError findError;
        if (environment.FindByTerm("kbid", number, &found, &findError) != 0) {
            // The new text is added even so. The old document may then remain beside it, which is
            // why the index is marked stale at the end.
            deletionFailed = true;
        } else if (!found.empty()) {
            SearchEngineError deleteError;
            if (environment.DeleteByTerm("kbid", number, &deleteError) != 0) deletionFailed = true;
        }
        r = AddIndexText(&environment, built.text, built.pairs, 4, &error);
        // The close gets the error object only when the addition worked, so it cannot overwrite
        // the text of an earlier failure. A failed close after a good addition fails the whole
        // write.
        if (environment.Close(r == 0 ? &error : nullptr) != 0 && r == 0) r = -1;
    }
    if (r != 0) {
        char line[128];
        snprintf(line, sizeof line, "Search: IndexKBArticle failed for kbid %llu", (unsigned long long)doc->kbid);
        std::string text =
            error.text.empty() ? std::string(line) + " (unknown)" : std::string(line) + ": " + error.text;
        PrintSearchLine(text.c_str());
        service->KbIndexStale.exchange(1);
        ReportMissedIndexWrite(folder.c_str(), "knowledge-base");
        return 1;
    }
    // Stored only after the close succeeded, so the map does not claim content that a failed write
    // left out.
    service->KbFingerprintMap[doc->kbid] = ComputeKbFingerprint(View(doc->title), View(doc->summary), View(doc->tags),
                                                                View(doc->content), doc->isinternal, doc->ishidden);
    if (deletionFailed) service->KbIndexStale.exchange(1);
    return 0;
}

namespace {

// Frees the rows on every way out, including an exception thrown while the pairs are collected.
struct ScopedArticleRows {
    KBArticleRowList rows;
    ScopedArticleRows() { InitRowList(&rows); }
    ~ScopedArticleRows() { FreeKBArticleRowList(&rows); }
};

// The database's side of the stop comparison; false when it cannot be had, so
// that the index's record is deleted and the next start rebuilds.
bool ReadKbStateAtStop(SearchService* service, SupportStore* store, KBSyncMark* database,
                       std::vector<std::pair<uint64_t, uint64_t>>* pairs)
{
    // Checked first, so the articles are not read when the index could not be confirmed anyway.
    if (service->kbIndexState.load() != kSearchIndexReady || service->KbIndexStale.load() != 0 ||
        !service->KbFingerprintsValid || !store)
        return false;
    try {
        ScopedArticleRows read;
        if (store->ListKBArticlesById(&read.rows) < 0) return false;
        *database = ComputeKbSyncMark(read.rows);
        for (const KBArticleRowNode* row = read.rows.first; row; row = row->next)
            pairs->emplace_back(row->kbid, KBArticleRowFingerprint(*row));
        return true;
    } catch (...) {
        // Drops a half-filled list, so that a false result comes with no pairs.
        pairs->clear();
        return false;
    }
}

}  // namespace

void CompareKbIndexAtStop(SearchService* service, SupportStore* store)
{
    // Returns before the deletion at the end, so a mark in the folder of an unavailable index is
    // left as it is.
    if (service->kbIndexState.load() == kSearchIndexUnavailable) return;
    // The stop goes on whatever happens here: nothing may leave this function.
    try {
        std::string folder = KbFolder();
        KBSyncMark database;
        std::vector<std::pair<uint64_t, uint64_t>> pairs;
        // Reads the database before kbLock is taken, so writers do not wait for the query.
        bool compare = ReadKbStateAtStop(service, store, &database, &pairs);

        WriteLockHold hold(service->kbLock);
        bool keep = false;
        // Looked at again under the lock, because a write may have failed since the database was
        // read.
        if (compare && service->KbIndexStale.load() == 0) {
            // With articles 1, 2 and 3 in the database and 1, a changed 2 and 4 in the map,
            // different becomes 2 (articles 2 and 3), found 2, and more 3 - 2 = 1 (article 4).
            int different = 0, found = 0;
            for (const auto& pair : pairs) {
                auto at = service->KbFingerprintMap.find(pair.first);
                if (at == service->KbFingerprintMap.end()) {
                    different++;
                    continue;
                }
                found++;
                if (at->second != pair.second) different++;
            }
            int more = (int)service->KbFingerprintMap.size() - found;
            if (different > 0 || more > 0) {
                char line[256];
                snprintf(line, sizeof line,
                         "Search: the knowledge-base index does not hold %d article(s) as they are now in the database "
                         "(%d more in the index) - it is rebuilt at the next start",
                         different, more);
                PrintSearchLine(line);
            } else {
                std::string why;
                if (WriteKBSyncMark(folder.c_str(), database, &why)) {
                    keep = true;
                } else {
                    std::string line = "Search: the knowledge-base index record could not be written (" + why +
                                       ") - the index is rebuilt at the next start";
                    PrintSearchLine(line.c_str());
                }
            }
        }
        // Reached with keep unset after a skipped comparison, a difference or a failed mark write.
        // Without a mark, OpenKbIndex finds no record of the last update and rebuilds from the
        // database.
        if (!keep) DeleteKBSyncMark(folder.c_str());
    } catch (...) {
    }
}
