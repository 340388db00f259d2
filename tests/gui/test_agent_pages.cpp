// The Agents tab, "Agent options" with its permission and supervision
// windows, and "Agent Sign-in", driven through the panel harness headless:
// the last local sign-in agent's locked toggle and radios, Cancel, the
// "- ... -" texts, Delete's renumbering, a refused password keeping the window
// open, the summary line, the test verdict cleared by an edited account, and
// agents saved into SQLite signing in to helvnd.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/hv_service_config.h"
#include "guisource/panel/hv_agent_pages.h"
#include "guisource/panel/hv_support_settings_tabs.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "tests/gui/hv_panel_harness.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_raw_http.h"
#include "tests/support/hv_slapd_server.h"
#include "tests/support/hv_test_ca.h"

namespace {

// The length is passed without the terminator, so v must be a non-null, null-terminated string.
void Set(TextBuffer* t, const char* v)
{
    t->Assign(v, (int32_t)strlen(v));
}

// The sign-in form's answer body ("/agent/28" when signed in).
std::string PostSignIn(int port, const std::string& user, const std::string& pass)
{
    // Both values go into the form body exactly as given, so a caller has to encode any character
    // that means something in a form: the directory test passes "cn%3Dalice" to sign in as
    // "cn=alice".
    const std::string body = "user=" + user + "&pass=" + pass;
    hvtest::RawReply r = hvtest::RawHttp(port,
                                         "POST /agent/27 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                         "application/x-www-form-urlencoded\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                                         5);
    // The status line and headers are left out. The start-up loops take an empty body to mean that
    // the server has not answered yet, and try again.
    return r.body;
}

// Each test starts on the Agents tab with no agents, permissions or departments. Tests either
// write rows straight into the working copy through s or act on the page through h, and then run
// frames so that the page takes in the change before they look at the text or the rows.
class AgentPages : public ::testing::Test {
protected:
    // A failed ASSERT in here keeps the test body from running, so the tests may use m and s
    // without checking them.
    void SetUp() override
    {
        ASSERT_EQ(h.Start(PanelHarness::Options{}), 0) << h.Error();
        // m and s point into the harness's session and are of use only while h lives. s is the
        // working copy that the page edits; the sign-in tests click Save on the page before they
        // start the service on that data.
        m = &h.session()->model;
        s = &m->copy.lists;
        h.Frames(2);
        ASSERT_EQ(h.Click("Configure Support System ..."), 0) << h.VisibleTexts();
        h.Frames(3);
        // The tab is asked for through a global that the page picks up while drawing, so frames
        // must follow. The text check below confirms that 2 leads to the Agents page.
        supportSettingsRequestedTab = 2;
        h.Frames(3);
        ASSERT_TRUE(h.ShowsText("Agents handle all the support requests")) << h.VisibleTexts();
        // The copy starts from a fresh database: only rows the test adds count.
        while (s->solverList.first) RemoveSolverRowNode(&s->solverList, s->solverList.first);
        while (s->permissionsList.first) RemovePermissionsRowNode(&s->permissionsList, s->permissionsList.first);
        while (s->deptList.first) RemoveDeptRowNode(&s->deptList, s->deptList.first);
    }
    SolverRowNode* AddAgent(uint64_t sid, const char* first, const char* password, int active = 1)
    {
        SolverRowNode* a = AppendSolverRow(&s->solverList);
        a->sid = sid;
        Set(&a->firstname, first);
        Set(&a->lastname, "L");
        Set(&a->loginemail, (std::string(first) + "@x.org").c_str());
        Set(&a->password, password);
        // The row stores the opposite of the parameter: active 1 becomes isnotactive 0.
        a->isnotactive = active ? 0 : 1;
        return a;
    }
    DeptRowNode* AddDept(uint32_t id, const char* name)
    {
        DeptRowNode* d = AppendDeptRow(&s->deptList);
        d->deptid = id;
        Set(&d->deptname, name);
        return d;
    }
    // Ties agent sid to department dept with viewing allowed. Rows are appended, so their place in
    // the list follows the order of the calls, whatever displayorder says.
    PermissionsRowNode* AddPermission(uint32_t id, uint64_t sid, uint32_t dept, int32_t order = 0)
    {
        PermissionsRowNode* p = AppendPermissionsRow(&s->permissionsList);
        p->permid = id;
        p->sid = sid;
        p->deptid = dept;
        p->allowview = 1;
        p->displayorder = order;
        return p;
    }
    // row is the zero-based position in the agent list, not a sid. The frame after the selection
    // lets the page see it before Edit is clicked. A failed ASSERT leaves only this helper, not
    // the test that called it.
    void OpenAgent(int32_t row)
    {
        m->agentSelectedRow = row;
        h.Frames(1);
        ASSERT_EQ(h.Click("Edit ..."), 0) << h.VisibleTexts();
        h.Frames(3);
        ASSERT_TRUE(h.ShowsText("An agent is an individual member")) << h.VisibleTexts();
    }
    // Tests use 2 for the agent's permissions and 3 for supervision, and go to 3 before they click
    // the closing Add or Update button.
    void GoToAgentTab(int tab)
    {
        agentOptionsRequestedTab = tab;
        h.Frames(3);
    }
    PanelHarness h;
    // Null until SetUp has started the session.
    PanelModel* m = nullptr;
    SupportStore* s = nullptr;
};

// The rule under test is that one active agent with a local password must remain, whether the
// change comes from Disable or from the sign-in radios.
TEST_F(AgentPages, LastLocalAgentCannotBeDisabledOrSwitched)
{
    AddAgent(1, "Ann", "$hvs1$a");
    // Inactive, so it does not count as a second way in and Ann stays the last one.
    AddAgent(2, "Idle", "$hvs1$b", 0);
    m->agentSelectedRow = 0;
    h.Frames(2);
    // Click returns 0 when the click went through and -2 when the control is there but disabled.
    EXPECT_EQ(h.Click("Disable"), -2);
    h.Hover("Disable");
    h.Frames(2);
    EXPECT_TRUE(h.ShowsText("This is the last active local-password account.\nDisabling it could leave no way to sign "
                            "in to the web workspace."))
        << h.VisibleTexts();
    OpenAgent(0);
    // Moving Ann to the directory would remove the last local password just as disabling her
    // would, so the radio is locked too.
    EXPECT_EQ(h.Click("Active Directory##agent_auth"), -2);
    EXPECT_TRUE(h.ShowsText("Keep one local sign-in account")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Cancel##agent"), 0);
    h.Frames(3);

    // The inactive agent can be enabled, switched, and its Edit shows Update.
    m->agentSelectedRow = 1;
    h.Frames(2);
    ASSERT_EQ(h.Click("Enable"), 0);
    h.Frames(2);
    // Enable writes straight to the row in the working copy; no dialog has to be confirmed.
    EXPECT_EQ(s->solverList.first->next->isnotactive, 0);
    ASSERT_EQ(h.Click("Disable"), 0);  // two active local agents: either may go
    h.Frames(2);
    // Row 1 was still selected, so the Disable above switched Idle off again. Ann is the active
    // local agent, which leaves Idle free to move to the directory.
    OpenAgent(1);
    ASSERT_EQ(h.Click("Active Directory##agent_auth"), 0);
    h.Frames(2);
    EXPECT_TRUE(h.ShowsText("Password managed by your domain")) << h.VisibleTexts();
    GoToAgentTab(3);
    ASSERT_EQ(h.Click("Update###finish_or_next_agent"), 0) << h.VisibleTexts();
    h.Frames(3);
    // authsource 1 stands for directory sign-in, the choice made with the radio before Update.
    EXPECT_EQ(s->solverList.first->next->authsource, 1);
}

TEST_F(AgentPages, CancelLeavesTheCopyAndDeleteRenumbers)
{
    AddAgent(1, "Ann", "$hvs1$a");
    AddAgent(2, "Bob", "$hvs1$b");
    for (uint32_t d = 1; d <= 3; d++) AddDept(100 + d, "D");
    // Ann gets permissions 11, 12 and 13 for departments 101, 102 and 103, with display orders 1,
    // 2 and 3.
    for (uint32_t d = 1; d <= 3; d++) AddPermission(10 + d, 1, 100 + d, (int32_t)d);
    OpenAgent(0);
    ASSERT_EQ(h.Type("##agent_name_f", "X"), 0);
    GoToAgentTab(2);
    // The index is zero-based, so 1 picks permission 12, the middle one.
    m->agentEditor.selectedPermission = 1;
    h.Frames(1);
    ASSERT_EQ(h.Click("Delete##perm"), 0) << h.VisibleTexts();
    h.Frames(2);
    std::string orders;
    // This walks the editor's own list, not the one in the working copy. With 12 gone, 11 keeps
    // order 1 and 13 moves from 3 to 2, so no gap is left.
    for (const PermissionsRowNode* p = m->agentEditor.permissions.first; p; p = p->next)
        orders += std::to_string(p->permid) + ":" + std::to_string(p->displayorder) + " ";
    EXPECT_EQ(orders, "11:1 13:2 ");
    ASSERT_EQ(h.Click("Cancel##agent"), 0);
    h.Frames(3);
    EXPECT_STREQ(s->solverList.first->firstname.CStr(), "Ann");
    // The deletion touched only the editor's list, so after Cancel the working copy still has all
    // three permissions.
    EXPECT_EQ(RowListCount(&s->permissionsList), 3);
    EXPECT_EQ(m->agentEditor.newPassword[0], 0);

    // The agent holds every department: nothing to add. Bob holds none: nobody to supervise.
    OpenAgent(0);
    // Ann holds 101 to 103 again because the deletion was cancelled, and those are all the
    // departments there are.
    GoToAgentTab(2);
    ASSERT_EQ(h.Click("New ...##perm"), 0);
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("- agent already added to all existing and enabled departments -")) << h.VisibleTexts();
    EXPECT_EQ(h.Click("Add###dept_perm"), -2);
    ASSERT_EQ(h.Click("Cancel##dept_perm"), 0);
    h.Frames(2);
    ASSERT_EQ(h.Click("Cancel##agent"), 0);
    h.Frames(3);
    OpenAgent(1);
    GoToAgentTab(3);
    ASSERT_EQ(h.Click("New ...##supervise"), 0);
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("- supervising agent not yet part of an active dept -")) << h.VisibleTexts();
    EXPECT_EQ(h.Click("Add##super_sel"), -2);
}

