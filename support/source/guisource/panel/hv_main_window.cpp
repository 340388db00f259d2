// hv_main_window.cpp - layout and per-frame logic of the main window.
#include "guisource/panel/hv_main_window.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <string.h>

#include "core/hv_service_config.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_panel_dialogs.h"
#include "guisource/panel/hv_panel_style.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "guisource/panelcore/hv_service_control.h"

#ifndef HV_PANEL_VERSION
// DrawMainWindow joins this to "Version " by literal concatenation, so a build that defines it has
// to supply a quoted string.
#define HV_PANEL_VERSION "0.0.0"
#endif

namespace {

// The initialisers are positional and have to follow the member order of PanelServiceOps.
const PanelServiceOps kRealServiceOps = {QueryServiceState, IsSupportServiceRunning, StartSupportService,
                                         StopSupportService, ApplyStartMode};
// Never null, because SetPanelServiceOps maps null to the real table; callers use it unchecked.
// Only the pointer is kept, so an installed table has to outlive its use.
const PanelServiceOps* g_ops = &kRealServiceOps;

#define HV_QUICKSTART_DELAY_S  4.0f
#define HV_QUICKSTART_HOLD_S   1.5f
// Caps what one frame takes off the countdown: after a two second stall only 0.1 s is deducted, so
// the 4 s delay takes at least about 40 idle frames.
#define HV_QUICKSTART_MAX_STEP 0.1f
#define HV_RESTART_POLL_GAP_S  0.25
#define HV_RESTART_GIVE_UP_S   60.0

float CentredX(float width)
{
    return (ImGui::GetWindowWidth() - width) / 2;
}

void CentredText(const char* text, float y)
{
    ImGui::SetCursorPos(ImVec2(CentredX(ImGui::CalcTextSize(text).x), y));
    DrawPanelText(text);
}

// The status line, by the first rule that applies.
const char* StatusText(const PanelModel* model, int running, int failure)
{
    // The restart comes first, because the service passes through stopped on the way and the later
    // rules would report that as its state. A failed start is hidden once the service runs; a
    // failed stop shows either way.
    if (model->restartPending)
        return model->serviceOutcome == 2 ? "The Support Server is restarting ..."
                                          : "The Support Server is starting ...";
    if (failure == 1 && !running) return "The Support Server could not be started. Check log for details";
    if (failure == 2) return "The Support Server could not be stopped. Check log for details";
    if (running) return "The Support Server is running";
    return "The Support server is stopped";
}

// A button that draws disabled (and never fires) when disabled is set.
int Button(const char* label, float width, bool disabled)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(width, 0);
    if (disabled) ImGui::PushItemFlag(ImGuiItemFlags_Disabled, true);
    if (disabled) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * 0.5f);
    int clicked = ThemedButton(label, &size, &theme->secondaryButton, theme);
    if (disabled) ImGui::PopStyleVar();
    if (disabled) ImGui::PopItemFlag();
    // Whatever ThemedButton reports, a disabled button yields 0, so callers can act on the result
    // without testing their condition again.
    return disabled ? 0 : clicked;
}

void RequestStart(const ServiceConfig* config, int* pendingAction, int* failure)
{
    // Shared by the Start button and StepRestart. Clearing failure removes the old message, and
    // pendingAction 1 turns the button's label to "Starting ..." and makes StepRestart wait.
    g_ops->applyStartMode(config);
    g_ops->start();  // a start that does not happen is reported by the service watch
    *failure = 0;
    *pendingAction = 1;
}

bool UserIsBusy(int pendingAction)
{
    ImGuiContext& g = *GImGui;
    // Dragging a window makes its MoveId the active id; that case is excluded so that a drag does
    // not count as work in a widget.
    const bool itemActive = g.ActiveId != 0 && !(g.MovingWindow && g.ActiveId == g.MovingWindow->MoveId);
    // Without AnyPopupLevel the test covers the popup level of the current window, so this has to
    // run between the main window's Begin and End.
    return itemActive || pendingAction != 0 || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
}

