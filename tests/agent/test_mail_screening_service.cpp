// The mail screening page as the service serves it: helvnd -console on SQLite,
// agents signed in through the gate (session in the header), held mail
// approved, deleted one by one, by rule and in bulk over real HTTP, and an
// agent without the right to act seeing and changing nothing.
#include <gtest/gtest.h>

#include <time.h>

#include <string>

#include "tests/agent/hv_agent_server.h"
#include "tests/agent/hv_report_fixture.h"

namespace {

// Sends form posts as two agents and compares each answer's banner with the rows left in the
// database. Seed supplies seven held mails, SignInHeader turns a login into a session, and Page
// sends that session with every request. The steps build on each other and can't be reordered: one
// mail is approved, one deleted, two deleted by rule and two approved in bulk, which leaves mail 7
// and three tickets. The agent without the right then aims at that last mail, so a wrongly
// accepted post would show in the counts.
bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The text of the result banner, or empty.
std::string BannerOf(const std::string& page)
{
    size_t at = page.find("data-omnotice>");
    if (at == std::string::npos) return "";
    at += strlen("data-omnotice>");
    // The text ends at the first closing div. It stays as HTML, so an apostrophe is still &#39; in
    // the expected strings.
    std::string text = page.substr(at, page.find("</div>", at) - at);
    // Cuts off the button that may follow the words. Without a button find gives npos and the
    // whole text is kept.
    return text.substr(0, text.find(" <button"));
}

class ScreeningService : public AgentServer {
protected:
    // Passed to StartServer as a callback. It adds only agent 4 (Una); Ann's account, used for the
    // first sign-in, is not created here.
    void Seed()
    {
        Sql("INSERT INTO helvn_s_solver (sid, adddate, isnotactive, firstname, lastname, sdesc, loginemail, password, "
            "displayorder, sflags, authsource) VALUES (4, 0, 0, 'Una', 'Vik', '', 'una@x.org', '" +
            StoredPassword("secret456") + "', 4, 0, 0)");
        Sql(hvtest::PermissionSql(1, 1, 1, 0));
        Sql(hvtest::PermissionSql(4, 1, 1, 0));
        // Both agents got the same permissions above, so dodelete is what sets them apart. The
        // update has to follow the insert, as it changes nothing without a row.
        Sql("UPDATE helvn_s_permissions SET dodelete = 0 WHERE sid = 4");
        int64_t now = time(nullptr);
        // The position in this list becomes the heldid, counted from 1, and the test names mails
        // by it. Rule 7 covers mails 3 and 4, rule 1 the other five; a new row belongs at the end.
        const struct {
            const char* name;
            const char* subject;
            int mrid;
            const char* label;
        } held[] = {{"Mia Stone", "Printer on fire", 1, "Invoice words"},
                    {"Bob Ray", "Hello", 1, "Invoice words"},
                    {"Junk A", "Cheap", 7, "Junk words"},
                    {"Junk B", "Cheaper", 7, "Junk words"},
                    {"Cy Ng", "Order 1", 1, "Invoice words"},
                    {"Di Ho", "Order 2", 1, "Invoice words"},
                    {"Ed Yu", "Order 3", 1, "Invoice words"}};
        int n = 0;
        for (const auto& h : held) {
            ++n;
            // The values go in as SQL text: numbers stand bare, strings carry their own quotes or
            // pass through Quote.
            Insert("helvn_s_heldmail", {{"heldid", std::to_string(n)},
                                        {"adddate", std::to_string(now - 3600 * n)},
                                        {"mrid", std::to_string(h.mrid)},
                                        {"risklevel", "1"},
                                        {"deptid", "1"},
                                        {"priorityid", "2"},
                                        {"fromemail", "'p" + std::to_string(n) + "@example.org'"},
                                        {"fromname", hvtest::Quote(h.name)},
                                        {"subject", hvtest::Quote(h.subject)},
                                        {"msgid", "'m" + std::to_string(n) + "@example.org'"},
                                        {"rulelabel", hvtest::Quote(h.label)},
                                        {"body", "'Please see the attached.'"}});
        }
        // Only mail 1 has an HTML body, which is why the test approves it singly and expects
        // format 5.
        Insert("helvn_s_heldmailhtml", {{"heldid", "1"}, {"bodyhtml", "'<p>Please see <b>this</b>.</p>'"}});
    }
    // Expects status 200 and an HTML page for refused posts too: a refusal shows as a missing
    // banner, not as an error status. The type is compared by its beginning, so a charset may
    // follow.
    std::string Page(const std::string& session, const std::string& post = "")
    {
        Reply r = Send("/agent/53", post, {"X-Helvn-Session: " + session}, !post.empty());
        EXPECT_EQ(200, r.status);
        EXPECT_EQ(0u, r.Header("Content-Type").rfind("text/html", 0)) << r.head;
        return r.body;
    }
    // A successful answer is the line "/agent/28" and then the session, so the session starts
    // after 10 characters, newline included. Any other answer gives an empty string, which the
    // callers assert against. User and password go into the form unencoded, so they must not
    // contain characters such as & or %.
    std::string SignInHeader(const std::string& user, const std::string& pass)
    {
        Reply in = Send("/agent/27", "user=" + user + "&pass=" + pass);
        return in.body.rfind("/agent/28\n", 0) == 0 ? in.body.substr(10) : "";
    }
    // The leading zero lets an empty result read as 0 where stoll would throw; "3" becomes "03"
    // and still gives 3. Meant for counts, as a minus sign after the zero would end the number.
    long long Number(const std::string& sql) { return std::stoll("0" + Value(sql)); }
};

TEST_F(ScreeningService, ApproveDeleteAndBulkOverHttp)
{
    StartServer({"wwwsescookie = 0"}, {}, [&] { Seed(); });
    std::string ann = SignInHeader("ann@x.org", "secret123");
    ASSERT_FALSE(ann.empty());
    std::string page = Page(ann);
    EXPECT_TRUE(Has(page, "<h1>Mail screening</h1>")) << page.substr(0, 300);
    EXPECT_TRUE(Has(page, "<b class=\"om-tnum\">7</b> awaiting review"));
    EXPECT_TRUE(Has(page, "data-mailform"));

    // Approve: a ticket from the held HTML mail, the audit line and the console line.
    page = Page(ann, "mailaction=approve&heldid=1");
    // The approval made the only ticket so far, so the query needs no condition. The tag is read
    // back because the banner and the audit line must both name it.
    std::string tag = Value("SELECT qtag FROM helvn_s_query");
    ASSERT_FALSE(tag.empty()) << BannerOf(page);
    EXPECT_EQ("Ticket " + tag + " created from Mia Stone&#39;s email.", BannerOf(page));
    EXPECT_TRUE(Has(page, "data-omgoto=\"queue\">Open Tickets &rarr;</button>"));
    EXPECT_EQ("5|2", Value("SELECT format || '|' || chtype FROM helvn_s_message"));
    // The Message-ID of the held mail must be recorded when it becomes a ticket.
    EXPECT_EQ("1", Value("SELECT direction FROM helvn_s_emailmsgid WHERE msgid = 'm1@example.org'"));
    EXPECT_TRUE(proc->WaitForText(proc->LogPath(),
                                  "AUDIT mail held reviewed by ann@x.org: approved held mail 1 into "
                                  "ticket " +
                                      tag,
                                  10000))
        << Log();
    EXPECT_TRUE(Has(Log(), "Mail admin: approving a held email as format 5"));
    EXPECT_TRUE(Has(hvtest::SlurpFile(proc->Output()), "Mail admin: approving a held email as format 5"));
    // The same id again: gone, nothing said.
    EXPECT_EQ("", BannerOf(Page(ann, "mailaction=approve&heldid=1")));

    EXPECT_EQ("1 held email deleted.", BannerOf(Page(ann, "mailaction=delete&heldid=2")));
    // Rule 7 holds exactly mails 3 and 4, hence the 2.
    EXPECT_EQ("2 held emails deleted - rule: Junk words.", BannerOf(Page(ann, "mailaction=delgroup&mrid=7")));
    // The empty entry, the x and the 0 are passed over without spoiling the list, so only 5 and 6
    // become tickets.
    EXPECT_EQ("2 tickets created from held email.", BannerOf(Page(ann, "mailaction=bulkapprove&msheldids=5,,x,0,6")));
    // One ticket from the single approval and two from the bulk one.
    EXPECT_EQ(3, Number("SELECT COUNT(*) FROM helvn_s_query"));
    // Mails 1, 5 and 6 were approved and 2, 3 and 4 deleted, so 7 is the only id left.
    EXPECT_EQ("7", Value("SELECT group_concat(heldid) FROM helvn_s_heldmail"));
    EXPECT_TRUE(proc->WaitForText(proc->LogPath(),
                                  "AUDIT mail held reviewed by ann@x.org: approved 2 held email(s) into "
                                  "tickets",
                                  10000));

    // An agent without the right sees the queue without forms; his posts change nothing.
    std::string una = SignInHeader("una@x.org", "secret456");
    ASSERT_FALSE(una.empty());
    // Each post aims at mail 7, which still exists, the last one through its rule 1. The missing
    // right is therefore the reason that nothing happens, not a missing mail.
    for (const char* post : {"mailaction=approve&heldid=7", "mailaction=delete&heldid=7",
                             "mailaction=bulkdelete&msheldids=7", "mailaction=delgroup&mrid=1"}) {
        page = Page(una, post);
        EXPECT_EQ("", BannerOf(page)) << post;
        EXPECT_FALSE(Has(page, "data-mailform")) << post;
        EXPECT_FALSE(Has(page, "ms-bulkbar")) << post;
        EXPECT_TRUE(Has(page, "Ed Yu")) << post;
    }
    // Without a session the gate answers before the page.
    EXPECT_EQ(401, Send("/agent/53", "mailaction=approve&heldid=7").status);
    // The same two checks as before the refused posts, now covering Una's four and the one without
    // a session.
    EXPECT_EQ(3, Number("SELECT COUNT(*) FROM helvn_s_query"));
    EXPECT_EQ("7", Value("SELECT group_concat(heldid) FROM helvn_s_heldmail"));
}

}  // namespace
