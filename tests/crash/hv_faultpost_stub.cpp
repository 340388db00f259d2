// hv_faultpost_stub.cpp - a stand-in sender for the werbridge tests, placed as
// "faultpost" beside a copy of the library.  HV_STUB_MODE says what it does
// with the crash event named after its one argument: "post" sets it and exits,
// "exit" exits without it, "sleep" waits 30 s.  It writes its pid to
// HV_STUB_PIDFILE so the test can end and reap it.
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    const char* mode = getenv("HV_STUB_MODE");
    const char* pidFile = getenv("HV_STUB_PIDFILE");
    if (pidFile) {
        FILE* f = fopen(pidFile, "w");
        if (f) {
            fprintf(f, "%d\n", (int)getpid());
            fclose(f);
        }
    }
    if (mode && strcmp(mode, "post") == 0) {
        sem_t* event = sem_open(("/CrashRptEvent_" + std::string(argv[1])).c_str(), 0);
        if (event == SEM_FAILED) return 3;
        sem_post(event);
        sem_close(event);
        return 0;
    }
    if (mode && strcmp(mode, "sleep") == 0) sleep(30);
    return 0;
}
