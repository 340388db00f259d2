// hv_portal_ticket_view.cpp - the requester's view of one ticket.
#include "portal/hv_portal_ticket_view.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "core/hv_html_escape.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "mail/hv_id_list.h"
#include "mail/hv_stored_content.h"
#include "portal/hv_portal_tokens.h"
#include "store/hv_ticket_event_codes.h"
#include "web/hv_download_names.h"

namespace {

// Renders one ticket for its requester: heading with status, recent activity, conversation with
// attachments, and the reply form. RenderRequesterTicketView runs these parts in page order and
// appends them to one output buffer. Internal status codes are first reduced to four requester
// classes, which the badge, the state line and the timeline share. One TokenState is passed
// through all messages, so download links and inline pictures use the same token, issued only once
// something needs it. A message's inline pictures are collected while its content is rendered and
// then left out of its attachment list, so the content has to come first.
constexpr int32_t kRecentEvents = 8;
// Fewer than the events fetched, because kinds without a text for the requester are skipped. If
// six of the eight are such kinds, two items are shown.
constexpr int32_t kTimelineItems = 4;

void Esc(TextBuffer* out, const char* text)
{
    if (text) AppendHtmlEscaped(out, text, (int32_t)strlen(text));
}

// The format must take exactly one unsigned long long. A result that does not fit is dropped
// whole, not cut. The longest one in use just fits: "&amp;attdl=" has 11 characters and the
// largest number 20 digits, 31 in all plus the terminator.
void Num(TextBuffer* out, const char* format, unsigned long long value)
{
    char text[32];
    int n = snprintf(text, sizeof text, format, value);
    if (n > 0 && n < (int)sizeof text) out->Append(text, n);
}

// An unknown status, or no store, gives code 0; callers that must tell this from a real code pass
// known.
int32_t StatusCodeOf(SupportStore* store, uint32_t statusid, bool* known)
{
    const StatusRow* row = store ? store->FindStatusById(statusid) : nullptr;
    if (known) *known = row != nullptr;
    return row ? row->code : 0;
}

int32_t ClassOfStatus(SupportStore* store, uint32_t statusid)
{
    bool known = false;
    int32_t code = StatusCodeOf(store, statusid, &known);
    // An unknown status is shown as in progress, so callers always get one of the four classes.
    return known ? ClassifyRequesterStatus(code) : kRequesterInProgress;
}

bool IsDoneCode(int32_t code)
{
    // The same four codes that ClassifyRequesterStatus maps to solved or closed. Change both
    // together, or the badge and the reopening hint of the reply form will disagree.
    return code == 600 || code == 700 || code == 800 || code == 850;
}

struct Attachments {
    AttachmentRowList list = {};
    ~Attachments() { FreeAttachmentRowList(&list); }
};

// At most one token attempt per rendering; every link of the page uses it.
struct TokenState {
    CWGUIModelViewControllerHV_Index* controller;
    uint64_t qid;
    bool tried = false;
    char token[HV_PORTAL_TOKEN_LENGTH + 1] = "";

