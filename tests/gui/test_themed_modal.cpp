// The themed modal: hidden while its layout settles, then shown; fading and
// sliding in, a drag ending the slide, reopening starting over.
#include <math.h>

#include "guisource/hv_panel_theme.h"
#include "guisource/hv_themed_modal.h"
#include "guisource/hv_themed_widgets.h"
#include "tests/gui/hv_gui_test_frame.h"

namespace {

class ThemedModal : public GuiTest {
protected:
    bool openNow = false;
    bool closeNow = false;
    float fade = 0;
    float width = 300;
    bool grow = false;
    int bodies = 0;

    void Draw()
    {
        if (openNow) ImGui::OpenPopup("Settings");
        openNow = false;
        const ImVec2 size(grow ? width++ : width, 200);
        if (BeginThemedModal("Settings", ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings, &size, fade,
                             GetPanelTheme())) {
            bodies++;
            ThemedButton("Inside", nullptr, &GetPanelTheme()->primaryButton, GetPanelTheme());
            if (closeNow) ImGui::CloseCurrentPopup();
            closeNow = false;
            ImGui::EndPopup();
            if (fade > 0) ImGui::PopStyleVar();
        }
    }
    // Frames until the modal is reported visible; the frame number from 1.
    int FramesUntilVisible(int limit)
    {
        for (int i = 1; i <= limit; i++) {
            Frame([&] { Draw(); });
            const UiProbeItem* m = probe.Find("modal", "Settings");
            const UiProbeItem* inside = probe.Find("button", "Inside");
            // What the modal holds is seen exactly when the modal is.
            EXPECT_TRUE(m && inside && inside->visible == m->visible) << i;
            if (m && m->visible) return i;
        }
        return -1;
    }
    const UiProbeItem Modal() { return Item("modal", "Settings"); }
    static float Eased(float p) { return p * p * (3 - 2 * p); }
};

TEST_F(ThemedModal, SettledLayoutShowsOnThirdFrameChangingOnSeventh)
{
    openNow = true;
    EXPECT_EQ(FramesUntilVisible(10), 3);
    EXPECT_EQ(bodies, 3);  // laid out in the hidden frames too
    const UiProbeItem m = Modal();
    EXPECT_FLOAT_EQ((m.min.x + m.max.x) / 2, 400);
    EXPECT_FLOAT_EQ((m.min.y + m.max.y) / 2, 350);
    EXPECT_EQ(GImGui->StyleVarStack.Size, 0);

    closeNow = true;
    Frame([&] { Draw(); });
    Frame([&] { Draw(); });
    EXPECT_EQ(probe.Find("modal", "Settings"), nullptr);
    grow = true;
    openNow = true;
    EXPECT_EQ(FramesUntilVisible(10), 7);
}

TEST_F(ThemedModal, FadeSlidesInCapsLongFramesAndStartsOverOnReopen)
{
    fade = 0.75f;
    openNow = true;
    EXPECT_EQ(FramesUntilVisible(10), 4);
    float progress = (1.0f / 60) / fade;
    UiProbeItem m = Modal();
    EXPECT_NEAR(m.alpha, 0, 0.01);
    // The library puts windows on whole pixels.
    EXPECT_NEAR((m.min.y + m.max.y) / 2 - 350, 28 * (1 - Eased(progress)), 1.0);

    ui.SetDeltaTime(0.5f);
    Frame([&] { Draw(); });
    ui.SetDeltaTime(1.0f / 60);
    progress += 0.1f / fade;
    EXPECT_NEAR(Modal().alpha, Eased(progress), 1e-4);
    EXPECT_EQ(GImGui->StyleVarStack.Size, 0);

    Frames(60, [&] { Draw(); });
    m = Modal();
    EXPECT_FLOAT_EQ(m.alpha, 1);
    EXPECT_FLOAT_EQ((m.min.y + m.max.y) / 2, 350);

    closeNow = true;
    Frame([&] { Draw(); });
    Frame([&] { Draw(); });
    openNow = true;
    EXPECT_EQ(FramesUntilVisible(10), 4);
    EXPECT_NEAR(Modal().alpha, 0, 0.01);
}

TEST_F(ThemedModal, DraggingEndsTheSlideButNotTheFade)
{
    fade = 0.75f;
    openNow = true;
    ASSERT_EQ(FramesUntilVisible(10), 4);
    Frames(3, [&] { Draw(); });
    const UiProbeItem before = Modal();
    ASSERT_LT(before.alpha, 0.1f);
    // Press on the title bar and hold still: the window is being moved.
    ui.MoveMouse(before.min.x + 40, before.min.y + 5);
    ui.SetMouseButton(0, true);
    Frames(2, [&] { Draw(); });
    ASSERT_NE(GImGui->MovingWindow, nullptr);
    const UiProbeItem grabbed = Modal();
    Frames(10, [&] { Draw(); });
    const UiProbeItem later = Modal();
    EXPECT_FLOAT_EQ(later.min.y, grabbed.min.y);  // no more sliding
    EXPECT_GT(later.alpha, grabbed.alpha);        // still fading in
    ui.SetMouseButton(0, false);
    Frame([&] { Draw(); });
}

}  // namespace
