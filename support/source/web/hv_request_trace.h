// hv_request_trace.h - the console trace of one request: method, path, client,
// query pairs, headers, form fields and uploads, with secrets and personal
// content replaced by "<redacted>".
#pragma once

#include <stdio.h>

struct WebRequest;

// Writes the trace to standard output; parses the form of a POST as a side effect.
void TraceRequest(WebRequest* request);
// The same into another stream (tests).
void TraceRequestTo(FILE* out, WebRequest* request);
