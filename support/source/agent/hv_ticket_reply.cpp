// hv_ticket_reply.cpp - page 39. Every refusal comes before the store call, so
// a refused reply leaves nothing behind; after the store call failures only
// turn the outcome line into a warning.
#include "agent/hv_ticket_reply.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "agent/hv_agent_permissions.h"
#include "agent/hv_agent_rows.h"
#include "agent/hv_agent_text.h"
#include "agent/hv_duration_text.h"
#include "agent/hv_reply_mail.h"
#include "agent/hv_ticket_detail.h"
#include "core/hv_password.h"
#include "core/hv_service_config.h"
#include "db/hv_support_store.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_html_to_text.h"
#include "mail/hv_inline_pictures.h"
#include "mail/hv_markdown.h"
#include "mail/hv_visible_text.h"
#include "outbound/hv_social_reply.h"
#include "store/hv_store_statements.h"
#include "web/hv_agent_session.h"
#include "web/hv_page_controllers.h"
#include "web/hv_picture_uploads.h"
#include "web/hv_request_host.h"
#include "web/hv_session_store.h"
#include "web/hv_web_request.h"

namespace {

// Takes an agent's posted reply or internal note through checks, storage, delivery and a fresh
// ticket view. The body arrives either as Markdown, which is rendered and sanitized here, or as
// bodyhtml with uploaded pictures; both ways end in the same html and text buffers, which the
// store and the mail then share. A single AddAgentReply call divides the work: before it a problem
// is answered with kCode and a message, after it the outcome is gathered in one line and an alert
// class. That line is shown above the ticket detail rendered at the end.
const char kCode[] = "OMREPLY-ERR";
const char kNotSaved[] = "The reply could not be saved - please try again.";
const char kTooLong[] = "The reply is too long - shorten it and send again.";
const char kGone[] = "This ticket no longer exists.";

// Owns the picture parts for the whole request, so every early return after extraction frees them.
// The list starts zeroed because the Markdown path reaches the destructor without having filled
// it.
struct ScopedParts {
    AttachmentPartList list = {};
    ~ScopedParts() { FreeAttachmentPartList(&list); }
};

// Accepts plain decimal digits only and gives 0 for anything else, so callers treat 0 as missing
// or malformed. The digit test matters because strtoull alone would take "-1" and wrap it to a
// huge number. Twenty characters is the length of the largest 64-bit value; a larger 20-digit
// number saturates instead of wrapping.
uint64_t FormNumber(const WebRequest* request, const char* name)
{
    ScopedTextBuffer text;
    request->GetFormText(name, text.get());
    const char* s = text.CStr();
    if (!*s || strspn(s, "0123456789") != strlen(s) || strlen(s) > 20) return 0;
    return strtoull(s, nullptr, 10);
}

// Picks the refusal text by name first and by reason second: an empty name, "the message" and
// "picture" are not file names, so they get general wording. The 5 MB, 10 pictures and 12 MB
// quoted here repeat the limits set in HandleTicketReply and have to change together with them.
void PictureFailureMessage(char* out, size_t size, const char* name, int32_t reason)
{
    if (!*name || strcmp(name, "the message") == 0)
        snprintf(out, size, "%s", kNotSaved);
    else if (strcmp(name, "picture") == 0)
        snprintf(out, size, "A picture could not be added - please send again.");
    else if (reason == kPictureMissing)
        snprintf(out, size, "The picture %s did not arrive with the reply - add it again, then send.", name);
    else if (reason == kPictureDamaged)
        snprintf(out, size,
                 "The picture %s cannot be sent - it must be an undamaged PNG, JPEG or GIF picture of at most %d "
                 "pixels a side and %d megapixels in all. Remove it, then send again.",
                 name, 10000, 40);
    else if (reason == kPictureTooLarge)
        snprintf(out, size, "The picture %s is larger than %d MB - remove it or add a smaller copy, then send again.",
                 name, 5);
    else if (reason == kPictureTooMany)
        snprintf(out, size,
                 "The picture %s is one too many - a reply can carry at most %d pictures. Remove one, then send again.",
                 name, 10);
    else if (reason == kPictureTotal)
        snprintf(out, size,
                 "The picture %s takes this reply's pictures over %d MB in all - remove it or use smaller pictures, "
                 "then send again.",
                 name, 12);
    else
        snprintf(out, size, "The picture %s could not be added - please send again.", name);
}

// The invite's token: the local FILETIME as hex, hashed; its last 40 characters.
void MakeRatingLink(WebRequest* request, SupportStore* store, const QueryRow* ticket, TextBuffer* link)
{
    const AgentSession* session = request->context.session;
    const ServiceConfig* config = session->owner ? session->owner->config : nullptr;
    // Each early return in this method leaves link empty, and the reply mail is then sent with an
    // empty link text.
    if (!config) return;
    const char* host = request->GetHeader("Host");
    bool useBase = config->wwwbaseurl.Length() > 0;
    char origin[300];
    // The configured base address wins; the Host header is consulted only when none is set.
    if (!useBase && !MailedLinkOrigin(config, host, RequestCameOverTls(request), origin, sizeof origin)) {
        WarnMailedLinkWithoutHost();  // the mail goes without the invitation
        return;
    }
    uint64_t now = LocalFileTimeNow();
    char buffer[96];
    int n =
        snprintf(buffer, sizeof buffer, "%08lx%08lx", (unsigned long)(now >> 32), (unsigned long)(now & 0xffffffffu));
    if (HashPassword(buffer, n) != HV_PASSWORD_DIGEST_CHARS) return;
    const char* token = buffer + 40;
    if (store->AddRatingInvite(ticket->qid, ticket->aid, token) == 0) return;
    char text[1400];
    if (useBase) {
        // Trailing slashes are removed because the format adds its own: a base ending in "/help//"
        // becomes "/help" and then "/help/?oid=18".
        std::string base = config->wwwbaseurl.CStr();
        while (!base.empty() && base.back() == '/') base.pop_back();
        snprintf(text, sizeof text, "%s/?oid=18&rtk=%s", base.c_str(), token);
    } else {
        snprintf(text, sizeof text, "%s/?oid=%d&rtk=%s", origin, 18, token);
    }
    link->AppendCStr(text);
}

}  // namespace

