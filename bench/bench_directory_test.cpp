// The control panel's directory sign-in test over LDAPS against a private
// slapd (test CA), 100 tests per iteration, against 100 bare libldap binds
// with the same URI and credentials, in the same run.
#include <benchmark/benchmark.h>
#include <ldap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "guisource/panelcore/hv_panel_model.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_slapd_server.h"
#include "tests/support/hv_test_ca.h"

namespace {

// Measures a whole sign-in test made through PanelModel next to the libldap calls for one bind.
// Both benchmarks take their server from Shared(), which starts it once, and each skips itself if
// that failed. The panel side fills the model's editor and reads the outcome back from it, while
// the bare side builds its own URI and opens a new handle for every bind.
const int kBinds = 100;
const char kDn[] = "cn=alice@hv.test,dc=hv,dc=test";
const char kPassword[] = "alice-pw";

struct Directory {
    std::string folder;
    hvtest::TestCa ca;
    hvtest::TestCertificate cert;
    hvtest::SlapdServer slapd;
    std::string address;
    bool ready = false;
    Directory()
    {
        // Printed only when slapd.Start fails; an earlier failure returns with ready still false
        // and no message.
        std::string error;
        char name[] = "/tmp/hv_bench_directory_XXXXXX";
        if (mkdtemp(name)) folder = name;
        address = hvtest::PickLoopbackAddress({389, 636});
        if (!hvtest::SlapdAvailable() || address.empty() || folder.empty() || !ca.Create(folder, &error) ||
            !ca.Issue("ldap", "IP:" + address, false, &cert, &error))
            return;
        // Has to be set before the first libldap call in the process, because libldap reads its
        // LDAP* environment variables when it initializes.
        setenv("LDAPTLS_CACERT", ca.CaFile().c_str(), 1);
        hvtest::SlapdOptions options;
        options.address = address;
        options.certFile = cert.certFile;
        options.keyFile = cert.keyFile;
        // The entry must agree with kDn and kPassword, or every bind is refused. The blank line at
        // the end closes the LDIF record.
        options.ldif =
            std::string("dn: ") + kDn + "\nobjectClass: person\ncn: alice@hv.test\nsn: A\nuserPassword: alice-pw\n\n";
        ready = slapd.Start(options, &error);
        if (!ready) fprintf(stderr, "slapd: %s\n", error.c_str());
    }
    ~Directory()
    {
        // The server is stopped before its folder is deleted.
        slapd.Stop();
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
};

Directory& Shared()
{
    // Built by whichever benchmark runs first and destroyed at exit, so starting slapd stays
    // outside both timed loops.
    static Directory d;
    return d;
}

void BM_DirectorySignInTest(benchmark::State& state)
{
    Directory& d = Shared();
    if (!d.ready) {
        state.SkipWithError("slapd could not start");
        return;
    }
    PanelModel m;
    m.Init();
    m.LoadDirectorySignInIntoEditor();
    DirectorySignInEditor* e = &m.directorySignIn;
    snprintf(e->host, sizeof e->host, "%s", d.address.c_str());
    e->tls = true;
    snprintf(e->testUser, sizeof e->testUser, "%s", kDn);
    for (auto _ : state) {
        for (int i = 0; i < kBinds; i++) {
            // Copied before each test, so a call never depends on what the previous one left in
            // the field. The 9 bytes are 8 characters and the terminating NUL.
            memcpy(e->testPassword, kPassword, sizeof kPassword);
            m.TestDirectorySignIn();
            if (!e->succeeded) state.SkipWithError(e->result);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBinds);
    m.Release();
}

void BM_BareLdapBind(benchmark::State& state)
{
    Directory& d = Shared();
    if (!d.ready) {
        state.SkipWithError("slapd could not start");
        return;
    }
    const std::string uri = "ldaps://" + d.address + ":636";
    for (auto _ : state) {
        for (int i = 0; i < kBinds; i++) {
            LDAP* ld = nullptr;
            ldap_initialize(&ld, uri.c_str());
            int version = LDAP_VERSION3;
            ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
            // The length leaves out the NUL: 9 - 1 = 8 bytes go over the wire.
            berval credentials = {sizeof kPassword - 1, const_cast<char*>(kPassword)};
            if (ldap_sasl_bind_s(ld, kDn, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr) != LDAP_SUCCESS)
                state.SkipWithError("bare bind failed");
            // Closes the connection and frees the handle, so each bind pays for its own TLS
            // handshake.
            ldap_unbind_ext_s(ld, nullptr, nullptr);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBinds);
}

// Wall time is used because much of the work is waiting for slapd, which this thread's CPU time
// would miss.
BENCHMARK(BM_DirectorySignInTest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareLdapBind)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
