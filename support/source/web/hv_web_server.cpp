/*
 * hv_web_server.cpp - WebServer over civetweb: listening ports, HTTPS material
 * loaded onto civetweb's TLS context by our own init_ssl callback, handlers, log
 * lines through the service's callback, start and stop.
 */
#include "web/hv_web_server.h"

#include <civetweb.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "web/hv_web_request.h"

namespace {

std::mutex g_libraryLock;
int g_libraryUsers = 0;
unsigned g_libraryFeatures = 0;

/* The web library's messages per wall-clock minute, shared by every thread. */
constexpr int kWebLogLinesPerMinute = 10;
std::atomic<int64_t> g_logMinute{0};
std::atomic<long> g_logLines{0};
std::atomic<long> g_logSuppressed{0};
std::atomic<int64_t (*)(void)> g_logClock{nullptr};

int64_t WebLogNow()
{
    int64_t (*clock)(void) = g_logClock.load();
    return clock ? clock() : (int64_t)time(nullptr);
}

/* The newest OpenSSL error as text, or a fallback. */
void LastTlsError(char* out, size_t size, const char* fallback)
{
    unsigned long code = ERR_peek_last_error();
    if (code != 0)
        ERR_error_string_n(code, out, size);
    else
        snprintf(out, size, "%s", fallback);
    ERR_clear_error();
}

/* Certificate failures go to the log at FAIL (the run sequence watches the FAIL
   counter around the start) and to the console. */
void CertificateFailure(WebServer* server, const char* fmt, const char* what, const char* detail)
{
    char line[1024];
    snprintf(line, sizeof line, fmt, what, detail);
    printf("%s\n", line);
    fflush(stdout);
    if (server->logEnabled && server->logCallback) server->logCallback(kLogFail, line);
}

int PassphraseCallback(char* buf, int size, int rwflag, void* user)
{
    WebServer* server = static_cast<WebServer*>(user);
    if (!server || !server->keyPassphrase || size <= 0) return 0;
    size_t n = server->keyPassphraseLength;
    if (n > (size_t)size) return 0;
    memcpy(buf, server->keyPassphrase, n);
    return (int)n;
}

int LoadChainFile(SSL_CTX* ctx, const char* path)
{
    BIO* bio = BIO_new_file(path, "r");
    if (!bio) return -1;
    int added = 0, result = 0;
    for (;;) {
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (!cert) break;
        if (SSL_CTX_add1_chain_cert(ctx, cert) != 1) result = -1;
        X509_free(cert);
        ++added;
    }
    BIO_free(bio);
    if (added == 0) return -1;
    if (result == 0) ERR_clear_error(); /* the loop ends on a "no start line" error */
    return result;
}

/* civetweb's init_ssl callback: 1 = material loaded, -1 = the start fails. */
int LoadTlsMaterial(void* sslContext, void* user)
{
    WebServer* server = static_cast<WebServer*>(user);
    SSL_CTX* ctx = static_cast<SSL_CTX*>(sslContext);
    char detail[256];
    const char* fmt = "HTTPS certificate could not be loaded: %s (%s)";

    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_passwd_cb(ctx, PassphraseCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, server);

    int ok = 0;
    const char* keyPath = server->keyFile[0] ? server->keyFile : server->certificatePath;
    if (SSL_CTX_use_certificate_chain_file(ctx, server->certificatePath) != 1) {
        LastTlsError(detail, sizeof detail, "unreadable file");
        char what[512];
        snprintf(what, sizeof what, "certificate file %s", server->certificatePath);
        CertificateFailure(server, fmt, what, detail);
    } else if (SSL_CTX_use_PrivateKey_file(ctx, keyPath, SSL_FILETYPE_PEM) != 1) {
        LastTlsError(detail, sizeof detail, "no private key");
        char what[512];
        snprintf(what, sizeof what, "private key in %s", keyPath);
        CertificateFailure(server, fmt, what, detail);
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        LastTlsError(detail, sizeof detail, "key mismatch");
        CertificateFailure(server, fmt, "the private key does not match the certificate", detail);
    } else if (server->chainFile[0] && LoadChainFile(ctx, server->chainFile) != 0) {
        LastTlsError(detail, sizeof detail, "no certificate in the file");
        char what[512];
        snprintf(what, sizeof what, "intermediate certificates file %s", server->chainFile);
        CertificateFailure(server, fmt, what, detail);
    } else {
        ok = 1;
    }
    /* The pass phrase is wiped after the start; nothing may ask for it later. */
    SSL_CTX_set_default_passwd_cb(ctx, nullptr);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    return ok ? 1 : -1;
}

int ForwardWebLogThunk(const struct mg_connection* conn, const char* message)
{
    const struct mg_context* ctx = conn ? mg_get_context(conn) : nullptr;
    WebServer* server = ctx ? static_cast<WebServer*>(mg_get_user_data(ctx)) : nullptr;
    ForwardWebLog(server, message);
    return 1; /* never civetweb's own error log */
}

/* Refusal before civetweb is asked to start, after the certificate line. */
void ReportNotStarted()
{
    printf("[web] mg_start not called: the HTTPS certificate could not be loaded (see the line above)\n");
    fflush(stdout);
}

}  // namespace

