// hv_connection_flood.h - a client that holds many idle and slow-header
// connections open from one loopback address (as an attacker who reconnects
// whenever the server drops one), and the page probes of a client from another
// address. Shared by the connection-flood test and its benchmark.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/hv_attacker_thread.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_helvnd_process.h"

namespace hvtest {

inline double MonotonicSeconds()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// The exact time bounds of a flood test hold only on a machine that had
// cores to spare while the test ran: on an overloaded one (a loaded CI
// machine, a stress run) the visitor's own client and the attackers' threads
// wait for a core too. Whether it had them is judged afterwards from what the
// visitor's thread waited for a core meanwhile (/proc/thread-self/schedstat),
// not from a load figure before the test. The wide ceiling holds on every
// run of the release build: it is the slowest page seen in its loaded runs,
// with a wide margin, so that only a real regression passes it.
class MachineWatch {
public:
    static constexpr double kCeilingSeconds = 20.0;
    // The sanitizer and debug builds are several times slower. On a machine
    // running the whole sanitizer suite side by side (ten threads ready for
    // every core), a visitor's page during the slow-readers flood took up to
    // 90 s there: every web worker's statements go through the one database
    // connection, and a thread dump showed the flood's requests queued on its
    // lock, each getting a tenth of a core. There neither the exact bounds
    // nor the ceiling apply, and the rule is every page answered within the
    // probe's deadline, which is longer there.
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
    static constexpr bool kTimedBuild = false;
#else
    static constexpr bool kTimedBuild = true;
#endif
    static constexpr long kProbeDeadlineSeconds = kTimedBuild ? 120 : 300;
    // Starts watching the calling thread, the visitor's.
    MachineWatch() : start_(MonotonicSeconds()), waitStart_(CoreWaitSeconds()) {}
    double Waited() const
    {
        return CoreWaitSeconds() - waitStart_;
    }
    double Elapsed() const
    {
        return MonotonicSeconds() - start_;
    }
    // Whether the exact bounds apply: a build that is timed at all, and the
    // visitor waited for a core less than a fiftieth of the time.
    bool Calm() const
    {
        const bool timedBuild = kTimedBuild;
        double waited = Waited(), elapsed = Elapsed();
        bool calm = timedBuild && waited <= 0.02 * elapsed;
        printf("timing checks %s (the visitor waited %.3f s for a core in %.1f s%s)\n", calm ? "apply" : "not applied",
               waited, elapsed, timedBuild ? "" : ", sanitizer or debug build");
        fflush(stdout);
        return calm;
    }
    // The calling thread's time spent waiting for a core so far, in seconds.
    static double CoreWaitSeconds() { return SchedstatWaitSeconds("/proc/thread-self/schedstat"); }

    // Time the threads of a process spent waiting for a core so far, summed
    // over its threads, in seconds (0 when it cannot be read).
    static double ProcessCoreWaitSeconds(pid_t pid)
    {
        double total = 0;
        std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* dir = opendir(tasks.c_str());
        if (!dir) return 0;
        while (struct dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') total += SchedstatWaitSeconds(tasks + "/" + entry->d_name + "/schedstat");
        closedir(dir);
        return total;
    }

private:
    // The run-queue wait of a schedstat file (its second field), in seconds;
    // 0 when it cannot be read.
    static double SchedstatWaitSeconds(const std::string& path)
    {
        unsigned long long run = 0, wait = 0;
        FILE* f = fopen(path.c_str(), "r");
        if (!f) return 0;
        if (fscanf(f, "%llu %llu", &run, &wait) != 2) wait = 0;
        fclose(f);
        return (double)wait / 1e9;
    }

    double start_, waitStart_;
};

// Raises the soft descriptor limit to at least wanted (as far as the hard
// limit, or root, allows); the limit in force afterwards.
inline long EnsureDescriptorLimit(long wanted)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != RLIM_INFINITY && (long)limit.rlim_cur < wanted) {
        struct rlimit raised = limit;
        raised.rlim_cur = (rlim_t)wanted;
        if (raised.rlim_max != RLIM_INFINITY && (long)raised.rlim_max < wanted) raised.rlim_max = (rlim_t)wanted;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max != RLIM_INFINITY) {
            raised.rlim_cur = limit.rlim_max;
            raised.rlim_max = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &raised);
        }
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? wanted : (long)limit.rlim_cur;
}

