// hv_mail_sender.h - MailSender, the one object through which the service
// sends mail: an SMTP session (configured from a department's sending
// channel) and one message under construction at a time, built with headers
// that cannot be used to inject others: a header value, display name, address
// or id holding CR, LF or NUL is refused, and the message is then never sent.
//
// A sender belongs to the thread that made it. Calls return 0 on success and 1
// on failure; the failure's MailError stays in lastError.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "core/hv_text_buffer.h"
#include "mail/hv_mail_connection.h"

// A byte text that may hold NUL bytes (so they can be refused, not cut off).
struct MailText {
    const char* data;
    size_t length;
    MailText(const char* text) : data(text), length(text ? strlen(text) : 0) {}
    MailText(const char* text, size_t n) : data(text), length(text ? n : 0) {}
    MailText(const TextBuffer& text) : data(text.data), length(text.data && text.length > 0 ? text.length : 0) {}
};

struct MailSenderSession;  // the library's SMTP session, owned
struct MailDraft;          // the message under construction, owned

class MailSender : private MailConnectionSettings {
public:
    int connected = 0;
    int lastError = 0;     // MailError of the last failure
    int libraryError = 0;  // the mail library's code of the last failed SMTP step

    MailSender() : MailConnectionSettings(30) {}
    ~MailSender();
    MailSender(const MailSender&) = delete;
    MailSender& operator=(const MailSender&) = delete;

    int Init();
    void Destroy();

    // ---- session settings, made before Connect ----
    using MailConnectionSettings::SetHost;
    using MailConnectionSettings::SetPassword;  // the copy is wiped when replaced or destroyed
    using MailConnectionSettings::SetPort;      // 0 or less: 25 (587 with STARTTLS, 465 with TLS)
    using MailConnectionSettings::SetSecurity;  // 0 clear text, 2 STARTTLS, other values TLS
    using MailConnectionSettings::SetUser;
    // Connect and every command; default 30 s, so that a dead server cannot
    // hold a page thread.
    using MailConnectionSettings::SetTimeLimit;
    void SetPlainLogin();  // AUTH PLAIN, else LOGIN: the only logins spoken

    // Disconnects first when connected; connects (with TLS and the certificate
    // checked first for methods 1 and 2), says EHLO and logs in when a user is set.
    int Connect();
    void Disconnect();

    // ---- the message ----
    // Clears the previous message; the new one has the subject and the Date of now.
    int BeginMessage(MailText subject);
    int SetFrom(MailText displayName, MailText address);
    int SetMessageId(MailText id);  // written "<id>"
    // A received id over 980 bytes is left out (1, the message stays sendable):
    // its header line would pass 998 characters.
    int SetInReplyTo(MailText id);
    int AddReference(MailText id);  // appended to References in call order
    // Any other header (name: printable ASCII without ":" or blank).
    int SetHeader(const char* name, MailText value);
    // Each address is one bare local@domain address; an empty one returns 1 and adds nothing.
    int AddTo(MailText address);
    int AddCc(MailText address);
    int AddBcc(MailText address);  // envelope only: never written into the message
    int SetTextBody(MailText text);
    int SetHtmlBody(MailText html);
    // A picture the HTML body shows by "cid:"; checked as IsValidContentId and
    // a type/subtype media type; the file name holds no control character.
    int AddInlinePart(MailText fileName, MailText contentId, MailText mediaType, const void* bytes, size_t length);

    // The message bytes as they would be sent: CRLF line ends, no line over
    // 998 characters, no Bcc header.
    int RenderMessageData(TextBuffer* out);

    // The control panel's test message: BeginMessage with its fixed subject.
    int BeginTestMessage();
    // The test code of the last failure (hv_mail_test_codes.h): the SMTP step
    // that failed and the server's reply code decide it. 0 after a success.
    int ErrorCode() const;
    // The text of ErrorCode(); valid until the next call.
    const char* ErrorText();

    // Renders and sends over the session: MAIL FROM the From address, RCPT
    // To + Cc + Bcc. Success clears the message; failure keeps it.
    int Send();
    void ClearMessage();

private:
    enum Step {
        kStepNone = 0,
        kStepMailFrom,
        kStepRcpt,
        kStepData
    };
    enum Refused {
        kRefusedOther = 0,
        kRefusedSender,
        kRefusedRecipient
    };
    int Fail(int error, int library);
    int Refuse(int part = kRefusedOther);

    MailSenderSession* session_ = nullptr;
    MailDraft* draft_ = nullptr;
    int failedStep_ = kStepNone;  // the SMTP command of the last Send failure
    int replyCode_ = 0;           // the server's reply code at the last failure
    int refusedPart_ = kRefusedOther;
    char errorText_[48] = {};
};

// 3 to 250 characters, one "@" neither first nor last; before it ASCII letters,
// digits, ".", "_", "-"; after it letters, digits, ".", "-". 1 or 0.
int IsValidContentId(MailText text);

// The local time's offset from UTC at time t in seconds (east positive).
long GmtOffsetSeconds(time_t t);
