// hv_database_page.cpp - the General Settings dialog's Database tab: the
// back end, the server's address and login, the SQLite file, and the access
// test that connects and sets the tables up while its progress lines show.
#include <imgui.h>
#include <stdio.h>
#include <string.h>

#include "guisource/hv_message_box.h"
#include "guisource/hv_panel_icons.h"
#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_general_settings_pages.h"
#include "guisource/panel/hv_number_input.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

#define HV_TEST_TIMEOUT_SEC 7

struct DatabaseTestState {
    int running;
    int frames;
    int delay;
    int connectState;  // -1 pending, 0 failed, 1 connected
    int setupState;    // -1 pending, 0 failed, 1 done
    int32_t tablesCreated;
    char message[768];
    float extraHeight;
};
DatabaseTestState g_test;

void Label(const char* text, float column)
{
    ImGui::AlignTextToFramePadding();
    DrawPanelText(text);
    ImGui::SameLine(column);
}

void StatusLine(int icon, const char* text)
{
    if (icon == 4)
        DrawErrorIcon(24, 24);
    else if (icon == 3)
        DrawSuccessIcon(24, 24);
    else
        DrawInfoIcon(24, 24);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    DrawPanelText(text);
}

void RunConnect(PanelModel* model)
{
    const GeneralSettingsBuffers& g = model->general;
    model->OpenStore(g.dbTypeIndex == 2 ? 3 : 2, (uint32_t)g.dbPort, g.dbUser, g.dbPass, g.dbName, g.dbAddr,
                     HV_TEST_TIMEOUT_SEC);
    g_test.connectState = model->ConnectDatabase() == 0 ? 1 : 0;
}

void RunSetUp(PanelModel* model)
{
    const DbSetupReport* r = GetDbSetupReport();
    if (model->SetUpDatabaseTables(&g_test.tablesCreated) != 0) {
        g_test.setupState = 0;
        char text[768];
        snprintf(text, sizeof text, "%s", DescribeDbSetupFailure());
        if (g_test.tablesCreated > 0)
            snprintf(text, sizeof text, "%s Run Test access and Initialize again to finish it.",
                     DescribeDbSetupFailure());
        if (r->logLine[0])
            snprintf(g_test.message, sizeof g_test.message, "%s\nLog: %s", text, r->logLine);
        else
            snprintf(g_test.message, sizeof g_test.message, "%s", text);
    } else {
        g_test.setupState = 1;
        if (r->indexNote[0])
            snprintf(g_test.message, sizeof g_test.message,
                     "The database tables are in place. %s Run Test access and Initialize again to retry.",
                     r->indexNote);
    }
    g_test.running = 0;
}

}  // namespace

