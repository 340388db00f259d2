// The held knowledge sources folder: created when missing, held open without
// following links, refused with the system's codes for a link, a file, a path
// too long; prepared once per process, a failed preparation can be repeated.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/hv_knowledge_folder.h"
#include "tests/support/hv_web_test_client.h"

namespace {

TEST(HeldFolder, OpenFolderNoReparseCases)
{
    hvtest::WebTempDir dir;
    std::string root = dir.Path();
    mkdir((root + "/exists").c_str(), 0700);
    mkdir((root + "/target").c_str(), 0700);
    ASSERT_EQ(0, symlink((root + "/target").c_str(), (root + "/link").c_str()));
    std::ofstream(root + "/file") << "x";
    // A folder whose final path leaves less than 130 bytes of the 1,024.
    std::string deep = root;
    while (deep.size() < 1024 - 130) {
        deep += "/" + std::string(100, 'd');
        mkdir(deep.c_str(), 0700);
    }
    struct Case {
        const char* name;
        std::string path;
        uint32_t code;
    } cases[] = {
        {"existing folder", root + "/exists", 0},
        {"missing folder is created", root + "/new", 0},
        {"symbolic link", root + "/link", HV_FOLDER_ERROR_NOT_A_REPARSE_POINT_FOLDER},
        {"a file of that name", root + "/file", HV_FOLDER_ERROR_DIRECTORY},
        {"empty path", "", HV_FOLDER_ERROR_PATH_NOT_FOUND},
        {"parent missing", root + "/no/such", HV_FOLDER_ERROR_PATH_NOT_FOUND},
        {"final path too long", deep, HV_FOLDER_ERROR_FILENAME_TOO_LONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldFolder held;
        EXPECT_EQ(c.code, OpenFolderNoReparse(c.path.c_str(), &held));
        if (c.code == 0) {
            EXPECT_GE(held.handle, 0);
            EXPECT_EQ(c.path, std::string(held.finalPath));
            EXPECT_EQ((int32_t)c.path.size(), held.length);
            EXPECT_EQ(2, held.form);
            struct stat st;
            ASSERT_EQ(0, fstat(held.handle, &st));
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            close(held.handle);
        } else {
            EXPECT_EQ(-1, held.handle);
            EXPECT_EQ(0, held.length);
            EXPECT_STREQ("", held.finalPath);
        }
    }
    EXPECT_EQ((uint32_t)HV_FOLDER_ERROR_INVALID_PARAMETER, OpenFolderNoReparse("/tmp", nullptr));
    // The link's target was not touched through the link.
    struct stat st;
    EXPECT_EQ(0, lstat((root + "/link").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(KnowledgeFolder, PreparedOnceAndRetriedAfterAFailure)
{
    hvtest::WebTempDir dir;
    std::string data = dir.Path();
    setenv("HELVN_APPDATA", data.c_str(), 1);
    std::string path = data + "/aiknowledge";
    std::ofstream(path) << "not a folder";

    char message[HV_FOLDER_MESSAGE_SIZE];
    EXPECT_EQ(1, PrepareKnowledgeFolder(message));
    EXPECT_EQ("Knowledge sources folder could not be created (" + path +
                  ", error 20: Not a directory) - it is not read in this run",
              std::string(message));
    EXPECT_EQ((uint32_t)HV_FOLDER_ERROR_DIRECTORY, GetKnowledgeFolderState()->lastError);
    EXPECT_EQ(0, GetKnowledgeFolderState()->available);

    unlink(path.c_str());
    EXPECT_EQ(0, PrepareKnowledgeFolder(message));
    std::string held = "Knowledge sources folder: " + path + " (read for AI draft passages)";
    EXPECT_EQ(held, std::string(message));
    const KnowledgeFolderState* state = GetKnowledgeFolderState();
    EXPECT_EQ(1, state->available);
    EXPECT_EQ(0u, state->lastError);
    int handle = state->folder.handle;
    EXPECT_GE(handle, 0);

    // Held for the run: a later call does not reopen, even when the folder moved away.
    rmdir(path.c_str());
    EXPECT_EQ(0, PrepareKnowledgeFolder(nullptr));
    EXPECT_EQ(0, PrepareKnowledgeFolder(message));
    EXPECT_EQ(held, std::string(message));
    EXPECT_EQ(handle, GetKnowledgeFolderState()->folder.handle);
    unsetenv("HELVN_APPDATA");
}

}  // namespace
