// hv_open_link.h - opening an address or folder in the user's desktop, as the
// main window's links do: xdg-open with the target as its one argument, never
// waited for in the frame; a small thread reaps it so no zombie remains.
#pragma once

#include <stdint.h>

// 0 when xdg-open was started, else the errno of the failed spawn.
int OpenLinkTarget(const char* target);

// An xdg-open whose exit status is still to be read. It is watched until it
// ends, however long that takes: on a busy machine it may try one browser or
// file manager after another before it gives up.
struct OpenLinkWatch {
    int32_t pid;  // 0: nothing awaited
};

// Starts xdg-open on target and watches it: 0 started, else the spawn's errno.
int StartWatchedOpen(const char* target, OpenLinkWatch* watch);
// Reads the watched xdg-open's outcome without waiting: -1 still running (or
// nothing watched), 0 opened, else its exit status (128 + signal when killed).
// An outcome other than -1 ends the watch.
int CheckWatchedOpen(OpenLinkWatch* watch);
