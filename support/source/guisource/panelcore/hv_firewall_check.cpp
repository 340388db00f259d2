// hv_firewall_check.cpp - the per-port firewall judgement over a provider:
// rule verdicts, the block test, the own-rule verdict and the problem list.

#include "guisource/panelcore/hv_firewall_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace {

// Judges up to three TCP ports against the rules a FirewallProvider lists. InspectFirewallForPorts
// reads the policy first, because the profile mask it stores in the result is what AllowVerdict
// and BlockApplies test each rule against. ListRules then hands each rule to VisitRule, which
// gathers allow masks, block masks and near misses per port in one zeroed CheckContext; the port
// statuses are worked out only after the listing has succeeded. CreateFirewallRule works apart
// from that pass and shares the rule name with it, so a later inspection can find the rule it
// added.
const char kServiceName[] = "HelvaneSupportService";

// Folds only ASCII A to Z, so the bytes of other UTF-8 letters must match exactly. Both texts must
// end together, so a prefix is no match, and neither pointer may be null.
int EqualsNoCase(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return 0;
    }
    return *a == 0 && *b == 0;
}

// 1 to 9 decimal digits in [s, e) into value.
int ReadPortNumber(const char* s, const char* e, long* value)
{
    // Nine digits give at most 999999999, which fits even a 32-bit long, so the sum below cannot
    // overflow. The empty check also makes half-open ranges such as "80-" fail.
    if (e <= s || e - s > 9) return 0;
    long v = 0;
    for (const char* p = s; p < e; ++p) {
        if (*p < '0' || *p > '9') return 0;
        v = v * 10 + (*p - '0');
    }
    *value = v;
    return 1;
}

// Whether one trimmed item names the port as a number or a range.
int ItemNamesPort(const char* s, const char* e, int32_t port)
{
    long low = 0, high = 0;
    // A plain number has to equal the port. "8000-8100" fails here at the dash, is split there,
    // and then covers 8080. A reversed range such as "90-80" covers nothing, and blanks around the
    // dash make the item unreadable.
    if (ReadPortNumber(s, e, &low)) return low == port;
    const char* dash = static_cast<const char*>(memchr(s, '-', size_t(e - s)));
    if (!dash) return 0;
    if (!ReadPortNumber(s, dash, &low) || !ReadPortNumber(dash + 1, e, &high)) return 0;
    return low <= port && port <= high;
}

int IsAnyItem(const char* s, const char* e)
{
    // The length is tested before the letters are read, as the item is not null-terminated.
    // Setting bit 32 turns an upper-case ASCII letter into its lower-case form, so "Any" and "ANY"
    // match too.
    size_t n = size_t(e - s);
    if (n == 1 && *s == '*') return 1;
    return n == 3 && (s[0] | 32) == 'a' && (s[1] | 32) == 'n' && (s[2] | 32) == 'y';
}

// Walks list items; visit returns 1 to stop with a hit.
template <typename F> int ForEachPortItem(const char* list, bool skipTab, F visit)
{
    // For " 80, 443 ," the visits are "80" and then "443": leading separators are skipped, and
    // blanks before the comma are trimmed. Each visited item holds at least one character. With
    // skipTab off, a tab stays in the item and makes its number unreadable.
    const char* p = list;
    while (*p) {
        while (*p == ',' || *p == ' ' || (skipTab && *p == '\t')) ++p;
        if (!*p) break;
        const char* start = p;
        while (*p && *p != ',') ++p;
        const char* end = p;
        while (end > start && (end[-1] == ' ' || (skipTab && end[-1] == '\t'))) --end;
        if (visit(start, end)) return 1;
    }
    return 0;
}

// "?", the mark of an unreadable text, does not pass here, so an allow rule with an unreadable
// address is not counted.
int IsAnyText(const char* text)
{
    return text[0] == 0 || strcmp(text, "*") == 0;
}

// Working data of one inspection, handed to VisitRule through the void pointer. The arrays are
// indexed by the port's position, which is why count must not exceed 3. The ports, the program
// path and the result are borrowed from the caller and must outlive the listing.
struct CheckContext {
    const int32_t* ports;
    int32_t count;
    const char* programPath;
    EnvValueTable env;
    char ownNames[3][160];
    int32_t allowedMask[3];
    int32_t blockedMask[3];
    int32_t portProblemCount[3];
    int32_t portProblemTotal[3];
    FirewallRuleProblem portProblems[3][4];
    FirewallCheckResult* result;
};

