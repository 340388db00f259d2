// Benchmarks of the text helpers: UTF-8 checking and repair over 1 MiB, building a
// TextBuffer from a million small pieces, and filling a ChunkBuffer with 16 MiB.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "core/hv_chunk_buffer.h"
#include "core/hv_text_buffer.h"
#include "core/hv_text_convert.h"
#include "core/hv_utf8_repair.h"

namespace {

constexpr size_t kMiB = 1 << 20;

// 1 MiB of well-formed text: mostly ASCII with two-, three- and four-byte characters.
std::string CleanText()
{
    static const char* const pieces[] = {"Ticket ",
                                         "reply ",
                                         "caf\xC3\xA9 ",
                                         "\xE2\x82\xAC"
                                         "5 ",
                                         "\xF0\x9F\x98\x80 ",
                                         "\xD0\x9F\xD1\x80\xD0\xB8 ",
                                         "ok.\n"};
    std::string s;
    // The fixed seed gives the same text on every run, so timings of different builds compare.
    std::mt19937 rng(7);
    while (s.size() < kMiB) s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    // The resize can cut a character in two. The first loop drops all trailing bytes with the high
    // bit set, so it may also take a whole last character, and the second fills up with 'x' to
    // exactly 1 MiB again.
    s.resize(kMiB);
    // Do not leave a cut character at the end.
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0x80)) s.pop_back();
    while (s.size() < kMiB) s += 'x';
    return s;
}

// The clean text with 1% of its bytes overwritten by bytes that can never lead.
std::string DirtyText()
{
    std::string s = CleanText();
    std::mt19937 rng(11);
    // This makes 10,485 writes at random places. Places can repeat, so that is the upper limit of
    // changed bytes, and a write inside a longer character breaks the rest of that character too.
    for (size_t i = 0; i < kMiB / 100; i++) s[rng() % kMiB] = '\xFF';
    return s;
}

void BM_Utf8Count(benchmark::State& state, const std::string& text)
{
    for (auto _ : state) {
        int32_t repaired = 0;
        benchmark::DoNotOptimize(CountInvalidUtf8(text.data(), static_cast<int32_t>(text.size()), &repaired));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Utf8Repair(benchmark::State& state, const std::string& text)
{
    TextBuffer target{};
    // Three output bytes are reserved for each input byte, 3,145,728 for 1 MiB, before the timing
    // starts.
    target.Reserve(static_cast<int32_t>(text.size()) * 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(RepairUtf8(text.data(), static_cast<int32_t>(text.size()), &target));
    }
    target.Release();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

const std::string& Clean()
{
    // The text is built on the first call and kept. The wrappers call this while passing the
    // argument, so the building is over before the timed loop begins, and the check and the repair
    // read the same string.
    static const std::string s = CleanText();
    return s;
}
const std::string& Ascii()
{
    static const std::string s(kMiB, 'a');
    return s;
}
const std::string& Dirty()
{
    static const std::string s = DirtyText();
    return s;
}

void BM_Utf8CheckAscii1MiB(benchmark::State& s)
{
    BM_Utf8Count(s, Ascii());
}
void BM_Utf8CheckClean1MiB(benchmark::State& s)
{
    BM_Utf8Count(s, Clean());
}
void BM_Utf8CheckDirty1MiB(benchmark::State& s)
{
    BM_Utf8Count(s, Dirty());
}
void BM_Utf8RepairClean1MiB(benchmark::State& s)
{
    BM_Utf8Repair(s, Clean());
}
void BM_Utf8RepairDirty1MiB(benchmark::State& s)
{
    BM_Utf8Repair(s, Dirty());
}
BENCHMARK(BM_Utf8CheckAscii1MiB);
BENCHMARK(BM_Utf8CheckClean1MiB);
BENCHMARK(BM_Utf8CheckDirty1MiB);
BENCHMARK(BM_Utf8RepairClean1MiB);
BENCHMARK(BM_Utf8RepairDirty1MiB);

// 10^6 appends of 1 to 16 bytes; range(0) = 1 reserves first (doubling growth),
// 0 leaves the buffer in exact-fit mode.
void BM_TextBufferMillionAppends(benchmark::State& state)
{
    const char piece[] = "0123456789abcdef";
    int64_t bytes = 0;
    for (auto _ : state) {
        TextBuffer t{};
        if (state.range(0)) t.Reserve(256);
        // The length runs from 1 to 16 and starts again, 136 bytes per round. A million appends
        // are 62,500 rounds, or 8,500,000 bytes per buffer.
        for (int i = 0; i < 1000000; i++) t.Append(piece, 1 + (i & 15));
        // One check after all the appends is enough here, so the loop measures Append without a
        // test after each call.
        if (t.Failed()) state.SkipWithError("buffer failed");
        bytes += t.length;
        t.Release();
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000000);
}
BENCHMARK(BM_TextBufferMillionAppends)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_ChunkBuffer16MiBIn100BytePieces(benchmark::State& state)
{
    char piece[100];
    std::memset(piece, 'c', sizeof piece);
    // Integer division gives 167,772 pieces, or 16,777,200 bytes, 16 short of 16 MiB. The byte
    // rate below is computed from the pieces, so it stays exact.
    const int pieces = static_cast<int>(16 * kMiB / 100);
    for (auto _ : state) {
        ChunkBuffer b;
        // Init and Free lie inside the loop, so each pass pays for growing the buffer from
        // nothing.
        b.Init();
        for (int i = 0; i < pieces; i++) b.Append(piece, 100);
        benchmark::DoNotOptimize(b.total);
        b.Free();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * pieces * 100);
}
BENCHMARK(BM_ChunkBuffer16MiBIn100BytePieces)->Unit(benchmark::kMillisecond);

}  // namespace
