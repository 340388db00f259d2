// hv_department_store.cpp - loading a department and what hangs on it into
// the department editor, and storing it back into the editable copy; the
// same for one custom field, one drop-down option and one SLA rule.
#include <ctype.h>
#include <openssl/crypto.h>
#include <string.h>

#include "core/hv_sealing.h"
#include "db/hv_config_cache.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "mail/hv_sending_channel.h"
#include "platform/hv_clock.h"

namespace {

// Copies rows of the editable copy into fixed-size editor fields and writes them back, for a
// department and its custom fields, drop-down options and SLA rules. Each load fills an editor
// struct and each store finds its target row by id, appending one when no row matches. Field and
// rule edits go first into the department editor's own lists, and option edits into the open
// field's entry. They reach the editable copy only when StoreDepartmentFromEditor runs, so an
// option must be stored before its field, and a field or rule before its department. A load must
// come before the matching store, since the store relies on the ids the load left in the editor.
void SetText(TextBuffer* text, const char* value)
{
    // value must not be null, because strlen reads it unchecked. The callers pass character arrays
    // of the editor structs, which the loads keep terminated.
    text->Assign(value, (int32_t)strlen(value));
}

void SetField(char* field, size_t size, const char* value)
{
    // A null value gives an empty field and a long one is cut to size - 1 bytes, so "department"
    // in a field of 8 becomes "departm". The result is terminated as long as size is at least 1.
    snprintf(field, size, "%s", value ? value : "");
}

// Plain or sealed typed password into the row's column: 0 done (or nothing
// typed), 1 sealing failed and the column is untouched. The typed text never
// stays anywhere: the field and the working buffer are wiped either way.
int SealTypedPassword(char* typed, size_t size, TextBuffer* column)
{
    // strnlen keeps the read inside the field even when the typed text fills it without a
    // terminator.
    const size_t length = strnlen(typed, size);
    if (length == 0) return 0;
    TextBuffer sealed;
    sealed.Init();
    sealed.Assign(typed, (int32_t)length);
    // The typed field is wiped as soon as the working buffer has been given the text, before
    // sealing can fail.
    OPENSSL_cleanse(typed, size);
    // Starts as failure, so a failed Assign or a refused seal both return 1 without touching
    // column.
    int result = 1;
    if (!sealed.Failed() && SealSecret(&sealed) == 0) {
        char* bytes = const_cast<char*>(sealed.CStr());
        for (int32_t i = 0; i < sealed.Length(); i++) bytes[i] = (char)tolower((unsigned char)bytes[i]);
        column->Assign(sealed.CStr(), sealed.Length());
        result = column->Failed() ? 1 : 0;
    }
    // A failed seal leaves the plain text in the working buffer.
    if (sealed.Length() > 0) OPENSSL_cleanse(const_cast<char*>(sealed.CStr()), (size_t)sealed.Length());
    sealed.Release();
    return result;
}

// Turns a stored size and position into the layout choice: 10 with 100 is 0, 10 with 200 is 1, and
// 20 with whatever position is 2. Other pairs, such as 10 with 150, fall back to 0.
// StoreCustomFieldFromEditor holds the reverse tables, so both must change together.
int LayoutIndexOf(int32_t size, int32_t position)
{
    if (size == 10 && position == 100) return 0;
    if (size == 10 && position == 200) return 1;
    if (size == 20) return 2;
    return 0;
}

// Empties an entry for reuse. Strings are freed before the row is cleared, since clearing first
// would lose the pointers to them. The option list hangs beside the row's columns and is freed by
// a call of its own.
void ClearFieldEntry(CFieldDefEntry* entry)
{
    FreeCFieldDefRowStrings(entry);
    ClearCFieldDefRow(entry);
    FreeCFieldSelOptDefRowList(&entry->options);
}

}  // namespace

void CopyTextToField(char* field, size_t size, const TextBuffer& text)
{
    SetField(field, size, text.CStr());
}

