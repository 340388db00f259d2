// hv_startup_logging_pages.cpp - the General Settings dialog's Startup tab
// (automatic or manual start, Quick Start at opening, and a word when no
// service manager would act on the start type) and Logging tab (log file
// with rollover, naming and format; log database with its age limit).
#include <imgui.h>

#include "guisource/hv_message_box.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_general_settings_pages.h"
#include "guisource/panel/hv_number_input.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "platform/hv_service_manager.h"

namespace {

// Draws two settings pages whose widgets write straight into the buffers in model->general; saving
// them is left to others. The logging page has a file block and a database block, each greyed out
// while its own switch is off, with a smaller block inside for the rollover or age limit. The
// Browse buttons hand a path buffer to the folder picker together with the id of an error box, and
// the page draws those boxes at its end.
const ImVec4 kAmber(176 / 255.f, 108 / 255.f, 0, 1);

// A row label; the control follows in the label column, or just after a
// label wider than that column.
void RowLabel(const char* text, float column)
{
    ImGui::AlignTextToFramePadding();
    DrawPanelText(text);
    // The item rectangle is in screen coordinates while SameLine wants an offset within the
    // window, so the window position is subtracted. With the window at 100, a label ending at 290
    // and a spacing of 8, end is 198: a column of 220 is used as it is, one of 180 gives way to
    // 198.
    const float end = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + ImGui::GetStyle().ItemSpacing.x;
    ImGui::SameLine(end > column ? end : column);
}

}  // namespace

void DrawStartupPage(PanelModel* model)
{
    GeneralSettingsBuffers& g = model->general;
    DrawWrappedText("The Support Service can be configured to automatically start when the system boots up. "
                    "Otherwise, the service must be manually started using the Helvane Support control panel.",
                    GetPanelTheme(), 580);
    // Both buttons share one integer, 0 for automatic and 1 for manual, so choosing one clears the
    // other.
    ThemedRadioButton("Automatic start when the system boots up ", &g.manualStart, 0);
    ThemedRadioButton("Manual start  ", &g.manualStart, 1);
    // The choice is still kept and saved: it applies once helvnd is a unit.
    if (!ServiceManagerPresent()) {
        ImGui::PushStyleColor(ImGuiCol_Text, kAmber);
        DrawWrappedText("No service manager (systemd) was found, so nothing starts helvnd at boot. The choice applies "
                        "once helvnd runs as a systemd unit (helvnd -installauto).",
                        GetPanelTheme(), 580);
        ImGui::PopStyleColor();
    }
    ThemedCheckbox("Show Quick start help when control panel is opened", &g.showQuickStart);
}

void DrawLoggingPage(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    GeneralSettingsBuffers& g = model->general;
    const float s = theme->scale;
    DrawWrappedText("Support Server activity can be written to a text log file and also stored in an SQLite based "
                    "log database. Rollover capability is supported to restrict log size.",
                    theme, 580);
    // Shared by both path rows so that their boxes line up where the labels fit. With the cursor
    // at 8, a text width of 60 and a scale of 1 the column is 98.
    const float column = ImGui::GetCursorPosX() + ImGui::CalcTextSize("File path: ").x + 30 * s;
    const ImVec2 browseSize(80, 0);

    ThemedCheckbox("Enable logging to file", &g.logToFile);
    // Tested after the checkbox is drawn, so the switch itself stays usable. The matching
    // EndDisabled tests the same field, so no widget in between may change it or the pair goes out
    // of balance.
    if (!g.logToFile) ImGui::BeginDisabled();
    RowLabel("Log file path: ", column);
    ImGui::SetNextItemWidth(329 * s);
    // Read-only, so the path changes through Browse and not by typing.
    ThemedTextInput("##logfile", g.logPath, sizeof g.logPath, ImGuiInputTextFlags_ReadOnly, 0, 0, nullptr);
    ImGui::SameLine();
    if (ThemedButton("Browse ...##logfile", &browseSize, &theme->secondaryButton, theme))
        PickFolderForFile(g.logPath, "Select folder for log file", "helvnd.log", "mb_logfile_pathlong_err",
                          "The selected folder's path is too long for the log file. Pick a folder with a shorter "
                          "path.");
    ThemedCheckbox("Rollover file after ", &g.logRoll);
    ImGui::SameLine();
    // Nested inside the file block: the number is greyed out when either logging or rollover is
    // off.
    if (!g.logRoll) ImGui::BeginDisabled();
    // The upper limit is the largest signed 32-bit value, just under 2 GiB.
    ThemedNumberInput(&g.logRollBytes, "##rolloverbytes", 1, 2147483647, 120, 0);
    if (!g.logRoll) ImGui::EndDisabled();
    ImGui::SameLine();
    DrawPanelText("bytes");
    // The row index is the value stored in logNaming: 0 single, 1 monthly, 2 daily. Reordering the
    // rows would change what an already stored value means.
    static const char* const kNaming[3][2] = {{"Single log file ", "(helvnd.log)"},
                                              {"Monthly log file ", "(YYYYMM-helvnd.log)"},
                                              {"Daily log file ", "(YYYYMMDD-helvnd.log)"}};
    for (int i = 0; i < 3; i++) {
        ThemedRadioButton(kNaming[i][0], &g.logNaming, i);
        ImGui::SameLine();
        DrawPanelText(kNaming[i][1]);
    }
    ImGui::AlignTextToFramePadding();
    DrawPanelText("File Format is ");
    ImGui::SameLine();
    ThemedRadioButton("Default (verbose)", &g.logFormat, 0);
    ImGui::SameLine();
    ThemedRadioButton("Event Stats (CSV)", &g.logFormat, 1);
    if (!g.logToFile) ImGui::EndDisabled();

    ThemedCheckbox("Enable logging to database", &g.logToDb);
    if (!g.logToDb) ImGui::BeginDisabled();
    RowLabel("Log database path: ", column);
    ImGui::SetNextItemWidth(329 * s);
    ThemedTextInput("##logdb", g.logDbPath, sizeof g.logDbPath, ImGuiInputTextFlags_ReadOnly, 0, 0, nullptr);
    ImGui::SameLine();
    if (ThemedButton("Browse ...##logdb", &browseSize, &theme->secondaryButton, theme))
        PickFolderForFile(g.logDbPath, "Select folder for log database file", "helvndlog.db", "mb_logdb_pathlong_err",
                          "The selected folder's path is too long for the log database file. Pick a folder with a "
                          "shorter path.");
    ThemedCheckbox("Discard older than ", &g.logDbRoll);
    ImGui::SameLine();
    if (!g.logDbRoll) ImGui::BeginDisabled();
    ThemedNumberInput(&g.logDbRollDays, "##rolloverdays", 1, 2147483647, 120, 0);
    if (!g.logDbRoll) ImGui::EndDisabled();
    ImGui::SameLine();
    DrawPanelText("days");
    if (!g.logToDb) ImGui::EndDisabled();
    // These ids must match the ones given to PickFolderForFile above. The boxes are drawn after
    // the last EndDisabled, so a switched-off block does not grey them out.
    DrawMessageBox(nullptr, "mb_logfile_pathlong_err", nullptr);
    DrawMessageBox(nullptr, "mb_logdb_pathlong_err", nullptr);
}
