// The mail screening page over a real web server on loopback, backed by a
// SQLite store: approving held mail into tickets (with files, duplicates,
// changes under the lock, refused creation), deletions, entitlement, the
// failure answers when the database refuses, and the page's rendering.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/hv_held_mail_approval.h"
#include "tests/agent/hv_mail_screening_fixture.h"
#include "tests/support/hv_fault_store_test.h"
#include "tests/support/hv_test_pictures.h"

namespace {

// The hook functions receive nothing but the held id, so the store reaches them through this
// global. It has to be set before a hook that uses it is installed.
SupportStore* g_hookStore = nullptr;
// Adds one file to a mail that is already held, through the store's own call. The approval has
// read its files by then, so its count no longer matches: 1 read, 2 now. The result of the call is
// not checked here; the tests see the extra file in the logged counts and in the held rows.
void AddFileInsideLock(uint64_t heldid)
{
    AttachmentPartList parts = {};
    AttachmentPartNode* p = AppendAttachmentPart(&parts);
    p->filename.AppendCStr("late.txt");
    p->contenttype.AppendCStr("text/plain");
    p->content.AppendCStr("arrived late");
    int32_t reason = 0;
    g_hookStore->StoreHeldAttachments(heldid, &parts, &reason);
    FreeAttachmentPartList(&parts);
}

// Another agent's deletion (which takes no lock) lands while the approval
// holds the lock.
void DeleteInsideLock(uint64_t heldid)
{
    g_hookStore->DeleteHeldMail(heldid);
}

TEST_F(MailScreening, ApproveMakesOneTicketWithPicturesFilesAndThreadingRecord)
{
    // The cid in the HTML names the content id that AddFiles gives pic.png below, which makes that
    // file a picture inside the text, while the other two are plain attachments.
    uint64_t id = Hold("Mia Stone", "mia@example.org", "Printer on fire", "abc.1@example.org", "See the picture.",
                       "<p>See <b>the</b> picture <img src=\"cid:pic1@x\"></p>");
    ASSERT_NE(0u, id);
    std::string png = hvtest::MakePng(4, 4);
    AddFiles(id, {{"pic.png", "image/png", png, "pic1@x"},
                  {"report.pdf", "application/pdf", "%PDF-1.4 first file"},
                  {"notes.txt", "text/plain", "second file"}});
    std::string page = Request("mailaction=approve&heldid=" + std::to_string(id));
    std::string log = TakeLog();
    ASSERT_EQ(1, Tickets()) << page;
    // Exactly one ticket was asserted just above, so this query and the ones below on tickets and
    // messages need no condition to find the right row.
    long long qid = Count("SELECT qid FROM helvn_s_query;");
    std::string tag;
    {
        // The tag is copied into a std::string before the row's strings are freed, because it is
        // compared with banners and log lines to the end of the test.
        QueryRow row = {};
        ASSERT_EQ(1, db.Store()->FindTicketById((uint64_t)qid, &row));
        tag = row.qtag.CStr();
        FreeQueryRowStrings(&row);
    }
    EXPECT_EQ(2, Count("SELECT openchtype FROM helvn_s_query;"));
    EXPECT_EQ(5, Count("SELECT format FROM helvn_s_message;"));
    // All three files count here, the picture used in the text as well as the two attachments.
    EXPECT_EQ(3, Count("SELECT COUNT(*) FROM helvn_s_attachment WHERE attrole = 0;"));
    EXPECT_EQ(1, Count("SELECT COUNT(*) FROM helvn_s_emailmsgid WHERE direction = 1 AND msgid = 'abc.1@example.org' "
                       "AND qid = " +
                       std::to_string(qid) + ";"));
    // An approved mail must leave nothing behind: its row, its HTML body and its files sit in
    // three tables, and each one is checked.
    EXPECT_EQ(0, HeldRows());
    EXPECT_EQ(0, Count("SELECT COUNT(*) FROM helvn_s_heldmailhtml;"));
    EXPECT_EQ(0, Count("SELECT COUNT(*) FROM helvn_s_heldattach;"));
    // The apostrophe is expected as an HTML entity, since the banner is compared as it stands in
    // the page.
    EXPECT_EQ("Ticket " + tag + " created from Mia Stone&#39;s email.", Banner(page));
    EXPECT_NE(std::string::npos, page.find("data-omgoto=\"queue\">Open Tickets &rarr;</button>"));
    EXPECT_NE(std::string::npos, log.find("AUDIT mail held reviewed by ann@x.org: approved held mail " +
                                          std::to_string(id) + " into ticket " + tag));
    EXPECT_EQ(1, Count("SELECT COUNT(*) FROM helvn_s_message WHERE firstname = 'Mia' AND lastname = 'Stone';"));

    // A later reply from the same sender threads through the recorded Message-ID.
    uint64_t found = 0;
    EXPECT_EQ(1, db.Store()->FindMessageIdRows("abc.1@example.org", &found));
    EXPECT_EQ((uint64_t)qid, found);

    // The same id again: gone, nothing said, no second ticket.
    page = Request("mailaction=approve&heldid=" + std::to_string(id));
    EXPECT_EQ("", Banner(page));
    EXPECT_EQ(1, Tickets());

    // Held again with a Message-ID that already names the ticket.
    uint64_t again = Hold("Mia Stone", "mia@example.org", "Printer on fire", "abc.1@example.org", "again");
    // This copy brings a file of its own, so the check at the end shows that removing a duplicate
    // also removes its held files, although no ticket is made from it.
    AddFiles(again, {{"x.txt", "text/plain", "x"}});
    page = Request("mailaction=approve&heldid=" + std::to_string(again));
    EXPECT_EQ("That email is already ticket " + tag + " - the held copy was removed.", Banner(page));
    EXPECT_EQ(1, Tickets());
    EXPECT_EQ(0, HeldRows());
    EXPECT_EQ(0, Count("SELECT COUNT(*) FROM helvn_s_heldattach;"));
}

// One mail goes through a change under the lock and then a refused ticket, and has to come out of
// both as the same held row. Its date is set to 1000000, far from the current time, so a row
// written anew with the present time would show up in the adddate checks.
TEST_F(MailScreening, ChangedUnderTheLockOrRefusedCreationStaysHeldWithItsDate)
{
    // A file arrives between the read and the lock: still held as it was, no ticket.
    uint64_t id = Hold("Al", "al@example.org", "Changed", "chg@example.org", "body", "", 1000000);
    AddFiles(id, {{"a.txt", "text/plain", "a"}});
    g_hookStore = db.Store();
    SetHeldApprovalHookForTest(AddFileInsideLock);
    std::string page = Request("mailaction=approve&heldid=" + std::to_string(id));
    // The hook is taken out right after the request, because otherwise it would also run in the
    // approvals that follow and add another file to them.
    SetHeldApprovalHookForTest(nullptr);
    EXPECT_EQ("That email changed while it was being approved - it is back in the queue, please approve it again.",
              Banner(page));
    EXPECT_EQ(0, Tickets());
    EXPECT_EQ(1, HeldRows());
    // Looking for the old id shows that the row itself stayed; a mail taken out and put back would
    // be free to carry another id.
    EXPECT_EQ(1, Count("SELECT COUNT(*) FROM helvn_s_heldmail WHERE heldid = " + std::to_string(id) + ";"));
    EXPECT_EQ(1000000, Count("SELECT adddate FROM helvn_s_heldmail;"));
    // The two files are a.txt and the late.txt that the hook added: the late file is kept with the
    // mail although the approval was turned down.
    EXPECT_EQ(2, Count("SELECT COUNT(*) FROM helvn_s_heldattach WHERE heldid = (SELECT heldid FROM "
                       "helvn_s_heldmail);"));
    EXPECT_NE(std::string::npos, TakeLog().find("changed while it was being approved (1 file(s) read, 2 now) - not "
                                                "approved, it stays held"));

    // Deleted by someone else while the approval holds the lock: nothing said, no ticket.
    uint64_t gone = Hold("Ed", "ed@example.org", "Gone", "gone@example.org", "body");
    // DeleteInsideLock works through g_hookStore, which was set for the first part of this test
    // and still points at the same store.
    SetHeldApprovalHookForTest(DeleteInsideLock);
    page = Request("mailaction=approve&heldid=" + std::to_string(gone));
    SetHeldApprovalHookForTest(nullptr);
    EXPECT_EQ("", Banner(page));
    EXPECT_EQ(0, Tickets());
    // The one row left is the first mail; the one deleted under the lock is gone and was not put
    // back.
    EXPECT_EQ(1, HeldRows());

    // Ticket creation refused by the database: back in the queue.
    ASSERT_TRUE(db.Exec("CREATE TRIGGER refuse_ticket BEFORE INSERT ON helvn_s_query BEGIN SELECT RAISE(ABORT, "
                        "'refused'); END;"));
    long long reheld = Count("SELECT heldid FROM helvn_s_heldmail;");
    page = Request("mailaction=approve&heldid=" + std::to_string(reheld));
    EXPECT_EQ("The ticket could not be created - the email is back in the queue; approve it again.", Banner(page));
    EXPECT_EQ(0, Tickets());
    EXPECT_EQ(1, HeldRows());
    // The second failed approval also leaves date and files as they were, so a mail can be turned
    // down repeatedly without losing its age in the queue.
    EXPECT_EQ(1000000, Count("SELECT adddate FROM helvn_s_heldmail;"));
    EXPECT_EQ(2, Count("SELECT COUNT(*) FROM helvn_s_heldattach WHERE heldid = (SELECT heldid FROM "
                       "helvn_s_heldmail);"));
}

TEST_F(MailScreening, DeletesBulkIdsAndEntitlement)
{
    // ids[0] to ids[2] are held by rule 7 and ids[3] and ids[4] by rule 8. Deleting ids[4] alone
    // and then the group of rule 7 takes 1 and 3 of the 5 mails, so ids[3] is left for the
    // permission checks below.
    std::vector<uint64_t> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(Hold("S", "s@example.org", "spam", ("m" + std::to_string(i) + "@x").c_str(), "b", "", 0,
                           i < 3 ? 7 : 8, 0, i < 3 ? "Junk words" : "Other"));
    std::string page = Request("mailaction=delete&heldid=" + std::to_string(ids[4]));
    EXPECT_EQ("1 held email deleted.", Banner(page));
    EXPECT_NE(std::string::npos,
              TakeLog().find("AUDIT mail held reviewed by ann@x.org: deleted held mail " + std::to_string(ids[4])));
    page = Request("mailaction=delete&heldid=" + std::to_string(ids[4]));  // already gone: silent
    EXPECT_EQ("", Banner(page));
    page = Request("mailaction=delgroup&mrid=7");
    EXPECT_EQ("3 held emails deleted - rule: Junk words.", Banner(page));
    EXPECT_EQ(1, HeldRows());

    // An agent without dodelete sees no forms and his posts change nothing.
    server.session.agentId = 2;
    // The post names a mail that exists, so the unchanged row count shows a refusal and not just
    // an id that was not found.
    page = Request("mailaction=delete&heldid=" + std::to_string(ids[3]));
    EXPECT_EQ(1, HeldRows());
    EXPECT_EQ(std::string::npos, page.find("data-mailform"));
    EXPECT_EQ(std::string::npos, page.find("ms-bulkbar"));
    page = Request("mailaction=approve&heldid=" + std::to_string(ids[3]));
    EXPECT_EQ(1, HeldRows());
    EXPECT_EQ(0, Tickets());
    // Without any permission row the agent is unrestricted elsewhere, but not here.
    Seed({hvtest::AgentSql(3, "Cy", "Ng")});
    server.session.agentId = 3;
    page = Request("mailaction=bulkdelete&msheldids=" + std::to_string(ids[3]));
    EXPECT_EQ(1, HeldRows());
    EXPECT_EQ(std::string::npos, page.find("data-mailform"));
}

TEST_F(MailScreening, DatabaseRefusalsAreAnswered)
{
    uint64_t id = Hold("Di", "di@example.org", "Hello", "di@x", "body");
    // With the table renamed, statements that name it fail, which stands for a database that
    // refuses reads and changes alike. The answers must then differ from the silent one given for
    // a mail that is already gone.
    ASSERT_TRUE(db.Exec("ALTER TABLE helvn_s_heldmail RENAME TO helvn_s_heldmail_gone;"));
    std::string page = Request("mailaction=delete&heldid=" + std::to_string(id));
    EXPECT_EQ("That email could not be deleted: the database did not accept the change. Nothing was changed - try "
              "again.",
              Banner(page));
    page = Request("mailaction=approve&heldid=" + std::to_string(id));
    EXPECT_EQ("That email could not be approved: the database did not accept the change. Nothing was changed - try "
              "again.",
              Banner(page));
    // 99 was not held by this test, yet it counts: with the table gone the page cannot tell a
    // missing mail from a refused one, so both ids are reported as failed.
    page = Request("mailaction=bulkdelete&msheldids=" + std::to_string(id) + ",99");
    EXPECT_EQ("2 held email(s) could not be deleted: the database did not accept the change - try again.",
              Banner(page));
    page = Request("mailaction=bulkapprove&msheldids=" + std::to_string(id));
    EXPECT_EQ("1 held email(s) could not be approved: the database did not accept the change. Nothing was changed for "
              "them - try again.",
              Banner(page));
    // The table gets its name back before the rows are counted, which shows that the four refused
    // requests left the mail in place.
    ASSERT_TRUE(db.Exec("ALTER TABLE helvn_s_heldmail_gone RENAME TO helvn_s_heldmail;"));
    EXPECT_EQ(1, HeldRows());
    EXPECT_EQ(0, Tickets());
}

// The fault seam is installed before the fixture's store opens: a connection
// takes its back end's table when it is built.
struct SeamBeforeStore {
    // Building this member sets up the fault seam for the SQLite back end, and it stays in force
    // as long as the member lives.
    hvtest::FaultBackend faults{DBBackEndSQLite};
};
// The order of the bases matters: C++ builds them from left to right and destroys them in reverse,
// so the seam exists before the fixture opens its store and is removed after the fixture is gone.
class ScreeningSeam : public SeamBeforeStore, public MailScreening {};

TEST_F(ScreeningSeam, GroupDeleteWhoseListCannotBeReadDeletesNothingAndSaysSo)
{
    for (int i = 0; i < 2; ++i)
        Hold("S", "s@example.org", "spam", ("g" + std::to_string(i) + "@x").c_str(), "b", "", 0, 7, 0, "Junk words");
    // Directs the faults at this fixture's connection, after the mails have been held.
    faults.Target(db.Db());
    // How many statements one failed read of the list takes, its retry included.
    hvtest::FaultRule rule;
    rule.kind = hvtest::FaultKind::Select;
    rule.sqlPrefix = "SELECT heldid";
    // A count of 0 sets no limit: every matching statement fails, so the probe below runs through
    // all its retries before it gives up.
    rule.times = 0;
    faults.Add(rule);
    HeldMailRowList probe = {};
    ASSERT_LT(db.Store()->ListHeldMail(&probe), 0);
    FreeHeldMailRowList(&probe);
    // The number of statements the failed probe sent becomes the limit of the second rule. The
    // read made by the group delete then uses up all the faults, and the page's own read after it
    // succeeds. A higher limit would break that read too, a lower one would let a retry of the
    // first succeed.
    rule.times = faults.Count(hvtest::FaultKind::Select, "SELECT heldid");
    faults.Clear();
    faults.Add(rule);

    std::string page = Request("mailaction=delgroup&mrid=7");
    EXPECT_EQ("The held email could not be read - nothing was deleted; try again.", Banner(page));
    EXPECT_EQ(2, HeldRows());
    // No audit line may appear, since nothing was deleted.
    EXPECT_EQ(std::string::npos, TakeLog().find("AUDIT mail held reviewed"));
    // The page's own read comes after the action's: the queue is still listed.
    EXPECT_NE(std::string::npos, page.find("<b class=\"om-tnum\">2</b> awaiting review")) << page;
    faults.Clear();
    // The same request works once the faults are cleared, so the earlier failure came from the
    // read and not from the rule id or the agent's rights.
    page = Request("mailaction=delgroup&mrid=7");
    EXPECT_EQ("2 held emails deleted - rule: Junk words.", Banner(page));
    EXPECT_EQ(0, HeldRows());
}

TEST_F(MailScreening, BulkApproveResultLine)
{
    uint64_t a = Hold("A One", "a@example.org", "first", "a@x", "a");
    uint64_t b = Hold("B Two", "b@example.org", "second", "b@x", "b");
    std::string page =
        Request("mailaction=bulkapprove&msheldids=" + std::to_string(a) + ",,abc,0," + std::to_string(b));
    EXPECT_EQ("2 tickets created from held email.", Banner(page));
    EXPECT_EQ(2, Tickets());
    EXPECT_NE(std::string::npos, TakeLog().find("AUDIT mail held reviewed by ann@x.org: approved 2 held email(s) into "
                                                "tickets"));
    // One created and one already a ticket, in that order on the line.
    uint64_t c = Hold("C", "c@example.org", "third", "c@x", "c");
    // This mail carries the Message-ID a@x of the first mail, which became a ticket in the bulk
    // request above, so it counts as a duplicate even though sender and subject differ.
    uint64_t d = Hold("D", "d@example.org", "dup", "a@x", "d");
    page = Request("mailaction=bulkapprove&msheldids=" + std::to_string(c) + "," + std::to_string(d));
    QueryRow row = {};
    // The highest qid is the ticket just made from the third mail, because the duplicate made
    // none.
    ASSERT_EQ(1, db.Store()->FindTicketById((uint64_t)Count("SELECT MAX(qid) FROM helvn_s_query;"), &row));
    EXPECT_EQ("Ticket " + std::string(row.qtag.CStr()) +
                  " created from the held email. 1 held email was already a ticket - the held copy was removed.",
              Banner(page));
    FreeQueryRowStrings(&row);
}

// What an approval of a held mail comes to, and how the test makes it so.
enum OutcomeKind {
    kCreated,         // a plain held mail
    kAlready,         // its Message-ID names a ticket already
    kFileLate,        // a file arrives while the approval holds the lock: stays held
    kHtmlLate,        // an HTML body arrives while the approval holds the lock: stays held
    kChangedLost,     // a file arrives under the lock and a re-hold would be refused: stays held
    kFileRefused,     // the ticket is created without one of its files
    kRefused,         // the database refuses to take it out of the queue
    kNoTicket,        // the ticket is refused: stays held
    kNoTicketFile,    // the ticket is refused and its file could not be moved to a new copy: stays held with it
    kLost,            // the ticket and a re-hold would both be refused: stays held
    kCheckFails,      // the Message-ID records cannot be read: stays held
    kFilesUnread,     // the held files cannot be read before the lock
    kHtmlUnread,      // the HTML body cannot be read before the lock
    kHtmlCheckFails,  // the HTML presence check fails under the lock
    kDeletable,       // bulk delete: goes
};

// Guards the three sets below, which the test fills and the hook reads while a request is being
// handled.
std::mutex g_lateMutex;
// Ids of the mails the hook must change, by the kind of change. Going by id lets one bulk request
// hold changed and untouched mails side by side.
std::set<uint64_t> g_fileLate, g_htmlLate, g_htmlGone;
hvtest::SchemaTestDb* g_lateDb = nullptr;

// Runs inside the approval's lock, after the mail has been read, so each change here falls between
// the first read and the check under the lock. An id that is in none of the sets passes through
// unchanged.
void ChangeInsideLock(uint64_t heldid)
{
    std::lock_guard<std::mutex> hold(g_lateMutex);
    if (g_fileLate.count(heldid)) AddFileInsideLock(heldid);
    if (g_htmlLate.count(heldid))
        g_lateDb->Exec("INSERT INTO helvn_s_heldmailhtml (heldid, bodyhtml) VALUES (" + std::to_string(heldid) +
                       ", '<p>late</p>');");
    // The HTML table is still there for the read before the lock and goes away just before the
    // presence check. Its new name follows the pattern Break uses, so Mend can restore it.
    if (g_htmlGone.count(heldid)) g_lateDb->Exec("ALTER TABLE helvn_s_heldmailhtml RENAME TO heldmailhtml_away;");
}

// The store refuses chosen rows through triggers (a "lost" mail's re-hold
// only while refuse_rehold holds a row), and the hook inside the approval's
// lock changes the mails the test names.
class ScreeningOutcomes : public MailScreening {
protected:
    void SetUp() override
    {
        MailScreening::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so its failure has
        // to be asked for here before the database is used.
        if (HasFatalFailure()) return;
        // The ticket an "already" mail names.
        uint64_t first = Hold("Old", "old@example.org", "first", "dup@example.org", "b");
        // The first ticket is made before the triggers and the hook are in place, so none of them
        // can interfere with it.
        Request("mailaction=approve&heldid=" + std::to_string(first));
        ASSERT_EQ(1, Tickets());
        QueryRow row = {};
        ASSERT_EQ(1, db.Store()->FindTicketById((uint64_t)Count("SELECT qid FROM helvn_s_query;"), &row));
        dupTag = row.qtag.CStr();
        FreeQueryRowStrings(&row);
        ASSERT_TRUE(db.Exec("CREATE TABLE refuse_rehold (x INTEGER);"));
        // Each trigger picks its rows by a file name or subject that HoldOfKind hands out, so
        // mails of other kinds pass. A mail with subject "lost" can be held at first because
        // refuse_rehold is empty then; once Break has put a row there, inserting it into the queue
        // again is refused.
        ASSERT_TRUE(db.Exec(
            "CREATE TRIGGER no_file BEFORE INSERT ON helvn_s_attachment WHEN NEW.filename = 'refused.txt' BEGIN "
            "SELECT RAISE(ABORT, 'refused'); END; CREATE TRIGGER no_delete BEFORE DELETE ON helvn_s_heldmail WHEN "
            "OLD.subject = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END; CREATE TRIGGER no_ticket BEFORE "
            "INSERT ON helvn_s_query WHEN NEW.subject IN ('no ticket', 'lost') BEGIN SELECT RAISE(ABORT, 'refused'); "
            "END; CREATE TRIGGER no_rehold BEFORE INSERT ON helvn_s_heldmail WHEN NEW.subject = 'lost' AND EXISTS "
            "(SELECT 1 FROM refuse_rehold) BEGIN SELECT RAISE(ABORT, 'refused'); END; CREATE TRIGGER no_move BEFORE "
            "UPDATE ON helvn_s_heldattach WHEN OLD.filename = 'stuck.txt' BEGIN SELECT RAISE(ABORT, 'refused'); "
            "END;"));
        // Both globals are set before the hook is installed, since the hook reaches the database
        // through them.
        g_hookStore = db.Store();
        g_lateDb = &db;
        SetHeldApprovalHookForTest(ChangeInsideLock);
    }
    void TearDown() override
    {
        // The hook goes first, so no later approval can run it against a database that the base
        // class is about to take down.
        SetHeldApprovalHookForTest(nullptr);
        std::lock_guard<std::mutex> hold(g_lateMutex);
        g_fileLate.clear();
        g_htmlLate.clear();
        g_htmlGone.clear();
        MailScreening::TearDown();
    }
    // Holds a mail that will come to kind; the tables the kind needs gone are
    // renamed by Break and restored by Mend.
    uint64_t HoldOfKind(OutcomeKind kind)
    {
        std::string n = std::to_string(++serial);
        // The subject decides which triggers apply. kChangedLost shares "lost" with kLost but is
        // also entered for a late file, so its approval is expected to stop at the change, before
        // a ticket is tried.
        const char* subject = kind == kRefused                             ? "refused"
                              : kind == kLost || kind == kChangedLost      ? "lost"
                              : kind == kNoTicket || kind == kNoTicketFile ? "no ticket"
                                                                           : "plain";
        std::string msgid = kind == kAlready ? "dup@example.org" : "mail" + n + "@example.org";
        uint64_t id = Hold(("Sender " + n).c_str(), "s@example.org", subject, msgid.c_str(), "body");
        EXPECT_NE(0u, id);
        // The file name picks the trigger in the same way: refused.txt cannot become a ticket
        // attachment and stuck.txt cannot be moved between held mails. Each mail gets exactly one
        // file, which is where the "1 file(s) read" in the expected log lines comes from.
        const char* file = kind == kFileRefused ? "refused.txt" : kind == kNoTicketFile ? "stuck.txt" : "a.txt";
        AddFiles(id, {{file, "text/plain", "bytes"}});
        // The lock is taken after the mail and its file are stored and covers just the sets. The
        // id must be entered before the approval is requested, or the hook would let the mail pass
        // unchanged.
        std::lock_guard<std::mutex> hold(g_lateMutex);
        if (kind == kFileLate || kind == kChangedLost) g_fileLate.insert(id);
        if (kind == kHtmlLate) g_htmlLate.insert(id);
        if (kind == kHtmlCheckFails) g_htmlGone.insert(id);
        return id;
    }
    // Names the table that must be missing before the request starts, or null. kHtmlCheckFails is
    // left out because its table has to survive the first read; the hook removes it later.
    static const char* TableGone(OutcomeKind kind)
    {
        return kind == kCheckFails    ? "helvn_s_emailmsgid"
               : kind == kFilesUnread ? "helvn_s_heldattach"
               : kind == kHtmlUnread  ? "helvn_s_heldmailhtml"
                                      : nullptr;
    }
    void Break(OutcomeKind kind)
    {
        // Adding 8 skips the prefix "helvn_s_", so helvn_s_emailmsgid becomes emailmsgid_away.
        // Mend relies on the same rule to find it.
        if (const char* table = TableGone(kind))
            ASSERT_TRUE(db.Exec(std::string("ALTER TABLE ") + table + " RENAME TO " + (table + 8) + "_away;"));
        // The row is added for every kind, but it affects just the mails whose subject is "lost".
        ASSERT_TRUE(db.Exec("INSERT INTO refuse_rehold VALUES (1);"));
    }
    void Mend(OutcomeKind kind)
    {
        const char* table = TableGone(kind);
        if (!table && kind == kHtmlCheckFails) table = "helvn_s_heldmailhtml";
        // Renames back only a table that is really missing. The hook may not have run, and
        // renaming a table that is still in place would fail the test.
        if (table && Count(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + table + "';") == 0)
            ASSERT_TRUE(db.Exec(std::string("ALTER TABLE ") + (table + 8) + "_away RENAME TO " + table + ";"));
        ASSERT_TRUE(db.Exec("DELETE FROM refuse_rehold;"));
    }
    // The mails that leave the queue are the two that become tickets, the duplicate whose ticket
    // exists and the one deleted in bulk. A refused file does not keep a mail back, while any
    // other refusal or failed read does.
    static bool Stays(OutcomeKind kind)
    {
        return kind != kCreated && kind != kAlready && kind != kFileRefused && kind != kDeletable;
    }
    // Takes the ticket with the highest qid, so it has to be called before another ticket is
    // created.
    std::string LastTag()
    {
        QueryRow row = {};
        EXPECT_EQ(1, db.Store()->FindTicketById((uint64_t)Count("SELECT MAX(qid) FROM helvn_s_query;"), &row));
        std::string tag = row.qtag.CStr();
        FreeQueryRowStrings(&row);
        return tag;
    }
    // Replaces every occurrence of key. The search goes on behind the inserted value, so a value
    // that contains the key is not replaced again, and an empty value simply removes the key.
    static void Fill(std::string* text, const std::string& key, const std::string& value)
    {
        for (size_t at = text->find(key); at != std::string::npos; at = text->find(key, at + value.size()))
            text->replace(at, key.size(), value);
    }

