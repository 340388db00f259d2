// The widget gallery drawn for real: GLFW and OpenGL 3 on a private Xvfb with
// software GL. Checks the colours that reach the screen and keeps a PNG of
// the window in the build tree.
#include <GL/gl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "guisource/hv_gl_window.h"
#include "guisource/hv_list_view.h"
#include "guisource/hv_message_box.h"
#include "guisource/hv_panel_font.h"
#include "guisource/hv_panel_icons.h"
#include "guisource/hv_panel_theme.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/hv_ui_probe.h"
#include "platform/hv_files.h"
#include "tests/support/hv_xvfb.h"

namespace {

// Draws the panel's widgets in a real OpenGL window on a private X server and compares pixels with
// fixed colours. Gallery holds the values the widgets work on and draws them all in one frame,
// with GalleryCell supplying the list's texts. The test draws eight frames while a UiProbe records
// the items: pixels are read in frame 2, before the message box opens, and the screenshot is taken
// in frame 7 with the box open. What the probe holds after the last frame is checked at the end.
const char* GalleryCell(int32_t row, int32_t column, char* out, void*)
{
    // A negative column does not stand for a cell: the answer depends only on the row, and out is
    // left untouched.
    if (column < 0) return row == 3 ? "1;1" : "0;1";
    static const char* names[] = {"Support", "Billing", "Sales", "Archive (inactive)", "Escalations"};
    // The names repeat every five rows, so row 7 gives names[2], "Sales". The literal itself is
    // returned and out is not written.
    if (column == 0) return names[row % 5];
    // The other columns are written into the caller's buffer, which must have room for 391 bytes
    // including the closing NUL; longer text is cut there.
    if (column == 1)
        snprintf(out, 391, "queue-%d@example.org, with a long address that does not fit", row);
    else
        snprintf(out, 391, "%d open", row * 7);
    return out;
}

// The widgets get pointers to these fields, so one Gallery has to live through all frames for a
// value or the box's state to carry over from one frame to the next.
struct Gallery {
    char name[64] = "Helvane";
    char password[32] = "s3cret-pass";
    char notes[256] = "Multi-line\nnotes";
    int32_t radio = 1;
    bool checked = true;
    bool unchecked = false;
    int32_t combo = 0;
    int32_t selection = 1;
    bool boxShown = false;
    bool showBox = false;

    void Draw()
    {
        PanelTheme* theme = GetPanelTheme();
        // The window starts at the origin and has the size of the back buffer, so the positions
        // the probe reports can be used directly as pixel positions.
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 700));
        ImGui::Begin("Gallery", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        const ImVec2 plain(90, 0);
        // In Dear ImGui a label that starts with ## shows no text. The centre of this button,
        // where the test reads a pixel, therefore has the fill colour and no letter.
        ThemedButton("##primary", &plain, &theme->primaryButton, theme);
        ImGui::SameLine();
        ThemedButton("Save", nullptr, &theme->primaryButton, theme);
        ImGui::SameLine();
        ThemedButton("Cancel", nullptr, &theme->secondaryButton, theme);
        ImGui::SameLine();
        ImGui::BeginDisabled();
        ThemedButton("Disabled", nullptr, &theme->secondaryButton, theme);
        ImGui::EndDisabled();
        ThemedCheckbox("Checked", &checked);
        ImGui::SameLine();
        ThemedCheckbox("Unchecked", &unchecked);
        ThemedRadioButton("Manual start", &radio, 0);
        ImGui::SameLine();
        ThemedRadioButton("Automatic start", &radio, 1);
        const char* items[] = {"MariaDB", "SQLite", "SQL Server"};
        ThemedCombo("Database", items[combo], items, 3, &combo, 3, 0);
        ThemedTextInput("Name", name, sizeof name, 0, 0, 0, "your name");
        ThemedTextInput("Password", password, sizeof password, ImGuiInputTextFlags_Password, 0, 0, nullptr);
        const ImVec2 notesSize(300, 60);
        ThemedMultilineInput("Notes", notes, sizeof notes, &notesSize, 0, nullptr, nullptr);
        DrawErrorIcon(24, 24);
        DrawInfoIcon(24, 24);
        DrawSuccessIcon(24, 24);
        DrawWarningIcon();
        ImGui::Dummy(ImVec2(1, 24));  // the icons' line
        const char* titles[] = {"Queue", "Address", "Open"};
        const int32_t widths[] = {160, 330};
        DrawListView(3, "gallery_list", 12, GalleryCell, nullptr, titles, widths, &selection, nullptr, 0, 220, 0, 0, 0,
                     nullptr);
        // The box is opened once, in the first frame that has showBox set. boxShown then stays
        // true, so later frames only draw it.
        if (!boxShown && showBox)
            ShowMessageBox("gallery_box", "Certificate saved", "The certificate was written.\nRestart the service.", 3);
        boxShown = boxShown || showBox;
        DrawMessageBox(nullptr, "gallery_box", nullptr);
        ImGui::End();
    }
};

