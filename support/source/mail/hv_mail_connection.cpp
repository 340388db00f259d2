// hv_mail_connection.cpp - the connection settings shared by the mail sender
// and the mailbox sessions.
#include "mail/hv_mail_connection.h"

#include <stdio.h>
#include <string.h>

#include "core/hv_sealing.h"
#include "mail/hv_mail_stream.h"
#include "mail/hv_mail_warnings.h"

namespace {

// Keeps the host, user, password and connection numbers of one mail session, and turns them into
// an open stream or a warning line. The three setters go through one bounded copy, which treats
// null as empty text and returns 1 if the buffer failed or holds another length than was asked
// for. Settings are read only when OpenStream runs, so they must be set before it. OpenStream
// takes the port from Port and the TLS choice from TlsAtOnce.
int AssignText(TextBuffer* buffer, const char* text)
{
    if (!text) text = "";
    int32_t n = static_cast<int32_t>(strnlen(text, 4096));
    buffer->Assign(text, n);
    return buffer->Failed() || buffer->length != n ? 1 : 0;
}

}  // namespace

int MailConnectionSettings::SetHost(const char* host)
{
    return AssignText(&host_, host);
}

int MailConnectionSettings::SetUser(const char* user)
{
    return AssignText(&user_, user);
}

int MailConnectionSettings::SetPassword(const char* password)
{
    // The wipe comes before the new copy, so the old password is gone even when the assignment
    // then fails.
    WipeSecretText(&password_);
    password_.Init();
    return AssignText(&password_, password);
}

void MailConnectionSettings::ClearTexts()
{
    host_.Release();
    host_.Init();
    user_.Release();
    user_.Init();
    WipeSecretText(&password_);
    password_.Init();
}

void MailConnectionSettings::ResetNumbers()
{
    port_ = 0;
    security_ = 1;
    timeLimit_ = defaultTimeLimit_;
}

int MailConnectionSettings::Port(const MailDefaultPorts& ports) const
{
    // With port_ at 70000 and security_ at 2, the result is ports.startTls; any set port from 1 to
    // 65535 wins whatever the security.
    if (port_ <= 0 || port_ > 65535) return TlsAtOnce() ? ports.tls : StartTls() ? ports.startTls : ports.clear;
    return static_cast<int>(port_);
}

int MailConnectionSettings::OpenStream(const MailDefaultPorts& ports, const char* protocolName, int* timedOut,
                                       _mailstream** out) const
{
    MailStreamTarget target;
    target.host = host_.CStr();
    target.port = Port(ports);
    target.timeoutSeconds = timeLimit_;
    target.protocolName = protocolName;
    target.timedOut = timedOut;
    return OpenMailStream(target, TlsAtOnce(), out);
}

void MailConnectionSettings::WarnClearPassword(const char* protocolName) const
{
    char key[1300], line[1400];
    snprintf(key, sizeof key, "clear|%s|%s|%s", protocolName, host_.CStr(), user_.CStr());
    // Each %.390s caps its text, so a user and host of 4096 bytes add at most 780 to the line.
    snprintf(line, sizeof line,
             "Mail: the %s password of %.390s at %.390s is sent without encryption (connection security: none)",
             protocolName, user_.CStr(), host_.CStr());
    WarnMailOnce(key, line);
}
