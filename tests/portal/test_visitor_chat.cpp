// The visitor chat endpoint over a real web server on loopback with a SQLite
// store and the test clock: the line protocol, uploads and their limits, file
// downloads, ending with the transcript mail (SMTP sink), merged chat tickets,
// and the chat assistant against a fake AI provider grounded on a real
// knowledge-base index.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/hv_service_config.h"
#include "db/hv_support_store.h"
#include "portal/hv_chat_assistant.h"
#include "portal/hv_visitor_chat.h"
#include "search/hv_kb_index.h"
#include "search/hv_search_service.h"
#include "search/hv_search_start.h"
#include "store/hv_chat_turns.h"
#include "store/hv_store_statements.h"
#include "tests/portal/hv_portal_fixture.h"
#include "tests/support/hv_fake_http.h"
#include "tests/support/hv_form_encode.h"
#include "tests/support/hv_manual_clock.h"
#include "tests/support/hv_raw_http.h"
#include "tests/support/hv_smtp_sink.h"
#include "web/hv_form_guard.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The text is pasted into the JSON unescaped, so a caller must pass one without quotes,
// backslashes or line feeds, or the fake provider would serve a body that is not valid JSON.
std::string OpenAiAnswer(const std::string& text)
{
    return "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":\"" + text + "\"}}]}";
}

// The tests share one web server, store, clock, search index and fake provider. The helpers talk
// to the endpoint over HTTP as the widget would, and then read the result straight from the tables
// through db_. Chats, tickets, mail channels and provider requests stay from one test to the next,
// so tests compare counts with a value taken beforehand rather than with a fixed total.
class VisitorChat : public hvtest::PortalServer {
protected:
    static void SetUpTestSuite()
    {
        // Made before the base suite starts and deleted after the base suite is torn down, so the
        // clock outlives the server that runs on it.
        clock_ = new hvtest::ManualClock(1800000000);
        PortalServer::SetUpTestSuite();
        RegisterPortal();
        config_.Init();
        // The tests connect from loopback. Naming it as a proxy lets the X-Forwarded-For header of
        // a request stand for the visitor's address; without it the requests would share one
        // network and the mail limits could not be tested apart.
        config_.webformproxy.AppendCStr("127.0.0.1");
        portal_->config = &config_;
        ASSERT_TRUE(Exec("DELETE FROM helvn_s_dept; DELETE FROM helvn_s_channel_email; DELETE FROM helvn_s_kbarticle"));
        // The flag is inverted: 0 means active. Departments 1 and 2 are active and 3 is not, and 1
        // comes first by display order, which is why LineProtocol expects 1 wherever the
        // department asked for cannot be used.
        ASSERT_TRUE(Exec("INSERT INTO helvn_s_dept (deptid, adddate, isnotactive, deptname, deptdesc, displayorder, "
                         "deptflags) VALUES (1, 1, 0, 'Support', '', 1, 0), (2, 1, 0, 'Sales', '', 2, 0), "
                         "(3, 1, 1, 'Closed', '', 3, 0)"));
        // Both articles carry the tag "printer jam", but the second has isinternal set. Its marker
        // text lets a test show that a matching internal article stays out of the request to the
        // provider.
        ASSERT_TRUE(Exec(
            "INSERT INTO helvn_s_kbarticle (kbid, adddate, lastupdated, kbcatid, authorid, title, summary, tags, "
            "content, isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, needsupdate) VALUES "
            "(1, 1, 1, 0, 0, 'Clearing a printer jam', '', 'printer jam', 'Open tray two and pull the paper out "
            "gently.', 0, 0, 0, 0, 0, 0, 0), "
            "(2, 1, 1, 0, 0, 'Printer service codes', '', 'printer jam', 'SECRET-SERVICE-CODE 4711 for the printer "
            "jam', 1, 0, 0, 0, 0, 0, 0)"));
        // The rows above were written by plain SQL, behind the store's back, so it has to load its
        // configuration again. Tests that change departments or channels the same way repeat this
        // call.
        Store()->LoadConfiguration();
        // The articles must be in the table before the search service starts, because the index is
        // built from them then. The state is checked right after the start without waiting, so the
        // build has to be complete when the call returns.
        InitSearchService(&search_);
        StartSearchService(&search_, Store());
        Store()->searchService = &search_;
        ASSERT_EQ(kSearchIndexReady, search_.kbIndexState.load());

        provider_ = new hvtest::FakeHttpServer();
        std::string error;
        ASSERT_TRUE(provider_->Start("", "", false, "", &error)) << error;
        // The instruction text and the key are markers: AssistantAnswersFromPublicArticles looks
        // for the key in the provider's request and checks that the instruction text is absent
        // from it.
        hookid_ = Store()->InsertAIHook(0, 1, "Chat helper", 1, provider_->Url("/r/answer").c_str(), "",
                                        "the hook's own instructions", 2, "gpt-test", "sk-test-key");
        ASSERT_NE(0u, hookid_);
    }
    static void TearDownTestSuite()
    {
        delete provider_;
        // The store and the portal borrow the search service and the configuration. Their pointers
        // are cleared before the objects behind them are destroyed, so the base teardown cannot
        // reach freed data.
        Store()->searchService = nullptr;
        ShutdownSearchIndexes(&search_, Store());
        DestroySearchService(&search_);
        portal_->config = nullptr;
        config_.Release();
        PortalServer::TearDownTestSuite();
        delete clock_;
    }
    void SetUp() override
    {
        ResetFormGuardTables();  // the public mails' counts start afresh
        network_.clear();
        // The assistant is off unless a test turns it on, so a plain Start gives a chat that waits
        // for an agent. Resetting it here, with the endpoint and the reply, also undoes what an
        // aborted test left behind.
        config_.chatboten = 0;
        SetEndpoint("/r/answer");
        provider_->SetReply("answer", 200, OpenAiAnswer("Open tray two and pull the paper out gently."));
    }

