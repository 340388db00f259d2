// hv_wer_helper.cpp - the error-reporting helper's context block and its
// registration with werhost, the host that offers uncaught crashes to
// werbridge.
//
// Registration is available only when werhost started the program: it passes a
// socket named by an environment variable.  The block lives in a page of its
// own below 4 GiB, since its exception pointers and the description's field
// that names them are 32-bit.
#include "crashrpt/include/hv_wer_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crashrpt/include/hv_crash_handler.h"
#include "crashrpt/reporting/werhelper/hv_wer_exception_info.h"

namespace {

// The registration socket: one per process, taken from the environment once.
int g_hostSocket = -1;
bool g_hostSocketTaken = false;
const int kAnswerWaitMs = 5000;

size_t BlockPageSize(void)
{
    return (sizeof(WerHelperBlock) + 4095) & ~(size_t)4095;
}

int TakeHostSocket(void)
{
    if (g_hostSocketTaken) return g_hostSocket;
    g_hostSocketTaken = true;
    const char* text = getenv(HV_WERHOST_FD_VARIABLE);
    if (!text || !*text) return -1;
    char* end = nullptr;
    long fd = strtol(text, &end, 10);
    struct stat st;
    if (*end || fd < 0 || fd > 65535 || fstat((int)fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    fcntl((int)fd, F_SETFD, FD_CLOEXEC);
    unsetenv(HV_WERHOST_FD_VARIABLE);
    g_hostSocket = (int)fd;
    return g_hostSocket;
}

// Sends one message and waits for werhost's answer; true when it is "ok".
bool AskHost(int fd, const std::string& message)
{
    if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) != (ssize_t)message.size()) return false;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, kAnswerWaitMs) != 1) return false;
    char answer[16];
    ssize_t n = recv(fd, answer, sizeof answer, 0);
    return n == 2 && memcmp(answer, "ok", 2) == 0;
}

}  // namespace

WerHelperBlock* MapWerHelperBlock(void)
{
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;
#endif
    void* page = mmap(nullptr, BlockPageSize(), PROT_READ | PROT_WRITE, flags, -1, 0);
    return page == MAP_FAILED ? nullptr : (WerHelperBlock*)page;
}

void UnmapWerHelperBlock(WerHelperBlock* block)
{
    if (block) munmap(block, BlockPageSize());
}

void WerHelperDllName(std::string* path)
{
    *path += HV_WER_LIBRARY_NAME;
}

void CopyToWerField(char16_t* field, int units, const std::string& text)
{
    std::u16string chars = CrashUtf8ToUtf16(text);
    if ((int)chars.size() > units - 1) chars.resize((size_t)(units - 1));
    memset(field, 0, sizeof(char16_t) * (size_t)units);
    if (!chars.empty()) memcpy(field, chars.data(), chars.size() * sizeof(char16_t));
}

void FillWerHelperBlock(CCrashHandler* handler)
{
    size_t slash = handler->senderPath.rfind('/');
    std::string path = slash == std::string::npos ? std::string() : handler->senderPath.substr(0, slash + 1);
    WerHelperDllName(&path);
    if (path.size() > 259) path.resize(259);
    handler->werHelperPath = path;
    WerHelperBlock* block = handler->werBlock;
    if (!block) return;
    block->magic = HV_WER_BLOCK_MAGIC;
    block->blockVersion = HV_WER_BLOCK_VERSION;
    block->crashRptVersion = HV_CRASHRPT_VERSION;
    block->reserved = 0;
    CopyToWerField(block->senderPath, HV_WER_PATH_UNITS, handler->senderPath);
    CopyToWerField(block->sectionName, HV_WER_NAME_UNITS, handler->crashId);
}

void RegisterWerHelper(CCrashHandler* handler)
{
    int fd = TakeHostSocket();
    if (fd < 0 || !handler->werBlock) return;
    FillWerHelperBlock(handler);
    // The sender werhost starts must be able to read us where only a
    // process's tracer and those it names may.
    struct ucred peer;
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0)
        prctl(PR_SET_PTRACER, (unsigned long)peer.pid, 0, 0, 0);
    char address[32];
    snprintf(address, sizeof address, "0x%llx", (unsigned long long)(uintptr_t)handler->werBlock);
    if (AskHost(fd, "register " + handler->werHelperPath + " " + address)) handler->werRegistered = 1;
}

void UnregisterWerHelper(CCrashHandler* handler)
{
    if (!handler->werRegistered) return;
    if (g_hostSocket >= 0) AskHost(g_hostSocket, "unregister");
    handler->werRegistered = 0;
}
