// hv_portal_content_page.h - answering a portal page whose own part is one
// block of HTML: the page template with the organisation's branding and the
// chat launcher, the block as its content, sent through the page frame.
#pragma once

#include "portal/hv_branding.h"

struct WebRequest;
struct PageTemplate;
class SupportStore;

struct PortalContentPage {
    const char* resource;     // the page template's resource name
    const char* titlePrefix;  // written right after the first "<title>", or none
    const char* extraHeader;  // one header line for the answer, or none
    const char* pageName;     // names the page in the out-of-memory line
    int embed;                // shown inside another site: no chat launcher, no full-page template
    PageTemplate* tpl;        // set by Begin
    CustomPageFrame frame;    // set by Begin: showbreadcrumb, showchat, wrapping

    PortalContentPage(const char* resourceName, const char* pageNameText);
    ~PortalContentPage();
    PortalContentPage(const PortalContentPage&) = delete;
    PortalContentPage& operator=(const PortalContentPage&) = delete;
};

// Parses the template and applies the branding (which decides the frame's
// breadcrumb and chat switches). 0, or 1 when the template could not be had.
int BeginPortalContentPage(PortalContentPage* page, SupportStore* store);
// Sets the chat launcher and the content, renders and answers the page; a
// content buffer that failed, or a page that cannot be rendered, answers the
// out-of-memory page instead of a page that would be incomplete.
void FinishPortalContentPage(WebRequest* request, SupportStore* store, PortalContentPage* page,
                             const TextBuffer* content);
