// Pictures inside messages in Debian's chromium (puppeteer-core under Node's
// test runner, tests/agent/browser/pictures.test.mjs), in cookie and in header
// session mode, against helvnd -console on SQLite whose department mailbox is
// a private Dovecot: a customer's picture pasted into the support form, the
// agent's pasted picture in a reply, and a mailed HTML message whose inline
// cid picture shows in the e-mail frame. Also the internal note that keeps the
// ticket's status. Skipped when chromium, puppeteer-core or dovecot is missing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "core/hv_sealing.h"
#include "tests/agent/hv_agent_server.h"
#include "tests/support/hv_browser_script.h"
#include "tests/support/hv_dovecot_server.h"
#include "tests/support/hv_loopback_address.h"

namespace {

const char kMailedSubject[] = "Screen with a picture";
// A 24 x 16 PNG, one colour.
const char kPngBase64[] =
    "iVBORw0KGgoAAAANSUhEUgAAABgAAAAQCAIAAACDRijCAAAAGklEQVR4nGOQ77KhCmIYNWjUoFGDRg2iDAEAovFXkECEAScAAAAASUVORK5CYII=";

std::string MailWithInlinePicture()
{
    return std::string("From: Mia Mail <mia@example.test>\nTo: help@example.test\nSubject: ") + kMailedSubject +
           "\nMessage-ID: <pictures.1@example.test>\nMIME-Version: 1.0\n"
           "Content-Type: multipart/related; boundary=\"b1\"\n\n"
           "--b1\nContent-Type: text/html; charset=utf-8\n\n"
           "<html><body><p>The screen shows this:</p><p><img src=\"cid:screen1@example.test\" alt=\"screen\"></p>"
           "</body></html>\n"
           "--b1\nContent-Type: image/png\nContent-Transfer-Encoding: base64\nContent-ID: <screen1@example.test>\n"
           "Content-Disposition: inline; filename=\"screen.png\"\n\n" +
           kPngBase64 + "\n--b1--\n";
}

class MessagePictures : public AgentServer {
protected:
    void SetUp() override
    {
        if (hvtest::BrowserScriptFolder().empty())
            GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
        if (!hvtest::DovecotAvailable()) GTEST_SKIP() << "dovecot absent (or not root)";
    }
    // The mailbox holds the mailed message before helvnd starts; its first
    // sweep makes the ticket. Ticket 1 ("Paper tray") is the note walk's.
    void Start(std::vector<std::string> cnf)
    {
        hvtest::DovecotOptions options;
        options.tls = false;
        options.address = hvtest::PickLoopbackAddress({143});
        std::string error;
        ASSERT_TRUE(dovecot.Start(options, &error)) << error;
        ASSERT_TRUE(dovecot.Deliver(MailWithInlinePicture()));
        StartServer(cnf, {}, [&] {
            TextBuffer sealed = {};
            sealed.AppendCStr(dovecot.Password().c_str());
            ASSERT_EQ(0, SealSecret(&sealed));
            Insert("helvn_s_channel_email", {{"deptid", "1"},
                                             {"isretrieve", "1"},
                                             {"defaultpriorityid", "1"},
                                             {"retrieveaddr", "'" + dovecot.Address() + "'"},
                                             {"retrieveport", "143"},
                                             {"retrieveuser", "'" + dovecot.User() + "'"},
                                             {"retrievepass", std::string("'") + sealed.CStr() + "'"}});
            sealed.Release();
            Insert("helvn_s_asker", {{"aid", "101"}, {"firstname", "'Req'"}, {"loginemail", "'req1@example.org'"}});
            Insert("helvn_s_query", {{"qid", "1"},
                                     {"qtag", "'CFH-00001-261213'"},
                                     {"adddate", "1765000000"},
                                     {"aid", "101"},
                                     {"subject", "'Paper tray'"},
                                     {"deptid", "1"},
                                     {"priorityid", "2"},
                                     {"statusid", "(SELECT statusid FROM helvn_s_status WHERE code = 100)"},
                                     {"lastupdated", "1765000000"},
                                     {"openchtype", "1"}});
        });
        // The mail worker's first sweep makes the ticket (its store is in the log on a failure).
        for (int waited = 0;
             Value(std::string("SELECT COUNT(*) FROM helvn_s_query WHERE subject = '") + kMailedSubject + "'") != "1";
             waited += 200) {
            ASSERT_LT(waited, 300000) << Log() << dovecot.Log();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    std::string Walk(const std::string& walks, const std::string& mode, const std::string& more = "")
    {
        std::vector<std::string> env = {"HV_AGENT_URL=http://127.0.0.1:" + std::to_string(port),
                                        "HV_PORTAL_URL=http://127.0.0.1:" + std::to_string(port),
                                        "HV_WALKS=" + walks,
                                        "HV_MODE=" + mode,
                                        std::string("HV_MAILED=") + kMailedSubject,
                                        "HV_TAG=CFH-00001-261213",
                                        "HV_EMAIL=req1@example.org"};
        if (!more.empty()) env.push_back(more);
        return hvtest::RunBrowserScript("pictures.test.mjs", env, dir.Path(),
                                        dir.Path() + "/node-" + walks + "-" + mode + ".txt");
    }
    // The stored pictures: the customer's and the agent's inline in their rich
    // messages, the mailed one as an attachment of its message.
    void ExpectStoredPictures()
    {
        EXPECT_EQ("1", Value("SELECT COUNT(*) FROM helvn_s_attachment a JOIN helvn_s_message m ON m.mid = a.mid "
                             "JOIN helvn_s_query q ON q.qid = m.qid WHERE q.subject = 'Printer screen' AND "
                             "m.msgtype = 100 AND a.contentid <> ''"));
        EXPECT_EQ("1", Value("SELECT COUNT(*) FROM helvn_s_attachment a JOIN helvn_s_message m ON m.mid = a.mid "
                             "JOIN helvn_s_query q ON q.qid = m.qid WHERE q.subject = 'Printer screen' AND "
                             "m.msgtype = 200 AND a.contentid <> ''"));
        EXPECT_EQ("5", Value(std::string("SELECT m.format FROM helvn_s_message m JOIN helvn_s_query q ON q.qid = "
                                         "m.qid WHERE q.subject = '") +
                             kMailedSubject + "'"));
    }
    static bool Shot(const std::string& name)
    {
        struct stat st;
        return stat((hvtest::ScreenshotFolder() + "/" + name + ".png").c_str(), &st) == 0;
    }
    hvtest::DovecotServer dovecot;
};

TEST_F(MessagePictures, CookieModeShowsEveryPicture)
{
    Start({});
    EXPECT_EQ("", Walk("pictures", "cookie"));
    ExpectStoredPictures();
    EXPECT_TRUE(Shot("pictures-rich-cookie"));
    EXPECT_TRUE(Shot("pictures-mailed-cookie"));
}

// The workspace fetches the pictures with the session header; the e-mail
// frame's picture carries the session in its address, which the console trace
// never shows.
TEST_F(MessagePictures, HeaderModeShowsEveryPicture)
{
    Start({"wwwsescookie = 0"});
    EXPECT_EQ("", Walk("pictures", "header"));
    ExpectStoredPictures();
    EXPECT_TRUE(Shot("pictures-rich-header"));
    EXPECT_TRUE(Shot("pictures-mailed-header"));
    ASSERT_EQ(0, proc->Stop(SIGINT));  // the console's last lines reach its file
    std::string trace = hvtest::SlurpFile(proc->Output());
    EXPECT_NE(std::string::npos, trace.find("Query key value: ses = <redacted>\n"));
    EXPECT_FALSE(std::regex_search(trace, std::regex("[0-9a-f]{40}"))) << "a session id reached the console";
}

// A browser signed in under cookie mode keeps its cookie when the service is
// restarted in header mode; signed in again, the e-mail frame's picture loads:
// header mode takes the session from the header or the address, never from a
// cookie, so the stale one shadows nothing.
TEST_F(MessagePictures, HeaderModeAfterCookieModeIgnoresTheOldCookie)
{
    Start({});
    const std::string signal = dir.Path() + "/switch";
    std::atomic<bool> walked(false);
    std::string result;
    std::thread walk([&] {
        result = Walk("switch", "header", "HV_SWITCH=" + signal);
        walked = true;
    });
    struct stat st;
    while (!walked && stat((signal + ".ready").c_str(), &st) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!walked) {
        EXPECT_EQ(0, proc->Stop(SIGINT));
        std::string cnf = hvtest::SlurpFile(proc->Data() + "/helvnd.cnf");
        size_t at = cnf.find("wwwsescookie = ");
        if (at != std::string::npos)
            cnf.replace(at, cnf.find_first_of("\x0f\r\n", at) - at, "wwwsescookie = 0");
        else
            cnf = hvtest::CnfLines({"wwwsescookie = 0"}) + cnf;
        std::ofstream(proc->Data() + "/helvnd.cnf", std::ios::binary) << cnf;
        Restart();
        std::ofstream(signal + ".restarted") << "";
    }
    walk.join();
    EXPECT_EQ("", result) << Log();
    EXPECT_TRUE(Shot("pictures-mailed-after-switch"));
}

TEST_F(MessagePictures, InternalNoteKeepsTheStatus)
{
    Start({});
    EXPECT_EQ("", Walk("note", "cookie"));
    EXPECT_TRUE(Shot("note-keeps-status"));
    EXPECT_EQ("1", Value("SELECT COUNT(*) FROM helvn_s_message WHERE qid = 1 AND msgtype = 300"));
    EXPECT_EQ("500", Value("SELECT s.code FROM helvn_s_query q JOIN helvn_s_status s ON s.statusid = q.statusid "
                           "WHERE q.qid = 1"));
    // One status change: the reply's, none for the note.
    EXPECT_EQ("1", Value("SELECT COUNT(*) FROM helvn_s_queryevent WHERE qid = 1 AND eventcode = 400"));
}

}  // namespace
