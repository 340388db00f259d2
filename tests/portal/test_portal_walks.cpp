// The portal walked by a customer in Debian's chromium (puppeteer-core under
// Node's test runner, tests/agent/browser/portalwalks.test.mjs) against
// helvnd -console on SQLite: the support form's suggestions and address check,
// a request sent again after its connection broke, and the chat launcher on
// the knowledge-base, status and rating pages and across a page load. Skipped
// when chromium or puppeteer-core is missing (scripts/test installs them).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "tests/agent/hv_agent_server.h"
#include "tests/agent/hv_report_fixture.h"
#include "tests/support/hv_browser_script.h"

namespace {

const char kRatingToken[] = "0123456789abcdef0123456789abcdef01234567";

class PortalWalks : public AgentServer {};

TEST_F(PortalWalks, SuggestionsAddressCheckAndChatOnEveryPage)
{
    if (hvtest::BrowserScriptFolder().empty())
        GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
    const std::string article =
        "INSERT INTO helvn_s_kbarticle (kbid, adddate, lastupdated, kbcatid, authorid, title, summary, tags, content, "
        "isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, needsupdate) VALUES ";
    StartServer({},
                {"DELETE FROM helvn_s_kbarticle",
                 article + "(101, 1, 1, 0, 1, 'Clearing a printer jam', 'When the printer stops with a paper jam.', "
                           "'printer jam', 'Open tray two and pull the paper out gently.', 0, 0, 0, 0, 0, 0, 0)",
                 article + "(102, 1, 1, 0, 1, 'Printer jam drivers (draft)', 'Printer paper jam tray.', 'printer jam', "
                           "'A printer paper jam in tray two.', 0, 0, 0, 0, 0, 1, 0)",
                 hvtest::TicketSql({50, 1000, 1, 2, 6}),
                 std::string("INSERT INTO helvn_s_csatinvite (adddate, qid, aid, isused, ratetoken) VALUES (1, 50, "
                             "1, 0, '") +
                     kRatingToken + "')"});
    std::string shots = hvtest::ScreenshotFolder();
    std::string failure = hvtest::RunBrowserScript("portalwalks.test.mjs",
                                                   {"HV_PORTAL_URL=http://127.0.0.1:" + std::to_string(port),
                                                    std::string("HV_RATING_PATH=/?oid=18&rtk=") + kRatingToken},
                                                   dir.Path(), dir.Path() + "/node-walks.txt");
    EXPECT_EQ("", failure);

    // The request went in once, with the completed address.
    EXPECT_EQ("1", Value("SELECT COUNT(*) FROM helvn_s_query WHERE subject = 'Invoice address'"));
    // The request sent again after its connection broke kept its description.
    EXPECT_EQ("1", Value("SELECT COUNT(*) FROM helvn_s_query q JOIN helvn_s_message m ON m.qid = q.qid WHERE "
                         "q.subject = 'Broken connection' AND m.textcontent LIKE '%Typed before the line dropped.%'"));
    // Both messages of the chat that moved pages are in one ticket.
    EXPECT_EQ("2", Value("SELECT COUNT(*) FROM helvn_s_message m JOIN helvn_s_chatsession s ON s.qid = m.qid WHERE "
                         "s.visname = 'Lee Home'"));
    struct stat st;
    for (const char* shot : {"portal-form-suggestion", "portal-form-suggestion-opened", "portal-form-email-check",
                             "portal-chat-kb", "portal-chat-status", "portal-chat-rating", "portal-chat-continues"})
        EXPECT_EQ(0, stat((shots + "/" + shot + ".png").c_str(), &st)) << shot;
}

}  // namespace
