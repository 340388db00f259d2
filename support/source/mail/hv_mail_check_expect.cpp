// hv_mail_check_expect.cpp - the assertion lines of a self-test .expect file:
// "key operator value", numeric comparisons over the result's counts and counters,
// and contains / regular-expression tests over content, text and row descriptions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "mail/hv_mail_check.h"

#include <pcre2.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Decides whether one line such as "atts# >= 2" holds for a converted message. CheckMailAssertion
// splits the line at its first two spaces into key, operator and value, and the operator picks the
// path. Comparison operators look the key up through IntegerKey, in a list of counts and then in
// kCounterKeys, whose offsets reach into hvmail_counters. The contains and pattern operators fetch
// strings through TextItems and search them, with RegexFinds for patterns. A line that does not
// hold ends in Fail, which leaves the line, with a reason where there is one, in the caller's
// buffer.
struct CounterKey {
    const char* key;
    size_t offset;  // into hvmail_counters
};

// Builds the key text and the offset from one field name: HV_STAT(files) gives "stats.files" and
// the place of files inside the stats head, counted from the start of hvmail_counters, so a
// misspelt name fails to compile.
#define HV_STAT(name)                                                                                                  \
    {                                                                                                                  \
        "stats." #name, offsetof(hvmail_counters, stats) + offsetof(hvmail_stats_head, name)                           \
    }
#define HV_RICH(name)                                                                                                  \
    {                                                                                                                  \
        "rich." #name, offsetof(hvmail_counters, rich) + offsetof(hvmail_rich_counters, name)                          \
    }
// Takes the key apart from the field name, because these counters are stored in tail but are asked
// for under the stats. prefix.
#define HV_TAIL(key, name)                                                                                             \
    {                                                                                                                  \
        key, offsetof(hvmail_counters, tail) + offsetof(hvmail_stats_tail, name)                                       \
    }
// Each field listed here must be 32 bits wide, since IntegerKey copies exactly four bytes from its
// offset. A counter that is missing from the table gives the unknown integer key failure.
const CounterKey kCounterKeys[] = {
    HV_STAT(pictures),
    HV_STAT(pic_placeholders),
    HV_STAT(pic_as_files),
    HV_STAT(pic_quoted),
    HV_STAT(data_images),
    HV_STAT(remote_blocked),
    HV_STAT(tracking_dropped),
    HV_STAT(files),
    HV_STAT(files_skipped),
    HV_STAT(quote_cut),
    HV_STAT(text_cut),
    HV_STAT(html_fallback),
    HV_STAT(orig_kept),
    HV_STAT(orig_skipped),
    HV_STAT(text_from_html),
    HV_STAT(quote_note),
    HV_STAT(files_noted),
    HV_RICH(elements),
    HV_RICH(images),
    HV_RICH(img_dropped),
    HV_RICH(img_placeholder),
    HV_RICH(links_refused),
    HV_RICH(dropped),
    HV_RICH(unwrapped),
    HV_RICH(attrs_dropped),
    HV_RICH(capped),
    HV_RICH(bad_utf8),
    HV_RICH(controls),
    HV_RICH(markup_dropped),
    HV_RICH(remote_blocked),
    HV_RICH(tracking_dropped),
    HV_RICH(data_images),
    HV_RICH(styles_kept),
    HV_RICH(styles_dropped),
    HV_RICH(tables),
    HV_RICH(units),
    HV_RICH(units_removed),
    HV_RICH(units_context),
    HV_RICH(ctx_blocks),
    HV_RICH(ctx_capped),
    HV_TAIL("stats.quote_units_removed", quote_units_removed),
    HV_TAIL("stats.quote_units_context", quote_units_context),
    HV_TAIL("stats.quote_regions", quote_regions),
    HV_TAIL("stats.quote_interleaved", quote_interleaved),
    HV_TAIL("stats.quote_known", quote_known),
    HV_TAIL("stats.quote_struct", quote_struct),
    HV_TAIL("stats.quote_priors", quote_priors),
    HV_TAIL("stats.quote_units_header", quote_units_header),
    HV_TAIL("stats.quote_units_banner", quote_units_banner),
    HV_TAIL("stats.origtxt_kept", origtxt_kept),
};
#undef HV_STAT
#undef HV_RICH
#undef HV_TAIL

