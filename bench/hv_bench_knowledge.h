// hv_bench_knowledge.h - the knowledge-folder benches' corpus: a data folder
// beside the bench program ("bench-data/<name>") whose "aiknowledge" holds 500
// Markdown files of about 20 KB, ten headed sections each, from Zipf words;
// the process's knowledge folder is prepared on it.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bench/hv_bench_search_corpus.h"
#include "core/hv_knowledge_folder.h"

namespace hvbench {

const int kKnowledgeFiles = 500;
const int kSectionsPerFile = 10;

inline std::string KnowledgeBenchFolder(const char* name)
{
    char self[1024];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, (size_t)n) : std::string("./x");
    return path.substr(0, path.find_last_of('/')) + "/bench-data/" + name;
}

// Writes the corpus once (kept for later runs) and prepares the folder.
inline void PrepareKnowledgeCorpus(const std::string& data)
{
    struct stat st;
    std::string folder = data + "/aiknowledge";
    std::string done = data + "/corpus-complete";
    if (stat(done.c_str(), &st) != 0) {
        system(("rm -rf '" + data + "' && mkdir -p '" + folder + "'").c_str());
        ZipfWords words(20000, 53);
        for (int f = 0; f < kKnowledgeFiles; f++) {
            std::string text;
            for (int s = 0; s < kSectionsPerFile; s++) {
                text += "# " + words.Draw(3000) + " " + words.Draw(3000) + "\n\n";
                while (text.size() < (size_t)(s + 1) * 2000) text += words.Draw() + (text.size() % 90 < 8 ? "\n" : " ");
                text += "\n\n";
            }
            char name[64];
            snprintf(name, sizeof name, "/guide%03d.md", f);
            FILE* out = fopen((folder + name).c_str(), "wb");
            if (!out) exit(1);
            fwrite(text.data(), 1, text.size(), out);
            fclose(out);
        }
        FILE* mark = fopen(done.c_str(), "w");
        if (mark) fclose(mark);
    }
    setenv("HELVN_APPDATA", data.c_str(), 1);
    char message[HV_FOLDER_MESSAGE_SIZE] = "";
    if (PrepareKnowledgeFolder(message) != 0) {
        fprintf(stderr, "%s\n", message);
        exit(1);
    }
}

}  // namespace hvbench
