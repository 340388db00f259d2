// hv_department_mail_tabs.cpp - the Department options dialog's three mail
// tabs: Email Support (the mailbox requests are collected from, with its
// test), Email Send (the SMTP account replies leave through, with a test
// message) and Auto-Reply (the confirmation, closure and rating texts).
#include <imgui.h>
#include <stdio.h>
#include <string.h>

#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_department_tabs.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_number_input.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

const char* const kMethods[3] = {"Basic", "SSL", "TLS"};
const float kInputWidth = 270;
const float kLabelColumn = 250;  // where the inputs start
const float kIndent = 32;
const ImVec4 kWarningColor(176 / 255.0f, 108 / 255.0f, 0, 1);

void Label(const char* text, const PanelTheme* theme)
{
    ImGui::SetCursorPosX(kIndent * theme->scale);
    ImGui::AlignTextToFramePadding();
    DrawPanelText(text);
    ImGui::SameLine(kLabelColumn * theme->scale);
}

int TextField(const char* id, char* buffer, size_t capacity, ImGuiInputTextFlags flags, const PanelTheme* theme)
{
    ImGui::SetNextItemWidth(kInputWidth * theme->scale);
    return ThemedTextInput(id, buffer, capacity, flags, 0, 0, nullptr);
}

// A combo's width: the sample text, the frame and 33 units for the arrow.
float ComboWidth(const char* sample, const PanelTheme* theme)
{
    return ImGui::CalcTextSize(sample).x + 2 * ImGui::GetStyle().FramePadding.x + 33 * theme->scale;
}

// The method combo over a stored method; 1 when the choice changed.
int MethodCombo(const char* id, int* method, const PanelTheme* theme)
{
    if (*method < 0 || *method > 2) *method = 0;
    int32_t index = *method;
    ImGui::SetNextItemWidth(ComboWidth(" Basic ", theme));
    ThemedCombo(id, kMethods[index], kMethods, 3, &index, 0, 0);
    const int changed = index != *method;
    *method = index;
    return changed;
}

// A port box over a 64-bit port; 1 when the value changed.
int PortBox(const char* id, int64_t* port, const PanelTheme* theme)
{
    int value = *port >= 0 && *port <= 65535 ? (int)*port : 0;
    const int before = value;
    ThemedNumberInput(&value, id, 0, 65535, 60 * theme->scale, 0);
    if (value == before) return 0;
    *port = value;
    return 1;
}

// The last result of a test: amber when it failed, else in the hint colour.
void ResultLine(const char* result, const PanelTheme* theme)
{
    if (!result[0]) return;
    ImGui::SetCursorPosX(kIndent * theme->scale);
    if (strncmp(result, "Failed", 6) == 0) {
        ImGui::PushStyleColor(ImGuiCol_Text, kWarningColor);
        DrawPanelText(result);
        ImGui::PopStyleColor();
    } else {
        DrawHintText(result);
    }
}

// Under the mouse, a disabled control says why.
void DisabledTooltip(bool disabled, const char* text)
{
    if (!disabled || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
    ImGui::BeginTooltip();
    DrawPanelText(text);
    ImGui::EndTooltip();
}

// A test button: pressed, its label turns into the progress text for one
// drawn frame, and the test runs at the start of the frame after it, so the
// window that waits for it says why.
void TestButton(const char* label, const char* progress, const char* id, int* pending, const PanelTheme* theme)
{
    char text[96];
    snprintf(text, sizeof text, "%s###%s", *pending == 1 ? progress : label, id);
    const int clicked = ThemedButton(text, nullptr, &theme->secondaryButton, theme);
    if (*pending == 1)
        *pending = 2;
    else if (clicked && *pending == 0)
        *pending = 1;
}

void DrawPriorityChoice(DepartmentEditor* e, const PanelTheme* theme)
{
    ImGui::SetCursorPosX(kIndent * theme->scale);
    ImGui::AlignTextToFramePadding();
    DrawPanelText("Priority of emailed requests: ");
    ImGui::SameLine();
    ComboItemList* list = &e->priorities;
    if (list->count <= 0) {
        DrawHintText("no priority levels are defined");
        return;
    }
    if (e->selectedPriority < 0 || e->selectedPriority >= list->count) e->selectedPriority = 0;
    int32_t index = e->selectedPriority;
    ImGui::SetNextItemWidth(ComboWidth(" Medium ", theme));
    ThemedCombo("##prisel", list->texts[index], list->texts, list->count, &index, 0, 0);
    if (index != e->selectedPriority && index >= 0 && index < list->count) {
        e->selectedPriority = index;
        if (list->values[index] != -1) e->defaultPriorityId = (uint32_t)list->values[index];
    }
}

}  // namespace

