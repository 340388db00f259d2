// Font loading: the compiled-in faces, the file fallback, and files that must
// be refused without the library aborting the process.
#include <gtest/gtest.h>
#include <imgui.h>
#include <string.h>

#include <string>

#include "guisource/hv_panel_font.h"
#include "platform/hv_files.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

// Loads fonts into a fresh ImGui context and checks the name, data and glyphs that end up in its
// atlas. LoadPanelFont is given a resource name and a file path: a known resource gives the
// embedded face, otherwise the file is read, and if neither is usable the result is null. The
// successful tests build the atlas before they look at a font, since configuration and glyphs are
// only linked to it then. Files for the other cases are written into the fixture's test folder.
class PanelFont : public ::testing::Test {
protected:
    // A new context comes with its own empty atlas, so fonts loaded by one test cannot appear in
    // the next.
    void SetUp() override { ImGui::SetCurrentContext(ImGui::CreateContext()); }
    void TearDown() override { ImGui::DestroyContext(); }
    hvtest::DbuTestFolder folder;
};

TEST_F(PanelFont, EmbeddedFacesAreNamedAndDrawTheirGlyphs)
{
    // The expected name is built from the file name if there is one, otherwise from the resource
    // name, and the size is shown as a whole number: 22.4 becomes "22px".
    struct {
        const char* resource;
        const char* file;
        float size;
        const char* name;
    } faces[] = {
        {"OTFONT_REGULAR", "ivf.ttf", 22.4f, "ivf.ttf (embedded), 22px"},
        {"OTFONT_BOLD", "ivfb.ttf", 16, "ivfb.ttf (embedded), 16px"},
        {"OTFONT_MONO", "rmr.ttf", 16, "rmr.ttf (embedded), 16px"},
        {"OTFONT_MONO", nullptr, 32, "OTFONT_MONO (embedded), 32px"},
    };
    ImFont* fonts[4] = {};
    for (int i = 0; i < 4; i++) {
        fonts[i] = LoadPanelFont(faces[i].resource, faces[i].file, faces[i].size);
        ASSERT_NE(fonts[i], nullptr) << faces[i].resource;
    }
    // A font's configuration is linked to it when the atlas is built.
    ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(fonts[i]->ConfigData->Name, faces[i].name);
        // The atlas frees only what it owns: its own copy, never the program's bytes.
        const unsigned char* bytes = nullptr;
        size_t size = 0;
        ASSERT_EQ(FindPanelFontResource(faces[i].resource, &bytes, &size), 0);
        EXPECT_NE(fonts[i]->ConfigData->FontData, (const void*)bytes);
        // The lookup without fallback returns null for an absent character, so a substitute glyph
        // cannot pass for a real 'A'.
        const ImFontGlyph* a = fonts[i]->FindGlyphNoFallback('A');
        ASSERT_NE(a, nullptr) << faces[i].name;
        EXPECT_GT(a->AdvanceX, 0) << faces[i].name;
    }
}

TEST_F(PanelFont, MissingResourceFallsBackToTheFile)
{
    const unsigned char* bytes = nullptr;
    size_t size = 0;
    ASSERT_EQ(FindPanelFontResource("OTFONT_MONO", &bytes, &size), 0);
    const std::string path = folder.File("mono.ttf");
    // The embedded bytes are written out as a file, which gives the fallback a valid font without
    // relying on fonts installed on the machine.
    ASSERT_EQ(ReplaceFileSafely(path.c_str(), bytes, size, 0600), 0);
    ImFont* font = LoadPanelFont("OTFONT_NONE", path.c_str(), 16);
    ASSERT_NE(font, nullptr);
    ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
    // A font read from a file is named after the last part of its path and lacks the "(embedded)"
    // mark.
    EXPECT_STREQ(font->ConfigData->Name, "mono.ttf, 16px");
    EXPECT_GT(font->FindGlyphNoFallback('A')->AdvanceX, 0);
}

TEST_F(PanelFont, NothingUsableGivesNoFontAndNoAbort)
{
    const std::string text = folder.File("fake.ttf");
    const char words[] = "this is a text file, not a font at all\n";
    // Subtracting 1 leaves the string's terminator out of the file.
    ASSERT_EQ(ReplaceFileSafely(text.c_str(), words, sizeof words - 1, 0600), 0);
    const std::string tiny = folder.File("tiny.otf");
    // The content contains zero bytes, so its length of 3 is passed explicitly.
    ASSERT_EQ(ReplaceFileSafely(tiny.c_str(), "\0\1\0", 3, 0600), 0);
    const std::string missing = folder.File("missing.ttf");
    // Covers absent names, an unknown resource, a missing file, a file that is not a font, one of
    // only three bytes, and a folder given in place of a file.
    const struct {
        const char* resource;
        const char* file;
    } cases[] = {{nullptr, nullptr},
                 {"", ""},
                 {"OTFONT_NONE", nullptr},
                 {"OTFONT_NONE", missing.c_str()},
                 {nullptr, text.c_str()},
                 {nullptr, tiny.c_str()},
                 {"OTFONT_NONE", folder.Path().c_str()}};
    // A refused font must leave no entry in the atlas, where a later build would try to use it.
    const int before = ImGui::GetIO().Fonts->ConfigData.Size;
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(LoadPanelFont(c.resource, c.file, 16), nullptr) << (c.file ? c.file : "(none)");
        const std::string said = testing::internal::GetCapturedStderr();
        // The message is required only when a file was named; for the other cases just the null
        // result is checked.
        if (c.file && *c.file) {
            EXPECT_NE(said.find("Could not load font file!"), std::string::npos);
        }
    }
    EXPECT_EQ(ImGui::GetIO().Fonts->ConfigData.Size, before);
}

}  // namespace
