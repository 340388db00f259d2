// The agent, permission and directory sign-in editors over the panel's
// editable copy, without a window: the permission mapping and presets, the
// agent flags, the rule that keeps one local sign-in agent, temporary ids and
// the agent's single phone, address and e-mail rows, typed passwords (hashed,
// refused when too long or when the random source fails, always wiped), the
// permission write-back, the supervision candidates, the list cells, and the
// directory settings row.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "core/hv_password.h"
#include "guisource/panel/hv_agent_pages.h"
#include "guisource/panelcore/hv_agent_editor.h"
#include "guisource/panelcore/hv_cell_text.h"
#include "guisource/panelcore/hv_panel_model.h"

// The random source can be made to fail (linked with --wrap=RAND_bytes).
static bool g_failRandom = false;
extern "C" int __real_RAND_bytes(unsigned char* buffer, int count);
// The linker's --wrap option sends calls to RAND_bytes here, while the __real_ name still reaches
// the library's function.
extern "C" int __wrap_RAND_bytes(unsigned char* buffer, int count)
{
    // RAND_bytes reports success as 1, so 0 reads as a failed random source; the buffer is then
    // left as it was.
    return g_failRandom ? 0 : __real_RAND_bytes(buffer, count);
}

namespace {

void Set(TextBuffer* t, const char* v)
{
    t->Assign(v, (int32_t)strlen(v));
}

// Looks at the whole buffer rather than its first byte, since an emptied string could still hold
// the rest of a password behind its terminator.
bool AllZero(const char* buffer, size_t size)
{
    for (size_t i = 0; i < size; i++)
        if (buffer[i]) return false;
    return true;
}

// Gives each test a fresh model. Tests put rows straight into the model's editable lists, load
// them into an editor, change the editor's fields and store, then look at the lists again.
class AgentModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        m.Init();
        // Points into m, so rows appended through s are the very rows the editors load and store.
        s = &m.copy.lists;
    }
    void TearDown() override { m.Release(); }

    // The active argument is inverted into isnotactive. A source of 0 is local sign-in and 1 the
    // directory. The fixed last name explains expected names such as "Alice L".
    SolverRowNode* AddAgent(uint64_t sid, const char* first, const char* password, int active = 1, int source = 0)
    {
        SolverRowNode* a = AppendSolverRow(&s->solverList);
        a->sid = sid;
        Set(&a->firstname, first);
        Set(&a->lastname, "L");
        Set(&a->password, password);
        a->isnotactive = active ? 0 : 1;
        a->authsource = source;
        return a;
    }
    DeptRowNode* AddDept(uint32_t id, const char* name, int active = 1)
    {
        DeptRowNode* d = AppendDeptRow(&s->deptList);
        d->deptid = id;
        Set(&d->deptname, name);
        d->isnotactive = active ? 0 : 1;
        return d;
    }
    // View is switched on here because a permission without it shows none of its other rights; a
    // test wanting that case clears allowview itself.
    PermissionsRowNode* AddPermission(uint32_t id, uint64_t sid, uint32_t dept)
    {
        PermissionsRowNode* p = AppendPermissionsRow(&s->permissionsList);
        p->permid = id;
        p->sid = sid;
        p->deptid = dept;
        p->allowview = 1;
        return p;
    }
    template <class List> int32_t RowsOf(List* list, uint64_t sid)
    {
        int32_t n = 0;
        // Each comparison adds 0 or 1, so this counts the agent's rows wherever they stand in the
        // list.
        for (auto* r = list->first; r; r = r->next) n += r->sid == sid;
        return n;
    }
    PanelModel m;
    SupportStore* s = nullptr;
};

// Each control with the columns it writes.
struct ControlColumns {
    int control;
    // Pointers to members let the test set and read each column by looping instead of naming it.
    std::vector<int32_t PermissionsRow::*> columns;
};

