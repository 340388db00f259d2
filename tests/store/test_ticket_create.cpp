// Ticket creation on SQLite files and MariaDB: the public number, the rows a
// ticket is born with, cut texts, files, what each failure leaves behind, one
// requester under a race, and a number that two tickets share.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "db/hv_support_store.h"
#include "store/hv_store_types.h"
#include "store/hv_ticket_create.h"
#include "store/hv_ticket_tag.h"
#include "tests/store/hv_ticket_test_input.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;
using hvtest::SetText;
using hvtest::TicketInput;

// Half an hour before midnight UTC, so a date taken in local time would be wrong in zones east of
// UTC: in Kiritimati, at UTC+14, it is already 13:30 on the 16th. The tags must still end in
// 260315.
const int64_t kMarch15 = 1773617400;  // 2026-03-15 23:30:00 UTC

// Moves from lead byte to lead byte by the length each one announces. It fails on a byte that
// cannot start a character, and on a character that would run past the end: in a text of 4 bytes,
// a 3-byte lead at index 2 needs 5. An empty text passes.
bool EndsOnWholeCharacter(const std::string& s)
{
    TextBuffer t = {};
    t.data = const_cast<char*>(s.data());
    t.length = static_cast<int32_t>(s.size());
    // A complete UTF-8 text: every lead byte is followed by all its continuation bytes.
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        i += n;
    }
    return true;
}

TEST(TicketTag, DigestAndNumberWhateverTheZone)
{
    const char* zones[] = {"UTC", "Pacific/Kiritimati", "America/Adak"};
    const char* saved = getenv("TZ");
    // Copied at once, because the setenv calls below may invalidate the pointer that getenv
    // returned.
    std::string old = saved ? saved : "";
    for (const char* zone : zones) {
        setenv("TZ", zone, 1);
        tzset();
        // 26 characters of digest text and the terminator.
        char digest[27];
        TicketTagDigestText(digest, "42", kMarch15);
        EXPECT_STREQ("ZATPGSGYH0V95M3GY9GFZ1TCQ4", digest) << zone;
        char tag[kTicketTagSize];
        // Counting from 0, the three letters come from positions 2, 3 and 7 of the digest text (T,
        // P, Y). The next five characters, H0V95, form the middle part, and the UTC date in the
        // form yymmdd ends the tag.
        EXPECT_STREQ("TPY-H0V95-260315", MakeTicketTag(tag, "42", kMarch15)) << zone;
    }
    // The zone belongs to the whole process, so later tests would inherit the last one. A variable
    // that was not set is removed and not set to an empty text, which the C library treats
    // differently.
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    // Short of letters or of characters behind the third: filled with X and
    // from position 21 of the digest text.
    struct Case {
        const char* qid;
        const char* digest;
        // Position 21 counts from 0. For 99 the third letter is the Y at position 22, which leaves
        // 8XR behind it; 6Y from position 21 fills the part up to 8XR6Y. For 92 nothing follows
        // the third letter, so all five characters, 992VR, come from position 21.
        const char* tag;
    } cases[] = {
        {"258", "0Z2EDZ11S139TGG8Q74GY7VEQ8", "TYX-7VEQ8-260315"},  // two letters
        {"92", "ZQ958722ESD07A53W8RG1992VR", "WRR-992VR-260315"},   // the third letter is the last character
        {"99", "G45T7ENQ0EZFNEZQQZ08E6Y8XR", "TFY-8XR6Y-260315"},   // three characters follow it
    };
    for (const Case& c : cases) {
        char digest[27], tag[kTicketTagSize];
        TicketTagDigestText(digest, c.qid, kMarch15);
        EXPECT_STREQ(c.digest, digest) << c.qid;
        EXPECT_STREQ(c.tag, MakeTicketTag(tag, c.qid, kMarch15)) << c.qid;
    }

    // The id enters the digest: one second, two numbers.
    char a[kTicketTagSize], b[kTicketTagSize];
    // Two buffers, because both texts must exist at the same time to be compared.
    EXPECT_STRNE(MakeTicketTag(a, "42", kMarch15), MakeTicketTag(b, "43", kMarch15));
    // Three letters, five characters and six digits of the date, with two hyphens between them.
    EXPECT_EQ(16u, strlen(b));
}

