// hv_sla_pages.h - the Service levels (SLA) tab and the "Configure SLA"
// window with its three tabs (conditions, weekly schedule, holidays) and the
// "Add SLA Holiday" window; the list cells are exposed for the benchmarks.
#pragma once

#include <stdint.h>

struct PanelModel;

// Tab of "Configure SLA" shown in the last frame (0..2), and the tab to bring
// forward in the next frame (0 none, 1..3).
extern int configureSlaCurrentTab;
extern int configureSlaRequestedTab;

// Cells of the SLA list (context: the PanelModel) and of the holiday list
// (context: the PanelModel; rows of its SLA editor's holidays).
const char* SLAListCell(int32_t row, int32_t column, char* out, void* context);
const char* SLAHolidayCell(int32_t row, int32_t column, char* out, void* context);

void DrawSLAButtons(PanelModel* model);
void DrawSLAConditionsPage(PanelModel* model);
void DrawSLASchedulePage(PanelModel* model);
void DrawSLAHolidaysPage(PanelModel* model);
void DrawSLAHolidayButtons(PanelModel* model);