// The colour of one pixel of an RGBA image, top row first.
std::vector<int> PixelAt(const std::vector<unsigned char>& rgba, int width, ImVec2 p)
{
    // Four bytes a pixel, rows from the top: in an 800 wide image the point (2, 1) starts at (1 *
    // 800 + 2) * 4 = 3208. Fractions are cut off, and the point must lie inside the image.
    const size_t i = ((size_t)p.y * width + (size_t)p.x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2]};
}

void ExpectColorNear(const std::vector<int>& got, int r, int g, int b, const char* what)
{
    // Each channel may be off by 12 either way, so an expected 92 accepts 80 to 104.
    EXPECT_NEAR(got[0], r, 12) << what;
    EXPECT_NEAR(got[1], g, 12) << what;
    EXPECT_NEAR(got[2], b, 12) << what;
}

TEST(GuiGallery, DrawsThemedWidgetsUnderXvfbAndKeepsAScreenshot)
{
    // Mesa's software driver keeps two small blocks that only its own globals
    // point to; unloaded at glfwTerminate, they would look leaked. Pinned.
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
    XvfbServer xvfb;
    ASSERT_EQ(StartXvfb(&xvfb, 800, 700), 0) << "Xvfb could not start";
    // GLFW and the GL driver take these settings from the environment, so they must be in place
    // before the window is opened.
    setenv("DISPLAY", xvfb.Name().c_str(), 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    GlPanelWindow window;
    const int opened = OpenPanelWindow(&window, 800, 700, "helvngui gallery");
    // A failed ASSERT_EQ leaves the test at once, so the X server is stopped before the result is
    // asserted.
    if (opened != 0) StopXvfb(&xvfb);
    ASSERT_EQ(opened, 0) << "no GLFW window with OpenGL 3 on " << xvfb.Name();
    // The panel's own face, from the bytes compiled into the program.
    ASSERT_NE(LoadPanelFont("OTFONT_REGULAR", "ivf.ttf", 16), nullptr);
    // This call sets the whole colour table, so the panel's own window colour has to be put in
    // after it.
    ImGui::StyleColorsLight();
    ImGui::GetStyle().Colors[ImGuiCol_WindowBg] = GetPanelTheme()->windowColor;

    Gallery gallery;
    UiProbe probe;
    AttachUiProbe(&probe);
    std::vector<unsigned char> rgba((size_t)800 * 700 * 4);
    const std::string folder = std::string(HV_BINARY_DIR) + "/test-output";
    CreateFolderPath(folder.c_str(), 0755);
    const std::string png = folder + "/gui_gallery.png";
    UiProbeItem primary, checked;
    // Colours are read before the message box dims the window; the kept
    // screenshot shows the box.
    for (int frame = 0; frame < 8; frame++) {
        // The probe then holds one frame only. After the loop that is frame 7, the one that also
        // shows the message box.
        probe.Clear();
        gallery.showBox = frame >= 3;
        BeginPanelFrame(&window);
        gallery.Draw();
        RenderPanelFrame(&window);
        if (frame == 2) {
            // The pixels are read before the swap, because the back buffer's content is undefined
            // afterwards.
            ReadBackBuffer(800, 700, rgba.data());
            ASSERT_TRUE(probe.Find("button", "##primary") && probe.Find("checkbox", "Checked"));
            // The items are copied, since Find returns pointers to entries that the next frame's
            // Clear removes.
            primary = *probe.Find("button", "##primary");
            checked = *probe.Find("checkbox", "Checked");
        }
        if (frame == 7) {
            ASSERT_EQ(SaveBackBufferPng(png.c_str(), 800, 700), 0);
        }
        SwapPanelWindow(&window);
    }
    // Detaching only ends the recording; the items of the last frame stay in the probe for the
    // checks below.
    AttachUiProbe(nullptr);

    const UiProbeItem* box = probe.Find("messagebox", "Certificate saved");
    const UiProbeItem* password = probe.Find("input", "Password");
    ASSERT_TRUE(box && password);
    ExpectColorNear(
        PixelAt(rgba, 800, ImVec2((primary.min.x + primary.max.x) / 2, (primary.min.y + primary.max.y) / 2)), 10, 92,
        168, "primary button");
    ExpectColorNear(PixelAt(rgba, 800, ImVec2(checked.min.x + 2, checked.min.y + 2)), 0, 120, 214, "checked box");
    EXPECT_TRUE(box->visible);
    EXPECT_EQ(password->textLength, (int)strlen(gallery.password));
    // The probe may tell how long the password is, as checked above, but not what it says. The
    // searched text is the start of the field's value, so an item that carried the password in
    // either field would match.
    for (const UiProbeItem& item : probe.items) {
        EXPECT_EQ(item.value.find("s3cret"), std::string::npos) << item.kind;
        EXPECT_EQ(item.wholeText.find("s3cret"), std::string::npos) << item.kind;
    }

    ClosePanelWindow(&window);
    StopXvfb(&xvfb);
    struct stat st;
    ASSERT_EQ(stat(png.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 1000);
    printf("Gallery screenshot: %s\n", png.c_str());
}

}  // namespace
