// CPU time of an idle helvngui over 10 seconds on a private Xvfb, against a
// bare GLFW and library loop with the same vsync and 60-frame cap that draws
// one empty window. Reported as counters (seconds of CPU and their ratio).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <imgui.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <string>
#include <vector>

#include "guisource/hv_gl_window.h"

namespace {

// Measures the CPU time the panel program uses when nobody touches it, next to a minimal window
// loop. BM_PanelIdleCpu starts an X server, runs the two programs one after the other as child
// processes for kSeconds each, and takes their CPU time from wait4. The bare loop is this same
// executable started again with --bare-loop, which main checks before the benchmark library sees
// the arguments. The counters carry the result, since the elapsed time is mostly the fixed sleeps.
const int kSeconds = 10;

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Xvfb on the display it picks itself; its pid, or -1.
pid_t StartXvfb(std::string* display)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        // Descriptors from pipe stay open across exec, so Xvfb can write its display number to the
        // one named here.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "800x700x24",
               (char*)nullptr);
        _exit(127);
    }
    // The parent must drop its own write end: otherwise the read below would never see end of file
    // if Xvfb exits without writing.
    close(fds[1]);
    // Zero-filled and read one byte short, so the text is terminated; "99" and a newline become
    // ":99".
    char buf[32] = {0};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n <= 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    *display = ":" + std::string(buf, strcspn(buf, "\n"));
    return pid;
}

// Runs argv for kSeconds with env additions, then SIGTERM; its CPU seconds.
double ChildCpuSeconds(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    pid_t pid = fork();
    if (pid == 0) {
        // putenv keeps the pointer it is given, so each string needs a copy that lives on until
        // exec replaces the process.
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    sleep(kSeconds);
    kill(pid, SIGTERM);
    int status;
    struct rusage usage;
    // The usage covers the child's whole life, start-up included; 1.5 s user and 0.25 s system
    // time give 1.75.
    wait4(pid, &status, 0, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

void BM_PanelIdleCpu(benchmark::State& state)
{
    std::string display;
    pid_t xvfb = StartXvfb(&display);
    if (xvfb < 0) {
        state.SkipWithError("Xvfb could not be started");
        return;
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char root[] = "/tmp/hv-bench-idle-XXXXXX";
    if (!mkdtemp(root)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string r = root;
    mkdir((r + "/data").c_str(), 0700);
    mkdir((r + "/run").c_str(), 0700);
    const std::vector<std::string> env = {"DISPLAY=" + display,         "HELVN_APPDATA=" + r + "/data",
                                          "HELVN_RUNDIR=" + r + "/run", "HELVN_REGISTRY=" + r + "/registry.ini",
                                          "HELVN_SERVICE_MANAGER=none", "LIBGL_ALWAYS_SOFTWARE=1"};
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink adds no terminator, which is why one byte was kept free for it.
    self[n > 0 ? n : 0] = 0;
    double panel = 0, bare = 0;
    for (auto _ : state) {
        panel = ChildCpuSeconds({HELVNGUI_PATH}, env);
        bare = ChildCpuSeconds({self, "--bare-loop"}, env);
    }
    state.counters["panel_cpu_s"] = panel;
    state.counters["bare_cpu_s"] = bare;
    state.counters["ratio"] = bare > 0 ? panel / bare : 0;
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    std::string cleanup = "rm -rf '" + r + "'";
    (void)!system(cleanup.c_str());
}
// Fixed at one iteration, as each one takes about 20 seconds and overwrites the values of the one
// before.
BENCHMARK(BM_PanelIdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

// The yardstick: the same window, vsync and cap, one empty library window.
int RunBareLoop()
{
    GlPanelWindow window;
    if (OpenPanelWindow(&window, 800, 700, "bare") != 0) return 1;
    glfwSwapInterval(1);
    // Restores the default action after the window is opened, so SIGTERM ends this endless loop
    // whatever handler was set earlier.
    signal(SIGTERM, SIG_DFL);
    double frameStart = Now();
    for (;;) {
        BeginPanelFrame(&window);
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 700));
        ImGui::Begin("bare", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::End();
        RenderPanelFrame(&window);
        SwapPanelWindow(&window);
        // A frame begun at 10.000 and done at 10.005 sleeps about 11.7 ms, and the next is counted
        // from 10.0167. One done late, at 10.050, restarts the count there, so lost time is not
        // made up by a burst of frames.
        const double next = frameStart + 1.0 / 60.0, now = Now();
        if (next > now) usleep((useconds_t)((next - now) * 1e6));
        frameStart = next > now ? next : now;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--bare-loop") == 0) return RunBareLoop();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
