// hv_search_fuzz_bodies.h - what must hold for any input bytes: folding, the
// tokenizer and the query builder give valid UTF-8 within their limits, and a
// mark file reader never accepts what it should not. Shared by the libFuzzer
// programs (tests/search/fuzz) and the seeded random run of the test suite.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/hv_files.h"
#include "search/hv_mark_files.h"
#include "search/hv_search_text.h"

namespace hvfuzz {

// Ends the process through abort when a rule is broken, which a libFuzzer run records as a crash
// together with its input. Unlike assert, the check stays in force when NDEBUG is defined.
inline void Require(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "search fuzz: %s\n", what);
        abort();
    }
}

// Steps through text one character at a time: a byte below 128 is one step, anything else moves on
// by the length Utf8SequenceLength gives. Empty text counts as valid, so callers that need content
// test for it separately.
inline bool IsValidUtf8WithoutNul(const std::string& text)
{
    size_t at = 0;
    while (at < text.size()) {
        unsigned char c = (unsigned char)text[at];
        if (c == 0) return false;
        if (c < 128) {
            at++;
            continue;
        }
        int n = Utf8SequenceLength(text.data(), text.size(), at);
        // A length of 0 marks a malformed sequence; it has to leave here, since adding 0 to the
        // position would loop forever.
        if (!n) return false;
        at += (size_t)n;
    }
    return true;
}

inline void CheckSearchText(const uint8_t* data, size_t size)
{
    // Built with its size, so NUL bytes inside the input reach the folding instead of cutting the
    // text short.
    std::string text((const char*)data, size);
    std::string folded = text;
    NormalizeSearchText(&folded);
    Require(IsValidUtf8WithoutNul(folded), "folding left a NUL or malformed UTF-8");
    // Each stage takes the output of the one before: folded text is spaced, and the spaced text is
    // split into tokens.
    std::string spaced = folded;
    SpaceCjkBigrams(&spaced);
    Require(IsValidUtf8WithoutNul(spaced), "CJK spacing broke UTF-8");
    WalkSearchTokens(spaced.data(), spaced.size(), [](const std::string& token) {
        Require(!token.empty() && IsValidUtf8WithoutNul(token), "bad document token");
        return true;
    });

    std::string query(text.c_str());  // a query ends at its first NUL
    std::vector<std::string> terms;
    int count = SplitQueryTerms(query.c_str(), &terms);
    Require(count == (int)terms.size() && count <= HV_MAX_QUERY_TERMS, "term count");
    for (const std::string& term : terms) Require(!term.empty() && IsValidUtf8WithoutNul(term), "bad query term");
    std::string built = BuildSearchQuery(query.c_str());
    Require(built.empty() == (count == 0), "empty query iff no terms");
    // The opening is 10 characters and the ending 2, so 12 is the least length at which they don't
    // overlap. Without the size test "#combine( )", 11 characters long, would pass by using its
    // one space for both.
    Require(built.empty() || (built.rfind("#combine( ", 0) == 0 && built.size() >= 12 &&
                              built.compare(built.size() - 2, 2, " )") == 0),
            "query form");
}

// A folder for the mark file, removed when the process ends.
inline const std::string& FuzzFolder()
{
    static std::string folder = [] {
        char pattern[] = "/tmp/hv_fuzz_XXXXXX";
        std::string made = mkdtemp(pattern) ? pattern : "/tmp";
        // Static because atexit takes a plain function, so the lambda can't capture. It is
        // constructed before the handler is registered and is therefore destroyed only after the
        // handler has run.
        static std::string remove = made;
        atexit([] {
            unlink((remove + "/hvhwm").c_str());
            unlink((remove + "/hvhwm.tmp").c_str());
            // Comes after both unlinks: rmdir removes only an empty folder.
            rmdir(remove.c_str());
        });
        return made;
    }();
    return folder;
}

inline void CheckMarkFile(const uint8_t* data, size_t size)
{
    const std::string& folder = FuzzFolder();
    std::string path = folder + "/hvhwm";
    // A failed write says nothing about the reader, so such an input is passed over.
    if (ReplaceFileSafely(path.c_str(), data, size, 0644) != 0) return;
    TicketIndexMark mark;
    int r = ReadTicketIndexMark(folder.c_str(), &mark);
    Require(r == 1 || r == 2, "an existing file reads as 1 or 2");
    if (r != 2) {
        // Result 1 means the file was there but was refused; nothing parsed from it may remain in
        // the mark.
        Require(mark.hwm == 0 && mark.scan == 0 && mark.version == 3 && mark.textfmt == 2, "defaults kept");
        return;
    }
    // size > 0 is tested first, which keeps data[size - 1] inside the input.
    Require(size > 0 && size < 1024 && data[size - 1] == '\n', "valid only when short and ended");
    Require(mark.scan >= mark.hwm && mark.built <= 1, "checked values");
    Require(mark.hwm || (!mark.anchorqid && !mark.anchoradddate), "anchor of hwm 0");
    // An accepted mark must also survive the writer: it is written over the same file and read
    // back as valid with the same values.
    std::string error;
    Require(WriteTicketIndexMark(folder.c_str(), mark, &error), "rewrite");
    TicketIndexMark back;
    Require(ReadTicketIndexMark(folder.c_str(), &back) == 2, "rewritten reads back");
    Require(back.hwm == mark.hwm && back.scan == mark.scan && back.scanqid == mark.scanqid &&
                back.anchoradddate == mark.anchoradddate && back.built == mark.built,
            "round trip");
}

}  // namespace hvfuzz
