// hv_directory_signin_dialog.cpp - the directory sign-in settings on the
// Agents tab: the one-line summary with its "Configure..." button, and the
// window "Agent Sign-in" that edits the settings and tests a sign-in with
// them as typed.
#include <imgui.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/panel/hv_agent_pages.h"
#include "guisource/panel/hv_dialog_draw.h"
#include "guisource/panel/hv_number_input.h"
#include "guisource/panel/hv_panel_style.h"
#include "guisource/panelcore/hv_panel_model.h"

namespace {

// Shows a one-line status of the first sign-in record with a button beside it, and a modal form
// that works on model->directorySignIn. Pressing the button fills that editor and opens the popup;
// the page then edits the fields in place on each frame, and nothing reaches the record until the
// footer hands the editor to the model. A test takes two frames: the click raises testPending and
// that frame draws the waiting hint, then the next frame runs the test before it draws the page.
// The summary reads the loaded record and not the editor, so typing in the form does not alter it.
const char* const kTitle = "Agent Sign-in";
const ImVec4 kOrange(0.85f, 0.35f, 0.20f, 1);
const ImVec4 kGreen(0.10f, 0.55f, 0.15f, 1);
const ImVec4 kRed(0.75f, 0.15f, 0.15f, 1);

void ColouredText(const ImVec4& colour, const char* text, bool wrap = false)
{
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    if (wrap)
        DrawWrappedText(text, GetPanelTheme(), 580);
    else
        DrawPanelText(text);
    ImGui::PopStyleColor();
}

void DrawWindow(PanelModel* model)
{
    const ImVec2 size(620, 660);
    // EndPopup belongs to a begin that returned true, so the early return for a closed window must
    // stay without it.
    if (!BeginThemedModal(kTitle, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, 0,
                          GetPanelTheme()))
        return;
    DrawDirectorySignInPage(model);
    ImGui::EndPopup();
}

}  // namespace

// Writes the status into out and sets warn to 1 only for a sign-in that is enabled without a host.
// A maxWidth of zero or less skips the shortening and leaves the full text.
void FormatDirectorySummary(PanelModel* model, char* out, int size, float maxWidth, int* warn)
{
    *warn = 0;
    // Only the first record of the list counts, and an empty list reads as disabled.
    const AuthConfRowNode* row = model->copy.lists.authConfList.first;
    if (!row || row->isenabled == 0) {
        snprintf(out, (size_t)size, "Active Directory sign-in: Disabled");
    } else if (row->ldaphost.Length() > 0) {
        // The host is capped at 300 bytes. With 36 bytes of text before it and at most 8 after it,
        // the line needs 345 bytes with its terminator, which fits the caller's 420.
        snprintf(out, (size_t)size, "Active Directory sign-in: Enabled - %.300s (%s)", row->ldaphost.CStr(),
                 row->usessl ? "LDAPS" : "LDAP");
    } else {
        snprintf(out, (size_t)size, "Active Directory sign-in: Enabled - no server host configured");
        *warn = 1;
    }
    if (maxWidth <= 0) return;
    // Shortened one character at a time, keeping "..." at the end.
    size_t length = strlen(out);
    // A text of 40 bytes that is too wide becomes 39: the dots go to positions 36 to 38 and the
    // terminator to 39. The inner loop steps back while the first byte to be overwritten is a
    // UTF-8 continuation byte, so no character is cut in half. The lower limits keep length - 3
    // from going below zero.
    while (length > 4 && ImGui::CalcTextSize(out).x > maxWidth) {
        length--;
        while (length > 3 && ((unsigned char)out[length - 3] & 0xC0) == 0x80) length--;
        memcpy(out + length - 3, "...", 4);
    }
}

void DrawDirectorySignInSummary(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    char line[420];
    int warn = 0;
    // The text is held to 458 units, 22 less than the 480 given for the button's column below, so
    // a long host name ends before the button. Both are scaled alike.
    FormatDirectorySummary(model, line, sizeof line, 458 * theme->scale, &warn);
    ImGui::Spacing();
    ImGui::AlignTextToFramePadding();
    if (warn)
        ColouredText(kOrange, line);
    else
        DrawPanelText(line);
    static const char* const button[] = {"Configure...##adcfg"};
    ImGui::SameLine(ButtonColumnX(480 * theme->scale, 120, button, 1));
    if (AgentPageButton("Configure...##adcfg", 120, false)) {
        // The editor is filled before the popup opens, because DrawWindow below may draw its
        // fields in this same frame.
        model->LoadDirectorySignInIntoEditor();
        ImGui::OpenPopup(kTitle);
    }
    // Drawn on every frame, not just after a click, and at the same ID level as OpenPopup, since
    // ImGui derives a popup's identity from the ID stack.
    DrawWindow(model);
}

