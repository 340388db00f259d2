// hv_knowledge_compile.h - the control panel's read of the knowledge sources
// folder for a brief compilation: the folder held without following links,
// one level of subfolders walked, each file read guarded, decoded, converted
// from HTML and cut into sections as the service cuts it, and written out as
// a section list and section material within fixed limits.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct TextBuffer;

#define HV_KC_ENTRY_LIMIT    20000
#define HV_KC_FILE_LIMIT     500
#define HV_KC_FILE_BYTES     4194304
#define HV_KC_PATH_MAX       259
#define HV_KC_LIST_LIMIT     16384
#define HV_KC_MATERIAL_LIMIT 122368

struct KnowledgeScanStats {
    int32_t status;  // 0 read (or nothing), 1 cannot be opened, 2 a link or not a folder, 3 cannot be checked
    int32_t filesWithSections;
    int32_t filesUsed;
    int32_t sectionsFound;
    int32_t sectionsSent;
    int32_t filesBeyondLimit;
    int32_t walkLimitHit;
    int32_t filesSkipped;
};

// Returns sectionsFound; sectionList and material are emptied first.
int32_t CompileKnowledgeSections(const char* folderPath, TextBuffer* sectionList, TextBuffer* material,
                                 KnowledgeScanStats* stats);
// 0 text, 1 Markdown, 2 HTML, -1 not read.
int KnowledgeFileKind(const char* name);
// ASCII letters compared without case, then the bytes: -1, 0, 1.
int CompareNamesCaseless(const char* a, const char* b);
// The file rootFd/relative (regular, one link, at most 4 MiB, not a link,
// inside the folder whose final path is root): malloc'ed bytes and *size, or
// null.
unsigned char* ReadKnowledgeFile(int rootFd, const char* root, const char* relative, size_t* size);
// HTML to plain text with "# " heading lines: a new malloc'ed text and
// *outLength, or null when memory runs out.
char* HtmlToText(const char* text, size_t length, size_t* outLength);
