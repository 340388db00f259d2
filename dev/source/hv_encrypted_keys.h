/*
 * hv_encrypted_keys.h - keys that need the pass phrase: traditional PEM keys with
 * encryption headers, encrypted PKCS#8 keys, PVK files, and the PKCS#12
 * password-based decryption from UTF-16 bytes given as they are.
 */
#pragma once

#include <openssl/x509.h>

#include <stddef.h>

#include "dev/source/hv_cert_objects.h"
#include "dev/source/hv_passphrase.h"

/* A decoded private key of type "RSA", "EC" or "DSA" from its own DER form
   ("RSA PRIVATE KEY" and its kind); *used gets the bytes it took. Null when
   the bytes are not such a key. */
EVP_PKEY* DecodeTraditionalKey(const char* keyType, const unsigned char* data, size_t length, size_t* used);

/* A traditional PEM key (key type "RSA", "EC" or "DSA"), decrypted first when
   the headers say "Proc-Type:" ... "ENCRYPTED". */
void ReadTraditionalPemKey(ConversionContext* context, const char* keyType, const char* headers,
                           const unsigned char* data, size_t length);
/* An encrypted PKCS#8 key, trying text, Latin-1, UTF-16 forms and the empty password. */
void DecryptPkcs8Key(ConversionContext* context, const X509_SIG* encryptedKey);
/* The key info, or null when the candidate does not open it or the parameters
   were refused (the error queue then tells which). */
PKCS8_PRIV_KEY_INFO* DecryptPkcs8WithCandidate(const X509_SIG* encryptedKey, const PassphraseCandidate* candidate);
/* Decrypts data under one of the six PKCS#12 password-based algorithms with the
   key and IV derived straight from the candidate's UTF-16 bytes. 1 with a new
   buffer (*out, *outLength; the caller wipes and frees it); 0 otherwise. */
int Pkcs12PbeDecryptUtf16(const X509_ALGOR* algorithm, const ASN1_OCTET_STRING* data,
                          const PassphraseCandidate* candidate, unsigned char** out, int* outLength);
/* A PVK file with or without a pass phrase. */
void ReadPvkKey(ConversionContext* context, const unsigned char* bytes, size_t length);
