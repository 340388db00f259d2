// hv_social_routing.cpp - keyword rules and AI routing of new social
// conversations.
#include "workers/hv_social_routing.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "outbound/hv_ai_hook_call.h"
#include "workers/hv_social_abort.h"
#include "workers/hv_social_lines.h"

namespace {

// Picks a department by trying sources in a fixed order and stopping at the first that gives an
// active one. PickSocialDepartment loads departments and rules, tries the keywords, then the AI
// call, the channel's own department and the first active row. RouteSocialMessageByAI builds its
// prompt from the active departments and accepts a reply only if it equals one of their names
// after trimming and case folding. The atomic budget is shared by all callers and only falls, so
// SetSocialRoutingBudget has to refill it for each sweep.
std::atomic<int32_t> g_budget{kSocialRoutingBudget};
constexpr int32_t kSocialHookLimitMs = 20000;

// The reply check in RouteSocialMessageByAI relies on this wording: it compares the whole trimmed
// reply with each name and takes NONE as a valid refusal.
const char kRoutingInstructions[] =
    "You route customer support messages to departments. Reply with EXACTLY one department name from the list, "
    "verbatim, and nothing else. If none fits, reply NONE.";

char FoldAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Matches inside words too: in "restart" the word "art" is tried at offsets 0 to 4 and hits at 4.
bool ContainsFolded(const char* text, size_t textLength, const char* word, size_t wordLength)
{
    if (wordLength == 0 || wordLength > textLength) return false;
    for (size_t i = 0; i + wordLength <= textLength; i++) {
        size_t j = 0;
        while (j < wordLength && FoldAscii(text[i + j]) == FoldAscii(word[j])) j++;
        if (j == wordLength) return true;
    }
    return false;
}

// Leading bytes up to 0x20 and trailing bytes up to 0x21 and '.' cut off.
void TrimAnswer(const char* text, size_t length, const char** start, size_t* trimmed)
{
    // " Billing.\n" becomes "Billing" with length 7. The result points into text and has no
    // terminator of its own, so text must outlive it and the length must be used.
    size_t a = 0, b = length;
    while (a < b && static_cast<unsigned char>(text[a]) <= 0x20) a++;
    while (b > a && (static_cast<unsigned char>(text[b - 1]) <= 0x21 || text[b - 1] == '.')) b--;
    *start = text + a;
    *trimmed = b - a;
}

bool EqualFolded(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

// At most max bytes of text with control bytes as blanks.
void CopyShown(char* out, size_t outSize, const char* text, size_t length, size_t max)
{
    size_t n = length < max ? length : max;
    if (n >= outSize) n = outSize - 1;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out[i] = (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
    }
    out[n] = 0;
}

bool DeptActive(const DeptRowList* departments, uint32_t deptid)
{
    // An id that is missing from the list counts as inactive, just like 0.
    if (deptid == 0) return false;
    for (const DeptRowNode* d = departments->first; d; d = d->next)
        if (d->deptid == deptid) return d->isnotactive == 0;
    return false;
}

}  // namespace

void SetSocialRoutingBudget(int32_t calls)
{
    g_budget.store(calls);
}

int MatchRouteKeywords(const char* keywords, const char* text)
{
    if (!keywords || !*keywords || !text || !*text) return 0;
    size_t textLength = strlen(text);
    // " refund, ,invoice" tries "refund", skips the blank piece and goes on to "invoice".
    const char* p = keywords;
    while (*p) {
        const char* comma = strchr(p, ',');
        const char* stop = comma ? comma : p + strlen(p);
        const char* a = p;
        const char* b = stop;
        while (a < b && (*a == ' ' || *a == '\t')) a++;
        while (b > a && (b[-1] == ' ' || b[-1] == '\t')) b--;
        if (b > a && ContainsFolded(text, textLength, a, static_cast<size_t>(b - a))) return 1;
        if (!comma) break;
        p = comma + 1;
    }
    return 0;
}

uint32_t RouteSocialMessageByAI(SupportStore* store, const ServiceConfig* config, const DeptRowList* departments,
                                const TextBuffer* text)
{
    // These tests come before the budget, so a message without text or a list without active
    // departments spends no call.
    if (!store || !config || !config->aisocroute || SocialAbortRequested() || !text || text->Length() == 0) return 0;
    bool anyActive = false;
    for (const DeptRowNode* d = departments->first; d; d = d->next)
        if (d->isnotactive == 0) anyActive = true;
    if (!anyActive) return 0;
    if (g_budget.load() <= 0) return 0;
    // Spent before the hook is looked up, so a failed read or a missing hook uses up a call too.
    // From a budget of 8, the ninth message to get this far returns 0 above.
    g_budget.fetch_sub(1);

    AIHookRowList hooks;
    InitRowList(&hooks);
    if (store->ListAIHooks(&hooks) < 0) {
        FreeAIHookRowList(&hooks);
        return 0;
    }
    const AIHookRowNode* chosen = nullptr;
    for (const AIHookRowNode* h = hooks.first; h && !chosen; h = h->next)
        if (h->hooktype == 1 && h->providertype != 0) chosen = h;
    if (!chosen) {
        FreeAIHookRowList(&hooks);
        return 0;
    }
    // chosen points into the list, so the row is copied before the list is freed. The copy then
    // gets the routing instructions in place of its own.
    AIHookRow hook;
    ClearAIHookRow(&hook);
    CopyAIHookRow(&hook, chosen);
    FreeAIHookRowList(&hooks);
    hook.instructions.Free();
    hook.instructions.AppendCStr(kRoutingInstructions);

    TextBuffer prompt{};
    prompt.AppendCStr("DEPARTMENTS:\n");
    for (const DeptRowNode* d = departments->first; d; d = d->next) {
        if (d->isnotactive != 0) continue;
        prompt.AppendCStr("- ");
        prompt.Append(d->deptname.CStr(), d->deptname.Length());
        if (d->deptdesc.Length() > 0) {
            prompt.AppendCStr(": ");
            prompt.Append(d->deptdesc.CStr(), d->deptdesc.Length());
        }
        prompt.AppendCStr("\n");
    }
    prompt.AppendCStr("MESSAGE:\n");
    prompt.Append(text->CStr(), text->Length());

    TextBuffer answer{}, message{};
    int ok = !prompt.Failed() && !hook.instructions.Failed() &&
             CallHookEndpoint(&hook, &prompt, &answer, &message, kSocialHookLimitMs);
    FreeAIHookRowStrings(&hook);
    prompt.Release();
    uint32_t result = 0;
    char line[400];
    if (!ok || answer.Length() == 0) {
        char shown[128];
        if (ok || message.Length() == 0)
            snprintf(shown, sizeof shown, "empty reply");
        else
            CopyShown(shown, sizeof shown, message.CStr(), static_cast<size_t>(message.Length()), 127);
        snprintf(line, sizeof line, "Social: AI routing call failed (%s); using the channel default", shown);
        PrintSocialLine(line);
    } else {
        const char* got = nullptr;
        size_t gotLength = 0;
        TrimAnswer(answer.CStr(), static_cast<size_t>(answer.Length()), &got, &gotLength);
        // Department names get the same trimming as the reply, so a name stored as "Sales." still
        // matches "sales". Names are compared before NONE is considered, so an active department
        // called None can be chosen.
        for (const DeptRowNode* d = departments->first; d && gotLength > 0 && !result; d = d->next) {
            if (d->isnotactive != 0) continue;
            const char* name = nullptr;
            size_t nameLength = 0;
            TrimAnswer(d->deptname.CStr(), static_cast<size_t>(d->deptname.Length()), &name, &nameLength);
            if (nameLength == gotLength && EqualFolded(name, got, gotLength)) result = d->deptid;
        }
        // NONE is an expected answer and stays silent; other unmatched text is logged, cut to 80
        // bytes.
        if (!result && gotLength > 0 && !(gotLength == 4 && EqualFolded(got, "NONE", 4))) {
            char shown[96];
            CopyShown(shown, sizeof shown, got, gotLength, 80);
            snprintf(line, sizeof line,
                     "Social: AI routing reply matched no active department (\"%s\"); using the channel default",
                     shown);
            PrintSocialLine(line);
        }
    }
    answer.Release();
    message.Release();
    return result;
}

// The signed 64-bit result keeps -1 apart from 0 and from each 32-bit id.
int64_t PickSocialDepartment(SupportStore* store, const ServiceConfig* config, const SocialChannelRow* channel,
                             const TextBuffer* text)
{
    char line[200];
    DeptRowList departments;
    InitRowList(&departments);
    SocialRouteRowList routes;
    InitRowList(&routes);
    if (store->ListDepartments(&departments) < 0) {
        snprintf(line, sizeof line, "Social(%u): the department list could not be read; deferring ticket creation",
                 channel->chanid);
        PrintSocialLine(line);
        return -1;
    }
    if (store->ListActiveSocialRoutes(&routes) < 0) {
        FreeDeptRowList(&departments);
        snprintf(line, sizeof line, "Social(%u): the routing rules could not be read; deferring ticket creation",
                 channel->chanid);
        PrintSocialLine(line);
        return -1;
    }
    uint32_t chosen = 0;
    // The first matching rule in list order wins. A rule with an inactive department is passed
    // over, so a later rule can still match.
    for (const SocialRouteRowNode* r = routes.first; r && !chosen; r = r->next)
        if (r->deptid != 0 && DeptActive(&departments, r->deptid) &&
            MatchRouteKeywords(r->keywords.CStr(), text->CStr()))
            chosen = r->deptid;
    if (!chosen) {
        uint32_t ai = RouteSocialMessageByAI(store, config, &departments, text);
        // The answer 0 fails this check and falls through to the channel's department.
        if (DeptActive(&departments, ai)) chosen = ai;
    }
    if (!chosen && DeptActive(&departments, channel->deptid)) chosen = channel->deptid;
    for (const DeptRowNode* d = departments.first; d && !chosen; d = d->next)
        if (d->isnotactive == 0) chosen = d->deptid;
    FreeSocialRouteRowList(&routes);
    FreeDeptRowList(&departments);
    return chosen;
}
