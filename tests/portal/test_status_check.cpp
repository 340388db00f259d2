// The request status page over a real web server, on SQLite and the private
// MariaDB: the ticket look-up, the requester's ticket view, the tokened
// download and the requester's reply, with tickets seeded through the store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/hv_text_buffer.h"
#include "db/hv_support_store.h"
#include "portal/hv_portal_controller.h"
#include "portal/hv_portal_frame.h"
#include "portal/hv_status_check.h"
#include "store/hv_ticket_updates.h"
#include "tests/portal/hv_portal_fixture.h"
#include "tests/store/hv_store_race.h"
#include "tests/store/hv_ticket_test_input.h"
#include "tests/support/hv_browser_script.h"
#include "tests/support/hv_form_encode.h"
#include "tests/support/hv_held_points.h"
#include "tests/support/hv_helvnd_process.h"
#include "tests/support/hv_test_pictures.h"
#include "tests/support/hv_web_test_client.h"
#include "web/hv_page_controllers.h"
#include "web/hv_session_store.h"
#include "web/hv_web_server.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;
using hvtest::SetText;
using hvtest::TicketInput;

// The test thread writes this while the web server answers from threads of its own, hence the
// atomic. SetUp gives it the current time and it then stands still, so time passes for the portal
// only when a test adds to it.
std::atomic<uint64_t> g_fileTime{0};
// Handed to SetFileTimeClock as a plain function pointer, which is why the time it returns lives
// in a global and not in the fixture.
uint64_t FakeFileTime()
{
    return g_fileTime.load();
}
// One second in the clock's units: ten million to the second, so each unit is 100 nanoseconds.
// Moving the clock by 3601 * kSecond adds 36,010,000,000.
constexpr uint64_t kSecond = 10000000ull;

// One part of a multipart form. An empty type makes it an ordinary field and its fileName is then
// ignored; a type that is set makes it an upload.
struct Part {
    std::string name, value, fileName, type;
};

// Collects the download tokens named in a page's links. A set drops repeats, so a size of 1 shows
// that the links found all carry the same token. Callers that dereference begin() need a page with
// at least one download link.
std::set<std::string> TokensOf(const std::string& page)
{
    std::set<std::string> tokens;
    std::regex re("atok=([0-9a-f]+)");
    for (std::sregex_iterator i(page.begin(), page.end(), re), end; i != end; ++i) tokens.insert((*i)[1].str());
    return tokens;
}

// Runs the portal's web server inside the test process on a store whose statements can be made to
// fail. Tests change data through the store or by SQL, then ask over HTTP as a browser would, so
// one test can check both the page and the rows behind it. The clock, the controller and the
// server are set up in that order and taken down in reverse.
template <class B> class StatusPage : public hvtest::FaultStoreTest<B> {
protected:
    void SetUp() override
    {
        hvtest::FaultStoreTest<B>::SetUp();
        // The base class may skip the test or fail. Returning here leaves controller_ null, and
        // TearDown takes that as the sign that no server was started.
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        // The time is stored before the clock is switched over, so the first reading through
        // FakeFileTime is already a present-day one and not 0.
        g_fileTime = LocalFileTimeNow();
        SetFileTimeClock(FakeFileTime);
        InstallPortal(false);
        // The server is given only the raw pointer when the handler is registered below, so the
        // controller has to exist first and has to outlive the running server.
        controller_.reset(new CWGUIModelViewControllerHV_Index(this->Store(), nullptr, 0, 0));
        port_ = hvtest::FreeLoopbackPort();
        server_.Init();
        server_.AddListeningPort("", port_, 0);
        server_.RegisterHandler("/", DispatchToController, controller_.get());
        ASSERT_EQ(0, server_.Start());
    }
    void TearDown() override
    {
        // Stops the server before the controller goes, since a request still being answered would
        // use it. With a null controller_ the server was never initialised, and there is nothing
        // to stop.
        if (controller_) {
            server_.Stop();
            server_.Release();
            controller_.reset();
        }
        // Done whether or not the server ran: the clock is set for the whole process, and tests
        // that follow must not read the frozen time.
        SetFileTimeClock(nullptr);
        hvtest::FaultStoreTest<B>::TearDown();
    }

    hvtest::WebAnswer Get(const std::string& path) { return hvtest::WebFetch(port_, "GET", path); }
    // Every form of the status page posts to the same address; the checkaction field decides
    // whether it is a look-up, a reply or a request for the link mail.
    hvtest::WebAnswer PostForm(const std::vector<std::pair<std::string, std::string>>& fields)
    {
        return hvtest::WebFetch(port_, "POST", "/?oid=16", {"Content-Type: application/x-www-form-urlencoded"},
                                hvtest::FormBody(fields));
    }
    // Writes the multipart body by hand so that a test controls the file name, type and bytes of
    // each part. A part {"pic", bytes, "x.png", "image/png"} gets a filename and a Content-Type
    // line, while {"checkaction", "reply"} gets neither. No value may contain the boundary text.
    hvtest::WebAnswer PostParts(const std::vector<Part>& parts)
    {
        std::string boundary = "hvboundary39", body;
        for (const Part& p : parts) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
            if (!p.type.empty()) body += "; filename=\"" + p.fileName + "\"\r\nContent-Type: " + p.type;
            body += "\r\n\r\n" + p.value + "\r\n";
        }
        // The closing boundary has two more hyphens at its end; it tells the parser that no
        // further part follows.
        body += "--" + boundary + "--\r\n";
        return hvtest::WebFetch(port_, "POST", "/?oid=16", {"Content-Type: multipart/form-data; boundary=" + boundary},
                                body);
    }
    hvtest::WebAnswer LookUp(const std::string& number, const std::string& email)
    {
        return PostForm({{"checkaction", "ticket"}, {"check_ticketnum", number}, {"check_email", email}});
    }
    // Sends the number and the address along with the text, as the reply form does in its hidden
    // fields. No page is fetched first, so the server has to find the ticket from these fields
    // alone.
    hvtest::WebAnswer Reply(const std::string& tag, const std::string& email, const std::string& text)
    {
        return PostForm(
            {{"checkaction", "reply"}, {"check_ticketnum", tag}, {"check_email", email}, {"replytext", text}});
    }

    // A ticket of ann@x.org; its number in *tag.
    uint64_t NewTicket(std::string* tag, TicketInput* input = nullptr)
    {
        // Without an input of the caller's, a default one is used that lives until the function
        // returns. A caller who passes its own keeps it and any attachment parts it added.
        TicketInput local;
        TicketInput* in = input ? input : &local;
        uint64_t qid = this->Store()->CreateTicket(in->Get());
        EXPECT_NE(0u, qid);
        // The store writes the new ticket's number into the input, so it can be read only after
        // CreateTicket.
        if (tag) *tag = in->tag.CStr();
        return qid;
    }
    // Reads the ticket afresh on each call into the fixture's single row_, freeing the strings of
    // the row before. The pointer is valid until the next call: take what you need from one ticket
    // before asking for another.
    QueryRow* Ticket(uint64_t qid)
    {
        FreeQueryRowStrings(&row_);
        ClearQueryRow(&row_);
        EXPECT_EQ(1, this->Store()->FindTicketById(qid, &row_));
        return &row_;
    }
    // Tests name a status by its code, while tickets hold the id of a status row, so the code is
    // translated first. The change is made in the name of an agent, Bo.
    void SetStatusCode(uint64_t qid, int32_t code)
    {
        uint32_t id = this->Store()->FindStatusIdByCode(code);
        ASSERT_NE(0u, id);
        ASSERT_EQ(1, this->Store()->SetTicketStatus(qid, id, Ticket(qid)->deptid, 1, "Bo", "Agent", "bo@x.org"));
    }
    // Adds a reply, or an internal note when note is true, as the agent Bo. The text goes between
    // the paragraph tags unescaped, so pass words without markup. The parts list stays the
    // caller's, to be freed after the call.
    uint64_t AgentMessage(uint64_t qid, bool note, const std::string& text, AttachmentPartList* parts = nullptr)
    {
        ScopedTextBuffer content, plain(text.c_str());
        content.text.AppendCStr(("<p>" + text + "</p>").c_str());
        int32_t stored = 0, updated = 0;
        uint64_t mid = this->Store()->AddAgentReply(Ticket(qid), 1, "Bo", "Agent", "bo@x.org", content.get(),
                                                    plain.get(), note ? 1 : 0, 0, parts, &stored, &updated);
        EXPECT_NE(0u, mid);
        return mid;
    }
    // Returns the single value of any query as text, not just counts, so numbers are compared with
    // strings such as "1".
    std::string Count(const std::string& sql) { return this->Db().Value(sql); }

    // Ticket leaves the strings of the last row it read in row_; they are freed here, once the
    // test and TearDown are over.
    ~StatusPage() override { FreeQueryRowStrings(&row_); }

    WebServer server_;
    std::unique_ptr<CWGUIModelViewControllerHV_Index> controller_;
    int port_ = 0;
    // Starts zeroed because the first call of Ticket, and the destructor of a test that never
    // calls it, free its strings before any row was read.
    QueryRow row_ = {};
};

