// hv_knowledge_names.h - knowledge/ holds the reading side of the knowledge
// sources folder: which names are read, the listing, the guarded file read with
// its text decoding, and the cutting of a text into titled sections. It sits on
// core and the mail converter only, so the control panel links the same code.
//
// This file: the name rules, the name key that identifies a knowledge file
// everywhere (index documents, cache files, held state, register rows), the
// text checksum, the shown form of refused names and the file-time conversion.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
    HV_KNOWLEDGE_NAME_MAX = 64,          // bytes of one name part
    HV_KNOWLEDGE_RELATIVE_MAX = 129,     // "<sub>/<name>"
    HV_KNOWLEDGE_FULL_PATH_MAX = 259,    // folder path, separators and name
    HV_KNOWLEDGE_ENTRY_NAME_SIZE = 137,  // relative or shown name and NUL
    HV_KNOWLEDGE_KEY_SIZE = 17,          // 16 hex digits and NUL
};

constexpr uint64_t kKnowledgeFileMaxBytes = 4194304;
constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;  // 1970-01-01 in 100 ns ticks since 1601

// Kinds: 0 .txt, 1 .md, 2 .html/.htm.
enum KnowledgeKind {
    kKnowledgeText = 0,
    kKnowledgeMarkdown = 1,
    kKnowledgeHtml = 2
};

// Null when the name is acceptable (for a file *kind is set), else the reason.
const char* CheckKnowledgeFileName(const char* name, int isFolder, int32_t* kind);
// Checks a relative name "<name>" or "<sub>/<name>" with both parts' rules; null
// when acceptable (and *kind set).
const char* CheckKnowledgeRelativeName(const char* relative, int32_t* kind);

// 64-bit FNV-1a with our own offset basis; letters A-Z folded when foldCase.
uint64_t KnowledgeHash64(const void* bytes, size_t length, int foldCase);
// The name key: 16 lower-case hex digits of the folded hash.
void KnowledgeNameKey(const char* relative, char key[HV_KNOWLEDGE_KEY_SIZE]);
// The checksum of a cached passage: "%016llx" of the unfolded hash.
void KnowledgeTextChecksum(const void* bytes, size_t length, char out[HV_KNOWLEDGE_KEY_SIZE]);
// True for exactly 16 lower-case hex digits.
bool IsKnowledgeKeyText(const char* text, size_t length);

uint64_t FileTimeToUnixSeconds(uint64_t ticks);
// Ticks since 1601 from seconds and nanoseconds since 1970 (0 for earlier times).
uint64_t UnixTimeToFileTicks(int64_t seconds, int64_t nanoseconds);

// Letters folded first, then the raw bytes: -1, 0 or 1.
int CompareKnowledgeNames(const char* a, const char* b);
// Every byte other than a letter, digit, space, '-', '.' or '_' becomes '?';
// more than 64 bytes are cut to 64 and "...". out holds at least 68 bytes.
void ShowKnowledgeName(const char* name, char* out);
