// hv_api_routes.h - the REST API's entry under "/api/v1": the bearer token
// check against the stored API tokens (read on every request, never cached),
// the bounded body read, and the route table that picks a resource handler.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct WebRequest;

// Token text and request body limits.
inline constexpr size_t kApiTokenLimit = 256;
inline constexpr int64_t kApiBodyLimit = 262144;

// The callback registered for "/api/v1"; user is the portal controller, whose
// store is the service's main store. Returns the status answered.
int HandleApiRequest(WebRequest* request, void* user);

// A ticket number as typed in a path segment of length bytes: leading blanks
// skipped, a-z folded up, O read as 0 and I, L as 1, then the shape
// LLL-CCCCC-yymmdd, with only blanks after it. 1 with the 16 characters and a
// NUL in tag, else 0.
int ParseApiTicketTag(const char* segment, size_t length, char tag[17]);
