// The built-in picker, asked for from inside a frame as the panel's pages ask
// (no zenity on PATH): where it starts, entering folders by click, double
// click and typed path, the type filter, the answers of Open, Select Folder,
// Cancel, Escape and the window's close button, and a path too long for the
// callers. Its frames run in its own context while the asking frame waits.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "guisource/panelcore/hv_file_pickers.h"
#include "tests/gui/hv_panel_harness.h"

namespace {

class ImGuiPickerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PanelHarness::Options options;
        options.startSession = false;
        ASSERT_EQ(h.Start(options), 0) << h.Error();
        h.UseBuiltInPicker();
        root = h.folder().root;
        for (const char* file : {"pics/a.png", "pics/b.txt", "pics/D.PNG", "pics/sub/c.png"})
            ASSERT_EQ(h.WriteTestFile(file, 100), 0);
    }

    // Asks for a file (or a folder) from inside a frame; driver acts in the
    // picker. The answer, with the chosen path in *chosen.
    int Pick(bool folder, const std::string& start, const std::function<void()>& driver, std::string* chosen,
             const std::vector<FileFilterPair>& filters = {})
    {
        int answer = -1;
        char path[HV_PICKED_PATH_SIZE] = "unchanged";
        h.SetPickerDriver(driver);
        bool asked = false;
        h.SetExtraDraw([&] {
            if (asked) return;
            asked = true;
            answer = folder ? ChooseFolder(nullptr, "Pick a folder", start.c_str(), path)
                            : ChooseFile(nullptr, "Pick a file", start.c_str(), filters, path);
        });
        h.Frame();
        h.SetExtraDraw(nullptr);
        h.SetPickerDriver(nullptr);
        *chosen = path;
        return answer;
    }

    // A list row, with the pointer first resting on it as a person's does (a
    // row takes no click in the frame the pointer jumps onto it from a button).
    void ClickRow(const char* label, int clicks = 1)
    {
        h.Hover(label);
        for (int i = 0; i < clicks; i++) h.Click(label);
    }

    // Replaces the text of the input id and presses Enter.
    void Enter(const char* id, const char* text)
    {
        h.Click(id);
        ImGui::GetIO().KeyCtrl = true;
        h.ui().PressKey(GLFW_KEY_A);
        h.Frame();
        ImGui::GetIO().KeyCtrl = false;
        h.ui().TypeText(text);
        h.Frame();
        h.ui().PressKey(GLFW_KEY_ENTER);
        h.Frames(2);
    }

    std::string Shown(const char* label)
    {
        const UiProbeItem* item = h.FindItem(label);
        return item ? item->value : "(no item " + std::string(label) + ")";
    }

    PanelHarness h;
    std::string root;
};

TEST_F(ImGuiPickerTest, StartsWhereAskedAndOpensTheChosenFile)
{
    std::string chosen;
    // A start file: its folder, its name filled in.
    EXPECT_EQ(Pick(
                  false, root + "/pics/a.png",
                  [&] {
                      h.Frame();
                      EXPECT_EQ(Shown("##picker_folder"), root + "/pics");
                      EXPECT_EQ(Shown("##picker_name"), "a.png");
                      EXPECT_TRUE(h.ShowsText("Pick a file"));
                      h.Click("Open##picker");
                  },
                  &chosen),
              1);
    EXPECT_EQ(chosen, root + "/pics/a.png");

    // No start: the home folder. Folders open by a click and Open, or by a
    // double click; a double-clicked file is chosen.
    EXPECT_EQ(Pick(
                  false, "",
                  [&] {
                      h.Frame();
                      EXPECT_EQ(Shown("##picker_folder"), root);
                      ClickRow("pics");
                      h.Click("Open##picker");
                      EXPECT_EQ(Shown("##picker_folder"), root + "/pics");
                      ClickRow("sub", 2);
                      EXPECT_EQ(Shown("##picker_folder"), root + "/pics/sub");
                      ClickRow("c.png", 2);
                  },
                  &chosen),
              1);
    EXPECT_EQ(chosen, root + "/pics/sub/c.png");

    // A typed name, from the home folder too, and Enter.
    EXPECT_EQ(Pick(
                  false, root + "/pics",
                  [&] {
                      h.Frame();
                      Enter("##picker_name", "nope.png");
                      EXPECT_TRUE(h.ShowsText(("No such file: " + root + "/pics/nope.png").c_str()))
                          << h.VisibleTexts();
                      ASSERT_TRUE(h.PickerOpen());
                      Enter("##picker_name", "~/pics/sub/c.png");
                  },
                  &chosen),
              1);
    EXPECT_EQ(chosen, root + "/pics/sub/c.png");
}

