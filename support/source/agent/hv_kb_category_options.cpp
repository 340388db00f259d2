// hv_kb_category_options.cpp - category options with their parent's name.
#include "agent/hv_kb_category_options.h"

#include <stdio.h>

#include "core/hv_text_buffer.h"
#include "web/hv_page_answers.h"

// Walks the flat category list once and, for a category with a parent, searches the same list
// again for the name to put in front, one level up only. An inactive category gets no option but
// still lends its name as a parent; a parent id not in the list leaves the bare name.
void AppendKBCategoryOptions(TextBuffer* out, const KBCategoryRowList* categories, uint32_t preselect)
{
    if (!out || !categories) return;
    for (const KBCategoryRowNode* c = categories->first; c; c = c->next) {
        if (c->isnotactive != 0) continue;
        char head[64];
        out->Append(head, snprintf(head, sizeof head, "<option value=\"%lu\"%s>", (unsigned long)c->kbcatid,
                                   c->kbcatid == preselect ? " selected" : ""));
        if (c->parentid != 0) {
            const KBCategoryRowNode* parent = categories->first;
            while (parent && parent->kbcatid != c->parentid) parent = parent->next;
            if (parent) {
                AppendHtmlEscaped(out, parent->name.CStr());
                out->AppendCStr(" / ");
            }
        }
        AppendHtmlEscaped(out, c->name.CStr());
        out->AppendCStr("</option>");
    }
}
