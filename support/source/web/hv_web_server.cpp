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
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "web/hv_connection_gate.h"
#include "web/hv_connection_guard.h"
#include "web/hv_https_certificate.h"
#include "web/hv_request_body_reader.h"
#include "web/hv_request_host.h"
#include "web/hv_tls_failure.h"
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

/* The listening ports hold an entry ending in "s" (blanks at its end ignored). */
bool HasTlsPortEntry(const std::string& ports)
{
    size_t start = 0;
    while (start <= ports.size()) {
        size_t end = ports.find(',', start);
        if (end == std::string::npos) end = ports.size();
        size_t last = end;
        while (last > start && ports[last - 1] == ' ') --last;
        if (last > start && ports[last - 1] == 's') return true;
        start = end + 1;
    }
    return false;
}

/* The TLS session of the connection this worker serves: a worker serves one
   connection at a time, from its handshake to its close. */
thread_local SSL* t_workerTls = nullptr;

/* The gate follows a TLS connection's handshake (a connection whose
   handshake is done can be answered when the gate cuts it) and counts the
   records it receives (their heads are no part of a body's progress). */
void NoteTlsEvent(const SSL* ssl, int where, int)
{
    if (where & SSL_CB_HANDSHAKE_START) t_workerTls = const_cast<SSL*>(ssl);
    if (where & SSL_CB_HANDSHAKE_START) NoteHandshakeStart(SSL_get_fd(ssl));
    if (where & SSL_CB_HANDSHAKE_DONE) NoteHandshakeDone(SSL_get_fd(ssl));
}

void NoteTlsMessage(int writing, int, int type, const void*, size_t, SSL* ssl, void*)
{
    if (!writing && type == SSL3_RT_HEADER) NoteTlsRecord(SSL_get_fd(ssl));
}

/* civetweb's TLS-context callback: 1 = set up, -1 = the start fails. */
int SetupTlsContext(void* sslContext, void* user)
{
    WebServer* server = static_cast<WebServer*>(user);
    if (!server || !server->loadedCertificate) return -1;
    char error[HV_CERT_MESSAGE_BYTES];
    SSL_CTX* context = static_cast<SSL_CTX*>(sslContext);
    if (InstallCertificateInTlsContext(context, server->loadedCertificate, error) == 0) {
        SSL_CTX_set_info_callback(context, NoteTlsEvent);
        SSL_CTX_set_msg_callback(context, NoteTlsMessage);
        LogWebEvent(server, kLogNote, "HTTPS ready: TLS 1.2 or later, forward secrecy (ECDHE) preferred");
        return 1;
    }
    char line[1200];
    snprintf(line, sizeof line, "HTTPS could not be set up: %s", error);
    LogWebEvent(server, kLogFail, line);
    return -1;
}

/* A failed TLS handshake is told with the client's address and why. */
int ForwardWebLogThunk(const struct mg_connection* conn, const char* message)
{
    const struct mg_context* ctx = conn ? mg_get_context(conn) : nullptr;
    WebServer* server = ctx ? static_cast<WebServer*>(mg_get_user_data(ctx)) : nullptr;
    char line[512];
    if (conn && IsTlsHandshakeFailure(message)) {
        char address[64];
        int end = HandshakeEndOf(conn, address, sizeof address);
        int described = DescribeTlsHandshakeFailure(message, address, end, line, sizeof line);
        if (described == 0) return 1; /* the gate cut it, and its own line counts it */
        if (described == 1) message = line;
    }
    ForwardWebLog(server, message);
    return 1; /* never civetweb's own error log */
}

void NoteClosing(const struct mg_connection* conn)
{
    NoteConnectionClosing(conn);
    t_workerTls = nullptr;
}

/* civetweb's own error pages: none for a connection the gate cut before its
   head, which gets the 408 page instead as it closes. */
int AnswerWebError(struct mg_connection* conn, int, const char*)
{
    return AnswerCutBeforeHead(conn) ? 0 : 1;
}

/* A request that arrives between mg_start and the handlers' registration
   waits for the registration, which follows at once; one that still finds no
   handlers is told why, rather than given civetweb's 404 for a page that
   exists: a start still under way asks it to come back in a moment. Outside a
   start, handlers are gone only because the stop has begun (the listeners
   close right after), so that request is told the service is stopping. */
