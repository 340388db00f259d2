// hv_status_link.h - the status-check link that portal mails carry. With no
// base URL configured the request's Host header names the server, but only a
// Host that is this server itself (web/hv_request_host.h): a mailed link must
// never point elsewhere, nor have no host at all.
#pragma once

#include <stddef.h>

struct WebRequest;
struct ServiceConfig;
struct TextBuffer;

// "<wwwbaseurl>/?oid=<page>" or "<scheme>://<own host>/?oid=<page>" (as
// web/hv_request_host.h: MailedLinkOrigin writes it) into out
// (at most 1,023 characters) and 1. A Host that is missing or not this
// server's leaves out empty, writes the hourly warning that recommends
// wwwbaseurl, and answers 0: the caller sends no link.
int BuildPortalLink(WebRequest* request, const ServiceConfig* config, int pageId, TextBuffer* out);
