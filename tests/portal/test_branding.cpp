// Branding values from the branding row of a real SQLite file, the custom
// theme palette, and the once-per-template warning.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/hv_log.h"
#include "db/hv_row_types.h"
#include "portal/hv_branding.h"
#include "tests/support/hv_schema_test_db.h"

namespace {

// Checks the branding code from the bottom up: colour arithmetic, the theme palette built from
// four colours, the values built from the stored branding row, and the warning about refused page
// templates. The helpers turn text buffers into std::string so that results can be compared and
// the buffers released at once. BrandingStore tests change the single branding row with Set and
// then build the values again, while the template test reports from several threads at once.
std::string Text(const TextBuffer& t)
{
    return std::string(t.CStr(), t.Length() > 0 ? t.Length() : 0);
}

// The text is copied out before the buffer is released, because the buffer owns the characters.
std::string Hex(RgbColour c)
{
    TextBuffer out = {};
    AppendHexColour(&out, c);
    std::string s = Text(out);
    out.Release();
    return s;
}

// The custom theme of a row with the given colours ("" when refused).
std::string ThemeCss(const char* primary, const char* accent, const char* bg, const char* band)
{
    // The row starts zeroed so that appending begins with empty strings. The row owns the four
    // strings and FreeBrandingRowStrings gives them back, whether or not a theme was built.
    BrandingRow row = {};
    row.themeprimary.AppendCStr(primary);
    row.themeaccent.AppendCStr(accent);
    row.themebg.AppendCStr(bg);
    row.themeband.AppendCStr(band);
    TextBuffer css = {};
    std::string result = BuildCustomThemeCss(&row, &css) ? Text(css) : "";
    css.Release();
    FreeBrandingRowStrings(&row);
    return result;
}

std::string Property(const std::string& css, const std::string& name)
{
    // The colon is part of the search, so asking for "primary" does not stop at
    // "--hv-primary-dark:".
    size_t at = css.find("--hv-" + name + ":");
    if (at == std::string::npos) return "";
    // Skips "--hv-" (5 characters), the name and the colon: 6 more than the name's length. The
    // value then runs up to the next semicolon.
    at += name.size() + 6;
    return css.substr(at, css.find(';', at) - at);
}

// WCAG contrast in floating point, as a cross-check of the integer arithmetic.
double Linear(int v)
{
    double c = v / 255.0;
    // The sRGB curve: a straight line near black and a power function above it. Channel 0 gives
    // 0.0 and channel 255 gives 1.0.
    return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}
double Contrast(RgbColour a, RgbColour b)
{
    auto l = [](RgbColour c) { return 0.2126 * Linear(c.red) + 0.7152 * Linear(c.green) + 0.0722 * Linear(c.blue); };
    // The lighter colour goes on top of the fraction whichever argument it came in, so the order
    // of a and b does not matter.
    double x = l(a), y = l(b);
    return (fmax(x, y) + 0.05) / (fmin(x, y) + 0.05);
}

}  // namespace

