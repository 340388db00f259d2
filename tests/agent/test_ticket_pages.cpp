// The Tickets section, the ticket detail, attachment downloads and the Markdown
// preview end to end: helvnd -console on SQLite with seeded tickets, signed in
// as an agent, spoken to over HTTP with libcurl.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/agent/hv_agent_server.h"

namespace {

class TicketPages : public AgentServer {
protected:
    using Values = std::vector<std::pair<std::string, std::string>>;
    // Seeds a ticket with its requester (aid = qid + 100), opened by e-mail in
    // department 1 with priority 2 and status 1; more lists further columns.
    void AddTicket(uint64_t qid, const Values& more = {})
    {
        std::string id = std::to_string(qid), aid = std::to_string(qid + 100);
        Insert("helvn_s_asker", {{"aid", aid},
                                 {"firstname", "'Req" + id + "'"},
                                 {"lastname", "'Person'"},
                                 {"loginemail", "'req" + id + "@example.org'"}});
        Values v = {{"qid", id},
                    {"qtag", "'ABC-0000" + id + "-261213'"},
                    {"adddate", "1765000000"},
                    {"aid", aid},
                    {"subject", "'Subject " + id + "'"},
                    {"deptid", "1"},
                    {"priorityid", "2"},
                    {"statusid", "1"},
                    {"lastupdated", std::to_string(1765000000 + qid)},
                    {"updatertype", "1"},
                    {"updaterfirstname", "'Req" + id + "'"},
                    {"updaterlastname", "'Person'"},
                    {"updateremail", "'req" + id + "@example.org'"},
                    {"openchtype", "2"}};
        for (const auto& m : more) {
            bool replaced = false;
            for (auto& x : v)
                if (x.first == m.first) x.second = m.second, replaced = true;
            if (!replaced) v.push_back(m);
        }
        Insert("helvn_s_query", v);
    }
    std::string SignInAnn()
    {
        cookie = CookieOf(SignIn("ann@x.org", "secret123"));
        return cookie;
    }
    Reply Get(const std::string& path, std::vector<std::string> headers = {})
    {
        headers.push_back(cookie);
        return Send(path, "", headers);
    }
    Reply Post(const std::string& path, const std::string& body, std::vector<std::string> headers = {})
    {
        headers.push_back(cookie);
        return Send(path, body, headers, true);
    }
    // The first row whose data-qid is qid.
    static std::string RowOf(const std::string& body, uint64_t qid)
    {
        size_t at = body.find("<tr data-qid=\"" + std::to_string(qid) + "\"");
        if (at == std::string::npos) return "";
        return body.substr(at, body.find("</tr>", at) + 5 - at);
    }
    std::string cookie;
};

TEST_F(TicketPages, QueueRowsSignatureAndPolls)
{
    int64_t now = time(nullptr);
    auto due = [now](int64_t ahead) { return std::to_string(now + ahead); };
    const struct {
        uint64_t qid;
        int64_t ahead;
        const char* sla;
        const char* chip;
    } kCases[] = {
        // Half a minute of slack on each keeps the words while the server starts.
        {1, 90030, "ok", "<span class=\"om-dsla\">1d 1h</span>"},
        {2, 80030, "due", "<span class=\"om-dsla\">22h 13m</span>"},
        {3, -31, "breached", "<span class=\"om-dsla om-dsla--over\">1m over</span>"},
        {4, 50, "due", "<span class=\"om-dsla om-dsla--risk\">0m left</span>"},
        {5, 3630, "due", "<span class=\"om-dsla\">1h 00m</span>"},
    };
    StartServer({}, {}, [&] {
        for (const auto& c : kCases) {
            AddTicket(c.qid);
            Insert("helvn_s_slastate", {{"qid", std::to_string(c.qid)},
                                        {"firstrespdue", due(c.ahead)},
                                        {"resolvedue", due(c.ahead + 500000)}});
        }
        // A closed-after-abandonment ticket with a state row; a merged one.
        AddTicket(6, {{"statusid", "(SELECT statusid FROM helvn_s_status WHERE code = 850)"}, {"sid", "1"}});
        Insert("helvn_s_slastate", {{"qid", "6"}, {"firstrespdue", due(100)}});
        AddTicket(7, {{"mergedto", "1"}});
    });
    SignInAnn();

    Reply list = Get("/agent/33");
    ASSERT_EQ(200, list.status);
    EXPECT_EQ("text/html", list.Header("Content-Type"));
    EXPECT_EQ("no-cache, no-store, must-revalidate, private, max-age=0", list.Header("Cache-Control"));
    std::string sig = list.Header("X-Hv-List-Sig");
    EXPECT_TRUE(std::regex_match(sig, std::regex("7\\.1765000007\\.7\\.0\\.0\\.811c9dc5"))) << sig;
    int64_t serverNow = std::stoll(list.Header("X-Hv-Now"));
    EXPECT_LE(std::llabs(serverNow - (int64_t)time(nullptr)), 2);
    EXPECT_EQ("", RowOf(list.body, 7)) << "merged tickets are not listed";
    // Newest update first.
    EXPECT_LT(list.body.find("data-qid=\"6\""), list.body.find("data-qid=\"1\""));

    std::string row1 = RowOf(list.body, 1);
    std::regex keys("<tr data-qid=\"1\" data-qtag=\"ABC-00001-261213\" data-subject=\"Subject 1\" "
                    "data-bucket=\"open\" data-mine=\"0\" data-state=\"open\" data-assign=\"none\" data-dept=\"1\" "
                    "data-deptname=\"Default Dept\" data-pri=\"medium\" data-sla=\"ok\" data-sladue=\"\\d+\" "
                    "data-search=\"abc-00001-261213 subject 1 req1 person req1@example.org\">.*");
    EXPECT_TRUE(std::regex_match(row1, keys)) << row1;
    EXPECT_NE(std::string::npos, row1.find("<td>Req1 Person<div class=\"om-cell-sub\">req1@example.org</div></td>"));
    EXPECT_NE(std::string::npos, row1.find("<span class=\"om-pill om-pill--normal\">Medium</span>"));
    for (const auto& c : kCases) {
        std::string row = RowOf(list.body, c.qid);
        EXPECT_NE(std::string::npos, row.find(std::string("data-sla=\"") + c.sla + "\"")) << c.qid;
        EXPECT_NE(std::string::npos, row.find(c.chip)) << row;
    }
    std::string closed = RowOf(list.body, 6);
    EXPECT_NE(std::string::npos, closed.find("data-bucket=\"resolved\" data-mine=\"1\" data-state=\"closed\" "
                                             "data-assign=\"me\""));
    EXPECT_NE(std::string::npos, closed.find("data-sla=\"none\" data-sladue=\"0\""));
    EXPECT_NE(std::string::npos, closed.find("<span class=\"om-dsla\">&mdash;</span>"));
    EXPECT_NE(std::string::npos, closed.find("om-badge--success"));

    // The current signature: 204 with no body; a stale one: the whole list.
    Reply same = Get("/agent/33?sig=" + sig);
    EXPECT_EQ(204, same.status);
    EXPECT_EQ("0", same.Header("Content-Length"));
    EXPECT_EQ(sig, same.Header("X-Hv-List-Sig"));
    EXPECT_FALSE(same.Header("X-Hv-Now").empty());
    EXPECT_TRUE(same.body.empty());
    EXPECT_EQ(200, Get("/agent/33?sig=" + sig + "x").status);

    // An agent reply makes the agent the last updater; the requester cell keeps the requester.
    Sql("UPDATE helvn_s_query SET updatertype = 2, updaterfirstname = 'Ann', updaterlastname = 'Lee', "
        "updateremail = 'ann@x.org', lastupdated = lastupdated + 1 WHERE qid = 1");
    Insert("helvn_s_queryevent", {{"qid", "1"}, {"adddate", "1765000000"}, {"eventcode", "2"}});
    Reply after = Get("/agent/33?sig=" + sig);
    ASSERT_EQ(200, after.status);
    std::string sig2 = after.Header("X-Hv-List-Sig");
    EXPECT_NE(sig, sig2);
    EXPECT_NE(std::string::npos, RowOf(after.body, 1).find("<td>Req1 Person<div class=\"om-cell-sub\">"));
    EXPECT_EQ(std::string::npos, RowOf(after.body, 1).find("ann@x.org"));

    // A permission change (view only assigned tickets) changes the signature with no ticket change.
    EXPECT_EQ(0, proc->Stop(SIGINT));
    Insert("helvn_s_permissions",
           {{"permid", "9"}, {"sid", "1"}, {"deptid", "1"}, {"allowview", "1"}, {"viewonlyassigned", "1"}});
    Restart();
    SignInAnn();
    Reply restricted = Get("/agent/33?sig=" + sig2);
    ASSERT_EQ(200, restricted.status);
    EXPECT_NE(sig2, restricted.Header("X-Hv-List-Sig"));
    EXPECT_NE(sig2.substr(0, sig2.rfind('.')), "");
    EXPECT_EQ(sig2.substr(0, sig2.rfind('.')),
              restricted.Header("X-Hv-List-Sig").substr(0, restricted.Header("X-Hv-List-Sig").rfind('.')));
    EXPECT_NE(std::string::npos, restricted.body.find("data-qid=\"6\""));
    EXPECT_EQ(std::string::npos, restricted.body.find("data-qid=\"1\""));
}

TEST_F(TicketPages, SearchWithoutIndexAndExpiredSessions)
{
    StartServer({}, {}, [&] { AddTicket(1); });
    for (const char* page : {"/agent/33", "/agent/50"}) {
        Reply r = Send(page, "", {"X-Requested-With: x"});
        EXPECT_EQ(401, r.status) << page;
    }
    SignInAnn();
    Reply search = Get("/agent/50?q=printer");
    EXPECT_EQ(200, search.status);
    EXPECT_EQ("<tr><td colspan=\"7\" class=\"om-empty\">Full-text search is not available. Use the filter box to "
              "narrow the loaded ticket list.</td></tr>",
              search.body);
}

}  // namespace
