// hv_mailbox_session.cpp - IMAP and POP3 mailbox sessions over the mail
// library's protocol code, on our own checked transport (hv_mail_stream).
#include "mail/hv_mailbox_session.h"

#include "mail/hv_etpan.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "mail/hv_mail_errors.h"
#include "mail/hv_mail_stream.h"

// Runs one mailbox session over IMAP or POP3 behind the same set of calls. ConnectAndLogin builds
// the library session, gives it a stream, upgrades that to TLS where STARTTLS is set, logs in and
// sets connected, without which listing, fetching and marking refuse to run. Failures pass through
// Fail, which keeps the reason in lastError. Fetched messages belong to the session's list until
// they are released or the session is freed. Marked deletions are applied only by Close; the other
// ways to end a session cut the connection first.
struct MailboxConnection {
    // At most one of imap and pop3 is set. After the login, the code chooses the protocol by the
    // pointer that is not null.
    mailimap* imap = nullptr;
    mailpop3* pop3 = nullptr;
    mailstream* stream = nullptr;  // owned by the library session once connected

    mailstream* Stream() const { return stream; }
};

namespace {

// IMAP on 143 (STARTTLS there too) or 993; POP3 on 110 or 995.
const MailDefaultPorts kImapPorts = {143, 143, 993};
const MailDefaultPorts kPop3Ports = {110, 110, 995};

// A successful connect also reports through its code whether the greeting was already
// authenticated, so comparing with MAILIMAP_NO_ERROR alone would refuse good servers.
bool IsImapOk(int r)
{
    return r == MAILIMAP_NO_ERROR || r == MAILIMAP_NO_ERROR_AUTHENTICATED || r == MAILIMAP_NO_ERROR_NON_AUTHENTICATED;
}

// Frees the library session. Without a proper Close the connection is cut
// first: a POP3 QUIT sent on the way out would delete what was marked.
void FreeConnection(MailboxConnection* conn, bool cut)
{
    if (!conn) return;
    // The stream is null before the connect and after the goodbye in Close; there is nothing to
    // cut then.
    if (cut && conn->stream) AbortMailStream(conn->stream);
    if (conn->imap) mailimap_free(conn->imap);
    if (conn->pop3) mailpop3_free(conn->pop3);
    delete conn;
}

// The body bytes of the first BODY[...] item of a fetch answer.
bool CopyBodySection(clist* result, TextBuffer* out)
{
    for (clistiter* cur = clist_begin(result); cur; cur = clist_next(cur)) {
        struct mailimap_msg_att* att = static_cast<struct mailimap_msg_att*>(clist_content(cur));
        for (clistiter* it = clist_begin(att->att_list); it; it = clist_next(it)) {
            struct mailimap_msg_att_item* item = static_cast<struct mailimap_msg_att_item*>(clist_content(it));
            // Servers may mix other items, such as flags, into a fetch answer; these are passed
            // over until the body section turns up.
            if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC) continue;
            struct mailimap_msg_att_static* st = item->att_data.att_static;
            if (st->att_type != MAILIMAP_MSG_ATT_BODY_SECTION || !st->att_data.att_body_section) continue;
            const char* part = st->att_data.att_body_section->sec_body_part;
            size_t len = st->att_data.att_body_section->sec_length;
            // Checked before the cast to int32_t below, which could not hold a larger length.
            if (len > static_cast<size_t>(TextBuffer::kMaxLength)) return false;
            out->Assign(part ? part : "", part ? static_cast<int32_t>(len) : 0);
            // An absent part counts as an empty body and succeeds; a copy shorter than the
            // announced length fails.
            return !out->Failed() && out->length == static_cast<int32_t>(part ? len : 0);
        }
    }
    return false;
}

}  // namespace

MailboxSession::~MailboxSession()
{
    FreeMailboxSession(this);
}

// Leaves pointers null and counts at zero, so the destructor can run after an explicit call, and
// Init can reuse the object.
void FreeMailboxSession(MailboxSession* session)
{
    if (!session) return;
    session->fetched.Clear();
    FreeConnection(session->conn_, true);
    session->conn_ = nullptr;
    session->connected = 0;
    free(session->list_);
    session->list_ = nullptr;
    session->listCount_ = 0;
    session->ClearTexts();
}

