// The Customization page in the panel harness: the cards' descriptions and
// what "Use custom branding" disables, the shared card and row widgets' sizes
// and the folder card's tooltip while disabled (drawn under Xvfb, with
// screenshots), the small windows' Cancel, the logo picker, the HTML editor's
// tabs, check, Update and Cancel, and the dialog's Save refusing a full page
// template with an error.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "core/hv_service_config.h"
#include "guisource/hv_panel_theme.h"
#include "guisource/panel/hv_support_settings_tabs.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "tests/gui/hv_panel_harness.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_raw_http.h"

namespace {

// This page passes the template check with no error and no warning. Other tests lean on its exact
// text: one cuts out the lang attribute to earn a warning, and one needs it to be a single long
// line that has > characters to replace.
const char kGoodPage[] =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width\"><title><!--hv:title--></title></head><body><div><!--hv:content--></div></body>"
    "</html>";
// Without the content marker the check gives exactly one error and no warning, which the expected
// counts and the Save message below depend on. Adding or removing other tags here could change
// those counts.
const char kNoMarkerPage[] =
    "<!DOCTYPE html><html lang=\"en\"><head><meta name=\"viewport\" content=\"width=device-width\"></head>"
    "<body><div>x</div></body></html>";

// Tests start with the settings dialog open on its Customization tab. They mostly write straight
// into m->branding and then step a frame, because the drawn text follows the editor's values at
// the next draw.
class CustomizationPage : public ::testing::Test {
protected:
    // Virtual so that a derived fixture can start the harness with other options. SetUp calls it,
    // not a constructor, so the call reaches the override.
    virtual PanelHarness::Options HarnessOptions() { return PanelHarness::Options{}; }
    void SetUp() override
    {
        ASSERT_EQ(h.Start(HarnessOptions()), 0) << h.Error();
        // The pointer is taken after Start has succeeded and leads into the harness's session, so
        // it must not be used once h is gone.
        m = &h.session()->model;
        h.Frames(2);
        ASSERT_EQ(h.Click("Configure Support System ..."), 0) << h.VisibleTexts();
        h.Frames(4);
        // The tab is requested after the dialog has had frames to open, and the request needs
        // frames of its own before the page shows. The heading below proves that the switch
        // happened.
        supportSettingsRequestedTab = 5;
        h.Frames(3);
        ASSERT_TRUE(h.ShowsText("Customize your support portal")) << h.VisibleTexts();
        // The tests change the branding values by hand, so the page must have loaded its editor
        // before they begin.
        ASSERT_EQ(m->brandingEditorLoaded, 1);
    }
    // Puts a page into the buffer without going through the edit box, so nothing that typing
    // triggers happens here. The whole buffer is zeroed first so that a shorter page leaves no
    // tail of a longer one. The text must be shorter than HV_BRAND_PAGE_SIZE, which keeps a zero
    // at the end.
    void SetPage(const std::string& text)
    {
        memset(m->branding.pageHtml.data, 0, HV_BRAND_PAGE_SIZE);
        memcpy(m->branding.pageHtml.data, text.data(), text.size());
    }
    // The Update button serves as the sign that the window is open, and tests take its absence as
    // the sign that it closed. A failed ASSERT leaves this helper but not the calling test.
    void OpenHtmlEditor()
    {
        ASSERT_EQ(h.Click("Edit...##brand_html"), 0) << h.VisibleTexts();
        h.Frames(4);
        ASSERT_TRUE(h.FindItem("Update##bhtml")) << h.VisibleTexts();
    }
    // A missing item records a failure as well as returning false. Without that,
    // EXPECT_FALSE(Enabled(...)) would pass on a mistyped label or a card that was not drawn.
    bool Enabled(const char* label)
    {
        const UiProbeItem* item = h.FindItem(label);
        EXPECT_TRUE(item) << label << "\n" << h.VisibleTexts();
        return item && item->enabled;
    }
    PanelHarness h;
    PanelModel* m = nullptr;
};

TEST_F(CustomizationPage, CardsDescribeTheEditorAndBrandingOffDisablesThem)
{
    BrandingEditor& b = m->branding;
    b.brandEnabled = true;
    h.Frames(1);
    EXPECT_TRUE(h.ShowsText("Mist (default) theme | Stock logo")) << h.VisibleTexts();
    EXPECT_TRUE(h.ShowsText("Advanced page head, header and footer HTML."));
    EXPECT_TRUE(h.ShowsText("Accent: default | Navigation: default"));
    // Indexes 5 and 12 both give the Mist default name, while 6 gives Sage. With the breadcrumb
    // off the expected line drops the word theme and gains a third part. Four characters of logo
    // data are enough for "Custom logo", so the card goes by the presence of data, not by a valid
    // image.
    struct {
        int theme;
        bool crumb;
        const char* logo;
        const char* text;
    } looks[] = {{6, true, "", "Sage theme | Stock logo"},
                 {5, false, "", "Mist (default) | Stock logo | No breadcrumb"},
                 {12, true, "QUFB", "Mist (default) theme | Custom logo"}};
    for (const auto& k : looks) {
        b.look.themeIndex = k.theme;
        b.look.showBreadcrumb = k.crumb;
        b.logoData.Assign(k.logo, (int32_t)strlen(k.logo));
        h.Frames(1);
        EXPECT_TRUE(h.ShowsText(k.text)) << k.text << "\n" << h.VisibleTexts();
    }
    // Head and footer are filled and the header block stays empty, which makes 2 of 3.
    snprintf(b.headHtml, sizeof b.headHtml, "<link>");
    snprintf(b.footerHtml, sizeof b.footerHtml, "<footer>");
    h.Frames(1);
    EXPECT_TRUE(h.ShowsText("2 of 3 HTML blocks customized"));
    // The check's results are set by hand, so this tests the card's wording without running the
    // check. The size is rounded up to whole KB: 2100 bytes is more than 2 * 1024 = 2048, so the
    // card says 3 KB.
    b.pageMode = 1;
    b.pageSize = 2100;
    b.pageErrors = 0;
    b.pageWarnings = 1;
    h.Frames(1);
    EXPECT_TRUE(h.ShowsText("Full page template (3 KB): 1 warning")) << h.VisibleTexts();
    // The warning count is still 1 here, so this also shows that an error takes the place of the
    // warning text.
    b.pageErrors = 1;
    h.Frames(1);
    EXPECT_TRUE(h.ShowsText("Full page template has an error; open the editor."));
    // The page still has its error, yet the truncation notice wins: the card's order is notice,
    // then error, then warning.
    snprintf(b.truncationNotice, sizeof b.truncationNotice, "cut");
    h.Frames(1);
    EXPECT_TRUE(h.ShowsText("Stored HTML needs review; open the editor."));

    // A long folder is shortened from the left; the tooltip has the whole path.
    const std::string folder = "/srv/" + std::string(200, 'd') + "/tail-of-the-folder/www";
    // The path is 5 + 200 + 23 = 228 characters long, too long for the card, and its recognisable
    // end is what must remain visible.
    b.customWebFolder.Assign(folder.data(), (int32_t)folder.size());
    h.Frames(1);
    EXPECT_TRUE(h.ShowsText("...")) << h.VisibleTexts();
    EXPECT_TRUE(h.ShowsText("tail-of-the-folder/www"));
    // The full path must be absent before the hover. Otherwise finding it afterwards would not
    // prove that the tooltip supplied it.
    EXPECT_FALSE(h.ShowsText(folder.c_str()));
    ASSERT_EQ(h.Hover("Open folder##brand_www"), 0);
    h.Frames(2);
    EXPECT_TRUE(h.ShowsText(folder.c_str())) << h.VisibleTexts();
    EXPECT_TRUE(h.ShowsText("Reference a file as /custom/<name>."));

    // The same five buttons are checked before and after the click, so their disabled state below
    // can be put down to the branding switch.
    for (const char* label : {"Edit...##brand_text", "Edit...##brand_appearance", "Edit...##brand_workspace",
                              "Edit...##brand_html", "Open folder##brand_www"})
        EXPECT_TRUE(Enabled(label)) << label;
    ASSERT_EQ(h.Click("Use custom branding"), 0);
    h.Frames(2);
    EXPECT_FALSE(b.brandEnabled);
    for (const char* label : {"Edit...##brand_text", "Edit...##brand_appearance", "Edit...##brand_workspace",
                              "Edit...##brand_html", "Open folder##brand_www"})
        EXPECT_FALSE(Enabled(label)) << label;
    // The live chat option does not belong to the custom branding and must stay usable while
    // branding is off.
    EXPECT_TRUE(Enabled("Show the live chat button on the requester pages"));
}

TEST_F(CustomizationPage, SmallWindowsCancelRestoresAndTheLogoComesFromThePicker)
{
    BrandingEditor& b = m->branding;
    b.brandEnabled = true;
    h.Frames(1);
    ASSERT_EQ(h.Click("Edit...##brand_text"), 0);
    h.Frames(4);
    ASSERT_EQ(h.Type("##brand_orgname", "Acme"), 0) << h.VisibleTexts();
    h.Frames(1);
    // Typing goes straight into the live look, before any Update. Cancel therefore has to put back
    // the values from when the window opened, here an empty name.
    EXPECT_STREQ(b.look.orgName, "Acme");
    ASSERT_EQ(h.Click("Cancel##brand_editor"), 0);
    h.Frames(3);
    EXPECT_STREQ(b.look.orgName, "");

    // The file holds 2048 letters and no image data, yet the page reports 2 KB and image/png. The
    // type thus follows from the file name, and an upper-case extension counts too.
    const std::string logo = h.folder().data + "/LOGO.PNG";
    {
        std::ofstream out(logo, std::ios::binary);
        out << std::string(2048, 'L');
    }
    ASSERT_EQ(h.Click("Edit...##brand_appearance"), 0);
    h.Frames(4);
    // The answer is queued before the click because the button's picker takes it at once. Each
    // later choice queues its own answer again.
    h.QueuePickerAnswer(logo);
    ASSERT_EQ(h.Click("Choose logo image ..."), 0) << h.VisibleTexts();
    h.Frames(2);
    EXPECT_TRUE(h.ShowsText("logo: 2 KB (image/png)")) << h.VisibleTexts();
    // The breadcrumb starts on, so this click turns it off. Together with the logo and the theme,
    // that gives Cancel three different kinds of change to undo.
    ASSERT_EQ(h.Click("Show the breadcrumb trail (Home > Knowledge base > ...)"), 0);
    b.look.themeIndex = 7;
    h.Frames(1);
    ASSERT_EQ(h.Click("Cancel##brand_editor"), 0);
    h.Frames(3);
    EXPECT_EQ(b.logoData.Length(), 0);
    EXPECT_TRUE(b.look.showBreadcrumb);
    // Index 5 is the default theme the window opened with; the 7 set above is gone.
    EXPECT_EQ(b.look.themeIndex, 5);

    ASSERT_EQ(h.Click("Edit...##brand_appearance"), 0);
    h.Frames(4);
    h.QueuePickerAnswer(logo);
    ASSERT_EQ(h.Click("Choose logo image ..."), 0);
    h.Frames(2);
    // Removing and choosing again within one open window checks that the last choice counts when
    // Update closes it.
    ASSERT_EQ(h.Click("Remove logo"), 0);
    h.Frames(2);
    EXPECT_TRUE(h.ShowsText("logo removed (the stock brandmark will show)"));
    h.QueuePickerAnswer(logo);
    ASSERT_EQ(h.Click("Choose logo image ..."), 0);
    h.Frames(2);
    ASSERT_EQ(h.Click("Update##brand_editor"), 0);
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("Mist (default) theme | Custom logo")) << h.VisibleTexts();