// The expected mapping, written out independently of the editor's code: 18 columns over 13
// controls. A new permission column needs an entry here, or the test below does not cover it.
const std::vector<ControlColumns> kMapping = {
    {kPermAssignReply, {&PermissionsRow::allowassign, &PermissionsRow::allowreply}},
    {kPermChangeStatus, {&PermissionsRow::changestatus}},
    {kPermAddNotes, {&PermissionsRow::allownote}},
    {kPermPriorityEscalate, {&PermissionsRow::changepriority, &PermissionsRow::allowescalation}},
    {kPermMergeSplitTag, {&PermissionsRow::dolink, &PermissionsRow::dosplit, &PermissionsRow::domerge}},
    {kPermAddArticles, {&PermissionsRow::addkb}},
    {kPermChangeSla, {&PermissionsRow::changesla}},
    {kPermEditOthersArticles, {&PermissionsRow::editkb}},
    {kPermMoveRequests, {&PermissionsRow::changedept, &PermissionsRow::domove}},
    {kPermPublishArticles, {&PermissionsRow::publishkb}},
    {kPermSharePredefined, {&PermissionsRow::publishpredef}},
    {kPermDeleteRequests, {&PermissionsRow::dodelete}},
    {kPermDeleteArticles, {&PermissionsRow::deletekb}},
};

TEST(PermissionMapping, EveryColumnLoadsItsControlAndEveryControlStoresItsColumns)
{
    for (const ControlColumns& c : kMapping) {
        for (auto column : c.columns) {
            // Any one of a control's columns turns it on, and the store writes all of them.
            PermissionsRow row;
            ClearPermissionsRow(&row);
            // 7 rather than 1 shows that any nonzero value switches the control on; the store
            // below must then write a plain 1.
            row.*column = 7;
            PermissionEditor e;
            InitPermissionEditor(&e);
            LoadPermissionControls(&e, &row);
            // Also proves that no other control reacts to this column.
            for (int i = 0; i < HV_PERMISSION_CONTROLS; i++)
                EXPECT_EQ(e.controls[i], i == c.control) << "control " << c.control << " column index " << i;
            PermissionsRow out;
            ClearPermissionsRow(&out);
            StorePermissionControls(&e, &out);
            // With allowreply alone set, for example, allowassign and allowreply must both come
            // out as 1 and the other 16 columns as 0.
            for (const ControlColumns& other : kMapping)
                for (auto written : other.columns) EXPECT_EQ(out.*written, other.control == c.control ? 1 : 0);
        }
    }
    PermissionsRow row;
    ClearPermissionsRow(&row);
    // The view columns are not in kMapping, so they are checked apart: 5 and 3 are both read as on
    // and go back as 1.
    row.allowview = 5;
    row.viewonlyassigned = 3;
    PermissionEditor e;
    InitPermissionEditor(&e);
    LoadPermissionControls(&e, &row);
    EXPECT_TRUE(e.viewEnabled);
    EXPECT_EQ(e.viewScope, 1);
    StorePermissionControls(&e, &row);
    EXPECT_EQ(row.allowview, 1);
    EXPECT_EQ(row.viewonlyassigned, 1);
}

TEST(PermissionMapping, PresetsSetEveryControl)
{
    // Digit i stands for controls[i]: "1010010000000" switches on controls 0, 2 and 5. Each preset
    // keeps the controls of the one before it and adds more, up to all thirteen.
    struct Case {
        int preset;
        int view, scope;
        const char* controls;  // the thirteen controls in editor order
    } cases[] = {
        {0, 1, 1, "1010010000000"},
        {1, 1, 0, "1011010001000"},
        {2, 1, 0, "1111110101100"},
        {3, 1, 0, "1111111111111"},
    };
    PermissionEditor e;
    InitPermissionEditor(&e);
    for (const Case& c : cases) {
        ApplyPermissionPreset(&e, c.preset);
        EXPECT_EQ(e.viewEnabled, c.view == 1) << kPermissionPresetNames[c.preset];
        EXPECT_EQ(e.viewScope, c.scope) << kPermissionPresetNames[c.preset];
        std::string got;
        for (bool b : e.controls) got += b ? '1' : '0';
        EXPECT_EQ(got, c.controls) << kPermissionPresetNames[c.preset];
    }
    // Junior after Trainee switches back to all requests.
    ApplyPermissionPreset(&e, 0);
    ApplyPermissionPreset(&e, 1);
    EXPECT_EQ(e.viewScope, 0);
}