int MailboxSession::Init(int newProtocol)
{
    // Cuts a connection that is still open. SetLoginOnly has to come after Init, because the flag
    // is reset here.
    FreeMailboxSession(this);
    protocol = newProtocol == kMailboxImap ? kMailboxImap : kMailboxPop3;
    lastError = libraryError = deletions = 0;
    loginOnly_ = false;
    return 0;
}

void MailboxSession::SetPlainLogin() {}

// Returns 1 so that callers can pass the result straight on. It has to run before Disconnect
// wherever the time limit may be the cause, because the stream that knows about it is gone
// afterwards. The library's code is kept even when the error is replaced by kMailErrTimeout.
int MailboxSession::Fail(int error, int library)
{
    // A read that ran out of time surfaces from the library as a stream error.
    if (conn_ && MailStreamTimedOut(conn_->Stream())) error = kMailErrTimeout;
    lastError = error;
    libraryError = library;
    return 1;
}

void MailboxSession::Disconnect()
{
    FreeConnection(conn_, true);
    conn_ = nullptr;
    connected = 0;
}

int MailboxSession::ConnectAndLogin()
{
    // A session still open is cut, not closed: deletions marked in it are not
    // applied behind the caller's back.
    Disconnect();
    lastError = libraryError = 0;
    deletions = 0;
    const bool imap = protocol == kMailboxImap;
    const char* protocolName = imap ? "IMAP" : "POP3";

    conn_ = new (std::nothrow) MailboxConnection();
    if (!conn_) return Fail(kMailErrNoMemory, 0);
    if (imap)
        conn_->imap = mailimap_new(0, nullptr);
    else
        conn_->pop3 = mailpop3_new(0, nullptr);
    // Only the requested protocol was tried, so both pointers null means that its allocation
    // failed.
    if (!conn_->imap && !conn_->pop3) {
        Disconnect();
        return Fail(kMailErrNoMemory, 0);
    }

    mailstream* stream = nullptr;
    int rc = OpenStream(imap ? kImapPorts : kPop3Ports, protocolName, nullptr, &stream);
    if (rc != kMailOk) {
        // conn_->stream is not set yet, so this frees the library session only, and Fail then
        // records rc unchanged.
        Disconnect();
        return Fail(rc, 0);
    }

    // The library owns the stream from here, also when the greeting fails.
    conn_->stream = stream;
    int r = imap ? mailimap_connect(conn_->imap, stream) : mailpop3_connect(conn_->pop3, stream);
    if (imap ? !IsImapOk(r) : r != MAILPOP3_NO_ERROR) {
        // Fail comes before Disconnect here and below because it asks the stream whether the time
        // limit passed.
        Fail(kMailErrProtocol, r);
        Disconnect();
        return 1;
    }
    if (StartTls()) {
        r = imap ? mailimap_starttls(conn_->imap) : mailpop3_stls(conn_->pop3);
        if (imap ? r != MAILIMAP_NO_ERROR : r != MAILPOP3_NO_ERROR) {
            // Never fall back to clear text: the password would follow.
            Fail(kMailErrNoStartTls, r);
            Disconnect();
            return 1;
        }
        // The handshake may start only after the server accepted the command, and it must finish
        // before the login below sends the password.
        rc = StartTlsOnMailStream(conn_->Stream());
        if (rc != kMailOk) {
            Fail(rc, 0);
            Disconnect();
            return 1;
        }
    }
    const char* user = User().CStr();
    const char* password = Password().CStr();
    // The warning does not stop the login; an empty password gives none.
    if (ClearText() && Password().length > 0) WarnClearPassword(protocolName);
    if (imap) {
        r = mailimap_login(conn_->imap, user, password);
        if (r != MAILIMAP_NO_ERROR) {
            // A connection lost during the login is not reported as a wrong password.
            // MailboxTestCode turns this pair of codes into "connection failed".
            Fail(r == MAILIMAP_ERROR_STREAM ? kMailErrProtocol : kMailErrLogin, r);
            Disconnect();
            return 1;
        }
        // Message numbers refer to the selected mailbox, so listing and fetching depend on this
        // step.
        r = loginOnly_ ? MAILIMAP_NO_ERROR : mailimap_select(conn_->imap, "INBOX");
        if (r != MAILIMAP_NO_ERROR) {
            Fail(kMailErrProtocol, r);
            Disconnect();
            return 1;
        }
    } else {
        r = mailpop3_user(conn_->pop3, user);
        // PASS is sent only when USER was accepted; otherwise r keeps the code of USER for the
        // check below.
        if (r == MAILPOP3_NO_ERROR) r = mailpop3_pass(conn_->pop3, password);
        if (r != MAILPOP3_NO_ERROR) {
            Fail(r == MAILPOP3_ERROR_STREAM ? kMailErrProtocol : kMailErrLogin, r);
            Disconnect();
            return 1;
        }
    }
    // Set last, so that every failure above leaves the session not connected.
    connected = 1;
    return 0;
}

