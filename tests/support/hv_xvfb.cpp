// hv_xvfb.cpp - starting and stopping the test X server. Xvfb picks a free
// display number itself (-displayfd) and writes it once it takes
// connections, so tests running side by side never race for a number.
#include "tests/support/hv_xvfb.h"

#include <ctype.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// The first line of output that is only digits: the display number Xvfb
// reports (its warnings share the pipe). -1 while there is none.
static int ReportedDisplay(const std::string& output)
{
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) return -1;  // a line still being written
        const std::string line = output.substr(at, end - at);
        at = end + 1;
        bool digits = !line.empty();
        for (char c : line) digits = digits && isdigit((unsigned char)c);
        if (digits) return atoi(line.c_str());
    }
    return -1;
}

int StartXvfb(XvfbServer* server, int width, int height)
{
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    ChildProcess child = StartProgram(
        "/usr/bin/Xvfb", {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
        {"PATH=/usr/bin:/bin"});
    if (child.pid <= 0) return -1;
    // On a loaded two-core machine, with other tests starting their own
    // servers beside it, Xvfb has taken over 10 s to report its display.
    for (int waited = 0; waited < 90000; waited += 20) {
        ReadAvailable(&child);
        const int display = ReportedDisplay(child.output);
        if (display >= 0) {
            server->process = child;
            server->display = display;
            return 0;
        }
        if (WaitForExit(&child, 20) != -1) {  // it ended without a display
            ReadAvailable(&child);
            fprintf(stderr, "Xvfb ended without a display:\n%s\n", child.output.c_str());
            return -1;
        }
    }
    fprintf(stderr, "Xvfb reported no display within 90 s:\n%s\n", child.output.c_str());
    KillChild(&child);
    return -1;
}

void StopXvfb(XvfbServer* server)
{
    if (server->process.pid <= 0) return;
    kill(server->process.pid, SIGTERM);
    if (WaitForExit(&server->process, 5000) == -1) KillChild(&server->process);
    server->process.pid = -1;
    server->display = -1;
}