void StepQuickStartAutoOpen(PanelModel* model, const ServiceConfig* config, int pendingAction)
{
    const bool wanted = config && config->showquickstart;
    // quickStartAutoOpen is 0 before the first frame decides, 1 while counting down and 2 when
    // finished. Nothing here leaves 2, so the wizard opens by itself at most once.
    if (model->quickStartAutoOpen == 0) {
        model->quickStartAutoOpen = 2;
        if (wanted) {
            model->quickStartAutoOpen = 1;
            model->quickStartCountdown = HV_QUICKSTART_DELAY_S;
        }
        return;
    }
    if (model->quickStartAutoOpen != 1) return;
    // Switching the setting off, or opening the wizard by hand during the countdown, cancels the
    // automatic opening for good.
    if (!wanted || model->quickStartShown) {
        model->quickStartAutoOpen = 2;
        return;
    }
    if (UserIsBusy(pendingAction)) {
        // Activity only raises a low countdown: 0.6 becomes 1.5, while 3.2 stays 3.2. The wizard
        // therefore waits at least 1.5 s after the administrator stops.
        if (model->quickStartCountdown < HV_QUICKSTART_HOLD_S) model->quickStartCountdown = HV_QUICKSTART_HOLD_S;
        return;
    }
    float step = ImGui::GetIO().DeltaTime;
    if (step > HV_QUICKSTART_MAX_STEP) step = HV_QUICKSTART_MAX_STEP;
    model->quickStartCountdown -= step;
    if (model->quickStartCountdown <= 0) {
        model->quickStartShown = 1;
        model->quickStartAutoOpen = 2;
    }
}

void StepRestart(PanelModel* model, const ServiceConfig* config, int* pendingAction, int* failure)
{
    if (!model->restartPending) return;
    // The stop half failed, so there is nothing to start again; failure stays set for the status
    // line.
    if (*failure == 2) {
        model->restartPending = 0;
        return;
    }
    if (*pendingAction) return;
    const double now = ImGui::GetTime();
    // Negative means not set yet. The clock starts at the first frame with no pending action, so
    // time spent waiting for the stop is not counted. Neither time is reset here; a stale start
    // time would shorten the next wait.
    if (model->restartStartTime < 0) model->restartStartTime = now;
    // Limits queries to about four a second: after a poll at 10.00 a frame at 10.20 returns and
    // one at 10.25 asks again.
    if (model->restartLastPoll >= 0 && now - model->restartLastPoll < HV_RESTART_POLL_GAP_S) return;
    model->restartLastPoll = now;
    int exists = 0;
    const int state = g_ops->queryState(&exists);
    model->restartLastState = state;
    if (state == HV_SERVICE_STOPPED) {
        model->restartPending = 0;
        RequestStart(config, pendingAction, failure);
    } else if (state == HV_SERVICE_RUNNING) {
        model->restartPending = 0;
        *pendingAction = 1;
    } else if (now - model->restartStartTime >= HV_RESTART_GIVE_UP_S) {
        // Reached for every other state, including -1 from a failed query. With a first poll at
        // 100.0 the wait ends at the first poll from 160.0 on, without a start request.
        model->restartGaveUp = 1;
        model->restartPending = 0;
    }
}

void StepPendingClose(PanelModel* model, int* done)
{
    if (!model->closePending) return;
    // Opening the wizard or a popup withdraws the waiting close, so the program does not end under
    // a dialog in use.
    if (model->quickStartShown || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) {
        model->closePending = 0;
        return;
    }
    // The restart counts as over however it ended: started, failed to stop or given up.
    if (!model->restartPending) {
        model->closePending = 0;
        *done = 1;
    }
}

}  // namespace

const PanelServiceOps* GetPanelServiceOps()
{
    return g_ops;
}

void SetPanelServiceOps(const PanelServiceOps* ops)
{
    g_ops = ops ? ops : &kRealServiceOps;
}

