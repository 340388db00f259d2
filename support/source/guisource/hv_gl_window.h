// hv_gl_window.h - the panel's one real window: GLFW with an OpenGL 3 context
// and the library's GLFW and OpenGL3 backends, plus a back-buffer screenshot.
#pragma once

#include <imgui.h>

struct GLFWwindow;

struct GlPanelWindow {
    GLFWwindow* window = nullptr;
    ImGuiContext* context = nullptr;
    int width = 0;
    int height = 0;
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

// Reads the back buffer (top row first, RGBA) into rgba of width*height*4 bytes.
void ReadBackBuffer(int width, int height, unsigned char* rgba);
// Writes the back buffer to a PNG file; 0 on success, -1 on failure.
int SaveBackBufferPng(const char* path, int width, int height);