void DrawDatabaseTestDialog(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    const ImVec2 buttonSize(174, 0);
    if (ThemedButton("Test access and Initialize##setdb", &buttonSize, &theme->secondaryButton, theme)) {
        g_test = DatabaseTestState{};
        g_test.running = 1;
        g_test.connectState = -1;
        g_test.setupState = -1;
        g_test.delay = (int)(ImGui::GetIO().Framerate / 2);
        ImGui::OpenPopup("Database Access Test and Setup##setdb");
    }
    const ImVec2 size(450, 180 + g_test.extraHeight);
    if (!BeginThemedModal("Database Access Test and Setup##setdb",
                          ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, 0, theme))
        return;
    if (g_test.running) g_test.frames++;
    if (g_test.connectState == -1) {
        StatusLine(1, "Connecting to database server and attempting to login ...");
        if (g_test.frames > g_test.delay) RunConnect(model);
    } else if (g_test.connectState == 1) {
        StatusLine(3, "Successfully connected and logged into database server");
    } else {
        StatusLine(4, "Failed to connect and login to database server");
    }
    if (g_test.connectState == 1 && g_test.setupState == -1) {
        StatusLine(1, "Setting up database tables ...");
        if (g_test.frames > 2 * g_test.delay) RunSetUp(model);
    } else if (g_test.connectState == 0 && g_test.setupState == -1) {
        g_test.running = 0;
    }
    const float before = ImGui::GetCursorPosY();
    if (g_test.setupState == 0) {
        DrawErrorIcon(24, 24);
        ImGui::SameLine();
        DrawWrappedText(g_test.message[0] ? g_test.message : "Failed to initialize database tables", theme, 390);
    } else if (g_test.setupState == 1 && g_test.message[0]) {
        DrawInfoIcon(24, 24);
        ImGui::SameLine();
        DrawWrappedText(g_test.message, theme, 390);
    } else if (g_test.setupState == 1) {
        StatusLine(3, g_test.tablesCreated == 0 ? "Successfully verified database tables"
                                                : "Successfully initialized database tables");
    }
    // A long message makes the next frame's dialog taller.
    const float used = ImGui::GetCursorPosY() - before;
    const float room = 60 * theme->scale;
    if (used > room + g_test.extraHeight * theme->scale) g_test.extraHeight = (used - room) / theme->scale;
    const float okWidth = 60 * theme->scale;
    ImGui::SetCursorPosX((ImGui::GetWindowWidth() - okWidth) / 2);
    const ImVec2 okSize(60, 0);
    if (ThemedButton("OK##DatabaseSetup", &okSize, &theme->primaryButton, theme)) {
        g_test.running = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void DrawDatabasePage(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    GeneralSettingsBuffers& g = model->general;
    // A type change brings the new back end's usual port unless one was typed.
    if (g.dbTypeIndex != g.previousDbTypeIndex) {
        if (g.dbPort < 1 || g.dbPort == 3306 || g.dbPort == 1433) {
            if (g.dbTypeIndex == 2) g.dbPort = 1433;
            if (g.dbTypeIndex == 1) g.dbPort = 3306;
        }
        g.previousDbTypeIndex = g.dbTypeIndex;
    }
    DrawWrappedText("A relational database is used to manage support system data. The SQLite option uses a local "
                    "database file stored on disk. If MySQL or MS SQL is selected, the database location and the "
                    "access credentials must be provided.",
                    theme, 580);
    const float column = ImGui::GetCursorPosX() + ImGui::CalcTextSize("Database file path: ").x + 30 * theme->scale;
    const float s = theme->scale;

    Label("Database type: ", column);
    ThemedRadioButton("SQLite (local file)", &g.dbTypeIndex, 0);
    ImGui::SameLine();
    ThemedRadioButton("MySQL Server", &g.dbTypeIndex, 1);
    ImGui::SameLine();
    ThemedRadioButton("MS SQL Server", &g.dbTypeIndex, 2);

    const bool sqlite = g.dbTypeIndex == 0;
    if (sqlite) ImGui::BeginDisabled();
    Label("IP Address: ", column);
    ImGui::SetNextItemWidth(256 * s);
    ThemedTextInput("##db_ipaddress", g.dbAddr, 200, 0, 0, 0, nullptr);
    Label("Port: ", column);
    ThemedNumberInput(&g.dbPort, "##numberbox_port", 1, 2147483647, 60, 0);
    Label("Username: ", column);
    ImGui::SetNextItemWidth(256 * s);
    ThemedTextInput("##db_username", g.dbUser, 200, 0, 0, 0, nullptr);
    Label("Password: ", column);
    ImGui::SetNextItemWidth(200 * s);
    ThemedTextInput("##db_password", g.dbPass, 200, ImGuiInputTextFlags_Password, 0, 0, nullptr);
    Label("Database name: ", column);
    ImGui::SetNextItemWidth(200 * s);
    ThemedTextInput("##db_dbname", g.dbName, 200, 0, 0, 0, nullptr);
    ImGui::SetCursorPosX(column);
    DrawDatabaseTestDialog(model);
    if (sqlite) ImGui::EndDisabled();

    if (!sqlite) ImGui::BeginDisabled();
    Label("Database file path: ", column);
    // The path field gives way so that "Select ..." ends inside the page.
    const ImVec2 selectSize(80, 0);
    const float room = ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x -
                       ThemedButtonWidth("Select ...", selectSize.x, theme);
    ImGui::SetNextItemWidth(room < 350 * s ? room : 350 * s);
    ThemedTextInput("##db_filename", g.dbPath, sizeof g.dbPath, ImGuiInputTextFlags_ReadOnly, 0, 0, nullptr);
    ImGui::SameLine();
    if (ThemedButton("Select ...", &selectSize, &theme->secondaryButton, theme))
        PickFolderForFile(g.dbPath, "Select folder to save support database file", "helvn.db", "mb_db_pathlong_err",
                          "The selected folder's path is too long for the database file. Pick a folder with a "
                          "shorter path.");
    if (!sqlite) ImGui::EndDisabled();
    DrawMessageBox(nullptr, "mb_db_pathlong_err", nullptr);
}
