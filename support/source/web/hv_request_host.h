// hv_request_host.h - whether a request's Host header names this server, so
// that links written into mails never point at a site a client made up, and
// the one warning when a mail has to go without such a link.
#pragma once

#include <stddef.h>

typedef struct x509_st X509;
struct ServiceConfig;
struct WebRequest;

// 1 when host is "name", "name:port", "[IPv6]" or "[IPv6]:port" with name
// "localhost", a 127.x.x.x address, an address of this machine, the machine's
// name, the configured listening address, the host of wwwbaseurl or a DNS
// name of the HTTPS certificate the server serves (wildcards as browsers
// match them), and port (when given) the configured HTTP or HTTPS port; else
// 0. At most 253 bytes.
int HostNamesThisServer(const ServiceConfig* config, const char* host);

// "<scheme>://<host>" that links mailed from a request begin with when no
// wwwbaseurl is set, into out. overTls tells whether the request came in over
// TLS (the connection itself, not a proxy's word). With HTTPS off: "http" and
// the Host as given. Over TLS: "https" and the Host's name and port as the
// client used them, since a front that forwards 443 to the HTTPS port is
// reached only through the port the client named; a port of 443 names this
// server too and is written as none, any other port than the HTTPS port gets
// no link. A plain-HTTP request with HTTPS on: "https" and the HTTPS port in
// place of the Host's (nothing after the name when it is 443). A TLS front that
// speaks plain HTTP to the service needs wwwbaseurl. 1 done; 0 with out empty
// when the Host does not name this server (HostNamesThisServer) or the text
// does not fit.
int MailedLinkOrigin(const ServiceConfig* config, const char* host, bool overTls, char* out, size_t size);
// Whether the request's connection is TLS.
bool RequestCameOverTls(const WebRequest* request);

// The certificate the web server now serves over HTTPS (a reference is kept;
// none forgets it): its DNS names name this server.
void RememberServedCertificate(X509* certificate);

// A mail leaves its link out because neither wwwbaseurl nor the request's
// Host names this server: one WARN line an hour that says to set wwwbaseurl.
void WarnMailedLinkWithoutHost(void);
// Forgets when that line was last written.
void ResetMailedLinkWarning(void);