int AnswerWhileStarting(struct mg_connection* conn)
{
    const struct mg_context* ctx = conn ? mg_get_context(conn) : nullptr;
    WebServer* server = ctx ? static_cast<WebServer*>(mg_get_user_data(ctx)) : nullptr;
    if (!server || server->handlersReady.load(std::memory_order_acquire)) return 0;
    for (int waited = 0; waited < 10000 && server->startingUp.load(std::memory_order_acquire); waited++) usleep(1000);
    if (server->handlersReady.load(std::memory_order_acquire)) return 0;
    static const char kStarting[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
        "Cache-Control: no-store\r\nContent-Length: 29\r\nConnection: close\r\n\r\nThe service is starting up.\r\n";
    static const char kStopping[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Cache-Control: no-store\r\nContent-Length: 26\r\nConnection: close\r\n\r\nThe service is stopping.\r\n";
    if (server->startingUp.load(std::memory_order_acquire))
        mg_write(conn, kStarting, sizeof kStarting - 1);
    else
        mg_write(conn, kStopping, sizeof kStopping - 1);
    return 503;
}

/* The civetweb callbacks the connection gate follows: a request head read,
   then the request answered as it always was. */
int BeginRequest(struct mg_connection* conn)
{
    NoteRequestHead(conn);
    return AnswerWhileStarting(conn);
}

/* Every worker holds a connection and may open a file, and the gate holds
   the connections waiting for their first bytes; a soft limit below that
   (systemd's default is 1,024) is raised as far as the hard one allows. The
   limit in force afterwards (0 when unknown). */
long RaiseDescriptorLimit(int workers)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    rlim_t wanted = (rlim_t)workers * 2 + HV_WEB_GATE_WAITING + HV_WEB_OWN_DESCRIPTORS;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? (long)wanted : (long)limit.rlim_cur;
}

/* The gate's figures from the descriptors obtained: what is left after the
   process's own files and a connection and a file for every worker may wait
   at the gate (at least a few per worker's worth, at most the waiting bound),
   and an address's share (a quarter of the workers unless set) is never more
   than a 32nd of that (at least 4), so that a few dozen addresses holding
   all they may do not fill it: past that, every new connection pushes a
   waiting one out, and the pushed-out ones come back at once and crowd the
   listen queue ahead of everyone else. Long requests hold the workers but a
   reserve (HV_LONG_RESERVE_WORKERS, a quarter of fewer workers), and while
   workers are scarce one network an eighth of those. */
void ShareSettingsFor(const WebServer* server, long descriptors, ConnectionShareSettings* settings)
{
    long left = descriptors - HV_WEB_OWN_DESCRIPTORS - 2L * server->requestWorkers;
    long waiting = descriptors <= 0 ? (long)HV_WEB_GATE_WAITING : left;
    if (waiting > HV_WEB_GATE_WAITING) waiting = HV_WEB_GATE_WAITING;
    if (waiting < HV_WEB_GATE_WAITING_LEAST) waiting = HV_WEB_GATE_WAITING_LEAST;
    settings->waitingLimit = (int)waiting;
    int share = server->addressShare == 0 ? server->requestWorkers / 4 : server->addressShare;
    long room = waiting / HV_WEB_GATE_ADDRESSES < 4 ? 4 : waiting / HV_WEB_GATE_ADDRESSES;
    if (server->addressShare == 0 && share > room) share = (int)room;
    settings->perAddress = share < 0 ? 0 : (share == 0 ? 1 : share);
    settings->workers = server->requestWorkers;
    int reserve = server->requestWorkers / 4 < HV_LONG_RESERVE_WORKERS ? server->requestWorkers / 4
                                                                       : (int)HV_LONG_RESERVE_WORKERS;
    settings->longLimit = server->requestWorkers - (reserve < 1 ? 1 : reserve);
    settings->longShare = settings->longLimit / 8 < 2 ? 2 : settings->longLimit / 8;
    settings->headLimit = server->requestWorkers / 4 < 1 ? 1 : server->requestWorkers / 4;
}

/* The listening ports of the running context come under the connection
   gate, the per-address share and the request limits. */
void GuardPorts(WebServer* server, long descriptors)
{
    struct mg_server_port listening[16];
    int n = mg_get_server_ports(server->context, 16, listening);
    GuardedPort ports[16];
    for (int i = 0; i < n; ++i) ports[i] = GuardedPort{listening[i].port, listening[i].is_ssl};
    ConnectionShareSettings settings;
    ShareSettingsFor(server, descriptors, &settings);
    snprintf(settings.exemptAddress, sizeof settings.exemptAddress, "%s", server->trustedProxy);
    settings.arrivalMs = settings.settleMs = server->headTimeoutMs;
    settings.bodyGraceMs = server->bodyGraceMs;
    settings.bodyWindowMs = server->bodyWindowMs;
    settings.bodyFloorBytes = server->bodyFloorBytes;
    settings.bodyStallMs = server->bodyStallMs;
    if (GuardListeningPorts(server, ports, n > 0 ? n : 0, &settings) != 0) {
        LogWebEvent(server, kLogWarn, "web server: the connection gate could not be set up");
        return;
    }
    char line[320];
    snprintf(line, sizeof line,
             "web server: %ld file descriptors: up to %d connections wait at the connection gate, %d open "
             "connections per address%s; long requests hold at most %d of the %d workers, %d per network while "
             "workers are scarce",
             descriptors, settings.waitingLimit, settings.perAddress, settings.perAddress > 0 ? "" : " (no limit)",
             settings.longLimit, server->requestWorkers, settings.longShare);
    LogWebEvent(server, kLogNote, line);
}

/* Refusal before civetweb is asked to start, after the certificate line. */
void ReportNotStarted()
{
    printf("[web] mg_start not called: the HTTPS certificate could not be loaded (see the line above)\n");
    fflush(stdout);
}

}  // namespace

