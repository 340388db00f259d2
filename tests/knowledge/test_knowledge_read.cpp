// Knowledge file reading: encodings and repairs, the refusals, files swapped
// between listing and reading, a busy file, a file that changes while read, and
// HTML pages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/hv_text_buffer.h"
#include "knowledge/hv_knowledge_listing.h"
#include "knowledge/hv_knowledge_read.h"
#include "tests/knowledge/hv_knowledge_test_folder.h"

namespace {

// Checks how one knowledge file becomes text, or why it does not. Most tests put a real file in a
// temporary folder, read it through ReadFile and compare the return code, the class, the reason
// and the text held here. In these tests class 0 is a clean read, 4 a read with replaced bytes, 3
// a refusal that holds for the file as it is, and 2 a file that is missing, busy or changing. The
// code and class start at -1, so a value the reader failed to set shows up as a mismatch. The last
// test goes through ReadKnowledgeFile instead, which finds the folder itself and has return codes
// of its own.
struct Read {
    int rc = -1;
    int32_t cls = -1;
    char reason[HV_KNOWLEDGE_REASON_SIZE] = {0};
    KnowledgeReadInfo info{};
    std::string text;
};

Read ReadFile(const hvtest::KnowledgeTestFolder& f, const char* relative)
{
    Read r;
    TextBuffer text;
    text.Init();
    r.rc = ReadKnowledgeFileText(f.Held(), f.Path(), relative, &text, &r.cls, r.reason, &r.info);
    // Copied by length, so a zero byte left in the text would show up in the comparison rather
    // than end it early. The copy has to come before Release.
    r.text.assign(text.CStr(), (size_t)text.Length());
    text.Release();
    return r;
}

// Adds a zero high byte after each character, which is right for ASCII input only: "hi" with the
// mark becomes FF FE 68 00 69 00.
std::string Utf16Le(const std::string& ascii, bool mark)
{
    std::string out = mark ? std::string("\xFF\xFE", 2) : std::string();
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

const char kFffd[] = "\xEF\xBF\xBD";
const char kNotPlain[] = "it is not a plain file";

}  // namespace

TEST(KnowledgeRead, EncodingsRepairsAndNotes)
{
    hvtest::KnowledgeTestFolder f;
    // In UTF-8 each byte of a broken sequence gets its own replacement mark: the cut E2 82 gives
    // two, the surrogate ED A0 80 three, and F4 90 80 80, beyond U+10FFFF, four. In UTF-16 the
    // pair D83D DE00 is one emoji, while the lone DC00 after it, or an odd last byte, gives one
    // mark. Inputs with zero bytes carry an explicit length, since the literal would otherwise end
    // at the first zero.
    struct Case {
        const char* name;
        std::string bytes;
        int32_t cls;
        std::string text;
        const char* reason;
    } cases[] = {
        {"bom.txt", "\xEF\xBB\xBFline one\r\nline two\r\n", 0, "line one\nline two\n", ""},
        {"plain.txt", "line one\nline two\n", 0, "line one\nline two\n", ""},
        {"bad.txt",
         "a\xFF"
         "b",
         4, std::string("a") + kFffd + "b", "some bytes were not valid text and were replaced"},
        {"empty.txt", "", 0, "", ""},
        {"words.txt", "abcdefgh\r\nijklmnop\r\rqrstuvwx\xC3\xA9yz12345678\r\n", 0,
         "abcdefgh\nijklmnop\n\nqrstuvwx\xC3\xA9yz12345678\n", ""},
        {"cr.md", "one\rtwo\r\rthree", 0, "one\ntwo\n\nthree", ""},
        {"zero.txt", std::string("a\0b and more text", 17), 4, std::string("a") + kFffd + "b and more text",
         "some bytes were not valid text and were replaced"},
        {"cut.txt", "ok \xE2\x82", 4, std::string("ok ") + kFffd + kFffd,
         "some bytes were not valid text and were replaced"},
        {"over.txt", "\xED\xA0\x80x\xF4\x90\x80\x80", 4,
         std::string(kFffd) + kFffd + kFffd + "x" + kFffd + kFffd + kFffd + kFffd,
         "some bytes were not valid text and were replaced"},
        {"u16.txt", Utf16Le("hi\r\nthere", true), 0, "hi\nthere", ""},
        {"u16be.txt", std::string("\xFE\xFF\x00h\xD8\x3D\xDE\x00\xDC\x00", 10), 4,
         std::string("h\xF0\x9F\x98\x80") + kFffd, "some bytes were not valid text and were replaced"},
        {"u16odd.txt", Utf16Le("ab", true) + "x", 4, std::string("ab") + kFffd,
         "some bytes were not valid text and were replaced"},
        {"u16nomark.txt", Utf16Le("hello there", false), 3, "",
         "it looks like UTF-16 without a byte order mark, or binary data - save it as UTF-8"},
        {"u32.txt", std::string("\xFF\xFE\0\0h\0\0\0", 8), 3, "", "UTF-32 text is not read - save it as UTF-8"},
        {"u32be.txt", std::string("\0\0\xFE\xFFh", 5), 3, "", "UTF-32 text is not read - save it as UTF-8"},
    };
    for (const Case& c : cases) {
        f.Write(c.name, c.bytes);
        Read r = ReadFile(f, c.name);
        EXPECT_EQ(c.cls, r.cls) << c.name;
        // Replaced bytes (class 4) still count as a successful read; among these cases only class
        // 3 returns 1.
        EXPECT_EQ(c.cls == 3 ? 1 : 0, r.rc) << c.name;
        EXPECT_EQ(c.text, r.text) << c.name;
        EXPECT_STREQ(c.reason, r.reason) << c.name;
        // The size is that of the file, not of the text: bom.txt has 3 + 10 + 10 = 23 bytes but
        // yields 18. Refused files are compared with themselves, so the check applies to files
        // that were read.
        EXPECT_EQ(c.bytes.size(), c.cls == 3 ? c.bytes.size() : r.info.size) << c.name;
    }
    f.Write("abc.txt", "abc");
    Read r = ReadFile(f, "abc.txt");
    // The well-known SHA-256 test value for the three bytes "abc".
    EXPECT_STREQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", r.info.sha256);
    EXPECT_EQ(0, r.info.kind);
}

TEST(KnowledgeRead, RefusalsByNameLinkCountAndSize)
{
    hvtest::KnowledgeTestFolder f;
    f.Write("one.txt", "x");
    // Both names now lead to the same file with a link count of 2.
    ASSERT_EQ(0, link(f.At("one.txt").c_str(), f.At("two.txt").c_str()));
    f.Sized("huge.txt", 4194305);
    f.Folder("sub");
    f.Folder("sub/deeper");
    // Several of these names do not exist on disk (manual.pdf, ../escape.txt, sub/deeper/x.txt)
    // and still get a naming reason rather than "not there any more", so the name rules are
    // applied before the file is looked up. The folder "sub" is likewise refused for its missing
    // extension.
    struct Case {
        const char* name;
        int rc;
        int32_t cls;
        const char* reason;
    } cases[] = {
        {"two.txt", 1, 3, "it has more than one link (a hard link)"},
        {"huge.txt", 1, 3, "it is larger than 4 MB"},
        {"missing.txt", 2, 2, "the file is not there any more"},
        {"nofolder/missing.txt", 2, 2, "the file is not there any more"},
        {"sub/deeper/x.txt", 1, 3, "only one level of subfolders is read"},
        {"manual.pdf", 1, 3, "PDF files are not read yet - save the text as .txt, .md or .html"},
        {"../escape.txt", 1, 3, "the name has '..' in it"},
        {"sub", 1, 3, "only .txt, .md, .html and .htm files are read"},
    };
    for (const Case& c : cases) {
        Read r = ReadFile(f, c.name);
        EXPECT_EQ(c.rc, r.rc) << c.name;
        EXPECT_EQ(c.cls, r.cls) << c.name;
        EXPECT_STREQ(c.reason, r.reason) << c.name;
        EXPECT_EQ("", r.text) << c.name;
    }
    // 255 + 1 + 7 for "one.txt" makes 263 characters, over the limit of 259.
    std::string deep(255, 'd');
    TextBuffer text;
    text.Init();
    int32_t cls;
    char reason[HV_KNOWLEDGE_REASON_SIZE];
    KnowledgeReadInfo info;
    // one.txt still has two links here, so getting the path reason shows that the length is
    // checked before the file itself.
    EXPECT_EQ(1, ReadKnowledgeFileText(f.Held(), deep.c_str(), "one.txt", &text, &cls, reason, &info));
    EXPECT_STREQ("the full path is longer than 259 characters", reason);
    EXPECT_EQ(1, ReadKnowledgeFileText(nullptr, f.Path(), "one.txt", &text, &cls, reason, &info));
    EXPECT_STREQ("bad arguments", reason);
    text.Release();
}

TEST(KnowledgeRead, EntriesSwappedAfterListingAreRefusedWithoutReadingOutside)
{
    hvtest::KnowledgeTestFolder f;
    f.Write("swap.txt", "inside");
    f.Folder("docs");
    f.Write("docs/guide.txt", "inside");
    f.Write("pipe.txt", "inside");
    KnowledgeListing listing;
    KnowledgeWalkCounters counters;
    ASSERT_EQ(0, ListKnowledgeFolder(f.Held(), f.Path(), &listing, &counters));
    // All three entries pass the listing first, so the refusals below have to come from checks
    // made again at reading time.
    ASSERT_EQ(3u, listing.files.size());

    // Outside: a folder with a readable guide.txt a swapped subfolder would reach.
    std::string outside = f.Outside() + "/outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    // If a swapped link were followed, this content would appear in the text that the loop expects
    // to be empty.
    int fd = open((outside + "/guide.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(8, write(fd, "OUTSIDE!", 8));
    close(fd);

    f.Remove("swap.txt");
    f.Link("swap.txt", "/etc/passwd");
    // Here the file name stays the same and only its parent folder becomes a link, so checking the
    // last part of the path would not be enough.
    f.Remove("docs");
    f.Link("docs", outside);
    f.Remove("pipe.txt");
    f.Fifo("pipe.txt");  // opening it for reading would block without O_NONBLOCK
    for (const char* name : {"swap.txt", "docs/guide.txt", "pipe.txt"}) {
        Read r = ReadFile(f, name);
        EXPECT_EQ(1, r.rc) << name;
        EXPECT_EQ(3, r.cls) << name;
        EXPECT_STREQ(kNotPlain, r.reason) << name;
        EXPECT_EQ("", r.text) << name;
        // No digest either: it would show that some content had been read.
        EXPECT_EQ('\0', r.info.sha256[0]) << name;
    }
}

TEST(KnowledgeRead, FileUnderAWriteLeaseIsInUse)
{
    hvtest::KnowledgeTestFolder f;
    f.Write("leased.txt", "text");
    // The child reports through this pipe once it has tried to take the lease, so the parent can't
    // read the file too early.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGIO, SIG_IGN);  // the lease-break notice must not end the holder
        int fd = open(f.At("leased.txt").c_str(), O_RDONLY);
        // A write lease is granted only while nobody else has the file open, which holds because
        // Write closed its descriptor.
        char ok = (fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0) ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        // The lease goes away with the descriptor, so the child has to stay alive during the read.
        pause();
        _exit(0);
    }
    // With the parent's own write end closed, a child that dies early gives end of file below
    // instead of blocking the read forever.
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(1, read(ready[0], &ok, 1));
    close(ready[0]);
    Read r = ReadFile(f, "leased.txt");
    // The child is ended and reaped before any result is checked, because a failing ASSERT would
    // return and leave it waiting.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ('y', ok);
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ(2, r.cls);
    EXPECT_STREQ("it is in use by another program - tried again later", r.reason);
}

TEST(KnowledgeRead, FileThatGrowsWhileReadIsTriedAgainLater)
{
    hvtest::KnowledgeTestFolder f;
    f.Write("grow.txt", "first part");
    std::string path = f.At("grow.txt");
    // The hook takes a plain function and a context pointer, so the lambda captures nothing and
    // gets the path through the context. It appends 5 bytes to the 10 that are there, and path
    // must outlive the hook.
    SetKnowledgeReadHook(
        [](void* context, int) {
            int fd = open(((std::string*)context)->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd >= 0) {
                if (write(fd, " more", 5) != 5) abort();
                close(fd);
            }
        },
        &path);
    Read r = ReadFile(f, "grow.txt");
    // The hook stays installed until it is cleared. Without this the final read would see the file
    // grow again and fail too.
    SetKnowledgeReadHook(nullptr, nullptr);
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ(2, r.cls);
    EXPECT_STREQ("it changed while it was read - tried again later", r.reason);
    EXPECT_EQ("", r.text);
    EXPECT_EQ(0, ReadFile(f, "grow.txt").rc);
}

TEST(KnowledgeRead, HtmlPagesKeepHeadingsAndRefuseOverlongText)
{
    hvtest::KnowledgeTestFolder f;
    f.Write("page.html", "<html><head><title>T</title></head><body><h1>Install</h1><p>Run the setup.</p>"
                         "<h2>Configure</h2><p>Edit &amp; save.</p><script>alert(1)</script></body></html>");
    Read r = ReadFile(f, "page.html");
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(2, r.info.kind);
    // The h1 becomes a "# " line, the form the section cutter takes as a heading.
    EXPECT_NE(std::string::npos, r.text.find("# Install\n")) << r.text;
    EXPECT_NE(std::string::npos, r.text.find("Edit & save.")) << r.text;
    EXPECT_EQ(std::string::npos, r.text.find("alert")) << r.text;

    // Every bad byte turns into three: the page's text is too long to convert,
    // which holds until the file changes.
    f.Write("junk.html", std::string(4194304, '\xFF'));
    r = ReadFile(f, "junk.html");
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ(3, r.cls);
    EXPECT_STREQ("the page could not be converted to text", r.reason);
    EXPECT_EQ("", r.text);
    // The digest is filled in even though no text comes out, so this exact content can still be
    // recognised.
    EXPECT_EQ(64u, strlen(r.info.sha256));
}

TEST(KnowledgeRead, TheScansReadGoesThroughTheServicesFolder)
{
    hvtest::DbuTestFolder data;
    // Points the service's data folder at the temporary one; this has to happen before the calls
    // below look the folder up.
    setenv("HELVN_APPDATA", data.Path().c_str(), 1);
    KnowledgeFileItem item{};
    snprintf(item.name, sizeof item.name, "guide.txt");
    TextBuffer text;
    text.Init();
    char sha[65], reason[HV_KNOWLEDGE_REASON_SIZE];
    int replaced;
    uint64_t size, ticks;
    // The folder has not been prepared yet, which is a failure of its own (1), apart from any
    // fault of the file.
    EXPECT_EQ(1, ReadKnowledgeFile(item, &text, sha, &replaced, &size, &ticks, reason));
    EXPECT_STREQ("the knowledge sources folder is not available", reason);
    char message[HV_FOLDER_MESSAGE_SIZE];
    ASSERT_EQ(0, PrepareKnowledgeFolder(message));
    std::string folder = data.Path() + "/aiknowledge";
    int fd = open((folder + "/guide.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // Six bytes: a, FF, b, c, d and a line feed. The literal is split because \xFF would otherwise
    // take the letters b, c and d as further hex digits.
    ASSERT_EQ(6, write(fd,
                       "a\xFF"
                       "bcd\n",
                       6));
    close(fd);
    EXPECT_EQ(0, ReadKnowledgeFile(item, &text, sha, &replaced, &size, &ticks, reason));
    EXPECT_EQ(1, replaced);
    EXPECT_EQ(6u, size);
    EXPECT_EQ(64u, strlen(sha));
    snprintf(item.name, sizeof item.name, "gone.txt");
    // The codes differ from those of ReadKnowledgeFileText: here 3 is a missing file and 2 a
    // refused one.
    EXPECT_EQ(3, ReadKnowledgeFile(item, &text, sha, &replaced, &size, &ticks, reason));
    snprintf(item.name, sizeof item.name, "x.pdf");
    EXPECT_EQ(2, ReadKnowledgeFile(item, &text, sha, &replaced, &size, &ticks, reason));
    text.Release();
}