// Zeroes the struct without freeing anything, so it is meant for an editor that owns nothing yet.
// Selections start at -1 because 0 is a real index, the first entry of a list.
void InitDepartmentEditor(DepartmentEditor* e)
{
    memset(static_cast<void*>(e), 0, sizeof *e);
    e->selectedField = -1;
    e->selectedOption = -1;
    e->selectedRule = -1;
    e->selectedPriority = -1;
    e->priorities.Init();
    e->slaChoice.Init();
    e->field.selectedOption = -1;
    e->slaRule.selectedSla = -1;
}

// Uses OPENSSL_cleanse because a plain memset on a buffer that is not read again may be dropped by
// the optimiser.
void WipeTypedPasswords(DepartmentEditor* e)
{
    OPENSSL_cleanse(e->retrievePassword, sizeof e->retrievePassword);
    OPENSSL_cleanse(e->sendPassword, sizeof e->sendPassword);
}

// Frees the strings and lists the editor owns, then zeroes it so no stale pointer stays behind.
// Selections are then 0 and not -1, so InitDepartmentEditor has to run before the editor is used
// again.
void ReleaseDepartmentEditor(DepartmentEditor* e)
{
    WipeTypedPasswords(e);
    FreeDeptRowStrings(&e->dept);
    FreeChannelEmailRowStrings(&e->channel);
    FreeRowListWithChildren(&e->fields);
    FreeSolverRowList(&e->agents);
    FreeDeptSLARowList(&e->slaRules);
    e->priorities.Free();
    e->slaChoice.Free();
    ClearFieldEntry(&e->field.entry);
    FreeCFieldSelOptDefRowStrings(&e->option.option);
    FreeDeptSLARowStrings(&e->slaRule.rule);
    memset(static_cast<void*>(e), 0, sizeof *e);
}

// Returns the counter's present value and then counts down, so rows created in the same editable
// copy get different ids. With the counter at -5 it returns 4294967291, and the next call
// 4294967290. An id is used up when it is taken, even if the edit is never stored.
uint32_t PanelModel::TakeTempId()
{
    return (uint32_t)copy.nextTempId--;
}

