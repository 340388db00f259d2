// hv_status_page.cpp - the dispatch of page 16 and its look-up branch.
#include "portal/hv_status_page.h"

#include <string.h>

#include "core/hv_html_escape.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "portal/hv_form_checks.h"
#include "portal/hv_portal_download.h"
#include "portal/hv_portal_frame.h"
#include "portal/hv_portal_my_requests.h"
#include "portal/hv_portal_reply.h"
#include "portal/hv_portal_ticket_view.h"
#include "portal/hv_status_check.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_request.h"

namespace {

constexpr int32_t kPage = 16;
constexpr int32_t kBodyReserve = 65536;

const char kLookupEmailTop[] =
    "We could not look up your request - please correct the email address below and try again.";

void Esc(TextBuffer* out, const char* text)
{
    if (text) AppendHtmlEscaped(out, text, (int32_t)strlen(text));
}

// Answers with an empty form, with or without an error text above it. The error flag stays 0
// either way, so a mailed link that no longer opens the list is explained on an ordinary page, not
// an error page.
void ShowForm(WebRequest* request, CWGUIModelViewControllerHV_Index* c, int embed, const char* error)
{
    TextBuffer body;
    body.Init();
    body.Reserve(kBodyReserve);
    RenderStatusCheckForm(&body, kPage, error, nullptr, embed, IsPortalMailAvailable(c->store), nullptr);
    AnswerStatusPage(request, c->store, &body, embed, 0);
    body.Release();
}

void LookUp(WebRequest* request, CWGUIModelViewControllerHV_Index* c, int embed)
{
    TextBuffer number, email, body;
    number.Init();
    email.Init();
    body.Init();
    body.Reserve(kBodyReserve);
    request->GetFormText("check_ticketnum", &number);
    request->GetFormText("check_email", &email);
    int errorFlag = 0;
    // Checked over the full length before the address is used as a C string, so a NUL inside is
    // caught here and cannot shorten the address that the look-up compares.
    const char* emailError = LookupEmailError(email.CStr(), email.Length());
    if (emailError) {
        // The cuts come after the check, so they cannot change its verdict, and before state is
        // filled, because state only borrows the two buffers' text. Both buffers therefore have to
        // live until the form is rendered.
        CutAtCharBoundary(&number, HV_LOOKUP_NUMBER_REFILL_MAX);
        CutAtCharBoundary(&email, HV_LOOKUP_EMAIL_MAX);
        StatusFormState state = {number.CStr(), email.CStr(), emailError, nullptr, nullptr};
        RenderStatusCheckForm(&body, kPage, kLookupEmailTop, nullptr, embed, IsPortalMailAvailable(c->store), &state);
        errorFlag = 1;
    } else {
        QueryRow ticket;
        // Cleared up front because the look-up may be skipped below, while FreeQueryRowStrings
        // runs on the row in every outcome of this branch.
        ClearQueryRow(&ticket);
        int merged = 0;
        char normalised[HV_TICKET_NUMBER_LENGTH + 1];
        // The look-up reads the number as a C string: a NUL would hide what follows it.
        int found = HoldsControlByte(number.CStr(), number.Length(), 1)
                        ? 0
                        : FindRequesterTicket(c->store, number.CStr(), email.CStr(), &ticket, &merged, normalised);
        if (found == 1) {
            // The ticket shown is then not the one asked for, so the card names the number the
            // requester typed, in its normalised form. normalised is read only here, after a
            // look-up that found a ticket; it is unset when the look-up was skipped.
            if (merged) {
                body.AppendCStr("<div class=\"sv-card\" style=\"margin-bottom: var(--hv-sp-4);\"><p "
                                "class=\"sv-muted-text\">Request <strong>");
                Esc(&body, normalised);
                body.AppendCStr("</strong> was combined with the request below - the conversation continues "
                                "here.</p></div>");
            }
            RenderRequesterTicketView(&body, c->store, &ticket, kPage, embed, c, email.CStr(), nullptr);
        } else {
            // An unknown number and a wrong address get the same text and a normal page; only an
            // unreadable database (-1) sets the error flag. The null state means the typed values
            // are not refilled.
            RenderStatusCheckForm(&body, kPage, found < 0 ? kLookupUnreachable : kLookupNotFound, nullptr, embed,
                                  IsPortalMailAvailable(c->store), nullptr);
            errorFlag = found < 0 ? 1 : 0;
        }
        FreeQueryRowStrings(&ticket);
    }
    AnswerStatusPage(request, c->store, &body, embed, errorFlag);
    number.Release();
    email.Release();
    body.Release();
}

// "View my requests": the link mail asked for, answered in the form.
void MailLink(WebRequest* request, CWGUIModelViewControllerHV_Index* c, int embed)
{
    RequestsLinkOutcome outcome;
    HandleRequestsLinkRequest(c, request, &outcome);
    TextBuffer body;
    body.Init();
    body.Reserve(kBodyReserve);
    // state borrows its texts from outcome, which has to stay alive until the form is rendered.
    StatusFormState state = {nullptr, nullptr, nullptr, outcome.linkEmail.CStr(), outcome.linkEmailError};
    RenderStatusCheckForm(&body, kPage, outcome.error, outcome.success.Length() > 0 ? outcome.success.CStr() : nullptr,
                          embed, outcome.mailAvailable, &state);
    AnswerStatusPage(request, c->store, &body, embed, outcome.errorFlag);
    body.Release();
}

}  // namespace

// Picks one branch per request, and each branch sends its own answer, so control must return after
// it. A POST is sorted by checkaction, and an unknown or missing action ends at the empty form. A
// tok in the query is looked at only when the method is not POST.
void HandleStatusCheck(CWGUIModelViewControllerHV_Index* controller, WebRequest* request)
{
    if (!controller || !request) return;
    int embed = IsEmbedRequest(request);
    if (request->method == HV_WEB_METHOD_POST) {
        request->ParseForm();
        if (request->status != 0) return;  // the body was refused (413 answered)
        char action[16] = "";
        // The form must be parsed before this read. A nonzero result clears action, so no branch
        // name matches and the request falls through to the empty form.
        if (request->GetFormValue("checkaction", action, sizeof action) != 0) action[0] = 0;
        if (strcmp(action, "ticket") == 0) {
            LookUp(request, controller, embed);
            return;
        }
        if (strcmp(action, "reply") == 0) {
            HandleStatusReply(controller, request, kPage, embed);
            return;
        }
        if (strcmp(action, "maillink") == 0) {
            MailLink(request, controller, embed);
            return;
        }
    } else if (request->GetQueryValue("tok")) {
        // The mailed link: the requester's list, or the form with why not.
        RequestsLinkOutcome outcome;
        // A true result means the page has already been answered; going on would send a second
        // answer. Otherwise outcome.error says why the list was not shown.
        if (AnswerRequestsLinkPage(controller, request, &outcome)) return;
        ShowForm(request, controller, embed, outcome.error);
        return;
    }
    ShowForm(request, controller, embed, nullptr);
}

void HandleStatusCheckPage(CWGUIModelViewControllerHV_Index* controller, WebRequest* request)
{
    if (!request) return;
    // The download is tried first and ends the request only when it returns 1; with other results
    // the status page answers.
    if (request->method != HV_WEB_METHOD_POST && HandleAttachmentTokenDownload(request, controller) == 1) return;
    HandleStatusCheck(controller, request);
}
