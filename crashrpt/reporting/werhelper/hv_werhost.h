// hv_werhost.h - werhost, the error-reporting host: it runs a program under
// ptrace, keeps the helper registration the program sends over an inherited
// socket, and offers a crash the program will not catch to werbridge.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

struct WerHost {
    pid_t program = 0;
    std::string folder;         // werhost's own folder, resolved; werbridge must sit in it
    int socket = -1;            // our end of the registration socket, -1 once the program closed it
    uint64_t blockAddress = 0;  // the registered helper block, 0 when none
    int claimedSignal = 0;      // the crash signal of a crash werbridge claimed
};

// Reads one registration message from the program and answers it: "register
// <library path> <block address>" naming our own werbridge is kept and answered
// "ok", anything else "refused"; "unregister" forgets the block.  Returns -1 when
// the program closed its end.
int ServeRegistration(WerHost* host);

// Whether a signal the program is about to receive is a crash it will not
// catch: a crash signal raised by the kernel or by the program at itself, whose
// disposition is the default.
bool IsUncaughtCrash(pid_t program, const siginfo_t& info);

// The exception code a crash signal is reported with.
uint32_t CrashCodeForSignal(int signal, int code);

// Stops the program's other threads, offers the crash of thread tid to
// werbridge and, when it is not claimed, lets the other threads go on.  Returns
// 1 when claimed (the program has then been killed).
int OfferCrash(WerHost* host, pid_t tid, const siginfo_t& info);
