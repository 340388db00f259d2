// hv_ai_request.cpp - the AI request's worker over libcurl. The easy handle
// runs inside a multi handle that the record holds under its lock, so a
// cancel from the frame loop wakes the worker's poll at once and a blocked
// connect or read ends within a poll. TLS 1.2 at least, the peer and its
// host name always checked against the process's trust store (no setting
// relaxes it here), no redirects, no "Expect:". The header lines with the
// opened key are wiped as soon as the header list is built, and every list
// string before the list is freed.
#include "guisource/panelcore/hv_ai_request.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <new>

#include "outbound/hv_ai_hook_call.h"
#include "outbound/hv_http_post.h"
#include "outbound/hv_outbound_route.h"
#include "outbound/hv_outbound_trust.h"

namespace {

// Posts one request from a worker thread and leaves the outcome in its record for the frame loop
// to read. StartAiRequestWorker launches RunAiRequest, which builds the header list, drives the
// transfer and sorts its end into a complete answer or a failure text before Finish publishes it.
// The curl callbacks share a Transfer on the worker's stack, which carries the time limits and the
// answer limit. A cancel may arrive at any point of the transfer; the result is to be read, and
// the record freed, only after WaitAiRequestThread has returned 1.
AiTestRequest* g_current = nullptr;

struct Transfer {
    AiTestRequest* request;
    uint64_t lastUpload;  // last upload progress (or the start)
    curl_off_t uploaded;
    uint64_t uploadDoneAt;    // 0 until the body is sent
    uint64_t lastAnswerByte;  // 0 until answer bytes came
    // A cancel aborts the transfer with the same curl code as a time limit, so this flag is what
    // tells the two apart.
    bool timedOut;
    bool full;  // the answer reached its limit
};

void SetText(TextBuffer* t, const char* text)
{
    t->Assign(text, (int32_t)strlen(text));
}

// With 262000 bytes held and 1000 arriving, room is 144, so 144 are kept, full is set and the 0
// returned makes curl stop with CURLE_WRITE_ERROR, which RunAiRequest accepts because of full. A
// buffer that failed also returns 0 but leaves full unset, so it ends as a failure.
size_t OnAnswer(char* data, size_t size, size_t count, void* user)
{
    Transfer* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->lastAnswerByte = AiTickMs();
    TextBuffer* answer = &t->request->answer;
    size_t room = (size_t)(HV_AI_ANSWER_LIMIT - answer->Length());
    size_t keep = n < room ? n : room;
    answer->Append(data, (int32_t)keep);
    if (answer->Failed()) return 0;
    if (answer->Length() >= HV_AI_ANSWER_LIMIT) {
        t->full = true;
        return 0;  // stopping here counts as a complete answer
    }
    return n;
}

size_t OnHeader(char*, size_t size, size_t count, void* user)
{
    static_cast<Transfer*>(user)->lastAnswerByte = AiTickMs();
    return size * count;
}

// A nonzero return makes curl abort. Until the body is sent, the send limit runs from the last
// change in the upload count, or from the start, so connecting counts too. Afterwards the receive
// limit runs from the last answer byte, so a slow answer that keeps coming is not cut off.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow)
{
    Transfer* t = static_cast<Transfer*>(user);
    if (AiRequestCancelled(t->request)) return 1;
    uint64_t now = AiTickMs();
    if (ulnow != t->uploaded) {
        t->uploaded = ulnow;
        t->lastUpload = now;
    }
    // Before any body byte is sent both counts can be 0; ulnow > 0 keeps that from passing as a
    // finished upload.
    if (t->uploadDoneAt == 0 && ulnow >= ultotal && t->lastUpload != 0 && ulnow > 0) t->uploadDoneAt = now;
    if (t->uploadDoneAt == 0) {
        if (now - t->lastUpload > (uint64_t)HV_AI_SEND_LIMIT_MS) t->timedOut = true;
    } else {
        // The later moment starts the wait: an answer byte at 5000, the upload done at 7000 and a
        // limit of 120000 give a timeout after 127000.
        uint64_t since = t->lastAnswerByte > t->uploadDoneAt ? t->lastAnswerByte : t->uploadDoneAt;
        if (now - since > (uint64_t)t->request->receiveTimeoutMs) t->timedOut = true;
    }
    return t->timedOut ? 1 : 0;
}

// The context takes over the store reference passed to it and frees it with itself, so nothing is
// released here. Without a store the returned error ends the connection attempt, and RunAiRequest
// reports it as a certificate failure.
CURLcode OnSslContext(CURL*, void* sslctx, void*)
{
    X509_STORE* store = AcquireOutboundTrustStore();
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), store);
    SSL_CTX_set_min_proto_version(static_cast<SSL_CTX*>(sslctx), TLS1_2_VERSION);
    return CURLE_OK;
}

