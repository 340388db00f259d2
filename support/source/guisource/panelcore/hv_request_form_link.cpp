// hv_request_form_link.cpp - the request-form link of a department.
#include "guisource/panelcore/hv_request_form_link.h"

#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/hv_service_config.h"

namespace {

// Builds a web link from the web settings and this machine's name. GetLinkHostName looks the name
// up on its first call and then serves g_host, so a later rename is not seen in this run.
// BuildRequestFormLink uses its host argument only where the configured address names no single
// host.
char g_host[256];
int g_hostFound = 0;

void FindHostName()
{
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) {
        snprintf(g_host, sizeof g_host, "localhost");
        return;
    }
    // Stored before the lookup, so a failed getaddrinfo or an empty canonical name still leaves
    // the plain name.
    snprintf(g_host, sizeof g_host, "%s", name);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) == 0 && found) {
        if (found->ai_canonname && found->ai_canonname[0]) snprintf(g_host, sizeof g_host, "%s", found->ai_canonname);
        freeaddrinfo(found);
    }
}

bool BindsEveryAddress(const char* address)
{
    return !address[0] || !strcmp(address, "0.0.0.0") || !strcmp(address, "::") || !strcmp(address, "[::]") ||
           !strcmp(address, "*") || !strcasecmp(address, "All IP Addresses");
}

}  // namespace

const char* GetLinkHostName()
{
    if (!g_hostFound) {
        FindHostName();
        g_hostFound = 1;
    }
    return g_host;
}

void BuildRequestFormLink(const ServiceConfig* config, const char* host, uint32_t deptid, char* out, size_t size)
{
    bool https = true;
    uint32_t port = 443;
    const char* address = "";
    if (config) {
        // HTTP is used only when it is on and HTTPS is off; with both off the link still says
        // https.
        https = config->httpsisen != 0 || config->httpisen == 0;
        port = https ? config->httpsport : config->httpport;
        address = https ? config->httpsaddr.CStr() : config->httpaddr.CStr();
    }
    char hostPart[300];
    if (BindsEveryAddress(address))
        snprintf(hostPart, sizeof hostPart, "%s", host ? host : "localhost");
    else if (strchr(address, ':') && address[0] != '[')
        snprintf(hostPart, sizeof hostPart, "[%s]", address);
    else
        snprintf(hostPart, sizeof hostPart, "%s", address);
    char portPart[16] = "";
    // The scheme's default port and values outside 1 to 65535 are left out: HTTPS on 8443 gives
    // ":8443", on 443 nothing.
    if (port >= 1 && port <= 65535 && port != (https ? 443u : 80u)) snprintf(portPart, sizeof portPart, ":%u", port);
    // Output is cut at the smaller of size and HV_REQUEST_LINK_SIZE.
    snprintf(out, size < HV_REQUEST_LINK_SIZE ? size : HV_REQUEST_LINK_SIZE, "%s://%s%s/?oid=%d&did=%u",
             https ? "https" : "http", hostPart, portPart, HV_REQUEST_FORM_PAGE_ID, deptid);
}
