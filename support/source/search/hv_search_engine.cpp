// hv_search_engine.cpp - Xapian behind the adapter: glass databases, English
// stems, ranked by our Dirichlet query-likelihood weight (mu 2500). Every
// engine call is wrapped so that an exception becomes a return code here.
#include "search/hv_search_engine.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <unordered_map>

#include "platform/hv_child_process.h"
#include "platform/hv_test_setting.h"
#include "search/hv_dirichlet_weight.h"
#include "search/hv_search_text.h"

namespace {

const double kDirichletMu = 2500.0;

// The engine's table checker (Debian package xapian-tools).
const char kIndexChecker[] = "/usr/bin/xapian-check";

// Terms whose entry was read or written, kept to spare a lookup per term of
// every added document; forgotten at this size.
const size_t kWdfMaxCacheTerms = 1u << 20;

std::atomic<SearchQueryObserver> g_queryObserver{nullptr};
std::atomic<IndexCheckStopTest> g_checkStopTest{nullptr};
std::atomic<uint64_t> g_checksEnd{0};  // when the start's checks must have ended, 0 none

// The checker runs in real time, whatever clock a test installed.
uint64_t RealMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

uint64_t IndexCheckLimitMs()
{
    return TestBuildSetting("HV_TEST_INDEX_CHECK_MS", HV_INDEX_CHECK_LIMIT_MS);
}

uint64_t IndexChecksTotalMs()
{
    uint64_t one = IndexCheckLimitMs();
    return one == HV_INDEX_CHECK_LIMIT_MS ? HV_INDEX_CHECKS_TOTAL_MS : one + one / 2;
}

std::string Seconds(uint64_t ms)
{
    return std::to_string((ms + 999) / 1000) + " s";
}

std::string ErrorText(int code)
{
    return "error " + std::to_string(code) + ": " + strerror(code);
}

// The signals a program gets from its own fault: reading a damaged page
// ends the checker with one of these.
bool IsCrashSignal(int signal)
{
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGABRT || signal == SIGFPE || signal == SIGILL;
}

std::string SignalName(int signal)
{
    const char* abbrev = sigabbrev_np(signal);
    return abbrev ? "SIG" + std::string(abbrev) : "signal " + std::to_string(signal);
}

// The checker's own damage verdicts: the engine's description of a fault it
// found, after the program's name ("xapian-check: DatabaseError: Block 0 item
// 44: item ends outside block"). DatabaseOpeningError and the rest are not.
bool IsCheckerDamageLine(const std::string& line)
{
    size_t named = line.find(": ");
    for (size_t at : {(size_t)0, named == std::string::npos ? line.size() : named + 2})
        for (const char* damage : {"DatabaseCorruptError: ", "DatabaseError: "})
            if (line.compare(at, strlen(damage), damage) == 0) return true;
    return false;
}

std::string ReverseFieldPrefix(const char* field)
{
    if (!strcmp(field, "docno")) return "Q";
    if (!strcmp(field, "kbid")) return "XK";
    if (!strcmp(field, "fkey")) return "XF";
    std::string prefix = "X";
    for (const char* p = field; *p; p++) prefix += (char)((*p >= 'a' && *p <= 'z') ? *p - 32 : *p);
    return prefix + ":";
}

int Fail(SearchEngineError* error, int kind, const std::string& text)
{
    if (error) {
        error->kind = kind;
        error->text = text;
    }
    return -1;
}

// Runs body; an exception becomes the error's text and kind.
template <typename Body> int Guarded(SearchEngineError* error, Body body)
{
    try {
        body();
        return 0;
    } catch (const Xapian::DatabaseCorruptError& e) {
        return Fail(error, kEngineErrorCorrupt, e.get_description());
    } catch (const Xapian::DocNotFoundError& e) {
        return Fail(error, kEngineErrorDocumentMissing, e.get_description());
    } catch (const Xapian::DatabaseOpeningError& e) {
        return Fail(error, kEngineErrorOpening, e.get_description());
    } catch (const Xapian::DatabaseError& e) {
        return Fail(error, kEngineErrorDatabase, e.get_description());
    } catch (const Xapian::Error& e) {
        return Fail(error, kEngineErrorOther, e.get_description());
    } catch (const std::bad_alloc&) {
        return Fail(error, kEngineErrorOther, "out of memory");
    } catch (const std::exception& e) {
        return Fail(error, kEngineErrorOther, e.what());
    }
}

struct FieldSet {
    std::string forward[HV_FORWARD_FIELDS];
    std::string reverse[HV_REVERSE_FIELDS];
    std::string prefix[HV_REVERSE_FIELDS];