    ASSERT_EQ(h.Click("Edit...##brand_workspace"), 0);
    h.Frames(4);
    // The override must start off, since the click flips it. The accent is left alone, so the card
    // should report just the navigation as custom.
    EXPECT_FALSE(b.look.agentNavSet);
    ASSERT_EQ(h.Click("Override the navigation-bar color"), 0);
    h.Frames(2);
    ASSERT_EQ(h.Click("Update##brand_editor"), 0);
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("Accent: default | Navigation: custom")) << h.VisibleTexts();
}

TEST_F(CustomizationPage, HtmlEditorTabsCheckUpdateAndCancel)
{
    BrandingEditor& b = m->branding;
    b.brandEnabled = true;
    // Set before the window opens, so this is the header text that Cancel must bring back.
    snprintf(b.headerHtml, sizeof b.headerHtml, "<header>old</header>");
    h.Frames(1);
    OpenHtmlEditor();
    EXPECT_TRUE(h.ShowsText("Inserted inside the page head")) << h.VisibleTexts();
    // The limits differ by tab: the head block shown first may hold 32768 bytes and the full page
    // 131072.
    EXPECT_TRUE(h.ShowsText("0 of 32768 bytes used"));
    ASSERT_EQ(h.Click("Full page template##bhtml_mode1"), 0);
    h.Frames(2);
    EXPECT_TRUE(h.ShowsText("Your whole page, with <!--hv:content--> where the requester interface goes."))
        << h.VisibleTexts();
    EXPECT_TRUE(h.ShowsText("0 of 131072 bytes used"));
    EXPECT_TRUE(h.ShowsText("Not checked"));
    // Three things now differ from the state at opening: the mode chosen by the click, the header
    // and the page text. The checks after Cancel cover all three.
    snprintf(b.headerHtml, sizeof b.headerHtml, "<header>new</header>");
    SetPage(kGoodPage);
    ASSERT_EQ(h.Click("Cancel##bhtml"), 0);
    h.Frames(3);
    EXPECT_FALSE(h.FindItem("Update##bhtml"));
    EXPECT_EQ(b.pageMode, 0);
    EXPECT_STREQ(b.headerHtml, "<header>old</header>");
    EXPECT_STREQ(b.pageHtml.data, "");

    // An error keeps the window on the full page with the error listed.
    OpenHtmlEditor();
    ASSERT_EQ(h.Click("Full page template##bhtml_mode1"), 0);
    h.Frames(2);
    SetPage(kNoMarkerPage);
    // Update is pressed without Check template first, so the error listed below shows that Update
    // runs the check itself and refuses to close on an error.
    ASSERT_EQ(h.Click("Update##bhtml"), 0);
    h.Frames(3);
    ASSERT_TRUE(h.FindItem("Update##bhtml"));
    EXPECT_TRUE(h.ShowsText("1 error, 0 warnings")) << h.VisibleTexts();
    EXPECT_TRUE(h.ShowsText("Error: no <!--hv:content--> marker in the body (outside scripts and styles)"));
    // The page is repaired in the window that stayed open, and a new check must replace the old
    // error list.
    SetPage(kGoodPage);
    ASSERT_EQ(h.Click("Check template##bhtml_check"), 0);
    h.Frames(2);
    EXPECT_TRUE(h.ShowsText("No problems found")) << h.VisibleTexts();
    EXPECT_TRUE(h.ShowsText("The page has the content marker in the right place"));

    // One warning does not stop Update.
    std::string warned = kGoodPage;
    // The attribute with its leading space is 10 characters long. It must match kGoodPage exactly:
    // if find returned npos, replace would throw. A page without a language earns one warning and
    // no error.
    warned.replace(warned.find(" lang=\"en\""), 10, "");
    SetPage(warned);
    ASSERT_EQ(h.Click("Update##bhtml"), 0);
    h.Frames(3);
    EXPECT_FALSE(h.FindItem("Update##bhtml")) << h.VisibleTexts();
    EXPECT_EQ(b.pageMode, 1);
    EXPECT_EQ(b.pageWarnings, 1);
    char card[64];
    // This is the same rounding up as on the card: the page is 195 - 10 = 185 bytes, and (185 +
    // 1023) / 1024 gives 1 KB.
    snprintf(card, sizeof card, "Full page template (%d KB): 1 warning", ((int)warned.size() + 1023) / 1024);
    EXPECT_TRUE(h.ShowsText(card)) << h.VisibleTexts();
}

