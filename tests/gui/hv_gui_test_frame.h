// hv_gui_test_frame.h - what the GUI tests share: a headless context with the
// panel's main window drawn around each frame's content, and the probe.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>

#include "guisource/hv_headless_ui.h"
#include "guisource/hv_ui_probe.h"

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ui.Start(800, 700), 0);
        AttachUiProbe(&probe);
    }
    void TearDown() override
    {
        AttachUiProbe(nullptr);
        ui.Stop();
    }
    // One frame with body drawn inside the panel's full-size main window.
    void Frame(const std::function<void()>& body)
    {
        ui.Frame([&] {
            probe.Clear();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(800, 700));
            ImGui::Begin("Panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            body();
            ImGui::End();
        });
    }
    void Frames(int count, const std::function<void()>& body)
    {
        for (int i = 0; i < count; i++) Frame(body);
    }
    // Clicks the centre of a rectangle: a frame pressed, a frame released.
    void ClickAt(ImVec2 min, ImVec2 max, const std::function<void()>& body)
    {
        ui.MoveMouse((min.x + max.x) / 2, (min.y + max.y) / 2);
        ui.SetMouseButton(0, true);
        Frame(body);
        ui.SetMouseButton(0, false);
        Frame(body);
    }
    const UiProbeItem& Item(const char* kind, const char* text)
    {
        const UiProbeItem* item = probe.Find(kind, text);
        static UiProbeItem missing;
        EXPECT_NE(item, nullptr) << kind << " " << text;
        return item ? *item : missing;
    }

    HeadlessUi ui;
    UiProbe probe;
};

inline bool SameColor(const ImVec4& a, const ImVec4& b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}
