// hv_panel_model.cpp - the model's start, end and store opening.
#include "guisource/panelcore/hv_panel_model.h"

#include "guisource/panelcore/hv_firewall_state.h"
#include "platform/hv_named_objects.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <string.h>

#include "core/hv_scrub_table.h"
#include "core/hv_service_config.h"
#include "db/hv_dbu.h"
#include "db/hv_support_store.h"
#include "guisource/panelcore/hv_service_control.h"

// Starts, equips and ends the panel's model. Init sets starting values without freeing anything,
// so it belongs to a fresh or released model; as its last step it calls FillDetectedAddresses,
// which adds to the list that Init has just prepared. OpenStore then makes or reuses the store and
// hands its connection the settings, and Release lets go of the store, the lists, the editors and
// the edit locks. ApplyStartMode stands apart from the model and passes the record's start choice
// to the service layer.
void FillDetectedAddresses(ComboItemList* list)
{
    char* title = list->Add((int)strlen(HV_DETECTED_ADDRESSES_TITLE));
    if (title) strcpy(title, HV_DETECTED_ADDRESSES_TITLE);
    struct ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return;
    for (struct ifaddrs* a = all; a; a = a->ifa_next) {
        // An interface can have a null ifa_addr, so that test must come before the family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &((struct sockaddr_in*)a->ifa_addr)->sin_addr, text, sizeof text)) continue;
        char* item = list->Add((int)strlen(text));
        if (item) strcpy(item, text);
    }
    freeifaddrs(all);
}

void PanelModel::Init()
{
    store = nullptr;
    failedStep = 0;
    configLoaded = 0;
    message[0] = 0;
    server.Init();
    copy.nextTempId = HV_PANEL_FIRST_TEMP_ID;
    copy.config = nullptr;
    copy.mainWindow = nullptr;
    copy.detectedIps.Init();
    connectTimeoutSec = HV_PANEL_CONNECT_TIMEOUT_SEC;
    quickStartShown = 0;
    restartPending = 0;
    serviceOutcome = 0;
    restartStartTime = -1.0;
    restartLastPoll = -1.0;
    restartGaveUp = 0;
    restartLastState = -1;
    quickStartAutoOpen = 0;
    quickStartCountdown = 0;
    closePending = 0;
    memset(&general, 0, sizeof general);
    configFileUnreadable = 0;
    memset(&firewall, 0, sizeof firewall);
    ResetFirewallState(&firewall);
    supportSettingsEditLock = nullptr;
    aiSocialRouting = 0;
    brandingEditorLoaded = 0;
    useCustomBranding = 0;
    fullPageMode = 0;
    deptSelectedRow = -1;
    InitDepartmentEditor(&department);
    slaSelectedRow = -1;
    InitSLAEditor(&slaEditor);
    InitHolidayEditor(&holidayEditor);
    agentSelectedRow = -1;
    InitAgentEditor(&agentEditor);
    InitPermissionEditor(&permissionEditor);
    InitSupervisionEditor(&supervisionEditor);
    InitDirectorySignInEditor(&directorySignIn);
    InitBrandingEditor(&branding);
    InitIntegrationEditors(&integrations);
    aiHookSelectedRow = -1;
    InitAiConnectionEditor(&aiEditor);
    aiMessage[0] = 0;
    aiMessageOk = 0;
    InitKnowledgeBriefGroup(&knowledge);
    aiTestReceiveLimitMs = 0;
    copy.lists.InitLists();
    // Quick Start: closed, nothing loaded.
    quickStartActive = 0;
    quickStartEditLock = nullptr;
    step = 0;
    databaseReady = databaseTypeAtLoad = databaseTestRequested = databaseStepPassed = databaseStepNoted = 0;
    databaseSignature[0] = databaseMessage[0] = departmentName[0] = agentMessage[0] = finishMessage[0] = 0;
    departmentChoice = mailboxWasOn = mailboxSecurityIndex = mailTestRequested = sendingServerWasSet = 0;
    outgoingPrepared = outgoingEdited = senderFollowsUser = senderNameFollowsDepartment = 0;
    testRecipientFollowsSender = agentExists = agentRole = finishSucceeded = restartWording = 0;
    startWhenFinished = true;
    startupChoiceUnsaved = 0;
    FillDetectedAddresses(&copy.detectedIps);
}