TEST(BrandingColours, ArithmeticMatchesTheWrittenRules)
{
    RgbColour c;
    EXPECT_EQ(1, ParseHexColour("#A0b1C2", &c));
    EXPECT_EQ("#a0b1c2", Hex(c));
    // Refused in turn: a digit short, letters that are not hex, no leading #, a digit too many,
    // empty text, and a bad last digit.
    for (const char* bad : {"#12345", "#GGGGGG", "123456", "#1234567", "", "#12345g"}) {
        EXPECT_EQ(0, ParseHexColour(bad, &c)) << bad;
    }
    EXPECT_EQ(0, RelativeLuminance({0, 0, 0}));
    EXPECT_EQ(100000, RelativeLuminance({255, 255, 255}));
    // Channels 1, 2, 3 in the table are 30, 61, 91: blue alone is trunc(722 x T / 10000).
    EXPECT_EQ(6, RelativeLuminance({0, 0, 3}));
    // Green alone: 7152 x 30 / 10000 = 21.456, cut to 21. Rounding up anywhere in the sum would
    // show here or in the blue case.
    EXPECT_EQ(21, RelativeLuminance({0, 1, 0}));

    // The last argument is the share of the second colour in thousandths. Green is 200 x 667 /
    // 1000 = 133 (85 in hex) and blue is 255 x 667 / 1000 = 170 (aa).
    MixColour(&c, {10, 200, 255}, {255, 0, 0}, 333);
    EXPECT_EQ("#5b85aa", Hex(c));  // trunc((10 x 667 + 255 x 333) / 1000) = 91, ...

    // Ties pass: 21:1 is black on white; 4.5 at the edge.
    EXPECT_EQ(1, ContrastMeets({0, 0, 0}, {255, 255, 255}, 210));
    // Ratios are given in tenths, so 211 asks for 21.1:1, more than any pair of colours can have.
    EXPECT_EQ(0, ContrastMeets({0, 0, 0}, {255, 255, 255}, 211));

    // EnsureContrast mixes from the colour it was given and keeps the first step.
    RgbColour white = {255, 255, 255};
    c = white;
    // At 54% toward black each channel is 255 x 460 / 1000 = 117, which is 75 in hex. At 52% it is
    // 122 (7a), still short of 4.5:1, so the search may not stop earlier.
    EXPECT_EQ(1, EnsureContrast(&c, {0, 0, 0}, white, 45));
    EXPECT_EQ("#757575", Hex(c));  // 54% toward black
    EXPECT_GE(Contrast(c, white), 4.5);
    RgbColour lighter = {0x7a, 0x7a, 0x7a};  // the 52% step
    EXPECT_LT(Contrast(lighter, white), 4.5);
    c = white;
    // Mixing white toward white never changes it, so no step can reach 4.5:1. The call then
    // returns 0 and the colour keeps its value.
    EXPECT_EQ(0, EnsureContrast(&c, white, white, 45));
    EXPECT_EQ("#ffffff", Hex(c));
}

TEST(BrandingColours, CustomThemePalette)
{
    // Colours that already pass stay as given.
    std::string css = ThemeCss("#1d4570", "#157a73", "#ffffff", "");
    ASSERT_FALSE(css.empty());
    // Position 0 is expected, so nothing may come before the selector, and the primary is followed
    // directly by its dark shade.
    EXPECT_EQ(0u, css.find(".sv-root.theme-custom{--hv-primary:#1d4570;--hv-primary-dark:"));
    EXPECT_EQ("#ffffff", Property(css, "bg"));
    EXPECT_EQ("#157a73", Property(css, "accent"));
    EXPECT_EQ(std::string::npos, css.find(' '));
    EXPECT_EQ('}', css.back());
    // No band: the primary mixed 90% toward white.
    EXPECT_EQ("#e8ecf0", Property(css, "band"));
    // Each search starts after the previous hit, so the loop checks that every property is present
    // and also that they come in this order.
    std::vector<std::string> order = {
        "primary", "primary-dark", "primary-darker", "primary-light", "primary-lighter", "accent",       "band",
        "band-fg", "bg",           "surface",        "surface-alt",   "border",          "border-strong"};
    size_t at = 0;
    for (const std::string& name : order) {
        size_t found = css.find("--hv-" + name + ":", at);
        ASSERT_NE(std::string::npos, found) << name;
        at = found + 1;
    }
    EXPECT_EQ("#ffffff", Property(css, "surface"));

    // A white primary is darkened by the first 2% step that reaches 4.5:1.
    css = ThemeCss("#ffffff", "#157a73", "#ffffff", "#eef3f7");
    // The same result as EnsureContrast gives for white on white in the arithmetic test: 54%
    // toward black.
    EXPECT_EQ("#757575", Property(css, "primary"));
    EXPECT_EQ("#eef3f7", Property(css, "band"));

    // Every derived text colour is readable against what it sits on.
    RgbColour primary, dark, bg, band, bandFg;
    css = ThemeCss("#ffcc00", "#ffee88", "#222222", "#ff00ff");
    ASSERT_FALSE(css.empty());
    // Parsing has to succeed before the contrast checks below, and it also proves that each of the
    // five properties holds a well-formed colour.
    ASSERT_TRUE(ParseHexColour(Property(css, "primary").c_str(), &primary));
    ASSERT_TRUE(ParseHexColour(Property(css, "primary-dark").c_str(), &dark));
    ASSERT_TRUE(ParseHexColour(Property(css, "bg").c_str(), &bg));
    ASSERT_TRUE(ParseHexColour(Property(css, "band").c_str(), &band));
    ASSERT_TRUE(ParseHexColour(Property(css, "band-fg").c_str(), &bandFg));
    // The limit is 4.49 and not 4.5 because the palette is chosen with truncating integers and
    // checked here in floating point, which can differ slightly at the edge.
    EXPECT_GE(Contrast(primary, {255, 255, 255}), 4.49);
    EXPECT_GE(Contrast(primary, bg), 4.49);
    // The given #222222 is almost as dark as #1b1b1b, so this holds only if the background was
    // lightened before it was written.
    EXPECT_GE(Contrast(bg, {0x1b, 0x1b, 0x1b}), 4.49);

    // One unreadable colour among primary, accent and background refuses the whole theme,
    // whichever of the three it is.
    for (const char* bad : {"#12345", "#GGGGGG", "123456"}) {
        EXPECT_EQ("", ThemeCss(bad, "#157a73", "#ffffff", "")) << bad;
        EXPECT_EQ("", ThemeCss("#1d4570", bad, "#ffffff", "")) << bad;
        EXPECT_EQ("", ThemeCss("#1d4570", "#157a73", bad, "")) << bad;
        // An invalid band is treated as absent.
        EXPECT_EQ("#e8ecf0", Property(ThemeCss("#1d4570", "#157a73", "#ffffff", bad), "band")) << bad;
    }
}

