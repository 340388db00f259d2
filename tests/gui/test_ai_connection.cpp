// The AI connection editor, its requests and the product brief without a
// window: typed keys only ever stored sealed (the sealing can be made to
// fail), the request worker against the fake AI provider (headers per
// provider, delays, redirects, silence, long answers, cancel, TLS), the
// knowledge sources reader over real folders, the brief's cut and the
// register's status line over an SQLite file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/hv_sealing.h"
#include "guisource/panelcore/hv_ai_request.h"
#include "guisource/panelcore/hv_knowledge_compile.h"
#include "guisource/panelcore/hv_panel_model.h"
#include "outbound/hv_ai_hook_call.h"
#include "tests/support/hv_fake_http.h"
#include "tests/support/hv_loopback_address.h"
#include "tests/support/hv_test_ca.h"

// The sealing can be made to fail for one test.
static int g_sealFails = 0;
// The names are the linker's view of SealSecret(TextBuffer*) in the C++ ABI's mangled form, with
// the prefixes that ld's --wrap option uses: calls from other object files land in __wrap_, and
// __real_ reaches the real function. Both declarations must keep the exact mangled text, so a
// changed name or parameter type of SealSecret has to be repeated here and in the link options.
extern "C" int __real__Z10SealSecretP10TextBuffer(TextBuffer* buffer);
extern "C" int __wrap__Z10SealSecretP10TextBuffer(TextBuffer* buffer)
{
    // Any non-zero result counts as failure. The real function is not called at all then, so the
    // buffer still holds the plain text when the caller gets the 1 back.
    return g_sealFails ? 1 : __real__Z10SealSecretP10TextBuffer(buffer);
}

