// The mail worker's sweep against a private Dovecot and SQLite: new tickets,
// replies and their sender check, merges, screening, held and text-mode mail,
// the crash-loop journal, and the one transaction per stored message.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/hv_log.h"
#include "core/hv_sealing.h"
#include "db/hv_support_store.h"
#include "mail/hv_fetched_message.h"
#include "mail/hv_mail_journal.h"
#include "mail/hv_mail_screening.h"
#include "mail/hv_mail_threading.h"
#include "platform/hv_files.h"
#include "tests/support/hv_dbu_test_folder.h"
#include "tests/support/hv_dovecot_server.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_schema_test_db.h"
#include "tests/support/hv_stdout_capture.h"
#include "workers/hv_mailbox_sweep.h"

namespace {

// Guards g_log. CaptureLine appends under it, LogCount reads under it and both fixtures clear the
// list under it, so a line logged from another thread cannot disturb a count.
std::mutex g_logMu;
std::vector<std::string> g_log;

// Both fixtures install this with SetLogSink and take it out again in TearDown. The text is copied
// into a std::string, so a line stays readable after the logger has reused its buffer.
int CaptureLine(const char* text)
{
    std::lock_guard<std::mutex> guard(g_logMu);
    g_log.push_back(text);
    return 0;
}

// Counts lines, not occurrences: find() against npos gives 0 or 1 per line, so a line that holds
// part twice still adds one. The lines of the whole test are searched, including those logged by
// earlier sweeps.
int LogCount(const std::string& part)
{
    std::lock_guard<std::mutex> guard(g_logMu);
    int n = 0;
    for (const auto& line : g_log) n += line.find(part) != std::string::npos;
    return n;
}

// One server serves the whole suite. The pointer stays null when Dovecot is not available or did
// not start; in the second case g_error keeps the reason for the assertion in SetUp.
hvtest::DovecotServer* g_dovecot = nullptr;
std::string g_error;

// Removes the plain files of one folder, without descending. Names that begin with a dot are
// passed over, which covers "." and "..", and a folder that does not exist yet counts as already
// empty.
void ClearFolder(const std::string& path)
{
    DIR* d = opendir(path.c_str());
    if (!d) return;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') unlink((path + "/" + e->d_name).c_str());
    closedir(d);
}

// The headers must end in a newline, because the Content-Type line is appended directly to them.
// The blank line that ends the header block is added here, so callers must not bring one.
std::string Mail(const std::string& headers, const std::string& body = "Hello, the printer is broken.\n")
{
    return headers + "Content-Type: text/plain; charset=utf-8\n\n" + body;
}

// A POP3 server on loopback that takes any login and then answers LIST with an
// empty mailbox or refuses it: Dovecot cannot be made to fail a listing.
class ListingPop3 {
public:
    // port_ stays -1 when the socket cannot be set up, and the test asserts a positive Port()
    // before it uses the server.
    explicit ListingPop3(bool refuseList) : refuseList_(refuseList)
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The address is zeroed above, so bind() asks for port 0 and the kernel picks a free one.
        // getsockname() then reads back the port really chosen, which the channel row needs.
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        if (pipe(stop_) != 0) return;
        // Started last: Serve() reads listen_ and stop_ without a lock, so both must have their
        // final values before the thread exists.
        thread_ = std::thread([this] { Serve(); });
    }
    // The byte written to the pipe is not read by anyone, so the pipe stays readable and ends
    // whichever poll() the thread is in, the one in Serve() or the one in Talk(). Without it,
    // join() would wait forever on a thread that polls with no timeout.
    ~ListingPop3()
    {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            // The join comes before the descriptors are closed, because the thread still polls and
            // accepts on them until it returns.
            thread_.join();
        }
        if (stop_[0] >= 0) close(stop_[0]);
        if (stop_[1] >= 0) close(stop_[1]);
        if (listen_ >= 0) close(listen_);
    }
    int Port() const { return port_; }
    int ListCommands() const { return lists_; }

private:
    // Talks to one client at a time; another one waits in the listen backlog until Talk() returns.
    // The stop pipe is checked before accept(), so a connection that arrives together with the
    // stop signal is not served.
    void Serve()
    {
        for (;;) {
            pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 || p[1].revents) return;
            int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0) continue;
            Talk(fd);
            close(fd);
        }
    }
    // Answers one session until QUIT, end of stream, a read error or the stop signal. A read may
    // bring half a command or several, so bytes collect in buffer and are taken out one CRLF line
    // at a time: after "USER a\r\nPA" the USER line is answered and "PA" waits for the next read.
    void Talk(int fd)
    {
        Send(fd, "+OK ready\r\n");
        std::string buffer;
        char chunk[512];
        for (;;) {
            size_t eol = buffer.find("\r\n");
            if (eol == std::string::npos) {
                pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
                if (poll(p, 2, -1) < 0 || p[1].revents) return;
                ssize_t got = read(fd, chunk, sizeof chunk);
                if (got <= 0) return;
                buffer.append(chunk, static_cast<size_t>(got));
                continue;
            }
            std::string command = buffer.substr(0, eol);
            buffer.erase(0, eol + 2);
            // For a command without an argument find() gives npos, and substr() then returns the
            // whole line, so "QUIT" and "LIST" work like "USER name". The comparison is
            // case-sensitive.
            std::string verb = command.substr(0, command.find(' '));
            if (verb == "USER" || verb == "PASS") {
                Send(fd, "+OK\r\n");
            } else if (verb == "LIST" || verb == "UIDL") {
                // Only LIST is counted, although UIDL gets the same answer. The test can therefore
                // expect exactly one for a sweep, whether or not the client also asks for the
                // unique ids.
                if (verb == "LIST") lists_++;
                // The accepted answer is a multi-line reply with no entries: the line with a
                // single dot ends it. Without that dot the client would go on waiting for more
                // lines.
                Send(fd, refuseList_ ? "-ERR mailbox unavailable\r\n" : "+OK 0 messages\r\n.\r\n");
            } else if (verb == "QUIT") {
                Send(fd, "+OK bye\r\n");
                return;
            } else {
                Send(fd, "-ERR unknown command\r\n");
            }
        }
    }
    static void Send(int fd, const char* text) { (void)!write(fd, text, strlen(text)); }

    bool refuseList_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = -1;
    // Atomic because the server thread increments it while the test thread reads it through
    // ListCommands().
    std::atomic<int> lists_{0};
    std::thread thread_;
};