void DeleteSupportStore(SupportStore* s)
{
    // Release may run before OpenStore has made a store, so null has to pass.
    if (!s) return;
    s->Close();
    delete s;
}

void PanelModel::Release()
{
    ReleaseAiRequest();
    ReleaseAiConnectionEditor(&aiEditor);
    ReleaseKnowledgeBriefGroup(&knowledge);
    DeleteSupportStore(store);
    // Clearing the pointer keeps a second Release from freeing the store twice and makes the next
    // OpenStore build a new one.
    store = nullptr;
    copy.lists.ClearLists();
    ReleaseDepartmentEditor(&department);
    ReleaseSLAEditor(&slaEditor);
    ReleaseHolidayEditor(&holidayEditor);
    ReleaseAgentEditor(&agentEditor);
    ReleasePermissionEditor(&permissionEditor);
    ReleaseSupervisionEditor(&supervisionEditor);
    ReleaseDirectorySignInEditor(&directorySignIn);
    branding.Release();
    ReleaseIntegrationEditors(&integrations);
    // Closing the program with the dialog open lets the lock go.
    UnlockConfigEdit(supportSettingsEditLock);
    supportSettingsEditLock = nullptr;
    UnlockConfigEdit(quickStartEditLock);
    quickStartEditLock = nullptr;
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not
    // read again.
    OPENSSL_cleanse(general.dbPass, sizeof general.dbPass);
    OPENSSL_cleanse(general.keyPass, sizeof general.keyPass);
    copy.detectedIps.Free();
    server.Release();
    server.Init();
}

int PanelModel::OpenStore(uint32_t backEnd, uint32_t port, const char* user, const char* password, const char* name,
                          const char* serverText, uint32_t timeoutSec)
{
    // A connection's back-end type is settled when its store is opened, so another type needs a
    // new store. A store left without a connection by an earlier failed opening is also replaced
    // here, which lets the caller try again.
    if (store && (!store->connection || store->connection->GetBackEndType() != (int32_t)backEnd)) {
        DeleteSupportStore(store);
        store = nullptr;
    }
    if (!store) {
        store = new SupportStore();
        store->Open((int32_t)backEnd);
    }
    // Without a connection the settings are skipped, but the server text and the timeout below are
    // still kept and the result is 1.
    if (store->connection) {
        CDBU* c = store->connection;
        c->port = port;
        CopyServerAddress(c->userName, user);
        CopyServerAddress(c->password, password);
        // The connection's copy of the password is scrubbed from crash reports, as Connect does.
        if (c->password[0] && !c->passwordRegistered) {
            // The whole buffer is registered, not just the current text, so a longer password
            // copied in by a later call is covered too. The flag holds this to one registration
            // per connection, and an empty password does not trigger it.
            RegisterScrubBuffer(c->password, (int)sizeof c->password);
            c->passwordRegistered = 1;
        }
        CopyServerAddress(c->databaseName, name);
        c->connectTimeoutSec = timeoutSec;
        c->statementTimeoutSec = 59;
    }
    // A null server text is stored as an empty one.
    server.Assign(serverText ? serverText : "", serverText ? (int32_t)strlen(serverText) : 0);
    connectTimeoutSec = timeoutSec;
    return store->connection ? 0 : 1;
}

void ApplyStartMode(const ServiceConfig* config)
{
    if (!config) return;
    if (config->manualstart)
        SetServiceManualStart();
    else
        SetServiceAutoStart();
}
