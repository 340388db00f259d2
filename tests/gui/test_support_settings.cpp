// The Support System Settings dialog: one department stored end to end on a
// real SQLite file and on a private MariaDB (with the server stopped during a
// load and a save), and the dialog driven through the panel harness: tabs,
// Save's place, Cancel, and the configuration-edit lock against other
// processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/hv_sealing.h"
#include "core/hv_service_config.h"
#include "db/hv_config_cache.h"
#include "guisource/panel/hv_support_settings_tabs.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "platform/hv_clock.h"
#include "platform/hv_named_objects.h"
#include "tests/gui/hv_panel_harness.h"
#include "tests/support/hv_mariadb_server.h"

namespace {

// The length passed on is strlen's count, so the terminator is not part of it, and v must be a
// real C string, not null.
void Set(TextBuffer* t, const char* v)
{
    t->Assign(v, (int32_t)strlen(v));
}

// The lock as a fresh thread of a forked child takes it (the child's main
// thread inherits this thread's hold count).
ConfigEditLock* LockInFreshThread()
{
    // The join comes before the return, so the thread has finished writing lock when it is read.
    // Null means the lock was refused.
    ConfigEditLock* lock = nullptr;
    std::thread([&lock] { lock = TryLockConfigEdit(); }).join();
    return lock;
}

// A child process asks for the lock: 0 it got it, 1 it did not.
int OtherProcessTakesLock()
{
    // The child leaves through _exit, so it runs none of the test program's exit handlers and
    // flushes no inherited output twice. It does not release what it took.
    // EditLockAgainstOtherProcesses needs the lock to be free again after that exit, because its
    // next holder must get it.
    pid_t pid = fork();
    if (pid == 0) _exit(LockInFreshThread() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that was killed or crashed gives 2, which matches neither expected answer, so the
    // comparison in the test fails instead of passing by accident.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

// Each test gets its own harness and session. The helpers work on m->copy, the model's editable
// copy of the configuration, and a round trip through SaveAndReload turns a check of that copy
// into a check of the database.
class SupportSettings : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use m without
    // checking it. The first frames are drawn before any test looks for a button.
    void SetUp() override
    {
        ASSERT_EQ(h.Start(PanelHarness::Options{}), 0) << h.Error();
        m = &h.session()->model;
        h.Frames(2);
    }
    // Clicking only queues work for the dialog, so frames follow to let it open and load. An
    // ASSERT that fails in a helper returns from the helper alone, and the calling test goes on.
    void Open()
    {
        ASSERT_EQ(h.Click("Configure Support System ..."), 0) << h.VisibleTexts();
        h.Frames(4);
    }
    // Saves the copy and loads it again from the database.
    void SaveAndReload()
    {
        // Both calls are needed: without the reload the later checks would read back the edited
        // copy and prove nothing about what was stored.
        ASSERT_EQ(m->SaveSupportConfiguration(), 0) << GetDbSetupReport()->logLine;
        m->LoadConfigurationForDialog();
        ASSERT_EQ(m->configLoaded, 1) << m->message;
    }
    // Adds the SLA "Gold" and stores "Sales" as the Must-show steps do.
    void StoreSales(const char* password)
    {
        // s addresses the lists member of the model's copy, so it is used again after the reload
        // below. The row pointer gold is not used after that point.
        SupportStore* s = &m->copy.lists;
        SLALotRowNode* gold = AppendSLALotRow(&s->slaLotList);
        // The new row gets a temporary id from the model. It is saved at once, so the SLA rule
        // stored later refers to a Gold that has already been through the database.
        gold->slalotid = m->TakeTempId();
        Set(&gold->name, "Gold");
        SaveAndReload();
        // Counted after Gold is saved and before Sales is added, so CheckSalesStored can ask for
        // exactly one department more.
        departmentsBefore = RowListCount(&s->deptList);

        // Null loads the editor for a new department, while passing a row edits that one. The
        // parts are then stored from the inside out: options into the field, the field and the SLA
        // rule into the department, and the department into the copy.
        m->LoadDepartmentIntoEditor(nullptr);
        DepartmentEditor& e = m->department;
        snprintf(e.name, sizeof e.name, "Sales");
        // CheckSalesStored expects these two flags back as isphone and isphonereq set to 1, with
        // isresidence still 0.
        e.formFlags[1] = e.formFlags[2] = 1;
        m->LoadCustomFieldIntoEditor(nullptr);
        snprintf(e.field.name, sizeof e.field.name, "Product");
        // The editor's index counts from 0 and the stored type from 1, so index 4 must come back
        // as type 5.
        e.field.typeIndex = 4;
        for (const char* name : {"A", "B"}) {
            m->LoadFieldOptionIntoEditor(nullptr);
            snprintf(e.option.optName, sizeof e.option.optName, "%s", name);
            // A gets false and B gets true, which leads to the two options and the single default
            // that CheckSalesStored counts.
            e.option.isDefault = name[0] == 'B';
            m->StoreFieldOptionFromEditor();
        }
        m->StoreCustomFieldFromEditor();
        m->LoadSLAMatchRuleIntoEditor(nullptr);
        // Starting from -1 makes a missing Gold show up: if no choice text matches, the index
        // stays negative and the assertion after the loop fails.
        e.slaRule.selectedSla = -1;
        for (int i = 0; i < e.slaChoice.count; i++)
            if (!strcmp(e.slaChoice.texts[i], "Gold")) e.slaRule.selectedSla = i;
        ASSERT_GE(e.slaRule.selectedSla, 0);
        // Condition index 0 is read back as matchcond 1, the same shift by one as for the field
        // type.
        e.slaRule.conditionIndex = 0;
        m->StoreSLAMatchRuleFromEditor();
        snprintf(e.retrieveUser, sizeof e.retrieveUser, "sales@example.test");
        snprintf(e.retrievePassword, sizeof e.retrievePassword, "%s", password);
        // This puts the department into the copy only. The caller still has to run SaveAndReload
        // before CheckSalesStored says anything about the database.
        ASSERT_EQ(m->StoreDepartmentFromEditor(), 0);
    }
    // The database (read back into the copy) holds Sales as stored.
    void CheckSalesStored(const char* password)
    {
        SupportStore* s = &m->copy.lists;
        // Fatal, because the lines below take the last row to be Sales. With one department
        // before, the count must be 2 and the display order of Sales 2 as well.
        ASSERT_EQ(RowListCount(&s->deptList), departmentsBefore + 1);
        const DeptRowNode* sales = s->deptList.last;
        ASSERT_STREQ(sales->deptname.CStr(), "Sales");
        EXPECT_EQ(sales->displayorder, departmentsBefore + 1);
        const uint32_t id = sales->deptid;
        EXPECT_LE(id, 2140000000u);
        int groups = 0;
        uint32_t groupId = 0;
        // Follows the department id to its field group. Exactly one group may carry it, and the
        // group's id then leads to the fields, whose ids lead to the options.
        for (const CFieldGroupNameRowNode* g = s->cfieldGroupNameList.first; g; g = g->next)
            if (g->deptid == id) {
                groups++;
                groupId = g->cfieldgroupnameid;
                EXPECT_EQ(g->isphone, 1);
                EXPECT_EQ(g->isphonereq, 1);
                EXPECT_EQ(g->isresidence, 0);
            }
        EXPECT_EQ(groups, 1);
        int fields = 0, options = 0, defaults = 0;
        for (const CFieldDefRowNode* f = s->cfieldDefList.first; f; f = f->next) {
            if (f->cfieldgroupnameid != groupId) continue;
            fields++;
            EXPECT_EQ(f->type, 5);
            EXPECT_LE(f->cfieldid, 2140000000u);
            // Options hang on the field's id, not on the department's, so they are searched once
            // for each field of the group. A reference that was not carried over to the saved id
            // would leave the count at 0.
            for (const CFieldSelOptDefRowNode* o = s->cfieldSelOptDefList.first; o; o = o->next)
                if (o->cfieldid == f->cfieldid) {
                    options++;
                    if (o->isdefault) {
                        defaults++;
                        EXPECT_STREQ(o->optname.CStr(), "B");
                    }
                }
        }
        EXPECT_EQ(fields, 1);
        EXPECT_EQ(options, 2);
        EXPECT_EQ(defaults, 1);
        int channels = 0;
        for (const ChannelEmailRowNode* c = s->channelEmailList.first; c; c = c->next) {
            if (c->deptid != id) continue;
            channels++;
            std::string sealed = c->retrievepass.CStr();
            for (char ch : sealed) EXPECT_FALSE(ch >= 'A' && ch <= 'Z');
            // OpenSealedSecret works in place on the buffer it is given, so a scratch copy is
            // opened and the row keeps its sealed text. The buffer needs Init before use and
            // Release at the end.
            TextBuffer open;
            open.Init();
            open.Assign(sealed.data(), (int32_t)sealed.size());
            EXPECT_EQ(OpenSealedSecret(&open), 0);
            EXPECT_STREQ(open.CStr(), password);
            open.Release();
        }
        EXPECT_EQ(channels, 1);
        int replies = 0;
        for (const AutoReplyRowNode* a = s->autoReplyList.first; a; a = a->next)
            if (a->deptid == id) {
                replies++;
                EXPECT_STREQ(a->confirmtext.CStr(), HV_DEPT_CONFIRM_TEXT);
                EXPECT_STREQ(a->closetext.CStr(), HV_DEPT_CLOSE_TEXT);
                EXPECT_STREQ(a->ratingtext.CStr(), HV_DEPT_RATING_TEXT);
            }
        EXPECT_EQ(replies, 1);
        int rules = 0;
        for (const DeptSLARowNode* r = s->deptSlaList.first; r; r = r->next)
            if (r->deptid == id) {
                rules++;
                EXPECT_EQ(r->matchcond, 1u);
                // The rule holds just an id, so looking it up must lead back to Gold. The check
                // for null is fatal because the name is read next.
                const SLALotRow* lot = FindCachedSlaLot(s, r->slalotid);
                ASSERT_TRUE(lot);
                EXPECT_STREQ(lot->name.CStr(), "Gold");
            }
        EXPECT_EQ(rules, 1);
    }
    PanelHarness h;
    // Points into the session owned by h and is set in SetUp, so it is valid no longer than the
    // harness is.
    PanelModel* m = nullptr;
    int32_t departmentsBefore = 0;
};

TEST_F(SupportSettings, OneDepartmentEndToEndOnSqlite)
{
    m->LoadConfigurationForDialog();
    ASSERT_EQ(m->configLoaded, 1) << m->message;
    StoreSales("sqlite-pass");
    SaveAndReload();
    CheckSalesStored("sqlite-pass");
    // Empty typed fields keep the stored sealed value byte for byte.
    const std::string before = m->copy.lists.channelEmailList.last->retrievepass.CStr();
    // Here the stored row is passed, so this is an edit of Sales and not a second department.
    m->LoadDepartmentIntoEditor(m->copy.lists.deptList.last);
    ASSERT_EQ(m->StoreDepartmentFromEditor(), 0);
    SaveAndReload();
    // before is a string of its own, taken ahead of the reload, so it does not depend on a row
    // that the reload replaces.
    EXPECT_EQ(before, m->copy.lists.channelEmailList.last->retrievepass.CStr());
}

TEST_F(SupportSettings, OneDepartmentEndToEndOnMariaDbAndAStoppedServer)
{
    if (!hvtest::MariaDbAvailable()) GTEST_SKIP() << "MariaDB not installed";
    hvtest::MariaDbServer own;
    std::string error;
    ASSERT_TRUE(own.Start(&error)) << error;
    const hvtest::MariaDbSettings& o = own.Settings();
    // Moves the model from the harness's store to the private server; the loads and saves after
    // this go there.
    ASSERT_EQ(m->OpenStore(2, o.port, o.user.c_str(), o.password.c_str(), o.database.c_str(), o.host.c_str(), 3), 0);
    m->LoadConfigurationForDialog();
    ASSERT_EQ(m->configLoaded, 1) << m->message;
    StoreSales("maria-pass");
    SaveAndReload();
    CheckSalesStored("maria-pass");

    // Stopped server: the dialog opens on the retry view, Try again after a
    // restart loads.
    ASSERT_TRUE(own.StopServer());
    // With the server down the window must still open, showing the message and a button to retry
    // instead of the tabs.
    Open();
    EXPECT_TRUE(h.ShowsText("The configuration could not be loaded from the database - please try again."))
        << h.VisibleTexts();
    ASSERT_TRUE(own.StartServer(&error)) << error;
    ASSERT_EQ(h.Click("Try again"), 0) << h.VisibleTexts();
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("A Department represents")) << h.VisibleTexts();

    // A save with the server stopped keeps the window and the edits; Save
    // again after a restart writes each row once.
    m->LoadDepartmentIntoEditor(nullptr);
    snprintf(m->department.name, sizeof m->department.name, "Support");
    ASSERT_EQ(m->StoreDepartmentFromEditor(), 0);
    ASSERT_TRUE(own.StopServer());
    // Save is found on the last tab only, so that tab is requested directly, and the frames let
    // the dialog switch to it before the click.
    supportSettingsRequestedTab = 5;
    h.Frames(3);
    ASSERT_EQ(h.Click("Save"), 0) << h.VisibleTexts();
    h.Frames(4);
    EXPECT_TRUE(h.ShowsText("Settings not saved")) << h.VisibleTexts();
    EXPECT_TRUE(h.ShowsText("The settings could not be saved - nothing was changed in the open window; please try "
                            "Save again."))
        << h.VisibleTexts();
    // The message has to be closed first, so that the second Save reaches the settings window
    // behind it.
    ASSERT_EQ(h.Click("OK"), 0);
    h.Frames(2);
    ASSERT_TRUE(own.StartServer(&error)) << error;
    ASSERT_EQ(h.Click("Save"), 0) << h.VisibleTexts();
    h.Frames(4);
    EXPECT_FALSE(h.ShowsText("Settings not saved")) << h.VisibleTexts();
    // Loaded afresh so that the rows counted are the database's. If the failed save had left
    // something behind or the retry had written twice, Support would be counted 2 and not 1.
    m->LoadConfigurationForDialog();
    int support = 0, sales = 0;
    for (const DeptRowNode* d = m->copy.lists.deptList.first; d; d = d->next) {
        support += strcmp(d->deptname.CStr(), "Support") == 0;
        sales += strcmp(d->deptname.CStr(), "Sales") == 0;
        EXPECT_LE(d->deptid, 2140000000u);
    }
    EXPECT_EQ(support, 1);
    EXPECT_EQ(sales, 1);
}

TEST_F(SupportSettings, TabsSaveOnlyOnCustomizationAndCancelReloads)
{
    Open();
    ASSERT_TRUE(h.ShowsText("A Department represents")) << h.VisibleTexts();
    const UiProbeItem* back = h.FindItem("<  Back");
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->enabled);
    // Each round checks the tab it stands on before moving on, so tabs 0 to 3 are shown to have no
    // Save. After four clicks the current tab is 4, where Save must be present.
    for (int tab = 1; tab < 5; tab++) {
        EXPECT_FALSE(h.FindItem("Save"));
        ASSERT_EQ(h.Click("Next  >"), 0) << h.VisibleTexts();
        h.Frames(2);
        EXPECT_EQ(supportSettingsCurrentTab, tab);
    }
    EXPECT_TRUE(h.FindItem("Save"));
    // An unsaved department is gone after Cancel and reopening.
    m->LoadDepartmentIntoEditor(nullptr);
    snprintf(m->department.name, sizeof m->department.name, "Unsaved");
    // The department is now in the copy but not in the database, which is the state Cancel has to
    // throw away.
    ASSERT_EQ(m->StoreDepartmentFromEditor(), 0);
    ASSERT_EQ(h.Click("Cancel"), 0);
    h.Frames(3);
    Open();
    EXPECT_EQ(supportSettingsCurrentTab, 0);
    for (const DeptRowNode* d = m->copy.lists.deptList.first; d; d = d->next)
        EXPECT_STRNE(d->deptname.CStr(), "Unsaved");
}

