// hv_quick_start.cpp - the Quick Start's working state: opening and closing
// it under the configuration-edit lock, the database step, the gates of each
// step, Finish (settings file, then every support-system change in a fixed
// order) and the service start or restart that follows.
#include "guisource/panelcore/hv_quick_start.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/hv_config_file.h"
#include "core/hv_service_config.h"
#include "db/hv_config_cache.h"
#include "guisource/panelcore/hv_config_list_helpers.h"
#include "guisource/panelcore/hv_firewall_state.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "guisource/panelcore/hv_service_control.h"
#include "mail/hv_sending_channel.h"
#include "platform/hv_clock.h"
#include "platform/hv_named_objects.h"

namespace {

// Times the wait for the configuration-edit lock: 3000 ms in pauses of 50,000 microseconds, so
// roughly 60 tries, during which the calling thread is held.
#define HV_QS_LOCK_WAIT_MS  3000
#define HV_QS_LOCK_RETRY_US 50000

const char kDefaultDeptName[] = "Default Dept";
const char kLoadFailed[] = "The configuration could not be loaded from the database - please try again.";

// text, then "\nLog: " and the captured line when the last step logged one.
void WithLogLine(char* out, size_t size, const char* text)
{
    // The text goes to snprintf as an argument, so it must not point into the output buffer. That
    // is why callers that compose a longer message build it in a local array first.
    const DbSetupReport* r = GetDbSetupReport();
    if (r->logLine[0])
        snprintf(out, size, "%s\nLog: %s", text, r->logLine);
    else
        snprintf(out, size, "%s", text);
}

// Copies text into a fixed field, always terminated, and cuts on a UTF-8 character boundary when
// it is too long. The size must be at least 1, because size - 1 is computed unsigned.
void CutInto(char* field, size_t size, const char* text)
{
    size_t n = strlen(text);
    if (n > size - 1) {
        // If the first byte left out is a continuation byte, the cut falls inside a character, so
        // it moves back to that character's start. With size 4 and the bytes 'a' 'b' C3 A9, n goes
        // from 3 to 2 and the field holds "ab" rather than half a character.
        n = size - 1;
        while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    }
    memcpy(field, text, n);
    field[n] = 0;
}

// The first active department of the copy, else its first, else none.
DeptRowNode* ChooseDepartment(SupportStore* lists)
{
    for (DeptRowNode* d = lists->deptList.first; d; d = d->next)
        if (d->isnotactive == 0) return d;
    return lists->deptList.first;
}

// The list order differs from the stored numbers: methods 0, 2, 1 sit at indexes 0, 1, 2. Any
// other stored value also lands on index 2, so it comes back from MethodOfSecurityIndex as 1.
int SecurityIndexOfMethod(int32_t method)
{
    return method == 0 ? 0 : method == 2 ? 1 : 2;
}

// Inverse of SecurityIndexOfMethod for indexes 0 to 2; the two must be changed together, or Finish
// would store another method than the one shown.
int MethodOfSecurityIndex(int index)
{
    return index == 0 ? 0 : index == 1 ? 2 : 1;
}

// The permission columns of a new agent by role: 0 administrator, 1 works on
// requests, 2 replies only.
void FillRolePermissions(PermissionsRow* row, int role)
{
    // Each level includes the one below. Role 1 gives worker = 1 and admin = 0; role 2 gives 0 for
    // both and keeps just viewing, assigning and replying. Columns not named here are left
    // untouched, so the caller zeroes the row beforehand.
    const int32_t all = 1, worker = role <= 1 ? 1 : 0, admin = role == 0 ? 1 : 0;
    row->allowview = all;
    row->viewonlyassigned = 0;
    row->allowassign = row->allowreply = all;
    row->allownote = row->changestatus = row->changepriority = row->allowescalation = worker;
    row->addkb = row->editkb = worker;
    row->changesla = row->changedept = row->domove = row->dolink = row->dosplit = row->domerge = admin;
    row->dodelete = row->publishkb = row->deletekb = row->publishpredef = admin;
}

}  // namespace

// Looks at the first character alone: "/data/x" passes, while "data/x", an empty string and null
// do not. Whether the file can be opened shows only when the connection is tried.
int IsAbsoluteWindowsPath(const char* path)
{
    return path && path[0] == '/' ? 1 : 0;
}