    std::string dupTag;
    int serial = 0;
};

// Every answer of a single approval, with its AUDIT or console line, and
// whether the mail is a ticket, back in the queue or gone.
TEST_F(ScreeningOutcomes, SingleApproveTable)
{
    const std::string kFormatted = "That email could not be approved: its formatted content could not be read from the "
                                   "database. Nothing was changed - try again.";
    const std::string kChanged =
        "That email changed while it was being approved - it is back in the queue, please approve it again.";
    // The banner must match line exactly, but log has to appear just somewhere in the output. An
    // empty log sets no condition, because an empty string is found in any text.
    const struct {
        OutcomeKind kind;
        std::string line;  // {tag}: the new ticket; {dup}: the earlier one; {name}: the sender; {id}: the held id
        std::string log;
    } cases[] = {
        {kCreated, "Ticket {tag} created from {name}&#39;s email.",
         "AUDIT mail held reviewed by ann@x.org: approved held mail {id} into ticket {tag}"},
        {kAlready, "That email is already ticket {dup} - the held copy was removed.",
         "AUDIT mail held reviewed by ann@x.org: held mail {id} was already ticket {dup} - held copy removed"},
        {kFileLate, kChanged,
         "AUDIT mail approve: held mail {id} changed while it was being approved (1 file(s) read, "
         "2 now) - not approved, it stays held"},
        {kHtmlLate, kChanged,
         "AUDIT mail approve: held mail {id} changed while it was being approved (html read 0, now 1) - not approved, "
         "it stays held"},
        // The approval takes nothing out of the queue that it does not commit
        // as a ticket: a refused re-hold can no longer lose the mail.
        {kChangedLost, kChanged,
         "AUDIT mail approve: held mail {id} changed while it was being approved (1 file(s) read, 2 now) - not "
         "approved, it stays held"},
        {kFileRefused,
         "Ticket {tag} created from {name}&#39;s email. 1 of its file(s) could not be attached to the ticket.",
         "AUDIT mail approve: held mail {id} kept 0 of 1 file(s)"},
        {kRefused,
         "That email could not be approved: the database did not accept the change. Nothing was changed - try again.",
         ""},
        {kNoTicket, "The ticket could not be created - the email is back in the queue; approve it again.", ""},
        {kNoTicketFile, "The ticket could not be created - the email is back in the queue; approve it again.", ""},
        {kLost, "The ticket could not be created - the email is back in the queue; approve it again.", ""},
        {kCheckFails,
         "That email could not be checked for an existing ticket - it stays in the queue; approve it again.",
         "Mail admin: a held email could not be checked for an existing ticket (database) - it is put back in the "
         "queue"},
        {kFilesUnread,
         "That email could not be approved: its attachments could not be read from the database. Nothing was changed "
         "- try again.",
         ""},
        {kHtmlUnread, kFormatted, ""},
        {kHtmlCheckFails, kFormatted, ""},
    };
    // Each case runs in a fixed order: hold the mail, count, break the database, send the request,
    // mend, then check. The checks read the same tables that Break renames, so they have to wait
    // for Mend.
    for (const auto& c : cases) {
        uint64_t id = HoldOfKind(c.kind);
        std::string n = std::to_string(serial);
        // Mails that stay are not cleaned up between cases, so the queue grows and the checks
        // compare with these counts. They are taken after the new mail is held, which is why one
        // that leaves brings the count down by 1.
        long long ticketsBefore = Tickets(), heldBefore = HeldRows();
        Break(c.kind);
        // Throws away what was logged while the mail was prepared, so that the text read after the
        // request belongs to this approval.
        TakeLog();
        std::string page = Request("mailaction=approve&heldid=" + std::to_string(id));
        std::string log = TakeLog();
        Mend(c.kind);
        // A ticket made without its file still counts as created: the tag is filled in, the ticket
        // count goes up and the mail leaves the queue.
        bool created = c.kind == kCreated || c.kind == kFileRefused;
        std::string line = c.line, expectLog = c.log;
        for (std::string* text : {&line, &expectLog}) {
            Fill(text, "{tag}", created ? LastTag() : "");
            Fill(text, "{dup}", dupTag);
            Fill(text, "{name}", "Sender " + n);
            Fill(text, "{id}", std::to_string(id));
        }
        EXPECT_EQ(line, Banner(page)) << c.kind;
        // The button to the open tickets is offered when there is a ticket to look at, a new one
        // or the earlier one, and is missing from all the failure answers.
        EXPECT_EQ(created || c.kind == kAlready, page.find("data-omgoto=\"queue\"") != std::string::npos) << c.kind;
        EXPECT_NE(std::string::npos, log.find(expectLog)) << c.kind << "\n" << log;
        EXPECT_EQ(ticketsBefore + (created ? 1 : 0), Tickets()) << c.kind;
        EXPECT_EQ(heldBefore - (Stays(c.kind) ? 0 : 1), HeldRows()) << c.kind;
        // A mail that stays is the same held mail with its file.
        if (Stays(c.kind) && c.kind != kFilesUnread)
            EXPECT_LE(1, Count("SELECT COUNT(*) FROM helvn_s_heldattach WHERE heldid = " + std::to_string(id) + ";"))
                << c.kind;
    }
}

// Every outcome a bulk approve or delete can have, alone, twice (plurals) and
// all together (the order of the result line's parts).
TEST_F(ScreeningOutcomes, BulkTable)
{
    const std::string kChanged1 =
        "1 held email changed while it was being approved - it is back in the queue, please approve it again.";
    // The text begins with its count, so a case with two mails can reuse it by replacing the first
    // character with "2".
    const std::string kRefused1 = "1 held email(s) could not be approved: the database did not accept the change. "
                                  "Nothing was changed for them - try again.";
    const std::string kNoTicket1 =
        "1 held email(s) could not be made into tickets - they are back in the queue; approve them again.";
    const std::string kNoTicket2 =
        "2 held email(s) could not be made into tickets - they are back in the queue; approve them again.";
    // The long case lists its mails in another order than the parts of the expected line, which
    // shows that the line's order is fixed and does not follow the ids. Its lost mail and its
    // refused ticket share one part, counted as 2.
    const struct {
        const char* action;
        std::vector<OutcomeKind> kinds;
        std::string line;  // {tag}: the one created ticket's tag; {lost}: the last lost held id
    } cases[] = {
        {"bulkapprove", {kCreated}, "Ticket {tag} created from the held email."},
        {"bulkapprove", {kCreated, kCreated}, "2 tickets created from held email."},
        {"bulkapprove", {kAlready}, "1 held email was already a ticket - the held copy was removed."},
        {"bulkapprove", {kAlready, kAlready}, "2 held emails were already tickets - the held copies were removed."},
        {"bulkapprove", {kFileLate}, kChanged1},
        {"bulkapprove", {kHtmlLate}, kChanged1},
        {"bulkapprove",
         {kFileLate, kHtmlLate},
         "2 held emails changed while they were being approved - they are back in the queue, please approve them "
         "again."},
        {"bulkapprove",
         {kFileRefused},
         "Ticket {tag} created from the held email. 1 file(s) could not be attached to the created ticket(s)."},
        {"bulkapprove", {kRefused}, kRefused1},
        // Read failures before the lock are counted with the refusals.
        {"bulkapprove", {kHtmlCheckFails, kRefused}, "2" + kRefused1.substr(1)},
        {"bulkapprove", {kNoTicket}, kNoTicket1},
        {"bulkapprove", {kNoTicket, kNoTicketFile}, kNoTicket2},
        {"bulkapprove", {kLost}, kNoTicket1},
        {"bulkapprove", {kLost, kLost}, kNoTicket2},
        {"bulkapprove",
         {kLost, kNoTicket, kRefused, kFileRefused, kFileLate, kAlready, kCreated},
         "2 tickets created from held email. 1 held email was already a ticket - the held copy was removed. " +
             kChanged1 + " 1 file(s) could not be attached to the created ticket(s). " + kRefused1 + " " + kNoTicket2},
        {"bulkdelete", {kDeletable}, "1 held email deleted."},
        {"bulkdelete", {kDeletable, kDeletable}, "2 held emails deleted."},
        {"bulkdelete",
         {kRefused, kDeletable},
         "1 held email deleted. 1 held email(s) could not be deleted: the database did not accept the change - try "
         "again."},
    };
    for (const auto& c : cases) {
        std::string ids, lost;
        long long newTickets = 0, stay = 0;
        for (OutcomeKind kind : c.kinds) {
            uint64_t id = HoldOfKind(kind);
            if (kind == kLost) lost = std::to_string(id);
            ids += (ids.empty() ? "" : ",") + std::to_string(id);
            // For the long case with seven mails this gives 2 new tickets, from kFileRefused and
            // kCreated, and 4 that stay: kLost, kNoTicket, kRefused and kFileLate. The queue must
            // then be shorter by 7 - 4 = 3.
            newTickets += kind == kCreated || kind == kFileRefused;
            stay += Stays(kind);
        }
        // kDeletable names no table, so this call only makes re-holding "lost" mails fail. Kinds
        // that need a table gone from the start therefore have no place in this table of cases.
        Break(kDeletable);
        long long ticketsBefore = Tickets(), heldBefore = HeldRows();
        std::string page = Request(std::string("mailaction=") + c.action + "&msheldids=" + ids);
        // Called with kHtmlCheckFails for every case: it restores the HTML table if the hook took
        // it away, does nothing to it otherwise, and lets "lost" mails be held again for the next
        // case.
        Mend(kHtmlCheckFails);
        std::string line = c.line;
        // {tag} appears in lines that report a single new ticket, so the latest ticket is the one
        // meant.
        if (line.find("{tag}") != std::string::npos) Fill(&line, "{tag}", LastTag());
        Fill(&line, "{lost}", lost);
        EXPECT_EQ(line, Banner(page)) << c.action << " " << ids;
        EXPECT_EQ(ticketsBefore + newTickets, Tickets()) << ids;
        EXPECT_EQ(heldBefore - (long long)c.kinds.size() + stay, HeldRows()) << ids;
    }

    // The id list: empty pieces, words and zeros are skipped, and only the first 200 ids count.
    uint64_t x = Hold("X", "x@example.org", "plain", "x@example.org", "b");
    uint64_t y = Hold("Y", "y@example.org", "plain", "y@example.org", "b");
    EXPECT_EQ("2 held emails deleted.",
              Banner(Request("mailaction=bulkdelete&msheldids=" + std::to_string(x) + ",,abc,0," + std::to_string(y))));
    // One statement writes all 250 mails; the recursive query counts i from 1 to 250 and gives
    // each its own Message-ID.
    ASSERT_TRUE(db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) INSERT INTO "
                        "helvn_s_heldmail (adddate, mrid, risklevel, deptid, priorityid, fromemail, fromname, "
                        "subject, msgid, rulelabel, body) SELECT 1000, 1, 1, 1, 2, 'm@example.org', 'M', 'many', "
                        "'m' || i || '@example.org', 'R', 'b' FROM n;"));
    std::vector<std::vector<std::string>> rows =
        db.Query("SELECT heldid FROM helvn_s_heldmail WHERE subject = 'many' ORDER BY heldid;");
    ASSERT_EQ(250u, rows.size());
    std::string many;
    for (const auto& row : rows) many += (many.empty() ? "" : ",") + row[0];
    // The leading 0 must not use up one of the 200 places: if it did, just 199 mails would be
    // deleted.
    EXPECT_EQ("200 held emails deleted.", Banner(Request("mailaction=bulkdelete&msheldids=0," + many)));
    EXPECT_EQ(50, Count("SELECT COUNT(*) FROM helvn_s_heldmail WHERE subject = 'many';"));
    // rows is sorted by id and counted from 0, so rows[200] is the 201st mail. It being the lowest
    // one left shows that the first 200 of the list were taken and not some other 200.
    EXPECT_EQ(std::stoll(rows[200][0]), Count("SELECT MIN(heldid) FROM helvn_s_heldmail WHERE subject = 'many';"));
}