TEST_F(SupportSettings, DepartmentDialogShowsTheLinkHintAndCopies)
{
    Open();
    // A new department has no saved id yet, so there is no link to show: the hint stands in its
    // place and Copy is disabled.
    ASSERT_EQ(h.Click("New ..."), 0) << h.VisibleTexts();
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("Available after the department is saved.")) << h.VisibleTexts();
    EXPECT_FALSE(h.FindItem("Copy")->enabled);
    ASSERT_EQ(h.Click("Cancel"), 0);
    h.Frames(3);
    // The first department: a saved id, so a link and Copy.
    m->deptSelectedRow = 0;
    h.Frames(1);
    ASSERT_EQ(h.Click("Edit ..."), 0) << h.VisibleTexts();
    h.Frames(3);
    ASSERT_EQ(h.Click("Copy"), 0) << h.VisibleTexts();
    h.Frames(1);
    EXPECT_TRUE(h.ShowsText("Copied."));
    const char* clip = ImGui::GetClipboardText();
    ASSERT_TRUE(clip);
    // Only the fixed part of the link is compared, because the host before it and the department
    // id after it depend on the setup.
    EXPECT_NE(std::string(clip).find("/?oid=14&did="), std::string::npos) << clip;
    // The note goes after two seconds of frames.
    const uint64_t start = MillisecondClock();
    while (MillisecondClock() - start < 2300) h.Frame();
    // The loop above keeps drawing for 2300 ms, 300 ms more than the note's two seconds, so a slow
    // last frame does not fail the test.
    EXPECT_FALSE(h.ShowsText("Copied."));
}

