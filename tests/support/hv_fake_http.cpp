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
#include "tests/support/hv_server_process.h"
#include "tests/support/hv_shell_process.h"

// Controls a Python HTTP peer purely through files in a temporary folder: this side writes replies
// and routes, and the script leaves a ready marker and one numbered file per request. Start comes
// first, since it creates that folder and settles the address and port that Url joins. Replies and
// routes are written under a dot name and then renamed, so the script does not read a half-written
// file.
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
    // The certificate alone decides the scheme: it adds --cert and --key to the arguments and
    // makes Url return https.
    secure_ = !certFile.empty();
    address_ = address;
    // Another process can take the free port before the script binds it, so each round asks for a
    // new one. An address once found is kept for the later rounds.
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
        std::string errPath = folder_ + "/stderr.log";
        pid_ = StartServerProcess(args, errPath, SIGKILL);
        // If no process could be started, another port would not help, so the remaining rounds are
        // skipped.
        if (pid_ < 0) break;
        ServerStart started = WaitServerReady(&pid_, 30, [&] { return Exists(folder_ + "/ready"); });
        if (started == ServerStart::kReady) return true;
        if (started == ServerStart::kExited)
            *error = "the fake HTTP server exited during start: " + ReadFileText(errPath);
        // Ends a script that ran into the timeout before the next round overwrites pid_.
        Stop();
    }
    // An exit message from an earlier round is more useful than this general text, so it is kept.
    if (error->empty()) *error = "the fake HTTP server did not start";
    return false;
}

void FakeHttpServer::Stop()
{
    StopServerProcess(&pid_, SIGKILL, 10);
}

void FakeHttpServer::SetReply(const std::string& name, int status, const std::string& body, const std::string& mode)
{
    std::string tmp = folder_ + "/replies/." + name;
    {
        // The inner block closes the stream, which flushes it before the rename makes the file
        // visible.
        std::ofstream f(tmp, std::ios::binary);
        // Status 503 with mode "stall" gives the first line "503 stall"; with an empty mode the
        // line is just "503". The body follows unchanged.
        f << status << (mode.empty() ? "" : " ") << mode << "\n" << body;
    }
    rename(tmp.c_str(), (folder_ + "/replies/" + name).c_str());
}

// A known pair of method and prefix is replaced in place and keeps its rank; a new pair goes to
// the end. Rank matters because the first matching route counts.
void FakeHttpServer::SetRoute(const std::string& method, const std::string& prefix, const std::string& name)
{
    for (auto& line : routes_)
        if (line.compare(0, method.size() + prefix.size() + 2, method + " " + prefix + " ") == 0) {
            // The length compared includes both spaces, so /r does not match a stored /r2: for GET
            // and /r it is "GET /r ", 7 characters.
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
        // Files are numbered from 1, and the first missing number ends the list.
        if (!Exists(path)) break;
        out.push_back(ReadFileText(path));
    }
    return out;
}

bool FakeHttpServer::WaitForRequests(size_t count, int ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The count is checked before the clock, so requests that are already there succeed even with
    // ms = 0. Each round reads the request files again.
    while (Requests().size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace hvtest
