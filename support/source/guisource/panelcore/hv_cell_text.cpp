// hv_cell_text.cpp - appending to a list-view cell with the "..." cut.
#include "guisource/panelcore/hv_cell_text.h"

#include <string.h>

// Measures both texts, then copies all or what fits; the dots overwrite the last bytes: 388
// characters plus "abcde" end as the first 387 and "...".
int AppendCellText(char* cell, const char* text)
{
    const size_t length = strnlen(cell, HV_CELL_SIZE);
    const size_t room = length > HV_CELL_SIZE - 1 ? 0 : HV_CELL_SIZE - length;
    const size_t need = strlen(text) + 1;
    if (need <= room) {
        memcpy(cell + length, text, need);
        return 1;
    }
    if (length <= HV_CELL_SIZE - 1) memcpy(cell + length, text, HV_CELL_SIZE - 1 - length);
    memcpy(cell + HV_CELL_SIZE - 4, "...", 4);
    return 0;
}
