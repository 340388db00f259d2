// hv_portal_my_requests.h - "View my requests": a requester without a ticket
// number asks on the status page for a private link; the portal mails a link
// with a 24-hour token, and opening it lists every request of that address as
// summary cards. Possession of the mailbox is the proof: the answer never says
// whether the address has any request.
//
// The status page owns the form; these are its "maillink" and "tok" branches.
#pragma once

#include <stdint.h>

#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"

struct WebRequest;
class SupportStore;
class CWGUIModelViewControllerHV_Index;

// What the status form shows after a link request or a token that did not
// open: fixed texts are inserted as they stand, the refill is escaped.
struct RequestsLinkOutcome {
    const char* error = nullptr;           // top error text, or none
    const char* linkEmailError = nullptr;  // error beside magic_email, or none
    TextBuffer success = {};               // success alert HTML, or empty
    TextBuffer linkEmail = {};             // refill of magic_email (at most 254 bytes)
    int errorFlag = 0;                     // answer as an error page
    int mailAvailable = 1;                 // 0: the link card is disabled

    RequestsLinkOutcome() = default;
    ~RequestsLinkOutcome();
    RequestsLinkOutcome(const RequestsLinkOutcome&) = delete;
    RequestsLinkOutcome& operator=(const RequestsLinkOutcome&) = delete;
};

// The "maillink" POST (form already parsed): checks magic_email, makes the
// token, sends the mail and fills the outcome for the form. No form token: the
// request reveals nothing and only mails the address; the mails count against
// the visitor's network and the address (AllowPublicMail), and one held back
// answers as a sent one does.
void HandleRequestsLinkRequest(CWGUIModelViewControllerHV_Index* controller, WebRequest* request,
                               RequestsLinkOutcome* outcome);

// The "tok" view: 1 with the list page body appended to out (the caller
// answers it with "Referrer-Policy: no-referrer", the address carries the
// token); 0 with the outcome's error set for the form.
int OpenRequestsLink(CWGUIModelViewControllerHV_Index* controller, WebRequest* request, int embed, TextBuffer* out,
                     RequestsLinkOutcome* outcome);

// The "tok" branch whole: 1 when the list page was answered (in the status
// page's template, with "Referrer-Policy: no-referrer"); 0 with the outcome's
// error set, for the caller to show the form.
int AnswerRequestsLinkPage(CWGUIModelViewControllerHV_Index* controller, WebRequest* request,
                           RequestsLinkOutcome* outcome);

// Builds and sends the link mail over the portal's sending channel; reports
// nothing to the requester. A failure writes one rate-limited line.
void SendRequestsLinkMail(WebRequest* request, CWGUIModelViewControllerHV_Index* controller, const char* address,
                          const char* token, int pageId);
// The mail's HTML body around the (unescaped) link.
void BuildRequestsLinkBody(const char* link, TextBuffer* out);

// The list page body: every unmerged ticket of the address, most recently
// updated first.
void RenderRequesterTicketList(TextBuffer* out, SupportStore* store, const char* address, int embed);
void AppendTicketSummaryCard(TextBuffer* out, const StatusRowList* statuses, const QueryRow* ticket);
