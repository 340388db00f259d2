// The crash-report queue: keeping the six newest reports, the 6-hour delivery
// throttle, adopting minidumps left in "wer", and never following links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <time.h>

#include "crashrpt/include/hv_crash_queue.h"
#include "tests/crash/hv_crash_test_util.h"

namespace {

const time_t kHour = 3600;

// Builds a report as the queue sees it: a folder with a description and a dump, aged by the
// folder's own modification time.
void MakeReport(const std::string& folder, const char* descriptionName, time_t written)
{
    mkdir(folder.c_str(), 0700);
    WriteFileText(folder + "/" + descriptionName, "<CrashRpt/>");
    WriteFileText(folder + "/crashdump.dmp", "dump");
    // Comes last because creating files in a folder updates its modification time and would undo
    // the chosen age.
    SetModTime(folder, written);
}

TEST(CrashQueueClean, KeepsTheSixNewestReports)
{
    CrashTempDir tmp;
    // Lies outside the queue and is reached only through the link made below. It shows whether a
    // removal follows links.
    CrashTempDir outside;
    WriteFileText(outside / "precious", "x");
    time_t now = time(nullptr);
    // Eight reports, r0 oldest; r0 also has an archive of the same name.
    for (int i = 0; i < 8; ++i) MakeReport(tmp / ("r" + std::to_string(i)), "crashrpt.xml", now - (100 - i) * kHour);
    WriteFileText(tmp / "r0.zip", "zip");
    SetModTime(tmp / "r0.zip", now - 100 * kHour);
    // Entries the cleaner must never touch, however old.
    for (const char* keep : {"Logs", "wer"}) {
        // These folders are 1000 hours old, far older than the reports, so a cleaner that went by
        // age alone would pick them first.
        mkdir((tmp / keep).c_str(), 0700);
        SetModTime(tmp / keep, now - 1000 * kHour);
    }
    WriteFileText(tmp / "~CrashRpt.ini", "");
    // An old link to a folder elsewhere: removed as a link, its target kept.
    ASSERT_EQ(symlink(outside.path.c_str(), (tmp / "link").c_str()), 0);
    SetModTime(tmp / "link", now - 500 * kHour);

    CleanCrashReportFolder(tmp.path.c_str());

    struct Expect {
        const char* name;
        bool present;
    } expect[] = {{"r0", false},  {"r0.zip", false}, {"r1", false},           {"r2", true},   {"r7", true},
                  {"Logs", true}, {"wer", true},     {"~CrashRpt.ini", true}, {"link", false}};
    // The reports are 100 down to 93 hours old. Eight less six leaves two to remove, so r0 and r1
    // go, the archive of r0 goes with it, and r2 is the oldest that stays.
    for (const Expect& e : expect) EXPECT_EQ(PathExists(tmp / e.name), e.present) << e.name;
    // A recursive delete that went through the link would have emptied this folder.
    EXPECT_TRUE(PathExists(outside / "precious"));
}

// The boundary case: exactly six reports, 0 to 5 hours old, and the folder must still list six
// entries afterwards.
TEST(CrashQueueClean, SixOrFewerReportsAreLeftAlone)
{
    CrashTempDir tmp;
    time_t now = time(nullptr);
    for (int i = 0; i < 6; ++i) MakeReport(tmp / ("r" + std::to_string(i)), "crashrpt.xml", now - i * kHour);
    CleanCrashReportFolder(tmp.path.c_str());
    EXPECT_EQ(ListFolder(tmp.path).size(), 6u);
}

// One report in the throttle's table of cases.
struct ThrottleCase {
    const char* what;
    int mode;
    bool held;         // description starts under the held name
    // Negative values lie in the past: -5 * kHour is -18000, a stamp written five hours ago.
    long stampOffset;  // seconds relative to now; 0: no stamp file
    bool expectHeld;
    // True where the run must write the current time. Holding a report must leave the old stamp
    // alone, or the six hours would start again at every run.
    bool expectNewStamp;
};

// A report is held while its stamp is less than six hours old, and is due with no stamp, at six
// hours, or with a stamp seven hours in the future. A due report is stamped anew, while
// deliver-now mode releases it whatever the stamp and leaves the stamp as it was.
TEST(CrashQueueThrottle, HoldsAndReleasesByTheSixHourRule)
{
    const ThrottleCase cases[] = {
        {"no stamp: due and stamped", HV_THROTTLE_NORMAL, false, 0, false, true},
        {"stamp 5 hours old: held", HV_THROTTLE_NORMAL, false, -5 * kHour, true, false},
        {"held, 5 hours old: stays held", HV_THROTTLE_NORMAL, true, -5 * kHour, true, false},
        {"held, stamped 6 hours ago: released", HV_THROTTLE_NORMAL, true, -6 * kHour, false, true},
        {"stamp 7 hours ahead: due", HV_THROTTLE_NORMAL, false, 7 * kHour, false, true},
        {"deliver now releases, keeps stamp", HV_THROTTLE_DELIVER_NOW, true, -1 * kHour, false, false},
    };
    for (const ThrottleCase& c : cases) {
        CrashTempDir tmp;
        std::string report = tmp / "0b6c2f7e-0000-4000-8000-000000000001";
        // Fifty hours back, so a modification time that the throttle changed and did not put back
        // would stand out clearly.
        time_t folderTime = time(nullptr) - 50 * kHour;
        // The name of the description is the state: the ending .hvheld keeps a report out of
        // delivery, and the throttle holds or releases it by renaming.
        MakeReport(report, c.held ? "crashrpt.xml.hvheld" : "crashrpt.xml", folderTime);
        uint64_t stamp = 0;
        if (c.stampOffset) {
            // The exact boundary: exactly 6 hours before "now" as the throttle
            // will see it, give or take the seconds the test itself takes.
            long offset = c.stampOffset == -6 * kHour ? c.stampOffset - 1 : c.stampOffset;
            // The offset is multiplied as a signed number and then added as an unsigned one.
            // Unsigned addition wraps, so a negative offset correctly moves the stamp back.
            stamp = CrashFileTimeNow() + (uint64_t)((int64_t)offset * (int64_t)HV_FILETIME_SECOND);
            WriteLastSendStamp((report + "/hvlastsend.txt").c_str(), stamp);
        }
        // Writing the stamp created a file in the folder and so changed its time. The age is set
        // again before the throttle runs.
        SetModTime(report, folderTime);

        int queued = ThrottleCrashDelivery(tmp.path.c_str(), c.mode);

        // The result counts the reports ready for delivery, so a held report gives 0.
        EXPECT_EQ(queued, c.expectHeld ? 0 : 1) << c.what;
        EXPECT_EQ(PathExists(report + "/crashrpt.xml.hvheld"), c.expectHeld) << c.what;
        EXPECT_EQ(PathExists(report + "/crashrpt.xml"), !c.expectHeld) << c.what;
        FILE* f = fopen((report + "/hvlastsend.txt").c_str(), "rb");
        uint64_t after = ReadLastSendStamp(f);
        if (c.expectNewStamp) {
            EXPECT_NE(after, stamp) << c.what;
            // Also catches the stamp seven hours ahead: a value that merely differed could still
            // lie in the future and upset later runs.
            EXPECT_LE(after, CrashFileTimeNow()) << c.what << ": stamped with the current time";
        } else {
            EXPECT_EQ(after, stamp) << c.what;
        }
        struct stat st;
        ASSERT_EQ(stat(report.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, folderTime) << c.what << ": the report keeps its age in the queue";
    }
}

TEST(CrashQueueThrottle, StampLineAndReading)
{
    CrashTempDir tmp;
    std::string path = tmp / "hvlastsend.txt";
    // The stamp counts units of 100 nanoseconds from 1601. Here that is 13300000000 seconds, and
    // less the 11644473600 seconds up to 1970 it leaves 1655526400, the date in the expected line.
    WriteLastSendStamp(path.c_str(), 133000000000000000ull);
    EXPECT_EQ(ReadFileText(path),
              "133000000000000000 2022-06-18T04:26:40Z - last delivery attempt by the Helvane service; a report it "
              "could not deliver is retried at most once every 6 hours\r\n");
    struct {
        const char* text;
        uint64_t value;
    } cases[] = {{"42 rest", 42}, {"", 0}, {"x42", 0}, {" 42", 0}, {"99999999999999999999999", UINT64_MAX}};
    // Only digits at the very start count: "42 rest" gives 42, while a leading letter or blank
    // gives 0. A number too large for 64 bits stops at the largest value instead of wrapping
    // round.
    for (auto& c : cases) {
        WriteFileText(path, c.text);
        EXPECT_EQ(ReadLastSendStamp(fopen(path.c_str(), "rb")), c.value) << c.text;
    }
}

TEST(CrashQueueThrottle, GuardLockKeepsNormalModeAway)
{
    CrashTempDir tmp;
    CrashTempDir run;
    // Gives the guard file a folder of its own. It must be set before CrashQueueGuardPath is
    // called, so that the test and the throttle use the same file.
    setenv("HELVN_RUNDIR", run.path.c_str(), 1);
    std::string report = tmp / "0b6c2f7e-0000-4000-8000-000000000002";
    MakeReport(report, "crashrpt.xml.hvheld", time(nullptr) - kHour);
    int fd = open(CrashQueueGuardPath().c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // The child passes the throttle's count back as its exit code. While the lock is held it must
    // be 0, although the report has no stamp and would otherwise be due.
    int status = RunInChild([&] { _exit(ThrottleCrashDelivery(tmp.path.c_str(), HV_THROTTLE_NORMAL)); });
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(PathExists(report + "/crashrpt.xml.hvheld"));
    // Closing the descriptor drops the lock. The child that inherited a copy has already ended, so
    // nothing else keeps it.
    close(fd);
    EXPECT_EQ(ThrottleCrashDelivery(tmp.path.c_str(), HV_THROTTLE_NORMAL), 1);
    EXPECT_TRUE(PathExists(report + "/crashrpt.xml"));
    // The folder is deleted when the test ends, so later tests must not inherit a variable that
    // points to it.
    unsetenv("HELVN_RUNDIR");
}

TEST(CrashQueueThrottle, LinkedReportIsNotFollowed)
{
    CrashTempDir tmp;
    CrashTempDir outside;
    MakeReport(outside / "r", "crashrpt.xml.hvheld", time(nullptr));
    ASSERT_EQ(symlink((outside / "r").c_str(), (tmp / "r").c_str()), 0);
    // Deliver-now mode would release a real held report at once, so a count of 0 and the unchanged
    // name in the target show that the link was passed over.
    EXPECT_EQ(ThrottleCrashDelivery(tmp.path.c_str(), HV_THROTTLE_DELIVER_NOW), 0);
    EXPECT_TRUE(PathExists(outside / "r/crashrpt.xml.hvheld"));
}

// A minimal minidump: header, one or two directory entries, an exception stream.
std::string MakeMinidump(bool withException, uint32_t threadId, uint32_t code)
{
    // The header takes 32 bytes: the signature at 0, the number of streams at 8 and the offset of
    // the directory at 12.
    std::string d(32, '\0');
    memcpy(&d[0], "MDMP", 4);
    uint32_t count = withException ? 2 : 1, directory = 32;
    memcpy(&d[8], &count, 4);
    memcpy(&d[12], &directory, 4);
    // Appends one directory entry of 12 bytes: stream type, size and offset in the file.
    auto entry = [&](uint32_t type, uint32_t size, uint32_t at) {
        std::string e(12, '\0');
        memcpy(&e[0], &type, 4);
        memcpy(&e[4], &size, 4);
        memcpy(&e[8], &at, 4);
        d += e;
    };
    // Stream data starts right after the directory. With two entries that is 32 + 24 = 56, so the
    // whole dump is 56 + 168 = 224 bytes long.
    uint32_t streamAt = 32 + 12 * count;
    entry(3, 0, 0);  // a thread list, ignored
    // Type 6 marks the exception stream. The thread id is at its start and the exception code at
    // byte 8, as filled in below.
    if (withException) entry(6, 168, streamAt);
    std::string stream(168, '\0');
    memcpy(&stream[0], &threadId, 4);
    memcpy(&stream[8], &code, 4);
    if (withException) d += stream;
    return d;
}

TEST(CrashQueueAdopt, WerDumpsBecomeQueuedReports)
{
    CrashTempDir tmp;
    mkdir((tmp / "wer").c_str(), 0700);
    time_t now = time(nullptr);
    struct Case {
        const char* file;
        time_t age;
        bool exception;
        // Null marks the dump that must stay in "wer", so the loop over the finished reports skips
        // that row.
        const char* image;
        const char* pid;
    } cases[] = {
        {"helvnd.4242.dmp", 20, true, "helvnd", "4242"},
        {"crash.dmp", 20, false, "crash", "0"},
        {"app.1234567890123456.dmp", 20, true, "app.1234567890123456", "0"},
        {"young.77.dmp", 5, true, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        WriteFileText(tmp / (std::string("wer/") + c.file), MakeMinidump(c.exception, 31, 0xC0000409));
        SetModTime(tmp / (std::string("wer/") + c.file), now - c.age);
    }
    // The dump that is 5 seconds old is left alone and the three that are 20 seconds old are
    // taken. A name such as helvnd.4242.dmp splits into image and process id, while a 16-digit
    // number is not taken as an id and stays in the image name with id 0.
    EXPECT_EQ(AdoptWerDumps(tmp.path.c_str()), 3);
    std::vector<std::string> wer = ListFolder(tmp / "wer");
    ASSERT_EQ(wer.size(), 1u);
    EXPECT_EQ(wer[0], "young.77.dmp");

    int seen = 0;
    for (const std::string& id : ListReports(tmp.path)) {
        std::string xml = ReadFileText(tmp / (id + "/crashrpt.xml"));
        ASSERT_TRUE(PathExists(tmp / (id + "/crashdump.dmp")));
        EXPECT_NE(xml.find("<CrashGUID>" + id + "</CrashGUID>"), std::string::npos);
        EXPECT_NE(xml.find("<Prop name=\"Source\" value=\"WER LocalDumps\" />"), std::string::npos);
        for (const Case& c : cases) {
            // Reports get new identifiers, so the original file name recorded in the XML is what
            // ties a report to its row.
            if (!c.image || xml.find(std::string("value=\"") + c.file + "\"") == std::string::npos) continue;
            ++seen;
            EXPECT_NE(xml.find(std::string("<ImageName>") + c.image + "</ImageName>"), std::string::npos) << c.file;
            EXPECT_NE(xml.find(std::string("\"CrashedProcessId\" value=\"") + c.pid + "\""), std::string::npos)
                << c.file;
            if (c.exception) {
                // 0xC0000409 written as a signed 32-bit number: 3221226505 less 4294967296 is
                // -1073740791.
                EXPECT_NE(xml.find("<ExceptionCode>-1073740791</ExceptionCode>"), std::string::npos);
                EXPECT_NE(xml.find("\"ExceptionCodeHex\" value=\"0xC0000409\""), std::string::npos);
                EXPECT_NE(xml.find("\"CrashedThreadId\" value=\"31\""), std::string::npos);
            } else {
                EXPECT_NE(xml.find("<ExceptionCode>0</ExceptionCode>"), std::string::npos);
                EXPECT_NE(xml.find("\"ExceptionCodeHex\" value=\"0x00000000\""), std::string::npos);
                EXPECT_NE(xml.find("\"CrashedThreadId\" value=\"0\""), std::string::npos);
            }
        }
        struct stat st;
        ASSERT_EQ(stat((tmp / id).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, now - 20) << "the report keeps the dump's age";
    }
    // Without this count the checks inside the loop could be skipped unnoticed when no report
    // named its dump.
    EXPECT_EQ(seen, 3);
}

TEST(CrashQueueAdopt, MinidumpReading)
{
    CrashTempDir tmp;
    std::string good = MakeMinidump(true, 7, 0xC0000005);
    std::string shortStream = good;
    uint32_t small = 100;
    // Byte 48 is the size field of the second directory entry: 32 for the header, 12 for the first
    // entry and 4 for the type. The stream's bytes are still there, but its stated size is now too
    // small.
    memcpy(&shortStream[32 + 12 + 4], &small, 4);
    std::string badCount = good;
    uint32_t many = 257;
    memcpy(&badCount[8], &many, 4);
    struct {
        const char* what;
        std::string bytes;
        uint32_t code, thread;
    } cases[] = {
        {"exception stream", good, 0xC0000005, 7},
        {"stream shorter than 168 bytes", shortStream, 0, 0},
        {"257 streams", badCount, 0, 0},
        {"not a minidump", std::string(64, 'Z'), 0, 0},
        {"truncated header", good.substr(0, 20), 0, 0},
    };
    for (auto& c : cases) {
        std::string path = tmp / "d.dmp";
        WriteFileText(path, c.bytes);
        // Starts at a value no case expects, so a failed read must set the thread to 0 itself and
        // not leave it alone.
        uint32_t thread = 99;
        EXPECT_EQ(ReadMinidumpException(path.c_str(), &thread), c.code) << c.what;
        EXPECT_EQ(thread, c.thread) << c.what;
    }
}

TEST(CrashQueueXml, EscapesMarkupButNotApostrophes)
{
    CrashTempDir tmp;
    std::string path = tmp / "x.xml";
    FILE* f = fopen(path.c_str(), "wb");
    WriteXmlElement(f, "AppName", "a<b>&\"c'd");
    WriteXmlProp(f, "n\"", "v&");
    // Closing writes out the buffered text, so it must come before the file is read back.
    fclose(f);
    EXPECT_EQ(ReadFileText(path),
              "<AppName>a&lt;b&gt;&amp;&quot;c'd</AppName>\n<Prop name=\"n&quot;\" value=\"v&amp;\" />\n");
}

}  // namespace
