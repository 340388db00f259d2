// Data folder: environment, registry stand-in and fallback in their order,
// the length limits with their messages, and creation of the folder tree.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/hv_data_folder.h"
#include "tests/support/hv_shell_process.h"

namespace {

std::string Registry(const std::string& valueLine)
{
    return "[Software\\Helvane\\Support]\n" + valueLine + "\n";
}

TEST(DataFolder, SourcesLimitsAndMessages)
{
    ShellTestFolder dir;
    setenv("HELVN_REGISTRY", dir.registry.c_str(), 1);
    // The leading slash counts, so 1 + 325 gives 326 bytes, the longest path accepted. 327 is the
    // first length refused with a message. From the registry, 389 bytes are still read and
    // reported, while 390 no longer fit the buffer and fall back silently.
    std::string p326 = "/" + std::string(325, 'a');
    std::string p327 = "/" + std::string(326, 'b');
    std::string p389 = "/" + std::string(388, 'c');
    std::string p390 = "/" + std::string(389, 'd');
    struct Case {
        const char* name;
        const char* env;       // nullptr = unset
        std::string registry;  // file text, empty = no file
        std::string expected;
        std::string message;
    } cases[] = {
        {"env with trailing slash", "/srv/helvane/", "", "/srv/helvane", ""},
        {"env wins over registry", "/srv/one", Registry("AppDataPath=/srv/two"), "/srv/one", ""},
        {"env of 326 bytes", p326.c_str(), "", p326, ""},
        {"env of 327 bytes falls to registry", p327.c_str(), Registry("AppDataPath=/srv/reg/"), "/srv/reg",
         "HELVN_APPDATA is 327 bytes long (limit 326) - ignored\n"},
        {"empty env is silent", "", Registry("appdatapath=/srv/case"), "/srv/case", ""},
        {"registry of expandable type", nullptr, Registry("AppDataPath:expand=/srv/x"), HV_DATA_FOLDER_FALLBACK, ""},
        {"registry of 389 bytes", nullptr, Registry("AppDataPath=" + p389), HV_DATA_FOLDER_FALLBACK,
         "the registry AppDataPath is 389 bytes long (limit 326) - ignored\n"},
        {"registry longer than its buffer", nullptr, Registry("AppDataPath=" + p390), HV_DATA_FOLDER_FALLBACK, ""},
        {"empty registry value", nullptr, Registry("AppDataPath="), HV_DATA_FOLDER_FALLBACK, ""},
        {"no sources", nullptr, "", HV_DATA_FOLDER_FALLBACK, ""},
    };
    for (const Case& c : cases) {
        // The file outlives a loop pass, so without this a case with no registry text would read
        // the value of the case before it.
        unlink(dir.registry.c_str());
        if (!c.registry.empty()) WriteFileText(dir.registry, c.registry);
        if (c.env)
            setenv("HELVN_APPDATA", c.env, 1);
        else
            unsetenv("HELVN_APPDATA");
        char dest[HV_DATA_FOLDER_SIZE];
        // The length messages go to stdout. Capturing it also proves that the other cases print
        // nothing.
        testing::internal::CaptureStdout();
        char* result = GetDataFolder(dest);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, dest);
        EXPECT_EQ(std::string(dest), c.expected) << c.name;
        EXPECT_EQ(printed, c.message) << c.name;
    }
    // The environment belongs to the whole process, so later tests would otherwise inherit these
    // values.
    unsetenv("HELVN_APPDATA");
    unsetenv("HELVN_REGISTRY");
}

bool IsFolder(const std::string& path)
{
    // stat follows links, so a link to a folder counts as one; a missing path gives false.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(DataFolder, CreatesFolderLogsAndCerts)
{
    ShellTestFolder dir;
    // Neither "deep" nor "er" exists yet, so the call has to create the parents too.
    std::string data = dir.root + "/deep/er/data";
    ASSERT_EQ(CreateDataFolderTree(data.c_str()), 0);
    EXPECT_TRUE(IsFolder(data + "/logs"));
    EXPECT_TRUE(IsFolder(data + "/certs"));
    struct stat st;
    ASSERT_EQ(stat(data.c_str(), &st), 0);
    // 0002 is the write bit for others: mode 0755 passes, 0777 would leave 2.
    EXPECT_EQ(st.st_mode & 0002, 0u);
    // Existing folders are fine; a file where a folder belongs is not.
    EXPECT_EQ(CreateDataFolderTree(data.c_str()), 0);
    // The data folder itself is valid here, so the -1 comes from the file in the place of "logs".
    std::string blocked = dir.root + "/blocked";
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    WriteFileText(blocked + "/logs", "not a folder");
    EXPECT_EQ(CreateDataFolderTree(blocked.c_str()), -1);
    EXPECT_EQ(CreateDataFolderTree(""), -1);
}

}  // namespace
