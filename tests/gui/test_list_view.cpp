// The list view: keyboard selection, the caller's selection variable, keeping
// the selected row in view, cut cells with their tooltip, row styles, clicks.
#include <GLFW/glfw3.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "guisource/hv_list_view.h"
#include "tests/gui/hv_gui_test_frame.h"

namespace {

// Draws a three-column list frame by frame through a simulated window and compares what the probe
// recorded with the expected rows, cells and selection. The fixture owns the row texts and the
// selection variable; DrawListView fetches texts and row styles back through the Cell callback and
// writes the selection into the fixture. That callback also records column widths and the draw
// list, which later checks measure against. A test has to draw a frame after changing data,
// selection or input, because the probe, the selection and the recorded values change only while
// drawing.
struct ListData {
    std::vector<std::vector<std::string>> cells;  // row, then column
    std::vector<std::string> styles;
    float availSeen[4] = {};  // content width of each column, seen by the callback
    ImDrawList* drawList = nullptr;
};

// Serves two kinds of request: a negative column asks for the row's style, another column for its
// text. Rows beyond the styles vector get "0;1", so a test that sets no styles gets plain one-line
// rows. Text is copied into the caller's buffer, at most 390 bytes plus the terminator.
const char* Cell(int32_t row, int32_t column, char* out, void* context)
{
    ListData* data = static_cast<ListData*>(context);
    if (column < 0) return row < (int32_t)data->styles.size() ? data->styles[row].c_str() : "0;1";
    data->availSeen[column] = ImGui::GetContentRegionAvail().x;
    // Kept so a test can search the vertices after the frame; the list belongs to ImGui and is
    // filled anew with each frame.
    data->drawList = ImGui::GetWindowDrawList();
    snprintf(out, 391, "%s", data->cells[row][column].c_str());
    return out;
}

class ListView : public GuiTest {
protected:
    ListData data;
    // The list both reads and writes this variable; -1 means that no row is selected.
    int32_t selection = -1;
    const char* titles[3] = {"Name", "Address", "Note"};
    int32_t widths[2] = {120, 120};

