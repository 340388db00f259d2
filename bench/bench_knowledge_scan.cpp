// The knowledge-folder scan on 500 Markdown files of 20 KB (5,000 sections):
// (1) the first build of the index, scan runs until complete, against adding
// the same section documents straight through the adapter with one commit;
// (2) a periodic scan of the 500 unchanged files against a bare readdir +
// fstatat walk of the folder. Same run, same folder; milliseconds.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "bench/hv_bench_knowledge.h"
#include "knowledge/hv_knowledge_listing.h"
#include "knowledge/hv_knowledge_sections.h"
#include "search/hv_feed_host.h"
#include "search/hv_index_repository.h"
#include "search/hv_knowledge_index.h"
#include "search/hv_knowledge_scan.h"
#include "search/hv_search_service.h"

namespace {

// Every section document of the folder, made as the scan makes them.
std::vector<KnowledgeSectionDoc> AllDocuments(const std::string& folder)
{
    // Opens the files by the fixed name pattern guide000.md, guide001.md and so on, so it works
    // only with a corpus that uses these names. The documents of all files gather in one list, in
    // file order.
    std::vector<KnowledgeSectionDoc> docs;
    for (int f = 0; f < hvbench::kKnowledgeFiles; f++) {
        char name[64];
        snprintf(name, sizeof name, "guide%03d.md", f);
        std::string text;
        FILE* in = fopen((folder + "/" + name).c_str(), "rb");
        char buffer[65536];
        size_t n;
        while (in && (n = fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
        if (in) fclose(in);
        std::vector<KnowledgeSectionText> sections;
        std::string error;
        CutKnowledgeFile(name, kKnowledgeMarkdown, text.data(), text.size(), &sections, &error);
        // Only the name is filled in and the other fields stay zero.
        KnowledgeFileItem item = {};
        snprintf(item.name, sizeof item.name, "%s", name);
        char key[HV_KNOWLEDGE_KEY_SIZE];
        KnowledgeNameKey(name, key);
        std::string cache;
        BuildSectionDocuments(key, item, sections, &cache, &docs);
    }
    return docs;
}

size_t BareWalk(const std::string& folder)
{
    size_t seen = 0;
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    // From here the directory stream owns fd, so closedir closes both and there is no separate
    // close. The descriptor stays usable for fstatat, which looks names up relative to it and
    // needs no joined paths.
    DIR* dir = fdopendir(fd);
    while (struct dirent* e = dir ? readdir(dir) : nullptr) {
        struct stat st;
        // Skipping names that start with a dot leaves out the folder itself and its parent. Adding
        // up the sizes gives the walk a result that depends on each stat call.
        if (e->d_name[0] != '.' && fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) seen += (size_t)st.st_size;
    }
    if (dir) closedir(dir);
    return seen;
}

void BM_KnowledgeScan(benchmark::State& state)
{
    std::string data = hvbench::KnowledgeBenchFolder("knowledge-scan");
    hvbench::PrepareKnowledgeCorpus(data);
    hvbench::PinToOneCore();
    std::string folder = data + "/aiknowledge";
    std::string index = data + "/" HV_KNOWLEDGE_INDEX_FOLDER;
    // Made before any timing starts. The direct figure therefore covers only indexing, while the
    // scan's figure also includes reading and cutting the files.
    std::vector<KnowledgeSectionDoc> docs = AllDocuments(folder);
    for (auto _ : state) {
        // The old index must be gone before the service opens it, or the first scan would find its
        // work already done.
        system(("rm -rf '" + index + "'").c_str());
        SearchService service;
        InitSearchService(&service);
        OpenKnowledgeFileIndex(&service, nullptr);
        hv_search_feedhost host(&service, nullptr);
        int runs = 0;
        // A return of 1 means another run is needed. The final run returns something else and is
        // not counted in the loop, which is why one is added to build_runs: three returns of 1 and
        // a last 0 make 4 runs.
        double build = hvbench::MillisecondsOf([&] {
            while (ScanKnowledgeFolder(&host) == 1) runs++;
        });
        std::vector<double> periodic, walk;
        // Scan and walk take turns, so a change in machine load during the 50 rounds touches both
        // series alike.
        for (int i = 0; i < 50; i++) {
            periodic.push_back(hvbench::MillisecondsOf([&] { ScanKnowledgeFolder(&host); }));
            walk.push_back(hvbench::MillisecondsOf([&] { benchmark::DoNotOptimize(BareWalk(folder)); }));
        }
        DestroySearchService(&service);

        std::string raw = data + "/raw-index";
        system(("rm -rf '" + raw + "'").c_str());
        // Times creating the index, adding the documents and closing it, so the final write to
        // disk is included.
        double direct = hvbench::MillisecondsOf([&] {
            SearchIndexEnvironment env;
            ConfigureIndexEnvironment(&env, kKnowledgeFileForwardFields, HV_INDEX_MEMORY_BYTES,
                                      kKnowledgeFileReverseFields);
            SearchEngineError error;
            if (env.Create(raw.c_str(), &error) != 0) exit(1);
            for (const KnowledgeSectionDoc& d : docs) {
                // The document number joins the letter f, the file key, a dash and the section
                // number, so section 3 of a file ends in -3 and sections of one file stay
                // distinct.
                IndexMetadataPair pairs[] = {{"docno", "f" + d.key + "-" + std::to_string(d.ordinal)},
                                             {"fkey", d.key},
                                             {"ord", std::to_string(d.ordinal)},
                                             {"coff", std::to_string(d.offset)},
                                             {"clen", std::to_string(d.length)},
                                             {"csum", d.checksum}};
                AddIndexText(&env, d.searchText, pairs, 6, &error);
            }
            env.Close(&error);
        });
        state.counters["sections"] = (double)docs.size();
        state.counters["build_ms"] = build;
        state.counters["build_runs"] = runs + 1;
        state.counters["direct_ms"] = direct;
        // The direct time as a share of the scan's build time: 200 ms against 400 ms gives 50. A
        // higher figure means the scan adds less on top. The walk percentage below is read the
        // same way.
        state.counters["build_vs_direct_pct"] = 100.0 * direct / build;
        state.counters["periodic_p50_ms"] = hvbench::Percentile(periodic, 50);
        state.counters["periodic_p95_ms"] = hvbench::Percentile(periodic, 95);
        state.counters["walk_p50_ms"] = hvbench::Percentile(walk, 50);
        state.counters["periodic_vs_walk_pct"] =
            100.0 * hvbench::Percentile(walk, 50) / hvbench::Percentile(periodic, 50);
    }
}
// One iteration is enough because the body repeats and times its parts itself. The counters are
// the result, and the overall time also contains the setup.
BENCHMARK(BM_KnowledgeScan)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
