// hv_portal_download.cpp - the tokened attachment download of the status page.
#include "portal/hv_portal_download.h"

#include <civetweb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "portal/hv_portal_tokens.h"
#include "web/hv_api_answers.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_request.h"

namespace {

constexpr int kStatusPage = 16;
constexpr size_t kRefusalRoom = 640;

const char kRefusalFormat[] =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Download unavailable</title></head><body "
    "style=\"background:transparent;font-family:system-ui,sans-serif;color:#3a3f44;margin:0;padding:24px;\"><p><strong>"
    "This download link is no longer valid.</strong></p><p>Download links expire after a while for your privacy. "
    "Reload your request status page to get fresh links.</p><p><a href=\"/?oid=%d\">Back to request status</a></p>"
    "</body></html>";

// The attachment id as an unsigned 64-bit decimal number; 0 for anything else.
uint64_t ReadAttachmentId(const char* text)
{
    if (!text || !*text) return 0;
    uint64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        uint64_t digit = (uint64_t)(*p - '0');
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

struct Row {
    AttachmentRow row = {};
    ~Row() { FreeAttachmentRowStrings(&row); }
};

// Checks 1 to 4 in order; the file's own row in first.
bool MayDownload(SupportStore* store, uint64_t attachid, uint64_t qid, Row* first)
{
    if (!store || attachid == 0 || qid == 0) return false;
    if (store->ReadAttachmentById(attachid, &first->row) != 1) return false;
    if (first->row.qid != qid || first->row.attrole != 0) return false;
    uint64_t messageQid = 0;
    int32_t msgtype = 0;
    if (store->GetMessageTicketAndType(first->row.mid, &messageQid, &msgtype) != 1) return false;
    return messageQid == qid && msgtype != 300;
}

}  // namespace

void SendDownloadRefusal(WebRequest* request)
{
    if (!request || !request->BeginAnswer(404)) return;
    char body[kRefusalRoom];
    int n = snprintf(body, sizeof body, kRefusalFormat, kStatusPage);
    if (n < 0) n = 0;
    if ((size_t)n >= sizeof body) n = (int)sizeof body - 1;
    mg_printf(request->connection,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Length: %d\r\n\r\n",
              n);
    mg_write(request->connection, body, (size_t)n);
}

int SendAttachmentDownload(WebRequest* request, SupportStore* store, uint64_t attachid, uint64_t qid)
{
    if (!request || !store) return -1;
    // The last check (the bytes can be read, and the row read with them still
    // belongs to the ticket) is made by the store and the writer before the
    // first byte; then the file goes out one stored block at a time.
    AttachmentDownloadAnswer answer(request, qid);
    return store->SendAttachmentContent(attachid, &answer);
}

int HandleAttachmentTokenDownload(WebRequest* request, CWGUIModelViewControllerHV_Index* controller)
{
    if (!request) return 0;
    const char* attdl = request->GetQueryValue("attdl");
    const char* atok = request->GetQueryValue("atok");
    if (!attdl || !atok) return 0;
    // A token longer than any we mint is no token at all.
    const char* token = strlen(atok) <= HV_PORTAL_TOKEN_LENGTH ? atok : "";
    uint64_t attachid = ReadAttachmentId(attdl);
    uint64_t qid = token[0] && controller ? FindAttachmentTicket(controller, token) : 0;

    SupportStore* store = controller ? controller->store : nullptr;
    Row row;
    int sent = MayDownload(store, attachid, qid, &row) ? SendAttachmentDownload(request, store, attachid, qid) : 0;
    // Once the file has begun (1, or -2 cut short) nothing else may be written.
    if (sent != 1 && sent != -2) SendDownloadRefusal(request);
    return 1;
}
