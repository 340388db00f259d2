// hv_crash_handler.cpp - install, arm, disarm and destroy of the process's one
// crash handler, its per-thread message table and small utilities.
//
// Linux signal dispositions are process-wide, so "arming a thread" means what
// is truly per thread here: its own alternate signal stack (a stack overflow
// can only be reported from one) and the handler bits that make its faults
// report their own kind.  A fault on a thread that is not armed still reaches
// the process-wide handler and is reported as kind 0 with an exception code.
#include "crashrpt/include/hv_crash_handler.h"

#include "platform/hv_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

// The one handler of the process, or null. Init stores it, and Destroy clears it only while it
// still names the object being destroyed.
std::atomic<CCrashHandler*> CurrentCrashHandler{nullptr};

// ---- per-thread messages ------------------------------------------------

namespace {
std::mutex g_messageLock;
std::map<pid_t, std::string>& MessageTable()
{
    // Allocated on first use and not deleted, so messages can still be stored and read while
    // static destructors and exit functions run.
    static std::map<pid_t, std::string>* table = new std::map<pid_t, std::string>();
    return *table;
}
// Zero means the thread is not armed. ArmThread sets the top bit besides the handler bits, so an
// armed thread has a nonzero value even when it has no handler bits.
thread_local uint32_t t_armedFlags = 0;
// The usable size only; ArmThread maps one page more for the guard.
const size_t kAltStackSize = 128 * 1024;
}  // namespace

// Set while the calling thread runs the crash path: messages are then not
// stored, since storing allocates and the heap may be what failed.
thread_local int t_crashHandlerBusy = 0;

void SetCrashErrorMessage(const char* text)
{
    // Leaving before the lock matters as much as not allocating: a crash may have interrupted a
    // thread that holds g_messageLock, and waiting for it here could hang the crash path.
    if (t_crashHandlerBusy) return;
    std::lock_guard<std::mutex> lock(g_messageLock);
    MessageTable()[CrashThreadId()] = text ? text : "";
}

// The text is copied out under the lock, so the caller's copy stays valid when the entry is
// replaced later. A message too long for the buffer is cut and still terminated, and a thread
// without an entry gets "No error.".
void GetCrashErrorMessage(char* buffer, size_t size)
{
    if (!buffer || size == 0) return;
    std::lock_guard<std::mutex> lock(g_messageLock);
    auto it = MessageTable().find(CrashThreadId());
    const char* text = it == MessageTable().end() ? "No error." : it->second.c_str();
    snprintf(buffer, size, "%s", text);
}

// The table is keyed by kernel thread id, and the kernel reuses ids. An entry left behind by a
// finished thread would be read by a later thread that gets the same id.
void RemoveCrashErrorMessage(void)
{
    std::lock_guard<std::mutex> lock(g_messageLock);
    MessageTable().erase(CrashThreadId());
}

void ClearCrashErrorMessages(void)
{
    std::lock_guard<std::mutex> lock(g_messageLock);
    MessageTable().clear();
}

uint32_t ThreadArmedFlags(void)
{
    return t_armedFlags;
}
void SetThreadArmedFlags(uint32_t flags)
{
    t_armedFlags = flags;
}

// ---- utilities ----------------------------------------------------------

pid_t CrashThreadId(void)
{
    return (pid_t)syscall(SYS_gettid);
}

std::string ModulePath(void)
{
    char path[4096];
    // readlink does not terminate its result, so one byte is held back for the zero written below.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    path[n] = 0;
    return path;
}

// For a program directly under the root, such as "/tool", the slash is at index 0 and the result
// is empty. Init turns an empty folder into "/", which is right for that case.
std::string ModuleFolder(void)
{
    std::string path = ModulePath();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash);
}

