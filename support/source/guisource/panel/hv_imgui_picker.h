// hv_imgui_picker.h - the folder and file picker drawn with the library, for
// machines without zenity. Like a system dialog it answers before the call
// returns, so the panel's frame that asked for it waits; but it runs its own
// frames in a library context of its own (sharing the panel's fonts and
// style), so the panel's context, with everything typed in its open dialogs,
// stays as it was and its frame goes on once the picker has its answer.
#pragma once

struct GlPanelWindow;
struct ImGuiPicker;

// Where the picker's frames are shown and where their input comes from. run
// is called with the picker's own context current and leaves it current: it
// feeds input into that context and runs frames (NewFrame, DrawImGuiPicker,
// Render, show) until ImGuiPickerAnswered.
struct PickerHost {
    void* context;
    void (*run)(void* context, ImGuiPicker* picker);
};

// Installs the library picker, shown in the panel's own window, as the
// fallback of ChooseFolder and ChooseFile.
void InstallImGuiFilePicker(GlPanelWindow* window);
// The same with another host (tests feed its input and draw its frames).
void InstallImGuiFilePickerHost(const PickerHost* host);
void UninstallFilePickers();

// The picker's window for one frame of its context.
void DrawImGuiPicker(ImGuiPicker* picker);
bool ImGuiPickerAnswered(const ImGuiPicker* picker);
// The window it was shown in was closed: it answers 0.
void CancelImGuiPicker(ImGuiPicker* picker);