// Fills the whole department editor from given, or prepares a new department when given is null.
// given must not point at the editor's own dept row, because that row is freed and cleared before
// the copy. Nothing is added to the editable copy here, apart from the temporary ids it uses up.
void PanelModel::LoadDepartmentIntoEditor(const DeptRow* given)
{
    DepartmentEditor* e = &department;
    SupportStore* s = &copy.lists;
    const int64_t now = WallClockNow();
    e->isNew = given ? 0 : 1;
    FreeDeptRowStrings(&e->dept);
    ClearDeptRow(&e->dept);
    if (given) {
        CopyDeptRow(&e->dept, given);
    } else {
        e->dept.deptid = TakeTempId();
        e->dept.adddate = now;
        // A new department goes to the end of the order: with three departments in the list it
        // gets 4.
        e->dept.displayorder = RowListCount(&s->deptList) + 1;
    }
    const uint32_t id = e->dept.deptid;
    SetField(e->name, sizeof e->name, e->dept.deptname.CStr());
    SetField(e->description, sizeof e->description, e->dept.deptdesc.CStr());
    e->isFirstDepartment = s->deptList.first && s->deptList.first->deptid == id ? 1 : 0;

    ListDeptAgents(s, &e->agents, id);
    e->permissionCount = CountDeptPermissions(s, id);
    e->activeAgentCount = CountActiveAgentsInDept(s, id);

    // Everything the mail pages show is reset first, because a department without a channel skips
    // the block that fills them and would otherwise show the values of the one edited before.
    e->isRetrieve = 0;
    e->defaultPriorityId = 20;
    e->retrieveMethod = 0;
    e->retrievePort = 0;
    e->isSend = 0;
    e->sendMethod = 0;
    e->sendPort = 0;
    e->retrieveUser[0] = e->retrieveAddr[0] = 0;
    e->sendEmail[0] = e->sendName[0] = e->sendAddr[0] = e->sendUser[0] = 0;
    WipeTypedPasswords(e);
    e->mailboxTestResult[0] = e->sendTestResult[0] = e->testRecipient[0] = 0;
    e->storeMessage[0] = 0;
    FreeChannelEmailRowStrings(&e->channel);
    ClearChannelEmailRow(&e->channel);

    // Starting values for a department that has no auto-reply row: all three replies on, with the
    // built-in texts. A row found further down replaces them.
    e->isConfirm = e->isClose = e->isRating = 1;
    SetField(e->confirmText, sizeof e->confirmText, HV_DEPT_CONFIRM_TEXT);
    SetField(e->closeText, sizeof e->closeText, HV_DEPT_CLOSE_TEXT);
    SetField(e->ratingText, sizeof e->ratingText, HV_DEPT_RATING_TEXT);

    FreeRowListWithChildren(&e->fields);
    memset(e->formFlags, 0, sizeof e->formFlags);
    // Only a department already in the editable copy has its form, channel and replies looked up.
    // A new one keeps the starting values set above.
    if (FindCachedDepartment(s, id)) {
        for (const CFieldGroupNameRowNode* g = s->cfieldGroupNameList.first; g; g = g->next) {
            if (g->deptid != id) continue;
            const int32_t flags[6] = {g->isfirstlastname, g->isphone,        g->isphonereq,
                                      g->isresidence,     g->isresidencereq, g->isenablecf};
            for (int i = 0; i < 6; i++) e->formFlags[i] = flags[i] != 0;
            CollectGroupCustomFields(s, &e->fields, g->cfieldgroupnameid);
            // Only the first group of the department counts. The store picks its group by the same
            // first match, so the flags go back to the row they came from.
            break;
        }
        const ChannelEmailRow* ch = FindEmailChannelOfDept(s, id);
        if (ch) {
            CopyChannelEmailRow(&e->channel, ch);
            e->isRetrieve = ch->isretrieve;
            e->defaultPriorityId = ch->defaultpriorityid;
            SetField(e->retrieveUser, sizeof e->retrieveUser, ch->retrieveuser.CStr());
            // A method outside 0 to 2 is shown as 0, so a stored 7 becomes 0 and the next store
            // writes 0 back. The sending method below is treated the same way.
            e->retrieveMethod = ch->retrievemethod >= 0 && ch->retrievemethod <= 2 ? ch->retrievemethod : 0;
            SetField(e->retrieveAddr, sizeof e->retrieveAddr, ch->retrieveaddr.CStr());
            e->retrievePort = ch->retrieveport;
            e->isSend = ch->issend;
            SetField(e->sendEmail, sizeof e->sendEmail, ch->sendemail.CStr());
            SetField(e->sendName, sizeof e->sendName, ch->sendname.CStr());
            e->sendMethod = ch->sendmethod >= 0 && ch->sendmethod <= 2 ? ch->sendmethod : 0;
            SetField(e->sendAddr, sizeof e->sendAddr, ch->sendaddr.CStr());
            e->sendPort = ch->sendport;
            SetField(e->sendUser, sizeof e->sendUser, ch->senduser.CStr());
            // The test mail is addressed to the department's own sender address until another
            // recipient is entered.
            SetField(e->testRecipient, sizeof e->testRecipient, ch->sendemail.CStr());
        }
        for (const AutoReplyRowNode* a = s->autoReplyList.first; a; a = a->next) {
            if (a->deptid != id) continue;
            e->isConfirm = a->isconfirm;
            SetField(e->confirmText, sizeof e->confirmText, a->confirmtext.CStr());
            e->isClose = a->isclose;
            SetField(e->closeText, sizeof e->closeText, a->closetext.CStr());
            e->isRating = a->israting;
            SetField(e->ratingText, sizeof e->ratingText, a->ratingtext.CStr());
            break;
        }
    }
    // Id 0 means no channel row was found. The temporary id given here lets the store append a
    // channel under an id of its own, and a second store then finds that same row again.
    if (e->channel.emailchid == 0) {
        e->channel.emailchid = TakeTempId();
        e->channel.adddate = now;
    }
    e->channel.deptid = id;

    e->priorities.Free();
    e->priorities.Init();
    int defaultIndex = -1;
    for (const PriorityRowNode* p = s->priorityList.first; p; p = p->next) {
        // Inactive priorities are left out, so an index in this list is not a position in
        // priorityList. The values array carries the priority id for each item.
        if (p->isnotactive) continue;
        char* item = e->priorities.Add(p->name.Length());
        if (!item) break;
        // The extra byte copies the terminator along with the name.
        memcpy(item, p->name.CStr(), (size_t)p->name.Length() + 1);
        e->priorities.values[e->priorities.count - 1] = (int)p->priorityid;
        // Remembers the first active priority of weight 20 as the fallback choice. This compares
        // the weight, while the default set earlier is compared with priority ids.
        if (defaultIndex < 0 && p->weight == 20) defaultIndex = e->priorities.count - 1;
    }
    e->selectedPriority = -1;
    for (int i = 0; i < e->priorities.count; i++)
        if ((uint32_t)e->priorities.values[i] == e->defaultPriorityId) e->selectedPriority = i;
    // The wanted priority is missing or inactive. The fallback is the weight 20 entry, or else the
    // first item, and its id also replaces defaultPriorityId so that the store saves what the list
    // shows. With an empty list the id stays as it was and the index is 0, so count must be
    // checked before the index is used.
    if (e->selectedPriority < 0) {
        e->selectedPriority = defaultIndex >= 0 ? defaultIndex : 0;
        if (e->priorities.count > 0) e->defaultPriorityId = (uint32_t)e->priorities.values[e->selectedPriority];
    }

    // A selection is dropped only when the list is empty. Otherwise the index from before the load
    // stays, and it may lie past the end of a shorter list.
    if (RowListCount(&e->fields) == 0) e->selectedField = e->selectedOption = -1;
    CollectDeptSLARules(s, &e->slaRules, id);
    if (RowListCount(&e->slaRules) == 0) e->selectedRule = -1;

    e->slaChoice.Free();
    e->slaChoice.Init();
    int position = 0;
    // position counts inactive lots too, because the value kept per item is the place in the full
    // slaLotList that RowListAt is later asked for. With lots A, B (inactive) and C, the choices
    // are A with 0 and C with 2.
    for (const SLALotRowNode* l = s->slaLotList.first; l; l = l->next, position++) {
        if (l->isnotactive) continue;
        char* item = e->slaChoice.Add(l->name.Length());
        if (!item) break;
        memcpy(item, l->name.CStr(), (size_t)l->name.Length() + 1);
        e->slaChoice.values[e->slaChoice.count - 1] = position;
    }
}

