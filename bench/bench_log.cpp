// Service log throughput: finished lines per second through one ServiceLog
// (prefix, text, line end under its lock), from 1 and from 8 threads.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "core/hv_log.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

ServiceLog* g_log = nullptr;
std::string g_root;

void SetUpLog()
{
    char tmpl[] = "/tmp/hvbenchlog.XXXXXX";
    g_root = mkdtemp(tmpl);
    g_log = new ServiceLog;
    g_log->file.SetPath((g_root + "/helvnd.log").c_str());
    g_log->file.Open(kLogOpenAppend);
    g_log->file.SetRolloverSize(256u * 1024u * 1024u);  // keeps the file bounded
}

void TearDownLog()
{
    delete g_log;
    g_log = nullptr;
    hvtest::RemoveTree(g_root);
}

void BM_LogLines(benchmark::State& state)
{
    if (state.thread_index() == 0) SetUpLog();
    const char* text = "Search: the background indexer stopped 12 ms after the stop request";
    for (auto _ : state) g_log->Write(text, kLogNote);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) TearDownLog();
}
BENCHMARK(BM_LogLines)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
