// Service log: line prefix, line ends, rollover (and a rollover that cannot
// read its kept part), open modes, the process-wide entry points, and lines
// from many threads staying whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/hv_log.h"
#include "tests/support/hv_shell_process.h"

namespace {

const size_t kPrefixLength = 31;  // "12/05/2026 03:07:09 PM: [WARN] "

struct tm At(int hour, int minute, int second)
{
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 5;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(LogPrefix, ClockAndLevelTags)
{
    struct Case {
        int hour, minute, second, level;
        const char* expected;
    } cases[] = {
        {15, 7, 9, kLogWarn, "12/05/2026 03:07:09 PM: [WARN] "},
        {0, 30, 0, kLogNote, "12/05/2026 12:30:00 AM: [NOTE] "},
        {12, 30, 0, kLogFail, "12/05/2026 12:30:00 PM: [FAIL] "},
        {13, 5, 0, kLogEvnt, "12/05/2026 01:05:00 PM: [EVNT] "},
        {11, 59, 59, 104, "12/05/2026 11:59:59 AM: [NOTE] "},
        {23, 0, 1, 0, "12/05/2026 11:00:01 PM: [NOTE] "},
    };
    for (const Case& c : cases) {
        struct tm t = At(c.hour, c.minute, c.second);
        char out[HV_LOG_PREFIX_SIZE];
        int len = FormatLogPrefixAt(out, c.level, &t);
        EXPECT_STREQ(out, c.expected) << c.hour << ":" << c.minute;
        EXPECT_EQ((size_t)len, kPrefixLength);
    }
}

// Removes the 31-byte prefix of every line, checking each looks like one.
std::string StripPrefixes(const std::string& file)
{
    std::string out;
    size_t pos = 0;
    while (pos < file.size()) {
        size_t end = file.find('\n', pos);
        end = end == std::string::npos ? file.size() : end + 1;
        std::string line = file.substr(pos, end - pos);
        EXPECT_GE(line.size(), kPrefixLength);
        EXPECT_EQ(line.substr(22, 3), ": [") << line;
        out += line.substr(kPrefixLength);
        pos = end;
    }
    return out;
}

TEST(ServiceLog, LineEndsAndModes)
{
    ShellTestFolder dir;
    std::string path = dir.root + "/a.log";
    struct Case {
        const char* text;
        int mode, enabled;
        const char* written;  // after the prefix; nullptr = nothing at all
    } cases[] = {
        {"plain", 1, 1, "plain\r\n"},
        {"ends with lf\n", 1, 1, "ends with lf\n"},
        {"ends with cr\r", 1, 1, "ends with cr\r"},
        {"", 1, 1, "\r\n"},
        {"raw", 2, 1, "raw"},
        {"dropped", 1, 0, nullptr},
        {"dropped too", 1, 2, nullptr},
    };
    for (const Case& c : cases) {
        unlink(path.c_str());
        ServiceLog log;
        log.file.SetPath(path.c_str());
        ASSERT_EQ(log.file.Open(kLogOpenAppend), 0);
        log.enabled = c.enabled;
        if (c.mode == 1)
            log.Write(c.text, kLogNote);
        else
            log.WriteLine(c.text, kLogNote, c.mode);
        std::string file = ReadFileText(path);
        if (!c.written) {
            EXPECT_EQ(file, "") << c.text;
            continue;
        }
        ASSERT_EQ(file.size(), kPrefixLength + strlen(c.written)) << c.text;
        EXPECT_EQ(file.substr(22, 9), ": [NOTE] ");
        EXPECT_EQ(file.substr(kPrefixLength), c.written);
    }
    {
        ServiceLog log;
        log.file.SetPath(path.c_str());
        ASSERT_EQ(log.file.Open(kLogOpenAppend), 0);
        log.Write("second", kLogNote);
    }
    EXPECT_EQ(StripPrefixes(ReadFileText(path)), "second\r\n");  // the dropped lines left it empty

    // Mode 3 appends to what is there; mode 2 empties.
    {
        ServiceLog log;
        log.file.SetPath(path.c_str());
        ASSERT_EQ(log.file.Open(kLogOpenAppend), 0);
        log.Write("more", kLogNote);
    }
    EXPECT_EQ(StripPrefixes(ReadFileText(path)), "second\r\nmore\r\n");
    {
        LogFile file;
        file.SetPath(path.c_str());
        ASSERT_EQ(file.Open(kLogOpenEmpty), 0);
        EXPECT_EQ(file.GetSize(), 0);
    }

    LogFile file;
    EXPECT_EQ(file.Open(kLogOpenAppend), -1);  // no path
    file.SetPath(path.c_str());
    EXPECT_EQ(file.Open(0), -1);
    EXPECT_EQ(file.Open(6), -1);
    file.SetPath((dir.root + "/missing.log").c_str());
    EXPECT_EQ(file.Open(kLogOpenRead), -1);
    file.SetPath((dir.root + "/no/such/folder/x.log").c_str());
    EXPECT_EQ(file.Open(kLogOpenAppend), -1);
    EXPECT_EQ(file.Write("x", 1), -1);
}

std::string Pattern(size_t n, char seed)
{
    std::string s;
    for (size_t i = 0; i < n; i++) s.push_back((char)('a' + (seed + i) % 26));
    return s;
}

TEST(LogFileRollover, KeepsNewestHalfBehindTheRolledLineAndTheOldFileBeside)
{
    ShellTestFolder dir;
    WriteFileText(dir.root + "/roll.log.1", "an older kept file");
    struct Case {
        uint32_t limit;
        size_t before, write;  // bytes in the file, then one write that passes the limit
        size_t kept;
    } cases[] = {
        {1000, 0, 1001, 500},
        {1000, 900, 200, 500},
        {1001, 0, 1100, 500},
        {2097152, 2097000, 200, 1024000},
    };
    for (const Case& c : cases) {
        std::string path = dir.root + "/roll.log";
        std::string old = Pattern(c.before, 1);
        WriteFileText(path, old);
        LogFile file;
        file.SetPath(path.c_str());
        ASSERT_EQ(file.Open(kLogOpenAppend), 0);
        file.SetRolloverSize(c.limit);
        std::string add = Pattern(c.write, 7);
        ASSERT_EQ(file.Write(add.data(), add.size()), (int)add.size());
        std::string all = old + add;
        std::string expected = "Rolled file (rollover size was set to " + std::to_string(c.limit) + " bytes)\r\n" +
                               all.substr(all.size() - c.kept);
        std::string got = ReadFileText(path);
        EXPECT_EQ(got.size(), expected.size()) << c.limit;
        EXPECT_TRUE(got == expected) << c.limit;
        // The whole old file stays beside it, replacing an older kept file.
        EXPECT_TRUE(ReadFileText(path + ".1") == all) << c.limit;
        // New lines go after the kept part.
        file.WriteLine("next");
        EXPECT_EQ(ReadFileText(path), expected + "next\r\n");
        unlink(path.c_str());
    }
}

TEST(LogFileRollover, SmallerLimitThanExistingFileRollsAtFirstWrite)
{
    ShellTestFolder dir;
    std::string path = dir.root + "/big.log";
    WriteFileText(path, Pattern(5000, 3));
    ServiceLog log;
    log.file.SetPath(path.c_str());
    ASSERT_EQ(log.file.Open(kLogOpenAppend), 0);
    log.file.SetRolloverSize(1000);
    log.Write("first", kLogNote);
    std::string got = ReadFileText(path);
    const std::string rolled = "Rolled file (rollover size was set to 1000 bytes)\r\n";
    ASSERT_EQ(got.compare(0, rolled.size(), rolled), 0);
    // The prefix alone passed the limit: the kept part ends with it, then the text.
    EXPECT_EQ(got.size(), rolled.size() + 500 + strlen("first\r\n"));
    EXPECT_EQ(got.substr(got.size() - 7), "first\r\n");
}

TEST(LogFileRollover, UnreadableKeptPartLeavesTheFileAlone)
{
    ShellTestFolder dir;
    std::string path = dir.root + "/keep.log";
    std::string old = Pattern(900, 5);
    WriteFileText(path, old);
    LogFile file;
    file.SetPath(path.c_str());
    ASSERT_EQ(file.Open(kLogOpenAppend), 0);
    file.SetRolloverSize(1000);
    // Swap in a descriptor that cannot be read: the kept part cannot be read back.
    int writeOnly = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writeOnly, 0);
    close(file.handle);
    file.handle = writeOnly;
    std::string add = Pattern(200, 9);
    EXPECT_EQ(file.Write(add.data(), add.size()), 200);
    EXPECT_EQ(ReadFileText(path), old + add);
    file.Close();
}

int g_sinkCalls = 0;
int CountingSink(const char*)
{
    return ++g_sinkCalls;
}

TEST(ProcessLog, SinkNoteAndFailCounter)
{
    ShellTestFolder dir;
    std::string path = dir.root + "/p.log";
    EXPECT_EQ(WriteLogSinkLine("nobody listens"), 0);

    ServiceLog log;
    log.file.SetPath(path.c_str());
    ASSERT_EQ(log.file.Open(kLogOpenAppend), 0);
    InstallServiceLog(&log);
    SetLogSink(LogNote);
    WriteLogSinkLine("through the sink");
    LogAtLevel(kLogWarn, "warned");
    LogNote(nullptr);

    // FAIL lines are counted whether or not they are written.
    struct Case {
        int enabled, level;
        uint32_t counted;
    } cases[] = {{1, kLogFail, 1}, {0, kLogFail, 1}, {1, kLogWarn, 0}, {0, kLogNote, 0}};
    for (const Case& c : cases) {
        log.enabled = c.enabled;
        uint32_t before = GetLogFailCount();
        LogAtLevel(c.level, "counted?");
        EXPECT_EQ(GetLogFailCount() - before, c.counted);
    }
    InstallServiceLog(nullptr);
    SetLogSink(nullptr);
    uint32_t before = GetLogFailCount();
    LogAtLevel(kLogFail, "no log installed");
    EXPECT_EQ(GetLogFailCount() - before, 1u);
    EXPECT_EQ(LogNote("no log installed"), 0);

    SetLogSink(CountingSink);
    EXPECT_EQ(WriteLogSinkLine("x"), 1);
    SetLogSink(nullptr);

    std::string text = ReadFileText(path);
    EXPECT_EQ(StripPrefixes(text), "through the sink\r\nwarned\r\ncounted?\r\ncounted?\r\n");
    EXPECT_NE(text.find(" [NOTE] through the sink"), std::string::npos);
    EXPECT_NE(text.find(" [WARN] warned"), std::string::npos);
    EXPECT_NE(text.find(" [FAIL] counted?"), std::string::npos);
}

TEST(ServiceLog, LinesFromManyThreadsStayWholeAcrossRollovers)
{
    ShellTestFolder dir;
    std::string path = dir.root + "/threads.log";
    ServiceLog log;
    log.file.SetPath(path.c_str());
    ASSERT_EQ(log.file.Open(kLogOpenAppend), 0);
    log.file.SetRolloverSize(64 * 1024);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 400; i++) {
                std::string text =
                    "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + Pattern(40, (char)t);
                log.Write(text.c_str(), kLogNote);
            }
        });
    }
    for (auto& th : threads) th.join();
    log.Close();
    std::string file = ReadFileText(path);
    // After the rolled line and the (possibly cut) first kept line, every
    // line is one prefix and one text.
    size_t pos = file.find("\r\n");
    ASSERT_NE(pos, std::string::npos);
    pos = file.find("\r\n", pos + 2);
    ASSERT_NE(pos, std::string::npos);
    pos += 2;
    while (pos < file.size()) {
        size_t end = file.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = file.substr(pos, end - pos);
        ASSERT_GE(line.size(), kPrefixLength);
        EXPECT_EQ(line.substr(22, 9), ": [NOTE] ") << line;
        std::string text = line.substr(kPrefixLength);
        EXPECT_EQ(text.rfind("thread ", 0), 0u) << line;
        size_t space = text.rfind(' ');
        EXPECT_EQ(text.size() - space - 1, 40u) << line;
        pos = end + 2;
    }
}

}  // namespace
