// hv_confirmation_mail.cpp - the confirmation mail of a web-form request.
#include "portal/hv_confirmation_mail.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "core/hv_log.h"
#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "mail/hv_html_to_text.h"
#include "mail/hv_mail_domains.h"
#include "mail/hv_mail_sender.h"
#include "mail/hv_sending_channel.h"
#include "portal/hv_branding.h"
#include "portal/hv_form_checks.h"
#include "portal/hv_portal_frame.h"
#include "portal/hv_status_link.h"
#include "store/hv_store_statements.h"
#include "web/hv_page_controllers.h"

namespace {

// Tells the sender of a web-form request that it arrived, and keeps a record of that mail with the
// ticket. SendConfirmationMail picks the department's channel, builds the link and body, checks
// the mail allowance, then connects, sends and hands the result to RecordConfirmationMail.
// Failures from the building of the body onwards are logged through LogSendFailure, whose two
// atomics limit the lines across all threads. A missing channel, a bad address or a used-up
// allowance returns 0 without a line from here.
constexpr int32_t kSubjectCut = 200;
constexpr int32_t kTextLimit = 262144;

// At most ten failure lines a minute: a dead mail server must not flood the log.
std::atomic<int64_t> g_failMinute{0};
// Counts the attempts in the minute held by g_failMinute, including those that were not written.
std::atomic<int> g_failLines{0};

void LogSendFailure(const char* tag, const char* reason)
{
    int64_t minute = (int64_t)time(nullptr) / 60;
    // exchange returns the previous minute, so the first failure in a new minute resets the count.
    // The eleventh failure then gets 10 from fetch_add and is dropped.
    if (g_failMinute.exchange(minute) != minute) g_failLines.store(0);
    if (g_failLines.fetch_add(1) >= 10) return;
    char line[256];
    snprintf(line, sizeof line, "Portal: the confirmation mail of ticket %.31s could not be sent (%s)", tag, reason);
    // Without an installed log the line goes to the sink, so a failure is not lost.
    if (ServiceLog* log = GetInstalledServiceLog())
        log->Write(line, kLogWarn);
    else
        WriteLogSinkLine(line);
}

// A display name is one header line: control characters become blanks.
void FlattenDisplayName(TextBuffer* name)
{
    for (int32_t i = 0; i < name->length; ++i)
        if ((unsigned char)name->data[i] < 0x20 || name->data[i] == 0x7f) name->data[i] = ' ';
}

}  // namespace

void BuildConfirmationBody(const char* subject, int32_t subjectLength, const char* tag, const char* link,
                           TextBuffer* out)
{
    out->AppendCStr("<p>Thanks &mdash; we received your request");
    // A null subject counts as empty. When nothing is kept the whole "about" phrase is left out,
    // so the sentence has no empty quotes.
    int32_t keep = CharBoundaryLength(subject ? subject : "", subject ? subjectLength : 0, kSubjectCut);
    if (keep > 0) {
        // The escaping takes a terminated string, so the shortened subject needs a copy with its
        // own end.
        std::string cut(subject, (size_t)keep);
        out->AppendCStr(" about &quot;");
        AppendHtmlEscapedText(out, cut.c_str());
        out->AppendCStr("&quot;");
    }
    out->AppendCStr(".</p><p>Your ticket number is <strong>");
    AppendHtmlEscapedText(out, tag);
    out->AppendCStr("</strong>. An agent will reply by email soon.</p>");
    // No link rather than one without a host (see BuildPortalLink).
    if (link && *link) {
        out->AppendCStr("<p>You can check its status at any time with the ticket number and this email address: <a "
                        "href=\"");
        AppendHtmlEscapedText(out, link);
        out->AppendCStr("\">check request status</a>.</p>");
    }
    out->AppendCStr("<p>Reply to this email to add details to your request.</p>");
}