// Many agents approving at once, each held mail in two held copies of one
// Message-ID: always exactly one ticket per Message-ID and no held copy left.
TEST_F(MailScreening, ConcurrentApprovalsMakeOneTicketPerMessageId)
{
    // The fixed seed gives the same delays in every run, although the order in which the threads
    // reach the server still varies.
    std::mt19937 random(7);
    for (int round = 0; round < 10; ++round) {
        std::string msgid = "race." + std::to_string(round) + "@example.org";
        uint64_t first = Hold("R", "r@example.org", "race", msgid.c_str(), "body");
        uint64_t second = Hold("R", "r@example.org", "race", msgid.c_str(), "body");
        AddFiles(first, {{"f.txt", "text/plain", "f"}});
        std::vector<std::thread> agents;
        // Threads 0 and 2 approve the second copy, thread 1 the first, and thread 3 sends both in
        // one bulk request, so single and bulk approvals meet on the same mails.
        for (int t = 0; t < 4; ++t) {
            // Delays are drawn in the loop, not inside the threads, because the generator is
            // shared and has no locking of its own.
            int delay = (int)(random() % 20);
            uint64_t id = t % 2 ? first : second;
            // The ids and the delay are captured by value, since the loop's variables are gone or
            // changed by the time a thread runs.
            agents.emplace_back([this, delay, id, first, second, t] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                if (t == 3)
                    Request("mailaction=bulkapprove&msheldids=" + std::to_string(first) + "," + std::to_string(second));
                else
                    Request("mailaction=approve&heldid=" + std::to_string(id));
            });
        }
        // All requests have to be finished before the counts, as a copy still being approved could
        // be in the queue.
        for (std::thread& t : agents) t.join();
        // Counts tickets and not records, so a Message-ID recorded twice for the same ticket would
        // still pass.
        EXPECT_EQ(1, Count("SELECT COUNT(DISTINCT qid) FROM helvn_s_emailmsgid WHERE msgid = '" + msgid + "';"));
        // Tickets of earlier rounds remain, so after round 0 there is 1 and after round 9 there
        // are 10.
        EXPECT_EQ(round + 1, Tickets());
        EXPECT_EQ(0, HeldRows());
        EXPECT_EQ(0, Count("SELECT COUNT(*) FROM helvn_s_heldattach;"));
    }
}

