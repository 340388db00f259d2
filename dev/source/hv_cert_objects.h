/*
 * hv_cert_objects.h - what reading certificate and key files collects: the
 * object set (certificates and private keys found so far), the state of reading
 * one file, the failure reasons with their sentences, and the functions that
 * add objects to the set. The file readers and the pass-phrase code share them.
 */
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <stddef.h>
#include <stdint.h>

struct PassphraseForms;

/* Where an object was read from. */
enum CertificateSourceIndex {
    CERT_SOURCE_CERTIFICATE_FILE = 0,
    CERT_SOURCE_KEY_FILE = 1,
    CERT_SOURCE_CHAIN_FILE = 2,
    CERT_SOURCE_STORE = 3
};

enum {
    HV_MAX_SET_CERTIFICATES = 1024,
    HV_MAX_SET_KEYS = 16
};

/* Everything read so far; owns its certificates and keys. */
struct CertificateObjectSet {
    STACK_OF(X509) * certificates;
    EVP_PKEY* keys[HV_MAX_SET_KEYS];
    int keySources[HV_MAX_SET_KEYS];
    int32_t keyCount;
    int32_t tooManyKeys;
};

/* 1 when the certificate stack could be made; the set is cleared first. */
int InitCertificateObjectSet(CertificateObjectSet* objects);
/* Frees every certificate and key still held (a taken one leaves a null place). */
void FreeCertificateObjectSet(CertificateObjectSet* objects);

enum ConversionFailure {
    CONVERSION_OK = 0,
    CONVERSION_NOTHING_USABLE = 1,
    CONVERSION_NEEDS_PASSPHRASE = 2,
    CONVERSION_WRONG_PASSPHRASE = 3,
    CONVERSION_UNUSABLE_KEY_TYPE = 4,
    CONVERSION_UNSUPPORTED_ENCRYPTION = 5,
    CONVERSION_CERTIFICATE_REQUEST = 6,
    CONVERSION_PUBLIC_KEY_ONLY = 7,
    CONVERSION_OUT_OF_MEMORY = 8
};

/* What a file held; the description names them in the order listed in
   DescribeConversion (hv_cert_reader.cpp). */
enum FormatFlags {
    FORMAT_PEM = 0x1,
    FORMAT_DER_CERTIFICATE = 0x2,
    FORMAT_PKCS7 = 0x4,
    FORMAT_PKCS12 = 0x8,
    FORMAT_DER_PKCS8 = 0x10,
    FORMAT_DER_ENCRYPTED_PKCS8 = 0x20,
    FORMAT_DER_RSA = 0x40,
    FORMAT_DER_EC = 0x80,
    FORMAT_DER_DSA = 0x100,
    FORMAT_PVK = 0x200,
    FORMAT_KEY_BLOB = 0x400
};

/* The state of reading one file (or one container from the store). */
struct ConversionContext {
    CertificateObjectSet* objects;
    const PassphraseForms* passphrase;
    int source;
    int failure;
    char keyTypeText[64];
    int32_t found;
    uint32_t sawRequest;
    uint32_t sawPublicKey;
    uint32_t formats;
    int32_t derCertificates;
    int32_t base64Decoded;
    char encodingText[48];
};

/* A context over the set and pass phrase (which may be null: none given). */
void InitConversionContext(ConversionContext* context, CertificateObjectSet* objects, const PassphraseForms* passphrase,
                           int source);

/* Records a failure unless one is recorded already: the first one stands. */
void SetConversionFailure(ConversionContext* context, int failure);
/* The sentence that follows the path for the recorded failure (any unknown
   code reads like 1). */
void ConversionFailureText(const ConversionContext* context, char* out, size_t size);
/* Failure 4 with the key type cut to 63 bytes at a character boundary. */
void SetUnusableKeyType(ConversionContext* context, const char* text);

/* Each takes ownership: the object joins the set or is freed at once. */
void AddCertificate(ConversionContext* context, X509* certificate);
void AddPrivateKey(ConversionContext* context, EVP_PKEY* key);
/* These do not take ownership of their argument. */
void AddPkcs8Key(ConversionContext* context, const PKCS8_PRIV_KEY_INFO* keyInfo);
void AddPkcs7Certificates(ConversionContext* context, PKCS7* pkcs7);
void ClassifyUnusableKey(const PKCS8_PRIV_KEY_INFO* keyInfo, ConversionContext* context);
