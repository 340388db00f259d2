// hv_smtp_sink.cpp - the test SMTP sink's process and its files.
#include "tests/support/hv_smtp_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_server_process.h"
#include "tests/support/hv_shell_process.h"

// Runs a Python SMTP sink as a child process and talks to it through one temporary folder. Start
// makes the folder, passes the settings as arguments and waits for a file named ready to appear
// there. Messages, ClearMessages and Log then work on files in that folder, so they still answer
// after Stop, until the next Start or the destructor removes it.
extern char** environ;

namespace hvtest {
namespace {

const char kPython[] = "/usr/bin/python3";

std::string SinkScript()
{
    return std::string(HV_SOURCE_DIR) + "/tests/support/hv_smtp_sink.py";
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

bool SmtpSinkAvailable()
{
    // Looks for aiosmtpd at one fixed path, so a copy installed elsewhere counts as absent.
    return access(kPython, X_OK) == 0 && FileExists("/usr/lib/python3/dist-packages/aiosmtpd/smtp.py");
}

SmtpSink::SmtpSink() = default;

SmtpSink::~SmtpSink()
{
    // The process goes before its folder, so that it has no files there left to write.
    Stop();
    if (!folder_.empty()) RemoveTree(folder_);
}

// The return value alone tells success: after a failed first attempt and a good second one, error
// still holds the first one's text. Pass it in empty, or the general message at the end is not
// set.
bool SmtpSink::Start(Mode mode, const std::string& certFile, const std::string& keyFile, const std::string& address,
                     std::string* error)
{
    // A sink started again begins with a new folder: the last one goes.
    Stop();
    if (!folder_.empty()) RemoveTree(folder_);
    folder_.clear();
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/hv_smtpsink_XXXXXX";
    if (!mkdtemp(pattern)) {
        *error = "mkdtemp failed";
        return false;
    }
    folder_ = pattern;
    address_ = address;
    for (int attempt = 0; attempt < 3; attempt++) {
        port_ = FreeLoopbackPort();
        // An address picked here is kept for later attempts, while the port is chosen anew each
        // time.
        if (address_.empty()) address_ = PickLoopbackAddress({port_});
        if (port_ <= 0 || address_.empty()) continue;
        std::vector<std::string> args = {kPython,      SinkScript(),
                                         "--host",     address_,
                                         "--port",     std::to_string(port_),
                                         "--folder",   folder_,
                                         "--mode",     mode == kStartTls ? "starttls" : mode == kTls ? "tls" : "plain",
                                         "--user",     user_,
                                         "--password", password_};
        if (mode != kPlain) {
            args.insert(args.end(), {"--cert", certFile, "--key", keyFile});
        }
        // Indexed by Refusal, so the order must match the enum: kRefuseRcpt is 2 and gives "rcpt".
        static const char* const kRefusals[] = {"none", "mail", "rcpt", "data", "storage"};
        args.insert(args.end(), {"--refuse", kRefusals[refusal_]});
        if (authRequired_) args.push_back("--auth-required");
        std::string errPath = folder_ + "/stderr.log";
        pid_ = StartServerProcess(args, errPath, SIGTERM);
        if (pid_ < 0) break;
        ServerStart started = WaitServerReady(&pid_, 30, [&] { return FileExists(folder_ + "/ready"); });
        if (started == ServerStart::kReady) return true;
        if (started == ServerStart::kExited) *error = "the SMTP sink exited during start: " + ReadFileText(errPath);
        Stop();
    }
    if (error->empty()) *error = "the SMTP sink did not start";
    return false;
}

void SmtpSink::Stop()
{
    StopServerProcess(&pid_, SIGTERM, 10);
}

std::vector<SinkMessage> SmtpSink::Messages() const
{
    std::vector<SinkMessage> out;
    for (int n = 1;; n++) {
        std::string base = folder_ + "/msg-" + std::to_string(n);
        if (!FileExists(base + ".eml")) {
            // A cleared message keeps its number. With msg-1.removed and msg-2.eml the loop passes
            // 1, returns 2 and ends at 3, where neither file exists.
            if (FileExists(base + ".removed")) continue;
            break;
        }
        SinkMessage m;
        m.data = ReadFileText(base + ".eml");
        std::string env = ReadFileText(base + ".env");
        size_t pos = 0;
        while (pos < env.size()) {
            size_t end = env.find('\n', pos);
            if (end == std::string::npos) end = env.size();
            std::string line = env.substr(pos, end - pos);
            pos = end + 1;
            size_t lt = line.find('<'), gt = line.rfind('>');
            if (lt == std::string::npos || gt == std::string::npos || gt < lt) continue;
            // For "MAIL FROM:<a@b>" lt is 10 and gt is 14, so the value is the 3 characters "a@b";
            // "<>" gives an empty sender. Any other line with brackets counts as a recipient.
            std::string value = line.substr(lt + 1, gt - lt - 1);
            if (line.rfind("MAIL FROM:", 0) == 0)
                m.mailFrom = value;
            else
                m.rcptTo.push_back(value);
        }
        out.push_back(m);
    }
    return out;
}

void SmtpSink::ClearMessages()
{
    for (int n = 1;; n++) {
        std::string base = folder_ + "/msg-" + std::to_string(n);
        if (FileExists(base + ".removed")) continue;
        if (!FileExists(base + ".eml")) break;
        // Renamed rather than deleted, because a gap in the numbers would end both loops before
        // later messages.
        rename((base + ".eml").c_str(), (base + ".removed").c_str());
        unlink((base + ".env").c_str());
    }
}

std::string SmtpSink::Log() const
{
    return ReadFileText(folder_ + "/sink.log");
}

}  // namespace hvtest
