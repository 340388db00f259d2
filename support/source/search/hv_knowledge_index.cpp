// hv_knowledge_index.cpp - opening of the knowledge-file index, its section
// documents and the commit of a scan's batch.
//
// Kept on purpose: a section whose addition fails leaves its file recorded as
// indexed with a gap (the rest of the file still answers); a delete that fails
// leaves stale sections that never reach a draft, because their cached text no
// longer matches their checksum, and asks for a rebuild at the next start.
#include "search/hv_knowledge_index.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "platform/hv_clock.h"
#include "search/hv_index_repository.h"
#include "search/hv_knowledge_cache.h"
#include "search/hv_search_service.h"

namespace {

// Atomic, so the hook can be set while another thread commits a batch; null means no hook.
std::atomic<KnowledgeCommitHook> CommitHook{nullptr};

// The pointer is loaded once, so it cannot turn null between the test and the call. Stage 1 comes
// after the record written ahead, stage 2 just before the index commit.
void CallCommitHook(int stage)
{
    KnowledgeCommitHook hook = CommitHook.load();
    if (hook) hook(stage);
}

// Every pending key plus the given ones: the set a record lists as pending.
std::set<std::string> PendingWith(const std::set<std::string>& pending, const std::vector<std::string>& more)
{
    // Works on a copy: the pending keys in memory stay unchanged until the batch has succeeded.
    std::set<std::string> all = pending;
    all.insert(more.begin(), more.end());
    return all;
}

}  // namespace

void KnowledgeLine(bool toLog, const char* format, ...)
{
    char line[2048];
    va_list args;
    va_start(args, format);
    // Longer lines are cut at 2047 characters.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (toLog)
        LogSearchLine(line);
    else
        PrintSearchLine(line);
}

void SetKnowledgeCommitHook(KnowledgeCommitHook hook)
{
    CommitHook.store(hook);
}

// Decides from the stored record whether the index can be kept, opens or rebuilds it, and fills
// service->knowledgeScan with the files held and the keys still to be done. The state is published
// last, once that record is complete; the early returns leave the state as it was.
void OpenKnowledgeFileIndex(SearchService* service, SearchStatusMonitor monitor)
{
    KnowledgeScanState* record = &service->knowledgeScan;
    ResetKnowledgeFileState(record);
    std::string folder = SearchIndexFolderPath(HV_KNOWLEDGE_INDEX_FOLDER);
    if (!CheckIndexPathLength(folder.c_str(), "knowledge-file", HV_KNOWLEDGE_INDEX_FOLDER)) return;

    HeldChunkState held;
    // The record is read only for an existing index without a rebuild request; otherwise held
    // stays empty.
    bool usable = RepositoryExists(folder.c_str()) && !HasInnerRebuildRequest(folder.c_str()) &&
                  !HasBesideRebuildRequest(folder.c_str());
    bool rebuild = false;
    if (usable) {
        // Only 2 means a valid record. The starting value and the catch both give 1, so an
        // exception while reading leads to a rebuild as well.
        int r = 1;
        try {
            r = ReadHeldChunkState(folder.c_str(), &held);
        } catch (...) {
            r = 1;
        }
        const char* why = nullptr;
        if (r != 2)
            why = "it has no valid record of the files it holds";
        else if (held.textFormat != 2)
            why = "it was made with a different text format";
        else if (held.sectionFormat != 1)
            why = "its sections were cut by a different version";
        if (why) {
            KnowledgeLine(false, "Search: the knowledge-file index is rebuilt from the knowledge folder (%s)", why);
            rebuild = true;
            held.Reset();
        }
    }

    int opened = -1;
    SearchEngineError error;
    {
        // The block limits the lock to opening and closing the index; messages and record writes
        // follow without it.
        WriteLockHold hold(service->knowledgeFileLock);
        try {
            SearchIndexEnvironment environment;
            opened = OpenIndexRepository(&environment, folder.c_str(), monitor, rebuild, true, &error);
            // A failed close counts as a failed opening.
            if (opened >= 0 && environment.Close(&error) != 0) opened = -1;
        } catch (...) {
            opened = -1;
            error.text.clear();
        }
    }
    if (opened < 0) {
        if (error.text.empty())
            KnowledgeLine(false, "Search: knowledge-file index init failed (unknown)");
        else
            KnowledgeLine(false, "Search: knowledge-file index init failed: %s", error.text.c_str());
        ReportMissedIndexWrite(folder.c_str(), "knowledge-file");
        return;
    }
    // 1 means the index was made anew and is empty, so the record must stop listing files at once.
    // Otherwise those files would be taken for indexed although none of their sections is there.
    if (opened == 1) {
        held.Reset();
        held.sectionFormat = 1;
        std::string why;
        if (!WriteHeldChunkState(folder.c_str(), held, &why))
            KnowledgeLine(false,
                          "Search: the knowledge-file index record could not be written (%s) - the indexer writes "
                          "it with its first batch",
                          why.c_str());
    }
    // Keys still pending in the record belong to a batch whose closing record was never written,
    // or to files a stop cut off; they are to be indexed again.
    record->pendingKeys.insert(held.pending.begin(), held.pending.end());
    for (const auto& file : held.files) {
        // A file without sections needs no cache text. For the others a missing cache file means
        // their passages cannot be read back, so they are queued again.
        if (file.second.sectionCount < 1) continue;
        struct stat st;
        if (stat(ExtractedTextFilePath(folder.c_str(), file.first.c_str()).c_str(), &st) != 0)
            record->pendingKeys.insert(file.first);
    }
    // From here on the pending keys live in record->pendingKeys; CommitKnowledgeBatch puts them
    // back into each record it writes.
    held.pending.clear();
    held.sectionFormat = 1;
    // Read before the move, after which the contents of held can no longer be relied on.
    int built = held.built;
    record->held = std::move(held);
    // A new index starts as filling, and so does a reopened one whose built is 0; a reopened one
    // with built set is ready at once.
    service->knowledgeFileIndexState.exchange(opened == 1 || built == 0 ? kKnowledgeIndexFilling
                                                                        : kKnowledgeIndexReady);
}

