// hv_general_settings_dialog.cpp - the General Settings dialog: its opening
// button, the modal with its four tabs, Back / Next / Save / Cancel, and the
// save that writes helvnd.cnf and hands new web ports to the firewall dialog.
#include <errno.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "core/hv_config_file.h"
#include "core/hv_service_config.h"
#include "guisource/hv_message_box.h"
#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_general_settings_pages.h"
#include "guisource/panel/hv_panel_dialogs.h"
#include "guisource/panelcore/hv_file_pickers.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "guisource/panelcore/hv_platform_words.h"

namespace {

// Runs the settings modal from loading to saving, with this one record shared between the frame
// and the tab pages. Opening loads the model's settings and copies the certificate fields in here;
// the pages edit both until Save or Cancel. Navigation goes through tabRequest, which counts tabs
// from 1 and which DrawTabs carries out, while currentTab counts from 0. Save puts the certificate
// fields into the config and has the model write the file: a failure restores the config and keeps
// the dialog open, a success passes the web ports on to the firewall dialog.
GeneralSettingsDialogState g_state;

// The order is tied to the switch in DrawTabs and to the tab numbers used by Back and Next.
const char* const kTabNames[4] = {"Database", "Web interface", "Startup", "Logging"};
const ImVec4 kAmber(176 / 255.f, 108 / 255.f, 0, 1);

void CopyField(char* field, const TextBuffer& text)
{
    CopyMessageField(field, text.CStr());
}

void OpenDialog(PanelModel* model)
{
    // Loading comes first, since the certificate fields below are copied from the config it
    // prepares.
    model->LoadGeneralSettings();
    const ServiceConfig* c = model->copy.config;
    // Any stored value other than 1 counts as certificate files.
    g_state.certSource = c->wwwsslsource == 1 ? 1 : 0;
    CopyField(g_state.chainFile, c->wwwsslchain);
    CopyField(g_state.storeCert, c->wwwsslstore);
    // A check result and a store listing from an earlier opening are dropped here, so the Web
    // interface tab starts without them. A selection of -1 means no entry.
    ClearCertificateCheck(&g_state);
    g_state.listRequested = 0;
    g_state.listLoaded = 0;
    g_state.listCount = 0;
    g_state.listSelection = -1;
    g_state.listError[0] = 0;
    // Opens on Database whichever tab was drawn last.
    g_state.tabRequest = 1;
    ImGui::OpenPopup("General Settings");
}

// Points the store back at the database the record names (an access test
// may have left it on the tested server).
void RepointStoreAtRecord(PanelModel* model)
{
    const ServiceConfig* c = model->copy.config;
    // Takes the values from the config and not from the fields being edited. Type 1 is opened by
    // its path, the other types by their address.
    model->OpenStore(c->dbtype, c->dbport, c->dbuser.CStr(), c->dbpass.CStr(), c->dbname.CStr(),
                     c->dbtype == 1 ? c->dbpath.CStr() : c->dbaddr.CStr(), HV_PANEL_CONNECT_TIMEOUT_SEC);
}

// 1 when the dialog was saved (close it), 0 when the file was not written.
int SaveDialog(PanelModel* model)
{
    ServiceConfig* c = model->copy.config;
    // The certificate keys are written here, so they go back with the rest
    // when the file cannot be written.
    GeneralConfigSnapshot* before = TakeGeneralConfigSnapshot(c);
    c->wwwsslsource = g_state.certSource == 1 ? 1 : 0;
    c->wwwsslchain.Assign(g_state.chainFile, (int32_t)strlen(g_state.chainFile));
    c->wwwsslstore.Assign(g_state.storeCert, (int32_t)strlen(g_state.storeCert));
    ClearCertificateCheck(&g_state);
    if (model->SaveGeneralSettings() != 0) {
        // errno is read at once, because restoring the snapshot may make calls that overwrite it.
        int error = errno;
        // Passing the config puts the old values back; the success path passes nullptr and just
        // ends the snapshot. The edits live in g_state and model->general, which this does not
        // touch.
        EndGeneralConfigSnapshot(before, c);
        char text[600];
        snprintf(text, sizeof text,
                 "The settings file %s could not be written (%s) - nothing was changed; your edits are still here.",
                 c->cnfpath.CStr(), DescribeConfigSaveFailure(error));
        ShowMessageBox("mb_gs_save_err", "Settings not saved", text, 4);
        return 0;
    }
    EndGeneralConfigSnapshot(before, nullptr);
    // There is room for three ports, and unused places stay zero because the whole arrays are
    // copied below.
    int32_t ports[3] = {0, 0, 0}, kinds[3] = {0, 0, 0};
    int32_t count = model->CollectWebPorts(ports, kinds);
    const GeneralSettingsBuffers& g = model->general;
    FirewallState& f = model->firewall;
    f.pendingCount = count;
    memcpy(f.pendingPorts, ports, sizeof ports);
    memcpy(f.pendingKinds, kinds, sizeof kinds);
    // The ports and kinds noted at loading are compared with those just saved. The firewall dialog
    // picks the request up in its own draw call, once no other popup is open.
    f.dialogRequested = WebPortsChanged(g.loadPortCount, g.loadPorts, g.loadKinds, count, ports, kinds);
    return 1;
}

// A button drawn disabled (never firing) when disabled is set.
int Button(const char* label, const ButtonColorSet* colors, bool disabled)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(100, 0);
    if (disabled) ImGui::BeginDisabled();
    int clicked = ThemedButton(label, &size, colors, theme);
    if (disabled) ImGui::EndDisabled();
    return disabled ? 0 : clicked;
}

