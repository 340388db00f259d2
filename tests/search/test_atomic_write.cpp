// The atomic writer: the old file survives every failure, the texts say so,
// and two writers of one target never mix.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/hv_files.h"
#include "search/hv_atomic_write.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

// The limit of 1 << 24 is 16 MiB, twice the largest content a test here writes (8 MiB).
std::string Content(const std::string& path)
{
    std::string out;
    ReadWholeFile(path.c_str(), 1 << 24, &out);
    return out;
}

// lstat looks at the name itself, so a symbolic link counts as existing even when what it points
// to is gone.
bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(AtomicWrite, WritesAndReplaces)
{
    hvtest::DbuTestFolder dir;
    std::string target = dir.File("manifest");
    std::string error;
    // Zero bytes is a valid length: the call succeeds and leaves an empty file, not a missing one.
    ASSERT_EQ(0, Path::writeAtomically(target, "", 0, &error)) << error;
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(0, st.st_size);

    // A stale temporary from a crash is emptied and reused.
    std::string stale(5000, 'x');
    ASSERT_EQ(0, ReplaceFileSafely((target + ".tmp").c_str(), stale.data(), stale.size(), 0644));
    // 1,048,577 is one byte more than 1 MiB, so the content doesn't end on a round block boundary.
    std::string big(1048577, 'b');
    ASSERT_EQ(0, Path::writeAtomically(target, big.data(), (uint32_t)big.size(), &error)) << error;
    EXPECT_EQ(big, Content(target));
    EXPECT_FALSE(Exists(target + ".tmp"));
    // Three bytes over a file of more than 1 MiB: the exact comparison below would show any tail
    // left from the longer content.
    ASSERT_EQ(0, Path::writeAtomically(target, "new", 3, &error));
    EXPECT_EQ("new", Content(target));
}

TEST(AtomicWrite, RefusedTargetsKeepTheirContent)
{
    // Root too: rename would replace a read-only file, so the writer refuses it itself.
    hvtest::DbuTestFolder dir;
    std::string folder = dir.Path() + "/hvtindex";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    std::string target = folder + "/hvhwm";
    // Mode 0444 makes the target read-only, which is what the writer has to notice.
    ASSERT_EQ(0, ReplaceFileSafely(target.c_str(), "old", 3, 0444));
    std::string error;
    EXPECT_EQ(-1, Path::writeAtomically(target, "new", 3, &error));
    // 13 is EACCES on Linux. The text names both paths and ends by telling the reader that the
    // target is unchanged.
    EXPECT_EQ("Couldn't replace '" + target + "' with '" + target + ".tmp' (error 13); '" + target +
                  "' was left as it was.",
              error);
    EXPECT_EQ("old", Content(target));
    // A refusal must clean up too, leaving no temporary beside the target.
    EXPECT_FALSE(Exists(target + ".tmp"));

    std::string sub = folder + "/sub";
    ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
    // A folder as the target is refused with 21, EISDIR on Linux, and again no temporary stays
    // behind.
    EXPECT_EQ(-1, Path::writeAtomically(sub, "new", 3, &error));
    EXPECT_EQ("Couldn't replace '" + sub + "' with '" + sub + ".tmp' (error 21); '" + sub + "' was left as it was.",
              error);
    EXPECT_FALSE(Exists(sub + ".tmp"));
}

TEST(AtomicWrite, LinkAtTheTemporaryNameIsRefused)
{
    hvtest::DbuTestFolder dir;
    std::string target = dir.File("hvkbsync");
    std::string elsewhere = dir.File("elsewhere");
    ASSERT_EQ(0, ReplaceFileSafely(elsewhere.c_str(), "keep", 4, 0644));
    // The link sits exactly where the writer creates its temporary. If it were followed, "new"
    // would land in the file elsewhere.
    ASSERT_EQ(0, symlink(elsewhere.c_str(), (target + ".tmp").c_str()));
    std::string error;
    EXPECT_EQ(-1, Path::writeAtomically(target, "new", 3, &error));
    EXPECT_EQ("Couldn't create the temporary file '" + target + ".tmp' (error " + std::to_string(ELOOP) + "); '" +
                  target + "' was left as it was.",
              error);
    EXPECT_EQ("keep", Content(elsewhere));
    // The target never existed here, so "left as it was" means it is still absent.
    EXPECT_FALSE(Exists(target));
}

TEST(AtomicWrite, SecondWriterOfOneTargetFailsAtCreation)
{
    hvtest::DbuTestFolder dir;
    std::string target = dir.File("hvhwm");
    // 8 MiB each makes a write last long enough for the two threads to overlap.
    const std::string a(8 << 20, 'a'), b(8 << 20, 'b');
    std::string createPrefix = "Couldn't create the temporary file '" + target + ".tmp'";
    int createFailures = 0;
    // Overlap depends on scheduling, so up to 20 rounds are tried, ending with the first in which
    // a writer failed.
    for (int round = 0; round < 20 && !createFailures; round++) {
        std::atomic<int> go{0};
        std::string errA, errB;
        int rA = 0, rB = 0;
        std::thread ta([&] {
            // Both threads spin until go is set, which lets them start nearly together instead of
            // one after the other's creation.
            while (!go) {}
            rA = Path::writeAtomically(target, a.data(), (uint32_t)a.size(), &errA);
        });
        std::thread tb([&] {
            while (!go) {}
            rB = Path::writeAtomically(target, b.data(), (uint32_t)b.size(), &errB);
        });
        go = 1;
        // The results and error texts are plain variables; they may be read only after both joins.
        ta.join();
        tb.join();
        for (const std::string* e : {&errA, &errB})
            if (!e->empty()) {
                // The loser has to fail while creating the temporary. An error from a later step
                // would mean both writers had got hold of the same file.
                EXPECT_EQ(0u, e->rfind(createPrefix, 0)) << *e;
                createFailures++;
            }
        // Both may succeed when they happened to run in turn, but both failing is wrong.
        EXPECT_TRUE(rA == 0 || rB == 0);
        std::string now = Content(target);
        // Whoever finished last, the target must be entirely one writer's content.
        EXPECT_TRUE(now == a || now == b) << "mixed content, size " << now.size();
    }
    EXPECT_GT(createFailures, 0);
}

// An empty detail leaves the error number followed directly by the semicolon, as with error 5.
// Otherwise " - " and the detail come between them, as with "only 4096 of 8192 bytes were
// written".
TEST(AtomicWrite, FailureTextShape)
{
    EXPECT_EQ("Failed flushing the temporary file '/d/manifest.tmp' (error 5); '/d/manifest' was left as it was.",
              Path::failureText("Failed flushing the temporary file '/d/manifest.tmp'", "/d/manifest", 5, ""));
    EXPECT_EQ("Failed writing the temporary file '/d/manifest.tmp' (error 0) - only 4096 of 8192 bytes were written; "
              "'/d/manifest' was left as it was.",
              Path::failureText("Failed writing the temporary file '/d/manifest.tmp'", "/d/manifest", 0,
                                "only 4096 of 8192 bytes were written"));
}