    // The update has no WHERE clause and so moves every hook in the table, of which the suite adds
    // one. The last part of the path picks the reply set with SetReply("answer"); a path under
    // /slow/ serves the same reply late.
    static void SetEndpoint(const std::string& path)
    {
        ASSERT_TRUE(Exec("UPDATE helvn_s_aihook SET endpoint = '" + provider_->Url(path) + "'"));
    }
    // Each request comes from a network of its own, unless network_ names one.
    static std::string NextAddress()
    {
        // The variable is read without a lock, so a test may change it only while none of its
        // sender threads is running.
        if (!network_.empty()) return network_;
        // Atomic because NinthConcurrentQuestionIsHandedOverAtOnce posts from eight threads at a
        // time.
        static std::atomic<int> n{0};
        int i = ++n;
        return "10.2." + std::to_string(i % 250) + "." + std::to_string(i / 250 + 1);
    }
    static hvtest::WebAnswer Post(const Fields& fields)
    {
        return Fetch("/?oid=45",
                     {"Content-Type: application/x-www-form-urlencoded", "X-Forwarded-For: " + NextAddress()}, "POST",
                     hvtest::FormBody(fields));
    }
    // Builds the multipart body by hand, with the action and the token ahead of the file. The name
    // goes in unescaped, so it must hold no quote, and the bytes must not contain the boundary.
    // The declared type is application/pdf whatever the name says.
    static hvtest::WebAnswer Upload(const std::string& token, const std::string& name, const std::string& bytes)
    {
        std::string boundary = "hvchatboundary", body;
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"act\"\r\n\r\nupload\r\n";
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"tok\"\r\n\r\n" + token + "\r\n";
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                "\"\r\nContent-Type: application/pdf\r\n\r\n" + bytes + "\r\n";
        body += "--" + boundary + "--\r\n";
        return Fetch("/?oid=45",
                     {"Content-Type: multipart/form-data; boundary=" + boundary, "X-Forwarded-For: " + NextAddress()},
                     "POST", body);
    }
    static std::string Start(const std::string& name = "Ada Lovelace", const std::string& email = "ada@example.test",
                             const std::string& dept = "")
    {
        Fields f = {{"act", "start"}, {"visname", name}, {"visemail", email}};
        // An empty dept leaves the field out altogether, so the default argument tests a missing
        // field and not an empty one.
        if (!dept.empty()) f.push_back({"dept", dept});
        std::string body = Post(f).body;
        EXPECT_EQ(0u, body.find("CHAT-OK\n")) << body;
        // "CHAT-OK" and its line feed are 8 bytes; what follows them is the token that the other
        // actions need.
        return body.size() > 8 ? body.substr(8) : "";
    }
    static std::string Send(const std::string& token, const std::string& message)
    {
        return Post({{"act", "send"}, {"tok", token}, {"msg", message}}).body;
    }
    // since is the highest message id the widget has already shown, and 0 asks for the whole chat.
    // The reply has a status line, newest id|state|agent online|ticket tag, followed by the rows
    // as HTML.
    static std::string Poll(const std::string& token, const std::string& since = "0")
    {
        return Post({{"act", "poll"}, {"tok", token}, {"since", since}}).body;
    }
    // The reply carries the ticket tag and then 1 if a transcript was mailed or 0 if not.
    static std::string End(const std::string& token) { return Post({{"act", "end"}, {"tok", token}}).body; }
    // Reads the table directly, so a test can see what the protocol hides. The state column as the
    // tests use it: 0 waits for an agent, 1 taken by an agent, 2 with the assistant, 3 ended, 4 an
    // assistant answer is being fetched.
    static std::string Session(const std::string& token, const std::string& column)
    {
        return db_->Value("SELECT " + column + " FROM helvn_s_chatsession WHERE vistoken = '" + token + "'");
    }
    // The leading "0" turns an empty value into 0 where stoull would throw, and leaves a number as
    // it is: "017" reads as 17. A result of 0 means the chat has no ticket yet.
    static uint64_t Qid(const std::string& token) { return std::stoull("0" + Session(token, "qid")); }
    static std::string TagOf(uint64_t qid)
    {
        return db_->Value("SELECT qtag FROM helvn_s_query WHERE qid = " + std::to_string(qid));
    }
    // The tests address the columns by position: 0 is the type (100 for a visitor's turn, 200 for
    // the assistant's), 1 the first name, 2 the text. Ordering by mid puts the oldest turn first,
    // so back() is the latest.
    static std::vector<std::vector<std::string>> Turns(uint64_t qid)
    {
        return db_->Query("SELECT msgtype, firstname, textcontent, chid FROM helvn_s_message WHERE qid = " +
                          std::to_string(qid) + " ORDER BY mid");
    }
    // An agent turn with files (note: a note).
    static uint64_t AgentTurn(uint64_t qid, const std::string& text, int isNote, const std::vector<std::string>& files,
                              const std::string& contentId = "")
    {
        QueryRow ticket;
        ClearQueryRow(&ticket);
        EXPECT_EQ(1, Store()->ReadTicketById(qid, &ticket));
        // The same text serves as the HTML and the plain version, so callers pass text without
        // markup.
        ScopedTextBuffer content(text.c_str()), plain(text.c_str());
        AttachmentPartList parts = {};
        InitRowList(&parts);
        for (const std::string& name : files) {
            AttachmentPartNode* p = AppendAttachmentPart(&parts);
            p->filename.AppendCStr(name.c_str());
            p->contenttype.AppendCStr("text/plain");
            // The content is derived from the name, so a download can be checked against the file
            // it should have come from: form.txt holds "bytes of form.txt".
            p->content.AppendCStr(("bytes of " + name).c_str());
            // A content id marks the file as a picture inside the message rather than an
            // attachment of its own; FileDownloadRefusals expects such a file to be refused.
            if (!contentId.empty()) p->contentid.AppendCStr(contentId.c_str());
        }
        int32_t stored = 0, updated = 0;
        uint64_t mid = Store()->AddAgentReply(&ticket, 7, "Bo", "Ek", "bo@acme.test", content.get(), plain.get(),
                                              isNote, 0, files.empty() ? nullptr : &parts, &stored, &updated);
        // The list and the ticket's strings still belong to this helper after the reply is stored,
        // so both are freed here.
        FreeAttachmentPartList(&parts);
        FreeQueryRowStrings(&ticket);
        return mid;
    }
    // Replaces whatever channel an earlier test left with one that only sends, for department 1,
    // where a Start without a department lands. The sender's domain, acme.test, comes back in the
    // Message-ID that TranscriptMail checks.
    static void AddChannel(const std::string& host, int port)
    {
        ASSERT_TRUE(Exec("DELETE FROM helvn_s_channel_email"));
        ASSERT_TRUE(Exec("INSERT INTO helvn_s_channel_email (adddate, deptid, isretrieve, retrievemethod, "
                         "defaultpriorityid, retrieveaddr, retrieveport, retrieveuser, retrievepass, issend, "
                         "sendmethod, sendemail, sendname, sendaddr, sendport, senduser, sendpass, emailchflags) "
                         "VALUES (0, 1, 0, 0, 0, '', 0, '', '', 1, 0, 'help@acme.test', '', '" +
                         host + "', " + std::to_string(port) + ", '', '', 0)"));
        Store()->LoadConfiguration();
    }
    // Joins the status and the body into one string, such as "200 own bytes", so that one
    // comparison covers both.
    static std::string FileDownload(const std::string& token, const std::string& attid, std::string* headers = nullptr)
    {
        hvtest::WebAnswer a = Post({{"act", "filedl"}, {"tok", token}, {"attid", attid}});
        if (headers) *headers = a.headers;
        return std::to_string(a.status) + " " + a.body;
    }

