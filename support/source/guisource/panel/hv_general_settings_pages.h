// hv_general_settings_pages.h - the General Settings dialog's process-wide
// state and its tab pages. The dialog (hv_general_settings_dialog.cpp) draws
// the frame, the navigation and Save; each tab page lives in a file of its
// own: Database (with its access test), Web interface, Startup and Logging.
#pragma once

#include <stdint.h>

struct PanelModel;

#define HV_GS_STATE_TEXT    391
#define HV_GS_STORE_ENTRIES 64
#define HV_GS_STORE_ENTRY   1024
#define HV_GS_CHECK_SUMMARY 640
#define HV_GS_CHECK_REPORT  32768

struct GeneralSettingsDialogState {
    int tabRequest;  // 0 none; 1 Database, 2 Web interface, 3 Startup, 4 Logging
    int currentTab;  // 0-3: the tab drawn last
    int certSource;  // 0 certificate files, 1 the system's certificate store
    char chainFile[HV_GS_STATE_TEXT];
    char storeCert[HV_GS_STATE_TEXT];
    // The certificate check of the Web interface tab.
    int checkRequested;
    int checkState;  // 0 none, 1 checking, 2 OK, 3 problem
    int warningCount;
    char checkSummary[HV_GS_CHECK_SUMMARY];
    char checkReport[HV_GS_CHECK_REPORT];
    // The certificate store listing of the Web interface tab.
    int listRequested;
    int listLoaded;
    int listCount;
    int listSelection;
    char listError[512];
    char listEntries[HV_GS_STORE_ENTRIES][HV_GS_STORE_ENTRY];
};

// The one record (zero at program start).
GeneralSettingsDialogState* GetGeneralSettingsDialogState();
// Empties the certificate check (requested, state, warnings, summary, report).
void ClearCertificateCheck(GeneralSettingsDialogState* state);

// The tab pages, drawn while their tab is selected.
void DrawDatabasePage(PanelModel* model);
void DrawDatabaseTestDialog(PanelModel* model);
void DrawWebInterfacePage(PanelModel* model);
void DrawStartupPage(PanelModel* model);
void DrawLoggingPage(PanelModel* model);

// A folder picked for a fixed file name: 1 with path set to folder + "/" +
// fileName, 0 when nothing was chosen, -1 when folder + 1 + fileName would
// exceed 390 characters (message box raised, path unchanged).
int PickFolderForFile(char* path, const char* caption, const char* fileName, const char* boxName, const char* boxText);
