// The Replies panel and saving a reply from the reply box end to end: helvnd
// -console on SQLite, signed in as an agent, spoken to over HTTP with libcurl,
// and once walked through in Debian's chromium (puppeteer-core under Node's test
// runner; skipped when either is missing, scripts/setup installs them).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/agent/hv_agent_server.h"
#include "tests/support/hv_browser_script.h"

namespace {

bool Has(const std::string& body, const std::string& text)
{
    return body.find(text) != std::string::npos;
}

// Returns the value of the first input whose value attribute directly follows its name. A missing
// field and an empty value both give "", so a test that relies on a field has to check that it got
// something, as the exptok size check does. The name goes into the pattern as it stands, so it
// must hold no regex characters.
std::string Field(const std::string& body, const std::string& name)
{
    std::smatch m;
    std::regex re("name=\"" + name + "\" value=\"([^\"]*)\"");
    return std::regex_search(body, m, re) ? m[1].str() : "";
}

// Percent-encodes every byte except letters, digits, '-', '_' and '.', so markup can travel as one
// form value: "<p>" becomes "%3Cp%3E". Without it a '+' in base64 text would arrive as a space and
// an '&' would start a new field.
std::string Enc(const std::string& s)
{
    std::string out;
    // Room for one escape such as "%3C" and its closing NUL.
    char hex[4];
    // The bytes have to be unsigned: isalnum is undefined for negative values, and a negative char
    // would be widened by %02X to more than two digits.
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += (char)c;
        } else {
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The part of the panel under one section heading, up to the next heading.
std::string Section(const std::string& panel, const std::string& heading)
{
    // A missing heading gives "", in which every "is not there" check would hold. Tests that check
    // for absence should therefore also expect something present in the same section.
    size_t at = panel.find("<h3>" + heading + "</h3>");
    if (at == std::string::npos) return "";
    // The search starts four characters on, past this heading's own "<h3>"; from at itself it
    // would find the same heading again and return an empty part. The last section runs to the end
    // of the page.
    size_t end = panel.find("<h3>", at + 4);
    return panel.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The row titles in the order shown, joined by "|".
std::string Titles(const std::string& html)
{
    std::string out;
    // The pattern needs a named variable because the iterator keeps a pointer to it for as long as
    // the loop runs.
    std::regex re("<strong class=\"om-predef-title\">([^<]*)</strong>");
    for (std::sregex_iterator it(html.begin(), html.end(), re), end; it != end; ++it)
        out += (out.empty() ? "" : "|") + (*it)[1].str();
    return out;
}

// The notice text of a panel answer.
std::string Notice(const std::string& html)
{
    // Takes the first notice whatever its role, so "status" and "alert" look alike here; where the
    // difference matters the tests also look for om-notice--ok or om-notice--err. The text ends at
    // the first tag, and a page without a notice gives "".
    std::smatch m;
    return std::regex_search(html, m, std::regex("data-omnotice role=\"[a-z]+\">([^<]*)<")) ? m[1].str() : "";
}

class PredefinedReplies : public AgentServer {
protected:
    // Ticket 42 lies in department 1, which decides the scopes that saving from it accepts: d1
    // fits, d2 counts as a ticket that has moved. Department 3 is inactive and serves as the
    // removed one. The values are SQL text, so strings bring their own single quotes.
    void Seed()
    {
        Insert("helvn_s_dept", {{"deptid", "2"}, {"deptname", "'Billing'"}, {"displayorder", "2"}});
        Insert("helvn_s_dept", {{"deptid", "3"}, {"deptname", "'Gone'"}, {"isnotactive", "1"}, {"displayorder", "3"}});
        Insert("helvn_s_asker", {{"aid", "101"}, {"firstname", "'Req'"}, {"loginemail", "'req@example.org'"}});
        Insert("helvn_s_query", {{"qid", "42"},
                                 {"qtag", "'ABC-00042-261213'"},
                                 {"adddate", "1765000000"},
                                 {"aid", "101"},
                                 {"subject", "'Subject'"},
                                 {"deptid", "1"},
                                 {"priorityid", "2"},
                                 {"statusid", "1"},
                                 {"lastupdated", "1765000000"},
                                 {"updatertype", "1"},
                                 {"openchtype", "2"}});
    }
    Reply Get(const std::string& path) { return Send(path, "", {cookie}); }
    Reply Post(const std::string& path, const std::string& body) { return Send(path, body, {cookie}, true); }
    std::string cookie;
};

// Walks /agent/59, which answers in plain text starting with OMPREDEF-OK or OMPREDEF-ERR, and then
// compares it with the panel at /agent/58 for the same rights and limits. The steps build on each
// other: Ann's rights are cut halfway through, and her personal list is filled only at the end,
// since no personal save succeeds after that.
TEST_F(PredefinedReplies, SaveFromTheReplyBox)
{
    StartServer({}, {}, [&] { Seed(); });
    cookie = CookieOf(SignIn("ann@x.org", "secret123"));
    // The demo post: a personal reply, answered with its crid and the refreshed select.
    Reply r = Post("/agent/59", "qid=42&predeftitle=Hello&predefbody=Thanks&predefscope=me");
    ASSERT_TRUE(Has(r.body, "OMPREDEF-OK\n")) << r.body;
    std::string crid = Value("SELECT crid FROM helvn_s_cannedreply WHERE title = 'Hello'");
    // "OMPREDEF-OK" and its newline are 12 characters and the newline after the crid is one more,
    // hence 13 plus the length of the crid: for a two-digit crid the first 15 characters are
    // compared.
    EXPECT_EQ("OMPREDEF-OK\n" + crid + "\n", r.body.substr(0, 13 + crid.size()));
    EXPECT_TRUE(Has(r.body, "<option value=\"" + crid + "\" data-body=\"Thanks\">Hello</option>"));
    EXPECT_TRUE(Has(Log(), "AUDIT predefined reply change by ann@x.org: created predefined reply " + crid +
                               " (personal) from ticket 42"))
        << Log();

    // The same picture is sent twice below, and the answer must count both: picturesleftout=2. The
    // text around them is still saved, with the bold word turned into **there**.
    std::string pic = "<img src=\"data:image/png;base64,iVBORw0KGgo=\">";
    r = Post("/agent/59",
             "qid=42&predeftitle=Pics&predefhtml=" + Enc("<p>Hello <b>there</b></p>" + pic + pic) + "&predefscope=me");
    EXPECT_TRUE(std::regex_search(r.body, std::regex("^OMPREDEF-OK\n[0-9]+ picturesleftout=2\n<select"))) << r.body;
    EXPECT_TRUE(Has(Value("SELECT body FROM helvn_s_cannedreply WHERE title = 'Pics'"), "**there**"));

    // Each form breaks one rule and is compared with the whole answer. The first has nothing left
    // once its picture is dropped, the second lacks predefscope, and the title "+%09+" decodes to
    // space, tab, space, which counts as blank. The lengths are 262145 (256 x 1024 + 1) for HTML
    // and 60001 for plain text; ticket 7 was never inserted.
    const struct {
        std::string form, answer;
    } kRefusals[] = {
        {"qid=42&predeftitle=P&predefhtml=" + Enc(pic) + "&predefscope=me",
         "Pictures cannot be saved in a predefined reply - type some text to save."},
        {"qid=42&predeftitle=T&predefbody=Text", "The reply did not arrive complete - please save it again."},
        {"qid=42&predeftitle=T&predefbody=Text&predefscope=d2",
         "This ticket moved to another department - choose who can use the reply again."},
        {"qid=42&predeftitle=T&predefhtml=" + std::string(262145, 'a') + "&predefscope=me",
         "The reply text is too long to save - keep it under 60,000 characters."},
        {"qid=42&predeftitle=T&predefbody=" + std::string(60001, 'a') + "&predefscope=me",
         "The reply text is too long to save - keep it under 60,000 characters."},
        {"qid=42&predeftitle=+%09+&predefbody=Text&predefscope=me", "Give the reply a title."},
        {"qid=7&predeftitle=T&predefbody=Text&predefscope=me", "This ticket no longer exists."},
        {"qid=42&predeftitle=T&predefbody=Text&predefscope=d0", "Invalid request."},
        {"qid=42&predeftitle=T&predefbody=Text&predefscope=x", "Invalid request."},
    };
    // Counted before and after the whole table, so that a form which reports an error and still
    // stores a row is noticed.
    std::string before = Value("SELECT COUNT(*) FROM helvn_s_cannedreply");
    for (const auto& c : kRefusals) EXPECT_EQ("OMPREDEF-ERR\n" + c.answer, Post("/agent/59", c.form).body);
    EXPECT_EQ(before, Value("SELECT COUNT(*) FROM helvn_s_cannedreply"));

    // Ann has no permission rows: she may share with every department.
    r = Post("/agent/59", "qid=42&predeftitle=Everyone&predefbody=Hi&predefscope=all");
    EXPECT_TRUE(Has(r.body, "OMPREDEF-OK\n")) << r.body;
    // Sid 0 marks a shared reply and deptid 0 every department. A personal reply carries the
    // agent's sid instead, as "1|0" shows for Ann further down.
    EXPECT_EQ("0|0", Value("SELECT sid || '|' || deptid FROM helvn_s_cannedreply WHERE title = 'Everyone'"));
    // With a row that allows nothing, "all" is refused.
    Insert("helvn_s_permissions", {{"permid", "1"}, {"sid", "1"}, {"deptid", "1"}, {"allowview", "1"}});
    // The row just inserted allows viewing only. Having a row at all ends the "no rows, may share
    // everywhere" case, so the same scope that was accepted above is refused from here on. The
    // sign-in is repeated to get a session from the restarted server.
    Restart();
    cookie = CookieOf(SignIn("ann@x.org", "secret123"));
    EXPECT_EQ("OMPREDEF-ERR\nYou do not have permission to share predefined replies with every department.",
              Post("/agent/59", "qid=42&predeftitle=T&predefbody=Text&predefscope=all").body);
    // Sharing nowhere: the editor has no scope select and a new reply is personal.
    std::string editor = Send("/agent/58?edit=0", "", {cookie}).body;
    EXPECT_TRUE(Has(editor, "<h2>New predefined reply</h2>"));
    EXPECT_FALSE(Has(editor, "predefscope"));
    // The post carries no predefscope, just as the editor without a scope select would send it.
    // The panel takes that as personal, whereas /agent/59 calls a form without it incomplete.
    EXPECT_EQ("Reply saved.",
              Notice(Post("/agent/58", "checkaction=save&editid=0&predeftitle=Solo&predefbody=Mine").body));
    EXPECT_EQ("1|0", Value("SELECT sid || '|' || deptid FROM helvn_s_cannedreply WHERE title = 'Solo'"));
    EXPECT_EQ("You do not have permission to share replies there.",
              Notice(Post("/agent/58", "checkaction=save&editid=0&predeftitle=T&predefbody=B&predefscope=d1").body));
    // The 201st personal reply is refused whatever its department.
    Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
        "INSERT INTO helvn_s_cannedreply (adddate, isnotactive, displayorder, deptid, sid, crfolderid, title, body) "
        "SELECT 1, 0, 1000 + i, i % 3, 1, 0, 'P' || i, 'b' FROM n WHERE i <= 200 - (SELECT COUNT(*) FROM "
        "helvn_s_cannedreply WHERE sid = 1 AND isnotactive = 0)");
    // Confirms the fill before the limit is tested. The insert adds 200 minus the personal replies
    // already there, so it doesn't depend on how many the steps above have saved. Their deptid
    // cycles through 0, 1 and 2 (i % 3), which shows that the limit goes by sid alone.
    EXPECT_EQ("200", Value("SELECT COUNT(*) FROM helvn_s_cannedreply WHERE sid = 1 AND isnotactive = 0"));
    EXPECT_EQ("OMPREDEF-ERR\nYou already have 200 predefined replies of your own - delete some before saving more.",
              Post("/agent/59", "qid=42&predeftitle=T&predefbody=Text&predefscope=me").body);
    EXPECT_TRUE(Has(Post("/agent/58", "checkaction=save&editid=0&predeftitle=N&predefbody=B").body,
                    "You already have 200 predefined replies of your own - delete some before saving more."));
}

// Covers the panel's protection against overwriting and against lost races. One session plays both
// agents: what tells A from B is which guard fields a post carries, not who sends it.
TEST_F(PredefinedReplies, PanelGuardScopesMovesAndDelete)
{
    StartServer({}, {}, [&] {
        Seed();
        Insert("helvn_s_cannedreply",
               {{"crid", "5"}, {"displayorder", "10"}, {"title", "'Shared'"}, {"body", "'Original'"}});
        Insert("helvn_s_cannedreply",
               {{"crid", "6"}, {"displayorder", "20"}, {"deptid", "3"}, {"title", "'Old dept'"}, {"body", "'x'"}});
        Insert("helvn_s_cannedreply",
               {{"crid", "7"}, {"displayorder", "30"}, {"sid", "1"}, {"title", "'Mine A'"}, {"body", "'a'"}});
        // Has the same display order as reply 7 on purpose: swapping 30 with 30 would change
        // nothing, so a move has to renumber first.
        Insert("helvn_s_cannedreply",
               {{"crid", "8"}, {"displayorder", "30"}, {"sid", "1"}, {"title", "'Mine B'"}, {"body", "'b'"}});
    });
    cookie = CookieOf(SignIn("ann@x.org", "secret123"));
    std::string list = Get("/agent/58").body;
    EXPECT_TRUE(Has(list, "<section class=\"om-page om-predef\"><div class=\"om-predef-headrow\"><h2>Predefined "
                          "replies</h2>"));
    EXPECT_TRUE(Has(list, "Everyone in a removed department"));
    EXPECT_TRUE(Has(list, "data-ompredefconfirm=\"Shared\" data-ompredefshared=\"1\""));
    // The inactive department is still offered as the selected scope, so opening and saving such a
    // reply need not change who can use it.
    EXPECT_TRUE(Has(Get("/agent/58?edit=6").body, "<option value=\"d3\" selected>Everyone in a removed department "
                                                  "(as now)</option>"));

    // A opens the shared reply; B saves a change; A's save is refused with A's text kept.
    std::string a = Get("/agent/58?edit=5").body;
    // The three hidden fields describe the reply as it was when the page was made. They go back
    // with the save, and the server compares them with the stored row before it overwrites
    // anything.
    std::string guard =
        "&expsid=" + Field(a, "expsid") + "&expdept=" + Field(a, "expdept") + "&exptok=" + Field(a, "exptok");
    // Stops the test if the token is missing; with an empty guard the refusals below would come
    // for the wrong reason.
    ASSERT_EQ(16u, Field(a, "exptok").size()) << a;
    std::string b =
        Post("/agent/58", "checkaction=save&editid=5&predeftitle=Shared&predefbody=By+B&predefscope=all" + guard).body;
    EXPECT_TRUE(Has(b, "om-notice--ok\" data-omnotice role=\"status\">Reply saved.")) << b;
    // Sends the very guard that B's save has just used. That save changed the body, so the guard
    // now describes an older state and the post must be refused.
    std::string again =
        Post("/agent/58", "checkaction=save&editid=5&predeftitle=Shared&predefbody=By+A&predefscope=all" + guard).body;
    EXPECT_TRUE(Has(again, "Someone else changed this reply after you opened it. Your text is still here - saving "
                           "again will replace their version with yours."));
    // The newline after the tag is dropped by HTML parsers, so it isn't part of the text; the page
    // writes it so that a text starting with a newline of its own keeps it.
    EXPECT_TRUE(Has(again, ">\nBy A</textarea>"));
    // The refused page carries a fresh token that describes B's version. That is what lets the
    // next save, made with guard2, replace it knowingly.
    EXPECT_NE(Field(a, "exptok"), Field(again, "exptok"));
    EXPECT_EQ("By B", Value("SELECT body FROM helvn_s_cannedreply WHERE crid = 5"));
    std::string guard2 = "&expsid=" + Field(again, "expsid") + "&expdept=" + Field(again, "expdept") +
                         "&exptok=" + Field(again, "exptok");
    EXPECT_TRUE(Has(
        Post("/agent/58", "checkaction=save&editid=5&predeftitle=Shared&predefbody=By+A&predefscope=all" + guard2).body,
        "Reply saved."));
    EXPECT_EQ("By A", Value("SELECT body FROM helvn_s_cannedreply WHERE crid = 5"));
    // Without the guard nothing is overwritten; unchanged is an ok notice.
    EXPECT_TRUE(Has(Post("/agent/58", "checkaction=save&editid=5&predeftitle=Shared&predefbody=Z&predefscope=all").body,
                    "Someone else changed this reply after you opened it."));
    // Read again after the last save, so the guard is current and title, body and scope match the
    // stored row. This way the answer is "Nothing had changed" and not the conflict notice.
    std::string g3 = Get("/agent/58?edit=5").body;
    std::string guard3 =
        "&expsid=" + Field(g3, "expsid") + "&expdept=" + Field(g3, "expdept") + "&exptok=" + Field(g3, "exptok");
    EXPECT_TRUE(Has(
        Post("/agent/58", "checkaction=save&editid=5&predeftitle=Shared&predefbody=By+A&predefscope=all" + guard3).body,
        "om-notice--ok\" data-omnotice role=\"status\">Nothing had changed - the reply is as it was."));
    // A zero department, trailing characters and 2^32 - 1 must all end in the permission notice,
    // never in a saved reply. On /agent/59 the scope d0 is answered with "Invalid request."
    // instead.
    for (const char* scope : {"d0", "d12x", "d4294967295"})
        EXPECT_TRUE(Has(Post("/agent/58", std::string("checkaction=save&editid=0&predeftitle=N&predefbody=B&"
                                                      "predefscope=") +
                                              scope)
                            .body,
                        "You do not have permission to share replies there."))
            << scope;

    // Moves: the two own replies share one order; the first cannot move up; moving the second up renumbers.
    EXPECT_TRUE(Has(Post("/agent/58", "checkaction=moveup&crid=7").body,
                    "om-notice--ok\" data-omnotice role=\"status\">That reply cannot move further up."));
    // A refused move must not renumber either, so both orders are still 30.
    EXPECT_EQ("30|30", Value("SELECT (SELECT displayorder FROM helvn_s_cannedreply WHERE crid = 7) || '|' || "
                             "(SELECT displayorder FROM helvn_s_cannedreply WHERE crid = 8)"));
    EXPECT_TRUE(Has(Post("/agent/58", "checkaction=moveup&crid=8").body, "Reply moved up."));
    // Compares the two orders and not their exact values, since renumbering also touches other
    // replies and only the sequence matters here.
    EXPECT_LT(std::stoi(Value("SELECT displayorder FROM helvn_s_cannedreply WHERE crid = 8")),
              std::stoi(Value("SELECT displayorder FROM helvn_s_cannedreply WHERE crid = 7")));
    EXPECT_FALSE(Has(Log(), "AUDIT predefined reply change by ann@x.org: moved"));

    // Another agent deleted the reply A is editing: it comes back as a new reply holding A's text.
    std::string e7 = Get("/agent/58?edit=7").body;
    EXPECT_TRUE(Has(Post("/agent/58", "checkaction=delete&crid=7").body, "Reply deleted."));
    EXPECT_TRUE(Has(Log(), "AUDIT predefined reply change by ann@x.org: deleted predefined reply 7"));
    std::string back = Post("/agent/58", "checkaction=save&editid=7&predeftitle=Mine+A&predefbody=Kept&predefscope=me" +
                                             std::string("&expsid=") + Field(e7, "expsid") +
                                             "&expdept=" + Field(e7, "expdept") + "&exptok=" + Field(e7, "exptok"))
                           .body;
    EXPECT_TRUE(Has(back, "That reply no longer exists. Your text is still here - save it again to keep it as a new "
                          "reply."));
    EXPECT_TRUE(Has(back, "<h2>New predefined reply</h2>"));
    // Editid 0 makes the next save an insert. With 7 left in the form, saving again would run into
    // the same missing reply.
    EXPECT_TRUE(Has(back, "name=\"editid\" value=\"0\""));
    EXPECT_TRUE(Has(back, ">\nKept</textarea>"));
    // Another connection changes the reply between the re-read and the UPDATE (a trigger that makes the
    // UPDATE skip the row stands in for it): an error, the reply untouched, no audit line.
    Sql("CREATE TRIGGER lose_race BEFORE UPDATE OF isnotactive ON helvn_s_cannedreply WHEN OLD.crid = 8 "
        "BEGIN SELECT RAISE(IGNORE); END");
    // Deleting sets isnotactive. RAISE(IGNORE) drops the update without an SQL error, so the
    // server can only notice it by the number of changed rows; it must then report a failure and
    // write no audit line.
    EXPECT_TRUE(Has(Post("/agent/58", "checkaction=delete&crid=8").body,
                    "om-notice--err\" data-omnotice role=\"alert\">That reply was changed or removed by someone else - "
                    "check it and try again."));
    EXPECT_EQ("0", Value("SELECT isnotactive FROM helvn_s_cannedreply WHERE crid = 8"));
    EXPECT_FALSE(Has(Log(), "deleted predefined reply 8"));
    // A search, not a match of the whole page: the library's matcher recurses
    // once per character, and a page is long enough to run out of stack.
    std::string renamed = Post("/agent/58", "checkaction=rename").body;
    std::smatch alert;
    // The pattern asks for role "alert", where Notice would also accept a "status" notice, so this
    // checks the kind of notice along with its text.
    ASSERT_TRUE(std::regex_search(renamed, alert, std::regex("data-omnotice role=\"alert\">([^<]*)<"))) << renamed;
    EXPECT_EQ("That change is not available.", alert[1].str());
}

// Runs in two halves on one server: first moves among Ann's seven foldered replies, then rights
// and limits for shared ones. The second half relies on the first leaving exactly seven active
// personal replies.
TEST_F(PredefinedReplies, FolderMovesSharedWithYouAndTheSharedLimit)
{
    StartServer({}, {}, [&] {
        Seed();
        Sql("DELETE FROM helvn_s_cannedreply; DELETE FROM helvn_s_cannedreplyfolder");  // the starter set
        Insert("helvn_s_cannedreplyfolder", {{"crfolderid", "1"}, {"displayorder", "1"}, {"name", "'Billing'"}});
        Insert("helvn_s_cannedreplyfolder",
               {{"crfolderid", "2"}, {"displayorder", "2"}, {"parentid", "1"}, {"name", "'Refunds'"}});
        Insert("helvn_s_cannedreplyfolder",
               {{"crfolderid", "3"}, {"displayorder", "3"}, {"isnotactive", "1"}, {"name", "'Retired'"}});
        // Display orders interleave the folders and repeat; the panel groups by folder position.
        const struct {
            // By folder this gives three groups: 1 and 6 outside any active folder, 3, 4 and 5 in
            // Billing, 2 and 7 in Refunds. Refund A shares order 20 with Bill A but belongs to a
            // later group, so sorting by order alone would show a different list.
            const char *crid, *order, *folder, *title;
        } kReplies[] = {{"1", "10", "0", "Loose"},   {"2", "20", "2", "Refund A"}, {"3", "20", "1", "Bill A"},
                        {"4", "30", "1", "Bill B"},  {"5", "30", "1", "Bill C"},   {"6", "40", "3", "In retired"},
                        {"7", "50", "2", "Refund B"}};
        for (const auto& r : kReplies)
            Insert("helvn_s_cannedreply", {{"crid", r.crid},
                                           {"displayorder", r.order},
                                           {"sid", "1"},
                                           {"crfolderid", r.folder},
                                           {"title", std::string("'") + r.title + "'"},
                                           {"body", "'text'"}});
        Insert("helvn_s_dept", {{"deptid", "4"}, {"deptname", "'Legal'"}, {"displayorder", "4"}});
        // Ann may share with department 1 only; she sees Billing but may not share there; Legal is closed to her.
        Insert("helvn_s_permissions",
               {{"permid", "1"}, {"sid", "1"}, {"deptid", "1"}, {"allowview", "1"}, {"publishpredef", "1"}});
        Insert("helvn_s_permissions", {{"permid", "2"}, {"sid", "1"}, {"deptid", "2"}, {"allowview", "1"}});
        // One case each: 11 is visible but not hers to change, 12 belongs to every department, 13
        // lies in a department she has no row for, and 14 is personal to sid 2. The last two must
        // not show up at all.
        const struct {
            const char *crid, *deptid, *sid, *title;
        } kSharedReplies[] = {{"11", "2", "0", "Billing help"},
                              {"12", "0", "0", "House style"},
                              {"13", "4", "0", "Legal only"},
                              {"14", "0", "2", "Max own"}};
        for (const auto& r : kSharedReplies)
            Insert("helvn_s_cannedreply", {{"crid", r.crid},
                                           {"displayorder", "900"},
                                           {"deptid", r.deptid},
                                           {"sid", r.sid},
                                           {"title", std::string("'") + r.title + "'"},
                                           {"body", "'Original'"}});
    });
    cookie = CookieOf(SignIn("ann@x.org", "secret123"));
    // The inner ORDER BY fixes the sequence, so the nth number in the result is the order of reply
    // n: "10 20 20 30 30 40 50" at the start.
    const std::string kOrders = "SELECT group_concat(displayorder, ' ') FROM (SELECT displayorder FROM "
                                "helvn_s_cannedreply WHERE crid <= 7 ORDER BY crid)";
    std::string own = Section(Get("/agent/58").body, "Your replies");
    // No folder and an inactive folder's replies first, then Billing, then its subfolder Refunds.
    EXPECT_EQ("Loose|In retired|Bill A|Bill B|Bill C|Refund A|Refund B", Titles(own));
    EXPECT_TRUE(Has(own, "Bill A</strong> <span class=\"om-predef-scope\">Only you</span> <span "
                         "class=\"om-predef-folder\">Folder: Billing</span>"));
    EXPECT_TRUE(Has(own, "Refund B</strong> <span class=\"om-predef-scope\">Only you</span> <span "
                         "class=\"om-predef-folder\">Folder: Refunds</span>"));
    EXPECT_FALSE(Has(own, "Folder: Retired"));
    // The first row of each group has no Up button, the last no Down button.
    for (const char* inert : {"up-1", "up-3", "up-2", "down-6", "down-5", "down-7"})
        EXPECT_FALSE(Has(own, std::string("data-ompredefact=\"") + inert + "\"")) << inert;
    for (const char* live : {"down-1", "up-6", "down-3", "up-4", "up-7", "down-2"})
        EXPECT_TRUE(Has(own, std::string("data-ompredefact=\"") + live + "\"")) << live;

    // At a folder boundary a move is refused as an ok notice, however the display orders lie.
    const struct {
        const char *form, *notice;
    } kBoundaries[] = {
        {"checkaction=moveup&crid=3", "That reply cannot move further up."},      // Bill A after In retired
        {"checkaction=movedown&crid=6", "That reply cannot move further down."},  // In retired before Bill A
        {"checkaction=movedown&crid=5", "That reply cannot move further down."},  // Bill C before Refund A
        {"checkaction=moveup&crid=2", "That reply cannot move further up."},      // Refund A after Bill C
        {"checkaction=moveup&crid=1", "That reply cannot move further up."},      // the very first
        {"checkaction=movedown&crid=7", "That reply cannot move further down."},  // the very last
    };
    for (const auto& c : kBoundaries) {
        std::string answer = Post("/agent/58", c.form).body;
        EXPECT_EQ(c.notice, Notice(answer)) << c.form;
        EXPECT_TRUE(Has(answer, "om-notice--ok")) << c.form;
        // Checked after each row, because a refused move must neither swap nor renumber, and the
        // next row counts on the same starting state.
        EXPECT_EQ("10 20 20 30 30 40 50", Value(kOrders)) << c.form;
    }
    // Bill B and Bill C share an order: the whole list is renumbered 10, 20, ... before the two swap.
    EXPECT_EQ("Reply moved down.", Notice(Post("/agent/58", "checkaction=movedown&crid=4").body));
    // Renumbering goes by the old display order, ties by crid, and not by the folder grouping:
    // replies 1 to 7 get 10 to 70. Then Bill B (40) and Bill C (50) swap, which gives 50 and 40 in
    // the fourth and fifth place.
    EXPECT_EQ("10 20 30 50 40 60 70", Value(kOrders));
    EXPECT_EQ("Loose|In retired|Bill A|Bill C|Bill B|Refund A|Refund B",
              Titles(Section(Get("/agent/58").body, "Your replies")));
    // Inside a folder a move goes one row, across orders that other folders' replies hold in between.
    EXPECT_EQ("Reply moved up.", Notice(Post("/agent/58", "checkaction=moveup&crid=7").body));
    // No orders repeat now, so nothing is renumbered: Refund B (70) and Refund A (20) just trade
    // numbers. Replies of other folders with orders in between keep theirs.
    EXPECT_EQ("10 70 30 50 40 60 20", Value(kOrders));
    EXPECT_EQ("Loose|In retired|Bill A|Bill C|Bill B|Refund B|Refund A",
              Titles(Section(Get("/agent/58").body, "Your replies")));
    EXPECT_FALSE(Has(Log(), "AUDIT predefined reply change"));

    // 499 active replies shared with department 1, three retired ones, and Ann's personal ones up to 200.
    Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 502) "
        "INSERT INTO helvn_s_cannedreply (adddate, isnotactive, displayorder, deptid, sid, crfolderid, title, "
        "body) SELECT 1, i > 499, 100 + i, 1, 0, 0, 'S' || i, 'b' FROM n");
    // 193 more beside the seven above make exactly 200, her personal limit. P1 gets deptid 1 (1 %
    // 3) but keeps sid 1, so it stays personal; it is used further down.
    Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 193) "
        "INSERT INTO helvn_s_cannedreply (adddate, isnotactive, displayorder, deptid, sid, crfolderid, title, "
        "body) SELECT 1, 0, 1000 + i, i % 3, 1, 0, 'P' || i, 'b' FROM n");
    std::string list = Get("/agent/58").body;
    std::string withYou = Section(list, "Shared with you");
    EXPECT_TRUE(Has(withYou, "Only agents allowed to share replies with that department can change these."));
    // Billing and every department: Ann sees them but may not share there (not in every department).
    EXPECT_EQ("Billing help|House style", Titles(withYou));
    EXPECT_TRUE(Has(withYou, "<span class=\"om-predef-scope\">Everyone in Billing</span>"));
    EXPECT_TRUE(Has(withYou, "<span class=\"om-predef-scope\">Everyone, in every department</span>"));
    // These rows are read-only: they have neither a link to the editor nor an action button.
    EXPECT_FALSE(Has(withYou, "data-ompredefnav") || Has(withYou, "data-ompredefact")) << withYou;
    EXPECT_FALSE(Has(list, "Legal only") || Has(list, "Max own"));
    std::string changeable = Section(list, "Shared replies you can change");
    size_t rows = 0;
    // Counts rows by their class name. The page's title row is called om-predef-headrow, which
    // doesn't contain this text. Expected are the 499 active S replies; the three retired ones and
    // the two she may only read are left out.
    for (size_t at = changeable.find("om-predef-row"); at != std::string::npos;
         at = changeable.find("om-predef-row", at + 1))
        ++rows;
    EXPECT_EQ(499u, rows);

    // Nothing changes a reply shared with her only; a save keeps her text as a new reply.
    const char kNoRight[] = "You do not have permission to change shared replies in that department.";
    for (const char* form : {"checkaction=moveup&crid=11", "checkaction=movedown&crid=12", "checkaction=delete&crid=11",
                             "checkaction=delete&crid=12"})
        EXPECT_EQ(kNoRight, Notice(Post("/agent/58", form).body)) << form;
    EXPECT_EQ(kNoRight, Notice(Get("/agent/58?edit=12").body));
    // A reply she may not even see is answered as if it didn't exist, while one she can see gets
    // the permission notice.
    EXPECT_EQ("That reply no longer exists.", Notice(Get("/agent/58?edit=13").body));
    // Sent without guard fields, yet the answer is about the missing right and not about a
    // conflict. Her text comes back in a form for a new reply.
    std::string kept = Post("/agent/58", "checkaction=save&editid=11&predeftitle=Billing+help&predefbody=Mine").body;
    EXPECT_EQ(std::string(kNoRight) + " Your text is still here - save it again to keep it as a new reply.",
              Notice(kept));
    EXPECT_TRUE(Has(kept, "name=\"editid\" value=\"0\""));
    EXPECT_TRUE(Has(kept, ">\nMine</textarea>"));
    EXPECT_EQ("Original|Original",
              Value("SELECT group_concat(body, '|') FROM helvn_s_cannedreply WHERE crid IN (11, 12)"));
    // A refused delete must leave both active; the comparison isnotactive = 0 yields 1 for each.
    EXPECT_EQ("1|1",
              Value("SELECT group_concat(isnotactive = 0, '|') FROM helvn_s_cannedreply WHERE crid IN (11, 12)"));

    // Her own list is full, but department 1 still takes its 500th shared reply.
    const char kOwnFull[] = "You already have 200 predefined replies of your own - delete some before saving more.";
    const char kSharedFull[] =
        "There are already 500 predefined replies shared there - delete some before sharing more.";
    // Personal and shared replies have separate limits: this save fails on her own 200, and the
    // next one succeeds because it counts against department 1.
    EXPECT_EQ(kOwnFull, Notice(Post("/agent/58", "checkaction=save&editid=0&predeftitle=N&predefbody=B").body));
    EXPECT_TRUE(
        Has(Post("/agent/59", "qid=42&predeftitle=Five+hundred&predefbody=Hi&predefscope=d1").body, "OMPREDEF-OK\n"));
    // Counts active shared replies only. The three retired ones are left out, which is why
    // department 1 still had room for one more at 499.
    const std::string kShared = "SELECT COUNT(*) FROM helvn_s_cannedreply WHERE sid = 0 AND deptid = 1 AND "
                                "isnotactive = 0";
    EXPECT_EQ("500", Value(kShared));
    // The 501st is refused on both pages, and so is moving a personal reply there; the form keeps the text.
    EXPECT_EQ("OMPREDEF-ERR\n" + std::string(kSharedFull),
              Post("/agent/59", "qid=42&predeftitle=One+more&predefbody=Hi&predefscope=d1").body);
    std::string refused =
        Post("/agent/58", "checkaction=save&editid=0&predeftitle=One+more&predefbody=Kept&predefscope=d1").body;
    EXPECT_EQ(kSharedFull, Notice(refused));
    EXPECT_TRUE(Has(refused, "value=\"One more\"") && Has(refused, ">\nKept</textarea>"));
    EXPECT_TRUE(Has(refused, "<option value=\"d1\" selected>"));
    std::string p1crid = Value("SELECT crid FROM helvn_s_cannedreply WHERE title = 'P1'");
    std::string p1 = Get("/agent/58?edit=" + p1crid).body;
    // A current guard is needed here so that the refusal is due to the full department and not to
    // a conflict.
    std::string guard =
        "&expsid=" + Field(p1, "expsid") + "&expdept=" + Field(p1, "expdept") + "&exptok=" + Field(p1, "exptok");
    EXPECT_EQ(kSharedFull, Notice(Post("/agent/58", "checkaction=save&editid=" + p1crid +
                                                        "&predeftitle=P1&predefbody=b&predefscope=d1" + guard)
                                      .body));
    // Still sid 1, so the reply is personal as before. Its deptid was 1 from the start and says
    // nothing about whether the move went through.
    EXPECT_EQ("1|1", Value("SELECT sid || '|' || deptid FROM helvn_s_cannedreply WHERE crid = " + p1crid));
    // Every department is a scope of its own, but Ann may not share there.
    EXPECT_EQ("You do not have permission to share replies there.",
              Notice(Post("/agent/58", "checkaction=save&editid=0&predeftitle=A&predefbody=B&predefscope=all").body));
    // Retiring one shared reply makes room again.
    std::string s1 = Value("SELECT crid FROM helvn_s_cannedreply WHERE title = 'S1'");
    // Brings the active count down from 500 to 499, so the save that was refused above now fits,
    // and the final count is 500 again.
    EXPECT_EQ("Reply deleted.", Notice(Post("/agent/58", "checkaction=delete&crid=" + s1).body));
    EXPECT_EQ(
        "Reply saved.",
        Notice(
            Post("/agent/58", "checkaction=save&editid=0&predeftitle=One+more&predefbody=Kept&predefscope=d1").body));
    EXPECT_EQ("500", Value(kShared));
}

