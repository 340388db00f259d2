// Tests of TextBuffer: growth with and without kept storage, self-referencing
// assignments and appends, the failed flag, sizing limits and file loading.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/hv_text_buffer.h"

namespace {

// A buffer that is released when the test ends, whatever happens.
struct OwnedBuffer {
    TextBuffer b{};
    ~OwnedBuffer() { b.Release(); }
    TextBuffer* operator->() { return &b; }
    // Built from an explicit length so that NUL bytes inside the text survive the comparison. CStr
    // is used because data is null while the buffer is empty, and a negative length counts as 0.
    std::string Text() const { return std::string(b.CStr(), static_cast<size_t>(b.length > 0 ? b.length : 0)); }
};

TEST(TextBuffer, ZeroFilledIsEmptyAndValid)
{
    OwnedBuffer t;
    EXPECT_EQ(t->CStr(), TextBuffer::kSharedEmpty);
    EXPECT_EQ(t->Length(), 0);
    EXPECT_EQ(t->AppendCStr("hello"), 5);
    EXPECT_STREQ(t->CStr(), "hello");
    t->Release();  // Init forgets the storage, so it is released first
    EXPECT_EQ(t->Init(), &t.b);
    EXPECT_EQ(t->data, nullptr);
}

// A bare TextBuffer has no destructor to help, so Release is called by hand before Init. Reserve
// is there to set kKeepStorage; without it the final check would start from flags that were
// already 0.
TEST(TextBuffer, InitClearsEveryWordIncludingKeepStorage)
{
    TextBuffer t{};
    t.Reserve(16);
    ASSERT_TRUE(t.flags & TextBuffer::kKeepStorage);
    t.Release();
    t.Init();
    EXPECT_EQ(t.data, nullptr);
    EXPECT_EQ(t.length, 0);
    EXPECT_EQ(t.capacity, 0);
    EXPECT_EQ(t.flags, 0u);
}

// Capacity after each append, with and without kept storage.
struct GrowthCase {
    const char* name;
    int32_t reserve;                  // 0: no Reserve call
    std::vector<int32_t> appends;     // sizes appended in turn
    std::vector<int32_t> capacities;  // capacity after each append
};

TEST(TextBuffer, GrowthFollowsKeepStorageFlag)
{
    // Without the flag, capacity follows the length exactly: 10, 10 + 1 = 11, 11 + 100 = 111. With
    // it, an append that does not fit takes the larger of the needed size and twice the old
    // capacity: 150 needed of 100 gives 200, but 350 needed gives 350. From a reserve of 4, a
    // length of 5 gives 8, 9 gives 16, and 10 still fits.
    const GrowthCase cases[] = {
        {"exact fit without flag", 0, {10, 1, 100}, {10, 11, 111}},
        {"reserved room is reused", 100, {40, 60}, {100, 100}},
        {"doubles when 150 needed of 100", 100, {100, 50}, {100, 200}},
        {"needed size when beyond double", 100, {100, 250}, {100, 350}},
        {"doubling from a small reserve", 4, {4, 1, 4, 1}, {4, 8, 16, 16}},
    };
    for (const GrowthCase& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedBuffer t;
        // A reserve of 0 must skip the call, because Reserve is what turns kept storage on.
        if (c.reserve) t->Reserve(c.reserve);
        std::string expect;
        for (size_t i = 0; i < c.appends.size(); i++) {
            std::string piece(static_cast<size_t>(c.appends[i]), static_cast<char>('a' + i));
            expect += piece;
            t->Append(piece.data(), c.appends[i]);
            EXPECT_EQ(t->capacity, c.capacities[i]) << "after append " << i;
            // The terminator sits at data[length] and is not counted in capacity: after a first
            // append of 10 both are 10, yet data[10] must be readable and zero.
            EXPECT_EQ(t->data[t->length], '\0');
        }
        EXPECT_EQ(t.Text(), expect);
    }
}

TEST(TextBuffer, ReserveKeepsContentAndIgnoresImpossibleSize)
{
    OwnedBuffer t;
    t->Assign("abc", 3);
    t->Reserve(64);
    EXPECT_EQ(t->capacity, 64);
    EXPECT_EQ(t.Text(), "abc");
    t->Reserve(10);  // smaller: nothing changes
    EXPECT_EQ(t->capacity, 64);
    // One more byte for the terminator would not fit in int32_t at this size. Reserve ignores the
    // request and leaves Failed unset, whereas Append and Assign with the same length fail the
    // buffer and drop its storage.
    t->Reserve(0x7fffffff);
    EXPECT_EQ(t->capacity, 64);
    EXPECT_FALSE(t->Failed());
}

TEST(TextBuffer, SelfAssignAndSelfAppend)
{
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keep storage" : "exact fit");
        OwnedBuffer t;
        if (keep) t->Reserve(32);
        t->Assign("firstsecond", 11);
        // The source lies inside the buffer being assigned. With 32 bytes reserved the text moves
        // within one block, from offsets 5 to 10 down to 0 to 5, so the ranges overlap at byte 5
        // and the copy has to tolerate that.
        t->Assign(t->data + 5, 6);  // second half of its own content
        EXPECT_EQ(t.Text(), "second");

        // The argument points into storage that the append may replace, so it must not be read
        // once that block is gone. The length runs 6, 12, 24, 48: with 32 reserved, the first two
        // steps fit and the last one has to grow.
        t->Append(t->data, t->length);  // doubles itself
        EXPECT_EQ(t.Text(), "secondsecond");
        t->Append(t->data, t->length);
        t->Append(t->data, t->length);
        EXPECT_EQ(t.Text(), "secondsecondsecondsecondsecondsecondsecondsecond");
    }
}