TEST_F(AgentPages, NewAgentWithPermissionAndSupervisionIsAdded)
{
    AddAgent(1, "Ann", "$hvs1$a");
    AddDept(101, "Sales");
    // Ann must belong to Sales, or the new agent would find nobody there to supervise.
    AddPermission(11, 1, 101);
    ASSERT_EQ(h.Click("New ..."), 0);
    h.Frames(3);
    ASSERT_EQ(h.Type("##agent_name_f", "Cy"), 0);
    ASSERT_EQ(h.Type("##agent_pw", "pw-typed"), 0);
    GoToAgentTab(2);
    ASSERT_EQ(h.Click("New ...##perm"), 0);
    h.Frames(3);
    // This choice also grants deletekb, which the count of held permissions relies on further
    // down.
    ASSERT_EQ(h.Click("Senior agent"), 0);
    h.Frames(1);
    ASSERT_EQ(h.Click("Add###dept_perm"), 0) << h.VisibleTexts();
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("Sales")) << h.VisibleTexts();
    GoToAgentTab(3);
    ASSERT_EQ(h.Click("New ...##supervise"), 0);
    h.Frames(4);
    // Nothing is picked in the window first, so Add takes what it offers by itself: Ann in Sales,
    // as the supervision count confirms.
    ASSERT_EQ(h.Click("Add##super_sel"), 0) << h.VisibleTexts();
    h.Frames(3);
    // A password too long to store keeps the window open and says so.
    memset(m->agentEditor.newPassword, 'q', 401);
    // The buffer is filled directly, replacing "pw-typed" with 401 characters and a terminator, so
    // it must have room for at least 402 bytes.
    m->agentEditor.newPassword[401] = 0;
    ASSERT_EQ(h.Click("Add###finish_or_next_agent"), 0) << h.VisibleTexts();
    h.Frames(2);
    EXPECT_TRUE(h.ShowsText(HV_AGENT_PASSWORD_TOO_LONG)) << h.VisibleTexts();
    // Still only Ann: the refused attempt must not leave a half-added agent behind.
    EXPECT_EQ(RowListCount(&s->solverList), 1);
    // The same button now succeeds without any retyping, because the refusal emptied the password
    // field.
    ASSERT_EQ(h.Click("Add###finish_or_next_agent"), 0) << h.VisibleTexts();
    h.Frames(3);
    ASSERT_EQ(RowListCount(&s->solverList), 2);
    const SolverRowNode* cy = s->solverList.last;
    EXPECT_STREQ(cy->firstname.CStr(), "Cy");
    EXPECT_EQ(cy->password.Length(), 0);  // the refused password was wiped, so none was stored
    // Each matching row adds 1, so expecting exactly 1 catches a duplicate as well as a missing
    // row. The rows are matched on cy->sid, which shows that entries made before the agent was
    // added ended up under its sid.
    int held = 0, supervised = 0;
    for (const PermissionsRowNode* p = s->permissionsList.first; p; p = p->next)
        held += p->sid == cy->sid && p->deptid == 101 && p->deletekb == 1;
    for (const SupervisionRowNode* v = s->supervisionList.first; v; v = v->next)
        supervised += v->sid == cy->sid && v->supervisedsid == 1 && v->deptid == 101;
    EXPECT_EQ(held, 1);
    EXPECT_EQ(supervised, 1);
}

