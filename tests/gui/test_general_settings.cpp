// General Settings and the panel's database steps: the set-up report and its
// texts, the diagnosis of a failed set-up on real SQLite files and on the
// private MariaDB with users of limited rights, the settings buffers against
// helvnd.cnf, and the dialog driven headless through the panel harness.
#include <gtest/gtest.h>
#include <imgui.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/hv_config_file.h"
#include "core/hv_log.h"
#include "core/hv_sealing.h"
#include "core/hv_service_config.h"
#include "db/hv_row_types.h"
#include "guisource/panel/hv_firewall_sections.h"
#include "guisource/panel/hv_general_settings_pages.h"
#include "guisource/panelcore/hv_db_setup.h"
#include "guisource/panelcore/hv_firewall_texts.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "guisource/panelcore/hv_service_control.h"
#include "tests/gui/hv_panel_harness.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_mariadb_server.h"

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file, so callers should
// compare with expected content.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// sqlite3_open creates a missing file, so this can prepare a database before the panel first opens
// it. The handle is closed at the end so that it holds no lock while the model works on the file.
void SqliteExec(const std::string& file, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Runs the real panel session headless. Tests either call the model directly or click through the
// dialog, and then check the model m and the configuration record c that both ways share.
class GeneralSettings : public ::testing::Test {
protected:
    // Virtual so that a derived fixture can start the same panel in another mode without repeating
    // SetUp.
    virtual PanelHarness::Options HarnessOptions() { return PanelHarness::Options{}; }
    void SetUp() override
    {
        ASSERT_EQ(h.Start(HarnessOptions()), 0) << h.Error();
        // Both pointers lead into the session that h owns; they are borrowed and valid only while
        // the harness runs.
        m = &h.session()->model;
        c = &h.session()->config;
    }
    // Back end 1 needs no port or account. Opening the store does not touch the file: a path that
    // cannot be opened still gives 0 here and fails later, at the connect step.
    void OpenSqlite(const std::string& file) { ASSERT_EQ(m->OpenStore(1, 0, "", "", "", file.c_str(), 29), 0); }
    void OpenDialog()
    {
        // The button can be clicked only after it has been drawn, and the dialog needs further
        // frames to open and fill its buffers.
        h.Frames(2);
        ASSERT_EQ(h.Click("General Settings ..."), 0) << h.VisibleTexts();
        h.Frames(3);
    }
    // The request is taken up when the dialog is next drawn, so the frames must run before a test
    // looks for anything on the new tab.
    void GoToTab(int tab)
    {
        GetGeneralSettingsDialogState()->tabRequest = tab;
        h.Frames(3);
    }
    // Turns HTTPS on at 443 and saves, with nft absent so the firewall is never read.
    void SaveHttpsOn443WithTheFirewallUnread()
    {
        OpenDialog();
        m->general.httpsOn = true;
        m->general.httpsPort = 443;
        GoToTab(4);
        // Left set on return, because the firewall is looked at in the frames after Save. Each
        // caller unsets the variable when it is done.
        setenv("HELVN_NFT", "/nonexistent/nft", 1);
        ASSERT_EQ(h.Click("Save"), 0);
    }
    PanelHarness h;
    PanelModel* m = nullptr;
    ServiceConfig* c = nullptr;
};

// ---- report texts and the log capture ----

TEST(DbSetupTexts, FailureMessageFormsAndLogCapture)
{
    // There is one report for the whole process, and DescribeDbSetupFailure reads it without being
    // handed it. It is reset first so that nothing from another test gets into the texts.
    DbSetupReport* r = GetDbSetupReport();
    ResetDbSetupReport(r);
    // The message is put together from three parts: the count chooses the wording (1 "table was",
    // 3 "tables were", 0 "nothing was changed"), a log line adds "see the log", and the note is
    // appended.
    r->tablesCreated = 1;
    strcpy(r->logLine, "DB select failed: x");
    strcpy(r->note, "The table helvn_s_dept could not be created.");
    EXPECT_STREQ(DescribeDbSetupFailure(),
                 "1 database table was created, but the setup did not complete - see the log. The table helvn_s_dept "
                 "could not be created.");
    r->tablesCreated = 3;
    // With the log line and the note both empty, their parts must vanish without leaving a dash or
    // a space behind.
    r->logLine[0] = 0;
    r->note[0] = 0;
    EXPECT_STREQ(DescribeDbSetupFailure(), "3 database tables were created, but the setup did not complete.");
    r->tablesCreated = 0;
    EXPECT_STREQ(DescribeDbSetupFailure(), "The database tables could not be checked or created; nothing was changed.");
    strcpy(r->logLine, "x");
    EXPECT_STREQ(DescribeDbSetupFailure(),
                 "The database tables could not be checked or created - see the log; nothing was changed.");

    // Capture: only while busy, never the success-after-retry or stored-insert
    // lines, only the first, at most 255 characters.
    ResetDbSetupReport(r);
    // Outside a set-up step the log carries lines from other work, which must not be reported as
    // the reason of a failure.
    r->busy = 0;
    CaptureSetupLogLine("DB connect failed: outside a step");
    EXPECT_STREQ(r->logLine, "");
    r->busy = 1;
    CaptureSetupLogLine("DB select: retried - succeeded");
    CaptureSetupLogLine("DB insert: the row was already stored before the connection was lost - not inserted again");
    EXPECT_STREQ(r->logLine, "");
    // The line has 418 characters, 18 of text and 400 of filler, and is cut to 255. The line after
    // it must not replace it, since the first failure is the one that explains the rest.
    std::string longLine = "DB update failed: " + std::string(400, 'x');
    CaptureSetupLogLine(longLine.c_str());
    CaptureSetupLogLine("DB second failed: later");
    EXPECT_EQ(std::string(r->logLine), longLine.substr(0, 255));
    r->busy = 0;
    EXPECT_EQ(EndsWith("abc", 3, "bc", 2), 1);
    // A suffix longer than the text must give 0; comparing without that check would read before
    // the start of "c".
    EXPECT_EQ(EndsWith("c", 1, "bc", 2), 0);
}

// ---- SQLite ----

TEST_F(GeneralSettings, SqliteSetUpCreatesThenVerifiesAndNamesABlockedIndex)
{
    const std::string file = h.folder().root + "/t.db";
    OpenSqlite(file);
    // Starts at a value that set-up never reports, so the check also proves that the count was
    // written.
    int32_t created = -1;
    ASSERT_EQ(m->ConnectDatabase(), 0);
    ASSERT_EQ(m->SetUpDatabaseTables(&created), 0) << GetDbSetupReport()->logLine;
    EXPECT_EQ(created, HvTableCount);
    EXPECT_STREQ(GetDbSetupReport()->indexNote, "");
    // The second run meets a complete database: it connects again, finds all tables and must
    // report 0 created.
    ASSERT_EQ(m->ConnectDatabase(), 0);
    ASSERT_EQ(m->SetUpDatabaseTables(&created), 0);
    EXPECT_EQ(created, 0);

    // A table that takes the index's name keeps the index from being made.
    const std::string blocked = h.folder().root + "/b.db";
    // SQLite keeps tables and indexes in one namespace, so CREATE INDEX fails when a table already
    // has that name.
    SqliteExec(blocked, "CREATE TABLE helvn_ix_message_qid (x INTEGER);");
    OpenSqlite(blocked);
    ASSERT_EQ(m->ConnectDatabase(), 0);
    // A missing index only slows lists down, so set-up still returns 0 and reports it in
    // indexNote, not as a failure.
    ASSERT_EQ(m->SetUpDatabaseTables(&created), 0);
    EXPECT_STREQ(GetDbSetupReport()->indexNote,
                 "The index helvn_ix_message_qid on the table helvn_s_message could not be created - the support "
                 "system works, but lists that use it load more slowly.");
}

TEST_F(GeneralSettings, LoadAndSaveTheConfigurationCopy)
{
    const std::string file = h.folder().root + "/copy.db";
    OpenSqlite(file);
    // Does the whole way on a file that does not exist yet: connect, create the tables with their
    // starting rows, and load them. It returns nothing; success is read from configLoaded and the
    // reason of a failure from message.
    m->LoadConfigurationForDialog();
    ASSERT_EQ(m->configLoaded, 1) << m->message;
    const int32_t departments = m->copy.lists.deptList.count;
    const int32_t statuses = m->copy.lists.statusList.count;
    EXPECT_GT(statuses, 0);  // the seeds arrive in the copy
    // The load fills only the dialog's copy. The lists of the live store stay as they were.
    EXPECT_EQ(m->store->statusList.count, 0);
    // Writes the unedited copy back. The reload below must find the same counts, so saving neither
    // doubles rows nor drops them.
    EXPECT_EQ(m->SaveSupportConfiguration(), 0);
    m->LoadConfigurationForDialog();
    EXPECT_EQ(m->copy.lists.deptList.count, departments);
    EXPECT_EQ(m->copy.lists.statusList.count, statuses);

    // A database that cannot be opened: connect step, the copy emptied.
    OpenSqlite(h.folder().root + "/no/such/folder/x.db");
    m->LoadConfigurationForDialog();
    EXPECT_EQ(m->configLoaded, 0);
    // Step 1 is the connect step, which is also where the save further down stops.
    EXPECT_EQ(m->failedStep, 1);
    EXPECT_EQ(m->copy.lists.statusList.count, 0);
    // rfind with position 0 tests for a prefix; the rest of the message depends on the failure.
    EXPECT_EQ(std::string(m->message)
                  .rfind("The configuration could not be loaded from the database - please try "
                         "again.",
                         0),
              0u)
        << m->message;
    // With the database still out of reach, a save must report the failed connection and not pass
    // as done.
    EXPECT_EQ(m->SaveSupportConfiguration(), 1);
    EXPECT_EQ(m->failedStep, 1);
}

// ---- settings buffers ----

TEST_F(GeneralSettings, BufferEdgeCases)
{
    // setup changes the record before it is loaded into the buffers, and check looks at the
    // buffers and saves them back. Lambdas without captures fit these plain function pointers, so
    // the model and the record come in as arguments.
    struct Case {
        const char* name;
        void (*setup)(ServiceConfig*, GeneralSettingsBuffers*);
        void (*check)(PanelModel*, ServiceConfig*);
    };
    const Case cases[] = {
        {"empty address loads as all, lower case saves empty, zeros kept",
         [](ServiceConfig* c, GeneralSettingsBuffers*) {
             c->httpaddr.Assign("", 0);
             c->httpsaddr.Assign("0.0.0.0", 7);
         },
         [](PanelModel* m, ServiceConfig* c) {
             EXPECT_STREQ(m->general.httpAddr, "All IP Addresses");
             strcpy(m->general.httpAddr, "all ip addresses");
             ASSERT_EQ(m->SaveGeneralSettings(), 0);
             EXPECT_STREQ(c->httpaddr.CStr(), "");
             EXPECT_STREQ(c->httpsaddr.CStr(), "0.0.0.0");
         }},
        {"dbtype 0 and 4 load as 2, save as 3", [](ServiceConfig* c, GeneralSettingsBuffers*) { c->dbtype = 4; },
         [](PanelModel* m, ServiceConfig* c) {
             // The index is the type less one, so types 1 to 3 are 0 to 2. The 4 falls to the last
             // entry, and saving that index writes 3 to the record.
             EXPECT_EQ(m->general.dbTypeIndex, 2);
             ASSERT_EQ(m->SaveGeneralSettings(), 0);
             EXPECT_EQ(c->dbtype, 3u);
         }},
        {"manualstart 5 loads and saves as 1; a flag byte of 2 saves as 0",
         [](ServiceConfig* c, GeneralSettingsBuffers*) { c->manualstart = 5; },
         [](PanelModel* m, ServiceConfig* c) {
             // Any value other than 0 counts as a manual start and is brought down to 1.
             EXPECT_EQ(m->general.manualStart, 1);
             unsigned char two = 2;
             // Copied as a raw byte, because assigning 2 to a bool would store 1. On saving, only
             // a byte of exactly 1 counts as on.
             memcpy(&m->general.logToFile, &two, 1);
             ASSERT_EQ(m->SaveGeneralSettings(), 0);
             EXPECT_EQ(c->manualstart, 1u);
             EXPECT_EQ(c->logison, 0u);
         }},
        {"a 500-character logpath loads and saves as its first 390",
         [](ServiceConfig* c, GeneralSettingsBuffers*) {
             // One slash and 499 letters make 500 characters. The buffer keeps the first 390, and
             // saving writes that shortened path back to the record.
             std::string p = "/" + std::string(499, 'l');
             c->logpath.Assign(p.data(), (int32_t)p.size());
         },
         [](PanelModel* m, ServiceConfig* c) {
             EXPECT_EQ(strlen(m->general.logPath), 390u);
             ASSERT_EQ(m->SaveGeneralSettings(), 0);
             EXPECT_EQ(c->logpath.Length(), 390);
         }},
        {"ports: one entry for a shared port, two in order, invalid left out",
         [](ServiceConfig* c, GeneralSettingsBuffers*) {
             c->httpisen = c->httpsisen = 1;
             c->httpport = c->httpsport = 443;
         },
         [](PanelModel* m, ServiceConfig*) {
             // Both services on 443 make a single entry, of kind 1, which stands for HTTPS; kind 2
             // is HTTP.
             EXPECT_EQ(m->general.loadPortCount, 1);
             EXPECT_EQ(m->general.loadPorts[0], 443);
             EXPECT_EQ(m->general.loadKinds[0], 1);
             int32_t bad = -1, ports[3], kinds[3];
             // Returns 2 when the two services share a port and 1 when a port is out of range; bad
             // receives the port at fault.
             EXPECT_EQ(m->ValidateWebPorts(&bad), 2);
             EXPECT_EQ(bad, 443);
             // With different ports there are two entries, HTTPS first, so 80 lands at index 1.
             m->general.httpPort = 80;
             EXPECT_EQ(m->CollectWebPorts(ports, kinds), 2);
             EXPECT_EQ(ports[1], 80);
             EXPECT_EQ(kinds[1], 2);
             // Port 0 is invalid for a service that is on. Validation names it, while collecting
             // simply leaves it out and keeps the 80.
             m->general.httpsPort = 0;
             EXPECT_EQ(m->ValidateWebPorts(&bad), 1);
             EXPECT_EQ(bad, 0);
             EXPECT_EQ(m->CollectWebPorts(ports, kinds), 1);
             m->general.httpPort = 70000;
             // HTTPS still has port 0, but a service that is off is not checked, so the port named
             // is 70000. With no valid port left, nothing is collected.
             m->general.httpsOn = false;
             EXPECT_EQ(m->ValidateWebPorts(&bad), 1);
             EXPECT_EQ(bad, 70000);
             EXPECT_EQ(m->CollectWebPorts(ports, kinds), 0);
         }},
        {"back end 1 addresses the store at dbpath, 2 at dbaddr",
         [](ServiceConfig* c, GeneralSettingsBuffers*) {
             c->dbtype = 2;
             c->dbaddr.Assign("127.0.0.9", 9);
         },
         [](PanelModel* m, ServiceConfig* c) {
             // Saving also points the store at the chosen back end, so the panel works on the new
             // database without a restart.
             ASSERT_EQ(m->SaveGeneralSettings(), 0);
             EXPECT_STREQ(m->server.CStr(), "127.0.0.9");
             EXPECT_EQ(m->store->connection->GetBackEndType(), 2);
             // Index 0 is back end 1, SQLite, where the server text holds the file's path and no
             // host.
             m->general.dbTypeIndex = 0;
             ASSERT_EQ(m->SaveGeneralSettings(), 0);
             EXPECT_STREQ(m->server.CStr(), c->dbpath.CStr());
             EXPECT_EQ(m->store->connection->GetBackEndType(), 1);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Reads the record back from the file, so changes a case made only in memory do not carry
        // over. What an earlier case saved does remain, which is why each setup sets the fields it
        // depends on.
        ASSERT_EQ(LoadConfigFile(c), 0);
        k.setup(c, &m->general);
        m->LoadGeneralSettings();
        k.check(m, c);
    }
}

// The panel started with a key file named by HELVN_SEALKEY_FILE.
class GeneralSettingsKeyFile : public GeneralSettings {
protected:
    void SetUp() override
    {
        // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
        char dir[] = "/tmp/hvkey58.XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        keyFolder = dir;
        keyFile = keyFolder + "/own.sealkey";
        // The key is exactly 32 bytes with no newline after it. The temporary stream closes at the
        // end of this statement, so the file is complete before the panel reads it.
        std::ofstream(keyFile, std::ios::binary) << std::string("0123456789abcdefghijklmnopqrstuv");
        chmod(keyFile.c_str(), 0600);
        // Must be set before the base SetUp, which starts the panel; the key is loaded during that
        // start.
        setenv(HV_SEALKEY_ENV, keyFile.c_str(), 1);
        GeneralSettings::SetUp();
    }
    // The key in use belongs to the process and not to the session, so without the reset later
    // tests would seal with this one. The file goes first, as rmdir removes only an empty folder.
    void TearDown() override
    {
        unsetenv(HV_SEALKEY_ENV);
        ResetSealKeyToDefault();
        unlink(keyFile.c_str());
        rmdir(keyFolder.c_str());
    }
    std::string keyFolder, keyFile;
};

TEST_F(GeneralSettingsKeyFile, SaveRoundTripSealsThePasswordAndKeepsTheOldFile)
{
    const std::string cnf = c->cnfpath.CStr();
    // Taken before the save, to be compared with the .bak file that the save leaves behind.
    const std::string old = ReadAll(cnf);
    m->LoadGeneralSettings();
    m->general.dbTypeIndex = 1;
    strcpy(m->general.dbAddr, "127.0.0.5");
    m->general.dbPort = 5000;
    strcpy(m->general.dbUser, "agent58");
    strcpy(m->general.dbPass, "Pass-58-word");
    strcpy(m->general.dbName, "helvn58");
    m->general.logRollBytes = 12345;
    m->general.manualStart = 1;
    ASSERT_EQ(m->SaveGeneralSettings(), 0);

    struct stat st;
    ASSERT_EQ(stat(cnf.c_str(), &st), 0);
    // The file holds the sealed password, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadAll(cnf + ".bak"), old);
    const std::string text = ReadAll(cnf);
    EXPECT_EQ(text.find("Pass-58-word"), std::string::npos);
    const size_t at = text.find("dbpass = ");
    ASSERT_NE(at, std::string::npos);
    // The value starts after the 9 characters of "dbpass = " and runs up to the byte 0x0f that
    // ends it in the file.
    const std::string sealed = text.substr(at + 9, text.find('\x0f', at) - at - 9);
    for (char ch : sealed) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << sealed;

    // A second record, filled from the file alone. The panel's own record already has the new
    // values and would hide a setting that was never written.
    ServiceConfig fresh;
    fresh.Init();
    fresh.cnfpath.Assign(cnf.data(), (int32_t)cnf.size());
    // The key file is still in force here, so the password comes back in clear.
    ASSERT_EQ(LoadConfigFile(&fresh), 0);
    EXPECT_EQ(fresh.dbtype, 2u);
    EXPECT_STREQ(fresh.dbaddr.CStr(), "127.0.0.5");
    EXPECT_EQ(fresh.dbport, 5000u);
    EXPECT_STREQ(fresh.dbuser.CStr(), "agent58");
    EXPECT_STREQ(fresh.dbpass.CStr(), "Pass-58-word");
    EXPECT_STREQ(fresh.dbname.CStr(), "helvn58");
    EXPECT_EQ(fresh.logrollbytes, 12345u);
    EXPECT_EQ(fresh.manualstart, 1u);
    fresh.Release();

    // Sealed with that key: the built-in one cannot open it.
    ResetSealKeyToDefault();
    // A zeroed buffer owns nothing yet. Assign gives it a copy of the sealed text, which has to be
    // given back afterwards.
    TextBuffer secret = {};
    secret.Assign(sealed.data(), (int32_t)sealed.size());
    EXPECT_NE(OpenSealedSecret(&secret), 0);
    secret.Release();
    char message[256];
    // Goes back to the key used for the save, to show that the failure above came from the key and
    // not from a damaged text.
    ASSERT_EQ(LoadSealKeyFile(keyFile.c_str(), message, sizeof message), 0) << message;
    TextBuffer opened = {};
    // OpenSealedSecret works in place, so this attempt starts from a new copy and not from the
    // buffer that failed.
    opened.Assign(sealed.data(), (int32_t)sealed.size());
    ASSERT_EQ(OpenSealedSecret(&opened), 0);
    EXPECT_STREQ(opened.CStr(), "Pass-58-word");
    WipeSecretText(&opened);
}

// ---- the dialog ----

TEST_F(GeneralSettings, DatabaseTabPortsAndFolderLimits)
{
    OpenDialog();
    GeneralSettingsBuffers& g = m->general;
    // Changed in the buffer without a click; the dialog notices it when drawn and puts in the
    // default port of the new type.
    g.dbTypeIndex = 1;
    h.Frames(2);
    EXPECT_EQ(g.dbPort, 3306);
    ASSERT_EQ(h.Click("MS SQL Server"), 0);
    EXPECT_EQ(g.dbPort, 1433);
    // The port follows the type only while it is a default, as in 3306 to 1433 above. One typed by
    // hand, such as 5000, survives the change.
    g.dbPort = 5000;
    ASSERT_EQ(h.Click("MySQL Server"), 0);
    EXPECT_EQ(g.dbPort, 5000);
    ASSERT_EQ(h.Click("SQLite (local file)"), 0);

    // "/" + folder, then "/helvn.db": a folder of 381 characters fits in 390.
    const std::string f381 = "/" + std::string(380, 'd');
    // The answer has to be queued before the click that opens the picker, because nobody is there
    // to choose a folder.
    h.QueuePickerAnswer(f381);
    ASSERT_EQ(h.Click("Select ..."), 0);
    EXPECT_EQ(strlen(g.dbPath), 390u);
    EXPECT_EQ(std::string(g.dbPath), f381 + "/helvn.db");
    // One character more gives 382 + 9 = 391, over the limit. The choice is refused as a whole,
    // and the earlier path stays instead of being cut.
    h.QueuePickerAnswer(f381 + "e");
    ASSERT_EQ(h.Click("Select ..."), 0);
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("Folder path too long")) << h.VisibleTexts();
    EXPECT_EQ(std::string(g.dbPath), f381 + "/helvn.db");
}

TEST_F(GeneralSettings, LoggingFolderLimits)
{
    OpenDialog();
    GoToTab(4);
    GeneralSettingsBuffers& g = m->general;
    // fits is the longest folder that leaves room for the file name: 379 + 11 and 377 + 13 both
    // make 390. path points at the live buffer, so the checks see each change.
    struct Limit {
        const char* button;
        size_t fits;
        const char* file;
        char* path;
    } limits[] = {{"Browse ...##logfile", 379, "/helvnd.log", g.logPath},
                  {"Browse ...##logdb", 377, "/helvndlog.db", g.logDbPath}};
    for (const Limit& l : limits) {
        SCOPED_TRACE(l.button);
        const std::string fits = "/" + std::string(l.fits - 1, 'f');
        h.QueuePickerAnswer(fits);
        ASSERT_EQ(h.Click(l.button), 0);
        EXPECT_EQ(std::string(l.path), fits + l.file);
        EXPECT_EQ(strlen(l.path), 390u);
        h.QueuePickerAnswer(fits + "g");
        ASSERT_EQ(h.Click(l.button), 0);
        h.Frames(3);
        EXPECT_TRUE(h.ShowsText("Folder path too long"));
        EXPECT_EQ(std::string(l.path), fits + l.file);
        // The notice must be closed, or it would stand in the way of the next case's button.
        ASSERT_EQ(h.Click("Ok"), 0) << h.VisibleTexts();
    }
}

TEST_F(GeneralSettings, SaveBlockedByPortsOrMissingStoreCertificate)
{
    OpenDialog();
    GoToTab(4);
    GeneralSettingsBuffers& g = m->general;
    g.httpOn = g.httpsOn = true;
    // Two enabled services on one port are the first reason to block Save; the button is disabled,
    // and its tooltip has to say why.
    g.httpPort = g.httpsPort = 8443;
    h.Frames(2);
    const UiProbeItem* save = h.FindItem("Save");
    ASSERT_TRUE(save);
    EXPECT_FALSE(save->enabled);
    h.Hover("Save");
    h.Frames(2);
    EXPECT_TRUE(h.ShowsText("HTTPS and HTTP cannot share one port - see the Web interface tab.")) << h.VisibleTexts();
    // The port clash is solved first, so the missing certificate is the only reason left to show.
    // The pointer still rests on Save, which keeps the tooltip up.
    g.httpPort = 8080;
    GetGeneralSettingsDialogState()->certSource = 1;
    h.Frames(2);
    EXPECT_TRUE(h.ShowsText("No certificate is chosen from the Windows certificate store - see the Web interface "
                            "tab."));
    // The certificate is needed only for HTTPS, so turning that off lifts the block although
    // certSource is unchanged.
    g.httpsOn = false;
    h.Frames(2);
    // Looked up again because save describes a frame drawn before these changes.
    EXPECT_TRUE(h.FindItem("Save")->enabled);
}

TEST_F(GeneralSettings, CancelReopensOnDatabaseWithTheRecordsValues)
{
    OpenDialog();
    GoToTab(4);
    strcpy(m->general.dbAddr, "edited");
    // Flipped and not set to a fixed value, so it differs from the record whatever the record
    // says.
    m->general.logToFile = !m->general.logToFile;
    ASSERT_EQ(h.Click("Cancel"), 0);
    OpenDialog();
    // Although it was closed on the last tab, the dialog must open on the first, with its buffers
    // loaded from the record again.
    EXPECT_EQ(GetGeneralSettingsDialogState()->currentTab, 0);
    EXPECT_TRUE(h.ShowsText("Database type: "));
    EXPECT_STREQ(m->general.dbAddr, c->dbaddr.CStr());
    EXPECT_EQ(m->general.logToFile, c->logison != 0);
}

TEST_F(GeneralSettings, ManualStartSavedThroughTheServiceManager)
{
    // A recording systemctl stands in for the service manager.
    const std::string log = h.folder().root + "/systemctl.log";
    const std::string stub = h.folder().root + "/systemctl";
    // The script logs the arguments of every call as one line. It answers "show" with a unit that
    // is loaded, inactive and enabled, so the panel finds a service whose start mode it can
    // change.
    std::ofstream(stub) << "#!/bin/sh\necho \"$@\" >> " << log
                        << "\n[ \"$1\" = show ] && printf 'LoadState=loaded\\nActiveState=inactive\\n"
                           "UnitFileState=enabled\\n'\nexit 0\n";
    chmod(stub.c_str(), 0755);
    // Both are needed: the first names the program to run, the second makes the panel take systemd
    // as present.
    setenv("HELVN_SYSTEMCTL", stub.c_str(), 1);
    setenv("HELVN_SERVICE_MANAGER", "systemd", 1);
    OpenDialog();
    GoToTab(3);
    EXPECT_FALSE(h.ShowsText("No service manager")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("Manual start  "), 0);
    GoToTab(4);
    ASSERT_EQ(h.Click("Save"), 0);
    // From here on the test runs as on a machine without a service manager.
    setenv("HELVN_SERVICE_MANAGER", "none", 1);
    unsetenv("HELVN_SYSTEMCTL");
    EXPECT_EQ(c->manualstart, 1u);
    const std::string calls = ReadAll(log);
    // The newlines on both sides make this match a whole line, which also means that another call,
    // such as the state query, was logged before it.
    EXPECT_NE(calls.find("\ndisable --no-ask-password HelvaneSupportService.service\n"), std::string::npos) << calls;

    // Without a manager the choice is still kept and stored, and the tab
    // says that nothing starts the server at boot meanwhile.
    m->general.manualStart = 0;
    // autoStart is the reverse of the stored manualstart when no manager can be asked: 0 gives 1
    // here, and the 1 saved at the end gives 0.
    ASSERT_EQ(m->SaveGeneralSettings(), 0);
    ServiceState on;
    ASSERT_EQ(QueryServiceState(&on), 0);
    EXPECT_EQ(on.autoStart, 1);
    OpenDialog();
    GoToTab(3);
    EXPECT_TRUE(h.ShowsText("No service manager (systemd) was found, so nothing starts helvnd at boot. The choice "
                            "applies once helvnd runs as a systemd unit (helvnd -installauto)."))
        << h.VisibleTexts();
    ASSERT_EQ(h.Click("Manual start  "), 0);
    GoToTab(4);
    ASSERT_EQ(h.Click("Save"), 0);
    EXPECT_EQ(c->manualstart, 1u);
    ASSERT_EQ(QueryServiceState(&on), 0);
    EXPECT_EQ(on.autoStart, 0);
}

TEST_F(GeneralSettings, UnwrittenFileChangesNothingAndKeepsTheEdits)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to be refused by a folder that is a file";
    const std::string cnf = c->cnfpath.CStr();
    // The file's folder becomes a file: nothing can be written there.
    const std::string folder = h.folder().root + "/cnfdir";
    // A file in the place of a folder makes the write fail with ENOTDIR even for root, whom
    // missing permissions would not stop.
    std::ofstream(folder) << "not a folder";
    const std::string unwritable = folder + "/helvnd.cnf";
    c->cnfpath.Assign(unwritable.data(), (int32_t)unwritable.size());
    // Kept from before the edits, to prove that a failed save leaves the record and the store's
    // address alone.
    const uint32_t oldType = c->dbtype, oldManual = c->manualstart;
    const std::string oldServer = m->server.CStr();
    OpenDialog();
    m->general.dbTypeIndex = 1;
    strcpy(m->general.dbAddr, "127.0.0.7");
    m->general.manualStart = 1;
    // The certificate chain is held in the dialog's state and not in the settings buffers, so it
    // needs its own proof that a failed save does not carry it into the record.
    GetGeneralSettingsDialogState()->chainFile[0] = 'x';
    GetGeneralSettingsDialogState()->chainFile[1] = 0;
    GoToTab(4);
    ASSERT_EQ(h.Click("Save"), 0);
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("Settings not saved")) << h.VisibleTexts();
    EXPECT_TRUE(
        h.ShowsText("could not be written (Not a directory) - nothing was changed; your edits are still here."));
    EXPECT_EQ(c->dbtype, oldType);
    EXPECT_EQ(c->manualstart, oldManual);
    EXPECT_STREQ(c->wwwsslchain.CStr(), "");
    EXPECT_EQ(std::string(m->server.CStr()), oldServer);
    // The record is unchanged, but the buffers must keep what was typed, so that the user can try
    // again.
    EXPECT_STREQ(m->general.dbAddr, "127.0.0.7");
    ServiceState on;
    ASSERT_EQ(QueryServiceState(&on), 0);
    EXPECT_EQ(on.autoStart, 0);  // never enabled or disabled by the failed save
    c->cnfpath.Assign(cnf.data(), (int32_t)cnf.size());
}

