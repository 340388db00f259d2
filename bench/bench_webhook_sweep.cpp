// bench_webhook_sweep.cpp - 1,000 due webhook deliveries on SQLite swept to a
// loopback receiver (claims, signed posts, saved outcomes), against bare
// libcurl posting the same payloads and headers, in the same run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "bench/hv_bench_http_receiver.h"
#include "bench/hv_bench_store.h"
#include "core/hv_sealing.h"
#include "outbound/hv_http_post.h"
#include "outbound/hv_webhook_request.h"
#include "workers/hv_webhook_delivery.h"

namespace {

// Times two ways of sending the same kDeliveries payloads to one shared loopback receiver. Prepare
// fills a store with a webhook and its pending rows, which BM_WebhookSweep puts back to pending
// before each timed drain. BM_BareLibcurlPosts builds the same bodies and headers itself and posts
// them one by one. Both report kDeliveries items per iteration, so their rates compare directly.
constexpr int kDeliveries = 1000;

hvbench::HttpReceiver& Receiver()
{
    static hvbench::HttpReceiver r;
    // Being a local static, Start runs once, on the first call, and before any caller can ask for
    // Url, which needs the port that Start finds. The empty certificate path selects plain HTTP.
    static bool started = r.Start("");
    (void)started;
    return r;
}

std::string Payload(int i)
{
    // The 500 filler characters dominate the size: Payload(7) is 550 bytes and Payload(999) is
    // 552. The text holds no single quote, so Prepare can put it straight into an SQL literal.
    return "{\"event\":\"ticket.created\",\"ticket\":" + std::to_string(i) + ",\"subject\":\"" + std::string(500, 's') +
           "\"}";
}

bool Prepare(hvbench::StoreFixture* f)
{
    TextBuffer secret{};
    secret.AppendCStr("bench secret");
    // Sealing replaces the buffer's text in place, so the sealed form is copied out before
    // Release.
    SealSecret(&secret);
    std::string sealed = secret.CStr();
    secret.Release();
    CDBU* db = f->store.connection;
    bool ok = hvbench::Exec(db, "INSERT INTO helvn_s_webhook (adddate, isnotactive, name, url, secret, eventmask, "
                                "deptid) VALUES (1, 0, 'b', '" +
                                    Receiver().Url("/hook") + "', '" + sealed + "', 127, 0)");
    // One transaction around all the inserts spares SQLite a commit per row. The first failed
    // insert ends the loop and skips the COMMIT.
    ok = ok && hvbench::Exec(db, "BEGIN");
    for (int i = 0; ok && i < kDeliveries; i++)
        ok = hvbench::Exec(db, "INSERT INTO helvn_s_webhookdelivery (adddate, whid, qid, eventcode, wstatus, attempts, "
                               "nextattempt, lastcode, lasterr, payload) VALUES (4102444800, 1, 9, 100, 0, 0, 0, 0, "
                               "'', '" +
                                   Payload(i) + "')");
    return ok && hvbench::Exec(db, "COMMIT");
}

void BM_WebhookSweep(benchmark::State& state)
{
    InitOutboundHttp();
    hvbench::StoreFixture* f = hvbench::OpenBenchStore(DBBackEndSQLite, Prepare);
    if (!f) return state.SkipWithError("store");
    for (auto _ : state) {
        state.PauseTiming();
        // A finished sweep leaves no rows to send, so each iteration resets them to the values
        // Prepare inserted, with the clock stopped.
        hvbench::Exec(f->store.connection,
                      "UPDATE helvn_s_webhookdelivery SET wstatus = 0, attempts = 0, nextattempt = 0, lastcode = 0");
        state.ResumeTiming();
        int32_t delivered = 0, round;
        while ((round = SweepWebhookDeliveries(nullptr, &f->store)) > 0) delivered += round;
        if (delivered != kDeliveries) return state.SkipWithError("not every delivery went");
    }
    state.SetItemsProcessed(state.iterations() * kDeliveries);
}

// Replaces libcurl's default of writing the answer to stdout. Returning any other count would make
// libcurl fail the transfer.
size_t Drop(char*, size_t size, size_t count, void*)
{
    return size * count;
}

void BM_BareLibcurlPosts(benchmark::State& state)
{
    std::string url = Receiver().Url("/hook");
    std::string payloads[kDeliveries];
    for (int i = 0; i < kDeliveries; i++) payloads[i] = Payload(i);
    for (auto _ : state) {
        for (int i = 0; i < kDeliveries; i++) {
            // A new handle for each post means that no connection is carried over from the one
            // before.
            CURL* curl = curl_easy_init();
            TextBuffer headers{}, secret{}, body{};
            secret.AppendCStr("bench secret");
            body.Assign(payloads[i].data(), static_cast<int32_t>(payloads[i].size()));
            BuildWebhookHeaders(&headers, "ticket.created", static_cast<uint64_t>(i + 1), 1767225600, &secret, &body);
            curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
            const char* p = headers.CStr();
            // Splits the header block at each CRLF, since a curl_slist entry holds one header
            // without its line ending. "A: 1\r\nB: 2\r\n" gives two entries. The append copies the
            // string, so the temporary may go.
            while (*p) {
                const char* e = strstr(p, "\r\n");
                list = curl_slist_append(list, std::string(p, static_cast<size_t>(e - p)).c_str());
                p = e + 2;
            }
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
            // libcurl keeps only the pointer here, so body must stay unreleased until the transfer
            // is over.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.CStr());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.Length()));
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Drop);
            CURLcode rc = curl_easy_perform(curl);
            curl_slist_free_all(list);
            curl_easy_cleanup(curl);
            headers.Release();
            secret.Release();
            body.Release();
            // Checked only after everything is freed, so the early return leaks nothing.
            if (rc != CURLE_OK) return state.SkipWithError("curl failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kDeliveries);
}

BENCHMARK(BM_WebhookSweep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareLibcurlPosts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
