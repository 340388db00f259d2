// hv_knowledge_scan.cpp - the knowledge-folder scan and its tick.
//
// Kept on purpose: the files past the 500th by name count as absent (their
// documents and rows go); a refused file is not read again until its size or
// time changes; any agent's drafts may quote any knowledge file, as the folder
// belongs to the administrator and carries no department.
#include "search/hv_knowledge_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <vector>

#include "core/hv_knowledge_folder.h"
#include "core/hv_text_buffer.h"
#include "knowledge/hv_knowledge_listing.h"
#include "knowledge/hv_knowledge_read.h"
#include "platform/hv_clock.h"
#include "search/hv_feed_host.h"
#include "search/hv_knowledge_cache.h"
#include "search/hv_knowledge_index.h"
#include "search/hv_knowledge_rows.h"
#include "search/hv_knowledge_watch.h"
#include "search/hv_search_service.h"

namespace {

const char kBudgetReason[] =
    "the knowledge folder holds more than 64 MB of text - the files after it by name are not indexed";
// Bounds the set of names already logged. Once it is full, refusals of further names are no longer
// printed.
const size_t kLoggedRefusalsMax = 2000;

// Ties the buffer to the scope, so the many returns of ProcessFile and a thrown bad_alloc all
// release it.
struct ScopedText {
    TextBuffer text;
    ScopedText() { text.Init(); }
    ~ScopedText() { text.Release(); }
};

// One run's working set.
struct ScanRun {
    // accepted holds the keys of listed files; keep adds the refused names whose rows must stay;
    // removed holds keys whose documents go without a replacement.
    std::set<std::string> accepted, keep, removed;
    std::vector<std::pair<std::string, KnowledgeFileItem>> queue;
    std::vector<std::string> keysToClear;
    // newRows is what the table gets even when the commit fails. committedRows holds the final
    // rows of batched files, which replace those in newRows once the commit has succeeded.
    std::map<std::string, KnowledgeRegisterRow> newRows, committedRows;
    KnowledgeBatch batch;
    // Text bytes counted against the folder's budget so far. Files are taken in listing order, so
    // an earlier file that grows can push out a later one.
    uint64_t total = 0;
    bool batchFull = false, retrySoon = false, heldChanged = false;
};

bool StopAsked(hv_search_feedhost* host)
{
    return SearchIndexerStopRequested(host->service) != 0;
}

// The file is not indexed, for the reason given.
void NotIndexed(KnowledgeScanState* record, ScanRun* run, const std::string& key, const char* name,
                KnowledgeRegisterRow r, const HeldFileEntry* h, const std::string& reason)
{
    LogKnowledgeFileNotIndexed(record, name, reason.c_str());
    r.status = kKnowledgeFileRefused;
    r.note = CutStatusNote(reason);
    run->newRows[key] = r;
    // A pending key is cleared even without a held entry, because an interrupted commit may have
    // left documents for it in the index. The removed set keeps the key from being queued twice.
    if ((h || record->pendingKeys.count(key)) && !run->removed.count(key)) {
        run->keysToClear.push_back(key);
        run->removed.insert(key);
    }
}

// Decides one file's fate, cheapest test first: the listing against the held record, then a
// remembered outcome, then reading, hashing and cutting. The result goes into the run's rows and
// batch; the index itself is not touched until RunScan commits.
void ProcessFile(hv_search_feedhost* host, const char* indexFolder, ScanRun* run, const std::string& key,
                 const KnowledgeFileItem& item)
{
    KnowledgeScanState* record = &host->service->knowledgeScan;
    auto heldIt = record->held.files.find(key);
    HeldFileEntry* h = heldIt == record->held.files.end() ? nullptr : &heldIt->second;
    auto rowIt = record->registerRows.find(key);
    const KnowledgeRegisterRow* row = rowIt == record->registerRows.end() ? nullptr : &rowIt->second;
    // A pending key's documents are in doubt, so the shortcuts for unchanged files are closed to
    // it and the file is read again.
    bool pending = record->pendingKeys.count(key) != 0;
    KnowledgeRegisterRow r;
    r.name = item.name;
    r.fileSize = item.size;
    r.modified = (int64_t)FileTimeToUnixSeconds(item.lastWrite);
    r.status = kKnowledgeFileWaiting;

    // Unchanged: decided from the listing, the held record and the row alone.
    if (h && !pending && !run->removed.count(key) && h->size == item.size && h->lastWrite == item.lastWrite &&
        (!record->rowsLoaded ||
         (row && (row->status == kKnowledgeFileIndexed || row->status == kKnowledgeFileReplaced) &&
          row->sha256 == h->sha256 && row->sections == h->sectionCount && row->fileSize == r.fileSize &&
          row->modified == r.modified && row->name == r.name))) {
        uint64_t size = CachedTextSize(record, indexFolder, key);
        // Even an unchanged file must still fit. When it does not, total stays as it is: with 60
        // counted of 64 MB, a 5 MB file is turned away, but a 3 MB file after it still fits.
        if (run->total + size > kKnowledgeTextBudget) {
            NotIndexed(record, run, key, item.name, r, h, kBudgetReason);
            return;
        }
        run->total += size;
        if (row) run->newRows[key] = *row;
        return;
    }
    auto remembered = record->rememberedOutcomes.find(key);
    if (remembered != record->rememberedOutcomes.end() && remembered->second.size == item.size &&
        remembered->second.lastWrite == item.lastWrite && !pending) {
        // fits is 0 when the file itself was refused, which holds until its size or time changes.
        // With fits at 1 only the budget was short, so the file is read again as soon as its
        // remembered text size fits.
        if (!remembered->second.fits || run->total + remembered->second.textSize > kKnowledgeTextBudget) {
            NotIndexed(record, run, key, item.name, r, h, remembered->second.reason);
            return;
        }
    }
    // The rest of the queue waits for the next run without being read. A new file gets a waiting
    // row, while a known one keeps the row it has.
    if (run->batchFull) {
        if (row)
            run->newRows[key] = *row;
        else if (!h)
            run->newRows[key] = r;
        return;
    }

    ScopedText text;
    char sha[65], reason[HV_KNOWLEDGE_REASON_SIZE];
    reason[0] = 0;
    int replaced = 0;
    uint64_t size = 0, lastWrite = 0;
    int read = ReadKnowledgeFile(item, &text.text, sha, &replaced, &size, &lastWrite, reason);
    // Result 3 leaves things as they were: the held text still counts, the row is kept and no
    // early retry is asked for.
    if (read == 3) {
        if (h) run->total += CachedTextSize(record, indexFolder, key);
        if (row) run->newRows[key] = *row;
        return;
    }
    if (read == 1) {
        LogKnowledgeFileBusy(record, key, item.name);
        run->retrySoon = true;
        r.status = kKnowledgeFileLater;
        r.note = CutStatusNote(reason[0] ? reason : "it is in use or changed while it was read - tried again later");
        // The earlier version's documents stay in the index, so the row carries that version's
        // hash and section count, and its text still counts against the budget.
        if (h) {
            r.sha256 = h->sha256;
            r.sections = h->sectionCount;
            run->total += CachedTextSize(record, indexFolder, key);
        }
        run->newRows[key] = r;
        return;
    }
    // The file could be read, so a later busy spell starts counting at 1 again, and the old
    // outcome no longer applies.
    record->busyCounts.erase(key);
    record->rememberedOutcomes.erase(key);
    if (read != 0) {
        RememberedOutcome outcome;
        // The listing's size and time are stored, since the next scan compares them with a new
        // listing before it reads anything.
        outcome.size = item.size;
        outcome.lastWrite = item.lastWrite;
        outcome.reason = reason;
        record->rememberedOutcomes[key] = outcome;
        NotIndexed(record, run, key, item.name, r, h, reason);
        return;
    }
    // A text cut short by lack of memory must not be hashed or indexed. KnowledgeScanTick catches
    // this and schedules a retry.
    if (text.text.Failed()) throw std::bad_alloc();
    r.fileSize = size;
    r.modified = (int64_t)FileTimeToUnixSeconds(lastWrite);
    uint64_t textLength = (uint64_t)text.text.length;
    if (run->total + textLength > kKnowledgeTextBudget) {
        RememberedOutcome outcome;
        outcome.size = size;
        outcome.lastWrite = lastWrite;
        outcome.reason = kBudgetReason;
        // Marks the file as good in itself, so that it gets another chance when the files before
        // it shrink or go.
        outcome.fits = 1;
        outcome.textSize = textLength;
        record->rememberedOutcomes[key] = outcome;
        NotIndexed(record, run, key, item.name, r, h, kBudgetReason);
        return;
    }
    // Counted before the file is cut into sections; the paths below that do not take the new text
    // subtract it again.
    run->total += textLength;
    r.sha256 = sha;
    r.status = replaced ? kKnowledgeFileReplaced : kKnowledgeFileIndexed;
    r.note = CutStatusNote(reason);
    // Only the held entry changes here. heldChanged makes RunScan write the record even when there
    // is no batch to commit.
    if (h && !pending && h->sha256 == r.sha256) {
        // Same bytes under a new time: recorded, nothing re-indexed.
        h->size = size;
        h->lastWrite = lastWrite;
        run->heldChanged = true;
        record->textSizes[key] = textLength;
        r.sections = h->sectionCount;
        run->newRows[key] = r;
        return;
    }
    std::vector<KnowledgeSectionText> sections;
    std::string error;
    int cut = CutKnowledgeFile(item.name, item.kind, text.text.CStr(), (size_t)text.text.length, &sections, &error);
    // Running out of memory says nothing about the file, so no outcome is remembered and the next
    // scan tries again. Documents already in the index stay and are counted.
    if (cut < 0) {
        run->total -= textLength;
        run->retrySoon = true;
        r.status = kKnowledgeFileLater;
        r.note = "it could not be cut into sections (out of memory) - tried again later";
        if (h) {
            r.sha256 = h->sha256;
            r.sections = h->sectionCount;
            run->total += CachedTextSize(record, indexFolder, key);
        }
        run->newRows[key] = r;
        return;
    }
    // No sections came out of this content, so the outcome is remembered and the file is not read
    // again until its size or time changes.
    if (cut == 0) {
        run->total -= textLength;
        RememberedOutcome outcome;
        outcome.size = size;
        outcome.lastWrite = lastWrite;
        outcome.reason = error;
        record->rememberedOutcomes[key] = outcome;
        NotIndexed(record, run, key, item.name, r, h, error);
        return;
    }
    std::string cache;
    std::vector<KnowledgeSectionDoc> docs;
    BuildSectionDocuments(key, item, sections, &cache, &docs);
    r.sections = (int32_t)docs.size();
    KnowledgeBatch& batch = run->batch;
    // A file goes in whole or waits: 1990 documents plus 20 exceed 2000, so the batch closes. An
    // empty batch takes a file of any size; otherwise a file with 2500 sections would wait
    // forever.
    if (!batch.newEntries.empty() && (batch.documents.size() + docs.size() > kKnowledgeBatchDocuments ||
                                      batch.bytes + cache.size() > kKnowledgeBatchBytes)) {
        run->total -= textLength;
        run->batchFull = true;
        if (row) {
            run->newRows[key] = *row;
        } else if (!h) {
            r.status = kKnowledgeFileWaiting;
            r.sha256.clear();
            r.sections = 0;
            r.note.clear();
            run->newRows[key] = r;
        }
        return;
    }
    // New files are queued as well as changed ones. Clearing removes a changed file's old
    // sections, and a non-empty list is what makes RunScan commit.
    if (!run->removed.count(key)) run->keysToClear.push_back(key);
    // The size must be taken before the next line moves the text away.
    batch.bytes += cache.size();
    batch.newTexts[key] = std::move(cache);
    for (KnowledgeSectionDoc& doc : docs) batch.documents.push_back(std::move(doc));
    HeldFileEntry entry;
    entry.size = size;
    entry.lastWrite = lastWrite;
    entry.sha256 = r.sha256;
    entry.sectionCount = r.sections;
    batch.newEntries[key] = entry;
    batch.newTextSizes[key] = textLength;
    run->committedRows[key] = r;
    // Until the commit succeeds the table must not claim the new version is indexed. A settled row
    // stays as it is; a new or waiting file is shown as waiting.
    if (row && row->status != kKnowledgeFileWaiting) {
        run->newRows[key] = *row;
    } else {
        KnowledgeRegisterRow waiting = r;
        waiting.status = kKnowledgeFileWaiting;
        run->newRows[key] = waiting;
    }
}

// Lists the folder, queues removals, processes each file, commits one batch and then syncs the
// rows. Returns 0 when the folder is fully dealt with, 1 when files wait for another batch, and -1
// after a failure or a stop.
int RunScan(hv_search_feedhost* host)
{
    SearchService* service = host->service;
    KnowledgeScanState* record = &service->knowledgeScan;
    std::string indexFolder = SearchIndexFolderPath(HV_KNOWLEDGE_INDEX_FOLDER);
    uint64_t now = MillisecondClock();
    record->scanStart = now;
    // Cleared before the folder is listed, so the requests this scan answers do not trigger
    // another one.
    record->firstChange = record->lastChange = record->retryAt = 0;

    const char* folderPath = nullptr;
    KnowledgeListing listing;
    listing.failed = 0;
    KnowledgeWalkCounters counters = {};
    int listed = GetKnowledgeFolderPath(&folderPath)
                     ? ListKnowledgeFolder(&GetKnowledgeFolderState()->folder, folderPath, &listing, &counters)
                     : 1;
    if (listed == 255) throw std::bad_alloc();
    // Leaves before anything is compared. An unreadable folder taken for an empty one would clear
    // all the held documents.
    if (listed != 0 || listing.failed) {
        if (!record->folderFailureLogged) {
            record->folderFailureLogged = 1;
            KnowledgeLine(false,
                          "Search: the knowledge folder could not be read - the knowledge-file index stays as it is; "
                          "the folder is read again in %lu s",
                          300ul);
        }
        return -1;
    }
    // A successful listing rearms the message, so a later failure is reported once more.
    record->folderFailureLogged = 0;
    if (counters.overLimit > 0 && !record->fileLimitLogged) {
        record->fileLimitLogged = 1;
        KnowledgeLine(true, "Search: the knowledge folder holds more than %d files - the first %d by name are indexed",
                      HV_KNOWLEDGE_FILE_LIMIT, HV_KNOWLEDGE_FILE_LIMIT);
    }
    // Tried at each scan until it works. Until then, files are judged by the held record alone and
    // the table is left untouched.
    if (!record->rowsLoaded) {
        std::map<std::string, KnowledgeRegisterRow> rows;
        if (LoadKnowledgeFileRows(host->store, &rows) >= 0) {
            record->registerRows = std::move(rows);
            record->rowsLoaded = 1;
        }
    }

    ScanRun run;
    for (const KnowledgeRefusal& refusal : listing.refused) {
        LogKnowledgeFileNotIndexed(record, refusal.shownName, refusal.reason);
        if (!refusal.shownName[0]) continue;
        char key[HV_KNOWLEDGE_KEY_SIZE];
        KnowledgeNameKey(refusal.shownName, key);
        // The row is kept to show the refusal, but the key is not accepted, so documents held
        // under it are cleared below.
        run.keep.insert(key);
        KnowledgeRegisterRow r;
        r.name = refusal.shownName;
        r.status = kKnowledgeFileRefused;
        r.note = CutStatusNote(refusal.reason ? refusal.reason : "");
        run.newRows[key] = r;
    }
    for (const KnowledgeFileItem& item : listing.files) {
        char key[HV_KNOWLEDGE_KEY_SIZE];
        KnowledgeNameKey(item.name, key);
        // Two names can give the same key. The first in the listing owns it, and the later one is
        // logged and left out.
        if (run.accepted.count(key)) {
            LogKnowledgeFileNotIndexed(record, item.name, "another file has the same name");
            continue;
        }
        run.accepted.insert(key);
        run.keep.insert(key);
        // A readable file wins over a refused name with the same key.
        run.newRows.erase(key);
        run.queue.emplace_back(key, item);
    }
    // Drops the notes on files that are no longer listed, so these maps do not grow with each name
    // ever seen.
    for (auto it = record->busyCounts.begin(); it != record->busyCounts.end();)
        it = run.accepted.count(it->first) ? std::next(it) : record->busyCounts.erase(it);
    for (auto it = record->rememberedOutcomes.begin(); it != record->rememberedOutcomes.end();)
        it = run.accepted.count(it->first) ? std::next(it) : record->rememberedOutcomes.erase(it);
    // Held files that are gone lose their documents. insert reports whether the key is new, which
    // keeps it from being queued twice.
    for (const auto& file : record->held.files)
        if (!run.accepted.count(file.first) && run.removed.insert(file.first).second)
            run.keysToClear.push_back(file.first);
    // Documents of an interrupted commit may be in the index without a held entry, so pending keys
    // are checked as well.
    for (const std::string& key : record->pendingKeys)
        if (!run.accepted.count(key) && run.removed.insert(key).second) run.keysToClear.push_back(key);

    for (const auto& queued : run.queue) {
        // A stop here leaves the batch uncommitted and the rows unwritten.
        if (StopAsked(host)) return -1;
        ProcessFile(host, indexFolder.c_str(), &run, queued.first, queued.second);
    }

    bool commitFailed = false;
    if (!run.keysToClear.empty()) {
        if (StopAsked(host)) return -1;
        run.batch.keysToClear = run.keysToClear;
        if (CommitKnowledgeBatch(service, indexFolder.c_str(), run.batch)) {
            // Only now are the new sections in the index, so the waiting or older rows give way to
            // the final ones.
            for (auto& committed : run.committedRows) run.newRows[committed.first] = committed.second;
            host->knowledgeAdded += (int)run.batch.newEntries.size();
            host->knowledgeRemoved += (int)run.removed.size();
        } else {
            commitFailed = true;
        }
    } else if (run.heldChanged) {
        // The pending keys go into the written copy too; without them a restart would forget which
        // documents are in doubt. If the write fails, the old time stays on disk, and the file is
        // read and its hash compared once more.
        HeldChunkState held = record->held;
        held.pending = record->pendingKeys;
        std::string why;
        if (!WriteHeldChunkState(indexFolder.c_str(), held, &why))
            KnowledgeLine(false, "Search: the knowledge-file index record could not be written (harmless): %s",
                          why.c_str());
    }
    if (StopAsked(host)) return -1;
    // Runs after a failed commit too, so the table still shows refused, busy and waiting files.
    SyncKnowledgeFileRows(service, host->store, run.newRows, run.keep);
    if (run.retrySoon) record->retryAt = now + kKnowledgeBusyRetryMs;
    if (commitFailed) return -1;
    // Returns before the state can change, so an index being filled is not announced as ready
    // while files still wait.
    if (run.batchFull) return 1;

    bool justBuilt = false;
    if (service->knowledgeFileIndexState.load() == kKnowledgeIndexFilling) {
        // The built mark is saved before the state turns ready. If that write fails the index
        // still serves this run.
        record->held.built = 1;
        HeldChunkState held = record->held;
        held.pending = record->pendingKeys;
        std::string why;
        if (!WriteHeldChunkState(indexFolder.c_str(), held, &why))
            KnowledgeLine(false,
                          "Search: the knowledge-file index record could not be written (%s) - the index is built "
                          "again at the next start",
                          why.c_str());
        service->knowledgeFileIndexState.exchange(kKnowledgeIndexReady);
        justBuilt = true;
    }
    // The counts add up over several batches and are reset after the final one, so one line covers
    // the whole fill and a scan without changes prints nothing.
    if (host->knowledgeAdded > 0 || host->knowledgeRemoved > 0 || justBuilt) {
        long long sections = 0;
        for (const auto& file : record->held.files) sections += file.second.sectionCount;
        KnowledgeLine(true,
                      "Search: knowledge files indexed: %d added or changed, %d removed, %lld section(s) in the index",
                      host->knowledgeAdded, host->knowledgeRemoved, sections);
    }
    host->knowledgeAdded = 0;
    host->knowledgeRemoved = 0;
    return 0;
}

}  // namespace

