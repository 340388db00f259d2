// hv_mail_stream.cpp - TCP and TLS transport of the mail sessions, given to the
// mail library as a stream driver of its own. Owning the socket keeps every
// time limit per session (the library's own limit is process-wide) and puts
// the certificate check in our hands: the library's TLS layer checks nothing
// unless asked, and a password must only go to a server that proved its name.
#include "mail/hv_mail_stream.h"

#include "mail/hv_etpan.h"
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "mail/hv_mail_errors.h"
#include "mail/hv_mail_warnings.h"

namespace {

// Serves one mail session's bytes over a non-blocking socket, in clear or through TLS.
// OpenMailStream fills this state, connects, optionally runs the handshake and hands it to the
// library behind g_driver, whose callbacks find it again through StateOf. A null ssl means clear
// text, so StartTlsOnMailStream switches a running session simply by setting it. Waiting for the
// socket goes through WaitFor, which keeps the time limit and records a time-out here. LowFree
// ends the state's life together with the stream.
struct StreamState {
    int fd = -1;
    SSL* ssl = nullptr;
    int timeoutMs = 15000;
    // Set by WaitFor and not cleared again, so it still tells a time-out from other failures after
    // the call that met it has returned.
    bool timedOut = false;
    bool aborted = false;
    // WaitFor writes through this pointer, so the target must outlive the stream. It also lets a
    // caller learn of a time-out when opening fails, since the state is deleted then.
    int* timedOutOut = nullptr;  // the caller's copy of timedOut
    std::string host;
    std::string protocolName;
};

// Monotonic time, so that setting the system clock neither stretches nor cuts a deadline. 2 s and
// 500000000 ns give 2500.
int64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the socket; false on time-out (marked) or error.
bool WaitFor(StreamState* st, short events, int64_t deadline)
{
    // The deadline is absolute and the rest is worked out anew each round, so signals that
    // interrupt poll cannot prolong the wait.
    for (;;) {
        int64_t left = deadline - NowMs();
        if (left <= 0) {
            st->timedOut = true;
            if (st->timedOutOut) *st->timedOutOut = 1;
            return false;
        }
        struct pollfd p = {st->fd, events, 0};
        int rc = poll(&p, 1, static_cast<int>(left));
        // An error or hang-up on the socket also counts as ready here. The caller's next read,
        // write or SO_ERROR check finds out which it was.
        if (rc > 0) return true;
        if (rc == 0) {
            st->timedOut = true;
            if (st->timedOutOut) *st->timedOutOut = 1;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

StreamState* StateOf(mailstream_low* low)
{
    return static_cast<StreamState*>(low->data);
}

// Returns the bytes got, 0 when the peer has ended the stream, or -1 on error, abort or time-out.
// One deadline covers the whole call, however often it has to wait.
ssize_t LowRead(mailstream_low* low, void* buf, size_t count)
{
    StreamState* st = StateOf(low);
    if (st->aborted) return -1;
    int64_t deadline = NowMs() + st->timeoutMs;
    for (;;) {
        if (st->ssl) {
            size_t got = 0;
            // SSL_get_error also looks at this thread's error queue, so an entry left by an
            // earlier call would make a plain "try again" look like a fatal error.
            ERR_clear_error();
            if (SSL_read_ex(st->ssl, buf, count, &got) == 1) return static_cast<ssize_t>(got);
            int err = SSL_get_error(st->ssl, 0);
            if (err == SSL_ERROR_ZERO_RETURN) return 0;
            // TLS may need to write in order to read, and the other way round, so the wait follows
            // what OpenSSL asks for and not the direction of the call. Any other error leaves ev
            // at 0 and ends the call.
            short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            if (!ev || !WaitFor(st, ev, deadline)) return -1;
        } else {
            ssize_t n = recv(st->fd, buf, count, 0);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (!WaitFor(st, POLLIN, deadline)) return -1;
        }
    }
}

// Writes everything or fails: the result is count or -1, and a part already sent before a failure
// is not reported. The deadline covers the whole buffer, not each piece.
ssize_t LowWrite(mailstream_low* low, const void* buf, size_t count)
{
    StreamState* st = StateOf(low);
    if (st->aborted) return -1;
    int64_t deadline = NowMs() + st->timeoutMs;
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < count) {
        if (st->ssl) {
            size_t wrote = 0;
            ERR_clear_error();
            // After a WANT result done is unchanged, so the retry passes the same pointer and
            // length, as OpenSSL requires by default for a repeated write.
            if (SSL_write_ex(st->ssl, p + done, count - done, &wrote) == 1) {
                done += wrote;
                continue;
            }
            int err = SSL_get_error(st->ssl, 0);
            short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            if (!ev || !WaitFor(st, ev, deadline)) return -1;
        } else {
            // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error here; without
            // it SIGPIPE could end the process.
            ssize_t n = send(st->fd, p + done, count - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (!WaitFor(st, POLLOUT, deadline)) return -1;
        }
    }
    return static_cast<ssize_t>(count);
}

// Resets ssl and fd after releasing them, so a second call, such as the one LowFree makes after an
// earlier close, does nothing.
int LowClose(mailstream_low* low)
{
    StreamState* st = StateOf(low);
    if (st->ssl) {
        SSL_free(st->ssl);
        st->ssl = nullptr;
    }
    if (st->fd >= 0) close(st->fd);
    st->fd = -1;
    return 0;
}

int LowGetFd(mailstream_low* low)
{
    return StateOf(low)->fd;
}

void LowFree(mailstream_low* low)
{
    LowClose(low);
    delete StateOf(low);
    free(low);
}

void LowCancel(mailstream_low*) {}

struct mailstream_cancel* LowGetCancel(mailstream_low*)
{
    return nullptr;
}

carray* LowCertificateChain(mailstream_low*)
{
    return nullptr;
}

int LowNoIdle(mailstream_low*)
{
    return -1;
}

// The entries are matched by position with the library's driver struct. The table's address also
// serves as a mark: the functions below that take a stream compare it before they treat the
// stream's data as a StreamState.
mailstream_low_driver g_driver = {LowRead,   LowWrite,  LowClose,     LowGetFd,
                                  LowFree,   LowCancel, LowGetCancel, LowCertificateChain,
                                  LowNoIdle, LowNoIdle, LowNoIdle};

// The client context: system CA store plus the optional extra CA file. Rebuilt
// when the extra file's name changes (tests point it at their own CA).
std::mutex g_ctxLock;
SSL_CTX* g_ctx = nullptr;
std::string g_ctxCaFile;

// Returns a counted reference that the caller must free. The cache keeps one of its own, so
// replacing g_ctx leaves sessions already running on the old context untouched.
SSL_CTX* ClientContext()
{
    const char* extra = getenv(HV_MAIL_CA_FILE_ENV);
    std::string want = extra ? extra : "";
    std::lock_guard<std::mutex> guard(g_ctxLock);
    if (g_ctx && want == g_ctxCaFile) {
        SSL_CTX_up_ref(g_ctx);
        return g_ctx;
    }
    // The new context is built completely before the cached one is released; if it cannot be
    // created, the old one stays in place.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx);
    // A missing or unreadable extra file only means fewer trusted roots.
    if (!want.empty()) SSL_CTX_load_verify_locations(ctx, want.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (g_ctx) SSL_CTX_free(g_ctx);
    g_ctx = ctx;
    g_ctxCaFile = want;
    SSL_CTX_up_ref(g_ctx);
    return g_ctx;
}

bool IsIpLiteral(const char* host)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// The key holds the host but not the reason or protocol, so different certificate failures of one
// host share a key.
void WarnCertificate(const StreamState* st, const char* reason)
{
    char key[400], line[700];
    snprintf(key, sizeof key, "cert|%s", st->host.c_str());
    snprintf(line, sizeof line,
             "Mail: the %s server %s did not prove its identity (%s) - not connected, no password was sent",
             st->protocolName.c_str(), st->host.c_str(), reason);
    WarnMailOnce(key, line);
}

// Works on a local SSL and stores it in st only after every check has passed. On failure st->ssl
// stays null and the socket stays open, still owned by st.
int HandshakeTls(StreamState* st)
{
    SSL_CTX* ctx = ClientContext();
    if (!ctx) return kMailErrNoMemory;
    SSL* ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);  // the SSL holds its own reference
    if (!ssl) return kMailErrNoMemory;
    bool ip = IsIpLiteral(st->host.c_str());
    // An IP literal is compared with the certificate's IP entries. A name is compared with its DNS
    // names and is also sent as SNI, which does not allow IP literals.
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), st->host.c_str())
                : SSL_set1_host(ssl, st->host.c_str()) && SSL_set_tlsext_host_name(ssl, st->host.c_str());
    if (!ok || SSL_set_fd(ssl, st->fd) != 1) {
        SSL_free(ssl);
        return kMailErrTls;
    }
    int64_t deadline = NowMs() + st->timeoutMs;
    for (;;) {
        ERR_clear_error();
        int rc = SSL_connect(ssl);
        if (rc == 1) break;
        int err = SSL_get_error(ssl, rc);
        short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (ev && WaitFor(st, ev, deadline)) continue;
        // Read before SSL_free, which destroys the result. A time-out is reported first; after
        // that a bad verify result separates a rejected certificate from other TLS failures.
        long verify = SSL_get_verify_result(ssl);
        SSL_free(ssl);
        if (st->timedOut) return kMailErrTimeout;
        if (verify != X509_V_OK) {
            WarnCertificate(st, X509_verify_cert_error_string(verify));
            return kMailErrCertificate;
        }
        return kMailErrTls;
    }
    // SSL_VERIFY_PEER fails the handshake on a bad chain or name; this is the
    // second lock on the same door.
    long verify = SSL_get_verify_result(ssl);
    // This call hands over a reference, so both paths below free it; X509_free accepts null.
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (verify != X509_V_OK || !peer) {
        WarnCertificate(st, peer ? X509_verify_cert_error_string(verify) : "no certificate");
        X509_free(peer);
        SSL_free(ssl);
        return kMailErrCertificate;
    }
    X509_free(peer);
    st->ssl = ssl;
    return kMailOk;
}

// Tries the resolved addresses in order until one connects, leaving the socket in st->fd. On
// failure st->fd is -1 again.
int ConnectSocket(StreamState* st, int port)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo* list = nullptr;
    if (getaddrinfo(st->host.c_str(), service, &hints, &list) != 0 || !list) return kMailErrConnect;
    int result = kMailErrConnect;
    // One budget shared by all addresses: with a 30 s limit, a first address refused after 2 s
    // leaves 28 s for the rest.
    int64_t deadline = NowMs() + st->timeoutMs;
    for (struct addrinfo* a = list; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        st->fd = fd;
        int rc = connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            if (WaitFor(st, POLLOUT, deadline)) {
                int soerr = 0;
                socklen_t len = sizeof soerr;
                // Writability only says that the attempt has ended; SO_ERROR tells whether it
                // succeeded.
                rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0 ? 0 : -1;
            } else {
                rc = -1;
            }
        }
        if (rc == 0) {
            // Commands go out in small writes (a message's final "." line is one);
            // waiting for the peer's delayed ACK would add 40 ms to each.
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            result = kMailOk;
            break;
        }
        close(fd);
        st->fd = -1;
        // The shared deadline has passed, so further addresses would have no time left.
        if (st->timedOut) {
            result = kMailErrTimeout;
            break;
        }
    }
    freeaddrinfo(list);
    return result;
}

}  // namespace

