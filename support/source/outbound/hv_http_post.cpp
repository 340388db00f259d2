// hv_http_post.cpp - ExchangeHttpOnce and PostHttpOnce over libcurl. libcurl
// is told exactly what to send: the request target is the given path, the
// header list is ours in our order (its own Accept and Expect lines removed),
// no redirects, no proxy from the environment, http and https only. The time
// limits are watched by the progress callback: the head within the limit once
// connected, the body within the limit once the head came. The transfer runs
// in short polls so that an abort request is seen within about 100 ms.
#include "outbound/hv_http_post.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "core/hv_text_buffer.h"
#include "outbound/hv_http_exchange.h"
#include "outbound/hv_outbound_route.h"
#include "outbound/hv_outbound_tls.h"
#include "outbound/hv_outbound_trust.h"

namespace {

// Sends one HTTP request through a libcurl multi handle and sorts the outcome into answered, late,
// aborted or connect failure. PostHttpOnce splits the URL, builds the head lines and calls
// ExchangeHttpOnce, which drives the transfer on the calling thread. The callbacks share one
// PostState: OnPrereq and OnHeader stamp the times from which OnProgress measures the limits, and
// OnBody collects the answer. A callback that stops a transfer makes libcurl report an error, so
// the result is decided from the PostState flags together with the CURLcode.
constexpr long kReadPiece = 4096;
constexpr long kPollMs = 100;
// Governs TLS 1.2 only, since OpenSSL configures the TLS 1.3 suites separately.
const char kCipherList[] = "HIGH:!aNULL:!eNULL:!MD5:!RC4:!3DES:@STRENGTH";

// Monotonic, so a change of the system clock neither cuts a time limit short nor stretches it.
int64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool HostByteAllowed(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

void SetError(TextBuffer* error, const char* text)
{
    if (error) error->Assign(text, static_cast<int32_t>(strlen(text)));
}

// Lives on the stack of ExchangeHttpOnce. The callbacks run inside curl_multi_perform on that same
// thread, so the fields need no lock.
struct PostState {
    int64_t connectedAt = 0;  // 0 until the connection stands
    int64_t headAt = 0;       // 0 until the final head came
    int32_t limitMs = 0;
    int32_t answerLimit = 0;
    int64_t bodyBytes = 0;
    int32_t status = 0;
    bool headTimedOut = false;
    bool stoppedOnPurpose = false;  // the body was not wanted, or is long enough, or took too long
    bool wantBody = false;
    bool cutExactly = false;
    bool bodyLate = false;  // the body took longer than the limit
    bool aborted = false;
    int (*abortCheck)(void) = nullptr;
    TextBuffer* answer = nullptr;
    bool tlsEmptyStore = false;
    const char* host = nullptr;
};

// libcurl calls this once the connection, TLS handshake included, is ready and before the request
// goes out. Name lookup and handshake therefore count against the connect limit, not the head
// limit.
int OnPrereq(void* user, char*, char*, int, int)
{
    static_cast<PostState*>(user)->connectedAt = NowMs();
    return CURL_PREREQFUNC_OK;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    PostState* st = static_cast<PostState*>(user);
    size_t n = size * count;
    // Each head starts with a status line, so the status is set anew each time: a 100 followed by
    // "HTTP/1.1 404 Not Found" ends as 404.
    if (n >= 5 && memcmp(data, "HTTP/", 5) == 0) {
        const char* sp = static_cast<const char*>(memchr(data, ' ', n));
        st->status = 0;
        if (sp) {
            int code = 0;
            for (const char* p = sp + 1; p < data + n && *p >= '0' && *p <= '9'; p++) code = code * 10 + (*p - '0');
            st->status = code;
        }
        return n;
    }
    // The blank line ends a head; an interim (1xx) head is followed by another.
    bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
    // After an interim head the status is below 200, so headAt stays 0 and the head limit keeps
    // running until the final head.
    if (blank && st->status >= 200) {
        st->headAt = NowMs();
        if (!st->wantBody) {
            st->stoppedOnPurpose = true;
            // Returning less than n makes libcurl end the transfer with a write error;
            // stoppedOnPurpose lets ExchangeHttpOnce still count it as answered.
            return 0;
        }
    }
    return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user)
{
    PostState* st = static_cast<PostState*>(user);
    size_t n = size * count;
    if (st->headAt == 0) st->headAt = NowMs();
    if (st->answer) {
        // A piece counts whole but is kept as text, up to its first NUL.
        size_t keep = n;
        // With a limit of 10,000 and 8,192 bytes counted, a piece of 4,096 is kept to 1,808. The
        // difference stays above zero because the transfer stops as soon as bodyBytes reaches the
        // limit.
        if (st->cutExactly && st->bodyBytes + static_cast<int64_t>(keep) > st->answerLimit)
            keep = static_cast<size_t>(st->answerLimit - st->bodyBytes);
        const char* nul = static_cast<const char*>(memchr(data, 0, keep));
        st->answer->Append(data, static_cast<int32_t>(nul ? nul - data : keep));
    }
    st->bodyBytes += static_cast<int64_t>(n);
    // Without cutExactly the last piece was appended whole: a limit of 10,000 met by pieces of
    // 4,096 stops after the third, at 12,288 bytes.
    if (st->bodyBytes >= st->answerLimit) {
        st->stoppedOnPurpose = true;
        return 0;
    }
    return n;
}

// A non-zero return ends the transfer, and the flag set before it tells ExchangeHttpOnce why.
// While both times are 0 the connection is still being made and libcurl's connect timeout applies
// instead.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    PostState* st = static_cast<PostState*>(user);
    if (st->abortCheck && st->abortCheck()) {
        st->aborted = true;
        return 1;
    }
    int64_t now = NowMs();
    // The two limits run one after the other: with 20,000 ms, a head that comes 19 s after the
    // connection still leaves the body 20 s.
    if (st->headAt != 0) {
        // The body has the same time again: a trickling peer does not hold the thread.
        if (now - st->headAt > st->limitMs) {
            st->stoppedOnPurpose = true;
            st->bodyLate = true;
            return 1;
        }
    } else if (st->connectedAt != 0 && now - st->connectedAt > st->limitMs) {
        st->headTimedOut = true;
        return 1;
    }
    return 0;
}

CURLcode OnSslContext(CURL*, void* sslctx, void* user)
{
    SSL_CTX* ctx = static_cast<SSL_CTX*>(sslctx);
    PostState* st = static_cast<PostState*>(user);
    X509_STORE* store = AcquireOutboundTrustStore();
    if (!store) {
        // Remembered separately so that DescribeConnectFailure can name the empty store instead of
        // giving a general SSL error.
        st->tlsEmptyStore = true;
        return CURLE_SSL_CACERT_BADFILE;
    }
    // The context takes over the store reference passed in and drops it when it is freed, so there
    // is no release here.
    SSL_CTX_set_cert_store(ctx, store);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) return CURLE_SSL_CIPHER;
    // The host is checked inside the chain check, so a mismatch has its own
    // verification result: an address literal against the address entries,
    // any other host against the DNS names.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    unsigned char address[16];
    bool literal = inet_pton(AF_INET, st->host, address) == 1 || inet_pton(AF_INET6, st->host, address) == 1;
    int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, st->host) : X509_VERIFY_PARAM_set1_host(param, st->host, 0);
    // Going on without the host set would check the chain but not whom it was issued to, so the
    // connection is given up.
    if (ok != 1) return CURLE_OUT_OF_MEMORY;
    return CURLE_OK;
}

