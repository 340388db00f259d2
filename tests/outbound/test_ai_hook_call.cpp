// test_ai_hook_call.cpp - provider request bodies and headers as the fake
// provider receives them, the reading of each kind of answer, and credentials
// that must keep a request from leaving.
#include <gtest/gtest.h>

#include <string>

#include "core/hv_sealing.h"
#include "core/hv_text_buffer.h"
#include "db/hv_row_types.h"
#include "outbound/hv_ai_hook_call.h"
#include "tests/support/hv_fake_http.h"

namespace {

// Sends hook rows through CallHookEndpoint to a fake HTTP server and checks both sides: the answer
// or message handed back, and the raw request the server recorded. Hook holds a row, with its key
// or header sealed by Sealed(), and CallHook() turns the buffers into strings. The server is
// shared by the whole suite and its list of requests keeps growing, so a test notes the count
// before a call and waits for one more before it reads the newest. A path "/r/name" is answered
// with whatever SetReply() stored under that name, so replies must be set before the calls.
std::string Sealed(const std::string& plain)
{
    TextBuffer t{};
    t.Assign(plain.data(), static_cast<int32_t>(plain.size()));
    EXPECT_EQ(0, SealSecret(&t));
    std::string out(t.CStr(), static_cast<size_t>(t.Length()));
    t.Release();
    return out;
}

// The row's strings belong to this object and are freed once, by the destructor. The elements of
// the arrays below are built in place, so no row is ever copied.
struct Hook {
    AIHookRow row{};
    Hook(int32_t hooktype, int32_t providertype, const std::string& endpoint, const std::string& model,
         const std::string& instructions, const std::string& sealedKey, const std::string& sealedHeader)
    {
        row.hooktype = hooktype;
        row.providertype = providertype;
        row.endpoint.AppendCStr(endpoint.c_str());
        row.model.Assign(model.data(), static_cast<int32_t>(model.size()));
        row.instructions.Assign(instructions.data(), static_cast<int32_t>(instructions.size()));
        row.apikey.AppendCStr(sealedKey.c_str());
        row.authheader.AppendCStr(sealedHeader.c_str());
    }
    ~Hook() { FreeAIHookRowStrings(&row); }
};

struct Call {
    int result;
    std::string answer, message;
};

// A result of 1 puts the text in answer, 0 puts the reason in message. Both are copied out before
// the buffers are released.
Call CallHook(const Hook& hook, const std::string& prompt)
{
    TextBuffer p{}, answer{}, message{};
    p.Assign(prompt.data(), static_cast<int32_t>(prompt.size()));
    Call c;
    c.result = CallHookEndpoint(&hook.row, &p, &answer, &message, 5000);
    c.answer.assign(answer.CStr(), static_cast<size_t>(answer.Length()));
    c.message.assign(message.CStr(), static_cast<size_t>(message.Length()));
    p.Release();
    answer.Release();
    message.Release();
    return c;
}

// One server for all tests, started once; replies set in one test are still there in the next.
class AiHookCallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server_ = new hvtest::FakeHttpServer;
        std::string error;
        ASSERT_TRUE(server_->Start("", "", false, "", &error)) << error;
    }
    static void TearDownTestSuite() { delete server_; }
    // The body of the last request (after the blank line) and its head.
    static void Last(std::string* head, std::string* body)
    {
        // There must be at least one recorded request, so callers wait for it first.
        std::string raw = server_->Requests().back();
        // The four bytes of the blank line go to the head, so that its last header line still ends
        // in a line break and can be searched for like the others.
        size_t cut = raw.find("\r\n\r\n");
        *head = raw.substr(0, cut + 4);
        *body = raw.substr(cut + 4);
    }
    static hvtest::FakeHttpServer* server_;
};
hvtest::FakeHttpServer* AiHookCallTest::server_ = nullptr;

