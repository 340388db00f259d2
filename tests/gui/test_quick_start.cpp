// Quick Start: the model on SQLite files and the private MariaDB (roles,
// step gates, every way Finish ends, a failed save repeated, the service
// outcomes through stand-ins), and the wizard driven in the panel harness
// (type switch ports, skipping, the summary's service lines, the start-up
// choice, the lock held elsewhere).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"
#include "guisource/panel/hv_main_window.h"
#include "guisource/panelcore/hv_firewall_check.h"
#include "guisource/panelcore/hv_firewall_state.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "guisource/panelcore/hv_service_control.h"
#include "platform/hv_clock.h"
#include "platform/hv_named_objects.h"
#include "tests/gui/hv_off_firewall.h"
#include "tests/gui/hv_panel_harness.h"
#include "tests/support/hv_fault_backend.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_mariadb_server.h"
#include "tests/support/hv_smtp_sink.h"
#include "tests/support/hv_web_test_client.h"

namespace {

// One answer of a query on a SQLite file ("" when there is no row).
std::string Query(const std::string& file, const std::string& sql)
{
    // Opened read-only, so a missing file is not created by asking about it. A failed open,
    // prepare or step gives "" just as an empty result does, which lets a test tell a missing
    // table ("") from an empty one (COUNT(*) gives "0"). One row is read. Its columns are joined
    // by commas and a NULL counts as empty text, so an empty address beside a 0 comes back as
    // ",0".
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(st); i++) {
                const unsigned char* t = sqlite3_column_text(st, i);
                if (i) out += ",";
                out += t ? (const char*)t : "";
            }
        }
        // Finalized before the close, because SQLite refuses to close a connection that still has
        // a statement open. After a failed prepare st is null, and finalizing null does nothing.
        sqlite3_finalize(st);
    }
    // Also reached when the open failed: SQLite usually hands out a handle even then, and it has
    // to be closed all the same.
    sqlite3_close(db);
    return out;
}

