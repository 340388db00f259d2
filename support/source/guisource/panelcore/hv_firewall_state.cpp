// hv_firewall_state.cpp - the firewall state's steps between frames.

#include "guisource/panelcore/hv_firewall_state.h"

#include <cstring>

#include "guisource/panelcore/hv_nft_firewall.h"
#include "guisource/panelcore/hv_service_program.h"

// Carries the firewall check from request to created rules, a step per call. OpenFirewallCheck
// turns the pending ports into fresh findings and sets checkState to 1; RunFirewallCheckStep moves
// it to 2 and, on the next call, to 0 while it runs the inspection. ApplyFirewallRules then works
// from those findings, so it does nothing until a check has finished.
void ResetFirewallState(FirewallState* state)
{
    // The pending request has to survive the wipe, because OpenFirewallCheck resets first and
    // reads the pending ports afterwards.
    int32_t pendingCount = state->pendingCount, dialogRequested = state->dialogRequested;
    int32_t pendingPorts[3], pendingKinds[3];
    memcpy(pendingPorts, state->pendingPorts, sizeof pendingPorts);
    memcpy(pendingKinds, state->pendingKinds, sizeof pendingKinds);
    memset(state, 0, sizeof *state);
    FirewallFindings& f = state->findings;
    f.check.localPolicyModifyState = -1;
    f.check.serviceSidState = -1;
    for (int i = 0; i < 3; ++i) f.check.ownRuleVerdict[i] = -1;
    f.serviceInstalled = -1;
    state->createRules = true;
    state->pendingCount = pendingCount;
    state->dialogRequested = dialogRequested;
    memcpy(state->pendingPorts, pendingPorts, sizeof pendingPorts);
    memcpy(state->pendingKinds, pendingKinds, sizeof pendingKinds);
}

void ClearFirewallResults(FirewallState* state)
{
    state->findings.rulesApplied = 0;
    memset(state->findings.ruleResult, 0, sizeof state->findings.ruleResult);
    memset(state->findings.ruleHresult, 0, sizeof state->findings.ruleHresult);
    memset(state->findings.ruleError, 0, sizeof state->findings.ruleError);
}

int RunFirewallCheckStep(FirewallState* state, FirewallProvider* provider)
{
    FirewallFindings& f = state->findings;
    if (state->checkState == 1) {
        state->checkState = 2;  // "Checking ..." shows for this frame
        return 1;
    }
    if (state->checkState == 2) {
        state->checkState = 0;
        char path[3072];
        f.programLocation = LocateServiceProgram(path, sizeof path, &f.serviceInstalled);
        InspectFirewallForPorts(provider, f.ports, f.kinds, f.portCount, path, &f.check);
        f.resultsValid = 1;
        return 0;
    }
    // Idle: returns 0 if an earlier check left results, otherwise 1, so the caller cannot take
    // untouched findings for an answer.
    return f.resultsValid ? 0 : 1;
}

int32_t CountPortsWithStatus(const FirewallState* state, int32_t status)
{
    int32_t n = 0;
    for (int i = 0; i < state->findings.portCount; ++i)
        if (state->findings.check.status[i] == status) ++n;
    return n;
}

void ApplyFirewallRules(FirewallState* state, FirewallProvider* provider)
{
    FirewallFindings& f = state->findings;
    ClearFirewallResults(state);
    // Leaving here keeps rulesApplied at 0, which the summary reports as rules not added by choice
    // when ports remain unopened.
    if (!f.resultsValid || !state->createRules || CountPortsWithStatus(state, kFwNotAllowed) == 0) return;
    char path[3072];
    int32_t installed = -1;
    LocateServiceProgram(path, sizeof path, &installed);
    f.rulesApplied = 1;
    // Each unopened port gets its own result, so a failure on one does not stop the next. The
    // statuses are not refreshed and still describe the time of the check.
    for (int i = 0; i < f.portCount; ++i)
        if (f.check.status[i] == kFwNotAllowed)
            f.ruleResult[i] =
                CreateFirewallRule(provider, f.ports[i], f.kinds[i], path, &f.ruleHresult[i], f.ruleError[i]);
}

void OpenFirewallCheck(FirewallState* state)
{
    ResetFirewallState(state);
    FirewallFindings& f = state->findings;
    // The findings hold three ports, so any further pending ones are dropped.
    f.portCount = state->pendingCount > 3 ? 3 : state->pendingCount;
    memcpy(f.ports, state->pendingPorts, sizeof f.ports);
    memcpy(f.kinds, state->pendingKinds, sizeof f.kinds);
    state->checkState = 1;
    state->dialogRequested = 0;
    state->dialogState = 1;
}

namespace {
FirewallProvider* g_testProvider = nullptr;
}

void SetPanelFirewallProviderForTest(FirewallProvider* provider)
{
    g_testProvider = provider;
}

FirewallProvider* PanelFirewallProvider()
{
    if (g_testProvider) return g_testProvider;
    // Built on the first call that finds no test provider, then kept. The caller gets a borrowed
    // pointer and must not delete it.
    static std::unique_ptr<FirewallProvider> provider = MakeNftFirewallProvider();
    return provider.get();
}
