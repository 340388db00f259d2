// hv_status_check.cpp - page 16: dispatch, ticket look-up, the form and the answer.
#include "portal/hv_status_check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/hv_html_escape.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "mail/hv_sending_channel.h"
#include "portal/hv_branding.h"
#include "portal/hv_form_checks.h"
#include "portal/hv_portal_frame.h"
#include "web/hv_page_template.h"
#include "web/hv_web_request.h"
#include "web/hv_web_resources.h"

// Lets a requester look up a ticket without an account. The typed number is normalised, read from
// the store, followed through merges and accepted only if the asker's address equals the typed
// one. The form renderer appends to a buffer and refills old input and field errors from its
// state; AnswerStatusPage wraps a finished body in the page template and sends it. A look-up
// yields 1 for a match, 0 for none and -1 when the store could not be read, and 0 and -1 must stay
// apart because they call for different messages.
const char kLookupNotFound[] =
    "We couldn't find a request matching that ticket number and email. Please check both and try again.";
const char kLookupUnreachable[] =
    "The service cannot reach its database just now, so your request could not be looked up. Please try again in a "
    "moment.";

namespace {

// Bounds the walk along mergedto, so tickets merged in a circle cannot keep a request looping.
constexpr int kMergeHops = 8;
// Stands in for the body while the page around it is rendered.
const char kBodySlot[] = "\x02hv-status-body\x03";

const char kLookupEmailEmpty[] = "Enter the email address you used when you sent the request.";
const char kLookupEmailForm[] =
    "Enter an email address in the form name@example.com - the address you used when you sent the request.";

void Esc(TextBuffer* out, const char* text)
{
    if (text) AppendHtmlEscaped(out, text, (int32_t)strlen(text));
}

bool IsBlankOrTab(char c)
{
    return c == ' ' || c == '\t';
}

bool IsLineSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsPrefixLetter(char c)
{
    // strchr also finds the terminating null, so without the first test a null character would
    // count as a letter.
    return c && strchr("CFHMPRTWXY", c) != nullptr;
}

bool IsMiddleCharacter(char c)
{
    if (c >= '0' && c <= '9') return true;
    // I, L and O have already become digits when this runs, so in practice the letter it turns
    // away is U.
    return c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
}

bool EqualsIgnoringAsciiCase(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
        if (x != y) return false;
        if (!x) return true;
    }
}

}  // namespace

// Returns null for an acceptable address, otherwise a constant text the caller must not free. The
// check is deliberately loose: length, an @ inside the text and no blanks or control characters,
// so "a@b" passes while "@ab" and "ab@" do not. The text must be null-terminated as well as
// measured, since strchr ignores length.
const char* LookupEmailError(const char* email, int32_t length)
{
    size_t n = email && length > 0 ? (size_t)length : 0;
    if (n == 0) return kLookupEmailEmpty;
    if (n < 3 || n > HV_LOOKUP_EMAIL_MAX) return kLookupEmailForm;
    const char* at = strchr(email, '@');
    if (!at || at == email || at == email + n - 1) return kLookupEmailForm;
    for (size_t i = 0; i < n; ++i) {
        // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, pass; as signed values
        // they would fall below 0x21.
        unsigned char c = (unsigned char)email[i];
        if (c < 0x21 || c == 0x7f) return kLookupEmailForm;
    }
    return nullptr;
}