TEST_F(AiHookCallTest, ProviderRequestsAndAnswers)
{
    server_->SetReply("claude", 200,
                      "{\"id\":\"m\",\"content\":[{\"type\":\"text\",\"text\":\"Hi \\\"there\\\"\\n\"}]}");
    server_->SetReply("chat", 200,
                      "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":\"Chat \\u00e9\"}}]}");
    server_->SetReply("plain", 200, "plain text answer");
    server_->SetReply("s204", 204, "");
    // This body has the right form for provider type 1, so its refusal can only come from the
    // status: 200 alone counts as success, and 204 is refused for plain hooks too.
    server_->SetReply("s201", 201, "{\"content\":[{\"text\":\"no\"}]}");
    server_->SetReply("e400", 400, "{\"type\":\"error\",\"error\":{\"type\":\"x\",\"message\":\"bad key\"}}");
    server_->SetReply("e500", 500, "oops");
    server_->SetReply("junk", 200, "{\"nothing\":1}");
    std::string key = Sealed("sk-123");
    // One of each kind that JSON treats differently: quote, backslash, line break, tab, a control
    // byte without a short escape, and a two-byte character.
    std::string prompt = "Say \"hi\"\\\n\t\x01 \xc3\xa9";
    std::string esc = "Say \\\"hi\\\"\\\\\\n\\t\\u0001 \xc3\xa9";
    // An empty body, headers or model means that this part of the request is not checked. The text
    // is compared with the answer when result is 1 and with the message when it is 0.
    struct Case {
        int providertype;
        std::string path, model, instructions, body, headers;
        int result;
        std::string text;
    } cases[] = {
        {1, "/r/claude", "", "Be \"brief\"",
         "{\"model\":\"claude-sonnet-5\",\"max_tokens\":1024,\"system\":\"Be \\\"brief\\\"\",\"messages\":[{\"role\":"
         "\"user\",\"content\":\"" +
             esc + "\"}]}",
         "x-api-key: sk-123\r\nanthropic-version: 2023-06-01\r\n", 1, "Hi \"there\"\n"},
        {2, "/r/chat", "", "Sys",
         "{\"model\":\"gpt-4o\",\"max_tokens\":1024,\"messages\":[{\"role\":\"system\",\"content\":\"Sys\"},{\"role\":"
         "\"user\",\"content\":\"" +
             esc + "\"}]}",
         "Authorization: Bearer sk-123\r\n", 1, "Chat \xc3\xa9"},
        {3, "/r/chat", "", "",
         "{\"model\":\"grok-2-latest\",\"max_tokens\":1024,\"messages\":[{\"role\":\"user\",\"content\":\"" + esc +
             "\"}]}",
         "Authorization: Bearer sk-123\r\n", 1, "Chat \xc3\xa9"},
        {7, "/r/chat", "", "",
         "{\"model\":\"\",\"max_tokens\":1024,\"messages\":[{\"role\":\"user\",\"content\":\"" + esc + "\"}]}",
         "Authorization: Bearer sk-123\r\n", 1, "Chat \xc3\xa9"},
        {1, "/r/claude", "m\"1", "", "", "", 1, "Hi \"there\"\n"},
        {1, "/r/s201", "", "", "", "", 0, "The AI provider answered with status 201."},
        {1, "/r/e400", "", "", "", "", 0, "The AI provider returned an error: bad key"},
        {2, "/r/e500", "", "", "", "", 0, "The AI provider answered with status 500."},
        {1, "/r/junk", "", "", "", "", 0, "The AI provider response could not be understood."},
        {1, "/r/chat", "", "", "", "", 0, "The AI provider response could not be understood."},
        {0, "/r/plain", "", "", prompt, "", 1, "plain text answer"},
        {0, "/r/s204", "", "", "", "", 0, "The hook endpoint answered with status 204."},
    };
    // The empty models show the defaults: types 1, 2 and 3 each have one, while type 7 sends an
    // empty name in the chat form. Type 1 puts the instructions in a field of their own, type 2 in
    // a first message, and empty instructions leave that out. Type 0 sends the bare prompt.
    for (const Case& c : cases) {
        Hook hook(1, c.providertype, server_->Url(c.path), c.model, c.instructions, c.providertype ? key : "", "");
        size_t before = server_->Requests().size();
        Call got = CallHook(hook, prompt);
        EXPECT_EQ(c.result, got.result) << c.path << " " << c.providertype << ": " << got.message;
        EXPECT_EQ(c.text, c.result ? got.answer : got.message) << c.path << " " << c.providertype;
        // Last() takes the newest request, which is the one of this case only after it has been
        // recorded.
        ASSERT_TRUE(server_->WaitForRequests(before + 1, 120000));
        std::string head, body;
        Last(&head, &body);
        if (!c.body.empty()) EXPECT_EQ(c.body, body) << c.providertype;
        // The line break in front and the Connection line behind pin the whole block: no header
        // may stand between or be missing.
        if (!c.headers.empty()) EXPECT_NE(std::string::npos, head.find("\r\n" + c.headers + "Connection: close\r\n"));
        // The quote in the model name must be escaped, or it would end the JSON string early.
        if (!c.model.empty()) EXPECT_EQ(0u, body.find("{\"model\":\"m\\\"1\",")) << body;
        EXPECT_NE(std::string::npos, head.find(c.providertype ? "Content-Type: application/json\r\n"
                                                              : "Content-Type: text/plain; charset=utf-8\r\n"));
    }
}

