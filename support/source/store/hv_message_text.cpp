// hv_message_text.cpp - the indexer's capped message select and its finish.
#include "store/hv_message_text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "db/hv_dbu.h"

namespace {

// Builds the message list SELECT for each back end with the text capped inside the database, so
// long texts are not transferred whole, and offers byte-level helpers for the rows that come back.
// The cap counts UTF-16 units on SQL Server and bytes on the others. DropIncompleteLastChar
// repairs a cut that split a character, CutTextAtCharBoundary shortens a text without splitting
// one, and ContainsFoldedText searches it.
const char kListColumns[] = "mid, qid, adddate, msgtype, authorid, firstname, lastname, email, chtype, chid, langid, "
                            "subject, format, ";
// The back-end-specific content and textcontent expressions go between the two lists, so the
// column order is the same everywhere.
const char kListFrom[] = "attachcount, overflowmid FROM helvn_s_message";

void AppendFormatted(TextBuffer* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendFormatted(TextBuffer* out, const char* format, ...)
{
    char piece[1400];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    // vsnprintf returns the length it needed, so a value of 1400 or more means the piece was
    // truncated. The buffer is failed rather than left holding broken SQL.
    if (n < 0 || n >= static_cast<int>(sizeof piece)) {
        out->FailAndFree();
        return;
    }
    out->Append(piece, n);
}

bool IsContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

}  // namespace

// The tail carries any WHERE and ORDER BY, without a semicolon, because LIMIT or the semicolon
// follows it. It is appended as plain text, so percent signs in it are not read as formats.
void BuildMessageListSelect(TextBuffer* out, int32_t backEnd, int32_t rowLimit, int32_t textCap, const char* tail)
{
    out->Free();
    const int32_t m = std::max(textCap, 0);
    const int32_t n = rowLimit;
    if (!tail) tail = "";
    if (backEnd == DBBackEndMSSQL) {
        AppendFormatted(out, "SELECT TOP %d ", n);
        out->AppendCStr(kListColumns);
        // 55296 to 56319 are the high surrogates. If unit m is one, its partner lies past the cap,
        // so m - 1 units are kept: 99 for a cap of 100.
        if (m > 0)
            AppendFormatted(out,
                            "CAST('' AS NVARCHAR(MAX)) AS content, SUBSTRING(textcontent, 1, CASE WHEN "
                            "UNICODE(SUBSTRING(textcontent, %d, 1)) BETWEEN 55296 AND 56319 THEN %d ELSE %d END) AS "
                            "textcontent, ",
                            m, m - 1, m);
        else
            out->AppendCStr("CAST('' AS NVARCHAR(MAX)) AS content, SUBSTRING(textcontent, 1, 0) AS textcontent, ");
        out->AppendCStr(kListFrom);
        out->AppendCStr(tail);
        out->AppendChar(';');
        return;
    }
    out->AppendCStr("SELECT ");
    out->AppendCStr(kListColumns);
    // LEFT counts characters while the cap counts bytes. With m 1200, if 1200 characters take 1300
    // bytes, the 100 excess bytes are paid for by dropping 100 characters, each at least one byte,
    // leaving 1100. If fewer than m / 2 would remain, m / 2, m / 3 and finally m / 4 characters
    // are tried; the last fits because a character has at most four bytes.
    if (backEnd == DBBackEndMySQL)
        AppendFormatted(out,
                        "'' AS content, CASE WHEN LENGTH(LEFT(textcontent, %d)) <= %d THEN LEFT(textcontent, %d) "
                        "WHEN CHAR_LENGTH(LEFT(textcontent, %d)) - (LENGTH(LEFT(textcontent, %d)) - %d) >= %d THEN "
                        "LEFT(textcontent, CHAR_LENGTH(LEFT(textcontent, %d)) - (LENGTH(LEFT(textcontent, %d)) - %d)) "
                        "WHEN LENGTH(LEFT(textcontent, %d)) <= %d THEN LEFT(textcontent, %d) WHEN "
                        "LENGTH(LEFT(textcontent, %d)) <= %d THEN LEFT(textcontent, %d) ELSE LEFT(textcontent, %d) END "
                        "AS textcontent, ",
                        m, m, m, m, m, m, m / 2, m, m, m, m / 2, m, m / 2, m / 3, m, m / 3, m / 4);
    else  // a byte cut that may split a character: the client finishes it
        AppendFormatted(out, "'' AS content, COALESCE(substr(CAST(textcontent AS BLOB), 1, %d), '') AS textcontent, ",
                        m);
    out->AppendCStr(kListFrom);
    out->AppendCStr(tail);
    AppendFormatted(out, " LIMIT %d;", n);
}

int32_t CutTextAtCharBoundary(TextBuffer* text, int32_t limit)
{
    if (!text || text->Failed()) return -1;
    if (limit < 0) limit = 0;
    if (text->length <= limit) return 0;
    // The text is longer than the limit here, so the byte at cut exists. If it is a continuation
    // byte, the cut moves back to that character's lead, which is dropped too.
    int32_t cut = limit;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text->data);
    while (cut > 0 && IsContinuation(bytes[cut])) cut--;
    text->length = cut;
    text->data[cut] = '\0';
    return 0;
}

// Example: "ab" followed by E2 82 has its lead at 2, which needs three bytes where two are left,
// so the length becomes 2. A complete last character stays, as does a tail with no lead byte
// within reach.
int32_t DropIncompleteLastChar(TextBuffer* text)
{
    if (!text || text->Failed()) return -1;
    if (text->length <= 0) return 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text->data);
    int32_t lead = text->length - 1;
    for (int back = 0; back < 3 && lead >= 0 && IsContinuation(bytes[lead]); back++) lead--;
    if (lead < 0 || IsContinuation(bytes[lead])) return 0;
    unsigned char b = bytes[lead];
    int32_t need = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (need == 0) return 0;  // not a lead byte: leave the text as it is
    if (need > text->length - lead) {
        text->length = lead;
        text->data[lead] = '\0';
    }
    return 0;
}

// Only the text is folded, and only A to Z, so the needle must already be lower case: "Ab" would
// match nothing. Other bytes must be equal. An empty or null needle matches even a null text,
// because it is tested first.
int32_t ContainsFoldedText(const TextBuffer* text, const TextBuffer* needle)
{
    if (!needle || needle->length <= 0) return 1;
    if (!text || text->length <= 0 || needle->length > text->length) return 0;
    const int32_t last = text->length - needle->length;
    for (int32_t at = 0; at <= last; at++) {
        int32_t i = 0;
        while (i < needle->length) {
            char c = text->data[at + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != needle->data[i]) break;
            i++;
        }
        if (i == needle->length) return 1;
    }
    return 0;
}