// Adds one file to a message's parts. The bytes are copied with their length, so a picture may
// contain zero bytes. A contentId makes the file the target of a "cid:" reference in the message's
// HTML; role 1 marks a copy that the requester's pages neither list nor hand out.
void AddPart(AttachmentPartList* list, const char* name, const char* type, const std::string& bytes,
             const char* contentId = "", int32_t role = 0)
{
    AttachmentPartNode* p = AppendAttachmentPart(list);
    AssignCStringToBuffer(&p->filename, name);
    AssignCStringToBuffer(&p->contenttype, type);
    AssignCStringToBuffer(&p->contentid, contentId);
    p->content.Assign(bytes.data(), (int32_t)bytes.size());
    p->role = role;
}

// Tells a ticket view from the look-up form by a link text that the view carries.
bool Found(const hvtest::WebAnswer& a)
{
    return a.body.find("Check another request") != std::string::npos;
}
// Compares with the portal's own constant, so a change of its wording does not break these tests.
bool NotFound(const hvtest::WebAnswer& a)
{
    return a.body.find(kLookupNotFound) != std::string::npos;
}
// True when the page announces an error in its title. An unknown ticket is reported without it, so
// tests check this apart from NotFound.
bool ErrorTitle(const hvtest::WebAnswer& a)
{
    return a.body.find("<title>Error: Check request status") != std::string::npos;
}

// Each test below runs once for every store back end, SQLite and MariaDB, so its SQL has to be
// understood by both.
TYPED_TEST_SUITE(StatusPage, hvtest::StoreBackends, hvtest::StoreBackendNames);

// The number may be typed in small letters, with blanks around it or with the letter O for a zero.
// Any other difference, and any address other than the requester's, gives the plain not-found
// answer.
TYPED_TEST(StatusPage, LookUpReadsTheNumberAsTypedAndNothingElse)
{
    std::string tag;
    this->NewTicket(&tag);
    // The offsets used below count on a number of 16 characters with its first hyphen at offset 3.
    ASSERT_EQ(16u, tag.size());
    std::string lower = tag;
    for (char& c : lower) c = (char)tolower((unsigned char)c);
    std::string withO = tag;
    // Only the last six characters are changed: an ending of 10A0B2 would become 1OAOB2. With no
    // zero among them the text equals the number and simply passes again.
    for (size_t i = 10; i < 16; ++i)
        if (withO[i] == '0') withO[i] = 'O';

    for (const std::string& typed : {tag, " \t" + lower + "\r\n", withO})
        EXPECT_TRUE(Found(this->LookUp(typed, "ann@x.org"))) << typed;
    // The address is compared without regard to case.
    EXPECT_TRUE(Found(this->LookUp(tag, "ANN@X.Org")));

    // Each of these differs from the real number in one place: first letter, a U at offset 4, an X
    // for the hyphen, one character short, and extra text after a blank. The first is a wrong
    // number only as long as real ones do not start with A.
    std::string wrongPrefix = "A" + tag.substr(1), withU = tag.substr(0, 4) + "U" + tag.substr(5),
                noHyphen = tag.substr(0, 3) + "X" + tag.substr(4), short15 = tag.substr(0, 15), trailing = tag + " x";
    for (const std::string& typed : {wrongPrefix, withU, noHyphen, short15, trailing}) {
        hvtest::WebAnswer a = this->LookUp(typed, "ann@x.org");
        EXPECT_EQ(200, a.status);
        EXPECT_TRUE(NotFound(a)) << typed;
        EXPECT_FALSE(ErrorTitle(a)) << typed;
        // The field comes back empty, so a number that was not found is not shown again.
        EXPECT_NE(std::string::npos, a.body.find("name=\"check_ticketnum\" value=\"\"")) << typed;
    }
    // A correct number with someone else's address gets the same answer as an unknown number, so
    // the page does not tell that the ticket exists.
    EXPECT_TRUE(NotFound(this->LookUp(tag, "bob@x.org")));

    // Refused addresses: the error flag and the refill, cut at a character boundary.
    hvtest::WebAnswer blank = this->LookUp(tag, " ann@x.org");
    // A blank before the address is refused, although blanks around the number are accepted. The
    // text comes back unchanged, with the field marked as the faulty one for screen readers.
    EXPECT_TRUE(ErrorTitle(blank));
    EXPECT_NE(std::string::npos, blank.body.find("value=\" ann@x.org\""));
    EXPECT_NE(std::string::npos, blank.body.find("aria-describedby=\"check_email-err\" aria-invalid=\"true\""));
    std::string e = "\xc3\xa9";
    std::string longAddress = "x@a";
    // Three bytes and 126 characters of two bytes make 255. The refill holds 3 + 125 * 2 = 253
    // bytes, because a 254th would be the first half of the next character.
    for (int i = 0; i < 126; ++i) longAddress += e;
    ASSERT_EQ(255u, longAddress.size());
    hvtest::WebAnswer tooLong = this->LookUp(tag, longAddress);
    EXPECT_TRUE(ErrorTitle(tooLong));
    EXPECT_NE(std::string::npos, tooLong.body.find("value=\"" + longAddress.substr(0, 253) + "\""));

    // The look-up reads both fields as C strings: what a NUL would hide is refused.
    hvtest::WebAnswer nulAddress = this->LookUp(tag, std::string("ann@x.org\0junk", 14));
    EXPECT_TRUE(ErrorTitle(nulAddress));
    EXPECT_FALSE(Found(nulAddress));
    EXPECT_NE(std::string::npos, nulAddress.body.find("aria-describedby=\"check_email-err\" aria-invalid=\"true\""));
    hvtest::WebAnswer nulNumber = this->LookUp(tag + std::string("\0junk", 5), "ann@x.org");
    // Unlike the address, a number with a zero byte is answered as not found and not as an error.
    EXPECT_TRUE(NotFound(nulNumber));
    EXPECT_FALSE(Found(nulNumber));

    // Any other action shows the empty form.
    hvtest::WebAnswer other =
        this->PostForm({{"checkaction", "Ticket"}, {"check_ticketnum", tag}, {"check_email", "ann@x.org"}});
    // The action is compared with its exact case, so "Ticket" does not count as "ticket" and the
    // correct number and address beside it are not looked at.
    EXPECT_FALSE(Found(other));
    EXPECT_FALSE(NotFound(other));
    EXPECT_NE(std::string::npos, other.body.find("Check on your requests"));
}