// The page box measures its text once per length: a same-length change made
// outside an edit keeps the cached width, typing re-measures and moves the
// tracked caret, and an edit forgets an earlier check.
TEST_F(CustomizationPage, EditorBoxMeasuresOnlyWhenTheLengthChanges)
{
    BrandingEditor& b = m->branding;
    b.brandEnabled = true;
    // With the mode set before opening, the window comes up on the full page, so no tab click is
    // needed here.
    b.pageMode = 1;
    std::string narrow(kGoodPage);
    // Each > becomes a line break, which keeps the byte count the same but cuts the text into many
    // short lines. That gives two pages of equal length with very different widths.
    for (char& c : narrow)
        if (c == '>') c = '\n';
    SetPage(narrow);
    h.Frames(1);
    OpenHtmlEditor();
    h.Frames(2);
    // Box 3 is the one for the full page. It is held by reference so that the reads after later
    // frames see the current values.
    const TextEditorBoxState& box = b.editorBoxes[3];
    const int32_t length = (int32_t)strlen(kGoodPage);
    ASSERT_EQ(box.widthLength, length) << h.VisibleTexts();
    const float width = box.textWidth;
    EXPECT_GT(width, 10);
    // The caret position stays at -1 until something is typed into the box.
    EXPECT_EQ(box.caretPos, -1);
    // The same length in one long line: the cached width stands.
    SetPage(kGoodPage);
    h.Frames(2);
    // The text is now much wider in fact, so an unchanged width proves that the box did not
    // measure again.
    EXPECT_EQ(box.textWidth, width);
    ASSERT_EQ(h.Click("Check template##bhtml_check"), 0);
    h.Frames(2);
    EXPECT_EQ(b.templateChecked, 1);

    // The three typed characters change the length, which forces a new measurement. That one sees
    // the single long line put in above, hence a width of more than double and not just three
    // characters more.
    ASSERT_EQ(h.Type("##bhtml_page", "abc"), 0) << h.VisibleTexts();
    h.Frames(2);
    EXPECT_EQ(box.widthLength, length + 3);
    EXPECT_GT(box.textWidth, 2 * width);
    EXPECT_EQ(box.caretLength, length + 3);
    // The test does not fix where in the page the typing lands, so it asks for a caret at 3 or
    // later instead of an exact position.
    EXPECT_GE(box.caretPos, 3);
    // The earlier check result belongs to the text before the edit and must not be shown for the
    // new text.
    EXPECT_EQ(b.templateChecked, 0);
    char used[64];
    snprintf(used, sizeof used, "%d of 131072 bytes used", length + 3);
    EXPECT_TRUE(h.ShowsText(used)) << h.VisibleTexts();
}