    void Set(const char* const f[HV_FORWARD_FIELDS], const char* const r[HV_REVERSE_FIELDS])
    {
        for (int i = 0; i < HV_FORWARD_FIELDS; i++) forward[i] = f && f[i] ? f[i] : "";
        for (int i = 0; i < HV_REVERSE_FIELDS; i++) {
            reverse[i] = r && r[i] ? r[i] : "";
            prefix[i] = ReverseFieldPrefix(reverse[i].c_str());
        }
    }
    int Slot(const char* field) const
    {
        for (int i = 0; i < HV_FORWARD_FIELDS; i++)
            if (!forward[i].empty() && forward[i] == field) return i;
        return -1;
    }
};

// Reads documents holding the boolean term of field = value.
void CollectTerm(const Xapian::Database& db, const std::string& term, std::vector<uint32_t>* documents)
{
    documents->clear();
    for (Xapian::PostingIterator it = db.postlist_begin(term); it != db.postlist_end(term); ++it)
        documents->push_back(*it);
}

int ReadSlot(const Xapian::Database& db, const FieldSet& fields, uint32_t document, const char* field,
             std::string* value, SearchEngineError* error)
{
    int slot = fields.Slot(field);
    if (slot < 0) return Fail(error, kEngineErrorOther, std::string("not a forward field: ") + field);
    return Guarded(error, [&] { *value = db.get_document(document).get_value((Xapian::valueno)slot); });
}

// BuildSearchQuery's forms only: "#combine(" terms ")" where a term may be
// "#1(" pairs ")".
// A word that stands n times is one term of wqf n where it first stands (the
// weight counts it n times): Xapian would otherwise walk its posting list n
// times.
bool ParseEngineQuery(const std::string& text, const Xapian::Stem& stem, Xapian::Query* out)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (words.size() < 3 || words.front() != "#combine(" || words.back() != ")") return false;
    std::vector<Xapian::Query> parts;
    std::vector<std::pair<std::string, Xapian::termcount>> plain;  // in first-standing order
    std::vector<size_t> plainAt;                                   // its place in parts
    for (size_t i = 1; i + 1 < words.size(); i++) {
        if (words[i] == "#1(") {
            std::vector<Xapian::Query> pairs;
            size_t j = i + 1;
            while (j + 1 < words.size() && words[j] != ")") pairs.emplace_back(stem(words[j++]));
            if (words[j] != ")" || pairs.empty()) return false;
            parts.emplace_back(Xapian::Query::OP_PHRASE, pairs.begin(), pairs.end(), (Xapian::termcount)pairs.size());
            i = j;
        } else if (words[i] == ")") {
            return false;
        } else {
            std::string term = stem(words[i]);
            size_t k = 0;
            while (k < plain.size() && plain[k].first != term) k++;
            if (k < plain.size()) {
                plain[k].second++;
            } else {
                plain.emplace_back(term, 1);
                plainAt.push_back(parts.size());
                parts.emplace_back();
            }
        }
    }
    for (size_t k = 0; k < plain.size(); k++) parts[plainAt[k]] = Xapian::Query(plain[k].first, plain[k].second);
    if (parts.empty()) return false;
    *out = Xapian::Query(Xapian::Query::OP_OR, parts.begin(), parts.end());
    return true;
}

}  // namespace

