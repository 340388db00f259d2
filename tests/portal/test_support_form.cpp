// The request form over a real web server and SQLite store: the form page, a
// submission stored as a web-form ticket with its confirmation mail caught by
// the SMTP sink, the refusals, the mail failures and the host of the mailed link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/hv_service_config.h"
#include "core/hv_text_buffer.h"
#include "portal/hv_confirmation_mail.h"
#include "portal/hv_form_checks.h"
#include "tests/portal/hv_portal_fixture.h"
#include "tests/support/hv_browser_script.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_smtp_sink.h"
#include "tests/support/hv_test_pictures.h"
#include "web/hv_form_guard.h"
#include "web/hv_request_host.h"

namespace {

// Shared by the tests of the suite: set once in SetUpTestSuite and then moved forward by
// FreshToken and by the quiz test. It is atomic so that the clock function can be read from
// another thread while a test advances it.
std::atomic<int64_t> g_now{0};
int64_t FakeNow()
{
    // Installed with SetFormGuardClock, so the age of a form token depends on g_now and a test can
    // age a token by seconds without sleeping.
    return g_now.load();
}

// One section of a multipart/form-data body. A non-empty type makes Post send it as a file; an
// empty type makes it a plain field. The file name alone does not decide, so a file input with
// nothing chosen can be sent as a typed part with an empty name.
struct Part {
    std::string name, value, fileName, type;
};

// The database, the configuration and the clock are static and outlive a single test. A test that
// changes wwwbaseurl, webformquiz, webformproxy, the branding or the mail channel therefore sets
// it back, or the next test starts from the altered state.
class SupportForm : public hvtest::PortalServer {
protected:
    // The base class goes first because the steps after it use port_, portal_ and the database.
    // The configuration is filled before the portal gets its address, and g_now has its start
    // value before FakeNow is installed.
    static void SetUpTestSuite()
    {
        PortalServer::SetUpTestSuite();
        RegisterPortal();
        config_.Init();
        config_.webformproxy.AppendCStr("127.0.0.1");
        config_.httpsisen = 0;
        config_.httpisen = 1;
        config_.httpport = port_;
        portal_->config = &config_;
        ASSERT_EQ(1, InitFormGuardKey());
        g_now = 1800000000;
        SetFormGuardClock(FakeNow);
        // Existing departments, channels and custom fields are removed so that the fixed ids below
        // are free and the pages show just the rows inserted here.
        ASSERT_TRUE(
            Exec("DELETE FROM helvn_s_dept; DELETE FROM helvn_s_channel_email; DELETE FROM helvn_s_cfield_groupname; "
                 "DELETE FROM helvn_s_cfield_def; DELETE FROM helvn_s_cfield_seloptdef"));
        // Departments 1 and 2 are active and make a department switch possible. Department 3 is
        // inactive: it must be absent from the topic list and gives the refusal answers when it is
        // asked for by id.
        ASSERT_TRUE(Exec("INSERT INTO helvn_s_dept (deptid, adddate, isnotactive, deptname, deptdesc, displayorder, "
                         "deptflags) VALUES (1, 1, 0, 'Support', '', 1, 0), (2, 1, 0, 'Sales', '', 2, 0), "
                         "(3, 1, 1, 'Closed', '', 3, 0)"));
        // The group belongs to department 1, and its isresidence flag goes with the mailing
        // address field that the form tests look for.
        ASSERT_TRUE(Exec("INSERT INTO helvn_s_cfield_groupname (cfieldgroupnameid, adddate, groupname, groupdesc, "
                         "isfirstlastname, isphone, isphonereq, isresidence, isresidencereq, isenablecf, "
                         "displayorder, deptid) VALUES (1, 1, 'g', '', 0, 0, 0, 1, 0, 1, 1, 1)"));
        // Field 1 is type 3, which the tests fill with numbers; field 2 is type 5, a list whose
        // options are inserted next. Neither is required, so the plain Valid() submission can
        // leave both out.
        ASSERT_TRUE(Exec("INSERT INTO helvn_s_cfield_def (cfieldid, adddate, cfieldgroupnameid, name, displayname, "
                         "displayorder, helpdesc, type, size, position, isrequired) VALUES "
                         "(1, 1, 1, 'n', 'Seats', 1, '', 3, 0, 200, 0), (2, 1, 1, 'p', 'Plan', 2, 'Your plan', 5, 0, "
                         "200, 0)"));
        // Option 10 is the default and shows up preselected; 11 is the one the submissions choose.
        // There is no option 12, which is what the "deleted option" case relies on.
        ASSERT_TRUE(Exec("INSERT INTO helvn_s_cfield_seloptdef (cfieldoptid, adddate, cfieldid, optname, "
                         "optdisplayname, optdisplayorder, isdefault) VALUES (10, 1, 2, 'b', 'Basic', 1, 1), "
                         "(11, 1, 2, 'p', 'Pro', 2, 0)"));
        // The priority is looked up instead of written as a constant, so the tests do not depend
        // on which ids the database was created with. The lowest active one is used.
        priority_ = db_->Value("SELECT priorityid FROM helvn_s_priority WHERE isnotactive = 0 ORDER BY priorityid "
                               "LIMIT 1");
        // The rows above were written straight to the database, so the store loads its
        // configuration again after the last insert; AddChannel does the same for the channel.
        Store()->LoadConfiguration();
    }
    // The clock and the portal's pointer are cleared before config_ is released, so the portal is
    // not left pointing at released buffers while the base class shuts down.
    static void TearDownTestSuite()
    {
        SetFormGuardClock(nullptr);
        portal_->config = nullptr;
        config_.Release();
        PortalServer::TearDownTestSuite();
    }

