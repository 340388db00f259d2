// hv_portal_reply.cpp - the requester's reply from the status page.
#include "portal/hv_portal_reply.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/hv_html_escape.h"
#include "core/hv_log.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_html_to_text.h"
#include "mail/hv_inline_pictures.h"
#include "mail/hv_markdown.h"
#include "mail/hv_visible_text.h"
#include "portal/hv_form_checks.h"
#include "portal/hv_portal_ticket_view.h"
#include "portal/hv_status_check.h"
#include "store/hv_ticket_updates.h"
#include "web/hv_page_controllers.h"
#include "web/hv_picture_uploads.h"
#include "web/hv_web_request.h"

namespace {

// Takes a requester's posted reply, finds the ticket again from the posted number and address,
// stores the reply and renders the page that answers it. HandleStatusReply drives this: it sends
// the post down the rich path when replytext_html is filled and down the plain path otherwise, and
// both write into one body that it answers once. A refused reply shows the ticket row already
// looked up, while a stored one reads the ticket again and shows an empty form. The small structs
// free their rows and buffers at scope end, so early returns need no clean-up.
constexpr int32_t kBodyReserve = 65536;
constexpr int32_t kPlainKept = 20000;
constexpr int32_t kBlankSearch = 2048;
constexpr int32_t kRichPostedMax = 65536;
// Lies above kRichTextMax, so an over-long rich reply shows up either as a text of more than
// 20,000 bytes or as a cut; both refuse it.
constexpr int32_t kTextLimit = 65536;
constexpr int32_t kRichTextMax = 20000;
constexpr int32_t kRefillMax = 65536;
constexpr int kMaxUploads = 20;
// These two only fill in the message about the quota. Changing them here does not change when the
// store answers -2 or -3, so they have to be kept in step with it.
constexpr int kQuotaFiles = 50;
constexpr int kQuotaMegabytes = 100;
// At most 6 pictures, 5 MB each and 12 MB together. The total binds before the count for large
// pictures: two of 5 MB fit, a third would make 15 MB.
const PictureLimits kPictureLimits = {6, 5242880, 12582912};

const char kEmptyReply[] = "Please write a message before sending.";
const char kTooLong[] = "Your reply is too long to send - shorten it, then press Send reply again.";
// Shown through escaping, in the form's error line and in the rich path's alert, so it must stay
// free of HTML entities. The variant below holds one and is only written unescaped.
const char kNotSaved[] = "Your reply could not be saved just now - please press Send reply again in a moment.";
const char kNotSavedAlert[] = "Your reply could not be saved just now &mdash; please try again in a moment.";
const char kAdded[] = "Your reply was added to the request.";
const char kAddedShortened[] = "Your reply was added to the request, shortened to fit the length limit &mdash; the "
                               "thread below shows exactly what was saved.";
const char kNotReopened[] = "Your reply was added to the request, but the request could not be reopened just now. If "
                            "you still need help, please send another reply.";

struct Buffer {
    TextBuffer text = {};
    ~Buffer() { text.Release(); }
    TextBuffer* get() { return &text; }
    const char* c() const { return text.CStr(); }
    int32_t n() const { return text.Length(); }
};

// The row is cleared before any look-up fills it, so the destructor can free its strings also when
// no ticket was found.
struct Ticket {
    QueryRow row;
    Ticket() { ClearQueryRow(&row); }
    ~Ticket() { FreeQueryRowStrings(&row); }
};

struct Asker {
    AskerRow row = {};
    ~Asker() { FreeAskerRowStrings(&row); }
};

struct Parts {
    AttachmentPartList list = {};
    ~Parts() { FreeAttachmentPartList(&list); }
};

// Alerts are fixed texts of this file (written as they are) or, for the rich
// path, escaped.
void AppendAlert(TextBuffer* out, const char* kind, const char* role, const char* text, bool escape)
{
    out->AppendCStr("<div class=\"sv-alert sv-alert--");
    out->AppendCStr(kind);
    out->AppendCStr("\" role=\"");
    out->AppendCStr(role);
    out->AppendCStr("\" style=\"margin: var(--hv-sp-4) 0;\"><div>");
    if (escape)
        AppendHtmlEscaped(out, text, (int32_t)strlen(text));
    else
        out->AppendCStr(text);
    out->AppendCStr("</div></div>");
}

bool IsReplySpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The kept length of a plain reply over the limit: the last character boundary
// at or below the limit, then back to a blank within the last 2,048 bytes.
int32_t PlainCutLength(const char* text, int32_t length)
{
    int32_t first = CharBoundaryLength(text, length, kPlainKept);
    int32_t cut = first;
    // Keeps the search window inside the text: a boundary at 20000 is searched down to 17952, a
    // boundary below 2048 down to 0.
    int32_t stop = first - kBlankSearch > 0 ? first - kBlankSearch : 0;
    for (int32_t i = first - 1; i >= stop; --i)
        if (IsReplySpace(text[i])) {
            cut = i;
            break;
        }
    while (cut > 0 && IsReplySpace(text[cut - 1])) --cut;
    // With a boundary at 20000 and the last blank at 19990 the reply keeps 19990 bytes, fewer if
    // more blanks stand before it. A window without a blank cuts at the boundary, in the middle of
    // a word. If only blanks precede the cut, the boundary is used rather than an empty reply.
    return cut > 0 ? cut : first;
}

// The requester's names: 1 read or no requester row, 0 a database failure.
int ReadRequesterNames(SupportStore* store, uint64_t aid, Asker* asker)
{
    int32_t r = store->ReadAskerById(&asker->row, nullptr, aid);
    if (r < 0) return 0;
    // A ticket without a requester row still accepts the reply: the row is emptied, so both names
    // are stored as empty strings.
    if (r == 0) {
        FreeAskerRowStrings(&asker->row);
        asker->row = AskerRow{};
    }
    return asker->row.firstname.Failed() || asker->row.lastname.Failed() ? 0 : 1;
}

// The refreshed view after a stored reply, or the form when the ticket is gone.
void AppendRefreshedView(TextBuffer* out, CWGUIModelViewControllerHV_Index* c, uint64_t qid, int32_t pageId, int embed,
                         const char* provenEmail)
{
    Ticket fresh;
    // Any result but 1 ends at the look-up form, a failed read included. The row is read again
    // because the reply may have changed the status, and the null reply state leaves the form
    // empty so the stored text is not offered for sending twice.
    if (c->store->FindTicketById(qid, &fresh.row) == 1)
        RenderRequesterTicketView(out, c->store, &fresh.row, pageId, embed, c, provenEmail, nullptr);
    else
        RenderStatusCheckForm(out, pageId, nullptr, nullptr, embed, IsPortalMailAvailable(c->store), nullptr);
}

void ReadRefill(WebRequest* request, Buffer* plain)
{
    request->GetFormText("replytext", plain->get());
    CutAtCharBoundary(plain->get(), kRefillMax);
}

void AddPlainReply(TextBuffer* out, CWGUIModelViewControllerHV_Index* c, WebRequest* request, QueryRow* ticket,
                   int32_t pageId, int embed, const char* provenEmail, int* errorFlag)
{
    Buffer reply, html, clean, plain;
    request->GetFormText("replytext", reply.get());
    bool shortened = false;
    // The textarea's maxlength counts characters, this limit counts bytes: 12,000 two-byte
    // characters pass the browser but make 24,000 bytes here and are cut. The cut is made in the
    // Markdown source, before rendering, so it cannot split an HTML tag.
    if (reply.n() > kPlainKept) {
        reply.text.length = PlainCutLength(reply.c(), reply.n());
        reply.text.data[reply.text.length] = 0;
        shortened = true;
    }
    bool failed = reply.text.Failed();
    int cut = 0;
    if (!failed) {
        RenderMarkdown(html.get(), reply.c());
        hvmail_html_opts opts;
        hvmail_html_opts_init(&opts, 1);
        // The plain text is made from the sanitized HTML, not from the posted source, so both
        // stored forms say the same. The chain stops at the first failure, which later counts as
        // not saved.
        failed = html.text.Failed() || hvmail_sanitize_html(clean.get(), html.c(), html.n(), &opts, nullptr) < 0 ||
                 hvmail_html_to_text(plain.get(), clean.c(), clean.n(), 0, kTextLimit, &cut) < 0;
        if (cut) shortened = true;
    }
    // Tested on the final text, so Markdown that renders to nothing visible counts as empty too.
    // *errorFlag is left alone here.
    if (!failed && !HasVisibleText(plain.c())) {
        AppendAlert(out, "error", "alert", kEmptyReply, false);
        RenderRequesterTicketView(out, c->store, ticket, pageId, embed, c, provenEmail, nullptr);
        return;
    }
    Asker asker;
    uint64_t mid = 0;
    ReplyOutcome outcome = {};
    // mid stays 0 when rendering failed or the names could not be read, so the one test below
    // covers these cases and a failed store alike.
    if (!failed && ReadRequesterNames(c->store, ticket->aid, &asker))
        mid = c->store->AddRequesterReply(ticket, ticket->aid, asker.row.firstname.CStr(), asker.row.lastname.CStr(),
                                          provenEmail, clean.get(), plain.get(), 4, nullptr, &mid, &outcome);
    if (mid == 0) {
        Buffer refill;
        // Read from the request again because the reply buffer may have been shortened in place;
        // the requester gets back up to 65,536 bytes of what was typed.
        ReadRefill(request, &refill);
        AppendAlert(out, "error", "alert", kNotSavedAlert, false);
        ReplyFormState state = {refill.c(), nullptr, kNotSaved};
        RenderRequesterTicketView(out, c->store, ticket, pageId, embed, c, provenEmail, &state);
        *errorFlag = 1;
        return;
    }
    // From here on the reply is stored. A failed reopening is therefore only a warning, never a
    // request to send the same text again.
    bool warned = ReportReplyUpdateFailure(&outcome, ticket->qid) == 1;
    if (warned) AppendAlert(out, "warn", "status", kNotReopened, false);
    if (shortened)
        AppendAlert(out, "success", "status", kAddedShortened, false);
    else if (!warned)
        AppendAlert(out, "success", "status", kAdded, false);
    AppendRefreshedView(out, c, ticket->qid, pageId, embed, provenEmail);
}

int CountUploads(WebRequest* request)
{
    // Relies on the uploads being numbered from 0 without gaps; the first null ends the count.
    int n = 0;
    while (request->GetUploadedFile(n)) ++n;
    return n;
}

}  // namespace