// Leaves the clicking to the browser script and afterwards checks its screenshots, the stored rows
// and the log. The skip comes before StartServer, so no server is started when the browser is
// missing.
TEST_F(PredefinedReplies, BrowserWalk)
{
    struct stat st;
    if (hvtest::BrowserScriptFolder().empty())
        GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
    // The script starts with Greeting (5) above Sign-off (6); the order check at the end expects
    // the two to have changed places.
    StartServer({}, {}, [&] {
        Seed();
        Insert("helvn_s_cannedreply", {{"crid", "100"},
                                       {"displayorder", "5"},
                                       {"sid", "1"},
                                       {"title", "'Greeting'"},
                                       {"body", "'Hello and thanks for writing.'"}});
        Insert("helvn_s_cannedreply", {{"crid", "101"},
                                       {"displayorder", "6"},
                                       {"sid", "1"},
                                       {"title", "'Sign-off'"},
                                       {"body", "'Kind regards'"}});
    });
    std::string shots = hvtest::ScreenshotFolder();
    std::string url = "HV_AGENT_URL=http://127.0.0.1:" + std::to_string(port);
    std::string out = dir.Path() + "/node.txt";
    // An empty result means that the script passed; otherwise its text appears as the failure
    // message. The port in url is known only once the server has been started.
    EXPECT_EQ("", hvtest::RunBrowserScript("predefined.test.mjs", {url, "TZ=UTC"}, dir.Path(), out));
    for (const char* shot : {"predefined-saved-from-ticket.png", "predefined-used-in-reply.png", "predefined-panel.png",
                             "predefined-shared.png", "predefined-moved.png", "predefined-deleted.png"})
        EXPECT_EQ(0, stat((shots + "/" + shot).c_str(), &st)) << shot;
    // What the browser did is what was stored.
    EXPECT_EQ("1|0|0", Value("SELECT isnotactive || '|' || sid || '|' || deptid FROM helvn_s_cannedreply WHERE "
                             "title = 'Refund sent'"));
    // By now the script has deleted this reply, as the 1 in "1|0|0" above shows, yet its text can
    // still be read: deleting marks the row and keeps it.
    EXPECT_EQ("Your refund is on its way.", Value("SELECT body FROM helvn_s_cannedreply WHERE title = 'Refund sent'"));
    EXPECT_EQ("1", Value("SELECT (SELECT displayorder FROM helvn_s_cannedreply WHERE crid = 100) > "
                         "(SELECT displayorder FROM helvn_s_cannedreply WHERE crid = 101)"));
    std::string log = Log();
    // The log keeps the scopes the row itself no longer shows: a reply was first shared with
    // department 1 from the ticket, while the stored row ends with deptid 0, every department.
    EXPECT_TRUE(Has(log, "(shared, department 1) from ticket 42")) << log;
    EXPECT_TRUE(Has(log, "(shared, every department)")) << log;
}

}  // namespace
