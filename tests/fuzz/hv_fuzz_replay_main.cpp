// hv_fuzz_replay_main.cpp - runs every file of the given folders through a
// fuzz target's LLVMFuzzerTestOneInput, so the normal test build checks the
// kept corpus without libFuzzer. A failing input aborts through the sanitizers
// or the target's own check; the program then exits non-zero.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/hv_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    size_t inputs = 0;
    for (int i = 1; i < argc; i++) {
        DIR* dir = opendir(argv[i]);
        if (!dir) {
            fprintf(stderr, "cannot open corpus folder %s\n", argv[i]);
            return 1;
        }
        std::vector<std::string> names;
        while (struct dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::string path = std::string(argv[i]) + "/" + name, bytes;
            if (ReadWholeFile(path.c_str(), 64u << 20, &bytes) != 0) {
                fprintf(stderr, "cannot read %s\n", path.c_str());
                return 1;
            }
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            inputs++;
        }
    }
    printf("%zu inputs replayed\n", inputs);
    return inputs ? 0 : 1;
}