// Turns a path into search words: "guides/Reset_pass-word (v2).pdf" becomes "guides Reset pass
// word v2". Folder names are kept, the extension is dropped.
std::string KnowledgeFileNameWords(const char* relative)
{
    std::string name = relative ? relative : "";
    size_t slash = name.find_last_of("/\\");
    size_t dot = name.find_last_of('.');
    // A dot counts as the start of an extension only behind the last slash, so "v1.2/readme" keeps
    // all its parts and gives "v1 2 readme".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.resize(dot);
    std::string words;
    bool gap = false;
    for (unsigned char c : name) {
        // Bytes from 0x80 up are kept, so that UTF-8 characters are not torn apart; this
        // comparison needs the unsigned char.
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
        if (!keep) {
            gap = true;
            continue;
        }
        // The blank is written only when another kept byte follows, so runs of separators give one
        // blank and none stands at either end.
        if (gap && !words.empty()) words += ' ';
        gap = false;
        words += (char)c;
    }
    return words;
}

// cacheText is cleared and holds one file, with offsets from 0, while documents is only appended
// to, so one list can gather several files. The layout must stay that of BuildExtractedText, or
// ReadKnowledgePassage cannot split and verify the passages.
void BuildSectionDocuments(const std::string& key, const KnowledgeFileItem& entry,
                           const std::vector<KnowledgeSectionText>& sections, std::string* cacheText,
                           std::vector<KnowledgeSectionDoc>* documents)
{
    cacheText->clear();
    std::string words = KnowledgeFileNameWords(entry.name);
    int32_t ordinal = 0;
    for (const KnowledgeSectionText& section : sections) {
        std::string title = section.title;
        for (char& c : title)
            if (c == '\r' || c == '\n') c = ' ';
        KnowledgeSectionDoc doc;
        doc.key = key;
        doc.ordinal = ordinal++;
        doc.offset = cacheText->size();
        cacheText->append(title);
        cacheText->push_back('\n');
        cacheText->append(section.body);
        doc.length = cacheText->size() - doc.offset;
        char sum[HV_KNOWLEDGE_KEY_SIZE];
        KnowledgeTextChecksum(cacheText->data() + doc.offset, doc.length, sum);
        doc.checksum = sum;
        std::string& text = doc.searchText;
        // The searched text starts with the words of the file name, so a section can be found by
        // its file's name too. The cache text and checksum leave them out. With words "faq", no
        // title and body "Yes" it is "faq Yes".
        text = words;
        for (const std::string* part : {(const std::string*)&title, &section.body}) {
            if (part->empty()) continue;
            if (!text.empty()) text += ' ';
            text += *part;
        }
        // Keeps the document's text from being empty when file name, title and body all give
        // nothing.
        if (text.empty()) text = " ";
        documents->push_back(std::move(doc));
    }
}