    const char* Get()
    {
        if (!tried && controller) {
            // Set before the attempt, so a failure is not repeated for every message. The token
            // then stays empty, and so it does without a controller; the attachment list answers
            // an empty token with a plain count.
            tried = true;
            if (IssueAttachmentToken(controller, qid, token) != 0) token[0] = 0;
        }
        return token;
    }
};

void AppendTimeline(TextBuffer* out, SupportStore* store, uint64_t qid)
{
    QueryEventRowList events = {};
    // No events and a failed read look the same to the requester: the section is left out, heading
    // included.
    if (store->ListRecentTicketEvents(qid, kRecentEvents, &events) < 1) {
        FreeQueryEventRowList(&events);
        return;
    }
    // Items are built apart from the page because the heading may only be written once at least
    // one event has turned out to be showable.
    TextBuffer items;
    items.Init();
    int32_t made = 0;
    for (const QueryEventRowNode* e = events.first; e && made < kTimelineItems; e = e->next) {
        const char* text = nullptr;
        bool action = false;
        switch (e->eventcode) {
        case TicketEventCreated: text = "Request received"; break;
        case TicketEventRequesterReplied:
        case TicketEventRequesterMailReply: text = "You replied"; break;
        case TicketEventRated: text = "You rated this request"; break;
        case TicketEventAgentReplied: text = "Support replied"; break;
        case TicketEventStatusChanged:
            // Uses the status recorded with the event, not the ticket's present one, so older
            // steps keep their own wording.
            switch (ClassOfStatus(store, (uint32_t)e->status)) {
            case kRequesterWaiting:
                text = "We asked for more information &mdash; reply when ready";
                action = true;
                break;
            case kRequesterSolved: text = "Marked solved"; break;
            case kRequesterClosed: text = "Request closed"; break;
            default: text = "Status updated"; break;
            }
            break;
        // Continues the loop, not just the switch: a skipped event writes nothing and does not use
        // up one of the four places.
        default: continue;
        }
        items.AppendCStr(action ? "<li class=\"sv-timeline-action\">" : "<li>");
        items.AppendCStr("<span class=\"sv-timeline-date\">");
        AppendPortalDate(&items, e->adddate);
        items.AppendCStr("</span><span class=\"sv-timeline-text\">");
        // Unescaped because every text here is a literal, one of them with an HTML entity. Text
        // from the database must not take this way.
        items.AppendCStr(text);
        items.AppendCStr("</span></li>");
        ++made;
    }
    FreeQueryEventRowList(&events);
    if (items.Failed()) {
        // Passes the failure on to the page buffer; otherwise the page would go out with the
        // section silently missing.
        out->FailAndFree();
    } else if (made > 0) {
        out->AppendCStr("<h2 class=\"sv-section-title\">Recent activity</h2><ol class=\"sv-timeline\">");
        out->Append(items.CStr(), items.Length());
        out->AppendCStr("</ol><hr class=\"sv-divider\" />");
    }
    items.Release();
}

void AppendMessage(TextBuffer* out, SupportStore* store, const QueryRow* ticket, const MessageRow* m, int32_t pageId,
                   TokenState* token)
{
    // Type 100 is the requester's own message. Everything else that gets here is marked as
    // support.
    bool requester = m->msgtype == 100;
    out->AppendCStr(requester ? "<div class=\"sv-card sv-msg\">"
                              : "<div class=\"sv-card sv-msg\" style=\"border-left: 4px solid var(--hv-primary);\">");
    out->AppendCStr("<div class=\"sv-msg-author\"><strong>");
    Esc(out, m->firstname.CStr());
    out->AppendCStr(" ");
    Esc(out, m->lastname.CStr());
    out->AppendCStr("</strong>");
    if (!requester) out->AppendCStr(" <span class=\"sv-muted-text\" style=\"font-weight: normal;\">(support)</span>");
    out->AppendCStr("<span class=\"sv-msg-date\" style=\"float: right;\">");
    AppendPortalDate(out, (int64_t)m->adddate);
    out->AppendCStr("</span></div>");

    Attachments files;
    int32_t listed = 0;
    IdList shown;
    bool hasContent = m->content.Length() > 0;
    if ((m->format == 4 || m->format == 5) && hasContent) {
        if (m->attachcount > 0) listed = store->ListMessageAttachments(m->mid, &files.list);
        // Reads the token without requesting one when no attachment rows were listed, so messages
        // without files cause no token to be issued.
        const char* tok = listed > 0 ? token->Get() : token->token;
        out->AppendCStr(m->format == 4 ? "<div class=\"sv-msg-rich\">" : "<div class=\"sv-msg-rich sv-msg-mail\">");
        // The ids of files shown inside the content are gathered in shown, which the attachment
        // list below uses to avoid offering them a second time.
        RenderStoredContent(out, m, listed > 0 ? &files.list : nullptr, kPortalLink, ticket->qid, tok, &shown);
        out->AppendCStr("</div>");
    } else if ((m->format == 3 || (m->format == 2 && m->msgtype == 200)) && hasContent) {
        out->AppendCStr("<div class=\"sv-msg-rich\">");
        RenderStoredContent(out, m, nullptr, kPortalLink, ticket->qid, nullptr, nullptr);
        out->AppendCStr("</div>");
    } else {
        out->AppendCStr("<div class=\"sv-msg-plain\">");
        // The fallback for other formats and for messages without content: the text version,
        // escaped.
        Esc(out, m->textcontent.CStr());
        out->AppendCStr("</div>");
    }
    if (m->attachcount > 0) {
        const char* tok = token->Get();
        // Rows already listed are handed over to save a second query. With none, as for a format 3
        // message with files or after a failed listing, null makes the function list them itself.
        RenderMessageAttachmentList(out, store, m, pageId, tok, listed > 0 ? &files.list : nullptr, listed, &shown);
    }
    out->AppendCStr("</div>");
}

void AppendReplyForm(TextBuffer* out, SupportStore* store, const QueryRow* ticket, int32_t pageId, int embed,
                     const char* provenEmail, const ReplyFormState* reply)
{
    bool done = IsDoneCode(StatusCodeOf(store, ticket->statusid, nullptr));
    bool error = reply && reply->error && reply->error[0];
    out->AppendCStr("<hr class=\"sv-divider\" /><h2 class=\"sv-section-title\">Add a reply</h2>");
    if (done)
        out->AppendCStr(
            "<p class=\"sv-muted-text\" id=\"replytext-reopen\">This request is marked done &mdash; sending "
            "a reply reopens it.</p>");
    out->AppendCStr("<form method=\"post\" action=\"/?oid=");
    // Cast to 32 bits first, so a negative id does not widen into a 20-digit number: -1 is written
    // as 4294967295. The links further down do the same.
    Num(out, "%llu", (unsigned long long)(uint32_t)pageId);
    // The field names here are the ones HandleStatusReply reads, so rename them only in both
    // places.
    out->AppendCStr("\" enctype=\"multipart/form-data\" class=\"sv-reply-form\">"
                    "<input type=\"hidden\" name=\"checkaction\" value=\"reply\" />"
                    "<input type=\"hidden\" name=\"check_ticketnum\" value=\"");
    Esc(out, ticket->qtag.CStr());
    out->AppendCStr("\" /><input type=\"hidden\" name=\"check_email\" value=\"");
    Esc(out, provenEmail);
    out->AppendCStr("\" />");
    if (embed) out->AppendCStr("<input type=\"hidden\" name=\"embed\" value=\"1\" />");
    out->AppendCStr(
        "<label class=\"sv-visually-hidden\" for=\"replytext\">Your reply</label>"
        "<textarea class=\"sv-textarea\" id=\"replytext\" name=\"replytext\" rows=\"5\" maxlength=\"20000\" "
        "required aria-describedby=\"");
    if (done) out->AppendCStr("replytext-reopen ");
    out->AppendCStr("replytext-hint");
    // Closes aria-describedby and opens aria-invalid; the quote that ends it comes with the next
    // literal. For a done ticket with an error, describedby names the reopen, hint and err
    // paragraphs in that order.
    if (error) out->AppendCStr(" replytext-err\" aria-invalid=\"true");
    out->AppendCStr("\" placeholder=\"Write your reply...\" data-hvrich=\"1\">");
    if (reply && reply->text && reply->text[0]) {
        // HTML parsers drop a newline directly after the textarea tag. This extra one is dropped
        // instead of a newline the requester typed first.
        out->AppendCStr("\n");
        Esc(out, reply->text);
    }
    out->AppendCStr("</textarea>");
    if (reply && reply->richHtml) {
        // Disabled fields are not submitted, so without a script that enables it the restored HTML
        // stays unsent and the visible plain text counts.
        out->AppendCStr("<input type=\"hidden\" name=\"replytext_html\" disabled value=\"");
        Esc(out, reply->richHtml);
        out->AppendCStr("\" />");
    }
    out->AppendCStr("<p class=\"sv-hint\" id=\"replytext-hint\" data-hvplainhint>Formatting: **bold** *italic* `code` "
                    "[link](https://...) &quot;- &quot; list &quot;&gt; &quot; quote</p>"
                    "<p class=\"sv-error-text\" id=\"replytext-err\">");
    // Errors are escaped here, so a caller has to pass plain text without entities.
    if (error) Esc(out, reply->error);
    out->AppendCStr("</p><button class=\"sv-btn sv-btn--primary\" type=\"submit\">Send reply</button></form>"
                    "<p class=\"sv-muted-text\">You can also reply to the email thread &mdash; both update this "
                    "request.</p>");
}

}  // namespace

