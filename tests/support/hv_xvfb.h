// hv_xvfb.h - a private X server for tests that draw real windows: Xvfb on a
// display number of its own, stopped by its process id.
#pragma once

#include <string>

#include "tests/support/hv_shell_process.h"

struct XvfbServer {
    ChildProcess process;
    int display = -1;
    std::string Name() const { return ":" + std::to_string(display); }
};

// Starts Xvfb (no TCP) with one screen of width x height at 24 bits on a
// display number it picks itself, and waits until it takes connections.
// 0 on success, -1 when none could be started.
int StartXvfb(XvfbServer* server, int width, int height);
// Stops it (SIGTERM, SIGKILL after 5 seconds) and reaps it.
void StopXvfb(XvfbServer* server);
