// hv_general_settings.h - the General Settings edit buffers the dialog and
// Quick Start work on, and the web-port part of the firewall state: the
// ports in force when the settings were loaded and the list handed to the
// firewall dialog after a save.
#pragma once

#include <stdint.h>

#include "guisource/panelcore/hv_firewall_texts.h"

#define HV_GS_TEXT_SIZE     391  // 390 characters and the terminator
#define HV_ALL_IP_ADDRESSES "All IP Addresses"
#define HV_PORT_KIND_HTTPS  1
#define HV_PORT_KIND_HTTP   2

struct GeneralSettingsBuffers {
    int32_t dbTypeIndex;  // 0 SQLite, 1 MySQL/MariaDB, 2 MS SQL Server
    int32_t previousDbTypeIndex;
    char dbAddr[HV_GS_TEXT_SIZE];
    int32_t dbPort;
    char dbUser[HV_GS_TEXT_SIZE];
    char dbPass[HV_GS_TEXT_SIZE];  // plain text; wiped on release
    char dbName[HV_GS_TEXT_SIZE];
    char dbPath[HV_GS_TEXT_SIZE];
    bool httpOn;
    char httpAddr[HV_GS_TEXT_SIZE];
    int32_t httpPort;
    bool httpsOn;
    char httpsAddr[HV_GS_TEXT_SIZE];
    int32_t httpsPort;
    char certFile[HV_GS_TEXT_SIZE];
    char keyFile[HV_GS_TEXT_SIZE];
    char keyPass[HV_GS_TEXT_SIZE];  // plain text; wiped on release
    int32_t manualStart;
    bool showQuickStart;
    bool logToFile;
    char logPath[HV_GS_TEXT_SIZE];
    bool logRoll;
    int32_t logRollBytes;
    int32_t logNaming;  // 0 one file, 1 a file a month, 2 a file a day
    int32_t logFormat;  // 0 verbose, 1 event statistics as CSV
    bool logToDb;
    char logDbPath[HV_GS_TEXT_SIZE];
    bool logDbRoll;
    int32_t logDbRollDays;
    // The web ports in force when the buffers were loaded.
    int32_t loadPortCount;
    int32_t loadPorts[3];
    int32_t loadKinds[3];
};

// The web ports, the last firewall check and the firewall dialog's request.
struct FirewallState {
    FirewallFindings findings;  // port list, check copy, rule results
    int32_t checkState;         // 0 idle, 1 requested, 2 runs this frame
    bool createRules;           // create rules for ports not allowed (on)
    int32_t pendingCount;       // ports handed to the firewall dialog
    int32_t pendingPorts[3];
    int32_t pendingKinds[3];
    int32_t dialogRequested;  // 1: the firewall dialog should open
    int32_t dialogState;      // 0 closed, 1 check view, 2 outcome view
};

// 1 when some (port, kind) of the new list is not in the old one; an empty
// new list is never a change.
int WebPortsChanged(int32_t oldCount, const int32_t* oldPorts, const int32_t* oldKinds, int32_t newCount,
                    const int32_t* newPorts, const int32_t* newKinds);

struct ServiceConfig;
// The record's General Settings keys (the three certificate keys too) as
// they stand; ending it with a record puts them back, with null forgets them.
// Secret copies are wiped either way.
struct GeneralConfigSnapshot;
GeneralConfigSnapshot* TakeGeneralConfigSnapshot(const ServiceConfig* config);
void EndGeneralConfigSnapshot(GeneralConfigSnapshot* snapshot, ServiceConfig* restoreInto);
