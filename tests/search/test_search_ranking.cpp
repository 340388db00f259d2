// Ranking of the searches: the best match first by the Dirichlet query
// likelihood (mu 2500). A table of small cases through SearchTickets, the
// exact order against the log-likelihood computed here from the texts, the
// weight object's own contract, and a known-item check on real text (the
// copyright files Debian packages install, read at test time).
#include <gtest/gtest.h>

#include <dirent.h>
#include <math.h>
#include <stdio.h>
#include <sys/stat.h>
#include <xapian.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "search/hv_dirichlet_weight.h"
#include "search/hv_search_engine.h"
#include "search/hv_search_service.h"
#include "search/hv_search_text.h"
#include "search/hv_searches.h"
#include "tests/search/hv_search_test_env.h"

namespace {

const double kMu = 2500.0;

struct Doc {
    uint64_t qid;
    std::string text;
};

// A ready ticket index holding docs, one message each (message ids 1, 2, ...
// in list order).
struct RankedTickets {
    hvtest::SearchDataFolder data;
    SearchService service;
    explicit RankedTickets(const std::vector<Doc>& docs)
    {
        InitSearchService(&service);
        hvtest::BuildTicketIndex(data.File("hvtindex"), 1, 1, 1, [&](SearchIndexEnvironment* env) {
            uint64_t mid = 0;
            for (const Doc& d : docs) hvtest::AddMessageDoc(env, ++mid, d.qid, d.text);
        });
        service.ticketIndexState.exchange(kSearchIndexReady);
    }
    ~RankedTickets() { DestroySearchService(&service); }
};

struct RankingCase {
    const char* name;
    std::vector<Doc> docs;  // the expected winner is never the first document
    const char* query;
    std::vector<uint64_t> order;  // the tickets expected, best first
};

class Ranking : public ::testing::TestWithParam<RankingCase> {};

TEST_P(Ranking, BestMatchFirstAndEveryHitWeighsMoreThanZero)
{
    const RankingCase& c = GetParam();
    RankedTickets t(c.docs);
    SearchHitList hits;
    SearchTickets(&t.service, c.query, 50, &hits);
    std::vector<uint64_t> got;
    double previous = INFINITY;
    for (SearchHit* h = hits.first; h; h = h->next) {
        got.push_back(h->id);
        EXPECT_GT(h->score, 0.0) << "ticket " << h->id;
        EXPECT_LE(h->score, previous) << "ticket " << h->id;
        previous = h->score;
    }
    EXPECT_EQ(c.order, got);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ranking,
    ::testing::Values(
        RankingCase{"BothWordsFirst",
                    {{1, "printer offline again today"},
                     {2, "toner offline again today"},
                     {3, "printer toner offline again"}},
                    "printer toner",
                    {3, 1, 2}},
        RankingCase{"RarerWordOutranksCommonOne",
                    {{1, "printer stuck tray"},
                     {2, "printer blank page"},
                     {3, "printer red light"},
                     {4, "printer loud noise"},
                     {5, "toner smudge marks"}},
                    "printer toner",
                    {5, 1, 2, 3, 4}},
        RankingCase{"ShorterDocumentFirst",
                    {{1, "printer one two three four five six seven eight nine ten eleven"},
                     {2, "printer one two three four five"},
                     {3, "printer one two"}},
                    "printer",
                    {3, 2, 1}},
        RankingCase{"TwiceOutranksOnceAtEqualLength",
                    {{1, "printer paper tray cover"}, {2, "printer printer tray cover"}},
                    "printer",
                    {2, 1}},
        // 東京都 is searched as the sequence 東京 京都; apart or reversed
        // they do not match.
        RankingCase{"PhraseNeedsTheWordsAdjacent",
                    {{1, "東京 and 京都"}, {2, "京都 東京"}, {3, "office in 東京都"}, {4, "京都"}},
                    "東京都",
                    {3}},
        RankingCase{"TicketOfManyMessagesCountsOnce",
                    {{8, "printer paper"}, {7, "printer"}, {7, "printer"}, {7, "printer jam"}},
                    "printer",
                    {7, 8}}),
    [](const ::testing::TestParamInfo<RankingCase>& info) { return std::string(info.param.name); });

TEST(Ranking, LatinPhraseMatchesOnlyAdjacentWords)
{
    RankedTickets t({{1, "paper and jam"}, {2, "jam paper"}, {3, "a paper jam again"}, {4, "paper jam"}});
    SearchIndexReader reader;
    SearchEngineError error;
    ASSERT_EQ(0, reader.Open(t.data.File("hvtindex").c_str(), kTicketForwardFields, &error)) << error.text;
    std::vector<SearchEngineHit> raw;
    ASSERT_EQ(0, reader.RunQuery("#combine( #1( paper jam ) )", 10, &raw, &error)) << error.text;
    std::vector<std::string> qids;
    for (auto& h : raw) {
        std::string qid;
        ASSERT_EQ(0, reader.ReadValue(h.document, "qid", &qid, &error));
        qids.push_back(qid);
        EXPECT_GT(h.score, 0.0);
    }
    EXPECT_EQ((std::vector<std::string>{"4", "3"}), qids);  // the shorter first
}

struct Word {
    std::string token, term;  // as written (folded), and its stem in the index
};

// The words of a text as the index holds them.
std::vector<Word> Words(const std::string& text)
{
    std::string prepared = text;
    NormalizeSearchTextIfNeeded(&prepared);
    SpaceCjkBigrams(&prepared);
    Xapian::Stem stem("english");
    std::vector<Word> words;
    WalkSearchTokens(prepared.data(), prepared.size(), [&](const std::string& token) {
        if (token.size() <= HV_MAX_TERM_BYTES) {
            std::string term = stem(token);
            if (!term.empty() && term.size() <= HV_MAX_TERM_BYTES) words.push_back({token, term});
        }
        return true;
    });
    return words;
}

std::vector<std::string> Terms(const std::string& text)
{
    std::vector<std::string> terms;
    for (const Word& w : Words(text)) terms.push_back(w.term);
    return terms;
}

TEST(Ranking, OrderEqualsTheDirichletLogLikelihood)
{
    static const char* const kWords[] = {"printer", "toner", "paper", "jam", "network", "driver", "screen",
                                         "login", "password", "mail", "invoice", "refund", "cable", "update",
                                         "crash", "slow", "office", "laptop", "battery", "keyboard"};
    const int kWordCount = (int)(sizeof kWords / sizeof kWords[0]);
    std::mt19937 random(75);
    auto draw = [&] {
        // Skewed, so that some words are common and others rare.
        std::uniform_real_distribution<double> u(0.0, 1.0);
        return kWords[(int)(kWordCount * pow(u(random), 2.0)) % kWordCount];
    };
    std::vector<Doc> docs;
    for (uint64_t i = 1; i <= 50; i++) {
        int length = 2 + (int)(random() % 40);
        std::string text;
        for (int k = 0; k < length; k++) text += (k ? " " : "") + std::string(draw());
        docs.push_back({i, text});
    }
    // The statistics, from the texts.
    std::vector<std::map<std::string, int>> tf(docs.size());
    std::vector<double> length(docs.size());
    std::map<std::string, double> cf;
    double total = 0;
    for (size_t i = 0; i < docs.size(); i++) {
        for (const std::string& t : Terms(docs[i].text)) {
            tf[i][t]++;
            cf[t]++;
        }
        length[i] = (double)Terms(docs[i].text).size();
        total += length[i];
    }
    RankedTickets index(docs);
    SearchIndexReader reader;
    SearchEngineError error;
    ASSERT_EQ(0, reader.Open(index.data.File("hvtindex").c_str(), kTicketForwardFields, &error)) << error.text;

    // 20 drawn queries, then words that stand more than once (each time
    // counts; the engine takes such a word as one term).
    std::vector<std::string> queries;
    for (int q = 0; q < 20; q++) {
        int n = 1 + q % 4;
        std::string words;
        for (int k = 0; k < n; k++) words += (k ? " " : "") + std::string(draw());
        queries.push_back(words);
    }
    queries.insert(queries.end(), {"printer printer toner", "jam toner jam jam", "keyboard keyboard"});
    for (const std::string& words : queries) {
        SCOPED_TRACE("query: " + words);
        std::vector<std::string> queryTerms = Terms(words);
        // log-likelihood of every document holding a query term
        std::map<uint64_t, double> expected;
        for (size_t i = 0; i < docs.size(); i++) {
            double ll = 0;
            bool matches = false;
            for (const std::string& t : queryTerms) {
                int f = tf[i].count(t) ? tf[i][t] : 0;
                matches |= f > 0;
                ll += log((f + kMu * cf[t] / total) / (length[i] + kMu));
            }
            if (matches) expected[docs[i].qid] = ll;
        }
        std::vector<SearchEngineHit> raw;
        ASSERT_EQ(0, reader.RunQuery(BuildSearchQuery(words.c_str()), 100, &raw, &error)) << error.text;
        ASSERT_EQ(expected.size(), raw.size());
        double offset = 0;
        for (size_t r = 0; r < raw.size(); r++) {
            std::string value;
            ASSERT_EQ(0, reader.ReadValue(raw[r].document, "qid", &value, &error));
            uint64_t qid = std::stoull(value);
            ASSERT_TRUE(expected.count(qid)) << qid;
            EXPECT_GT(raw[r].score, 0.0);
            if (r > 0) {
                std::string before;
                reader.ReadValue(raw[r - 1].document, "qid", &before, &error);
                EXPECT_GE(expected[std::stoull(before)] + 1e-9, expected[qid]) << "rank " << r;
            }
            // The weight differs from the log-likelihood by the query's constant.
            if (r == 0) offset = raw[r].score - expected[qid];
            EXPECT_NEAR(offset, raw[r].score - expected[qid], 1e-9) << "rank " << r;
        }
    }
}

// The parts Xapian's pruning relies on: never negative, never above their
// bounds, and a weight that survives serialisation.
TEST(DirichletWeight, PartsStayWithinTheirBounds)
{
    hvtest::SearchDataFolder data;
    std::string folder = data.File("plain");
    {
        Xapian::WritableDatabase db(folder, Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
        const char* const texts[] = {"printer", "printer printer toner", "toner paper paper paper tray",
                                     "jam jam jam jam jam jam jam"};
        for (const char* text : texts) {
            Xapian::Document doc;
            Xapian::termpos at = 0;
            for (const std::string& t : Terms(text)) doc.add_posting(t, ++at);
            db.add_document(doc);
        }
        db.commit();
    }
    Xapian::Database db(folder);
    Xapian::Enquire enquire(db);
    std::vector<Xapian::Query> terms = {Xapian::Query("printer"), Xapian::Query("toner"), Xapian::Query("jam")};
    enquire.set_query(Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end()));
    DirichletWeight weight(kMu);
    enquire.set_weighting_scheme(weight);
    Xapian::MSet found = enquire.get_mset(0, 10);
    ASSERT_EQ(4u, found.size());
    EXPECT_GE(found.get_max_possible(), found.get_max_attained());
    for (Xapian::MSetIterator it = found.begin(); it != found.end(); ++it) EXPECT_GT(it.get_weight(), 0.0);

    std::unique_ptr<DirichletWeight> copy(weight.unserialise(weight.serialise()));
    EXPECT_EQ(kMu, copy->Mu());
    EXPECT_EQ(weight.name(), copy->name());
    std::unique_ptr<DirichletWeight> clone(weight.clone());
    EXPECT_EQ(kMu, clone->Mu());
    EXPECT_EQ(500.0, std::unique_ptr<DirichletWeight>(DirichletWeight(500.0).clone())->Mu());
}

// The bound Xapian prunes with is the term's own: "printer" occurs 3 times in
// 2 documents, so no document holds it more than twice, though another term
// occurs 7 times in one document.
TEST(DirichletWeight, TermBoundFollowsItsOwnOccurrences)
{
    hvtest::SearchDataFolder data;
    std::string folder = data.File("bound");
    {
        Xapian::WritableDatabase db(folder, Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
        const char* const texts[] = {"printer", "printer printer toner", "toner paper paper paper tray",
                                     "jam jam jam jam jam jam jam"};
        for (const char* text : texts) {
            Xapian::Document doc;
            Xapian::termpos at = 0;
            for (const std::string& t : Terms(text)) doc.add_posting(t, ++at);
            db.add_document(doc);
        }
        db.commit();
    }
    Xapian::Database db(folder);
    Xapian::Enquire enquire(db);
    enquire.set_query(Xapian::Query("printer"));
    enquire.set_weighting_scheme(DirichletWeight(kMu));
    Xapian::MSet found = enquire.get_mset(0, 10);
    ASSERT_EQ(2u, found.size());
    const double total = 16, shortest = 1, longest = 7;
    double part = log1p(2 * total / (kMu * 3));
    double extra = log(longest + kMu) - log(shortest + kMu);
    EXPECT_NEAR(part + extra, found.get_max_possible(), 1e-12);
    // The document holding it twice, three words long.
    EXPECT_NEAR(part + log(longest + kMu) - log(3 + kMu), found.get_max_attained(), 1e-12);
    // Weights of a repeated query are the same to the last bit.
    Xapian::MSet again = enquire.get_mset(0, 10);
    EXPECT_EQ(found.begin().get_weight(), again.begin().get_weight());
}

// Skewed random texts over a small vocabulary, with words repeated within a
// document, so that terms differ in their largest wdf.
std::vector<Doc> SkewedDocs(unsigned seed, int count)
{
    static const char* const kWords[] = {"printer", "toner", "paper", "jam", "network", "driver", "screen",
                                         "login", "password", "mail", "invoice", "refund", "cable", "update"};
    const int kWordCount = (int)(sizeof kWords / sizeof kWords[0]);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Doc> docs;
    for (int i = 1; i <= count; i++) {
        int length = 1 + (int)(random() % 30);
        std::string text;
        for (int k = 0; k < length; k++)
            text += (k ? " " : "") + std::string(kWords[(int)(kWordCount * pow(u(random), 2.5)) % kWordCount]);
        docs.push_back({(uint64_t)i, text});
    }
    return docs;
}

std::vector<std::string> SkewedQueries()
{
    return {"printer", "jam", "update", "refund cable", "toner paper jam", "login password mail invoice",
            "network driver", "screen update cable", "paper", "mail"};
}

// Every query's hits as (document, score), for the first few and all.
std::vector<std::vector<SearchEngineHit>> RunAll(const std::string& folder, int maxResults)
{
    SearchIndexReader reader;
    SearchEngineError error;
    std::vector<std::vector<SearchEngineHit>> all;
    EXPECT_EQ(0, reader.Open(folder.c_str(), kTicketForwardFields, &error)) << error.text;
    for (const std::string& q : SkewedQueries()) {
        std::vector<SearchEngineHit> hits;
        EXPECT_EQ(0, reader.RunQuery(BuildSearchQuery(q.c_str()), maxResults, &hits, &error)) << error.text;
        all.push_back(hits);
    }
    return all;
}

void ExpectSameHits(const std::vector<std::vector<SearchEngineHit>>& a,
                    const std::vector<std::vector<SearchEngineHit>>& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t q = 0; q < a.size(); q++) {
        SCOPED_TRACE("query: " + SkewedQueries()[q]);
        ASSERT_EQ(a[q].size(), b[q].size());
        for (size_t r = 0; r < a[q].size(); r++) {
            EXPECT_EQ(a[q][r].document, b[q][r].document) << "rank " << r;
            EXPECT_DOUBLE_EQ(a[q][r].score, b[q][r].score) << "rank " << r;
        }
    }
}

// Drops every stored wdf maximum and the mark, as an index written before
// they were kept.
void ForgetWdfMaxima(const std::string& folder)
{
    Xapian::WritableDatabase db(folder, Xapian::DB_OPEN | Xapian::DB_BACKEND_GLASS);
    std::vector<std::string> keys;
    for (Xapian::TermIterator k = db.metadata_keys_begin("hv.wdfmax"); k != db.metadata_keys_end("hv.wdfmax"); ++k)
        keys.push_back(*k);
    ASSERT_FALSE(keys.empty());
    for (const std::string& k : keys) db.set_metadata(k, "");
    db.commit();
}

// The index records each term's largest wdf where it is 2 or more; a later
// document raises it, a deletion leaves it.
TEST(DirichletWeight, IndexRecordsEachTermsLargestWdf)
{
    RankedTickets t({{1, "jam jam jam paper"}, {2, "jam toner toner"}, {3, "printer"}});
    std::string folder = t.data.File("hvtindex");
    {
        Xapian::Database db(folder);
        EXPECT_EQ("1", db.get_metadata("hv.wdfmax"));
        EXPECT_EQ("3", db.get_metadata("hv.wdfmax:jam"));
        EXPECT_EQ("2", db.get_metadata("hv.wdfmax:toner"));
        EXPECT_EQ("", db.get_metadata("hv.wdfmax:paper"));
        EXPECT_EQ("", db.get_metadata("hv.wdfmax:printer"));
    }
    SearchIndexEnvironment env;
    ConfigureTicketIndexEnvironment(&env, HV_INDEX_MEMORY_BYTES);
    SearchEngineError error;
    ASSERT_EQ(0, env.Open(folder.c_str(), &error)) << error.text;
    ASSERT_EQ(0, env.DeleteByTerm("docno", TicketDocno(100, 1), &error)) << error.text;
    hvtest::AddMessageDoc(&env, 4, 4, "printer printer printer printer jam jam");
    ASSERT_EQ(0, env.Close(&error)) << error.text;
    Xapian::Database db(folder);
    EXPECT_EQ("3", db.get_metadata("hv.wdfmax:jam"));
    EXPECT_EQ("4", db.get_metadata("hv.wdfmax:printer"));
}

// With the index's record the bound Xapian prunes with is the largest part
// that occurs: "tray" occurs at most twice in a document, where its counts
// (6 in 4 documents) allow three and Xapian's figure more. The shortest
// document lacks it, so the figure read is the bound, not the best weight
// found.
TEST(DirichletWeight, TermBoundFollowsTheIndexRecord)
{
    hvtest::SearchDataFolder data;
    std::string folder = data.File("recorded");
    {
        Xapian::WritableDatabase db(folder, Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
        const char* const texts[] = {"toner", "jam jam jam jam jam jam jam jam jam", "jam jam jam jam jam jam jam jam jam",
                                     "tray tray paper", "paper tray tray toner", "tray toner", "tray paper"};
        for (const char* text : texts) {
            Xapian::Document doc;
            Xapian::termpos at = 0;
            for (const std::string& t : Terms(text)) doc.add_posting(t, ++at);
            db.add_document(doc);
        }
        db.commit();
    }
    Xapian::Database db(folder);
    Xapian::Enquire enquire(db);
    enquire.set_query(Xapian::Query("tray"));
    const double total = 30, shortest = 1, longest = 9;
    double extra = log(longest + kMu) - log(shortest + kMu);
    enquire.set_weighting_scheme(DirichletWeight(kMu));
    Xapian::MSet loose = enquire.get_mset(0, 10);
    EXPECT_NEAR(log1p(3 * total / (kMu * 6)) + extra, loose.get_max_possible(), 1e-12);
    // Another term's entry does not apply to it.
    enquire.set_weighting_scheme(DirichletWeight(kMu, {{2, 18, 1}}));
    EXPECT_NEAR(loose.get_max_possible(), enquire.get_mset(0, 10).get_max_possible(), 1e-12);
    enquire.set_weighting_scheme(DirichletWeight(kMu, {{2, 18, 9}, {4, 6, 2}}));
    Xapian::MSet tight = enquire.get_mset(0, 10);
    EXPECT_NEAR(log1p(2 * total / (kMu * 6)) + extra, tight.get_max_possible(), 1e-12);
    ASSERT_EQ(loose.size(), tight.size());
    for (Xapian::doccount i = 0; i < loose.size(); i++) {
        EXPECT_EQ(*loose[i], *tight[i]);
        EXPECT_EQ(loose[i].get_weight(), tight[i].get_weight());
    }

    DirichletWeight weight(kMu, {{1, 7, 7}, {2, 4, 2}});
    std::unique_ptr<DirichletWeight> copy(weight.unserialise(weight.serialise()));
    EXPECT_EQ(kMu, copy->Mu());
    ASSERT_EQ(2u, copy->Bounds().size());
    EXPECT_EQ(4u, copy->Bounds()[1].collectionFreq);
    EXPECT_EQ(2u, copy->Bounds()[1].wdfMax);
    EXPECT_EQ(2u, std::unique_ptr<DirichletWeight>(weight.clone())->Bounds().size());
}

// Xapian stops early by the bounds: the first few hits of a query are the
// first few of all its hits, in order and weight.
TEST(Ranking, FirstFewAreTheFirstOfAllHits)
{
    RankedTickets t(SkewedDocs(7501, 300));
    std::string folder = t.data.File("hvtindex");
    std::vector<std::vector<SearchEngineHit>> all = RunAll(folder, 1000), few = RunAll(folder, 5);
    for (auto& hits : all)
        if (hits.size() > 5) hits.resize(5);
    ExpectSameHits(all, few);
}

// An index written before the maxima were kept searches the same; adding to
// it does not start keeping them, since its older documents have none.
TEST(Ranking, IndexWithoutWdfMaximaSearchesTheSame)
{
    RankedTickets t(SkewedDocs(7502, 300));
    std::string folder = t.data.File("hvtindex");
    std::vector<std::vector<SearchEngineHit>> all = RunAll(folder, 1000), few = RunAll(folder, 5);
    ForgetWdfMaxima(folder);
    ExpectSameHits(all, RunAll(folder, 1000));
    ExpectSameHits(few, RunAll(folder, 5));

    SearchIndexEnvironment env;
    ConfigureTicketIndexEnvironment(&env, HV_INDEX_MEMORY_BYTES);
    SearchEngineError error;
    ASSERT_EQ(0, env.Open(folder.c_str(), &error)) << error.text;
    hvtest::AddMessageDoc(&env, 1000, 1000, "mail mail");
    ASSERT_EQ(0, env.Close(&error)) << error.text;
    Xapian::Database db(folder);
    EXPECT_EQ("", db.get_metadata("hv.wdfmax"));
    EXPECT_EQ("", db.get_metadata("hv.wdfmax:mail"));
    std::vector<std::vector<SearchEngineHit>> after = RunAll(folder, 1000), afterFew = RunAll(folder, 5);
    for (auto& hits : after)
        if (hits.size() > 5) hits.resize(5);
    ExpectSameHits(after, afterFew);
}

// The engine query as a plain Xapian query: the sequences as OP_PHRASE,
// everything OR-ed, as one Enquire runs it.
Xapian::Query PlainQuery(const std::string& engineQuery)
{
    Xapian::Stem stem("english");
    std::vector<std::string> words;
    size_t at = 0;
    while (at < engineQuery.size()) {
        size_t end = engineQuery.find(' ', at);
        if (end == std::string::npos) end = engineQuery.size();
        if (end > at) words.push_back(engineQuery.substr(at, end - at));
        at = end + 1;
    }
    std::vector<Xapian::Query> parts, sequence;
    bool inSequence = false;
    for (size_t i = 1; i + 1 < words.size(); i++) {
        if (words[i] == "#1(") {
            inSequence = true;
            sequence.clear();
        } else if (words[i] == ")" && inSequence) {
            parts.emplace_back(Xapian::Query::OP_PHRASE, sequence.begin(), sequence.end(),
                               (Xapian::termcount)sequence.size());
            inSequence = false;
        } else {
            (inSequence ? sequence : parts).emplace_back(stem(words[i]));
        }
    }
    return Xapian::Query(Xapian::Query::OP_OR, parts.begin(), parts.end());
}

// A sequence with other words gives the hits, order and weights of the plain
// query (sequences as OP_PHRASE, a repeated word as separate terms), whether
// the sequence's words stand together, apart or reversed.
TEST(Ranking, SequenceWithOtherWordsMatchesThePlainQuery)
{
    static const char* const kWords[] = {"東京都", "printer", "京都", "toner", "東京", "jam", "paper", "mail", "東京都"};
    const int kWordCount = (int)(sizeof kWords / sizeof kWords[0]);
    std::mt19937 random(7503);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Doc> docs;
    for (int i = 1; i <= 400; i++) {
        int length = 1 + (int)(random() % 25);
        std::string text;
        for (int k = 0; k < length; k++)
            text += (k ? " " : "") + std::string(kWords[(int)(kWordCount * pow(u(random), 1.5)) % kWordCount]);
        docs.push_back({(uint64_t)i, text});
    }
    RankedTickets index(docs);
    std::string folder = index.data.File("hvtindex");
    SearchIndexReader reader;
    SearchEngineError error;
    ASSERT_EQ(0, reader.Open(folder.c_str(), kTicketForwardFields, &error)) << error.text;
    Xapian::Database db(folder);
    const char* const queries[] = {"東京都 printer", "printer 東京都 jam", "京都 東京都", "mail 東京都 paper toner",
                                   "東京都 mail mail", "東京 東京都", "東京都 printer 東京都 mail"};
    for (const char* words : queries) {
        std::string engineQuery = BuildSearchQuery(words);
        ASSERT_NE(std::string::npos, engineQuery.find("#1(")) << engineQuery;
        for (int wanted : {1, 3, 10, 40, 1000}) {
            SCOPED_TRACE(engineQuery + " for " + std::to_string(wanted));
            Xapian::Enquire enquire(db);
            enquire.set_query(PlainQuery(engineQuery));
            enquire.set_weighting_scheme(DirichletWeight(kMu));
            Xapian::MSet expected = enquire.get_mset(0, (Xapian::doccount)wanted);
            std::vector<SearchEngineHit> hits;
            ASSERT_EQ(0, reader.RunQuery(engineQuery, wanted, &hits, &error)) << error.text;
            ASSERT_EQ(expected.size(), hits.size());
            for (Xapian::doccount r = 0; r < expected.size(); r++) {
                EXPECT_EQ(*expected[r], hits[r].document) << "rank " << r;
                EXPECT_NEAR(expected[r].get_weight(), hits[r].score, 1e-12) << "rank " << r;
            }
        }
    }
}

// Known items on real text: three words of moderate frequency that stand
// together in one document only must find that document among the first
// three hits for at least 80% of such queries.
TEST(Ranking, KnownItemsOnRealText)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir("/usr/share/doc")) {
        while (struct dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            std::string path = std::string("/usr/share/doc/") + e->d_name + "/copyright";
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 200 && st.st_size < 65536)
                names.push_back(path);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    if (names.size() > 400) names.resize(400);
    if (names.size() < 100) GTEST_SKIP() << "too few copyright files under /usr/share/doc";

    std::vector<Doc> docs;
    std::vector<std::string> docNames;
    std::vector<std::vector<Word>> words;
    std::map<std::string, std::set<size_t>> postings;
    for (const std::string& path : names) {
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) continue;
        std::string text;
        char block[8192];
        size_t got;
        while ((got = fread(block, 1, sizeof block, f)) > 0) text.append(block, got);
        fclose(f);
        // Debian's tools ship the same file under many names: keep one.
        bool repeated = false;
        for (const Doc& d : docs) repeated |= d.text == text;
        if (repeated) continue;
        size_t at = docs.size();
        docs.push_back({(uint64_t)at + 1, text});
        docNames.push_back(path);
        words.push_back(Words(text));
        for (const Word& w : words.back()) postings[w.term].insert(at);
    }
    RankedTickets index(docs);

