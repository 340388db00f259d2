// hv_kb_resync.cpp - the knowledge-base index resync of the background
// indexer.
#include "search/hv_kb_resync.h"

#include <stdio.h>

#include <string>

#include "db/hv_support_store.h"
#include "search/hv_feed_host.h"
#include "search/hv_kb_index.h"
#include "search/hv_knowledge_cache.h"
#include "search/hv_search_service.h"

namespace {

// Builds overtaken by article writes are counted in KbResyncFailures. The first four leave task 1
// standing, so the next pass builds again; the fifth (4 + 1 is not below 5) ends the task with the
// index still marked stale.
const int kOvertakenBuildLimit = 5;

void LogCut(const std::string& line)
{
    LogSearchLine(line.substr(0, 255).c_str());
}

// Replaces the whole map. Both callers hold the write side of kbLock and set KbFingerprintsValid
// only afterwards, so an exception halfway never marks a partial map as valid.
void FillFingerprintMap(SearchService* service, const KBArticleRowList& rows)
{
    service->KbFingerprintMap.clear();
    for (KBArticleRowNode* row = rows.first; row; row = row->next)
        service->KbFingerprintMap[row->kbid] = KBArticleRowFingerprint(*row);
}

// Null means the stored record fits the database. The contents of stored are looked at only once
// the read has returned 2, and an exception counts as a mismatch, so an unreadable record leads to
// a rebuild.
const char* MismatchReason(const std::string& path, const KBSyncMark& database)
{
    KBSyncMark stored;
    int r;
    try {
        r = ReadKBSyncMark(path.c_str(), &stored);
    } catch (...) {
        return "its record could not be read";
    }
    if (r != 2) return "no record of its last update";
    if (stored.textfmt != 2) return "it was made with a different text format";
    if (!KBSyncMarksEqual(stored, database)) return "articles changed while it was not running";
    return nullptr;
}

// 1 built, 2 built but overtaken, 0 failed, -1 an exception left the build.
int BuildKbIndex(SearchService* service, const std::string& path, const KBArticleRowList& rows,
                 const KBSyncMark& database, uint64_t writesAtStart, int* count)
{
    // Held from before the old index is dropped until the state is published. Both catch blocks
    // swallow their exception so that the unlock at the end is reached.
    service->kbLock.LockWrite();
    int outcome = 0;
    try {
        // Emptied and marked invalid before the index is touched, so a build that fails leaves no
        // fingerprints of the former index in use.
        service->KbFingerprintMap.clear();
        service->KbFingerprintsValid = 0;
        SearchIndexEnvironment environment;
        SearchEngineError error;
        if (OpenIndexRepository(&environment, path.c_str(), SearchIndexStatusMonitor, true, false, &error) < 0 ||
            environment.Close(&error) != 0)
            throw error;
        int failed = 0;
        *count = BuildKBIndexFromDB(path.c_str(), rows, &failed);
        if (*count < 0 || failed) {
            // Outcome stays 0: one failed document is enough to leave the index stale and without
            // a new record, though its state still becomes ready below.
            service->KbIndexStale.exchange(1);
        } else {
            FillFingerprintMap(service, rows);
            service->KbFingerprintsValid = 1;
            // The count was taken before the rows were read. If it was 7 then and is 8 now, an
            // article was written in between and the rows may be out of date, so no record vouches
            // for this build and the outcome is 2.
            if (KbWriteCount.load() == writesAtStart) {
                std::string why;
                if (!WriteKBSyncMark(path.c_str(), database, &why))
                    PrintSearchLine(("Search: the knowledge-base index record could not be written (" + why +
                                     ") - the index is checked again at the next start")
                                        .c_str());
                service->KbIndexStale.exchange(0);
                outcome = 1;
            } else {
                outcome = 2;
            }
        }
        service->kbIndexState.exchange(kSearchIndexReady);
    } catch (const SearchEngineError& error) {
        PrintSearchLine(("Search: kb index build failed: " + error.text).c_str());
        outcome = -1;
    } catch (...) {
        PrintSearchLine("Search: kb index build failed (unknown)");
        outcome = -1;
    }
    if (outcome < 0) {
        // Done before the lock is released: the index is reported for a rebuild and shown as
        // unavailable, and the cleared task keeps later passes from trying again.
        ReportMissedIndexWrite(path.c_str(), "knowledge-base");
        service->KbIndexStale.exchange(1);
        service->kbIndexState.exchange(kSearchIndexUnavailable);
        KbBackgroundTask.exchange(0);
    }
    service->kbLock.UnlockWrite();
    return outcome;
}

}  // namespace