int ReportReplyUpdateFailure(const ReplyOutcome* outcome, uint64_t qid)
{
    if (!outcome) return 0;
    // Quiet when the ticket was updated and either no status change was needed or the reopening
    // worked. Updated 1, changed 1, reopened 0 is reported, and so is updated 0 whatever the other
    // two say.
    if (outcome->ticketupdated && !(outcome->statuschanged && !outcome->reopened)) return 0;
    char line[160];
    snprintf(line, sizeof line,
             "AUDIT ticket %llu: a requester reply was stored but the ticket could not be updated or reopened",
             (unsigned long long)qid);
    WriteLogSinkLine(line);
    return 1;
}

void AddPortalRichReply(TextBuffer* out, WebRequest* request, CWGUIModelViewControllerHV_Index* controller,
                        QueryRow* ticket, int32_t pageId, int embed, const char* provenEmail, const char* plainText,
                        const char* richHtml, int* errorFlag)
{
    int unusedFlag = 0;
    if (!errorFlag) errorFlag = &unusedFlag;
    SupportStore* store = controller->store;
    // The state of the whole function: each later stage runs only while this is null, and the
    // first problem decides the message. It may point into pictureMessage, which is why that
    // buffer lives at function scope.
    const char* problem = nullptr;
    bool quota = false;
    char pictureMessage[320];
    Buffer html, text;
    Parts parts;
    Asker asker;
    int32_t refused = 0;
    html.text.AppendCStr(richHtml ? richHtml : "");

    if (html.n() > kRichPostedMax) {
        // The gate is 20 files although the message names 6 pictures: 7 to 20 files go on to the
        // extraction, which applies kPictureLimits and reports what it skipped.
        problem = kTooLong;
    } else if (CountUploads(request) > kMaxUploads) {
        snprintf(pictureMessage, sizeof pictureMessage,
                 "Too many files - a reply can carry at most %d pictures. Press Send reply again with fewer pictures.",
                 kPictureLimits.maxPictures);
        problem = pictureMessage;
    } else {
        std::vector<PictureUpload> records;
        const PictureUpload* uploads = CollectPictureUploads(request, &records);
        int32_t skipped = 0;
        hvmail_rich_counters counters;
        memset(&counters, 0, sizeof counters);
        int cut = 0;
        // The extraction has to come before the text conversion, because it works on html itself
        // and the text must match the HTML that is stored.
        if (html.text.Failed() ||
            ExtractInlinePictures(uploads, html.get(), &parts.list, &kPictureLimits, kPicturesBestEffort, &skipped,
                                  nullptr, nullptr, &counters) < 0 ||
            hvmail_html_to_text(text.get(), html.c(), html.n(), 0, kTextLimit, &cut) < 0) {
            problem = kNotSaved;
        } else if (cut || text.n() > kRichTextMax) {
            problem = kTooLong;
        } else {
            // The larger count, not the sum, so a picture present in both counters is not reported
            // twice: 2 skipped and 3 dropped give 3.
            refused = skipped > counters.img_dropped ? skipped : counters.img_dropped;
            if (!HasVisibleText(text.c())) {
                snprintf(pictureMessage, sizeof pictureMessage,
                         "The pictures in your reply could not be added - only PNG, JPEG and GIF pictures of at most "
                         "%d MB each can be added. Add them again, or write a message.",
                         (int)(kPictureLimits.maxBytesEach / 1048576));
                problem = refused > 0 ? pictureMessage : kEmptyReply;
            }
        }
    }
    if (!problem && !ReadRequesterNames(store, ticket->aid, &asker)) problem = kNotSaved;

    ReplyOutcome outcome = {};
    if (!problem) {
        uint64_t total = 0;
        // Adds up the content bytes of the pictures, which the store is given along with the list.
        for (const AttachmentPartNode* p = parts.list.first; p; p = p->next) total += (uint64_t)p->content.Length();
        uint64_t mid = 0;
        int32_t r = store->AddRequesterReplyWithFiles(ticket, ticket->aid, asker.row.firstname.CStr(),
                                                      asker.row.lastname.CStr(), provenEmail, text.get(), html.get(),
                                                      &parts.list, total, &mid, &outcome);
        if (r == -2 || r == -3) {
            snprintf(pictureMessage, sizeof pictureMessage,
                     "Your reply has not been sent - this request already holds as many files from you as it can "
                     "take (%d files or %d MB in all). Remove the pictures from your reply, then press Send reply "
                     "again.",
                     kQuotaFiles, kQuotaMegabytes);
            problem = pictureMessage;
            quota = true;
        } else if (r != 1) {
            problem = kNotSaved;
        }
    }

    if (problem) {
        // A copy, because a sentence may be added and the text is shown twice, in the alert and at
        // the form.
        std::string message = problem;
        Buffer restored, refill;
        bool restoredSet = false;
        // Over the quota only the plain text is refilled, which matches the message asking for the
        // pictures to be removed.
        if (!quota) {
            Buffer posted;
            // Takes the posted field again, since html has been through the extraction. A post
            // over the size limit is not handed back as rich HTML; the form then carries just the
            // plain text.
            if (request->GetFormText("replytext_html", posted.get()) == 0 && posted.n() <= kRichPostedMax) {
                hvmail_html_opts opts;
                hvmail_html_opts_init(&opts, 5);
                if (hvmail_sanitize_html(restored.get(), posted.c(), posted.n(), &opts, nullptr) < 0)
                    restored.text.Free();
                restoredSet = true;
                if (restored.n() > 0) message += " Pictures need to be added again.";
            }
        }
        if (plainText) refill.text.AppendCStr(plainText);
        CutAtCharBoundary(refill.get(), kRefillMax);
        AppendAlert(out, "error", "alert", message.c_str(), true);
        // Null means no rich field in the form at all. The state only points at refill, restored
        // and message, so all three must outlive the rendering call.
        ReplyFormState state = {refill.c(), restoredSet ? restored.c() : nullptr, message.c_str()};
        RenderRequesterTicketView(out, store, ticket, pageId, embed, controller, provenEmail, &state);
        *errorFlag = 1;
        return;
    }

    // Counts pictures that reached the store and were not kept, for example 3 given and 2 stored
    // make 1. Refused ones were left out earlier and have their own warning, so both alerts can
    // appear.
    int32_t notSaved = outcome.filesgiven - outcome.filesstored;
    bool reopenWarning = ReportReplyUpdateFailure(&outcome, ticket->qid) == 1;
    char line[400];
    if (refused > 0) {
        char limits[96];
        snprintf(limits, sizeof limits, "up to %d, each at most %d MB and %d MB in all", kPictureLimits.maxPictures,
                 (int)(kPictureLimits.maxBytesEach / 1048576), (int)(kPictureLimits.maxBytesTotal / 1048576));
        snprintf(line, sizeof line,
                 "Your reply was added to the request, but %d picture%s could not be added - only PNG, JPEG and GIF "
                 "pictures can be added, %s. The conversation below shows exactly what was saved.",
                 (int)refused, refused == 1 ? "" : "s", limits);
        AppendAlert(out, "warn", "status", line, true);
    }
    if (notSaved > 0) {
        snprintf(line, sizeof line,
                 "Your reply was added to the request, but %d picture%s could not be saved. The conversation below "
                 "shows exactly what was saved.",
                 (int)notSaved, notSaved == 1 ? "" : "s");
        AppendAlert(out, "warn", "status", line, true);
    }
    if (reopenWarning) AppendAlert(out, "warn", "status", kNotReopened, true);
    if (refused <= 0 && notSaved <= 0 && !reopenWarning) AppendAlert(out, "success", "status", kAdded, true);
    AppendRefreshedView(out, controller, ticket->qid, pageId, embed, provenEmail);
}

