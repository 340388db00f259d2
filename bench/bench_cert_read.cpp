// Reading a 1 MB PEM bundle of 1,024 certificates: ReadCertificateFile (and the
// parser alone over memory) against OpenSSL's PEM_X509_INFO_read_bio over the
// same bytes, in the same run.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "bench/hv_bench_cert_bundle.h"
#include "dev/source/hv_cert_reader.h"
#include "dev/source/hv_openssl_ready.h"

namespace {

using hvbench::Bundle;
using hvbench::TheBundle;

// Times the whole path from file name to filled object set, including setting the set up and
// freeing it. Comparing it with BM_ParseCertificateBuffer shows what is spent outside the parser.
void BM_ReadCertificateFile(benchmark::State& state)
{
    Bundle& b = TheBundle();
    for (auto _ : state) {
        CertificateObjectSet objects;
        InitCertificateObjectSet(&objects);
        char description[HV_CERT_DESCRIPTION_BYTES], error[HV_CERT_ERROR_BYTES];
        int missing = 0;
        // The count is looked at only after a successful read, and must be exact, so a pass that
        // drops certificates is not reported as a fast one.
        if (!ReadCertificateFile(b.path.c_str(), 0, &objects, nullptr, description, sizeof description, error,
                                 sizeof error, &missing) ||
            sk_X509_num(objects.certificates) != 1024)
            state.SkipWithError(error);
        // Each pass starts with an empty set; without this, 1,024 certificates would leak per
        // iteration.
        FreeCertificateObjectSet(&objects);
    }
    state.counters["bytes"] = (double)b.pem.size();
}
BENCHMARK(BM_ReadCertificateFile)->Unit(benchmark::kMillisecond);

void BM_ParseCertificateBuffer(benchmark::State& state)
{
    Bundle& b = TheBundle();
    // The length passed below is b.pem.size(), so these four zero bytes lie just past the end the
    // parser is told about. The copy is made once, outside the timing.
    std::string bytes = b.pem + std::string(4, '\0');
    for (auto _ : state) {
        CertificateObjectSet objects;
        InitCertificateObjectSet(&objects);
        ConversionContext context;
        // The context is given the address of the set, and the parsed certificates are counted and
        // freed through that set.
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
        // Wraps the bundle's memory without copying it. Reading uses the BIO up, so each pass
        // needs a new one.
        BIO* mem = BIO_new_mem_buf(b.pem.data(), (int)b.pem.size());
        STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(mem, nullptr, nullptr, nullptr);
        if (sk_X509_INFO_num(infos) != 1024) state.SkipWithError("not all certificates read");
        // Frees every entry along with the stack.
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
        BIO_free(mem);
    }
}
BENCHMARK(BM_OpenSslPemX509InfoRead)->Unit(benchmark::kMillisecond);

}  // namespace
