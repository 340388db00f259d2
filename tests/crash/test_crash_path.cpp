// The crash handler end to end: a forked child installs it with the real
// sender, meets a fault, and must end with exit code 1 leaving a report whose
// kind names the fault; stop signals from outside are not crashes; install
// failures say why.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <exception>

#include "core/hv_scrub_table.h"
#include "crashrpt/faultpost/hv_faultpost_dump.h"
#include "crashrpt/include/hv_crash_handler.h"
#include "crashrpt/include/hv_crash_reporting.h"
#include "tests/crash/hv_crash_test_util.h"

// A pure virtual call made while the base of an object is being constructed.
// The classes have external linkage: in an unnamed namespace the optimiser sees
// every class that derives from the base, treats the call of the pure function
// as impossible and drops it (so a release build never reached the hook). The
// pointer it cannot follow keeps the call going through the object's table.
struct PureCallBase {
    // While this constructor runs, the object still uses the table of PureCallBase, whose slot for
    // Pure has no body. PureCallDerived::Pure is not reachable yet, so making a PureCallDerived is
    // enough to meet the fault.
    PureCallBase() { CallVirtual(); }
    __attribute__((noinline)) void CallVirtual()
    {
        // The volatile pointer must be read back at run time, so the compiler cannot prove which
        // object it names and has to look Pure up in the table.
        PureCallBase* volatile self = this;
        self->Pure();
    }
    virtual void Pure() = 0;
    virtual ~PureCallBase() {}
};
struct PureCallDerived : PureCallBase {
    void Pure() override {}
};

