/*
 * hv_self_signed_cert.h - makes the default HTTPS certificate: a new 2,048-bit RSA
 * key and a self-signed X.509 v3 certificate for it, written together as PEM.
 * The configuration loader calls it when no certificate is configured.
 */
#pragma once

/* Writes the unencrypted private key and the certificate to path (mode 0600,
   whole through a temporary file, never over an existing file). 0 written,
   1 failed. */
int CreateSelfSignedCertificate(const char* path);

/* The same for the administrator's subject (UTF-8 texts, country two
   letters): C, ST, L, O, OU and CN, issuer the same. keyPath is not used (the
   key always shares the certificate's file) and may be null. */
int CreateSelfSignedCertificate(const char* country, const char* state, const char* city, const char* organisation,
                                const char* unit, const char* commonName, const char* keyPath, const char* path);
