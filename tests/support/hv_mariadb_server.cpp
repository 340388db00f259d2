// Private MariaDB test server: install, start, stop by PID, root statements.
// Programs run through fork + execve with argument vectors; no shell is used.
#include "tests/support/hv_mariadb_server.h"

#include "tests/support/hv_free_port.h"
#include "tests/support/hv_server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace hvtest {
namespace {

std::string RandomHex(size_t bytes)
{
    std::string out;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes; ++i) {
        unsigned char b = 0;
        if (fd < 0 || read(fd, &b, 1) != 1) b = static_cast<unsigned char>(rand());
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    if (fd >= 0) close(fd);
    return out;
}

std::string CurrentUserName()
{
    struct passwd* pw = getpwuid(geteuid());
    return pw && pw->pw_name ? pw->pw_name : "root";
}

// A port claimed for this program (see hv_free_port.h): a server started
// again on the same port finds it still free.
unsigned PickFreePort()
{
    int port = FreeLoopbackPort();
    return port > 0 ? static_cast<unsigned>(port) : 0;
}

bool SocketAccepts(const std::string& path)
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(s);
    return ok;
}

std::vector<char*> Argv(std::vector<std::string>& args)
{
    std::vector<char*> v;
    for (auto& a : args) v.push_back(&a[0]);
    v.push_back(nullptr);
    return v;
}

// Runs a program to its end; its standard output and error go to *output.
int RunProgram(std::vector<std::string> args, std::string* output)
{
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    std::vector<char*> argv = Argv(args);
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && output) output->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int AdminSql(const std::string& socket, const std::string& sql, std::string* output)
{
    std::string client = FindProgram("mariadb");
    if (client.empty()) return -1;
    std::string local;
    int rc = RunProgram({client, "--no-defaults", "--protocol=socket", "--user=root", "--socket=" + socket, "--batch",
                         "--skip-column-names", "--execute=" + sql},
                        output ? output : &local);
    return rc;
}

std::string TempBase()
{
    // The socket path must stay below the 108-byte limit of sun_path.
    const char* t = getenv("TMPDIR");
    if (t && *t && strlen(t) < 60) return t;
    return "/tmp";
}

}  // namespace

