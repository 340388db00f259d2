// A private MariaDB server for tests: its own data folder, socket and port in a
// temporary folder, listening on 127.0.0.1 only, with one database and one user
// with a password. Started with mariadb-install-db and mariadbd through execve,
// stopped by PID. Test programs share one server per process through
// SharedMariaDb(); a test that needs to stop and restart the server makes its own
// MariaDbServer.
//
// When the environment names a running server (HV_TEST_MARIADB_SOCKET with the
// root socket and HV_TEST_MARIADB_PORT with its TCP port), SharedMariaDb() uses
// it instead and makes a database and user of its own for this process, so that
// test programs running side by side never see each other's tables. A test
// that needs a further database or account names it after these (the
// settings' name, "_" and a suffix), so that it is the process's own too; it
// is dropped with them at exit. Such a test waits for, counts or ends only
// the sessions of its own user or database: the server is shared with other
// test programs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hvtest {

// What a client needs to reach the test database over loopback TCP.
struct MariaDbSettings {
    std::string host;  // always "127.0.0.1"
    unsigned port = 0;
    std::string user;
    std::string password;
    std::string database;
};

class MariaDbServer {
public:
    MariaDbServer();
    ~MariaDbServer();  // stops the server and removes its folder
    MariaDbServer(const MariaDbServer&) = delete;
    MariaDbServer& operator=(const MariaDbServer&) = delete;

    // An argument for mariadbd from the next start on (before Start: such as
    // "--server-id=2").
    void AddServerArgument(const std::string& argument) { extraArgs_.push_back(argument); }
    // Makes the folder, installs the system tables, starts the server and creates
    // the database and user. false with a reason in *error when any step fails.
    bool Start(std::string* error);
    // Stops the server by PID (SIGTERM, then SIGKILL after 30 s) and keeps its data.
    bool StopServer();
    // Starts the stopped server again on the same data folder and port.
    bool StartServer(std::string* error);
    bool IsRunning() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    const MariaDbSettings& Settings() const { return settings_; }
    const std::string& Folder() const { return folder_; }

    // Runs statements as the server's root user over the socket with the mariadb
    // client; the tab-separated result rows go to *output. Returns the client's
    // exit status (0 = success).
    int RunAdminSql(const std::string& sql, std::string* output) const;

private:
    bool Launch(std::string* error);
    void RemoveFolder();

    std::string folder_;
    std::string socket_;
    pid_t pid_ = -1;
    MariaDbSettings settings_;
    std::vector<std::string> extraArgs_;
};

// True when mariadbd and mariadb-install-db are installed (or an outside server
// is named in the environment).
bool MariaDbAvailable();

// The process's shared test database, started on first use and stopped by PID at
// process exit. Null with a reason in *error when it cannot be had.
const MariaDbSettings* SharedMariaDb(std::string* error);

// Root statements against the shared server (KILL, grants, checks); as
// MariaDbServer::RunAdminSql. -1 when there is no shared server.
int SharedMariaDbAdminSql(const std::string& sql, std::string* output);

// Full path of an installed program searched in PATH, /usr/sbin and /usr/bin;
// empty when none is found.
std::string FindProgram(const char* name);

}  // namespace hvtest

// Inside a TEST body: the shared settings, or a skip when no MariaDB is
// installed, or a failure when one is installed but would not start.
#define HV_SHARED_MARIADB_OR_SKIP(var)                                                                                 \
    const ::hvtest::MariaDbSettings* var = nullptr;                                                                    \
    do {                                                                                                               \
        if (!::hvtest::MariaDbAvailable()) GTEST_SKIP() << "mariadbd absent";                                          \
        std::string hv_mdb_error_;                                                                                     \
        var = ::hvtest::SharedMariaDb(&hv_mdb_error_);                                                                 \
        ASSERT_NE(var, nullptr) << hv_mdb_error_;                                                                      \
    } while (0)