    // A fresh form token, aged by the given seconds.
    static std::string FreshToken(int age = 4, const std::string& dept = "1")
    {
        // The token is taken from a real form page, so it is issued at the current g_now. A page
        // without a token gives an empty string.
        hvtest::WebAnswer a = Fetch("/?oid=14&did=" + dept);
        std::smatch m;
        std::regex re("name=\"ftok\" value=\"([^\"]*)\"");
        std::string token = std::regex_search(a.body, m, re) ? m[1].str() : "";
        // Moving the clock after the fetch is what ages the token. The default of 4 seconds is
        // accepted and 3 seconds is refused, as the end of the refusal test shows.
        g_now += age;
        return token;
    }
    // A submission that is accepted as it stands when the token is fresh and the quiz is off.
    // Tests change one value at a time, so a refusal can be put down to that change. The website
    // field is the honeypot and has to stay empty.
    static std::vector<Part> Valid(const std::string& token)
    {
        return {{"oid", "14"},
                {"deptid", "1"},
                {"embed", "0"},
                {"ftok", token},
                {"req_website", ""},
                {"req_name", "Ada Lovelace"},
                {"req_email", "ada@example.test"},
                {"req_subject", "Printer on fire"},
                {"req_priority", priority_},
                {"req_description", "It smokes."}};
    }
    // Replaces the first part of that name that has no file name, or appends a new one. Parts with
    // a file name are skipped, so attachments are not overwritten.
    static void SetPart(std::vector<Part>* parts, const std::string& name, const std::string& value)
    {
        for (Part& p : *parts)
            if (p.name == name && p.fileName.empty()) {
                p.value = value;
                return;
            }
        // File name and type stay empty here, which makes Post send the new part as a plain field.
        parts->push_back({name, value});
    }
    // Builds the request body by hand, byte for byte, so that values with NUL or other control
    // characters reach the server unchanged. The query is appended after oid=14 and therefore has
    // to start with an ampersand.
    static hvtest::WebAnswer Post(const std::vector<Part>& parts, const std::string& forwardedFor,
                                  std::vector<std::string> headers = {}, const std::string& query = "")
    {
        // The boundary must not occur inside a part's value, or the server would see the part end
        // there.
        std::string boundary = "hvboundary7f3a", body;
        for (const Part& p : parts) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
            // Testing the type and not the file name lets an empty file input go out with
            // filename="", as a browser sends it when no file was chosen.
            if (!p.type.empty()) body += "; filename=\"" + p.fileName + "\"\r\nContent-Type: " + p.type;
            body += "\r\n\r\n" + p.value + "\r\n";
        }
        body += "--" + boundary + "--\r\n";
        headers.push_back("Content-Type: multipart/form-data; boundary=" + boundary);
        if (!forwardedFor.empty()) headers.push_back("X-Forwarded-For: 10.9.9.9, " + forwardedFor);
        return Fetch("/?oid=14" + query, headers, "POST", body);
    }
    static std::string NextKey()
    {
        static int n = 0;
        ++n;
        return "10.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
    }
    // Compared before and after a post to show whether a ticket was stored.
    static long long Tickets() { return db_->Count("helvn_s_query"); }
    // Reads the ticket number from the answer page. An empty result means that the page shows no
    // ticket, which the tests use as the sign of a refusal. The pattern fits ABC-12345-261213:
    // three capitals, five capitals or digits, six digits.
    static std::string TagOf(const std::string& page)
    {
        std::smatch m;
        std::regex re("id=\"sv-ticketnum\">([A-Z]{3}-[A-Z0-9]{5}-[0-9]{6})<");
        return std::regex_search(page, m, re) ? m[1].str() : "";
    }
    void AddChannel(int dept, const std::string& host, int port)
    {
        ASSERT_TRUE(Exec("DELETE FROM helvn_s_channel_email"));
        ASSERT_TRUE(Exec("INSERT INTO helvn_s_channel_email (adddate, deptid, isretrieve, retrievemethod, "
                         "defaultpriorityid, retrieveaddr, retrieveport, retrieveuser, retrievepass, issend, "
                         "sendmethod, sendemail, sendname, sendaddr, sendport, senduser, sendpass, emailchflags) "
                         "VALUES (0, " +
                         std::to_string(dept) + ", 0, 0, 0, '', 0, '', '', 1, 0, 'help@acme.test', '', '" + host +
                         "', " + std::to_string(port) + ", '', '', 0)"));
        Store()->LoadConfiguration();
    }

    // Static because the portal holds a pointer to it for the whole suite, while gtest creates a
    // new fixture object for each test.
    static ServiceConfig config_;
    static std::string priority_;
};
ServiceConfig SupportForm::config_;
std::string SupportForm::priority_;

// These checks are called directly, without the fixture, so no server or database is involved.
TEST(FormChecks, EmailAddressesNumbersAndCuts)
{
    struct {
        const char* text;
        int needDot, valid;
    } cases[] = {{"a@b.c", 1, 1},  {"a@b", 1, 0},       {"a@b", 0, 1},          {"@b.c", 1, 0},      {"a@", 0, 0},
                 {"a@@b.c", 1, 0}, {"a b@c.d", 1, 0},   {"a@.c", 1, 0},         {"a@b.", 1, 0},      {"a\"b@c.d", 1, 0},
                 {"ab", 0, 0},     {"a<b@c.d", 1, 0},   {"\xc3\xa9@b.c", 1, 0}, {"a@b.c\x7f", 1, 0}, {"a@b.c.", 1, 0},
                 {"a@b..c", 1, 0}, {"a.b@c.d.e", 1, 1}, {"a@b.c.", 0, 1}};
    for (const auto& c : cases) EXPECT_EQ(c.valid, IsValidEmailAddress(c.text, c.needDot)) << c.text;
    // "@b.c" adds 4 characters, so the two addresses are 254 and 255 characters long, on either
    // side of the limit.
    std::string longest = std::string(250, 'a') + "@b.c", over = std::string(251, 'a') + "@b.c";
    EXPECT_EQ(1, IsValidEmailAddress(longest.c_str(), 1));
    EXPECT_EQ(0, IsValidEmailAddress(over.c_str(), 1));
    // A form number is an optional sign and digits with at most one point, which may stand first
    // or last. At least one digit is needed, and an exponent or a space is refused.
    for (const char* ok : {"-1.5", "42", "+7", ".5", "5."}) EXPECT_EQ(1, IsFormNumber(ok)) << ok;
    for (const char* bad : {"1.2.3", "+", "1e5", "", "-", "1 2"}) EXPECT_EQ(0, IsFormNumber(bad)) << bad;
    // The limit of 3 bytes falls inside the two-byte e-acute, so the length goes back to 2, the
    // end of "ab". The conditional turns that 2 into the expected 3, and any other length into 0.
    EXPECT_EQ(3, CharBoundaryLength("ab\xc3\xa9", 4, 3) == 2 ? 3 : 0);
}

