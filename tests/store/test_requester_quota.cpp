// Requester files under the per-ticket quota on SQLite files and MariaDB: the
// chat file and the portal reply with files, their count and byte limits
// (measured by the larger of declared and actual size), two uploads racing
// for the last place, a failed chat file leaving nothing behind, and a chat
// file turn that other connections see whole or not at all.
#include <gtest/gtest.h>

#include <string>

#include "db/hv_support_store.h"
#include "store/hv_store_types.h"
#include "store/hv_ticket_updates.h"
#include "tests/store/hv_store_race.h"
#include "tests/store/hv_ticket_test_input.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;

// Measures requester uploads against the per-ticket limits, for chat file turns and for portal
// replies with files. Tests bring a ticket close to a limit with rows inserted by SQL, then upload
// through the store and check the code: 1 for stored, -2 for too many files, -3 for too many
// bytes, -4 for a failure. Refused or failed uploads are also checked for leftovers such as
// messages, file rows or events. Message type 100 marks the requester's files, which count; types
// 200 and 300 do not.
constexpr uint64_t kMiB = 1048576;

template <class B> class RequesterQuota : public hvtest::TicketStoreTest<B> {
protected:
    // Adds count file rows of size bytes each on a message of the given type
    // (rows only: the quota counts rows and sizes).
    void AddFiles(uint64_t qid, int msgtype, int count, uint64_t size)
    {
        // The message goes in first because the file rows need its mid, read back as the highest
        // one; nothing else may add messages meanwhile. Its attachcount stays 0 whatever count is,
        // so these rows suit quota checks but not tests that read that column.
        ASSERT_TRUE(this->Db().Exec(
            "INSERT INTO helvn_s_message (qid, adddate, msgtype, authorid, firstname, lastname, email, chtype, chid, "
            "langid, subject, format, content, textcontent, attachcount, overflowmid) VALUES (" +
            std::to_string(qid) + ", 1, " + std::to_string(msgtype) +
            ", 0, '', '', '', 1, 0, 0, '', 1, '', '', 0, 0)"));
        std::string mid = this->Db().Value("SELECT MAX(mid) FROM helvn_s_message");
        for (int i = 0; i < count; i++)
            ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_attachment (mid, qid, adddate, filename, filesize, "
                                        "filetype) VALUES (" +
                                        mid + ", " + std::to_string(qid) + ", 1, 'old.bin', " + std::to_string(size) +
                                        ", 'application/octet-stream')"));
    }
    // Sends a single file as a chat turn and returns the store's code. The declared size is passed
    // apart from the bytes, so a test can make the two disagree. The part list is built and freed
    // here, whatever the result.
    int ChatFile(SupportStore* store, uint64_t qid, const std::string& bytes, uint64_t declared,
                 uint64_t* mid = nullptr)
    {
        AttachmentPartList parts;
        AttachmentPartNode* p = AppendAttachmentPart(&parts);
        AssignCStringToBuffer(&p->filename, "photo.png");
        AssignCStringToBuffer(&p->contenttype, "image/png");
        p->content.Assign(bytes.data(), static_cast<int32_t>(bytes.size()));
        ScopedTextBuffer text("photo.png");
        uint64_t ownMid = 0, attachid = 0;
        int rc = store->AddChatFileTurn(qid, 1, "Vi", "vi@x.org", text.get(), 5, &parts, declared, &ownMid, &attachid);
        // Only a stored turn has to name its message and its attachment.
        if (rc == 1) {
            EXPECT_NE(0u, ownMid);
            EXPECT_NE(0u, attachid);
        }
        // Handed over on failure too, so a caller can check that the store left no message id
        // behind.
        if (mid) *mid = ownMid;
        FreeAttachmentPartList(&parts);
        return rc;
    }
    long long Messages(uint64_t qid)
    {
        return std::stoll(this->Db().Value("SELECT COUNT(*) FROM helvn_s_message WHERE qid = " + std::to_string(qid)));
    }
};
TYPED_TEST_SUITE(RequesterQuota, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(RequesterQuota, ChatFileLimits)
{
    uint64_t qid = this->CreateSimple();
    ASSERT_NE(0u, qid);
    uint64_t mid = 0;
    EXPECT_EQ(1, this->ChatFile(this->Store(), qid, "PNGDATA", 7, &mid));
    EXPECT_EQ("1", this->Db().Value("SELECT COUNT(*) FROM helvn_s_attachment WHERE mid = " + std::to_string(mid)));
    // The turn is saved under type 100, the type that counts toward the quota.
    EXPECT_EQ("100", this->Column("helvn_s_message", "msgtype", "mid = " + std::to_string(mid)));

    // 49 MiB stored: a 3 MiB file declared as 1 byte is 2 MiB over the limit.
    this->AddFiles(qid, 100, 1, 49 * kMiB - 7);
    EXPECT_EQ(-3, this->ChatFile(this->Store(), qid, std::string(3 * kMiB, 'x'), 1));
    EXPECT_EQ(-3, this->ChatFile(this->Store(), qid, "tiny", 3 * kMiB));  // the declared size counts too
    // Exactly at the limit is allowed: 49 MiB stored plus this 1 MiB makes 50 MiB.
    EXPECT_EQ(1, this->ChatFile(this->Store(), qid, std::string(kMiB, 'y'), 1));

    // Agent replies and notes do not count; ten requester files are the limit.
    uint64_t other = this->CreateSimple();
    this->AddFiles(other, 200, 5, 1);
    this->AddFiles(other, 300, 5, 1);
    this->AddFiles(other, 100, 9, 1);
    // This is the tenth requester file after the nine of type 100. Were the ten files of types 200
    // and 300 counted, 19 would already be stored and it would be refused.
    EXPECT_EQ(1, this->ChatFile(this->Store(), other, "a", 1));
    long long before = this->Messages(other);
    EXPECT_EQ(-2, this->ChatFile(this->Store(), other, "b", 1));
    // The refused eleventh file must not leave its message behind without a file.
    EXPECT_EQ(before, this->Messages(other));
}

TYPED_TEST(RequesterQuota, TwoUploadsRaceForTheLastPlace)
{
    uint64_t qid = this->CreateSimple();
    // Nine files stored leave one place for two uploads on separate connections. If both counted
    // before either stored its file, both would see room for a tenth.
    this->AddFiles(qid, 100, 9, 10);
    int results[2] = {-9, -9};
    ASSERT_TRUE(hvtest::RaceTwoStores(&this->Db(), this->kBackEnd, [&](SupportStore* store, int i) {
        results[i] = this->ChatFile(store, qid, "file" + std::to_string(i), 5);
    }));
    EXPECT_EQ(-1, results[0] + results[1]);  // one 1, one -2
    // Rules out other pairs that add up to -1, such as 0 and -1: with one result at -2 the other
    // must be 1.
    EXPECT_TRUE(results[0] == -2 || results[1] == -2);
    EXPECT_EQ("10", this->Db().Value("SELECT COUNT(*) FROM helvn_s_attachment WHERE qid = " + std::to_string(qid)));
}

TYPED_TEST(RequesterQuota, AFailedChatFileLeavesNoMessage)
{
    uint64_t qid = this->CreateSimple();
    long long messages = this->Messages(qid);
    // Breaks the turn at the insert of the file's content. The error number depends on the back
    // end, as the two databases number their errors differently.
    this->Faults().Add(MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_attachmentblock", FaultAction::DriverCode, 1,
                                this->kBackEnd == 1 ? 1 : 1064));
    // Starts non-zero, so the 0 expected afterwards shows that the id was reset.
    uint64_t mid = 7;
    EXPECT_EQ(-4, this->ChatFile(this->Store(), qid, "PNGDATA", 7, &mid));
    EXPECT_EQ(0u, mid);
    EXPECT_EQ(messages, this->Messages(qid));
    // Whole tables can be counted because no other file was stored in this test. Both must be
    // empty: the failure takes back the message and any file row with it.
    EXPECT_EQ(0, this->Db().Count("helvn_s_attachment"));
    EXPECT_EQ(0, this->Db().Count("helvn_s_attachmentblock"));
}

