// hv_agent_store.cpp - loading an agent (its phone, address, department
// permissions and supervision rows) into the agent editor and storing it
// back into the editable copy; the permission sub-editor with its mapping
// between checkboxes and columns, the presets, and the combo lists of the
// permission and supervision pages. Nothing here touches the database.
#include <stdio.h>
#include <string.h>

#include <openssl/crypto.h>

#include "core/hv_password.h"
#include "guisource/panelcore/hv_agent_editor.h"
#include "guisource/panelcore/hv_cell_text.h"
#include "guisource/panelcore/hv_config_list_helpers.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "platform/hv_clock.h"

namespace {

// Moves one agent between the editable copy's row lists and the flat fields of the agent editor.
// Loading copies the agent's row with its permission and supervision rows into working lists the
// editor owns, then derives the department choices from them; the permission sub-editor changes
// only those working lists. Storing settles a typed password first, then writes the agent, phone,
// address and e-mail rows and replaces the permission and supervision rows. An agent must be
// loaded before it is stored, because the store takes the id and the untouched columns from the
// row that loading left in the editor.
const char kPasswordPrefix[] = "$hvs1$";

// Copies at most 390 bytes, never ending inside a UTF-8 character.
void CutIntoField(char* field, const char* source)
{
    if (!source) source = "";
    size_t length = strlen(source);
    if (length > HV_AGENT_TEXT_SIZE - 1) {
        // source[length] is the first byte left out. If it is a continuation byte, the cut falls
        // inside a character, so the length steps back to that character's lead byte. A three-byte
        // character at offsets 389 to 391 gives 390, then 389, and is dropped whole.
        length = HV_AGENT_TEXT_SIZE - 1;
        while (length > 0 && ((unsigned char)source[length] & 0xC0) == 0x80) length--;
    }
    memcpy(field, source, length);
    field[length] = 0;
}

// The value must be a terminated string, not null, since its length is measured here.
void SetText(TextBuffer* text, const char* value)
{
    text->Assign(value, (int32_t)strlen(value));
}

// One preset: view, scope, then the thirteen controls.
const unsigned char kPresets[HV_PERMISSION_PRESETS][2 + HV_PERMISSION_CONTROLS] = {
    {1, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},  // Trainee
    {1, 0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0},  // Junior
    {1, 0, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 0, 0},  // Mid-level
    {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},  // Senior
};

// Columns each control writes, in the controls' order.
int32_t PermissionsRow::*const kColumns[HV_PERMISSION_CONTROLS][3] = {
    {&PermissionsRow::allowassign, &PermissionsRow::allowreply, nullptr},
    {&PermissionsRow::changestatus, nullptr, nullptr},
    {&PermissionsRow::allownote, nullptr, nullptr},
    {&PermissionsRow::changepriority, &PermissionsRow::allowescalation, nullptr},
    {&PermissionsRow::dolink, &PermissionsRow::dosplit, &PermissionsRow::domerge},
    {&PermissionsRow::addkb, nullptr, nullptr},
    {&PermissionsRow::changesla, nullptr, nullptr},
    {&PermissionsRow::editkb, nullptr, nullptr},
    {&PermissionsRow::changedept, &PermissionsRow::domove, nullptr},
    {&PermissionsRow::publishkb, nullptr, nullptr},
    {&PermissionsRow::publishpredef, nullptr, nullptr},
    {&PermissionsRow::dodelete, nullptr, nullptr},
    {&PermissionsRow::deletekb, nullptr, nullptr},
};

// Appends word to a comma-joined list of at most size - 1 bytes.
void JoinWord(char* list, size_t size, bool on, const char* word)
{
    if (!on) return;
    const size_t used = strlen(list);
    // The comma goes in only when the list already holds a word, so Reply and then Notes gives
    // "Reply,Notes". The size passed is the room that is left, so a long list is cut instead of
    // running over.
    snprintf(list + used, size - used, "%s%s", used ? "," : "", word);
}

// Names are added in the order of the department rows, so a position in the combo matches the same
// position in the row list as long as each Add succeeds.
void RebuildNames(ComboItemList* names, const DeptRowList* departments)
{
    names->Free();
    names->Init();
    for (const DeptRowNode* d = departments->first; d; d = d->next) {
        char* text = names->Add(HV_AGENT_TEXT_SIZE - 1);
        if (text) CutIntoField(text, d->deptname.CStr());
    }
}

// The first row with this id decides. An inactive department returns false but still sets found;
// an unknown id returns false with found null.
bool DepartmentIsActive(SupportStore* s, uint32_t deptid, const DeptRowNode** found)
{
    for (const DeptRowNode* d = s->deptList.first; d; d = d->next) {
        if (d->deptid != deptid) continue;
        *found = d;
        return d->isnotactive == 0;
    }
    *found = nullptr;
    return false;
}

// Works for any row type that has sid and next. The node returned is the list's own, so the store
// can write through it in place; null means the agent has no row there.
template <class Node> Node* FirstOfAgent(RowList<Node>* list, uint64_t sid)
{
    for (Node* n = list->first; n; n = n->next)
        if (n->sid == sid) return n;
    return nullptr;
}

}  // namespace

