// hv_panel_main.cpp - helvngui's process entry: one fixed 800 x 700 window
// (GLFW, OpenGL 3), the single-instance guard, the panel session, and the
// frame loop with the display's vsync and a cap of 60 frames a second. This
// folder holds the control panel program's entry only.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <imgui.h>

#include "crashrpt/include/hv_crash_reporting.h"
#include "guisource/hv_gl_window.h"
#include "guisource/hv_panel_theme.h"
#include "guisource/panel/hv_imgui_picker.h"
#include "guisource/panel/hv_panel_session.h"
#include "guisource/panel/hv_panel_style.h"
#include "guisource/panelcore/hv_panel_instance.h"
#include "platform/hv_program_path.h"

namespace {

char g_glfwReason[512];

void RememberGlfwError(int code, const char* description)
{
    snprintf(g_glfwReason, sizeof g_glfwReason, "%s (GLFW error %d)", description ? description : "", code);
}

// Relative files (the fonts' fallback) are looked for beside the program.
void EnterProgramFolder()
{
    char path[4096];
    if (GetProgramPath(path, sizeof path) != 0) return;
    char* slash = strrchr(path, '/');
    if (!slash || slash == path) return;
    *slash = 0;
    if (chdir(path) != 0) {
        // keep the current folder
    }
}

}  // namespace

int main(int argc, char** argv)
{
    EnterProgramFolder();
    // Another panel on this machine: leave quietly; the first runs on.
    int instanceFd = -1;
    if (TakePanelInstance(&instanceFd) != 0) return 0;
    InstallCrashReportingIfQueueExists(HV_CRASH_MODE_COMMAND);

    glfwSetErrorCallback(RememberGlfwError);
    GlPanelWindow window;
    if (OpenPanelWindow(&window, 800, 700, "Helvane Support Server Control Panel") != 0) {
        fprintf(stderr, "helvngui: the window could not be opened: %s\n",
                g_glfwReason[0] ? g_glfwReason : "no display");
        UninstallCrashReporting();
        return 1;
    }
    glfwSwapInterval(1);
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    LoadEmbeddedFonts();
    ApplyThemeToStyle(GetPanelTheme());
    InstallImGuiFilePicker(&window);

    PanelSession* session = new PanelSession();
    char message[512];
    if (StartPanelSession(session, message, sizeof message) != 0) {
        fprintf(stderr, "helvngui: %s\n", message);
        delete session;
        ClosePanelWindow(&window);
        UninstallCrashReporting();
        return 1;
    }

    while (!session->done) {
        if (glfwWindowShouldClose(window.window)) break;
        // Iconified: nothing to draw, and a zero-size frame is never drawn.
        if (glfwGetWindowAttrib(window.window, GLFW_ICONIFIED)) {
            glfwPollEvents();
            usleep(10 * 1000);
            continue;
        }
        BeginPanelFrame(&window);
        DrawPanelFrame(session);
        RenderPanelFrame(&window);
        SwapPanelWindow(&window);
        PacePanelFrame(&window);
    }

    EndPanelSession(session);
    delete session;
    UninstallFilePickers();
    ClosePanelWindow(&window);
    UninstallCrashReporting();
    close(instanceFd);
    return 0;
}
