// hv_headless_ui.cpp - frames without a window: the context gets what a
// platform backend would give it (display size, time step, key map, input).
#include "guisource/hv_headless_ui.h"

#include <GLFW/glfw3.h>

// The same native key codes the GLFW backend writes into KeysDown.
static void FillGlfwKeyMap(ImGuiIO& io)
{
    // KeyMap tells the library which KeysDown index stands for each of its named keys. With it,
    // PressKey(GLFW_KEY_TAB) reaches widgets that ask for ImGuiKey_Tab; a library key left out of
    // the map does not respond.
    io.KeyMap[ImGuiKey_Tab] = GLFW_KEY_TAB;
    io.KeyMap[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
    io.KeyMap[ImGuiKey_RightArrow] = GLFW_KEY_RIGHT;
    io.KeyMap[ImGuiKey_UpArrow] = GLFW_KEY_UP;
    io.KeyMap[ImGuiKey_DownArrow] = GLFW_KEY_DOWN;
    io.KeyMap[ImGuiKey_PageUp] = GLFW_KEY_PAGE_UP;
    io.KeyMap[ImGuiKey_PageDown] = GLFW_KEY_PAGE_DOWN;
    io.KeyMap[ImGuiKey_Home] = GLFW_KEY_HOME;
    io.KeyMap[ImGuiKey_End] = GLFW_KEY_END;
    io.KeyMap[ImGuiKey_Insert] = GLFW_KEY_INSERT;
    io.KeyMap[ImGuiKey_Delete] = GLFW_KEY_DELETE;
    io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
    io.KeyMap[ImGuiKey_Space] = GLFW_KEY_SPACE;
    io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
    io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
    io.KeyMap[ImGuiKey_KeyPadEnter] = GLFW_KEY_KP_ENTER;
    io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
    io.KeyMap[ImGuiKey_C] = GLFW_KEY_C;
    io.KeyMap[ImGuiKey_V] = GLFW_KEY_V;
    io.KeyMap[ImGuiKey_X] = GLFW_KEY_X;
    io.KeyMap[ImGuiKey_Y] = GLFW_KEY_Y;
    io.KeyMap[ImGuiKey_Z] = GLFW_KEY_Z;
}

int HeadlessUi::Start(float width, float height)
{
    // Lets Start be called again: the earlier context is destroyed before a new one replaces it.
    Stop();
    context_ = ImGui::CreateContext();
    if (!context_) return -1;
    ImGui::SetCurrentContext(context_);
    PrepareContext(width, height);
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // NewFrame requires a built font atlas, and there is no renderer backend to build it. Asking
    // for the pixels builds it; the pixels are used only as a success check.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    return pixels ? 0 : -1;
}

void HeadlessUi::Stop()
{
    if (!context_) return;
    ImGui::DestroyContext(context_);
    context_ = nullptr;
}

// Works on the current context, not on context_, so a second context has to be made current before
// the call.
void HeadlessUi::PrepareContext(float width, float height)
{
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing is written next to the test
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(width, height);
    io.DeltaTime = deltaTime_;
    FillGlfwKeyMap(io);
}

// Needs a successful Start, and leaves context_ current, so input written afterwards goes to it.
void HeadlessUi::Frame(const std::function<void()>& draw)
{
    FrameOf(context_, draw);
}

void HeadlessUi::FrameOf(ImGuiContext* context, const std::function<void()>& draw)
{
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    // Set again for each frame, so SetDeltaTime takes effect from the next one.
    io.DeltaTime = deltaTime_;
    // A font added after Start needs the atlas rebuilt before the frame.
    if (!io.Fonts->IsBuilt()) {
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ImGui::NewFrame();
    draw();
    ImGui::Render();
    // Keys are released only after Render, so the whole frame sees them down and the next NewFrame
    // sees them up.
    for (int i = 0; i < pressedCount_; i++) io.KeysDown[pressed_[i]] = false;
    pressedCount_ = 0;
    io.MouseWheel = 0;
}

void HeadlessUi::Frames(int count, const std::function<void()>& draw)
{
    for (int i = 0; i < count; i++) Frame(draw);
}

void HeadlessUi::MoveMouse(float x, float y)
{
    ImGui::GetIO().MousePos = ImVec2(x, y);
}

// The index is not checked and must lie within the library's MouseDown array; 0 is the left
// button.
void HeadlessUi::SetMouseButton(int button, bool down)
{
    ImGui::GetIO().MouseDown[button] = down;
}

// Codes outside 0 to 511, and presses beyond the sixteenth before a frame, are dropped silently. A
// negative duration marks the key as up, so NewFrame starts it at 0 and two presses in consecutive
// frames count as two.
void HeadlessUi::PressKey(int glfwKey)
{
    if (glfwKey < 0 || glfwKey >= 512 || pressedCount_ >= 16) return;
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[glfwKey] = true;
    // Counts as a new press even when the same key was down in the last frame.
    io.KeysDownDuration[glfwKey] = -1.0f;
    pressed_[pressedCount_++] = glfwKey;
}

// Stays down across frames until called with false. A PressKey of the same key also ends the hold,
// because its release clears the same flag.
void HeadlessUi::HoldKey(int glfwKey, bool down)
{
    if (glfwKey >= 0 && glfwKey < 512) ImGui::GetIO().KeysDown[glfwKey] = down;
}

// Calls add up until the next frame: 1 and then 2 scroll by 3.
void HeadlessUi::Wheel(float lines)
{
    ImGui::GetIO().MouseWheel += lines;
}

// Two frames are needed because the library samples the button state once per frame; down and up
// before a single frame would go unnoticed. draw therefore runs twice.
void HeadlessUi::Click(float x, float y, const std::function<void()>& draw)
{
    MoveMouse(x, y);
    SetMouseButton(0, true);
    Frame(draw);
    SetMouseButton(0, false);
    Frame(draw);
}

// The characters wait for the next frame, where an active text field takes them; they are not kept
// for later frames.
void HeadlessUi::TypeText(const char* utf8)
{
    ImGui::GetIO().AddInputCharactersUTF8(utf8);
}
