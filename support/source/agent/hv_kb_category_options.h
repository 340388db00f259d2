// hv_kb_category_options.h - the knowledge-base category choice the side panel
// and the knowledge-base editor share.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"

struct TextBuffer;

// One option per active category, "Parent / Name" when it has a parent, the
// preselected one marked.
void AppendKBCategoryOptions(TextBuffer* out, const KBCategoryRowList* categories, uint32_t preselect);
