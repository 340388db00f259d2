// The rating page over a real web server on SQLite files and MariaDB, with the
// store on the fault seam: the form, a recorded rating and its comment, the
// refusals, two submissions at once, a merged ticket, and every way the
// rating's store can fail halfway, after which an invitation never stays used
// without a rating. Also the knowledge base's view counter on both back ends.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "db/hv_support_store.h"
#include "portal/hv_portal_controller.h"
#include "tests/store/hv_ticket_test_input.h"
#include "tests/support/hv_form_encode.h"
#include "tests/support/hv_web_test_client.h"
#include "web/hv_page_controllers.h"
#include "web/hv_web_server.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;

// Forty lowercase hexadecimal digits, the form of a token the page accepts.
// RefusedTokensRatingsAndLongComments tries variations that break this form one way at a time.
const char kToken[] = "0123456789abcdef0123456789abcdef01234567";
// Statement texts for the fault rules to match. They have to agree with the SQL the store sends,
// or a rule would never fire and the test would see an ordinary success.
const char kRatingUpdate[] = "UPDATE helvn_s_query SET rating";
const char kTicketSelect[] = "SELECT qid, qtag";
const char kRelease[] = "UPDATE helvn_s_csatinvite SET isused = 0";

// The search moves on by one character after a hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
int CountOf(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Runs each test once per store back end with its own web server, one ticket and one unused
// invitation for it. Requests go over HTTP, while the checks read the database directly. Base
// members need this-> because the base class depends on the template parameter.
template <class B> class RatingPage : public hvtest::TicketStoreTest<B> {
protected:
    void SetUp() override
    {
        hvtest::TicketStoreTest<B>::SetUp();
        // A skip or a fatal failure in the base's SetUp returns from that function only, so it has
        // to be checked here before the store is used.
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        InstallPortal(false);
        controller_.reset(new CWGUIModelViewControllerHV_Index(this->Store(), nullptr, 0, 0));
        port_ = hvtest::FreeLoopbackPort();
        server_.Init();
        server_.AddListeningPort("", port_, 0);
        server_.RegisterHandler("/", DispatchToController, controller_.get());
        ASSERT_EQ(0, server_.Start());
        // Set only once Start has succeeded, so that TearDown does not stop a server that never
        // ran.
        started_ = true;
        qid_ = this->CreateSimple();
        tag_ = this->TicketColumn(qid_, "qtag");
        ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_csatinvite (adddate, qid, aid, isused, ratetoken) VALUES "
                                    "(1, " +
                                    std::to_string(qid_) + ", 1, 0, '" + kToken + "')"));
        // The invitation was inserted just above, so the highest id is its own. Used() looks the
        // row up by this id.
        invite_ = this->Db().Value("SELECT MAX(inviteid) FROM helvn_s_csatinvite");
    }
    // The order follows who uses whom: the server holds a raw pointer to the controller, and the
    // controller was built on the store. So the server stops first, then the controller goes, and
    // the base's teardown comes last.
    void TearDown() override
    {
        if (started_) {
            server_.Stop();
            server_.Release();
        }
        controller_.reset();
        hvtest::TicketStoreTest<B>::TearDown();
    }
    hvtest::WebAnswer Get(const std::string& token) { return hvtest::WebFetch(port_, "GET", "/?oid=18&rtk=" + token); }
    // Only the comment is URL-encoded. Rating and token go into the body as given, which lets a
    // test send "%20" and have the page decode it to a space.
    hvtest::WebAnswer Post(const std::string& rating, const std::string& comment = "",
                           const std::string& token = kToken)
    {
        std::string body = "rtk=" + token + "&rating=" + rating + "&ratecomment=" + hvtest::UrlEncode(comment);
        return hvtest::WebFetch(port_, "POST", "/?oid=18", {"Content-Type: application/x-www-form-urlencoded"}, body);
    }
    std::string Used() { return this->Column("helvn_s_csatinvite", "isused", "inviteid = " + invite_); }
    std::string Rating() { return this->TicketColumn(qid_, "rating"); }
    // Counts the ticket's events with code 280, the one a recorded rating leaves. More than one
    // would mean the same rating was written twice.
    int RatedEvents()
    {
        int n = 0;
        for (int code : this->Events(qid_)) n += code == 280;
        return n;
    }
    // Builds the sentence shown right after a rating is stored. It says "was recorded", while a
    // later visit gets "is already recorded", so the two answers cannot be confused.
    std::string Recorded(int rating, bool comment)
    {
        return "Your rating of <b>" + std::to_string(rating) + " of 10</b> was recorded for request " + tag_ +
               (comment ? ", along with your comment" : "") + ". We appreciate you taking the time.</p>";
    }

    std::unique_ptr<CWGUIModelViewControllerHV_Index> controller_;
    // Declared after the controller it points to, so it is also destroyed before it.
    WebServer server_;
    bool started_ = false;
    int port_ = 0;
    uint64_t qid_ = 0;
    std::string tag_, invite_;
};
TYPED_TEST_SUITE(RatingPage, hvtest::StoreBackends, hvtest::StoreBackendNames);