    void Rows(int count)
    {
        data.cells.clear();
        for (int i = 0; i < count; i++)
            data.cells.push_back({"Row " + std::to_string(i), "a" + std::to_string(i), "n"});
    }
    void Draw()
    {
        // The name "lv" is the prefix of the probe names, so row 1 is found as "lv/1" and its
        // middle cell as "lv/1,1".
        DrawListView(3, "lv", (int32_t)data.cells.size(), Cell, &data, titles, widths, &selection, nullptr, 600, 300, 0,
                     0, 0, nullptr);
    }
    void DrawFrame()
    {
        Frame([&] { Draw(); });
    }
    void Press(int key)
    {
        ui.PressKey(key);
        DrawFrame();
    }
    UiProbeItem Row(int i) { return Item("row", ("lv/" + std::to_string(i)).c_str()); }
    UiProbeItem CellItem(int r, int c)
    {
        return Item("cell", ("lv/" + std::to_string(r) + "," + std::to_string(c)).c_str());
    }
};

TEST_F(ListView, ArrowKeysMoveTheSelection)
{
    Rows(3);
    DrawFrame();
    const UiProbeItem row1 = Row(1);
    // The click selects row 1 and also gives the list the keyboard, which the key steps below
    // depend on.
    ClickAt(row1.min, row1.max, [&] { Draw(); });
    ASSERT_EQ(selection, 1);
    // Clearing the selection from outside must not take the keyboard away: the next Down has to
    // start at row 0.
    selection = -1;
    DrawFrame();
    EXPECT_EQ(selection, -1);
    // With three rows the selection moves between -1 and 2 and stops at both ends. Down from -1
    // gives 0, Up returns to -1 and a second Up stays there; three Downs reach 2 and a fourth
    // changes nothing.
    const struct {
        int key;
        int32_t expected;
    } steps[] = {{GLFW_KEY_DOWN, 0}, {GLFW_KEY_UP, -1},  {GLFW_KEY_UP, -1}, {GLFW_KEY_DOWN, 0},
                 {GLFW_KEY_DOWN, 1}, {GLFW_KEY_DOWN, 2}, {GLFW_KEY_DOWN, 2}};
    for (const auto& step : steps) {
        Press(step.key);
        EXPECT_EQ(selection, step.expected) << step.key;
    }
    // A click elsewhere takes the keys away.
    ui.MoveMouse(700, 650);
    // Press and release are drawn in separate frames so that ImGui sees both changes of the
    // button.
    ui.SetMouseButton(0, true);
    DrawFrame();
    ui.SetMouseButton(0, false);
    DrawFrame();
    Press(GLFW_KEY_UP);
    // Had the list still taken keys, Up would have moved the selection from 2 to 1.
    EXPECT_EQ(selection, 2);
}

TEST_F(ListView, CallerSelectionOutOfRangeIgnoredMinusOneClears)
{
    Rows(3);
    selection = 1;
    DrawFrame();
    EXPECT_TRUE(Row(1).selected);
    // Valid rows are 0 to 2, so 5 is refused and the list writes its last selection, 1, back into
    // the caller's variable.
    selection = 5;
    DrawFrame();
    EXPECT_EQ(selection, 1);
    EXPECT_TRUE(Row(1).selected);
    selection = -1;
    DrawFrame();
    EXPECT_EQ(selection, -1);
    EXPECT_FALSE(Row(1).selected);
}

TEST_F(ListView, WheelScrollingTheSelectedRowAwayBringsItBack)
{
    Rows(60);
    selection = 1;
    DrawFrame();
    DrawFrame();
    const UiProbeItem before = Row(1);
    // Taken before scrolling, the top of row 0 marks the upper edge of the view and serves as the
    // reference for row 1 below.
    const UiProbeItem first = Row(0);
    ui.MoveMouse((before.min.x + before.max.x) / 2, before.max.y);
    ui.Wheel(-10);
    DrawFrame();
    EXPECT_LT(Row(1).min.y, first.min.y);  // scrolled above the top
    // Bringing the row back takes one frame more: the wheel frame still shows it scrolled away,
    // and this one corrects it.
    DrawFrame();
    EXPECT_GE(Row(1).min.y, first.min.y);
    EXPECT_TRUE(Row(1).visible);
}

TEST_F(ListView, CutCellShowsLongestPrefixAndTooltipAfterDelay)
{
    Rows(3);
    data.cells[0][1] = "The quick brown fox jumps over the lazy dog";
    DrawFrame();
    DrawFrame();  // column widths settle in the table's first frame
    const UiProbeItem cut = CellItem(0, 1);
    ASSERT_GE(cut.value.size(), 4u);
    // Removes the three dots, leaving the part of the text that was kept.
    const std::string prefix = cut.value.substr(0, cut.value.size() - 3);
    EXPECT_EQ(cut.value.substr(prefix.size()), "...");
    EXPECT_EQ(cut.wholeText, data.cells[0][1]);
    const float avail = data.availSeen[1];
    const float ellipsis = ceilf(ImGui::CalcTextSize("...").x);
    EXPECT_LE(ceilf(ImGui::CalcTextSize(prefix.c_str()).x), avail - ellipsis);
    // One character more than was kept must no longer fit beside the dots. Together with the check
    // above, this proves that the prefix is the longest possible one.
    const std::string longer = data.cells[0][1].substr(0, prefix.size() + 1);
    EXPECT_GT(ceilf(ImGui::CalcTextSize(longer.c_str()).x), avail - ellipsis);
    EXPECT_EQ(CellItem(1, 1).value, "a1");

    auto tooltipShown = [] {
        // The window does not exist before the first tooltip and stays in ImGui's list afterwards,
        // so both its presence and its Active flag are needed to tell whether it is showing now.
        ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
        return tip && tip->Active;
    };
    ui.MoveMouse((cut.min.x + cut.max.x) / 2, (cut.min.y + cut.max.y) / 2);
    int shownAt = -1;
    for (int frame = 1; frame <= 20 && shownAt < 0; frame++) {
        DrawFrame();
        if (tooltipShown()) shownAt = frame;
    }
    // The delay is 0.15 * 60 = 9 frames after the first hovered one, hence frame 10.
    EXPECT_EQ(shownAt, 10);  // 0.15 s at 60 frames a second, counted from the first hovered frame
    const UiProbeItem fits = CellItem(1, 1);
    ui.MoveMouse((fits.min.x + fits.max.x) / 2, (fits.min.y + fits.max.y) / 2);
    for (int frame = 0; frame < 20; frame++) {
        DrawFrame();
        EXPECT_FALSE(tooltipShown());
    }
}

TEST_F(ListView, RowStyleInactiveThreeLines)
{
    Rows(3);
    // Row 1 is the special one: "1;3" makes it inactive, drawn at 0.4 alpha, and three lines high.
    data.styles = {"0;1", "1;3", ""};
    data.cells[1][0] = "one\ntwo\nthree";
    DrawFrame();
    const float fs = ImGui::GetFontSize();
    const UiProbeItem row = Row(1);
    EXPECT_FALSE(row.enabled);
    EXPECT_FLOAT_EQ(row.alpha, 0.4f);
    EXPECT_FLOAT_EQ(Row(0).alpha, 1.0f);
    // Three font heights plus 16 pixels for the row; a font size of 16 would give 64.
    EXPECT_FLOAT_EQ(row.max.y - row.min.y, 3 * fs + 16);
    EXPECT_EQ(CellItem(1, 0).value, "one\ntwo\nthree");
    // The next row starts below all three lines.
    EXPECT_NEAR(Row(2).min.y - row.min.y, 3 * fs + 16, 0.5);
    // An inactive row can still be selected.
    ClickAt(row.min, row.max, [&] { Draw(); });
    EXPECT_EQ(selection, 1);
}

TEST_F(ListView, ClickingTheSelectedRowKeepsItAndItsBar)
{
    Rows(3);
    DrawFrame();
    const UiProbeItem row = Row(2);
    const ImU32 bar = ImGui::ColorConvertFloat4ToU32(ImVec4(0, 0.47f, 0.84f, 1));
    // Looks for a vertex in the bar's colour 3 pixels below the row's top and at least 5 pixels in
    // from its left edge. The small tolerance absorbs float rounding.
    auto barDrawnAt = [&](float y0) {
        for (const ImDrawVert& v : data.drawList->VtxBuffer)
            if (v.col == bar && fabsf(v.pos.y - (y0 + 3)) < 0.01f && v.pos.x >= row.min.x + 5 - 0.01f) return true;
        return false;
    };
    // The first click selects the row; the second lands on the selected row and must not toggle it
    // off.
    for (int click = 0; click < 2; click++) {
        ui.MoveMouse((row.min.x + row.max.x) / 2, (row.min.y + row.max.y) / 2);
        ui.SetMouseButton(0, true);
        DrawFrame();
        ui.SetMouseButton(0, false);
        DrawFrame();  // the click lands in this frame
        EXPECT_EQ(selection, 2);
        EXPECT_TRUE(Row(2).selected);
        EXPECT_TRUE(barDrawnAt(row.min.y));
    }
    // A style or colour pushed while drawing and not popped again would remain on these stacks and
    // leak into whatever is drawn next.
    EXPECT_EQ(GImGui->StyleVarStack.Size, 0);
    EXPECT_EQ(GImGui->ColorStack.Size, 0);
}

TEST_F(ListView, DisabledAndDisplayOnlyListsTakeNoClicks)
{
    Rows(3);
    // Mode 0 sets one flag and mode 1 another, each under its own list name so that neither run
    // inherits the state of the other.
    for (int mode = 0; mode < 2; mode++) {
        auto draw = [&] {
            DrawListView(3, mode ? "lv_off" : "lv_show", 3, Cell, &data, nullptr, nullptr, &selection, nullptr, 0, 200,
                         mode == 0, 1, mode == 1, nullptr);
        };
        selection = -1;
        Frame(draw);
        const UiProbeItem* row = probe.Find("row", mode ? "lv_off/1" : "lv_show/1");
        ASSERT_NE(row, nullptr);
        // ClickAt draws further frames, so the position is copied rather than read through a
        // pointer into the probe's records.
        const UiProbeItem copy = *row;
        ClickAt(copy.min, copy.max, draw);
        EXPECT_EQ(selection, -1);
    }
}

}  // namespace