// A chat poll reading between the message and its file would pass the
// message for good without its chip: another connection sees neither until
// both are in.
TYPED_TEST(RequesterQuota, AChatFileTurnIsSeenWholeOrNotAtAll)
{
    uint64_t qid = this->CreateSimple();
    long long messages = this->Messages(qid);
    // Stays -1 if the callback never runs, which cannot pass for a message count.
    long long seenBetween = -1;
    // The opening bracket in the text keeps the rule off helvn_s_attachmentblock, whose name
    // begins the same way. The callback runs just before the file row goes in and counts messages
    // over the test's own connection, which must still see the old number.
    auto between = MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_attachment (", FaultAction::CallbackFirst);
    between.callback = [&] { seenBetween = this->Messages(qid); };
    this->Faults().Add(between);
    uint64_t mid = 0;
    EXPECT_EQ(1, this->ChatFile(this->Store(), qid, "PNGDATA", 7, &mid));
    EXPECT_EQ(1, this->Faults().Fired());
    EXPECT_EQ(messages, seenBetween);
    EXPECT_EQ(messages + 1, this->Messages(qid));
    EXPECT_EQ("1", this->Db().Value("SELECT COUNT(*) FROM helvn_s_attachment WHERE mid = " + std::to_string(mid)));
}

TYPED_TEST(RequesterQuota, PortalReplyWithFiles)
{
    uint64_t qid = this->CreateSimple();
    QueryRow ticket;
    ClearQueryRow(&ticket);
    ASSERT_EQ(1, this->Store()->ReadTicketById(qid, &ticket));
    ScopedTextBuffer text("See attached"), rich("<p>See attached</p>");
    AttachmentPartList parts;
    // Three files of 3 bytes each, so the actual size of the list is 9 bytes in the size checks
    // that follow.
    for (int i = 0; i < 3; i++) {
        AttachmentPartNode* p = AppendAttachmentPart(&parts);
        AssignCStringToBuffer(&p->filename, ("f" + std::to_string(i) + ".txt").c_str());
        AssignCStringToBuffer(&p->contenttype, "text/plain");
        p->content.Assign("abc", 3);
    }
    this->ClearEvents();
    // 48 stored files plus the 3 sent make 51, one reason to refuse by count; the bytes involved
    // are far too few to matter.
    this->AddFiles(qid, 100, 48, 1);
    this->AddFiles(qid, 200, 20, 1);  // agent files do not count
    uint64_t mid = 9;
    ReplyOutcome outcome = {};
    EXPECT_EQ(-2, this->Store()->AddRequesterReplyWithFiles(&ticket, ticket.aid, "Ann", "Lee", "ann@x.org", text.get(),
                                                            rich.get(), &parts, 9, &mid, &outcome));
    EXPECT_EQ(0u, mid);
    // A quota refusal is not a storage failure, so the reason stays 0; no event is recorded
    // either.
    EXPECT_EQ(0, outcome.reason);
    EXPECT_TRUE(this->Events(qid).empty());

    // Bytes: the larger of declared and actual; 100 MiB in all.
    uint64_t roomy = this->CreateSimple();
    QueryRow second;
    ClearQueryRow(&second);
    ASSERT_EQ(1, this->Store()->ReadTicketById(roomy, &second));
    // Leaves room for 8 bytes. The 9 actual bytes are one too many, even though the first call
    // declares only 1.
    this->AddFiles(roomy, 100, 1, 100 * kMiB - 8);
    EXPECT_EQ(-3, this->Store()->AddRequesterReplyWithFiles(&second, second.aid, "Ann", "Lee", "ann@x.org", text.get(),
                                                            rich.get(), &parts, 1, &mid, &outcome));
    EXPECT_EQ(-3, this->Store()->AddRequesterReplyWithFiles(&second, second.aid, "Ann", "Lee", "ann@x.org", text.get(),
                                                            rich.get(), &parts, 9 * kMiB, &mid, &outcome));
    // Makes room again by removing the file rows; the same list and ticket row are then accepted.
    ASSERT_TRUE(this->Db().Exec("DELETE FROM helvn_s_attachment WHERE qid = " + std::to_string(roomy)));
    this->ClearEvents();
    EXPECT_EQ(1, this->Store()->AddRequesterReplyWithFiles(&second, second.aid, "Ann", "Lee", "ann@x.org", text.get(),
                                                           rich.get(), &parts, 9, &mid, &outcome));
    EXPECT_NE(0u, mid);
    EXPECT_EQ("3", this->Db().Value("SELECT COUNT(*) FROM helvn_s_attachment WHERE mid = " + std::to_string(mid)));
    EXPECT_EQ("4", this->Column("helvn_s_message", "format", "mid = " + std::to_string(mid)));
    // One reply with three files is still a single event.
    EXPECT_EQ(std::vector<int>{200}, this->Events(roomy));

    // Without files: the plain requester reply.
    FreeAttachmentPartList(&parts);
    // The freed list is used again as an empty one, and the call still succeeds with no files to
    // store.
    EXPECT_EQ(1, this->Store()->AddRequesterReplyWithFiles(&second, second.aid, "Ann", "Lee", "ann@x.org", text.get(),
                                                           rich.get(), &parts, 0, &mid, &outcome));
    // A missing ticket row is answered with -4 and a reason, in contrast to the quota codes, which
    // leave the reason at 0.
    EXPECT_EQ(-4, this->Store()->AddRequesterReplyWithFiles(nullptr, 1, "Ann", "Lee", "ann@x.org", text.get(),
                                                            rich.get(), &parts, 0, &mid, &outcome));
    EXPECT_EQ(StoreFailureOther, outcome.reason);
    FreeQueryRowStrings(&ticket);
    FreeQueryRowStrings(&second);
}

}  // namespace