void DrawEmailSupportTab(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    DepartmentEditor* e = &model->department;
    if (model->mailboxTestPending == 2) {
        model->mailboxTestPending = 0;
        model->TestMailbox();
    }
    DrawWrappedText("If a dedicated email address is assigned to a department to receive emailed support requests, "
                    "the support server can access the mailbox, retrieve incoming emails, and process them as "
                    "support requests.  The default priority of incoming emailed requests can also be specified.",
                    theme, 650);
    bool receive = e->isRetrieve != 0;
    if (ThemedCheckbox("Receive support requests by email", &receive)) e->isRetrieve = receive ? 1 : 0;
    const bool off = e->isRetrieve == 0;
    if (off) ImGui::BeginDisabled();
    DrawPriorityChoice(e, theme);
    int changed = 0;
    Label("Mailbox Username: ", theme);
    changed |= TextField("##mb_recvusername", e->retrieveUser, HV_DEPT_TEXT_SIZE - 1, 0, theme);
    Label("Mailbox Password: ", theme);
    changed |=
        TextField("##mb_recvpassword", e->retrievePassword, HV_DEPT_TEXT_SIZE - 1, ImGuiInputTextFlags_Password, theme);
    ImGui::SetCursorPosX(kLabelColumn * theme->scale);
    DrawHintText("leave blank to keep the stored password");
    Label("Connection method: ", theme);
    changed |= MethodCombo("##rconnsel", &e->retrieveMethod, theme);
    Label("POP/IMAP Address and Port: ", theme);
    changed |= TextField("##mb_recvip", e->retrieveAddr, HV_DEPT_TEXT_SIZE - 1, 0, theme);
    ImGui::SameLine((kLabelColumn + 278) * theme->scale);
    changed |= PortBox("##numberbox_rconnport", &e->retrievePort, theme);
    ImGui::SetCursorPosX(kIndent * theme->scale);
    DrawHintText("Port 0 = the method's default. 993 or 143 collects over IMAP; any other port uses POP3.");
    if (changed) e->mailboxTestResult[0] = 0;
    ImGui::SetCursorPosX(kIndent * theme->scale);
    TestButton("Test Mailbox Connection", "Testing ...", "mb_testrecv", &model->mailboxTestPending, theme);
    DisabledTooltip(off, "Turn on \"Receive support requests by email\" to test the mailbox.");
    if (off) ImGui::EndDisabled();
    ResultLine(e->mailboxTestResult, theme);
}