void HandleTicketReply(uint32_t pageId, WebRequest* request)
{
    if (pageId != 39 || !request) return;
    AgentSession* session = request->context.session;
    SupportStore* store = request->context.store;
    if (!session || !session->owner || !store)
        return AnswerStatusCode(request, kCode, "Your session expired - sign in again.");
    if (request->method != HV_WEB_METHOD_POST) return AnswerStatusCode(request, kCode, "Invalid request.");
    request->ParseForm();
    uint64_t qid = FormNumber(request, "qid");
    // A value past 32 bits names no status (it must not wrap onto one).
    const uint64_t statusField = FormNumber(request, "statusid");
    // From here on 0 means that no status was chosen. An unknown or retired status is also turned
    // into 0 below, so a stale choice in the form does not cost the agent the reply.
    uint32_t statusid = statusField <= 0xffffffffu ? (uint32_t)statusField : 0;
    ScopedTextBuffer body, isnote;
    request->GetFormText("body", body.get());
    request->GetFormText("isnote", isnote.get());
    int note = strcmp(isnote.CStr(), "1") == 0;
    if (statusid) {
        const StatusRow* status = store->FindStatusById(statusid);
        if (!status || status->isnotactive != 0) statusid = 0;
    }
    // The presence of the field decides, not its content: an empty bodyhtml still takes the
    // picture path and is refused there for having no visible text.
    bool rich = request->HasFormField("bodyhtml");
    ScopedTextBuffer html, text;
    if (!rich) {
        if (body.text.Length() > 65536) return AnswerStatusCode(request, kCode, kTooLong);
        ScopedTextBuffer rendered;
        RenderMarkdown(rendered.get(), body.CStr());
        hvmail_html_opts opts;
        hvmail_html_opts_init(&opts, 1);
        int cut = 0;
        // The steps feed each other, rendered Markdown to sanitized html to plain text, and the
        // first failure stops the chain. RenderMarkdown's outcome is seen only through the buffer,
        // so Failed is tested before its content is used.
        if (rendered.text.Failed() ||
            hvmail_sanitize_html(html.get(), rendered.CStr(), rendered.text.Length(), &opts, nullptr) < 0 ||
            hvmail_html_to_text(text.get(), html.CStr(), html.text.Length(), 0, 65536, &cut) < 0)
            return AnswerStatusCode(request, kCode, kNotSaved);
        // A text that had to be cut at 65536 is refused, so a shortened reply is never stored as
        // if it were whole.
        if (cut) return AnswerStatusCode(request, kCode, kTooLong);
        if (qid == 0 || !HasVisibleText(text.CStr())) return AnswerStatusCode(request, kCode, "Type a reply first.");
    } else if (qid == 0) {
        return AnswerStatusCode(request, kCode, kGone);
    }
    ScopedRow<QueryRow> ticket;
    // A ticket that could not be read (the database is unreachable) is not a
    // ticket that is gone: the agent is told to send again.
    int32_t read = store->ReadTicketById(qid, &ticket.row);
    if (read < 0) return AnswerStatusCode(request, kCode, kNotSaved);
    // A ticket the agent may not see gets the same answer as one that does not exist, so the two
    // cannot be told apart.
    if (read == 0 || !CanViewTicket(store, &ticket.row, session->agentId))
        return AnswerStatusCode(request, kCode, kGone);
    if (ticket.row.mergedto != 0)
        return AnswerStatusCode(request, kCode, "This ticket was merged into another ticket - reply there instead.");
    // Tickets without a department, and agents without a single permission row, skip this check.
    // Once an agent has rows, the ticket's department needs one of its own: with a row for
    // department 3 only, a reply in department 5 finds no row and is refused. Notes and replies
    // are separate rights.
    if (ticket.row.deptid != 0 && !AgentHasNoPermissionRows(store, session->agentId)) {
        const PermissionsRow* row = FindAgentDeptPermission(store, session->agentId, ticket.row.deptid);
        if (!row || !(note ? row->allownote : row->allowreply))
            return AnswerStatusCode(request, kCode,
                                    note ? "You do not have permission to add notes on this ticket."
                                         : "You do not have permission to reply to this ticket.");
    }
    // This test has to wait for the ticket, since the right depends on its department. Lacking it
    // drops only the status change; the reply goes ahead.
    if (statusid && !AllowChangeStatus(store, ticket.row.deptid, session->agentId)) statusid = 0;

    ScopedParts pictures;
    int32_t dropped = 0;
    if (rich) {
        // bodyend works as an end marker: without it the form counts as cut short, and the reply
        // is refused instead of being stored in part.
        if (!request->HasFormField("bodyend"))
            return AnswerStatusCode(request, kCode, "The reply did not arrive complete - please send it again.");
        request->GetFormText("bodyhtml", html.get());
        if (html.text.Length() > 262144) return AnswerStatusCode(request, kCode, kTooLong);
        std::vector<PictureUpload> records;
        const PictureUpload* uploads = CollectPictureUploads(request, &records);
        // At most 10 pictures, 5 MB each (5 * 1048576 = 5242880) and 12 MB together (12582912).
        // The total can bite first: three pictures of 5 MB make 15 MB and are refused although
        // each one is allowed.
        PictureLimits limits = {10, 5242880, 12582912};
        ScopedTextBuffer failedName;
        int32_t reason = 0;
        hvmail_rich_counters counters = {};
        // A single failing picture refuses the whole reply, and failedName and reason say which
        // one and why. The plain text is made only after this call, from the html it leaves
        // behind, so the two describe the same message.
        if (ExtractInlinePictures(uploads, html.get(), &pictures.list, &limits, kPicturesAllOrNothing, nullptr,
                                  failedName.get(), &reason, &counters) < 0) {
            char message[512];
            PictureFailureMessage(message, sizeof message, failedName.CStr(), reason);
            return AnswerStatusCode(request, kCode, message);
        }
        // Counts pictures that were left out without failing the reply. It decides the wording
        // when nothing visible remains and adds a warning to the outcome line later.
        dropped = counters.img_dropped;
        int cut = 0;
        if (hvmail_html_to_text(text.get(), html.CStr(), html.text.Length(), 0, 65536, &cut) < 0)
            return AnswerStatusCode(request, kCode, kNotSaved);
        if (cut) return AnswerStatusCode(request, kCode, kTooLong);
        if (!HasVisibleText(text.CStr()))
            return AnswerStatusCode(request, kCode,
                                    dropped == 0 ? "Type a reply first."
                                                 : "The pictures in this reply could not be used - add them with "
                                                   "Insert picture, paste or drop, or type a reply.");
    }
    // The Markdown source is checked along with its results, because rendering may change how the
    // marker is written. For a rich reply the body field is not the message, so it is not looked
    // at.
    if (HoldsAICheckNote(text.get()) || HoldsAICheckNote(html.get()) || (!rich && HoldsAICheckNote(body.get())))
        return AnswerStatusCode(request, kCode,
                                "The draft still holds a [CHECK: ...] note from the AI - resolve it before sending.");

    // stored starts at 0, so a picture counts as kept only when the store says so; updated starts
    // at 1, so the status warning appears only when the store clears it.
    int32_t stored = 0, updated = 1;
    int32_t sent = pictures.list.count;
    uint64_t mid = store->AddAgentReply(&ticket.row, session->agentId, session->firstName, session->lastName,
                                        session->loginName, html.get(), text.get(), note, statusid,
                                        sent > 0 ? &pictures.list : nullptr, &stored, &updated);
    if (mid == 0) return AnswerStatusCode(request, kCode, kNotSaved);

    std::string line;
    const char* alert = "om-alert--success";
    // A note stays internal: this branch comes first so that neither the social channel nor the
    // mail is reached.
    if (note) {
        line = "Internal note added.";
    } else if (ticket.row.openchtype == 4) {
        ScopedTextBuffer why;
        if (SendSocialReply(store, text.get(), ticket.row.qid, why.get()) == 1) {
            line = "Reply saved and sent to the social channel.";
            if (sent == 1) line += " The picture was not sent - the social channel carries text only.";
            if (sent > 1)
                line +=
                    " The " + std::to_string(sent) + " pictures were not sent - the social channel carries text only.";
            if (sent > 0) alert = "om-alert--warn";
        } else {
            line = "Reply saved, but sending to the social channel failed";
            if (why.text.Length() > 0) line += std::string(" (") + why.CStr() + ")";
            line += ".";
            alert = "om-alert--warn";
        }
    } else {
        ScopedTextBuffer address;
        int32_t got = store->GetAskerLoginEmail(ticket.row.aid, address.get());
        // A failed read and a missing address are kept apart, because sending again can help with
        // the first but not with the second.
        if (got < 0) {
            line = "Reply saved, but it was not emailed: the requester's address could not be read. Send the reply "
                   "again to email it.";
            alert = "om-alert--warn";
        } else if (got == 0 || address.text.Length() == 0) {
            line = "Reply saved. No email address is on file for the requester.";
            alert = "om-alert--warn";
        } else {
            ScopedTextBuffer link;
            // The rating invitation goes only with replies on resolved tickets that have no rating
            // yet; a rating of 0 means none was given.
            if (StatusBucketOf(store, ticket.row.statusid) == kStatusBucketResolved && ticket.row.rating == 0)
                MakeRatingLink(request, store, &ticket.row, link.get());
            if (SendReplyMail(store, &ticket.row, mid, text.get(), html.get(), address.CStr(), link.CStr(),
                              sent > 0 ? &pictures.list : nullptr) == 1) {
                line = std::string("Reply saved and emailed to ") + address.CStr() + ".";
            } else {
                line = "Reply saved. The email notification could not be sent (check the outgoing mail settings).";
                alert = "om-alert--warn";
            }
        }
    }
    if (dropped > 0) {
        line += dropped == 1 ? " 1 picture was left out - only pictures added with Insert picture, paste or drop can "
                               "be sent."
                             : " " + std::to_string(dropped) +
                                   " pictures were left out - only pictures added with Insert picture, paste or drop "
                                   "can be sent.";
        alert = "om-alert--warn";
    }
    // With 3 pictures sent and 1 stored, n is 2 and the plural sentence is added.
    if (stored < sent) {
        int32_t n = sent - stored;
        line += n == 1 ? " 1 picture could not be stored - the ticket shows its description instead."
                       : " " + std::to_string(n) +
                             " pictures could not be stored - the ticket shows their descriptions instead.";
        alert = "om-alert--warn";
    }
    // This comes last because it rewrites the start of a line that the steps above have already
    // extended.
    if (!updated) {
        alert = "om-alert--warn";
        if (note) {
            // Swaps the first sentence and keeps whatever was added after it, such as a picture
            // warning. The literal must match the one assigned in the note branch exactly, since
            // its length decides where the kept part begins.
            line = "Internal note added, but the ticket's status could not be updated - check the status and set it "
                   "again." +
                   line.substr(strlen("Internal note added."));
        } else {
            std::string earlier = line;
            line = "Reply saved, but the ticket's status could not be updated - check the status and set it again.";
            if (!earlier.empty()) line += " " + earlier;
        }
    }
    TextBuffer out = {};
    out.flags |= TextBuffer::kKeepStorage;
    out.Reserve(65536);
    RenderTicketDetail(store, &out, &ticket.row, session, line.c_str(), alert);
    // The reply is already stored at this point, so a failure here concerns only the page. Both
    // branches run on to Release, which this unscoped buffer needs.
    if (out.Failed())
        SendPageBuildFailure(request, "ticket detail");
    else
        request->SendHtml(out.CStr(), out.Length());
    out.Release();
}