bool IsIndexDamage(const SearchEngineError& error)
{
    return error.kind == kEngineErrorCorrupt || error.kind == kEngineErrorDocumentMissing;
}

void BeginIndexCheckTime(void)
{
    g_checksEnd.store(RealMs() + IndexChecksTotalMs());
}

void EndIndexCheckTime(void)
{
    g_checksEnd.store(0);
}

void SetIndexCheckStopTest(IndexCheckStopTest test)
{
    g_checkStopTest.store(test);
}

int IndexCheckStopRequested(void)
{
    IndexCheckStopTest test = g_checkStopTest.load();
    return test && test() ? 1 : 0;
}

int CheckIndexStructure(const char* path, SearchEngineError* error)
{
    std::string table = std::string(path) + "/postlist.glass";
    struct stat st;
    if (stat(table.c_str(), &st) != 0 && errno == ENOENT) return 0;  // made when first written
    // Out of this process: the engine's checker may itself read outside a
    // damaged page, and its own program ends without taking the service along.
    if (access(kIndexChecker, X_OK) != 0) {
        int saved = errno;
        return Fail(error, kEngineErrorNotChecked,
                    saved == ENOENT ? std::string(kIndexChecker) + " is not installed (package xapian-tools)"
                                    : std::string(kIndexChecker) + " cannot be run (" + ErrorText(saved) + ")");
    }
    if (IndexCheckStopRequested())
        return Fail(error, kEngineErrorNotChecked, "the service was asked to stop before the check");
    uint64_t limit = IndexCheckLimitMs();
    uint64_t end = g_checksEnd.load();
    if (end) {
        uint64_t now = RealMs();
        if (now >= end)
            return Fail(error, kEngineErrorNotChecked,
                        "the start's checks had used up their " + Seconds(IndexChecksTotalMs()) + " time limit");
        if (end - now < limit) limit = end - now;
    }
    const char* argv[] = {kIndexChecker, table.c_str(), nullptr};
    std::string output;
    WatchedProgramResult run =
        RunProgramWatched(kIndexChecker, argv, &output, 16384, true, limit, g_checkStopTest.load());
    switch (run.end) {
    case kProgramNotStarted:
        return Fail(error, kEngineErrorNotChecked,
                    std::string(kIndexChecker) + " could not be started (" + ErrorText(run.error) + ")");
    case kProgramTimedOut:
        return Fail(error, kEngineErrorNotChecked,
                    "the check did not finish within its time limit of " + Seconds(limit) + " and was ended");
    case kProgramStopped:
        return Fail(error, kEngineErrorNotChecked, "the service was asked to stop during the check, which was ended");
    case kProgramSignalled:
        if (IsCrashSignal(run.signal))
            return Fail(error, kEngineErrorCorrupt, "the checker crashed reading it: " + SignalName(run.signal));
        return Fail(error, kEngineErrorNotChecked,
                    "the checker was ended by " + SignalName(run.signal) + " from outside before it finished");
    default: break;
    }
    if (run.code == 0) return 0;
    // Its last line names the first fault ("xapian-check: DatabaseError: ...").
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    size_t last = output.rfind('\n');
    std::string reason = last == std::string::npos ? output : output.substr(last + 1);
    if (reason.empty())
        return Fail(error, kEngineErrorNotChecked,
                    "the checker ended with exit code " + std::to_string(run.code) + " without naming a fault");
    if (IsCheckerDamageLine(reason)) return Fail(error, kEngineErrorCorrupt, reason);
    // A checker that could not load, or could not open a table for want of
    // memory, descriptors or permission, said nothing about the index.
    return Fail(error, kEngineErrorNotChecked,
                "the checker ended with exit code " + std::to_string(run.code) + " without a verdict: " + reason);
}

