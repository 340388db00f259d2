// hv_panel_model.h - the control panel's one model object: the store on the
// configured database, the editable copy of the configuration, and the
// fields of the main window, Quick Start and the editors. The model lives for
// the whole run; every dialog reaches its state through it. Editors add their
// own groups of fields here as they are built.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "guisource/panelcore/hv_agent_editor.h"
#include "guisource/panelcore/hv_ai_editor.h"
#include "guisource/panelcore/hv_branding_editor.h"
#include "guisource/panelcore/hv_combo_item_list.h"
#include "guisource/panelcore/hv_db_setup.h"
#include "guisource/panelcore/hv_department_editor.h"
#include "guisource/panelcore/hv_general_settings.h"
#include "guisource/panelcore/hv_integration_editors.h"
#include "guisource/panelcore/hv_sla_editor.h"

struct ServiceConfig;
struct AiTestRequest;
struct KnowledgeScanStats;
struct ConfigEditLock;
class FirewallProvider;

#define HV_PANEL_FIRST_TEMP_ID       2147483646
#define HV_PANEL_CONNECT_TIMEOUT_SEC 29
#define HV_DETECTED_ADDRESSES_TITLE  "- Detected IP addresses -"
#define HV_QS_SIGNATURE_SIZE         2378
#define HV_QS_MESSAGE_SIZE           768
#define HV_QS_NAME_SIZE              391
#define HV_QS_AGENT_MESSAGE_SIZE     256

// What the editors change before a save, and what they need from the program.
struct PanelConfigCopy {
    SupportStore lists;         // the configuration lists only; never connected
    int32_t nextTempId;         // new rows get ids from here downwards
    ServiceConfig* config;      // the program's record of helvnd.cnf (not owned)
    void* mainWindow;           // the program's window (not owned)
    ComboItemList detectedIps;  // the title item, then every IPv4 address of this host
};

struct PanelModel {
    SupportStore* store;  // owned; none until OpenStore
    int failedStep;       // 0 none, 1 connect, 2 table set-up, 3 load, 4 save
    int configLoaded;
    char message[512];
    TextBuffer server;  // server address, or the SQLite file
    PanelConfigCopy copy;
    uint32_t connectTimeoutSec;

    // ---- main window, Quick Start and the restart it asks for ----
    int quickStartShown;        // 1 while the Quick Start wizard is to be shown
    int restartPending;         // 1 from the restart request until the main window ends it
    int serviceOutcome;         // 2: the restart began by stopping a running service
    double restartStartTime;    // seconds of the frame clock; -1 unset
    double restartLastPoll;     // seconds of the frame clock; -1 unset
    int restartGaveUp;          // the restart was abandoned after 60 seconds
    int restartLastState;       // last QueryServiceState answer; -1 before the first
    int quickStartAutoOpen;     // 0 not decided, 1 counting down, 2 done
    float quickStartCountdown;  // seconds left before the automatic opening
    int closePending;           // Close was pressed during a restart

    // ---- General Settings: the edit buffers and the web ports in force ----
    GeneralSettingsBuffers general;
    int configFileUnreadable;  // start-up found helvnd.cnf unreadable: defaults shown
    // ---- web ports and the firewall dialog's request ----
    FirewallState firewall;

    // Starting values, then the detected IP address list.
    void Init();
    // Frees the store, the lists and the texts.
    void Release();
    // Makes (or, for another back-end type, remakes) the store and gives its
    // connection the settings; keeps the server text. No connection is made.
    // 0 done, 1 the store could not be made for that type.
    int OpenStore(uint32_t backEnd, uint32_t port, const char* user, const char* password, const char* name,
                  const char* server, uint32_t connectTimeoutSec);

    // ---- database steps (hv_db_setup.cpp); 0 success, 1 failure with
    // failedStep and the DbSetupReport telling why ----
    // A fresh connection with the model's server text; it stays open for the
    // SetUpDatabaseTables that follows.
    int ConnectDatabase();
    // Missing tables, columns, seeds and indexes; closes the connection.
    int SetUpDatabaseTables(int32_t* tablesCreated);
    // Fills the copy's lists from the database (emptied on failure).
    int LoadSupportConfiguration();
    // Writes the copy's lists back (no enclosing transaction; the copy keeps
    // the real ids of rows inserted before a failure, so Save can be repeated).
    int SaveSupportConfiguration();
    // Loads, then sets configLoaded and the message.
    void LoadConfigurationForDialog();
    // Which table is at fault after a failed schema step; which index is missing
    // after a successful one.
    void CheckTables(int32_t tablesCreated);
    void CheckIndexes();
    // Rows of a select (its values bound from params, may be null), or -1.
    int CountQueryRows(const char* sql, ParamList* params);

