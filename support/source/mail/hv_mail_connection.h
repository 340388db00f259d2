// hv_mail_connection.h - what an SMTP, IMAP or POP3 session is told before it
// connects (host, user, password, port, connection security, time limit) and
// the opening of its stream from that: the protocol's own port when none was
// set, and TLS from the first byte unless the security is clear text or
// STARTTLS.
#pragma once

#include <stdint.h>

#include "core/hv_text_buffer.h"
#include "mail/hv_mail_errors.h"

struct _mailstream;

// A protocol's well-known ports by connection security.
struct MailDefaultPorts {
    int clear;
    int startTls;
    int tls;
};

class MailConnectionSettings {
public:
    explicit MailConnectionSettings(int defaultTimeLimit)
        : defaultTimeLimit_(defaultTimeLimit), timeLimit_(defaultTimeLimit)
    {
    }
    ~MailConnectionSettings() { ClearTexts(); }
    MailConnectionSettings(const MailConnectionSettings&) = delete;
    MailConnectionSettings& operator=(const MailConnectionSettings&) = delete;

    // 0, or 1 when the copy failed. Texts end at the first NUL or at 4096 bytes.
    int SetHost(const char* host);
    int SetUser(const char* user);
    int SetPassword(const char* password);  // the copy is wiped when replaced or cleared
    void SetPort(int64_t port) { port_ = port; }
    void SetSecurity(int method) { security_ = method; }
    // 0 or less: the session's default.
    void SetTimeLimit(int seconds) { timeLimit_ = seconds > 0 ? seconds : defaultTimeLimit_; }

    // Frees host and user and wipes the password; the numbers stay.
    void ClearTexts();
    // Port 0 (the protocol's own), TLS from the start, the default time limit.
    void ResetNumbers();

    const TextBuffer& Host() const { return host_; }
    const TextBuffer& User() const { return user_; }
    const TextBuffer& Password() const { return password_; }
    int Security() const { return security_; }
    bool ClearText() const { return security_ == kMailSecurityClear; }
    bool StartTls() const { return security_ == kMailSecurityStartTls; }
    bool TlsAtOnce() const { return !ClearText() && !StartTls(); }
    // The port set, or when it is 0 or out of range the protocol's own for the security.
    int Port(const MailDefaultPorts& ports) const;

    // Connects to the host (TLS at once when the security says so); see
    // OpenMailStream. timedOut, when given, is set to 1 once a time limit passes.
    int OpenStream(const MailDefaultPorts& ports, const char* protocolName, int* timedOut, _mailstream** out) const;

    // One WARN per protocol, host and user and run: the password is about to go
    // out without encryption.
    void WarnClearPassword(const char* protocolName) const;

private:
    TextBuffer host_ = {};
    TextBuffer user_ = {};
    TextBuffer password_ = {};
    int64_t port_ = 0;
    int security_ = 1;
    int defaultTimeLimit_;
    int timeLimit_;
};
