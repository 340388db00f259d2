// hv_mail_errors.h - the failure codes that mailbox sessions and the mail
// sender keep as their last error, so callers can tell a refused certificate
// or a missing STARTTLS from a wrong password in their own messages.
#pragma once

enum MailError {
    kMailOk = 0,
    kMailErrConnect = 1,       // no TCP connection (name, refused, unreachable)
    kMailErrTimeout = 2,       // the time limit passed (connect, greeting or a command)
    kMailErrCertificate = 3,   // the server's certificate did not verify for the host
    kMailErrTls = 4,           // the TLS handshake failed for another reason
    kMailErrNoStartTls = 5,    // STARTTLS was asked for and the server does not offer it
    kMailErrLogin = 6,         // the server refused the login
    kMailErrProtocol = 7,      // a command failed or the answer made no sense
    kMailErrRefusedInput = 8,  // a header value, address or id was refused before sending
    kMailErrNoMemory = 9,
    kMailErrNotConnected = 10,
    kMailErrAuthUnavailable = 11,  // the server offers neither AUTH PLAIN nor AUTH LOGIN
    kMailErrUnparsable = 12,       // the message was downloaded but its bytes do not parse
};

// Connection security numbers of mail channels.
enum MailSecurity {
    kMailSecurityClear = 0,
    kMailSecurityStartTls = 2,
    // any other value: TLS from the start
};
