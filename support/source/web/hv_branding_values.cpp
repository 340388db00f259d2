// hv_branding_values.cpp - branding values and the theme palette.
//
// The colour arithmetic is integer only and follows fixed steps, so the same
// picked colours give the same palette wherever it is drawn.
#include "web/hv_branding_values.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "core/hv_html_escape.h"
#include "db/hv_row_types.h"
#include "db/hv_support_store.h"

namespace {

const RgbColour kBlack = {0, 0, 0};
const RgbColour kWhite = {255, 255, 255};
const RgbColour kPortalText = {0x1b, 0x1b, 0x1b};
const RgbColour kPortalMuted = {0x4a, 0x4f, 0x55};
// An agent primary colour has to reach 4.5:1 on each of these backgrounds; BuildAgentColours takes
// them in this order.
const RgbColour kAgentBackgrounds[] = {{0xff, 0xff, 0xff}, {0xef, 0xf6, 0xfb}, {0xf0, 0xf0, 0xf0}, {0xd9, 0xe8, 0xf6}};

constexpr RgbColour Hex(uint32_t rgb)
{
    return {(int32_t)((rgb >> 16) & 0xff), (int32_t)((rgb >> 8) & 0xff), (int32_t)(rgb & 0xff)};
}

// The "Powered by" link points at a neutral address under .invalid.
const char kPoweredMarkup[] = "<span class=\"sv-powered\">Powered by <a href=\"https://helvane.invalid/\" "
                              "target=\"_blank\" rel=\"noopener\">Helvane</a></span>";

// A stored theme name that is not listed here is ignored and the default theme stays, so a new
// theme has to be added to this list too.
const char* const kThemeClasses[] = {"theme-classic", "theme-forest", "theme-indigo", "theme-cream",
                                     "theme-paper",   "theme-mist",   "theme-sage",   "theme-custom"};

// Linearised sRGB channel values in units of 1/100000, made once.
struct LuminanceTable {
    // Ranges from 0 for channel 0 to 100000 for channel 255.
    int32_t value[256];
    LuminanceTable()
    {
        for (int i = 0; i < 256; i++) {
            double c = i / 255.0;
            // The sRGB curve is linear near black and a power curve above it: channel 10 (0.0392)
            // takes the first branch, channel 11 (0.0431) the second. Rounding to whole units here
            // keeps all later arithmetic in integers.
            double linear = c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
            value[i] = (int32_t)llround(100000.0 * linear);
        }
    }
};

const LuminanceTable& Table()
{
    static const LuminanceTable table;
    return table;
}

int32_t Clamp255(int64_t v)
{
    return v < 0 ? 0 : v > 255 ? 255 : (int32_t)v;
}

// Returns -1 for anything else, the terminating NUL included, which is what stops ParseHexColour
// at the end of a short string.
int32_t HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// R(x, y) of the band-text choice: the ratio x1000, truncated.
int64_t RatioPermille(RgbColour x, RgbColour y)
{
    int64_t lx = RelativeLuminance(x), ly = RelativeLuminance(y);
    int64_t hi = lx > ly ? lx : ly, lo = lx > ly ? ly : lx;
    // 5000 is the 0.05 of the WCAG contrast formula in table units, and it also keeps the divisor
    // above zero for black. White on black gives 105000 * 1000 / 5000 = 21000, that is 21:1.
    return (hi + 5000) * 1000 / (lo + 5000);
}

void AppendColourProperty(TextBuffer* out, const char* name, RgbColour colour)
{
    out->AppendCStr(name);
    AppendHexColour(out, colour);
    out->AppendChar(';');
}

// Escaping appends, so out is emptied first; text must therefore be a different buffer from out.
void AssignEscaped(TextBuffer* out, const TextBuffer& text)
{
    out->Free();
    AppendHtmlEscaped(out, text.CStr(), text.Length());
}

void AssignText(TextBuffer* out, const char* text)
{
    out->Assign(text, (int32_t)strlen(text));
}

void AssignCopy(TextBuffer* out, const TextBuffer& text)
{
    out->Assign(text.CStr(), text.Length());
}

void SetDefaults(BrandingValues* v, const char* orgname)
{
    // Releases what an earlier build left, so the values must have been cleared or built before.
    // The texts below are already HTML with entities and are stored without escaping.
    v->Free();
    AssignText(&v->orgname, orgname);
    AssignText(&v->tagline, "Help, requests &amp; resources");
    AssignText(&v->contactline, "Need to talk to someone? 1-800-555-0140 &middot; Mon&ndash;Fri, 7am&ndash;7pm");
    AssignText(&v->footer, "&copy; 2026 Support Center");
    AssignText(&v->theme, "theme-mist");
    AssignText(&v->logo, "<img class=\"sv-brandimg\" src=\"/brandlogo\" alt=\"\" />");
    AssignText(&v->agentlogo,
               "<div class=\"om-brand-logo\" aria-hidden=\"true\"><img src=\"/brandlogo\" alt=\"\" /></div>");
    AssignText(&v->powered, kPoweredMarkup);
    v->pagemode = 0;
    v->showbreadcrumb = 1;
    v->showchat = 1;
}

// The agent shell's two colours, as one style element.
void BuildAgentColours(const BrandingRow& row, TextBuffer* out)
{
    RgbColour primary, nav;
    int hasPrimary = ParseHexColour(row.agentprimary.CStr(), &primary);
    int hasNav = ParseHexColour(row.agentnav.CStr(), &nav);
    if (hasPrimary) {
        // The primary is darkened in place and carried from one background to the next; a darker
        // colour still passes on the light backgrounds already tested. #767676 reaches about 4.54
        // on white but only about 4.16 on #eff6fb, so it is darkened at the second one.
        for (const RgbColour& background : kAgentBackgrounds) {
            if (!EnsureContrast(&primary, kBlack, background, 45)) {
                primary = Hex(0x005ea2);
                break;
            }
        }
    }
    if (hasNav && !NavColourReadable(nav)) {
        RgbColour readable = Hex(0x162e51);
        // Each step mixes from the picked colour, not from the previous step, and the first
        // readable result wins, so the bar stays as near to the choice as 2% steps allow.
        for (int32_t permille = 20; permille <= 1000; permille += 20) {
            RgbColour mixed;
            MixColour(&mixed, nav, kBlack, permille);
            if (NavColourReadable(mixed)) {
                readable = mixed;
                break;
            }
        }
        nav = readable;
    }
    // Without a valid colour nothing is written, so the page gets no empty style element.
    if (!hasPrimary && !hasNav) return;
    // 16 is the length of this literal and has to change with it.
    out->AssignGetLength("<style>.om-root{", 16);
    if (hasPrimary) AppendColourProperty(out, "--primary:", primary);
    if (hasNav) AppendColourProperty(out, "--nav-bg:", nav);
    out->AppendCStr("}</style>");
}

bool IsThemeClass(const TextBuffer& text)
{
    // The length test rejects a stored value with a NUL and more bytes after a valid name, which
    // strcmp alone would accept.
    for (const char* name : kThemeClasses)
        if (strcmp(text.CStr(), name) == 0 && text.Length() == (int32_t)strlen(name)) return true;
    return false;
}

void BuildBranding(SupportStore* store, BrandingValues* v, bool portal)
{
    // Defaults come first and the row only overrides them, so a null store, a failed read or a
    // missing row still leaves a complete set of values.
    SetDefaults(v, portal ? "Support Center" : "Helvane");
    if (!store) return;
    BrandingRow row;
    // Zeroed so that the row's strings can be freed below whatever the read returned.
    memset(&row, 0, sizeof row);
    int32_t read = store->ReadBranding(&row);
    if (read > 0) {
        // The chat switch is taken even when custom branding is disabled; everything else from the
        // row needs isenabled.
        if (portal) v->showchat = row.showchat ? 1 : 0;
        if (row.isenabled) {
            v->powered.Free();
            // Both default logos point at /brandlogo, so they are dropped when the row holds no
            // image or no file type for it.
            if (row.logodata.Length() == 0 || row.logofiletype.Length() == 0) {
                v->logo.Free();
                v->agentlogo.Free();
            }
            if (row.orgname.Length()) {
                AssignEscaped(&v->orgname, row.orgname);
                // The name also supplies a footer; this must stay ahead of the footertext step,
                // which replaces it when a footer was entered.
                AssignText(&v->footer, "&copy; ");
                AppendHtmlEscaped(&v->footer, row.orgname.CStr(), row.orgname.Length());
            }
            if (row.tagline.Length()) AssignEscaped(&v->tagline, row.tagline);
            if (row.contactline.Length()) AssignEscaped(&v->contactline, row.contactline);
            if (row.footertext.Length()) AssignEscaped(&v->footer, row.footertext);
            if (row.svtheme.Length() && IsThemeClass(row.svtheme)) AssignCopy(&v->theme, row.svtheme);
            v->showbreadcrumb = row.showbreadcrumb ? 1 : 0;
            if (strcmp(v->theme.CStr(), "theme-custom") == 0) {
                TextBuffer css;
                css.Init();
                // Fails when the primary, accent or background colour does not parse. The page
                // then goes back to theme-mist, since theme-custom would have no colour properties
                // to draw with.
                if (BuildCustomThemeCss(&row, &css)) {
                    AssignText(&v->customstyle, "<style>");
                    v->customstyle.Append(css.CStr(), css.Length());
                    v->customstyle.AppendCStr("</style>");
                } else {
                    AssignText(&v->theme, "theme-mist");
                }
                css.Release();
            }
            // These three hold markup and are copied as stored, unlike the escaped name, tagline,
            // contact line and footer above.
            AssignCopy(&v->customhead, row.customheadhtml);
            AssignCopy(&v->customheader, row.customheaderhtml);
            AssignCopy(&v->customfooter, row.customfooterhtml);
            if (portal && row.custompagemode == 1) {
                v->pagemode = 1;
                AssignCopy(&v->pagehtml, row.custompagehtml);
            }
            BuildAgentColours(row, &v->agentcolours);
        }
    }
    FreeBrandingRowStrings(&row);
}

}  // namespace

