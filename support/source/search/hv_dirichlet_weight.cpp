// hv_dirichlet_weight.cpp - see the header for the split of the log-likelihood.
#include "search/hv_dirichlet_weight.h"

#include <math.h>

DirichletWeight::DirichletWeight(double mu) : mu_(mu > 0 ? mu : 2500.0)
{
    need_stat(WDF);
    need_stat(WDF_MAX);
    need_stat(COLLECTION_FREQ);
    need_stat(TOTAL_LENGTH);
    need_stat(QUERY_LENGTH);
    need_stat(DOC_LENGTH);
    need_stat(DOC_LENGTH_MAX);
    need_stat(DOC_LENGTH_MIN);
}

std::string DirichletWeight::name() const
{
    return "helvane.DirichletWeight";
}

std::string DirichletWeight::serialise() const
{
    return Xapian::sortable_serialise(mu_);
}

DirichletWeight* DirichletWeight::unserialise(const std::string& serialised) const
{
    return new DirichletWeight(Xapian::sortable_unserialise(serialised));
}

DirichletWeight* DirichletWeight::clone() const
{
    return new DirichletWeight(mu_);
}

void DirichletWeight::init(double factor)
{
    // The extra part's object is initialised with factor 0; term objects with
    // their query's scale (1 unless the query scales the term).
    factor_ = factor;
    queryLength_ = (double)get_query_length();
    logLongest_ = log((double)get_doclength_upper_bound() + mu_);
    double shortest = (double)get_doclength_lower_bound();
    maxExtra_ = queryLength_ * (logLongest_ - log(shortest + mu_));
    if (maxExtra_ < 0) maxExtra_ = 0;

    inverseBackground_ = 0;
    maxPart_ = 0;
    double collectionFreq = (double)get_collection_freq();
    double totalLength = (double)get_total_length();
    if (factor == 0 || collectionFreq <= 0 || totalLength <= 0) return;
    inverseBackground_ = totalLength / (mu_ * collectionFreq);
    // No document holds the term more often than the wdf bound, nor more
    // often than its own length allows.
    double wdfBound = (double)get_wdf_upper_bound();
    double longest = (double)get_doclength_upper_bound();
    if (longest > 0 && wdfBound > longest) wdfBound = longest;
    maxPart_ = factor_ * log1p(wdfBound * inverseBackground_);
}

double DirichletWeight::get_sumpart(Xapian::termcount wdf, Xapian::termcount, Xapian::termcount) const
{
    if (wdf == 0) return 0;
    return factor_ * log1p((double)wdf * inverseBackground_);
}

double DirichletWeight::get_maxpart() const
{
    return maxPart_;
}

double DirichletWeight::get_sumextra(Xapian::termcount doclen, Xapian::termcount) const
{
    double extra = queryLength_ * (logLongest_ - log((double)doclen + mu_));
    return extra > 0 ? extra : 0;
}

double DirichletWeight::get_maxextra() const
{
    return maxExtra_;
}