// The second name has two blanks after "Mary": both are dropped, so the last name does not begin
// with a blank. A single word gives an empty last name.
TEST(MailScreeningParts, RequesterNameSplitsAtTheFirstBlankAndSubjectCut)
{
    struct Name {
        const char* whole;
        const char* first;
        const char* last;
    } names[] = {
        {"Mary Ann Lee", "Mary", "Ann Lee"}, {"Mary  Ann Lee", "Mary", "Ann Lee"}, {"Cher", "Cher", ""}, {"", "", ""}};
    for (const Name& n : names) {
        TextBuffer first = {}, last = {};
        SplitRequesterName(n.whole, &first, &last);
        EXPECT_STREQ(n.first, first.CStr()) << n.whole;
        EXPECT_STREQ(n.last, last.CStr()) << n.whole;
        first.Release();
        last.Release();
    }
    // The limit is 1248 bytes. 1247 letters and a three-byte character make 1250, so the character
    // goes as a whole; 1245 letters and the same character end exactly at 1248, so it stays and
    // the "b" after it goes.
    struct Cut {
        std::string text;
        std::string kept;
    } cuts[] = {{std::string(1247, 'a') + "\xE2\x82\xAC", std::string(1247, 'a')},
                {std::string(1245, 'a') + "\xE2\x82\xAC" + "b", std::string(1245, 'a') + "\xE2\x82\xAC"},
                {std::string(1300, 'a'), std::string(1248, 'a')}};
    for (const Cut& c : cuts) {
        TextBuffer text = {};
        text.AppendCStr(c.text.c_str());
        CutTextAtCharacter(&text, 1248);
        EXPECT_EQ(c.kept, std::string(text.CStr(), text.Length()));
        text.Release();
    }
}