// Condenses the database fields of the form into one string, so that Finish can tell by a plain
// comparison whether the loaded configuration came from the database now entered. The password is
// not part of it: a new password alone does not count as another database. The output buffer must
// hold HV_QS_SIGNATURE_SIZE bytes.
void PanelModel::FormatDatabaseSignature(char* out) const
{
    const GeneralSettingsBuffers& g = general;
    snprintf(out, HV_QS_SIGNATURE_SIZE, "%d|%s|%d|%s|%s|%s", g.dbTypeIndex, g.dbAddr, g.dbPort, g.dbUser, g.dbName,
             g.dbPath);
}

// The store on the database helvnd.cnf names.
static void PointStoreAtSettingsFile(PanelModel* m)
{
    // Uses the settings record, not the form, so whatever was typed in the wizard has no effect
    // here. Without a record the store stays where it points. Type 1 is the file database and
    // takes a path where the others take an address.
    const ServiceConfig* c = m->copy.config;
    if (!c) return;
    m->OpenStore(c->dbtype, c->dbport, c->dbuser.CStr(), c->dbpass.CStr(), c->dbname.CStr(),
                 c->dbtype == 1 ? c->dbpath.CStr() : c->dbaddr.CStr(), HV_PANEL_CONNECT_TIMEOUT_SEC);
}

// After a load: the department and a new agent in their editors, the copied flags.
static void TakeLoadedConfiguration(PanelModel* m)
{
    // Type and signature are taken from the form, so the form must describe the database that was
    // just loaded when this runs.
    m->databaseTypeAtLoad = m->general.dbTypeIndex;
    m->databaseReady = 1;
    m->FormatDatabaseSignature(m->databaseSignature);
    DeptRowNode* dept = ChooseDepartment(&m->copy.lists);
    // The lines below read the department editor, so it has to be filled first. With no department
    // in the database it is loaded from null and the default name is shown.
    m->LoadDepartmentIntoEditor(dept);
    CutInto(m->departmentName, sizeof m->departmentName, dept ? m->department.name : kDefaultDeptName);
    m->mailboxSecurityIndex = SecurityIndexOfMethod(m->department.channel.retrievemethod);
    m->mailboxWasOn = m->department.isRetrieve ? 1 : 0;
    m->LoadAgentIntoEditor(nullptr);
    // A new agent starts with no password, and one typed before the load must not linger in
    // memory.
    OPENSSL_cleanse(m->agentEditor.newPassword, sizeof m->agentEditor.newPassword);
    m->sendingServerWasSet = m->department.sendAddr[0] ? 1 : 0;
    m->agentExists = m->copy.lists.solverList.first ? 1 : 0;
}

// Resets the wizard to its first step and tries to load the configuration from the database in the
// settings file. A failed load does not stop it from opening: the editors are then filled with
// defaults, databaseReady stays 0 and the database step has to succeed before the user can go on.
void PanelModel::BeginQuickStart()
{
    if (copy.config) LoadGeneralSettings();
    // A lock still held from an earlier opening is kept, not requested again.
    if (!quickStartEditLock) {
        // Another holder (the service, another panel) usually lets go within
        // moments; Quick Start goes on without the lock after the wait.
        const uint64_t end = MillisecondClock() + HV_QS_LOCK_WAIT_MS;
        for (;;) {
            quickStartEditLock = TryLockConfigEdit();
            if (quickStartEditLock || MillisecondClock() >= end) break;
            usleep(HV_QS_LOCK_RETRY_US);
        }
    }
    PointStoreAtSettingsFile(this);
    databaseReady = 0;
    const int loadFailed = LoadSupportConfiguration();
    const int failedInTables = failedStep == 2;
    if (!loadFailed) {
        TakeLoadedConfiguration(this);
    } else {
        // The signature is recorded even though nothing was loaded. databaseReady is 0 here, so
        // the next successful database step loads the configuration and records it afresh.
        databaseTypeAtLoad = general.dbTypeIndex;
        FormatDatabaseSignature(databaseSignature);
        LoadDepartmentIntoEditor(nullptr);
        CutInto(departmentName, sizeof departmentName, kDefaultDeptName);
        mailboxSecurityIndex = 0;
        mailboxWasOn = 0;
        LoadAgentIntoEditor(nullptr);
        sendingServerWasSet = 0;
        agentExists = 0;
    }
    outgoingPrepared = senderFollowsUser = outgoingEdited = senderNameFollowsDepartment = 0;
    step = departmentChoice = agentRole = 0;
    databaseStepPassed = databaseStepNoted = finishSucceeded = 0;
    databaseTestRequested = mailTestRequested = testRecipientFollowsSender = 0;
    databaseMessage[0] = agentMessage[0] = finishMessage[0] = 0;
    startupChoiceUnsaved = 0;
    ResetFirewallState(&firewall);
    startWhenFinished = true;
    serviceOutcome = 0;
    restartWording = 0;
    quickStartActive = 1;
    // Comes after the resets because they empty databaseMessage. Failed step 2 is the case for
    // which DescribeDbSetupFailure supplies the wording; other failures get the general sentence.
    if (loadFailed) {
        char text[HV_QS_MESSAGE_SIZE];
        snprintf(text, sizeof text, "%s Correct the settings below and press Test and set up.",
                 failedInTables ? DescribeDbSetupFailure()
                                : "The database named in the current settings could not be read.");
        WithLogLine(databaseMessage, sizeof databaseMessage, text);
    }
}

