// hv_bench_search_corpus.h - what the search benches share: a Zipf-drawn
// vocabulary (some accented and Japanese words), queries of one to four
// words, the raw engine query of the same stemmed terms, pinning to one core,
// and percentiles of measured times. Header-only.
#pragma once

#include <sched.h>
#include <xapian.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "search/hv_search_text.h"

namespace hvbench {

class ZipfWords {
public:
    explicit ZipfWords(int size, unsigned seed) : random_(seed)
    {
        static const char* const accented[] = {"café", "naïve", "straße", "résumé", "ålesund", "škoda", "façade"};
        static const char* const japanese[] = {"東京都", "プリンター", "パスワード", "京都", "請求書"};
        std::mt19937 letters(seed + 1);
        for (int i = 0; i < size; i++) {
            if (i % 97 == 13)
                words_.push_back(accented[(i / 97) % 7]);
            else if (i % 211 == 17)
                words_.push_back(japanese[(i / 211) % 5]);
            else {
                std::string w;
                int length = 3 + (int)(letters() % 7);
                for (int k = 0; k < length; k++) w += (char)('a' + letters() % 26);
                words_.push_back(w);
            }
        }
        double sum = 0;
        for (int i = 1; i <= size; i++) {
            sum += 1.0 / i;
            cdf_.push_back(sum);
        }
        for (double& c : cdf_) c /= sum;
    }
    // A word by rank drawn with weight 1/rank, among the first `within`.
    const std::string& Draw(int within = 0)
    {
        double limit = within > 0 ? cdf_[(size_t)within - 1] : 1.0;
        double u = std::uniform_real_distribution<double>(0.0, limit)(random_);
        size_t at = (size_t)(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
        return words_[std::min(at, words_.size() - 1)];
    }
    std::mt19937& Random() { return random_; }

private:
    std::mt19937 random_;
    std::vector<std::string> words_;
    std::vector<double> cdf_;
};

inline std::vector<std::string> MakeQueries(ZipfWords* words, int count, int within)
{
    std::vector<std::string> queries;
    for (int i = 0; i < count; i++) {
        int n = 1 + (int)(words->Random()() % 4);
        std::string q;
        for (int k = 0; k < n; k++) q += (k ? " " : "") + words->Draw(within);
        queries.push_back(q);
    }
    return queries;
}

// The engine query of the same terms the service searches for: the words
// folded and split by the service's own steps, stemmed, OR-ed.
inline Xapian::Query RawQuery(const std::string& words)
{
    std::string folded = words;
    NormalizeSearchTextIfNeeded(&folded);
    SpaceCjkBigrams(&folded);
    Xapian::Stem stem("english");
    std::vector<Xapian::Query> parts;
    WalkSearchTokens(folded.data(), folded.size(), [&](const std::string& token) {
        parts.emplace_back(stem(token));
        return true;
    });
    return Xapian::Query(Xapian::Query::OP_OR, parts.begin(), parts.end());
}

inline void PinToOneCore()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &set);
    sched_setaffinity(0, sizeof set, &set);
}

inline double Percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t at = (size_t)std::ceil(p / 100.0 * (double)values.size());
    return values[at ? at - 1 : 0];
}

template <typename Body> double MillisecondsOf(Body body)
{
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace hvbench