TEST(MailScreeningParts, IdListSnippetAndRows)
{
    uint64_t ids[200];
    ASSERT_EQ(2, ParseHeldIdList("12,,abc,0,13", ids, 200));
    EXPECT_EQ(12u, ids[0]);
    EXPECT_EQ(13u, ids[1]);
    std::string many;
    for (int i = 1; i <= 250; ++i) many += std::to_string(i) + (i < 250 ? "," : "");
    // With a zero in front the last place still holds 200, so skipped pieces take no room in the
    // array, and ids past its size are left out instead of being written behind its end.
    ASSERT_EQ(200, ParseHeldIdList(("0," + many).c_str(), ids, 200));
    EXPECT_EQ(200u, ids[199]);

    // Here a text of exactly 120 bytes already gets the ellipsis and one of 119 does not. Runs of
    // white space shrink to one blank and drop out at both ends, a character crossing the edge
    // goes as a whole, and markup is escaped.
    struct Case {
        std::string body;
        std::string shown;
    } cases[] = {
        {std::string(130, 'a'), std::string(120, 'a') + "&hellip;"},
        {std::string(120, 'a'), std::string(120, 'a') + "&hellip;"},
        {std::string(119, 'a'), std::string(119, 'a')},
        {"  \r\n lead\t\t and   runs ", "lead and runs"},
        {std::string(119, 'a') + "\xC3\xA9" + "zz", std::string(119, 'a') + "&hellip;"},
        {"<b>&", "&lt;b&gt;&amp;"},
    };
    for (const Case& c : cases) {
        TextBuffer out = {};
        AppendMailSnippet(&out, c.body.c_str());
        EXPECT_EQ(c.shown, std::string(out.CStr(), out.Length())) << c.body;
        out.Release();
    }

    HeldMailRow held = {};
    held.heldid = 5;
    held.adddate = 1000;
    held.fromname.AppendCStr("<script>x</script>");
    held.fromemail.AppendCStr("e@x");
    held.subject.AppendCStr("<script>alert(1)</script>");
    held.rulelabel.AppendCStr("R");
    // The mail is dated 1000 and the clock handed in is 1000 plus age. 59 seconds is still below a
    // minute, 61 is one full minute, and -30 stands for a mail dated ahead of the clock, which
    // must not show a negative age.
    for (auto [age, when] : {std::pair<int64_t, const char*>{59, "just now"}, {61, "1m ago"}, {-30, "just now"}}) {
        TextBuffer out = {};
        RenderHeldMailRow(&out, &held, 1, 1, 1000 + age);
        std::string html(out.CStr(), out.Length());
        EXPECT_NE(std::string::npos, html.find(std::string("&middot; ") + when)) << age;
        EXPECT_EQ(std::string::npos, html.find("<script>"));
        EXPECT_NE(std::string::npos, html.find("&lt;script&gt;alert(1)&lt;/script&gt;"));
        // The sender's name is also placed inside an attribute, so it is checked there separately
        // from the visible text.
        EXPECT_NE(std::string::npos, html.find("data-msconfirmwho=\"&lt;script&gt;x&lt;/script&gt;\""));
        out.Release();
    }
    // The strings are shared by all three renderings, so they are freed once after the loop.
    FreeHeldMailRowStrings(&held);
}

