// hv_gl_window.h - the panel's one real window: GLFW with an OpenGL 3 context
// and the library's GLFW and OpenGL3 backends, the frame pace, a second
// library context drawn in the same window, plus a back-buffer screenshot.
#pragma once

#include <imgui.h>

struct GLFWwindow;

struct GlPanelWindow {
    GLFWwindow* window = nullptr;
    ImGuiContext* context = nullptr;
    int width = 0;
    int height = 0;
    double frameStart = 0;  // monotonic seconds: when the current frame's 60th of a second began
};

// Opens a fixed-size window with its own library context; 0 on success, -1
// when GLFW, the window or a backend cannot start (nothing is left open).
int OpenPanelWindow(GlPanelWindow* w, int width, int height, const char* title);
// Polls events and begins a frame.
void BeginPanelFrame(GlPanelWindow* w);
// Renders the frame into the back buffer (clear colour = window background).
void RenderPanelFrame(GlPanelWindow* w);
void SwapPanelWindow(GlPanelWindow* w);
void ClosePanelWindow(GlPanelWindow* w);
// Sleeps what is left of a 60th of a second since the last call: the cap
// holds where the display does not wait for its refresh (Xvfb, some drivers).
void PacePanelFrame(GlPanelWindow* w);

// A second library context that draws in this window while the panel's own
// frame waits for it (the built-in file picker). With it current, the input
// callbacks the panel's backend installed feed it instead of the panel, and
// its frames are drawn by the panel's renderer (the font atlas is shared).
// Attaches the GLFW backend to the current (second) context; 0 on success.
int AttachSideContext(GlPanelWindow* w);
// Polls events and begins a frame of the current (second) context.
void BeginSideFrame(GlPanelWindow* w);
// Renders that frame with the window's renderer and shows it.
void ShowSideFrame(GlPanelWindow* w);
// Detaches the GLFW backend from the current (second) context.
void DetachSideContext(GlPanelWindow* w);

// Reads the back buffer (top row first, RGBA) into rgba of width*height*4 bytes.
void ReadBackBuffer(int width, int height, unsigned char* rgba);
// Writes the back buffer to a PNG file; 0 on success, -1 on failure.
int SaveBackBufferPng(const char* path, int width, int height);