void HandleStatusReply(CWGUIModelViewControllerHV_Index* controller, WebRequest* request, int32_t pageId, int embed)
{
    Buffer number, email, plain, rich, body;
    body.text.Reserve(kBodyReserve);
    request->GetFormText("check_ticketnum", number.get());
    request->GetFormText("check_email", email.get());
    request->GetFormText("replytext", plain.get());
    // The form writes replytext_html as a disabled field, which browsers do not post. Unless
    // something on the page enables it, the reply takes the plain path.
    bool hasRich = request->GetFormText("replytext_html", rich.get()) == 0 && rich.n() > 0;
    Ticket ticket;
    int errorFlag = 0;
    // The look-up reads both as C strings: a NUL would hide what follows it.
    int found = HoldsControlByte(number.c(), number.n(), 1) || HoldsControlByte(email.c(), email.n(), 0)
                    ? 0
                    : FindRequesterTicket(controller->store, number.c(), email.c(), &ticket.row, nullptr, nullptr);
    // A look-up failure (below 0) and a ticket not found (0) get different messages, and only the
    // failure sets the error flag. Numbers or addresses with control bytes are treated as not
    // found without asking the database.
    if (found != 1) {
        RenderStatusCheckForm(body.get(), pageId, found < 0 ? kLookupUnreachable : kLookupNotFound, nullptr, embed,
                              IsPortalMailAvailable(controller->store), nullptr);
        errorFlag = found < 0 ? 1 : 0;
    } else if (hasRich) {
        AddPortalRichReply(body.get(), request, controller, &ticket.row, pageId, embed, email.c(), plain.c(), rich.c(),
                           &errorFlag);
    } else {
        AddPlainReply(body.get(), controller, request, &ticket.row, pageId, embed, email.c(), &errorFlag);
    }
    AnswerStatusPage(request, controller->store, body.get(), embed, errorFlag);
}