TEST_F(AgentModel, PermissionRoundTripCarriesTheOtherColumns)
{
    AddAgent(5, "Ann", "$hvs1$x");
    AddDept(1, "Sales");
    PermissionsRowNode* p = AddPermission(40, 5, 1);
    // One column of the pair is on and the other off, so the loaded control is on and the store
    // must raise allowreply to 1 as well.
    p->allowassign = 1;
    p->allowreply = 0;
    // From here on come columns that have no control in the editor; a store that rebuilt the row
    // from the controls alone would lose them.
    p->miscperms = 0xABCD;
    p->viewonlyfrom = 11;
    p->viewonlyto = 22;
    p->viewonlyorg = -3;
    p->viewonlycf = -4;
    Set(&p->viewonlyorgname, "Org");
    Set(&p->viewonlycfname, "Field");
    Set(&p->viewonlycfvalue, "Value");
    m.LoadAgentIntoEditor(s->solverList.first);
    m.LoadPermissionIntoEditor(m.agentEditor.permissions.first);
    EXPECT_TRUE(m.permissionEditor.controls[kPermAssignReply]);
    // The order matters: the permission's controls go back into the agent being edited first, and
    // storing the agent then writes its permissions to the lists.
    m.StorePermissionFromEditor();
    ASSERT_EQ(m.StoreAgentFromEditor(), 1);
    // Read from the list again instead of through p, so the check sees whatever row the store left
    // there.
    const PermissionsRowNode* q = s->permissionsList.first;
    EXPECT_EQ(q->allowassign, 1);
    EXPECT_EQ(q->allowreply, 1);
    EXPECT_EQ(q->miscperms, 0xABCDu);
    EXPECT_EQ(q->viewonlyfrom, 11);
    EXPECT_EQ(q->viewonlyto, 22);
    EXPECT_EQ(q->viewonlyorg, -3);
    EXPECT_EQ(q->viewonlycf, -4);
    EXPECT_STREQ(q->viewonlyorgname.CStr(), "Org");
    EXPECT_STREQ(q->viewonlycfname.CStr(), "Field");
    EXPECT_STREQ(q->viewonlycfvalue.CStr(), "Value");
}

TEST_F(AgentModel, FlagsUnpackAndRepackWithOtherBitsCleared)
{
    // Bits 1, 2 and 4 switch a setting on, while 8 and 16 switch one off, so a stored 0 means
    // notify and card are both true. In the last case 5 is 4 + 1, and the bits above 16 must be
    // gone after the store.
    struct Case {
        uint32_t stored;
        bool change, must, supervise, notify, card;
        uint32_t back;
    } cases[] = {
        {0, false, false, false, true, true, 0},
        {1, true, false, false, true, true, 1},
        {2, false, true, false, true, true, 2},
        {4, false, false, true, true, true, 4},
        {8, false, false, false, false, true, 8},
        {16, false, false, false, true, false, 16},
        {0xFFFFFFE0u | 5, true, false, true, true, true, 5},
    };
    SolverRowNode* a = AddAgent(5, "Ann", "$hvs1$x");
    for (const Case& c : cases) {
        a->sflags = c.stored;
        m.LoadAgentIntoEditor(a);
        // A reference, so it shows the values of the load just made; it is read before the store.
        const AgentEditor& e = m.agentEditor;
        EXPECT_EQ(e.allowPasswordChange, c.change) << c.stored;
        EXPECT_EQ(e.mustChangePassword, c.must) << c.stored;
        EXPECT_EQ(e.supervisionEnabled, c.supervise) << c.stored;
        EXPECT_EQ(e.notifyByEmail, c.notify) << c.stored;
        EXPECT_EQ(e.showProgressCard, c.card) << c.stored;
        // The store returns 1 when it wrote the agent and 0 when it refused.
        ASSERT_EQ(m.StoreAgentFromEditor(), 1);
        EXPECT_EQ(a->sflags, c.back) << c.stored;
    }
}