// Looking up a ticket that was merged shows the ticket it went into, along a chain of up to eight
// links. A longer chain is answered as not found.
TYPED_TEST(StatusPage, MergedTicketsAreFollowedUpToEightHops)
{
    std::vector<uint64_t> qids;
    std::vector<std::string> tags;
    for (int i = 0; i < 10; ++i) {
        TicketInput in;
        SetText(&in.subject, "Ticket " + std::to_string(i));
        std::string tag;
        qids.push_back(this->NewTicket(&tag, &in));
        tags.push_back(tag);
    }
    // A into B through the store, then a chain of nine by hand.
    ASSERT_EQ(1, this->Store()->MergeTicket(qids[0], qids[1], nullptr, nullptr, this->Ticket(qids[0])->deptid,
                                            this->Ticket(qids[1])->deptid, 1, "Bo", "Agent", "bo@x.org", nullptr));
    hvtest::WebAnswer merged = this->LookUp(tags[0], "ann@x.org");
    EXPECT_TRUE(Found(merged));
    // The heading comes from the ticket the look-up ended at, while the notice names the number
    // that was typed.
    EXPECT_NE(std::string::npos, merged.body.find("<h1>Ticket 1</h1>"));
    EXPECT_NE(std::string::npos,
              merged.body.find("Request <strong>" + tags[0] + "</strong> was combined with the request below"));

    // Links ticket 1 to 2, 2 to 3 and so on up to 8 to 9. With the merge of 0 into 1 above, ticket
    // 9 is nine links away from ticket 0 and eight from ticket 1, one on each side of the limit.
    for (int i = 1; i < 9; ++i)
        ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET mergedto = " + std::to_string(qids[i + 1]) +
                                    " WHERE qid = " + std::to_string(qids[i])));
    EXPECT_TRUE(NotFound(this->LookUp(tags[0], "ann@x.org")));  // nine hops
    hvtest::WebAnswer eight = this->LookUp(tags[1], "ann@x.org");
    EXPECT_NE(std::string::npos, eight.body.find("<h1>Ticket 9</h1>"));
}

// Follows a plain-text reply from the form to the stored row and back to the page, then checks two
// replies that must store nothing.
TYPED_TEST(StatusPage, PlainReplyIsStoredAndReopensADoneTicket)
{
    std::string tag;
    uint64_t qid = this->NewTicket(&tag);
    this->SetStatusCode(qid, 600);
    hvtest::WebAnswer view = this->LookUp(tag, "ann@x.org");
    // The view of a solved ticket warns beforehand that a reply opens it again, and the reply box
    // refers to that warning.
    EXPECT_NE(std::string::npos, view.body.find("aria-describedby=\"replytext-reopen replytext-hint\""));

    hvtest::WebAnswer a = this->Reply(tag, "ANN@x.org", "Still **broken**, see [docs](https://example.com/d).");
    EXPECT_EQ(200, a.status);
    EXPECT_FALSE(ErrorTitle(a));
    EXPECT_NE(std::string::npos, a.body.find("Your reply was added to the request.</div>"));
    // The reply moved the ticket from the status with code 600 to the one with code 900.
    EXPECT_EQ(std::to_string(this->Store()->FindStatusIdByCode(900)),
              this->Count("SELECT statusid FROM helvn_s_query WHERE qid = " + std::to_string(qid)));
    EXPECT_NE(std::string::npos, a.body.find("<span class=\"sv-timeline-text\">You replied</span>"));
    // The page shows the typed asterisks as bold text, and the message is stored with format 4,
    // the same one the rich replies get.
    EXPECT_NE(std::string::npos, a.body.find("<strong>broken</strong>"));
    EXPECT_EQ("4", this->Count("SELECT format FROM helvn_s_message WHERE qid = " + std::to_string(qid) +
                               " AND msgtype = 100 ORDER BY mid DESC LIMIT 1"));

    // Only blanks and no-break spaces: refused, nothing stored.
    std::string messages = this->Count("SELECT COUNT(*) FROM helvn_s_message");
    // C2 A0 is the no-break space in UTF-8. Trimming ordinary blanks alone would leave this text
    // non-empty, and an apparently blank message would be stored.
    hvtest::WebAnswer empty = this->Reply(tag, "ann@x.org", "  \xc2\xa0 \n\xc2\xa0");
    EXPECT_NE(std::string::npos, empty.body.find("Please write a message before sending."));
    EXPECT_FALSE(ErrorTitle(empty));
    // The count covers the whole table, so a message stored with any ticket would show.
    EXPECT_EQ(messages, this->Count("SELECT COUNT(*) FROM helvn_s_message"));

    // A changed hidden address finds nothing.
    hvtest::WebAnswer other = this->Reply(tag, "eve@x.org", "hello");
    EXPECT_TRUE(NotFound(other));
    EXPECT_EQ(messages, this->Count("SELECT COUNT(*) FROM helvn_s_message"));
}

// A plain reply over 20,000 bytes is shortened, preferably at a blank, and the requester is told
// so.
TYPED_TEST(StatusPage, LongPlainRepliesAreCutAtABlankOrACharacter)
{
    std::string tag;
    uint64_t qid = this->NewTicket(&tag);
    std::string words;
    while (words.size() < 25000) words += "lorem ipsum ";
    hvtest::WebAnswer a = this->Reply(tag, "ann@x.org", words);
    EXPECT_NE(std::string::npos, a.body.find("shortened to fit the length limit"));
    std::string stored = this->Count("SELECT textcontent FROM helvn_s_message WHERE qid = " + std::to_string(qid) +
                                     " AND msgtype = 100 ORDER BY mid DESC LIMIT 1");
    // The words repeat every 12 bytes with blanks at offsets 5 and 11. Offset 19,999 is 1,666 * 12
    // + 7, so the last blank up to there is at 19,997 and the stored text ends with "lorem".
    size_t lastBlank = words.rfind(' ', 20000 - 1);
    std::string expected = words.substr(0, lastBlank);
    while (!expected.empty() && expected.back() == ' ') expected.pop_back();
    EXPECT_EQ(expected, stored);

    // No blank in the last 2,048 bytes: cut at the character boundary below 20,000.
    std::string dense(17000, 'a');
    // The one blank is at offset 17,000, well before the last 2,048 bytes, which begin at 17,952.
    // The two-byte characters start at odd offsets from 17,001 on, so one of them occupies 19,999
    // and 20,000 and has to go as a whole.
    dense += ' ';
    while (dense.size() < 25000) dense += "\xc3\xa9";
    this->Reply(tag, "ann@x.org", dense);
    std::string kept = this->Count("SELECT textcontent FROM helvn_s_message WHERE qid = " + std::to_string(qid) +
                                   " AND msgtype = 100 ORDER BY mid DESC LIMIT 1");
    EXPECT_EQ(dense.substr(0, 19999), kept);  // 20,000 would split a character
}

