/*
 * hv_form_guard.cpp - the process-wide form signing key and its ready flag.
 */
#include "web/hv_form_guard.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>

namespace {
unsigned char g_formKey[HV_FORM_GUARD_KEY_BYTES];
std::atomic<int> g_formKeyReady{0};
}  // namespace

int InitFormGuardKey(void)
{
    if (RAND_priv_bytes(g_formKey, sizeof g_formKey) == 1) {
        g_formKeyReady.store(1);
        return 1;
    }
    OPENSSL_cleanse(g_formKey, sizeof g_formKey);
    g_formKeyReady.store(0);
    return 0;
}

int FormGuardKeyReady(void)
{
    return g_formKeyReady.load();
}

const unsigned char* FormGuardKey(void)
{
    return g_formKeyReady.load() ? g_formKey : nullptr;
}