    // ---- General Settings (hv_general_settings.cpp) ----
    // Buffers from the record, then the web ports in force; the port count.
    int LoadGeneralSettings();
    // Writes the buffers into the record and helvnd.cnf; only once the file is
    // written are the start type applied and the store re-pointed. 0 written;
    // -1 not written, the record holding its old values again.
    int SaveGeneralSettings();
    // 0 valid; 1 an accepted port outside 1..65535 (HTTPS tested first); 2
    // both accepted on one port. *badPort names the port (0 when valid).
    int ValidateWebPorts(int32_t* badPort) const;
    // The accepted valid ports, HTTPS (kind 1) first, then HTTP (kind 2) unless
    // it is the HTTPS port; the count (0..2).
    int CollectWebPorts(int32_t ports[3], int32_t kinds[3]) const;

    // ---- Support System Settings: the frame, and the department editor ----
    ConfigEditLock* supportSettingsEditLock;  // held while the dialog is open
    int aiSocialRouting;                      // aisocroute as taken at opening, then edited
    int brandingEditorLoaded;                 // the Customization editor was loaded since opening
    int useCustomBranding;                    // that editor's "Use custom branding"
    int fullPageMode;                         // that editor's page mode is the full custom page
    int deptSelectedRow;                      // Departments page selection (-1 none)
    DepartmentEditor department;
    // The next temporary id of the copy (counting down).
    uint32_t TakeTempId();
    // The department editor (hv_department_store.cpp). A department is
    // loaded before its sub-editors; a field before its options.
    void LoadDepartmentIntoEditor(const DeptRow* dept);
    // 0 stored; 1 a typed password could not be sealed: nothing of the mail
    // channel's passwords changed, both typed buffers wiped, storeMessage set.
    int StoreDepartmentFromEditor();
    void LoadCustomFieldIntoEditor(const CFieldDefEntry* entry);
    void StoreCustomFieldFromEditor();
    void LoadFieldOptionIntoEditor(const CFieldSelOptDefRow* option);
    void StoreFieldOptionFromEditor();
    void LoadSLAMatchRuleIntoEditor(const DeptSLARow* rule);
    void StoreSLAMatchRuleFromEditor();

    // ---- Service levels: the SLA tab's selection, the SLA and holiday
    // editors (hv_sla_store.cpp) ----
    int32_t slaSelectedRow;  // SLA list selection (-1 none)
    SLAEditor slaEditor;
    HolidayEditor holidayEditor;
    // An SLA (none: a new one) with its targets, schedule and holidays.
    void LoadSLAIntoEditor(const SLALotRow* sla);
    // The SLA row, five condition rows, the schedule and the holidays into the copy.
    void StoreSLAFromEditor();
    void LoadHolidayIntoEditor(const SLASchedExcRow* holiday);
    // Into the SLA editor's holidays list (the copy takes it with the SLA).
    void StoreHolidayFromEditor();
    // ---- department mail tests (hv_department_mail_tests.cpp) ----
    // A pressed test button: 1 while its progress text is drawn, 2 when the
    // test is to run at the start of the next frame.
    int mailboxTestPending = 0;
    int sendTestPending = 0;
    // Seconds that bound connect and every command of a test; 0 means 15.
    int mailTestSeconds = 0;
    // Sign in to the department editor's mailbox; writes mailboxTestResult.
    void TestMailbox();
    // Send the test message over its SMTP settings; writes sendTestResult.
    void TestOutgoingMail();