TEST_F(GeneralSettings, SavedPortChangeRequestsTheFirewallDialog)
{
    OpenDialog();
    m->general.httpOn = true;
    m->general.httpPort = 80;
    // Sets the ports remembered from loading to exactly what is saved, HTTP on 80. The save then
    // sees no change and must not ask for the dialog.
    m->general.loadPortCount = 1;
    m->general.loadPorts[0] = 80;
    m->general.loadKinds[0] = 2;
    GoToTab(4);
    ASSERT_EQ(h.Click("Save"), 0);
    EXPECT_EQ(m->firewall.dialogRequested, 0);
    // The list of ports is filled even so; only a difference from the loaded ports raises the
    // request.
    EXPECT_EQ(m->firewall.pendingCount, 1);

    // The dialog is opened again and reloads the saved HTTP on 80, so this save adds 443 to it.
    // Two ports are pending, HTTPS first.
    SaveHttpsOn443WithTheFirewallUnread();
    ASSERT_EQ(m->firewall.pendingCount, 2);
    EXPECT_EQ(m->firewall.pendingPorts[0], 443);
    EXPECT_EQ(m->firewall.pendingKinds[0], 1);
    EXPECT_EQ(m->firewall.pendingPorts[1], 80);
    EXPECT_EQ(m->firewall.pendingKinds[1], 2);

    // The Firewall dialog takes the request: "Checking ..." first, then the words.
    h.Frames(1);
    // A single frame takes the request, so the dialog cannot open a second time for the same save.
    EXPECT_EQ(m->firewall.dialogRequested, 0);
    EXPECT_EQ(m->firewall.dialogState, 1);
    // The ports to be checked are known before the firewall is read, and they stay listed when
    // reading fails.
    ASSERT_EQ(m->firewall.findings.portCount, 2);
    h.Frames(3);
    EXPECT_TRUE(h.ShowsText("The firewall settings could not be read (the firewall interface is unavailable), so the "
                            "ports were not checked."))
        << h.VisibleTexts();
    EXPECT_TRUE(h.ShowsText("Firewall rules cannot be added because the firewall settings could not be read."));
    // The window's name in front tells this Close button from one in another window.
    ASSERT_EQ(h.Click("Firewall/Close"), 0);
    h.Frames(2);
    EXPECT_EQ(m->firewall.dialogState, 0);
    EXPECT_FALSE(h.ShowsText("The service listens on the new ports after its next restart.")) << h.VisibleTexts();
    unsetenv("HELVN_NFT");
}