void RecordConfirmationMail(SupportStore* store, const char* messageId, uint64_t qid, const TextBuffer* html)
{
    if (!store || qid == 0) return;
    // Without a message id, emid stays 0 and the mail is still recorded below.
    uint64_t emid = messageId && *messageId ? store->RecordMessageId(qid, 0, 2, messageId) : 0;
    ScopedTextBuffer text;
    // A failed conversion clears the text, so that no partly converted body is stored as what was
    // sent.
    if (html && hvmail_html_to_text(text.get(), html->CStr(), html->Length(), 0, kTextLimit, nullptr) < 0)
        text.get()->Free();
    store->RecordSentMail(qid, 0, emid, nullptr, text.get());
}

int SendConfirmationMail(WebRequest* request, CWGUIModelViewControllerHV_Index* controller, uint64_t qid,
                         uint32_t deptid, const char* email, const char* tag, const TextBuffer* subject)
{
    if (!controller || !controller->config || !controller->store) return 0;
    SupportStore* store = controller->store;
    const ChannelEmailRowNode* channel = SelectSendingChannel(store, deptid);
    if (!channel || !IsValidEmailAddress(email, 1)) return 0;

    ScopedTextBuffer link, body, fromAddress, fromName;
    // This may leave the link empty; the body then drops the status paragraph.
    BuildPortalLink(request, controller->config, 16, link.get());
    BuildConfirmationBody(subject ? subject->CStr() : "", subject ? subject->Length() : 0, tag, link.CStr(),
                          body.get());
    char mailSubject[160];
    snprintf(mailSubject, sizeof mailSubject, "We received your request %s", tag ? tag : "");
    // Tested once, after both buffers are finished, because a failed append leaves its mark on the
    // buffer.
    if (body.text.Failed() || link.text.Failed()) {
        LogSendFailure(tag, "out of memory");
        return 0;
    }

    // The form takes any address, so the confirmations are counted per network
    // and per recipient like the other mails of the public pages: a flood of
    // requests from many addresses must not mail one victim without end.
    if (IsSendingChannelUsable(channel) && !AllowPublicMail(request, controller->config, email, "a confirmation mail"))
        return 0;
    MailSender sender;
    if (!IsSendingChannelUsable(channel) || sender.Init() != 0 ||
        SetUpSenderFromChannel(&sender, channel, 0, fromAddress.get(), fromName.get()) != 0) {
        LogSendFailure(tag, "the sending channel cannot be used");
        return 0;
    }
    // Tested apart from the set-up above, so that the log can tell a wrong channel from a server
    // that cannot be reached.
    if (sender.Connect() != 0) {
        LogSendFailure(tag, "no connection to the mail server");
        return 0;
    }
    if (fromName.text.Length() == 0) PortalOrganisationName(store, fromName.get());
    // Comes after the fallback, so that the channel's name and the organisation's name are both
    // cleaned.
    FlattenDisplayName(fromName.get());
    const char* address = fromAddress.CStr();
    const char* at = strrchr(address, '@');
    // The part after the last '@' is used; an empty address or one that ends in '@' takes the
    // pseudo-domain.
    const char* domain = at && at[1] ? at + 1 : HV_MAIL_PSEUDO_DOMAIN;
    char messageId[320];
    // The two numbers take at most 20 characters each and the fixed parts 9, so with 255 for the
    // domain the id needs 304 of the 320 bytes.
    snprintf(messageId, sizeof messageId, "hv.%llu.0.%lld.c@%.255s", (unsigned long long)qid, (long long)time(nullptr),
             domain);

    // Each step runs only while failed is 0, so the first error is kept and ends the building.
    int failed = sender.BeginMessage(mailSubject);
    if (!failed && fromAddress.text.Length() > 0) failed = sender.SetFrom(fromName.text, fromAddress.text);
    if (!failed) failed = sender.AddTo(email);
    if (!failed) failed = sender.SetMessageId(messageId);
    if (!failed) failed = sender.SetHtmlBody(body.text);
    if (failed) {
        LogSendFailure(tag, "the message could not be built");
        return 0;
    }
    if (sender.Send() != 0) {
        LogSendFailure(tag, "the mail server refused the message");
        return 0;
    }
    sender.Disconnect();
    // The record follows a successful send only, so the ticket does not show a mail that never
    // left.
    RecordConfirmationMail(store, messageId, qid, &body.text);
    return 1;
}
