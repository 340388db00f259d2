// hv_ticket_detail.cpp - page 38 and the conversation part of the ticket view.
//
// Stored HTML is shown three ways. Rich bodies are sanitized inline. Mail HTML
// (format 5) goes, sanitized, into a sandboxed frame whose pictures load from
// page 57 under the frame's own origin (in header session mode their links
// carry the session, which a frame's picture request cannot send in a header).
// The raw HTML of requester and system messages (format 2) is shown as stored:
// its defence is the frame itself - a sandbox without scripts or forms, a
// Content-Security-Policy that admits only inline data pictures, and the whole
// document escaped into srcdoc.
#include "agent/hv_ticket_detail.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "agent/hv_agent_gate.h"
#include "agent/hv_agent_permissions.h"
#include "agent/hv_agent_rows.h"
#include "agent/hv_agent_text.h"
#include "core/hv_text_buffer.h"
#include "db/hv_config_cache.h"
#include "db/hv_select_retry.h"
#include "db/hv_support_store.h"
#include "mail/hv_html_escape.h"
#include "mail/hv_id_list.h"
#include "mail/hv_stored_content.h"
#include "store/hv_store_statements.h"
#include "web/hv_agent_session.h"
#include "web/hv_download_names.h"
#include "web/hv_page_answers.h"
#include "web/hv_web_request.h"

