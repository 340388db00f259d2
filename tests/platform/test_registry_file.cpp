// Registry stand-in file: values by key and name in any case, types, the
// buffer rule of a registry query, and writes that keep the rest of the file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "platform/hv_registry_file.h"
#include "tests/support/hv_shell_process.h"

namespace {

// Drives the registry calls against an ini-like text file named by HELVN_REGISTRY, which is set
// before the first call. One test takes a prepared file through lookups, buffer sizes, writes and
// deletes, and compares the whole text so that a disturbed line shows. The other starts without
// the folder or the file. The steps build on each other: the deletes at the end need the value
// written earlier.
TEST(RegistryFile, ReadWriteDeleteKeepOtherLines)
{
    ShellTestFolder dir;
    setenv("HELVN_REGISTRY", dir.registry.c_str(), 1);
    char out[64];
    uint32_t type = 99;
    size_t bytes = 99;
    EXPECT_EQ(RegistryReadValue("K", "V", out, sizeof out, &type, &bytes), kRegNotFound);
    EXPECT_EQ(RegistryDeleteValue("K", "V"), kRegNotFound);

    // The blank at the end of the path belongs to the value. The ":expand" after a name is not
    // part of it but marks the type, so "Other" reads back as kRegExpandSz.
    WriteFileText(dir.registry,
                  "; kept comment\n[Software\\Helvane\\Support]\nAppDataPath=/srv/a b \nOther:expand=%X%\n"
                  "[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices]\n");
    struct Case {
        const char* key;
        const char* name;
        int result;
        uint32_t type;
        const char* value;
    } cases[] = {
        {"software\\helvane\\SUPPORT", "appdatapath", kRegOk, kRegSz, "/srv/a b "},
        {HV_REG_KEY_SUPPORT, "Other", kRegOk, kRegExpandSz, "%X%"},
        {HV_REG_KEY_SUPPORT, "Missing", kRegNotFound, kRegNone, ""},
        {HV_REG_KEY_RUNSERVICES, "AppDataPath", kRegNotFound, kRegNone, ""},
    };
    for (const Case& c : cases) {
        out[0] = 0;
        EXPECT_EQ(RegistryReadValue(c.key, c.name, out, sizeof out, &type, &bytes), c.result) << c.name;
        // The type is set on a miss too, to kRegNone, so the value from the row before does not
        // linger.
        EXPECT_EQ(type, c.type) << c.name;
        if (c.result == kRegOk) {
            EXPECT_STREQ(out, c.value);
            // The size counts the NUL: "/srv/a b " has 9 characters and gives 10.
            EXPECT_EQ(bytes, strlen(c.value) + 1);
        }
    }
    // The value and its NUL must fit: 9 bytes of text need 10.
    char small[10];
    EXPECT_EQ(RegistryReadValue(HV_REG_KEY_SUPPORT, "AppDataPath", small, 9, &type, &bytes), kRegMoreData);
    EXPECT_EQ(RegistryReadValue(HV_REG_KEY_SUPPORT, "AppDataPath", small, 10, &type, &bytes), kRegOk);

    EXPECT_EQ(RegistryWriteString(HV_REG_KEY_RUNSERVICES, "HelvaneSupportService", "/opt/helvane/helvnd"), 0);
    // Found in any case, the line is replaced where it stands and takes the new spelling of the
    // name.
    EXPECT_EQ(RegistryWriteString(HV_REG_KEY_SUPPORT, "APPDATAPATH", "/srv/new"), 0);
    EXPECT_EQ(RegistryWriteString("New\\Key", "Name", "v"), 0);
    // A line break would split the value over two lines of the file, and '=' in a name would move
    // the point where name and value part. Both are refused, and the comparison below shows no
    // trace of them.
    EXPECT_EQ(RegistryWriteString(HV_REG_KEY_SUPPORT, "Bad", "two\nlines"), -1);
    EXPECT_EQ(RegistryWriteString(HV_REG_KEY_SUPPORT, "Bad=name", "x"), -1);
    EXPECT_EQ(ReadFileText(dir.registry),
              "; kept comment\n[Software\\Helvane\\Support]\nAPPDATAPATH=/srv/new\nOther:expand=%X%\n"
              "[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices]\nHelvaneSupportService=/opt/helvane/helvnd\n"
              "[New\\Key]\nName=v\n");
    struct stat st;
    ASSERT_EQ(stat(dir.registry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    EXPECT_EQ(RegistryDeleteValue(HV_REG_KEY_RUNSERVICES, "helvanesupportservice"), 0);
    EXPECT_EQ(RegistryDeleteValue(HV_REG_KEY_RUNSERVICES, "HelvaneSupportService"), kRegNotFound);
    EXPECT_EQ(RegistryReadValue(HV_REG_KEY_RUNSERVICES, "HelvaneSupportService", out, sizeof out, &type, &bytes),
              kRegNotFound);
    unsetenv("HELVN_REGISTRY");
}

TEST(RegistryFile, WriteCreatesFolderAndFile)
{
    ShellTestFolder dir;
    // Three folder levels are missing here: new, etc and helvane.
    std::string path = dir.root + "/new/etc/helvane/registry.ini";
    setenv("HELVN_REGISTRY", path.c_str(), 1);
    EXPECT_EQ(RegistryWriteString(HV_REG_KEY_SUPPORT, "AppDataPath", "/x"), 0);
    EXPECT_EQ(ReadFileText(path), "[Software\\Helvane\\Support]\nAppDataPath=/x\n");
    unsetenv("HELVN_REGISTRY");
}

}  // namespace