void DrawTabs(PanelModel* model)
{
    if (!ImGui::BeginTabBar("general_settings")) return;
    for (int i = 0; i < 4; i++) {
        // Uses the tab of the previous frame, because the colours must be pushed before
        // BeginTabItem tells which tab is open. Being a constant, it also keeps push and pop
        // paired when currentTab changes further down.
        const bool selected = g_state.currentTab == i;
        if (selected) {
            ImGui::PushStyleColor(ImGuiCol_TabActive, ImVec4(1, 1, 1, 1));
            ImGui::PushStyleColor(ImGuiCol_TabHovered, ImVec4(1, 1, 1, 1));
        }
        // A tabRequest of 2 matches i = 1, so the Web interface tab is selected.
        ImGuiTabItemFlags flags = g_state.tabRequest == i + 1 ? ImGuiTabItemFlags_SetSelected : 0;
        const bool open = ImGui::BeginTabItem(kTabNames[i], nullptr, flags);
        if (selected) {
            // The current tab's blue underline.
            ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
            ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(a.x, b.y - 2), b,
                                                      ImGui::GetColorU32(ImVec4(0, 0.37f, 0.74f, 1)));
            ImGui::PopStyleColor(2);
        }
        // Comes after the colours are popped, and without EndTabItem, which belongs only to a tab
        // that is open.
        if (!open) continue;
        g_state.currentTab = i;
        // The request is dropped only once its tab is really open, as ImGui may need another frame
        // to switch.
        if (g_state.tabRequest == i + 1) g_state.tabRequest = 0;
        switch (i) {
        case 0: DrawDatabasePage(model); break;
        case 1: DrawWebInterfacePage(model); break;
        case 2: DrawStartupPage(model); break;
        default: DrawLoggingPage(model); break;
        }
        ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
}

void ShowTooltip(const char* text)
{
    // Refers to the item drawn just before. Without the flag ImGui reports no hover on a disabled
    // button, which is exactly when the explanation is needed.
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
    ImGui::BeginTooltip();
    DrawPanelText(text);
    ImGui::EndTooltip();
}

