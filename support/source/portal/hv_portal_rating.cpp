// hv_portal_rating.cpp - the rating page.
#include "portal/hv_portal_rating.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "portal/hv_form_checks.h"
#include "portal/hv_portal_content_page.h"
#include "portal/hv_portal_frame.h"
#include "store/hv_store_types.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_request.h"

namespace {

// Takes a customer's 1 to 10 rating through a mailed token link. HandleRatingPage looks up the
// invitation by token and the ticket by the invitation, then picks one page: not recognized,
// combined, already rated, the form, or the result of a POST. For a POST, RecordRating claims the
// invitation before it stores the rating and gives it back when the rating was not kept, so the
// customer can submit again. The pages are appended to one buffer that HandleRatingPage finishes
// and releases.
constexpr int kScaleMax = 10;
// The textarea states the same limit, but a client need not honour it, so RecordRating cuts the
// comment again.
constexpr int32_t kCommentMax = 1000;
constexpr size_t kTokenLength = 40;  // lower-case hexadecimal

// Shown alike for a malformed token, an unknown one, a missing ticket and a missing store.
const char kNotRecognized[] =
    "<h1 class=\"sv-h1\">Rating link not recognized</h1><p class=\"sv-lead\">This rating link is not valid. If you "
    "copied it from an email, make sure the whole link was copied.</p>";
const char kThanks[] = "<h1 class=\"sv-h1\">Thank you!</h1>";
const char kAlreadyUsed[] =
    "<h1 class=\"sv-h1\">Thank you!</h1><p class=\"sv-lead\">Your rating for this request was already recorded.</p>";
const char kWentWrong[] =
    "<h1 class=\"sv-h1\">Something went wrong</h1><p class=\"sv-lead\">Your rating could not be recorded. Please "
    "reply to the email and let us know.</p>";
const char kPickNote[] = "Please pick a rating from 1 to 10 first.";
const char kRetryNote[] = "Your rating could not be recorded just now - please press Submit again.";
// Starts with the full stop because it ends a sentence that stops after the request tag or after
// "along with your comment".
const char kAppreciate[] = ". We appreciate you taking the time.</p>";

// Owns the strings of a ticket row, so they are freed on every return path. Clearing in the
// constructor lets the destructor run even when no read filled the row.
struct ScopedTicket {
    QueryRow row;
    ScopedTicket() { ClearQueryRow(&row); }
    ~ScopedTicket() { FreeQueryRowStrings(&row); }
    void Reset()
    {
        FreeQueryRowStrings(&row);
        ClearQueryRow(&row);
    }
};
struct ScopedInvite {
    CSATInviteRow row;
    ScopedInvite() { ClearCSATInviteRow(&row); }
    ~ScopedInvite() { FreeCSATInviteRowStrings(&row); }
};

// Accepts exactly 40 characters of 0-9 and a-f; upper-case letters are refused. It runs before the
// store is asked, so malformed input causes no lookup.
bool IsRatingToken(const char* token)
{
    if (!token || strlen(token) != kTokenLength) return false;
    for (const char* p = token; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
    return true;
}

// Leading blanks, an optional sign, then the digits up to the first other
// character; 0 when there is no digit or the value is out of 1-10.
int ParseRating(const char* text)
{
    if (!text) return 0;
    const char* p = text;
    while (isspace((unsigned char)*p)) ++p;
    bool negative = false;
    // Steps over either sign and remembers only a minus.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!isdigit((unsigned char)*p)) return 0;
    long value = 0;
    for (; isdigit((unsigned char)*p); ++p) {
        value = value * 10 + (*p - '0');
        // Stops long digit runs before they overflow: "99999" breaks off at 9999, which the range
        // check then turns into 0.
        if (value > 1000) break;
    }
    if (negative) value = -value;
    return value >= 1 && value <= kScaleMax ? (int)value : 0;
}

// Shows the rating held in the row, which may differ from the one just submitted.
void AppendAlreadyRated(TextBuffer* out, const QueryRow* ticket)
{
    char line[96];
    out->AppendCStr(kThanks);
    snprintf(line, sizeof line, "<p class=\"sv-lead\">A rating of <b>%u of %d</b> is already recorded for request ",
             (unsigned)ticket->rating, kScaleMax);
    out->AppendCStr(line);
    AppendHtmlEscapedText(out, ticket->qtag.CStr());
    out->AppendCStr(kAppreciate);
}

void AppendCombined(TextBuffer* out, const QueryRow* ticket)
{
    out->AppendCStr(kThanks);
    out->AppendCStr("<p class=\"sv-lead\">Request ");
    AppendHtmlEscapedText(out, ticket->qtag.CStr());
    out->AppendCStr(" was combined with another request, so a rating is no longer collected for it.</p>");
}

// The comment is mentioned only when withComment says one was passed to the store.
void AppendRecorded(TextBuffer* out, const QueryRow* ticket, int rating, bool withComment)
{
    char line[96];
    out->AppendCStr(kThanks);
    snprintf(line, sizeof line, "<p class=\"sv-lead\">Your rating of <b>%d of %d</b> was recorded for request ", rating,
             kScaleMax);
    out->AppendCStr(line);
    AppendHtmlEscapedText(out, ticket->qtag.CStr());
    if (withComment) out->AppendCStr(", along with your comment");
    out->AppendCStr(kAppreciate);
}

// Gives the invitation back after a rating that was not stored: the form asks
// again, or, when even that fails, the requester is told to reply by mail.
void ReleaseAndAsk(SupportStore* store, TextBuffer* out, const QueryRow* ticket, const char* token, uint64_t inviteid,
                   const char* comment)
{
    // An inviteid of 0 has nothing to release and goes straight to the form. If the release fails,
    // the form would lead to an invitation that is still used, hence the other message.
    if (inviteid != 0 && store->ReleaseRatingInvite(inviteid) < 0) {
        out->AppendCStr(kWentWrong);
        return;
    }
    RenderRatingForm(out, ticket, "18", token, kRetryNote, comment);
}

// The POST after the invitation and its ticket were found and are open.
void RecordRating(CWGUIModelViewControllerHV_Index* controller, WebRequest* request, const CSATInviteRow* invite,
                  const QueryRow* ticket, const char* token, TextBuffer* out)
{
    SupportStore* store = controller->store;
    char ratingText[32] = {0};
    request->GetFormValue("rating", ratingText, sizeof ratingText);
    TextBuffer comment;
    comment.Init();
    request->GetFormText("ratecomment", &comment);
    int rating = ParseRating(ratingText);
    // Checked before the claim, so submitting without a choice does not use up the invitation. The
    // typed comment goes back into the form.
    if (rating == 0) {
        RenderRatingForm(out, ticket, "18", token, kPickNote, comment.CStr());
        comment.Release();
        return;
    }
    CutAtCharBoundary(&comment, kCommentMax);
    // A comment lost to lack of memory does not cost the rating, which is stored with an empty
    // text.
    const char* text = comment.Failed() ? "" : comment.CStr();

    // Above 0 this call holds the invitation, 0 means it was used before, and below 0 the claim
    // failed, with -2 for an unknown result.
    int32_t claim = store->UseRatingInvite(invite->inviteid);
    if (claim == -2) {
        // Whether this call claimed it is unknown: a rating on the ticket says
        // it was used, anything else lets this submission go on.
        ScopedTicket again;
        claim = store->ReadTicketById(ticket->qid, &again.row) == 1 && again.row.rating != 0 ? 0 : 1;
    }
    // After the -2 case claim is 0 or 1, so a negative value here is a plain failure and nothing
    // has to be released.
    if (claim < 0) {
        RenderRatingForm(out, ticket, "18", token, kRetryNote, text);
    } else if (claim == 0) {
        out->AppendCStr(kAlreadyUsed);
    } else {
        int32_t reason = 0;
        // Above 0 the rating was stored, 0 means the ticket refused it, and below 0 the call
        // failed, with the cause in reason.
        int32_t stored = store->StoreTicketRating(ticket->qid, rating, text, &reason);
        ScopedTicket again;
        if (stored > 0) {
            AppendRecorded(out, ticket, rating, text[0] != 0);
        } else if (stored == 0) {
            // Refused: the ticket tells why. Without a reason the invitation
            // goes back, so it never stays used without a rating.
            int32_t read = store->ReadTicketById(ticket->qid, &again.row);
            // The ticket is read afresh because it may have been rated or merged since
            // HandleRatingPage loaded it.
            if (read == 1 && again.row.rating != 0)
                AppendAlreadyRated(out, &again.row);
            else if (read == 1 && again.row.mergedto != 0)
                AppendCombined(out, &again.row);
            else if (invite->inviteid != 0 && store->ReleaseRatingInvite(invite->inviteid) >= 0)
                RenderRatingForm(out, ticket, "18", token, kRetryNote, text);
            else
                out->AppendCStr(kWentWrong);
        } else if (reason == StoreFailureTransient || reason == StoreFailureOther ||
                   reason == StoreFailureValueTooLong) {
            // For these three reasons the ticket is not read again; the invitation is given back
            // at once.
            ReleaseAndAsk(store, out, ticket, token, invite->inviteid, text);
        } else if (store->ReadTicketById(ticket->qid, &again.row) == 1 && again.row.rating != 0) {
            // With other reasons the write may have gone through despite the error, so the ticket
            // decides. If 8 was sent and the ticket holds 8, it is reported as recorded; if it
            // holds 6, the page shows 6 as already recorded. An unrated ticket leads to the
            // release below.
            if ((int)again.row.rating == rating)
                AppendRecorded(out, ticket, rating, text[0] != 0);
            else
                AppendAlreadyRated(out, &again.row);
        } else {
            ReleaseAndAsk(store, out, ticket, token, invite->inviteid, text);
        }
    }
    comment.Release();
}

}  // namespace

// Serves the first visit and each retry. note is inserted unescaped and must be a fixed text,
// while the tag, subject, token and comment are escaped. A retry keeps the comment but not the
// chosen rating.
void RenderRatingForm(TextBuffer* out, const QueryRow* ticket, const char* pageId, const char* token, const char* note,
                      const char* comment)
{
    if (!out || !ticket) return;
    out->AppendCStr("<h1 class=\"sv-h1\">How did we do?</h1><p class=\"sv-lead\">Your request <b>");
    AppendHtmlEscapedText(out, ticket->qtag.CStr());
    out->AppendCStr("</b> &mdash; ");
    AppendHtmlEscapedText(out, ticket->subject.CStr());
    out->AppendCStr(" &mdash; has been resolved. Please rate your experience.</p>");
    if (note) {
        out->AppendCStr("<div class=\"sv-rate-note\">");
        out->AppendCStr(note);
        out->AppendCStr("</div>");
    }
    out->AppendCStr("<form class=\"sv-rate-form\" method=\"post\" action=\"/?oid=");
    AppendHtmlEscapedText(out, pageId);
    // The form's address carries just the page id, so the token travels in this field, where
    // HandleRatingPage reads it on a POST.
    out->AppendCStr("\"><input type=\"hidden\" name=\"rtk\" value=\"");
    AppendHtmlEscapedText(out, token);
    out->AppendCStr("\"><fieldset class=\"sv-rate-fieldset\"><legend class=\"sv-label\">Your rating &middot; 1 = poor, "
                    "10 = excellent</legend><div class=\"sv-rate-scale\">");
    char option[160];
    // No option is preselected; a form sent without a choice has no rating value and comes back
    // with kPickNote.
    for (int i = 1; i <= kScaleMax; ++i) {
        snprintf(option, sizeof option,
                 "<label class=\"sv-rate-opt\"><input type=\"radio\" name=\"rating\" value=\"%d\"><span>%d</span>"
                 "</label>",
                 i, i);
        out->AppendCStr(option);
    }
    out->AppendCStr("</div><div class=\"sv-rate-ends\"><span>Poor</span><span>Excellent</span></div></fieldset>"
                    "<div class=\"sv-field\"><label class=\"sv-label\" for=\"ratecomment\">Anything you would like "
                    "to add? <span class=\"sv-rate-optional\">(optional)</span></label><textarea class=\"sv-input\" "
                    "id=\"ratecomment\" name=\"ratecomment\" rows=\"4\" maxlength=\"1000\" placeholder=\"Tell us what "
                    "went well or what we could do better.\">");
    // Escaping keeps a comment that contains a closing textarea tag inside the field.
    AppendHtmlEscapedText(out, comment);
    out->AppendCStr("</textarea></div><button class=\"sv-btn sv-btn--primary sv-btn--big\" type=\"submit\">Submit "
                    "rating</button></form>");
}

// Opening the link with a GET shows the form without claiming anything, so the invitation is used
// up only by a POST. Apart from the early returns, every case ends in the same Finish call.
void HandleRatingPage(CWGUIModelViewControllerHV_Index* controller, WebRequest* request)
{
    if (!controller || !request) return;
    SupportStore* store = controller->store;
    bool post = request->method == HV_WEB_METHOD_POST;
    char token[64] = {0};
    if (post) {
        request->ParseForm();
        if (request->status != 0) return;  // the body was too large: answered 413
        request->GetFormValue("rtk", token, sizeof token);
    } else if (const char* q = request->GetQueryValue("rtk")) {
        // A longer value is cut to 63 characters, which is still not 40, so IsRatingToken refuses
        // it.
        snprintf(token, sizeof token, "%s", q);
    }

    PortalContentPage page("WEB_HVASKER_RATING_PAGE_ALL", "rating page");
    // The address carries the token: the organisation's head HTML may load
    // resources from other sites, which must not learn it.
    page.extraHeader = "Referrer-Policy: no-referrer";
    BeginPortalContentPage(&page, store);
    TextBuffer out;
    out.Init();
    out.flags |= TextBuffer::kKeepStorage;  // grows by doubling
    out.Reserve(8192);
    ScopedInvite invite;
    ScopedTicket ticket;
    // The tests run left to right: the store is checked before it is used, and the ticket id is
    // read only from an invitation that was found.
    if (!store || !IsRatingToken(token) || store->FindRatingInviteByToken(token, &invite.row) != 1 ||
        store->FindTicketById(invite.row.qid, &ticket.row) != 1) {
        out.AppendCStr(kNotRecognized);
    } else if (ticket.row.mergedto != 0) {
        // Tested ahead of the rating, so a merged ticket shows the combined page even when it
        // already has one.
        AppendCombined(&out, &ticket.row);
    } else if (invite.row.isused != 0 || ticket.row.rating != 0) {
        // Either sign closes the form. A used invitation on an unrated ticket can mean that
        // another submission has claimed it but not stored its rating yet, so the text below does
        // not promise that a rating exists.
        if (ticket.row.rating != 0) {
            AppendAlreadyRated(&out, &ticket.row);
        } else {
            out.AppendCStr(kThanks);
            out.AppendCStr("<p class=\"sv-lead\">Your response for request ");
            AppendHtmlEscapedText(&out, ticket.row.qtag.CStr());
            out.AppendCStr(" was already received. If your rating was not recorded, please reply to the closure "
                           "email.</p>");
        }
    } else if (!post) {
        RenderRatingForm(&out, &ticket.row, "18", token, nullptr, nullptr);
    } else {
        RecordRating(controller, request, &invite.row, &ticket.row, token, &out);
    }
    FinishPortalContentPage(request, store, &page, &out);
    out.Release();
}
