// hv_quick_start_wizard.cpp - the Quick Start wizard: a welcome page, eight
// set-up steps and a summary, drawn every frame over the Quick Start model.
// The blocking work (database set-up, mail tests, Finish) runs at the start
// of the frame after its button, so that its progress text is seen first.
#include <imgui.h>
#include <imgui_internal.h>
#include <stdio.h>
#include <string.h>

#include "core/hv_service_config.h"
#include "guisource/hv_message_box.h"
#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_firewall_sections.h"
#include "guisource/panel/hv_main_window.h"
#include "guisource/panel/hv_number_input.h"
#include "guisource/panel/hv_page_draw.h"
#include "guisource/panel/hv_panel_dialogs.h"
#include "guisource/panel/hv_panel_style.h"
#include "guisource/panelcore/hv_firewall_state.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "guisource/panelcore/hv_platform_words.h"
#include "guisource/panelcore/hv_quick_start.h"

namespace {

// Both the window title and the popup's ID: OpenPopup, IsPopupOpen and the Begin calls must all be
// given this same string, or ImGui would look for a different popup.
const char kPopup[] = "Quick Start";
const char kUnsavedBox[] = "hv_qs_unsaved";
const char kUnsavedText[] = "The settings file could not be written - the start-up choice was not saved.";

// Status colours shared by the pages: red for a problem, amber for a caution, grey for work under
// way, green for success. ColourOf maps the firewall lines' colour numbers onto the same set.
const ImVec4 kRed(190 / 255.f, 40 / 255.f, 40 / 255.f, 1);
const ImVec4 kGrey(90 / 255.f, 90 / 255.f, 90 / 255.f, 1);
const ImVec4 kGreen(0, 120 / 255.f, 60 / 255.f, 1);
const ImVec4 kAmber(176 / 255.f, 108 / 255.f, 0, 1);
const ImVec4 kSummaryGreen(30 / 255.f, 102 / 255.f, 64 / 255.f, 1);

// Indexed by the model's step: 0 is the welcome page, 1 to 8 the set-up steps and 9 the summary.
// The header, the page switch and the footer all rely on this numbering.
const char* const kTitles[10] = {"Set up your support system", "Database",       "Web interface",  "Department",
                                 "Web support form",           "Incoming email", "Outgoing email", "Support agent",
                                 "Network and start",          "Ready to go"};

// The start-up choice could not be saved at closing: said once the wizard is gone.
int g_closeUnsaved = 0;

// Turns a kFwColour number from the firewall lines into a colour to draw with; an unknown number
// gives the current text colour.
ImVec4 ColourOf(int32_t colour)
{
    switch (colour) {
    case kFwColourGreen: return kGreen;
    case kFwColourAmber: return kAmber;
    case kFwColourGrey: return kGrey;
    case kFwColourRed: return kRed;
    case kFwColourSummaryGreen: return kSummaryGreen;
    default: return ImGui::GetStyleColorVec4(ImGuiCol_Text);
    }
}

void Wrapped(const char* text, const PanelTheme* theme)
{
    DrawWrappedText(text, theme, 680);
}

// The colour is pushed around this one text only, and the pop must stay paired with it, or the
// colour would leak into everything drawn after.
void Coloured(const char* text, const ImVec4& colour, const PanelTheme* theme)
{
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    Wrapped(text, theme);
    ImGui::PopStyleColor();
}

// A hint wrapped at the page's text width.
void Hint(const char* text, const PanelTheme* theme)
{
    // The wrap position is measured from the window's edge, not from the cursor, so the cursor's x
    // is added; inside an indented block the hint keeps its full width and shifts right.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 680 * theme->scale);
    // The text goes in as an argument because it can hold a department name, as in DrawDepartment,
    // and a percent sign in it must not be read as a format.
    DrawHintTextF("%s", text);
    ImGui::PopTextWrapPos();
}

// "Label:" in a column 186 units wide; the field follows on the same line.
void FieldLabel(const char* label, const PanelTheme* theme)
{
    // Taken before the label is drawn, so the field starts 186 scaled units from the label's own
    // left edge, also inside an indented block.
    const float x = ImGui::GetCursorPosX();
    DrawFieldLabel(label);
    ImGui::SameLine(x + 186 * theme->scale);
}

// A one-line input with an optional label; callers treat the answer as whether the text changed. A
// null label leaves out the label column. The buffer must hold at least size bytes, as that is the
// limit handed on, and width is in unscaled units.
int TextField(const char* label, const char* id, char* buffer, size_t size, float width, const PanelTheme* theme,
              bool masked = false, const char* hint = nullptr)
{
    if (label) FieldLabel(label, theme);
    ImGui::SetNextItemWidth(width * theme->scale);
    return ThemedTextInput(id, buffer, size, masked ? ImGuiInputTextFlags_Password : 0, 0, 0, hint);
}

// A number input over a 64-bit port; 1 when it changed.
int PortField(const char* id, int64_t* port)
{
    // The widget edits an int, so the port is copied out and written back only when it differs. An
    // untouched field thus leaves the stored 64-bit value as it was.
    int value = (int)*port;
    ThemedNumberInput(&value, id, 1, 65535, 60, 0);
    if (value == (int)*port) return 0;
    *port = value;
    return 1;
}

int IntPortField(const char* id, int32_t* port)
{
    // The value is written back every time here, so the old one is kept to tell whether it
    // changed.
    const int32_t before = *port;
    int value = *port;
    ThemedNumberInput(&value, id, 1, 65535, 60, 0);
    *port = value;
    return before != *port;
}

// Bridges the model's int flags and the widget's bool; a non-zero flag comes back as 1 after a
// draw, without that counting as a change.
int Checkbox(const char* label, int* flag)
{
    bool on = *flag != 0;
    const int changed = ThemedCheckbox(label, &on);
    *flag = on ? 1 : 0;
    return changed;
}

// Returns 0 for a disabled button whatever ThemedButton reports, so a blocked step cannot be left
// through it. BeginDisabled and EndDisabled hang on the same argument and therefore stay paired.
int Button(const char* label, float width, bool primary, bool disabled, const PanelTheme* theme)
{
    const ImVec2 size(width, 0);
    if (disabled) ImGui::BeginDisabled();
    const int clicked = ThemedButton(label, &size, primary ? &theme->primaryButton : &theme->secondaryButton, theme);
    if (disabled) ImGui::EndDisabled();
    return disabled ? 0 : clicked;
}

// The department name the pages show: the typed one with the update choice.
const char* ShownDepartmentName(const PanelModel* m)
{
    return m->departmentChoice == 1 ? m->department.name : m->departmentName;
}

// Copies text into a fixed buffer, cutting it to size - 1 characters and ending it with a zero.
// Percent signs in the text are kept as they are. text must not overlap field.
void CutCopy(char* field, size_t size, const char* text)
{
    snprintf(field, size, "%s", text);
}

// ---- pages ----

void DrawWelcome(PanelModel* m, const PanelTheme* theme)
{
    Wrapped("Start with the recommended defaults. You can adjust every setting later from the control panel.", theme);
    ImGui::Dummy(ImVec2(0, 6 * theme->scale));
    DrawStepGroupCard("1", "Build the foundation", "Choose your database, web portal, and first department.");
    DrawStepGroupCard("2", "Connect your channels",
                      "Set up the request form and optional incoming and outgoing email.");
    DrawStepGroupCard("3", "Bring in your team and go live",
                      "Create an agent account, open the firewall ports and start the server.");
    if (m->agentExists)
        DrawInfoBox("An agent account already exists. Review your setup or add another account.", 1);
    else
        DrawInfoBox("Review the defaults, then use Finish setup to apply your choices.", 0);
    // The choice is handed to SaveStartupChoice at once on a click, without waiting for Finish. A
    // non-zero answer stays in startupChoiceUnsaved, so the red line is drawn on later frames too,
    // until another click saves it.
    if (ThemedCheckbox("Show Quick Start when the control panel opens", &m->general.showQuickStart))
        m->startupChoiceUnsaved = m->SaveStartupChoice();
    if (m->startupChoiceUnsaved) Coloured(kUnsavedText, kRed, theme);
}

void DrawDatabase(PanelModel* m, const PanelTheme* theme)
{
    GeneralSettingsBuffers& g = m->general;
    Wrapped("Support requests, agents and knowledge-base articles are all stored in a database. The built-in file "
            "database needs no setup and suits most installations.",
            theme);
    ThemedRadioButton("Built-in file database (recommended)", &g.dbTypeIndex, 0);
    ThemedRadioButton("MySQL / MariaDB server", &g.dbTypeIndex, 1);
    ThemedRadioButton("Microsoft SQL Server", &g.dbTypeIndex, 2);
    // Runs once per change of type, since previousDbTypeIndex is brought up to date at the end. A
    // passed test and its message belonged to the other database, so both are cleared.
    if (g.dbTypeIndex != g.previousDbTypeIndex) {
        // The port follows the type only when it is unset or one of the two default ports: 3306
        // becomes 1433 on choosing SQL Server, while 5000 is taken as the user's own and stays.
        // The built-in file database leaves the port alone.
        if (g.dbPort < 1 || g.dbPort == 3306 || g.dbPort == 1433) {
            if (g.dbTypeIndex == 2) g.dbPort = 1433;
            if (g.dbTypeIndex == 1) g.dbPort = 3306;
        }
        m->databaseStepPassed = 0;
        m->databaseMessage[0] = 0;
        g.previousDbTypeIndex = g.dbTypeIndex;
    }
    ImGui::Dummy(ImVec2(0, 4 * theme->scale));
    if (g.dbTypeIndex != 0) {
        TextField("Server address:", "##hv_dbaddr", g.dbAddr, 390, 300, theme);
        ImGui::SameLine();
        DrawPanelText("Port:");
        ImGui::SameLine();
        IntPortField("##hv_dbport", &g.dbPort);
        TextField("User name:", "##hv_dbuser", g.dbUser, 390, 300, theme);
        TextField("Password:", "##hv_dbpass", g.dbPass, 390, 300, theme, true);
        TextField("Database name:", "##hv_dbname", g.dbName, 390, 300, theme);
    } else {
        TextField("Database file:", "##hv_dbfile", g.dbPath, 390, 470, theme);
        // Only a warning: the test button below stays enabled, and whether Next can be pressed is
        // up to QuickStartStepBlocked.
        if (!IsAbsoluteWindowsPath(g.dbPath))
            Coloured("Enter the full path to the database file - a blank or relative path is not a real database.",
                     kRed, theme);
    }
    // Only asks for the work. The message is set here and drawn further down in this same frame,
    // and RunPendingWork does the blocking set-up at the start of the next, once the text is on
    // screen.
    if (Button("Test and set up", 160, false, false, theme)) {
        m->databaseTestRequested = 1;
        m->databaseStepPassed = 0;
        CutCopy(m->databaseMessage, sizeof m->databaseMessage, "Connecting ...");
    }
    Hint("Creates any missing Helvane tables in the selected database. Use a database dedicated to Helvane.", theme);
    if (m->databaseMessage[0]) {
        // Grey while the request waits, then green for a plain pass, amber for a pass with
        // databaseStepNoted set, and red for the rest. The request is tested first, as
        // databaseStepPassed is already 0 by then and would give red.
        const ImVec4& colour = m->databaseTestRequested                         ? kGrey
                               : m->databaseStepPassed && !m->databaseStepNoted ? kGreen
                               : m->databaseStepPassed                          ? kAmber
                                                                                : kRed;
        Coloured(m->databaseMessage, colour, theme);
    }
}

// The red line of the web interface check; nothing when the ports are fine.
void DrawWebPortProblem(PanelModel* m, const PanelTheme* theme)
{
    const GeneralSettingsBuffers& g = m->general;
    char text[256];
    int32_t bad = 0;
    if (!g.httpsOn && !g.httpOn) {
        Coloured("At least one web interface must be enabled or nobody can reach the portal.", kRed, theme);
        return;
    }
    // Verdict 2 is a port shared by both interfaces and 1 a port outside 1 to 65535, with the port
    // left in bad; any other verdict draws nothing.
    const int verdict = m->ValidateWebPorts(&bad);
    if (verdict == 2)
        snprintf(text, sizeof text,
                 "HTTPS and HTTP cannot share port %d - the web server would not start with both on it. Choose a "
                 "different port for one of them.",
                 bad);
    else if (verdict == 1)
        snprintf(text, sizeof text, "Port %d is not a valid TCP port - choose a number from 1 to 65535.", bad);
    else
        return;
    Coloured(text, kRed, theme);
}

// Each port field is drawn only while its interface is on; switching one off hides the field but
// leaves the port in the model, so it returns with its old value. The check comes last so that it
// judges this frame's edits.
void DrawWebInterface(PanelModel* m, const PanelTheme* theme)
{
    GeneralSettingsBuffers& g = m->general;
    Wrapped("Requesters open the support portal in a browser, and agents sign in to the same address. Leaving the "
            "secure (https) interface on is recommended.",
            theme);
    ThemedCheckbox("Secure web interface (HTTPS) - recommended", &g.httpsOn);
    if (g.httpsOn) {
        ImGui::Indent(24 * theme->scale);
        FieldLabel("Port:", theme);
        IntPortField("##hv_httpsport", &g.httpsPort);
        Hint("A self-signed certificate enables HTTPS immediately. Install your own certificate later in General "
             "Settings.",
             theme);
        ImGui::Unindent(24 * theme->scale);
    }
    ThemedCheckbox("Plain web interface (HTTP)", &g.httpOn);
    if (g.httpOn) {
        ImGui::Indent(24 * theme->scale);
        FieldLabel("Port:", theme);
        IntPortField("##hv_httpport", &g.httpPort);
        ImGui::Unindent(24 * theme->scale);
    }
    DrawWebPortProblem(m, theme);
}

void DrawDepartment(PanelModel* m, const PanelTheme* theme)
{
    DepartmentEditor& d = m->department;
    Wrapped("Requests are routed to a department. One is enough to start - you can add more later, each with its own "
            "form, mailbox and service targets.",
            theme);
    ThemedRadioButton("Keep the existing department", &m->departmentChoice, 0);
    ImGui::Indent(24 * theme->scale);
    // The fixed words take 17 characters, so the 32 spare bytes hold them and the terminator for a
    // name of up to HV_QS_NAME_SIZE - 1 characters.
    char current[HV_QS_NAME_SIZE + 32];
    snprintf(current, sizeof current, "Currently named: %s", m->departmentName);
    Hint(current, theme);
    ImGui::Unindent(24 * theme->scale);
    ThemedRadioButton("Update the department name and description", &m->departmentChoice, 1);
    // The name and description are edited in place in the department editor; with the keep choice
    // they are not drawn, and ShownDepartmentName goes back to departmentName.
    if (m->departmentChoice != 1) return;
    TextField("Department name:", "##hv_deptname", d.name, 200, 300, theme);
    FieldLabel("Description:", theme);
    const ImVec2 size(300 * theme->scale, ImGui::GetTextLineHeight() * 3 + 16 * theme->scale);
    ThemedMultilineInput("##hv_deptdesc", d.description, 200, &size, 0, nullptr, nullptr);
    Hint("Not shown to requesters. With AI routing of social messages on, it tells the router what this "
         "department handles.",
         theme);
}

void DrawWebForm(PanelModel* m, const PanelTheme* theme)
{
    // Flags by position: 0 separate first and last name, 1 phone, 2 phone required, 3 mailing
    // address, 4 address required. Clearing 1 or 3 hides its Required box but does not reset 2 or
    // 4.
    int* f = m->department.formFlags;
    Wrapped("The public request form always asks for a name, an email address, a subject and a description. Add "
            "anything else your team needs:",
            theme);
    Checkbox("Ask for first and last name separately", &f[0]);
    Checkbox("Ask for a phone number", &f[1]);
    if (f[1]) {
        ImGui::Indent(24 * theme->scale);
        // The part after ## is not shown but counts towards the ImGui ID, which keeps the two
        // Required boxes on this page apart.
        Checkbox("Required##hv_phonereq", &f[2]);
        ImGui::Unindent(24 * theme->scale);
    }
    Checkbox("Ask for a mailing address", &f[3]);
    if (f[3]) {
        ImGui::Indent(24 * theme->scale);
        Checkbox("Required##hv_addrreq", &f[4]);
        ImGui::Unindent(24 * theme->scale);
    }
    DrawInfoBox("Need custom questions or dropdowns? Add them later in Configure Support System > Departments > Web "
                "Support Form.",
                0);
}

// A test status: red when it failed, grey while it runs, else green.
void DrawTestStatus(const char* status, int running, const char* otherwise, const PanelTheme* theme)
{
    // An empty status means there is no result for the present values, so the page's general hint
    // takes its place.
    if (!status[0]) {
        Hint(otherwise, theme);
        return;
    }
    // The first six letters of the status decide between red and green, so a failure text has to
    // begin with Failed to be shown in red.
    Coloured(status, running ? kGrey : strncmp(status, "Failed", 6) == 0 ? kRed : kGreen, theme);
}

void DrawIncoming(PanelModel* m, const PanelTheme* theme)
{
    DepartmentEditor& d = m->department;
    // The list runs None, STARTTLS, SSL/TLS, but the stored method numbers are 0, 2 and 1, so
    // index 1 gives 2 and index 2 gives 1. This is worked out anew each frame, so a choice made
    // below reaches retrieveMethod in the next.
    d.retrieveMethod = m->mailboxSecurityIndex == 0 ? 0 : m->mailboxSecurityIndex == 1 ? 2 : 1;
    Wrapped("If you give the support system a mailbox, anything sent to that address becomes a ticket "
            "automatically, and replies to a ticket thread land back on it.",
            theme);
    Hint("This step is optional - skip it and requests still arrive through the web form.", theme);
    int changed = Checkbox("Collect support requests from a mailbox", &d.isRetrieve);
    const bool off = !d.isRetrieve;
    if (off) ImGui::BeginDisabled();
    changed |= TextField("Mail server:", "##hv_rmaddr", d.retrieveAddr, 390, 300, theme);
    ImGui::SameLine();
    DrawPanelText("Port:");
    ImGui::SameLine();
    changed |= PortField("##hv_rmport", &d.retrievePort);
    FieldLabel("Security:", theme);
    static const char* const kSecurity[3] = {"None", "STARTTLS", "SSL/TLS"};
    // Brings an out-of-range index to 0 before it is used on the three names. The model's own
    // index is replaced only when the user picks another entry.
    const int index = m->mailboxSecurityIndex >= 0 && m->mailboxSecurityIndex <= 2 ? m->mailboxSecurityIndex : 0;
    int32_t chosen = index;
    ImGui::SetNextItemWidth(200 * theme->scale);
    ThemedCombo("##hv_rmsec", kSecurity[index], kSecurity, 3, &chosen, 0, 0);
    if (chosen != index) {
        m->mailboxSecurityIndex = chosen;
        changed = 1;
    }
    Hint("Port 993 or 143 collects over IMAP; any other port uses POP3.", theme);
    changed |= TextField("Mailbox user:", "##hv_rmuser", d.retrieveUser, 390, 200, theme);
    changed |= TextField("Password:", "##hv_rmpass", d.retrievePassword, 390, 200, theme, true);
    // An old result says nothing about edited values. This must come before the button, or a
    // change in the same frame would wipe the progress text the click sets.
    if (changed) d.mailboxTestResult[0] = 0;
    if (Button("Test Mailbox Connection", 200, false, false, theme)) {
        // 1 stands for the mailbox test and 2 for the test email in the shared mailTestRequested,
        // so at most one mail test waits at a time.
        m->mailTestRequested = 1;
        CutCopy(d.mailboxTestResult, sizeof d.mailboxTestResult, "Testing ...");
    }
    if (off) ImGui::EndDisabled();
    DrawTestStatus(d.mailboxTestResult, m->mailTestRequested == 1,
                   "Use a mailbox dedicated to support - the service reads and processes everything in it.", theme);
}

// Puts the outgoing fields back to what the channel row holds, for Skip on a department that
// already had a sending server. A null string is copied as empty, and a method outside 0 to 2
// becomes 0. The password is not copied; DrawFooter clears what was typed.
void ResetOutgoingFromChannel(PanelModel* m)
{
    DepartmentEditor& d = m->department;
    const ChannelEmailRow& ch = d.channel;
    d.isSend = ch.issend;
    CutCopy(d.sendEmail, sizeof d.sendEmail, ch.sendemail.CStr() ? ch.sendemail.CStr() : "");
    CutCopy(d.sendName, sizeof d.sendName, ch.sendname.CStr() ? ch.sendname.CStr() : "");
    d.sendMethod = ch.sendmethod >= 0 && ch.sendmethod <= 2 ? ch.sendmethod : 0;
    CutCopy(d.sendAddr, sizeof d.sendAddr, ch.sendaddr.CStr() ? ch.sendaddr.CStr() : "");
    d.sendPort = ch.sendport;
    CutCopy(d.sendUser, sizeof d.sendUser, ch.senduser.CStr() ? ch.senduser.CStr() : "");
}

void DrawOutgoing(PanelModel* m, const PanelTheme* theme)
{
    DepartmentEditor& d = m->department;
    const char* deptName = ShownDepartmentName(m);
    // While these flags hold, the two fields are rewritten at the start of each draw, so a new
    // department name or a sender email edited below carries over. Typing a test recipient ends
    // the second.
    if (m->senderNameFollowsDepartment) CutCopy(d.sendName, sizeof d.sendName, deptName);
    if (m->testRecipientFollowsSender) CutCopy(d.testRecipient, sizeof d.testRecipient, d.sendEmail);
    char intro[640];
    snprintf(intro, sizeof intro,
             "Set up outgoing email for %s: confirmations, replies, notifications, and secure ticket links. Each "
             "department needs its own sender; without one, it sends no email.",
             deptName);
    Wrapped(intro, theme);
    // For a stored server with sending off, the wording depends on outgoingEdited, which the
    // fields below set, so the first edit changes the warning in the next frame.
    if (m->sendingServerWasSet && !d.isSend)
        Coloured(m->outgoingEdited
                     ? "Sending was switched off for this department (its Email Send tab). Finishing the wizard with "
                       "these settings switches it back on."
                     : "Sending is currently switched OFF for this department (its Email Send tab). Changing anything "
                       "on this step switches it back on; leaving the step untouched or pressing Skip for now keeps "
                       "it off.",
                 kAmber, theme);
    else
        Hint("Often the same account as the incoming mailbox on the previous step.", theme);
    // Two marks are kept: outgoingEdited lasts and tells that the step was altered, while changed
    // lives for one frame and only clears the old test result. The test recipient sets just the
    // second, as it is no part of the sending set-up.
    int changed = 0;
    if (TextField("Outgoing mail server:", "##hv_smaddr", d.sendAddr, 390, 300, theme)) {
        m->outgoingEdited = 1;
        // Editing the server name brings in port 25 when none is set; a port already chosen is
        // kept.
        if (d.sendPort < 1) d.sendPort = 25;
        changed = 1;
    }
    ImGui::SameLine();
    DrawPanelText("Port:");
    ImGui::SameLine();
    if (PortField("##hv_smport", &d.sendPort)) m->outgoingEdited = changed = 1;
    FieldLabel("Connection method:", theme);
    static const char* const kMethods[3] = {"Basic", "SSL", "TLS"};
    if (d.sendMethod < 0 || d.sendMethod > 2) d.sendMethod = 0;
    int32_t method = d.sendMethod;
    ImGui::SetNextItemWidth(200 * theme->scale);
    ThemedCombo("##hv_smmethod", kMethods[method], kMethods, 3, &method, 0, 0);
    if (method != d.sendMethod) {
        d.sendMethod = method;
        m->outgoingEdited = changed = 1;
    }
    Hint("Typically 25 or 587 for Basic and TLS, 465 for SSL.", theme);
    if (TextField("User name:", "##hv_smuser", d.sendUser, 390, 200, theme)) {
        m->outgoingEdited = changed = 1;
        // Until a sender is typed by hand, a user name containing @ is taken over as the sender
        // email, and one without it empties the sender again.
        if (m->senderFollowsUser) CutCopy(d.sendEmail, sizeof d.sendEmail, strchr(d.sendUser, '@') ? d.sendUser : "");
    }
    if (TextField("Password:", "##hv_smpass", d.sendPassword, 390, 200, theme, true,
                  m->sendingServerWasSet ? "stored password kept" : nullptr))
        m->outgoingEdited = changed = 1;
    if (TextField("Sender email (From):", "##hv_smfrom", d.sendEmail, 390, 300, theme)) {
        m->senderFollowsUser = 0;
        m->outgoingEdited = changed = 1;
    }
    Hint("Replies from requesters come back to this address.", theme);
    if (TextField("Send test message to:", "##hv_smtestto", d.testRecipient, 390, 200, theme)) {
        m->testRecipientFollowsSender = 0;
        changed = 1;
    }
    if (changed) d.sendTestResult[0] = 0;
    if (Button("Send Test Email", 200, false, false, theme)) {
        m->mailTestRequested = 2;
        CutCopy(d.sendTestResult, sizeof d.sendTestResult, "Sending ...");
    }
    DrawTestStatus(d.sendTestResult, m->mailTestRequested == 2,
                   "Leave the server blank to skip. Tickets still get numbers on screen, but no email is sent.", theme);
}

void DrawAgent(PanelModel* m, const PanelTheme* theme)
{
    AgentEditor& a = m->agentEditor;
    Wrapped(m->agentExists ? "An agent account already exists. Add another below, or leave the email blank to keep "
                             "your current team."
                           : "Agents sign in to work on requests. No account exists yet, so create the first one - "
                             "this is the account you will use to sign in.",
            theme);
    TextField("First name:", "##hv_agfirst", a.firstName, 100, 200, theme);
    TextField("Last name:", "##hv_aglast", a.lastName, 100, 200, theme);
    TextField("Sign-in email:", "##hv_agemail", a.loginEmail, 200, 300, theme);
    TextField("Password:", "##hv_agpass", a.newPassword, 390, 200, theme, true);
    FieldLabel("Department:", theme);
    DrawPanelText(ShownDepartmentName(m));
    ImGui::Dummy(ImVec2(0, 4 * theme->scale));
    DrawPanelText("What may this agent do?");
    ThemedRadioButton("Everything, including deleting requests (administrator)", &m->agentRole, 0);
    ThemedRadioButton("Work on requests: reply, assign, change status and priority", &m->agentRole, 1);
    ThemedRadioButton("Reply to and pick up requests, nothing else", &m->agentRole, 2);
    Hint("Per-department permissions can be tuned later in Configure Support System > Agents.", theme);
    // The answer is dropped here; the call precedes the read of agentMessage so that any text the
    // check leaves there shows in the same frame. DrawFooter asks again to open or block its
    // button.
    m->QuickStartStepBlocked();
    if (m->agentMessage[0]) Coloured(m->agentMessage, kRed, theme);
}

void DrawNetwork(PanelModel* m, int running, const PanelTheme* theme)
{
    // The order matters: the web ports are noted first, then the check advances by one step per
    // frame. While pending is non-zero, the service part below is held disabled.
    m->NoteWebPortsForFirewall();
    const int pending = RunFirewallCheckStep(&m->firewall, PanelFirewallProvider());
    char intro[400];
    snprintf(intro, sizeof intro,
             "The support server listens on these ports. If %s blocks them, other computers cannot reach the support "
             "portal or the agent pages.",
             LinuxWordFor("Windows Defender Firewall"));
    Wrapped(intro, theme);
    DrawFirewallStatusSection(&m->firewall, pending, theme);
    ImGui::Dummy(ImVec2(0, 6 * theme->scale));
    DrawFirewallApplySection(&m->firewall, pending, theme);
    ImGui::Dummy(ImVec2(0, 6 * theme->scale));
    const float serviceTop = ImGui::GetCursorPosY();
    // The not-installed answer counts only once the check is over; before that the box is drawn
    // but disabled.
    if (!pending && m->firewall.findings.serviceInstalled == 0) {
        Hint("The support server service is not installed, so it cannot be started from here.", theme);
    } else {
        if (pending) ImGui::BeginDisabled();
        // ImGui takes the ID from the part after ### alone, so the box stays the same widget when
        // running changes and the words before it switch.
        ThemedCheckbox(running == 1 ? "Restart the support server when you finish###hv_netsvc"
                                    : "Start the support server when you finish###hv_netsvc",
                       &m->startWhenFinished);
        if (pending) ImGui::EndDisabled();
        ImGui::Indent(22 * theme->scale);
        char hint[160];
        snprintf(hint, sizeof hint, "Starts the %s once your settings are saved.", LinuxWordFor("Windows service"));
        Hint(running == 1 ? "It is running with the previous settings - the restart applies the new ones." : hint,
             theme);
        ImGui::Unindent(22 * theme->scale);
    }
    PadToMinimumHeight(serviceTop);
    // A failed Finish leaves the wizard on this step, and its message shows here.
    if (!m->finishSucceeded && m->finishMessage[0]) Coloured(m->finishMessage, kRed, theme);
}

// The service line of the summary and whether it counts as good.
const char* ServiceLine(const PanelModel* m, int running, int pendingAction, int failure, ImVec4* colour, int* good)
{
    *good = 0;
    *colour = kRed;
    // Outcomes 0 and 3 to 6 are answered at once, red unless the case sets amber, and none of them
    // counts as good. Other values go on to the live state below, which can change from frame to
    // frame.
    switch (m->serviceOutcome) {
    case 4: *colour = kAmber; return "Support server: the service is not installed, so it was not started.";
    case 0:
        *colour = kAmber;
        return m->restartWording ? "Support server: not restarted, as you chose - it keeps the previous settings."
                                 : "Support server: not started, as you chose - use Start Server when ready.";
    case 3: return "Support server: the stop request failed - use the main window to restart it.";
    case 5: return "Support server: its state could not be read, so it was not started.";
    case 6: *colour = kAmber; return "Support server: it was already starting - restart it to apply the new settings.";
    default: break;
    }
    // Tested before running, which may still be 1 for the old server while a restart waits; the
    // other order would announce the new settings too early.
    if (m->restartPending) {
        *colour = kGrey;
        *good = 1;
        return m->serviceOutcome == 2 ? "Support server: restarting - keep this control panel open until it is running."
                                      : "Support server: starting - keep this control panel open until it is running.";
    }
    if (pendingAction == 1) {
        *colour = kGrey;
        *good = 1;
        return "Support server: starting ...";
    }
    // Also tested before running: a server that could not be stopped may still be up, but with the
    // old settings.
    if (failure == 2) return "Support server: could not be stopped, so it was not restarted.";
    if (running == 1) {
        *colour = kSummaryGreen;
        *good = 1;
        return "Support server: running with the new settings.";
    }
    // From here on the server is not known to be running, and the lines tell why. A negative
    // restartLastState means that its state could not be read.
    if (m->restartGaveUp)
        return m->restartLastState >= 0 ? "Support server: did not finish stopping, so it was not started again."
                                        : "Support server: its state could not be read, so it was not started.";
    if (failure == 1) return "Support server: could not be started - check the log for details.";
    return "Support server: stopped after starting - check the log for details.";
}

void SummaryRow(const char* setting, const char* value)
{
    DrawSummaryRow(setting, "%s", value);
}

void DrawSummary(PanelModel* m, int running, int pendingAction, int failure, const PanelTheme* theme)
{
    const GeneralSettingsBuffers& g = m->general;
    const DepartmentEditor& d = m->department;
    // The box: the Finish text, the firewall lines, the service line.
    char texts[6 * 256];
    // Six slots: the Finish line and the service line take two, which leaves
    // BuildFirewallSummaryLines at most four. lines may point into texts, so texts must live until
    // DrawSummaryBox is done.
    const char* lines[6];
    int32_t colours[6], count = 0, allGood = 1;
    lines[count] = m->finishMessage[0] ? m->finishMessage : "Your support system is set up.";
    colours[count++] = kFwColourSummaryGreen;
    BuildFirewallSummaryLines(&m->firewall.findings, texts, lines, colours, &count, &allGood);
    ImVec4 serviceColour;
    int good = 0;
    const char* service = ServiceLine(m, running, pendingAction, failure, &serviceColour, &good);
    if (!good) allGood = 0;
    ImU32 boxColours[6];
    for (int i = 0; i < count; i++) boxColours[i] = ImGui::ColorConvertFloat4ToU32(ColourOf(colours[i]));
    lines[count] = service;
    boxColours[count++] = ImGui::ColorConvertFloat4ToU32(serviceColour);
    DrawSummaryBox(lines, boxColours, count, allGood);
    ImGui::Dummy(ImVec2(0, 8 * theme->scale));

    ImGui::PushFont(PanelFont(kFontBold16));
    DrawPanelText("Your configuration");
    ImGui::PopFont();
    if (ImGui::BeginTable("hv_summary", 2, ImGuiTableFlags_BordersInnerH)) {
        ImGui::TableSetupColumn("Setting", ImGuiTableColumnFlags_WidthFixed, 156 * theme->scale);
        ImGui::TableSetupColumn("Value", ImGuiTableColumnFlags_WidthStretch);
        SummaryRow("Database", g.dbTypeIndex == 0   ? "built-in file database"
                               : g.dbTypeIndex == 1 ? "MySQL / MariaDB"
                                                    : "Microsoft SQL Server");
        char web[96];
        if (g.httpsOn || g.httpOn) {
            if (g.httpsOn && g.httpOn)
                snprintf(web, sizeof web, "HTTPS on port %d, HTTP on port %d", g.httpsPort, g.httpPort);
            else if (g.httpsOn)
                snprintf(web, sizeof web, "HTTPS on port %d", g.httpsPort);
            else
                snprintf(web, sizeof web, "HTTP on port %d", g.httpPort);
            SummaryRow("Web portal", web);
        }
        SummaryRow("Department", ShownDepartmentName(m));
        SummaryRow("Incoming mailbox", d.isRetrieve ? d.retrieveAddr : "not set up");
        char outgoing[HV_DEPT_TEXT_SIZE + 32];
        // Counts as not in use when the step was edited down to a blank server, or left untouched
        // with sending off. An untouched step with isSend 0 and a stored server shows it as
        // switched off and kept; an edited step with a server shows that server, even if isSend is
        // still 0.
        if ((m->outgoingEdited && !d.sendAddr[0]) || (!m->outgoingEdited && !d.isSend)) {
            if (d.sendAddr[0])
                snprintf(outgoing, sizeof outgoing, "Switched off (%s kept)", d.sendAddr);
            else
                snprintf(outgoing, sizeof outgoing, "Not set up");
        } else {
            snprintf(outgoing, sizeof outgoing, "%s", d.sendAddr);
        }
        SummaryRow("Outgoing email", outgoing);
        SummaryRow("Agent", m->agentEditor.loginEmail[0] ? m->agentEditor.loginEmail : "none added");
        ImGui::EndTable();
    }
    ImGui::Dummy(ImVec2(0, 8 * theme->scale));
    ImGui::PushFont(PanelFont(kFontBold16));
    DrawPanelText("Next steps");
    ImGui::PopFont();
    Hint("Explore service levels, knowledge-base articles, live chat, and AI reply drafting.", theme);
    Hint("Customize your portal branding and set up automatic replies or mail-screening rules.", theme);
}

// Ends the Quick Start in the model and closes the popup. CloseCurrentPopup acts on the popup
// being drawn, so this may be called only between its begin and end. A failed save is just noted,
// and DrawQuickStartWizard asks for the box on its next call.
void Close(PanelModel* m)
{
    if (m->EndQuickStart() != 0) g_closeUnsaved = 1;
    ImGui::CloseCurrentPopup();
}

void DrawHeader(const PanelModel* m, const PanelTheme* theme)
{
    const int step = m->step >= 0 && m->step <= 9 ? m->step : 0;
    ImGui::SetCursorPos(ImVec2(20, 38));
    ImGui::PushFont(PanelFont(kFontRegular22));
    DrawPanelText(kTitles[step]);
    ImGui::PopFont();
    char line[64];
    if (step == 0)
        snprintf(line, sizeof line, "%d setup steps", 8);
    else if (step == 9)
        snprintf(line, sizeof line, "Setup complete");
    else
        snprintf(line, sizeof line, "Step %d of %d%s", step, 8, step == 5 || step == 6 ? "  |  Optional" : "");
    ImGui::SetCursorPos(ImVec2(ImGui::GetWindowWidth() - 20 - ImGui::CalcTextSize(line).x, 43));
    DrawPanelText(line);
    // Progress: eight segments.
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetWindowPos();
    const float left = origin.x + 20, width = ImGui::GetWindowWidth() - 40, gap = 6;
    // Eight segments and seven gaps fill the width: a window 760 wide leaves 720, less 42 for the
    // gaps, so each segment is 84.75.
    const float segment = (width - 7 * gap) / 8, y = origin.y + 78;
    for (int i = 0; i < 8; i++) {
        // The current step's segment is filled too: on step 3, segments 0 to 2 are blue. On the
        // summary all eight are green.
        const ImU32 colour = step == 9  ? IM_COL32(48, 130, 84, 255)
                             : i < step ? IM_COL32(10, 92, 168, 255)
                                        : IM_COL32(220, 228, 237, 255);
        const float x = left + i * (segment + gap);
        draw->AddRectFilled(ImVec2(x, y), ImVec2(x + segment, y + 5), colour, 3);
    }
}

// The frame's pending work, run before anything is drawn.
void RunPendingWork(PanelModel* m)
{
    // A request runs only while its own step is showing. The flag is cleared before the call, so
    // the work runs once per click and the status line leaves its grey state.
    if (m->step == 1 && m->databaseTestRequested) {
        m->databaseTestRequested = 0;
        m->QuickStartSetUpDatabase();
    }
    if (m->step == 5 && m->mailTestRequested == 1) {
        m->mailTestRequested = 0;
        m->TestMailbox();
    }
    if (m->step == 6 && m->mailTestRequested == 2) {
        m->mailTestRequested = 0;
        m->TestOutgoingMail();
    }
}

// Draws the buttons and makes the changes of step. Each branch that acts returns at once, so one
// click moves one step and the buttons after it are not judged against the new step.
void DrawFooter(PanelModel* m, int running, int* pendingAction, int* failure, const PanelTheme* theme)
{
    const float width = ImGui::GetWindowWidth(), height = ImGui::GetWindowHeight();
    const float buttonY = height - 20 - ImGui::GetFrameHeight();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetWindowPos();
    draw->AddLine(ImVec2(origin.x, origin.y + buttonY - 14), ImVec2(origin.x + width, origin.y + buttonY - 14),
                  IM_COL32(210, 220, 231, 255));
    // The button row is laid out from both edges: in a window 760 wide, Cancel starts at 20, Skip
    // at 152, Back at 488 and the forward button at 620.
    const float forwardX = width - 140;
    if (m->step == 9) {
        ImGui::SetCursorPos(ImVec2(forwardX, buttonY));
        if (Button("Close", 120, true, false, theme)) Close(m);
        return;
    }
    ImGui::SetCursorPos(ImVec2(20, buttonY));
    if (Button("Cancel", 120, false, false, theme)) {
        Close(m);
        return;
    }
    if (m->step == 5 || m->step == 6) {
        ImGui::SetCursorPos(ImVec2(152, buttonY));
        if (Button("Skip for now", 120, false, false, theme)) {
            DepartmentEditor& d = m->department;
            if (m->step == 5) {
                // A mailbox that was on before stays on; Skip switches off only one that was
                // ticked here.
                if (!m->mailboxWasOn) {
                    d.isRetrieve = 0;
                    d.mailboxTestResult[0] = 0;
                }
            } else {
                // With a stored server, Skip returns to the stored values and drops the edited
                // mark, so sending that was off stays off. Without one, the fields are emptied and
                // marked as edited, which the summary shows as not set up. senderFollowsUser is
                // cleared so that later typing in the user field does not replace the restored
                // sender.
                if (m->sendingServerWasSet) {
                    ResetOutgoingFromChannel(m);
                    m->senderFollowsUser = 0;
                    m->outgoingEdited = 0;
                } else {
                    d.sendAddr[0] = d.sendEmail[0] = d.sendUser[0] = 0;
                    m->outgoingEdited = 1;
                }
                // Wiped in both cases: a password typed before Skip belongs to values that are
                // gone.
                memset(d.sendPassword, 0, sizeof d.sendPassword);
                d.sendTestResult[0] = 0;
            }
            m->step++;
            return;
        }
    }
    if (m->step >= 1) {
        ImGui::SetCursorPos(ImVec2(forwardX - 12 - 120, buttonY));
        if (Button("Back", 120, false, false, theme)) {
            m->step--;
            m->agentMessage[0] = 0;
            return;
        }
    }
    const char* forward = m->step == 0 ? "Get started" : m->step == 8 ? "Finish setup" : "Next";
    ImGui::SetCursorPos(ImVec2(forwardX, buttonY));
    // Asked after the page was drawn, so that it judges what was typed in this very frame.
    const bool blocked = m->QuickStartStepBlocked() != 0;
    if (!Button(forward, 120, true, blocked, theme)) return;
    if (m->step == 8) {
        // Runs within the click's own frame, not through RunPendingWork. The summary is reached
        // only on success; otherwise the wizard stays on step 8, where DrawNetwork shows
        // finishMessage.
        m->FinishQuickStart();
        if (m->finishSucceeded) {
            const PanelServiceOps* ops = GetPanelServiceOps();
            // Comes after the save, so that the server starts with the new settings. The caller's
            // pendingAction and failure are handed over here and read by ServiceLine in later
            // frames.
            m->BeginServiceRestart(running, pendingAction, failure, PanelFirewallProvider(), ops->queryState,
                                   ops->stop);
            m->step = 9;
        }
        return;
    }
    m->step++;
    // Sets the firewall check going on each arrival at the network step, also after going back to
    // change ports on step 2; DrawNetwork then carries it on frame by frame.
    if (m->step == 8) m->firewall.checkState = 1;
}

}  // namespace

