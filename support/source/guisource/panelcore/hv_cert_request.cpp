// hv_cert_request.cpp - request creation and subject reading with OpenSSL's
// EVP, X509_REQ and PEM interfaces. The key generation is the service's own
// (dev/source/hv_rsa_key). PEM is rendered in memory and written through the
// safe file replacement, so the key file never exists with a wider mode.
#include "guisource/panelcore/hv_cert_request.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "dev/source/hv_rsa_key.h"
#include "platform/hv_files.h"

namespace {

// Adds the six entries in the order C, ST, L, O, OU, CN; the number of
// failed lookups and additions (every field is still tried).
int BuildSubject(X509_NAME* name, const char* const values[6])
{
    static const char* const kAttributes[6] = {"countryName",      "stateOrProvinceName",    "localityName",
                                               "organizationName", "organizationalUnitName", "commonName"};
    int failures = 0;
    for (int i = 0; i < 6; i++) {
        int nid = OBJ_txt2nid(kAttributes[i]);
        const char* text = values[i] ? values[i] : "";
        if (nid == NID_undef ||
            X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(text), -1, -1,
                                       0) != 1)
            failures++;
    }
    return failures;
}

// The request signed with the key; none when any step failed.
X509_REQ* BuildRequest(EVP_PKEY* key, const char* const subject[6])
{
    X509_REQ* request = X509_REQ_new();
    X509_NAME* name = X509_NAME_new();
    int failures = (!request || !name) ? 1 : 0;
    if (!failures) {
        if (X509_REQ_set_version(request, 0) != 1 || X509_REQ_set_pubkey(request, key) != 1) failures++;
        failures += BuildSubject(name, subject);
        if (X509_REQ_set_subject_name(request, name) != 1) failures++;
        if (X509_REQ_sign(request, key, EVP_sha256()) <= 0) failures++;
    }
    X509_NAME_free(name);
    if (failures) {
        X509_REQ_free(request);
        return nullptr;
    }
    return request;
}

// The PEM text a writer puts into a memory BIO; false when it failed.
template <typename Writer> bool RenderPem(Writer write, std::string* out)
{
    BIO* mem = BIO_new(BIO_s_mem());
    if (!mem) return false;
    bool ok = write(mem) == 1;
    if (ok) {
        char* data = nullptr;
        long n = BIO_get_mem_data(mem, &data);
        out->assign(data, n > 0 ? (size_t)n : 0);
    }
    // The memory held the key's text: wiped before it is freed.
    BUF_MEM* buffer = nullptr;
    BIO_get_mem_ptr(mem, &buffer);
    if (buffer && buffer->data) OPENSSL_cleanse(buffer->data, buffer->max);
    BIO_free(mem);
    return ok;
}

int NoPassphrase(char*, int, int, void*)
{
    return 0;  // readers never ask for a pass phrase
}

enum SubjectObject {
    kCertificateObject,
    kRequestObject
};

int ReadSubject(const char* path, SubjectObject kind, char* const outputs[6])
{
    for (int i = 0; i < 6; i++)
        if (outputs[i]) outputs[i][0] = 0;
    FILE* file = path ? fopen(path, "r") : nullptr;
    if (!file) return 1;
    X509* cert = nullptr;
    X509_REQ* request = nullptr;
    const X509_NAME* name = nullptr;
    if (kind == kCertificateObject) {
        cert = PEM_read_X509(file, nullptr, NoPassphrase, nullptr);
        if (cert) name = X509_get_subject_name(cert);
    } else {
        request = PEM_read_X509_REQ(file, nullptr, NoPassphrase, nullptr);
        if (request) name = X509_REQ_get_subject_name(request);
    }
    fclose(file);
    if (!cert && !request) return 2;
    // Output order: CN, OU, O, L, ST, C.
    static const int kNids[6] = {NID_commonName,   NID_organizationalUnitName, NID_organizationName,
                                 NID_localityName, NID_stateOrProvinceName,    NID_countryName};
    for (int i = 0; i < 6; i++) {
        int at = name ? X509_NAME_get_index_by_NID(name, kNids[i], -1) : -1;
        if (at < 0 || !outputs[i]) continue;
        CopySubjectEntryText(outputs[i], X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    }
    X509_free(cert);
    X509_REQ_free(request);
    return 0;
}

}  // namespace

void CopySubjectEntryText(char* output, const ASN1_STRING* value)
{
    if (!output) return;
    int n = value ? ASN1_STRING_length(value) : 0;
    if (n < 0) n = 0;
    if (n > HV_SUBJECT_TEXT_SIZE - 1) n = HV_SUBJECT_TEXT_SIZE - 1;
    if (n) memcpy(output, ASN1_STRING_get0_data(value), (size_t)n);
    output[n] = 0;
}

int CreateCertificateRequest(const char* country, const char* state, const char* locality, const char* organisation,
                             const char* unit, const char* commonName, const char* requestPath, const char* keyPath)
{
    EVP_PKEY* key = GenerateKey();
    if (!key) return 1;
    if (!CheckKey(key)) {
        EVP_PKEY_free(key);
        return 1;
    }
    const char* const subject[6] = {country, state, locality, organisation, unit, commonName};
    X509_REQ* request = BuildRequest(key, subject);
    if (!request) {
        EVP_PKEY_free(key);
        return 1;
    }
    // The key first: a request whose key could not be kept is of no use. Neither
    // file is ever written over an existing one: an earlier key may already be
    // at the authority.
    int failures = 0;
    std::string requestPem, keyPem;
    if (!keyPath ||
        !RenderPem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); },
                   &keyPem) ||
        CreateFileWhole(keyPath, keyPem.data(), keyPem.size(), 0600) != 0)
        failures++;
    if (failures || !requestPath ||
        !RenderPem([&](BIO* b) { return PEM_write_bio_X509_REQ(b, request); }, &requestPem) ||
        CreateFileWhole(requestPath, requestPem.data(), requestPem.size(), 0644) != 0)
        failures++;
    if (!keyPem.empty()) OPENSSL_cleanse(&keyPem[0], keyPem.size());
    X509_REQ_free(request);
    EVP_PKEY_free(key);
    return failures ? 1 : 0;
}

int ReadCertificateSubject(const char* path, char* commonName, char* unit, char* organisation, char* locality,
                           char* state, char* country)
{
    char* const outputs[6] = {commonName, unit, organisation, locality, state, country};
    return ReadSubject(path, kCertificateObject, outputs);
}

int ReadRequestSubject(const char* path, char* commonName, char* unit, char* organisation, char* locality, char* state,
                       char* country)
{
    char* const outputs[6] = {commonName, unit, organisation, locality, state, country};
    return ReadSubject(path, kRequestObject, outputs);
}

int ChooseFreeFileNames(const char* folder, const char* stem, const char* const* endings, int count, char* const* out,
                        size_t size)
{
    for (int n = 1; n < 10000; ++n) {
        char suffix[16] = "";
        if (n > 1) snprintf(suffix, sizeof suffix, "_%d", n);
        bool free = true;
        for (int i = 0; i < count; ++i) {
            int length = snprintf(out[i], size, "%s/%s%s%s", folder, stem, suffix, endings[i]);
            if (length < 0 || (size_t)length >= size) return 1;
            struct stat st;
            if (lstat(out[i], &st) == 0 || errno != ENOENT) free = false;
        }
        if (free) return 0;
    }
    return 1;
}