void DrawButtonRow(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    int32_t badPort = 0;
    const int verdict = model->ValidateWebPorts(&badPort);
    // Only a missing choice from the certificate store blocks, and only with HTTPS on; with
    // certificate files the chain is not tested here.
    const bool unchosen = model->general.httpsOn && g_state.certSource == 1 && !g_state.storeCert[0];
    const bool blocked = verdict != 0 || unchosen;
    PlaceDialogButtonRow(3, 100, theme);
    // currentTab counts from 0 and tabRequest from 1, so the unchanged number names the tab
    // before: on Startup, 2 requests Web interface.
    if (Button("<  Back", &theme->secondaryButton, g_state.currentTab == 0)) g_state.tabRequest = g_state.currentTab;
    SameLineInButtonRow();
    // Save exists on the last tab only. It tests blocked again because a click on a tab gets past
    // the disabled Next button.
    if (g_state.currentTab == 3) {
        if (Button("Save##save_or_next_general_set", &theme->primaryButton, blocked)) {
            // After a failed write the dialog stays open beneath the message box.
            if (SaveDialog(model)) {
                g_state.tabRequest = 1;
                ImGui::CloseCurrentPopup();
            }
        }
        if (blocked)
            ShowTooltip(verdict == 0   ? "No certificate is chosen from the Windows certificate store - see the Web "
                                         "interface tab."
                        : verdict == 2 ? "HTTPS and HTTP cannot share one port - see the Web interface tab."
                                       : "A web interface port is not a valid TCP port - see the Web interface tab.");
    } else if (Button("Next  >##save_or_next_general_set", &theme->primaryButton, g_state.currentTab == 1 && blocked)) {
        // Adding 2 is one step forward plus the shift in counting: from Database, 0 becomes 2 for
        // Web interface. Only the Web interface tab holds Next back, as that is where the blocking
        // values are edited.
        g_state.tabRequest = g_state.currentTab + 2;
    }
    SameLineInButtonRow();
    if (Button("Cancel", &theme->secondaryButton, false)) {
        // The edits are not undone here; the next opening loads the settings again.
        ClearCertificateCheck(&g_state);
        g_state.tabRequest = 1;
        // Support System Settings must find the store on the service's database.
        RepointStoreAtRecord(model);
        ImGui::CloseCurrentPopup();
    }
}

}  // namespace

GeneralSettingsDialogState* GetGeneralSettingsDialogState()
{
    return &g_state;
}

// Setting the first byte is enough to empty the texts, so the large report buffer is not wiped.
void ClearCertificateCheck(GeneralSettingsDialogState* s)
{
    s->checkRequested = 0;
    s->checkState = 0;
    s->warningCount = 0;
    s->checkSummary[0] = 0;
    s->checkReport[0] = 0;
}

int PickFolderForFile(char* path, const char* caption, const char* fileName, const char* boxName, const char* boxText)
{
    char folder[HV_PICKED_PATH_SIZE + 1];
    // The picker starts in the folder of the current path. The string is kept in a variable so its
    // characters stay valid during the call.
    const std::string start = ParentFolderOf(path);
    if (!ChooseFolder(nullptr, caption, start.c_str(), folder)) return 0;
    const size_t length = strlen(folder);
    // The limit is 390 characters: a folder of 380, the slash and a name of 9 just fit, while a
    // name of 10 is refused. The test comes before path is written, so a refusal leaves it as it
    // was.
    if (length + 1 + strlen(fileName) > HV_GS_TEXT_SIZE - 1) {
        ShowMessageBox(boxName, "Folder path too long", boxText, 4);
        return -1;
    }
    snprintf(path, HV_GS_TEXT_SIZE, "%s/%s", folder, fileName);
    return 1;
}

void DrawGeneralSettingsDialog(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 size(170, 0);
    // The popup is opened at the same ID level at which the modal below begins, as ImGui requires.
    if (ThemedButton("General Settings ...", &size, &theme->secondaryButton, theme)) OpenDialog(model);

    const ImVec2 dialogSize(610, 580);
    if (!BeginThemedModal("General Settings", ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &dialogSize,
                          0, theme))
        return;
    if (model->configFileUnreadable) {
        ImGui::PushStyleColor(ImGuiCol_Text, kAmber);
        DrawWrappedText("helvnd.cnf could not be read - the values shown are defaults, and Save replaces the file.",
                        theme, 580);
        ImGui::PopStyleColor();
    }
    // The tabs come first because they update currentTab, which decides what the button row
    // offers.
    DrawTabs(model);
    DrawButtonRow(model);
    // Drawn inside the modal, before EndPopup, so the box stacks on top of it. The name must match
    // the one SaveDialog raises.
    DrawMessageBox(nullptr, "mb_gs_save_err", nullptr);
    ImGui::EndPopup();
}