// Each test gets its own database, as db_ is a member of the fixture object. SetUp insists on
// exactly one branding row after the schema is created, because Set updates without a WHERE clause
// and relies on that row being there.
class BrandingStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(db_.Ok());
        int32_t created = 0, failures = 0;
        ASSERT_EQ(0, db_.Store()->CreateSchema(&created, &failures));
        ASSERT_EQ("1", db_.Value("SELECT COUNT(*) FROM helvn_s_branding"));
    }
    // Columns not named keep the values of earlier calls in the same test.
    void Set(const std::string& assignments) { ASSERT_TRUE(db_.Exec("UPDATE helvn_s_branding SET " + assignments)); }
    hvtest::SchemaTestDb db_;
};

TEST_F(BrandingStore, DefaultsWithoutStoreOrWhenDisabled)
{
    BrandingValues v;
    // Cleared once before the first build. After that the same values are built again several
    // times without a Free in between, and each build replaces the earlier texts.
    v.Clear();
    BuildPortalBranding(nullptr, &v);
    EXPECT_EQ("Support Center", Text(v.orgname));
    EXPECT_EQ("Help, requests &amp; resources", Text(v.tagline));
    EXPECT_EQ("&copy; 2026 Support Center", Text(v.footer));
    EXPECT_EQ("theme-mist", Text(v.theme));
    EXPECT_EQ(0u, Text(v.powered).find("<span class=\"sv-powered\">Powered by <a href=\""));
    EXPECT_NE(std::string::npos, Text(v.powered).find(".invalid/"));
    EXPECT_EQ(1, v.showchat);
    BuildAgentBranding(nullptr, &v);
    EXPECT_EQ("Helvane", Text(v.orgname));

    // Disabled: defaults, but the portal still takes showchat; the agent shell ignores it.
    Set("isenabled = 0, orgname = 'Acme', showchat = 0, agentprimary = '#123456'");
    BuildPortalBranding(db_.Store(), &v);
    EXPECT_EQ("Support Center", Text(v.orgname));
    EXPECT_EQ(0, v.showchat);
    // The row holds a valid agentprimary, but a disabled row contributes no colours.
    EXPECT_EQ("", Text(v.agentcolours));
    BuildAgentBranding(db_.Store(), &v);
    EXPECT_EQ("Helvane", Text(v.orgname));
    EXPECT_EQ(1, v.showchat);
    v.Free();
}

