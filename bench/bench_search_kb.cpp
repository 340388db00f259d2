// SearchKB for 50 hits over 5,000 articles against the raw engine query of the
// same stemmed terms ranked by Xapian's BM25 (database opened once, 300 results,
// kbid and flag values read); pinned to one core, 1,000 queries of one to
// four words; p50/p95/p99 of both, in milliseconds. The index is built once
// through the adapter beside the bench program ("bench-data/kb"). The
// raw_dirichlet column weighs the raw query by our weight with the index's
// recorded wdf bounds.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xapian.h>

#include <string>
#include <vector>

#include "bench/hv_bench_search_corpus.h"
#include "search/hv_dirichlet_weight.h"
#include "search/hv_index_repository.h"
#include "search/hv_search_service.h"
#include "search/hv_searches.h"

namespace {

const int kArticles = 5000;
const int kQueries = 1000;

std::string BenchFolder()
{
    char self[1024];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, (size_t)n) : std::string("./x");
    return path.substr(0, path.find_last_of('/')) + "/bench-data/kb";
}

// Built once; "complete.wdfmax" marks an index that records each term's
// largest wdf (an older one is built again).
void EnsureIndex(const std::string& data)
{
    struct stat st;
    std::string done = data + "/complete.wdfmax";
    if (stat(done.c_str(), &st) == 0) return;
    system(("rm -rf '" + data + "' && mkdir -p '" + data + "'").c_str());
    hvbench::ZipfWords words(20000, 47);
    SearchIndexEnvironment env;
    ConfigureTicketIndexEnvironment(&env, HV_INDEX_MEMORY_BYTES);
    SearchEngineError error;
    if (env.Create((data + "/hvkbindex").c_str(), &error) != 0) exit(1);
    for (int a = 1; a <= kArticles; a++) {
        std::string text;
        int length = 150 + (int)(words.Random()() % 400);
        for (int k = 0; k < length; k++) text += (k ? " " : "") + words.Draw();
        std::string id = std::to_string(a);
        IndexMetadataPair pairs[] = {{"docno", "k" + id},
                                     {"kbid", id},
                                     {"isinternal", a % 10 == 0 ? "1" : "0"},
                                     {"ishidden", a % 25 == 0 ? "1" : "0"}};
        if (AddIndexText(&env, text, pairs, 4, &error) != 0) exit(1);
    }
    if (env.Close(&error) != 0) exit(1);
    FILE* f = fopen(done.c_str(), "w");
    if (f) fclose(f);
}

void BM_SearchKB(benchmark::State& state)
{
    std::string data = BenchFolder();
    EnsureIndex(data);
    hvbench::PinToOneCore();
    setenv("HELVN_APPDATA", data.c_str(), 1);
    hvbench::ZipfWords words(20000, 47);
    std::vector<std::string> queries = hvbench::MakeQueries(&words, kQueries, 3000);

    SearchService service;
    InitSearchService(&service);
    service.kbIndexState.exchange(kSearchIndexReady);
    Xapian::Database raw(data + "/hvkbindex");
    for (auto _ : state) {
        std::vector<double> ours, theirs, rawDirichlet;
        long hits = 0;
        for (const std::string& q : queries) {
            SearchHitList list;
            ours.push_back(hvbench::MillisecondsOf([&] { hits += SearchKB(&service, q.c_str(), 0, 50, &list); }));
            rawDirichlet.push_back(hvbench::MillisecondsOf([&] {
                Xapian::Enquire enquire(raw);
                Xapian::Query query = hvbench::RawQuery(q);
                enquire.set_query(query);
                // With the bounds the index recorded, as the service searches.
                enquire.set_weighting_scheme(DirichletWeight(2500.0, ReadWdfBounds(raw, query)));
                Xapian::MSet found = enquire.get_mset(0, 300);
                for (Xapian::MSetIterator it = found.begin(); it != found.end(); ++it) {
                    Xapian::Document doc = it.get_document();
                    benchmark::DoNotOptimize(doc.get_value(3) + doc.get_value(4) + doc.get_value(5));
                }
            }));
            theirs.push_back(hvbench::MillisecondsOf([&] {
                Xapian::Enquire enquire(raw);
                enquire.set_query(hvbench::RawQuery(q));
                enquire.set_weighting_scheme(Xapian::BM25Weight());
                Xapian::MSet found = enquire.get_mset(0, 300);
                for (Xapian::MSetIterator it = found.begin(); it != found.end(); ++it) {
                    Xapian::Document doc = it.get_document();
                    benchmark::DoNotOptimize(doc.get_value(3) + doc.get_value(4) + doc.get_value(5));
                }
            }));
        }
        state.counters["search_p50_ms"] = hvbench::Percentile(ours, 50);
        state.counters["search_p95_ms"] = hvbench::Percentile(ours, 95);
        state.counters["search_p99_ms"] = hvbench::Percentile(ours, 99);
        state.counters["raw_dirichlet_p50_ms"] = hvbench::Percentile(rawDirichlet, 50);
        state.counters["raw_dirichlet_p95_ms"] = hvbench::Percentile(rawDirichlet, 95);
        state.counters["raw_dirichlet_p99_ms"] = hvbench::Percentile(rawDirichlet, 99);
        state.counters["raw_p50_ms"] = hvbench::Percentile(theirs, 50);
        state.counters["raw_p95_ms"] = hvbench::Percentile(theirs, 95);
        state.counters["raw_p99_ms"] = hvbench::Percentile(theirs, 99);
        state.counters["hits_per_query"] = (double)hits / kQueries;
    }
    DestroySearchService(&service);
}
BENCHMARK(BM_SearchKB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
