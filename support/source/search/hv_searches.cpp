// hv_searches.cpp - SearchTickets, SearchKB and SearchDocs over their own readers.
//
// Messages are documents, so one ticket may fill many results: the ticket
// search asks for six results per wanted ticket and, while too few distinct
// tickets came back, asks again for four times as many, up to 20,000.
//
// Each search uses a reader of its own, taken from a small pool per index
// folder so that the engine's caches outlive one search. A pooled reader is
// used only while the index's version file is the one it was opened on (same
// file and change time: every commit and every recreation replaces that
// file), and dropped when anything failed.
#include "search/hv_searches.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "search/hv_index_repository.h"
#include "search/hv_knowledge_cache.h"
#include "search/hv_search_engine.h"
#include "search/hv_search_service.h"
#include "search/hv_search_text.h"

namespace {

// A decimal id of 1 to 20 digits that fits 64 bits; false otherwise.
bool ParseDecimalId(const std::string& text, uint64_t* id)
{
    // Twenty digits is the length of the largest 64-bit value, 18446744073709551615. Leading zeros
    // pass, so "007" gives 7, and *id is left as it was on every false return.
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        uint64_t d = (uint64_t)(c - '0');
        // Tests v * 10 + d against the limit without computing it. With v at 1844674407370955161,
        // a next digit of 5 passes and gives the largest value, while 6 lowers the right side to
        // 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *id = v;
    return true;
}

// Limits idle readers, not searches running at once: a search that finds the pool empty opens a
// reader of its own, and one returned to a full pool is destroyed with its search.
const size_t kIdleReadersPerIndex = 8;

struct IndexIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec changed = {0, 0};
    bool known = false;
    bool operator==(const IndexIdentity& o) const
    {
        // An identity that is not known equals nothing, not even another unknown one, so an absent
        // version file cannot make a pooled reader look current.
        return known && o.known && device == o.device && inode == o.inode && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

struct PooledReader {
    std::unique_ptr<SearchIndexReader> reader;
    IndexIdentity identity;
};

struct ReaderPool {
    std::mutex lock;
    std::vector<PooledReader> idle;
};

ReaderPool& PoolOf(const std::string& folder)
{
    // poolsLock guards the map alone. Pools are allocated separately and never deleted, so the
    // returned reference stays valid after the lock is let go and while other folders are added.
    static std::mutex poolsLock;
    static std::map<std::string, ReaderPool*>* pools = new std::map<std::string, ReaderPool*>;  // process lifetime
    std::lock_guard<std::mutex> guard(poolsLock);
    ReaderPool*& pool = (*pools)[folder];
    if (!pool) pool = new ReaderPool;
    return *pool;
}

// The version file of the index now in the folder; not known when absent.
IndexIdentity IdentityOf(const std::string& folder)
{
    IndexIdentity id;
    struct stat st;
    if (stat((folder + "/iamglass").c_str(), &st) != 0) return id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.changed = st.st_ctim;
    id.known = true;
    return id;
}

// A reader open on the folder's current index: 0, or -1 with *error.
int TakeReader(const std::string& folder, PooledReader* out, SearchEngineError* error,
               const char* const* fields = kTicketForwardFields)
{
    // Taken before the reader is opened. Should the version file change in between, the new reader
    // carries the older identity and fails the next comparison; the other order could let an old
    // reader pass for a current one.
    IndexIdentity now = IdentityOf(folder);
    if (now.known) {
        // The field list is not compared on reuse, so every caller for one folder has to pass the
        // same list.
        ReaderPool& pool = PoolOf(folder);
        for (;;) {
            PooledReader candidate;
            {
                std::lock_guard<std::mutex> guard(pool.lock);
                if (pool.idle.empty()) break;
                candidate = std::move(pool.idle.back());
                pool.idle.pop_back();
            }
            SearchEngineError ignored;
            // A candidate that is stale or cannot be refreshed is destroyed at the end of this
            // round and the next one is tried, which clears old readers out of the pool. Its error
            // is dropped because a fresh open follows.
            if (candidate.identity == now && candidate.reader->Refresh(&ignored) == 0) {
                *out = std::move(candidate);
                return 0;
            }
        }
    }
    // Set even when Open then fails, so out->reader is not null after this call and callers may
    // bind a reference to it before they look at the result.
    out->reader.reset(new SearchIndexReader);
    out->identity = now;  // unknown: not pooled
    return out->reader->Open(folder.c_str(), fields, error) != 0 ? -1 : 0;
}

void ReturnReader(const std::string& folder, PooledReader* reader)
{
    if (!reader->reader || !reader->identity.known) return;
    ReaderPool& pool = PoolOf(folder);
    std::lock_guard<std::mutex> guard(pool.lock);
    if (pool.idle.size() < kIdleReadersPerIndex) pool.idle.push_back(std::move(*reader));
}

void PrintFailure(const char* search, const SearchEngineError& error)
{
    std::string line = std::string("Search: ") + search;
    line += error.text.empty() ? " failed (unknown)" : " failed: " + error.text;
    PrintSearchLine(line.c_str());
}

}  // namespace

void SearchHitList::Clear()
{
    SearchHit* node = first;
    while (node) {
        SearchHit* next = node->next;
        free(node);
        node = next;
    }
    RowListDropIndexCache<SearchHit>(this);
    InitRowList<SearchHit>(this);
}

bool SearchHitList::Add(uint64_t id, double score)
{
    SearchHit* node = static_cast<SearchHit*>(calloc(1, sizeof(SearchHit)));
    if (!node) return false;
    node->id = id;
    node->score = score;
    RowListLinkLast<SearchHit>(this, node);
    return true;
}

// Works in two steps: the loop widens the engine query until enough distinct tickets are seen,
// then a second walk over the final results adds one hit per ticket. The list is cleared first, so
// the early returns leave it empty.
int SearchTickets(SearchService* service, const char* query, int maxHits, SearchHitList* hits)
{
    hits->Clear();
    if (!service || service->ticketIndexState.load() != kSearchIndexReady) return 0;
    std::string engineQuery = BuildSearchQuery(query ? query : "");
    if (engineQuery.empty()) return 0;
    int wanted = maxHits < HV_SEARCH_MAX_TICKET_HITS ? maxHits : HV_SEARCH_MAX_TICKET_HITS;
    if (wanted < 1) return 0;

    std::string folder = SearchIndexFolderPath(HV_TICKET_INDEX_FOLDER);
    ReadLockHold hold(service->ticketLock);
    // The index may have been made anew while this search waited for the
    // lock: an empty index is no answer.
    if (service->ticketIndexState.load() != kSearchIndexReady) return 0;
    // Declared after the lock hold, so a reader that is not given back to the pool is destroyed
    // before the read lock is released.
    PooledReader pooled;
    SearchEngineError error;
    std::vector<SearchEngineHit> results;
    std::vector<uint64_t> tickets;  // per result; 0 when unreadable
    bool ok = TakeReader(folder, &pooled, &error) == 0;
    SearchIndexReader& reader = *pooled.reader;
    // For 10 wanted tickets the rounds ask for 60, 240, 960, 3840, 15360 and at last 20000
    // results.
    int n = wanted * 6 < HV_SEARCH_MAX_ENGINE_RESULTS ? wanted * 6 : HV_SEARCH_MAX_ENGINE_RESULTS;
    while (ok) {
        if (reader.RunQuery(engineQuery, n, &results, &error) != 0) {
            ok = false;
            break;
        }
        // Runs parallel to results by index. Each round repeats the whole query with a larger
        // limit, so the ids of the round before are thrown away.
        tickets.assign(results.size(), 0);
        std::set<uint64_t> distinct;
        for (size_t i = 0; i < results.size(); i++) {
            static const char* const kQid[] = {"qid"};
            std::string value;
            if (reader.ReadHitValues(results[i].document, kQid, 1, &value, &error) != 0) {
                ok = false;
                break;
            }
            uint64_t qid = 0;
            // An id that cannot be read leaves its slot at 0, which the second walk skips; it does
            // not fail the search.
            if (!ParseDecimalId(value, &qid) || qid == 0) continue;
            tickets[i] = qid;
            if ((int)distinct.size() < wanted) distinct.insert(qid);
        }
        if (!ok) break;
        // Stops when enough tickets were seen, when the engine gave fewer results than asked, so
        // that a larger request would find no more, or at the ceiling.
        if ((int)distinct.size() >= wanted || (int)results.size() < n || n >= HV_SEARCH_MAX_ENGINE_RESULTS) break;
        n = n * 4 < HV_SEARCH_MAX_ENGINE_RESULTS ? n * 4 : HV_SEARCH_MAX_ENGINE_RESULTS;
    }
    if (ok) ReturnReader(folder, &pooled);
    if (!ok) {
        PrintFailure("SearchTickets", error);
        if (IsIndexDamage(error)) ReportTicketIndexDamage(service, error.text);
        return -1;
    }
    std::set<uint64_t> taken;
    for (size_t i = 0; i < results.size() && hits->count < wanted; i++) {
        uint64_t qid = tickets[i];
        // Results come best first, so the first document of a ticket supplies its score and the
        // set refuses the later ones.
        if (!qid || !taken.insert(qid).second) continue;
        if (!hits->Add(qid, results[i].score)) break;
    }
    return hits->count;
}

int SearchKB(SearchService* service, const char* query, int includeInternal, int maxHits, SearchHitList* hits)
{
    hits->Clear();
    if (!service || service->kbIndexState.load() != kSearchIndexReady) return 0;
    std::string engineQuery = BuildSearchQuery(query ? query : "");
    if (engineQuery.empty() || maxHits < 1) return 0;

    std::string folder = SearchIndexFolderPath(HV_KB_INDEX_FOLDER);
    ReadLockHold hold(service->kbLock);
    PooledReader pooled;
    SearchEngineError error;
    std::vector<SearchEngineHit> results;
    struct Meta {
        std::string kbid, internal, hidden;
    };
    std::vector<Meta> meta;
    // Comparing with 20000 / 6 = 3333 before multiplying keeps a huge maxHits from overflowing
    // int: 3333 asks for 19998 results, 3334 for 20000. There is no second round here, so fewer
    // than maxHits articles may come back even when more match.
    int want = maxHits > HV_SEARCH_MAX_ENGINE_RESULTS / 6 ? HV_SEARCH_MAX_ENGINE_RESULTS : maxHits * 6;
    bool ok =
        TakeReader(folder, &pooled, &error) == 0 && pooled.reader->RunQuery(engineQuery, want, &results, &error) == 0;
    SearchIndexReader& reader = *pooled.reader;
    for (size_t i = 0; ok && i < results.size(); i++) {
        static const char* const kFields[] = {"kbid", "isinternal", "ishidden"};
        std::string values[3];
        ok = reader.ReadHitValues(results[i].document, kFields, 3, values, &error) == 0;
        meta.push_back({values[0], values[1], values[2]});
    }
    if (ok) ReturnReader(folder, &pooled);
    if (!ok) {
        PrintFailure("SearchKB", error);
        return 0;
    }
    std::set<uint64_t> taken;
    for (size_t i = 0; i < results.size() && hits->count < maxHits; i++) {
        const Meta& m = meta[i];
        // Hidden articles are dropped whatever includeInternal says. A kbid enters the set only
        // after its document has passed these tests.
        if (m.kbid.empty() || m.hidden == "1") continue;
        if (m.internal == "1" && !includeInternal) continue;
        uint64_t kbid = 0;
        if (!ParseDecimalId(m.kbid, &kbid) || kbid == 0 || !taken.insert(kbid).second) continue;
        if (!hits->Add(kbid, results[i].score)) break;
    }
    return hits->count;
}

void PassageHitList::Clear()
{
    PassageHit* node = first;
    while (node) {
        PassageHit* next = node->next;
        // free runs no destructors, so both text buffers are released by hand before their node
        // goes.
        node->name.Release();
        node->text.Release();
        free(node);
        node = next;
    }
    RowListDropIndexCache<PassageHit>(this);
    InitRowList<PassageHit>(this);
}

int SearchDocs(SearchService* service, const char* query, PassageHitList* hits)
{
    hits->Clear();
    if (!service || service->knowledgeFileIndexState.load() != kSearchIndexReady) return 0;
    std::string engineQuery = BuildSearchQuery(query ? query : "");
    if (engineQuery.empty()) return 0;

    std::string folder = SearchIndexFolderPath(HV_KNOWLEDGE_INDEX_FOLDER);
    ReadLockHold hold(service->knowledgeFileLock);
    PooledReader pooled;
    SearchEngineError error;
    std::vector<SearchEngineHit> results;
    static const char* const kFields[] = {"fkey", "ord", "coff", "clen", "csum"};
    std::vector<std::vector<std::string>> meta;
    bool ok = TakeReader(folder, &pooled, &error, kKnowledgeFileForwardFields) == 0 &&
              pooled.reader->RunQuery(engineQuery, HV_SEARCH_DOCS_RESULTS, &results, &error) == 0;
    for (size_t i = 0; ok && i < results.size(); i++) {
        std::string values[5];
        ok = pooled.reader->ReadHitValues(results[i].document, kFields, 5, values, &error) == 0;
        meta.emplace_back(values, values + 5);
    }
    if (ok) ReturnReader(folder, &pooled);
    if (!ok) {
        PrintFailure("SearchDocs", error);
        return 0;
    }
    std::set<std::string> taken;
    for (size_t i = 0; i < results.size() && hits->count < HV_SEARCH_DOCS_PASSAGES; i++) {
        const std::vector<std::string>& m = meta[i];
        const std::string& fkey = m[0];
        // Sixteen characters and the closing NUL fill fkey[17] exactly, which the 17-byte memcpy
        // below relies on.
        if (!IsKnowledgeKeyText(fkey.c_str(), fkey.size()) || fkey.size() != 16) continue;
        uint64_t ord = 0, offset = 0, length = 0;
        // The limit of 1000000 on ord keeps the later cast to int32_t exact.
        if (!ParseDecimalId(m[1], &ord) || !ParseDecimalId(m[2], &offset) || !ParseDecimalId(m[3], &length) ||
            ord > 1000000)
            continue;
        std::string key = fkey + "-" + m[1];
        // The key is recorded only after its passage was read back, so a document whose passage no
        // longer matches does not shut out another one for the same section.
        if (taken.count(key)) continue;
        std::string name, text;
        if (!ReadKnowledgePassage(folder.c_str(), fkey.c_str(), offset, length, m[4].c_str(), &name, &text)) continue;
        taken.insert(key);
        PassageHit* node = static_cast<PassageHit*>(calloc(1, sizeof(PassageHit)));
        if (!node) break;
        node->name.Init();
        node->text.Init();
        memcpy(node->fkey, fkey.c_str(), 17);
        node->ord = (int32_t)ord;
        node->score = results[i].score;
        // Linked before the texts are copied, so that Clear also frees this node when a copy
        // fails. That case gives up all hits, while a failed node allocation above keeps those
        // already found.
        RowListLinkLast<PassageHit>(hits, node);
        node->name.Assign(name.data(), (int32_t)name.size());
        node->text.Assign(text.data(), (int32_t)text.size());
        if (node->name.Failed() || node->text.Failed()) {
            hits->Clear();
            return 0;
        }
    }
    return hits->count;
}