TEST_F(BrandingStore, EnabledRowTable)
{
    struct Case {
        const char* name;
        // SQL assignments laid over the reset below. A doubled single quote inside them stands for
        // one quote in the stored text, which is why the escaped name ends in &#39;.
        std::string set;
        std::string orgname, footer, theme, logo, powered;
    } cases[] = {
        {"empty name keeps the default", "orgname = ''", "Support Center", "&copy; 2026 Support Center", "theme-mist",
         "", ""},
        {"name escaped into the footer", "orgname = 'A<b>&\"'''", "A&lt;b&gt;&amp;&quot;&#39;",
         "&copy; A&lt;b&gt;&amp;&quot;&#39;", "theme-mist", "", ""},
        {"footer text wins", "orgname = 'Acme', footertext = 'Fine <print>'", "Acme", "Fine &lt;print&gt;",
         "theme-mist", "", ""},
        {"theme compared with its case", "svtheme = 'Theme-Forest'", "Support Center", "&copy; 2026 Support Center",
         "theme-mist", "", ""},
        {"listed theme", "svtheme = 'theme-forest'", "Support Center", "&copy; 2026 Support Center", "theme-forest", "",
         ""},
        {"custom theme with a bad colour", "svtheme = 'theme-custom', themeprimary = '#GGGGGG'", "Support Center",
         "&copy; 2026 Support Center", "theme-mist", "", ""},
        {"logo kept", "logodata = 'iVBO', logofiletype = 'image/png'", "Support Center", "&copy; 2026 Support Center",
         "theme-mist", "<img class=\"sv-brandimg\" src=\"/brandlogo\" alt=\"\" />", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts every column the cases touch back first, so a case does not inherit settings from
        // the one before it.
        Set("isenabled = 1, orgname = '', footertext = '', svtheme = '', logodata = '', logofiletype = '', "
            "themeprimary = '#1d4570', themeaccent = '#157a73', themebg = '#ffffff', themeband = ''");
        Set(c.set);
        BrandingValues v;
        v.Clear();
        BuildPortalBranding(db_.Store(), &v);
        EXPECT_EQ(c.orgname, Text(v.orgname));
        EXPECT_EQ(c.footer, Text(v.footer));
        EXPECT_EQ(c.theme, Text(v.theme));
        EXPECT_EQ(c.logo, Text(v.logo));
        // The agent logo is compared only for presence: it has to be there exactly when the portal
        // logo is.
        EXPECT_EQ(c.logo.empty(), Text(v.agentlogo).empty());
        EXPECT_EQ(c.powered, Text(v.powered));
        v.Free();
    }
}

TEST_F(BrandingStore, CustomThemeRawBlocksAndAgentColours)
{
    Set("isenabled = 1, svtheme = 'theme-custom', themeprimary = '#1d4570', themeaccent = '#157a73', "
        "themebg = '#ffffff', themeband = '', customheaderhtml = '<b>Acme</b>', custompagemode = 1, "
        "custompagehtml = '<html>', showbreadcrumb = 0, agentprimary = '#ffff00', agentnav = 'navy'");
    BrandingValues v;
    v.Clear();
    BuildPortalBranding(db_.Store(), &v);
    EXPECT_EQ("theme-custom", Text(v.theme));
    // Only the start is compared, as the rest of the palette is covered by the colour tests.
    EXPECT_EQ(0u, Text(v.customstyle).find("<style>.sv-root.theme-custom{--hv-primary:#1d4570;"));
    EXPECT_EQ("<b>Acme</b>", Text(v.customheader));
    EXPECT_EQ(1, v.pagemode);
    EXPECT_EQ("<html>", Text(v.pagehtml));
    EXPECT_EQ(0, v.showbreadcrumb);
    // An unreadable primary is darkened until it reads on all four shell
    // backgrounds; the invalid nav colour is left out.
    EXPECT_EQ("<style>.om-root{--primary:#6a6a00;}</style>", Text(v.agentcolours));

    // The values still hold the template from the portal build. The agent build has to clear it,
    // since the template belongs to the portal pages alone.
    BuildAgentBranding(db_.Store(), &v);
    EXPECT_EQ(0, v.pagemode);
    EXPECT_EQ("", Text(v.pagehtml));

    // Agent colours are judged one by one: the bad primary is dropped and the nav colour still
    // gets through, unlike a custom theme, which is refused as a whole.
    Set("agentprimary = 'bad', agentnav = '#000000'");
    BuildAgentBranding(db_.Store(), &v);
    EXPECT_EQ("<style>.om-root{--nav-bg:#000000;}</style>", Text(v.agentcolours));
    v.Free();
}

// The name goes into mail as plain text, where HTML entities would show up literally. Each call
// replaces the buffer's text, so one Release at the end is enough.
TEST_F(BrandingStore, OrganisationNameForMailIsNotEscaped)
{
    TextBuffer name = {};
    PortalOrganisationName(nullptr, &name);
    EXPECT_EQ("Support Center", Text(name));
    Set("isenabled = 1, orgname = 'A&B \"Ltd\"'");
    PortalOrganisationName(db_.Store(), &name);
    EXPECT_EQ("A&B \"Ltd\"", Text(name));
    Set("isenabled = 0");
    PortalOrganisationName(db_.Store(), &name);
    EXPECT_EQ("Support Center", Text(name));
    name.Release();
}

namespace {
std::mutex gLinesLock;
std::vector<std::string> gLines;
void KeepLine(const char* text, int level, int mode, void*)
{
    // Called from the reporting threads, so the list is changed only under the lock. The level is
    // put in front of the text so that one comparison covers both.
    std::lock_guard<std::mutex> hold(gLinesLock);
    gLines.push_back(std::to_string(level) + " " + text);
}
}  // namespace

TEST(RefusedTemplate, OneWarningPerDistinctTemplate)
{
    ServiceLog log;
    log.callback = KeepLine;
    InstallServiceLog(&log);
    // The report remembers which templates it has already named. Without the reset, an earlier
    // report in the same process could swallow the line expected here.
    ResetRefusedTemplateReport();
    gLines.clear();
    std::string page = "<html><body>no marker</body></html>";
    std::vector<std::thread> threads;
    // Eight threads report the same template 50 times each. All 400 calls together may log one
    // line.
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&page] {
            for (int k = 0; k < 50; k++) ReportRefusedTemplate(page.data(), (int32_t)page.size(), 1);
        });
    // After the joins no thread writes any more, so the list can be read without the lock.
    for (auto& t : threads) t.join();
    ASSERT_EQ(1u, gLines.size());
    EXPECT_EQ("102 Full page template not used (no <!--hv:content--> marker in the body (outside scripts and styles)) "
              "- the portal pages use the header and footer blocks",
              gLines[0]);
    // Changes the last letter of "marker". The length stays the same, so the template has to be
    // told apart by its content. The return value is 1 when a line was logged and 0 for a repeat.
    page[20] = 'M';
    EXPECT_EQ(1, ReportRefusedTemplate(page.data(), (int32_t)page.size(), 42));
    EXPECT_EQ(0, ReportRefusedTemplate(page.data(), (int32_t)page.size(), 42));
    ASSERT_EQ(2u, gLines.size());
    // Problem number 42 has no text of its own and falls back to a general one.
    EXPECT_NE(std::string::npos, gLines[1].find("(unknown template problem)"));
    // Taken out before the local log object goes out of scope, so no pointer to it is left behind.
    InstallServiceLog(nullptr);
}