namespace {

// name becomes the input's id, its form name and the stem of the error's id, so it must be unique
// on the page. name and label are written as they are, while value and error are escaped. With
// number set, error is ignored and the input's id is fixed, so name must be check_ticketnum for
// the label to point at it.
void AppendField(TextBuffer* out, const char* name, const char* label, const char* value, const char* error,
                 bool number)
{
    out->AppendCStr("<div class=\"sv-field\"><label class=\"sv-label\" for=\"");
    out->AppendCStr(name);
    out->AppendCStr("\">");
    out->AppendCStr(label);
    out->AppendCStr(" <span class=\"sv-required\" aria-hidden=\"true\">*</span></label>");
    if (number) {
        out->AppendCStr("<p class=\"sv-hint\" id=\"check_ticketnum-hint\">As shown on your confirmation, for example "
                        "MPX-4Q7ZK-260731.</p><input class=\"sv-input\" type=\"text\" id=\"check_ticketnum\" "
                        "name=\"check_ticketnum\" value=\"");
        Esc(out, value);
        out->AppendCStr("\" required aria-required=\"true\" aria-describedby=\"check_ticketnum-hint\" "
                        "placeholder=\"MPX-4Q7ZK-260731\" /></div>");
        return;
    }
    bool hasError = error && error[0];
    out->AppendCStr("<input class=\"sv-input\" type=\"email\" id=\"");
    out->AppendCStr(name);
    out->AppendCStr("\" name=\"");
    out->AppendCStr(name);
    out->AppendCStr("\" autocomplete=\"email\" value=\"");
    Esc(out, value);
    out->AppendCStr("\" required aria-required=\"true\"");
    if (hasError) {
        // Points at the error paragraph written below under the same "-err" id; the two must
        // change together.
        out->AppendCStr(" aria-describedby=\"");
        out->AppendCStr(name);
        out->AppendCStr("-err\" aria-invalid=\"true\"");
    }
    out->AppendCStr(" />");
    if (hasError) {
        out->AppendCStr("<p class=\"sv-error-text\" id=\"");
        out->AppendCStr(name);
        out->AppendCStr("-err\">");
        Esc(out, error);
        out->AppendCStr("</p>");
    }
    out->AppendCStr("</div>");
}

// Leaves the form element open: the caller adds the fields and the button and closes it. Both
// forms post to the same page, and checkaction is what tells them apart.
void AppendFormOpen(TextBuffer* out, int32_t pageId, const char* action, int embed)
{
    char open[128];
    snprintf(open, sizeof open, "<form method=\"post\" action=\"/?oid=%d\">", (int)pageId);
    out->AppendCStr(open);
    out->AppendCStr("<input type=\"hidden\" name=\"checkaction\" value=\"");
    out->AppendCStr(action);
    out->AppendCStr("\" />");
    if (embed) out->AppendCStr("<input type=\"hidden\" name=\"embed\" value=\"1\" />");
}

void AppendFocusScript(TextBuffer* out, const char* id)
{
    out->AppendCStr("<script>(function(){var e = document.getElementById('");
    out->AppendCStr(id);
    out->AppendCStr("'); if(e) { e.focus(); }})();</script>");
}

}  // namespace

// Writes the number in its one stored spelling and returns 1, or leaves out empty and returns 0.
// Leading blanks and trailing white space are tolerated, case is folded and look-alike letters
// become digits: " mpx-4q7zk-26o731" gives "MPX-4Q7ZK-260731". out needs HV_TICKET_NUMBER_LENGTH +
// 1 bytes.
int NormaliseTicketNumber(const char* text, char* out)
{
    if (!out) return 0;
    out[0] = 0;
    if (!text) return 0;
    const char* p = text;
    while (IsBlankOrTab(*p)) ++p;
    char tag[HV_TICKET_NUMBER_LENGTH + 1];
    for (int i = 0; i < HV_TICKET_NUMBER_LENGTH; ++i) {
        char c = p[i];
        // Stopping at the terminator keeps short input from being read past its end, and makes the
        // scan of the rest below start inside the string.
        if (!c) return 0;
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
        if (c == 'O') c = '0';
        if (c == 'I' || c == 'L') c = '1';
        tag[i] = c;
    }
    tag[HV_TICKET_NUMBER_LENGTH] = 0;
    for (int i = 0; i < 3; ++i)
        if (!IsPrefixLetter(tag[i])) return 0;
    if (tag[3] != '-' || tag[9] != '-') return 0;
    for (int i = 4; i < 9; ++i)
        if (!IsMiddleCharacter(tag[i])) return 0;
    for (int i = 10; i < 16; ++i)
        if (tag[i] < '0' || tag[i] > '9') return 0;
    for (const char* rest = p + HV_TICKET_NUMBER_LENGTH; *rest; ++rest)
        if (!IsLineSpace(*rest)) return 0;
    memcpy(out, tag, sizeof tag);
    return 1;
}

