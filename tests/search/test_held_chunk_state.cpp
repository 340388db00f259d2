// The held-chunk state file and the extracted-text cache: what reads as valid,
// the exact text written, round trips, and passages read back and checked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/hv_files.h"
#include "search/hv_held_chunk_state.h"
#include "search/hv_knowledge_cache.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

const std::string kSha(64, 'a');
// Stops after the built line, so each case adds its own pending line and what follows it. Cases
// that vary one of these four lines spell out the whole text.
const char kHead[] = "hvaikheld 1\ntextfmt=2\nchunkfmt=1\nbuilt=0\n";

// Replaces whatever state file the folder held and returns the reader's code: 0 when there is no
// file, 1 when something is there but refused, 2 when it is valid and state has been filled.
int ReadContent(const hvtest::DbuTestFolder& dir, const std::string& content, HeldChunkState* state)
{
    std::string path = dir.File(HV_HELD_STATE_FILE);
    EXPECT_EQ(0, ReplaceFileSafely(path.c_str(), content.data(), content.size(), 0644));
    return ReadHeldChunkState(dir.Path().c_str(), state);
}

}  // namespace

TEST(HeldChunkState, ReadingTable)
{
    hvtest::DbuTestFolder dir;
    HeldChunkState state;
    EXPECT_EQ(0, ReadHeldChunkState(dir.Path().c_str(), &state));
    // Five parts: key, size 10, last write 20, digest and section count 3. The checks after the
    // loop read the same numbers back.
    std::string file = "file=0123456789abcdef 10 20 " + kSha + " 3\n";
    std::string crlf;
    for (char c : std::string(kHead) + "pending=\n" + file) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // Some numbers go one step past their range: 18446744073709551616 is 2 to the power 64, one
    // more than 64 bits hold, and 1000001 sections is one over a million. An empty pending list is
    // valid, a lone comma is not.
    struct Case {
        const char* what;
        std::string content;
        int expected;
    } cases[] = {
        {"format line only", "hvaikheld 1\n", 1},
        {"no files, empty pending", std::string(kHead) + "pending=\n", 2},
        {"one file, two pending", std::string(kHead) + "pending=0000000000000001,00000000000000ff\n" + file, 2},
        {"crlf lines", crlf, 2},
        {"byte order mark", "\xEF\xBB\xBF" + std::string(kHead) + "pending=\n", 2},
        {"blank lines at the end", std::string(kHead) + "pending=\n\n\n", 2},
        {"text format 3 is still valid", "hvaikheld 1\ntextfmt=3\nchunkfmt=1\nbuilt=1\npending=\n", 2},
        {"pending trailing comma", std::string(kHead) + "pending=,\n", 1},
        {"pending short key", std::string(kHead) + "pending=abc\n", 1},
        {"built 2", "hvaikheld 1\ntextfmt=2\nchunkfmt=1\nbuilt=2\npending=\n", 1},
        {"built empty", "hvaikheld 1\ntextfmt=2\nchunkfmt=1\nbuilt=\npending=\n", 1},
        {"sha upper case",
         std::string(kHead) + "pending=\nfile=0123456789abcdef 10 20 " + std::string(64, 'A') + " 3\n", 1},
        {"four parts", std::string(kHead) + "pending=\nfile=0123456789abcdef 10 20 " + kSha + "\n", 1},
        {"repeated key", std::string(kHead) + "pending=\n" + file + file, 1},
        {"sections over a million", std::string(kHead) + "pending=\nfile=0123456789abcdef 1 2 " + kSha + " 1000001\n",
         1},
        {"size past 64 bits",
         std::string(kHead) + "pending=\nfile=0123456789abcdef 18446744073709551616 2 " + kSha + " 1\n", 1},
        {"repeated key line", std::string(kHead) + "built=1\npending=\n", 1},
        {"unknown key", std::string(kHead) + "pending=\nother=1\n", 1},
        {"no final line feed", std::string(kHead) + "pending=", 1},
        {"signed number", "hvaikheld 1\ntextfmt=+2\nchunkfmt=1\nbuilt=0\npending=\n", 1},
        {"other version", "hvaikheld 2\ntextfmt=2\nchunkfmt=1\nbuilt=0\npending=\n", 1},
        {"line without a sign", std::string(kHead) + "pending=\nfile\n", 1},
    };
    for (const Case& c : cases) {
        HeldChunkState s;
        // No content below carries 77, so the value would be gone if a refused read had stored the
        // section format it parsed. A failed read must leave the caller's state as it was.
        s.sectionFormat = 77;
        EXPECT_EQ(c.expected, ReadContent(dir, c.content, &s)) << c.what;
        if (c.expected == 1) EXPECT_EQ(77, s.sectionFormat) << c.what;  // untouched
    }
    ASSERT_EQ(2, ReadContent(dir, std::string(kHead) + "pending=0000000000000001\n" + file, &state));
    EXPECT_EQ(1u, state.pending.size());
    // Asserted before the lookups below, because operator[] would quietly add an entry for a
    // missing key.
    ASSERT_EQ(1u, state.files.count("0123456789abcdef"));
    EXPECT_EQ(10u, state.files["0123456789abcdef"].size);
    EXPECT_EQ(20u, state.files["0123456789abcdef"].lastWrite);
    EXPECT_EQ(3, state.files["0123456789abcdef"].sectionCount);

    // A folder in its place, a link in its place, and the size limit.
    hvtest::DbuTestFolder other;
    ASSERT_EQ(0, mkdir(other.File(HV_HELD_STATE_FILE).c_str(), 0755));
    EXPECT_EQ(1, ReadHeldChunkState(other.Path().c_str(), &state));
    hvtest::DbuTestFolder linked;
    // The link's target holds the content that has just read as 2, so the 1 comes from the link
    // and not from what it points to.
    ASSERT_EQ(0, symlink(dir.File(HV_HELD_STATE_FILE).c_str(), linked.File(HV_HELD_STATE_FILE).c_str()));
    EXPECT_EQ(1, ReadHeldChunkState(linked.Path().c_str(), &state));
    std::string exact = std::string(kHead) + "pending=\n";
    exact += std::string(4194304 - exact.size() - 1, '\n');
    exact.back() = '\n';
    exact += '\n';
    ASSERT_EQ(4194304u, exact.size());
    EXPECT_EQ(2, ReadContent(dir, exact, &state));
    EXPECT_EQ(1, ReadContent(dir, exact + "\n", &state));
}

