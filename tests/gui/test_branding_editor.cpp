// The branding editor over a real SQLite file holding a branding row, without
// a window: themes and colours both ways, cut texts with their notices, the
// stored page's error notice, Save without the editor, a new row, the logo
// reader (sizes, types, an empty and a huge sparse file), the snapshot, and
// the folder opener with a stand-in xdg-open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "db/hv_dbu.h"
#include "guisource/panelcore/hv_branding_editor.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "platform/hv_clock.h"

namespace {

// A page that passes the template check: it has the content marker in the body, a language and a
// viewport. Tests take one piece out to provoke a single finding.
const char kGoodPage[] =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width\"><title><!--hv:title--></title></head><body><div><!--hv:content--></div></body>"
    "</html>";
// Lacks the content marker, which the check counts as an error and not as a warning.
const char kNoMarkerPage[] =
    "<!DOCTYPE html><html lang=\"en\"><head><meta name=\"viewport\" content=\"width=device-width\"></head>"
    "<body><div>x</div></body></html>";

void Set(TextBuffer* t, const std::string& v)
{
    t->Assign(v.data(), (int32_t)v.size());
}

// A file that can't be opened gives an empty string, so the caller's comparison fails with a
// readable difference.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every column of a branding row as one text, to compare rows byte for byte.
std::string RowImage(const BrandingRow* r)
{
    std::string s = std::to_string(r->brandingid) + "|" + std::to_string(r->adddate) + "|" +
                    std::to_string(r->isenabled) + "|" + std::to_string(r->custompagemode) + "|" +
                    std::to_string(r->showbreadcrumb) + "|" + std::to_string(r->showchat);
    const TextBuffer* texts[] = {&r->orgname,       &r->tagline,        &r->footertext,       &r->contactline,
                                 &r->svtheme,       &r->agentprimary,   &r->agentnav,         &r->logofiletype,
                                 &r->logodata,      &r->themeprimary,   &r->themeaccent,      &r->themebg,
                                 &r->themeband,     &r->customheadhtml, &r->customheaderhtml, &r->customfooterhtml,
                                 &r->custompagehtml};
    // Each text is taken by its stored length, so bytes after an embedded zero would be compared
    // too.
    for (const TextBuffer* t : texts) s += "|" + std::string(t->CStr(), (size_t)t->Length());
    return s;
}

// Fixture with a fresh folder and SQLite file for each test. Data goes from the row through save
// and reload into m.branding, and StoreBrandingFromEditor brings it back into the row; the tests
// check both directions.
class BrandingModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X letters in dir itself, so the paths built from dir must come
        // after it.
        ASSERT_TRUE(mkdtemp(dir));
        // Set before the model starts, so that the data folder, and the web folder derived from
        // it, lie inside the test's own directory.
        setenv("HELVN_APPDATA", dir, 1);
        file = std::string(dir) + "/helvn.db";
        m.Init();
        ASSERT_EQ(m.OpenStore(1, 0, "", "", "", file.c_str(), 29), 0);
        int32_t created = 0;
        ASSERT_EQ(m.ConnectDatabase(), 0);
        ASSERT_EQ(m.SetUpDatabaseTables(&created), 0);
        ASSERT_EQ(m.ConnectDatabase(), 0);
        ASSERT_EQ(m.LoadSupportConfiguration(), 0);
        // The tests use Row() without a null check and rely on this.
        ASSERT_TRUE(m.copy.lists.brandingList.first) << "the schema seeds one branding row";
    }
    void TearDown() override
    {
        // The model is released before its database file is deleted. GoogleTest calls TearDown
        // even when an ASSERT in SetUp has failed.
        m.Release();
        unsetenv("HELVN_APPDATA");
        std::string command = std::string("rm -rf ") + dir;  // the test's own folder
        (void)!system(command.c_str());
    }
    // Looked up on each call: clearing or reloading the lists can replace the row, so don't keep
    // the pointer across SaveReloadAndEdit.
    BrandingRow* Row() { return m.copy.lists.brandingList.first; }
    // Saves the copy, loads it back from the file, and loads the editor.
    void SaveReloadAndEdit()
    {
        ASSERT_EQ(m.SaveSupportConfiguration(), 0);
        ASSERT_EQ(m.LoadSupportConfiguration(), 0);
        m.LoadBrandingIntoEditor();
    }
    // The first branding row as a fresh store of the service reads it.
    std::string StoredImage()
    {
        // A second store with its own connection sees only what reached the file, not the model's
        // copy in memory. EXPECT is used because ASSERT can't return from a function with a
        // result.
        SupportStore fresh;
        fresh.Open(1);
        EXPECT_EQ(fresh.connection->Connect(file.c_str()), 0);
        EXPECT_EQ(fresh.LoadConfiguration(), 0);
        std::string image = fresh.brandingList.first ? RowImage(fresh.brandingList.first) : "";
        fresh.Close();
        return image;
    }
    // The bytes are a plain pattern and no real image, which is enough because the logo reader
    // goes by the name's ending and the size. The stream closes on return, so the file is complete
    // when the caller opens it.
    std::string WriteFile(const char* name, size_t size)
    {
        const std::string path = std::string(dir) + "/" + name;
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < size; i++) out.put((char)(i * 7));
        return path;
    }
    char dir[32] = "/tmp/hvbrand67.XXXXXX";
    std::string file;
    PanelModel m;
};

