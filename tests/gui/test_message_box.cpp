// The message box: how Ok and Yes/No boxes are answered by keys and buttons,
// when keys are left alone, and where the text and separator go.
#include <GLFW/glfw3.h>
#include <math.h>
#include <string.h>

#include "guisource/hv_message_box.h"
#include "guisource/hv_widget_state.h"
#include "tests/gui/hv_gui_test_frame.h"

namespace {

// Opens a modal box, feeds it keys or clicks, and reads the answer from the two variables that
// DrawMessageBox writes. Show opens a box and draws until the probe sees it, then resets the
// answer, so whatever a test finds afterwards comes from its own input. Body is the drawing step
// shared by these frames and can add widgets to the same window. The box's state is looked up by
// name, while its popup and window are identified by the title. The last test needs no window and
// checks only how message fields are cut.
class MessageBox : public GuiTest {
protected:
    const char* name = "mb_test";
    // Show puts these back to 0 and -1. As the answers are 0 and 1, a yes of -1 means that none
    // was given.
    int32_t closed = 0, yes = -1;
    std::function<void()> extra;  // drawn inside the box's window after it

    void Body()
    {
        DrawMessageBox(&closed, name, &yes);
        NamedWidgetState* st = FindNamedWidgetState(name);
        // Beginning the same title a second time in a frame appends to the box's window. If the
        // box has just closed, this returns false and the extra widgets are skipped.
        if (extra && ImGui::BeginPopupModal(st->title)) {
            extra();
            ImGui::EndPopup();
        }
    }
    void Show(int buttonSet, const char* title, const char* text)
    {
        Frame([&] {
            if (buttonSet == 1) {
                ShowMessageBox(name, title, text, 4);
            } else {
                // ShowMessageBox is used only for the Ok box; for Yes/No the state is filled in by
                // hand. OpenPopup must run inside the frame and with the same title that the box
                // is drawn under.
                NamedWidgetState* st = FindNamedWidgetState(name);
                st->open = 1;
                st->iconKind = 2;
                st->buttonSet = 2;
                CopyMessageField(st->title, title);
                CopyMessageField(st->text, text);
                ImGui::OpenPopup(st->title);
            }
            Body();
        });
        // Waits at most six frames for the box to become visible, so a box that never appears
        // fails the test instead of hanging it.
        for (int i = 0; i < 6 && !(probe.Find("messagebox", title) && probe.Find("messagebox", title)->visible); i++)
            Frame([&] { Body(); });
        Frame([&] { Body(); });
        closed = 0;
        yes = -1;
    }
    void PressAndFrame(int key)
    {
        ui.PressKey(key);
        Frame([&] { Body(); });
    }
};

TEST_F(MessageBox, OkBoxClosesOnEnterKeypadEnterAndEscape)
{
    // A key closes the box, so each one gets a newly opened box.
    for (int key : {GLFW_KEY_ENTER, GLFW_KEY_KP_ENTER, GLFW_KEY_ESCAPE}) {
        SCOPED_TRACE(key);
        Show(1, "Write failed", "The file could not be written.");
        ASSERT_TRUE(Item("messagebox", "Write failed").visible);
        EXPECT_NE(probe.Find("icon", "error"), nullptr);
        EXPECT_NE(probe.Find("button", "Ok"), nullptr);
        PressAndFrame(key);
        EXPECT_EQ(closed, 1);
        // An Ok box reports 1 whichever key closed it, Escape included.
        EXPECT_EQ(yes, 1);
        EXPECT_EQ(FindNamedWidgetState(name)->open, 0);
        // One more frame shows that the box is gone from the screen and has left no popup open.
        Frame([&] { Body(); });
        EXPECT_EQ(probe.Find("messagebox", "Write failed"), nullptr);
        EXPECT_EQ(GImGui->OpenPopupStack.Size, 0);
    }
}

TEST_F(MessageBox, YesNoAnswersNoOnKeysYesOnlyByItsButton)
{
    for (int key : {GLFW_KEY_ENTER, GLFW_KEY_KP_ENTER, GLFW_KEY_ESCAPE}) {
        SCOPED_TRACE(key);
        Show(2, "Successfully created Certificate", "Install it now?");
        PressAndFrame(key);
        EXPECT_EQ(closed, 1);
        // The value was -1 before the key, so 0 is an answer really written by the box.
        EXPECT_EQ(yes, 0);
    }
    Show(2, "Successfully created Certificate", "Install it now?");
    EXPECT_NE(probe.Find("icon", "warning"), nullptr);
    const UiProbeItem button = Item("button", "YES");
    ClickAt(button.min, button.max, [&] { Body(); });
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(yes, 1);
    Show(2, "Successfully created Certificate", "Install it now?");
    const UiProbeItem no = Item("button", "NO");
    ClickAt(no.min, no.max, [&] { Body(); });
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(yes, 0);
}

TEST_F(MessageBox, EnterIgnoredWhileTypingOrUnderAnotherPopup)
{
    char buffer[32] = "";
    bool focusInput = true;
    // The lambda refers to local variables of this test, so Body must not run with it after the
    // test ends. Focus is requested only once, for the input field that follows the call.
    extra = [&] {
        if (focusInput) ImGui::SetKeyboardFocusHere();
        focusInput = false;
        ImGui::InputText("##typing", buffer, sizeof buffer);
    };
    Show(1, "Typing", "text");
    // Without an active text field the Enter below would close the box, and the test would no
    // longer cover typing.
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    PressAndFrame(GLFW_KEY_ENTER);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(FindNamedWidgetState(name)->open, 1);

    // Ends the typing, so that in the second half only the popup on top can hold Enter back.
    ImGui::ClearActiveID();
    Frame([&] { Body(); });
    bool above = true;
    extra = [&] {
        if (above) ImGui::OpenPopup("above");
        above = false;
        if (ImGui::BeginPopup("above")) {
            ImGui::Text("menu");
            ImGui::EndPopup();
        }
    };
    Frames(2, [&] { Body(); });
    // The two entries are the message box and the popup opened above it.
    ASSERT_EQ(GImGui->OpenPopupStack.Size, 2);
    PressAndFrame(GLFW_KEY_ENTER);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(FindNamedWidgetState(name)->open, 1);
}

TEST_F(MessageBox, TwoLineBreaksPutTheSeparatorFourFontHeightsBelowTheText)
{
    Show(1, "Lines", "one\ntwo\nthree");
    ImGuiWindow* box = ImGui::FindWindowByName("Lines");
    ASSERT_NE(box, nullptr);
    const ImU32 separator = ImGui::GetColorU32(ImGuiCol_Separator);
    // Stays at -1 if no vertex matches, which the check after the loop reports.
    float y = -1;
    // The separator is the only line of its colour inside the box (the
    // border shares the colour but lies on the edges).
    for (const ImDrawVert& v : box->DrawList->VtxBuffer)
        if (v.col == separator && v.pos.y > box->Pos.y + 30 && v.pos.y < box->Pos.y + box->Size.y - 5) {
            y = v.pos.y;
            break;
        }
    ASSERT_GE(y, 0);
    // Two line breaks make three lines of text, and the separator is expected 40 pixels plus four
    // font heights down; a font size of 16 would put it at 104.
    EXPECT_NEAR(y - box->Pos.y, 40 + 4 * ImGui::GetFontSize(), 2.0);  // a line is drawn 1.5 px either side
    // The icon stands 10 pixels in from the left.
    EXPECT_NEAR(Item("icon", "error").min.x - box->Pos.x, 10, 0.01);
}

TEST(MessageField, CutsAt390BytesOnACharacterBoundary)
{
    char field[391];
    // The limit is 390 bytes. After 389 letters the first two-byte character would need bytes 390
    // and 391, so it is dropped whole and 389 bytes remain. One-byte letters fill all 390, and the
    // last byte of the array holds the terminator.
    std::string longText(389, 'a');
    longText += "\xc3\xa9\xc3\xa9";  // an e-acute spanning bytes 390 and 391
    CopyMessageField(field, longText.c_str());
    EXPECT_EQ(strlen(field), 389u);
    CopyMessageField(field, std::string(500, 'b').c_str());
    EXPECT_EQ(strlen(field), 390u);
    // A null text gives an empty field.
    CopyMessageField(field, nullptr);
    EXPECT_STREQ(field, "");
}

}  // namespace
