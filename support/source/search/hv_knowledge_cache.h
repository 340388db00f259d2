// hv_knowledge_cache.h - the extracted-text cache of the knowledge-file index:
// "hvaktext/<name key>.txt" inside the index folder holds every section of one
// knowledge file as its title, a line feed and its body, one after another.
// Index documents keep only a passage's offset, length and checksum; drafting
// reads the passage back and drops it when the checksum no longer matches.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "knowledge/hv_knowledge_names.h"
#include "knowledge/hv_knowledge_sections.h"

#define HV_KNOWLEDGE_INDEX_FOLDER "hvaiindex"
#define HV_EXTRACTED_TEXT_FOLDER  "hvaktext"

enum {
    HV_PASSAGE_LENGTH_MAX = 65536
};

// Where one section sits in the cache text.
struct KnowledgePassageRef {
    uint64_t offset;
    uint64_t length;
    char checksum[HV_KNOWLEDGE_KEY_SIZE];
};

// "<data folder>/<name>", or the name alone without a data folder.
std::string DataFolderItemPath(const char* name);
std::string ExtractedTextFolderPath(const char* indexFolder);
std::string ExtractedTextFilePath(const char* indexFolder, const char* nameKey);

// The cache text of a file's sections (titles with CR and LF as spaces) and
// where each passage lies in it. False when memory ran out.
bool BuildExtractedText(const std::vector<KnowledgeSectionText>& sections, std::string* text,
                        std::vector<KnowledgePassageRef>* passages);

// True when the cache file now holds exactly text (an empty text: no file).
bool WriteExtractedText(const char* indexFolder, const char* nameKey, const std::string& text, std::string* errorText);

// True when the passage was read and its checksum matches; title and body split
// at its first line feed.
bool ReadKnowledgePassage(const char* indexFolder, const char* nameKey, uint64_t offset, uint64_t length,
                          const char* checksum, std::string* title, std::string* body);
