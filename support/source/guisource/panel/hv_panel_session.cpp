// hv_panel_session.cpp - the control panel's start-up, frame and shut-down.
#include "guisource/panel/hv_panel_session.h"

#include <imgui.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "core/hv_config_file.h"
#include "core/hv_data_folder.h"
#include "core/hv_log.h"
#include "core/hv_sealing.h"
#include "guisource/hv_message_box.h"
#include "guisource/panel/hv_main_window.h"
#include "guisource/panel/hv_panel_style.h"
#include "platform/hv_clock.h"

namespace {

const char kConfigDamageBox[] = "mb_cnf_damaged";
const char kKeptCopyBox[] = "mb_cnf_kept";

// Every save of helvnd.cnf is refused while it is damaged (SaveConfigFile);
// the administrator learns why before editing anything.
void DrawConfigDamageBox(PanelSession* session)
{
    const char* reason = DescribeConfigDamage(session->configLoad);
    if (!reason) return;
    if (!session->configDamageShown) {
        char text[390];
        snprintf(text, sizeof text,
                 "helvnd.cnf is damaged (%s).\nThe control panel shows the default settings and does not save over "
                 "it.\nRestore it from helvnd.cnf.bak or remove it, then open the control panel again.",
                 reason);
        ShowMessageBox(kConfigDamageBox, "Settings file damaged", text, 4);
        session->configDamageShown = 1;
    }
    DrawMessageBox(nullptr, kConfigDamageBox, nullptr);
}

// The longest start of word (bytes) no wider than width: after its last '/'
// when that fits (a path breaks between folders), else on a character
// boundary; at least one character.
size_t FittingStart(const std::string& word, float width)
{
    size_t fit = 0, slash = 0;
    for (size_t i = 1; i <= word.size(); ++i) {
        if (i < word.size() && ((unsigned char)word[i] & 0xC0) == 0x80) continue;
        if (ImGui::CalcTextSize(word.data(), word.data() + i).x > width) break;
        fit = i;
        if (word[i - 1] == '/') slash = i;
    }
    if (slash > 0) return slash;
    if (fit > 0) return fit;
    size_t one = 1;
    while (one < word.size() && ((unsigned char)word[one] & 0xC0) == 0x80) ++one;
    return one;
}

// The message box does not wrap: text broken into lines no wider than width,
// at blanks, and inside a word (a long path) where FittingStart says.
std::string BreakIntoLines(const std::string& text, float width)
{
    std::string out, line;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(at, end - at);
        at = end + 1;
        for (;;) {
            const std::string joined = line.empty() ? word : line + " " + word;
            if (ImGui::CalcTextSize(joined.c_str()).x <= width) {
                line = joined;
                break;
            }
            if (!line.empty()) {
                out += line + "\n";
                line.clear();
                continue;
            }
            const size_t cut = FittingStart(word, width);
            out += word.substr(0, cut) + "\n";
            word.erase(0, cut);
        }
    }
    return out + line;
}

// A save that wrote over a helvnd.cnf not wholly in the service's format kept
// the whole file first (SaveConfigFile); the box names the copy. It waits for
// a frame without a popup, so that no open dialog is closed by it.
void DrawKeptCopyBox(PanelSession* session)
{
    const ServiceConfig& c = session->config;
    if (c.cnfkeptcount != session->keptCopyShown &&
        !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel)) {
        const float width = ImGui::GetMainViewport()->WorkSize.x - 160;
        const std::string text = BreakIntoLines(std::string(c.cnfkeptnote.CStr()) + ".", width);
        ShowMessageBox(kKeptCopyBox, "Settings file kept", text.c_str(), 2);
        session->keptCopyShown = c.cnfkeptcount;
    }
    DrawMessageBox(nullptr, kKeptCopyBox, nullptr);
}

}  // namespace

int StartPanelSession(PanelSession* session, char* message, size_t size)
{
    if (message && size) message[0] = 0;
    char data[HV_DATA_FOLDER_SIZE];
    GetDataFolder(data);
    // The panel seals with the key helvnd uses; a key file helvnd would
    // refuse stops the panel too, so that nothing is sealed with another key.
    if (LoadSealKeyForDataFolder(data, message, size) != 0) return 1;
    session->done = 0;
    session->configDamageShown = 0;
    session->keptCopyShown = 0;
    session->model.Init();
    session->config.Init();
    char cnfPath[HV_DATA_FOLDER_SIZE + 16];
    snprintf(cnfPath, sizeof cnfPath, "%s/helvnd.cnf", data);
    RestoreConfigFromBackup(cnfPath);
    session->config.cnfpath.Assign(cnfPath, (int32_t)strlen(cnfPath));
    session->configLoad = LoadConfigFile(&session->config);
    session->model.copy.config = &session->config;
    session->model.configFileUnreadable = session->configLoad == HV_CNF_UNREADABLE;
    const ServiceConfig& c = session->config;
    session->model.OpenStore(c.dbtype, c.dbport, c.dbuser.CStr(), c.dbpass.CStr(), c.dbname.CStr(),
                             c.dbtype == 1 ? c.dbpath.CStr() : c.dbaddr.CStr(), HV_PANEL_CONNECT_TIMEOUT_SEC);
    // The database layer's lines feed the report of the panel's database steps.
    SetLogSink(CaptureSetupLogLine);
    StartServiceWatch(&session->watch, WallClockNow(), GetPanelServiceOps()->isRunning);
    return 0;
}

void DrawPanelFrame(PanelSession* session)
{
    ApplyThemeToStyle(GetPanelTheme());
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    PollServiceWatch(&session->watch, WallClockNow(), GetPanelServiceOps()->isRunning);
    DrawMainWindow(&session->done, &session->model, &session->config, session->watch.running,
                   &session->watch.pendingAction, &session->watch.failure);
    // The boxes about helvnd.cnf are the main window's (appended to it): a
    // modal is centred on the window that opens it.
    ImGui::Begin("Main Window");
    DrawConfigDamageBox(session);
    DrawKeptCopyBox(session);
    ImGui::End();
}

void EndPanelSession(PanelSession* session)
{
    session->config.Release();
    session->model.Release();
}
