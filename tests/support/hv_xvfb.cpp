// hv_xvfb.cpp - starting and stopping the test X server. A display number is
// taken when neither its lock file nor its socket exists; two tests racing for
// one number lose nothing: the loser's Xvfb ends and the next number is tried.
#include "tests/support/hv_xvfb.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

static bool PathExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int StartXvfb(XvfbServer* server, int width, int height)
{
    const int first = 200 + (int)(getpid() % 500);
    for (int n = first; n < first + 40; n++) {
        const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        if (PathExists(lock) || PathExists(socket)) continue;
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        ChildProcess child = StartProgram(
            "/usr/bin/Xvfb", {"Xvfb", ":" + std::to_string(n), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
            {"PATH=/usr/bin:/bin"});
        if (child.pid <= 0) return -1;
        for (int waited = 0; waited < 10000; waited += 20) {
            if (WaitForExit(&child, 20) != -1) break;  // ended: the number was taken after all
            if (PathExists(socket)) {
                server->process = child;
                server->display = n;
                return 0;
            }
        }
        if (child.pid > 0 && WaitForExit(&child, 0) == -1) KillChild(&child);
    }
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
