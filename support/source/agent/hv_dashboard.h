// hv_dashboard.h - "My dashboard" (page 48): what needs the agent now, what
// changed lately and how the day goes, built fresh on every request.
#pragma once

#include <stdint.h>

struct WebRequest;

void HandleDashboard(uint32_t pageId, WebRequest* request);