// Without a known program path no rule can match. A rule path whose placeholders cannot all be
// expanded counts as a mismatch instead of being compared half expanded.
int ProgramPathMatches(const CheckContext* c, const char* ruleProgram)
{
    if (!c->programPath[0]) return 0;
    char expanded[4095];
    if (!ExpandEnvPlaceholders(ruleProgram, &c->env, c->env.count, expanded, sizeof expanded)) return 0;
    return EqualsNoCase(expanded, c->programPath);
}

int ServiceNameMatches(const char* ruleService)
{
    return EqualsNoCase(kServiceName, ruleService);
}

// With which at 0 the rule's program is tested, otherwise its service. The service "*" is excluded
// because it names no particular service.
int RuleNamesServiceProgram(const CheckContext* c, const FirewallRuleInfo* r, int which)
{
    if (which == 0) return r->program[0] && ProgramPathMatches(c, r->program);
    return r->serviceName[0] && strcmp(r->serviceName, "*") != 0 && ServiceNameMatches(r->serviceName);
}

// Returns the number of the first test the rule fails, or 0 when it counts for the port. The
// numbers index the table in FirewallVerdictText, and VisitRule relies on 1 to 5 meaning that the
// rule is no working TCP allow rule for this port, so the order of tests is part of the contract.
int32_t AllowVerdict(const CheckContext* c, const FirewallRuleInfo* r, int32_t port)
{
    const FirewallCheckResult* res = c->result;
    if (!r->enabled) return 1;
    if (r->direction != 1) return 2;
    if (r->action != 1) return 3;
    if (r->protocol != 6 && r->protocol != 256) return 4;
    if (!PortListCovers(r->localPorts, port)) return 5;
    if (r->program[0] && !ProgramPathMatches(c, r->program)) return 6;
    if (strcmp(r->serviceName, "*") == 0) return 7;
    if (r->serviceName[0]) {
        if (!ServiceNameMatches(r->serviceName)) return 6;
        // A rule bound to the service counts only when the service SID is known to exist. Both 0
        // and the unknown -1 give verdict 8.
        if (res->serviceSidState != 1) return 8;
    }
    if (!r->program[0] && !r->serviceName[0]) return 9;
    if (r->extraConditions != 0) return 10;
    if (!IsAnyText(r->remoteAddresses) || !IsAnyText(r->localAddresses)) return 11;
    if (r->interfaceTypes[0] && !EqualsNoCase(r->interfaceTypes, "All")) return 12;
    if (r->interfaceCount != 0) return 13;
    if (!IsAnyText(r->remotePorts) && !EqualsNoCase(r->remotePorts, "any")) return 14;
    // One shared profile is enough to pass. The rule may still cover just part of the active
    // profiles, which is why VisitRule collects masks instead of a yes or no.
    if ((r->profiles & res->firewallOnProfiles) == 0) return 15;
    // Reached with an empty path only by a rule that names the service and no program, since a
    // named program has already failed above.
    if (!c->programPath[0]) return 6;
    return 0;
}

// Leans the other way from AllowVerdict: unreadable addresses and interface types, marked "?",
// count as unrestricted, and negative counts pass. A block rule that may apply is therefore
// reported, while an allow rule has to be proven. An unreadable action, -1, is still not a block.
int BlockApplies(const CheckContext* c, const FirewallRuleInfo* r, int32_t port)
{
    const FirewallCheckResult* res = c->result;
    auto loose = [](const char* t) { return t[0] == 0 || strcmp(t, "*") == 0 || strcmp(t, "?") == 0; };
    if ((r->profiles & res->firewallOnProfiles) == 0) return 0;
    if (!r->enabled || r->direction != 1 || r->action != 0) return 0;
    if (r->protocol != 6 && r->protocol != 256) return 0;
    if (!PortListCovers(r->localPorts, port)) return 0;
    if (r->program[0] && !ProgramPathMatches(c, r->program)) return 0;
    if (r->serviceName[0] && strcmp(r->serviceName, "*") != 0 &&
        !(ServiceNameMatches(r->serviceName) && res->serviceSidState == 1))
        return 0;
    if (r->extraConditions >= 1) return 0;
    if (!loose(r->remoteAddresses) || !loose(r->localAddresses)) return 0;
    if (r->interfaceTypes[0] && !EqualsNoCase(r->interfaceTypes, "All") && strcmp(r->interfaceTypes, "?") != 0)
        return 0;
    return r->interfaceCount < 1;
}