// Shown when the rating was not stored and the invitation is free again, so pressing Submit once
// more can succeed.
const char kRetryNote[] =
    "<div class=\"sv-rate-note\">Your rating could not be recorded just now - please press Submit again.</div>";
const char kPickNote[] = "<div class=\"sv-rate-note\">Please pick a rating from 1 to 10 first.</div>";

TYPED_TEST(RatingPage, FormRatingAndSecondVisit)
{
    hvtest::WebAnswer form = this->Get(kToken);
    ASSERT_EQ(200, form.status);
    EXPECT_EQ(10, CountOf(form.body, "<input type=\"radio\" name=\"rating\""));
    // No rating is chosen in advance, so a visitor who just presses Submit does not send one by
    // accident.
    EXPECT_EQ(std::string::npos, form.body.find("checked"));
    EXPECT_NE(std::string::npos, form.body.find("<title>Rate your experience &middot; "));
    EXPECT_NE(std::string::npos, form.body.find("Your request <b>" + this->tag_ + "</b> &mdash; Printer &mdash;"));
    EXPECT_NE(std::string::npos, form.body.find("name=\"rtk\" value=\"" + std::string(kToken) + "\""));
    // The token is part of the page's address, and this header keeps the browser from passing that
    // address on when a link is followed.
    EXPECT_NE(std::string::npos, form.headers.find("Referrer-Policy: no-referrer"));

    // The comment has characters special to URLs and to HTML. It must reach the ticket exactly as
    // typed, with escaping left to the moment it is shown.
    hvtest::WebAnswer rated = this->Post("8", "Quick & kind <3");
    EXPECT_NE(std::string::npos, rated.body.find(this->Recorded(8, true))) << rated.body;
    EXPECT_EQ("8", this->Rating());
    EXPECT_EQ("Quick & kind <3", this->TicketColumn(this->qid_, "ratingtext"));
    EXPECT_EQ(1, this->RatedEvents());
    EXPECT_EQ("1", this->Used());

    hvtest::WebAnswer again = this->Get(kToken);
    EXPECT_NE(std::string::npos, again.body.find("A rating of <b>8 of 10</b> is already recorded for request " +
                                                 this->tag_ + ". We appreciate"));
    EXPECT_EQ(0, CountOf(again.body, "type=\"radio\""));
    // The form is gone by now, but a repeated request can still arrive. The first rating must
    // stand.
    hvtest::WebAnswer repost = this->Post("3");
    EXPECT_NE(std::string::npos, repost.body.find("A rating of <b>8 of 10</b> is already recorded"));
    EXPECT_EQ("8", this->Rating());

    // Used without a rating on the ticket.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET rating = 0"));
    // The invitation is still marked used but there is no number to show, so the page falls back
    // to a sentence without one.
    EXPECT_NE(std::string::npos,
              this->Get(kToken).body.find("Your response for request " + this->tag_ + " was already received."));
}