const MailboxListEntry* MailboxSession::ListedMessage(int32_t index) const
{
    return index >= 0 && index < listCount_ ? &list_[index] : nullptr;
}

// Number 5 is first looked for at index 4. With a gap, as in 1, 3, 4, number 3 meets the entry of
// 4 at index 2, and the scan below finds it at index 1.
const MailboxListEntry* MailboxSession::FindListed(uint32_t number) const
{
    // The listing is sorted by number and usually dense.
    if (number >= 1 && number <= static_cast<uint32_t>(listCount_) && list_[number - 1].number == number)
        return &list_[number - 1];
    for (int32_t i = 0; i < listCount_; i++)
        if (list_[i].number == number) return &list_[i];
    return nullptr;
}

int MailboxSession::ListMessages()
{
    // Dropped before anything can fail, so that a failure leaves an empty listing. Entries handed
    // out by ListedMessage or FindListed point into this array and end with it.
    free(list_);
    list_ = nullptr;
    listCount_ = 0;
    if (!connected || !conn_) return Fail(kMailErrNotConnected, 0);

    if (conn_->pop3) {
        carray* infos = nullptr;  // owned by the library session
        int r = mailpop3_list(conn_->pop3, &infos);
        if (r != MAILPOP3_NO_ERROR || !infos) return Fail(kMailErrProtocol, r);
        unsigned n = carray_count(infos);
        // calloc of zero elements may return null, which would look like lack of memory for an
        // empty mailbox; hence at least one element.
        list_ = static_cast<MailboxListEntry*>(calloc(n ? n : 1, sizeof(MailboxListEntry)));
        if (!list_) return Fail(kMailErrNoMemory, 0);
        for (unsigned i = 0; i < n; i++) {
            struct mailpop3_msg_info* info = static_cast<struct mailpop3_msg_info*>(carray_get(infos, i));
            // Empty slots are skipped, so listCount_ can end below n.
            if (!info) continue;
            MailboxListEntry& e = list_[listCount_++];
            e.number = info->msg_index;
            e.size = static_cast<int64_t>(info->msg_size);
            snprintf(e.uid, sizeof e.uid, "%s", info->msg_uidl ? info->msg_uidl : "");
        }
    } else {
        mailimap* imap = conn_->imap;
        // An empty mailbox is a success with no entries. It is answered without a FETCH, since 1:*
        // names no message there and a server may refuse it.
        if (imap->imap_selection_info && imap->imap_selection_info->sel_exists == 0) return 0;
        struct mailimap_set* set = mailimap_set_new_interval(1, 0);  // 1:*
        struct mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
        if (!set || !type) {
            if (set) mailimap_set_free(set);
            if (type) mailimap_fetch_type_free(type);
            return Fail(kMailErrNoMemory, 0);
        }
        mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
        mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_rfc822_size());
        clist* result = nullptr;
        int r = mailimap_fetch(imap, set, type, &result);
        mailimap_set_free(set);
        mailimap_fetch_type_free(type);
        if (r != MAILIMAP_NO_ERROR) return Fail(kMailErrProtocol, r);
        unsigned n = clist_count(result);
        list_ = static_cast<MailboxListEntry*>(calloc(n ? n : 1, sizeof(MailboxListEntry)));
        if (!list_) {
            mailimap_fetch_list_free(result);
            return Fail(kMailErrNoMemory, 0);
        }
        for (clistiter* cur = clist_begin(result); cur; cur = clist_next(cur)) {
            struct mailimap_msg_att* att = static_cast<struct mailimap_msg_att*>(clist_content(cur));
            MailboxListEntry& e = list_[listCount_++];
            e.number = att->att_number;
            // Marks the size as unknown until the server's value is seen, since 0 would read as a
            // real size. The uid is already empty from calloc.
            e.size = -1;
            for (clistiter* it = clist_begin(att->att_list); it; it = clist_next(it)) {
                struct mailimap_msg_att_item* item = static_cast<struct mailimap_msg_att_item*>(clist_content(it));
                if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC) continue;
                struct mailimap_msg_att_static* st = item->att_data.att_static;
                if (st->att_type == MAILIMAP_MSG_ATT_UID)
                    snprintf(e.uid, sizeof e.uid, "%u", st->att_data.att_uid);
                else if (st->att_type == MAILIMAP_MSG_ATT_RFC822_SIZE)
                    e.size = static_cast<int64_t>(st->att_data.att_rfc822_size);
            }
        }
        mailimap_fetch_list_free(result);
        // A server may send its FETCH answers in any order; sorting lets the direct index in
        // FindListed hit.
        std::sort(list_, list_ + listCount_,
                  [](const MailboxListEntry& a, const MailboxListEntry& b) { return a.number < b.number; });
    }
    return 0;
}

