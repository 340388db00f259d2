// hv_status_link.h - the status-check link that portal mails carry. With no
// base URL configured the request's Host header names the server, but only a
// Host that is this server itself: a mailed link must never point elsewhere.
#pragma once

#include <stddef.h>

struct WebRequest;
struct ServiceConfig;
struct TextBuffer;

// 1 when the Host value is a well-formed host[:port] naming this server:
// "localhost", one of this machine's addresses or its host name, with no port
// or a port the web server listens on.
int IsOwnServerHost(WebRequest* request, const char* host);

// "<wwwbaseurl>/?oid=<page>" or "<scheme>://<own host>/?oid=<page>"; a Host
// that is missing or not this server's leaves the host empty and writes one
// WARN an hour recommending wwwbaseurl. At most 1,023 characters.
void BuildPortalLink(WebRequest* request, const ServiceConfig* config, int pageId, TextBuffer* out);

// Forgets when the last WARN was written.
void ResetPortalLinkWarning(void);
