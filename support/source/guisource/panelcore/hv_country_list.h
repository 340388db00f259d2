// hv_country_list.h - the countries of the certificate subject pickers: a
// display name and its two-letter code (Netherlands Antilles keeps AN).
#pragma once

#define HV_COUNTRY_COUNT         248
#define HV_COUNTRY_DEFAULT_INDEX 234  // United States

struct CountryEntry {
    const char* name;
    const char* code;
};

// The HV_COUNTRY_COUNT entries in display order.
const CountryEntry* CountryList();
// The first entry whose code equals code ignoring letter case; 0 (the first
// entry) when none does or code is empty.
int FindCountryByCode(const char* code);
