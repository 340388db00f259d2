// hv_fuzz_knowledge.h - what must hold for any knowledge file bytes: the text is
// UTF-8 without NUL or CR, sections lie inside it at character boundaries within
// their limits, titles are short and free of control bytes, and every cached
// passage reads back verified; a valid held-chunk state survives being written
// and read again, and shown names are printable ASCII.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/hv_text_buffer.h"
#include "knowledge/hv_knowledge_decode.h"
#include "knowledge/hv_knowledge_names.h"
#include "knowledge/hv_knowledge_read.h"
#include "knowledge/hv_knowledge_sections.h"
#include "search/hv_held_chunk_state.h"
#include "search/hv_knowledge_cache.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace hvfuzz {

// Checks the knowledge readers on arbitrary bytes and aborts the process, with a message on
// stderr, at the first property that does not hold. CheckKnowledgeReader converts the bytes to
// text, cuts that text once into spans and once as a file, then writes the sections to a cache
// file and reads each passage back. CheckHeldState tries the bytes as a held-chunk state and then
// as a file name. The cache folder is made on first use and lasts as long as the process.
inline void Require(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "knowledge fuzz: %s\n", what);
        abort();
    }
}

// Walks the text by whole sequences. A decoder result of 0 means malformed input and must end the
// loop, since i would otherwise stand still. An empty text passes.
inline bool IsCleanUtf8(const char* text, size_t n)
{
    for (size_t i = 0; i < n;) {
        unsigned char c = (unsigned char)text[i];
        if (c == 0 || c == '\r') return false;
        uint32_t cp;
        size_t used = DecodeUtf8Sequence((const unsigned char*)text + i, n - i, &cp);
        if (used == 0) return false;
        i += used;
    }
    return true;
}

inline bool AtBoundary(const char* text, size_t n, size_t at)
{
    // UTF-8 continuation bytes look like 10xxxxxx, so in the bytes C3 A9 offsets 0 and 2 are
    // boundaries and offset 1 is not. The end is tested first so that text[n] is not read; at must
    // not be larger than n.
    return at == n || ((unsigned char)text[at] & 0xC0) != 0x80;
}

// The cache folder: one per process, in memory where the system offers it.
inline const std::string& CacheFolder()
{
    static std::string folder = [] {
        // mkdtemp writes the chosen name over the X characters, so both patterns are arrays that
        // can be changed.
        char pattern[] = "/dev/shm/hv_fuzz_knowledge_XXXXXX";
        char fallback[] = "/tmp/hv_fuzz_knowledge_XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) made = mkdtemp(fallback);
        Require(made != nullptr, "no temporary folder");
        std::string path = made;
        // The atexit handler captures nothing and so needs a path with static storage. The string
        // is built before the handler is registered, which means it is destroyed only after the
        // handler has run.
        static std::string removeAtExit = path;
        atexit([] { hvtest::RemoveTree(removeAtExit); });
        return path;
    }();
    return folder;
}

