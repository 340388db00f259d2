// hv_mailbox_session.h - MailboxSession, one IMAP or POP3 mailbox for one
// sweep: connect and log in, list the messages of "INBOX" with their sizes and
// unique ids, download single messages (whole, or the header only), mark
// messages deleted, and end the session with the deletions applied.
//
// The session owns its connection and its fetched messages; it belongs to the
// thread that made it. Every call returns 0 on success and 1 on failure unless
// said otherwise; the failure's MailError stays in lastError.
#pragma once

#include <stdint.h>

#include "core/hv_text_buffer.h"
#include "mail/hv_fetched_message.h"
#include "mail/hv_mail_connection.h"

enum MailboxProtocol {
    kMailboxImap = 2,
    kMailboxPop3 = 3,  // anything but 2 is POP3
};

// One listed message. number is the 1-based message number (IMAP sequence
// number, POP3 index); size -1 when the server gave none.
struct MailboxListEntry {
    uint32_t number;
    int64_t size;
    char uid[72];  // IMAP UID in decimal, POP3 UIDL; empty when none
};

struct MailboxConnection;  // the library session, owned

class MailboxSession : private MailConnectionSettings {
public:
    int protocol = kMailboxPop3;
    int connected = 0;
    int lastError = 0;     // MailError of the last failure
    int libraryError = 0;  // the mail library's code of the last failed command, for diagnosis
    int deletions = 0;
    FetchedMessageList fetched;

    MailboxSession() : MailConnectionSettings(15) {}
    ~MailboxSession();
    MailboxSession(const MailboxSession&) = delete;
    MailboxSession& operator=(const MailboxSession&) = delete;

    int Init(int protocol);
    using MailConnectionSettings::SetHost;
    using MailConnectionSettings::SetPassword;  // the copy is wiped when replaced or freed
    using MailConnectionSettings::SetUser;
    // 0 or less: the protocol's port for the security (IMAP 143/993, POP3 110/995).
    using MailConnectionSettings::SetPort;
    // 0 clear text, 2 STARTTLS, any other value TLS from the start.
    using MailConnectionSettings::Security;
    using MailConnectionSettings::SetSecurity;
    // Bounds connect and every command; 0 or less means 15 s.
    using MailConnectionSettings::SetTimeLimit;
    // IMAP LOGIN, POP3 USER/PASS: the only login the session speaks.
    void SetPlainLogin();
    // IMAP: ConnectAndLogin stops after LOGIN without selecting "INBOX" (a
    // sign-in test that lists nothing saves the round trip).
    void SetLoginOnly() { loginOnly_ = true; }

    // Cuts an open connection first (its deletions are not applied); connects,
    // logs in (IMAP also selects
    // "INBOX") and sets connected. A failed login disconnects again.
    int ConnectAndLogin();

    // Replaces the listing: POP3 LIST and UIDL, IMAP UID and RFC822.SIZE of 1:*.
    // On failure the listing is empty.
    int ListMessages();
    int32_t MessageCount() const { return listCount_; }
    // The listed entry at index 0 .. MessageCount()-1, or null.
    const MailboxListEntry* ListedMessage(int32_t index) const;
    // The listed entry with that message number, or null.
    const MailboxListEntry* FindListed(uint32_t number) const;

    // Downloads the whole message (IMAP BODY.PEEK[], so a message left behind
    // stays unread; POP3 RETR), parses it and keeps it in the fetched list.
    // *size gets the byte length. Null on failure.
    FetchedMessage* FetchMessage(uint32_t number, int64_t* size);
    // The header block only (IMAP BODY.PEEK[HEADER], POP3 TOP n 0) into *out.
    int FetchMessageHeader(uint32_t number, TextBuffer* out);
    // Removes the message from the fetched list and frees it.
    void ReleaseMessage(FetchedMessage* message);

    // POP3 DELE; IMAP sets the message's flags to \Deleted. Counts deletions.
    int MarkDeleted(uint32_t number);
    // Connected: IMAP expunges "INBOX" only after deletions and logs out; POP3
    // sends QUIT (which deletes what was marked). Always ends not connected.
    void Close();

private:
    friend void FreeMailboxSession(MailboxSession* session);
    void Disconnect();
    int Fail(int error, int library);

    MailboxConnection* conn_ = nullptr;
    MailboxListEntry* list_ = nullptr;
    int32_t listCount_ = 0;
    bool loginOnly_ = false;
};

// Frees everything the session holds (the destructor does the same).
void FreeMailboxSession(MailboxSession* session);
