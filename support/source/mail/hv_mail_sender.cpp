// hv_mail_sender.cpp - MailSender: messages built with GMime from checked
// parts, sent over the mail library's SMTP session on our checked transport.
//
// The draft keeps plain copies of what the sending part set; the GMime tree is
// made only when the message is rendered, so no library object lives between
// calls and a refused value never reaches the renderer.
#include "mail/hv_mail_sender.h"

#include <gmime/gmime.h>
#include <stdio.h>
#include <strings.h>

#include <mutex>
#include <string>
#include <vector>

#include "mail/hv_etpan.h"
#include "mail/hv_mail_errors.h"
#include "mail/hv_mail_stream.h"
#include "mail/hv_mail_test_codes.h"

// Builds one mail message at a time and sends it over an SMTP session. Connect opens the stream,
// greets the server, starts TLS where set and logs in; BeginMessage starts a draft that the
// setters fill, and Send renders it with GMime and passes it on with the sender and recipients.
// BeginMessage must come before the setters and Connect before Send, but a draft and a connection
// do not depend on each other otherwise. Failures leave their traces in lastError, libraryError,
// replyCode_, failedStep_ and refusedPart_, which ErrorCode turns into one test code.
struct MailSenderSession {
    mailsmtp* smtp = nullptr;
    int timedOut = 0;
};

struct InlinePart {
    std::string fileName, contentId, type, subtype, bytes;
};

// Holds one message from BeginMessage until Send succeeds or the message is cleared. bcc is used
// for the SMTP recipients only; RenderDraft does not write it into the headers.
struct MailDraft {
    time_t date = 0;
    bool refused = false;  // a setter refused a value: the message is never sent
    std::string subject, fromName, fromAddress, messageId, inReplyTo;
    std::vector<std::string> references, to, cc, bcc;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string text, html;
    std::vector<InlinePart> parts;
};

