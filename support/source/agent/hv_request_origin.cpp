// hv_request_origin.cpp - the scheme of a workspace request and the cross-site test of a post.
#include "agent/hv_request_origin.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "core/hv_service_config.h"
#include "web/hv_request_host.h"
#include "web/hv_web_request.h"

namespace {

// "scheme://host[:port]" in lower case, the scheme's default port left out.
std::string NormalOrigin(const std::string& scheme, std::string hostAndPort)
{
    for (char& c : hostAndPort) c = (char)tolower((unsigned char)c);
    const std::string defaultPort = scheme == "https" ? ":443" : ":80";
    // An IPv6 literal keeps its brackets; only a port after them counts.
    size_t colon = hostAndPort.rfind(':');
    size_t bracket = hostAndPort.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
        hostAndPort.compare(colon, std::string::npos, defaultPort) == 0)
        hostAndPort.erase(colon);
    return scheme + "://" + hostAndPort;
}

}  // namespace

bool IsHttpsRequest(const WebRequest* request, const ServiceConfig* config)
{
    if (RequestCameOverTls(request)) return true;
    if (!config || config->webformproxy.Length() == 0) return false;
    const char* address = request->RemoteAddress();
    if (!address || strcmp(address, config->webformproxy.CStr()) != 0) return false;
    const char* proto = request->GetHeader("X-Forwarded-Proto");
    return proto && strcasecmp(proto, "https") == 0;
}

bool IsCrossSiteRequest(const WebRequest* request, bool https)
{
    const char* site = request->GetHeader("Sec-Fetch-Site");
    if (site) return strcasecmp(site, "same-origin") != 0;
    const char* origin = request->GetHeader("Origin");
    if (!origin) return false;
    const char* host = request->GetHeader("Host");
    if (!host || !*host) return true;
    std::string given = origin;
    size_t sep = given.find("://");
    if (sep == std::string::npos) return true;  // "null" and anything else that names no origin
    std::string scheme = given.substr(0, sep);
    for (char& c : scheme) c = (char)tolower((unsigned char)c);
    if (scheme != "http" && scheme != "https") return true;
    std::string rest = given.substr(sep + 3);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.empty() || rest.find('/') != std::string::npos) return true;
    return NormalOrigin(scheme, rest) != NormalOrigin(https ? "https" : "http", host);
}
