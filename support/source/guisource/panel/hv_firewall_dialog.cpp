// hv_firewall_dialog.cpp - the Firewall dialog: after General Settings were
// saved with new web ports it checks them, offers to add the missing rules
// and shows what was done.
#include <imgui.h>

#include <cstdio>

#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_firewall_sections.h"
#include "guisource/panel/hv_page_draw.h"
#include "guisource/panel/hv_panel_dialogs.h"
#include "guisource/panelcore/hv_firewall_state.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

// Runs the firewall check and the creation of rules as a modal whose view follows dialogState: 0
// is closed, 1 shows the ports with the offer, and 2 shows the outcome. Apply leads from 1 to 2
// and "Check again" in the outcome leads back to 1. In state 1 each frame first advances the check
// by a step, and the busy value it returns steers the status words, the checkbox and the Apply
// button of that frame. The two section functions work on the FirewallState alone and do not need
// the dialog around them.
const char kIntro[] =
    "The support server now listens on these ports. If nftables blocks them, other computers cannot reach the "
    "support portal or the agent pages.";
const char kRestartHint[] = "The service listens on the new ports after its next restart.";

// Maps the colour numbers that come with the firewall texts to ImGui colours. Channels are 0 to
// 255 divided by 255, so 120 becomes about 0.47. A number without a case gets the style's disabled
// text colour.
ImVec4 ColourOf(int32_t colour)
{
    switch (colour) {
    case kFwColourGreen: return ImVec4(0 / 255.f, 120 / 255.f, 60 / 255.f, 1);
    case kFwColourAmber: return ImVec4(176 / 255.f, 108 / 255.f, 0, 1);
    case kFwColourGrey: return ImVec4(90 / 255.f, 90 / 255.f, 90 / 255.f, 1);
    case kFwColourRed: return ImVec4(190 / 255.f, 40 / 255.f, 40 / 255.f, 1);
    case kFwColourSummaryGreen: return ImVec4(30 / 255.f, 102 / 255.f, 64 / 255.f, 1);
    default: return ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled);
    }
}

void ColouredText(const char* text, int32_t colour)
{
    ImGui::PushStyleColor(ImGuiCol_Text, ColourOf(colour));
    DrawPanelText(text);
    ImGui::PopStyleColor();
}

}  // namespace

namespace {

// Has the signature FirewallTextMeasure calls through, hence the unused last parameter, for which
// PanelTextMeasure passes nullptr.
float WrappedTextHeight(const char* text, float wrapWidth, void*)
{
    return ImGui::CalcTextSize(text, nullptr, false, wrapWidth).y;
}

}  // namespace

FirewallTextMeasure PanelTextMeasure(float width)
{
    // The font size is stored as a number while the height is measured with whatever font is
    // current, so a measure must be made and used under the same font.
    return FirewallTextMeasure{WrappedTextHeight, nullptr, width, ImGui::GetFontSize()};
}

void DrawFirewallStatusSection(FirewallState* state, int busy, const PanelTheme* theme)
{
    const float s = theme->scale;
    const FirewallFindings& f = state->findings;
    // The start position is kept so the button can later be placed beside the first row.
    const ImVec2 top = ImGui::GetCursorPos();
    const float right = ImGui::GetContentRegionMax().x;
    if (f.portCount == 0) DrawHintText("No web interface is enabled, so the server listens on no port.");
    for (int i = 0; i < f.portCount; ++i) {
        char port[16];
        snprintf(port, sizeof port, "%d", f.ports[i]);
        // SameLine counts from the window's left edge, so the row's own start is added to keep the
        // columns aligned when the section is indented.
        float x = ImGui::GetCursorPosX();
        DrawPanelText(port);
        ImGui::SameLine(x + 82 * s);
        DrawPanelText(f.kinds[i] == 2 ? "HTTP web interface" : "HTTPS web interface");
        ImGui::SameLine(x + 350 * s);
        int32_t colour = 0;
        const char* word = FirewallStatusWord(f.check.status[i], busy, &colour);
        ColouredText(word, colour);
    }
    // Rows and the gap below them take at least 34 units, so the button beside them fits.
    const float rows = ImGui::GetCursorPosY() - top.y;
    // At scale 1, rows 20 high give 26 with the normal gap, short of 34, so the gap becomes 14.
    // Rows 40 high keep the gap of 6.
    ImGui::Dummy(ImVec2(0, rows + 6 * s < 34 * s ? 34 * s - rows : 6 * s));
    // The cursor jumps back up for the button and then returns here; otherwise the explanation
    // would be drawn over the rows.
    const ImVec2 below = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(right - 120 * s, top.y));
    ImVec2 size(120, 0);
    if (state->checkState != 0) ImGui::BeginDisabled();
    if (ThemedButton("Check again##hv_fw_status", &size, &theme->secondaryButton, theme)) state->checkState = 1;
    if (state->checkState != 0) ImGui::EndDisabled();
    ImGui::SetCursorPos(below);

    char line[384];
    const float width = ImGui::GetContentRegionAvail().x;
    const FirewallTextMeasure measure = PanelTextMeasure(width);
    int32_t colour = FirewallExplanationLine(&f, busy, line, &measure);
    ImGui::PushStyleColor(ImGuiCol_Text, ColourOf(colour));
    // The width is in pixels, while the other calls pass unscaled units such as 680, hence the
    // division: 900 pixels at scale 1.5 become 600.
    DrawWrappedText(line, theme, width / s);
    ImGui::PopStyleColor();
    char list[1024];
    // The hover test refers to the last item drawn, so it must directly follow the explanation.
    // The list is built only while the mouse is over it.
    if (ImGui::IsItemHovered() && FirewallRuleProblemHoverList(&f, busy, list, sizeof list)) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 34.0f);
        ImGui::TextUnformatted(list);
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
    // Two lines of room, so the section keeps its height when the line is short.
    const float explanation = ImGui::GetItemRectMax().y - ImGui::GetItemRectMin().y;
    const float room = 2 * ImGui::GetFontSize() + 6 * s;
    // ItemSpacing is subtracted because ImGui adds it before the filler. With a font of 16,
    // spacing of 4 and scale 1 the room is 38: one line of 16 gets 18 more, two lines get 2, and
    // three lines get none.
    const float pad = room - explanation - ImGui::GetStyle().ItemSpacing.y;
    if (pad > 0) ImGui::Dummy(ImVec2(0, pad));
}

