// bench_knowledge_compile.cpp - the control panel's read of a knowledge
// sources folder (500 mixed .txt, .md and .html files of 8 to 64 KB, walked,
// read guarded, decoded, converted, cut and written out within its limits)
// next to the service's own reader doing the decoding, conversion and cutting
// of the same files, in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/hv_text_buffer.h"
#include "guisource/panelcore/hv_knowledge_compile.h"
#include "knowledge/hv_knowledge_read.h"
#include "knowledge/hv_knowledge_sections.h"
#include "platform/hv_files.h"

namespace {

// Writes 500 files into a temporary folder and removes it at exit. The kinds take turns: 0 is
// plain text, 1 Markdown, 2 HTML. Names and kinds are kept so that the service-side benchmark can
// open the files without walking the folder.
struct Folder {
    std::string path;
    std::vector<std::pair<std::string, int>> files;  // name, kind
    Folder()
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char dir[] = "/tmp/hvbenchkc.XXXXXX";
        if (!mkdtemp(dir)) abort();
        path = dir;
        // A fixed seed gives the same file sizes in each run, which keeps runs comparable. The
        // unsigned multiplication wraps by definition.
        unsigned seed = 66;
        for (int i = 0; i < 500; i++) {
            seed = seed * 1103515245u + 12345u;
            // The size target lies between 8,192 and 65,535 bytes. The low bits of this generator
            // repeat quickly, so they are shifted out first.
            const size_t size = 8192 + (seed >> 8) % (56 * 1024);
            const int kind = i % 3;
            const char* ext = kind == 0 ? ".txt" : kind == 1 ? ".md" : ".html";
            std::string name = "file" + std::to_string(i) + ext;
            std::string text;
            int n = 0;
            while (text.size() < size) {
                std::string para = "Paragraph " + std::to_string(n) +
                                   " explains how the product handles tickets, replies and \xC3\xA9scalations. ";
                // Each sixth paragraph opens a new topic in the Markdown and HTML files, starting
                // with paragraph 0. Plain text gets no headings. The HTML also carries entities,
                // so the conversion has some to decode.
                if (kind == 1)
                    text += (n % 6 == 0 ? "## Topic " + std::to_string(n) + "\n\n" : "") + para + "\n\n";
                else if (kind == 2)
                    text += (n % 6 == 0 ? "<h2>Topic " + std::to_string(n) + "</h2>" : "") + "<p>" + para +
                            "&amp; more&nbsp;text.</p>\n";
                else
                    text += para + "\n\n";
                n++;
            }
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement.
            std::ofstream(path + "/" + name, std::ios::binary) << text;
            files.emplace_back(name, kind);
        }
    }
    ~Folder()
    {
        std::string command = "rm -rf '" + path + "'";  // bench folder only
        (void)!system(command.c_str());
    }
};

Folder& TheFolder()
{
    static Folder folder;
    return folder;
}

void PanelCompile(benchmark::State& state)
{
    Folder& f = TheFolder();
    TextBuffer list{}, material{};
    KnowledgeScanStats stats;
    for (auto _ : state) {
        // Both buffers are handed in again on each pass and released once after the loop. The
        // counter below shows the stats of the last pass.
        int32_t found = CompileKnowledgeSections(f.path.c_str(), &list, &material, &stats);
        benchmark::DoNotOptimize(found);
    }
    state.counters["sections"] = stats.sectionsFound;
    list.Release();
    material.Release();
}

void ServiceReaderDecodeAndCut(benchmark::State& state)
{
    Folder& f = TheFolder();
    TextBuffer text{};
    int64_t sections = 0;
    for (auto _ : state) {
        sections = 0;
        for (const auto& file : f.files) {
            std::string bytes;
            // The limit is 4 MiB, far above the largest file here. A file that cannot be read is
            // left out and adds no sections.
            if (ReadWholeFile((f.path + "/" + file.first).c_str(), 4194304, &bytes) != 0) continue;
            char reason[HV_KNOWLEDGE_REASON_SIZE];
            KnowledgeReadInfo info{};
            const int32_t textClass = ConvertKnowledgeBytes((const unsigned char*)bytes.data(), bytes.size(),
                                                            file.second, &text, reason, &info);
            if (textClass == 2 || textClass == 3) continue;
            KnowledgeSectionList list{};
            int n = CutTextIntoSections(text.CStr(), (size_t)text.Length(), file.second, "base", &list);
            // A zero or negative result adds nothing, so a failed cut cannot lower the total.
            sections += n > 0 ? n : 0;
            FreeKnowledgeSections(&list);
        }
    }
    state.counters["sections"] = (double)sections;
    text.Release();
}

}  // namespace

BENCHMARK(PanelCompile)->Unit(benchmark::kMillisecond);
BENCHMARK(ServiceReaderDecodeAndCut)->Unit(benchmark::kMillisecond);
