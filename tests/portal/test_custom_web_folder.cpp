// The custom web files folder: refused while a link stands in its place
// (/custom/ then answers 404), held once it is a real folder.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "portal/hv_custom_web_folder.h"
#include "tests/support/hv_web_test_client.h"

// Calls PrepareCustomWebFolder three times on one data folder: with a symbolic link at www, after
// the link is removed, and once more. The refusal leaves the handle at -1, and a later success
// replaces it.
TEST(CustomWebFolder, LinkRefusedThenFolderHeld)
{
    hvtest::WebTempDir dir;
    std::string data = dir.Path();
    setenv("HELVN_APPDATA", data.c_str(), 1);
    std::string www = data + "/www";
    mkdir((data + "/target").c_str(), 0700);
    ASSERT_EQ(0, symlink((data + "/target").c_str(), www.c_str()));

    char message[HV_FOLDER_MESSAGE_SIZE];
    EXPECT_EQ(1, PrepareCustomWebFolder(message));
    EXPECT_EQ("Custom web files folder could not be created (" + www +
                  ", error 40: Too many levels of symbolic links) - /custom/ answers 404",
              std::string(message));
    EXPECT_EQ(-1, GetCustomWebFolder()->handle);

    unlink(www.c_str());
    EXPECT_EQ(0, PrepareCustomWebFolder(message));
    EXPECT_EQ("Custom web files folder: " + www + " (served at /custom/)", std::string(message));
    int handle = GetCustomWebFolder()->handle;
    EXPECT_GE(handle, 0);
    // A repeated call succeeds and keeps the open handle, so code that already uses it is not
    // disturbed.
    EXPECT_EQ(0, PrepareCustomWebFolder(message));
    EXPECT_EQ(handle, GetCustomWebFolder()->handle);
    struct stat st;
    // lstat does not follow links, so this proves that www itself is a folder.
    EXPECT_EQ(0, lstat(www.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    unsetenv("HELVN_APPDATA");
}