const char* const kPermissionPresetNames[HV_PERMISSION_PRESETS] = {"Trainee agent", "Junior agent", "Mid-level agent",
                                                                   "Senior agent"};

// Changes only the editor's boxes; the row follows when StorePermissionControls runs. Preset 0
// turns view on, sets scope 1 and ticks controls 0, 2 and 5, which stand for the assign and reply,
// note and addkb columns. A number outside the table leaves the boxes as they are.
void ApplyPermissionPreset(PermissionEditor* e, int preset)
{
    if (preset < 0 || preset >= HV_PERMISSION_PRESETS) return;
    e->viewEnabled = kPresets[preset][0] != 0;
    e->viewScope = kPresets[preset][1];
    for (int i = 0; i < HV_PERMISSION_CONTROLS; i++) e->controls[i] = kPresets[preset][2 + i] != 0;
}

void LoadPermissionControls(PermissionEditor* e, const PermissionsRow* row)
{
    e->viewEnabled = row->allowview != 0;
    e->viewScope = row->viewonlyassigned != 0 ? 1 : 0;
    for (int i = 0; i < HV_PERMISSION_CONTROLS; i++) {
        bool on = false;
        // A control shows as ticked when at least one of its columns is set. A row with only
        // dolink set ticks the fifth control, and storing it then sets dosplit and domerge as
        // well.
        for (int c = 0; c < 3 && kColumns[i][c]; c++) on = on || row->*kColumns[i][c] != 0;
        e->controls[i] = on;
    }
}

// Writes 0 or 1 into each column of the table and leaves the others, such as permid, sid and
// deptid, untouched.
void StorePermissionControls(const PermissionEditor* e, PermissionsRow* row)
{
    row->allowview = e->viewEnabled ? 1 : 0;
    row->viewonlyassigned = e->viewScope == 1 ? 1 : 0;
    for (int i = 0; i < HV_PERMISSION_CONTROLS; i++)
        for (int c = 0; c < 3 && kColumns[i][c]; c++) row->*kColumns[i][c] = e->controls[i] ? 1 : 0;
}

// The buffer out must hold HV_CELL_SIZE bytes. When viewing is off the word lists stay empty, even
// if their columns are set.
void FormatPermissionSummary(const PermissionsRow* r, char* out)
{
    char respond[32] = "", update[32] = "", reorg[32] = "", publish[32] = "", remove[32] = "", replies[32] = "";
    const char* view = r->allowview == 0 ? "Disabled" : r->viewonlyassigned != 0 ? "Assigned" : "All";
    if (r->allowview != 0) {
        JoinWord(respond, sizeof respond, r->allowassign || r->allowreply, "Reply");
        JoinWord(respond, sizeof respond, r->allownote, "Notes");
        JoinWord(update, sizeof update, r->changestatus, "Status");
        JoinWord(update, sizeof update, r->changepriority || r->allowescalation, "Esc");
        JoinWord(reorg, sizeof reorg, r->dolink || r->dosplit || r->domerge, "Merge");
        JoinWord(reorg, sizeof reorg, r->changesla, "SLA");
        JoinWord(reorg, sizeof reorg, r->changedept, "Dept");
        JoinWord(publish, sizeof publish, r->addkb, "Add");
        JoinWord(publish, sizeof publish, r->editkb, "Edit");
        JoinWord(publish, sizeof publish, r->publishkb, "Pub");
        JoinWord(remove, sizeof remove, r->dodelete, "Request");
        JoinWord(remove, sizeof remove, r->deletekb, "KB");
        JoinWord(replies, sizeof replies, r->publishpredef, "Share");
    }
    // The left values are padded to 13 characters so the right-hand labels line up; the longest
    // one, "Add,Edit,Pub", has 12.
    snprintf(out, HV_CELL_SIZE,
             "View   : %-13s Respond: %s\nUpdate : %-13s Reorg  : %s\nPublish: %-13s Remove : %s\nReplies: %s", view,
             respond, update, reorg, publish, remove, replies);
}

