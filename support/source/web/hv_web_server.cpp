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
#include <time.h>

#include <mutex>

namespace {

std::mutex g_libraryLock;
int g_libraryUsers = 0;
unsigned g_libraryFeatures = 0;

std::mutex g_logLock;

uint64_t MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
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

int LogMessage(const struct mg_connection* conn, const char* message)
{
    const struct mg_context* ctx = mg_get_context(conn);
    WebServer* server = ctx ? static_cast<WebServer*>(mg_get_user_data(ctx)) : nullptr;
    if (server) server->Log(kLogWarn, message);
    return 1; /* never civetweb's own error log */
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

void WebServer::Log(int level, const char* text)
{
    if (!logEnabled || !logCallback || !text) return;
    char suppressedLine[128] = {0};
    {
        std::lock_guard<std::mutex> guard(g_logLock);
        uint64_t now = MonotonicMs();
        if (logWindowStartMs == 0 || now - logWindowStartMs >= 60000) {
            if (logLinesSuppressed)
                snprintf(suppressedLine, sizeof suppressedLine,
                         "Web server: %u further log lines were suppressed in the last minute", logLinesSuppressed);
            logWindowStartMs = now;
            logLinesInWindow = 0;
            logLinesSuppressed = 0;
        }
        if (logLinesInWindow >= 10) {
            ++logLinesSuppressed;
            return;
        }
        ++logLinesInWindow;
    }
    if (suppressedLine[0]) logCallback(kLogWarn, suppressedLine);
    /* civetweb's messages may end in a line feed; the log adds its own. */
    char line[1024];
    snprintf(line, sizeof line, "Web server: %s", text);
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    logCallback(level, line);
}

int WebServer::Start()
{
    if (context) return 0;
    if (!ready || listeningPorts.empty()) return 1;
    if (hasTlsPort) {
        if (!WebServerTlsAvailable()) {
            CertificateFailure(this, "HTTPS certificate could not be loaded: %s (%s)",
                               "the web library has no TLS support", "libssl not loaded");
            return 1;
        }
        if (certStoreSetting[0]) {
            CertificateFailure(this, "HTTPS certificate could not be loaded: %s (%s)", "certificate store",
                               "the certificate store is not available in this build");
            return 1;
        }
        if (!certificatePath[0]) {
            CertificateFailure(this, "HTTPS certificate could not be loaded: %s (%s)", "certificate file",
                               "no certificate file is configured");
            return 1;
        }
    }

    struct mg_callbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.log_message = LogMessage;
    callbacks.init_ssl = LoadTlsMaterial;

    const char* options[] = {
        "listening_ports", listeningPorts.c_str(), "num_threads", "50", nullptr,
    };
    context = mg_start(&callbacks, this, options);
    if (!context) return 1;
    for (const WebHandlerEntry& h : handlers) mg_set_request_handler(context, h.uri.c_str(), h.handler, h.user);
    return 0;
}

int WebServer::Stop()
{
    if (!context) return 0;
    mg_stop(context); /* closes the listeners and joins the master thread */
    context = nullptr;
    return 0;
}

int WebServer::RegisterHandler(const char* uriPrefix, WebRequestHandler handler, void* user)
{
    handlers.push_back(WebHandlerEntry{uriPrefix ? uriPrefix : "", handler, user});
    if (context) mg_set_request_handler(context, uriPrefix, handler, user);
    return 0;
}
