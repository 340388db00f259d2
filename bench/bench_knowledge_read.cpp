// bench_knowledge_read.cpp - reading and cutting 500 knowledge files (64 MiB of
// .txt and .md) against the least any reader does with the same files in the
// same run: read them, hash them with OpenSSL SHA-256 and repair their UTF-8.
#include <fcntl.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/hv_knowledge_folder.h"
#include "core/hv_text_buffer.h"
#include "core/hv_utf8_repair.h"
#include "knowledge/hv_knowledge_listing.h"
#include "knowledge/hv_knowledge_read.h"
#include "knowledge/hv_knowledge_sections.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

const int kFiles = 500;
const size_t kTotalBytes = 64u << 20;

// Writes the corpus once into a temporary data folder. Each early return leaves ok false, and the
// benchmarks then skip themselves instead of timing a partial corpus.
struct Corpus {
    hvtest::DbuTestFolder data;
    std::string folder;
    std::vector<KnowledgeFileItem> files;
    bool ok = false;

    Corpus()
    {
        // Has to come before the folder is prepared. The readers are later given only a file item
        // without a path, so they depend on this setting to find the folder.
        setenv("HELVN_APPDATA", data.Path().c_str(), 1);
        char message[HV_FOLDER_MESSAGE_SIZE];
        if (PrepareKnowledgeFolder(message) != 0) return;
        folder = data.Path() + "/aiknowledge";
        // 67,108,864 / 500 gives 134,217 bytes for each file.
        size_t each = kTotalBytes / kFiles;
        const char* words[] = {"install ",
                               "the ",
                               "service ",
                               "configure ",
                               "caf\xC3\xA9 ",
                               "r\xC3\xA9sum\xC3\xA9 ",
                               "mail ",
                               "\xE2\x82\xAC"
                               "10 ",
                               "ticket ",
                               "agent "};
        for (int i = 0; i < kFiles; i++) {
            bool markdown = i % 2 == 1;
            std::string text;
            // The seed depends only on the file number, so each run writes the same texts.
            unsigned seed = (unsigned)i * 2654435761u;
            int line = 0;
            while (text.size() < each) {
                if (markdown && line % 40 == 0) text += "## Part " + std::to_string(line / 40) + "\n\n";
                for (int w = 0; w < 12; w++) {
                    seed = seed * 1103515245u + 12345u;
                    // The word is picked from the higher bits, because the low bits of this
                    // generator repeat in short cycles.
                    text += words[(seed >> 16) % 10];
                }
                // Each sixth line ends with a blank line, which closes a paragraph.
                text += (++line % 6 == 0) ? "\n\n" : "\n";
            }
            // Cuts to the exact size by bytes. The cut can fall inside an accented letter or the
            // euro sign and leave an incomplete UTF-8 sequence at the end of the file.
            text.resize(each);
            KnowledgeFileItem item{};
            snprintf(item.name, sizeof item.name, "doc%03d.%s", i, markdown ? "md" : "txt");
            item.kind = markdown ? 1 : 0;
            int fd = open((folder + "/" + item.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // A short write counts as a failure too, since the sizes must hold for the throughput
            // figure.
            if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size()) return;
            close(fd);
            files.push_back(item);
        }
        ok = true;
    }
};

Corpus& Files()
{
    static Corpus corpus;
    return corpus;
}

// Runs the service's own path, reading and then cutting each file. The text buffer and the section
// list are reused from file to file, so their memory need not be allocated anew each time.
void BM_ReadAndCutKnowledgeFiles(benchmark::State& state)
{
    Corpus& c = Files();
    if (!c.ok) return state.SkipWithError("no corpus");
    TextBuffer text;
    text.Init();
    std::vector<KnowledgeSectionText> sections;
    std::string error;
    size_t count = 0;
    for (auto _ : state) {
        for (const KnowledgeFileItem& item : c.files) {
            char sha[65], reason[HV_KNOWLEDGE_REASON_SIZE];
            int replaced;
            uint64_t size, ticks;
            if (ReadKnowledgeFile(item, &text, sha, &replaced, &size, &ticks, reason) != 0)
                return state.SkipWithError(reason);
            // Success is 1 here, while the read above reports success with 0.
            if (CutKnowledgeFile(item.name, item.kind, text.CStr(), (size_t)text.Length(), &sections, &error) != 1)
                return state.SkipWithError(error.c_str());
            count += sections.size();
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotalBytes);
    // The count runs on over all passes, so it is divided by their number to give the sections of
    // one pass.
    state.counters["sections"] = (double)count / (double)state.iterations();
    text.Release();
}

void BM_ReadHashRepairBaseline(benchmark::State& state)
{
    Corpus& c = Files();
    if (!c.ok) return state.SkipWithError("no corpus");
    // One byte more than a file holds, so a single read can take in the whole file.
    std::vector<char> buffer(kTotalBytes / kFiles + 1);
    TextBuffer repaired;
    repaired.Init();
    for (auto _ : state) {
        for (const KnowledgeFileItem& item : c.files) {
            int fd = open((c.folder + "/" + item.name).c_str(), O_RDONLY | O_CLOEXEC);
            ssize_t n = read(fd, buffer.data(), buffer.size());
            close(fd);
            if (n < 0) return state.SkipWithError("read failed");
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256((const unsigned char*)buffer.data(), (size_t)n, digest);
            // The digest is not used further. This keeps the compiler from dropping the hashing.
            benchmark::DoNotOptimize(digest);
            benchmark::DoNotOptimize(RepairUtf8(buffer.data(), (int32_t)n, &repaired));
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotalBytes);
    repaired.Release();
}

}  // namespace

// One pass handles 64 MiB, so a longer minimum time than the library's default of half a second
// gives a steadier mean.
BENCHMARK(BM_ReadHashRepairBaseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadAndCutKnowledgeFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);