TEST(BrandingTexts, ColoursThemeNamesAndProblemTexts)
{
    float c[3] = {0.5f, 0.5f, 0.5f};
    struct {
        const char* text;
        int ok;
    } cases[] = {{"#1A2b3C", 1}, {"123456", 0},   {"1234567", 0}, {"#12345", 0},
                 {"#12345g", 0}, {"#1234567", 0}, {"", 0}};
    for (const auto& k : cases) {
        // Only the first text is valid. Each later one must leave the three floats untouched, so
        // the colour formatted after the loop is still the first one, now in lower case.
        float before[3] = {c[0], c[1], c[2]};
        EXPECT_EQ(ParseHexColour(k.text, c), k.ok) << k.text;
        if (!k.ok) EXPECT_EQ(memcmp(before, c, sizeof c), 0) << k.text;
    }
    char hex[8];
    FormatHexColour(c, hex);
    EXPECT_STREQ(hex, "#1a2b3c");
    // Values are clamped and rounded: 1.0 gives ff, -0.2 gives 00, and 0.5 x 255 = 127.5 gives
    // 128, which is 80 in hex.
    const float edges[3] = {1.0f, -0.2f, 0.5f};
    FormatHexColour(edges, hex);
    EXPECT_STREQ(hex, "#ff0080");
    // An index outside the list, on either side, falls back to the default theme's name.
    EXPECT_STREQ(BrandThemeName(12), "Mist (default)");
    EXPECT_STREQ(BrandThemeName(-1), "Mist (default)");
    EXPECT_STREQ(BrandThemeName(7), "Custom (your colors)");
    EXPECT_STREQ(DescribeTemplateProblem(1), "no <!--hv:content--> marker in the body (outside scripts and styles)");
    EXPECT_STREQ(DescribeTemplateProblem(106),
                 "a <style> rule on a bare element (a, button, input, h1...) - it also restyles the requester "
                 "interface; prefix such rules with a class of your own page (for example .acme-body a)");
    EXPECT_STREQ(DescribeTemplateProblem(50), "unknown template problem");
}

TEST(BrandingTexts, CutsFallOnCharacterBoundaries)
{
    // Room for 7 bytes and the terminator. Five letters and a 3-byte character need 8, so the
    // character is dropped whole and the result is 1 for "cut"; two letters and the same character
    // need 5 and return 0.
    char field[8];
    // "abcde" then a 3-byte character across the 7-byte limit.
    EXPECT_EQ(CopyCutText(field, sizeof field, "abcde\xe2\x82\xac", 8), 1);
    EXPECT_STREQ(field, "abcde");
    EXPECT_EQ(CopyCutText(field, sizeof field, "ab\xe2\x82\xac", 5), 0);
    EXPECT_STREQ(field, "ab\xe2\x82\xac");
}