// Null is fine: RunAiRequest passes it when the list could not be built.
void WipeHeaderList(curl_slist* list)
{
    for (curl_slist* l = list; l; l = l->next)
        if (l->data) OPENSSL_cleanse(l->data, strlen(l->data));
    curl_slist_free_all(list);
}

// Content-Type and the request's header lines, then our own empty Accept and Expect.
curl_slist* BuildHeaderList(AiTestRequest* r)
{
    curl_slist* list = nullptr;
    bool ok = true;
    // A failed append leaves the existing list intact, so list is replaced only on success and the
    // strings already in it can still be wiped and freed.
    auto add = [&](const char* text) {
        curl_slist* next = ok ? curl_slist_append(list, text) : nullptr;
        if (!next)
            ok = false;
        else
            list = next;
    };
    TextBuffer line{};
    line.AppendCStr("Content-Type: ");
    line.Append(r->contentType.CStr(), r->contentType.Length());
    if (!line.Failed())
        add(line.CStr());
    else
        ok = false;
    // curl_slist_append made its own copy, so wiping the scratch line does not touch the list.
    WipeTextBuffer(&line);
    const char* p = r->headerLines.CStr();
    const char* end = p + r->headerLines.Length();
    // Splits at line feeds, drops one carriage return before each and skips blank lines. The last
    // line needs no line feed.
    while (ok && p < end) {
        const char* eol = static_cast<const char*>(memchr(p, '\n', (size_t)(end - p)));
        const char* stop = eol ? eol : end;
        const char* cut = stop > p && stop[-1] == '\r' ? stop - 1 : stop;
        if (cut > p) {
            line.Assign(p, (int32_t)(cut - p));
            if (line.Failed())
                ok = false;
            else
                add(line.CStr());
            WipeTextBuffer(&line);
        }
        p = eol ? eol + 1 : end;
    }
    // A name with nothing after the colon makes curl leave out the header it would otherwise add
    // itself.
    add("Accept:");
    add("Expect:");
    if (!ok) {
        WipeHeaderList(list);
        return nullptr;
    }
    return list;
}

// A cancel replaces the given text but not the code. The flag is read under r->lock, so the caller
// must not hold that lock.
void Fail(AiTestRequest* r, uint32_t code, const char* text)
{
    r->transferComplete = 0;
    r->errorCode = code;
    SetText(&r->errorText, AiRequestCancelled(r) ? HV_AI_CANCELLED : text);
}

// Every result field must be written before this call, since the other thread may read them once
// it sees the request done. Notifying after the unlock is still within the record's life, because
// FreeAiRequest joins the worker before deleting it.
void Finish(AiTestRequest* r)
{
    r->endTick = AiTickMs();
    r->state.exchange(2);
    {
        std::lock_guard<std::mutex> guard(r->finishLock);
        r->finished = 1;
    }
    r->finishSignal.notify_all();
}

}  // namespace

// 12 s and 345678901 ns give 12345. Setting the system clock does not move this time, so
// differences between ticks stay valid.
uint64_t AiTickMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

void WipeTextBuffer(TextBuffer* buffer)
{
    // Wiping by capacity rather than length also reaches remains of an earlier, longer text; the
    // extra byte is the terminator's.
    if (buffer->data) OPENSSL_cleanse(buffer->data, (size_t)buffer->capacity + 1);
    buffer->Free();
}