namespace {

// Builds the ticket detail as one HTML fragment, for its own page and for the ticket actions that
// redraw it. The rendering gathers messages, hooks and lookups first, then appends everything to a
// single text buffer whose failure the caller tests once at the end. Each message picks its
// renderer by format and message type. A renderer that places files inside the body notes their
// ids, and the attachment block, which must run after the body, lists only the rest. Composer and
// side panel are drawn by other functions from a shared view structure.
const char kExpired[] = "<div class=\"om-empty\">Session expired.</div>";
const char kNotFound[] = "<div class=\"om-empty\">Ticket not found.</div>";
const char kUnreachable[] =
    "<div class=\"om-empty\">The service cannot reach its database just now - please try again in a moment.</div>";
const char kFrameStyle[] =
    "body{margin:8px;font:14px/1.5 -apple-system,'Segoe UI',Arial,sans-serif;color:#1b1b1b;overflow-wrap:break-word;}";
// Grey is given only to a blockquote that has no inline style and is not inside a styled element.
// The last rule gives the outermost styled element within such a quote the normal text colour
// again, so mail that brings its own styling is not dimmed.
const char kMailStyleMore[] =
    "img{max-width:100%;height:auto} table{max-width:100%;border-collapse:collapse} td,th{vertical-align:top} "
    "blockquote{margin:8px 0 8px 4px;padding:0 0 0 12px;border-left:3px solid #8d9297} "
    "blockquote:not([style]):not([style] blockquote){color:#565c65} blockquote:not([style]):not([style] "
    "blockquote) [style]:not([style] [style]){color:#1b1b1b}";
// Ends inside the open content attribute. A policy must follow directly, and then the text that
// closes the quote and the tag.
const char kDocHead[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
    "content=\"";
// Both policies need 'unsafe-inline' for styles, because the frame's own style block is inline and
// would otherwise be ignored. They differ in pictures: this one admits data pictures only, the
// mail policy only those from the page's own origin.
const char kRawPolicy[] = "default-src 'none'; img-src data:; style-src 'unsafe-inline';";
const char kMailPolicy[] = "default-src 'none'; img-src 'self'; style-src 'unsafe-inline';";
// The secrets are never selected: the page needs only the id, name and order.
const char kHookSelect[] = "SELECT hookid, adddate, isnotactive, displayorder, name, hooktype, '', '', '', 0, '', '', "
                           "0, '' FROM helvn_s_aihook ORDER BY displayorder ASC, hookid ASC;";

void Text(TextBuffer* out, const char* text)
{
    AppendHtmlEscaped(out, text);
}

// The format must hold exactly one %llu, and its text is written without escaping, so pass
// literals only.
void Num(TextBuffer* out, const char* format, unsigned long long value)
{
    char text[256];
    // snprintf returns the length the full text would have had, so a result of 300 is cut to the
    // 255 characters really in the buffer.
    int n = snprintf(text, sizeof text, format, value);
    if (n > 0) out->Append(text, n < (int)sizeof text ? n : (int)sizeof text - 1);
}

// Clears the whole capacity and not just the current length, so remains of an earlier, longer
// value go as well. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory
// that is not read again.
void WipeHookSecrets(AIHookRow* hook)
{
    for (TextBuffer* t : {&hook->authheader, &hook->apikey})
        if (t->data && t->capacity > 0) OPENSSL_cleanse(t->data, (size_t)t->capacity);
}

// Per message: its attachment rows, read at most once.
struct MessageFiles {
    ScopedRows<AttachmentRow> rows;
    int32_t readCount = 0;  // rows read, -1 the read failed
    // Needed beside readCount, which is 0 both before the read and after one that found nothing.
    bool readDone = false;
    // The ids of files already placed inside the message body, which the list below the message
    // leaves out.
    IdList shown;

    void Read(SupportStore* store, const MessageRow* message)
    {
        // The flag is set before the call, so a failed read is not repeated for the same message;
        // its -1 stays in readCount for the attachment block.
        if (readDone || message->attachcount == 0) return;
        readDone = true;
        readCount = store->ListMessageAttachments(message->mid, &rows.list);
    }
};

// The visible text and the download name are separate, so the original mail can be labelled as
// such and still be saved under its file name. The name is expected to be sanitized by the caller;
// here it is only escaped for the attributes.
void AppendAttachmentLink(TextBuffer* out, uint64_t qid, const AttachmentRow* row, const char* text,
                          const TextBuffer* name)
{
    out->AppendCStr("<a class=\"om-attdl\" data-navauth href=\"/agent/57?qid=");
    Num(out, "%llu", (unsigned long long)qid);
    Num(out, "&amp;attid=%llu\"", (unsigned long long)row->attachid);
    out->AppendCStr(" data-navdl=\"");
    Text(out, name->CStr());
    out->AppendCStr("\" download=\"");
    Text(out, name->CStr());
    out->AppendCStr("\">");
    Text(out, text);
    out->AppendCStr("</a>");
}

void AppendSize(TextBuffer* out, uint64_t size)
{
    ScopedTextBuffer text;
    FormatByteSize(text.get(), size);
    out->AppendCStr("<span class=\"om-attsize\">");
    Text(out, text.CStr());
    out->AppendCStr("</span>");
}

// Draws what the body did not show: a list of ordinary files, a link to the original mail and a
// note about files that were not stored. It reads the rows itself when the body had no need of
// them.
void RenderAttachmentBlock(SupportStore* store, TextBuffer* out, const QueryRow* ticket, const MessageRow* message,
                           MessageFiles* files)
{
    if (message->attachcount == 0) return;
    files->Read(store, message);
    const AttachmentRowNode* source = nullptr;
    int listed = 0;
    if (files->readCount > 0) {
        for (const AttachmentRowNode* a = files->rows.list.first; a; a = a->next) {
            // Role 1 marks the original mail. The first such row gets its own link, and none of
            // them counts as an ordinary attachment.
            if (a->attrole == 1) {
                if (!source) source = a;
            } else if (!files->shown.Contains(a->attachid)) {
                listed++;
            }
        }
    }
    // With attachcount 3 and two rows read, one file is missing. After a failed read (-1) nothing
    // is known about the files, so missing stays 0.
    bool anyRead = files->readCount > 0;
    // Files the message came with that are not stored (the start-up repair
    // removes a file a crash left half-stored) are said, not counted as listed.
    const int32_t missing = files->readCount >= 0 && files->readCount < (int32_t)message->attachcount
                                ? (int32_t)message->attachcount - files->readCount
                                : 0;
    // Everything was shown inside the body, so an empty box is avoided.
    if (anyRead && listed == 0 && !source && missing == 0) return;
    out->AppendCStr("<div class=\"om-msg-attach\">");
    // Since attachcount is not 0 here, a read that found no rows would have made missing positive.
    // What remains is the failed read, where the count stored with the message is all that can be
    // shown.
    if (!anyRead && missing == 0) {
        char text[64];
        out->Append(text, snprintf(text, sizeof text, "%u attachment%s", (unsigned)message->attachcount,
                                   message->attachcount == 1 ? "" : "s"));
        out->AppendCStr("</div>");
        return;
    }
    ScopedTextBuffer name;
    if (listed > 0) {
        char text[128];
        out->Append(text, snprintf(text, sizeof text, "<div class=\"om-attach-hd\">%d attachment%s</div>", listed,
                                   listed == 1 ? "" : "s"));
        out->AppendCStr("<ul class=\"om-attlist\">");
        for (const AttachmentRowNode* a = files->rows.list.first; a; a = a->next) {
            // Must be the same test as in the counting loop above, or the number in the heading
            // would not match the rows.
            if (a->attrole == 1 || files->shown.Contains(a->attachid)) continue;
            SanitizeDownloadName(name.get(), a->filename.CStr());
            out->AppendCStr("<li class=\"om-attrow\">");
            AppendAttachmentLink(out, ticket->qid, a, name.CStr(), name.get());
            AppendSize(out, a->filesize);
            out->AppendCStr("</li>");
        }
        out->AppendCStr("</ul>");
    }
    if (source) {
        SanitizeDownloadName(name.get(), source->filename.CStr());
        int32_t n = name.text.Length();
        // The length test keeps the pointer from starting before the name when it is shorter than
        // ".txt". Case is ignored, so "MAIL.TXT" counts as text.
        bool isText = n >= 4 && strcasecmp(name.CStr() + n - 4, ".txt") == 0;
        out->AppendCStr("<div class=\"om-msg-source\">");
        AppendAttachmentLink(out, ticket->qid, source, isText ? "Original email (text)" : "Original email (HTML)",
                             name.get());
        AppendSize(out, source->filesize);
        out->AppendCStr("</div>");
    }
    if (missing > 0) {
        char text[128];
        out->Append(text,
                    snprintf(text, sizeof text, "<div class=\"om-attach-lost\">%d file%s could not be stored.</div>",
                             missing, missing == 1 ? "" : "s"));
    }
    out->AppendCStr("</div>");
}

// Adds the hidden plain text and its button, then closes the message body div that the frame
// renderers open and leave open. Call it last in such a body.
void AppendPlainTextToggle(TextBuffer* out, const MessageRow* message)
{
    out->AppendCStr("<div class=\"om-msg-text\" style=\"display:none;\">");
    AppendHtmlEscapedBytes(out, message->textcontent.CStr(), message->textcontent.Length());
    out->AppendCStr("</div><button type=\"button\" class=\"om-msg-viewtoggle\" data-omviewtoggle>View plain "
                    "text</button></div>");
}

void RenderRawHtmlFrame(TextBuffer* out, const MessageRow* message)
{
    // The document is put together in its own buffer so that it can be escaped as a whole into the
    // srcdoc attribute; the browser undoes that escaping before it parses the frame.
    ScopedTextBuffer doc;
    doc.text.Reserve(message->content.Length() + 512);
    doc.text.AppendCStr(kDocHead);
    doc.text.AppendCStr(kRawPolicy);
    doc.text.AppendCStr("\"><style>");
    doc.text.AppendCStr(kFrameStyle);
    doc.text.AppendCStr("</style></head><body>");
    doc.text.Append(message->content.CStr(), message->content.Length());
    doc.text.AppendCStr("</body></html>");
    // Fails the whole page when the inner document could not be built, so the agent gets a build
    // failure and not an empty or shortened message.
    if (doc.text.Failed()) out->FailAndFree();
    out->AppendCStr("<div class=\"om-msg-body om-msg-body--html\"><iframe class=\"om-msg-frame\" title=\"HTML message "
                    "from ");
    AppendMessageAuthorName(out, message->firstname.CStr(), message->lastname.CStr());
    out->AppendCStr("\" sandbox=\"allow-same-origin\" srcdoc=\"");
    AppendHtmlEscapedBytes(out, doc.CStr(), doc.text.Length());
    out->AppendCStr("\"></iframe>");
    AppendPlainTextToggle(out, message);
}

// The session a frame's pictures carry in header mode: the session id when it
// is the 40 hex digits a session store makes, else none.
const char* FramePictureSession(const AgentSession* session)
{
    // In cookie mode the links need no session, so null is returned. Otherwise the pointer leads
    // into the session's own storage and is good only as long as the session.
    if (!session || !session->owner || AgentCookieMode(session->owner)) return nullptr;
    size_t n = strlen(session->sessionId);
    // Accepting hex digits only also means that the id can be put into a link and an attribute
    // without escaping.
    if (n != 40 || strspn(session->sessionId, "0123456789abcdefABCDEF") != n) return nullptr;
    return session->sessionId;
}

// Adds "&amp;ses=" and the session to every picture source of html that is the
// page-57 link of an attachment in shown; 0 done, -1 out of memory.
int AddSessionToPictureLinks(TextBuffer* html, uint64_t qid, const IdList* shown, const char* session)
{
    // Holds the exact text each shown attachment's link has in the HTML. Only a source equal to
    // one of these gets the session; other picture addresses, even similar ones, stay as they are.
    std::vector<std::string> links;
    ScopedTextBuffer link, escaped;
    for (const IdListNode* node = shown->head; node; node = node->next) {
        // Emptied on each turn because the escaping below appends; without this, the second link
        // would begin with the first.
        escaped.text.Free();
        if (!BuildAttachmentLink(link.get(), kAgentLink, qid, node->id, nullptr)) continue;
        // The HTML being searched has its ampersands escaped, so the links must be escaped the
        // same way or the byte comparison would not match.
        AppendHtmlEscapedBytes(escaped.get(), link.CStr(), link.text.Length());
        if (escaped.text.Failed()) return -1;
        links.emplace_back(escaped.CStr(), (size_t)escaped.text.Length());
    }
    if (links.empty()) return 0;
    ScopedTextBuffer out;
    // Each addition takes 49 bytes, 9 for "&amp;ses=" and 40 for the id, so the extra 4096 bytes
    // have room for 83 pictures.
    out.text.Reserve(html->Length() + 4096);
    const char* text = html->CStr();
    const char* end = text + html->Length();
    const char* copied = text;
    for (const char* p = text; p < end;) {
        const char* hit = static_cast<const char*>(memmem(p, (size_t)(end - p), "src=\"", 5));
        if (!hit) break;
        const char* value = hit + 5;
        const char* close = static_cast<const char*>(memchr(value, '"', (size_t)(end - value)));
        if (!close) break;
        size_t n = (size_t)(close - value);
        for (const std::string& l : links) {
            if (l.size() != n || memcmp(l.data(), value, n) != 0) continue;
            // Copies up to the closing quote but not the quote itself, then adds the session. As
            // copied now points at the quote, the next copy starts with it and the attribute is
            // closed after the added text.
            out.text.Append(copied, (int32_t)(close - copied));
            out.text.AppendCStr("&amp;ses=");
            out.text.AppendCStr(session);
            copied = close;
            break;
        }
        p = close + 1;
    }
    // No source matched, so the HTML is left as it was.
    if (copied == text) return 0;
    out.text.Append(copied, (int32_t)(end - copied));
    if (out.text.Failed()) return -1;
    // text, end and copied all point into html's storage, so html may be changed only now, after
    // the last copy out of it.
    html->Assign(out.CStr(), out.text.Length());
    return html->Failed() ? -1 : 0;
}

const char* RoleText(int32_t msgtype)
{
    if (msgtype == 100) return "Requester";
    if (msgtype == 300) return "Internal note";
    if (msgtype == 400) return "System";
    // Any type not named above counts as an agent's message; RoleClasses falls back the same way,
    // so label and styling agree.
    return "Agent";
}

const char* RoleClasses(int32_t msgtype)
{
    if (msgtype == 300) return " om-msg--agent om-msg--note";
    if (msgtype == 100 || msgtype == 400) return "";
    return " om-msg--agent";
}

void RenderMessage(SupportStore* store, TextBuffer* out, const QueryRow* ticket, const MessageRow* m,
                   const char* pictureSession)
{
    // Shared by the body and the attachment block of this one message, so the rows are read once
    // and the block knows what the body already showed.
    MessageFiles files;
    out->AppendCStr("<li class=\"om-msg");
    out->AppendCStr(RoleClasses(m->msgtype));
    out->AppendCStr("\"><div class=\"om-msg-hd\"><span class=\"om-msg-name\">");
    AppendMessageAuthorName(out, m->firstname.CStr(), m->lastname.CStr());
    out->AppendCStr("</span><span class=\"om-msg-role\">");
    out->AppendCStr(RoleText(m->msgtype));
    out->AppendCStr("</span><span class=\"om-msg-time\">");
    ScopedTextBuffer when;
    FormatShortDateTime(when.get(), m->adddate);
    Text(out, when.CStr());
    out->AppendCStr("</span></div>");
    bool hasContent = m->content.Length() > 0;
    // The rows are read before the body is rendered, because the renderer works from them and
    // records in shown the files it has placed.
    if (m->format == 4 && hasContent) {
        files.Read(store, m);
        out->AppendCStr("<div class=\"om-msg-body om-msg-rich\">");
        RenderStoredContent(out, m, files.readCount > 0 ? &files.rows.list : nullptr, kAgentLink, ticket->qid, nullptr,
                            &files.shown);
        out->AppendCStr("</div>");
    } else if (m->format == 5 && hasContent &&
               RenderEmailMessageFrame(store, out, ticket, m, &files.rows.list, &files.readCount, &files.readDone,
                                       &files.shown, pictureSession)) {
    } else if ((m->format == 3 || (m->format == 2 && (m->msgtype == 200 || m->msgtype == 300))) && hasContent) {
        // Takes format 3 and the HTML of agents and internal notes. No attachment rows are passed,
        // so nothing is marked as shown and the files all appear in the list below.
        out->AppendCStr("<div class=\"om-msg-body om-msg-rich\">");
        RenderStoredContent(out, m, nullptr, kAgentLink, ticket->qid, nullptr, nullptr);
        out->AppendCStr("</div>");
    } else if (m->format == 2 && hasContent) {
        RenderRawHtmlFrame(out, m);
    } else {
        // Also the way out when a mail frame could not be built: the call in the condition
        // returned false, no other branch takes format 5, and the message's plain text is shown
        // instead.
        out->AppendCStr("<div class=\"om-msg-body\">");
        AppendHtmlEscapedBytes(out, m->textcontent.CStr(), m->textcontent.Length());
        out->AppendCStr("</div>");
    }
    // Has to follow the body, which fills the list of files already shown; run earlier, it would
    // list embedded pictures a second time.
    RenderAttachmentBlock(store, out, ticket, m, &files);
    out->AppendCStr("</li>");
}

}  // namespace

// Writes the name escaped, which lets it serve both as text and inside the frames' title
// attributes. Null and empty parts are treated alike, and the space appears only between two
// names.
void AppendMessageAuthorName(TextBuffer* out, const char* first, const char* last)
{
    bool hasFirst = first && *first, hasLast = last && *last;
    if (!hasFirst && !hasLast) {
        out->AppendCStr("(unknown)");
        return;
    }
    if (hasFirst) Text(out, first);
    if (hasFirst && hasLast) out->AppendChar(' ');
    if (hasLast) Text(out, last);
}

// Renders a mail body in a frame, or returns false with out untouched so that the caller can fall
// back to plain text. For that reason all the work that leads to false happens in separate
// buffers. The row list, count and flag belong to the caller and are updated here, so the
// attachment block does not read the rows again.
bool RenderEmailMessageFrame(SupportStore* store, TextBuffer* out, const QueryRow* ticket, const MessageRow* message,
                             AttachmentRowList* attachments, int32_t* readCount, bool* readDone, IdList* shown,
                             const char* pictureSession)
{
    if (message->attachcount != 0 && !*readDone) {
        *readDone = true;
        *readCount = store->ListMessageAttachments(message->mid, attachments);
    }
    ScopedTextBuffer scratch;
    scratch.text.Reserve(message->content.Length() + 4096);
    RenderStoredContent(scratch.get(), message, *readCount > 0 ? attachments : nullptr, kAgentLink, ticket->qid,
                        nullptr, shown);
    // When the session cannot be added, the buffer is failed on purpose, which sends this case
    // through the same exit as a rendering that ran out of memory.
    if (pictureSession && shown->head && AddSessionToPictureLinks(scratch.get(), ticket->qid, shown, pictureSession))
        scratch.text.FailAndFree();
    if (scratch.text.Failed()) {
        // The pictures will not be seen after all. If their ids stayed in the list, the attachment
        // block would leave them out and the agent would find them nowhere.
        shown->Clear();
        return false;
    }
    // The lengths of the pieces appended below, in order. The bare numbers are the fixed texts
    // between them: 9 for the end of the head tag with "<style>", 21 for "</style></head><body>"
    // and 14 for "</body></html>". Change a text and its number together; otherwise the length
    // test fails for every mail and each one falls back to plain text.
    int32_t parts[] = {(int32_t)strlen(kDocHead),
                       (int32_t)strlen(kMailPolicy),
                       9,
                       (int32_t)strlen(kFrameStyle),
                       (int32_t)strlen(kMailStyleMore),
                       21,
                       scratch.text.Length(),
                       14};
    int32_t size = 0;
    for (int32_t n : parts) size += n;
    ScopedTextBuffer doc;
    doc.text.Reserve(size);
    doc.text.AppendCStr(kDocHead);
    doc.text.AppendCStr(kMailPolicy);
    doc.text.AppendCStr("\"><style>");
    doc.text.AppendCStr(kFrameStyle);
    doc.text.AppendCStr(kMailStyleMore);
    doc.text.AppendCStr("</style></head><body>");
    doc.text.Append(scratch.CStr(), scratch.text.Length());
    doc.text.AppendCStr("</body></html>");
    // A length other than the sum means that a piece is missing or cut, so the document is not
    // used.
    if (doc.text.Failed() || doc.text.Length() != size) {
        shown->Clear();
        return false;
    }
    // From here on the frame is written to the page, so there is no way back to the plain text
    // fallback.
    out->AppendCStr("<div class=\"om-msg-body om-msg-body--html\"><iframe class=\"om-msg-frame\" title=\"Email from ");
    AppendMessageAuthorName(out, message->firstname.CStr(), message->lastname.CStr());
    // Scripts and forms stay blocked, as their permissions are not listed. Popups are allowed and
    // leave the sandbox, so a link opened from a mail gets an ordinary window, and no referrer is
    // sent along.
    out->AppendCStr("\" sandbox=\"allow-same-origin allow-popups allow-popups-to-escape-sandbox\" "
                    "referrerpolicy=\"no-referrer\" srcdoc=\"");
    AppendHtmlEscapedBytes(out, doc.CStr(), doc.text.Length());
    out->AppendCStr("\"></iframe>");
    AppendPlainTextToggle(out, message);
    return true;
}

// Gives the active hooks in display order, with only id, order and name filled in. Returns -1 when
// the select failed and 0 otherwise, also when there are no hooks.
int ReadActiveAIHooks(SupportStore* store, AIHookRowList* out)
{
    ScopedRows<AIHookRow> rows;
    ScopedTextBuffer sql(kHookSelect);
    ScopedParamList params;
    int32_t n = SelectAIHookRows(store->GetConnection(), sql.get(), params.get(), &rows.list);
    // Runs whatever the select returned, so rows that arrived before a failure are wiped too.
    for (AIHookRowNode* h = rows.list.first; h; h = h->next) {
        if (h->isnotactive == 0) {
            AIHookRowNode* kept = AppendAIHookRow(out);
            kept->hookid = h->hookid;
            kept->displayorder = h->displayorder;
            kept->name.Assign(h->name.CStr(), h->name.Length());
        }
        // Done for inactive hooks as well, and after the copy, as the row's buffers are about to
        // be given up.
        WipeHookSecrets(h);
    }
    return n < 0 ? -1 : 0;
}

// Appends the whole panel to out without testing it for failure; the caller must do that before
// sending. The ticket must already have passed the view check, since its content is shown without
// another one.
void RenderTicketDetail(SupportStore* store, TextBuffer* out, const QueryRow* ticket, const AgentSession* session,
                        const char* notice, const char* noticeClass)
{
    uint64_t agentId = session ? session->agentId : 0;
    char qidText[24];
    snprintf(qidText, sizeof qidText, "%llu", (unsigned long long)ticket->qid);
    ScopedTextBuffer opened, updated;
    FormatShortDateTime(opened.get(), ticket->adddate);
    FormatShortDateTime(updated.get(), ticket->lastupdated);
    ScopedRows<MessageRow> messages;
    // Drops whatever a failed read left behind, so a conversation cut off in the middle is not
    // shown as if it were complete.
    if (store->ListTicketMessages(ticket->qid, &messages.list) < 0) FreeMessageRowList(&messages.list);
    const MessageRow* opening = nullptr;
    // The first requester message in list order; it stays null when the ticket has none.
    for (const MessageRowNode* m = messages.list.first; m && !opening; m = m->next)
        if (m->msgtype == 100) opening = m;
    ScopedRows<AIHookRow> hooks;
    bool hooksUnavailable = ReadActiveAIHooks(store, &hooks.list) != 0;

    // Filled by position, so the order must follow the structure's declaration. Most members
    // borrow from this function's local buffers and lists, which means that the view must not be
    // kept after the function returns. Status, priority and department may be null when the lookup
    // finds nothing.
    TicketView view = {store,
                       out,
                       ticket,
                       agentId,
                       ticket->mergedto != 0,
                       store->FindStatusById(ticket->statusid),
                       store->FindPriorityById(ticket->priorityid),
                       FindCachedDepartment(store, ticket->deptid),
                       opening,
                       opened.CStr(),
                       updated.CStr(),
                       qidText,
                       &hooks.list,
                       hooksUnavailable,
                       notice,
                       noticeClass};
    // A status that is not found gets code 0 for the badge and the name "Unknown".
    int32_t code = view.status ? view.status->code : 0;

    out->AppendCStr("<div class=\"om-detail\"><div class=\"om-detail-meta\"><span class=\"om-mono\" "
                    "style=\"color:var(--primary);font-weight:700;\">");
    Text(out, ticket->qtag.CStr());
    out->AppendCStr("</span><span class=\"om-badge ");
    out->AppendCStr(StatusBadgeClass(code));
    out->AppendCStr("\"><span class=\"om-badge-dot\"></span>");
    Text(out, view.status ? view.status->name.CStr() : "Unknown");
    out->AppendCStr("</span><span class=\"om-pill ");
    out->AppendCStr(view.priority ? PriorityPillClass(view.priority->weight) : "om-pill--low");
    out->AppendCStr("\">");
    if (view.priority) Text(out, view.priority->name.CStr());
    out->AppendCStr("</span><span>Opened ");
    Text(out, opened.CStr());
    out->AppendCStr("</span></div><h1>");
    Text(out, ticket->subject.CStr());
    out->AppendCStr("</h1>");

    if (view.readOnly) {
        ScopedRow<QueryRow> target;
        bool found = store->FindTicketById(ticket->mergedto, &target.row) == 1;
        out->AppendCStr("<div class=\"om-alert om-alert--info\" style=\"margin-bottom:16px;\">This ticket was merged "
                        "into ");
        // Tag and subject of the surviving ticket appear only if the agent may view that ticket
        // too; otherwise the text says just "another ticket".
        if (found && CanViewTicket(store, &target.row, agentId)) {
            out->AppendCStr("<button type=\"button\" class=\"om-btn om-btn--sm\" data-omdashopen");
            Num(out, " data-qid=\"%llu\" data-qtag=\"", (unsigned long long)target.row.qid);
            Text(out, target.row.qtag.CStr());
            out->AppendCStr("\" data-subject=\"");
            Text(out, target.row.subject.CStr());
            out->AppendCStr("\">");
            Text(out, target.row.qtag.CStr());
            out->AppendCStr("</button>");
        } else {
            out->AppendCStr("another ticket");
        }
        out->AppendCStr(" &mdash; the conversation continues there. This view is read-only.</div>");
    }

    out->AppendCStr("<div class=\"om-detail-grid\"><div class=\"om-detail-main\">");
    // Without active hooks the bar is left out entirely. All the buttons share the one hidden box
    // at its end.
    if (hooks.list.count > 0) {
        out->AppendCStr("<div class=\"om-sumbar\">");
        for (const AIHookRowNode* h = hooks.list.first; h; h = h->next) {
            Num(out, "<button type=\"button\" class=\"om-btn om-btn--sm om-btn--ai\" data-omsumhook=\"%llu\"",
                (unsigned long long)h->hookid);
            out->AppendCStr(" data-qid=\"");
            out->AppendCStr(qidText);
            out->AppendCStr("\">Summarize with ");
            Text(out, h->name.CStr());
            out->AppendCStr("</button>");
        }
        out->AppendCStr("<div class=\"om-sumbox\" data-omsumbox style=\"display:none;\"></div></div>");
    }
    out->AppendCStr("<h2 class=\"om-sr-only\">Conversation</h2><ol class=\"om-thread\">");
    if (!messages.list.first) out->AppendCStr("<li class=\"om-muted\">No messages yet.</li>");
    // Worked out once for the whole thread; null means that picture links stay as they are.
    const char* pictureSession = FramePictureSession(session);
    for (const MessageRowNode* m = messages.list.first; m; m = m->next)
        RenderMessage(store, out, ticket, m, pictureSession);
    out->AppendCStr("</ol>");
    if (view.readOnly) {
        // A merged ticket has no reply composer, so the notice is drawn here. After a merge
        // action, for example, the reloaded row has mergedto set and "Ticket merged." appears at
        // this place. For other tickets the notice travels in the view to the composer.
        if (notice && *notice) {
            out->AppendCStr("<div class=\"om-alert ");
            out->AppendCStr(noticeClass && *noticeClass ? noticeClass : "om-alert--info");
            out->AppendCStr("\" data-omnotice>");
            Text(out, notice);
            out->AppendCStr("</div>");
        }
    } else {
        RenderReplyComposer(&view);
    }
    out->AppendCStr("</div>");
    // Only the main column has been closed at this point. The grid and the outer detail div are
    // still open, and this function writes no end tags for them.
    RenderTicketSidePanel(&view);
}

void HandleTicketDetail(uint32_t, WebRequest* request)
{
    // Session and store are tested before anything is read, and each refusal is sent as a fragment
    // that can stand in the panel's place.
    SupportStore* store = request->context.store;
    if (!request->context.session || !store) {
        request->SendHtml(kExpired, (int)sizeof kExpired - 1);
        return;
    }
    uint64_t qid = QueryNumber(request, "qid");
    ScopedRow<QueryRow> ticket;
    int32_t read = store->ReadTicketById(qid, &ticket.row);
    if (read < 0) {
        // An outage is not a missing ticket: the agent is told to try again.
        request->SendHtml(kUnreachable, (int)sizeof kUnreachable - 1);
        return;
    }
    // A ticket out of the agent's reach is answered exactly like a missing one. This is also the
    // view check that the rendering below relies on.
    if (read == 0 || !CanViewTicket(store, &ticket.row, request->context.session->agentId)) {
        request->SendHtml(kNotFound, (int)sizeof kNotFound - 1);
        return;
    }
    ScopedTextBuffer out;
    out.text.Reserve(65536);
    RenderTicketDetail(store, out.get(), &ticket.row, request->context.session, nullptr, nullptr);
    // Appends are not tested one by one, so this single test keeps an incomplete page from being
    // sent.
    if (out.text.Failed()) {
        SendPageBuildFailure(request, "ticket detail");
        return;
    }
    request->SendHtml(out.CStr(), out.text.Length());
}
