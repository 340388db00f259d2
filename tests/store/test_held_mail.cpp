// Held mail on SQLite files and MariaDB: the held row with its cut texts and
// HTML body, files in Base64 blocks read back whole or not at all, releases
// under lost connections, moving parts to a re-held copy, and the age purge
// with its orphan sweep held off by the in-flight table.
#include <gtest/gtest.h>

#include <string>

#include "db/hv_support_store.h"
#include "store/hv_held_mail.h"
#include "store/hv_held_mail_lock.h"
#include "store/hv_store_types.h"
#include "tests/store/hv_ticket_test_input.h"
#include "tests/support/hv_manual_clock.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;

// The tests hold mails through a store and check the rows with SQL and the log with LinesEqual().
// A mail is held, given files, then deleted for release, moved to another held copy or purged by
// age. DeleteHeldMail enters the id in a process-wide in-flight table and PurgeHeldMail spares the
// parts of ids entered there, so these two calls share state that outlives a store. Time comes
// from a manual clock that stands at kClockStart until a test advances it.
constexpr int64_t kClockStart = 1800000000;

// The table is shared by the whole process. Without this reset, ids entered by one test would take
// slots and shield parts in the next.
void ResetInFlightTable()
{
    HeldMailInFlight& table = HeldMailInFlightTable();
    std::lock_guard<std::mutex> guard(table.lock);
    for (int i = 0; i < kHeldInFlightSlots; i++) {
        table.heldid[i] = 0;
        table.registered[i] = 0;
    }
    table.sweepSuspendedUntil = 0;
}

struct Parts {
    AttachmentPartList list;
    ~Parts() { FreeAttachmentPartList(&list); }
    Parts& Add(const std::string& name, const std::string& bytes, const std::string& cid = "", int isinline = 0)
    {
        AttachmentPartNode* p = AppendAttachmentPart(&list);
        AssignCStringToBuffer(&p->filename, name.c_str());
        AssignCStringToBuffer(&p->contenttype, "application/octet-stream");
        p->content.Assign(bytes.data(), static_cast<int32_t>(bytes.size()));
        p->srccid.Assign(cid.data(), static_cast<int32_t>(cid.size()));
        p->isinline = isinline;
        return *this;
    }
};

template <class B> class HeldMail : public hvtest::FaultStoreTest<B> {
protected:
    void SetUp() override
    {
        // The clock takes effect by being constructed, so it is there before the base class sets
        // up and, in TearDown, goes last.
        clock_.reset(new hvtest::ManualClock(kClockStart));
        ResetInFlightTable();
        hvtest::FaultStoreTest<B>::SetUp();
    }
    void TearDown() override
    {
        hvtest::FaultStoreTest<B>::TearDown();
        ResetInFlightTable();
        clock_.reset();
    }
    uint64_t Hold(int64_t adddate, const std::string& msgid = "<m1@x.org>", const TextBuffer* html = nullptr,
                  int32_t* reason = nullptr, const std::string& label = "Sender domain is x.org")
    {
        ScopedTextBuffer body("Plain body");
        return this->Store()->StoreHeldMail(adddate, 4, 1, 3, 2, "eve@x.org", "Eve", "Win a prize", msgid.c_str(),
                                            label.c_str(), body.get(), html, reason);
    }
    std::string Held(uint64_t heldid, const std::string& column)
    {
        return this->Db().Value("SELECT " + column + " FROM helvn_s_heldmail WHERE heldid = " + std::to_string(heldid));
    }
    long long CountWhere(const std::string& table, const std::string& where)
    {
        return std::stoll(this->Db().Value("SELECT COUNT(*) FROM " + table + " WHERE " + where));
    }
    // Parts of a held id: file rows, their blocks, and HTML rows.
    std::string PartsOf(uint64_t heldid)
    {
        // A result of 2/2/1 means two file rows, two blocks and one HTML row. Blocks are found
        // through their file rows, so a block whose file row is gone is not in the count.
        std::string id = std::to_string(heldid);
        return std::to_string(CountWhere("helvn_s_heldattach", "heldid = " + id)) + "/" +
               std::to_string(CountWhere("helvn_s_heldattachblock",
                                         "haid IN (SELECT haid FROM helvn_s_heldattach WHERE heldid = " + id + ")")) +
               "/" + std::to_string(CountWhere("helvn_s_heldmailhtml", "heldid = " + id));
    }
    void AddParts(uint64_t heldid)
    {
        Parts parts;
        parts.Add("a.txt", "alpha").Add("b.txt", "beta");
        EXPECT_EQ(2, this->Store()->StoreHeldAttachments(heldid, &parts.list, nullptr));
        ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_heldmailhtml (heldid, bodyhtml) VALUES (" +
                                    std::to_string(heldid) + ", '<p>hi</p>')"));
    }
    // Advance() takes milliseconds while held dates and the in-flight table count seconds:
    // Advance(900 * 1000) moves them on by 900.
    hvtest::ManualClock& Clock() { return *clock_; }