// The rule-problem line measured with the panel's own font: the name shrinks to
// 16 and then 8 bytes before the short suffix is taken, and the last try stands
// when nothing fits.
// The Firewall dialog after a port change, drawn under Xvfb and kept as
// panel-shots/firewall_dialog.png: its outcome lines sit in the summary box.
class GeneralSettingsDrawn : public GeneralSettings {
protected:
    // This one draws real frames, which the screenshot needs.
    PanelHarness::Options HarnessOptions() override { return PanelHarness::DrawnOptions(); }
};

TEST_F(GeneralSettingsDrawn, FirewallDialogAfterAPortChange)
{
    SaveHttpsOn443WithTheFirewallUnread();
    ASSERT_TRUE(h.WaitForText("Firewall rules cannot be added because the firewall settings could not be read.", 300))
        << h.VisibleTexts();
    h.Frames(30);  // past the dialog's fade-in
    h.Screenshot("firewall_dialog");
    // The picture is taken while a frame is drawn, so one more must run between the request and
    // the check that it was saved.
    h.Frame();
    EXPECT_TRUE(h.ShotSaved());
    EXPECT_FALSE(h.ShotFlat());
    ASSERT_EQ(h.Click("Firewall/Close"), 0);
    unsetenv("HELVN_NFT");
}

