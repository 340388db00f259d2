// hv_portal_my_requests.cpp - the "View my requests" link mail and list.
#include "portal/hv_portal_my_requests.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "core/hv_log.h"
#include "db/hv_support_store.h"
#include "mail/hv_mail_sender.h"
#include "mail/hv_sending_channel.h"
#include "portal/hv_branding.h"
#include "portal/hv_form_checks.h"
#include "portal/hv_kb_text.h"
#include "portal/hv_portal_content_page.h"
#include "portal/hv_portal_frame.h"
#include "portal/hv_portal_tokens.h"
#include "portal/hv_requester_status.h"
#include "portal/hv_status_link.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_request.h"

namespace {

// Lets a requester see their tickets without a ticket number: a posted address leads to a mailed
// link, and opening that link leads to the list. HandleRequestsLinkRequest checks the address, has
// a token made for it and passes both to SendRequestsLinkMail. Later AnswerRequestsLinkPage has
// OpenRequestsLink turn the token back into the address and render the tickets found for it. What
// the form must show travels back in a RequestsLinkOutcome, while mail failures go to the service
// log. The two atomics behind that log are shared by concurrent requests.
constexpr int32_t kShownAddressMax = 254;
// Bytes without the closing NUL; the array sized by it adds one.
constexpr int32_t kStoredAddressMax = 390;
// Bytes of the finished link, token included, before HTML escaping lengthens it.
constexpr int32_t kLinkMax = 1023;
constexpr int32_t kBodyMax = 2399;

// The outcome keeps bare pointers to these texts, so they must outlive the request. They reach the
// form unescaped and must hold no visitor input.
const char kNoMail[] =
    "This help desk isn't set up to send email right now, so a link can't be sent. You can still check a single "
    "request with its ticket number and your email address.";
const char kFixAddress[] = "We could not send the link - please correct the email address below and try again.";
const char kEmptyAddress[] = "Enter the email address your requests were sent from.";
const char kBadAddress[] = "Enter an email address in the form name@example.com - the secure link is sent there.";
// Covers a link without a token as well as a token that FindLinkToken turns down.
const char kExpired[] = "That link has expired or is not valid. Please request a new one below.";

// At most ten failure lines a minute: a dead mail server must not flood the log.
std::atomic<int64_t> g_failMinute{0};
// Counts the failures of the current minute, including those that were not logged.
std::atomic<int> g_failLines{0};

void LogSendFailure(const char* reason)
{
    int64_t minute = (int64_t)time(nullptr) / 60;
    // exchange hands back the previous minute, so of several threads entering a new minute just
    // one sees the change and resets the counter.
    if (g_failMinute.exchange(minute) != minute) g_failLines.store(0);
    // fetch_add returns the count before adding: the first ten calls see 0 to 9 and write, the
    // eleventh sees 10 and returns.
    if (g_failLines.fetch_add(1) >= 10) return;
    char line[160];
    snprintf(line, sizeof line, "Portal: the requests link mail could not be sent (%s)", reason);
    if (ServiceLog* log = GetInstalledServiceLog())
        log->Write(line, kLogWarn);
    else
        WriteLogSinkLine(line);
}

// Replaces control bytes in place, so a line break in a configured name cannot reach the From
// header. The unsigned cast matters: with a signed char, UTF-8 bytes from 0x80 up would be
// negative, compare below 0x20 and be blanked.
void FlattenDisplayName(TextBuffer* name)
{
    for (int32_t i = 0; i < name->length; ++i)
        if ((unsigned char)name->data[i] < 0x20 || name->data[i] == 0x7f) name->data[i] = ' ';
}

// Replaces the content of out, which must be initialised. A null text counts as empty, and the
// limit is in bytes but moved back to a character boundary.
void AssignCut(TextBuffer* out, const char* text, int32_t maxBytes)
{
    int32_t n = (int32_t)strlen(text ? text : "");
    out->Assign(text ? text : "", CharBoundaryLength(text ? text : "", n, maxBytes));
}

}  // namespace

