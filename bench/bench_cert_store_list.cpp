// Listing a folder store of 64 certificates with keys (ListStoreCertificates)
// against reading the same files raw: PEM_read_X509, the SHA-1 digest and a
// stat of the key file, in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/stat.h>

#include <vector>

#include "bench/hv_bench_cert_store.h"
#include "guisource/panelcore/hv_cert_status.h"

namespace {

void BM_ListStoreCertificates(benchmark::State& state)
{
    hvbench::TheStore();
    std::vector<StoreCertificateEntry> entries(HV_STORE_LIST_MAX);
    char status[HV_STORE_STATUS_BYTES];
    for (auto _ : state) {
        int count = ListStoreCertificates(entries.data(), status);
        if (count != 64) state.SkipWithError("not 64 listed");
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_ListStoreCertificates);

void BM_RawReadDigestStat(benchmark::State& state)
{
    hvbench::StoreFixture& s = hvbench::TheStore();
    for (auto _ : state) {
        for (size_t i = 0; i < s.certFiles.size(); ++i) {
            FILE* in = fopen(s.certFiles[i].c_str(), "rb");
            X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
            fclose(in);
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            X509_digest(cert, EVP_sha1(), digest, &length);
            struct stat st;
            benchmark::DoNotOptimize(stat(s.keyFiles[i].c_str(), &st));
            X509_free(cert);
        }
    }
}
BENCHMARK(BM_RawReadDigestStat);

}  // namespace