void FormatAgentName(const SolverRow* agent, char* out)
{
    out[0] = 0;
    // Each part is appended only if the one before it was accepted, so a cell that is already full
    // does not get a last name without its separator.
    if (AppendCellText(out, agent->firstname.CStr() ? agent->firstname.CStr() : "") && AppendCellText(out, " "))
        AppendCellText(out, agent->lastname.CStr() ? agent->lastname.CStr() : "");
}

// Overwrites everything without freeing, so it is only for a new editor or one whose contents have
// just been released.
void InitAgentEditor(AgentEditor* e)
{
    memset(static_cast<void*>(e), 0, sizeof *e);
    InitRowList(&e->permissions);
    InitRowList(&e->supervision);
    InitRowList(&e->addableDepartments);
    InitRowList(&e->agentDepartments);
    InitRowList(&e->supervisableAgents);
    // The combo lists get their storage from the first load.
    e->selectedPermission = -1;
    // Zero is a valid list position, so no selection has to be -1.
    e->selectedSupervision = -1;
}

// Leaves the agent row and the typed fields alone, which lets load, store and cancel share it. The
// name lists are initialised again so the next load can add to them, and the selections are
// dropped because they pointed into lists that are now empty.
void FreeAgentWorkingLists(AgentEditor* e)
{
    FreePermissionsRowList(&e->permissions);
    FreeSupervisionRowList(&e->supervision);
    FreeDeptRowList(&e->addableDepartments);
    FreeDeptRowList(&e->agentDepartments);
    FreeSolverRowList(&e->supervisableAgents);
    e->addableNames.Free();
    e->addableNames.Init();
    e->agentDepartmentNames.Free();
    e->agentDepartmentNames.Init();
    e->supervisableNames.Free();
    e->supervisableNames.Init();
    e->selectedPermission = -1;
    e->selectedSupervision = -1;
}

void ReleaseAgentEditor(AgentEditor* e)
{
    FreeAgentWorkingLists(e);
    // The call above left the name lists initialised again, so they are freed once more before the
    // editor is zeroed.
    e->addableNames.Free();
    e->agentDepartmentNames.Free();
    e->supervisableNames.Free();
    FreeSolverRowStrings(&e->agent);
    // OPENSSL_cleanse is used because a plain memset of memory that is not read again may be
    // optimised away.
    OPENSSL_cleanse(e->newPassword, sizeof e->newPassword);
    InitAgentEditor(e);
}

void InitPermissionEditor(PermissionEditor* e)
{
    memset(static_cast<void*>(e), 0, sizeof *e);
}

void ReleasePermissionEditor(PermissionEditor* e)
{
    // The strings must be freed before the zeroing in InitPermissionEditor, which would lose their
    // pointers.
    FreePermissionsRowStrings(&e->row);
    InitPermissionEditor(e);
}

void InitSupervisionEditor(SupervisionEditor* e)
{
    memset(static_cast<void*>(e), 0, sizeof *e);
    // -1 marks nothing chosen, as 0 would mean the first entry.
    e->deptIndex = e->lastDeptIndex = e->agentIndex = -1;
}

void ReleaseSupervisionEditor(SupervisionEditor* e)
{
    FreeSupervisionRowStrings(&e->row);
    InitSupervisionEditor(e);
}

// Counts the other agents who are active, sign in with authsource 0 and have a password. The store
// uses it to keep at least one such agent when another one changes method.
int32_t PanelModel::CountOtherLocalSignInAgents(uint64_t sid)
{
    int32_t count = 0;
    for (const SolverRowNode* a = copy.lists.solverList.first; a; a = a->next)
        if (a->sid != sid && a->authsource == 0 && a->isnotactive == 0 && a->password.Length() > 0) count++;
    return count;
}