namespace {

// IMAP FETCH n BODY.PEEK[] or BODY.PEEK[HEADER]; the library's code.
int FetchImapSection(mailimap* imap, uint32_t number, bool headerOnly, TextBuffer* out, bool* copied)
{
    *copied = false;
    // A section made from null stands for the whole message, BODY[].
    struct mailimap_section* section = headerOnly ? mailimap_section_new_header() : mailimap_section_new(nullptr);
    struct mailimap_fetch_att* fa = section ? mailimap_fetch_att_new_body_peek_section(section) : nullptr;
    struct mailimap_fetch_type* type = fa ? mailimap_fetch_type_new_fetch_att(fa) : nullptr;
    struct mailimap_set* set = mailimap_set_new_single(number);
    if (!type || !set) {
        // Each object takes over the one built before it, so only the outermost that exists is
        // freed; freeing the inner ones as well would free them twice.
        if (type)
            mailimap_fetch_type_free(type);
        else if (fa)
            mailimap_fetch_att_free(fa);
        else if (section)
            mailimap_section_free(section);
        if (set) mailimap_set_free(set);
        return MAILIMAP_ERROR_MEMORY;
    }
    clist* result = nullptr;
    int r = mailimap_fetch(imap, set, type, &result);
    mailimap_set_free(set);
    mailimap_fetch_type_free(type);
    if (r != MAILIMAP_NO_ERROR) return r;
    *copied = CopyBodySection(result, out);
    mailimap_fetch_list_free(result);
    // Success here says only that the command worked. Callers must also check *copied, which stays
    // false when the answer held no usable body.
    return r;
}

}  // namespace

FetchedMessage* MailboxSession::FetchMessage(uint32_t number, int64_t* size)
{
    if (size) *size = 0;
    // Cleared so that the end of the function can tell whether a step has already recorded its
    // reason.
    lastError = 0;
    if (!connected || !conn_) {
        Fail(kMailErrNotConnected, 0);
        return nullptr;
    }
    FetchedMessage* msg = new (std::nothrow) FetchedMessage();
    if (!msg) {
        Fail(kMailErrNoMemory, 0);
        return nullptr;
    }
    msg->raw.Init();
    bool ok = false;
    if (conn_->imap) {
        int r = FetchImapSection(conn_->imap, number, false, &msg->raw, &ok);
        if (r != MAILIMAP_NO_ERROR) Fail(kMailErrProtocol, r);
    } else {
        char* data = nullptr;
        size_t len = 0;
        int r = mailpop3_retr(conn_->pop3, number, &data, &len);
        // The length is checked before it is narrowed to int32_t. Data over the limit is a failure
        // even though the server answered well.
        if (r == MAILPOP3_NO_ERROR && data && len <= static_cast<size_t>(TextBuffer::kMaxLength)) {
            msg->raw.Assign(data, static_cast<int32_t>(len));
            ok = !msg->raw.Failed() && msg->raw.length == static_cast<int32_t>(len);
        } else {
            Fail(kMailErrProtocol, r);
        }
        if (data) mailpop3_retr_free(data);
    }
    if (ok && ParseFetchedMessage(msg) != 0) {
        ok = false;
        // The size is handed out although null is returned, so a caller can tell a message that
        // arrived but did not parse from one that did not arrive.
        if (size) *size = msg->raw.length;
        Fail(kMailErrUnparsable, 0);
    }
    if (!ok) {
        // Reached without a reason when the command succeeded but the body was missing or could
        // not be copied.
        if (!lastError) Fail(kMailErrProtocol, 0);
        FreeFetchedMessage(msg);
        return nullptr;
    }
    if (size) *size = msg->raw.length;
    // From here the session owns the message; the caller gives it back with ReleaseMessage or
    // leaves it to the session's end.
    fetched.Append(msg);
    return msg;
}

