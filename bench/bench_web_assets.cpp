// bench_web_assets.cpp - embedded assets through the service's request chain
// (adapter, portal controller, asset server) against a bare civetweb handler
// writing the same bytes and headers, with the same options and load client in
// the same run; full answers and 304s. Also the peak memory of a 32 MiB
// multipart upload held by the form store.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/hv_free_port.h"
#include "web/hv_embedded_resources.h"
#include "web/hv_page_controllers.h"
#include "web/hv_static_assets.h"
#include "web/hv_web_request.h"
#include "web/hv_web_resources.h"
#include "web/hv_web_server.h"

namespace {

// Sends HTTP requests over loopback to two servers living in this process. TheServers starts both
// once: the service's WebServer with its portal controller and an upload handler, and a plain
// civetweb with BareAsset. RunRequests sends identical request text to either port and checks the
// status line, while the upload benchmark reads the process's memory figures around one large
// POST. Everything goes through Fetch, which opens a new connection per request and reads until
// recv reports the end, so connection setup is part of each measurement and the server must close
// the connection after answering.
std::string Fetch(int port, const std::string& request)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[16384];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, (size_t)n);
    }
    close(fd);
    return reply;
}

// The bare handler: the same headers and bytes the asset server sends.
int BareAsset(struct mg_connection* conn, void*)
{
    EmbeddedResource r;
    FindEmbeddedResourceByName("ASSET_AGENT_CSS", &r);
    const char* match = mg_get_header(conn, "If-None-Match");
    // A substring search, so the tag is also found inside a list of several tags.
    if (match && strstr(match, AssetETag())) {
        mg_printf(conn, "HTTP/1.1 304 Not Modified\r\n");
        WriteDateHeader(conn);
        mg_printf(conn, "Cache-Control: public, max-age=%d, immutable\r\nETag: %s\r\n\r\n", kAssetMaxAge, AssetETag());
        // civetweb takes a non-zero return as "handled" and uses it as the status in its access
        // log; 0 would pass the request on.
        return 304;
    }
    mg_printf(conn,
              "HTTP/1.1 200 OK\r\nContent-Type: text/css; charset=utf-8\r\nContent-Length: %d\r\n"
              "X-Content-Type-Options: nosniff\r\n",
              (int)r.size);
    WriteDateHeader(conn);
    mg_printf(conn, "Cache-Control: public, max-age=%d, immutable\r\nETag: %s\r\n\r\n", kAssetMaxAge, AssetETag());
    // Written by size rather than through mg_printf, which would read any '%' in the stylesheet as
    // a format.
    mg_write(conn, r.data, r.size);
    return 200;
}

// Answers with the size of the first uploaded file, or "none", so the benchmark can verify that
// the whole part arrived.
int UploadForm(WebRequest* request, void*)
{
    request->ParseForm();
    const UploadedFile* f = request->GetUploadedFile(0);
    std::string size = f ? std::to_string(f->size) : "none";
    request->SendHtml(size.data(), (int)size.size());
    return 0;
}

struct Servers {
    int chainPort = hvtest::FreeLoopbackPort();
    int barePort = hvtest::FreeLoopbackPort();
    WebServer web;
    CWGUIModelViewControllerHV_Index portal{nullptr, nullptr, 0, 0};
    struct mg_context* bare = nullptr;

    Servers()
    {
        web.Init();
        web.AddListeningPort("", chainPort, 0);
        web.Start();
        web.RegisterHandler("/upload", UploadForm, nullptr);
        web.RegisterHandler("/", DispatchToController, &portal);
        // Must stay alive until mg_start returns, since the options array only points into it.
        std::string ports = std::to_string(barePort);
        const char* options[] = {"listening_ports",
                                 ports.c_str(),
                                 "access_control_allow_origin",
                                 "",
                                 "access_control_allow_methods",
                                 "",
                                 "access_control_allow_headers",
                                 "",
                                 nullptr};
        struct mg_callbacks callbacks;
        memset(&callbacks, 0, sizeof callbacks);
        bare = mg_start(&callbacks, nullptr, options);
        mg_set_request_handler(bare, "/", BareAsset, nullptr);
    }
    // Both servers must stop before the members go: the portal is declared after the web server
    // and so destroyed before it, while the handler still points to it.
    ~Servers()
    {
        mg_stop(bare);
        web.Stop();
        web.Release();
    }
};

