// Panel helpers without the main window: list-view cell text, the combo item
// list, the number box, and the zenity picker against a fake zenity on PATH.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "guisource/panel/hv_number_input.h"
#include "guisource/panelcore/hv_cell_text.h"
#include "guisource/panelcore/hv_combo_item_list.h"
#include "guisource/panelcore/hv_file_pickers.h"
#include "guisource/panelcore/hv_platform_words.h"
#include "tests/gui/hv_gui_test_frame.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_shell_process.h"

TEST(PanelCellText, FillsUpToTheCellAndCutsWithDots)
{
    struct Case {
        size_t before;
        const char* text;
        int result;
        size_t length;
        bool dots;
    };
    static const std::string longText(400, 'z');
    const Case cases[] = {
        {0, "short", 1, 5, false},
        {389, "x", 1, 390, false},  // exactly 390 characters fit
        {389, "xy", 0, 390, true},  // one more: "..." at 387 to 389
        {390, "x", 0, 390, true},   // a full cell cannot take anything
        {100, longText.c_str(), 0, 390, true},
    };
    for (const Case& c : cases) {
        char cell[HV_CELL_SIZE];
        // Fills the cell with the stated number of letters, so each case begins at a known
        // distance from the 390-character limit.
        memset(cell, 'a', c.before);
        cell[c.before] = 0;
        const std::string text = c.text;
        EXPECT_EQ(AppendCellText(cell, text.c_str()), c.result) << c.before << "+" << text.size();
        EXPECT_EQ(strlen(cell), c.length);
        EXPECT_EQ(std::string(cell + 387, 3) == "...", c.dots) << c.before;
    }
}

TEST(PanelComboList, GrowsAtTheSixteenthItemAndKeepsTexts)
{
    ComboItemList list;
    list.Init();
    EXPECT_EQ(list.capacity, 1);
    for (int i = 0; i < 16; i++) {
        // Asks for room for 8 characters; the 9 passed to snprintf below includes the terminator.
        char* text = list.Add(8);
        ASSERT_NE(text, nullptr);
        snprintf(text, 9, "item%d", i);
        // Fifteen items fit in a capacity of 16. The sixteenth raises it to 24, because the text
        // array also keeps a null entry after the last item and so needs 17 places.
        if (i == 14) EXPECT_EQ(list.capacity, 16);
    }
    EXPECT_EQ(list.capacity, 24);
    EXPECT_EQ(list.count, 16);
    EXPECT_STREQ(list.texts[0], "item0");
    EXPECT_STREQ(list.texts[15], "item15");
    EXPECT_EQ(list.texts[16], nullptr);
    // An item whose value has not been set holds -1.
    EXPECT_EQ(list.values[15], -1);
    list.Free();
    // Free leaves -1 as the count, which cannot be mistaken for a number of items.
    EXPECT_EQ(list.count, -1);
}

class PanelNumberInput : public GuiTest {};

TEST_F(PanelNumberInput, ClampsTypedTextAndStepsWithArrowKeys)
{
    int value = 80;
    auto draw = [&] { ThemedNumberInput(&value, "Port", 1, 65535, 120, 0); };
    Frame(draw);
    const UiProbeItem box = Item("number", "Port");
    // Click into the field (left part), select all, type.
    ui.MoveMouse(box.min.x + 10, (box.min.y + box.max.y) / 2);
    // The press and the release each get a frame; the click puts the keyboard into the text field.
    ui.SetMouseButton(0, true);
    Frame(draw);
    ui.SetMouseButton(0, false);
    Frame(draw);
    // Ctrl must be down in the frame that handles A for it to mean "select all", and up again
    // before typing so that the digits arrive as plain text replacing the old 80.
    ImGui::GetIO().KeyCtrl = true;
    ui.PressKey(GLFW_KEY_A);
    Frame(draw);
    ImGui::GetIO().KeyCtrl = false;
    ui.TypeText("99999");
    Frame(draw);
    // The typed 99999 is above the maximum and is held at 65535.
    EXPECT_EQ(value, 65535);
}