TEST(TextBuffer, AssignUnderKeepStorageReusesStorage)
{
    OwnedBuffer t;
    t->Reserve(50);
    char* storage = t->data;
    t->Assign("0123456789", 10);
    EXPECT_EQ(t->data, storage);
    EXPECT_EQ(t->capacity, 50);
    t->Assign("x", 1);
    EXPECT_EQ(t->data, storage);
    EXPECT_EQ(t.Text(), "x");
    std::string longer(80, 'z');
    // The 80 bytes do not fit the 50 kept, so Assign takes exactly 80, where an Append reaching
    // the same length would have doubled to 100.
    t->Assign(longer.data(), 80);  // too large: fresh exact storage
    EXPECT_EQ(t->capacity, 80);
    EXPECT_EQ(t.Text(), longer);
}

TEST(TextBuffer, EmptyingAssignmentsFreeStorageEvenWhenKept)
{
    const int32_t lengths[] = {0, -1, -100};
    for (int32_t n : lengths) {
        OwnedBuffer t;
        t->Reserve(16);
        t->Assign("abc", 3);
        t->Assign("ignored", n);
        EXPECT_EQ(t->data, nullptr) << n;
        EXPECT_EQ(t->length, 0);
        EXPECT_EQ(t->capacity, 0);
        EXPECT_TRUE(t->flags & TextBuffer::kKeepStorage);
    }
    OwnedBuffer missing;  // a missing source reads as the empty text
    missing->Assign("abc", 3);
    missing->Assign(nullptr, 5);
    EXPECT_EQ(missing->data, nullptr);
}

