// hv_panel_session.h - what one run of the control panel owns (model,
// configuration record, service watch, done flag) and the steps both the
// program and the test runner take: start-up, one frame, shut-down.
#pragma once

#include <stddef.h>

#include "core/hv_service_config.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "guisource/panelcore/hv_service_watch.h"

struct PanelSession {
    PanelModel model;
    ServiceConfig config;
    ServiceWatch watch;
    int done = 0;
    int configLoad = 0;          // LoadConfigFile's answer, for the start-up warning
    int configDamageShown = 0;   // the box about a damaged helvnd.cnf was asked for
    uint32_t keptCopyShown = 0;  // cnfkeptcount of the last kept copy the panel named
};

// Loads the seal key as helvnd does, restores helvnd.cnf from its ".bak" when
// it is missing, loads it, opens the store (no connection) and takes the
// first service poll. 0 ready; 1 the seal key file would stop helvnd too
// (message, of size bytes, says why).
int StartPanelSession(PanelSession* session, char* message, size_t size);
// Inside a library frame: theme, the main window over the whole display,
// the service poll, the main window; at the first frame after a damaged
// helvnd.cnf was found, a box saying that it is not saved over; once a save
// (the start-up's or a dialog's) kept a copy of a hand-written helvnd.cnf, a
// box naming the copy at the next frame without a popup.
void DrawPanelFrame(PanelSession* session);
// Frees what StartPanelSession made.
void EndPanelSession(PanelSession* session);
