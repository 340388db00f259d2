// A real start of helvnd with dbtype 3 where no SQL Server listens: the
// database step fails three times, 5 s apart, and the service stops with exit
// code 1 without starting anything further.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_web_test_client.h"

namespace {

size_t Count(const std::string& text, const std::string& piece)
{
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST(MssqlStart, ClosedLoopbackPortStopsAfterThreeAttemptsWithExitOne)
{
    hvtest::DbuTestFolder root;
    ASSERT_FALSE(root.Path().empty());
    hvtest::HelvndProcess proc(root.Path());
    ASSERT_EQ(0, mkdir(proc.Data().c_str(), 0700));
    int closedPort = hvtest::FreeLoopbackPort();  // bound and released: nobody listens there
    std::ofstream(proc.Data() + "/helvnd.cnf", std::ios::binary)
        << hvtest::CnfLines({"dbtype = 3", "dbaddr = 127.0.0.1", "dbport = " + std::to_string(closedPort),
                             "dbuser = helvane", "dbname = helvane_support", "httpisen = 1",
                             "httpport = " + std::to_string(hvtest::FreeLoopbackPort()), "httpsisen = 0"});
    ASSERT_TRUE(proc.Start(HELVND_PATH, {"-console"}));
    EXPECT_EQ(1, proc.Wait(60000));
    std::string log = hvtest::SlurpFile(proc.LogPath());
    EXPECT_EQ(3u, Count(log, "[FAIL] Failed to access support server database"));
    EXPECT_NE(std::string::npos, log.find("Database startup step failed (attempt 2 of 3) - retrying in 5 s"));
    EXPECT_NE(std::string::npos,
              log.find("[FAIL] Database startup failed after 3 attempts - the service stops (exit code 1)"));
    EXPECT_EQ(std::string::npos, log.find("Successfully started Web interface"));
}

}  // namespace
