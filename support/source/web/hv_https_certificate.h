/*
 * hv_https_certificate.h - the HTTPS certificate of the web server: reading the
 * configured files or the certificate store, choosing the server certificate,
 * its key and chain, reporting what was loaded and what browsers may object to,
 * and installing the result in the TLS server context.
 */
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stddef.h>
#include <stdint.h>

#include "dev/source/hv_cert_objects.h"
#include "web/hv_certificate_report.h"

struct WebServer;

enum {
    HV_CERT_SUMMARY_BYTES = 8166,
    HV_CERT_LINE_BYTES = 8192,
    HV_CERT_MESSAGE_BYTES = 1024
};

/* The loader's input: source 0 files, 1 the certificate store. */
struct CertificateLoadRequest {
    int32_t source;
    const char* certificatePath;
    const char* keyPath;
    const char* chainPath;
    const char* passphrase;
    int32_t passphraseLength; /* -1: up to the NUL */
    const char* storeSetting;
};

/* What the web server installs; owns everything it points to. */
struct LoadedCertificate {
    X509* certificate;
    EVP_PKEY* privateKey;
    STACK_OF(X509) * chain; /* the leaf's issuer first */
    void* engine;           /* always null here: keys in place are plain key objects */
};

/* Loads, logs the summary and the warnings (NOTE, WARN) or the failure (FAIL)
   through LogWebEvent; a new record, or null. */
LoadedCertificate* LoadHttpsCertificate(const char* certificatePath, const char* keyPath, const char* chainPath,
                                        const char* passphrase, int passphraseLength, const char* storeSetting,
                                        WebServer* webServer);

/* 0 loaded, 1 not (with at most 1,023 characters in error). */
int LoadCertificateMaterial(const CertificateLoadRequest* request, LoadedCertificate* loaded, CertificateReport* report,
                            char error[HV_CERT_MESSAGE_BYTES]);

/* 1 chosen, 0 with a message in error. filePaths: the three paths, or null
   for the store. */
int SelectServerCertificate(CertificateObjectSet* objects, const char* label, const char* keyOrigin,
                            const char* const* filePaths, int fromStore, CertificateReport* report,
                            LoadedCertificate* loaded, char error[HV_CERT_MESSAGE_BYTES]);

/* The summary line into out (8,166 bytes); its length. */
int FormatCertificateSummary(const CertificateReport* report, char out[HV_CERT_SUMMARY_BYTES]);

/* 0 when the TLS server context is ready; 1 with a message. */
int InstallCertificateInTlsContext(SSL_CTX* tlsContext, const LoadedCertificate* loaded,
                                   char error[HV_CERT_MESSAGE_BYTES]);

/* Frees what the record holds and clears it; nothing for null. */
void FreeLoadedCertificate(LoadedCertificate* loaded);
