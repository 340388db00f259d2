// Loading the HTTPS certificate from a 1 MB PEM file of 1,024 certificates and
// their key (LoadHttpsCertificate: reading, choosing, chain, report, log line)
// against OpenSSL's PEM_X509_INFO_read_bio over the same file, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "bench/hv_bench_cert_bundle.h"
#include "web/hv_https_certificate.h"

namespace {

// Writes the shared bundle followed by its private key to one PEM file, which both benchmarks then
// read by path. The bytes member keeps the same content for the size counter.
struct LoadFile {
    std::string path;
    std::string bytes;
    LoadFile()
    {
        hvbench::Bundle& b = hvbench::TheBundle();
        BIO* mem = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(mem, b.key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        // The pointer leads into the BIO's own memory, so the bytes are copied into a string
        // before BIO_free.
        long n = BIO_get_mem_data(mem, &data);
        bytes = b.pem + std::string(data, (size_t)n);
        BIO_free(mem);
        path = b.folder.File("bundle-with-key.pem");
        FILE* out = fopen(path.c_str(), "wb");
        if (out) {
            fwrite(bytes.data(), 1, bytes.size(), out);
            fclose(out);
        }
    }
};
LoadFile& TheFile()
{
    // Built on the first call, which both benchmarks make before their timed loops.
    static LoadFile file;
    return file;
}

void BM_LoadHttpsCertificate(benchmark::State& state)
{
    LoadFile& f = TheFile();
    // The loader's console line goes to /dev/null while it is timed.
    int saved = dup(1), null = open("/dev/null", O_WRONLY);
    for (auto _ : state) {
        // Pushes out text already buffered for the real stdout before descriptor 1 is switched.
        fflush(stdout);
        dup2(null, 1);
        LoadedCertificate* loaded = LoadHttpsCertificate(f.path.c_str(), "", "", nullptr, 0, "", nullptr);
        // The loader's line may still sit in the stdio buffer; without this flush it would reach
        // the console once descriptor 1 is restored.
        fflush(stdout);
        dup2(saved, 1);
        if (!loaded) {
            state.SkipWithError("the certificate did not load");
            break;
        }
        FreeLoadedCertificate(loaded);
        // The call above releases what the structure holds, and this releases the structure
        // itself.
        free(loaded);
    }
    close(null);
    close(saved);
    state.counters["bytes"] = (double)f.bytes.size();
}
BENCHMARK(BM_LoadHttpsCertificate)->Unit(benchmark::kMillisecond);

void BM_OpenSslPemX509InfoReadFile(benchmark::State& state)
{
    LoadFile& f = TheFile();
    for (auto _ : state) {
        BIO* file = BIO_new_file(f.path.c_str(), "rb");
        STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(file, nullptr, nullptr, nullptr);
        // The file also holds a key, so the check sets a floor of 1,024 entries and not an exact
        // count.
        if (sk_X509_INFO_num(infos) < 1024) state.SkipWithError("not all certificates read");
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
        BIO_free(file);
    }
}
BENCHMARK(BM_OpenSslPemX509InfoReadFile)->Unit(benchmark::kMillisecond);

}  // namespace
