// hv_knowledge_sections.h - a knowledge text cut into titled sections: headings
// (Markdown, and the "# " lines an HTML page keeps after conversion) start new
// sections unless they stand in a fenced block, and the paragraphs between them
// are packed into bodies of at most 3,072 bytes. Sections are spans into the
// text; nothing is copied until the caller asks for (title, body) pairs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum {
    HV_SECTION_BODY_MAX = 3072,
    HV_SECTION_COUNT_MAX = 4096,
    HV_SECTION_TITLE_SIZE = 192,
    HV_SECTION_TITLE_SOURCE_MAX = 160,
};

struct KnowledgeSection {
    int32_t ordinal;  // 0-based within the file
    uint32_t offset;  // of the body in the text
    uint32_t length;  // of the body
    char title[HV_SECTION_TITLE_SIZE];
};

// A plain growable array (16 entries first, doubled when full).
struct KnowledgeSectionList {
    KnowledgeSection* items;
    int32_t count;
    int32_t capacity;
};
void FreeKnowledgeSections(KnowledgeSectionList* list);

struct KnowledgeSectionText {
    std::string title;
    std::string body;
};

// Leading blanks skipped, at most 160 bytes at a character boundary, control
// bytes as spaces, trailing spaces removed.
void MakeSectionTitle(const char* source, size_t length, char title[HV_SECTION_TITLE_SIZE]);
// A fence line: its character, run length and whether the rest is blank.
bool MatchCodeFence(const char* line, size_t length, int kind, char* fence, size_t* run, bool* restBlank);
// A heading line: the title's range within the line (it may be empty).
bool MatchHeadingLine(const char* line, size_t length, int kind, size_t* titleStart, size_t* titleLength);

// Appends the sections of text; the number added, -1 out of memory, -2 more
// than 4,096 sections, -3 bad arguments.
int CutTextIntoSections(const char* text, size_t length, int kind, const char* defaultTitle, KnowledgeSectionList* out);
// The same cut for the control panel's reader.
int SplitKnowledgeText(const char* text, size_t length, int kind, const char* baseTitle, KnowledgeSectionList* out);

// The scan's cut of one file (relative name gives the default title): 1 with the
// sections; -1 out of memory; 0 with the reason otherwise.
int CutKnowledgeFile(const char* relativeName, int kind, const char* text, size_t length,
                     std::vector<KnowledgeSectionText>* sections, std::string* errorText);
