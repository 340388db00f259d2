// The Tickets section, the ticket detail, attachment downloads and the Markdown
// preview end to end: helvnd -console on SQLite with seeded tickets, signed in
// as an agent, spoken to over HTTP with libcurl.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "db/hv_support_store.h"
#include "tests/agent/hv_agent_server.h"
#include "tests/support/hv_browser_script.h"
#include "web/hv_download_names.h"

namespace {

// Whether an answer must and must not hold.
bool Has(const std::string& body, const std::string& text)
{
    // An empty text is found in every body, so a check is only worth something with a marker that
    // is not empty.
    return body.find(text) != std::string::npos;
}

// Fixture for the tests below. The Add helpers write rows straight into the database, mostly from
// the seeding callback given to StartServer, before the first request is sent. SignInAnn then
// stores the session cookie that Get and Post attach to each request. A test that restarts the
// server signs in again before it goes on, and a test that wants an anonymous request calls Send
// directly.
class TicketPages : public AgentServer {
protected:
    using Values = std::vector<std::pair<std::string, std::string>>;
    // Seeds a ticket with its requester (aid = qid + 100), opened by e-mail in
    // department 1 with priority 2 and status 1; more lists further columns.
    void AddTicket(uint64_t qid, const Values& more = {})
    {
        // The requester's id is derived from the ticket's, so each ticket gets a requester of its
        // own and both can be told apart in the output: ticket 3 belongs to requester 103, named
        // Req3.
        std::string id = std::to_string(qid), aid = std::to_string(qid + 100);
        // Values are SQL text, not data. Strings carry their own quotes, numbers stand bare, and a
        // caller may pass a subquery such as the status lookups used below.
        Insert("helvn_s_asker", {{"aid", aid},
                                 {"firstname", "'Req" + id + "'"},
                                 {"lastname", "'Person'"},
                                 {"loginemail", "'req" + id + "@example.org'"}});
        // The defaults a test can override. The update time grows with qid, so a ticket with a
        // higher number counts as updated later unless a test sets lastupdated itself. With a
        // one-digit id the tag reads ABC-00001-261213, which the list test compares literally.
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
        // A column already among the defaults gets its value replaced, and another one is
        // appended. Appending without the search would name a column such as statusid twice in one
        // INSERT.
        for (const auto& m : more) {
            bool replaced = false;
            for (auto& x : v)
                if (x.first == m.first) x.second = m.second, replaced = true;
            if (!replaced) v.push_back(m);
        }
        Insert("helvn_s_query", v);
    }
    // Seeds a message (author names from the role) and answers its id.
    uint64_t AddMessage(uint64_t qid, int msgtype, int format, const std::string& content,
                        const std::string& text = "plain text", int attachcount = 0)
    {
        // The counter is static, so ids keep rising across the tests of one process and the first
        // message is 1001. Tests therefore use the returned id and never a fixed one.
        static uint64_t next = 1000;
        uint64_t mid = ++next;
        // The message time follows the id, so messages are dated in the order they were added.
        // Type 100 is written by the requester, and the others carry the agent's name Ann Lee.
        // attachcount is only the number claimed: it stores no file, and a caller has to add the
        // files with AddAttachment.
        Insert("helvn_s_message", {{"mid", std::to_string(mid)},
                                   {"qid", std::to_string(qid)},
                                   {"adddate", std::to_string(1765000000 + mid)},
                                   {"msgtype", std::to_string(msgtype)},
                                   {"firstname", msgtype == 100 ? "'Req'" : "'Ann'"},
                                   {"lastname", msgtype == 100 ? "'Person'" : "'Lee'"},
                                   {"email", "'someone@example.org'"},
                                   {"chtype", "2"},
                                   {"format", std::to_string(format)},
                                   {"content", Quote(content)},
                                   {"textcontent", Quote(text)},
                                   {"attachcount", std::to_string(attachcount)}});
        return mid;
    }
    // Stores one attachment through the store (blocks and all) while the server is stopped.
    uint64_t AddAttachment(uint64_t mid, uint64_t qid, const std::string& name, const std::string& type,
                           const std::string& bytes, const std::string& cid = "", int role = 0)
    {
        // This opens a second connection to the server's database file, using the product's own
        // store code, so the content is laid out the way the download page reads it.
        SupportStore store;
        store.Open(1);
        // EXPECT is used here and below because the ASSERT macros return without a value, which
        // does not compile in a function that returns an id.
        EXPECT_EQ(0, store.connection->Connect(DbPath().c_str()));
        AttachmentPartList parts;
        AttachmentPartNode* part = AppendAttachmentPart(&parts);
        // Each field is assigned with its length, so file content with NUL bytes, such as the GIF
        // used further down, arrives whole.
        part->filename.Assign(name.data(), (int32_t)name.size());
        part->contenttype.Assign(type.data(), (int32_t)type.size());
        part->content.Assign(bytes.data(), (int32_t)bytes.size());
        part->contentid.Assign(cid.data(), (int32_t)cid.size());
        part->role = role;
        uint64_t id = 0;
        // One part was handed in, so the store has to report 1. The new id comes back through the
        // last argument and stays 0 if nothing was written.
        EXPECT_EQ(1, store.StoreMessageAttachments(mid, qid, 1765000000, &parts, &id));
        FreeAttachmentPartList(&parts);
        store.Close();
        return id;
    }
    // Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'. Without
    // this, a message body with an apostrophe would end the literal early and break the INSERT.
    static std::string Quote(const std::string& text)
    {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }
    std::string SignInAnn()
    {
        // The cookie is kept in the fixture and replaces the one before it, so from here on Get
        // and Post act as Ann.
        cookie = CookieOf(SignIn("ann@x.org", "secret123"));
        return cookie;
    }
    Reply Get(const std::string& path, std::vector<std::string> headers = {})
    {
        // The cookie joins the caller's headers as a complete header line. The vector is a copy,
        // so the caller's list does not grow.
        headers.push_back(cookie);
        return Send(path, "", headers);
    }
    Reply Post(const std::string& path, const std::string& body, std::vector<std::string> headers = {})
    {
        headers.push_back(cookie);
        // The last argument asks for a POST even when the body is empty, which the download test
        // needs for its POST case.
        return Send(path, body, headers, true);
    }
    // The first row whose data-qid is qid.
    static std::string RowOf(const std::string& body, uint64_t qid)
    {
        // The closing quote is part of the search text, so ticket 1 does not match a row of ticket
        // 10. A ticket that is not listed gives an empty string, which tests use to check for
        // absence.
        size_t at = body.find("<tr data-qid=\"" + std::to_string(qid) + "\"");
        if (at == std::string::npos) return "";
        // The 5 is the length of the closing row tag, so the returned text includes it.
        return body.substr(at, body.find("</tr>", at) + 5 - at);
    }
    std::string cookie;
};

TEST_F(TicketPages, QueueRowsSignatureAndPolls)
{
    int64_t now = time(nullptr);
    // The lambda reads now by reference, so setting now again later moves all due times computed
    // after that.
    auto due = [&now](int64_t ahead) { return std::to_string(now + ahead); };
    // data-sla and the chip have different limits. Ticket 5 is 3630 seconds ahead: already "due"
    // in the attribute, but still a plain chip because more than an hour is left. 90030 is one
    // day, one hour and 30 seconds, and 80030 is 22 hours, 13 minutes and 50 seconds. Ticket 3 is
    // 31 seconds late and shows the minimum of 1m.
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
            // The ticket's own priority weight and a breach already stamped
            // leave the SLA worker nothing to redo on these rows.
            Insert("helvn_s_slastate", {{"qid", std::to_string(c.qid)},
                                        {"prioweight", "(SELECT weight FROM helvn_s_priority WHERE priorityid = 2)"},
                                        {"firstrespdue", due(c.ahead)},
                                        {"firstrespbreach", due(c.ahead)},
                                        {"resolvedue", due(c.ahead + 500000)}});
        }
        // A closed-after-abandonment ticket with a state row; a merged one.
        AddTicket(6, {{"statusid", "(SELECT statusid FROM helvn_s_status WHERE code = 850)"}, {"sid", "1"}});
        // This due time lies only 100 seconds ahead, so it would show as a risk if the ticket were
        // open. The row checks further down expect no SLA for it at all.
        Insert("helvn_s_slastate", {{"qid", "6"}, {"firstrespdue", due(100)}});
        // Ticket 7 has the newest update time but points to ticket 1, so it must count in the
        // signature and still be missing from the rows.
        AddTicket(7, {{"mergedto", "1"}});
    });
    SignInAnn();
    // The due times again, from a clock read just before the list is asked
    // for: a slow start must not eat the half minute of slack.
    now = time(nullptr);
    // The resolution is kept 500000 seconds after the first response, so the first response stays
    // the earliest due time and decides the chip.
    for (const auto& c : kCases)
        Sql("UPDATE helvn_s_slastate SET firstrespdue = " + due(c.ahead) + ", firstrespbreach = " + due(c.ahead) +
            ", resolvedue = " + due(c.ahead + 500000) + " WHERE qid = " + std::to_string(c.qid));

    Reply list = Get("/agent/33");
    ASSERT_EQ(200, list.status);
    EXPECT_EQ("text/html", list.Header("Content-Type"));
    EXPECT_EQ("no-cache, no-store, must-revalidate, private, max-age=0", list.Header("Cache-Control"));
    std::string sig = list.Header("X-Hv-List-Sig");
    // The second field is 1765000000 + 7, the update time of the merged ticket 7, so the signature
    // covers tickets that the list leaves out. The last field is the permission hash, here for an
    // agent without permission rows.
    EXPECT_TRUE(std::regex_match(sig, std::regex("7\\.1765000007\\.7\\.0\\.0\\.811c9dc5"))) << sig;
    // The server sends its own clock with the list. Two seconds of difference in either direction
    // are allowed for the time between the two readings.
    int64_t serverNow = std::stoll(list.Header("X-Hv-Now"));
    EXPECT_LE(std::llabs(serverNow - (int64_t)time(nullptr)), 2);
    EXPECT_EQ("", RowOf(list.body, 7)) << "merged tickets are not listed";
    // Newest update first.
    EXPECT_LT(list.body.find("data-qid=\"6\""), list.body.find("data-qid=\"1\""));

    std::string row1 = RowOf(list.body, 1);
    // The due time is matched as digits because it depends on the clock. data-search is the
    // lower-cased join of tag, subject, requester name and address. The final ".*" does not match
    // a line break, so the row must also stay on a single line.
    std::regex keys("<tr data-qid=\"1\" data-qtag=\"ABC-00001-261213\" data-subject=\"Subject 1\" "
                    "data-bucket=\"open\" data-mine=\"0\" data-state=\"open\" data-assign=\"none\" data-dept=\"1\" "
                    "data-deptname=\"Default Dept\" data-pri=\"medium\" data-sla=\"ok\" data-sladue=\"\\d+\" "
                    "data-search=\"abc-00001-261213 subject 1 req1 person req1@example.org\">.*");
    EXPECT_TRUE(std::regex_match(row1, keys)) << row1;
    EXPECT_NE(std::string::npos, row1.find("<td>Req1 Person<div class=\"om-cell-sub\">req1@example.org</div></td>"));
    EXPECT_NE(std::string::npos, row1.find("<span class=\"om-pill om-pill--normal\">Medium</span>"));
    // The same table that seeded the due times now checks both forms of the SLA state in each row,
    // the attribute and the visible chip.
    for (const auto& c : kCases) {
        std::string row = RowOf(list.body, c.qid);
        EXPECT_NE(std::string::npos, row.find(std::string("data-sla=\"") + c.sla + "\"")) << c.qid;
        EXPECT_NE(std::string::npos, row.find(c.chip)) << row;
    }
    // Ticket 6 was seeded with sid 1, which is Ann, so it is hers and assigned to "me". Being
    // closed, it reports no SLA although its state row has a due time.
    std::string closed = RowOf(list.body, 6);
    EXPECT_NE(std::string::npos, closed.find("data-bucket=\"resolved\" data-mine=\"1\" data-state=\"closed\" "
                                             "data-assign=\"me\""));
    EXPECT_NE(std::string::npos, closed.find("data-sla=\"none\" data-sladue=\"0\""));
    EXPECT_NE(std::string::npos, closed.find("<span class=\"om-dsla\">&mdash;</span>"));
    EXPECT_NE(std::string::npos, closed.find("om-badge--success"));

    // The current signature: 204 with no body; a stale one: the whole list.
    Reply same = Get("/agent/33?sig=" + sig);
    EXPECT_EQ(204, same.status);
    // A page that polls still gets the signature and the server time in the headers of an empty
    // answer, so it needs no second request for them.
    EXPECT_EQ("0", same.Header("Content-Length"));
    EXPECT_EQ(sig, same.Header("X-Hv-List-Sig"));
    EXPECT_FALSE(same.Header("X-Hv-Now").empty());
    EXPECT_TRUE(same.body.empty());
    // One character added to a valid signature makes it stale, so the comparison covers the whole
    // text and not just its start.
    EXPECT_EQ(200, Get("/agent/33?sig=" + sig + "x").status);

    // An agent reply makes the agent the last updater; the requester cell keeps the requester.
    Sql("UPDATE helvn_s_query SET updatertype = 2, updaterfirstname = 'Ann', updaterlastname = 'Lee', "
        "updateremail = 'ann@x.org', lastupdated = lastupdated + 1 WHERE qid = 1");
    Insert("helvn_s_queryevent", {{"qid", "1"}, {"adddate", "1765000000"}, {"eventcode", "2"}});
    // The old signature is sent on purpose. The update raised lastupdated of ticket 1, so the
    // server has to answer with the full list and a new signature.
    Reply after = Get("/agent/33?sig=" + sig);
    ASSERT_EQ(200, after.status);
    std::string sig2 = after.Header("X-Hv-List-Sig");
    EXPECT_NE(sig, sig2);
    EXPECT_NE(std::string::npos, RowOf(after.body, 1).find("<td>Req1 Person<div class=\"om-cell-sub\">"));
    // The agent's address is now in the ticket's updater columns. If the row were built from those
    // columns, it would show up here, in the cell or in the search text.
    EXPECT_EQ(std::string::npos, RowOf(after.body, 1).find("ann@x.org"));

    // A permission change (view only assigned tickets) changes the signature with no ticket change.
    EXPECT_EQ(0, proc->Stop(SIGINT));
    // Without rows Ann could see everything. This first row limits her to department 1, and there
    // to tickets assigned to her, which leaves only ticket 6.
    Insert("helvn_s_permissions",
           {{"permid", "9"}, {"sid", "1"}, {"deptid", "1"}, {"allowview", "1"}, {"viewonlyassigned", "1"}});
    Restart();
    SignInAnn();
    // The last signature from before the restart is sent. If permissions were not part of it, the
    // server could answer 204 and the page would keep showing tickets Ann may no longer see.
    Reply restricted = Get("/agent/33?sig=" + sig2);
    ASSERT_EQ(200, restricted.status);
    EXPECT_NE(sig2, restricted.Header("X-Hv-List-Sig"));
    // The ticket summary (the first four fields) is unchanged; the SLA worker, now running, may have moved
    // its run-state field between the two answers, and the permission hash (the last field) did change.
    auto summaryOf = [](const std::string& s) {
        // Finds the fourth dot and returns what stands before it: 7.1765000007.7.0.0.811c9dc5
        // gives 7.1765000007.7.0. With fewer dots the loop ends early and the whole text comes
        // back.
        size_t at = 0;
        for (int i = 0; i < 4 && at != std::string::npos; i++) at = s.find('.', at + 1);
        return s.substr(0, at);
    };
    // Two missing headers would also compare equal, as empty strings, so this check has to come
    // first.
    EXPECT_NE(summaryOf(sig2), "");
    EXPECT_EQ(summaryOf(sig2), summaryOf(restricted.Header("X-Hv-List-Sig")));
    // rfind takes the text from the last dot on, which is the permission hash by itself.
    EXPECT_NE(sig2.substr(sig2.rfind('.')),
              restricted.Header("X-Hv-List-Sig").substr(restricted.Header("X-Hv-List-Sig").rfind('.')));
    // Ticket 6 belongs to Ann and stays, and ticket 1 has no owner and disappears.
    EXPECT_NE(std::string::npos, restricted.body.find("data-qid=\"6\""));
    EXPECT_EQ(std::string::npos, restricted.body.find("data-qid=\"1\""));
}

