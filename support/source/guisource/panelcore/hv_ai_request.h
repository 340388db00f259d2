// hv_ai_request.h - the control panel's one AI request (a connection test or a
// product-brief compilation): its record, the worker thread that posts it over
// libcurl, cancelling from the frame loop, the bounded wait for the worker
// and the reading of its result. The frame loop prepares, starts, polls and
// frees; the worker touches nothing but its record.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/hv_text_buffer.h"

#define HV_AI_ANSWER_LIMIT     262144
#define HV_AI_CONNECT_LIMIT_MS 15000
#define HV_AI_RECEIVE_LIMIT_MS 120000
#define HV_AI_SEND_LIMIT_MS    30000
#define HV_AI_STILL_FINISHING  "The previous request is still finishing - try again in a moment."
#define HV_AI_NO_MEMORY        "Not enough memory to start the request."
#define HV_AI_CANCELLED        "Cancelled."

struct AiTestRequest {
    std::mutex lock;             // guards cancelled and multi
    std::thread thread;          // the worker; not joinable until started
    std::atomic<int32_t> state;  // 0 idle, 1 running, 2 done
    int32_t kind;                // 1 brief compilation, 2 connection test
    int32_t cancelled;           // under lock
    void* multi;                 // the transfer's CURLM*, under lock; null when none
    TextBuffer endpoint;
    TextBuffer contentType;
    TextBuffer headerLines;  // holds the opened key: wiped once the header list is built, and on free
    TextBuffer body;
    char connectionName[256];
    int32_t providerType;
    int32_t resolveConnectTimeoutMs;
    int32_t receiveTimeoutMs;
    int32_t transferComplete;
    int32_t httpStatus;
    TextBuffer answer;
    TextBuffer errorText;
    uint32_t errorCode;  // the libcurl code of a failed transfer (0 none)
    uint64_t startTick;  // monotonic milliseconds
    uint64_t endTick;
    int32_t sectionsSent, sectionsFound, filesUsed, kbArticles;
    int32_t consumed;
    int32_t discard;
    // Set by the worker after state 2, as its last act, so a wait can be bounded.
    std::mutex finishLock;
    std::condition_variable finishSignal;
    int32_t finished;
};

// Monotonic milliseconds.
uint64_t AiTickMs();

// A zeroed record with its limits set (null when out of memory).
AiTestRequest* NewAiRequest(int32_t kind);
// Records the start tick, sets state 1 and starts the worker. When the thread
// cannot be started the request is finished at once with "Could not connect
// to the hook endpoint.".
void StartAiRequestWorker(AiTestRequest* request);
// The worker's procedure.
int RunAiRequest(AiTestRequest* request);
// 1 usable reply (answer holds it), 0 failure with the reason in text.
int ReadAiRequestResult(AiTestRequest* request, TextBuffer* text);
// The cancel flag under the lock (0 for none).
int AiRequestCancelled(AiTestRequest* request);
// Sets the cancel flag and wakes the transfer so a blocked connect or read ends at once.
void CancelAiRequestTransfer(AiTestRequest* request);
// 1 when the worker has finished (waiting up to milliseconds), also for none.
int WaitAiRequestThread(AiTestRequest* request, int32_t milliseconds);
// Joins a finished worker, wipes the header lines and frees everything.
void FreeAiRequest(AiTestRequest* request);
// Overwrites the buffer's whole storage with zeros and empties it.
void WipeTextBuffer(TextBuffer* buffer);

// The process's one current request (frame-loop thread only).
AiTestRequest* CurrentAiRequest();
void SetCurrentAiRequest(AiTestRequest* request);