void DrawDirectorySignInPage(PanelModel* model)
{
    PanelTheme* theme = GetPanelTheme();
    DirectorySignInEditor* e = &model->directorySignIn;
    // The test asked for in the last frame runs now, after "Testing ..." was drawn.
    if (e->testPending) model->TestDirectorySignIn();
    DrawWrappedText("Agent accounts are verified with a local password, or against an Active Directory domain "
                    "controller over LDAP. The sign-in source is chosen per account in the agent settings; changes "
                    "here apply from the next sign-in attempt (no restart needed).",
                    theme, 580);
    ImGui::Spacing();
    // changed gathers every edit that makes an earlier test verdict outdated; it has no influence
    // on saving.
    bool changed = ThemedCheckbox("Enable Active Directory (LDAP) sign-in", &e->enabled) != 0;
    // Taken once, after the checkbox, so unticking greys the fields in the same frame and
    // BeginDisabled and EndDisabled stay paired.
    const bool off = !e->enabled;
    if (off) ImGui::BeginDisabled();
    const float field = 170 * theme->scale;
    ImGui::AlignTextToFramePadding();
    DrawPanelText("Server host:");
    ImGui::SameLine(field);
    ImGui::SetNextItemWidth(300 * theme->scale);
    changed |= ThemedTextInput("##accfg_host", e->host, 624, 0, 0, 0, "dc01.example.local") != 0;
    ImGui::AlignTextToFramePadding();
    DrawPanelText("Server port:");
    ImGui::SameLine(field);
    // The port counts as changed by comparing values: going from 389 to 636 clears the verdict,
    // while typing 389 again keeps it.
    const int32_t portBefore = e->port;
    int port = e->port;
    ThemedNumberInput(&port, "##accfg_port", 0, 65535, 120, 0);
    e->port = port;
    changed |= portBefore != e->port;
    ImGui::SameLine();
    DrawHintText("0 = default (389, or 636 with SSL)");
    ImGui::SetCursorPosX(field);
    changed |= ThemedCheckbox("Secure connection (LDAPS over SSL/TLS)", &e->tls) != 0;
    ImGui::AlignTextToFramePadding();
    DrawPanelText("Domain suffix (UPN):");
    ImGui::SameLine(field);
    ImGui::SetNextItemWidth(300 * theme->scale);
    changed |= ThemedTextInput("##accfg_upnsfx", e->upnSuffix, 624, 0, 0, 0, "@example.local") != 0;
    ImGui::SetCursorPosX(field);
    DrawHintText("appended to a sign-in name without an @ to form the domain logon");
    // This is a warning only; it does not hold back Save.
    if (e->enabled && !e->host[0])
        ColouredText(ImVec4(190 / 255.f, 40 / 255.f, 40 / 255.f, 1),
                     "A server host is required - agents set to Active Directory cannot sign in without one.", true);
    ImGui::Separator();
    ImGui::PushFont(PanelFont(kFontBold16));
    DrawPanelText("Test sign-in");
    ImGui::PopFont();
    ImGui::AlignTextToFramePadding();
    DrawPanelText("Account name:");
    ImGui::SameLine(field);
    ImGui::SetNextItemWidth(300 * theme->scale);
    changed |= ThemedTextInput("##accfg_testacct", e->testUser, 255, 0, 0, 0, "jsmith") != 0;
    ImGui::AlignTextToFramePadding();
    DrawPanelText("Password:");
    ImGui::SameLine(field);
    ImGui::SetNextItemWidth(300 * theme->scale);
    ThemedTextInput("##accfg_testpw", e->testPassword, 255, ImGuiInputTextFlags_Password, 0, 0, nullptr);
    // An edited setting or account makes the old verdict stale; a new password does not.
    if (changed) {
        // An empty result also hides the verdict line below, which is drawn only when there is
        // text.
        e->result[0] = 0;
        e->succeeded = 0;
    }
    // The click only raises the flag. The block below sees it at once, so the hint is already on
    // screen when the next frame runs the test.
    if (AgentPageButton("Test##accfg_test", 110, e->testPending != 0)) e->testPending = 1;
    if (e->testPending) {
        ImGui::SameLine();
        DrawHintText("Testing ...");
    }
    if (e->result[0]) ColouredText(e->succeeded ? kGreen : kRed, e->result, true);
    DrawHintText("Tests the values above as typed - save afterwards to apply them.");
    if (off) ImGui::EndDisabled();
    // The footer comes after EndDisabled, so Save and Cancel still work when sign-in has just been
    // switched off.
    DrawDirectorySignInFooter(model);
}

void DrawDirectorySignInFooter(PanelModel* model)
{
    PlaceDialogButtonRow(2, 110, GetPanelTheme());
    if (AgentPageButton("Save##edsave", 110, false, true)) {
        model->StoreDirectorySignInFromEditor();
        ImGui::CloseCurrentPopup();
    }
    SameLineInButtonRow();
    if (AgentPageButton("Cancel##edcancel", 110, false)) {
        // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not
        // read afterwards. Lowering testPending keeps a requested test from running when the page
        // is next drawn.
        OPENSSL_cleanse(model->directorySignIn.testPassword, sizeof model->directorySignIn.testPassword);
        model->directorySignIn.testPending = 0;
        ImGui::CloseCurrentPopup();
    }
}