int CopyLimitedPath(char* field, const char* path)
{
    if (!path || !path[0]) {
        field[0] = 0;
        return 0;
    }
    size_t n = strlen(path);
    if (n > HV_WEB_PATH_LIMIT) {
        field[0] = 0;
        return 1;
    }
    memcpy(field, path, n + 1);
    return 0;
}

int WebServerTlsAvailable(void)
{
    std::lock_guard<std::mutex> guard(g_libraryLock);
    return (g_libraryFeatures & MG_FEATURES_TLS) ? 1 : 0;
}

void WebServer::Init()
{
    listeningPorts.clear();
    hasTlsPort = 0;
    certificatePath[0] = keyFile[0] = chainFile[0] = certStoreSetting[0] = 0;
    handlers.clear();
    ready = 1;
    if (!libraryHeld) {
        std::lock_guard<std::mutex> guard(g_libraryLock);
        if (g_libraryUsers++ == 0) g_libraryFeatures = mg_init_library(MG_FEATURES_TLS);
        libraryHeld = 1;
    }
}

void WebServer::Release()
{
    Stop();
    if (keyPassphrase) {
        OPENSSL_cleanse(keyPassphrase, keyPassphraseLength);
        free(keyPassphrase);
        keyPassphrase = nullptr;
        keyPassphraseLength = 0;
    }
    handlers.clear();
    listeningPorts.clear();
    if (libraryHeld) {
        std::lock_guard<std::mutex> guard(g_libraryLock);
        if (--g_libraryUsers == 0) {
            mg_exit_library();
            g_libraryFeatures = 0;
        }
        libraryHeld = 0;
    }
    ready = 0;
}

int WebServer::AddListeningPort(const char* address, int port, int tls)
{
    (void)address; /* ports are bound on every address */
    char item[24];
    snprintf(item, sizeof item, tls ? "%ds" : "%d", port);
    if (!listeningPorts.empty()) listeningPorts += ",";
    listeningPorts += item;
    if (tls) hasTlsPort = 1;
    return 0;
}

int WebServer::SetCertificatePath(const char* path)
{
    if (!path || !path[0]) return 0;
    size_t n = strlen(path);
    if (n > HV_WEB_PATH_LIMIT) return 1;
    memcpy(certificatePath, path, n + 1);
    return 0;
}

int WebServer::SetKeyPassphrase(const char* text, int length)
{
    if (keyPassphrase) {
        OPENSSL_cleanse(keyPassphrase, keyPassphraseLength);
        free(keyPassphrase);
        keyPassphrase = nullptr;
        keyPassphraseLength = 0;
    }
    if (!text) return 0;
    size_t n = length < 0 ? strlen(text) : (size_t)length;
    if (n > HV_WEB_PASSPHRASE_LIMIT) return 1;
    if (n == 0) return 0;
    keyPassphrase = static_cast<char*>(malloc(n + 1));
    if (!keyPassphrase) return 1;
    memcpy(keyPassphrase, text, n);
    keyPassphrase[n] = 0;
    keyPassphraseLength = n;
    return 0;
}

void WebServer::SetLogCallback(WebLogCallback callback)
{
    logCallback = callback;
}

int WebServer::Start()
{
    if (context) return 0;
    if (!ready || listeningPorts.empty()) return 1;
    if (hasTlsPort) {
        if (!WebServerTlsAvailable()) {
            CertificateFailure(this, "HTTPS certificate could not be loaded: %s (%s)",
                               "the web library has no TLS support", "libssl not loaded");
            ReportNotStarted();
            return 1;
        }
        if (certStoreSetting[0]) {
            CertificateFailure(this, "HTTPS certificate could not be loaded: %s (%s)", "certificate store",
                               "the certificate store is not available in this build");
            ReportNotStarted();
            return 1;
        }
        if (!certificatePath[0]) {
            CertificateFailure(this, "HTTPS certificate could not be loaded: %s (%s)", "certificate file",
                               "no certificate file is configured");
            ReportNotStarted();
            return 1;
        }
    }

    struct mg_callbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.log_message = ForwardWebLogThunk;
    callbacks.init_ssl = LoadTlsMaterial;

    /* Cross-origin answers stay off: the three CORS options are empty. */
    if (options.empty()) {
        options = {"listening_ports",
                   listeningPorts.c_str(),
                   "access_control_allow_origin",
                   "",
                   "access_control_allow_methods",
                   "",
                   "access_control_allow_headers",
                   ""};
        if (hasTlsPort) {
            options.insert(options.end(), {"ssl_protocol_version", "4"});
        } else if (httpsWanted && certificatePath[0]) {
            options.insert(options.end(), {"ssl_certificate", certificatePath, "ssl_protocol_version", "4",
                                           "ssl_cipher_list", "HIGH:!aNULL:!eNULL:!MD5:!RC4:!3DES:@STRENGTH"});
        }
        options.push_back(nullptr);
    }
    context = mg_start(&callbacks, this, options.data());
    if (!context) {
        printf("[web] mg_start FAILED. listening_ports=\"%s\"%s%s%s\n", listeningPorts.c_str(),
               certificatePath[0] ? " ssl_certificate=\"" : "", certificatePath[0] ? certificatePath : "",
               certificatePath[0] ? "\"" : "");
        fflush(stdout);
        return 1;
    }
    for (WebHandlerEntry& h : handlers) mg_set_request_handler(context, h.uri.c_str(), HandleCivetwebRequest, &h);
    return 0;
}