// Ownership moves in steps: until mailstream_low_new succeeds, st and its socket are released by
// hand; from then on freeing low releases them through LowFree. On success the caller owns the
// stream.
int OpenMailStream(const MailStreamTarget& target, bool tls, _mailstream** out)
{
    *out = nullptr;
    if (!target.host || !*target.host || target.port <= 0 || target.port > 65535) return kMailErrConnect;
    StreamState* st = new (std::nothrow) StreamState();
    if (!st) return kMailErrNoMemory;
    st->host = target.host;
    st->protocolName = target.protocolName ? target.protocolName : "mail";
    st->timedOutOut = target.timedOut;
    st->timeoutMs = (target.timeoutSeconds > 0 ? target.timeoutSeconds : 15) * 1000;
    int rc = ConnectSocket(st, target.port);
    if (rc == kMailOk && tls) rc = HandshakeTls(st);
    if (rc != kMailOk) {
        // A failed handshake has already freed its SSL, and a failed connect has already closed
        // its socket, so only an open descriptor remains to be closed.
        if (st->fd >= 0) close(st->fd);
        delete st;
        return rc;
    }
    mailstream_low* low = mailstream_low_new(st, &g_driver);
    if (!low) {
        if (st->ssl) SSL_free(st->ssl);
        close(st->fd);
        delete st;
        return kMailErrNoMemory;
    }
    mailstream* stream = mailstream_new(low, 8192);
    if (!stream) {
        mailstream_low_free(low);
        return kMailErrNoMemory;
    }
    *out = stream;
    return kMailOk;
}