TEST_F(MailScreening, CountersGroupsAndOrder)
{
    // The same instant dates the mails, 10 seconds back, and is handed to the page as its clock,
    // so all of them fall within the current week.
    int64_t now = WallClockNow();
    // Groups: rule 30 risk 0 with 3, rule 20 risk 2 with 1, rule 10 risk 1 with 1, rule 11 risk 1 with 2.
    struct H {
        uint64_t mrid;
        int32_t risk;
        const char* label;
    } rows[] = {{30, 0, "junk"},  {30, 0, "junk"},  {30, 0, "junk"}, {20, 2, "phish"},
                {10, 1, "lookA"}, {11, 1, "lookB"}, {11, 1, "lookB"}};
    for (const H& h : rows) Hold("N", "n@x", "s", "", "b", "", now - 10, h.mrid, h.risk, h.label);
    TextBuffer out = {};
    RenderMailScreeningPage(&out, db.Store(), 1, "", 0, now);
    std::string html(out.CStr(), out.Length());
    out.Release();
    // Compares where each label first appears in the page. Among the two groups of risk 1 the
    // larger, lookB, comes first; the risk 0 group is last although it has the most mails.
    size_t b = html.find(">lookB<"), a = html.find(">lookA<"), p = html.find(">phish<"), j = html.find(">junk<");
    // The last position is checked first, because a missing ">junk<" gives npos, the largest
    // value, and would pass the final comparison unnoticed.
    ASSERT_NE(std::string::npos, j);
    EXPECT_LT(b, a);
    EXPECT_LT(a, p);
    EXPECT_LT(p, j);
    EXPECT_NE(std::string::npos, html.find("<b class=\"om-tnum\">7</b> awaiting review"));

    // 500 held mails over 65 rules: "500+" on the first two counters, 64 groups.
    // 200 dropped this week: "200+" on the third.  Written in one statement each.
    std::string when = std::to_string(now - 10);
    // i runs from 0 to 492, which adds 493 mails to the 7 above and makes 500. i % 61 spreads them
    // over rules 100 to 160, so with the four earlier rules there are 65 groups, one more than the
    // page shows.
    ASSERT_TRUE(db.Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 492) INSERT INTO "
                        "helvn_s_heldmail (adddate, mrid, risklevel, deptid, priorityid, fromemail, fromname, subject, "
                        "msgid, rulelabel, body) SELECT " +
                        when + ", 100 + i % 61, 0, 1, 2, 'n@x', 'N', 's', '', 'many', 'b' FROM n;"));
    ASSERT_TRUE(db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) INSERT INTO "
                        "helvn_s_droppedmail (adddate, fromemail, subject, reason) SELECT " +
                        when + ", 'd@x', 's', 'blocked by rule' FROM n;"));
    // The buffer was released after the first page, so it starts again from an empty one.
    out = TextBuffer{};
    RenderMailScreeningPage(&out, db.Store(), 1, "", 0, now);
    html.assign(out.CStr(), out.Length());
    out.Release();
    EXPECT_NE(std::string::npos, html.find("<b class=\"om-tnum\">500+</b> awaiting review"));
    EXPECT_NE(std::string::npos, html.find("<b class=\"om-tnum\">500+</b> held this week"));
    EXPECT_NE(std::string::npos, html.find("<b class=\"om-tnum\">200+</b> auto-deleted this week"));
    size_t groups = 0;
    // The search text is also the beginning of class names starting with ms-grouphe, which are not
    // groups themselves. Comparing 17 characters, exactly the length of that longer text, leaves
    // them out of the count.
    for (size_t at = html.find("class=\"ms-group"); at != std::string::npos; at = html.find("class=\"ms-group", at + 1))
        if (html.compare(at, 17, "class=\"ms-grouphe") != 0) ++groups;
    EXPECT_EQ(64u, groups);
}