// Our header list: Host, the caller's lines in order, Connection; libcurl's
// own Accept and Expect lines removed. Null on failure.
curl_slist* BuildHeaderList(const char* host, int port, int secure, const TextBuffer* headLines)
{
    curl_slist* list = nullptr;
    // The longest line fits: 6 bytes of "Host: ", 255 of host, a colon, 5 port digits and the NUL
    // make 268 of 319.
    char line[kHttpHostMax + 64];
    // The scheme's default port is left out: port 443 with TLS gives "Host: api.example.com", port
    // 8443 gives "Host: api.example.com:8443".
    if ((secure && port == 443) || (!secure && port == 80))
        snprintf(line, sizeof line, "Host: %s", host);
    else
        snprintf(line, sizeof line, "Host: %s:%d", host, port);
    // A failed curl_slist_append returns null and leaves the old list as it was, so list is
    // replaced only on success and can still be freed.
    auto add = [&list](const char* text) {
        curl_slist* next = curl_slist_append(list, text);
        if (!next) return false;
        list = next;
        return true;
    };
    bool ok = add(line);
    if (ok && headLines && headLines->Length() > 0) {
        const char* p = headLines->CStr();
        const char* end = p + headLines->Length();
        // libcurl wants one entry per line and adds the line ends itself, so "A: 1\r\nB: 2\r\n"
        // becomes the entries "A: 1" and "B: 2". Blank lines are skipped, and a last line without
        // a line end is still taken.
        while (ok && p < end) {
            const char* eol = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* stop = eol ? eol : end;
            const char* cut = stop > p && stop[-1] == '\r' ? stop - 1 : stop;
            if (cut > p) {
                // curl_slist_append copies the string, so this temporary can be wiped as soon as
                // the line is added.
                TextBuffer one{};
                one.Assign(p, static_cast<int32_t>(cut - p));
                ok = !one.Failed() && add(one.CStr());
                // the line may carry a key
                if (one.data) memset(one.data, 0, static_cast<size_t>(one.capacity));
                one.Release();
            }
            p = eol ? eol + 1 : end;
        }
    }
    // An empty "Accept:" only keeps libcurl's own line out; a line of the
    // caller's with a value is sent as it stands.
    ok = ok && add("Connection: close") && add("Accept:") && add("Expect:");
    if (!ok) {
        curl_slist_free_all(list);
        return nullptr;
    }
    return list;
}