// Accepts exactly # and six hex digits in either case; "#fff" fails at its NUL. On 0 out is left
// untouched, so a caller must not read it then.
int ParseHexColour(const char* text, RgbColour* out)
{
    if (!text || text[0] != '#') return 0;
    int32_t digits[6];
    for (int i = 0; i < 6; i++) {
        digits[i] = HexDigit(text[i + 1]);
        if (digits[i] < 0) return 0;
    }
    if (text[7] != 0) return 0;
    out->red = digits[0] * 16 + digits[1];
    out->green = digits[2] * 16 + digits[3];
    out->blue = digits[4] * 16 + digits[5];
    return 1;
}

// permille 0 keeps colour and 1000 gives toward, with fractions cut off: channel 100 mixed toward
// 255 at 900 is 239500 / 1000 = 239. The result is built before it is stored, so out may be one of
// the inputs.
void MixColour(RgbColour* out, RgbColour colour, RgbColour toward, int32_t permille)
{
    auto mix = [permille](int32_t c, int32_t t) {
        return Clamp255(((int64_t)c * (1000 - permille) + (int64_t)t * permille) / 1000);
    };
    RgbColour mixed = {mix(colour.red, toward.red), mix(colour.green, toward.green), mix(colour.blue, toward.blue)};
    *out = mixed;
}

