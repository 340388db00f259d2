// hv_request_host.h - whether a request's Host header names this server, so
// that links written into mails never point at a site a client made up, and
// the one warning when a mail has to go without such a link.
#pragma once

#include <stddef.h>

typedef struct x509_st X509;
struct ServiceConfig;

// 1 when host is "name", "name:port", "[IPv6]" or "[IPv6]:port" with name
// "localhost", a 127.x.x.x address, an address of this machine, the machine's
// name, the configured listening address, the host of wwwbaseurl or a DNS
// name of the HTTPS certificate the server serves (wildcards as browsers
// match them), and port (when given) the configured HTTP or HTTPS port; else
// 0. At most 253 bytes.
int HostNamesThisServer(const ServiceConfig* config, const char* host);

// "<scheme>://<host>" that links mailed from a request begin with when no
// wwwbaseurl is set, into out: "https" when HTTPS is on, with the HTTPS port
// (nothing after the name when it is 443) whatever port the Host header
// carried, since the request may have come in over plain HTTP; "http" and the
// Host as given otherwise. 1 done; 0 with out empty when the Host does not
// name this server (HostNamesThisServer) or the text does not fit.
int MailedLinkOrigin(const ServiceConfig* config, const char* host, char* out, size_t size);

// The certificate the web server now serves over HTTPS (a reference is kept;
// none forgets it): its DNS names name this server.
void RememberServedCertificate(X509* certificate);

// A mail leaves its link out because neither wwwbaseurl nor the request's
// Host names this server: one WARN line an hour that says to set wwwbaseurl.
void WarnMailedLinkWithoutHost(void);
// Forgets when that line was last written.
void ResetMailedLinkWarning(void);