int32_t ClassifyRequesterStatus(int32_t statusCode)
{
    switch (statusCode) {
    case 500: return kRequesterWaiting;
    case 600:
    case 800: return kRequesterSolved;
    case 700:
    case 850: return kRequesterClosed;
    // Any other code, including ones added later, reads as in progress until it gets a case here.
    default: return kRequesterInProgress;
    }
}

void AppendPortalDate(TextBuffer* out, int64_t seconds)
{
    time_t t = (time_t)seconds;
    struct tm local;
    char day[64];
    // A time that cannot be converted writes nothing and leaves the surrounding text standing.
    // Zero is not special and gives the epoch date. The day follows the server's time zone, not
    // the visitor's.
    if (!localtime_r(&t, &local)) return;
    size_t n = strftime(day, sizeof day, "%b %d, %Y", &local);
    if (n > 0) AppendHtmlEscaped(out, day, (int32_t)n);
}

void AppendStatusBadge(TextBuffer* out, SupportStore* store, uint32_t statusid)
{
    // Both arrays are indexed by the requester class, so their order must follow the values of
    // those constants. A fifth class needs an entry in each, or the look-up reads past the end.
    static const char* const kClass[] = {"sv-badge--info", "sv-badge--warn", "sv-badge--success", "sv-badge--muted"};
    static const char* const kText[] = {"In progress", "Waiting on you", "Solved", "Closed"};
    int32_t c = ClassOfStatus(store, statusid);
    out->AppendCStr("<span class=\"sv-badge ");
    out->AppendCStr(kClass[c]);
    out->AppendCStr("\">");
    out->AppendCStr(kText[c]);
    out->AppendCStr("</span>");
}