// Where a dotted domain is required, it must be one a mail server takes:
// labels of letters, digits and hyphens, 1 to 63 each, no hyphen at either end,
// at most 253 characters, the last label not all digits. An undotted domain
// (the "My requests" check) keeps its looser rule.
TEST(FormChecks, DomainsAreCheckedLabelByLabel)
{
    // The two labels lie on either side of the 63-character limit; both appear below in front of
    // ".test".
    std::string label63(63, 'd'), label64(64, 'd');
    // Four labels of 61 and three dots make 247, and ".abcd" brings it to 252. With "e@" in front
    // the address is 254 characters long, so the limits on the domain and on the address are met
    // together.
    std::string domain252 = std::string(61, 'a') + "." + std::string(61, 'b') + "." + std::string(61, 'c') + "." +
                            std::string(61, 'e') + ".abcd";  // 252 characters, the most a 254-byte address holds
    // Some accepted rows mark how far a rule reaches: "123.example.io" has an all-digit label that
    // is not the last, and "x1.y2" has a last label with a digit in it that is not all digits.
    struct {
        std::string text;
        int valid;
    } cases[] = {
        {"eve@example.test", 1},
        {"eve@a-b.example.test", 1},
        {"eve@123.example.io", 1},
        {"eve@EXAMPLE.Test", 1},
        {"eve@x1.y2", 1},
        {"eve@" + label63 + ".test", 1},
        {"e@" + domain252, 1},
        {"eve@-example.test", 0},
        {"eve@example-.test", 0},
        {"eve@example.-test", 0},
        {"eve@exa_mple.test", 0},
        {"eve@example.test/x", 0},
        {"eve@[127.0.0.1].x", 0},
        {"eve@[127.0.0.1]", 0},
        {"eve@" + label64 + ".test", 0},
        {"eve@example.123", 0},
        {"eve@127.0.0.1", 0},
        {"eve@example.test.", 0},
        {"eve@.example.test", 0},
        {"eve@exa..mple", 0},
        {"eve@example", 0},
        {"eve@exa%mple.test", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.valid, IsValidEmailAddress(c.text.c_str(), 1)) << c.text;
    for (const char* undotted : {"eve@example", "eve@exa_mple", "eve@[127.0.0.1]", "eve@example.123"})
        EXPECT_EQ(1, IsValidEmailAddress(undotted, 0)) << undotted;
}

TEST(ConfirmationBody, SubjectCutAtCharacterAndEmptySubject)
{
    // The subject is cut to at most 200 bytes. The first euro sign takes bytes 199 to 201, so a
    // cut at exactly 200 would leave a broken character; the text ends after the 198 letters
    // instead.
    std::string subject = std::string(198, 's') + "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac";  // 210 bytes
    TextBuffer body = {};
    BuildConfirmationBody(subject.data(), (int32_t)subject.size(), "ABC-12345-261213", "http://x/?oid=16", &body);
    // The text is copied before the buffer is released. Release and Init then give the second call
    // an empty buffer, so its output is not appended to the first.
    std::string html(body.CStr(), body.Length());
    body.Release();
    body.Init();
    EXPECT_NE(std::string::npos, html.find(" about &quot;" + std::string(198, 's') + "&quot;."))
        << "the euro sign across byte 200 is left out whole";
    // An empty subject drops the whole "about" phrase instead of leaving empty quotes. The link is
    // escaped for the attribute, so & and the angle brackets come out as entities.
    BuildConfirmationBody("", 0, "ABC-12345-261213", "http://x/?a=1&b=<2>", &body);
    html.assign(body.CStr(), body.Length());
    body.Release();
    EXPECT_EQ("<p>Thanks &mdash; we received your request.</p><p>Your ticket number is <strong>ABC-12345-261213"
              "</strong>. An agent will reply by email soon.</p><p>You can check its status at any time with the "
              "ticket number and this email address: <a href=\"http://x/?a=1&amp;b=&lt;2&gt;\">check request "
              "status</a>.</p><p>Reply to this email to add details to your request.</p>",
              html);
}

TEST_F(SupportForm, FormPageCarriesFieldsCustomFieldsAndToken)
{
    hvtest::WebAnswer a = Fetch("/?oid=14");
    ASSERT_EQ(200, a.status);
    // The needles depend on the rows of SetUpTestSuite: option 10 is preselected because it is the
    // default, and the hint "Your plan" is tied to its field through aria-describedby.
    for (const char* needle :
         {"id=\"req_name\"", "id=\"req_email\"", "id=\"req_email-clienterr\"", "id=\"req_address\"",
          "id=\"req_subject\"", "id=\"req_priority\"", "data-hvrich=\"1\"", "name=\"req_attachments\" multiple",
          "id=\"topic-select\" name=\"seldeptid\"", "name=\"changedept\" value=\"1\"", "name=\"req_website\"",
          "<div class=\"sv-formrow\">", "id=\"cf_1\"", "<option value=\"10\" selected>Basic</option>",
          "id=\"cf_2-hint\">Your plan", "aria-describedby=\"cf_2-hint\"", "name=\"deptid\" value=\"1\""})
        EXPECT_NE(std::string::npos, a.body.find(needle)) << needle;
    EXPECT_EQ(std::string::npos, a.body.find("Closed")) << "inactive departments are not offered";
    // Age 0 leaves the clock where it is, since just the shape of the token matters here: a
    // hexadecimal number, then 32 and 64 hexadecimal digits, separated by dots.
    std::string token = FreshToken(0);
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]+\\.[0-9a-f]{32}\\.[0-9a-f]{64}"))) << token;
    // An inactive department gives a short answer of fixed size when the form is embedded and the
    // home page otherwise. The quiz test expects the same pair of answers for a posted department
    // 3.
    hvtest::WebAnswer closed = Fetch("/?oid=14&did=3&embed=1");
    EXPECT_EQ(296u, closed.body.size());
    EXPECT_NE(std::string::npos, Fetch("/?oid=14&did=3").body.find("How can we help?")) << "the home page";
}

