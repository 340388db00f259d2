// hv_mail_test_codes.h - the failure codes and texts of the control panel's
// mailbox and sending tests: one number for each kind of failure an
// administrator can act on (wrong port, no encryption, rejected certificate,
// wrong password, a refusal by the server), taken from a session's or
// sender's last failure. The numbers and texts are what the panel shows.
#pragma once

#include <stddef.h>

class MailboxSession;

enum MailTestCode {
    kMailTestOk = 0,
    kMailTestConnect = 1,          // refused, unreachable, timed out or closed
    kMailTestTlsUnavailable = 2,   // TLS from the start against a clear port
    kMailTestParse = 3,            // a reply that makes no sense
    kMailTestCertificate = 4,      // the server's certificate did not verify
    kMailTestLogin = 5,            // login or AUTH rejected
    kMailTestNoStartTls = 25,      // STARTTLS not offered, or the upgrade failed
    kMailTestStorage = 27,         // 452 or 552
    kMailTestSendNotAllowed = 28,  // MAIL FROM refused
    kMailTestMessageRefused = 30,  // DATA refused
    kMailTestAuthRequired = 31,    // 530
    kMailTestAccount = 34,         // the settings do not fit the server (no login it speaks)
    kMailTestNoSender = 37,
    kMailTestNoRecipient = 38,
    kMailTestOther = 99,  // out of memory and the like
};

// The text of a code; a code without its own text is formatted as
// "mailcore error N" into buffer (size bytes, 48 suffice).
const char* MailTestCodeText(int code, char* buffer, size_t size);

// The code of a mailbox session's last failure (0 when it has none).
int MailboxTestCode(const MailboxSession& session);

// The code of the failures that connecting and TLS share between the mailbox
// and the sending test: error is a MailError, security the session's method.
int ConnectionTestCode(int error, int security);