// When the message cannot be written the requester gets the text back to send again, and neither a
// message nor an event is left behind.
TYPED_TEST(StatusPage, AFailedInsertStoresNothingAndRefillsTheForm)
{
    std::string tag;
    uint64_t qid = this->NewTicket(&tag);
    // The store settles a lost insert by looking for the row it meant to write: the
    // ticket's first message must not look like it (same author and second).
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_message SET adddate = adddate - 100"));
    std::string messages = this->Count("SELECT COUNT(*) FROM helvn_s_message");
    hvtest::FaultRule rule = MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_message", FaultAction::LoseUnrun);
    rule.times = 0;  // every attempt, retries included
    this->Faults().Add(rule);
    hvtest::WebAnswer a = this->Reply(tag, "ann@x.org", "Kept <for> later");
    // Proves that the rule matched the store's statement; if the SQL were worded differently, no
    // fault would be raised at all.
    EXPECT_GT(this->Faults().Fired(), 0);
    EXPECT_TRUE(ErrorTitle(a));
    EXPECT_NE(std::string::npos,
              a.body.find("Your reply could not be saved just now &mdash; please try again in a moment."));
    // The text comes back escaped. A browser drops a line break directly after the opening
    // textarea tag, so the one the page puts there does not become part of the reply.
    EXPECT_NE(std::string::npos, a.body.find("\nKept &lt;for&gt; later</textarea>"));
    EXPECT_NE(std::string::npos,
              a.body.find("<p class=\"sv-error-text\" id=\"replytext-err\">Your reply could not be saved just now - "
                          "please press Send reply again in a moment.</p>"));
    EXPECT_NE(std::string::npos, a.body.find("replytext-hint replytext-err\" aria-invalid=\"true\""));
    EXPECT_EQ(messages, this->Count("SELECT COUNT(*) FROM helvn_s_message"));
    // Code 200 is the event of a requester's reply. It must not be in the ticket's history when
    // the message itself was not stored.
    EXPECT_EQ("0", this->Count("SELECT COUNT(*) FROM helvn_s_queryevent WHERE eventcode = 200 AND qid = " +
                               std::to_string(qid)));
}

// The message and the ticket's status are separate outcomes: if only the update of the ticket
// fails, the reply stays stored, the page warns instead of confirming, and one audit line is
// logged.
TYPED_TEST(StatusPage, AReplyWhoseTicketCannotBeReopenedWarnsAndIsAudited)
{
    std::string tag;
    uint64_t qid = this->NewTicket(&tag);
    this->SetStatusCode(qid, 800);
    // The database refuses the ticket's updates alone (a lost connection would
    // take the whole reply with it, and the reply runs once more).
    hvtest::FaultRule rule = MakeRule(FaultKind::Update, "UPDATE helvn_s_query SET", FaultAction::DriverCode, 1,
                                      this->kBackEnd == DBBackEndSQLite ? 1 : 1064);
    // A count of 0 means no limit, so later attempts at the update fail as well. The error number
    // above depends on the back end because each driver has numbers of its own.
    rule.times = 0;
    this->Faults().Add(rule);
    hvtest::WebAnswer a = this->Reply(tag, "ann@x.org", "Please reopen this.");
    this->Faults().Clear();
    EXPECT_FALSE(ErrorTitle(a));
    EXPECT_NE(std::string::npos, a.body.find("sv-alert--warn\" role=\"status\""));
    EXPECT_NE(std::string::npos, a.body.find("but the request could not be reopened just now"));
    // The usual confirmation must not appear beside the warning.
    EXPECT_EQ(std::string::npos, a.body.find("Your reply was added to the request.</div>"));
    EXPECT_EQ(1, this->LinesEqual("AUDIT ticket " + std::to_string(qid) +
                                  ": a requester reply was stored but the ticket could not be updated or reopened"));
    // The text is part of the condition because the ticket's own first message can be of type 100
    // too.
    EXPECT_EQ("1", this->Count("SELECT COUNT(*) FROM helvn_s_message WHERE msgtype = 100 AND qid = " +
                               std::to_string(qid) + " AND textcontent LIKE 'Please reopen%'"));
}

// Replies held after the page read their ticket (a test point before the
// reply's transaction). An agent resolves the ticket meanwhile: the reply
// reopens it, and the newest event tells the ticket's status. Two replies to
// one resolved ticket, let go in turn: one reopen, and neither page says the
// request could not be reopened.
TYPED_TEST(StatusPage, RepliesHeldAfterTheirPageReadMeetACloseAndEachOther)
{
    const std::string opened = std::to_string(this->Store()->FindStatusIdByCode(900));
    const std::string resolved = std::to_string(this->Store()->FindStatusIdByCode(600));
    const std::string kNotReopened = "the request could not be reopened just now";
    const std::string kAdded = "Your reply was added to the request.</div>";
    // A second store on the same database plays the agent, so the change comes from outside the
    // store that is answering the held request.
    hvtest::SecondStore agent(&this->Db(), this->kBackEnd);
    ASSERT_TRUE(agent.Ok());
    ASSERT_EQ(0, agent.get()->LoadConfiguration());
    auto column = [&](uint64_t qid, const std::string& name) {
        return this->Count("SELECT " + name + " FROM helvn_s_query WHERE qid = " + std::to_string(qid));
    };
    // Writes a ticket's events in the order they were recorded as "code:status id " pairs, so that
    // one comparison checks their kind, order and number.
    auto events = [&](uint64_t qid) {
        std::string out;
        for (auto& row : this->Db().Query("SELECT eventcode, status FROM helvn_s_queryevent WHERE qid = " +
                                          std::to_string(qid) + " ORDER BY qeid"))
            out += row[0] + ":" + row[1] + " ";
        return out;
    };

    std::string tag;
    uint64_t qid = this->NewTicket(&tag);
    const uint64_t dept = this->Ticket(qid)->deptid;
    // Removes the events from the creation of the ticket; the list compared below then begins with
    // the agent's change.
    ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_queryevent"));
    {
        hvtest::WebAnswer answer;
        hvtest::HeldPoints points("requester-deciding");
        // The reply runs on a thread of its own because it blocks at the test point. Its answer
        // may be read only after Join.
        hvtest::Background reply(points, [&] { answer = this->Reply(tag, "ann@x.org", "Still broken."); });
        ASSERT_TRUE(points.WaitHeld("requester-deciding"));
        // The page has already read the ticket as open, so the reply can reopen it only if its
        // transaction looks at the status again.
        ASSERT_EQ(1, agent.get()->SetTicketStatus(qid, std::stoul(resolved), dept, 1, "Bo", "Agent", "bo@x.org"));
        points.LetGo("requester-deciding");
        reply.Join();
        EXPECT_EQ(200, answer.status);
        EXPECT_NE(std::string::npos, answer.body.find(kAdded));
        EXPECT_EQ(std::string::npos, answer.body.find(kNotReopened));
    }
    EXPECT_EQ(opened + "|1", column(qid, "statusid") + "|" + column(qid, "reopencount"));
    // Event 400 is a change of status and 200 the reply: the agent resolves the ticket, the reply
    // is recorded with the status it leads to, and the reopening follows.
    EXPECT_EQ("400:" + resolved + " 200:" + opened + " 400:" + opened + " ", events(qid));

    qid = this->NewTicket(&tag);
    // Here the ticket is resolved before either page reads it, so both replies set out to reopen
    // it.
    this->SetStatusCode(qid, 600);
    ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_queryevent"));
    {
        hvtest::WebAnswer first, second;
        // The first reply stops at the first point; the second passes it and
        // stops at the next, still before its transaction.
        hvtest::HeldPoints points("requester-deciding,requester-decided");
        hvtest::Background a(points, [&] { first = this->Reply(tag, "ann@x.org", "First."); });
        ASSERT_TRUE(points.WaitHeld("requester-deciding"));
        hvtest::Background b(points, [&] { second = this->Reply(tag, "ann@x.org", "Second."); });
        ASSERT_TRUE(points.WaitHeld("requester-decided"));
        // The first reply runs to its end while the second is still held at the later point.
        // Joining it before the second is let go fixes the order in which the two transactions
        // run.
        points.LetGo("requester-deciding");
        a.Join();
        points.LetGo("requester-decided");
        b.Join();
        for (const hvtest::WebAnswer* answer : {&first, &second}) {
            EXPECT_EQ(200, answer->status);
            EXPECT_NE(std::string::npos, answer->body.find(kAdded));
            EXPECT_EQ(std::string::npos, answer->body.find(kNotReopened));
        }
    }
    EXPECT_EQ(opened + "|1", column(qid, "statusid") + "|" + column(qid, "reopencount"));
    // The second reply adds just its own event: the ticket is already open by then, so there is no
    // second change of status and reopencount stays at 1.
    EXPECT_EQ("200:" + opened + " 400:" + opened + " 200:" + opened + " ", events(qid));
    EXPECT_EQ(0, this->LinesEqual("AUDIT ticket " + std::to_string(qid) +
                                  ": a requester reply was stored but the ticket could not be updated or reopened"));
}