TEST_F(SupportForm, RichSubmissionStoresTicketAndMailsConfirmation)
{
    // The sink needs a Python module; without it the test is skipped rather than failed.
    if (!hvtest::SmtpSinkAvailable()) GTEST_SKIP() << "python3-aiosmtpd absent";
    hvtest::SmtpSink sink;
    std::string error;
    ASSERT_TRUE(sink.Start(hvtest::SmtpSink::kPlain, "", "", "", &error)) << error;
    AddChannel(1, sink.Address(), sink.Port());
    // The second argument is the length of the address, 22 characters. With a base address set,
    // the status link is built from it and not from the Host header.
    config_.wwwbaseurl.Assign("https://help.acme.test", 22);
    // The name holds a line break and a non-ASCII letter to test the From header. The d is written
    // as \x64 because a plain d after \xbc would be read as one more digit of that escape.
    ASSERT_TRUE(Exec("UPDATE helvn_s_branding SET isenabled = 1, orgname = 'Acme\r\nS\xc3\xbc\x64 GmbH'"));

    std::vector<Part> parts = Valid(FreshToken());
    // The cid in the markup equals the name of the PNG part below without its extension. That is
    // how the picture in the text and the uploaded file belong together.
    SetPart(&parts, "req_description_html",
            "<p>It <b>smokes</b>.</p><p><img src=\"cid:hvinline-0badf00d-1\" alt=\"shot\"></p>");
    SetPart(&parts, "cf_1", "-1.5");
    SetPart(&parts, "cf_2", "11");
    parts.push_back({"req_attachments", hvtest::MakePng(4, 4), "hvinline-0badf00d-1.png", "image/png"});
    parts.push_back({"req_attachments", "first file", "a.txt", "text/plain"});
    parts.push_back({"req_attachments", "second file", "b.log", "text/plain"});
    parts.push_back({"req_attachments", "", "", "application/octet-stream"});  // no file chosen
    hvtest::WebAnswer a = Post(parts, NextKey());
    // Set back before the first assertion that can end the test, so that a failure does not leave
    // this base address to later tests.
    config_.wwwbaseurl.Assign("", 0);
    ASSERT_EQ(200, a.status);
    std::string tag = TagOf(a.body);
    ASSERT_FALSE(tag.empty()) << a.body;
    EXPECT_NE(std::string::npos,
              a.body.find("We sent a confirmation to <strong id=\"sv-contactemail\">ada@example.test"));

    std::string qid = db_->Value("SELECT qid FROM helvn_s_query WHERE qtag = '" + tag + "'");
    EXPECT_EQ("1", db_->Value("SELECT openchtype FROM helvn_s_query WHERE qid = " + qid));
    EXPECT_EQ("4", db_->Value("SELECT format FROM helvn_s_message WHERE qid = " + qid));
    // The subquery sorts by name, which puts Plan before Seats whatever the order of insertion.
    // The option posted as 11 is stored under its display name, Pro, and the number keeps the text
    // that was typed.
    EXPECT_EQ("Plan|Pro;Seats|-1.5;", db_->Value("SELECT group_concat(name || '|' || value, ';') || ';' FROM "
                                                 "(SELECT name, value FROM helvn_s_query_cfield WHERE queryid = " +
                                                 qid + " ORDER BY name)"));
    auto files = db_->Query("SELECT filename, contentid, length(sha256) FROM helvn_s_attachment WHERE qid = " + qid +
                            " ORDER BY attachid");
    // Four file parts were posted; the empty one without a name is not stored.
    ASSERT_EQ(3u, files.size());
    int pictures = 0;
    for (auto& f : files) {
        // A SHA-256 digest written in hexadecimal has 64 characters.
        EXPECT_EQ("64", f[2]) << f[0];
        // A missing content id may arrive as an empty string or as the text NULL, so both count as
        // an ordinary file.
        if (!f[1].empty() && f[1] != "NULL") ++pictures;
    }
    EXPECT_EQ(1, pictures);
    std::string content = db_->Value("SELECT content FROM helvn_s_message WHERE qid = " + qid);
    // The stored message refers to the picture by an id of the server's own. The dot after "hvi"
    // matters: the browser's "cid:hvinline-..." would not match.
    EXPECT_NE(std::string::npos, content.find("cid:hvi.")) << content;

    auto sent = sink.Messages();
    ASSERT_EQ(1u, sent.size());
    const std::string& data = sent[0].data;
    EXPECT_EQ(std::vector<std::string>{"ada@example.test"}, sent[0].rcptTo);
    EXPECT_NE(std::string::npos, data.find("Subject: We received your request " + tag));
    // The mail consists of HTML alone. As the two text files were posted as text/plain, this would
    // also notice them being sent along.
    EXPECT_EQ(std::string::npos, data.find("text/plain"));
    EXPECT_NE(std::string::npos, data.find("text/html"));
    // The id carries the ticket's qid and the domain of the channel address. Either spelling of
    // the header name, ID or Id, is accepted.
    EXPECT_TRUE(std::regex_search(data, std::regex("Message-I[Dd]: <hv\\." + qid + "\\.0\\.[0-9]+\\.c@acme\\.test>")))
        << data;
    EXPECT_NE(std::string::npos, data.find("https://help.acme.test/?oid=16"));
    std::smatch from;
    ASSERT_TRUE(std::regex_search(data, from, std::regex("\r\nFrom: ([^\r]*)\r\n"))) << data;
    EXPECT_NE(std::string::npos, from[1].str().find("=?")) << "the name is one encoded word line: " << from[1];
    EXPECT_NE(std::string::npos, from[1].str().find("<help@acme.test>"));
    // The compared prefix is "hv." plus the qid, hence 3 more than the length of the qid: for qid
    // 7 it is the four characters "hv.7".
    EXPECT_EQ("2|0|hv." + qid,
              db_->Value("SELECT direction || '|' || mid || '|' || substr(msgid, 1, " + std::to_string(3 + qid.size()) +
                         ") FROM helvn_s_emailmsgid WHERE qid = " + qid));
    // The stored copy of the mail keeps the words but not the tags.
    std::string htmltext = db_->Value("SELECT htmltext FROM helvn_s_emailsent WHERE qid = " + qid);
    EXPECT_NE(std::string::npos, htmltext.find("Your ticket number is")) << htmltext;
    EXPECT_EQ(std::string::npos, htmltext.find("<p>"));
    // Both rows describe the same mail and are joined by the same emid.
    EXPECT_EQ(db_->Value("SELECT emid FROM helvn_s_emailmsgid WHERE qid = " + qid),
              db_->Value("SELECT emid FROM helvn_s_emailsent WHERE qid = " + qid));
    // Branding and channel belong to the shared database, so they are put back for the tests that
    // follow.
    ASSERT_TRUE(Exec("UPDATE helvn_s_branding SET isenabled = 0"));
    ASSERT_TRUE(Exec("DELETE FROM helvn_s_channel_email"));
    Store()->LoadConfiguration();
}

