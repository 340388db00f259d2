// hv_browser_script.h - runs one of the browser scripts in tests/agent/browser
// (node --test; puppeteer-core drives Debian's chromium) against a server the
// calling test started. Header-only: HV_SOURCE_DIR and HV_BINARY_DIR are the
// calling test program's.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/hv_helvnd_process.h"

namespace hvtest {

// The scripts' folder, or empty when chromium or puppeteer-core (npm ci in
// tests/agent/browser) is missing.
inline std::string BrowserScriptFolder()
{
    std::string folder = std::string(HV_SOURCE_DIR) + "/tests/agent/browser";
    struct stat st;
    if (stat("/usr/bin/chromium", &st) != 0 || stat((folder + "/node_modules/puppeteer-core").c_str(), &st) != 0)
        return "";
    return folder;
}

// Where the scripts keep their screenshots (made when missing).
inline std::string ScreenshotFolder()
{
    std::string shots = std::string(HV_BINARY_DIR) + "/tests/screenshots";
    mkdir(shots.c_str(), 0755);
    return shots;
}

// Runs script (a file name in the scripts' folder) with env ("NAME=value"
// each) and HV_SCREENSHOTS, HOME=home and PATH; its output goes to outFile.
// With a launcher (a command and its arguments, as "ip netns exec"'s), node
// runs through it. "" when it passed, else its output.
inline std::string RunBrowserScript(const std::string& script, const std::vector<std::string>& env,
                                    const std::string& home, const std::string& outFile,
                                    const std::vector<std::string>& launcher = {})
{
    std::string path = std::string(HV_SOURCE_DIR) + "/tests/agent/browser/" + script;
    std::vector<std::string> all = env;
    all.push_back("HV_SCREENSHOTS=" + ScreenshotFolder());
    all.push_back("HOME=" + home);
    all.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp;
    for (std::string& e : all) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> args = launcher;
    args.insert(args.end(), {"/usr/bin/node", "--test", path});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return "the browser script could not be run";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0
               ? ""
               : SlurpFile(outFile) + "\n(node exit status " + std::to_string(status) + ")";
}

}  // namespace hvtest
