// hv_knowledge_rows.cpp - loading, saving and syncing the register rows.
#include "search/hv_knowledge_rows.h"

#include <vector>

#include "db/hv_row_types.h"
#include "db/hv_support_store.h"
#include "knowledge/hv_knowledge_names.h"
#include "platform/hv_clock.h"
#include "search/hv_knowledge_index.h"
#include "search/hv_search_service.h"

namespace {

// An empty or null buffer becomes an empty string, so no string is built from a null pointer. The
// copy goes by length and does not look for a closing zero.
std::string TextOf(const TextBuffer& buffer)
{
    return buffer.length > 0 && buffer.data ? std::string(buffer.data, (size_t)buffer.length) : std::string();
}

// Compares the fields that describe the file and its outcome. lastSeen is left out because it
// moves with each write; the caller judges the row's age separately.
bool SameRow(const KnowledgeRegisterRow& a, const KnowledgeRegisterRow& b)
{
    return a.name == b.name && a.fileSize == b.fileSize && a.modified == b.modified && a.sha256 == b.sha256 &&
           a.sections == b.sections && a.status == b.status && a.note == b.note;
}

}  // namespace

std::string CutStatusNote(const std::string& text)
{
    return text.size() > kKnowledgeNoteMax ? text.substr(0, kKnowledgeNoteMax) : text;
}

int LoadKnowledgeFileRows(SupportStore* store, std::map<std::string, KnowledgeRegisterRow>* out)
{
    out->clear();
    // A missing store counts as a failed load with an empty map, so RunScan leaves rowsLoaded
    // unset and tries again at the next scan.
    if (!store) return -1;
    AIKnowFileRowList rows;
    InitRowList(&rows);
    int32_t n = store->ListKnowledgeFiles(&rows);
    if (n < 0) return -1;
    for (AIKnowFileRowNode* node = rows.first; node; node = node->next) {
        std::string key = TextOf(node->namekey);
        // A row whose key does not pass the key check stays out of the map but is still part of
        // the count returned.
        if (!IsKnowledgeKeyText(key.c_str(), key.size())) continue;
        KnowledgeRegisterRow row;
        row.name = TextOf(node->name);
        row.sha256 = TextOf(node->sha256);
        row.note = TextOf(node->statusnote);
        row.fileSize = node->filesize;
        row.modified = node->mtime;
        row.sections = node->nchunks;
        row.status = node->status;
        row.lastSeen = node->lastseen;
        (*out)[key] = row;
    }
    FreeRowList<AIKnowFileRow>(&rows);
    return n;
}

bool SaveKnowledgeFileRow(SupportStore* store, const std::string& key, const KnowledgeRegisterRow& row)
{
    if (!store) return false;
    AIKnowFileRow file;
    ClearAIKnowFileRow(&file);
    // Frees the row's strings on each way out, including the early return after a failed copy.
    struct Release {
        AIKnowFileRow* r;
        ~Release() { FreeAIKnowFileRowStrings(r); }
    } release{&file};
    file.namekey.Assign(key.data(), (int32_t)key.size());
    if (!row.name.empty()) file.name.Assign(row.name.data(), (int32_t)row.name.size());
    if (!row.sha256.empty()) file.sha256.Assign(row.sha256.data(), (int32_t)row.sha256.size());
    if (!row.note.empty()) file.statusnote.Assign(row.note.data(), (int32_t)row.note.size());
    // Checked before the store is called, so a row with a text that could not be copied is not
    // written half filled.
    if (file.namekey.Failed() || file.name.Failed() || file.sha256.Failed() || file.statusnote.Failed()) return false;
    file.filesize = row.fileSize;
    file.mtime = row.modified;
    file.nchunks = row.sections;
    file.status = row.status;
    file.lastseen = row.lastSeen > 0 ? row.lastSeen : WallClockNow();
    return store->SaveKnowledgeFile(&file) >= 0;
}

void SyncKnowledgeFileRows(SearchService* service, SupportStore* store,
                           const std::map<std::string, KnowledgeRegisterRow>& newRows,
                           const std::set<std::string>& keysToKeep)
{
    KnowledgeScanState* record = &service->knowledgeScan;
    // Without loaded rows there is nothing to compare with, and rows of files that are gone could
    // not be found.
    if (!record->rowsLoaded) return;
    int64_t now = WallClockNow();
    int failures = 0;
    for (const auto& entry : newRows) {
        if (SearchIndexerStopRequested(service)) return;
        auto old = record->registerRows.find(entry.first);
        // An equal row is skipped while its age is 0 to 239 seconds: last written at 1000, it is
        // skipped at 1239 and written again at 1240. A negative age, after the clock was set back,
        // also leads to a write.
        if (old != record->registerRows.end() && SameRow(old->second, entry.second) &&
            now - old->second.lastSeen >= 0 && now - old->second.lastSeen < kKnowledgeRowRefreshSeconds)
            continue;
        KnowledgeRegisterRow row = entry.second;
        row.lastSeen = now;
        // The copy in memory follows only a successful save. A failed row therefore still differs,
        // or is still old, at the next scan and is tried again.
        if (SaveKnowledgeFileRow(store, entry.first, row))
            record->registerRows[entry.first] = row;
        else
            failures++;
    }
    // The keys are collected first because erasing from registerRows inside the loop over it would
    // invalidate the iterator.
    std::vector<std::string> gone;
    for (const auto& entry : record->registerRows)
        if (!keysToKeep.count(entry.first)) gone.push_back(entry.first);
    for (const std::string& key : gone) {
        // The key stays in registerRows when the delete fails, so the next sync finds it again.
        if (store && store->DeleteKnowledgeFile(key.c_str()) >= 0)
            record->registerRows.erase(key);
        else
            failures++;
    }
    if (failures > 0)
        KnowledgeLine(false, "Search: %d knowledge-file row(s) could not be written - tried again at the next scan",
                      failures);
}