TEST_F(ImGuiPickerTest, ListsOnlyTheChosenTypeIgnoringLetterCase)
{
    std::string chosen;
    const std::vector<FileFilterPair> filters = {MakeFileFilter("Images", "*.png;*.gif"),
                                                 MakeFileFilter("Text", "*.txt")};
    Pick(
        false, root + "/pics",
        [&] {
            h.Frame();
            EXPECT_TRUE(h.ShowsText("a.png"));
            EXPECT_TRUE(h.ShowsText("D.PNG"));
            EXPECT_TRUE(h.ShowsText("sub"));
            EXPECT_FALSE(h.ShowsText("b.txt"));
            ASSERT_EQ(h.Select("##picker_type", 1), 0);
            h.Frame();
            EXPECT_TRUE(h.ShowsText("b.txt"));
            EXPECT_FALSE(h.ShowsText("a.png"));
            EXPECT_TRUE(h.ShowsText("sub"));
            h.Click("Cancel##picker");
        },
        &chosen, filters);
}

TEST_F(ImGuiPickerTest, SelectFolderTakesTheSelectedOrTheShownFolder)
{
    std::string chosen;
    EXPECT_EQ(Pick(
                  true, root + "/pics",
                  [&] {
                      h.Frame();
                      EXPECT_TRUE(h.ShowsText("Pick a folder"));
                      EXPECT_FALSE(h.ShowsText("a.png"));  // folders only
                      h.Click("Select Folder##picker");
                  },
                  &chosen),
              1);
    EXPECT_EQ(chosen, root + "/pics");
    EXPECT_EQ(Pick(
                  true, root + "/pics",
                  [&] {
                      h.Frame();
                      ClickRow("sub");
                      h.Click("Select Folder##picker");
                  },
                  &chosen),
              1);
    EXPECT_EQ(chosen, root + "/pics/sub");

    // A typed folder is entered; a typed file is refused and the listing stays.
    EXPECT_EQ(Pick(
                  true, root,
                  [&] {
                      h.Frame();
                      Enter("##picker_folder", "pics/a.png");
                      EXPECT_TRUE(h.ShowsText(("Not a folder: " + root + "/pics/a.png").c_str())) << h.VisibleTexts();
                      Enter("##picker_folder", "~/pics/sub");
                      EXPECT_FALSE(h.ShowsText("Not a folder"));
                      h.Click("Select Folder##picker");
                  },
                  &chosen),
              1);
    EXPECT_EQ(chosen, root + "/pics/sub");
}

// Cancel, Escape and the window's close button answer 0 with an empty
// result, and so does a folder whose path is too long for the callers.
TEST_F(ImGuiPickerTest, CancelEscapeCloseAndTooLongPathsAnswerNothing)
{
    struct Case {
        const char* what;
        std::function<void(PanelHarness&)> act;
    };
    const Case cases[] = {
        {"Cancel", [](PanelHarness& p) { p.Click("Cancel##picker"); }},
        {"Escape",
         [](PanelHarness& p) {
             p.ui().PressKey(GLFW_KEY_ESCAPE);
             p.Frames(2);
         }},
        {"close button", [](PanelHarness& p) { p.Click("Close##picker_window"); }},
    };
    for (const Case& c : cases) {
        std::string chosen;
        bool stillOpen = false;
        EXPECT_EQ(Pick(
                      false, root + "/pics/a.png",
                      [&] {
                          h.Frame();
                          c.act(h);
                          stillOpen = h.PickerOpen();
                      },
                      &chosen),
                  0)
            << c.what;
        EXPECT_FALSE(stillOpen) << c.what << " did not close the picker";
        EXPECT_EQ(chosen, "") << c.what;
    }
    EXPECT_EQ(h.PickersLeftOpen(), 0);

    // 390 bytes and more do not fit the callers' buffers.
    std::string deep = "pics/" + std::string(200, 'd') + "/" + std::string(200, 'e') + "/f.png";
    ASSERT_EQ(h.WriteTestFile(deep.c_str(), 10), 0);
    std::string chosen;
    EXPECT_EQ(Pick(
                  true, root + "/" + deep.substr(0, deep.size() - 6),
                  [&] {
                      h.Frame();
                      h.Click("Select Folder##picker");
                  },
                  &chosen),
              0);
    EXPECT_EQ(chosen, "");
}

}  // namespace
