// hv_portal_controller.cpp - the portal's request gate, the logo answer and the
// token stores of the portal controller.
#include "portal/hv_portal_controller.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>

#include "db/hv_row_types.h"
#include "db/hv_support_store.h"
#include "portal/hv_custom_web_files.h"
#include "portal/hv_form_submit.h"
#include "portal/hv_portal_home.h"
#include "portal/hv_status_page.h"
#include "portal/hv_visitor_chat.h"
#include "portal/hv_portal_kb.h"
#include "portal/hv_portal_rating.h"
#include "web/hv_embedded_resources.h"
#include "web/hv_page_controllers.h"
#include "web/hv_page_dispatch.h"
#include "web/hv_request_trace.h"
#include "web/hv_static_assets.h"
#include "web/hv_web_request.h"
#include "web/hv_web_resources.h"

namespace {

std::atomic<bool> g_trace{false};

// The pages the gate calls itself, each with the controller.
struct PortalPage {
    uint32_t id;
    std::atomic<PortalPageHandler> handler;
};
PortalPage g_portalPages[] = {{14, {nullptr}}, {16, {nullptr}}, {17, {nullptr}},
                              {18, {nullptr}}, {45, {nullptr}}, {56, {nullptr}}};

PortalPage* FindPortalPage(uint32_t id)
{
    for (PortalPage& p : g_portalPages)
        if (p.id == id) return &p;
    return nullptr;
}

bool IsServedLogoType(const char* type)
{
    return strcasecmp(type, "image/png") == 0 || strcasecmp(type, "image/jpeg") == 0 ||
           strcasecmp(type, "image/gif") == 0;
}

bool BeginsNoCase(const char* text, const char* prefix)
{
    return text && strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// The path rule for a request without a page id of its own.
void RouteByPath(CWGUIModelViewControllerHV_Index* controller, WebRequest* request)
{
    if (strcmp(request->path, "/") == 0) {
        DispatchPage(11, request);
        return;
    }
    if (strcasecmp(request->path, "/agent") == 0 || strcasecmp(request->path, "/agent/") == 0 ||
        strcasecmp(request->path, "/?agent") == 0) {
        // The agent main page as an agent request without a session: the sign-in page.
        request->context = {kSurfaceAgent, nullptr, controller, controller->store};
        DispatchPage(26, request);
    }
    // Any other path stays unanswered: the web server answers 404.
}

}  // namespace

uint32_t PortalPageIdOf(const char* text)
{
    if (!text) return 0;
    size_t n = strlen(text);
    if (n == 0 || n > 10) return 0;
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!isdigit((unsigned char)text[i])) return 0;
        value = value * 10 + (uint64_t)(text[i] - '0');
    }
    return value > 0xffffffffu ? 0xffffffffu : (uint32_t)value;
}

int SetPortalPageHandler(uint32_t pageId, PortalPageHandler handler)
{
    PortalPage* page = FindPortalPage(pageId);
    if (!page) return 1;
    page->handler.store(handler);
    return 0;
}

void SetPortalTraceEnabled(bool enabled)
{
    g_trace.store(enabled);
}

void InstallPortal(bool consoleTrace)
{
    SetPortalTraceEnabled(consoleTrace);
    SetPageHandler(11, HandlePortalHome);
    SetPortalPageHandler(14, HandleSupportFormPage);
    // Request status: look-up, ticket view, replies and tokened downloads.
    SetPortalPageHandler(16, HandleStatusCheckPage);
    SetPortalPageHandler(45, HandleVisitorChat);
    // Knowledge base, its suggestions and the rating page.
    SetPortalPageHandler(17, HandleKbArticlePage);
    SetPortalPageHandler(18, HandleRatingPage);
    SetPortalPageHandler(56, HandleKbSuggestions);
    SetPortalRequestGate(ProcessPortalRequest);
}

void ServeBrandLogo(SupportStore* store, WebRequest* request)
{
    BrandingRow row;
    memset(&row, 0, sizeof row);
    const void* bytes = nullptr;
    size_t length = 0;
    const char* type = nullptr;
    if (store && store->ReadBranding(&row) > 0 && row.isenabled && row.logodata.Length() > 0 &&
        row.logofiletype.Length() > 0 && IsServedLogoType(row.logofiletype.CStr())) {
        row.logodata.DecodeBase64InPlace();
        if (row.logodata.Length() > 0 && !row.logodata.Failed()) {
            bytes = row.logodata.data;
            length = (size_t)row.logodata.Length();
            type = row.logofiletype.CStr();
        }
    }
    EmbeddedResource embedded;
    if (!bytes && FindEmbeddedResourceByName("ASSET_HV_LOGO_PNG", &embedded) == 0 && embedded.size > 0) {
        bytes = embedded.data;
        length = embedded.size;
        type = "image/png";
    }
    if (!bytes) {
        request->SendHtml("", 0);
    } else {
        char etag[48];
        MakeContentETag(bytes, length, "bl", etag);
        const char* match = request->method != HV_WEB_METHOD_POST ? request->GetHeader("If-None-Match") : nullptr;
        if (match && etag[0] && IfNoneMatchHolds(match, etag))
            request->SendNotModified(etag, 0);  // exactly Date, Cache-Control and ETag
        else
            request->SendCachedContent(bytes, (int)length, type, etag, 0);
    }
    FreeBrandingRowStrings(&row);
}

int ProcessPortalRequest(CWGUIModelViewControllerHV_Index* controller, WebRequest* request)
{
    if (!controller || !request) return 0;
    bool trace = g_trace.load();
    if (trace) {
        fputs("\nCWGUIModelViewControllerHV_Index::ProcessInput()\n", stdout);
        TraceRequest(request);
    }
    request->context = {kSurfacePortal, nullptr, controller, controller->store};

    if (ServeStaticAsset(request->path, request) == 0) return 0;
    if (strcasecmp(request->path, "/brandlogo") == 0) {
        ServeBrandLogo(controller->store, request);
        return 0;
    }
    // The raw path decides: one that reaches /custom/ only once dot segments
    // are resolved gets no answer at all.
    if (BeginsNoCase(request->localUriRaw, "/custom/")) {
        ServeCustomWebFile(request, request->localUriRaw + 8);
        return 0;
    }
    if (BeginsNoCase(request->localUri, "/custom/") || BeginsNoCase(request->path, "/custom/")) return 0;

    uint32_t pageId = PortalPageIdOf(request->GetQueryValue("oid"));
    if (trace) printf("Object ID to serve: %d\n", (int)pageId);
    if (pageId == 19) {
        DispatchPage(19, request);
        return 0;
    }
    if (PortalPage* page = FindPortalPage(pageId)) {
        PortalPageHandler handler = page->handler.load();
        if (handler) handler(controller, request);
        return 0;
    }
    // Every other id, agent page ids included, falls to the path rule.
    RouteByPath(controller, request);
    return 0;
}
