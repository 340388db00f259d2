// hv_crash_reporting.h - what the process entry and the rest of the service see
// of crash reporting.
//
// The process entry calls InstallCrashReporting before anything else and
// UninstallCrashReporting as its very last step.  Every thread the service
// starts goes through StartArmedThread, which arms the crash handlers for that
// thread (its own alternate signal stack) before the thread body runs and
// disarms them when the body returns; Linux has no thread-start callback that
// would do this for threads made elsewhere.  The crash self-test of the
// command line lives here too, so that it exercises exactly this machinery.
#pragma once

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Crash-reporting modes chosen by the process entry from its first argument.
#define HV_CRASH_MODE_SERVICE 0  // no argument: the system service run
#define HV_CRASH_MODE_COMMAND 1  // any other command-line use: reports are only stored
#define HV_CRASH_MODE_DEBUG   2  // the "debug" console run

// Reasons given to CrashHandlerThreadCallback.
#define HV_THREAD_ATTACH 2
#define HV_THREAD_DETACH 3

// Turns crash reporting on for the whole process.  Returns 0 when it is active,
// -1 when it is not; then CrashReportingStatusText holds the reason (it has
// already been printed on standard output) and the process goes on without it.
int InstallCrashReporting(int mode);
// The same for a command that does not run the service: its report queue
// (<data>/crashreports) is used when it is there but never created; without it
// the command goes on without crash reporting and says nothing.
int InstallCrashReportingIfQueueExists(int mode);

// The install flags for a mode and the value of HELVN_CRASHRPT_STOREONLY (NULL
// when unset); *storeOnly tells whether reports are only stored.
uint32_t ChooseCrashInstallFlags(int mode, const char* storeOnlyEnv, int* storeOnly);

// Turns crash reporting off; does nothing when the install had failed or when
// it was already removed.
void UninstallCrashReporting(void);

// Arms the crash handlers for the calling thread (nested calls are counted).
void ArmCrashHandlerForThread(void);

// Thread start (HV_THREAD_ATTACH) arms, thread end (HV_THREAD_DETACH) disarms;
// other reasons do nothing.  The module and reserved arguments are unused.
void CrashHandlerThreadCallback(void* module, uint32_t reason, void* reserved);

// pthread_create with the crash handlers armed for the new thread's whole life.
// Same arguments and result as pthread_create.
int StartArmedThread(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg);

// Non-zero while crash reporting is installed.
int CrashReportingActive(void);

// Empty unless the install failed: "crash reporting is NOT active: ..." for
// the service log (warning level).
extern char CrashReportingStatusText[256];

// The crash self-test ("crashtest [mode]"): modeText is the second command-line
// argument or NULL.  Mode 1 faults on the calling thread, mode 2 on a new armed
// thread.  Returns 1 whenever it returns (a bad mode, or no fault happened).
int RunCrashTest(const char* modeText);

// Body of the mode-2 crash-test thread: writes through a null pointer.
void* CrashTestThread(void* unused);

#ifdef __cplusplus
}
#endif