void DrawEmailSendTab(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    DepartmentEditor* e = &model->department;
    if (model->sendTestPending == 2) {
        model->sendTestPending = 0;
        model->TestOutgoingMail();
    }
    DrawWrappedText("Send replies, notifications, and confirmations through this department's mail server. Use its "
                    "support address so emailed replies come back here.",
                    theme, 650);
    DrawHintText("A server and sender address are required; otherwise agents see a notice in their tickets.");
    bool send = e->isSend != 0;
    if (ThemedCheckbox("Send Responses and auto replies by email for support requests", &send))
        e->isSend = send ? 1 : 0;
    const bool off = e->isSend == 0;
    if (off) ImGui::BeginDisabled();
    int changed = 0;
    Label("Sender/Reply Email: ", theme);
    changed |= TextField("##mb_replyemail", e->sendEmail, HV_DEPT_TEXT_SIZE - 1, 0, theme);
    Label("Sender Name: ", theme);
    changed |= TextField("##mb_sendername", e->sendName, HV_DEPT_TEXT_SIZE - 1, 0, theme);
    Label("Connection method: ", theme);
    changed |= MethodCombo("##sconnsel", &e->sendMethod, theme);
    Label("SMTP server Address and Port: ", theme);
    changed |= TextField("##mb_sendip", e->sendAddr, HV_DEPT_TEXT_SIZE - 1, 0, theme);
    ImGui::SameLine((kLabelColumn + 278) * theme->scale);
    changed |= PortBox("##numberbox_sconnport", &e->sendPort, theme);
    ImGui::SetCursorPosX(kIndent * theme->scale);
    DrawHintText("Typically 25 or 587 for Basic and TLS, 465 for SSL.");
    Label("Username (if required): ", theme);
    changed |= TextField("##mb_sendusername", e->sendUser, HV_DEPT_TEXT_SIZE - 1, 0, theme);
    Label("Password (if required): ", theme);
    changed |=
        TextField("##mb_sendpassword", e->sendPassword, HV_DEPT_TEXT_SIZE - 1, ImGuiInputTextFlags_Password, theme);
    ImGui::SetCursorPosX(kLabelColumn * theme->scale);
    DrawHintText("leave blank to keep the stored password");
    Label("Send test message to: ", theme);
    changed |= TextField("##mb_sendtestto", e->testRecipient, HV_DEPT_TEXT_SIZE - 1, 0, theme);
    if (changed) e->sendTestResult[0] = 0;
    ImGui::SameLine();
    TestButton("Send Test Email", "Sending ...", "mb_sendtest", &model->sendTestPending, theme);
    DisabledTooltip(off, "Turn on sending by email to send a test message.");
    if (off) ImGui::EndDisabled();
    ResultLine(e->sendTestResult, theme);
}

void DrawAutoReplyTab(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    DepartmentEditor* e = &model->department;
    DrawWrappedText("Automated responses can be sent by email based on support request activity. These include "
                    "support request open confirmation and request closure confirmation.",
                    theme, 650);
    const ImVec2 boxSize(450 * theme->scale, ImGui::GetTextLineHeight() * 3 + ImGui::GetStyle().FramePadding.y * 2);
    bool confirm = e->isConfirm != 0;
    if (ThemedCheckbox("Confirm initial support request", &confirm)) e->isConfirm = confirm ? 1 : 0;
    if (!e->isConfirm) ImGui::BeginDisabled();
    ThemedMultilineInput("##confirm_received_text", e->confirmText, HV_DEPT_REPLY_SIZE - 1, &boxSize, 0, nullptr,
                         nullptr);
    if (!e->isConfirm) ImGui::EndDisabled();
    bool close = e->isClose != 0;
    if (ThemedCheckbox("Confirm support request resolution and closure", &close)) e->isClose = close ? 1 : 0;
    if (!e->isClose) ImGui::BeginDisabled();
    ThemedMultilineInput("##closure_confirm_text", e->closeText, HV_DEPT_REPLY_SIZE - 1, &boxSize, 0, nullptr, nullptr);
    bool rating = e->isRating != 0;
    if (ThemedCheckbox("Request feedback and rating on request closure notification", &rating))
        e->isRating = rating ? 1 : 0;
    if (!e->isClose) ImGui::EndDisabled();
    const bool question = e->isClose && e->isRating;
    if (!question) ImGui::BeginDisabled();
    DrawPanelText("Feedback question (rating will be on a scale of 1-10)");
    ImGui::SetNextItemWidth(450 * theme->scale);
    ThemedTextInput("##feedback_question", e->ratingText, 200, 0, 0, 0, nullptr);
    if (!question) ImGui::EndDisabled();
}
