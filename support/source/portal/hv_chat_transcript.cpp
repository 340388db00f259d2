// hv_chat_transcript.cpp - the chat transcript mail.
#include "portal/hv_chat_transcript.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "mail/hv_mail_domains.h"
#include "mail/hv_mail_sender.h"
#include "mail/hv_sending_channel.h"
#include "platform/hv_clock.h"
#include "portal/hv_branding.h"
#include "portal/hv_confirmation_mail.h"
#include "portal/hv_form_checks.h"
#include "portal/hv_portal_frame.h"
#include "portal/hv_visitor_chat_rows.h"
#include "store/hv_store_statements.h"
#include "web/hv_download_names.h"
#include "web/hv_page_controllers.h"

namespace {

// Writes a finished chat as an HTML mail and sends it to the visitor. SendChatTranscript first
// turns away sessions without a ticket or a real address, then finds the department's channel,
// loads the messages and asks for the mail allowance. Only after BuildChatTranscriptBody has made
// the body does it connect, and only a sent mail is recorded. The address test here tries each '@'
// and compares just the marker's length, in any letter case, so text after the marker does not
// prevent a match.
bool IsSyntheticAddress(const char* email)
{
    const char* marker = "@" HV_CHAT_VISITOR_DOMAIN;
    size_t n = strlen(marker);
    for (const char* p = strchr(email, '@'); p; p = strchr(p + 1, '@'))
        if (strncasecmp(p, marker, n) == 0) return true;
    return false;
}

void AppendFileLines(TextBuffer* out, SupportStore* store, const MessageRow* m)
{
    out->AppendCStr("<br /><span style=\"color:#777777;\">");
    AttachmentRowList files = {};
    InitRowList(&files);
    // When the list is empty or cannot be read, the count held in the message itself stands in for
    // the names.
    if (store->ListMessageAttachments(m->mid, &files) > 0) {
        ScopedTextBuffer name, size;
        bool first = true;
        for (AttachmentRowNode* a = files.first; a; a = a->next) {
            if (a->attrole != 0) continue;
            SanitizeDownloadName(name.get(), a->filename.CStr());
            FormatByteSize(size.get(), a->filesize);
            // The break depends on what was printed and not on the list position, so a skipped
            // first row leaves no stray break.
            if (!first) out->AppendCStr("<br />");
            first = false;
            out->AppendCStr("Attached: ");
            // Cleaning the name for downloads does not make it HTML, so it is escaped here as
            // well.
            AppendHtmlEscapedText(out, name.CStr());
            out->AppendCStr(" (");
            AppendHtmlEscapedText(out, size.CStr());
            out->AppendCStr(")");
        }
    } else {
        char text[48];
        // A count of 1 gives "1 file attached" and 3 gives "3 files attached".
        snprintf(text, sizeof text, "%u file%s attached", m->attachcount, m->attachcount == 1 ? "" : "s");
        out->AppendCStr(text);
    }
    FreeAttachmentRowList(&files);
    out->AppendCStr("</span>");
}

// Replaces control characters in place, so that a line end in the name cannot start another header
// line. The unsigned comparison leaves UTF-8 bytes from 0x80 up alone.
void FlattenDisplayName(TextBuffer* name)
{
    for (int32_t i = 0; i < name->length; ++i)
        if ((unsigned char)name->data[i] < 0x20 || name->data[i] == 0x7f) name->data[i] = ' ';
}

}  // namespace

void BuildChatTranscriptBody(SupportStore* store, const ChatSessionRow* session, const char* tag,
                             const MessageRowList* messages, TextBuffer* out)
{
    out->AppendCStr("<p>Here is the transcript of your chat with us.");
    // Without a tag the sentence that invites a reply is left out together with the ticket number.
    if (tag && *tag) {
        out->AppendCStr(" The conversation was saved as ticket <strong>");
        AppendHtmlEscapedText(out, tag);
        out->AppendCStr("</strong> &mdash; reply to this email any time to pick it back up.");
    }
    out->AppendCStr("</p><hr />");
    ScopedTextBuffer when;
    for (const MessageRowNode* m = messages->first; m; m = m->next) {
        if (m->msgtype == 300) continue;
        const char* author;
        // Type 200 is the support side. Every other type that gets here is credited to the
        // visitor, with a fixed word when the name is empty.
        if (m->msgtype == 200)
            author = m->firstname.Length() > 0 ? m->firstname.CStr() : "Support";
        else
            author = session->visname.Length() > 0 ? session->visname.CStr() : "You";
        FormatChatTime(m->adddate, when.get());
        out->AppendCStr("<p><strong>");
        AppendHtmlEscapedText(out, author);
        out->AppendCStr("</strong> <span style=\"color:#777777;\">");
        AppendHtmlEscapedText(out, when.CStr());
        // The message text is escaped but its line ends are not turned into tags, so pre-wrap is
        // what keeps them visible.
        out->AppendCStr("</span><br /><span style=\"white-space:pre-wrap;\">");
        AppendHtmlEscapedText(out, m->textcontent.CStr());
        out->AppendCStr("</span>");
        if (m->attachcount > 0) AppendFileLines(out, store, m);
        out->AppendCStr("</p>");
    }
}

