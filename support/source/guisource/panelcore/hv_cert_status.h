// hv_cert_status.h - the Web interface page's certificate services: the
// certificates of the folder store that carry a private key, for the picker,
// and a test load of the chosen certificate through the service's own loader
// with a report and a one-line status.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct CertificateReport;

enum {
    HV_STORE_LIST_MAX = 64,
    HV_STORE_STATUS_BYTES = 512,
    HV_STORE_ERROR_BYTES = 1024,
    HV_CHECK_REPORT_BYTES = 32768,
    HV_CHECK_STATUS_BYTES = 640
};

// One listed certificate, 1,024 bytes; texts UTF-8, terminated, control
// characters as "?".
struct StoreCertificateEntry {
    char storeSetting[128];  // "LocalMachine\My:<thumbprint>", the value the page stores
    char storeLabel[32];
    char thumbprint[41];  // SHA-1 of the DER encoding, lower-case hex
    char displayName[256];
    char names[512];  // the DNS names joined by ", "
    char expiryText[39];
    int64_t expiry;
    uint32_t exportable;
    uint32_t inPlace;  // the key cannot be exported but is read where it lies
};
static_assert(sizeof(StoreCertificateEntry) == 1024, "store entry layout");

// The store walk: LocalMachine\My, then LocalMachine\WebHosting, file names
// sorted, at most 64 entries. A missing store folder is an empty store.
// Returns the count, or -1 with errorText (1,024 bytes).
int EnumerateStoreCertificates(StoreCertificateEntry* entries, char* errorText);
// The same into the caller's 64 entries with status (512 bytes, cleared
// first); a null array gives 0.
int ListStoreCertificates(StoreCertificateEntry* entries, char* status);

// Loads the certificate as the service will (source 1: the store setting, else
// the three files). report (32,768 bytes) and status (640 bytes) are cleared
// first. 1 loaded, 0 not (the loader's message in both).
int CheckHttpsCertificate(int source, const char* certificateFile, const char* keyFile, const char* chainFile,
                          const char* passPhrase, const char* storeSetting, char* report, char* status);
// "<first name>, expires <date> (N days left)[; N warning(s)]" into status (640 bytes).
void CertificateStatusLine(const CertificateReport* info, char* status);
// Appends at most maxLength bytes of text (0 or less: all of it), never past capacity - 1.
void AppendBounded(char* buffer, size_t capacity, const char* text, int maxLength);