TEST_F(BrandingModel, ThemesAndColoursBothWays)
{
    struct {
        const char* stored;
        int index;
    } themes[] = {{"theme-sage", 6}, {"Theme-Sage", 5}, {"theme-custom", 7}, {"", 5}};
    for (const auto& t : themes) {
        Set(&Row()->svtheme, t.stored);
        // Without its # this isn't a valid colour, so the editor shows the default #2a5d8f.
        Set(&Row()->themeprimary, "123456");
        Set(&Row()->themeaccent, "#0000ff");
        // For the agent colours an invalid text also counts as not set: the flag is false and the
        // picker shows #005ea2.
        Set(&Row()->agentprimary, "1234567");
        Set(&Row()->agentnav, "#ABCDEF");
        SaveReloadAndEdit();
        const BrandingLook& look = m.branding.look;
        EXPECT_EQ(look.themeIndex, t.index) << t.stored;
        char hex[8];
        FormatHexColour(look.themePrimary, hex);
        EXPECT_STREQ(hex, "#2a5d8f");
        FormatHexColour(look.themeAccent, hex);
        EXPECT_STREQ(hex, "#0000ff");
        EXPECT_FALSE(look.agentPrimarySet);
        FormatHexColour(look.agentPrimary, hex);
        EXPECT_STREQ(hex, "#005ea2");
        EXPECT_TRUE(look.agentNavSet);
    }
    // An index past the list is stored as "theme-mist", and the band's -0.2 is clamped to 00.
    m.branding.look.themeIndex = 9;
    m.branding.look.themeBand[0] = 1.0f;
    m.branding.look.themeBand[1] = -0.2f;
    m.branding.look.themeBand[2] = 0.0f;
    m.StoreBrandingFromEditor();
    SaveReloadAndEdit();
    EXPECT_STREQ(Row()->svtheme.CStr(), "theme-mist");
    EXPECT_STREQ(Row()->themeband.CStr(), "#ff0000");
    // An agent colour that isn't set is stored as an empty text, not as the default the picker
    // showed; a set one is normalised to lower case.
    EXPECT_STREQ(Row()->agentprimary.CStr(), "");
    EXPECT_STREQ(Row()->agentnav.CStr(), "#abcdef");
}

TEST_F(BrandingModel, LongTextsLoadCutWithTheirNotice)
{
    const char* const blockNotice = "A stored HTML block was longer than the 32 KB limit and is shown truncated - "
                                    "saving replaces the stored text with what you see here.";
    const char* const pageNotice = "The stored full page template was longer than the 128 KB limit and is shown "
                                   "truncated - saving replaces the stored text with what you see here.";
    const char* const jointNotice = "Stored HTML was longer than its limit (32 KB per block, 128 KB for the full "
                                    "page template) and is shown truncated - saving replaces the stored text with "
                                    "what you see here.";
    struct {
        size_t block, page;
        // The limits are 32768 and 131072 bytes. The first three cases go over one or both, the
        // page by a single byte; the last sits exactly on both and must give no notice.
        const char* notice;
    } cases[] = {{40000, 10, blockNotice}, {10, 131073, pageNotice}, {40000, 131073, jointNotice}, {32768, 131072, ""}};
    for (const auto& k : cases) {
        Set(&Row()->customheaderhtml, std::string(k.block, 'h'));
        Set(&Row()->custompagehtml, std::string(k.page, 'p'));
        SaveReloadAndEdit();
        EXPECT_EQ(strlen(m.branding.headerHtml), std::min<size_t>(k.block, 32768));
        ASSERT_TRUE(m.branding.PageReady());
        // strnlen stops one byte past the limit, so a page without its terminator gives 131073 and
        // fails instead of being read beyond that.
        EXPECT_EQ(strnlen(m.branding.pageHtml.data, 131073), std::min<size_t>(k.page, 131072));
        EXPECT_STREQ(m.branding.truncationNotice, k.notice);
    }
    // A multi-byte character across the 160-byte name limit is left out whole.
    Set(&Row()->orgname, std::string(159, 'n') + "\xc3\xa9");
    SaveReloadAndEdit();
    EXPECT_EQ(strlen(m.branding.look.orgName), 159u);
    // Storing writes what is shown.
    m.StoreBrandingFromEditor();
    // The row still holds the last case's texts, which are exactly at their limits, so nothing may
    // be lost.
    EXPECT_EQ(Row()->custompagehtml.Length(), 131072);
    EXPECT_EQ(Row()->customheaderhtml.Length(), 32768);
}

