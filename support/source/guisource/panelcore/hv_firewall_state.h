#pragma once
// hv_firewall_state.h - the firewall state's steps: reset, the check spread
// over two frames, creating the missing rules, opening the dialog's request.

#include "guisource/panelcore/hv_general_settings.h"

class FirewallProvider;

void ResetFirewallState(FirewallState* state);
void ClearFirewallResults(FirewallState* state);
// 1 while a check is pending or nothing was checked yet, 0 with results.
int RunFirewallCheckStep(FirewallState* state, FirewallProvider* provider);
void ApplyFirewallRules(FirewallState* state, FirewallProvider* provider);
int32_t CountPortsWithStatus(const FirewallState* state, int32_t status);
// Consumes the dialog request: a fresh state for the pending ports, a check
// requested and the check view shown.
void OpenFirewallCheck(FirewallState* state);
// The provider the panel uses (nftables, made once), or the one a test set.
FirewallProvider* PanelFirewallProvider();
// A test's stand-in for the panel's provider; null puts nftables back.
void SetPanelFirewallProviderForTest(FirewallProvider* provider);