// Frees the two buffers the outcome owns; the error pointers refer to fixed texts and are left
// alone. Copying is deleted because two copies would release the same storage.
RequestsLinkOutcome::~RequestsLinkOutcome()
{
    success.Release();
    linkEmail.Release();
}

// Appends to out, which the caller initialises and releases. The link appears twice, as the target
// and as readable text, both times escaped: its "&tok=" has to become "&amp;tok=" inside HTML.
void BuildRequestsLinkBody(const char* link, TextBuffer* out)
{
    TextBuffer escaped;
    escaped.Init();
    AppendHtmlEscapedText(&escaped, link);
    out->AppendCStr("<p>You asked for a link to view your support requests.</p><p><a href=\"");
    out->Append(escaped.CStr(), escaped.Length());
    out->AppendCStr("\">View my requests</a></p><p>If the button does not work, copy this address into your "
                    "browser:<br>");
    out->Append(escaped.CStr(), escaped.Length());
    out->AppendCStr("</p><p>This link expires in 24 hours. If you did not request it, you can ignore this email.</p>");
    // A failed escape would leave a mail without a usable link, so the failure is passed on to
    // out, where the sender's body.Failed() check picks it up.
    if (escaped.Failed()) out->FailAndFree();
    escaped.Release();
    // The body has a fixed ceiling; the link inside it is bounded well below.
    if (out->Length() > kBodyMax) CutAtCharBoundary(out, kBodyMax);
}

// Runs in three stages: build link and body, set up and connect the sender, then build and send
// the message. The first failure sets reason, which skips the later stages and is logged at the
// end. Nothing is returned, so the caller's answer cannot depend on the result.
void SendRequestsLinkMail(WebRequest* request, CWGUIModelViewControllerHV_Index* controller, const char* address,
                          const char* token, int pageId)
{
    if (!controller || !controller->store) return;
    SupportStore* store = controller->store;
    const ChannelEmailRowNode* channel = SelectSendingChannel(store, 0);
    if (!channel) return;

    // With no base address the host comes only from a Host header that names
    // this server: the link carries a token and must never point elsewhere.
    // Without either the mail would only carry a link that leads nowhere.
    TextBuffer link, body, fromAddress, fromName;
    link.Init();
    if (!BuildPortalLink(request, controller->config, pageId, &link)) {
        // The other buffers are not initialised yet, so link is the one to release here.
        link.Release();
        return;
    }
    body.Init();
    body.flags |= TextBuffer::kKeepStorage;
    fromAddress.Init();
    fromName.Init();
    link.AppendCStr("&tok=");
    link.AppendCStr(token);
    if (link.Length() > kLinkMax) link.Assign(link.CStr(), kLinkMax);
    BuildRequestsLinkBody(link.CStr(), &body);

    MailSender sender;
    const char* reason = nullptr;
    // The order is needed: the sender must be initialised before the channel settings go in, and
    // both must succeed before Connect. The chain stops at the first failure.
    if (link.Failed() || body.Failed())
        reason = "out of memory";
    else if (sender.Init() != 0 || SetUpSenderFromChannel(&sender, channel, 0, &fromAddress, &fromName) != 0)
        reason = "the sending channel cannot be used";
    else if (sender.Connect() != 0)
        reason = "no connection to the mail server";
    if (!reason) {
        // The organisation's name stands in when the channel gave no display name. Flattening
        // comes afterwards so that it covers either source.
        if (fromName.Length() == 0) PortalOrganisationName(store, &fromName);
        FlattenDisplayName(&fromName);
        // Zero means success in these calls. Once one fails the rest are skipped, so Send never
        // runs on a half-built message.
        int failed = sender.BeginMessage("Your support requests");
        if (!failed && fromAddress.Length() > 0) failed = sender.SetFrom(fromName, fromAddress);
        if (!failed) failed = sender.AddTo(address);
        if (!failed) failed = sender.SetHtmlBody(body);
        if (failed)
            reason = "the message could not be built";
        else if (sender.Send() != 0)
            reason = "the mail server refused the message";
        // Reached once Connect has succeeded, whether or not the message was accepted.
        sender.Disconnect();
    }
    if (reason) LogSendFailure(reason);
    link.Release();
    body.Release();
    fromAddress.Release();
    fromName.Release();
}

