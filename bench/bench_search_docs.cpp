// SearchDocs on 5,000 knowledge-file sections (500 Markdown files, built by
// the scan) against a bare Xapian query for 64 results reading the same five
// values, same folder, same run; pinned to one core, 1,000 queries of one to
// four words; p50/p95/p99 of both, in milliseconds.
#include <benchmark/benchmark.h>
#include <xapian.h>

#include <string>
#include <vector>

#include "bench/hv_bench_knowledge.h"
#include "search/hv_feed_host.h"
#include "search/hv_knowledge_index.h"
#include "search/hv_knowledge_scan.h"
#include "search/hv_search_service.h"
#include "search/hv_searches.h"

namespace {

// Also the divisor for passages_per_query, so the query list and that average stay in step.
const int kQueries = 1000;

void BM_SearchDocs(benchmark::State& state)
{
    std::string data = hvbench::KnowledgeBenchFolder("search-docs");
    hvbench::PrepareKnowledgeCorpus(data);
    hvbench::PinToOneCore();
    SearchService service;
    InitSearchService(&service);
    OpenKnowledgeFileIndex(&service, nullptr);
    {
        // The inner scope destroys the host, which was given a pointer to the service, before the
        // queries start and well before the service is destroyed.
        hv_search_feedhost host(&service, nullptr);
        // Scanning repeats while the result is 1. Any other result ends the loop, so the state
        // check below decides whether the index can be used.
        while (ScanKnowledgeFolder(&host) == 1) {}
    }
    if (service.knowledgeFileIndexState.load() != kKnowledgeIndexReady) exit(1);
    hvbench::ZipfWords words(20000, 53);
    std::vector<std::string> queries = hvbench::MakeQueries(&words, kQueries, 3000);
    // A Xapian database reads the revision that was current when it was opened, so this comes
    // after the scan has filled the index.
    Xapian::Database raw(data + "/" HV_KNOWLEDGE_INDEX_FOLDER);
    for (auto _ : state) {
        std::vector<double> ours, theirs;
        long hits = 0;
        for (const std::string& q : queries) {
            // A new list for each query, made outside the timed lambda, so its construction and
            // destruction are not counted.
            PassageHitList list;
            ours.push_back(hvbench::MillisecondsOf([&] { hits += SearchDocs(&service, q.c_str(), &list); }));
            theirs.push_back(hvbench::MillisecondsOf([&] {
                // Building the Enquire and the query is timed as well, so the raw figure covers a
                // whole search and not just the match.
                Xapian::Enquire enquire(raw);
                enquire.set_query(hvbench::RawQuery(q));
                enquire.set_weighting_scheme(Xapian::LMWeight(0.0, Xapian::Weight::DIRICHLET_SMOOTHING, 2500.0));
                Xapian::MSet found = enquire.get_mset(0, 64);
                for (Xapian::MSetIterator it = found.begin(); it != found.end(); ++it) {
                    Xapian::Document doc = it.get_document();
                    // Xapian fetches document data lazily, so the values must really be read to be
                    // paid for. DoNotOptimize keeps the compiler from dropping the result.
                    benchmark::DoNotOptimize(doc.get_value(1) + doc.get_value(2) + doc.get_value(3) + doc.get_value(4) +
                                             doc.get_value(5));
                }
            }));
        }
        state.counters["search_p50_ms"] = hvbench::Percentile(ours, 50);
        state.counters["search_p95_ms"] = hvbench::Percentile(ours, 95);
        state.counters["search_p99_ms"] = hvbench::Percentile(ours, 99);
        state.counters["raw_p50_ms"] = hvbench::Percentile(theirs, 50);
        state.counters["raw_p95_ms"] = hvbench::Percentile(theirs, 95);
        state.counters["raw_p99_ms"] = hvbench::Percentile(theirs, 99);
        // A raw median of 2 ms against 4 ms for SearchDocs gives 50; above 100 the raw query is
        // the slower one.
        state.counters["raw_vs_search_p50_pct"] =
            100.0 * hvbench::Percentile(theirs, 50) / hvbench::Percentile(ours, 50);
        state.counters["passages_per_query"] = (double)hits / kQueries;
    }
    DestroySearchService(&service);
}
// One iteration already runs all the queries. The counters are assigned, not summed, so further
// iterations would just overwrite them.
BENCHMARK(BM_SearchDocs)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