TEST_F(TicketPages, SearchRowsAndTheIndexOffOrRebuilding)
{
    // Ticket 2 is merged into ticket 3 and both mention the printer, so one query finds the same
    // conversation twice.
    StartServer({}, {}, [&] {
        AddTicket(1);
        AddTicket(2, {{"subject", "'Printer jams again'"}, {"mergedto", "3"}});
        AddTicket(3, {{"subject", "'Printer jams'"}});
        AddTicket(4, {{"subject", "'Printer of billing'"}, {"deptid", "9"}});
        AddMessage(2, 100, 1, "", "the printer jams on page two");
        AddMessage(3, 100, 1, "", "the printer jams every morning");
        AddMessage(4, 100, 1, "", "the printer jams too");
    });
    // No cookie is sent here, because Send is called directly. With the X-Requested-With header
    // both the list and the search must refuse with 401 before anyone has signed in.
    for (const char* page : {"/agent/33", "/agent/50"}) {
        Reply r = Send(page, "", {"X-Requested-With: x"});
        EXPECT_EQ(401, r.status) << page;
    }
    SignInAnn();
    // Right after the start the indexer may still be building the ticket index
    // (the notice), or, when the first start built it empty, catching up with
    // the messages written since (no match yet).
    const std::string rebuilding = "<tr><td colspan=\"7\" class=\"om-empty\">The search index is being rebuilt. Try "
                                   "again in a few minutes, or use the filter box to narrow the loaded ticket list."
                                   "</td></tr>";
    const std::string noMatch = "<tr><td colspan=\"7\" class=\"om-empty\">No tickets match your search.</td></tr>";
    Reply early = Get("/agent/50?q=printer");
    EXPECT_EQ(200, early.status);
    // This first search runs against the indexer, so three outcomes are accepted: rows, the
    // rebuilding notice or the no-match line. Without rows, the body must be exactly one of the
    // two texts.
    if (!Has(early.body, "data-qid")) {
        EXPECT_TRUE(early.body == rebuilding || early.body == noMatch) << early.body;
    }
    // Once the seeded messages are in, both hits stand for ticket 3 (2 was
    // merged into it), listed once.
    uint64_t end = hvtest::NowMs() + 300000;
    auto indexed = [&] {
        // Both texts are searched from logStart on, so lines before that offset do not end the
        // wait too early. Either one is enough: which appears depends on whether the index was
        // built with the messages or filled afterwards.
        std::string log = hvtest::SlurpFile(proc->LogPath());
        return log.find("Search: built ticket index with ", logStart) != std::string::npos ||
               log.find("Search: the ticket index caught up with ", logStart) != std::string::npos;
    };
    while (!indexed() && hvtest::NowMs() < end) usleep(50000);
    ASSERT_TRUE(indexed()) << hvtest::SlurpFile(proc->LogPath()).substr(logStart);
    Reply search = Get("/agent/50?q=printer");
    EXPECT_EQ(200, search.status);
    EXPECT_TRUE(Has(search.body, "<tr data-qid=\"3\"")) << search.body;
    EXPECT_FALSE(Has(search.body, "<tr data-qid=\"2\""));
    // The first and the last position are the same only if the row occurs once, so this catches
    // the merged ticket adding a second copy of ticket 3.
    EXPECT_EQ(search.body.find("<tr data-qid=\"3\""), search.body.rfind("<tr data-qid=\"3\""));
    EXPECT_TRUE(Has(search.body, "req3 person req3@example.org"));

    // Another process holding the search lock keeps search off in this one.
    EXPECT_EQ(0, proc->Stop(SIGINT));
    int fd = open((proc->Data() + "/hvsearch.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
    // The restart happens while fd holds the lock, so the new server finds it taken. The lock
    // lasts until the descriptor is closed, which is why close comes after the search.
    Restart();
    SignInAnn();
    EXPECT_EQ("<tr><td colspan=\"7\" class=\"om-empty\">Full-text search is not available. Use the filter box to "
              "narrow the loaded ticket list.</td></tr>",
              Get("/agent/50?q=printer").body);
    close(fd);
}

std::string FormEncode(const std::string& text)
{
    // Escaping keeps characters such as & and = in the markup from being read as field separators
    // of the form. The length is passed along, and curl owns the result, so it is copied and then
    // given back with curl_free.
    char* e = curl_easy_escape(nullptr, text.data(), (int)text.size());
    std::string out = e;
    curl_free(e);
    return out;
}

TEST_F(TicketPages, MarkdownPreview)
{
    StartServer();
    // Sent without a cookie, before Ann signs in, so the preview must refuse it.
    EXPECT_EQ(401, Send("/agent/47", "body=x").status);
    SignInAnn();
    // A GET carries no form, and the answer is a short message in the same markup as the other
    // notices.
    EXPECT_EQ("<p class=\"om-muted\">Invalid request.</p>", Get("/agent/47").body);
    // The limits are tested on both sides or one byte above: 65536 bytes of Markdown pass and
    // 65537 do not, and 262145 bytes of HTML are too many. Only the value 1 turns astext on, so
    // "true" still gives HTML. When asmd and astext are both set, asmd wins and bold text keeps
    // its stars. The last case has HTML well below its limit, but the 70000 letters it converts to
    // are more than the Markdown limit, so it is refused as well.
    const struct {
        std::string form;
        long status;
        std::string type;
        std::string body;
    } kCases[] = {
        {"body=", 200, "text/html", "<p class=\"om-muted\">Nothing to preview yet.</p>"},
        {"body=" + FormEncode("**hi** [x](javascript:alert(1))"), 200, "text/html",
         "<p><strong>hi</strong> [x](javascript:alert(1))</p>"},
        {"body=" + std::string(65536, 'a'), 200, "text/html", "<p>" + std::string(65536, 'a') + "</p>"},
        {"body=" + std::string(65537, 'a'), 413, "text/html", "<p class=\"om-muted\">Too long to convert.</p>"},
        {"bodyhtml=" + FormEncode("<p onclick=\"x()\">Hi <script>alert(1)</script></p>"), 200, "text/html",
         "<p>Hi </p>"},
        {"astext=1&bodyhtml=" + FormEncode("<p>Hi <b>there</b></p>"), 200, "text/plain; charset=utf-8", "Hi there"},
        {"astext=true&bodyhtml=" + FormEncode("<p>x</p>"), 200, "text/html", "<p>x</p>"},
        {"bodyhtml=" + std::string(262145, 'a'), 413, "text/html", "<p class=\"om-muted\">Too long to convert.</p>"},
        {"asmd=1&astext=1&bodyhtml=" + FormEncode("<p>Hi <b>there</b></p>"), 200, "text/plain; charset=utf-8",
         "Hi **there**"},
        {"asmd=1&bodyhtml=" + FormEncode("<p>&nbsp; </p>"), 200, "text/plain; charset=utf-8", ""},
        {"asmd=1&bodyhtml=", 200, "text/plain; charset=utf-8", ""},
        {"asmd=1&bodyhtml=" + std::string(262145, 'a'), 413, "text/html",
         "OMMD-ERR\nThe reply is too long to switch formatting - shorten it first."},
        {"asmd=1&bodyhtml=" + FormEncode("<p>" + std::string(70000, 'a') + "</p>"), 413, "text/html",
         "OMMD-ERR\nThe reply is too long to switch formatting - shorten it first."},
    };
    for (const auto& c : kCases) {
        Reply r = Post("/agent/47", c.form);
        // Only the first 60 characters name the case in a failure, since some forms are hundreds
        // of thousands of bytes long.
        std::string shown = c.form.substr(0, 60);
        EXPECT_EQ(c.status, r.status) << shown;
        EXPECT_EQ(c.type, r.Header("Content-Type")) << shown;
        EXPECT_EQ(c.body, r.body) << shown;
    }
}

TEST_F(TicketPages, TicketDetail)
{
    // The ids exist only once the seeding callback has run. It captures these variables by
    // reference and fills them for the checks below.
    uint64_t picture = 0, notes = 0, source = 0, mailPic = 0;
    StartServer({}, {}, [&] {
        // A second department, so that a ticket can lie outside the rights given to Pat.
        Insert("helvn_s_dept", {{"deptid", "2"}, {"deptname", "'Billing'"}, {"displayorder", "2"}});
        Insert("helvn_s_solver", {{"sid", "4"},
                                  {"firstname", "'Pat'"},
                                  {"lastname", "'Doe'"},
                                  {"loginemail", "'pat@x.org'"},
                                  {"password", "'" + StoredPassword("secret123") + "'"},
                                  {"displayorder", "4"}});
        // Pat sees department 1 only, and may transfer, set priorities and link there.
        Insert("helvn_s_permissions", {{"permid", "1"},
                                       {"sid", "4"},
                                       {"deptid", "1"},
                                       {"allowview", "1"},
                                       {"changedept", "1"},
                                       {"changepriority", "1"},
                                       {"dolink", "1"}});
        // Department 1 can receive mail but its sending is switched off.
        Sql("UPDATE helvn_s_channel_email SET issend = 0, sendaddr = 'smtp.example.org', sendemail = "
            "'help@example.org' WHERE deptid = 1");
        AddTicket(1);
        AddTicket(2, {{"statusid", "(SELECT statusid FROM helvn_s_status WHERE code = 500)"}});
        // Ticket 3 is in department 2, where Pat has no rights, and ticket 6 is merged into it.
        // Together they test what the page reveals about a ticket the agent may not see.
        AddTicket(3, {{"deptid", "2"}});
        AddTicket(5, {{"mergedto", "1"}});
        AddTicket(6, {{"mergedto", "3"}});
        // The claimed count of 2 equals the files stored in the next two lines. The body refers to
        // the picture by the same content id that is stored with it, and that is how the page can
        // put it in place.
        uint64_t rich = AddMessage(1, 200, 4, "<p>See <img src=\"cid:hvm.pic1@helvane\"> here</p>", "See", 2);
        picture = AddAttachment(rich, 1, "image1.png", "image/png", "PNG", "hvm.pic1@helvane");
        notes = AddAttachment(rich, 1, "notes.txt", "text/plain", "notes");
        uint64_t mail = AddMessage(1, 100, 5, "<p>Mail <img src=\"cid:logo@sender\"></p>", "Mail text", 2);
        mailPic = AddAttachment(mail, 1, "logo.png", "image/png", "LOGO", "logo@sender");
        // Role 1 is the only difference in kind from an ordinary text file, and it is what gives
        // the link its "Original email" label further down.
        source = AddAttachment(mail, 1, "original.TXT", "text/plain", "raw mail", "", 1);
        // This message and the next have the same format but different authors. The requester's
        // HTML must end up escaped inside a frame, while the agent's is cleaned and shown directly
        // in the page.
        AddMessage(1, 100, 2, "<p>Hi<script>alert(1)</script><img src=x onerror=\"alert(2)\"></p>", "Hi");
        AddMessage(1, 200, 2, "<p>Agent <b>bold</b><script>alert(3)</script></p>", "Agent bold");
        // Claims three files and stores none, which is what leads to the notice about lost files.
        AddMessage(1, 300, 1, "", "a <note> & more", 3);
    });
    SignInAnn();
    // A missing, non-numeric, unknown or half-numeric id gets the same answer. "1x" matters most:
    // reading only its leading digit would open ticket 1.
    for (const char* path : {"/agent/38", "/agent/38?qid=abc", "/agent/38?qid=999", "/agent/38?qid=1x"})
        EXPECT_EQ("<div class=\"om-empty\">Ticket not found.</div>", Get(path).body) << path;

    std::string page = Get("/agent/38?qid=1").body;
    ASSERT_TRUE(Has(page, "<div class=\"om-detail\">")) << page.substr(0, 300);
    // Rich body with its picture inline from page 57; only the other file is listed.
    EXPECT_TRUE(Has(page, "src=\"/agent/57?qid=1&amp;attid=" + std::to_string(picture) + "\""));
    // The message has two stored files, but the picture already appears in the text, so only
    // notes.txt is counted.
    EXPECT_TRUE(Has(page, "<div class=\"om-attach-hd\">1 attachment</div>"));
    EXPECT_TRUE(Has(page, "attid=" + std::to_string(notes) + "\" data-navdl=\"notes.txt\" download=\"notes.txt\">"));
    EXPECT_FALSE(Has(page, "data-navdl=\"image1.png\""));
    // The e-mail frame: its picture from page 57, its source offered as text.
    EXPECT_TRUE(Has(page, "title=\"Email from Req Person\" sandbox=\"allow-same-origin allow-popups "
                          "allow-popups-to-escape-sandbox\" referrerpolicy=\"no-referrer\" srcdoc=\""));
    // The address is escaped twice: once for the src attribute of the mail's own HTML, and once
    // more because that HTML is itself the value of srcdoc. The single & of the link thus becomes
    // &amp;amp; in the page source.
    EXPECT_TRUE(Has(page, "src=&quot;/agent/57?qid=1&amp;amp;attid=" + std::to_string(mailPic)));
    EXPECT_TRUE(Has(page, "attid=" + std::to_string(source) +
                              "\" data-navdl=\"original.TXT\" "
                              "download=\"original.TXT\">Original email (text)</a>"));
    // The raw-HTML frame: scripts allowed nowhere, the document escaped whole.
    EXPECT_TRUE(Has(page, "title=\"HTML message from Req Person\" sandbox=\"allow-same-origin\" srcdoc=\""));
    // The script text is still there, but only as escaped characters of the srcdoc value. The
    // checks below make sure that no real script tag is in the page and that no frame is allowed
    // to run scripts.
    EXPECT_TRUE(Has(page, "&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_TRUE(
        Has(page, "content=&quot;default-src &#39;none&#39;; img-src data:; style-src &#39;unsafe-inline&#39;;"));
    EXPECT_FALSE(Has(page, "allow-scripts"));
    EXPECT_FALSE(Has(page, "<script"));
    EXPECT_FALSE(Has(page, "alert(3)")) << "an agent's format 2 is sanitized inline";
    EXPECT_TRUE(Has(page, ">bold</"));
    // A note that came with three files none of which is stored says so.
    EXPECT_TRUE(Has(page, "<li class=\"om-msg om-msg--agent om-msg--note\">"));
    EXPECT_TRUE(Has(page, "a &lt;note&gt; &amp; more</div><div class=\"om-msg-attach\"><div class=\"om-attach-lost\">3 "
                          "files could not be stored.</div></div>"));
    // Composer: the switched-off warning, status 500 proposed, no AI connection.
    EXPECT_TRUE(Has(page, "<div class=\"om-alert om-alert--warn\">This reply will not be emailed to the requester"));
    EXPECT_TRUE(Has(page, "Outgoing email is switched off for this department"));
    // The option's id is matched as digits because it depends on the seeded status table. The
    // label is fixed and belongs to the status with code 500.
    EXPECT_TRUE(std::regex_search(page, std::regex("<option value=\"\\d+\" selected>Set: Awaiting Reply</option>")));
    EXPECT_TRUE(Has(page, "data-omaistate=\"none\""));
    EXPECT_FALSE(Has(page, "om-sumbar"));
    EXPECT_TRUE(Has(page, "<dt>Requester</dt><dd>Req Person<br><span class=\"om-side-sub\">someone@example.org"));
    EXPECT_TRUE(Has(page, "<dt>Channel</dt><dd>Email</dd>"));
    std::string current = Get("/agent/38?qid=2").body;
    // Ticket 2 already has the status that would be proposed, so the choice stays on keeping it.
    EXPECT_TRUE(Has(current, "<option value=\"0\">Keep status</option>"));
    // The search begins at the status control, so a selected option earlier in the page does not
    // count. If the control were missing, substr would throw and the test would fail, not pass by
    // accident.
    EXPECT_FALSE(Has(current.substr(current.find("data-omstatus")), " selected>Set:"));

    // AI control states follow the hooks table on every request.
    Insert("helvn_s_aihook", {{"hookid", "11"},
                              {"name", "'Alpha'"},
                              {"displayorder", "1"},
                              {"apikey", "'sk-secret'"},
                              {"authheader", "'Bearer secret'"}});
    std::string one = Get("/agent/38?qid=1").body;
    EXPECT_TRUE(Has(one, "data-omaistate=\"one\""));
    EXPECT_TRUE(Has(one, "data-omaihook=\"11\">Draft with Alpha</button>"));
    EXPECT_TRUE(Has(one, "Summarize with Alpha"));
    EXPECT_FALSE(Has(one, "data-omaiinshook"));
    // The hook was stored with a key and an authorization header that both contain this word, so
    // one check shows that neither reaches the page.
    EXPECT_FALSE(Has(one, "secret"));
    // This hook has an empty name, so its label is made from its id. The next one is inactive and
    // must not appear, which leaves two usable hooks and the state "many".
    Insert("helvn_s_aihook", {{"hookid", "12"}, {"name", "''"}, {"displayorder", "2"}});
    Insert("helvn_s_aihook", {{"hookid", "13"}, {"name", "'Off'"}, {"displayorder", "3"}, {"isnotactive", "1"}});
    std::string many = Get("/agent/38?qid=1").body;
    EXPECT_TRUE(Has(many, "data-omaistate=\"many\""));
    EXPECT_TRUE(Has(many, "data-omaihook=\"12\">AI connection 12</button>"));
    EXPECT_TRUE(Has(many, "<option value=\"12\">AI connection 12</option>"));
    EXPECT_FALSE(Has(many, ">Off<"));
    // Renaming the table makes the lookup itself fail. The page must report that as "unavailable",
    // which differs from "none" for a table without hooks, and it must still be delivered. The
    // name is put back before the next pages are read.
    Sql("ALTER TABLE helvn_s_aihook RENAME TO helvn_s_aihook_away");
    std::string unavailable = Get("/agent/38?qid=1").body;
    EXPECT_TRUE(Has(unavailable, "data-omaistate=\"unavailable\""));
    EXPECT_FALSE(Has(unavailable, "om-sumbar"));
    Sql("ALTER TABLE helvn_s_aihook_away RENAME TO helvn_s_aihook");

    // Merged tickets: a notice, no composer and no action control.
    std::string merged = Get("/agent/38?qid=5").body;
    EXPECT_TRUE(Has(merged, "This ticket was merged into <button type=\"button\" class=\"om-btn om-btn--sm\" "
                            "data-omdashopen data-qid=\"1\""));
    // A merged ticket is read-only, so none of the markers of the composer or the action controls
    // may be left in its page.
    for (const char* control :
         {"om-composer", "data-omaction", "data-omassign", "data-omactionsel", "data-ommergelink"})
        EXPECT_FALSE(Has(merged, control)) << control;

    // The side panel's controls follow the permissions: Ann has no rows (everything),
    // Pat may transfer, set priorities and link in department 1.
    const struct {
        const char* marker;
        bool ann;
        bool pat;
    } kControls[] = {
        {"data-omactionkind=\"transfer\"", true, true},
        {"data-omactionkind=\"status\"", true, false},
        {"data-omactionkind=\"priority\"", true, true},
        {"data-omactionkind=\"escalate\"", true, false},
        {"data-omassignsel", true, false},
        {"data-omassign=\"claim\"", false, true},
        {"data-ommergelink", true, true},
        {"data-omactionkind=\"split\"", true, false},
    };
    std::string pat;
    {
        // Ann's page must be read first. The next line replaces the shared cookie, so each Get
        // after it, to the end of the test, is made as Pat.
        std::string annPage = Get("/agent/38?qid=1").body;
        cookie = CookieOf(SignIn("pat@x.org", "secret123"));
        pat = Get("/agent/38?qid=1").body;
        for (const auto& c : kControls) {
            EXPECT_EQ(c.ann, Has(annPage, c.marker)) << "Ann " << c.marker;
            EXPECT_EQ(c.pat, Has(pat, c.marker)) << "Pat " << c.marker;
        }
    }
    // A ticket outside Pat's rights gets the same text as one that does not exist, so the answer
    // does not tell that it is there.
    EXPECT_EQ("<div class=\"om-empty\">Ticket not found.</div>", Get("/agent/38?qid=3").body);
    // The target is ticket 3, which Pat may not see, so the notice says "another ticket" where
    // Ann's page for ticket 5 had a button with the number.
    EXPECT_TRUE(Has(Get("/agent/38?qid=6").body, "This ticket was merged into another ticket &mdash;"));
    // The file exists, but it belongs to ticket 1 and the ticket named here is hidden from Pat, so
    // the download answers 404.
    EXPECT_EQ(404, Get("/agent/57?qid=3&attid=" + std::to_string(picture)).status);
}

// The download's whole head, as the browser gets it: pictures with and without
// an entity tag, its revalidation, a file, an empty file and a refusal.
TEST_F(TicketPages, AttachmentDownloadAnswers)
{
    uint64_t picture = 0, mailPic = 0, notes = 0, empty = 0, other = 0;
    StartServer({}, {}, [&] {
        AddTicket(1);
        AddTicket(2);
        // The three claimed files are the picture, the notes and an empty one. The empty file
        // checks that a length of 0 still gives a normal 200 answer.
        uint64_t reply = AddMessage(1, 200, 4, "<p>See <img src=\"cid:hvm.pic1@helvane\"> here</p>", "See", 3);
        picture = AddAttachment(reply, 1, "image1.png", "image/png", "PNG", "hvm.pic1@helvane");
        notes = AddAttachment(reply, 1, "notes.txt", "text/plain", "notes");
        empty = AddAttachment(reply, 1, "empty.txt", "text/plain", "");
        uint64_t mail = AddMessage(1, 100, 5, "<p>Mail <img src=\"cid:logo@sender\"></p>", "Mail text", 1);
        mailPic = AddAttachment(mail, 1, "logo.png", "image/png", "LOGO", "logo@sender");
        // The inner call creates the message on ticket 2 first, and its id goes straight to the
        // attachment.
        other = AddAttachment(AddMessage(2, 100, 1, "", "Other", 1), 2, "other.txt", "text/plain", "other");
    });
    SignInAnn();
    // Uses the same function as the product to build the expected header, so this test checks that
    // the header is sent and where, not how a name is encoded. The text is copied before the
    // buffer is released.
    auto disposition = [](const char* name) {
        TextBuffer out = {};
        BuildContentDisposition(&out, name);
        std::string text = out.CStr();
        out.Release();
        return text;
    };
    auto link = [](uint64_t qid, uint64_t attid) {
        return "/agent/57?qid=" + std::to_string(qid) + "&attid=" + std::to_string(attid);
    };
    const std::string sandbox = "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'none'; "
                                "sandbox\r\n";
    // The tag is not known beforehand. This first answer supplies it, and the expected heads below
    // are built from it, so an answer without a proper tag has to stop the test here.
    Reply first = Get(link(1, picture));
    std::string tag = first.Header("ETag");
    ASSERT_TRUE(std::regex_match(tag, std::regex("\"hvc-[0-9a-f]{16}\""))) << first.head;
    // Heads are compared as one text, so the order of the header lines counts and an extra line
    // fails the case. The leading newline is part of the head as Reply holds it.
    const std::string pictureHead =
        "\nHTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Disposition: " + disposition("image1.png") + "\r\n" +
        sandbox + "Cache-Control: private, no-cache\r\nETag: " + tag + "\r\nContent-Length: 3\r\n\r\n";
    // A 304 repeats the caching and sandbox lines but has no type, file name or length, since no
    // content follows.
    const std::string notModified =
        "\nHTTP/1.1 304 Not Modified\r\nCache-Control: private, no-cache\r\nETag: " + tag + "\r\n" + sandbox + "\r\n";
    // Ordinary files are sent with no-store and without a tag, so they have no revalidation case.
    auto fileHead = [&](const char* name, int length) {
        return "\nHTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(length) +
               "\r\nCache-Control: no-cache, no-store, must-revalidate\r\nContent-Disposition: " + disposition(name) +
               "\r\n" + sandbox + "\r\n";
    };
    // Only a GET may be answered with 304: the POST with the current tag still gets the picture.
    // The mail's logo has no tag, so even "*" brings it in full. The last download names a file of
    // ticket 2 under ticket 1. Ann may see both tickets, but the pair does not fit together and
    // gives 404.
    const struct {
        std::string path, ifNoneMatch;
        bool post;
        std::string head, body;
    } kCases[] = {
        {link(1, picture), "", false, pictureHead, "PNG"},
        {link(1, picture), tag, false, notModified, ""},
        {link(1, picture), "\"x\",  W/" + tag + " , \"y\"", false, notModified, ""},
        {link(1, picture), "*", false, notModified, ""},
        {link(1, picture), "\"hvc-0000000000000000\"", false, pictureHead, "PNG"},
        {link(1, picture), tag, true, pictureHead, "PNG"},
        {link(1, mailPic), "*", false,
         "\nHTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Disposition: " + disposition("logo.png") + "\r\n" +
             sandbox + "Cache-Control: no-store\r\nContent-Length: 4\r\n\r\n",
         "LOGO"},
        {link(1, notes), "", false, fileHead("notes.txt", 5), "notes"},
        {link(1, empty), "", false, fileHead("empty.txt", 0), ""},
        {link(1, other), "", false,
         "\nHTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
         "X-Content-Type-Options: nosniff\r\nContent-Length: 9\r\n\r\n",
         "Not found"},
    };
    for (const auto& c : kCases) {
        std::vector<std::string> headers;
        // An empty text in the table means that the header is not sent at all, which is not the
        // same as sending it empty.
        if (!c.ifNoneMatch.empty()) headers.push_back("If-None-Match: " + c.ifNoneMatch);
        Reply r = c.post ? Post(c.path, "", headers) : Get(c.path, headers);
        std::string shown = c.path + " [" + c.ifNoneMatch + "]" + (c.post ? " POST" : "");
        EXPECT_EQ(c.head, r.head) << shown;
        EXPECT_EQ(c.body, r.body) << shown;
    }
}

TEST_F(TicketPages, BrowserOpensATicketWhoseHtmlStaysInert)
{
    struct stat st;
    // Without the browser tools the test is skipped and not failed, and this is decided before a
    // server is started.
    if (hvtest::BrowserScriptFolder().empty())
        GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
    StartServer({}, {}, [&] {
        AddTicket(1);
        AddTicket(2);
        // Both the script and the image's error handler would set hvPwned on the surrounding page
        // if they ran, so the mark would show that the message got out of its frame.
        AddMessage(1, 100, 2,
                   "<p>Hello<script>parent.hvPwned=1;window.hvPwned=1</script><img src=x "
                   "onerror=\"parent.hvPwned=2\"></p>",
                   "Hello");
        // The mail's picture has a content id, so the page must show it from the stored file while
        // the rest of the message stays without effect.
        uint64_t mail = AddMessage(1, 100, 5, "<p>Logo: <img src=\"cid:logo@sender\" alt=\"logo\"></p>", "Logo", 1);
        AddAttachment(mail, 1, "logo.gif", "image/gif",
                      std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00"
                                  "\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                                  43),
                      "logo@sender");
    });
    std::string shots = hvtest::ScreenshotFolder();
    std::string url = "HV_AGENT_URL=http://127.0.0.1:" + std::to_string(port);
    std::string out = dir.Path() + "/node.txt";
    // The script's answer is empty when it passed, so a failure prints its text here. The
    // screenshot is checked separately because it is a file that the walk must leave behind.
    EXPECT_EQ("", hvtest::RunBrowserScript("tickets.test.mjs", {url, "HV_WALKS=inert"}, dir.Path(), out));
    EXPECT_EQ(0, stat((shots + "/agent-ticket-detail.png").c_str(), &st));
}

// The workspace's walks on tickets 1 to 3: ticket 1 has a message with the file notes.bin, ticket 3 a message
// that mentions a bill; 2 is about toner. Runs the walks named (comma-separated) and answers "" when they passed.
class TicketWalks : public TicketPages {
protected:
    // The size is used twice, for seeding the file and as HV_FILE_BYTES for the script, so both
    // sides agree on how long the saved file has to be.
    static constexpr int kFileBytes = 3000;
    // A skip in SetUp keeps the test body from running, so the walks need no check of their own.
    void SetUp() override
    {
        if (hvtest::BrowserScriptFolder().empty())
            GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
    }
    // cnf holds extra configuration lines for the server, which lets a test change one setting and
    // keep the same tickets.
    void Start(std::vector<std::string> cnf = {})
    {
        StartServer(cnf, {}, [&] {
            AddTicket(1);
            AddTicket(2, {{"subject", "'Toner is running low'"}});
            AddTicket(3, {{"subject", "'Invoice question'"}});
            AddMessage(1, 100, 1, "", "Hello");
            uint64_t mid = AddMessage(1, 100, 1, "", "The notes are attached.", 1);
            std::string bytes;
            // The factor 7 is odd, so the bytes run through all 256 values before they repeat: 3,
            // 10, 17 and so on. NUL, CR and LF are among them, so a download that treated the file
            // as text would show.
            for (int i = 0; i < kFileBytes; i++) bytes += (char)((i * 7 + 3) & 255);
            AddAttachment(mid, 1, "notes.bin", "application/octet-stream", bytes);
            AddMessage(3, 100, 1, "", "We were billed twice for the same month.");
        });
    }
    std::string Walk(const std::string& walks)
    {
        // The names of the walks are also part of the output file's name, so several runs in one
        // folder do not overwrite each other.
        return hvtest::RunBrowserScript("tickets.test.mjs",
                                        {"HV_AGENT_URL=http://127.0.0.1:" + std::to_string(port), "HV_WALKS=" + walks,
                                         "HV_FILE_BYTES=" + std::to_string(kFileBytes)},
                                        dir.Path(), dir.Path() + "/node-" + walks + ".txt");
    }
};

TEST_F(TicketWalks, HeaderModeDownloadSavesTheStoredFile)
{
    // The one changed setting is what separates this download from the default used by the other
    // walks.
    Start({"wwwsescookie = 0"});
    EXPECT_EQ("", Walk("download-header"));
}

TEST_F(TicketWalks, DownloadAfterTheSessionEndedSavesNothing)
{
    Start();
    EXPECT_EQ("", Walk("download-ended"));
}

// While the walk's search is shown, a ticket about toner arrives; editing the box brings the polled list back.
TEST_F(TicketWalks, ComposerKeysSearchAndLooks)
{
    Start();
    // Walk blocks until the browser is done, so the new ticket has to come from a second thread.
    // It waits for the search request in the server's output and adds nothing if that never
    // appears.
    std::thread arrival([&] {
        if (!proc->WaitForText(proc->Output(), "url: /agent/50")) return;
        // The update time is set well after the default 1765000004, so the ticket is clearly the
        // newest in the list.
        AddTicket(4, {{"subject", "'Toner cartridge order'"}, {"lastupdated", "1765000100"}});
    });
    EXPECT_EQ("", Walk("compose-keys,search,looks"));
    // The thread uses the fixture by reference and must end before the test does. Destroying a
    // thread that was not joined would end the whole process. EXPECT above does not return early,
    // so this line is reached even when a walk failed.
    arrival.join();
}

TEST_F(TicketPages, PredefinedReplyPickerAndKnowledgeBasePanel)
{
    StartServer({}, {}, [&] {
        // The status with code 600 marks the ticket as resolved, one of the conditions for the
        // article panel checked at the end.
        AddTicket(1, {{"statusid", "(SELECT statusid FROM helvn_s_status WHERE code = 600)"}});
        // Folder 72 lies inside folder 71, and only the inner one holds a reply. Reply 82 names
        // folder 99, which does not exist, and reply 83 belongs to agent 4, not to Ann.
        Insert("helvn_s_cannedreplyfolder", {{"crfolderid", "71"}, {"parentid", "0"}, {"name", "'A'"}});
        Insert("helvn_s_cannedreplyfolder", {{"crfolderid", "72"}, {"parentid", "71"}, {"name", "'B'"}});
        Insert("helvn_s_cannedreply", {{"crid", "81"},
                                       {"displayorder", "100"},
                                       {"crfolderid", "72"},
                                       {"title", "'Deep <one>'"},
                                       {"body", "'Body \"1\"'"}});
        Insert("helvn_s_cannedreply", {{"crid", "82"},
                                       {"displayorder", "101"},
                                       {"crfolderid", "99"},
                                       {"title", "'Lost folder'"},
                                       {"body", "'Body 2'"}});
        Insert("helvn_s_cannedreply",
               {{"crid", "83"}, {"displayorder", "102"}, {"sid", "4"}, {"title", "'Not mine'"}, {"body", "'x'"}});
        // Two active categories, one below the other, so the panel's list has to show a path as
        // well as a plain name.
        Insert("helvn_s_kbcategory", {{"kbcatid", "5"}, {"name", "'Billing'"}});
        Insert("helvn_s_kbcategory", {{"kbcatid", "6"}, {"parentid", "5"}, {"name", "'Refunds'"}});
        Insert("helvn_s_aihook", {{"hookid", "11"}, {"name", "'Alpha'"}, {"displayorder", "1"}});
        // Ann may write knowledge-base articles in her one department.
        Insert("helvn_s_permissions",
               {{"permid", "1"}, {"sid", "1"}, {"deptid", "1"}, {"allowview", "1"}, {"addkb", "1"}});
    });
    SignInAnn();
    std::string page = Get("/agent/38?qid=1").body;
    ASSERT_TRUE(Has(page,
                    "<select class=\"om-select\" data-omcanned aria-label=\"Predefined replies\" "
                    "aria-describedby=\"om-cannedhelp-1\"><option value=\"\">Add a predefined reply...</option>"));
    EXPECT_TRUE(Has(page, "<optgroup label=\"A / B\"><option value=\"81\" data-body=\"Body &quot;1&quot;\">Deep "
                          "&lt;one&gt;</option></optgroup>"));
    // Folder A has no reply directly in it, so it gets no group of its own and appears only as
    // part of the path "A / B".
    EXPECT_FALSE(Has(page, "<optgroup label=\"A\">"));
    EXPECT_TRUE(Has(page, "<option value=\"82\" data-body=\"Body 2\">Lost folder</option>"));
    // A reply whose folder is missing is not lost. It stands without a group, ahead of the first
    // one.
    EXPECT_LT(page.find("Lost folder"), page.find("<optgroup"));
    // A reply owned by another agent must not be offered, not even by its title.
    EXPECT_FALSE(Has(page, "Not mine"));
    // Resolved, with an AI hook and knowledge-base rights: the drafting panel with the categories.
    EXPECT_TRUE(Has(page, "<option value=\"0\" selected>Uncategorized</option><option value=\"5\">Billing</option>"
                          "<option value=\"6\">Billing / Refunds</option>"));
    // The button carries the id of the only hook, so the page needs no choice between connections
    // here.
    EXPECT_TRUE(Has(page, "data-omkbhook=\"11\" title=\"Creates a private draft only you can see until published\">"
                          "Draft article with Alpha</button>"));
}

}  // namespace