// Expects the form to be parsed already. Each path past the null check fills the outcome: no
// sending channel disables the link card, a bad address refills the field with an error, and
// otherwise the success text is set.
void HandleRequestsLinkRequest(CWGUIModelViewControllerHV_Index* controller, WebRequest* request,
                               RequestsLinkOutcome* outcome)
{
    if (!controller || !request || !outcome) return;
    SupportStore* store = controller->store;
    if (!store || !SelectSendingChannel(store, 0)) {
        outcome->error = kNoMail;
        outcome->mailAvailable = 0;
        return;
    }
    TextBuffer address;
    address.Init();
    request->GetFormText("magic_email", &address);
    // An out-of-memory buffer is treated as an empty field; the test below then stops at typed[0]
    // and does not use the buffer's length.
    const char* typed = address.Failed() ? "" : address.CStr();
    // The check reads a C string: a NUL would hide what follows it.
    if (!typed[0] || HoldsControlByte(typed, address.Length(), 0) || !IsValidEmailAddress(typed, 0)) {
        outcome->error = kFixAddress;
        outcome->linkEmailError = typed[0] ? kBadAddress : kEmptyAddress;
        AssignCut(&outcome->linkEmail, typed, kShownAddressMax);
        outcome->errorFlag = 1;
        address.Release();
        return;
    }
    char stored[kStoredAddressMax + 1];
    snprintf(stored, sizeof stored, "%s", typed);  // a valid address is at most 254 bytes
    char token[HV_PORTAL_TOKEN_LENGTH + 1] = {0};
    // The mail goes out whether or not the address has any request; a token
    // that could not be made sends nothing, and the answer stays the same.
    // Anyone may ask for any address, so the mails are counted per network
    // and per recipient; one held back answers as a sent one does.
    if (AllowPublicMail(request, controller->config, stored, "a requests link mail")) {
        // Zero means the token was made. The number 16 is the page id the mailed link opens.
        if (CreateLinkToken(controller, stored, token) == 0)
            SendRequestsLinkMail(request, controller, stored, token, 16);
        else
            LogSendFailure("no link token could be made");
    }
    // From here the answer is the same for a sent, failed or held-back mail. The text is inserted
    // as HTML, so the typed address must be escaped here.
    outcome->success.AppendCStr("If <strong>");
    TextBuffer shown;
    shown.Init();
    AssignCut(&shown, typed, kShownAddressMax);
    AppendHtmlEscapedText(&outcome->success, shown.CStr());
    shown.Release();
    outcome->success.AppendCStr("</strong> has any requests, a secure link is on its way. It works for 24 hours. "
                                "Delivery can take a few minutes &mdash; check your spam folder too.");
    address.Release();
}

// The address comes from the stored token, not from the request, so a visitor cannot choose whose
// tickets are listed. out is written to only when the token opens.
int OpenRequestsLink(CWGUIModelViewControllerHV_Index* controller, WebRequest* request, int embed, TextBuffer* out,
                     RequestsLinkOutcome* outcome)
{
    if (!controller || !request || !out || !outcome) return 0;
    const char* token = request->GetQueryValue("tok");
    char email[HV_PORTAL_TOKEN_TEXT_ROOM] = {0};
    if (!token || FindLinkToken(controller, token, email) != 0) {
        outcome->error = kExpired;
        // The form offers a new link, so it needs to know whether one could be mailed at all.
        outcome->mailAvailable = controller->store && SelectSendingChannel(controller->store, 0) ? 1 : 0;
        return 0;
    }
    RenderRequesterTicketList(out, controller->store, email, embed);
    return 1;
}