// The first byte picks the kind and a byte order mark put before the rest.
inline void CheckKnowledgeReader(const uint8_t* data, size_t size)
{
    if (size < 1) return;
    // One byte gives two independent choices: 7 picks kind 7 % 3 = 1 and mark (7 / 3) % 4 = 2, the
    // bytes FF FE.
    int kind = data[0] % 3;
    static const char* const marks[] = {"", "\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF"};
    std::string bytes = marks[(data[0] / 3) % 4];
    bytes.append((const char*)data + 1, size - 1);

    TextBuffer text;
    text.Init();
    char reason[HV_KNOWLEDGE_REASON_SIZE];
    KnowledgeReadInfo info;
    memset(&info, 0, sizeof info);
    int32_t cls = ConvertKnowledgeBytes((const unsigned char*)bytes.data(), bytes.size(), kind, &text, reason, &info);
    Require(cls == 0 || cls == 2 || cls == 3 || cls == 4, "class out of range");
    Require(strlen(reason) < HV_KNOWLEDGE_REASON_SIZE, "reason too long");
    // Classes 0 and 4 carry text and go on to the section checks; 2 and 3 are refusals.
    if (cls != 0 && cls != 4) {
        Require(text.Length() == 0, "a refused file left text");
        text.Release();
        return;
    }
    const char* t = text.CStr();
    size_t n = (size_t)text.Length();
    Require(IsCleanUtf8(t, n), "text is not clean UTF-8");

    KnowledgeSectionList list = {nullptr, 0, 0};
    int rc = CutTextIntoSections(t, n, kind, "fuzz title", &list);
    // A result of -2 is allowed here and kept, because the file cut below may return 0 only in
    // that case.
    Require(rc >= -2, "bad arguments for a good text");
    Require(rc <= HV_SECTION_COUNT_MAX, "too many sections");
    for (int32_t i = 0; rc > 0 && i < list.count; i++) {
        const KnowledgeSection& s = list.items[i];
        // This check has to come before AtBoundary, which reads the byte at each end of the span
        // without a bounds check.
        Require((size_t)s.offset + s.length <= n, "span outside the text");
        Require(s.length > 0 && s.length <= HV_SECTION_BODY_MAX, "body length");
        Require(AtBoundary(t, n, s.offset) && AtBoundary(t, n, (size_t)s.offset + s.length), "span splits a character");
        size_t tl = strlen(s.title);
        Require(tl <= HV_SECTION_TITLE_SIZE - 1, "title too long");
        for (size_t k = 0; k < tl; k++)
            Require((unsigned char)s.title[k] >= 0x20 && (unsigned char)s.title[k] != 0x7F, "control byte in a title");
    }
    FreeKnowledgeSections(&list);

    std::vector<KnowledgeSectionText> sections;
    std::string error;
    int cut = CutKnowledgeFile("sub/fuzz.md", kind, t, n, &sections, &error);
    Require(cut == 1 || (cut == 0 && rc == -2), "file cut disagrees with the span cut");
    if (cut == 1 && !sections.empty()) {
        std::string cache;
        std::vector<KnowledgePassageRef> refs;
        Require(BuildExtractedText(sections, &cache, &refs), "cache text");
        Require(WriteExtractedText(CacheFolder().c_str(), "00000000000000f0", cache, &error), "cache write");
        // Passages and sections are paired by index, so passage i must give back the body of
        // section i.
        for (size_t i = 0; i < refs.size(); i++) {
            std::string title, body;
            Require(ReadKnowledgePassage(CacheFolder().c_str(), "00000000000000f0", refs[i].offset, refs[i].length,
                                         refs[i].checksum, &title, &body),
                    "passage does not verify");
            Require(body == sections[i].body, "passage body differs");
        }
    }
    text.Release();
}

// Bytes that do not parse as a state are no failure; they still go through the name checks.
inline void CheckHeldState(const uint8_t* data, size_t size)
{
    HeldChunkState state;
    if (ParseHeldChunkState((const char*)data, size, &state) == 2) {
        std::string written = FormatHeldChunkState(state);
        HeldChunkState back;
        Require(ParseHeldChunkState(written.data(), written.size(), &back) == 2, "written state does not read");
        state.textFormat = 2;  // the writer always writes the current extraction version
        Require(back == state, "written state reads back different");
    }
    std::string name((const char*)data, size);
    // The name functions take a NUL-terminated string, so the name ends at the first NUL. Without
    // one, find returns npos and substr keeps everything.
    name = name.substr(0, name.find('\0'));
    char shown[HV_KNOWLEDGE_NAME_MAX + 4];
    ShowKnowledgeName(name.c_str(), shown);
    for (const char* p = shown; *p; p++) Require(*p >= 0x20 && *p <= 0x7E, "shown name not printable");
    // Starts outside the valid range, so an accepted name (result 0) whose kind was not set is
    // caught.
    int32_t kind = -1;
    if (!CheckKnowledgeFileName(name.c_str(), 0, &kind)) {
        Require(kind >= 0 && kind <= 2 && name.size() <= HV_KNOWLEDGE_NAME_MAX, "accepted name");
        Require(name.find("..") == std::string::npos && name.find('/') == std::string::npos, "accepted path parts");
    }
}

}  // namespace hvfuzz
