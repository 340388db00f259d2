// hv_search_text.h - the text steps both sides of a search share: Unicode
// folding, the spacing of Chinese, Japanese and Korean runs into overlapping
// pairs, the one tokenizer that splits document and query text, and the
// building of the engine query from a user's words.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#define HV_MAX_QUERY_TERMS     32
#define HV_MAX_CJK_QUERY_PAIRS 64

// 2, 3 or 4 when a well-formed multi-byte UTF-8 sequence starts at text[at],
// else 0 (ASCII included).
int Utf8SequenceLength(const char* text, size_t length, size_t at);

// Folds text in place: case, compatibility forms, accents after Latin and Greek
// letters; NUL and malformed bytes become spaces. ASCII letters keep their case.
void NormalizeSearchText(std::string* text);
// The same, only when text holds a byte of 128 or more or a NUL byte.
void NormalizeSearchTextIfNeeded(std::string* text);

struct TextUnit {
    size_t start;
    size_t length;
    bool cjk;
};
// Maximal runs of non-CJK characters, and single CJK characters with their
// marks, in text order.
std::vector<TextUnit> SegmentCjkRuns(const char* text, size_t length);

// Document side: every CJK run becomes its overlapping pairs, set apart by
// single spaces ("ABC東京都DEF" -> "ABC 東京 京都 DEF").
void SpaceCjkBigrams(std::string* text);

// The tokenizer of both sides: a-z and 0-9 kept, A-Z lowered, well-formed
// multi-byte sequences kept whole, every other byte ends a token. onToken
// returns false to stop the walk. A token is never empty.
template <typename OnToken> void WalkSearchTokens(const char* text, size_t length, OnToken onToken)
{
    std::string token;
    size_t at = 0;
    while (at < length) {
        unsigned char c = (unsigned char)text[at];
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            token += (char)c;
            at++;
            continue;
        }
        if (c >= 'A' && c <= 'Z') {
            token += (char)(c + 32);
            at++;
            continue;
        }
        int n = c >= 128 ? Utf8SequenceLength(text, length, at) : 0;
        if (n) {
            token.append(text + at, (size_t)n);
            at += (size_t)n;
            continue;
        }
        at++;
        if (!token.empty()) {
            if (!onToken(token)) return;
            token.clear();
        }
    }
    if (!token.empty()) onToken(token);
}

// The query's terms (at most 32); a CJK run of three or more characters is one
// "#1( ... )" term of its pairs (at most 64). No text gives 0.
int SplitQueryTerms(const char* query, std::vector<std::string>* terms);

// "#combine( t1 t2 ... )", or empty when there is nothing to search for.
std::string BuildSearchQuery(const char* query);
