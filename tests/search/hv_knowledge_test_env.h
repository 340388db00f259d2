// hv_knowledge_test_env.h - the knowledge-file index suites' surroundings: the
// knowledge sources folder is prepared once per process, so every test of a
// program shares one data folder and starts from an empty "aiknowledge" and no
// "hvaiindex"; files are written there and the index read back directly.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <string>

#include "core/hv_knowledge_folder.h"
#include "search/hv_index_repository.h"
#include "search/hv_search_engine.h"
#include "search/hv_search_service.h"
#include "tests/search/hv_search_test_env.h"

namespace hvtest {

// The process's data folder with its knowledge folder prepared; emptied again
// by Reset (the knowledge folder itself stays: it is held open).
class KnowledgeData {
public:
    static KnowledgeData& Get()
    {
        static KnowledgeData* data = new KnowledgeData;  // process lifetime: the folder is held open
        return *data;
    }
    void Reset()
    {
        setenv("HELVN_APPDATA", folder_.Path().c_str(), 1);
        RemoveTree(folder_.File(HV_KNOWLEDGE_INDEX_FOLDER));
        RemoveTree(folder_.File("hvrebuild-" HV_KNOWLEDGE_INDEX_FOLDER));
        // Emptied, not replaced: the service holds the folder itself open.
        std::string k = Knowledge();
        if (DIR* dir = opendir(k.c_str())) {
            while (struct dirent* entry = readdir(dir))
                if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, "..")) RemoveTree(k + "/" + entry->d_name);
            closedir(dir);
        }
    }
    std::string Knowledge() const { return folder_.File("aiknowledge"); }
    std::string Index() const { return folder_.File(HV_KNOWLEDGE_INDEX_FOLDER); }
    bool ready = false;

private:
    KnowledgeData()
    {
        // The object lives as long as the process, so its folder goes at exit.
        RemoveTreeAtExit(folder_.Top().Path());
        setenv("HELVN_APPDATA", folder_.Path().c_str(), 1);
        char message[HV_FOLDER_MESSAGE_SIZE] = "";
        ready = PrepareKnowledgeFolder(message) == 0;
    }
    SearchDataFolder folder_;
};

inline void WriteKnowledgeFile(const std::string& relative, const std::string& content, time_t mtime = 0)
{
    std::string path = KnowledgeData::Get().Knowledge() + "/" + relative;
    size_t slash = relative.find('/');
    if (slash != std::string::npos)
        mkdir((KnowledgeData::Get().Knowledge() + "/" + relative.substr(0, slash)).c_str(), 0700);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    if (mtime) {
        struct utimbuf t = {mtime, mtime};
        utime(path.c_str(), &t);
    }
}

// Documents of a name key in the knowledge-file index; -1 when it cannot be read.
inline int KnowledgeDocumentsOf(const std::string& key)
{
    SearchIndexReader reader;
    SearchEngineError error;
    if (reader.Open(KnowledgeData::Get().Index().c_str(), kKnowledgeFileForwardFields, &error) != 0) return -1;
    std::vector<uint32_t> ids;
    if (reader.FindByTerm("fkey", key, &ids, &error) != 0) return -1;
    return (int)ids.size();
}

inline uint32_t KnowledgeDocumentCount()
{
    SearchIndexReader reader;
    SearchEngineError error;
    if (reader.Open(KnowledgeData::Get().Index().c_str(), kKnowledgeFileForwardFields, &error) != 0) return 0;
    return reader.DocumentCount();
}

}  // namespace hvtest
