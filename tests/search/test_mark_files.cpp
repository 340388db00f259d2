// Mark files: what reads as valid, what does not, and the exact text written.
#include <gtest/gtest.h>

#include <string>

#include "platform/hv_files.h"
#include "search/hv_mark_files.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

// Checks the ticket mark and the knowledge base sync mark by writing real files into a temporary
// folder and reading them back. The readers answer 2 for a usable mark, 1 for a file that is there
// but refused, and 0 for no file. This text serves both directions: the table derives its damaged
// variants from it, and the writer's output must equal it byte for byte, so key order and line
// feeds matter.
const char kV3[] =
    "hvhwm 3\nhwm=120\nanchorqid=31\nanchoradddate=977\nbuilt=1\nscan=127\nscanqid=32\nscanadddate=978\ntextfmt=2\n";
const char kV2Seven[] =
    "hvhwm 2\nhwm=120\nanchorqid=31\nanchoradddate=977\nbuilt=1\nscan=127\nscanqid=32\nscanadddate=978\n";

struct MarkCase {
    const char* name;
    std::string content;
    // 2 when the content must be accepted, 1 when it must be refused; the case without a file is
    // tested after the table.
    int expected;
};

// A failed write is only recorded, not fatal, so the read still runs and its result may then come
// from an earlier case's file.
int ReadAfterWriting(const hvtest::DbuTestFolder& dir, const std::string& content, TicketIndexMark* mark)
{
    std::string path = dir.File("hvhwm");
    EXPECT_EQ(0, ReplaceFileSafely(path.c_str(), content.data(), content.size(), 0644));
    return ReadTicketIndexMark(dir.Path().c_str(), mark);
}

}  // namespace

TEST(MarkFiles, TicketMarkReadingTable)
{
    std::string v3(kV3);
    std::string crlf;
    for (char c : v3) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // Swaps the first occurrence of from, which must be present: otherwise find gives npos and
    // replace throws. Each variant starts from the valid text, so one change explains the refusal.
    auto withLine = [&](const char* from, const char* to) {
        std::string s = v3;
        s.replace(s.find(from), strlen(from), to);
        return s;
    };
    // Empty lines at the end are dropped, so only the size tells these apart.
    std::string padded1023 = v3 + std::string(1023 - v3.size(), '\n');
    std::string padded1024 = v3 + std::string(1024 - v3.size(), '\n');
    // Numbers are limited by length as well as value: the 21-digit hwm still equals 120 but is
    // refused, while 2^64-1, with 20 digits, is accepted.
    const MarkCase cases[] = {
        {"valid", v3, 2},
        {"no final line feed", v3.substr(0, v3.size() - 1), 1},
        {"1,023 bytes", padded1023, 2},
        {"1,024 bytes", padded1024, 1},
        {"BOM and CRLF", "\xEF\xBB\xBF" + crlf, 2},
        {"version 2, seven keys", kV2Seven, 2},
        {"version 2, eight keys", std::string(kV2Seven) + "textfmt=2\n", 1},
        {"21 digits", withLine("hwm=120", "hwm=000000000000000000120"), 1},
        {"2^64", withLine("scan=127", "scan=18446744073709551616"), 1},
        {"2^64-1", withLine("scan=127", "scan=18446744073709551615"), 2},
        {"hwm 0 with anchorqid 5",
         withLine("hwm=120\nanchorqid=31\nanchoradddate=977", "hwm=0\nanchorqid=5\nanchoradddate=0"), 1},
        {"scan below hwm", withLine("scan=127", "scan=119"), 1},
        {"repeated key", v3 + "hwm=1\n", 1},
        {"unknown key", v3 + "other=1\n", 1},
        {"empty", "", 1},
        {"version 1, four keys", "hvhwm 1\nhwm=7\nanchorqid=3\nanchoradddate=9\nbuilt=0\n", 2},
    };
    hvtest::DbuTestFolder dir;
    for (const MarkCase& c : cases) {
        // A new mark per case, so hwm 0 after a refusal shows that nothing was handed out, even
        // for the repeated key, where a good hwm=120 comes first.
        TicketIndexMark mark;
        EXPECT_EQ(c.expected, ReadAfterWriting(dir, c.content, &mark)) << c.name;
        if (c.expected == 1) {
            EXPECT_EQ(0u, mark.hwm) << c.name << ": defaults kept";
        }
    }
    TicketIndexMark mark;
    ReadAfterWriting(dir, kV2Seven, &mark);
    EXPECT_EQ(1, mark.textfmt);
    EXPECT_EQ(2, mark.version);
    // Version 1 has no scan keys, so they take the values of hwm and its anchor. The mark still
    // holds 127, 32 and 978 from the read before, which shows that they are really set.
    ReadAfterWriting(dir, "hvhwm 1\nhwm=7\nanchorqid=3\nanchoradddate=9\nbuilt=0\n", &mark);
    EXPECT_EQ(7u, mark.scan);
    EXPECT_EQ(3u, mark.scanqid);
    EXPECT_EQ(9u, mark.scanadddate);

    hvtest::DbuTestFolder empty;
    EXPECT_EQ(0, ReadTicketIndexMark(empty.Path().c_str(), &mark));
    // A folder under the mark's name counts as unreadable (1), not as absent (0).
    mkdir(empty.File("hvhwm").c_str(), 0755);
    EXPECT_EQ(1, ReadTicketIndexMark(empty.Path().c_str(), &mark));
}

