// hv_werbridge.cpp - werbridge, the callback library the error-reporting host
// loads when a program dies of a crash its own handler did not catch.
//
// The library completes the program's helper block with the crash, fills the
// crash description named in it, starts the faultpost beside this library and,
// once faultpost has taken the report, ends the crashed process and claims the
// crash.  Everything it reads comes from a crashed and maybe corrupt process,
// so it starts nothing but our own sender, and only with a name of crash
// identifier form.  No state, threads, files or logging of its own; plain C
// calls only, so that the library exports nothing but its three callbacks.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "crashrpt/include/hv_crash_id.h"
#include "crashrpt/include/hv_crash_share.h"
#include "crashrpt/include/hv_wer_helper.h"
#include "crashrpt/reporting/werhelper/hv_wer_exception_info.h"

extern char** environ;

#define HV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const int kSenderWaitMs = 10000;
const int kPollMs = 10;

bool ReadRemote(pid_t pid, uint64_t address, void* buffer, size_t size)
{
    struct iovec local = {buffer, size};
    struct iovec remote = {(void*)(uintptr_t)address, size};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == (ssize_t)size;
}

bool WriteRemote(pid_t pid, uint64_t address, const void* buffer, size_t size)
{
    struct iovec local = {(void*)buffer, size};
    struct iovec remote = {(void*)(uintptr_t)address, size};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == (ssize_t)size;
}

// A UTF-16 field of plain ASCII as a C text; false when it holds anything else
// or does not fit.
bool AsciiField(const char16_t* field, size_t units, char* out, size_t outSize)
{
    size_t i = 0;
    for (; i < units && field[i]; ++i) {
        if (field[i] < 0x20 || field[i] > 0x7E || i + 1 >= outSize) return false;
        out[i] = (char)field[i];
    }
    out[i] = 0;
    return true;
}

// The sender we may start: the faultpost in this library's own folder.
bool OwnSenderPath(char* out, size_t size)
{
    Dl_info info;
    if (!dladdr((void*)&OwnSenderPath, &info) || !info.dli_fname) return false;
    char library[PATH_MAX];
    if (!realpath(info.dli_fname, library)) return false;
    char* slash = strrchr(library, '/');
    if (!slash) return false;
    slash[1] = 0;
    return snprintf(out, size, "%s%s", library, HV_WER_SENDER_NAME) < (int)size;
}

// Waits for the event or the sender's end, whichever comes first; the event is
// looked at first, so a sender that posts and exits at once still counts.
bool SenderTookReport(sem_t* event, pid_t sender)
{
    for (int waited = 0; waited <= kSenderWaitMs; waited += kPollMs) {
        if (sem_trywait(event) == 0) return true;
        int status;
        pid_t done = waitpid(sender, &status, WNOHANG);
        if (done == sender || (done < 0 && errno == ECHILD)) return sem_trywait(event) == 0;
        struct timespec pause = {0, kPollMs * 1000000L};
        nanosleep(&pause, nullptr);
    }
    return false;
}

// Starts the sender with the description's name and waits for its answer.
bool RunSender(const char* senderPath, const char* name)
{
    char eventName[80];
    snprintf(eventName, sizeof eventName, "/CrashRptEvent_%s", name);
    sem_t* event = sem_open(eventName, O_CREAT, 0600, 0);
    if (event == SEM_FAILED) return false;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    char* const argv[] = {(char*)senderPath, (char*)name, nullptr};
    pid_t sender = 0;
    bool taken =
        posix_spawn(&sender, senderPath, nullptr, &attr, argv, environ) == 0 && SenderTookReport(event, sender);
    posix_spawnattr_destroy(&attr);
    sem_close(event);
    // The name outlives every program that holds it: the claim removes it.
    if (taken) sem_unlink(eventName);
    return taken;
}