namespace {

// Runs mariadb-install-db into datadir (with its own temporary folder).
bool InstallDataFolder(const std::string& install, const std::string& datadir, const std::string& tmpdir,
                       std::string* error)
{
    std::string out;
    // No host name is looked up: a root whose own name does not resolve (no
    // /etc/hosts) must still set the server up. The accounts are then made for
    // localhost and 127.0.0.1, not for the host's name. Where neither the
    // host's name nor localhost resolves (a bare container), only --force
    // lets the script go on; the tests connect to 127.0.0.1 anyway.
    int rc = RunProgram({install, "--no-defaults", "--user=" + CurrentUserName(), "--datadir=" + datadir,
                         "--auth-root-authentication-method=normal", "--skip-test-db", "--skip-name-resolve",
                         "--force", "--innodb-log-file-size=16M", "--tmpdir=" + tmpdir},
                        &out);
    if (rc != 0) {
        *error = "mariadb-install-db failed: " + out;
        return false;
    }
    return true;
}

// The installed data folder every private server starts from. Installing
// costs seconds of processor time and a suite starts a few hundred servers,
// so the first install on the machine is kept and later servers copy it. Its
// name carries the server program's size and time, so an upgraded package
// installs afresh. Made under a lock, in a folder of its own that is renamed
// into place only once complete.
std::string TemplateDataFolder(const std::string& install, std::string* error)
{
    struct stat st;
    std::string daemon = FindProgram("mariadbd");
    if (stat(daemon.c_str(), &st) != 0) {
        *error = "mariadbd is not installed";
        return std::string();
    }
    std::string base = TempBase() + "/hvmariadb-template-" + CurrentUserName() + "-" +
                       std::to_string((long long)st.st_size) + "-" + std::to_string((long long)st.st_mtime);
    std::string data = base + "/data";
    if (access(data.c_str(), F_OK) == 0) return data;
    int lock = open((base + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0) {
        *error = std::string("template lock: ") + strerror(errno);
        return std::string();
    }
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {}
    std::string result;
    if (access(data.c_str(), F_OK) == 0) {
        result = data;
    } else {
        std::string work = base + ".XXXXXX";
        if (!mkdtemp(&work[0])) {
            *error = std::string("mkdtemp: ") + strerror(errno);
        } else {
            mkdir((work + "/tmp").c_str(), 0700);
            std::string rm = FindProgram("rm");
            if (InstallDataFolder(install, work + "/data", work + "/tmp", error)) {
                // A folder left by a run that died before its rename is
                // never complete: it goes.
                if (!rm.empty()) RunProgram({rm, "-rf", "--one-file-system", base}, nullptr);
                if (rename(work.c_str(), base.c_str()) == 0)
                    result = data;
                else
                    *error = std::string("template rename: ") + strerror(errno);
            }
            if (result.empty() && !rm.empty()) RunProgram({rm, "-rf", "--one-file-system", work}, nullptr);
        }
    }
    close(lock);
    return result;
}

}  // namespace

std::string FindProgram(const char* name)
{
    std::vector<std::string> dirs;
    if (const char* path = getenv("PATH")) {
        std::string p = path;
        size_t start = 0;
        while (start <= p.size()) {
            size_t end = p.find(':', start);
            if (end == std::string::npos) end = p.size();
            if (end > start) dirs.push_back(p.substr(start, end - start));
            start = end + 1;
        }
    }
    dirs.push_back("/usr/sbin");
    dirs.push_back("/usr/bin");
    for (const auto& d : dirs) {
        std::string full = d + "/" + name;
        if (access(full.c_str(), X_OK) == 0) return full;
    }
    return std::string();
}

MariaDbServer::MariaDbServer() = default;

MariaDbServer::~MariaDbServer()
{
    StopServer();
    RemoveFolder();
}

void MariaDbServer::RemoveFolder()
{
    if (folder_.empty()) return;
    std::string rm = FindProgram("rm");
    if (!rm.empty()) RunProgram({rm, "-rf", "--one-file-system", folder_}, nullptr);
    folder_.clear();
}

bool MariaDbServer::Start(std::string* error)
{
    std::string install = FindProgram("mariadb-install-db");
    if (install.empty() || FindProgram("mariadbd").empty()) {
        *error = "mariadbd or mariadb-install-db is not installed";
        return false;
    }
    std::string tmpl = TempBase() + "/hvmariadb.XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
        *error = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    folder_ = tmpl;
    socket_ = folder_ + "/mysqld.sock";
    // A temporary folder of its own: servers installed side by side in one /tmp
    // collide on their temporary table names.
    mkdir((folder_ + "/tmp").c_str(), 0700);
    std::string out;
    std::string templateData = TemplateDataFolder(install, error);
    if (templateData.empty()) return false;
    std::string cp = FindProgram("cp");
    if (cp.empty() || RunProgram({cp, "-a", templateData, folder_ + "/data"}, &out) != 0) {
        *error = "copying the installed data folder failed: " + out;
        return false;
    }
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        settings_.port = PickFreePort();
        started = Launch(error);
    }
    if (!started) return false;
    settings_.host = "127.0.0.1";
    settings_.user = "hvtest";
    settings_.password = RandomHex(12);
    settings_.database = "hvtest";
    std::string sql = "DROP USER IF EXISTS 'root'@'127.0.0.1', 'root'@'::1';"
                      "CREATE DATABASE hvtest;"
                      "CREATE USER 'hvtest'@'127.0.0.1' IDENTIFIED BY '" +
                      settings_.password +
                      "';"
                      "GRANT ALL ON hvtest.* TO 'hvtest'@'127.0.0.1';";
    out.clear();
    if (RunAdminSql(sql, &out) != 0) {
        *error = "creating the test database failed: " + out;
        return false;
    }
    return true;
}

bool MariaDbServer::StartServer(std::string* error)
{
    if (pid_ > 0) return true;
    if (folder_.empty()) {
        *error = "the server was never set up";
        return false;
    }
    return Launch(error);
}

bool MariaDbServer::Launch(std::string* error)
{
    std::string daemon = FindProgram("mariadbd");
    std::vector<std::string> args = {daemon,
                                     "--no-defaults",
                                     "--user=" + CurrentUserName(),
                                     "--datadir=" + folder_ + "/data",
                                     "--socket=" + socket_,
                                     "--port=" + std::to_string(settings_.port),
                                     "--bind-address=127.0.0.1",
                                     "--pid-file=" + folder_ + "/mysqld.pid",
                                     "--log-error=" + folder_ + "/error.log",
                                     "--tmpdir=" + folder_ + "/tmp",
                                     "--skip-log-bin",
                                     "--skip-name-resolve",
                                     "--innodb-buffer-pool-size=64M",
                                     "--innodb-log-file-size=16M",
                                     "--innodb-flush-log-at-trx-commit=2",
                                     "--max-allowed-packet=64M",
                                     "--max-connections=500"};
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    // A test program that dies without cleaning up takes its server with it;
    // the server writes its own error log.
    pid_ = StartServerProcess(args, "", SIGKILL);
    if (pid_ < 0) {
        *error = std::string("fork: ") + strerror(errno);
        return false;
    }
    ServerStart started = WaitServerReady(&pid_, 60, [&] { return SocketAccepts(socket_); });
    if (started == ServerStart::kReady) return true;
    if (started == ServerStart::kExited) {
        *error = "mariadbd exited during start; see " + folder_ + "/error.log";
        return false;
    }
    StopServer();
    *error = "mariadbd did not become ready within 60 s";
    return false;
}