// Writes the settings file only when the choice differs from the record. Returns 1 only when that
// write failed; 0 covers saved, unchanged and no record at all.
int PanelModel::SaveStartupChoice()
{
    ServiceConfig* c = copy.config;
    if (!c) return 0;
    const uint32_t wanted = general.showQuickStart ? 1u : 0u;
    if (c->showquickstart == wanted) return 0;
    const uint32_t before = c->showquickstart;
    c->showquickstart = wanted;
    if (SaveConfigFile(c) == 0) return 0;
    c->showquickstart = before;  // the record says what the file holds
    return 1;
}

// Closes the wizard and returns 1 if the startup choice could not be saved. The save comes before
// the unlock so that the file is written while the edit lock, if obtained, is still held.
int PanelModel::EndQuickStart()
{
    int unsaved = 0;
    if (quickStartActive) unsaved = SaveStartupChoice();
    UnlockConfigEdit(quickStartEditLock);
    quickStartEditLock = nullptr;
    // The database step may have pointed the store at a database that was only tried out. After a
    // successful Finish the settings were saved from the same form, so the store can stay where it
    // is.
    if (!finishSucceeded) PointStoreAtSettingsFile(this);
    OPENSSL_cleanse(agentEditor.newPassword, sizeof agentEditor.newPassword);
    OPENSSL_cleanse(general.dbPass, sizeof general.dbPass);
    OPENSSL_cleanse(department.retrievePassword, sizeof department.retrievePassword);
    OPENSSL_cleanse(department.sendPassword, sizeof department.sendPassword);
    department.mailboxTestResult[0] = 0;
    department.sendTestResult[0] = 0;
    mailTestRequested = 0;
    firewall.checkState = 0;
    quickStartActive = 0;
    quickStartShown = 0;
    return unsaved;
}