// Fills the description's crash fields; false when the mapping is missing or
// belongs to another kit.
bool FillDescription(const char* name, uint32_t kitVersion, const WerExceptionInformation32* info, uint32_t block)
{
    char path[64];
    snprintf(path, sizeof path, "/%s", name);
    int fd = shm_open(path, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct stat st;
    void* view = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size >= (off_t)HV_CRASH_HEADER_SIZE)
        view = mmap(nullptr, HV_CRASH_HEADER_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (view == MAP_FAILED) return false;
    CrashShareHeader* h = (CrashShareHeader*)view;
    bool ours = memcmp(h->magic, "CRD", 3) == 0 && h->version == kitVersion;
    if (ours) {
        h->processId = info->processId;
        h->threadId = info->threadId;
        h->kind = 0;
        h->exceptionCode = info->record.code;
        h->exceptionPointers = block + HV_WER_POINTERS_OFFSET;
        h->deliverQueued = 0;
        h->crashed = 1;
        msync(view, HV_CRASH_HEADER_SIZE, MS_SYNC);
    }
    munmap(view, HV_CRASH_HEADER_SIZE);
    return ours;
}

int HandOverCrashToSender(uint64_t blockAddress, const WerExceptionInformation32* info)
{
    if (!blockAddress || !info || info->size <= 812 || !info->fatal) return 0;
    uint32_t code = info->record.code;
    if (code != HV_CODE_FAIL_FAST && code != HV_CODE_STACK_OVERRUN && code != HV_CODE_HEAP_CORRUPTION) return 0;
    pid_t pid = (pid_t)info->processId;
    if (pid <= 0 || info->threadId == 0) return 0;
    // The description's field and the block's pointers are 32-bit.
    if (blockAddress + HV_WER_BLOCK_SIZE > 0x100000000ull) return 0;
    uint32_t block = (uint32_t)blockAddress;

    WerHelperBlock copy;
    if (!ReadRemote(pid, block, &copy, sizeof copy)) return 0;
    if (copy.magic != HV_WER_BLOCK_MAGIC || copy.blockVersion != HV_WER_BLOCK_VERSION) return 0;
    copy.senderPath[HV_WER_PATH_UNITS - 1] = 0;
    copy.sectionName[HV_WER_NAME_UNITS - 1] = 0;

    char named[PATH_MAX], resolved[PATH_MAX], own[PATH_MAX], name[HV_WER_NAME_UNITS];
    if (!AsciiField(copy.sectionName, HV_WER_NAME_UNITS, name, sizeof name) || !IsCrashIdentifier(name, strlen(name)))
        return 0;
    if (!AsciiField(copy.senderPath, HV_WER_PATH_UNITS, named, sizeof named) || !realpath(named, resolved) ||
        !OwnSenderPath(own, sizeof own) || strcmp(resolved, own) != 0)
        return 0;

    uint32_t pointers[2] = {block + HV_WER_RECORD_OFFSET, block + HV_WER_CONTEXT_OFFSET};
    if (!WriteRemote(pid, block + HV_WER_RECORD_OFFSET, &info->record, HV_WER_RECORD_SIZE) ||
        !WriteRemote(pid, block + HV_WER_CONTEXT_OFFSET, info->context, HV_WER_CONTEXT_SIZE) ||
        !WriteRemote(pid, block + HV_WER_POINTERS_OFFSET, pointers, sizeof pointers))
        return 0;
    if (!FillDescription(name, copy.crashRptVersion, info, block)) return 0;
    if (!RunSender(own, name)) return 0;
    // No process can set another's exit code here: the host reports the crash
    // signal for a claimed crash.
    kill(pid, SIGKILL);
    return 1;
}

int32_t AnswerNothing(void)
{
    return HV_WER_E_FAIL;
}

}  // namespace

HV_EXPORT int32_t OutOfProcessExceptionEventCallback(void* context, const WerExceptionInformation32* information,
                                                     int32_t* ownershipClaimed, char16_t* eventName,
                                                     uint32_t* eventNameSize, uint32_t* signatureCount)
{
    if (ownershipClaimed) *ownershipClaimed = 0;
    if (!HandOverCrashToSender((uint64_t)(uintptr_t)context, information)) return HV_WER_S_OK;
    if (ownershipClaimed) *ownershipClaimed = 1;
    return HV_WER_E_FAIL;
}

HV_EXPORT int32_t OutOfProcessExceptionEventSignatureCallback(void* context, const void* information, uint32_t index,
                                                              char16_t* name, uint32_t* nameSize, char16_t* value,
                                                              uint32_t* valueSize)
{
    return AnswerNothing();
}

HV_EXPORT int32_t OutOfProcessExceptionEventDebuggerLaunchCallback(void* context, const void* information,
                                                                   int32_t* isCustomDebugger, char16_t* launch,
                                                                   uint32_t* launchSize, int32_t* autoLaunch)
{
    return AnswerNothing();
}