// One pass reads all articles, for task 2 compares their mark with the stored one, and builds when
// that fails or when task 1 was set. The task number carries the progress from pass to pass: it
// stays set while another try is wanted.
void ResyncKbIndex(hv_search_feedhost* host)
{
    int task = KbBackgroundTask.load();
    if (task == 0 || host->StopRequested()) return;
    SearchService* service = host->service;
    std::string path = DataFolderItemPath(HV_KB_INDEX_FOLDER);
    // Must come before the articles are read. Taken afterwards, it would already include a write
    // that the rows miss, and the later comparison would not notice it.
    uint64_t writesAtStart = KbWriteCount.load();
    KBArticleRowList rows{};
    // The task is left as it is, so the next pass reads again; the flag in host limits the message
    // to the first failure.
    if (!host->store || host->store->ListKBArticlesById(&rows) < 0) {
        FreeKBArticleRowList(&rows);
        if (!host->kbReadFailureReported) {
            host->kbReadFailureReported = 1;
            PrintSearchLine("Search: the knowledge-base articles still could not be read from the database - the "
                            "indexer tries again with its next pass");
        }
        return;
    }
    KBSyncMark database = ComputeKbSyncMark(rows);
    if (task == 2) {
        const char* reason = MismatchReason(path, database);
        if (!reason) {
            bool filled = false;
            // Equal marks are accepted only while the write count is 0. With any write counted the
            // index is rebuilt, even though its record matched.
            if (writesAtStart == 0) {
                service->kbLock.LockWrite();
                try {
                    // Asked again under the lock, because an article may have been written between
                    // reading the rows and getting the lock.
                    if (KbWriteCount.load() == 0) {
                        FillFingerprintMap(service, rows);
                        service->KbFingerprintsValid = 1;
                        service->KbIndexStale.exchange(0);
                        filled = true;
                    }
                } catch (...) {
                    // Task 2 stays set, so the check is repeated with the next pass.
                    service->kbLock.UnlockWrite();
                    FreeKBArticleRowList(&rows);
                    return;
                }
                service->kbLock.UnlockWrite();
            }
            if (filled) {
                KbBackgroundTask.exchange(0);
                LogSearchLine("Search: the knowledge-base index was checked against the database in the background - "
                              "it matches");
                FreeKBArticleRowList(&rows);
                return;
            }
            reason = "articles were changed meanwhile";
        }
        LogCut(std::string("Search: the knowledge-base index does not match the database (") + reason +
               ") - it is rebuilt from the database");
        // Set before the build, so a pass that follows an overtaken build goes straight to
        // building without comparing again.
        KbBackgroundTask.exchange(1);
    }
    int count = 0;
    int outcome = BuildKbIndex(service, path, rows, database, writesAtStart, &count);
    FreeKBArticleRowList(&rows);
    if (outcome < 0) return;
    if (outcome == 2) {
        service->KbIndexStale.exchange(1);
        if (KbResyncFailures.fetch_add(1) + 1 < kOvertakenBuildLimit) return;
    }
    // Reached by a complete build, one with failed documents (outcome 0) and the fifth overtaken
    // one; none of them is repeated in the background.
    KbResyncFailures.exchange(0);
    KbBackgroundTask.exchange(0);
    if (outcome != 0)
        LogCut("Search: the knowledge-base index was built from the database in the background with " +
               std::to_string(count) + " article documents");
}