namespace {

std::once_flag g_gmimeOnce;

void EnsureGMime()
{
    // g_mime_init must have finished before other GMime calls; call_once makes threads that arrive
    // together wait for the one running it.
    std::call_once(g_gmimeOnce, [] { g_mime_init(); });
}

std::string ToString(MailText t)
{
    // The length is explicit, so the text needs no terminator; null data gives an empty string.
    return t.data ? std::string(t.data, t.length) : std::string();
}

// CR, LF or NUL would end the header line the value is written into.
bool HasLineBreak(MailText t)
{
    for (size_t i = 0; i < t.length; i++)
        if (t.data[i] == '\r' || t.data[i] == '\n' || t.data[i] == 0) return true;
    return false;
}

// One bare address: local@domain, printable ASCII, nothing that starts a list,
// a group, a route, a comment or a display name.
bool IsSingleBareAddress(MailText t)
{
    // Three characters are the least that can hold one on each side of the "@".
    if (t.length < 3 || t.length > 319) return false;
    size_t at = 0, ats = 0;
    for (size_t i = 0; i < t.length; i++) {
        unsigned char c = static_cast<unsigned char>(t.data[i]);
        // The range test comes first and also keeps a zero byte from strchr, which would find it
        // as the list's terminator.
        if (c <= 32 || c >= 127 || strchr(",;:<>()[]\"\\", c)) return false;
        if (c == '@') {
            at = i;
            ats++;
        }
    }
    return ats == 1 && at > 0 && at + 1 < t.length;
}

// Longest id written into a header: "In-Reply-To: <id>" stays within 998.
const size_t kLongestHeaderId = 980;

// An id is written "<id>": it must not be able to close or open one itself.
bool IsPlainId(MailText t)
{
    if (t.length == 0) return false;
    for (size_t i = 0; i < t.length; i++) {
        unsigned char c = static_cast<unsigned char>(t.data[i]);
        // Only blanks, control bytes and angle brackets are turned away; bytes from 128 up pass.
        if (c <= 32 || c == 127 || c == '<' || c == '>') return false;
    }
    return true;
}

bool IsMediaTypeSide(const std::string& s)
{
    if (s.empty() || s.size() > 63 || !isalnum(static_cast<unsigned char>(s[0]))) return false;
    for (unsigned char c : s)
        if (!isalnum(c) && !strchr("!#$&^_.+-", c)) return false;
    return true;
}

// "image/png" gives "image" and "png". A value with parameters fails, because ";" and blanks are
// not allowed in either side. The outputs may already be written when the result is false.
bool SplitMediaType(MailText t, std::string* type, std::string* subtype)
{
    std::string s = ToString(t);
    size_t slash = s.find('/');
    if (slash == std::string::npos || s.find('/', slash + 1) != std::string::npos) return false;
    *type = s.substr(0, slash);
    *subtype = s.substr(slash + 1);
    return IsMediaTypeSide(*type) && IsMediaTypeSide(*subtype);
}

GMimeObject* MakeTextPart(const char* subtype, const std::string& text)
{
    GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
    // The bytes stay UTF-8 as given (setting the text would re-encode it into
    // the smallest character set that holds it).
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
    // The default encoding marks the bytes as raw, not yet transfer-encoded. The wrapper takes its
    // own reference to the stream, and the part its own to the wrapper, so the local ones are
    // dropped. The finished part belongs to the caller.
    GMimeDataWrapper* content = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_object_unref(stream);
    g_mime_part_set_content(GMIME_PART(part), content);
    g_object_unref(content);
    g_mime_text_part_set_charset(part, "utf-8");
    // 7-bit safe: a long ASCII line or any 8-bit byte gets a transfer encoding,
    // so no line of the message exceeds 998 characters.
    g_mime_part_set_content_encoding(
        GMIME_PART(part), g_mime_part_get_best_content_encoding(GMIME_PART(part), GMIME_ENCODING_CONSTRAINT_7BIT));
    return GMIME_OBJECT(part);
}

GMimeObject* MakeInlinePart(const InlinePart& p)
{
    GMimePart* part = g_mime_part_new_with_type(p.type.c_str(), p.subtype.c_str());
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(p.bytes.data(), p.bytes.size());
    GMimeDataWrapper* content = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_object_unref(stream);
    g_mime_part_set_content(part, content);
    g_object_unref(content);
    // Pictures are arbitrary bytes, so base64 is set outright instead of being worked out from the
    // content as for text.
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    g_mime_object_set_disposition(GMIME_OBJECT(part), "inline");
    g_mime_part_set_filename(part, p.fileName.c_str());
    // The id is passed without angle brackets, which GMime adds when it writes the header.
    g_mime_part_set_content_id(part, p.contentId.c_str());
    return GMIME_OBJECT(part);
}

// text, HTML with its pictures in multipart/related, both in multipart/alternative.
GMimeObject* MakeBody(const MailDraft& d)
{
    // With text, HTML and one picture the result is alternative(text, related(html, picture)).
    // With text and a picture but no HTML it is related(text, picture), and with a single body and
    // no pictures just that part.
    GMimeObject* text = d.text.empty() ? nullptr : MakeTextPart("plain", d.text);
    GMimeObject* rich = d.html.empty() ? nullptr : MakeTextPart("html", d.html);
    if (!d.parts.empty()) {
        GMimeMultipart* related = g_mime_multipart_new_with_subtype("related");
        GMimeObject* main = rich ? rich : text;
        // The text has become the root of the related part; left set, it would be added a second
        // time below after its reference was given up.
        if (main == text) text = nullptr;
        if (main) {
            g_mime_multipart_add(related, main);
            // The multipart holds its own reference, so the local one is dropped after each add.
            g_object_unref(main);
        }
        for (const InlinePart& p : d.parts) {
            GMimeObject* part = MakeInlinePart(p);
            g_mime_multipart_add(related, part);
            g_object_unref(part);
        }
        rich = GMIME_OBJECT(related);
    }
    if (text && rich) {
        GMimeMultipart* alternative = g_mime_multipart_new_with_subtype("alternative");
        // Plain text goes first because mail readers take the last alternative they can show as
        // the preferred one.
        g_mime_multipart_add(alternative, text);
        g_mime_multipart_add(alternative, rich);
        g_object_unref(text);
        g_object_unref(rich);
        return GMIME_OBJECT(alternative);
    }
    if (rich) return rich;
    if (text) return text;
    // A message with no body at all still gets an empty text part, so the caller always has a part
    // to attach.
    return MakeTextPart("plain", "");
}

GDateTime* LocalDate(time_t t)
{
    struct tm local;
    if (!localtime_r(&t, &local)) return nullptr;
    // The offset of that moment in the local zone, so the header shows the real
    // send time with its own offset.
    GTimeZone* zone = g_time_zone_new_offset(static_cast<gint32>(local.tm_gmtoff));
    // struct tm counts years from 1900 and months from 0, while GLib wants the full year and
    // months from 1.
    GDateTime* date = g_date_time_new(zone, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                      local.tm_min, local.tm_sec);
    g_time_zone_unref(zone);
    return date;
}

// Builds the GMime tree, writes it to memory and copies the bytes to out. Returns 0, or 1 when
// writing failed, the message is too large for a TextBuffer or the copy came out short.
int RenderDraft(const MailDraft& d, TextBuffer* out)
{
    EnsureGMime();
    GMimeMessage* message = g_mime_message_new(TRUE);
    if (!d.fromAddress.empty())
        g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_FROM, d.fromName.empty() ? nullptr : d.fromName.c_str(),
                                   d.fromAddress.c_str());
    for (const auto& a : d.to) g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_TO, nullptr, a.c_str());
    for (const auto& a : d.cc) g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_CC, nullptr, a.c_str());
    g_mime_message_set_subject(message, d.subject.c_str(), "utf-8");
    if (GDateTime* date = LocalDate(d.date)) {
        g_mime_message_set_date(message, date);
        g_date_time_unref(date);
    }
    if (!d.messageId.empty()) g_mime_message_set_message_id(message, d.messageId.c_str());
    if (!d.inReplyTo.empty())
        g_mime_object_set_header(GMIME_OBJECT(message), "In-Reply-To", ("<" + d.inReplyTo + ">").c_str(), nullptr);
    if (!d.references.empty()) {
        std::string refs;
        // Ids "a" and "b" become "<a> <b>": only the first one goes without a leading blank.
        for (const auto& r : d.references) refs += (refs.empty() ? "<" : " <") + r + ">";
        g_mime_object_set_header(GMIME_OBJECT(message), "References", refs.c_str(), nullptr);
    }
    // Set, not appended: when a name was given twice, the later value replaces the earlier one.
    for (const auto& h : d.headers)
        g_mime_object_set_header(GMIME_OBJECT(message), h.first.c_str(), h.second.c_str(), "utf-8");
    GMimeObject* body = MakeBody(d);
    g_mime_message_set_mime_part(message, body);
    g_object_unref(body);

    GMimeFormatOptions* options = g_mime_format_options_new();
    // SMTP needs CRLF line ends, whatever the platform's own are.
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    GMimeStream* stream = g_mime_stream_mem_new();
    ssize_t written = g_mime_object_write_to_stream(GMIME_OBJECT(message), options, stream);
    // The byte array belongs to the stream, so it is copied out before the stream is released
    // below.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    int rc = 1;
    // The size check comes before the cast, so the length cannot overflow int32_t.
    if (written >= 0 && bytes && bytes->len <= static_cast<guint>(TextBuffer::kMaxLength)) {
        out->Assign(bytes->data, static_cast<int32_t>(bytes->len));
        rc = out->Failed() || out->length != static_cast<int32_t>(bytes->len) ? 1 : 0;
    }
    g_object_unref(stream);
    g_mime_format_options_free(options);
    g_object_unref(message);
    return rc;
}

