// hv_directory_bind.cpp - the LDAP bind: connect with a time limit, simple bind,
// a bounded wait for the answer, and the connection closed on every path.
#include "web/hv_directory_bind.h"

#include <arpa/inet.h>

#include <ldap.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core/hv_log.h"

namespace {

// Decides whether a typed name and password are right by sending them to an LDAP server as one
// simple bind. CheckDirectorySignIn refuses bad input first; BindDirectoryUser then checks host
// and port, prepares TLS if asked, connects, sends the bind and waits for the answer. Each attempt
// has its own handle, while the wait time, the warning flag and the TLS state are shared by the
// whole process, so they are atomic or held under g_tlsLock.
std::atomic<int> g_waitSeconds{HV_DIRECTORY_WAIT_SECONDS};
std::atomic<bool> g_plainWarned{false};
const char kSystemCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// Owns the handle, so every early return in BindDirectoryUser also closes the connection. A copy
// would unbind the same handle twice.
struct LdapHandle {
    LDAP* ld = nullptr;
    ~LdapHandle()
    {
        if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
};

std::mutex g_tlsLock;
bool g_tlsReady = false;
std::string g_tlsFile, g_tlsFolder;

// Reads a global option (null handle). The library hands out an allocated copy, which must go back
// through ldap_memfree; an unset option comes out as empty text.
std::string TakeOption(int option)
{
    char* value = nullptr;
    ldap_get_option(nullptr, option, &value);
    std::string text = value ? value : "";
    ldap_memfree(value);
    return text;
}

// The library's shared TLS context, made to verify the server against the
// library's CA settings (ldap.conf, LDAPTLS_CACERT) or the system CA bundle.
// It is made again only when those settings change: building a context reads
// the whole CA bundle, which would otherwise cost every sign-in.
void PrepareSharedTls()
{
    std::lock_guard<std::mutex> hold(g_tlsLock);
    std::string file = TakeOption(LDAP_OPT_X_TLS_CACERTFILE);
    const std::string folder = TakeOption(LDAP_OPT_X_TLS_CACERTDIR);
    if (file.empty() && folder.empty()) {
        file = kSystemCaBundle;
        // The next call reads this path back as the library's own setting, so it matches g_tlsFile
        // and the context is kept.
        ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, file.c_str());
    }
    if (g_tlsReady && file == g_tlsFile && folder == g_tlsFolder) return;
    // The directory password crosses the connection: only a verified server gets it.
    int demand = LDAP_OPT_X_TLS_DEMAND, fresh = 0;
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    // Must follow the options above, since the new context is built from them; 0 asks for a client
    // context.
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &fresh);
    g_tlsFile = file;
    g_tlsFolder = folder;
    g_tlsReady = true;
}

}  // namespace

bool IsDirectoryHostName(const char* host)
{
    if (!host || !*host) return false;
    size_t length = strlen(host);
    if (host[0] == '[') {
        // "[::]" is the shortest form at 4 characters; 47 leaves 45 inside, which fit the buffer
        // with the terminator.
        if (length < 4 || length > 47 || host[length - 1] != ']') return false;
        char inside[48];
        memcpy(inside, host + 1, length - 2);
        inside[length - 2] = 0;
        unsigned char address[16];
        return inet_pton(AF_INET6, inside, address) == 1;
    }
    if (length > 253) return false;
    for (const char* p = host; *p; ++p) {
        const unsigned char c = (unsigned char)*p;
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter && c != '-' && c != '.' && c != '_') return false;
    }
    return true;
}

void FormDirectoryLogonName(const char* account, const char* suffix, char* out, size_t size)
{
    if (!size) return;
    if (!account) account = "";
    if (strchr(account, '@') || !suffix || !*suffix)
        snprintf(out, size, "%s", account);
    else
        snprintf(out, size, "%s%s%s", account, suffix[0] == '@' ? "" : "@", suffix);
}

