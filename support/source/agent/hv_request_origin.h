// hv_request_origin.h - where a workspace request comes from: its scheme (as
// the connection or the configured proxy tells it), and whether another site
// made a signed-in agent's browser send it.
//
// The session cookie's SameSite=Strict does not keep apart sites that share a
// registrable name: a page on another port of this host, or on a sibling
// sub-domain, still sends it. The browser says where a request came from:
// Sec-Fetch-Site, or else Origin. Requests with neither (curl, older
// clients) are judged as before.
#pragma once

struct ServiceConfig;
struct WebRequest;

// The request came over HTTPS, or from the configured proxy (webformproxy)
// with X-Forwarded-Proto: https.
bool IsHttpsRequest(const WebRequest* request, const ServiceConfig* config);

// True when the request carries Sec-Fetch-Site other than "same-origin", or,
// without it, an Origin whose scheme, host or port differ from the
// request's own (https tells the request's scheme; its Host header names the
// host and port).
bool IsCrossSiteRequest(const WebRequest* request, bool https);