// Writes the department and its dependent rows into the editable copy and returns 0, or returns 1
// with storeMessage set when a password could not be sealed. Missing group, channel and auto-reply
// rows are created on the way, so a new department ends up with one of each.
int PanelModel::StoreDepartmentFromEditor()
{
    DepartmentEditor* e = &department;
    SupportStore* s = &copy.lists;
    const int64_t now = WallClockNow();
    const uint32_t id = e->dept.deptid;
    e->storeMessage[0] = 0;

    // Passwords first: a refused seal stores nothing of this department, so
    // the dialog can stay open with every other edit.
    TextBuffer retrieve, send;
    retrieve.Init();
    send.Init();
    // The working copies start from the stored passwords, and an empty typed field leaves them
    // alone. Leaving the password box blank therefore keeps the old password.
    retrieve.Assign(e->channel.retrievepass.CStr(), e->channel.retrievepass.Length());
    send.Assign(e->channel.sendpass.CStr(), e->channel.sendpass.Length());
    const int refused = SealTypedPassword(e->retrievePassword, sizeof e->retrievePassword, &retrieve) != 0 ||
                        SealTypedPassword(e->sendPassword, sizeof e->sendPassword, &send) != 0;
    // When the first seal is refused the second call is skipped, so its typed text would still be
    // in the field without this wipe.
    WipeTypedPasswords(e);
    if (refused) {
        retrieve.Release();
        send.Release();
        SetField(e->storeMessage, sizeof e->storeMessage, HV_DEPT_SEAL_REFUSED);
        return 1;
    }

    SetText(&e->dept.deptname, e->name);
    SetText(&e->dept.deptdesc, e->description);
    // Looks the department up again by id, as a new one has no row in the list until its first
    // store.
    DeptRow* dept = FindCachedDepartment(s, id);
    if (!dept) dept = AppendDeptRow(&s->deptList);
    CopyDeptRow(dept, &e->dept);

    CFieldGroupNameRow* group = nullptr;
    for (CFieldGroupNameRowNode* g = s->cfieldGroupNameList.first; g && !group; g = g->next)
        if (g->deptid == id) group = g;
    // A department without a form group gets one now, since its id is needed for the custom fields
    // below.
    if (!group) {
        group = AppendCFieldGroupNameRow(&s->cfieldGroupNameList);
        group->cfieldgroupnameid = TakeTempId();
        group->deptid = id;
        group->adddate = now;
    }
    int32_t* flags[6] = {&group->isfirstlastname, &group->isphone,        &group->isphonereq,
                         &group->isresidence,     &group->isresidencereq, &group->isenablecf};
    for (int i = 0; i < 6; i++) *flags[i] = e->formFlags[i] ? 1 : 0;
    // Fields created in the editor have no group yet, and the group's id may have been made only a
    // few lines above. They must carry it before the list is handed over.
    for (CFieldDefEntryNode* f = e->fields.first; f; f = f->next)
        if (f->cfieldgroupnameid == 0) f->cfieldgroupnameid = group->cfieldgroupnameid;
    ReplaceGroupCustomFields(s, &e->fields, group->cfieldgroupnameid);

    ChannelEmailRow* c = &e->channel;
    c->deptid = id;
    c->isretrieve = e->isRetrieve;
    c->defaultpriorityid = e->defaultPriorityId;
    c->retrievemethod = e->retrieveMethod;
    SetText(&c->retrieveaddr, e->retrieveAddr);
    c->retrieveport = e->retrievePort;
    SetText(&c->retrieveuser, e->retrieveUser);
    c->retrievepass.Assign(retrieve.CStr(), retrieve.Length());
    c->issend = e->isSend;
    c->sendmethod = e->sendMethod;
    SetText(&c->sendemail, e->sendEmail);
    SetText(&c->sendname, e->sendName);
    SetText(&c->sendaddr, e->sendAddr);
    c->sendport = e->sendPort;
    SetText(&c->senduser, e->sendUser);
    c->sendpass.Assign(send.CStr(), send.Length());
    // The working buffers are released only after both columns have been assigned from them.
    retrieve.Release();
    send.Release();
    ChannelEmailRow* stored = nullptr;
    // Matched by channel id and not by department, which is why the load must have left a nonzero
    // emailchid.
    for (ChannelEmailRowNode* n = s->channelEmailList.first; n && !stored; n = n->next)
        if (n->emailchid == c->emailchid) stored = n;
    if (!stored) stored = AppendChannelEmailRow(&s->channelEmailList);
    CopyChannelEmailRow(stored, c);

    AutoReplyRow* reply = nullptr;
    for (AutoReplyRowNode* a = s->autoReplyList.first; a && !reply; a = a->next)
        if (a->deptid == id) reply = a;
    if (!reply) {
        reply = AppendAutoReplyRow(&s->autoReplyList);
        reply->arid = TakeTempId();
        reply->adddate = now;
        reply->deptid = id;
    }
    reply->isconfirm = e->isConfirm;
    SetText(&reply->confirmtext, e->confirmText);
    reply->isclose = e->isClose;
    SetText(&reply->closetext, e->closeText);
    reply->israting = e->isRating;
    SetText(&reply->ratingtext, e->ratingText);

    // The rules edited in the dialog take effect in the editable copy only at this point.
    ReplaceDeptSLARules(s, &e->slaRules, id);
    return 0;
}

