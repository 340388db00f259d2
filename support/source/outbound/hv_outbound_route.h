// hv_outbound_route.h - where outgoing connections really go. Normally to the
// host the URL names; a connect-to map in the environment (tests and demos)
// sends a host:port to another address while Host, SNI and the certificate
// name check stay the named host's.
#pragma once

struct curl_slist;

// "host:port:address:port" entries separated by commas, e.g.
// "api.x.com:443:127.0.0.5:40123".
#define HV_OUTBOUND_CONNECT_TO_ENV "HELVN_OUTBOUND_CONNECT_TO"

// The map as a libcurl CURLOPT_CONNECT_TO list (the caller frees it with
// curl_slist_free_all), or null when none is set. Entries with bytes other
// than letters, digits, '.', '-', '_', ':', '[' and ']' are left out.
curl_slist* OutboundConnectToList(void);
