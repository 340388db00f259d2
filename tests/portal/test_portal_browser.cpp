// The portal's page frame in headless Chromium (puppeteer-core under Node's test
// runner, tests/agent/browser/portal.test.mjs) against the in-process portal:
// default branding, the organisation's header and footer blocks, an accepted
// full-page template and a refused one; a screenshot of each.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/portal/hv_portal_fixture.h"
#include "tests/support/hv_browser_script.h"
#include "tests/support/hv_helvnd_process.h"

namespace {

// Runs one Node browser script four times against the portal, changing the stored branding between
// runs so that each phase sees another page frame. RunPhase hands the script the portal's address
// and the phase name through environment variables and returns an empty string on success. The
// phases build on each other, because the branding row is updated and not reset in between, so
// their order matters.
class PortalBrowser : public hvtest::PortalServer {
protected:
    static void SetUpTestSuite()
    {
        // The base class has to start the server first, because RegisterPortal uses both the
        // server and the portal it creates.
        PortalServer::SetUpTestSuite();
        RegisterPortal();
    }
    // Runs the browser script for one phase; its output on failure.
    static std::string RunPhase(const std::string& phase)
    {
        std::string folder = std::string(HV_SOURCE_DIR) + "/tests/agent/browser";
        std::string shots = hvtest::ScreenshotFolder();
        // One output file per phase, so a later run does not overwrite what an earlier one
        // printed.
        std::string out = data_->Path() + "/node-" + phase + ".txt";
        return hvtest::RunBrowserScript(
            "portal.test.mjs", {"HV_PORTAL_URL=http://127.0.0.1:" + std::to_string(port_), "HV_PORTAL_PHASE=" + phase},
            data_->Path(), out);
    }
};

// Skipped when chromium or puppeteer-core is missing (scripts/test installs both).
TEST_F(PortalBrowser, FrameVariantsInChromium)
{
    struct stat st;
    if (stat("/usr/bin/chromium", &st) != 0 ||
        stat((std::string(HV_SOURCE_DIR) + "/tests/agent/browser/node_modules/puppeteer-core").c_str(), &st) != 0)
        GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
    ASSERT_TRUE(Exec("INSERT INTO helvn_s_dept (adddate, isnotactive, deptname, deptdesc, displayorder, deptflags) "
                     "VALUES (1, 0, 'Support', '', 1, 0), (1, 0, 'Sales', '', 2, 0)"));
    // The fixture loaded the configuration before these departments existed, so it has to be
    // loaded again.
    Store()->LoadConfiguration();
    // The rows below use the fixed ids 1 and 2, and the page should show only the articles added
    // here.
    ASSERT_TRUE(Exec("DELETE FROM helvn_s_kbarticle; DELETE FROM helvn_s_kbcategory"));
    ASSERT_TRUE(Exec("INSERT INTO helvn_s_kbcategory (kbcatid, adddate, parentid, displayorder, name, isinternal, "
                     "isnotactive) VALUES (1, 1, 0, 1, 'Billing', 0, 0), (2, 1, 0, 2, 'Getting started', 0, 0)"));
    ASSERT_TRUE(Exec("INSERT INTO helvn_s_kbarticle (adddate, lastupdated, kbcatid, authorid, title, summary, tags, "
                     "content, isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, needsupdate) VALUES "
                     "(1, 3, 1, 1, 'Update your card', '', '', 'c', 0, 0, 0, 12, 0, 0, 0), "
                     "(1, 2, 2, 1, 'Create an account', '', '', 'c', 0, 0, 0, 30, 0, 0, 0), "
                     "(1, 1, 2, 1, 'Invite your team', '', '', 'c', 0, 0, 0, 4, 0, 0, 0)"));
    // The header block of the "blocks" phase names x.txt in its include directive, so the file has
    // to be there before that phase runs.
    std::ofstream(www_ + "/x.txt") << "FILE-CONTENT";

    EXPECT_EQ("", RunPhase("default"));
    ASSERT_TRUE(Exec("UPDATE helvn_s_branding SET isenabled = 1, customheaderhtml = '<div id=\"own-top\" "
                     "style=\"padding:16px;background:#203040;color:#fff\">Own header <!-- #INCLUDEFILE x.txt "
                     "--></div>', customfooterhtml = '<div id=\"own-foot\" style=\"padding:16px\">Own footer</div>'"));
    EXPECT_EQ("", RunPhase("blocks"));
    // The header and footer blocks from the previous phase stay in the row while the full page
    // template is switched on.
    ASSERT_TRUE(Exec("UPDATE helvn_s_branding SET orgname = 'Acme', custompagemode = 1, custompagehtml = '<!DOCTYPE "
                     "html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                     "content=\"width=device-width\"><title>Acme: <!--hv:title--></title><!--hv:head--><style>"
                     ".acme-top{background:#7a1f1f;color:#fff;padding:20px;font:bold 20px sans-serif}</style>"
                     "</head><body style=\"margin:0\"><div class=\"acme-top\">ACME TOP <!--hv:title--></div>"
                     "<!--hv:content--></body></html>'"));
    EXPECT_EQ("", RunPhase("template"));
    // Only the template text changes: custompagemode is still 1, so the portal meets a template
    // without the content marker and has to refuse it.
    ASSERT_TRUE(Exec("UPDATE helvn_s_branding SET custompagehtml = '<html><body>no content marker</body></html>'"));
    EXPECT_EQ("", RunPhase("refused"));
    // The script has to have written a screenshot in every phase, so a run that passed without
    // reaching that step is noticed.
    for (const char* phase : {"default", "blocks", "template", "refused"})
        EXPECT_EQ(0,
                  stat((std::string(HV_BINARY_DIR) + "/tests/screenshots/portal-home-" + phase + ".png").c_str(), &st))
            << phase;
}

}  // namespace
