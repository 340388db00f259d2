// Speed of sealing and opening a typical secret and of making a password digest.
#include "core/hv_password.h"
#include "core/hv_sealing.h"
#include "core/hv_text_buffer.h"

#include <benchmark/benchmark.h>

#include <string.h>

#include <string>

namespace {

// Each loop refills its buffer from a constant before the call, because sealing, opening and
// hashing replace the text where it lies. The digest check leaves its input alone, so there the
// digest is made once, ahead of the loop.
const std::string kSecret(32, 's');

void BM_SealSecret32(benchmark::State& state)
{
    TextBuffer buffer{};
    for (auto _ : state) {
        buffer.Assign(kSecret.data(), (int32_t)kSecret.size());
        if (SealSecret(&buffer) != 0) state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(buffer.data);
    }
    buffer.Release();
}
BENCHMARK(BM_SealSecret32);

void BM_OpenSealedSecret32(benchmark::State& state)
{
    TextBuffer sealed{};
    sealed.Assign(kSecret.data(), (int32_t)kSecret.size());
    SealSecret(&sealed);
    // The sealed text is copied out before Release gives the buffer up; each timed pass then
    // starts from this same copy.
    const std::string text(sealed.data, (size_t)sealed.length);
    sealed.Release();

    TextBuffer buffer{};
    for (auto _ : state) {
        buffer.Assign(text.data(), (int32_t)text.size());
        if (OpenSealedSecret(&buffer) != 0) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(buffer.data);
    }
    buffer.Release();
}
BENCHMARK(BM_OpenSealedSecret32);

void BM_HashPassword(benchmark::State& state)
{
    char buffer[128];
    for (auto _ : state) {
        memcpy(buffer, "correct horse battery staple", 28);
        // The digest is written over the 28 password bytes and is 80 bytes long, so the buffer
        // must be sized for the result, not for the password.
        if (HashPassword(buffer, 28) != 80) state.SkipWithError("hash failed");
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_HashPassword);

void BM_VerifyPassword(benchmark::State& state)
{
    char stored[128];
    memcpy(stored, "correct horse battery staple", 28);
    HashPassword(stored, 28);
    for (auto _ : state) benchmark::DoNotOptimize(VerifyPassword("correct horse battery staple", 28, stored));
}
BENCHMARK(BM_VerifyPassword);

}  // namespace
