// hv_support_settings_dialog.cpp - the Support System Settings dialog: its
// opening button, the configuration-edit lock held while it is open, the
// load failure view, the five tabs with Back / Next / Save / Cancel, Save's
// checks and messages, and the release of the lock.
#include <errno.h>
#include <imgui.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "core/hv_config_file.h"
#include "core/hv_service_config.h"
#include "guisource/hv_message_box.h"
#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_panel_dialogs.h"
#include "guisource/panel/hv_support_settings_tabs.h"
#include "guisource/panelcore/hv_db_setup.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "platform/hv_clock.h"
#include "platform/hv_named_objects.h"

// Runs a modal settings dialog from its opening button to the clean-up after it closes. Opening
// takes the edit lock if it can, loads the configuration into the model and raises the popup; the
// tab pages then edit the model until Save or Cancel. Save checks the page template, stores the
// branding, saves the support configuration and finally writes the routing choice, stopping at the
// first failure of the check or the main save. Load and save failures share model->message, while
// a failed routing write has its own buffer because it is reported after closing.
int supportSettingsCurrentTab = 0;
// One-based, unlike the current tab: 0 means no request and 1 asks for Departments. DrawTabs
// clears it once the requested tab is showing.
int supportSettingsRequestedTab = 0;

namespace {

const char* const kTitle = "Support System Settings";
const char* const kTabNames[5] = {"Departments", "Agents", "Service levels (SLA)", "Integrations", "Customization"};
const ImVec4 kRed(0xBE / 255.f, 0x28 / 255.f, 0x28 / 255.f, 1);
// With a pause of 50 ms after each failed try, this allows roughly 60 attempts.
const unsigned kLockWaitMs = 3000;
// Raised after the dialog has closed, so it is shown from the main window.
char g_routingFailure[512];
const ImVec4 kTabWhite(1, 1, 1, 1);

// Another holder keeps the lock only for moments (helvnd during a password
// change); after the wait the dialog opens without it.
ConfigEditLock* WaitForEditLock()
{
    // The first try comes before any pause, so a free lock costs no delay. The wait runs on the
    // drawing thread, so the panel stands still until it ends.
    const uint64_t start = MillisecondClock();
    for (;;) {
        ConfigEditLock* lock = TryLockConfigEdit();
        if (lock) return lock;
        if (MillisecondClock() - start >= kLockWaitMs) return nullptr;
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// The lock is sought before loading, so that when it is obtained the values are read under it. A
// lock still held from before is kept, since overwriting the pointer would lose it.
void OpenDialog(PanelModel* model)
{
    if (!model->supportSettingsEditLock) model->supportSettingsEditLock = WaitForEditLock();
    model->LoadConfigurationForDialog();
    model->brandingEditorLoaded = 0;
    // The configuration pointer can be null, and then the previous choice stays in the model. Any
    // nonzero stored value becomes 1.
    if (model->copy.config) model->aiSocialRouting = model->copy.config->aisocroute != 0 ? 1 : 0;
    ImGui::OpenPopup(kTitle);
}

// A disabled button reports no click, whatever the themed button returns.
int Button(const char* label, const ButtonColorSet* colors, bool disabled)
{
    const ImVec2 size(100, 0);
    if (disabled) ImGui::BeginDisabled();
    int clicked = ThemedButton(label, &size, colors, GetPanelTheme());
    if (disabled) ImGui::EndDisabled();
    return disabled ? 0 : clicked;
}

void DrawRedWrapped(const char* text, float width)
{
    ImGui::PushStyleColor(ImGuiCol_Text, kRed);
    DrawWrappedText(text, GetPanelTheme(), width);
    ImGui::PopStyleColor();
}

void DrawLoadFailure(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    DrawRedWrapped(model->message, 570);
    PlaceDialogButtonRow(2, 100, theme);
    if (Button("Try again##ss_loadretry", &theme->primaryButton, false)) model->LoadConfigurationForDialog();
    SameLineInButtonRow();
    if (Button("Close##ss_loadclose", &theme->secondaryButton, false)) ImGui::CloseCurrentPopup();
}

void DrawTabs(PanelModel* model)
{
    if (!ImGui::BeginTabBar("support_settings")) return;
    for (int i = 0; i < 5; i++) {
        // Fixed before the tab is drawn because the current tab can change further down. The three
        // pops must follow the same answer as the three pushes.
        const bool current = supportSettingsCurrentTab == i;
        if (current) {
            ImGui::PushStyleColor(ImGuiCol_Tab, kTabWhite);
            ImGui::PushStyleColor(ImGuiCol_TabActive, kTabWhite);
            ImGui::PushStyleColor(ImGuiCol_TabHovered, kTabWhite);
        }
        // The flag is repeated each frame until the tab reports itself open, since ImGui may apply
        // a selection only on a later frame.
        ImGuiTabItemFlags flags = supportSettingsRequestedTab == i + 1 ? ImGuiTabItemFlags_SetSelected : 0;
        const bool open = ImGui::BeginTabItem(kTabNames[i], nullptr, flags);
        if (current) ImGui::PopStyleColor(3);
        if (open) {
            // The rectangle belongs to the last item, here the tab header, so it must be read
            // before the page draws anything. It places a strip 2 pixels high along the header's
            // lower edge.
            ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
            ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(a.x, b.y - 2), b,
                                                      ImGui::GetColorU32(ImVec4(0, 0.37f, 0.74f, 1)));
        }
        // EndTabItem may be called only for a tab whose BeginTabItem returned true.
        if (!open) continue;
        supportSettingsCurrentTab = i;
        if (supportSettingsRequestedTab == i + 1) supportSettingsRequestedTab = 0;
        switch (i) {
        case 0: DrawDepartmentsPage(model); break;
        case 1: DrawAgentsTab(model); break;
        case 2: DrawSLATab(model); break;
        case 3: DrawIntegrationsTab(model); break;
        default: DrawCustomizationPage(model); break;
        }
        ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
}

// Called from inside the settings popup, the same window in which DrawSaveFailure draws this one,
// so the ids agree.
void ShowSaveFailure()
{
    ImGui::OpenPopup("Settings not saved");
}

// The routing choice lives in helvnd.cnf; it is written only after the
// database took the rest. A failed write puts the old value back and says so.
void SaveRoutingChoice(PanelModel* model)
{
    ServiceConfig* config = model->copy.config;
    if (!config) return;
    const uint32_t wanted = model->aiSocialRouting ? 1 : 0;
    // Compares on and off rather than raw numbers: a stored 2 with the box ticked counts as
    // unchanged, and the file is not written.
    if ((config->aisocroute != 0 ? 1u : 0u) == wanted) return;
    const uint32_t old = config->aisocroute;
    config->aisocroute = wanted;
    if (SaveConfigFile(config) == 0) return;
    // Kept at once, before a later call can overwrite errno.
    const int error = errno;
    config->aisocroute = old;
    snprintf(g_routingFailure, sizeof g_routingFailure,
             "The settings were saved, but helvnd.cnf could not be written (%s) - the AI routing choice was not saved.",
             DescribeConfigSaveFailure(error));
}

// Each failure returns with the dialog still open, so the user's edits and the edit lock remain.
// The template check comes first because it can refuse the save before anything is stored.
void Save(PanelModel* model)
{
    char first[256];
    const int errors = CheckPageTemplateForSave(model, first, sizeof first);
    if (errors > 0) {
        snprintf(model->message, sizeof model->message,
                 "The settings were not saved: the full page template has %d error%s, for example: %s. Fix it in "
                 "Customization, Custom page HTML (Check template lists every error), or choose Header and footer "
                 "blocks there. All your changes are still here.%s",
                 errors, errors == 1 ? "" : "s", first,
                 model->useCustomBranding ? "" : " Turn on Use custom branding to open the editor.");
        ShowSaveFailure();
        return;
    }
    // The branding has to be in the model before the save call that follows.
    StoreBrandingForSave(model);
    if (model->SaveSupportConfiguration() != 0) {
        // Step 2 takes its text from the database setup; any other failed step gets the general
        // wording. A log line, when there is one, is added below it.
        const char* text = model->failedStep == 2
                               ? DescribeDbSetupFailure()
                               : "The settings could not be saved - nothing was changed in the open window; please "
                                 "try Save again.";
        const DbSetupReport* report = GetDbSetupReport();
        if (report->logLine[0])
            snprintf(model->message, sizeof model->message, "%s\nLog: %s", text, report->logLine);
        else
            snprintf(model->message, sizeof model->message, "%s", text);
        ShowSaveFailure();
        return;
    }
    SaveRoutingChoice(model);
    // The tabs are already drawn for this frame, so the request waits and makes the next opening
    // start at Departments.
    supportSettingsRequestedTab = 1;
    ImGui::CloseCurrentPopup();
}

void DrawButtonRow(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    PlaceDialogButtonRow(3, 100, theme);
    // Assigning the zero-based current tab to the one-based request means the tab before: from
    // Agents, index 1, the request is 1, which is Departments. The button is disabled on the first
    // tab, where the result would be 0, no request.
    if (Button("<  Back##general_settings", &theme->secondaryButton, supportSettingsCurrentTab == 0))
        supportSettingsRequestedTab = supportSettingsCurrentTab;
    SameLineInButtonRow();
    if (supportSettingsCurrentTab == 4) {
        if (Button("Save##save_or_next_general_settings", &theme->primaryButton, false)) Save(model);
    } else if (Button("Next  >##save_or_next_general_settings", &theme->primaryButton, false)) {
        // One step for the next tab and one for the one-based count: from index 2 the request is
        // 4, which is Integrations. The last tab has Save in this place, so the request cannot
        // pass 5.
        supportSettingsRequestedTab = supportSettingsCurrentTab + 2;
    }
    SameLineInButtonRow();
    // The edits in the model are not undone here; OpenDialog loads the configuration again at the
    // next opening.
    if (Button("Cancel##support_settings", &theme->secondaryButton, false)) {
        supportSettingsRequestedTab = 1;
        ImGui::CloseCurrentPopup();
    }
}

// OK closes only this message and returns the user to the settings dialog beneath it.
void DrawSaveFailure(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(520, 230);
    if (!BeginThemedModal("Settings not saved", ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, 0,
                          theme))
        return;
    DrawRedWrapped(model->message, 488);
    PlaceDialogButtonRow(1, 100, theme);
    if (Button("OK##ss_savefail_ok", &theme->primaryButton, false)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

}  // namespace

// The order matters: the button may open the popup, the popup is drawn, and only then is its state
// tested for the work that follows closing. In the opening frame the popup already counts as open,
// so the new lock is not released at once.
void DrawSupportSystemSettingsDialog(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 buttonSize(220, 0);
    if (ThemedButton("Configure Support System ...", &buttonSize, &theme->secondaryButton, theme)) OpenDialog(model);

    const ImVec2 size(610, 660);
    if (BeginThemedModal(kTitle, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, 0, theme)) {
        if (!model->configLoaded) {
            DrawLoadFailure(model);
        } else {
            DrawTabs(model);
            DrawButtonRow(model);
        }
        DrawSaveFailure(model);
        ImGui::EndPopup();
    }
    if (g_routingFailure[0] && !ImGui::IsPopupOpen(kTitle)) {
        ShowMessageBox("mb_ss_routing", "Settings saved", g_routingFailure, 4);
        // Emptying the buffer makes the message come up once per failure instead of being raised
        // again each frame.
        g_routingFailure[0] = 0;
    }
    DrawMessageBox(nullptr, "mb_ss_routing", nullptr);
    // Testing the popup state instead of a particular button covers Save, Cancel and the Close
    // button of the load failure view alike. Clearing the pointer prevents a second unlock and
    // lets the next opening take the lock anew.
    if (model->supportSettingsEditLock && !ImGui::IsPopupOpen(kTitle)) {
        UnlockConfigEdit(model->supportSettingsEditLock);
        model->supportSettingsEditLock = nullptr;
    }
}