TEST_F(SupportForm, RefusalsKeepValuesAndStoreNothing)
{
    // The limit is 1248 and is counted in UTF-16 units, where each emoji takes two. Counted in
    // characters the text would be 3 below the limit and would pass; with 1,250 units it is 2
    // above it.
    std::string tooLongAddress;
    for (int i = 0; i < 1240; ++i) tooLongAddress += "a";
    for (int i = 0; i < 5; ++i) tooLongAddress += "\xf0\x9f\x98\x80";  // 1,245 characters, 1,250 UTF-16 units
    // 6 MB is above the 5 MB allowed for a picture in the description but below the 25 MB for a
    // file, so the picture rule is the one that applies.
    std::string bigGif = hvtest::MakeGif(10, 10, 6 * 1024 * 1024);
    // An empty field means that the message belongs to no single input. Values with a NUL are
    // built with an explicit length, since a plain literal would end at the NUL. The file of
    // 26214401 bytes is one byte over 25 * 1024 * 1024.
    struct Case {
        const char* what;
        std::vector<Part> change;
        const char* expect;
        const char* field;
    } cases[] = {
        {"no name", {{"req_name", ""}}, "Enter your full name.", "req_name"},
        {"151 characters",
         {{"req_name", std::string(150, 'n') + "\xc3\xa9"}},
         "Full name: Shorten this to 150 characters or fewer.",
         "req_name"},
        {"no email", {{"req_email", ""}}, "Enter your email address.", "req_email"},
        {"bad email", {{"req_email", "ada@example"}}, "Enter a complete email address", "req_email"},
        {"email with NUL",
         {{"req_email", std::string("ada@example.test\0junk", 21)}},
         "Enter a complete email address",
         "req_email"},
        {"email with DEL", {{"req_email", "ada@example.test\x7f"}}, "Enter a complete email address", "req_email"},
        {"name with NUL",
         {{"req_name", std::string("Ada\0<b>", 8)}},
         "Full name: Remove the control characters from this field",
         "req_name"},
        {"subject with escape",
         {{"req_subject", "Printer\x1b[2J"}},
         "Subject: Remove the control characters from this field",
         "req_subject"},
        {"address with NUL",
         {{"req_address", std::string("1 Main St\n\0x", 12)}},
         "Mailing address: Remove the control characters from this field",
         "req_address"},
        {"number with NUL", {{"cf_1", std::string("12\0x", 4)}}, "Seats: Enter a number.", "cf_1"},
        {"option with NUL",
         {{"cf_2", std::string("10\0x", 4)}},
         "Plan: Choose one of the options listed - the option you picked is no longer available.",
         "cf_2"},
        {"no subject", {{"req_subject", ""}}, "Enter a subject - a short summary of your request.", "req_subject"},
        {"no description",
         {{"req_description", ""}},
         "Describe your request so we know what to help with.",
         "req_description"},
        {"no priority", {{"req_priority", "0"}}, "Choose a priority from the list.", "req_priority"},
        {"unknown priority", {{"req_priority", "99999"}}, "Choose a priority from the list.", "req_priority"},
        {"astral address",
         {{"req_address", tooLongAddress}},
         "Mailing address: Shorten this to 1248 characters or fewer.",
         "req_address"},
        {"number 1.2.3", {{"cf_1", "1.2.3"}}, "Seats: Enter a number.", "cf_1"},
        {"number +", {{"cf_1", "+"}}, "Seats: Enter a number.", "cf_1"},
        {"number 1e5", {{"cf_1", "1e5"}}, "Seats: Enter a number.", "cf_1"},
        {"deleted option",
         {{"cf_2", "12"}},
         "Plan: Choose one of the options listed - the option you picked is no longer available.",
         "cf_2"},
        {"honeypot",
         {{"req_website", "http://spam"}},
         "Your request could not be submitted automatically. Please review the form and press Submit again.",
         ""},
        {"forged token",
         {{"ftok", "64a0.00000000000000000000000000000000." + std::string(64, 'a')}},
         "Your request could not be submitted automatically.",
         ""},
        {"picture only",
         {{"req_description_html", "<p><img src=\"cid:hvinline-0000abcd-1\"></p>"},
          {"req_attachments", bigGif, "hvinline-0000abcd-1.gif", "image/gif"}},
         "The pictures in the description could not be added - only PNG, JPEG and GIF pictures of at most 5 MB",
         "req_description"},
        {"file over 25 MB",
         {{"req_attachments", std::string(26214401, 'x'), "big <1>.bin", "application/x-big"}},
         "The file big &lt;1&gt;.bin is larger than 25 MB. Choose a smaller file, then press Submit request.",
         "req_attachments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        long long before = Tickets();
        // A token works for one ticket and can be too young, so every case gets its own. Otherwise
        // the token message could hide the refusal under test.
        std::vector<Part> parts = Valid(FreshToken());
        for (const Part& p : c.change) {
            // A change without a type replaces the valid value; one with a type is a file and is
            // added to the parts.
            if (p.type.empty())
                SetPart(&parts, p.name, p.value);
            else
                parts.push_back(p);
        }
        hvtest::WebAnswer a = Post(parts, NextKey());
        // A refusal is a normal page with the form on it, so the status stays 200 and the text has
        // to tell the two apart.
        EXPECT_EQ(200, a.status);
        EXPECT_NE(std::string::npos, a.body.find(c.expect)) << a.body.substr(0, 200);
        // An error tied to a field must appear twice: as a link in the summary that leads to the
        // input, and as a message with the input's id plus "-err".
        if (*c.field) {
            EXPECT_NE(std::string::npos, a.body.find(std::string("<a href=\"#") + c.field + "\">"));
            EXPECT_NE(std::string::npos, a.body.find(std::string("id=\"") + c.field + "-err\""));
        }
        EXPECT_NE(std::string::npos, a.body.find("<title>Error: ")) << "the error title";
        // Taken from the parts after the change, so the cases that alter the address expect their
        // own value back. Without a NUL, find gives npos and substr returns the whole address.
        std::string email;
        for (const Part& p : parts)
            if (p.name == "req_email") email = p.value.substr(0, p.value.find('\0'));  // shown up to a NUL
        EXPECT_NE(std::string::npos, a.body.find("value=\"" + email + "\"")) << "values kept";
        EXPECT_EQ(before, Tickets());
    }

    // A refused rich description goes back to the editor, sanitised, in the disabled field.
    std::vector<Part> rich = Valid(FreshToken());
    // The missing subject forces the refusal; the description itself would not cause one.
    SetPart(&rich, "req_subject", "");
    SetPart(&rich, "req_description_html", "<p onclick=\"x()\">Keep <b>this</b></p><script>bad()</script>");
    hvtest::WebAnswer keptRich = Post(rich, NextKey());
    // The script and the onclick attribute are gone and b has become strong. The markup is then
    // escaped once more because it stands inside a value attribute.
    EXPECT_NE(std::string::npos, keptRich.body.find("name=\"req_description_html\" disabled value=\"&lt;p&gt;Keep "
                                                    "&lt;strong&gt;this&lt;/strong&gt;&lt;/p&gt;\""))
        << keptRich.body.substr(keptRich.body.find("req_description_html"), 300);

    // 150 characters and a 20-file request pass; 21 files do not.
    std::vector<Part> ok = Valid(FreshToken());
    // 149 letters and an e-acute are 150 characters but 151 bytes, so this passes only if the
    // limit counts characters. The refused case above has 151 characters.
    SetPart(&ok, "req_name", std::string(149, 'n') + "\xc3\xa9");
    hvtest::WebAnswer passed = Post(ok, NextKey());
    EXPECT_FALSE(TagOf(passed.body).empty());
    std::vector<Part> many = Valid(FreshToken());
    for (int i = 0; i < 21; ++i)
        many.push_back({"req_attachments", "x", "f" + std::to_string(i) + ".txt", "text/plain"});
    EXPECT_NE(std::string::npos, Post(many, NextKey()).body.find("Too many files - a request can carry at most 20. "));
    many = Valid(FreshToken());
    // The same number of parts, now pictures beside a rich description, must give the wording that
    // explains why pictures are counted.
    SetPart(&many, "req_description_html", "<p>hi</p>");
    for (int i = 0; i < 21; ++i)
        many.push_back({"req_attachments", "x", "hvinline-0000000a-" + std::to_string(i) + ".png", "image/png"});
    EXPECT_NE(std::string::npos, Post(many, NextKey()).body.find("each picture in the Description counts as one"));

    // Tokens: a reused one, one only 3 seconds old.
    long long before = Tickets();
    std::string token = FreshToken();
    EXPECT_FALSE(TagOf(Post(Valid(token), NextKey()).body).empty());
    EXPECT_NE(std::string::npos, Post(Valid(token), NextKey()).body.find("could not be submitted automatically"));
    EXPECT_NE(std::string::npos,
              Post(Valid(FreshToken(3)), NextKey()).body.find("could not be submitted automatically"));
    // Of the three posts just the first may store a ticket: the second repeats its token and the
    // third comes after 3 seconds.
    EXPECT_EQ(before + 1, Tickets());
}

TEST_F(SupportForm, QuizFloodProxyAndDepartments)
{
    // The quiz is off in the other tests, so Valid() has no answer field and this test adds one.
    config_.webformquiz = 1;
    std::vector<Part> parts = Valid(FreshToken());
    SetPart(&parts, "req_quiz", "99");
    hvtest::WebAnswer wrong = Post(parts, NextKey());
    EXPECT_NE(std::string::npos, wrong.body.find("The answer to the question wasn&#39;t right"));
    // A wrong answer is not put back into the field, unlike a right one further down.
    EXPECT_NE(std::string::npos, wrong.body.find("id=\"req_quiz\" name=\"req_quiz\" maxlength=\"3\" value=\"\""));

    // A right answer with a missing subject keeps the sum and fills it in.
    hvtest::WebAnswer form = Fetch("/?oid=14");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(form.body, m, std::regex("what is ([a-z0-9]+) plus ([a-z0-9]+)\\?")));
    // A number in the question may be a word or digits. The empty first entry makes the index
    // equal to the value; anything that is not one of the nine words goes through atoi, so "four"
    // and "3" add up to 7.
    auto value = [](const std::string& s) {
        const char* words[] = {"", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
        for (int i = 1; i <= 9; ++i)
            if (s == words[i]) return i;
        return atoi(s.c_str());
    };
    // Calculated before the next search, which overwrites m and with it the two numbers.
    int sum = value(m[1].str()) + value(m[2].str());
    ASSERT_TRUE(std::regex_search(form.body, m, std::regex("name=\"ftok\" value=\"([^\"]*)\"")));
    // Ages the token by hand, as FreshToken does by default.
    g_now += 4;
    parts = Valid(m[1].str());
    SetPart(&parts, "req_quiz", std::to_string(sum));
    SetPart(&parts, "req_subject", "");
    hvtest::WebAnswer kept = Post(parts, NextKey());
    EXPECT_NE(std::string::npos, kept.body.find("Enter a subject"));
    EXPECT_NE(std::string::npos, kept.body.find("value=\"" + std::to_string(sum) + "\"")) << "answer filled in";
    config_.webformquiz = 0;

    // Six posts from one network pass the counter, the seventh is refused;
    // another client behind the same proxy is counted apart.
    std::string network = NextKey();
    // All six share one address but have a token each, so the counter is the one thing that can
    // turn the next post away.
    for (int i = 0; i < 6; ++i) Post(Valid(FreshToken()), network);
    EXPECT_NE(std::string::npos,
              Post(Valid(FreshToken()), network).body.find("Too many requests have just been submitted"));
    EXPECT_FALSE(TagOf(Post(Valid(FreshToken()), NextKey()).body).empty());
    config_.webformproxy.Assign("127.0.0.2", 9);  // not the client: X-Forwarded-For is ignored
    int refused = 0;
    // The addresses from NextKey differ, but with another proxy configured they are ignored and
    // the seven posts fall on one counter. At least one refusal is asked for, not an exact number.
    for (int i = 0; i < 7; ++i)
        refused += Post(Valid(FreshToken()), NextKey()).body.find("Too many requests") != std::string::npos;
    EXPECT_GE(refused, 1) << "every post counted for 127.0.0.1";
    config_.webformproxy.Assign("127.0.0.1", 9);

    // Department switch: without the button a message, with it none and focus.
    parts = Valid(FreshToken());
    SetPart(&parts, "seldeptid", "2");
    hvtest::WebAnswer moved = Post(parts, NextKey());
    EXPECT_NE(std::string::npos, moved.body.find("You changed the department"));
    EXPECT_NE(std::string::npos, moved.body.find("name=\"deptid\" value=\"2\""));
    SetPart(&parts, "changedept", "1");
    hvtest::WebAnswer button = Post(parts, NextKey());
    // The closing quote in the needle limits the match to an attribute value that ends there, not
    // any mention of the name in the page.
    EXPECT_EQ(std::string::npos, button.body.find("sv-errsummary\""));
    EXPECT_NE(std::string::npos, button.body.find("getElementById('topic-select')"));
    parts = Valid(FreshToken());
    SetPart(&parts, "deptid", "3");
    SetPart(&parts, "embed", "1");
    EXPECT_EQ(296u, Post(parts, NextKey()).body.size());
    SetPart(&parts, "embed", "0");
    EXPECT_NE(std::string::npos, Post(parts, NextKey()).body.find("How can we help?"));

    // One byte more than 32 MB (33554432), with "a=" on top. The request is refused for its size
    // with status 413, so it needs no valid form data.
    std::string huge(33554433, 'x');
    hvtest::WebAnswer tooLarge =
        Fetch("/?oid=14", {"Content-Type: application/x-www-form-urlencoded"}, "POST", "a=" + huge);
    EXPECT_EQ(413, tooLarge.status);
    EXPECT_NE(std::string::npos, tooLarge.body.find("payload_too_large"));
}

TEST_F(SupportForm, MailFailuresChooseMailOffAndLinkHostIsChecked)
{
    // No channel: no mail attempted, the mailoff texts.
    ASSERT_TRUE(Exec("DELETE FROM helvn_s_channel_email"));
    Store()->LoadConfiguration();
    hvtest::WebAnswer a = Post(Valid(FreshToken()), NextKey());
    // The ticket must exist even though no mail can be sent; the page then promises a reply
    // instead of a confirmation.
    ASSERT_FALSE(TagOf(a.body).empty());
    EXPECT_NE(std::string::npos, a.body.find("We will reply to <strong"));

    // A channel on a closed port: mailoff, one log line, no sent-mail row.
    int closed = hvtest::FreeLoopbackPort();
    AddChannel(1, "127.0.0.1", closed);
    // Empties the collected log lines, so that the search below sees what this post has written.
    TakeLines();
    a = Post(Valid(FreshToken()), NextKey());
    std::string tag = TagOf(a.body);
    ASSERT_FALSE(tag.empty());
    EXPECT_NE(std::string::npos, a.body.find("We will reply to <strong"));
    bool logged = false;
    for (const std::string& line : TakeLines())
        logged = logged || line.find("Portal: the confirmation mail of ticket " + tag + " could not be sent (") !=
                               std::string::npos;
    EXPECT_TRUE(logged);
    // A mail that could not be delivered must leave no row among the sent ones.
    EXPECT_EQ("0", db_->Value("SELECT COUNT(*) FROM helvn_s_emailsent e JOIN helvn_s_query q ON q.qid = e.qid "
                              "WHERE q.qtag = '" +
                              tag + "'"));

    if (!hvtest::SmtpSinkAvailable()) GTEST_SKIP() << "python3-aiosmtpd absent";
    hvtest::SmtpSink sink;
    std::string error;
    ASSERT_TRUE(sink.Start(hvtest::SmtpSink::kPlain, "", "", "", &error)) << error;
    AddChannel(1, sink.Address(), sink.Port());
    // The order of the rows matters. The first and third both go without a link, but the warning
    // is limited to once an hour and the fake clock moves 4 seconds per row, so just the first
    // expects it. The third has the right address with the wrong port; the last shows that a
    // configured base address makes the Host header irrelevant.
    struct {
        std::string host, base, link;
        bool warn;
    } cases[] = {
        // A Host that is not this server's: the mail goes without the status link.
        {"evil.example", "", "", true},
        {"127.0.0.1:" + std::to_string(port_), "", "href=\"http://127.0.0.1:" + std::to_string(port_) + "/?oid=16\"",
         false},
        {"127.0.0.1:1", "", "", false},
        {"evil.example", "https://help.acme.test", "href=\"https://help.acme.test/?oid=16\"", false},
    };
    // An earlier post may already have used up the hourly warning, so the limit is reset before
    // the first row.
    ResetMailedLinkWarning();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + c.base);
        // Mails and log lines of the previous row are dropped, so the count of one and the search
        // for the warning refer to this post alone.
        sink.ClearMessages();
        TakeLines();
        config_.wwwbaseurl.Assign(c.base.data(), (int32_t)c.base.size());
        a = Post(Valid(FreshToken()), NextKey(), {"Host: " + c.host});
        ASSERT_FALSE(TagOf(a.body).empty());
        auto sent = sink.Messages();
        ASSERT_EQ(1u, sent.size());
        if (c.link.empty()) {
            // Without a usable host the whole sentence with the status link is left out, while the
            // rest of the mail stays.
            EXPECT_EQ(std::string::npos, sent[0].data.find("href=")) << sent[0].data;
            EXPECT_EQ(std::string::npos, sent[0].data.find("check request status")) << sent[0].data;
            EXPECT_NE(std::string::npos, sent[0].data.find("Reply to this email to add details")) << sent[0].data;
        } else {
            EXPECT_NE(std::string::npos, sent[0].data.find(c.link)) << sent[0].data;
        }
        bool warned = false;
        for (const std::string& line : TakeLines()) warned = warned || line.find("wwwbaseurl") != std::string::npos;
        EXPECT_EQ(c.warn, warned) << "the warning at most once an hour";
    }
    config_.wwwbaseurl.Assign("", 0);
    ASSERT_TRUE(Exec("DELETE FROM helvn_s_channel_email"));
    Store()->LoadConfiguration();
}

