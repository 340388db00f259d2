// Header-only helper that runs the built helvnd as a child process with its data
// folder, run folder and registry file redirected into a temporary folder,
// standard output captured to a file, and stops it by PID.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace hvtest {

inline std::string SlurpFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline uint64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

class HelvndProcess {
public:
    // root: a temporary folder; data folder root/data unless dataFolder is given.
    explicit HelvndProcess(const std::string& root) : root_(root)
    {
        data_ = root + "/data";
        run_ = root + "/run";
        mkdir(run_.c_str(), 0700);
        out_ = root + "/stdout.txt";
    }
    ~HelvndProcess() { Kill(); }

    const std::string& Data() const { return data_; }
    const std::string& Output() const { return out_; }
    // Standard error goes to its own file from the next Start on.
    void SeparateErrorOutput() { err_ = root_ + "/stderr.txt"; }
    const std::string& ErrorOutput() const { return err_; }
    pid_t Pid() const { return pid_; }
    std::string LogPath() const { return data_ + "/logs/helvnd.log"; }
    void SetDataFolderValue(const std::string& value)
    {
        dataValue_ = value;
        dataValueSet_ = true;
    }
    void SetRegistryFile(const std::string& path) { registry_ = path; }
    // Extra "NAME=value" entries (they replace the defaults below of the same name).
    void AddEnv(const std::string& entry) { extra_.push_back(entry); }
    // Drops the extra entries of that name ("NAME") from the next Start on.
    void RemoveEnv(const std::string& name)
    {
        std::vector<std::string> kept;
        for (const std::string& e : extra_)
            if (e.rfind(name + "=", 0) != 0) kept.push_back(e);
        extra_.swap(kept);
    }

    bool Start(const std::string& program, const std::vector<std::string>& args)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("HELVN_", 0) == 0 || v.rfind("NOTIFY_SOCKET=", 0) == 0) continue;
            env.push_back(v);
        }
        env.push_back("HELVN_APPDATA=" + (dataValueSet_ ? dataValue_ : data_));
        env.push_back("HELVN_RUNDIR=" + run_);
        env.push_back("HELVN_REGISTRY=" + (registry_.empty() ? root_ + "/registry.ini" : registry_));
        for (const char* d : {"HELVN_SERVICE_MANAGER=none", "HELVN_CRASHRPT_STOREONLY=1"}) {
            std::string name = std::string(d).substr(0, std::string(d).find('=') + 1);
            bool replaced = false;
            for (const std::string& e : extra_) replaced = replaced || e.rfind(name, 0) == 0;
            if (!replaced) env.push_back(d);
        }
        for (const std::string& e : extra_) env.push_back(e);
        std::vector<char*> envp, argv;
        for (std::string& s : env) envp.push_back(&s[0]);
        envp.push_back(nullptr);
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        for (std::string& s : all) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
            int errFd = err_.empty() ? -1 : open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (errFd >= 0) {
                dup2(errFd, 2);
                close(errFd);
            }
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        return pid_ > 0;
    }

    // Waits until the file holds the text at or after byte `from` (or the process ended, or the time passed).
    bool WaitForText(const std::string& path, const std::string& text, int timeoutMs = 300000, size_t from = 0)
    {
        uint64_t end = NowMs() + (uint64_t)timeoutMs;
        while (NowMs() < end) {
            if (SlurpFile(path).find(text, from) != std::string::npos) return true;
            if (Exited()) return SlurpFile(path).find(text, from) != std::string::npos;
            usleep(20000);
        }
        return false;
    }

    bool Exited()
    {
        if (pid_ <= 0) return true;
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
            return true;
        }
        return false;
    }

    // Sends sig (when it still runs) and waits for the exit code; -1 on time-out.
    int Stop(int sig = SIGINT, int timeoutMs = 300000)
    {
        if (pid_ > 0) kill(pid_, sig);
        return Wait(timeoutMs);
    }
    int Wait(int timeoutMs = 300000)
    {
        uint64_t end = NowMs() + (uint64_t)timeoutMs;
        while (!Exited()) {
            if (NowMs() >= end) return -1;
            usleep(10000);
        }
        return exit_;
    }
    void Kill()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    std::string root_, data_, run_, out_, err_, registry_, dataValue_;
    std::vector<std::string> extra_;
    bool dataValueSet_ = false;
    pid_t pid_ = -1;
    int exit_ = -1;
};

}  // namespace hvtest