namespace {

const char* const kSenderFolder = HV_BINARY_DIR;

// The record keeps bare pointers into reportFolder and senderFolder, so both must outlive the
// returned record. Passing a temporary string would leave info.reportFolder dangling once the full
// expression ends.
CrashInstallInfo MakeInfo(const std::string& reportFolder, uint32_t flags, const char* senderFolder = kSenderFolder)
{
    CrashInstallInfo info;
    // Fields not set below stay null or zero, which lets a test add just the one it is about, such
    // as senderIcon or mailTo.
    memset(&info, 0, sizeof info);
    // Install compares this with the size it expects: FailuresNameTheirCause sets 3 here and gets
    // result 1.
    info.recordSize = sizeof info;
    info.appName = "Helvane Support";
    info.appVersion = "2.45";
    info.priorities[0] = 3;
    info.flags = flags;
    info.senderFolder = senderFolder;
    info.reportFolder = reportFolder.c_str();
    return info;
}

// The value FlagsByMode expects where storeOnly comes back as 1. With it a report stays in its
// folder, where the test can read it after the child has gone.
const uint32_t kStoreOnly = 0x8BBEF;

// ---- faults, each in a function of its own ------------------------------

int* volatile g_null = nullptr;
// Volatile, so that the value is read at run time. A plain constant zero would let the compiler
// fold the division in DivideByZero or the test in Recurse.
volatile int g_zero = 0;

// The sanitizers are kept out so that the store itself faults and the signal reaches the installed
// handler. Without noinline the attribute could be lost when the body is merged into a caller.
__attribute__((noinline, no_sanitize("address", "undefined"))) void WriteNull()
{
    *g_null = 42;
}
__attribute__((noinline, no_sanitize("undefined"))) void DivideByZero()
{
    // The volatile result keeps the division from being dropped as unused.
    volatile int x = 7 / g_zero;
    (void)x;
}
void IllegalInstruction()
{
    // On x86 this becomes an undefined instruction, which the kernel reports as SIGILL rather than
    // SIGABRT.
    __builtin_trap();
}
// Maps one page of a file that holds no bytes. The mapping itself is allowed, but a page wholly
// past the end of the file has nothing behind it, so reading it raises SIGBUS instead of SIGSEGV.
void BusError()
{
    char path[] = "/tmp/hvbus.XXXXXX";
    int fd = mkstemp(path);
    // The name goes at once because the child ends inside the fault and gets no later chance to
    // clean up. The open descriptor keeps the file usable.
    unlink(path);
    volatile char* p = (volatile char*)mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    (void)p[0];
}
// Uses up the stack at no less than 4096 bytes a level, so an 8 MiB stack is gone within 2048
// levels. Adding frame[0] after the inner call returns keeps the frame alive and stops the
// recursion from becoming a loop.
__attribute__((noinline, no_sanitize("address"))) int Recurse(int depth)
{
    volatile char frame[4096];
    frame[0] = (char)depth;
    if (g_zero == 0) return Recurse(depth + 1) + frame[0];  // always: the compiler cannot tell
    return frame[0];
}


// Arms the new thread before the fault runs. The table below shows the difference: the same null
// write is reported as SigSegv here but as SehException from PlainThread.
void* ArmedThread(void* body)
{
    // Arming belongs to the calling thread, so it has to happen here and not in OnThread, which
    // still runs on the creator.
    CrashHandlerArmThread();
    ((void (*)())body)();
    return nullptr;
}
void* PlainThread(void* body)
{
    ((void (*)())body)();
    return nullptr;
}
// Runs body on a second thread and waits for it. If the fault did not end the process, the join
// would return and the child would go on to _exit(91), which the test tells apart from a handled
// crash.
void OnThread(void* (*start)(void*), void (*body)())
{
    pthread_t t;
    // The function travels as the thread's void pointer argument and is cast back in the start
    // routine. POSIX systems allow this conversion.
    pthread_create(&t, nullptr, start, (void*)body);
    pthread_join(t, nullptr);
}

struct CrashCase {
    const char* what;
    void (*fault)();
    int kind;
    // The text expected in the XML, a signed 32-bit decimal. For example 0xC0000005 is 3221225477,
    // and less 4294967296 that gives -1073741819.
    const char* exceptionCode;
};

// The lambdas capture nothing, so they convert to the plain function pointer in fault. Two rows
// expect SehException with a code: the thread that was not armed has 0xC0000005, and the bus error
// has 0xC0000006, which is -1073741818. The other rows carry their own kind and code 0.
const CrashCase kCrashCases[] = {
    {"write through null, main thread", WriteNull, SigSegv, "0"},
    {"write through null, armed thread", [] { OnThread(ArmedThread, WriteNull); }, SigSegv, "0"},
    {"write through null, thread never armed", [] { OnThread(PlainThread, WriteNull); }, SehException, "-1073741819"},
    {"stack overflow, armed thread", [] { OnThread(ArmedThread, [] { Recurse(0); }); }, SigSegv, "0"},
    {"abort", [] { abort(); }, SigAbrt, "0"},
    {"std::terminate", [] { std::terminate(); }, TerminateCall, "0"},
    {"pure virtual call", [] { PureCallDerived d; }, PureCall, "0"},
    {"integer division by zero", DivideByZero, SigFpe, "0"},
    {"illegal instruction", IllegalInstruction, SigIll, "0"},
    {"bus error", BusError, SehException, "-1073741818"},
    {"SIGTERM the process raised itself", [] { raise(SIGTERM); }, SigTerm, "0"},
};

TEST(CrashPath, EveryFaultEndsWithOneAndAReportOfItsKind)
{
    for (const CrashCase& c : kCrashCases) {
        // A fresh folder for each case, so the count of exactly one report below cannot be met by
        // a report left from the row before.
        CrashTempDir queue;
        int status = RunInChild([&] {
            CrashInstallInfo info = MakeInfo(queue.path, kStoreOnly);
            // The child leaves through _exit so that it does not run the exit handlers copied from
            // the test process. 90 means the install failed and 91 below means the fault came
            // back, so neither can pass for the expected 1.
            if (CrashHandlerInstall(&info) != 0) _exit(90);
            CrashHandlerSetCallback(ScrubSecretsOnCrash, nullptr);
            c.fault();
            _exit(91);
        });
        // The exit status means something only after a normal exit, so this must hold before the
        // next check. A fault that slipped past the handler would end the child by signal and show
        // here.
        ASSERT_TRUE(WIFEXITED(status)) << c.what << ": ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 1) << c.what;
        std::vector<std::string> reports = ListReports(queue.path);
        ASSERT_EQ(reports.size(), 1u) << c.what;
        std::string xml = ReadFileText(queue.path + "/" + reports[0] + "/crashrpt.xml");
        // The closing tag is part of the search, so a kind of 1 cannot match a report that says
        // 11.
        EXPECT_NE(xml.find("<ExceptionType>" + std::to_string(c.kind) + "</ExceptionType>"), std::string::npos)
            << c.what << "\n"
            << xml;
        EXPECT_NE(xml.find(std::string("<ExceptionCode>") + c.exceptionCode + "</ExceptionCode>"), std::string::npos)
            << c.what;
        EXPECT_EQ(ReadFileText(queue.path + "/" + reports[0] + "/crashdump.dmp").substr(0, 7), "HVCDUMP") << c.what;
    }
}

// Walks the dump's memory records; returns the bytes recorded at address, or
// "" when no record covers it.  Fails the test on a malformed dump.
std::string DumpBytesAt(const std::string& dump, uint64_t address, size_t length)
{
    // Gtest's ASSERT macros work only in functions that return void. Here an EXPECT records the
    // failure and a plain return then stops the walk.
    DumpFileHeader h;
    EXPECT_GE(dump.size(), sizeof h);
    if (dump.size() < sizeof h) return "";
    memcpy(&h, dump.data(), sizeof h);
    // Three blocks whose sizes the header gives lie between it and the first memory record. They
    // are skipped by size, not read.
    size_t at = sizeof h + h.signalInfoSize + h.contextSize + h.mapsSize;
    std::string found;
    for (;;) {
        // A record opens with two 64-bit numbers, the start address and the byte count, and its
        // bytes follow directly.
        uint64_t record[2];
        EXPECT_LE(at + sizeof record, dump.size()) << "records end with a terminator";
        // Guards the copy below against reading past the end when the terminator is absent.
        if (at + sizeof record > dump.size()) return "";
        memcpy(record, dump.data() + at, sizeof record);
        at += sizeof record;
        // A pair of zeros ends the list. One zero alone does not, so an empty record at a real
        // address is stepped over.
        if (record[0] == 0 && record[1] == 0) break;
        EXPECT_LE(at + record[1], dump.size());
        // The range must lie inside a single record. With a record at 0x1000 of 0x100 bytes,
        // address 0x1010 and length 0x20 end at 0x1030, which fits, and the bytes start 0x10 into
        // the record. A range that spans two records is not found.
        if (address >= record[0] && address + length <= record[0] + record[1])
            found = dump.substr(at + (address - record[0]), length);
        at += record[1];
    }
    EXPECT_EQ(at, dump.size()) << "nothing after the terminator";
    return found;
}

TEST(CrashPath, DumpHoldsTheHeapAndTheFaultButNotTheScrubbedSecret)
{
    CrashTempDir queue;
    // Built at run time so the text exists only where the test puts it.
    std::string secret = std::string("SECRET-") + "b1f0c2-" + "dumpcheck";
    std::string plain = std::string("PLAIN-") + "77ad3e-" + "dumpcheck";
    // Shared memory, because after the fork the child's ordinary writes stay in its own copy. The
    // child uses this page to tell the parent the addresses and thread id to look for in the dump.
    uint64_t* shared = (uint64_t*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    int status = RunInChild([&] {
        CrashInstallInfo info = MakeInfo(queue.path, kStoreOnly);
        if (CrashHandlerInstall(&info) != 0) _exit(90);
        CrashHandlerSetCallback(ScrubSecretsOnCrash, nullptr);
        char* s = strdup(secret.c_str());
        char* p = strdup(plain.c_str());
        // The length leaves out the closing zero, so exactly the 23 characters of the text are
        // handed over for scrubbing.
        RegisterScrubBuffer(s, (int)strlen(s));
        // The new text has the same length, so it overwrites the characters in place. Otherwise
        // this second copy could turn up in the dump and fail the final search. The parent's
        // strings are untouched by this and still serve for comparison.
        secret.assign(secret.size(), '-');  // the child's own copies
        plain.assign(plain.size(), '-');
        shared[0] = (uint64_t)(uintptr_t)s;
        shared[1] = (uint64_t)(uintptr_t)p;
        shared[2] = (uint64_t)CrashThreadId();
        WriteNull();
    });
    ASSERT_TRUE(WIFEXITED(status));
    std::vector<std::string> reports = ListReports(queue.path);
    ASSERT_EQ(reports.size(), 1u);
    std::string dump = ReadFileText(queue.path + "/" + reports[0] + "/crashdump.dmp");
    DumpFileHeader h;
    ASSERT_GE(dump.size(), sizeof h);
    memcpy(&h, dump.data(), sizeof h);
    EXPECT_EQ(h.signalNumber, SIGSEGV);
    EXPECT_EQ(h.faultAddress, 0u);
    EXPECT_EQ(h.threadId, (uint32_t)shared[2]);
    EXPECT_EQ(h.kind, SigSegv);
    EXPECT_NE(h.instructionPointer, 0u);
    // Proves that heap memory is really recorded at its own address. Without this, the missing
    // secret could just mean that the heap was left out.
    EXPECT_EQ(DumpBytesAt(dump, shared[1], plain.size()), plain);
    // The buffer is still in the dump, with each of its 23 characters replaced by X.
    EXPECT_EQ(DumpBytesAt(dump, shared[0], secret.size()), std::string(secret.size(), 'X'));
    // Searches the whole file, so a copy in another region, such as the stack, would fail the test
    // too.
    EXPECT_EQ(dump.find(secret), std::string::npos);
    munmap(shared, 4096);
}

TEST(CrashPath, StopSignalsFromOutsideAreNotCrashes)
{
    for (int sig : {SIGTERM, SIGINT}) {
        CrashTempDir queue;
        // The child writes to this pipe once the handler is installed. A signal sent earlier would
        // meet the default action and prove nothing about the handler.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        // Text still in the buffer would be copied by the fork and could be printed twice.
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            CrashInstallInfo info = MakeInfo(queue.path, kStoreOnly);
            if (CrashHandlerInstall(&info) != 0) _exit(90);
            ssize_t rc = write(ready[1], "r", 1);
            (void)rc;
            for (;;) pause();
        }
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        kill(pid, sig);
        int status;
        waitpid(pid, &status, 0);
        close(ready[0]);
        close(ready[1]);
        // The child must die from the signal itself, not exit with 1 as after a crash. The table
        // above holds the opposite case: a SIGTERM that the process raises itself does leave a
        // report.
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_TRUE(ListReports(queue.path).empty()) << sig;
    }
}

TEST(CrashPath, SenderRemovedAfterInstallStillEndsWithOne)
{
    CrashTempDir queue;
    CrashTempDir senderDir;
    // An empty file and a settings file of version 1402 are enough for the install to succeed.
    // FailuresNameTheirCause shows that version 1401 is refused.
    WriteFileText(senderDir / "faultpost", "");
    WriteFileText(senderDir / "faultpost.ini", "[Settings]\nCrashRptVersion=1402\n");
    int status = RunInChild([&] {
        CrashInstallInfo info = MakeInfo(queue.path, kStoreOnly, senderDir.path.c_str());
        if (CrashHandlerInstall(&info) != 0) _exit(90);
        // Removed only after the install has checked for it, so the loss is first met during the
        // crash. The process must still end with 1, though no report gets written.
        unlink((senderDir / "faultpost").c_str());
        WriteNull();
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(ListReports(queue.path).empty());
}

TEST(CrashPath, InstallDeliversQueuedReports)
{
    CrashTempDir queue;
    mkdir((queue / "0b6c2f7e-0000-4000-8000-0000000000aa").c_str(), 0700);
    WriteFileText(queue / "0b6c2f7e-0000-4000-8000-0000000000aa/crashrpt.xml", "<CrashRpt/>");
    int status = RunInChild([&] {
        // The flags FlagsByMode expects when storeOnly is 0. The child installs and leaves without
        // a crash, so the log line checked below comes from the install alone.
        CrashInstallInfo info = MakeInfo(queue.path, 0x43BEF);
        _exit(CrashHandlerInstall(&info) == 0 ? 0 : 90);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(ReadFileText(queue / "Logs/faultpost.log").find("1 queued report(s) kept"), std::string::npos);
}

// ---- the crash callback ---------------------------------------------------

int g_stagesSeen[2];
int g_answer;
// Counts calls by stage, with index 0 for prepare and 1 for any other stage, and returns whatever
// answer the test has put in g_answer.
int CountingCallback(CrashCallbackInfo* info)
{
    g_stagesSeen[info->stage == CrashStagePrepare ? 0 : 1]++;
    return g_answer;
}

TEST(CrashCallback, AnswersDecideLaterStagesAndCancel)
{
    struct Case {
        int answer;
        int prepareCalls, finishCalls;
    } cases[] = {{CrashCallbackDefault, 1, 0}, {CrashCallbackNextStage, 1, 1}};
    for (const Case& c : cases) {
        // A new handler for each answer, since the answer given at one stage decides whether the
        // same handler calls back at the next.
        CCrashHandler handler;
        handler.callback = CountingCallback;
        g_answer = c.answer;
        memset(g_stagesSeen, 0, sizeof g_stagesSeen);
        CrashExceptionInfo info;
        memset(&info, 0, sizeof info);
        handler.NotifyCallback(CrashStagePrepare, &info);
        // After CrashCallbackDefault this call must not reach the callback, so the counts are 1
        // and 0. After CrashCallbackNextStage it must, giving 1 and 1.
        handler.NotifyCallback(CrashStageFinish, &info);
        EXPECT_EQ(g_stagesSeen[0], c.prepareCalls) << c.answer;
        EXPECT_EQ(g_stagesSeen[1], c.finishCalls) << c.answer;
    }
    // A cancel at the prepare stage abandons the report and readies a new
    // description under a new identifier; no sender is started.
    CrashTempDir queue;
    CCrashHandler handler;
    handler.reportFolder = queue.path;
    handler.senderPath = "/nonexistent/faultpost";
    // Gives the handler its first identifier and description, so that the test can see both
    // renewed after the cancel.
    handler.ResetForNextCrash();
    std::string firstId = handler.crashId;
    handler.callback = CountingCallback;
    g_answer = CrashCallbackCancel;
    CrashExceptionInfo info;
    memset(&info, 0, sizeof info);
    info.recordSize = sizeof info;
    info.kind = SigAbrt;
    EXPECT_EQ(handler.ReportCrash(&info), 2);
    char message[200];
    GetCrashErrorMessage(message, sizeof message);
    EXPECT_STREQ(message, "The operation was cancelled by client.");
    EXPECT_NE(handler.crashId, firstId);
    ASSERT_NE(handler.description, nullptr);
    // The new description must not carry the mark of the cancelled crash, or the next one would
    // start out as already crashed.
    EXPECT_EQ(handler.description->crashed, 0);
    EXPECT_EQ(handler.ReportCrash(nullptr), 1);
    GetCrashErrorMessage(message, sizeof message);
    EXPECT_STREQ(message, "Exception info is NULL.");
}

// ---- install -------------------------------------------------------------

TEST(CrashInstall, FailuresNameTheirCause)
{
    CrashTempDir queue;
    CrashTempDir noSender;
    CrashTempDir oldIni, noIni;
    // Both folders get a sender file, so the install passes that check and stops at the settings
    // instead.
    for (const CrashTempDir* d : {&oldIni, &noIni}) WriteFileText(*d / "faultpost", "");
    WriteFileText(oldIni / "faultpost.ini", "[Settings]\nCrashRptVersion=1401\n");
    struct Case {
        const char* what;
        uint32_t flags;
        const char* senderFolder;
        const char* icon;
        int result;
        const char* message;
    } cases[] = {
        {"no sender", kStoreOnly, noSender.path.c_str(), nullptr, 4, "faultpost is not found in the specified path."},
        {"settings of version 1401", kStoreOnly, oldIni.path.c_str(), nullptr, 4,
         "Missing language file or wrong language file version."},
        {"no settings file", kStoreOnly, noIni.path.c_str(), nullptr, 4,
         "Missing language file or wrong language file version."},
        {"archives without store-only", 0x80000 | 0x1BEF, kSenderFolder, nullptr, 4,
         "The flag CR_INST_STORE_ZIP_ARCHIVES should be used with CR_INST_DONT_SEND_REPORT flag."},
        {"icon -1", kStoreOnly, kSenderFolder, "helvngui, -1", 4,
         "Invalid index of custom icon (it should not equal to -1)."},
    };
    for (const Case& c : cases) {
        CrashInstallInfo info = MakeInfo(queue.path, c.flags, c.senderFolder);
        info.senderIcon = c.icon;
        EXPECT_EQ(CrashHandlerInstall(&info), c.result) << c.what;
        char message[200];
        GetCrashErrorMessage(message, sizeof message);
        EXPECT_STREQ(message, c.message) << c.what;
        // A refused install must leave no handler behind. These calls run in the test process
        // itself, where a leftover would make later installs fail as a second install.
        EXPECT_EQ(CurrentCrashHandler.load(), nullptr) << c.what;
    }
    // A missing record or a wrong record size gives 1, apart from the 4 that the cases above
    // return for bad settings.
    EXPECT_EQ(CrashHandlerInstall(nullptr), 1);
    CrashInstallInfo info = MakeInfo(queue.path, kStoreOnly);
    info.recordSize = 3;
    EXPECT_EQ(CrashHandlerInstall(&info), 1);
}

TEST(CrashInstall, SecondInstallAndSecondArmingAreRefused)
{
    CrashTempDir queue;
    // This install succeeds and changes the whole process, so it runs in a child. Each step there
    // has its own exit code, from 10 to 18, because a failed EXPECT in the child would not reach
    // the parent.
    int status = RunInChild([&] {
        CrashInstallInfo info = MakeInfo(queue.path, kStoreOnly);
        info.mailTo = "reports@example.org:2525";
        if (CrashHandlerInstall(&info) != 0) _exit(10);
        char message[200];
        if (CrashHandlerInstall(&info) != 2) _exit(11);
        GetCrashErrorMessage(message, sizeof message);
        if (strcmp(message, "Can't install crash handler to the same process twice.") != 0) _exit(12);
        // The install has already armed the thread that called it, so this first explicit call
        // counts as the second arming.
        if (CrashHandlerArmThread() != 2) _exit(13);
        GetCrashErrorMessage(message, sizeof message);
        if (strcmp(message, "Can't install handlers for current thread twice.") != 0) _exit(14);
        CCrashHandler* h = CurrentCrashHandler.load();
        // The port is split off at the colon: mailTo keeps the part before it and mailPort becomes
        // 2525, in the handler and in its description.
        if (h->mailPort != 2525 || h->mailTo != "reports@example.org" || h->description->mailPort != 2525) _exit(15);
        if (h->mailSubject != "Helvane Support 2.45 Error Report") _exit(16);
        // The left side of the test runs first, so the order is fixed: the first call succeeds
        // with 0 and the repeat is refused with 1. The same holds for Destroy below.
        if (h->DisarmThread() != 0 || h->DisarmThread() != 1) _exit(17);
        if (h->Destroy() != 0 || h->Destroy() != 1) _exit(18);
        // Destroy undoes the install but does not free the object, so it can be called again above
        // and the caller deletes it here.
        delete h;
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// In service mode the variable decides: "1" and "10" mean store only, while "0", an empty value
// and no value do not. Command mode stores only even without the variable, and debug mode does not
// even with "1".
TEST(CrashInstall, FlagsByMode)
{
    struct Case {
        int mode;
        const char* env;
        uint32_t flags;
        int storeOnly;
    } cases[] = {
        {HV_CRASH_MODE_SERVICE, nullptr, 0x43BEF, 0}, {HV_CRASH_MODE_SERVICE, "1", 0x8BBEF, 1},
        {HV_CRASH_MODE_SERVICE, "10", 0x8BBEF, 1},    {HV_CRASH_MODE_SERVICE, "0", 0x43BEF, 0},
        {HV_CRASH_MODE_SERVICE, "", 0x43BEF, 0},      {HV_CRASH_MODE_COMMAND, nullptr, 0x8BBEF, 1},
        {HV_CRASH_MODE_DEBUG, "1", 0x41BEF, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value that no case expects, so the check fails if the function leaves it
        // unwritten.
        int storeOnly = -1;
        EXPECT_EQ(ChooseCrashInstallFlags(c.mode, c.env, &storeOnly), c.flags)
            << c.mode << " " << (c.env ? c.env : "-");
        EXPECT_EQ(storeOnly, c.storeOnly);
    }
}

}  // namespace
