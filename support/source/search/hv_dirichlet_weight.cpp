// hv_dirichlet_weight.cpp - see the header for the split of the log-likelihood.
#include "search/hv_dirichlet_weight.h"

#include <math.h>
#include <stdio.h>

#include <utility>

namespace {

// Cached values per weight object: wdf 1..64 and up to 4,096 lengths.
const Xapian::termcount kCachedWdfs = 64;
const Xapian::termcount kCachedLengths = 4096;

}  // namespace

DirichletWeight::DirichletWeight(double mu, std::vector<TermWdfBound> bounds)
    : mu_(mu > 0 ? mu : 2500.0), bounds_(std::move(bounds))
{
    // No DOC_LENGTH: the term parts do not use it, and asking for it makes
    // every term's posting list fetch the length of each document it visits
    // (two of the three length reads per document of a two-word query). The
    // extra part is handed the length whatever the flags say.
    need_stat(WDF);
    need_stat(WQF);
    need_stat(WDF_MAX);
    need_stat(COLLECTION_FREQ);
    need_stat(TERMFREQ);
    need_stat(TOTAL_LENGTH);
    need_stat(QUERY_LENGTH);
    need_stat(DOC_LENGTH_MAX);
    need_stat(DOC_LENGTH_MIN);
}

std::string DirichletWeight::name() const
{
    return "helvane.DirichletWeight";
}

// Without bounds, mu alone as before. With them, mu's length first (a
// positive mu's own first byte is never below 0x80), mu, then the bounds as
// text.
std::string DirichletWeight::serialise() const
{
    std::string mu = Xapian::sortable_serialise(mu_);
    if (bounds_.empty()) return mu;
    std::string out(1, (char)mu.size());
    out += mu;
    char entry[80];
    for (const TermWdfBound& b : bounds_) {
        snprintf(entry, sizeof entry, "%u %u %u;", (unsigned)b.termFreq, (unsigned)b.collectionFreq,
                 (unsigned)b.wdfMax);
        out += entry;
    }
    return out;
}

DirichletWeight* DirichletWeight::unserialise(const std::string& serialised) const
{
    if (serialised.empty() || (unsigned char)serialised[0] >= 0x10)
        return new DirichletWeight(Xapian::sortable_unserialise(serialised));
    size_t muLength = (unsigned char)serialised[0];
    if (1 + muLength > serialised.size()) throw Xapian::SerialisationError("bad DirichletWeight parameters");
    double mu = Xapian::sortable_unserialise(serialised.substr(1, muLength));
    std::vector<TermWdfBound> bounds;
    const char* p = serialised.c_str() + 1 + muLength;
    unsigned termFreq, collectionFreq, wdfMax;
    int used = 0;
    while (*p && sscanf(p, "%u %u %u;%n", &termFreq, &collectionFreq, &wdfMax, &used) == 3 && used > 0) {
        bounds.push_back({termFreq, collectionFreq, wdfMax});
        p += used;
        used = 0;
    }
    if (*p) throw Xapian::SerialisationError("bad DirichletWeight parameters");
    return new DirichletWeight(mu, std::move(bounds));
}

DirichletWeight* DirichletWeight::clone() const
{
    return new DirichletWeight(mu_, bounds_);
}