// Connects to the database typed in the form, creates or completes its tables and, if no
// configuration is loaded yet, loads it. It serves both the Test button and the start of Finish;
// databaseStepPassed tells the caller the outcome, with the text in databaseMessage.
void PanelModel::QuickStartSetUpDatabase()
{
    GeneralSettingsBuffers& g = general;
    databaseStepNoted = 0;
    // The form counts from 0 and the store from 1: index 0, the file database, becomes type 1.
    const uint32_t backEnd = (uint32_t)g.dbTypeIndex + 1;
    // Checked before OpenStore, so a relative path leaves the store as it was.
    if (g.dbTypeIndex == 0 && !IsAbsoluteWindowsPath(g.dbPath)) {
        databaseStepPassed = 0;
        snprintf(databaseMessage, sizeof databaseMessage,
                 "Enter the full path to the database file, for example /var/lib/helvane/support/%s.", "helvn.db");
        return;
    }
    OpenStore(backEnd, (uint32_t)g.dbPort, g.dbUser, g.dbPass, g.dbName, g.dbTypeIndex == 0 ? g.dbPath : g.dbAddr,
              HV_PANEL_CONNECT_TIMEOUT_SEC);
    if (ConnectDatabase() != 0) {
        databaseStepPassed = 0;
        snprintf(databaseMessage, sizeof databaseMessage, "Could not connect. Check the %s and try again.",
                 g.dbTypeIndex == 0 ? "file path (the folder must exist and be writable)"
                                    : "address, port, user name and password");
        return;
    }
    int32_t created = 0;
    if (SetUpDatabaseTables(&created) != 0) {
        databaseStepPassed = 0;
        // The extra hint depends on what failed: missing tables point to the right to create them,
        // wrong columns to the right to change them, and other problems get no hint.
        const int kind = GetDbSetupReport()->problemKind;
        char text[512];
        snprintf(text, sizeof text, "%s%s", DescribeDbSetupFailure(),
                 kind == HV_SETUP_TABLE_MISSING ? " The account may not have permission to create tables."
                 : kind == HV_SETUP_COLUMNS     ? " The account may not have permission to change tables."
                                                : "");
        WithLogLine(databaseMessage, sizeof databaseMessage, text);
        return;
    }
    // Passed is set before the index note is looked at, so trouble with indexes is reported but
    // does not block the step. The load further down can still take it back.
    databaseStepPassed = 1;
    const char* note = GetDbSetupReport()->indexNote;
    if (note[0]) {
        databaseStepNoted = 1;
        char count[64];
        if (created > 0)
            snprintf(count, sizeof count, "Created %d table%s.", created, created == 1 ? "" : "s");
        else
            snprintf(count, sizeof count, "The tables are already set up.");
        snprintf(databaseMessage, sizeof databaseMessage, "Connected. %s %s Press Test and set up again to retry.",
                 count, note);
    } else if (created > 0) {
        snprintf(databaseMessage, sizeof databaseMessage, "Connected. Created %d table%s - the database is ready.",
                 created, created == 1 ? "" : "s");
    } else {
        snprintf(databaseMessage, sizeof databaseMessage, "Connected. The database is already set up and ready.");
    }
    // With a configuration already loaded, a repeated test must not reload the editors, as that
    // would discard what the user has typed since. If the database was changed meanwhile, Finish
    // notices by the signature.
    if (databaseReady) return;
    if (LoadSupportConfiguration() != 0) {
        databaseStepPassed = 0;
        WithLogLine(databaseMessage, sizeof databaseMessage, failedStep == 2 ? DescribeDbSetupFailure() : kLoadFailed);
        return;
    }
    TakeLoadedConfiguration(this);
    // The load has just replaced the department editor, so marks describing its earlier outgoing
    // fields no longer apply.
    outgoingPrepared = senderFollowsUser = outgoingEdited = senderNameFollowsDepartment = 0;
}

// Fills blank outgoing fields from the mailbox settings and notes which of them should follow
// another field. Values already present are kept.
void PanelModel::PrepareMailStep()
{
    DepartmentEditor& d = department;
    // Must come before the sender address, which is derived from this user. A mailbox user
    // containing '@' ends up as both sending user and sender address; a plain "support" becomes
    // the user only and the sender stays blank.
    if (!d.sendUser[0] && d.retrieveUser[0]) CutInto(d.sendUser, sizeof d.sendUser, d.retrieveUser);
    if (!d.sendEmail[0]) {
        senderFollowsUser = 1;
        if (strchr(d.sendUser, '@')) CutInto(d.sendEmail, sizeof d.sendEmail, d.sendUser);
    } else {
        senderFollowsUser = strcmp(d.sendEmail, d.sendUser) == 0 ? 1 : 0;
    }
    // An empty recipient counts as following the sender, as does one equal to it; a different one
    // was chosen separately and is left alone.
    testRecipientFollowsSender = !d.testRecipient[0] || strcmp(d.testRecipient, d.sendEmail) == 0 ? 1 : 0;
    // Port 25 is the standard SMTP port; it replaces zero and negative values only.
    if (d.sendPort <= 0) d.sendPort = 25;
    if (!d.sendName[0]) senderNameFollowsDepartment = 1;
    outgoingPrepared = 1;
}

