// hv_outbound_tls.h - the outbound TLS switch now lives with the outgoing HTTP
// code (outbound/); this name stays for the code that includes it from here.
#pragma once

#include "outbound/hv_outbound_tls.h"
