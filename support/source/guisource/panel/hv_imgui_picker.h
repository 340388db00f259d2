// hv_imgui_picker.h - the folder and file picker drawn with the library, for
// machines without zenity: it runs its own frames in the panel's window until
// the user answers, blocking the panel's frame loop as a system dialog would.
#pragma once

struct GlPanelWindow;

// Installs the library picker as the fallback of ChooseFolder and ChooseFile.
void InstallImGuiFilePicker(GlPanelWindow* window);
// Removes it.
void UninstallFilePickers();