void SetSearchQueryObserver(SearchQueryObserver observer)
{
    g_queryObserver.store(observer);
}

struct SearchIndexEnvironment::Impl {
    FieldSet fields;
    uint64_t memoryBytes = 0;
    SearchStatusMonitor monitor = nullptr;
    Xapian::Stem stem{"english"};
    std::unique_ptr<Xapian::WritableDatabase> db;
    std::string path;
    bool keepsWdfMax = false;
    std::unordered_map<std::string, Xapian::termcount> wdfMaxKnown;

    void Report(const SearchEngineError& error)
    {
        if (monitor && error.kind >= kEngineErrorDatabase) monitor(2, path.c_str(), error.text.c_str());
    }
    int OpenWith(const char* where, int flags, SearchEngineError* error)
    {
        if (db) return Fail(error, kEngineErrorOther, "the index environment is already open");
        path = where;
        wdfMaxKnown.clear();
        keepsWdfMax = false;
        return Guarded(error, [&] {
            db.reset(new Xapian::WritableDatabase(where, flags | Xapian::DB_BACKEND_GLASS));
            // Only an index that has held no document can start keeping the
            // maxima: older documents' terms would have no entry.
            keepsWdfMax = !db->get_metadata(kWdfMaxMark).empty();
            if (!keepsWdfMax && db->get_lastdocid() == 0) {
                db->set_metadata(kWdfMaxMark, "1");
                keepsWdfMax = true;
            }
        });
    }
    // Raises the entries the document's terms exceed; before the document
    // goes in, so that a failure leaves the entries high, never low.
    void RecordWdfMax(const Xapian::Document& doc)
    {
        if (!keepsWdfMax) return;
        if (wdfMaxKnown.size() > kWdfMaxCacheTerms) wdfMaxKnown.clear();
        for (Xapian::TermIterator t = doc.termlist_begin(); t != doc.termlist_end(); ++t) {
            Xapian::termcount wdf = t.get_wdf();
            if (wdf < 2) continue;
            auto known = wdfMaxKnown.find(*t);
            if (known == wdfMaxKnown.end())
                known = wdfMaxKnown.emplace(*t, ParseWdfMax(db->get_metadata(kWdfMaxKey + *t))).first;
            if (wdf <= known->second) continue;
            db->set_metadata(kWdfMaxKey + *t, std::to_string(wdf));
            known->second = wdf;
        }
    }
};

SearchIndexEnvironment::SearchIndexEnvironment() : impl_(new Impl) {}

SearchIndexEnvironment::~SearchIndexEnvironment()
{
    SearchEngineError ignored;
    Close(&ignored);
}

void SearchIndexEnvironment::Configure(const char* const forward[HV_FORWARD_FIELDS], uint64_t memoryBytes,
                                       const char* const reverse[HV_REVERSE_FIELDS])
{
    impl_->fields.Set(forward, reverse);
    impl_->memoryBytes = memoryBytes;
}

void SearchIndexEnvironment::SetStatusMonitor(SearchStatusMonitor monitor)
{
    impl_->monitor = monitor;
}

int SearchIndexEnvironment::Create(const char* path, SearchEngineError* error)
{
    return impl_->OpenWith(path, Xapian::DB_CREATE, error);
}

int SearchIndexEnvironment::Open(const char* path, SearchEngineError* error)
{
    return impl_->OpenWith(path, Xapian::DB_OPEN, error);
}

bool SearchIndexEnvironment::IsOpen() const
{
    return impl_->db != nullptr;
}

const std::string& SearchIndexEnvironment::IndexPath() const
{
    return impl_->path;
}