void AddRuleProblem(FirewallRuleProblem* list, int32_t* count, int32_t* total, int32_t portIndex, int32_t verdict,
                    int32_t generic, const char* name)
{
    // Counted before a slot is sought, so the total also includes problems that find no room in
    // the list.
    ++*total;
    FirewallRuleProblem* slot = nullptr;
    if (*count < 4) {
        slot = &list[(*count)++];
    } else if (!generic) {
        // The list is full here, so all four entries are valid. A rule naming the program or
        // service replaces the last generic entry: with flags 0, 1, 0, 1 it takes index 3. If no
        // entry is generic, the new one is only counted.
        for (int i = 3; i >= 0 && !slot; --i)
            if (list[i].generic) slot = &list[i];
    }
    if (!slot) return;
    slot->portIndex = portIndex;
    slot->verdict = verdict;
    slot->generic = generic;
    TruncateWithEllipsis(name, 24, slot->name);
}

void VisitRule(const FirewallRuleInfo* r, void* context)
{
    CheckContext* c = static_cast<CheckContext*>(context);
    FirewallCheckResult* res = c->result;
    for (int32_t p = 0; p < c->count; ++p) {
        int32_t port = c->ports[p];
        int32_t verdict = AllowVerdict(c, r, port);
        // Several rules may share the work: with profiles 7 on, one rule for 1 and another for 6
        // together make 7, and the port is allowed.
        if (verdict == 0) c->allowedMask[p] |= res->firewallOnProfiles & r->profiles;
        if (BlockApplies(c, r, port)) {
            c->blockedMask[p] |= res->firewallOnProfiles & r->profiles;
            // Only the first block rule met is named, whichever port it closes.
            if (!res->blockRuleName[0]) TruncateWithEllipsis(r->name, 24, res->blockRuleName);
        }
        // More than one rule can bear the port's own name. The first verdict stands unless a later
        // one counts, so a single working rule outweighs its broken namesakes.
        if (c->ownNames[p][0] && EqualsNoCase(r->name, c->ownNames[p]) &&
            (res->ownRuleVerdict[p] == -1 || verdict == 0))
            res->ownRuleVerdict[p] = verdict;
        // Beyond 5 the rule is an enabled inbound allow rule that covers this port over TCP, so it
        // looks as if it should work and is worth explaining.
        if (verdict > 5) {
            // -1 keeps the rule off the list. Rules tied to no program or service are listed only
            // if they spell out the port; a rule open to all ports would otherwise appear for each
            // port checked.
            int generic = -1;
            if (RuleNamesServiceProgram(c, r, 0) || RuleNamesServiceProgram(c, r, 1))
                generic = 0;
            else if ((verdict == 9 || verdict == 7) && PortListNamesPort(r->localPorts, port))
                generic = 1;
            if (generic >= 0)
                AddRuleProblem(c->portProblems[p], &c->portProblemCount[p], &c->portProblemTotal[p], p, verdict,
                               generic, r->name);
        }
    }
}

