// hv_fake_http.cpp - the fake HTTP peer's process and its files.
#include "tests/support/hv_fake_http.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_shell_process.h"

extern char** environ;

namespace hvtest {

namespace {
bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
}  // namespace

FakeHttpServer::~FakeHttpServer()
{
    Stop();
    if (!folder_.empty()) RemoveTree(folder_);
}

bool FakeHttpServer::Start(const std::string& certFile, const std::string& keyFile, bool tls11,
                           const std::string& address, std::string* error)
{
    char pattern[] = "/tmp/hv_fakehttp_XXXXXX";
    if (!mkdtemp(pattern)) {
        *error = "mkdtemp failed";
        return false;
    }
    folder_ = pattern;
    secure_ = !certFile.empty();
    address_ = address;
    for (int attempt = 0; attempt < 3; attempt++) {
        port_ = FreeLoopbackPort();
        if (address_.empty()) address_ = PickLoopbackAddress({port_});
        if (port_ <= 0 || address_.empty()) continue;
        std::vector<std::string> args = {
            "/usr/bin/python3", std::string(HV_SOURCE_DIR) + "/tests/support/hv_fake_http.py",
            "--host",           address_,
            "--port",           std::to_string(port_),
            "--folder",         folder_};
        if (secure_) args.insert(args.end(), {"--cert", certFile, "--key", keyFile});
        if (tls11) args.push_back("--tls11");
        std::vector<char*> argv;
        for (auto& s : args) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        std::string errPath = folder_ + "/stderr.log";
        pid_t pid = fork();
        if (pid < 0) break;
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int devnull = open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                dup2(devnull, 0);
                dup2(devnull, 1);
            }
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) dup2(err, 2);
            execve(argv[0], argv.data(), environ);
            _exit(127);
        }
        pid_ = pid;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                *error = "the fake HTTP server exited during start: " + ReadFileText(errPath);
                break;
            }
            if (Exists(folder_ + "/ready")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Stop();
    }
    if (error->empty()) *error = "the fake HTTP server did not start";
    return false;
}

void FakeHttpServer::Stop()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

void FakeHttpServer::SetReply(const std::string& name, int status, const std::string& body, const std::string& mode)
{
    std::string tmp = folder_ + "/replies/." + name;
    {
        std::ofstream f(tmp, std::ios::binary);
        f << status << (mode.empty() ? "" : " ") << mode << "\n" << body;
    }
    rename(tmp.c_str(), (folder_ + "/replies/" + name).c_str());
}

void FakeHttpServer::SetRoute(const std::string& method, const std::string& prefix, const std::string& name)
{
    for (auto& line : routes_)
        if (line.compare(0, method.size() + prefix.size() + 2, method + " " + prefix + " ") == 0) {
            line = method + " " + prefix + " " + name;
            WriteRoutes();
            return;
        }
    routes_.push_back(method + " " + prefix + " " + name);
    WriteRoutes();
}

void FakeHttpServer::ClearRoutes()
{
    routes_.clear();
    WriteRoutes();
}

void FakeHttpServer::WriteRoutes()
{
    std::string tmp = folder_ + "/.routes";
    {
        std::ofstream f(tmp, std::ios::binary);
        for (auto& line : routes_) f << line << "\n";
    }
    rename(tmp.c_str(), (folder_ + "/routes").c_str());
}

std::string FakeHttpServer::Url(const std::string& path) const
{
    return std::string(secure_ ? "https://" : "http://") + address_ + ":" + std::to_string(port_) + path;
}

std::vector<std::string> FakeHttpServer::Requests() const
{
    std::vector<std::string> out;
    for (int n = 1;; n++) {
        std::string path = folder_ + "/req-" + std::to_string(n) + ".raw";
        if (!Exists(path)) break;
        out.push_back(ReadFileText(path));
    }
    return out;
}

bool FakeHttpServer::WaitForRequests(size_t count, int ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Requests().size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace hvtest
