// hv_text_editor_box.h - a non-wrapping editor box for long texts (HTML,
// briefs): a framed child region that scrolls sideways, holding a multi-line
// input as wide as its widest line, with the caret kept in view. The width is
// measured only when the text's length changes, so a long text costs nothing
// per frame.
#pragma once

#include <imgui.h>
#include <stddef.h>

#include "guisource/panelcore/hv_branding_editor.h"

// 1 when the text was edited this frame. flags are added to ImGui's
// no-horizontal-scroll and callback-always flags.
int DrawTextEditorBox(TextEditorBoxState* state, const char* boxId, const char* inputId, char* buffer, size_t size,
                      float height, ImGuiInputTextFlags flags);
// The input's callback: notes where the caret moved so the box can follow it.
int TrackEditorCaret(ImGuiInputTextCallbackData* data);