// Opens a field for editing, or a new one when given is null. given must not be the editor's own
// entry, which is emptied before the copy.
void PanelModel::LoadCustomFieldIntoEditor(const CFieldDefEntry* given)
{
    CustomFieldEditor* f = &department.field;
    f->isNew = given ? 0 : 1;
    ClearFieldEntry(&f->entry);
    if (given) {
        CopyCFieldDefEntry(&f->entry, given);
        // The selected option survives a reload while its index still exists: index 3 is kept with
        // four options and becomes -1 with three.
        if (f->selectedOption >= RowListCount(&f->entry.options)) f->selectedOption = -1;
    } else {
        f->entry.cfieldid = TakeTempId();
        f->entry.adddate = WallClockNow();
        f->entry.displayorder = RowListCount(&department.fields) + 1;
        // A new field starts as type 1 with size 10 and position 100, which LayoutIndexOf shows as
        // layout 0.
        f->entry.type = 1;
        f->entry.size = 10;
        f->entry.position = 100;
        f->selectedOption = -1;
    }
    SetField(f->name, sizeof f->name, f->entry.name.CStr());
    SetField(f->displayName, sizeof f->displayName, f->entry.displayname.CStr());
    SetField(f->helpDesc, sizeof f->helpDesc, f->entry.helpdesc.CStr());
    f->type = f->entry.type;
    // Types 1 to 5 map to list indexes 0 to 4, so type 5 shows index 4. Other types show index 0
    // and are stored as type 1.
    f->typeIndex = f->entry.type >= 1 && f->entry.type <= 5 ? f->entry.type - 1 : 0;
    f->isRequired = f->entry.isrequired != 0;
    f->layoutIndex = LayoutIndexOf(f->entry.size, f->entry.position);
}

