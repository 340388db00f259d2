// hv_message_box.h - the panel's message box: a small modal with an icon, a
// text and Ok or Yes/No buttons, kept in a NamedWidgetState between frames.
#pragma once

#include <stdint.h>

// Raises the Ok box of name: icon kind 2 warning, 3 success, 4 error, else
// information; title and text are cut at 390 bytes. The popup opens in the
// current id scope, so DrawMessageBox must be called from the same window.
void ShowMessageBox(const char* name, const char* title, const char* text, int32_t iconKind);

// Draws the box of name while it is pending; call every frame after the
// dialog's other content. When answered: *closed = 1, *yes = 1 for Yes or Ok
// and 0 for No; in other frames neither is written. Both may be null.
void DrawMessageBox(int32_t* closed, const char* name, int32_t* yes);

// Copies text into a 391-byte field, cut at 390 bytes on a character boundary.
void CopyMessageField(char* field, const char* text);
