// hv_headless_ui.h - a Dear ImGui context without any backend, for tests and
// the script runner: a fixed display, a fixed frame time, a built font atlas,
// the key map the GLFW backend fills, and input written between frames.
#pragma once

#include <imgui.h>

#include <functional>

class HeadlessUi {
public:
    // Creates and makes current a context of width x height; 0 on success.
    int Start(float width = 800, float height = 700);
    // Destroys the context (safe to call twice).
    void Stop();
    ~HeadlessUi() { Stop(); }

    // One frame: NewFrame, draw(), Render. Key presses and the wheel written
    // before it last for this frame only; buttons and the mouse stay.
    void Frame(const std::function<void()>& draw);
    // The same for another context (made current and left current), which
    // PrepareContext has set up; the input calls below write into whichever
    // context is current.
    void FrameOf(ImGuiContext* context, const std::function<void()>& draw);
    // Gives the current context what Start gives this one's: the display
    // size, the time step and the key map.
    void PrepareContext(float width, float height);
    // Runs count frames of draw.
    void Frames(int count, const std::function<void()>& draw);

    void SetDeltaTime(float seconds) { deltaTime_ = seconds; }
    void MoveMouse(float x, float y);
    void SetMouseButton(int button, bool down);
    // Presses a key (a GLFW key code) for the next frame, released after it.
    void PressKey(int glfwKey);
    void HoldKey(int glfwKey, bool down);
    void Wheel(float lines);
    // Mouse to (x, y), a frame with the button down, a frame with it up.
    void Click(float x, float y, const std::function<void()>& draw);
    void TypeText(const char* utf8);

    ImGuiContext* context() const { return context_; }

private:
    ImGuiContext* context_ = nullptr;
    float deltaTime_ = 1.0f / 60.0f;
    int pressed_[16] = {};
    int pressedCount_ = 0;
};
