// Replays the form parser's fuzz corpus (its seeds and every finding kept) through
// the same entry the fuzzer drives, in the normal sanitizer build.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdint.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FormParserCorpus, EveryInputParsesCleanly)
{
    std::string folder = std::string(HV_SOURCE_DIR) + "/tests/fuzz/corpus/form_parser";
    DIR* d = opendir(folder.c_str());
    ASSERT_NE(nullptr, d);
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        std::string bytes = s.str();
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) << name;
    }
}