AiTestRequest* NewAiRequest(int32_t kind)
{
    AiTestRequest* r = new (std::nothrow) AiTestRequest();
    if (!r) return nullptr;
    r->state.store(0);
    r->kind = kind;
    r->cancelled = 0;
    r->multi = nullptr;
    r->endpoint.Init();
    r->contentType.Init();
    r->headerLines.Init();
    r->body.Init();
    r->connectionName[0] = 0;
    r->providerType = 0;
    r->resolveConnectTimeoutMs = HV_AI_CONNECT_LIMIT_MS;
    r->receiveTimeoutMs = HV_AI_RECEIVE_LIMIT_MS;
    r->transferComplete = 0;
    r->httpStatus = 0;
    r->answer.Init();
    r->errorText.Init();
    r->errorCode = 0;
    r->startTick = r->endTick = 0;
    r->sectionsSent = r->sectionsFound = r->filesUsed = r->kbArticles = 0;
    r->consumed = r->discard = 0;
    r->finished = 0;
    return r;
}

void StartAiRequestWorker(AiTestRequest* r)
{
    r->startTick = AiTickMs();
    // Set before the thread exists; set afterwards, it could overwrite the 2 of a worker that
    // finished quickly.
    r->state.exchange(1);
    try {
        r->thread = std::thread(RunAiRequest, r);
    } catch (...) {
        // RunAiRequest will not run to wipe the key, so it happens here. Finish then lets
        // WaitAiRequestThread return 1 through state, as there is no thread to join.
        WipeTextBuffer(&r->headerLines);
        SetText(&r->errorText, "Could not connect to the hook endpoint.");
        r->transferComplete = 0;
        Finish(r);
    }
}

// Each way out calls Finish once, as a waiter depends on it. The return value is 0 in all cases;
// the outcome is in the record.
int RunAiRequest(AiTestRequest* r)
{
    InitOutboundHttp();
    char host[kHttpHostMax + 1], path[kHttpPathMax + 1];
    int port = 0, secure = 0;
    if (!SplitHttpUrl(r->endpoint.CStr(), host, &port, &secure, path)) {
        WipeTextBuffer(&r->headerLines);
        Fail(r, CURLE_URL_MALFORMAT, "The hook endpoint is not a valid http(s) url.");
        Finish(r);
        return 0;
    }
    curl_slist* headers = BuildHeaderList(r);
    WipeTextBuffer(&r->headerLines);
    CURL* curl = headers ? curl_easy_init() : nullptr;
    CURLM* multi = curl ? curl_multi_init() : nullptr;
    if (!multi) {
        if (curl) curl_easy_cleanup(curl);
        WipeHeaderList(headers);
        Fail(r, CURLE_OUT_OF_MEMORY, "Could not connect to the hook endpoint (curl error 27: Out of memory).");
        Finish(r);
        return 0;
    }
    // The check and the storing of multi share one lock, so a cancel is either seen here or finds
    // the handle and can wake it.
    bool cancelledBefore;
    {
        std::lock_guard<std::mutex> guard(r->lock);
        cancelledBefore = r->cancelled != 0;
        if (!cancelledBefore) r->multi = multi;
    }
    CURLcode code = CURLE_ABORTED_BY_CALLBACK;
    Transfer t{r, AiTickMs(), 0, 0, 0, false, false};
    curl_slist* connectTo = OutboundConnectToList();
    if (!cancelledBefore) {
        // The url carries only scheme, host and port; the path goes separately as the request
        // target, which curl sends as it stands.
        char target[kHttpHostMax + 32];
        snprintf(target, sizeof target, "%s://%s:%d/", secure ? "https" : "http", host, port);
        curl_easy_setopt(curl, CURLOPT_URL, target);
        curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, path);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "Helvane-GUI/1.0");
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, (long)r->resolveConnectTimeoutMs);
        if (connectTo) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // curl does not copy the body given by CURLOPT_POSTFIELDS, so r->body must stay unchanged
        // until the transfer ends. The explicit size keeps curl from measuring it with strlen.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)r->body.Length());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r->body.CStr());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnAnswer);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        // curl calls OnProgress only with this option off; otherwise neither idle limit would
        // work.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
        if (secure) {
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
            curl_easy_setopt(curl, CURLOPT_SSLVERSION, (long)CURL_SSLVERSION_TLSv1_2);
            curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
        }
        r->answer.Reserve(16384);
        if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
            code = CURLE_OUT_OF_MEMORY;
        } else {
            int running = 1;
            code = CURLE_OK;
            while (running) {
                if (curl_multi_perform(multi, &running) != CURLM_OK) {
                    code = CURLE_RECV_ERROR;
                    break;
                }
                if (!running) break;
                if (AiRequestCancelled(r)) {
                    code = CURLE_ABORTED_BY_CALLBACK;
                    break;
                }
                // The one-second cap brings the loop back to curl_multi_perform even on a silent
                // connection, so OnProgress keeps checking its limits.
                curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            }
            int left = 0;
            // The transfer's own result arrives only as a message; curl_multi_perform reports just
            // on the multi handle. Without a message, code keeps the value set in the loop.
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) code = msg->data.result;
            curl_multi_remove_handle(multi, curl);
        }
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Tested first, so even an answer that arrived whole is dropped once the request is cancelled.
    if (AiRequestCancelled(r)) {
        Fail(r, (uint32_t)code, HV_AI_CANCELLED);
    } else if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.full)) {
        r->transferComplete = 1;
        r->httpStatus = (int32_t)status;
    } else if (t.timedOut || code == CURLE_OPERATION_TIMEDOUT) {
        Fail(r, CURLE_OPERATION_TIMEDOUT, "The hook endpoint did not answer in time.");
    } else if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
               code == CURLE_SSL_CERTPROBLEM) {
        Fail(r, (uint32_t)code, "The provider's certificate could not be verified (chain or host name).");
    } else {
        char text[256];
        snprintf(text, sizeof text, "Could not connect to the hook endpoint (curl error %d: %s).", (int)code,
                 curl_easy_strerror(code));
        Fail(r, (uint32_t)code, text);
    }
    if (!r->transferComplete) r->answer.Free();
    {
        // Cleared under the lock before the multi handle is destroyed, so CancelAiRequestTransfer
        // cannot wake a freed one.
        std::lock_guard<std::mutex> guard(r->lock);
        r->multi = nullptr;
    }
    curl_multi_cleanup(multi);
    curl_easy_cleanup(curl);
    // curl uses both lists in place, so they are freed only after the easy handle.
    WipeHeaderList(headers);
    if (connectTo) curl_slist_free_all(connectTo);
    Finish(r);
    return 0;
}

