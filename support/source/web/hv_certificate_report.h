/*
 * hv_certificate_report.h - what loading the HTTPS certificate found out: the
 * chosen certificate's facts, its names, key, chain, origin and the warnings
 * for the administrator. Shared by the loader and the certificate store source.
 */
#pragma once

#include <stdint.h>

enum {
    HV_REPORT_MAX_NAMES = 64,
    HV_REPORT_MAX_CHAIN = 16,
    HV_REPORT_MAX_WARNINGS = 16,
    HV_REPORT_SOURCE_BYTES = 512
};

struct CertificateReport {
    char subject[512];
    char issuer[512];
    char validFromText[32];
    char validToText[32];
    int64_t validFrom;
    int64_t validTo;
    int32_t daysLeft;
    int32_t nameCount;
    char names[HV_REPORT_MAX_NAMES][256];
    char keyType[16];
    int32_t keyBits;
    char curve[32];
    char signatureAlgorithm[64];
    int32_t chainCount;
    char chainSubjects[HV_REPORT_MAX_CHAIN][256];
    char thumbprint[41];
    char source[HV_REPORT_SOURCE_BYTES];
    uint32_t selfSigned;
    uint32_t keyInPlace;
    int32_t warningCount;
    char warnings[HV_REPORT_MAX_WARNINGS][512];
    int32_t moreNames;
};

/* Appends one formatted warning of at most 511 characters; dropped when 16 are held. */
void AddCertificateWarning(CertificateReport* report, const char* format, ...) __attribute__((format(printf, 2, 3)));
