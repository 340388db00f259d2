// hv_sla_policy.cpp - the SLA policy choice and its conditions.
#include "store/hv_sla_policy.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "db/hv_config_cache.h"
#include "db/hv_support_store.h"

namespace {

const int32_t kChannelWebForm = 1;
const int32_t kChannelEmail = 2;

bool IsEmpty(const char* text)
{
    return !text || !*text;
}

// True when row a comes before row b: displayorder, then deptslaid.
bool ComesBefore(const DeptSLARow* a, const DeptSLARow* b)
{
    if (a->displayorder != b->displayorder) return a->displayorder < b->displayorder;
    return a->deptslaid < b->deptslaid;
}

bool PolicyIsActive(SupportStore* store, uint32_t slalotid)
{
    const SLALotRow* lot = FindCachedSlaLot(store, slalotid);
    return lot && lot->isnotactive == 0;
}

int32_t AddressMatches(const char* pattern, const char* address)
{
    if (IsEmpty(pattern) || IsEmpty(address)) return 0;
    if (strchr(pattern, '@')) return WildcardMatch(pattern, address);
    const char* at = strrchr(address, '@');
    if (!at || !at[1]) return 0;
    return WildcardMatch(pattern, at + 1);
}

int32_t FieldMatches(const char* name, const char* pattern, const QueryCFieldRowList* fields)
{
    if (IsEmpty(name) || IsEmpty(pattern) || !fields) return 0;
    for (const QueryCFieldRowNode* f = fields->first; f; f = f->next) {
        const char* fieldName = f->name.CStr();
        const char* value = f->value.CStr();
        if (!*fieldName || !*value || strcasecmp(fieldName, name) != 0) continue;
        if (WildcardMatch(pattern, value)) return 1;
    }
    return 0;
}

}  // namespace

int32_t WildcardMatch(const char* pattern, const char* text)
{
    if (IsEmpty(pattern) || !text) return 0;
    const char* p = pattern;
    const char* t = text;
    const char* afterStar = nullptr;  // the pattern just behind the last "*"
    const char* starText = nullptr;   // where that "*" started matching
    while (*t) {
        if (*p == '*') {
            afterStar = ++p;
            starText = t;
            continue;
        }
        if (*p && (*p == '?' || tolower((unsigned char)*p) == tolower((unsigned char)*t))) {
            p++;
            t++;
            continue;
        }
        if (!afterStar) return 0;
        p = afterStar;
        t = ++starText;
    }
    while (*p == '*') p++;
    return *p ? 0 : 1;
}

int32_t SlaConditionMatches(const DeptSLARow* row, int32_t channelKind, const char* requesterEmail,
                            const QueryCFieldRowList* fields)
{
    switch (row->matchcond) {
    case kSlaMatchAlways: return 1;
    case kSlaMatchEmailChannel: return channelKind == kChannelEmail;
    case kSlaMatchWebFormChannel: return channelKind == kChannelWebForm;
    case kSlaMatchRequesterAddress: return AddressMatches(row->matchdomain.CStr(), requesterEmail);
    case kSlaMatchCustomField: return FieldMatches(row->matchfname.CStr(), row->matchfvalue.CStr(), fields);
    default: return 0;
    }
}

uint32_t MatchSlaPolicy(SupportStore* store, uint32_t deptid, int32_t channelKind, const char* requesterEmail,
                        const QueryCFieldRowList* fields)
{
    // The cached list is in table order: take the department's rows in rank
    // order by finding the next one each time (a department has few).
    const DeptSLARow* previous = nullptr;
    for (;;) {
        const DeptSLARow* next = nullptr;
        for (const DeptSLARowNode* row = store->deptSlaList.first; row; row = row->next) {
            if (row->deptid != deptid) continue;
            if (previous && !ComesBefore(previous, row)) continue;
            if (!next || ComesBefore(row, next)) next = row;
        }
        if (!next) return 0;
        previous = next;
        if (next->isnotactive || !PolicyIsActive(store, next->slalotid)) continue;
        if (SlaConditionMatches(next, channelKind, requesterEmail, fields)) return next->slalotid;
    }
}