// Each test gets its own database, data folder and journal, but the mailbox belongs to the shared
// server. A test delivers messages, calls Sweep() and then compares four places: the tables, the
// mailbox count, the journal file and the captured log.
class MailSweepTest : public ::testing::Test {
protected:
    // Leaves g_dovecot null when the server is not available, which SetUp turns into a skip, and
    // also when it fails to start, which SetUp turns into a failure that shows g_error. The
    // address is chosen with ports 143 and 110 in mind, the two that the channels connect to.
    static void SetUpTestSuite()
    {
        if (g_dovecot || !hvtest::DovecotAvailable()) return;
        g_dovecot = new hvtest::DovecotServer();
        hvtest::DovecotOptions options;
        options.tls = false;
        options.address = hvtest::PickLoopbackAddress({143, 110});
        if (!g_dovecot->Start(options, &g_error)) {
            delete g_dovecot;
            g_dovecot = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete g_dovecot;
        g_dovecot = nullptr;
    }

    void SetUp() override
    {
        if (!hvtest::DovecotAvailable()) GTEST_SKIP() << "dovecot absent (or not root)";
        ASSERT_NE(g_dovecot, nullptr) << g_error;
        std::string maildir = g_dovecot->Folder() + "/mail/" + g_dovecot->User();
        // Mail left behind by an earlier test would be swept into this one and spoil its counts,
        // since the maildir outlives the fixture. Unseen messages lie in new and seen ones in cur,
        // so both are emptied.
        ClearFolder(maildir + "/new");
        ClearFolder(maildir + "/cur");
        ASSERT_TRUE(db_.Ok());
        ASSERT_EQ(0, Store()->CreateSchema(nullptr, nullptr));
        ASSERT_EQ(0, Store()->LoadConfiguration());  // as the worker run does: statuses for reopening
        // Channel rows that came with the configuration are dropped, so a sweep visits just the
        // channels added through AddChannel.
        FreeChannelEmailRowList(&Store()->channelEmailList);
        data_ = db_.Folder().File("data");
        mkdir(data_.c_str(), 0700);
        // Must be set before LoadMailJournal below: the journal and the crash marker live in this
        // folder, where the tests read and plant them.
        setenv("HELVN_APPDATA", data_.c_str(), 1);
        {
            // The inner block releases the lock before the steps that follow. CaptureLine takes
            // the same non-recursive mutex, so a line logged while it was still held here would
            // deadlock.
            std::lock_guard<std::mutex> guard(g_logMu);
            g_log.clear();
        }
        SetLogSink(CaptureLine);
        AddChannel(1, 143);
        journal_ = new MailJournal();
        LoadMailJournal(journal_);
        run_.journal = journal_;
    }
    // GoogleTest calls this even when SetUp skipped or failed early. journal_ is then still null,
    // which delete accepts.
    void TearDown() override
    {
        SetLogSink(nullptr);
        delete journal_;
        FreeChannelEmailRowList(&Store()->channelEmailList);
    }

    SupportStore* Store() { return db_.Store(); }

    // Adds a mailbox to the list that the next sweep walks. IMAP on 143 and POP3 on 110 use rows
    // that are alike in every field but the id and the port. An empty address means the shared
    // Dovecot, while the listing server passes its own.
    void AddChannel(uint32_t id, int64_t port, const std::string& address = "")
    {
        ChannelEmailRowNode* row = AppendChannelEmailRow(&Store()->channelEmailList);
        row->emailchid = id;
        row->deptid = 1;
        row->isretrieve = 1;
        row->retrievemethod = 0;
        row->defaultpriorityid = 1;
        row->retrieveport = port;
        row->retrieveaddr.AppendCStr(address.empty() ? g_dovecot->Address().c_str() : address.c_str());
        row->retrieveuser.AppendCStr(g_dovecot->User().c_str());
        TextBuffer sealed = {};
        sealed.AppendCStr(g_dovecot->Password().c_str());
        // The row has to hold the password in sealed form. SealSecret rewrites the buffer in
        // place, so the plain text goes in first and the row copies the result before the buffer
        // is released.
        ASSERT_EQ(0, SealSecret(&sealed));
        row->retrievepass.AppendCStr(sealed.CStr());
        sealed.Release();
    }

    void Deliver(const std::string& message) { ASSERT_TRUE(g_dovecot->Deliver(message)); }
    // The result is 0 even when single messages fail to be parsed, screened or stored. Tests must
    // therefore look at the tables, the mailbox and the journal to learn what became of a message.
    int Sweep() { return SweepMailboxes(nullptr, Store(), &run_); }
    // The leading "0" keeps std::stoll from throwing when Value() returns an empty string, which
    // then counts as 0. It does not change a real count, because "012" is read in base ten as 12.
    long long Count(const std::string& table, const std::string& where = "")
    {
        return std::stoll("0" + db_.Value("SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where)));
    }
    std::string Value(const std::string& sql) { return db_.Value(sql); }
    std::string JournalText() { return ReadText(data_ + "/mailingest_journal.txt"); }
    // A file that does not exist gives an empty string, the same as an empty file. Tests that must
    // tell the two apart use access().
    static std::string ReadText(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void WriteText(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    // Reloads the journal as a new worker run does.
    void RestartRun()
    {
        // run_ holds only a plain pointer to the journal, so it has to be pointed at the new
        // object once the old one is deleted. Nothing else in run_ is reset.
        delete journal_;
        journal_ = new MailJournal();
        LoadMailJournal(journal_);
        run_.journal = journal_;
    }

    hvtest::SchemaTestDb db_;
    std::string data_;
    MailJournal* journal_ = nullptr;
    MailWorkerRun run_;
};

TEST_F(MailSweepTest, NewTicketFromImapAndPop3)
{
    // One message covers several conversions: the quoted "Doe, Jane" is split into first name Jane
    // and last name Doe, the address is lower-cased, "Re: " is cut from the subject, and the id is
    // stored without its angle brackets.
    Deliver(Mail("From: \"Doe, Jane\" <J@X.org>\nSubject: Re: Printer broken\nMessage-ID: <first@x.org>\n"));
    ASSERT_EQ(0, Sweep());
    EXPECT_EQ(1, Count("helvn_s_query"));
    EXPECT_EQ("Printer broken", Value("SELECT subject FROM helvn_s_query"));
    EXPECT_EQ("Jane|Doe|j@x.org", Value("SELECT firstname || '|' || lastname || '|' || loginemail FROM helvn_s_asker"));
    EXPECT_EQ("1", Value("SELECT direction FROM helvn_s_emailmsgid WHERE msgid = 'first@x.org'"));
    EXPECT_EQ(Value("SELECT qid FROM helvn_s_query"), Value("SELECT qid FROM helvn_s_emailmsgid"));
    EXPECT_EQ(0, g_dovecot->MessageCount());  // expunged

    // POP3 deletes at QUIT.
    FreeChannelEmailRowList(&Store()->channelEmailList);
    AddChannel(2, 110);
    Deliver(Mail("From: Max Muster <max@example.com>\nSubject: Second\nMessage-ID: <second@x.org>\n"));
    ASSERT_EQ(0, Sweep());
    EXPECT_EQ(2, Count("helvn_s_query"));
    EXPECT_EQ(0, g_dovecot->MessageCount());
    // What follows the first newline is the list of entries, so this says that stored messages
    // leave none behind. With no journal file at all, find() gives npos, npos + 1 wraps to 0 and
    // the comparison is still with an empty string.
    EXPECT_EQ("", JournalText().substr(JournalText().find('\n') + 1));
}

TEST_F(MailSweepTest, RepliesThreadOnlyForTheRequester)
{
    Deliver(Mail("From: Jane Doe <jane@x.org>\nSubject: Printer broken\nMessage-ID: <t1@x.org>\n"));
    ASSERT_EQ(0, Sweep());
    ASSERT_EQ(1, Count("helvn_s_query"));
    std::string qid = Value("SELECT qid FROM helvn_s_query");
    std::string tag = Value("SELECT qtag FROM helvn_s_query");
    // The tag as typed by hand: lower case, with letters for 0 and 1 in its date.
    std::string typed = tag;
    for (char& c : typed) c = static_cast<char>(tolower(c));
    // In a tag such as CFH-AB2CD-241201 the positions 10 to 15 are the six date digits, so 241201
    // becomes 24l2Ol. Lower-casing runs first; otherwise the capital O would be turned into a
    // small one.
    for (size_t i = 10; i < 16; i++) {
        if (typed[i] == '0')
            typed[i] = 'O';
        else if (typed[i] == '1')
            typed[i] = 'l';
    }

    // A resolved ticket is reopened by the reply.
    ASSERT_TRUE(db_.Exec("UPDATE helvn_s_query SET statusid = (SELECT statusid FROM helvn_s_status WHERE code = 600)"));
    Deliver(Mail("From: jane@x.org\nSubject: Re: Printer\nIn-Reply-To: <t1@x.org>\nMessage-ID: <r1@x.org>\n"));
    // The first id in References is unknown and the second belongs to the reply delivered just
    // before, so this threads only if the whole list is searched and the earlier reply is already
    // stored in the same sweep. The sender is compared without regard to case.
    Deliver(Mail("From: JANE@x.org\nSubject: more\nReferences: <nobody@x.org> <r1@x.org>\nMessage-ID: <r2@x.org>\n"));
    Deliver(Mail("From: jane@x.org\nSubject: Re: [" + typed + "] still\nMessage-ID: <r3@x.org>\n"));
    // A known id from someone else is a new ticket, never a reply.
    Deliver(Mail("From: mallory@evil.org\nSubject: Re: Printer\nIn-Reply-To: <t1@x.org>\nMessage-ID: <m1@x.org>\n"));
    Deliver(Mail("From: mallory@evil.org\nSubject: Re: [" + tag + "]\nMessage-ID: <m2@x.org>\n"));
    ASSERT_EQ(0, Sweep());
    // The opening message plus the three replies, found by In-Reply-To, by References and by the
    // tag in the subject.
    EXPECT_EQ(4, Count("helvn_s_message", "qid = " + qid));
    // Three replies came in, but the count is 1: the first one moves the ticket out of the
    // resolved status, and the other two find it open already.
    EXPECT_EQ("900|1", Value("SELECT s.code || '|' || q.reopencount FROM helvn_s_query q JOIN helvn_s_status s ON "
                             "s.statusid = q.statusid WHERE q.qid = " +
                             qid));
    // The original ticket and one for each of the two messages from the other sender, who knew a
    // valid id in one and the valid tag in the other.
    EXPECT_EQ(3, Count("helvn_s_query"));
    EXPECT_EQ(2, Count("helvn_s_emailmsgid", "msgid IN ('m1@x.org', 'm2@x.org') AND qid <> " + qid));
    EXPECT_EQ(0, g_dovecot->MessageCount());

    // The same message again (a copy left by a crash) is removed, not stored twice.
    Deliver(Mail("From: jane@x.org\nSubject: Re: Printer\nIn-Reply-To: <t1@x.org>\nMessage-ID: <r1@x.org>\n"));
    ASSERT_EQ(0, Sweep());
    EXPECT_EQ(4, Count("helvn_s_message", "qid = " + qid));
    EXPECT_EQ(0, g_dovecot->MessageCount());
}

TEST_F(MailSweepTest, MergeChainsAndLongIds)
{
    // Ten tickets of one requester, each merged into the next.
    for (int i = 0; i < 10; i++)
        Deliver(Mail("From: jane@x.org\nSubject: T" + std::to_string(i) + "\nMessage-ID: <m" + std::to_string(i) +
                     "@x.org>\n"));
    ASSERT_EQ(0, Sweep());
    ASSERT_EQ(10, Count("helvn_s_query"));
    auto qidOf = [&](int i) {
        return Value("SELECT qid FROM helvn_s_emailmsgid WHERE msgid = 'm" + std::to_string(i) + "@x.org'");
    };
    // Builds the chain m0 to m1 and so on up to m9, nine links in all. m9 is the only ticket that
    // is not merged into another.
    for (int i = 0; i < 9; i++)
        ASSERT_TRUE(db_.Exec("UPDATE helvn_s_query SET mergedto = " + qidOf(i + 1) + " WHERE qid = " + qidOf(i)));
    // From m1, 8 hops reach m9; from m0 the chain is still merged after 8.
    Deliver(Mail("From: jane@x.org\nSubject: Re\nIn-Reply-To: <m1@x.org>\nMessage-ID: <h8@x.org>\n"));
    ASSERT_EQ(0, Sweep());
    EXPECT_EQ(qidOf(9), Value("SELECT qid FROM helvn_s_emailmsgid WHERE msgid = 'h8@x.org'"));
    Deliver(Mail("From: jane@x.org\nSubject: Re\nIn-Reply-To: <m0@x.org>\nMessage-ID: <h9@x.org>\n"));
    ASSERT_EQ(0, Sweep());
    // Ten tickets plus a new one for the reply to m0, whose chain is too long to follow. The reply
    // to m1 added none.
    EXPECT_EQ(11, Count("helvn_s_query"));

    // A 2,000-byte id is stored hashed and threads in that form.
    std::string longId(2000, 'a');
    Deliver(Mail("From: long@x.org\nSubject: Long\nMessage-ID: <" + longId + "@x.org>\n"));
    ASSERT_EQ(0, Sweep());
    TextBuffer hashed = {};
    // The test computes the stored form with the same function as the sweep, so it can look the
    // row up without knowing the hash. The ".invalid" ending checked below shows that the id was
    // replaced and not just cut short.
    ASSERT_EQ(1, PrepareMessageId(("<" + longId + "@x.org>").c_str(), &hashed));
    EXPECT_EQ(1, Count("helvn_s_emailmsgid", "msgid = '" + std::string(hashed.CStr()) + "'"));
    EXPECT_NE(std::string::npos, std::string(hashed.CStr()).find(".invalid"));
    hashed.Release();
    Deliver(Mail("From: long@x.org\nSubject: Re\nIn-Reply-To: <" + longId + "@x.org>\nMessage-ID: <lr@x.org>\n"));
    ASSERT_EQ(0, Sweep());
    // One more than the 11 before: the message with the long id opened a ticket, and its reply
    // joined it. That works only if the id in In-Reply-To is reduced to the same form as the one
    // in Message-ID.
    EXPECT_EQ(12, Count("helvn_s_query"));
}

TEST_F(MailSweepTest, OneMessageInTwoMailboxesIsOneTicket)
{
    AddChannel(2, 110);  // the same mailbox again, by POP3
    Deliver(Mail("From: jane@x.org\nSubject: Both\nMessage-ID: <both@x.org>\n"));
    // IMAP takes it first; a second copy in the other mailbox would be dropped as stored.
    ASSERT_EQ(0, Sweep());
    Deliver(Mail("From: jane@x.org\nSubject: Both\nMessage-ID: <both@x.org>\n"));
    // With the IMAP channel gone, POP3 has to be the one that meets the second copy. It recognises
    // the id that the IMAP sweep stored, removes the copy and opens no ticket.
    FreeChannelEmailRowList(&Store()->channelEmailList);
    AddChannel(2, 110);
    ASSERT_EQ(0, Sweep());
    EXPECT_EQ(1, Count("helvn_s_query"));
    EXPECT_EQ(0, g_dovecot->MessageCount());
}

TEST_F(MailSweepTest, ScreeningDropsHoldsAndAllows)
{
    // The outcomes below show what the action numbers do: 2 lets the first rule's sender through,
    // 3 holds a subject with "invoice", and 1 drops mail from spam.example.
    ASSERT_TRUE(db_.Exec("INSERT INTO helvn_s_mailrule (adddate, isnotactive, displayorder, matchfield, action, "
                         "pattern, risklevel) VALUES (0, 0, 1, 1, 2, 'friend@allowed.org', 0), "
                         "(0, 0, 2, 2, 3, 'invoice', 2), (0, 0, 3, 3, 1, 'spam.example', 0)"));
    // Each reason occurs once in the table, so the loop can expect exactly one dropped row for it.
    // "Precedence: bulky" shows that the value need not be exactly "bulk", and "Auto-Submitted:
    // NO" that "no" is taken in any case.
    struct Case {
        std::string headers;
        std::string reason;  // empty: not dropped
    } cases[] = {
        {"From: " + g_dovecot->User() + "\nSubject: loop\n", "loop: from our own mailbox"},
        {"From: x@spam.example\nSubject: buy\n", "blocked by rule"},
        {"From: MAILER-DAEMON@x.org\nSubject: hi\n", "bounce: mailer-daemon/postmaster"},
        {"From: a@x.org\nSubject: Undelivered Mail Returned\n", "bounce: delivery notification subject"},
        {"From: a@x.org\nSubject: hi\nAuto-Submitted: auto-generated\n", "auto-submitted"},
        {"From: a@x.org\nSubject: hi\nX-Autoreply: yes\n", "auto-reply header"},
        {"From: a@x.org\nSubject: hi\nX-Autorespond: yes\n", "auto-respond header"},
        {"From: a@x.org\nSubject: hi\nPrecedence: bulky\n", "bulk/list precedence"},
        {"From: a@x.org\nSubject: Out of Office: away\n", "auto-reply subject"},
        {"From: a@x.org\nSubject: fine\nAuto-Submitted: NO\n", ""},
        // The allow rule comes before the bounce test.
        {"From: friend@allowed.org\nSubject: Delivery Status Notification\n", ""},
    };
    for (const Case& c : cases) Deliver(Mail(c.headers));
    Deliver(Mail("From: b@x.org\nSubject: Your invoice\nMessage-ID: <held@x.org>\n"));
    ASSERT_EQ(0, Sweep());
    for (const Case& c : cases)
        if (!c.reason.empty()) EXPECT_EQ(1, Count("helvn_s_droppedmail", "reason = '" + c.reason + "'")) << c.headers;
    // The two cases with an empty reason. The message about the invoice is held and so becomes
    // neither a ticket nor a dropped row.
    EXPECT_EQ(2, Count("helvn_s_query"));
    EXPECT_EQ("Subject contains \"invoice\"|2", Value("SELECT rulelabel || '|' || risklevel FROM helvn_s_heldmail"));
    EXPECT_EQ(0, g_dovecot->MessageCount());
}

TEST_F(MailSweepTest, MultipartsThatCannotBeWalkedKeepTheirText)
{
    // The self-test's two messages (tests/mailcheck): a multipart without its
    // boundary, and 3,000 nested multiparts with the words at the bottom.
    std::string fixtures = std::string(HV_SOURCE_DIR) + "/tests/mailcheck/";
    Deliver(ReadText(fixtures + "multipart_no_boundary.eml"));
    Deliver(ReadText(fixtures + "nested_3000.eml"));
    // A held copy keeps the text too, and says so.
    ASSERT_TRUE(db_.Exec("INSERT INTO helvn_s_mailrule (adddate, isnotactive, displayorder, matchfield, action, "
                         "pattern, risklevel) VALUES (0, 0, 1, 2, 3, 'invoice', 1)"));
    // Written out by hand because Mail() would add a text/plain header. This multipart names no
    // boundary, so it cannot be split, and its raw body is what the held copy must keep.
    Deliver("From: b@x.org\nSubject: Your invoice\nMessage-ID: <held-nb@x.org>\nMIME-Version: 1.0\n"
            "Content-Type: multipart/alternative\n\nInvoice 4711 was charged twice.\n");
    ASSERT_EQ(0, Sweep());
    ASSERT_EQ(2, Count("helvn_s_query"));
    struct Case {
        const char* subject;
        const char* words;
        const char* kept;
    } cases[] = {
        {"Scanner on floor 2", "feeds every sheet twice",
         " keeps as text the raw body of 1 multipart(s) without a usable boundary and of 0 part(s) nested deeper "
         "than 64 levels"},
        {"Nested forward", "badge reader at the north door rejects every card",
         " keeps as text the raw body of 0 multipart(s) without a usable boundary and of 1 part(s) nested deeper "
         "than 64 levels"},
    };
    for (const Case& c : cases) {
        std::string qid = Value(std::string("SELECT qid FROM helvn_s_query WHERE subject = '") + c.subject + "'");
        ASSERT_NE("", qid) << c.subject;
        EXPECT_NE(std::string::npos, Value("SELECT textcontent FROM helvn_s_message WHERE qid = " + qid).find(c.words))
            << c.subject;
        // The qid is part of the text searched for, so the line must name the right ticket and
        // carry both counters. One message has 1 and 0, the other 0 and 1.
        EXPECT_EQ(1, LogCount("AUDIT mail ingest: ticket " + qid + c.kept)) << c.subject;
    }
    EXPECT_NE(std::string::npos, Value("SELECT body FROM helvn_s_heldmail").find("Invoice 4711 was charged twice."));
    EXPECT_EQ(1, LogCount("AUDIT mail ingest: held mail " + Value("SELECT heldid FROM helvn_s_heldmail") +
                          " keeps as text the raw body of 1 multipart(s)"));
    EXPECT_EQ(0, g_dovecot->MessageCount());

    // A whole message says nothing of the kind.
    Deliver(Mail("From: jane@x.org\nSubject: Whole\n"));
    ASSERT_EQ(0, Sweep());
    // Still the three lines of the first sweep, two for tickets and one for held mail, since the
    // log is not cleared between sweeps.
    EXPECT_EQ(3, LogCount(" keeps as text the raw body of "));
}

TEST_F(MailSweepTest, DirectoryRuleOnAFailingReadLeavesTheMessage)
{
    ASSERT_TRUE(db_.Exec("INSERT INTO helvn_s_mailrule (adddate, isnotactive, displayorder, matchfield, action, "
                         "pattern, risklevel) VALUES (0, 0, 1, 6, 3, '', 1)"));
    // With the table away, the lookup this rule needs fails. A failed read must count neither as a
    // match nor as a miss, so the message is neither held nor let through but waits in the
    // mailbox.
    ASSERT_TRUE(db_.Exec("ALTER TABLE helvn_s_asker RENAME TO asker_away"));
    Deliver(Mail("From: a@x.org\nSubject: hi\n"));
    hvtest::StdoutCapture out;
    ASSERT_EQ(0, Sweep());
    EXPECT_EQ(1u, out.LinesWith("could not be screened (a database read failed)").size());
    EXPECT_EQ(1, g_dovecot->MessageCount());
    ASSERT_TRUE(db_.Exec("ALTER TABLE asker_away RENAME TO helvn_s_asker"));
}

TEST_F(MailSweepTest, StoreAndMessageIdCommitTogether)
{
    // The id record fails: the ticket must not stay behind without it.
    ASSERT_TRUE(db_.Exec("CREATE TRIGGER refuse_id BEFORE INSERT ON helvn_s_emailmsgid BEGIN SELECT RAISE(ABORT, "
                         "'refused'); END"));
    Deliver(Mail("From: jane@x.org\nSubject: Atomic\nMessage-ID: <atomic@x.org>\n"));
    ASSERT_EQ(0, Sweep());
    EXPECT_EQ(0, Count("helvn_s_query"));
    EXPECT_EQ(0, Count("helvn_s_message"));
    EXPECT_EQ(1, g_dovecot->MessageCount());
    // The columns are channel, crash count, failed attempts, one further number and the key, so
    // this matches an entry with no crash and one failure.
    EXPECT_NE(std::string::npos, JournalText().find("\t0\t1\t0\t"));  // one failed attempt
    ASSERT_TRUE(db_.Exec("DROP TRIGGER refuse_id"));
    ASSERT_EQ(0, Sweep());
    EXPECT_EQ(1, Count("helvn_s_query"));
    EXPECT_EQ(0, g_dovecot->MessageCount());
}

TEST_F(MailSweepTest, SenderlessAndUnparsableMailEndsInTheDroppedLog)
{
    // Return-Path "<>" is the null sender: no sender at all.
    Deliver("Return-Path: <>\nSubject: nobody\nContent-Type: text/plain\n\nhi\n");
    // Every sweep adds one failed attempt. After ten the message is still in the mailbox, and only
    // the next sweep gives up on normal storing.
    for (int i = 0; i < 10; i++) ASSERT_EQ(0, Sweep());
    EXPECT_EQ(1, g_dovecot->MessageCount());
    ASSERT_EQ(0, Sweep());  // the 11th sweep takes it in text mode
    EXPECT_EQ(1, Count("helvn_s_droppedmail", "reason = 'could not be stored after repeated attempts'"));
    EXPECT_EQ(0, g_dovecot->MessageCount());

    // A Return-Path alone is a sender, brackets and blanks stripped.
    Deliver("Return-Path:  <Bounce@X.org> \nSubject: rp\nContent-Type: text/plain\n\nhi\n");
    ASSERT_EQ(0, Sweep());
    EXPECT_EQ("bounce@x.org", Value("SELECT loginemail FROM helvn_s_asker"));
}

TEST_F(MailSweepTest, UnparsableMailCountsAsAFailedAttempt)
{
    Deliver("");  // no bytes the parser takes as a message
    hvtest::StdoutCapture out;
    for (int i = 0; i < 10; i++) ASSERT_EQ(0, Sweep());
    // One line for each of the ten normal attempts. The eleventh sweep no longer insists on
    // parsing and ends in the dropped log.
    EXPECT_EQ(10u, out.LinesWith("a message could not be parsed - left in the mailbox for the next sweep").size());
    EXPECT_EQ(1, g_dovecot->MessageCount());
    ASSERT_EQ(0, Sweep());
    EXPECT_EQ(1, Count("helvn_s_droppedmail", "reason = 'could not be stored after repeated attempts'"));
    EXPECT_EQ(0, g_dovecot->MessageCount());
}

TEST_F(MailSweepTest, TextModeHoldsThenDrops)
{
    // Tickets refused: ten failed attempts, then held as text on the 11th sweep.
    Deliver(Mail("From: jane@x.org\nSubject: Stubborn\nMessage-ID: <stub@x.org>\n"));
    ASSERT_TRUE(db_.Exec("CREATE TRIGGER refuse_q BEFORE INSERT ON helvn_s_query BEGIN SELECT RAISE(ABORT, 'x'); END"));
    for (int i = 0; i < 10; i++) ASSERT_EQ(0, Sweep());
    EXPECT_EQ(0, Count("helvn_s_heldmail"));
    ASSERT_EQ(0, Sweep());
    EXPECT_EQ("Could not be stored automatically",
              Value("SELECT rulelabel FROM helvn_s_heldmail WHERE msgid = 'stub@x.org'"));
    EXPECT_EQ(0, g_dovecot->MessageCount());

    // With held-mail inserts refused too, text mode waits until 13, then drops.
    ASSERT_TRUE(db_.Exec("CREATE TRIGGER refuse_h BEFORE INSERT ON helvn_s_heldmail BEGIN SELECT RAISE(ABORT, 'x'); "
                         "END"));
    Deliver(Mail("From: jane@x.org\nSubject: Hopeless\nMessage-ID: <hope@x.org>\n"));
    // Sweeps 1 to 10 fail to make a ticket, since refuse_q is still in place, and sweeps 11 to 13
    // fail to make a held copy. Only with 13 failures on record does the next sweep, the 14th,
    // drop the message.
    for (int i = 0; i < 13; i++) ASSERT_EQ(0, Sweep());
    EXPECT_EQ(1, g_dovecot->MessageCount());
    EXPECT_EQ(0, Count("helvn_s_droppedmail"));
    ASSERT_EQ(0, Sweep());
    EXPECT_EQ(1, Count("helvn_s_droppedmail", "reason = 'could not be stored after repeated attempts'"));
    EXPECT_EQ(0, g_dovecot->MessageCount());
}

// A message with two files whose held copy holds only one: from the tenth
// failure a complete copy replaces it; when the files are refused outright the
// partial copy stands as it is, and without one the text alone is held.
TEST_F(MailSweepTest, TextModeReplacesAPartialHeldCopy)
{
    const std::string twoFiles =
        "From: jane@x.org\nSubject: Files\nMessage-ID: <files@x.org>\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nSee attached.\n"
        "--b\nContent-Type: text/plain; name=\"a.txt\"\nContent-Disposition: attachment; filename=\"a.txt\"\n\nfirst\n"
        "--b\nContent-Type: text/plain; name=\"b.txt\"\nContent-Disposition: attachment; filename=\"b.txt\"\n\nsecond\n"
        "--b--\n";
    // Plants a held copy with just a.txt under the given message id. The sweep later finds it by
    // that id and sees 1 of 2 files. It returns the heldid as text, ready for SQL and for the
    // expected log lines.
    auto partialCopy = [this](const char* msgid) {
        TextBuffer body = {}, none = {};
        body.AppendCStr("earlier");
        int32_t reason = 0;
        uint64_t id = Store()->StoreHeldMail(time(nullptr), 0, 1, 1, 1, "jane@x.org", "", "Files", msgid,
                                             "Could not be stored automatically", &body, &none, &reason);
        AttachmentPartList parts = {};
        AttachmentPartNode* part = AppendAttachmentPart(&parts);
        part->filename.AppendCStr("a.txt");
        part->contenttype.AppendCStr("text/plain");
        part->content.AppendCStr("first\n");
        EXPECT_EQ(1, Store()->StoreHeldAttachments(id, &parts, &reason));
        FreeAttachmentPartList(&parts);
        body.Release();
        return std::to_string(id);
    };
    // Stays in force for the whole test, so none of the three messages can become a ticket and
    // each has to go through text mode.
    ASSERT_TRUE(db_.Exec("CREATE TRIGGER refuse_q BEFORE INSERT ON helvn_s_query BEGIN SELECT RAISE(ABORT, 'x'); END"));

    std::string earlier = partialCopy("files@x.org");
    Deliver(twoFiles);
    // Ten failures leave the planted copy and the mailbox as they are. The eleventh sweep stores a
    // complete copy with both files, removes the partial one together with its file, and only then
    // may the message leave the mailbox.
    for (int i = 0; i < 10; i++) ASSERT_EQ(0, Sweep());
    ASSERT_EQ(1, g_dovecot->MessageCount());
    ASSERT_EQ(0, Sweep());
    EXPECT_EQ(0, g_dovecot->MessageCount());
    std::string fresh = Value("SELECT heldid FROM helvn_s_heldmail WHERE msgid = 'files@x.org'");
    EXPECT_NE(earlier, fresh);
    EXPECT_EQ(1, Count("helvn_s_heldmail", "msgid = 'files@x.org'"));
    EXPECT_EQ(2, Count("helvn_s_heldattach", "heldid = " + fresh));
    EXPECT_EQ(0, Count("helvn_s_heldattach", "heldid = " + earlier));
    EXPECT_EQ(1, LogCount("AUDIT mail ingest: held mail " + earlier +
                          " (a partial copy with 1 of 2 file(s)) was "
                          "replaced by held mail " +
                          fresh));
    EXPECT_EQ(1, LogCount("AUDIT mail ingest: an email failed 10 times and is held for review as text (held mail " +
                          fresh + ", 2 of 2 file(s) kept) - removed from the mailbox"));

    // Files refused: the partial copy waits until the 13th failure, then stands.
    ASSERT_TRUE(db_.Exec("DELETE FROM helvn_s_heldmail"));
    // The partial copy must be planted before refuse_f exists, because that trigger would refuse
    // the copy's own file as well.
    earlier = partialCopy("files2@x.org");
    ASSERT_TRUE(db_.Exec("CREATE TRIGGER refuse_f BEFORE INSERT ON helvn_s_heldattach BEGIN SELECT RAISE(ABORT, 'x'); "
                         "END"));
    std::string second = twoFiles;
    second.replace(second.find("files@x.org"), 11, "files2@x.org");
    Deliver(second);
    for (int i = 0; i < 10; i++) ASSERT_EQ(0, Sweep());
    EXPECT_EQ(1, g_dovecot->MessageCount());
    // The files cannot be stored, so the new copy would be worse than the planted one, which has 1
    // of 2. The eleventh sweep therefore keeps the earlier heldid and removes the message without
    // a dropped row.
    ASSERT_EQ(0, Sweep());
    EXPECT_EQ(0, g_dovecot->MessageCount());
    EXPECT_EQ(earlier, Value("SELECT heldid FROM helvn_s_heldmail WHERE msgid = 'files2@x.org'"));
    EXPECT_EQ(1, Count("helvn_s_heldmail"));
    EXPECT_EQ(1, LogCount("AUDIT mail ingest: an email failed 10 times and is already held for review with 1 of its 2 "
                          "file(s) (held mail " +
                          earlier +
                          "; the rest could not be stored) - removed from the "
                          "mailbox"));
    EXPECT_EQ(0, Count("helvn_s_droppedmail"));

    // Files refused and no earlier copy: the text alone is held.
    std::string third = twoFiles;
    third.replace(third.find("files@x.org"), 11, "files3@x.org");
    Deliver(third);
    // Ten failed attempts and the text-mode sweep. refuse_f is still active and no copy with this
    // id was planted, so a held row without files is the most that can be kept.
    for (int i = 0; i < 11; i++) ASSERT_EQ(0, Sweep());
    EXPECT_EQ(0, g_dovecot->MessageCount());
    std::string textOnly = Value("SELECT heldid FROM helvn_s_heldmail WHERE msgid = 'files3@x.org'");
    EXPECT_EQ(0, Count("helvn_s_heldattach", "heldid = " + textOnly));
    EXPECT_EQ(1, LogCount("(held mail " + textOnly + ", 0 of 2 file(s) kept) - removed from the mailbox"));
}

TEST_F(MailSweepTest, CrashMarkerCountsAndSkips)
{
    Deliver(Mail("From: jane@x.org\nSubject: Crashy\nMessage-ID: <crash@x.org>\n"));
    // Find the message's key as the sweep makes it: the journal entry of a failed attempt.
    ASSERT_TRUE(db_.Exec("CREATE TRIGGER refuse_q BEFORE INSERT ON helvn_s_query BEGIN SELECT RAISE(ABORT, 'x'); END"));
    ASSERT_EQ(0, Sweep());
    std::string journal = JournalText();
    size_t tab = journal.rfind('\t');
    ASSERT_NE(std::string::npos, tab);
    // The key lies between the last tab and the newline that ends the file. From tab + 1 there are
    // size - tab - 1 characters, and one less leaves the newline out. This relies on the journal
    // having a single entry.
    std::string key = journal.substr(tab + 1, journal.size() - tab - 2);

    // Two markers in two runs: the message is skipped from then on, logged once.
    hvtest::StdoutCapture out;
    // Imitates a worker that died while on this message: the marker holds the channel and the key.
    // Loading the journal turns it into a crash count of 1, and the second round below makes it 2,
    // the point at which the message is skipped.
    WriteText(data_ + "/mailingest_inprogress.txt", "1\t" + key + "\n");
    RestartRun();
    EXPECT_EQ(1, LogCount("(channel 1, 1 time(s)) - it is tried once more"));
    WriteText(data_ + "/mailingest_inprogress.txt", "1\t" + key + "\n");
    RestartRun();
    EXPECT_EQ(1, LogCount("(channel 1, 2 time(s)) - it is skipped and left in the mailbox from now on"));
    EXPECT_EQ(1u, out.LinesWith("last time (2 time(s)) - skipping it").size());
    // Loading must also remove the marker; otherwise each later start would count the same crash
    // again.
    EXPECT_NE(0, access((data_ + "/mailingest_inprogress.txt").c_str(), F_OK));
    // Storing would work again from here on, so the message can stay in the mailbox only because
    // of its crash count. Two sweeps follow, to show that the skip is logged once and not per
    // sweep.
    ASSERT_TRUE(db_.Exec("DROP TRIGGER refuse_q"));
    ASSERT_EQ(0, Sweep());
    ASSERT_EQ(0, Sweep());
    EXPECT_EQ(1, LogCount("it is skipped and left in the mailbox (channel 1)"));
    EXPECT_EQ(0, Count("helvn_s_query"));
    EXPECT_EQ(1, g_dovecot->MessageCount());
}

// The journal keeps the counts of a channel whose list could not be read; an
// empty list, read correctly, still prunes them.
TEST_F(MailSweepTest, UnreadListKeepsTheChannelsJournal)
{
    struct Case {
        bool refuseList;
        bool kept;
    } cases[] = {{true, true}, {false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refuseList ? "LIST refused" : "LIST empty");
        // A new server for each case. It is destroyed at the end of the loop body, which stops its
        // thread before the next one starts.
        ListingPop3 server(c.refuseList);
        ASSERT_GT(server.Port(), 0);
        FreeChannelEmailRowList(&Store()->channelEmailList);
        AddChannel(7, server.Port(), "127.0.0.1");
        // Two entries: channel 7 with 1 crash and 5 failed attempts, and channel 1 with 2 failed
        // attempts. Only channel 7 is in the channel list, so the sweep has no business with the
        // other entry.
        const std::string stored = "HVMAILJOURNAL 1\n7\t1\t5\t0\tu:abc:100\n1\t0\t2\t0\tu:def:200\n";
        WriteText(data_ + "/mailingest_journal.txt", stored);
        RestartRun();
        hvtest::StdoutCapture out;
        ASSERT_EQ(0, Sweep());
        EXPECT_EQ(1, server.ListCommands());
        MailJournalEntry* entry = FindJournalEntry(journal_, 7, "u:abc:100");
        // An entry whose message is no longer listed is pruned. A refused LIST says nothing about
        // which messages exist, so pruning on it would reset the counts and a message that crashes
        // the worker would be tried afresh.
        if (c.kept) {
            ASSERT_NE(nullptr, entry);
            EXPECT_EQ(1, entry->crashCount);
            EXPECT_EQ(5, entry->failedAttempts);
            EXPECT_EQ(stored, JournalText());
            EXPECT_EQ(1u, out.LinesWith("could not list the messages on 127.0.0.1").size());
        } else {
            EXPECT_EQ(nullptr, entry);
            EXPECT_EQ(std::string::npos, JournalText().find("u:abc:100"));
        }
        // Another channel's entry is never touched.
        EXPECT_NE(nullptr, FindJournalEntry(journal_, 1, "u:def:200"));
    }
}

// A CRLF message of exactly size bytes, so the server lists that size.
std::string MessageOfSize(const std::string& headers, size_t size)
{
    // The headers must use CRLF, and size must not be smaller than the headers plus the 28 bytes
    // added here, because the subtraction below is unsigned. With bare newlines the server could
    // list a larger size than the text has.
    std::string text = headers + "Content-Type: text/plain\r\n\r\n";
    std::string line(998, 'z');
    line += "\r\n";
    while (text.size() + line.size() <= size) text += line;
    // Between 0 and 999 bytes remain after the 1,000-byte lines. For the first message below, 63
    // bytes of headers and these 28 make 91; 94,371 lines bring it to 94,371,091, and the
    // remaining 749 become 747 letters and a CRLF.
    size_t rest = size - text.size();
    if (rest >= 2)
        text += std::string(rest - 2, 'y') + "\r\n";
    else
        text += std::string(rest, '\n');
    return text;
}

TEST_F(MailSweepTest, OverTheDownloadLimitIsDroppedUnread)
{
    // 94,371,840 is 90 * 1024 * 1024, so the limit itself is still accepted, and the next message,
    // one byte longer, is the smallest that is refused.
    Deliver(MessageOfSize("From: big@x.org\r\nSubject: Just fits\r\nMessage-ID: <fits@x.org>\r\n", 94371840));
    Deliver(MessageOfSize("From: Big@X.org\r\nSubject: One too many\r\n", 94371841));
    ASSERT_EQ(0, Sweep());
    EXPECT_EQ(1, Count("helvn_s_query", "subject = 'Just fits'"));
    // Sender and subject are on record although the message was not downloaded, so the dropped log
    // still tells an agent whose mail it was.
    EXPECT_EQ("big@x.org|One too many",
              Value("SELECT fromemail || '|' || subject FROM helvn_s_droppedmail WHERE reason = "
                    "'too large to download (over 90 MB)'"));
    EXPECT_EQ(1, LogCount("a message of 90 MB (over the 90 MB download limit) was not downloaded"));
    EXPECT_EQ(0, g_dovecot->MessageCount());
}

// ---- the journal alone ----

class MailJournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        data_ = folder_.File("data");
        mkdir(data_.c_str(), 0700);
        setenv("HELVN_APPDATA", data_.c_str(), 1);
        SetLogSink(CaptureLine);
        // Held until SetUp returns. That is possible because nothing after it logs; CaptureLine
        // would wait for the same mutex.
        std::lock_guard<std::mutex> guard(g_logMu);
        g_log.clear();
    }
    void TearDown() override { SetLogSink(nullptr); }
    std::string Path() { return data_ + "/mailingest_journal.txt"; }
    void Write(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    hvtest::DbuTestFolder folder_;
    std::string data_;
};

TEST_F(MailJournalTest, HeaderMustMatchExactly)
{
    // A different version number or a blank in front makes the whole file unreadable to this
    // version. The journal is still switched on, but starts empty instead of guessing at the
    // columns.
    for (const char* header : {"HVMAILJOURNAL 2", " HVMAILJOURNAL 1"}) {
        Write(Path(), std::string(header) + "\n1\t0\t5\t0\tu:7:100\n");
        MailJournal journal;
        LoadMailJournal(&journal);
        EXPECT_TRUE(journal.on);
        EXPECT_EQ(nullptr, FindJournalEntry(&journal, 1, "u:7:100")) << header;
    }
    // A bad line costs only itself: the line without tabs and the one with an empty key are left
    // out, and the valid entry before them is kept.
    Write(Path(), "HVMAILJOURNAL 1\n1\t0\t5\t0\tu:7:100\nbroken line\n2\t1\t0\t0\t\n");
    MailJournal journal;
    LoadMailJournal(&journal);
    ASSERT_NE(nullptr, FindJournalEntry(&journal, 1, "u:7:100"));
    EXPECT_EQ(5, FindJournalEntry(&journal, 1, "u:7:100")->failedAttempts);
    EXPECT_EQ(1u, journal.entries.size());
}

TEST_F(MailJournalTest, OldestEntryLeavesAFullList)
{
    MailJournal journal;
    LoadMailJournal(&journal);
    // The loop runs up to and including the limit, so it adds one entry too many. The first key
    // added has to make room, and the size stays at the limit.
    for (int i = 0; i <= HV_JOURNAL_ENTRIES_MAX; i++)
        FindOrAddJournalEntry(&journal, 1, ("n:" + std::to_string(i) + ":-1").c_str());
    EXPECT_EQ(static_cast<size_t>(HV_JOURNAL_ENTRIES_MAX), journal.entries.size());
    EXPECT_EQ(nullptr, FindJournalEntry(&journal, 1, "n:0:-1"));
    EXPECT_NE(nullptr, FindJournalEntry(&journal, 1, "n:2000:-1"));
}

TEST_F(MailJournalTest, TenCheckFailuresCountOnce)
{
    MailJournal journal;
    LoadMailJournal(&journal);
    for (int i = 0; i < 12; i++) {
        IngestGuard guard;
        // The order each message goes through: begin the guard, set the outcome, finish the guard.
        // The outcome is what finishing acts on, so it has to be set in between.
        BeginIngestGuard(&guard, nullptr, &journal, 3, "u:1:10");
        guard.outcome = kIngestCheckFailed;
        FinishIngestGuard(&guard);
        // i == 8 is the ninth failed check. Up to here the failures are only counted in memory;
        // the tenth, at i == 9, creates the entry with one failed attempt.
        if (i == 8) EXPECT_EQ(nullptr, FindJournalEntry(&journal, 3, "u:1:10"));
    }
    EXPECT_EQ(1, LogCount("could not be checked against the database 10 sweeps in a row"));
    ASSERT_NE(nullptr, FindJournalEntry(&journal, 3, "u:1:10"));
    EXPECT_EQ(3, FindJournalEntry(&journal, 3, "u:1:10")->failedAttempts);  // the 10th, 11th and 12th
    // A success ends the run of failures.
    IngestGuard guard;
    BeginIngestGuard(&guard, nullptr, &journal, 3, "u:1:10");
    guard.outcome = kIngestDone;
    FinishIngestGuard(&guard);
    EXPECT_EQ(nullptr, FindJournalEntry(&journal, 3, "u:1:10"));
    // The check counters are kept apart from the entries, so a success has to clear both. A
    // counter left at 12 would make the next failed check count at once.
    EXPECT_TRUE(journal.checkCounters.empty());
}

TEST_F(MailJournalTest, FailedSaveKeepsTheOldFile)
{
    MailJournal journal;
    LoadMailJournal(&journal);
    FindOrAddJournalEntry(&journal, 1, "u:1:10")->failedAttempts = 2;
    ASSERT_EQ(0, SaveMailJournal(&journal));
    std::string before = Read(Path());
    // Fixes the file format to the byte: the header line, then one line per entry with tabs
    // between the columns and the key last.
    EXPECT_EQ("HVMAILJOURNAL 1\n1\t0\t2\t0\tu:1:10\n", before);
    // A folder under the temporary name makes it impossible to write the new file there. The save
    // must then report an error and leave the real file as it was, because that one is replaced
    // only by a complete copy.
    ASSERT_EQ(0, mkdir((Path() + ".tmp").c_str(), 0700));
    FindOrAddJournalEntry(&journal, 1, "u:2:10");
    EXPECT_NE(0, SaveMailJournal(&journal));
    EXPECT_EQ(before, Read(Path()));
}

TEST_F(MailJournalTest, AnOffJournalAcceptsPartialStorageAtOnce)
{
    MailJournal off;  // never loaded: as without a data folder
    // Without a journal no attempt can be counted, so there is no later try to wait for, and the
    // first attempt already counts as the last. Adding an entry returns null, which callers must
    // expect.
    EXPECT_TRUE(IsLastIngestAttempt(&off, 0));
    EXPECT_EQ(nullptr, FindOrAddJournalEntry(&off, 1, "n:1:1"));
    MailJournal on;
    LoadMailJournal(&on);
    // The argument is the number of failures so far: with 8 behind it the ninth attempt is not the
    // last, with 9 the tenth is. This matches the ten attempts that the sweep tests go through.
    EXPECT_FALSE(IsLastIngestAttempt(&on, 8));
    EXPECT_TRUE(IsLastIngestAttempt(&on, 9));
}

// ---- threading tags and display names ----

TEST(MailThreadingTest, TicketTagsInSubjects)
{
    // The first case repairs lower case and a letter O in the date. The next three fail on a
    // letter right before the tag, a seventh date digit and a U in the middle group. In the last
    // one AAA is no valid start, so the search has to go on to the second tag.
    struct {
        const char* subject;
        const char* tag;
    } cases[] = {
        {"Re: [cfh-ab2cd-2412O1] printer", "CFH-AB2CD-241201"},
        {"Re: xCFH-AB2CD-241201", ""},
        {"CFH-AB2CD-2412011", ""},
        {"CFH-AB2UD-241201", ""},
        {"AAA-AB2CD-241201 and TWX-00000-991231", "TWX-00000-991231"},
    };
    for (const auto& c : cases) {
        // A tag is 3 + 1 + 5 + 1 + 6 = 16 characters, plus the terminating zero. With no match the
        // buffer must hold an empty string.
        char tag[17];
        FindTicketTagInSubject(c.subject, tag);
        EXPECT_STREQ(c.tag, tag) << c.subject;
    }
}

TEST(MailThreadingTest, DisplayNames)
{
    // A comma means the last name came first, so the halves change places. Quotes and a remark in
    // parentheses are removed, and a single word or an empty name passes through as it is.
    struct {
        const char* raw;
        const char* name;
    } cases[] = {
        {"Doe, Jane", "Jane Doe"},
        {"\"Jane Doe\" (work)", "Jane Doe"},
        {"Jane", "Jane"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char out[391];
        NormalizeDisplayName(c.raw, out);
        EXPECT_STREQ(c.name, out) << c.raw;
    }
    TextBuffer first = {}, last = {};
    // The split is at the last blank: everything before it is the first name, so several given
    // names stay together.
    SplitDisplayName("Anna Maria Doe", &first, &last);
    EXPECT_STREQ("Anna Maria", first.CStr());
    EXPECT_STREQ("Doe", last.CStr());
    first.Release();
    last.Release();
}

}  // namespace
