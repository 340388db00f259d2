// hv_cell_text.h - filling a list-view cell: a 391-byte buffer that holds at
// most 390 characters; a text that does not fit ends with "...".
#pragma once

#define HV_CELL_SIZE 391

// Appends text to cell (HV_CELL_SIZE bytes). 1 when all of it fit; 0 when it
// was cut (bytes 387 to 389 then hold "..."), so a caller building a list can
// stop. The cut falls at a byte: a multi-byte character may be split.
int AppendCellText(char* cell, const char* text);