int WebServer::Stop()
{
    if (!context) return 0;
    mg_stop(context); /* closes the listeners and joins the master thread */
    context = nullptr;
    options.clear();
    return 0;
}

int WebServer::RegisterHandler(const char* uriPrefix, WebPageCallback callback, void* user)
{
    handlers.push_back(WebHandlerEntry{uriPrefix ? uriPrefix : "", callback, user});
    WebHandlerEntry& entry = handlers.back();
    if (context) mg_set_request_handler(context, entry.uri.c_str(), HandleCivetwebRequest, &entry);
    return 0;
}

int LogWebEvent(WebServer* server, int level, const char* text)
{
    printf("[web] %s\n", text ? text : "");
    fflush(stdout);
    if (!server || !server->logCallback || !text) return 0;
    return server->logCallback(level, text);
}

void SetWebLogClock(int64_t (*now)(void))
{
    g_logClock.store(now);
}

int ForwardWebLog(WebServer* server, const char* message)
{
    printf("[web] civetweb: %s\n", message ? message : "(null)");
    fflush(stdout);
    if (!server || !message || !server->logCallback) return 1;

    int64_t minute = WebLogNow() / 60;
    int64_t seen = g_logMinute.load();
    if (minute != seen && g_logMinute.compare_exchange_strong(seen, minute)) {
        g_logLines.store(0);
        long suppressed = g_logSuppressed.exchange(0);
        if (suppressed > 0) {
            char line[160];
            snprintf(line, sizeof line,
                     "web server: %ld further message(s) were not written to this log (at most %d per minute)",
                     suppressed, kWebLogLinesPerMinute);
            server->logCallback(kLogWarn, line);
        }
    }
    if (g_logLines.fetch_add(1) >= kWebLogLinesPerMinute) {
        g_logSuppressed.fetch_add(1);
        return 1;
    }
    /* Control bytes become blanks; trailing blanks (a final line feed) go. */
    char line[12 + 1087 + 1];
    size_t n = 12;
    memcpy(line, "web server: ", n);
    for (const char* p = message; *p && n < sizeof line - 1; ++p) {
        unsigned char c = (unsigned char)*p;
        line[n++] = (c < 0x20 || c == 0x7f) ? ' ' : (char)c;
    }
    while (n > 12 && line[n - 1] == ' ') --n;
    line[n] = 0;
    server->logCallback(kLogWarn, line);
    return 1;
}

int HandleCivetwebRequest(struct mg_connection* conn, void* registration)
{
    const WebHandlerEntry* entry = static_cast<const WebHandlerEntry*>(registration);
    const struct mg_request_info* info = mg_get_request_info(conn);
    if (!entry || !info) return 0;
    WebRequest* request = new WebRequest();
    request->connection = conn;
    if (info->request_uri && strlen(info->request_uri) < HV_WEB_TEXT_LIMIT) strcpy(request->path, info->request_uri);
    request->localUriRaw = info->local_uri_raw;
    request->localUri = info->local_uri;
    const char* method = info->request_method ? info->request_method : "";
    request->method = strcasecmp(method, "GET") == 0    ? HV_WEB_METHOD_GET
                      : strcasecmp(method, "POST") == 0 ? HV_WEB_METHOD_POST
                                                        : 0;
    request->contentLength = info->content_length > 0 ? info->content_length : 0;
    const char* encoding = mg_get_header(conn, "Transfer-Encoding");
    request->chunked = info->content_length < 0 && encoding && strcasecmp(encoding, "chunked") == 0;
    request->headerCount = info->num_headers;
    request->SetQuery(info->query_string);
    if (entry->callback) entry->callback(request, entry->user);
    int status = request->status;
    delete request;
    return status;
}