// Overwrites the copies curl_slist_append made before freeing them. Call it only after the easy
// handle is cleaned up, because the handle points into this list.
void WipeHeaderList(curl_slist* list)
{
    for (curl_slist* l = list; l; l = l->next)
        if (l->data) memset(l->data, 0, strlen(l->data));
    curl_slist_free_all(list);
}

// The cause of a failed connection (empty when none is known).
void DescribeConnectFailure(CURL* curl, CURLcode code, const PostState& st, const char* host, const char* curlError,
                            TextBuffer* error)
{
    char text[CURL_ERROR_SIZE + 128];
    // Tested before the code, because an empty store also arrives as CURLE_SSL_CACERT_BADFILE and
    // would get the vaguer text below.
    if (st.tlsEmptyStore) {
        snprintf(text, sizeof text, "No trusted root certificates available for TLS verification");
    } else if (code == CURLE_PEER_FAILED_VERIFICATION) {
        long verify = 0;
        curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify);
        // X509_V_OK here means the chain passed and the peer was refused all the same, which is
        // reported as a name mismatch too.
        if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH || verify == X509_V_OK)
            snprintf(text, sizeof text, "TLS certificate does not match host %s", host ? host : "(null)");
        else
            snprintf(text, sizeof text, "SSL connection error: %s", X509_verify_cert_error_string(verify));
    } else if (code == CURLE_SSL_CONNECT_ERROR || code == CURLE_SSL_CIPHER || code == CURLE_SSL_CERTPROBLEM ||
               code == CURLE_SSL_CACERT_BADFILE) {
        if (curlError && *curlError)
            snprintf(text, sizeof text, "SSL connection error: %s", curlError);
        else
            snprintf(text, sizeof text, "SSL connection error");
    } else if (curlError && *curlError) {
        snprintf(text, sizeof text, "%s", curlError);
    } else {
        text[0] = 0;
    }
    SetError(error, text);
}

}  // namespace

// Callers that arrive during the first call wait until it is finished, so ExchangeHttpOnce can
// call this before each request. RunHookCommand relies on it too, for the SIGPIPE setting.
void InitOutboundHttp(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        signal(SIGPIPE, SIG_IGN);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

int SplitHttpUrl(const char* url, char host[kHttpHostMax + 1], int* port, int* secure, char path[kHttpPathMax + 1])
{
    host[0] = 0;
    path[0] = 0;
    *port = 0;
    *secure = 0;
    if (!url) return 0;
    // Refuses blanks and control bytes up to 0x20 anywhere, so no line break can reach the Host
    // line or the request target. Reading as unsigned keeps bytes from 0x80 up from comparing as
    // negative.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p; p++)
        if (*p <= 0x20) return 0;
    const char* p;
    if (strncasecmp(url, "https://", 8) == 0) {
        *secure = 1;
        *port = 443;
        p = url + 8;
    } else if (strncasecmp(url, "http://", 7) == 0) {
        *port = 80;
        p = url + 7;
    } else {
        return 0;
    }
    int n = 0;
    while (p[n] && p[n] != '/' && p[n] != ':' && p[n] != '?') {
        if (n == kHttpHostMax || !HostByteAllowed(static_cast<unsigned char>(p[n]))) return 0;
        n++;
    }
    if (n == 0) return 0;
    memcpy(host, p, static_cast<size_t>(n));
    host[n] = 0;
    p += n;
    if (*p == ':') {
        p++;
        if (*p < '0' || *p > '9') return 0;
        long value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p - '0');
            // Checked after each digit, so value never grows beyond 655,359 and a long run of
            // digits cannot overflow.
            if (value > 65535) return 0;
            p++;
        }
        if (value < 1) return 0;
        // Only the end, a path or a query may follow the port, so "host:80x" is refused.
        if (*p && *p != '/' && *p != '?') return 0;
        *port = static_cast<int>(value);
    }
    if (*p == 0) {
        strcpy(path, "/");
    } else if (*p == '/') {
        snprintf(path, kHttpPathMax + 1, "%s", p);
    } else {
        // A query directly after the host needs the slash in front: "?q=1" becomes "/?q=1".
        snprintf(path, kHttpPathMax + 1, "/%s", p);
    }
    return 1;
}