TEST_F(AgentPages, DirectorySummaryAndTheTestVerdict)
{
    EXPECT_TRUE(h.ShowsText("Active Directory sign-in: Disabled")) << h.VisibleTexts();
    const int32_t rows = RowListCount(&s->authConfList);  // a fresh database may hold a disabled row
    ASSERT_EQ(h.Click("Configure...##adcfg"), 0);
    h.Frames(3);
    ASSERT_TRUE(h.ShowsText("Agent accounts are verified with a local password")) << h.VisibleTexts();
    EXPECT_EQ(h.Click("Test##accfg_test"), -2);  // disabled until enabled
    ASSERT_EQ(h.Click("Enable Active Directory (LDAP) sign-in"), 0);
    h.Frames(2);
    EXPECT_TRUE(h.ShowsText("A server host is required")) << h.VisibleTexts();
    ASSERT_EQ(h.Type("##accfg_testacct", "ann"), 0);
    ASSERT_EQ(h.Click("Test##accfg_test"), 0);  // "Testing ..." in the click's frame, the bind in the next
    h.Frames(2);
    // No host has been typed, so the test fails on the missing setting and needs no directory
    // server.
    EXPECT_TRUE(h.ShowsText("Failed: no directory host configured")) << h.VisibleTexts();
    // A new password keeps the verdict; an edited account clears it.
    ASSERT_EQ(h.Type("##accfg_testpw", "pw"), 0);
    h.Frames(2);
    EXPECT_TRUE(h.ShowsText("Failed: no directory host configured")) << h.VisibleTexts();
    // Typing adds to the text already there, so the account changes from "ann" to "annx" and the
    // old verdict no longer applies to it.
    ASSERT_EQ(h.Type("##accfg_testacct", "x"), 0);
    h.Frames(2);
    EXPECT_FALSE(h.ShowsText("Failed: no directory host configured")) << h.VisibleTexts();
    // Cancel keeps the summary; Save writes the row.
    ASSERT_EQ(h.Click("Cancel##edcancel"), 0);
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("Active Directory sign-in: Disabled")) << h.VisibleTexts();
    EXPECT_EQ(RowListCount(&s->authConfList), rows);
    if (rows) EXPECT_EQ(s->authConfList.first->isenabled, 0);
    ASSERT_EQ(h.Click("Configure...##adcfg"), 0);
    h.Frames(3);
    // Cancel dropped the earlier tick, so sign-in has to be enabled again.
    ASSERT_EQ(h.Click("Enable Active Directory (LDAP) sign-in"), 0);
    h.Frames(1);
    // 3 + 120 + 8 = 131 characters, too long for the summary line, yet the row must keep the name
    // whole.
    const std::string host = "dc." + std::string(120, 'h') + ".example";
    ASSERT_EQ(h.Type("##accfg_host", host.c_str()), 0);
    ASSERT_EQ(h.Click("Save##edsave"), 0);
    h.Frames(3);
    // Save fills an existing row instead of adding another: 1 row stays 1, and 0 becomes 1.
    ASSERT_EQ(RowListCount(&s->authConfList), rows ? rows : 1);
    EXPECT_STREQ(s->authConfList.first->ldaphost.CStr(), host.c_str());
    EXPECT_TRUE(h.ShowsText("Active Directory sign-in: Enabled - dc.hhh")) << h.VisibleTexts();
    EXPECT_FALSE(h.ShowsText("(LDAPS)")) << h.VisibleTexts();  // cut before it
    EXPECT_FALSE(h.ShowsText(host.c_str())) << h.VisibleTexts();
    const std::string shown = h.VisibleTexts();
    const size_t at = shown.find("Active Directory sign-in: Enabled - dc.");
    ASSERT_NE(at, std::string::npos);
    // Cuts out the summary line alone. If no newline follows, find gives npos and substr simply
    // runs to the end of the text.
    const std::string line = shown.substr(at, shown.find('\n', at) - at);
    EXPECT_EQ(line.substr(line.size() - 3), "...") << line;
}

