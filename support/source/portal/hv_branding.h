// hv_branding.h - the portal's use of the branding values: page variables and
// zones, the organisation's full-page template, and the refused-template warning.
//
// The only longer-lived state is the hash of the last refused full-page template
// (one warning line per distinct template).
#pragma once

#include <stdint.h>

#include "core/hv_text_buffer.h"
#include "dev/source/hv_custom_page_template.h"
#include "web/hv_branding_values.h"

class SupportStore;
struct PageTemplate;

// The per-page record the portal page frame reads when it sends a page.
struct CustomPageFrame {
    int32_t custompage;   // 1: wrap this page in the organisation's template
    TextBuffer pagehtml;  // the accepted template
    CustomPageAnalysis analysis;
    char themeclass[48];
    int32_t showbreadcrumb;
    int32_t showchat;

    void Init();  // empty, breadcrumb and chat shown
    void Free();
};

// Sets a portal page's branding variables (brandname ... brandcustomstyle,
// brandcustomhead, brandheaderhtml, brandfooterhtml, svmode) and zones
// (crumbon or crumboff, customhdr or stdhdr, customftr or stdftr), and with a
// frame decides whether the organisation's full-page template wraps the page.
// embed is non-zero for a page shown inside another site: it never takes the
// full-page template, and with breadcrumbs off shows neither crumb zone.
void ApplyPortalBranding(PageTemplate* page, SupportStore* store, int embed, CustomPageFrame* frame);

// Writes the refused-template warning once per distinct template per process:
// the FNV-1a 64 hash of the bytes (0 counts as 1) is swapped into a
// process-wide word, and only the caller whose exchange succeeded logs.
// Returns 1 when this call wrote the line.
int ReportRefusedTemplate(const char* text, int32_t length, int32_t problemCode);
// Forgets the last reported template (tests).
void ResetRefusedTemplateReport(void);
