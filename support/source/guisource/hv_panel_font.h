// hv_panel_font.h - loading the panel's fonts into the library's font atlas,
// from the faces compiled into the program or else from a font file.
#pragma once

#include <imgui.h>
#include <stddef.h>

// The compiled-in bytes of resource ("OTFONT_REGULAR", "OTFONT_BOLD",
// "OTFONT_MONO"); 0 when found, -1 when there is no such resource.
int FindPanelFontResource(const char* resourceName, const unsigned char** bytes, size_t* size);

// Adds resourceName (when given and present) at sizePixels, named
// "<fileName or resourceName> (embedded), <whole px>px"; otherwise loads
// fileName. A file that cannot be read or is not a font prints
// "Could not load font file!" and gives null. Either name may be null or empty.
ImFont* LoadPanelFont(const char* resourceName, const char* fileName, float sizePixels);
