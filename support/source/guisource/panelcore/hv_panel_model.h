// hv_panel_model.h - the control panel's one model object: the store on the
// configured database, the editable copy of the configuration, and the
// fields of the main window, Quick Start and the editors. The model lives for
// the whole run; every dialog reaches its state through it. Editors add their
// own groups of fields here as they are built.
#pragma once

#include <stdint.h>

#include "core/hv_text_buffer.h"
#include "guisource/panelcore/hv_combo_item_list.h"

class SupportStore;
struct ServiceConfig;

#define HV_PANEL_FIRST_TEMP_ID       2147483646
#define HV_PANEL_CONNECT_TIMEOUT_SEC 29
#define HV_DETECTED_ADDRESSES_TITLE  "- Detected IP addresses -"

// What the editors change before a save, and what they need from the program.
struct PanelConfigCopy {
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

    // Starting values, then the detected IP address list.
    void Init();
    // Frees the store, the lists and the texts.
    void Release();
    // Makes (or, for another back-end type, remakes) the store and gives its
    // connection the settings; keeps the server text. No connection is made.
    // 0 done, 1 the store could not be made for that type.
    int OpenStore(uint32_t backEnd, uint32_t port, const char* user, const char* password, const char* name,
                  const char* server, uint32_t connectTimeoutSec);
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
