// hv_knowledge_read.h - one knowledge file read safely into UTF-8 text: opened
// below the held folder without following links and without blocking, proved
// to lie inside the folder, read whole while checking that it did not change,
// hashed, decoded and, for HTML pages, converted to text.
//
// Classes: 0 read; 4 read with bytes replaced by U+FFFD; 2 not read now (tried
// again later, or gone); 3 refused until the file changes.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct HeldFolder;
struct TextBuffer;
struct KnowledgeFileItem;

enum {
    HV_KNOWLEDGE_REASON_SIZE = 168
};

struct KnowledgeReadInfo {
    uint64_t size;
    uint64_t lastWrite;  // ticks since 1601, from the open file
    char sha256[65];     // of the raw bytes; empty when it could not be computed
    int32_t kind;        // -1 until the name passed the rules
    int32_t replaced;
    int32_t cut;           // an HTML page's text reached 4 MiB and was cut
    int32_t headingLimit;  // the sanitizer capped the page's elements
};

// Called between reading and the second fstat (tests grow the file there).
typedef void (*KnowledgeReadHook)(void* context, int fd);
void SetKnowledgeReadHook(KnowledgeReadHook hook, void* context);

// Decoding and conversion of bytes already read (kind as the name gave it):
// the class and the reason (a note on success) as for a file.
int32_t ConvertKnowledgeBytes(const unsigned char* bytes, size_t size, int32_t kind, TextBuffer* text,
                              char reason[HV_KNOWLEDGE_REASON_SIZE], KnowledgeReadInfo* info);

// 0 read; 2 the file is not there any more; 1 any other failure (see the class).
int ReadKnowledgeFileText(const HeldFolder* root, const char* folderPath, const char* relative, TextBuffer* text,
                          int32_t* textClass, char reason[HV_KNOWLEDGE_REASON_SIZE], KnowledgeReadInfo* info);

// The scan's read from the service's held folder: 0 read (the reason may hold a
// note), 1 try again later, 2 refused, 3 gone.
int ReadKnowledgeFile(const KnowledgeFileItem& entry, TextBuffer* text, char sha256[65], int* replaced, uint64_t* size,
                      uint64_t* lastWrite, char reason[HV_KNOWLEDGE_REASON_SIZE]);
