// The start-up repair on SQLite files and MariaDB: each state an interrupted
// ticket creation or file store leaves (made here by real writes whose later
// statements and whose clean-up the database refused, as on a full disk) is
// settled once, with its AUDIT line; whole tickets and whole files are left
// alone, and a second run finds nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "core/hv_log.h"
#include "db/hv_support_store.h"
#include "store/hv_incomplete_writes.h"
#include "tests/store/hv_ticket_test_input.h"

namespace {

using hvtest::FaultAction;
using hvtest::FaultKind;
using hvtest::MakeRule;
using hvtest::SetText;
using hvtest::TicketInput;

template <class B> class IncompleteWrites : public hvtest::TicketStoreTest<B> {
protected:
    static constexpr bool kSqlite = std::is_same<B, hvtest::SqliteBackend>::value;
    // The back end's code for a full disk.
    static constexpr int32_t kFull = kSqlite ? 13 : 1114;

    // A ticket whose statements from the one named on are refused as on a full
    // disk, and whose removal stops at its last delete (the ticket row stays).
    uint64_t CreateRefused(const std::string& email, const std::string& refused)
    {
        this->Faults().Clear();
        this->Faults().Add(MakeRule(FaultKind::Any, refused, FaultAction::DriverCode, 1, kFull));
        this->Faults().Add(
            MakeRule(FaultKind::Delete, "DELETE FROM helvn_s_query WHERE", FaultAction::DriverCode, 1, kFull));
        TicketInput in;
        SetText(&in.email, email);
        EXPECT_EQ(0u, this->Create(&in));
        this->Faults().Clear();
        return std::stoull("0" + this->Db().Value("SELECT MAX(qid) FROM helvn_s_query"));
    }
    long long Rows(const std::string& table, const std::string& where)
    {
        return std::stoll("0" + this->Db().Value("SELECT COUNT(*) FROM " + table + " WHERE " + where));
    }
    std::string Q(uint64_t id) { return std::to_string(id); }
};
TYPED_TEST_SUITE(IncompleteWrites, hvtest::StoreBackends, hvtest::StoreBackendNames);

TYPED_TEST(IncompleteWrites, EachLeftStateIsSettledOnceAndWholeWorkStays)
{
    using Self = IncompleteWrites<TypeParam>;
    SupportStore* store = this->Store();
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_webhook (adddate, isnotactive, name, url, secret, eventmask, "
                                "deptid) VALUES (1, 0, 'hook', 'https://hooks.example/in', 'secret', 127, 0)"));

    // Whole: a ticket with a file that has no digest (its blocks add up).
    TicketInput whole;
    SetText(&whole.email, "whole@x.org");
    whole.AddFile("plain.txt", std::string(1000, 'w'));
    const uint64_t kept = this->Create(&whole);
    ASSERT_NE(0u, kept);
    EXPECT_EQ("0", this->TicketColumn(kept, "qflags"));  // finished: no longer marked

    // Cut short before its number, before its first message.
    const uint64_t unnumbered = this->CreateRefused("a@x.org", "UPDATE helvn_s_query SET qtag");
    ASSERT_EQ("", this->TicketColumn(unnumbered, "qtag"));
    const uint64_t silent = this->CreateRefused("b@x.org", "INSERT INTO helvn_s_message");
    ASSERT_NE("", this->TicketColumn(silent, "qtag"));
    ASSERT_EQ(0, this->Rows("helvn_s_message", "qid = " + this->Q(silent)));

