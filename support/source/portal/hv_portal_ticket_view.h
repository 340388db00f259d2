// hv_portal_ticket_view.h - what a requester sees of one ticket after proving its
// number and address: the header with a plain-language status, recent activity,
// the conversation without internal notes, tokened attachment links and the
// reply form. Also the requester-facing reading of ticket statuses.
#pragma once

#include <stdint.h>

#include "db/hv_row_types.h"

struct TextBuffer;
struct IdList;
class SupportStore;
class CWGUIModelViewControllerHV_Index;

// 0 in progress, 1 waiting on the requester, 2 solved, 3 closed.
enum RequesterStatusClass : int32_t {
    kRequesterInProgress = 0,
    kRequesterWaiting = 1,
    kRequesterSolved = 2,
    kRequesterClosed = 3,
};

// Refill of the reply form after a failed reply. An absent rich HTML (null)
// differs from an empty one: an empty one still writes the hidden field.
struct ReplyFormState {
    const char* text;
    const char* richHtml;
    const char* error;
};

int32_t ClassifyRequesterStatus(int32_t statusCode);
// <span class="sv-badge sv-badge--..."> with the badge text.
void AppendStatusBadge(TextBuffer* out, SupportStore* store, uint32_t statusid);
// The state line below the subject.
void AppendStateLine(TextBuffer* out, SupportStore* store, const QueryRow* ticket);
// "%b %d, %Y" in local time; nothing when the time cannot be converted.
void AppendPortalDate(TextBuffer* out, int64_t seconds);

// The attachment links of one message (or the "N files attached" count when no
// token could be made or nothing could be listed). `listed` may be null: the
// attachments are then read here; `inline` (may be null) holds the ids the body
// already shows as pictures.
void RenderMessageAttachmentList(TextBuffer* out, SupportStore* store, const MessageRow* message, int32_t pageId,
                                 const char* token, const AttachmentRowList* listed, int32_t listedCount,
                                 const IdList* inlineIds);

// Appends the whole view. With a controller, attachment links get one token
// minted for this rendering; without one they show as counts.
void RenderRequesterTicketView(TextBuffer* out, SupportStore* store, const QueryRow* ticket, int32_t pageId, int embed,
                               CWGUIModelViewControllerHV_Index* controller, const char* provenEmail,
                               const ReplyFormState* reply);