void DrawMainWindow(int* done, PanelModel* model, ServiceConfig* config, int running, int* pendingAction, int* failure)
{
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                   ImGuiWindowFlags_NoSavedSettings;
    // DrawPanelFrame sets the position and size before this call and later appends its boxes by
    // calling Begin with the same name, so the two strings have to match.
    ImGui::Begin("Main Window", nullptr, flags);
    // Read before the larger font is pushed, so all spacing below follows the base font.
    const float line = ImGui::GetFontSize();

    // Header: the product name, then description, maker and version.
    ImGui::PushFont(PanelFont(kFontRegular32));
    const float nameHeight = ImGui::GetFontSize();
    // The two escaped bytes are the UTF-8 form of the registered sign; the space after them ends
    // the hex escape.
    CentredText("Helvane\xC2\xAE Support Server", 10);
    ImGui::PopFont();
    float y = 10 + nameHeight + line / 2;
    CentredText("Help desk server for e-mail, web requests and live chat", y);
    y += 1.5f * line;
    CentredText("Made by Helvane", y);
    y += 1.5f * line;
    CentredText("Version " HV_PANEL_VERSION, y);

    // The local links: fixed addresses, whatever the configured ports.
    static const char kAgentLabel[] = "Agent access login     (local): ";
    static const char kSupportLabel[] = "Support request page (local): ";
    y += 2.0f * line;
    // Centred for the first row only; the second row reuses linkX so that both labels start at the
    // same x.
    const float linkX = CentredX(ImGui::CalcTextSize(kAgentLabel).x + ImGui::CalcTextSize(HV_AGENT_LINK).x);
    ImGui::SetCursorPos(ImVec2(linkX, y));
    DrawPanelText(kAgentLabel);
    ImGui::SameLine(0, 0);
    DrawLinkText(HV_AGENT_LINK, HV_AGENT_LINK);
    y += 1.5f * line;
    ImGui::SetCursorPos(ImVec2(linkX, y));
    DrawPanelText(kSupportLabel);
    ImGui::SameLine(0, 0);
    DrawLinkText(HV_SUPPORT_LINK, HV_SUPPORT_LINK);

    // The service's state.
    y += 2.0f * line;
    char status[391];
    FormatText(status, sizeof status, -1, "%s", StatusText(model, running, *failure));
    ImGui::PushFont(PanelFont(kFontBold16));
    CentredText(status, y);
    ImGui::PopFont();

    // Buttons.
    const PanelTheme* theme = GetPanelTheme();
    const float buttonHeight = 2 * theme->buttonPadding.y * theme->scale + line;
    y += 2.0f * line;
    const float wideX = CentredX(220);
    ImGui::SetCursorPos(ImVec2(wideX, y));
    if (Button("Quick Start ...", 220, false)) model->quickStartShown = 1;
    y += 2.25f * line + buttonHeight - line;
    ImGui::SetCursorPos(ImVec2(wideX, y));
    DrawSupportSystemSettingsDialog(model);
    y += 2.25f * line + buttonHeight - line;
    const float gap = 15;
    // 170 is the room kept for the button DrawGeneralSettingsDialog draws; the row is 390 plus two
    // gaps, 420 wide.
    ImGui::SetCursorPos(ImVec2(CentredX(170 + 110 + 110 + 2 * gap), y));
    DrawGeneralSettingsDialog(model);
    ImGui::SameLine(0, gap);
    const bool starting = *pendingAction == 1 || model->restartPending;
    // ImGui takes the id from the part after ###, so the button keeps its identity when the
    // visible label changes.
    if (Button(starting ? "Starting ...###hv_start" : "Start Server###hv_start", 110,
               running || model->restartPending)) {
        model->restartPending = 0;
        RequestStart(config, pendingAction, failure);
    }
    ImGui::SameLine(0, gap);
    if (Button(*pendingAction == 2 ? "Stopping ...###hv_stop" : "Stop Server###hv_stop", 110, !running)) {
        // Drops a running restart; otherwise StepRestart would see the service stopped and start
        // it again.
        model->restartPending = 0;
        g_ops->stop();  // a stop that does not happen is reported by the service watch
        *failure = 0;
        *pendingAction = 2;
    }
    y += 2.25f * line + buttonHeight - line;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // Draw lists take screen coordinates while y is relative to the window, hence the added
    // origin.
    const ImVec2 origin = ImGui::GetWindowPos();
    draw->AddLine(ImVec2(origin.x + 16, origin.y + y), ImVec2(origin.x + ImGui::GetWindowWidth() - 16, origin.y + y),
                  ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
    y += line / 2;
    ImGui::SetCursorPos(ImVec2(CentredX(80 + 80 + gap), y));
    if (Button(model->closePending ? "Closing ...###hv_mainclose" : "Close###hv_mainclose", 80,
               model->closePending != 0)) {
        if (model->restartPending)
            model->closePending = 1;
        else
            *done = 1;
    }
    ImGui::SameLine(0, gap);
    if (Button("Help###hv_help", 80, false)) model->quickStartShown = 1;

    DrawFirewallDialog(model);

    // The steps follow the buttons so that this frame's clicks count. StepRestart precedes
    // StepPendingClose, so a restart that ends now lets the close through in the same frame, and
    // the wizard comes last so that it sees quickStartShown at once.
    StepQuickStartAutoOpen(model, config, *pendingAction);
    StepRestart(model, config, pendingAction, failure);
    StepPendingClose(model, done);
    DrawQuickStartWizard(model, config, running, pendingAction, failure);
    ImGui::End();
}