void BuildEnvValueTable(EnvValueTable* table)
{
    // Columns are the placeholder, the variable read first and an optional fallback. On Windows,
    // ProgramW6432 gives the 64-bit folder even to a 32-bit process, so it is preferred for
    // %ProgramFiles%.
    static const char* const rows[11][3] = {
        {"SystemRoot", "SystemRoot", nullptr},
        {"windir", "windir", nullptr},
        {"SystemDrive", "SystemDrive", nullptr},
        {"ProgramFiles", "ProgramW6432", "ProgramFiles"},
        {"ProgramFiles(x86)", "ProgramFiles(x86)", nullptr},
        {"ProgramW6432", "ProgramW6432", nullptr},
        {"CommonProgramFiles", "CommonProgramW6432", "CommonProgramFiles"},
        {"CommonProgramFiles(x86)", "CommonProgramFiles(x86)", nullptr},
        {"CommonProgramW6432", "CommonProgramW6432", nullptr},
        {"ProgramData", "ProgramData", nullptr},
        {"ALLUSERSPROFILE", "ALLUSERSPROFILE", nullptr},
    };
    table->count = 0;
    for (const auto& row : rows) {
        const char* v = getenv(row[1]);
        if ((!v || !v[0] || strlen(v) > 1023) && row[2]) v = getenv(row[2]);
        // A variable that is missing, empty or too long gets no row, and a rule path using it then
        // fails to expand. The table keeps getenv's own pointers, so the environment must not
        // change while it is in use.
        if (!v || !v[0] || strlen(v) > 1023) continue;
        table->names[table->count] = row[0];
        table->values[table->count] = v;
        ++table->count;
    }
}

}  // namespace

const char* FirewallVerdictText(int32_t verdict, int32_t sidState)
{
    static const char* const texts[16] = {"counts",
                                          "is disabled",
                                          "is not an inbound rule",
                                          "does not allow",
                                          "is not a TCP rule",
                                          "does not cover the port",
                                          "names another program",
                                          "applies to all services",
                                          nullptr,
                                          "names no program",
                                          "is limited to a package or user",
                                          "is limited to some addresses",
                                          "is limited to some interface types",
                                          "is limited to particular interfaces",
                                          "is limited to some remote ports",
                                          "applies to no active profile"};
    // Must come before the table lookup, whose slot 8 is null.
    if (verdict == 8)
        return sidState != 0 ? "names the Helvane service, whose service SID could not be read"
                             : "names the Helvane service, which has no service SID";
    if (verdict < 0 || verdict > 15) return "fails one of the tests";
    return texts[verdict];
}

void DescribeFirewallError(int32_t hresult, char* text)
{
    // Compared as unsigned, because these codes have the top bit set and are negative as int32_t.
    // An unlisted code is printed in hex, for example "error 0x80004005". The text buffer must
    // hold 96 bytes.
    uint32_t h = uint32_t(hresult);
    const char* fixed = nullptr;
    if (h == 0x80040154u || h == 0x80004002u)
        fixed = "the firewall interface is unavailable";
    else if (h == 0x80070005u)
        fixed = "access denied - run as root";
    else if (h == 0x800706BAu || h == 0x800706D9u)
        fixed = "the firewall service is not running";
    if (fixed)
        snprintf(text, 96, "%s", fixed);
    else
        snprintf(text, 96, "error 0x%08lX", static_cast<unsigned long>(h));
}