void AppendHexColour(TextBuffer* buffer, RgbColour colour)
{
    char text[8];
    // Clamping keeps each channel at two digits, so the text is always seven characters and fits
    // with its NUL.
    snprintf(text, sizeof text, "#%02x%02x%02x", Clamp255(colour.red), Clamp255(colour.green), Clamp255(colour.blue));
    buffer->Append(text, 7);
}

int32_t RelativeLuminance(RgbColour colour)
{
    const LuminanceTable& t = Table();
    // The weights add up to 10000, so white gives 100000. The largest product, 7152 * 100000,
    // still fits 32 bits. Each term is truncated separately; regrouping them could shift results
    // by a unit and change a palette.
    return 2126 * t.value[Clamp255(colour.red)] / 10000 + 7152 * t.value[Clamp255(colour.green)] / 10000 +
           722 * t.value[Clamp255(colour.blue)] / 10000;
}

// ratioTenths 45 means 4.5:1, and the colours may come in either order. Cross-multiplying avoids a
// rounded quotient: against white, a luminance of 18000 passes (1050000 >= 1035000) and 18400
// fails (1050000 < 1053000).
int ContrastMeets(RgbColour a, RgbColour b, int32_t ratioTenths)
{
    int64_t la = RelativeLuminance(a), lb = RelativeLuminance(b);
    int64_t hi = la > lb ? la : lb, lo = la > lb ? lb : la;
    return (hi + 5000) * 10 >= (int64_t)ratioTenths * (lo + 5000) ? 1 : 0;
}