TEST(TextBuffer, FailedFlagStopsAppendsUntilFreedOrAssigned)
{
    struct Recovery {
        const char* name;
        void (*recover)(TextBuffer*);
    };
    const Recovery recoveries[] = {
        {"Free", [](TextBuffer* t) { t->Free(); }},
        {"Assign", [](TextBuffer* t) { t->Assign("new", 3); }},
        {"ResizeZeroed", [](TextBuffer* t) { t->ResizeZeroed(2); }},
    };
    for (const Recovery& r : recoveries) {
        SCOPED_TRACE(r.name);
        OwnedBuffer t;
        // Reserve sets kKeepStorage, so the check below can show that failing keeps this flag
        // while it drops the text and the storage.
        t->Reserve(8);
        t->Assign("hello", 5);
        // A length past the largest one fails the buffer without allocating anything.
        t->Append("x", 0x7fffffff);
        EXPECT_TRUE(t->Failed());
        EXPECT_EQ(t->data, nullptr);
        EXPECT_EQ(t->length, 0);
        EXPECT_EQ(t->CStr(), TextBuffer::kSharedEmpty);
        EXPECT_TRUE(t->flags & TextBuffer::kKeepStorage);

        EXPECT_EQ(t->AppendCStr("more"), 0);
        EXPECT_EQ(t->AppendChar('c'), 0);
        EXPECT_EQ(t->AppendGetLength("abc", 3), 0);
        EXPECT_EQ(t->CStr(), TextBuffer::kSharedEmpty);

        r.recover(&t.b);
        EXPECT_FALSE(t->Failed());
        // Each recovery leaves a different length, 0, 3 or 2, so the last character is checked
        // instead of the whole text. After ResizeZeroed(2) the mark lands at index 2, behind two
        // zero bytes.
        t->AppendCStr("!");
        EXPECT_EQ(t->data[t->length - 1], '!');
    }
}

TEST(TextBuffer, LengthLimits)
{
    struct LimitCase {
        const char* name;
        void (*act)(TextBuffer*);
        bool failed;
    };
    // The sources are one-letter literals, so a length over the limit has to be rejected before
    // any source byte is copied. Free is the contrast to FailAndFree: both leave null data and
    // zero sizes, and Failed tells them apart.
    const LimitCase cases[] = {
        // 5 + 0x7ffffffa would be one past the largest length.
        {"append past maximum", [](TextBuffer* t) { t->Append("a", 0x7ffffffa); }, true},
        {"assign INT32_MAX", [](TextBuffer* t) { t->Assign("a", 0x7fffffff); }, true},
        {"resize past maximum", [](TextBuffer* t) { t->ResizeZeroed(0x7fffffff); }, true},
        {"FailAndFree", [](TextBuffer* t) { t->FailAndFree(); }, true},
        {"Free", [](TextBuffer* t) { t->Free(); }, false},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedBuffer t;
        t->Assign("hello", 5);
        c.act(&t.b);
        EXPECT_EQ(t->Failed(), c.failed);
        EXPECT_EQ(t->data, nullptr);
        EXPECT_EQ(t->length, 0);
        EXPECT_EQ(t->capacity, 0);
    }
}

TEST(TextBuffer, AppendCharTakesEveryByteNulIncluded)
{
    OwnedBuffer t;
    EXPECT_EQ(t->AppendChar('a'), 1);
    // A NUL is stored and counted like other bytes, so from here on length and strlen disagree:
    // length reaches 3 while strlen would stop at 1.
    EXPECT_EQ(t->AppendChar('\0'), 2);
    EXPECT_EQ(t->AppendChar('\xff'), 3);
    EXPECT_EQ(t.Text(), std::string("a\0\xff", 3));
    EXPECT_EQ(t->data[3], '\0');
    EXPECT_EQ(t->AppendCStr(nullptr), 3);
    EXPECT_EQ(t->AppendCStr(""), 3);
}

TEST(TextBuffer, ResizeZeroed)
{
    OwnedBuffer t;
    t->Assign("abcdef", 6);
    // Without kept storage the block shrinks to the exact length, 6 down to 4, and the old letters
    // are wiped: ResizeZeroed does not preserve content.
    t->ResizeZeroed(4);
    EXPECT_EQ(t.Text(), std::string(4, '\0'));
    EXPECT_EQ(t->capacity, 4);

    t->Reserve(32);
    char* storage = t->data;
    t->Assign("0123456789", 10);
    t->ResizeZeroed(20);  // fits the kept storage
    EXPECT_EQ(t->data, storage);
    EXPECT_EQ(t.Text(), std::string(20, '\0'));
    EXPECT_EQ(t->data[20], '\0');

    t->ResizeZeroed(0);
    EXPECT_EQ(t->data, nullptr);
    EXPECT_FALSE(t->Failed());
}

