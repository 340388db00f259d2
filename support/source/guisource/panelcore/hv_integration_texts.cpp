// hv_integration_texts.cpp - the words of the Integrations tab's list
// columns and the department column and combo items the list editors share.
#include <stdio.h>
#include <string.h>

#include "guisource/panelcore/hv_branding_editor.h"
#include "guisource/panelcore/hv_cell_text.h"
#include "guisource/panelcore/hv_integration_editors.h"

// The position is the stored matchfield minus 1, so reordering would change what saved rules
// appear to say. The editor's store also relies on the unknown-sender entry being at index 5.
const char* const kMailRuleMatchTexts[6] = {"Sender address", "Subject",         "Sender domain",
                                            "Body text",      "Attachment name", "Unknown sender (not in directory)"};
const char* const kMailRuleActionTexts[3] = {"Block (silently drop)", "Allow (accept, skip later rules)",
                                             "Hold for agent review"};
// Indexed by the stored risklevel itself, with no offset.
const char* const kMailRuleRiskTexts[3] = {"Junk", "Needs a look", "Suspected phishing"};

const char* MailRuleMatchListText(int32_t matchfield)
{
    // Shorter words for the list column; they must keep the order of kMailRuleMatchTexts.
    static const char* const words[6] = {"Sender address", "Subject",    "Sender domain",
                                         "Body text",      "Attachment", "Unknown sender"};
    return matchfield >= 1 && matchfield <= 6 ? words[matchfield - 1] : "?";
}

const char* MailRuleActionListText(int32_t action)
{
    static const char* const words[3] = {"Block", "Allow", "Hold review"};
    return action >= 1 && action <= 3 ? words[action - 1] : "?";
}

const char* MailRuleRiskListText(int32_t risklevel)
{
    static const char* const words[3] = {"Junk", "Needs a look", "Phishing"};
    // Risk levels start at 0, so 0 is a real value here, unlike in the other columns.
    return risklevel >= 0 && risklevel <= 2 ? words[risklevel] : "-";
}

const char* SocialPlatformListText(int32_t chantype)
{
    static const char* const words[3] = {"X (Twitter)", "Messenger", "Instagram"};
    return chantype >= 1 && chantype <= 3 ? words[chantype - 1] : "?";
}

namespace {

// Finds inactive departments too, which lets callers name a department that is no longer offered.
// Null when the id is absent.
const DeptRow* FindDepartment(const DeptRowList* departments, uint32_t deptid)
{
    for (const DeptRowNode* d = departments->first; d; d = d->next)
        if (d->deptid == deptid) return d;
    return nullptr;
}

}  // namespace

const char* FormatDepartmentCell(const DeptRowList* departments, uint32_t deptid, char* out)
{
    // Id 0 means no particular department and is not looked up.
    const DeptRow* d = deptid ? FindDepartment(departments, deptid) : nullptr;
    if (deptid == 0)
        snprintf(out, HV_CELL_SIZE, "Any");
    else if (!d)
        snprintf(out, HV_CELL_SIZE, "?");
    else
        CopyCutText(out, 41, d->deptname.CStr(), d->deptname.Length());
    return out;
}

int32_t ListDepartmentComboItems(const DeptRowList* departments, uint32_t current, DepartmentComboItems* items)
{
    items->count = 1;
    items->current = 0;
    items->values[0] = 0;
    snprintf(items->texts[0], HV_DEPT_COMBO_ITEM_SIZE, "- Any / default -");
    // Item 0 is already counted, so the loop stops at a count of 127, after 126 departments. That
    // leaves the last of the 128 slots free for the extra item below.
    for (const DeptRowNode* d = departments->first; d && items->count <= HV_DEPT_COMBO_MAX_ACTIVE; d = d->next) {
        if (d->isnotactive) continue;
        const int32_t i = items->count++;
        items->values[i] = d->deptid;
        CopyCutText(items->texts[i], HV_DEPT_COMBO_ITEM_SIZE, d->deptname.CStr(), d->deptname.Length());
        // With duplicate ids the first one listed stays the current item.
        if (d->deptid == current && items->current == 0) items->current = i;
    }
    // Past this point the current value has no item yet and gets one of its own, so the combo can
    // still show it.
    if (current == 0 || items->current != 0) return items->count;
    const int32_t i = items->count++;
    items->values[i] = current;
    items->current = i;
    const DeptRow* d = FindDepartment(departments, current);
    if (d) {
        // Cut to 100 characters so that " (inactive)", 11 more, always fits in the 128-byte item.
        char name[101];
        CopyCutText(name, sizeof name, d->deptname.CStr(), d->deptname.Length());
        snprintf(items->texts[i], HV_DEPT_COMBO_ITEM_SIZE, "%s (inactive)", name);
    } else {
        snprintf(items->texts[i], HV_DEPT_COMBO_ITEM_SIZE, "(department %u)", current);
    }
    return items->count;
}