// Blocks the calling thread until the exchange ends. Host and path go into the request as given,
// so the caller must have checked them; PostHttpOnce does so through SplitHttpUrl.
int ExchangeHttpOnce(const HttpExchange* x, int32_t* status, TextBuffer* answer, int* failure, TextBuffer* reason)
{
    if (status) *status = 0;
    if (failure) *failure = kHttpExchangeOk;
    if (answer) answer->Free();
    auto fail = [failure](int kind) {
        if (failure) *failure = kind;
        return 0;
    };
    if (!x || !x->host || !x->path) return fail(kHttpExchangeConnect);
    // Anything but the exact text "GET", null included, is sent as a POST.
    bool post = strcmp(x->method ? x->method : "POST", "GET") != 0;
    InitOutboundHttp();
    CURL* curl = curl_easy_init();
    CURLM* multi = curl ? curl_multi_init() : nullptr;
    // Each step runs only if the one before it succeeded, so a null headers stands for a failure
    // of any of the three.
    curl_slist* headers = multi ? BuildHeaderList(x->host, x->port, x->secure, x->headLines) : nullptr;
    if (!curl || !multi || !headers) {
        if (multi) curl_multi_cleanup(multi);
        if (curl) curl_easy_cleanup(curl);
        if (reason) reason->AppendCStr("out of memory");
        return fail(kHttpExchangeConnect);
    }
    curl_slist* connectTo = OutboundConnectToList();
    int64_t bodyLength = post && x->body ? x->body->Length() : 0;
    char target[kHttpHostMax + 32];
    // Carries only scheme, host and port. The path goes in as the request target below, since
    // libcurl would tidy one in the URL, turning "/a/../b" into "/b".
    snprintf(target, sizeof target, "%s://%s:%d/", x->secure ? "https" : "http", x->host, x->port);
    PostState st;
    // A zero or negative limit becomes 1, not "no limit".
    st.limitMs = x->headLimitMs > 0 ? x->headLimitMs : 1;
    st.answerLimit = x->answerLimit > 0 ? x->answerLimit : 1;
    st.wantBody = answer != nullptr;
    st.cutExactly = x->cutExactly != 0;
    st.abortCheck = x->abortCheck;
    st.answer = answer;
    st.host = x->host;
    char curlError[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, target);
    curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, x->path);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals, which threads require. It then leaves SIGPIPE alone as
    // well, so the setting made in InitOutboundHttp is what covers a peer that hangs up.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    // Covers name lookup, connecting and the TLS handshake. No overall libcurl timeout is set;
    // after this OnProgress does the timing.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kHttpConnectLimitMs));
    // Caps a body piece at 4,096 bytes, which bounds how far an answer can pass its limit.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReadPiece);
    if (connectTo) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
    if (post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // With an explicit size a body holding NUL bytes is sent whole.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
        // libcurl does not copy this data, so the body must stay unchanged until the transfer
        // ends. An empty body is passed as "" because null would make libcurl ask a read callback
        // for data.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bodyLength > 0 ? x->body->CStr() : "");
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnPrereq);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &st);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
    // libcurl calls the progress function only with this switched off; without it the head and
    // body limits would not be watched.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &st);
    if (x->secure) {
        if (OutboundTlsVerify()) {
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
            curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
            // The shared store replaces libcurl's own loading of the bundle.
            curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &st);
        } else {
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        }
    }
    CURLcode code = CURLE_OK;
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
        code = CURLE_OUT_OF_MEMORY;
    } else {
        int running = 1;
        while (running) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                // Given as a receive error so that, if the head has already come, the part of the
                // body read so far is still kept below.
                code = CURLE_RECV_ERROR;
                break;
            }
            if (!running) break;
            // Asked each round as well as in OnProgress, which runs at libcurl's own pace.
            if (st.abortCheck && st.abortCheck()) {
                st.aborted = true;
                break;
            }
            curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
        }
        int left = 0;
        // Only one handle was added, so at most one result is found. After a break out of the loop
        // there may be none, and code keeps its value.
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) code = msg->data.result;
        curl_multi_remove_handle(multi, curl);
    }
    int result = 0;
    // The order matters: an abort wins even over a head that came, and a late body must be tested
    // before the success case because bodyLate comes with stoppedOnPurpose, which would pass
    // there.
    if (st.aborted) {
        fail(kHttpExchangeAborted);
    } else if (st.headAt != 0 && st.bodyLate && x->bodyLateFails) {
        fail(kHttpExchangeLate);
    } else if (st.headAt != 0 && (code == CURLE_OK || st.stoppedOnPurpose || code == CURLE_PARTIAL_FILE ||
                                  code == CURLE_RECV_ERROR || code == CURLE_OPERATION_TIMEDOUT)) {
        // A head came: what the body gave is kept, however its read ended.
        if (status) *status = st.status;
        result = 1;
    } else if (st.headTimedOut || (st.connectedAt != 0 && st.headAt == 0)) {
        fail(kHttpExchangeLate);
    } else {
        // Must run before the clean-up below, as it reads the verification result from the handle.
        DescribeConnectFailure(curl, code, st, x->host, curlError, reason);
        fail(kHttpExchangeConnect);
    }
    // Drops a partial body, so a failed exchange leaves answer empty.
    if (result == 0 && answer) answer->Free();
    // The handles go before the lists, because the easy handle holds pointers to both headers and
    // connectTo.
    curl_multi_cleanup(multi);
    curl_easy_cleanup(curl);
    WipeHeaderList(headers);
    if (connectTo) curl_slist_free_all(connectTo);
    return result;
}

