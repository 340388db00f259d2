// The visitor's live chat in headless Chromium (puppeteer-core under Node's
// test runner, tests/agent/browser/visitorchat.test.mjs) against the in-process
// portal with the chat assistant on: a fake AI provider, a knowledge-base index
// and an SMTP sink for the transcript, each on its own loopback address.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/hv_service_config.h"
#include "search/hv_search_service.h"
#include "search/hv_search_start.h"
#include "tests/portal/hv_portal_fixture.h"
#include "tests/support/hv_browser_script.h"
#include "tests/support/hv_fake_http.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_smtp_sink.h"
#include "web/hv_form_guard.h"

namespace {

class ChatBrowser : public hvtest::PortalServer {
protected:
    static void SetUpTestSuite()
    {
        PortalServer::SetUpTestSuite();
        RegisterPortal();
    }
    // Both walks drive the browser and mail the transcript to a sink of their own.
    void SetUp() override
    {
        if (hvtest::BrowserScriptFolder().empty())
            GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
        if (!hvtest::SmtpSinkAvailable()) GTEST_SKIP() << "python3-aiosmtpd absent";
        std::string error;
        ASSERT_TRUE(sink_.Start(hvtest::SmtpSink::kPlain, "", "", "", &error)) << error;
    }
    // The department's mail goes out through the sink.
    bool MailThroughTheSink(int deptid)
    {
        return Exec("INSERT INTO helvn_s_channel_email (adddate, deptid, isretrieve, retrievemethod, "
                    "defaultpriorityid, retrieveaddr, retrieveport, retrieveuser, retrievepass, issend, sendmethod, "
                    "sendemail, sendname, sendaddr, sendport, senduser, sendpass, emailchflags) VALUES (0, " +
                    std::to_string(deptid) + ", 0, 0, 0, '', 0, '', '', 1, 0, 'help@acme.test', '', '" +
                    sink_.Address() + "', " + std::to_string(sink_.Port()) + ", '', '', 0)");
    }
    static std::string RunScript(const std::string& file)
    {
        std::string folder = std::string(HV_SOURCE_DIR) + "/tests/agent/browser";
        std::string shots = hvtest::ScreenshotFolder();
        std::string downloads = data_->Path() + "/downloads";
        mkdir(downloads.c_str(), 0700);
        std::string out = data_->Path() + "/node-chat.txt";
        return hvtest::RunBrowserScript("visitorchat.test.mjs",
                                        {"HV_PORTAL_URL=http://127.0.0.1:" + std::to_string(port_),
                                         "HV_CHAT_FILE=" + file, "HV_DOWNLOADS=" + downloads},
                                        data_->Path(), out);
    }

    hvtest::SmtpSink sink_;
};

TEST_F(ChatBrowser, StartAskUploadDownloadEnd)
{
    struct stat st;
    hvtest::FakeHttpServer provider;
    std::string error;
    ASSERT_TRUE(provider.Start("", "", false, "", &error)) << error;
    provider.SetReply("answer", 200,
                      "{\"choices\":[{\"message\":{\"content\":\"Open tray two and pull the paper out gently.\"}}]}");

    ASSERT_TRUE(Exec("DELETE FROM helvn_s_dept; DELETE FROM helvn_s_kbarticle"));
    ASSERT_TRUE(Exec("INSERT INTO helvn_s_dept (deptid, adddate, isnotactive, deptname, deptdesc, displayorder, "
                     "deptflags) VALUES (1, 1, 0, 'Support', '', 1, 0), (2, 1, 0, 'Sales', '', 2, 0)"));
    ASSERT_TRUE(Exec("INSERT INTO helvn_s_kbarticle (kbid, adddate, lastupdated, kbcatid, authorid, title, summary, "
                     "tags, content, isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, needsupdate) "
                     "VALUES (1, 1, 1, 0, 0, 'Clearing a printer jam', '', 'printer jam', 'Open tray two.', 0, 0, 0, "
                     "0, 0, 0, 0)"));
    ASSERT_TRUE(MailThroughTheSink(2));
    Store()->LoadConfiguration();
    ASSERT_NE(
        0u, Store()->InsertAIHook(0, 1, "Chat helper", 1, provider.Url("/r/answer").c_str(), "", "", 2, "m", "sk-key"));
    SearchService search;
    InitSearchService(&search);
    StartSearchService(&search, Store());
    Store()->searchService = &search;
    ServiceConfig config;
    config.Init();
    config.chatboten = 1;
    portal_->config = &config;
    std::string file = data_->Path() + "/invoice.txt";
    std::ofstream(file) << "invoice number 4711\n";

    EXPECT_EQ("", RunScript(file));
    EXPECT_EQ(1u, sink_.Messages().size());
    for (const char* shot : {"chat-prechat", "chat-assistant-answer", "chat-file", "chat-ended", "chat-widget-page"})
        EXPECT_EQ(0, stat((std::string(HV_BINARY_DIR) + "/tests/screenshots/" + shot + ".png").c_str(), &st)) << shot;

    portal_->config = nullptr;
    config.Release();
    Store()->searchService = nullptr;
    ShutdownSearchIndexes(&search, Store());
    DestroySearchService(&search);
}

// The visitor's address has had its six public mails of the window: the chat's
// transcript is held back, the end answers "not mailed", and the widget does
// not say that a transcript is on its way.
TEST_F(ChatBrowser, HeldBackTranscriptIsNotAnnounced)
{
    struct stat st;
    ASSERT_TRUE(Exec("DELETE FROM helvn_s_dept; DELETE FROM helvn_s_channel_email"));
    ASSERT_TRUE(Exec("INSERT INTO helvn_s_dept (deptid, adddate, isnotactive, deptname, deptdesc, displayorder, "
                     "deptflags) VALUES (1, 1, 0, 'Support', '', 1, 0)"));
    ASSERT_TRUE(MailThroughTheSink(1));
    Store()->LoadConfiguration();
    ServiceConfig config;
    config.Init();
    portal_->config = &config;
    // Six mails to the address from six networks (as transcripts of other chats would be).
    ResetFormGuardTables();
    const std::string email = "held@example.test";
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(1, CountPublicMail(("198.51." + std::to_string(i) + ".9").c_str(), email.c_str()));

    std::string out = data_->Path() + "/node-chat-held.txt";
    EXPECT_EQ("", hvtest::RunBrowserScript(
                      "chatheld.test.mjs",
                      {"HV_PORTAL_URL=http://127.0.0.1:" + std::to_string(port_), "HV_CHAT_EMAIL=" + email},
                      data_->Path(), out));
    EXPECT_TRUE(sink_.Messages().empty());
    EXPECT_EQ(0, stat((std::string(HV_BINARY_DIR) + "/tests/screenshots/chat-ended-transcript-held.png").c_str(), &st));
    portal_->config = nullptr;
    config.Release();
    ResetFormGuardTables();
}

}  // namespace