// Finds the ticket and checks that the address belongs to it. An unknown number and a wrong
// address both give 0, so the result does not reveal whether a number exists. row and merged may
// already be filled when the result is not 1, so use them only after a 1.
int FindRequesterTicket(SupportStore* store, const char* number, const char* email, QueryRow* row, int* merged,
                        char* normalised)
{
    char tag[HV_TICKET_NUMBER_LENGTH + 1];
    int ok = NormaliseTicketNumber(number, tag);
    // Copied before any early return, so the caller gets an empty string when the number was
    // malformed.
    if (normalised) memcpy(normalised, tag, sizeof tag);
    if (merged) *merged = 0;
    if (!ok || !store || !row) return 0;
    int32_t read = store->ReadTicketByTag(tag, row);
    if (read < 1) return read < 0 ? -1 : 0;
    for (int hops = 0; row->mergedto != 0; ++hops) {
        // Eight merges are followed; if the ticket reached by the eighth is itself merged, the
        // look-up gives up with 0.
        if (hops >= kMergeHops) return 0;
        // Overwrites row with the merge target, so the asker checked below is that of the final
        // ticket, not of the one whose number was typed.
        read = store->ReadTicketById(row->mergedto, row);
        if (read < 1) return read < 0 ? -1 : 0;
        if (merged) *merged = 1;
    }
    AskerRow asker = {};
    int found = 0;
    read = store->ReadAskerById(&asker, nullptr, row->aid);
    if (read < 0) found = -1;
    if (read >= 1 && !asker.loginemail.Failed()) {
        const char* stored = asker.loginemail.CStr();
        // An empty address on either side never matches; otherwise an asker stored without one
        // would be matched by a blank entry.
        found = stored[0] && email && email[0] && EqualsIgnoringAsciiCase(stored, email) ? 1 : 0;
    }
    // Reached after a failed read too, which works because asker starts zeroed; an early return
    // above would skip this release.
    FreeAskerRowStrings(&asker);
    return found;
}

int IsPortalMailAvailable(SupportStore* store)
{
    return store && SelectSendingChannel(store, 0) != nullptr ? 1 : 0;
}

// Draws both cards, the ticket look-up and the mailed link. error and success are written as HTML,
// unlike the field errors in state, which are escaped, and a non-null empty string still draws its
// box. state may be null for a blank form.
void RenderStatusCheckForm(TextBuffer* out, int32_t pageId, const char* error, const char* success, int embed,
                           int mailAvailable, const StatusFormState* state)
{
    StatusFormState none = {};
    const StatusFormState* s = state ? state : &none;
    if (!embed)
        out->AppendCStr("<div class=\"sv-container sv-backrow\"><a class=\"sv-btn sv-btn--ghost sv-back\" "
                        "href=\"/\"><span aria-hidden=\"true\">&larr;</span> Back to help home</a></div>");
    out->AppendCStr("<div class=\"sv-status-head\"><h1>Check on your requests</h1><p class=\"sv-muted-text\">You "
                    "don't need an account. Look up one ticket with its number and your email &mdash; or get a "
                    "private link that shows all your requests.</p></div>");
    if (error) {
        out->AppendCStr("<div class=\"sv-alert sv-alert--error\" role=\"alert\" style=\"margin: var(--hv-sp-4) "
                        "0;\"><div>");
        out->AppendCStr(error);
        out->AppendCStr("</div></div>");
    }
    if (success) {
        out->AppendCStr("<div class=\"sv-alert sv-alert--success\" role=\"status\" style=\"margin: var(--hv-sp-4) "
                        "0;\"><div>");
        out->AppendCStr(success);
        out->AppendCStr("</div></div>");
    }
    out->AppendCStr("<div class=\"sv-status-two\"><div class=\"sv-card\"><h2 class=\"sv-section-title\">Check one "
                    "ticket</h2>");
    AppendFormOpen(out, pageId, "ticket", embed);
    AppendField(out, "check_ticketnum", "Ticket number", s->ticketNumber, nullptr, true);
    AppendField(out, "check_email", "Email address", s->email, s->emailError, false);
    out->AppendCStr("<button class=\"sv-btn sv-btn--primary\" type=\"submit\">Check status</button></form></div>");

    out->AppendCStr("<div class=\"sv-card\"><h2 class=\"sv-section-title\">See all your requests</h2>");
    if (mailAvailable) {
        out->AppendCStr("<p class=\"sv-muted-text\">We'll email you a private link that lists every request tied to "
                        "your address. It works for 24 hours &mdash; no password needed.</p>");
        AppendFormOpen(out, pageId, "maillink", embed);
        AppendField(out, "magic_email", "Email address", s->linkEmail, s->linkEmailError, false);
        out->AppendCStr("<button class=\"sv-btn sv-btn--secondary\" type=\"submit\">Email me a secure link</button>"
                        "</form>");
    } else {
        out->AppendCStr("<p class=\"sv-muted-text\">This help desk isn't set up to send email right now, so a link "
                        "can't be sent. You can still check any request above with its ticket number and your email "
                        "address.</p><div class=\"sv-field\"><label class=\"sv-label\" for=\"magic_email_off\">Email "
                        "address</label><input class=\"sv-input\" type=\"email\" id=\"magic_email_off\" disabled "
                        "/></div><button class=\"sv-btn sv-btn--secondary\" type=\"button\" disabled>Email me a "
                        "secure link</button>");
    }
    out->AppendCStr("</div></div>");
    // Only one field can take the focus, so the ticket form's error wins. If the mail form was not
    // drawn, the script finds no magic_email and does nothing.
    if (s->emailError && s->emailError[0])
        AppendFocusScript(out, "check_email");
    else if (s->linkEmailError && s->linkEmailError[0])
        AppendFocusScript(out, "magic_email");
}