// Stores into the department editor's field list, not into the editable copy. The row is copied
// whole first, so that id, dates and order come along, and the edited texts and choices are then
// laid over it.
void PanelModel::StoreCustomFieldFromEditor()
{
    CustomFieldEditor* f = &department.field;
    // The type goes into the entry before the row copy, because the copy is what carries it to the
    // target.
    f->entry.type = f->typeIndex >= 0 && f->typeIndex <= 4 ? f->typeIndex + 1 : 1;
    CFieldDefEntryNode* target = nullptr;
    for (CFieldDefEntryNode* n = department.fields.first; n && !target; n = n->next)
        if (n->cfieldid == f->entry.cfieldid) target = n;
    const bool existed = target != nullptr;
    if (!target) target = AppendCFieldDefEntry(&department.fields);
    CopyCFieldDefRow(target, &f->entry);
    SetText(&target->name, f->name);
    SetText(&target->displayname, f->displayName);
    SetText(&target->helpdesc, f->helpDesc);
    target->isrequired = f->isRequired ? 1 : 0;
    static const int32_t kSize[3] = {10, 10, 20}, kPosition[3] = {100, 200, 100};
    const int layout = f->layoutIndex >= 0 && f->layoutIndex <= 2 ? f->layoutIndex : 0;
    target->size = kSize[layout];
    target->position = kPosition[layout];
    FreeCFieldSelOptDefRowList(&target->options);
    // A newly appended field keeps its options only when it is type 5. A field that was already in
    // the list gets the editor's options whatever its type is now.
    if (target->type == 5 || existed) CopyFieldOptionList(&target->options, &f->entry.options);
}

void PanelModel::LoadFieldOptionIntoEditor(const CFieldSelOptDefRow* given)
{
    FieldOptionEditor* o = &department.option;
    o->isNew = given ? 0 : 1;
    FreeCFieldSelOptDefRowStrings(&o->option);
    ClearCFieldSelOptDefRow(&o->option);
    if (given) {
        CopyDeptRow(&o->option, given);
    } else {
        o->option.cfieldoptid = TakeTempId();
        o->option.adddate = WallClockNow();
        // A new option belongs to the field open in the field editor, so that field must have been
        // loaded first.
        o->option.cfieldid = department.field.entry.cfieldid;
        o->option.optdisplayorder = RowListCount(&department.field.entry.options) + 1;
    }
    SetField(o->optName, sizeof o->optName, o->option.optname.CStr());
    SetField(o->optDisplayName, sizeof o->optDisplayName, o->option.optdisplayname.CStr());
    o->isDefault = o->option.isdefault != 0;
}

