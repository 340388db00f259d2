/*
 * hv_web_server.h - the service's web server: one civetweb context with its
 * listening ports, HTTPS certificate material, log callback and request handlers.
 *
 * The run sequence fills a WebServer (ports, certificate, key, chain, pass phrase,
 * log callback), starts it, registers the handlers for "/agent", "/api/v1" and "/"
 * and stops it at the end. Paths are limited to 390 bytes, the pass phrase to
 * 1,023. HTTPS material is loaded by our own code onto civetweb's TLS context so a
 * separate key file and an encrypted key work.
 */
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

#include "core/hv_log.h"

struct mg_context;
struct mg_connection;

enum {
    HV_WEB_PATH_LIMIT = 390,
    HV_WEB_PASSPHRASE_LIMIT = 1023
};

/* The callback gets the service log's levels (kLogNote, kLogWarn, kLogFail). */

typedef int (*WebLogCallback)(int level, const char* text);
/* A request handler: returns the HTTP status it answered with (non-zero = handled). */
typedef int (*WebRequestHandler)(struct mg_connection* conn, void* user);

struct WebHandlerEntry {
    std::string uri;
    WebRequestHandler handler;
    void* user;
};

struct WebServer {
    int ready = 0;
    int logEnabled = 0;
    WebLogCallback logCallback = nullptr;

    std::string listeningPorts; /* "80,443s" */
    int hasTlsPort = 0;
    char certificatePath[HV_WEB_PATH_LIMIT + 1] = {0};
    char keyFile[HV_WEB_PATH_LIMIT + 1] = {0};
    char chainFile[HV_WEB_PATH_LIMIT + 1] = {0};
    char certStoreSetting[HV_WEB_PATH_LIMIT + 1] = {0};
    char* keyPassphrase = nullptr; /* wiped before it is freed */
    size_t keyPassphraseLength = 0;

    std::vector<WebHandlerEntry> handlers;
    struct mg_context* context = nullptr;
    int libraryHeld = 0;

    /* Web-server log lines are limited to 10 a minute. */
    uint64_t logWindowStartMs = 0;
    unsigned logLinesInWindow = 0;
    unsigned logLinesSuppressed = 0;

    WebServer() = default;
    ~WebServer() { Release(); }
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    void Init();
    void Release();
    int AddListeningPort(const char* address, int port, int tls);
    int SetCertificatePath(const char* path);
    int SetKeyPassphrase(const char* text, int length);
    int Start();
    int Stop();
    void SetLogCallback(WebLogCallback callback);
    int RegisterHandler(const char* uriPrefix, WebRequestHandler handler, void* user);

    /* Writes one line through the log callback (rate-limited) when logging is on. */
    void Log(int level, const char* text);
};

/* Copies a path of at most 390 bytes into a settings field of 391 bytes; empty or
   none empties the field; a longer path empties it and returns 1. */
int CopyLimitedPath(char* field, const char* path);

/* Whether the web library reports TLS support after initialisation (1) or not (0). */
int WebServerTlsAvailable(void);
