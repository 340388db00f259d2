// The shared file work: whole reads with a cap, safe replacement and creation,
// parent folders with their mode; 0 / -1 with errno throughout.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/hv_files.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

// Runs the file helpers on real files in a temporary folder and checks results, errno, contents,
// modes and the names left behind. Three small helpers observe the outcome: one reads a file back,
// one gives its mode, one lists the folder. The read-back goes through ReadWholeFile, itself under
// test here, with a cap of 1 MiB, well above the largest file written. Where errno is checked it
// is cleared first, so an old value cannot pass for the expected one.
std::string Slurp(const std::string& path)
{
    std::string text;
    EXPECT_EQ(ReadWholeFile(path.c_str(), 1 << 20, &text), 0) << path;
    return text;
}

// Gives 0 for a path that does not exist, which a test below uses to show that no file was made.
// The mask drops the file type and keeps the permission bits.
mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Names in the folder, so a temporary file left behind shows.
std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    // A folder that cannot be opened gives an empty list.
    while (struct dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    if (d) closedir(d);
    return names;
}

TEST(Files, ReadWholeFileCapsAndReportsWhy)
{
    hvtest::DbuTestFolder dir;
    const std::string path = dir.File("f.txt");
    // The length is given because the text holds a NUL; without it the string would end after
    // "ab".
    std::ofstream(path, std::ios::binary) << std::string("ab\0cd", 5);
    struct Case {
        std::string path;
        size_t cap;
        int result, error;
        std::string text;
    } cases[] = {
        {path, 5, 0, 0, std::string("ab\0cd", 5)},
        {path, 4, -1, EFBIG, ""},
        {dir.File("missing"), 100, -1, ENOENT, ""},
        {dir.Path(), 100, -1, EISDIR, ""},
    };
    // The cap is inclusive: 5 bytes pass with a cap of 5, and with 4 the read fails with EFBIG
    // instead of returning a shortened text. The "old" text shows that a failure empties the
    // output.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " cap " + std::to_string(c.cap));
        std::string out = "old";
        errno = 0;
        EXPECT_EQ(ReadWholeFile(c.path.c_str(), c.cap, &out), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(out, c.text);
    }
}

TEST(Files, ReplaceFileSafelyWritesWholeWithItsModeAndLeavesNoTemporary)
{
    hvtest::DbuTestFolder dir;
    const std::string path = dir.File("settings.cnf");
    std::ofstream(path) << "old contents";
    ASSERT_EQ(ReplaceFileSafely(path.c_str(), "new", 3, 0600), 0);
    EXPECT_EQ(Slurp(path), "new");
    EXPECT_EQ(ModeOf(path), 0600u);

    const char* first = "one,";
    const std::string second(100000, 'x');
    // The parts are written in order as one file, 4 + 100000 + 0 = 100004 bytes; an empty part is
    // allowed.
    FilePart parts[] = {{first, 4}, {second.data(), second.size()}, {"", 0}};
    ASSERT_EQ(ReplaceFileSafelyParts(path.c_str(), parts, 3, 0644), 0);
    EXPECT_EQ(Slurp(path), "one," + second);
    // The mode comes from the call, not from the replaced file, which had 0600.
    EXPECT_EQ(ModeOf(path), 0644u);
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"settings.cnf"});

    // A folder that is not there: nothing is written, the error says why.
    errno = 0;
    EXPECT_EQ(ReplaceFileSafely(dir.File("none/x").c_str(), "a", 1, 0600), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Files, CreateFileWholeNeverReplaces)
{
    hvtest::DbuTestFolder dir;
    const std::string path = dir.File("unit.service");
    ASSERT_EQ(CreateFileWhole(path.c_str(), "first", 5, 0644), 0);
    EXPECT_EQ(ModeOf(path), 0644u);
    errno = 0;
    EXPECT_EQ(CreateFileWhole(path.c_str(), "second", 6, 0644), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Slurp(path), "first");
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"unit.service"});
}

TEST(Files, FoldersAreMadeWithTheirModeAndAFileInTheWayIsAnError)
{
    hvtest::DbuTestFolder dir;
    const std::string top = dir.File("a");
    ASSERT_EQ(CreateParentFolders((top + "/b/c.txt").c_str(), 0750), 0);
    EXPECT_EQ(ModeOf(top), 0750u);
    EXPECT_EQ(ModeOf(top + "/b"), 0750u);
    EXPECT_EQ(ModeOf(top + "/b/c.txt"), 0u);  // the last part is the file's name

    // Trailing slashes add no further folder.
    ASSERT_EQ(CreateFolderPath((top + "/b/d//").c_str(), 0700), 0);
    EXPECT_EQ(ModeOf(top + "/b"), 0750u);  // an existing folder keeps its mode
    EXPECT_EQ(ModeOf(top + "/b/d"), 0700u);
    EXPECT_EQ(CreateFolderPath((top + "/b/d").c_str(), 0700), 0);

    std::ofstream(top + "/file") << "x";
    errno = 0;
    EXPECT_EQ(CreateFolderPath((top + "/file/sub").c_str(), 0700), -1);
    EXPECT_EQ(errno, ENOTDIR);
    // A name without a slash has no parent to make, which counts as success.
    EXPECT_EQ(CreateParentFolders("plain-name", 0700), 0);
}

}  // namespace