// Returns 1 while the current step may not be left. Steps without a case, such as 0 and 4, have no
// gate. It also changes state: on step 7 it rewrites agentMessage with each call.
int PanelModel::QuickStartStepBlocked()
{
    const GeneralSettingsBuffers& g = general;
    const DepartmentEditor& d = department;
    int32_t badPort = 0;
    switch (step) {
    case 1:
        if (g.dbTypeIndex == 0 && !IsAbsoluteWindowsPath(g.dbPath)) return 1;
        // Asks whether a configuration is loaded, not whether the last test passed.
        return databaseReady ? 0 : 1;
    case 2:
        if (!g.httpsOn && !g.httpOn) return 1;
        return ValidateWebPorts(&badPort) != 0 ? 1 : 0;
    case 3: return departmentChoice == 1 && !d.name[0] ? 1 : 0;
    // Mailbox fields matter only when retrieval is on; switched off, they may stay empty.
    case 5: return d.isRetrieve && (!d.retrieveAddr[0] || !d.retrieveUser[0]) ? 1 : 0;
    // An empty server means no outgoing mail is set up here and passes; a server needs a sender
    // address.
    case 6: return d.sendAddr[0] && !d.sendEmail[0] ? 1 : 0;
    case 7: {
        const AgentEditor& a = agentEditor;
        const char* why = nullptr;
        // Three empty fields mean "add no agent", which is allowed only if one exists. As soon as
        // one is filled, both email and password are needed: a first name alone brings up the
        // request for the sign-in email.
        if (!a.loginEmail[0] && !a.newPassword[0] && !a.firstName[0]) {
            if (!agentExists) why = "No agent account exists yet - enter a sign-in email and a password to continue.";
        } else if (!a.loginEmail[0]) {
            why = "Enter the sign-in email address for this account.";
        } else if (!a.newPassword[0]) {
            why = "Enter a password - an agent with no password cannot sign in.";
        }
        snprintf(agentMessage, sizeof agentMessage, "%s", why ? why : "");
        return why ? 1 : 0;
    }
    case 8:
        // The firewall check must have come back to state 0 before the last step can be finished,
        // and the ports are validated once more.
        if (firewall.checkState != 0) return 1;
        if (!g.httpsOn && !g.httpOn) return 1;
        return ValidateWebPorts(&badPort) != 0 ? 1 : 0;
    default: return 0;
    }
}

// Compares the web ports in the form with those the firewall findings were made for, and drops the
// findings when they differ. With unchanged ports it does nothing, so it can be called repeatedly.
void PanelModel::NoteWebPortsForFirewall()
{
    // Zeroed because all three slots are copied below even if fewer are in use.
    int32_t ports[3] = {0, 0, 0}, kinds[3] = {0, 0, 0};
    const int32_t count = CollectWebPorts(ports, kinds);
    FirewallFindings& f = firewall.findings;
    bool same = count == f.portCount;
    for (int i = 0; same && i < count; i++) same = ports[i] == f.ports[i] && kinds[i] == f.kinds[i];
    if (same) return;
    f.portCount = count;
    memcpy(f.ports, ports, sizeof f.ports);
    memcpy(f.kinds, kinds, sizeof f.kinds);
    f.resultsValid = 0;
    ClearFirewallResults(&firewall);
    // Requests a new check only from the idle state; one already under way keeps its state.
    if (firewall.checkState == 0) firewall.checkState = 1;
}

