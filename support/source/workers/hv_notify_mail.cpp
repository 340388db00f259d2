// hv_notify_mail.cpp - composing and sending one agent notification mail.
#include <cstdio>
#include <cstring>

#include "core/hv_sealing.h"
#include "mail/hv_mail_sender.h"
#include "mail/hv_sending_channel.h"
#include "workers/hv_notify_worker.h"

namespace {

// Composes a notification mail from a ticket row and sends it through a mail channel. Composing
// and sending are separate steps that share no state: the first fills three caller-owned buffers,
// the second takes finished strings and reports 1 or 0. The event code picks the wording from one
// fixed table, which also answers the lookups for callers outside, so subject line and body agree
// on the event.
constexpr int kSmtpTimeLimitSeconds = 20;
// The agent home page of the workspace.
constexpr int kAgentHomePage = 28;

struct NotifyKind {
    int32_t code;
    const char* subject;
    const char* phrase;
};

// Searched from the top and the first match wins, so each code should appear once. The phrase has
// to read on from "This ticket " and carries no full stop, because the composer adds both.
const NotifyKind kKinds[] = {
    {500, "Ticket assigned to you", "was assigned to you"},
    {800, "SLA breach: first response overdue", "has breached its first-response deadline"},
    {810, "SLA breach: reply overdue", "has breached its reply deadline"},
    {820, "SLA breach: status update overdue", "has breached its status-update deadline"},
    {850, "SLA breach: resolution overdue", "has breached its resolution deadline"},
};
// Stands in for codes the table lacks, so a lookup always yields usable wording and callers need
// no null check.
const NotifyKind kOtherKind = {0, "Ticket notification", "has activity"};

const NotifyKind& KindOf(int32_t code)
{
    for (const NotifyKind& k : kKinds)
        if (k.code == code) return k;
    return kOtherKind;
}

void AppendBuffer(TextBuffer* out, const TextBuffer& text)
{
    if (text.data && text.length > 0) out->Append(text.data, text.length);
}

void AppendBufferEscaped(TextBuffer* out, const TextBuffer& text)
{
    if (text.data && text.length > 0) AppendNotifyHtmlEscaped(out, text.data, text.length);
}

}  // namespace

const char* NotifyPhrase(int32_t eventCode)
{
    return KindOf(eventCode).phrase;
}

const char* NotifySubjectText(int32_t eventCode)
{
    return KindOf(eventCode).subject;
}

// Copies unescaped runs whole and puts an entity in place of each special character. The text
// needs no terminator, as only length counts. Single quotes pass through unchanged, so attribute
// values built with this must stand in double quotes.
void AppendNotifyHtmlEscaped(TextBuffer* out, const char* text, int32_t length)
{
    if (!text) return;
    // First byte not yet written. For "a<b", i = 1 writes "a" and "&lt;" and moves start to 2; the
    // append after the loop writes "b".
    int32_t start = 0;
    for (int32_t i = 0; i < length; i++) {
        const char* entity = nullptr;
        switch (text[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        // Continues the for loop, so an ordinary character stays in the pending run.
        default: continue;
        }
        if (i > start) out->Append(text + start, i - start);
        out->AppendCStr(entity);
        start = i + 1;
    }
    if (length > start) out->Append(text + start, length - start);
}

void ComposeNotificationMail(const AgentNotifyRow* row, const char* wwwbaseurl, TextBuffer* subject, TextBuffer* text,
                             TextBuffer* html)
{
    const NotifyKind& kind = KindOf(row->eventcode);
    // Emptying the buffers first lets a caller reuse them for the next row without old text
    // staying in front.
    subject->Free();
    text->Free();
    html->Free();
    subject->AppendCStr("[");
    AppendBuffer(subject, row->qtag);
    subject->AppendCStr("] ");
    subject->AppendCStr(kind.subject);

    TextBuffer link = {};
    if (wwwbaseurl && *wwwbaseurl) {
        size_t n = strlen(wwwbaseurl);
        // Drops one trailing slash, since the page path brings its own: "host/desk/" gives
        // "host/desk/agent/28".
        if (wwwbaseurl[n - 1] == '/') n--;
        link.Append(wwwbaseurl, static_cast<int32_t>(n));
        char page[24];
        snprintf(page, sizeof page, "/agent/%d", kAgentHomePage);
        link.AppendCStr(page);
    }
    bool hasSubject = row->subject.data && row->subject.length > 0;

    text->AppendCStr("Ticket ");
    AppendBuffer(text, row->qtag);
    if (hasSubject) {
        text->AppendCStr(" - ");
        AppendBuffer(text, row->subject);
    }
    text->AppendCStr("\r\n\r\nThis ticket ");
    text->AppendCStr(kind.phrase);
    text->AppendCStr(".\r\n\r\n");
    // Without a base URL the link stays empty, and both bodies ask the reader to sign in instead.
    if (link.length > 0) {
        text->AppendCStr("Open the agent workspace: ");
        AppendBuffer(text, link);
        text->AppendCStr("\r\n");
    } else {
        text->AppendCStr("Sign in to the agent workspace to view it.\r\n");
    }

    html->AppendCStr("<p><b>Ticket ");
    AppendBufferEscaped(html, row->qtag);
    html->AppendCStr("</b>");
    if (hasSubject) {
        html->AppendCStr(" &mdash; ");
        AppendBufferEscaped(html, row->subject);
    }
    html->AppendCStr("</p><p>This ticket ");
    html->AppendCStr(kind.phrase);
    html->AppendCStr(".</p>");
    if (link.length > 0) {
        html->AppendCStr("<p><a href=\"");
        AppendBufferEscaped(html, link);
        html->AppendCStr("\">Open the agent workspace</a></p>");
    } else {
        html->AppendCStr("<p>Sign in to the agent workspace to view it.</p>");
    }
    link.Release();
}

// Returns 1 only when Send succeeds; every other outcome gives 0, with no reason passed on.
int32_t SendNotificationMail(const ChannelEmailRowNode* channel, const char* senderName, const char* recipient,
                             const char* subject, const char* textBody, const char* htmlBody)
{
    if (!channel || !recipient || !*recipient) return 0;
    const ChannelEmailRowNode* node = channel;
    if (!IsSendingChannelUsable(node)) return 0;
    MailSender sender;
    if (sender.Init() != 0) return 0;
    TextBuffer fromAddress = {}, fromName = {};
    int32_t sent = 0;
    // A stored password that does not open is never sent in any form.
    if (SetUpSenderFromChannel(&sender, node, kSmtpTimeLimitSeconds, &fromAddress, &fromName) == 0 &&
        sender.Connect() == 0) {
        // The channel's own name wins over senderName. The pointer may refer to fromName, which is
        // therefore released only after sending.
        const char* name = fromName.length > 0 ? fromName.CStr() : (senderName ? senderName : "");
        bool built = sender.BeginMessage(subject ? subject : "") == 0;
        // From here each step runs only if the earlier ones succeeded, so a half-built message is
        // not sent.
        if (built && fromAddress.length > 0) built = sender.SetFrom(name, fromAddress) == 0;
        if (built) built = sender.AddTo(recipient) == 0;
        if (built) built = sender.SetTextBody(textBody ? textBody : "") == 0;
        if (built && htmlBody && *htmlBody) built = sender.SetHtmlBody(htmlBody) == 0;
        if (built && sender.Send() == 0) sent = 1;
        sender.ClearMessage();
    }
    // Reached after failed setup or connection too, so cleanup does not depend on the result.
    fromAddress.Release();
    fromName.Release();
    sender.Destroy();
    return sent;
}