int64_t CountKind(const hvmail_row_list& list, const char* kind)
{
    int64_t n = 0;
    for (const hvmail_row* r = list.first; r; r = r->next)
        if (strcmp(hvmail_row_kind(r), kind) == 0) n++;
    return n;
}

bool IntegerKey(const std::string& key, const MailCheckSubject* s, int64_t* value)
{
    const hvmail_result* r = s->result;
    const hvmail_input* in = s->input;
    struct Plain {
        const char* key;
        int64_t value;
    };
    int64_t attBytes = 0;
    for (const hvmail_row* row = r->atts.first; row; row = row->next) attBytes += row->bytes.Length();
    // Built anew on each call because the values come from this subject. The list is searched
    // before the counters, and a key has to match in full, including the # of the row counts.
    const Plain plain[] = {
        {"rc", s->rc},
        {"format", r->format},
        {"ms", s->ms},
        {"atts#", r->atts.count},
        {"quoted#", r->quoted.count},
        {"content.len", r->content.Length()},
        {"text.len", r->text.Length()},
        {"inline#", CountKind(r->atts, "inline")},
        {"files#", CountKind(r->atts, "file")},
        {"source#", CountKind(r->atts, "source")},
        {"atts.bytes", attBytes},
        {"input.parts", in->parts.count},
        {"input.partsskipped", in->partsskipped},
        {"input.htmltoolarge", in->htmltoolarge},
        {"input.htmllen", in->html.Length()},
        {"input.textlen", in->text.Length()},
        {"input.texthtmllen", in->texthtml.Length()},
        {"input.skippednames", in->skippednames.count},
        {"input.skippedoverflow", in->skippedoverflow},
        {"input.partsunsplit", in->partsunsplit},
        {"input.partstoodeep", in->partstoodeep},
        {"input.priors", in->priors.count},
    };
    for (const Plain& p : plain)
        if (key == p.key) {
            *value = p.value;
            return true;
        }
    for (const CounterKey& c : kCounterKeys)
        if (key == c.key) {
            // The offset is in bytes, so the counters are addressed as char and the value is
            // copied out before it is widened to 64 bits.
            int32_t v;
            memcpy(&v, reinterpret_cast<const char*>(&r->counters) + c.offset, sizeof v);
            *value = v;
            return true;
        }
    return false;
}

// The texts a text key names; false for an unknown key or a row out of range.
bool TextItems(const std::string& key, const MailCheckSubject* s, std::vector<std::string>* items)
{
    const hvmail_result* r = s->result;
    if (key == "content") {
        items->emplace_back(r->content.CStr(), static_cast<size_t>(r->content.Length()));
        return true;
    }
    if (key == "text") {
        items->emplace_back(r->text.CStr(), static_cast<size_t>(r->text.Length()));
        return true;
    }
    const hvmail_row_list* list = nullptr;
    size_t open = 0;
    if (key.compare(0, 4, "att[") == 0) {
        list = &r->atts;
        open = 4;
    } else if (key.compare(0, 7, "quoted[") == 0) {
        list = &r->quoted;
        open = 7;
    } else {
        return false;
    }
    // Rejects att[2 and also a bare att[, whose last character is the opening bracket. key is not
    // empty here, as one of the prefixes matched.
    if (key.back() != ']') return false;
    std::string inner = key.substr(open, key.size() - open - 1);
    TextBuffer d;
    d.Init();
    // A * takes every row of the list and may yield no item at all, which is still a success,
    // whereas a numbered row has to exist.
    bool all = inner == "*";
    int64_t wanted = 0;
    if (!all) {
        // Nine digits at most keep atoll within range; rows count from 1, so att[0] is refused
        // like att[4] on a list of three.
        if (inner.empty() || inner.size() > 9) return false;
        for (char c : inner)
            if (c < '0' || c > '9') return false;
        wanted = atoll(inner.c_str());
        if (wanted < 1 || wanted > list->count) return false;
    }
    int64_t index = 0;
    for (const hvmail_row* row = list->first; row; row = row->next) {
        if (!all && ++index != wanted) continue;
        DescribeResultRow(row, &d);
        items->emplace_back(d.CStr(), static_cast<size_t>(d.Length()));
        if (!all) break;
    }
    d.Release();
    return true;
}