template <class B> class TicketCreate : public hvtest::TicketStoreTest<B> {
};
TYPED_TEST_SUITE(TicketCreate, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(TicketCreate, RowsOfANewTicket)
{
    TicketInput in;
    SetText(&in.phone, "+47 1234");
    SetText(&in.address, "Storgata 1, Oslo");
    // The last argument differs between the two fields, but the test looks only at the values
    // stored and at how many were given and failed.
    in.AddField("Model", "X1", 2);
    in.AddField("Site", "Oslo", 1);
    uint64_t qid = this->Create(&in);
    ASSERT_NE(0u, qid);
    const StoreOutcome& o = in.outcome;
    EXPECT_EQ(0, o.reason);
    EXPECT_NE(0u, o.askerid);
    EXPECT_EQ(2, o.cfgiven);
    EXPECT_EQ(0, o.cffailed);
    EXPECT_EQ(0, o.contactfailed);
    EXPECT_EQ(1, o.eventrecorded);
    EXPECT_EQ(16, in.tag.text.length);

    std::string q = "qid = " + std::to_string(qid);
    EXPECT_EQ(in.tag.CStr(), this->TicketColumn(qid, "qtag"));
    // The status id is looked up by its code, so the test does not depend on the order in which
    // the status rows were created.
    EXPECT_EQ(std::to_string(this->StatusOfCode(100)), this->TicketColumn(qid, "statusid"));
    // The updater columns of a new ticket repeat the requester: the id that the outcome reports,
    // and the name and address as given in the input.
    EXPECT_EQ(
        (std::vector<std::string>{"1", std::to_string(o.askerid), "Ann", "Lee", "ann@x.org", "1", "3", "2", "0", "0"}),
        this->Db().Query("SELECT updatertype, updaterid, updaterfirstname, updaterlastname, updateremail, "
                         "openchtype, deptid, priorityid, sid, escalationlevel FROM helvn_s_query WHERE " +
                         q)[0]);
    auto msg = this->Db().Query("SELECT mid, msgtype, authorid, chtype, subject, format, content, textcontent, "
                                "attachcount, email FROM helvn_s_message WHERE " +
                                q);
    ASSERT_EQ(1u, msg.size());
    // The mid is compared with the id handed back in the input, and the remaining columns from the
    // second one on. No rich text was set, so content and textcontent hold the same plain text.
    EXPECT_EQ(std::to_string(in.firstMid), msg[0][0]);
    EXPECT_EQ((std::vector<std::string>{"100", std::to_string(o.askerid), "1", "Printer", "1", "It jams.", "It jams.",
                                        "0", "ann@x.org"}),
              std::vector<std::string>(msg[0].begin() + 1, msg[0].end()));
    EXPECT_EQ(1, this->Db().Count("helvn_s_asker_phone"));
    EXPECT_EQ("Storgata 1, Oslo", this->Db().Value("SELECT fulladdr FROM helvn_s_asker_residence"));
    EXPECT_EQ("Oslo", this->Column("helvn_s_query_cfield", "value",
                                   "name = 'Site' AND " + std::string("queryid = ") + std::to_string(qid)));
    EXPECT_EQ(std::vector<int>{100}, this->Events(qid));

    // A second ticket finds the requester and makes no contact rows.
    TicketInput again;
    // The address stays the same and the first name changes. The requester is found by the address
    // and keeps the name Ann, while the ticket row records Annie as given this time.
    SetText(&again.first, "Annie");
    uint64_t second = this->Create(&again);
    ASSERT_NE(0u, second);
    EXPECT_EQ(o.askerid, again.outcome.askerid);
    EXPECT_EQ(1, this->Db().Count("helvn_s_asker"));
    EXPECT_EQ(1, this->Db().Count("helvn_s_asker_email"));
    EXPECT_EQ("Ann", this->Db().Value("SELECT firstname FROM helvn_s_asker"));
    EXPECT_EQ("Annie", this->TicketColumn(second, "updaterfirstname"));
    // The id is part of the digest, so two tickets of one requester get different numbers even
    // when they are created within the same second.
    EXPECT_STRNE(in.tag.CStr(), again.tag.CStr());
}

TYPED_TEST(TicketCreate, MissingRequiredFieldsAreRefused)
{
    // Rounds 0 to 4 each take away one of the five texts; round 5 takes away the place for the
    // number.
    for (int missing = 0; missing < 6; missing++) {
        TicketInput in;
        // A copy of the request whose pointers can be set to null while the input keeps its own.
        // The copy still points to the outcome in the input, which is why the reason can be read
        // there.
        NewTicketRequest r = *in.Get();
        const TextBuffer** fields[] = {&r.firstname, &r.lastname, &r.loginemail, &r.subject, &r.plaintext};
        if (missing < 5)
            *fields[missing] = nullptr;
        else
            r.outtag = nullptr;
        EXPECT_EQ(0u, this->Store()->CreateTicket(&r)) << missing;
        EXPECT_EQ(StoreFailureOther, in.outcome.reason) << missing;
        EXPECT_EQ(0u, in.outcome.askerid);
    }
    // Checked after all six rounds: a refusal comes before anything is written, so it leaves no
    // requester without a ticket.
    EXPECT_EQ(0, this->Db().Count("helvn_s_asker"));
    EXPECT_EQ(0, this->Db().Count("helvn_s_query"));
}

TYPED_TEST(TicketCreate, RequesterKeyIsTheLowerCaseAddress)
{
    EXPECT_NE(0u, this->CreateSimple(""));  // an empty address is a requester too
    EXPECT_EQ("", this->Db().Value("SELECT loginemail FROM helvn_s_asker"));
    ASSERT_NE(0u, this->CreateSimple("Ann@X.org"));
    ASSERT_NE(0u, this->CreateSimple("ann@x.org"));
    // One requester for the empty address and one shared by the two spellings of the other.
    EXPECT_EQ(2, this->Db().Count("helvn_s_asker"));
    EXPECT_EQ("1", this->Db().Value("SELECT COUNT(*) FROM helvn_s_asker WHERE loginemail = 'ann@x.org'"));
    // The key is in lower case, but the contact row keeps the spelling of the first ticket. The
    // second spelling adds no row.
    EXPECT_EQ("Ann@X.org", this->Db().Value("SELECT emailaddr FROM helvn_s_asker_email WHERE emailaddr <> ''"));
    // Each ticket keeps the address as it was typed. The expected order relies on a comparison
    // that tells letter case apart, with A (0x41) before a (0x61).
    EXPECT_EQ("Ann@X.org|ann@x.org",
              this->Db().Value("SELECT MIN(updateremail) FROM helvn_s_query WHERE updateremail <> ''") + "|" +
                  this->Db().Value("SELECT MAX(updateremail) FROM helvn_s_query"));
}

TYPED_TEST(TicketCreate, TextsAreCutOnCharacterBoundaries)
{
    TicketInput in;
    std::string name = std::string(698, 'a') + "\xE2\x82\xAC";  // 701 bytes ending in a euro sign
    // The first euro sign takes bytes 1247 to 1249, and the stored length of 1246 shows that it
    // does not fit and is dropped whole. The names have their euro sign far behind the cut at 624,
    // so it is the subject that tests the fallback to a character boundary.
    std::string subject = std::string(1246, 's') + "\xE2\x82\xAC\xE2\x82\xAC";
    SetText(&in.first, name);
    SetText(&in.last, name);
    SetText(&in.subject, subject);
    uint64_t qid = this->Create(&in);
    ASSERT_NE(0u, qid);
    for (const char* column : {"firstname", "lastname"}) {
        std::string stored = this->Db().Value(std::string("SELECT ") + column + " FROM helvn_s_asker");
        EXPECT_EQ(624u, stored.size()) << column;
        EXPECT_TRUE(EndsOnWholeCharacter(stored)) << column;
    }
    std::string stored = this->TicketColumn(qid, "subject");
    EXPECT_EQ(1246u, stored.size());
    // The ticket row and the message row must carry the same cut subject.
    EXPECT_EQ(stored, this->Column("helvn_s_message", "subject", "qid = " + std::to_string(qid)));
    // The copy of the name in the ticket row is cut at the same length as the one in the requester
    // row.
    EXPECT_EQ(std::string(698, 'a').substr(0, 624), this->TicketColumn(qid, "updaterfirstname"));
}

TYPED_TEST(TicketCreate, ContentByFormat)
{
    // Rich text given with format 1 is not used: content falls back to the plain text. With format
    // 4 the rich text becomes the content. In all three cases textcontent keeps the plain text.
    struct Case {
        int format;
        const char* rich;
        const char* content;
    } cases[] = {{5, "", "It jams."}, {1, "<b>x</b>", "It jams."}, {4, "<b>x</b>", "<b>x</b>"}};
    for (const Case& c : cases) {
        TicketInput in;
        in.request.format = c.format;
        SetText(&in.rich, c.rich);
        uint64_t qid = this->Create(&in);
        ASSERT_NE(0u, qid);
        auto row = this->Db().Query("SELECT format, content, textcontent FROM helvn_s_message WHERE qid = " +
                                    std::to_string(qid));
        EXPECT_EQ((std::vector<std::string>{std::to_string(c.format), c.content, "It jams."}), row[0]) << c.format;
    }
}

TYPED_TEST(TicketCreate, AFailedFileWithAndWithoutRequireAll)
{
    // The round without the requirement must come first: its ticket, two files and requester are
    // the totals that the second round must leave unchanged.
    for (int requireAll = 0; requireAll < 2; requireAll++) {
        this->Faults().Clear();
        // Hits the second insert, which is b.txt. The bracket in the prefix keeps out tables whose
        // names merely begin the same way.
        this->Faults().Add(
            MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_attachment (", FaultAction::DriverCode, 2, 1062));
        TicketInput in;
        // A nonzero value other than 1, to show that the outcome comes back as plain 0 or 1.
        in.outcome.requireallfiles = requireAll ? 7 : 0;
        in.AddFile("a.txt", "alpha");
        in.AddFile("b.txt", "beta");
        in.AddFile("c.txt", "gamma");
        uint64_t qid = this->Create(&in);
        EXPECT_EQ(3, in.outcome.filesgiven);
        // Two stored files in both rounds: c.txt is still tried after b.txt has failed, even when
        // the failure will cost the whole ticket.
        EXPECT_EQ(2, in.outcome.filesstored);
        EXPECT_EQ(requireAll, in.outcome.requireallfiles);
        if (!requireAll) {
            ASSERT_NE(0u, qid);
            // The message counts the files that were given, so it says 3 although two attachment
            // rows exist.
            EXPECT_EQ("3", this->Column("helvn_s_message", "attachcount", "qid = " + std::to_string(qid)));
            EXPECT_EQ("2",
                      this->Db().Value("SELECT COUNT(*) FROM helvn_s_attachment WHERE qid = " + std::to_string(qid)));
        } else {
            EXPECT_EQ(0u, qid);
            EXPECT_EQ(StoreFailureFilesMissing, in.outcome.reason);
            // The outcome names no requester once the ticket has been taken back.
            EXPECT_EQ(0u, in.outcome.askerid);
            EXPECT_EQ(1, this->Db().Count("helvn_s_query"));  // the first round's ticket only
            EXPECT_EQ(2, this->Db().Count("helvn_s_attachment"));
            EXPECT_EQ(1, this->Db().Count("helvn_s_asker"));
        }
    }
}

TYPED_TEST(TicketCreate, AnOverlongPhoneFailsOnlyItsRow)
{
    if (!TypeParam::kEnforcesTextLengths) GTEST_SKIP() << "SQLite keeps any length";
    TicketInput in;
    SetText(&in.phone, std::string(100, '7'));
    SetText(&in.address, "Storgata 1");
    ASSERT_NE(0u, this->Create(&in));
    // The contact rows are written independently: the refused phone is counted as one failure,
    // while the address and the email row are stored and the ticket stands.
    EXPECT_EQ(1, in.outcome.contactfailed);
    EXPECT_EQ(0, this->Db().Count("helvn_s_asker_phone"));
    EXPECT_EQ(1, this->Db().Count("helvn_s_asker_residence"));
    EXPECT_EQ(1, this->Db().Count("helvn_s_asker_email"));
}

TYPED_TEST(TicketCreate, NumberUpdateLostOrChangingNothing)
{
    // Lost after it ran: repeated, one number.
    this->Faults().Add(MakeRule(FaultKind::Update, "UPDATE helvn_s_query SET qtag", FaultAction::RunThenLose));
    TicketInput in;
    uint64_t qid = this->Create(&in);
    ASSERT_NE(0u, qid);
    // The first update ran and the repeat sets the number that is already there. A repeat that
    // changes nothing must not be mistaken for a vanished row, which is the case tested next.
    EXPECT_EQ(2, this->Faults().Count(FaultKind::Update, "UPDATE helvn_s_query SET qtag"));
    EXPECT_EQ(in.tag.CStr(), this->TicketColumn(qid, "qtag"));

    // The row vanished before the update: the ticket goes, the requester stays.
    this->Faults().Clear();
    hvtest::FaultRule vanish = MakeRule(FaultKind::Update, "UPDATE helvn_s_query SET qtag", FaultAction::CallbackFirst);
    // Runs just before the update is sent. The first ticket already has its number, so the
    // condition matches the new ticket alone.
    vanish.callback = [this] { this->Db().Exec("DELETE FROM helvn_s_query WHERE qtag = ''"); };
    this->Faults().Add(vanish);
    TicketInput second;
    // A new address makes a second requester, so the count of 2 below shows that this requester
    // outlives its ticket.
    SetText(&second.email, "bo@x.org");
    EXPECT_EQ(0u, this->Create(&second));
    EXPECT_EQ(StoreFailureOther, second.outcome.reason);
    EXPECT_EQ(1, this->Db().Count("helvn_s_query"));
    // What remains is the first ticket's message; that of the failed ticket was removed with it.
    EXPECT_EQ(1, this->Db().Count("helvn_s_message"));
    EXPECT_EQ(2, this->Db().Count("helvn_s_asker"));
}

// The created event ends the creation in one commit with the creating flag:
// a commit whose answer was lost after it ran counts as done, one lost before
// it ran or refused leaves the ticket marked for the next start. The event's
// AUDIT ticket line follows its commit only.
TYPED_TEST(TicketCreate, TheLastCommitsAnswerLost)
{
    // Reads the number from the ticket row at the time of the call. The text up to "(qid " sets
    // this line apart from the failure line, which names the ticket by its id.
    auto eventLines = [this](uint64_t qid) {
        return this->LinesStarting("AUDIT ticket " + this->TicketColumn(qid, "qtag") + " (qid ").size();
    };
    this->Faults().Add(MakeRule(FaultKind::Update, "COMMIT", FaultAction::RunThenLose));
    TicketInput ran;
    uint64_t qid = this->Create(&ran);
    ASSERT_NE(0u, qid);
    // Proves that a commit was really hit; otherwise the checks below would pass without a fault.
    EXPECT_EQ(1, this->Faults().Fired());
    EXPECT_EQ(1, ran.outcome.eventrecorded);
    EXPECT_EQ(std::vector<int>{100}, this->Events(qid));
    EXPECT_EQ("0", this->TicketColumn(qid, "qflags"));
    EXPECT_EQ(1u, eventLines(qid));

    const struct {
        const char* why;
        FaultAction action;
        int32_t driverCode;
    } failed[] = {
        {"lost before it ran", FaultAction::LoseUnrun, 0},
        {"refused", FaultAction::DriverCode, std::is_same<TypeParam, hvtest::SqliteBackend>::value ? 19 : 1180},
    };
    int n = 0;
    for (const auto& c : failed) {
        SCOPED_TRACE(c.why);
        this->Faults().Clear();
        this->ClearLines();
        hvtest::FaultRule rule = MakeRule(FaultKind::Update, "COMMIT", c.action);
        rule.driverCode = c.driverCode;
        this->Faults().Add(rule);
        TicketInput lost;
        SetText(&lost.email, "bo" + std::to_string(++n) + "@x.org");
        qid = this->Create(&lost);
        // The ticket itself was stored before this last commit, so the caller still gets its id.
        // What is lost is the event and the clearing of the flag, and both go together.
        ASSERT_NE(0u, qid);
        EXPECT_EQ(0, lost.outcome.eventrecorded);
        EXPECT_EQ(std::vector<int>{}, this->Events(qid));
        // The remaining flag is the mark by which the next start can tell that the event is still
        // owed.
        EXPECT_EQ(std::to_string(kTicketFlagCreating), this->TicketColumn(qid, "qflags"));
        EXPECT_EQ(1, this->LinesEqual("AUDIT ticket " + std::to_string(qid) +
                                      ": its created event was not kept - the database refused it; it is recorded at "
                                      "the next start"));
        EXPECT_EQ(0u, eventLines(qid));
    }
}

// A BEGIN of the creation's finish that fails is tried once more; failing
// again, it writes nothing more: the ticket stands with its flag, answered as
// created, and the next start records its event.
TYPED_TEST(TicketCreate, TheFinishsBeginFailing)
{
    // The fault rules match the start of the statement, and the two backends open a transaction
    // with different words.
    const std::string begin =
        std::is_same<TypeParam, hvtest::SqliteBackend>::value ? "BEGIN IMMEDIATE" : "START TRANSACTION";
    for (int times = 1; times <= 2; times++) {
        SCOPED_TRACE(times == 1 ? "once" : "twice");
        this->Faults().Clear();
        this->ClearLines();
        hvtest::FaultRule busy = MakeRule(FaultKind::Update, begin, FaultAction::Transient);
        busy.times = times;
        this->Faults().Add(busy);
        TicketInput in;
        SetText(&in.email, "begin" + std::to_string(times) + "@x.org");
        uint64_t qid = this->Create(&in);
        ASSERT_NE(0u, qid);
        EXPECT_EQ(times, this->Faults().Fired());
        // Two in both rounds: one failure and one success, or two failures with no third try. A
        // further transaction anywhere in the creation would raise the count.
        EXPECT_EQ(2, this->Faults().Count(FaultKind::Update, begin));
        EXPECT_EQ(times == 1 ? 1 : 0, in.outcome.eventrecorded);
        EXPECT_EQ(times == 1 ? std::vector<int>{100} : std::vector<int>{}, this->Events(qid));
        // The event and the flag move together: either the event is there and the flag is 0, or
        // there is no event and the flag stays.
        EXPECT_EQ(times == 1 ? "0" : std::to_string(kTicketFlagCreating), this->TicketColumn(qid, "qflags"));
        EXPECT_EQ(times == 1 ? 0 : 1,
                  this->LinesEqual("AUDIT ticket " + std::to_string(qid) +
                                   ": its created event was not kept - the database refused it; it is recorded at "
                                   "the next start"));
    }
}

TYPED_TEST(TicketCreate, TicketInsertLostAfterStoringIsFoundAgain)
{
    this->Faults().Add(MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_query (", FaultAction::RunThenLose));
    TicketInput in;
    uint64_t qid = this->Create(&in);
    ASSERT_NE(0u, qid);
    // The insert ran before the connection was lost, so a blind repeat would leave two rows here.
    // The re-check supplies the id of the first row, and the number is then written to that row.
    EXPECT_EQ(1, this->Db().Count("helvn_s_query"));
    EXPECT_EQ(in.tag.CStr(), this->TicketColumn(qid, "qtag"));
    EXPECT_EQ(1, this->LinesEqual(
                     "DB insert: the row was already stored before the connection was lost - not inserted again"));
}

TYPED_TEST(TicketCreate, EightCreatorsOfOneNewAddress)
{
    // Round 0 lets eight threads share one store and its connection. Round 1 gives each thread its
    // own store and connection, so locking inside a single store object cannot be what keeps the
    // requester unique.
    for (int separate = 0; separate < 2; separate++) {
        // A different address in each round, so that both start without a matching requester.
        const std::string address = separate ? "Other@Race.example" : "New@Race.example";
        std::vector<std::unique_ptr<SupportStore>> own;
        for (int i = 0; separate && i < 8; i++) {
            own.emplace_back(new SupportStore());
            own.back()->Open(this->kBackEnd);
            ASSERT_TRUE(hvtest::ConnectLikeTestDb(&this->Db(), own.back()->connection));
        }
        std::vector<std::thread> threads;
        // Sized before the threads start: each thread writes its own element and nothing is
        // reallocated, so the vectors need no lock.
        std::vector<uint64_t> ids(8, 0);
        std::vector<std::string> tags(8);
        // The index is captured by value, because the loop changes it while threads are running.
        // The rest is captured by reference and stays alive until the joins below.
        for (int i = 0; i < 8; i++)
            threads.emplace_back([&, i] {
                TicketInput in;
                SetText(&in.email, address);
                SupportStore* store = separate ? own[i].get() : this->Store();
                ids[i] = store->CreateTicket(in.Get());
                tags[i] = in.tag.CStr();
            });
        // All threads must have ended before their stores are closed and before their ids and tags
        // are read.
        for (auto& t : threads) t.join();
        for (auto& s : own) s->Close();
        std::set<std::string> distinct(tags.begin(), tags.end());
        for (uint64_t id : ids) EXPECT_NE(0u, id) << separate;
        EXPECT_EQ(8u, distinct.size()) << separate;
        std::string lower = separate ? "other@race.example" : "new@race.example";
        auto askers = this->Db().Query("SELECT aid FROM helvn_s_asker WHERE loginemail = '" + lower + "'");
        // The stored key is in lower case. Creators that lose the race have to take over the
        // winner's row and not fail or add another.
        ASSERT_EQ(1u, askers.size()) << separate;
        // One email row, so the creators that found the requester added no contact rows of their
        // own; all eight tickets hang on the one requester.
        EXPECT_EQ("1", this->Db().Value("SELECT COUNT(*) FROM helvn_s_asker_email WHERE aid = " + askers[0][0]));
        EXPECT_EQ("8", this->Db().Value("SELECT COUNT(*) FROM helvn_s_query WHERE aid = " + askers[0][0]));
    }
}

TYPED_TEST(TicketCreate, ANumberTwoTicketsShareFindsNeither)
{
    uint64_t first = this->CreateSimple();
    uint64_t second = this->CreateSimple();
    ASSERT_NE(0u, second);
    std::string tag = this->TicketColumn(first, "qtag");
    QueryRow row;
    ClearQueryRow(&row);
    EXPECT_EQ(1, this->Store()->ReadTicketByTag(tag.c_str(), &row));
    EXPECT_EQ(first, row.qid);
    // Without a WHERE clause the update gives both tickets the first one's number, which is the 2
    // in the expected line.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET qtag = '" + tag + "'"));
    this->ClearLines();
    // Answered like a number that does not exist: handing out either ticket could show one
    // requester the ticket of another.
    EXPECT_EQ(0, this->Store()->ReadTicketByTag(tag.c_str(), &row));
    EXPECT_EQ(1, this->LinesEqual("AUDIT ticket number " + tag +
                                  " is carried by 2 tickets - it is not used to find "
                                  "either"));
    EXPECT_EQ(0, this->Store()->ReadTicketByTag("", &row));
    FreeQueryRowStrings(&row);
}

}  // namespace
