// hv_main_window.h - the window the administrator sees between dialogs: the
// product header, the local links, the service's state, the buttons that
// start and stop it and open the dialogs; and, every frame, the automatic
// opening of Quick Start, the end of a restart Quick Start asked for, and a
// close that waits for that restart.
#pragma once

struct PanelModel;
struct ServiceConfig;

#define HV_AGENT_LINK   "https://127.0.0.1/agent/"
#define HV_SUPPORT_LINK "https://127.0.0.1/"

// The service operations the main window and the frame loop use; tests
// install others to drive states a real service passes too quickly.
struct PanelServiceOps {
    int (*queryState)(int* exists);  // HV_SERVICE_* or -1
    int (*isRunning)(void);
    int (*start)(void);
    int (*stop)(void);
    void (*applyStartMode)(const ServiceConfig* config);
};
// The installed operations (the real ones unless a test installed others).
const PanelServiceOps* GetPanelServiceOps();
// null puts the real ones back.
void SetPanelServiceOps(const PanelServiceOps* ops);

// One frame of the main window. running, pendingAction and failure are the
// service watch's fields; *done is set to end the program.
void DrawMainWindow(int* done, PanelModel* model, ServiceConfig* config, int running, int* pendingAction, int* failure);