    // Its event refused: the ticket stands without it.
    this->Faults().Add(
        MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_queryevent", FaultAction::DriverCode, 1, Self::kFull));
    TicketInput quiet;
    SetText(&quiet.email, "c@x.org");
    SetText(&quiet.first, "Cleo");
    const uint64_t unannounced = this->Create(&quiet);
    ASSERT_NE(0u, unannounced);
    EXPECT_EQ(0, quiet.outcome.eventrecorded);
    EXPECT_EQ(1, this->LinesEqual("AUDIT ticket " + this->Q(unannounced) +
                                  ": its created event was not kept - the database refused it; it is recorded at the "
                                  "next start"));

    // Two files; the second's second block finds the disk full, and so does
    // the clean-up of its first block.
    this->Faults().Clear();
    this->ClearLines();
    this->Faults().Add(
        MakeRule(FaultKind::Insert, "INSERT INTO helvn_s_attachmentblock", FaultAction::DriverCode, 3, Self::kFull));
    hvtest::FaultRule cleanup =
        MakeRule(FaultKind::Delete, "DELETE FROM helvn_s_attachmentblock", FaultAction::DriverCode, 1, Self::kFull);
    cleanup.times = 0;
    this->Faults().Add(cleanup);
    TicketInput files;
    SetText(&files.email, "d@x.org");
    files.AddFile("small.txt", "first file");
    files.AddFile("a-f1n1.bin", std::string(1 << 20, 'f'));  // two blocks
    const uint64_t halfFile = this->Create(&files);
    ASSERT_NE(0u, halfFile);
    EXPECT_EQ(1, files.outcome.filesstored);
    this->Faults().Clear();
    const std::string half = this->Db().Value("SELECT attachid FROM helvn_s_attachment WHERE filename = 'a-f1n1.bin'");
    ASSERT_NE("", half);
    ASSERT_EQ(1, this->Rows("helvn_s_attachmentblock", "attachid = " + half));
    const std::string full = "the database or disk is full (code " + std::to_string(Self::kFull) + ")";
    EXPECT_EQ(1u, this->LinesStarting("DB insert failed: " + full + " - nothing stored").size());
    EXPECT_LE(1u, this->LinesStarting("DB delete failed: " + full + " - nothing removed").size());

    // Flagged after its event was stored (the flag's end was lost): only the
    // flag goes.  A ticket written by other means, without message or event
    // but not marked as being created, is left alone.
    TicketInput flagged;
    SetText(&flagged.email, "e@x.org");
    const uint64_t afterEvent = this->Create(&flagged);
    ASSERT_NE(0u, afterEvent);
    ASSERT_TRUE(this->Db().Exec("UPDATE helvn_s_query SET qflags = 1 WHERE qid = " + this->Q(afterEvent)));
    ASSERT_TRUE(this->Db().Exec(
        "INSERT INTO helvn_s_query (qtag, adddate, aid, subject, deptid, priorityid, statusid, escalationlevel, "
        "slalotid, sid, prevsid, lastupdated, updatertype, updaterid, updaterfirstname, updaterlastname, "
        "updateremail, reopencount, rating, ratingtext, openchtype, openchid, qflags, mergedto) VALUES ('ABC-00001-"
        "261213', 1, 1, 'Seeded', 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, '', '', '', 0, 0, '', 1, 0, 0, 0)"));
    const std::string seeded = this->Db().Value("SELECT qid FROM helvn_s_query WHERE subject = 'Seeded'");

    // Blocks whose row is gone.
    ASSERT_TRUE(this->Db().Exec("INSERT INTO helvn_s_attachmentblock (attachid, sequence, attachblock) VALUES "
                                "(987654, 0, 'QUJD'), (987654, 1, 'REVG')"));

    const long long events = this->Db().Count("helvn_s_queryevent");
    this->ClearLines();
    EXPECT_EQ(6, RepairIncompleteWrites(store));

    for (uint64_t gone : {unnumbered, silent})
        for (const char* table : {"helvn_s_query", "helvn_s_message", "helvn_s_attachment", "helvn_s_query_cfield"})
            EXPECT_EQ(0, this->Rows(table, std::string(strcmp(table, "helvn_s_query_cfield") ? "qid" : "queryid") +
                                               " = " + this->Q(gone)))
                << table << " " << gone;
    // The unannounced ticket's event, at its own time, by its requester, with
    // its webhook delivery.
    EXPECT_EQ(events + 1, this->Db().Count("helvn_s_queryevent"));
    EXPECT_EQ((std::vector<std::string>{"100", this->TicketColumn(unannounced, "adddate"), "Cleo", "c@x.org"}),
              this->Db().Query("SELECT eventcode, adddate, afirstname, aemail FROM helvn_s_queryevent WHERE qid = " +
                               this->Q(unannounced))[0]);
    EXPECT_EQ(1, this->Rows("helvn_s_webhookdelivery", "eventcode = 100 AND qid = " + this->Q(unannounced)));
    EXPECT_EQ("0", this->TicketColumn(unannounced, "qflags"));
    EXPECT_EQ("0", this->TicketColumn(afterEvent, "qflags"));
    EXPECT_EQ(1, this->Rows("helvn_s_queryevent", "eventcode = 100 AND qid = " + this->Q(afterEvent)));
    EXPECT_EQ("Seeded", this->Db().Value("SELECT subject FROM helvn_s_query WHERE qid = " + seeded));
    // The half file is gone with its block; the whole ones read back.
    EXPECT_EQ(0, this->Rows("helvn_s_attachment", "attachid = " + half));
    EXPECT_EQ(0, this->Rows("helvn_s_attachmentblock", "attachid IN (" + half + ", 987654)"));
    for (auto& row : this->Db().Query("SELECT attachid FROM helvn_s_attachment")) {
        AttachmentRow stored;
        ClearAttachmentRow(&stored);
        ScopedTextBuffer bytes;
        EXPECT_EQ(1, store->ReadAttachmentContent(std::stoull(row[0]), &stored, bytes.get())) << row[0];
        FreeAttachmentRowStrings(&stored);
    }
    EXPECT_EQ(2, this->Db().Count("helvn_s_attachment"));
    EXPECT_EQ(1, this->Rows("helvn_s_attachment", "qid = " + this->Q(kept)));

    const std::vector<std::string> expected = {
        "AUDIT ticket " + this->Q(unnumbered) + ": its creation stopped before its number - removed at start",
        "AUDIT ticket " + this->Q(silent) + ": its creation stopped before its first message - removed at start",
        "AUDIT ticket " + this->Q(unannounced) +
            ": its creation stopped before its created event - the event was recorded at start",
        "AUDIT ticket " + this->Q(afterEvent) + ": its creation stopped after its created event - finished at start",
        "AUDIT ticket " + this->Q(halfFile) + ": the file \"a-f1n1.bin\" (attachment " + half +
            ", 1048576 bytes) was stored only in part - removed at start",
        "AUDIT 2 block(s) of attachment 987654 were stored without their attachment row - removed at start",
    };
    for (const std::string& line : expected) EXPECT_EQ(1, this->LinesEqual(line)) << line;

    // Settled for good.
    this->ClearLines();
    EXPECT_EQ(0, RepairIncompleteWrites(store));
    EXPECT_EQ(0u, this->LinesStarting("AUDIT").size());
}

// A scan the database refuses settles nothing and is named in a WARN line
// of the service log; the other scans go on, and a later run that can read
// settles what it left.
TYPED_TEST(IncompleteWrites, AScanThatCannotReadIsNamedInAWarnLine)
{
    struct Captured {
        std::vector<std::pair<int, std::string>> lines;
        static void Write(const char* text, int level, int, void* user)
        {
            static_cast<Captured*>(user)->lines.emplace_back(level, text ? text : "");
        }
    } captured;
    ServiceLog log;
    log.callback = &Captured::Write;
    log.user = &captured;
    InstallServiceLog(&log);
    struct Guard {
        ~Guard() { InstallServiceLog(nullptr); }
    } uninstall;

    const uint64_t silent = this->CreateRefused("b@x.org", "INSERT INTO helvn_s_message");
    ASSERT_NE(0u, silent);
    const struct {
        const char* scan;
        std::string line;
        bool ticketWaits;
    } cases[] = {
        {"SELECT mid", "the messages of ticket " + this->Q(silent) + ", whose creation did not finish", true},
        {"SELECT qid", "the tickets whose creation did not finish", true},
        {"SELECT a.attachid", "which stored files are short of their blocks", false},
        {"SELECT DISTINCT attachid", "which file blocks are without their attachment row", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scan);
        captured.lines.clear();
        this->Faults().Clear();
        hvtest::FaultRule refuse =
            MakeRule(FaultKind::Select, c.scan, FaultAction::DriverCode, 1, IncompleteWrites<TypeParam>::kFull);
        refuse.times = 0;
        this->Faults().Add(refuse);
        EXPECT_EQ(-1, RepairIncompleteWrites(this->Store()));
        this->Faults().Clear();
        const std::string expected =
            std::string("The start-up repair could not read ") + c.line + " - it is tried again at the next start";
        int warned = 0;
        for (const auto& l : captured.lines) warned += l.first == kLogWarn && l.second == expected ? 1 : 0;
        EXPECT_EQ(1, warned) << expected;
        // Only the refused read's part waits: the ticket stays until its reads pass.
        EXPECT_EQ(c.ticketWaits ? 1 : 0, this->Rows("helvn_s_query", "qid = " + this->Q(silent)));
    }
    captured.lines.clear();
    EXPECT_EQ(0, RepairIncompleteWrites(this->Store()));
    for (const auto& l : captured.lines) EXPECT_NE(kLogWarn, l.first) << l.second;
}

}  // namespace