// Removes the old sections of the given keys, adds the new ones and commits both with one close.
// Returns the number added or -1; handled is set only after the commit, so after a failure it is
// 0.
int UpdateKnowledgeIndex(SearchService* service, const char* indexFolder, const std::vector<std::string>& keysToClear,
                         const std::vector<KnowledgeSectionDoc>& documents, int* removed, int* notAdded,
                         int* notRemoved, int* handled, SearchEngineError* error)
{
    *removed = *notAdded = *notRemoved = *handled = 0;
    if (keysToClear.empty() && documents.empty()) return 0;
    SearchIndexEnvironment environment;
    ConfigureIndexEnvironment(&environment, kKnowledgeFileForwardFields, HV_INDEX_MEMORY_BYTES,
                              kKnowledgeFileReverseFields);
    if (environment.Open(indexFolder, error) != 0) return -1;
    // One delete per key by its fkey term; a failed one counts the key's
    // documents as not removed.
    for (const std::string& key : keysToClear) {
        // The ids are fetched first because their number is what removed and notRemoved count.
        std::vector<uint32_t> ids;
        SearchEngineError one;
        // How many documents the key has is unknown here, so the failure counts as one.
        if (environment.FindByTerm("fkey", key, &ids, &one) != 0) {
            (*notRemoved)++;
            continue;
        }
        if (ids.empty()) continue;
        if (environment.DeleteByTerm("fkey", key, &one) != 0)
            *notRemoved += (int)ids.size();
        else
            *removed += (int)ids.size();
    }
    int added = 0;
    size_t reached = 0;
    for (; reached < documents.size(); reached++) {
        const KnowledgeSectionDoc& doc = documents[reached];
        // A stop is asked for only at the first section of each file, so no file is added by half;
        // this needs the sections of one file to stand together. With keys a, a, b it is asked at
        // 0 and 2, and a stop at 2 still commits both sections of a.
        if ((reached == 0 || documents[reached - 1].key != doc.key) && service && SearchIndexerStopRequested(service))
            break;
        char docno[48], ord[16], coff[24], clen[24];
        snprintf(docno, sizeof docno, "f%s-%d", doc.key.c_str(), doc.ordinal);
        snprintf(ord, sizeof ord, "%d", doc.ordinal);
        snprintf(coff, sizeof coff, "%llu", (unsigned long long)doc.offset);
        snprintf(clen, sizeof clen, "%llu", (unsigned long long)doc.length);
        // fkey is the term the delete above searches by; coff, clen and csum are what
        // ReadKnowledgePassage needs to fetch the passage again.
        IndexMetadataPair pairs[] = {{"docno", docno}, {"fkey", doc.key}, {"ord", ord},
                                     {"coff", coff},   {"clen", clen},    {"csum", doc.checksum}};
        SearchEngineError one;
        // A failed section does not end the batch, and reached still moves past it.
        if (AddIndexText(&environment, doc.searchText, pairs, 6, &one) != 0)
            (*notAdded)++;
        else
            added++;
    }
    CallCommitHook(2);
    // The commit is the write: the whole batch, or nothing of it.
    if (environment.Close(error) != 0) return -1;
    *handled = (int)reached;
    // Sections that failed are not in this number: handled is the sum of added and notAdded.
    return added;
}

void ScheduleKnowledgeRetry(KnowledgeScanState* state, uint64_t now)
{
    // The wait doubles with each failure in a row: 60000, 120000, 240000, then 300000 milliseconds
    // at most. A committed batch sets it back to 0.
    state->backOff = state->backOff == 0 ? 60000u : std::min<uint32_t>(state->backOff * 2, 300000u);
    state->nextDue = now + state->backOff;
}