    // These members are static because gtest makes a new fixture object for each test, while the
    // server and its helpers last for the whole suite.
    static hvtest::ManualClock* clock_;
    static std::string network_;
    static ServiceConfig config_;
    static SearchService search_;
    static hvtest::FakeHttpServer* provider_;
    static uint32_t hookid_;
};
hvtest::ManualClock* VisitorChat::clock_ = nullptr;
std::string VisitorChat::network_;
ServiceConfig VisitorChat::config_;
SearchService VisitorChat::search_;
hvtest::FakeHttpServer* VisitorChat::provider_ = nullptr;
uint32_t VisitorChat::hookid_ = 0;

// The body of a refused download. It is 42 bytes long, 9 for the first line with its line feed and
// 33 for the sentence, which FileDownloadRefusals compares with the Content-Length header.
const char kGone[] = "CHAT-ERR\nThat file is no longer available.";

TEST(ChatTokens, FortyLowerCaseHexDigits)
{
    // The refused texts miss by very little: 39 digits, 41 digits, and a capital or a letter past
    // f in the last place. A check that stops before the end or accepts a prefix would let one of
    // them through.
    const std::string good(40, 'a');
    struct {
        std::string text;
        int expected;
    } cases[] = {{good, 1},
                 {"0123456789abcdef0123456789abcdef01234567", 1},
                 {good.substr(1), 0},
                 {good + "0", 0},
                 {std::string(39, 'a') + "A", 0},
                 {std::string(39, 'a') + "g", 0},
                 {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(c.expected, IsChatToken(c.text.c_str())) << c.text;
    EXPECT_EQ(0, IsChatToken(nullptr));
    // Room for 40 digits and the closing NUL.
    char a[41], b[41];
    ASSERT_EQ(1, MintChatToken(a));
    ASSERT_EQ(1, MintChatToken(b));
    EXPECT_STRNE(a, b);  // the same second still gives another token
}

TEST_F(VisitorChat, LineProtocol)
{
    hvtest::WebAnswer get = Fetch("/?oid=45");
    // A refusal comes with status 200 as well; the client tells success from failure by the first
    // line of the body.
    EXPECT_EQ(200, get.status);
    EXPECT_EQ("CHAT-ERR\nPOST required.", get.body);
    EXPECT_NE(std::string::npos, hvtest::HeaderValue(get.headers, "Content-Type").find("text/html"));
    // The action is matched with its case, so "Start" does not start a chat.
    EXPECT_EQ("CHAT-ERR\nUnknown action.", Post({{"act", "Start"}}).body);
    // The explicit length keeps the NUL and the x after it in the field. An endpoint that compared
    // the action as a C string would stop at the NUL and take this for a plain start.
    EXPECT_EQ("CHAT-ERR\nUnknown action.", Post({{"act", std::string("start\0x", 7)}}).body);
    // A well-formed token that belongs to no chat and a malformed one get the same answer.
    EXPECT_EQ("CHAT-ERR\nThis chat is not active.", Send(std::string(40, 'a'), "hi"));
    EXPECT_EQ("CHAT-ERR\nThis chat is not active.", Poll("NOT-A-TOKEN"));

    // Without, with an inactive and with an unknown department: the first active one.
    for (const char* dept : {"", "3", "99", "x"}) {
        std::string token = Start("Ada Lovelace", "ada@example.test", dept);
        EXPECT_EQ(1, IsChatToken(token.c_str())) << token;
        EXPECT_EQ("1", Session(token, "deptid")) << dept;
        EXPECT_EQ("0", Session(token, "state"));
    }
    std::string token = Start("Ada Lovelace", "ada@example.test", "2");
    EXPECT_EQ("2", Session(token, "deptid"));

    // An empty send stores nothing; the first one opens the ticket.
    EXPECT_EQ("CHAT-OK", Send(token, ""));
    EXPECT_EQ(0u, Qid(token));
    // No message yet, state 0, no agent online, and an empty ticket tag.
    EXPECT_EQ("CHAT-OK\n0|0|0|\n", Poll(token));
    // The angle brackets are there for the poll below, where they must come back escaped.
    EXPECT_EQ("CHAT-OK", Send(token, "My printer <jams>"));
    uint64_t qid = Qid(token);
    ASSERT_NE(0u, qid);
    EXPECT_EQ("Live chat", db_->Value("SELECT subject FROM helvn_s_query WHERE qid = " + std::to_string(qid)));
    EXPECT_EQ("2", db_->Value("SELECT deptid FROM helvn_s_query WHERE qid = " + std::to_string(qid)));
    EXPECT_EQ("ada@example.test",
              db_->Value("SELECT emailaddr FROM helvn_s_asker_email WHERE aid = " + Session(token, "aid")));
    EXPECT_EQ("CHAT-OK", Send(token, "Still there?"));
    std::vector<std::vector<std::string>> turns = Turns(qid);
    ASSERT_EQ(2u, turns.size());
    EXPECT_EQ("100", turns[1][0]);

    // Taken from the table, so that the id in the status line is checked against an independent
    // source.
    std::string newest = db_->Value("SELECT MAX(mid) FROM helvn_s_message WHERE qid = " + std::to_string(qid));
    std::string all = Poll(token);
    EXPECT_EQ(0u, all.find("CHAT-OK\n" + newest + "|0|0|\n")) << all;
    EXPECT_NE(std::string::npos, all.find("<div class=\"hc-text\">My printer &lt;jams&gt;</div>"));
    EXPECT_EQ(2, hvtest::CountOf(all, "hcw-row--me"));
    // since is exclusive: the message with that very id is not sent again, so a client can pass
    // back the id it was last given.
    EXPECT_EQ("CHAT-OK\n" + newest + "|0|0|\n", Poll(token, newest));

    // An agent's turn shows with its avatar and name; a note never does.
    AgentTurn(qid, "Hello from Bo", 0, {});
    AgentTurn(qid, "internal remark", 1, {});
    std::string rows = Poll(token, newest);
    EXPECT_NE(std::string::npos, rows.find("<span class=\"hcw-av\" aria-hidden=\"true\">B</span>"));
    EXPECT_NE(std::string::npos, rows.find("Hello from Bo"));
    EXPECT_EQ(std::string::npos, rows.find("internal remark"));

    // The ticket number only once ended.
    Store()->UpdateAgentPresence(7, 1, clock_->Wall());
    // 999999 lies above the message ids in use, so the poll returns the status line without rows.
    // The tag is still empty here although the ticket exists.
    EXPECT_NE(std::string::npos, Poll(token, "999999").find("|0|1|\n"));
    std::string ended = End(token);
    EXPECT_EQ("CHAT-OK\n" + TagOf(qid) + "|0", ended);
    // The status line repeats the since value when nothing newer exists, and it shows state 3
    // together with the tag that was held back before.
    EXPECT_EQ("CHAT-OK\n999999|3|1|" + TagOf(qid) + "\n", Poll(token, "999999"));
    EXPECT_EQ("CHAT-ERR\nThis chat is not active.", Send(token, "hello?"));
    Store()->UpdateAgentPresence(7, 2, clock_->Wall());
}

TEST_F(VisitorChat, NoActiveDepartmentRefusesStart)
{
    ASSERT_TRUE(Exec("UPDATE helvn_s_dept SET isnotactive = 1"));
    Store()->LoadConfiguration();
    // EXPECT and not ASSERT, so that a mismatch still lets the lines below bring the departments
    // back for the tests that follow.
    EXPECT_EQ("CHAT-ERR\nLive chat is unavailable right now. Please try another channel.",
              Post({{"act", "start"}, {"visname", "A"}, {"visemail", "a@b.c"}}).body);
    // Department 3 is left out because the suite set it up as inactive.
    ASSERT_TRUE(Exec("UPDATE helvn_s_dept SET isnotactive = 0 WHERE deptid < 3"));
    Store()->LoadConfiguration();
}

// The transcript mail checks the address as a C string, so a NUL would let
// "a@b.co" pass with the bytes after it stored: such a start is refused.
TEST_F(VisitorChat, ControlBytesInNameOrAddressRefuseTheStart)
{
    // The lengths are given so that the NULs survive: 21 is 16 bytes of address, the NUL and the 4
    // bytes of "junk".
    struct Case {
        const char* what;
        std::string name, email;
    } cases[] = {
        {"NUL in the address", "Ada", std::string("ada@example.test\0junk", 21)},
        {"line feed in the address", "Ada", "ada@example.test\nBcc: x@y.z"},
        {"NUL in the name", std::string("Ada\0<b>", 8), "ada@example.test"},
        {"escape in the name", "Ada\x1b[31m", "ada@example.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The session count is compared as well as the answer, since a refused start must not
        // leave a row behind.
        long long before = db_->Count("helvn_s_chatsession");
        EXPECT_EQ("CHAT-ERR\nCould not start the chat. Please try again.",
                  Post({{"act", "start"}, {"visname", c.name}, {"visemail", c.email}}).body);
        EXPECT_EQ(before, db_->Count("helvn_s_chatsession"));
    }
}

TEST_F(VisitorChat, NamesAndAddressesAreCutAndTheMissingAddressIsMadeUp)
{
    // Sits across the 200-byte limit: 199 one-byte letters and then a two-byte character that
    // would end at byte 201. A cut at exactly 200 would leave half of that character, so the
    // stored name has to end before it, at 199.
    std::string longName = std::string(199, 'n') + "\xc3\xa9" + "tail";
    std::string token = Start(longName, "");
    EXPECT_EQ(std::string(199, 'n'), Session(token, "visname"));
    ASSERT_EQ("CHAT-OK", Send(token, "no address given"));
    std::string sessid = Session(token, "sessid");
    EXPECT_EQ("chat." + sessid + "@visitor.helvane.invalid",
              db_->Value("SELECT emailaddr FROM helvn_s_asker_email WHERE aid = " + Session(token, "aid")));
    // The made-up address is never mailed.
    hvtest::SmtpSink sink;
    std::string error;
    // Where no sink can be started, this last part is passed over and the checks above still
    // count.
    if (hvtest::SmtpSinkAvailable() && sink.Start(hvtest::SmtpSink::kPlain, "", "", "", &error)) {
        AddChannel(sink.Address(), sink.Port());
        EXPECT_EQ("CHAT-OK\n" + TagOf(Qid(token)) + "|0", End(token));
        EXPECT_TRUE(sink.Messages().empty());
    }
}

TEST_F(VisitorChat, BodyOverTheLimitIsRefusedFromItsLength)
{
    // A raw request is needed because the header and the body disagree: the length promises
    // 27262977 bytes and 8 are sent. A server that waited for the body would not answer. The
    // number is one more than 26 * 1048576, so a 25 MB file fits beneath it along with its
    // multipart framing.
    hvtest::RawReply r = hvtest::RawHttp(
        port_, hvtest::RawRequest("POST", "/?oid=45",
                                  {"Content-Type: application/x-www-form-urlencoded", "Content-Length: 27262977"},
                                  "act=poll"));
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("CHAT-ERR\nThat file is too large. The limit is 25 MB per file.", r.body);
}

TEST_F(VisitorChat, UploadsAndTheirLimits)
{
    std::string token = Start();
    // Files hang on a message of the ticket, and there is no ticket before the first message.
    EXPECT_EQ("CHAT-ERR\nPlease send a message first, then attach your file.", Upload(token, "a.pdf", "abc").body);
    ASSERT_EQ("CHAT-OK", Send(token, "here come files"));
    EXPECT_EQ("CHAT-ERR\nNo file was received. Please choose a file and try again.", Upload(token, "a.pdf", "").body);

    // Exactly the limit, 25 * 1048576 bytes, which must still be accepted; one byte more is
    // refused below.
    std::string full(26214400, 'x');
    hvtest::WebAnswer first = Upload(token, "big one.pdf", full);
    std::smatch m;
    // The reply gives the attachment id, the message id, the size as text and the name. The first
    // is used for the download further down, the second to look up the turn that the upload
    // created.
    ASSERT_TRUE(std::regex_match(first.body, m, std::regex("CHAT-OK\n([0-9]+)\\|([0-9]+)\\|25\\.0 MB\\|big one\\.pdf")))
        << first.body.substr(0, 200);
    EXPECT_EQ("Sent a file: big one.pdf",
              db_->Value("SELECT textcontent FROM helvn_s_message WHERE mid = " + m[2].str()));
    EXPECT_EQ("CHAT-ERR\nThat file is too large. The limit is 25 MB per file.",
              Upload(token, "over.pdf", full + "y").body);
    // The second full file brings the chat to 52428800 bytes, which is still allowed, and one
    // further byte is refused. The refused over.pdf in between counts for nothing, or this upload
    // would already fail.
    EXPECT_EQ(0u, Upload(token, "second.pdf", full).body.find("CHAT-OK\n"));
    EXPECT_EQ("CHAT-ERR\nThis chat has reached its total attachment limit.", Upload(token, "one.pdf", "1").body);

    // The downloaded file is the uploaded one.
    std::string headers;
    std::string got = FileDownload(token, m[1].str(), &headers);
    EXPECT_EQ("200 " + full, got);
    EXPECT_NE(std::string::npos, hvtest::HeaderValue(headers, "Content-Disposition").find("attachment"));
    EXPECT_EQ("default-src 'none'; sandbox", hvtest::HeaderValue(headers, "Content-Security-Policy"));

    // The eleventh file of a chat.
    std::string other = Start("Bea", "bea@example.test");
    // A fresh chat with files of a few bytes, so that the number of files is what runs out and not
    // the total size.
    ASSERT_EQ("CHAT-OK", Send(other, "many files"));
    for (int i = 1; i <= 10; ++i)
        ASSERT_EQ(0u,
                  Upload(other, "f" + std::to_string(i) + ".txt", "file " + std::to_string(i)).body.find("CHAT-OK"));
    EXPECT_EQ("CHAT-ERR\nYou have reached the file limit for this chat.", Upload(other, "f11.txt", "eleven").body);

    // The chip of a file, and no upload while the assistant has the chat.
    std::string rows = Poll(other);
    EXPECT_NE(std::string::npos, rows.find("<button type=\"button\" class=\"hc-file\" data-attid=\""));
    EXPECT_NE(std::string::npos, rows.find("data-attname=\"f10.txt\"><span class=\"hc-file-n\">f10.txt</span>"));
    for (const char* state : {"2", "4"}) {
        ASSERT_TRUE(
            Exec("UPDATE helvn_s_chatsession SET state = " + std::string(state) + " WHERE vistoken = '" + other + "'"));
        EXPECT_EQ("CHAT-ERR\nFiles can be sent once you are connected to an agent.", Upload(other, "x.txt", "x").body);
    }
    // The loop left the chat in state 4, so this also shows that a chat can be ended from there.
    EXPECT_EQ("CHAT-OK\n" + TagOf(Qid(other)) + "|0", End(other));
    EXPECT_EQ("CHAT-ERR\nThis chat is not active.", Upload(other, "x.txt", "x").body);
}

TEST_F(VisitorChat, FileDownloadRefusals)
{
    std::string token = Start(), stranger = Start("Cy", "cy@example.test");
    ASSERT_EQ("CHAT-OK", Send(token, "files please"));
    ASSERT_EQ("CHAT-OK", Send(stranger, "me too"));
    uint64_t qid = Qid(token);
    // Drops the 8 bytes of the first line and then keeps what stands before the first "|", which
    // is the attachment id.
    std::string own = Upload(token, "own.txt", "own bytes").body.substr(8);
    own = own.substr(0, own.find('|'));
    std::string foreign = Upload(stranger, "foreign.txt", "foreign").body.substr(8);
    foreign = foreign.substr(0, foreign.find('|'));
    uint64_t noteMid = AgentTurn(qid, "note with file", 1, {"note.txt"});
    // The content id makes this a picture inside a message, so it is refused although the turn
    // itself is visible to the visitor.
    uint64_t picMid = AgentTurn(qid, "picture", 0, {"pic.png"}, "hvi.0123456789abcdef01234567@helvn.local");
    uint64_t replyMid = AgentTurn(qid, "here is the form", 0, {"form.txt"});
    auto attOf = [](uint64_t mid) {
        return db_->Value("SELECT attachid FROM helvn_s_attachment WHERE mid = " + std::to_string(mid));
    };

    EXPECT_EQ("200 own bytes", FileDownload(token, own));
    EXPECT_EQ("200 bytes of form.txt", FileDownload(token, attOf(replyMid)));
    std::string headers;
    // A note's file, an inline picture, another chat's file, the id 0 and a text that is no
    // number. They get the same status, body and headers, so the answer does not tell whether such
    // a file exists.
    for (const std::string& attid : {attOf(noteMid), attOf(picMid), foreign, std::string("0"), std::string("x")}) {
        EXPECT_EQ(std::string("404 ") + kGone, FileDownload(token, attid, &headers)) << attid;
        EXPECT_EQ("text/plain; charset=utf-8", hvtest::HeaderValue(headers, "Content-Type"));
        EXPECT_EQ("no-store", hvtest::HeaderValue(headers, "Cache-Control"));
        EXPECT_EQ("nosniff", hvtest::HeaderValue(headers, "X-Content-Type-Options"));
        EXPECT_EQ("42", hvtest::HeaderValue(headers, "Content-Length"));
    }
    EXPECT_EQ(42u, strlen(kGone));

    // An ended chat's files stay for 48 hours after its last activity.
    End(token);
    // The clock advances in milliseconds: 172800 seconds are 48 hours. At exactly that age the
    // file is still served, and one second later it is gone, so the limit itself is included.
    clock_->Advance(172800 * 1000ull);
    EXPECT_EQ("200 own bytes", FileDownload(token, own));
    clock_->Advance(1000);
    EXPECT_EQ(std::string("404 ") + kGone, FileDownload(token, own));
    // A poll refreshes the activity even of an ended chat.
    EXPECT_EQ(0u, Poll(token, "999999").find("CHAT-OK\n999999|3|"));
    EXPECT_EQ("200 own bytes", FileDownload(token, own));
}

TEST_F(VisitorChat, MergedChatTicketKeepsWorkingOnTheSurvivor)
{
    // Two chats of the same visitor, each of which opens its own ticket with its first message.
    std::string token = Start("Dee", "dee@example.test"), other = Start("Dee", "dee@example.test");
    ASSERT_EQ("CHAT-OK", Send(token, "first chat"));
    ASSERT_EQ("CHAT-OK", Send(other, "second chat"));
    uint64_t source = Qid(token), target = Qid(other);
    ASSERT_NE(source, target);
    int32_t partly = 0;
    ASSERT_EQ(1, Store()->MergeTicket(source, target, nullptr, nullptr, 1, 1, 7, "Bo", "Ek", "bo@acme.test", &partly));
    // The session still points at the merged ticket when this message arrives. The send has to
    // follow the merge and move the session to the surviving ticket, which the next check reads
    // back.
    EXPECT_EQ("CHAT-OK", Send(token, "after the merge"));
    EXPECT_EQ(target, Qid(token));
    EXPECT_EQ("after the merge", db_->Value("SELECT textcontent FROM helvn_s_message WHERE qid = " +
                                            std::to_string(target) + " ORDER BY mid DESC LIMIT 1"));
    // A file of the merged ticket is still the chat's.
    std::string up = Upload(token, "late.txt", "late").body;
    EXPECT_EQ(0u, up.find("CHAT-OK\n"));
}

// ---- transcript ----

TEST_F(VisitorChat, TranscriptMail)
{
    if (!hvtest::SmtpSinkAvailable()) GTEST_SKIP() << "python3-aiosmtpd absent";
    hvtest::SmtpSink sink;
    std::string error;
    ASSERT_TRUE(sink.Start(hvtest::SmtpSink::kPlain, "", "", "", &error)) << error;
    AddChannel(sink.Address(), sink.Port());

    // Started without a name, so the mail has to fall back on "You" for the visitor's turns.
    std::string token = Start("", "eve@example.test");
    ASSERT_EQ("CHAT-OK", Send(token, "Where is <my> order?"));
    uint64_t qid = Qid(token);
    ScopedTextBuffer answer("It ships today.");
    // Stores an assistant turn directly, so the transcript holds that kind of turn without a call
    // to the provider.
    ASSERT_NE(0u, StoreChatTurn(Store(), qid, 200, 0, "Assistant", "", "", answer.get(), 0, clock_->Wall()));
    AgentTurn(qid, "secret note", 1, {});
    AgentTurn(qid, "Two forms for you", 0, {"a.txt", "b.txt"});
    std::string tag = TagOf(qid);
    long long sentBefore = db_->Count("helvn_s_emailsent");

    EXPECT_EQ("CHAT-OK\n" + tag + "|1", End(token));
    // Ending again is accepted but mails nothing, and the answer says so with 0. The single
    // message in the sink confirms it.
    EXPECT_EQ("CHAT-OK\n" + tag + "|0", End(token));
    std::vector<hvtest::SinkMessage> mails = sink.Messages();
    ASSERT_EQ(1u, mails.size());
    EXPECT_EQ((std::vector<std::string>{"eve@example.test"}), mails[0].rcptTo);
    const std::string& data = mails[0].data;
    EXPECT_NE(std::string::npos, data.find("Subject: Chat transcript - " + tag));
    std::smatch m;
    // The id is made of the ticket, a 0, the time and ".t", with the domain of the sending
    // channel. Either spelling of the header's last letters is accepted.
    ASSERT_TRUE(std::regex_search(
        data, m, std::regex("Message-I[Dd]: <hv\\." + std::to_string(qid) + "\\.0\\.([0-9]+)\\.t@acme\\.test>")))
        << data;
    // Exact equality is possible because the manual clock has not moved since the mail was sent.
    EXPECT_EQ(std::to_string(clock_->Wall()), m[1].str());
    // The id is also recorded for the ticket, without its angle brackets.
    EXPECT_EQ("1", db_->Value("SELECT COUNT(*) FROM helvn_s_emailmsgid WHERE qid = " + std::to_string(qid) +
                              " AND msgid = 'hv." + std::to_string(qid) + ".0." + m[1].str() + ".t@acme.test'"));
    EXPECT_EQ(sentBefore + 1, db_->Count("helvn_s_emailsent"));

    // The HTML part, decoded from its transfer encoding by the sink's reader.
    std::string html = sink.Messages()[0].data;
    // Undoes the two quoted-printable forms that matter here: soft line breaks are removed and
    // "=3D" becomes "=". The breaks go first, because an "=3D" at the end of a line would
    // otherwise turn into something that looks like a soft break.
    for (size_t at = html.find("=\r\n"); at != std::string::npos; at = html.find("=\r\n")) html.erase(at, 3);
    for (size_t at = html.find("=3D"); at != std::string::npos; at = html.find("=3D")) html.replace(at, 3, "=");
    EXPECT_NE(std::string::npos, html.find("<strong>You</strong>"));
    EXPECT_NE(std::string::npos, html.find("<strong>Assistant</strong>"));
    EXPECT_NE(std::string::npos, html.find("<strong>Bo</strong>"));
    EXPECT_NE(std::string::npos, html.find("Where is &lt;my&gt; order?"));
    EXPECT_EQ(std::string::npos, html.find("secret note"));
    EXPECT_NE(std::string::npos, html.find("Attached: a.txt ("));
    // Matches from the end of the first file's size into the second file, which shows that the
    // files of one turn stand on lines of their own.
    EXPECT_NE(std::string::npos, html.find("B)<br />Attached: b.txt ("));
}

TEST_F(VisitorChat, TranscriptNotSent)
{
    if (!hvtest::SmtpSinkAvailable()) GTEST_SKIP() << "python3-aiosmtpd absent";
    hvtest::SmtpSink sink;
    std::string error;
    ASSERT_TRUE(sink.Start(hvtest::SmtpSink::kPlain, "", "", "", &error)) << error;
    AddChannel(sink.Address(), sink.Port());
    long long sentBefore = db_->Count("helvn_s_emailsent");
    // No address, one typed in the reserved form of the made-up addresses, and one whose domain
    // has no dot.
    for (const char* email : {"", "chat.5@visitor.helvane.invalid", "fred@localhost"}) {
        std::string token = Start("Fred", email);
        ASSERT_EQ("CHAT-OK", Send(token, "hi"));
        EXPECT_EQ("CHAT-OK\n" + TagOf(Qid(token)) + "|0", End(token)) << email;
    }
    // A chat that never got a ticket.
    std::string quiet = Start("Fred", "fred@example.test");
    // Without a message there is no ticket, so the tag before the "|" is empty too.
    EXPECT_EQ("CHAT-OK\n|0", End(quiet));
    EXPECT_TRUE(sink.Messages().empty());
    // A failed send.
    sink.Stop();
    std::string token = Start("Fred", "fred@example.test");
    ASSERT_EQ("CHAT-OK", Send(token, "hi"));
    EXPECT_EQ("CHAT-OK\n" + TagOf(Qid(token)) + "|0", End(token));
    EXPECT_EQ(sentBefore, db_->Count("helvn_s_emailsent"));
}

// Anyone can start a chat with any address: ten chats that each carry one
// message for a stranger and end at once mail at most the window's six
// transcripts, whether they come from ten networks to one address, from one
// address to ten, or from ten addresses of one /24 to ten. The seventh and
// later ends answer "not mailed" (|0), which the widget shows without the
// transcript line. A chat from elsewhere to someone else still gets its
// transcript.
TEST_F(VisitorChat, TranscriptFloodsMailAtMostTheWindowsNumber)
{
    if (!hvtest::SmtpSinkAvailable()) GTEST_SKIP() << "python3-aiosmtpd absent";
    hvtest::SmtpSink sink;
    std::string error;
    ASSERT_TRUE(sink.Start(hvtest::SmtpSink::kPlain, "", "", "", &error)) << error;
    AddChannel(sink.Address(), sink.Port());
    auto flood = [&](const std::string& network, bool oneRecipient) {
        // Drops the mails of the run before, so the number returned counts this flood alone.
        sink.ClearMessages();
        for (int i = 0; i < 10; ++i) {
            // "10.9.8." alone: an address of that /24 of its own for each chat.
            network_ = network.empty() || network.back() != '.' ? network : network + std::to_string(i + 1);
            std::string to = oneRecipient ? "victim@example.test" : "victim" + std::to_string(i) + "@example.test";
            std::string token = Start("Spam", to);
            EXPECT_EQ("CHAT-OK", Send(token, "Visit http://spam.example/ for cheap pills"));
            EXPECT_EQ("CHAT-OK\n" + TagOf(Qid(token)) + (i < 6 ? "|1" : "|0"), End(token)) << i;
        }
        network_.clear();
        return sink.Messages().size();
    };
    // Each run is stopped by a different count. The first uses up the recipient's. The other two
    // share victim0 to victim9, who get at most two mails each, well under six, so there it is the
    // count of the network that stops them.
    EXPECT_EQ(6u, flood("", true)) << "ten networks, one recipient";
    EXPECT_EQ(6u, flood("10.9.9.9", false)) << "one address, ten recipients";
    EXPECT_EQ(6u, flood("10.9.8.", false)) << "ten addresses of one /24, ten recipients";
    bool logged = false;
    for (const std::string& line : TakeLines())
        logged = logged || line.find("Portal: a chat transcript was not sent - more than six mails in ten minutes "
                                     "for the visitor's network") == 0;
    EXPECT_TRUE(logged);

    sink.ClearMessages();
    // The lambda cleared the network, so this chat comes from another one and names a recipient
    // not used above; the limits reached by the floods must not touch it.
    std::string token = Start("Ada", "ada@example.test");
    ASSERT_EQ("CHAT-OK", Send(token, "Where is my order?"));
    EXPECT_EQ("CHAT-OK\n" + TagOf(Qid(token)) + "|1", End(token));
    ASSERT_EQ(1u, sink.Messages().size());
    EXPECT_EQ(std::vector<std::string>{"ada@example.test"}, sink.Messages()[0].rcptTo);
}

// ---- assistant ----

TEST_F(VisitorChat, AssistantAnswersFromPublicArticles)
{
    // Has to be set before Start, because the state a chat begins in depends on it: 2 here and 0
    // with the assistant off.
    config_.chatboten = 1;
    std::string token = Start();
    EXPECT_EQ("2", Session(token, "state"));
    // The provider keeps the requests of earlier tests, so one call is counted as a difference.
    size_t before = provider_->Requests().size();
    EXPECT_EQ("CHAT-OK", Send(token, "How do I clear a printer jam?"));
    EXPECT_EQ("2", Session(token, "state"));
    std::vector<std::vector<std::string>> turns = Turns(Qid(token));
    ASSERT_EQ(2u, turns.size());
    EXPECT_EQ((std::vector<std::string>{"200", "Assistant", "Open tray two and pull the paper out gently.", "1"}),
              turns[1]);
    std::vector<std::string> requests = provider_->Requests();
    ASSERT_EQ(before + 1, requests.size());
    const std::string& sent = requests.back();
    // The request body is JSON, so the prompt's line breaks appear there as a backslash and an n,
    // which is why the expected text doubles the backslash.
    EXPECT_NE(std::string::npos, sent.find("=== KNOWLEDGE BASE EXCERPTS ===\\n\\n--- Clearing a printer jam ---\\n"));
    EXPECT_NE(std::string::npos, sent.find("\\n=== VISITOR QUESTION ===\\nHow do I clear a printer jam?\\n"));
    EXPECT_NE(std::string::npos, sent.find("reply with exactly the single word ESCALATE and nothing else."));
    EXPECT_EQ(std::string::npos, sent.find("the hook's own instructions"));
    // The internal article matches the question as well, so its absence shows that it was filtered
    // out and did not merely rank too low.
    EXPECT_EQ(std::string::npos, sent.find("SECRET-SERVICE-CODE"));
    EXPECT_NE(std::string::npos, sent.find("Bearer sk-test-key"));

    std::string rows = Poll(token);
    // The visitor's row links to the article the answer rests on, with the ampersand of the
    // address escaped.
    EXPECT_NE(std::string::npos,
              rows.find("<a class=\"hc-card\" href=\"/?oid=17&amp;kbid=1\" target=\"_top\">Clearing a printer jam "
                        "&rarr;</a>"));
    EXPECT_NE(std::string::npos, rows.find("<span class=\"hcw-av\" aria-hidden=\"true\">A</span>"));
    EXPECT_NE(std::string::npos, rows.find("Assistant &middot; "));
}

TEST_F(VisitorChat, AssistantHandsOver)
{
    const std::string handover = "Let me connect you with a support agent - one moment.";
    // The first three questions are handed over without a call: two ask for a person, one of them
    // in capitals, and one matches no article. In a reply ESCALATE counts regardless of case,
    // outer spaces and punctuation, but it must stand alone, so "ESCALATE now" is shown as an
    // ordinary answer. An empty reply and an error status hand over too.
    struct Case {
        const char* question;
        const char* reply;  // null: no call expected
        int status;
        bool handsOver;
    } cases[] = {
        {"I want to talk to someone about my printer jam", nullptr, 200, true},
        {"HUMAN please, printer jam", nullptr, 200, true},
        {"Weather forecast tomorrow?", nullptr, 200, true},  // no article
        {"printer jam help", "escalate.", 200, true},
        {"printer jam help", " ESCALATE! ", 200, true},
        {"printer jam help", "ESCALATE now", 200, false},
        {"printer jam help", "", 200, true},
        {"printer jam help", "{\"error\":{\"message\":\"down\"}}", 500, true},
    };
    config_.chatboten = 1;
    for (const Case& c : cases) {
        // With status 200 the reply text is wrapped as a completion; otherwise it is served raw as
        // the error body.
        if (c.reply)
            provider_->SetReply("answer", c.status, c.status == 200 ? OpenAiAnswer(c.reply) : std::string(c.reply));
        std::string token = Start();
        size_t before = provider_->Requests().size();
        EXPECT_EQ("CHAT-OK", Send(token, c.question));
        EXPECT_EQ(before + (c.reply ? 1 : 0), provider_->Requests().size()) << c.question;
        std::vector<std::vector<std::string>> turns = Turns(Qid(token));
        // There are two turns either way, the question and then either the answer or the handover
        // sentence.
        ASSERT_EQ(2u, turns.size()) << c.question;
        EXPECT_EQ(c.handsOver ? "0" : "2", Session(token, "state")) << c.question << " / " << (c.reply ? c.reply : "");
        EXPECT_EQ(c.handsOver ? handover : std::string(c.reply ? c.reply : ""), turns[1][2]);
        EXPECT_EQ("Assistant", turns[1][1]);
    }

    // The fifth question after four answers.
    provider_->SetReply("answer", 200, OpenAiAnswer("Tray two."));
    std::string token = Start();
    // Four answered questions use up what one chat may ask the assistant. The state check after
    // each shows that the chat has not been handed over early.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ("CHAT-OK", Send(token, "printer jam again"));
        ASSERT_EQ("2", Session(token, "state"));
    }
    size_t before = provider_->Requests().size();
    EXPECT_EQ("CHAT-OK", Send(token, "printer jam once more"));
    // The limit is applied before the provider is called, so the fifth question costs no request.
    EXPECT_EQ(before, provider_->Requests().size());
    EXPECT_EQ("0", Session(token, "state"));
    EXPECT_EQ(handover, Turns(Qid(token)).back()[2]);

    // Switched off: a chat starts waiting for an agent.
    config_.chatboten = 0;
    EXPECT_EQ("0", Session(Start(), "state"));
}

TEST_F(VisitorChat, NinthConcurrentQuestionIsHandedOverAtOnce)
{
    config_.chatboten = 1;
    // Holds the replies back long enough for eight calls to be open at the same time.
    SetEndpoint("/slow/5000/answer");
    std::vector<std::string> tokens;
    // The chats are started before the threads, so the vector no longer changes while they read
    // from it.
    for (int i = 0; i < 9; ++i) tokens.push_back(Start("Visitor " + std::to_string(i), "v@example.test"));
    std::vector<std::thread> threads;
    // The index is captured by value, since the loop goes on changing it while the threads run.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { Send(tokens[i], "printer jam " + std::to_string(i)); });
    // Waits up to 20000 steps of at least a millisecond, about 20 seconds, until the eight calls
    // are counted as running. Without this the ninth question could arrive while a place is still
    // free.
    for (int i = 0; i < 20000 && RunningAssistantCalls() < 8; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(8, RunningAssistantCalls());
    EXPECT_EQ("CHAT-OK", Send(tokens[8], "printer jam 8"));
    EXPECT_EQ("0", Session(tokens[8], "state"));
    // The eight calls are still open after the ninth question was answered, so it neither waited
    // for a place nor took one.
    EXPECT_EQ(8, RunningAssistantCalls());
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ("2", Session(tokens[i], "state"));
        EXPECT_EQ("Open tray two and pull the paper out gently.", Turns(Qid(tokens[i])).back()[2]);
    }
    EXPECT_EQ(0, RunningAssistantCalls());
}

TEST_F(VisitorChat, EndingDuringAnAnswerKeepsTheChatEnded)
{
    config_.chatboten = 1;
    SetEndpoint("/slow/4000/answer");
    std::string token = Start();
    // Send blocks until the answer is in, so it runs in a thread of its own while the test ends
    // the chat from here.
    std::thread sender([&] { EXPECT_EQ("CHAT-OK", Send(token, "printer jam")); });
    for (int i = 0; i < 20000 && RunningAssistantCalls() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // State 4 marks the time in which the provider is being asked, so the chat is known to be
    // ended in the middle of a call.
    ASSERT_EQ("4", Session(token, "state"));
    EXPECT_EQ(0u, End(token).find("CHAT-OK\n"));
    sender.join();
    // The late answer must not write the state back to 2 or 0. Joining first makes sure that the
    // send has run to its end before this is read.
    EXPECT_EQ("3", Session(token, "state"));
    for (const std::vector<std::string>& turn : Turns(Qid(token)))
        EXPECT_NE("Let me connect you with a support agent - one moment.", turn[2]);

    // A chat an agent has taken gets no assistant turn.
    token = Start();
    ASSERT_TRUE(Exec("UPDATE helvn_s_chatsession SET state = 1 WHERE vistoken = '" + token + "'"));
    EXPECT_EQ("CHAT-OK", Send(token, "printer jam"));
    EXPECT_EQ("1", Session(token, "state"));
    // The visitor's message is the one turn stored, with neither an answer nor a handover
    // sentence.
    EXPECT_EQ(1u, Turns(Qid(token)).size());
}

// The assistant grounds on the article that matches the question best, not
// on the oldest one that shares a word with it.
TEST_F(VisitorChat, AssistantAnswersWithTheBestMatchingArticle)
{
    // Shares "printer" with the first article but alone has "wifi", "password" and "reset", so the
    // question below matches it on four words and the older article on one.
    ASSERT_TRUE(Exec("INSERT INTO helvn_s_kbarticle (kbid, adddate, lastupdated, kbcatid, authorid, title, summary, "
                     "tags, content, isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, needsupdate) "
                     "VALUES (3, 1, 1, 0, 0, 'Printer wifi password reset', '', 'wifi', 'Hold the wifi button of the "
                     "printer until the password light blinks.', 0, 0, 0, 0, 0, 0, 0)"));
    // The index was built when the suite started and does not see a row inserted by SQL, so the
    // same article is added to it by hand. The id and texts must agree with the row above.
    KBArticleDoc doc = {3, "Printer wifi password reset", "", "wifi",
                        "Hold the wifi button of the printer until the password light blinks.", 0, 0};
    ASSERT_EQ(0, IndexKBArticleInIndex(&search_, &doc));
    config_.chatboten = 1;
    std::string token = Start();
    size_t before = provider_->Requests().size();
    EXPECT_EQ("CHAT-OK", Send(token, "How do I reset the wifi password of my printer?"));
    std::vector<std::string> requests = provider_->Requests();
    ASSERT_EQ(before + 1, requests.size());
    // The article has to come directly after the heading, so it is not enough for it to appear
    // somewhere among the excerpts.
    EXPECT_NE(std::string::npos,
              requests.back().find("=== KNOWLEDGE BASE EXCERPTS ===\\n\\n--- Printer wifi password reset ---\\n"))
        << requests.back();
    EXPECT_NE(std::string::npos, Poll(token).find("href=\"/?oid=17&amp;kbid=3\""));
}

}  // namespace
