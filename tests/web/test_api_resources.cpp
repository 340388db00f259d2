// The REST API served in-process over loopback by the web server, on the fault-
// seam store of each back end (SQLite, MariaDB): tokens, routes and their exact
// error answers, tickets, replies (the reopen failing too), attachments, the
// department scope, the event cursor and the database failure answers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/hv_password.h"
#include "db/hv_support_store.h"
#include "store/hv_ticket_updates.h"
#include "tests/store/hv_ticket_test_input.h"
#include "tests/support/hv_free_port.h"
#include "tests/support/hv_raw_http.h"
#include "web/hv_api_routes.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_server.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;
using hvtest::RawHttp;
using hvtest::RawReply;
using hvtest::RawRequest;

// The four tokens differ in the rights that SetUp gives them: kAll may write and has department 0,
// which puts no limit on what it sees; kReadOnly has canwrite 0; kDept2 may write but is tied to
// department 2; kOff is stored with isnotactive 1 and must be refused like an unknown token. The
// plain texts live here, while the table receives their hashes.
const char kAll[] = "all-departments-token";
const char kReadOnly[] = "read-only-token";
const char kDept2[] = "department-two-token";
const char kOff[] = "switched-off-token";

std::string Hashed(const std::string& token)
{
    // Eighty characters of digest plus the terminating zero make 81. The array is returned as a C
    // string, so the std::string ends at that zero.
    char digest[81];
    EXPECT_EQ(80, HashPasswordTo(token.data(), (int)token.size(), digest));
    return digest;
}

std::string Field(const std::string& json, const std::string& key)
{
    // The search text includes the opening quote and the colon, so asking for "qeid" does not
    // match "next_qeid". The first match in the whole text wins, nested objects included. A
    // missing key and an empty string value both give "".
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    // Steps over the two quotes and the colon. In {"qid":7,"tag":"A"} the key qid is found at 1,
    // and 1 + 3 + 3 = 7 is the position of the digit.
    at += key.size() + 3;
    // A quoted value runs to the next quote and is returned without decoding escapes, so this
    // suits values that hold no escaped quote. Numbers and true or false run to the next comma or
    // closing brace instead.
    if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
    return json.substr(at, json.find_first_of(",}", at) - at);
}