int SearchIndexEnvironment::AddPreparedText(const std::string& text, const IndexMetadataPair* pairs, int pairCount,
                                            SearchEngineError* error)
{
    if (!impl_->db) return Fail(error, kEngineErrorOther, "the index is not open");
    int r = Guarded(error, [&] {
        Xapian::Document doc;
        Xapian::termpos position = 0;
        WalkSearchTokens(text.data(), text.size(), [&](const std::string& token) {
            position++;
            if (token.size() > HV_MAX_TERM_BYTES) return true;
            std::string term = impl_->stem(token);
            if (!term.empty() && term.size() <= HV_MAX_TERM_BYTES) doc.add_posting(term, position);
            return true;
        });
        for (int i = 0; i < pairCount; i++) {
            int slot = impl_->fields.Slot(pairs[i].key);
            if (slot >= 0) doc.add_value((Xapian::valueno)slot, pairs[i].value);
            for (int k = 0; k < HV_REVERSE_FIELDS; k++)
                if (impl_->fields.reverse[k] == pairs[i].key)
                    doc.add_boolean_term(impl_->fields.prefix[k] + pairs[i].value);
        }
        impl_->RecordWdfMax(doc);
        impl_->db->add_document(doc);
    });
    if (r != 0) {
        // What the failed call wrote may not reach the disk: read it again.
        impl_->wdfMaxKnown.clear();
        impl_->Report(*error);
    }
    return r;
}

int SearchIndexEnvironment::DeleteByTerm(const char* field, const std::string& value, SearchEngineError* error)
{
    if (!impl_->db) return Fail(error, kEngineErrorOther, "the index is not open");
    return Guarded(error, [&] { impl_->db->delete_document(ReverseFieldPrefix(field) + value); });
}

int SearchIndexEnvironment::FindByTerm(const char* field, const std::string& value, std::vector<uint32_t>* documents,
                                       SearchEngineError* error)
{
    if (!impl_->db) return Fail(error, kEngineErrorOther, "the index is not open");
    return Guarded(error, [&] { CollectTerm(*impl_->db, ReverseFieldPrefix(field) + value, documents); });
}

int SearchIndexEnvironment::ReadValue(uint32_t document, const char* field, std::string* value,
                                      SearchEngineError* error)
{
    if (!impl_->db) return Fail(error, kEngineErrorOther, "the index is not open");
    return ReadSlot(*impl_->db, impl_->fields, document, field, value, error);
}

uint32_t SearchIndexEnvironment::DocumentCount() const
{
    uint32_t count = 0;
    if (impl_->db) Guarded(nullptr, [&] { count = impl_->db->get_doccount(); });
    return count;
}

uint32_t SearchIndexEnvironment::LastDocument() const
{
    uint32_t last = 0;
    if (impl_->db) Guarded(nullptr, [&] { last = impl_->db->get_lastdocid(); });
    return last;
}

int SearchIndexEnvironment::Commit(SearchEngineError* error)
{
    if (!impl_->db) return Fail(error, kEngineErrorOther, "the index is not open");
    int r = Guarded(error, [&] { impl_->db->commit(); });
    if (r != 0) {
        impl_->wdfMaxKnown.clear();
        impl_->Report(*error);
    }
    return r;
}

int SearchIndexEnvironment::Close(SearchEngineError* error)
{
    if (!impl_->db) return 0;
    int r = Commit(error);
    int c = Guarded(r == 0 ? error : nullptr, [&] { impl_->db->close(); });
    // The object goes whatever happened: a failed database is not used again.
    Guarded(nullptr, [&] { impl_->db.reset(); });
    return r != 0 ? r : c;
}

struct SearchIndexReader::Impl {
    FieldSet fields;
    Xapian::Stem stem{"english"};
    std::unique_ptr<Xapian::Database> db;
};

SearchIndexReader::SearchIndexReader() : impl_(new Impl) {}

SearchIndexReader::~SearchIndexReader()
{
    Close();
}

int SearchIndexReader::Open(const char* path, const char* const forward[HV_FORWARD_FIELDS], SearchEngineError* error)
{
    Close();
    impl_->fields.Set(forward, nullptr);
    return Guarded(error, [&] { impl_->db.reset(new Xapian::Database(path, Xapian::DB_BACKEND_GLASS)); });
}