// A failed read of held mail, rules or dropped mail is shown as such: never as
// "Nothing waiting for review" or as counters that were not read.
template <class B> class ScreeningReads : public hvtest::FaultStoreTest<B> {
};
TYPED_TEST_SUITE(ScreeningReads, ::testing::Types<hvtest::SqliteBackend>, hvtest::StoreBackendNames);

TYPED_TEST(ScreeningReads, AFailedReadIsNotAnEmptyQueue)
{
    int64_t now = WallClockNow();
    std::string when = std::to_string(now - 10);
    // One dropped mail and one active rule are stored, so the last part can expect counters of 1
    // and tell values that were read from zeros.
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_droppedmail (adddate, fromemail, subject, reason) VALUES (" +
                                when + ", 'd@x', 's', 'blocked by rule')"));
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_mailrule (adddate, isnotactive, displayorder, matchfield, action, "
                                "pattern, risklevel) VALUES (1, 0, 1, 1, 3, 'x', 1)"));
    // One prefix for each of the three reads the page depends on: held mail, rules and dropped
    // mail. Any one of them failing has to turn the whole page into the failure message.
    const char* prefixes[] = {"SELECT heldid", "SELECT mrid", "SELECT dmid"};
    for (const char* prefix : prefixes) {
        SCOPED_TRACE(prefix);
        // Removes the rule of the previous round, so that just one of the three reads fails each
        // time.
        this->Faults().Clear();
        hvtest::FaultRule rule;
        rule.kind = hvtest::FaultKind::Select;
        rule.sqlPrefix = prefix;
        rule.times = 0;  // the store's retry fails too
        this->Faults().Add(rule);
        TextBuffer out = {};
        RenderMailScreeningPage(&out, this->Store(), 1, "2 held emails deleted.", 0, now);
        std::string html(out.CStr(), out.Length());
        out.Release();
        // Makes sure the page really sent a statement with this prefix and that it was refused;
        // without this a changed query would no longer be tested for its failure.
        EXPECT_GE(this->Faults().Fired(), 1);
        EXPECT_NE(std::string::npos, html.find("The held email could not be loaded - please try again.")) << html;
        EXPECT_NE(std::string::npos, html.find("2 held emails deleted.")) << "the action's result stays";
        EXPECT_EQ(std::string::npos, html.find("Nothing waiting for review"));
        EXPECT_EQ(std::string::npos, html.find("awaiting review"));
        EXPECT_EQ(std::string::npos, html.find("active screening rule"));
    }
    // With the faults gone the same store gives the normal page. The queue is truly empty, so the
    // text that was forbidden above is now the expected one.
    this->Faults().Clear();
    TextBuffer out = {};
    RenderMailScreeningPage(&out, this->Store(), 1, "", 0, now);
    std::string html(out.CStr(), out.Length());
    out.Release();
    EXPECT_NE(std::string::npos, html.find("Nothing waiting for review"));
    EXPECT_NE(std::string::npos, html.find("<b class=\"om-tnum\">1</b> auto-deleted this week"));
    EXPECT_NE(std::string::npos, html.find("<b class=\"om-tnum\">1</b> active screening rules"));
}

}  // namespace