// SMTP on 25, submission with STARTTLS on 587, TLS from the start on 465.
const MailDefaultPorts kSmtpPorts = {25, 587, 465};

}  // namespace

// Accepts 3 to 250 characters with exactly one "@" and text on both sides. Letters, digits, "."
// and "-" may stand anywhere, "_" only before the "@".
int IsValidContentId(MailText t)
{
    if (!t.data || t.length < 3 || t.length > 250) return 0;
    size_t at = 0, ats = 0;
    for (size_t i = 0; i < t.length; i++)
        if (t.data[i] == '@') {
            at = i;
            ats++;
        }
    if (ats != 1 || at == 0 || at + 1 == t.length) return 0;
    for (size_t i = 0; i < t.length; i++) {
        unsigned char c = static_cast<unsigned char>(t.data[i]);
        if (i == at) continue;
        // The c < 128 test keeps the locale from letting 8-bit letters through isalnum.
        bool ok = (c < 128 && isalnum(c)) || c == '.' || c == '-' || (i < at && c == '_');
        if (!ok) return 0;
    }
    return 1;
}

MailSender::~MailSender()
{
    Destroy();
}

int MailSender::Init()
{
    // Starting from Destroy makes a second Init drop the old connection, draft and texts.
    Destroy();
    connected = lastError = libraryError = 0;
    ResetNumbers();
    return 0;
}

