// Layout of the crash description and of the helper context block (both are
// read by other processes byte for byte), and the sender's reading of text
// records that may be damaged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crashrpt/include/hv_crash_handler.h"
#include "crashrpt/include/hv_crash_share.h"
#include "crashrpt/include/hv_wer_helper.h"

namespace {

// Expected offsets are literal numbers, so a member that is inserted, resized or reordered shows
// up here as a mismatch. The layout cannot drift along with the struct.
TEST(CrashDescriptionLayout, HeaderFieldsSitAtTheirOffsets)
{
    struct Field {
        size_t offset, expected;
        const char* name;
    } fields[] = {
        {offsetof(CrashShareHeader, headerSize), 4, "header size"},
        {offsetof(CrashShareHeader, usedSize), 8, "used size"},
        {offsetof(CrashShareHeader, version), 12, "version"},
        {offsetof(CrashShareHeader, installFlags), 28, "install flags"},
        {offsetof(CrashShareHeader, mailPort), 32, "mail port"},
        {offsetof(CrashShareHeader, priorities), 40, "priorities"},
        {offsetof(CrashShareHeader, dumpOptions), 52, "dump options"},
        {offsetof(CrashShareHeader, endpointUrlOffset), 68, "endpoint"},
        {offsetof(CrashShareHeader, crashIdOffset), 92, "crash id"},
        {offsetof(CrashShareHeader, imagePathOffset), 124, "image path"},
        {offsetof(CrashShareHeader, processId), 128, "process id"},
        {offsetof(CrashShareHeader, kind), 136, "kind"},
        {offsetof(CrashShareHeader, exceptionCode), 140, "exception code"},
        {offsetof(CrashShareHeader, line), 156, "line"},
        {offsetof(CrashShareHeader, exceptionPointers), 164, "exception pointers"},
        {offsetof(CrashShareHeader, deliverQueued), 168, "deliver queued"},
        {offsetof(CrashShareHeader, mailPasswordOffset), 176, "mail password"},
        {offsetof(CrashShareHeader, videoSettings), 184, "video settings"},
        {offsetof(CrashShareHeader, crashed), 208, "crashed"},
    };
    // EXPECT rather than ASSERT lets the loop go on, so one shifted member lists all the later
    // listed fields it moved, each by name.
    for (const Field& f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
}

// The gaps fix the room for the texts, held as two-byte units: senderPath has 536 - 16 = 520
// bytes, or 260 units, and sectionName has 664 - 536 = 128 bytes, or 64 units including the
// terminator.
TEST(CrashDescriptionLayout, HelperBlockFieldsSitAtTheirOffsets)
{
    EXPECT_EQ(sizeof(WerHelperBlock), 1468u);
    EXPECT_EQ(offsetof(WerHelperBlock, crashRptVersion), 8u);
    EXPECT_EQ(offsetof(WerHelperBlock, senderPath), 16u);
    EXPECT_EQ(offsetof(WerHelperBlock, sectionName), 536u);
    EXPECT_EQ(offsetof(WerHelperBlock, exceptionPointers), 664u);
    EXPECT_EQ(offsetof(WerHelperBlock, exceptionRecord), 672u);
    EXPECT_EQ(offsetof(WerHelperBlock, contextRecord), 752u);
}

// Two bytes are stored per character, so character i of the sender path sits at 16 + 2 * i.
// "/opt/app/faultpost" has 18 characters: index 17 is the last 't' and index 18 the terminator.
// The helper path is the sender's folder plus the library name.
TEST(CrashDescriptionLayout, FilledHelperBlockBytes)
{
    CCrashHandler handler;
    handler.senderPath = "/opt/app/faultpost";
    handler.crashId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef-extra";
    FillWerHelperBlock(&handler);
    const uint8_t* b = (const uint8_t*)handler.werBlock;
    EXPECT_EQ(0, memcmp(b, "GRBW", 4));  // the four characters, first one most significant
    EXPECT_EQ(handler.werHelperPath, "/opt/app/werbridge.so");
    EXPECT_EQ(b[16], '/');
    EXPECT_EQ(b[16 + 2 * 17], 't');
    EXPECT_EQ(b[16 + 2 * 18], 0);
    // The section name is cut to 63 characters and terminated.
    EXPECT_EQ(b[536 + 2 * 62], 'e');
    // The identifier starts with 64 hex digits. Index 62 is the 'e' of the fourth group of
    // sixteen, and the 'f' that would follow gives way to the terminator.
    EXPECT_EQ(b[536 + 2 * 63], 0);
    // A sender path without a slash has no folder to take over, so the helper is named without one
    // too.
    CCrashHandler bare;
    bare.senderPath = "faultpost";
    FillWerHelperBlock(&bare);
    EXPECT_EQ(bare.werHelperPath, "werbridge.so");
}

struct Texts {
    const char* appName;
    const char* appVersion;
};

// Each test gets its own handler and section. SetUp gives the handler a new identifier, which
// becomes the name of the shared section, so tests running side by side do not meet in one object.
class DescriptionWriting : public ::testing::Test {
protected:
    CCrashHandler handler;
    SharedSection section;
    void SetUp() override { handler.crashId = "hvtest-" + NewCrashId(); }
    // Collects the offsets of all seventeen text records. A text field added to the header belongs
    // here too, and changes the count used in the size check below.
    std::vector<uint32_t> TextOffsets(const CrashShareHeader* h)
    {
        return {h->appNameOffset,      h->appVersionOffset,    h->crashIdOffset,     h->imagePathOffset,
                h->settingsPathOffset, h->debugHelpPathOffset, h->restartCmdOffset,  h->infoAddressOffset,
                h->reportFolderOffset, h->senderIconOffset,    h->endpointUrlOffset, h->mailToOffset,
                h->mailSubjectOffset,  h->mailBodyOffset,      h->mailProxyOffset,   h->mailLoginOffset,
                h->mailPasswordOffset};
    }
};

// An empty text still gets a record, so no offset is left at zero. With 17 records of 6 bytes
// each, the used size is 212 + 102 = 314.
TEST_F(DescriptionWriting, EmptyTextsMakeSeventeenSixByteRecords)
{
    handler.crashId.clear();
    CrashShareHeader* h = handler.WriteDescription(&section, 1);  // "-tmp" keeps the name non-empty
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(section.Name(), "-tmp");
    EXPECT_EQ(h->usedSize, 212u + 17u * 6u);
    EXPECT_EQ(0, memcmp(h->magic, "CRD", 3));
    EXPECT_EQ(h->headerSize, 212);
    EXPECT_EQ(h->version, 1402u);
    EXPECT_EQ(h->crashed, 0);
    const uint8_t* all = (const uint8_t*)section.MapView(0, h->usedSize);
    ASSERT_NE(all, nullptr);
    for (uint32_t offset : TextOffsets(h)) {
        ASSERT_GE(offset, 212u);
        // The record head is "STR", a zero byte and a 16-bit little-endian size. That size counts
        // the head itself, hence 6 for no text.
        EXPECT_EQ(0, memcmp(all + offset, "STR\0\x06\0", 6)) << offset;
    }
}

// A record takes 6 bytes plus two per UTF-16 unit. "Helvane Support" has 15 characters, so 6 + 30
// = 36 and the next record starts at 212 + 36 = 248; "2.45" takes 6 + 8 = 14, which puts the crash
// identifier at 262.
TEST_F(DescriptionWriting, TextsFollowTheHeaderInOrder)
{
    handler.appName = "Helvane Support";
    handler.appVersion = "2.45";
    handler.installFlags = 0x8BBEF;
    handler.priorities[0] = 3;
    CrashShareHeader* h = handler.WriteDescription(&section, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(section.Name(), handler.crashId);
    EXPECT_EQ(h->appNameOffset, 212u);
    EXPECT_EQ(h->appVersionOffset, 248u);
    EXPECT_EQ(h->crashIdOffset, 262u);
    EXPECT_EQ(h->installFlags, 0x8BBEFu);
    EXPECT_EQ(h->priorities[0], 3u);
    EXPECT_EQ(h->processId, (uint32_t)getpid());
    const uint8_t* all = (const uint8_t*)section.MapView(0, h->usedSize);
    uint16_t size;
    memcpy(&size, all + 212 + 4, 2);
    EXPECT_EQ(size, 36);
    memcpy(&size, all + 248 + 4, 2);
    EXPECT_EQ(size, 14);
    EXPECT_EQ(all[212 + 6], 'H');
    EXPECT_EQ(all[212 + 7], 0);  // UTF-16LE
    std::string text;
    ASSERT_TRUE(ReadCrashText(all, h->usedSize, h->appNameOffset, &text));
    EXPECT_EQ(text, "Helvane Support");
    ASSERT_TRUE(ReadCrashText(all, h->usedSize, h->crashIdOffset, &text));
    EXPECT_EQ(text, handler.crashId);
}

// Opens the section a second time by name, as another process would. The umlauts and the euro sign
// need more than one byte in UTF-8, so a bytewise copy into UTF-16 would not read back equal.
TEST_F(DescriptionWriting, SenderSeesTheSameBytesUnderTheName)
{
    handler.appName = "Grüße €";
    ASSERT_NE(handler.WriteDescription(&section, 0), nullptr);
    SharedSection reader;
    ASSERT_EQ(reader.Open(handler.crashId), 0);
    EXPECT_EQ(reader.Size(), 0xA00000u);
    // The header is mapped first because only its usedSize tells how much to map next. It is read
    // again after the second MapView, so a later view must leave earlier ones valid.
    const CrashShareHeader* h = (const CrashShareHeader*)reader.MapView(0, 212);
    ASSERT_NE(h, nullptr);
    const uint8_t* all = (const uint8_t*)reader.MapView(0, h->usedSize);
    std::string text;
    ASSERT_TRUE(ReadCrashText(all, h->usedSize, h->appNameOffset, &text));
    EXPECT_EQ(text, "Grüße €");
}

// mmap takes only page-aligned file offsets, so MapView has to map from an earlier boundary and
// return a pointer moved forward to the requested byte.
TEST_F(DescriptionWriting, ViewAtAnUnalignedOffsetPointsAtThatByte)
{
    handler.appName = "Helvane Support";
    ASSERT_NE(handler.WriteDescription(&section, 0), nullptr);
    const uint8_t* at = (const uint8_t*)section.MapView(212, 6);  // not on a page boundary
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(0, memcmp(at, "STR", 3));
    uint8_t* far = (uint8_t*)section.MapView(5 * 4096 + 123, 10);
    ASSERT_NE(far, nullptr);
    far[0] = 0x5A;
    // Reading the byte back through a view from offset 0 shows that both views share the same
    // memory and that the offset was applied exactly.
    const uint8_t* whole = (const uint8_t*)section.MapView(0, 6 * 4096);
    EXPECT_EQ(whole[5 * 4096 + 123], 0x5A);
    // The range would end 4 bytes past the section. Touching a mapped page beyond the end of its
    // object raises SIGBUS, so the request must be refused up front.
    EXPECT_EQ(section.MapView(0xA00000 - 4, 8), nullptr);  // beyond the end
}

// The sound record has a 6-byte head and two UTF-16 units, so its size is 10 and it ends at 212 +
// 10 = 222, exactly the used size. Offset 216 is the low byte of its size.
TEST(CrashTextRecords, DamagedRecordsAreRefused)
{
    uint8_t buffer[400] = {0};
    memcpy(buffer + 212, "STR\0\x0a\0A\0B\0", 10);
    struct Case {
        const char* what;
        uint32_t used, offset;
        size_t patchAt;
        uint8_t patch;
        bool ok;
    } cases[] = {
        {"well-formed", 222, 212, 0, 0, true},
        {"offset inside the header", 222, 100, 0, 0, false},
        {"offset past used size", 222, 230, 0, 0, false},
        {"record longer than used size", 220, 212, 0, 0, false},
        {"wrong magic", 222, 212, 212, 'X', false},
        {"odd size", 222, 212, 216, 9, false},
        {"size below the record head", 222, 212, 216, 4, false},
    };
    for (const Case& c : cases) {
        uint8_t copy[400];
        memcpy(copy, buffer, sizeof copy);
        // Zero in patchAt means no patch. Each case works on a new copy, so one case's damage does
        // not reach the next.
        if (c.patchAt) copy[c.patchAt] = c.patch;
        std::string text;
        EXPECT_EQ(ReadCrashText(copy, c.used, c.offset, &text), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(text, "AB");
        }
    }
}

}  // namespace

namespace {

// On Linux, glibc keeps shared memory objects as files in /dev/shm and named semaphores there with
// a "sem." prefix, so one check serves both.
bool ShmExists(const std::string& name)
{
    return access(("/dev/shm/" + name).c_str(), F_OK) == 0;
}

TEST(CrashDescriptionSweep, RemovesOnlyWhatEndedProcessesLeft)
{
    // A description left by a process that has ended (as after a kill), one of
    // this live process, and an event whose description is gone.
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    // Until it is reaped, an ended child remains a zombie and its pid still exists.
    waitpid(ended, nullptr, 0);
    CCrashHandler liveOwner;
    liveOwner.crashId = NewCrashId();
    SharedSection live;
    CrashShareHeader* header = liveOwner.WriteDescription(&live, 0);
    ASSERT_NE(header, nullptr);
    // Copying a real header keeps all other fields valid, so the two descriptions differ in their
    // owner and not in their format.
    CrashShareHeader left = *header;
    left.processId = (uint32_t)ended;
    std::string deadId = NewCrashId();
    int fd = shm_open(("/" + deadId).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // A new shared memory object has length zero. Only the header is written after this, and the
    // rest reads as zeros.
    ASSERT_EQ(ftruncate(fd, HV_CRASH_SECTION_SIZE), 0);
    ASSERT_EQ(pwrite(fd, &left, sizeof left, 0), (ssize_t)sizeof left);
    close(fd);
    std::string orphanId = NewCrashId();
    sem_t* orphan = sem_open(("/CrashRptEvent_" + orphanId).c_str(), O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(orphan, SEM_FAILED);
    // sem_close drops only this process's handle; the name stays until it is unlinked, which
    // leaves the orphan for the sweep to find.
    sem_close(orphan);

    SweepStaleCrashObjects();  // other processes may sweep too: look at the names, not the count
    EXPECT_FALSE(ShmExists(deadId));
    EXPECT_FALSE(ShmExists("sem.CrashRptEvent_" + orphanId));
    EXPECT_TRUE(ShmExists(liveOwner.crashId));
}

}  // namespace
