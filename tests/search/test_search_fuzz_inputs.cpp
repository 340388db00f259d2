// The fuzz checks over seeded random inputs built from the bytes that matter
// (ASCII, CJK, marks, cut and malformed sequences, mark-file lines), so every
// build runs them; the libFuzzer programs explore further.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/search/hv_search_fuzz_bodies.h"

namespace {

// Random strings are joined from these pieces and passed to the shared fuzz checks, which do the
// judging; the tests assert nothing themselves. Fixed seeds and plain remainders of mt19937 output
// give the same inputs on every run, so adding a piece or reordering the draws changes all later
// inputs.
const char* const kPieces[] = {"a",           "Z",         "0",           " ",
                               "\n",          "\r",        "=",           "-",
                               "'",           "\0",        "é",           "e\xCC\x81",
                               "ß",           "東",        "京",          "都",
                               "\xE3\x81",    "\xFF",      "\xC3",        "\xED\xA0\x80",
                               "й",           "\xCC\x81",  "Ἀ",           "\xEF\xBC\xA1",
                               "한",          "hvhwm 3\n", "hwm=",        "scan=",
                               "anchorqid=",  "built=1\n", "textfmt=2\n", "18446744073709551615",
                               "\xEF\xBB\xBF"};

std::string RandomInput(std::mt19937* random)
{
    std::string out;
    int pieces = (int)((*random)() % 80);
    for (int i = 0; i < pieces; i++) {
        // With 33 pieces the pick runs from 0 to 36; 33 to 36 stand for one raw random byte.
        unsigned pick = (*random)() % (sizeof kPieces / sizeof *kPieces + 4);
        if (pick >= sizeof kPieces / sizeof *kPieces) {
            out += (char)((*random)() & 0xFF);
        } else {
            const char* piece = kPieces[pick];
            // The "\0" piece has strlen 0 and would add nothing, so its single NUL byte is
            // appended by explicit length.
            out.append(piece, piece[0] ? strlen(piece) : 1);
        }
    }
    return out;
}

}  // namespace

TEST(SearchFuzzInputs, TextStepsHoldOnRandomBytes)
{
    std::mt19937 random(45);
    for (int i = 0; i < 20000; i++) {
        std::string input = RandomInput(&random);
        hvfuzz::CheckSearchText((const uint8_t*)input.data(), input.size());
    }
}

TEST(SearchFuzzInputs, MarkReaderHoldsOnRandomContent)
{
    std::mt19937 random(46);
    const std::string valid =
        "hvhwm "
        "3\nhwm=120\nanchorqid=31\nanchoradddate=977\nbuilt=1\nscan=127\nscanqid=32\nscanadddate=978\ntextfmt=2\n";
    for (int i = 0; i < 3000; i++) {
        // In turn: the valid text, a cut valid text followed by random pieces, and random pieces
        // alone. The cut keeps at most size - 1 bytes, so at least the final line feed is lost.
        std::string input = (i % 3 == 0) ? valid : RandomInput(&random);
        if (i % 3 == 1) input = valid.substr(0, random() % valid.size()) + input;  // damaged tails
        hvfuzz::CheckMarkFile((const uint8_t*)input.data(), input.size());
    }
}
