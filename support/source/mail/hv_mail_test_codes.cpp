// hv_mail_test_codes.cpp - MailError and the mail library's codes turned into
// the control panel's test codes and texts.
#include "mail/hv_mail_test_codes.h"

#include <stdio.h>

#include "mail/hv_etpan.h"
#include "mail/hv_mail_errors.h"
#include "mail/hv_mailbox_session.h"

// Turns the outcome of a mailbox or sending test into a panel number and that number into text.
// MailboxTestCode reads a session's last failure, singles out a connection the server closed, and
// passes the rest to ConnectionTestCode, which needs the security method to tell the two TLS
// failures apart. MailTestCodeText is a separate last step and works from the number alone.
const char* MailTestCodeText(int code, char* buffer, size_t size)
{
    switch (code) {
    case kMailTestOk: return "no error";
    case kMailTestConnect: return "connection failed (host/port unreachable, or the server closed the connection)";
    case kMailTestTlsUnavailable: return "TLS not available (the server does not offer encryption on this port)";
    case kMailTestParse: return "protocol parse error (unexpected server response)";
    case kMailTestCertificate: return "the server's TLS certificate was rejected";
    case kMailTestLogin: return "authentication failed (user name or password rejected)";
    case kMailTestNoStartTls: return "STARTTLS not available on this server/port";
    case kMailTestStorage: return "server storage limit reached";
    case kMailTestSendNotAllowed: return "sending not allowed for this account";
    case kMailTestMessageRefused: return "server refused the message";
    case kMailTestAuthRequired: return "the server requires authentication (set a user name and password)";
    case kMailTestAccount: return "invalid account settings";
    case kMailTestNoSender: return "no sender address";
    case kMailTestNoRecipient: return "no valid recipient";
    default: break;
    }
    // Codes with their own text return a literal and leave buffer untouched, so callers must use
    // the returned pointer. Code 99 ends here and gives "mailcore error 99".
    if (!buffer || size == 0) return "";
    snprintf(buffer, size, "mailcore error %d", code);
    return buffer;
}

// Errors without a case of their own, such as out of memory, fall to kMailTestOther.
int ConnectionTestCode(int error, int security)
{
    switch (error) {
    case kMailOk: return kMailTestOk;
    case kMailErrConnect:
    case kMailErrTimeout:
    case kMailErrNotConnected: return kMailTestConnect;
    case kMailErrCertificate: return kMailTestCertificate;
    // A handshake that fails after STARTTLS is a failed upgrade; one at the
    // start means the port speaks in clear.
    case kMailErrTls: return security == kMailSecurityStartTls ? kMailTestNoStartTls : kMailTestTlsUnavailable;
    case kMailErrNoStartTls: return kMailTestNoStartTls;
    case kMailErrLogin: return kMailTestLogin;
    case kMailErrAuthUnavailable: return kMailTestAccount;
    case kMailErrProtocol: return kMailTestParse;
    default: return kMailTestOther;
    }
}

// The two protocols number their library codes separately, so the stream error to compare with
// depends on s.protocol. A greeting cut off by the server is recorded as kMailErrProtocol and
// becomes 1 here instead of 3.
int MailboxTestCode(const MailboxSession& s)
{
    if (s.lastError == kMailErrProtocol) {
        // A connection the server closed is no parse error.
        const int closed = s.protocol == kMailboxImap ? (int)MAILIMAP_ERROR_STREAM : (int)MAILPOP3_ERROR_STREAM;
        if (s.libraryError == closed) return kMailTestConnect;
    }
    return ConnectionTestCode(s.lastError, s.Security());
}