TEST(HeldChunkState, WrittenTextAndRoundTrip)
{
    hvtest::DbuTestFolder dir;
    // Only the section format is set, so textfmt=2 and built=0 come from a new state's defaults.
    // The pending line is written even without keys.
    HeldChunkState empty;
    empty.sectionFormat = 1;
    std::string error;
    ASSERT_TRUE(WriteHeldChunkState(dir.Path().c_str(), empty, &error)) << error;
    std::string text;
    ASSERT_EQ(0, ReadWholeFile(HeldStatePath(dir.Path().c_str()).c_str(), 1 << 20, &text));
    EXPECT_EQ("hvaikheld 1\ntextfmt=2\nchunkfmt=1\nbuilt=0\npending=\n", text);

    HeldChunkState state;
    state.sectionFormat = 1;
    state.built = 1;
    // These keys and the files below are given in descending order, but the text must come out
    // ascending: the key ending in 01 before the one ending in aa.
    state.pending = {"00000000000000aa", "0000000000000001"};
    // The largest 64-bit size must survive the trip. The next entry covers the other end, with
    // zero for size, time and sections.
    state.files["ffffffffffffffff"] = {18446744073709551615ull, 133000000000000000ull, kSha, 4096};
    state.files["0000000000000002"] = {0, 0, std::string(64, '0'), 0};
    ASSERT_TRUE(WriteHeldChunkState(dir.Path().c_str(), state, &error)) << error;
    HeldChunkState back;
    ASSERT_EQ(2, ReadHeldChunkState(dir.Path().c_str(), &back));
    EXPECT_TRUE(back == state);
    ASSERT_EQ(0, ReadWholeFile(HeldStatePath(dir.Path().c_str()).c_str(), 1 << 20, &text));
    EXPECT_NE(std::string::npos, text.find("pending=0000000000000001,00000000000000aa\nfile=0000000000000002 0 0 "));

    EXPECT_FALSE(WriteHeldChunkState((dir.Path() + "/missing/folder").c_str(), state, &error));
    EXPECT_FALSE(error.empty());

    KnowledgeScanState scan;
    scan.held = state;
    scan.backOff = 60000;
    scan.loggedRefusals.insert("x");
    // The fields were filled first so that the checks can see them cleared. The section format
    // goes back to 0, not to the 1 it held, while the text format is 2 again.
    ResetKnowledgeFileState(&scan);
    EXPECT_EQ(2, scan.held.textFormat);
    EXPECT_EQ(0, scan.held.sectionFormat);
    EXPECT_TRUE(scan.held.files.empty());
    EXPECT_EQ(0u, scan.backOff);
    EXPECT_TRUE(scan.loggedRefusals.empty());
}

