// The search service in the run sequence: helvnd -console on a fresh data
// folder opens both indexes (the ticket index to be built, the knowledge-base
// index built from the seeded article), reports search as available, holds
// hvsearch.lock while it runs and removes it at stop, where the proven
// knowledge-base index keeps its record for the next start.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_web_test_client.h"

namespace {

const char kStarted[] = "Successfully started Web interface";

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(SearchStart, HelvndOpensTheIndexesAndLetsGoOfTheLock)
{
    hvtest::WebTempDir dir;
    hvtest::HelvndProcess proc(dir.Path());
    mkdir(proc.Data().c_str(), 0700);
    mkdir((dir.Path() + "/run").c_str(), 0700);
    setenv("HELVN_RUNDIR", (dir.Path() + "/run").c_str(), 1);
    int port = hvtest::FreeLoopbackPort();
    std::ofstream(proc.Data() + "/helvnd.cnf", std::ios::binary)
        << hvtest::CnfLines({"httpisen = 1", "httpport = " + std::to_string(port), "httpsisen = 0"});

    ASSERT_TRUE(proc.Start(HELVND_PATH, {"-console"}));
    ASSERT_TRUE(proc.WaitForText(proc.LogPath(), kStarted)) << hvtest::SlurpFile(proc.Output());
    std::string log = hvtest::SlurpFile(proc.LogPath());
    EXPECT_NE(std::string::npos, log.find("Search index ready")) << log;
    EXPECT_NE(std::string::npos, log.find("Search: the ticket index is being built from the database in the "
                                          "background - agent search is available when it finishes"));
    EXPECT_TRUE(Exists(proc.Data() + "/hvsearch.lock"));
    EXPECT_TRUE(Exists(proc.Data() + "/hvtindex/hvhwm"));
    EXPECT_NE(std::string::npos, hvtest::SlurpFile(proc.Output())
                                     .find("Search: built kb index with 1 article "
                                           "documents"));
    EXPECT_EQ(0, proc.Stop());
    EXPECT_FALSE(Exists(proc.Data() + "/hvsearch.lock"));
    EXPECT_TRUE(Exists(proc.Data() + "/hvkbindex/hvkbsync"));

    // The next start trusts the proven index and still reports search.
    unlink(proc.LogPath().c_str());
    ASSERT_TRUE(proc.Start(HELVND_PATH, {"-console"}));
    ASSERT_TRUE(proc.WaitForText(proc.LogPath(), kStarted)) << hvtest::SlurpFile(proc.Output());
    log = hvtest::SlurpFile(proc.LogPath());
    EXPECT_NE(std::string::npos, log.find("Search index ready"));
    EXPECT_EQ(std::string::npos, log.find("knowledge-base index does not match"));
    EXPECT_EQ(0, proc.Stop());
    unsetenv("HELVN_RUNDIR");
}

}  // namespace
