// A merge (with a new subject and a note) and a status change through the
// agent pages, with helvnd -console killed at each step of the write by its
// test build's kill points, on SQLite and on a private MariaDB: each is found
// whole with its event or not at all, before and after the next start, and
// one that is not there can be done again. And while the MariaDB server is
// stopped, a reply, an assignment and an action say that they could not be
// saved, not that the ticket is gone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "db/hv_support_store.h"
#include "tests/agent/hv_agent_server.h"
#include "tests/support/hv_ticket_input.h"

namespace {

bool Has(const std::string& body, const std::string& text)
{
    return body.find(text) != std::string::npos;
}

// One write stopped at one point: which tickets it works on and whether the
// point lies after the commit.
struct KillCase {
    const char* point;
    bool merge;  // else a status change
    bool committed;
    uint64_t ticket = 0, target = 0;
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
    uint64_t CreateTicket(const char* subject)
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
        uint64_t qid = connected ? store.CreateTicket(in.Get()) : 0;
        store.Close();
        EXPECT_NE(0u, qid);
        return qid;
    }
    // Starts helvnd over the seeded data folder (to die at point, when given)
    // and signs Ann in.
    void Run(const std::string& point = "")
    {
        logStart = access(proc->LogPath().c_str(), F_OK) == 0 ? hvtest::SlurpFile(proc->LogPath()).size() : 0;
        proc.reset(new hvtest::HelvndProcess(dir.Path()));
        if (!point.empty()) {
            proc->AddEnv("HV_TEST_KILL_AT=" + point);
            proc->AddEnv("HV_TEST_KILL_AFTER=1");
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
    std::string StatusOf(uint64_t qid) { return Db("SELECT statusid FROM helvn_s_query WHERE qid = " + Q(qid)); }
    static std::string Q(uint64_t qid) { return std::to_string(qid); }
    std::string Action(const KillCase& c)
    {
        return c.merge ? "qid=" + Q(c.ticket) + "&taction=merge&tvalue=" + Q(c.target) +
                             "&ttext1=Printer%20and%20toner&ttext2=Same%20printer%20as%20the%20other%20one"
                       : "qid=" + Q(c.ticket) + "&taction=status&tvalue=" + otherStatus;
    }
    // The write whole (with its note, event and webhook delivery) or not
    // there at all.
    void ExpectState(const KillCase& c, bool whole, const std::string& when)
    {
        SCOPED_TRACE(std::string(c.point) + " " + when);
        auto count = [&](const std::string& table, const std::string& where) {
            return Db("SELECT COUNT(*) FROM " + table + " WHERE " + where);
        };
        if (c.merge) {
            const std::string t = Q(c.target);
            EXPECT_EQ(whole ? t : "0", Db("SELECT mergedto FROM helvn_s_query WHERE qid = " + Q(c.ticket)));
            EXPECT_EQ(whole ? "Printer and toner" : "Printer",
                      Db("SELECT subject FROM helvn_s_query WHERE qid = " + t));
            EXPECT_EQ(whole ? "1" : "0",
                      count("helvn_s_message", "qid = " + t +
                                                   " AND msgtype = 300 AND textcontent = 'Same printer "
                                                   "as the other one'"));
            EXPECT_EQ(whole ? "1" : "0", count("helvn_s_queryevent", "qid = " + t + " AND eventcode = 710"));
            EXPECT_EQ("0", count("helvn_s_queryevent", "qid = " + Q(c.ticket) + " AND eventcode = 710"));
        } else {
            const std::string q = Q(c.ticket);
            EXPECT_EQ(whole ? otherStatus : openStatus, StatusOf(c.ticket));
            EXPECT_EQ(whole ? "1" : "0", count("helvn_s_queryevent", "qid = " + q + " AND eventcode = 400"));
            EXPECT_EQ(whole ? "1" : "0", count("helvn_s_webhookdelivery", "qid = " + q + " AND eventcode = 400"));
        }
    }

    void KillAtEachStep()
    {
        std::vector<KillCase> cases = {
            {"merge-source", true, false}, {"merge-repoint", true, false}, {"merge-subject", true, false},
            {"merge-note", true, false},   {"merge-event", true, false},   {"merge-commit", true, true},
            {"update-row", false, false},  {"update-event", false, false}, {"update-commit", false, true},
        };
        StartServer({}, {}, [&] {
            for (KillCase& c : cases) {
                c.ticket = CreateTicket("Printer");
                if (c.merge) c.target = CreateTicket("Printer");
            }
            // Every event reaches a webhook (an address that answers nothing).
            Sql("INSERT INTO helvn_s_webhook (adddate, isnotactive, name, url, secret, eventmask, deptid) VALUES (1, "
                "0, 'Ops', 'http://127.0.0.1:9/hook', '', 127, 0)");
        });
        openStatus = StatusOf(cases[0].ticket);
        otherStatus =
            Db("SELECT MIN(statusid) FROM helvn_s_status WHERE isnotactive = 0 AND statusid <> " + openStatus);
        ASSERT_FALSE(otherStatus.empty());
        ASSERT_EQ(0, proc->Stop(SIGINT));

        for (const KillCase& c : cases) {
            Run(c.point);
            if (HasFatalFailure()) return;
            Reply r = Post("41", Action(c));
            // The page never answered: the process ended at the point.
            EXPECT_EQ(0, r.status) << c.point << "\n" << r.body.substr(0, 300);
            EXPECT_EQ(128 + SIGKILL, proc->Wait(120000)) << c.point << "\n" << hvtest::SlurpFile(proc->Output());
            ExpectState(c, c.committed, "after the kill");
        }

        // The next start leaves each as it was; what is not there is done
        // again in full, what is there is not done twice.
        Run();
        if (HasFatalFailure()) return;
        for (const KillCase& c : cases) ExpectState(c, c.committed, "after the next start");
        for (const KillCase& c : cases) {
            Reply r = Post("41", Action(c));
            std::string expected = !c.committed ? (c.merge ? "Ticket merged." : "Status updated.")
                                   : c.merge    ? "OMACTION-ERR\nThis ticket was merged into another ticket."
                                                : "No change - already set.";
            EXPECT_TRUE(Has(r.body, expected)) << c.point << "\n" << r.body.substr(0, 300);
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

}  // namespace