std::string ModuleAppName(void)
{
    std::string path = ModulePath();
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The name is cut at the first dot, not the last: "/opt/tool.v2.bin" gives "tool".
    size_t dot = name.find('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

int CreateReportFolderPath(const std::string& path)
{
    if (path.empty()) return -1;
    // Reports hold memory dumps: the report folder itself is private; the
    // parents get the data folder's usual mode.
    if (CreateParentFolders(path.c_str(), 0750) != 0) return -1;
    return CreateFolderPath(path.c_str(), 0700);
}

// Turns the two characters backslash and n into one newline. Other backslashes are kept as they
// are, including one at the very end, where the bounds check stops the look at the next character.
std::string ExpandNewlineEscapes(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Makes a random version 4 UUID in lower-case text. Returns an empty string when the kernel does
// not deliver all 16 random bytes.
std::string NewCrashId(void)
{
    unsigned char b[16];
    if (getrandom(b, sizeof b, 0) != (ssize_t)sizeof b) return std::string();
    // The high half of byte 6 carries the UUID version, and the top two bits of byte 8 its
    // variant. For example, 0xAB becomes 0x4B here and 0xFF becomes 0xBF in the next line.
    b[6] = (unsigned char)((b[6] & 0x0F) | 0x40);
    b[8] = (unsigned char)((b[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the terminating zero.
    char text[37];
    snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

// Returns the first match, comparing section and key without regard to case. A missing file,
// section or key gives the same empty string as an empty value, so a caller cannot tell them
// apart.
std::string ReadIniValue(const std::string& path, const char* section, const char* key)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return std::string();
    char line[1100];
    bool inSection = false;
    std::string value;
    while (fgets(line, sizeof line, f)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        size_t b = s.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        s = s.substr(b);
        if (s[0] == ';' || s[0] == '#') continue;
        if (s[0] == '[') {
            size_t e = s.find(']');
            // For "[Settings]" the bracket is at index 9, so the 8 characters from index 1 are
            // compared. A header without a closing bracket ends the current section.
            inSection = e != std::string::npos && strcasecmp(s.substr(1, e - 1).c_str(), section) == 0;
            continue;
        }
        if (!inSection) continue;
        size_t eq = s.find('=');
        if (eq == std::string::npos) continue;
        std::string k = s.substr(0, eq);
        while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
        if (strcasecmp(k.c_str(), key) != 0) continue;
        value = s.substr(eq + 1);
        size_t vb = value.find_first_not_of(" \t");
        // Blanks before the value are dropped, while blanks after it stay part of it.
        value = vb == std::string::npos ? std::string() : value.substr(vb);
        if (value.size() > 1023) value.resize(1023);
        break;
    }
    fclose(f);
    return value;
}

// ---- the handler object -------------------------------------------------

// A process that exits without uninstalling would leave its description and
// event behind (POSIX names outlive their creator).
static void RemoveCrashNamesAtExit(void)
{
    // After a successful Destroy this is null and nothing is left to do here. Otherwise only the
    // names are removed: mappings and open semaphores go away with the process.
    CCrashHandler* handler = CurrentCrashHandler.load();
    if (!handler) return;
    if (handler->descriptionSection.IsOpen()) handler->descriptionSection.Unlink();
    if (handler->crashEvent) sem_unlink(handler->crashEventName.c_str());
}

// Only the helper block and the table lock are acquired here; the rest waits for Init. The block
// stays mapped until the destructor, so its address does not change while it is registered.
CCrashHandler::CCrashHandler()
    : werBlock(MapWerHelperBlock()), werRegistered(0), initialized_(0), heapCorruptionLatch(0), installFlags(0), dumpOptions(0), mailPort(25),
      mailProxyPort(25), priorities{0, 0, 0}, legacyCallback(nullptr), senderIconIndex(0), crashLockOwner(0),
      crashEvent(nullptr), description(nullptr), appendTarget(nullptr), appendHeader(nullptr), senderProcess(0),
      callback(nullptr), callbackParam(nullptr), lastCallbackResult(CrashCallbackNextStage), continueExecution(1)
{
    pthread_mutex_init(&threadTableLock, nullptr);
}

CCrashHandler::~CCrashHandler()
{
    // Destroy returns early for an object whose Init failed, so the semaphore is released again
    // below; Destroy sets crashEvent to null, which keeps it from being closed twice. The helper
    // block is unmapped last, after Destroy has withdrawn its registration.
    Destroy();
    if (crashEvent) {
        sem_close(crashEvent);
        sem_unlink(crashEventName.c_str());
        crashEvent = nullptr;
    }
    descriptionSection.Close();
    description = nullptr;
    pthread_mutex_destroy(&threadTableLock);
    UnmapWerHelperBlock(werBlock);
}

// Splits "host:port" at the last colon; the port stays default when absent.
static void SplitPort(std::string* text, int32_t* port)
{
    *port = 25;
    // "relay:2525" becomes "relay" and port 2525. Text after the colon that is not a number gives
    // port 0, not the default.
    size_t colon = text->rfind(':');
    if (colon == std::string::npos) return;
    *port = atoi(text->c_str() + colon + 1);
    text->resize(colon);
}

static std::string Or(const char* text)
{
    return text ? text : "";
}

// Copies the caller's texts into members, so they need not outlive the call. The settings are
// checked first, and the process-wide steps follow only when the checks have passed and the report
// folders exist. Every failure returns 1 and leaves its reason in the calling thread's message;
// initialized_ is set only at the end.
int CCrashHandler::Init(const char* appName_, const char* appVersion_, const char* mailTo_, const char* mailSubject_,
                        const char* endpointUrl_, const char* senderFolder, LegacyCrashCallback legacyCallback_,
                        const uint32_t* priorities_, uint32_t flags, const char* infoAddress_,
                        const char* debugHelpPath_, uint32_t dumpOptions_, const char* reportFolder_,
                        const char* restartCmd_, const char* settingsPath_, const char* mailBody_,
                        const char* mailProxy_, const char* senderIcon_, const char* mailLogin_,
                        const char* mailPassword_)
{
    SetCrashErrorMessage("Unspecified error.");
    installFlags = flags;
    dumpOptions = dumpOptions_;
    legacyCallback = legacyCallback_;

    appName = appName_ && *appName_ ? appName_ : ModuleAppName();
    appVersion = Or(appVersion_);
    if (appVersion.empty()) {
        // No version resource on Linux to fall back on.
        SetCrashErrorMessage("Application version is not specified.");
        return 1;
    }
    imagePath = ModulePath();

    senderIcon = Or(senderIcon_);
    senderIconIndex = 0;
    if (!senderIcon.empty()) {
        size_t comma = senderIcon.rfind(',');
        // The number after the last comma is the icon index: "app.ico,3" gives 3, and "app.ico,-1"
        // is refused below. senderIcon itself keeps the suffix.
        if (comma != std::string::npos) senderIconIndex = atoi(senderIcon.c_str() + comma + 1);
        if (senderIconIndex == -1) {
            SetCrashErrorMessage("Invalid index of custom icon (it should not equal to -1).");
            return 1;
        }
    }
    endpointUrl = Or(endpointUrl_);
    if ((flags & CR_INST_STORE_ZIP_ARCHIVES) && !(flags & CR_INST_DONT_SEND_REPORT)) {
        SetCrashErrorMessage("The flag CR_INST_STORE_ZIP_ARCHIVES should be used with CR_INST_DONT_SEND_REPORT flag.");
        return 1;
    }

    restartCmd = Or(restartCmd_);
    mailTo = Or(mailTo_);
    SplitPort(&mailTo, &mailPort);
    mailProxy = Or(mailProxy_);
    if (!mailProxy.empty())
        SplitPort(&mailProxy, &mailProxyPort);
    else
        mailProxyPort = 25;
    mailLogin = Or(mailLogin_);
    // A password without a login is dropped.
    mailPassword = mailLogin.empty() ? std::string() : Or(mailPassword_);
    mailSubject = mailSubject_ && *mailSubject_
                      ? std::string(mailSubject_)
                      : appName + " " + (appVersion.empty() ? "[unknown_ver]" : appVersion) + " Error Report";
    mailBody = Or(mailBody_);
    for (int i = 0; i < 3; ++i) priorities[i] = priorities_ ? priorities_[i] : 0;
    infoAddress = Or(infoAddress_);

    std::string folder = senderFolder && *senderFolder ? senderFolder : ModuleFolder();
    if (folder.empty() || folder.back() != '/') folder += '/';
    {
        // Opening the file shows only that it exists and can be read, not that it can be executed,
        // so starting it may still fail later.
        int fd = open((folder + "faultpost").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            SetCrashErrorMessage("faultpost is not found in the specified path.");
            return 1;
        }
        close(fd);
    }
    settingsPath = settingsPath_ && *settingsPath_ ? settingsPath_ : folder + "faultpost.ini";
    {
        std::string version = ExpandNewlineEscapes(ReadIniValue(settingsPath, "Settings", "CrashRptVersion"));
        // atoi turns an empty string into 0, so a missing settings file or a missing key ends in
        // this same error as a different version number.
        if (atoi(version.c_str()) != HV_CRASHRPT_VERSION) {
            SetCrashErrorMessage("Missing language file or wrong language file version.");
            return 1;
        }
    }
    senderPath = folder + "faultpost";
    // No debug-help library to load: the sender reads the crashed process
    // itself.  A given path is kept and passed on.
    debugHelpPath = Or(debugHelpPath_);

    if (reportFolder_ && *reportFolder_) {
        reportFolder = reportFolder_;
    } else {
        const char* xdg = getenv("XDG_DATA_HOME");
        const char* home = getenv("HOME");
        // XDG_DATA_HOME wins, then HOME, then /tmp. With only HOME=/home/u set, program "tool" in
        // version "1.2" gets /home/u/.local/share/faultpost/UnsentCrashReports/tool_1.2.
        std::string base = xdg && *xdg ? xdg : std::string(home ? home : "/tmp") + "/.local/share";
        reportFolder = base + "/faultpost/UnsentCrashReports/" + appName + "_" + appVersion;
    }
    if (CreateReportFolderPath(reportFolder) != 0) {
        SetCrashErrorMessage("Couldn't create crash report directory.");
        return 1;
    }
    if (CreateReportFolderPath(reportFolder + "/Logs") != 0) {
        SetCrashErrorMessage("Couldn't create logs directory.");
        return 1;
    }

    SweepStaleCrashObjects();
    ResetForNextCrash();
    static std::once_flag atExit;
    // Init can run again in one process after a Destroy, and each atexit call would add another
    // run of the same function.
    std::call_once(atExit, [] { atexit(RemoveCrashNamesAtExit); });

    // Published before the hooks go in, so that a crash arriving right after they are installed
    // finds a current handler.
    CurrentCrashHandler.store(this);
    SetCrashErrorMessage("Unspecified error.");
    InstallProcessCrashHooks(flags);
    SetCrashErrorMessage("Success.");

    if (ArmThread(flags) != 0) {
        SetCrashErrorMessage("Couldn't set C++ exception handlers for main execution thread.");
        return 1;
    }

    if (flags & CR_INST_DELIVER_QUEUED) {
        // Queued reports are announced through a description of their own, under the crash id with
        // "-tmp" added, so the one kept ready for a crash is not marked as a delivery request.
        SharedSection temporary;
        CrashShareHeader* header = WriteDescription(&temporary, 1);
        int started = -1;
        if (header) {
            header->deliverQueued = 1;
            started = StartSender(temporary.Name(), 1, &senderProcess);
        }
        // WriteDescription has pointed both append members at the temporary section. They must go
        // back to the crash description before that section is closed, or a later AppendText would
        // write through a view that is gone.
        appendTarget = &descriptionSection;
        appendHeader = description;
        temporary.Close();
        if (started != 0) {
            SetCrashErrorMessage("Couldn't launch faultpost process.");
            return 1;
        }
    }

    uint32_t bits = flags & CR_INST_ALL_HANDLERS;
    // No handler bits means all handlers. The result is not checked here, so the installation
    // succeeds even when no host takes the registration.
    if (bits == 0 || (bits & CR_INST_SEH_FILTER)) RegisterWerHelper(this);

    // Set last on purpose: after an earlier failure it is still 0, which tells CrashHandlerInstall
    // to delete this object and Destroy to refuse it.
    initialized_ = 1;
    SetCrashErrorMessage("Success.");
    return 0;
}

// Ends the installation but not the object: the description section and the helper block stay
// until the destructor. A second call returns 1, because initialized_ is already 0.
int CCrashHandler::Destroy()
{
    SetCrashErrorMessage("Unspecified error.");
    if (!initialized_) {
        SetCrashErrorMessage("Can't destroy not initialized crash handler.");
        return 1;
    }
    if (senderProcess > 0) {
        // Reaps the sender if it has already ended. WNOHANG keeps a sender that is still running
        // from holding up the program.
        waitpid(senderProcess, nullptr, WNOHANG);
        senderProcess = 0;
    }
    if (werRegistered) {
        UnregisterWerHelper(this);
        werRegistered = 0;
    }
    if (crashEvent) {
        sem_close(crashEvent);
        sem_unlink(crashEventName.c_str());
        crashEvent = nullptr;
    }
    pthread_mutex_lock(&threadTableLock);
    pthread_mutex_unlock(&threadTableLock);
    // A failed exchange overwrites its expected value, so a local copy is passed. The exchange
    // leaves the pointer alone when it names another handler.
    CCrashHandler* self = this;
    CurrentCrashHandler.compare_exchange_strong(self, nullptr);
    initialized_ = 0;
    SetCrashErrorMessage("Success.");
    return 0;
}

// Arms the calling thread only, because both the alternate stack and the armed flags belong to the
// thread that sets them. A flags value without handler bits selects all of them. Arming twice is
// an error: a second record would replace the first and lose the stack that has to be restored.
int CCrashHandler::ArmThread(uint32_t flags)
{
    SetCrashErrorMessage("Unspecified error.");
    uint32_t bits = flags & CR_INST_ALL_HANDLERS;
    if (bits == 0) bits = CR_INST_ALL_HANDLERS;
    uint32_t installBits = installFlags & CR_INST_ALL_HANDLERS;
    // This looks at the flags given at install, not at this call's argument: arming one thread
    // does not bring in the process-wide filter when the installation left it out.
    if (installBits == 0 || (installBits & CR_INST_SEH_FILTER)) InstallProcessCrashHooks(CR_INST_SEH_FILTER);

    pid_t tid = CrashThreadId();
    pthread_mutex_lock(&threadTableLock);
    if (threadTable.count(tid)) {
        pthread_mutex_unlock(&threadTableLock);
        SetCrashErrorMessage("Can't install handlers for current thread twice.");
        return 1;
    }
    ThreadRecord record;
    memset(&record, 0, sizeof record);
    record.flags = bits & (CR_INST_TERMINATE_HOOKS | CR_INST_UNEXPECTED_HOOK | CR_INST_SIGFPE_HOOK |
                           CR_INST_SIGILL_HOOK | CR_INST_SIGSEGV_HOOK);
    // The alternate stack, with a guard page below it.
    long page = sysconf(_SC_PAGESIZE);
    // Stacks grow downwards, so the guard page lies at the low end. With 4096-byte pages the area
    // is 135168 bytes and the stack starts 4096 bytes into it; running over its end then faults
    // instead of overwriting a neighbouring mapping.
    void* area = mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Failing to get a stack is not an error: the thread is armed without one. ownStack then stays
    // null from the memset above, which tells DisarmThread to leave the thread's alternate stack
    // alone.
    if (area != MAP_FAILED) {
        mprotect(area, page, PROT_NONE);
        stack_t ours;
        memset(&ours, 0, sizeof ours);
        ours.ss_sp = (char*)area + page;
        ours.ss_size = kAltStackSize;
        // The stack that was set before is saved in the record so that DisarmThread can put it
        // back.
        if (sigaltstack(&ours, &record.previousStack) == 0) {
            record.ownStack = area;
            record.ownStackSize = kAltStackSize + page;
        } else {
            munmap(area, kAltStackSize + page);
        }
    }
    threadTable[tid] = record;
    pthread_mutex_unlock(&threadTableLock);
    // Bits that make this thread's faults report their own kind.
    SetThreadArmedFlags(record.flags | 0x80000000u);
    SetCrashErrorMessage("Success.");
    return 0;
}

// Must run on the thread being disarmed, since the record is looked up by the caller's own id and
// sigaltstack acts on the calling thread. The record is copied and erased under the lock, and the
// stack is then released outside it.
int CCrashHandler::DisarmThread()
{
    SetCrashErrorMessage("Unspecified error.");
    pid_t tid = CrashThreadId();
    pthread_mutex_lock(&threadTableLock);
    auto it = threadTable.find(tid);
    if (it == threadTable.end()) {
        pthread_mutex_unlock(&threadTableLock);
        SetCrashErrorMessage("Crash handler wasn't previously installed for current thread.");
        return 1;
    }
    ThreadRecord record = it->second;
    threadTable.erase(it);
    pthread_mutex_unlock(&threadTableLock);
    SetThreadArmedFlags(0);
    if (record.ownStack) {
        stack_t previous = record.previousStack;
        // A thread that had no alternate stack before has nothing to restore, so the alternate
        // stack is switched off instead.
        if (previous.ss_sp == nullptr || previous.ss_size == 0) {
            memset(&previous, 0, sizeof previous);
            previous.ss_flags = SS_DISABLE;
        }
        // The switch must come before the unmapping: a signal taken in between would otherwise be
        // delivered on memory that no longer exists.
        sigaltstack(&previous, nullptr);
        munmap(record.ownStack, record.ownStackSize);
    }
    SetCrashErrorMessage("Success.");
    return 0;
}

// ---- the C-style entry points ------------------------------------------

int CrashHandlerInstall(const CrashInstallInfo* info)
{
    SetCrashErrorMessage("Success.");
    // The size check refuses a caller built with a different layout of the structure before any
    // other field is read.
    if (!info || info->recordSize != sizeof(CrashInstallInfo)) {
        SetCrashErrorMessage("pInfo is NULL or pInfo->cb member is not valid.");
        return 1;
    }
    CCrashHandler* current = CurrentCrashHandler.load();
    if (current && current->IsInitialized()) {
        SetCrashErrorMessage("Can't install crash handler to the same process twice.");
        return 2;
    }
    // A current handler that is not initialised is used again; otherwise a new one is made.
    CCrashHandler* handler = current;
    if (!handler) {
        handler = new (std::nothrow) CCrashHandler();
        if (!handler) {
            SetCrashErrorMessage("Error allocating memory for crash handler.");
            return 3;
        }
    }
    int rc =
        handler->Init(info->appName, info->appVersion, info->mailTo, info->mailSubject, info->endpointUrl,
                      info->senderFolder, info->legacyCallback, info->priorities, info->flags, info->infoAddress,
                      info->debugHelpPath, info->dumpOptions, info->reportFolder, info->restartCmd, info->settingsPath,
                      info->mailBody, info->mailProxy, info->senderIcon, info->mailLogin, info->mailPassword);
    // The other results are 1 for a bad info record, 2 for a second installation, 3 for no memory
    // and 4 for a failed Init, whose reason is in the thread's message.
    if (rc == 0) return 0;
    if (!handler->IsInitialized()) {
        CCrashHandler* expected = handler;
        // The global pointer is cleared before the object is deleted, so that nobody picks up a
        // handler that is going away.
        CurrentCrashHandler.compare_exchange_strong(expected, nullptr);
        // Keep the thread's message: deleting runs Destroy, which resets it.
        char message[200];
        GetCrashErrorMessage(message, sizeof message);
        // Init can fail after it has armed this thread, for instance when the sender for queued
        // reports does not start. Deleting the handler drops the thread table without restoring
        // the alternate stack, so the thread is disarmed first.
        if (handler->threadTable.count(CrashThreadId())) handler->DisarmThread();
        delete handler;
        SetCrashErrorMessage(message);
    }
    return 4;
}

// Arms a further thread with all handler bits. The thread that ran the installation was armed by
// Init, so a call there returns 2; 1 means that no handler is installed.
int CrashHandlerArmThread(void)
{
    SetCrashErrorMessage("Success.");
    CCrashHandler* handler = CurrentCrashHandler.load();
    if (!handler) {
        SetCrashErrorMessage("Crash handler wasn't previously installed for current thread.");
        return 1;
    }
    return handler->ArmThread(0) == 0 ? 0 : 2;
}

// Works only after an installation, because the callback and its parameter are kept in the handler
// itself. A new handler starts without a callback, so it has to be set again after a reinstall.
int CrashHandlerSetCallback(CrashCallback callback, void* userParam)
{
    CCrashHandler* handler = CurrentCrashHandler.load();
    if (!handler) return 1;
    handler->callback = callback;
    handler->callbackParam = userParam;
    return 0;
}