TEST_F(SupportSettings, RoutingChoiceTakesItsOldValueBackWhenTheFileCannotBeWritten)
{
    ServiceConfig* c = &h.session()->config;
    c->aisocroute = 0;
    Open();
    // The choice is changed in the model while the service config still holds the old value 0, so
    // the two differ when Save is clicked.
    m->aiSocialRouting = 1;
    const std::string cnf = c->cnfpath.CStr();
    Set(&c->cnfpath, "/dev/null/helvnd.cnf");  // a path below a file: never writable
    supportSettingsRequestedTab = 5;
    h.Frames(3);
    ASSERT_EQ(h.Click("Save"), 0) << h.VisibleTexts();
    h.Frames(4);
    EXPECT_TRUE(h.ShowsText("The settings were saved, but helvnd.cnf could not be written")) << h.VisibleTexts();
    EXPECT_TRUE(h.ShowsText("the AI routing choice was not saved.")) << h.VisibleTexts();
    // The database part succeeded and only the file failed, so the running config must not keep a
    // 1 that the file does not hold.
    EXPECT_EQ(c->aisocroute, 0u);
    Set(&c->cnfpath, cnf.c_str());
}

TEST_F(SupportSettings, NoActiveSlaLeavesNothingToAdd)
{
    Open();
    // Changes the open dialog's copy only. Nothing is saved, so the rows in the database stay as
    // they were.
    for (SLALotRowNode* l = m->copy.lists.slaLotList.first; l; l = l->next) l->isnotactive = 1;
    ASSERT_EQ(h.Click("New ..."), 0) << h.VisibleTexts();
    h.Frames(3);
    // Five clicks lead through the department dialog to its last tab, where the same button reads
    // Add instead of Next.
    for (int tab = 0; tab < 5; tab++) {
        ASSERT_EQ(h.Click("Next  >##finish_or_next_dept"), 0) << h.VisibleTexts();
        h.Frames(1);
    }
    EXPECT_TRUE(h.FindItem("Add###finish_or_next_dept")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("New ...##slamatch"), 0) << h.VisibleTexts();
    h.Frames(4);
    EXPECT_TRUE(h.ShowsText("- no active Service Level Agreements (SLA) found -")) << h.VisibleTexts();
    // Two Add buttons are on screen now, the department's and the SLA rule's, and the text after
    // ### tells them apart.
    const UiProbeItem* add = h.FindItem("Add###dept_sla");
    ASSERT_TRUE(add) << h.VisibleTexts();
    EXPECT_FALSE(add->enabled);
}