// Upgrades the open connection in place, under the same stream object. A stream already on TLS
// returns kMailOk without a second handshake.
int StartTlsOnMailStream(_mailstream* stream)
{
    if (!stream) return kMailErrNotConnected;
    mailstream_low* low = mailstream_get_low(stream);
    if (!low || low->driver != &g_driver) return kMailErrTls;
    StreamState* st = StateOf(low);
    if (st->ssl) return kMailOk;
    return HandshakeTls(st);
}

void AbortMailStream(_mailstream* stream)
{
    mailstream_low* low = stream ? mailstream_get_low(stream) : nullptr;
    if (!low || low->driver != &g_driver) return;
    StreamState* st = StateOf(low);
    st->aborted = true;
    // Shuts down without closing: a pending wait on the socket wakes up, while the descriptor
    // number stays reserved until LowClose, so it cannot be reused for another file in between.
    if (st->fd >= 0) shutdown(st->fd, SHUT_RDWR);
}

// Tells a time-out from other failures, which the library sees alike as -1. A null stream or one
// with another driver gives false.
bool MailStreamTimedOut(_mailstream* stream)
{
    mailstream_low* low = stream ? mailstream_get_low(stream) : nullptr;
    return low && low->driver == &g_driver && StateOf(low)->timedOut;
}
