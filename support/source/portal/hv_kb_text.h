// hv_kb_text.h - the text helpers of the public knowledge base: the short
// portal date, and the search words carried into an article and marked in it.
#pragma once

#include <stdint.h>

struct TextBuffer;

enum {
    HV_KB_HIGHLIGHT_WORDS = 8,    // words carried from a search
    HV_KB_HIGHLIGHT_SLOT = 48,    // one word: at most 47 characters and the NUL
    HV_KB_HIGHLIGHT_JOINED = 280  // room of the '+'-joined words
};

typedef char KbHighlightSlot[HV_KB_HIGHLIGHT_SLOT];

// Appends the local date of the time as "%b %d, %Y"; nothing when the time
// cannot be converted.
void FormatShortDate(TextBuffer* out, int64_t time);

// Splits the text into lower-case ASCII words of letters and digits (2 to 47
// characters kept, at most 8 words); the number of words.
int SplitHighlightWords(const char* text, KbHighlightSlot* slots);
// The words joined by '+', stopping before a word that would not fit in 280
// bytes with its terminator; out needs 280 bytes.
void JoinHighlightWords(const KbHighlightSlot* slots, int count, char* out);
// The word with one common English ending taken off (at most 47 characters).
void StemHighlightWord(const char* word, int32_t length, char* out);
// Appends the text HTML-escaped with every matched word wrapped in <mark>.
void AppendHighlighted(TextBuffer* out, const char* text, const KbHighlightSlot* slots, int count);