TEST(MarkFiles, WrittenTicketMarkIsTheDocumentedText)
{
    hvtest::DbuTestFolder dir;
    TicketIndexMark mark;
    mark.hwm = 120;
    mark.anchorqid = 31;
    mark.anchoradddate = 977;
    mark.built = 1;
    mark.scan = 127;
    mark.scanqid = 32;
    mark.scanadddate = 978;
    mark.textfmt = 9;  // always written as 2
    std::string error;
    ASSERT_TRUE(WriteTicketIndexMark(dir.Path().c_str(), mark, &error)) << error;
    std::string written;
    ASSERT_EQ(0, ReadWholeFile(dir.File("hvhwm").c_str(), 4096, &written));
    EXPECT_EQ(kV3, written);

    // A scan below hwm is stored as hwm.
    mark.scan = 5;
    // The scan's qid and adddate must follow the raised scan, giving 120, 31, 977 instead of 5,
    // 32, 978. Stored unchanged, scan 5 under hwm 120 would be refused by the reader.
    ASSERT_TRUE(WriteTicketIndexMark(dir.Path().c_str(), mark, &error));
    TicketIndexMark back;
    ASSERT_EQ(2, ReadTicketIndexMark(dir.Path().c_str(), &back));
    EXPECT_EQ(120u, back.scan);
    EXPECT_EQ(31u, back.scanqid);
    EXPECT_EQ(977u, back.scanadddate);
}

TEST(MarkFiles, KnowledgeBaseSyncMark)
{
    hvtest::DbuTestFolder dir;
    KBSyncMark mark;
    mark.count = 3;
    mark.maxkbid = 17;
    mark.sumlu = UINT64_MAX;
    mark.sumkblu = 12;
    mark.textfmt = 1;
    std::string error;
    ASSERT_TRUE(WriteKBSyncMark(dir.Path().c_str(), mark, &error)) << error;
    std::string written;
    ReadWholeFile(dir.File("hvkbsync").c_str(), 4096, &written);
    EXPECT_EQ("hvkbsync 2\ncount=3\nmaxkbid=17\nsumlu=18446744073709551615\nsumkblu=12\ntextfmt=2\n", written);
    KBSyncMark back;
    ASSERT_EQ(2, ReadKBSyncMark(dir.Path().c_str(), &back));
    // Equal although textfmt went in as 1 and came back as 2: the text format takes no part in the
    // comparison.
    EXPECT_TRUE(KBSyncMarksEqual(mark, back));
    EXPECT_EQ(2, back.textfmt);

    std::string v1 = "hvkbsync 1\ncount=3\nmaxkbid=17\nsumlu=1\nsumkblu=12\n";
    ReplaceFileSafely(dir.File("hvkbsync").c_str(), v1.data(), v1.size(), 0644);
    ASSERT_EQ(2, ReadKBSyncMark(dir.Path().c_str(), &back));
    // Without a textfmt line the format is 1; back held 2 until this read.
    EXPECT_EQ(1, back.textfmt);

    EXPECT_TRUE(DeleteKBSyncMark(dir.Path().c_str()));
    EXPECT_EQ(0, ReadKBSyncMark(dir.Path().c_str(), &back));
    // Deleting a mark that is already gone also succeeds.
    EXPECT_TRUE(DeleteKBSyncMark(dir.Path().c_str()));
}