void Exec(const std::string& file, const std::string& sql)
{
    // Unlike Query, this open creates a missing file, which the "noagent.db" test needs. The text
    // may hold several statements parted by semicolons. A failed ASSERT here leaves this helper
    // and marks the test as failed, but the calling test runs on.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

void Put(char* field, size_t size, const char* text)
{
    // Text too long for the field is cut at size - 1 characters and the field still ends in a zero
    // byte.
    snprintf(field, size, "%s", text);
}
// The field must be the char array itself: with a pointer, sizeof would give the pointer's size
// and cut the text to a few characters.
#define PUT(field, text) Put(field, sizeof field, text)

// The sealing refuses the one typed password named here; the hash refuses
// every password while set.
std::string g_sealRefused;
bool g_hashFails = false;
// The linker's --wrap option sends calls of SealSecret(TextBuffer*) to the __wrap_ function and
// keeps the genuine one reachable as __real_. The names carry the mangled C++ symbol and extern
// "C" keeps them exactly as spelled, so a change to that function's name or parameters needs the
// same change here and in the wrap option.
extern "C" int __real__Z10SealSecretP10TextBuffer(TextBuffer* buffer);
extern "C" int __wrap__Z10SealSecretP10TextBuffer(TextBuffer* buffer)
{
    // A result of 1 stands for a refused seal. The buffer still holds the typed text at this
    // point, so one password can be picked out while others go on to the genuine function. With
    // g_sealRefused empty nothing is refused.
    if (!g_sealRefused.empty() && buffer && buffer->Length() > 0 && g_sealRefused == buffer->CStr()) return 1;
    return __real__Z10SealSecretP10TextBuffer(buffer);
}
extern "C" int __real__Z14HashPasswordToPKviPc(const void* password, int length, char* digest);
// Wrapped in the same way as SealSecret, with the symbol of HashPasswordTo(const void*, int,
// char*). Here 0 is the failure result, and the digest buffer is left untouched.
extern "C" int __wrap__Z14HashPasswordToPKviPc(const void* password, int length, char* digest)
{
    if (g_hashFails) return 0;
    return __real__Z14HashPasswordToPKviPc(password, length, digest);
}

// Fixture that gives each test a started panel in a folder of its own, together with helpers that
// fill in the wizard's fields. Model tests call the Quick Start's methods directly; wizard tests
// draw frames and click. Both work on the same model through m, so a test may set a field directly
// and then look at what the next frame shows.
class QuickStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetPanelFirewallProviderForTest(&firewall);
        // When the start fails, SetUp returns here with m still null. The test body is then
        // skipped but TearDown runs, hence its check of m.
        ASSERT_EQ(h.Start(PanelHarness::Options{}), 0) << h.Error();
        m = &h.session()->model;
        c = &h.session()->config;
    }
    void TearDown() override
    {
        // Has to come before h.Stop(), since m points into the session that the harness holds. A
        // test that stopped at a failed ASSERT may leave the Quick Start open, and this ends it.
        if (m && m->quickStartActive) m->EndQuickStart();
        h.Stop();
        SetPanelFirewallProviderForTest(nullptr);
        SetPanelServiceOps(nullptr);
    }
    std::string File(const char* name) const { return h.folder().root + "/" + name; }
    // Opens the Quick Start on the settings file's database, then names file.
    void BeginOn(const std::string& file)
    {
        // The order matters: beginning loads the stored settings into the model, and the path is
        // changed afterwards. Finish then meets a database other than the one the fields were
        // loaded from and has to set it up itself.
        m->BeginQuickStart();
        PUT(m->general.dbPath, file.c_str());
    }
    void TypeAgent(const char* email, const char* password)
    {
        PUT(m->agentEditor.firstName, "Ada");
        PUT(m->agentEditor.loginEmail, email);
        PUT(m->agentEditor.newPassword, password);
    }
    // A department "Sales" with an outgoing mail server and password, and the agent Ada.
    void FillSalesWithMailAndAgent()
    {
        // Choice 1 is "Update the department name and description", so the name typed here
        // replaces that of the loaded department.
        m->departmentChoice = 1;
        PUT(m->department.name, "Sales");
        PUT(m->department.sendAddr, "smtp.example.test");
        PUT(m->department.sendEmail, "desk@example.test");
        PUT(m->department.sendPassword, "Send-Secret");
        // Typing into the wizard's server field sets this flag. The fields are filled directly
        // here, so it is set by hand to mark the outgoing mail as changed.
        m->outgoingEdited = 1;
        TypeAgent("ada@example.test", "pw-68");
    }
    // Creates the tables of file through the model, then leaves the store
    // on the settings file's database again.
    void MakeDatabase(const std::string& file)
    {
        // Type 1 is the built-in file database, with the path given where the server types take an
        // address. Opening the store, connecting and creating the tables build on one another and
        // stay in this order.
        ASSERT_EQ(m->OpenStore(1, 0, "", "", "", file.c_str(), 29), 0);
        ASSERT_EQ(m->ConnectDatabase(), 0);
        int32_t created = 0;
        ASSERT_EQ(m->SetUpDatabaseTables(&created), 0);
    }
    // Press and release only: the frame the button's text is drawn in, before
    // the work it asked for runs in the next one.
    void PressAndRelease(const char* label)
    {
        // The button's place is taken from the last drawn frame, so the page must have been drawn
        // before. h.Click() would not do for this: it runs on through the work, and the passing
        // "Connecting ..." text would be gone by the time it returns.
        const UiProbeItem* item = h.FindItem(label);
        ASSERT_NE(item, nullptr) << label;
        h.ui().MoveMouse((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
        h.ui().SetMouseButton(0, true);
        h.Frame();
        h.ui().SetMouseButton(0, false);
        h.Frame();
    }
    // The wizard open and drawn on step.
    void OpenWizardAt(int step)
    {
        // Setting the flag asks for the window, and the frames after it let the wizard open and
        // load its data. The step is then set directly, which passes by the gates of the steps
        // before it, so a test can start on a late page without filling in the earlier ones.
        m->quickStartShown = 1;
        h.Frames(3);
        ASSERT_EQ(m->quickStartActive, 1);
        m->step = step;
        h.Frames(2);
    }

    // Declared before h, so it is destroyed after it and outlives the panel that uses it.
    OffFirewall firewall;
    PanelHarness h;
    // Both point into the session held by h and are valid from a successful SetUp until h.Stop().
    PanelModel* m = nullptr;
    ServiceConfig* c = nullptr;
};

// ---- the model ----

TEST_F(QuickStart, RolesGiveTheirPermissionColumnsAndNoAgentWithoutEmail)
{
    // The order of the columns is the order of the digits in the expected strings. Role 0 has
    // everything but viewonlyassigned. Role 1 keeps the columns up to editkb, again without
    // viewonlyassigned, and gets 0 from changesla on. Role 2 has allowview, allowassign and
    // allowreply alone.
    static const char kColumns[] =
        "allowview, viewonlyassigned, allowassign, allowreply, allownote, changestatus, changepriority, "
        "allowescalation, addkb, editkb, changesla, changedept, domove, dolink, dosplit, domerge, dodelete, "
        "publishkb, deletekb, publishpredef";
    struct Case {
        int role;
        const char* expected;
    } cases[] = {
        {0, "1,0,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1"},
        {1, "1,0,1,1,1,1,1,1,1,1,0,0,0,0,0,0,0,0,0,0"},
        {2, "1,0,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.role);
        // A database of its own for each role, so that the count of one permission row below is
        // not disturbed by the agent of the role before.
        const std::string file = File(("role" + std::to_string(k.role) + ".db").c_str());
        BeginOn(file);
        TypeAgent("ada@example.test", "pw-68");
        m->agentRole = k.role;
        m->FinishQuickStart();
        ASSERT_EQ(m->finishSucceeded, 1) << m->finishMessage;
        EXPECT_STREQ(m->finishMessage, "Everything was saved.");
        // A successful Finish empties the typed password, so a further Finish would need it typed
        // again.
        EXPECT_EQ(m->agentEditor.newPassword[0], 0);
        EXPECT_EQ(Query(file, std::string("SELECT ") + kColumns +
                                  " FROM helvn_s_permissions p JOIN helvn_s_solver s "
                                  "ON s.sid = p.sid WHERE s.loginemail = "
                                  "'ada@example.test'"),
                  k.expected);
        EXPECT_EQ(Query(file, "SELECT COUNT(*) FROM helvn_s_permissions"), "1");
        m->EndQuickStart();
    }
    // No e-mail and no password: no agent, no permission row. The file has a
    // table in an index's place: the set-up carries a note, which does not
    // stop Finish.
    const std::string file = File("noagent.db");
    // SQLite keeps tables and indexes in one set of names. This table therefore makes the creation
    // of the index of the same name fail, while the creation of the tables goes through. The Exec
    // also creates the file.
    Exec(file, "CREATE TABLE helvn_ix_message_qid (x INTEGER);");
    BeginOn(file);
    // A first name alone would be held back by the gate of the agent step. FinishQuickStart is
    // called directly here and takes the missing e-mail and password as "no agent".
    PUT(m->agentEditor.firstName, "Ada");
    m->FinishQuickStart();
    ASSERT_EQ(m->finishSucceeded, 1) << m->finishMessage;
    EXPECT_EQ(Query(file, "SELECT COUNT(*) FROM helvn_s_solver"), "0");
    EXPECT_EQ(Query(file, "SELECT COUNT(*) FROM helvn_s_permissions"), "0");
    // The table put there beforehand is not among the 67 counted as created. The failed index is
    // noted in the message and the step still counts as done.
    EXPECT_EQ(m->databaseStepNoted, 1);
    EXPECT_EQ(std::string(m->databaseMessage),
              "Connected. Created 67 tables. The index helvn_ix_message_qid on the table helvn_s_message could not be "
              "created - the support system works, but lists that use it load more slowly. Press Test and set up "
              "again to retry.");
}

TEST_F(QuickStart, StepGates)
{
    m->BeginQuickStart();
    ASSERT_EQ(m->databaseReady, 1) << m->databaseMessage;
    // The cases run in this order on one model and each changes just a few fields, so later ones
    // build on what earlier ones left: "firewall checked" relies on the port set by "firewall
    // check pending". Moving or removing a case can change the result of those after it. A null
    // agentMessage means that the text is not compared.
    struct Case {
        const char* name;
        int step;
        std::function<void(PanelModel*)> set;
        int blocked;
        const char* agentMessage;
    } cases[] = {
        {"relative path", 1, [](PanelModel* p) { PUT(p->general.dbPath, "helvn.db"); }, 1, nullptr},
        {"empty path", 1, [](PanelModel* p) { p->general.dbPath[0] = 0; }, 1, nullptr},
        {"full path, loaded", 1, [this](PanelModel* p) { PUT(p->general.dbPath, c->dbpath.CStr()); }, 0, nullptr},
        {"no web interface", 2,
         [](PanelModel* p) {
             // With both interfaces off nobody could reach the support system from a browser, so
             // the step holds Next back.
             p->general.httpOn = false;
             p->general.httpsOn = false;
         },
         1, nullptr},
        {"one port for both", 2,
         [](PanelModel* p) {
             // Port 8080 would do for either interface alone. What blocks here is that the two
             // would have to listen on the same one.
             p->general.httpOn = p->general.httpsOn = true;
             p->general.httpPort = p->general.httpsPort = 8080;
         },
         1, nullptr},
        {"port out of range", 2,
         [](PanelModel* p) {
             // 70000 lies above 65535, the highest TCP port. HTTPS is turned off so that the clash
             // of the case before no longer plays a part.
             p->general.httpOn = true;
             p->general.httpsOn = false;
             p->general.httpPort = 70000;
         },
         1, nullptr},
        {"update with an empty name", 3,
         [](PanelModel* p) {
             p->departmentChoice = 1;
             p->department.name[0] = 0;
         },
         1, nullptr},
        {"mailbox on without a user", 5,
         [](PanelModel* p) {
             // The server address is filled in so that the missing user name is what blocks the
             // step.
             p->department.isRetrieve = 1;
             PUT(p->department.retrieveAddr, "imap.example.test");
             p->department.retrieveUser[0] = 0;
         },
         1, nullptr},
        {"server without a sender", 6,
         [](PanelModel* p) {
             PUT(p->department.sendAddr, "smtp.example.test");
             p->department.sendEmail[0] = 0;
         },
         1, nullptr},
        {"name only", 7, [](PanelModel* p) { PUT(p->agentEditor.firstName, "Ada"); }, 1,
         "Enter the sign-in email address for this account."},
        {"e-mail only", 7,
         [](PanelModel* p) {
             // Clears the first name left by the "name only" case, so that the e-mail stands alone
             // and the message asks for the password.
             p->agentEditor.firstName[0] = 0;
             PUT(p->agentEditor.loginEmail, "ada@example.test");
         },
         1, "Enter a password - an agent with no password cannot sign in."},
        {"all empty, no agent", 7,
         [](PanelModel* p) {
             // With the e-mail gone too, the three agent fields are empty, and agentExists alone
             // decides: 0 blocks the step, while 1 in the next case lets it pass with an empty
             // message.
             p->agentEditor.loginEmail[0] = 0;
             p->agentExists = 0;
         },
         1, "No agent account exists yet - enter a sign-in email and a password to continue."},
        {"all empty, an agent exists", 7, [](PanelModel* p) { p->agentExists = 1; }, 0, ""},
        {"firewall check pending", 8,
         [](PanelModel* p) {
             // Turns HTTP back on with a usable port in place of the 70000 left by an earlier
             // case, so that the pending check (state 1) is what holds Finish back.
             p->general.httpOn = true;
             p->general.httpPort = 8081;
             p->firewall.checkState = 1;
         },
         1, nullptr},
        {"firewall checked", 8, [](PanelModel* p) { p->firewall.checkState = 0; }, 0, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        m->step = k.step;
        k.set(m);
        // The answer depends on m->step, set above. The call also writes m->agentMessage, so the
        // text may be compared only after it.
        EXPECT_EQ(m->QuickStartStepBlocked(), k.blocked);
        if (k.agentMessage) EXPECT_STREQ(m->agentMessage, k.agentMessage);
    }
    // The database step's own words for a path that is not a full one.
    PUT(m->general.dbPath, "support.db");
    m->QuickStartSetUpDatabase();
    EXPECT_EQ(m->databaseStepPassed, 0);
    EXPECT_STREQ(m->databaseMessage,
                 "Enter the full path to the database file, for example /var/lib/helvane/support/helvn.db.");
}

TEST_F(QuickStart, FinishStopsWithNothingSavedOrTheSettingsFileUnwritten)
{
    // Copied as a string, because Finish may change the record's own path and the checks below
    // need the value from before.
    const std::string settingsDb = c->dbpath.CStr();
    // An unreachable server: nothing saved, the store back on the file's database.
    m->BeginQuickStart();
    // Index 1 is the MySQL / MariaDB choice. The port was free a moment ago, so nothing is
    // expected to listen there and the connection is refused at once instead of running into a
    // time limit.
    m->general.dbTypeIndex = 1;
    PUT(m->general.dbAddr, "127.0.0.1");
    m->general.dbPort = (int32_t)hvtest::FreeLoopbackPort();
    PUT(m->general.dbUser, "nobody");
    PUT(m->general.dbName, "helvane");
    m->FinishQuickStart();
    EXPECT_EQ(m->finishSucceeded, 0);
    // rfind with start 0 finds the text only at the very beginning, so this is a "starts with"
    // check. What follows the fixed part of the message is left open.
    EXPECT_EQ(std::string(m->finishMessage)
                  .rfind("Nothing was saved. Could not connect. Check the address, port, user "
                         "name and password and try again. Go Back to the Database step and "
                         "correct it.",
                         0),
              0u)
        << m->finishMessage;
    ASSERT_NE(m->store, nullptr);
    // Type 1 is the file database again, and for it m->server holds the file's path. A failed
    // Finish must put the store back, or the open panel would go on without the database it was
    // showing.
    EXPECT_EQ(m->store->connection->GetBackEndType(), 1);
    EXPECT_EQ(std::string(m->server.CStr()), settingsDb);
    EXPECT_EQ(c->dbtype, 1u);
    m->EndQuickStart();

    // helvnd.cnf cannot be replaced (a folder stands there): the new stop.
    const std::string cnf = c->cnfpath.CStr();
    // A folder in the file's place makes the write fail whoever runs the test. Taking away write
    // permission would not stop a test run as root.
    ASSERT_EQ(rename(cnf.c_str(), (cnf + ".moved").c_str()), 0);
    ASSERT_EQ(mkdir(cnf.c_str(), 0700), 0);
    const std::string other = File("other.db");
    BeginOn(other);
    m->departmentChoice = 1;
    PUT(m->department.name, "Sales");
    TypeAgent("ada@example.test", "pw-68");
    m->FinishQuickStart();
    EXPECT_EQ(m->finishSucceeded, 0);
    EXPECT_EQ(std::string(m->finishMessage),
              "The settings file " + cnf +
                  " could not be written, so nothing else was saved - check that the data folder is writable and "
                  "press Finish setup again.");
    // The other database had been opened by then, so both the store and the record have to return
    // to the former path when the settings file cannot be written.
    EXPECT_EQ(std::string(m->server.CStr()), settingsDb);
    EXPECT_EQ(std::string(c->dbpath.CStr()), settingsDb);
    // The answer is "0" and not "", so the tables do exist in the other file. Finish sets up the
    // database first, then writes the settings file, and saves the department and the agent after
    // that. A stop at the settings file leaves the new tables without the typed data.
    EXPECT_EQ(Query(other, "SELECT COUNT(*) FROM helvn_s_dept WHERE deptname = 'Sales'"), "0");
    EXPECT_EQ(Query(other, "SELECT COUNT(*) FROM helvn_s_solver"), "0");
    // The folder goes first, because a file cannot be renamed onto a folder.
    rmdir(cnf.c_str());
    rename((cnf + ".moved").c_str(), cnf.c_str());
}

TEST_F(QuickStart, DatabaseChangedAfterLoadingTakesTheNewDepartmentAndKeepsTheTyped)
{
    const std::string second = File("second.db");
    MakeDatabase(second);
    // The departments made with the tables are switched off, which leaves 77 as the one active
    // department. Its mail row 55 has values that differ from the first database's, so the checks
    // can tell a stored value from one carried over.
    Exec(second, "UPDATE helvn_s_dept SET isnotactive = 1;"
                 "INSERT INTO helvn_s_dept (deptid, adddate, isnotactive, deptname, deptdesc, displayorder, deptflags) "
                 "VALUES (77, 1, 0, 'Second', '', 9, 0);"
                 "INSERT INTO helvn_s_channel_email (emailchid, adddate, deptid, isretrieve, retrievemethod, "
                 "defaultpriorityid, retrieveaddr, retrieveport, retrieveuser, retrievepass, issend, sendmethod, "
                 "sendemail, sendname, sendaddr, sendport, senduser, sendpass, emailchflags) VALUES (55, 1, 77, 0, 0, "
                 "0, '', 0, '', '', 1, 0, 'b@b.test', 'B desk', 'smtp.b.test', 587, 'b@b.test', '', 0);");
    const std::string deptsBefore = Query(second, "SELECT COUNT(*) FROM helvn_s_dept");
    m->BeginQuickStart();  // loaded from the settings file's database
    // What is typed from here on has to survive the change of database. Fields left alone, such as
    // the sending server, must come from department 77 and not from the department loaded first.
    m->departmentChoice = 1;
    PUT(m->department.name, "Sales");
    PUT(m->department.description, "Sales questions");
    // The list index is not the stored number: index 1 is stored as retrievemethod 2, and index 2,
    // used further down, as 1.
    m->mailboxSecurityIndex = 1;
    TypeAgent("ada@example.test", "pw-68");
    PUT(m->general.dbPath, second.c_str());
    m->FinishQuickStart();
    ASSERT_EQ(m->finishSucceeded, 1) << m->finishMessage;
    // Department 77 was renamed in place: the number of departments is the same as before and no
    // second mail row appeared. The server, sender name and switch of row 55 were not typed, so
    // they keep what was stored.
    EXPECT_EQ(Query(second, "SELECT deptname, deptdesc FROM helvn_s_dept WHERE deptid = 77"), "Sales,Sales questions");
    EXPECT_EQ(Query(second, "SELECT COUNT(*) FROM helvn_s_dept"), deptsBefore);
    EXPECT_EQ(Query(second, "SELECT COUNT(*), sendaddr, issend, sendname, retrievemethod FROM helvn_s_channel_email "
                            "WHERE deptid = 77"),
              "1,smtp.b.test,1,B desk,2");
    // The agent's permissions must name the department of the new database. The id loaded from the
    // first one would point at another department or at none.
    EXPECT_EQ(Query(second, "SELECT p.deptid FROM helvn_s_permissions p JOIN helvn_s_solver s ON s.sid = p.sid"), "77");
    m->EndQuickStart();

    // Security "SSL/TLS" stores method 1.
    m->BeginQuickStart();
    // The Finish above made second.db the database of the settings file, so this second round
    // loads it without a path being typed.
    m->mailboxSecurityIndex = 2;
    m->FinishQuickStart();
    ASSERT_EQ(m->finishSucceeded, 1) << m->finishMessage;
    EXPECT_EQ(Query(second, "SELECT retrievemethod FROM helvn_s_channel_email WHERE deptid = 77"), "1");
}

TEST_F(QuickStart, AFailedSaveRepeatedMakesNoDuplicates)
{
    // The seam is installed before the store it watches is made.
    hvtest::FaultBackend faults(1);
    // Moves the model off the store that was opened before the seam was installed, so that the
    // wizard has to make a new file store under it.
    ASSERT_EQ(m->OpenStore(2, 0, "", "", "", "", 29), 0);
    const std::string file = File("fault.db");
    BeginOn(file);
    FillSalesWithMailAndAgent();
    // The fault sits on the insert of the agent and is set to lose the connection with the
    // statement not run. The settings file has been written by then, as the expected message says.
    faults.Add({hvtest::FaultKind::Insert, "INSERT INTO helvn_s_solver ", 1, 0, hvtest::FaultAction::LoseUnrun});
    m->FinishQuickStart();
    EXPECT_EQ(m->finishSucceeded, 0);
    EXPECT_EQ(std::string(m->finishMessage)
                  .rfind("The settings file was saved, but the support-system settings could not be saved - nothing "
                         "was changed in the open window; press Finish setup to try again.",
                         0),
              0u)
        << m->finishMessage;
    // Shows that the planted fault caused the failure and not something else. It is then cleared
    // so that the second Finish can get through.
    EXPECT_GE(faults.Fired(), 1);
    faults.Clear();
    // Nothing is typed again: after this kind of failure the model still holds the passwords, so
    // repeating Finish is enough. A row left over from the first try would show up as a count of 2
    // below.
    m->FinishQuickStart();
    ASSERT_EQ(m->finishSucceeded, 1) << m->finishMessage;
    EXPECT_EQ(Query(file, "SELECT COUNT(*) FROM helvn_s_dept WHERE deptname = 'Sales'"), "1");
    EXPECT_EQ(Query(file, "SELECT COUNT(*) FROM helvn_s_channel_email c JOIN helvn_s_dept d ON d.deptid = c.deptid "
                          "WHERE d.deptname = 'Sales'"),
              "1");
    EXPECT_EQ(Query(file, "SELECT COUNT(*) FROM helvn_s_solver WHERE loginemail = 'ada@example.test'"), "1");
    EXPECT_EQ(Query(file, "SELECT COUNT(*) FROM helvn_s_permissions"), "1");
    // The sending password is sealed, never stored as typed.
    const std::string sealed = Query(file, "SELECT sendpass FROM helvn_s_channel_email WHERE sendaddr = "
                                           "'smtp.example.test'");
    EXPECT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.find("Send-Secret"), std::string::npos);
    // 86 characters are the 6 of the prefix "$hvs1$" and 80 more.
    EXPECT_EQ(Query(file, "SELECT length(password), substr(password, 1, 6) FROM helvn_s_solver"), "86,$hvs1$");
    // The store made under the seam goes before the seam does.
    m->EndQuickStart();
    // faults is a local object and is gone before TearDown runs, so the store that uses it must be
    // deleted here. The pointer is set to null so that the panel's own clean-up does not meet a
    // deleted store.
    DeleteSupportStore(m->store);
    m->store = nullptr;
}

// A department whose password cannot be sealed, or an agent whose password
// cannot be hashed, stops Finish with what was not saved: nothing reaches the
// database, and the next Finish (passwords typed again) saves each row once.
TEST_F(QuickStart, RefusedSealOrHashStopsFinishAndSavesNothing)
{
    struct Case {
        const char* what;
        bool sealRefused;
        const char* message;
    } cases[] = {
        {"seal refused", true,
         "The settings file was saved, but the department could not be saved. The password could not be sealed, so "
         "it was not stored - type it again. No support-system changes were written; press Finish setup to try "
         "again."},
        {"hash failed", false,
         "The settings file was saved, but the agent could not be saved. The password could not be stored - type it "
         "again. No support-system changes were written; press Finish setup to try again."},
    };
    int n = 0;
    // Inside this loop c is the case and hides the fixture's pointer to the settings.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = File(("refused" + std::to_string(++n) + ".db").c_str());
        BeginOn(file);
        FillSalesWithMailAndAgent();
        // One of the two refusals is switched on per case. The text must match the sending
        // password typed by FillSalesWithMailAndAgent, or the seal would go through.
        g_sealRefused = c.sealRefused ? "Send-Secret" : "";
        g_hashFails = !c.sealRefused;
        m->FinishQuickStart();
        // Reset straight after Finish and before the ASSERTs below, since these are globals that
        // would outlast a test ending early. The second Finish needs them off as well.
        g_sealRefused.clear();
        g_hashFails = false;
        EXPECT_EQ(m->finishSucceeded, 0);
        EXPECT_EQ(std::string(m->finishMessage), c.message);
        EXPECT_EQ(Query(file, "SELECT COUNT(*) FROM helvn_s_dept WHERE deptname = 'Sales'"), "0");
        EXPECT_EQ(Query(file, "SELECT COUNT(*) FROM helvn_s_solver"), "0");

        // Only the passwords are typed again; the names, the server and the sender are still in
        // the model from the first try.
        PUT(m->department.sendPassword, "Send-Secret");
        TypeAgent("ada@example.test", "pw-68");
        m->FinishQuickStart();
        ASSERT_EQ(m->finishSucceeded, 1) << m->finishMessage;
        EXPECT_EQ(Query(file, "SELECT COUNT(*) FROM helvn_s_dept WHERE deptname = 'Sales'"), "1");
        EXPECT_EQ(Query(file, "SELECT COUNT(*) FROM helvn_s_solver WHERE loginemail = 'ada@example.test'"), "1");
        EXPECT_EQ(Query(file, "SELECT COUNT(*) FROM helvn_s_permissions"), "1");
        EXPECT_EQ(Query(file, "SELECT COUNT(*) FROM helvn_s_channel_email WHERE sendaddr = 'smtp.example.test' AND "
                              "sendpass <> ''"),
                  "1");
        m->EndQuickStart();
    }
}

TEST_F(QuickStart, MariaDbTestAndSetUpCreatesEveryTable)
{
    HV_SHARED_MARIADB_OR_SKIP(db);
    // An empty database and an account of this test's own, named after the
    // shared ones: the server may serve other test programs at the same time.
    const std::string name = db->database + "_qs", user = db->user + "_qs";
    std::string out;
    // The database is dropped first because tables left by an earlier run would change the count
    // of 67 below. CREATE USER IF NOT EXISTS leaves an account from an earlier run as it is, and
    // the rights cover this one database.
    ASSERT_EQ(hvtest::SharedMariaDbAdminSql("DROP DATABASE IF EXISTS " + name + "; CREATE DATABASE " + name +
                                                " CHARACTER SET utf8mb4; CREATE USER IF NOT EXISTS '" + user +
                                                "'@'%' IDENTIFIED BY '" + db->password + "'; GRANT ALL ON " + name +
                                                ".* TO '" + user + "'@'%';",
                                            &out),
              0)
        << out;
    OpenWizardAt(1);
    // The type is chosen before the port is filled in, because switching it can replace the port
    // by the usual one of that type.
    ASSERT_EQ(h.Click("MySQL / MariaDB server"), 0);
    h.Frame();
    PUT(m->general.dbAddr, db->host.c_str());
    m->general.dbPort = (int32_t)db->port;
    PUT(m->general.dbUser, user.c_str());
    PUT(m->general.dbPass, db->password.c_str());
    PUT(m->general.dbName, name.c_str());
    h.Frame();
    // The release frame draws "Connecting ..." and the frame after it does the work and draws the
    // result, so the two texts are checked one frame apart.
    PressAndRelease("Test and set up");
    EXPECT_TRUE(h.ShowsText("Connecting ...")) << h.VisibleTexts();
    h.Frame();
    EXPECT_TRUE(h.ShowsText("Connected. Created 67 tables - the database is ready.")) << h.VisibleTexts();
    EXPECT_EQ(m->databaseStepPassed, 1);
    EXPECT_EQ(h.Click("Next"), 0);
}

// ---- service outcomes through stand-ins ----

int g_state = 1, g_exists = 1, g_stopResult = 0, g_stops = 0, g_running = 0;
// The states used below are 1 stopped, 2 starting, 3 stopping, 4 running and -1 for one that could
// not be read. Whether the service exists is answered separately through the pointer.
int StandInState(int* exists)
{
    *exists = g_exists;
    return g_state;
}
int StandInStop()
{
    // Counted before the result is given, so a stop request that fails counts too.
    g_stops++;
    return g_stopResult;
}
int StandInRunning()
{
    return g_running;
}
int StandInStart()
{
    // Reports success without changing g_state or g_running: the tests set the state themselves,
    // and a start must not alter it behind them.
    return 0;
}
void StandInStartMode(const ServiceConfig*) {}

TEST_F(QuickStart, ServiceOutcomes)
{
    // How a row reads: with state 4 (running) the service is asked to stop once, and the outcome
    // is 2 with a restart pending, or 3 when the stop fails. State 3 is already stopping, so the
    // restart waits without a second stop request. States 2 and -1 are left alone. The wording
    // column follows running in these rows and later picks "restart" or "start" in the summary.
    struct Case {
        int exists, state, stopResult;
        bool start;
        int running;
        int outcome, pending, restartPending, wording, stops;
    } cases[] = {
        {0, 1, 0, true, 0, 4, 0, 0, 0, 0}, {1, 1, 0, false, 0, 0, 0, 0, 0, 0}, {1, -1, 0, true, 1, 5, 0, 0, 1, 0},
        {1, 4, 0, true, 1, 2, 2, 1, 1, 1}, {1, 4, 1, true, 1, 3, 0, 0, 1, 1},  {1, 1, 0, true, 0, 1, 0, 1, 0, 0},
        {1, 3, 0, true, 0, 1, 0, 1, 0, 0}, {1, 2, 0, true, 0, 6, 0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "exists " << k.exists << " state " << k.state);
        g_exists = k.exists;
        g_state = k.state;
        g_stopResult = k.stopResult;
        g_stops = 0;
        m->restartPending = 0;
        m->startWhenFinished = k.start;
        // outcome starts at 7, a value that does not appear in the table, so that the reset to 0
        // is visible when a restart is pending.
        int pending = 0, outcome = 7;
        m->BeginServiceRestart(k.running, &pending, &outcome, &firewall, StandInState, StandInStop);
        EXPECT_EQ(m->serviceOutcome, k.outcome);
        EXPECT_EQ(pending, k.pending);
        EXPECT_EQ(m->restartPending, k.restartPending);
        EXPECT_EQ(m->restartWording, k.wording);
        EXPECT_EQ(g_stops, k.stops);
        if (k.restartPending) EXPECT_EQ(outcome, 0);
    }
    m->restartPending = 0;

    // The summary's service line for each state the wizard can be left in.
    static const PanelServiceOps ops = {StandInState, StandInRunning, StandInStart, StandInStop, StandInStartMode};
    // The table is static because it stays in use after this body has returned, until TearDown
    // takes it out.
    SetPanelServiceOps(&ops);
    g_running = 0;
    OpenWizardAt(9);
    // The drawn text depends on the fields together. Outcome 0 reads "not restarted" or "not
    // started" by the wording, and a restart given up reads "did not finish stopping" with last
    // state 3 but "could not be read" with -1. The loop sets each field anew for each line, so
    // nothing carries over from the line before.
    struct Line {
        int outcome, wording, restartPending, pendingAction, failure, running, gaveUp, lastState;
        const char* text;
    } lines[] = {
        {4, 0, 0, 0, 0, 0, 0, -1, "Support server: the service is not installed, so it was not started."},
        {0, 1, 0, 0, 0, 0, 0, -1, "Support server: not restarted, as you chose - it keeps the previous settings."},
        {0, 0, 0, 0, 0, 0, 0, -1, "Support server: not started, as you chose - use Start Server when ready."},
        {3, 0, 0, 0, 0, 0, 0, -1, "Support server: the stop request failed - use the main window to restart it."},
        {5, 0, 0, 0, 0, 0, 0, -1, "Support server: its state could not be read, so it was not started."},
        {6, 0, 0, 0, 0, 0, 0, -1, "Support server: it was already starting - restart it to apply the new settings."},
        {2, 1, 1, 2, 0, 0, 0, -1, "Support server: restarting - keep this control panel open until it is running."},
        {1, 0, 1, 0, 0, 0, 0, -1, "Support server: starting - keep this control panel open until it is running."},
        {1, 0, 0, 1, 0, 0, 0, -1, "Support server: starting ..."},
        {2, 1, 0, 0, 2, 1, 0, -1, "Support server: could not be stopped, so it was not restarted."},
        {1, 0, 0, 0, 0, 1, 0, -1, "Support server: running with the new settings."},
        {2, 1, 0, 0, 0, 0, 1, 3, "Support server: did not finish stopping, so it was not started again."},
        {2, 1, 0, 0, 0, 0, 1, -1, "Support server: its state could not be read, so it was not started."},
        {1, 0, 0, 0, 1, 0, 0, -1, "Support server: could not be started - check the log for details."},
        {1, 0, 0, 0, 0, 0, 0, -1, "Support server: stopped after starting - check the log for details."},
    };
    for (const Line& k : lines) {
        SCOPED_TRACE(k.text);
        m->serviceOutcome = k.outcome;
        m->restartWording = k.wording;
        m->restartPending = k.restartPending;
        m->restartGaveUp = k.gaveUp;
        m->restartLastState = k.lastState;
        // The restart the main window would finish is held: the stand-in
        // service answers "stop pending" until the 60 seconds are up.
        g_state = 3;
        // A start time 1000 seconds ahead makes the time waited about -1000 seconds, far from the
        // limit of 60, so the frame cannot give the restart up by itself.
        m->restartStartTime = ImGui::GetTime() + 1000;
        h.session()->watch.pendingAction = k.pendingAction;
        h.session()->watch.failure = k.failure;
        h.session()->watch.running = k.running;
        // Kept equal to the watch's own value, so that asking the service during the frame gives
        // the same answer.
        g_running = k.running;
        h.Frame();
        EXPECT_TRUE(h.ShowsText(k.text)) << h.VisibleTexts();
    }
    m->restartPending = 0;
    h.session()->watch.pendingAction = 0;
}

// ---- the wizard ----

TEST_F(QuickStart, TypeSwitchSetsTheUsualPortUnlessOneWasTyped)
{
    // A port of 0 or another type's usual port counts as not typed: 0 becomes 3306 for MariaDB,
    // and 3306 becomes 1433 for SQL Server. 5000 is nobody's usual port and stays.
    OpenWizardAt(1);
    struct Case {
        int portBefore;
        const char* radio;
        int portAfter;
    } cases[] = {
        {0, "MySQL / MariaDB server", 3306},
        {3306, "Microsoft SQL Server", 1433},
        {5000, "MySQL / MariaDB server", 5000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.radio);
        // The current and the previous index go back to the file type together, so the reset
        // itself is not taken for a switch. The port is set after a frame has been drawn on that
        // state, so the click is the one change the wizard sees.
        m->general.dbTypeIndex = 0;
        m->general.previousDbTypeIndex = 0;
        h.Frame();
        m->general.dbPort = k.portBefore;
        ASSERT_EQ(h.Click(k.radio), 0) << h.VisibleTexts();
        h.Frames(2);
        EXPECT_EQ(m->general.dbPort, k.portAfter);
    }
    // Back to the file with a relative path: the red text and Next disabled.
    ASSERT_EQ(h.Click("Built-in file database (recommended)"), 0);
    PUT(m->general.dbPath, "helvn.db");
    h.Frames(2);
    EXPECT_TRUE(h.ShowsText("Enter the full path to the database file - a blank or relative path is not a real "
                            "database."));
    // Click gives -2 for a button that is there but disabled, and 0 once it was clicked.
    EXPECT_EQ(h.Click("Next"), -2);
}

TEST_F(QuickStart, SkippingOutgoingKeepsAStoredServerAndLeavesNoneOff)
{
    // A department whose sending server is stored but switched off.
    const std::string file = c->dbpath.CStr();
    // Opening the Quick Start creates the tables and the first department in the settings file's
    // database. The SQL below needs them, since it attaches the mail row to an active department.
    m->BeginQuickStart();
    m->EndQuickStart();
    // Leaves a single mail row, for the active department with the lowest id, with a server stored
    // but issend 0.
    Exec(file, "DELETE FROM helvn_s_channel_email;"
               "INSERT INTO helvn_s_channel_email (emailchid, adddate, deptid, isretrieve, retrievemethod, "
               "defaultpriorityid, retrieveaddr, retrieveport, retrieveuser, retrievepass, issend, sendmethod, "
               "sendemail, sendname, sendaddr, sendport, senduser, sendpass, emailchflags) SELECT 91, 1, deptid, 0, 0, "
               "0, '', 0, '', '', 0, 0, 'k@example.test', '', 'smtp.kept.test', 25, '', '', 0 FROM helvn_s_dept "
               "WHERE isnotactive = 0 ORDER BY deptid LIMIT 1;");
    OpenWizardAt(6);
    EXPECT_TRUE(h.ShowsText("Sending is currently switched OFF for this department")) << h.VisibleTexts();
    // One typed character is enough to mark the outgoing mail as edited. Skipping must put
    // "smtp.kept.test" back and clear the mark, so that Finish leaves the stored row alone and
    // does not switch sending on.
    ASSERT_EQ(h.Type("##hv_smaddr", "x"), 0);
    h.Frame();
    EXPECT_EQ(m->outgoingEdited, 1);
    ASSERT_EQ(h.Click("Skip for now"), 0);
    h.Frame();
    EXPECT_EQ(m->step, 7);
    EXPECT_STREQ(m->department.sendAddr, "smtp.kept.test");
    EXPECT_EQ(m->outgoingEdited, 0);
    m->FinishQuickStart();
    ASSERT_EQ(m->finishSucceeded, 1) << m->finishMessage;
    EXPECT_EQ(Query(file, "SELECT sendaddr, issend FROM helvn_s_channel_email WHERE emailchid = 91"),
              "smtp.kept.test,0");
    m->EndQuickStart();
    h.Frames(2);

    // Without a stored server: the fields are emptied and sending stays off.
    Exec(file, "UPDATE helvn_s_channel_email SET sendaddr = '', sendemail = '' WHERE emailchid = 91;");
    // The row was changed behind the model's back, and opening the wizard again is what reads it.
    OpenWizardAt(6);
    ASSERT_EQ(h.Type("##hv_smaddr", "smtp.new.test"), 0);
    h.Frame();
    ASSERT_EQ(h.Click("Skip for now"), 0);
    h.Frame();
    // The mark stays set here, unlike above: no server is stored to go back to, so the emptied
    // fields are themselves what Finish has to write.
    EXPECT_EQ(m->outgoingEdited, 1);
    EXPECT_STREQ(m->department.sendAddr, "");
    m->FinishQuickStart();
    ASSERT_EQ(m->finishSucceeded, 1) << m->finishMessage;
    EXPECT_EQ(Query(file, "SELECT sendaddr, issend FROM helvn_s_channel_email WHERE emailchid = 91"), ",0");
}

TEST_F(QuickStart, StartupChoiceIsWrittenAtOnceAndCancelWipesThePasswords)
{
    const std::string cnf = c->cnfpath.CStr();
    OpenWizardAt(0);
    EXPECT_TRUE(h.ShowsText("Set up your support system"));
    EXPECT_TRUE(h.ShowsText("8 setup steps"));
    // One secret for each of the four password buffers, so that a buffer forgotten on Cancel shows
    // up below.
    PUT(m->general.dbPass, "db-secret");
    PUT(m->agentEditor.newPassword, "agent-secret");
    PUT(m->department.retrievePassword, "box-secret");
    PUT(m->department.sendPassword, "send-secret");
    ASSERT_EQ(h.Click("Show Quick Start when the control panel opens"), 0) << h.VisibleTexts();
    h.Frame();
    EXPECT_NE(ReadFileText(cnf).find("showquickstart = 1"), std::string::npos);
    // A save keeps the text it replaces as ".bak", so after one save the file says 1 and the copy
    // 0. A second save would put the 1 into the copy as well, and the same check after Cancel
    // relies on that.
    EXPECT_NE(ReadFileText(cnf + ".bak").find("showquickstart = 0"), std::string::npos);
    ASSERT_EQ(h.Click("Cancel"), 0);
    h.Frames(2);
    EXPECT_EQ(m->quickStartShown, 0);
    EXPECT_EQ(m->quickStartActive, 0);
    // Written once: Cancel found nothing new to write.
    EXPECT_NE(ReadFileText(cnf + ".bak").find("showquickstart = 0"), std::string::npos);
    // The buffers are checked to their full size and not just at the first byte. An empty string
    // whose later bytes still held part of the password would fail here.
    const char* buffers[] = {m->general.dbPass, m->agentEditor.newPassword, m->department.retrievePassword,
                             m->department.sendPassword};
    for (const char* b : buffers)
        for (size_t i = 0; i < HV_GS_TEXT_SIZE; i++) ASSERT_EQ(b[i], 0);

    // A settings file that cannot be written: said under the box.
    ASSERT_EQ(rename(cnf.c_str(), (cnf + ".moved").c_str()), 0);
    ASSERT_EQ(mkdir(cnf.c_str(), 0700), 0);
    OpenWizardAt(0);
    // The box is on from the first half of the test, so this click turns it off. The model's field
    // follows the box at once, while the record follows the file, which still says 1.
    ASSERT_EQ(h.Click("Show Quick Start when the control panel opens"), 0);
    h.Frame();
    EXPECT_TRUE(h.ShowsText("The settings file could not be written - the start-up choice was not saved."));
    // The box was turned off; the record keeps what the file holds.
    EXPECT_FALSE(m->general.showQuickStart);
    EXPECT_EQ(c->showquickstart, 1u);
    // Closing tries again, and says so in a message box.
    ASSERT_EQ(h.Click("Cancel"), 0);
    h.Frames(3);
    EXPECT_EQ(m->quickStartActive, 0);
    EXPECT_TRUE(h.ShowsText("The settings file could not be written - the start-up choice was not saved."))
        << h.VisibleTexts();
    EXPECT_EQ(h.Click("Ok"), 0) << h.VisibleTexts();
    h.Frames(2);
    EXPECT_FALSE(h.ShowsText("The settings file could not be written"));
    rmdir(cnf.c_str());
    rename((cnf + ".moved").c_str(), cnf.c_str());
}

TEST_F(QuickStart, LockHeldByAnotherProcessDelaysTheOpeningOnly)
{
    // The other process holds the lock until told to let go (or for 30 s).
    int ready[2], release[2];
    // ready carries one byte from the child saying whether it got the lock, and release carries
    // one back that lets it end.
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Taken after the fork, so the lock belongs to the child and the panel in the parent meets
        // it as another process's.
        ConfigEditLock* lock = TryLockConfigEdit();
        const char byte = lock ? 1 : 0;
        if (write(ready[1], &byte, 1) != 1) _exit(2);
        struct pollfd wait = {release[0], POLLIN, 0};
        // The limit of 30000 ms ends the child even if the parent stops at a failed ASSERT and
        // sends nothing.
        poll(&wait, 1, 30000);
        // _exit leaves out the destructors and exit handlers. The child has a copy of the harness
        // and of the test program's state, and an ordinary exit would run their clean-up a second
        // time.
        _exit(0);
    }
    char byte = 0;
    // Blocks until the child has answered, so the clock below starts with the lock surely held.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    const uint64_t start = MillisecondClock();
    OpenWizardAt(1);
    // The opening waits at least 3000 ms for the lock and then goes on without it, which the null
    // pointer shows. The wizard is usable all the same, as the database step at the end proves.
    EXPECT_GE(MillisecondClock() - start, 3000u);
    EXPECT_EQ(m->quickStartEditLock, nullptr);
    if (write(release[1], &byte, 1) != 1) ADD_FAILURE() << "the holder was not told";
    waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
    PressAndRelease("Test and set up");
    EXPECT_TRUE(h.ShowsText("Connecting ...")) << h.VisibleTexts();
    h.Frame();
    EXPECT_TRUE(h.ShowsText("Connected. The database is already set up and ready.")) << h.VisibleTexts();
    EXPECT_EQ(h.Click("Next"), 0);
    EXPECT_EQ(m->step, 2);
}

}  // namespace

