// hv_panel_style.cpp - fonts, base style and the per-frame theme copy.
#include "guisource/panel/hv_panel_style.h"

#include <imgui.h>
#include <stdarg.h>
#include <stdio.h>

#include "guisource/hv_panel_font.h"

// The five fonts as loaded; pages select them by position, whatever else the
// atlas holds.
static ImFont* g_fonts[5];

// Fills g_fonts in table order, then sets the base style. ApplyThemeToStyle later overwrites some
// of these colours, such as the text and window background, while the button, frame and padding
// values set here stay in force.
void LoadEmbeddedFonts()
{
    // The row order must match PanelFontIndex, since PanelFont hands out fonts by position: row 3
    // is the bold face that kFontBold16 asks for.
    struct {
        const char* resource;
        const char* file;
        float size;
    } const fonts[] = {
        {"OTFONT_REGULAR", "ivf.ttf", 16.0f}, {"OTFONT_REGULAR", "ivf.ttf", 22.4f},
        {"OTFONT_REGULAR", "ivf.ttf", 32.0f}, {"OTFONT_BOLD", "ivfb.ttf", 16.0f},
        {"OTFONT_MONO", "rmr.ttf", 16.0f},
    };
    ImGuiIO& io = ImGui::GetIO();
    ImFont* first = nullptr;
    int at = 0;
    for (const auto& f : fonts) {
        ImFont* font = LoadPanelFont(f.resource, f.file, f.size);
        g_fonts[at++] = font;
        // at has already moved on, so 1 here means the first row. A null from LoadPanelFont stays
        // in its slot, and PanelFont then falls back.
        if (at == 1) first = font;
    }
    if (first) io.FontDefault = first;

    ImGuiStyle& s = ImGui::GetStyle();
    ImVec4* c = s.Colors;
    c[ImGuiCol_Text] = ImVec4(0, 0, 0, 1);
    c[ImGuiCol_WindowBg] = ImVec4(0.94f, 0.94f, 0.94f, 1);
    c[ImGuiCol_PopupBg] = ImVec4(1, 1, 1, 1);
    c[ImGuiCol_Border] = ImVec4(0.8f, 0.8f, 0.8f, 1);
    c[ImGuiCol_FrameBg] = ImVec4(1, 1, 1, 1);
    c[ImGuiCol_FrameBgHovered] = ImVec4(0.95f, 0.95f, 0.95f, 1);
    c[ImGuiCol_FrameBgActive] = ImVec4(0.9f, 0.9f, 0.9f, 1);
    c[ImGuiCol_TitleBg] = ImVec4(0.85f, 0.85f, 0.85f, 1);
    c[ImGuiCol_TitleBgActive] = ImVec4(0.8f, 0.8f, 0.8f, 1);
    c[ImGuiCol_Button] = ImVec4(1, 1, 1, 1);
    c[ImGuiCol_ButtonHovered] = ImVec4(0.95f, 0.95f, 0.95f, 1);
    c[ImGuiCol_ButtonActive] = ImVec4(0.9f, 0.9f, 0.9f, 1);
    c[ImGuiCol_TextSelectedBg] = ImVec4(0.73f, 0.87f, 0.98f, 1);
    s.WindowPadding = ImVec2(12, 12);
    s.WindowRounding = 8;
    s.WindowBorderSize = 1;
    s.PopupRounding = 4;
    s.FramePadding = ImVec2(12, 6);
    s.FrameRounding = 4;
    s.FrameBorderSize = 1;
    s.ItemSpacing = ImVec2(12, 6);
    s.TouchExtraPadding = ImVec2(4, 4);
}

// Each size is worked out afresh from the theme and its scale, not from the style's present value,
// so calling this every frame does not make the sizes grow.
void ApplyThemeToStyle(const PanelTheme* theme)
{
    ImGuiStyle& s = ImGui::GetStyle();
    ImVec4* c = s.Colors;
    c[ImGuiCol_Text] = theme->textColor;
    c[ImGuiCol_TextDisabled] = theme->disabledTextColor;
    c[ImGuiCol_WindowBg] = theme->windowColor;
    c[ImGuiCol_TitleBg] = theme->titleColor;
    c[ImGuiCol_TitleBgActive] = theme->activeTitleColor;
    c[ImGuiCol_Separator] = theme->separatorColor;
    c[ImGuiCol_PopupBg] = theme->popupColor;
    s.ScrollbarSize = theme->scrollbarSize * theme->scale;
    s.ScrollbarRounding = theme->scrollbarRounding * theme->scale;
}

ImFont* PanelFont(int index)
{
    if (index >= 0 && index < 5 && g_fonts[index]) return g_fonts[index];
    return ImGui::GetFont();
}

int FormatText(char* buffer, size_t size, int count, const char* format, ...)
{
    if (!buffer || size == 0) return -1;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs, without the terminator: with size 8, a
    // text of 8 characters gives n = 8 and so -1, and the buffer holds the first 7.
    if (n < 0 || (size_t)n >= size) return -1;
    return n;
}