TEST_F(GeneralSettings, RuleProblemLineShrinksToTheRoomItHas)
{
    // The panel's font can be measured only once a frame has been drawn.
    h.Frames(1);
    const float font = ImGui::GetFontSize();
    // Measures the text wrapped at the width and compares its height with two lines of the font;
    // the half pixel allows for rounding.
    auto fitsTwoLines = [font](const std::string& text, float width) {
        return ImGui::CalcTextSize(text.c_str(), nullptr, false, width).y <= 2 * font + 0.5f;
    };
    // The narrowest whole width at which the text fits in two lines.
    auto narrowestFit = [&](const std::string& text) {
        // A binary search, valid because a text that fits at one width also fits at every greater
        // one. The answer stays between low and high, and 4000 comes out if no smaller width is
        // enough.
        int low = 1, high = 4000;
        while (low < high) {
            int mid = (low + high) / 2;
            if (fitsTwoLines(text, (float)mid))
                high = mid;
            else
                low = mid + 1;
        }
        return (float)low;
    };
    FirewallFindings f;
    // The findings are filled by hand from zero, so the line depends only on the fields set here.
    memset(&f, 0, sizeof f);
    f.portCount = 1;
    f.ports[0] = 443;
    f.check.status[0] = 2;
    f.programLocation = 2;
    f.check.problemCount = 2;
    // The line names one problem and counts the others from the total: 3 - 1 gives "+2 more",
    // although only 2 entries are held.
    f.check.problemTotal = 3;
    // Uses the same verdict number, 12, as the problem entry in the loop, so the expected line
    // follows any change to that text.
    const std::string reason = FirewallVerdictText(12, 0);
    // Builds the expected line from the two parts that vary, the name and the suffix; the rest is
    // the same in each case.
    auto lineWith = [&](const std::string& name, bool shortSuffix) {
        return "Rule \"" + name + "\" allows TCP 443 but " + reason + " - it does not count." +
               (shortSuffix ? " (+2 more)" : " (+2 more - hover for the list)");
    };
    // At 25 characters it is one too long for the 24-byte form, so even the widest line shows it
    // cut to "allow-web-from-the-offic...".
    const char kLong[] = "allow-web-from-the-office";
    struct Case {
        const char* name;
        const char* stored;
        std::string expected;  // the line chosen
        float width;           // 0: the narrowest at which the expected line fits
    } cases[] = {
        {"wide: the 24-byte name", kLong, lineWith("allow-web-from-the-offic...", false), 4000},
        {"16 bytes", kLong, lineWith("allow-web-from-t...", false), 0},
        {"8 bytes", kLong, lineWith("allow-we...", false), 0},
        {"8 bytes and the short suffix", kLong, lineWith("allow-we...", true), 0},
        {"nothing fits: the last try", kLong, lineWith("allow-we...", true), 1},
        {"short name, wide", "web", lineWith("web", false), 0},
        {"short name, narrow", "web", lineWith("web", true), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fills the entry anew for each case, so a short name such as "web" keeps nothing of the
        // longer one before it.
        f.check.problems[0] = {0, 12, 0, ""};
        snprintf(f.check.problems[0].name, sizeof f.check.problems[0].name, "%s", c.stored);
        // At the narrowest width for the expected line the longer candidates no longer fit, which
        // forces exactly this choice. A width of 1 lets nothing fit, and the last try has to
        // stand.
        const float width = c.width > 0 ? c.width : narrowestFit(c.expected);
        const FirewallTextMeasure measure = PanelTextMeasure(width);
        char line[384];
        FormatRuleProblemLine(&f, &measure, line);
        EXPECT_EQ(c.expected, line) << "width " << width;
        // The explanation line gets the same findings and the same measure, so it must arrive at
        // the same text, in amber.
        EXPECT_EQ(kFwColourAmber, FirewallExplanationLine(&f, 0, line, &measure));
        EXPECT_EQ(c.expected, line);
    }
}

TEST_F(GeneralSettings, UnreadableFileLineAboveTheTabs)
{
    // Set before the dialog opens, as if the start of the panel had failed to read the file.
    m->configFileUnreadable = 1;
    OpenDialog();
    EXPECT_TRUE(
        h.ShowsText("helvnd.cnf could not be read - the values shown are defaults, and Save replaces the file."))
        << h.VisibleTexts();
}

// ---- MariaDB ----

class GeneralSettingsMaria : public GeneralSettings {
protected:
    void SetUp() override
    {
        // Checked before the panel is started, so a machine without MariaDB skips the test at
        // little cost.
        if (!hvtest::MariaDbAvailable()) GTEST_SKIP() << "MariaDB not installed";
        std::string error;
        s = hvtest::SharedMariaDb(&error);
        ASSERT_TRUE(s) << error;
        GeneralSettings::SetUp();
    }
    // The databases and accounts a test makes are named after the shared
    // ones (the server may serve other test programs at the same time), and
    // the accounts have the shared account's password.
    std::string Db(const std::string& suffix) const { return s->database + "_" + suffix; }
    std::string FullUser() const { return s->user + "_f"; }
    std::string LimitedUser(const std::string& suffix) const { return s->user + "_l" + suffix; }
    // Back end 2 with the shared server's port and host; the user decides which rights the
    // following steps have.
    void OpenMaria(const std::string& user, const std::string& db)
    {
        ASSERT_EQ(m->OpenStore(2, s->port, user.c_str(), s->password.c_str(), db.c_str(), s->host.c_str(), 7), 0);
    }
    // A fresh, empty database that FullUser() has every right on.
    void MakeEmptyDatabase(const std::string& db)
    {
        // Dropping the database first removes what an aborted run may have left. The full user is
        // only created if missing, because several databases share it.
        Admin("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db +
              " CHARACTER SET utf8mb4; CREATE USER IF NOT EXISTS '" + FullUser() + "'@'%' IDENTIFIED BY '" +
              s->password + "'; GRANT ALL ON " + db + ".* TO '" + FullUser() + "'@'%';");
    }
    // A fresh database set up by the full user, and a user with the given rights on it.
    void MakeDatabase(const std::string& suffix, const std::string& rights)
    {
        // The full user builds the complete schema, so whatever a test then removes is the only
        // thing the limited user finds missing.
        const std::string db = Db(suffix), limited = LimitedUser(suffix);
        MakeEmptyDatabase(db);
        // The limited user is dropped and not reused, because GRANT adds to the rights an account
        // already has.
        Admin("DROP USER IF EXISTS '" + limited + "'@'%'; CREATE USER '" + limited + "'@'%' IDENTIFIED BY '" +
              s->password + "'; GRANT " + rights + " ON " + db + ".* TO '" + limited + "'@'%';");
        OpenMaria(FullUser(), db);
        int32_t created = 0;
        ASSERT_EQ(m->ConnectDatabase(), 0) << GetDbSetupReport()->logLine;
        ASSERT_EQ(m->SetUpDatabaseTables(&created), 0) << GetDbSetupReport()->logLine;
    }
    // Runs over the server's administrative access and not through the model, so a test can change
    // the database without leaving anything in the set-up report.
    void Admin(const std::string& sql)
    {
        std::string out;
        ASSERT_EQ(hvtest::SharedMariaDbAdminSql(sql, &out), 0) << out;
    }
    // Connecting must work even with few rights; only the table step may fail. Its result is
    // returned unchecked, for the test to compare with 1.
    int RunLimited(const std::string& suffix)
    {
        OpenMaria(LimitedUser(suffix), Db(suffix));
        EXPECT_EQ(m->ConnectDatabase(), 0) << GetDbSetupReport()->logLine;
        int32_t created = 0;
        return m->SetUpDatabaseTables(&created);
    }
    // Borrowed from the shared server; it is null until SetUp has found one.
    const hvtest::MariaDbSettings* s = nullptr;
};

TEST_F(GeneralSettingsMaria, AccessTestInitializesThenVerifies)
{
    OpenDialog();
    GeneralSettingsBuffers& g = m->general;
    g.dbTypeIndex = 1;
    // Lets the dialog take up the new type and its default port before the test's own port goes
    // in.
    h.Frames(2);
    strcpy(g.dbAddr, s->host.c_str());
    g.dbPort = (int32_t)s->port;
    snprintf(g.dbUser, sizeof g.dbUser, "%s", FullUser().c_str());
    snprintf(g.dbPass, sizeof g.dbPass, "%s", s->password.c_str());
    const std::string db = Db("acc");
    MakeEmptyDatabase(db);
    snprintf(g.dbName, sizeof g.dbName, "%s", db.c_str());
    ASSERT_EQ(h.Click("Test access and Initialize"), 0);
    EXPECT_TRUE(h.WaitForText("Connecting to database server and attempting to login ...", 5));
    ASSERT_TRUE(h.WaitForText("Successfully initialized database tables", 60)) << h.VisibleTexts();
    EXPECT_TRUE(h.ShowsText("Successfully connected and logged into database server"));
    std::string out;
    Admin("SELECT 1");
    // Counts the tables through the administrative connection, so the success text is checked
    // against the server itself.
    ASSERT_EQ(hvtest::SharedMariaDbAdminSql(
                  "SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = '" + db + "';", &out),
              0);
    EXPECT_NE(out.find(std::to_string(HvTableCount)), std::string::npos) << out;
    ASSERT_EQ(h.Click("OK##DatabaseSetup"), 0);
    // The second run finds every table in place, so the dialog must say verified and no longer
    // initialized.
    ASSERT_EQ(h.Click("Test access and Initialize"), 0);
    ASSERT_TRUE(h.WaitForText("Successfully verified database tables", 60)) << h.VisibleTexts();
    ASSERT_EQ(h.Click("OK##DatabaseSetup"), 0);

    strcpy(g.dbPass, "wrong");
    ASSERT_EQ(h.Click("Test access and Initialize"), 0);
    ASSERT_TRUE(h.WaitForText("Failed to connect and login to database server", 60)) << h.VisibleTexts();
    // Gives a wrongly started next step time to show itself; a failed login must end the sequence
    // before any table is touched.
    h.Frames(80);
    EXPECT_FALSE(h.ShowsText("Setting up database tables"));
    EXPECT_FALSE(h.ShowsText("database tables")) << h.VisibleTexts();
    ASSERT_EQ(h.Click("OK##DatabaseSetup"), 0);

    // Cancel puts the store back on the record's SQLite file.
    ASSERT_EQ(h.Click("Cancel"), 0);
    // Testing access had moved the store to MariaDB. Cancel must undo that, or the panel would go
    // on working with settings that were never saved.
    EXPECT_EQ(m->store->connection->GetBackEndType(), 1);
    m->LoadConfigurationForDialog();
    EXPECT_EQ(m->configLoaded, 1) << m->message;
    struct stat st;
    // The file exists only if the load really went to SQLite again.
    EXPECT_EQ(stat(c->dbpath.CStr(), &st), 0);
}

TEST_F(GeneralSettingsMaria, DiagnosisOfLimitedRights)
{
    // No CREATE, three tables gone: the first in schema order, 2 more.
    MakeDatabase("a", "SELECT, INSERT, UPDATE, DELETE, ALTER, INDEX");
    // helvn_s_status is dropped first, yet the note must name helvn_s_priority, because the tables
    // are checked in schema order. Three are gone, so 2 more follow the one named.
    Admin("DROP TABLE " + Db("a") + ".helvn_s_status, " + Db("a") + ".helvn_s_priority, " + Db("a") +
          ".helvn_s_aihook;");
    EXPECT_EQ(RunLimited("a"), 1);
    // Points at the shared report, so the same pointer shows the result of each later run as well.
    const DbSetupReport* r = GetDbSetupReport();
    EXPECT_EQ(r->problemKind, HV_SETUP_TABLE_MISSING);
    EXPECT_STREQ(r->note, "The table helvn_s_priority could not be created. 2 more tables also failed the check.");
    EXPECT_EQ(std::string(r->logLine).rfind("DB ", 0), 0u) << r->logLine;
    EXPECT_NE(std::string(r->logLine).find(" failed: "), std::string::npos) << r->logLine;
    // The dialog's load meets the same failure and must pass the captured log line on in its
    // message.
    m->LoadConfigurationForDialog();
    EXPECT_NE(std::string(m->message).find("\nLog: DB "), std::string::npos) << m->message;

    // No ALTER, one column gone.
    MakeDatabase("b", "SELECT, INSERT, UPDATE, DELETE, CREATE, INDEX");
    // The table itself stays, so the diagnosis has to tell a missing column from a missing table.
    Admin("ALTER TABLE " + Db("b") + ".helvn_s_aihook DROP COLUMN groundctx;");
    EXPECT_EQ(RunLimited("b"), 1);
    EXPECT_EQ(r->problemKind, HV_SETUP_COLUMNS);
    EXPECT_STREQ(r->note, "The table helvn_s_aihook exists, but its columns could not all be added or read.");

    // Every table there, a seed row gone and no INSERT.
    MakeDatabase("c", "SELECT, UPDATE, DELETE, CREATE, ALTER, INDEX");
    // Set-up tries to write the starting rows again and is refused. The schema is complete, so the
    // diagnosis finds nothing missing and can only infer that writing rows failed.
    Admin("DELETE FROM " + Db("c") + ".helvn_s_status;");
    EXPECT_EQ(RunLimited("c"), 1);
    EXPECT_EQ(r->problemKind, HV_SETUP_NOTHING_FOUND);
    EXPECT_STREQ(r->note,
                 "No missing table or column was found, so the step that failed most likely wrote starting rows or "
                 "updated stored data.");
}

TEST_F(GeneralSettingsMaria, ServerStoppedBetweenConnectAndCheck)
{
    // A server of its own, since stopping the shared one would break every other test that uses
    // it.
    hvtest::MariaDbServer own;
    std::string error;
    ASSERT_TRUE(own.Start(&error)) << error;
    const hvtest::MariaDbSettings& o = own.Settings();
    ASSERT_EQ(m->OpenStore(2, o.port, o.user.c_str(), o.password.c_str(), o.database.c_str(), o.host.c_str(), 3), 0);
    ASSERT_EQ(m->ConnectDatabase(), 0) << GetDbSetupReport()->logLine;
    // Stopped after a good connect, so the failure falls into the table check and not into the
    // connect step.
    ASSERT_TRUE(own.StopServer());
    int32_t created = 0;
    EXPECT_EQ(m->SetUpDatabaseTables(&created), 1);
    const DbSetupReport* r = GetDbSetupReport();
    // A table that could not be looked at must not be reported as missing; the lost connection
    // says nothing about what is in the database.
    EXPECT_EQ(r->problemKind, HV_SETUP_UNCHECKED);
    // The first table could not be checked and none after it was probed.
    EXPECT_STREQ(r->note, "The table helvn_s_dept could not be checked.");
}

}  // namespace

