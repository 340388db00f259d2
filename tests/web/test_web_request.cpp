// The request adapter against a real web server on loopback: form bodies of both
// types through the streaming parser, the 32 MiB cap for declared and chunked
// bodies, the one-answer guard, query pairs, embedded assets with their caching
// headers, the portal's page ids, CORS staying off, and the web server's log
// forwarding limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hv_free_port.h"
#include "web/hv_embedded_resources.h"
#include "web/hv_page_controllers.h"
#include "web/hv_page_dispatch.h"
#include "web/hv_web_request.h"
#include "web/hv_web_server.h"

namespace {

// Writes what the body held: one line per field ("name:length:value") and per
// upload ("file:name|type|size|held").
int DumpForm(WebRequest* request, void*)
{
    // The loops below report only what the parse left in the form, and its result is not checked.
    // A parse that stops early therefore shows up as missing lines in the reply, which is how the
    // test cases see it.
    request->ParseForm();
    std::string out;
    for (FormField* f : request->form.inOrder) {
        // The string gets its full length first because CopyOut writes into existing storage. A
        // total of zero or less gives an empty string instead of turning a negative number into a
        // huge size.
        std::string value(f->value.total > 0 ? f->value.total : 0, '\0');
        f->value.CopyOut(value.data(), f->value.total);
        // The reply shows at most 64 bytes of a value but its full length, so a field of 33554430
        // bytes still gives a short answer.
        if (value.size() > 64) value.resize(64);
        out += f->name + ":" + std::to_string(f->value.total) + ":" + value + "\n";
    }
    // A null from GetUploadedFile marks the end of the uploads. The line carries both the recorded
    // size and the length of the held content, which the cases expect to agree.
    for (int i = 0; const UploadedFile* u = request->GetUploadedFile(i); ++i)
        out += std::string("file:") + u->fileName + "|" + u->contentType + "|" + std::to_string(u->size) + "|" +
               std::to_string(u->content.total) + "\n";
    // A query name without "=" has a null value, and "(none)" keeps it apart from an empty one.
    for (int i = 0; i < request->queryCount; ++i)
        out += std::string("q:") + request->queryNames[i] + "=" +
               (request->queryValues[i] ? request->queryValues[i] : "(none)") + "\n";
    request->SendHtml(out.data(), (int)out.size());
    // A second answer must not reach the connection.
    request->SendHtmlStatus("again", 5, 500, nullptr);
    return 0;
}

// Whether a reply holds its whole first answer: headers and Content-Length bytes
// (a 304 has no body). The web server may keep draining an unread request body
// before it closes, so the client stops at the end of the answer.
bool AnswerComplete(const std::string& reply)
{
    // Until the blank line has arrived the header block may be cut anywhere, so nothing in it is
    // read yet.
    size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    if (reply.compare(0, 12, "HTTP/1.1 304") == 0) return true;
    size_t at = reply.find("Content-Length: ");
    // A match behind the blank line lies in the body and does not count. A reply without a length
    // is not reported as complete, and Exchange then reads until the server closes or the receive
    // times out.
    if (at == std::string::npos || at > end) return false;
    // The 4 skips the blank line's "\r\n\r\n" and the 16 skips "Content-Length: "; stoul stops at
    // the line end. With the headers ending at offset 150 and a length of 40, the reply is
    // complete from 194 bytes on.
    return reply.size() >= end + 4 + std::stoul(reply.substr(at + 16));
}

std::string Exchange(int port, const std::string& request, const std::string& bodyToStream = "",
                     size_t streamRepeat = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect gives an empty reply, so the caller's own expectations on the text report
    // it.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return "";
    }
    // The limit holds for each recv, not for the whole exchange. When 20 seconds pass without
    // data, recv fails and the caller gets what has arrived so far.
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // MSG_NOSIGNAL turns a write to a closed connection into an error. Without it SIGPIPE would
    // end the whole test program when the server closes early.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // The body is streamed on its own thread so that the answer can be read meanwhile. With a
    // single thread, a server that stops reading after its refusal could leave the client stuck in
    // send. The lambda captures by reference, which holds because the thread is joined before this
    // function returns.
    std::thread sender([&] {
        for (size_t i = 0; i < streamRepeat; ++i)
            if (send(fd, bodyToStream.data(), bodyToStream.size(), MSG_NOSIGNAL) < 0) break;
        // A chunk of size zero ends a chunked body. It is sent only when something was streamed,
        // as other requests carry their whole body in the first send.
        if (streamRepeat) send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
    });
    std::string reply;
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, (size_t)n);
        if (AnswerComplete(reply)) break;
    }
    // Shutting down both directions makes a sender still blocked in send fail and leave its loop;
    // otherwise the join could hang. The descriptor is closed after the join, so its number cannot
    // be reused while the thread still writes to it.
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
    return reply;
}