// The view and the download on SQLite.
template <class B> class TicketView : public StatusPage<B> {
};
// These tests run on SQLite alone; one of them damages a stored block with SQLite's zeroblob
// function.
TYPED_TEST_SUITE(TicketView, ::testing::Types<hvtest::SqliteBackend>, hvtest::StoreBackendNames);

// Builds one ticket with every kind of message and file, then checks which of them the requester's
// page shows and that its download links share a single token.
TYPED_TEST(TicketView, NotesNeverShowAndOneTokenCoversThePage)
{
    TicketInput in;
    in.request.format = 4;
    // The reference matches the content id of the first part added below, which makes that picture
    // an inline one. The PDF has no content id and is listed as an attachment.
    SetText(&in.rich, "<p>See the picture <img src=\"cid:pic1@hv.test\" alt=\"p\"></p>");
    AddPart(&in.parts, "shot.png", "image/png", hvtest::MakePng(2, 2), "pic1@hv.test");
    AddPart(&in.parts, "Bericht M\xc3\xa4rz.pdf", "application/pdf", "%PDF-1.4 report");
    std::string tag;
    uint64_t qid = this->NewTicket(&tag, &in);

    AttachmentPartList agentFiles = {}, noteFiles = {};
    AddPart(&agentFiles, "page.html", "text/html", "<script>alert(1)</script>");
    this->AgentMessage(qid, false, "Here is a file", &agentFiles);
    AddPart(&noteFiles, "secret-note.txt", "text/plain", "internal only");
    this->AgentMessage(qid, true, "Internal remark", &noteFiles);
    // The lists still belong to the test after the messages are stored, so it frees them.
    FreeAttachmentPartList(&agentFiles);
    FreeAttachmentPartList(&noteFiles);
    ScopedTextBuffer system("Status changed by the system");
    // A message of type 400 is the system's own. Unlike an agent's note, it is shown to the
    // requester.
    ASSERT_NE(0u, this->Store()->InsertTicketMessage(qid, 400, 0, "System", "", "", system.get(), 0, 0, 1800000000));
    AttachmentPartList mine = {};
    AddPart(&mine, "log.txt", "text/plain", "line 1");
    AddPart(&mine, "source.eml", "message/rfc822", "From: a", "", 1);
    ScopedTextBuffer plain("Third with a log");
    uint64_t mid = 0;
    ReplyOutcome outcome = {};
    // Both calls of Ticket fill the same row with the same ticket, so the pointer and the aid
    // agree whichever argument is evaluated first.
    ASSERT_NE(0u, this->Store()->AddRequesterReply(this->Ticket(qid), this->Ticket(qid)->aid, "Ann", "Lee", "ann@x.org",
                                                   plain.get(), plain.get(), 1, &mine, &mid, &outcome));
    FreeAttachmentPartList(&mine);

    hvtest::WebAnswer a = this->LookUp(tag, "ann@x.org");
    ASSERT_TRUE(Found(a));
    const std::string& page = a.body;
    EXPECT_EQ(std::string::npos, page.find("Internal remark"));
    EXPECT_EQ(std::string::npos, page.find("secret-note.txt"));
    EXPECT_NE(std::string::npos, page.find("Status changed by the system"));
    EXPECT_NE(std::string::npos, page.find("(support)"));
    std::set<std::string> tokens = TokensOf(page);
    // One token for the page is enough because the server ties it to the ticket and not to a
    // single file.
    ASSERT_EQ(1u, tokens.size());
    EXPECT_EQ(40u, tokens.begin()->size());
    // The inline picture is not listed; the role-1 copy never is.
    EXPECT_EQ(std::string::npos, page.find("sv-attach-name\">shot.png"));
    EXPECT_EQ(std::string::npos, page.find("source.eml"));
    // The name is compared up to the M only, so the test does not depend on how the page writes
    // the umlaut after it.
    EXPECT_EQ(1, hvtest::CountOf(page, "sv-attach-name\">Bericht M"));
    EXPECT_EQ(1, hvtest::CountOf(page, "sv-attach-name\">page.html"));
    EXPECT_EQ(1, hvtest::CountOf(page, "sv-attach-name\">log.txt"));
    EXPECT_NE(std::string::npos, page.find("<ol class=\"sv-timeline\">"));
}

// Covers two cases in which a part of the page has nothing to show: a ticket whose only message is
// internal, and a message whose files are all pictures within its text.
TYPED_TEST(TicketView, OnlyNotesAndAllInlinePictures)
{
    std::string tag;
    uint64_t qid = this->NewTicket(&tag);
    // Takes away the requester's own first message; the note added next is then the only one.
    ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_message WHERE qid = " + std::to_string(qid)));
    this->AgentMessage(qid, true, "Just a note");
    hvtest::WebAnswer a = this->LookUp(tag, "ann@x.org");
    EXPECT_NE(std::string::npos, a.body.find("<p class=\"sv-muted-text\">No messages yet.</p>"));

    TicketInput in;
    in.request.format = 4;
    // Both pictures are referenced from the text, so the page links them there and must not repeat
    // them in a list of files.
    SetText(&in.rich, "<p>Only <img src=\"cid:a@hv.test\" alt=\"a\"> and <img src=\"cid:b@hv.test\" alt=\"b\"></p>");
    AddPart(&in.parts, "a.png", "image/png", hvtest::MakePng(2, 2), "a@hv.test");
    AddPart(&in.parts, "b.png", "image/png", hvtest::MakePng(3, 3), "b@hv.test");
    std::string pictures;
    this->NewTicket(&pictures, &in);
    hvtest::WebAnswer p = this->LookUp(pictures, "ann@x.org");
    EXPECT_EQ(2, hvtest::CountOf(p.body, "attdl="));  // the two pictures, no list
    EXPECT_EQ(std::string::npos, p.body.find("<div class=\"sv-attach\">"));
}