TEST_F(AiHookCallTest, PlainHookHeaderAndCredentialsThatDoNotOpen)
{
    std::string prompt = "question";
    // A plain hook seals a whole header line, name included, where a provider row seals only the
    // key.
    Hook good(1, 0, server_->Url("/r/plain"), "", "", "", Sealed("Authorization: Token abc"));
    server_->SetReply("plain", 200, "fine");
    size_t before = server_->Requests().size();
    EXPECT_EQ(1, CallHook(good, prompt).result);
    ASSERT_TRUE(server_->WaitForRequests(before + 1, 120000));
    EXPECT_NE(std::string::npos, server_->Requests().back().find("\r\nAuthorization: Token abc\r\nConnection: close"));

    // Nothing of these may leave: a key or header that does not open, one
    // that opens to a line break, a header line without a name.
    std::string notSealed = "NOTASEALEDVALUEATALLNOTASEALEDVALUE";
    // Two of the five do not open at all; the other three open but hold a text that may not go
    // into a header. A line break would start a header of the sender's choosing. All five end in
    // the same message, whichever the cause.
    Hook cases[] = {
        {1, 1, server_->Url("/r/claude"), "", "", notSealed, ""},
        {1, 2, server_->Url("/r/chat"), "", "", Sealed("sk\r\nX-Evil: 1"), ""},
        {1, 0, server_->Url("/r/plain"), "", "", "", notSealed},
        {1, 0, server_->Url("/r/plain"), "", "", "", Sealed("X-A: 1\r\nX-B: 2")},
        {1, 0, server_->Url("/r/plain"), "", "", "", Sealed("no colon here")},
    };
    before = server_->Requests().size();
    for (const Hook& hook : cases) {
        Call got = CallHook(hook, prompt);
        EXPECT_EQ(0, got.result);
        EXPECT_EQ(kHookCredentialsNotOpened, got.message);
    }
    // A request that did go would have been recorded by now.
    Hook marker(1, 0, server_->Url("/r/plain"), "", "", "", "");
    EXPECT_EQ(1, CallHook(marker, prompt).result);
    ASSERT_TRUE(server_->WaitForRequests(before + 1, 120000));
    // Five refused calls and one marker add exactly one request, so none of the five reached the
    // server.
    EXPECT_EQ(before + 1, server_->Requests().size());
}

TEST_F(AiHookCallTest, TransportFailuresAndMaxTokens)
{
    // None of these gets an answer: the scheme is refused, the server stays silent past the limit
    // of 800, or nothing accepts the connection.
    struct Case {
        std::string url, message;
    } cases[] = {
        {"ftp://x/", "The hook endpoint is not a valid http(s) url."},
        {server_->Url("/silent"), "The hook endpoint did not answer in time."},
        {"http://127.0.0.1:1/", "Could not connect to the hook endpoint."},
    };
    for (const Case& c : cases) {
        Hook hook(1, 0, c.url, "", "", "", "");
        TextBuffer p{}, answer{}, message{};
        p.AppendCStr("x");
        EXPECT_EQ(0, CallHookEndpoint(&hook.row, &p, &answer, &message, 800));
        EXPECT_STREQ(c.message.c_str(), message.CStr());
        p.Release();
        answer.Release();
        message.Release();
    }
    // Only the request is built here, so the host in the url is never contacted.
    Hook hook(1, 2, "http://x/", "", "", Sealed("k"), "");
    TextBuffer p{}, body{}, headers{}, message{};
    const char* type = nullptr;
    // 0 is success for this function, whereas CallHookEndpoint returns 1 for it.
    EXPECT_EQ(0, BuildProviderRequest(&hook.row, &p, &body, &type, &headers, 99, &message));
    // The comma pins the whole number, so 990 would not match. 99 takes the place of the 1024 seen
    // in the bodies above.
    EXPECT_NE(nullptr, strstr(body.CStr(), "\"max_tokens\":99,"));
    // The headers hold the opened key, so they are wiped and not merely released.
    WipeSecretText(&headers);
    body.Release();
    message.Release();
}

}  // namespace