private:
    std::unique_ptr<hvtest::ManualClock> clock_;
};
TYPED_TEST_SUITE(HeldMail, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(HeldMail, HeldRowWithCutTextsAndItsLine)
{
    // Byte 624 of the label continues a 2-byte character: 623 bytes stay.
    std::string label = std::string(623, 'r') + "\xC3\xA9" + std::string(75, 'r');
    // One byte over the limit of 1248. Such an id is left out whole, not cut; the mail is still
    // held and reason stays 0, so only the log tells of it.
    std::string longId(1249, 'i');
    int32_t reason = -1;
    uint64_t heldid = this->Hold(kClockStart, longId, nullptr, &reason, label);
    ASSERT_NE(0u, heldid);
    EXPECT_EQ(0, reason);
    EXPECT_EQ("", this->Held(heldid, "msgid"));
    EXPECT_EQ(std::string(623, 'r'), this->Held(heldid, "rulelabel"));
    EXPECT_EQ(
        1, this->LinesEqual("AUDIT mail threading: a Message-ID longer than 1248 bytes was not recorded (ticket 0)"));
    EXPECT_EQ(0, this->Store()->FindHeldMailHtml(heldid));

    ScopedTextBuffer body("b");
    this->ClearLines();
    uint64_t second =
        this->Store()->StoreHeldMail(kClockStart, 0, 1, 3, 2, "a\tb@x.org", "", "Line\r\nbreak", "<m2@x.org>",
                                     "Could not be stored automatically", body.get(), nullptr, nullptr);
    ASSERT_NE(0u, second);
    // For the log the tab becomes one space and CR LF two, which keeps the entry on one line. The
    // row read below still has the subject's line break.
    EXPECT_EQ(1, this->LinesEqual("AUDIT mail screening held a message for review from a b@x.org - Could not be "
                                  "stored automatically  \"Line  break\""));
    HeldMailRow row;
    ClearHeldMailRow(&row);
    EXPECT_EQ(1, this->Store()->ReadHeldMailById(second, &row));
    EXPECT_STREQ("Line\r\nbreak", row.subject.CStr());
    EXPECT_STREQ("b", row.body.CStr());
    FreeHeldMailRowStrings(&row);
    EXPECT_EQ(0, this->Store()->ReadHeldMailById(0, &row));
    uint64_t found = 0;
    EXPECT_EQ(1, this->Store()->FindHeldMailByMessageId("<m2@x.org>", &found));
    EXPECT_EQ(second, found);
    EXPECT_EQ(0, this->Store()->FindHeldMailByMessageId("<none@x.org>", &found));
    EXPECT_EQ(0u, found);
    HeldMailRowList list;
    EXPECT_EQ(2, this->Store()->ListHeldMail(&list));
    EXPECT_EQ(second, list.first->heldid);
    FreeHeldMailRowList(&list);
}

TYPED_TEST(HeldMail, HtmlBodyUpToItsLimit)
{
    TextBuffer html = {};
    // Exactly at the limit, 8388608 bytes, the HTML is kept. With the one character added below it
    // is dropped whole, while the mail itself is still held.
    std::string big(kHeldHtmlLimit, 'h');
    html.Assign(big.data(), static_cast<int32_t>(big.size()));
    uint64_t kept = this->Hold(kClockStart, "<k@x.org>", &html);
    ASSERT_NE(0u, kept);
    EXPECT_EQ(1, this->Store()->FindHeldMailHtml(kept));
    EXPECT_EQ(
        std::to_string(kHeldHtmlLimit),
        this->Db().Value("SELECT LENGTH(bodyhtml) FROM helvn_s_heldmailhtml WHERE heldid = " + std::to_string(kept)));
    html.AppendChar('h');
    uint64_t dropped = this->Hold(kClockStart, "<d@x.org>", &html);
    ASSERT_NE(0u, dropped);
    EXPECT_EQ(0, this->Store()->FindHeldMailHtml(dropped));
    EXPECT_EQ(1, this->LinesEqual("AUDIT mail screening held mail " + std::to_string(dropped) +
                                  " without its formatting (its html, 8388609 bytes, could not be stored)"));
    html.Release();

    // An HTML insert that fails leaves no row and the same line.
    ScopedTextBuffer small("<p>x</p>");
    // The HTML row was written but the answer lost. The store does not count on it: no HTML row is
    // left behind, and the log says the mail is held without formatting.
    this->Faults().Add(MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_heldmailhtml", FaultAction::RunThenLose));
    uint64_t lost = this->Hold(kClockStart, "<l@x.org>", small.get());
    ASSERT_NE(0u, lost);
    EXPECT_EQ("0/0/0", this->PartsOf(lost));
    EXPECT_EQ(1, this->LinesEqual("AUDIT mail screening held mail " + std::to_string(lost) +
                                  " without its formatting (its html, 8 bytes, could not be stored)"));
}

TYPED_TEST(HeldMail, HeldRowInsertLostAfterStoringIsFoundAgain)
{
    // The row is in the table although the insert seemed to fail. Inserting again would hold the
    // mail twice; the count of 1 at the end shows that the stored row was found and its id
    // returned.
    this->Faults().Add(MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_heldmail (", FaultAction::RunThenLose));
    int32_t reason = -1;
    uint64_t heldid = this->Hold(kClockStart, "<m1@x.org>", nullptr, &reason);
    ASSERT_NE(0u, heldid);
    EXPECT_EQ(0, reason);
    EXPECT_EQ(1, this->Db().Count("helvn_s_heldmail"));
}

TYPED_TEST(HeldMail, FilesInBlocksReadBackWhole)
{
    uint64_t heldid = this->Hold(kClockStart);
    // i * 7 runs through all 256 byte values, zero included, so content treated as text or a lost
    // byte would show up in the comparison.
    std::string million(1000000, '\0');
    for (size_t i = 0; i < million.size(); i++) million[i] = static_cast<char>(i * 7);
    Parts parts;
    parts.Add("big.bin", million, std::string(256, 'c'), 1)
        .Add("empty.txt", "")
        .Add("pic.png", "PNG", std::string(300, 'c'));
    int32_t reason = -1;
    EXPECT_EQ(3, this->Store()->StoreHeldAttachments(heldid, &parts.list, &reason));
    EXPECT_EQ(0, reason);
    auto blocks = this->Db().Query("SELECT b.sequence, LENGTH(b.attachblock) FROM helvn_s_heldattachblock b JOIN "
                                   "helvn_s_heldattach a ON a.haid = b.haid WHERE a.filename = 'big.bin' ORDER BY "
                                   "b.sequence");
    ASSERT_EQ(2u, blocks.size());
    // 786432 Base64 characters carry 589824 bytes, a multiple of 3, so this block needs no padding
    // and can be decoded on its own. The other 410176 bytes need 136726 groups of 4 characters,
    // which is 546904.
    EXPECT_EQ("786432", blocks[0][1]);
    EXPECT_EQ("546904", blocks[1][1]);
    EXPECT_EQ("3/3/0", this->PartsOf(heldid));  // the empty file has no block
    EXPECT_EQ(3, this->Store()->ListHeldAttachments(heldid));

    AttachmentPartList read;
    ASSERT_EQ(3, this->Store()->ReadHeldAttachmentsWithContent(heldid, &read));
    AttachmentPartNode* big = read.first;
    ASSERT_EQ(1000000, big->content.length);
    EXPECT_EQ(million, std::string(big->content.data, big->content.length));
    EXPECT_EQ(std::string(256, 'c'), big->srccid.CStr());
    EXPECT_EQ(1, big->isinline);
    EXPECT_EQ(0, big->next->content.length);
    EXPECT_STREQ("empty.txt", big->next->filename.CStr());
    EXPECT_STREQ("", big->next->next->srccid.CStr());  // a Content-ID over 256 bytes is not kept

    // One byte short of its size: nothing is handed out.
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_heldattach SET filesize = 4 WHERE filename = 'pic.png'"));
    // Though the other two files are whole, the answer is -1 and the list, still filled from the
    // read above, comes back empty.
    EXPECT_EQ(-1, this->Store()->ReadHeldAttachmentsWithContent(heldid, &read));
    EXPECT_EQ(0, read.count);
    FreeAttachmentPartList(&read);
}

TYPED_TEST(HeldMail, FailedFilesLeaveNoStrayRows)
{
    uint64_t heldid = this->Hold(kClockStart);
    Parts parts;
    // Two files share name and size, so a clean-up going by these alone could remove the wrong
    // one. Only the row whose insert lost its answer may go.
    parts.Add("same.txt", "abc").Add("same.txt", "abc").Add("other.txt", "xyz");
    // The second file row is stored but its answer lost: it is removed, the
    // first file of the same name and size stays.
    this->Faults().Add(MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_heldattach (", FaultAction::RunThenLose, 2));
    int32_t reason = -1;
    EXPECT_EQ(2, this->Store()->StoreHeldAttachments(heldid, &parts.list, &reason));
    EXPECT_EQ(StoreFailureLost, reason);
    EXPECT_EQ("2/2/0", this->PartsOf(heldid));
    AttachmentPartList read;
    ASSERT_EQ(2, this->Store()->ReadHeldAttachmentsWithContent(heldid, &read));
    FreeAttachmentPartList(&read);

    // A block that fails takes its file row with it.
    uint64_t second = this->Hold(kClockStart, "<m2@x.org>");
    this->Faults().Clear();
    // The file row is already in when its block fails, so it has to be removed again; otherwise a
    // file without its content would be left. The error number given depends on the back end.
    this->Faults().Add(MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_heldattachblock", FaultAction::DriverCode, 1,
                                this->kBackEnd == 1 ? 1 : 1064));
    Parts one;
    one.Add("c.txt", "ccc");
    EXPECT_EQ(0, this->Store()->StoreHeldAttachments(second, &one.list, &reason));
    EXPECT_EQ(StoreFailureOther, reason);
    EXPECT_EQ("0/0/0", this->PartsOf(second));
    EXPECT_EQ(0, this->Store()->StoreHeldAttachments(0, &one.list, &reason));
}

TYPED_TEST(HeldMail, DeleteAndMoveParts)
{
    uint64_t heldid = this->Hold(kClockStart);
    this->AddParts(heldid);
    EXPECT_EQ(1, this->Store()->DeleteHeldMail(heldid));
    EXPECT_EQ("2/2/0", this->PartsOf(heldid));  // files stay for the approval; the HTML goes
    EXPECT_EQ(0, this->Store()->DeleteHeldMail(heldid));
    EXPECT_EQ(2, this->Store()->DeleteHeldAttachments(heldid));
    EXPECT_EQ("0/0/0", this->PartsOf(heldid));

    uint64_t lost = this->Hold(kClockStart, "<lost@x.org>");
    this->Faults().Add(
        MakeRule(FaultKind::Delete, "DELETE FROM helvn_s_heldmail WHERE heldid", FaultAction::RunThenLose));
    // The delete ran but its answer was lost. The row is gone, yet that does not show whether this
    // call removed it, so the answer is -2, apart from 1 for removed and 0 for no row.
    EXPECT_EQ(-2, this->Store()->DeleteHeldMail(lost));
    EXPECT_EQ(0, this->CountWhere("helvn_s_heldmail", "heldid = " + std::to_string(lost)));
    this->Faults().Clear();

    // Re-hold: files always move; the HTML moves only to a copy without one.
    uint64_t from = this->Hold(kClockStart, "<from@x.org>");
    this->AddParts(from);
    uint64_t to = this->Hold(kClockStart, "<to@x.org>");
    EXPECT_EQ(2, this->Store()->MoveHeldMailParts(from, to));
    EXPECT_EQ("0/0/0", this->PartsOf(from));
    EXPECT_EQ("2/2/1", this->PartsOf(to));
    uint64_t third = this->Hold(kClockStart, "<third@x.org>");
    this->AddParts(third);  // its own HTML body
    // The answer is 4, not 2: it counts the files the target has afterwards, two moved and two of
    // its own. The target keeps a single HTML row, and the source's does not stay behind.
    EXPECT_EQ(4, this->Store()->MoveHeldMailParts(to, third));
    EXPECT_EQ("0/0/0", this->PartsOf(to));
    EXPECT_EQ("4/4/1", this->PartsOf(third));
    EXPECT_EQ(0, this->Store()->MoveHeldMailParts(0, third));
}

TYPED_TEST(HeldMail, PurgeSweepsOrphansExceptLiveReleases)
{
    // 60 days before the clock's time, in seconds. The old mail is dated one second earlier than
    // this and so falls to the purge by age.
    const int64_t cutoff = kClockStart - 5184000;
    uint64_t old = this->Hold(cutoff - 1, "<old@x.org>");
    this->AddParts(old);
    uint64_t released = this->Hold(kClockStart, "<rel@x.org>");
    this->AddParts(released);
    uint64_t kept = this->Hold(kClockStart, "<kept@x.org>");
    this->AddParts(kept);
    // Removes the row and enters the id in the in-flight table, where it shields the files from
    // the sweep for 900 seconds.
    EXPECT_EQ(1, this->Store()->DeleteHeldMail(released));

    EXPECT_EQ(1, this->Store()->PurgeHeldMail(cutoff));
    EXPECT_EQ("0/0/0", this->PartsOf(old));
    EXPECT_EQ("2/2/0", this->PartsOf(released));  // its approval may still read them
    EXPECT_EQ("2/2/1", this->PartsOf(kept));

    // 900 s later the release no longer protects them, and its slot is reused.
    this->Clock().Advance(900 * 1000);
    EXPECT_EQ(0, this->Store()->PurgeHeldMail(cutoff));
    EXPECT_EQ("0/0/0", this->PartsOf(released));
    // There is no mail 777, but its id is entered all the same. It lands in slot 0, which the
    // expired release had held, and not in slot 1.
    EXPECT_EQ(0, this->Store()->DeleteHeldMail(777));
    {
        HeldMailInFlight& table = HeldMailInFlightTable();
        std::lock_guard<std::mutex> guard(table.lock);
        EXPECT_EQ(777u, table.heldid[0]);
        EXPECT_EQ(0u, table.heldid[1]);
    }
    EXPECT_EQ("2/2/1", this->PartsOf(kept));
}

TYPED_TEST(HeldMail, SixtyFiveLiveReleasesSuspendTheSweep)
{
    // None of these ids has a row, yet each takes a slot. All 64 are then in use, and a full table
    // alone does not suspend the sweep.
    for (uint64_t i = 0; i < 64; i++) EXPECT_EQ(0, this->Store()->DeleteHeldMail(5000 + i));
    {
        HeldMailInFlight& table = HeldMailInFlightTable();
        std::lock_guard<std::mutex> guard(table.lock);
        EXPECT_EQ(0, table.sweepSuspendedUntil);
    }
    uint64_t released = this->Hold(kClockStart, "<rel@x.org>");
    this->AddParts(released);
    EXPECT_EQ(1, this->Store()->DeleteHeldMail(released));  // the 65th: no slot
    {
        HeldMailInFlight& table = HeldMailInFlightTable();
        std::lock_guard<std::mutex> guard(table.lock);
        // With no slot left to shield the 65th release, the sweep as a whole is put off for 900
        // seconds, as long as a slot would have lasted.
        EXPECT_EQ(kClockStart + 900, table.sweepSuspendedUntil);
    }
    const int64_t cutoff = kClockStart - 5184000;
    uint64_t old = this->Hold(cutoff - 10, "<old@x.org>");
    this->AddParts(old);
    EXPECT_EQ(1, this->Store()->PurgeHeldMail(cutoff));  // age deletion goes on
    EXPECT_EQ(0, this->CountWhere("helvn_s_heldmail", "heldid = " + std::to_string(old)));
    EXPECT_EQ("2/2/1", this->PartsOf(old));  // no sweep while suspended
    EXPECT_EQ("2/2/0", this->PartsOf(released));

    this->Clock().Advance(900 * 1000);
    // At exactly 900 seconds the suspension is over and the slots have run out, so the parts of
    // both mails are swept, though no row is purged by age.
    EXPECT_EQ(0, this->Store()->PurgeHeldMail(cutoff));
    EXPECT_EQ("0/0/0", this->PartsOf(old));
    EXPECT_EQ("0/0/0", this->PartsOf(released));
}

TEST(HeldMailLock, OneProcessWideLock)
{
    // Both calls have to return the same mutex, or two callers could each hold a lock at the same
    // time.
    EXPECT_EQ(&HeldMailLock(), &HeldMailLock());
    std::lock_guard<std::mutex> guard(HeldMailLock());
    EXPECT_FALSE(HeldMailLock().try_lock());
}

}  // namespace
