// hv_outbound_tls.cpp - the process-wide outbound TLS verification flag.
#include "outbound/hv_outbound_tls.h"

#include <atomic>

namespace {
std::atomic<int> g_verify{1};
}

void SetOutboundTlsVerify(int verify)
{
    g_verify.store(verify ? 1 : 0);
}

int OutboundTlsVerify(void)
{
    return g_verify.load();
}