void MailSender::Destroy()
{
    Disconnect();
    ClearMessage();
    ClearTexts();
}

void MailSender::SetPlainLogin() {}

// Records a failure and returns 1, so callers can return its result directly. A timeout seen by
// the stream replaces the given error. The server's reply code is kept only with a library error,
// since otherwise it could stem from an earlier command. It must run before Disconnect, which
// deletes the session it reads.
int MailSender::Fail(int error, int library)
{
    if (session_ && session_->timedOut) error = kMailErrTimeout;
    lastError = error;
    libraryError = library;
    replyCode_ = session_ && session_->smtp && library != 0 ? session_->smtp->response_code : 0;
    return 1;
}

// Marks the whole draft as refused, so Send fails even if the caller ignores this result.
int MailSender::Refuse(int part)
{
    if (draft_) draft_->refused = true;
    lastError = kMailErrRefusedInput;
    // The first refusal names the message's fault.
    if (refusedPart_ == kRefusedOther) refusedPart_ = part;
    return 1;
}

void MailSender::Disconnect()
{
    if (!session_) return;
    if (session_->smtp) {
        if (connected) mailsmtp_quit(session_->smtp);
        // The library session goes before session_, because its stream was given a pointer to
        // session_->timedOut.
        mailsmtp_free(session_->smtp);
    }
    delete session_;
    session_ = nullptr;
    connected = 0;
}

// Ends an earlier session first but leaves the draft alone, so a message can be prepared before
// connecting or kept across a reconnect. Each failure after the greeting records its error first
// and then disconnects, which leaves no half-open session behind.
int MailSender::Connect()
{
    Disconnect();
    lastError = libraryError = replyCode_ = 0;
    failedStep_ = kStepNone;

    session_ = new (std::nothrow) MailSenderSession();
    if (!session_) return Fail(kMailErrNoMemory, 0);
    session_->smtp = mailsmtp_new(0, nullptr);
    if (!session_->smtp) {
        Disconnect();
        return Fail(kMailErrNoMemory, 0);
    }
    mailstream* stream = nullptr;
    int rc = OpenStream(kSmtpPorts, "SMTP", &session_->timedOut, &stream);
    if (rc != kMailOk) {
        Disconnect();
        return Fail(rc, 0);
    }
    mailsmtp* smtp = session_->smtp;
    int r = mailsmtp_connect(smtp, stream);  // the library owns (or closed) the stream
    if (r != MAILSMTP_NO_ERROR) {
        Fail(kMailErrProtocol, r);
        Disconnect();
        return 1;
    }
    r = mailesmtp_ehlo(smtp);
    // HELO is tried only when the server does not know EHLO; other errors end the attempt.
    if (r == MAILSMTP_ERROR_NOT_IMPLEMENTED) r = mailsmtp_helo(smtp);
    if (r != MAILSMTP_NO_ERROR) {
        Fail(kMailErrProtocol, r);
        Disconnect();
        return 1;
    }
    if (StartTls()) {
        // Never fall back to clear text: the password would follow.
        r = mailesmtp_starttls(smtp);
        if (r != MAILSMTP_NO_ERROR) {
            Fail(kMailErrNoStartTls, r);
            Disconnect();
            return 1;
        }
        rc = StartTlsOnMailStream(smtp->stream);
        if (rc != kMailOk) {
            Fail(rc, 0);
            Disconnect();
            return 1;
        }
        // What the server announced before TLS no longer counts, so EHLO is sent again and the
        // login methods below come from the encrypted session.
        r = mailesmtp_ehlo(smtp);
        if (r != MAILSMTP_NO_ERROR) {
            Fail(kMailErrProtocol, r);
            Disconnect();
            return 1;
        }
    }
    const TextBuffer& user = User();
    // An empty user name means sending without a login.
    if (user.length > 0) {
        if (ClearText()) WarnClearPassword("SMTP");
        // PLAIN is preferred and LOGIN comes second; a server offering neither ends in
        // kMailErrAuthUnavailable.
        const char* mechanism = (smtp->auth & MAILSMTP_AUTH_PLAIN)   ? "PLAIN"
                                : (smtp->auth & MAILSMTP_AUTH_LOGIN) ? "LOGIN"
                                                                     : nullptr;
        if (!mechanism) {
            Fail(kMailErrAuthUnavailable, 0);
            Disconnect();
            return 1;
        }
        r = mailesmtp_auth_sasl(smtp, mechanism, Host().CStr(), nullptr, nullptr, user.CStr(), user.CStr(),
                                Password().CStr(), nullptr);
        if (r != MAILSMTP_NO_ERROR) {
            // A broken stream during the login is reported as a connection fault, so the user is
            // not told that the password is wrong.
            Fail(r == MAILSMTP_ERROR_STREAM ? kMailErrProtocol : kMailErrLogin, r);
            Disconnect();
            return 1;
        }
    }
    // Set only after every step has passed, since Send takes it as proof of a usable session.
    connected = 1;
    return 0;
}

