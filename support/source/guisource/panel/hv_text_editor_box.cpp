// hv_text_editor_box.cpp - the editor box and its caret tracking.
#include "guisource/panel/hv_text_editor_box.h"

#include <math.h>
#include <string.h>

#include "guisource/hv_themed_widgets.h"

namespace {

// Added on both sides of the measured text width and again to the caret's x below, so the input's
// width and the scroll target shift together.
const float kMargin = 12;

}  // namespace

// Compares the caret with the last noted one and, when it moved, leaves the new x in caretScroll
// for DrawTextEditorBox to use after the input is drawn. It returns 0 on every path.
int TrackEditorCaret(ImGuiInputTextCallbackData* data)
{
    TextEditorBoxState* state = static_cast<TextEditorBoxState*>(data->UserData);
    if (!state) return 0;
    // An unmoved caret leaves caretScroll alone, so the user can scroll sideways without being
    // pulled back.
    if (data->CursorPos == state->caretPos && data->BufTextLen == state->caretLength) return 0;
    state->caretPos = data->CursorPos;
    state->caretLength = data->BufTextLen;
    int lineStart = data->CursorPos;
    while (lineStart > 0 && data->Buf[lineStart - 1] != '\n') lineStart--;
    // Only the caret's own line counts: in "ab\ncde" with the caret at 5, lineStart stops at 3 and
    // the width of "cd" is measured.
    state->caretScroll = lineStart == data->CursorPos
                             ? 0
                             : ceilf(ImGui::CalcTextSize(data->Buf + lineStart, data->Buf + data->CursorPos).x);
    return 0;
}

int DrawTextEditorBox(TextEditorBoxState* state, const char* boxId, const char* inputId, char* buffer, size_t size,
                      float height, ImGuiInputTextFlags flags)
{
    const ImGuiStyle& style = ImGui::GetStyle();
    // Outside an edit only the caller changes the text, and it resets the
    // state when it does; a long text is then not even scanned each frame.
    const bool settled = state->widthLength >= 0 && state->caretPos < 0;
    const int32_t length = settled ? state->widthLength : (int32_t)strnlen(buffer, size);
    if (length != state->widthLength) {
        state->textWidth = ceilf(ImGui::CalcTextSize(buffer, buffer + length).x);
        state->widthLength = length;
    }
    const float contentWidth = state->textWidth + kMargin + kMargin + style.ScrollbarSize + 2;
    const float boxWidth = ImGui::GetContentRegionAvail().x;
    ImVec2 inputSize(boxWidth, height);
    // The horizontal scrollbar takes its height from the box, so the wider input is made that much
    // lower.
    if (contentWidth > boxWidth) inputSize = ImVec2(contentWidth, height - style.ScrollbarSize);

    const ImVec2 boxMin = ImGui::GetCursorScreenPos();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 4);
    ImGui::BeginChild(boxId, ImVec2(boxWidth, height), false,
                      ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    const int edited = ThemedMultilineInput(
        inputId, buffer, size, &inputSize,
        flags | ImGuiInputTextFlags_NoHorizontalScroll | ImGuiInputTextFlags_CallbackAlways, TrackEditorCaret, state);
    // Without focus the noted caret is dropped, so the next focus counts as a move, and the
    // settled test above can hold again.
    if (!ImGui::IsItemActive()) state->caretPos = state->caretLength = -1;
    // Replacing a letter keeps the length, so the length test alone would miss it; -1 forces a new
    // measurement.
    if (edited) state->widthLength = -1;
    // With scroll 0, 400 visible, font size 16 and x 450, 452 passes the right edge and the scroll
    // becomes 84.
    if (state->caretScroll >= 0) {
        const float fontSize = ImGui::GetFontSize();
        const float x = state->caretScroll + kMargin;
        const float scroll = ImGui::GetScrollX();
        const float visible = ImGui::GetWindowWidth() - style.ScrollbarSize;
        if (x < scroll)
            ImGui::SetScrollX(fmaxf(0, x - kMargin - 2 * fontSize));
        else if (x + 2 > scroll + visible)
            ImGui::SetScrollX(x + 2 - visible + 2 * fontSize);
        state->caretScroll = -1;
    }
    if (ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows)) {
        const ImGuiIO& io = ImGui::GetIO();
        // A plain vertical wheel gives 0 here and does not move the box sideways.
        const float wheel = io.MouseWheelH != 0 ? io.MouseWheelH : io.KeyShift ? io.MouseWheel : 0;
        if (wheel != 0) {
            const float step = floorf(fminf(2 * ImGui::GetFontSize(), 0.67f * boxWidth));
            ImGui::SetScrollX(fmaxf(0, ImGui::GetScrollX() - wheel * step));
        }
    }
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::GetWindowDrawList()->AddRect(boxMin, ImVec2(boxMin.x + boxWidth, boxMin.y + height),
                                        ImGui::GetColorU32(ImVec4(0, 0, 0, 0.10f)), 4);
    return edited;
}
