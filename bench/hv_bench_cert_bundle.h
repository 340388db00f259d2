// hv_bench_cert_bundle.h - a PEM bundle of 1,024 certificates (all signed by
// one P-256 key, names padded so the file comes close to 1 MB) written to a
// temporary file, made once per benchmark program.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdio.h>

#include <string>

#include "dev/source/hv_cert_reader.h"
#include "dev/source/hv_openssl_ready.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace hvbench {

// 1,024 certificates signed by one P-256 key, the organisation name padded so
// the bundle comes close to (but stays under) 1 MB.
inline std::string MakeBundle(size_t padding, EVP_PKEY* key)
{
    std::string pem;
    std::string organisation(padding, 'o');
    for (int i = 0; i < 1024; ++i) {
        X509* certificate = X509_new();
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), i + 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
        X509_NAME* name = X509_get_subject_name(certificate);
        std::string cn = "bench-" + std::to_string(i) + ".example";
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)cn.c_str(), -1, -1, 0);
        // Name fields hold at most 64 characters: pad with several.
        for (size_t left = padding; left > 0;) {
            int n = left > 60 ? 60 : (int)left;
            X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, (const unsigned char*)organisation.c_str(), n, -1, 0);
            left -= (size_t)n;
        }
        X509_set_issuer_name(certificate, name);
        X509_set_pubkey(certificate, key);
        X509_sign(certificate, key, EVP_sha256());
        BIO* mem = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(mem, certificate);
        char* data = nullptr;
        long n = BIO_get_mem_data(mem, &data);
        pem.append(data, (size_t)n);
        BIO_free(mem);
        X509_free(certificate);
    }
    return pem;
}

struct Bundle {
    hvtest::DbuTestFolder folder;
    std::string pem;
    std::string path;
    EVP_PKEY* key = nullptr; /* the one key of every certificate */
    Bundle()
    {
        EnsureOpenSslReady();
        key = EVP_EC_gen("P-256");
        std::string plain = MakeBundle(0, key);
        // Each base64 line of 64 characters carries 48 bytes.
        size_t room = (HV_MAX_CERT_FILE_BYTES - 4096 - plain.size()) / 1024;
        size_t padding = room * 48 / 64 * 60 / 72;
        do {
            pem = MakeBundle(padding, key);
            padding -= padding > 8 ? 8 : padding;
        } while (pem.size() > HV_MAX_CERT_FILE_BYTES - 1024 && padding > 0);
        path = folder.File("bundle.pem");
        FILE* out = fopen(path.c_str(), "wb");
        if (out) {
            fwrite(pem.data(), 1, pem.size(), out);
            fclose(out);
        }
    }
};
inline Bundle& TheBundle()
{
    static Bundle bundle;
    return bundle;
}

}  // namespace hvbench
