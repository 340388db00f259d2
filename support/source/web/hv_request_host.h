// hv_request_host.h - whether a request's Host header names this server, so
// that links written into mails never point at a site a client made up.
#pragma once

struct ServiceConfig;

// 1 when host is "name" or "name:port" with name "localhost", a 127.x.x.x
// address, the configured listening address or the host of wwwbaseurl, and
// port (when given) the configured HTTP or HTTPS port; else 0. At most 253 bytes.
int HostNamesThisServer(const ServiceConfig* config, const char* host);