// A null row starts a new agent. The given row must lie outside the editor, because the editor's
// own row and working lists are freed before it is copied.
void PanelModel::LoadAgentIntoEditor(const SolverRow* given)
{
    AgentEditor* e = &agentEditor;
    SupportStore* s = &copy.lists;
    FreeAgentWorkingLists(e);
    e->isNew = given ? 0 : 1;
    e->message[0] = 0;
    FreeSolverRowStrings(&e->agent);
    ClearSolverRow(&e->agent);
    if (given) {
        CopySolverRow(&e->agent, given);
    } else {
        // The temporary id lets permission and supervision rows refer to the new agent before it
        // is stored.
        e->agent.sid = (uint64_t)TakeTempId();
        e->agent.adddate = WallClockNow();
    }
    const uint64_t sid = e->agent.sid;
    CutIntoField(e->firstName, e->agent.firstname.CStr());
    CutIntoField(e->lastName, e->agent.lastname.CStr());
    CutIntoField(e->loginEmail, e->agent.loginemail.CStr());
    CutIntoField(e->description, e->agent.sdesc.CStr());
    // The password field starts empty whatever the agent has stored; an empty field means no
    // change when storing.
    OPENSSL_cleanse(e->newPassword, sizeof e->newPassword);
    e->phone[0] = 0;
    e->address[0] = 0;
    if (FirstOfAgent(&s->solverList, sid)) {
        // The phone is cut as the store cuts it, so what the page shows is what is kept.
        if (const SolverPhoneRowNode* p = FirstOfAgent(&s->solverPhoneList, sid)) {
            TextBuffer phone;
            phone.Init();
            phone.Assign(p->phonenum.CStr() ? p->phonenum.CStr() : "", p->phonenum.Length());
            TrimTextTo80Bytes(&phone);
            CutIntoField(e->phone, phone.CStr());
            phone.Release();
        }
        if (const SolverResidenceRowNode* r = FirstOfAgent(&s->solverResidenceList, sid))
            CutIntoField(e->address, r->fulladdr.CStr());
    }
    // Bits 1, 2 and 4 mean on, while 8 and 16 mean off, so flags of 0 give notifications and the
    // progress card. Flags of 9 allow a password change and turn notifications off.
    const uint32_t flags = e->agent.sflags;
    e->allowPasswordChange = (flags & 1) != 0;
    e->mustChangePassword = (flags & 2) != 0;
    e->supervisionEnabled = (flags & 4) != 0;
    e->notifyByEmail = (flags & 8) == 0;
    e->showProgressCard = (flags & 16) == 0;
    e->signInMethod = e->agent.authsource == 1 ? 1 : 0;

    for (const PermissionsRowNode* p = s->permissionsList.first; p; p = p->next)
        if (p->sid == sid) CopyPermissionsRow(AppendPermissionsRow(&e->permissions), p);
    // Must follow the permission copy above, since departments the agent already holds are left
    // out.
    ListAddableDepartments();
    for (const SupervisionRowNode* v = s->supervisionList.first; v; v = v->next)
        if (v->sid == sid) CopySupervisionRow(AppendSupervisionRow(&e->supervision), v);
    ListAgentPermissionDepartments();
}

void PanelModel::ListAddableDepartments()
{
    AgentEditor* e = &agentEditor;
    FreeDeptRowList(&e->addableDepartments);
    for (const DeptRowNode* d = copy.lists.deptList.first; d; d = d->next) {
        if (d->isnotactive != 0) continue;
        // A department that already has a working permission row is not offered again.
        bool held = false;
        for (const PermissionsRowNode* p = e->permissions.first; p && !held; p = p->next)
            held = p->deptid == d->deptid && p->sid == e->agent.sid;
        if (!held) CopyDeptRow(AppendDeptRow(&e->addableDepartments), d);
    }
    RebuildNames(&e->addableNames, &e->addableDepartments);
}

// Gives one entry for each of the agent's permission rows whose department exists and is active,
// in the order of the rows.
void PanelModel::ListAgentPermissionDepartments()
{
    AgentEditor* e = &agentEditor;
    FreeDeptRowList(&e->agentDepartments);
    for (const PermissionsRowNode* p = e->permissions.first; p; p = p->next) {
        if (p->sid != e->agent.sid) continue;
        const DeptRowNode* d = nullptr;
        if (DepartmentIsActive(&copy.lists, p->deptid, &d)) CopyDeptRow(AppendDeptRow(&e->agentDepartments), d);
    }
    RebuildNames(&e->agentDepartmentNames, &e->agentDepartments);
}