int PostHttpOnce(const char* url, const char* contentType, const TextBuffer* extraHeaders, const TextBuffer* body,
                 int32_t limitMs, int32_t answerLimit, int32_t* status, TextBuffer* answer, TextBuffer* error)
{
    if (status) *status = 0;
    if (answer) answer->Free();
    char host[kHttpHostMax + 1], path[kHttpPathMax + 1];
    int port = 0, secure = 0;
    if (!SplitHttpUrl(url, host, &port, &secure, path)) {
        SetError(error, "not a valid http(s) url");
        return 0;
    }
    int64_t bodyLength = body ? body->Length() : 0;
    TextBuffer lines{};
    // These lines replace the ones libcurl would add itself, among them its form type for a POST.
    // The length must equal what ExchangeHttpOnce sends, and both take it from body->Length().
    lines.AppendCStr("Content-Type: ");
    lines.AppendCStr(contentType ? contentType : "application/octet-stream");
    char length[64];
    snprintf(length, sizeof length, "\r\nContent-Length: %lld\r\n", static_cast<long long>(bodyLength));
    lines.AppendCStr(length);
    if (extraHeaders && extraHeaders->Length() > 0) lines.Append(extraHeaders->CStr(), extraHeaders->Length());
    if (lines.Failed()) {
        lines.Release();
        SetError(error, "could not connect - out of memory");
        return 0;
    }
    HttpExchange x;
    x.method = "POST";
    x.host = host;
    x.port = port;
    x.secure = secure;
    x.path = path;
    x.headLines = &lines;
    x.body = body;
    x.headLimitMs = limitMs;
    // cutExactly and bodyLateFails stay 0, so a body that runs late still returns 1 with the part
    // that came.
    x.answerLimit = answerLimit;
    int failure = 0;
    TextBuffer reason{};
    int result = ExchangeHttpOnce(&x, status, answer, &failure, &reason);
    // the lines may carry a key
    if (lines.data) memset(lines.data, 0, static_cast<size_t>(lines.capacity));
    lines.Release();
    if (!result) {
        // No abortCheck is set on x, so a failure here is either late or a connect failure.
        if (failure == kHttpExchangeLate) {
            SetError(error, "no answer in time");
        } else {
            TextBuffer text{};
            text.AppendCStr("could not connect");
            if (reason.Length() > 0) {
                text.AppendCStr(" - ");
                text.Append(reason.CStr(), reason.Length());
            }
            if (error) error->Assign(text.CStr(), text.Length());
            text.Release();
        }
    }
    reason.Release();
    return result;
}