// The order makes an interruption repeatable: first a record listing the batch's keys as pending,
// then the cache texts, then the index, last a record without them. Stopped at any point in
// between, the stored record still names the files to do again.
bool CommitKnowledgeBatch(SearchService* service, const char* indexFolder, const KnowledgeBatch& batch)
{
    KnowledgeScanState* record = &service->knowledgeScan;
    std::string why;
    // A copy, so that a failed write leaves the record in memory as it was.
    HeldChunkState ahead = record->held;
    ahead.pending = PendingWith(record->pendingKeys, batch.keysToClear);
    if (!WriteHeldChunkState(indexFolder, ahead, &why)) {
        KnowledgeLine(false,
                      "Search: the knowledge-file index record could not be written (%s) - nothing of this batch "
                      "was written; it is tried again later",
                      why.c_str());
        ScheduleKnowledgeRetry(record, MillisecondClock());
        return false;
    }
    CallCommitHook(1);

    int added = -1, removed = 0, notAdded = 0, notRemoved = 0, handled = 0;
    bool cacheFailed = false;
    std::string failure;
    {
        // One lock spans the cache texts and the index commit, as both have to change together;
        // neither record is written under it.
        WriteLockHold hold(service->knowledgeFileLock);
        for (const std::string& key : batch.keysToClear) {
            auto text = batch.newTexts.find(key);
            // A key without a new text loses its cache file. Failing to remove it does not stop
            // the batch.
            if (text == batch.newTexts.end()) {
                std::string ignored;
                WriteExtractedText(indexFolder, key.c_str(), std::string(), &ignored);
                continue;
            }
            // Stops before the index is touched. Texts already replaced no longer fit the
            // checksums of the old documents, so those passages are dropped until the batch is
            // repeated.
            if (!WriteExtractedText(indexFolder, key.c_str(), text->second, &failure)) {
                cacheFailed = true;
                break;
            }
        }
        if (!cacheFailed) {
            SearchEngineError error;
            try {
                added = UpdateKnowledgeIndex(service, indexFolder, batch.keysToClear, batch.documents, &removed,
                                             &notAdded, &notRemoved, &handled, &error);
            } catch (...) {
                added = -1;
                error.text.clear();
            }
            if (added < 0) failure = error.text.empty() ? std::string("unknown error") : error.text;
        }
    }
    if (added < 0) {
        if (failure.empty()) failure = "unknown error";
        KnowledgeLine(true, "Search: indexing knowledge files failed: %s", failure.c_str());
        // After a cache failure the index itself is unchanged and needs no rebuild; only a failed
        // index update asks for one.
        if (!cacheFailed) ReportMissedIndexWrite(indexFolder, "knowledge-file");
        ScheduleKnowledgeRetry(record, MillisecondClock());
        return false;
    }
    if (notAdded > 0)
        KnowledgeLine(false, "Search: %d knowledge-file section(s) could not be indexed and were skipped", notAdded);
    if (notRemoved > 0) {
        KnowledgeLine(false,
                      "Search: %d old knowledge-file section(s) could not be removed (they are never returned - "
                      "their text no longer matches)",
                      notRemoved);
        ReportMissedIndexWrite(indexFolder, "knowledge-file");
    }
    record->backOff = 0;
    std::set<std::string> cutShort;
    // Documents from handled on were not reached before a stop. With 5 documents and handled 3,
    // the keys of the last two are collected.
    for (size_t i = (size_t)handled; i < batch.documents.size(); i++) cutShort.insert(batch.documents[i].key);
    // All cleared keys are forgotten first, so a file that is gone simply has no new entry below.
    // This must precede the next loop, which puts the cut-off keys back among the pending ones.
    for (const std::string& key : batch.keysToClear) {
        record->held.files.erase(key);
        record->textSizes.erase(key);
        record->pendingKeys.erase(key);
    }
    for (const auto& entry : batch.newEntries) {
        // The old sections are deleted but the new ones not added, so the file is kept as pending
        // and not listed as held.
        if (cutShort.count(entry.first)) {
            record->pendingKeys.insert(entry.first);
            continue;
        }
        record->held.files[entry.first] = entry.second;
        auto size = batch.newTextSizes.find(entry.first);
        record->textSizes[entry.first] = size == batch.newTextSizes.end() ? 0 : size->second;
    }
    // Lists only the keys still open. If this write fails, the record written ahead remains, with
    // the whole batch pending, and the batch still counts as done.
    HeldChunkState after = record->held;
    after.pending = record->pendingKeys;
    if (!WriteHeldChunkState(indexFolder, after, &why))
        KnowledgeLine(false,
                      "Search: the knowledge-file index record could not be written (harmless - the next start "
                      "redoes this batch's files): %s",
                      why.c_str());
    return true;
}
