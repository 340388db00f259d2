// hv_message_box.cpp - asking for a message box and drawing it until answered.
#include "guisource/hv_message_box.h"

#include <imgui_internal.h>
#include <string.h>

#include <string>

#include "guisource/hv_panel_icons.h"
#include "guisource/hv_panel_theme.h"
#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/hv_ui_probe.h"
#include "guisource/hv_widget_state.h"

// Keeps a message box alive from the call that raises it until the user answers it. Raising stores
// the title, text, icon kind and button set in the state found under the name, sets its open flag
// and opens a library popup. The per-frame draw does nothing while that flag is clear; otherwise
// it begins the themed modal, paints icon, text and buttons, and turns a click or key into an
// answer that clears the flag and closes the popup. Both sides use the title as stored, already
// cut to fit, because the popup's id comes from that text.
void CopyMessageField(char* field, const char* text)
{
    size_t n = text ? strlen(text) : 0;
    if (n > 390) {
        // text[n] is the first byte dropped. While it is a continuation byte the cut lies inside a
        // character, so n steps back to that character's lead byte. A two-byte character at 389
        // and 390 moves n from 390 to 389 and is dropped whole.
        n = 390;
        // Never leave half a UTF-8 character at the cut.
        while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    }
    // A null text leaves n at 0, so memcpy is never given the null pointer and the field becomes
    // an empty string.
    if (n) memcpy(field, text, n);
    field[n] = 0;
}

void ShowMessageBox(const char* name, const char* title, const char* text, int32_t iconKind)
{
    NamedWidgetState* state = FindNamedWidgetState(name);
    state->open = 1;
    state->iconKind = iconKind;
    // Set 1 is the single Ok button; any other value makes DrawMessageBox show YES and NO.
    state->buttonSet = 1;
    CopyMessageField(state->title, title);
    CopyMessageField(state->text, text);
    ImGui::OpenPopup(state->title);
}

// Escape (2) or Enter (1) answer the box, but only when the keys are plainly
// meant for it: it is focused, nothing lies above it, no text is being typed,
// and Enter is not aimed at an item the keyboard cursor shows.
static int ReadKeyboardAnswer()
{
    ImGuiContext& g = *GImGui;
    // Keys are ignored in the frame the box appears, so the Enter press that raised it cannot also
    // answer it.
    if (ImGui::IsWindowAppearing() || !ImGui::IsWindowFocused(ImGuiFocusedFlags_ChildWindows)) return 0;
    // More popups open than begun at this point means another one is open on top of this box, and
    // the keys belong to that one.
    if (g.OpenPopupStack.Size > g.BeginPopupStack.Size) return 0;
    if (g.IO.WantTextInput || (g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID)) return 0;
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) return 2;
    const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                       ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
    // With the keyboard highlight visible on an item, Enter is left to the library, which
    // activates that item itself.
    if (enter && !(!g.NavDisableHighlight && g.NavId != 0)) return 1;
    return 0;
}

void DrawMessageBox(int32_t* closed, const char* name, int32_t* yes)
{
    NamedWidgetState* state = FindNamedWidgetState(name);
    if (!state->open) return;
    const PanelTheme* theme = GetPanelTheme();
    const ImVec2 autoSize(0, 0);
    // A zero size leaves the fitting to AlwaysAutoResize, and a fade of 0 means no style variable
    // has to be popped. If the popup does not begin, the open flag stays set and the box remains
    // pending.
    if (!BeginThemedModal(state->title, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings, &autoSize,
                          0, theme))
        return;
    const float fontSize = ImGui::GetFontSize();
    if (UiProbe* probe = AttachedUiProbe()) {
        ImGuiWindow* window = ImGui::GetCurrentWindow();
        UiProbeItem* item = ReportProbeItem(probe, "messagebox", state->title, window->Pos,
                                            ImVec2(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y));
        item->label = state->title;
        item->value = state->text;
        item->wholeText = state->text;
        item->open = true;
    }

    ImGui::SetCursorPos(ImVec2(10, 40 - fontSize / 4));
    switch (state->iconKind) {
    case 3: DrawSuccessIcon(24, 24); break;
    case 4: DrawErrorIcon(24, 24); break;
    case 2: DrawWarningIcon(); break;
    default: DrawInfoIcon(24, 24); break;
    }
    ImGui::SetCursorPos(ImVec2(40, 40));
    // The text goes through "%s" so that a percent sign in it is printed and not read as a format.
    ImGui::Text("%s", state->text);
    int lineBreaks = 0;
    for (const char* c = state->text; *c; c++) lineBreaks += *c == '\n';
    // Leaves room for the text's lines plus one blank line. Two line breaks at font size 13 put
    // the separator at 40 + 13 * 4 = 92.
    ImGui::SetCursorPos(ImVec2(10, 40 + fontSize * (lineBreaks + 2)));
    ImGui::Separator();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + fontSize / 2);

    const int key = ReadKeyboardAnswer();
    const ImVec2 buttonSize(80, 0);
    const float width = ImGui::GetWindowWidth();
    bool answered = false;
    bool answeredYes = false;
    if (state->buttonSet == 1) {
        ImGui::SetCursorPosX(width / 2 - 40);
        const std::string ok = std::string("Ok##") + state->title;
        // The button stands before the key test, so it is still drawn in a frame where a key
        // answers.
        if (ThemedButton(ok.c_str(), &buttonSize, &theme->primaryButton, theme) || key != 0) {
            answered = true;
            answeredYes = true;
        }
    } else {
        ImGui::SetCursorPosX(width / 2 - 90);
        const std::string yesLabel = std::string("YES##") + state->title;
        const std::string noLabel = std::string("NO##") + state->title;
        if (ThemedButton(yesLabel.c_str(), &buttonSize, &theme->primaryButton, theme)) {
            answered = true;
            answeredYes = true;
        }
        ImGui::SameLine(0, theme->buttonSpacing * theme->scale);
        // Either key counts as NO here, Enter included, because answeredYes stays false; a click
        // on YES in the same frame wins.
        if (ThemedButton(noLabel.c_str(), &buttonSize, &theme->secondaryButton, theme) || (key != 0 && !answered))
            answered = true;
    }
    if (answered) {
        state->open = 0;
        if (closed) *closed = 1;
        if (yes) *yes = answeredYes ? 1 : 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SetItemDefaultFocus();
    ImGui::EndPopup();
}
