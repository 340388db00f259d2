// Reading a 1 MB PEM bundle of 1,024 certificates: ReadCertificateFile (and the
// parser alone over memory) against OpenSSL's PEM_X509_INFO_read_bio over the
// same bytes, in the same run.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdio.h>

#include <string>

#include "dev/source/hv_cert_reader.h"
#include "dev/source/hv_openssl_ready.h"
#include "tests/support/hv_dbu_test_folder.h"

namespace {

// 1,024 certificates signed by one P-256 key, the organisation name padded so
// the bundle comes close to (but stays under) 1 MB.
std::string MakeBundle(size_t padding)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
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
    EVP_PKEY_free(key);
    return pem;
}

struct Bundle {
    hvtest::DbuTestFolder folder;
    std::string pem;
    std::string path;
    Bundle()
    {
        EnsureOpenSslReady();
        std::string plain = MakeBundle(0);
        // Each base64 line of 64 characters carries 48 bytes.
        size_t room = (HV_MAX_CERT_FILE_BYTES - 4096 - plain.size()) / 1024;
        size_t padding = room * 48 / 64 * 60 / 72;
        do {
            pem = MakeBundle(padding);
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
Bundle& TheBundle()
{
    static Bundle bundle;
    return bundle;
}

void BM_ReadCertificateFile(benchmark::State& state)
{
    Bundle& b = TheBundle();
    for (auto _ : state) {
        CertificateObjectSet objects;
        InitCertificateObjectSet(&objects);
        char description[HV_CERT_DESCRIPTION_BYTES], error[HV_CERT_ERROR_BYTES];
        int missing = 0;
        if (!ReadCertificateFile(b.path.c_str(), 0, &objects, nullptr, description, sizeof description, error,
                                 sizeof error, &missing) ||
            sk_X509_num(objects.certificates) != 1024)
            state.SkipWithError(error);
        FreeCertificateObjectSet(&objects);
    }
    state.counters["bytes"] = (double)b.pem.size();
}
BENCHMARK(BM_ReadCertificateFile)->Unit(benchmark::kMillisecond);

void BM_ParseCertificateBuffer(benchmark::State& state)
{
    Bundle& b = TheBundle();
    std::string bytes = b.pem + std::string(4, '\0');
    for (auto _ : state) {
        CertificateObjectSet objects;
        InitCertificateObjectSet(&objects);
        ConversionContext context;
        InitConversionContext(&context, &objects, nullptr, 0);
        ParseCertificateBuffer(&context, (const unsigned char*)bytes.data(), b.pem.size());
        if (sk_X509_num(objects.certificates) != 1024) state.SkipWithError("not all certificates read");
        FreeCertificateObjectSet(&objects);
    }
}
BENCHMARK(BM_ParseCertificateBuffer)->Unit(benchmark::kMillisecond);

void BM_OpenSslPemX509InfoRead(benchmark::State& state)
{
    Bundle& b = TheBundle();
    for (auto _ : state) {
        BIO* mem = BIO_new_mem_buf(b.pem.data(), (int)b.pem.size());
        STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(mem, nullptr, nullptr, nullptr);
        if (sk_X509_INFO_num(infos) != 1024) state.SkipWithError("not all certificates read");
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
        BIO_free(mem);
    }
}
BENCHMARK(BM_OpenSslPemX509InfoRead)->Unit(benchmark::kMillisecond);

}  // namespace