// Initialisation of a local static is thread-safe, which matters because eight benchmark threads
// may arrive here together.
Servers& TheServers()
{
    static Servers servers;
    return servers;
}

void RunRequests(benchmark::State& state, bool chain, bool conditional)
{
    Servers& s = TheServers();
    // The stamp in the query and the optional tag are the same for both servers, so only the port
    // differs between the paired runs.
    std::string request = "GET /agent.css?v=" + std::string(kAssetStamp) + " HTTP/1.1\r\nHost: x\r\n";
    if (conditional) request += "If-None-Match: " + std::string(AssetETag()) + "\r\n";
    request += "\r\n";
    int port = chain ? s.chainPort : s.barePort;
    const char* expected = conditional ? "HTTP/1.1 304" : "HTTP/1.1 200";
    for (auto _ : state) {
        std::string reply = Fetch(port, request);
        // Twelve characters cover the protocol and the status code, as in "HTTP/1.1 304". An empty
        // reply from a failed connection does not match either.
        if (reply.compare(0, 12, expected) != 0) state.SkipWithError("unexpected answer");
    }
    // Iterations are summed over the threads before the division by time, so this is the combined
    // rate.
    state.counters["requests/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

void BM_AssetThroughServiceChain(benchmark::State& state)
{
    RunRequests(state, true, false);
}
void BM_AssetBareCivetweb(benchmark::State& state)
{
    RunRequests(state, false, false);
}
void BM_NotModifiedThroughServiceChain(benchmark::State& state)
{
    RunRequests(state, true, true);
}
void BM_NotModifiedBareCivetweb(benchmark::State& state)
{
    RunRequests(state, false, true);
}
// Wall time is used because much of the work happens in server threads, which the client threads'
// CPU time would not show.
BENCHMARK(BM_AssetThroughServiceChain)->Threads(8)->UseRealTime()->MinTime(3);
BENCHMARK(BM_AssetBareCivetweb)->Threads(8)->UseRealTime()->MinTime(3);
BENCHMARK(BM_NotModifiedThroughServiceChain)->Threads(8)->UseRealTime()->MinTime(3);
BENCHMARK(BM_NotModifiedBareCivetweb)->Threads(8)->UseRealTime()->MinTime(3);

// The field name includes its colon; atol skips the blanks after it and stops at the unit, so a
// line "VmRSS: 5120 kB" gives 5120. Returns -1 if no line starts with the field.
long StatusKb(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, strlen(field), field) == 0) return atol(line.c_str() + strlen(field));
    return -1;
}

// Peak resident growth while a 32 MiB file part is received and held.
void BM_Upload32MiBPeakMemory(benchmark::State& state)
{
    Servers& s = TheServers();
    // The size of the whole multipart body, not of the file: 33554432 less 70 bytes of head and 10
    // of tail leaves a file of 33554352 bytes.
    const size_t size = 32u << 20;
    std::string head = "--BB\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n";
    std::string tail = "\r\n--BB--\r\n";
    std::string body = head + std::string(size - head.size() - tail.size(), 'u') + tail;
    // Built before the loop, so the client's copies of the body are already in the baseline and do
    // not count as growth.
    std::string request = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=BB\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    double worst = 0;
    for (auto _ : state) {
        // The temporary stream closes at the end of the statement, so the reset has taken place
        // before the baseline is read.
        std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
        long before = StatusKb("VmRSS:");
        std::string reply = Fetch(s.chainPort, request);
        long peak = StatusKb("VmHWM:");
        // The handler's answer must follow the blank line directly, here "33554352".
        if (reply.find("\r\n\r\n" + std::to_string(size - head.size() - tail.size())) == std::string::npos)
            state.SkipWithError("upload not received");
        // The status figures are in units of 1024 bytes: growth of 40960 is 41943040 bytes, a
        // ratio of 1.25.
        double ratio = (double)(peak - before) * 1024.0 / (double)size;
        if (ratio > worst) worst = ratio;
    }
    // The highest ratio of the three iterations, measured over the whole process, client side
    // included.
    state.counters["peak_growth_per_upload_byte"] = worst;
}
BENCHMARK(BM_Upload32MiBPeakMemory)->Iterations(3)->UseRealTime();

}  // namespace