// Drops any earlier draft and takes the date now, not at sending. A refused subject returns 1 but
// keeps the draft marked as refused, so later setters still work while Send fails.
int MailSender::BeginMessage(MailText subject)
{
    ClearMessage();
    refusedPart_ = kRefusedOther;
    draft_ = new (std::nothrow) MailDraft();
    if (!draft_) return Fail(kMailErrNoMemory, 0);
    draft_->date = time(nullptr);
    if (HasLineBreak(subject)) return Refuse();
    draft_->subject = ToString(subject);
    return 0;
}

int MailSender::SetFrom(MailText displayName, MailText address)
{
    if (!draft_) return 1;
    if (HasLineBreak(displayName) || !IsSingleBareAddress(address)) return Refuse(kRefusedSender);
    draft_->fromName = ToString(displayName);
    draft_->fromAddress = ToString(address);
    return 0;
}

int MailSender::SetMessageId(MailText id)
{
    if (!draft_) return 1;
    // Unlike the reply ids below, an id that is too long refuses the whole message instead of
    // being left out.
    if (!IsPlainId(id) || id.length > kLongestHeaderId) return Refuse();
    draft_->messageId = ToString(id);
    return 0;
}

// An id that cannot be written as one word refuses the message, while one that is only too long is
// skipped and the message can still go out. At the limit of 980 the line takes 14 + 980 + 1 = 995
// characters.
int MailSender::SetInReplyTo(MailText id)
{
    if (!draft_) return 1;
    if (!IsPlainId(id)) return Refuse();
    if (id.length > kLongestHeaderId) return 1;  // left out: the line would pass 998
    draft_->inReplyTo = ToString(id);
    return 0;
}

int MailSender::AddReference(MailText id)
{
    if (!draft_) return 1;
    if (!IsPlainId(id)) return Refuse();
    if (id.length > kLongestHeaderId) return 1;  // left out: the line would pass 998
    draft_->references.push_back(ToString(id));
    return 0;
}

