// test_service_program.cpp - the service program path read back from a unit
// file in a temporary unit folder.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "guisource/panelcore/hv_service_program.h"
#include "platform/hv_files.h"

namespace {

TEST(ServiceProgram, UnitExecStartComesBackExact)
{
    char folder[] = "/tmp/hv_unit_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    setenv("HELVN_UNITDIR", folder, 1);
    setenv("HELVN_SERVICE_MANAGER", "none", 1);
    char path[3072];
    EXPECT_EQ(ReadServiceProgramPath(path, sizeof path), 0);
    EXPECT_STREQ(path, "");

    std::string unit = std::string(folder) + "/HelvaneSupportService.service";
    const char* text = "[Service]\nType=notify\nExecStart=\"/opt/my apps/he\\\"lv 100%%/$$x\\\\helvnd\" -x\n";
    FILE* f = fopen(unit.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
    EXPECT_EQ(ReadServiceProgramPath(path, sizeof path), 1);
    EXPECT_STREQ(path, "/opt/my apps/he\"lv 100%/$x\\helvnd");
    int32_t installed = 9;
    EXPECT_EQ(LocateServiceProgram(path, sizeof path, &installed), 1);
    EXPECT_EQ(installed, 1);
    remove(unit.c_str());

    // No unit: helvnd beside the running program, and there is none beside the test.
    EXPECT_EQ(LocateServiceProgram(path, sizeof path, &installed), 0);
    EXPECT_EQ(installed, 0);
    EXPECT_STREQ(path, "");
    rmdir(folder);
}

}  // namespace
