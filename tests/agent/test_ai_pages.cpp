// test_ai_pages.cpp - the AI reply draft (42), summary (43) and own
// instructions (60) pages end to end: helvnd -console on SQLite with seeded
// agents, tickets and hooks, and a fake AI provider on a loopback address of
// its own that records every request.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/hv_ai_grounding.h"
#include "agent/hv_ai_pages.h"
#include "tests/agent/hv_agent_server.h"
#include "tests/support/hv_browser_script.h"
#include "tests/support/hv_fake_http.h"
#include "tests/support/hv_form_encode.h"

namespace {

// Returns the change token of a text as the pages print it: 16 characters, with the 17th byte of
// the buffer for the terminating null. Expected answers are built with the same function the
// server code offers, so the tests compare tokens without fixing their values, except for the
// empty text.
std::string Token(const std::string& text)
{
    char out[17];
    TextChangeToken(text.data(), (int32_t)text.size(), out);
    return out;
}

using hvtest::UrlEncode;

// The JSON string form of a text, as the provider request carries it.
std::string JsonText(const std::string& text)
{
    // Escapes just newline, quote and backslash, which is enough for the texts compared here. A
    // text with a tab or another control character would need more cases before it could be
    // searched for in a request body.
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

std::string BodyOf(const std::string& raw)
{
    // The first empty line ends the request head, so the body starts four bytes after the match. A
    // request without that separator gives an empty body, which makes the searches that follow
    // fail instead of matching in the head.
    size_t at = raw.find("\r\n\r\n");
    return at == std::string::npos ? "" : raw.substr(at + 4);
}

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'. Insert takes
// its values as SQL text, so numbers are passed bare and strings have to be quoted, here or by
// hand as in Seed.
std::string Quote(const std::string& v)
{
    std::string out = "'";
    for (char c : v) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Fixture shared by the tests below: a running server with seeded tables, the fake provider its
// hooks point to, and Ann's session. Each test sets the provider's replies first, then posts forms
// to pages 42, 43 or 60 and checks both the answer and what the fake recorded.
class AIPages : public AgentServer {
protected:
    void SetUp() override
    {
        std::string error;
        // The fake has to be up before the server is seeded, because Seed writes fake.Url
        // addresses into the hook rows.
        ASSERT_TRUE(fake.Start("", "", false, "", &error)) << error;
        StartServer({}, {}, [&] { Seed(); });
        ann = CookieOf(SignIn("ann@x.org", "secret123"));
        // A cookie with nothing after the equals sign means the sign-in gave no session. Stopping
        // here keeps that from showing up later as a row of confusing page failures.
        ASSERT_NE("Cookie: helvn_ses=", ann);
    }
    // One row of the hook table. Seed fills it by position, so the order of the fields matters:
    // id, type and provider come first, then the three texts, then the two flags.
    struct Hook {
        int id, type, provider;
        std::string endpoint, instructions, brief;
        int inactive, ground;
    };
    void AddHook(const Hook& h)
    {
        // The adddate of 1000 is the version of the hook that saved texts are tied to.
        // OwnInstructionsAndBriefWithTheirTokens moves it to 2000 and back, so a change here has
        // to be made there too.
        Insert("helvn_s_aihook", {{"hookid", std::to_string(h.id)},
                                  {"adddate", "1000"},
                                  {"isnotactive", std::to_string(h.inactive)},
                                  {"displayorder", std::to_string(h.id)},
                                  {"name", Quote("hook " + std::to_string(h.id))},
                                  {"hooktype", std::to_string(h.type)},
                                  {"endpoint", Quote(h.endpoint)},
                                  {"instructions", Quote(h.instructions)},
                                  {"providertype", std::to_string(h.provider)},
                                  {"productbrief", Quote(h.brief)},
                                  {"groundctx", std::to_string(h.ground)}});
    }
    void Seed()
    {
        // Clears the hook rows already present so that ids 1 to 10 are free and the tests know
        // exactly which hooks exist; id 99 can then stand for one that does not.
        Sql("DELETE FROM helvn_s_aihook");
        // 10 open in department 1; 11 in department 2, which Ann may not see.
        Insert("helvn_s_permissions", {{"sid", "1"}, {"deptid", "1"}, {"allowview", "1"}});
        // The status, priority and department ids set here are looked up by name again when the
        // provider test builds the ticket heading it expects.
        Insert("helvn_s_query", {{"qid", "10"},
                                 {"qtag", "'HV-10'"},
                                 {"subject", "'Printer jam'"},
                                 {"deptid", "1"},
                                 {"priorityid", "2"},
                                 {"statusid", "1"}});
        Insert("helvn_s_query",
               {{"qid", "11"}, {"qtag", "'HV-11'"}, {"subject", "'Hidden'"}, {"deptid", "2"}, {"statusid", "1"}});
        // Type 100 appears in the prompt as [Requester] and type 300, used for the next message,
        // as [Internal note]. The dates are 100 seconds apart, so the two messages have a definite
        // order in the conversation.
        Insert("helvn_s_message", {{"qid", "10"},
                                   {"adddate", "1700000000"},
                                   {"msgtype", "100"},
                                   {"firstname", "'Rita'"},
                                   {"lastname", "'Ro'"},
                                   {"textcontent", "'The printer jams.'"}});
        Insert("helvn_s_message", {{"qid", "10"},
                                   {"adddate", "1700000100"},
                                   {"msgtype", "300"},
                                   {"firstname", "'Ann'"},
                                   {"lastname", "'Lee'"},
                                   {"textcontent", "'Internal: check tray.'"}});
        // Each hook differs from the working hook 1 in what one case needs: 2 uses a chat provider
        // and has a brief, 3 is inactive, 4 has no endpoint, 5 has a type the pages do not know, 6
        // to 8 get special replies, 9 has a brief one character over the limit, and 10 turns
        // grounding on.
        std::vector<Hook> hooks = {
            {1, 1, 0, fake.Url("/r/plain"), "Be brief.", "", 0, 0},
            {2, 1, 2, fake.Url("/r/chat"), "Hook rules.", "We support printers.", 0, 0},
            {3, 1, 0, fake.Url("/r/plain"), "", "", 1, 0},
            {4, 1, 0, "", "", "", 0, 0},
            {5, 3, 0, fake.Url("/r/plain"), "", "", 0, 0},
            {6, 1, 0, fake.Url("/r/s204"), "", "", 0, 0},
            {7, 1, 0, fake.Url("/r/blank"), "", "", 0, 0},
            {8, 1, 0, fake.Url("/r/md"), "", "", 0, 0},
            {9, 1, 0, fake.Url("/r/plain"), "", std::string(4097, 'b'), 0, 0},
            {10, 1, 0, fake.Url("/r/plain"), "Ground it.", "", 0, 1},
        };
        for (const Hook& h : hooks) AddHook(h);
        // Two articles for the grounded hook: the one that matches the ticket
        // better is the later one in the index.
        auto article = [&](int id, const std::string& title, const std::string& content) {
            Insert("helvn_s_kbarticle", {{"kbid", std::to_string(id)},      {"adddate", "1"},
                                         {"lastupdated", "1780000000"},     {"kbcatid", "0"},
                                         {"authorid", "1"},                 {"title", Quote(title)},
                                         {"summary", "''"},                 {"tags", "''"},
                                         {"content", Quote(content)},       {"isinternal", "0"},
                                         {"isfeatured", "0"},               {"ishidden", "0"},
                                         {"viewcount", "0"},                {"helpfulcount", "0"},
                                         {"isdraft", "0"},                  {"needsupdate", "0"}});
        };
        // Both articles mention a printer, so both can match the ticket, but only article 22
        // shares the word jam with its subject and message. The weaker match has the lower id, so
        // a list in id order would put 21 first and fail the grounding test.
        article(21, "Toner care", "Keep toner cartridges cool and dry. Shake a new toner cartridge before use; "
                                 "a printer may warn about toner early.");
        article(22, "Clearing a paper jam", "When the printer jams, open the tray and clear the jam. A jam that "
                                           "comes back means worn rollers in the printer.");
    }
    // An empty cookie stands for Ann's session, so a test needs to name only the page and the
    // form.
    Reply Post(int page, const std::string& form, const std::string& cookie = "")
    {
        return Send("/agent/" + std::to_string(page), form, {cookie.empty() ? ann : cookie}, true);
    }
    hvtest::FakeHttpServer fake;
    // The whole request header line, name included, ready to be passed to Send.
    std::string ann;
};

TEST_F(AIPages, RefusalsInOrderSendNothingToTheHook)
{
    fake.SetReply("plain", 200, "A draft");
    fake.SetReply("s204", 204, "");
    fake.SetReply("blank", 200, " \t\r\n ");
    // Each row breaks one thing and leaves the rest valid, so the message shows which check
    // refused it. Ticket 11 exists but gets the same answer as 999, which does not, so the reply
    // does not tell Ann that a hidden ticket is there.
    struct Case {
        std::string form;
        std::string message;
    } cases[] = {
        {"qid=10", "This AI hook is not available."},
        {"qid=10&hookid=0", "This AI hook is not available."},
        {"qid=10&hookid=99", "This AI hook is not available."},
        {"qid=10&hookid=3", "This AI hook is not available."},
        {"qid=10&hookid=4", "The hook has no endpoint configured."},
        {"hookid=1", "This ticket no longer exists."},
        {"qid=999&hookid=1", "This ticket no longer exists."},
        {"qid=11&hookid=1", "This ticket no longer exists."},
        {"qid=10&hookid=5", "The hook has an unknown type."},
    };
    // Draft and summary refuse with the same messages; only the code on the first line differs.
    for (int page : {42, 43}) {
        std::string code = page == 42 ? "OMDRAFT-ERR\n" : "OMSUM-ERR\n";
        for (const Case& c : cases) {
            Reply r = Post(page, c.form);
            EXPECT_EQ(200, r.status);
            EXPECT_EQ(code + c.message, r.body) << page << " " << c.form;
        }
        EXPECT_EQ(code + "Invalid request.", Send("/agent/" + std::to_string(page), "", {ann}).body);
    }
    // Nine forms and one empty request on each of two pages make 20 refusals, and the fake must
    // have seen none of them. It had a good reply ready for hook 1, so a call that slipped through
    // would show here.
    EXPECT_TRUE(fake.Requests().empty());

    // Failures of the hook itself, after it was called.
    EXPECT_EQ("OMDRAFT-ERR\nThe hook endpoint answered with status 204.", Post(42, "qid=10&hookid=6").body);
    EXPECT_EQ("OMSUM-ERR\nThe hook endpoint answered with status 204.", Post(43, "qid=10&hookid=6").body);
    // The blank reply has status 200 and holds only spaces, a tab and a line break, so it shows
    // that whitespace alone counts as an empty answer.
    EXPECT_EQ("OMDRAFT-ERR\nThe hook returned an empty draft.", Post(42, "qid=10&hookid=7").body);
    EXPECT_EQ("OMSUM-ERR\nThe hook returned an empty summary.", Post(43, "qid=10&hookid=7").body);
    // Two pages times two failing hooks make four calls. The count is checked again at the end to
    // show that the unreadable tables added none.
    EXPECT_EQ(4u, fake.Requests().size());

    // Unreadable records stop the page before anything is sent.
    Sql("ALTER TABLE helvn_s_solveraiprompt RENAME TO hidden_prompts");
    // With the table renamed the read fails, which differs from finding no saved row. Taking it
    // for "nothing saved" would send the hook's own instructions in place of the agent's, so the
    // draft has to stop.
    EXPECT_EQ("OMDRAFT-ERR\nYour saved AI instructions could not be read - nothing was sent to the AI provider.",
              Post(42, "qid=10&hookid=1").body);
    EXPECT_EQ("OMAIPROMPT-ERR\nYour AI instructions could not be loaded - please try again.",
              Post(60, "checkaction=load&hookid=1").body);
    // The token sent is the right one for hook 1's empty brief, so this refusal comes from the
    // table and not from a token mismatch.
    EXPECT_EQ("OMAIPROMPT-ERR\nYour product brief could not be saved - please try again.",
              Post(60, "checkaction=reset&field=brief&hookid=1&exptok=14650fb0739d0383").body);
    // The prompts table has to be back before the messages table goes away; otherwise the draft
    // page would stop at the instructions and never show the message expected below.
    Sql("ALTER TABLE hidden_prompts RENAME TO helvn_s_solveraiprompt");
    Sql("ALTER TABLE helvn_s_message RENAME TO hidden_messages");
    for (int page : {42, 43})
        EXPECT_EQ(std::string(page == 42 ? "OMDRAFT-ERR" : "OMSUM-ERR") +
                      "\nThe ticket's messages could not be read - nothing was sent to the AI provider. Please try "
                      "again.",
                  Post(page, "qid=10&hookid=1").body);
    Sql("ALTER TABLE hidden_messages RENAME TO helvn_s_message");
    EXPECT_EQ(4u, fake.Requests().size());
}

TEST_F(AIPages, ProviderAndPlainHooksGetInstructionsBriefAndTicket)
{
    // The chat reply wraps its text in JSON, and the page must hand back just the content field.
    // The plain reply is the draft itself.
    fake.SetReply("chat", 200, "{\"choices\":[{\"message\":{\"content\":\"Hello **there**\"}}]}");
    fake.SetReply("plain", 200, "Plain draft");
    // The agent's own instructions replace the hook's for this hook version.
    std::string load = Post(60, "checkaction=load&hookid=2").body;
    // A load answers with a flag, a token and the text. The flag is 0 while the hook's own text
    // applies and 1 once the agent has saved one. The save below has to send this token back.
    ASSERT_EQ("OMAIPROMPT-OK\n0 " + Token("Hook rules.") + "\nHook rules.", load);
    // The first 36 characters are compared: 14 for the status line with its newline, 6 for "saved
    // " and 16 for the token.
    ASSERT_EQ("OMAIPROMPT-OK\nsaved " + Token("My rules."),
              Post(60, "checkaction=save&hookid=2&aiprompt=My+rules.&end=1&exptok=" + Token("Hook rules."))
                  .body.substr(0, 36));

    EXPECT_EQ("OMDRAFT-OK\nHello **there**\n--OMDRAFT-SOURCES--\nbrief=standard grounding=off\n",
              Post(42, "qid=10&hookid=2&src=1").body);
    // Loading and saving instructions made no call to the provider, so the draft is request 0. The
    // indexes used further down count on from it.
    ASSERT_EQ(1u, fake.Requests().size());
    std::string body = BodyOf(fake.Requests()[0]);
    // The system message has a fixed order: the agent's instructions, the guidance on using
    // references, then the product brief. Hook 2's own "Hook rules." must not appear, since the
    // saved text replaces it.
    std::string system = "My rules.\n\n" + std::string(kReferenceGuidance) +
                         "\n\n=== REFERENCE: WHAT WE SUPPORT (product brief) ===\nWe support printers.\n";
    // One long search text proves order and adjacency at once: system message, user message,
    // ticket heading, conversation. Status, priority and department names are read from the
    // database, so the test does not depend on their wording. It ends after the requester's name,
    // leaving what follows it open.
    EXPECT_NE(std::string::npos,
              body.find("\"messages\":[{\"role\":\"system\",\"content\":\"" + JsonText(system) +
                        "\"},{\"role\":\"user\",\"content\":\"=== TICKET ===\\nTag: HV-10\\nSubject: Printer jam\\n"
                        "Status: " +
                        Value("SELECT name FROM helvn_s_status WHERE statusid = 1") +
                        "\\nPriority: " + Value("SELECT name FROM helvn_s_priority WHERE priorityid = 2") +
                        "\\nDepartment: " + Value("SELECT deptname FROM helvn_s_dept WHERE deptid = 1") +
                        "\\n\\n=== CONVERSATION (oldest first) ===\\n[Requester] Rita Ro - "))
        << body;
    EXPECT_NE(std::string::npos, body.find("\\n[Internal note] Ann Lee - "));
    // The closing quote and brackets are part of the search text, so the task has to be the last
    // thing in the last message.
    EXPECT_NE(std::string::npos,
              body.find("=== TASK ===\\nWrite the next reply from the support agent to the requester.\\n\"}]}"));

    // A plain hook reads the instructions at the head of the prompt; no brief, no grounding.
    EXPECT_EQ("OMDRAFT-OK\nPlain draft\n--OMDRAFT-SOURCES--\nbrief=none grounding=off\n",
              Post(42, "qid=10&hookid=1&src=1").body);
    EXPECT_EQ("OMDRAFT-OK\nPlain draft", Post(42, "qid=10&hookid=1").body);
    ASSERT_EQ(3u, fake.Requests().size());
    // Position 0 means the prompt starts with the instructions. The line breaks are real ones
    // here, because a plain hook gets the text itself and not a JSON string.
    EXPECT_EQ(0u, BodyOf(fake.Requests()[1]).find("Be brief.\n\n=== TICKET ===\nTag: HV-10\n"));

    // The summary: the hook's own instructions, its task, no brief, no rendering.
    EXPECT_EQ("OMSUM-OK\nPlain draft", Post(43, "qid=10&hookid=1").body);
    std::string summary = BodyOf(fake.Requests()[3]);
    EXPECT_EQ(0u, summary.find("Be brief.\n\n=== TICKET ===\n"));
    // The task must start exactly its own length plus one closing character before the end. As
    // find returns the first match, this also shows that the task text does not occur earlier in
    // the prompt.
    EXPECT_EQ(summary.size() - strlen(kSummaryTask) - 1, summary.find(kSummaryTask));
    EXPECT_EQ(std::string::npos, summary.find("HOW TO USE"));
    EXPECT_EQ("OMSUM-OK\nHello **there**", Post(43, "qid=10&hookid=2").body);
    // The rules Ann saved for hook 2 apply to her drafts but not to summaries. The quote right
    // after "Hook rules." on the next line shows that neither guidance nor brief was added to the
    // system message.
    EXPECT_EQ(std::string::npos, BodyOf(fake.Requests()[4]).find("My rules."));
    EXPECT_NE(std::string::npos, BodyOf(fake.Requests()[4]).find("\"content\":\"Hook rules.\""));
}

TEST_F(AIPages, GroundedDraftPromptListsTheBetterMatchingArticleFirst)
{
    fake.SetReply("plain", 200, "Grounded draft");
    // The article index may still be building after the start: ask again until it is used.
    std::string reply;
    // Waits up to 1,800 times 100 ms, about three minutes plus the time of the requests, for a
    // reply that names an article. If none ever does, the loop just ends and the checks below fail
    // with the last reply printed.
    for (int i = 0; i < 1800; i++) {
        reply = Post(42, "qid=10&hookid=10&src=1").body;
        if (reply.find("\nkb\t") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(0u, reply.find("OMDRAFT-OK\nGrounded draft\n--OMDRAFT-SOURCES--\n")) << reply;
    // The tab after the id keeps 22 from matching a longer number that starts with the same
    // digits.
    size_t jamSource = reply.find("\nkb\t22\t"), tonerSource = reply.find("\nkb\t21\t");
    // Both positions must be checked before they are compared: npos is the largest size_t, so a
    // missing toner article would otherwise pass as "later" than the jam one.
    ASSERT_NE(std::string::npos, jamSource) << reply;
    ASSERT_NE(std::string::npos, tonerSource) << reply;
    EXPECT_LT(jamSource, tonerSource) << reply;

    // The prompt the provider got holds the jam article before the toner one.
    ASSERT_FALSE(fake.Requests().empty());
    // The loop may have sent several drafts, so the last request is the one that belongs to the
    // reply checked above.
    std::string prompt = BodyOf(fake.Requests().back());
    size_t jam = prompt.find("=== RELEVANT ARTICLE: Clearing a paper jam ===\n");
    size_t toner = prompt.find("=== RELEVANT ARTICLE: Toner care ===\n");
    ASSERT_NE(std::string::npos, jam) << prompt;
    ASSERT_NE(std::string::npos, toner) << prompt;
    EXPECT_LT(jam, toner) << prompt;
    EXPECT_LT(prompt.find("=== REFERENCE (retrieved for this ticket"), jam) << prompt;
}

TEST_F(AIPages, RichDraftsAreSanitisedAndLongBriefsCutAndLogged)
{
    // The reply mixes Markdown, which rich format has to turn into HTML, with a raw tag carrying a
    // script handler, which must not come through as a tag.
    fake.SetReply("md", 200, "Steps:\n\n- one\n- two\n\n**bold** <img src=x onerror=alert(1)>");
    std::string rich = Post(42, "qid=10&hookid=8&fmt=rich").body;
    EXPECT_EQ(0u, rich.find("OMDRAFT-OK\n"));
    EXPECT_NE(std::string::npos, rich.find("<li>one</li>"));
    EXPECT_NE(std::string::npos, rich.find("<strong>bold</strong>"));
    EXPECT_EQ(std::string::npos, rich.find("<img"));
    // Raw markup in the answer stays text.
    EXPECT_NE(std::string::npos, rich.find("&lt;img src=x onerror=alert(1)&gt;")) << rich;
    // Plain drafts come back as the hook wrote them: the page script inserts them as text.
    EXPECT_EQ("OMDRAFT-OK\nSteps:\n\n- one\n- two\n\n**bold** <img src=x onerror=alert(1)>",
              Post(42, "qid=10&hookid=8&fmt=plain").body);

    fake.SetReply("plain", 200, "ok");
    EXPECT_EQ("OMDRAFT-OK\nok\n--OMDRAFT-SOURCES--\nbrief=standard grounding=off\n",
              Post(42, "qid=10&hookid=9&src=1").body);
    std::string prompt = BodyOf(fake.Requests().back());
    // The line breaks straight after the 4,096 letters prove the cut: if all 4,097 had been sent,
    // another b would stand where the first newline is expected.
    EXPECT_NE(std::string::npos, prompt.find("(product brief) ===\n" + std::string(4096, 'b') + "\n\n\n=== TICKET"));
    // Polls the log every 20 ms for up to two minutes, as the warning need not be there when the
    // reply arrives. The check after it compares the full wording and also fails if the wait ran
    // out.
    uint64_t end = hvtest::NowMs() + 120000;
    while (Log().find("product brief for AI connection 9") == std::string::npos && hvtest::NowMs() < end) usleep(20000);
    EXPECT_NE(std::string::npos, Log().find("WARNING: AI drafting: the standard product brief for AI connection 9 is "
                                            "4097 characters, over the 4096 limit - only its first 4096 characters "
                                            "were sent"));
}

TEST_F(AIPages, OwnInstructionsAndBriefWithTheirTokens)
{
    auto P = [&](const std::string& form) { return Post(60, form).body; };
    const std::string ok = "OMAIPROMPT-OK\n", err = "OMAIPROMPT-ERR\n";
    // Hook 1's brief is empty: the offset basis is its token.
    EXPECT_EQ("14650fb0739d0383", Token(""));
    Reply first = Post(60, "checkaction=load&field=brief&hookid=1");
    EXPECT_EQ(ok + "0 14650fb0739d0383\n", first.body);
    // Compares the whole response head, so a header added, dropped or moved fails here. The length
    // is taken from the body, and the answer must be marked as not to be cached.
    EXPECT_EQ("\nHTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                  std::to_string(first.body.size()) +
                  "\r\nCache-Control: no-cache, no-store, must-revalidate\r\nX-Content-Type-Options: nosniff\r\n\r\n",
              first.head);

    std::string hookTok = Token("Be brief.");
    // This text is 8,194 bytes long but exactly at the limit of 8,192 units, so a limit counted in
    // bytes would refuse it. One more letter makes 8,193 units and must be refused.
    std::string limit = std::string(8190, 'a') + "\xF0\x9F\x98\x80";  // 8,192 units: the 4-byte character counts 2
    // The steps run in order and build on each other: a save changes the token that the next save
    // or reset has to send. Moving or removing a step changes the answers of later ones. The
    // hook's token works for the first good save, is stale after it, and is valid again after the
    // reset.
    struct Step {
        std::string form;
        std::string answer;
    } steps[] = {
        {"checkaction=load&hookid=1", ok + "0 " + hookTok + "\nBe brief."},
        {"checkaction=load&field=ins&hookid=1", ok + "0 " + hookTok + "\nBe brief."},
        {"checkaction=drop&hookid=1", err + "Invalid request."},
        {"checkaction=load&field=all&hookid=1", err + "Invalid request."},
        {"checkaction=load&hookid=3", err + "This AI hook is not available."},
        {"checkaction=load&hookid=0", err + "This AI hook is not available."},
        // A save without end=1 is refused before its token is looked at.
        {"checkaction=save&hookid=1&aiprompt=x&exptok=bad", err + "Your instructions did not arrive complete - please "
                                                                  "save them again."},
        {"checkaction=save&hookid=1&aiprompt=x&end=1&exptok=" + std::string(hookTok).replace(0, 16, "ABC"),
         err + "Your instructions changed in another window - reload the ticket and try again."},
        {"checkaction=save&hookid=1&aiprompt=x&end=1&exptok=" +
             [&] {
                 // The same token in capitals must be refused, which shows that tokens are
                 // compared exactly, letter case included.
                 std::string up = hookTok;
                 for (char& c : up) c = (char)toupper((unsigned char)c);
                 return up;
             }(),
         err + "Your instructions changed in another window - reload the ticket and try again."},
        {"checkaction=save&hookid=1&aiprompt=+%0A%09&end=1&exptok=" + hookTok,
         err + "Enter the instructions, or use Reset to default."},
        {"checkaction=save&hookid=1&aiprompt=a%00b&end=1&exptok=" + hookTok, err + "Invalid request."},
        {"checkaction=save&hookid=1&aiprompt=" + UrlEncode(limit + "a") + "&end=1&exptok=" + hookTok,
         err + "Shorten this to 8192 characters or fewer."},
        {"checkaction=save&hookid=1&aiprompt=" + UrlEncode(limit) + "&end=1&exptok=" + hookTok,
         ok + "saved " + Token(limit) + "\n" + limit},
        {"checkaction=load&hookid=1", ok + "1 " + Token(limit) + "\n" + limit},
        // The window that still holds the hook's token is told to reload.
        {"checkaction=save&hookid=1&aiprompt=other&end=1&exptok=" + hookTok,
         err + "Your instructions changed in another window - reload the ticket and try again."},
        {"checkaction=reset&hookid=1&exptok=" + hookTok,
         err + "Your instructions changed in another window - reload the ticket and try again."},
        {"checkaction=reset&hookid=1&exptok=" + Token(limit), ok + "reset " + hookTok + "\nBe brief."},
        {"checkaction=load&hookid=1", ok + "0 " + hookTok + "\nBe brief."},
        // The brief: its own messages and limit.
        {"checkaction=save&field=brief&hookid=1&aibrief=x&exptok=14650fb0739d0383",
         err + "Your brief did not arrive complete - please save it again."},
        {"checkaction=save&field=brief&hookid=1&aibrief=+%0A+%0A&end=1&exptok=14650fb0739d0383",
         err + "Enter the brief, or use Reset to standard."},
        {"checkaction=save&field=brief&hookid=1&aibrief=" + std::string(4097, 'b') + "&end=1&exptok=14650fb0739d0383",
         err + "Shorten this to 4096 characters or fewer."},
        {"checkaction=save&field=brief&hookid=1&aibrief=Mine&end=1&exptok=0", err + "Your brief changed in another "
                                                                                    "window - reload the ticket and "
                                                                                    "try again."},
        {"checkaction=save&field=brief&hookid=1&aibrief=Mine&end=1&exptok=14650fb0739d0383",
         ok + "saved " + Token("Mine") + "\nMine"},
        {"checkaction=load&field=brief&hookid=1", ok + "1 " + Token("Mine") + "\nMine"},
    };
    // Some forms carry thousands of characters, so a failure prints just the first 120, enough to
    // tell the step.
    for (const Step& s : steps) EXPECT_EQ(s.answer, P(s.form)) << s.form.substr(0, 120);

    // Another version of the hook does not show texts saved for this one; a reset still clears them.
    Sql("UPDATE helvn_s_aihook SET adddate = 2000 WHERE hookid = 1");
    // "Mine" was saved for version 1000, so at version 2000 the page shows the hook's own empty
    // brief, with flag 0 and the token of the empty text. That token, not the one of "Mine", is
    // what the reset then has to send.
    EXPECT_EQ(ok + "0 14650fb0739d0383\n", P("checkaction=load&field=brief&hookid=1"));
    EXPECT_EQ(ok + "reset 14650fb0739d0383\n", P("checkaction=reset&field=brief&hookid=1&exptok=14650fb0739d0383"));
    Sql("UPDATE helvn_s_aihook SET adddate = 1000 WHERE hookid = 1");
    // Back at version 1000 the saved brief would show again if the reset had only covered version
    // 2000. Flag 0 proves that it was really removed.
    EXPECT_EQ(ok + "0 14650fb0739d0383\n", P("checkaction=load&field=brief&hookid=1"));

    std::string log = Log();
    // The audit line counts in the same units as the limit: 8192 for a text of 8,194 bytes.
    EXPECT_NE(std::string::npos, log.find("AUDIT AI instructions change by ann@x.org: hook 1, 8192 chars"));
    EXPECT_NE(std::string::npos, log.find("AUDIT AI instructions reset by ann@x.org: hook 1"));
    EXPECT_NE(std::string::npos, log.find("AUDIT AI brief change by ann@x.org: hook 1, 4 chars"));
    EXPECT_NE(std::string::npos, log.find("AUDIT AI brief reset by ann@x.org: hook 1"));
    // The brief of 4,097 letters was refused, so it must not be logged as a change.
    EXPECT_EQ(std::string::npos, log.find("AUDIT AI brief change by ann@x.org: hook 1, 4097"));
}

TEST_F(AIPages, BrowserDraftsSummaryAndTwoWindows)
{
    struct stat st;
    // Without a browser the test is skipped, not failed, so the rest of the suite still runs on
    // such a machine.
    if (hvtest::BrowserScriptFolder().empty())
        GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
    // If a page inserted this draft as live markup, the broken image would run its handler and set
    // window.hvPwned, which leaves a mark that a script in the page can look for.
    fake.SetReply("md", 200, "**bold** <img src=x onerror=\"window.hvPwned=1\">");
    fake.SetReply("plain", 200, "Your order ships on [CHECK: the delivery date]. Thanks.");
    std::string shots = hvtest::ScreenshotFolder();
    std::string url = "HV_AGENT_URL=http://127.0.0.1:" + std::to_string(port);
    std::string out = dir.Path() + "/node.txt";
    // An empty result means the script succeeded; anything else is printed as the failure. The
    // server address and a fixed time zone are passed through the environment.
    EXPECT_EQ("", hvtest::RunBrowserScript("ai.test.mjs", {url, "TZ=UTC"}, dir.Path(), out));
    // stat returns 0 only if the file exists, so these two checks show that the screenshots of the
    // conflict and of the check notes are there.
    EXPECT_EQ(0, stat((shots + "/agent-ai-instructions-conflict.png").c_str(), &st));
    EXPECT_EQ(0, stat((shots + "/agent-ai-check-notes.png").c_str(), &st));
    // The stored row must hold the first window's text, so nothing sent later from the other
    // window may have replaced it.
    EXPECT_EQ("First window rules.",
              Value("SELECT instructions FROM helvn_s_solveraiprompt WHERE sid = 1 AND aihookid = 1"));
}

}  // namespace
