// bench_portal_custom_files.cpp - a 100 KB style sheet from the organisation's
// own files (adapter, portal gate, name check, open below the held folder,
// final-path check, 64 KiB pieces) against a bare civetweb handler sending the
// same bytes from memory with the same headers; same load client, same run.
#include <benchmark/benchmark.h>

#include <civetweb.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>

#include "bench/hv_bench_http.h"
#include "portal/hv_custom_web_folder.h"
#include "portal/hv_portal_controller.h"
#include "tests/support/hv_free_port.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_server.h"

namespace {

const size_t kSheetBytes = 100 * 1024;

// Built on first use and then shared by the file on disk and the bare handler, so both servers
// send the same bytes. Initialisation of a local static is thread-safe, which the eight-thread
// runs need.
std::string& Sheet()
{
    static std::string sheet = [] {
        std::string s;
        while (s.size() < kSheetBytes) s += ".acme-rule-" + std::to_string(s.size()) + "{color:#123456}\n";
        // The loop adds whole rules and can overshoot, so the text is cut to exactly 102,400
        // bytes, perhaps in the middle of a rule.
        s.resize(kSheetBytes);
        return s;
    }();
    return sheet;
}

int BareSheet(struct mg_connection* conn, void*)
{
    const std::string& s = Sheet();
    mg_printf(conn,
              "HTTP/1.1 200 OK\r\nContent-Type: text/css; charset=utf-8\r\nContent-Length: %lu\r\nETag: "
              "\"cw-0123456789abcdef\"\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n\r\n",
              (unsigned long)s.size());
    mg_write(conn, s.data(), s.size());
    return 200;
}

// The constructor returns early when a step fails and leaves ok false, which the benchmarks check
// before sending anything.
struct Servers {
    int chainPort = hvtest::FreeLoopbackPort();
    int barePort = hvtest::FreeLoopbackPort();
    std::string data;
    WebServer web;
    // Built without a store or configuration, so only requests that need neither can be measured
    // here.
    CWGUIModelViewControllerHV_Index portal{nullptr, nullptr, 0, 0};
    struct mg_context* bare = nullptr;
    bool ok = false;

    Servers()
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array.
        char pattern[] = "/tmp/hv_bench_custom_XXXXXX";
        if (!mkdtemp(pattern)) return;
        data = pattern;
        // Set before the folder is prepared, so that the www folder the sheet is written to lies
        // in this temporary directory.
        setenv("HELVN_APPDATA", data.c_str(), 1);
        char message[HV_FOLDER_MESSAGE_SIZE];
        if (PrepareCustomWebFolder(message) != 0) return;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the first request.
        std::ofstream(data + "/www/site.css", std::ios::binary) << Sheet();
        InstallPortal(false);
        web.Init();
        web.AddListeningPort("", chainPort, 0);
        web.Start();
        web.RegisterHandler("/", DispatchToController, &portal);
        std::string ports = std::to_string(barePort);
        const char* options[] = {"listening_ports", ports.c_str(), nullptr};
        struct mg_callbacks callbacks;
        memset(&callbacks, 0, sizeof callbacks);
        bare = mg_start(&callbacks, nullptr, options);
        if (bare) mg_set_request_handler(bare, "/", BareSheet, nullptr);
        ok = bare != nullptr;
    }
    ~Servers()
    {
        // Both servers stop before the files go. The removals then work from the inside out,
        // because remove deletes a directory only when it is empty.
        if (bare) mg_stop(bare);
        web.Stop();
        web.Release();
        if (!data.empty()) {
            remove((data + "/www/site.css").c_str());
            remove((data + "/www").c_str());
            remove(data.c_str());
        }
    }
};

Servers& TheServers()
{
    static Servers servers;
    return servers;
}

void RunRequests(benchmark::State& state, bool chain)
{
    Servers& s = TheServers();
    if (!s.ok) {
        state.SkipWithError("servers did not start");
        return;
    }
    // The bare handler is registered for "/" and doesn't look at the path, so both servers can get
    // the identical request.
    const std::string request = "GET /custom/site.css HTTP/1.1\r\nHost: x\r\n\r\n";
    int port = chain ? s.chainPort : s.barePort;
    for (auto _ : state) {
        std::string reply = hvbench::HttpExchange(port, request);
        // The reply includes its headers, so the size test is a lower bound that catches a sheet
        // cut short by more than their length.
        if (reply.compare(0, 12, "HTTP/1.1 200") != 0 || reply.size() < kSheetBytes)
            state.SkipWithError("unexpected answer");
    }
    // The library adds up the threads' counts and divides by the elapsed time. The byte figure
    // below counts only the sheet, not the headers.
    state.counters["requests/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSheetBytes);
}

void BM_CustomSheetThroughPortal(benchmark::State& state)
{
    RunRequests(state, true);
}
void BM_CustomSheetBareCivetweb(benchmark::State& state)
{
    RunRequests(state, false);
}
BENCHMARK(BM_CustomSheetThroughPortal)->Threads(8)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CustomSheetBareCivetweb)->Threads(8)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CustomSheetThroughPortal)->Threads(1)->UseRealTime()->MinTime(2);
BENCHMARK(BM_CustomSheetBareCivetweb)->Threads(1)->UseRealTime()->MinTime(2);

}  // namespace