std::string Post(int port, const std::string& path, const std::string& type, const std::string& body)
{
    return Exchange(port, "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string Get(int port, const std::string& path, const std::string& extra = "", const std::string& method = "GET")
{
    // The caller's extra text must be whole header lines, each ending in "\r\n", because the blank
    // line that closes the headers follows directly.
    return Exchange(port, method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
}

std::string BodyOf(const std::string& reply)
{
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

int CountOf(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// One server and two controllers serve all tests of the suite, so whatever a test changes in them
// stays for the next one.
class WebRequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        port_ = hvtest::FreeLoopbackPort();
        server_ = new WebServer();
        server_->Init();
        server_->AddListeningPort("", port_, 0);
        agent_ = new CWGUIModelViewControllerHV_Solver(nullptr, nullptr, 43200, 0);
        portal_ = new CWGUIModelViewControllerHV_Index(nullptr, nullptr, 0, 0);
        // A failed start leaves this function here, before a handler is registered.
        ASSERT_EQ(0, server_->Start());
        server_->RegisterHandler("/form", DumpForm, nullptr);
        // The third argument comes back as the handler's user pointer, so one dispatch function
        // serves the agent and the portal controller.
        server_->RegisterHandler("/agent", DispatchToController, agent_);
        server_->RegisterHandler("/", DispatchToController, portal_);
    }
    static void TearDownTestSuite()
    {
        // The handlers hold bare pointers to the two controllers, so the server has to stop before
        // these are deleted.
        server_->Stop();
        server_->Release();
        delete server_;
        delete agent_;
        delete portal_;
    }
    static int port_;
    static WebServer* server_;
    static CWGUIModelViewControllerHV_Solver* agent_;
    static CWGUIModelViewControllerHV_Index* portal_;
};
int WebRequestTest::port_ = 0;
WebServer* WebRequestTest::server_ = nullptr;
CWGUIModelViewControllerHV_Solver* WebRequestTest::agent_ = nullptr;
CWGUIModelViewControllerHV_Index* WebRequestTest::portal_ = nullptr;

TEST_F(WebRequestTest, FormBodiesOfBothTypes)
{
    struct Case {
        const char* what;
        std::string type;
        std::string body;
        std::string expected;
    };
    std::string longName(391, 'n');
    std::string pairs70;
    // Builds "k0=0&k1=1" and so on up to "k69=69", more pairs than the request adapter keeps.
    for (int i = 0; i < 70; ++i) pairs70 += (i ? "&k" : "k") + std::to_string(i) + "=" + std::to_string(i);
    const std::string b = "XyZ";
    // Builds one multipart section. An empty type leaves out the Content-Type line, which makes
    // the server fall back to the file extension. The line end after the data belongs to the next
    // boundary and not to the content, so "%PDF-1" counts as 6 bytes.
    auto part = [&](const std::string& disposition, const std::string& type, const std::string& data) {
        return "--" + b + "\r\nContent-Disposition: form-data; " + disposition + "\r\n" +
               (type.empty() ? "" : "Content-Type: " + type + "\r\n") + "\r\n" + data + "\r\n";
    };
    const std::string mp = "multipart/form-data; boundary=" + b;
    // The expected texts are DumpForm's lines. "a=1&a=2" gives "a:2:12", one field whose two bytes
    // are both values joined. In "x%41+y%zz" the %41 becomes "A", the plus a blank, and the
    // invalid %zz stays as it is, which makes "xA y%zz" with 7 bytes. Where a parse stops, the
    // fields before that point are still listed.
    const Case cases[] = {
        {"one name twice joins its values", "application/x-www-form-urlencoded", "a=1&a=2", "a:2:12\n"},
        {"an empty name ends the body silently", "application/x-www-form-urlencoded", "a=1&=2&b=3", "a:1:1\n"},
        {"escapes and blanks", "application/x-www-form-urlencoded", "t=x%41+y%zz", "t:7:xA y%zz\n"},
        {"a trailing % ends the value", "application/x-www-form-urlencoded", "a=1&b=2%", "a:1:1\nb:1:2\n"},
        {"a name without = is an empty field", "application/x-www-form-urlencoded", "a&b=1", "a:0:\nb:1:1\n"},
        {"a 391-byte name stops the parse", "application/x-www-form-urlencoded", "a=1&" + longName + "=2&c=3",
         "a:1:1\n"},
        {"plain multipart fields", mp,
         part("name=\"x\"", "", "1") + part("name=\"y\"", "", "two") + "--" + b + "--\r\n", "x:1:1\ny:3:two\n"},
        {"a file part keeps the last part of a Windows name and takes its type from the extension", mp,
         part("name=\"f\"; filename=\"C:\\x\\report.pdf\"", "", "%PDF-1") + "--" + b + "--\r\n",
         "file:report.pdf|application/pdf|6|6\n"},
        {"an unknown extension is text/plain", mp,
         part("name=\"f\"; filename=\"notes.qqq\"", "", "abc") + "--" + b + "--\r\n",
         "file:notes.qqq|text/plain|3|3\n"},
        {"the part's own type wins", mp,
         part("name=\"f\"; filename=\"a.pdf\"", "image/png", "PNG") + "--" + b + "--\r\n",
         "file:a.pdf|image/png|3|3\n"},
        {"a 391-byte multipart name stops the parse, earlier fields stay", mp,
         part("name=\"a\"", "", "1") + part("name=\"" + longName + "\"", "", "2") + part("name=\"c\"", "", "3") + "--" +
             b + "--\r\n",
         "a:1:1\n"},
    };
    for (const Case& c : cases) {
        std::string reply = Post(port_, "/form", c.type, c.body);
        EXPECT_EQ(c.expected, BodyOf(reply)) << c.what;
        // DumpForm answers twice, so a second status line would mean that the repeated answer got
        // past the guard.
        EXPECT_EQ(1, CountOf(reply, "HTTP/1.1 ")) << c.what;
    }
    std::string q = BodyOf(Get(port_, "/form?x=1&x=2&bare&" + pairs70));
    EXPECT_NE(std::string::npos, q.find("q:x=1\nq:x=2\nq:bare=(none)\n"));
    // The adapter keeps 64 pairs. Two "x" and one "bare" take three places, which leaves 61 for k0
    // to k60; k61 and later are dropped without an error.
    EXPECT_EQ(64, CountOf(q, "q:"));
    EXPECT_NE(std::string::npos, q.find("q:k60=60\n"));
    EXPECT_EQ(std::string::npos, q.find("q:k61=61\n"));
}

TEST_F(WebRequestTest, BodiesPastThirtyTwoMebibytesAreRefused)
{
    const std::string tooLarge =
        "HTTP/1.1 413 Content Too Large\r\nContent-Type: application/json\r\nContent-Length: 40\r\n"
        "Cache-Control: no-cache, no-store, must-revalidate\r\n\r\n{\"ok\":false,\"error\":\"payload_too_large\"}";
    // The first length is one byte over 32 MiB. The second is 2^32 + 10, which would pass as 10 if
    // the length were cut to 32 bits.
    for (const char* length : {"33554433", "4294967306"}) {
        // Only three body bytes follow, so the refusal has to come from the declared length
        // without waiting for the rest.
        std::string reply = Exchange(port_, std::string("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                                        "application/x-www-form-urlencoded\r\nContent-Length: ") +
                                                length + "\r\n\r\na=1");
        EXPECT_EQ(tooLarge, reply) << length;
    }
    // With the two bytes of "a=" the body is exactly 33554432 bytes, the largest that is accepted,
    // and the value has 33554430.
    std::string exact = "a=" + std::string(33554432 - 2, 'v');
    std::string reply = Post(port_, "/form", "application/x-www-form-urlencoded", exact);
    EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK")) << reply.substr(0, 200);
    EXPECT_NE(std::string::npos, BodyOf(reply).find("a:33554430:vvv"));

    // 40 MiB chunked: refused at the cap, nothing kept.
    std::string chunk = std::string("100000\r\n") + "a=" + std::string(0x100000 - 2, 'w') + "\r\n";
    // The chunk size is hexadecimal: 100000 is 1 MiB. No length is declared, so the cap can be
    // noticed only while reading: 32 chunks fill it exactly and the 33rd goes over.
    std::string chunked = Exchange(port_,
                                   "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded"
                                   "\r\nTransfer-Encoding: chunked\r\n\r\n",
                                   chunk, 40);
    EXPECT_EQ(tooLarge, chunked.substr(0, tooLarge.size()));
    EXPECT_EQ(1, CountOf(chunked, "HTTP/1.1 "));
}

TEST_F(WebRequestTest, AssetsCarryTheStampAndAnswerConditionalRequests)
{
    const std::string stamp = kAssetStamp;
    const std::string etag = "ETag: \"" + stamp + "\"\r\n";
    // An address that carries the current stamp may be cached for a year, because changed assets
    // are asked for under another stamp.
    std::string cached = Get(port_, "/agent.css?v=" + stamp);
    EXPECT_EQ(0u, cached.find("HTTP/1.1 200 OK\r\nContent-Type: text/css; charset=utf-8\r\n"));
    EXPECT_NE(std::string::npos, cached.find("Cache-Control: public, max-age=31536000, immutable\r\n"));
    EXPECT_NE(std::string::npos, cached.find("X-Content-Type-Options: nosniff\r\n"));
    EXPECT_NE(std::string::npos, cached.find("\r\nDate: "));
    EXPECT_NE(std::string::npos, cached.find(etag));
    // With no stamp or a wrong one the browser may keep a copy but must ask again before using it.
    // The ETag sent along makes that question cheap.
    for (const char* path : {"/agent.css", "/agent.css?v=1"}) {
        std::string r = Get(port_, path);
        EXPECT_NE(std::string::npos, r.find("Cache-Control: no-cache\r\n")) << path;
        EXPECT_NE(std::string::npos, r.find(etag)) << path;
    }
    // A weak tag, a list with the right tag in second place, and the star each have to count as a
    // match.
    for (std::string match : {"W/\"" + stamp + "\"", "\"other\", \"" + stamp + "\"", std::string("*")}) {
        std::string r = Get(port_, "/agent.css", "If-None-Match: " + match + "\r\n");
        EXPECT_EQ(0u, r.find("HTTP/1.1 304 Not Modified\r\n")) << match;
        EXPECT_EQ("", BodyOf(r)) << match;
        EXPECT_NE(std::string::npos, r.find(etag)) << match;
    }
    // The tag matches here too, but a 304 is an answer to reads, so the POST gets the full file.
    std::string post = Exchange(port_, "POST /agent.css HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"" + stamp +
                                           "\"\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(0u, post.find("HTTP/1.1 200 OK"));
    EXPECT_FALSE(BodyOf(post).empty());
    EXPECT_EQ(0u, Get(port_, "/SCRIPT.JS").find("HTTP/1.1 200 OK\r\nContent-Type: text/javascript; charset=utf-8"));
    std::string font = Get(port_, "/webfonts/merriweather-latin-700-normal.woff");
    EXPECT_NE(std::string::npos, font.find("Content-Type: font/woff\r\n"));
    // "wOFF" is the signature at the start of a WOFF file, so the binary data arrives from its
    // first byte.
    EXPECT_EQ(0u, BodyOf(font).find("wOFF"));
    EXPECT_EQ(0u, Get(port_, "/webfonts/merriweather-latin-500-normal.woff").find("HTTP/1.1 404"));
}

// Page handlers run on the web server's threads, hence the atomic counter.
std::atomic<int> g_agentHandlerCalls{0};
void CountAgentHandlerCall(uint32_t, WebRequest*)
{
    ++g_agentHandlerCalls;
}

TEST_F(WebRequestTest, PortalPagesAndAgentOnlyIds)
{
    // This reply is the yardstick for the agent pages below: the portal must answer their ids
    // exactly as it answers an id that does not exist.
    std::string unknown = BodyOf(Get(port_, "/?oid=9999"));
    EXPECT_EQ("-Page Not Found-", unknown);
    std::vector<uint32_t> agentOnly;
    for (uint32_t id = 27; id <= 60; ++id)
        if (PageSurfaceOf(id) == kPageSurfaceAgent) agentOnly.push_back(id);
    EXPECT_EQ(32u, agentOnly.size());  // 27-44, 46-55, 57-60
    // Without a handler, an agent page would fail to appear for the wrong reason. The counting
    // handler makes any call that gets through visible.
    for (uint32_t id : agentOnly) SetPageHandler(id, CountAgentHandlerCall);
    for (uint32_t id : agentOnly) EXPECT_EQ(unknown, BodyOf(Get(port_, "/?oid=" + std::to_string(id)))) << id;
    EXPECT_EQ(0, g_agentHandlerCalls.load());

    // The same refusal without a web server: a portal context never reaches agent code.
    WebRequest request;
    request.context = {kSurfacePortal, nullptr, nullptr, nullptr};
    // Page 38 is one of the agent ids. The refusal returns 1 for a handled request and has status
    // 200, so it cannot be told from the status alone.
    EXPECT_EQ(1, DispatchPage(38, &request));
    EXPECT_EQ(200, request.status);
    EXPECT_EQ(0, g_agentHandlerCalls.load());
    // The handler table outlives this test, so the counting handler is taken out for those that
    // follow.
    for (uint32_t id : agentOnly) SetPageHandler(id, nullptr);

    std::string chat = Get(port_, "/?oid=19");
    EXPECT_EQ(0u, chat.find("HTTP/1.1 200 OK"));
    EXPECT_NE(std::string::npos, chat.find("hcw-panel"));
    for (const char* path : {"/agent/", "/?agent", "/agent/28"}) {
        std::string page = Get(port_, path);
        EXPECT_NE(std::string::npos, page.find("X-Frame-Options: SAMEORIGIN")) << path;
        EXPECT_NE(std::string::npos, page.find("Content-Security-Policy: object-src 'none'")) << path;
        EXPECT_NE(std::string::npos, page.find("name=\"pass\"")) << path;
        EXPECT_EQ(std::string::npos, page.find("##")) << path;
    }
    // With the slash in the address, a browser resolves relative links of the page below /agent/.
    std::string redirect = Get(port_, "/agent");
    EXPECT_EQ(0u, redirect.find("HTTP/1.1 301"));
    EXPECT_NE(std::string::npos, redirect.find("Location: /agent/\r\n"));
    EXPECT_EQ(0u, Get(port_, "/favicon.ico").find("HTTP/1.1 404"));
    EXPECT_EQ(0u, Get(port_, "/").find("HTTP/1.1 200 OK"));
}

TEST_F(WebRequestTest, CrossOriginPreflightGetsNoAllowOrigin)
{
    std::string r = Get(port_, "/?oid=19",
                        "Origin: https://elsewhere.example\r\nAccess-Control-Request-Method: POST\r\n", "OPTIONS");
    // An empty reply would also lack the header below, so this first makes sure that the server
    // answered at all. A browser that finds no allowed origin in the preflight answer does not
    // send the actual request.
    EXPECT_EQ(0u, r.find("HTTP/1.1 "));
    EXPECT_EQ(std::string::npos, r.find("Access-Control-Allow-Origin"));
}

std::mutex g_logLock;
std::vector<std::pair<int, std::string>> g_log;
int CollectLog(int level, const char* text)
{
    std::lock_guard<std::mutex> g(g_logLock);
    g_log.emplace_back(level, text);
    return 0;
}
int64_t g_now = 0;
int64_t TestClock()
{
    return g_now;
}

TEST(WebLogForwarding, TenLinesAMinuteThenTheCount)
{
    // The server is not started; forwarding needs only its log callback.
    WebServer server;
    server.SetLogCallback(CollectLog);
    SetWebLogClock(TestClock);
    // The value is a multiple of 60, so the clock stands at the very start of a minute.
    g_now = 600000000;  // a minute no other test used
    // This line takes up whatever earlier messages left in the limiter, such as a pending count.
    // The next minute then starts with a full allowance and an emptied log.
    ForwardWebLog(&server, "warm up");
    g_now += 60;
    g_log.clear();
    // Ten of the eleven lines are written and the last is merely counted. The line end of the
    // message is dropped and the prefix added.
    for (int i = 0; i < 11; ++i) ForwardWebLog(&server, "accept failed\n");
    ASSERT_EQ(10u, g_log.size());
    EXPECT_EQ("web server: accept failed", g_log[0].second);
    EXPECT_EQ(kLogWarn, g_log[0].first);
    g_now += 60;
    // The first message of the next minute brings out the pending count ahead of itself: 10 + 1 +
    // 1 makes 12 lines. The control byte in the text is written as a blank.
    ForwardWebLog(&server, "bad\x01request");
    ASSERT_EQ(12u, g_log.size());
    EXPECT_EQ("web server: 1 further message(s) were not written to this log (at most 10 per minute)",
              g_log[10].second);
    EXPECT_EQ("web server: bad request", g_log[11].second);
    SetWebLogClock(nullptr);
}

}  // namespace
