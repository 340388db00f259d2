// hv_slapd_server.cpp - the test slapd: configuration file, offline seeding,
// a foreground start through execve and a stop by PID.
#include "tests/support/hv_slapd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/hv_loopback_address.h"

extern char** environ;

namespace hvtest {

namespace {

const char kSlapd[] = "/usr/sbin/slapd";
const char kSlapadd[] = "/usr/sbin/slapadd";

pid_t Spawn(const std::vector<std::string>& args, const std::string& logFile)
{
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    return pid;
}

bool Accepts(const std::string& address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

void RemoveTree(const std::string& path)
{
    if (path.empty()) return;
    pid_t pid = Spawn({"/bin/rm", "-rf", path}, "/dev/null");
    int status;
    if (pid > 0) waitpid(pid, &status, 0);
}

}  // namespace

bool SlapdAvailable()
{
    return access(kSlapd, X_OK) == 0 && access(kSlapadd, X_OK) == 0;
}

SlapdServer::SlapdServer()
{
    char path[] = "/tmp/hv-slapd-XXXXXX";
    if (mkdtemp(path)) folder_ = path;
}

SlapdServer::~SlapdServer()
{
    Stop();
    RemoveTree(folder_);
}

std::string SlapdServer::Log() const
{
    std::ifstream in(folder_ + "/slapd.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool SlapdServer::Start(const SlapdOptions& options, std::string* error)
{
    Stop();
    if (folder_.empty()) return *error = "no temporary folder", false;
    address_ = options.address.empty() ? PickLoopbackAddress({389, 636}) : options.address;
    if (address_.empty()) return *error = "no free 127.0.0.N for 389 and 636", false;
    std::string db = folder_ + "/db";
    RemoveTree(db);
    mkdir(db.c_str(), 0700);
    std::string conf = folder_ + "/slapd.conf";
    {
        std::ofstream c(conf);
        c << "include /etc/ldap/schema/core.schema\n"
          << "include /etc/ldap/schema/cosine.schema\n"
          << "include /etc/ldap/schema/inetorgperson.schema\n"
          << "pidfile " << folder_ << "/slapd.pid\n"
          << "modulepath /usr/lib/ldap\nmoduleload back_mdb\n";
        if (!options.certFile.empty())
            c << "TLSCertificateFile " << options.certFile << "\nTLSCertificateKeyFile " << options.keyFile << "\n";
        c << "database mdb\nmaxsize 10485760\nsuffix \"" << options.suffix << "\"\nrootdn \"cn=admin," << options.suffix
          << "\"\ndirectory " << db << "\n";
    }
    std::string ldif = folder_ + "/seed.ldif";
    std::string top = options.suffix.substr(3, options.suffix.find(',') - 3);
    std::ofstream(ldif) << "dn: " << options.suffix << "\nobjectClass: dcObject\nobjectClass: organization\ndc: " << top
                        << "\no: test\n\n"
                        << options.ldif;
    std::string log = folder_ + "/slapd.log";
    pid_t add = Spawn({kSlapadd, "-f", conf, "-l", ldif}, log);
    int status = 0;
    if (add <= 0 || waitpid(add, &status, 0) != add || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return *error = "slapadd failed: " + Log(), false;
    std::string urls = "ldap://" + address_ + ":389/";
    if (!options.certFile.empty()) urls += " ldaps://" + address_ + ":636/";
    pid_ = Spawn({kSlapd, "-f", conf, "-h", urls, "-d", "0"}, log);
    for (int i = 0; i < 500; ++i) {
        if (Accepts(address_, 389) && (options.certFile.empty() || Accepts(address_, 636))) return true;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return *error = "slapd ended: " + Log(), false;
        }
        usleep(20000);
    }
    return *error = "slapd did not listen: " + Log(), false;
}

void SlapdServer::Stop()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 250; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace hvtest
