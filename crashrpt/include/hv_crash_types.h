// hv_crash_types.h - the records and numbers shared by the crash handler, the
// crash path and the crash callback (the secret scrub registers itself as one).
//
// The install flags keep their historic values: they travel to the sender in the
// crash description, so they are a cross-process format.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <ucontext.h>

// Install flags.  The low 13 bits choose handlers; none set means all 13.
#define CR_INST_SEH_FILTER             0x1    // process: fault signals (segv, bus, ill, fpe)
#define CR_INST_TERMINATE_HOOKS        0x2    // process: self-raised SIGTERM; std::terminate
#define CR_INST_UNEXPECTED_HOOK        0x4    // nothing here: C++17 has no unexpected handler
#define CR_INST_PURECALL_HOOK          0x8    // process: pure virtual call
#define CR_INST_NEW_FAILURE_HOOK       0x10   // process: std::set_new_handler
#define CR_INST_INVALID_PARAMETER_HOOK 0x40   // nothing here: no such runtime hook on Linux
#define CR_INST_SIGABRT_HOOK           0x80   // process: SIGABRT
#define CR_INST_SIGFPE_HOOK            0x100  // per thread: SIGFPE reported as its own kind
#define CR_INST_SIGILL_HOOK            0x200  // per thread: SIGILL reported as its own kind
#define CR_INST_SIGINT_HOOK            0x400  // process: self-raised SIGINT
#define CR_INST_SIGSEGV_HOOK           0x800  // per thread: SIGSEGV reported as its own kind
#define CR_INST_ALL_HANDLERS           0x1FFF
#define CR_INST_UNATTENDED             0x2000
#define CR_INST_DONT_SEND_REPORT       0x8000
#define CR_INST_DELIVER_QUEUED         0x40000
#define CR_INST_STORE_ZIP_ARCHIVES     0x80000

// Version of the crash-reporting formats (description, settings file, block).
#define HV_CRASHRPT_VERSION 1402

// Crash kinds, as written into the description.
enum CrashKind {
    SehException = 0,
    TerminateCall = 1,
    UnexpectedCall = 2,
    PureCall = 3,
    NewFailure = 4,
    InvalidParameter = 6,
    SigAbrt = 7,
    SigFpe = 8,
    SigIll = 9,
    SigInt = 10,
    SigSegv = 11,
    SigTerm = 12,
};

// Exception codes used for kind 0 (a fault on a thread that is not armed, or a
// fault without a kind of its own such as SIGBUS); the numbers readers of the
// reports already know.
#define HV_CODE_ACCESS_VIOLATION    0xC0000005u
#define HV_CODE_IN_PAGE_ERROR       0xC0000006u
#define HV_CODE_ILLEGAL_INSTRUCTION 0xC000001Du
#define HV_CODE_INT_DIVIDE_BY_ZERO  0xC0000094u
#define HV_CODE_FLOAT_INVALID       0xC0000090u

// The crashed thread's signal information and machine context, copied at the
// crash into one page mapped below 4 GiB so that the description's 32-bit
// exception-pointers field can name it; the sender reads it from the crashed
// process.  The two addresses point into the page itself.
struct CrashExceptionPointers {
    uint64_t signalInfoAddress;
    uint64_t contextAddress;
    siginfo_t signalInfo;
    ucontext_t context;
};

// What a handler hands to CCrashHandler::ReportCrash.
struct CrashExceptionInfo {
    uint16_t recordSize;
    CrashExceptionPointers* exceptionPointers;  // none: the crash path builds them
    int32_t kind;
    uint32_t exceptionCode;
    uint32_t fpeSubcode;
    const char* expression;  // invalid-parameter crashes only (never on Linux)
    const char* function;
    const char* file;
    uint32_t line;
    int32_t manual;         // always 0
    int32_t senderProcess;  // filled by the crash path: the sender's pid, or 0
};

// Stages and answers of the crash callback.
#define CrashStagePrepare      10
#define CrashStageFinish       20
#define CrashCallbackCancel    0
#define CrashCallbackDefault   1
#define CrashCallbackNextStage 2

// What the crash callback receives.  The first two fields are read by the
// secret scrub through its own forward declaration: keep them first.
struct CrashCallbackInfo {
    int32_t recordSize;
    int32_t stage;
    const char* reportFolder;  // "<report folder>/<app>_<version>/<crash id>"
    CrashExceptionInfo* exceptionInfo;
    void* userParam;
    int32_t continueExecution;
};

typedef int (*CrashCallback)(CrashCallbackInfo* info);
typedef int (*LegacyCrashCallback)(void* unused);

// The install record handed to CrashHandlerInstall.  Texts are UTF-8; a null
// pointer means "none".
struct CrashInstallInfo {
    uint16_t recordSize;
    const char* appName;
    const char* appVersion;
    const char* mailTo;
    const char* mailSubject;
    const char* endpointUrl;
    const char* senderFolder;
    LegacyCrashCallback legacyCallback;
    uint32_t priorities[5];
    uint32_t flags;
    const char* infoAddress;
    const char* debugHelpPath;
    uint32_t dumpOptions;
    const char* reportFolder;
    const char* restartCmd;
    const char* settingsPath;
    const char* mailBody;
    const char* mailProxy;
    const char* senderIcon;
    const char* mailLogin;
    const char* mailPassword;
};
