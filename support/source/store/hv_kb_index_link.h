// hv_kb_index_link.h - how the ticket store hands a saved knowledge-base
// article to the search service without linking it: the process-wide change
// count, the "index may be stale" word that SearchService::KbIndexStale names,
// and the pointer through which the search service indexes one article.
// While the pointer is unset the knowledge-base index counts as closed, so an
// article only marks the index for a rebuild.
#pragma once

#include <atomic>
#include <cstdint>

struct SearchService;

// What the search service indexes of one article; texts never null.
struct KBArticleDoc {
    uint64_t kbid;
    const char* title;
    const char* summary;
    const char* tags;
    const char* content;
    int32_t isinternal;
    int32_t ishidden;
};

// +1 for every article handed to the index and every article the store could
// not read back after a change.
inline std::atomic<uint64_t> KbWriteCount{0};
// 1 when the knowledge-base index may not match the stored articles.
inline std::atomic<int32_t> KbIndexStaleWord{0};

// Set by the search service when its knowledge-base index can take writes:
// 0 written, 1 not (the service marks its own index then).
typedef int (*IndexKBArticleFunc)(SearchService* service, const KBArticleDoc* doc);
inline std::atomic<IndexKBArticleFunc> IndexKBArticleTarget{nullptr};

// Counts the change and asks for a rebuild of the knowledge-base index.
inline void MarkKbIndexForRebuild()
{
    KbWriteCount.fetch_add(1);
    KbIndexStaleWord.store(1);
}

// 0 when the article was written to the index, 1 otherwise.
inline int IndexKBArticle(SearchService* service, const KBArticleDoc* doc)
{
    IndexKBArticleFunc target = IndexKBArticleTarget.load();
    if (target) return target(service, doc);
    MarkKbIndexForRebuild();
    return 1;
}