TEST_F(AgentPages, SavedAgentsSignInToTheService)
{
    AddDept(101, "Sales");
    // Ann through the dialog; Bob disabled.
    ASSERT_EQ(h.Click("New ..."), 0);
    h.Frames(3);
    ASSERT_EQ(h.Type("##agent_name_f", "Ann"), 0);
    ASSERT_EQ(h.Type("##agent_name_l", "Lee"), 0);
    ASSERT_EQ(h.Type("##agent_em", "ann@x.org"), 0);
    ASSERT_EQ(h.Type("##agent_pw", "secret123"), 0);
    GoToAgentTab(2);
    ASSERT_EQ(h.Click("New ...##perm"), 0);
    h.Frames(3);
    ASSERT_EQ(h.Click("Senior agent"), 0);
    ASSERT_EQ(h.Click("Add###dept_perm"), 0);
    h.Frames(2);
    GoToAgentTab(3);
    ASSERT_EQ(h.Click("Add###finish_or_next_agent"), 0) << h.VisibleTexts();
    h.Frames(3);
    ASSERT_EQ(h.Click("New ..."), 0);
    h.Frames(3);
    // Bob gets no name and no department; the dialog accepts an agent with just a login and a
    // password.
    ASSERT_EQ(h.Type("##agent_em", "bob@x.org"), 0);
    ASSERT_EQ(h.Type("##agent_pw", "secret456"), 0);
    GoToAgentTab(3);
    ASSERT_EQ(h.Click("Add###finish_or_next_agent"), 0) << h.VisibleTexts();
    h.Frames(3);
    // New agents go to the end of the list, so row 1 is Bob. Ann stays active and local, which is
    // why Disable is available.
    m->agentSelectedRow = 1;
    h.Frames(1);
    ASSERT_EQ(h.Click("Disable"), 0);
    h.Frames(1);
    supportSettingsRequestedTab = 5;
    h.Frames(3);
    ASSERT_EQ(h.Click("Save"), 0) << h.VisibleTexts();
    h.Frames(3);
    // The Agents text disappearing shows that Save closed the settings window.
    ASSERT_FALSE(h.ShowsText("Agents handle all the support requests")) << h.VisibleTexts();

    ServiceConfig* c = m->copy.config;
    ASSERT_TRUE(c);
    // The service gets the same root, data folder and registry file as the panel harness, so it
    // reads what Save has just written.
    hvtest::HelvndProcess proc(h.folder().root);
    proc.SetDataFolderValue(h.folder().data);
    proc.SetRegistryFile(h.folder().registry);
    ASSERT_TRUE(proc.Start(HELVND_PATH, {"-console"}));
    const int port = (int)c->httpport;
    std::string answer;
    // Until the server answers with its pages (it may still be starting).
    const auto waiting = [&] { return answer.empty() || answer.rfind("The service is starting up.", 0) == 0; };
    // Tries again about every 100 ms for at most 300000 ms, which is five minutes. Any other
    // answer ends the loop, a refusal included, and is then judged below.
    for (uint64_t end = hvtest::NowMs() + 300000; waiting() && hvtest::NowMs() < end;) {
        answer = PostSignIn(port, "ann@x.org", "secret123");
        if (waiting()) usleep(100 * 1000);
    }
    EXPECT_EQ(answer, "/agent/28") << hvtest::SlurpFile(proc.Output());
    // Bob sends the very password he was saved with and must still be turned away.
    EXPECT_NE(PostSignIn(port, "bob@x.org", "secret456"), "/agent/28");
    EXPECT_EQ(proc.Stop(SIGINT), 0);
}

