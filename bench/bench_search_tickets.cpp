// SearchTickets for 150 hits against the raw engine query of the same stemmed
// terms ranked by Xapian's BM25 (database opened once, 900 results, qid
// values read)
// over 1,000,000 message documents (200,000 tickets x 5) with a Zipf
// vocabulary. The index is built once through the adapter and kept beside the
// bench program ("bench-data/tickets" in its folder); pinned to one core;
// 1,000 queries of one to four words; p50/p95/p99 of both, in milliseconds.
// Also counted: queries that needed a second, wider pass, and queries holding
// an exact-sequence (#1) term, with the p99 of the others. The raw_dirichlet
// column is the same raw query weighed by our weight with the index's
// recorded wdf bounds.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/hv_bench_search_corpus.h"
#include "search/hv_dirichlet_weight.h"
#include "search/hv_index_repository.h"
#include "search/hv_search_service.h"
#include "search/hv_search_engine.h"
#include "search/hv_search_text.h"
#include "search/hv_searches.h"

namespace {

int g_passes = 0;
void CountPass(int)
{
    g_passes++;
}

const int kTickets = 200000;
const int kPerTicket = 5;
const int kQueries = 1000;

std::string BenchFolder()
{
    char self[1024];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, (size_t)n) : std::string("./x");
    return path.substr(0, path.find_last_of('/')) + "/bench-data/tickets";
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Builds <data>/hvtindex once; a finished build leaves "complete.wdfmax"
// beside it (an index built before the engine recorded each term's largest
// wdf is built again, so that the bench times the recorded bounds).
void EnsureIndex(const std::string& data)
{
    std::string done = data + "/complete.wdfmax";
    if (Exists(done)) return;
    system(("rm -rf '" + data + "' && mkdir -p '" + data + "'").c_str());
    hvbench::ZipfWords words(50000, 46);
    SearchIndexEnvironment env;
    ConfigureTicketIndexEnvironment(&env, HV_INDEX_MEMORY_BYTES);
    SearchEngineError error;
    if (env.Create((data + "/hvtindex").c_str(), &error) != 0) {
        fprintf(stderr, "create failed: %s\n", error.text.c_str());
        exit(1);
    }
    uint64_t mid = 0;
    for (int q = 1; q <= kTickets; q++) {
        for (int m = 0; m < kPerTicket; m++) {
            std::string text;
            int length = 20 + (int)(words.Random()() % 60);
            for (int k = 0; k < length; k++) text += (k ? " " : "") + words.Draw();
            IndexMetadataPair pairs[] = {
                {"docno", TicketDocno(100, ++mid)}, {"qid", std::to_string(q)}, {"deptid", "1"}};
            if (AddIndexText(&env, text, pairs, 3, &error) != 0) {
                fprintf(stderr, "add failed: %s\n", error.text.c_str());
                exit(1);
            }
        }
    }
    if (env.Close(&error) != 0) {
        fprintf(stderr, "close failed: %s\n", error.text.c_str());
        exit(1);
    }
    FILE* f = fopen(done.c_str(), "w");
    if (f) fclose(f);
}

void BM_SearchTickets(benchmark::State& state)
{
    std::string data = BenchFolder();
    EnsureIndex(data);
    hvbench::PinToOneCore();
    setenv("HELVN_APPDATA", data.c_str(), 1);
    hvbench::ZipfWords words(50000, 46);  // the same vocabulary
    std::vector<std::string> queries = hvbench::MakeQueries(&words, kQueries, 5000);

    SearchService service;
    InitSearchService(&service);
    service.ticketIndexState.exchange(kSearchIndexReady);
    Xapian::Database raw(data + "/hvtindex");
    SetSearchQueryObserver(&CountPass);
    for (auto _ : state) {
        std::vector<double> ours, theirs, rawDirichlet, oursWithoutPhrase;
        long hits = 0, rawHits = 0, widened = 0, phrases = 0;
        for (const std::string& q : queries) {
            SearchHitList list;
            g_passes = 0;
            double ms = hvbench::MillisecondsOf([&] { hits += SearchTickets(&service, q.c_str(), 150, &list); });
            ours.push_back(ms);
            widened += g_passes > 1;
            if (BuildSearchQuery(q.c_str()).find("#1(") != std::string::npos)
                phrases++;
            else
                oursWithoutPhrase.push_back(ms);
            rawDirichlet.push_back(hvbench::MillisecondsOf([&] {
                Xapian::Enquire enquire(raw);
                Xapian::Query query = hvbench::RawQuery(q);
                enquire.set_query(query);
                // With the bounds the index recorded, as the service searches.
                enquire.set_weighting_scheme(DirichletWeight(2500.0, ReadWdfBounds(raw, query)));
                Xapian::MSet found = enquire.get_mset(0, 900);
                for (Xapian::MSetIterator it = found.begin(); it != found.end(); ++it)
                    benchmark::DoNotOptimize(it.get_document().get_value(1));
            }));
            theirs.push_back(hvbench::MillisecondsOf([&] {
                Xapian::Enquire enquire(raw);
                enquire.set_query(hvbench::RawQuery(q));
                enquire.set_weighting_scheme(Xapian::BM25Weight());
                Xapian::MSet found = enquire.get_mset(0, 900);
                for (Xapian::MSetIterator it = found.begin(); it != found.end(); ++it) {
                    std::string qid = it.get_document().get_value(1);
                    rawHits += !qid.empty();
                }
            }));
        }
        // The slowest queries, ours beside BM25's, to see what the tail is.
        std::vector<size_t> order(queries.size());
        for (size_t i = 0; i < order.size(); i++) order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ours[a] > ours[b]; });
        for (size_t k = 0; k < 15 && k < order.size(); k++)
            fprintf(stderr, "slow %6.1f ms (bm25 %6.1f) %s\n", ours[order[k]], theirs[order[k]],
                    BuildSearchQuery(queries[order[k]].c_str()).c_str());
        state.counters["search_p50_ms"] = hvbench::Percentile(ours, 50);
        state.counters["search_p95_ms"] = hvbench::Percentile(ours, 95);
        state.counters["search_p99_ms"] = hvbench::Percentile(ours, 99);
        state.counters["search_p99_no_phrase_ms"] = hvbench::Percentile(oursWithoutPhrase, 99);
        state.counters["queries_widened"] = (double)widened;
        state.counters["queries_with_phrase"] = (double)phrases;
        state.counters["raw_dirichlet_p50_ms"] = hvbench::Percentile(rawDirichlet, 50);
        state.counters["raw_dirichlet_p95_ms"] = hvbench::Percentile(rawDirichlet, 95);
        state.counters["raw_dirichlet_p99_ms"] = hvbench::Percentile(rawDirichlet, 99);
        state.counters["raw_p50_ms"] = hvbench::Percentile(theirs, 50);
        state.counters["raw_p95_ms"] = hvbench::Percentile(theirs, 95);
        state.counters["raw_p99_ms"] = hvbench::Percentile(theirs, 99);
        state.counters["hits_per_query"] = (double)hits / kQueries;
        state.counters["raw_results_per_query"] = (double)rawHits / kQueries;
    }
    SetSearchQueryObserver(nullptr);
    DestroySearchService(&service);
}
BENCHMARK(BM_SearchTickets)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
