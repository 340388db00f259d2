// hv_panel_style.h - the panel's five fonts and the library style every page
// is drawn with: a base style set once, and the theme's entries copied over
// it at the start of every frame. This folder holds the panel's windowed
// layer: its style, shared drawing helpers, the main window and the frame.
#pragma once

#include <stddef.h>

#include "guisource/hv_panel_theme.h"

// Positions of the fonts in the atlas, as pages select them.
enum PanelFontIndex {
    kFontRegular16 = 0,
    kFontRegular22 = 1,
    kFontRegular32 = 2,
    kFontBold16 = 3,
    kFontMono16 = 4,
};

// Loads the five fonts and sets the base style; needs a current context.
void LoadEmbeddedFonts();
// Copies the theme's colours and scroll bar sizes into the style.
void ApplyThemeToStyle(const PanelTheme* theme);
// The font at index, or the default font when it was not loaded.
struct ImFont* PanelFont(int index);

// Bounded formatting: characters written, or -1 when the text did not fit
// (it is then cut to size - 1 characters). count is kept for the callers'
// form and is not read.
int FormatText(char* buffer, size_t size, int count, const char* format, ...) __attribute__((format(printf, 4, 5)));