TEST_F(BrandingModel, LogoSizeAndStoredPageNotice)
{
    // 4096 Base64 characters are 1024 groups of four, each worth 3 bytes: 3072 bytes, or 3 KB.
    Set(&Row()->logodata, std::string(4096, 'A'));
    Set(&Row()->logofiletype, "image/png");
    Row()->custompagemode = 1;
    Set(&Row()->custompagehtml, kNoMarkerPage);
    SaveReloadAndEdit();
    EXPECT_STREQ(m.branding.look.logoStatus, "logo: 3 KB (image/png)");
    // A stored logo's bytes are its Base64 less the padding.
    for (auto k :
         {std::make_pair(372, "logo: 279 bytes (image/png)"), std::make_pair(371, "logo: 278 bytes (image/png)"),
          std::make_pair(370, "logo: 277 bytes (image/png)")}) {
        // Always 372 characters, 93 groups or 279 bytes; each = at the end takes one byte off,
        // giving 278 and 277.
        Set(&Row()->logodata, std::string((size_t)k.first, 'A') + std::string((size_t)(372 - k.first), '='));
        SaveReloadAndEdit();
        EXPECT_STREQ(m.branding.look.logoStatus, k.second);
    }
    EXPECT_EQ(m.branding.pageMode, 1);
    // The notice appears because page mode is on; its second half is the text
    // DescribeTemplateProblem gives for code 1.
    EXPECT_STREQ(m.branding.storedPageNotice,
                 "The stored full page template has an error, so the portal uses the blocks: no <!--hv:content--> "
                 "marker in the body (outside scripts and styles)");
    EXPECT_EQ(m.branding.pageErrors, 1);
    CustomPageReport report;
    EXPECT_EQ(m.CheckPageTemplate(&report), 1);

    // A clean page in block mode carries no notice; its warnings count.
    Row()->custompagemode = 0;
    // The 10 characters taken out are the language attribute with its leading space, which leaves
    // no error and one warning.
    Set(&Row()->custompagehtml, std::string(kGoodPage).replace(std::string(kGoodPage).find(" lang=\"en\""), 10, ""));
    // Without a type the stored logo isn't loaded, even though its data is still in the row.
    Set(&Row()->logofiletype, "");
    SaveReloadAndEdit();
    EXPECT_STREQ(m.branding.storedPageNotice, "");
    EXPECT_STREQ(m.branding.look.logoStatus, "");
    EXPECT_EQ(m.branding.logoData.Length(), 0);
    EXPECT_EQ(m.branding.pageErrors, 0);
    EXPECT_EQ(m.branding.pageWarnings, 1);
}

TEST_F(BrandingModel, SaveWithoutTheEditorLeavesTheRowAndANewRowGetsATemporaryId)
{
    Set(&Row()->orgname, "Acme");
    // Together with the overlong page below, this is a value the editor would alter: storing would
    // drop the invalid colour and cut the page to 131072 bytes. An unchanged row therefore shows
    // that nothing was stored.
    Set(&Row()->agentnav, "bad");
    Set(&Row()->custompagehtml, std::string(140000, 'x'));
    ASSERT_EQ(m.SaveSupportConfiguration(), 0);
    const std::string before = StoredImage();
    ASSERT_EQ(m.LoadSupportConfiguration(), 0);
    // This flag guards the row: while it is 0, StoreBrandingFromEditor must leave the row alone.
    m.brandingEditorLoaded = 0;
    m.StoreBrandingFromEditor();
    ASSERT_EQ(m.SaveSupportConfiguration(), 0);
    EXPECT_EQ(StoredImage(), before);

    // No row at all: the editor's defaults go into a new row with a temporary id.
    m.copy.lists.ClearLists();
    m.copy.lists.InitLists();
    m.LoadBrandingIntoEditor();
    EXPECT_EQ(m.branding.look.themeIndex, 5);
    EXPECT_TRUE(m.branding.look.showBreadcrumb);
    // Taken before the store, so the new row's date can't be earlier.
    const int64_t now = WallClockNow();
    m.StoreBrandingFromEditor();
    ASSERT_TRUE(Row());
    EXPECT_GT(Row()->brandingid, 2140000000u);
    EXPECT_GE(Row()->adddate, now);
    EXPECT_STREQ(Row()->svtheme.CStr(), "theme-mist");
    EXPECT_STREQ(Row()->themeprimary.CStr(), "#2a5d8f");
    EXPECT_EQ(Row()->showchat, 1);
}

