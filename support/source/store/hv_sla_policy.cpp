// hv_sla_policy.cpp - SLA policy choice over the cached department policy rows.
#include "store/hv_sla_policy.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "db/hv_config_cache.h"
#include "db/hv_support_store.h"

namespace {

// A row counts only when both the row and the policy it names are active. A slalotid with no
// cached policy makes the row unusable, and MatchSlaPolicy then goes on to the next rank.
bool PolicyUsable(SupportStore* store, const DeptSLARow* row)
{
    if (row->isnotactive) return false;
    const SLALotRow* lot = FindCachedSlaLot(store, row->slalotid);
    return lot && lot->isnotactive == 0;
}

// Orders rows by displayorder, then deptslaid.
bool RanksBefore(const DeptSLARow* a, const DeptSLARow* b)
{
    // The order is strict: a row does not rank before itself. MatchSlaPolicy relies on this to
    // step past the row it has just tried.
    if (a->displayorder != b->displayorder) return a->displayorder < b->displayorder;
    return a->deptslaid < b->deptslaid;
}

// A pattern containing "@" is compared with the whole address, any other with the part behind the
// last "@". The whole part must match, so "x.org" does not cover "mail.x.org", while "*.x.org"
// does.
int32_t DomainMatches(const TextBuffer* pattern, const TextBuffer* email)
{
    if (!email || email->length <= 0 || pattern->length <= 0) return 0;
    const char* address = email->CStr();
    if (strchr(pattern->CStr(), '@')) return WildcardMatch(pattern->CStr(), address);
    const char* at = strrchr(address, '@');
    if (!at || at[1] == '\0') return 0;
    return WildcardMatch(pattern->CStr(), at + 1);
}

// The field name is compared without regard to case and without wildcards; only the value takes a
// pattern. A same-named field whose value fails does not end the search, so a later duplicate can
// still match.
int32_t CustomFieldMatches(const DeptSLARow* row, const QueryCFieldRowList* cfields)
{
    if (!cfields || row->matchfname.length <= 0 || row->matchfvalue.length <= 0) return 0;
    for (const QueryCFieldRowNode* field = cfields->first; field; field = field->next) {
        if (field->name.length <= 0 || field->value.length <= 0) continue;
        if (strcasecmp(field->name.CStr(), row->matchfname.CStr()) != 0) continue;
        if (WildcardMatch(row->matchfvalue.CStr(), field->value.CStr())) return 1;
    }
    return 0;
}

}  // namespace

// Greedy matching that backs up to the last "*" only. For "*ab" on "aab", the star first takes
// nothing, "a" matches, "b" fails on the second "a"; the star then takes one byte and "ab" matches
// the rest.
int32_t WildcardMatch(const char* pattern, const char* text)
{
    if (!pattern || !*pattern || !text) return 0;
    const char* p = pattern;
    const char* t = text;
    const char* star = nullptr;      // pattern just behind the last "*"
    const char* starText = nullptr;  // where the text stood when that "*" began matching
    while (*t) {
        // This test comes before the literal one; otherwise a "*" in the text would use up the
        // pattern's "*" as an ordinary character.
        if (*p == '*') {
            star = ++p;
            starText = t;
            continue;
        }
        // The check on *p sends a used-up pattern with text left over to the backtracking below.
        // The casts matter because tolower is undefined for negative char values.
        if (*p && (*p == '?' || tolower(static_cast<unsigned char>(*p)) == tolower(static_cast<unsigned char>(*t)))) {
            p++;
            t++;
            continue;
        }
        if (!star) return 0;
        p = star;
        t = ++starText;
    }
    while (*p == '*') p++;
    // The text is used up here, so whatever is left of the pattern may consist of stars only.
    return *p == '\0' ? 1 : 0;
}

int32_t SlaConditionMatches(const DeptSLARow* row, int32_t channeltype, const TextBuffer* email,
                            const QueryCFieldRowList* cfields)
{
    if (!row) return 0;
    // The channel numbers are not the enum's values: SlaMatchWebChannel is 3 but tests for channel
    // 1. An unknown condition matches no ticket.
    switch (row->matchcond) {
    case SlaMatchAlways: return 1;
    case SlaMatchEmailChannel: return channeltype == 2 ? 1 : 0;
    case SlaMatchWebChannel: return channeltype == 1 ? 1 : 0;
    case SlaMatchRequesterDomain: return DomainMatches(&row->matchdomain, email);
    case SlaMatchCustomField: return CustomFieldMatches(row, cfields);
    default: return 0;
    }
}

uint32_t MatchSlaPolicy(SupportStore* store, uint32_t deptid, int32_t channeltype, const TextBuffer* email,
                        const QueryCFieldRowList* cfields)
{
    if (!store) return 0;
    // Walk the department's rows in rank order without sorting the cache: each
    // round picks the best-ranked row not yet tried.
    const DeptSLARow* previous = nullptr;
    // Each round's pick ranks strictly behind the previous one, so the loop ends. Rows with
    // (displayorder, deptslaid) of (1,7), (1,4) and (2,9) are tried as 4, 7, 9.
    for (;;) {
        const DeptSLARow* next = nullptr;
        for (const DeptSLARowNode* row = store->deptSlaList.first; row; row = row->next) {
            if (row->deptid != deptid) continue;
            if (previous && !RanksBefore(previous, row)) continue;
            if (!next || RanksBefore(row, next)) next = row;
        }
        if (!next) return 0;
        if (PolicyUsable(store, next) && SlaConditionMatches(next, channeltype, email, cfields)) return next->slalotid;
        previous = next;
    }
}