void DrawFirewallApplySection(FirewallState* state, int busy, const PanelTheme* theme)
{
    const float top = ImGui::GetCursorPosY();
    // While a check is pending the findings are not consulted and the greyed checkbox is shown.
    // Afterwards a hint, if there is one, takes the place of the offer.
    const char* hint = busy ? nullptr : FirewallApplyHint(&state->findings);
    if (hint) {
        DrawHintText(hint);
    } else {
        if (busy) ImGui::BeginDisabled();
        ThemedCheckbox("Create inbound firewall rules for the ports that are not allowed##hv_netfw",
                       &state->createRules);
        if (busy) ImGui::EndDisabled();
        ImGui::Indent(22 * theme->scale);
        DrawHintText("Adds an accept rule for each of those ports to every nftables input chain that would drop it.");
        ImGui::Unindent(22 * theme->scale);
    }
    // Both branches are padded from the same top, so switching between hint and checkbox moves the
    // content below less.
    PadToMinimumHeight(top);
}

namespace {

void DrawOutcome(FirewallState* state, const PanelTheme* theme)
{
    // Room for four lines of 256 bytes; the arrays below have four places too, so the builder must
    // not report a higher count. The texts have to live until the box is drawn, as lines may point
    // into them.
    char texts[4 * 256];
    const char* lines[4];
    int32_t colours[4], count = 0, allGood = 1;
    BuildFirewallSummaryLines(&state->findings, texts, lines, colours, &count, &allGood);
    ImU32 boxColours[4];
    for (int i = 0; i < count; ++i) boxColours[i] = ImGui::ColorConvertFloat4ToU32(ColourOf(colours[i]));
    if (count > 0) DrawSummaryBox(lines, boxColours, count, allGood);
    if (state->findings.rulesApplied) DrawWrappedText(kFirewallRulesLastText, theme, 680);
}

}  // namespace

void DrawFirewallDialog(PanelModel* model)
{
    FirewallState* state = &model->firewall;
    PanelTheme* theme = GetPanelTheme();
    // A request waits while the Quick Start or another dialog is open.
    if (state->dialogRequested && !model->quickStartShown && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) {
        // The state is prepared before the popup opens, because the body further down picks its
        // view from dialogState in this same call.
        OpenFirewallCheck(state);
        ImGui::OpenPopup("Firewall");
    }
    const ImVec2 dialogSize(760, 380);
    if (!BeginThemedModal("Firewall", ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &dialogSize, 0,
                          theme)) {
        // Runs on each frame without an open window, so a popup that was closed some other way
        // than by the Close button also ends in state 0.
        state->dialogState = 0;
        return;
    }
    // The body scrolls in its own area so the button row always stays inside the window.
    ImGui::BeginChild("gsfw_body", ImVec2(0, -(ImGui::GetFrameHeightWithSpacing() * 2 + 18 * theme->scale)), true);
    DrawWrappedText(kIntro, theme, 680);
    ImGui::Dummy(ImVec2(0, 6 * theme->scale));
    int busy = 0;
    if (state->dialogState == 1) {
        // The step runs before anything is drawn, so the statuses and busy describe the same
        // moment.
        busy = RunFirewallCheckStep(state, PanelFirewallProvider());
        DrawFirewallStatusSection(state, busy, theme);
        DrawHintTextF("%s", kRestartHint);
        ImGui::Dummy(ImVec2(0, 6 * theme->scale));
        DrawFirewallApplySection(state, busy, theme);
    } else {
        DrawOutcome(state, theme);
        DrawHintTextF("%s", kRestartHint);
    }
    ImGui::EndChild();
    PlaceDialogButtonRow(2, 120, theme);
    const ImVec2 size(120, 0);
    bool close = false;
    if (state->dialogState == 1) {
        // Apply needs a finished check, at least one port that is not allowed, and the ticked box.
        // The result is held in a variable because the click changes the state between
        // BeginDisabled and EndDisabled.
        bool canApply = !busy && CountPortsWithStatus(state, kFwNotAllowed) > 0 && state->createRules;
        if (!canApply) ImGui::BeginDisabled();
        if (ThemedButton("Apply", &size, &theme->primaryButton, theme)) {
            ApplyFirewallRules(state, PanelFirewallProvider());
            // The body of this frame is already drawn, so the outcome appears on the next one.
            state->dialogState = 2;
        }
        if (!canApply) ImGui::EndDisabled();
        ImGui::SameLine();
        close = ThemedButton("Close", &size, &theme->secondaryButton, theme);
    } else {
        if (ThemedButton("Check again", &size, &theme->secondaryButton, theme)) {
            // Old results are cleared before the new check is requested, so they do not show up as
            // its findings.
            ClearFirewallResults(state);
            state->checkState = 1;
            state->dialogState = 1;
        }
        ImGui::SameLine();
        close = ThemedButton("Close", &size, &theme->primaryButton, theme);
    }
    if (close) {
        state->dialogState = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}
