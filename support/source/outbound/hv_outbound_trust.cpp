// hv_outbound_trust.cpp - the shared trusted store, filled once: connections
// share it by reference instead of each parsing the bundle again.
#include "outbound/hv_outbound_trust.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include <mutex>

#include "outbound/hv_outbound_tls.h"

namespace {
std::once_flag g_once;
X509_STORE* g_store = nullptr;

void LoadStore()
{
    X509_STORE* store = X509_STORE_new();
    if (!store) return;
    X509_STORE_set_default_paths(store);
    const char* extra = getenv(HV_OUTBOUND_CA_FILE_ENV);
    // A missing or unreadable extra file only means fewer trusted roots.
    if (extra && *extra) X509_STORE_load_file(store, extra);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    if (!objects || sk_X509_OBJECT_num(objects) == 0) {
        X509_STORE_free(store);
        return;
    }
    g_store = store;
}
}  // namespace

X509_STORE* AcquireOutboundTrustStore(void)
{
    std::call_once(g_once, LoadStore);
    if (!g_store) return nullptr;
    X509_STORE_up_ref(g_store);
    return g_store;
}