TEST_F(PanelNumberInput, EmptiedTextAndUpGiveTheMinimum)
{
    int value = 50;
    auto draw = [&] { ThemedNumberInput(&value, "Offset", -5, 100, 120, 0); };
    Frame(draw);
    // The box is looked up by its label, which works here because only one box is drawn.
    const UiProbeItem box = Item("number", "Offset");
    ui.MoveMouse(box.min.x + 10, (box.min.y + box.max.y) / 2);
    ui.SetMouseButton(0, true);
    Frame(draw);
    ui.SetMouseButton(0, false);
    Frame(draw);
    ImGui::GetIO().KeyCtrl = true;
    ui.PressKey(GLFW_KEY_A);
    Frame(draw);
    ImGui::GetIO().KeyCtrl = false;
    ui.PressKey(GLFW_KEY_BACKSPACE);
    Frame(draw);
    EXPECT_EQ(value, 0);  // empty text reads as 0, inside the range
    ui.PressKey(GLFW_KEY_UP);
    Frame(draw);
    Frame(draw);
    // From an emptied field Up gives the minimum, -5, rather than stepping from 0 to 1.
    EXPECT_EQ(value, -5);
}

TEST_F(PanelNumberInput, KeepsOneFocusFlagPerIdScope)
{
    int a = 1, b = 2, c = 3;
    ImGuiID first = 0, second = 0;
    // ImGui derives an id from the label and the surrounding PushID scope, so the same "Interval"
    // gives different ids under "one" and "two". The ids are taken inside those scopes to match
    // the ones used by the boxes.
    auto draw = [&] {
        ImGui::PushID("one");
        first = ImGui::GetID("Interval");
        ThemedNumberInput(&a, "Interval", 0, 100, 100, 0);
        ImGui::PopID();
        ImGui::PushID("two");
        second = ImGui::GetID("Interval");
        ThemedNumberInput(&b, "Interval", 0, 100, 100, 0);
        ThemedNumberInput(&c, "Interval", 0, 100, 100, 0);  // same scope, same flag
        ImGui::PopID();
    };
    Frame(draw);
    ASSERT_NE(first, second);
    EXPECT_EQ(NumberInputFocusFlag(first), 0);
    EXPECT_EQ(NumberInputFocusFlag(second), 0);
    // Focus the first box's field: only its flag is set.
    const UiProbeItem box = probe.items.front();
    ui.MoveMouse(box.min.x + 10, (box.min.y + box.max.y) / 2);
    ui.SetMouseButton(0, true);
    Frame(draw);
    // The flag is already set in the frame of the press, before the button is released.
    EXPECT_EQ(NumberInputFocusFlag(first), 1);
    EXPECT_EQ(NumberInputFocusFlag(second), 0);
    ui.SetMouseButton(0, false);
    Frame(draw);
}

// A fake zenity that records its arguments (one a line) and answers from files.
struct FakeZenity {
    ShellTestFolder dir;
    std::string bin, record, answer, status;
    std::string oldPath;
    // Writes the script into its own folder and puts that folder first in PATH, so a search for
    // zenity finds it before an installed one. PATH belongs to the whole process, which is why the
    // destructor restores it.
    FakeZenity()
    {
        bin = dir.root + "/bin";
        mkdir(bin.c_str(), 0700);
        record = dir.root + "/args.txt";
        answer = dir.root + "/answer.txt";
        status = dir.root + "/status.txt";
        std::ofstream script(bin + "/zenity");
        // The script overwrites the record on each run, prints the answer file and exits with the
        // stored status. Answer must therefore be called before the picker, and the record
        // describes only the latest call.
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record << "'\n"
               << "cat '" << answer << "'\nexit $(cat '" << status << "')\n";
        // Closing writes out the buffered text, so the script is complete before it can be run.
        script.close();
        chmod((bin + "/zenity").c_str(), 0700);
        oldPath = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    }
    ~FakeZenity() { setenv("PATH", oldPath.c_str(), 1); }
    // Replaces the previous reply. Each stream is a temporary that closes at the end of its
    // statement, so both files are finished when the script reads them.
    void Answer(const std::string& text, int exitCode)
    {
        std::ofstream(answer, std::ios::trunc) << text;
        std::ofstream(status, std::ios::trunc) << exitCode;
    }
};

