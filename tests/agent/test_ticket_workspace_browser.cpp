// The ticket list and ticket tabs of the agent workspace in a real browser:
// filters and sorts on the loaded list, merge with the side panel's button,
// link by dragging one tab onto another, tab refresh and close, and the
// composer's shortcut keys. helvnd -console on SQLite with seeded tickets;
// the walks are ticketwork.test.mjs, and the database shows what they did.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/agent/hv_agent_server.h"
#include "tests/support/hv_browser_script.h"

namespace {

class TicketWorkspace : public AgentServer {
protected:
    struct Ticket {
        int qid;
        const char* subject;
        int aid;
        const char* requester;
        int dept;
        int priorityCode;  // the priority's weight
        int statusCode;
        int sid;
        long long slaAhead;  // seconds from now; 0 = no SLA state
    };
    void Seed(int64_t now)
    {
        Sql("DELETE FROM helvn_s_aihook");
        Insert("helvn_s_dept", {{"deptid", "2"}, {"deptname", "'Billing'"}, {"displayorder", "2"}});
        // 1 and 2 share a requester (a merge needs that); every row differs in the keys the list filters on.
        const Ticket kTickets[] = {
            {1, "Printer jam", 201, "Rita", 1, 20, 100, 0, 0},
            {2, "Printer still jams", 201, "Rita", 1, 30, 100, 1, 90000},
            {3, "Billing question", 203, "Bob", 2, 10, 500, 2, 3600},
            {4, "Invoice copy", 204, "Cleo", 2, 40, 600, 0, 0},
            {5, "Old order", 205, "Dan", 1, 50, 800, 1, 0},
            {6, "Account locked", 206, "Eve", 1, 10, 100, 0, -120},
        };
        for (const Ticket& t : kTickets) {
            std::string id = std::to_string(t.qid), aid = std::to_string(t.aid);
            if (Value("SELECT COUNT(*) FROM helvn_s_asker WHERE aid = " + aid) == "0")
                Insert("helvn_s_asker", {{"aid", aid},
                                         {"firstname", std::string("'") + t.requester + "'"},
                                         {"lastname", "'Person'"},
                                         {"loginemail", std::string("'") + t.requester + "@example.org'"}});
            Insert("helvn_s_query",
                   {{"qid", id},
                    {"qtag", "'HV-" + id + "'"},
                    {"adddate", "1765000000"},
                    {"aid", aid},
                    {"subject", std::string("'") + t.subject + "'"},
                    {"deptid", std::to_string(t.dept)},
                    {"priorityid", "(SELECT priorityid FROM helvn_s_priority WHERE weight = " +
                                       std::to_string(t.priorityCode) + ")"},
                    {"statusid", "(SELECT statusid FROM helvn_s_status WHERE code = " +
                                     std::to_string(t.statusCode) + ")"},
                    {"sid", std::to_string(t.sid)},
                    {"lastupdated", std::to_string(1765000000 + t.qid)},
                    {"updatertype", "1"},
                    {"updaterfirstname", std::string("'") + t.requester + "'"},
                    {"updaterlastname", "'Person'"},
                    {"updateremail", std::string("'") + t.requester + "@example.org'"},
                    {"openchtype", "2"}});
            Insert("helvn_s_message", {{"qid", id},
                                       {"adddate", "1765000000"},
                                       {"msgtype", "100"},
                                       {"firstname", std::string("'") + t.requester + "'"},
                                       {"lastname", "'Person'"},
                                       {"chtype", "2"},
                                       {"format", "1"},
                                       {"content", std::string("'About ") + t.subject + "'"},
                                       {"textcontent", std::string("'About ") + t.subject + "'"}});
            if (t.slaAhead != 0) {
                // A breach already stamped leaves the SLA worker nothing to redo on the row.
                std::string due = std::to_string(now + t.slaAhead);
                Insert("helvn_s_slastate", {{"qid", id},
                                            {"prioweight", std::to_string(t.priorityCode)},
                                            {"firstrespdue", due},
                                            {"firstrespbreach", due},
                                            {"resolvedue", std::to_string(now + t.slaAhead + 500000)}});
            }
        }
    }
};

TEST_F(TicketWorkspace, BrowserFiltersSortsMergesLinksAndFormats)
{
    struct stat st;
    if (hvtest::BrowserScriptFolder().empty())
        GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
    // The due times are set while the server is stopped; a day of slack keeps each row's SLA key.
    StartServer({}, {}, [&] { Seed(time(nullptr)); });
    std::string url = "HV_AGENT_URL=http://127.0.0.1:" + std::to_string(port);
    std::string out = dir.Path() + "/node.txt";
    EXPECT_EQ("", hvtest::RunBrowserScript("ticketwork.test.mjs", {url, "TZ=UTC"}, dir.Path(), out));

    // The merge: 1 folded into 2, which took the subject and the note.
    EXPECT_EQ("2", Value("SELECT mergedto FROM helvn_s_query WHERE qid = 1"));
    EXPECT_EQ("0", Value("SELECT mergedto FROM helvn_s_query WHERE qid = 2"));
    EXPECT_EQ("Printer jams (merged)", Value("SELECT subject FROM helvn_s_query WHERE qid = 2"));
    EXPECT_EQ("1", Value("SELECT COUNT(*) FROM helvn_s_message WHERE qid = 2 AND msgtype = 300 AND "
                         "textcontent = 'Same printer as HV-1.'"));
    // The drag: 3 and 4 under one tag of the typed name.
    EXPECT_EQ("Billing pair", Value("SELECT linktag FROM helvn_s_linktag"));
    EXPECT_EQ("3,4", Value("SELECT GROUP_CONCAT(qid) FROM (SELECT qid FROM helvn_s_query_linktag ORDER BY qid)"));
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("AUDIT ticket merge by ann@x.org: merged a ticket into another ticket"));
    EXPECT_NE(std::string::npos, log.find("AUDIT ticket link by ann@x.org: linked tickets under a shared tag"));

    std::string shots = hvtest::ScreenshotFolder();
    for (const char* shot : {"ticketwork-list-filtered.png", "ticketwork-merged.png", "ticketwork-linked.png",
                             "ticketwork-tabs.png", "ticketwork-keys.png"})
        EXPECT_EQ(0, stat((shots + "/" + shot).c_str(), &st)) << shot;
}

}  // namespace
