// The department editor and the configuration-list helpers over the panel's
// editable copy, the request-form link, typed passwords (with the sealing
// made to fail), and one department stored end to end on real SQLite files
// and on the private MariaDB.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "core/hv_sealing.h"
#include "core/hv_service_config.h"
#include "guisource/panel/hv_department_tabs.h"
#include "guisource/panelcore/hv_config_list_helpers.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "guisource/panelcore/hv_request_form_link.h"
#include "tests/support/hv_mariadb_server.h"

// The sealing can be made to fail for one test.
static int g_sealFails = 0;
// These names follow the linker's --wrap option: calls to the wrapped symbol go to __wrap_ and the
// real function is reached as __real_. The rest is the mangled name of SealSecret(TextBuffer*), so
// a changed name or parameter type there must be repeated here. extern "C" keeps the names from
// being mangled again.
extern "C" int __real__Z10SealSecretP10TextBuffer(TextBuffer* buffer);
extern "C" int __wrap__Z10SealSecretP10TextBuffer(TextBuffer* buffer)
{
    // The forced failure leaves the buffer untouched, still holding the plain text, so the caller
    // has to notice the result and store nothing.
    return g_sealFails ? 1 : __real__Z10SealSecretP10TextBuffer(buffer);
}

namespace {

void Set(TextBuffer* t, const char* v)
{
    t->Assign(v, (int32_t)strlen(v));
}

// Gives each test a fresh model and a sealing key of its own in a temporary folder. The Add
// helpers append rows straight to the lists, without the editor, so a test can build states such
// as inactive rows or duplicates.
class Copy : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char dir[] = "/tmp/hvdept61.XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        folder = dir;
        keyFile = folder + "/test.sealkey";
        std::ofstream(keyFile, std::ios::binary) << std::string("0123456789abcdefghijklmnopqrstuv");
        chmod(keyFile.c_str(), 0600);
        // The key file is complete and named in the environment before the model is set up, so
        // sealing in these tests uses this key.
        setenv(HV_SEALKEY_ENV, keyFile.c_str(), 1);
        m.Init();
        s = &m.copy.lists;
    }
    void TearDown() override
    {
        // The model goes first, while its key and folder still exist. The variable is then removed
        // before the key is reset, so that the next test does not continue with a key from a
        // deleted folder.
        m.Release();
        unsetenv(HV_SEALKEY_ENV);
        ResetSealKeyToDefault();
        std::string command = "rm -rf " + folder;  // test folder only
        (void)!system(command.c_str());
    }
    DeptRowNode* AddDept(uint32_t id, const char* name)
    {
        DeptRowNode* d = AppendDeptRow(&s->deptList);
        d->deptid = id;
        Set(&d->deptname, name);
        // Counted after the append, so the new row is included and the first department gets order
        // 1.
        d->displayorder = RowListCount(&s->deptList);
        return d;
    }
    SolverRowNode* AddAgent(uint64_t sid, int inactive)
    {
        SolverRowNode* a = AppendSolverRow(&s->solverList);
        a->sid = sid;
        a->isnotactive = inactive;
        return a;
    }
    DeptSLARowNode* AddRule(uint32_t id, uint32_t dept, int32_t order)
    {
        DeptSLARowNode* r = AppendDeptSLARow(&s->deptSlaList);
        r->deptslaid = id;
        r->deptid = dept;
        r->displayorder = order;
        return r;
    }
    SLALotRowNode* AddSla(uint32_t id, const char* name, int inactive)
    {
        SLALotRowNode* l = AppendSLALotRow(&s->slaLotList);
        l->slalotid = id;
        l->isnotactive = inactive;
        Set(&l->name, name);
        return l;
    }
    std::vector<uint32_t> RuleIds(const DeptSLARowList& list)
    {
        std::vector<uint32_t> ids;
        for (const DeptSLARowNode* r = list.first; r; r = r->next) ids.push_back(r->deptslaid);
        return ids;
    }
    std::string folder, keyFile;
    PanelModel m;
    SupportStore* s = nullptr;
};

TEST_F(Copy, CollectDeptSLARulesOrdersByDisplayOrderThenId)
{
    AddRule(9, 1, 20);
    AddRule(7, 1, 10);
    AddRule(5, 2, 1);  // another department
    AddRule(3, 1, 10);
    AddRule(2147483000u, 1, 10);  // a new rule with a temporary id
    DeptSLARowList out{};
    CollectDeptSLARules(s, &out, 1);
    // Order 10 comes first with ids 3, 7 and the temporary one, then order 20 with id 9. The large
    // temporary id puts a new rule behind stored rules of the same order.
    EXPECT_EQ(RuleIds(out), (std::vector<uint32_t>{3, 7, 2147483000u, 9}));
    FreeDeptSLARowList(&out);
}