bool MariaDbServer::StopServer()
{
    StopServerProcess(&pid_, SIGTERM, 30);
    return true;
}

int MariaDbServer::RunAdminSql(const std::string& sql, std::string* output) const
{
    if (pid_ <= 0) return -1;
    return AdminSql(socket_, sql, output);
}

bool MariaDbAvailable()
{
    if (getenv("HV_TEST_MARIADB_SOCKET") && getenv("HV_TEST_MARIADB_PORT")) return true;
    return !FindProgram("mariadbd").empty() && !FindProgram("mariadb-install-db").empty() &&
           !FindProgram("mariadb").empty();
}

namespace {

// The process's shared database: either our own server or a database and user
// of our own on a server named by the environment.
struct SharedDb {
    std::mutex mu;
    bool tried = false;
    std::string error;
    std::unique_ptr<MariaDbServer> own;
    std::string outsideSocket;
    MariaDbSettings settings;
    bool ready = false;

    // On a server named by the environment, the process's database and user
    // go, and so do the further ones its tests made under names that start
    // with them and "_" (a test that needs a second database or account
    // names it that way): the server outlives the process.
    ~SharedDb()
    {
        if (ready && !outsideSocket.empty()) {
            const std::string db = settings.database + "_", user = settings.user + "_";
            std::string more;
            int rc = AdminSql(
                outsideSocket,
                "DROP DATABASE IF EXISTS " + settings.database + "; DROP USER IF EXISTS '" + settings.user +
                    "'@'%'; SELECT CONCAT('DROP DATABASE IF EXISTS `', SCHEMA_NAME, '`;') FROM "
                    "INFORMATION_SCHEMA.SCHEMATA WHERE LEFT(SCHEMA_NAME, " +
                    std::to_string(db.size()) + ") = '" + db +
                    "' UNION ALL SELECT CONCAT('DROP USER IF EXISTS ', QUOTE(User), '@', QUOTE(Host), ';') FROM "
                    "mysql.user WHERE LEFT(User, " +
                    std::to_string(user.size()) + ") = '" + user + "';",
                &more);
            if (rc == 0 && !more.empty()) AdminSql(outsideSocket, more, nullptr);
        }
        own.reset();
    }
};

SharedDb& Shared()
{
    static SharedDb db;
    return db;
}

}  // namespace

const MariaDbSettings* SharedMariaDb(std::string* error)
{
    SharedDb& db = Shared();
    std::lock_guard<std::mutex> guard(db.mu);
    if (!db.tried) {
        db.tried = true;
        const char* sock = getenv("HV_TEST_MARIADB_SOCKET");
        const char* port = getenv("HV_TEST_MARIADB_PORT");
        if (sock && *sock && port && *port) {
            db.outsideSocket = sock;
            db.settings.host = "127.0.0.1";
            db.settings.port = static_cast<unsigned>(strtoul(port, nullptr, 10));
            std::string tag = std::to_string(getpid()) + "_" + RandomHex(4);
            db.settings.database = "hvtest_" + tag;
            db.settings.user = "hvt_" + tag;
            db.settings.password = RandomHex(12);
            std::string out;
            int rc = AdminSql(sock,
                              "CREATE DATABASE " + db.settings.database + "; CREATE USER '" + db.settings.user +
                                  "'@'%' IDENTIFIED BY '" + db.settings.password + "'; GRANT ALL ON " +
                                  db.settings.database + ".* TO '" + db.settings.user + "'@'%';",
                              &out);
            if (rc == 0)
                db.ready = true;
            else
                db.error = "creating the test database on the outside server failed: " + out;
        } else {
            db.own.reset(new MariaDbServer());
            if (db.own->Start(&db.error)) {
                db.settings = db.own->Settings();
                db.ready = true;
            }
        }
    }
    if (!db.ready) {
        if (error) *error = db.error;
        return nullptr;
    }
    return &db.settings;
}

int SharedMariaDbAdminSql(const std::string& sql, std::string* output)
{
    SharedDb& db = Shared();
    std::lock_guard<std::mutex> guard(db.mu);
    if (!db.ready) return -1;
    if (!db.outsideSocket.empty()) return AdminSql(db.outsideSocket, sql, output);
    return db.own->RunAdminSql(sql, output);
}

}  // namespace hvtest