int SendChatTranscript(WebRequest* request, CWGUIModelViewControllerHV_Index* controller, const ChatSessionRow* session,
                       const char* tag)
{
    if (!controller || !controller->store || !session) return 0;
    SupportStore* store = controller->store;
    const char* email = session->visemail.CStr();
    // Ordered so that a chat without a ticket or a usable address costs no store access.
    if (session->qid == 0 || !*email || IsSyntheticAddress(email) || !IsValidEmailAddress(email, 1)) return 0;
    QueryRow ticket;
    ClearQueryRow(&ticket);
    int32_t read = store->ReadTicketById(session->qid, &ticket);
    // The department is copied out and the strings are freed before the result is tested, so both
    // outcomes release the row.
    uint32_t deptid = ticket.deptid;
    FreeQueryRowStrings(&ticket);
    if (read != 1) return 0;
    const ChannelEmailRowNode* channel = SelectSendingChannel(store, deptid);
    if (!channel) return 0;
    MessageRowList messages = {};
    InitRowList(&messages);
    // This covers a failed read and a ticket without messages: neither gives a transcript worth
    // sending.
    if (store->ListTicketMessagesAfter(session->qid, 0, &messages) <= 0) {
        FreeMessageRowList(&messages);
        return 0;
    }
    // Anyone can start a chat with any address: the transcripts are counted
    // per network and per recipient. One held back is not mailed, and the
    // visitor is not told that it is on its way.
    if (!AllowPublicMail(request, controller->config, email, "a chat transcript")) {
        FreeMessageRowList(&messages);
        return 0;
    }
    ScopedTextBuffer body, fromAddress, fromName;
    body.text.Reserve(16384);
    BuildChatTranscriptBody(store, session, tag, &messages, body.get());
    // The body now holds its own text, so the rows can go before the slow mail exchange begins.
    FreeMessageRowList(&messages);
    if (body.text.Failed()) return 0;

    MailSender sender;
    // The chain stops at the first failure, so no connection is opened with a sender that was not
    // fully set up.
    if (!IsSendingChannelUsable(channel) || sender.Init() != 0 ||
        SetUpSenderFromChannel(&sender, channel, 0, fromAddress.get(), fromName.get()) != 0 || sender.Connect() != 0)
        return 0;
    // A channel without a sender name takes the organisation's. Flattening comes after this, so
    // that it covers either source.
    if (fromName.text.Length() == 0) PortalOrganisationName(store, fromName.get());
    FlattenDisplayName(fromName.get());
    const char* at = strrchr(fromAddress.CStr(), '@');
    const char* domain = at && at[1] ? at + 1 : HV_MAIL_PSEUDO_DOMAIN;
    char messageId[320];
    snprintf(messageId, sizeof messageId, "hv.%llu.0.%lld.t@%s", (unsigned long long)session->qid,
             (long long)WallClockNow(), domain);
    char subject[160];
    if (tag && *tag)
        snprintf(subject, sizeof subject, "Chat transcript - %s", tag);
    else
        snprintf(subject, sizeof subject, "Chat transcript");

    // From here the first non-zero result skips every later step, so a half-built message is never
    // sent.
    int failed = sender.BeginMessage(subject);
    if (!failed && fromAddress.text.Length() > 0) failed = sender.SetFrom(fromName.text, fromAddress.text);
    if (!failed) failed = sender.AddTo(email);
    if (!failed) failed = sender.SetMessageId(messageId);
    if (!failed) failed = sender.SetHtmlBody(body.text);
    if (failed || sender.Send() != 0) return 0;
    sender.Disconnect();
    // Recorded only after the send succeeded, and with the id the mail carries, so that the stored
    // id matches the one in a reply.
    RecordConfirmationMail(store, messageId, session->qid, &body.text);
    return 1;
}