TEST_F(AgentModel, DirectorySignInKeepsOneLocalAgent)
{
    SolverRowNode* only = AddAgent(1, "Only", "$hvs1$a");
    AddAgent(2, "Idle", "$hvs1$b", 0);
    AddAgent(3, "Domain", "$hvs1$c", 1, 1);
    AddAgent(4, "NoPassword", "");
    // The agent asked about is left out of its own count. Agent 2 is inactive and agent 3 signs in
    // through the directory, so neither counts: nobody is left beside agent 1, while agent 2 still
    // has agent 1.
    EXPECT_EQ(m.CountOtherLocalSignInAgents(1), 0);
    EXPECT_EQ(m.CountOtherLocalSignInAgents(2), 1);

    m.LoadAgentIntoEditor(only);
    m.agentEditor.signInMethod = 1;
    ASSERT_EQ(m.StoreAgentFromEditor(), 1);
    // The store reports success but keeps the agent on local sign-in, so the result alone does not
    // tell that the switch was dropped.
    EXPECT_EQ(only->authsource, 0);

    // Inactive agents may switch: they cannot lock anybody out.
    SolverRowNode* idle = s->solverList.first->next;
    // Rows are appended in order, so the node after the first is agent 2.
    m.LoadAgentIntoEditor(idle);
    m.agentEditor.signInMethod = 1;
    ASSERT_EQ(m.StoreAgentFromEditor(), 1);
    EXPECT_EQ(idle->authsource, 1);

    // With a second active local agent the first may switch.
    AddAgent(5, "Second", "$hvs1$d");
    m.LoadAgentIntoEditor(only);
    m.agentEditor.signInMethod = 1;
    ASSERT_EQ(m.StoreAgentFromEditor(), 1);
    // Agent 5 now counts as the other local one, so the same edit that was dropped above goes
    // through.
    EXPECT_EQ(only->authsource, 1);
}

TEST_F(AgentModel, NewAgentTakesTheTemporaryIdAndKeepsOneRowOfEachKind)
{
    // Loading null starts a new agent instead of editing a row.
    m.LoadAgentIntoEditor(nullptr);
    EXPECT_EQ(m.agentEditor.isNew, 1);
    // Temporary ids count down from 2147483646, one below the largest 32-bit signed value, so the
    // next one is 2147483645.
    EXPECT_EQ(m.agentEditor.agent.sid, 2147483646u);
    EXPECT_EQ(m.copy.nextTempId, 2147483645);
    strcpy(m.agentEditor.firstName, "Ann");
    strcpy(m.agentEditor.lastName, "Lee");
    strcpy(m.agentEditor.loginEmail, "ann@x.org");
    // Five characters more than a phone keeps: 85 go in and the first 80 are stored.
    std::string phone(85, '7');
    strcpy(m.agentEditor.phone, phone.c_str());
    strcpy(m.agentEditor.address, "1 Road");
    ASSERT_EQ(m.StoreAgentFromEditor(), 1);
    const SolverRowNode* a = s->solverList.first;
    ASSERT_TRUE(a);
    m.LoadAgentIntoEditor(a);
    EXPECT_EQ(m.agentEditor.isNew, 0);
    EXPECT_EQ(std::string(m.agentEditor.phone), phone.substr(0, 80));
    EXPECT_STREQ(m.agentEditor.address, "1 Road");
    // The second store must find and update the phone, address and e-mail rows written by the
    // first; appending again would make each count below 2.
    ASSERT_EQ(m.StoreAgentFromEditor(), 1);
    EXPECT_EQ(RowListCount(&s->solverList), 1);
    EXPECT_EQ(RowsOf(&s->solverPhoneList, a->sid), 1);
    EXPECT_EQ(RowsOf(&s->solverResidenceList, a->sid), 1);
    EXPECT_EQ(RowsOf(&s->solverEmailList, a->sid), 1);
    EXPECT_EQ(s->solverPhoneList.first->phonenum.Length(), 80);
    EXPECT_STREQ(a->loginemail.CStr(), "ann@x.org");
}

