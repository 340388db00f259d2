// hv_reply_mail.cpp - SendReplyMail: subject, sender, ids, thread headers, the
// two bodies with the rating invitation and footer, the inline pictures; then
// the SMTP exchange and the records that let the requester's answer thread.
#include "agent/hv_reply_mail.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "agent/hv_agent_rows.h"
#include "core/hv_log.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "mail/hv_content_ids.h"
#include "mail/hv_html_sanitizer.h"
#include "mail/hv_html_to_text.h"
#include "mail/hv_mail_domains.h"
#include "mail/hv_mail_sender.h"
#include "mail/hv_reply_footer.h"
#include "mail/hv_sending_channel.h"
#include "platform/hv_clock.h"
#include "store/hv_store_statements.h"
#include "web/hv_page_answers.h"

namespace {

// Builds one agent reply as a mail with a text part and, where possible, an HTML part, sends it
// over SMTP and records it. SendReplyMail does everything in one pass: channel and sender first,
// then headers, text body, inline pictures, sanitized HTML, and last the connection. Pictures must
// be attached before the HTML is sanitized, because the sanitizer asks ResolveForSanitizer for
// each content id and that answers only from the accepted ones. Failures up to the send return 0
// with nothing recorded; once the server has taken the mail the result is 1, whatever happens to
// the records.
const char kRatingText[] = "How did we do? Please rate your experience from 1 (poor) to 10 (excellent) - it takes a "
                           "few seconds and you can add a comment:";

// Header values come from requesters: control bytes become blanks so no value
// can start another header line (non-ASCII is encoded by the sender).
void AppendHeaderSafe(TextBuffer* out, const char* text, int32_t limit)
{
    // When the limit cuts the text, the end moves back over UTF-8 continuation bytes so no
    // character is split: with limit 255 and a two-byte character at offsets 254 and 255, n
    // becomes 254.
    int32_t n = (int32_t)strnlen(text, (size_t)limit);
    while (n > 0 && n < (int32_t)strlen(text) && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    for (int32_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        out->AppendChar(c < 32 || c == 127 ? ' ' : (char)c);
    }
}

void AppendCrlfText(TextBuffer* out, const TextBuffer* text)
{
    const char* s = text ? text->CStr() : "";
    int32_t n = text ? text->Length() : 0;
    for (int32_t i = 0; i < n; i++) {
        // Only a line feed without a carriage return before it gets one, so text that already has
        // CRLF line ends passes unchanged.
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out->AppendChar('\r');
        out->AppendChar(s[i]);
    }
}

// Sanitizer callback; ctx is the AttachedPictures that SendReplyMail puts in resolver_ctx. The
// answer is built in a buffer of its own, so src stays untouched when the id is refused.
int ResolveForSanitizer(void* ctx, const char* contentId, TextBuffer* src, int*, int*, TextBuffer*)
{
    ScopedTextBuffer answer;
    if (!ResolveAttachedPictureCid(static_cast<const AttachedPictures*>(ctx), contentId, answer.get())) return 0;
    src->Free();
    src->Append(answer.text.CStr(), answer.text.Length());
    return 1;
}

}  // namespace

int ReplyMailTimeLimit(int64_t pictureBytes)
{
    // Rounds up to whole MiB: 2.5 MiB counts as 3 and gives 60 seconds, and from 9 MiB on the cap
    // of 120 holds. The sum stays 64-bit until it has been capped.
    int64_t started = pictureBytes <= 0 ? 0 : (pictureBytes + 1048575) / 1048576;
    int64_t seconds = 30 + 10 * started;
    return seconds > 120 ? 120 : (int)seconds;
}

int IsRepeatableMessageId(const char* id)
{
    if (!id || !*id) return 0;
    for (const char* p = id; *p; p++) {
        unsigned char c = (unsigned char)*p;
        // The id is copied into header lines, where a line break would start another header and a
        // blank or bracket would end the id early.
        if (c <= 32 || c >= 127 || c == '<' || c == '>') return 0;
    }
    return 1;
}

int ResolveAttachedPictureCid(const AttachedPictures* context, const char* contentId, TextBuffer* out)
{
    if (!context || !context->parts || !contentId || !out) return 0;
    size_t n = strlen(contentId);
    for (int32_t i = 0; i < context->count; i++) {
        const TextBuffer& cid = context->parts[i]->contentid;
        // The comparison is exact, case included, and out is cleared only once a match is found.
        if ((size_t)cid.Length() == n && memcmp(cid.CStr(), contentId, n) == 0) {
            out->Free();
            out->AppendCStr("cid:");
            out->Append(cid.CStr(), cid.Length());
            return out->Failed() ? 0 : 1;
        }
    }
    return 0;
}

int SendReplyMail(SupportStore* store, const QueryRow* ticket, uint64_t mid, const TextBuffer* text,
                  const TextBuffer* html, const char* address, const char* ratingLink,
                  const AttachmentPartList* pictures)
{
    if (!store || !ticket || !address) return 0;
    const ChannelEmailRowNode* channel = SelectSendingChannel(store, ticket->deptid);
    if (!channel) return 0;
    MailSender sender;
    ScopedTextBuffer from, sendName;
    if (sender.Init() != 0 || SetUpSenderFromChannel(&sender, channel, 30, from.get(), sendName.get()) != 0) return 0;

    ScopedTextBuffer displayName;
    // The name falls back from the channel's own to the organisation name of an enabled branding
    // row, then to a fixed text.
    if (sendName.text.Length() > 0) {
        AppendHeaderSafe(displayName.get(), sendName.CStr(), 255);
    } else {
        ScopedRow<BrandingRow> branding;
        if (store->ReadBranding(&branding.row) == 1 && branding.row.isenabled != 0 && branding.row.orgname.Length() > 0)
            AppendHeaderSafe(displayName.get(), branding.row.orgname.CStr(), 255);
        else
            displayName.text.AppendCStr("Support Center");
    }

    // The ticket tag is appended after the subject has been cut, so a long subject cannot push it
    // out; an answer can be matched by the tag even when its thread headers are lost.
    ScopedTextBuffer subject;
    subject.text.AppendCStr("Re: ");
    AppendHeaderSafe(subject.get(), ticket->subject.CStr(), 299);
    subject.text.AppendCStr(" [");
    AppendHeaderSafe(subject.get(), ticket->qtag.CStr(), 200);
    subject.text.AppendCStr("]");

    // Without a usable part after the "@" the pseudo domain stands in, so the Message-ID has a
    // right-hand side in any case.
    const char* at = strchr(from.CStr(), '@');
    char domain[256];
    snprintf(domain, sizeof domain, "%s", at && at[1] ? at + 1 : HV_MAIL_PSEUDO_DOMAIN);
    char messageId[320];
    // For ticket 12 and message 34 the id starts "hv.12.34." and goes on with the clock value,
    // which sets apart a later sending of the same message.
    snprintf(messageId, sizeof messageId, "hv.%llu.%llu.%lld@%s", (unsigned long long)ticket->qid,
             (unsigned long long)mid, (long long)WallClockNow(), domain);

    ScopedTextBuffer reference;
    store->ListTicketMessageIds(ticket->qid, reference.get());
    bool hasLink = ratingLink && *ratingLink;

    ScopedTextBuffer body;
    AppendCrlfText(body.get(), text);
    if (hasLink) {
        body.text.AppendCStr("\r\n\r\n");
        body.text.AppendCStr(kRatingText);
        body.text.AppendCStr("\r\n");
        body.text.AppendCStr(ratingLink);
        body.text.AppendCStr("\r\n");
    }
    body.text.AppendCStr("\r\n\r\n--\r\nTicket number: ");
    body.text.AppendCStr(ticket->qtag.CStr());
    body.text.AppendCStr("\r\n");
    body.text.AppendCStr(kReplyFooterStatusSentence);
    body.text.AppendCStr("\r\n");
    // The appends above are not checked one by one; this test covers the whole run before anything
    // is handed to the sender.
    if (body.text.Failed() || subject.text.Failed() || displayName.text.Failed()) return 0;

    if (sender.BeginMessage(subject.text) != 0 || sender.SetFrom(displayName.text, from.text) != 0 ||
        sender.AddTo(MailText(address)) != 0 || sender.SetMessageId(MailText(messageId)) != 0)
        return 0;
    // A ticket without a stored id, or with one unfit to repeat, is still mailed, just without
    // thread headers.
    if (reference.text.Length() > 0 && IsRepeatableMessageId(reference.CStr())) {
        sender.SetInReplyTo(reference.text);
        sender.AddReference(reference.text);
    }
    if (sender.SetTextBody(body.text) != 0) return 0;

    std::vector<const AttachmentPart*> accepted;
    int64_t pictureBytes = 0;
    bool withHtml = html && html->Length() > 0;
    if (withHtml && pictures) {
        for (const AttachmentPartNode* p = pictures->first; p; p = p->next) {
            if (!p->filename.Length() || !p->contenttype.Length() || !p->content.Length() || !p->contentid.Length())
                continue;
            // A picture the HTML does not mention is left out of the mail and does not count
            // towards the time limit.
            if (!ContentReferencesCid(html->CStr(), html->Length(), p->contentid.CStr())) continue;
            // A picture the sender refuses does not stop the mail. It stays out of accepted, so
            // the resolver turns its content id down as well.
            if (sender.AddInlinePart(p->filename, p->contentid, p->contenttype, p->content.CStr(),
                                     (size_t)p->content.Length()) != 0)
                continue;
            accepted.push_back(p);
            pictureBytes += p->content.Length();
        }
    }
    // Taken only after the loop, since a growing vector moves its storage and would leave parts
    // dangling.
    AttachedPictures context = {accepted.data(), (int32_t)accepted.size()};
    ScopedTextBuffer mailHtml;
    if (withHtml) {
        hvmail_html_opts opts;
        hvmail_html_opts_init(&opts, 3);
        if (!accepted.empty()) {
            opts.resolve_cid = &ResolveForSanitizer;
            opts.resolver_ctx = &context;
        }
        ScopedTextBuffer clean;
        // If sanitizing fails or leaves nothing, mailHtml stays empty and the reply goes out with
        // its text body alone.
        if (hvmail_sanitize_html(clean.get(), html->CStr(), html->Length(), &opts, nullptr) >= 0 &&
            clean.text.Length() > 0) {
            mailHtml.text.Append(clean.CStr(), clean.text.Length());
            if (hasLink) {
                mailHtml.text.AppendCStr("<p style=\"margin-top:16px;\"><b>How did we do?</b> Please <a href=\"");
                // The link sits inside a quoted attribute, so it has to be escaped like the tag
                // below.
                AppendHtmlEscaped(mailHtml.get(), ratingLink);
                mailHtml.text.AppendCStr("\">rate your experience</a> from 1 (poor) to 10 (excellent) - it takes a "
                                         "few seconds and you can add a comment.</p>");
            }
            mailHtml.text.AppendCStr("<hr><p style=\"color:#71767a;font-size:12px;\">Ticket number: ");
            AppendHtmlEscaped(mailHtml.get(), ticket->qtag.CStr());
            mailHtml.text.AppendCStr("<br>");
            mailHtml.text.AppendCStr(kReplyFooterStatusSentence);
            mailHtml.text.AppendCStr("</p>");
            if (mailHtml.text.Failed() || sender.SetHtmlBody(mailHtml.text) != 0) return 0;
        }
    }
    // Set here because the picture total is known only now, and before Connect so that it covers
    // the session.
    sender.SetTimeLimit(ReplyMailTimeLimit(pictureBytes));
    if (sender.Connect() != 0) return 0;
    int sent = sender.Send();
    // The session is closed before the result is looked at, so a refused message does not leave it
    // open.
    sender.Disconnect();
    if (sent != 0) return 0;

    uint64_t emid = store->RecordMessageId(ticket->qid, mid, 2, messageId);
    // The mail is already out, so a failed record is only logged, and the sent copy below is
    // stored with an emid of 0.
    if (emid == 0) {
        char line[200];
        snprintf(line, sizeof line,
                 "AUDIT mail threading: the Message-ID of ticket %llu could not be recorded - replies without the "
                 "ticket tag will not thread",
                 (unsigned long long)ticket->qid);
        WriteLogSinkLine(line);
    }
    ScopedTextBuffer htmlText;
    if (mailHtml.text.Length() > 0) {
        int cut = 0;
        // The stored copy is the text of the HTML as sent, invitation and footer included, capped
        // at 262144; a failed conversion stores it empty.
        if (hvmail_html_to_text(htmlText.get(), mailHtml.CStr(), mailHtml.text.Length(), 0, 262144, &cut) < 0)
            htmlText.text.Free();
    }
    store->RecordSentMail(ticket->qid, mid, emid, body.get(), htmlText.get());
    return 1;
}
