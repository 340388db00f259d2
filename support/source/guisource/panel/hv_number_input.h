// hv_number_input.h - the integer input with a spin area that the pages use
// for ports, intervals and counts. Typed text is clamped on every edit; Up and
// Down step the value; each widget keeps a focus flag for its underline.
#pragma once

#include <imgui.h>

// Draws the widget and updates *value within [minimum, maximum]. height 0
// takes the font's frame height.
void ThemedNumberInput(int* value, const char* label, int minimum, int maximum, float width, float height);
// The text field's Up/Down callback; UserData points at {minimum, maximum}.
int NumberInputArrowKeys(ImGuiInputTextCallbackData* data);

// The focus flag of the widget with this id (the label's id in its scope):
// -1 when no such widget was drawn yet, else 0 or 1.
int NumberInputFocusFlag(ImGuiID id);
