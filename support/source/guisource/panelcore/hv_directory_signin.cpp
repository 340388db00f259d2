// hv_directory_signin.cpp - the directory sign-in settings in their editor:
// loading the first settings row of the editable copy, saving the editor
// back into it, and the sign-in test with the settings as typed, through the
// service's own directory bind.
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#include "guisource/panelcore/hv_agent_editor.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "platform/hv_clock.h"
#include "web/hv_directory_bind.h"

namespace {

// Copies at most size - 1 bytes, never ending inside a UTF-8 character.
void CutInto(char* field, size_t size, const char* source)
{
    if (!source) source = "";
    size_t length = strlen(source);
    // With size 4, "abé" is four bytes long. The cut starts at 3, which is the second byte of é,
    // and steps back to 2, leaving "ab".
    if (length > size - 1) {
        length = size - 1;
        while (length > 0 && ((unsigned char)source[length] & 0xC0) == 0x80) length--;
    }
    memcpy(field, source, length);
    field[length] = 0;
}

// Ports from 0 to 65535 pass unchanged. Others, such as -1 or 70000, become 0.
int32_t PortInRange(int32_t port)
{
    return port < 0 || port > 65535 ? 0 : port;
}

}  // namespace

void InitDirectorySignInEditor(DirectorySignInEditor* e)
{
    // Frees nothing, so the row's strings must be released before it runs on an editor that was in
    // use.
    memset(static_cast<void*>(e), 0, sizeof *e);
}

void ReleaseDirectorySignInEditor(DirectorySignInEditor* e)
{
    OPENSSL_cleanse(e->testPassword, sizeof e->testPassword);
    FreeAuthConfRowStrings(&e->row);
    InitDirectorySignInEditor(e);
}

// Shows the first settings row, or a new one that is disabled with TLS on. The new row exists only
// in the editor until it is stored. The test fields are cleared, so no result from earlier
// settings stays on show.
void PanelModel::LoadDirectorySignInIntoEditor()
{
    DirectorySignInEditor* e = &directorySignIn;
    FreeAuthConfRowStrings(&e->row);
    ClearAuthConfRow(&e->row);
    if (const AuthConfRowNode* first = copy.lists.authConfList.first) {
        CopyAuthConfRow(&e->row, first);
    } else {
        e->row.acid = TakeTempId();
        e->row.adddate = WallClockNow();
        e->row.isenabled = 0;
        e->row.ldapport = 0;
        e->row.usessl = 1;
    }
    e->enabled = e->row.isenabled != 0;
    CutInto(e->host, sizeof e->host, e->row.ldaphost.CStr());
    e->port = PortInRange(e->row.ldapport);
    e->tls = e->row.usessl != 0;
    CutInto(e->upnSuffix, sizeof e->upnSuffix, e->row.upnsuffix.CStr());
    e->testUser[0] = 0;
    e->result[0] = 0;
    OPENSSL_cleanse(e->testPassword, sizeof e->testPassword);
    e->succeeded = 0;
    e->testPending = 0;
}

// Writes back to the first row, creating it when the list is empty. The whole editor row is
// copied, id and date included, so LoadDirectorySignInIntoEditor must have run before.
void PanelModel::StoreDirectorySignInFromEditor()
{
    DirectorySignInEditor* e = &directorySignIn;
    e->port = PortInRange(e->port);
    e->row.isenabled = e->enabled ? 1 : 0;
    e->row.ldaphost.Assign(e->host, (int32_t)strlen(e->host));
    e->row.ldapport = e->port;
    e->row.usessl = e->tls ? 1 : 0;
    e->row.upnsuffix.Assign(e->upnSuffix, (int32_t)strlen(e->upnSuffix));
    AuthConfRowNode* first = copy.lists.authConfList.first;
    if (!first) first = AppendAuthConfRow(&copy.lists.authConfList);
    CopyAuthConfRow(first, &e->row);
    OPENSSL_cleanse(e->testPassword, sizeof e->testPassword);
    e->testPending = 0;
}

// Tests the values as typed, without storing them. The typed password is wiped on every path, so
// each test needs it entered again.
void PanelModel::TestDirectorySignIn()
{
    DirectorySignInEditor* e = &directorySignIn;
    e->succeeded = 0;
    e->result[0] = 0;
    e->testPending = 0;
    if (!e->testUser[0]) {
        snprintf(e->result, sizeof e->result, "Failed: enter an account name to test");
        OPENSSL_cleanse(e->testPassword, sizeof e->testPassword);
        return;
    }
    char logon[HV_DIRECTORY_LOGON_SIZE];
    FormDirectoryLogonName(e->testUser, e->upnSuffix, logon, sizeof logon);
    // The test password buffer may be full to its last byte: hand the bind a terminated copy.
    char password[HV_DIRECTORY_TEST_SIZE + 1];
    // Copies the full fixed size whatever the password's length, so testPassword must hold at
    // least that many bytes.
    memcpy(password, e->testPassword, HV_DIRECTORY_TEST_SIZE);
    password[HV_DIRECTORY_TEST_SIZE] = 0;
    DirectoryBindSettings settings = {e->host, PortInRange(e->port), e->tls ? 1 : 0};
    const char* message = nullptr;
    const int failed = CheckDirectorySignIn(settings, logon, password, &message);
    // Both copies of the password are wiped before the outcome is looked at, so success and
    // failure leave none here.
    OPENSSL_cleanse(password, sizeof password);
    OPENSSL_cleanse(e->testPassword, sizeof e->testPassword);
    if (!failed) {
        snprintf(e->result, 400, "Sign-in succeeded as %.400s", logon);
        e->succeeded = 1;
    } else {
        // A missing or empty message gets a general text, so a failure is never shown without a
        // reason.
        snprintf(e->result, 400, "Failed: %.200s", message && *message ? message : "authentication failed");
    }
}