// Moves colour toward the given end in 2% steps, each from the original, and keeps the first that
// passes. On 0 colour is unchanged, and callers put a fixed colour in its place.
int EnsureContrast(RgbColour* colour, RgbColour toward, RgbColour against, int32_t ratioTenths)
{
    if (ContrastMeets(*colour, against, ratioTenths)) return 1;
    for (int32_t permille = 20; permille <= 1000; permille += 20) {
        RgbColour mixed;
        MixColour(&mixed, *colour, toward, permille);
        if (ContrastMeets(mixed, against, ratioTenths)) {
            *colour = mixed;
            return 1;
        }
    }
    return 0;
}

// Tests the text at 85% strength over the band rather than the pure text colour.
int MixKeepsContrast(RgbColour band, RgbColour fg)
{
    RgbColour mixed;
    MixColour(&mixed, band, fg, 850);
    return ContrastMeets(band, mixed, 45);
}

// Checks the normal, hover and active states; hover derives from nav, and active from hover. For
// black nav the text is 178, hover 25, hover text 204 and active 75 per channel, and each pair
// must reach 4.5:1.
int NavColourReadable(RgbColour nav)
{
    RgbColour text, hover, hoverText, active;
    MixColour(&text, nav, kWhite, 700);
    if (!ContrastMeets(text, nav, 45)) return 0;
    MixColour(&hover, nav, kWhite, 100);
    MixColour(&hoverText, hover, kWhite, 780);
    if (!ContrastMeets(hoverText, hover, 45)) return 0;
    MixColour(&active, hover, kWhite, 220);
    return ContrastMeets(kWhite, active, 45);
}

