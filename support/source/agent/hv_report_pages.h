// hv_report_pages.h - the report pages of the agent workspace: the reports view
// (49), the printable report (54) and the CSV export (55).
#pragma once

#include <stdint.h>

struct WebRequest;

// Installs the three handlers in the page table.
void InstallReportPages(void);

void HandleReportsPage(uint32_t pageId, WebRequest* request);
void HandleReportPrint(uint32_t pageId, WebRequest* request);
void HandleReportCsv(uint32_t pageId, WebRequest* request);

// Tests: non-zero makes every report page treat its text buffer as failed.
void SetReportBufferFaultForTest(int fail);