// Names are limited to 76 printable characters without a colon, which would end the name early. A
// bad name or value refuses the whole message.
int MailSender::SetHeader(const char* name, MailText value)
{
    if (!draft_) return 1;
    bool nameOk = name && *name && strlen(name) <= 76;
    for (const char* p = name; nameOk && *p; p++)
        nameOk = static_cast<unsigned char>(*p) > 32 && static_cast<unsigned char>(*p) < 127 && *p != ':';
    // Headers with their own setters (and Bcc, which is never written) are not set here.
    static const char* const kOwn[] = {"from",       "to",           "cc",           "bcc",
                                       "subject",    "date",         "message-id",   "in-reply-to",
                                       "references", "mime-version", "content-type", "content-transfer-encoding"};
    // Compared without case, because header names ignore it: "SUBJECT" is turned away like
    // "subject".
    for (const char* own : kOwn)
        if (nameOk && strcasecmp(name, own) == 0) nameOk = false;
    if (!nameOk || HasLineBreak(value)) return Refuse();
    draft_->headers.emplace_back(name, ToString(value));
    return 0;
}

static int AddAddress(MailText address, std::vector<std::string>* list, bool* refused)
{
    // An empty address only returns 1 and leaves the message sendable; a malformed one also sets
    // refused, which the callers turn into a refusal of the message.
    if (!address.data || address.length == 0) return 1;
    if (!IsSingleBareAddress(address)) {
        *refused = true;
        return 1;
    }
    list->push_back(ToString(address));
    return 0;
}

int MailSender::AddTo(MailText address)
{
    if (!draft_) return 1;
    bool refused = false;
    int rc = AddAddress(address, &draft_->to, &refused);
    return refused ? Refuse(kRefusedRecipient) : rc;
}

int MailSender::AddCc(MailText address)
{
    if (!draft_) return 1;
    bool refused = false;
    int rc = AddAddress(address, &draft_->cc, &refused);
    return refused ? Refuse(kRefusedRecipient) : rc;
}

// Goes through the same address check as To and Cc, but the address reaches the server only as a
// recipient.
int MailSender::AddBcc(MailText address)
{
    if (!draft_) return 1;
    bool refused = false;
    int rc = AddAddress(address, &draft_->bcc, &refused);
    return refused ? Refuse(kRefusedRecipient) : rc;
}

int MailSender::SetTextBody(MailText text)
{
    // Empty text leaves the draft as it was and does not refuse the message; a second call with
    // text replaces the first.
    if (!draft_ || !text.data || text.length == 0) return 1;
    draft_->text = ToString(text);
    return 0;
}

int MailSender::SetHtmlBody(MailText html)
{
    if (!draft_ || !html.data || html.length == 0) return 1;
    draft_->html = ToString(html);
    return 0;
}

// A part that fails a check is left out with result 1, and the message itself stays sendable. The
// bytes are copied, so the caller may free its buffer afterwards.
int MailSender::AddInlinePart(MailText fileName, MailText contentId, MailText mediaType, const void* bytes,
                              size_t length)
{
    if (!draft_ || !fileName.data || !fileName.length || !bytes || length == 0) return 1;
    InlinePart part;
    if (!IsValidContentId(contentId) || !SplitMediaType(mediaType, &part.type, &part.subtype)) return 1;
    for (size_t i = 0; i < fileName.length; i++) {
        unsigned char c = static_cast<unsigned char>(fileName.data[i]);
        if (c < 32 || c == 127) return 1;
    }
    part.fileName = ToString(fileName);
    part.contentId = ToString(contentId);
    part.bytes.assign(static_cast<const char*>(bytes), length);
    draft_->parts.push_back(std::move(part));
    return 0;
}

// Needs a draft but no connection, and does not ask for a sender or recipients; Send checks those
// itself. Every rendering failure is reported as kMailErrNoMemory.
int MailSender::RenderMessageData(TextBuffer* out)
{
    if (!draft_ || !out) return 1;
    if (draft_->refused) return Fail(kMailErrRefusedInput, 0);
    return RenderDraft(*draft_, out) == 0 ? 0 : Fail(kMailErrNoMemory, 0);
}

