// hv_mail_screening_fixture.h - the mail screening page served by a real web
// server on loopback over a SQLite store, as a signed-in agent with dodelete:
// requests, held mail seeding and counts.  Header-only; each test program gets
// its own copy.
#pragma once

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/hv_mail_screening_page.h"
#include "core/hv_log.h"
#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "platform/hv_clock.h"
#include "tests/agent/hv_report_fixture.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_schema_test_db.h"
#include "web/hv_agent_session.h"
#include "web/hv_page_dispatch.h"
#include "web/hv_web_request.h"
#include "web/hv_web_server.h"

namespace {

// Runs the mail screening page end to end over real HTTP. SetUp creates the schema, seeds two
// agents and starts the web server; Request then fetches page 53 with libcurl, and ServeAgentPage
// passes the request to the page dispatcher with the session and store held in PageServer. Tests
// put held mail straight into the store with Hold and AddFiles, and judge the outcome by the
// returned HTML, by Count and by TakeLog. The captured log is shared by the whole program, so
// SetUp empties it last.
size_t Collect(char* data, size_t size, size_t n, void* user)
{
    // libcurl may deliver a body in several pieces without a terminating zero, hence append with a
    // length. Returning any other number than size * n would make the transfer fail.
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

std::mutex g_logMutex;
std::string g_log;

int CollectLog(const char* text)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log += text;
    g_log += "\n";
    return 0;
}

// Swapping empties the log under the lock, so a call returns just the lines written since the
// previous one.
std::string TakeLog()
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::string out;
    out.swap(g_log);
    return out;
}

// Reaches ServeAgentPage as the handler's user pointer, so it must outlive the running server. The
// store is borrowed from the fixture's db.
struct PageServer {
    SupportStore* store = nullptr;
    AgentSession session;
};

int ServeAgentPage(WebRequest* request, void* user)
{
    PageServer* server = static_cast<PageServer*>(user);
    // Skips the seven characters of the prefix: "/agent/53" gives 53. Parsing stops at the first
    // non-digit, and a path with no digits gives page 0.
    uint32_t pageId = (uint32_t)strtoul(request->path + strlen("/agent/"), nullptr, 10);
    request->context = {kSurfaceAgent, &server->session, nullptr, server->store};
    DispatchPage(pageId, request);
    return 1;
}

// The text of the result banner, or empty.
std::string Banner(const std::string& page)
{
    // Takes what lies between the marker and the next closing div, less a trailing button: "Done
    // <button ..." gives "Done". Without a closing div the text runs to the end of the page.
    size_t at = page.find("data-omnotice>");
    if (at == std::string::npos) return "";
    at += strlen("data-omnotice>");
    size_t end = page.find("</div>", at);
    std::string text = page.substr(at, end - at);
    size_t button = text.find(" <button");
    return button == std::string::npos ? text : text.substr(0, button);
}

