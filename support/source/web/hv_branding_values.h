// hv_branding_values.h - the organisation's look: the branding row turned into
// ready-to-insert texts, and the colour arithmetic that derives a readable
// palette from a few picked colours.
//
// Shared by the agent shell and the portal, so it sits below both. Values are
// built afresh for each page and freed by the caller, so a branding change shows
// on the next request.
#pragma once

#include <stdint.h>

#include "core/hv_text_buffer.h"

class SupportStore;
struct BrandingRow;

struct RgbColour {
    int32_t red;
    int32_t green;
    int32_t blue;
};

// 1 and the colour for exactly "#" + 6 hexadecimal digits, else 0.
int ParseHexColour(const char* text, RgbColour* out);
// Per channel trunc((colour x (1000 - permille) + toward x permille) / 1000), clamped to 0-255.
void MixColour(RgbColour* out, RgbColour colour, RgbColour toward, int32_t permille);
// Appends "#rrggbb" in lower case.
void AppendHexColour(TextBuffer* buffer, RgbColour colour);
// Luminance in units of 1/100000 (0 black, 100000 white).
int32_t RelativeLuminance(RgbColour colour);
// 1 when the two colours reach the contrast ratio, given in tenths (45 = 4.5).
int ContrastMeets(RgbColour a, RgbColour b, int32_t ratioTenths);
// 1 when colour meets ratio against against, unchanged or mixed toward toward by
// the first 2% step that does; 0 and the colour unchanged when no step does.
int EnsureContrast(RgbColour* colour, RgbColour toward, RgbColour against, int32_t ratioTenths);
int MixKeepsContrast(RgbColour band, RgbColour fg);
int NavColourReadable(RgbColour nav);
// 1 and the ".sv-root.theme-custom{...}" rule assigned to out; 0 when
// themeprimary, themeaccent or themebg is not a valid colour.
int BuildCustomThemeCss(const BrandingRow* row, TextBuffer* out);

struct BrandingValues {
    TextBuffer orgname;       // HTML-escaped
    TextBuffer tagline;       // HTML-escaped
    TextBuffer contactline;   // HTML-escaped
    TextBuffer footer;        // HTML-escaped
    TextBuffer theme;         // theme class of the page root
    TextBuffer logo;          // portal logo markup
    TextBuffer agentcolours;  // agent colour style element
    TextBuffer agentlogo;     // agent logo tile markup
    TextBuffer powered;       // "Powered by" line
    TextBuffer customstyle;   // style element of the custom theme
    TextBuffer customhead;    // organisation's extra head HTML, raw
    TextBuffer customheader;  // organisation's header HTML, raw
    TextBuffer customfooter;  // organisation's footer HTML, raw
    int32_t pagemode;         // 1: the full-page template is selected
    TextBuffer pagehtml;      // the full-page template, raw
    int32_t showbreadcrumb;
    int32_t showchat;

    void Clear();  // every text empty, without storage
    void Free();   // frees the texts
};

// Fill values for the agent shell or the portal; without a store (or row, or
// with the row disabled) the defaults stand. values must be cleared or hold
// texts of an earlier build, which are freed first.
void BuildAgentBranding(SupportStore* store, BrandingValues* values);
void BuildPortalBranding(SupportStore* store, BrandingValues* values);
// The organisation name for mail display names, as stored (not escaped).
void PortalOrganisationName(SupportStore* store, TextBuffer* text);