// Finish's department re-targeting after the database changed under the
// wizard: the typed department goes onto the new database's first department.
static void RetargetDepartment(PanelModel* m)
{
    DepartmentEditor& d = m->department;
    DeptRowNode* dept = ChooseDepartment(&m->copy.lists);
    // A new database without departments leaves the editor as typed.
    if (!dept) return;
    // From here on the editor stands for an existing row: the identity, creation date and order
    // come from that row, while the typed contents remain.
    d.isNew = 0;
    d.dept.deptid = dept->deptid;
    d.dept.adddate = dept->adddate;
    d.dept.displayorder = dept->displayorder;
    d.isFirstDepartment = m->copy.lists.deptList.first == dept ? 1 : 0;
    if (m->departmentChoice == 0) CutInto(m->departmentName, sizeof m->departmentName, dept->deptname.CStr());
    const char* shownName = m->departmentChoice == 1 ? d.name : m->departmentName;
    if (m->senderNameFollowsDepartment) CutInto(d.sendName, sizeof d.sendName, shownName);
    const ChannelEmailRow* ch = FindEmailChannelOfDept(&m->copy.lists, dept->deptid);
    // The strings are freed before the row is cleared, since clearing first would lose hold of
    // them.
    FreeChannelEmailRowStrings(&d.channel);
    ClearChannelEmailRow(&d.channel);
    if (ch) {
        CopyChannelEmailRow(&d.channel, ch);
        // Outgoing settings the user has edited win over those of the new database; unedited ones
        // are replaced as a set.
        if (!m->outgoingEdited) {
            d.isSend = ch->issend;
            CutInto(d.sendEmail, sizeof d.sendEmail, ch->sendemail.CStr());
            CutInto(d.sendName, sizeof d.sendName, ch->sendname.CStr());
            // A stored method outside 0 to 2 is shown as 0.
            d.sendMethod = ch->sendmethod >= 0 && ch->sendmethod <= 2 ? ch->sendmethod : 0;
            CutInto(d.sendAddr, sizeof d.sendAddr, ch->sendaddr.CStr());
            d.sendPort = ch->sendport;
            CutInto(d.sendUser, sizeof d.sendUser, ch->senduser.CStr());
            // The buffer may hold a password entered or loaded for a different sending server, so
            // it must not be carried over to this one.
            OPENSSL_cleanse(d.sendPassword, sizeof d.sendPassword);
            // Decided from the stored name, before the next line fills a blank one; in the other
            // order the name would never be marked as following the department.
            m->senderNameFollowsDepartment = d.sendName[0] ? 0 : 1;
            if (!d.sendName[0]) CutInto(d.sendName, sizeof d.sendName, shownName);
        }
    } else {
        // The department has no email channel yet, so a new one gets a temporary id, which the
        // save can replace with a real one.
        d.channel.emailchid = m->TakeTempId();
        d.channel.adddate = WallClockNow();
    }
    d.channel.deptid = dept->deptid;
}