namespace {

// POST with a browser's agent header; the status and the response headers.
long PostForm(int port, const std::string& path, const std::string& form, std::string* head)
{
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    std::string body;
    // Setting POSTFIELDS makes the request a POST. libcurl keeps the pointer and does not copy the
    // text, so form has to live until the transfer is done, as it does here.
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "test-browser/1");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, hvtest::CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // The headers are gathered with the same callback as the body, but into the caller's string,
    // where the cookie is looked for.
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, hvtest::CollectBody);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, head);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
    long status = 0;
    // A transfer that fails leaves the status at 0, which no HTTP answer has.
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return status;
}

// A fresh data folder to a running server (headless, fixed frame time).
TEST(QuickStartDemo, FreshDataFolderToARunningServer)
{
    OffFirewall firewall;
    SetPanelFirewallProviderForTest(&firewall);
    PanelHarness h;
    PanelHarness::Options options;
    options.writeConfig = false;
    ASSERT_EQ(h.Start(options), 0) << h.Error();
    PanelModel* m = &h.session()->model;
    ServiceConfig* c = &h.session()->config;
    // With a fixed 1/60 s per frame, four seconds come to 240 frames. The bounds of 235 and 250
    // leave some room, and the loop gives up after 600 frames, or ten seconds of panel time.
    h.ui().SetDeltaTime(1.0f / 60);

    // The wizard opens by itself after four seconds of idle frames.
    int frames = 0;
    while (!m->quickStartShown && frames < 600) {
        h.Frame();
        frames++;
    }
    EXPECT_GE(frames, 235);
    EXPECT_LE(frames, 250);
    h.Frames(60);  // past the fade-in
    ASSERT_TRUE(h.ShowsText("Set up your support system")) << h.VisibleTexts();

    ASSERT_EQ(h.Click("Get started"), 0);
    const std::string dbFile = m->general.dbPath;
    EXPECT_EQ(dbFile, h.folder().data + "/helvn.db");
    // The same press and release as in the fixture's helper: the first text is drawn in the
    // release frame, the result in the next.
    const UiProbeItem* test = h.FindItem("Test and set up");
    ASSERT_NE(test, nullptr);
    h.ui().MoveMouse((test->min.x + test->max.x) / 2, (test->min.y + test->max.y) / 2);
    h.ui().SetMouseButton(0, true);
    h.Frame();
    h.ui().SetMouseButton(0, false);
    h.Frame();
    EXPECT_TRUE(h.ShowsText("Connecting ...")) << h.VisibleTexts();
    h.Frame();
    // Opening the Quick Start loaded the configuration, which made the tables.
    EXPECT_TRUE(h.ShowsText("Connected. The database is already set up and ready.")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Next"), 0);

    // HTTPS off, HTTP on a free port.
    if (m->general.httpsOn) ASSERT_EQ(h.Click("Secure web interface (HTTPS) - recommended"), 0);
    if (!m->general.httpOn) ASSERT_EQ(h.Click("Plain web interface (HTTP)"), 0);
    // A free port lets the test run beside other servers. It is put straight into the model, and
    // the frame below lets the page take it in before Next is tried.
    const int port = (int)hvtest::FreeLoopbackPort();
    m->general.httpPort = port;
    PUT(m->general.httpAddr, "127.0.0.1");
    h.Frame();
    ASSERT_EQ(h.Click("Next"), 0) << h.VisibleTexts();

    ASSERT_EQ(h.Click("Update the department name and description"), 0);
    PUT(m->department.name, "Sales");
    h.Frame();
    // The description's one reader is the AI router of social messages; the support form shows names only.
    EXPECT_TRUE(h.ShowsText("Not shown to requesters. With AI routing of social messages on, it tells the router what "
                            "this department handles."))
        << h.VisibleTexts();
    ASSERT_EQ(h.Click("Next"), 0);
    ASSERT_EQ(h.Click("Next"), 0);  // the web support form as it is
    EXPECT_TRUE(h.ShowsText("Step 5 of 8  |  Optional"));
    ASSERT_EQ(h.Click("Skip for now"), 0);

    // Outgoing mail to the sink, with a test message.
    hvtest::SmtpSink sink;
    std::string error;
    ASSERT_TRUE(sink.Start(hvtest::SmtpSink::kPlain, "", "", "", &error)) << error;
    ASSERT_EQ(h.Type("##hv_smaddr", sink.Address().c_str()), 0);
    m->department.sendPort = sink.Port();
    ASSERT_EQ(h.Type("##hv_smuser", sink.User().c_str()), 0);
    ASSERT_EQ(h.Type("##hv_smpass", sink.Password().c_str()), 0);
    // A server without a sender address would block this step, so one is typed if none was loaded.
    if (!m->department.sendEmail[0]) ASSERT_EQ(h.Type("##hv_smfrom", "desk@example.test"), 0);
    h.Frame();
    ASSERT_EQ(h.Click("Send Test Email"), 0);
    ASSERT_TRUE(h.WaitForText("Test message sent to", 30)) << h.VisibleTexts();
    const std::vector<hvtest::SinkMessage> sent = sink.Messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].data.find("Helvane test message"), std::string::npos);
    ASSERT_EQ(h.Click("Next"), 0);

    // The first agent, administrator.
    EXPECT_EQ(h.Click("Next"), -2);
    ASSERT_EQ(h.Type("##hv_agemail", "ada@example.test"), 0);
    ASSERT_EQ(h.Type("##hv_agpass", "Agent-Pass-68"), 0);
    h.Frame();
    ASSERT_EQ(h.Click("Next"), 0) << h.VisibleTexts();

    // Finish setup once the firewall check ran.
    EXPECT_TRUE(h.ShowsText("Network and start"));
    // The firewall check must have ended before Finish setup is enabled, and these frames give it
    // time to.
    h.Frames(3);
    const UiProbeItem* finish = h.FindItem("Finish setup");
    ASSERT_NE(finish, nullptr);
    EXPECT_TRUE(finish->enabled);
    ASSERT_EQ(h.Click("Finish setup"), 0);
    ASSERT_TRUE(h.ShowsText("Everything was saved.")) << h.VisibleTexts();
    ASSERT_TRUE(h.WaitForText("Support server: running with the new settings.", 60)) << h.VisibleTexts();

    // The server answers on the port chosen, and the agent signs in.
    // The run is seen before its web interface listens.
    hvtest::WebReply home;
    // Status 0 (no answer yet) and 503 both mean that the server is still coming up, so they are
    // tried again every 100 ms for up to 300000 ms. Another status ends the wait and is judged
    // below.
    for (uint64_t end = hvtest::NowMs() + 300000; (home.status == 0 || home.status == 503) && hvtest::NowMs() < end;) {
        home = hvtest::WebGet(false, port, "/");
        if (home.status == 0 || home.status == 503) usleep(100 * 1000);
    }
    EXPECT_EQ(home.status, 200);
    EXPECT_NE(home.body.find("</html>"), std::string::npos);
    std::string head;
    // %40 is the "@" of the address in form encoding. The cookie in the headers is the sign that
    // the sign-in worked.
    EXPECT_EQ(PostForm(port, "/agent/27", "user=ada%40example.test&pass=Agent-Pass-68", &head), 200) << head;
    EXPECT_NE(head.find("Set-Cookie: helvn_ses="), std::string::npos) << head;

    // What was stored.
    EXPECT_EQ(Query(dbFile, "SELECT COUNT(*) FROM helvn_s_dept WHERE deptname = 'Sales'"), "1");
    const std::string sealed = Query(dbFile, "SELECT c.sendpass FROM helvn_s_channel_email c JOIN helvn_s_dept d ON "
                                             "d.deptid = c.deptid WHERE d.deptname = 'Sales'");
    EXPECT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << sealed;
    const std::string password = Query(dbFile, "SELECT password FROM helvn_s_solver WHERE loginemail = "
                                               "'ada@example.test'");
    ASSERT_EQ(password.size(), 86u);
    EXPECT_EQ(password.substr(0, 6), "$hvs1$");
    // The search starts at position 6, just past the prefix, so the remaining 80 characters must
    // be hexadecimal digits.
    EXPECT_EQ(password.find_first_not_of("0123456789abcdefABCDEF", 6), std::string::npos);
    EXPECT_EQ(Query(dbFile, "SELECT COUNT(*) FROM helvn_s_permissions"), "1");
    const std::string cnf = ReadFileText(c->cnfpath.CStr());
    EXPECT_NE(cnf.find("httpisen = 1"), std::string::npos) << cnf;
    EXPECT_NE(cnf.find("httpport = " + std::to_string(port)), std::string::npos) << cnf;

    // helvnd -remove stops the run.
    std::string output;
    // Run with the folder's environment, so that the command reaches the service of this test's
    // folder.
    EXPECT_EQ(RunProgram(HELVND_PATH, {HELVND_PATH, "-remove"}, h.folder().Environment(), &output), 0) << output;
    bool ended = false;
    // The run may end a little after the command returns: 200 tries with 50 ms between them allow
    // about ten seconds.
    for (int i = 0; i < 200 && !ended; i++) {
        ended = IsSupportServiceRunning() == 0;
        if (!ended) usleep(50 * 1000);
    }
    EXPECT_TRUE(ended);
    ASSERT_EQ(h.Click("Quick Start/Close"), 0) << h.VisibleTexts();
    EXPECT_EQ(m->quickStartShown, 0);
    // The provider is a local object, so the pointer to it is taken out before it goes.
    SetPanelFirewallProviderForTest(nullptr);
}

