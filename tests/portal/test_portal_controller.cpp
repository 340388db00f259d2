// The portal controller over a real web server on loopback with a SQLite store:
// the logo and its entity tag, the routing of page ids and paths (agent page
// ids never reach agent code), the organisation's own files with their names,
// types, caching, refusals and refusal log, and the out-of-memory answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "core/hv_text_buffer.h"
#include "core/hv_text_convert.h"
#include "portal/hv_custom_web_files.h"
#include "portal/hv_form_submit.h"
#include "portal/hv_portal_frame.h"
#include "tests/portal/hv_portal_fixture.h"
#include "tests/support/hv_manual_clock.h"
#include "web/hv_embedded_resources.h"
#include "web/hv_page_dispatch.h"
#include "web/hv_request_trace.h"
#include "web/hv_session_store.h"
#include "web/hv_web_request.h"
#include "web/hv_web_resources.h"

namespace {

using hvtest::CountOf;
using hvtest::HeaderValue;

// Sends real HTTP requests to the portal and compares status, headers, body and collected log
// lines. The server, database, files folder and log list are shared by the suite, so SetUp clears
// the log state before each test, and tests that change handlers or knowledge base rows put them
// back. Changes to the branding row or the files are visible to the next request. The token test
// at the end needs no server: it calls the controller directly under a clock it moves by hand.
class PortalController : public hvtest::PortalServer {
protected:
    static void SetUpTestSuite()
    {
        PortalServer::SetUpTestSuite();
        RegisterPortal();
    }
    void SetUp() override
    {
        // Refusal lines are limited per minute across the process, so lines from an earlier test
        // would otherwise use up this test's share.
        ResetCustomWebFileLogRate();
        TakeLines();
    }
    static void WriteFile(const std::string& name, const std::string& bytes)
    {
        // The stream is a temporary that closes at the end of the statement, so the bytes are in
        // the file before the next request. An existing file is replaced.
        std::ofstream(www_ + "/" + name, std::ios::binary) << bytes;
    }
};

std::string EmbeddedLogo()
{
    // An empty result means that the resource was not found, and the comparisons with a served
    // logo then fail.
    EmbeddedResource r;
    if (FindEmbeddedResourceByName("ASSET_HV_LOGO_PNG", &r) != 0) return "";
    return std::string(reinterpret_cast<const char*>(r.data), r.size);
}

// Header names of a raw header block, in order, without the status line.
std::vector<std::string> HeaderNames(const std::string& headers)
{
    std::vector<std::string> names;
    // The first line break ends the status line. From here on, at points to the break before the
    // next header.
    size_t at = headers.find("\r\n");
    while (at != std::string::npos) {
        size_t end = headers.find("\r\n", at + 2);
        // Two breaks in a row mark the blank line that closes the block.
        if (end == std::string::npos || end == at + 2) break;
        std::string line = headers.substr(at + 2, end - at - 2);
        names.push_back(line.substr(0, line.find(':')));
        at = end;
    }
    return names;
}

TEST_F(PortalController, LogoFromBrandingWithEntityTag)
{
    // The length is given because the bytes contain a zero, where a plain C string would end: 8
    // bytes of signature, 10 of "logo-bytes", the zero and 3 of "end" make 22. A logo cut at the
    // zero would fail the body comparison.
    const std::string picture = std::string("\x89PNG\r\n\x1a\nlogo-bytes\0end", 22);
    // 22 bytes encode to 8 groups of 4, so 32 characters, and fit with room for the terminator.
    char encoded[64];
    Base64Encode(picture.data(), (int32_t)picture.size(), encoded, nullptr);
    struct Case {
        const char* what;
        std::string set;
        std::string type, bytes;
    } cases[] = {
        {"enabled row, type in capitals", "isenabled = 1, logofiletype = 'IMAGE/PNG'", "IMAGE/PNG", picture},
        {"a picture type that may carry script", "isenabled = 1, logofiletype = 'image/svg+xml'", "image/png",
         EmbeddedLogo()},
        {"disabled row", "isenabled = 0, logofiletype = 'image/png'", "image/png", EmbeddedLogo()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case stores the same picture, so only the enabled flag and the type decide whether
        // it is served or the embedded logo takes its place.
        ASSERT_TRUE(Exec("UPDATE helvn_s_branding SET logodata = '" + std::string(encoded) + "', " + c.set));
        hvtest::WebAnswer a = Fetch("/BrandLogo");
        EXPECT_EQ(200, a.status);
        EXPECT_EQ(c.type, HeaderValue(a.headers, "Content-Type"));
        EXPECT_EQ(c.bytes, a.body);
        EXPECT_EQ("no-cache", HeaderValue(a.headers, "Cache-Control"));
        EXPECT_EQ("nosniff", HeaderValue(a.headers, "X-Content-Type-Options"));
        std::string etag = HeaderValue(a.headers, "ETag");
        // A quote, "bl-", 16 characters and the closing quote make 21.
        ASSERT_EQ(21u, etag.size());
        EXPECT_EQ(0u, etag.find("\"bl-"));

        // Each form has to match: the tag marked weak, the star, and the tag inside a list, with
        // or without blanks around the commas.
        for (std::string match : {"W/" + etag, std::string("*"), "\"other\", " + etag, "\"a\" , " + etag + " "}) {
            hvtest::WebAnswer nm = Fetch("/brandlogo", {"If-None-Match: " + match});
            EXPECT_EQ(304, nm.status) << match;
            EXPECT_EQ("", nm.body);
            // The exact list of names proves that the 304 carries no Content-Type or other header
            // describing a body.
            EXPECT_EQ((std::vector<std::string>{"Date", "Cache-Control", "ETag"}), HeaderNames(nm.headers)) << match;
            EXPECT_EQ("no-cache", HeaderValue(nm.headers, "Cache-Control"));
            EXPECT_EQ(etag, HeaderValue(nm.headers, "ETag"));
        }
        // Near misses must not match: the tag without its closing quote, the tag with a letter
        // after it, and a star followed by text.
        for (std::string other : {etag.substr(0, 20), etag + "x", std::string("*x")})
            EXPECT_EQ(200, Fetch("/brandlogo", {"If-None-Match: " + other}).status) << other;
        // A matching tag does not shorten the answer to a POST, which still gets the whole
        // picture.
        hvtest::WebAnswer post = Fetch("/brandlogo", {"If-None-Match: " + etag}, "POST", "");
        EXPECT_EQ(200, post.status);
        EXPECT_EQ(c.bytes, post.body);
    }
    // The database outlives this test, so the row is put back to disabled and without a logo.
    ASSERT_TRUE(Exec("UPDATE helvn_s_branding SET isenabled = 0, logodata = '', logofiletype = ''"));
}

// Atomic because the web server may call the handler on a thread of its own while the test reads
// the count.
std::atomic<int> g_agentCalls{0};
void CountAgentCall(uint32_t, WebRequest*)
{
    ++g_agentCalls;
}

TEST_F(PortalController, PageIdsAndPaths)
{
    // Anything that is not all digits gives 0, which stands for no page id. Leading zeros are
    // ignored, and a number too large for 32 bits becomes the largest value and does not wrap
    // round to a valid id.
    EXPECT_EQ(0u, PortalPageIdOf("abc"));
    EXPECT_EQ(0u, PortalPageIdOf("19x"));
    EXPECT_EQ(0u, PortalPageIdOf(""));
    EXPECT_EQ(19u, PortalPageIdOf("0019"));
    EXPECT_EQ(0xffffffffu, PortalPageIdOf("9999999999"));

    // A known portal page id wins over the path, even over one that looks like a picture file.
    for (const char* path : {"/?oid=19", "/help?oid=19", "/x/y.png?oid=19"}) {
        hvtest::WebAnswer a = Fetch(path);
        EXPECT_EQ(200, a.status) << path;
        EXPECT_NE(std::string::npos, a.body.find("hcw-panel")) << path;
    }
    // The agent path is matched without regard to case, with or without the final slash, and leads
    // to the login form.
    for (const char* path : {"/AGENT/", "/Agent"}) {
        hvtest::WebAnswer a = Fetch(path);
        EXPECT_EQ(200, a.status) << path;
        EXPECT_NE(std::string::npos, a.body.find("name=\"pass\"")) << path;
    }
    EXPECT_EQ(404, Fetch("/help").status);
    EXPECT_EQ(404, Fetch("/help?oid=abc").status);
    // Handlers are installed for the whole process, so the support form's own handler is put back
    // right after the check.
    SetPortalPageHandler(14, nullptr);
    EXPECT_EQ(404, Fetch("/?oid=14").status);  // a portal page that is not installed stays unanswered
    SetPortalPageHandler(14, HandleSupportFormPage);
    std::string home = Fetch("/").body;
    EXPECT_NE(std::string::npos, home.find("How can we help?"));
    // "abc" counts as no page id, so the path alone decides and the same page comes back byte for
    // byte.
    EXPECT_EQ(home, Fetch("/?oid=abc").body);
    // The path is compared without its query: "/?agent" is the home page.
    EXPECT_EQ(home, Fetch("/?agent").body);

    // Agent page ids fall to the path rule: "/" is the home page, no agent code runs.
    for (uint32_t id : {27u, 38u, 46u, 28u, 35u}) SetPageHandler(id, CountAgentCall);
    for (const char* id : {"27", "38", "46", "28", "35"}) {
        for (const char* method : {"GET", "POST"}) {
            hvtest::WebAnswer a = Fetch(std::string("/?oid=") + id, {}, method, "a=1");
            EXPECT_EQ(200, a.status) << id << method;
            EXPECT_NE(std::string::npos, a.body.find("How can we help?")) << id << method;
            // The same ids on an unknown path give 404, which shows that the id played no part and
            // the path rule decided.
            EXPECT_EQ(404, Fetch(std::string("/else?oid=") + id, {}, method, "a=1").status) << id << method;
        }
    }
    // Twenty requests carried an agent page id with a counting handler installed for it, and none
    // may have reached it.
    EXPECT_EQ(0, g_agentCalls.load());
    for (uint32_t id : {27u, 38u, 46u, 28u, 35u}) SetPageHandler(id, nullptr);
}

TEST_F(PortalController, CustomFileNamesTypesAndCaching)
{
    WriteFile("logo.png", "PNGDATA");
    // Differs from logo.png only in case and holds other bytes, so the cases below show that file
    // names keep their case while the /custom/ prefix does not.
    WriteFile("LOGO.PNG", "UPPER");
    WriteFile("site.css", "body{}");
    WriteFile("pic.svg", "<svg/>");
    WriteFile("a.html", "<p>");
    // This file and the next three exist on disk, so their 404 comes from the rules for names and
    // not from a missing file.
    WriteFile("con.png", "x");
    WriteFile("com1.css", "x");
    WriteFile("a..b.png", "x");
    WriteFile("empty.js", "");

    struct Case {
        const char* path;
        long status;
        const char* type;
        const char* body;
    } cases[] = {
        {"/custom/logo.png", 200, "image/png", "PNGDATA"},
        {"/custom/LOGO.PNG", 200, "image/png", "UPPER"},
        {"/CUSTOM/site.css", 200, "text/css; charset=utf-8", "body{}"},
        {"/custom/pic.svg", 200, "image/svg+xml", "<svg/>"},
        {"/custom/empty.js", 200, "text/javascript; charset=utf-8", ""},
        {"/custom/missing.png", 404, nullptr, nullptr},
        {"/custom/a.html", 404, nullptr, nullptr},
        {"/custom/con.png", 404, nullptr, nullptr},
        {"/custom/com1.css", 404, nullptr, nullptr},
        {"/custom/.x.css", 404, nullptr, nullptr},
        {"/custom/x.css.", 404, nullptr, nullptr},
        {"/custom/a..b.png", 404, nullptr, nullptr},
        {"/custom/%2e%2e", 404, nullptr, nullptr},
        {"/custom/a%2fb.png", 404, nullptr, nullptr},
        {"/custom/nodot", 404, nullptr, nullptr},
        {"/x/../custom/site.css", 404, nullptr, nullptr},
        {"/custom/", 404, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        hvtest::WebAnswer a = Fetch(c.path);
        EXPECT_EQ(c.status, a.status) << c.path;
        // Refused cases have null for type and body, so they must not reach the comparisons below.
        if (c.status != 200) continue;
        EXPECT_EQ(c.type, HeaderValue(a.headers, "Content-Type")) << c.path;
        EXPECT_EQ(c.body, a.body) << c.path;
        EXPECT_EQ("nosniff", HeaderValue(a.headers, "X-Content-Type-Options")) << c.path;
        EXPECT_EQ("no-cache", HeaderValue(a.headers, "Cache-Control")) << c.path;
        // An SVG can carry script, so it alone is sent with a policy that blocks scripts and
        // sandboxes it. For the other types the header has to be absent, which HeaderValue gives
        // as an empty string.
        EXPECT_EQ(std::string(c.type) == "image/svg+xml" ? "default-src 'none'; style-src 'unsafe-inline'; sandbox"
                                                         : "",
                  HeaderValue(a.headers, "Content-Security-Policy"))
            << c.path;
    }
    EXPECT_TRUE(TakeLines().empty());  // name refusals are silent

    // A version in the query allows caching for a year (365 x 86400 = 31536000 seconds), as a
    // changed file can be given a new address.
    hvtest::WebAnswer versioned = Fetch("/custom/site.css?v=1");
    EXPECT_EQ("public, max-age=31536000, immutable", HeaderValue(versioned.headers, "Cache-Control"));
    // An empty version does not count as one, so the browser still has to ask each time.
    EXPECT_EQ("no-cache", HeaderValue(Fetch("/custom/site.css?v=").headers, "Cache-Control"));
    std::string etag = HeaderValue(versioned.headers, "ETag");
    ASSERT_EQ(21u, etag.size());
    EXPECT_EQ(0u, etag.find("\"cw-"));
    for (std::string match : {etag, "W/" + etag, std::string("*"), "\"x\", " + etag}) {
        hvtest::WebAnswer nm = Fetch("/custom/site.css?v=1", {"If-None-Match: " + match});
        EXPECT_EQ(304, nm.status) << match;
        EXPECT_EQ("public, max-age=31536000, immutable", HeaderValue(nm.headers, "Cache-Control"));
        // The tag came from the versioned address and also matches without the version, so it does
        // not depend on the query. HEAD is answered 304 just as GET is.
        EXPECT_EQ(304, Fetch("/custom/site.css", {"If-None-Match: " + match}, "HEAD").status) << match;
    }
    // As with the logo, a POST ignores the tag and gets the full file.
    hvtest::WebAnswer post = Fetch("/custom/site.css", {"If-None-Match: " + etag}, "POST", "a=1");
    EXPECT_EQ(200, post.status);
    EXPECT_EQ("body{}", post.body);
    hvtest::WebAnswer head = Fetch("/custom/site.css", {}, "HEAD");
    EXPECT_EQ(200, head.status);
    // HEAD reports the length of the 6 bytes in "body{}" but sends none of them.
    EXPECT_EQ("6", HeaderValue(head.headers, "Content-Length"));
    EXPECT_EQ("", head.body);
    EXPECT_NE(200, Fetch("/custom/site.css", {}, "PUT").status);  // left to the web server
    // A change of the file changes its tag.
    WriteFile("site.css", "body{color:red}");
    // The old tag no longer matches, so the new content is sent even though the name is the same.
    EXPECT_EQ(200, Fetch("/custom/site.css", {"If-None-Match: " + etag}).status);
}

TEST_F(PortalController, CustomFilesThatAreNotPlainOrTooLarge)
{
    WriteFile("real.png", "R");
    ASSERT_EQ(0, symlink((www_ + "/real.png").c_str(), (www_ + "/link.png").c_str()));
    WriteFile("twice.png", "T");
    // With a second hard link the file has two names, and even the first one is then refused.
    ASSERT_EQ(0, link((www_ + "/twice.png").c_str(), (www_ + "/twice2.png").c_str()));
    ASSERT_EQ(0, mkdir((www_ + "/x.png").c_str(), 0700));
    // Opening a pipe for reading normally waits for a writer, and none ever comes here, so the
    // request must be refused without getting stuck.
    ASSERT_EQ(0, mkfifo((www_ + "/pipe.css").c_str(), 0600));
    for (const char* name : {"link.png", "twice.png", "x.png", "pipe.css"}) {
        EXPECT_EQ(404, Fetch(std::string("/custom/") + name).status) << name;
        // Emptied after every request, so the line found belongs to this name alone.
        std::vector<std::string> lines = TakeLines();
        ASSERT_EQ(1u, lines.size()) << name;
        EXPECT_EQ(std::string("Custom web file ") + name + " is not a plain file - not served", lines[0]);
    }
    // The target of the refused link is still served under its own name.
    EXPECT_EQ(200, Fetch("/custom/real.png").status);

    // 16 x 1024 x 1024 bytes, exactly the largest size that is served. One byte more is refused
    // further down.
    std::string limit(16777216, 'a');
    WriteFile("big.js", limit);
    hvtest::WebAnswer big = Fetch("/custom/big.js");
    EXPECT_EQ(200, big.status);
    EXPECT_EQ(limit.size(), big.body.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 16 MB.
    EXPECT_TRUE(big.body == limit);
    WriteFile("big.js", limit + "a");
    EXPECT_EQ(404, Fetch("/custom/big.js").status);
    EXPECT_EQ((std::vector<std::string>{"Custom web file big.js is 16777217 bytes - files above 16777216 bytes are "
                                        "not served"}),
              TakeLines());
    unlink((www_ + "/big.js").c_str());
}

TEST_F(PortalController, RefusalLogRateInOneMinute)
{
    hvtest::ManualClock clock(1767225600);  // the start of a minute
    // SetUp reset the count under the real clock. Resetting again makes the counting start in the
    // minute set here.
    ResetCustomWebFileLogRate();
    ASSERT_EQ(0, mkdir((www_ + "/dir.css").c_str(), 0700));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(404, Fetch("/custom/dir.css").status);
    std::vector<std::string> lines = TakeLines();
    // Of the 12 refusals the first 10 are logged one by one, the 11th gives the notice, and the
    // 12th gives nothing: 11 lines.
    ASSERT_EQ(11u, lines.size());
    EXPECT_EQ("Custom web file dir.css is not a plain file - not served", lines[9]);
    EXPECT_EQ("Custom web files: more than 10 refused files in one minute - further lines suppressed until the "
              "next minute",
              lines[10]);
    // 60 seconds later a new minute begins and refusals are logged again.
    clock.Set(1767225660, 2000000);
    EXPECT_EQ(404, Fetch("/custom/dir.css").status);
    EXPECT_EQ(1u, TakeLines().size());
}

TEST_F(PortalController, OutOfMemoryAnswer)
{
    EXPECT_EQ(119u, strlen(kOutOfMemoryBody));
    // Twenty categories of long names: each row loads, the list of rows cannot be built.
    std::string name(300, 'n');
    for (int i = 1; i <= 20; ++i) {
        ASSERT_TRUE(Exec("INSERT INTO helvn_s_kbcategory (kbcatid, adddate, parentid, displayorder, name, isinternal, "
                         "isnotactive) VALUES (" +
                         std::to_string(100 + i) + ", 1, 0, " + std::to_string(i) + ", '" + name + "', 0, 0)"));
        // Every category gets one visible article of its own.
        ASSERT_TRUE(Exec("INSERT INTO helvn_s_kbarticle (adddate, lastupdated, kbcatid, authorid, title, summary, "
                         "tags, content, isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, "
                         "needsupdate) VALUES (1, 1, " +
                         std::to_string(100 + i) + ", 1, 'T', '', '', 'c', 0, 0, 0, 0, 0, 0, 0)"));
    }
    // The limit covers this one request only. It is lifted before the checks, so that nothing
    // after the request runs short of memory.
    SetTextBufferAllocationLimit(2000);
    hvtest::WebAnswer a = Fetch("/");
    SetTextBufferAllocationLimit(0);
    EXPECT_EQ(500, a.status);
    EXPECT_EQ("text/plain; charset=utf-8", HeaderValue(a.headers, "Content-Type"));
    EXPECT_EQ("no-store", HeaderValue(a.headers, "Cache-Control"));
    EXPECT_EQ("nosniff", HeaderValue(a.headers, "X-Content-Type-Options"));
    EXPECT_EQ("119", HeaderValue(a.headers, "Content-Length"));
    EXPECT_EQ(kOutOfMemoryBody, a.body);
    EXPECT_EQ((std::vector<std::string>{"Web: the portal home page could not be built (out of memory) - answered 500 "
                                        "instead of a truncated page"}),
              TakeLines());
    // The failure leaves nothing behind: the same page is built normally once memory is available
    // again.
    EXPECT_EQ(200, Fetch("/").status);
    ASSERT_TRUE(Exec("DELETE FROM helvn_s_kbarticle; DELETE FROM helvn_s_kbcategory"));
}

// Counts in steps of 100 nanoseconds, so one second is 10000000. The test moves it forward to let
// tokens expire without waiting.
uint64_t g_fileTime = 0;
uint64_t TestFileTime()
{
    return g_fileTime;
}

TEST(PortalTokens, StoresAndAgesAndTheTraceRedactsTokens)
{
    CWGUIModelViewControllerHV_Index controller(nullptr, nullptr, 0, 0);
    g_fileTime = 134000000000000000ull;
    SetFileTimeClock(TestFileTime);
    // 40 characters of token text and the terminator.
    char link[41], download[41], email[HV_PORTAL_TOKEN_TEXT_ROOM];
    std::string address(400, 'a');
    ASSERT_EQ(0, CreateLinkToken(&controller, address.c_str(), link));
    ASSERT_EQ(0, IssueAttachmentToken(&controller, 77, download));
    EXPECT_EQ(40u, strlen(link));
    EXPECT_NE(std::string(link), std::string(download));
    ASSERT_EQ(0, FindLinkToken(&controller, link, email));
    EXPECT_EQ(std::string(390, 'a'), email);  // cut to the 390 bytes a token holds
    EXPECT_EQ(77u, FindAttachmentTicket(&controller, download));
    EXPECT_EQ(0u, FindAttachmentTicket(&controller, link));          // each store its own tokens
    EXPECT_EQ(0u, FindAttachmentTicket(&controller, "0123456789"));  // not a token
    // An attachment token lives an hour, a link token a day; use does not renew.
    g_fileTime += 3601ull * 10000000ull;
    // 3601 seconds after it was issued, one second past its hour, the download token is gone,
    // while the link token of the same age still works.
    EXPECT_EQ(0u, FindAttachmentTicket(&controller, download));
    EXPECT_EQ(0, FindLinkToken(&controller, link, email));
    g_fileTime += 86400ull * 10000000ull;
    // The link token is now 3601 + 86400 = 90001 seconds old, more than a day, although it was
    // used in between.
    EXPECT_EQ(1, FindLinkToken(&controller, link, email));
    // A failed lookup also empties the address, so the one found earlier cannot be taken for a
    // result.
    EXPECT_STREQ("", email);
    SetFileTimeClock(nullptr);

    WebRequest request;
    request.method = HV_WEB_METHOD_GET;
    request.SetQuery("oid=16&ftok=f1&atok=a1&tok=t1&rtk=r1&attdl=5");
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    TraceRequestTo(out, &request);
    // Closing the stream brings text and size up to date, so they are read only afterwards. The
    // buffer then belongs to the test, which frees it.
    fclose(out);
    std::string trace(text, size);
    free(text);
    // The fixed words in front of the name matter: without them the line for "ftok" would also
    // satisfy the search for "tok".
    for (const char* name : {"ftok", "atok", "tok", "rtk"})
        EXPECT_NE(std::string::npos, trace.find(std::string("Query key value: ") + name + " = <redacted>\n")) << name;
    // Redaction goes by the name of the key, so an ordinary value stays readable in the trace.
    EXPECT_NE(std::string::npos, trace.find("Query key value: attdl = 5\n"));
}

}  // namespace