// Saves everything in a fixed order: database check, settings file, reload if the database
// changed, department, agent, then one save of all support-system changes. Each failure ends the
// run with finishSucceeded at 0 and a message saying what was and was not saved, and Finish can be
// pressed again.
void PanelModel::FinishQuickStart()
{
    finishSucceeded = 0;
    finishMessage[0] = 0;

    // Run again even if the step passed earlier, since the form may have changed or the server
    // gone away. Nothing has been written to the settings file at this point.
    QuickStartSetUpDatabase();
    if (!databaseStepPassed) {
        const char* text = databaseMessage;
        const char* lineEnd = strchr(text, '\n');
        // Splits the message at its line break so that the advice follows the sentence and the log
        // stays last: "Could not connect.\nLog: x" becomes "Nothing was saved. Could not connect.
        // Go Back ... correct it.\nLog: x". The tail brings its own line break.
        const int first = lineEnd ? (int)(lineEnd - text) : (int)strlen(text);
        snprintf(finishMessage, sizeof finishMessage,
                 "Nothing was saved. %.*s Go Back to the Database step and correct it.%s", first, text,
                 lineEnd ? lineEnd : "");
        // The database step has opened the typed database; as the settings were not saved, the
        // store returns to the one they name.
        PointStoreAtSettingsFile(this);
        return;
    }

    if (!copy.config || SaveGeneralSettings() != 0) {
        // Nothing else is written when the settings file is not: the service
        // would read a database other than the one the changes went to.
        const char* file = copy.config ? copy.config->cnfpath.CStr() : "helvnd.cnf";
        // errno separates a damaged file, which must be restored or removed, from one that could
        // not be written and may work on a second try.
        if (copy.config && errno == HV_CNF_DAMAGED_ERRNO)
            snprintf(finishMessage, sizeof finishMessage,
                     "The settings file %s is damaged and is not saved over, so nothing else was saved - restore it "
                     "from helvnd.cnf.bak or remove it, then open the control panel again.",
                     file);
        else
            snprintf(finishMessage, sizeof finishMessage,
                     "The settings file %s could not be written, so nothing else was saved - check that the data "
                     "folder is writable and press Finish setup again.",
                     file);
        PointStoreAtSettingsFile(this);
        return;
    }

    char signature[HV_QS_SIGNATURE_SIZE];
    FormatDatabaseSignature(signature);
    // If the database step has just loaded the configuration itself, the signature already matches
    // and there is no second load. Otherwise the lists still hold rows and ids of the earlier
    // database and must be replaced before anything is stored.
    if (strcmp(signature, databaseSignature) != 0) {
        const int failed = LoadSupportConfiguration();
        databaseReady = failed ? 0 : 1;
        databaseTypeAtLoad = general.dbTypeIndex;
        if (!failed) {
            // Recorded only after a successful load. After a failed one databaseReady is 0, which
            // makes the next Finish load again in its database step.
            memcpy(databaseSignature, signature, sizeof signature);
            RetargetDepartment(this);
        }
    }

    if (!databaseReady) {
        if (failedStep == 2) {
            char text[HV_QS_MESSAGE_SIZE];
            snprintf(text, sizeof text,
                     "Your settings file was saved, but no support-system changes were written. %s Check the "
                     "database settings and run Quick Start again.",
                     DescribeDbSetupFailure());
            WithLogLine(finishMessage, sizeof finishMessage, text);
        } else {
            WithLogLine(finishMessage, sizeof finishMessage,
                        "Your settings file was saved, but the database could not be read, so no support-system "
                        "changes were written. Check the database settings and run Quick Start again.");
        }
        return;
    }

    DepartmentEditor& d = department;
    SupportStore* lists = &copy.lists;
    d.retrieveMethod = MethodOfSecurityIndex(mailboxSecurityIndex);
    // Without edits the stored sending switch stays as it is; after edits, an empty server turns
    // sending off.
    if (outgoingEdited) d.isSend = d.sendAddr[0] ? 1 : 0;
    // Choice 0 keeps the existing department, so its stored name and description go back into the
    // editor and text typed for the other choice is not saved over them.
    if (departmentChoice == 0) {
        if (DeptRow* stored = FindCachedDepartment(lists, d.dept.deptid)) {
            CutInto(d.name, sizeof d.name, stored->deptname.CStr());
            CutInto(d.description, sizeof d.description, stored->deptdesc.CStr());
        }
    }
    // Retrieval needs a default priority that exists in this database. A valid one is kept;
    // otherwise the first active one of weight 20 is taken, then the first active one. If all are
    // inactive, the id stays unchanged.
    if (d.isRetrieve) {
        bool named = false;
        for (const PriorityRowNode* p = lists->priorityList.first; p && !named; p = p->next)
            named = p->priorityid == d.defaultPriorityId;
        if (!named) {
            const PriorityRowNode* chosen = nullptr;
            for (const PriorityRowNode* p = lists->priorityList.first; p && !chosen; p = p->next)
                if (!p->isnotactive && p->weight == 20) chosen = p;
            for (const PriorityRowNode* p = lists->priorityList.first; p && !chosen; p = p->next)
                if (!p->isnotactive) chosen = p;
            if (chosen) d.defaultPriorityId = chosen->priorityid;
        }
    }
    if (StoreDepartmentFromEditor() != 0) {
        // A refused seal stored nothing of the department: saving the rest
        // would leave the agent without the department he was made for.
        snprintf(finishMessage, sizeof finishMessage,
                 "The settings file was saved, but the department could not be saved. %s No support-system changes "
                 "were written; press Finish setup to try again.",
                 d.storeMessage);
        return;
    }

    AgentEditor& a = agentEditor;
    // Both fields are needed to add an agent; with either one empty, Finish goes on without one.
    const bool addAgent = a.loginEmail[0] && a.newPassword[0];
    if (addAgent) {
        LoadPermissionIntoEditor(nullptr);
        permissionEditor.row.deptid = d.dept.deptid;
        PermissionsRow role;
        // Columns that FillRolePermissions does not set are thus 0, meaning not granted.
        memset(&role, 0, sizeof role);
        FillRolePermissions(&role, agentRole);
        LoadPermissionControls(&permissionEditor, &role);
        // The permission row, tied to this department, is stored before the agent so that it is in
        // place when the agent is.
        StorePermissionFromEditor();
        a.allowPasswordChange = true;
        a.notifyByEmail = true;
        a.showProgressCard = true;
        // Here 0 means failure, the opposite of StoreDepartmentFromEditor and the save calls.
        if (StoreAgentFromEditor() == 0) {
            // The password could not be hashed and is wiped; the permission
            // row made above goes too, so that the next Finish adds one.
            FreeAgentWorkingLists(&a);
            snprintf(finishMessage, sizeof finishMessage,
                     "The settings file was saved, but the agent could not be saved. %s No support-system changes "
                     "were written; press Finish setup to try again.",
                     a.message);
            return;
        }
    }

    // The rows this Finish wrote, found again after the save: a failed save
    // leaves them with the real ids they got, and the editors must follow so
    // that the next Finish updates them instead of adding new ones.
    DeptRowNode* deptRow = nullptr;
    // The lookup must happen before the save, while the ids in the editors still match the rows.
    // The node pointers are kept because the ids themselves may change.
    for (DeptRowNode* n = lists->deptList.first; n && !deptRow; n = n->next)
        if (n->deptid == d.dept.deptid) deptRow = n;
    ChannelEmailRowNode* channelRow = nullptr;
    for (ChannelEmailRowNode* n = lists->channelEmailList.first; n && !channelRow; n = n->next)
        if (n->emailchid == d.channel.emailchid) channelRow = n;
    SolverRowNode* agentRow = nullptr;
    if (addAgent)
        for (SolverRowNode* n = lists->solverList.first; n && !agentRow; n = n->next)
            if (n->sid == a.agent.sid) agentRow = n;

    if (SaveSupportConfiguration() != 0) {
        if (deptRow) d.dept.deptid = deptRow->deptid;
        if (channelRow) {
            d.channel.emailchid = channelRow->emailchid;
            d.channel.deptid = channelRow->deptid;
        }
        // The password is kept on this path, so the next Finish still includes the agent.
        if (agentRow) a.agent.sid = agentRow->sid;
        if (failedStep == 2) {
            char text[HV_QS_MESSAGE_SIZE];
            snprintf(text, sizeof text, "The settings file was saved. %s Press Finish setup to try again.",
                     DescribeDbSetupFailure());
            WithLogLine(finishMessage, sizeof finishMessage, text);
        } else {
            WithLogLine(finishMessage, sizeof finishMessage,
                        "The settings file was saved, but the support-system settings could not be saved - nothing "
                        "was changed in the open window; press Finish setup to try again.");
        }
        return;
    }
    snprintf(finishMessage, sizeof finishMessage, "Everything was saved.");
    // Tells EndQuickStart to leave the store on this database.
    finishSucceeded = 1;
    // Besides removing the secret, the empty password makes addAgent false, so a further Finish
    // does not store the same agent again.
    OPENSSL_cleanse(a.newPassword, sizeof a.newPassword);
}