TYPED_TEST(RatingPage, RefusedTokensRatingsAndLongComments)
{
    std::string upper = kToken;
    for (char& c : upper) c = (char)toupper((unsigned char)c);
    // In turn: the right token in capitals, one digit too short, 40 characters with a g that is no
    // hexadecimal digit, well formed but unknown, and empty. They get the same page, so the answer
    // does not tell which check failed.
    for (const std::string& token :
         {upper, std::string(kToken).substr(0, 39), std::string(39, 'a') + "g", std::string(40, 'b'), std::string()}) {
        hvtest::WebAnswer a = this->Get(token);
        EXPECT_EQ(200, a.status);
        EXPECT_NE(std::string::npos, a.body.find("<h1 class=\"sv-h1\">Rating link not recognized</h1>")) << token;
    }
    // Values outside 1 to 10, text, nothing at all, and a lone space. The form comes back with the
    // comment still in it, escaped, so the visitor need not type it again.
    for (const std::string& bad : {"0", "11", "abc", "", "-3", "%20"}) {
        hvtest::WebAnswer a = this->Post(bad, "keep <me>");
        EXPECT_NE(std::string::npos, a.body.find(kPickNote)) << bad;
        EXPECT_NE(std::string::npos, a.body.find(">keep &lt;me&gt;</textarea>")) << bad;
    }
    EXPECT_EQ("0", this->Rating());
    // A bad rating must be turned down before the invitation is claimed, or the link would be
    // spent on a typing error.
    EXPECT_EQ("0", this->Used());

    std::string comment;
    while (comment.size() < 1500) comment += "\xc3\xa9t\xe2\x82\xac ";  // 2 + 1 + 3 + 1 bytes
    // A leading number is enough, so "7abc" counts as 7, whereas "abc" above was refused.
    hvtest::WebAnswer seven = this->Post("7abc", comment);
    EXPECT_NE(std::string::npos, seven.body.find(this->Recorded(7, true)));
    std::string stored = this->TicketColumn(this->qid_, "ratingtext");
    EXPECT_LE(stored.size(), 1000u);
    // The limit is 1000 bytes, and up to 3 may be lost to avoid splitting a character. With 7
    // bytes a group, 142 groups end at 994 and the euro sign takes bytes 997 to 999. A cut after
    // 1000 bytes is therefore clean, while one after 999 would have to go back to 997.
    EXPECT_GE(stored.size(), 997u);
    EXPECT_EQ(comment.substr(0, stored.size()), stored);
    // UTF-8 continuation bytes have 10 as their top two bits. If the first byte dropped were one,
    // as with 0x82 & 0xC0 = 0x80, the stored text would end inside a character.
    EXPECT_NE(0x80, (unsigned char)comment[stored.size()] & 0xC0) << "cut on a character boundary";
}

TYPED_TEST(RatingPage, TwoSubmissionsAtOnceAndMergedTicket)
{
    // Each thread writes its own element and both are joined before the answers are read, so no
    // lock is needed.
    hvtest::WebAnswer answers[2];
    std::thread a([&] { answers[0] = this->Post("9"); });
    std::thread b([&] { answers[1] = this->Post("4"); });
    a.join();
    b.join();
    int recorded = 0, already = 0;
    for (auto& ans : answers) {
        recorded += ans.body.find("was recorded for request") != std::string::npos;
        // The later one finds the invitation claimed: before the rating is
        // stored that reads "already received", after it "already recorded".
        already += ans.body.find("already recorded") != std::string::npos ||
                   ans.body.find("was already received") != std::string::npos;
    }
    // Either submission may win, so the test checks that there is one of each answer and not
    // whether 9 or 4 was stored.
    EXPECT_EQ(1, recorded);
    EXPECT_EQ(1, already);
    EXPECT_EQ(1, this->RatedEvents());

    uint64_t other = this->CreateSimple("bo@x.org");
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET mergedto = " + std::to_string(this->qid_) +
                                " WHERE qid = " + std::to_string(other)));
    // Made of valid hexadecimal digits at full length, so the token passes the form check and the
    // refusal comes from the merge.
    std::string token(40, 'c');
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_csatinvite (adddate, qid, aid, isused, ratetoken) VALUES (1, " +
                                std::to_string(other) + ", 1, 0, '" + token + "')"));
    std::string otherTag = this->TicketColumn(other, "qtag");
    EXPECT_NE(std::string::npos, this->Get(token).body.find("Request " + otherTag +
                                                            " was combined with another request, so a rating is "
                                                            "no longer collected for it."));
    // A submission is turned away as well as the form, since the tickets could be merged while the
    // form is open.
    EXPECT_NE(std::string::npos, this->Post("5", "", token).body.find("was combined"));
    EXPECT_EQ("0", this->TicketColumn(other, "rating"));
}