int MailboxSession::FetchMessageHeader(uint32_t number, TextBuffer* out)
{
    // The one failure that leaves lastError as it was.
    if (!out) return 1;
    if (!connected || !conn_) return Fail(kMailErrNotConnected, 0);
    if (conn_->imap) {
        bool ok = false;
        int r = FetchImapSection(conn_->imap, number, true, out, &ok);
        if (r != MAILIMAP_NO_ERROR) return Fail(kMailErrProtocol, r);
        return ok ? 0 : Fail(kMailErrProtocol, 0);
    }
    char* data = nullptr;
    size_t len = 0;
    // Zero body lines, so the server sends the header block alone.
    int r = mailpop3_top(conn_->pop3, number, 0, &data, &len);
    if (r != MAILPOP3_NO_ERROR || !data || len > static_cast<size_t>(TextBuffer::kMaxLength)) {
        if (data) mailpop3_top_free(data);
        return Fail(kMailErrProtocol, r);
    }
    out->Assign(data, static_cast<int32_t>(len));
    mailpop3_top_free(data);
    return out->Failed() || out->length != static_cast<int32_t>(len) ? Fail(kMailErrNoMemory, 0) : 0;
}

void MailboxSession::ReleaseMessage(FetchedMessage* message)
{
    if (!message) return;
    // Taken off the list before it is freed, or the session would later free it again.
    fetched.Remove(message);
    FreeFetchedMessage(message);
}

int MailboxSession::MarkDeleted(uint32_t number)
{
    if (!connected || !conn_) return Fail(kMailErrNotConnected, 0);
    int r;
    if (conn_->pop3) {
        // The server only marks the message; it is removed at QUIT, and a cut connection leaves it
        // in place.
        r = mailpop3_dele(conn_->pop3, number);
        if (r != MAILPOP3_NO_ERROR) return Fail(kMailErrProtocol, r);
    } else {
        struct mailimap_flag_list* flags = mailimap_flag_list_new_empty();
        struct mailimap_flag* deleted = flags ? mailimap_flag_new_deleted() : nullptr;
        if (!deleted || mailimap_flag_list_add(flags, deleted) != MAILIMAP_NO_ERROR) {
            if (deleted) mailimap_flag_free(deleted);
            if (flags) mailimap_flag_list_free(flags);
            return Fail(kMailErrNoMemory, 0);
        }
        // This form of STORE replaces the message's flags instead of adding to them, so \Deleted
        // is the only one set afterwards. The result takes over flags, which is why the error path
        // below frees one or the other.
        struct mailimap_store_att_flags* att = mailimap_store_att_flags_new_set_flags(flags);
        struct mailimap_set* set = mailimap_set_new_single(number);
        if (!att || !set) {
            if (att)
                mailimap_store_att_flags_free(att);
            else
                mailimap_flag_list_free(flags);
            if (set) mailimap_set_free(set);
            return Fail(kMailErrNoMemory, 0);
        }
        r = mailimap_store(conn_->imap, set, att);
        mailimap_set_free(set);
        mailimap_store_att_flags_free(att);
        if (r != MAILIMAP_NO_ERROR) return Fail(kMailErrProtocol, r);
    }
    // Counted only after the server accepted the mark, because Close decides by this number
    // whether to expunge.
    deletions++;
    return 0;
}

// Fetched messages stay in the list after Close, but the listing is dropped. A session that is not
// connected sends nothing and is just cleaned up.
void MailboxSession::Close()
{
    if (connected && conn_) {
        if (conn_->imap) {
            // EXPUNGE only after our own deletions: it would also remove messages
            // that another client flagged \Deleted and still means to keep.
            if (deletions > 0 && mailimap_select(conn_->imap, "INBOX") == MAILIMAP_NO_ERROR)
                mailimap_expunge(conn_->imap);
            mailimap_logout(conn_->imap);
        } else {
            // QUIT is what makes a POP3 server carry out the marked deletions.
            mailpop3_quit(conn_->pop3);
        }
        // The goodbye closed the stream (or the library closes it when freed).
        conn_->stream = nullptr;
    }
    // With the stream pointer cleared above, this frees the library session without touching a
    // stream that may already be closed.
    Disconnect();
    deletions = 0;
    free(list_);
    list_ = nullptr;
    listCount_ = 0;
}