TEST_F(SupportSettings, EditLockAgainstOtherProcesses)
{
    // Held by this dialog: another process is refused until it closes.
    Open();
    EXPECT_TRUE(m->supportSettingsEditLock);
    EXPECT_EQ(OtherProcessTakesLock(), 1);
    ASSERT_EQ(h.Click("Cancel"), 0);
    h.Frames(3);
    EXPECT_FALSE(m->supportSettingsEditLock);
    EXPECT_EQ(OtherProcessTakesLock(), 0);

    // Another holder: the dialog opens after the 3 s wait without the lock;
    // once the holder is killed the next opening takes it.
    int ready[2];
    // The holder sends one byte once it has tried for the lock. Without this wait the dialog could
    // open first and take the lock itself.
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        ConfigEditLock* lock = LockInFreshThread();
        char c = lock ? 1 : 0;
        (void)!write(ready[1], &c, 1);
        // Keeps the process, and with it the lock, alive until the test kills it.
        pause();
        _exit(0);
    }
    char got = 0;
    ASSERT_EQ(read(ready[0], &got, 1), 1);
    ASSERT_EQ(got, 1);
    const uint64_t start = MillisecondClock();
    Open();
    // The bound is 100 ms under the 3 s wait, which leaves room for clock rounding but still fails
    // if the dialog gives up at once.
    EXPECT_GE(MillisecondClock() - start, 2900u);
    EXPECT_FALSE(m->supportSettingsEditLock);
    EXPECT_TRUE(h.ShowsText("A Department represents")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Cancel"), 0);
    h.Frames(3);
    kill(holder, SIGKILL);
    // Waiting for the killed process makes sure that it is gone, and its hold with it, before the
    // dialog is opened again.
    waitpid(holder, nullptr, 0);
    Open();
    EXPECT_TRUE(m->supportSettingsEditLock);
    ASSERT_EQ(h.Click("Cancel"), 0);
    h.Frames(3);
    close(ready[0]);
    close(ready[1]);
}

}  // namespace