void DirichletWeight::init(double factor)
{
    // The extra part's object is initialised with factor 0; term objects with
    // their query's scale (1 unless the query scales the term) times the
    // number of times the word stands in the query (a repeated word is one
    // term of that wqf).
    factor_ = factor == 0 ? 0 : factor * (double)get_wqf();
    queryLength_ = (double)get_query_length();
    logLongest_ = log((double)get_doclength_upper_bound() + mu_);
    shortest_ = get_doclength_lower_bound();
    maxExtra_ = queryLength_ * (logLongest_ - log((double)shortest_ + mu_));
    if (maxExtra_ < 0) maxExtra_ = 0;
    partOfWdf_.clear();
    extraOfLength_.clear();
    if (factor == 0) {
        Xapian::termcount span = get_doclength_upper_bound() - shortest_ + 1;
        extraOfLength_.assign(span < kCachedLengths ? span : kCachedLengths, -1.0);
    }

    inverseBackground_ = 0;
    maxPart_ = 0;
    double collectionFreq = (double)get_collection_freq();
    double totalLength = (double)get_total_length();
    if (factor == 0 || collectionFreq <= 0 || totalLength <= 0) return;
    inverseBackground_ = totalLength / (mu_ * collectionFreq);
    // No document holds the term more often than the wdf bound, nor more
    // often than its own length allows, nor more often than the occurrences
    // left once every other document holding it has one.
    double wdfBound = (double)get_wdf_upper_bound();
    double longest = (double)get_doclength_upper_bound();
    if (longest > 0 && wdfBound > longest) wdfBound = longest;
    double termFreq = (double)get_termfreq();
    if (termFreq > 0 && collectionFreq - termFreq + 1 < wdfBound) wdfBound = collectionFreq - termFreq + 1;
    // The index's own record of the term, where the caller has one.
    for (const TermWdfBound& b : bounds_)
        if (b.termFreq == get_termfreq() && b.collectionFreq == get_collection_freq() && b.wdfMax > 0 &&
            (double)b.wdfMax < wdfBound)
            wdfBound = (double)b.wdfMax;
    maxPart_ = factor_ * log1p(wdfBound * inverseBackground_);
    partOfWdf_.assign((wdfBound < kCachedWdfs ? (size_t)wdfBound : kCachedWdfs) + 1, -1.0);
}

double DirichletWeight::get_sumpart(Xapian::termcount wdf, Xapian::termcount, Xapian::termcount) const
{
    if (wdf == 0) return 0;
    if (wdf < partOfWdf_.size()) {
        double& cached = partOfWdf_[wdf];
        if (cached < 0) cached = factor_ * log1p((double)wdf * inverseBackground_);
        return cached;
    }
    return factor_ * log1p((double)wdf * inverseBackground_);
}

double DirichletWeight::get_maxpart() const
{
    return maxPart_;
}

double DirichletWeight::get_sumextra(Xapian::termcount doclen, Xapian::termcount) const
{
    Xapian::termcount at = doclen - shortest_;
    if (doclen >= shortest_ && at < extraOfLength_.size()) {
        double& cached = extraOfLength_[at];
        if (cached < 0) cached = ExtraOf(doclen);
        return cached;
    }
    return ExtraOf(doclen);
}

double DirichletWeight::ExtraOf(Xapian::termcount doclen) const
{
    double extra = queryLength_ * (logLongest_ - log((double)doclen + mu_));
    return extra > 0 ? extra : 0;
}

double DirichletWeight::get_maxextra() const
{
    return maxExtra_;
}

Xapian::termcount ParseWdfMax(const std::string& text)
{
    Xapian::termcount n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (Xapian::termcount)(c - '0');
    }
    return n;
}

std::vector<TermWdfBound> ReadWdfBounds(const Xapian::Database& db, const Xapian::Query& query)
{
    std::vector<TermWdfBound> bounds;
    if (db.get_metadata(kWdfMaxMark).empty()) return bounds;
    for (Xapian::TermIterator t = query.get_unique_terms_begin(); t != query.get_unique_terms_end(); ++t) {
        Xapian::doccount termFreq = db.get_termfreq(*t);
        if (termFreq == 0) continue;
        Xapian::termcount collectionFreq = db.get_collection_freq(*t);
        Xapian::termcount wdfMax = ParseWdfMax(db.get_metadata(kWdfMaxKey + *t));
        if (wdfMax < 1) wdfMax = 1;
        bool merged = false;
        for (TermWdfBound& b : bounds)
            if (b.termFreq == termFreq && b.collectionFreq == collectionFreq) {
                if (wdfMax > b.wdfMax) b.wdfMax = wdfMax;
                merged = true;
            }
        if (!merged) bounds.push_back({termFreq, collectionFreq, wdfMax});
    }
    return bounds;
}