// -1 bad pattern, 0 no match, 1 match.
int RegexFinds(const std::string& pattern, const std::string& subject)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Patterns are compiled as UTF-8, and PCRE2_MATCH_INVALID_UTF lets a subject with invalid
    // UTF-8 in it be searched, where the match would otherwise end in an error.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code) return -1;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    int rc =
        md ? pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr) : -1;
    pcre2_match_data_free(md);
    pcre2_code_free(code);
    return rc >= 0 ? 1 : 0;
}

// Replaces what the buffer held and returns 0, so callers can fail in one return statement.
int Fail(TextBuffer* failure, const char* line, const char* suffix)
{
    failure->Free();
    failure->AppendCStr(line);
    if (suffix) failure->AppendCStr(suffix);
    return 0;
}

}  // namespace

// Empties out first, so one buffer can serve many rows. A 1,234-byte file gives
// a.pdf|application/pdf|file|1234|| and then the hash: the two bars in a row enclose the empty
// Content-ID.
void DescribeResultRow(const hvmail_row* row, TextBuffer* out)
{
    out->Free();
    out->Append(row->filename.CStr(), row->filename.Length());
    out->AppendChar('|');
    out->Append(row->mime.CStr(), row->mime.Length());
    out->AppendChar('|');
    out->AppendCStr(hvmail_row_kind(row));
    char n[32];
    snprintf(n, sizeof n, "|%d|", row->bytes.Length());
    out->AppendCStr(n);
    out->Append(row->contentid.CStr(), row->contentid.Length());
    out->AppendChar('|');
    out->Append(row->sha256hex.CStr(), row->sha256hex.Length());
}

int CheckMailAssertion(const char* line, const MailCheckSubject* subject, TextBuffer* failure)
{
    const char* sp = strchr(line, ' ');
    if (!sp) return Fail(failure, line, "   (unparsable)");
    std::string key(line, static_cast<size_t>(sp - line));
    const char* opStart = sp + 1;
    const char* sp2 = strchr(opStart, ' ');
    std::string op = sp2 ? std::string(opStart, static_cast<size_t>(sp2 - opStart)) : std::string(opStart);
    // The value is everything after the second space, spaces included, so "text ~ Dear all" looks
    // for "Dear all". With no second space the value is empty.
    std::string value = sp2 ? std::string(sp2 + 1) : std::string();
    if (op == "=" || op == "!=" || op == ">=" || op == "<=" || op == ">" || op == "<") {
        int64_t got = 0;
        if (!IntegerKey(key, subject, &got)) return Fail(failure, line, "   (unknown integer key)");
        long long want = strtoll(value.c_str(), nullptr, 10);
        bool holds = op == "="    ? got == want
                     : op == "!=" ? got != want
                     : op == ">=" ? got >= want
                     : op == "<=" ? got <= want
                     : op == ">"  ? got > want
                                  : got < want;
        if (holds) return 1;
        char suffix[48];
        snprintf(suffix, sizeof suffix, "   (got %lld)", static_cast<long long>(got));
        return Fail(failure, line, suffix);
    }
    if (op == "~" || op == "!~" || op == "~~" || op == "!~~") {
        std::vector<std::string> items;
        if (!TextItems(key, subject, &items)) return Fail(failure, line, "   (unknown key or row out of range)");
        bool regex = op == "~~" || op == "!~~";
        // Becomes true when one item matches. So "att[*] ~ x" asks whether some row holds x, and
        // "att[*] !~ x" whether no row does; with no rows the first fails and the second holds.
        bool any = false;
        for (const std::string& item : items) {
            int found = 0;
            if (regex) {
                found = RegexFinds(value, item);
                if (found < 0) return Fail(failure, line, "   (bad regex)");
            } else {
                found = item.find(value) != std::string::npos;
            }
            if (found) any = true;
        }
        // With no items the loop never compiled the pattern, so it is tried on an empty string
        // here; without this a malformed pattern after !~~ would pass on an empty row list.
        if (regex && items.empty() && RegexFinds(value, "") < 0) return Fail(failure, line, "   (bad regex)");
        bool holds = op[0] == '!' ? !any : any;
        return holds ? 1 : Fail(failure, line, nullptr);
    }
    return Fail(failure, line, "   (unknown operator)");
}
