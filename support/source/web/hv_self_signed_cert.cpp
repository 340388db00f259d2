/*
 * hv_self_signed_cert.cpp - the self-signed default certificate. The key and the
 * certificate go to one PEM file that holds a private key, so the file is made
 * 0600 and replaced only once complete (temporary file, fsync, rename).
 */
#include "web/hv_self_signed_cert.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "dev/source/hv_rsa_key.h"
#include "platform/hv_files.h"

namespace {

struct KeyHolder {
    EVP_PKEY* key = nullptr;
    ~KeyHolder() { EVP_PKEY_free(key); }
};
struct CertHolder {
    X509* cert = nullptr;
    ~CertHolder() { X509_free(cert); }
};
struct BioHolder {
    BIO* bio = nullptr;
    ~BioHolder() { BIO_free(bio); }
};

/* A positive 63-bit serial from the system random source. */
int SetRandomSerial(X509* cert)
{
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return 0;
    bytes[0] &= 0x7f;
    if (bytes[0] == 0) bytes[0] = 1;
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    if (!bn) return 0;
    int ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
    return ok;
}

/* The six subject entries in order C, ST, L, O, OU, CN, as UTF-8. */
int AddNameEntries(X509_NAME* name, const char* const values[6])
{
    static const char* const kFields[6] = {"C", "ST", "L", "O", "OU", "CN"};
    for (int i = 0; i < 6; i++)
        if (X509_NAME_add_entry_by_txt(name, kFields[i], MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(values[i]), -1, -1, 0) != 1)
            return 0;
    return 1;
}

X509* BuildCertificate(EVP_PKEY* key, const char* const subject[6])
{
    X509* cert = X509_new();
    if (!cert) return nullptr;
    X509_NAME* name = X509_get_subject_name(cert);
    if (X509_set_version(cert, 2) == 1 && SetRandomSerial(cert) && X509_gmtime_adj(X509_getm_notBefore(cert), 0) &&
        X509_gmtime_adj(X509_getm_notAfter(cert), 31536000L) && X509_set_pubkey(cert, key) == 1 &&
        AddNameEntries(name, subject) && X509_set_issuer_name(cert, name) == 1 &&
        X509_sign(cert, key, EVP_sha256()) > 0)
        return cert;
    X509_free(cert);
    return nullptr;
}

/* The PEM text of the key followed by the certificate. */
int RenderPem(EVP_PKEY* key, X509* cert, std::string& out)
{
    BioHolder mem;
    mem.bio = BIO_new(BIO_s_mem());
    if (!mem.bio || PEM_write_bio_PrivateKey(mem.bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(mem.bio, cert) != 1)
        return 0;
    char* data = nullptr;
    long n = BIO_get_mem_data(mem.bio, &data);
    out.assign(data, (size_t)n);
    return 1;
}

}  // namespace

int CreateSelfSignedCertificate(const char* path)
{
    // The loader's default certificate keeps its fixed subject.
    return CreateSelfSignedCertificate("US", "My State", "My City", "My Company, Inc.", "My Department", "localhost",
                                       nullptr, path);
}

int CreateSelfSignedCertificate(const char* country, const char* state, const char* city, const char* organisation,
                                const char* unit, const char* commonName, const char* keyPath, const char* path)
{
    (void)keyPath;  // the key always goes into the certificate's own file
    if (!path || !path[0]) return 1;
    const char* const subject[6] = {country, state, city, organisation, unit, commonName};
    for (const char* v : subject)
        if (!v) return 1;
    KeyHolder key;
    key.key = GenerateKey();
    if (!key.key || !CheckKey(key.key)) return 1;
    CertHolder cert;
    cert.cert = BuildCertificate(key.key, subject);
    if (!cert.cert) return 1;
    std::string pem;
    int ok = RenderPem(key.key, cert.cert, pem) && CreateFileWhole(path, pem.data(), pem.size(), 0600) == 0;
    OPENSSL_cleanse(&pem[0], pem.size());
    return ok ? 0 : 1;
}
