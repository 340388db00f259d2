// hv_panel_session.cpp - the control panel's start-up, frame and shut-down.
#include "guisource/panel/hv_panel_session.h"

#include <imgui.h>
#include <stdio.h>
#include <string.h>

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
    DrawConfigDamageBox(session);
}

void EndPanelSession(PanelSession* session)
{
    session->config.Release();
    session->model.Release();
}
