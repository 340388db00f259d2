#pragma once
// hv_firewall_check.h - judges, port by port, whether the firewall lets other
// computers reach the service's web ports. The judgement is platform-free and
// reads the firewall through a FirewallProvider (nftables in the panel, a
// fixture in tests).

#include <cstdint>

// FirewallPortStatus values.
enum {
    kFwNotChecked = 0,
    kFwAllowed = 1,
    kFwNotAllowed = 2,
    kFwOff = 3,
    kFwUnreadable = 4,
    kFwBlockRule = 5,
    kFwBlockAll = 6,
};

struct FirewallRuleProblem {
    int32_t portIndex;
    int32_t verdict;
    int32_t generic;  // 0 names the service program or service, 1 names none
    char name[28];
};

struct FirewallCheckResult {
    int32_t status[3];
    int32_t hresult;
    int32_t activeProfiles;
    int32_t firewallOnProfiles;
    int32_t localPolicyModifyState;
    int32_t noActiveProfile;
    int32_t blockAllProfiles;
    char blockRuleName[28];
    char errorText[96];
    int32_t serviceSidState;
    int32_t ownRuleVerdict[3];
    int32_t problemCount;
    int32_t problemTotal;
    FirewallRuleProblem problems[4];
};

// One rule as read; texts are UTF-8, "?" when unreadable, never null.
struct FirewallRuleInfo {
    const char* name;
    const char* localPorts;
    const char* remotePorts;
    const char* program;
    const char* serviceName;
    const char* remoteAddresses;
    const char* localAddresses;
    const char* interfaceTypes;
    bool enabled;
    int32_t direction;  // 1 inbound
    int32_t action;     // 1 allow, 0 block, -1 unreadable
    int32_t protocol;   // 6 TCP, 256 any, -1 unreadable
    int32_t interfaceCount;
    int32_t extraConditions;
    int32_t profiles;
};

// The firewall-wide settings a provider reports.
struct FirewallPolicyInfo {
    int32_t currentProfiles;  // raw profile mask as reported
    int32_t enabledProfiles;  // profiles whose firewall is on
    int32_t blockAllProfiles;
    int32_t localPolicyModifyState;  // -1 unknown
    int32_t serviceSidState;         // 1, 0, -1
    char errorText[96];              // set with a failing ReadPolicy when it has words
};

typedef void (*FirewallRuleVisitor)(const FirewallRuleInfo* rule, void* context);

// Reads and changes one firewall. Failures are HRESULT-style codes (0 ok).
class FirewallProvider {
public:
    virtual ~FirewallProvider() = default;
    // Told the ports and the service program before the rules are listed, for
    // providers that judge ports themselves.
    virtual void NotePorts(const int32_t* ports, int32_t count, const char* programPath) {}
    virtual int32_t ReadPolicy(FirewallPolicyInfo* policy) = 0;
    virtual int32_t ListRules(FirewallRuleVisitor visit, void* context) = 0;
    // Adds an inbound TCP allow rule for port named name for program; 0 added,
    // 1 a rule of that name exists already, negative-as-HRESULT on failure.
    virtual int32_t AddRule(int32_t port, const char* name, const char* program, char* errorText,
                            int32_t errorSize) = 0;
};

// Texts of the rule verdicts; 8 depends on sidState.
const char* FirewallVerdictText(int32_t verdict, int32_t sidState);
void DescribeFirewallError(int32_t hresult, char* text);
void TruncateWithEllipsis(const char* text, int32_t limit, char* out);
int PortListCovers(const char* list, int32_t port);
int PortListNamesPort(const char* list, int32_t port);
struct EnvValueTable {
    int32_t count;
    const char* names[16];
    const char* values[16];
};
int ExpandEnvPlaceholders(const char* text, const EnvValueTable* table, int32_t count, char* out, int32_t capacity);
// "Helvane Support - HTTPS web interface (TCP 443)" and the HTTP form.
void OwnFirewallRuleName(int32_t port, int32_t kind, char* out, int32_t size);
void InspectFirewallForPorts(FirewallProvider* provider, const int32_t* ports, const int32_t* kinds, int32_t count,
                             const char* programPath, FirewallCheckResult* result);

// Adds the port's own allow rule: 1 created, 2 one of that name exists
// (nothing changed), 3 failed with hresult set (0x80070002 without a program)
// and, when the firewall tool said why, errorText (96 bytes) holding its words.
int CreateFirewallRule(FirewallProvider* provider, int32_t port, int32_t kind, const char* programPath,
                       int32_t* hresult, char* errorText = nullptr);
