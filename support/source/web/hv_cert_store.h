/*
 * hv_cert_store.h - the HTTPS certificate taken from the machine's certificate
 * store: a folder store under the data folder,
 *   <data>/certstore/<LocalMachine|CurrentUser>/<Store>/<thumbprint>.pem
 * with an optional <thumbprint>.key (PEM private key) and <thumbprint>.meta
 * ("exportable=0|1", "provider=capi|cng" lines). Roots are looked up in the
 * store's Root and AuthRoot folders and then in the system CA folder.
 */
#pragma once

#include <openssl/x509.h>

#include <stddef.h>
#include <stdint.h>

#include "dev/source/hv_cert_objects.h"
#include "web/hv_certificate_report.h"

/* The parsed store setting. */
struct StoreLocation {
    uint32_t localMachine;
    char storeName[64];
    char displayName[96];
    unsigned char thumbprint[20];
    char thumbprintHex[41];
};

/* What the store says about a certificate's private key. */
struct KeyExportProbe {
    uint32_t acquired;
    uint32_t isCng;
    uint32_t exportable;
    uint32_t lastError; /* errno when the key file could not be opened */
};

/* 1 when text is a valid store setting ("LocalMachine\My:<40 hex digits>"),
   0 otherwise; the location is cleared first. */
int ParseStoreSetting(const char* text, StoreLocation* location);

/* Adds the certificate, its key and its issuers to objects, sets the report's
   source text and key-in-place flag. 1 when a certificate and a key were
   obtained; 0 with a message of at most 1,023 characters. */
int LoadCertificateFromWindowsStore(const char* storeSetting, CertificateObjectSet* objects, CertificateReport* report,
                                    char* error, size_t errorSize);

/* The private key of <folder>/<thumbprintHex>.pem as the store describes it:
   its .key file and its .meta lines. 1 when a key file exists (acquired set),
   0 otherwise (lastError: errno of the key file). */
int ProbeCertificateKeyExport(const char* folder, const char* thumbprintHex, KeyExportProbe* probe);

/* The folder of one store: <data>/certstore/<location>/<store>. */
void StoreLocationFolder(const char* location, const char* store, char* out, size_t size);

/* The store's top folder: <data>/certstore (empty when no data folder). */
void CertificateStoreRoot(char* out, size_t size);
/* The system CA folder: HELVN_SYSTEM_CA_DIR when set and not empty, else /etc/ssl/certs. */
const char* SystemCaFolder(void);

/* Looks the certificate's issuer up by subject name in LocalMachine's Root and
   AuthRoot folders, then in the system CA folder: 1 found, 0 not found, -1 the
   name cannot be encoded. */
int FindIssuerInRootStores(X509* certificate);
