// hv_firewall_sections.h - the two parts of the firewall view that the
// Firewall dialog and the Quick Start's last step share: each port with its
// state and the explanation, and the offer to create the missing rules.
#pragma once

#include "guisource/panelcore/hv_firewall_texts.h"

struct FirewallState;
struct PanelTheme;

// Measures texts with the current ImGui font, wrapped at width.
FirewallTextMeasure PanelTextMeasure(float width);

// busy: a check is pending, so the states read "Checking ...".
void DrawFirewallStatusSection(FirewallState* state, int busy, const PanelTheme* theme);
void DrawFirewallApplySection(FirewallState* state, int busy, const PanelTheme* theme);
