// The mail screening page meeting the mail worker's sweep on real mail: held
// copies made by the sweep from a private Dovecot, approved over the page while
// the sweep takes in another copy of the same message (its hold rule still on,
// or already removed).  Whatever the order, one Message-ID is one ticket, no
// held copy stays, the mailbox ends empty and no file is lost.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/hv_sealing.h"
#include "core/hv_text_convert.h"
#include "store/hv_held_mail_lock.h"
#include "tests/agent/hv_mail_screening_fixture.h"
#include "tests/support/hv_dovecot_server.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_test_pictures.h"
#include "workers/hv_mailbox_sweep.h"

namespace {

hvtest::DovecotServer* g_dovecot = nullptr;
std::string g_dovecotError;

std::string Base64(const std::string& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int32_t n = 0;
    Base64Encode(bytes.data(), (int32_t)bytes.size(), &out[0], &n);
    out.resize((size_t)n);
    return out;
}

// A message with one attached file, plain text or HTML with an inline picture
// and a second file.
std::string Mail(const std::string& msgid, const std::string& subject, bool rich = false,
                 const std::string& extraHeaders = "")
{
    std::string head = "From: Mia Stone <mia@example.org>\nTo: help@x.org\nSubject: " + subject + "\nMessage-ID: <" +
                       msgid + ">\n" + extraHeaders +
                       "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"mx\"\n\n";
    std::string body;
    if (rich)
        body = "--mx\nContent-Type: multipart/related; boundary=\"rel\"\n\n--rel\nContent-Type: text/html; "
               "charset=utf-8\n\n<p>The <b>printer</b> shows this: <img src=\"cid:pic1@x\"></p>\n--rel\n"
               "Content-Type: image/png\nContent-ID: <pic1@x>\nContent-Disposition: inline; filename=\"pic.png\"\n"
               "Content-Transfer-Encoding: base64\n\n" +
               Base64(hvtest::MakePng(4, 4)) +
               "\n--rel--\n--mx\nContent-Type: text/plain; name=\"notes.txt\"\nContent-Disposition: attachment; "
               "filename=\"notes.txt\"\n\nsecond file\n";
    else
        body = "--mx\nContent-Type: text/plain; charset=utf-8\n\nPlease look at " + subject + ".\n";
    body += "--mx\nContent-Type: application/pdf; name=\"report.pdf\"\nContent-Disposition: attachment; "
            "filename=\"report.pdf\"\nContent-Transfer-Encoding: base64\n\n" +
            Base64("%PDF-1.4 " + msgid) + "\n--mx--\n";
    return head + body;
}

uint64_t NowMs()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// glibc marks a locked mutex that has a thread waiting for it with 2.
bool LockHasWaiter(std::mutex& lock)
{
    return lock.native_handle()->__data.__lock > 1;
}

// The pause inside the approval's lock: until the sweep waits for the lock
// (or is over), so that the sweep has already looked for a ticket and found
// none, and must find the approval's ticket once it has the lock.
std::atomic<uint64_t> g_pauseFor{0};
std::atomic<bool> g_sweepOver{false};
std::atomic<bool> g_sweepWaited{false};

void PauseUntilTheSweepWaits(uint64_t heldid)
{
    if (heldid != g_pauseFor.load()) return;
    uint64_t end = NowMs() + 60000;
    while (!g_sweepOver.load() && !LockHasWaiter(HeldMailLock()) && NowMs() < end) usleep(1000);
    g_sweepWaited = LockHasWaiter(HeldMailLock());
}

class ScreeningSweep : public MailScreening {
protected:
    static void SetUpTestSuite()
    {
        MailScreening::SetUpTestSuite();
        if (g_dovecot || !hvtest::DovecotAvailable()) return;
        g_dovecot = new hvtest::DovecotServer();
        hvtest::DovecotOptions options;
        options.tls = false;
        options.address = hvtest::PickLoopbackAddress({143});
        options.reuseProcesses = true;  // a login per round
        if (!g_dovecot->Start(options, &g_dovecotError)) {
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
        ASSERT_NE(nullptr, g_dovecot) << g_dovecotError;
        MailScreening::SetUp();
        ASSERT_EQ(0, g_dovecot->MessageCount());
        // The mail worker's own store and connection on the same database.
        sweepStore.Open(1);
        ASSERT_EQ(0, sweepStore.connection->Connect(db.Path().c_str()));
        ASSERT_EQ(0, sweepStore.LoadConfiguration());
        FreeChannelEmailRowList(&sweepStore.channelEmailList);
        ChannelEmailRowNode* row = AppendChannelEmailRow(&sweepStore.channelEmailList);
        row->emailchid = 1;
        row->deptid = 1;
        row->isretrieve = 1;
        row->defaultpriorityid = 2;
        row->retrieveport = 143;
        row->retrieveaddr.AppendCStr(g_dovecot->Address().c_str());
        row->retrieveuser.AppendCStr(g_dovecot->User().c_str());
        TextBuffer sealed = {};
        sealed.AppendCStr(g_dovecot->Password().c_str());
        ASSERT_EQ(0, SealSecret(&sealed));
        row->retrievepass.AppendCStr(sealed.CStr());
        sealed.Release();
        // Subjects with "invoice" or "receipt" are held; mail from spam.example is blocked.
        ASSERT_TRUE(db.Exec("INSERT INTO helvn_s_mailrule (adddate, isnotactive, displayorder, matchfield, action, "
                            "pattern, risklevel) VALUES (0, 0, 1, 2, 3, 'invoice', 1), (0, 0, 2, 2, 3, 'receipt', 2), "
                            "(0, 0, 3, 3, 1, 'spam.example', 0)"));
    }
    void TearDown() override
    {
        SetHeldApprovalHookForTest(nullptr);
        if (sweepStore.connection) {
            FreeChannelEmailRowList(&sweepStore.channelEmailList);
            sweepStore.Close();
        }
        MailScreening::TearDown();
    }
    int Sweep() { return SweepMailboxes(nullptr, &sweepStore, nullptr); }
    uint64_t HeldIdOf(const std::string& msgid)
    {
        return (uint64_t)Count("SELECT COALESCE(MAX(heldid), 0) FROM helvn_s_heldmail WHERE msgid = '" + msgid + "';");
    }
    // Delivers the messages, lets the sweep hold them, and delivers them again.
    // Messages in front go into the mailbox before the second copies.
    std::vector<uint64_t> HoldAndDeliverAgain(const std::vector<std::string>& mails,
                                              const std::vector<std::string>& msgids, const std::string& inFront = "")
    {
        EXPECT_TRUE(db.Exec("UPDATE helvn_s_mailrule SET isnotactive = 0;"));
        for (const std::string& m : mails) EXPECT_TRUE(g_dovecot->Deliver(m));
        EXPECT_EQ(0, Sweep());
        EXPECT_EQ(0, g_dovecot->MessageCount());
        std::vector<uint64_t> ids;
        for (const std::string& id : msgids) {
            ids.push_back(HeldIdOf(id));
            EXPECT_NE(0u, ids.back()) << id;
        }
        if (!inFront.empty()) EXPECT_TRUE(g_dovecot->Deliver(inFront));
        for (const std::string& m : mails) EXPECT_TRUE(g_dovecot->Deliver(m));
        return ids;
    }
    // One ticket per Message-ID holding its file, no held copy of it, the mailbox empty.
    // heldLeft: held mails of other messages that stay (one file each, no HTML).
    void ExpectOneTicketEach(const std::vector<std::string>& msgids, long long tickets, const std::string& round,
                             long long heldLeft = 0)
    {
        for (const std::string& id : msgids) {
            EXPECT_EQ(1, Count("SELECT COUNT(DISTINCT qid) FROM helvn_s_emailmsgid WHERE msgid = '" + id + "';"))
                << round << " " << id;
            EXPECT_EQ(1, Count("SELECT COUNT(*) FROM helvn_s_attachment WHERE filename = 'report.pdf' AND qid IN "
                               "(SELECT qid FROM helvn_s_emailmsgid WHERE msgid = '" +
                               id + "');"))
                << round << " " << id;
            EXPECT_EQ(0, Count("SELECT COUNT(*) FROM helvn_s_heldmail WHERE msgid = '" + id + "';"))
                << round << " " << id;
        }
        EXPECT_EQ(tickets, Tickets()) << round;
        EXPECT_EQ(heldLeft, HeldRows()) << round;
        EXPECT_EQ(heldLeft, Count("SELECT COUNT(*) FROM helvn_s_heldattach;")) << round;
        EXPECT_EQ(0, Count("SELECT COUNT(*) FROM helvn_s_heldattach WHERE heldid NOT IN (SELECT heldid FROM "
                           "helvn_s_heldmail);"))
            << round;
        EXPECT_EQ(0, Count("SELECT COUNT(*) FROM helvn_s_heldmailhtml;")) << round;
        EXPECT_EQ(0, g_dovecot->MessageCount()) << round;
    }

    SupportStore sweepStore;
};

TEST_F(ScreeningSweep, HeldRealMailApprovedIntoOneTicketThatLaterRepliesThread)
{
    ASSERT_TRUE(g_dovecot->Deliver(Mail("first@example.org", "Your invoice is wrong", true)));
    ASSERT_EQ(0, Sweep());
    uint64_t held = HeldIdOf("first@example.org");
    ASSERT_NE(0u, held);
    EXPECT_EQ(3, Count("SELECT COUNT(*) FROM helvn_s_heldattach;"));
    std::string page = Request("mailaction=approve&heldid=" + std::to_string(held));
    ASSERT_EQ(1, Tickets()) << page;
    std::string qid = std::to_string(Count("SELECT qid FROM helvn_s_query;"));
    EXPECT_NE(std::string::npos, Banner(page).find(" created from Mia Stone&#39;s email.")) << Banner(page);
    EXPECT_EQ(2, Count("SELECT openchtype FROM helvn_s_query;"));
    EXPECT_EQ(5, Count("SELECT format FROM helvn_s_message;"));
    EXPECT_EQ(3, Count("SELECT COUNT(*) FROM helvn_s_attachment WHERE attrole = 0 AND qid = " + qid + ";"));
    EXPECT_EQ(1, Count("SELECT COUNT(*) FROM helvn_s_emailmsgid WHERE direction = 1 AND msgid = 'first@example.org' "
                       "AND qid = " +
                       qid + ";"));
    EXPECT_EQ(0, HeldRows());
    EXPECT_EQ(0, Count("SELECT COUNT(*) FROM helvn_s_heldattach;"));
    EXPECT_EQ(0, Count("SELECT COUNT(*) FROM helvn_s_heldmailhtml;"));

    // The sender answers without the ticket's tag: the reply joins the ticket.
    ASSERT_TRUE(g_dovecot->Deliver(Mail("second@example.org", "More details", false,
                                        "In-Reply-To: <first@example.org>\nReferences: <first@example.org>\n")));
    ASSERT_EQ(0, Sweep());
    EXPECT_EQ(1, Tickets());
    EXPECT_EQ(2, Count("SELECT COUNT(*) FROM helvn_s_message WHERE qid = " + qid + ";"));
    EXPECT_EQ(0, g_dovecot->MessageCount());
}

// Agents approve (one by one and in bulk) while the sweep takes in a second
// copy of each held message: one whose rule still holds it, one whose rule
// was removed so that the sweep would make it a ticket itself.  The same sweep
// holds the first copies of the next round, so a round costs one sweep.
TEST_F(ScreeningSweep, ApprovalsRacingTheSweepMakeOneTicketPerMessageId)
{
    // The removed rule alternates, so that the other one holds the next round's mail.
    ASSERT_TRUE(db.Exec("INSERT INTO helvn_s_mailrule (adddate, isnotactive, displayorder, matchfield, action, "
                        "pattern, risklevel) VALUES (0, 0, 4, 2, 3, 'notice-even', 2), (0, 0, 5, 2, 3, "
                        "'notice-odd', 2)"));
    const int kRounds = 50;
    auto msgids = [](int round) {
        std::string r = std::to_string(round);
        return std::vector<std::string>{"inv" + r + "@example.org", "ntc" + r + "@example.org"};
    };
    auto parity = [](int round) { return std::string(round % 2 ? "odd" : "even"); };
    auto mails = [&](int round) {
        std::vector<std::string> ids = msgids(round);
        std::string r = std::to_string(round);
        return std::vector<std::string>{Mail(ids[0], "Your invoice " + r),
                                        Mail(ids[1], "Your notice-" + parity(round) + " " + r)};
    };
    for (const std::string& m : mails(0)) ASSERT_TRUE(g_dovecot->Deliver(m));
    ASSERT_EQ(0, Sweep());
    std::mt19937 random(32);
    long long tickets = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::string> ids = msgids(round);
        std::string a = std::to_string(HeldIdOf(ids[0])), b = std::to_string(HeldIdOf(ids[1]));
        ASSERT_NE("0", a) << round;
        ASSERT_NE("0", b) << round;
        for (const std::string& m : mails(round)) ASSERT_TRUE(g_dovecot->Deliver(m));
        if (round + 1 < kRounds)
            for (const std::string& m : mails(round + 1)) ASSERT_TRUE(g_dovecot->Deliver(m));
        ASSERT_TRUE(db.Exec("UPDATE helvn_s_mailrule SET isnotactive = (pattern = 'notice-" + parity(round) + "');"));
        std::vector<std::string> posts = {"mailaction=approve&heldid=" + a, "mailaction=approve&heldid=" + b,
                                          "mailaction=bulkapprove&msheldids=" + b + "," + a};
        std::vector<std::thread> threads;
        for (const std::string& post : posts) {
            int delay = (int)(random() % 30);
            threads.emplace_back([this, post, delay] {
                usleep((useconds_t)delay * 1000);
                Request(post);
            });
        }
        int delay = (int)(random() % 30);
        threads.emplace_back([this, delay] {
            usleep((useconds_t)delay * 1000);
            EXPECT_EQ(0, Sweep());
        });
        for (std::thread& t : threads) t.join();
        tickets += 2;
        ExpectOneTicketEach(ids, tickets, "round " + std::to_string(round), round + 1 < kRounds ? 2 : 0);
        ASSERT_FALSE(HasFailure()) << "round " << round;
    }
}

// The approval pauses inside the lock until the sweep waits for it: the
// sweep, having found no ticket before, finds the approval's ticket under the
// lock and only removes its mailbox copy.
TEST_F(ScreeningSweep, SweepWaitingForAPausedApprovalFindsItsTicket)
{
    SetHeldApprovalHookForTest(PauseUntilTheSweepWaits);
    // A larger blocked message in front keeps the sweep busy without the lock
    // while the approval takes it.
    std::string filler = "From: x@spam.example\nSubject: offer\nMessage-ID: <filler@spam.example>\nContent-Type: "
                         "text/html\n\n";
    for (int i = 0; i < 4000; ++i) filler += "<p>Buy <b>now</b>, item " + std::to_string(i) + "</p>\n";
    const struct {
        const char* msgid;
        const char* subject;
        const char* line;
    } cases[] = {
        {"pause1@example.org", "Your invoice", "a message to hold was approved into a ticket meanwhile"},
        {"pause2@example.org", "Your receipt", "a message to store was approved into a ticket meanwhile"},
    };
    long long tickets = 0;
    for (const auto& c : cases) {
        std::vector<uint64_t> held = HoldAndDeliverAgain({Mail(c.msgid, c.subject)}, {c.msgid}, filler);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(db.Exec("UPDATE helvn_s_mailrule SET isnotactive = 1 WHERE pattern = 'receipt';"));
        TakeLog();
        g_pauseFor = held[0];
        g_sweepOver = false;
        g_sweepWaited = false;
        std::thread sweep([this] {
            EXPECT_EQ(0, Sweep());
            g_sweepOver = true;
        });
        // Post once the sweep is in the mailbox, past its start under the lock.
        uint64_t end = NowMs() + 60000;
        while (g_dovecot->CurCount() == 0 && !g_sweepOver.load() && NowMs() < end) usleep(1000);
        Request("mailaction=approve&heldid=" + std::to_string(held[0]));
        sweep.join();
        tickets += 1;
        ExpectOneTicketEach({c.msgid}, tickets, c.msgid);
        if (g_sweepWaited.load()) EXPECT_NE(std::string::npos, TakeLog().find(c.line)) << c.msgid;
    }
}

}  // namespace
