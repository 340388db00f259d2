// The report pages over a real web server on loopback, backed by a SQLite
// store: the days parameter, answers without a session, failed loads, a failed
// page buffer, the CSV bytes and headers, and the printable report.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/hv_report_pages.h"
#include "core/hv_log.h"
#include "platform/hv_clock.h"
#include "tests/agent/hv_report_fixture.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_schema_test_db.h"
#include "web/hv_agent_session.h"
#include "web/hv_page_dispatch.h"
#include "web/hv_web_request.h"
#include "web/hv_web_server.h"

namespace {

// head holds the raw header lines as received. Has includes the line end in its search, so a value
// must stop where the expected text stops: a Cache-Control line that goes on with ", private" does
// not match the shorter form.
struct Reply {
    long status = 0;
    std::string head;
    std::string body;
    bool Has(const std::string& line) const { return head.find(line + "\r\n") != std::string::npos; }
};

// Serves libcurl as both body and header callback. The data has no terminating zero, hence the
// explicit length, and returning any other number than the bytes received would make libcurl abort
// the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user)
{
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// Guards g_log, since the server may log from its own threads while a test clears or reads the
// text.
std::mutex g_logMutex;
std::string g_log;

int CollectLog(const char* text)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log += text;
    g_log += "\n";
    return 0;
}

// The handler receives a pointer to this for each request, so it has to outlive the running web
// server. The store is borrowed from the fixture's database.
struct PageServer {
    SupportStore* store = nullptr;
    AgentSession session;
};

// Stands in for the agent controller: the session copy and the main store go
// into the page context ("X-No-Session" leaves the session out), then the page
// table answers.
int ServeAgentPage(WebRequest* request, void* user)
{
    PageServer* server = static_cast<PageServer*>(user);
    // Skips the prefix the handler is registered under and reads the number after it: "/agent/49"
    // gives page 49. Parsing stops at the first character that is not a digit.
    uint32_t pageId = (uint32_t)strtoul(request->path + strlen("/agent/"), nullptr, 10);
    bool signedIn = request->GetHeader("X-No-Session") == nullptr;
    request->context = {kSurfaceAgent, signedIn ? &server->session : nullptr, nullptr, server->store};
    DispatchPage(pageId, request);
    return 1;
}

// Runs a real web server on its own loopback port for each test, with a fresh database behind it.
// Requests go through libcurl, so status, headers and body are checked as a client receives them.
class ReportPages : public ::testing::Test {
protected:
    // Page table, log sink and time zone belong to the process, so they are set once before the
    // first test of the suite. The pages must be installed before DispatchPage can answer for
    // them.
    static void SetUpTestSuite()
    {
        setenv("TZ", "UTC", 1);
        tzset();
        InstallReportPages();
        SetLogSink(CollectLog);
    }
    void SetUp() override
    {
        ASSERT_TRUE(db.Ok());
        int32_t created = 0, failures = 0;
        db.Store()->CreateSchema(&created, &failures);
        server.store = db.Store();
        server.session.Init();
        // Matches agent 1, "Ann Lee", whom the tests seed before their first request.
        server.session.agentId = 1;
        port = hvtest::FreeLoopbackPort();
        web.Init();
        web.AddListeningPort("127.0.0.1", port, 0);
        ASSERT_EQ(0, web.Start());
        web.RegisterHandler("/agent/", ServeAgentPage, &server);
    }
    // The buffer fault is switched off here so that it cannot reach the next test, even after a
    // failed ASSERT. The server stops before the session and store that its handler points to are
    // destroyed.
    void TearDown() override
    {
        SetReportBufferFaultForTest(0);
        web.Stop();
        web.Release();
    }
    // Loads the configuration again after the inserts, and may be called more than once in a test
    // to add rows while the server is running.
    void Seed(const std::vector<std::string>& sql)
    {
        for (const std::string& s : sql) ASSERT_TRUE(db.Exec(s)) << s;
        ASSERT_EQ(0, db.Store()->LoadConfiguration());
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the
    // transfer fails, the caller still gets a Reply, with status 0 if no response arrived.
    Reply Get(const std::string& path, bool signedIn = true)
    {
        Reply reply;
        CURL* curl = curl_easy_init();
        std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
        curl_slist* headers = signedIn ? nullptr : curl_slist_append(nullptr, "X-No-Session: 1");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // "*" bypasses a proxy set in the environment, which could not reach this machine's
        // loopback port.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.head);
        EXPECT_EQ(CURLE_OK, curl_easy_perform(curl)) << path;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        // libcurl does not copy the header list, so it is freed after the transfer. A signed-in
        // request has a null list, which this call accepts.
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return reply;
    }
    hvtest::SchemaTestDb db;
    PageServer server;
    WebServer web;
    int port = 0;
};

TEST_F(ReportPages, DaysSessionAndFailedLoads)
{
    Seed({hvtest::AgentSql(1, "Ann", "Lee")});
    struct Days {
        const char* query;
        // The periods offered are 7, 30 and 90 days. Another number, text that is no number and a
        // missing parameter all end up at 7.
        const char* active;
    } days[] = {{"?days=14", "7"}, {"?days=abc", "7"}, {"", "7"}, {"?days=30", "30"}, {"?days=90", "90"}};
    for (Days d : days) {
        Reply page = Get(std::string("/agent/49") + d.query);
        EXPECT_EQ(200, page.status);
        EXPECT_NE(std::string::npos, page.body.find(std::string("om-btn om-btn--sm is-active\" data-omreportdays=\"") +
                                                    d.active + "\" aria-pressed=\"true\">Last " + d.active + " days"))
            << d.query;
        // The export link has to carry the period that was really used: for days=14 it says
        // days=7.
        EXPECT_NE(std::string::npos, page.body.find(std::string("href=\"/agent/55?days=") + d.active + "\""));
        EXPECT_TRUE(page.Has("Cache-Control: no-cache, no-store, must-revalidate, private, max-age=0"));
    }
    Reply page = Get("/agent/49?days=30");
    for (const char* key : {"overview", "service", "csat", "demand", "team", "ageval", "issues"})
        EXPECT_NE(std::string::npos, page.body.find(std::string("data-rsecpanel=\"") + key + "\"")) << key;

    struct NoSession {
        const char* path;
        // A missing session is answered with status 200 and a short message as the whole body. The
        // exact comparison below shows that no report content comes along with it.
        const char* body;
    } expired[] = {{"/agent/49", "<div class=\"om-empty\">Session expired.</div>"},
                   {"/agent/54", "<p>Session expired.</p>"},
                   {"/agent/55", "<p>Session expired.</p>"}};
    for (NoSession e : expired) {
        Reply r = Get(e.path, false);
        EXPECT_EQ(200, r.status);
        EXPECT_EQ(e.body, r.body);
    }

    // The database stays open and just the event table is gone, so the pages run into a failing
    // query during the load.
    ASSERT_TRUE(db.Exec("ALTER TABLE helvn_s_queryevent RENAME TO helvn_s_queryevent_gone;"));
    Reply reports = Get("/agent/49");
    EXPECT_EQ(503, reports.status);
    EXPECT_TRUE(reports.Has("Retry-After: 5"));
    // This is the shorter form without "private, max-age=0" that a successful page sends; Has
    // tells the two apart by the line end.
    EXPECT_TRUE(reports.Has("Cache-Control: no-cache, no-store, must-revalidate"));
    EXPECT_EQ("<div class=\"om-empty\">The report could not be loaded - please try again.</div>", reports.body);
    Reply print = Get("/agent/54");
    EXPECT_EQ(503, print.status);
    EXPECT_TRUE(print.Has("Retry-After: 5"));
    EXPECT_EQ(
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Support report</title></head><body>"
        "<p>The report could not be loaded - please try again.</p></body></html>",
        print.body);
    // The export fails differently from the two pages: status 500, no Retry-After, and the content
    // type changes from CSV to HTML so that the message is not saved as a report.
    Reply csv = Get("/agent/55");
    EXPECT_EQ(500, csv.status);
    EXPECT_TRUE(csv.Has("Content-Type: text/html"));
    EXPECT_FALSE(csv.Has("Retry-After: 5"));
    EXPECT_EQ("The report could not be loaded - please try again.", csv.body);
    ASSERT_TRUE(db.Exec("ALTER TABLE helvn_s_queryevent_gone RENAME TO helvn_s_queryevent;"));
}

TEST_F(ReportPages, FailedPageBufferIsNeverSentTruncated)
{
    Seed({hvtest::AgentSql(1, "Ann", "Lee")});
    // Set once for the three requests below, so the setting has to stay in force after the first
    // page has failed.
    SetReportBufferFaultForTest(1);
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {{"/agent/49", "reports page"}, {"/agent/54", "printable report"}, {"/agent/55", "CSV export"}};
    for (Case c : cases) {
        {
            // The inner block releases the lock before Get. If it were held, the server would wait
            // in CollectLog while this thread waits for the reply, until the timeout of 600 s.
            std::lock_guard<std::mutex> lock(g_logMutex);
            g_log.clear();
        }
        Reply r = Get(c.path);
        EXPECT_EQ(500, r.status) << c.path;
        EXPECT_TRUE(r.Has("Content-Type: text/plain; charset=utf-8"));
        EXPECT_EQ("The server is low on memory and could not build this page completely, so it was not sent. Please "
                  "try again in a moment.",
                  r.body);
        std::lock_guard<std::mutex> lock(g_logMutex);
        // The log entry must name the page that failed, which is why the log is emptied before
        // each request.
        EXPECT_NE(std::string::npos, g_log.find(std::string("Web: the ") + c.name +
                                                " could not be built (out of memory) - answered 500 instead of a "
                                                "truncated page"))
            << g_log;
    }
}

TEST_F(ReportPages, CsvBytesAndHeaders)
{
    // The page uses the real clock, so the rows are placed relative to it. 200 days back lies
    // outside both the 30-day period and the one before it: the ticket counts as open now but not
    // as created.
    int64_t now = WallClockNow();
    int64_t old = now - 200 * 86400;
    // The second name tests the quoting: its quotes are doubled, and CR and LF become one space
    // each, so a name cannot break a row in two.
    Seed({hvtest::AgentSql(1, "Ann", "Lee"), hvtest::AgentSql(2, "Jo \"JJ\"\r\nX", "Quote"),
          hvtest::TicketSql({.qid = 1, .adddate = old, .statusid = 1, .sid = 1}),
          hvtest::EventSql(1, now - 3600, 300, 2), hvtest::EventSql(1, now - 1800, 300, 2)});
    Reply r = Get("/agent/55?days=30");
    EXPECT_EQ(200, r.status);
    EXPECT_TRUE(r.Has("Content-Type: text/csv; charset=utf-8"));
    EXPECT_TRUE(r.Has("Content-Disposition: attachment; filename=\"support-report-30d.csv\""));
    EXPECT_TRUE(r.Has("Content-Transfer-Encoding: binary"));
    EXPECT_TRUE(r.Has("Cache-Control: no-cache, no-store, must-revalidate, private, max-age=0"));
    EXPECT_TRUE(r.Has("Expires: 0"));
    EXPECT_TRUE(r.Has("Pragma: no-cache"));
    // Compares the announced length with the bytes that arrived, so a body cut short or counted
    // wrongly would show.
    EXPECT_TRUE(r.Has("Content-Length: " + std::to_string(r.body.size())));
    // No first response is measured here, so the line with the target percentage is absent and the
    // agents' cells for it stay empty instead of showing 0.
    EXPECT_EQ("Metric,Value\r\nPeriod days,30\r\nCreated,0\r\nSolved,0\r\nReplies,2\r\nReopened,0\r\nOpen now,1\r\n"
              "\r\nAgent,Solved,Replies,Median first response (min),First-response SLA %,CSAT\r\n"
              "\"Ann Lee\",0,0,,,\r\n"  // first in the table: a tie keeps the earlier agent first
              "\"Jo \"\"JJ\"\"  X Quote\",0,2,,,\r\n",
              r.body);

    // A measured first response adds the within-target line and the agent's minutes and share.
    Seed({hvtest::TicketSql({.qid = 2, .adddate = now - 7200, .statusid = 1, .sid = 1}),
          hvtest::EventSql(2, now - 7200 + 150, 300, 1)});
    r = Get("/agent/55?days=7");
    EXPECT_TRUE(r.Has("Content-Disposition: attachment; filename=\"support-report-7d.csv\""));
    // One ticket of one was answered within its target, hence 100. The older ticket is still open,
    // so two are open now.
    EXPECT_NE(std::string::npos, r.body.find("Open now,2\r\nFirst-response within target %,100\r\n\r\n"));
    // The reply came 150 s after creation, which is written as 2 minutes, not 2.5 or 3. The last
    // cell is empty because nobody rated.
    EXPECT_NE(std::string::npos, r.body.find("\"Ann Lee\",0,1,2,100,\r\n"));
}

TEST_F(ReportPages, PrintableReport)
{
    Seed({hvtest::AgentSql(1, "Ann", "Lee")});
    // 90 days is what gives the report its "Quarterly" heading below.
    Reply r = Get("/agent/54?days=90");
    EXPECT_EQ(200, r.status);
    EXPECT_TRUE(r.Has("X-Frame-Options: SAMEORIGIN"));
    EXPECT_NE(std::string::npos, r.head.find("Content-Security-Policy: "));
    EXPECT_EQ(0u, r.body.find("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"));
    EXPECT_NE(std::string::npos, r.body.find("<h1>Quarterly report &mdash; "));
    EXPECT_NE(std::string::npos, r.body.find("<div class=\"rpp-page rpp-first\"><h2 class=\"rpp-secttl\">Overview</h2>"
                                             "<p class=\"rpp-secq\">What changed &amp; key numbers</p>"));
    size_t pages = 0;
    // The search text leaves out the closing quote so that it also matches the first page, whose
    // class is "rpp-page rpp-first". The total of 7 equals the number of panels checked on the
    // Reports page.
    for (size_t at = r.body.find("<div class=\"rpp-page"); at != std::string::npos;
         at = r.body.find("<div class=\"rpp-page", at + 1))
        ++pages;
    EXPECT_EQ(7u, pages);
    EXPECT_EQ(std::string::npos, r.body.find("data-rteam"));
    EXPECT_NE(std::string::npos, r.body.find("Print-ready report &mdash;"));
    EXPECT_TRUE(r.body.size() > 4 && r.body.compare(r.body.size() - 14, 14, "</body></html>") == 0);
}

}  // namespace