// Stores into the option list of the field being edited. StoreCustomFieldFromEditor later carries
// that list into the department editor.
void PanelModel::StoreFieldOptionFromEditor()
{
    FieldOptionEditor* o = &department.option;
    CFieldSelOptDefRowList* list = &department.field.entry.options;
    CFieldSelOptDefRowNode* target = nullptr;
    for (CFieldSelOptDefRowNode* n = list->first; n && !target; n = n->next)
        if (n->cfieldoptid == o->option.cfieldoptid) target = n;
    if (!target) target = AppendCFieldSelOptDefRow(list);
    CopyDeptRow(target, &o->option);
    SetText(&target->optname, o->optName);
    SetText(&target->optdisplayname, o->optDisplayName);
    // At most one option stays default after a default is stored. The loop clears the target as
    // well, so the target's own flag has to be set after it. Storing an option that is not default
    // leaves the others as they are.
    if (o->isDefault)
        for (CFieldSelOptDefRowNode* n = list->first; n; n = n->next) n->isdefault = 0;
    target->isdefault = o->isDefault ? 1 : 0;
}

void PanelModel::LoadSLAMatchRuleIntoEditor(const DeptSLARow* given)
{
    SLAMatchRuleEditor* r = &department.slaRule;
    r->isNew = given ? 0 : 1;
    FreeDeptSLARowStrings(&r->rule);
    ClearDeptSLARow(&r->rule);
    if (given) {
        CopyDeptSLARow(&r->rule, given);
    } else {
        r->rule.deptslaid = TakeTempId();
        r->rule.adddate = WallClockNow();
        r->rule.deptid = department.dept.deptid;
        r->rule.displayorder = RowListCount(&department.slaRules) + 1;
    }
    // Conditions 1 to 5 show as indexes 0 to 4, so condition 3 shows index 2 and is stored as 3
    // again. A value outside the range, such as 9, shows index 0 and is stored as 1.
    r->conditionIndex = r->rule.matchcond >= 1 && r->rule.matchcond <= 5 ? (int)r->rule.matchcond - 1 : 0;
    SetField(r->matchDomain, sizeof r->matchDomain, r->rule.matchdomain.CStr());
    SetField(r->matchFieldName, sizeof r->matchFieldName, r->rule.matchfname.CStr());
    SetField(r->matchFieldValue, sizeof r->matchFieldValue, r->rule.matchfvalue.CStr());
    r->selectedSla = -1;
    const ComboItemList& choice = department.slaChoice;
    for (int i = 0; i < choice.count; i++) {
        // The choice holds positions in slaLotList, so that list must not be reordered or
        // shortened between LoadDepartmentIntoEditor and this lookup.
        const SLALotRow* lot = RowListAt(&copy.lists.slaLotList, choice.values[i]);
        if (lot && lot->slalotid == r->rule.slalotid) r->selectedSla = i;
    }
    // Only a rule with no lot yet gets the first choice. A rule whose lot is inactive or gone
    // stays at -1, so the store can tell that nothing was picked.
    if (r->selectedSla < 0 && r->rule.slalotid == 0 && choice.count > 0) r->selectedSla = 0;
}

void PanelModel::StoreSLAMatchRuleFromEditor()
{
    SLAMatchRuleEditor* r = &department.slaRule;
    DeptSLARowNode* target = nullptr;
    for (DeptSLARowNode* n = department.slaRules.first; n && !target; n = n->next)
        if (n->deptslaid == r->rule.deptslaid) target = n;
    if (!target) target = AppendDeptSLARow(&department.slaRules);
    CopyDeptSLARow(target, &r->rule);
    SetText(&target->matchdomain, r->matchDomain);
    SetText(&target->matchfname, r->matchFieldName);
    SetText(&target->matchfvalue, r->matchFieldValue);
    target->matchcond = r->conditionIndex >= 0 && r->conditionIndex <= 4 ? (uint32_t)r->conditionIndex + 1 : 1;
    // Without a valid selection the lot id copied from the rule stays, so a rule on an inactive
    // lot keeps it when only its other values are edited.
    if (r->selectedSla >= 0 && r->selectedSla < department.slaChoice.count) {
        const SLALotRow* lot = RowListAt(&copy.lists.slaLotList, department.slaChoice.values[r->selectedSla]);
        if (lot) target->slalotid = lot->slalotid;
    }
}
