// hv_portal_controller.h - the portal controller's request gate: the logo, the
// organisation's own files, the embedded assets and the choice of portal page,
// plus the two token stores through which requesters reach their own tickets
// and attachments without signing in.
//
// The gate runs on the web server's request threads. The only shared state is
// the controller's two token stores, touched under the controller's lock for
// one store call at a time and never while a page is built.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "portal/hv_portal_tokens.h"

struct WebRequest;
class SupportStore;
class CWGUIModelViewControllerHV_Index;

// A portal page that needs the controller (its token stores, the configuration).
typedef void (*PortalPageHandler)(CWGUIModelViewControllerHV_Index* controller, WebRequest* request);

// Installs the handler of one of the pages the gate calls directly (14, 16, 17,
// 18, 45, 56); none uninstalls. 1 for any other id. Until a page is installed
// its requests stay unanswered (the web server answers 404).
int SetPortalPageHandler(uint32_t pageId, PortalPageHandler handler);

// The gate itself (what the controller's ProcessInput runs). Always 0.
int ProcessPortalRequest(CWGUIModelViewControllerHV_Index* controller, WebRequest* request);
// Whether the gate prints the request trace (a console run only).
void SetPortalTraceEnabled(bool enabled);
// Installs the gate and the portal's pages; called once at start.
void InstallPortal(bool consoleTrace);

// The page id a query value names: 1 to 10 decimal digits (saturating), else 0.
uint32_t PortalPageIdOf(const char* text);

// "/brandlogo": the organisation's logo, else the embedded one, with its entity
// tag; a GET or HEAD whose If-None-Match matches gets 304.
void ServeBrandLogo(SupportStore* store, WebRequest* request);
