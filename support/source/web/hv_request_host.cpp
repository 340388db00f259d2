// hv_request_host.cpp - the one rule for trusting a request's Host header.
#include "web/hv_request_host.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "core/hv_service_config.h"

namespace {

bool IsLoopbackLiteral(const std::string& name)
{
    if (name.compare(0, 4, "127.") != 0) return false;
    int dots = 0;
    for (char c : name) {
        if (c == '.')
            dots++;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

std::string BaseUrlHost(const TextBuffer& url)
{
    std::string s = url.Length() > 0 ? url.CStr() : "";
    size_t at = s.find("://");
    if (at == std::string::npos) return "";
    s = s.substr(at + 3);
    size_t end = s.find_first_of(":/");
    return s.substr(0, end);
}

}  // namespace

int HostNamesThisServer(const ServiceConfig* config, const char* host)
{
    if (!config || !host || !*host || strlen(host) > 253) return 0;
    std::string name = host, port;
    size_t colon = name.rfind(':');
    if (colon != std::string::npos) {
        port = name.substr(colon + 1);
        name = name.substr(0, colon);
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return 0;
        unsigned long p = strtoul(port.c_str(), nullptr, 10);
        if (!((config->httpisen && p == config->httpport) || (config->httpsisen && p == config->httpsport))) return 0;
    }
    if (name.empty() ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") != std::string::npos)
        return 0;
    if (strcasecmp(name.c_str(), "localhost") == 0 || IsLoopbackLiteral(name)) return 1;
    const TextBuffer* configured[] = {&config->httpaddr, &config->httpsaddr};
    for (const TextBuffer* t : configured)
        if (t->Length() > 0 && strcasecmp(t->CStr(), name.c_str()) == 0) return 1;
    std::string base = BaseUrlHost(config->wwwbaseurl);
    return !base.empty() && strcasecmp(base.c_str(), name.c_str()) == 0 ? 1 : 0;
}
