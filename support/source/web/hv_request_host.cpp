// hv_request_host.cpp - the one rule for trusting a request's Host header.
#include "web/hv_request_host.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core/hv_log.h"
#include "core/hv_service_config.h"
#include "web/hv_web_request.h"

namespace {

// Decides whether the host a client named belongs to this server, and builds from it the start of
// links that go into mails. HostNamesThisServer splits off and checks the port, then tries the
// name against local addresses, configuration, the machine's name and the served certificate.
// MailedLinkOrigin relies on that verdict before it writes scheme, name and port. The served
// certificate is shared state under g_certificateLock, replaced through RememberServedCertificate,
// while the mail warning keeps its last time in an atomic.
std::mutex g_certificateLock;
X509* g_servedCertificate = nullptr;
std::atomic<int64_t> g_lastWarning{0};
constexpr int64_t kWarningInterval = 3600;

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

// An address of one of this machine's interfaces.
bool IsOwnAddress(const std::string& name)
{
    unsigned char probe[sizeof(struct in6_addr)];
    // inet_pton leaves the address as network-order bytes, so the memcmp below finds an IPv6
    // address however it was spelled.
    int family = inet_pton(AF_INET, name.c_str(), probe) == 1    ? AF_INET
                 : inet_pton(AF_INET6, name.c_str(), probe) == 1 ? AF_INET6
                                                                 : 0;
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

bool IsMachineName(const std::string& name)
{
    char own[256] = {0};
    return gethostname(own, sizeof own - 1) == 0 && own[0] && strcasecmp(name.c_str(), own) == 0;
}

bool IsServedCertificateName(const std::string& name)
{
    X509* certificate = nullptr;
    {
        // Taking a reference under the lock lets the name check run outside it, even while
        // RememberServedCertificate swaps and frees the old certificate.
        std::lock_guard<std::mutex> hold(g_certificateLock);
        if (g_servedCertificate && X509_up_ref(g_servedCertificate) == 1) certificate = g_servedCertificate;
    }
    if (!certificate) return false;
    // A wildcard covers one whole label at the left, as browsers match it.
    bool named =
        X509_check_host(certificate, name.c_str(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
    X509_free(certificate);
    return named;
}

}  // namespace

int HostNamesThisServer(const ServiceConfig* config, const char* host)
{
    if (!config || !host || !*host || strlen(host) > 253) return 0;
    std::string name = host, port;
    bool bracketed = name[0] == '[';
    // An IPv6 literal has colons of its own, so its port is looked for after the closing bracket:
    // [::1]:8443 splits into [::1] and 8443.
    size_t colon = bracketed ? name.find("]:") : name.rfind(':');
    if (bracketed && name.back() != ']' && colon == std::string::npos) return 0;
    if (colon != std::string::npos) {
        port = name.substr(colon + (bracketed ? 2 : 1));
        name = name.substr(0, colon + (bracketed ? 1 : 0));
        // At most five digits reach strtoul, so the number cannot overflow; signs and blanks,
        // which strtoul would take, are refused here.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return 0;
        unsigned long p = strtoul(port.c_str(), nullptr, 10);
        // A port counts only while its listener is enabled: with HTTPS off, httpsport is not
        // compared.
        if (!((config->httpisen && p == config->httpport) || (config->httpsisen && p == config->httpsport))) return 0;
    }
    if (bracketed) {
        std::string literal = name.substr(1, name.size() - 2);
        return literal.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos && IsOwnAddress(literal);
    }
    if (name.empty() ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") != std::string::npos)
        return 0;
    if (strcasecmp(name.c_str(), "localhost") == 0 || IsLoopbackLiteral(name) || IsOwnAddress(name)) return 1;
    const TextBuffer* configured[] = {&config->httpaddr, &config->httpsaddr};
    for (const TextBuffer* t : configured)
        if (t->Length() > 0 && strcasecmp(t->CStr(), name.c_str()) == 0) return 1;
    std::string base = BaseUrlHost(config->wwwbaseurl);
    if (!base.empty() && strcasecmp(base.c_str(), name.c_str()) == 0) return 1;
    return IsMachineName(name) || IsServedCertificateName(name) ? 1 : 0;
}

int MailedLinkOrigin(const ServiceConfig* config, const char* host, bool overTls, char* out, size_t size)
{
    if (!out || size == 0) return 0;
    out[0] = 0;
    if (!config || !host) return 0;
    std::string name = host, port;
    size_t colon = name.empty() ? std::string::npos : name[0] == '[' ? name.find("]:") : name.rfind(':');
    if (colon != std::string::npos) {
        port = name.substr(colon + (name[0] == '[' ? 2 : 1));
        name.erase(colon + (name[0] == '[' ? 1 : 0));
    }
    bool tls = overTls && config->httpsisen;
    // Over TLS, 443 is the port a front forwards from: it names this server.
    bool frontPort = tls && port == "443";
    // With HTTPS on port 8443, desk:443 would fail the port check, so only desk is checked and
    // later written without a port.
    if (!HostNamesThisServer(config, frontPort ? name.c_str() : host)) return 0;
    int n;
    if (!config->httpsisen) {
        n = snprintf(out, size, "http://%s", host);
    } else if (tls) {
        // The Host check also accepts the HTTP port, which would point an https link at the wrong
        // listener.
        if (!port.empty() && !frontPort && strtoul(port.c_str(), nullptr, 10) != config->httpsport) return 0;
        if (port.empty() || frontPort || config->httpsport == 443)
            n = snprintf(out, size, "https://%s", name.c_str());
        else
            n = snprintf(out, size, "https://%s:%s", name.c_str(), port.c_str());
    } else if (config->httpsport == 443) {
        n = snprintf(out, size, "https://%s", name.c_str());
    } else {
        // The client's port belongs to HTTP here: desk:8080 with HTTPS on 8443 yields desk:8443
        // under https.
        n = snprintf(out, size, "https://%s:%u", name.c_str(), (unsigned)config->httpsport);
    }
    // snprintf returns the length it needed, so a result of size or more means the text was cut,
    // and a cut link must not be mailed.
    if (n < 0 || (size_t)n >= size) {
        out[0] = 0;
        return 0;
    }
    return 1;
}

bool RequestCameOverTls(const WebRequest* request)
{
    const struct mg_request_info* info =
        request && request->connection ? mg_get_request_info(request->connection) : nullptr;
    return info && info->is_ssl;
}

void RememberServedCertificate(X509* certificate)
{
    // The extra reference belongs to this module, so the caller still owns and frees the one it
    // passed.
    if (certificate && X509_up_ref(certificate) != 1) certificate = nullptr;
    X509* old;
    {
        std::lock_guard<std::mutex> hold(g_certificateLock);
        old = g_servedCertificate;
        g_servedCertificate = certificate;
    }
    X509_free(old);
}

void WarnMailedLinkWithoutHost(void)
{
    int64_t now = (int64_t)time(nullptr);
    int64_t last = g_lastWarning.load();
    if (last != 0 && now - last < kWarningInterval) return;
    // When several threads read the same old time, the exchange lets one of them through and the
    // others return without a line.
    if (!g_lastWarning.compare_exchange_strong(last, now)) return;
    const char* line =
        "Mail: a link was left out because the request's Host header does not name this server (nor one of its "
        "certificate's names) - set wwwbaseurl to the portal's public address";
    if (ServiceLog* log = GetInstalledServiceLog())
        log->Write(line, kLogWarn);
    else
        WriteLogSinkLine(line);
}

void ResetMailedLinkWarning(void)
{
    g_lastWarning.store(0);
}
