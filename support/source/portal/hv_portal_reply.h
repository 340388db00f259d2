// hv_portal_reply.h - the requester's reply from the ticket view of page 16:
// plain text with a small Markdown syntax, or rich HTML with pasted pictures.
// The proven number and address come back in hidden fields and are looked up
// again on every post; nothing is kept between posts.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"

struct WebRequest;
struct TextBuffer;
struct ReplyOutcome;
class CWGUIModelViewControllerHV_Index;

// The "reply" branch of page 16: stores the reply and answers the page.
void HandleStatusReply(CWGUIModelViewControllerHV_Index* controller, WebRequest* request, int32_t pageId, int embed);

// The rich path: appends the alerts and the ticket view to out; sets *errorFlag
// when the reply was refused or could not be stored.
void AddPortalRichReply(TextBuffer* out, WebRequest* request, CWGUIModelViewControllerHV_Index* controller,
                        QueryRow* ticket, int32_t pageId, int embed, const char* provenEmail, const char* plainText,
                        const char* richHtml, int* errorFlag);

// 1 after writing the AUDIT line when the reply was stored but the ticket was
// not updated, or needed reopening and was not reopened; else 0.
int ReportReplyUpdateFailure(const ReplyOutcome* outcome, uint64_t qid);