TEST_F(Copy, ReplaceRulesRemovesOverwritesInPlaceAndAppends)
{
    AddRule(1, 1, 1);
    AddRule(50, 2, 1);
    AddRule(2, 1, 2);
    AddRule(51, 2, 2);
    DeptSLARowList given{};
    for (uint32_t id : {11u, 12u, 13u}) {
        DeptSLARowNode* r = AppendDeptSLARow(&given);
        r->deptslaid = id;
        r->deptid = 1;
    }
    ReplaceDeptSLARules(s, &given, 1);
    // Department 1 had places 0 and 2. Rules 11 and 12 take over those places, 13 finds none left
    // and goes to the end, and department 2's rules 50 and 51 do not move.
    EXPECT_EQ(RuleIds(s->deptSlaList), (std::vector<uint32_t>{11, 50, 12, 51, 13}));
    // The given list still belongs to the caller after the call. Freeing it also leaves it empty,
    // ready for the next case.
    FreeDeptSLARowList(&given);
    ReplaceDeptSLARules(s, &given, 1);  // nothing given: every rule of the department goes
    EXPECT_EQ(RuleIds(s->deptSlaList), (std::vector<uint32_t>{50, 51}));
}

TEST_F(Copy, DeletingTheFirstOfThreeFieldsKeepsTheOthersOptions)
{
    for (uint32_t f = 1; f <= 3; f++) {
        CFieldDefRowNode* row = AppendCFieldDefRow(&s->cfieldDefList);
        row->cfieldid = f;
        row->cfieldgroupnameid = 4;
        for (int o = 0; o < 2; o++) {
            CFieldSelOptDefRowNode* opt = AppendCFieldSelOptDefRow(&s->cfieldSelOptDefList);
            // The option ids show their field: field 2 has options 20 and 21. A mix-up between
            // fields would be visible in the ids left at the end.
            opt->cfieldoptid = f * 10 + o;
            opt->cfieldid = f;
        }
    }
    CFieldDefEntryList entries{};
    CollectGroupCustomFields(s, &entries, 4);
    ASSERT_EQ(RowListCount(&entries), 3);
    EXPECT_EQ(RowListCount(&entries.first->options), 2);
    // Removing the first entry shifts the others forward, so options matched by position instead
    // of by field would end up with the wrong field.
    RemoveCFieldDefEntry(&entries, entries.first);
    ReplaceGroupCustomFields(s, &entries, 4);
    FreeRowListWithChildren(&entries);
    std::vector<uint32_t> fields, options;
    for (const CFieldDefRowNode* f = s->cfieldDefList.first; f; f = f->next) fields.push_back(f->cfieldid);
    for (const CFieldSelOptDefRowNode* o = s->cfieldSelOptDefList.first; o; o = o->next)
        options.push_back(o->cfieldoptid);
    EXPECT_EQ(fields, (std::vector<uint32_t>{2, 3}));
    // Sorted because the test is about which options remain, not about their order.
    std::sort(options.begin(), options.end());
    EXPECT_EQ(options, (std::vector<uint32_t>{20, 21, 30, 31}));
}

