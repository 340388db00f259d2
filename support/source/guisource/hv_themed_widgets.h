// hv_themed_widgets.h - the panel's styled widgets that every dialog uses in
// place of the library's plain ones: button, text inputs, combo, radio button
// and checkbox. Each returns 1 in the frame its event happened, else 0.
#pragma once

#include <imgui.h>
#include <stddef.h>
#include <stdint.h>

#include "guisource/hv_panel_theme.h"

// size: unscaled width and height, a 0 component fits the label (null = 0, 0).
// A disabled button never returns 1.
int ThemedButton(const char* label, const ImVec2* size, const ButtonColorSet* colors, const PanelTheme* theme);
// The width (pixels) a ThemedButton of that width (units; 0 fits the label)
// takes: never narrower than its label plus the padding on both sides.
float ThemedButtonWidth(const char* label, float width, const PanelTheme* theme);

// Single-line input over a NUL-terminated buffer of capacity bytes; the hint
// (may be null) shows while it is empty. The reserved values have no effect.
int ThemedTextInput(const char* label, char* buffer, size_t capacity, ImGuiInputTextFlags flags, int reserved1,
                    int reserved2, const char* hint);

// Multi-line input of the given size (library meaning; null = default).
int ThemedMultilineInput(const char* label, char* buffer, size_t capacity, const ImVec2* size,
                         ImGuiInputTextFlags flags, ImGuiInputTextCallback callback, void* userData);

// Returns 1 in every frame its list is open; a click on an item stores the
// item's position in *index. reserved is ignored; hideChevron drops the chevron.
int ThemedCombo(const char* label, const char* preview, const char* const* items, int32_t count, int32_t* index,
                int32_t reserved, int hideChevron);

// Returns 1 in the frame the option was clicked (also when it already was the value).
int ThemedRadioButton(const char* label, int32_t* value, int32_t option);

// Returns 1 in the frame the flag was toggled.
int ThemedCheckbox(const char* label, bool* state);