namespace {

// Ties both programs together: the panel writes the settings through its dialog, and a real helvnd
// has to read the file, open the sealed password and reach the same database.
TEST_F(GeneralSettingsMaria, HelvndConnectsWithTheSavedSettings)
{
    const std::string db = Db("e");
    MakeEmptyDatabase(db);
    OpenDialog();
    GeneralSettingsBuffers& g = m->general;
    g.dbTypeIndex = 1;
    strcpy(g.dbAddr, s->host.c_str());
    g.dbPort = (int32_t)s->port;
    snprintf(g.dbUser, sizeof g.dbUser, "%s", FullUser().c_str());
    snprintf(g.dbPass, sizeof g.dbPass, "%s", s->password.c_str());
    snprintf(g.dbName, sizeof g.dbName, "%s", db.c_str());
    GoToTab(4);
    ASSERT_EQ(h.Click("Save"), 0);
    // Makes sure the save went through before helvnd starts; otherwise a later failure would point
    // at the wrong program.
    ASSERT_EQ(c->dbtype, 2u);

    hvtest::HelvndProcess proc(h.folder().root);
    // Both are set before Start, so that helvnd works in the folders of the harness, where the
    // panel has just saved.
    proc.SetDataFolderValue(h.folder().data);
    proc.SetRegistryFile(h.folder().registry);
    ASSERT_TRUE(proc.Start(HELVND_PATH, {"-console"}));
    const bool connected =
        proc.WaitForText(std::string(c->logpath.CStr()), "Successfully accessed support server database", 60000);
    // On failure the log and the output are both shown, because a helvnd that stops early may not
    // have written a log yet.
    EXPECT_TRUE(connected) << hvtest::SlurpFile(c->logpath.CStr()) << hvtest::SlurpFile(proc.Output());
    EXPECT_EQ(proc.Stop(SIGINT), 0);
}

}  // namespace
