// The knowledge base's search words and their marks on any bytes: the first
// line is the search text, the rest the article text. The marked text, with
// its marks taken out, is exactly the escaped text; words are 2 to 47
// lower-case letters or digits, at most 8, and their join stays below 280 bytes.
// links: hv_portal
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/hv_text_buffer.h"
#include "portal/hv_kb_text.h"
#include "portal/hv_portal_frame.h"

namespace {

std::string Without(std::string text, const std::string& piece)
{
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) text.erase(at, piece.size());
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 16)) return 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    input = input.c_str();  // NUL-terminated texts
    size_t cut = input.find('\n');
    std::string query = input.substr(0, cut), text = cut == std::string::npos ? "" : input.substr(cut + 1);

    KbHighlightSlot words[HV_KB_HIGHLIGHT_WORDS];
    int count = SplitHighlightWords(query.c_str(), words);
    if (count < 0 || count > HV_KB_HIGHLIGHT_WORDS) abort();
    for (int i = 0; i < count; ++i) {
        size_t n = strlen(words[i]);
        if (n < 2 || n > 47) abort();
        for (size_t k = 0; k < n; ++k)
            if (!((words[i][k] >= 'a' && words[i][k] <= 'z') || (words[i][k] >= '0' && words[i][k] <= '9'))) abort();
    }
    char joined[HV_KB_HIGHLIGHT_JOINED];
    JoinHighlightWords(words, count, joined);
    if (strlen(joined) >= HV_KB_HIGHLIGHT_JOINED) abort();

    TextBuffer marked, plain;
    marked.Init();
    plain.Init();
    AppendHighlighted(&marked, text.c_str(), words, count);
    AppendHtmlEscapedText(&plain, text.c_str());
    std::string m(marked.CStr(), (size_t)marked.Length()), p(plain.CStr(), (size_t)plain.Length());
    if (Without(Without(m, "<mark>"), "</mark>") != p) abort();
    if (count == 0 && m != p) abort();
    marked.Release();
    plain.Release();
    return 0;
}