int Count(const std::string& text, const std::string& part)
{
    int n = 0;
    // The search goes on one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa". The parts searched for in these tests cannot overlap themselves.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Runs a real web server on a loopback port over the same store that the test inspects directly,
// so a test can compare an HTTP answer with the database rows behind it. The base class depends on
// B, hence the this-> before its members. SetUp builds database rows, then configuration, then
// portal, then server; TearDown goes the other way.
template <class B> class RestApi : public hvtest::TicketStoreTest<B> {
protected:
    void SetUp() override
    {
        hvtest::TicketStoreTest<B>::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function alone, so it has
        // to be asked for here before the database is touched. GoogleTest still calls TearDown
        // after this early return.
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        auto& db = this->Db();
        // The tests use department ids as plain numbers: 1 is the "Default Dept" already there,
        // this row must become 2 and the next one 3. Changing the order of these two inserts, or
        // adding one before them, shifts the ids that kDept2 and the error table rely on.
        ASSERT_TRUE(db.Exec("INSERT INTO helvn_s_dept (adddate, isnotactive, deptname, deptdesc, displayorder, "
                            "deptflags) VALUES (0, 0, 'Field', '', 2, 0)"));
        // This department is inactive from the start; the "inactive department" case sends its id,
        // 3, and expects a refusal.
        ASSERT_TRUE(db.Exec("INSERT INTO helvn_s_dept (adddate, isnotactive, deptname, deptdesc, displayorder, "
                            "deptflags) VALUES (0, 1, 'Closed', '', 3, 0)"));
        // Priority 5 exists but is switched off, which lets the error table tell an inactive
        // priority from a missing one.
        ASSERT_TRUE(db.Exec("UPDATE helvn_s_priority SET isnotactive = 1 WHERE priorityid = 5"));
        AddToken(kAll, 1, 0, 0);
        AddToken(kOff, 1, 0, 1);
        AddToken(kReadOnly, 0, 0, 0);
        AddToken(kDept2, 1, 2, 0);
        // Loaded after the department and priority changes, so that what it reads includes them.
        // Tokens need no reload: ErrorAnswersInTheirOrder adds one while the server is running and
        // uses it at once.
        ASSERT_EQ(0, this->Store()->LoadConfiguration());
        portal.reset(new CWGUIModelViewControllerHV_Index(this->Store(), nullptr, 0, 0));
        port = hvtest::FreeLoopbackPort();
        server.Init();
        server.AddListeningPort("", port, 0);
        ASSERT_EQ(0, server.Start());
        // One registration covers the paths below the prefix as well as /api/v1 itself, which
        // reaches the API and gets its "unknown endpoint" answer. The handler receives a raw
        // pointer to the portal, so the portal has to outlive the running server.
        server.RegisterHandler("/api/v1", HandleApiRequest, portal.get());
    }
    void TearDown() override
    {
        // The server goes first because its handler works with the raw portal pointer; the portal
        // goes before the base class tears down, because it was built on the base's store.
        server.Stop();
        server.Release();
        portal.reset();
        hvtest::TicketStoreTest<B>::TearDown();
    }
    void AddToken(const std::string& token, int canwrite, int deptid, int off)
    {
        // The values are joined into the SQL without escaping, which suits the fixed tokens used
        // here. A failed ASSERT leaves just this function, but it marks the test as failed, so
        // when SetUp made the call the test body is not run.
        ASSERT_TRUE(this->Db().Exec(
            "INSERT INTO helvn_s_apitoken (adddate, isnotactive, name, tokenhash, canwrite, deptid) VALUES (0, " +
            std::to_string(off) + ", 'label', '" + Hashed(token) + "', " + std::to_string(canwrite) + ", " +
            std::to_string(deptid) + ")"));
    }
    RawReply Call(const std::string& method, const std::string& path, const std::string& token = kAll,
                  const std::string& body = "")
    {
        // An empty token sends no Authorization header at all, rather than a header with an empty
        // value. Tests that need a malformed or extra header build the request themselves with
        // RawRequest.
        std::vector<std::string> headers;
        if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
        return RawHttp(port, RawRequest(method, path, headers, body));
    }
    // The message is not escaped, so it must hold no quote or backslash. Comparing a whole body
    // with this text also catches any additional field in an error answer.
    std::string Error(const std::string& message) { return "{\"error\":\"" + message + "\"}"; }
    // A ticket made through the store (department, e-mail); its tag.
    std::string MakeTicket(uint32_t deptid = 1, const std::string& email = "ann@x.org",
                           hvtest::TicketInput* in = nullptr)
    {
        // A caller that needs attachments passes its own input with the files already added; the
        // others get this temporary one. In both cases the department and the e-mail of the input
        // are overwritten by the arguments, and Create leaves the new tag in it.
        hvtest::TicketInput local;
        if (!in) in = &local;
        in->request.deptid = deptid;
        hvtest::SetText(&in->email, email);
        EXPECT_NE(0u, this->Create(in));
        return in->tag.CStr();
    }
    std::string QidOf(const std::string& tag) { return this->Column("helvn_s_query", "qid", "qtag = '" + tag + "'"); }
    std::string PostTicket(const std::string& body, const std::string& token = kAll)
    {
        // Drops the status and headers, so a refused request shows up as an error body in which
        // the expected fields are missing.
        return Call("POST", "/api/v1/tickets", token, body).body;
    }

    std::unique_ptr<CWGUIModelViewControllerHV_Index> portal;
    WebServer server;
    int port = 0;
};
TYPED_TEST_SUITE(RestApi, hvtest::StoreBackends, hvtest::StoreBackendNames);

// Creates a ticket over HTTP, builds the expected JSON from the database columns, and holds both
// the POST answer and several GET answers against that one text. A second ticket in department 2
// then gives the lists something to filter, and finally the first ticket is marked as merged to
// see it vanish.
TYPED_TEST(RestApi, CreateReadAndListTickets)
{
    RawReply created = this->Call("POST", "/api/v1/tickets", kAll,
                                  "{\"email\":\"ann@x.org\",\"name\":\"Ann\",\"subject\":\"Printer\",\"description\":"
                                  "\"Jam\",\"deptid\":1,\"priorityid\":1}");
    ASSERT_EQ(201, created.status) << created.body;
    std::string tag = Field(created.body, "tag");
    // Looked up in the database by tag instead of being taken from the answer, so the qid in the
    // answer is checked against an independent source.
    std::string qid = this->QidOf(tag);
    std::string at = this->TicketColumn(std::stoull(qid), "adddate");
    // Field order and spacing are part of the expectation. "created" and "updated" both use
    // adddate, since nothing has changed the ticket since it was made; statusid is read from the
    // row because its number is not fixed by the test.
    const std::string document = "{\"qid\":" + qid + ",\"tag\":\"" + tag +
                                 "\",\"subject\":\"Printer\",\"status\":\"Opened\",\"statuscode\":100,\"statusid\":" +
                                 this->TicketColumn(std::stoull(qid), "statusid") +
                                 ",\"priorityid\":1,\"deptid\":1,\"department\":\"Default Dept\",\"channel\":"
                                 "\"webform\",\"rating\":0,\"created\":" +
                                 at + ",\"updated\":" + at +
                                 ",\"requester\":{\"name\":\"Ann\",\"email\":\"ann@x.org\"}}";
    EXPECT_EQ(document, created.body);
    EXPECT_EQ("/api/v1/tickets/" + tag, created.Header("Location"));
    // The names are compared as an ordered list, so an added, lost or moved header fails the test.
    EXPECT_EQ((std::vector<std::string>{"Content-Type", "Cache-Control", "Location", "Content-Length", "Connection"}),
              created.HeaderNames());
    EXPECT_EQ("application/json", created.Header("Content-Type"));
    EXPECT_EQ("no-store", created.Header("Cache-Control"));
    EXPECT_EQ("1|1", this->TicketColumn(std::stoull(qid), "openchtype") + "|" +
                         this->Column("helvn_s_message", "format", "qid = " + qid));

    // The number typed in lower case with O for 0 and l for 1, the route prefix in capitals.
    std::string typed = tag;
    // For example CFH-2ABZ0-261213 becomes cfh-2abzO-26l2l3. The cast to unsigned char is needed
    // because tolower is undefined for negative values other than EOF.
    for (char& c : typed) c = c == '0' ? 'O' : c == '1' ? 'l' : (char)tolower((unsigned char)c);
    // The three paths cover a mistyped tag, a capital route name with a trailing slash, and
    // encoded blanks around the tag. Case is ignored in the route to one ticket but not in the
    // route to the list: /api/v1/Tickets is a 404 in the error table.
    for (const std::string& path :
         {"/api/v1/tickets/" + typed, "/api/v1/TICKETS/" + tag + "/", "/api/v1/tickets/%20" + tag + "%20"}) {
        RawReply one = this->Call("GET", path);
        EXPECT_EQ(200, one.status) << path;
        EXPECT_EQ(document, one.body) << path;
    }

    // "firstname" and "lastname" win over "name"; a scoped token creates in its department.
    std::string second =
        this->PostTicket("{\"email\":\"Bo@X.org\",\"name\":\"Ignored\",\"firstname\":\"Bo\",\"lastname\":"
                         "\"Ek\",\"subject\":\"S\",\"description\":\"D\",\"deptid\":1,\"priorityid\":2}",
                         kDept2);
    // The request asked for department 1, but the token is tied to department 2 and its department
    // wins without an error.
    EXPECT_NE(std::string::npos, second.find("\"deptid\":2,\"department\":\"Field\"")) << second;
    EXPECT_NE(std::string::npos, second.find("\"requester\":{\"name\":\"Bo Ek\",\"email\":\"bo@x.org\"}")) << second;

    RawReply list = this->Call("GET", "/api/v1/tickets");
    ASSERT_EQ(200, list.status);
    // Position 0 means the body starts with this text. List rows carry the ticket fields without
    // the requester object, which the next check confirms.
    EXPECT_EQ(0u, list.body.find("{\"tickets\":[{\"qid\":"));
    EXPECT_EQ(std::string::npos, list.body.find("requester"));
    EXPECT_NE(std::string::npos, list.body.find("],\"count\":2,\"capped\":false}"));
    // %40 is the encoded @, and the address is matched without regard to case. The count of 1
    // shows that Bo's ticket was filtered out.
    RawReply mine = this->Call("GET", "/api/v1/tickets?email=ANN%40X.ORG");
    EXPECT_NE(std::string::npos, mine.body.find("\"tag\":\"" + tag + "\"")) << mine.body;
    EXPECT_NE(std::string::npos, mine.body.find("\"count\":1,"));
    RawReply scoped = this->Call("GET", "/api/v1/tickets", kDept2);
    EXPECT_NE(std::string::npos, scoped.body.find("\"count\":1,")) << scoped.body;
    EXPECT_EQ(std::string::npos, scoped.body.find(tag));
    // Another department's ticket and a merged one answer like missing ones.
    EXPECT_EQ(this->Error("ticket not found"), this->Call("GET", "/api/v1/tickets/" + tag, kDept2).body);
    // The column is set by hand, without running a merge. That is enough to make the ticket a 404
    // and to take the list from two entries down to one.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET mergedto = 99 WHERE qid = " + qid));
    EXPECT_EQ(404, this->Call("GET", "/api/v1/tickets/" + tag).status);
    EXPECT_NE(std::string::npos, this->Call("GET", "/api/v1/tickets").body.find("\"count\":1,"));
}

TYPED_TEST(RestApi, ListStopsAtAHundred)
{
    // One more than the limit of 100, so the list must both stop and say with "capped" that more
    // exist.
    for (int i = 0; i < 101; ++i) this->MakeTicket(1, "many@x.org");
    RawReply list = this->Call("GET", "/api/v1/tickets");
    // Counts the rows actually written, so that a correct "count" field cannot hide a list of
    // another length.
    EXPECT_EQ(100, Count(list.body, "{\"qid\":"));
    EXPECT_NE(std::string::npos, list.body.find("\"count\":100,\"capped\":true}"));
    // The e-mail list has no row limit in its statement but writes 100.
    EXPECT_NE(std::string::npos, this->Call("GET", "/api/v1/tickets?email=many@x.org").body.find("\"count\":100,"));
}

// A table of requests, each wrong in one or more ways, with the single answer it must get. It
// fixes which check speaks first: an unknown route comes before a wrong method (PUT on an unknown
// path is 404, not 405), and a read-only token comes before the tag and the body. In a new ticket
// the order is email, subject, description, department, priority.
TYPED_TEST(RestApi, ErrorAnswersInTheirOrder)
{
    std::string tag = this->MakeTicket();
    // A ticket that exists, so a 404 or 405 on a path below it comes from the route or the method
    // and not from a missing ticket.
    const std::string t = "/api/v1/tickets/" + tag;
    const std::string malformed = "missing or malformed Authorization header (expected: Bearer <token>)";
    struct Case {
        std::string name, method, path;
        std::vector<std::string> headers;
        std::string body;
        int status;
        // extraName is the one additional header that the answer must carry, such as Allow with a
        // 405 or WWW-Authenticate with a 401. When it is empty, no additional header may appear.
        std::string message, extraName, extraValue;
    };
    // The headers are written out in full because several cases need them broken or missing, which
    // Call cannot produce.
    const std::string bearer = std::string("Authorization: Bearer ") + kAll;
    const std::string readOnly = std::string("Authorization: Bearer ") + kReadOnly;
    // Some numbers are chosen to expose a cut to 32 bits: department 4294967297 would become 1,
    // which is active, and a Content-Length of 4294967306 would become 10. The length 262145 is
    // one byte over the limit, and as no body is sent, the refusal comes from the header. An
    // attachment id of 32 digits fails as a route, while id 0 passes the route and fails the
    // lookup. The quoted department "1" is accepted, so that case gets as far as the priority.
    const std::vector<Case> cases = {
        {"no header", "GET", "/api/v1/tickets", {}, "", 401, malformed, "WWW-Authenticate", "Bearer"},
        {"scheme alone",
         "GET",
         "/api/v1/tickets",
         {"Authorization: Bearer"},
         "",
         401,
         malformed,
         "WWW-Authenticate",
         "Bearer"},
        {"basic",
         "GET",
         "/api/v1/tickets",
         {"Authorization: Basic abc"},
         "",
         401,
         malformed,
         "WWW-Authenticate",
         "Bearer"},
        {"257 bytes",
         "GET",
         "/api/v1/tickets",
         {"Authorization: Bearer " + std::string(257, 'x')},
         "",
         401,
         "invalid token",
         "WWW-Authenticate",
         "Bearer"},
        {"wrong token",
         "GET",
         "/api/v1/tickets",
         {"Authorization: Bearer nope"},
         "",
         401,
         "invalid token",
         "WWW-Authenticate",
         "Bearer"},
        {"switched off",
         "GET",
         "/api/v1/tickets",
         {std::string("Authorization: Bearer ") + kOff},
         "",
         401,
         "invalid token",
         "WWW-Authenticate",
         "Bearer"},
        {"no route", "GET", "/api/v1", {bearer}, "", 404, "unknown endpoint", "", ""},
        {"slash", "GET", "/api/v1/", {bearer}, "", 404, "unknown endpoint", "", ""},
        {"route case", "GET", "/api/v1/Tickets", {bearer}, "", 404, "unknown endpoint", "", ""},
        {"empty tag", "GET", "/api/v1/tickets/", {bearer}, "", 404, "unknown endpoint", "", ""},
        {"replies slash", "POST", t + "/replies/", {bearer}, "{}", 404, "unknown endpoint", "", ""},
        {"other tail", "GET", t + "/messages", {bearer}, "", 404, "unknown endpoint", "", ""},
        {"id letters", "GET", "/api/v1/attachments/12a", {bearer}, "", 404, "unknown endpoint", "", ""},
        {"no id", "PUT", "/api/v1/attachments/", {bearer}, "", 404, "unknown endpoint", "", ""},
        {"32 digits",
         "GET",
         "/api/v1/attachments/" + std::string(32, '1'),
         {bearer},
         "",
         404,
         "unknown endpoint",
         "",
         ""},
        {"id zero", "GET", "/api/v1/attachments/0", {bearer}, "", 404, "attachment not found", "", ""},
        {"put list", "PUT", "/api/v1/tickets", {bearer}, "", 405, "method not allowed", "Allow", "GET, POST"},
        {"delete ticket", "DELETE", t, {bearer}, "", 405, "method not allowed", "Allow", "GET"},
        {"get replies", "GET", t + "/replies", {bearer}, "", 405, "method not allowed", "Allow", "POST"},
        {"post events", "POST", "/api/v1/events", {bearer}, "", 405, "method not allowed", "Allow", "GET"},
        {"put unknown", "PUT", "/api/v1/nothing", {bearer}, "", 404, "unknown endpoint", "", ""},
        {"read-only create", "POST", "/api/v1/tickets", {readOnly}, "{}", 403, "this token is read-only", "", ""},
        {"read-only bad tag",
         "POST",
         "/api/v1/tickets/zzz/replies",
         {readOnly},
         "{}",
         403,
         "this token is read-only",
         "",
         ""},
        {"bad tag", "GET", "/api/v1/tickets/CFH-123", {bearer}, "", 404, "ticket not found", "", ""},
        {"unknown tag", "GET", "/api/v1/tickets/CFH-2ABZ9-261213", {bearer}, "", 404, "ticket not found", "", ""},
        {"no email", "POST", "/api/v1/tickets", {bearer}, "{\"subject\":\"s\"}", 400, "email is required", "", ""},
        {"header injection",
         "POST",
         "/api/v1/tickets",
         {bearer},
         "{\"email\":\"eve@example.test\\r\\nBcc: "
         "x@evil.example\",\"subject\":\"s\",\"description\":\"d\",\"deptid\":1,\"priorityid\":1}",
         400,
         "email is not a valid address",
         "",
         ""},
        {"NUL inside",
         "POST",
         "/api/v1/tickets",
         {bearer},
         "{\"email\":\"a@b.co\\u0000junk\",\"subject\":\"s\",\"description\":\"d\",\"deptid\":1,\"priorityid\":1}",
         400,
         "email is not a valid address",
         "",
         ""},
        {"no at",
         "POST",
         "/api/v1/tickets",
         {bearer},
         "{\"email\":\"ann.x.org\",\"subject\":\"s\",\"description\":\"d\",\"deptid\":1,\"priorityid\":1}",
         400,
         "email is not a valid address",
         "",
         ""},
        {"two ats",
         "POST",
         "/api/v1/tickets",
         {bearer},
         "{\"email\":\"a@b@c.org\",\"subject\":\"s\",\"description\":\"d\",\"deptid\":1,\"priorityid\":1}",
         400,
         "email is not a valid address",
         "",
         ""},
        {"no dot after the at",
         "POST",
         "/api/v1/tickets",
         {bearer},
         "{\"email\":\"ann@localhost\",\"subject\":\"s\",\"description\":\"d\",\"deptid\":1,\"priorityid\":1}",
         400,
         "email is not a valid address",
         "",
         ""},
        {"domain ends in a dot",
         "POST",
         "/api/v1/tickets",
         {bearer},
         "{\"email\":\"ann@x.org.\",\"subject\":\"s\",\"description\":\"d\",\"deptid\":1,\"priorityid\":1}",
         400,
         "email is not a valid address",
         "",
         ""},
        {"blank",
         "POST",
         "/api/v1/tickets",
         {bearer},
         "{\"email\":\"ann @x.org\",\"subject\":\"s\",\"description\":\"d\",\"deptid\":1,\"priorityid\":1}",
         400,
         "email is not a valid address",
         "",
         ""},
        {"local part of 65",
         "POST",
         "/api/v1/tickets",
         {bearer},
         "{\"email\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@x.org\",\"subject\":\"s\","
         "\"description\":\"d\",\"deptid\":1,\"priorityid\":1}",
         400,
         "email is not a valid address",
         "",
         ""},
        {"local part of 250",
         "POST",
         "/api/v1/tickets",
         {bearer},
         "{\"email\":"
         "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@x.org\",\"subject\":\"s\",\"description\":\"d\",\"deptid\":1,"
         "\"priorityid\":1}",
         400,
         "email is not a valid address",
         "",
         ""},
        {"leading dot",
         "POST",
         "/api/v1/tickets",
         {bearer},
         "{\"email\":\".ann@x.org\",\"subject\":\"s\",\"description\":\"d\",\"deptid\":1,\"priorityid\":1}",
         400,
         "email is not a valid address",
         "",
         ""},
        {"trailing dot",
         "POST",
         "/api/v1/tickets",
         {bearer},
         "{\"email\":\"ann.@x.org\",\"subject\":\"s\",\"description\":\"d\",\"deptid\":1,\"priorityid\":1}",
         400,
         "email is not a valid address",
         "",
         ""},
        {"doubled dot",
         "POST",
         "/api/v1/tickets",
         {bearer},
         "{\"email\":\"an..n@x.org\",\"subject\":\"s\",\"description\":\"d\",\"deptid\":1,\"priorityid\":1}",
         400,
         "email is not a valid address",
         "",
         ""},
        {"doubled dot in the domain",
         "POST",
         "/api/v1/tickets",
         {bearer},
         "{\"email\":\"ann@x..org\",\"subject\":\"s\",\"description\":\"d\",\"deptid\":1,\"priorityid\":1}",
         400,
         "email is not a valid address",
         "",
         ""},
        {"no subject",
         "POST",
         "/api/v1/tickets",
         {bearer},
         "{\"email\":\"a@b.c\",\"description\":\"d\"}",
         400,
         "subject is required",
         "",
         ""},
        {"no description",
         "POST",
         "/api/v1/tickets",
         {bearer},
         "{\"email\":\"a@b.c\",\"subject\":\"s\"}",
         400,
         "description is required",
         "",
         ""},
        {"no department",
         "POST",
         "/api/v1/tickets",
         {bearer},
         "{\"email\":\"a@b.c\",\"subject\":\"s\",\"description\":\"d\",\"priorityid\":1}",
         400,
         "deptid is required and must be an active department",
         "",
         ""},
        {"inactive department",
         "POST",
         "/api/v1/tickets",
         {bearer},
         "{\"email\":\"a@b.c\",\"subject\":\"s\",\"description\":\"d\",\"deptid\":3,\"priorityid\":1}",
         400,
         "deptid is required and must be an active department",
         "",
         ""},
        {"department past 32 bits",
         "POST",
         "/api/v1/tickets",
         {bearer},
         "{\"email\":\"a@b.c\",\"subject\":\"s\",\"description\":\"d\",\"deptid\":4294967297,\"priorityid\":1}",
         400,
         "deptid is required and must be an active department",
         "",
         ""},
        {"inactive priority",
         "POST",
         "/api/v1/tickets",
         {bearer},
         "{\"email\":\"a@b.c\",\"subject\":\"s\",\"description\":\"d\",\"deptid\":\"1\",\"priorityid\":5}",
         400,
         "priorityid is required and must be an active priority",
         "",
         ""},
        {"chunked create",
         "POST",
         "/api/v1/tickets",
         {bearer, "Transfer-Encoding: chunked"},
         "0\r\n\r\n",
         400,
         "email is required",
         "",
         ""},
        {"reply no email", "POST", t + "/replies", {bearer}, "{\"text\":\"x\"}", 400, "email is required", "", ""},
        {"reply no text",
         "POST",
         t + "/replies",
         {bearer},
         "{\"email\":\"ann@x.org\",\"text\":\"\"}",
         400,
         "text is required",
         "",
         ""},
        {"reply stranger",
         "POST",
         t + "/replies",
         {bearer},
         "{\"email\":\"eve@x.org\",\"text\":\"x\"}",
         403,
         "email does not match this ticket's requester",
         "",
         ""},
        {"too large",
         "POST",
         "/api/v1/tickets",
         {bearer, "Content-Length: 262145"},
         "",
         413,
         "request body too large",
         "",
         ""},
        {"4 GiB + 10",
         "POST",
         "/api/v1/tickets",
         {bearer, "Content-Length: 4294967306"},
         "",
         413,
         "request body too large",
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawReply r = RawHttp(this->port, RawRequest(c.method, c.path, c.headers, c.body));
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(this->Error(c.message), r.body);
        // The additional header belongs between Cache-Control and Content-Length, so the expected
        // list is put together in that order.
        std::vector<std::string> names = {"Content-Type", "Cache-Control"};
        if (!c.extraName.empty()) names.push_back(c.extraName);
        names.push_back("Content-Length");
        names.push_back("Connection");
        EXPECT_EQ(names, r.HeaderNames());
        if (!c.extraName.empty()) EXPECT_EQ(c.extraValue, r.Header(c.extraName));
        // The announced length is checked against the bytes received.
        EXPECT_EQ(std::to_string(r.body.size()), r.Header("Content-Length"));
    }
    // A lower-case scheme with several blanks; a 256-byte token is checked.
    EXPECT_EQ(
        200, RawHttp(this->port, RawRequest("GET", "/api/v1/tickets", {std::string("Authorization: bearer   ") + kAll}))
                 .status);
    // Exactly the longest token that is still looked up; the next request adds one byte to it.
    const std::string longest(256, 'k');
    this->AddToken(longest, 1, 0, 0);
    EXPECT_EQ(200, this->Call("GET", "/api/v1/events", longest).status);
    // A 257-byte token is refused before the database is asked.
    int selects = this->Faults().Count(FaultKind::Select, "SELECT atid");
    EXPECT_EQ(401, this->Call("GET", "/api/v1/events", longest + "k").status);
    // A 401 alone would not show whether the token table was read. The fault seam counts the
    // statements, and an unchanged count shows that it was not.
    EXPECT_EQ(selects, this->Faults().Count(FaultKind::Select, "SELECT atid"));
}

// Long texts of a character-rich kind, so that a copy cut or changed anywhere shows.
std::string LongText(size_t size)
{
    // The text repeats a 14-byte pattern: one word of six bytes with a two-byte letter, its blank
    // included, then two of four bytes.
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) text += i % 3 ? "jam " : "caf\xc3\xa9 ";
    // The cut may fall inside the two-byte letter, so the loop below takes off trailing non-ASCII
    // bytes and the result can be shorter than asked. A size of 5 gives just "caf". The sizes used
    // here come out exact: 60,000 is 4,285 patterns plus 10 bytes, which ends on a blank. The size
    // must be above 0, since back() needs a character.
    text.resize(size);
    while (((unsigned char)text.back() & 0xC0) == 0x80 || ((unsigned char)text.back() & 0xC0) == 0xC0) text.pop_back();
    return text;
}

// A description or reply is stored whole, however long, within the body's
// limit of 262,144 bytes; a body over it is refused with 413 and nothing is
// stored. The subject keeps its cut.
TYPED_TEST(RestApi, LongTextsAreStoredWholeWithinTheBodyLimit)
{
    // The texts go into the JSON as they are, so they may hold no quote, backslash or control
    // character; LongText and the repeated letters meet that.
    auto create = [&](const std::string& description, const std::string& subject = "Big") {
        return this->Call("POST", "/api/v1/tickets", kAll,
                          "{\"email\":\"ann@x.org\",\"subject\":\"" + subject +
                              "\",\"deptid\":1,\"priorityid\":1,\"description\":\"" + description + "\"}");
    };
    // The lowest mid of a ticket is its first message, the description; a reply added later gets a
    // higher one and does not disturb this.
    auto stored = [&](const RawReply& r) {
        std::string mid = this->Db().Value("SELECT MIN(mid) FROM helvn_s_message WHERE qid = " + Field(r.body, "qid"));
        return this->Column("helvn_s_message", "textcontent", "mid = " + mid);
    };
    const std::string sixty = LongText(60000), most = LongText(250000);
    RawReply created = create(sixty, std::string(600, 's'));
    ASSERT_EQ(201, created.status) << created.body;
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not two texts of
    // 60,000 bytes.
    EXPECT_TRUE(stored(created) == sixty) << "the 60,000-byte description was not stored as sent";
    // The subject was sent with 600 characters and is cut to 500 without an error, unlike the
    // description.
    EXPECT_EQ(std::string(500, 's'), Field(created.body, "subject"));

    RawReply reply = this->Call("POST", "/api/v1/tickets/" + Field(created.body, "tag") + "/replies", kAll,
                                "{\"email\":\"ann@x.org\",\"text\":\"" + sixty + "\"}");
    ASSERT_EQ(201, reply.status) << reply.body;
    EXPECT_TRUE(this->Column("helvn_s_message", "textcontent", "mid = " + Field(reply.body, "messageid")) == sixty)
        << "the 60,000-byte reply was not stored as sent";

    RawReply large = create(most);
    ASSERT_EQ(201, large.status) << large.body;
    EXPECT_TRUE(stored(large) == most) << "the 250,000-byte description was not stored as sent";

    // The largest body there may be is read whole; one byte more is refused.
    std::string head = "{\"email\":\"big@x.org\",\"subject\":\"Edge\",\"deptid\":1,\"priorityid\":1,\"description\":\"";
    // The 2 stands for the closing quote and brace: head, filler and these two bytes add up to
    // exactly 262,144.
    RawReply edge =
        this->Call("POST", "/api/v1/tickets", kAll, head + std::string(262144 - head.size() - 2, 'd') + "\"}");
    ASSERT_EQ(201, edge.status) << edge.body;
    // LENGTH counts bytes in MariaDB and characters in SQLite. The filler is plain ASCII, so both
    // give the same number.
    EXPECT_EQ(std::to_string(262144 - head.size() - 2),
              this->Column("helvn_s_message", "LENGTH(textcontent)", "qid = " + Field(edge.body, "qid")));
    // Counted before the refused request, so the equal count afterwards shows that no ticket was
    // made from part of the body.
    std::string before = this->Db().Value("SELECT COUNT(*) FROM helvn_s_query");
    RawReply over = create(LongText(300000));
    EXPECT_EQ(413, over.status);
    EXPECT_EQ(this->Error("request body too large"), over.body);
    EXPECT_EQ(before, this->Db().Value("SELECT COUNT(*) FROM helvn_s_query"));
}

// Sends three replies to one ticket: while it is open, while it has the status with code 600, and
// in that status again with the reopening update made to fail. The status is set directly in the
// table between the steps.
TYPED_TEST(RestApi, RepliesReopenAndReportALostReopen)
{
    std::string tag = this->MakeTicket();
    std::string qid = this->QidOf(tag);
    const std::string path = "/api/v1/tickets/" + tag + "/replies";
    RawReply first = this->Call("POST", path, kAll, "{\"email\":\"Ann@X.org\",\"text\":\"more\"}");
    ASSERT_EQ(201, first.status) << first.body;
    // The highest mid is the newest message, so this is the reply just sent.
    std::string mid = this->Db().Value("SELECT MAX(mid) FROM helvn_s_message WHERE qid = " + qid);
    EXPECT_EQ("{\"qid\":" + qid + ",\"messageid\":" + mid + ",\"status\":\"accepted\",\"reopened\":false}", first.body);
    EXPECT_EQ("/api/v1/tickets/" + tag, first.Header("Location"));
    // The requester is matched without regard to case, yet the message keeps the address in the
    // form in which it was sent.
    EXPECT_EQ("more|Ann@X.org", this->Column("helvn_s_message", "textcontent", "mid = " + mid) + "|" +
                                    this->Column("helvn_s_message", "email", "mid = " + mid));

    const std::string resolved = std::to_string(this->StatusOfCode(600));
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET statusid = " + resolved + " WHERE qid = " + qid));
    RawReply reopened = this->Call("POST", path, kAll, "{\"email\":\"ann@x.org\",\"text\":\"again\"}");
    EXPECT_EQ(201, reopened.status);
    EXPECT_NE(std::string::npos, reopened.body.find("\"reopened\":true}")) << reopened.body;
    // A reopened ticket does not return to its first status but gets the one with code 900.
    EXPECT_EQ(std::to_string(this->StatusOfCode(900)), this->TicketColumn(std::stoull(qid), "statusid"));

    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET statusid = " + resolved + " WHERE qid = " + qid));
    // The database refuses the reopen alone (a lost connection would take the
    // whole reply with it, and the reply runs once more).
    hvtest::FaultRule reopen = MakeRule(FaultKind::Update, "UPDATE helvn_s_query SET statusid = ?, reopencount",
                                        FaultAction::DriverCode, 1, this->kBackEnd == DBBackEndSQLite ? 1 : 1064);
    reopen.times = 0;
    // The rule matches the update that sets statusid together with reopencount, so the statements
    // that store the reply still run. The codes, 1 for SQLite and 1064 for MariaDB, are errors of
    // a statement and leave the connection usable.
    this->Faults().Add(reopen);
    RawReply lost = this->Call("POST", path, kAll, "{\"email\":\"ann@x.org\",\"text\":\"third\"}");
    // Still 201, because the reply itself was stored. The client learns of the lost reopening from
    // "reopened" and the warning, and must not send the reply again.
    EXPECT_EQ(201, lost.status);
    EXPECT_NE(std::string::npos, lost.body.find("\"reopened\":false,\"warning\":\"the reply was added but the ticket "
                                                "could not be reopened\"}"))
        << lost.body;
    EXPECT_EQ(resolved, this->TicketColumn(std::stoull(qid), "statusid"));
    // Exactly one row shows that the failed update neither undid the reply nor caused it to be
    // stored twice.
    EXPECT_EQ("1", this->Db().Value("SELECT COUNT(*) FROM helvn_s_message WHERE textcontent = 'third'"));

    // Another department's ticket is not found for a scoped token, even with the right e-mail.
    EXPECT_EQ(404, this->Call("POST", path, kDept2, "{\"email\":\"ann@x.org\",\"text\":\"x\"}").status);
}

TYPED_TEST(RestApi, AttachmentsOfNotesAndSourceCopiesStayHidden)
{
    hvtest::TicketInput in;
    in.AddFile("report<1>.txt", "visible bytes");
    in.AddFile("source.eml", "mail source");
    std::string tag = this->MakeTicket(1, "ann@x.org", &in);
    std::string qid = this->QidOf(tag);
    // The file came in like any other; setting attrole to 1 by hand is what makes the API hide it.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_attachment SET attrole = 1 WHERE filename = 'source.eml'"));
    QueryRow ticket;
    // The row is cleared before the store fills it, and its strings are released by
    // FreeQueryRowStrings once the reply has been added.
    ClearQueryRow(&ticket);
    ASSERT_EQ(1, this->Store()->ReadTicketByTag(tag.c_str(), &ticket));
    AttachmentPartList parts;
    AttachmentPartNode* part = AppendAttachmentPart(&parts);
    AssignCStringToBuffer(&part->filename, "note.txt");
    AssignCStringToBuffer(&part->contenttype, "text/plain");
    // The length is given explicitly: six bytes, without a terminating zero.
    part->content.Assign("secret", 6);
    ScopedTextBuffer text("n"), plain("n");
    int32_t stored = 0, updated = 0;
    // EXPECT and not ASSERT, so the two clean-up calls below still run when the reply could not be
    // added.
    EXPECT_NE(0u, this->Store()->AddAgentReply(&ticket, 7, "Bo", "Ek", "bo@x.org", text.get(), plain.get(), 1, 0,
                                               &parts, &stored, &updated));
    FreeAttachmentPartList(&parts);
    FreeQueryRowStrings(&ticket);
    std::string visible = this->Db().Value("SELECT attachid FROM helvn_s_attachment WHERE filename = 'report<1>.txt'");
    std::string source = this->Db().Value("SELECT attachid FROM helvn_s_attachment WHERE filename = 'source.eml'");
    std::string note = this->Db().Value("SELECT attachid FROM helvn_s_attachment WHERE filename = 'note.txt'");
    // With an empty id the request below would become /api/v1/attachments/ and be turned away as
    // an unknown endpoint, which says nothing about hidden files.
    ASSERT_FALSE(note.empty());

    RawReply list = this->Call("GET", "/api/v1/tickets/" + tag + "/attachments");
    ASSERT_EQ(200, list.status);
    // The visible file has to be the first entry; together with "count":1 further down this leaves
    // no room for the two hidden ones.
    EXPECT_EQ(0u, list.body.find("{\"qid\":" + qid + ",\"tag\":\"" + tag +
                                 "\",\"attachments\":[{\"attachid\":" + visible + ","));
    EXPECT_NE(std::string::npos, list.body.find(",\"url\":\"/api/v1/attachments/" + visible + "\""));
    EXPECT_NE(std::string::npos, list.body.find("\"contentid\":\"\",\"inline\":false}],\"count\":1}"));
    EXPECT_EQ(std::string::npos, list.body.find("note.txt"));
    EXPECT_EQ(std::string::npos, list.body.find("source.eml"));

    RawReply file = this->Call("GET", "/api/v1/attachments/" + visible);
    ASSERT_EQ(200, file.status);
    EXPECT_EQ("visible bytes", file.body);
    EXPECT_EQ((std::vector<std::string>{"Content-Type", "Content-Disposition", "X-Content-Type-Options",
                                        "Content-Security-Policy", "Cache-Control", "Content-Length", "Connection"}),
              file.HeaderNames());
    // Keeps browsers from guessing another type for an uploaded file. The policy on the next line,
    // with sandbox and no sources allowed, keeps a file opened in the browser from running
    // scripts.
    EXPECT_EQ("nosniff", file.Header("X-Content-Type-Options"));
    EXPECT_EQ("default-src 'none'; sandbox", file.Header("Content-Security-Policy"));
    EXPECT_EQ("no-store", file.Header("Cache-Control"));
    EXPECT_EQ(0u, file.Header("Content-Disposition").find("attachment; filename="));
    // The stored name is report<1>.txt, so the angle bracket must have been replaced or encoded
    // before it reached the header.
    EXPECT_EQ(std::string::npos, file.Header("Content-Disposition").find('<'));
    for (const std::string& hidden : {note, source}) {
        SCOPED_TRACE(hidden);
        // The same answer as for an id that does not exist, so the caller cannot learn that the
        // file is there.
        EXPECT_EQ(this->Error("attachment not found"), this->Call("GET", "/api/v1/attachments/" + hidden).body);
    }
    EXPECT_EQ(404, this->Call("GET", "/api/v1/attachments/" + visible, kDept2).status);
    EXPECT_EQ(404, this->Call("GET", "/api/v1/tickets/" + tag + "/attachments", kDept2).status);
}

TYPED_TEST(RestApi, EventCursorFollowsCommitOrder)
{
    std::string tag = this->MakeTicket();
    QueryRow ticket;
    ClearQueryRow(&ticket);
    ASSERT_EQ(1, this->Store()->ReadTicketByTag(tag.c_str(), &ticket));
    // Creating the ticket may record events of its own; clearing them leaves just those that
    // record adds below.
    this->ClearEvents();
    const int64_t t = 1800000000;
    auto record = [&](int code, int64_t when) {
        EXPECT_EQ(1, this->Store()->RecordTicketEvent(code, &ticket, when, 0, nullptr, nullptr, nullptr, "Ann", "Lee",
                                                      "ann@x.org", 0));
    };
    record(200, t + 5);
    RawReply page = this->Call("GET", "/api/v1/events?since=" + std::to_string(t));
    ASSERT_EQ(200, page.status);
    // Field takes the first event's qeid. The "next_qeid" at the end of the page does not match,
    // because the key is searched with its opening quote.
    std::string q1 = Field(page.body, "qeid");
    EXPECT_NE(std::string::npos, page.body.find("],\"count\":1,\"capped\":false,\"next_since\":" +
                                                std::to_string(t + 5) + ",\"next_qeid\":" + q1 + "}"));
    // Stamped earlier, committed later: the cursor still finds it.
    record(300, t);
    // The new event is stamped t, five seconds before the cursor's time, yet it is returned: with
    // after_qeid given, the order of the ids decides and not the time.
    RawReply next = this->Call("GET", "/api/v1/events?since=" + std::to_string(t + 5) + "&after_qeid=" + q1);
    EXPECT_EQ(1, Count(next.body, "\"qeid\":"));
    EXPECT_NE(std::string::npos, next.body.find("\"eventcode\":300,\"timestamp\":" + std::to_string(t))) << next.body;
    // Nothing new: the cursor stays.
    std::string q2 = Field(next.body, "qeid");
    // The first event, stamped t + 5, is later than this since but is not repeated, because its id
    // lies before q2. With nothing to report, the answer returns the caller's own since and id.
    RawReply empty = this->Call("GET", "/api/v1/events?since=" + std::to_string(t) + "&after_qeid=" + q2);
    EXPECT_EQ("{\"events\":[],\"count\":0,\"capped\":false,\"next_since\":" + std::to_string(t) +
                  ",\"next_qeid\":" + q2 + "}",
              empty.body);
    // A negative since reads as 0.
    EXPECT_EQ(this->Call("GET", "/api/v1/events?since=0").body, this->Call("GET", "/api/v1/events?since=-7").body);

    // 500 rows without a webhook bit: nothing written, capped, the cursor past them.
    this->ClearEvents();
    for (int i = 0; i < 500; ++i) record(600, t);
    // Ids rise while the times fall from t + 1000 to t - 199, so a cursor that relied on time
    // would skip or repeat events.
    for (int i = 0; i < 1200; ++i) record(i % 2 ? 200 : 400, t + 1000 - i);  // times out of order
    RawReply quiet = this->Call("GET", "/api/v1/events");
    // "capped" follows the rows read and not the events written. A client that stopped at an empty
    // page would miss the 1,200 events behind these rows.
    EXPECT_NE(std::string::npos, quiet.body.find("{\"events\":[],\"count\":0,\"capped\":true,")) << quiet.body;
    std::set<std::string> seen;
    std::string since = Field(quiet.body, "next_since"), after = Field(quiet.body, "next_qeid");
    // The limit ends the loop if the cursor ever stops moving. The first page showed no event, so
    // a page reads at most 500 rows and the 1,200 take at least three.
    for (int pages = 0; pages < 10; ++pages) {
        RawReply r = this->Call("GET", "/api/v1/events?since=" + since + "&after_qeid=" + after);
        // Each event object begins with this text; Field then reads the id from the rest of the
        // body starting there. A false from insert means that an event was delivered twice.
        for (size_t at = r.body.find("{\"qeid\":"); at != std::string::npos; at = r.body.find("{\"qeid\":", at + 1))
            EXPECT_TRUE(seen.insert(Field(r.body.substr(at), "qeid")).second);
        since = Field(r.body, "next_since");
        after = Field(r.body, "next_qeid");
        if (Field(r.body, "capped") == "false") break;
    }
    EXPECT_EQ(1200u, seen.size());
    // A scoped token reads only its department's events; the cursor moves the same.
    RawReply scoped = this->Call("GET", "/api/v1/events", kDept2);
    // All events here belong to department 1, so the scoped token gets none of them, but the page
    // still counts as full and tells the client to go on.
    EXPECT_NE(std::string::npos, scoped.body.find("{\"events\":[],\"count\":0,\"capped\":true,"));
    FreeQueryRowStrings(&ticket);
}

// Makes one kind of statement fail for each case and checks the answer. Three places give the
// shared 503, while the ticket list answers with its own 500.
TYPED_TEST(RestApi, DatabaseFailuresAnswer503OrTheListsOwn500)
{
    std::string tag = this->MakeTicket();
    const std::string unavailable = "{\"error\":\"the database is temporarily unavailable - retry later\"}";
    struct Case {
        const char* name;
        // The beginning of the statement to fail. "SELECT qid" serves both the single ticket and
        // the list, so the path decides which of the two is hit.
        std::string prefix;
        std::string path;
        int occurrence;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"token table", "SELECT atid", "/api/v1/events", 1, 503, unavailable},
        {"ticket", "SELECT qid", "/api/v1/tickets/" + tag, 1, 503, unavailable},
        {"event page", "SELECT qeid", "/api/v1/events", 1, 503, unavailable},
        {"ticket list", "SELECT qid", "/api/v1/tickets", 1, 500, "{\"error\":\"could not list the tickets\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the token-table rule of the first case would stay active, and the later
        // requests would fail at the token check before reaching their own statement.
        this->Faults().Clear();
        hvtest::FaultRule rule = MakeRule(FaultKind::Select, c.prefix, FaultAction::LoseUnrun, c.occurrence);
        rule.times = 0;
        this->Faults().Add(rule);
        RawReply r = this->Call("GET", c.path);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.body, r.body);
        // Retry-After goes with the 503 alone; Header gives "" for a header that is absent, which
        // is what the 500 case expects.
        EXPECT_EQ(c.status == 503 ? "5" : "", r.Header("Retry-After"));
    }
}

}  // namespace
