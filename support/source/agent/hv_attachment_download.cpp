// hv_attachment_download.cpp - page 57. Pictures whose content id the system
// made carry an entity tag taken from that id alone, so a revalidation costs
// three small row reads and no attachment bytes. The bytes are streamed block
// by block in pieces that each show progress, so neither a large file in
// memory per download nor a slow reader over TLS cuts the answer.
#include "agent/hv_attachment_download.h"

#include <civetweb.h>
#include <stdlib.h>
#include <string.h>

#include "agent/hv_agent_permissions.h"
#include "agent/hv_agent_rows.h"
#include "agent/hv_agent_text.h"
#include "db/hv_support_store.h"
#include "store/hv_attachment_blocks.h"
#include "store/hv_store_statements.h"
#include "web/hv_agent_session.h"
#include "web/hv_download_names.h"
#include "web/hv_static_assets.h"
#include "web/hv_web_request.h"

namespace {

const char kSandbox[] = "default-src 'none'; sandbox";

bool HeaderNamesTag(const char* header, const char* etag)
{
    return header && IfNoneMatchHolds(header, etag);
}

// The file goes out one stored block at a time as the store reads it, so a
// download holds one block rather than the file. The head is written when the
// row read with the bytes arrives, if it still belongs to the ticket.
struct AgentDownloadAnswer final : AttachmentReceiver {
    WebRequest* request = nullptr;
    uint64_t qid = 0;
    bool picture = false;
    const char* etag = "";
    const char* type = "";
    const char* disposition = "";
    const char* extra = "";

    bool Begin(const AttachmentRow* row, uint64_t size) override
    {
        if (row->qid != qid || size > (uint64_t)INT32_MAX) return false;
        if (!picture) return request->SendContentHead((int)size, type, extra) && request->connection;
        if (!request->BeginDownload(size)) return false;
        mg_printf(request->connection,
                  "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Disposition: %s\r\nX-Content-Type-Options: "
                  "nosniff\r\nContent-Security-Policy: %s\r\n",
                  type[0] ? type : "application/octet-stream", disposition[0] ? disposition : "attachment", kSandbox);
        if (etag[0])
            mg_printf(request->connection, "Cache-Control: private, no-cache\r\nETag: %s\r\n", etag);
        else
            mg_printf(request->connection, "Cache-Control: no-store\r\n");
        mg_printf(request->connection, "Content-Length: %d\r\n\r\n", (int)size);
        return true;
    }
    bool Take(const char* bytes, size_t n) override { return WriteInPieces(request->connection, bytes, n); }
};

}  // namespace

void SendAgentNotFound(WebRequest* request)
{
    if (!request || !request->connection || !request->BeginAnswer(404)) return;
    mg_printf(request->connection,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Length: 9\r\n\r\nNot found");
}

void HandleAgentAttachmentDownload(uint32_t, WebRequest* request)
{
    uint64_t qid = QueryNumber(request, "qid"), attid = QueryNumber(request, "attid");
    SupportStore* store = request->context.store;
    if (!request->context.session || !store || qid == 0 || attid == 0) return SendAgentNotFound(request);
    uint64_t agentId = request->context.session->agentId;
    ScopedRow<QueryRow> ticket;
    if (store->FindTicketById(qid, &ticket.row) != 1 || !CanViewTicket(store, &ticket.row, agentId))
        return SendAgentNotFound(request);
    ScopedRow<AttachmentRow> row;
    if (store->ReadAttachmentById(attid, &row.row) != 1 || row.row.qid != qid) return SendAgentNotFound(request);

    bool picture = row.row.contentid.Length() > 0 && row.row.attrole == 0;
    char etag[48] = {0};
    if (picture) {
        uint64_t messageQid = 0;
        int32_t msgtype = 0;
        if (store->GetMessageTicketAndType(row.row.mid, &messageQid, &msgtype) == 1 && messageQid == qid &&
            (msgtype == 200 || (msgtype == 100 && strncmp(row.row.contentid.CStr(), "hvm.", 4) == 0))) {
            MakeContentETag(row.row.contentid.CStr(), (size_t)row.row.contentid.Length(), "hvc", etag);
            if (!IsPrintableToken(etag)) etag[0] = 0;
        }
    }
    if (etag[0] && request->method != HV_WEB_METHOD_POST && HeaderNamesTag(request->GetHeader("If-None-Match"), etag)) {
        if (!request->BeginAnswer(304)) return;
        mg_printf(request->connection,
                  "HTTP/1.1 304 Not Modified\r\nCache-Control: private, no-cache\r\nETag: %s\r\n"
                  "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: %s\r\n\r\n",
                  etag, kSandbox);
        return;
    }

    ScopedTextBuffer type, disposition;
    SafeDownloadContentType(type.get(), row.row.filetype.CStr());
    BuildContentDisposition(disposition.get(), row.row.filename.CStr());
    ScopedTextBuffer extra;
    if (!picture) {
        extra.text.AppendCStr("Content-Disposition: ");
        extra.text.AppendCStr(disposition.CStr());
        extra.text.AppendCStr("\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: ");
        extra.text.AppendCStr(kSandbox);
        if (extra.text.Failed()) return SendAgentNotFound(request);
    }
    AgentDownloadAnswer answer;
    answer.request = request;
    answer.qid = qid;
    answer.picture = picture;
    answer.etag = etag;
    answer.type = type.CStr();
    answer.disposition = disposition.CStr();
    answer.extra = extra.CStr();
    // Once the head has gone out (sent, or cut short and closed), nothing else may be written.
    int32_t sent = store->SendAttachmentContent(attid, &answer);
    if (sent != 1 && sent != -2) SendAgentNotFound(request);
}