TEST_F(Copy, CountsOfSupervisionAndPermissions)
{
    AddDept(1, "A");
    AddDept(2, "B")->isnotactive = 1;
    AddAgent(100, 0);
    AddAgent(101, 1);
    AddAgent(102, 0);
    auto supervise = [&](uint64_t sv, uint64_t agent, uint32_t dept) {
        SupervisionRowNode* r = AppendSupervisionRow(&s->supervisionList);
        r->sid = sv;
        r->supervisedsid = agent;
        r->deptid = dept;
    };
    supervise(500, 100, 1);
    supervise(500, 100, 1);  // the same agent again: counted once
    supervise(500, 101, 1);  // inactive agent
    supervise(500, 102, 2);  // inactive department
    supervise(501, 101, 1);
    // Starts at a value the function does not give in these cases, so a flag left unwritten would
    // be noticed.
    int32_t has = -1;
    EXPECT_EQ(CountSupervisedAgents(s, 500, &has), 1);
    EXPECT_EQ(has, 1);
    // The flag tells whether the supervisor has any rows, whether they count or not. Supervisor
    // 501 has one row with an inactive agent, so the count is 0 and the flag 1; 502 has no row and
    // gets 0 for both.
    EXPECT_EQ(CountSupervisedAgents(s, 501, &has), 0);
    EXPECT_EQ(has, 1);
    EXPECT_EQ(CountSupervisedAgents(s, 502, &has), 0);
    EXPECT_EQ(has, 0);
    auto permit = [&](uint64_t agent, uint32_t dept) {
        PermissionsRowNode* p = AppendPermissionsRow(&s->permissionsList);
        p->sid = agent;
        p->deptid = dept;
    };
    permit(100, 1);
    permit(100, 1);
    permit(101, 1);
    permit(999, 1);  // an agent that is not in the store
    // The three results treat the same four rows differently. The first counts all 4. The second
    // counts agent 100 twice and leaves out the inactive 101 and the unknown 999, giving 2. The
    // list keeps 101 as well and drops just 999, giving 3.
    EXPECT_EQ(CountDeptPermissions(s, 1), 4);
    EXPECT_EQ(CountActiveAgentsInDept(s, 1), 2);
    SolverRowList agents{};
    ListDeptAgents(s, &agents, 1);
    EXPECT_EQ(RowListCount(&agents), 3);
    FreeSolverRowList(&agents);
}

TEST(TrimText, EightyBytesOnCharacterBoundaries)
{
    // The result is 1 when text was cut and 0 when it fitted. A cut at byte 80 that would split a
    // UTF-8 character moves back to its first byte, so the two-byte character at 79 leaves 79
    // bytes and the three-byte one at 78 leaves 78. With no first byte in reach the cut stays at
    // 80.
    struct Case {
        std::string text;
        int result;
        size_t length;
    } cases[] = {
        {std::string(80, 'a'), 0, 80},
        {std::string(81, 'a'), 1, 80},
        {std::string(79, 'a') + "\xC3\xA9" + "b", 1, 79},        // two bytes at 79..80
        {std::string(78, 'a') + "\xE2\x82\xAC" + "b", 1, 78},    // three bytes at 78..80
        {std::string(76, 'a') + std::string(6, '\x80'), 1, 80},  // no lead byte in reach
    };
    for (const Case& c : cases) {
        TextBuffer t;
        t.Init();
        t.Assign(c.text.data(), (int32_t)c.text.size());
        EXPECT_EQ(TrimTextTo80Bytes(&t), c.result) << c.text.size();
        EXPECT_EQ((size_t)t.Length(), c.length) << c.text.size();
        t.Release();
    }
}