void TruncateWithEllipsis(const char* text, int32_t limit, char* out)
{
    char whole[512];
    // Null becomes an empty text, and input beyond 511 bytes is dropped before measuring.
    snprintf(whole, sizeof whole, "%s", text ? text : "");
    size_t n = strlen(whole);
    // The field holds 27 bytes; limits are at most 24, so "..." always fits.
    size_t cut = n;
    if (n > size_t(limit)) {
        // Steps back while the first dropped byte is a UTF-8 continuation byte, so no character is
        // split. With limit 24 and a two-byte letter at offsets 23 and 24, the cut moves to 23 and
        // the result is 26 bytes long.
        cut = size_t(limit);
        while (cut > 0 && (static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80) --cut;
    }
    if (cut > 27) cut = 27;
    memcpy(out, whole, cut);
    if (n > size_t(limit) && cut + 3 <= 27) {
        memcpy(out + cut, "...", 3);
        cut += 3;
    }
    // May write index 27, so the output needs 28 bytes whatever the limit is.
    out[cut] = 0;
}

int PortListCovers(const char* list, int32_t port)
{
    // An absent or empty list means no port restriction. PortListNamesPort answers 0 for the same
    // input.
    if (!list || !list[0]) return 1;
    return ForEachPortItem(
        list, true, [port](const char* s, const char* e) { return IsAnyItem(s, e) || ItemNamesPort(s, e, port); });
}

int PortListNamesPort(const char* list, int32_t port)
{
    // Asks whether the port is spelled out, as a number or within a range. For port 443, "80,*" is
    // covered according to PortListCovers but not named here.
    if (!list) return 0;
    return ForEachPortItem(list, false, [port](const char* s, const char* e) {
        if (e - s >= 32 || IsAnyItem(s, e)) return 0;
        return ItemNamesPort(s, e, port);
    });
}

// All or nothing: either the whole text is expanded and 1 returned, or out is left empty and 0
// returned. With windir set to C:\W, "%windir%\a.exe" becomes "C:\W\a.exe". Inserted values are
// not scanned again for placeholders.
int ExpandEnvPlaceholders(const char* text, const EnvValueTable* table, int32_t count, char* out, int32_t capacity)
{
    int32_t used = 0;
    auto append = [&](const char* s, size_t n) {
        // Using >= keeps one byte free for the terminator. A piece that does not fit is not copied
        // in part.
        if (used + int32_t(n) >= capacity) return 0;
        memcpy(out + used, s, n);
        used += int32_t(n);
        return 1;
    };
    const char* p = text ? text : "";
    int ok = 1;
    while (*p && ok) {
        const char* open = strchr(p, '%');
        const char* close = open ? strchr(open + 1, '%') : nullptr;
        // A percent sign without a partner is ordinary text, so the remainder is copied as it
        // stands.
        if (!close) {
            ok = append(p, strlen(p));
            break;
        }
        ok = append(p, size_t(open - p));
        if (!ok) break;
        std::string_view name(open + 1, size_t(close - open - 1));
        int found = -1;
        // The name is a slice without a terminator, hence the length comparison before the
        // characters. An empty name, from "%%", is never looked up and so fails like an unknown
        // one.
        for (int32_t i = 0; i < count && found < 0 && !name.empty(); ++i)
            if (strlen(table->names[i]) == name.size() && strncasecmp(table->names[i], name.data(), name.size()) == 0)
                found = i;
        if (found < 0) ok = 0;
        if (ok) ok = append(table->values[found], strlen(table->values[found]));
        p = close + 1;
    }
    // The capacity test matters for empty text, where the loop never runs and ok is still 1:
    // without it the terminator would be written into a buffer of no size.
    if (!ok || capacity <= 0) {
        if (capacity > 0) out[0] = 0;
        return 0;
    }
    out[used] = 0;
    return 1;
}

// This name is the only link between a rule CreateFirewallRule added and the own-rule verdict of a
// later inspection. Changing the wording would leave existing rules unrecognised.
void OwnFirewallRuleName(int32_t port, int32_t kind, char* out, int32_t size)
{
    snprintf(out, size_t(size), "Helvane Support - %s (TCP %d)",
             kind == 2 ? "HTTP web interface" : "HTTPS web interface", port);
}

void InspectFirewallForPorts(FirewallProvider* provider, const int32_t* ports, const int32_t* kinds, int32_t count,
                             const char* programPath, FirewallCheckResult* result)
{
    if (count > 3) count = 3;
    if (count < 0) count = 0;
    memset(result, 0, sizeof *result);
    // -1 stands for unknown. The zero left by memset would read as an answer, such as an own rule
    // that counts.
    result->localPolicyModifyState = -1;
    result->serviceSidState = -1;
    for (int i = 0; i < 3; ++i) result->ownRuleVerdict[i] = -1;

    CheckContext* c = static_cast<CheckContext*>(calloc(1, sizeof(CheckContext)));
    if (!c) {
        result->hresult = int32_t(0x80004005u);
        DescribeFirewallError(int32_t(0x8007000Eu), result->errorText);
        for (int i = 0; i < count; ++i) result->status[i] = kFwUnreadable;
        return;
    }
    c->ports = ports;
    c->count = count;
    // A null or overlong path becomes empty, after which AllowVerdict cannot return 0 for any
    // rule.
    c->programPath = programPath && strlen(programPath) < 3072 ? programPath : "";
    c->result = result;
    BuildEnvValueTable(&c->env);
    for (int i = 0; i < count; ++i) OwnFirewallRuleName(ports[i], kinds[i], c->ownNames[i], 160);

    FirewallPolicyInfo policy;
    memset(&policy, 0, sizeof policy);
    policy.localPolicyModifyState = -1;
    policy.serviceSidState = -1;
    provider->NotePorts(ports, count, c->programPath);
    int32_t hr = provider->ReadPolicy(&policy);
    // Taken over before the rules are listed, because the service tests read it from the result.
    result->serviceSidState = policy.serviceSidState;
    if (hr == 0) {
        // Only the low three bits are profiles. If none is active, all three are judged: current 0
        // with enabled 5 gives 5 as the profiles that matter.
        int32_t active = policy.currentProfiles & 7;
        if (!active) {
            active = 7;
            result->noActiveProfile = 1;
        }
        result->activeProfiles = active;
        result->firewallOnProfiles = active & policy.enabledProfiles;
        result->localPolicyModifyState = policy.localPolicyModifyState;
        result->blockAllProfiles = policy.localPolicyModifyState == 2
                                       ? result->firewallOnProfiles
                                       : (result->firewallOnProfiles & policy.blockAllProfiles);
        // With the firewall off in each active profile no rule can matter, so the listing is
        // skipped.
        if (result->firewallOnProfiles == 0) {
            for (int i = 0; i < count; ++i) result->status[i] = kFwOff;
            free(c);
            return;
        }
        hr = provider->ListRules(VisitRule, c);
    } else {
        memcpy(result->errorText, policy.errorText, sizeof result->errorText);
        result->errorText[sizeof result->errorText - 1] = 0;
    }
    // A failed policy read and a failed listing both end here. Masks gathered before a listing
    // broke off are discarded, since an unread rule could have changed the answer.
    if (hr != 0) {
        result->hresult = hr;
        result->problemCount = 0;
        result->problemTotal = 0;
        for (int i = 0; i < count; ++i) result->status[i] = kFwUnreadable;
        free(c);
        return;
    }
    int32_t on = result->firewallOnProfiles;
    for (int p = 0; p < count; ++p) {
        // Blocking wins over allowing. One blocked profile closes the port, while allowing needs
        // all profiles that are on: with on 6, an allowed mask of 2 is not enough, 6 is, and a
        // blocked mask of 4 overrides both.
        if (result->blockAllProfiles)
            result->status[p] = kFwBlockAll;
        else if (c->blockedMask[p] & on)
            result->status[p] = kFwBlockRule;
        else
            result->status[p] = (c->allowedMask[p] & on) == on ? kFwAllowed : kFwNotAllowed;
    }
    // Rules naming the program or service go first across all ports, so problems[0], the one the
    // panel explains in full, is the most specific available.
    for (int generic = 0; generic <= 1; ++generic)
        for (int p = 0; p < count; ++p) {
            if (result->status[p] != kFwNotAllowed) continue;
            for (int i = 0; i < c->portProblemCount[p]; ++i)
                if (c->portProblems[p][i].generic == generic && result->problemCount < 4)
                    result->problems[result->problemCount++] = c->portProblems[p][i];
        }
    // Sums the full counts, so it can exceed problemCount. A rule that fails for two unopened
    // ports is counted twice.
    for (int p = 0; p < count; ++p)
        if (result->status[p] == kFwNotAllowed) result->problemTotal += c->portProblemTotal[p];
    free(c);
}

int CreateFirewallRule(FirewallProvider* provider, int32_t port, int32_t kind, const char* programPath,
                       int32_t* hresult, char* errorText)
{
    *hresult = 0;
    if (errorText) errorText[0] = 0;
    if (!programPath || !programPath[0]) {
        *hresult = int32_t(0x80070002u);
        // Stops before the provider is asked, so no rule is added without a program to limit it
        // to.
        return 3;
    }
    char name[160];
    OwnFirewallRuleName(port, kind, name, sizeof name);
    char providerText[96] = "";
    int32_t rc = provider->AddRule(port, name, programPath, providerText, sizeof providerText);
    // The provider's 0 and 1 become 1 and 2 here, which leaves 0 free to mean that no creation was
    // tried in a zeroed result array.
    if (rc == 0) return 1;
    if (rc == 1) return 2;
    *hresult = rc;
    if (errorText) snprintf(errorText, 96, "%s", providerText);
    return 3;
}
