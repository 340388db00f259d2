// hv_widget_state.h - per-widget state of the control panel that outlives a
// frame (message boxes, list views, combos), one record per id text.
#pragma once

#include <stdint.h>

struct NamedWidgetState {
    bool firstUse;        // 1 at creation, cleared by the widget after its first frame
    float remembered;     // one float a widget keeps between frames
    bool focused;         // list view: takes the arrow keys
    bool noSelection;     // list view: the selection was moved above the first row
    int32_t selectedRow;  // list view: -1 none
    int32_t open;         // message box: 1 while an answer is pending
    int32_t iconKind;     // message box: 2 warning, 3 success, 4 error, else information
    int32_t buttonSet;    // message box: 1 Ok only, else Yes and No
    char text[391];
    char title[391];
    char* idText;                   // owned copy of the id text
    NamedWidgetState* nextCreated;  // creation order
};

// The state of idText, created with the defaults when it is new. Never null;
// records are never freed, so the pointer stays valid for the process.
NamedWidgetState* FindNamedWidgetState(const char* idText);
// The first record in creation order (null while there is none).
NamedWidgetState* FirstNamedWidgetState();
