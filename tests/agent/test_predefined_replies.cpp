// The Replies panel and saving a reply from the reply box end to end: helvnd
// -console on SQLite, signed in as an agent, spoken to over HTTP with libcurl.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/agent/hv_agent_server.h"

namespace {

bool Has(const std::string& body, const std::string& text)
{
    return body.find(text) != std::string::npos;
}

std::string Field(const std::string& body, const std::string& name)
{
    std::smatch m;
    std::regex re("name=\"" + name + "\" value=\"([^\"]*)\"");
    return std::regex_search(body, m, re) ? m[1].str() : "";
}

std::string Enc(const std::string& s)
{
    std::string out;
    char hex[4];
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

class PredefinedReplies : public AgentServer {
protected:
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

TEST_F(PredefinedReplies, SaveFromTheReplyBox)
{
    StartServer({}, {}, [&] { Seed(); });
    cookie = CookieOf(SignIn("ann@x.org", "secret123"));
    // The demo post: a personal reply, answered with its crid and the refreshed select.
    Reply r = Post("/agent/59", "qid=42&predeftitle=Hello&predefbody=Thanks&predefscope=me");
    ASSERT_TRUE(Has(r.body, "OMPREDEF-OK\n")) << r.body;
    std::string crid = Value("SELECT crid FROM helvn_s_cannedreply WHERE title = 'Hello'");
    EXPECT_EQ("OMPREDEF-OK\n" + crid + "\n", r.body.substr(0, 13 + crid.size()));
    EXPECT_TRUE(Has(r.body, "<option value=\"" + crid + "\" data-body=\"Thanks\">Hello</option>"));
    EXPECT_TRUE(Has(Log(), "AUDIT predefined reply change by ann@x.org: created predefined reply " + crid +
                               " (personal) from ticket 42"))
        << Log();

    std::string pic = "<img src=\"data:image/png;base64,iVBORw0KGgo=\">";
    r = Post("/agent/59",
             "qid=42&predeftitle=Pics&predefhtml=" + Enc("<p>Hello <b>there</b></p>" + pic + pic) + "&predefscope=me");
    EXPECT_TRUE(std::regex_search(r.body, std::regex("^OMPREDEF-OK\n[0-9]+ picturesleftout=2\n<select"))) << r.body;
    EXPECT_TRUE(Has(Value("SELECT body FROM helvn_s_cannedreply WHERE title = 'Pics'"), "**there**"));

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
    std::string before = Value("SELECT COUNT(*) FROM helvn_s_cannedreply");
    for (const auto& c : kRefusals) EXPECT_EQ("OMPREDEF-ERR\n" + c.answer, Post("/agent/59", c.form).body);
    EXPECT_EQ(before, Value("SELECT COUNT(*) FROM helvn_s_cannedreply"));

    // Ann has no permission rows: she may share with every department.
    r = Post("/agent/59", "qid=42&predeftitle=Everyone&predefbody=Hi&predefscope=all");
    EXPECT_TRUE(Has(r.body, "OMPREDEF-OK\n")) << r.body;
    EXPECT_EQ("0|0", Value("SELECT sid || '|' || deptid FROM helvn_s_cannedreply WHERE title = 'Everyone'"));
    // With a row that allows nothing, "all" is refused.
    Insert("helvn_s_permissions", {{"permid", "1"}, {"sid", "1"}, {"deptid", "1"}, {"allowview", "1"}});
    Restart();
    cookie = CookieOf(SignIn("ann@x.org", "secret123"));
    EXPECT_EQ("OMPREDEF-ERR\nYou do not have permission to share predefined replies with every department.",
              Post("/agent/59", "qid=42&predeftitle=T&predefbody=Text&predefscope=all").body);
    // Sharing nowhere: the editor has no scope select and a new reply is personal.
    std::string editor = Send("/agent/58?edit=0", "", {cookie}).body;
    EXPECT_TRUE(Has(editor, "<h2>New predefined reply</h2>"));
    EXPECT_FALSE(Has(editor, "predefscope"));
    // The 201st personal reply is refused whatever its department.
    Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
        "INSERT INTO helvn_s_cannedreply (adddate, isnotactive, displayorder, deptid, sid, crfolderid, title, body) "
        "SELECT 1, 0, 1000 + i, i % 3, 1, 0, 'P' || i, 'b' FROM n WHERE i <= 200 - (SELECT COUNT(*) FROM "
        "helvn_s_cannedreply WHERE sid = 1 AND isnotactive = 0)");
    EXPECT_EQ("200", Value("SELECT COUNT(*) FROM helvn_s_cannedreply WHERE sid = 1 AND isnotactive = 0"));
    EXPECT_EQ("OMPREDEF-ERR\nYou already have 200 predefined replies of your own - delete some before saving more.",
              Post("/agent/59", "qid=42&predeftitle=T&predefbody=Text&predefscope=me").body);
    EXPECT_TRUE(Has(Post("/agent/58", "checkaction=save&editid=0&predeftitle=N&predefbody=B").body,
                    "You already have 200 predefined replies of your own - delete some before saving more."));
}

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
        Insert("helvn_s_cannedreply",
               {{"crid", "8"}, {"displayorder", "30"}, {"sid", "1"}, {"title", "'Mine B'"}, {"body", "'b'"}});
    });
    cookie = CookieOf(SignIn("ann@x.org", "secret123"));
    std::string list = Get("/agent/58").body;
    EXPECT_TRUE(Has(list, "<section class=\"om-page om-predef\"><div class=\"om-predef-headrow\"><h2>Predefined "
                          "replies</h2>"));
    EXPECT_TRUE(Has(list, "Everyone in a removed department"));
    EXPECT_TRUE(Has(list, "data-ompredefconfirm=\"Shared\" data-ompredefshared=\"1\""));
    EXPECT_TRUE(Has(Get("/agent/58?edit=6").body, "<option value=\"d3\" selected>Everyone in a removed department "
                                                  "(as now)</option>"));

    // A opens the shared reply; B saves a change; A's save is refused with A's text kept.
    std::string a = Get("/agent/58?edit=5").body;
    std::string guard =
        "&expsid=" + Field(a, "expsid") + "&expdept=" + Field(a, "expdept") + "&exptok=" + Field(a, "exptok");
    ASSERT_EQ(16u, Field(a, "exptok").size()) << a;
    std::string b =
        Post("/agent/58", "checkaction=save&editid=5&predeftitle=Shared&predefbody=By+B&predefscope=all" + guard).body;
    EXPECT_TRUE(Has(b, "om-notice--ok\" data-omnotice role=\"status\">Reply saved.")) << b;
    std::string again =
        Post("/agent/58", "checkaction=save&editid=5&predeftitle=Shared&predefbody=By+A&predefscope=all" + guard).body;
    EXPECT_TRUE(Has(again, "Someone else changed this reply after you opened it. Your text is still here - saving "
                           "again will replace their version with yours."));
    EXPECT_TRUE(Has(again, ">\nBy A</textarea>"));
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
    std::string g3 = Get("/agent/58?edit=5").body;
    std::string guard3 =
        "&expsid=" + Field(g3, "expsid") + "&expdept=" + Field(g3, "expdept") + "&exptok=" + Field(g3, "exptok");
    EXPECT_TRUE(Has(
        Post("/agent/58", "checkaction=save&editid=5&predeftitle=Shared&predefbody=By+A&predefscope=all" + guard3).body,
        "om-notice--ok\" data-omnotice role=\"status\">Nothing had changed - the reply is as it was."));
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
    EXPECT_EQ("30|30", Value("SELECT (SELECT displayorder FROM helvn_s_cannedreply WHERE crid = 7) || '|' || "
                             "(SELECT displayorder FROM helvn_s_cannedreply WHERE crid = 8)"));
    EXPECT_TRUE(Has(Post("/agent/58", "checkaction=moveup&crid=8").body, "Reply moved up."));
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
    EXPECT_TRUE(Has(back, "name=\"editid\" value=\"0\""));
    EXPECT_TRUE(Has(back, ">\nKept</textarea>"));
    // Another connection changes the reply between the re-read and the UPDATE (a trigger that makes the
    // UPDATE skip the row stands in for it): an error, the reply untouched, no audit line.
    Sql("CREATE TRIGGER lose_race BEFORE UPDATE OF isnotactive ON helvn_s_cannedreply WHEN OLD.crid = 8 "
        "BEGIN SELECT RAISE(IGNORE); END");
    EXPECT_TRUE(Has(Post("/agent/58", "checkaction=delete&crid=8").body,
                    "om-notice--err\" data-omnotice role=\"alert\">That reply was changed or removed by someone else - "
                    "check it and try again."));
    EXPECT_EQ("0", Value("SELECT isnotactive FROM helvn_s_cannedreply WHERE crid = 8"));
    EXPECT_FALSE(Has(Log(), "deleted predefined reply 8"));
    EXPECT_EQ("That change is not available.",
              std::regex_replace(Post("/agent/58", "checkaction=rename").body,
                                 std::regex("^.*data-omnotice role=\"alert\">([^<]*)<.*$"), "$1"));
}

}  // namespace
