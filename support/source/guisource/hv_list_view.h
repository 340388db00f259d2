// hv_list_view.h - the panel's list view: a bordered, scrolling multi-column
// table whose cells come from a callback, with one selected row, keyboard
// navigation, multi-line and inactive rows, and "..." for text that does not fit.
#pragma once

#include <imgui.h>
#include <stdint.h>

// Returns the text of cell (row, column): either out (391 bytes, out[0] == 0 at
// the call) filled in, or another text valid until the next call. Column -1
// asks for the row style "inactive;lines" ("1;3": dimmed, three lines high).
typedef const char* (*ListViewCellFn)(int32_t row, int32_t column, char* out, void* context);

// id names the list's state and its library ids. titles: one per column, or
// null for no header; widths: pixel widths of every column but the last, read
// only with titles. selection: the caller's selected row (-1 none) or null.
// Fonts may be null (current font). width <= 0 takes the rest of the line.
void DrawListView(int32_t columns, const char* id, int32_t rows, ListViewCellFn cell, void* context,
                  const char* const* titles, const int32_t* widths, int32_t* selection, ImFont* headerFont, float width,
                  float height, int noSelect, int columnLines, int disabled, ImFont* rowFont);