TEST(TextBuffer, AdoptTakesHeapBlockAndKeepsFlags)
{
    OwnedBuffer t;
    t->Assign("old", 3);
    // Sets kKeepStorage, which Adopt must leave alone. The capacity of 10 does not survive: it
    // becomes 5, the adopted length.
    t->Reserve(10);
    // Ownership passes to the buffer, so the block comes from malloc. Its 6 bytes hold the 5
    // letters plus the terminator, which length and capacity leave out.
    char* block = static_cast<char*>(std::malloc(6));
    std::memcpy(block, "fresh", 6);
    t->Adopt(block, 5);
    EXPECT_EQ(t->data, block);
    EXPECT_EQ(t->length, 5);
    EXPECT_EQ(t->capacity, 5);
    EXPECT_TRUE(t->flags & TextBuffer::kKeepStorage);
    EXPECT_STREQ(t->CStr(), "fresh");
}

// Borrowed storage is never freed or reallocated by the buffer: every change
// that needs room of its own moves the text out, and the lender's bytes stay
// as they were (ASan reports a free or realloc of the lender's array).
TEST(TextBuffer, BorrowedStorageIsLeftToItsOwner)
{
    struct Case {
        const char* name;
        void (*change)(TextBuffer*);
        const char* expect;  // the buffer's text afterwards (null: empty, no storage)
        bool stillBorrowed;
    };
    // Reserve(2) is the one change that leaves the loan in place, since it asks for less than the
    // 4 bytes already there. The other rows end with null data or with storage the buffer owns.
    const Case cases[] = {
        {"release", [](TextBuffer* t) { t->Release(); t->Init(); }, nullptr, false},
        {"free", [](TextBuffer* t) { t->Free(); }, nullptr, false},
        {"fail and free", [](TextBuffer* t) { t->FailAndFree(); }, nullptr, false},
        {"append moves the text", [](TextBuffer* t) { t->AppendCStr("+more"); }, "lent+more", false},
        {"append of itself", [](TextBuffer* t) { t->Append(t->data, t->length); }, "lentlent", false},
        {"assign something else", [](TextBuffer* t) { t->Assign("other text", 10); }, "other text", false},
        {"assign part of itself", [](TextBuffer* t) { t->Assign(t->data + 1, 2); }, "en", false},
        {"empty assignment", [](TextBuffer* t) { t->Assign("x", 0); }, nullptr, false},
        {"reserve beyond it", [](TextBuffer* t) { t->Reserve(64); t->AppendCStr("!"); }, "lent!", false},
        {"reserve within it", [](TextBuffer* t) { t->Reserve(2); }, "lent", true},
        {"resize zeroed", [](TextBuffer* t) { t->ResizeZeroed(3); }, "", false},
        {"adopt", [](TextBuffer* t) { t->Adopt(strdup("own"), 3); }, "own", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lender has bytes behind the lent text, 4 + 1 + 4 + 1 = 10 in all. An append written
        // in place would overwrite the inner NUL and "tail", and the memcmp over 10 bytes would
        // catch it.
        char lender[] = "lent\0tail";
        OwnedBuffer t;
        t->Borrow(lender, 4);
        ASSERT_TRUE(t->flags & TextBuffer::kBorrowed);
        ASSERT_EQ(t.Text(), "lent");
        c.change(&t.b);
        EXPECT_EQ(memcmp(lender, "lent\0tail", 10), 0);
        EXPECT_EQ((t->flags & TextBuffer::kBorrowed) != 0, c.stillBorrowed);
        if (c.expect) {
            ASSERT_NE(t->data, nullptr);
            // Read up to the first NUL, not by length, so the three zero bytes of the resize row
            // compare equal to "".
            EXPECT_EQ(std::string(t->data, strlen(t->data)), c.expect);
            EXPECT_EQ(t->data == lender, c.stillBorrowed);
        } else {
            EXPECT_EQ(t->data, nullptr);
        }
    }
}

// TakeFrom hands owned storage over as it is and copies borrowed bytes, which
// stay with their owner; the source is empty afterwards either way.
TEST(TextBuffer, TakeFromMovesOwnedStorageAndCopiesBorrowed)
{
    OwnedBuffer owned, into;
    owned->AppendCStr("owned text");
    char* storage = owned->data;
    into->AppendCStr("replaced");
    into->TakeFrom(&owned.b);
    EXPECT_EQ(into->data, storage);
    EXPECT_EQ(into.Text(), "owned text");
    EXPECT_EQ(owned->data, nullptr);

    char lender[] = "lent";
    OwnedBuffer borrowed, copy;
    borrowed->Borrow(lender, 4);
    copy->TakeFrom(&borrowed.b);
    // The loan must not travel on: the receiver gets a block of its own and no kBorrowed flag, so
    // it does not depend on the lender's lifetime.
    EXPECT_NE(copy->data, lender);
    EXPECT_FALSE(copy->flags & TextBuffer::kBorrowed);
    EXPECT_EQ(copy.Text(), "lent");
    EXPECT_EQ(borrowed->data, nullptr);
    EXPECT_STREQ(lender, "lent");
}

TEST(TextBuffer, CStrOfNegativeLengthIsSharedEmpty)
{
    OwnedBuffer t;
    t->Assign("abc", 3);
    t->length = -1;
    EXPECT_EQ(t->CStr(), TextBuffer::kSharedEmpty);
    t->length = 3;
}

TEST(TextBuffer, DecodeBase64InPlaceKeepsCapacity)
{
    OwnedBuffer t;
    t->Assign("YWJjZA==", 8);
    // The 0 returned here is not the decoded length, which goes into the buffer. YWJj gives 3
    // bytes and ZA== gives 1, so length falls from 8 to 4 while capacity stays at 8.
    EXPECT_EQ(t->DecodeBase64InPlace(), 0);
    EXPECT_EQ(t.Text(), "abcd");
    EXPECT_EQ(t->data[4], '\0');
    EXPECT_EQ(t->capacity, 8);
    OwnedBuffer empty;
    EXPECT_EQ(empty->DecodeBase64InPlace(), 0);
    EXPECT_EQ(empty->data, nullptr);
}

class TextBufferFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array, not a pointer to a literal.
        char pattern[] = "/tmp/hv_textbuf_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        // rmdir removes empty folders only, so the files recorded by Write are unlinked first.
        for (const std::string& f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string Write(const char* name, const std::string& content)
    {
        std::string path = dir_ + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // EXPECT, not ASSERT: a fatal gtest assertion returns without a value and would not
        // compile in a function that returns a string.
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(TextBufferFile, LoadFile)
{
    // The count of 18 takes in the literal's own closing NUL after 17 written characters. CR LF
    // pairs and NUL bytes show that loading neither translates line ends nor stops at a NUL.
    const std::string binary("line\r\nwith\0nul\x0f\r\n", 18);
    const std::string big(100000, 'q');
    struct LoadCase {
        const char* name;
        std::string path;
        int32_t result;
        std::string content;
    };
    // A failed load returns -1 and leaves the old text in place, unlike a failed append, which
    // frees it. An empty file is a success: it returns 0 and does replace the old text.
    const LoadCase cases[] = {
        {"bytes kept exactly", Write("bin", binary), 18, binary},
        {"large file", Write("big", big), 100000, big},
        {"empty file", Write("empty", ""), 0, ""},
        {"missing file", dir_ + "/nothing", -1, "previous"},
        {"a folder", dir_, -1, "previous"},
        {"empty path", "", -1, "previous"},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedBuffer t;
        t->Assign("previous", 8);
        EXPECT_EQ(t->LoadFile(c.path.c_str()), c.result);
        EXPECT_EQ(t.Text(), c.content);
        EXPECT_FALSE(t->Failed());
    }
    OwnedBuffer t;
    EXPECT_EQ(t->LoadFile(nullptr), -1);
}

}  // namespace