// Drawn for real under Xvfb, with the shots kept in the build tree: the cards
// and the text rows are the shared settings widgets, and the folder card's
// tooltip shows over the whole card while branding is off.
class CustomizationPageDrawn : public CustomizationPage {
protected:
    PanelHarness::Options HarnessOptions() override { return PanelHarness::DrawnOptions(); }
    // Keeps the probe's own order. The test below compares the cards with its titles by index, so
    // that order must match the page from top to bottom.
    std::vector<UiProbeItem> Cards() const
    {
        std::vector<UiProbeItem> cards;
        for (const UiProbeItem& item : h.Items())
            if (item.kind == "card" && item.visible) cards.push_back(item);
        return cards;
    }
    // A shot must return a path, be saved and not be reported as flat, so a blank picture fails
    // the test too.
    void Shoot(const char* name)
    {
        EXPECT_FALSE(h.Screenshot(name).empty());
        EXPECT_TRUE(h.ShotSaved()) << name;
        EXPECT_FALSE(h.ShotFlat()) << name;
    }
};

TEST_F(CustomizationPageDrawn, CardsAndRowsAreTheSharedWidgets)
{
    // Sizes and distances below are in theme units and multiplied by this scale, so the
    // expectations hold for other scales as well.
    const float s = GetPanelTheme()->scale;
    BrandingEditor& b = m->branding;
    b.brandEnabled = false;
    const std::string folder = "/srv/" + std::string(200, 'd') + "/tail-of-the-folder/www";
    b.customWebFolder.Assign(folder.data(), (int32_t)folder.size());
    h.Frames(2);

    std::vector<UiProbeItem> cards = Cards();
    const char* titles[] = {"Organization and text", "Portal appearance", "Agent workspace", "Custom page HTML",
                            "Custom web files"};
    // This must be an ASSERT: the loop indexes titles by card and the tooltip check reads
    // cards[4].
    ASSERT_EQ(cards.size(), 5u) << h.VisibleTexts();
    for (size_t i = 0; i < cards.size(); i++) {
        SCOPED_TRACE(titles[i]);
        EXPECT_EQ(cards[i].label, titles[i]);
        EXPECT_FLOAT_EQ(cards[i].max.y - cards[i].min.y, 56 * s);
        EXPECT_FALSE(cards[i].enabled);
        if (i) {
            EXPECT_GT(cards[i].min.y, cards[i - 1].max.y);
        }
    }

    // The tooltip comes from the card's rectangle, not from its button: a
    // point on the disabled card's left part shows it, one below it (past the
    // theme's 4-unit touch margin) does not.
    const UiProbeItem web = cards[4];
    const UiProbeItem* button = h.FindItem("Open folder##brand_www");
    ASSERT_TRUE(button);
    EXPECT_FALSE(button->enabled);
    // Four units above the bottom edge is still inside the card. The second point lies 10 units
    // below that edge, 6 past the touch margin.
    const float insideY = web.max.y - 4 * s;
    h.ui().MoveMouse(web.min.x + 20 * s, insideY);
    h.Frames(2);
    EXPECT_TRUE(h.ShowsText("Reference a file as /custom/<name>.")) << h.VisibleTexts();
    EXPECT_TRUE(h.ShowsText(folder.c_str()));
    Shoot("customization_disabled_card_tooltip");
    h.ui().MoveMouse(web.min.x + 20 * s, web.max.y + 10 * s);
    h.Frames(2);
    EXPECT_FALSE(h.ShowsText("Reference a file as /custom/<name>.")) << h.VisibleTexts();

    // The text window's rows: the input from 170 units right of the label, its
    // text on the label's line, the hint under the input.
    ASSERT_EQ(h.Click("Use custom branding"), 0);
    h.Frames(2);
    ASSERT_EQ(h.Click("Edit...##brand_text"), 0);
    h.Frames(4);
    struct {
        const char* label;
        const char* input;
        const char* hint;
    } rows[] = {{"Organization name", "##brand_orgname", "Portal titles, workspace brand and email sender name."},
                {"Tagline", "##brand_tagline", "Small line beneath the portal brand name."},
                {"Footer text", "##brand_footer", "Leave blank to use (c) <organization name>."},
                {"Contact line", "##brand_contact", "The need-to-talk-to-someone line in the portal footer."}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const UiProbeItem* label = h.FindItem(row.label);
        const UiProbeItem* input = h.FindItem(row.input);
        const UiProbeItem* hint = h.FindItem(row.hint);
        // All three pointers are checked before the comparisons below read through them.
        ASSERT_TRUE(label && input && hint) << h.VisibleTexts();
        EXPECT_FLOAT_EQ(input->min.x - label->min.x, 170 * s);
        // The label's top lies 8 units below the input's top, which puts its text level with the
        // text inside the box.
        EXPECT_FLOAT_EQ(label->min.y - input->min.y, 8 * s);
        EXPECT_FLOAT_EQ(hint->min.x, input->min.x);
        EXPECT_GT(hint->min.y, input->max.y - 1);
    }
    ASSERT_EQ(h.Type("##brand_contact", "Call 0800 100 200"), 0);
    h.Frames(1);
    EXPECT_STREQ(b.look.contactLine, "Call 0800 100 200");
    Shoot("customization_text_rows");
}

