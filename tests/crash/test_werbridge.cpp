// werbridge's callbacks with the test as the host: a stopped child holds a
// helper block and a crash description, werbridge is loaded from a folder with
// a stand-in faultpost that sets the event, exits or sleeps.  Only a fully
// valid crash whose sender answers is claimed (child killed, description
// filled); every fault in the block, the information, the mapping or the sender
// leaves the crash alone.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "crashrpt/include/hv_crash_handler.h"
#include "crashrpt/include/hv_crash_share.h"
#include "crashrpt/include/hv_wer_helper.h"
#include "crashrpt/reporting/werhelper/hv_wer_exception_info.h"
#include "tests/crash/hv_crash_test_util.h"

namespace {

// One pointer shape serves both of the other callbacks, because the test passes them plain byte
// buffers and looks at nothing but the result and those bytes.
typedef int32_t (*OtherCallback)(void*, const void*, void*, void*, void*, void*, void*);

void CopyExecutable(const std::string& from, const std::string& to)
{
    WriteFileText(to, ReadFileText(from));
    chmod(to.c_str(), 0700);
}

class WerBridgeCallback : public ::testing::Test {
public:
    CrashTempDir tmp;
    void* library = nullptr;
    WerEventCallback callback = nullptr;
    std::string crashId;
    SharedSection description;
    // Points into a view of description, so it is meant for use between MakeCrashedChild and
    // EndCrash. EndCrash closes the section but does not clear this pointer.
    CrashShareHeader* header = nullptr;
    WerHelperBlock* block = nullptr;  // shared with the child, so its writes stay visible
    pid_t child = 0;
    // Has to be set before MakeCrashedChild, which chooses the mapping by it.
    bool highBlock = false;  // the block where the system puts it, above 4 GiB

