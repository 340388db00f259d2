// hv_gl_window.cpp - opening the GLFW window and its backends, drawing and
// pacing frames, a second context in the same window, and reading the back
// buffer for screenshots.
#include "guisource/hv_gl_window.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <stb_image_write.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace {

// The monotonic clock does not jump when the system time is set. Its origin is arbitrary, so only
// differences between two readings mean anything.
double MonotonicSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Needs the window's GL context current, and as library context the one that owns the renderer
// backend. The draw data itself may come from another context.
void DrawIntoBackBuffer(GlPanelWindow* w, ImDrawData* data)
{
    int fbWidth = 0, fbHeight = 0;
    // The framebuffer can have more pixels than the window size on scaled displays, so the
    // viewport is taken from it and not from w->width.
    glfwGetFramebufferSize(w->window, &fbWidth, &fbHeight);
    glViewport(0, 0, fbWidth, fbHeight);
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(bg.x, bg.y, bg.z, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(data);
}

}  // namespace

int OpenPanelWindow(GlPanelWindow* w, int width, int height, const char* title)
{
    if (!glfwInit()) return -1;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    w->window = glfwCreateWindow(width, height, title, nullptr, nullptr);
    if (!w->window) {
        glfwTerminate();
        return -1;
    }
    // The GL context has to be current before the OpenGL3 backend starts, because its setup makes
    // GL calls.
    glfwMakeContextCurrent(w->window);
    // Swaps do not wait for the display, so PacePanelFrame alone sets the frame rate.
    glfwSwapInterval(0);
    w->context = ImGui::CreateContext();
    ImGui::SetCurrentContext(w->context);
    ImGui::GetIO().IniFilename = nullptr;
    if (!ImGui_ImplGlfw_InitForOpenGL(w->window, true) || !ImGui_ImplOpenGL3_Init("#version 130")) {
        // Either backend may have failed; ClosePanelWindow checks which of them started and shuts
        // down just those.
        ClosePanelWindow(w);
        return -1;
    }
    w->width = width;
    w->height = height;
    return 0;
}

// The context is selected before polling because the GLFW callbacks write input into whichever
// context is current. Both backends go before ImGui::NewFrame, which uses the display size and
// time step that the GLFW one sets.
void BeginPanelFrame(GlPanelWindow* w)
{
    ImGui::SetCurrentContext(w->context);
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
}

void RenderPanelFrame(GlPanelWindow* w)
{
    ImGui::Render();
    DrawIntoBackBuffer(w, ImGui::GetDrawData());
}

// The back buffer's content is undefined after a swap, so a screenshot belongs between
// RenderPanelFrame and this call.
void SwapPanelWindow(GlPanelWindow* w)
{
    glfwSwapBuffers(w->window);
}

// With frameStart 10.000 and now 10.010 it sleeps about 6.7 ms and sets frameStart to 10.0167.
// With now 10.050 it does not sleep and restarts from 10.050, so a slow frame is not followed by a
// burst of fast ones.
void PacePanelFrame(GlPanelWindow* w)
{
    const double next = w->frameStart + 1.0 / 60.0;
    const double now = MonotonicSeconds();
    if (next > now) {
        const double left = next - now;
        struct timespec ts;
        // Whole seconds are split off because nanosleep requires tv_nsec to be below one billion.
        ts.tv_sec = (time_t)left;
        ts.tv_nsec = (long)((left - (double)ts.tv_sec) * 1e9);
        nanosleep(&ts, nullptr);
    }
    // Storing the planned time, not the wake-up time, keeps late wake-ups from adding up.
    w->frameStart = next > now ? next : now;
}

// The second context must already be current, and the same one must be current again for
// DetachSideContext.
int AttachSideContext(GlPanelWindow* w)
{
    // Without callbacks of its own: the panel's, which stay installed, feed
    // whichever context is current, and chained ones would feed it twice.
    if (!ImGui_ImplGlfw_InitForOpenGL(w->window, false)) return -1;
    // The pointer may already be inside the window; no enter event will come.
    ImGui_ImplGlfw_CursorEnterCallback(w->window, 1);
    return 0;
}

// The OpenGL3 backend gets no new-frame call, since it is attached to the panel's context only. It
// creates its shaders in that call, so BeginPanelFrame must have run at least once before a side
// frame is shown.
void BeginSideFrame(GlPanelWindow*)
{
    glfwPollEvents();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
}

void ShowSideFrame(GlPanelWindow* w)
{
    ImGui::Render();
    // Fetched before the switch, because GetDrawData reads from the current context.
    ImDrawData* data = ImGui::GetDrawData();
    // The renderer's shaders and the shared atlas's texture belong to the panel's context.
    ImGuiContext* side = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(w->context);
    DrawIntoBackBuffer(w, data);
    ImGui::SetCurrentContext(side);
    glfwSwapBuffers(w->window);
}

// Acts on the current context: with the panel's context current it would shut down the panel's own
// backend.
void DetachSideContext(GlPanelWindow*)
{
    ImGui_ImplGlfw_Shutdown();
}

// Goes in reverse order of opening. The renderer releases GL objects and so needs the window's GL
// context, which is why the window is destroyed after the backends. The null checks let it finish
// a partly opened window.
void ClosePanelWindow(GlPanelWindow* w)
{
    if (w->context) {
        ImGui::SetCurrentContext(w->context);
        ImGuiIO& io = ImGui::GetIO();
        if (io.BackendRendererUserData) ImGui_ImplOpenGL3_Shutdown();
        if (io.BackendPlatformUserData) ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext(w->context);
        w->context = nullptr;
    }
    if (w->window) {
        glfwDestroyWindow(w->window);
        w->window = nullptr;
    }
    glfwTerminate();
}

void ReadBackBuffer(int width, int height, unsigned char* rgba)
{
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // OpenGL returns the bottom row first, so the rows are reversed on the way out: with height 3,
    // output row 0 is copied from source row 2.
    std::vector<unsigned char> upsideDown((size_t)width * height * 4);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, upsideDown.data());
    const size_t stride = (size_t)width * 4;
    for (int y = 0; y < height; y++)
        std::copy(upsideDown.begin() + (size_t)(height - 1 - y) * stride,
                  upsideDown.begin() + (size_t)(height - y) * stride, rgba + (size_t)y * stride);
}

int SaveBackBufferPng(const char* path, int width, int height)
{
    // The cast makes the whole product size_t, so a large image does not overflow int.
    std::vector<unsigned char> rgba((size_t)width * height * 4);
    ReadBackBuffer(width, height, rgba.data());
    return stbi_write_png(path, width, height, 4, rgba.data(), width * 4) ? 0 : -1;
}