TEST_F(CustomizationPage, SaveRefusesAPageWithAnErrorAndWritesNothing)
{
    BrandingEditor& b = m->branding;
    // A copy of the stored page, so the comparison after the refused Save does not read the same
    // buffer twice.
    const std::string before(m->copy.lists.brandingList.first->custompagehtml.CStr());
    // Branding is off on purpose: the page is checked and refused all the same. The message then
    // has to add how to reach the editor, whose button is disabled in this state.
    b.brandEnabled = false;
    b.pageMode = 1;
    SetPage(kNoMarkerPage);
    h.Frames(1);
    ASSERT_EQ(h.Click("Save"), 0) << h.VisibleTexts();
    h.Frames(4);
    EXPECT_STREQ(m->message,
                 "The settings were not saved: the full page template has 1 error, for example: no <!--hv:content--> "
                 "marker in the body (outside scripts and styles). Fix it in Customization, Custom page HTML (Check "
                 "template lists every error), or choose Header and footer blocks there. All your changes are still "
                 "here. Turn on Use custom branding to open the editor.");
    EXPECT_STREQ(m->copy.lists.brandingList.first->custompagehtml.CStr(), before.c_str());
    // The refused Save leaves the editor as it was, so the user can correct the page.
    EXPECT_EQ(m->branding.pageMode, 1);
}

