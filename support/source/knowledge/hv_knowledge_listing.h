// hv_knowledge_listing.h - the walk of the knowledge sources folder and one
// level of subfolders, below the held folder's descriptor and never through a
// link: it hands the scan the accepted files and the refused entries with their
// reasons, both sorted by name.
#pragma once

#include <stdint.h>

#include <vector>

#include "knowledge/hv_knowledge_names.h"

struct HeldFolder;

enum {
    HV_KNOWLEDGE_ENTRY_LIMIT = 20000,  // entries seen before the walk gives up
    HV_KNOWLEDGE_FILE_LIMIT = 500,     // accepted files handed out
    HV_KNOWLEDGE_SHOWN_MAX = 600,
};

// One accepted file.
struct KnowledgeFileItem {
    char name[HV_KNOWLEDGE_ENTRY_NAME_SIZE];  // relative name, "/" below a subfolder
    uint64_t size;
    uint64_t lastWrite;  // ticks since 1601
    int32_t kind;
};

// One refused entry: its shown name (empty when not 1 to 600 printable ASCII
// characters) and why.
struct KnowledgeRefusal {
    char shownName[HV_KNOWLEDGE_ENTRY_NAME_SIZE];
    const char* reason;
};

struct KnowledgeListing {
    std::vector<KnowledgeFileItem> files;
    std::vector<KnowledgeRefusal> refused;
    int failed;  // an append ran out of memory
};

struct KnowledgeWalkCounters {
    uint32_t acceptedFound;
    uint32_t acceptedOut;
    uint32_t overLimit;
    uint32_t refusedFound;
    uint32_t refusedOut;
    uint32_t seen;
    int aborted;     // more than 20,000 entries
    uint32_t error;  // the top folder's code (87 no path, 206 too long, else mapped from errno)
};

// True with the folder path when the service prepared the knowledge folder.
bool GetKnowledgeFolderPath(const char** path);

// 0 complete; 1 the top folder could not be listed (counters->error); 254 more
// than 20,000 entries; 255 out of memory. folderPath is the held folder's path,
// used for the length limits of full paths.
int ListKnowledgeFolder(const HeldFolder* root, const char* folderPath, KnowledgeListing* out,
                        KnowledgeWalkCounters* counters);