int SearchIndexReader::Refresh(SearchEngineError* error)
{
    if (!impl_->db) return Fail(error, kEngineErrorOther, "the index is not open");
    return Guarded(error, [&] { impl_->db->reopen(); });
}

int SearchIndexReader::RunQuery(const std::string& query, int maxResults, std::vector<SearchEngineHit>* hits,
                                SearchEngineError* error)
{
    hits->clear();
    if (!impl_->db) return Fail(error, kEngineErrorOther, "the index is not open");
    SearchQueryObserver observer = g_queryObserver.load();
    if (observer) observer(maxResults);
    return Guarded(error, [&] {
        Xapian::Query parsed;
        if (!ParseEngineQuery(query, impl_->stem, &parsed)) throw Xapian::InvalidArgumentError("not a search query");
        // The one place that chooses the ranking: ticket, knowledge-base and
        // knowledge-file searches all come through here.
        DirichletWeight weight(kDirichletMu, ReadWdfBounds(*impl_->db, parsed));
        Xapian::doccount wanted = maxResults > 0 ? (Xapian::doccount)maxResults : 0;
        // Sequences stay OP_PHRASE, checked by Xapian for every document
        // holding all their terms: measured over a million messages, that is
        // faster than weighing the terms AND-ed and reading positions only
        // near the top (two queries and a decider), at every frequency of the
        // sequence's terms.
        Xapian::Enquire enquire(*impl_->db);
        enquire.set_query(parsed);
        enquire.set_weighting_scheme(weight);
        Xapian::MSet found = enquire.get_mset(0, wanted);
        for (Xapian::MSetIterator it = found.begin(); it != found.end(); ++it)
            hits->push_back({(uint32_t)*it, it.get_weight()});
    });
}

int SearchIndexReader::FindByTerm(const char* field, const std::string& value, std::vector<uint32_t>* documents,
                                  SearchEngineError* error)
{
    if (!impl_->db) return Fail(error, kEngineErrorOther, "the index is not open");
    return Guarded(error, [&] { CollectTerm(*impl_->db, ReverseFieldPrefix(field) + value, documents); });
}

int SearchIndexReader::ReadValue(uint32_t document, const char* field, std::string* value, SearchEngineError* error)
{
    if (!impl_->db) return Fail(error, kEngineErrorOther, "the index is not open");
    return ReadSlot(*impl_->db, impl_->fields, document, field, value, error);
}

int SearchIndexReader::ReadHitValues(uint32_t document, const char* const fields[], int count, std::string values[],
                                     SearchEngineError* error)
{
    if (!impl_->db) return Fail(error, kEngineErrorOther, "the index is not open");
    int slots[HV_FORWARD_FIELDS];
    if (count > HV_FORWARD_FIELDS) return Fail(error, kEngineErrorOther, "too many fields");
    for (int i = 0; i < count; i++) {
        slots[i] = impl_->fields.Slot(fields[i]);
        if (slots[i] < 0) return Fail(error, kEngineErrorOther, std::string("not a forward field: ") + fields[i]);
    }
    // Looked up, though a query on this reader named it: in damaged posting
    // lists a document named may be gone, and reading its values unchecked
    // reads outside the table's pages.
    return Guarded(error, [&] {
        Xapian::Document doc = impl_->db->get_document(document);
        for (int i = 0; i < count; i++) values[i] = doc.get_value((Xapian::valueno)slots[i]);
    });
}

uint32_t SearchIndexReader::DocumentCount() const
{
    uint32_t count = 0;
    if (impl_->db) Guarded(nullptr, [&] { count = impl_->db->get_doccount(); });
    return count;
}

void SearchIndexReader::Close()
{
    if (impl_->db)
        Guarded(nullptr, [&] {
            impl_->db->close();
            impl_->db.reset();
        });
    impl_->db.reset();
}