// The welcome, database, network and summary pages drawn under Xvfb, kept
// as screenshots; the service is a stand-in that runs once started.
int g_shotRunning = 0;
int ShotState(int* exists)
{
    *exists = 1;
    return g_shotRunning ? HV_SERVICE_RUNNING : HV_SERVICE_STOPPED;
}
int ShotRunning()
{
    return g_shotRunning;
}
int ShotStart()
{
    g_shotRunning = 1;
    return 0;
}
int ShotStop()
{
    g_shotRunning = 0;
    return 0;
}
void ShotStartMode(const ServiceConfig*) {}

TEST(QuickStartShots, WelcomeDatabaseNetworkAndSummaryUnderXvfb)
{
    OffFirewall firewall;
    SetPanelFirewallProviderForTest(&firewall);
    // Static, so that the pointer handed over stays good whenever the panel asks.
    static const PanelServiceOps ops = {ShotState, ShotRunning, ShotStart, ShotStop, ShotStartMode};
    SetPanelServiceOps(&ops);
    g_shotRunning = 0;
    PanelHarness h;
    PanelHarness::Options options;
    options.window = true;
    options.outFolder = HV_PANEL_SHOTS;
    ASSERT_EQ(h.Start(options), 0) << h.Error();
    // Switched on before the wizard opens, so the pages drawn from here on are checked. What was
    // found is reported at the end of the test.
    h.CheckLayout(true);  // the summary step too: nothing past the wizard's content region
    PanelModel* m = &h.session()->model;
    m->quickStartShown = 1;
    ASSERT_TRUE(h.WaitForText("Set up your support system", 10)) << h.VisibleTexts();
    h.Frames(50);  // past the fade-in
    // The shots build on one another: each "before" starts on the page where the one ahead of it
    // stopped. An ASSERT that fails inside one leaves just that function, and the loop goes on.
    struct Shot {
        const char* name;
        std::function<void()> before;
    } shots[] = {
        {"quick_start_step0", [] {}},
        {"quick_start_step1",
         [&] {
             ASSERT_EQ(h.Click("Get started"), 0);
             ASSERT_EQ(h.Click("Test and set up"), 0);
             EXPECT_TRUE(h.ShowsText("Connected.")) << h.VisibleTexts();
         }},
        {"quick_start_step8",
         [&] {
             // Six clicks lead from step 1 to step 7, the agent page. Its Next stays disabled
             // until the e-mail and the password are typed, and then leads to step 8.
             for (int step = 1; step < 7; step++) ASSERT_EQ(h.Click("Next"), 0) << step << h.VisibleTexts();
             ASSERT_EQ(h.Type("##hv_agemail", "ada@example.test"), 0);
             ASSERT_EQ(h.Type("##hv_agpass", "Agent-Pass-68"), 0);
             ASSERT_EQ(h.Click("Next"), 0);
             h.Frames(3);
             EXPECT_TRUE(h.ShowsText("Network and start"));
         }},
        {"quick_start_step9",
         [&] {
             ASSERT_EQ(h.Click("Finish setup"), 0);
             ASSERT_TRUE(h.WaitForText("Support server: running with the new settings.", 20)) << h.VisibleTexts();
         }},
    };
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.name);
        shot.before();
        // This asks for the picture, and the frame drawn next is the one that is saved. The result
        // can therefore be checked only after h.Frame().
        h.Screenshot(shot.name);
        h.Frame();
        EXPECT_TRUE(h.ShotSaved());
        EXPECT_FALSE(h.ShotFlat());
    }
    ASSERT_EQ(h.Click("Quick Start/Close"), 0);
    for (const std::string& fault : h.LayoutFaults()) ADD_FAILURE() << fault;
    h.Stop();
    SetPanelServiceOps(nullptr);
    SetPanelFirewallProviderForTest(nullptr);
}

}  // namespace
