// Portal pages over a real web server on loopback with a SQLite store: the home
// page's knowledge-base block, the chat launcher's presence and department
// choice, embed mode, and the frame that wraps a page in the organisation's own
// template (or does not), with branding HTML never compiled as a template.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <fstream>
#include <string>

#include "core/hv_text_buffer.h"
#include "portal/hv_branding.h"
#include "portal/hv_portal_frame.h"
#include "tests/portal/hv_portal_fixture.h"
#include "web/hv_page_dispatch.h"
#include "web/hv_page_template.h"
#include "web/hv_web_request.h"
#include "web/hv_web_resources.h"

namespace {

using hvtest::CountOf;

// The home template rendered with the branding, answered by the frame; the
// mode in user: "error" through the error page, "noskip" without the skip marker.
int AnswerFramed(WebRequest* request, void* user)
{
    // The mode arrives as the handler's user pointer, a string literal given at registration. Any
    // text other than "error" or "noskip" would send the page unchanged through SendPortalPage.
    std::string mode = static_cast<const char*>(user);
    const char* text = nullptr;
    LoadWebResource("WEB_HVASKER_MAINSUPPORT_PAGE_ALL", &text);
    PageTemplate* page = ParsePageTemplate(nullptr, text, strlen(text));
    CustomPageFrame frame;
    // ApplyPortalBranding fills the frame and the send call reads it, so it must stay alive until
    // the answer has been sent. Init here is paired with Free at the end.
    frame.Init();
    ApplyPortalBranding(page, static_cast<SupportStore*>(request->context.store), 0, &frame);
    size_t length = 0;
    char* html = page->Render(&length);
    // Render returns an allocated buffer that is released with free further down. The copy keeps
    // the length and can be edited for the "noskip" mode.
    std::string out(html, length);
    // The marker is 14 characters: 4 open the HTML comment, 7 are hv:skip and 3 close it. It must
    // be present in the rendered page, because erase throws std::out_of_range when find returned
    // npos. The skipend marker is left in place, and the wrapping test looks for it.
    if (mode == "noskip") out.erase(out.find("<!--hv:skip-->"), 14);
    if (mode == "error")
        SendPortalErrorPage(request, out.data(), (int32_t)out.size(), &frame);
    else
        SendPortalPage(request, out.data(), (int32_t)out.size(), &frame);
    free(html);
    FreePageTemplate(page);
    frame.Free();
    return 0;
}

// Turns the decision of IsEmbedRequest into a body of one character, so a test can compare the
// whole answer with "1" or "0".
int AnswerEmbed(WebRequest* request, void*)
{
    const char* answer = IsEmbedRequest(request) ? "1" : "0";
    request->SendHtml(answer, 1);
    return 0;
}

// Handlers are plain functions and their user pointer already carries the mode, so the store
// reaches them through this global. SetUpTestSuite sets it before the handlers are registered.
SupportStore* g_store = nullptr;
// AnswerFramed takes the store from the request's context, so it has to be put there before the
// call.
int AnswerFramedWithStore(WebRequest* request, void* user)
{
    request->context.store = g_store;
    return AnswerFramed(request, user);
}

// One server and one store serve the whole suite, while SetUp puts the rows back before each test.
// The tests change tables by SQL, fetch a page and check the HTML that comes back.
class PortalPages : public hvtest::PortalServer {
protected:
    // The base's setup must come first, because Store() and server_ are used right after it. The
    // handlers under /t/ reach cases that a plain visit to the home page does not: an error page,
    // a page without its skip marker, and the bare embed decision.
    static void SetUpTestSuite()
    {
        PortalServer::SetUpTestSuite();
        g_store = Store();
        // String literals last as long as the program, so the pointer is still good whenever the
        // server calls the handler. The cast drops const, but AnswerFramed only reads the text.
        server_->RegisterHandler("/t/error", AnswerFramedWithStore, (void*)"error");
        server_->RegisterHandler("/t/noskip", AnswerFramedWithStore, (void*)"noskip");
        server_->RegisterHandler("/t/embed", AnswerEmbed, nullptr);
        RegisterPortal();
    }
    void SetUp() override
    {
        // The database outlives a single test, so the branding columns are put back here. orgname
        // is not among them, so the test that sets it clears it again itself.
        ASSERT_TRUE(Exec("UPDATE helvn_s_branding SET isenabled = 0, custompagemode = 0, custompagehtml = '', "
                         "customheaderhtml = '', customfooterhtml = '', customheadhtml = '', showchat = 1"));
        // Without articles, categories or agent presence the home page starts with no
        // knowledge-base block and an offline chat, which the tests below take as their starting
        // point.
        ASSERT_TRUE(Exec("DELETE FROM helvn_s_kbarticle; DELETE FROM helvn_s_kbcategory; DELETE FROM "
                         "helvn_s_agentpresence; DELETE FROM helvn_s_dept"));
        // A single active department is enough for the chat launcher to appear, yet gives the
        // visitor nothing to choose between.
        SetDepartments("(1, 0, 0, 'Sales', '', 1, 0)");
    }
    // Takes SQL value tuples in the column order of the INSERT below, so the third value is the
    // inactive flag: "(2, 0, 1, 'Closed', '', 2, 0)" is department 2, switched off. A failed
    // ASSERT here returns from this helper, not from the calling test.
    static void SetDepartments(const std::string& rows)
    {
        ASSERT_TRUE(Exec("DELETE FROM helvn_s_dept"));
        ASSERT_TRUE(Exec("INSERT INTO helvn_s_dept (deptid, adddate, isnotactive, deptname, deptdesc, displayorder, "
                         "deptflags) VALUES " +
                         rows));
        // The rows were written by SQL and not through the store, so its configuration is loaded
        // again before a page is asked for.
        Store()->LoadConfiguration();
    }
    // Switches the organisation's own page on with this HTML. The custom header and footer columns
    // are left as they are, which lets a test see whether those blocks come back when the template
    // is refused.
    static void UseTemplate(const std::string& html)
    {
        std::string quoted;
        // Doubles single quotes so that the HTML can stand inside an SQL string literal: it's
        // becomes it''s.
        for (char c : html) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        ASSERT_TRUE(
            Exec("UPDATE helvn_s_branding SET isenabled = 1, custompagemode = 1, custompagehtml = '" + quoted + "'"));
    }
    // Makes a new request on each call, so a second call shows what the SQL in between has
    // changed.
    static std::string Home() { return Fetch("/").body; }
};

// The title expected with no organisation name set. The template tests look for it wherever a
// title marker stood, and with "Error: " in front on the error page.
const char kTitle[] = "Help Center - Support Center";

TEST_F(PortalPages, AcceptedTemplateWrapsThePage)
{
    // This template has a title marker in the head and another in the body, a head marker and a
    // content marker, so one fetch shows each kind of replacement.
    UseTemplate("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                "content=\"width=device-width\"><title>Acme: <!--hv:title--></title><!--hv:head--><style>.acme{}"
                "</style></head><body><div class=\"acme-top\">ACME TOP <!--hv:title--></div><!--hv:content-->"
                "<div class=\"acme-foot\">ACME FOOT</div></body></html>");
    std::string page = Home();
    // The template brings its own title element, so the page's must not be added as a second one.
    EXPECT_EQ(1, CountOf(page, "<title>"));
    EXPECT_NE(std::string::npos, page.find(std::string("<title>Acme: ") + kTitle + "</title>"));
    EXPECT_NE(std::string::npos, page.find(std::string("ACME TOP ") + kTitle));
    EXPECT_EQ(std::string::npos, page.find("<!--hv:head-->"));
    EXPECT_EQ(std::string::npos, page.find("<!--hv:title-->"));
    // The page's head content stands where the marker stood, before the template's style.
    size_t css = page.find("/sv.css?v="), style = page.find("<style>.acme{}"), headEnd = page.find("</head>");
    // A missing piece gives npos, the largest size_t, which then fails as the left side of a
    // comparison. The chain therefore checks that the stylesheet link and the template's style are
    // there as well as their order.
    EXPECT_LT(page.find("</title>"), css);
    EXPECT_LT(css, style);
    EXPECT_LT(style, headEnd);
    // Skip link first in its own root, then the template's top, the content, the foot, the chat.
    size_t skip = page.find("<div class=\"sv-root theme-mist sv-scope\"><a class=\"sv-skip\"");
    size_t top = page.find("ACME TOP"), content = page.find("How can we help?"), foot = page.find("ACME FOOT");
    size_t chat = page.find("hcw-launcher"), bodyEnd = page.find("</body>");
    // The skip link has to come before the template's own top so that keyboard users meet it
    // first. The launcher comes after the template's foot but still inside the body.
    EXPECT_LT(page.find("<body>"), skip);
    EXPECT_LT(skip, top);
    EXPECT_LT(top, content);
    EXPECT_LT(content, foot);
    EXPECT_LT(foot, chat);
    EXPECT_LT(chat, bodyEnd);
    EXPECT_NE(std::string::npos, page.find(" sv-tpl"));
    // Looks for the common beginning of the markers, so a leftover skip or content marker would be
    // caught as well as the two kinds checked above.
    EXPECT_EQ(std::string::npos, page.find("<!--hv:"));

    // Without a head marker the page's head content goes right before "</head>";
    // without its own title the page's title is added.
    UseTemplate("<!DOCTYPE html><html lang=\"en\"><head><style>.acme{}</style></head><body><!--hv:content-->"
                "</body></html>");
    page = Home();
    // The order is the reverse of the first template's: with no head marker the page's stylesheet
    // follows the template's own style.
    EXPECT_LT(page.find("<style>.acme{}"), page.find("/sv.css?v="));
    EXPECT_LT(page.find("/sv.css?v="), page.find("</head>"));
    EXPECT_EQ(1, CountOf(page, "<title>"));
    EXPECT_NE(std::string::npos, page.find(std::string("<title>") + kTitle + "</title></head>"));
    // This template declares no charset, so the single meta element found is the one from the
    // page's head content.
    EXPECT_EQ(1, CountOf(page, "<meta charset=\"utf-8\" />"));

    // The error page keeps its title with "Error: " in front, in every title marker.
    UseTemplate("<!DOCTYPE html><html lang=\"en\"><head><title><!--hv:title--></title></head><body><h1><!--hv:title-->"
                "</h1><!--hv:content--></body></html>");
    page = Fetch("/t/error").body;
    // Two matches, one in the title element and one in the heading, since this template uses the
    // title marker in both places.
    EXPECT_EQ(2, CountOf(page, std::string("Error: ") + kTitle));
    EXPECT_EQ(1, CountOf(page, "<title>"));

    // A page without the skip marker is never wrapped.
    page = Fetch("/t/noskip").body;
    // The template from the error case is still stored and its bare h1 would show if the page had
    // been wrapped. The page must begin with its own doctype, which is followed by a line break
    // that the template's lacks.
    EXPECT_EQ(std::string::npos, page.find("<h1>"));
    EXPECT_EQ(0u, page.find("<!DOCTYPE html>\n<html lang=\"en\">"));
    EXPECT_NE(std::string::npos, page.find("<!--hv:skipend-->"));
}

TEST_F(PortalPages, RefusedTemplateUsesTheBlocksAndBrandingIsNeverCompiled)
{
    // The same file name is placed in the web root and in the working directory with different
    // text. Whichever of the two an include were resolved against, its text would show up in the
    // page.
    hvtest::WebTempDir cwd;
    std::ofstream(www_ + "/x.txt") << "FILE-FROM-WWW";
    std::ofstream(cwd.Path() + "/x.txt") << "FILE-FROM-CWD";
    char old[4096];
    ASSERT_NE(nullptr, getcwd(old, sizeof old));
    // The working directory belongs to the whole process, so the change also applies to the server
    // running inside it. It is changed back at the end, before the temporary directory object goes
    // out of scope.
    ASSERT_EQ(0, chdir(cwd.Path().c_str()));
    // SetUp left custompagemode at 0, so turning branding on here brings in the header and footer
    // blocks and no template.
    ASSERT_TRUE(Exec("UPDATE helvn_s_branding SET isenabled = 1, orgname = 'Acme', customheaderhtml = '<div "
                     "id=\"own-top\"><!-- #INCLUDEFILE x.txt --> ##brandname##</div>', customfooterhtml = '<p "
                     "id=\"own-foot\">Own foot</p>'"));
    std::string page = Home();
    EXPECT_NE(std::string::npos, page.find("<div id=\"own-top\"><!-- #INCLUDEFILE x.txt --> ##brandname##</div>"));
    EXPECT_NE(std::string::npos, page.find("<p id=\"own-foot\">Own foot</p>"));
    // Both files begin with this text, so one search covers the two places an include could have
    // read from.
    EXPECT_EQ(std::string::npos, page.find("FILE-FROM"));
    // The organisation's own header takes the place of the built-in one and is not added to it.
    EXPECT_EQ(std::string::npos, page.find("<header class=\"sv-header\">"));

    // A refused template (no content marker): the blocks stand, nothing of the template.
    UseTemplate("<!DOCTYPE html><html><head></head><body>REFUSED <!-- #INCLUDEFILE x.txt --></body></html>");
    page = Home();
    EXPECT_EQ(std::string::npos, page.find("REFUSED"));
    EXPECT_NE(std::string::npos, page.find("id=\"own-top\""));
    // An accepted template with an include comment keeps it as text.
    UseTemplate("<!DOCTYPE html><html lang=\"en\"><head></head><body><!-- #INCLUDEFILE x.txt -->##brandname##"
                "<!--hv:content--></body></html>");
    page = Home();
    EXPECT_NE(std::string::npos, page.find("<!-- #INCLUDEFILE x.txt -->##brandname##"));
    EXPECT_EQ(std::string::npos, page.find("FILE-FROM"));
    // The header block is still stored, but an accepted template replaces the blocks altogether.
    EXPECT_EQ(std::string::npos, page.find("id=\"own-top\""));
    ASSERT_EQ(0, chdir(old));
    // SetUp does not touch orgname, so without this the name would stay in the database for the
    // tests that follow.
    ASSERT_TRUE(Exec("UPDATE helvn_s_branding SET orgname = ''"));
}

TEST_F(PortalPages, HomeKnowledgeBase)
{
    std::string page = Home();
    EXPECT_EQ(std::string::npos, page.find("sv-home-kb"));  // nothing yet: no block

    // Categories 1 and 2 are ordinary, 3 is internal, 5 is inactive, and 4 is public but will hold
    // nothing except a hidden article. The name of category 1 has characters that need escaping in
    // HTML.
    ASSERT_TRUE(Exec("INSERT INTO helvn_s_kbcategory (kbcatid, adddate, parentid, displayorder, name, isinternal, "
                     "isnotactive) VALUES (1, 1, 0, 1, 'Billing & <Pay>', 0, 0), (2, 1, 0, 2, 'Setup', 0, 0), "
                     "(3, 1, 0, 3, 'Staff', 1, 0), (4, 1, 0, 4, 'Hidden only', 0, 0), (5, 1, 0, 5, 'Old', 0, 1)"));
    // Drafts only: the block stays hidden.
    ASSERT_TRUE(Exec("INSERT INTO helvn_s_kbarticle (kbid, adddate, lastupdated, kbcatid, authorid, title, summary, "
                     "tags, content, isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, needsupdate) "
                     "VALUES (50, 1, 500, 1, 1, 'Draft', '', '', 'c', 0, 0, 0, 99, 0, 1, 0)"));
    // The draft has 99 views, more than any article added later, so it would head the list if
    // drafts were counted.
    EXPECT_EQ(std::string::npos, Home().find("sv-home-kb"));

    // Listed most recently updated first: A(9) B(9) C(7) D(5) E(5) F(1).
    ASSERT_TRUE(Exec("INSERT INTO helvn_s_kbarticle (kbid, adddate, lastupdated, kbcatid, authorid, title, summary, "
                     "tags, content, isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, needsupdate) "
                     "VALUES (11, 1, 100, 2, 1, 'F one', '', '', 'c', 0, 0, 0, 1, 0, 0, 0), "
                     "(12, 1, 200, 2, 1, 'E five', '', '', 'c', 0, 0, 0, 5, 0, 0, 0), "
                     "(13, 1, 300, 5, 1, 'D five', '', '', 'c', 0, 0, 0, 5, 0, 0, 0), "
                     "(14, 1, 400, 2, 1, 'C seven', '', '', 'c', 0, 0, 0, 7, 0, 0, 0), "
                     "(15, 1, 450, 1, 1, 'B nine <b>', '', '', 'c', 0, 0, 0, 9, 0, 0, 0), "
                     "(16, 1, 460, 2, 1, 'A nine', '', '', 'c', 0, 0, 0, 9, 0, 0, 0), "
                     "(17, 1, 470, 3, 1, 'Internal', '', '', 'c', 1, 0, 0, 50, 0, 0, 0), "
                     "(18, 1, 480, 4, 1, 'Hidden', '', '', 'c', 0, 0, 1, 50, 0, 0, 0)"));
    page = Home();
    EXPECT_NE(std::string::npos, page.find("sv-home-kb"));
    // The list is ordered by views and stops at five. Equal counts fall back to the later update:
    // A (460) comes before B (450), both with 9 views, and D (300) before E (200), both with 5.
    const char* order[] = {"A nine", "B nine &lt;b&gt;", "C seven", "D five", "E five"};
    size_t at = 0;
    for (const char* title : order) {
        // Each search starts at the previous hit, so a title standing too early is not found and
        // the order is proved along with the presence.
        size_t next = page.find(std::string("class=\"sv-pop-title\">") + title + "</span>", at);
        ASSERT_NE(std::string::npos, next) << title;
        at = next;
    }
    // With 1 view this is the sixth public article, one more than the list takes.
    EXPECT_EQ(std::string::npos, page.find("F one"));
    EXPECT_NE(std::string::npos, page.find("href=\"/?oid=17&amp;kbid=16\""));
    // The inactive category's article is listed with an empty category label.
    EXPECT_NE(std::string::npos, page.find("D five</span><span class=\"sv-pop-meta\"></span></span></a>\n"));
    EXPECT_NE(std::string::npos,
              page.find("B nine &lt;b&gt;</span><span class=\"sv-pop-meta\">Billing &amp; &lt;Pay&gt;</span>"));
    // The count is 1 although category 1 also holds the draft, and the singular "article" goes
    // with it.
    EXPECT_NE(std::string::npos,
              page.find("<a class=\"sv-cat-row\" href=\"/?oid=17&amp;cat=1\"><span class=\"sv-cat-row-name\">Billing "
                        "&amp; &lt;Pay&gt;</span><span class=\"sv-cat-row-count\">1 article</span></a>\n"));
    // Articles 11, 12, 14 and 16 make the 4. Article 11 counts here even though it was cut from
    // the list of popular ones.
    EXPECT_NE(std::string::npos, page.find("<span class=\"sv-cat-row-name\">Setup</span><span "
                                           "class=\"sv-cat-row-count\">4 articles</span>"));
    for (const char* absent : {">Staff<", ">Hidden only<", ">Old<", "No categories yet."})
        EXPECT_EQ(std::string::npos, page.find(absent)) << absent;

    // Only articles in categories not listed: the placeholder stands for the categories.
    ASSERT_TRUE(Exec("DELETE FROM helvn_s_kbarticle WHERE kbcatid <> 5"));
    // Article 13 is what remains, in the inactive category 5. The block still appears because
    // there is an article to list, while no category qualifies.
    page = Home();
    EXPECT_NE(std::string::npos, page.find("<p class=\"sv-muted-text\">No categories yet.</p>"));
    EXPECT_NE(std::string::npos, page.find("D five"));
}

TEST_F(PortalPages, ChatPresenceAndDepartmentChoice)
{
    int64_t now = (int64_t)time(nullptr);
    std::string page = Home();
    EXPECT_NE(std::string::npos, page.find("hcw-dot hcw-dot--off"));
    EXPECT_NE(std::string::npos, page.find("Offline &middot; leave a message and we'll reply by email"));
    EXPECT_EQ(std::string::npos, page.find("id=\"hcw-dept\""));  // one department: no choice

    // Each row fails one condition: agent 7 has status 1 but a stamp 46 seconds old, agent 8 a
    // fresh stamp but status 0. The chat must stay offline with both present.
    ASSERT_TRUE(Exec("INSERT INTO helvn_s_agentpresence (adddate, sid, laststamp, status) VALUES (1, 7, " +
                     std::to_string(now - 46) + ", 1), (1, 8, " + std::to_string(now) + ", 0)"));
    EXPECT_NE(std::string::npos, Home().find("hcw-dot--off"));
    // Status 1 with a stamp 5 seconds old is enough to go online, so the age limit lies somewhere
    // between 5 and 46 seconds.
    ASSERT_TRUE(Exec("INSERT INTO helvn_s_agentpresence (adddate, sid, laststamp, status) VALUES (1, 9, " +
                     std::to_string(now - 5) + ", 1)"));
    page = Home();
    EXPECT_NE(std::string::npos, page.find("hcw-dot hcw-dot--on"));
    EXPECT_NE(std::string::npos, page.find("Online &middot; we usually reply in a few minutes"));

    SetDepartments("(1, 0, 0, 'Sales & Co', '', 1, 0), (2, 0, 1, 'Closed', '', 2, 0), (3, 0, 0, 'Help', '', 3, 0)");
    page = Home();
    // Two of the three departments are active, so the choice appears. Its values are department
    // ids, which is why they run 1 and 3 with the closed department 2 left out.
    const std::string choice =
        "<div class=\"hcw-pre-field\">\n      <label class=\"hcw-lbl\" for=\"hcw-dept\">Department"
        "</label>\n      <select class=\"hcw-inp\" id=\"hcw-dept\">\n        <option "
        "value=\"1\">Sales &amp; Co</option>\n        <option value=\"3\">Help</option>\n      "
        "</select>\n    </div>";
    EXPECT_NE(std::string::npos, page.find(choice));
    EXPECT_EQ(std::string::npos, page.find("selected"));
    // The same departments in the other markup, built directly and without a page. The buffer
    // starts zeroed and is released once its text has been compared.
    TextBuffer inline_ = {};
    BuildChatDeptSelect(Store(), &inline_, 0);
    EXPECT_EQ("<label class=\"hcw-field\"><span>Department</span><select id=\"hcw-dept\">\n        <option "
              "value=\"1\">Sales &amp; Co</option>\n        <option value=\"3\">Help</option>\n</select></label>",
              std::string(inline_.CStr()));
    inline_.Release();

    // Chat switched off, or no active department: no launcher.
    ASSERT_TRUE(Exec("UPDATE helvn_s_branding SET showchat = 0"));
    EXPECT_EQ(std::string::npos, Home().find("hcw-launcher"));
    // Chat is switched on again first, so that the missing launcher in the next check can only
    // come from having no active department.
    ASSERT_TRUE(Exec("UPDATE helvn_s_branding SET showchat = 1"));
    SetDepartments("(1, 0, 1, 'Closed', '', 1, 0)");
    EXPECT_EQ(std::string::npos, Home().find("hcw-launcher"));
}

TEST_F(PortalPages, EmbedModeFromFormBeforeQuery)
{
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        const char* embed;
    } cases[] = {
        {"POST", "/t/embed?embed=1", "embed=0", "0"}, {"POST", "/t/embed?embed=1", "x=1", "1"},
        {"POST", "/t/embed", "embed=1", "1"},         {"GET", "/t/embed?embed=1", "", "1"},
        {"GET", "/t/embed?embed=0", "", "0"},         {"GET", "/t/embed", "", "0"},
    };
    // The first two cases settle the order: a form value of 0 wins over 1 in the query, while a
    // form without the field leaves the query to decide. With neither present the answer is "0".
    for (const Case& c : cases)
        EXPECT_EQ(c.embed, Fetch(c.path, {}, c.method, c.body).body) << c.method << " " << c.path << " " << c.body;
}

}  // namespace