TEST_F(AgentModel, TypedPasswordsAreHashedOrRefusedAndAlwaysWiped)
{
    SolverRowNode* a = AddAgent(5, "Ann", "$hvs1$old");
    // 400 characters is the longest password accepted; the 401 below is the first length refused.
    const std::string fits(400, 'p');
    m.LoadAgentIntoEditor(a);
    strcpy(m.agentEditor.newPassword, fits.c_str());
    ASSERT_EQ(m.StoreAgentFromEditor(), 1);
    EXPECT_TRUE(AllZero(m.agentEditor.newPassword, sizeof m.agentEditor.newPassword));
    const std::string stored = a->password.CStr();
    // The six characters of "$hvs1$" plus 80 for the rest. VerifyPassword below takes only the
    // part after that prefix.
    ASSERT_EQ(stored.size(), 86u);
    EXPECT_EQ(stored.substr(0, 6), "$hvs1$");
    EXPECT_EQ(VerifyPassword(fits.data(), 400, stored.c_str() + 6), 1);

    // Refusals write nothing: not the password, not the name, no rows.
    struct Case {
        // Each case has one cause of refusal: 401 characters with a working random source, then a
        // short password with a failing one.
        size_t length;
        bool failRandom;
        const char* message;
    } cases[] = {
        {401, false, HV_AGENT_PASSWORD_TOO_LONG},
        {12, true, HV_AGENT_PASSWORD_FAILED},
    };
    for (const Case& c : cases) {
        // Loading again brings back the stored name, so each case starts from the unchanged agent.
        m.LoadAgentIntoEditor(a);
        strcpy(m.agentEditor.firstName, "Changed");
        strcpy(m.agentEditor.newPassword, std::string(c.length, 'q').c_str());
        g_failRandom = c.failRandom;
        // EXPECT rather than ASSERT, so that the flag is reset even when this check fails and
        // later tests get their random bytes back.
        EXPECT_EQ(m.StoreAgentFromEditor(), 0) << c.length;
        g_failRandom = false;
        EXPECT_TRUE(AllZero(m.agentEditor.newPassword, sizeof m.agentEditor.newPassword));
        EXPECT_STREQ(m.agentEditor.message, c.message);
        EXPECT_STREQ(a->firstname.CStr(), "Ann");
        EXPECT_EQ(a->password.CStr(), stored);
        // The one phone row comes from the successful store at the top; a refused store must not
        // add another.
        EXPECT_EQ(RowsOf(&s->solverPhoneList, 5), 1);
    }
    // Cancel wipes a typed password too.
    m.LoadAgentIntoEditor(a);
    strcpy(m.agentEditor.newPassword, "secret");
    m.CancelAgentEditor();
    EXPECT_TRUE(AllZero(m.agentEditor.newPassword, sizeof m.agentEditor.newPassword));
}

TEST_F(AgentModel, ThreePermissionsCutToTwoRemoveOnlyTheSurplusRow)
{
    AddAgent(5, "Ann", "$hvs1$x");
    AddAgent(6, "Bob", "$hvs1$y");
    for (uint32_t d = 1; d <= 3; d++) AddDept(d, "D");
    AddPermission(10, 5, 1);
    AddPermission(11, 6, 1);
    // Agent 6's row stands between those of agent 5, so a store that treated the agent's rows as
    // one block would damage it.
    AddPermission(12, 5, 2);
    AddPermission(13, 5, 3);
    m.LoadAgentIntoEditor(s->solverList.first);
    ASSERT_EQ(RowListCount(&m.agentEditor.permissions), 3);
    // The agent already has all three departments, so none is left to add.
    EXPECT_EQ(RowListCount(&m.agentEditor.addableDepartments), 0);
    // Drop the first; the others keep their values in order.
    RemovePermissionsRowNode(&m.agentEditor.permissions, m.agentEditor.permissions.first);
    ASSERT_EQ(m.StoreAgentFromEditor(), 1);
    std::string ids;
    for (const PermissionsRowNode* p = s->permissionsList.first; p; p = p->next)
        ids += std::to_string(p->permid) + ":" + std::to_string(p->sid) + ":" + std::to_string(p->deptid) + " ";
    // Remaining permissions move up into the agent's existing rows: 12 takes the place of 10, 13
    // that of 12, and the last row is removed. Row 11 of agent 6 keeps its second place.
    EXPECT_EQ(ids, "12:5:2 11:6:1 13:5:3 ");
}