// Checks the badge, the state line and the reopening hint for each status code, then the timeline
// when its newest events are all hidden ones.
TYPED_TEST(TicketView, StatusesBadgesAndTimeline)
{
    struct Case {
        int32_t code;
        const char* badge;
        const char* line;
        bool reopenNote;
    };
    // Codes 600 and 800 look alike to the requester, as do 700 and 850. The hint that a reply
    // reopens the ticket belongs to these four and not to 500 or 900.
    const Case cases[] = {
        {500, "sv-badge--warn\">Waiting on you", "sv-state-line--action\">We asked you for more information", false},
        {600, "sv-badge--success\">Solved", "<div class=\"sv-state-line\">Solved ", true},
        {700, "sv-badge--muted\">Closed", "This request was closed ", true},
        {800, "sv-badge--success\">Solved", "<div class=\"sv-state-line\">Solved ", true},
        {850, "sv-badge--muted\">Closed", "This request was closed ", true},
        {900, "sv-badge--info\">In progress", "An agent is on it", false},
    };
    for (const Case& c : cases) {
        std::string tag;
        uint64_t qid = this->NewTicket(&tag);
        this->SetStatusCode(qid, c.code);
        hvtest::WebAnswer a = this->LookUp(tag, "ann@x.org");
        EXPECT_NE(std::string::npos, a.body.find(c.badge)) << c.code;
        EXPECT_NE(std::string::npos, a.body.find(c.line)) << c.code;
        // Compared as equal and not just as present, so a hint on a ticket that is still open
        // fails the test too.
        EXPECT_EQ(c.reopenNote, a.body.find("id=\"replytext-reopen\"") != std::string::npos) << c.code;
        EXPECT_EQ(c.reopenNote,
                  a.body.find("aria-describedby=\"replytext-reopen replytext-hint\"") != std::string::npos)
            << c.code;
    }

    // Eight newer events the requester never sees hide the older ones.
    std::string tag;
    uint64_t qid = this->NewTicket(&tag);
    this->AgentMessage(qid, false, "A reply");
    EXPECT_NE(std::string::npos, this->LookUp(tag, "ann@x.org").body.find("Support replied"));
    // The codes run 600, 350, 700, 350 and then the same again, with rising times. None of them
    // gets a line in the requester's timeline.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(1, this->Store()->RecordTicketEvent(i % 2 ? 350 : 500 + (i % 4 == 0 ? 100 : 200), this->Ticket(qid),
                                                      1900000000 + i, 1, "Bo", "Agent", "bo@x.org", nullptr, nullptr,
                                                      nullptr, 1));
    // The earlier "Support replied" is no longer among the events read, and the page leaves out
    // the timeline altogether instead of showing an empty one.
    EXPECT_EQ(std::string::npos, this->LookUp(tag, "ann@x.org").body.find("sv-timeline"));
}

// A token opens the listed files of its own ticket, as often as wanted until it expires. Whatever
// else is asked for gets one common refusal that does not give the reason.
TYPED_TEST(TicketView, DownloadsNeedTheirTicketsToken)
{
    TicketInput in;
    in.request.format = 4;
    SetText(&in.rich, "<p>Report attached</p>");
    AddPart(&in.parts, "Bericht M\xc3\xa4rz.pdf", "application/pdf", "%PDF-1.4 report");
    AddPart(&in.parts, "page.html", "text/html", "<script>alert(1)</script>");
    AddPart(&in.parts, "source.eml", "message/rfc822", "From: a", "", 1);
    std::string tag;
    uint64_t qid = this->NewTicket(&tag, &in);
    AttachmentPartList noteFiles = {};
    AddPart(&noteFiles, "secret.txt", "text/plain", "internal only");
    this->AgentMessage(qid, true, "note", &noteFiles);
    FreeAttachmentPartList(&noteFiles);
    std::string other;
    TicketInput otherInput;
    AddPart(&otherInput.parts, "other.txt", "text/plain", "someone else's");
    uint64_t otherQid = this->NewTicket(&other, &otherInput);

    // Looks the id up in the database, as the page never links the files that the refusals below
    // ask for.
    auto idOf = [&](const std::string& name, uint64_t ticket) {
        return this->Count("SELECT attachid FROM helvn_s_attachment WHERE qid = " + std::to_string(ticket) +
                           " AND filename = '" + name + "'");
    };
    std::string token = *TokensOf(this->LookUp(tag, "ann@x.org").body).begin();
    ASSERT_EQ(40u, token.size());

    hvtest::WebAnswer pdf = this->Get("/?oid=16&attdl=" + idOf("Bericht M\xc3\xa4rz.pdf", qid) + "&atok=" + token);
    EXPECT_EQ(200, pdf.status);
    EXPECT_EQ("%PDF-1.4 report", pdf.body);
    // The umlaut travels as its two UTF-8 bytes in percent form, C3 A4, since a header cannot
    // carry it directly.
    EXPECT_NE(std::string::npos, pdf.headers.find("filename*=UTF-8''Bericht%20M%C3%A4rz.pdf"));
    EXPECT_NE(std::string::npos, pdf.headers.find("Content-Type: application/pdf\r\n"));
    // The same link works a second time: a download does not use up the token.
    hvtest::WebAnswer again = this->Get("/?oid=16&attdl=" + idOf("Bericht M\xc3\xa4rz.pdf", qid) + "&atok=" + token);
    EXPECT_EQ(200, again.status);
    hvtest::WebAnswer html = this->Get("/?oid=16&attdl=" + idOf("page.html", qid) + "&atok=" + token);
    EXPECT_EQ(200, html.status);
    // An HTML file from a message is sent as plain bytes under a sandbox policy, so a browser does
    // not run its script as part of the portal's site.
    EXPECT_NE(std::string::npos, html.headers.find("Content-Type: application/octet-stream\r\n"));
    EXPECT_NE(std::string::npos, html.headers.find("Content-Security-Policy: default-src 'none'; sandbox\r\n"));
    EXPECT_NE(std::string::npos, html.headers.find("X-Content-Type-Options: nosniff\r\n"));

    // Every refusal is the same answer, byte for byte.
    std::string pdfId = idOf("Bericht M\xc3\xa4rz.pdf", qid);
    // In turn: a token one character too long, another ticket's file, a file of an internal note,
    // the role-1 copy, and an id of 0. The token is genuine in the last four.
    std::vector<std::string> refused = {
        "/?oid=16&attdl=" + pdfId + "&atok=" + token + "a",
        "/?oid=16&attdl=" + idOf("other.txt", otherQid) + "&atok=" + token,
        "/?oid=16&attdl=" + idOf("secret.txt", qid) + "&atok=" + token,
        "/?oid=16&attdl=" + idOf("source.eml", qid) + "&atok=" + token,
        "/?oid=16&attdl=0&atok=" + token,
    };
    // The first refusal serves as the pattern. Headers and body of the others are compared with it
    // in full, so neither can hint that a file exists.
    hvtest::WebAnswer first = this->Get(refused[0]);
    EXPECT_EQ(404, first.status);
    EXPECT_NE(std::string::npos, first.body.find("This download link is no longer valid."));
    EXPECT_NE(std::string::npos, first.headers.find("Cache-Control: no-store\r\n"));
    for (const std::string& path : refused) {
        hvtest::WebAnswer r = this->Get(path);
        EXPECT_EQ(first.headers, r.headers) << path;
        EXPECT_EQ(first.body, r.body) << path;
    }
    // Moves the portal's clock one second past an hour, after which the token that worked above is
    // refused. SetUp sets the clock anew for the next test.
    g_fileTime += 3601 * kSecond;
    hvtest::WebAnswer old = this->Get("/?oid=16&attdl=" + pdfId + "&atok=" + token);
    EXPECT_EQ(first.headers, old.headers);
    EXPECT_EQ(first.body, old.body);

    // attdl without atok is the status page.
    hvtest::WebAnswer form = this->Get("/?oid=16&attdl=" + pdfId);
    EXPECT_EQ(200, form.status);
    EXPECT_NE(std::string::npos, form.body.find("Check on your requests"));
}