// Headless Chromium fills the form as a person would and submits it (skipped
// when chromium or puppeteer-core is missing; scripts/test installs both).
TEST_F(SupportForm, ChromiumFillsAndSubmitsTheForm)
{
    struct stat st;
    std::string folder = std::string(HV_SOURCE_DIR) + "/tests/agent/browser";
    if (stat("/usr/bin/chromium", &st) != 0 || stat((folder + "/node_modules/puppeteer-core").c_str(), &st) != 0)
        GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
    if (!hvtest::SmtpSinkAvailable()) GTEST_SKIP() << "python3-aiosmtpd absent";
    hvtest::SmtpSink sink;
    std::string error;
    ASSERT_TRUE(sink.Start(hvtest::SmtpSink::kPlain, "", "", "", &error)) << error;
    AddChannel(1, sink.Address(), sink.Port());
    config_.wwwbaseurl.Assign("https://help.acme.test", 22);
    std::string a = data_->Path() + "/notes.txt", b = data_->Path() + "/trace.log";
    // The temporary stream is destroyed at the end of the statement, which closes the file; its
    // content is complete before the browser opens it.
    std::ofstream(a) << "first attached file";
    std::ofstream(b) << "second attached file";
    SetFormGuardClock(nullptr);  // the browser waits in real time
    // What the guard recorded under the fake clock, at times around 1800000000, must not count
    // against the browser's request in real time.
    ResetFormGuardTables();

    std::string shots = std::string(HV_BINARY_DIR) + "/tests/screenshots", out = data_->Path() + "/node-form.txt";
    mkdir(shots.c_str(), 0755);
    // The script receives the address and the two files as environment settings and writes its
    // output to the given file. An empty result means success; otherwise the text tells what
    // failed.
    std::string failure = hvtest::RunBrowserScript(
        "supportform.test.mjs", {"HV_PORTAL_URL=http://127.0.0.1:" + std::to_string(port_), "HV_FILES=" + a + "," + b},
        data_->Path(), out);
    // The fake clock and the empty base address come back before the first assertion, so a failing
    // script does not affect other tests.
    SetFormGuardClock(FakeNow);
    config_.wwwbaseurl.Assign("", 0);
    ASSERT_EQ("", failure);
    std::string output = hvtest::SlurpFile(out);
    std::smatch m;
    // The script reports the ticket number it saw on the page as TAG=..., and the database checks
    // below start from that number.
    ASSERT_TRUE(std::regex_search(output, m, std::regex("TAG=([A-Z0-9-]+)"))) << output;
    std::string tag = m[1].str();
    std::string qid = db_->Value("SELECT qid FROM helvn_s_query WHERE qtag = '" + tag + "'");
    ASSERT_FALSE(qid.empty());
    EXPECT_EQ("1|4", db_->Value("SELECT q.openchtype || '|' || m.format FROM helvn_s_query q JOIN helvn_s_message m "
                                "ON m.qid = q.qid WHERE q.qid = " +
                                qid));
    EXPECT_EQ("Plan|Pro;Seats|3;", db_->Value("SELECT group_concat(name || '|' || value, ';') || ';' FROM (SELECT "
                                              "name, value FROM helvn_s_query_cfield WHERE queryid = " +
                                              qid + " ORDER BY name)"));
    auto rows = db_->Query("SELECT filename, contentid, length(sha256) FROM helvn_s_attachment WHERE qid = " + qid +
                           " ORDER BY attachid");
    // The two files from the data folder and the picture pasted into the description make three.
    ASSERT_EQ(3u, rows.size());
    int pictures = 0;
    for (auto& r : rows) {
        EXPECT_EQ("64", r[2]) << r[0];
        // Each comparison counts as 0 or 1, so the sum is the number of attachments with a content
        // id.
        pictures += !r[1].empty() && r[1] != "NULL";
    }
    EXPECT_EQ(1, pictures) << "the pasted picture is a cid attachment";
    EXPECT_EQ("2|0", db_->Value("SELECT direction || '|' || mid FROM helvn_s_emailmsgid WHERE qid = " + qid));
    EXPECT_EQ("1", db_->Value("SELECT COUNT(*) FROM helvn_s_emailsent WHERE qid = " + qid));
    auto sent = sink.Messages();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(std::vector<std::string>{"grace@example.test"}, sent[0].rcptTo);
    EXPECT_NE(std::string::npos, sent[0].data.find("Subject: We received your request " + tag));
    EXPECT_NE(std::string::npos, sent[0].data.find("https://help.acme.test/?oid=16"));
    ASSERT_TRUE(Exec("DELETE FROM helvn_s_channel_email"));
    Store()->LoadConfiguration();
}

}  // namespace