namespace {

// The key nearly everything here is sealed and opened with. SetUp installs it, so sealed values
// made in a test body open again in the model.
const unsigned char kKeyA[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// The language fills the remaining 31 bytes with zero. All that matters is that it differs from
// kKeyA, so text sealed under it does not open under the fixture's key.
const unsigned char kKeyB[32] = {9};

// Seals in a local buffer, because SealSecret replaces the text in place. It goes through the
// wrapper above, so it fails too while g_sealFails is set.
std::string Sealed(const std::string& plain)
{
    TextBuffer t{};
    t.Assign(plain.data(), (int32_t)plain.size());
    EXPECT_EQ(SealSecret(&t), 0);
    std::string out(t.CStr(), (size_t)t.Length());
    t.Release();
    return out;
}

// Works on a copy, since opening replaces the buffer's content and the callers still compare the
// sealed row afterwards. A failure comes back as a marker text, which makes the comparison in the
// test fail readably instead of matching an empty string.
std::string Opened(const TextBuffer& sealed)
{
    TextBuffer t{};
    t.Assign(sealed.CStr(), sealed.Length());
    std::string out = OpenSealedSecret(&t) == 0 ? std::string(t.CStr(), (size_t)t.Length()) : "(did not open)";
    // The copy may hold the opened secret by now, so it is wiped rather than just released.
    WipeSecretText(&t);
    return out;
}

void Set(TextBuffer* t, const std::string& v)
{
    t->Assign(v.data(), (int32_t)v.size());
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Looks at the whole range and not just up to the first zero, so the tail of a key left behind a
// cleared first byte is noticed as well.
bool AllZero(const char* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// A temporary folder removed with its content.
struct TempFolder {
    std::string path;
    TempFolder()
    {
        char dir[] = "/tmp/hvai66.XXXXXX";
        if (mkdtemp(dir)) path = dir;
    }
    ~TempFolder()
    {
        // The quotes keep the path one shell word. The double negation on the next line uses up
        // the result of system, which a plain cast to void does not do for every compiler.
        std::string command = "rm -rf '" + path + "'";  // test folder only
        (void)!system(command.c_str());
    }
};

class AiEditor : public ::testing::Test {
protected:
    // The key is process-wide, so each test installs it afresh, before the model is set up.
    void SetUp() override
    {
        SetSealKey(kKeyA);
        m.Init();
    }
    // Runs even when an ASSERT ended the test early, so a test that stopped with the sealing
    // switched off or another key installed does not affect the next one.
    void TearDown() override
    {
        m.Release();
        ResetSealKeyToDefault();
        g_sealFails = 0;
    }
    // Puts a row straight into the model's copy, past the editor and its checks. That is how tests
    // get states the editor would not store, such as provider 7. The list owns the row; the
    // pointer is for the test to change and compare.
    AIHookRowNode* AddHook(uint32_t id, int32_t provider)
    {
        AIHookRowNode* h = AppendAIHookRow(&m.copy.lists.aiHookList);
        h->hookid = id;
        h->hooktype = 1;
        h->providertype = provider;
        Set(&h->name, "Hook " + std::to_string(id));
        return h;
    }
    PanelModel m;
};

TEST_F(AiEditor, NewConnectionDefaultsAndKeysStoredSealed)
{
    AddHook(5, 2);
    // A null row means a new connection. One row already exists, so the values below are the
    // editor's defaults and not a copy of that row.
    m.LoadAIHookIntoEditor(nullptr);
    const AIHookRow& r = m.aiEditor.editedRow;
    EXPECT_TRUE(m.aiEditor.isNew);
    EXPECT_EQ(r.hookid, (uint32_t)HV_PANEL_FIRST_TEMP_ID);
    EXPECT_EQ(r.displayorder, 1);
    EXPECT_EQ(r.hooktype, 1);
    EXPECT_EQ(r.providertype, 1);
    // A time in seconds from November 2023, which is enough to show that the clock was read and
    // the field not left at zero.
    EXPECT_GT(r.adddate, 1700000000);
    EXPECT_TRUE(AiBriefAvailable(&m.aiEditor));

    // 752 bytes are stored sealed in lower case and open to the typed key; 753 are refused.
    const std::string key752(752, 'k');
    // The field has to hold 753 characters and the terminator. If it were smaller, snprintf would
    // cut the text to an acceptable length and the refusal would not be reached.
    snprintf(m.aiEditor.apiKeyText, sizeof m.aiEditor.apiKeyText, "%s", (key752 + "x").c_str());
    EXPECT_EQ(m.StoreAIHookFromEditor(), 0);
    EXPECT_STREQ(m.aiMessage, "The API key is too long to store - the limit is 752 characters.");
    // A refused store adds no half-filled row: the one from AddHook is still alone.
    EXPECT_EQ(RowListCount(&m.copy.lists.aiHookList), 1);
    snprintf(m.aiEditor.apiKeyText, sizeof m.aiEditor.apiKeyText, "%s", key752.c_str());
    snprintf(m.aiEditor.nameText, sizeof m.aiEditor.nameText, "Claude");
    ASSERT_EQ(m.StoreAIHookFromEditor(), 1) << m.aiMessage;
    // The typed key is gone from the whole field once its sealed form is in the row.
    EXPECT_TRUE(AllZero(m.aiEditor.apiKeyText, sizeof m.aiEditor.apiKeyText));
    AIHookRowNode* stored = m.copy.lists.aiHookList.last;
    ASSERT_EQ(RowListCount(&m.copy.lists.aiHookList), 2);
    const std::string sealed(stored->apikey.CStr(), (size_t)stored->apikey.Length());
    EXPECT_EQ(sealed.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
    // The key is 752 times the same letter, so a short run of it in the stored text would already
    // give away that plain text got through.
    EXPECT_EQ(sealed.find("kkkk"), std::string::npos);
    EXPECT_EQ(Opened(stored->apikey), key752);

    // Update without typing keeps the sealed key byte for byte; Cancel wipes a typed key.
    m.LoadAIHookIntoEditor(stored);
    // The stored key is not shown: the field stays empty, and an empty field on store means "keep
    // what is there". Filling the field on load would seal the key again and change the stored
    // bytes.
    EXPECT_FALSE(m.aiEditor.isNew);
    EXPECT_TRUE(AllZero(m.aiEditor.apiKeyText, sizeof m.aiEditor.apiKeyText));
    ASSERT_EQ(m.StoreAIHookFromEditor(), 1);
    EXPECT_EQ(std::string(stored->apikey.CStr(), (size_t)stored->apikey.Length()), sealed);
    m.LoadAIHookIntoEditor(stored);
    snprintf(m.aiEditor.apiKeyText, sizeof m.aiEditor.apiKeyText, "typed");
    m.CancelAiConnectionEditor();
    EXPECT_TRUE(AllZero(m.aiEditor.apiKeyText, sizeof m.aiEditor.apiKeyText));
    // The brief belongs to an open editor, so after Cancel it is no longer on offer.
    EXPECT_FALSE(AiBriefAvailable(&m.aiEditor));
}

TEST_F(AiEditor, SealFailureStoresAndSendsNothing)
{
    AIHookRowNode* h = AddHook(7, 1);
    // Starts with an empty stored key, so the length check after the refused store would show
    // anything that had been written, sealed or plain.
    Set(&h->apikey, "");
    m.LoadAIHookIntoEditor(h);
    snprintf(m.aiEditor.apiKeyText, sizeof m.aiEditor.apiKeyText, "sk-plain-secret");
    g_sealFails = 1;
    EXPECT_EQ(m.StoreAIHookFromEditor(), 0);
    EXPECT_STREQ(m.aiMessage, "The API key could not be sealed - nothing was stored.");
    EXPECT_EQ(h->apikey.Length(), 0);
    // The field is wiped on the failure path too, so the user has to type the key again. This is
    // why the test types it a second time below.
    EXPECT_TRUE(AllZero(m.aiEditor.apiKeyText, sizeof m.aiEditor.apiKeyText));
    // The test refuses the same way before anything is built.
    snprintf(m.aiEditor.apiKeyText, sizeof m.aiEditor.apiKeyText, "sk-plain-secret");
    // A well-formed address, so that the refusal comes from the sealing and not from the URL
    // check. Nothing has to listen there, since no request is created.
    snprintf(m.aiEditor.endpointText, sizeof m.aiEditor.endpointText, "http://127.0.0.1:9/x");
    char message[256] = "";
    TextBuffer material{};
    material.AppendCStr("hi");
    // A null result means refused, with the reason in message. The current request must stay empty
    // as well, or the next test of a connection would be blocked by one that never ran.
    EXPECT_EQ(m.PrepareAiRequest(2, "", &material, 16, message, sizeof message), nullptr);
    EXPECT_STREQ(message, "The API key could not be sealed - nothing was sent.");
    EXPECT_EQ(CurrentAiRequest(), nullptr);
    material.Release();
}

TEST_F(AiEditor, ProviderOutsideTheListAndBriefLimits)
{
    AIHookRowNode* h = AddHook(9, 7);
    Set(&h->instructions, std::string(9000, 'i'));
    m.LoadAIHookIntoEditor(h);
    // A provider number the list does not offer falls back to 0, the raw passthrough. Storing then
    // writes that 0 into the row, as checked below.
    EXPECT_EQ(m.aiEditor.providerType, 0);
    // The cut happens on loading: 9,000 bytes become 8,192. Because Store writes the field back,
    // the row loses the last 808 bytes even if nobody edited the text.
    EXPECT_EQ(strlen(m.aiEditor.instructionsText), 8192u);

    // 2,049 characters outside the BMP are 4,098 units: refused.
    std::string astral;
    // Each of these characters takes 4 bytes in UTF-8 and a surrogate pair, so 2 units, in UTF-16.
    // The limit counts units: 2,049 x 2 = 4,098 is over 4,096, although it is far fewer
    // characters.
    for (int i = 0; i < 2049; i++) astral += "\xF0\x9F\x98\x80";
    // Copies 8,196 bytes without a terminator and so relies on the rest of the freshly loaded
    // buffer being zero.
    memcpy(m.aiEditor.brief.data, astral.data(), astral.size());
    EXPECT_EQ(m.RecountBrief(), 4098);
    EXPECT_EQ(m.StoreAIHookFromEditor(), 0);
    EXPECT_STREQ(m.aiMessage, "The product brief is longer than 4096 characters - shorten it.");
    // Ends the text one whole character earlier, at 8,192 bytes. Exactly 4,096 units is still
    // allowed.
    m.aiEditor.brief.data[astral.size() - 4] = 0;  // 2,048 of them: 4,096 units
    ASSERT_EQ(m.StoreAIHookFromEditor(), 1) << m.aiMessage;
    EXPECT_EQ(h->providertype, 0);
    EXPECT_EQ(h->instructions.Length(), 8192);
    // The row's length is in bytes while the limit is in units: 8,192 bytes are stored for 4,096
    // units.
    EXPECT_EQ(h->productbrief.Length(), (int32_t)astral.size() - 4);

    // The brief dialog: Cancel puts the text back, Done keeps it.
    m.LoadAIHookIntoEditor(h);
    m.OpenBriefEditor();
    const std::string before = m.aiEditor.brief.CStr();
    // Seven bytes include the terminator, so the longer text behind it is hidden but still in the
    // buffer. Cancel has to restore the text from before OpenBriefEditor and not just the bytes
    // that were overwritten.
    memcpy(m.aiEditor.brief.data, "edited", 7);
    m.CloseBriefEditor(1);
    EXPECT_EQ(std::string(m.aiEditor.brief.CStr()), before);
    m.OpenBriefEditor();
    // Clears the whole buffer first, because the following copy brings no terminator of its own.
    memset(m.aiEditor.brief.data, 0, HV_AI_BRIEF_BUFFER);
    memcpy(m.aiEditor.brief.data, "edited", 6);
    m.CloseBriefEditor(0);
    EXPECT_STREQ(m.aiEditor.brief.CStr(), "edited");
    // Closing with Done also recounts the length, which the edit above did not touch.
    EXPECT_EQ(m.aiEditor.briefLength, 6);
}

TEST_F(AiEditor, UseThisBriefCutsAtTheLimit)
{
    m.LoadAIHookIntoEditor(nullptr);
    std::string lines;
    while (lines.size() < 5000) lines += std::string(79, 'a') + "\n";
    // 62 lines of 80 bytes and half of another one, so the end of the text is not at a line break.
    lines.resize(5000);
    std::string noBreaks;
    // Letters and 2-unit characters alternate, so three units make a pair. 1,365 pairs are 4,095
    // units and one more letter gives 4,096, which lets the cut without line breaks use the limit
    // exactly and split no surrogate pair.
    for (int i = 0; i < 5000; i++) noBreaks += i % 2 ? "\xF0\x9F\x98\x80" : "b";  // 7,500 units
    // With line breaks the cut falls back to the last whole line: 4,096 / 80 gives 51 lines, 4,080
    // bytes, and without the final break 4,079. A keptUnits of 0 marks a reply that fits and is
    // taken over unchanged, and a keptBytes of 0 leaves the byte length unchecked.
    struct Case {
        const char* name;
        std::string reply;
        size_t keptBytes;
        int keptUnits;
    } cases[] = {
        {"80-character lines", lines, 4080 - 1, 4079},
        {"no line breaks", noBreaks, 0, 4096},
        {"short", "== WHAT WE SUPPORT ==\n- x\n", 26, 0},
    };
    for (const Case& c : cases) {
        m.LoadAIHookIntoEditor(nullptr);
        Set(&m.knowledge.compiledBrief, c.reply);
        // Puts the model in the state a finished compilation leaves: a reply is waiting to be
        // taken over. ApplyCompiledBrief uses it up and goes back to 0.
        m.knowledge.compileState = 2;
        m.ApplyCompiledBrief();
        EXPECT_EQ(m.knowledge.compileState, 0) << c.name;
        if (c.keptUnits == 0) {
            EXPECT_STREQ(m.aiEditor.brief.CStr(), c.reply.c_str()) << c.name;
            EXPECT_EQ(m.knowledge.briefStatus[0], 0) << c.name;
            continue;
        }
        EXPECT_EQ(m.aiEditor.briefLength, c.keptUnits) << c.name;
        // Bytes and units are equal in the case checked here, because its text is ASCII.
        if (c.keptBytes) {
            EXPECT_EQ(strlen(m.aiEditor.brief.CStr()), c.keptBytes) << c.name;
        }
        EXPECT_EQ(m.knowledge.briefStatusIsWarning, 1) << c.name;
        const std::string expect = "The compiled brief was longer than 4096 characters - the first " +
                                   std::to_string(c.keptUnits) + " characters were kept; shorten or re-run.";
        EXPECT_EQ(std::string(m.knowledge.briefStatus), expect) << c.name;
    }
}

// ---- the requests against the fake AI provider ----

class AiRequests : public AiEditor {
protected:
    static void SetUpTestSuite()
    {
        // One server serves all tests of a suite. GoogleTest calls this again for the suite
        // derived from this class, which is why the teardown also resets the pointer.
        server_ = new hvtest::FakeHttpServer;
        std::string error;
        ASSERT_TRUE(server_->Start("", "", false, "", &error)) << error;
        // A reply name is reached under /r/ and that name. The shapes differ by provider: a
        // content array for provider 1, choices with a message for 2 and 3, and bare text for the
        // raw passthrough.
        server_->SetReply("claude", 200, "{\"content\":[{\"type\":\"text\",\"text\":\"OK\"}]}");
        server_->SetReply("openai", 200, "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":\"OK\"}}]}");
        server_->SetReply("raw", 200, "OK");
        server_->SetReply("blank", 200, "{\"content\":[{\"text\":\"  \\n\\n \"}]}");
        std::string reason = "The AI provider returned an error: ";
        std::string detail = std::string(144, 'e') + "\xC3\xA9" + std::string(4, 'f');  // the cut falls in "é"
        server_->SetReply("error500", 500, "{\"error\":{\"message\":\"" + detail + "\"}}");
        // The padding comes after the content, so cutting the answer breaks the JSON's end but
        // leaves the text in the kept part.
        std::string pad(300000, 'p');
        server_->SetReply("bigjson", 200, "{\"content\":[{\"text\":\"OK\"}],\"pad\":\"" + pad + "\"}");
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        AiEditor::SetUp();
        // The register's status line shows a local time, so the zone is fixed. The C library takes
        // the changed variable over with tzset.
        setenv("TZ", "UTC", 1);
        tzset();
        // The server outlives the single test and keeps its list of requests, so each test
        // remembers where its own begin.
        seen_ = server_->Requests().size();
    }
    // A connection in the editor with a typed key.
    void Edit(int provider, const std::string& path, const char* key = "sk-test-1")
    {
        // Starts from a new connection each time, so nothing of an earlier case stays in the
        // fields. Nothing is stored in the model's copy either: the request is built from the
        // editor.
        m.LoadAIHookIntoEditor(nullptr);
        m.aiEditor.providerType = provider;
        snprintf(m.aiEditor.endpointText, sizeof m.aiEditor.endpointText, "%s", server_->Url(path).c_str());
        snprintf(m.aiEditor.apiKeyText, sizeof m.aiEditor.apiKeyText, "%s", key);
        snprintf(m.aiEditor.nameText, sizeof m.aiEditor.nameText, "Test hook");
    }
    // Frames of the poll until the request is gone.
    std::string RunTest()
    {
        // A refusal leaves no current request. The loop is then skipped and the returned message
        // is the reason for the refusal.
        m.StartHookTest();
        // Gives up after roughly 30 seconds, so a worker that hangs fails the check below instead
        // of blocking the whole run.
        for (int i = 0; i < 3000 && CurrentAiRequest(); i++) {
            // The worker does not touch the panel's message. The poll notices that it has
            // finished, reads the result into aiMessage and clears the current request, as a frame
            // of the window would.
            m.PollAiRequest();
            if (CurrentAiRequest()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(CurrentAiRequest(), nullptr);
        return m.aiMessage;
    }
    std::vector<std::string> NewRequests()
    {
        // Requests returns a list by value here, so the slice stays valid while the server goes on
        // recording.
        std::vector<std::string> all = server_->Requests();
        return std::vector<std::string>(all.begin() + (long)seen_, all.end());
    }
    static hvtest::FakeHttpServer* server_;
    size_t seen_ = 0;
};
hvtest::FakeHttpServer* AiRequests::server_ = nullptr;

TEST_F(AiRequests, ProvidersGetTheirHeadersAndSixteenTokens)
{
    struct Case {
        int provider;
        const char* path;
        std::vector<std::string> lines;
    } cases[] = {
        {1, "/r/claude", {"x-api-key: sk-test-1\r\n", "anthropic-version: 2023-06-01\r\n"}},
        {2, "/r/openai", {"Authorization: Bearer sk-test-1\r\n"}},
        {3, "/r/openai", {"Authorization: Bearer sk-test-1\r\n"}},
    };
    for (const Case& c : cases) {
        // Moves the mark for each case, so that exactly one request is expected and not the sum of
        // the cases before.
        seen_ = server_->Requests().size();
        Edit(c.provider, c.path);
        const std::string message = RunTest();
        EXPECT_EQ(message.find("Connection OK - the provider answered in "), 0u) << message;
        EXPECT_EQ(m.aiMessageOk, 1);
        std::vector<std::string> got = NewRequests();
        ASSERT_EQ(got.size(), 1u) << c.provider;
        for (const std::string& line : c.lines) EXPECT_NE(got[0].find(line), std::string::npos) << line;
        EXPECT_NE(got[0].find("\"max_tokens\":16"), std::string::npos) << got[0];
        EXPECT_NE(got[0].find("Reply with the single word OK."), std::string::npos);
        EXPECT_NE(got[0].find("User-Agent: Helvane-GUI/1.0\r\n"), std::string::npos);
        // libcurl can announce a POST body with "Expect: 100-continue" and wait for the server's
        // go-ahead. A server that ignores it would add a delay to each request.
        EXPECT_EQ(got[0].find("Expect:"), std::string::npos);
        EXPECT_TRUE(AllZero(m.aiEditor.apiKeyText, 0));
    }
    // A delayed answer reports at least the delay.
    Edit(1, "/slow/850/claude");
    const std::string message = RunTest();
    unsigned long long ms = 0;
    ASSERT_EQ(sscanf(message.c_str(), "Connection OK - the provider answered in %llu ms.", &ms), 1) << message;
    // The measured time has to span the wait for the answer: a clock started or stopped around the
    // connect alone would stay far below 850.
    EXPECT_GE(ms, 850u);
}

TEST_F(AiRequests, RawPassthroughSendsTheStoredHeaderLineAndKeepsIt)
{
    AIHookRowNode* h = AddHook(11, 0);
    Set(&h->authheader, Sealed("X-Hook-Token: abc 123"));
    Set(&h->endpoint, server_->Url("/r/raw"));
    // Taken before the editor and the request see the row, so the last check can tell "kept" from
    // "opened and sealed again".
    const std::string sealedHeader(h->authheader.CStr(), (size_t)h->authheader.Length());
    m.LoadAIHookIntoEditor(h);
    EXPECT_EQ(RunTest().find("Connection OK - the provider answered in "), 0u) << m.aiMessage;
    std::vector<std::string> got = NewRequests();
    ASSERT_EQ(got.size(), 1u);
    // The leading line break proves that the stored text stands as a header line of its own and
    // not as part of another value.
    EXPECT_NE(got[0].find("\r\nX-Hook-Token: abc 123\r\n"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    // The test question is 30 bytes long. Without a provider there is no JSON around it, so the
    // body ends with the plain words.
    EXPECT_EQ(got[0].substr(got[0].size() - 30), "Reply with the single word OK.");
    ASSERT_EQ(m.StoreAIHookFromEditor(), 1);
    EXPECT_EQ(std::string(h->authheader.CStr(), (size_t)h->authheader.Length()), sealedHeader);
}

TEST_F(AiRequests, CredentialsThatDoNotOpenAreNeverSent)
{
    AIHookRowNode* h = AddHook(12, 2);
    Set(&h->endpoint, server_->Url("/r/openai"));
    struct Case {
        const char* name;
        int provider;
        std::string apikey, authheader;
    } cases[] = {
        {"key under another key", 2, "", ""},
        {"header under another key", 0, "", ""},
        {"header with CR LF", 0, "", Sealed("X-A: 1\r\nX-B: 2")},
    };
    // The key is switched just for sealing and set back before the cases run, so the model meets
    // text that is properly sealed but not with its own key.
    SetSealKey(kKeyB);
    cases[0].apikey = Sealed("sk-other");
    cases[1].authheader = Sealed("X-A: 1");
    SetSealKey(kKeyA);
    for (const Case& c : cases) {
        // One row serves all cases, so provider, key and header are all replaced each time;
        // otherwise the credentials of the previous case would still count.
        h->providertype = c.provider;
        Set(&h->apikey, c.apikey);
        Set(&h->authheader, c.authheader);
        m.LoadAIHookIntoEditor(h);
        EXPECT_EQ(RunTest(), std::string(kHookCredentialsNotOpened)) << c.name;
        EXPECT_EQ(m.aiMessageOk, 0);
    }
    // Checked once after the loop, which covers the three cases together: not even a request
    // without credentials went out.
    EXPECT_TRUE(NewRequests().empty());
}

TEST_F(AiRequests, FailuresAreWordedAndBadUrlsSendNothing)
{
    // Shortens the wait for an answer to two seconds, so the silent case ends quickly.
    m.aiTestReceiveLimitMs = 2000;
    // The expected text is compared as a prefix, because curl's own wording follows in the refused
    // case. The redirect expects exactly one request: following it would produce a second one and
    // could carry the key to another host. The wording also depends on the provider, as the status
    // lines name the hook endpoint for the raw passthrough and the AI provider otherwise.
    struct Case {
        const char* name;
        int provider;
        std::string url;  // a path on the fake, or a whole URL
        std::string expect;
        size_t requests;
    } cases[] = {
        {"ftp", 2, "ftp://h/x", "The hook endpoint is not a valid http(s) url.", 0},
        {"blank", 2, "http://h/a b", "The hook endpoint is not a valid http(s) url.", 0},
        {"redirect", 2, "/redirect", "The AI provider answered with status 302. (HTTP 302)", 1},
        {"silent", 2, "/silent", "The hook endpoint did not answer in time.", 0},
        {"refused", 2, "http://127.0.0.1:1/x", "Could not connect to the hook endpoint (curl error 7: ", 0},
        {"raw 404", 0, "/r/none", "The hook endpoint answered with status 404. (HTTP 404)", 1},
    };
    server_->SetReply("none", 404, "no");
    for (const Case& c : cases) {
        seen_ = server_->Requests().size();
        Edit(c.provider, c.url[0] == '/' ? c.url : "/");
        // Edit can only build addresses on the fake server, so a whole URL is written over the
        // field afterwards.
        if (c.url[0] != '/') snprintf(m.aiEditor.endpointText, sizeof m.aiEditor.endpointText, "%s", c.url.c_str());
        const std::string message = RunTest();
        EXPECT_EQ(message.substr(0, c.expect.size()), c.expect) << c.name << ": " << message;
        EXPECT_EQ(m.aiMessageOk, 0);
        EXPECT_EQ(NewRequests().size(), c.requests) << c.name;
    }

    // A 185-byte reason with status 500 fits 191 bytes with its suffix, never inside "é".
    Edit(2, "/r/error500");
    const std::string message = RunTest();
    // The suffix takes 11 of the 191 bytes and leaves 180 for the reason. 35 + 144 = 179 bytes
    // come before "é", whose two bytes would end at 181, so it is dropped whole and the message
    // has 190 bytes.
    EXPECT_LE(message.size(), 191u);
    EXPECT_EQ(message.substr(message.size() - 11), " (HTTP 500)");
    EXPECT_EQ(message.substr(0, 35), "The AI provider returned an error: ");
    EXPECT_EQ(message.size(), 35u + 144u + 11u) << message;
}

TEST_F(AiRequests, LongAnswersAreCutAndStillParsed)
{
    Edit(1, "/r/bigjson");
    char message[256] = "";
    TextBuffer material{};
    material.AppendCStr("x");
    // Goes around StartHookTest and the poll, because the checks need the request object in the
    // state between the end of the transfer and the reading of its answer.
    AiTestRequest* r = m.PrepareAiRequest(2, "", &material, 16, message, sizeof message);
    // Released before the worker starts, so the request must have taken what it needs from the
    // material while it was prepared.
    material.Release();
    ASSERT_NE(r, nullptr) << message;
    StartAiRequestWorker(r);
    ASSERT_EQ(WaitAiRequestThread(r, 120000), 1);
    // Reaching the answer limit counts as a completed transfer and not as a write error, even
    // though the rest of the body was not kept.
    EXPECT_EQ(r->transferComplete, 1) << r->errorText.CStr();
    EXPECT_EQ(r->answer.Length(), HV_AI_ANSWER_LIMIT);
    // The header lines carried the opened key, so they must be empty once the worker has ended.
    EXPECT_EQ(r->headerLines.Length(), 0);
    TextBuffer text{};
    // Turns the raw answer into the provider's text in place: before this call answer holds the
    // cut JSON, after it just "OK".
    EXPECT_EQ(ReadAiRequestResult(r, &text), 1) << text.CStr();
    EXPECT_STREQ(r->answer.CStr(), "OK");
    text.Release();
    // This request was never made the current one, so no poll will free it.
    FreeAiRequest(r);
}

TEST_F(AiRequests, OneRequestAtATimeAndCancelEndsItAtOnce)
{
    // Cancelled before the connection opens.
    Edit(2, "/hold");
    m.StartHookTest();
    // The model's current-request slot owns it. The pointer is valid until the poll that finds the
    // worker finished.
    AiTestRequest* first = CurrentAiRequest();
    ASSERT_NE(first, nullptr) << m.aiMessage;
    // A second test while one runs is refused and leaves the first alone.
    char message[256] = "";
    TextBuffer material{};
    material.AppendCStr("x");
    EXPECT_EQ(m.PrepareAiRequest(2, "", &material, 16, message, sizeof message), nullptr);
    EXPECT_STREQ(message, HV_AI_STILL_FINISHING);
    // The same refusal as above, but through the button's path, where it ends up in the panel's
    // message.
    m.StartHookTest();
    EXPECT_STREQ(m.aiMessage, HV_AI_STILL_FINISHING);
    EXPECT_EQ(CurrentAiRequest(), first);

    // Mid-read: the request is on the fake, which holds the answer back.
    ASSERT_TRUE(server_->WaitForRequests(seen_ + 1, 120000));
    // The clock starts once the server has the request, so what is measured is the end of a
    // transfer that is waiting for its answer.
    const uint64_t before = AiTickMs();
    CancelAiRequestTransfer(first);
    // Waits for the worker before errorText is read, since the worker writes it. The request
    // itself is still there: the poll below frees it, and first must not be used after that.
    ASSERT_EQ(WaitAiRequestThread(first, 120000), 1);
    const uint64_t took = AiTickMs() - before;
    EXPECT_STREQ(first->errorText.CStr(), "Cancelled.");
    m.PollAiRequest();
    EXPECT_STREQ(m.aiMessage, "Cancelled.");
    EXPECT_EQ(CurrentAiRequest(), nullptr);
    // The time goes into the test report without a limit of its own; only the long wait above
    // bounds it.
    RecordProperty("cancel_ms", (int)took);

    // Before the worker even connects.
    AiTestRequest* r = m.PrepareAiRequest(2, "", &material, 16, message, sizeof message);
    ASSERT_NE(r, nullptr);
    // Cancels before the thread exists. The worker has to find the mark already set, so starting
    // it must not reset the mark.
    CancelAiRequestTransfer(r);
    // Hands the request to the slot the poll looks at. PrepareAiRequest alone does not do that.
    SetCurrentAiRequest(r);
    StartAiRequestWorker(r);
    ASSERT_EQ(WaitAiRequestThread(r, 120000), 1);
    // A finished request not yet joined still blocks the next one.
    EXPECT_EQ(m.PrepareAiRequest(2, "", &material, 16, message, sizeof message), nullptr);
    // Joining happens here, which frees the slot for the next request.
    m.PollAiRequest();
    EXPECT_STREQ(m.aiMessage, "Cancelled.");
    EXPECT_EQ(CurrentAiRequest(), nullptr);
    material.Release();
    // Closing the editor while a test runs shows nothing afterwards.
    Edit(2, "/slow/300/openai");
    m.StartHookTest();
    // Closing cancels and returns without waiting, so the request may stay current for some more
    // frames. The polls still have to run to clean it up, but its "Cancelled." must not appear in
    // a panel that was already closed.
    m.CancelAiConnectionEditor();
    for (int i = 0; i < 1000 && CurrentAiRequest(); i++) {
        m.PollAiRequest();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_STREQ(m.aiMessage, "");
}

TEST_F(AiRequests, HttpsChecksTheHostAndPlainHttpConnects)
{
    TempFolder folder;
    hvtest::TestCa ca;
    std::string error;
    ASSERT_TRUE(ca.Create(folder.path, &error)) << error;
    // Makes the worker trust the test's own certificate authority; without it both servers below
    // would fail on the chain.
    setenv("HELVN_MAIL_CAFILE", ca.CaFile().c_str(), 1);
    const std::string address = hvtest::PickLoopbackAddress({});
    hvtest::TestCertificate right, other;
    // The certificate names the very address the server listens on, as an IP entry, since the URL
    // contains no host name.
    ASSERT_TRUE(ca.Issue("right", "IP:" + address, false, &right, &error)) << error;
    ASSERT_TRUE(ca.Issue("other", "DNS:other.example.test", false, &other, &error)) << error;
    {
        // The block ends this server before the second one starts on the same address.
        hvtest::FakeHttpServer s;
        ASSERT_TRUE(s.Start(right.certFile, right.keyFile, false, address, &error)) << error;
        s.SetReply("openai", 200, "{\"choices\":[{\"message\":{\"content\":\"OK\"}}]}");
        Edit(2, "/");
        snprintf(m.aiEditor.endpointText, sizeof m.aiEditor.endpointText, "%s", s.Url("/r/openai").c_str());
        EXPECT_EQ(RunTest().find("Connection OK"), 0u) << m.aiMessage;
    }
    hvtest::FakeHttpServer s;
    // The same authority signed this one, so the chain is valid and the host name is the only
    // thing wrong. The test therefore fails if the host check is ever switched off.
    ASSERT_TRUE(s.Start(other.certFile, other.keyFile, false, address, &error)) << error;
    Edit(2, "/");
    snprintf(m.aiEditor.endpointText, sizeof m.aiEditor.endpointText, "%s", s.Url("/r/x").c_str());
    EXPECT_EQ(RunTest(), "The provider's certificate could not be verified (chain or host name).");
    // The handshake is broken off before any HTTP is sent, so the server saw neither the request
    // nor the key in it.
    EXPECT_TRUE(s.Requests().empty());
    // The same peer over http: no certificate, a plain answer.
    Edit(2, "/r/openai");
    // Edit points at the suite's shared server, which was started without a certificate, so no
    // verification takes part in this request.
    EXPECT_EQ(RunTest().find("Connection OK"), 0u) << m.aiMessage;
}

// ---- the knowledge sources reader ----

struct Compiled {
    KnowledgeScanStats stats{};
    std::string list, material;
};

// Copies both results into strings by length, so the checks need no release and a zero byte in the
// text would not cut it short.
Compiled Compile(const std::string& folder)
{
    Compiled c;
    TextBuffer list{}, material{};
    CompileKnowledgeSections(folder.c_str(), &list, &material, &c.stats);
    c.list.assign(list.CStr(), (size_t)list.Length());
    c.material.assign(material.CStr(), (size_t)material.Length());
    list.Release();
    material.Release();
    return c;
}

TEST(KnowledgeReader, FileKindsAndNameOrder)
{
    // The last extension decides, without regard to case: 0 for plain text, 1 for Markdown, 2 for
    // HTML, and -1 for names the reader leaves alone.
    struct {
        const char* name;
        int kind;
    } kinds[] = {{"a.txt", 0},  {"a.MD", 1},   {"a.HTM", 2},  {"a.html", 2},   {"a.markdown", -1},
                 {"name.", -1}, {"noext", -1}, {"a.pdf", -1}, {"x.tar.TXT", 0}};
    for (const auto& k : kinds) EXPECT_EQ(KnowledgeFileKind(k.name), k.kind) << k.name;
    EXPECT_LT(CompareNamesCaseless("B.txt", "c.txt"), 0);
    // Names that are equal without case are ordered by their bytes, 'b' (0x62) after 'B' (0x42).
    // Only identical names compare as 0, so the order does not depend on how the folder lists
    // them.
    EXPECT_GT(CompareNamesCaseless("b.txt", "B.txt"), 0);
    EXPECT_EQ(CompareNamesCaseless("same", "same"), 0);
}

TEST(KnowledgeReader, FolderThatIsALinkOrMissing)
{
    TempFolder t;
    mkdir((t.path + "/real").c_str(), 0700);
    WriteFile(t.path + "/real/a.txt", "text");
    ASSERT_EQ(symlink((t.path + "/real").c_str(), (t.path + "/link").c_str()), 0);
    WriteFile(t.path + "/file.txt", "x");
    // Status 0 is a folder that was read or no folder set, 1 a missing one, and 2 a path that
    // exists but is a link or no folder. The link points to a folder with a readable file, so
    // following it would show up as a section.
    struct {
        std::string path;
        int status;
    } cases[] = {
        {t.path + "/link", 2}, {t.path + "/file.txt", 2}, {t.path + "/missing", 1}, {"", 0}, {t.path + "/real", 0}};
    for (const auto& c : cases) {
        Compiled r = Compile(c.path);
        EXPECT_EQ(r.stats.status, c.status) << c.path;
        EXPECT_EQ(r.stats.sectionsFound, c.path == t.path + "/real" ? 1 : 0) << c.path;
    }
}

TEST(KnowledgeReader, WhichFilesAreRead)
{
    TempFolder t;
    const std::string f = t.path;
    mkdir((f + "/sub").c_str(), 0700);
    mkdir((f + "/sub/deep").c_str(), 0700);
    WriteFile(f + "/sub/in-sub.txt", "one level down");
    WriteFile(f + "/sub/deep/too-deep.txt", "two levels down");
    WriteFile(f + "/target.txt", "target");
    symlink((f + "/target.txt").c_str(), (f + "/link.txt").c_str());
    // Both names lead to the same file with a link count of 2. Neither can be told apart as the
    // original, so both are skipped and counted.
    WriteFile(f + "/hard-a.txt", "hard");
    link((f + "/hard-a.txt").c_str(), (f + "/hard-b.txt").c_str());
    WriteFile(f + "/.hidden.txt", "hidden");
    // Exactly 4 MiB is still read, one byte more is not. The long text is split, which is why its
    // list line ends in "(part 1)".
    WriteFile(f + "/zz-exact.txt", std::string(4194304, 'e'));
    WriteFile(f + "/over.txt", std::string(4194305, 'o'));
    // A pipe with a readable extension: opening it for reading in the usual way would block for
    // good without a writer, so the reader must recognise it first.
    mkfifo((f + "/x.md").c_str(), 0600);
    Compiled r = Compile(f);
    EXPECT_EQ(r.stats.status, 0);
    for (const char* in : {"target.txt > target\n", "sub/in-sub.txt > in-sub\n", "zz-exact.txt > zz-exact (part 1)\n"})
        EXPECT_NE(r.list.find(in), std::string::npos) << in << "\n" << r.list;
    for (const char* out : {"link.txt", "hard-", "too-deep", "hidden", "over.txt", "x.md"})
        EXPECT_EQ(r.list.find(out), std::string::npos) << out << "\n" << r.list;
    // The link, the hidden file, the one over the size limit, the pipe and the one two levels down
    // are left out without being counted here.
    EXPECT_EQ(r.stats.filesSkipped, 2) << "the two hard links";
    EXPECT_EQ(r.stats.filesWithSections, 3);
}

TEST(KnowledgeReader, FiveHundredFilesByName)
{
    TempFolder t;
    WriteFile(t.path + "/B.txt", "bee");
    WriteFile(t.path + "/c.txt", "sea");
    // Makes 501 files in all. Sorted, B.txt and c.txt come first, then d000 to d497 fill the
    // places up to 500, and d498 is the one beyond the limit.
    for (int i = 0; i < 499; i++) {
        char name[32];
        snprintf(name, sizeof name, "/d%03d.txt", i);
        WriteFile(t.path + name, "dee");
    }
    Compiled r = Compile(t.path);
    EXPECT_EQ(r.stats.filesBeyondLimit, 1);
    EXPECT_EQ(r.stats.filesWithSections, 500);
    EXPECT_LT(r.list.find("B.txt > B\n"), r.list.find("c.txt > c\n"));
    EXPECT_NE(r.list.find("d497.txt"), std::string::npos);
    EXPECT_EQ(r.list.find("d498.txt"), std::string::npos);
}

TEST(KnowledgeReader, EncodingsAndLineEnds)
{
    TempFolder t;
    const std::string text = "Caf\xC3\xA9 line one\nline two \xF0\x9F\x98\x80\n";
    std::string utf16 = "\xFF\xFE";
    // Build the UTF-16LE form by hand: ASCII units, U+00E9, the surrogate pair, CRLF.
    auto unit = [&utf16](uint16_t u) {
        // Low byte first, to match the FF FE mark at the start.
        utf16 += (char)(u & 0xFF);
        utf16 += (char)(u >> 8);
    };
    for (char c : std::string("Caf")) unit((uint16_t)c);
    unit(0xE9);
    for (char c : std::string(" line one\r\nline two ")) unit((uint16_t)c);
    // U+1F600 as a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits give 0xD800 +
    // 0x3D and whose lower ten give 0xDC00 + 0x200.
    unit(0xD83D);
    unit(0xDE00);
    unit('\r');
    unit('\n');
    // The UTF-32 mark begins with the same two bytes as the UTF-16 one, so a check of those alone
    // would read it as text. The lengths are passed explicitly because a plain literal would end
    // at its first zero byte.
    struct {
        const char* name;
        std::string bytes;
        bool read;
    } cases[] = {
        {"utf8.txt", text, true},
        {"utf16.txt", utf16, true},
        {"crlf.txt", "Caf\xC3\xA9 line one\r\nline two \xF0\x9F\x98\x80\r\n", true},
        {"utf32.txt", std::string("\xFF\xFE\x00\x00", 4) + std::string("A\0\0\0", 4), false},
        {"nul.txt", std::string(200, '\0') + std::string(1000, 'a'), false},
    };
    for (const auto& c : cases) {
        // A folder per case, so the counters and the material belong to this one file.
        TempFolder one;
        WriteFile(one.path + "/" + c.name, c.bytes);
        Compiled r = Compile(one.path);
        if (!c.read) {
            EXPECT_EQ(r.stats.filesSkipped, 1) << c.name;
            EXPECT_TRUE(r.material.empty()) << c.name;
            continue;
        }
        std::string base = c.name;
        base = base.substr(0, base.find('.'));
        // All readable encodings must give the same UTF-8 with plain line feeds. The file's own
        // last break is taken off and two are added, so a blank line ends the section; the heading
        // of a file without headings is its name without the extension.
        EXPECT_EQ(r.material, "=== SECTION: " + std::string(c.name) + " > " + base + " ===\n" +
                                  text.substr(0, text.size() - 1) + "\n\n")
            << c.name;
    }
}

TEST(KnowledgeReader, HtmlBecomesHeadedText)
{
    // The first expected text is split after the non-breaking space, because "\xA0" followed
    // directly by "C" would be read as one longer hex escape. It also shows that &nbsp; becomes an
    // ordinary space while &#160; stays U+00A0. An unclosed script drops everything to the end,
    // unknown entities stay as written, and runs of blank lines shrink to one.
    struct {
        const char* html;
        const char* text;
    } cases[] = {
        {"<h2>Plans</h2><p>A&nbsp;B&#160;C &amp; D</p><script>var x='<p>';</script><p>E</p>", "# Plans\n\nA B\xC2\xA0"
                                                                                              "C & D\n\nE\n"},
        {"<p>kept</p><script>never closed <p>lost</p>", "kept\n"},
        {"<!-- note --><td>a</td><td>b</td> 1 &lt; 2 &#x41;&bogus; <b>bold</b>", "a b 1 < 2 A&bogus; bold\n"},
        {"<pre>  x\n  y</pre>\n\n\n<p>z</p>", "x\ny\n\nz\n"},
    };
    for (const auto& c : cases) {
        size_t n = 0;
        char* out = HtmlToText(c.html, strlen(c.html), &n);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out, n), c.text) << c.html;
        // The text comes from malloc and belongs to the caller, with its length in n.
        free(out);
    }
}

TEST(KnowledgeReader, MaterialFullWhileTheListGoesOn)
{
    TempFolder t;
    std::string heads;
    // Many tiny sections fill the list, while the 50 larger files that follow in name order fill
    // the material. The two limits are thus reached independently.
    for (int i = 0; i < 2000; i++) heads += "# H" + std::to_string(i) + "\nbody\n";
    WriteFile(t.path + "/a-many.md", heads);
    for (int i = 0; i < 50; i++) {
        std::string paragraph(2900, 'w');
        WriteFile(t.path + "/m" + std::to_string(100 + i) + ".txt", paragraph);
    }
    WriteFile(t.path + "/z.txt", "small");
    Compiled r = Compile(t.path);
    EXPECT_LE(r.material.size(), (size_t)HV_KC_MATERIAL_LIMIT);
    EXPECT_LT(r.stats.sectionsSent, r.stats.sectionsFound);
    // The small file would still find room in bytes, but the material stays closed after the first
    // section that did not fit.
    EXPECT_EQ(r.material.find("z.txt"), std::string::npos) << "nothing after the material is full";
    // The closing note is 21 bytes long with its line break and may go on top of the limit.
    EXPECT_LE(r.list.size(), (size_t)HV_KC_LIST_LIMIT + 21);
    EXPECT_EQ(r.list.substr(r.list.size() - 21), "(the list continues)\n");
    // Counting goes on after both outputs are full, so the figure covers all sections and not just
    // those listed or sent.
    EXPECT_EQ(r.stats.sectionsFound, 2000 + 50 + 1);
}

// ---- the brief and the register over an SQLite file ----

class AiOnFile : public AiRequests {
protected:
    void SetUp() override
    {
        AiRequests::SetUp();
        file = folder.path + "/helvn.db";
        // The last number is the port-like argument that follows the file name; the strings left
        // empty are not needed for an SQLite file.
        ASSERT_EQ(m.OpenStore(1, 0, "", "", "", file.c_str(), 29), 0);
        int32_t created = 0;
        ASSERT_EQ(m.ConnectDatabase(), 0);
        ASSERT_EQ(m.SetUpDatabaseTables(&created), 0);
        // Connects again after the tables were created, and loads the configuration last, since
        // that reads from those tables.
        ASSERT_EQ(m.ConnectDatabase(), 0);
        ASSERT_EQ(m.LoadSupportConfiguration(), 0);
        // Only the path is set. Whether a folder, a link or nothing is there is up to each test.
        Set(&m.knowledge.folderPath, folder.path + "/aiknowledge");
    }
    // Writes through the open store, past the panel, so the tests call ConnectDatabase first. The
    // three flags are what the brief filters by.
    void AddArticle(const std::string& title, const std::string& summary, int draft, int internal, int hidden)
    {
        KBArticleRow a;
        ClearKBArticleRow(&a);
        Set(&a.title, title);
        Set(&a.summary, summary);
        Set(&a.content, "c");
        a.isdraft = draft;
        a.isinternal = internal;
        a.ishidden = hidden;
        EXPECT_GT(m.store->InsertKBArticle(&a), 0u);
        FreeKBArticleRowStrings(&a);
    }
    // Inserts with plain SQL, so a test can build register states directly, including two rows
    // with one key. The values go into the text unescaped and must not contain quotes.
    void AddRegisterRow(const char* key, const char* name, int status, int chunks, int64_t lastseen,
                        const char* note = "")
    {
        char sql[512];
        snprintf(sql, sizeof sql,
                 "INSERT INTO helvn_s_aiknowfile (adddate, lastupdated, namekey, name, filesize, mtime, sha256, "
                 "nchunks, lastseen, status, statusnote) VALUES (1, 1, '%s', '%s', 10, 1, '', %d, %lld, %d, '%s');",
                 key, name, chunks, (long long)lastseen, status, note);
        int64_t id = 0;
        ASSERT_EQ(m.store->connection->Insert(sql, -1, nullptr, &id), 1) << sql;
    }
    TempFolder folder;
    std::string file;
};

TEST_F(AiOnFile, RegisterStatusLine)
{
    ASSERT_EQ(m.ConnectDatabase(), 0);
    const int64_t when = 1767225600 + 3600 + 120;  // 2026-01-01 01:02 UTC
    // Status 0 and 4 count as indexed: a, b and c, with 10 + 20 + 0 = 30 sections. Status 1 is
    // pending and 3 not indexed, whose 99 sections are left out. The last scan is the largest
    // lastseen, the one of b.md.
    AddRegisterRow("0000000000000001", "a.md", 0, 10, when - 50);
    AddRegisterRow("0000000000000002", "b.md", 4, 20, when);
    AddRegisterRow("0000000000000003", "c.md", 0, 0, when - 10);
    AddRegisterRow("0000000000000004", "d.md", 1, 0, when - 10);
    AddRegisterRow("0000000000000005", "e.md", 3, 99, 5, "too big");
    // Shares its key with the row before, and the later row wins: five entries remain out of six,
    // and the last is E.md with its own note.
    AddRegisterRow("0000000000000005", "E.md", 3, 0, 5, "newer");
    m.DescribeKnowledgeFolder();
    EXPECT_STREQ(m.knowledge.folderStatus,
                 "3 files indexed, 30 sections, last scan 2026-01-01 01:02, 1 pending, 1 not indexed");
    EXPECT_EQ(m.knowledge.folderStatusIsError, 0);
    ASSERT_EQ(m.knowledge.knowledgeCount, 5);
    EXPECT_STREQ(m.knowledge.knowledgeIndex[4]->name.CStr(), "E.md");
    EXPECT_STREQ(m.knowledge.knowledgeIndex[4]->statusnote.CStr(), "newer");

    // The database gone: the status cannot be read.
    m.server.Assign("/nonexistent-folder/x/helvn.db", 30);
    m.DescribeKnowledgeFolder();
    EXPECT_STREQ(m.knowledge.folderStatus, "Status could not be read");
    EXPECT_EQ(m.knowledge.folderStatusIsError, 1);
    // Without a folder path there is nothing to describe, and this is reported ahead of the
    // database failure that still exists.
    m.knowledge.folderPath.Free();
    m.DescribeKnowledgeFolder();
    EXPECT_STREQ(m.knowledge.folderStatus, "The data folder could not be determined");
}

TEST_F(AiOnFile, BriefCompiledFromArticlesAndFilesThenSaved)
{
    ASSERT_EQ(m.ConnectDatabase(), 0);
    // Only the first two are public and published. The one without a summary is still listed, by
    // its title alone and without the colon.
    AddArticle("Public", "what it does", 0, 0, 0);
    AddArticle("No summary", "", 0, 0, 0);
    AddArticle("Draft", "x", 1, 0, 0);
    AddArticle("Internal", "x", 0, 1, 0);
    AddArticle("Hidden", "x", 0, 0, 1);
    mkdir((folder.path + "/aiknowledge").c_str(), 0700);
    WriteFile(folder.path + "/aiknowledge/guide.md", "# Setup\nInstall it.\n");

    // The prompt: 31 lines, 1,516 bytes.
    EXPECT_EQ(strlen(kBriefPrompt), 1516u);
    EXPECT_EQ(std::count(kBriefPrompt, kBriefPrompt + strlen(kBriefPrompt), '\n'), 31);

    AIHookRowNode* h = AddHook(2147483000, 0);  // a new row: inserted by the save
    Set(&h->endpoint, server_->Url("/r/claude-brief"));
    server_->SetReply("claude-brief", 200, "== WHAT WE SUPPORT ==\n- Setup\n");
    m.LoadAIHookIntoEditor(h);
    m.OpenBriefEditor();
    m.StartBriefCompile();
    // 1 means the request is running. The poll turns it into 2 when a usable reply has arrived, or
    // back to 0 on failure.
    ASSERT_EQ(m.knowledge.compileState, 1) << m.knowledge.briefStatus;
    for (int i = 0; i < 3000 && CurrentAiRequest(); i++) {
        m.PollAiRequest();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(m.knowledge.compileState, 2) << m.knowledge.briefStatus;
    std::vector<std::string> got = NewRequests();
    ASSERT_EQ(got.size(), 1u);
    const std::string body = got[0].substr(got[0].find("\r\n\r\n") + 4);
    // Raw passthrough: the prompt, a blank line, then the material.
    EXPECT_EQ(body.substr(0, 1518), std::string(kBriefPrompt) + "\n\n");
    // 1,516 bytes of prompt and the two line breaks are skipped.
    const std::string material = body.substr(1518);
    // A position of 0 means the body starts with this text: first the list of all sections, then
    // the sections themselves.
    EXPECT_EQ(material.find("=== KNOWLEDGE SOURCES: 1 files, 1 sections ===\nguide.md > Setup\n\n=== SECTION: "
                            "guide.md > Setup ===\n"),
              0u)
        << material;
    for (const char* line :
         {"=== KNOWLEDGE BASE ARTICLES (public, published) ===\n", "\n- No summary\n", "\n- Public: what it does\n"})
        EXPECT_NE(material.find(line), std::string::npos) << line << material;
    for (const char* out : {"Draft", "Internal", "Hidden"}) EXPECT_EQ(material.find(out), std::string::npos) << out;
    EXPECT_EQ(m.knowledge.compiledFrom[0], 1);
    EXPECT_EQ(m.knowledge.compiledFrom[3], 3) << "two of ours and the seeded welcome article";

    // Each step hands the brief on: from the reply to the editor, kept by Done, into the model's
    // copy, and into the database. Loading again replaces the copy, so the row is looked up afresh
    // and the old pointer h is no longer used.
    m.ApplyCompiledBrief();
    m.CloseBriefEditor(0);
    ASSERT_EQ(m.StoreAIHookFromEditor(), 1);
    ASSERT_EQ(m.SaveSupportConfiguration(), 0);
    ASSERT_EQ(m.LoadSupportConfiguration(), 0);
    // Looked up by name, because the row had a temporary id when it was saved.
    AIHookRowNode* saved = m.copy.lists.aiHookList.first;
    while (saved && strcmp(saved->name.CStr(), "Hook 2147483000") != 0) saved = saved->next;
    ASSERT_NE(saved, nullptr);
    EXPECT_STREQ(saved->productbrief.CStr(), "== WHAT WE SUPPORT ==\n- Setup\n");

    // A provider connection sends the prompt as its system text.
    seen_ = server_->Requests().size();
    Edit(1, "/r/blank");
    m.OpenBriefEditor();
    m.StartBriefCompile();
    for (int i = 0; i < 3000 && CurrentAiRequest(); i++) {
        m.PollAiRequest();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    got = NewRequests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("\"system\":\"You write the condensed product brief"), std::string::npos);
    // A brief may be much longer than the connection test's answer, which asks for 16.
    EXPECT_NE(got[0].find("\"max_tokens\":2048"), std::string::npos);
    // A reply of blanks only is not a brief.
    EXPECT_EQ(m.knowledge.compileState, 0);
    // The transfer itself succeeded, so the blank text has to be rejected when the answer is read,
    // and the state goes back to 0 with nothing to take over.
    EXPECT_STREQ(m.knowledge.briefStatus, "The AI provider response could not be understood.");
}

TEST_F(AiOnFile, NoPlainKeyReachesTheDatabaseFile)
{
    auto fileHolds = [this](const std::string& text) {
        std::string bytes;
        // SQLite may keep changed pages in the write-ahead log or the rollback journal, so looking
        // at the main file alone could miss a key. A file that does not exist adds nothing.
        for (const std::string& name : {file, file + "-wal", file + "-journal"}) {
            std::ifstream in(name, std::ios::binary);
            bytes.append((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
        return bytes.find(text) != std::string::npos;
    };
    // The sealing fails: refused, nothing to save.
    m.LoadAIHookIntoEditor(nullptr);
    snprintf(m.aiEditor.nameText, sizeof m.aiEditor.nameText, "Refused");
    snprintf(m.aiEditor.apiKeyText, sizeof m.aiEditor.apiKeyText, "sk-plain-refused-key");
    g_sealFails = 1;
    EXPECT_EQ(m.StoreAIHookFromEditor(), 0);
    // Switched back on before the second connection, which has to be sealed for real.
    g_sealFails = 0;
    // A sealed one is saved next to it.
    m.LoadAIHookIntoEditor(nullptr);
    snprintf(m.aiEditor.nameText, sizeof m.aiEditor.nameText, "Sealed");
    snprintf(m.aiEditor.apiKeyText, sizeof m.aiEditor.apiKeyText, "sk-plain-sealed-key");
    ASSERT_EQ(m.StoreAIHookFromEditor(), 1);
    ASSERT_EQ(m.SaveSupportConfiguration(), 0);
    ASSERT_EQ(m.LoadSupportConfiguration(), 0);
    AIHookRowNode* saved = m.copy.lists.aiHookList.first;
    while (saved && strcmp(saved->name.CStr(), "Sealed") != 0) {
        // Checks the rows passed on the way: the refused connection must not have been saved
        // together with the sealed one.
        EXPECT_STRNE(saved->name.CStr(), "Refused");
        saved = saved->next;
    }
    ASSERT_NE(saved, nullptr);
    // Shows that the key did reach the database, so the two searches below do not pass merely
    // because nothing was written.
    EXPECT_EQ(Opened(saved->apikey), "sk-plain-sealed-key");
    EXPECT_FALSE(fileHolds("sk-plain-refused-key"));
    EXPECT_FALSE(fileHolds("sk-plain-sealed-key"));
}

TEST_F(AiOnFile, ArticleLinesStopBeforeTheirLimitAndLinksSendNothing)
{
    ASSERT_EQ(m.ConnectDatabase(), 0);
    // One transaction for the 80 inserts, since SQLite would otherwise commit each one to disk
    // separately.
    ASSERT_EQ(m.store->connection->BeginTransaction(), 0);
    // Lines are cut to 400 bytes, so about 61 fit.
    for (int i = 0; i < 80; i++) AddArticle("Article " + std::to_string(i), std::string(600, 's'), 0, 0, 0);
    ASSERT_EQ(m.store->connection->CommitTransaction(), 0);
    TextBuffer lines{};
    const int32_t n = m.BuildKbArticleLines(&lines);
    // A full line takes 401 bytes with its break, and 24,576 / 401 is about 61. The range leaves
    // room for the heading and small changes to it.
    EXPECT_GT(n, 55);
    EXPECT_LT(n, 63);
    EXPECT_LE(lines.Length(), 24576);
    const std::string text(lines.CStr(), (size_t)lines.Length());
    // Starts after the first break, as the first line is the heading. Each distance is a line
    // without its break, so 400 is the most it may be.
    for (size_t at = text.find('\n') + 1, next; at < text.size(); at = next + 1) {
        next = text.find('\n', at);
        EXPECT_LE(next - at, 400u);
    }
    lines.Release();

    // A linked folder refuses the compilation even with articles.
    mkdir((folder.path + "/elsewhere").c_str(), 0700);
    // The target is an empty but real folder, so the refusal comes from the link itself. Falling
    // back to the articles alone would send a request here.
    ASSERT_EQ(symlink((folder.path + "/elsewhere").c_str(), (folder.path + "/aiknowledge").c_str()), 0);
    Edit(2, "/r/openai");
    m.StartBriefCompile();
    EXPECT_STREQ(m.knowledge.briefStatus,
                 "The knowledge sources folder is a link or junction, not a plain folder - nothing was sent.");
    EXPECT_EQ(CurrentAiRequest(), nullptr);
    EXPECT_TRUE(NewRequests().empty());
}

}  // namespace