int BuildCustomThemeCss(const BrandingRow* row, TextBuffer* out)
{
    RgbColour primary, accent, bg, band;
    if (!ParseHexColour(row->themeprimary.CStr(), &primary) || !ParseHexColour(row->themeaccent.CStr(), &accent) ||
        !ParseHexColour(row->themebg.CStr(), &bg))
        return 0;
    int hasBand = ParseHexColour(row->themeband.CStr(), &band);

    // The background is settled first because the borders, primary and accent are tested against
    // it; changing it later would undo those checks.
    if (!EnsureContrast(&bg, kWhite, kPortalMuted, 45)) bg = Hex(0xf2f5f8);
    if (!EnsureContrast(&bg, kWhite, kPortalText, 45)) bg = Hex(0xf2f5f8);

    RgbColour surfaceAlt, border, borderStrong, dark, darker, light, lighter;
    MixColour(&surfaceAlt, bg, kBlack, 60);
    if (!EnsureContrast(&surfaceAlt, kWhite, kPortalMuted, 45)) surfaceAlt = Hex(0xe2ebf3);
    MixColour(&border, bg, kBlack, 140);
    MixColour(&borderStrong, bg, kBlack, 420);
    // The second call starts from the first one's result, and darkening further cannot lose the
    // contrast with white already gained.
    if (!EnsureContrast(&borderStrong, kBlack, kWhite, 30) || !EnsureContrast(&borderStrong, kBlack, bg, 30))
        borderStrong = Hex(0x68737f);

    if (!EnsureContrast(&primary, kBlack, kWhite, 45) || !EnsureContrast(&primary, kBlack, bg, 45))
        primary = Hex(0x2a5d8f);
    // The shades derive from the corrected primary, not the picked one. A channel of 100 becomes
    // 78 in dark and 60 in darker.
    MixColour(&dark, primary, kBlack, 220);
    if (!EnsureContrast(&dark, kBlack, kWhite, 45)) dark = Hex(0x1d4570);
    MixColour(&darker, primary, kBlack, 400);
    if (!EnsureContrast(&darker, kBlack, kWhite, 45)) darker = Hex(0x122f4f);
    MixColour(&light, primary, kWhite, 780);
    // Muted text, primary and dark must all be readable on this tint, so primary and dark have to
    // be final before it is computed.
    if (!EnsureContrast(&light, kWhite, kPortalMuted, 45) || !EnsureContrast(&light, kWhite, primary, 45) ||
        !EnsureContrast(&light, kWhite, dark, 45))
        light = Hex(0xd5e3ef);
    MixColour(&lighter, primary, kWhite, 920);
    if (!EnsureContrast(&lighter, kWhite, kPortalMuted, 45) || !EnsureContrast(&lighter, kWhite, primary, 45) ||
        !EnsureContrast(&lighter, kWhite, dark, 45))
        lighter = Hex(0xecf3f8);

    if (!EnsureContrast(&accent, kBlack, kWhite, 45) || !EnsureContrast(&accent, kBlack, bg, 45))
        accent = Hex(0x157a73);

    // band is unset when its text did not parse, so it must be filled here before use.
    if (!hasBand) MixColour(&band, primary, kWhite, 900);
    RgbColour tintLight, tintDark;
    MixColour(&tintLight, band, kWhite, 850);
    MixColour(&tintDark, band, darker, 850);
    // Picks whichever text colour contrasts more with the band at 85% strength; a tie goes to
    // white.
    bool darkText = RatioPermille(band, tintLight) < RatioPermille(band, tintDark);
    RgbColour fg = darkText ? darker : kWhite;
    bool done = MixKeepsContrast(band, fg) != 0;
    // Dark text is darkened first, which keeps the band as picked. White text cannot get any
    // lighter, so that case goes straight to moving the band.
    if (!done && darkText) {
        for (int32_t permille = 20; permille <= 1000 && !done; permille += 20) {
            RgbColour f;
            MixColour(&f, fg, kBlack, permille);
            if (MixKeepsContrast(band, f)) {
                fg = f;
                done = true;
            }
        }
    }
    if (!done) {
        RgbColour given = band;
        for (int32_t permille = 20; permille <= 1000 && !done; permille += 20) {
            RgbColour s, sText;
            // The band moves away from the text: lighter under dark text, darker under white. fg
            // is still the first choice here, because the loop above stores a darker one only on
            // success.
            MixColour(&s, given, darkText ? kWhite : kBlack, permille);
            MixColour(&sText, s, fg, 850);
            if (ContrastMeets(s, sText, 45)) {
                band = s;
                done = true;
            }
        }
    }
    RgbColour bandFg = fg;
    if (!done) {
        // Band and text are replaced together, as the fallback band is only meant for its own text
        // colour.
        band = Hex(0xeef3f7);
        bandFg = Hex(0x122f4f);
    }

    // out is first touched here, so a return of 0 leaves it as it was.
    out->Free();
    out->AppendCStr(".sv-root.theme-custom{");
    AppendColourProperty(out, "--hv-primary:", primary);
    AppendColourProperty(out, "--hv-primary-dark:", dark);
    AppendColourProperty(out, "--hv-primary-darker:", darker);
    AppendColourProperty(out, "--hv-primary-light:", light);
    AppendColourProperty(out, "--hv-primary-lighter:", lighter);
    AppendColourProperty(out, "--hv-accent:", accent);
    AppendColourProperty(out, "--hv-band:", band);
    AppendColourProperty(out, "--hv-band-fg:", bandFg);
    AppendColourProperty(out, "--hv-bg:", bg);
    // The surface is fixed, which is why colours above are tested against white as well as bg.
    out->AppendCStr("--hv-surface:#ffffff;");
    AppendColourProperty(out, "--hv-surface-alt:", surfaceAlt);
    AppendColourProperty(out, "--hv-border:", border);
    AppendColourProperty(out, "--hv-border-strong:", borderStrong);
    out->AppendChar('}');
    return 1;
}

// Zeroes the buffers without releasing them, so it suits only a new or already freed object.
void BrandingValues::Clear()
{
    memset(this, 0, sizeof *this);
}

void BrandingValues::Free()
{
    for (TextBuffer* text : {&orgname, &tagline, &contactline, &footer, &theme, &logo, &agentcolours, &agentlogo,
                             &powered, &customstyle, &customhead, &customheader, &customfooter, &pagehtml}) {
        // Releasing and then initialising leaves each buffer empty and ready for reuse. The
        // numeric settings are not touched; SetDefaults resets them.
        text->Release();
        text->Init();
    }
}

void BuildAgentBranding(SupportStore* store, BrandingValues* values)
{
    BuildBranding(store, values, false);
}

void BuildPortalBranding(SupportStore* store, BrandingValues* values)
{
    BuildBranding(store, values, true);
}

// Gives the name as stored, not escaped as in BrandingValues, so a caller writing it into HTML
// must escape it. A failed read, disabled branding or an empty name keeps the default.
void PortalOrganisationName(SupportStore* store, TextBuffer* text)
{
    AssignText(text, "Support Center");
    if (!store) return;
    BrandingRow row;
    memset(&row, 0, sizeof row);
    if (store->ReadBranding(&row) > 0 && row.isenabled && row.orgname.Length()) AssignCopy(text, row.orgname);
    FreeBrandingRowStrings(&row);
}