void AppendStateLine(TextBuffer* out, SupportStore* store, const QueryRow* ticket)
{
    switch (ClassOfStatus(store, ticket->statusid)) {
    case kRequesterWaiting:
        out->AppendCStr("<div class=\"sv-state-line sv-state-line--action\">We asked you for more information "
                        "&mdash; reply to the email thread when ready.</div>");
        break;
    case kRequesterSolved:
        out->AppendCStr("<div class=\"sv-state-line\">Solved ");
        AppendPortalDate(out, ticket->lastupdated);
        out->AppendCStr(" &mdash; reply to the email thread to reopen it.</div>");
        break;
    case kRequesterClosed:
        out->AppendCStr("<div class=\"sv-state-line\">This request was closed ");
        AppendPortalDate(out, ticket->lastupdated);
        out->AppendCStr(".</div>");
        break;
    default:
        out->AppendCStr("<div class=\"sv-state-line\">An agent is on it &mdash; no action needed from you right "
                        "now.</div>");
        break;
    }
}

void RenderMessageAttachmentList(TextBuffer* out, SupportStore* store, const MessageRow* message, int32_t pageId,
                                 const char* token, const AttachmentRowList* listed, int32_t listedCount,
                                 const IdList* inlineIds)
{
    Attachments own;
    if (!listed) {
        listedCount = store->ListMessageAttachments(message->mid, &own.list);
        listed = &own.list;
    }
    // Here a is the number of stored rows, negative when the listing failed, and n the number left
    // to offer as downloads. With 4 files on the message, 3 rows and 1 of them inline, a is 3, n
    // is 2 and missing is 1: two links and the note about one file.
    int32_t a = listedCount;
    int32_t n = a;
    if (a > 0)
        for (const AttachmentRowNode* r = listed->first; r; r = r->next)
            if (r->attrole == 1 || (inlineIds && inlineIds->Contains(r->attachid))) --n;
    // Files the message came with that are not stored (the start-up repair
    // removes a file a crash left half-stored) are said, not counted.
    const int32_t missing = a >= 0 && a < (int32_t)message->attachcount ? (int32_t)message->attachcount - a : 0;
    char missingText[96] = "";
    if (missing > 0)
        snprintf(missingText, sizeof missingText,
                 "<span class=\"sv-attach-none\">%d file%s could not be stored.</span>", missing,
                 missing == 1 ? "" : "s");
    // Without rows there are two cases. A listing that worked but found none leaves just the note
    // about missing files; a failed one (a below 0) says nothing about missing files, so the
    // message's own count is shown.
    if (a < 1) n = missing > 0 ? 0 : (int32_t)message->attachcount;
    // Reached with n at 0 when all files are already shown inline, for example; then no empty box
    // is written.
    if (n < 1 && missing == 0) return;
    // A link needs both a token and a row, so without either the files are only counted.
    if (n > 0 && (!token || !token[0] || a < 1)) {
        if (n == a && missing == 0) n = (int32_t)message->attachcount;
        out->AppendCStr("<div class=\"sv-attach\"><span class=\"sv-attach-none\">");
        char text[48];
        snprintf(text, sizeof text, "%u file%s attached", (unsigned)n, n == 1 ? "" : "s");
        out->AppendCStr(text);
        out->AppendCStr("</span>");
        out->AppendCStr(missingText);
        out->AppendCStr("</div>");
        return;
    }
    out->AppendCStr("<div class=\"sv-attach\">");
    TextBuffer name, size;
    name.Init();
    size.Init();
    for (const AttachmentRowNode* r = listed->first; r; r = r->next) {
        if (r->attrole == 1 || (inlineIds && inlineIds->Contains(r->attachid))) continue;
        // Emptied for each row, so that no name or size starts with the bytes of the previous one.
        name.Free();
        size.Free();
        // Cleaning makes the name fit for a download and the escaping below makes it fit for HTML;
        // neither replaces the other.
        SanitizeDownloadName(&name, r->filename.CStr());
        FormatByteSize(&size, r->filesize);
        out->AppendCStr("<a class=\"sv-attach-row\" href=\"/?oid=");
        Num(out, "%llu", (unsigned long long)(uint32_t)pageId);
        Num(out, "&amp;attdl=%llu", (unsigned long long)r->attachid);
        out->AppendCStr("&amp;atok=");
        Esc(out, token);
        out->AppendCStr("\" rel=\"nofollow\" download=\"");
        Esc(out, name.CStr());
        out->AppendCStr("\"><span class=\"sv-attach-name\">");
        Esc(out, name.CStr());
        out->AppendCStr("</span><span class=\"sv-attach-size\">");
        Esc(out, size.CStr());
        out->AppendCStr("</span></a>");
    }
    if (name.Failed() || size.Failed()) out->FailAndFree();
    name.Release();
    size.Release();
    out->AppendCStr(missingText);
    out->AppendCStr("</div>");
}