int CheckDirectorySignIn(const DirectoryBindSettings& settings, const char* logonName, const char* password,
                         const char** message)
{
    const size_t length = logonName ? strlen(logonName) : 0;
    bool badName = length == 0 || length > HV_DIRECTORY_MAX_LOGON_CHARS;
    // The unsigned cast keeps UTF-8 bytes from 0x80 up from counting as control characters.
    for (size_t i = 0; i < length && !badName; i++) badName = (unsigned char)logonName[i] < 0x20;
    if (!settings.host || !*settings.host) {
        *message = "no directory host configured";
        return 1;
    }
    if (badName) {
        *message = "invalid login name";
        return 1;
    }
    // A server may answer a simple bind that has a name but no password with success, as an
    // anonymous session, so an empty password must not get as far as the bind.
    if (!password || !*password) {
        *message = "empty password";
        return 1;
    }
    return BindDirectoryUser(settings, logonName, password, message);
}

void SetDirectoryWaitSeconds(int seconds)
{
    g_waitSeconds.store(seconds > 0 ? seconds : HV_DIRECTORY_WAIT_SECONDS);
}

int BindDirectoryUser(const DirectoryBindSettings& settings, const char* bindName, const char* password,
                      const char** message)
{
    *message = "authentication failed";
    int port = settings.port > 0 ? settings.port : (settings.useTls ? 636 : 389);
    if (!IsDirectoryHostName(settings.host) || port > 65535) {
        *message = "could not reach the directory";
        return 1;
    }
    // The exchange lets a single thread see false, so the warning is written at most once per
    // process.
    if (!settings.useTls && !g_plainWarned.exchange(true)) {
        ServiceLog* log = GetInstalledServiceLog();
        const char kWarn[] = "directory sign-in without TLS: directory passwords cross the network in clear";
        if (log) log->Write(kWarn, kLogWarn);
    }
    char uri[600];
    snprintf(uri, sizeof uri, "%s://%s:%d", settings.useTls ? "ldaps" : "ldap", settings.host, port);
    if (settings.useTls) PrepareSharedTls();
    LdapHandle handle;
    if (ldap_initialize(&handle.ld, uri) != LDAP_SUCCESS || !handle.ld) {
        *message = "could not reach the directory";
        return 1;
    }
    int version = LDAP_VERSION3;
    ldap_set_option(handle.ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // With referrals on, the library could go on to another server that the answer names.
    ldap_set_option(handle.ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    struct timeval limit = {g_waitSeconds.load(), 0};
    // Has to be set before ldap_connect, which opens the connection; ldap_initialize only prepares
    // the handle.
    ldap_set_option(handle.ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
    if (settings.useTls) {
        // The server name check reads the handle's own setting.
        int demand = LDAP_OPT_X_TLS_DEMAND;
        ldap_set_option(handle.ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    }
    if (ldap_connect(handle.ld) != LDAP_SUCCESS) {
        *message = settings.useTls ? "TLS connect failed (is the DC certificate trusted?)" : "connect failed";
        return 1;
    }
    struct berval credentials;
    credentials.bv_val = const_cast<char*>(password);
    credentials.bv_len = strlen(password);
    int messageId = 0;
    if (ldap_sasl_bind(handle.ld, bindName, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, &messageId) !=
        LDAP_SUCCESS)
        return 1;
    LDAPMessage* answer = nullptr;
    // The answer gets a full wait of its own, on top of the time spent connecting.
    struct timeval wait = {g_waitSeconds.load(), 0};
    int got = ldap_result(handle.ld, messageId, LDAP_MSG_ALL, &wait, &answer);
    if (got == 0) {
        ldap_abandon_ext(handle.ld, messageId, nullptr, nullptr);
        *message = "the directory did not answer the sign-in in time";
        return 1;
    }
    if (got < 0 || !answer) return 1;
    int code = -1;
    // The final 1 frees the answer. The return value tells whether the reply could be read, while
    // code holds the server's verdict; both must be success. Verdicts other than invalid
    // credentials keep the "authentication failed" text set at the start.
    int parsed = ldap_parse_result(handle.ld, answer, &code, nullptr, nullptr, nullptr, nullptr, 1);
    if (parsed != LDAP_SUCCESS) return 1;
    if (code == LDAP_SUCCESS) {
        *message = "";
        return 0;
    }
    if (code == LDAP_INVALID_CREDENTIALS) *message = "invalid credentials";
    return 1;
}