// Sends exactly one response on each path: the finished page, its error variant when errorFlag is
// set, or the out-of-memory page. body is only read and stays the caller's to release.
void AnswerStatusPage(WebRequest* request, SupportStore* store, TextBuffer* body, int embed, int errorFlag)
{
    const char* what = "request status page";
    if (!body || body->Failed()) {
        SendOutOfMemoryPage(request, what);
        return;
    }
    const char* text = nullptr;
    LoadWebResource("WEB_HVASKER_STATUS_CHECK_PAGE_ALL", &text);
    // A missing resource is parsed as an empty template; whatever then renders without the marker
    // ends at the out-of-memory page below.
    PageTemplate* page = ParsePageTemplate(nullptr, text ? text : "", text ? strlen(text) : 0);
    if (!page) {
        SendOutOfMemoryPage(request, what);
        return;
    }
    CustomPageFrame frame;
    frame.Init();
    ApplyPortalBranding(page, store, embed, &frame);
    if (!embed) SetChatPresence(page, store, frame.showchat);
    SetEmbedVars(page, embed);
    // The body can be large (a long conversation): the page is rendered around a
    // stand-in and the body spliced in once, instead of being copied through the
    // template's variable and its rendering.
    page->Set("content", kBodySlot);
    size_t length = 0;
    char* html = page->Render(&length);
    // The marker is sought before the body goes in, so text inside a conversation can never be
    // taken for it.
    int32_t slot =
        html && length <= (size_t)TextBuffer::kMaxLength ? FindMarker(html, (int32_t)length, 0, kBodySlot) : -1;
    TextBuffer whole;
    whole.Init();
    if (slot >= 0) {
        int32_t slotLength = (int32_t)strlen(kBodySlot);
        // Worked out in 64 bits so the sum cannot overflow before the limit test. With 5,000 bytes
        // of page, the 16-byte marker and a 200,000-byte body it is 204,984.
        int64_t room = (int64_t)length - slotLength + body->Length();
        if (room < TextBuffer::kMaxLength) {
            whole.Reserve((int32_t)room);
            whole.Append(html, slot);
            whole.Append(body->CStr(), body->Length());
            whole.Append(html + slot + slotLength, (int32_t)length - slot - slotLength);
        } else {
            whole.FailAndFree();
        }
    }
    if (slot < 0 || whole.Failed())
        SendOutOfMemoryPage(request, what);
    else if (errorFlag)
        SendPortalErrorPage(request, whole.CStr(), whole.Length(), &frame);
    else
        SendPortalPage(request, whole.CStr(), whole.Length(), &frame);
    // Init ran before any branch, so this is valid even when nothing was spliced. The buffers and
    // the frame are released only after sending, which still reads them.
    whole.Release();
    free(html);
    FreePageTemplate(page);
    frame.Free();
}