    void SetUp() override
    {
        mkdir((tmp / "lib").c_str(), 0700);
        CopyExecutable(WERBRIDGE_PATH, tmp / "lib/werbridge.so");
        CopyExecutable(FAULTPOST_STUB, tmp / "lib/faultpost");
        // Both files must be in lib before this, since the tests expect a sender in the library's
        // own folder to be accepted and one in another folder to be refused.
        library = dlopen((tmp / "lib/werbridge.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        callback = (WerEventCallback)dlsym(library, HV_WER_EVENT_CALLBACK);
        ASSERT_NE(callback, nullptr);
        setenv("HV_STUB_PIDFILE", (tmp / "stub.pid").c_str(), 1);
    }

    void TearDown() override
    {
        // Also needed after a failed assertion, which leaves the test early with the child still
        // paused and its names still present.
        EndCrash();
        if (library) dlclose(library);
        unsetenv("HV_STUB_MODE");
        unsetenv("HV_STUB_PIDFILE");
    }

    // Ends the child, the stand-in sender and the crash's names.
    void EndCrash()
    {
        // The child is 0 before a crash is made or after a test has collected it, and -1 if fork
        // failed. Passing either to kill would signal the test's own process group or every
        // process it may signal.
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        child = 0;
        // Must come before the unlink, because the pid to end is read from that file.
        ReapStub();
        // A file left here would make the next crash in a loop look as if its sender had been
        // started.
        unlink((tmp / "stub.pid").c_str());
        if (block) munmap(block, 4096);
        block = nullptr;
        description.Close();
        // After a claim the name is already gone and this call just fails, which is why its result
        // is not looked at.
        if (!crashId.empty()) sem_unlink(("/CrashRptEvent_" + crashId).c_str());
        crashId.clear();
    }

    // A shared page above 4 GiB whose address cut to 32 bits is free too.
    static void* MapHighPage()
    {
        // Tries up to 63 address pairs, since another mapping may already occupy either half of a
        // pair.
        for (uint64_t k = 1; k < 64; ++k) {
            // For k = 1 this is 0x200130100000, and cutting it to 32 bits gives 0x30100000. Each
            // step moves both halves, the low one by 1 MiB, so a clash at one low address does not
            // spoil the next try.
            void* high = (void*)(uintptr_t)((0x2000ull + k) << 32 | (0x30000000ull + (k << 20)));
            void* cut = (void*)(uintptr_t)(uint32_t)(uintptr_t)high;
            // With this flag mmap fails instead of replacing what is mapped there. A kernel that
            // does not know the flag takes the address as a hint and may return another page, so
            // the result is compared with the wanted address and a stray page is unmapped.
            int fixed = MAP_ANONYMOUS | MAP_FIXED_NOREPLACE;
            void* page = mmap(high, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | fixed, -1, 0);
            if (page != high) {
                if (page != MAP_FAILED) munmap(page, 4096);
                continue;
            }
            // The low page is mapped as a probe and released at once. The child maps the same
            // address itself after the fork.
            void* probe = mmap(cut, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | fixed, -1, 0);
            if (probe == cut) {
                munmap(probe, 4096);
                return page;
            }
            if (probe != MAP_FAILED) munmap(probe, 4096);
            // The high page is given back too, as a pair is of use only when both addresses are
            // free.
            munmap(page, 4096);
        }
        // The same failure value as mmap, so MakeCrashedChild can check both ways of mapping with
        // one assertion.
        return MAP_FAILED;
    }

    // A crashed program as the crash handler leaves it: block and description
    // filled, the event made, the process stopped.
    void MakeCrashedChild(const std::string& senderPath, const std::string& mappingName)
    {
        // One identifier names the section and the event, and the block's mapping name as well
        // when the caller passes "=".
        crashId = NewCrashId();
        ASSERT_EQ(description.Create(crashId, HV_CRASH_SECTION_SIZE), 0);
        header = (CrashShareHeader*)description.MapView(0, HV_CRASH_HEADER_SIZE);
        memset(header, 0, HV_CRASH_HEADER_SIZE);
        memcpy(header->magic, "CRD", 3);
        header->version = HV_CRASHRPT_VERSION;
        // The 7 here and the 5 below are marks: a claim must turn both into 0, which could not be
        // seen if they started at 0.
        header->kind = 7;
        header->deliverQueued = 5;
        // The event starts at count 0, that is, not set. Closing it drops this process's handle
        // only; the name lasts until it is unlinked.
        sem_t* event = sem_open(("/CrashRptEvent_" + crashId).c_str(), O_CREAT, 0600, 0);
        ASSERT_NE(event, SEM_FAILED);
        sem_close(event);
        // Both mappings are shared, so writes by the child or the callback are seen here, and both
        // start as zeros, which lets a test read a nonzero pointer as "the block was written".
        // MAP_32BIT keeps the usual block at an address that fits its 32-bit pointers.
        void* page = highBlock
                         ? MapHighPage()
                         : mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        block = (WerHelperBlock*)page;
        block->magic = HV_WER_BLOCK_MAGIC;
        block->blockVersion = 1;
        block->crashRptVersion = HV_CRASHRPT_VERSION;
        CopyToWerField(block->senderPath, HV_WER_PATH_UNITS, senderPath);
        // A caller cannot know the identifier made above, so "=" stands for it. Other text, such
        // as "../x", goes into the block unchanged.
        CopyToWerField(block->sectionName, HV_WER_NAME_UNITS, mappingName == "=" ? crashId : mappingName);
        // Forking after the block is filled gives the child the same page at the same address, so
        // the pointer handed to the callback is valid in both processes.
        child = fork();
        if (child == 0) {
            if (highBlock) {
                // The same block also where a reader that cuts the address to
                // 32 bits would look, so that only refusing the block tells.
                void* cut = (void*)(uintptr_t)(uint32_t)(uintptr_t)page;
                void* copy =
                    mmap(cut, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
                if (copy == cut) memcpy(copy, page, 4096);
                // Written after the copy, so a 1 also tells the parent that the copy is complete;
                // 2 means the low address could not be had. The store reaches the parent through
                // the shared page.
                block->reserved = copy == cut ? 1 : 2;
            }
            // The child must not return into the test code. The loop is there because pause
            // returns whenever a signal handler has run.
            for (;;) pause();
        }
        // For a high block this waits for the child's answer in reserved, at most 200 times 5 ms,
        // about one second. For a usual block the loop ends at once.
        for (int i = 0; highBlock && i < 200 && block->reserved == 0; ++i) usleep(5000);
    }

    WerExceptionInformation32 Information()
    {
        WerExceptionInformation32 info;
        // A nonzero pattern makes the later comparison of the context meaningful: the block's page
        // starts as zeros, so a context that was not copied would differ. The fills come first
        // because single fields are set over them below.
        memset(&info, 0xAB, sizeof info.context);
        memset(&info, 0, offsetof(WerExceptionInformation32, context));
        memset(&info.reportId, 0, 12);
        info.size = HV_WER_INFO_SIZE;
        info.processId = (uint32_t)child;
        // The forked child has one thread, and on Linux its thread id equals its process id.
        info.threadId = (uint32_t)child;
        info.record.code = HV_CODE_STACK_OVERRUN;
        info.record.flags = 1;
        info.record.parameterCount = 4;
        // The first two parameters carry the signal and its code. SI_TKILL is negative, so the
        // cast stores its 32-bit pattern.
        info.record.parameters[0] = SIGABRT;
        info.record.parameters[1] = (uint32_t)SI_TKILL;
        info.fatal = 1;
        return info;
    }

    bool ChildAlive()
    {
        int status;
        // With WNOHANG, 0 means the child exists and has not ended. If it has ended, this call
        // collects it and returns its pid, so the answer is false.
        return waitpid(child, &status, WNOHANG) == 0;
    }

    void ReapStub()
    {
        int pid = atoi(ReadFileText(tmp / "stub.pid").c_str());
        // Empty text gives 0 here, and kill with 0 would hit the test's own process group.
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

TEST_F(WerBridgeCallback, AnAbortWhoseSenderAnswersIsClaimed)
{
    setenv("HV_STUB_MODE", "post", 1);
    // The extra "./" names the same file by other text, so the callback has to accept a sender
    // path that is not spelled like its own.
    MakeCrashedChild(tmp / "lib/./faultpost", "=");
    WerExceptionInformation32 info = Information();
    // The 7 is neither answer, so a 1 or 0 afterwards must have been written by the callback. The
    // 5 and 6 below must come back unchanged.
    int32_t claimed = 7;
    uint32_t nameSize = 5, signatures = 6;
    // A claimed crash returns the failure code and a crash left alone returns HV_WER_S_OK, so it
    // is the claimed value that tells the two apart.
    EXPECT_EQ(callback(block, &info, &claimed, nullptr, &nameSize, &signatures), HV_WER_E_FAIL);
    EXPECT_EQ(claimed, 1);
    EXPECT_EQ(nameSize, 5u);
    EXPECT_EQ(signatures, 6u);
    int status = 0;
    // The child does nothing but pause, so this blocking wait returns because the callback killed
    // it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The pid has been collected and may be given to another process, so EndCrash must not signal
    // it.
    child = 0;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The block's parts follow one another: two 32-bit pointers at 664, the 80-byte record at 672
    // and the 716-byte context at 752, which ends at 1468.
    uint32_t address = (uint32_t)(uintptr_t)block;
    EXPECT_EQ(header->processId, info.processId);
    EXPECT_EQ(header->threadId, info.threadId);
    EXPECT_EQ(header->kind, 0);
    EXPECT_EQ(header->exceptionCode, HV_CODE_STACK_OVERRUN);
    EXPECT_EQ(header->exceptionPointers, address + 664);
    EXPECT_EQ(header->deliverQueued, 0);
    EXPECT_EQ(header->crashed, 1);
    EXPECT_EQ(block->exceptionPointers[0], address + 672);
    EXPECT_EQ(block->exceptionPointers[1], address + 752);
    EXPECT_EQ(0, memcmp(block->exceptionRecord, &info.record, 80));
    EXPECT_EQ(0, memcmp(block->contextRecord, info.context, 716));
    // The claim removes the event's name.
    EXPECT_EQ(sem_open(("/CrashRptEvent_" + crashId).c_str(), 0), SEM_FAILED);
}

TEST_F(WerBridgeCallback, FaultsLeaveTheCrashUnclaimed)
{
    struct Case {
        const char* name;
        const char* stub;
        std::function<void(WerBridgeCallback*, WerExceptionInformation32*)> spoil;
        // Tells how far the callback came. A fault in the information or in the block's own head
        // is refused before the pointers are written; one in the description or the sender shows
        // up after that.
        bool blockWritten;
    };
    const Case cases[] = {
        {"access violation", "post",
         [](WerBridgeCallback*, WerExceptionInformation32* i) { i->record.code = 0xC0000005; }, false},
        {"not fatal", "post", [](WerBridgeCallback*, WerExceptionInformation32* i) { i->fatal = 0; }, false},
        {"size 812", "post", [](WerBridgeCallback*, WerExceptionInformation32* i) { i->size = 812; }, false},
        {"other magic", "post", [](WerBridgeCallback* t, WerExceptionInformation32*) { t->block->magic ^= 1; }, false},
        {"version 2", "post", [](WerBridgeCallback* t, WerExceptionInformation32*) { t->block->blockVersion = 2; },
         false},
        {"kit 1403", "post", [](WerBridgeCallback* t, WerExceptionInformation32*) { t->header->version = 1403; }, true},
        {"tag CRX", "post", [](WerBridgeCallback* t, WerExceptionInformation32*) { t->header->magic[2] = 'X'; }, true},
        {"no mapping", "post", [](WerBridgeCallback* t, WerExceptionInformation32*) { t->description.Unlink(); }, true},
        {"stub exits", "exit", [](WerBridgeCallback*, WerExceptionInformation32*) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("HV_STUB_MODE", c.stub, 1);
        MakeCrashedChild(tmp / "lib/faultpost", "=");
        WerExceptionInformation32 info = Information();
        c.spoil(this, &info);
        int32_t claimed = 7;
        EXPECT_EQ(callback(block, &info, &claimed, nullptr, nullptr, nullptr), HV_WER_S_OK);
        EXPECT_EQ(claimed, 0);
        EXPECT_TRUE(ChildAlive());
        EXPECT_EQ(block->exceptionPointers[0] != 0, c.blockWritten);
        EndCrash();
    }
}

TEST_F(WerBridgeCallback, OnlyOurOwnSenderStartsWithAnIdentifierName)
{
    mkdir((tmp / "other").c_str(), 0700);
    CopyExecutable(FAULTPOST_STUB, tmp / "other/faultpost");
    setenv("HV_STUB_MODE", "post", 1);
    for (const auto& c : {std::make_pair(tmp / "other/faultpost", std::string("=")),
                          std::make_pair(tmp / "lib/faultpost", std::string("../x"))}) {
        SCOPED_TRACE(c.first + " " + c.second);
        MakeCrashedChild(c.first, c.second);
        WerExceptionInformation32 info = Information();
        int32_t claimed = 7;
        EXPECT_EQ(callback(block, &info, &claimed, nullptr, nullptr, nullptr), HV_WER_S_OK);
        EXPECT_EQ(claimed, 0);
        EXPECT_TRUE(ChildAlive());
        EXPECT_FALSE(PathExists(tmp / "stub.pid")) << "no sender was started";
        EXPECT_EQ(header->crashed, 0);
        EndCrash();
    }
}

TEST_F(WerBridgeCallback, ABlockAbove4GiBIsLeftAlone)
{
    // Its pointers and the description's field that names them are 32-bit.
    setenv("HV_STUB_MODE", "post", 1);
    highBlock = true;
    MakeCrashedChild(tmp / "lib/faultpost", "=");
    ASSERT_GT((uint64_t)(uintptr_t)block, 0xFFFFFFFFull);
    // If the child had no copy at the cut address, a callback that cuts the pointer would fail on
    // unreadable memory, and the result would not show that the block itself was refused.
    ASSERT_EQ(block->reserved, 1u) << "the child holds the block at its cut address too";
    WerExceptionInformation32 info = Information();
    int32_t claimed = 7;
    EXPECT_EQ(callback(block, &info, &claimed, nullptr, nullptr, nullptr), HV_WER_S_OK);
    EXPECT_EQ(claimed, 0);
    EXPECT_TRUE(ChildAlive());
    EXPECT_EQ(block->exceptionPointers[0], 0u);
    EXPECT_FALSE(PathExists(tmp / "stub.pid"));
}

TEST_F(WerBridgeCallback, ASenderThatNeverAnswersIsGivenTenSeconds)
{
    setenv("HV_STUB_MODE", "sleep", 1);
    MakeCrashedChild(tmp / "lib/faultpost", "=");
    WerExceptionInformation32 info = Information();
    int32_t claimed = 7;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(callback(block, &info, &claimed, nullptr, nullptr, nullptr), HV_WER_S_OK);
    clock_gettime(CLOCK_MONOTONIC, &end);
    EXPECT_EQ(claimed, 0);
    // The difference of whole seconds can be one less than the time waited: from 5.0 to 14.99 it
    // is 9. The monotonic clock keeps changes of the system time out of it.
    EXPECT_GE(end.tv_sec - start.tv_sec, 9);
    EXPECT_TRUE(ChildAlive());
    // The sender is not ours to end: it is still running afterwards.
    int stub = atoi(ReadFileText(tmp / "stub.pid").c_str());
    // Needed before the next check, because kill with pid 0 addresses the caller's own group and
    // would succeed.
    ASSERT_GT(stub, 0);
    EXPECT_EQ(kill(stub, 0), 0);
}

TEST_F(WerBridgeCallback, TheOtherCallbacksAnswerEFailAndTouchNothing)
{
    uint8_t sentinel[64];
    memset(sentinel, 0x5A, sizeof sentinel);
    for (const char* name :
         {"OutOfProcessExceptionEventSignatureCallback", "OutOfProcessExceptionEventDebuggerLaunchCallback"}) {
        OtherCallback other = (OtherCallback)dlsym(library, name);
        ASSERT_NE(other, nullptr) << name;
        uint8_t a[64], b[64], c[64], d[64], e[64];
        for (uint8_t* p : {a, b, c, d, e}) memcpy(p, sentinel, sizeof sentinel);
        // Five buffers fill seven arguments, so a and b are passed twice. A write through any
        // argument would show in the comparison below.
        EXPECT_EQ(other(a, b, c, d, e, a, b), HV_WER_E_FAIL) << name;
        for (uint8_t* p : {a, b, c, d, e}) EXPECT_EQ(0, memcmp(p, sentinel, sizeof sentinel)) << name;
    }
}

TEST(WerBridgeLibrary, ExportsExactlyItsThreeCallbacks)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Lists the dynamic symbols that the library defines, leaving out those it imports.
    const char* argv[] = {"nm", "-D", "--defined-only", WERBRIDGE_PATH, nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawnp(&pid, "nm", &actions, nullptr, (char* const*)argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or the read would never see the end of
    // the output.
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, (size_t)n);
    close(out[0]);
    int status;
    // Waits after the output has been drained; a program blocked on a full pipe would never end.
    waitpid(pid, &status, 0);
    std::vector<std::string> functions;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        std::string line = text.substr(at, eol - at);
        at = eol == std::string::npos ? text.size() : eol + 1;
        // A T marks a global symbol in the code section, and the name starts three characters on.
        // Symbols of other kinds are not compared, but the whole output is printed on failure.
        size_t t = line.find(" T ");
        if (t != std::string::npos) functions.push_back(line.substr(t + 3));
    }
    // The order matters: nm sorts by name, and after the common prefix C comes before D and D
    // before S.
    EXPECT_EQ(functions, (std::vector<std::string>{"OutOfProcessExceptionEventCallback",
                                                   "OutOfProcessExceptionEventDebuggerLaunchCallback",
                                                   "OutOfProcessExceptionEventSignatureCallback"}))
        << text;
}

}  // namespace
