// The mails of the public pages through helvnd -console on loopback (HTTP and
// HTTPS, SQLite), with the first department's mail going to an SMTP sink and
// every attacker and visitor on a loopback address of its own (127.0.0.0/8
// all reaches lo, so each /24 below is a network of its own): support-form
// confirmations capped per recipient, twenty addresses of one /24 mailing
// transcripts to strangers capped as one network, a capped recipient that
// stays capped while more than 600 fresh addresses pass, a visitor under no
// attack who still gets a confirmation during that flood, the mailed link over
// HTTP and HTTPS for each kind of Host header, plus addresses that share their
// mailbox's cap, and the REST API's and the support form's answers to
// addresses the mail servers would refuse. Counts are of what the sink
// received.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/hv_password.h"
#include "tests/support/hv_config_expected.h"
#include "tests/support/hv_form_encode.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_smtp_sink.h"
#include "tests/support/hv_sqlite_file.h"
#include "tests/support/hv_web_test_client.h"

namespace {

const char kStarted[] = "Successfully started Web interface";
const char kApiToken[] = "t0ken-of-the-mail-doors";

struct Answer {
    long status = 0;
    std::string body;
};

size_t Collect(char* data, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

using hvtest::FormBody;
using hvtest::UrlEncode;

// The quoted-printable HTML part as text: soft line breaks joined, "=3D" back to "=".
std::string Unfold(std::string data)
{
    for (size_t at = data.find("=\r\n"); at != std::string::npos; at = data.find("=\r\n")) data.erase(at, 3);
    for (size_t at = data.find("=3D"); at != std::string::npos; at = data.find("=3D")) data.replace(at, 3, "=");
    return data;
}

class PublicMailHelvnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!hvtest::SmtpSinkAvailable()) return;
        sink_ = new hvtest::SmtpSink();
        std::string error;
        ASSERT_TRUE(sink_->Start(hvtest::SmtpSink::kPlain, "", "", "", &error)) << error;
        dir_ = new hvtest::WebTempDir();
        proc_ = new hvtest::HelvndProcess(dir_->Path());
        mkdir(proc_->Data().c_str(), 0700);
        http_ = hvtest::FreeLoopbackPort();
        https_ = hvtest::FreeLoopbackPort();
        std::string cnf;
        for (const std::string& l :
             {std::string("httpisen = 1"), "httpport = " + std::to_string(http_), std::string("httpsisen = 1"),
              "httpsport = " + std::to_string(https_), std::string("[dbinfo]"), "dbpath = " + dir_->Path() + "/hv.db"})
            cnf += hvtest::CnfLines({l});
        std::ofstream(proc_->Data() + "/helvnd.cnf", std::ios::binary) << cnf;
        // The first start makes the database; the channel and the token are
        // read at the next start.
        ASSERT_TRUE(proc_->Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(proc_->WaitForText(proc_->LogPath(), kStarted)) << hvtest::SlurpFile(proc_->Output());
        ASSERT_EQ(0, proc_->Stop(SIGINT));
        char digest[81];
        ASSERT_EQ(80, HashPasswordTo(kApiToken, (int)strlen(kApiToken), digest));
        ASSERT_TRUE(Sql("DELETE FROM helvn_s_channel_email; INSERT INTO helvn_s_channel_email (adddate, deptid, "
                        "isretrieve, retrievemethod, "
                        "defaultpriorityid, retrieveaddr, retrieveport, retrieveuser, retrievepass, issend, "
                        "sendmethod, sendemail, sendname, sendaddr, sendport, senduser, sendpass, emailchflags) "
                        "VALUES (0, 1, 0, 0, 0, '', 0, '', '', 1, 0, 'help@acme.test', '', '" +
                        sink_->Address() + "', " + std::to_string(sink_->Port()) +
                        ", '', '', 0); INSERT INTO helvn_s_apitoken (adddate, isnotactive, name, tokenhash, "
                        "canwrite, deptid) VALUES (0, 0, 'doors', '" +
                        std::string(digest) + "', 1, 0)"));
        size_t logStart = hvtest::SlurpFile(proc_->LogPath()).size();
        delete proc_;
        proc_ = new hvtest::HelvndProcess(dir_->Path());
        ASSERT_TRUE(proc_->Start(HELVND_PATH, {"-console"}));
        ASSERT_TRUE(proc_->WaitForText(proc_->LogPath(), kStarted, 300000, logStart))
            << hvtest::SlurpFile(proc_->Output());
    }
    static void TearDownTestSuite()
    {
        if (proc_) {
            EXPECT_EQ(0, proc_->Stop(SIGINT));
        }
        delete proc_;
        delete dir_;
        delete sink_;
        proc_ = nullptr;
        dir_ = nullptr;
        sink_ = nullptr;
    }
    void SetUp() override
    {
        if (!sink_) GTEST_SKIP() << "python3-aiosmtpd absent";
    }
    void TearDown() override
    {
        if (HasFailure() && proc_) printf("helvnd.log:\n%s\n", hvtest::SlurpFile(proc_->LogPath()).c_str());
    }

