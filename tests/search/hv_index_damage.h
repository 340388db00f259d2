// hv_index_damage.h - damage an index file the same way every run: bytes from
// a seeded generator written over part of it, as a failing disk or a stray
// write leaves it. The engine still opens such an index; it fails only when
// a search or a lookup reads the damaged pages. And the contents of an index
// folder, to show that something left it byte for byte as it was.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hv_child_process.h"

namespace hvtest {

// count bytes of std::mt19937(seed) over file from offset on.
inline void DamageIndexFile(const std::string& file, std::streamoff offset, size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<char> bytes(count);
    for (char& b : bytes) b = (char)(random() & 0xff);
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.is_open()) << file;
    f.seekp(offset);
    f.write(bytes.data(), (std::streamsize)bytes.size());
    ASSERT_TRUE(f.good()) << file;
}

// 5,000 bytes at offset 100 of an index's posting lists: the items of its
// first page. With this seed, when that page is in use, the engine opens the
// index without complaint and its first search names a document that is not
// there; with most others it fails to open, or reads outside the page. Only a
// check of the table's structure tells such damage safely.
inline void DamagePostingLists(const std::string& indexFolder)
{
    DamageIndexFile(indexFolder + "/postlist.glass", 100, 5000, 34);
}

// The page at the root of the posting lists' tree, as the engine's checker
// reports it ("... root=N"); -1 when it does not.
inline int PostingListsRootPage(const std::string& indexFolder)
{
    std::string table = indexFolder + "/postlist.glass";
    const char* argv[] = {"/usr/bin/xapian-check", table.c_str(), nullptr};
    std::string output;
    RunProgramCaptured(argv[0], argv, &output);
    size_t at = output.find(" root=");
    return at == std::string::npos ? -1 : atoi(output.c_str() + at + 6);
}

// The root page of the posting lists claims the wrong level in the tree:
// every read of the table passes it, and the engine says the index is
// corrupt (the damage a running service can see).
inline void DamagePostingListsRoot(const std::string& indexFolder)
{
    int root = PostingListsRootPage(indexFolder);
    ASSERT_GE(root, 0);
    std::fstream f(indexFolder + "/postlist.glass", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.is_open()) << indexFolder;
    f.seekp((std::streamoff)root * 8192 + 4);  // the level byte of the page's header
    f.put((char)7);
    ASSERT_TRUE(f.good());
}

// Every file below folder (relative name -> bytes).
inline std::map<std::string, std::string> FolderFiles(const std::string& folder)
{
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        files[std::filesystem::relative(it->path(), folder).string()] = bytes.str();
    }
    return files;
}

}  // namespace hvtest
