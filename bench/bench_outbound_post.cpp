// bench_outbound_post.cpp - PostHttpOnce to a loopback receiver over HTTP and
// HTTPS, against bare libcurl posting the same bytes (loading its CA file per
// handle, as a plain libcurl user does), in the same run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <string>

#include "bench/hv_bench_http_receiver.h"
#include "core/hv_text_buffer.h"
#include "outbound/hv_http_post.h"
#include "outbound/hv_outbound_tls.h"

namespace {

// Holds both receivers and the request they are sent. The process ID in the certificate path keeps
// two simultaneous runs from sharing a file, and the destructor deletes it.
struct Setup {
    hvbench::HttpReceiver plain, tls;
    std::string certFile = "/tmp/hv_bench_outbound_" + std::to_string(getpid()) + ".pem";
    TextBuffer body{}, headers{};
    bool ok = false;
    Setup()
    {
        ok = plain.Start("") && tls.Start(certFile);
        // Set before InitOutboundHttp, so the variable is already in place whenever the outbound
        // code first reads it.
        setenv(HV_OUTBOUND_CA_FILE_ENV, certFile.c_str(), 1);
        InitOutboundHttp();
        // The payload of 2,000 letters and the JSON around it make a body of 2,039 bytes.
        std::string b = "{\"event\":\"ticket.created\",\"payload\":\"" + std::string(2000, 'p') + "\"}";
        body.Assign(b.data(), static_cast<int32_t>(b.size()));
        headers.AppendCStr("X-Helvn-Event: ticket.created\r\nX-Helvn-Delivery: 1\r\n");
    }
    ~Setup() { unlink(certFile.c_str()); }
};

Setup& S()
{
    static Setup s;
    return s;
}

// Discards the answer. Returning the full byte count tells libcurl that everything was handled; a
// smaller number would abort the transfer with a write error.
size_t Drop(char*, size_t size, size_t count, void*)
{
    return size * count;
}

void BM_PostHttpOnce(benchmark::State& state)
{
    Setup& s = S();
    if (!s.ok) return state.SkipWithError("receiver did not start");
    std::string url = (state.range(0) ? s.tls : s.plain).Url("/hook");
    TextBuffer answer{};
    for (auto _ : state) {
        int32_t status = 0;
        // A completed exchange is not enough: the status must be 200 too, so error answers are
        // never timed as good posts.
        if (!PostHttpOnce(url.c_str(), "application/json", &s.headers, &s.body, 20000, 65536, &status, &answer,
                          nullptr) ||
            status != 200)
            return state.SkipWithError("post failed");
    }
    answer.Release();
}

void BM_BareLibcurl(benchmark::State& state)
{
    Setup& s = S();
    if (!s.ok) return state.SkipWithError("receiver did not start");
    std::string url = (state.range(0) ? s.tls : s.plain).Url("/hook");
    for (auto _ : state) {
        // The handle is made and destroyed within the iteration, so no connection is carried over
        // to the next post.
        CURL* curl = curl_easy_init();
        // Repeats by hand the content type and the two headers that PostHttpOnce is given, so the
        // requests match.
        curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
        list = curl_slist_append(list, "X-Helvn-Event: ticket.created");
        list = curl_slist_append(list, "X-Helvn-Delivery: 1");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
        // libcurl keeps only this pointer and does not copy the body, which is fine because the
        // static Setup outlives the transfer. The explicit size below saves it from measuring the
        // string.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, s.body.CStr());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(s.body.Length()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Drop);
        curl_easy_setopt(curl, CURLOPT_CAINFO, s.certFile.c_str());
        CURLcode rc = curl_easy_perform(curl);
        // The header list must stay alive until the transfer is over, so it is freed only here,
        // and before the result is tested.
        curl_slist_free_all(list);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK) return state.SkipWithError("curl failed");
    }
}

// Argument 0 posts to the plain receiver and 1 to the TLS one.
BENCHMARK(BM_PostHttpOnce)->Arg(0)->Arg(1)->ArgName("https")->UseRealTime();
BENCHMARK(BM_BareLibcurl)->Arg(0)->Arg(1)->ArgName("https")->UseRealTime();

}  // namespace
