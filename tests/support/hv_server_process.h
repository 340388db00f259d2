// hv_server_process.h - the start and stop of the helper servers the tests run
// (MariaDB, Dovecot, the SMTP sink, the fake HTTP peer). Each is one program
// run by fork + execve with an argument vector (no shell), tied to the test
// program so that it ends with it, waited for until it is ready or has ended,
// and stopped by its PID.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace hvtest {

// Starts args[0] with args. Standard input and output go to /dev/null, standard
// error into errorLog (made anew) or to /dev/null when errorLog is empty. The
// child gets deathSignal when the test program ends. The PID, or -1 when fork
// fails.
pid_t StartServerProcess(const std::vector<std::string>& args, const std::string& errorLog, int deathSignal);

enum class ServerStart {
    kReady,
    kExited,
    kTimedOut
};

// Looks every 20 ms, for up to limitSeconds, whether ready() holds. kExited when
// the process ended first: it is reaped and *pid set to -1.
ServerStart WaitServerReady(pid_t* pid, int limitSeconds, const std::function<bool()>& ready);

// Sends stopSignal and waits for the end; after graceSeconds it sends SIGKILL.
// Reaps the process and sets *pid to -1; nothing when *pid is not a PID.
void StopServerProcess(pid_t* pid, int stopSignal, int graceSeconds);

}  // namespace hvtest
