// Start-to-ready time of helvnd -console: from the process start until its HTTP
// listener answers a request, with HTTP and HTTPS on and the configuration,
// certificate and folders already in place (as on every start but the first).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"

namespace {

// One plain GET; true once any HTTP status line comes back.
bool Answers(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const char req[] = "GET / HTTP/1.0\r\n\r\n";
        if (write(fd, req, sizeof req - 1) == (ssize_t)(sizeof req - 1)) {
            char buf[16] = {0};
            ok = read(fd, buf, sizeof buf - 1) > 8 && std::string(buf).rfind("HTTP/1.", 0) == 0;
        }
    }
    close(fd);
    return ok;
}

void BM_StartToReady(benchmark::State& state)
{
    char tmpl[] = "/tmp/hvbenchstart.XXXXXX";
    std::string root = mkdtemp(tmpl);
    hvtest::HelvndProcess proc(root);
    mkdir(proc.Data().c_str(), 0700);
    int httpPort = hvtest::FreeLoopbackPort(), httpsPort = hvtest::FreeLoopbackPort();
    {
        std::ofstream cnf(proc.Data() + "/helvnd.cnf", std::ios::binary);
        cnf << "httpisen = 1\x0f\r\nhttpport = " << httpPort << "\x0f\r\nhttpsport = " << httpsPort << "\x0f\r\n";
    }
    // First start: completes the configuration and makes the certificate.
    proc.Start(HELVND_PATH, {"-console"});
    while (!Answers(httpPort) && !proc.Exited()) usleep(5000);
    proc.Stop(SIGINT);

    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        if (!proc.Start(HELVND_PATH, {"-console"})) {
            state.SkipWithError("helvnd did not start");
            break;
        }
        while (!Answers(httpPort)) {
            if (proc.Exited()) {
                state.SkipWithError("helvnd ended before it was ready");
                break;
            }
            usleep(500);
        }
        auto ready = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(ready - begin).count());
        proc.Stop(SIGINT);
    }
    hvtest::RemoveTree(root);
}
BENCHMARK(BM_StartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