// The page is begun only after the token has opened. On 0 neither Begin nor Finish has run, which
// leaves the caller free to answer with the form.
int AnswerRequestsLinkPage(CWGUIModelViewControllerHV_Index* controller, WebRequest* request,
                           RequestsLinkOutcome* outcome)
{
    if (!controller || !request || !outcome) return 0;
    PortalContentPage page("WEB_HVASKER_STATUS_CHECK_PAGE_ALL", "request status page");
    page.embed = IsEmbedRequest(request);
    TextBuffer body;
    body.Init();
    body.flags |= TextBuffer::kKeepStorage;  // grows by doubling
    body.Reserve(65536);
    int listed = OpenRequestsLink(controller, request, page.embed, &body, outcome);
    if (listed) {
        // The address carries the token: the organisation's head HTML may
        // load resources from other sites, which must not learn it.
        page.extraHeader = "Referrer-Policy: no-referrer";
        BeginPortalContentPage(&page, controller->store);
        FinishPortalContentPage(request, controller->store, &page, &body);
    }
    body.Release();
    return listed;
}

// Tag and subject are escaped because they are stored text going into HTML. A null ticket appends
// nothing.
void AppendTicketSummaryCard(TextBuffer* out, const StatusRowList* statuses, const QueryRow* ticket)
{
    if (!out || !ticket) return;
    out->AppendCStr("<div class=\"sv-card sv-req-card\"><div class=\"sv-req-row\"><div class=\"sv-req-main\"><div "
                    "class=\"sv-muted-text sv-mono\">");
    AppendHtmlEscapedText(out, ticket->qtag.CStr());
    out->AppendCStr("</div><b>");
    AppendHtmlEscapedText(out, ticket->subject.CStr());
    out->AppendCStr("</b></div><div class=\"sv-req-side\">");
    AppendStatusBadge(out, statuses, ticket->statusid);
    out->AppendCStr("<div class=\"sv-muted-text\">Updated ");
    FormatShortDate(out, ticket->lastupdated);
    // Closes the date, the side column and the row; the card stays open so that the state line
    // sits below the row.
    out->AppendCStr("</div></div></div>");
    AppendStateLine(out, statuses, ticket);
    out->AppendCStr("</div>");
}

// Without a store the page still renders, with the empty message in place of cards. An embedded
// page leaves out the link back to the help home.
void RenderRequesterTicketList(TextBuffer* out, SupportStore* store, const char* address, int embed)
{
    if (!out) return;
    if (!embed)
        out->AppendCStr("<div class=\"sv-container sv-backrow\"><a class=\"sv-btn sv-btn--ghost sv-back\" "
                        "href=\"/\">&larr; Back to help home</a></div>");
    out->AppendCStr("<div class=\"sv-status-head\"><h1>Your requests</h1><p>Viewing via secure link for <strong>");
    AppendHtmlEscapedText(out, address);
    out->AppendCStr("</strong> &middot; this link works for 24 hours.</p></div>");
    int cards = 0;
    if (store) {
        QueryRowList tickets = {};
        store->ListTicketsOfRequesterEmail(address, &tickets);
        for (const QueryRowNode* t = tickets.first; t; t = t->next) {
            // A merged ticket gets no card and is not counted: three tickets with one merged give
            // two cards, and an address with nothing but merged tickets gets the empty message.
            if (t->mergedto != 0) continue;
            AppendTicketSummaryCard(out, &store->statusList, t);
            ++cards;
        }
        FreeQueryRowList(&tickets);
    }
    if (cards == 0)
        out->AppendCStr("<div class=\"sv-card\"><p class=\"sv-muted-text\">No requests found for this email "
                        "address.</p></div>");
    // The href is left open here so that the embed parameter can be added before the closing
    // quote.
    out->AppendCStr("<div class=\"sv-card sv-req-more\"><span class=\"sv-muted-text\">To update a request, reply to "
                    "its email thread. Need something new?</span><a class=\"sv-btn sv-btn--primary\" href=\"/?oid=14");
    if (embed) out->AppendCStr("&amp;embed=1");
    out->AppendCStr("\">Submit a request</a></div>");
}