    // ---- Agents: the agent list's selection, the agent, permission and
    // supervision editors (hv_agent_store.cpp) and the directory sign-in
    // editor with its test (hv_directory_signin.cpp) ----
    int32_t agentSelectedRow;  // agent list selection (-1 none)
    AgentEditor agentEditor;
    PermissionEditor permissionEditor;
    SupervisionEditor supervisionEditor;
    DirectorySignInEditor directorySignIn;
    // An agent of the copy (none: a new one) with its phone, address,
    // permissions and supervision rows.
    void LoadAgentIntoEditor(const SolverRow* agent);
    void ListAddableDepartments();
    void ListAgentPermissionDepartments();
    void ListSupervisableAgents(uint32_t deptid);
    // 1 stored into the copy; 0 refused (a typed password too long or not
    // hashable): nothing written, agentEditor.message says why. The typed
    // password is wiped either way.
    int StoreAgentFromEditor();
    // Cancel of "Agent options": the working lists go, the typed password is wiped.
    void CancelAgentEditor();
    void LoadPermissionIntoEditor(const PermissionsRow* row);
    void StorePermissionFromEditor();
    // Active agents other than sid with a local, non-empty password.
    int32_t CountOtherLocalSignInAgents(uint64_t sid);
    // The first directory settings row (or a new one) into the editor.
    void LoadDirectorySignInIntoEditor();
    // Save of "Agent Sign-in": the editor into the first row of the copy
    // (appended when there is none); the test password is wiped.
    void StoreDirectorySignInFromEditor();
    // Signs in with the typed settings and test account; leaves the verdict
    // in directorySignIn.result and wipes the test password.
    void TestDirectorySignIn();
    // ---- Customization: the branding editor (hv_branding_store.cpp);
    // brandingEditorLoaded tells whether it holds the copy's row ----
    BrandingEditor branding;
    // Every field from the copy's first branding row (defaults without one).
    void LoadBrandingIntoEditor();
    // Into the copy's first branding row (made when there is none); nothing
    // unless the editor was loaded.
    void StoreBrandingFromEditor();
    // The small windows' fields, for their Cancel.
    void SnapshotBranding();
    // The full page template (the editor's, else the stored one) into report;
    // 1 when it has an error.
    int CheckPageTemplate(CustomPageReport* report);
    // Drops the HTML editor's undo copies and refreshes the page's check.
    void ResetHtmlEditor();
    // ---- Integrations: social channels and routing, webhooks, API tokens
    // and mail screening rules (hv_integration_store.cpp) ----
    IntegrationEditors integrations;
    // A channel of the copy (none: a new one) into its editor.
    void LoadSocialChannelIntoEditor(const SocialChannelRow* row);
    // 1 stored; 0 refused (a typed secret too long, or not sealable) with
    // integrations.message set and the list unchanged.
    int StoreSocialChannelFromEditor();
    void LoadSocialRouteIntoEditor(const SocialRouteRow* row);
    void StoreSocialRouteFromEditor();
    void LoadWebhookIntoEditor(const WebhookRow* row);
    // 1 stored; 0 refused as for the channels.
    int StoreWebhookFromEditor();
    // None: a new token is created and shown in integrations.token.token.
    void LoadApiTokenIntoEditor(const APITokenRow* row);
    // 1 stored (the token text is wiped); 0 a new token could not be created.
    int StoreApiTokenFromEditor();
    void LoadMailRuleIntoEditor(const MailRuleRow* row);
    void StoreMailRuleFromEditor();