int ReadAiRequestResult(AiTestRequest* r, TextBuffer* text)
{
    text->Free();
    if (r->transferComplete) return ParseProviderResponse(r->providerType, r->httpStatus, &r->answer, text);
    text->Assign(r->errorText.CStr(), r->errorText.Length());
    return 0;
}

int AiRequestCancelled(AiTestRequest* r)
{
    if (!r) return 0;
    std::lock_guard<std::mutex> guard(r->lock);
    return r->cancelled;
}

void CancelAiRequestTransfer(AiTestRequest* r)
{
    if (!r) return;
    std::lock_guard<std::mutex> guard(r->lock);
    r->cancelled = 1;
    // A wakeup sent while no poll is running makes the next one return at once, so it is not lost
    // between two polls.
    if (r->multi) curl_multi_wakeup(static_cast<CURLM*>(r->multi));
}

int WaitAiRequestThread(AiTestRequest* r, int32_t milliseconds)
{
    if (!r) return 1;
    // Without a thread to wait for, state decides: 0 for a request not started, 1 when the thread
    // failed to start and the request was finished at once.
    if (!r->thread.joinable()) return r->state.load() == 2 ? 1 : 0;
    std::unique_lock<std::mutex> guard(r->finishLock);
    return r->finishSignal.wait_for(guard, std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds),
                                    [r] { return r->finished != 0; })
               ? 1
               : 0;
}

// Call it only after the worker has finished: the header lines are wiped before the join, and a
// running worker could still be reading them.
void FreeAiRequest(AiTestRequest* r)
{
    if (!r) return;
    WipeTextBuffer(&r->headerLines);
    if (r->thread.joinable()) r->thread.join();  // it has finished: only its exit is left
    r->errorText.Release();
    r->answer.Release();
    WipeTextBuffer(&r->body);
    r->body.Release();
    r->headerLines.Release();
    r->contentType.Release();
    r->endpoint.Release();
    delete r;
}

AiTestRequest* CurrentAiRequest()
{
    return g_current;
}

// Only replaces the pointer; the earlier request is neither cancelled nor freed.
void SetCurrentAiRequest(AiTestRequest* request)
{
    g_current = request;
}