// A non-blocking TCP connection from the address to 127.0.0.1:port (-1 on
// failure), with the given receive buffer when not 0, and when segment is not
// 0 segments of at most that many bytes each way, as on a real link (on
// loopback they are 64 KB, and the server's send buffer grows with them).
inline int ConnectFrom(const std::string& from, int port, int receiveBuffer = 0, int segment = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (segment > 0) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons((uint16_t)port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

// From one address: idle connections that never send a byte and slow ones
// that send a request line and then one header line every slowLineMs, spread
// over the given ports. Whatever the server closes or resets is opened again
// reconnectMs later, until Stop.
class ConnectionFlood : public AttackerThread {
public:
    struct Settings {
        std::string from;
        std::vector<int> idlePorts;  // one entry per idle connection
        std::vector<int> slowPorts;  // one entry per slow-header connection
        int reconnectMs = 250;
        int slowLineMs = 2000;
    };

    explicit ConnectionFlood(const Settings& settings) : settings_(settings) {}
    ~ConnectionFlood() { Stop(); }

    void Start()
    {
        StartLoop([this] { Run(); });
    }

private:
    struct Slot {
        int port = 0;
        bool slow = false;
        int fd = -1;
        double nextAction = 0;  // reconnect (closed) or next header line (slow)
        int lines = 0;
    };

    void Run()
    {
        std::vector<Slot> slots;
        for (int p : settings_.idlePorts) slots.push_back(Slot{p, false});
        for (int p : settings_.slowPorts) slots.push_back(Slot{p, true});
        std::vector<pollfd> polls;
        std::vector<size_t> owners;
        char sink[4096];
        while (!stop_) {
            double now = MonotonicSeconds();
            int open = 0;
            for (Slot& s : slots) {
                if (s.fd < 0 && now >= s.nextAction) {
                    s.fd = ConnectFrom(settings_.from, s.port);
                    s.lines = 0;
                    s.nextAction = now;
                    if (s.fd >= 0) opened_++;
                    if (s.fd < 0) s.nextAction = now + settings_.reconnectMs / 1000.0;
                }
                if (s.fd >= 0 && s.slow && now >= s.nextAction) {
                    std::string text = s.lines == 0 ? std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                                                    : "X-Slow-" + std::to_string(s.lines) + ": x\r\n";
                    (void)!send(s.fd, text.data(), text.size(), MSG_NOSIGNAL);
                    s.lines++;
                    s.nextAction = now + settings_.slowLineMs / 1000.0;
                }
                if (s.fd >= 0) ++open;
            }
            open_ = open;
            polls.clear();
            owners.clear();
            for (size_t i = 0; i < slots.size(); ++i) {
                if (slots[i].fd < 0) continue;
                polls.push_back(pollfd{slots[i].fd, POLLIN, 0});
                owners.push_back(i);
            }
            if (poll(polls.data(), polls.size(), 50) <= 0) continue;
            now = MonotonicSeconds();
            for (size_t k = 0; k < polls.size(); ++k) {
                if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Slot& s = slots[owners[k]];
                ssize_t n = recv(s.fd, sink, sizeof sink, MSG_DONTWAIT);
                if (n > 0) continue;  // an answer (408, 400): its end follows
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                close(s.fd);
                s.fd = -1;
                s.nextAction = now + settings_.reconnectMs / 1000.0;
                ended_++;
            }
        }
        for (Slot& s : slots)
            if (s.fd >= 0) close(s.fd);
        open_ = 0;
    }

    Settings settings_;
};

struct ProbeResult {
    long status = 0;  // 0: no answer
    int curlCode = -1;
    double seconds = 0;
    // When the connection was open, the TLS handshake done and the first
    // byte of the answer in, from the start (libcurl's own timings).
    double connected = 0, handshaken = 0, firstByte = 0;
    std::string error;  // libcurl's words when the transfer failed
};

inline size_t KeepOrDiscardBody(char* data, size_t size, size_t n, void* body)
{
    if (body) static_cast<std::string*>(body)->append(data, size * n);
    return size * n;
}

// GET <scheme>://127.0.0.1:<port><path> from the given local address, one
// request on a new connection, waiting at most timeoutSeconds; the page's
// body into *body when given.
inline ProbeResult ProbeFrom(const std::string& from, bool https, int port, const std::string& path,
                             long timeoutSeconds, std::string* body = nullptr)
{
    ProbeResult result;
    CURL* curl = curl_easy_init();
    if (!curl) return result;
    std::string url = std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
    std::string local = "host!" + from;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_INTERFACE, local.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, KeepOrDiscardBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    if (https) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    double start = MonotonicSeconds();
    result.curlCode = curl_easy_perform(curl);
    result.error = error;
    result.seconds = MonotonicSeconds() - start;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME, &result.connected);
    curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME, &result.handshaken);
    curl_easy_getinfo(curl, CURLINFO_STARTTRANSFER_TIME, &result.firstByte);
    curl_easy_cleanup(curl);
    return result;
}