TYPED_TEST(RatingPage, FailuresNeverLeaveTheInvitationUsedWithoutARating)
{
    // Refused: given back, asked again.
    this->Faults().Add(MakeRule(FaultKind::Update, kRatingUpdate, FaultAction::DriverCode, 1, 1146));
    // The invitation is claimed before the rating is written, so a refused write has to be
    // followed by a release. The comment comes back in the form for the next try.
    hvtest::WebAnswer refused = this->Post("6", "again");
    EXPECT_NE(std::string::npos, refused.body.find(kRetryNote)) << refused.body;
    EXPECT_NE(std::string::npos, refused.body.find(">again</textarea>"));
    EXPECT_EQ("0", this->Used());
    EXPECT_EQ("0", this->Rating());

    // Lost after the rating was stored: recorded once.
    this->Faults().Clear();
    this->Faults().Add(MakeRule(FaultKind::Update, kRatingUpdate, FaultAction::RunThenLose));
    hvtest::WebAnswer lost = this->Post("6");
    // The store was told of a failure although the row had changed. The page must find the rating
    // there and report success, neither asking again nor adding a second event.
    EXPECT_EQ(1, CountOf(lost.body, this->Recorded(6, false))) << lost.body;
    EXPECT_EQ("6", this->Rating());
    EXPECT_EQ(1, this->RatedEvents());

    // A conflict that stays, and a release that fails: the requester is told.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET rating = 0, ratingtext = ''; UPDATE helvn_s_csatinvite "
                                "SET isused = 0") ||
                (this->Db().Exec("UPDATE helvn_s_query SET rating = 0, ratingtext = ''") &&
                 this->Db().Exec("UPDATE helvn_s_csatinvite SET isused = 0")));
    this->Faults().Clear();
    auto conflict = MakeRule(FaultKind::Update, kRatingUpdate, FaultAction::Transient);
    // With times at 0 the rule does not wear off after one use, so repeating the update does not
    // get past the conflict.
    conflict.times = 0;
    this->Faults().Add(conflict);
    auto release = MakeRule(FaultKind::Update, kRelease, FaultAction::DriverCode, 1, 1146);
    release.times = 0;
    this->Faults().Add(release);
    hvtest::WebAnswer wrong = this->Post("2");
    EXPECT_NE(std::string::npos, wrong.body.find("<h1 class=\"sv-h1\">Something went wrong</h1>")) << wrong.body;
    // The release failed as well, so the invitation is still claimed and another Submit would be
    // refused. That is why the page shows an error here and not the note that asks for a retry.
    EXPECT_EQ("1", this->Used());

    // Refused because the ticket went away, and its re-read fails: given back.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_csatinvite SET isused = 0"));
    this->Faults().Clear();
    // The callback runs just before the update and moves the ticket to another id, so the update
    // finds no row to change.
    auto vanish = MakeRule(FaultKind::Update, kRatingUpdate, FaultAction::CallbackFirst);
    vanish.callback = [this] {
        EXPECT_TRUE(
            this->Db().Exec("UPDATE helvn_s_query SET qid = qid + 1000 WHERE qid = " + std::to_string(this->qid_)));
    };
    this->Faults().Add(vanish);
    auto reread = MakeRule(FaultKind::Select, kTicketSelect, FaultAction::DriverCode, 3, 1146);
    reread.times = 0;
    this->Faults().Add(reread);
    hvtest::WebAnswer gone = this->Post("9");
    EXPECT_NE(std::string::npos, gone.body.find(kRetryNote)) << gone.body;
    // The invitation is looked up by its own id, so this check still works now that qid_ no longer
    // names a ticket.
    EXPECT_EQ("0", this->Used());
}

