// hv_request_form_link.h - the direct link to a department's request form
// shown on the department's Details tab, built from the web settings and
// this computer's name.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ServiceConfig;

#define HV_REQUEST_FORM_PAGE_ID 14
#define HV_REQUEST_LINK_SIZE    320

// The host name used in links: found once per run (the canonical DNS name,
// else gethostname, else "localhost").
const char* GetLinkHostName();
// Builds "scheme://host[:port]/?oid=14&did=<deptid>" into out; an address
// that binds every interface gives host. config may be null (HTTPS on 443).
void BuildRequestFormLink(const ServiceConfig* config, const char* host, uint32_t deptid, char* out, size_t size);