TEST_F(BrandingModel, LogoFilesAndTheSnapshot)
{
    m.LoadBrandingIntoEditor();
    BrandingEditor& b = m.branding;
    // 524288 bytes is exactly the 512 KB limit and is accepted. It makes 174762 whole groups of
    // three with 2 bytes left over, which need one more group of four characters.
    LoadLogoFromFile(&b, WriteFile("full.png", 524288).c_str());
    EXPECT_STREQ(b.look.logoStatus, "logo: 512 KB (image/png)");
    EXPECT_EQ(b.logoData.Length(), 524288 / 3 * 4 + 4);
    const std::string kept(b.logoData.CStr(), (size_t)b.logoData.Length());

    struct {
        std::string path;
        const char* status;
    } refused[] = {
        {WriteFile("over.png", 524289), "image is 512 KB - the limit is 512 KB"},
        {WriteFile("pic.bmp", 10), "not a supported image type (png, jpg or gif)"},
        {WriteFile("empty.gif", 0), "could not read the selected file"},
        {std::string(dir) + "/missing.jpg", "could not read the selected file"},
        {std::string(dir), "not a supported image type (png, jpg or gif)"},
        {".png", "not a supported image type (png, jpg or gif)"},
    };
    for (const auto& k : refused) {
        LoadLogoFromFile(&b, k.path.c_str());
        EXPECT_STREQ(b.look.logoStatus, k.status) << k.path;
        // A refused file changes the status line only; the logo loaded before stays with its type.
        EXPECT_EQ(std::string(b.logoData.CStr(), (size_t)b.logoData.Length()), kept) << k.path;
        EXPECT_STREQ(b.look.logoType, "image/png");
    }
    // A sparse 4 GiB file is refused by its size, without being read.
    const std::string huge = std::string(dir) + "/huge.png";
    const int fd = open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // 2^32 bytes would wrap to 0 in a 32-bit size, so this also checks that the size is kept in 64
    // bits; divided by 1024 it is 4194304 KB.
    ASSERT_EQ(ftruncate(fd, 4294967296LL), 0);
    close(fd);
    LoadLogoFromFile(&b, huge.c_str());
    EXPECT_STREQ(b.look.logoStatus, "image is 4194304 KB - the limit is 512 KB");

    // The ending is matched without regard to case. 3000 / 1024 is 2.9, shown as 2 KB because the
    // size is rounded down.
    LoadLogoFromFile(&b, WriteFile("LOGO.PNG", 3000).c_str());
    EXPECT_STREQ(b.look.logoStatus, "logo: 2 KB (image/png)");
    // Under 1 KB the size is in bytes, not a "0 KB" that reads as empty.
    LoadLogoFromFile(&b, WriteFile("small.png", 1024).c_str());
    EXPECT_STREQ(b.look.logoStatus, "logo: 1 KB (image/png)");
    LoadLogoFromFile(&b, WriteFile("small.png", 1023).c_str());
    EXPECT_STREQ(b.look.logoStatus, "logo: 1023 bytes (image/png)");
    LoadLogoFromFile(&b, WriteFile("photo.JPEG", 10).c_str());
    EXPECT_STREQ(b.look.logoType, "image/jpeg");
    EXPECT_STREQ(b.look.logoStatus, "logo: 10 bytes (image/jpeg)");

    // Cancel of a small window puts everything back, the logo included.
    m.SnapshotBranding();
    snprintf(b.look.orgName, sizeof b.look.orgName, "Changed");
    b.look.themeIndex = 7;
    b.look.themePrimary[0] = 0.1f;
    b.look.showBreadcrumb = false;
    b.look.agentNavSet = true;
    RemoveLogo(&b);
    EXPECT_STREQ(b.look.logoStatus, "logo removed (the stock brandmark will show)");
    EXPECT_EQ(b.logoData.Length(), 0);
    RestoreBrandingSnapshot(&b);
    EXPECT_STREQ(b.look.orgName, "");
    EXPECT_EQ(b.look.themeIndex, 5);
    EXPECT_TRUE(b.look.showBreadcrumb);
    EXPECT_FALSE(b.look.agentNavSet);
    EXPECT_STREQ(b.look.logoType, "image/jpeg");
    // The 10-byte photo is back: four groups of up to 3 bytes, each 4 characters, make 16.
    EXPECT_EQ(b.logoData.Length(), 16);
    // A snapshot serves one restore and is then spent; a further Cancel needs a new one.
    EXPECT_FALSE(b.snapshotValid);
    // The block is reused by the next load.
    const char* block = b.pageHtml.data;
    m.LoadBrandingIntoEditor();
    EXPECT_EQ(b.pageHtml.data, block);
}

