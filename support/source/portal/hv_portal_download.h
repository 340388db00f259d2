// hv_portal_download.h - the requester's tokened attachment download: a link of
// the status page proves, through a token minted for one ticket, that the file
// belongs to that ticket and is not part of an internal note. Every refusal gets
// one and the same page, so an answer never tells which check failed.
#pragma once

#include <stdint.h>

struct WebRequest;
class SupportStore;
class CWGUIModelViewControllerHV_Index;

// 0 when the request carries no attdl and atok (the caller shows the status
// page), 1 when it was answered with the file or the refusal page.
int HandleAttachmentTokenDownload(WebRequest* request, CWGUIModelViewControllerHV_Index* controller);
// Answers the file as a download a browser will not run, read and written one
// stored block at a time, when the store can read it and its row still belongs
// to ticket qid as an ordinary file. The store's result
// (SupportStore::SendAttachmentContent): 1 sent; -2 begun and cut short (the
// connection closes); 0 or -1 nothing was written and the caller answers.
int SendAttachmentDownload(WebRequest* request, SupportStore* store, uint64_t attachid, uint64_t qid);
// Answers the refusal page (404).
void SendDownloadRefusal(WebRequest* request);
