// Form token checks per second from 50 threads against the same number of bare
// HMAC-SHA256 computations, in the same run. Tokens are made beforehand; the
// nonce table is full throughout, so every check scans all of it and replaces
// the earliest entry.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <string>
#include <vector>

#include "web/hv_form_guard.h"

namespace {

const int64_t kIssued = 1700000000;
int64_t BenchClock(void)
{
    return kIssued + 60;
}

struct Tokens {
    std::vector<std::string> list;
    std::atomic<size_t> next{0};
    Tokens()
    {
        InitFormGuardKey();
        SetFormGuardClock([]() -> int64_t { return kIssued; });
        char token[HV_FORM_TOKEN_MAX + 1];
        for (int i = 0; i < 400000; ++i) {
            MakeFormToken(0, 0, token, sizeof token);
            list.push_back(token);
        }
        SetFormGuardClock(BenchClock);
    }
};
Tokens& TheTokens()
{
    static Tokens tokens;
    return tokens;
}

void BM_CheckFormToken(benchmark::State& state)
{
    Tokens& tokens = TheTokens();
    for (auto _ : state) {
        size_t at = tokens.next.fetch_add(1) % tokens.list.size();
        benchmark::DoNotOptimize(CheckFormToken(tokens.list[at].c_str(), 0, 0));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckFormToken)->Threads(1)->Threads(50)->UseRealTime();

void BM_BareHmacSha256(benchmark::State& state)
{
    unsigned char key[32] = {1, 2, 3};
    const char text[] = "6553f100.0123456789abcdef0123456789abcdef.q0";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        HMAC(EVP_sha256(), key, sizeof key, (const unsigned char*)text, sizeof text - 1, mac, &length);
        benchmark::DoNotOptimize(mac);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareHmacSha256)->Threads(1)->Threads(50)->UseRealTime();

}  // namespace
