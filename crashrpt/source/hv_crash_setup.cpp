// hv_crash_setup.cpp - the service's crash-reporting set-up (placeholder until filled in).
#include "hv_crash_reporting.h"

char CrashReportingStatusText[256];

int InstallCrashReporting(int) { return -1; }
void UninstallCrashReporting(void) {}
void ArmCrashHandlerForThread(void) {}
void CrashHandlerThreadCallback(void*, uint32_t, void*) {}
int StartArmedThread(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
    return pthread_create(thread, attr, body, arg);
}
int CrashReportingActive(void) { return 0; }
int RunCrashTest(const char*) { return 1; }
void* CrashTestThread(void*) { return nullptr; }
