// hv_dovecot_server.cpp - private Dovecot test server. Dovecot runs as root
// from its own configuration; it refuses uid 0 for mail users, so the mailbox
// belongs to nobody (65534) and every folder above it is searchable (0755).
#include "tests/support/hv_dovecot_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_mariadb_server.h"
#include "tests/support/hv_server_process.h"
#include "tests/support/hv_shell_process.h"

// Builds a disposable Dovecot instance under one temporary folder and inspects its mail by reading
// the maildir directly, not through IMAP or POP3. Start creates the folders and the configuration,
// launches the process and waits until its ports answer. Stop ends the process but leaves the
// files, so log and mail stay readable until the destructor removes the tree. Deliver and the
// counting methods share maildir_, which Start sets, so they need a started server. LiveFiles is
// the common filter beneath LiveUids and LiveMessageIds.
extern char** environ;

namespace hvtest {
namespace {

// The userdb line of the configuration repeats these numbers as text. Change both together, or the
// mail processes run under a uid that cannot open the maildir.
const uid_t kMailUid = 65534;
const gid_t kMailGid = 65534;

bool Accepts(const std::string& address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

std::string RandomToken()
{
    char buf[17];
    unsigned char b[8] = {0};
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (read(fd, b, sizeof b) != static_cast<ssize_t>(sizeof b)) memset(b, 7, sizeof b);
        close(fd);
    }
    for (int i = 0; i < 8; i++) snprintf(buf + 2 * i, 3, "%02x", b[i]);
    return buf;
}

// Skipping names with a leading dot drops "." and ".." along with hidden files. A folder that
// cannot be opened counts as 0, like an empty one.
int CountFiles(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    int n = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

}  // namespace

// Asks for root as well as the program, because Start listens on ports below 1024 and gives
// folders to another uid.
bool DovecotAvailable()
{
    return !FindProgram("dovecot").empty() && geteuid() == 0;
}

DovecotServer::DovecotServer() = default;

DovecotServer::~DovecotServer()
{
    Stop();
    // Mail processes of the stopped server may still be writing their last
    // index files for a moment; try again until the folder is gone.
    for (int attempt = 0; !folder_.empty() && attempt < 50; attempt++) {
        // Either result ends the loop: RemoveTree reports 0, or the path no longer exists. With 50
        // attempts and 50 ms pauses it waits about 2.5 s at most between tries.
        if (RemoveTree(folder_) == 0 || access(folder_.c_str(), F_OK) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool DovecotServer::Start(const DovecotOptions& options, std::string* error)
{
    std::string dovecot = FindProgram("dovecot");
    if (dovecot.empty()) {
        *error = "dovecot is not installed";
        return false;
    }
    char pattern[] = "/tmp/hv_dovecot_XXXXXX";
    if (!mkdtemp(pattern)) {
        *error = "mkdtemp failed";
        return false;
    }
    // From here on the destructor knows the folder, so the failure returns below leave the cleanup
    // to it.
    folder_ = pattern;
    // mkdtemp creates the folder with mode 0700, which would keep uid 65534 from reaching its
    // maildir.
    chmod(folder_.c_str(), 0755);
    address_ = options.address.empty() ? PickLoopbackAddress({143, 993, 110, 995}) : options.address;
    if (address_.empty()) {
        *error = "no loopback address with free mail ports";
        return false;
    }
    password_ = "pw-" + RandomToken();
    for (const char* sub : {"/run", "/state", "/home", "/mail"}) mkdir((folder_ + sub).c_str(), 0755);
    maildir_ = folder_ + "/mail/" + user_;
    // The maildir itself comes first because mkdir does not create missing parents.
    for (std::string d : {maildir_, maildir_ + "/cur", maildir_ + "/new", maildir_ + "/tmp"}) {
        mkdir(d.c_str(), 0700);
        if (chown(d.c_str(), kMailUid, kMailGid) != 0) {
            *error = "chown of the maildir failed";
            return false;
        }
    }
    std::string home = folder_ + "/home/" + user_;
    mkdir(home.c_str(), 0700);
    if (chown(home.c_str(), kMailUid, kMailGid) != 0) {
        *error = "chown of the home folder failed";
        return false;
    }
    // {PLAIN} tells Dovecot that the password is stored as it is. The fields after it stay empty
    // because the static userdb supplies uid, gid and home.
    WriteFileText(folder_ + "/passwd", user_ + ":{PLAIN}" + password_ + "::::::\n", 0644);

    std::string conf;
    conf += "base_dir = " + folder_ + "/run\n";
    conf += "state_dir = " + folder_ + "/state\n";
    conf += "log_path = " + folder_ + "/dovecot.log\n";
    conf += "info_log_path = " + folder_ + "/dovecot.log\n";
    conf += "listen = " + address_ + "\n";
    conf += "protocols = imap pop3\n";
    conf += "default_internal_user = dovecot\ndefault_login_user = dovenull\n";
    // Without disable_plaintext_auth = no, Dovecot could refuse password logins on the unencrypted
    // ports.
    conf += "disable_plaintext_auth = no\nauth_mechanisms = plain login\nauth_verbose = yes\n";
    // Dovecot normally holds back its answer to a failed login, which would slow down tests of
    // wrong passwords.
    conf += "auth_failure_delay = 0\n";
    conf += "auth_verbose_passwords = no\nlogin_log_format_elements = user=<%u> method=%m rip=%r lip=%l %c\n";
    conf += "passdb {\n  driver = passwd-file\n  args = username_format=%u " + folder_ + "/passwd\n}\n";
    // %u expands to the full user name, so for hvuser the path ends in /home/hvuser, the folder
    // made above.
    conf += "userdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" + folder_ + "/home/%u\n}\n";
    conf += "mail_location = maildir:" + folder_ + "/mail/%u\n";
    conf += "pop3_uidl_format = %08Xu%08Xv\n";
    if (options.tls) {
        // The leading < makes Dovecot read the value from the named file instead of taking the
        // path as the value.
        conf += "ssl = yes\nssl_cert = <" + options.certFile + "\nssl_key = <" + options.keyFile + "\n";
        conf += "ssl_min_protocol = TLSv1.2\n";
        conf += "service imap-login {\n  inet_listener imap {\n    port = 143\n  }\n"
                "  inet_listener imaps {\n    port = 993\n    ssl = yes\n  }\n}\n";
        conf += "service pop3-login {\n  inet_listener pop3 {\n    port = 110\n  }\n"
                "  inet_listener pop3s {\n    port = 995\n    ssl = yes\n  }\n}\n";
    } else {
        conf += "ssl = no\n";
        // Port 0 switches a listener off, so imaps here and pop3s below do not open their default
        // ports.
        conf += "service imap-login {\n  inet_listener imap {\n    port = 143\n  }\n"
                "  inet_listener imaps {\n    port = 0\n  }\n}\n";
        conf += "service pop3-login {\n  inet_listener pop3 {\n    port = 110\n  }\n"
                "  inet_listener pop3s {\n    port = 0\n  }\n}\n";
    }
    // Dovecot merges a repeated service block into the earlier one, so the listeners set above
    // remain. Only the IMAP services are changed; POP3 keeps its defaults.
    if (options.reuseProcesses)
        conf += "service imap-login {\n  service_count = 0\n  process_min_avail = 1\n}\n"
                "service imap {\n  service_count = 0\n  process_min_avail = 1\n}\n";
    std::string confPath = folder_ + "/dovecot.conf";
    WriteFileText(confPath, conf, 0644);

    // A test program that dies without cleaning up takes its server with it.
    pid_ = StartServerProcess({dovecot, "-F", "-c", confPath}, folder_ + "/start.log", SIGTERM);
    // -F keeps Dovecot in the foreground, so pid_ is the master process itself and not a launcher
    // that has already ended.
    if (pid_ < 0) {
        *error = "fork failed";
        return false;
    }
    // Each expected port must answer before the server counts as ready. Without TLS, 993 and 995
    // are left out, as waiting for them would run into the timeout.
    ServerStart started = WaitServerReady(&pid_, 30, [&] {
        return Accepts(address_, 143) && Accepts(address_, 110) &&
               (!options.tls || (Accepts(address_, 993) && Accepts(address_, 995)));
    });
    if (started == ServerStart::kReady) return true;
    if (started == ServerStart::kExited) {
        *error = "dovecot exited during start: " + ReadFileText(folder_ + "/start.log") + Log();
        return false;
    }
    // After a timeout the process may still be running, so it is ended here; the folder stays for
    // the destructor.
    Stop();
    *error = "dovecot did not listen within 30 s";
    return false;
}

void DovecotServer::Stop()
{
    StopServerProcess(&pid_, SIGTERM, 20);
}

// Follows the maildir convention: the whole message is written under tmp and then renamed into
// new, so a session scanning new never meets half a message.
bool DovecotServer::Deliver(const std::string& message)
{
    char name[128];
    // The counter keeps names apart within one second: the first two messages of a server contain
    // .M0P and .M1P.
    snprintf(name, sizeof name, "%lld.M%uP%d.hvtest", static_cast<long long>(time(nullptr)), delivered_++,
             static_cast<int>(getpid()));
    std::string tmp = maildir_ + "/tmp/" + name;
    std::string final = maildir_ + "/new/" + name;
    WriteFileText(tmp, message, 0600);
    // The owner changes before the rename, because mode 0600 would stop the mail processes from
    // reading a file they already see in new.
    if (chown(tmp.c_str(), kMailUid, kMailGid) != 0) return false;
    return rename(tmp.c_str(), final.c_str()) == 0;
}

int DovecotServer::MessageCount() const
{
    return CountFiles(maildir_ + "/new") + CountFiles(maildir_ + "/cur");
}

int DovecotServer::CurCount() const
{
    return CountFiles(maildir_ + "/cur");
}

// Looks in cur alone, since that is where maildir names carry flags.
int DovecotServer::SeenCount() const
{
    int seen = 0;
    DIR* d = opendir((maildir_ + "/cur").c_str());
    if (!d) return 0;
    while (struct dirent* e = readdir(d)) {
        const char* info = strstr(e->d_name, ":2,");
        // The search starts after ":2,", so letters of the base name are not taken for flags:
        // "a.hvtest:2,FS" counts, "S.hvtest:2,F" does not.
        if (info && strchr(info + 3, 'S')) seen++;
    }
    closedir(d);
    return seen;
}

std::vector<std::string> DovecotServer::LiveFiles() const
{
    std::vector<std::string> files;
    for (const char* sub : {"new/", "cur/"}) {
        DIR* d = opendir((maildir_ + "/" + sub).c_str());
        if (!d) continue;
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const char* info = strstr(e->d_name, ":2,");
            // T is the maildir letter for a trashed message, which is how \Deleted shows in a file
            // name.
            if (info && strchr(info + 3, 'T')) continue;
            // The folder stays in the result, as in "new/1.M0P9.hvtest": LiveMessageIds opens the
            // file by it, and LiveUids cuts it off again.
            files.push_back(sub + std::string(e->d_name));
        }
        closedir(d);
    }
    return files;
}

// Joins the server's UID list with the files that are really there, so list entries whose file is
// gone drop out.
std::set<unsigned> DovecotServer::LiveUids(int* unnumbered) const
{
    // dovecot-uidlist: a header line, then "<uid> [<extension>...] :<file name>"
    // per message; a file is named by its base, the part before ":2,<flags>".
    std::map<std::string, unsigned> uids;
    std::istringstream list(ReadFileText(maildir_ + "/dovecot-uidlist"));
    std::string line;
    std::getline(list, line);
    while (std::getline(list, line)) {
        size_t colon = line.find(" :");
        if (colon == std::string::npos) continue;
        std::string name = line.substr(colon + 2);
        // strtoul stops at the first character after the digits: "7 W512 :1.M0P9.hvtest:2,S"
        // stores 7 under "1.M0P9.hvtest".
        uids[name.substr(0, name.find(':'))] = static_cast<unsigned>(strtoul(line.c_str(), nullptr, 10));
    }
    std::set<unsigned> live;
    *unnumbered = 0;
    for (const std::string& file : LiveFiles()) {
        const std::string name = file.substr(file.find('/') + 1);
        // A name without ":2," gives npos, and substr then keeps it whole, so files in new are
        // looked up the same way.
        auto found = uids.find(name.substr(0, name.find(":2,")));
        if (found == uids.end())
            ++*unnumbered;
        else
            live.insert(found->second);
    }
    return live;
}

// Messages that share an id appear once in the set, and a message without the header adds nothing,
// so its size can be below the number of live files.
std::set<std::string> DovecotServer::LiveMessageIds() const
{
    std::set<std::string> ids;
    for (const std::string& file : LiveFiles()) {
        std::istringstream text(ReadFileText(maildir_ + "/" + file));
        std::string line;
        // The empty line that ends the headers stops the search, so a Message-ID quoted in the
        // body is not picked up. With CRLF ends that line is a lone "\r".
        while (std::getline(text, line) && line != "" && line != "\r") {
            if (strncasecmp(line.c_str(), "Message-ID:", 11) != 0) continue;
            // Without a "<" the second search starts at npos and finds nothing. For "Message-ID:
            // <a@b>" open is 12 and close is 16, which leaves the 3 characters a@b.
            size_t open = line.find('<'), close = line.find('>', open);
            if (open != std::string::npos && close != std::string::npos)
                ids.insert(line.substr(open + 1, close - open - 1));
            break;
        }
    }
    return ids;
}

std::string DovecotServer::Log() const
{
    return ReadFileText(folder_ + "/dovecot.log");
}

}  // namespace hvtest