    static bool Sql(const std::string& sql) { return hvtest::ExecSqliteFile(dir_->Path() + "/hv.db", sql); }

    // One request from the given local address to the plain HTTP port (a POST
    // when body is not empty), on a new connection.
    static Answer Http(const std::string& from, const std::string& path, const std::string& body = "",
                       const std::vector<std::string>& headers = {})
    {
        return Request(false, from, path, body, headers);
    }
    // The same to the HTTP or the HTTPS port (the server's own certificate is
    // not checked: it is this test's server on loopback).
    static Answer Request(bool tls, const std::string& from, const std::string& path, const std::string& body,
                          const std::vector<std::string>& headers)
    {
        Answer answer;
        CURL* curl = curl_easy_init();
        if (!curl) return answer;
        std::string url = (tls ? "https://127.0.0.1:" + std::to_string(https_)
                               : "http://127.0.0.1:" + std::to_string(http_)) +
                          path,
                    local = "host!" + from;
        if (tls) {
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_INTERFACE, local.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
        struct curl_slist* list = nullptr;
        for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
        if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
        if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        curl_slist_free_all(list);
        curl_easy_cleanup(curl);
        return answer;
    }

    // A form token from the support form page, as the visitor's browser gets it.
    static std::string FormToken(const std::string& from)
    {
        std::smatch m;
        std::string page = Http(from, "/?oid=14&did=1").body;
        return std::regex_search(page, m, std::regex("name=\"ftok\" value=\"([^\"]*)\"")) ? m[1].str() : "";
    }
    // The service refuses a token younger than four seconds: wait out its age.
    static void AgeTokens(uint64_t issuedMs)
    {
        while (hvtest::NowMs() < issuedMs + 5000) usleep(100000);
    }
    static Answer SubmitForm(const std::string& from, const std::string& token, const std::string& email,
                             const std::string& subject)
    {
        return Http(from, "/?oid=14",
                    FormBody({{"oid", "14"},
                              {"deptid", "1"},
                              {"embed", "0"},
                              {"ftok", token},
                              {"req_website", ""},
                              {"req_name", "Mallory"},
                              {"req_firstname", "Mallory"},
                              {"req_lastname", "M"},
                              {"req_email", email},
                              {"req_subject", subject},
                              {"req_priority", "1"},
                              {"req_description", "Please call me back."}}));
    }
    static Answer LinkMail(const std::string& from, const std::string& email,
                           const std::vector<std::string>& headers = {}, bool tls = false)
    {
        return Request(tls, from, "/?oid=16", "checkaction=maillink&magic_email=" + UrlEncode(email), headers);
    }
    // The link of the one mail the sink received for the address ("" for none).
    static std::string MailedLink(const std::string& to)
    {
        std::smatch m;
        for (const hvtest::SinkMessage& m2 : sink_->Messages())
            if (m2.rcptTo.size() == 1 && m2.rcptTo[0] == to) {
                std::string mail = Unfold(m2.data);
                if (std::regex_search(mail, m, std::regex("(https?://[^/\"]*)/\\?oid=16&amp;tok="))) return m[1].str();
                return "(a mail without a link)";
            }
        return "";
    }
    // A chat with one message to the address, ended: the end's answer.
    static std::string ChatAndEnd(const std::string& from, const std::string& email)
    {
        std::string started =
            Http(from, "/?oid=45", FormBody({{"act", "start"}, {"visname", "Spam"}, {"visemail", email}})).body;
        if (started.compare(0, 8, "CHAT-OK\n") != 0) return "start: " + started;
        std::string token = started.substr(8);
        std::string sent =
            Http(from, "/?oid=45", FormBody({{"act", "send"}, {"tok", token}, {"msg", "cheap pills"}})).body;
        if (sent != "CHAT-OK") return "send: " + sent;
        return Http(from, "/?oid=45", FormBody({{"act", "end"}, {"tok", token}})).body;
    }
    // Mails the sink received for the address.
    static size_t MailsTo(const std::string& address)
    {
        size_t n = 0;
        for (const hvtest::SinkMessage& m : sink_->Messages())
            for (const std::string& to : m.rcptTo) n += to == address;
        return n;
    }

    static hvtest::SmtpSink* sink_;
    static hvtest::WebTempDir* dir_;
    static hvtest::HelvndProcess* proc_;
    static int http_, https_;
};
hvtest::SmtpSink* PublicMailHelvnd::sink_ = nullptr;
hvtest::WebTempDir* PublicMailHelvnd::dir_ = nullptr;
hvtest::HelvndProcess* PublicMailHelvnd::proc_ = nullptr;
int PublicMailHelvnd::http_ = 0;
int PublicMailHelvnd::https_ = 0;

// Ten requests from ten networks, each within its own form limit, all for one
// victim: every ticket is stored, six confirmations reach the victim, and the
// later pages no longer say that a confirmation was sent.
TEST_F(PublicMailHelvnd, ConfirmationsAreCappedPerRecipient)
{
    const std::string victim = "form-victim@example.test";
    std::vector<std::string> from, tokens;
    for (int i = 0; i < 10; ++i) {
        from.push_back("127.60." + std::to_string(i + 1) + ".1");
        tokens.push_back(FormToken(from.back()));
        ASSERT_FALSE(tokens.back().empty()) << i;
    }
    AgeTokens(hvtest::NowMs());
    for (int i = 0; i < 10; ++i) {
        Answer a =
            SubmitForm(from[(size_t)i], tokens[(size_t)i], victim, "Subject of the attacker " + std::to_string(i));
        EXPECT_EQ(200, a.status) << i;
        EXPECT_NE(std::string::npos, a.body.find("Your ticket number is")) << i << a.body.substr(0, 2000);
        EXPECT_EQ(i < 6, a.body.find("We sent a confirmation to") != std::string::npos) << i;
    }
    EXPECT_EQ(6u, MailsTo(victim));
    EXPECT_NE(
        std::string::npos,
        hvtest::SlurpFile(proc_->LogPath()).find("Portal: a confirmation mail was not sent - more than six mails"));
}

// Twenty addresses of one /24 each start a chat for a stranger and end it: six
// transcripts go out in all; the seventh and later ends answer "not mailed".
TEST_F(PublicMailHelvnd, TranscriptsFromOneSlash24AreCappedAsOneNetwork)
{
    size_t before = sink_->Messages().size();
    for (int i = 0; i < 20; ++i) {
        std::string answer =
            ChatAndEnd("127.61.0." + std::to_string(i + 1), "stranger" + std::to_string(i) + "@example.test");
        EXPECT_TRUE(
            std::regex_match(answer, std::regex(std::string("CHAT-OK\n[A-Z]{3}-[A-Z0-9-]+\\|") + (i < 6 ? "1" : "0"))))
            << i << ": " << answer;
    }
    EXPECT_EQ(before + 6, sink_->Messages().size());
    for (int i = 0; i < 6; ++i) EXPECT_EQ(1u, MailsTo("stranger" + std::to_string(i) + "@example.test")) << i;
}

// A victim capped by six link mails from six networks stays capped while 660
// fresh addresses pass, mailed from 110 further networks (six each, their own
// limit) - more than the 512 entries the table holds before it must keep
// capped ones. Meanwhile a visitor under no attack sends the support form and
// gets a confirmation.
TEST_F(PublicMailHelvnd, CappedRecipientStaysCappedWhileFreshAddressesPass)
{
    const std::string victim = "link-victim@example.test", visitor = "127.62.200.1";
    std::string visitorToken = FormToken(visitor);
    ASSERT_FALSE(visitorToken.empty());
    uint64_t issued = hvtest::NowMs();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(200, LinkMail("127.62." + std::to_string(i + 1) + ".1", victim).status);
    EXPECT_EQ(6u, MailsTo(victim));

    constexpr int kNetworks = 110, kEach = 6;
    std::atomic<int> asked{0};
    std::thread flood([&] {
        for (int n = 0; n < kNetworks; ++n)
            for (int k = 0; k < kEach; ++k) {
                LinkMail("127.63." + std::to_string(n) + "." + std::to_string(k + 1),
                         "fresh" + std::to_string(n * kEach + k) + "@example.test");
                ++asked;
            }
    });
    // The visitor's turn comes once the flood is well under way.
    while (asked.load() < kNetworks * kEach / 2) usleep(20000);
    AgeTokens(issued);
    Answer a = SubmitForm(visitor, visitorToken, "visitor@example.test", "My own question");
    EXPECT_NE(std::string::npos, a.body.find("We sent a confirmation to")) << a.body.substr(0, 2000);
    flood.join();
    EXPECT_EQ(1u, MailsTo("visitor@example.test"));
    size_t fresh = 0;
    for (const hvtest::SinkMessage& m : sink_->Messages())
        fresh += m.rcptTo.size() == 1 && m.rcptTo[0].compare(0, 5, "fresh") == 0;
    EXPECT_EQ((size_t)(kNetworks * kEach), fresh);

    for (int i = 0; i < 3; ++i) EXPECT_EQ(200, LinkMail("127.64." + std::to_string(i) + ".1", victim).status);
    EXPECT_EQ(6u, MailsTo(victim));
    EXPECT_EQ(0u, MailsTo("fresh-after@example.test"));
    EXPECT_EQ(200, LinkMail("127.63.0.9", "fresh-after@example.test").status);  // a network still capped
    EXPECT_EQ(0u, MailsTo("fresh-after@example.test"));
}

// The mailed link as a table over HTTP and HTTPS requests and Host headers:
// over TLS the Host's name and port stay (443 is written as none, the HTTP
// port gets no mail); over plain HTTP the HTTPS port takes the place of the
// Host's (a Host naming 443, not a port of this server, gets no mail).
TEST_F(PublicMailHelvnd, MailedLinksTakeTheSchemesOwnPort)
{
    const std::string hp = std::to_string(http_), sp = std::to_string(https_);
    struct Row {
        bool tls;
        std::string host, link;
    } rows[] = {
        {true, "localhost", "https://localhost"},
        {true, "localhost:443", "https://localhost"},
        {true, "localhost:" + sp, "https://localhost:" + sp},
        {true, "localhost:" + hp, ""},
        {false, "localhost", "https://localhost:" + sp},
        {false, "localhost:443", ""},
        {false, "localhost:" + sp, "https://localhost:" + sp},
        {false, "localhost:" + hp, "https://localhost:" + sp},
        {false, "127.0.0.1:" + hp, "https://127.0.0.1:" + sp},
    };
    int i = 0;
    for (const Row& r : rows) {
        std::string to = "link-row" + std::to_string(i) + "@example.test";
        EXPECT_EQ(200, LinkMail("127.65." + std::to_string(i) + ".1", to, {"Host: " + r.host}, r.tls).status);
        ++i;
        std::string row = (r.tls ? "HTTPS, Host " : "HTTP, Host ") + r.host;
        // A mail that goes out is in the sink before the answer comes.
        EXPECT_EQ(r.link.empty() ? 0u : 1u, MailsTo(to)) << row;
        EXPECT_EQ(r.link, MailedLink(to)) << row;
    }
}

// Seven link requests for each of v@, v+1@ and v+2@ one domain, each from a
// /24 of its own: six mails in all, each to the address as it was given.
TEST_F(PublicMailHelvnd, PlusAddressesShareTheirMailboxsCap)
{
    const std::string addresses[] = {"v@plus.example.test", "v+1@plus.example.test", "v+2@plus.example.test"};
    int network = 0;
    for (int k = 0; k < 7; ++k)
        for (const std::string& to : addresses)
            EXPECT_EQ(200, LinkMail("127.68." + std::to_string(network++) + ".1", to).status);
    size_t all = 0;
    for (const std::string& to : addresses) {
        EXPECT_EQ(2u, MailsTo(to)) << to;
        all += MailsTo(to);
    }
    EXPECT_EQ(6u, all);
}

// Addresses and whether the REST API and the support form take them. Both
// check the domain label by label; the REST API also checks the local part
// and refuses an address longer than the 200 bytes a ticket keeps from it,
// while the form keeps its own longer limit and looser local part.
struct AddressRow {
    std::string email;
    bool rest, form;
};
std::vector<AddressRow> AddressRows()
{
    const std::string domain245 = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." +
                                  std::string(60, 'd') + ".e";
    return {
        {std::string(64, 'a') + "@example.test", true, true},
        {std::string(65, 'a') + "@example.test", false, true},
        {std::string(250, 'a') + "@x.io", false, false},  // 255 bytes
        {".ann@example.test", false, true},
        {"ann.@example.test", false, true},
        {"an..n@example.test", false, true},
        {"ann@example..test", false, false},
        {"a.n.n@example.test", true, true},
        {"eve@-example.test", false, false},
        {"eve@exa_mple.test", false, false},
        {"eve@example.test/x", false, false},
        {"eve@[127.0.0.1].x", false, false},
        {"eve@" + std::string(70, 'l') + ".test", false, false},
        {"eve@example.123", false, false},
        {"eve@" + domain245, false, true},
        {"eve@" + std::string(63, 'l') + ".test", true, true},
        {"eve@a-b.123.example.test", true, true},
    };
}

TEST_F(PublicMailHelvnd, RestRefusesAddressesTheMailServersWouldRefuse)
{
    for (const AddressRow& c : AddressRows()) {
        Answer a = Http("127.66.0.1", "/api/v1/tickets",
                        "{\"email\":\"" + c.email +
                            "\",\"subject\":\"s\",\"description\":\"d\",\"deptid\":1,"
                            "\"priorityid\":1}",
                        {"Authorization: Bearer " + std::string(kApiToken), "Content-Type: application/json"});
        EXPECT_EQ(c.rest ? 201 : 400, a.status) << c.email << " " << a.body;
        if (!c.rest) EXPECT_NE(std::string::npos, a.body.find("email is not a valid address")) << c.email;
    }
}

TEST_F(PublicMailHelvnd, SupportFormRefusesTheSameAddresses)
{
    std::vector<AddressRow> rows = AddressRows();
    std::vector<std::string> tokens;
    for (size_t i = 0; i < rows.size(); ++i) {
        tokens.push_back(FormToken("127.67." + std::to_string(i) + ".1"));
        ASSERT_FALSE(tokens.back().empty()) << i;
    }
    AgeTokens(hvtest::NowMs());
    for (size_t i = 0; i < rows.size(); ++i) {
        Answer a = SubmitForm("127.67." + std::to_string(i) + ".1", tokens[i], rows[i].email, "Address row");
        EXPECT_EQ(200, a.status) << rows[i].email;
        EXPECT_EQ(rows[i].form, a.body.find("Your ticket number is") != std::string::npos) << rows[i].email;
        EXPECT_EQ(!rows[i].form, a.body.find("Enter a complete email address") != std::string::npos) << rows[i].email;
    }
}

}  // namespace
