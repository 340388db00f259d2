// hv_status_link.cpp - the status-check link of portal mails.
#include "portal/hv_status_link.h"

#include <stdio.h>
#include <string.h>

#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"
#include "web/hv_request_host.h"
#include "web/hv_web_request.h"

// Builds the link in a stack buffer, from wwwbaseurl when it is set and otherwise from the origin
// that MailedLinkOrigin accepts, then copies it to out; page 16 gives a link ending in /?oid=16. A
// null config or request takes the second way, a null request with no host.
int BuildPortalLink(WebRequest* request, const ServiceConfig* config, int pageId, TextBuffer* out)
{
    char link[1024];
    if (config && config->wwwbaseurl.Length() > 0) {
        snprintf(link, sizeof link, "%s/?oid=%d", config->wwwbaseurl.CStr(), pageId);
    } else {
        const char* host = request ? request->GetHeader("Host") : nullptr;
        char origin[300];
        if (!MailedLinkOrigin(config, host, RequestCameOverTls(request), origin, sizeof origin)) {
            WarnMailedLinkWithoutHost();
            out->Assign("", 0);
            return 0;
        }
        snprintf(link, sizeof link, "%s/?oid=%d", origin, pageId);
    }
    out->Assign(link, (int32_t)strlen(link));
    return 1;
}