// helvnd on the panel's SQLite file serves what the page saved: the escaped
// name, the header block, the custom theme rule and the logo byte for byte;
// branding off brings the stock page back.
TEST_F(CustomizationPage, TheServiceShowsTheSavedBranding)
{
    ServiceConfig* config = m->copy.config;
    ASSERT_TRUE(config);
    // The service gets the harness's data folder and registry file, so it reads the same settings
    // that the panel saves.
    hvtest::HelvndProcess proc(h.folder().root);
    proc.SetDataFolderValue(h.folder().data);
    proc.SetRegistryFile(h.folder().registry);
    ASSERT_TRUE(proc.Start(HELVND_PATH, {"-console"}));
    const int port = (int)config->httpport;
    // Connection: close makes the server end the connection after its reply, so the reader need
    // not wait for another one.
    auto get = [port](const char* path) {
        return hvtest::RawHttp(port, std::string("GET ") + path +
                                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    };
    // The listener may answer before the pages are in place: wait for the start line.
    ASSERT_TRUE(proc.WaitForText(h.folder().data + "/logs/helvnd.log", "Successfully started Web interface"))
        << hvtest::SlurpFile(proc.Output());
    hvtest::RawReply home;
    // Status 0 means that no reply came. The loop tries again every 100 ms for up to 300 s and
    // stops at the first real status.
    for (uint64_t end = hvtest::NowMs() + 300000; home.status == 0 && hvtest::NowMs() < end;) {
        home = get("/");
        if (home.status == 0) usleep(100000);
    }
    ASSERT_EQ(home.status, 200) << hvtest::SlurpFile(proc.Output());
    // A check of the starting state: the custom theme rule must be absent now for its presence
    // after Save to mean anything.
    EXPECT_EQ(home.body.find("theme-custom"), std::string::npos);

    const std::string logo = std::string(HV_SOURCE_DIR) + "/resources/assets/hv-logo.png";
    const std::string png = hvtest::SlurpFile(logo);
    // An empty file would let the byte comparison below pass on an empty reply.
    ASSERT_FALSE(png.empty());
    BrandingEditor& b = m->branding;
    ASSERT_EQ(h.Click("Use custom branding"), 0);
    h.Frames(2);
    ASSERT_EQ(h.Click("Edit...##brand_text"), 0);
    h.Frames(4);
    // The name carries &, < and >, which must reach the page escaped. The header block set further
    // down must arrive as raw HTML instead.
    ASSERT_EQ(h.Type("##brand_orgname", "Acme & <Co>"), 0);
    h.Frames(1);
    ASSERT_EQ(h.Click("Update##brand_editor"), 0);
    h.Frames(3);
    ASSERT_EQ(h.Click("Edit...##brand_appearance"), 0);
    h.Frames(4);
    ASSERT_EQ(h.Select("##brand_theme", 7), 0);
    h.Frames(2);
    // Selecting entry 7 gives the theme-custom rule in the served page, and this colour is what
    // that rule must contain. It is written directly, before Update accepts the window's values.
    ParseHexColour("#7a1f5c", b.look.themePrimary);
    h.QueuePickerAnswer(logo);
    ASSERT_EQ(h.Click("Choose logo image ..."), 0);
    h.Frames(2);
    ASSERT_EQ(h.Click("Update##brand_editor"), 0);
    h.Frames(3);
    snprintf(b.headerHtml, sizeof b.headerHtml, "<div class=\"acme-band\">Acme header</div>");
    h.Frames(1);
    ASSERT_EQ(h.Click("Save"), 0) << h.VisibleTexts();
    h.Frames(4);
    // A successful Save closes the dialog. If the heading is still there the Save was refused, and
    // the message gives the reason.
    ASSERT_FALSE(h.ShowsText("Customize your support portal")) << m->message;

    // The service is neither restarted nor given time here, so it must already serve the settings
    // just saved.
    home = get("/");
    ASSERT_EQ(home.status, 200);
    EXPECT_NE(home.body.find("Acme &amp; &lt;Co&gt;"), std::string::npos);
    EXPECT_NE(home.body.find("<div class=\"acme-band\">Acme header</div>"), std::string::npos);
    EXPECT_NE(home.body.find(".sv-root.theme-custom{"), std::string::npos);
    EXPECT_NE(home.body.find("#7a1f5c"), std::string::npos);
    const hvtest::RawReply image = get("/brandlogo");
    EXPECT_EQ(image.status, 200);
    EXPECT_NE(image.Header("Content-Type").find("image/png"), std::string::npos) << image.head;
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the binary
    // image.
    EXPECT_TRUE(image.body == png) << image.body.size() << " bytes, " << png.size() << " expected";

    // Branding off again: the stock page.
    ASSERT_EQ(h.Click("Configure Support System ..."), 0);
    h.Frames(4);
    supportSettingsRequestedTab = 5;
    h.Frames(3);
    // The click below flips the switch, so branding must have come back as on from the saved
    // settings.
    ASSERT_TRUE(b.brandEnabled);
    ASSERT_EQ(h.Click("Use custom branding"), 0);
    h.Frames(2);
    ASSERT_EQ(h.Click("Save"), 0);
    h.Frames(4);
    home = get("/");
    ASSERT_EQ(home.status, 200);
    // The name and the header block both contain Acme, so one search covers both.
    EXPECT_EQ(home.body.find("Acme"), std::string::npos);
    EXPECT_EQ(home.body.find("theme-custom"), std::string::npos);
    EXPECT_EQ(proc.Stop(SIGINT), 0);
}

// A stand-in xdg-open first on PATH that runs script; the PATH is put back
// when it goes.
class XdgOpenStandIn {
public:
    XdgOpenStandIn(const std::string& folder, const char* script)
    {
        // The second object in a test finds this folder already there. The result of mkdir is not
        // needed, since the script file is written anew.
        bin_ = folder + "/xdg-bin";
        mkdir(bin_.c_str(), 0700);
        // The temporary stream closes at the end of this statement, so the script is complete
        // before it is made executable and run.
        std::ofstream(bin_ + "/xdg-open") << "#!/bin/sh\n" << script << "\n";
        chmod((bin_ + "/xdg-open").c_str(), 0700);
        path_ = getenv("PATH") ? getenv("PATH") : "";
        // The old PATH stays behind the new folder, so the script can still find programs such as
        // sleep.
        setenv("PATH", (bin_ + ":" + path_).c_str(), 1);
    }
    ~XdgOpenStandIn() { setenv("PATH", path_.c_str(), 1); }

private:
    std::string bin_, path_;
};

// Without a file manager xdg-open may try one program after another for a
// long while (here 6 s) and then end with an error status: both "Open
// folder" buttons then say so, with the folder's path to open by hand. One
// that ends well says nothing.
TEST_F(CustomizationPageDrawn, OpenFolderTellsOfAFailedXdgOpenWithThePath)
{
    BrandingEditor& b = m->branding;
    const std::string www = b.customWebFolder.CStr();
    ASSERT_FALSE(www.empty());
    // The click flips the switch, so it is made just when branding is off. The folder button would
    // be disabled otherwise.
    if (!b.brandEnabled) ASSERT_EQ(h.Click("Use custom branding"), 0);
    h.Frames(2);
    {
        XdgOpenStandIn failing(h.folder().root, "sleep 6; exit 1");
        ASSERT_EQ(h.Click("Open folder##brand_www"), 0) << h.VisibleTexts();
        // The script still has 6 s to run at this point. The click must return without waiting for
        // it, so no message can be there yet.
        EXPECT_FALSE(h.ShowsText("could not open")) << "read without waiting in the frame";
        ASSERT_TRUE(h.WaitForText("xdg-open result 1", 30)) << h.VisibleTexts();
    }
    // The number in the message is the script's own exit status, and the path is the folder as the
    // editor holds it.
    EXPECT_TRUE(
        h.ShowsText(("The system could not open the folder (xdg-open result 1). Open it by hand: " + www).c_str()))
        << h.VisibleTexts();
    Shoot("customization_open_folder_failed");

    {
        // Ends well after a while: the old message goes and none comes.
        XdgOpenStandIn waiting(h.folder().root, "sleep 2; exit 0");
        ASSERT_EQ(h.Click("Open folder##brand_www"), 0);
        EXPECT_FALSE(h.ShowsText("xdg-open result"));
        // A deadline of real time: the frames may run faster than the script.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        // The pid is not 0 while the started program is being watched. The loop keeps drawing
        // frames, about 60 a second, until it returns to 0.
        while (b.folderOpening.watch.pid != 0 && std::chrono::steady_clock::now() < end) {
            h.Frame();
            usleep(1000000 / 60);
        }
        // Tells a finished script from a loop that ran into the deadline. Without it, the missing
        // message below could just mean that the script was still running.
        EXPECT_EQ(b.folderOpening.watch.pid, 0);
        EXPECT_FALSE(h.ShowsText("could not open the folder")) << h.VisibleTexts();
    }

    // The knowledge sources' "Open folder" of the AI Assistant page.
    supportSettingsRequestedTab = 4;
    h.Frames(3);
    ASSERT_EQ(h.Click("Configure...##ai"), 0) << h.VisibleTexts();
    h.Frames(4);
    const std::string knowledge = m->knowledge.folderPath.CStr();
    ASSERT_FALSE(knowledge.empty());
    // A different exit status from the first part, so this message cannot be a leftover of the
    // earlier one.
    XdgOpenStandIn failing(h.folder().root, "exit 3");
    ASSERT_EQ(h.Click("Open folder##aiknow_open"), 0) << h.VisibleTexts();
    ASSERT_TRUE(h.WaitForText("xdg-open result 3", 30)) << h.VisibleTexts();
    EXPECT_TRUE(h.ShowsText(
        ("The system could not open the folder (xdg-open result 3). Open it by hand: " + knowledge).c_str()))
        << h.VisibleTexts();
    Shoot("ai_knowledge_open_folder_failed");
    ASSERT_EQ(h.Click("Close##aiclose"), 0);
    h.Frames(3);
}

}  // namespace
