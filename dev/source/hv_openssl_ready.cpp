/*
 * hv_openssl_ready.cpp - one-time OpenSSL set-up with a three-state flag; the
 * legacy provider is loaded next to the default one, since loading any provider
 * explicitly stops OpenSSL from loading the default one on its own.
 */
#include "dev/source/hv_openssl_ready.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

enum {
    kNotStarted = 0,
    kStarting = 1,
    kReady = 2
};
std::atomic<int> g_state{kNotStarted};
OSSL_PROVIDER* g_defaultProvider = nullptr;
OSSL_PROVIDER* g_legacyProvider = nullptr;

void RegisterAlgorithms()
{
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                        nullptr);
    if (!g_defaultProvider) g_defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    /* Without the legacy provider RC2/RC4/DES containers are reported as an
       encryption method this server cannot read, which is still a clear answer. */
    if (!g_legacyProvider) g_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    ERR_clear_error();
}

int AlgorithmsFound()
{
    int ok = EVP_get_cipherbyname("AES-256-CBC") != nullptr && EVP_get_digestbyname("SHA256") != nullptr;
    ERR_clear_error();
    return ok;
}

}  // namespace

std::mutex& OpenSslLock(void)
{
    static std::mutex lock;
    return lock;
}

int EnsureOpenSslReady(void)
{
    int expected = kNotStarted;
    if (g_state.compare_exchange_strong(expected, kStarting)) {
        {
            std::lock_guard<std::mutex> hold(OpenSslLock());
            RegisterAlgorithms();
        }
        g_state.store(kReady);
    } else {
        while (g_state.load() != kReady) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (AlgorithmsFound()) return 1;
    std::lock_guard<std::mutex> hold(OpenSslLock());
    if (!AlgorithmsFound()) RegisterAlgorithms();
    return AlgorithmsFound();
}

int SetLegacyProviderLoaded(int loaded)
{
    EnsureOpenSslReady();
    std::lock_guard<std::mutex> hold(OpenSslLock());
    if (loaded && !g_legacyProvider) g_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    if (!loaded && g_legacyProvider) {
        if (OSSL_PROVIDER_unload(g_legacyProvider) == 1) g_legacyProvider = nullptr;
    }
    ERR_clear_error();
    return loaded ? g_legacyProvider != nullptr : g_legacyProvider == nullptr;
}
