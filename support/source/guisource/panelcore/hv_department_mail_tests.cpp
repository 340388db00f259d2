// hv_department_mail_tests.cpp - the department editor's two mail tests: sign
// in to the mailbox, and send a test message through the SMTP account, both
// with what is typed (a typed password, else the stored one opened for the
// moment of the test). Each writes one result line; nothing is stored.
#include <stdio.h>
#include <string.h>

#include "core/hv_sealing.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "mail/hv_mail_sender.h"
#include "mail/hv_mail_test_codes.h"
#include "mail/hv_mailbox_session.h"

namespace {

const int kMailTestSeconds = 15;
const char kNoServer[] = "Failed: enter the server address first";
const char kStoredUnreadable[] = "Failed: the stored password could not be read - type it again";

int PortOf(int64_t port)
{
    return port >= 0 && port <= 65535 ? (int)port : 0;
}

// 0 Basic, 1 SSL, 2 TLS are also the sessions' security numbers.
int MethodOf(int method)
{
    return method >= 0 && method <= 2 ? method : 0;
}

// The password a test signs in with: the typed one, else a copy of the stored
// one opened in *opened (the channel's sealed text stays as it is, ready for
// Save). 0 with *password set (null: none); 1 the stored one could not be
// opened, *opened already wiped.
int ChoosePassword(const char* typed, const TextBuffer& stored, TextBuffer* opened, const char** password)
{
    *password = nullptr;
    if (typed[0]) {
        *password = typed;
        return 0;
    }
    if (stored.Length() <= 0) return 0;
    opened->Assign(stored.CStr(), stored.Length());
    if (opened->Failed() || OpenSealedSecret(opened) != 0) {
        // The decoded bytes are no password: they must not reach a server.
        WipeSecretText(opened);
        return 1;
    }
    *password = opened->CStr();
    return 0;
}

}  // namespace

void PanelModel::TestMailbox()
{
    DepartmentEditor* e = &department;
    char* result = e->mailboxTestResult;
    const size_t size = sizeof e->mailboxTestResult;
    result[0] = 0;
    if (!e->retrieveAddr[0]) {
        snprintf(result, size, "%s", kNoServer);
        return;
    }
    const int port = PortOf(e->retrievePort);
    const int method = MethodOf(e->retrieveMethod);
    const bool imap = port == 993 || port == 143;

    TextBuffer opened;
    opened.Init();
    const char* password = nullptr;
    if (ChoosePassword(e->retrievePassword, e->channel.retrievepass, &opened, &password) != 0) {
        snprintf(result, size, "%s", kStoredUnreadable);
        return;
    }
    MailboxSession session;
    session.Init(imap ? kMailboxImap : kMailboxPop3);
    session.SetTimeLimit(mailTestSeconds > 0 ? mailTestSeconds : kMailTestSeconds);
    session.SetSecurity(method);
    session.SetHost(e->retrieveAddr);
    session.SetPort(port);
    if (e->retrieveUser[0]) session.SetUser(e->retrieveUser);
    if (password) session.SetPassword(password);
    WipeSecretText(&opened);
    session.SetPlainLogin();
    session.SetLoginOnly();

    static const char* const kMethods[3] = {"Basic", "SSL", "TLS"};
    if (session.ConnectAndLogin() == 0) {
        if (port > 0)
            snprintf(result, size, "Connected and signed in - %s over %s (%.160s:%d)", imap ? "IMAP" : "POP3",
                     kMethods[method], e->retrieveAddr, port);
        else
            snprintf(result, size, "Connected and signed in - %s over %s (%.160s, default port)",
                     imap ? "IMAP" : "POP3", kMethods[method], e->retrieveAddr);
        session.Close();
    } else {
        char buffer[48];
        snprintf(result, size, "Failed: %.200s", MailTestCodeText(MailboxTestCode(session), buffer, sizeof buffer));
    }
    // The session's own copy of the password is wiped with it.
    FreeMailboxSession(&session);
}

void PanelModel::TestOutgoingMail()
{
    DepartmentEditor* e = &department;
    char* result = e->sendTestResult;
    const size_t size = sizeof e->sendTestResult;
    result[0] = 0;
    if (!e->sendAddr[0]) {
        snprintf(result, size, "%s", kNoServer);
        return;
    }
    if (!e->testRecipient[0]) {
        snprintf(result, size, "Failed: enter an address to send the test message to");
        return;
    }
    if (!e->sendEmail[0]) {
        snprintf(result, size, "Failed: enter the sender/reply email address first");
        return;
    }
    const int port = PortOf(e->sendPort);
    const int method = MethodOf(e->sendMethod);

    TextBuffer opened;
    opened.Init();
    const char* password = nullptr;
    if (ChoosePassword(e->sendPassword, e->channel.sendpass, &opened, &password) != 0) {
        snprintf(result, size, "%s", kStoredUnreadable);
        return;
    }
    MailSender sender;
    sender.Init();
    sender.SetTimeLimit(mailTestSeconds > 0 ? mailTestSeconds : kMailTestSeconds);
    sender.SetHost(e->sendAddr);
    // Port 0: 465 for SSL (the sender's own default), else 25 as the tab's hint says.
    sender.SetPort(port > 0 || method == 1 ? port : 25);
    if (e->sendUser[0]) sender.SetUser(e->sendUser);
    if (password) sender.SetPassword(password);
    WipeSecretText(&opened);
    sender.SetSecurity(method);
    sender.SetPlainLogin();

    if (sender.Connect() != 0) {
        snprintf(result, size, "Failed: %.200s", sender.ErrorText());
        sender.Destroy();
        return;
    }
    char body[550];
    snprintf(body, sizeof body,
             "This is a test message from the Helvane support server, sent with the outgoing mail settings for the "
             "\"%.*s\" department.",
             390, e->name);
    sender.BeginTestMessage();
    sender.SetFrom(e->sendName[0] ? e->sendName : "", e->sendEmail);
    sender.AddTo(e->testRecipient);
    sender.SetTextBody(body);
    if (sender.Send() == 0)
        snprintf(result, size, "Test message sent to %.200s", e->testRecipient);
    else
        snprintf(result, size, "Failed: %.200s", sender.ErrorText());
    sender.Disconnect();
    sender.Destroy();
}
