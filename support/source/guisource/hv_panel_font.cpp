// hv_panel_font.cpp - the embedded faces and the font loading with its file
// fallback. The atlas never owns the embedded bytes: they live in the program.
#include "guisource/hv_panel_font.h"

#include <stb_truetype.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "platform/hv_files.h"

struct EmbeddedPanelFont {
    const char* name;
    const unsigned char* bytes;
    size_t size;
};
extern const EmbeddedPanelFont kEmbeddedPanelFonts[];  // generated at build time

int FindPanelFontResource(const char* resourceName, const unsigned char** bytes, size_t* size)
{
    if (!resourceName || !*resourceName) return -1;
    for (const EmbeddedPanelFont* f = kEmbeddedPanelFonts; f->name; f++)
        if (strcmp(f->name, resourceName) == 0) {
            *bytes = f->bytes;
            *size = f->size;
            return 0;
        }
    return -1;
}

// The library asserts (and so aborts) on a file it cannot read or parse, so
// the file is checked first: it reads, and stb_truetype finds a font in it.
static bool FileHoldsFont(const char* path)
{
    std::string bytes;
    if (ReadWholeFile(path, 64u << 20, &bytes) != 0 || bytes.size() < 12) return false;
    const unsigned char* data = (const unsigned char*)bytes.data();
    const int offset = stbtt_GetFontOffsetForIndex(data, 0);
    if (offset < 0) return false;
    stbtt_fontinfo info;
    return stbtt_InitFont(&info, data, offset) != 0;
}

ImFont* LoadPanelFont(const char* resourceName, const char* fileName, float sizePixels)
{
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    const unsigned char* bytes = nullptr;
    size_t size = 0;
    if (FindPanelFontResource(resourceName, &bytes, &size) == 0 && size >= 1 && size <= 2147483646u) {
        ImFontConfig config;
        config.FontDataOwnedByAtlas = false;
        const char* shownName = (fileName && *fileName) ? fileName : resourceName;
        snprintf(config.Name, sizeof(config.Name), "%s (embedded), %dpx", shownName, (int)sizePixels);
        // The atlas only reads the bytes when FontDataOwnedByAtlas is false.
        ImFont* font = atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes), (int)size, sizePixels, &config);
        if (font) return font;
    }
    if (!fileName || !*fileName) return nullptr;
    if (!FileHoldsFont(fileName)) {
        fprintf(stderr, "Could not load font file!\n");
        return nullptr;
    }
    return atlas->AddFontFromFileTTF(fileName, sizePixels);
}