void RenderRequesterTicketView(TextBuffer* out, SupportStore* store, const QueryRow* ticket, int32_t pageId, int embed,
                               CWGUIModelViewControllerHV_Index* controller, const char* provenEmail,
                               const ReplyFormState* reply)
{
    // Only these three are required. A null controller means no token and so no links, and a null
    // reply means an empty form.
    if (!out || !store || !ticket) return;
    out->AppendCStr("<p><a class=\"sv-btn sv-btn--ghost\" href=\"/?oid=");
    Num(out, "%llu", (unsigned long long)(uint32_t)pageId);
    if (embed) out->AppendCStr("&amp;embed=1");
    out->AppendCStr("\">&larr; Check another request</a></p>");

    out->AppendCStr("<div class=\"sv-card sv-ticket-head\"><p class=\"sv-muted-text\" style=\"font-family: "
                    "var(--hv-font-mono, monospace);\">");
    Esc(out, ticket->qtag.CStr());
    out->AppendCStr("</p><div class=\"sv-ticket-title-row\" style=\"display: flex; gap: .75rem; "
                    "align-items: center; flex-wrap: wrap;\"><h1>");
    Esc(out, ticket->subject.CStr());
    out->AppendCStr("</h1>");
    AppendStatusBadge(out, store, ticket->statusid);
    out->AppendCStr("</div>");
    AppendStateLine(out, store, ticket);
    out->AppendCStr("<p class=\"sv-muted-text\">Submitted ");
    AppendPortalDate(out, ticket->adddate);
    out->AppendCStr(" &middot; Last updated ");
    AppendPortalDate(out, ticket->lastupdated);
    out->AppendCStr("</p><hr class=\"sv-divider\" /></div>");

    AppendTimeline(out, store, ticket->qid);

    out->AppendCStr("<h2 class=\"sv-section-title\">Conversation</h2>");
    MessageRowList messages = {};
    int32_t shownMessages = 0;
    // Must stay outside the loop: one state for the whole conversation is what limits the page to
    // a single token attempt.
    TokenState token{controller, ticket->qid};
    if (store->ListTicketMessages(ticket->qid, &messages) > 0) {
        for (const MessageRowNode* m = messages.first; m; m = m->next) {
            // Type 300 is kept from the requester. It is skipped before the counting, so a ticket
            // holding nothing else says that there are no messages yet.
            if (m->msgtype == 300) continue;
            AppendMessage(out, store, ticket, m, pageId, &token);
            ++shownMessages;
        }
    }
    // Runs whatever the listing returned, so a list filled only in part before a failure is freed
    // as well.
    FreeMessageRowList(&messages);
    if (shownMessages == 0) out->AppendCStr("<p class=\"sv-muted-text\">No messages yet.</p>");

    AppendReplyForm(out, store, ticket, pageId, embed, provenEmail, reply);
}