    // ---- AI connections: the list selection, the connection editor with its
    // test message, the knowledge and brief group, and the one AI request
    // (hv_ai_hook_store.cpp, hv_product_brief.cpp) ----
    int32_t aiHookSelectedRow;  // AI connection list selection (-1 none)
    AiConnectionEditor aiEditor;
    char aiMessage[HV_AI_MESSAGE_SIZE];  // the connection test's result or the store's refusal
    int32_t aiMessageOk;                 // 1 green, 0 red
    KnowledgeBriefGroup knowledge;
    int32_t aiTestReceiveLimitMs;  // above 0: the receive limit of the next requests (tests)
    void LoadAIHookIntoEditor(const AIHookRow* row);
    // 1 stored into the copy; 0 refused with aiMessage set (the dialog stays).
    int StoreAIHookFromEditor();
    int32_t RecountBrief();
    void OpenBriefEditor();
    // restore 1 puts the undo copy back ("Cancel"), 0 keeps the edits ("Done").
    void CloseBriefEditor(int restore);
    void ResetBriefEditor();
    // Cancel of the "AI hook" window: test dropped, typed key wiped, brief reset.
    void CancelAiConnectionEditor();
    // A request from the editor, not started; null with message set when refused.
    AiTestRequest* PrepareAiRequest(int32_t kind, const char* instructions, const TextBuffer* material,
                                    int32_t maxTokens, char* message, size_t messageSize);
    void StartHookTest();
    // Drops a running connection test unseen.
    void CancelHookTest();
    // Drops a running compilation unseen and resets the compilation state.
    void CancelAiRequest();
    // Once per frame: a finished request becomes its message, then is freed.
    void PollAiRequest();
    // At the end of the run: cancel, wait up to 5 s, free.
    void ReleaseAiRequest();
    int ConnectForStatus();
    int32_t BuildKbArticleLines(TextBuffer* out);
    void BuildBriefMaterial(TextBuffer* material, KnowledgeScanStats* stats, int32_t* kbCount);
    void StartBriefCompile();
    void TakeCompiledBrief(AiTestRequest* request);
    void ApplyCompiledBrief();
    void DescribeKnowledgeFolder();
    // ---- Quick Start: the wizard's working state and its operations
    // (hv_quick_start.cpp). The wizard edits the General Settings buffers and
    // the department, agent and permission editors above ----
    int quickStartActive;                // the working state is loaded
    ConfigEditLock* quickStartEditLock;  // the configuration-edit lock while held
    int step;                            // 0 welcome .. 8 network and start, 9 ready
    int databaseReady;                   // the lists were loaded from the wizard's database
    int databaseTypeAtLoad;
    char databaseSignature[HV_QS_SIGNATURE_SIZE];
    int databaseTestRequested;
    int databaseStepPassed;
    int databaseStepNoted;
    char databaseMessage[HV_QS_MESSAGE_SIZE];
    int departmentChoice;  // 0 keep the department, 1 update its name and description
    char departmentName[HV_QS_NAME_SIZE];
    int mailboxWasOn;
    int mailboxSecurityIndex;  // 0 None, 1 STARTTLS, 2 SSL/TLS
    int mailTestRequested;     // 0 none, 1 mailbox, 2 outgoing
    int sendingServerWasSet;
    int outgoingPrepared;
    int outgoingEdited;
    int senderFollowsUser;
    int senderNameFollowsDepartment;
    int testRecipientFollowsSender;
    int agentExists;
    int agentRole;  // 0 administrator, 1 work on requests, 2 reply only
    char agentMessage[HV_QS_AGENT_MESSAGE_SIZE];
    int finishSucceeded;
    char finishMessage[HV_QS_MESSAGE_SIZE];
    bool startWhenFinished;
    int restartWording;
    // The start-up choice could not be written when it changed (shown under its box).
    int startupChoiceUnsaved;

    void BeginQuickStart();
    // 0, or 1 when the changed start-up choice could not be written.
    int EndQuickStart();
    void QuickStartSetUpDatabase();
    void FormatDatabaseSignature(char* out) const;
    void PrepareMailStep();
    int QuickStartStepBlocked();
    void FinishQuickStart();
    // Writes the start-up choice to helvnd.cnf when it differs from the
    // record; 0 written or unchanged, 1 the file could not be written (the
    // record keeps its old value).
    int SaveStartupChoice();
    // The web ports of the buffers become the firewall's port list; a changed
    // list asks for a new check.
    void NoteWebPortsForFirewall();
    // The firewall rules, then the service by the outcome table; queryState
    // and stop are the service layer's (a test passes stand-ins).
    void BeginServiceRestart(int serviceRunning, int* pendingAction, int* actionOutcome, FirewallProvider* provider,
                             int (*queryState)(int* exists), int (*stop)(void));
};

// Fills list with its title item and every IPv4 interface address, in the
// order the system lists them. (The host name alone resolves only to a
// loopback address on a Debian machine.)
void FillDetectedAddresses(ComboItemList* list);

// Sets the service's start to automatic or on demand from manualstart; the
// result is not used. Nothing without a record.
void ApplyStartMode(const ServiceConfig* config);

// Closes and frees a store and its connection.
void DeleteSupportStore(SupportStore* store);
