// Page templates: variables, zones, tables, marker comments, and files included
// only from below the custom web files folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/hv_dbu_test_folder.h"
#include "web/hv_page_template.h"

namespace {

// Parses without an owner slot, so the template is freed here, as is the text Render hands back. A
// null result becomes the empty string, so callers cannot tell "no output" from empty text.
std::string Render(const std::string& text, std::initializer_list<std::pair<const char*, const char*>> sets = {})
{
    PageTemplate* t = ParsePageTemplate(nullptr, text.data(), text.size());
    for (const auto& s : sets) t->Set(s.first, s.second);
    size_t n = 0;
    char* out = t->Render(&n);
    std::string r = out ? std::string(out, n) : std::string();
    free(out);
    FreePageTemplate(t);
    return r;
}

TEST(PageTemplate, VariablesZonesTablesAndMarkers)
{
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::pair<const char*, const char*>> sets;
        std::string expected;
    };
    // One name can do two jobs: setting n to "v" both shows the zone n and fills ##n## inside it,
    // giving "[v]". An unclosed comment is kept as text, yet variables in it are still replaced,
    // so its "##v##" becomes "1".
    const Case cases[] = {
        {"a set variable", "a##x##b", {{"x", "1"}}, "a1b"},
        {"an unset variable renders as nothing", "a##x##b", {}, "ab"},
        {"the empty name", "a####b", {{"", "E"}}, "aEb"},
        {"## and a blank without a closing # within 99 characters lose three characters", "a## b", {}, "ab"},
        {"a single # is text", "a#b", {}, "a#b"},
        {"a hidden zone", "<!-- #BEGINZONE err -->E<!-- #ENDZONE err -->!", {}, "!"},
        {"a zone shown by the empty text", "<!-- #BEGINZONE err -->E<!-- #ENDZONE err -->!", {{"err", ""}}, "E!"},
        {"a table never renders", "a<!-- #BEGINTABLE t -->T##t##<!-- #ENDTABLE t -->b", {{"t", "x"}}, "ab"},
        {"a name both variable and zone", "<!-- #BEGINZONE n -->[##n##]<!-- #ENDZONE n -->", {{"n", "v"}}, "[v]"},
        {"a zone without its end hides the rest", "a<!-- #BEGINZONE z -->b##x##", {{"x", "1"}}, "a"},
        {"another comment stays", "a<!-- note -->b", {}, "a<!-- note -->b"},
        {"a comment of dashes goes", "a<!-- -- -->b", {}, "ab"},
        {"an unclosed comment stays text", "a<!-- x ##v##", {{"v", "1"}}, "a<!-- x 1"},
        {"a refused include goes", "a<!-- #INCLUDEFILE ../x -->b", {}, "ab"},
    };
    for (const Case& c : cases) {
        PageTemplate* t = ParsePageTemplate(nullptr, c.text.data(), c.text.size());
        for (const auto& s : c.sets) t->Set(s.first, s.second);
        size_t n = 0;
        char* out = t->Render(&n);
        EXPECT_EQ(c.expected, out ? std::string(out, n) : std::string()) << c.what;
        free(out);
        FreePageTemplate(t);
    }
    // Setting with no value changes nothing; the slot frees the template it held.
    PageTemplate* slot = nullptr;
    ParsePageTemplate(&slot, "x", 1);
    PageTemplate* second = ParsePageTemplate(&slot, "##v##", 5);
    EXPECT_EQ(second, slot);
    second->Set("v", nullptr);
    // Starts at 1 so that the 0 expected below shows Render writes the length even when it returns
    // null.
    size_t n = 1;
    EXPECT_EQ(nullptr, second->Render(&n));
    EXPECT_EQ(0u, n);
    // The slot and second are the same template, so one free is enough; freeing both would free it
    // twice.
    FreePageTemplate(slot);
}

TEST(PageTemplate, IncludePathsOfTheAllowedForm)
{
    for (const char* bad : {"", "../x", "/etc/passwd", "\\x", "C:x", "a//b", "a\\\\b", "a/../b", "a/..", "..\\x"})
        EXPECT_FALSE(IsSafeIncludePath(bad)) << bad;
    // Two dots are refused only as a whole path segment; in "..a/b" and "a../b" they are part of a
    // longer name.
    for (const char* good : {"sub/a.html", "a.html", "..a/b", "a../b"}) EXPECT_TRUE(IsSafeIncludePath(good)) << good;
}

class TemplateIncludes : public ::testing::Test {
protected:
    void SetUp() override
    {
        www = dir.Path() + "/www";
        mkdir(www.c_str(), 0755);
        mkdir((www + "/sub").c_str(), 0755);
        Write(www + "/sub/a.html", "[A##v##]\r\n");
        Write(dir.Path() + "/secret.txt", "SECRET");
        // The name escape.html has the allowed form, so only a check of where the link leads can
        // refuse it. inside.html is a link too, but its target stays below the folder and is
        // served.
        symlink((dir.Path() + "/secret.txt").c_str(), (www + "/escape.html").c_str());
        symlink("sub/a.html", (www + "/inside.html").c_str());
        mkdir((www + "/folder.html").c_str(), 0755);
        Write(www + "/self.html", "x<!-- #INCLUDEFILE self.html -->");
        folder = open(www.c_str(), O_RDONLY | O_DIRECTORY);
        SetTemplateIncludeFolder(folder);
    }
    void TearDown() override
    {
        // Unset before the close, so that the template code is not left with a descriptor number
        // that a later open could reuse.
        SetTemplateIncludeFolder(-1);
        close(folder);
    }
    // The temporary stream is closed at the end of the statement, so the file is complete when
    // this returns.
    static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    hvtest::DbuTestFolder dir;
    std::string www;
    int folder = -1;
};

TEST_F(TemplateIncludes, OnlyRegularFilesBelowTheFolder)
{
    // The variable inside the included file takes its value from the including page's settings,
    // and the file's "\r\n" comes out as "\n".
    EXPECT_EQ("<[A1]\n>", Render("<<!-- #INCLUDEFILE sub/a.html -->>", {{"v", "1"}}));
    EXPECT_EQ("<[A]\n>", Render("<<!-- #INCLUDEFILE inside.html -->>"));
    for (const char* path : {"../secret.txt", "/etc/passwd", "sub//a.html", "escape.html", "folder.html", "none.html"})
        EXPECT_EQ("<>", Render(std::string("<<!-- #INCLUDEFILE ") + path + " -->>")) << path;
    // An include that includes itself stops after ten files.
    EXPECT_EQ("xxxxxxxxxx", Render("<!-- #INCLUDEFILE self.html -->"));
    SetTemplateIncludeFolder(-1);
    EXPECT_EQ("<>", Render("<<!-- #INCLUDEFILE sub/a.html -->>"));
}

}  // namespace
