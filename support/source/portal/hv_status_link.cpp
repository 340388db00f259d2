// hv_status_link.cpp - the status-check link of portal mails.
#include "portal/hv_status_link.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <ctype.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "core/hv_log.h"
#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"
#include "web/hv_web_request.h"

namespace {

std::atomic<int64_t> g_lastWarn{0};
constexpr int64_t kWarnInterval = 3600;
constexpr size_t kHostMax = 253;

bool IsHostNameText(const char* name, size_t n)
{
    if (n == 0 || n > kHostMax) return false;
    for (size_t i = 0; i < n; ++i)
        if (!isalnum((unsigned char)name[i]) && name[i] != '-' && name[i] != '.') return false;
    return true;
}

bool IsOwnAddress(const char* name)
{
    unsigned char probe[sizeof(struct in6_addr)];
    int family = inet_pton(AF_INET, name, probe) == 1 ? AF_INET : inet_pton(AF_INET6, name, probe) == 1 ? AF_INET6 : 0;
    if (family == 0) return false;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (struct ifaddrs* a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != family) continue;
        if (family == AF_INET)
            found = memcmp(&((struct sockaddr_in*)a->ifa_addr)->sin_addr, probe, sizeof(struct in_addr)) == 0;
        else
            found = memcmp(&((struct sockaddr_in6*)a->ifa_addr)->sin6_addr, probe, sizeof(struct in6_addr)) == 0;
    }
    freeifaddrs(list);
    return found;
}

bool IsListeningPort(WebRequest* request, long port)
{
    if (!request || !request->connection) return false;
    const struct mg_request_info* info = mg_get_request_info(request->connection);
    if (info && info->server_port == port) return true;
    struct mg_server_port ports[16];
    int n = mg_get_server_ports(mg_get_context(request->connection), 16, ports);
    for (int i = 0; i < n; ++i)
        if (ports[i].port == port) return true;
    return false;
}

void WarnNoBaseUrl()
{
    int64_t now = (int64_t)time(nullptr);
    int64_t last = g_lastWarn.load();
    if (last != 0 && now - last < kWarnInterval) return;
    if (!g_lastWarn.compare_exchange_strong(last, now)) return;
    const char* line =
        "Portal: a mailed link has no host because the request's Host header does not name this server - set "
        "wwwbaseurl";
    if (ServiceLog* log = GetInstalledServiceLog())
        log->Write(line, kLogWarn);
    else
        WriteLogSinkLine(line);
}

}  // namespace

int IsOwnServerHost(WebRequest* request, const char* host)
{
    if (!host || !*host || strlen(host) > kHostMax) return 0;
    char name[kHostMax + 1];
    const char* portText = nullptr;
    if (host[0] == '[') {
        const char* close = strchr(host, ']');
        if (!close || close - host - 1 > (long)kHostMax) return 0;
        snprintf(name, sizeof name, "%.*s", (int)(close - host - 1), host + 1);
        if (close[1] == ':')
            portText = close + 2;
        else if (close[1] != 0)
            return 0;
        if (!strchr(name, ':')) return 0;
    } else {
        const char* colon = strchr(host, ':');
        size_t n = colon ? (size_t)(colon - host) : strlen(host);
        if (!IsHostNameText(host, n)) return 0;
        snprintf(name, sizeof name, "%.*s", (int)n, host);
        if (colon) portText = colon + 1;
    }
    if (portText) {
        size_t digits = strlen(portText);
        if (digits == 0 || digits > 5 || strspn(portText, "0123456789") != digits) return 0;
        long port = atol(portText);
        if (port <= 0 || port > 65535 || !IsListeningPort(request, port)) return 0;
    } else if (!IsListeningPort(request, 80) && !IsListeningPort(request, 443)) {
        return 0;
    }
    if (strcasecmp(name, "localhost") == 0) return 1;
    char own[256] = {0};
    if (gethostname(own, sizeof own - 1) == 0 && own[0] && strcasecmp(name, own) == 0) return 1;
    return IsOwnAddress(name) ? 1 : 0;
}

void BuildPortalLink(WebRequest* request, const ServiceConfig* config, int pageId, TextBuffer* out)
{
    char link[1024];
    if (config && config->wwwbaseurl.Length() > 0) {
        snprintf(link, sizeof link, "%s/?oid=%d", config->wwwbaseurl.CStr(), pageId);
    } else {
        const char* host = request ? request->GetHeader("Host") : nullptr;
        if (!IsOwnServerHost(request, host)) {
            host = "";
            WarnNoBaseUrl();
        }
        snprintf(link, sizeof link, "%s://%s/?oid=%d", config && config->httpsisen ? "https" : "http", host, pageId);
    }
    out->Assign(link, (int32_t)strlen(link));
}

void ResetPortalLinkWarning(void)
{
    g_lastWarn.store(0);
}