TEST(KnowledgeCache, PassagesAreWrittenAndReadBackVerified)
{
    hvtest::DbuTestFolder dir;
    const char* key = "0123456789abcdef";
    // The carriage return and the line feed in the title each become a space. A title must stay on
    // one line because a passage's first line feed divides it from the body, which keeps its own
    // line feeds.
    std::vector<KnowledgeSectionText> sections = {{"Install\r\nnow", "step one\nstep two"}, {"Use", "run it"}};
    std::string text;
    std::vector<KnowledgePassageRef> refs;
    ASSERT_TRUE(BuildExtractedText(sections, &text, &refs));
    // Nothing separates the sections: the first takes 12 + 1 + 17 = 30 bytes, and the second, 10
    // bytes long, starts at offset 30. Only the references tell where a passage begins and ends.
    EXPECT_EQ("Install  now\nstep one\nstep twoUse\nrun it", text);
    ASSERT_EQ(2u, refs.size());
    std::string error;
    ASSERT_TRUE(WriteExtractedText(dir.Path().c_str(), key, text, &error)) << error;
    std::string title, body;
    ASSERT_TRUE(
        ReadKnowledgePassage(dir.Path().c_str(), key, refs[1].offset, refs[1].length, refs[1].checksum, &title, &body));
    EXPECT_EQ("Use", title);
    EXPECT_EQ("run it", body);
    ASSERT_TRUE(
        ReadKnowledgePassage(dir.Path().c_str(), key, refs[0].offset, refs[0].length, refs[0].checksum, &title, &body));
    EXPECT_EQ("step one\nstep two", body);

    struct Case {
        const char* what;
        const char* key;
        uint64_t offset, length;
        const char* checksum;
    } refused[] = {
        {"length 0", key, 0, 0, refs[0].checksum},
        {"length 65,537", key, 0, 65537, refs[0].checksum},
        {"past the end", key, refs[1].offset, refs[1].length + 1, refs[1].checksum},
        {"other checksum", key, refs[1].offset, refs[1].length, refs[0].checksum},
        {"upper-case key", "0123456789ABCDEF", refs[1].offset, refs[1].length, refs[1].checksum},
        {"no line feed", key, refs[1].offset + 4, 6, nullptr},
    };
    for (const Case& c : refused) {
        char sum[HV_KNOWLEDGE_KEY_SIZE];
        const char* checksum = c.checksum;
        // A null checksum stands for the true one of the chosen bytes. In the last row these are
        // the 6 from offset 34, "run it", so the checksum agrees and the missing line feed is the
        // reason for the refusal.
        if (!checksum) {
            KnowledgeTextChecksum(text.data() + c.offset, (size_t)c.length, sum);
            checksum = sum;
        }
        EXPECT_FALSE(ReadKnowledgePassage(dir.Path().c_str(), c.key, c.offset, c.length, checksum, &title, &body))
            << c.what;
        // The body still held the last good read when the loop began, so a refused read has to
        // empty it.
        EXPECT_EQ("", body) << c.what;
    }

    // Rewritten with other text, the old passage no longer verifies; an empty text removes the file.
    ASSERT_TRUE(WriteExtractedText(dir.Path().c_str(), key, "Other\ntext that differs", &error));
    EXPECT_FALSE(
        ReadKnowledgePassage(dir.Path().c_str(), key, refs[0].offset, refs[0].length, refs[0].checksum, &title, &body));
    ASSERT_TRUE(WriteExtractedText(dir.Path().c_str(), key, "", &error));
    EXPECT_NE(0, access(ExtractedTextFilePath(dir.Path().c_str(), key).c_str(), F_OK));

    // A file where the cache folder should be.
    hvtest::DbuTestFolder blocked;
    // A plain file under the cache folder's name keeps the folder from being made, and the write
    // fails with a fixed message.
    ASSERT_EQ(0, ReplaceFileSafely(blocked.File(HV_EXTRACTED_TEXT_FOLDER).c_str(), "x", 1, 0644));
    EXPECT_FALSE(WriteExtractedText(blocked.Path().c_str(), key, text, &error));
    EXPECT_EQ("the hvaktext folder could not be created", error);
}