TYPED_TEST(RatingPage, PublicArticlesAndViewCounts)
{
    // flags: isinternal, ishidden, isdraft; views
    auto add = [this](int id, int cat, const std::string& title, const std::string& content, int internal, int hidden,
                      int draft, int views) {
        // The update time is 100 plus the id, so a higher id is more recent and lists run from
        // high to low. Title and content go into the SQL as they are, so a quote in them must be
        // doubled by the caller.
        ASSERT_TRUE(this->Db().Exec(
            "INSERT INTO helvn_s_kbarticle (kbid, adddate, lastupdated, kbcatid, authorid, title, summary, tags, "
            "content, isinternal, isfeatured, ishidden, viewcount, helpfulcount, isdraft, needsupdate) VALUES (" +
            std::to_string(id) + ", 1, " + std::to_string(100 + id) + ", " + std::to_string(cat) + ", 1, '" + title +
            "', '', 'tagword', '" + content + "', " + std::to_string(internal) + ", 0, " + std::to_string(hidden) +
            ", " + std::to_string(views) + ", 0, " + std::to_string(draft) + ", 0)"));
    };
    ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_kbarticle"));  // the schema's welcome article
    // Articles 1, 2 and 6 are public. Articles 3, 4 and 5 each carry one flag that hides them, and
    // their titles contain "Printer" so that a search would show them if a flag were ignored.
    add(1, 1, "Printer JAM", "body", 0, 0, 0, 41);
    add(2, 2, "Other", "the PRINTER''s 100% _done_", 0, 0, 0, 0);
    add(3, 1, "Printer keys", "x", 1, 0, 0, 0);
    add(4, 1, "Printer old", "x", 0, 1, 0, 0);
    add(5, 1, "Printer draft", "x", 0, 0, 1, 0);
    // The literal is split after the third byte because a hexadecimal escape takes in as many
    // digits as follow, and the e of "elvin" would be read as one.
    add(6, 1,
        "\xe2\x84\xaa"
        "elvin",
        "\xc3\x89t\xc3\xa9", 0, 0, 0, 0);  // a Kelvin sign
    // Puts the returned count and the ids in list order into one string: "3:6,2,1," is three
    // articles, the most recent first. A failed call shows as "-1:" with no ids. The list's nodes
    // are freed before returning.
    auto ids = [this](uint32_t cat, const char* text) {
        KBArticleRowList list = {};
        int32_t n = this->Store()->ListPublicKBArticles(cat, text, &list);
        std::string out = std::to_string(n) + ":";
        for (KBArticleRowNode* a = list.first; a; a = a->next) out += std::to_string(a->kbid) + ",";
        FreeKBArticleRowList(&list);
        return out;
    };
    // Category 0 means no category filter. A null text, like the empty one in the next check,
    // means no text filter.
    EXPECT_EQ("3:6,2,1,", ids(0, nullptr));
    EXPECT_EQ("2:6,1,", ids(1, ""));
    // Article 1 matches by its title and article 2 by its content, both regardless of case.
    EXPECT_EQ("2:2,1,", ids(0, "PRINTER"));
    EXPECT_EQ("1:1,", ids(1, "printer"));
    // The percent sign and underscore are wildcards in SQL LIKE, yet this text must still find the
    // article that contains them literally.
    EXPECT_EQ("1:2,", ids(0, "100% _"));
    EXPECT_EQ("0:", ids(0, "tagword")) << "tags are not searched";
    // Full Unicode case folding would turn the Kelvin sign into a k and find article 6. The
    // accented letters below show the same rule: a capital is not matched by its small form.
    EXPECT_EQ("0:", ids(0, "kelvin")) << "only ASCII letters fold";
    EXPECT_EQ("1:6,", ids(0, "\xc3\x89t\xc3\xa9"));
    EXPECT_EQ("0:", ids(0, "\xc3\xa9t\xc3\xa9"));
    this->Faults().Add(MakeRule(FaultKind::Select, "SELECT kbid", FaultAction::DriverCode, 1, 1146));
    // A failed query gives -1, so a caller can tell it from a search that found nothing, which
    // gives 0.
    EXPECT_EQ("-1:", ids(0, "printer"));
    this->Faults().Clear();

    EXPECT_EQ(1, this->Store()->CountKBArticleView(1));
    // 0 says that no article has this id, as opposed to 1 for a counted view and -1 for a failure.
    EXPECT_EQ(0, this->Store()->CountKBArticleView(99));
    this->Faults().Add(MakeRule(FaultKind::Update, "UPDATE helvn_s_kbarticle SET viewcount", FaultAction::Transient));
    EXPECT_EQ(1, this->Store()->CountKBArticleView(1)) << "one transient conflict is repeated";
    this->Faults().Clear();
    this->Faults().Add(
        MakeRule(FaultKind::Update, "UPDATE helvn_s_kbarticle SET viewcount", FaultAction::DriverCode, 1, 1146));
    EXPECT_EQ(-1, this->Store()->CountKBArticleView(1));
    // The article started with 41 views and two calls succeeded. The repeated one counted once and
    // the failed one not at all, which gives 43.
    EXPECT_EQ("43", this->Column("helvn_s_kbarticle", "viewcount", "kbid = 1"));
}

}  // namespace
