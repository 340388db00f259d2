// The Web interface page's certificate check (CheckHttpsCertificate: the
// service's loader, the summary and the status line) against the service's
// LoadHttpsCertificate of the same files called directly, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "bench/hv_bench_cert_store.h"
#include "guisource/panelcore/hv_cert_status.h"
#include "web/hv_https_certificate.h"

namespace {

void BM_CheckHttpsCertificate(benchmark::State& state)
{
    hvbench::StoreFixture& s = hvbench::TheStore();
    std::vector<char> report(HV_CHECK_REPORT_BYTES), status(HV_CHECK_STATUS_BYTES);
    for (auto _ : state) {
        int ok = CheckHttpsCertificate(0, s.certFiles[0].c_str(), s.keyFiles[0].c_str(), "", "", "", report.data(),
                                       status.data());
        if (ok != 1) state.SkipWithError(status.data());
    }
}
BENCHMARK(BM_CheckHttpsCertificate);

void BM_LoadHttpsCertificate(benchmark::State& state)
{
    hvbench::StoreFixture& s = hvbench::TheStore();
    // The loader's console line goes to /dev/null while it is timed.
    fflush(stdout);
    int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    for (auto _ : state) {
        LoadedCertificate* loaded =
            LoadHttpsCertificate(s.certFiles[0].c_str(), s.keyFiles[0].c_str(), "", nullptr, 0, "", nullptr);
        if (!loaded) state.SkipWithError("not loaded");
        FreeLoadedCertificate(loaded);
        free(loaded);
    }
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
}
BENCHMARK(BM_LoadHttpsCertificate);

}  // namespace