// Called every frame, whether or not the wizard is shown. Once it is open, waiting work, header,
// page and footer follow in that order, so a step changed by the footer shows up in the next
// frame. Every way out has to reach EndQuickStart, as each BeginQuickStart needs its end.
void DrawQuickStartWizard(PanelModel* m, ServiceConfig* config, int running, int* pendingAction, int* failure)
{
    (void)config;  // the model holds the record it edits
    // Stands before the early returns, as the wizard is gone by the time this box is due. The flag
    // is cleared first, so the box is asked for once.
    if (g_closeUnsaved) {
        g_closeUnsaved = 0;
        ShowMessageBox(kUnsavedBox, "Quick Start", kUnsavedText, 4);
    }
    DrawMessageBox(nullptr, kUnsavedBox, nullptr);
    if (!m->quickStartShown) {
        // Hidden from elsewhere while open: the window goes and the Quick Start closes.
        if (m->quickStartActive) {
            // The popup is begun only to be closed, since CloseCurrentPopup works only inside it.
            // EndPopup is due only when BeginPopupModal returned true.
            if (ImGui::IsPopupOpen(kPopup) && ImGui::BeginPopupModal(kPopup)) {
                ImGui::CloseCurrentPopup();
                ImGui::EndPopup();
            }
            if (m->EndQuickStart() != 0) g_closeUnsaved = 1;
        }
        return;
    }
    PanelTheme* theme = GetPanelTheme();
    // OpenPopup is called on the opening frame alone; calling it in each frame would reopen a
    // popup the user had closed.
    if (!m->quickStartActive) {
        m->BeginQuickStart();
        ImGui::OpenPopup(kPopup);
    }
    const ImVec2 size(760, 540);
    if (!BeginThemedModal(kPopup, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, 0.75f, theme)) {
        // Not drawn and no longer open means that the popup was closed other than by the footer,
        // so the model is told here. While it is still open, nothing is ended.
        if (m->quickStartActive && !ImGui::IsPopupOpen(kPopup)) {
            if (m->EndQuickStart() != 0) g_closeUnsaved = 1;
        }
        return;
    }
    RunPendingWork(m);
    DrawHeader(m, theme);

    // The body between the header and the footer.
    ImGui::SetCursorPos(ImVec2(20, 96));
    // Leaves 28 units between the body and the buttons, with DrawFooter's line halfway at 14. The
    // frame height is read before FramePadding is pushed, so it matches the one the footer reads
    // after the pops.
    const float bodyHeight = ImGui::GetWindowHeight() - 96 - 20 - ImGui::GetFrameHeight() - 28;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(255, 255, 255, 255));
    ImGui::PushStyleColor(ImGuiCol_Border, IM_COL32(218, 226, 235, 255));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8);
    // Pushed before BeginChild, which takes its padding and rounding from the style at that
    // moment. The four variables and two colours must match the counts popped after EndChild.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 16));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 6));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 8));
    ImGui::BeginChild("hv_body", ImVec2(ImGui::GetWindowWidth() - 40, bodyHeight), true);
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID lastKey = ImGui::GetID("hv_last_visible_step");
    // Storage and key belong to the body child, so they are fetched after BeginChild. On a change
    // of step the page starts at the top instead of at the last page's scroll position; -1 makes
    // the first frame count as a change.
    if (storage->GetInt(lastKey, -1) != m->step) {
        ImGui::SetScrollY(0);
        storage->SetInt(lastKey, m->step);
    }
    // Put off until step 6 is shown, by which time the earlier steps have been gone through;
    // outgoingPrepared guards against preparing it again over the user's edits.
    if (m->step == 6 && !m->outgoingPrepared) m->PrepareMailStep();
    switch (m->step) {
    case 0: DrawWelcome(m, theme); break;
    case 1: DrawDatabase(m, theme); break;
    case 2: DrawWebInterface(m, theme); break;
    case 3: DrawDepartment(m, theme); break;
    case 4: DrawWebForm(m, theme); break;
    case 5: DrawIncoming(m, theme); break;
    case 6: DrawOutgoing(m, theme); break;
    case 7: DrawAgent(m, theme); break;
    case 8: DrawNetwork(m, running, theme); break;
    default: DrawSummary(m, running, *pendingAction, *failure, theme); break;
    }
    // EndChild is due whatever BeginChild returned, unlike EndPopup, which is due only for a popup
    // that was begun with success.
    ImGui::EndChild();
    ImGui::PopStyleVar(4);
    ImGui::PopStyleColor(2);

    DrawFooter(m, running, pendingAction, failure, theme);
    ImGui::EndPopup();
    // This function's own pushes are all popped by now; this one answers a style variable still
    // pushed when BeginThemedModal returns true, which is why the early return above has no pop.
    ImGui::PopStyleVar();
}
