// helvnd -console on MariaDB (dbtype 2) with a sealed dbpass written by the
// configuration code: a wrong password ends the run after three attempts with
// exit code 1. The first and second start run on both back ends with the
// other database start tests (tests/app).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/hv_config_file.h"
#include "core/hv_service_config.h"
#include "tests/support/hv_mariadb_server.h"
#include "tests/support/hv_shell_process.h"

namespace {

const char* kLoaded = "Successfully loaded configuration from support server database";

unsigned FreePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    unsigned port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

void Assign(TextBuffer* t, const std::string& s)
{
    t->Assign(s.data(), static_cast<int32_t>(s.size()));
}

// helvnd.cnf for the test database, written (sealed) by the configuration code.
void WriteConfig(const ShellTestFolder& folder, const hvtest::MariaDbSettings& s, const std::string& password)
{
    folder.ApplyToThisProcess();
    ServiceConfig config;
    config.Init();
    config.dbtype = 2;
    Assign(&config.dbaddr, s.host);
    config.dbport = s.port;
    Assign(&config.dbuser, s.user);
    Assign(&config.dbpass, password);
    Assign(&config.dbname, s.database);
    config.httpisen = 1;
    config.httpport = FreePort();
    config.httpsisen = 0;
    Assign(&config.cnfpath, folder.data + "/helvnd.cnf");
    mkdir(folder.data.c_str(), 0700);
    int saved = SaveConfigFile(&config);
    config.Release();
    ASSERT_EQ(saved, 0);
    std::string written = ReadFileText(folder.data + "/helvnd.cnf");
    EXPECT_EQ(written.find(password), std::string::npos) << "dbpass must be stored sealed";
}

std::string Log(const ShellTestFolder& folder)
{
    return ReadFileText(folder.data + "/logs/helvnd.log");
}

// One console run: waits for the configuration load, then stops it like
// another process would. Returns the exit code.
int RunUntilLoaded(const ShellTestFolder& folder, std::string* output)
{
    size_t logBefore = Log(folder).size();  // the log file is shared by the runs
    ChildProcess child = StartProgram(HELVND_PATH, {HELVND_PATH, "-console"}, folder.Environment());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int code = -1;
    while (std::chrono::steady_clock::now() < deadline) {
        code = WaitForExit(&child, 50);
        if (code != -1) break;
        if (Log(folder).find(kLoaded, logBefore) != std::string::npos) {
            kill(child.pid, SIGTERM);
            code = WaitForExit(&child, 60000);
            break;
        }
    }
    if (code == -1) KillChild(&child);
    *output = child.output;
    return code;
}

TEST(MySQLServiceStart, WrongPasswordEndsTheRunAfterThreeAttempts)
{
    HV_SHARED_MARIADB_OR_SKIP(s);
    ShellTestFolder folder;
    WriteConfig(folder, *s, "not-the-password");
    std::string output;
    EXPECT_EQ(RunUntilLoaded(folder, &output), 1) << output;
    std::string log = Log(folder);
    EXPECT_NE(log.find("Database startup failed after 3 attempts - the service stops (exit code 1)"), std::string::npos)
        << log;
    EXPECT_EQ(log.find(kLoaded), std::string::npos);
}

}  // namespace
