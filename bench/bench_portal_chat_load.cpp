// Live chat under load: 200 visitors chatting at once through the portal in
// this process on SQLite, each polling every 3 s and sending every 30 s (one
// connection per request, each visitor behind its own forwarded address), for
// HV_CHAT_LOAD_SECONDS (300 unless set). Reports the errors, the poll times
// (median and 95th percentile) and the process's resident memory at the start
// 30 s into the run (all threads warm) and at its end.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/hv_bench_process.h"
#include "bench/hv_bench_store.h"
#include "core/hv_service_config.h"
#include "portal/hv_portal_controller.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_raw_http.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_server.h"

namespace {

using hvbench::Exec;
using hvbench::StoreFixture;

// Together with kPollMs this sets the load: 200 visitors at one poll per 3 s make about 67 polls a
// second, and one send for every ten polls adds nearly 7 more requests.
constexpr int kVisitors = 200;
constexpr int kPollMs = 3000;
constexpr int kSendEvery = 10;  // polls between two sends: 30 s

// The row must be in the table before LoadConfiguration reads the store, and && keeps that order:
// a failed insert skips the load and fails the preparation.
bool PrepareRows(StoreFixture* f)
{
    return Exec(f->store.connection, "INSERT OR IGNORE INTO helvn_s_dept (deptid, adddate, isnotactive, deptname, "
                                     "deptdesc, displayorder, deptflags) VALUES (1, 0, 0, 'Support', '', 1, 0)") &&
           f->store.LoadConfiguration() == 0;
}

double ResidentMegabytes()
{
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    // The second number in statm is the resident size in pages. If it can't be read the result is
    // 0, which the percentage at the end of the run treats as no base to divide by.
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    // For example, 25,600 pages of 4,096 bytes give 100 MB.
    return (double)resident * (double)sysconf(_SC_PAGESIZE) / 1048576.0;
}

std::string Post(int port, int visitor, const std::string& body)
{
    std::string forwarded = "10.7." + std::to_string(visitor / 250) + "." + std::to_string(visitor % 250 + 1);
    return hvtest::RawHttp(port, hvtest::RawRequest("POST", "/?oid=45",
                                                    {"Content-Type: application/x-www-form-urlencoded",
                                                     "X-Forwarded-For: " + forwarded},
                                                    body))
        .body;
}

void BM_TwoHundredVisitors(benchmark::State& state)
{
    StoreFixture* f = hvbench::OpenBenchStore(DBBackEndSQLite, &PrepareRows);
    if (!f) {
        state.SkipWithError("no store");
        return;
    }
    // Nothing here stops the server, so config, portal and server are static: its threads go on
    // using them after this function returns.
    static ServiceConfig config;
    config.Init();
    // The clients connect from loopback, so this address has to be the configured proxy for their
    // X-Forwarded-For values to count.
    config.webformproxy.AppendCStr("127.0.0.1");
    InstallPortal(false);
    static CWGUIModelViewControllerHV_Index* portal = new CWGUIModelViewControllerHV_Index(&f->store, &config, 0, 0);
    static WebServer web;
    int port = hvtest::FreeLoopbackPort();
    web.Init();
    web.AddListeningPort("127.0.0.1", port, 0);
    if (web.Start() != 0) {
        state.SkipWithError("the web server did not start");
        return;
    }
    web.RegisterHandler("/", DispatchToController, portal);
    const char* limit = getenv("HV_CHAT_LOAD_SECONDS");
    // Text that isn't a number gives 0 seconds: the visitor loops then end without a poll and the
    // percentiles report 0.
    const double seconds = limit ? atof(limit) : 300;

    for (auto _ : state) {
        std::atomic<long> errors{0}, polls{0}, sends{0};
        std::mutex lock;
        std::vector<double> pollMs;
        // Filled before the visitor threads exist and only read by them, so it needs no lock.
        std::vector<std::string> tokens(kVisitors);
        for (int v = 0; v < kVisitors; ++v) {
            std::string started = Post(port, v,
                                       "act=start&visname=Visitor+" + std::to_string(v) + "&visemail=v" +
                                           std::to_string(v) + "%40example.test");
            if (started.compare(0, 8, "CHAT-OK\n") != 0) ++errors;
            tokens[v] = started.size() > 8 ? started.substr(8) : "";
            if (Post(port, v, "act=send&tok=" + tokens[v] + "&msg=Hello") != "CHAT-OK") ++errors;
        }
        // The chats are opened one after another before this clock starts, so opening them counts
        // neither in the run's length nor in the poll times.
        struct timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        // The start figure is taken once every visitor thread (they share this
        // process) and every web server thread has run a while.
        std::atomic<double> rssStart{0};
        std::thread sampler([&] {
            while (SecondsSince(t0) < std::min(30.0, seconds / 2)) usleep(100000);
            rssStart = ResidentMegabytes();
        });
        std::vector<std::thread> visitors;
        for (int v = 0; v < kVisitors; ++v) {
            visitors.emplace_back([&, v] {
                std::string cursor = "0";
                std::vector<double> mine;
                // Visitors start 15 ms apart (3,000,000 us / 200), the last one 2.985 s in, so the
                // polls don't arrive in one burst.
                usleep((useconds_t)(v * (kPollMs * 1000 / kVisitors)));  // spread over one poll period
                for (int round = 0; SecondsSince(t0) < seconds; ++round) {
                    struct timespec p0;
                    clock_gettime(CLOCK_MONOTONIC, &p0);
                    std::string answer = Post(port, v, "act=poll&tok=" + tokens[v] + "&since=" + cursor);
                    mine.push_back(SecondsSince(p0) * 1000);
                    ++polls;
                    if (answer.compare(0, 8, "CHAT-OK\n") != 0) {
                        ++errors;
                    } else {
                        // An answer starting "CHAT-OK\n42|" has its bar at index 10, so 10 - 8 = 2
                        // characters, "42", become the next cursor. After a failed poll the old
                        // cursor is kept.
                        cursor = answer.substr(8, answer.find('|') - 8);
                    }
                    if (round % kSendEvery == kSendEvery - 1) {
                        ++sends;
                        if (Post(port, v, "act=send&tok=" + tokens[v] + "&msg=Any+news+on+my+order%3F") != "CHAT-OK")
                            ++errors;
                    }
                    // The period runs from the start of the poll and includes any send: 40 ms of
                    // requests leave 2,960 ms of sleep, and more than 3 s leave none.
                    double left = kPollMs - SecondsSince(p0) * 1000;
                    if (left > 0) usleep((useconds_t)(left * 1000));
                }
                // Each thread merges its own list once, after its last poll, so waiting for the
                // lock can't distort a measured time.
                std::lock_guard<std::mutex> g(lock);
                pollMs.insert(pollMs.end(), mine.begin(), mine.end());
            });
        }
        for (std::thread& t : visitors) t.join();
        sampler.join();
        double rssEnd = ResidentMegabytes();
        std::sort(pollMs.begin(), pollMs.end());
        // The index is rounded down: with 20,001 samples the 95th percentile is element 19,000 of
        // the sorted list.
        auto at = [&](double q) { return pollMs.empty() ? 0 : pollMs[(size_t)(q * (double)(pollMs.size() - 1))]; };
        state.counters["errors"] = (double)errors.load();
        state.counters["polls"] = (double)polls.load();
        state.counters["sends"] = (double)sends.load();
        state.counters["poll_p50_ms"] = at(0.5);
        state.counters["poll_p95_ms"] = at(0.95);
        state.counters["rss_start_MB"] = rssStart.load();
        state.counters["rss_end_MB"] = rssEnd;
        state.counters["rss_change_pct"] = rssStart > 0 ? 100.0 * (rssEnd - rssStart.load()) / rssStart.load() : 0;
    }
}
// One iteration is the whole run, whose length the clock inside sets.
BENCHMARK(BM_TwoHundredVisitors)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
