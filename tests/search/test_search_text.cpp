// Folding, CJK pairs, query terms and the engine query, on the examples the
// search layer promises.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/hv_search_text.h"

namespace {

// Checks how text is folded and turned into engine queries. The table test folds a copy of the
// input but builds the query from the raw string, so query building has to fold by itself. The
// later tests call folding, pair spacing and term splitting directly for edge cases and limits.
struct FoldCase {
    const char* input;
    const char* folded;
    const char* query;
};

// Folding keeps the capitals and punctuation of "Printer won't"; the query lowers them and splits
// at the apostrophe into won and t. Three CJK characters make two overlapping pairs inside #1( ),
// two make one bare pair.
const FoldCase kFoldCases[] = {
    {"Printer won't start (Error 0x1F)", "Printer won't start (Error 0x1F)",
     "#combine( printer won t start error 0x1f )"},
    {"Straße", "Strasse", "#combine( strasse )"},
    {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93", "abc123", "#combine( abc123 )"},
    {"naïve café", "naive cafe", "#combine( naive cafe )"},
    {"Ἀθῆναι", "αθηναι", "#combine( αθηναι )"},
    {"й, and д\xCC\x81", "й, and д", "#combine( й and д )"},
    {"東京都", "東京都", "#combine( #1( 東京 京都 ) )"},
    {"東京", "東京", "#combine( 東京 )"},
    {"R&D and e-mail", "R&D and e-mail", "#combine( r d and e mail )"},
};

}  // namespace

TEST(SearchText, FoldingAndQueryTable)
{
    for (const FoldCase& c : kFoldCases) {
        std::string text = c.input;
        NormalizeSearchTextIfNeeded(&text);
        EXPECT_EQ(c.folded, text) << c.input;
        EXPECT_EQ(c.query, BuildSearchQuery(c.input)) << c.input;
    }
}

TEST(SearchText, DecomposedCyrillicShortLetterComposes)
{
    // и + U+0306 composes to й and stays; a mark that composes with nothing goes.
    std::string text = "\xD0\xB8\xCC\x86";
    NormalizeSearchText(&text);
    EXPECT_EQ("й", text);
}

TEST(SearchText, NulAndMalformedBytesBecomeSpaces)
{
    // The length of 6 is needed because a plain C string would end at the NUL. C3 lacks its
    // continuation byte, so it alone becomes a space and the bracket stays.
    std::string text("a\0b\xC3(\xFF", 6);
    NormalizeSearchText(&text);
    EXPECT_EQ("a b ( ", text);
}

TEST(SearchText, DocumentSideCjkSpacing)
{
    std::string text = "ABC東京都DEF";
    SpaceCjkBigrams(&text);
    EXPECT_EQ("ABC 東京 京都 DEF", text);
    std::string single = "x東 y";
    SpaceCjkBigrams(&single);
    EXPECT_EQ("x 東 y", single);
    std::string ascii = "plain text";
    SpaceCjkBigrams(&ascii);
    EXPECT_EQ("plain text", ascii);
}

TEST(SearchText, TermLimits)
{
    std::string words;
    for (int i = 0; i < 40; i++) words += "w" + std::to_string(i) + " ";
    std::vector<std::string> terms;
    EXPECT_EQ(32, SplitQueryTerms(words.c_str(), &terms));
    EXPECT_EQ("w31", terms.back());

    std::string run;
    for (int i = 0; i < 70; i++) run += (i % 2) ? "京" : "東";
    // 70 characters would make 69 pairs; 64 are kept. terms still holds 32 words from above, so
    // the call has to replace them, not append.
    ASSERT_EQ(1, SplitQueryTerms(run.c_str(), &terms));
    const std::string& term = terms[0];
    ASSERT_EQ(0u, term.rfind("#1( ", 0));
    int spaces = 0;
    for (char ch : term) spaces += ch == ' ';
    EXPECT_EQ(64, spaces - 1);  // "#1( " and " )" around pairs set apart by single spaces

    EXPECT_EQ("", BuildSearchQuery("!?... --- ;;"));
    EXPECT_EQ("", BuildSearchQuery(""));
    EXPECT_EQ(0, SplitQueryTerms(nullptr, &terms));
}

TEST(SearchText, MixedTokenSplitsIntoUnits)
{
    std::vector<std::string> terms;
    // A change of script ends a unit even without a space.
    ASSERT_EQ(3, SplitQueryTerms("abc東京def", &terms));
    EXPECT_EQ("abc", terms[0]);
    EXPECT_EQ("東京", terms[1]);
    EXPECT_EQ("def", terms[2]);
}
