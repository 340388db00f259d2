/*
 * hv_web_server.h - the service's web server: one civetweb context with its
 * listening ports, HTTPS certificate material, log callback and request handlers.
 *
 * The run sequence fills a WebServer (ports, certificate, key, chain, pass phrase,
 * log callback), starts it, registers the handlers for "/agent", "/api/v1" and "/"
 * and stops it at the end. Paths are limited to 390 bytes, the pass phrase to
 * 1,023. With a TLS port the HTTPS certificate is loaded before civetweb starts
 * and installed in its TLS context, so any file form, a separate key file, an
 * encrypted key and the certificate store work.
 */
#pragma once

#include <atomic>
#include <list>
#include <stdint.h>
#include <string>
#include <vector>

#include "core/hv_log.h"
#include "web/hv_connection_limits.h"
#include "web/hv_web_event.h"

struct mg_context;
struct mg_connection;
struct LoadedCertificate;

enum {
    HV_WEB_PATH_LIMIT = 390,
    HV_WEB_PASSPHRASE_LIMIT = 1023,
    /* Request worker threads: five times civetweb's default. civetweb hands
       connections to its workers in turn, so each one soon has served some:
       a worker that has costs about 120 KB of resident memory (15 KB while it
       never has), 256 of them about 30 MB. */
    HV_WEB_REQUEST_WORKERS = 256,
    /* A new connection's request head (plain HTTP) or ClientHello (TLS) may
       pause at most this at the connection gate, before a worker takes it;
       after the hand-over, so may the rest of a TLS handshake and the head
       (HV_HEAD_BOUND_MS in all, each time). A pause is a time in which no
       byte comes from the client's address on any of its connections. */
    HV_WEB_HEAD_TIMEOUT_MS = 5000,
    /* civetweb's own limit on a read or write that makes no progress: an
       answer to a slow reader goes on as long as the reader takes some of it
       within this. */
    HV_WEB_STALL_TIMEOUT_MS = 30000,
    /* Connections that may wait at the gate for their first bytes: at most
       this, fewer when the descriptor limit leaves less, never fewer than
       the least. */
    HV_WEB_GATE_WAITING = 4096,
    HV_WEB_GATE_WAITING_LEAST = 64,
    /* Addresses that may hold their whole share at the gate at once. */
    HV_WEB_GATE_ADDRESSES = 32,
    /* Descriptors the process keeps for itself: database, logs, attachments, mail. */
    HV_WEB_OWN_DESCRIPTORS = 256
};

/* The callback gets the service log's levels (kLogNote, kLogWarn, kLogFail). */

struct WebRequest;

typedef int (*WebLogCallback)(int level, const char* text);
/* A path's callback: answers through the request's writers; its result is not used. */
typedef int (*WebPageCallback)(WebRequest* request, void* user);

/* One registered path; the web server gets the record as its handler's data. */
struct WebHandlerEntry {
    std::string uri;
    WebPageCallback callback;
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

    int httpsWanted = 0;
    LoadedCertificate* loadedCertificate = nullptr; /* only during a start */
    std::list<WebHandlerEntry> handlers;            /* stable addresses: the web server holds them */
    std::vector<const char*> options;               /* name, value, ..., none; built at start */
    char optionNumbers[2][16] = {{0}};              /* texts of the numeric options */
    /* Request workers, the head time limit (ms: the longest pause between a
       head's bytes; HV_HEAD_BOUND_MS bounds the whole head), and the open
       connections one client address may hold (0: a quarter of the workers,
       held to a 32nd of the connections the descriptor limit lets wait, at
       least 4; below 0: no limit). The trusted proxy (numeric address, may be
       empty) is never limited. The body limits (hv_connection_limits.h): the
       first bytes within the grace, then on average bodyFloorBytes a second
       over every bodyWindowMs, with no pause longer than bodyStallMs. */
    int requestWorkers = HV_WEB_REQUEST_WORKERS;
    int headTimeoutMs = HV_WEB_HEAD_TIMEOUT_MS;
    int addressShare = 0;
    int bodyGraceMs = HV_BODY_GRACE_MS;
    int bodyWindowMs = HV_BODY_WINDOW_MS;
    int bodyFloorBytes = HV_BODY_FLOOR_BYTES;
    int bodyStallMs = HV_BODY_STALL_MS;
    char trustedProxy[64] = {0};
    struct mg_context* context = nullptr;
    /* Set once every handler is registered: civetweb listens from mg_start on,
       and a request before then would get its own 404. startingUp is set from
       mg_start until the registration is done: a request in that moment waits
       for it instead of being turned away. */
    std::atomic<int> handlersReady{0};
    std::atomic<int> startingUp{0};
    int libraryHeld = 0;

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
    int RegisterHandler(const char* uriPrefix, WebPageCallback callback, void* user);
};

/* The web server's handler of every registered path: builds the WebRequest, calls
   the registration's callback, frees the request and returns the recorded status
   (0: the web server answers by itself). */
int HandleCivetwebRequest(struct mg_connection* conn, void* registration);

/* The web library's own messages: echoed to the console, and at most 10 a
   wall-clock minute written to the log, the rest counted and reported when the
   next minute begins. */
int ForwardWebLog(WebServer* server, const char* message);
/* The clock of that minute (seconds since 1970); none restores the real one. */
void SetWebLogClock(int64_t (*now)(void));

/* Copies a path of at most 390 bytes into a settings field of 391 bytes; empty or
   none empties the field; a longer path empties it and returns 1. */
int CopyLimitedPath(char* field, const char* path);

/* Whether the web library reports TLS support after initialisation (1) or not (0). */
int WebServerTlsAvailable(void);