TEST_F(AgentModel, SupervisionCandidatesLeaveOutSelfInactiveAndSupervised)
{
    AddAgent(1, "Boss", "$hvs1$a");
    AddAgent(2, "Alice", "$hvs1$b");
    AddAgent(3, "Idle", "$hvs1$c", 0);
    AddAgent(4, "Carol", "$hvs1$d");
    AddAgent(5, "Dan", "$hvs1$e");
    AddDept(7, "Sales");
    // All five agents share department 7, so department membership cannot be why one is missing
    // from the result.
    for (uint64_t sid = 1; sid <= 5; sid++) AddPermission(100 + (uint32_t)sid, sid, 7);
    // Agent 1 already supervises agent 4 in this department, which takes Carol off the list of
    // candidates.
    SupervisionRowNode* v = AppendSupervisionRow(&s->supervisionList);
    v->superid = 50;
    v->sid = 1;
    v->deptid = 7;
    v->supervisedsid = 4;
    m.LoadAgentIntoEditor(s->solverList.first);
    ASSERT_EQ(m.agentEditor.agentDepartmentNames.count, 1);
    m.ListSupervisableAgents(7);
    std::string names;
    for (int i = 0; i < m.agentEditor.supervisableNames.count; i++)
        names += std::string(m.agentEditor.supervisableNames.texts[i]) + ",";
    // Agent 1 is the supervisor, 3 is inactive and 4 is already supervised, which leaves 2 and 5
    // in list order.
    EXPECT_EQ(names, "Alice L,Dan L,");
}

TEST_F(AgentModel, PermissionCellTextsAndInactiveDepartments)
{
    AddAgent(5, "Ann", "$hvs1$x");
    AddDept(1, "Sales");
    AddDept(2, "Old", 0);
    PermissionsRowNode* off = AddPermission(10, 5, 1);
    // With view off the other rights have no effect on the text: allowassign and publishpredef are
    // set below, yet the cell lists neither.
    off->allowview = 0;
    off->allowassign = 1;
    off->publishpredef = 1;
    PermissionsRowNode* on = AddPermission(11, 5, 2);
    on->allowassign = 1;
    on->allownote = 1;
    on->changestatus = 1;
    on->allowescalation = 1;
    m.LoadAgentIntoEditor(s->solverList.first);
    char out[HV_CELL_SIZE] = "";
    EXPECT_STREQ(AgentPermissionCell(0, 1, out, &m),
                 "View   : Disabled      Respond: \nUpdate :               Reorg  : \nPublish:               Remove : "
                 "\nReplies: ");
    // Clears the shared buffer so that text from the previous call cannot satisfy the next check.
    out[0] = 0;
    // The four rights appear under their groups: allowassign as Reply, allownote as Notes,
    // changestatus as Status and allowescalation as Esc.
    EXPECT_STREQ(
        AgentPermissionCell(1, 1, out, &m),
        "View   : All           Respond: Reply,Notes\nUpdate : Status,Esc    Reorg  : \nPublish:               "
        "Remove : \nReplies: ");
    out[0] = 0;
    EXPECT_STREQ(AgentPermissionCell(0, 0, out, &m), "Sales");
    out[0] = 0;
    // Column -1 describes the row instead of a cell: 1 marks the inactive department, and 4 is the
    // number of text lines in the permission cell.
    EXPECT_STREQ(AgentPermissionCell(1, -1, out, &m), "1;4");
    // The inactive department is neither addable nor one of the agent's.
    EXPECT_EQ(RowListCount(&m.agentEditor.addableDepartments), 0);
    EXPECT_EQ(m.agentEditor.agentDepartmentNames.count, 1);
}