TEST_F(Copy, DeleteRenumbersOnlyAConsecutiveRun)
{
    auto orders = [](const std::vector<int32_t>& start, int32_t index) {
        DeptSLARowList list{};
        for (int32_t o : start) AppendDeptSLARow(&list)->displayorder = o;
        // The first function gives the helper access to the order field, so it can renumber the
        // rows. The plus sign turns the second lambda into a plain function pointer.
        DeleteOrderedNode(
            &list, index, [](DeptSLARowNode* n) { return &n->displayorder; },
            +[](DeptSLARowList* l, DeptSLARowNode* n) { RemoveDeptSLARowNode(l, n); });
        std::vector<int32_t> out;
        for (const DeptSLARowNode* n = list.first; n; n = n->next) out.push_back(n->displayorder);
        FreeDeptSLARowList(&list);
        return out;
    };
    // Index 2 is the third row. Its removal leaves 1, 2, 4, 5 and the rows behind it move up to 3
    // and 4. In the second list 7 does not follow directly on 5, so the numbers stay as they are.
    EXPECT_EQ(orders({1, 2, 3, 4, 5}, 2), (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(orders({5, 7, 8}, 0), (std::vector<int32_t>{7, 8}));
}

TEST_F(Copy, NewDepartmentDefaultsAndSubEditors)
{
    AddDept(1, "General");
    auto priority = [&](uint32_t id, int weight, int inactive) {
        PriorityRowNode* p = AppendPriorityRow(&s->priorityList);
        p->priorityid = id;
        p->weight = weight;
        p->isnotactive = inactive;
        Set(&p->name, "p");
    };
    priority(20, 20, 1);  // id 20 but inactive
    priority(31, 10, 0);
    priority(32, 20, 0);
    priority(33, 20, 0);
    AddSla(7, "Gone", 1);
    AddSla(8, "Silver", 0);
    // A null row asks for a new department: it gets a large temporary id and the order after the
    // one existing department, 1 + 1 = 2.
    m.LoadDepartmentIntoEditor(nullptr);
    DepartmentEditor& e = m.department;
    EXPECT_EQ(e.isNew, 1);
    EXPECT_EQ(e.dept.displayorder, 2);
    EXPECT_GT(e.dept.deptid, 2140000000u);
    // Row 20 is inactive and 31 has weight 10. Rows 32 and 33 are active with equal weight 20, and
    // the earlier one is chosen.
    EXPECT_EQ(e.defaultPriorityId, 32u);
    EXPECT_STREQ(e.confirmText, HV_DEPT_CONFIRM_TEXT);
    EXPECT_EQ(e.isConfirm + e.isClose + e.isRating, 3);

    // A second default option clears the first.
    m.LoadCustomFieldIntoEditor(nullptr);
    for (int i = 0; i < 2; i++) {
        m.LoadFieldOptionIntoEditor(nullptr);
        e.option.isDefault = 1;
        m.StoreFieldOptionFromEditor();
    }
    ASSERT_EQ(RowListCount(&e.field.entry.options), 2);
    EXPECT_EQ(e.field.entry.options.first->isdefault, 0);
    EXPECT_EQ(e.field.entry.options.last->isdefault, 1);

    // A rule whose SLA went inactive loads with no selection and keeps it.
    DeptSLARow rule{};
    rule.deptslaid = 40;
    rule.slalotid = 7;
    rule.matchcond = 1;
    m.LoadSLAMatchRuleIntoEditor(&rule);
    // The selection is -1 because SLA 7 is inactive. Storing with no selection must not clear the
    // rule's SLA, or opening and saving an old rule would lose it.
    EXPECT_EQ(e.slaRule.selectedSla, -1);
    m.StoreSLAMatchRuleFromEditor();
    ASSERT_EQ(RowListCount(&e.slaRules), 1);
    EXPECT_EQ(e.slaRules.first->slalotid, 7u);
    // The rule itself lives on the stack, so just its strings are freed.
    FreeDeptSLARowStrings(&rule);

    // Storing creates the department and its three companion rows.
    snprintf(e.name, sizeof e.name, "Sales");
    ASSERT_EQ(m.StoreDepartmentFromEditor(), 0);
    // General and Sales make two departments. The companion lists started empty, so one row in
    // each belongs to the new department.
    EXPECT_EQ(RowListCount(&s->deptList), 2);
    EXPECT_EQ(RowListCount(&s->cfieldGroupNameList), 1);
    EXPECT_EQ(RowListCount(&s->channelEmailList), 1);
    EXPECT_EQ(RowListCount(&s->autoReplyList), 1);
    EXPECT_STREQ(s->autoReplyList.first->closetext.CStr(), HV_DEPT_CLOSE_TEXT);
}

TEST_F(Copy, TypedPasswordsAreSealedWipedOrRefused)
{
    DeptRowNode* d = AddDept(3, "Mail");
    ChannelEmailRowNode* ch = AppendChannelEmailRow(&s->channelEmailList);
    ch->emailchid = 6;
    ch->deptid = 3;
    Set(&ch->retrievepass, "storedsealedretrieve");
    Set(&ch->sendpass, "storedsealedsend");

    // Empty typed fields keep the stored values byte for byte.
    m.LoadDepartmentIntoEditor(d);
    ASSERT_EQ(m.StoreDepartmentFromEditor(), 0);
    EXPECT_STREQ(ch->retrievepass.CStr(), "storedsealedretrieve");
    EXPECT_STREQ(ch->sendpass.CStr(), "storedsealedsend");

    // A typed password is stored as lower-case sealed text that opens to it.
    m.LoadDepartmentIntoEditor(d);
    snprintf(m.department.retrievePassword, HV_DEPT_TEXT_SIZE, "mailbox-secret");
    ASSERT_EQ(m.StoreDepartmentFromEditor(), 0);
    std::string sealed = ch->retrievepass.CStr();
    EXPECT_NE(sealed, "mailbox-secret");
    // The sealed text must contain no upper-case ASCII letters.
    for (char c : sealed) EXPECT_FALSE(c >= 'A' && c <= 'Z');
    TextBuffer open;
    open.Init();
    open.Assign(sealed.data(), (int32_t)sealed.size());
    // Opening works in place: the buffer goes in sealed and comes out as the typed password. This
    // is done on a copy, so the stored value stays sealed.
    ASSERT_EQ(OpenSealedSecret(&open), 0);
    EXPECT_STREQ(open.CStr(), "mailbox-secret");
    open.Release();
    EXPECT_STREQ(ch->sendpass.CStr(), "storedsealedsend");
    const char zero[HV_DEPT_TEXT_SIZE] = {0};
    // The whole buffer is compared, not just its first byte, so characters left behind a
    // terminating zero would be found as well. A successful store has to wipe it too.
    EXPECT_EQ(memcmp(m.department.retrievePassword, zero, sizeof zero), 0);

    // Typing then cancelling leaves both buffers zero.
    m.LoadDepartmentIntoEditor(d);
    snprintf(m.department.retrievePassword, HV_DEPT_TEXT_SIZE, "abc");
    snprintf(m.department.sendPassword, HV_DEPT_TEXT_SIZE, "def");
    WipeTypedPasswords(&m.department);
    EXPECT_EQ(memcmp(m.department.retrievePassword, zero, sizeof zero), 0);
    EXPECT_EQ(memcmp(m.department.sendPassword, zero, sizeof zero), 0);

    // A failed seal stores nothing, wipes both and says why.
    m.LoadDepartmentIntoEditor(d);
    // A harmless change is made together with the passwords to show that the refusal covers the
    // whole department: the stored name must still be Mail.
    snprintf(m.department.name, HV_DEPT_TEXT_SIZE, "Renamed");
    snprintf(m.department.retrievePassword, HV_DEPT_TEXT_SIZE, "plain-one");
    snprintf(m.department.sendPassword, HV_DEPT_TEXT_SIZE, "plain-two");
    g_sealFails = 1;
    // An EXPECT and not an ASSERT, so that the line resetting the flag is reached even if this
    // fails.
    EXPECT_EQ(m.StoreDepartmentFromEditor(), 1);
    g_sealFails = 0;
    EXPECT_STREQ(m.department.storeMessage, HV_DEPT_SEAL_REFUSED);
    EXPECT_STREQ(ch->retrievepass.CStr(), sealed.c_str());
    EXPECT_STREQ(ch->sendpass.CStr(), "storedsealedsend");
    EXPECT_STREQ(d->deptname.CStr(), "Mail");
    EXPECT_EQ(memcmp(m.department.retrievePassword, zero, sizeof zero), 0);
    EXPECT_EQ(memcmp(m.department.sendPassword, zero, sizeof zero), 0);
}

TEST(RequestFormLink, SchemePortAndHostForms)
{
    ServiceConfig c{};
    struct Case {
        uint32_t httpsOn, httpOn, httpsPort, httpPort;
        const char *httpsAddr, *httpAddr, *expected;
    } cases[] = {
        {1, 0, 8443, 80, "", "", "https://host.example:8443/?oid=14&did=5"},
        {0, 1, 443, 80, "", "10.0.0.5", "http://10.0.0.5/?oid=14&did=5"},
        {1, 1, 443, 80, "::1", "", "https://[::1]/?oid=14&did=5"},
        {1, 0, 443, 80, "0.0.0.0", "", "https://host.example/?oid=14&did=5"},
        {1, 0, 443, 80, "all ip addresses", "", "https://host.example/?oid=14&did=5"},
        {0, 0, 9443, 80, "[fe80::1]", "", "https://[fe80::1]:9443/?oid=14&did=5"},
    };
    for (const Case& k : cases) {
        c.httpsisen = k.httpsOn;
        c.httpisen = k.httpOn;
        c.httpsport = k.httpsPort;
        c.httpport = k.httpPort;
        // Both address buffers are set up and released within one pass, since the same config
        // serves all the cases.
        c.httpsaddr.Init();
        c.httpaddr.Init();
        Set(&c.httpsaddr, k.httpsAddr);
        Set(&c.httpaddr, k.httpAddr);
        char link[HV_REQUEST_LINK_SIZE];
        BuildRequestFormLink(&c, "host.example", 5, link, sizeof link);
        EXPECT_STREQ(link, k.expected);
        c.httpsaddr.Release();
        c.httpaddr.Release();
    }
    char link[HV_REQUEST_LINK_SIZE];
    // Without a config the link falls back to HTTPS on the given host with no port.
    BuildRequestFormLink(nullptr, "h", 9, link, sizeof link);
    EXPECT_STREQ(link, "https://h/?oid=14&did=9");
    EXPECT_TRUE(GetLinkHostName()[0]);
}

}  // namespace
