// test_html_fuzz_corpus.cpp - replays the sanitizer fuzz corpus (seeds and every input
// the fuzzer flagged) through the same property checks as the fuzz target.
#include "tests/fuzz/hv_fuzz_html_sanitizer.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

TEST(HtmlFuzzCorpus, EveryInputHoldsTheProperties)
{
    std::string folder = std::string(HV_SOURCE_DIR) + "/tests/fuzz/corpus/html_sanitizer";
    DIR* dir = opendir(folder.c_str());
    ASSERT_NE(dir, nullptr) << folder;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(dir);
    EXPECT_GE(names.size(), 40u);
    for (const std::string& name : names) {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(hvfuzz::CheckSanitizerProperties(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "")
            << name;
    }
}

}  // namespace