int MailSender::Send()
{
    if (!session_ || !session_->smtp || !connected) return Fail(kMailErrNotConnected, 0);
    if (!draft_) return 1;
    failedStep_ = kStepNone;
    if (!draft_->refused && draft_->fromAddress.empty()) refusedPart_ = kRefusedSender;
    if (draft_->refused || draft_->fromAddress.empty()) return Fail(kMailErrRefusedInput, 0);
    // One recipient of any kind is enough, so a message with only Bcc addresses is sent.
    if (draft_->to.empty() && draft_->cc.empty() && draft_->bcc.empty()) {
        refusedPart_ = kRefusedRecipient;
        return Fail(kMailErrRefusedInput, 0);
    }
    TextBuffer data = {};
    // Rendered before the first SMTP command, so a failure here leaves no transaction open on the
    // server.
    if (RenderMessageData(&data) != 0) {
        data.Release();
        return 1;
    }
    mailsmtp* smtp = session_->smtp;
    failedStep_ = kStepMailFrom;
    int r = mailsmtp_mail(smtp, draft_->fromAddress.c_str());
    // The step moves on only after the command before it succeeded, so on failure failedStep_
    // names the command that was refused.
    if (r == MAILSMTP_NO_ERROR) failedStep_ = kStepRcpt;
    // The first refused recipient ends the loop and DATA is not sent, so with three recipients and
    // the second refused nobody gets the message.
    for (const auto* list : {&draft_->to, &draft_->cc, &draft_->bcc})
        for (size_t i = 0; r == MAILSMTP_NO_ERROR && i < list->size(); i++) r = mailsmtp_rcpt(smtp, (*list)[i].c_str());
    if (r == MAILSMTP_NO_ERROR) failedStep_ = kStepData;
    if (r == MAILSMTP_NO_ERROR) r = mailsmtp_data(smtp);
    if (r == MAILSMTP_NO_ERROR) r = mailsmtp_data_message(smtp, data.CStr(), static_cast<size_t>(data.length));
    data.Release();
    if (r != MAILSMTP_NO_ERROR) {
        // Must come before the reset, whose own reply would overwrite the code that Fail reads.
        Fail(kMailErrProtocol, r);
        // A refused recipient leaves a transaction open: end it so the session
        // can carry the next message.
        if (r != MAILSMTP_ERROR_STREAM && !session_->timedOut) mailsmtp_reset(smtp);
        return 1;
    }
    lastError = libraryError = replyCode_ = 0;
    failedStep_ = kStepNone;
    // The draft is dropped only after success; after a failure it stays and can be sent again.
    ClearMessage();
    return 0;
}

int MailSender::BeginTestMessage()
{
    return BeginMessage("Helvane test message");
}

int MailSender::ErrorCode() const
{
    switch (lastError) {
    case kMailOk: return kMailTestOk;
    case kMailErrRefusedInput: return refusedPart_ == kRefusedSender ? kMailTestNoSender : kMailTestNoRecipient;
    case kMailErrProtocol:
    case kMailErrLogin:
        // The reply codes are checked ahead of the step: a 552 to a recipient reports storage,
        // while a 550 there falls through to kMailTestNoRecipient.
        if (replyCode_ == 530) return kMailTestAuthRequired;
        if (replyCode_ == 452 || replyCode_ == 552) return kMailTestStorage;
        if (lastError == kMailErrLogin) return kMailTestLogin;
        // A lost connection can happen at any step, so it is tested before the step is blamed.
        if (libraryError == MAILSMTP_ERROR_STREAM || libraryError == MAILSMTP_ERROR_SERVICE_NOT_AVAILABLE)
            return kMailTestConnect;
        if (failedStep_ == kStepMailFrom) return kMailTestSendNotAllowed;
        if (failedStep_ == kStepRcpt) return kMailTestNoRecipient;
        if (failedStep_ == kStepData) return kMailTestMessageRefused;
        // No step was recorded, so the failure came while connecting.
        return kMailTestParse;
    default: return ConnectionTestCode(lastError, Security());
    }
}

const char* MailSender::ErrorText()
{
    // The text may lie in this object's errorText_, so a later call can overwrite it.
    return MailTestCodeText(ErrorCode(), errorText_, sizeof errorText_);
}

// refusedPart_ is left as it is, so ErrorCode can still explain a refusal after the draft is gone;
// BeginMessage resets it.
void MailSender::ClearMessage()
{
    delete draft_;
    draft_ = nullptr;
}