void SendTlsEnd(int fd)
{
    SSL* ssl = t_workerTls;
    if (!ssl || fd < 0 || SSL_get_fd(ssl) != fd || (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) return;
    /* Once: civetweb's own SSL_shutdown at its close then finds it sent. */
    if (SSL_shutdown(ssl) < 0) ERR_clear_error();
}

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
    int tlsFromMemory = httpsWanted && HasTlsPortEntry(listeningPorts);
    LoadedCertificate* loaded = nullptr;
    if (tlsFromMemory) {
        if (!WebServerTlsAvailable())
            LogWebEvent(this, kLogFail, "HTTPS certificate could not be loaded: the web library has no TLS support");
        else
            loaded = LoadHttpsCertificate(certificatePath, keyFile, chainFile, keyPassphrase, (int)keyPassphraseLength,
                                          certStoreSetting, this);
    }
    SetKeyPassphrase(nullptr, 0);
    if (tlsFromMemory && !loaded) {
        ReportNotStarted();
        return 1;
    }

    struct mg_callbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.log_message = ForwardWebLogThunk;
    callbacks.begin_request = BeginRequest;
    callbacks.connection_close = NoteClosing;
    callbacks.http_error = AnswerWebError;
    if (tlsFromMemory) callbacks.init_ssl = SetupTlsContext;

    /* Cross-origin answers stay off: the three CORS options are empty. Idle and
       slow clients are bounded by the connection gate and its request limits
       (hv_connection_gate.h, hv_worker_limits.h); civetweb's own time limit applies to a read or
       write that makes no progress at all, so a slow reader of a large answer
       is served as long as it keeps reading. Every answer closes its
       connection (the hand-written answers do not all keep a connection
       reusable), and should keep-alive be switched on, an idle kept
       connection would hold its worker at most 2 s. */
    if (options.empty()) {
        if (requestWorkers < 1) requestWorkers = 1;
        snprintf(optionNumbers[0], sizeof optionNumbers[0], "%d", requestWorkers);
        snprintf(optionNumbers[1], sizeof optionNumbers[1], "%d",
                 headTimeoutMs > HV_WEB_STALL_TIMEOUT_MS ? headTimeoutMs : (int)HV_WEB_STALL_TIMEOUT_MS);
        options = {"listening_ports",
                   listeningPorts.c_str(),
                   "access_control_allow_origin",
                   "",
                   "access_control_allow_methods",
                   "",
                   "access_control_allow_headers",
                   "",
                   "num_threads",
                   optionNumbers[0],
                   "request_timeout_ms",
                   optionNumbers[1],
                   "enable_keep_alive",
                   "no",
                   "keep_alive_timeout_ms",
                   "2000",
                   "listen_backlog",
                   "1024"};
        if (tlsFromMemory) {
            options.insert(options.end(), {"ssl_protocol_version", "4"});
        } else if (certificatePath[0]) {
            options.insert(options.end(), {"ssl_certificate", certificatePath, "ssl_protocol_version", "4",
                                           "ssl_cipher_list", "HIGH:!aNULL:!eNULL:!MD5:!RC4:!3DES:@STRENGTH"});
        }
        options.push_back(nullptr);
    }
    loadedCertificate = loaded;
    handlersReady.store(0, std::memory_order_release);
    long descriptors = RaiseDescriptorLimit(requestWorkers);
    startingUp.store(1, std::memory_order_release);
    context = mg_start(&callbacks, this, options.data());
    loadedCertificate = nullptr;
    /* Its DNS names name this server in the links of mails. */
    if (context && loaded) RememberServedCertificate(loaded->certificate);
    if (loaded) {
        FreeLoadedCertificate(loaded);
        free(loaded);
    }
    if (!context) {
        startingUp.store(0, std::memory_order_release);
        printf("[web] mg_start FAILED. listening_ports=\"%s\"%s%s%s\n", listeningPorts.c_str(),
               certificatePath[0] ? " ssl_certificate=\"" : "", certificatePath[0] ? certificatePath : "",
               certificatePath[0] ? "\"" : "");
        fflush(stdout);
        return 1;
    }
    GuardPorts(this, descriptors);
    for (WebHandlerEntry& h : handlers) mg_set_request_handler(context, h.uri.c_str(), HandleCivetwebRequest, &h);
    handlersReady.store(1, std::memory_order_release);
    startingUp.store(0, std::memory_order_release);
    return 0;
}

int WebServer::Stop()
{
    if (!context) return 0;
    handlersReady.store(0, std::memory_order_release);
    UnguardListeningPorts(this);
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
    BeginBodyReads();
    if (entry->callback) entry->callback(request, entry->user);
    int status = request->status;
    /* A body left unread (cut, or refused before it) is not civetweb's to
       read on and throw away for its request time-out: the gate drains it
       for a moment and closes the connection, and the worker is free now.
       A request its handler left alone (no answer, no read of its body) is
       civetweb's to answer with its own error page after this returns, which
       closes the connection without reading on: it must still find the real
       socket. */
    bool unread = (status != 0 || BodyReadsTried()) && !BodyReadToEnd(request->chunked ? -1 : request->contentLength);
    delete request;
    if (unread) LetGoAfterAnswer(conn);
    return status;
}