TEST_F(AgentPages, DirectoryAgentSignsInThroughTheSavedSettings)
{
    if (!hvtest::SlapdAvailable()) GTEST_SKIP() << "slapd is not installed";
    hvtest::DbuTestFolder dir;
    hvtest::TestCa ca;
    hvtest::TestCertificate cert;
    std::string error;
    ASSERT_TRUE(ca.Create(dir.Path(), &error)) << error;
    // 389 and 636 are the standard LDAP and LDAPS ports. The certificate is issued for the address
    // picked here, because a TLS client compares the two.
    const std::string address = hvtest::PickLoopbackAddress({389, 636});
    ASSERT_FALSE(address.empty());
    ASSERT_TRUE(ca.Issue("ldap", "IP:" + address, false, &cert, &error)) << error;
    hvtest::SlapdServer slapd;
    hvtest::SlapdOptions options;
    options.address = address;
    options.certFile = cert.certFile;
    options.keyFile = cert.keyFile;
    options.ldif = "dn: cn=alice@hv.test,dc=hv,dc=test\nobjectClass: person\ncn: alice@hv.test\nsn: A\nuserPassword: "
                   "alice-pw\n\n";
    ASSERT_TRUE(slapd.Start(options, &error)) << error;
    // Must come before the service starts, since a child process gets the environment as it is at
    // that moment. The OpenLDAP client library reads the variable to find the CA that signed the
    // server's certificate.
    setenv("LDAPTLS_CACERT", ca.CaFile().c_str(), 1);  // helvnd takes this process's environment

    AddAgent(1, "Ann", "$hvs1$a");  // another local agent, so the new one may use the directory
    ASSERT_EQ(h.Click("New ..."), 0);
    h.Frames(3);
    // No password is typed for this agent, as the directory holds it.
    ASSERT_EQ(h.Type("##agent_em", "cn=alice"), 0);
    ASSERT_EQ(h.Click("Active Directory##agent_auth"), 0) << h.VisibleTexts();
    GoToAgentTab(3);
    ASSERT_EQ(h.Click("Add###finish_or_next_agent"), 0) << h.VisibleTexts();
    h.Frames(3);
    ASSERT_EQ(s->solverList.last->authsource, 1);
    ASSERT_EQ(h.Click("Configure...##adcfg"), 0);
    h.Frames(3);
    ASSERT_EQ(h.Click("Enable Active Directory (LDAP) sign-in"), 0);
    h.Frames(1);
    ASSERT_EQ(h.Type("##accfg_host", address.c_str()), 0);
    ASSERT_EQ(h.Type("##accfg_upnsfx", "hv.test,dc=hv,dc=test"), 0);
    ASSERT_EQ(h.Click("Save##edsave"), 0);
    h.Frames(3);
    // The test leaves the port and encryption settings alone, so this also shows that a new
    // configuration uses LDAPS.
    EXPECT_TRUE(h.ShowsText(("Active Directory sign-in: Enabled - " + address + " (LDAPS)").c_str()))
        << h.VisibleTexts();
    supportSettingsRequestedTab = 5;
    h.Frames(3);
    ASSERT_EQ(h.Click("Save"), 0) << h.VisibleTexts();
    h.Frames(3);

    hvtest::HelvndProcess proc(h.folder().root);
    proc.SetDataFolderValue(h.folder().data);
    proc.SetRegistryFile(h.folder().registry);
    ASSERT_TRUE(proc.Start(HELVND_PATH, {"-console"}));
    const int port = (int)m->copy.config->httpport;
    std::string answer;
    for (int i = 0; i < 200 && answer.empty(); i++) {
        answer = PostSignIn(port, "cn%3Dalice", "alice-pw");
        if (answer.empty()) usleep(100 * 1000);
    }
    EXPECT_EQ(answer, "/agent/28") << hvtest::SlurpFile(proc.Output());
    // The same account with another password is refused, so the sign-in really depends on what the
    // directory says.
    EXPECT_NE(PostSignIn(port, "cn%3Dalice", "wrong"), "/agent/28");
    EXPECT_EQ(proc.Stop(SIGINT), 0);
}