// A file of several stored blocks goes out one block at a time: whole when
// every block reads, cut short with the connection closed when a block fails
// after the first byte, and the refusal page when a block is missing (found
// before the first byte).
TYPED_TEST(TicketView, LargeDownloadsGoOutBlockByBlock)
{
    // 1,180,648 bytes are stored as three blocks: two of 589,824 and one of 1,000.
    std::string bytes(2 * 589824 + 1000, '\0');
    // The shifted term changes the pattern every 512 bytes. The first block begins with 0 and the
    // second, at 589,824 = 1,152 * 512, with 128, so mixing up these two would show.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    TicketInput in;
    AddPart(&in.parts, "big.bin", "application/octet-stream", bytes);
    std::string tag;
    uint64_t qid = this->NewTicket(&tag, &in);
    std::string id = this->Count("SELECT attachid FROM helvn_s_attachment WHERE qid = " + std::to_string(qid) +
                                 " AND filename = 'big.bin'");
    std::string token = *TokensOf(this->LookUp(tag, "ann@x.org").body).begin();
    const std::string path = "/?oid=16&attdl=" + id + "&atok=" + token;

    hvtest::WebAnswer whole = this->Get(path);
    EXPECT_EQ(200, whole.status);
    // Compared inside EXPECT_TRUE so that a failure does not print more than a megabyte of bytes.
    EXPECT_TRUE(whole.body == bytes);
    EXPECT_NE(std::string::npos, whole.headers.find("Content-Length: " + std::to_string(bytes.size()) + "\r\n"));

    // The second block's text no longer decodes to its share of the file.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_attachmentblock SET attachblock = CAST(replace(hex(zeroblob(786432)), "
                                "'00', '=') AS BLOB) WHERE sequence = 1 AND attachid = " +
                                id));
    // The new text is 786,432 equals signs: hex makes two zeros of each zero byte and replace
    // turns each pair into one sign. That is four thirds of 589,824, the length a full block has
    // in Base64, so its length gives nothing away and only decoding fails.
    hvtest::WebAnswer cut = this->Get(path);
    EXPECT_EQ(200, cut.status);
    // The status and the full Content-Length are already sent when the second block fails, so
    // closing early is the one way left to tell the client that the file is incomplete.
    EXPECT_EQ(CURLE_PARTIAL_FILE, cut.curlCode);
    EXPECT_NE(std::string::npos, cut.headers.find("Content-Length: " + std::to_string(bytes.size()) + "\r\n"));
    EXPECT_TRUE(cut.body == bytes.substr(0, 589824));

    // Blocks are numbered from 0, so this removes the last one. The second is still damaged, yet
    // the answer is a proper 404 because the gap is noticed before anything is sent.
    ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_attachmentblock WHERE sequence = 2 AND attachid = " + id));
    hvtest::WebAnswer gone = this->Get(path);
    EXPECT_EQ(404, gone.status);
    EXPECT_NE(std::string::npos, gone.body.find("This download link is no longer valid."));
}

// Sends rich replies as the editor does, with pictures as uploads beside the HTML. One is
// accepted; the others each break one limit and must store nothing.
TYPED_TEST(TicketView, RichRepliesWithPictures)
{
    std::string tag;
    uint64_t qid = this->NewTicket(&tag);
    // Returns a new list on each call, so the uploads one case adds do not reach the next.
    auto base = [&](const std::string& html) {
        return std::vector<Part>{{"checkaction", "reply"},
                                 {"check_ticketnum", tag},
                                 {"check_email", "ann@x.org"},
                                 {"replytext", "plain fallback"},
                                 {"replytext_html", html}};
    };
    std::string png = hvtest::MakePng(4, 4);
    std::vector<Part> ok = base("<p>Look <img src=\"cid:hvinline-0a1b2c3d-1\"></p>");
    // The picture belongs to the reference in the text by its file name: "hvinline-0a1b2c3d-1.png"
    // without the ending is what follows "cid:".
    ok.push_back({"pic", png, "hvinline-0a1b2c3d-1.png", "image/png"});
    hvtest::WebAnswer stored = this->PostParts(ok);
    EXPECT_FALSE(ErrorTitle(stored));
    EXPECT_NE(std::string::npos, stored.body.find("Your reply was added to the request.</div>"));
    std::string where = " WHERE qid = " + std::to_string(qid) + " AND msgtype = 100 ORDER BY mid DESC LIMIT 1";
    EXPECT_EQ("4", this->Count("SELECT format FROM helvn_s_message" + where));
    // The stored text refers to the picture by a new id that starts with "hvi.", no longer by the
    // name the browser chose.
    EXPECT_NE(std::string::npos, this->Count("SELECT content FROM helvn_s_message" + where).find("cid:hvi."));
    EXPECT_EQ("1", this->Count("SELECT COUNT(*) FROM helvn_s_attachment WHERE qid = " + std::to_string(qid)));

    // Taken after the accepted reply; the refused ones below are measured against this number.
    std::string messages = this->Count("SELECT COUNT(*) FROM helvn_s_message");
    // Over 65,536 bytes of HTML.
    hvtest::WebAnswer huge = this->PostParts(base("<p>" + std::string(70000, 'x') + "</p>"));
    EXPECT_TRUE(ErrorTitle(huge));
    EXPECT_NE(std::string::npos, huge.body.find("Your reply is too long to send"));
    // 21 uploads.
    std::vector<Part> many = base("<p>many</p>");
    for (int i = 0; i < 21; ++i)
        many.push_back({"f" + std::to_string(i), png, "x" + std::to_string(i) + ".png", "image/png"});
    EXPECT_NE(std::string::npos, this->PostParts(many).body.find("a reply can carry at most 6 pictures"));
    // Only a refused picture: the rich text comes back for the editor.
    std::vector<Part> bad = base("<p><img src=\"cid:hvinline-0a1b2c3d-2\"></p>");
    // The upload claims to be a PNG, but its bytes are not a picture. It is refused for its
    // content in spite of the declared type.
    bad.push_back({"pic", "not a picture", "hvinline-0a1b2c3d-2.png", "image/png"});
    hvtest::WebAnswer refused = this->PostParts(bad);
    EXPECT_TRUE(ErrorTitle(refused));
    EXPECT_NE(std::string::npos, refused.body.find("pictures of at most 5 MB each can be added. Add them again, or "
                                                   "write a message. Pictures need to be added again."));
    EXPECT_NE(std::string::npos, refused.body.find("name=\"replytext_html\" disabled"));
    EXPECT_EQ(messages, this->Count("SELECT COUNT(*) FROM helvn_s_message"));

    // The 50-file quota: refused, and the rich text is not restored.
    for (int i = 0; i < 49; ++i)
        ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_attachment (mid, qid, adddate, filename, filesize, filetype, "
                                    "contentid, sha256, blobid, attrole) SELECT mid, qid, 1, 'f.txt', 1, "
                                    "'text/plain', '', '', 0, 0 FROM helvn_s_message WHERE qid = " +
                                    std::to_string(qid) + " AND msgtype = 100 ORDER BY mid LIMIT 1"));
    // With the picture stored above and the 49 rows just added, the ticket holds exactly 50 files,
    // so this picture would be the 51st.
    std::vector<Part> quota = base("<p>One more <img src=\"cid:hvinline-0a1b2c3d-3\"></p>");
    quota.push_back({"pic", png, "hvinline-0a1b2c3d-3.png", "image/png"});
    hvtest::WebAnswer full = this->PostParts(quota);
    EXPECT_TRUE(ErrorTitle(full));
    EXPECT_NE(std::string::npos, full.body.find("(50 files or 100 MB in all)"));
    // Both checks tell this refusal from the one before: there is no request to add the pictures
    // again, and no rich text comes back.
    EXPECT_EQ(std::string::npos, full.body.find("Pictures need to be added again."));
    EXPECT_EQ(std::string::npos, full.body.find("name=\"replytext_html\""));
    EXPECT_EQ(messages, this->Count("SELECT COUNT(*) FROM helvn_s_message"));
}