class MailScreening : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("TZ", "UTC", 1);
        // The C library takes up the changed TZ here; UTC keeps local times the same on every
        // machine.
        tzset();
        InstallMailScreeningPage();
        SetLogSink(CollectLog);
    }
    void SetUp() override
    {
        ASSERT_TRUE(db.Ok());
        int32_t created = 0, failures = 0;
        db.Store()->CreateSchema(&created, &failures);
        server.store = db.Store();
        server.session.Init();
        server.session.agentId = 1;
        snprintf(server.session.firstName, sizeof server.session.firstName, "Ann");
        snprintf(server.session.lastName, sizeof server.session.lastName, "Lee");
        snprintf(server.session.loginName, sizeof server.session.loginName, "ann@x.org");
        // PermissionSql grants dodelete to both agents, so the UPDATE takes it from agent 2 and
        // leaves a colleague without that right.
        Seed({hvtest::AgentSql(1, "Ann", "Lee"), hvtest::AgentSql(2, "Bo", "Ray"), hvtest::PermissionSql(1, 1, 1, 0),
              hvtest::PermissionSql(2, 1, 1, 0), "UPDATE helvn_s_permissions SET dodelete = 0 WHERE sid = 2;"});
        port = hvtest::FreeLoopbackPort();
        web.Init();
        web.AddListeningPort("127.0.0.1", port, 0);
        ASSERT_EQ(0, web.Start());
        web.RegisterHandler("/agent/", ServeAgentPage, &server);
        TakeLog();
    }
    void TearDown() override
    {
        // The hook is set through a free function, not on the fixture, so one left in place could
        // reach the next test.
        SetHeldApprovalHookForTest(nullptr);
        web.Stop();
        web.Release();
    }
    // Runs the statements in order, then reloads the store's configuration, since plain SQL
    // bypasses the store. A failed ASSERT leaves this function only; the calling test goes on.
    void Seed(const std::vector<std::string>& sql)
    {
        for (const std::string& s : sql) ASSERT_TRUE(db.Exec(s)) << s;
        ASSERT_EQ(0, db.Store()->LoadConfiguration());
    }
    std::string Request(const std::string& post)
    {
        std::string body;
        CURL* curl = curl_easy_init();
        std::string url = "http://127.0.0.1:" + std::to_string(port) + "/agent/53";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
        // An empty post leaves the request a GET. libcurl keeps the pointer and does not copy the
        // text, so post has to live until the transfer is done.
        if (!post.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        EXPECT_EQ(CURLE_OK, curl_easy_perform(curl));
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        EXPECT_EQ(200, status);
        curl_easy_cleanup(curl);
        return body;
    }
    // Reads through a second connection, so it sees committed rows only. The result is -1 if
    // opening, preparing or stepping fails, which keeps an error apart from a true count of 0.
    long long Count(const std::string& sql)
    {
        sqlite3* handle = nullptr;
        long long n = -1;
        if (sqlite3_open(db.Path().c_str(), &handle) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int64(st, 0);
            // Must precede the close, which refuses while a statement is open; finalizing a null
            // statement does nothing.
            sqlite3_finalize(st);
        }
        sqlite3_close(handle);
        return n;
    }
    // Stores one held mail and returns the store's id for it. An adddate of 0 means one hour ago:
    // at clock time 10000 the mail is dated 6400. The store takes the address before the name, the
    // reverse of the order here.
    uint64_t Hold(const char* name, const char* email, const char* subject, const char* msgid, const char* body,
                  const char* html = "", int64_t adddate = 0, uint64_t mrid = 1, int32_t risk = 1,
                  const char* label = "Suspicious words")
    {
        TextBuffer text = {}, rich = {};
        text.AppendCStr(body);
        rich.AppendCStr(html);
        int32_t reason = 0;
        uint64_t id = db.Store()->StoreHeldMail(adddate ? adddate : WallClockNow() - 3600, mrid, risk, 1, 2, email,
                                                name, subject, msgid, label, &text, &rich, &reason);
        text.Release();
        rich.Release();
        return id;
    }
    // Each file is {name, content type, bytes} with an optional fourth text, the source id, which
    // also marks the part as inline. The first three must be present, as they are read without a
    // check.
    void AddFiles(uint64_t heldid, const std::vector<std::vector<std::string>>& files)
    {
        AttachmentPartList parts = {};
        for (const auto& f : files) {
            AttachmentPartNode* p = AppendAttachmentPart(&parts);
            p->filename.AppendCStr(f[0].c_str());
            p->contenttype.AppendCStr(f[1].c_str());
            // Appended by size, so content with zero bytes is stored whole.
            p->content.Append(f[2].data(), (int32_t)f[2].size());
            if (f.size() > 3) {
                p->srccid.AppendCStr(f[3].c_str());
                p->isinline = 1;
            }
        }
        int32_t reason = 0;
        ASSERT_GT(db.Store()->StoreHeldAttachments(heldid, &parts, &reason), 0);
        FreeAttachmentPartList(&parts);
    }
    long long Tickets() { return Count("SELECT COUNT(*) FROM helvn_s_query;"); }
    long long HeldRows() { return Count("SELECT COUNT(*) FROM helvn_s_heldmail;"); }

    // Members are destroyed in reverse order: web goes first, then the PageServer its handler
    // points to, then the database that owns the store.
    hvtest::SchemaTestDb db;
    PageServer server;
    WebServer web;
    int port = 0;
};

}  // namespace