TEST_F(AgentPages, ListCellsFollowChangesMadeOnThePage)
{
    AddAgent(1, "Ann", "$hvs1$a");
    AddAgent(2, "Bob", "$hvs1$b", 0);
    AddDept(101, "Sales");
    AddPermission(11, 1, 101);
    AddPermission(12, 2, 101);
    // Ann supervises Bob in Sales. Bob is inactive, so her cell counts 0 active.
    SupervisionRowNode* v = AppendSupervisionRow(&s->supervisionList);
    v->sid = 1;
    v->deptid = 101;
    v->supervisedsid = 2;
    h.Frames(2);
    EXPECT_TRUE(h.ShowsText("Yes (0 active)")) << h.VisibleTexts();
    m->agentSelectedRow = 1;
    h.Frames(1);
    // This changes Bob's row only, yet the text in Ann's row has to go from 0 to 1 active.
    ASSERT_EQ(h.Click("Enable"), 0);
    h.Frames(2);
    EXPECT_TRUE(h.ShowsText("Yes (1 active)")) << h.VisibleTexts();
    // A department renamed in place on the Departments page shows on return.
    supportSettingsRequestedTab = 1;
    h.Frames(3);
    // The list keeps its length and its rows, so a page that watched only the number of rows would
    // go on showing "Sales".
    Set(&s->deptList.first->deptname, "Renamed");
    supportSettingsRequestedTab = 2;
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("Renamed")) << h.VisibleTexts();
    // Update of an agent shows its new name; the typed password is never shown.
    OpenAgent(0);
    // Added to the existing name: "Ann" + "nna" gives "Annnna", and the list later shows it with
    // the last name "L" from AddAgent.
    ASSERT_EQ(h.Type("##agent_name_f", "nna"), 0);
    ASSERT_EQ(h.Type("##agent_pw", "hidden-typed"), 0);
    h.Frames(1);
    EXPECT_TRUE(h.ShowsText("Annnna")) << h.VisibleTexts();
    EXPECT_FALSE(h.ShowsText("hidden-typed")) << h.VisibleTexts();
    GoToAgentTab(3);
    ASSERT_EQ(h.Click("Update###finish_or_next_agent"), 0);
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("Annnna L")) << h.VisibleTexts();
}

}  // namespace