void PanelModel::ListSupervisableAgents(uint32_t deptid)
{
    AgentEditor* e = &agentEditor;
    SupportStore* s = &copy.lists;
    FreeSolverRowList(&e->supervisableAgents);
    e->supervisableNames.Free();
    e->supervisableNames.Init();
    // Candidates come from the copy's permission rows, because the editor's working list holds
    // only the edited agent's own.
    for (const PermissionsRowNode* p = s->permissionsList.first; p; p = p->next) {
        if (p->deptid != deptid || p->sid == e->agent.sid) continue;
        bool named = false;
        // Agents already supervised on this department are left out, judged by the working
        // supervision rows so that unsaved changes count.
        for (const SupervisionRowNode* v = e->supervision.first; v && !named; v = v->next)
            named = v->supervisedsid == p->sid && v->deptid == deptid;
        // An agent with rows on the department twice is offered once.
        for (const SolverRowNode* a = e->supervisableAgents.first; a && !named; a = a->next) named = a->sid == p->sid;
        if (named) continue;
        const SolverRowNode* agent = FirstOfAgent(&s->solverList, p->sid);
        // A permission row may belong to an agent who is gone or inactive; neither is offered.
        if (!agent || agent->isnotactive != 0) continue;
        CopySolverRow(AppendSolverRow(&e->supervisableAgents), agent);
        char* text = e->supervisableNames.Add(HV_CELL_SIZE - 1);
        if (text) FormatAgentName(agent, text);
    }
}

// Returns 1 when stored and 0 when the password was refused, with the reason in message.
int PanelModel::StoreAgentFromEditor()
{
    AgentEditor* e = &agentEditor;
    SupportStore* s = &copy.lists;
    e->message[0] = 0;
    // The password is checked and hashed before anything is written, so a
    // refusal leaves the copy as it was and the dialog open.
    char digest[HV_PASSWORD_DIGEST_CHARS + 1] = "";
    const size_t typed = strnlen(e->newPassword, sizeof e->newPassword);
    if (typed > 0) {
        int hashed = 0;
        // A password over the limit is never hashed; hashed stays 0 and the check below refuses
        // it.
        if (typed <= HV_AGENT_MAX_PASSWORD) hashed = HashPasswordTo(e->newPassword, (int)typed, digest);
        OPENSSL_cleanse(e->newPassword, sizeof e->newPassword);
        if (hashed != HV_PASSWORD_DIGEST_CHARS || strlen(digest) != HV_PASSWORD_DIGEST_CHARS) {
            snprintf(e->message, sizeof e->message, "%s",
                     typed > HV_AGENT_MAX_PASSWORD ? HV_AGENT_PASSWORD_TOO_LONG : HV_AGENT_PASSWORD_FAILED);
            OPENSSL_cleanse(digest, sizeof digest);
            return 0;
        }
    }
    // An empty field can still hold old bytes behind its leading zero, so the whole buffer is
    // wiped here too.
    OPENSSL_cleanse(e->newPassword, sizeof e->newPassword);

    SolverRow* agent = &e->agent;
    const uint64_t sid = agent->sid;
    const int64_t now = WallClockNow();
    SetText(&agent->firstname, e->firstName);
    SetText(&agent->lastname, e->lastName);
    SetText(&agent->loginemail, e->loginEmail);
    // Without a new digest the row keeps the password it was loaded with.
    if (digest[0]) {
        // sizeof the prefix is 7, its six characters and the terminator, so this holds prefix,
        // digest and one closing zero.
        char stored[sizeof kPasswordPrefix + HV_PASSWORD_DIGEST_CHARS];
        snprintf(stored, sizeof stored, "%s%s", kPasswordPrefix, digest);
        SetText(&agent->password, stored);
        OPENSSL_cleanse(stored, sizeof stored);
        OPENSSL_cleanse(digest, sizeof digest);
    }
    SetText(&agent->sdesc, e->description);
    // The reverse of the load: 8 and 16 are set when their box is clear. Allowing password changes
    // with notifications off gives 1 + 8 = 9.
    uint32_t flags = 0;
    if (e->allowPasswordChange) flags |= 1;
    if (e->mustChangePassword) flags |= 2;
    if (e->supervisionEnabled) flags |= 4;
    if (!e->notifyByEmail) flags |= 8;
    if (!e->showProgressCard) flags |= 16;
    agent->sflags = flags;
    // Method 1 is accepted only if this agent is inactive or another active agent can still sign
    // in locally. For the last such agent the count is 0 and authsource falls back to 0.
    agent->authsource =
        e->signInMethod == 1 && (agent->isnotactive != 0 || CountOtherLocalSignInAgents(sid) > 0) ? 1 : 0;

    SolverRowNode* row = FirstOfAgent(&s->solverList, sid);
    if (!row) row = AppendSolverRow(&s->solverList);
    CopySolverRow(row, agent);

    SolverPhoneRowNode* phone = FirstOfAgent(&s->solverPhoneList, sid);
    // An existing row keeps its id and add date; only the text below is rewritten.
    if (!phone) {
        phone = AppendSolverPhoneRow(&s->solverPhoneList);
        phone->sphid = (uint64_t)TakeTempId();
        phone->sid = sid;
        phone->adddate = now;
    }
    SetText(&phone->phonenum, e->phone);
    TrimTextTo80Bytes(&phone->phonenum);

    SolverResidenceRowNode* address = FirstOfAgent(&s->solverResidenceList, sid);
    if (!address) {
        address = AppendSolverResidenceRow(&s->solverResidenceList);
        address->sresid = (uint64_t)TakeTempId();
        address->sid = sid;
        address->adddate = now;
    }
    SetText(&address->fulladdr, e->address);

    SolverEmailRowNode* mail = FirstOfAgent(&s->solverEmailList, sid);
    if (!mail) {
        mail = AppendSolverEmailRow(&s->solverEmailList);
        mail->semid = (uint64_t)TakeTempId();
        mail->sid = sid;
        mail->adddate = now;
    }
    // The typed address is kept in loginemail; this row is made if needed and its address left
    // empty.
    SetText(&mail->emailaddr, "");

    // Both replacements read the working lists, so they must come before those are freed.
    ReplaceAgentPermissions(s, &e->permissions, sid);
    ReplaceAgentSupervision(s, &e->supervision, sid);
    FreeAgentWorkingLists(e);
    return 1;
}

