// hv_held_chunk_state.h - what the knowledge-file index holds, kept beside it in
// "hvaikheld": the extraction and sectioning versions, whether the first build
// finished, the keys that were being re-indexed (pending) and, per indexed
// file, its size, time, SHA-256 and section count. Also the search service's
// in-memory knowledge-file record that the folder scan keeps between runs.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>

#define HV_HELD_STATE_FILE "hvaikheld"

struct HeldFileEntry {
    uint64_t size = 0;
    uint64_t lastWrite = 0;  // ticks since 1601
    std::string sha256;      // 64 lower-case hex digits
    int32_t sectionCount = 0;
    void Reset() { *this = HeldFileEntry(); }
    bool operator==(const HeldFileEntry& o) const
    {
        return size == o.size && lastWrite == o.lastWrite && sha256 == o.sha256 && sectionCount == o.sectionCount;
    }
};

struct HeldChunkState {
    int32_t textFormat = 2;
    int32_t sectionFormat = 0;  // set to 1 by the service
    int32_t built = 0;
    std::map<std::string, HeldFileEntry> files;  // by name key
    std::set<std::string> pending;
    void Reset() { *this = HeldChunkState(); }
    bool operator==(const HeldChunkState& o) const
    {
        return textFormat == o.textFormat && sectionFormat == o.sectionFormat && built == o.built && files == o.files &&
               pending == o.pending;
    }
};

// The last refusal of a file that has not changed since.
struct RememberedOutcome {
    uint64_t size = 0;
    uint64_t lastWrite = 0;
    std::string reason;
    int32_t fits = 0;  // the text was fine but over the budget
    uint64_t textSize = 0;
};

// One register row as the scan last read or wrote it (table
// helvn_s_aiknowfile; the row's name key is its map key).
struct KnowledgeRegisterRow {
    std::string name;
    uint64_t fileSize = 0;
    int64_t modified = 0;  // seconds since 1970
    std::string sha256;
    int32_t sections = 0;
    int32_t status = 1;  // KnowledgeFileStatus
    std::string note;    // at most 600 bytes
    int64_t lastSeen = 0;
};

struct KnowledgeScanState {
    HeldChunkState held;  // its own pending set stays empty in memory
    std::set<std::string> pendingKeys;
    std::map<std::string, uint32_t> busyCounts;
    std::map<std::string, uint64_t> textSizes;
    std::set<std::string> loggedRefusals;  // at most 2,000
    std::map<std::string, KnowledgeRegisterRow> registerRows;
    std::map<std::string, RememberedOutcome> rememberedOutcomes;
    int32_t rowsLoaded = 0;
    int32_t fileLimitLogged = 0;
    int32_t scannedOnce = 0;
    int32_t folderFailureLogged = 0;
    uint64_t scanStart = 0;
    uint64_t firstChange = 0;
    uint64_t lastChange = 0;
    uint64_t retryAt = 0;
    uint64_t nextDue = 0;
    uint32_t backOff = 0;
};

// The empty form: an empty held record with text format 2, every number 0.
void ResetKnowledgeFileState(KnowledgeScanState* state);

// "<index folder>/hvaikheld".
std::string HeldStatePath(const char* indexFolder);

// 0 no file; 1 there but unreadable or not valid; 2 valid (only then is *state replaced).
int ReadHeldChunkState(const char* indexFolder, HeldChunkState* state);
// Parses a whole file's content the same way: 1 not valid, 2 valid.
int ParseHeldChunkState(const char* bytes, size_t length, HeldChunkState* state);
// The file's text for a record.
std::string FormatHeldChunkState(const HeldChunkState& state);
// Replaces the file atomically; false with the writer's text ("unknown error" without one).
bool WriteHeldChunkState(const char* indexFolder, const HeldChunkState& state, std::string* errorText);