    size_t lowest = 3, highest = docs.size() / 10;
    auto moderate = [&](const std::string& t) {
        size_t df = postings[t].size();
        return df >= lowest && df <= highest && t.size() >= 3 && t.find_first_of("0123456789") == std::string::npos;
    };
    int asked = 0, found = 0;
    std::vector<std::string> misses;
    for (size_t d = 0; d < docs.size() && asked < 60; d += 2) {
        const std::vector<Word>& ws = words[d];
        // The first three neighbouring moderate words of the document that
        // no other document holds all together.
        for (size_t i = 0; i + 2 < ws.size(); i++) {
            const std::string &a = ws[i].term, &b = ws[i + 1].term, &c = ws[i + 2].term;
            if (a == b || b == c || a == c || !moderate(a) || !moderate(b) || !moderate(c)) continue;
            int together = 0;
            for (size_t other : postings[a])
                together += postings[b].count(other) && postings[c].count(other);
            if (together != 1) continue;
            std::string query = ws[i].token + " " + ws[i + 1].token + " " + ws[i + 2].token;
            SearchHitList hits;
            SearchTickets(&index.service, query.c_str(), 3, &hits);
            bool hit = false;
            for (SearchHit* h = hits.first; h; h = h->next) hit |= h->id == docs[d].qid;
            asked++;
            found += hit;
            if (!hit) misses.push_back(query + " (" + docNames[d] + ")");
            break;
        }
    }
    ASSERT_GE(asked, 20) << "too few known-item queries found";
    std::string missed;
    for (const std::string& m : misses) missed += "\n  " + m;
    EXPECT_GE(found * 100, asked * 80) << found << " of " << asked << " found; missed:" << missed;
    printf("known items: %d of %d in the first three\n", found, asked);
}

}  // namespace