// Nothing needs undoing in the copy, since edits so far reached only the editor's fields and
// working lists.
void PanelModel::CancelAgentEditor()
{
    OPENSSL_cleanse(agentEditor.newPassword, sizeof agentEditor.newPassword);
    agentEditor.message[0] = 0;
    FreeAgentWorkingLists(&agentEditor);
}

void PanelModel::LoadPermissionIntoEditor(const PermissionsRow* given)
{
    PermissionEditor* p = &permissionEditor;
    p->isNew = given ? 0 : 1;
    FreePermissionsRowStrings(&p->row);
    ClearPermissionsRow(&p->row);
    if (given) {
        CopyPermissionsRow(&p->row, given);
    } else {
        p->row.permid = TakeTempId();
        // The new row belongs to the agent now in the agent editor, so that one has to be loaded
        // first.
        p->row.sid = agentEditor.agent.sid;
    }
    p->deptIndex = 0;
    // For a new row this reads the cleared row made above.
    LoadPermissionControls(p, &p->row);
}

// Changes the agent editor's working list, not the copy; the rows reach the copy when the agent is
// stored. The department is taken from the row's deptid, not from deptIndex.
void PanelModel::StorePermissionFromEditor()
{
    PermissionEditor* p = &permissionEditor;
    AgentEditor* e = &agentEditor;
    StorePermissionControls(p, &p->row);
    PermissionsRowNode* row = e->permissions.first;
    while (row && (uint32_t)row->permid != (uint32_t)p->row.permid) row = row->next;
    // No row with this permid, compared in its low 32 bits, means a new permission.
    if (!row) row = AppendPermissionsRow(&e->permissions);
    CopyPermissionsRow(row, &p->row);
    // Both department lists are derived from the permission rows, so each is rebuilt after a
    // change.
    ListAddableDepartments();
    ListAgentPermissionDepartments();
}