// The program (helvnd) with -console, plain HTTP and HTTPS on the given ports
// and a SQLite database in folder; true once its web interface has started.
// With a launcher (a command and its arguments, as prlimit's), the program
// runs through it.
inline bool StartHelvndOnPorts(HelvndProcess* proc, const std::string& program, const std::string& folder, int http,
                               int https, const std::vector<std::string>& launcher = {})
{
    mkdir(proc->Data().c_str(), 0700);
    std::string cnf;
    for (const std::string& l :
         {std::string("httpisen = 1"), "httpport = " + std::to_string(http), std::string("httpsisen = 1"),
          "httpsport = " + std::to_string(https), std::string("[dbinfo]"), "dbpath = " + folder + "/hv.db"})
        cnf += CnfLines({l});
    std::ofstream(proc->Data() + "/helvnd.cnf", std::ios::binary) << cnf;
    std::vector<std::string> args(launcher.size() > 1 ? launcher.begin() + 1 : launcher.end(), launcher.end());
    if (!launcher.empty()) args.push_back(program);
    args.push_back("-console");
    return proc->Start(launcher.empty() ? program : launcher[0], args) &&
           proc->WaitForText(proc->LogPath(), "Successfully started Web interface");
}

// The CPU time (user and system, in clock ticks) of each of the process's
// threads, by thread id.
inline std::map<int, long> ThreadCpuTicks(pid_t pid)
{
    std::map<int, long> out;
    std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(folder.c_str());
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        int tid = atoi(e->d_name);
        if (tid <= 0) continue;
        std::string stat = SlurpFile(folder + "/" + e->d_name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // After the name: state, then fields 4..; utime and stime are fields 14 and 15.
        std::vector<std::string> fields;
        size_t at = close + 2;
        while (at < stat.size() && fields.size() < 13) {
            size_t space = stat.find(' ', at);
            if (space == std::string::npos) break;
            fields.push_back(stat.substr(at, space - at));
            at = space + 1;
        }
        if (fields.size() == 13) out[tid] = atol(fields[11].c_str()) + atol(fields[12].c_str());
    }
    closedir(d);
    return out;
}

// The pages the visitor of a flood asks for in turn: portal home, support
// form, status check, knowledge base and the workspace's sign-in, each over
// plain HTTP (false) or HTTPS (true).
inline const std::vector<std::pair<bool, std::string>>& FloodVisitorPages()
{
    static const std::vector<std::pair<bool, std::string>> pages = {
        {false, "/"}, {false, "/?oid=14"}, {true, "/?oid=16"}, {false, "/?oid=17"}, {true, "/agent/"}};
    return pages;
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when unreadable.
inline long ProcessMemoryKb(pid_t pid, const char* field)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0 && line[n] == ':') value = atol(line + n + 1);
    fclose(f);
    return value;
}

}  // namespace hvtest