TEST_F(BrandingModel, WithoutMemoryForThePageTheStoredPageStays)
{
    Set(&Row()->custompagehtml, kGoodPage);
    SaveReloadAndEdit();
    // Gives up the page block, since a load would otherwise reuse it and never meet the limit set
    // next.
    m.branding.Release();
    // Below the 128 KB the page block needs but ample for the row's short texts, so only the page
    // fails to get memory.
    SetTextBufferAllocationLimit(100000);
    m.LoadBrandingIntoEditor();
    // The limit belongs to no object of this test, so it is reset at once and can't reach later
    // tests.
    SetTextBufferAllocationLimit(0);
    EXPECT_FALSE(m.branding.PageReady());
    EXPECT_EQ(m.branding.pageSize, (int32_t)strlen(kGoodPage));
    // With no page block the editor has no page text to write, so the store must keep the row's
    // page; writing an empty one would lose it.
    m.StoreBrandingFromEditor();
    EXPECT_STREQ(Row()->custompagehtml.CStr(), kGoodPage);
}

TEST_F(BrandingModel, OpenFolderStartsXdgOpenWithTheFolder)
{
    m.LoadBrandingIntoEditor();
    const std::string www = std::string(dir) + "/www";
    ASSERT_STREQ(m.branding.customWebFolder.CStr(), www.c_str());
    // A stand-in xdg-open writes its arguments, one a line.
    const std::string bin = std::string(dir) + "/bin";
    mkdir(bin.c_str(), 0700);
    const std::string log = std::string(dir) + "/args";
    {
        std::ofstream s(bin + "/xdg-open");
        // The script writes to a temporary name and then renames it, so the log appears only when
        // complete and the wait below can't read half of it. The enclosing block closes the stream
        // before the script is run.
        s << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << log << ".tmp'\nmv '" << log << ".tmp' '" << log
          << "'\n";
    }
    chmod((bin + "/xdg-open").c_str(), 0700);
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    // Starts with old text to show that a successful opening clears it.
    char message[HV_BRAND_FOLDER_MSG] = "old";
    FolderOpening opening{};
    OpenFolderInExplorer(m.branding.customWebFolder.CStr(), message, sizeof message, &opening);
    EXPECT_STREQ(message, "");
    struct stat info;
    // The test never creates www itself; it must exist by the time the opener is started.
    EXPECT_EQ(stat(www.c_str(), &info), 0);
    // Waits up to 500 x 10 ms, 5 seconds, as the script runs in a process of its own.
    for (int i = 0; i < 500 && access(log.c_str(), F_OK) != 0; i++) usleep(10000);
    EXPECT_EQ(ReadAll(log), www + "\n");
    // It ended well: nothing to say.
    for (int i = 0; i < 30000 && opening.watch.pid != 0; i++) {  // a deadline of 300 s
        // Polls the started process; pid goes to 0 once it has ended, and a good end leaves the
        // message empty.
        CheckFolderOpening(&opening, message, sizeof message);
        usleep(10000);
    }
    EXPECT_EQ(opening.watch.pid, 0);
    EXPECT_STREQ(message, "");

    setenv("PATH", dir, 1);  // no xdg-open at all
    OpenFolderInExplorer(www.c_str(), message, sizeof message, &opening);
    EXPECT_EQ(std::string(message),
              "The system could not open the folder (error 2: No such file or directory). Open it by hand: " + www);
    setenv("PATH", path.c_str(), 1);
    // An empty folder name gets its own message, without a system error or a path to open by hand.
    OpenFolderInExplorer("", message, sizeof message, &opening);
    EXPECT_STREQ(message, "The data folder could not be determined, so there is no folder to open.");
}

}  // namespace
