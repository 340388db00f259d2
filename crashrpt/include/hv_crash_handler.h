// crashrpt/include/ - the crash kit's interface: the handler, reporting, queue and description
// types. The crash kit uses platform and core only.
//
// hv_crash_handler.h - the one crash-handler object of the process.
//
// CCrashHandler checks that the sender and its settings file are present,
// creates the report folder, keeps the current crash description, installs the
// process-wide handlers and arms threads (each armed thread gets its own
// alternate signal stack, so that even a stack overflow reaches the handler).
// The crash path itself (handlers, report, sender start) is in
// hv_crash_path.cpp.  Every operation leaves a message for the calling thread.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>

#include "crashrpt/include/hv_crash_share.h"
#include "crashrpt/include/hv_crash_types.h"
#include "crashrpt/include/hv_wer_helper.h"

class CCrashHandler {
public:
    CCrashHandler();
    virtual ~CCrashHandler();

    int Init(const char* appName, const char* appVersion, const char* mailTo, const char* mailSubject,
             const char* endpointUrl, const char* senderFolder, LegacyCrashCallback legacyCallback,
             const uint32_t* priorities, uint32_t flags, const char* infoAddress, const char* debugHelpPath,
             uint32_t dumpOptions, const char* reportFolder, const char* restartCmd, const char* settingsPath,
             const char* mailBody, const char* mailProxy, const char* senderIcon, const char* mailLogin,
             const char* mailPassword);
    int Destroy();
    int ArmThread(uint32_t flags);
    int DisarmThread();

    // The crash path (hv_crash_path.cpp).
    int ReportCrash(CrashExceptionInfo* info);
    int StartSender(const std::string& sectionName, int wait, pid_t* process);
    int ResetForNextCrash();
    int NotifyCallback(int stage, CrashExceptionInfo* info);

    // The crash description (hv_crash_description.cpp).
    CrashShareHeader* WriteDescription(SharedSection* section, int temporary);
    uint32_t AppendText(const std::string& text);

    bool IsInitialized() const { return initialized_ != 0; }

    // Members are public: the handlers, the helper block and the tests reach
    // them directly, as the crash path must not call anything that allocates.
    WerHelperBlock* werBlock;  // its own page below 4 GiB, or nullptr
    int32_t werRegistered;
    std::string werHelperPath;

    struct ThreadRecord {
        uint32_t flags;  // handler bits armed for this thread
        stack_t previousStack;
        void* ownStack;  // our alternate stack (mmap), or nullptr
        size_t ownStackSize;
    };
    std::map<pid_t, ThreadRecord> threadTable;
    pthread_mutex_t threadTableLock;

    int32_t initialized_;
    std::atomic<int32_t> heapCorruptionLatch;

    std::string appName, appVersion, crashId, imagePath, restartCmd, endpointUrl, mailTo, mailProxy, mailLogin,
        mailPassword, mailSubject, mailBody, infoAddress, senderPath, settingsPath, debugHelpPath, reportFolder,
        senderIcon;
    uint32_t installFlags;
    uint32_t dumpOptions;
    int32_t mailPort;
    int32_t mailProxyPort;
    uint32_t priorities[3];
    LegacyCrashCallback legacyCallback;
    int32_t senderIconIndex;

    // The crash lock: owner thread id (0 free).  A thread that faults again
    // while it holds the lock ends the process at once.
    std::atomic<pid_t> crashLockOwner;
    sem_t* crashEvent;
    std::string crashEventName;
    SharedSection descriptionSection;
    CrashShareHeader* description;
    SharedSection* appendTarget;
    CrashShareHeader* appendHeader;
    pid_t senderProcess;

    CrashCallback callback;
    void* callbackParam;
    std::string callbackFolder;
    int32_t lastCallbackResult;
    int32_t continueExecution;
};

// The process's handler, or nullptr.
extern std::atomic<CCrashHandler*> CurrentCrashHandler;

// Result codes of CrashHandlerInstall.
int CrashHandlerInstall(const CrashInstallInfo* info);
int CrashHandlerArmThread(void);
// Registers the crash callback (the secret scrub) with its user parameter.
int CrashHandlerSetCallback(CrashCallback callback, void* userParam);

// The per-thread message table.
void SetCrashErrorMessage(const char* text);
// Copies the calling thread's message (at most size - 1 bytes, terminated);
// "No error." when the thread has none.
void GetCrashErrorMessage(char* buffer, size_t size);
void RemoveCrashErrorMessage(void);
void ClearCrashErrorMessages(void);

// Installs the process-wide signal and runtime hooks for the given flags
// (hv_crash_path.cpp).
void InstallProcessCrashHooks(uint32_t flags);
// The armed handler bits of the calling thread (0 when not armed).
uint32_t ThreadArmedFlags(void);
void SetThreadArmedFlags(uint32_t flags);

// Utilities.
std::string ModuleAppName(void);
std::string ModuleFolder(void);
std::string ModulePath(void);
int CreateReportFolderPath(const std::string& path);
std::string ExpandNewlineEscapes(const std::string& text);
// A new random (version 4) identifier in lower-case text form, or "".
std::string NewCrashId(void);
// The calling thread's kernel id.
pid_t CrashThreadId(void);
// Reads value key of [section] from an ini file; "" when missing.
std::string ReadIniValue(const std::string& path, const char* section, const char* key);
