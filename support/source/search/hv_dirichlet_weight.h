// hv_dirichlet_weight.h - the ranking of every search: the Dirichlet-smoothed
// query likelihood (mu 2500) as a Xapian weight.
//
// The log-likelihood of a document d for the query terms t is
//     sum_t log((tf + mu * p(t|C)) / (|d| + mu)),  p(t|C) = cf(t) / total length.
// Xapian adds non-negative per-term parts and one per-document extra part, so
// it is split as
//     per term      log(1 + tf / (mu * p(t|C)))            (0 when tf is 0)
//     per document  |q| * log((maxlen + mu) / (|d| + mu))
// whose sum is the log-likelihood minus sum_t log(mu * p(t|C)) - |q| *
// log(maxlen + mu): a constant of the query, so the order is the same and
// every matching document weighs more than 0. Xapian's own LMWeight cannot be
// used: it clamps each term's log at 0, and with param_log 0 every hit then
// weighs 0.
//
// Computed at query time from the index's own statistics. Xapian prunes by
// each term's largest part, and its own wdf bound is one figure for the whole
// index; the caller may hand in each query term's largest wdf as the index
// recorded it, which makes that part exact.
#pragma once

#include <xapian.h>

#include <string>
#include <vector>

// The largest wdf a term has in any document. A weight object never learns
// its term's name, so the term is known by its statistics; two terms with the
// same statistics share the larger bound.
struct TermWdfBound {
    Xapian::doccount termFreq;
    Xapian::termcount collectionFreq;
    Xapian::termcount wdfMax;
};

// Each term's largest wdf, as the index's user metadata: kWdfMaxKey + term
// holds it in decimal where it is 2 or more, and kWdfMaxMark says the index
// has kept them since its first document, so that a term without an entry
// never occurs twice in a document. An index without the mark (written before
// the entries existed) has none trusted and is searched with Xapian's own
// bound. Entries only grow: a deletion may leave one high, still a valid
// bound. The search engine adapter writes them.
inline constexpr char kWdfMaxMark[] = "hv.wdfmax";
inline constexpr char kWdfMaxKey[] = "hv.wdfmax:";

// An entry's count; 0 for text that is not one.
Xapian::termcount ParseWdfMax(const std::string& text);
// The bounds of the query's terms as the index recorded them, or none for an
// index without the mark.
std::vector<TermWdfBound> ReadWdfBounds(const Xapian::Database& db, const Xapian::Query& query);

class DirichletWeight : public Xapian::Weight {
public:
    explicit DirichletWeight(double mu = 2500.0, std::vector<TermWdfBound> bounds = {});

    std::string name() const override;
    std::string serialise() const override;
    DirichletWeight* unserialise(const std::string& serialised) const override;
    DirichletWeight* clone() const override;
    void init(double factor) override;

    double get_sumpart(Xapian::termcount wdf, Xapian::termcount doclen, Xapian::termcount uniqterms) const override;
    double get_maxpart() const override;
    double get_sumextra(Xapian::termcount doclen, Xapian::termcount uniqterms) const override;
    double get_maxextra() const override;

    double Mu() const { return mu_; }
    const std::vector<TermWdfBound>& Bounds() const { return bounds_; }

private:
    double ExtraOf(Xapian::termcount doclen) const;

    double mu_;
    std::vector<TermWdfBound> bounds_;
    double factor_ = 0;
    double inverseBackground_ = 0;  // 1 / (mu * p(t|C)); 0 for a term the index lacks
    double maxPart_ = 0;
    double queryLength_ = 0;
    double logLongest_ = 0;  // log(maxlen + mu)
    double maxExtra_ = 0;
    // The logs are most of a query's time and their arguments repeat: wdf is
    // small and lengths span a narrow range, so each value is computed once
    // per query (negative until then).
    mutable std::vector<double> partOfWdf_;
    Xapian::termcount shortest_ = 0;
    mutable std::vector<double> extraOfLength_;
};