TEST(PanelPickers, ZenityGetsEachValueAsOneArgumentAndItsAnswerIsChecked)
{
    FakeZenity zenity;
    // Spaces and both kinds of quotes would be split or altered if the path went through a shell
    // unquoted; the record below must show it unchanged on a single line.
    const std::string start = zenity.dir.root + "/a folder \"with\" 'quotes'";
    ASSERT_EQ(mkdir(start.c_str(), 0700), 0);
    char result[HV_PICKED_PATH_SIZE];

    zenity.Answer(start + "\n", 0);
    ASSERT_EQ(ChooseFolder(nullptr, "Pick one", start.c_str(), result), 1);
    EXPECT_EQ(std::string(result), start);  // the newline is trimmed
    EXPECT_EQ(hvtest::SlurpFile(zenity.record),
              "--file-selection\n--directory\n--title\nPick one\n--filename\n" + start + "/\n");

    // The slash and 389 letters make 390 bytes. Such an answer is refused and the result emptied,
    // not cut to a shorter path that names something else.
    zenity.Answer("/" + std::string(389, 'p') + "\n", 0);  // 390 bytes before the newline
    EXPECT_EQ(ChooseFolder(nullptr, "", start.c_str(), result), 0);
    EXPECT_STREQ(result, "");

    // The exit status decides: with 1 the printed path is ignored and the result is left empty.
    zenity.Answer("/tmp/chosen\n", 1);  // Cancel
    EXPECT_EQ(ChooseFile(nullptr, "Open", "", {MakeFileFilter("PEM files", "*.pem")}, result), 0);
    EXPECT_STREQ(result, "");
    EXPECT_EQ(hvtest::SlurpFile(zenity.record), "--file-selection\n--title\nOpen\n--file-filter\nPEM files | *.pem\n");

    // Several patterns of one filter reach zenity separated by spaces.
    zenity.Answer("", 1);
    // The semicolon in "*.pem;*.key" becomes a space, and each filter gets its own --file-filter
    // argument in the order given.
    ChooseFile(nullptr, "Open", "", {MakeFileFilter("Keys", "*.pem;*.key"), MakeFileFilter("All Files", "*.*")},
               result);
    EXPECT_EQ(hvtest::SlurpFile(zenity.record),
              "--file-selection\n--title\nOpen\n--file-filter\nKeys | *.pem *.key\n--file-filter\nAll Files | *.*\n");
}

TEST(PanelPlatformWords, WindowsOnlyWordsHaveOneCounterpart)
{
    EXPECT_STREQ(LinuxWordFor("helvnd.exe"), "helvnd");
    EXPECT_STREQ(LinuxWordFor("Windows service"), "system service");
    EXPECT_STREQ(LinuxWordFor("wf.msc"), "nft");
    EXPECT_STREQ(LinuxWordFor("Start Server"), "Start Server");  // not in the table: as written
    char text[64];
    // The return value is the length of the text without its terminator.
    EXPECT_EQ(FormatSystemError(text, sizeof text, 2), (int)strlen("error 2: No such file or directory"));
    EXPECT_STREQ(text, "error 2: No such file or directory");
    char small[8];
    // Eight bytes hold "error 2" and the terminator, so the text is cut there. The result is 7,
    // the length actually stored, unlike snprintf, which would return the full length.
    EXPECT_EQ(FormatSystemError(small, sizeof small, 2), 7);
    EXPECT_STREQ(small, "error 2");
}