void LogKnowledgeFileNotIndexed(KnowledgeScanState* record, const char* name, const char* reason)
{
    const char* why = reason ? reason : "";
    // Refusals without a name share one key per reason. A named file is logged once, even if its
    // reason changes later.
    std::string key = name && name[0] ? std::string(name) : std::string("?") + why;
    if (record->loggedRefusals.count(key) || record->loggedRefusals.size() >= kLoggedRefusalsMax) return;
    record->loggedRefusals.insert(key);
    KnowledgeLine(true, "Search: knowledge file %s is not indexed - %s",
                  name && name[0] ? name : "(a name that cannot be shown)", why);
}

void LogKnowledgeFileBusy(KnowledgeScanState* record, const std::string& key, const char* name)
{
    uint32_t n = ++record->busyCounts[key];
    // The first failure goes to standard output only. The 2nd, 60th, 120th and so on also reach
    // the log, and those between are silent.
    bool toLog = n == 2 || n % 60 == 0;
    if (n == 1 || toLog)
        KnowledgeLine(toLog, "Search: knowledge file %s could not be read (in use?) - tried again later", name);
}

uint64_t CachedTextSize(KnowledgeScanState* record, const char* indexFolder, const std::string& key)
{
    // Sizes are remembered, so the file system is asked once per key. A missing cache file counts
    // as 0, and that is remembered too.
    auto known = record->textSizes.find(key);
    if (known != record->textSizes.end()) return known->second;
    struct stat st;
    uint64_t size = 0;
    if (stat(ExtractedTextFilePath(indexFolder, key.c_str()).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        size = (uint64_t)st.st_size;
    record->textSizes[key] = size;
    return size;
}

int ScanKnowledgeFolder(hv_search_feedhost* host)
{
    return RunScan(host);
}

// Runs a scan when one is due and turns its result into the next step. An unavailable index ends
// the tick at once, and a missing folder path sets that state.
void KnowledgeScanTick(hv_search_feedhost* host, int* watchFd)
{
    SearchService* service = host->service;
    KnowledgeScanState* record = &service->knowledgeScan;
    if (service->knowledgeFileIndexState.load() == kKnowledgeIndexUnavailable) return;
    const char* folderPath = nullptr;
    if (!GetKnowledgeFolderPath(&folderPath)) {
        service->knowledgeFileIndexState.exchange(kKnowledgeIndexUnavailable);
        KnowledgeLine(true, "Search: the knowledge-file index is off for this run - the knowledge sources folder is "
                            "not read in this run (no document passages for AI drafts)");
        return;
    }
    uint64_t now = MillisecondClock();
    if (KnowledgeScanDueIn(service, host->knowledgeScanWantsMore, now) != 0) return;
    if (StopAsked(host)) return;
    // Set up before the listing, so that changes made during the scan can be noticed.
    WatchKnowledgeFolder(service, watchFd);
    record->nextDue = 0;
    if (!record->scannedOnce && service->knowledgeFileIndexState.load() == kKnowledgeIndexFilling)
        KnowledgeLine(true, "Search: the knowledge-file index is being built from the knowledge folder in the "
                            "background");
    int result;
    try {
        result = ScanKnowledgeFolder(host);
    } catch (const std::bad_alloc&) {
        KnowledgeLine(false, "Search: the knowledge-file scan ran out of memory - it is tried again later");
        // The clock is read again because the scan may have run for a long time before memory ran
        // out.
        ScheduleKnowledgeRetry(record, MillisecondClock());
        result = -1;
    }
    record->scannedOnce = 1;
    // Only a full batch asks for another run to follow; a failure or a stop clears the wish.
    host->knowledgeScanWantsMore = result == 1 ? 1 : 0;
}
