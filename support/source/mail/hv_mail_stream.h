// hv_mail_stream.h - the network stream under the IMAP, POP3 and SMTP sessions:
// a TCP connection with a time limit on connect and on every read and write,
// and TLS through OpenSSL with the server's certificate checked against the
// system CA store (plus an optional extra CA file) and the host name or
// address before the protocol layer sends a password. The sessions hand the
// stream to the mail library's protocol code as its transport.
#pragma once

struct _mailstream;

// The extra CA file (PEM) trusted next to the system store: a test CA, or the
// self-signed certificate of an in-house mail server.
#define HV_MAIL_CA_FILE_ENV "HELVN_MAIL_CAFILE"

struct MailStreamTarget {
    const char* host = nullptr;
    int port = 0;
    int timeoutSeconds = 15;
    const char* protocolName = "mail";  // for log lines
    // Set to 1 when the time limit passes; the caller's, so it can be read
    // after the library has closed the stream.
    int* timedOut = nullptr;
};

// Connects; with tls, handshakes and checks the certificate at once. 0 with
// *out set (owned by the caller, freed with mailstream_close), else a
// MailError code. A refused certificate writes one WARN per host and run.
int OpenMailStream(const MailStreamTarget& target, bool tls, _mailstream** out);

// Turns an open clear-text stream into TLS in place, after the protocol's
// STARTTLS command was answered with success. 0 or a MailError code.
int StartTlsOnMailStream(_mailstream* stream);

// Cuts the connection without a goodbye: later reads and writes fail, so a
// library session freed afterwards cannot send its own QUIT or LOGOUT.
void AbortMailStream(_mailstream* stream);

// Whether the last read or write of the stream ran into its time limit.
bool MailStreamTimedOut(_mailstream* stream);
