// A merge (with a new subject and a note), a status change, a split, a link,
// an unlink, a held mail's approval and a chat's first message through the
// agent pages and the visitor's chat, with helvnd -console killed at each
// step of the write by its test build's kill points, on SQLite and on a
// private MariaDB: each is found whole with its events or not at all (a held
// mail still held or a whole ticket, never neither; a chat with one ticket
// linked or none), before and after the next start, and one that is not
// there can be done again. And while the MariaDB server is
// stopped, a reply, an assignment and an action say that they could not be
// saved, not that the ticket is gone; the ticket search says that the tickets
// could not be loaded, not that none matches; an approval that cannot look at
// its held mail again says it could not be confirmed and leaves the mail held
// once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "db/hv_support_store.h"
#include "tests/agent/hv_agent_server.h"
#include "tests/agent/hv_report_fixture.h"
#include "tests/support/hv_ticket_input.h"

namespace {

bool Has(const std::string& body, const std::string& text)
{
    return body.find(text) != std::string::npos;
}

// The writes of the table: each commits whole or not at all.
enum class Write {
    Merge,
    Status,
    Split,
    Link,
    Unlink,
    Approve,
    Chat
};

// One write stopped at one point (its pass-th passage): which tickets it
// works on and whether the point lies after the commit.
struct KillCase {
    KillCase(const char* p, int n, Write w, bool c) : point(p), pass(n), write(w), committed(c) {}
    const char* point;
    int pass;
    Write write;
    bool committed;
    uint64_t ticket = 0, target = 0;
    std::string id;     // the held mail, the link tag, the case's own texts
    std::string token;  // the visitor's chat
};

class TicketChangeCrash : public AgentServer {
protected:
    // The database's single value of a query ("" when none), on either back end.
    std::string Db(const std::string& sql)
    {
        if (!mariadb) return Value(sql);
        std::string out;
        EXPECT_EQ(0, mariadb->RunAdminSql("USE `" + mariadb->Settings().database + "`; " + sql + ";", &out)) << sql;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    // A ticket of requester Ann made through a store of the test's own, while
    // helvnd is stopped.
    uint64_t CreateTicket(const char* subject, const char* text = "")
    {
        SupportStore store;
        store.Open(mariadb ? 2 : 1);
        bool connected = false;
        if (mariadb) {
            const hvtest::MariaDbSettings& m = mariadb->Settings();
            store.connection->port = m.port;
            connected = CopyServerAddress(store.connection->userName, m.user.c_str()) &&
                        CopyServerAddress(store.connection->password, m.password.c_str()) &&
                        CopyServerAddress(store.connection->databaseName, m.database.c_str()) &&
                        store.connection->Connect(m.host.c_str()) == 0;
        } else {
            connected = store.connection->Connect(DbPath().c_str()) == 0;
        }
        EXPECT_TRUE(connected);
        EXPECT_EQ(0, store.LoadConfiguration());
        hvtest::TicketInput in;
        in.request.deptid = 1;
        hvtest::SetText(&in.subject, subject);
        hvtest::SetText(&in.plain, text);
        uint64_t qid = connected ? store.CreateTicket(in.Get()) : 0;
        store.Close();
        EXPECT_NE(0u, qid);
        return qid;
    }
    // What a case needs before helvnd starts: its tickets, its link tag or its
    // held mail with one file.
    void Seed(KillCase* c, int n)
    {
        c->id = std::to_string(100 + n);
        if (c->write == Write::Chat || c->write == Write::Approve) {
            if (c->write == Write::Approve) {
                // Held now: the mail worker expires held mail after 60 days.
                const std::string now = std::to_string(time(nullptr));
                Sql("INSERT INTO helvn_s_heldmail (heldid, adddate, mrid, risklevel, deptid, priorityid, fromemail, "
                    "fromname, subject, msgid, rulelabel, body) VALUES (" +
                    c->id + ", " + now + ", 1, 1, 1, 1, 'held" + c->id + "@example.org', 'Mia Stone', 'Held " + c->id +
                    "', 'held" + c->id + "@example.org', 'Invoice words', 'See the file.')");
                Sql("INSERT INTO helvn_s_heldattach (haid, heldid, adddate, filename, filesize, filetype, srccid, "
                    "isinline) VALUES (" +
                    c->id + ", " + c->id + ", " + now + ", 'notes.txt', 5, 'text/plain', '', 0)");
                Sql("INSERT INTO helvn_s_heldattachblock (haid, sequence, attachblock) VALUES (" + c->id +
                    ", 0, 'aGVsbG8=')");
            }
            return;
        }
        c->ticket = CreateTicket("Printer");
        if (c->write == Write::Merge || c->write == Write::Link) c->target = CreateTicket("Printer");
        if (c->write == Write::Unlink) {
            // A tag with this ticket its only member: the unlink takes the tag too.
            Sql("INSERT INTO helvn_s_linktag (linkid, adddate, linktag, sid) VALUES (" + c->id + ", 1, 'Tag " + c->id +
                "', 1)");
            Sql("INSERT INTO helvn_s_query_linktag (adddate, linkid, qid, sid) VALUES (1, " + c->id + ", " +
                Q(c->ticket) + ", 1)");
        }
    }
    // Starts helvnd over the seeded data folder (to die at point, when given)
    // and signs Ann in.
    void Run(const std::string& point = "", int pass = 1)
    {
        logStart = access(proc->LogPath().c_str(), F_OK) == 0 ? hvtest::SlurpFile(proc->LogPath()).size() : 0;
        proc.reset(new hvtest::HelvndProcess(dir.Path()));
        if (!point.empty()) {
            proc->AddEnv("HV_TEST_KILL_AT=" + point);
            proc->AddEnv("HV_TEST_KILL_AFTER=" + std::to_string(pass));
        }
        ASSERT_TRUE(proc->Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(proc->WaitForText(proc->LogPath(), kStarted, 300000, logStart))
            << hvtest::SlurpFile(proc->Output());
        cookie = CookieOf(SignIn("ann@x.org", "secret123"));
        ASSERT_NE("Cookie: helvn_ses=", cookie);
    }
    Reply Post(const std::string& page, const std::string& form)
    {
        return Send("/agent/" + page, form, {cookie}, true);
    }
    Reply Chat(const std::string& form) { return Send("/?oid=45", form, {}, true); }
    std::string StatusOf(uint64_t qid) { return Db("SELECT statusid FROM helvn_s_query WHERE qid = " + Q(qid)); }
    static std::string Q(uint64_t qid) { return std::to_string(qid); }
    // Sends the case's write; the answer (none when the process died).
    Reply Act(KillCase* c)
    {
        const std::string q = Q(c->ticket);
        switch (c->write) {
        case Write::Merge:
            return Post("41", "qid=" + q + "&taction=merge&tvalue=" + Q(c->target) +
                                  "&ttext1=Printer%20and%20toner&ttext2=Same%20printer%20as%20the%20other%20one");
        case Write::Status: return Post("41", "qid=" + q + "&taction=status&tvalue=" + otherStatus);
        case Write::Split: return Post("41", "qid=" + q + "&taction=split&ttext1=Split%20" + c->id + "&ttext2=");
        case Write::Link:
            return Post("41", "qid=" + q + "&taction=link&tvalue=" + Q(c->target) + "&ttext1=Tag%20" + c->id);
        case Write::Unlink: return Post("41", "qid=" + q + "&taction=unlink&tvalue=" + c->id);
        case Write::Approve: return Post("53", "mailaction=approve&heldid=" + c->id);
        case Write::Chat:
            if (c->token.empty()) {
                Reply start = Chat("act=start&visname=Ada%20Lovelace&visemail=chat" + c->id + "%40example.org");
                EXPECT_EQ(0u, start.body.find("CHAT-OK\n")) << start.body;
                c->token = start.body.substr(std::min<size_t>(8, start.body.size()));
            }
            return Chat("act=send&tok=" + c->token + "&msg=Chat%20" + c->id);
        }
        return Reply();
    }
    // What doing the write again answers: the first time, or once it stands.
    std::string AgainAnswer(const KillCase& c)
    {
        if (c.write == Write::Approve) return c.committed ? "" : "created from Mia Stone";
        if (c.write == Write::Chat) return "CHAT-OK";
        if (c.write == Write::Split) return "Ticket split";
        if (c.committed)
            return c.write == Write::Merge ? "OMACTION-ERR\nThis ticket was merged into another ticket."
                                           : "No change - already set.";
        return c.write == Write::Merge    ? "Ticket merged."
               : c.write == Write::Status ? "Status updated."
               : c.write == Write::Link   ? "Tickets linked."
                                          : "Link removed.";
    }
    std::string Count(const std::string& table, const std::string& where)
    {
        return Db("SELECT COUNT(*) FROM " + table + " WHERE " + where);
    }
    // The write whole (with its rows, events and webhook deliveries) or not
    // there at all.
    void ExpectState(const KillCase& c, bool whole, const std::string& when)
    {
        SCOPED_TRACE(std::string(c.point) + "/" + std::to_string(c.pass) + " " + when);
        const std::string one = whole ? "1" : "0", q = Q(c.ticket), t = Q(c.target);
        // No creation is left unfinished.
        EXPECT_EQ("0", Count("helvn_s_query", "qtag = '' OR (qflags & 1) <> 0"));
        switch (c.write) {
        case Write::Merge:
            EXPECT_EQ(whole ? t : "0", Db("SELECT mergedto FROM helvn_s_query WHERE qid = " + q));
            EXPECT_EQ(whole ? "Printer and toner" : "Printer",
                      Db("SELECT subject FROM helvn_s_query WHERE qid = " + t));
            EXPECT_EQ(one, Count("helvn_s_message", "qid = " + t +
                                                        " AND msgtype = 300 AND textcontent = 'Same printer "
                                                        "as the other one'"));
            EXPECT_EQ(one, Count("helvn_s_queryevent", "qid = " + t + " AND eventcode = 710"));
            EXPECT_EQ("0", Count("helvn_s_queryevent", "qid = " + q + " AND eventcode = 710"));
            break;
        case Write::Status:
            EXPECT_EQ(whole ? otherStatus : openStatus, StatusOf(c.ticket));
            EXPECT_EQ(one, Count("helvn_s_queryevent", "qid = " + q + " AND eventcode = 400"));
            EXPECT_EQ(one, Count("helvn_s_webhookdelivery", "qid = " + q + " AND eventcode = 400"));
            break;
        case Write::Split: {
            const std::string split = "(SELECT qid FROM helvn_s_query WHERE subject = 'Split " + c.id + "')";
            EXPECT_EQ(one, Count("helvn_s_query", "subject = 'Split " + c.id + "'"));
            EXPECT_EQ(one, Count("helvn_s_query_splittag", "splitid = " + q + " AND qid IN " + split));
            EXPECT_EQ(one, Count("helvn_s_message", "qid IN " + split));
            EXPECT_EQ(one, Count("helvn_s_queryevent", "eventcode = 100 AND qid IN " + split));
            EXPECT_EQ(one, Count("helvn_s_queryevent", "eventcode = 720 AND qid IN " + split));
            EXPECT_EQ(one, Count("helvn_s_webhookdelivery", "eventcode = 100 AND qid IN " + split));
            break;
        }
        case Write::Link:
            EXPECT_EQ(one, Count("helvn_s_linktag", "linktag = 'Tag " + c.id + "'"));
            EXPECT_EQ(whole ? "2" : "0",
                      Count("helvn_s_query_linktag",
                            "linkid IN (SELECT linkid FROM helvn_s_linktag WHERE linktag = 'Tag " + c.id + "')"));
            for (const std::string& ticket : {q, t})
                EXPECT_EQ(one, Count("helvn_s_queryevent", "qid = " + ticket + " AND eventcode = 730"));
            break;
        case Write::Unlink:
            EXPECT_EQ(whole ? "0" : "1", Count("helvn_s_query_linktag", "linkid = " + c.id));
            EXPECT_EQ(whole ? "0" : "1", Count("helvn_s_linktag", "linkid = " + c.id));
            EXPECT_EQ(one, Count("helvn_s_queryevent", "qid = " + q + " AND eventcode = 740"));
            break;
        case Write::Approve: {
            // Still held with its file, or a whole ticket with it: never neither.
            EXPECT_EQ(whole ? "0" : "1", Count("helvn_s_heldmail", "heldid = " + c.id));
            EXPECT_EQ(whole ? "0" : "1", Count("helvn_s_heldattach", "heldid = " + c.id));
            EXPECT_EQ(whole ? "0" : "1", Count("helvn_s_heldattachblock", "haid = " + c.id));
            const std::string ticket = "(SELECT qid FROM helvn_s_query WHERE subject = 'Held " + c.id + "')";
            EXPECT_EQ(one, Count("helvn_s_query", "subject = 'Held " + c.id + "'"));
            EXPECT_EQ(one, Count("helvn_s_attachment", "filename = 'notes.txt' AND filesize = 5 AND qid IN " + ticket));
            EXPECT_EQ(one, Count("helvn_s_emailmsgid", "qid IN " + ticket));
            EXPECT_EQ(one, Count("helvn_s_queryevent", "eventcode = 100 AND qid IN " + ticket));
            break;
        }
        case Write::Chat: {
            // One ticket for the chat, linked to its session, or none yet.
            const std::string tickets =
                "aid IN (SELECT aid FROM helvn_s_asker WHERE loginemail = 'chat" + c.id + "@example.org')";
            EXPECT_EQ(one, Count("helvn_s_query", tickets));
            EXPECT_EQ(one, Count("helvn_s_chatsession", "vistoken = '" + c.token +
                                                            "' AND qid IN (SELECT qid FROM helvn_s_query WHERE " +
                                                            tickets + ")"));
            EXPECT_EQ(whole ? "0" : "1", Count("helvn_s_chatsession", "vistoken = '" + c.token + "' AND qid = 0"));
            break;
        }
        }
    }

    void KillAtEachStep()
    {
        std::vector<KillCase> cases = {
            {"merge-source", 1, Write::Merge, false},     {"merge-repoint", 1, Write::Merge, false},
            {"merge-subject", 1, Write::Merge, false},    {"merge-note", 1, Write::Merge, false},
            {"merge-event", 1, Write::Merge, false},      {"merge-commit", 1, Write::Merge, true},
            {"update-row", 1, Write::Status, false},      {"update-event", 1, Write::Status, false},
            {"update-commit", 1, Write::Status, true},    {"create-message", 1, Write::Split, false},
            {"create-event", 1, Write::Split, false},     {"split-record", 1, Write::Split, false},
            {"split-event", 1, Write::Split, false},      {"split-commit", 1, Write::Split, true},
            {"link-tag", 1, Write::Link, false},          {"link-member", 1, Write::Link, false},
            {"link-member", 2, Write::Link, false},       {"link-event", 1, Write::Link, false},
            {"link-commit", 1, Write::Link, true},        {"unlink-member", 1, Write::Unlink, false},
            {"unlink-event", 1, Write::Unlink, false},    {"unlink-commit", 1, Write::Unlink, true},
            {"approve-held", 1, Write::Approve, false},   {"create-message", 1, Write::Approve, false},
            {"approve-ticket", 1, Write::Approve, false}, {"approve-commit", 1, Write::Approve, true},
            {"create-message", 1, Write::Chat, false},    {"chat-ticket", 1, Write::Chat, false},
            {"chat-commit", 1, Write::Chat, true},
        };
        StartServer({}, {hvtest::PermissionSql(1, 1, 1, 0)}, [&] {
            int n = 0;
            for (KillCase& c : cases) Seed(&c, ++n);
            // Every event reaches a webhook (an address that answers nothing).
            Sql("INSERT INTO helvn_s_webhook (adddate, isnotactive, name, url, secret, eventmask, deptid) VALUES (1, "
                "0, 'Ops', 'http://127.0.0.1:9/hook', '', 127, 0)");
        });
        openStatus = StatusOf(cases[0].ticket);
        otherStatus =
            Db("SELECT MIN(statusid) FROM helvn_s_status WHERE isnotactive = 0 AND statusid <> " + openStatus);
        ASSERT_FALSE(otherStatus.empty());
        ASSERT_EQ(0, proc->Stop(SIGINT));

        for (KillCase& c : cases) {
            Run(c.point, c.pass);
            if (HasFatalFailure()) return;
            Reply r = Act(&c);
            // The write never answered: the process ended at the point.
            EXPECT_EQ(0, r.status) << c.point << "\n" << r.body.substr(0, 300);
            EXPECT_EQ(128 + SIGKILL, proc->Wait(120000)) << c.point << "\n" << hvtest::SlurpFile(proc->Output());
            ExpectState(c, c.committed, "after the kill");
        }

        // The next start leaves each as it was; what is not there is done
        // again in full, what is there is not done twice.
        Run();
        if (HasFatalFailure()) return;
        for (const KillCase& c : cases) ExpectState(c, c.committed, "after the next start");
        for (KillCase& c : cases) {
            if (c.write == Write::Split && c.committed) continue;  // a second split is a second ticket
            Reply r = Act(&c);
            const std::string expected = AgainAnswer(c);
            // A held mail that is a ticket already is gone from the queue: nothing said.
            EXPECT_TRUE(expected.empty() ? !Has(r.body, "ms-actbanner") : Has(r.body, expected))
                << c.point << "\n"
                << r.body.substr(0, 300);
            EXPECT_FALSE(Has(r.body, "could not be saved")) << c.point;
            ExpectState(c, true, "after doing it again");
        }
        EXPECT_EQ(0, proc->Stop(SIGINT));
    }

    std::string cookie, openStatus, otherStatus;
};

TEST_F(TicketChangeCrash, KilledAtEachStepOnSqlite)
{
    KillAtEachStep();
}

TEST_F(TicketChangeCrash, KilledAtEachStepOnMariaDb)
{
    if (!hvtest::MariaDbAvailable()) GTEST_SKIP() << "mariadbd absent";
    hvtest::MariaDbServer server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    mariadb = &server;
    KillAtEachStep();
    proc.reset();
    mariadb = nullptr;
}

// With the database server stopped, the ticket cannot be read: each page says
// that its work was not saved and to try again, and the ticket page and the
// requester's reply say that the database cannot be reached, not that the
// ticket or its number is wrong; once the server is back, the same requests
// go through.
TEST_F(TicketChangeCrash, StoppedDatabaseIsNotAMissingTicket)
{
    if (!hvtest::MariaDbAvailable()) GTEST_SKIP() << "mariadbd absent";
    hvtest::MariaDbServer server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    mariadb = &server;
    uint64_t qid = 0;
    StartServer({}, {}, [&] { qid = CreateTicket("Printer"); });
    cookie = CookieOf(SignIn("ann@x.org", "secret123"));
    ASSERT_NE("Cookie: helvn_ses=", cookie);
    openStatus = StatusOf(qid);
    otherStatus = Db("SELECT MIN(statusid) FROM helvn_s_status WHERE isnotactive = 0 AND statusid <> " + openStatus);
    const std::string q = Q(qid);
    struct Request {
        std::string page, form, failed, done;
    } requests[] = {
        {"39", "qid=" + q + "&isnote=1&body=Checked%20the%20printer",
         "OMREPLY-ERR\nThe reply could not be saved - please try again.", "Internal note added."},
        {"39", "qid=" + q + "&isnote=1&bodyhtml=%3Cp%3EChecked%20again%3C%2Fp%3E&bodyend=1",
         "OMREPLY-ERR\nThe reply could not be saved - please try again.", "Internal note added."},
        {"40", "qid=" + q + "&assignaction=claim",
         "OMASSIGN-ERR\nThe assignment could not be saved - please try again.", "Ticket assigned to you."},
        {"41", "qid=" + q + "&taction=status&tvalue=" + otherStatus,
         "OMACTION-ERR\nThe change could not be saved - please try again.", "Status updated."},
    };
    const std::string tag = Db("SELECT qtag FROM helvn_s_query WHERE qid = " + q);
    const std::string email =
        Db("SELECT a.loginemail FROM helvn_s_asker a JOIN helvn_s_query t ON t.aid = a.aid WHERE t.qid = " + q);
    ASSERT_FALSE(tag.empty());
    ASSERT_FALSE(email.empty());
    const std::string reply =
        "checkaction=reply&check_ticketnum=" + tag + "&check_email=" + email + "&replytext=Still%20broken";
    ASSERT_TRUE(server.StopServer());
    for (const Request& r : requests) EXPECT_EQ(r.failed, Post(r.page, r.form).body) << r.form;
    const std::string page = Send("/agent/38?qid=" + q, "", {cookie}).body;
    EXPECT_TRUE(Has(page, "The service cannot reach its database just now - please try again in a moment.")) << page;
    EXPECT_FALSE(Has(page, "Ticket not found.")) << page;
    const std::string asked = Send("/?oid=16", reply, {}, true).body;
    EXPECT_TRUE(Has(asked, "The service cannot reach its database just now, so your request could not be looked "
                           "up. Please try again in a moment."))
        << asked.substr(0, 2000);
    EXPECT_FALSE(Has(asked, "We couldn't find a request")) << asked.substr(0, 2000);
    const std::string looked =
        Send("/?oid=16", "checkaction=ticket&check_ticketnum=" + tag + "&check_email=" + email, {}, true).body;
    EXPECT_TRUE(Has(looked, "The service cannot reach its database just now")) << looked.substr(0, 2000);
    ASSERT_TRUE(server.StartServer(&error)) << error;
    // The service reopens its connection at the first statement after its
    // pause between attempts; a ticket that does not exist is then named so.
    const std::string gone = "OMACTION-ERR\nThis ticket no longer exists.";
    std::string answer;
    for (uint64_t until = hvtest::NowMs() + 120000; answer != gone && hvtest::NowMs() < until; usleep(200000))
        answer = Post("41", "qid=999999&taction=escalate").body;
    ASSERT_EQ(gone, answer);
    for (const Request& r : requests) {
        Reply done = Post(r.page, r.form);
        EXPECT_TRUE(Has(done.body, r.done)) << r.form << "\n" << done.body.substr(0, 300);
    }
    EXPECT_TRUE(Has(Send("/?oid=16", reply, {}, true).body, "Your reply was added to the request."));
    EXPECT_EQ(otherStatus, StatusOf(qid));
    EXPECT_EQ("1", Db("SELECT sid FROM helvn_s_query WHERE qid = " + q));
    EXPECT_EQ(0, proc->Stop(SIGINT));
    proc.reset();
    mariadb = nullptr;
}

// The same server's outages on the sanitizer build: error paths whose leaks
// and stale buffers AddressSanitizer sees.
class DatabaseOutage : public TicketChangeCrash {
protected:
    void SetUp() override
    {
        if (!hvtest::MariaDbAvailable()) GTEST_SKIP() << "mariadbd absent";
        std::string error;
        ASSERT_TRUE(server.Start(&error)) << error;
        mariadb = &server;
    }
    void TearDown() override
    {
        TicketChangeCrash::TearDown();
        proc.reset();
        mariadb = nullptr;
    }
    // Brings the stopped server back and waits for the service to reach it.
    void StartDatabaseAgain()
    {
        std::string error;
        ASSERT_TRUE(server.StartServer(&error)) << error;
        const std::string gone = "OMACTION-ERR\nThis ticket no longer exists.";
        std::string answer;
        for (uint64_t until = hvtest::NowMs() + 120000; answer != gone && hvtest::NowMs() < until; usleep(200000))
            answer = Post("41", "qid=999999&taction=escalate").body;
        ASSERT_EQ(gone, answer);
    }
    hvtest::MariaDbServer server;
};

// An approval held at each step of its transaction (the held row taken out,
// the ticket's first message written, the ticket made and the commit next)
// while the database goes away: what follows fails, the rollback or the
// commit and then the look at the held row too. The approval copies nothing
// into the queue and says that it could not be confirmed; the server's own
// rollback keeps the mail held, once, with its file; approved again once the
// server is back, it becomes one ticket.
TEST_F(DatabaseOutage, ApprovalThatCannotLookAgainLeavesTheMailHeldOnce)
{
    const std::string points = dir.Path() + "/points";
    ASSERT_EQ(0, mkdir(points.c_str(), 0700));
    std::vector<KillCase> cases = {{"approve-held", 1, Write::Approve, false},
                                   {"create-message", 1, Write::Approve, false},
                                   {"approve-ticket", 1, Write::Approve, false}};
    extraEnv = {"HV_TEST_POINT_DIR=" + points, "HV_TEST_HOLD_AT=approve-held,create-message,approve-ticket"};
    StartServer({}, {hvtest::PermissionSql(1, 1, 1, 0)}, [&] {
        int n = 0;
        for (KillCase& c : cases) Seed(&c, ++n);
    });
    cookie = CookieOf(SignIn("ann@x.org", "secret123"));
    ASSERT_NE("Cookie: helvn_ses=", cookie);

    for (KillCase& c : cases) {
        SCOPED_TRACE(c.point);
        // A point holds at the pass that makes its ".held": this case's point
        // is armed, the others that its approval passes are not.
        for (const KillCase& other : cases) {
            const std::string file = points + "/" + other.point;
            if (&other == &c) {
                unlink((file + ".held").c_str());
                unlink((file + ".go").c_str());
            } else {
                std::ofstream(file + ".held") << "";
            }
        }
        const std::string point = points + "/" + c.point;
        const size_t logFrom = Log().size();
        Reply answer;
        std::thread approval([&] { answer = Act(&c); });
        struct stat st;
        for (uint64_t until = hvtest::NowMs() + 300000;
             stat((point + ".held").c_str(), &st) != 0 && hvtest::NowMs() < until;)
            usleep(20000);
        bool held = stat((point + ".held").c_str(), &st) == 0;
        EXPECT_TRUE(held) << Log();
        if (held) {
            EXPECT_TRUE(server.StopServer());
        }
        std::ofstream(point + ".go") << "go";
        approval.join();
        ASSERT_TRUE(held);
        EXPECT_EQ(200, answer.status);
        EXPECT_TRUE(Has(answer.body, "The approval of that email could not be confirmed: the database did not answer. "
                                     "Look at the held list again - if the email is still there, approve it again."))
            << answer.body.substr(0, 3000);
        EXPECT_FALSE(Has(answer.body, "ask the sender to send it again")) << answer.body.substr(0, 3000);
        EXPECT_FALSE(Has(answer.body, "back in the queue")) << answer.body.substr(0, 3000);
        const std::string log = Log().substr(logFrom);
        EXPECT_TRUE(Has(log, "AUDIT mail approve: held mail " + c.id +
                                 (c.point == std::string("approve-ticket")
                                      ? ": the answer to storing its ticket was lost and the mail could not be read"
                                      : ": no ticket was created and the mail could not be read again - it is left "
                                        "as the database kept it")))
            << log;
        EXPECT_FALSE(Has(log, "the email is lost")) << log;

        StartDatabaseAgain();
        if (HasFatalFailure()) return;
        ExpectState(c, false, "after the outage");
        EXPECT_EQ("1", Count("helvn_s_heldmail", "subject = 'Held " + c.id + "'"));
    }
    for (KillCase& c : cases) {
        Reply again = Act(&c);
        EXPECT_TRUE(Has(again.body, "created from Mia Stone")) << again.body.substr(0, 3000);
        ExpectState(c, true, "approved after the outage");
        EXPECT_EQ("0", Count("helvn_s_heldmail", "subject = 'Held " + c.id + "'"));
    }
}

// The agent's full-text search for a word of an existing ticket while the
// database is stopped: the hit's ticket cannot be read, and the answer says
// the tickets could not be loaded and when to ask again, not that nothing
// matches; once the server is back, the ticket is found again.
TEST_F(DatabaseOutage, TicketSearchSaysTheTicketsCouldNotBeLoaded)
{
    uint64_t qid = 0;
    StartServer({}, {}, [&] { qid = CreateTicket("Printer", "The toner smudges every page"); });
    cookie = CookieOf(SignIn("ann@x.org", "secret123"));
    ASSERT_NE("Cookie: helvn_ses=", cookie);
    const std::string row = "<tr data-qid=\"" + Q(qid) + "\"";
    auto search = [&] { return Send("/agent/50?q=smudges", "", {cookie}); };
    Reply found;
    // The index is built from the database after the start.
    for (uint64_t until = hvtest::NowMs() + 300000; !Has(found.body, row) && hvtest::NowMs() < until; usleep(200000))
        found = search();
    ASSERT_TRUE(Has(found.body, row)) << found.body.substr(0, 2000);

    ASSERT_TRUE(server.StopServer());
    Reply failed = search();
    EXPECT_EQ(503, failed.status);
    EXPECT_EQ("5", failed.Header("Retry-After"));
    EXPECT_EQ("<tr><td colspan=\"7\" class=\"om-empty\">Could not load tickets.</td></tr>", failed.body);

    StartDatabaseAgain();
    if (HasFatalFailure()) return;
    Reply back = search();
    EXPECT_EQ(200, back.status);
    EXPECT_TRUE(Has(back.body, row)) << back.body.substr(0, 2000);
}

}  // namespace