// Checks the look-up form with and without a mail channel and inside an embedding page, the
// answers about the mailed link, the view of a mail message, and a page that runs out of memory.
TYPED_TEST(TicketView, FormVariantsMailCardAndOutOfMemory)
{
    // No usable sending channel: the link card is disabled, the look-up still works.
    hvtest::WebAnswer plain = this->Get("/?oid=16");
    EXPECT_EQ(200, plain.status);
    EXPECT_NE(std::string::npos, plain.body.find("id=\"magic_email_off\" disabled"));
    EXPECT_NE(std::string::npos, plain.body.find("Back to help home"));
    ASSERT_TRUE(
        this->Db().Exec("INSERT INTO helvn_s_channel_email (adddate, deptid, isretrieve, retrievemethod, "
                        "defaultpriorityid, retrieveaddr, retrieveport, retrieveuser, retrievepass, issend, "
                        "sendmethod, sendemail, sendname, sendaddr, sendport, senduser, sendpass, emailchflags) "
                        "VALUES (0, 1, 0, 0, 0, '', 0, '', '', 1, 0, 'help@acme.test', '', '127.0.0.1', 25, "
                        "'', '', 0)"));
    // The channel was inserted behind the store's back; the store has to read its configuration
    // again before the form can offer the link mail.
    this->Store()->LoadConfiguration();
    hvtest::WebAnswer mail = this->Get("/?oid=16&embed=1");
    EXPECT_NE(std::string::npos, mail.body.find("name=\"magic_email\""));
    // The page now has two forms, the look-up and the link request. Each needs the hidden field,
    // or its answer would lose the embedded layout.
    EXPECT_EQ(2, hvtest::CountOf(mail.body, "<input type=\"hidden\" name=\"embed\" value=\"1\" />"));
    EXPECT_EQ(std::string::npos, mail.body.find("Back to help home"));

    // "View my requests" on the real page: the link mail is promised (the
    // sending channel's server is not there, which the requester never learns),
    // and a link that names no token answers the form with why.
    hvtest::WebAnswer asked = this->PostForm({{"checkaction", "maillink"}, {"magic_email", "ann@x.org"}});
    EXPECT_EQ(200, asked.status);
    EXPECT_NE(std::string::npos, asked.body.find("sv-alert--success")) << asked.body;
    EXPECT_NE(std::string::npos, asked.body.find("a secure link is on its way"));
    EXPECT_NE(std::string::npos, asked.body.find("name=\"check_ticketnum\""));
    // The token has the right length and characters but was never issued, so it is refused because
    // it is unknown and not because of its form.
    hvtest::WebAnswer stale = this->Get("/?oid=16&tok=" + std::string(40, 'f'));
    EXPECT_EQ(200, stale.status);
    EXPECT_NE(std::string::npos, stale.body.find("That link has expired or is not valid.")) << stale.body;

    // A mail message (format 5) renders as mail; the embedded view keeps embed on.
    TicketInput in;
    in.request.format = 5;
    in.request.channeltype = 2;
    SetText(&in.rich, "<div>From the <b>mail</b> client</div>");
    std::string tag;
    this->NewTicket(&tag, &in);
    hvtest::WebAnswer view = this->PostForm(
        {{"checkaction", "ticket"}, {"check_ticketnum", tag}, {"check_email", "ann@x.org"}, {"embed", "1"}});
    EXPECT_NE(std::string::npos, view.body.find("<div class=\"sv-msg-rich sv-msg-mail\">"));
    // The link back to the form has to keep the embed parameter as well.
    EXPECT_NE(std::string::npos, view.body.find("href=\"/?oid=16&amp;embed=1\""));
    EXPECT_NE(std::string::npos, view.body.find("<input type=\"hidden\" name=\"embed\" value=\"1\" />"));

    // A body that cannot grow is never sent in part (a failed reservation alone is
    // no failure: the buffer then grows as it goes).
    SetTextBufferAllocationLimit(2000);
    // The limit applies to the whole process, the server's threads included. It is lifted straight
    // after this one request, before the results are checked.
    hvtest::WebAnswer starved = this->Get("/?oid=16");
    SetTextBufferAllocationLimit(0);
    // The client gets a complete short error body with status 500, not the beginning of a page
    // with status 200.
    EXPECT_EQ(500, starved.status);
    EXPECT_EQ(std::string(kOutOfMemoryBody), starved.body);
}

// Skipped when chromium or puppeteer-core is missing (scripts/test installs both).
TYPED_TEST(TicketView, RichReplyFromChromium)
{
    struct stat st;
    std::string folder = std::string(HV_SOURCE_DIR) + "/tests/agent/browser";
    if (stat("/usr/bin/chromium", &st) != 0 || stat((folder + "/node_modules/puppeteer-core").c_str(), &st) != 0)
        GTEST_SKIP() << "chromium or puppeteer-core (npm ci in tests/agent/browser) missing";
    std::string tag;
    uint64_t qid = this->NewTicket(&tag);
    hvtest::DbuTestFolder home;
    std::string shots = std::string(HV_BINARY_DIR) + "/tests/screenshots", out = home.File("node.txt");
    mkdir(shots.c_str(), 0755);
    // An empty string means that the script passed. It types and sends the reply in the browser;
    // the rows it left are checked from here on.
    ASSERT_EQ("", hvtest::RunBrowserScript("statusreply.test.mjs",
                                           {"HV_PORTAL_URL=http://127.0.0.1:" + std::to_string(this->port_),
                                            "HV_TAG=" + tag, "HV_EMAIL=ann@x.org"},
                                           home.Path(), out));
    std::string output = hvtest::SlurpFile(out);
    std::string where = " WHERE qid = " + std::to_string(qid) + " AND msgtype = 100 ORDER BY mid DESC LIMIT 1";
    EXPECT_EQ("4", this->Count("SELECT format FROM helvn_s_message" + where));
    std::string content = this->Count("SELECT content FROM helvn_s_message" + where);
    // The word made bold in the rich box is bold in the stored reply the agent reads.
    EXPECT_TRUE(std::regex_search(content, std::regex("<(b|strong)>thick</(b|strong)>"))) << content;
    std::smatch m;
    // The captured group leaves out "cid:", because the attachment row keeps the bare id. The
    // query below uses it to show that the reference in the text leads to exactly one stored file.
    ASSERT_TRUE(std::regex_search(content, m, std::regex("cid:(hvi\\.[0-9a-f]{24}@[^\"]+)"))) << content;
    EXPECT_EQ("1", this->Count("SELECT COUNT(*) FROM helvn_s_attachment WHERE qid = " + std::to_string(qid) +
                               " AND contentid = '" + m[1].str() + "'"));
}

}  // namespace