// Applies the firewall rules, then starts or restarts the service as its state allows.
// serviceOutcome records the branch: 0 start not wanted, 1 start, 2 restart, 3 stop failed, 4 not
// installed, 5 state unknown, 6 any other state. Only 1 and 2 set restartPending; the start itself
// is not issued here.
void PanelModel::BeginServiceRestart(int serviceRunning, int* pendingAction, int* actionOutcome,
                                     FirewallProvider* provider, int (*queryState)(int* exists), int (*stop)(void))
{
    // Done first and in every case, even if the service is absent or is not to be started.
    ApplyFirewallRules(&firewall, provider);
    // -1 means the query gave no answer; the earlier finding is then kept.
    int exists = -1;
    const int state = queryState(&exists);
    if (exists >= 0) firewall.findings.serviceInstalled = exists;
    // If the state cannot be read, the caller's own knowledge decides whether the wording speaks
    // of a restart.
    restartWording = state < 0 ? (serviceRunning == 1) : (state == HV_SERVICE_RUNNING);
    // The order of the tests matters: a missing service is reported even when no start was wanted,
    // and an unreadable state only when one was.
    if (exists == 0) {
        serviceOutcome = 4;
    } else if (!startWhenFinished) {
        serviceOutcome = 0;
    } else if (state < 0) {
        serviceOutcome = 5;
    } else if (state == HV_SERVICE_RUNNING || state == HV_SERVICE_STOPPED || state == HV_SERVICE_STOP_PENDING) {
        if (state == HV_SERVICE_RUNNING) {
            // Only a running service is told to stop. If that fails, the return leaves
            // restartPending and the caller's values as they were.
            if (stop() != 0) {
                serviceOutcome = 3;
                return;
            }
            serviceOutcome = 2;
            *pendingAction = 2;
        } else {
            serviceOutcome = 1;
        }
        *actionOutcome = 0;
        restartGaveUp = 0;
        // -1 marks the times and last state as not yet set, so values from an earlier restart are
        // not carried into this one.
        restartStartTime = -1;
        restartLastPoll = -1;
        restartLastState = -1;
        restartPending = 1;
    } else {
        serviceOutcome = 6;
    }
}
