// hv_shell_process.h - test helpers that run helvnd as a new user would: a
// fresh temporary folder for data, run folder, registry file and unit
// folder, a small environment pointing at them, and the program started
// with an argument vector (no shell), its output captured.
#pragma once
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct ShellTestFolder {
    std::string root;      // mkdtemp folder, removed by the destructor
    std::string data;      // HELVN_APPDATA
    std::string run;       // HELVN_RUNDIR
    std::string registry;  // HELVN_REGISTRY (file)
    std::string units;     // HELVN_UNITDIR (created)

    ShellTestFolder();
    ~ShellTestFolder();
    // The environment of a run: the redirections, no service manager, plus extra.
    std::vector<std::string> Environment(const std::map<std::string, std::string>& extra = {}) const;
    // Sets the redirections in this process too (for in-process tests).
    void ApplyToThisProcess() const;
};

struct ChildProcess {
    pid_t pid = -1;
    int outFd = -1;      // the child's standard output and error
    std::string output;  // collected by Wait/ReadAvailable
};

// Starts program with args (argv[0] is the program) and env. With
// ownProcessGroup the child leads a process group of its own, as a terminal's
// foreground job does, so that a signal can reach the whole group (kill(-pid)).
ChildProcess StartProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, bool ownProcessGroup = false);
// Reads what the child has written so far without blocking.
void ReadAvailable(ChildProcess* child);
// Waits up to limitMs for the child to end; its exit code, 128+signal when a
// signal ended it, or -1 when it still runs (it is then left running).
int WaitForExit(ChildProcess* child, int limitMs);
// Kills a child that still runs (SIGKILL) and reaps it.
void KillChild(ChildProcess* child);
// Runs to the end (killed after limitMs); exit code as WaitForExit.
int RunProgram(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
               std::string* output, int limitMs = 300000);
// Reads a whole file; empty when missing.
std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text, int mode = 0644);