TEST_F(AgentModel, AgentListCellsCountLinesAndSupervision)
{
    AddAgent(1, "Ann", "$hvs1$a");
    AddAgent(2, "Bob", "$hvs1$b", 0);
    AddDept(1, "Sales");
    AddDept(2, "Support");
    AddDept(3, "Billing");
    for (uint32_t d = 1; d <= 3; d++) AddPermission(10 + d, 1, d);
    SupervisionRowNode* v = AppendSupervisionRow(&s->supervisionList);
    v->sid = 1;
    v->deptid = 1;
    v->supervisedsid = 2;
    char out[HV_CELL_SIZE] = "";
    // 0 marks an active agent, and 3 lines are needed for the three departments that column 1
    // lists one below the other.
    EXPECT_STREQ(AgentListCell(0, -1, out, &m), "0;3");
    out[0] = 0;
    EXPECT_STREQ(AgentListCell(0, 1, out, &m), "Sales\nSupport\nBilling");
    out[0] = 0;
    EXPECT_STREQ(AgentListCell(0, 2, out, &m), "Yes (0 active)");  // Bob is inactive
    out[0] = 0;
    // Bob is inactive, hence the leading 1. He has no department, but the row still counts one
    // line.
    EXPECT_STREQ(AgentListCell(1, -1, out, &m), "1;1");
    out[0] = 0;
    EXPECT_STREQ(AgentListCell(1, 1, out, &m), "");
    out[0] = 0;
    EXPECT_STREQ(AgentListCell(1, 2, out, &m), "No");
}

TEST_F(AgentModel, DirectoryEditorLoadsAndSavesTheFirstRow)
{
    // With no row stored, loading shows the defaults and adds nothing; the row appears only on the
    // store further down.
    m.LoadDirectorySignInIntoEditor();
    DirectorySignInEditor* e = &m.directorySignIn;
    EXPECT_FALSE(e->enabled);
    EXPECT_EQ(e->port, 0);
    EXPECT_TRUE(e->tls);
    EXPECT_EQ(RowListCount(&s->authConfList), 0);
    strcpy(e->host, "dc1.hv.test");
    e->enabled = true;
    // Above 65535, the highest port number, so the store writes 0 instead.
    e->port = 70000;
    strcpy(e->testPassword, "pw");
    m.StoreDirectorySignInFromEditor();
    ASSERT_EQ(RowListCount(&s->authConfList), 1);
    const AuthConfRowNode* row = s->authConfList.first;
    EXPECT_EQ(row->isenabled, 1);
    EXPECT_STREQ(row->ldaphost.CStr(), "dc1.hv.test");
    EXPECT_EQ(row->ldapport, 0);
    EXPECT_EQ(row->usessl, 1);
    // The new row gets the first temporary id, from the same countdown that new agents use.
    EXPECT_EQ(row->acid, 2147483646u);
    EXPECT_TRUE(AllZero(e->testPassword, sizeof e->testPassword));

    AuthConfRowNode* stored = s->authConfList.first;
    // The same bad value placed directly in the row shows that loading also checks the range, not
    // only storing.
    stored->ldapport = 70000;
    m.LoadDirectorySignInIntoEditor();
    EXPECT_EQ(e->port, 0);
    e->port = 389;
    m.StoreDirectorySignInFromEditor();
    // The second store updates the existing row rather than adding one.
    EXPECT_EQ(RowListCount(&s->authConfList), 1);
    EXPECT_EQ(s->authConfList.first->ldapport, 389);
}

TEST_F(AgentModel, DirectorySummaryLines)
{
    char line[420];
    int warn = 0;
    // No settings row exists yet, which reads the same as sign-in being disabled.
    FormatDirectorySummary(&m, line, sizeof line, 0, &warn);
    EXPECT_STREQ(line, "Active Directory sign-in: Disabled");
    AuthConfRowNode* row = AppendAuthConfRow(&s->authConfList);
    row->isenabled = 1;
    FormatDirectorySummary(&m, line, sizeof line, 0, &warn);
    EXPECT_STREQ(line, "Active Directory sign-in: Enabled - no server host configured");
    // Enabled without a host is the state that raises the warning.
    EXPECT_EQ(warn, 1);
    Set(&row->ldaphost, "dc1");
    row->usessl = 1;
    FormatDirectorySummary(&m, line, sizeof line, 0, &warn);
    EXPECT_STREQ(line, "Active Directory sign-in: Enabled - dc1 (LDAPS)");
    // The flag was 1 after the previous call, so this shows that the function also writes 0 and
    // does not leave an old warning standing.
    EXPECT_EQ(warn, 0);
    // Only usessl changes here, so it alone decides between LDAPS and LDAP in the text.
    row->usessl = 0;
    FormatDirectorySummary(&m, line, sizeof line, 0, &warn);
    EXPECT_STREQ(line, "Active Directory sign-in: Enabled - dc1 (LDAP)");
}

}  // namespace
