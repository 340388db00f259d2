// Theme record and themed widgets: colours, returns, and the global style each
// widget leaves behind.
#include <GLFW/glfw3.h>
#include <string.h>

#include "guisource/hv_panel_theme.h"
#include "guisource/hv_themed_widgets.h"
#include "guisource/hv_widget_state.h"
#include "tests/gui/hv_gui_test_frame.h"

namespace {

// The record is filled with a byte pattern between two inits. A field that InitPanelTheme does not
// set would keep the pattern and fail the byte comparison, so new fields are covered without
// naming them here.
TEST(PanelTheme, InitRestoresEveryValueAndSetsAreContiguous)
{
    PanelTheme* theme = GetPanelTheme();
    ASSERT_EQ(theme, GetPanelTheme());
    PanelTheme original;
    memcpy(&original, InitPanelTheme(), sizeof(PanelTheme));
    // The cast to void* tells the compiler that overwriting a type with constructors is intended.
    memset(static_cast<void*>(theme), 0x5a, sizeof(PanelTheme));
    EXPECT_EQ(InitPanelTheme(), theme);
    EXPECT_EQ(memcmp(&original, theme, sizeof(PanelTheme)), 0);
    EXPECT_FLOAT_EQ(theme->scale, 1);
    EXPECT_FLOAT_EQ(theme->modalSlide, 28);
    EXPECT_FLOAT_EQ(theme->buttonPadding.y, 6);
    EXPECT_TRUE(SameColor(theme->primaryButton.button, ImVec4(0.04f, 0.36f, 0.66f, 1)));
    EXPECT_TRUE(SameColor(theme->secondaryButton.border, ImVec4(0.76f, 0.80f, 0.85f, 1)));
    EXPECT_TRUE(SameColor(theme->popupColor, ImVec4(1, 1, 1, 1)));
    // A set is read as five colours in a row.
    const ImVec4* primary = &theme->primaryButton.button;
    // With five colours to a set, primary[4] is the last of the primary set and primary[5] the
    // first of the secondary one. Reordering the fields or putting one between the sets breaks
    // code that reads a set as an array.
    EXPECT_EQ(sizeof(ButtonColorSet), 5 * sizeof(ImVec4));
    EXPECT_TRUE(SameColor(primary[4], ImVec4(1, 1, 1, 1)));
    EXPECT_TRUE(SameColor(primary[5], theme->secondaryButton.button));
}

TEST(NamedWidgetState, CreatedWithDefaultsFoundAgainAndKeptInCreationOrder)
{
    // The list belongs to the whole process and may already hold states from other tests, so its
    // tail is found first. The new state must follow that tail, or be the first if the list was
    // empty.
    NamedWidgetState* last = nullptr;
    for (NamedWidgetState* s = FirstNamedWidgetState(); s; s = s->nextCreated) last = s;
    // b is created before a, so a list sorted by name would fail the order check below.
    NamedWidgetState* b = FindNamedWidgetState("state_b");
    NamedWidgetState* a = FindNamedWidgetState("state_a");
    ASSERT_NE(a, b);
    EXPECT_EQ(FindNamedWidgetState("state_b"), b);
    EXPECT_EQ(last ? last->nextCreated : FirstNamedWidgetState(), b);
    EXPECT_EQ(b->nextCreated, a);
    EXPECT_STREQ(a->idText, "state_a");
    EXPECT_TRUE(a->firstUse);
    EXPECT_EQ(a->remembered, 0);
    EXPECT_FALSE(a->focused);
    EXPECT_FALSE(a->noSelection);
    EXPECT_EQ(a->selectedRow, -1);
    EXPECT_EQ(a->open, 0);
    EXPECT_EQ(a->iconKind, 1);
    EXPECT_EQ(a->buttonSet, 1);
    EXPECT_STREQ(a->text, "");
    EXPECT_STREQ(a->title, "");
    // A null name is allowed and still yields a state, so callers get something they can use.
    EXPECT_NE(FindNamedWidgetState(nullptr), nullptr);
}

class ThemedWidgets : public GuiTest {};

// True when the draw list holds a filled shape of exactly that colour.
bool DrawListHasColor(ImDrawList* list, ImVec4 color)
{
    // Vertices hold packed 8-bit channels, so the wanted colour is packed the same way and
    // compared exactly. One matching vertex is enough.
    const ImU32 want = ImGui::ColorConvertFloat4ToU32(color);
    for (const ImDrawVert& v : list->VtxBuffer)
        if (v.col == want) return true;
    return false;
}

TEST_F(ThemedWidgets, ButtonDrawsPrimaryFillAndDisabledNeverClicks)
{
    PanelTheme* theme = InitPanelTheme();
    int clicks = 0, disabledClicks = 0;
    ImDrawList* list = nullptr;
    auto body = [&] {
        // The return value is added up over all frames that run the body, so a button that
        // reported one click twice would give 2.
        clicks += ThemedButton("Save", nullptr, &theme->primaryButton, theme);
        ImGui::BeginDisabled();
        disabledClicks += ThemedButton("Apply", nullptr, &theme->primaryButton, theme);
        ImGui::EndDisabled();
        // Taken inside the body because the current window, and so its draw list, is known only
        // while the frame is being built.
        list = ImGui::GetWindowDrawList();
    };
    Frame(body);
    EXPECT_TRUE(DrawListHasColor(list, ImVec4(0.04f, 0.36f, 0.66f, 1)));
    const UiProbeItem save = Item("button", "Save");
    const UiProbeItem apply = Item("button", "Apply");
    EXPECT_TRUE(save.enabled);
    EXPECT_FALSE(apply.enabled);
    // Button height is the font size plus twice the padding.
    EXPECT_FLOAT_EQ(save.max.y - save.min.y, ImGui::GetFontSize() + 12);
    // Both buttons get the same click, so the disabled one is shown to ignore a real press and not
    // just to look grey.
    ClickAt(save.min, save.max, body);
    ClickAt(apply.min, apply.max, body);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(disabledClicks, 0);
    // Empty stacks show that each style push inside the widget was popped again. One left over
    // would change whatever is drawn next.
    EXPECT_EQ(GImGui->StyleVarStack.Size, 0);
    EXPECT_EQ(GImGui->ColorStack.Size, 0);
}

TEST_F(ThemedWidgets, ComboReportsOpenFramesAndTakesClicks)
{
    const char* items[] = {"Alpha", "Beta", "Gamma"};
    // 7 is outside a list of no entries, so the check at the end shows that an empty combo leaves
    // the caller's index alone.
    int index = 0, emptyIndex = 7;
    int opens = 0, emptyOpens = 0;
    ImDrawList* list = nullptr;
    auto body = [&] {
        list = ImGui::GetWindowDrawList();
        opens += ThemedCombo("Queue", items[index], items, 3, &index, 3, 0);
        emptyOpens += ThemedCombo("Empty", "", items, 0, &emptyIndex, 0, 0);
    };
    Frame(body);
    UiProbeItem field = Item("combo", "Queue");
    EXPECT_FALSE(field.open);
    // The chevron's two lines end at (r - 28, y) and (r - 12, y).
    const float r = field.max.x, y = field.min.y + (field.max.y - field.min.y - 8) / 2;
    // Looks for a vertex within 2.5 pixels of the point, since a line with thickness and smoothing
    // has its vertices beside the end point and not on it. The chevron is 8 high and centred: in a
    // field 28 high it starts 10 below the top.
    auto near = [&](float x, float yy) {
        for (const ImDrawVert& v : list->VtxBuffer)
            if (fabsf(v.pos.x - x) < 2.5f && fabsf(v.pos.y - yy) < 2.5f) return true;
        return false;
    };
    EXPECT_TRUE(near(r - 28, y));
    EXPECT_TRUE(near(r - 12, y));
    EXPECT_TRUE(near(r - 20, y + 8));

    ClickAt(field.min, field.max, body);
    EXPECT_EQ(opens, 1);
    // The click gave one open frame and these give three more, hence 4. Callers can use the result
    // as a sign that the list is showing.
    Frames(3, body);
    EXPECT_EQ(opens, 4);  // 1 in every frame the list is open
    const UiProbeItem gamma = Item("item", "Gamma");
    ClickAt(gamma.min, gamma.max, body);
    EXPECT_EQ(index, 2);
    // One more frame is drawn so that the probe reports the field after the list has closed.
    Frame(body);
    EXPECT_FALSE(Item("combo", "Queue").open);

    const UiProbeItem empty = Item("combo", "Empty");
    ClickAt(empty.min, empty.max, body);
    Frame(body);
    EXPECT_TRUE(Item("combo", "Empty").open);
    // The list does open, but it has no entries, even though the array passed in holds Alpha.
    EXPECT_EQ(probe.Find("item", "Alpha"), nullptr);
    EXPECT_EQ(emptyIndex, 7);
}

TEST_F(ThemedWidgets, RadioAndCheckboxClicks)
{
    int32_t value = 1;
    bool flag = false;
    int radioClicks = 0, toggles = 0;
    ImDrawList* list = nullptr;
    auto body = [&] {
        list = ImGui::GetWindowDrawList();
        radioClicks += ThemedRadioButton("One", &value, 1);
        radioClicks += ThemedRadioButton("Two", &value, 2);
        toggles += ThemedCheckbox("Enabled", &flag);
    };
    Frame(body);
    EXPECT_TRUE(Item("radio", "One").checked);
    const UiProbeItem one = Item("radio", "One");
    // The area is cut to the left 10 pixels so that the click falls on the circle and not on the
    // label.
    ClickAt(one.min, ImVec2(one.min.x + 10, one.max.y), body);
    // Clicking the option already chosen still counts as a click, though the value stays 1.
    // Callers that want changes only must compare the value.
    EXPECT_EQ(radioClicks, 1);
    EXPECT_EQ(value, 1);
    const UiProbeItem two = Item("radio", "Two");
    ClickAt(two.min, ImVec2(two.min.x + 10, two.max.y), body);
    EXPECT_EQ(value, 2);

    const UiProbeItem box = Item("checkbox", "Enabled");
    ClickAt(box.min, ImVec2(box.min.x + 8, box.max.y), body);
    EXPECT_TRUE(flag);
    EXPECT_EQ(toggles, 1);
    // A set box is filled blue with a white tick; a clear one has no blue.
    auto onlyBox = [&] {
        list = ImGui::GetWindowDrawList();
        ThemedCheckbox("Enabled", &flag);
    };
    // The checkbox is drawn alone from here on, so a blue or white vertex cannot come from the
    // radio buttons.
    Frame(onlyBox);
    EXPECT_TRUE(Item("checkbox", "Enabled").checked);
    EXPECT_TRUE(DrawListHasColor(list, ImVec4(0, 0.47f, 0.84f, 1)));
    EXPECT_TRUE(DrawListHasColor(list, ImVec4(1, 1, 1, 1)));
    flag = false;
    Frame(onlyBox);
    EXPECT_FALSE(DrawListHasColor(list, ImVec4(0, 0.47f, 0.84f, 1)));
}

// What the global style should be after one widget. A negative padding, rounding or border means
// that the widget leaves it as it was, and colours not listed must be unchanged too.
struct StyleAfter {
    const char* widget;
    ImVec2 padding;
    float rounding;
    float border;  // < 0: as before the widget
    std::vector<std::pair<ImGuiCol, ImVec4>> colors;
};

// Some widgets write to the global style and leave it changed, so what is drawn after them depends
// on it. The table fixes those lasting effects, and a change to a widget's styling has to be
// matched here.
TEST_F(ThemedWidgets, GlobalStyleAfterEachWidgetIsAsDocumented)
{
    const ImVec4 white(1, 1, 1, 1);
    const StyleAfter table[] = {
        {"multiline",
         ImVec2(12, 8),
         4,
         0,
         {{ImGuiCol_FrameBg, white},
          {ImGuiCol_FrameBgHovered, ImVec4(0.97f, 0.97f, 0.97f, 1)},
          {ImGuiCol_FrameBgActive, ImVec4(0.96f, 0.96f, 0.96f, 1)},
          {ImGuiCol_TextSelectedBg, ImVec4(0.73f, 0.87f, 0.98f, 1)}}},
        {"combo",
         ImVec2(8, 6),
         2,
         -1,
         {{ImGuiCol_FrameBg, white},
          {ImGuiCol_FrameBgHovered, ImVec4(0.97f, 0.97f, 0.97f, 1)},
          {ImGuiCol_PopupBg, white},
          {ImGuiCol_Border, ImVec4(0.75f, 0.75f, 0.75f, 1)},
          {ImGuiCol_Header, ImVec4(0.75f, 0.82f, 0.89f, 1)},
          {ImGuiCol_HeaderHovered, ImVec4(0.85f, 0.89f, 0.94f, 1)}}},
        {"radio",
         ImVec2(-1, -1),
         -1,
         -1,
         {{ImGuiCol_FrameBg, white},
          {ImGuiCol_FrameBgHovered, ImVec4(0.92f, 0.95f, 0.98f, 1)},
          {ImGuiCol_Border, ImVec4(0.4f, 0.4f, 0.4f, 1)},
          {ImGuiCol_CheckMark, ImVec4(0, 0, 0, 0)}}},
        {"checkbox",
         ImVec2(-1, -1),
         2,
         1,
         {{ImGuiCol_FrameBg, white},
          {ImGuiCol_FrameBgHovered, ImVec4(0.97f, 0.97f, 0.97f, 1)},
          {ImGuiCol_FrameBgActive, ImVec4(0, 0.47f, 0.84f, 1)},
          {ImGuiCol_CheckMark, white},
          {ImGuiCol_Border, ImVec4(0.4f, 0.4f, 0.4f, 1)}}},
        {"text", ImVec2(-1, -1), -1, -1, {}},
    };
    for (const StyleAfter& row : table) {
        SCOPED_TRACE(row.widget);
        // Each row starts again from the dark colours and from sizes 3, 7 and 5, none of which is
        // an expected value in the table. A widget that fails to write its own value is therefore
        // noticed, and nothing carries over from the row before.
        ImGui::StyleColorsDark();
        ImGuiStyle& style = ImGui::GetStyle();
        style.FramePadding = ImVec2(3, 3);
        style.FrameRounding = 7;
        style.FrameBorderSize = 5;
        // A full copy, since style is a reference to the live record that the widget is about to
        // change.
        const ImGuiStyle before = style;
        char buffer[32] = "text";
        int32_t value = 0;
        bool flag = true;
        const char* items[] = {"a"};
        int32_t index = 0;
        Frame([&] {
            const std::string w = row.widget;
            if (w == "multiline")
                ThemedMultilineInput("##m", buffer, sizeof buffer, nullptr, 0, nullptr, nullptr);
            else if (w == "combo")
                ThemedCombo("##c", "a", items, 1, &index, 1, 0);
            else if (w == "radio")
                ThemedRadioButton("##r", &value, 0);
            else if (w == "checkbox")
                ThemedCheckbox("##k", &flag);
            else
                ThemedTextInput("##t", buffer, sizeof buffer, 0, 0, 0, "hint");
        });
        // For the radio row the padding is negative, so 3 by 3 is expected as before; for the
        // combo row it is 8 by 6.
        const ImVec2 padding = row.padding.x < 0 ? before.FramePadding : row.padding;
        EXPECT_EQ(style.FramePadding.x, padding.x);
        EXPECT_EQ(style.FramePadding.y, padding.y);
        EXPECT_EQ(style.FrameRounding, row.rounding < 0 ? before.FrameRounding : row.rounding);
        EXPECT_EQ(style.FrameBorderSize, row.border < 0 ? before.FrameBorderSize : row.border);
        // Goes through the whole colour table, so a widget that changes a colour missing from its
        // row fails as well.
        for (int c = 0; c < ImGuiCol_COUNT; c++) {
            ImVec4 want = before.Colors[c];
            for (const auto& set : row.colors)
                if (set.first == c) want = set.second;
            EXPECT_TRUE(SameColor(style.Colors[c], want)) << ImGui::GetStyleColorName(c);
        }
        if (std::string(row.widget) == "combo") {
            EXPECT_EQ(style.PopupRounding, 2);
            EXPECT_EQ(style.PopupBorderSize, 1);
        }
        // The lasting changes must be written to the style itself. A push left on the stack would
        // show the same values but fail here.
        EXPECT_EQ(GImGui->StyleVarStack.Size, 0);
        EXPECT_EQ(GImGui->ColorStack.Size, 0);
    }
}

TEST_F(ThemedWidgets, TextInputTypesAndPasswordNeverReported)
{
    // Room for seven characters and the terminator: of the eleven typed below, the first seven are
    // kept.
    char name[8] = "";
    char secret[32] = "";
    int edits = 0;
    auto body = [&] {
        edits += ThemedTextInput("Name", name, sizeof name, 0, 0, 0, "your name");
        ThemedTextInput("Password", secret, sizeof secret, ImGuiInputTextFlags_Password, 0, 0, nullptr);
    };
    Frame(body);
    const UiProbeItem field = Item("input", "Name");
    ClickAt(field.min, field.max, body);
    ui.TypeText("abcdefghijk");
    Frame(body);
    EXPECT_STREQ(name, "abcdefg");  // never more than the capacity minus one
    // Typed characters may be taken in over one frame or several, so only a lower bound is
    // certain.
    EXPECT_GE(edits, 1);
    const UiProbeItem pw = Item("input", "Password");
    ClickAt(pw.min, pw.max, body);
    ui.TypeText("hunter2secret");
    Frame(body);
    Frame(body);
    EXPECT_STREQ(secret, "hunter2secret");
    const UiProbeItem report = Item("input", "Password");
    // The probe may tell how long the password is, here 13 characters, but not what it says.
    EXPECT_EQ(report.textLength, 13);
    // Searches each reported item and not just the password field, and for the first part of the
    // text only, so a shortened copy is found too.
    for (const UiProbeItem& item : probe.items) {
        EXPECT_EQ(item.value.find("hunter2"), std::string::npos);
        EXPECT_EQ(item.wholeText.find("hunter2"), std::string::npos);
        EXPECT_EQ(item.label.find("hunter2"), std::string::npos);
    }
}

}  // namespace
