// hv_search_test_env.h - what the search service suites share: a data folder
// of their own (HELVN_APPDATA) for the object's life, the log-sink lines of
// a test, and documents added to an index folder through the adapter.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/hv_log.h"
#include "search/hv_index_repository.h"
#include "search/hv_mark_files.h"
#include "search/hv_search_service.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace hvtest {

// The data folder is path (created) while the object lives.
class SearchDataFolder {
public:
    explicit SearchDataFolder(const std::string& sub = "data")
    {
        path_ = folder_.File(sub.c_str());
        mkdir(path_.c_str(), 0700);
        setenv("HELVN_APPDATA", path_.c_str(), 1);
    }
    ~SearchDataFolder() { unsetenv("HELVN_APPDATA"); }
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const DbuTestFolder& Top() const { return folder_; }

private:
    DbuTestFolder folder_;
    std::string path_;
};

struct SinkLines {
    static std::mutex& Lock()
    {
        static std::mutex lock;
        return lock;
    }
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    static int Sink(const char* text)
    {
        std::lock_guard<std::mutex> guard(Lock());
        Lines().push_back(text ? text : "");
        return 1;
    }
    static void Start()
    {
        std::lock_guard<std::mutex> guard(Lock());
        Lines().clear();
        SetLogSink(&Sink);
    }
    static int Count(const std::string& part)
    {
        std::lock_guard<std::mutex> guard(Lock());
        int n = 0;
        for (auto& l : Lines())
            if (l.find(part) != std::string::npos) n++;
        return n;
    }
};

// One ticket message document as the feed writes it.
inline void AddMessageDoc(SearchIndexEnvironment* env, uint64_t mid, uint64_t qid, const std::string& text,
                          int msgtype = 100)
{
    IndexMetadataPair pairs[] = {{"docno", TicketDocno(msgtype, mid)}, {"qid", std::to_string(qid)}, {"deptid", "1"}};
    SearchEngineError error;
    ASSERT_EQ(0, AddIndexText(env, text, pairs, 3, &error)) << error.text;
}

// A new ticket index in folder with the documents add() writes, and its
// record: built, hwm at newest with that message's ticket and date.
template <typename Add>
void BuildTicketIndex(const std::string& folder, uint64_t hwm, uint64_t qid, uint64_t adddate, Add add)
{
    SearchIndexEnvironment env;
    ConfigureTicketIndexEnvironment(&env, HV_INDEX_MEMORY_BYTES);
    SearchEngineError error;
    ASSERT_EQ(0, env.Create(folder.c_str(), &error)) << error.text;
    add(&env);
    ASSERT_EQ(0, env.Close(&error)) << error.text;
    TicketIndexMark mark;
    mark.hwm = mark.scan = hwm;
    mark.anchorqid = mark.scanqid = qid;
    mark.anchoradddate = mark.scanadddate = adddate;
    mark.built = 1;
    std::string why;
    ASSERT_TRUE(WriteTicketIndexMark(folder.c_str(), mark, &why)) << why;
}

}  // namespace hvtest
