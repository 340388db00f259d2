// hv_portal_download.h - the requester's tokened attachment download: a link of
// the status page proves, through a token minted for one ticket, that the file
// belongs to that ticket and is not part of an internal note. Every refusal gets
// one and the same page, so an answer never tells which check failed.
#pragma once

struct WebRequest;
struct AttachmentRow;
struct TextBuffer;
class CWGUIModelViewControllerHV_Index;

// 0 when the request carries no attdl and atok (the caller shows the status
// page), 1 when it was answered with the file or the refusal page.
int HandleAttachmentTokenDownload(WebRequest* request, CWGUIModelViewControllerHV_Index* controller);
// Answers the file as a download a browser will not run; nothing without a connection.
void SendAttachmentDownload(WebRequest* request, const AttachmentRow* attachment, const TextBuffer* bytes);
// Answers the refusal page (404).
void SendDownloadRefusal(WebRequest* request);
